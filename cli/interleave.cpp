#include <vector>

#include "commands.h"
#include "raw_video.h"
#include "sorvane/log.h"

namespace
{

const char usage[] = "sorvane interleave [-S/--slice-height slice height] [-s/--size "
                     "widthxheight] [-p/--pix_fmt format] [-o/--output raw YUV output] "
                     "[-i/--input raw YUV input] [-h/--help This help]\n"
                     "\tFormats: yuv444p yuv422p yuv444p10 yuv422p10\n";

} // namespace

int interleave_main(int argc, char **argv)
{
    cli::slice_job job = cli::start_slice_job(argc, argv, usage);
    const cli::raw_layout &raw = job.raw;
    // Whole slices, with the padding lines below the picture left at zero.
    std::vector<uint8_t> planes[3] = {std::vector<uint8_t>(raw.luma_stride * job.padded_height),
                                      std::vector<uint8_t>(raw.chroma_stride * job.padded_height),
                                      std::vector<uint8_t>(raw.chroma_stride * job.padded_height)};
    const size_t sizes[3] = {raw.luma_size, raw.chroma_size, raw.chroma_size};
    const size_t strides[3] = {raw.luma_stride, raw.chroma_stride, raw.chroma_stride};
    bool failed = false;
    for (;;) {
        size_t got = 0;
        for (int c = 0; c < 3; c++)
            got += cli::read_full(job.in, planes[c].data(), sizes[c]);
        if (got < raw.frame_size) {
            if (got)
                sorvane_log_printf(SORVANE_LOG_WARN,
                                   "Ignoring %zu bytes at the end of the input: not a whole "
                                   "frame.\n",
                                   got);
            break;
        }
        for (size_t y = 0; y < job.height && !failed; y += job.slice_height)
            for (int c = 0; c < 3 && !failed; c++)
                failed = !cli::write_all(job.out, planes[c].data() + y * strides[c],
                                         job.slice_height * strides[c]);
        if (failed)
            break;
    }
    return cli::finish_slice_job(job, failed);
}
