/*
 * Ties GStreamer's raw video formats to the codec's formats, and moves picture lines between
 * packed or semi-planar frames and separate planes. One constant table drives the lookups: a raw
 * format leads to its entry, and the colour matrix then picks the BT.601 or BT.709 codec format
 * from it. In the other direction a codec format leads to the planar entry it decodes to, and from
 * there to packed entries with the same samples. Staging planes must be sized for the codec format
 * before lines are converted into or out of them. The caps of a coded stream are derived from the
 * same table.
 */
#include "layouts.h"

#include <cstring>

#include "sorvane/packed.h"

namespace sorvane_gst
{

namespace
{

// Byte for byte: GStreamer's GBR planes are G, B, R as the codec's; BGRx is the codec's
// X8R8G8B8 word in memory order; RGB10A2_LE holds R, G, B in bits 0-9, 10-19, 20-29 as
// X2B10G10R10, whose top two bits the codec does not code.
const layout layouts[] = {
    {GST_VIDEO_FORMAT_Y42B, SORVANE_FMT_YCBCR8_BT709_422, SORVANE_FMT_YCBCR8_BT601_422, true},
    {GST_VIDEO_FORMAT_Y444, SORVANE_FMT_YCBCR8_BT709_444, SORVANE_FMT_YCBCR8_BT601_444, true},
    {GST_VIDEO_FORMAT_I422_10LE, SORVANE_FMT_YCBCR10_BT709_422, SORVANE_FMT_YCBCR10_BT601_422,
     true},
    {GST_VIDEO_FORMAT_Y444_10LE, SORVANE_FMT_YCBCR10_BT709_444, SORVANE_FMT_YCBCR10_BT601_444,
     true},
    {GST_VIDEO_FORMAT_I422_12LE, SORVANE_FMT_YCBCR12_BT709_422, SORVANE_FMT_YCBCR12_BT601_422,
     true},
    {GST_VIDEO_FORMAT_Y444_12LE, SORVANE_FMT_YCBCR12_BT709_444, SORVANE_FMT_YCBCR12_BT601_444,
     true},
    {GST_VIDEO_FORMAT_GBR, SORVANE_FMT_GBRP8, SORVANE_FMT_GBRP8, true},
    {GST_VIDEO_FORMAT_GBR_10LE, SORVANE_FMT_GBRP10, SORVANE_FMT_GBRP10, true},
    // 4:2:0 is coded as 4:2:2 frames that say so, which decode back to 4:2:0.
    {GST_VIDEO_FORMAT_I420, SORVANE_FMT_YCBCR8_BT709_420, SORVANE_FMT_YCBCR8_BT601_420, true},
    {GST_VIDEO_FORMAT_I420_10LE, SORVANE_FMT_YCBCR10_BT709_420, SORVANE_FMT_YCBCR10_BT601_420,
     true},
    {GST_VIDEO_FORMAT_I420_12LE, SORVANE_FMT_YCBCR12_BT709_420, SORVANE_FMT_YCBCR12_BT601_420,
     true},
    {GST_VIDEO_FORMAT_BGRx, SORVANE_FMT_X8R8G8B8, SORVANE_FMT_X8R8G8B8, false},
    // Taken apart by the encoder into the planar layouts of their sampling and depth.
    {GST_VIDEO_FORMAT_v210, SORVANE_FMT_YCBCR10_BT709_422, SORVANE_FMT_YCBCR10_BT601_422, false,
     unpack::v210},
    {GST_VIDEO_FORMAT_UYVY, SORVANE_FMT_YCBCR8_BT709_422, SORVANE_FMT_YCBCR8_BT601_422, false,
     unpack::uyvy},
    {GST_VIDEO_FORMAT_YUY2, SORVANE_FMT_YCBCR8_BT709_422, SORVANE_FMT_YCBCR8_BT601_422, false,
     unpack::yuy2},
    {GST_VIDEO_FORMAT_NV12, SORVANE_FMT_YCBCR8_BT709_420, SORVANE_FMT_YCBCR8_BT601_420, false,
     unpack::nv12},
    {GST_VIDEO_FORMAT_P010_10LE, SORVANE_FMT_YCBCR10_BT709_420, SORVANE_FMT_YCBCR10_BT601_420,
     false, unpack::p010},
    {GST_VIDEO_FORMAT_RGBA, SORVANE_FMT_GBRP8, SORVANE_FMT_GBRP8, false, unpack::rgba},
    {GST_VIDEO_FORMAT_RGB10A2_LE, SORVANE_FMT_X2B10G10R10, SORVANE_FMT_X2B10G10R10, false},
};

} // namespace

// Returns null for a format the table lacks. The entry belongs to the static table, so callers may
// keep the pointer and must not free it.
const layout *layout_of(GstVideoFormat video)
{
    for (const layout &l : layouts)
        if (l.video == video)
            return &l;
    return nullptr;
}

// Several entries can share a codec format: 8-bit BT.709 4:2:2 is listed for Y42B, UYVY and YUY2.
// The decoded flag makes the answer unique, here Y42B. Formats listed only without the flag, such
// as X2B10G10R10, give null.
const layout *decoded_layout_of(sorvane_format_format fmt)
{
    if (sorvane_format_to_transform(fmt) == SORVANE_YUV_RCT) {
        // The reversible transform's planes have no GStreamer name; 4:4:4 comes back as GBR.
        if (sorvane_format_to_subsample(fmt))
            return nullptr;
        fmt = sorvane_format_to_bits(fmt) == 10 ? SORVANE_FMT_GBRP10 : SORVANE_FMT_GBRP8;
    }
    for (const layout &l : layouts)
        if (l.decoded && (l.bt709 == fmt || l.bt601 == fmt))
            return &l;
    return nullptr;
}

// Rows are packed with no padding, and whatever the planes held before is replaced by zeros.
void staged_planes::make(sorvane_format_format fmt, size_t width, size_t height)
{
    const size_t bpp = sorvane_format_to_bpp(fmt);
    const unsigned sub = sorvane_format_to_subsample(fmt),
                   vsub = sorvane_format_to_vertical_subsample(fmt);
    for (unsigned k = 0; k < 3; k++) {
        // Rounds up for a shift of 0 or 1, where the shift equals the rounding term: 5 pixels give
        // 3 chroma samples when halved and 5 when not. At two bytes per sample, the halved stride
        // is 6. Chroma height is rounded the same way.
        stride[k] = bpp * (k ? (width + sub) >> sub : width);
        data[k].assign(stride[k] * (k ? (height + vsub) >> vsub : height), 0);
    }
}

namespace
{

// The stride counts bytes, so the offset is added before the cast to T. The frame must be mapped.
template <typename T = uint8_t> T *frame_row(GstVideoFrame &f, unsigned k, unsigned y)
{
    return reinterpret_cast<T *>(static_cast<uint8_t *>(GST_VIDEO_FRAME_PLANE_DATA(&f, k)) +
                                 static_cast<size_t>(y) * GST_VIDEO_FRAME_PLANE_STRIDE(&f, k));
}

// The pointer is good only until the next make, which may reallocate the planes.
template <typename T = uint8_t> T *staged_row(staged_planes &s, unsigned k, unsigned y)
{
    return reinterpret_cast<T *>(s.data[k].data() + static_cast<size_t>(y) * s.stride[k]);
}

} // namespace

// With apart set, the frame is split into the staged planes; otherwise the planes are packed back
// into the frame. The staged planes must already be made for the matching codec format and at
// least this size, since rows are addressed without bounds checks.
void convert_staged(unpack from, bool apart, GstVideoFrame &frame, staged_planes &staged, size_t w,
                    unsigned height)
{
    const bool semi = from == unpack::nv12 || from == unpack::p010;
    for (unsigned y = 0; y < height; y++) {
        uint8_t *f = frame_row(frame, 0, y);
        // Packed layouts have a chroma row for every line; semi-planar ones one for every
        // two lines, in a second plane.
        const unsigned cy = semi ? y / 2 : y;
        uint8_t *s[3] = {staged_row(staged, 0, y), staged_row(staged, 1, cy),
                         staged_row(staged, 2, cy)};
        // These are 16-bit views of the same three rows, used by the v210 and P010 cases.
        uint16_t *s16[3] = {reinterpret_cast<uint16_t *>(s[0]), reinterpret_cast<uint16_t *>(s[1]),
                            reinterpret_cast<uint16_t *>(s[2])};
        // Set on even lines only, so each shared chroma row is converted once. A height of 5
        // touches chroma rows 0, 1 and 2, the three rows that make allocates for 4:2:0.
        uint8_t *fc = semi && y % 2 == 0 ? frame_row(frame, 1, cy) : nullptr;
        switch (from) {
        case unpack::yuy2:
            apart ? sorvane_unpack_yuy2_row(s[0], s[1], s[2], f, w)
                  : sorvane_pack_yuy2_row(f, s[0], s[1], s[2], w);
            break;
        case unpack::uyvy:
            apart ? sorvane_unpack_uyvy_row(s[0], s[1], s[2], f, w)
                  : sorvane_pack_uyvy_row(f, s[0], s[1], s[2], w);
            break;
        case unpack::v210:
            apart ? sorvane_unpack_v210_row(s16[0], s16[1], s16[2], f, w)
                  : sorvane_pack_v210_row(f, s16[0], s16[1], s16[2], w);
            break;
        case unpack::nv12:
            // NV12 luma is already a plain 8-bit plane, so w bytes are copied as they are and any
            // stride padding is left alone.
            apart ? (void)std::memcpy(s[0], f, w) : (void)std::memcpy(f, s[0], w);
            if (fc)
                apart ? sorvane_unpack_nv12_chroma_row(s[1], s[2], fc, w)
                      : sorvane_pack_nv12_chroma_row(fc, s[1], s[2], w);
            break;
        case unpack::p010: {
            uint16_t *f16 = reinterpret_cast<uint16_t *>(f);
            uint16_t *fc16 = reinterpret_cast<uint16_t *>(fc);
            apart ? sorvane_unpack_p010_luma_row(s16[0], f16, w)
                  : sorvane_pack_p010_luma_row(f16, s16[0], w);
            if (fc)
                apart ? sorvane_unpack_p010_chroma_row(s16[1], s16[2], fc16, w)
                      : sorvane_pack_p010_chroma_row(fc16, s16[1], s16[2], w);
            break;
        }
        case unpack::rgba:
            apart ? sorvane_unpack_rgba_row(s[0], s[1], s[2], f, w)
                  : sorvane_pack_rgba_row(f, s[0], s[1], s[2], w);
            break;
        case unpack::none:
            break;
        }
    }
}

// Finds the k-th entry, counting from 0, that needs unpacking and holds the same samples. k drops
// only on a match, because the earlier tests short-circuit. For Y42B, 0 gives UYVY, 1 gives YUY2
// and 2 gives null, so a caller can count up until null. The BT.709 column serves as the key for
// both matrices.
const layout *packed_twin(const layout &decoded, size_t k)
{
    for (const layout &l : layouts)
        if (l.from != unpack::none && l.bt709 == decoded.bt709 && k-- == 0)
            return &l;
    return nullptr;
}

// Every matrix other than BT.601, an unknown one included, selects the BT.709 column. RGB entries
// hold the same format in both columns, so the matrix makes no difference there.
sorvane_format_format codec_format_of(const layout &l, GstVideoColorMatrix matrix)
{
    return matrix == GST_VIDEO_COLOR_MATRIX_BT601 ? l.bt601 : l.bt709;
}

// Null means the transform is neither of the two, and coded_caps then leaves the colorimetry field
// out.
const char *colorimetry_of(sorvane_format_format fmt)
{
    switch (sorvane_format_to_transform(fmt)) {
    case SORVANE_YUV_BT601:
        return "bt601";
    case SORVANE_YUV_BT709:
        return "bt709";
    default:
        return nullptr;
    }
}

// The caller owns the returned caps. They are newly created with a single reference, which keeps
// them writable for the optional fields added afterwards.
GstCaps *coded_caps(sorvane_format_format fmt, int width, int height, int fps_n, int fps_d,
                    int par_n, int par_d)
{
    const layout *l = decoded_layout_of(fmt);
    GstCaps *caps =
        gst_caps_new_simple(SORVANE_GST_CODED_CAPS, "width", G_TYPE_INT, width, "height",
                            G_TYPE_INT, height, "framerate", GST_TYPE_FRACTION, fps_n, fps_d,
                            "pixel-aspect-ratio", GST_TYPE_FRACTION, par_n, par_d, nullptr);
    // A codec format with no decoded layout, such as X2B10G10R10, gets caps without a format
    // field.
    if (l)
        gst_caps_set_simple(caps, "format", G_TYPE_STRING, gst_video_format_to_string(l->video),
                            nullptr);
    if (const char *c = colorimetry_of(fmt))
        gst_caps_set_simple(caps, "colorimetry", G_TYPE_STRING, c, nullptr);
    return caps;
}

} // namespace sorvane_gst
