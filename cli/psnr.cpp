/*
 * Prints the PSNR of each colour channel of two image files; the checks stop at the first failure,
 * and both images are freed on a single path at the end.
 */
#include <cstdio>
#include <cstring>

#include "commands.h"
#include "io.h"
#include "options.h"
#include "sorvane/image.h"
#include "sorvane/log.h"

int psnr_main(int argc, char **argv)
{
    if (argc == 2 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0))
        cli::exit_with_usage("psnr <image a> <image b> [-h/--help This help]\n", 0);
    if (argc != 3) {
        sorvane_log_printf(SORVANE_LOG_INFO, "psnr <image a> <image b>\n");
        return 1;
    }
    sorvane_rgb_image a, b;
    // Zeroed so that the frees below get defined structs even if a load fails: when a does not
    // load, b is never touched by the loader.
    std::memset(&a, 0, sizeof(a));
    std::memset(&b, 0, sizeof(b));
    // Becomes 0 only after the result is printed and standard output has taken it.
    int status = 1;
    sorvane_rgb_psnr psnr;
    if (!sorvane_rgb_image_load(argv[1], &a)) {
        sorvane_log_printf(SORVANE_LOG_INFO, "Failed to load image %s.\n", argv[1]);
    } else if (!sorvane_rgb_image_load(argv[2], &b)) {
        sorvane_log_printf(SORVANE_LOG_INFO, "Failed to load image %s.\n", argv[2]);
    } else if (!sorvane_rgb_image_psnr(&psnr, &a, &b, a.bits)) {
        sorvane_log_printf(SORVANE_LOG_INFO, "Images differ in size: %zux%zu and %zux%zu.\n",
                           a.width, a.height, b.width, b.height);
    } else {
        std::printf("PSNR (dB) || R: %.1f, G: %.1f, B: %.1f\n", psnr.r, psnr.g, psnr.b);
        status = cli::results_written() ? 0 : 1;
    }
    sorvane_rgb_image_free(&a);
    sorvane_rgb_image_free(&b);
    return status;
}
