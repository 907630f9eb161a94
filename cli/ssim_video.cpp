/*
 * Measures how alike two raw YUV videos are by SSIM, per plane and frame, and prints the means
 * over the run. The main function reads the options, opens the pair and works out once which
 * planes can be measured. It then gives cli::compare_videos a callback that computes three SSIMs,
 * adds them to the totals, prints them and records them. The totals become means only after that
 * call returns, and the exit status also depends on output, stats and damage.
 */
#include <getopt.h>

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

#include "commands.h"
#include "compare_video.h"
#include "options.h"
#include "sorvane/image.h"
#include "sorvane/log.h"

namespace
{

const char usage[] = "sorvane ssim_video <raw YUV a> <raw YUV b> [-s/--size widthxheight] "
                     "[-f/--pix_fmt format] [-h/--help This help] [-t/--total only report "
                     "total]\n"
                     "\tAlso: [--stats file: a record per frame, CSV or JSON Lines for .jsonl]\n"
                     "\tFormats: the codec's and FFmpeg's names of its raw layouts (yuv422p10le), "
                     "4:2:0 ones (yuv420p, yuv420p10le) and the semi-planar nv12 and p010le\n";

// w and h count samples, not bytes. One byte per sample picks the 8-bit routine; any other value
// reads the planes as 16-bit samples, and only there does the bit depth matter.
double ssim_of(const uint8_t *a, const uint8_t *b, size_t w, size_t h, unsigned bpp, unsigned bits)
{
    return bpp == 1
               ? sorvane_image_component_ssim_8(a, b, w, h)
               : sorvane_image_component_ssim_16(reinterpret_cast<const uint16_t *>(a),
                                                 reinterpret_cast<const uint16_t *>(b), w, h, bits);
}

// An SSIM of 0.99 gives 20 dB. Identical planes give 1, whose logarithm of zero makes the result
// positive infinity, and the NaN of an unmeasured plane stays NaN.
double decibels(double ssim)
{
    return -10 * std::log10(1 - ssim);
}

// The three SSIMs, then the same in decibels; a plane without blocks reads n/a. Each line ends
// in after, which is empty or names the frame.
void print_ssim(const char *label, const char *db_label, const double s[3], const char *after)
{
    std::printf("%s: Y: %s, Cb: %s, Cr: %s%s\n", label, cli::result_field(s[0], 11).c_str(),
                cli::result_field(s[1], 11).c_str(), cli::result_field(s[2], 11).c_str(), after);
    std::printf("%s: Y: %s, Cb: %s, Cr: %s%s\n", db_label,
                cli::result_field(decibels(s[0]), 11).c_str(),
                cli::result_field(decibels(s[1]), 11).c_str(),
                cli::result_field(decibels(s[2]), 11).c_str(), after);
}

} // namespace

int ssim_video_main(int argc, char **argv)
{
    static const option long_options[] = {
        {"help", no_argument, nullptr, 'h'},
        {"pix_fmt", required_argument, nullptr, 'f'},
        {"size", required_argument, nullptr, 's'},
        {"total", no_argument, nullptr, 't'},
        {"stats", required_argument, nullptr, cli::stats_option},
        {nullptr, 0, nullptr, 0},
    };
    cli::video_pair pair = {};
    bool total_only = false;
    std::string stats_path;
    int c;
    while ((c = getopt_long(argc, argv, "hf:s:t", long_options, nullptr)) != -1) {
        switch (c) {
        case 'h':
            cli::exit_with_usage(usage, 0);
        case 'f':
            pair.choice.format_name = optarg;
            break;
        case 's':
            if (!cli::size_option(optarg, &pair.choice.width, &pair.choice.height))
                cli::exit_with_usage(usage, 1);
            pair.choice.have_size = true;
            break;
        case 't':
            total_only = true;
            break;
        case cli::stats_option:
            stats_path = optarg;
            break;
        default:
            cli::exit_with_usage(usage, 1);
        }
    }
    // optind is final only after the option loop, so what remains from there on are the operands.
    cli::video_inputs inputs;
    if (!cli::open_video_pair(argc - optind, argv + optind, usage, pair, inputs))
        return 1;
    // Opened once the inputs are accepted, so an unusable pair ends the command before this file
    // is touched.
    cli::stats_file stats;
    if (!stats_path.empty() && !cli::open_quality_stats(stats, stats_path, "ssim"))
        return 1;
    const unsigned bits = sorvane_format_to_bits(pair.format), bpp = pair.raw.bpp;
    const char *const names[3] = {"Y", "Cb", "Cr"};
    size_t widths[3], heights[3];
    bool measured[3];
    std::string small;
    // For a 12x12 picture in 4:2:0, luma is measured but the 6x6 chroma planes are not, and small
    // becomes "Cb, Cr".
    for (int k = 0; k < 3; k++) {
        widths[k] = cli::plane_width(pair, k);
        heights[k] = cli::plane_height(pair, k);
        // SSIM is a mean over 8 x 8 blocks; a smaller plane has none.
        measured[k] = widths[k] >= 8 && heights[k] >= 8;
        if (!measured[k])
            small += small.empty() ? names[k] : std::string(", ") + names[k];
    }
    if (!small.empty())
        sorvane_log_printf(SORVANE_LOG_INFO, "Planes under 8x8 samples have no SSIM: %s.\n",
                           small.c_str());
    double totals[3] = {0, 0, 0};
    uint64_t frame = 0;
    const long frames = cli::compare_videos(inputs, pair, [&](const cli::video_pair &p) {
        double s[3];
        for (int k = 0; k < 3; k++) {
            s[k] = measured[k] ? ssim_of(p.a[k], p.b[k], widths[k], heights[k], bpp, bits)
                               : std::numeric_limits<double>::quiet_NaN();
            // An unmeasured plane adds NaN, which keeps its total and its mean NaN too.
            totals[k] += s[k];
        }
        if (!total_only) {
            // The text takes 9 characters, a 64-bit number at most 20 digits and the terminator
            // one, so 30 of the 32 bytes suffice.
            char after[32];
            std::snprintf(after, sizeof(after), ", Frame: %" PRIu64, frame);
            print_ssim("[SSIM]", "  [dB]", s, after);
        }
        // Outside the total_only test, so -t silences the lines per frame but not the records.
        stats.record(frame, {cli::not_known, cli::not_known, s[0], s[1], s[2]});
        frame++;
    });
    // The results are printed also when the stats could not be written, but the run fails.
    const bool stats_written = stats.close();
    if (frames < 0)
        return 1;
    if (frames == 0) {
        sorvane_log_printf(SORVANE_LOG_INFO, "No complete frame to compare.\n");
        return 1;
    }
    // frames is positive here. The decibels are later taken from the mean SSIM: frames of 0.9 and
    // 0.99 give 0.945 and about 12.6 dB, not the 15 dB mean of 10 and 20.
    const double m[3] = {totals[0] / frames, totals[1] / frames, totals[2] / frames};
    print_ssim("[SSIM Total]", "        [dB]", m, "");
    // Results of the whole frames before damage are printed, but the run fails.
    return cli::results_written() && !pair.damaged && stats_written ? 0 : 1;
}
