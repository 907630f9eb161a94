// The frame walk shared by psnr_video and ssim_video.
#ifndef SORVANE_CLI_COMPARE_VIDEO_H
#define SORVANE_CLI_COMPARE_VIDEO_H

#include <cstdint>
#include <functional>
#include <string>

#include "io.h"

namespace cli
{

struct video_pair {
    sorvane_format_format format;
    uint32_t width, height;
    raw_layout raw;
    unsigned bits;
    // The planes of the current frame of each input: Y, Cb, Cr.
    const uint8_t *a[3], *b[3];
};

// The checks after the options: two operands, a known format and a size (each a usage error
// that ends the process) and a size the frame layer can code (false after a message).
bool check_video_pair(int operands, const char *usage, video_pair &pair);

// Samples per line of plane c (0 luma, 1 and 2 chroma).
size_t plane_width(const video_pair &pair, int c);

// Opens both operands, reads frame after frame of both and calls per_frame for each pair;
// the number of pairs compared, or -1 after a message when the inputs cannot be read or
// held in memory.
long compare_videos(const char *path_a, const char *path_b, video_pair &pair,
                    const std::function<void(const video_pair &)> &per_frame);

// A result with six decimals in a field of the given width; one that is not defined (NaN:
// nothing to measure) reads "n/a" in the same width.
std::string result_field(double value, int width);

} // namespace cli

#endif
