/*
 * Checks that quantising adds a rounding term and shifts right, that dequantising shifts back up,
 * and that samples are split between a kernel and a tail. The first tests compare small arrays
 * with hand-worked results. The last swaps in spies that log each length into a shared vector
 * before running the C kernels, so one pass checks both the values and the split.
 */
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "sorvane/quantizer.h"
#include "test_util.h"

namespace
{

TEST(Quantizer, WorkedExample)
{
    sorvane_init();
    int16_t d[9] = {-3, -2, -1, 0, 1, 2, 3, 4, 5};
    sorvane_quantize_samples(d, 9, 2);
    // At shift 2 the term added is 1: -2 gives (-2 + 1) >> 2 = -1, while 2 gives 3 >> 2 = 0, so
    // exact halves go down.
    EXPECT_EQ(std::vector<int16_t>(d, d + 9), (std::vector<int16_t>{-1, -1, 0, 0, 0, 0, 1, 1, 1}));
    sorvane_dequantize_samples(d, 9, 2);
    EXPECT_EQ(std::vector<int16_t>(d, d + 9), (std::vector<int16_t>{-4, -4, 0, 0, 0, 0, 4, 4, 4}));
}

TEST(Quantizer, ShiftOfOneRoundsTowardsMinusInfinity)
{
    // The added term is (1 << 0) - 1 = 0 here, leaving a bare arithmetic shift: -1 stays -1 and 1
    // becomes 0.
    sorvane_init();
    int16_t d[3] = {-1, 1, -2};
    sorvane_quantize_samples(d, 3, 1);
    EXPECT_EQ(std::vector<int16_t>(d, d + 3), (std::vector<int16_t>{-1, 0, -1}));
}

TEST(Quantizer, ShiftOfZeroLeavesDataAndRunsNoKernel)
{
    sorvane_test::simd_guard guard;
    sorvane_simd.quantize_line = nullptr; // any call would crash
    sorvane_simd.dequantize_line = nullptr;
    sorvane_simd.emms = nullptr;
    std::vector<int16_t> d = {-32768, -1, 0, 1, 32767};
    // 64 samples are enough for kernel calls at a non-zero shift, so a missing early return would
    // reach the null pointers.
    d.resize(64, 77);
    const auto orig = d;
    sorvane_quantize_samples(d.data(), d.size(), 0);
    sorvane_dequantize_samples(d.data(), d.size(), 0);
    EXPECT_EQ(d, orig);
}

std::vector<uint32_t> calls;

void spy_quantize(int16_t *data, uint32_t n, uint32_t q, int16_t adder)
{
    calls.push_back(n);
    sorvane_quantize_line_c(data, n, q, adder);
}

void spy_dequantize(int16_t *data, uint32_t n, uint32_t q)
{
    calls.push_back(n);
    sorvane_dequantize_line_c(data, n, q);
}

TEST(Quantizer, BulkOfThirtyTwoAndTailAgreeWithTheFormula)
{
    sorvane_test::simd_guard guard;
    sorvane_simd.quantize_line = spy_quantize;
    sorvane_simd.dequantize_line = spy_dequantize;
    std::mt19937 rng(5);
    struct {
        uint32_t n, bulk;
    } cases[] = {{1, 0}, {31, 0}, {32, 32}, {33, 32}, {100, 96}};
    for (const auto &c : cases) {
        for (uint32_t q = 1; q <= 15; q++) {
            sorvane_test::aligned_samples d(c.n);
            sorvane_test::fill_random(d.data, c.n, 14, rng);
            const auto orig = d.copy();
            calls.clear();
            sorvane_quantize_samples(d.data, c.n, q);
            const int32_t adder = (1 << (q - 1)) - 1;
            for (uint32_t i = 0; i < c.n; i++)
                ASSERT_EQ(d[i], static_cast<int16_t>((orig[i] + adder) >> q)) << q << " " << i;
            const auto quantised = d.copy();
            // Dequantising runs in place on the quantised values, so the expected results come
            // from the copy, not from the original samples.
            sorvane_dequantize_samples(d.data, c.n, q);
            for (uint32_t i = 0; i < c.n; i++)
                ASSERT_EQ(d[i], static_cast<int16_t>(quantised[i] * (1 << q))) << q << " " << i;
            // One call per direction is expected, covering the largest multiple of 32: 100 samples
            // log 96 twice, and the last 4 bypass the kernel. Below 32 nothing is logged.
            if (c.bulk)
                EXPECT_EQ(calls, (std::vector<uint32_t>{c.bulk, c.bulk}));
            else
                EXPECT_TRUE(calls.empty());
        }
    }
}

} // namespace
