/*
 * Runs the built-in self tests in one go and checks both the zero they return and the log they
 * leave, in order.
 */
#include <gtest/gtest.h>

#include <string>

#include "../cli/test_cases.h"
#include "test_util.h"

namespace
{

TEST(SelfTests, AllThirteenPassAndReportInOrder)
{
    // Must exist before the run, since it collects messages only while it lives.
    sorvane_test::log_capture capture;
    EXPECT_EQ(tests_run_all(), 0u);
    const char *names[] = {
        "Pack/Unpack unary", "Pack/Unpack u8",        "Pack/Unpack s16",
        "Quantizer",         "Format encode/decode",  "Format encode/decode (4:2:2)",
        "Convert test",      "Legall test",           "Haar test",
        "Encoder/Decoder",   "Encoder/Decoder Range", "Rate allocator",
        "Pre/Post filter"};
    std::vector<std::string> runner;
    size_t debug = 0;
    for (const auto &e : capture.entries) {
        // Debug lines are only counted. Of the rest, rfind(..., 0) == 0 keeps those that begin
        // with a runner prefix, so other messages drop out.
        if (e.level == SORVANE_LOG_DEBUG)
            debug++;
        else if (e.text.rfind("Running test: ", 0) == 0 || e.text.rfind(" ... ", 0) == 0 ||
                 e.text.rfind("Succeeded", 0) == 0)
            runner.push_back(e.text);
    }
    // Two lines for each of 13 tests plus the summary; stopping here on a mismatch keeps the
    // indexing below in range.
    ASSERT_EQ(runner.size(), 27u) << capture.text();
    for (size_t i = 0; i < 13; i++) {
        EXPECT_EQ(runner[2 * i], std::string("Running test: ") + names[i] + "\n");
        EXPECT_EQ(runner[2 * i + 1], " ... OK\n");
    }
    EXPECT_EQ(runner[26], "Succeeded tests: 13. Failed tests: 0.\n");
    EXPECT_EQ(debug, 24u); // one line per column after each of the three prefilters
}

} // namespace
