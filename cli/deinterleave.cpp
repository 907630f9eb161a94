/*
 * Rebuilds whole pictures from raw video stored slice by slice, where each slice holds its luma
 * lines, then those of each chroma plane. The callback handles one frame: it gathers the slices
 * into three planes, then writes them one after another or converts them to the semi-planar
 * layout. The slice geometry, the streams and the padding buffer come from the job.
 */
#include <algorithm>
#include <cstring>
#include <vector>

#include "commands.h"
#include "raw_video.h"

namespace
{

const char usage[] = "sorvane deinterleave [-S/--slice-height slice height] [-s/--size "
                     "widthxheight] [-p/--pix_fmt format] [-o/--output raw YUV output] "
                     "[-i/--input raw YUV input] [-h/--help This help]\n"
                     "\tFormats: yuv444p yuv422p yuv444p10 yuv422p10\n"
                     "\tAlso: [-f as -p] [--slice_height as -S]\n"
                     "\tFormats also: yuv444p12 yuv422p12 gbrp gbrp10, the 4:2:0 yuv420p yuv420p10 "
                     "yuv420p12 (slices of at least 2 lines, half of them chroma), nv12 and "
                     "p010le (the output semi-planar), and FFmpeg's names (yuv422p10le)\n";

} // namespace

int deinterleave_main(int argc, char **argv)
{
    // Declared outside the callback so that their memory is reused from frame to frame.
    std::vector<uint8_t> planes[3], planar, semi;
    return cli::run_slice_job(argc, argv, usage, [&](cli::slice_job &job) {
        size_t got = 0;
        for (size_t slice = 0; slice * job.slice_height < job.height; slice++) {
            for (int c = 0; c < 3; c++) {
                // The lines below the picture in the last slice are read and dropped.
                const size_t first = slice * job.slice_lines[c];
                const size_t lines = std::min(job.slice_lines[c], job.lines[c] - first);
                const size_t n = lines * job.strides[c];
                const size_t pad = (job.slice_lines[c] - lines) * job.strides[c];
                const size_t line_got =
                    cli::read_growing(job.in, planes[c], first * job.strides[c], n);
                // Padding is read only after the picture lines came in full.
                const size_t pad_got =
                    line_got < n ? 0 : cli::read_full(job.in, job.padding.data(), pad);
                got += line_got + pad_got;
                // got is 0 only if nothing of this frame arrived, which sets an input ending
                // between frames apart from one ending inside a frame.
                if (line_got < n || pad_got < pad)
                    return cli::end_of_input(got);
            }
        }
        const cli::raw_layout &raw = job.raw;
        const size_t sizes[3] = {raw.luma_size, raw.chroma_size, raw.chroma_size};
        if (job.semi) {
            planar.resize(raw.frame_size);
            semi.resize(raw.frame_size);
            // The conversion takes one planar buffer, so the planes are joined first; at advances
            // by the plane just copied, before c does.
            size_t at = 0;
            for (int c = 0; c < 3; at += sizes[c], c++)
                std::memcpy(planar.data() + at, planes[c].data(), sizes[c]);
            cli::planar_to_semi_planar(raw, planar.data(), semi.data());
            return cli::write_all(job.out, semi.data(), semi.size()) ? cli::frame_result::more
                                                                     : cli::frame_result::failed;
        }
        for (int c = 0; c < 3; c++)
            if (!cli::write_all(job.out, planes[c].data(), sizes[c]))
                return cli::frame_result::failed;
        return cli::frame_result::more;
    });
}
