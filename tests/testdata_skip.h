// The real pictures some tests read (Kodak photographs, PngSuite). In a checkout placed
// without them such a test skips and names the folder; the test script requires it.
#ifndef SORVANE_TESTS_TESTDATA_SKIP_H
#define SORVANE_TESTS_TESTDATA_SKIP_H

#include <gtest/gtest.h>

#include <filesystem>

#define SORVANE_SKIP_WITHOUT_TESTDATA(dir)                                                         \
    do {                                                                                           \
        if (!std::filesystem::is_directory(dir))                                                   \
            GTEST_SKIP() << "the test data folder " << (dir) << " is missing";                     \
    } while (0)

#endif
