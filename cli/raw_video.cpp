#include "raw_video.h"

#include <getopt.h>

#include "options.h"
#include "sorvane/log.h"

namespace cli
{

namespace
{

[[noreturn]] void missing(const char *message, const char *usage)
{
    sorvane_log_printf(SORVANE_LOG_INFO, "%s", message);
    exit_with_usage(usage, 1);
}

} // namespace

slice_job start_slice_job(int argc, char **argv, const char *usage)
{
    static const option long_options[] = {
        {"help", no_argument, nullptr, 'h'},
        {"pix_fmt", required_argument, nullptr, 'f'},
        {"size", required_argument, nullptr, 's'},
        {"input", required_argument, nullptr, 'i'},
        {"output", required_argument, nullptr, 'o'},
        {"slice_height", required_argument, nullptr, 'S'},
        {nullptr, 0, nullptr, 0},
    };
    slice_job job;
    std::string input, output;
    bool have_input = false, have_output = false;
    int c;
    while ((c = getopt_long(argc, argv, "hf:s:i:o:S:", long_options, nullptr)) != -1) {
        switch (c) {
        case 'h':
            exit_with_usage(usage, 0);
        case 'f':
            job.format = sorvane_format_parse(optarg, nullptr);
            break;
        case 's':
            if (!parse_size(optarg, &job.width, &job.height))
                exit_with_usage(usage, 1);
            break;
        case 'i':
            input = optarg;
            have_input = true;
            break;
        case 'o':
            output = optarg;
            have_output = true;
            break;
        case 'S':
            job.slice_height = unsigned_or_usage(optarg, usage);
            break;
        default:
            exit_with_usage(usage, 1);
        }
    }
    if (optind < argc || job.format == SORVANE_FMT_UNKNOWN)
        exit_with_usage(usage, 1);
    if (!have_input)
        missing("Missing input file.\n", usage);
    if (!have_output)
        missing("Missing output file.\n", usage);
    if (job.width == 0 || job.height == 0)
        missing("Missing --size.\n", usage);
    // Slices are rounded with a mask, so only powers of two make sense.
    if (job.slice_height == 0 || (job.slice_height & (job.slice_height - 1)))
        missing("Slice height must be a power of two.\n", usage);
    job.padded_height = (static_cast<size_t>(job.height) + job.slice_height - 1) &
                        ~static_cast<size_t>(job.slice_height - 1);
    if (!raw_layout_of(job.format, job.width, static_cast<uint32_t>(job.padded_height), &job.raw) ||
        !raw_layout_of(job.format, job.width, job.height, &job.raw)) {
        sorvane_log_printf(SORVANE_LOG_INFO, "Failed to allocate buffers.\n");
        std::exit(1);
    }
    job.in = open_input(input);
    if (!job.in) {
        sorvane_log_printf(SORVANE_LOG_INFO, "Failed to open input file %s.\n", input.c_str());
        std::exit(1);
    }
    job.out = open_output(output);
    if (!job.out) {
        sorvane_log_printf(SORVANE_LOG_INFO, "Failed to open output file %s.\n", output.c_str());
        std::exit(1);
    }
    return job;
}

int finish_slice_job(slice_job &job, bool failed)
{
    close_stream(job.in);
    if (!close_stream(job.out))
        failed = true;
    if (failed)
        sorvane_log_printf(SORVANE_LOG_INFO, "Failed to write! (Disk full?)\n");
    return failed ? 1 : 0;
}

} // namespace cli
