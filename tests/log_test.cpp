#include <gtest/gtest.h>

#include <string>

#include "sorvane/log.h"
#include "test_util.h"

namespace
{

std::string stderr_of(void (*emit)())
{
    testing::internal::CaptureStderr();
    emit();
    fflush(stderr);
    return testing::internal::GetCapturedStderr();
}

struct level_restore {
    ~level_restore()
    {
        sorvane_log_set_log_level(SORVANE_LOG_DEBUG);
    }
};

TEST(Log, PrefixesByLevel)
{
    const std::string out = stderr_of([] {
        sorvane_log_printf(SORVANE_LOG_DEBUG, "d %d\n", 0);
        sorvane_log_printf(SORVANE_LOG_INFO, "i %s\n", "x");
        sorvane_log_printf(SORVANE_LOG_WARN, "w\n");
        sorvane_log_printf(SORVANE_LOG_ERROR, "e %u\n", 3u);
        sorvane_log_printf(static_cast<sorvane_log_level>(7), "seven\n");
    });
    EXPECT_EQ(out, "[DEBUG] d 0\n[INFO] i x\n[WARN] w\n[ERROR] e 3\nseven\n");
}

TEST(Log, MinimumLevelFilters)
{
    level_restore restore;
    sorvane_log_set_log_level(SORVANE_LOG_ERROR);
    std::string out = stderr_of([] {
        sorvane_log_printf(SORVANE_LOG_INFO, "Enabling SSE2 optimizations.\n");
        sorvane_log_printf(SORVANE_LOG_WARN, "dropped\n");
        sorvane_log_printf(SORVANE_LOG_ERROR, "kept\n");
    });
    EXPECT_EQ(out, "[ERROR] kept\n");

    sorvane_log_set_log_level(SORVANE_LOG_WARN);
    out = stderr_of([] {
        sorvane_log_printf(SORVANE_LOG_INFO, "dropped\n");
        sorvane_log_printf(SORVANE_LOG_WARN, "Filter value too high, capping to %u.\n", 3u);
    });
    EXPECT_EQ(out, "[WARN] Filter value too high, capping to 3.\n");

    // Nothing gets through at the dummy level but a message at that level itself.
    sorvane_log_set_log_level(SORVANE_LOG_DUMMY);
    out = stderr_of([] { sorvane_log_printf(SORVANE_LOG_ERROR, "dropped\n"); });
    EXPECT_EQ(out, "");
}

TEST(Log, CallbackGetsUnformattedFormatAndNothingReachesStderr)
{
    sorvane_test::log_capture capture;
    const std::string out = stderr_of([] {
        sorvane_log_printf(SORVANE_LOG_INFO, "Loading image: Width: %u, Height: %u.\n", 768u, 512u);
    });
    EXPECT_EQ(out, "");
    ASSERT_EQ(capture.entries.size(), 1u);
    EXPECT_EQ(capture.entries[0].level, SORVANE_LOG_INFO);
    EXPECT_EQ(capture.entries[0].format, "Loading image: Width: %u, Height: %u.\n");
    EXPECT_EQ(capture.entries[0].text, "Loading image: Width: 768, Height: 512.\n");
}

TEST(Log, CallbackSeesTheFilterAndClearingItRestoresStderr)
{
    level_restore restore;
    {
        sorvane_test::log_capture capture;
        sorvane_log_set_log_level(SORVANE_LOG_WARN);
        sorvane_log_printf(SORVANE_LOG_INFO, "dropped\n");
        sorvane_log_printf(SORVANE_LOG_ERROR, "kept\n");
        ASSERT_EQ(capture.entries.size(), 1u);
        EXPECT_EQ(capture.entries[0].text, "kept\n");
    }
    const std::string out = stderr_of([] { sorvane_log_printf(SORVANE_LOG_ERROR, "back\n"); });
    EXPECT_EQ(out, "[ERROR] back\n");
}

} // namespace
