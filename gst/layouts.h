// The raw layouts GStreamer names that the codec codes, and the caps of coded frames.
#ifndef SORVANE_GST_LAYOUTS_H
#define SORVANE_GST_LAYOUTS_H

#include <gst/gst.h>
#include <gst/video/video.h>

#include <vector>

#include "sorvane/sorvane_format_common.h"

namespace sorvane_gst
{

// Caps of one coded frame per buffer; the fields say what a decoder will give.
#define SORVANE_GST_CODED_CAPS "video/x-sorvane"
// Caps of the program's container.
#define SORVANE_GST_SOQ_CAPS "video/x-soq"

#define SORVANE_GST_SIZE_RANGE                                                                     \
    "width = (int) [ 1, 16384 ], height = (int) [ 1, 16384 ], framerate = (fraction) [ 0/1, "      \
    "2147483647/1 ]"
#define SORVANE_GST_DECODED_FORMATS                                                                \
    "{ Y42B, Y444, I422_10LE, Y444_10LE, I422_12LE, Y444_12LE, GBR, GBR_10LE, I420, I420_10LE, "   \
    "I420_12LE, v210, UYVY, YUY2, NV12, P010_10LE, RGBA }"
#define SORVANE_GST_ENCODER_CAPS                                                                   \
    "video/x-raw, format = (string) { Y42B, Y444, I422_10LE, Y444_10LE, I422_12LE, Y444_12LE, "    \
    "GBR, GBR_10LE, BGRx, RGB10A2_LE, I420, I420_10LE, I420_12LE, v210, UYVY, YUY2, NV12, "        \
    "P010_10LE, RGBA }, " SORVANE_GST_SIZE_RANGE
#define SORVANE_GST_DECODER_CAPS                                                                   \
    "video/x-raw, format = (string) " SORVANE_GST_DECODED_FORMATS ", " SORVANE_GST_SIZE_RANGE

// How the encoder takes a layout the codec has no format for apart into one it has.
enum class unpack { none, yuy2, uyvy, v210, nv12, p010, rgba };

struct layout {
    GstVideoFormat video;
    // The codec's layout of the same bytes (or, when unpacked, of the planes they are taken
    // apart into); Y'CbCr layouts carry the matrix as a label.
    sorvane_format_format bt709, bt601;
    // Decoders give frames in this layout; the packed layouts are read only.
    bool decoded;
    unpack from = unpack::none;
};

// Null for a layout the codec does not code.
const layout *layout_of(GstVideoFormat video);
// The layout a frame coded from (or decoding to) fmt comes back in: Y'CbCr as it is, RGB
// as planar GBR of its depth; null when GStreamer names none.
const layout *decoded_layout_of(sorvane_format_format fmt);
// The planes of a picture of a layout the codec has no format for, taken apart into those
// of its planar twin (fmt), made once for a size.
struct staged_planes {
    std::vector<uint8_t> data[3];
    size_t stride[3] = {};
    void make(sorvane_format_format fmt, size_t width, size_t height);
};

// Takes a picture of layout from in the mapped frame apart into staged (apart), or puts
// staged together into it.
void convert_staged(unpack from, bool apart, GstVideoFrame &frame, staged_planes &staged,
                    size_t width, unsigned height);

// The k-th layout the decoder can also give pictures of layout decoded in, by putting its
// planes together; null past the last.
const layout *packed_twin(const layout &decoded, size_t k);
// The codec format of a layout with the matrix of the colorimetry (BT.601 or else BT.709).
sorvane_format_format codec_format_of(const layout &l, GstVideoColorMatrix matrix);
// "bt601" or "bt709" for Y'CbCr formats, null for RGB.
const char *colorimetry_of(sorvane_format_format fmt);

// Fixed caps of coded frames of a picture.
GstCaps *coded_caps(sorvane_format_format fmt, int width, int height, int fps_n, int fps_d,
                    int par_n, int par_d);

} // namespace sorvane_gst

#endif
