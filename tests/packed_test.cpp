#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "sorvane/packed.h"

namespace
{

void put_word(std::vector<uint8_t> &b, uint32_t a, uint32_t c, uint32_t d)
{
    const uint32_t w = a | c << 10 | d << 20;
    for (int k = 0; k < 4; k++)
        b.push_back(static_cast<uint8_t>(w >> (8 * k)));
}

// Rows of every width up to two groups and a part: each sample where the layout puts it.
TEST(Packed, V210RowsOfEveryWidth)
{
    for (size_t width = 1; width <= 14; width++) {
        SCOPED_TRACE(width);
        const size_t chroma = (width + 1) / 2, groups = (width + 5) / 6;
        // Luma sample x is 100 + x, Cb 500 + x, Cr 800 + x.
        std::vector<uint8_t> row;
        for (size_t g = 0; g < groups; g++) {
            const uint32_t y = 100 + 6 * static_cast<uint32_t>(g), c = 3 * static_cast<uint32_t>(g);
            put_word(row, 500 + c, y, 800 + c);
            put_word(row, y + 1, 501 + c, y + 2);
            put_word(row, 801 + c, y + 3, 502 + c);
            put_word(row, y + 4, 802 + c, y + 5);
        }
        std::vector<uint16_t> y(width + 8, 0xFFFF), cb(chroma + 8, 0xFFFF), cr(chroma + 8, 0xFFFF);
        sorvane_unpack_v210_row(y.data(), cb.data(), cr.data(), row.data(), width);
        for (size_t x = 0; x < width; x++)
            EXPECT_EQ(y[x], 100 + x) << x;
        for (size_t x = 0; x < chroma; x++) {
            EXPECT_EQ(cb[x], 500 + x) << x;
            EXPECT_EQ(cr[x], 800 + x) << x;
        }
        // Nothing past the row.
        EXPECT_EQ(y[width], 0xFFFF);
        EXPECT_EQ(cb[chroma], 0xFFFF);
        EXPECT_EQ(cr[chroma], 0xFFFF);
    }
}

TEST(Packed, PairsSemiPlanarAndRgbaRows)
{
    const uint8_t pairs[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    const struct {
        void (*unpack)(uint8_t *, uint8_t *, uint8_t *, const uint8_t *, size_t);
        size_t width;
        std::vector<uint8_t> y, cb, cr;
    } cases[] = {
        {sorvane_unpack_yuy2_row, 6, {1, 3, 5, 7, 9, 11}, {2, 6, 10}, {4, 8, 12}},
        {sorvane_unpack_yuy2_row, 5, {1, 3, 5, 7, 9}, {2, 6, 10}, {4, 8, 12}},
        {sorvane_unpack_uyvy_row, 6, {2, 4, 6, 8, 10, 12}, {1, 5, 9}, {3, 7, 11}},
        {sorvane_unpack_uyvy_row, 3, {2, 4, 6}, {1, 5}, {3, 7}},
    };
    for (const auto &c : cases) {
        std::vector<uint8_t> y(c.width, 0), cb(c.cb.size(), 0), cr(c.cr.size(), 0);
        c.unpack(y.data(), cb.data(), cr.data(), pairs, c.width);
        EXPECT_EQ(y, c.y);
        EXPECT_EQ(cb, c.cb);
        EXPECT_EQ(cr, c.cr);
    }

    uint8_t cb8[2], cr8[2];
    sorvane_unpack_nv12_chroma_row(cb8, cr8, pairs, 3);
    EXPECT_EQ(std::vector<uint8_t>(cb8, cb8 + 2), (std::vector<uint8_t>{1, 3}));
    EXPECT_EQ(std::vector<uint8_t>(cr8, cr8 + 2), (std::vector<uint8_t>{2, 4}));

    const uint16_t words[] = {1023 << 6, 1 << 6, 512 << 6, 0x3F};
    uint16_t y16[4], cb16[2], cr16[2];
    sorvane_unpack_p010_luma_row(y16, words, 4);
    EXPECT_EQ(std::vector<uint16_t>(y16, y16 + 4), (std::vector<uint16_t>{1023, 1, 512, 0}));
    sorvane_unpack_p010_chroma_row(cb16, cr16, words, 4);
    EXPECT_EQ(std::vector<uint16_t>(cb16, cb16 + 2), (std::vector<uint16_t>{1023, 512}));
    EXPECT_EQ(std::vector<uint16_t>(cr16, cr16 + 2), (std::vector<uint16_t>{1, 0}));

    uint8_t g[3], b[3], r[3];
    sorvane_unpack_rgba_row(g, b, r, pairs, 3);
    EXPECT_EQ(std::vector<uint8_t>(r, r + 3), (std::vector<uint8_t>{1, 5, 9}));
    EXPECT_EQ(std::vector<uint8_t>(g, g + 3), (std::vector<uint8_t>{2, 6, 10}));
    EXPECT_EQ(std::vector<uint8_t>(b, b + 3), (std::vector<uint8_t>{3, 7, 11}));
}

} // namespace
