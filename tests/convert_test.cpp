/*
 * Checks the colour transforms and level shifts that turn pixels into signed 16-bit samples and
 * back, at two levels. The ConvertKernels tests call the C line kernels directly with chosen
 * values to pin down rounding, clamping and unused bits. The ConvertFrames tests call the frame
 * functions, which walk rows by byte strides and hand part of each row to kernels in the
 * sorvane_simd table. There, spies put into that table record the lengths they get, and round
 * trips use padded rows.
 */
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "sorvane/convert.h"
#include "sorvane/simd.h"

namespace
{

// The same random words serve both packed forms, read first as 8-bit and then as 10-bit fields.
TEST(ConvertKernels, PackedRctRoundTripsClearingUnusedBits)
{
    std::mt19937 rng(21);
    std::vector<uint32_t> px(64), back(64);
    // The OR sets the lowest bit of every byte, so the top byte is never zero and a kernel that
    // copied it through would fail the 8-bit comparison.
    for (auto &p : px)
        p = rng() | 0x01010101u;
    std::vector<int16_t> y(64), cb(64), cr(64);

    sorvane_rct_forward_argb8_yuv8_line_c(y.data(), cb.data(), cr.data(), px.data(), 64);
    sorvane_rct_inverse_yuv8_argb8_line_c(back.data(), y.data(), cb.data(), cr.data(), 64);
    // Only the low 24 bits carry colour and must return; the top byte must come back zero. The
    // luma bounds show that it is centred on zero.
    for (size_t i = 0; i < px.size(); i++) {
        ASSERT_EQ(back[i], px[i] & 0x00FFFFFFu) << i;
        ASSERT_GE(y[i], -128);
        ASSERT_LE(y[i], 127);
    }

    sorvane_rct_forward_a2bgr10_yuv10_line_c(y.data(), cb.data(), cr.data(), px.data(), 64);
    sorvane_rct_inverse_yuv10_a2bgr10_line_c(back.data(), y.data(), cb.data(), cr.data(), 64);
    // Three 10-bit fields fill the low 30 bits, so only the top two are cleared.
    for (size_t i = 0; i < px.size(); i++)
        ASSERT_EQ(back[i], px[i] & 0x3FFFFFFFu) << i;
}

TEST(ConvertKernels, PlanarRctRoundTripsAndInverseClamps)
{
    const uint8_t G[3] = {0, 128, 255}, B[3] = {255, 7, 0}, R[3] = {3, 200, 255};
    int16_t y[3], cb[3], cr[3];
    sorvane_rct_forward_gbrp8_line_c(y, cb, cr, G, B, R, 3);
    // For R = 3, G = 0, B = 255 the sum is 258, and 258 >> 2 is 64, so luma is -64. The remainder
    // lost by the shift is no obstacle to the exact round trip below, because the differences are
    // kept whole.
    EXPECT_EQ(y[0], ((3 + 0 + 255) >> 2) - 128);
    // Blue minus green is 255 - 0, which needs more than 8 bits with a sign, hence the 16-bit
    // outputs.
    EXPECT_EQ(cb[0], 255);
    EXPECT_EQ(cr[2], 0);
    uint8_t g[3], b[3], r[3];
    sorvane_rct_inverse_gbrp8_line_c(g, b, r, y, cb, cr, 3);
    EXPECT_EQ(std::vector<uint8_t>(g, g + 3), std::vector<uint8_t>(G, G + 3));
    EXPECT_EQ(std::vector<uint8_t>(b, b + 3), std::vector<uint8_t>(B, B + 3));
    EXPECT_EQ(std::vector<uint8_t>(r, r + 3), std::vector<uint8_t>(R, R + 3));

    // G' = 127 - 127 = 0; B and R clamp at 255.
    const int16_t cy = 127, ccb = 255, ccr = 255;
    // No real pixel gives these inputs, but coding errors can. Green is 0 + 128 = 128, and blue
    // and red would be 128 + 255 = 383 without the clamp.
    sorvane_rct_inverse_gbrp8_line_c(g, b, r, &cy, &ccb, &ccr, 1);
    EXPECT_EQ(g[0], 128);
    EXPECT_EQ(b[0], 255);
    EXPECT_EQ(r[0], 255);

    // Full scale against zero in both directions gives the largest differences, 1023 and -1023.
    const uint16_t G10[2] = {1023, 0}, B10[2] = {0, 1023}, R10[2] = {512, 1};
    sorvane_rct_forward_gbrp10_line_c(y, cb, cr, G10, B10, R10, 2);
    uint16_t g10[2], b10[2], r10[2];
    sorvane_rct_inverse_gbrp10_line_c(g10, b10, r10, y, cb, cr, 2);
    EXPECT_EQ(std::vector<uint16_t>(g10, g10 + 2), std::vector<uint16_t>(G10, G10 + 2));
    EXPECT_EQ(std::vector<uint16_t>(b10, b10 + 2), std::vector<uint16_t>(B10, B10 + 2));
    EXPECT_EQ(std::vector<uint16_t>(r10, r10 + 2), std::vector<uint16_t>(R10, R10 + 2));
}

TEST(ConvertKernels, DcShiftAndItsClampingInverse)
{
    const uint8_t in8[3] = {0, 128, 255};
    int16_t s[3];
    sorvane_bt_yuv8_forward_line_c(s, in8, 3);
    EXPECT_EQ(std::vector<int16_t>(s, s + 3), (std::vector<int16_t>{-128, 0, 127}));

    // Out-of-range samples must clamp, not wrap: -200 + 128 = -72 gives 0, and 200 + 128 = 328
    // gives 255. The other two land exactly on the limits.
    const int16_t wide8[4] = {-200, 200, -128, 127};
    uint8_t out8[4];
    sorvane_bt_yuv8_inverse_line_c(out8, wide8, 4);
    EXPECT_EQ(std::vector<uint8_t>(out8, out8 + 4), (std::vector<uint8_t>{0, 255, 0, 255}));

    const uint16_t in10[2] = {0, 1023};
    sorvane_bt_yuv10_forward_line_c(s, in10, 2);
    EXPECT_EQ(s[0], -512);
    EXPECT_EQ(s[1], 511);
    // The 10-bit offset is 512, so these reach -88 and 1112 before clamping to 0 and 1023.
    const int16_t wide10[2] = {-600, 600};
    uint16_t out16[2];
    sorvane_bt_yuv10_inverse_line_c(out16, wide10, 2);
    EXPECT_EQ(out16[0], 0);
    EXPECT_EQ(out16[1], 1023);

    // One value on the limit and one a single step past each end: 2047 + 2048 = 4095 passes
    // unchanged, 4096 and -1 are clamped.
    const int16_t wide12[3] = {2047, 2048, -2049};
    uint16_t out12[3];
    sorvane_bt_yuv12_inverse_line_c(out12, wide12, 3);
    EXPECT_EQ(std::vector<uint16_t>(out12, out12 + 3), (std::vector<uint16_t>{4095, 4095, 0}));
    const uint16_t in12[1] = {4095};
    sorvane_bt_yuv12_forward_line_c(s, in12, 1);
    EXPECT_EQ(s[0], 2047);
}

} // namespace

