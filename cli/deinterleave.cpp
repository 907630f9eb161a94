#include <algorithm>
#include <vector>

#include "commands.h"
#include "raw_video.h"

namespace
{

const char usage[] = "sorvane deinterleave [-S/--slice-height slice height] [-s/--size "
                     "widthxheight] [-p/--pix_fmt format] [-o/--output raw YUV output] "
                     "[-i/--input raw YUV input] [-h/--help This help]\n"
                     "\tFormats: yuv444p yuv422p yuv444p10 yuv422p10\n"
                     "\tAlso: [-f as -p] [--slice_height as -S]\n";

} // namespace

int deinterleave_main(int argc, char **argv)
{
    std::vector<uint8_t> planes[3];
    return cli::run_slice_job(argc, argv, usage, [&](cli::slice_job &job) {
        size_t got = 0;
        for (size_t y = 0; y < job.height; y += job.slice_height) {
            // The lines below the picture in the last slice are read and dropped.
            const size_t lines = std::min<size_t>(job.slice_height, job.height - y);
            for (int c = 0; c < 3; c++) {
                const size_t n = lines * job.strides[c];
                const size_t pad = (job.slice_height - lines) * job.strides[c];
                const size_t line_got = cli::read_growing(job.in, planes[c], y * job.strides[c], n);
                const size_t pad_got =
                    line_got < n ? 0 : cli::read_full(job.in, job.padding.data(), pad);
                got += line_got + pad_got;
                if (line_got < n || pad_got < pad)
                    return cli::end_of_input(got);
            }
        }
        const cli::raw_layout &raw = job.raw;
        const size_t sizes[3] = {raw.luma_size, raw.chroma_size, raw.chroma_size};
        for (int c = 0; c < 3; c++)
            if (!cli::write_all(job.out, planes[c].data(), sizes[c]))
                return cli::frame_result::failed;
        return cli::frame_result::more;
    });
}
