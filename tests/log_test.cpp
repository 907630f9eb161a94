/*
 * Checks the log's level prefixes, its minimum-level filter, its callback and its output under
 * concurrent writers. The stderr tests hand their calls to stderr_of, which returns the captured
 * text for an exact comparison. The level and the callback outlive a single call, so a test that
 * changes either holds an object that undoes it on scope exit, even when an ASSERT returns early.
 * The prefix test sets no level itself and counts on debug messages getting through.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "sorvane/log.h"
#include "test_util.h"

namespace
{

// Takes a plain function pointer, so the lambdas given to it cannot capture; what they need is set
// up before the call or inside them.
std::string stderr_of(void (*emit)())
{
    testing::internal::CaptureStderr();
    emit();
    fflush(stderr);
    return testing::internal::GetCapturedStderr();
}

// Goes back to SORVANE_LOG_DEBUG, a fixed value and not the level found on entry.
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

// Frame workers report from their own threads at once; each line must come out whole.
TEST(Log, LinesFromSeveralThreadsStayWhole)
{
    const std::string out = stderr_of([] {
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; t++)
            threads.emplace_back([t] {
                // t is captured by value because the outer loop goes on changing it while the
                // threads run.
                for (int k = 0; k < 500; k++)
                    sorvane_log_printf(SORVANE_LOG_ERROR, "worker %d line %d\n", t, k);
            });
        for (auto &t : threads)
            t.join();
    });
    size_t lines = 0;
    for (size_t at = 0; at < out.size(); lines++) {
        const size_t end = out.find('\n', at);
        ASSERT_NE(end, std::string::npos);
        const std::string line = out.substr(at, end - at);
        int t = -1, k = -1;
        char rest = 0;
        ASSERT_EQ(std::sscanf(line.c_str(), "[ERROR] worker %d line %d%c", &t, &k, &rest), 2)
            << line;
        at = end + 1;
    }
    // 8 threads times 500 lines; a lost message lowers the count.
    EXPECT_EQ(lines, 4000u);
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

// The level set last reads back, so that a caller can silence the log and restore it.
TEST(Log, LevelReadsBack)
{
    level_restore restore;
    for (const sorvane_log_level l :
         {SORVANE_LOG_WARN, SORVANE_LOG_DUMMY, SORVANE_LOG_ERROR, SORVANE_LOG_DEBUG}) {
        sorvane_log_set_log_level(l);
        EXPECT_EQ(sorvane_log_get_log_level(), l);
    }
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
        // The inner block ends the capture before stderr is read again below.
        sorvane_test::log_capture capture;
        sorvane_log_set_log_level(SORVANE_LOG_WARN);
        sorvane_log_printf(SORVANE_LOG_INFO, "dropped\n");
        sorvane_log_printf(SORVANE_LOG_ERROR, "kept\n");
        ASSERT_EQ(capture.entries.size(), 1u);
        EXPECT_EQ(capture.entries[0].text, "kept\n");
    }
    // The level is still WARN here, so the message must be one that passes it.
    const std::string out = stderr_of([] { sorvane_log_printf(SORVANE_LOG_ERROR, "back\n"); });
    EXPECT_EQ(out, "[ERROR] back\n");
}

} // namespace
