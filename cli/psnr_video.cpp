/*
 * Compares two videos frame by frame and prints the PSNR of each plane, then totals over the run.
 * The options fill a video_pair, open_video_pair completes it, and compare_videos calls back with
 * each pair of frames. The callback adds up mean squared errors, and these sums, not the decibel
 * values, are what the totals are computed from. Optional extras are a stats record per frame and
 * a luma PSNR for each line position within a slice.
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

const char usage[] = "sorvane psnr_video <raw YUV a> <raw YUV b> [-s/--size widthxheight] "
                     "[-f/--pix_fmt format] [-h/--help This help] [-t/--total only report "
                     "total]\n"
                     "\tAlso: [-S/--slice-height lines: the luma PSNR of each line position in "
                     "slices of 1 to 16 lines] [--stats file: a record per frame, CSV or JSON "
                     "Lines for .jsonl]\n"
                     "\tFormats: the codec's and FFmpeg's names of its raw layouts (yuv422p10le), "
                     "4:2:0 ones (yuv420p, yuv420p10le) and the semi-planar nv12 and p010le\n";

// samples counts samples, not bytes. For 2-byte samples both pointers must be aligned for
// uint16_t.
double mse_of(const uint8_t *a, const uint8_t *b, size_t samples, unsigned bpp)
{
    return bpp == 1
               ? sorvane_image_component_mse_8(a, b, samples)
               : sorvane_image_component_mse_16(reinterpret_cast<const uint16_t *>(a),
                                                reinterpret_cast<const uint16_t *>(b), samples);
}

} // namespace

int psnr_video_main(int argc, char **argv)
{
    static const option long_options[] = {
        {"help", no_argument, nullptr, 'h'},
        {"pix_fmt", required_argument, nullptr, 'f'},
        {"size", required_argument, nullptr, 's'},
        {"total", no_argument, nullptr, 't'},
        {"slice-height", required_argument, nullptr, 'S'},
        {"stats", required_argument, nullptr, cli::stats_option},
        {nullptr, 0, nullptr, 0},
    };
    cli::video_pair pair = {};
    bool total_only = false;
    std::string stats_path;
    uint64_t slice_height = 0;
    int c;
    while ((c = getopt_long(argc, argv, "hf:s:tS:", long_options, nullptr)) != -1) {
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
        // A power of two has no bit in common with the number below it: 8 & 7 is 0 and passes, 12
        // & 11 is 8 and is refused. 0 passes as well and leaves the report by line position off.
        case 'S':
            // Positions within a slice are kept for up to 16 lines, indexed with a mask.
            if (!cli::parse_unsigned(optarg, 16, &slice_height) ||
                (slice_height & (slice_height - 1)))
                cli::exit_with_usage(usage, 1);
            break;
        case cli::stats_option:
            stats_path = optarg;
            break;
        default:
            cli::exit_with_usage(usage, 1);
        }
    }
    cli::video_inputs inputs;
    if (!cli::open_video_pair(argc - optind, argv + optind, usage, pair, inputs))
        return 1;
    cli::stats_file stats;
    if (!stats_path.empty() && !cli::open_quality_stats(stats, stats_path, "psnr"))
        return 1;
    // The largest sample value: 255 for 8 bits, which makes peak 65025, and 1023 for 10 bits.
    const double range = std::ldexp(1.0, static_cast<int>(sorvane_format_to_bits(pair.format))) - 1;
    const double peak = range * range;
    const unsigned bpp = pair.raw.bpp;
    // Samples in one chroma plane. The callback compares each chroma plane as a single run of this
    // length, so its rows must follow each other without gaps, whereas luma is stepped by its
    // stride.
    const size_t chroma_samples = cli::plane_width(pair, 1) * cli::plane_height(pair, 1);
    const double luma_samples = static_cast<double>(pair.width) * pair.height,
                 all_samples = luma_samples + 2 * static_cast<double>(chroma_samples);
    // The MSE of all samples of each frame, planes weighted by their samples, as FFmpeg
    // averages.
    double sample_weighted = 0;
    uint64_t frame = 0;
    double totals[3] = {0, 0, 0}, line_mse[16] = {};
    unsigned line_count[16] = {};
    const long frames = cli::compare_videos(inputs, pair, [&](const cli::video_pair &p) {
        double luma = 0;
        // Going row by row skips any padding in the stride and yields the error of each line for
        // -S. All rows have the same width, so the mean of the row errors is the error of the
        // plane.
        for (uint32_t y = 0; y < p.height; y++) {
            const double m = mse_of(p.a[0] + y * p.raw.luma_stride, p.b[0] + y * p.raw.luma_stride,
                                    p.width, bpp);
            luma += m;
            if (slice_height) {
                line_mse[y & (slice_height - 1)] += m;
                line_count[y & (slice_height - 1)]++;
            }
        }
        const double mse[3] = {luma / p.height, mse_of(p.a[1], p.b[1], chroma_samples, bpp),
                               mse_of(p.a[2], p.b[2], chroma_samples, bpp)};
        for (int k = 0; k < 3; k++)
            totals[k] += mse[k];
        // With 4:2:0 the weights are 4:1:1, so plane errors of 6, 3 and 3 give (24 + 3 + 3) / 6 =
        // 5, where a plain mean of the planes would give 4.
        sample_weighted +=
            (mse[0] * luma_samples + (mse[1] + mse[2]) * static_cast<double>(chroma_samples)) /
            all_samples;
        // Identical planes have an error of 0, and the division then gives infinity, which is
        // printed as such.
        const double psnr[3] = {10 * std::log10(peak / mse[0]), 10 * std::log10(peak / mse[1]),
                                10 * std::log10(peak / mse[2])};
        if (!total_only)
            std::printf("[PSNR]: Y: %10.6f, Cb: %10.6f, Cr: %10.6f, Frame: %" PRIu64 "\n", psnr[0],
                        psnr[1], psnr[2], frame);
        // The first two values are not computed by this command and are marked as not known.
        stats.record(frame, {cli::not_known, cli::not_known, psnr[0], psnr[1], psnr[2]});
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
    // Errors are averaged before the logarithm, so a total differs in general from the mean of the
    // printed frame values. Avg below weighs the three planes equally, while Sample avg uses the
    // weighted sum.
    const double m[3] = {totals[0] / frames, totals[1] / frames, totals[2] / frames};
    std::printf(
        "[PSNR Total]: Avg: %10.6f, Y: %10.6f, Cb: %10.6f, Cr: %10.6f, Sample avg: %10.6f\n",
        10 * std::log10(3 * peak / (m[0] + m[1] + m[2])), 10 * std::log10(peak / m[0]),
        10 * std::log10(peak / m[1]), 10 * std::log10(peak / m[2]),
        10 * std::log10(peak * frames / sample_weighted));
    // With 4-line frames and 8-line slices, positions 4 to 7 never receive a line.
    if (slice_height > pair.height)
        sorvane_log_printf(SORVANE_LOG_INFO,
                           "Frames of %u lines have no line at positions %u to %u of a %u-line "
                           "slice.\n",
                           pair.height, pair.height, static_cast<unsigned>(slice_height - 1),
                           static_cast<unsigned>(slice_height));
    for (unsigned i = 0; i < slice_height; i++) {
        // A position without lines has no error to average, so it is passed on as NaN instead of a
        // number that could be taken for a result.
        const double psnr = line_count[i] ? 10 * std::log10(peak / (line_mse[i] / line_count[i]))
                                          : std::numeric_limits<double>::quiet_NaN();
        std::printf("[PSNR Total Line %u]: Y: %s\n", i, cli::result_field(psnr, 10).c_str());
    }
    // Results of the whole frames before damage are printed, but the run fails.
    return cli::results_written() && !pair.damaged && stats_written ? 0 : 1;
}
