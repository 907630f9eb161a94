/*
 * Checks that the Haar line transform replaces each pair of samples by a rounded mean and a
 * difference, in place, and that the inverse restores both arrays exactly. One test uses pairs
 * worked by hand. The other puts a spy in the function table to see how much of a line goes
 * through that entry.
 */
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "sorvane/haar.h"
#include "test_util.h"

namespace
{

TEST(Haar, WorkedPairs)
{
    sorvane_init();
    // The second pair gives (-3 - 8 + 1) >> 1 = -5 and -8 - (-3) = -5, so the shift must keep the
    // sign.
    int16_t a[3] = {10, -3, 7}, b[3] = {13, -8, 7};
    sorvane_haar_dwt_forward(a, b, 3);
    EXPECT_EQ(std::vector<int16_t>(a, a + 3), (std::vector<int16_t>{12, -5, 7}));
    EXPECT_EQ(std::vector<int16_t>(b, b + 3), (std::vector<int16_t>{3, -5, 0}));
    sorvane_haar_dwt_inverse(a, b, 3);
    EXPECT_EQ(std::vector<int16_t>(a, a + 3), (std::vector<int16_t>{10, -3, 7}));
    EXPECT_EQ(std::vector<int16_t>(b, b + 3), (std::vector<int16_t>{13, -8, 7}));
}

std::vector<uint32_t> calls;

void spy(int16_t *a, int16_t *b, uint32_t n)
{
    calls.push_back(n);
    sorvane_haar_line_forward_c(a, b, n);
}

TEST(Haar, BulkOfSixteenThenTailGiveTheSameRoundTrip)
{
    sorvane_test::simd_guard guard;
    sorvane_simd.haar_line_forward = spy;
    std::mt19937 rng(3);
    struct {
        uint32_t n, bulk;
    } cases[] = {{1, 0}, {15, 0}, {16, 16}, {17, 16}, {47, 32}, {1920, 1920}};
    for (const auto &c : cases) {
        sorvane_test::aligned_samples a(c.n), b(c.n);
        sorvane_test::fill_random(a.data, c.n, 13, rng);
        sorvane_test::fill_random(b.data, c.n, 13, rng);
        const auto a0 = a.copy(), b0 = b.copy();
        calls.clear();
        sorvane_haar_dwt_forward(a.data, b.data, c.n);
        // The expected bulk is n rounded down to a multiple of 16: 47 gives 32 and leaves 15.
        EXPECT_EQ(calls.empty() ? 0u : calls[0], c.bulk) << c.n;
        for (uint32_t i = 0; i < c.n; i++) {
            // The low-pass value is the rounded mean of the pair.
            ASSERT_EQ(a[i], (a0[i] + b0[i] + 1) >> 1) << i;
            ASSERT_EQ(b[i], b0[i] - a0[i]) << i;
        }
        sorvane_haar_dwt_inverse(a.data, b.data, c.n);
        EXPECT_EQ(a.copy(), a0) << c.n;
        EXPECT_EQ(b.copy(), b0) << c.n;
    }
}

} // namespace
