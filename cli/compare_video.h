// The frame walk shared by psnr_video and ssim_video.
#ifndef SORVANE_CLI_COMPARE_VIDEO_H
#define SORVANE_CLI_COMPARE_VIDEO_H

#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>

#include "io.h"
#include "y4m.h"

namespace cli
{

struct video_pair {
    picture_choice choice; // from -f and -s
    sorvane_format_format format;
    uint32_t width, height;
    raw_layout raw; // of the planar frames compared
    bool semi;      // raw operands in the semi-planar layout of the same samples (NV12, P010)
    unsigned bits;
    // The planes of the current frame of each input: Y, Cb, Cr.
    const uint8_t *a[3], *b[3];
    // A y4m input ended inside a frame or its marker (after a message).
    bool damaged;
};

// One operand: raw video, or y4m whose header names size and format.
struct video_input {
    file f;
    std::string name;
    video_start start;
    first_bytes first;
    uint64_t frames = 0;
};
using video_inputs = std::array<video_input, 2>;

// Opens the two operands and settles size and format from the options and the y4m headers.
// Two operands, a known format and a size are needed (each a usage error that ends the
// process); false after a message when an input cannot be opened, a y4m header is bad or
// contradicts the options or the other input, or the size is beyond what the frame layer
// codes.
bool open_video_pair(int operands, char *const *paths, const char *usage, video_pair &pair,
                     video_inputs &inputs);

// Samples per line and lines of plane c (0 luma, 1 and 2 chroma).
size_t plane_width(const video_pair &pair, int c);
size_t plane_height(const video_pair &pair, int c);

// Reads frame after frame of both inputs and calls per_frame for each pair; the number of
// pairs compared, or -1 after a message when the inputs cannot be read or held in memory.
long compare_videos(video_inputs &inputs, video_pair &pair,
                    const std::function<void(const video_pair &)> &per_frame);

// The long option --stats of psnr_video and ssim_video.
constexpr int stats_option = 0x100;
// Opens the stats file of psnr_video or ssim_video at path, with the fields frame, bytes, bpp,
// then <metric>_y, _cb and _cr for the metric "psnr" or "ssim"; false after a message.
bool open_quality_stats(stats_file &stats, const std::string &path, const char *metric);
// A value the quality commands do not know: the coded bytes of the frames they compare.
constexpr double not_known = std::numeric_limits<double>::quiet_NaN();

// A result with six decimals in a field of the given width; one that is not defined (NaN:
// nothing to measure) reads "n/a" in the same width.
std::string result_field(double value, int width);

} // namespace cli

#endif
