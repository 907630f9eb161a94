/*
 * Checks the row converters between packed video layouts and separate sample planes, in three
 * ways. Rows built word by word pin down where each v210 sample sits, random planes are packed and
 * unpacked again for a range of widths, and short literal rows fix the byte order of the other
 * layouts. The width passed is always the luma or pixel width, and a chroma row holds half of it,
 * rounded up.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "sorvane/packed.h"

namespace
{

// Appends three 10-bit samples as one 32-bit word, a in the lowest bits, low byte first whatever
// the host's byte order. Nothing is masked, so each sample must stay below 1024. Samples 1, 2, 3
// give 0x00300801, stored as 01 08 30 00.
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
        // A group is four words holding six luma samples and three of each chroma. Width 7 needs 4
        // chroma samples and 2 whole groups.
        const size_t chroma = (width + 1) / 2, groups = (width + 5) / 6;
        // Luma sample x is 100 + x, Cb 500 + x, Cr 800 + x.
        std::vector<uint8_t> row;
        for (size_t g = 0; g < groups; g++) {
            // First luma value and chroma offset of the group: group 1 starts at luma 106, Cb 503
            // and Cr 803.
            const uint32_t y = 100 + 6 * static_cast<uint32_t>(g), c = 3 * static_cast<uint32_t>(g);
            put_word(row, 500 + c, y, 800 + c);
            put_word(row, y + 1, 501 + c, y + 2);
            put_word(row, 801 + c, y + 3, 502 + c);
            put_word(row, y + 4, 802 + c, y + 5);
        }
        // 0xFFFF cannot be a 10-bit sample, so an entry written past the row's end shows up in the
        // checks below.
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

// Rows put together and taken apart again come back, for every width up to a few groups,
// and what a row has to spare is filled as documented.
TEST(Packed, PuttingTogetherUndoesTakingApart)
{
    // A fixed seed gives the same samples on every run, so a failure can be repeated.
    std::mt19937 rng(3);
    for (size_t width = 1; width <= 20; width++) {
        SCOPED_TRACE(width);
        const size_t chroma = (width + 1) / 2;
        std::vector<uint16_t> y(width), cb(chroma), cr(chroma);
        std::vector<uint8_t> y8(width), cb8(chroma), cr8(chroma), r8(width);
        for (auto *v : {&y, &cb, &cr})
            for (uint16_t &s : *v)
                s = static_cast<uint16_t>(rng() & 1023);
        for (auto *v : {&y8, &cb8, &cr8, &r8})
            for (uint8_t &s : *v)
                s = static_cast<uint8_t>(rng());

        // 0xAA has its top bit set, so a word that packing left unwritten would fail the check of
        // the top bits.
        std::vector<uint8_t> v210((width + 5) / 6 * 16, 0xAA);
        sorvane_pack_v210_row(v210.data(), y.data(), cb.data(), cr.data(), width);
        std::vector<uint16_t> y2(width), cb2(chroma), cr2(chroma);
        sorvane_unpack_v210_row(y2.data(), cb2.data(), cr2.data(), v210.data(), width);
        EXPECT_EQ(y2, y);
        EXPECT_EQ(cb2, cb);
        EXPECT_EQ(cr2, cr);
        // The two top bits of every word are 0.
        for (size_t i = 3; i < v210.size(); i += 4)
            EXPECT_EQ(v210[i] >> 6, 0) << i;

        // Two pixels share four bytes, and an odd width still fills a whole pair: width 5 takes 12
        // bytes. The unpacker is picked by comparing the function pointer.
        for (auto pack : {sorvane_pack_yuy2_row, sorvane_pack_uyvy_row}) {
            std::vector<uint8_t> row(4 * chroma);
            pack(row.data(), y8.data(), cb8.data(), cr8.data(), width);
            std::vector<uint8_t> ya(width), cba(chroma), cra(chroma);
            (pack == sorvane_pack_yuy2_row ? sorvane_unpack_yuy2_row : sorvane_unpack_uyvy_row)(
                ya.data(), cba.data(), cra.data(), row.data(), width);
            EXPECT_EQ(ya, y8);
            EXPECT_EQ(cba, cb8);
            EXPECT_EQ(cra, cr8);
        }

        std::vector<uint8_t> uv(2 * chroma), cbn(chroma), crn(chroma);
        sorvane_pack_nv12_chroma_row(uv.data(), cb8.data(), cr8.data(), width);
        sorvane_unpack_nv12_chroma_row(cbn.data(), crn.data(), uv.data(), width);
        EXPECT_EQ(cbn, cb8);
        EXPECT_EQ(crn, cr8);

        std::vector<uint16_t> words(width), uv16(2 * chroma), yp(width), cbp(chroma), crp(chroma);
        sorvane_pack_p010_luma_row(words.data(), y.data(), width);
        sorvane_unpack_p010_luma_row(yp.data(), words.data(), width);
        EXPECT_EQ(yp, y);
        sorvane_pack_p010_chroma_row(uv16.data(), cb.data(), cr.data(), width);
        sorvane_unpack_p010_chroma_row(cbp.data(), crp.data(), uv16.data(), width);
        EXPECT_EQ(cbp, cb);
        EXPECT_EQ(crp, cr);

        std::vector<uint8_t> rgba(4 * width), g(width), b(width), r(width);
        // Planes go in and come back in the same order, so r8, passed second, returns in b.
        sorvane_pack_rgba_row(rgba.data(), y8.data(), r8.data(), y8.data(), width);
        sorvane_unpack_rgba_row(g.data(), b.data(), r.data(), rgba.data(), width);
        EXPECT_EQ(g, y8);
        EXPECT_EQ(b, r8);
        EXPECT_EQ(r, y8);
        // Unpacking returns no fourth channel, so its fill value is checked in the packed bytes.
        for (size_t x = 0; x < width; x++)
            EXPECT_EQ(rgba[4 * x + 3], 255);
    }
}

// Literal rows catch what a round trip cannot: a packer and unpacker that swap the same two
// samples would still agree with each other.
TEST(Packed, PairsSemiPlanarAndRgbaRows)
{
    // Each byte is its offset plus one, so an expected value names the byte it was read from.
    const uint8_t pairs[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    // With an odd width the last pair gives up one luma sample but both chroma: YUY2 at width 5
    // drops 11 and keeps 10 and 12.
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
    // Three luma samples need two chroma pairs, so only the first four bytes count.
    sorvane_unpack_nv12_chroma_row(cb8, cr8, pairs, 3);
    EXPECT_EQ(std::vector<uint8_t>(cb8, cb8 + 2), (std::vector<uint8_t>{1, 3}));
    EXPECT_EQ(std::vector<uint8_t>(cr8, cr8 + 2), (std::vector<uint8_t>{2, 4}));

    // Samples sit in the top ten bits of each word. The last word has only the low six bits set
    // and must read as 0.
    const uint16_t words[] = {1023 << 6, 1 << 6, 512 << 6, 0x3F};
    uint16_t y16[4], cb16[2], cr16[2];
    sorvane_unpack_p010_luma_row(y16, words, 4);
    EXPECT_EQ(std::vector<uint16_t>(y16, y16 + 4), (std::vector<uint16_t>{1023, 1, 512, 0}));
    // The same words taken as Cb, Cr pairs: 1023 with 1, then 512 with 0.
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
