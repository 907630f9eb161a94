// Settings, start-up and the frame loop shared by interleave and deinterleave.
#ifndef SORVANE_CLI_RAW_VIDEO_H
#define SORVANE_CLI_RAW_VIDEO_H

#include <cstdio>
#include <functional>
#include <vector>

#include "io.h"

namespace cli
{

struct slice_job {
    sorvane_format_format format = SORVANE_FMT_UNKNOWN;
    uint32_t width = 0, height = 0, slice_height = 1;
    FILE *in = nullptr, *out = nullptr;        // owned by run_slice_job
    raw_layout raw;                            // of the planar frame
    bool semi = false;                         // raw frames in NV12 or P010
    size_t strides[3] = {};                    // bytes per line of Y, Cb, Cr
    size_t lines[3] = {}, slice_lines[3] = {}; // of each plane, and of it in a slice
    // One slice of zero luma lines: the padding below the picture, written or read and dropped.
    std::vector<uint8_t> padding;
};

enum class frame_result { more, end, failed };

// Parses the options of interleave/deinterleave (usage errors end the process), opens both
// files and calls per_frame until it reports the end of the input or a failed write; the exit
// status.
int run_slice_job(int argc, char **argv, const char *usage,
                  const std::function<frame_result(slice_job &)> &per_frame);

// The end of the input after got bytes of a frame; a part of a frame is reported.
frame_result end_of_input(size_t got);

} // namespace cli

#endif
