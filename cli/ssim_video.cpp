#include <getopt.h>

#include <cmath>
#include <cstdio>

#include "commands.h"
#include "compare_video.h"
#include "options.h"
#include "sorvane/image.h"
#include "sorvane/log.h"

namespace
{

const char usage[] = "sorvane ssim_video <raw YUV a> <raw YUV b> [-s/--size widthxheight] "
                     "[-f/--pix_fmt format] [-h/--help This help] [-t/--total only report "
                     "total]\n";

double ssim_of(const uint8_t *a, const uint8_t *b, size_t w, size_t h, unsigned bpp, unsigned bits)
{
    return bpp == 1
               ? sorvane_image_component_ssim_8(a, b, w, h)
               : sorvane_image_component_ssim_16(reinterpret_cast<const uint16_t *>(a),
                                                 reinterpret_cast<const uint16_t *>(b), w, h, bits);
}

double decibels(double ssim)
{
    return -10 * std::log10(1 - ssim);
}

} // namespace

int ssim_video_main(int argc, char **argv)
{
    static const option long_options[] = {
        {"help", no_argument, nullptr, 'h'},
        {"pix_fmt", required_argument, nullptr, 'f'},
        {"size", required_argument, nullptr, 's'},
        {"total", no_argument, nullptr, 't'},
        {nullptr, 0, nullptr, 0},
    };
    cli::video_pair pair = {};
    bool total_only = false;
    int c;
    while ((c = getopt_long(argc, argv, "hf:s:t", long_options, nullptr)) != -1) {
        switch (c) {
        case 'h':
            cli::exit_with_usage(usage, 0);
        case 'f':
            pair.format = sorvane_format_parse(optarg, nullptr);
            break;
        case 's':
            if (!cli::parse_size(optarg, &pair.width, &pair.height))
                cli::exit_with_usage(usage, 1);
            break;
        case 't':
            total_only = true;
            break;
        default:
            cli::exit_with_usage(usage, 1);
        }
    }
    if (!cli::check_video_pair(argc - optind, usage, pair))
        return 1;
    const unsigned bits = sorvane_format_to_bits(pair.format), bpp = pair.raw.bpp;
    const size_t chroma_width = pair.width >> pair.raw.subsample;
    double totals[3] = {0, 0, 0};
    const long frames =
        cli::compare_videos(argv[optind], argv[optind + 1], pair, [&](const cli::video_pair &p) {
            const double s[3] = {ssim_of(p.a[0], p.b[0], p.width, p.height, bpp, bits),
                                 ssim_of(p.a[1], p.b[1], chroma_width, p.height, bpp, bits),
                                 ssim_of(p.a[2], p.b[2], chroma_width, p.height, bpp, bits)};
            for (int k = 0; k < 3; k++)
                totals[k] += s[k];
            if (!total_only) {
                std::printf("[SSIM]: Y: %11.6f, Cb: %11.6f, Cr: %11.6f\n", s[0], s[1], s[2]);
                std::printf("  [dB]: Y: %11.6f, Cb: %11.6f, Cr: %11.6f\n", decibels(s[0]),
                            decibels(s[1]), decibels(s[2]));
            }
        });
    if (frames < 0)
        return 1;
    if (frames == 0) {
        sorvane_log_printf(SORVANE_LOG_INFO, "No complete frame to compare.\n");
        return 1;
    }
    const double m[3] = {totals[0] / frames, totals[1] / frames, totals[2] / frames};
    std::printf("[SSIM Total]: Y: %11.6f, Cb: %11.6f, Cr: %11.6f\n", m[0], m[1], m[2]);
    std::printf("        [dB]: Y: %11.6f, Cb: %11.6f, Cr: %11.6f\n", decibels(m[0]), decibels(m[1]),
                decibels(m[2]));
    return 0;
}
