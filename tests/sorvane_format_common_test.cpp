/*
 * Checks the format helpers against written-out tables: parsing a name and matrix into a format,
 * the properties of each format value, and the big-endian reads and writes. The calls are
 * independent of each other and the tests share no state. The property table is indexed by the
 * numeric value of the enumeration, so its rows must stay in that order.
 */
#include <gtest/gtest.h>

#include "sorvane/sorvane_format_common.h"

namespace
{

// Both strings must match exactly, case included. Only "bt601" selects BT.601; null, "BT601" and
// "bt601x" all give BT.709. The gbrp names give the same format whatever the matrix, and a null,
// empty or unlisted name gives the unknown format.
TEST(FormatParse, NamesAndMatrices)
{
    struct {
        const char *name, *matrix;
        sorvane_format_format want;
    } cases[] = {
        {nullptr, "bt601", SORVANE_FMT_UNKNOWN},
        {"yuv444p", nullptr, SORVANE_FMT_YCBCR8_BT709_444},
        {"yuv444p", "bt709", SORVANE_FMT_YCBCR8_BT709_444},
        {"yuv444p", "BT601", SORVANE_FMT_YCBCR8_BT709_444},
        {"yuv444p", "bt601x", SORVANE_FMT_YCBCR8_BT709_444},
        {"yuv444p", "bt601", SORVANE_FMT_YCBCR8_BT601_444},
        {"yuv422p", "bt601", SORVANE_FMT_YCBCR8_BT601_422},
        {"yuv444p10", nullptr, SORVANE_FMT_YCBCR10_BT709_444},
        {"yuv422p10", "bt601", SORVANE_FMT_YCBCR10_BT601_422},
        {"yuv444p12", "bt601", SORVANE_FMT_YCBCR12_BT601_444},
        {"yuv422p12", nullptr, SORVANE_FMT_YCBCR12_BT709_422},
        {"gbrp", "bt601", SORVANE_FMT_GBRP8},
        {"gbrp10", nullptr, SORVANE_FMT_GBRP10},
        {"yuv444", nullptr, SORVANE_FMT_UNKNOWN},
        {"yuv444p10le", nullptr, SORVANE_FMT_UNKNOWN},
        {"YUV444P", nullptr, SORVANE_FMT_UNKNOWN},
        {"yuv420p", nullptr, SORVANE_FMT_YCBCR8_BT709_420},
        {"yuv420p", "bt601", SORVANE_FMT_YCBCR8_BT601_420},
        {"yuv420p10", nullptr, SORVANE_FMT_YCBCR10_BT709_420},
        {"yuv420p12", "bt601", SORVANE_FMT_YCBCR12_BT601_420},
        {"yuv420", nullptr, SORVANE_FMT_UNKNOWN},
        {"", nullptr, SORVANE_FMT_UNKNOWN},
    };
    // Null strings are replaced in the message, since a null char pointer must not be streamed.
    for (const auto &c : cases)
        EXPECT_EQ(sorvane_format_parse(c.name, c.matrix), c.want)
            << (c.name ? c.name : "(null)") << " / " << (c.matrix ? c.matrix : "(null)");
}

TEST(FormatQueries, EveryFormat)
{
    struct row {
        unsigned subsample, bpp;
        sorvane_yuv_transform transform;
        unsigned components, bits;
    };
    // Row v holds the answers for format value v, and row 0 doubles as the answer for values
    // outside the table. A new format needs its row at the matching index.
    const row rows[27] = {
        {0, 0, SORVANE_YUV_UNKNOWN, 3, 0}, {0, 0, SORVANE_YUV_RCT, 1, 10},
        {0, 0, SORVANE_YUV_RCT, 1, 8},     {0, 1, SORVANE_YUV_RCT, 3, 8},
        {0, 2, SORVANE_YUV_RCT, 3, 10},    {0, 2, SORVANE_YUV_BT709, 3, 12},
        {1, 2, SORVANE_YUV_BT709, 3, 12},  {0, 2, SORVANE_YUV_BT601, 3, 12},
        {1, 2, SORVANE_YUV_BT601, 3, 12},  {0, 2, SORVANE_YUV_RCT, 3, 10},
        {1, 2, SORVANE_YUV_RCT, 3, 10},    {0, 2, SORVANE_YUV_BT709, 3, 10},
        {1, 2, SORVANE_YUV_BT709, 3, 10},  {0, 2, SORVANE_YUV_BT601, 3, 10},
        {1, 2, SORVANE_YUV_BT601, 3, 10},  {0, 2, SORVANE_YUV_RCT, 3, 8},
        {1, 2, SORVANE_YUV_RCT, 3, 8},     {0, 1, SORVANE_YUV_BT709, 3, 8},
        {1, 1, SORVANE_YUV_BT709, 3, 8},   {0, 1, SORVANE_YUV_BT601, 3, 8},
        {1, 1, SORVANE_YUV_BT601, 3, 8},   {1, 2, SORVANE_YUV_BT709, 3, 12},
        {1, 2, SORVANE_YUV_BT601, 3, 12},  {1, 2, SORVANE_YUV_BT709, 3, 10},
        {1, 2, SORVANE_YUV_BT601, 3, 10},  {1, 1, SORVANE_YUV_BT709, 3, 8},
        {1, 1, SORVANE_YUV_BT601, 3, 8},
    };
    // Goes two past the last row on purpose: 27 and 28 must be answered like the unknown format,
    // without failing.
    for (unsigned v = 0; v <= 28; v++) {
        const auto f = static_cast<sorvane_format_format>(v);
        const row want = v <= 26 ? rows[v] : rows[0];
        // 4:2:0 layouts, 21 to 26, are coded as the 4:2:2 ones of their depth and matrix.
        EXPECT_EQ(sorvane_format_to_vertical_subsample(f), v >= 21 && v <= 26 ? 1u : 0u) << v;
        // Entry v - 21 is the 4:2:2 value for the 4:2:0 value v: 23, 10-bit BT.709, maps to 12,
        // whose row has the same depth and matrix. All other values map to themselves, 27 and 28
        // included.
        const unsigned twins[6] = {6, 8, 12, 14, 18, 20};
        const unsigned coded = v < 21 || v > 26 ? v : twins[v - 21];
        EXPECT_EQ(sorvane_format_to_coded(f), static_cast<sorvane_format_format>(coded)) << v;
        EXPECT_EQ(sorvane_format_to_subsample(f), want.subsample) << v;
        EXPECT_EQ(sorvane_format_to_bpp(f), want.bpp) << v;
        EXPECT_EQ(sorvane_format_to_transform(f), want.transform) << v;
        EXPECT_EQ(sorvane_format_to_components(f), want.components) << v;
        EXPECT_EQ(sorvane_format_to_bits(f), want.bits) << v;
    }
    EXPECT_EQ(sorvane_format_to_components(SORVANE_FMT_DUMMY), 3u);
    EXPECT_EQ(sorvane_format_to_bits(SORVANE_FMT_DUMMY), 0u);
}

TEST(BigEndian, ReadsAndWrites)
{
    // All eight bytes differ, so any swap in the byte order shows up in the value read.
    uint8_t b[8] = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0};
    EXPECT_EQ(sorvane_read16_be(b), 0x1234u);
    EXPECT_EQ(sorvane_read32_be(b), 0x12345678u);
    EXPECT_EQ(sorvane_read64_be(b), 0x123456789ABCDEF0ull);
    sorvane_write16_be(b, 0xBEEF);
    // Written at offset 2, not a multiple of four. It fills bytes 2 to 5, so b[6] must keep its
    // old value, which shows that the write stops after four bytes.
    sorvane_write32_be(b + 2, 0xCAFEF00D);
    EXPECT_EQ(b[0], 0xBE);
    EXPECT_EQ(b[1], 0xEF);
    EXPECT_EQ(sorvane_read32_be(b + 2), 0xCAFEF00Du);
    EXPECT_EQ(b[6], 0xDE); // untouched
}

} // namespace
