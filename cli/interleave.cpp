#include <algorithm>
#include <vector>

#include "commands.h"
#include "raw_video.h"

namespace
{

const char usage[] = "sorvane interleave [-S/--slice-height slice height] [-s/--size "
                     "widthxheight] [-p/--pix_fmt format] [-o/--output raw YUV output] "
                     "[-i/--input raw YUV input] [-h/--help This help]\n"
                     "\tFormats: yuv444p yuv422p yuv444p10 yuv422p10\n"
                     "\tAlso: [-f as -p] [--slice_height as -S]\n";

} // namespace

int interleave_main(int argc, char **argv)
{
    std::vector<uint8_t> frame;
    return cli::run_slice_job(argc, argv, usage, [&](cli::slice_job &job) {
        const cli::raw_layout &raw = job.raw;
        const size_t got = cli::read_growing(job.in, frame, 0, raw.frame_size);
        if (got < raw.frame_size)
            return cli::end_of_input(got);
        const uint8_t *planes[3] = {frame.data(), frame.data() + raw.luma_size,
                                    frame.data() + raw.luma_size + raw.chroma_size};
        for (size_t y = 0; y < job.height; y += job.slice_height) {
            // The last slice ends in zero lines below the picture.
            const size_t lines = std::min<size_t>(job.slice_height, job.height - y);
            for (int c = 0; c < 3; c++)
                if (!cli::write_all(job.out, planes[c] + y * job.strides[c],
                                    lines * job.strides[c]) ||
                    !cli::write_all(job.out, job.padding.data(),
                                    (job.slice_height - lines) * job.strides[c]))
                    return cli::frame_result::failed;
        }
        return cli::frame_result::more;
    });
}
