// Settings and start-up shared by the raw video utilities.
#ifndef SORVANE_CLI_RAW_VIDEO_H
#define SORVANE_CLI_RAW_VIDEO_H

#include <cstdio>
#include <string>

#include "io.h"

namespace cli
{

struct slice_job {
    sorvane_format_format format = SORVANE_FMT_UNKNOWN;
    uint32_t width = 0, height = 0, slice_height = 1;
    FILE *in = nullptr, *out = nullptr;
    raw_layout raw;
    size_t padded_height = 0; // height rounded up to whole slices
};

// Parses the options of interleave/deinterleave and opens both files; exits on any error.
slice_job start_slice_job(int argc, char **argv, const char *usage);
// Closes both files; the exit status (1 when the output could not be completed).
int finish_slice_job(slice_job &job, bool failed);

} // namespace cli

#endif
