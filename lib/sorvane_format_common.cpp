/*
 * Answers questions about pixel formats from one table, turns format names into format values,
 * computes frame header sizes and reads and writes big-endian integers. The 4:2:0 formats are
 * described by two functions together: one maps them to the 4:2:2 format of the same depth and
 * matrix, the other reports the vertical halving which that mapping drops. The table, the range of
 * 4:2:0 values and the mapping must therefore change together when a format is added.
 */
#include "sorvane/sorvane_format_common.h"

#include <cstring>

#include "frame_header.h"
#include "line_geometry.h"
#include "sorvane/sorvane_format_encoder.h"

namespace
{

// bpp cannot be derived from bits: some 8-bit entries have 2, and the single-component entries
// have 0.
struct format_info {
    unsigned subsample, bpp;
    sorvane_yuv_transform transform;
    unsigned components, bits;
};

// Indexed by the format value; entry 0 is the unknown format.
constexpr format_info formats[] = {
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

// The range test in sorvane_format_to_vertical_subsample relies on the 4:2:0 values being
// contiguous, with these two at the ends.
constexpr unsigned first_420 = SORVANE_FMT_YCBCR12_BT709_420;
constexpr unsigned last_420 = SORVANE_FMT_YCBCR8_BT601_420;

// A negative value becomes a large unsigned one, so it falls back to entry 0 like any value past
// the end. An unknown format thus reports 3 components but 0 bits.
const format_info &info(sorvane_format_format fmt)
{
    const auto v = static_cast<unsigned>(fmt);
    return v < sizeof(formats) / sizeof(formats[0]) ? formats[v] : formats[0];
}

// One name with its format for each matrix. The gbrp names hold the same format twice, so the
// matrix makes no difference to them.
struct named_format {
    const char *name;
    sorvane_format_format bt709, bt601;
};

constexpr named_format names[] = {
    {"yuv444p", SORVANE_FMT_YCBCR8_BT709_444, SORVANE_FMT_YCBCR8_BT601_444},
    {"yuv422p", SORVANE_FMT_YCBCR8_BT709_422, SORVANE_FMT_YCBCR8_BT601_422},
    {"yuv444p10", SORVANE_FMT_YCBCR10_BT709_444, SORVANE_FMT_YCBCR10_BT601_444},
    {"yuv422p10", SORVANE_FMT_YCBCR10_BT709_422, SORVANE_FMT_YCBCR10_BT601_422},
    {"yuv444p12", SORVANE_FMT_YCBCR12_BT709_444, SORVANE_FMT_YCBCR12_BT601_444},
    {"yuv422p12", SORVANE_FMT_YCBCR12_BT709_422, SORVANE_FMT_YCBCR12_BT601_422},
    {"gbrp", SORVANE_FMT_GBRP8, SORVANE_FMT_GBRP8},
    {"gbrp10", SORVANE_FMT_GBRP10, SORVANE_FMT_GBRP10},
    {"yuv420p", SORVANE_FMT_YCBCR8_BT709_420, SORVANE_FMT_YCBCR8_BT601_420},
    {"yuv420p10", SORVANE_FMT_YCBCR10_BT709_420, SORVANE_FMT_YCBCR10_BT601_420},
    {"yuv420p12", SORVANE_FMT_YCBCR12_BT709_420, SORVANE_FMT_YCBCR12_BT601_420},
};

} // namespace

extern "C" {

SORVANE_API sorvane_format_format sorvane_format_parse(const char *arg, const char *matrix)
{
    if (!arg)
        return SORVANE_FMT_UNKNOWN;
    // Only the exact string "bt601" selects BT.601; null or any other text gives BT.709.
    const bool bt601 = matrix && std::strcmp(matrix, "bt601") == 0;
    for (const auto &n : names)
        if (std::strcmp(arg, n.name) == 0)
            return bt601 ? n.bt601 : n.bt709;
    return SORVANE_FMT_UNKNOWN;
}

// The header ends where the payload starts, so the payload offset is its size. Only the slice
// count is passed here, whereas the encoder variant also accounts for padding and vertical
// subsampling.
SORVANE_API size_t sorvane_format_header_size(uint32_t slices)
{
    return sorvane::compute_header_offsets(slices).payload;
}

SORVANE_API size_t sorvane_format_encoder_header_size(const sorvane_format_encoder_options *opts)
{
    // A slice height of 0 would divide by zero below.
    if (!opts || opts->slice_height == 0 || opts->height == 0)
        return 0;
    // Rounds up so that a short last slice is counted: height 1080 with slices of 16 gives 1095 /
    // 16 = 68. The sum is formed in 64 bits, as it could wrap in 32 for very large heights.
    const uint32_t slices = static_cast<uint32_t>(
        (uint64_t{opts->height} + opts->slice_height - 1) / opts->slice_height);
    // The width counts as padded when rounding it for the precinct size changes it.
    const bool padded = sorvane::coded_width(opts->width, opts->precinct_samples) != opts->width;
    return sorvane::compute_header_offsets(slices, padded,
                                           sorvane_format_to_vertical_subsample(opts->format))
        .payload;
}

SORVANE_API unsigned sorvane_format_to_vertical_subsample(sorvane_format_format fmt)
{
    // The result is a shift: 1 halves the chroma height, 0 keeps it.
    const auto v = static_cast<unsigned>(fmt);
    return v >= first_420 && v <= last_420 ? 1 : 0;
}

SORVANE_API sorvane_format_format sorvane_format_to_coded(sorvane_format_format fmt)
{
    switch (fmt) {
    case SORVANE_FMT_YCBCR12_BT709_420:
        return SORVANE_FMT_YCBCR12_BT709_422;
    case SORVANE_FMT_YCBCR12_BT601_420:
        return SORVANE_FMT_YCBCR12_BT601_422;
    case SORVANE_FMT_YCBCR10_BT709_420:
        return SORVANE_FMT_YCBCR10_BT709_422;
    case SORVANE_FMT_YCBCR10_BT601_420:
        return SORVANE_FMT_YCBCR10_BT601_422;
    case SORVANE_FMT_YCBCR8_BT709_420:
        return SORVANE_FMT_YCBCR8_BT709_422;
    case SORVANE_FMT_YCBCR8_BT601_420:
        return SORVANE_FMT_YCBCR8_BT601_422;
    // Formats that are not 4:2:0 are already coded as they are, so applying the mapping twice
    // changes nothing.
    default:
        return fmt;
    }
}

SORVANE_API unsigned sorvane_format_to_subsample(sorvane_format_format fmt)
{
    return info(fmt).subsample;
}

SORVANE_API unsigned sorvane_format_to_bpp(sorvane_format_format fmt)
{
    return info(fmt).bpp;
}

SORVANE_API sorvane_yuv_transform sorvane_format_to_transform(sorvane_format_format fmt)
{
    return info(fmt).transform;
}

SORVANE_API unsigned sorvane_format_to_components(sorvane_format_format fmt)
{
    return info(fmt).components;
}

SORVANE_API unsigned sorvane_format_to_bits(sorvane_format_format fmt)
{
    return info(fmt).bits;
}

SORVANE_API uint16_t sorvane_read16_be(const uint8_t *p)
{
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

SORVANE_API uint32_t sorvane_read32_be(const uint8_t *p)
{
    // Each byte is widened before its shift, because a byte of 0x80 or more shifted by 24 would
    // not fit a signed int. Reading byte by byte also works at any alignment and on any host byte
    // order.
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

SORVANE_API uint64_t sorvane_read64_be(const uint8_t *p)
{
    // The first four bytes form the high half.
    return static_cast<uint64_t>(sorvane_read32_be(p)) << 32 | sorvane_read32_be(p + 4);
}

SORVANE_API void sorvane_write16_be(uint8_t *p, uint16_t v)
{
    // The casts keep the low 8 bits, so 0x1234 is stored as 0x12, 0x34.
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

SORVANE_API void sorvane_write32_be(uint8_t *p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}
}
