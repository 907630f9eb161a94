#include <gtest/gtest.h>

#include <cstring>

#include "sorvane/image.h"

namespace
{

TEST(YuvImage, PlaneWidthsAndStridesFollowDecimation)
{
    sorvane_yuv_image img;
    std::memset(&img, 0, sizeof(img));
    ASSERT_TRUE(sorvane_yuv_image_alloc(&img, 33, 4, 0, 1, 1));
    EXPECT_EQ(img.width, 33u);
    EXPECT_EQ(img.height, 4u);
    EXPECT_EQ(img.luma.stride, 66u);
    EXPECT_EQ(img.cb.stride, 32u);
    EXPECT_EQ(img.cr.stride, 32u);
    EXPECT_EQ(img.cb.sub, 1u);
    const sorvane_yuv_plane *planes[3] = {&img.luma, &img.cb, &img.cr};
    for (int c = 0; c < 3; c++) {
        ASSERT_NE(planes[c]->data, nullptr);
        EXPECT_EQ(img.components[c], planes[c]->data);
        EXPECT_EQ(img.strides[c], planes[c]->stride);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(planes[c]->data) % 64, 0u);
        std::memset(planes[c]->data, 0x11, planes[c]->stride * img.height);
    }
    // Allocating again releases the old planes first (a leak would show under the sanitizers).
    ASSERT_TRUE(sorvane_yuv_image_alloc(&img, 8, 2, 0, 0, 0));
    EXPECT_EQ(img.cb.stride, 16u);
    sorvane_yuv_image_free(&img);
    sorvane_yuv_image zero;
    std::memset(&zero, 0, sizeof(zero));
    EXPECT_EQ(std::memcmp(&img, &zero, sizeof(img)), 0);
    sorvane_yuv_image_free(&img);
    sorvane_yuv_image_free(nullptr);
}

TEST(YuvImage, ImpossibleSizeLeavesAnEmptyRecord)
{
    sorvane_yuv_image img;
    std::memset(&img, 0, sizeof(img));
    ASSERT_TRUE(sorvane_yuv_image_alloc(&img, 16, 16, 0, 1, 1));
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
    EXPECT_EQ(img.stride, 28u);
    EXPECT_EQ(img.size, 84u);
    ASSERT_NE(img.rgb, nullptr);
    std::memset(img.rgb, 0xAB, img.size);
    ASSERT_TRUE(sorvane_rgb_image_alloc(&img, 2, 2));
    EXPECT_EQ(img.size, 16u);
    EXPECT_FALSE(sorvane_rgb_image_alloc(&img, SIZE_MAX / 4, 3));
    EXPECT_EQ(img.rgb, nullptr);
    EXPECT_EQ(img.width, 0u);
    sorvane_rgb_image_free(&img);
    sorvane_rgb_image_free(nullptr);
}

} // namespace
