/*
 * Exercises the nanosecond clock, the tick counter, the sleep and the counter registry with its
 * log report. Timing checks set lower bounds only, so a slow machine does not fail them by taking
 * longer. The registry test walks from empty through two counters to the limit of 128, and each
 * stage depends on the one before.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sorvane/timer.h"
#include "test_util.h"

namespace
{

TEST(Timer, NanosecondClockIsMonotonicAndInNanoseconds)
{
    int64_t a = sorvane_timer_get_nsec();
    // The sleep rounds to the nearest millisecond and may drop up to half of one, so the check
    // below accepts 19.5 ms.
    sorvane_timer_sleep_until(a + 20000000);
    int64_t b = sorvane_timer_get_nsec();
    EXPECT_GT(a, 0);
    // A sleep never ends early, so the lower bound holds on any machine.
    EXPECT_GE(b - a, 19500000);
}

TEST(Timer, TickCounterAdvances)
{
    int64_t a = sorvane_timer_get_tick();
    int64_t b = sorvane_timer_get_tick();
    EXPECT_GE(b, a);
}

TEST(Timer, SleepRoundsToNearestMillisecond)
{
    // 10.2 ms ahead sleeps 10 ms; a deadline already past returns at once.
    int64_t start = sorvane_timer_get_nsec();
    sorvane_timer_sleep_until(start + 10200000);
    int64_t slept = sorvane_timer_get_nsec() - start;
    EXPECT_GE(slept, 10000000);
    sorvane_timer_sleep_until(start - 1000000000);
    sorvane_timer_sleep_until(0);
}

// The registry is process-wide, so its whole life is one test.
TEST(Timer, RegistrySortsReportsAndHoldsAt128)
{
    {
        // Needs an empty registry: a counter registered earlier in this process would add a line
        // here.
        sorvane_test::log_capture capture;
        sorvane_timer_log();
        ASSERT_EQ(capture.entries.size(), 1u);
        EXPECT_EQ(capture.entries[0].text, "[PERF]\n");
    }

    // Static, so the counters last as long as the process-wide registry they are handed to by
    // address.
    static sorvane_timer_counter enc = {"encoder_process", 2500000, 4, false};
    static sorvane_timer_counter dec = {"decoder_process", 1000, 3, false};
    sorvane_timer_register(&enc);
    sorvane_timer_register(&dec);
    EXPECT_TRUE(enc.registered);
    EXPECT_TRUE(dec.registered);
    {
        sorvane_test::log_capture capture;
        sorvane_timer_log();
        ASSERT_EQ(capture.entries.size(), 3u);
        for (const auto &e : capture.entries)
            EXPECT_EQ(e.level, SORVANE_LOG_INFO);
        // Registered second but reported first. Its 1000 ticks are 0.001 million, and 1000 / 3
        // gives 333.333.
        EXPECT_EQ(capture.entries[1].text,
                  "               decoder_process - MTicks:      0.001, "
                  "Ticks / Count:            333.333, Count:               3\n");
        EXPECT_EQ(capture.entries[2].text,
                  "               encoder_process - MTicks:      2.500, "
                  "Ticks / Count:         625000.000, Count:               4\n");
    }

    // With the two above, 127 more make 129, so the last one, index 126, must be refused.
    static std::vector<sorvane_timer_counter> more(127);
    static std::vector<std::string> names(more.size());
    for (size_t i = 0; i < more.size(); i++) {
        names[i] = "counter_" + std::to_string(1000 + i);
        more[i] = {names[i].c_str(), 0, 1, false};
        sorvane_timer_register(&more[i]);
    }
    for (size_t i = 0; i < 126; i++)
        EXPECT_TRUE(more[i].registered) << i;
    EXPECT_FALSE(more[126].registered);
    sorvane_test::log_capture capture;
    sorvane_timer_log();
    EXPECT_EQ(capture.entries.size(), 129u); // heading and 128 lines
}

} // namespace
