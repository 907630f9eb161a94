/*
 * Checks image allocation, comparison metrics and file loading and saving, by setting library
 * results against hand-worked values or against sums computed here. The PSNR and error image tests
 * build their pictures with rgb_holder and yuv_holder, which own the planes for the length of a
 * test, and write single pixels through at(). RGB pixels are 32-bit words with three 10-bit
 * fields, packed by rgb10; YUV samples are int16_t in three planes whose strides are in bytes.
 * SSIM has its own reference path, in which reference_ssim walks the windows and calls window_ssim
 * on each. Image records are zeroed before their first alloc or load, because those calls act on
 * what the record already holds.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "file_util.h"
#include "sorvane/image.h"
#include "sorvane/kpng.h"
#include "sorvane/memory.h"
#include "testdata_skip.h"

namespace
{

TEST(YuvImage, PlaneWidthsAndStridesFollowDecimation)
{
    sorvane_yuv_image img;
    std::memset(&img, 0, sizeof(img));
    ASSERT_TRUE(sorvane_yuv_image_alloc(&img, 33, 4, 0, 1, 1));
    EXPECT_EQ(img.width, 33u);
    EXPECT_EQ(img.height, 4u);
    // Samples take two bytes, so 33 luma samples need 66. Chroma with a shift of 1 rounds down: 33
    // >> 1 is 16 samples, or 32 bytes.
    EXPECT_EQ(img.luma.stride, 66u);
    EXPECT_EQ(img.cb.stride, 32u);
    EXPECT_EQ(img.cr.stride, 32u);
    EXPECT_EQ(img.cb.sub, 1u);
    const sorvane_yuv_plane *planes[3] = {&img.luma, &img.cb, &img.cr};
    for (int c = 0; c < 3; c++) {
        ASSERT_NE(planes[c]->data, nullptr);
        EXPECT_EQ(img.components[c], planes[c]->data);
        EXPECT_EQ(img.strides[c], planes[c]->stride);
        // Planes must start on a 64-byte boundary.
        EXPECT_EQ(reinterpret_cast<uintptr_t>(planes[c]->data) % 64, 0u);
        // Writes the plane from end to end, so a sanitizer would catch a short allocation. Chroma
        // uses the full image height too: decimation applies to widths only.
        std::memset(planes[c]->data, 0x11, planes[c]->stride * img.height);
    }
    // Allocating again releases the old planes first (a leak would show under the sanitizers).
    ASSERT_TRUE(sorvane_yuv_image_alloc(&img, 8, 2, 0, 0, 0));
    EXPECT_EQ(img.cb.stride, 16u);
    sorvane_yuv_image_free(&img);
    sorvane_yuv_image zero;
    std::memset(&zero, 0, sizeof(zero));
    // Freeing must zero the whole record, not just the pointers. That is what lets the second free
    // below find nothing left to release.
    EXPECT_EQ(std::memcmp(&img, &zero, sizeof(img)), 0);
    sorvane_yuv_image_free(&img);
    sorvane_yuv_image_free(nullptr);
}

TEST(YuvImage, ImpossibleSizeLeavesAnEmptyRecord)
{
    sorvane_yuv_image img;
    std::memset(&img, 0, sizeof(img));
    ASSERT_TRUE(sorvane_yuv_image_alloc(&img, 16, 16, 0, 1, 1));
    // The byte count cannot be represented: SIZE_MAX / 2 samples of two bytes nearly fill size_t
    // for one row, and five rows overflow it. The 16 x 16 planes from the first call must be gone
    // as well, which is why the test ends without a free.
    EXPECT_FALSE(sorvane_yuv_image_alloc(&img, SIZE_MAX / 2, 5, 0, 1, 1));
    sorvane_yuv_image zero;
    std::memset(&zero, 0, sizeof(zero));
    EXPECT_EQ(std::memcmp(&img, &zero, sizeof(img)), 0);
}

TEST(RgbImage, AllocAndFree)
{
    sorvane_rgb_image img;
    std::memset(&img, 0, sizeof(img));
    ASSERT_TRUE(sorvane_rgb_image_alloc(&img, 7, 3));
    // Four bytes per pixel and no padding: 7 * 4 = 28 bytes per row, and three rows make 84.
    EXPECT_EQ(img.stride, 28u);
    EXPECT_EQ(img.size, 84u);
    ASSERT_NE(img.rgb, nullptr);
    std::memset(img.rgb, 0xAB, img.size);
    ASSERT_TRUE(sorvane_rgb_image_alloc(&img, 2, 2));
    EXPECT_EQ(img.size, 16u);
    // One row of SIZE_MAX / 4 pixels still fits in size_t as a byte count, so it is the
    // multiplication by three rows that has to be caught.
    EXPECT_FALSE(sorvane_rgb_image_alloc(&img, SIZE_MAX / 4, 3));
    EXPECT_EQ(img.rgb, nullptr);
    EXPECT_EQ(img.width, 0u);
    sorvane_rgb_image_free(&img);
    sorvane_rgb_image_free(nullptr);
}

// ---------------------------------------------------------------- metrics

constexpr double inf = std::numeric_limits<double>::infinity();

// Owns one RGB image for the length of a scope. Do not copy a holder: both copies would point at
// the same pixels and both destructors would free them.
struct rgb_holder {
    sorvane_rgb_image img;
    rgb_holder(size_t w, size_t h, uint32_t fill = 0)
    {
        std::memset(&img, 0, sizeof(img));
        // EXPECT rather than ASSERT, because the fatal form returns from the function and cannot
        // be used in a constructor.
        EXPECT_TRUE(sorvane_rgb_image_alloc(&img, w, h));
        // Filling w * h words in one run relies on a fresh image having no padding between rows.
        for (size_t i = 0; i < w * h; i++)
            img.rgb[i] = fill;
    }
    ~rgb_holder()
    {
        sorvane_rgb_image_free(&img);
    }
    // Steps by the stride, not the width, so pixels keep their place when a test narrows img.width
    // afterwards.
    uint32_t &at(size_t x, size_t y)
    {
        return img.rgb[y * (img.stride / 4) + x];
    }
};

// The same ownership rule as rgb_holder, for three planes. Luma keeps the full width and both
// chroma planes share the shift sub_c; all samples start at zero.
struct yuv_holder {
    sorvane_yuv_image img;
    yuv_holder(size_t w, size_t h, unsigned sub_c)
    {
        std::memset(&img, 0, sizeof(img));
        EXPECT_TRUE(sorvane_yuv_image_alloc(&img, w, h, 0, sub_c, sub_c));
        for (int c = 0; c < 3; c++)
            std::memset(img.components[c], 0, img.strides[c] * h);
    }
    ~yuv_holder()
    {
        sorvane_yuv_image_free(&img);
    }
    // Plane c is 0 for luma, 1 for Cb and 2 for Cr. Strides are in bytes, hence the division by
    // two to step in int16_t samples; x counts samples of that plane, so it stops earlier in
    // decimated chroma.
    int16_t &at(int c, size_t x, size_t y)
    {
        return img.components[c][y * (img.strides[c] / 2) + x];
    }
};

// Red sits in bits 0 to 9, green in 10 to 19 and blue in 20 to 29, with the top two bits left
// clear. Arguments must stay below 1024 or they spill into the next field.
uint32_t rgb10(uint32_t r, uint32_t g, uint32_t b)
{
    return r | g << 10 | b << 20;
}

// PSNR in decibels for a given mean squared error. It is the expected value in the tests below, so
// mse has to be above zero here.
double db(double peak, double mse)
{
    return 10.0 * std::log10(peak * peak / mse);
}

TEST(RgbPsnr, IdenticalAndOneLevelApart)
{
    // Only red differs, by one level in each pixel, so its mean squared error is exactly 1 and its
    // PSNR is 20 * log10(1023), about 60.2 dB. Green and blue have no error and must report
    // infinity.
    rgb_holder a(13, 5, rgb10(100, 200, 300)), b(13, 5, rgb10(101, 200, 300));
    sorvane_rgb_psnr p;
    ASSERT_TRUE(sorvane_rgb_image_psnr(&p, &a.img, &a.img, 10));
    EXPECT_EQ(p.mse.r, 0.0);
    EXPECT_EQ(p.r, inf);
    EXPECT_EQ(p.g, inf);
    EXPECT_EQ(p.b, inf);
    ASSERT_TRUE(sorvane_rgb_image_psnr(&p, &a.img, &b.img, 10));
    EXPECT_EQ(p.mse.r, 1.0);
    EXPECT_EQ(p.mse.g, 0.0);
    EXPECT_DOUBLE_EQ(p.r, 20.0 * std::log10(1023.0));
    EXPECT_NEAR(p.r, 60.2, 0.01);
    EXPECT_EQ(p.g, inf);
    EXPECT_EQ(p.b, inf);
}

TEST(RgbPsnr, WidthsMustAgreeAndOnlyCommonRowsCount)
{
    std::mt19937 rng(4);
    // c repeats the first four rows of b, so comparing a with b must give the same result as
    // comparing a with c if the three extra rows of b are ignored.
    rgb_holder a(9, 4), b(9, 7), c(9, 4), narrow(8, 4);
    for (size_t y = 0; y < 7; y++) {
        for (size_t x = 0; x < 9; x++) {
            b.at(x, y) = static_cast<uint32_t>(rng()) & 0x3FFFFFFF;
            if (y < 4) {
                a.at(x, y) = static_cast<uint32_t>(rng()) & 0x3FFFFFFF;
                c.at(x, y) = b.at(x, y);
            }
        }
    }
    sorvane_rgb_psnr p, q;
    // Filled with junk first, so the zeros checked after the refusal can only have been written by
    // the call.
    std::memset(&p, 0x55, sizeof(p));
    EXPECT_FALSE(sorvane_rgb_image_psnr(&p, &a.img, &narrow.img, 10));
    EXPECT_EQ(p.mse.r, 0.0);
    EXPECT_EQ(p.r, 0.0);
    EXPECT_EQ(p.b, 0.0);
    ASSERT_TRUE(sorvane_rgb_image_psnr(&p, &a.img, &b.img, 10));
    ASSERT_TRUE(sorvane_rgb_image_psnr(&q, &a.img, &c.img, 10));
    EXPECT_EQ(std::memcmp(&p, &q, sizeof(p)), 0);

    // Independent sums over the common rows.
    double sums[3] = {0, 0, 0};
    for (size_t y = 0; y < 4; y++)
        for (size_t x = 0; x < 9; x++)
            for (int ch = 0; ch < 3; ch++) {
                const double d = double((a.at(x, y) >> (10 * ch)) & 0x3FF) -
                                 double((b.at(x, y) >> (10 * ch)) & 0x3FF);
                sums[ch] += d * d;
            }
    // 36 is the number of common pixels, 9 columns by 4 rows.
    EXPECT_DOUBLE_EQ(p.mse.r, sums[0] / 36);
    EXPECT_DOUBLE_EQ(p.mse.g, sums[1] / 36);
    EXPECT_DOUBLE_EQ(p.mse.b, sums[2] / 36);
    EXPECT_DOUBLE_EQ(p.g, db(1023, sums[1] / 36));
    // The bit count only chooses the peak, 255 instead of 1023. The squared error still comes from
    // the full 10-bit fields.
    ASSERT_TRUE(sorvane_rgb_image_psnr(&q, &a.img, &b.img, 8));
    EXPECT_DOUBLE_EQ(q.b, db(255, sums[2] / 36));
}

TEST(RgbPsnr, RowsFollowTheStrideAndEmptyImagesGiveNaN)
{
    // A 6-pixel-wide view of 9-pixel rows: the padding differs and must not count.
    rgb_holder a(9, 3, rgb10(5, 5, 5)), b(9, 3, rgb10(5, 5, 5));
    for (size_t y = 0; y < 3; y++)
        for (size_t x = 6; x < 9; x++)
            b.at(x, y) = rgb10(1000, 0, 0);
    // The one difference inside the view: red is 7 against 5, so the squared error is 4 over 6 * 3
    // = 18 pixels.
    b.at(2, 1) = rgb10(7, 5, 5);
    // Narrowing the width leaves the stride at 36 bytes, which turns columns 6 to 8 into padding.
    a.img.width = b.img.width = 6;
    sorvane_rgb_psnr p;
    ASSERT_TRUE(sorvane_rgb_image_psnr(&p, &a.img, &b.img, 10));
    EXPECT_DOUBLE_EQ(p.mse.r, 4.0 / 18);
    EXPECT_EQ(p.mse.g, 0.0);

    // An image without rows is accepted when the widths agree, but its mean is zero divided by
    // zero, so both the error and the PSNR are NaN.
    sorvane_rgb_image e;
    std::memset(&e, 0, sizeof(e));
    e.width = 6;
    ASSERT_TRUE(sorvane_rgb_image_psnr(&p, &e, &e, 10));
    EXPECT_TRUE(std::isnan(p.mse.r));
    EXPECT_TRUE(std::isnan(p.r));

    // A record whose rows would run past its plane is refused, not read.
    a.img.width = 10;
    // Both widths change together so that a width mismatch cannot be the cause of the refusal. Ten
    // pixels need 40 bytes, more than the 36-byte stride.
    b.img.width = 10;
    EXPECT_FALSE(sorvane_rgb_image_psnr(&p, &a.img, &b.img, 10));
}

TEST(YuvPsnr, SamplesWrapToSixteenBitsAndEveryPlaneUsesItsOwnWidth)
{
    // Six luma samples by two rows give 12 samples, while each chroma plane has 3 by 2, or 6.
    // These are the divisors expected below.
    yuv_holder a(6, 2, 1), b(6, 2, 1);
    a.at(0, 4, 1) = 32767;
    // 32767 - (-32768) is 65535, which is -1 in 16 bits, so the squared error is 1 and not 65535
    // squared.
    b.at(0, 4, 1) = -32768; // the difference wraps to -1
    a.at(1, 2, 1) = 5;      // the last Cb sample of the last row
    b.at(2, 0, 0) = -3;
    sorvane_yuv_psnr p;
    ASSERT_TRUE(sorvane_yuv_image_psnr(&p, &a.img, &b.img, 10));
    EXPECT_DOUBLE_EQ(p.mse.luma, 1.0 / 12);
    EXPECT_DOUBLE_EQ(p.mse.cb, 25.0 / 6);
    EXPECT_DOUBLE_EQ(p.mse.cr, 9.0 / 6);
    EXPECT_DOUBLE_EQ(p.luma, db(1023, 1.0 / 12));
    EXPECT_DOUBLE_EQ(p.cb, db(1023, 25.0 / 6));
    EXPECT_DOUBLE_EQ(p.cr, db(1023, 1.5));

    ASSERT_TRUE(sorvane_yuv_image_psnr(&p, &a.img, &a.img, 10));
    EXPECT_EQ(p.luma, inf);
    EXPECT_EQ(p.cr, inf);

    // full differs from a only in its chroma width, and wide only in its image width, so each
    // refusal has a single cause.
    yuv_holder full(6, 2, 0), wide(8, 2, 1);
    std::memset(&p, 0x55, sizeof(p));
    EXPECT_FALSE(sorvane_yuv_image_psnr(&p, &a.img, &full.img, 10)); // decimation differs
    EXPECT_EQ(p.mse.cb, 0.0);
    EXPECT_EQ(p.cb, 0.0);
    EXPECT_FALSE(sorvane_yuv_image_psnr(&p, &a.img, &wide.img, 10));
}

TEST(YuvPsnr, MatchesAnIndependentSumOnRandomPlanes)
{
    std::mt19937 rng(9);
    // b is two rows shorter, so only the first nine rows may count, as in the RGB case.
    yuv_holder a(37, 11, 0), b(37, 9, 0);
    for (int c = 0; c < 3; c++)
        for (size_t y = 0; y < 11; y++)
            for (size_t x = 0; x < 37; x++) {
                // The cast to int16_t brings the unsigned result back to -512..511. Differences
                // then stay within 1023 either way, so the 16-bit wrap never comes into play and a
                // plain sum in double is a valid reference.
                a.at(c, x, y) = static_cast<int16_t>(rng() % 1024 - 512);
                if (y < 9)
                    b.at(c, x, y) = static_cast<int16_t>(rng() % 1024 - 512);
            }
    sorvane_yuv_psnr p;
    ASSERT_TRUE(sorvane_yuv_image_psnr(&p, &a.img, &b.img, 10));
    const double got[3] = {p.mse.luma, p.mse.cb, p.mse.cr};
    for (int c = 0; c < 3; c++) {
        double sum = 0;
        for (size_t y = 0; y < 9; y++)
            for (size_t x = 0; x < 37; x++) {
                const double d = a.at(c, x, y) - b.at(c, x, y);
                sum += d * d;
            }
        EXPECT_NEAR(got[c], sum / (37 * 9), 1e-9 * got[c]) << c;
    }
}

TEST(ErrorImage, MagnifiesDifferencesAroundMidGrey)
{
    // The expected level is 512 + 32 * diff, limited to 0..1023, where diff is the reference minus
    // the result. So 15 gives 992, 16 would give 1024 and is cut to 1023, and -16 lands exactly on
    // 0.
    const struct {
        int diff;
        uint32_t level;
    } cases[] = {{0, 512},   {1, 544}, {-1, 480},  {15, 992},
                 {16, 1023}, {-16, 0}, {40, 1023}, {-17, 0}};
    const size_t n = sizeof(cases) / sizeof(cases[0]);
    rgb_holder ref(n, 2, rgb10(500, 500, 500)), res(n, 2, rgb10(500, 500, 500));
    for (size_t i = 0; i < n; i++) {
        // The difference sits in a different channel on each row.
        res.at(i, 0) = rgb10(500 - cases[i].diff, 500, 500);
        // The top two bits are set in the second row only, yet the output must have them set in
        // both rows: they are not part of the difference.
        res.at(i, 1) = rgb10(500, 500, 500 - cases[i].diff) | 0xC0000000u;
    }
    sorvane_rgb_image out;
    std::memset(&out, 0, sizeof(out));
    ASSERT_TRUE(sorvane_rgb_image_compute_error_image(&out, &ref.img, &res.img));
    ASSERT_EQ(out.width, n);
    ASSERT_EQ(out.height, 2u);
    EXPECT_EQ(out.stride, n * 4);
    EXPECT_EQ(out.size, n * 8);
    for (size_t i = 0; i < n; i++) {
        SCOPED_TRACE(cases[i].diff);
        EXPECT_EQ(out.rgb[i], 0xC0000000u | rgb10(cases[i].level, 512, 512));
        EXPECT_EQ(out.rgb[n + i], 0xC0000000u | rgb10(512, 512, cases[i].level));
    }
    sorvane_rgb_image_free(&out);
}

TEST(ErrorImage, SizeMismatchLeavesTheOutputAloneAndOutputMayAliasAnInput)
{
    // The heights differ, 3 against 2. PSNR would compare the common rows, but the error image
    // needs equal sizes and must refuse before it touches out.
    rgb_holder ref(4, 3, rgb10(1, 2, 3)), res(4, 2), out(2, 2, 77);
    uint32_t *before = out.img.rgb;
    EXPECT_FALSE(sorvane_rgb_image_compute_error_image(&out.img, &ref.img, &res.img));
    EXPECT_EQ(out.img.rgb, before);
    EXPECT_EQ(out.img.width, 2u);
    EXPECT_EQ(out.img.rgb[3], 77u);

    rgb_holder same(4, 3, rgb10(1, 2, 4));
    // The output is also the second input, so its pixels must be read before they are replaced.
    // Blue is 3 in ref and 4 here, a difference of -1, which gives 512 - 32 = 480.
    ASSERT_TRUE(sorvane_rgb_image_compute_error_image(&same.img, &ref.img, &same.img));
    for (size_t i = 0; i < 12; i++)
        EXPECT_EQ(same.img.rgb[i], 0xC0000000u | rgb10(512, 512, 480)) << i;
}

TEST(ComponentMse, MeanOfSquaredDifferences)
{
    std::mt19937 rng(2);
    // An odd count leaves a remainder for a loop that takes samples in power-of-two blocks, so the
    // tail is covered too.
    std::vector<uint8_t> a8(1001), b8(1001);
    std::vector<uint16_t> a16(1001), b16(1001);
    double s8 = 0, s16 = 0;
    for (size_t i = 0; i < a8.size(); i++) {
        a8[i] = static_cast<uint8_t>(rng());
        b8[i] = static_cast<uint8_t>(rng());
        a16[i] = static_cast<uint16_t>(rng());
        b16[i] = static_cast<uint16_t>(rng());
        // Each term is a whole number and the total stays far below 2^53, so these reference sums
        // carry no rounding error.
        s8 += (double(a8[i]) - b8[i]) * (double(a8[i]) - b8[i]);
        s16 += (double(a16[i]) - b16[i]) * (double(a16[i]) - b16[i]);
    }
    EXPECT_DOUBLE_EQ(sorvane_image_component_mse_8(a8.data(), b8.data(), 1001), s8 / 1001);
    EXPECT_DOUBLE_EQ(sorvane_image_component_mse_16(a16.data(), b16.data(), 1001), s16 / 1001);
    EXPECT_EQ(sorvane_image_component_mse_8(a8.data(), a8.data(), 1001), 0.0);
    // No samples means zero divided by zero, reported as NaN rather than as a perfect 0.
    EXPECT_TRUE(std::isnan(sorvane_image_component_mse_16(a16.data(), b16.data(), 0)));
}

// SSIM of one 8 x 8 window from centred moments, the textbook form.
template <typename T> double window_ssim(const T *a, const T *b, size_t stride, double peak)
{
    double ma = 0, mb = 0;
    for (size_t j = 0; j < 8; j++)
        for (size_t i = 0; i < 8; i++) {
            ma += a[j * stride + i];
            mb += b[j * stride + i];
        }
    ma /= 64;
    mb /= 64;
    double va = 0, vb = 0, cov = 0;
    for (size_t j = 0; j < 8; j++)
        for (size_t i = 0; i < 8; i++) {
            const double da = a[j * stride + i] - ma, dbv = b[j * stride + i] - mb;
            va += da * da;
            vb += dbv * dbv;
            cov += da * dbv;
        }
    va /= 64;
    vb /= 64;
    cov /= 64;
    // These are (0.01 * peak)^2 and (0.03 * peak)^2, which keep the quotient defined for flat
    // windows. With a peak of 255 they are 6.5025 and 58.5225.
    const double c1 = 0.0001 * peak * peak, c2 = 0.0009 * peak * peak;
    return (2 * ma * mb + c1) * (2 * cov + c2) / ((ma * ma + mb * mb + c1) * (va + vb + c2));
}

// Averages window_ssim over 8 x 8 windows that start every four samples each way, and reports
// their count through windows. Rows are taken as packed, with w as the stride. Samples past the
// last full window are ignored, and with no window at all the result is NaN.
template <typename T>
double reference_ssim(const T *a, const T *b, size_t w, size_t h, double peak, size_t &windows)
{
    double sum = 0;
    windows = 0;
    // Written as y + 8 <= h because h - 8 would wrap around for planes lower than 8.
    for (size_t y = 0; y + 8 <= h; y += 4)
        for (size_t x = 0; x + 8 <= w; x += 4, windows++)
            sum += window_ssim(a + y * w + x, b + y * w + x, w, peak);
    return sum / double(windows);
}

TEST(ComponentSsim, WindowsAtStepFourMatchTheTextbookForm)
{
    // The window count is worked out by hand. For 20 x 19, x can be 0, 4, 8 or 12 and y can be 0,
    // 4 or 8, which makes 12. A width of 11 has room only for x = 0.
    const struct {
        size_t w, h, windows;
    } cases[] = {{8, 8, 1},    {12, 8, 2}, {11, 8, 1}, {16, 12, 6},
                 {20, 19, 12}, {7, 8, 0},  {8, 7, 0}};
    std::mt19937 rng(6);
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
        std::vector<uint8_t> a(c.w * c.h), b(c.w * c.h);
        std::vector<uint16_t> a16(c.w * c.h), b16(c.w * c.h);
        for (size_t i = 0; i < a.size(); i++) {
            a[i] = static_cast<uint8_t>(rng());
            // b follows a with added noise, so the covariance term matters. The largest value is
            // 127 + 63 = 190, which fits a byte.
            b[i] = static_cast<uint8_t>(a[i] / 2 + rng() % 64);
            a16[i] = static_cast<uint16_t>(rng() % 1024);
            b16[i] = static_cast<uint16_t>((a16[i] + rng() % 100) % 1024);
        }
        size_t windows;
        const double want8 = reference_ssim(a.data(), b.data(), c.w, c.h, 255, windows);
        EXPECT_EQ(windows, c.windows);
        const double want16 = reference_ssim(a16.data(), b16.data(), c.w, c.h, 1023, windows);
        const double got8 = sorvane_image_component_ssim_8(a.data(), b.data(), c.w, c.h);
        const double got16 = sorvane_image_component_ssim_16(a16.data(), b16.data(), c.w, c.h, 10);
        // Planes smaller than one window must give NaN. The loop moves on here because the
        // closeness checks below would fail on NaN.
        if (c.windows == 0) {
            EXPECT_TRUE(std::isnan(got8));
            EXPECT_TRUE(std::isnan(got16));
            continue;
        }
        EXPECT_NEAR(got8, want8, 1e-12);
        EXPECT_NEAR(got16, want16, 1e-12);
        // Identical planes must score exactly 1, with no allowance for rounding.
        EXPECT_EQ(sorvane_image_component_ssim_8(a.data(), a.data(), c.w, c.h), 1.0);
        EXPECT_EQ(sorvane_image_component_ssim_16(a16.data(), a16.data(), c.w, c.h, 10), 1.0);
    }
}

TEST(ComponentSsim, PhotographPlanes)
{
    SORVANE_SKIP_WITHOUT_TESTDATA(SORVANE_TESTDATA_DIR);
    uint32_t *px;
    uint32_t w, h;
    ASSERT_TRUE(sorvane_kpng_load_image_a2bgr10(sorvane_test::testdata("kodak/kodim05.png").c_str(),
                                                &px, &w, &h));
    std::vector<uint8_t> g8(size_t{w} * h), d8(g8.size());
    std::vector<uint16_t> g16(g8.size()), d16(g8.size());
    std::mt19937 rng(1);
    for (size_t i = 0; i < g8.size(); i++) {
        // Takes the green field as a 10-bit plane; the line below keeps its upper 8 bits.
        g16[i] = static_cast<uint16_t>((px[i] >> 10) & 0x3FF);
        g8[i] = static_cast<uint8_t>(g16[i] >> 2);
        // A coarser copy with noise, as a lossy codec would leave it.
        d16[i] = static_cast<uint16_t>(std::min<uint32_t>(1023, (g16[i] & ~15u) + rng() % 8));
        d8[i] = static_cast<uint8_t>(d16[i] >> 2);
    }
    // The loader hands over ownership of the pixels, and the samples needed have been copied by
    // now.
    sorvane_free(px);
    size_t windows;
    const double want8 = reference_ssim(g8.data(), d8.data(), w, h, 255, windows);
    const double got8 = sorvane_image_component_ssim_8(g8.data(), d8.data(), w, h);
    EXPECT_NEAR(got8, want8, 1e-9);
    // Confirms that the distorted copy is a useful input: still similar to the source, but not
    // identical.
    EXPECT_GT(got8, 0.5);
    EXPECT_LT(got8, 1.0);
    const double want16 = reference_ssim(g16.data(), d16.data(), w, h, 1023, windows);
    EXPECT_NEAR(sorvane_image_component_ssim_16(g16.data(), d16.data(), w, h, 10), want16, 1e-9);
    // With 8 bits the 16-bit function uses the 8-bit constants.
    std::vector<uint16_t> g8w(g8.begin(), g8.end()), d8w(d8.begin(), d8.end());
    // Exact equality is intended: the same sample values and the same peak must give the same
    // double in both functions.
    EXPECT_EQ(sorvane_image_component_ssim_16(g8w.data(), d8w.data(), w, h, 8), got8);
}

} // namespace

namespace
{

TEST(ImageFiles, ExtensionSelectsTheReader)
{
    sorvane_test::temp_dir dir;
    const std::string kodak = sorvane_test::testdata("kodak/kodim03.png");
    // The same bytes under names the loader must refuse.
    const std::vector<uint8_t> png = sorvane_test::read_bytes(kodak);
    // The bytes are a valid PNG, so a refusal can only come from the name. Matching is case
    // sensitive, a trailing dot counts, and the four-letter tiff is refused although the next test
    // loads a .tif.
    for (const char *name : {"noext", "upper.PNG", "four.tiff", "other.jpg", "trailing.png."}) {
        sorvane_test::write_bytes(dir.file(name), png);
        sorvane_rgb_image rgb;
        std::memset(&rgb, 0, sizeof(rgb));
        // Starts with a picture in place to show that a failed load drops it and leaves an empty
        // record, so nothing remains to be freed.
        ASSERT_TRUE(sorvane_rgb_image_alloc(&rgb, 4, 4));
        EXPECT_FALSE(sorvane_rgb_image_load(dir.file(name).c_str(), &rgb)) << name;
        EXPECT_EQ(rgb.rgb, nullptr) << name;
        EXPECT_EQ(rgb.width, 0u) << name;
        sorvane_yuv_image yuv;
        std::memset(&yuv, 0, sizeof(yuv));
        EXPECT_FALSE(sorvane_yuv_image_load(dir.file(name).c_str(), &yuv)) << name;
        EXPECT_EQ(yuv.luma.data, nullptr) << name;
    }
}

TEST(ImageFiles, PlanarRoundTripKeepsTheReaderPixels)
{
    SORVANE_SKIP_WITHOUT_TESTDATA(SORVANE_TESTDATA_DIR);
    sorvane_test::temp_dir dir;
    const std::string kodak = sorvane_test::testdata("kodak/kodim03.png");
    sorvane_rgb_image direct, again;
    sorvane_yuv_image yuv;
    std::memset(&direct, 0, sizeof(direct));
    std::memset(&again, 0, sizeof(again));
    std::memset(&yuv, 0, sizeof(yuv));
    ASSERT_TRUE(sorvane_rgb_image_load(kodak.c_str(), &direct));
    EXPECT_EQ(direct.width, 768u);
    EXPECT_EQ(direct.bits, 10u);
    ASSERT_TRUE(sorvane_yuv_image_load(kodak.c_str(), &yuv));
    EXPECT_EQ(yuv.bits, 10u);
    // Goes from PNG to planes, to PNG and back to packed pixels. The final comparison demands
    // identical words, so the colour transform must be lossless in both directions.
    ASSERT_TRUE(sorvane_yuv_image_save(dir.file("yuv.png").c_str(), &yuv));
    ASSERT_TRUE(sorvane_rgb_image_load(dir.file("yuv.png").c_str(), &again));
    // Must be fatal, since the memcmp below reads direct.size bytes from both buffers.
    ASSERT_EQ(again.size, direct.size);
    EXPECT_EQ(std::memcmp(again.rgb, direct.rgb, direct.size), 0);

    ASSERT_TRUE(sorvane_rgb_image_save(dir.file("rgb.png").c_str(), &direct));
    ASSERT_TRUE(sorvane_rgb_image_load(dir.file("rgb.png").c_str(), &again));
    EXPECT_EQ(std::memcmp(again.rgb, direct.rgb, direct.size), 0);

    // A TIFF of the same photograph loads to the same words.
    if (sorvane_test::have_tool("convert")) {
        // Runs only where the convert tool is installed. The file is written uncompressed with 16
        // bits per channel, and loading it must still yield the same 10-bit words.
        ASSERT_EQ(sorvane_test::run_command("convert '" + kodak + "' -depth 16 -compress none '" +
                                            dir.file("k.tif") + "'")
                      .status,
                  0);
        ASSERT_TRUE(sorvane_rgb_image_load(dir.file("k.tif").c_str(), &again));
        EXPECT_EQ(std::memcmp(again.rgb, direct.rgb, direct.size), 0);
    }

    // Decimated planes are not RCT samples of a picture and are refused.
    sorvane_yuv_image sub;
    std::memset(&sub, 0, sizeof(sub));
    // Chroma here is 8 samples wide against 16 for luma, while saving needs one chroma sample of
    // each kind per pixel.
    ASSERT_TRUE(sorvane_yuv_image_alloc(&sub, 16, 4, 0, 1, 1));
    EXPECT_FALSE(sorvane_yuv_image_save(dir.file("sub.png").c_str(), &sub));
    sorvane_yuv_image_free(&sub);
    sorvane_yuv_image_free(&yuv);
    sorvane_rgb_image_free(&direct);
    sorvane_rgb_image_free(&again);
}

} // namespace
