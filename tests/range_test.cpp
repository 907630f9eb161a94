/*
 * Checks the lowest and highest sample found for each precinct, a run of step consecutive samples,
 * with 0 always counted in the range. One test folds the precinct results of small arrays into a
 * single range for several steps. The other installs spies that log their arguments and forward to
 * the C kernels, then compares every precinct with a plain scan and the first logged call with the
 * expected split.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "sorvane/range.h"
#include "test_util.h"

namespace
{

struct range_case {
    const char *name;
    std::vector<int16_t> samples;
    int16_t lo, hi;
};

TEST(Range, ExtremesThroughZero)
{
    sorvane_init();
    const range_case cases[] = {
        {"positive", {3, 9, 1, 4}, 0, 9},
        {"zeros", {0, 0, 0, 0}, 0, 0},
        {"mixed", {-5, 7, -9, 2}, -9, 7},
        {"negative", {-1, -4, -2, -3}, -4, 0},
        {"extremes", {-32768, 32767, 0, 1}, -32768, 32767},
    };
    for (const auto &c : cases) {
        for (uint32_t step : {1u, 2u, 3u, 4u}) {
            // Four samples do not divide into precincts of 3, so that step is skipped.
            if (c.samples.size() % step)
                continue;
            const uint32_t precincts = static_cast<uint32_t>(c.samples.size() / step);
            std::vector<sorvane_precinct_range_level> r(precincts, {99, 99, 7, 9});
            sorvane_ranges_min_max(r.data(), c.samples.data(), precincts, step);
            // Starting from 0 matches the rule under test: 3, 9, 1, 4 has the range 0 to 9, not 1
            // to 9.
            int16_t lo = 0, hi = 0;
            for (const auto &p : r) {
                lo = std::min(lo, p.lo);
                hi = std::max(hi, p.hi);
                EXPECT_EQ(p.bytes_total, 7); // left for the rate allocator
                EXPECT_EQ(p.bits, 9);
            }
            EXPECT_EQ(lo, c.lo) << c.name << " step " << step;
            EXPECT_EQ(hi, c.hi) << c.name << " step " << step;
        }
    }
}

std::vector<uint32_t> calls;

void spy4(sorvane_precinct_range_level *r, const int16_t *src, uint32_t precincts)
{
    calls.push_back(precincts);
    sorvane_range_min_max_line_4_c(r, src, precincts);
}

void spy8(sorvane_precinct_range_level *r, const int16_t *src, uint32_t precincts, uint32_t step)
{
    // Packs both arguments into one number, so 3 precincts of 8 samples log 3008. This stays
    // unambiguous while step is below 1000.
    calls.push_back(precincts * 1000 + step);
    sorvane_range_min_max_line_8_c(r, src, precincts, step);
}

TEST(Range, KernelSplitByStepMatchesAScan)
{
    sorvane_test::simd_guard guard;
    sorvane_simd.range_min_max_line_4 = spy4;
    sorvane_simd.range_min_max_line_8 = spy8;
    std::mt19937 rng(9);
    struct {
        uint32_t step, precincts, call;
    } cases[] = {{4, 5, 4}, {4, 1, 0}, {4, 6, 6}, {8, 3, 3008}, {64, 2, 2064},
                 {2, 9, 0}, {5, 3, 0}, {7, 2, 0}, {0, 3, 0}};
    for (const auto &c : cases) {
        sorvane_test::aligned_samples src(c.step * c.precincts);
        sorvane_test::fill_random(src.data, src.size, 12, rng);
        // The seeds lie on the wrong side of 0 for both ends, so a precinct left unwritten fails
        // the comparison, including at step 0, where the empty scan expects 0 and 0.
        std::vector<sorvane_precinct_range_level> r(c.precincts, {55, -55, 0, 0});
        calls.clear();
        sorvane_ranges_min_max(r.data(), src.data, c.precincts, c.step);
        EXPECT_EQ(calls.empty() ? 0u : calls[0], c.call) << c.step << "x" << c.precincts;
        for (uint32_t p = 0; p < c.precincts; p++) {
            int16_t lo = 0, hi = 0;
            for (uint32_t i = 0; i < c.step; i++) {
                lo = std::min(lo, src[p * c.step + i]);
                hi = std::max(hi, src[p * c.step + i]);
            }
            EXPECT_EQ(r[p].lo, lo) << c.step << " precinct " << p;
            EXPECT_EQ(r[p].hi, hi) << c.step << " precinct " << p;
        }
    }
}

} // namespace
