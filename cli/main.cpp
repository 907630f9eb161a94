#include <csignal>
#include <cstdio>
#include <cstring>

#include "commands.h"
#include "io.h"
#include "options.h"
#include "sorvane/log.h"
#include "sorvane/simd.h"
#include "sorvane/timer.h"
#include "sorvane/version.h"

namespace
{

// A literal, so that a log callback receives the text itself as its format.
#define SORVANE_USAGE                                                                              \
    "sorvane <program> args...\n\tAvailable programs: test psnr psnr_video ssim_video encode "     \
    "decode interleave gray rtp_send rtp_recv\nsorvane -V|--version\n"

struct command {
    const char *name;
    int (*main)(int, char **);
    bool timer_report;
};

// Compared in this order; a subcommand joins the table once it exists.
const command commands[] = {
    {"test", test_main, true},
    {"psnr", psnr_main, true},
    {"psnr_video", psnr_video_main, true},
    {"ssim_video", ssim_video_main, true},
    {"encode", encode_main, true},
    {"decode", decode_main, true},
    {"interleave", interleave_main, true},
    {"deinterleave", deinterleave_main, true},
    {"gray", gray_main, true},
    {"rtp_send", rtp_send_main, false},
    {"rtp_recv", rtp_recv_main, false},
};

// The program's own version, the library's it runs with and the kernels that library selected.
int print_version()
{
    // Only the three lines.
    cli::start_library_quietly();
    std::printf("sorvane %s\nlibrary %s\nkernels %s\n", SORVANE_VERSION_STRING, sorvane_version(),
                sorvane_simd_name());
    return cli::results_written() ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    // POSIX streams are untranslated, so binary mode needs no switch here. A reader that
    // goes away, or a file size limit, makes writes fail with an error the commands report
    // instead of a signal that ends the process unexplained.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
    if (argc >= 2) {
        if (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "-V") == 0)
            return print_version();
        for (const command &c : commands) {
            if (std::strcmp(argv[1], c.name) != 0)
                continue;
            const int status = c.main(argc - 1, argv + 1);
            if (c.timer_report && !cli::quiet_run())
                sorvane_timer_log();
            return status;
        }
    }
    sorvane_log_printf(SORVANE_LOG_INFO, SORVANE_USAGE);
    return 1;
}
