// The y4m reading of encode, psnr_video and ssim_video on arbitrary input: the stream
// header, then the frame markers and frames of the size it names, to the end or the fault.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "../cli/io.h"
#include "../cli/y4m.h"
#include "sorvane/log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool quiet = [] {
        sorvane_log_set_log_level(SORVANE_LOG_DUMMY);
        return true;
    }();
    (void)quiet;
    if (size == 0)
        return 0;
    FILE *in = fmemopen(const_cast<uint8_t *>(data), size, "rb");
    if (!in)
        return 0;
    cli::video_start start;
    cli::raw_layout raw;
    if (cli::read_video_start(in, "fuzz", &start) && start.y4m &&
        cli::raw_layout_of(sorvane_format_parse(start.header.layout, nullptr), start.header.width,
                           start.header.height, &raw)) {
        std::vector<uint8_t> frame;
        for (uint64_t n = 0;; n++) {
            const cli::y4m_marker marker = cli::read_y4m_marker(
                [&](void *d, size_t k) { return cli::read_full(in, d, k); }, "fuzz", n);
            if (marker != cli::y4m_marker::frame ||
                cli::read_growing(in, frame, 0, raw.frame_size) < raw.frame_size)
                break;
        }
    }
    std::fclose(in);
    return 0;
}
