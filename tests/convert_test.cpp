#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "sorvane/convert.h"

namespace
{

TEST(ConvertKernels, PackedRctRoundTripsClearingUnusedBits)
{
    std::mt19937 rng(21);
    std::vector<uint32_t> px(64), back(64);
    for (auto &p : px)
        p = rng() | 0x01010101u;
    std::vector<int16_t> y(64), cb(64), cr(64);

    sorvane_rct_forward_argb8_yuv8_line_c(y.data(), cb.data(), cr.data(), px.data(), 64);
    sorvane_rct_inverse_yuv8_argb8_line_c(back.data(), y.data(), cb.data(), cr.data(), 64);
    for (size_t i = 0; i < px.size(); i++) {
        ASSERT_EQ(back[i], px[i] & 0x00FFFFFFu) << i;
        ASSERT_GE(y[i], -128);
        ASSERT_LE(y[i], 127);
    }

    sorvane_rct_forward_a2bgr10_yuv10_line_c(y.data(), cb.data(), cr.data(), px.data(), 64);
    sorvane_rct_inverse_yuv10_a2bgr10_line_c(back.data(), y.data(), cb.data(), cr.data(), 64);
    for (size_t i = 0; i < px.size(); i++)
        ASSERT_EQ(back[i], px[i] & 0x3FFFFFFFu) << i;
}

TEST(ConvertKernels, PlanarRctRoundTripsAndInverseClamps)
{
    const uint8_t G[3] = {0, 128, 255}, B[3] = {255, 7, 0}, R[3] = {3, 200, 255};
    int16_t y[3], cb[3], cr[3];
    sorvane_rct_forward_gbrp8_line_c(y, cb, cr, G, B, R, 3);
    EXPECT_EQ(y[0], ((3 + 0 + 255) >> 2) - 128);
    EXPECT_EQ(cb[0], 255);
    EXPECT_EQ(cr[2], 0);
    uint8_t g[3], b[3], r[3];
    sorvane_rct_inverse_gbrp8_line_c(g, b, r, y, cb, cr, 3);
    EXPECT_EQ(std::vector<uint8_t>(g, g + 3), std::vector<uint8_t>(G, G + 3));
    EXPECT_EQ(std::vector<uint8_t>(b, b + 3), std::vector<uint8_t>(B, B + 3));
    EXPECT_EQ(std::vector<uint8_t>(r, r + 3), std::vector<uint8_t>(R, R + 3));

    // G' = 127 - 127 = 0; B and R clamp at 255.
    const int16_t cy = 127, ccb = 255, ccr = 255;
    sorvane_rct_inverse_gbrp8_line_c(g, b, r, &cy, &ccb, &ccr, 1);
    EXPECT_EQ(g[0], 128);
    EXPECT_EQ(b[0], 255);
    EXPECT_EQ(r[0], 255);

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

    const int16_t wide8[4] = {-200, 200, -128, 127};
    uint8_t out8[4];
    sorvane_bt_yuv8_inverse_line_c(out8, wide8, 4);
    EXPECT_EQ(std::vector<uint8_t>(out8, out8 + 4), (std::vector<uint8_t>{0, 255, 0, 255}));

    const uint16_t in10[2] = {0, 1023};
    sorvane_bt_yuv10_forward_line_c(s, in10, 2);
    EXPECT_EQ(s[0], -512);
    EXPECT_EQ(s[1], 511);
    const int16_t wide10[2] = {-600, 600};
    uint16_t out16[2];
    sorvane_bt_yuv10_inverse_line_c(out16, wide10, 2);
    EXPECT_EQ(out16[0], 0);
    EXPECT_EQ(out16[1], 1023);

    const int16_t wide12[3] = {2047, 2048, -2049};
    uint16_t out12[3];
    sorvane_bt_yuv12_inverse_line_c(out12, wide12, 3);
    EXPECT_EQ(std::vector<uint16_t>(out12, out12 + 3), (std::vector<uint16_t>{4095, 4095, 0}));
    const uint16_t in12[1] = {4095};
    sorvane_bt_yuv12_forward_line_c(s, in12, 1);
    EXPECT_EQ(s[0], 2047);
}

} // namespace
