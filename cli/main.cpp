#include "sorvane/log.h"

// A literal, so that a log callback receives the text itself as its format.
#define SORVANE_USAGE                                                                              \
    "sorvane <program> args...\n\tAvailable programs: test psnr psnr_video ssim_video encode "     \
    "decode interleave gray rtp_send rtp_recv\n"

int main(int argc, char **argv)
{
    // POSIX streams are untranslated, so binary mode needs no switch here.
    (void)argc;
    (void)argv;
    // No subcommand is available yet: every invocation is a usage error.
    sorvane_log_printf(SORVANE_LOG_INFO, SORVANE_USAGE);
    return 1;
}
