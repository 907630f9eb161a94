/*
 * Rewrites raw video from whole planes to slices, each holding its lines of plane 0, then 1, then
 * 2. Each callback run reads one frame, makes it planar if it is semi-planar, and writes its
 * slices.
 */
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
                     "\tAlso: [-f as -p] [--slice_height as -S]\n"
                     "\tFormats also: yuv444p12 yuv422p12 gbrp gbrp10, the 4:2:0 yuv420p yuv420p10 "
                     "yuv420p12 (slices of at least 2 lines, half of them chroma), nv12 and "
                     "p010le (written planar), and FFmpeg's names (yuv422p10le)\n";

} // namespace

int interleave_main(int argc, char **argv)
{
    // Declared outside the callback so that later frames reuse the memory the first one grew.
    std::vector<uint8_t> frame, planar;
    return cli::run_slice_job(argc, argv, usage, [&](cli::slice_job &job) {
        const cli::raw_layout &raw = job.raw;
        const size_t got = cli::read_growing(job.in, frame, 0, raw.frame_size);
        // A partial frame ends the job here, before any of its slices is written.
        if (got < raw.frame_size)
            return cli::end_of_input(got);
        const uint8_t *base = frame.data();
        if (job.semi) {
            planar.resize(raw.frame_size);
            cli::semi_planar_to_planar(raw, base, planar.data());
            base = planar.data();
        }
        const uint8_t *planes[3] = {base, base + raw.luma_size,
                                    base + raw.luma_size + raw.chroma_size};
        for (size_t slice = 0; slice * job.slice_height < job.height; slice++)
            for (int c = 0; c < 3; c++) {
                // The last slice ends in zero lines below the picture.
                const size_t first = slice * job.slice_lines[c];
                const size_t lines = std::min(job.slice_lines[c], job.lines[c] - first);
                // A full slice asks for 0 bytes of padding, which write_all reports as success.
                if (!cli::write_all(job.out, planes[c] + first * job.strides[c],
                                    lines * job.strides[c]) ||
                    !cli::write_all(job.out, job.padding.data(),
                                    (job.slice_lines[c] - lines) * job.strides[c]))
                    return cli::frame_result::failed;
            }
        return cli::frame_result::more;
    });
}
