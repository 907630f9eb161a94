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
    const char *summary; // for --help
};

// Compared in this order; a subcommand joins the table once it exists.
const command commands[] = {
    {"test", test_main, true, "the self-tests, then PNG or TIFF images coded at a rate"},
    {"psnr", psnr_main, true, "the PSNR of two PNG or TIFF images"},
    {"psnr_video", psnr_video_main, true, "the PSNR of two raw or y4m videos, frame by frame"},
    {"ssim_video", ssim_video_main, true, "the SSIM of two raw or y4m videos, frame by frame"},
    {"encode", encode_main, true, "raw or y4m video into a SOQ file"},
    {"decode", decode_main, true, "a SOQ file into raw or y4m video"},
    {"interleave", interleave_main, true, "raw video rewritten slice by slice"},
    {"deinterleave", deinterleave_main, true, "what interleave wrote, back to raw video"},
    {"gray", gray_main, true, "raw video of mid-level frames"},
    {"rtp_send", rtp_send_main, false, "an MPEG transport stream sent as RTP over UDP"},
    {"rtp_recv", rtp_recv_main, false, "an MPEG transport stream received from RTP over UDP"},
};

// The usage text, then each subcommand, on standard output as a help text is.
int print_help()
{
    std::printf("%s%s", SORVANE_USAGE, "sorvane -h|--help\n\nPrograms:\n");
    for (const command &c : commands)
        std::printf("  %-13s%s\n", c.name, c.summary);
    std::printf("\nsorvane <program> -h lists the options of a program.\n");
    return cli::results_written() ? 0 : 1;
}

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
        if (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)
            return print_help();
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
