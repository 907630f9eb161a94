/*
 * Writes a raw video in which every sample has the same mid-level value. The options are parsed
 * and checked first, and the output is opened only once the size, format and frame count have
 * passed. The layout then gives the plane sizes, and one prepared block is written over and over
 * to fill the luma plane and two chroma planes of each frame.
 */
#include <getopt.h>

#include <algorithm>
#include <string>
#include <vector>

#include "commands.h"
#include "io.h"
#include "options.h"
#include "sorvane/log.h"

namespace
{

const char usage[] = "sorvane gray [-s/--size widthxheight] [-F/--frames number of frames] "
                     "[-f/--pix_fmt format] [-o/--output raw video output] [-h/--help This "
                     "help]\n"
                     "\tFormats: yuv444p yuv422p yuv444p10 yuv422p10\n";

// Does not return, so the checks in gray_main need no return after calling it.
[[noreturn]] void missing(const char *message)
{
    sorvane_log_printf(SORVANE_LOG_INFO, "%s", message);
    cli::exit_with_usage(usage, 1);
}

} // namespace

int gray_main(int argc, char **argv)
{
    static const option long_options[] = {
        {"help", no_argument, nullptr, 'h'},         {"pix_fmt", required_argument, nullptr, 'f'},
        {"frames", required_argument, nullptr, 'F'}, {"size", required_argument, nullptr, 's'},
        {"output", required_argument, nullptr, 'o'}, {nullptr, 0, nullptr, 0},
    };
    sorvane_format_format format = SORVANE_FMT_UNKNOWN;
    uint32_t width = 0, height = 0, frames = 0;
    std::string output;
    bool have_output = false;
    int c;
    while ((c = getopt_long(argc, argv, "hf:F:s:o:", long_options, nullptr)) != -1) {
        switch (c) {
        // No break is needed, as exit_with_usage ends the program.
        case 'h':
            cli::exit_with_usage(usage, 0);
        case 'f':
            format = cli::parse_format_name(optarg, nullptr);
            break;
        case 'F':
            frames = cli::unsigned_or_usage("-F/--frames", optarg, usage);
            break;
        case 's':
            if (!cli::size_option(optarg, &width, &height))
                cli::exit_with_usage(usage, 1);
            break;
        case 'o':
            output = optarg;
            have_output = true;
            break;
        default:
            cli::exit_with_usage(usage, 1);
        }
    }
    // getopt_long leaves optind at the first argument that is not an option; any such leftover is
    // refused.
    if (optind < argc)
        cli::exit_with_usage(usage, 1);
    if (!have_output)
        missing("Missing output file.\n");
    if (width == 0 || height == 0)
        missing("Missing --size.\n");
    // Catches both a missing -F and an explicit count of 0.
    if (frames == 0)
        missing("0 frames.\n");
    if (format == SORVANE_FMT_UNKNOWN)
        missing("Missing input pixel format --pix_fmt.\n");
    cli::raw_layout raw;
    if (!cli::raw_size_in_range(width, height))
        return 1;
    if (!cli::raw_layout_of(format, width, height, &raw)) {
        sorvane_log_printf(SORVANE_LOG_INFO, "Failed to allocate buffers.\n");
        return 1;
    }
    cli::file out = cli::open_output_file(output);
    if (!out)
        return 1;
    // Mid-level samples: 128 in one byte, 512 in two little-endian bytes. Every plane is
    // written in pieces of this block (a whole number of samples), whatever its size.
    std::vector<uint8_t> block(size_t{1} << 16);
    // For two-byte samples even indexes hold the low byte 0x00 and odd ones the high byte 0x02, so
    // each pair reads 0x0200, or 512. The block length is even, so a following piece starts on a
    // low byte again.
    for (size_t i = 0; i < block.size(); i++)
        block[i] = raw.bpp == 2 ? (i % 2 ? 0x02 : 0x00) : 128;
    const auto write_plane = [&](size_t bytes) {
        // A plane of 150000 bytes goes out as 65536, 65536 and 18928; one of 0 bytes writes
        // nothing and succeeds.
        for (size_t n; bytes; bytes -= n) {
            n = std::min(bytes, block.size());
            if (!cli::write_all(out.get(), block.data(), n))
                return false;
        }
        return true;
    };
    bool failed = false;
    // The first failed write skips the remaining planes and ends the loop.
    for (uint32_t f = 0; f < frames && !failed; f++)
        failed = !write_plane(raw.luma_size) || !write_plane(raw.chroma_size) ||
                 !write_plane(raw.chroma_size);
    // A failed close counts as a failed write, so the exit status is 1 even if every write
    // succeeded.
    if (!out.close())
        failed = true;
    if (failed)
        sorvane_log_printf(SORVANE_LOG_INFO, "Failed to write! (Disk full?)\n");
    return failed ? 1 : 0;
}
