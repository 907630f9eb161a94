/*
 * Turns a command line into a filled slice_job and drives a caller-supplied callback over it, one
 * frame per call. Options are parsed and checked first, then the plane layout is computed from
 * format and size, and the per-plane strides and line counts are derived from that layout. Only
 * then are the files opened, the padding allocated and the loop started. The callback's last
 * result, the closing of the output and any allocation failure together decide the exit status.
 */
#include "raw_video.h"

#include <getopt.h>

#include <new>
#include <string>

#include "options.h"
#include "sorvane/log.h"
#include "sorvane/sorvane_common.h"

namespace cli
{

namespace
{

[[noreturn]] void missing(const char *message, const char *usage)
{
    sorvane_log_printf(SORVANE_LOG_INFO, "%s", message);
    exit_with_usage(usage, 1);
}

// The settings after the options; usage errors end the process.
slice_job parse_slice_job(int argc, char **argv, const char *usage, std::string &input,
                          std::string &output)
{
    static const option long_options[] = {
        {"help", no_argument, nullptr, 'h'},
        {"pix_fmt", required_argument, nullptr, 'f'},
        {"size", required_argument, nullptr, 's'},
        {"input", required_argument, nullptr, 'i'},
        {"output", required_argument, nullptr, 'o'},
        {"slice_height", required_argument, nullptr, 'S'},
        {"slice-height", required_argument, nullptr, 'S'},
        {nullptr, 0, nullptr, 0},
    };
    slice_job job;
    bool have_input = false, have_output = false;
    int c;
    // The usage texts name the format -p; -f is the letter of the other commands.
    while ((c = getopt_long(argc, argv, "hf:p:s:i:o:S:", long_options, nullptr)) != -1) {
        switch (c) {
        case 'h':
            exit_with_usage(usage, 0);
        case 'f':
        case 'p': {
            semi_planar sp;
            // sp is read only when the name was recognised as semi-planar. The job then carries
            // the planar counterpart as its format, with semi recording how the raw frames are
            // stored.
            job.semi = semi_planar_of(optarg, nullptr, &sp);
            job.format = job.semi ? sp.planar : parse_format_name(optarg, nullptr);
            break;
        }
        case 's':
            if (!size_option(optarg, &job.width, &job.height))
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
            job.slice_height = unsigned_or_usage("-S/--slice-height", optarg, usage);
            break;
        default:
            exit_with_usage(usage, 1);
        }
    }
    // Leftover positional arguments are refused. The format still has its UNKNOWN default when no
    // -p or -f was given, so this catches that too.
    if (optind < argc || job.format == SORVANE_FMT_UNKNOWN)
        exit_with_usage(usage, 1);
    if (!have_input)
        missing("Missing input file.\n", usage);
    if (!have_output)
        missing("Missing output file.\n", usage);
    if (job.width == 0 || job.height == 0)
        missing("Missing --size.\n", usage);
    // Slices are rounded with a mask, so only powers of two make sense; the codec's slices
    // have at most 16 lines.
    if (job.slice_height == 0 || (job.slice_height & (job.slice_height - 1)))
        missing("Slice height must be a power of two.\n", usage);
    if (job.slice_height > SORVANE_MAX_LINES)
        missing("Slice height must not exceed 16.\n", usage);
    return job;
}

} // namespace

int run_slice_job(int argc, char **argv, const char *usage,
                  const std::function<frame_result(slice_job &)> &per_frame)
{
    std::string input, output;
    slice_job job = parse_slice_job(argc, argv, usage, input, output);
    if (!raw_size_in_range(job.width, job.height))
        return 1;
    // A slice of 4:2:0 holds half as many lines of each chroma plane as of luma.
    if (sorvane_format_to_vertical_subsample(job.format) && job.slice_height < 2)
        missing("Slice height must be at least 2 for 4:2:0 video.\n", usage);
    // The kernels the library picks for the semi-planar rows change no byte, so the library
    // starts without announcing them.
    if (job.semi)
        start_library_quietly();
    if (!raw_layout_of(job.format, job.width, job.height, &job.raw)) {
        sorvane_log_printf(SORVANE_LOG_INFO, "Failed to allocate buffers.\n");
        return 1;
    }
    // These describe the planar layout even when job.semi is set, since job.format is then the
    // planar counterpart.
    job.strides[0] = job.raw.luma_stride;
    job.strides[1] = job.strides[2] = job.raw.chroma_stride;
    job.lines[0] = job.height;
    job.lines[1] = job.lines[2] = job.raw.chroma_lines;
    job.slice_lines[0] = job.slice_height;
    // With a subsample shift of 1, a slice of 16 luma lines has 8 chroma lines. The earlier
    // minimum of 2 keeps this from becoming 0.
    job.slice_lines[1] = job.slice_lines[2] = job.slice_height >> job.raw.vertical_subsample;
    file in = open_input_file(input);
    if (!in)
        return 1;
    file out = open_output_file(output);
    if (!out)
        return 1;
    // The job only borrows these pointers; in and out own the files for the rest of this function.
    job.in = in.get();
    job.out = out.get();
    // If an allocation throws, r stays at end or more, so it is not mistaken for a failed write.
    frame_result r = frame_result::end;
    bool allocated = true;
    try {
        // Resizing an empty vector fills it with zeros. It sits inside the try because it can run
        // out of memory, as can the callback.
        job.padding.resize(job.slice_height * job.raw.luma_stride);
        while ((r = per_frame(job)) == frame_result::more) {
        }
    } catch (const std::bad_alloc &) {
        sorvane_log_printf(SORVANE_LOG_INFO, "Failed to allocate buffers.\n");
        allocated = false;
    }
    bool failed = r == frame_result::failed;
    // Closed explicitly because buffered bytes may only reach the disk here, so a write error can
    // still surface after the last frame.
    if (!out.close())
        failed = true;
    if (failed)
        sorvane_log_printf(SORVANE_LOG_INFO, "Failed to write! (Disk full?)\n");
    return failed || !allocated ? 1 : 0;
}

// Returns end even for a partial frame, so trailing bytes give a warning but do not by themselves
// make the exit status 1.
frame_result end_of_input(size_t got)
{
    if (got)
        sorvane_log_printf(SORVANE_LOG_WARN,
                           "Ignoring %zu bytes at the end of the input: not a whole frame.\n", got);
    return frame_result::end;
}

} // namespace cli
