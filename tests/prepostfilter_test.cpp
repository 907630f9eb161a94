/*
 * Tests the reversible filters that work in place across 2, 4 or 8 lines of samples. Fixed columns
 * pin the exact integer results, and random lines check that filtering and undoing returns the
 * input. In the random test, spies placed in the sorvane_simd table record how many samples the
 * prefilter kernel is given and pass the work on to the C versions, so the split between kernel
 * and remainder can be seen.
 */
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "sorvane/prepostfilter.h"
#include "test_util.h"

namespace
{

using lines = std::vector<std::vector<int16_t>>;

// One sample column through the entry point of its width.
void filter_column(bool pre, std::vector<int16_t *> l, uint32_t n)
{
    switch (l.size()) {
    case 2:
        (pre ? sorvane_prefilter_2 : sorvane_postfilter_2)(l[0], l[1], n);
        break;
    case 4:
        (pre ? sorvane_prefilter_4 : sorvane_postfilter_4)(l[0], l[1], l[2], l[3], n);
        break;
    // Any size but 2 and 4 lands here, so the vector must then hold 8 pointers.
    default:
        (pre ? sorvane_prefilter_8 : sorvane_postfilter_8)(l[0], l[1], l[2], l[3], l[4], l[5], l[6],
                                                           l[7], n);
        break;
    }
}

// Treats the column as lines one sample long: each element gets its own pointer and is changed in
// place in the local copy, which is returned.
std::vector<int16_t> apply(bool pre, std::vector<int16_t> column)
{
    std::vector<int16_t *> ptrs;
    for (auto &v : column)
        ptrs.push_back(&v);
    filter_column(pre, ptrs, 1);
    return column;
}

TEST(PrePostFilter, WorkedValues)
{
    sorvane_init();
    // For 10, 4 both values move by 3, to 13 and 1; the odd difference in 5, 0 gives moves of 3
    // and 2. With 4 and 8 lines the first and last values stay as they are.
    struct {
        bool pre;
        std::vector<int16_t> in, out;
    } cases[] = {
        {true, {10, 4}, {13, 1}},
        {false, {13, 1}, {10, 4}},
        {true, {4, 10}, {1, 13}},
        {true, {5, 0}, {8, -2}},
        {false, {8, 0}, {6, 2}},
        {true, {0, 10, 4, 2}, {0, 12, 1, 2}},
        {false, {0, 12, 1, 2}, {0, 10, 4, 2}},
        {true, {100, 90, 80, 70, 20, 10, 0, -10}, {100, 96, 92, 118, -29, -3, -7, -10}},
        {false, {100, 96, 92, 118, -29, -3, -7, -10}, {100, 90, 80, 70, 20, 10, 0, -10}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(apply(c.pre, c.in), c.out) << (c.pre ? "pre " : "post ") << c.in.size();
}

// The spies go into a table of plain function pointers and cannot carry state, so they report
// through this shared list.
std::vector<uint32_t> calls;

void spy2(int16_t *l0, int16_t *l1, uint32_t n)
{
    calls.push_back(n);
    sorvane_prefilter_line2_c(l0, l1, n);
}

void spy4(int16_t *l0, int16_t *l1, int16_t *l2, int16_t *l3, uint32_t n)
{
    calls.push_back(n);
    sorvane_prefilter_line4_c(l0, l1, l2, l3, n);
}

void spy8(int16_t *l0, int16_t *l1, int16_t *l2, int16_t *l3, int16_t *l4, int16_t *l5, int16_t *l6,
          int16_t *l7, uint32_t n)
{
    calls.push_back(n);
    sorvane_prefilter_line8_c(l0, l1, l2, l3, l4, l5, l6, l7, n);
}

TEST(PrePostFilter, RandomThirteenBitLinesRoundTripWithKernelBulkOfEight)
{
    sorvane_test::simd_guard guard;
    sorvane_simd.prefilter_line2 = spy2;
    sorvane_simd.prefilter_line4 = spy4;
    sorvane_simd.prefilter_line8 = spy8;
    std::mt19937 rng(13);
    // bulk is the count expected in the first kernel call: 13 samples give 8 to the kernel and
    // leave 5, and 7 give no call at all.
    struct {
        uint32_t n, bulk;
    } lengths[] = {{0, 0}, {7, 0}, {8, 8}, {13, 8}, {1920, 1920}};
    for (size_t width : {2u, 4u, 8u}) {
        for (const auto &len : lengths) {
            std::vector<sorvane_test::aligned_samples *> store;
            std::vector<int16_t *> ptrs;
            lines orig;
            for (size_t i = 0; i < width; i++) {
                store.push_back(new sorvane_test::aligned_samples(len.n));
                sorvane_test::fill_random(store.back()->data, len.n, 13, rng);
                ptrs.push_back(store.back()->data);
                orig.push_back(store.back()->copy());
            }
            calls.clear();
            filter_column(true, ptrs, len.n);
            EXPECT_EQ(calls.empty() ? 0u : calls[0], len.bulk) << width << " x " << len.n;
            // Every sample equals the single-column filter of the same column.
            for (uint32_t x = 0; x < len.n; x++) {
                std::vector<int16_t> col;
                for (size_t i = 0; i < width; i++)
                    col.push_back(orig[i][x]);
                // One sample is below the bulk of 8, so the expected value comes from the path
                // without the kernel and the two paths are checked against each other.
                const auto want = apply(true, col);
                for (size_t i = 0; i < width; i++)
                    ASSERT_EQ(ptrs[i][x], want[i]) << width << " line " << i << " col " << x;
            }
            if (width > 2) {
                EXPECT_EQ(store.front()->copy(), orig.front()); // outer lines are only read
                EXPECT_EQ(store.back()->copy(), orig.back());
            }
            filter_column(false, ptrs, len.n);
            for (size_t i = 0; i < width; i++)
                EXPECT_EQ(store[i]->copy(), orig[i]) << width << " x " << len.n;
            for (auto *s : store)
                delete s;
        }
    }
}

} // namespace