#include "test_util.h"

namespace
{

// Line lengths in call order, shared by the three spies because plain function pointers cannot
// carry state. It must be cleared before each frame call that is checked.
std::vector<uint32_t> calls;

// Records the length, then does the real work in C, so the samples can still be checked.
void spy_packed(int16_t *l, int16_t *cb, int16_t *cr, const uint32_t *src, uint32_t n)
{
    calls.push_back(n);
    sorvane_rct_forward_argb8_yuv8_line_c(l, cb, cr, src, n);
}

void spy_dc8(int16_t *dst, const uint8_t *src, uint32_t n)
{
    calls.push_back(n);
    sorvane_bt_yuv8_forward_line_c(dst, src, n);
}

void spy_gbrp8(int16_t *l, int16_t *cb, int16_t *cr, const uint8_t *g, const uint8_t *b,
               const uint8_t *r, uint32_t n)
{
    calls.push_back(n);
    sorvane_rct_forward_gbrp8_line_c(l, cb, cr, g, b, r, n);
}

// Whole blocks of a row go to the table's kernel, 8 pixels for packed input and 16 for byte
// planes; the remaining columns must come out the same without a recorded call.
TEST(ConvertFrames, KernelsGetWholeBlocksAndTailsMatch)
{
    // Declared before the assignments, since they change a table that other tests also use.
    sorvane_test::simd_guard guard;
    sorvane_simd.rct_forward_argb8_yuv8_line = spy_packed;
    sorvane_simd.bt_yuv8_forward_line = spy_dc8;
    sorvane_simd.rct_forward_gbrp8_line = spy_gbrp8;
    std::mt19937 rng(17);
    // The widths lie below, on and between the block sizes, so there are rows without a block,
    // without a tail and with both.
    for (size_t width : {size_t{7}, size_t{8}, size_t{15}, size_t{16}, size_t{21}, size_t{40}}) {
        const size_t rows = 2;
        std::vector<uint32_t> px(width * rows);
        std::vector<uint8_t> g(width * rows), b(width * rows), r(width * rows);
        for (size_t i = 0; i < px.size(); i++) {
            px[i] = rng();
            g[i] = static_cast<uint8_t>(rng());
            b[i] = static_cast<uint8_t>(rng());
            r[i] = static_cast<uint8_t>(rng());
        }
        std::vector<int16_t> y(width * rows), cb(width * rows), cr(width * rows);
        int16_t *out[3] = {y.data(), cb.data(), cr.data()};
        // Width 21 gives 16 in both cases and leaves 5 columns as tail; width 40 gives 40 here but
        // 32 for byte planes.
        const size_t packed_bulk = width > 7 ? width & ~size_t{7} : 0;
        const size_t byte_bulk = width > 15 ? width & ~size_t{15} : 0;

        calls.clear();
        sorvane_rct_forward_argb8888(out, width * 2, px.data(), width, rows, width * 4);
        // One call per row with the full block length, and none at width 7.
        EXPECT_EQ(calls, packed_bulk
                             ? std::vector<uint32_t>(rows, static_cast<uint32_t>(packed_bulk))
                             : std::vector<uint32_t>{});
        // The single-pixel C kernel is the reference for every column, so a tail that is skipped
        // or computed differently is caught.
        for (size_t i = 0; i < px.size(); i++) {
            int16_t wy, wcb, wcr;
            sorvane_rct_forward_argb8_yuv8_line_c(&wy, &wcb, &wcr, &px[i], 1);
            ASSERT_EQ(y[i], wy);
            ASSERT_EQ(cb[i], wcb);
            ASSERT_EQ(cr[i], wcr);
        }

        calls.clear();
        const uint8_t *planes[3] = {g.data(), b.data(), r.data()};
        const size_t strides[3] = {width, width, width};
        sorvane_rct_forward_gbrp8(out, width * 2, planes, width, rows, strides);
        EXPECT_EQ(calls.size(), byte_bulk ? rows : 0u) << width;
        for (size_t i = 0; i < g.size(); i++)
            ASSERT_EQ(cb[i], b[i] - g[i]);

        calls.clear();
        const size_t widths[3] = {width, width, width};
        const size_t out_strides[3] = {width * 2, width * 2, width * 2};
        sorvane_bt_yuv8_forward_dc_shift(out, out_strides, planes, widths, rows, strides);
        // The shift treats the three planes separately, so two rows make six calls.
        EXPECT_EQ(calls.size(), byte_bulk ? 3 * rows : 0u) << width;
        if (!calls.empty()) {
            EXPECT_EQ(calls[0], byte_bulk);
        }
        for (size_t i = 0; i < g.size(); i++)
            ASSERT_EQ(y[i], g[i] - 128);
    }
}

TEST(ConvertFrames, RoundTripsEveryLayoutWithPaddedStrides)
{
    sorvane_init();
    std::mt19937 rng(23);
    // Strides are in bytes: 48 is 24 samples and 80 is 20 packed pixels, so each row of 19 ends in
    // padding. The odd width also leaves a tail after the blocks.
    const size_t w = 19, h = 3, s16 = 48, s8 = 25, s32 = 80;
    // yuv and cyuv point to the same buffers: each forward call overwrites them and the inverse
    // call after it reads them.
    std::vector<int16_t> yb(h * s16 / 2), cbb(h * s16 / 2), crb(h * s16 / 2);
    int16_t *yuv[3] = {yb.data(), cbb.data(), crb.data()};
    const int16_t *cyuv[3] = {yb.data(), cbb.data(), crb.data()};

    // Prefilled with ones, so a pixel that is never written cannot match the masked value, whose
    // top two bits are zero.
    std::vector<uint32_t> px(h * s32 / 4), back(h * s32 / 4, 0xFFFFFFFF);
    for (auto &p : px)
        p = rng();
    sorvane_rct_forward_a2bgr10_yuv10(yuv, s16, px.data(), w, h, s32);
    sorvane_rct_inverse_yuv10_a2bgr10(back.data(), s32, cyuv, w, h, s16);
    for (size_t row = 0; row < h; row++)
        for (size_t x = 0; x < w; x++)
            ASSERT_EQ(back[row * s32 / 4 + x], px[row * s32 / 4 + x] & 0x3FFFFFFFu);

    std::vector<uint16_t> p10[3], q10[3];
    for (int c = 0; c < 3; c++) {
        p10[c].resize(h * s16 / 2);
        q10[c].assign(h * s16 / 2, 0);
        for (auto &v : p10[c])
            v = static_cast<uint16_t>(rng() & 1023);
    }
    const uint16_t *in10[3] = {p10[0].data(), p10[1].data(), p10[2].data()};
    uint16_t *out10[3] = {q10[0].data(), q10[1].data(), q10[2].data()};
    const size_t st10[3] = {s16, s16, s16};
    sorvane_rct_forward_gbrp10(yuv, s16, in10, w, h, st10);
    sorvane_rct_inverse_gbrp10(out10, st10, cyuv, w, h, s16);
    for (int c = 0; c < 3; c++)
        for (size_t row = 0; row < h; row++)
            for (size_t x = 0; x < w; x++)
                ASSERT_EQ(q10[c][row * s16 / 2 + x], p10[c][row * s16 / 2 + x]);

    // 4:2:2 planes through the 12-bit shift, each plane with its own width and stride.
    const size_t widths[3] = {w, w / 2, w / 2};
    sorvane_bt_yuv12_forward_dc_shift(yuv, st10, in10, widths, h, st10);
    sorvane_bt_yuv12_inverse_dc_shift(out10, st10, cyuv, widths, h, st10);
    for (int c = 0; c < 3; c++)
        for (size_t row = 0; row < h; row++)
            for (size_t x = 0; x < widths[c]; x++)
                ASSERT_EQ(q10[c][row * s16 / 2 + x], p10[c][row * s16 / 2 + x]);

    std::vector<uint8_t> p8[3], q8[3];
    for (int c = 0; c < 3; c++) {
        p8[c].resize(h * s8);
        q8[c].assign(h * s8, 0);
        for (auto &v : p8[c])
            v = static_cast<uint8_t>(rng());
    }
    const uint8_t *in8[3] = {p8[0].data(), p8[1].data(), p8[2].data()};
    uint8_t *out8[3] = {q8[0].data(), q8[1].data(), q8[2].data()};
    const size_t st8[3] = {s8, s8, s8};
    // An odd 16-bit stride is used rounded down to whole samples.
    const size_t odd16[3] = {s16 + 1, s16 + 1, s16 + 1};
    // Written with a stride of 49 bytes and read back with 48. The two agree only if 49 is taken
    // as 24 whole samples.
    sorvane_bt_yuv8_forward_dc_shift(yuv, odd16, in8, widths, h, st8);
    sorvane_bt_yuv8_inverse_dc_shift(out8, st8, cyuv, widths, h, st10);
    for (int c = 0; c < 3; c++)
        for (size_t row = 0; row < h; row++)
            for (size_t x = 0; x < widths[c]; x++)
                ASSERT_EQ(q8[c][row * s8 + x], p8[c][row * s8 + x]);
}

} // namespace
