/*
 * Checks the forward and inverse 5/3 wavelet transforms, along a line and down a group of rows,
 * against a plain scalar model and by exact round trips. The model yields the expected low-pass
 * and high-pass values, and the vertical test applies it to each column of the original rows. Two
 * further tests put counting spies into the sorvane_simd table to see how many samples the
 * wrappers pass to a kernel. The spies append to shared vectors, which have to be cleared before
 * each case.
 */
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "sorvane/haar.h"
#include "sorvane/legall.h"
#include "test_util.h"

namespace
{

using sorvane_test::aligned_samples;

// The 5/3 analysis straight from its definition, with the mirror rules at both ends.
void reference_forward(const std::vector<int16_t> &x, std::vector<int16_t> &lp,
                       std::vector<int16_t> &hp)
{
    const size_t n = x.size(), half = n / 2;
    // Only index n can fall past the end, when the last odd sample asks for its right neighbour;
    // it mirrors to x[n - 2]. With n = 8, at(8) reads x[6]; with n = 2 it reads x[0], so n must be
    // at least 2.
    auto at = [&](size_t i) -> int32_t { return i < n ? x[i] : x[n - 2]; };
    lp.assign(half, 0);
    hp.assign(half, 0);
    // All high-pass values come first because each low-pass value is built from them. The shift
    // rounds down, also for negative sums.
    for (size_t k = 0; k < half; k++)
        hp[k] = static_cast<int16_t>(at(2 * k + 1) - ((at(2 * k) + at(2 * k + 2)) >> 1));
    for (size_t k = 0; k < half; k++) {
        // There is no high-pass value before the first, so hp[0] stands in for it and counts twice
        // in lp[0].
        int32_t left = k ? hp[k - 1] : hp[0];
        lp[k] = static_cast<int16_t>(at(2 * k) + ((left + hp[k] + 2) >> 2));
    }
}

TEST(Legall, WorkedExampleOfEightSamples)
{
    sorvane_init();
    const int16_t in[8] = {10, 12, 14, 20, 18, 16, 12, 8};
    int16_t lp[4], hp[4], out[8];
    sorvane_legall_dwt_forward(lp, hp, in, 8);
    // The last pair shows both the mirror and the rounding: hp[3] = 8 - ((12 + 12) >> 1) = -4,
    // then lp[3] = 12 + ((1 - 4 + 2) >> 2) = 12 - 1 = 11.
    EXPECT_EQ(std::vector<int16_t>(hp, hp + 4), (std::vector<int16_t>{0, 4, 1, -4}));
    EXPECT_EQ(std::vector<int16_t>(lp, lp + 4), (std::vector<int16_t>{10, 15, 19, 11}));
    sorvane_legall_dwt_inverse(out, lp, hp, 8);
    EXPECT_EQ(std::vector<int16_t>(out, out + 8), std::vector<int16_t>(in, in + 8));
}

TEST(Legall, TwoSampleLineIsOnePairFirstAndLast)
{
    sorvane_init();
    const int16_t in[2] = {-7, 20};
    int16_t lp[1], hp[1], out[2];
    sorvane_legall_dwt_forward(lp, hp, in, 2);
    // Both neighbours of the odd sample are in[0], so hp[0] = 20 - (-14 >> 1) = 27. Both high-pass
    // terms of lp[0] are then 27, giving -7 + 14 = 7.
    EXPECT_EQ(hp[0], 27);
    EXPECT_EQ(lp[0], -7 + ((2 * 27 + 2) >> 2));
    sorvane_legall_dwt_inverse(out, lp, hp, 2);
    EXPECT_EQ(out[0], -7);
    EXPECT_EQ(out[1], 20);
}

TEST(Legall, ForwardMatchesDefinitionAndInverseIsExactForEveryEvenLength)
{
    sorvane_init();
    std::mt19937 rng(53);
    for (uint32_t n = 2; n <= 2000; n += 2) {
        aligned_samples in(n), lp(n / 2), hp(n / 2), out(n);
        sorvane_test::fill_random(in.data, n, 12, rng);
        sorvane_legall_dwt_forward(lp.data, hp.data, in.data, n);
        std::vector<int16_t> rlp, rhp;
        reference_forward(in.copy(), rlp, rhp);
        ASSERT_EQ(lp.copy(), rlp) << "n " << n;
        ASSERT_EQ(hp.copy(), rhp) << "n " << n;
        sorvane_legall_dwt_inverse(out.data, lp.data, hp.data, n);
        ASSERT_EQ(out.copy(), in.copy()) << "n " << n;
    }
}

TEST(Legall, ConstantLineHasNoHighPass)
{
    sorvane_init();
    for (uint32_t n : {2u, 6u, 32u, 100u}) {
        aligned_samples in(n), lp(n / 2), hp(n / 2);
        for (uint32_t i = 0; i < n; i++)
            in[i] = -1234;
        sorvane_legall_dwt_forward(lp.data, hp.data, in.data, n);
        for (uint32_t k = 0; k < n / 2; k++) {
            // The predictor equals the sample, so the difference is 0; the low-pass step then adds
            // (0 + 0 + 2) >> 2 = 0 and leaves the constant unchanged.
            EXPECT_EQ(hp[k], 0);
            EXPECT_EQ(lp[k], -1234);
        }
    }
}

// Lengths seen by the line spies, in call order. It lives at namespace scope because the spy
// signatures have no room for a context argument.
std::vector<uint32_t> kernel_calls;

void spy_forward(int16_t *lp, int16_t *hp, const int16_t *in, uint32_t n)
{
    kernel_calls.push_back(n);
    sorvane_legall_line_forward_c(lp, hp, in, n);
    lp[0] = 0x5555; // the wrapper must not keep the kernel's first low-pass value
}

void spy_inverse(int16_t *out, const int16_t *lp, const int16_t *hp, uint32_t n)
{
    kernel_calls.push_back(n);
    sorvane_legall_line_inverse_c(out, lp, hp, n);
}

TEST(Legall, KernelGetsTheBulkLeavingASixteenSampleReserve)
{
    sorvane_test::simd_guard guard;
    sorvane_simd.legall_line_forward = spy_forward;
    sorvane_simd.legall_line_inverse = spy_inverse;
    struct {
        // The bulk is n - 16 rounded down to a multiple of 16, and 0 below 32. For n = 1000, 984
        // rounds down to 976, which leaves 24 samples to the wrapper.
        uint32_t n, bulk;
    } cases[] = {{2, 0}, {30, 0}, {31, 0}, {32, 16}, {46, 16}, {48, 32}, {64, 48}, {1000, 976}};
    std::mt19937 rng(7);
    for (const auto &c : cases) {
        // Odd lengths never occur in the codec; they only probe the threshold.
        const uint32_t n = c.n;
        aligned_samples in(n + 1), lp(n / 2 + 1), hp(n / 2 + 1), out(n + 1);
        sorvane_test::fill_random(in.data, n, 12, rng);
        kernel_calls.clear();
        sorvane_legall_dwt_forward(lp.data, hp.data, in.data, n);
        sorvane_legall_dwt_inverse(out.data, lp.data, hp.data, n);
        if (c.bulk == 0) {
            EXPECT_TRUE(kernel_calls.empty()) << n;
        } else {
            // Both spies push to the same vector, so this demands exactly one forward and one
            // inverse call, each with the same bulk.
            EXPECT_EQ(kernel_calls, (std::vector<uint32_t>{c.bulk, c.bulk})) << n;
        }
        if (n % 2 == 0) {
            std::vector<int16_t> rlp, rhp;
            reference_forward(std::vector<int16_t>(in.data, in.data + n), rlp, rhp);
            EXPECT_EQ(std::vector<int16_t>(lp.data, lp.data + n / 2), rlp) << n;
            EXPECT_EQ(std::vector<int16_t>(out.data, out.data + n),
                      std::vector<int16_t>(in.data, in.data + n))
                << n;
        }
    }
}

// The vertical pass over a group of R rows in place, as the line codec runs it.
void group_forward(std::vector<int16_t *> &r, uint32_t w)
{
    // R must be even. Rows end up interleaved, low-pass in even rows and high-pass in odd ones.
    // Two rows go to the Haar transform, since the top step already needs a third row.
    const size_t R = r.size();
    if (R == 2) {
        sorvane_haar_dwt_forward(r[0], r[1], w);
        return;
    }
    sorvane_legall_vert_dwt_forward_top(r[0], r[1], r[2], w);
    // Each step finishes rows k - 2 and k - 1, using the finished high-pass row k - 3 and the
    // still original row k. Steps must therefore run downwards. For R = 8, k takes 4 and 6, and
    // the bottom step completes rows 6 and 7; for R = 4 the loop is skipped.
    for (size_t k = 4; k + 2 <= R; k += 2)
        sorvane_legall_vert_dwt_forward(r[k - 3], r[k - 2], r[k - 1], r[k], w);
    sorvane_legall_vert_dwt_forward_bottom(r[R - 3], r[R - 2], r[R - 1], w);
}

void group_inverse(std::vector<int16_t *> &r, uint32_t w)
{
    const size_t R = r.size();
    if (R == 2) {
        sorvane_haar_dwt_inverse(r[0], r[1], w);
        return;
    }
    sorvane_legall_vert_dwt_inverse_top(r[0], r[1], w);
    // Even rows are restored ahead of the odd row between them: each step recovers row j - 2 from
    // the high-pass rows around it, then row j - 3 from its two restored even neighbours. The last
    // odd row has no even row below and is left to the bottom step.
    for (size_t j = 4; j <= R; j += 2)
        sorvane_legall_vert_dwt_inverse(r[j - 4], r[j - 3], r[j - 2], r[j - 1], w);
    sorvane_legall_vert_dwt_inverse_bottom(r[R - 2], r[R - 1], w);
}

TEST(LegallVertical, GroupsAreColumnAnalysesAndInvertExactly)
{
    sorvane_init();
    std::mt19937 rng(11);
    for (uint32_t rows : {2u, 4u, 8u, 16u}) {
        for (uint32_t w : {1u, 7u, 8u, 13u, 64u, 203u}) {
            std::vector<aligned_samples *> store;
            std::vector<int16_t *> r;
            for (uint32_t i = 0; i < rows; i++) {
                store.push_back(new aligned_samples(w));
                sorvane_test::fill_random(store.back()->data, w, 12, rng);
                r.push_back(store.back()->data);
            }
            // The pointers in r refer to the buffers in store, so the transform overwrites them;
            // the originals have to be copied first.
            std::vector<std::vector<int16_t>> orig;
            for (auto *s : store)
                orig.push_back(s->copy());
            group_forward(r, w);
            // Two-row groups use Haar, which the 5/3 model does not describe, so they are checked
            // by the round trip alone.
            if (rows > 2) {
                for (uint32_t x = 0; x < w; x++) {
                    std::vector<int16_t> col(rows), lp, hp;
                    for (uint32_t i = 0; i < rows; i++)
                        col[i] = orig[i][x];
                    reference_forward(col, lp, hp);
                    for (uint32_t k = 0; k < rows / 2; k++) {
                        ASSERT_EQ(r[2 * k][x], lp[k]) << rows << " rows, col " << x;
                        ASSERT_EQ(r[2 * k + 1][x], hp[k]) << rows << " rows, col " << x;
                    }
                }
            }
            group_inverse(r, w);
            for (uint32_t i = 0; i < rows; i++)
                ASSERT_EQ(store[i]->copy(), orig[i]) << rows << " rows, width " << w;
            for (auto *s : store)
                delete s;
        }
    }
}

std::vector<uint32_t> vert_calls;

void spy_vert_top(int16_t *lp0, int16_t *hp0, const int16_t *lp1, uint32_t n)
{
    vert_calls.push_back(n);
    sorvane_legall_vert_line_forward_top_c(lp0, hp0, lp1, n);
}

TEST(LegallVertical, KernelGetsMultiplesOfEight)
{
    sorvane_test::simd_guard guard;
    sorvane_simd.legall_vert_line_forward_top = spy_vert_top;
    struct {
        uint32_t n, bulk;
    } cases[] = {{0, 0}, {7, 0}, {8, 8}, {13, 8}, {100, 96}};
    for (const auto &c : cases) {
        aligned_samples a(c.n), b(c.n), d(c.n);
        vert_calls.clear();
        sorvane_legall_vert_dwt_forward_top(a.data, b.data, d.data, c.n);
        // No call counts as a bulk of 0. Otherwise the kernel gets the width rounded down to a
        // multiple of 8, such as 96 of 100 columns. Sample values are not checked here.
        EXPECT_EQ(vert_calls.empty() ? 0u : vert_calls[0], c.bulk) << c.n;
        EXPECT_LE(vert_calls.size(), 1u);
    }
}

} // namespace
