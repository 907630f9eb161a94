#include <getopt.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "commands.h"
#include "frame_pipeline.h"
#include "io.h"
#include "options.h"
#include "sorvane/log.h"
#include "sorvane/sorvane_format_decoder.h"
#include "sorvane/sorvane_format_encoder.h"
#include "sorvane/timer.h"
#include "y4m.h"

namespace
{

const char usage[] =
    "sorvane encode [-q/--quiet] [-Q/--quant VBR quant] [-S/--slice-height slice height] "
    "[-s/--size widthxheight] [-f/--pix_fmt format] [-m/--colormatrix <bt601|bt709 (default)>] "
    "[--filter apply prefilter/postfilter] [-t/--threads num threads] [--fps num/den or num] "
    "[-r/--rate rate (0 to 1)] [-o/--output SOQ video output] [-i/--input raw YUV input] "
    "[-h/--help This help]\n"
    "\tFormats: yuv444p yuv422p yuv444p10 yuv422p10 yuv444p12 yuv422p12 gbrp gbrp10\n"
    "\tTuning: [--tune default|psnr|psnr-fast] [--fixed-slice-budgets]\n"
    "\tAlso: [-b/--bitrate bit/s, k/M/G: the budget at the frame rate of --fps or the y4m header; "
    "the later of -r and -b decides] [-P/--precinct precinct samples] "
    "[-D/--decompositions wavelet levels] [--slice_height as -S] [--stats file: a record per "
    "frame, CSV or JSON Lines for .jsonl]\n"
    "\tFormats also by FFmpeg's names: yuv444p10le yuv422p10le yuv444p12le yuv422p12le "
    "gbrp10le; -i takes y4m too\n";

// Long options without a letter.
constexpr int stats_option = 0x100;

struct settings {
    std::string format_name, matrix_name;
    bool have_format = false, have_matrix = false, have_size = false;
    uint32_t width = 0, height = 0;
    cli::codec_settings codec;
    bool quiet = false;
    sorvane_format_ratio fps = {0, 0};
    std::string input, output, stats;
    bool have_input = false, have_output = false;
};

// "N/D" or "N", decimal, both terms positive.
bool parse_fps(const char *text, sorvane_format_ratio *fps)
{
    const char *slash = std::strchr(text, '/');
    const std::string num = slash ? std::string(text, slash) : std::string(text);
    uint64_t n, d = 1;
    // "30000/1001" gives n = 30000 and d = 1001, while "25" has no slash and leaves d at 1. On
    // failure *fps keeps its old value, as it is assigned only after both terms have passed.
    if (!cli::parse_unsigned(num.c_str(), UINT32_MAX, &n, 10) ||
        (slash && !cli::parse_unsigned(slash + 1, UINT32_MAX, &d, 10)) || n == 0 || d == 0)
        return false;
    *fps = {static_cast<uint32_t>(n), static_cast<uint32_t>(d)};
    return true;
}

settings parse(int argc, char **argv)
{
    settings s;
    cli::parse_codec_command(argc, argv, "f:m:s:i:o:qb:",
                             {
                                 {"pix_fmt", required_argument, nullptr, 'f'},
                                 {"colormatrix", required_argument, nullptr, 'm'},
                                 {"size", required_argument, nullptr, 's'},
                                 {"input", required_argument, nullptr, 'i'},
                                 {"output", required_argument, nullptr, 'o'},
                                 {"quiet", no_argument, nullptr, 'q'},
                                 {"fps", required_argument, nullptr, 'R'},
                                 {"bitrate", required_argument, nullptr, 'b'},
                                 {"stats", required_argument, nullptr, stats_option},
                             },
                             &s.codec, usage, [&](int c, const char *arg) {
                                 switch (c) {
                                 case 'f':
                                     s.format_name = arg;
                                     s.have_format = true;
                                     return true;
                                 case 'm':
                                     s.matrix_name = arg;
                                     s.have_matrix = true;
                                     return true;
                                 case 's':
                                     s.have_size = true;
                                     return cli::size_option(arg, &s.width, &s.height);
                                 case 'i':
                                     s.input = arg;
                                     s.have_input = true;
                                     return true;
                                 case 'o':
                                     s.output = arg;
                                     s.have_output = true;
                                     return true;
                                 case 'q':
                                     s.quiet = true;
                                     cli::start_quiet_run();
                                     return true;
                                 case 'R':
                                     if (parse_fps(arg, &s.fps))
                                         return true;
                                     sorvane_log_printf(SORVANE_LOG_ERROR,
                                                        "Bad frame rate %s: give N/D or N in "
                                                        "positive whole numbers, such as "
                                                        "30000/1001 or 25.\n",
                                                        arg);
                                     return false;
                                 case 'b':
                                     s.codec.rate_given = true;
                                     if (cli::parse_bitrate(arg, &s.codec.bitrate))
                                         return true;
                                     sorvane_log_printf(SORVANE_LOG_ERROR,
                                                        "Bad bit rate %s: give bit/s, with k, M or "
                                                        "G for thousands, millions or billions "
                                                        "(500k, 20M, 1.5G).\n",
                                                        arg);
                                     return false;
                                 case stats_option:
                                     s.stats = arg;
                                     return true;
                                 default:
                                     return false;
                                 }
                             });
    if (optind < argc)
        cli::exit_with_usage(usage, 1);
    // Tuned frames are the same for every thread count, so they may take every core; frames
    // of the default tuning depend on it, so their count stays what -t says.
    if (!s.codec.threads_given && s.codec.tuning.tune != SORVANE_FORMAT_ENCODER_TUNE_DEFAULT)
        s.codec.threads = cli::available_cores();
    return s;
}

// Does not return, so encode_main can go on after the call as if the value were present.
void missing(const char *message)
{
    sorvane_log_printf(SORVANE_LOG_INFO, "%s", message);
    cli::exit_with_usage(usage, 1);
}

// The length field holds 32 bits, so size must fit in them; encode_frames refuses larger budgets
// before any frame is coded. The two writes are separate, and a failure can leave part of a record
// in out.
bool write_record(FILE *out, const uint8_t *frame, size_t size)
{
    uint8_t length[4];
    sorvane_write32_be(length, static_cast<uint32_t>(size));
    if (cli::write_all(out, length, 4) && cli::write_all(out, frame, size))
        return true;
    sorvane_log_printf(SORVANE_LOG_INFO, "Failed to write! (Disk full?)\n");
    return false;
}

// The fewest bytes in which frames of the settings codec and o, with the chroma siting,
// code: budget when it is far above a frame header's and its slices' least, else the larger
// of budget and that least.
uint64_t smallest_frame(const cli::codec_settings &codec, const sorvane_format_encoder_options &o,
                        sorvane_format_chroma_siting siting, uint64_t budget)
{
    const uint64_t slices = (uint64_t{o.height} + o.slice_height - 1) / o.slice_height;
    if (budget > sorvane_format_encoder_header_size(&o) + slices * 4096)
        return budget;
    return std::max<uint64_t>(budget,
                              sorvane_format_encoder_least_frame_size(&o, &codec.tuning, siting));
}

// Codes the frames of in, raw or y4m as start tells, into records of out; false (after a
// message) when a frame or the set-up failed.
// A semi-planar input (sp not null) is made planar, frame by frame, before it is coded.
bool encode_frames(const settings &s, sorvane_format_format format, const cli::video_start &start,
                   const cli::semi_planar *sp, FILE *in, FILE *out, cli::stats_file &stats)
{
    sorvane_format_encoder_options o = cli::encoder_options(s.codec, format, s.width, s.height);
    o.frame_rate = s.fps;
    o.sample_aspect_ratio = start.header.aspect;
    cli::encoder_ptr enc = cli::new_encoder(s.codec, o);
    if (!enc || !sorvane_format_encoder_set_chroma_siting(enc.get(), start.header.siting)) {
        sorvane_log_printf(SORVANE_LOG_INFO, "Failed to init encoder.\n");
        return false;
    }
    cli::raw_layout raw;
    const uint64_t bits = sorvane_format_to_bits(format);
    if (!cli::raw_layout_of(format, s.width, s.height, &raw)) {
        sorvane_log_printf(SORVANE_LOG_INFO, "Frame size too large.\n");
        return false;
    }
    // Samples per pixel, in halves: 6 for 4:4:4, 4 for 4:2:2, 3 for 4:2:0.
    const unsigned halves = raw.subsample ? (raw.vertical_subsample ? 3 : 4) : 6;
    const uint64_t frame_size_raw =
        (static_cast<uint64_t>(s.width) * s.height * bits * halves) >> 4;
    // A bit rate gives each frame its share of a second, as the encoder element does.
    const double budget = s.codec.bitrate
                              ? static_cast<double>(s.codec.bitrate) / 8.0 * s.fps.den / s.fps.num
                              : static_cast<double>(frame_size_raw) * s.codec.rate;
    // Frame lengths travel as 32-bit numbers.
    if (frame_size_raw > UINT32_MAX || budget >= 4294967296.0) {
        sorvane_log_printf(SORVANE_LOG_INFO, "Frame size too large.\n");
        return false;
    }
    uint32_t frame_size = static_cast<uint32_t>(budget);
    // At the default rate every picture codes: one too small for its frame header and the
    // least of its slices gets the fewest bytes that hold them, and the run says so once.
    if (!s.codec.rate_given) {
        const uint64_t least = smallest_frame(s.codec, o, start.header.siting, frame_size);
        if (least > frame_size) {
            sorvane_log_printf(SORVANE_LOG_WARN,
                               "[Encoder]: The default rate gives a %ux%u picture %" PRIu32
                               " bytes a frame, too few to code it; each frame gets %" PRIu64
                               ", the fewest that code it (-r or -b sets the budget).\n",
                               s.width, s.height, frame_size, least);
            frame_size = static_cast<uint32_t>(least);
        }
    }
    if (!cli::budget_holds_header(frame_size, o, SORVANE_LOG_INFO))
        return false;
    constexpr unsigned slots = cli::pipeline_slots;
    cli::frame_buffer encoded, input, planar;
    // Each input slot starts on a page boundary: copying into a buffer that is not
    // page-aligned runs at a fraction of the speed.
    constexpr size_t page = 4096, frame_align = 64;
    const size_t slot_bytes = (raw.frame_size + page - 1) / page * page;
    if (!encoded.reserve(slots * static_cast<size_t>(frame_size)) ||
        !input.reserve(slots * slot_bytes + page) || (sp && !planar.reserve(slots * slot_bytes))) {
        sorvane_log_printf(SORVANE_LOG_INFO, "Failed to allocate buffers.\n");
        return false;
    }
    uint8_t *const frames = reinterpret_cast<uint8_t *>(
        (reinterpret_cast<uintptr_t>(input.data()) + page - 1) & ~uintptr_t{page - 1});
    const unsigned processors = cli::available_cores();
    cli::frame_reader reader(in, start.raw_bytes,
                             cli::mapped_input_kept(s.codec.threads, processors));
    // With processors to spare, each frame's pages are mapped in while the one before is
    // coded. Only with at most half of them coding: mapping in a frame takes one thread
    // about as long as six workers take to code it, and a thread that falls behind only
    // competes with the workers faulting in the same pages.
    const bool map_ahead = s.codec.threads <= (processors + 1) / 2;
    const std::string name = cli::stream_name(s.input);
    uint64_t frames_read = 0;
    if (!s.quiet)
        sorvane_log_printf(SORVANE_LOG_INFO, "[Encoder]: Allocating %u bytes per frame.\n",
                           frame_size);
    // The planes of each slot's frame: in the slot, or in the mapped input file (or made
    // planar from there); and where the frame was read.
    const uint8_t *bufs[slots][3];
    const uint8_t *taken[slots] = {};
    const size_t strides[3] = {raw.luma_stride, raw.chroma_stride, raw.chroma_stride};
    auto coded = [&](unsigned slot) {
        return encoded.data() + static_cast<size_t>(slot) * frame_size;
    };
    size_t coded_size[slots] = {};
    bool slot_used[slots] = {};

    const int64_t start_time = sorvane_timer_get_nsec();
    int64_t current_time = start_time;
    uint64_t total_frames = 0, total_size = 0, total_in_size = 0;
    bool failed = false, progress_shown = false;
    cli::run_totals written;
    // The frame rate the frames carry (the encoder's own when none is given), from the first.
    sorvane_format_ratio stream_rate = {0, 0};
    // The frame numbered total_frames was refused or could not be coded.
    auto frame_failed = [&] {
        sorvane_log_printf(SORVANE_LOG_INFO, "Failed to encode frame %" PRIu64 ".\n", total_frames);
        failed = true;
    };
    cli::run_frame_pipeline({
        .read =
            [&](unsigned slot) {
                cli::y4m_marker marker = cli::y4m_marker::frame;
                if (start.y4m)
                    marker = cli::read_y4m_marker(
                        [&](void *data, size_t n) { return reader.read(data, n); }, name,
                        frames_read);
                size_t got = 0;
                if (marker == cli::y4m_marker::frame) {
                    // A frame in the file at the alignment of a slot is coded where it lies.
                    const uint8_t *base = reader.take_mapped(raw.frame_size, frame_align);
                    if (base) {
                        got = raw.frame_size;
                        if (map_ahead)
                            reader.map_ahead(base, raw.frame_size);
                    } else {
                        base = frames + slot * slot_bytes;
                        got = reader.read(frames + slot * slot_bytes, raw.frame_size);
                    }
                    taken[slot] = base;
                    if (sp && got == raw.frame_size) {
                        uint8_t *made = planar.data() + slot * slot_bytes;
                        cli::semi_planar_to_planar(raw, base, made);
                        base = made;
                    }
                    bufs[slot][0] = base;
                    bufs[slot][1] = base + raw.luma_size;
                    bufs[slot][2] = base + raw.luma_size + raw.chroma_size;
                }
                if (got == raw.frame_size) {
                    frames_read++;
                    total_in_size += frame_size_raw;
                    // The workers write the coded frame into its slot all at once: the
                    // slot's pages are made before its first frame, by this thread (a run
                    // of one frame makes none for the other slot).
                    if (!slot_used[slot])
                        encoded.make_pages(static_cast<size_t>(slot) * frame_size, frame_size);
                    slot_used[slot] = true;
                    return cli::frame_read::frame;
                }
                if (reader.failed()) {
                    sorvane_log_printf(SORVANE_LOG_INFO, "Failed to read input file %s.\n",
                                       s.input.c_str());
                    failed = true;
                } else if (marker == cli::y4m_marker::damaged) {
                    failed = true;
                } else if (reader.cut()) {
                    sorvane_log_printf(SORVANE_LOG_ERROR,
                                       "%s: the input file was cut short while it was read, at "
                                       "frame %" PRIu64 ".\n",
                                       name.c_str(), frames_read);
                    failed = true;
                } else if (start.y4m && marker == cli::y4m_marker::frame) {
                    cli::report_cut_y4m_frame(name, frames_read, got, raw.frame_size);
                    failed = true;
                } else if (got) {
                    sorvane_log_printf(SORVANE_LOG_WARN,
                                       "[Encoder]: Ignoring %zu bytes at the end of the input: "
                                       "not a whole frame of %zu bytes.\n",
                                       got, raw.frame_size);
                }
                return cli::frame_read::end;
            },
        .start =
            [&](unsigned slot) {
                if (sorvane_format_encoder_process_frame_async(enc.get(), bufs[slot], strides,
                                                               coded(slot), frame_size))
                    return cli::frame_start::started;
                frame_failed();
                return cli::frame_start::stopped;
            },
        .finish =
            [&](unsigned slot) {
                coded_size[slot] = sorvane_format_encoder_process_frame_wait(enc.get());
                if (coded_size[slot] == 0) {
                    frame_failed();
                    return false;
                }
                total_frames++;
                current_time = sorvane_timer_get_nsec();
                total_size += coded_size[slot];
                return true;
            },
        .write =
            [&](unsigned slot) {
                reader.release_mapped(taken[slot], raw.frame_size);
                if (!write_record(out, coded(slot), coded_size[slot])) {
                    failed = true;
                    return false;
                }
                if (!written.frames) {
                    sorvane_format_decoder_frame_params params;
                    std::memset(&params, 0, sizeof(params));
                    if (sorvane_format_decoder_parse_header(&params, coded(slot), coded_size[slot]))
                        stream_rate = params.frame_rate;
                }
                const double pixels = static_cast<double>(s.width) * s.height;
                stats.record(written.frames, {static_cast<double>(coded_size[slot]),
                                              static_cast<double>(coded_size[slot]) * 8 / pixels});
                written.add(coded_size[slot], s.width, s.height, stream_rate);
                return true;
            },
        .progress =
            [&] {
                if (s.quiet || !total_frames || !cli::progress_to_terminal())
                    return;
                progress_shown = true;
                const double elapsed = static_cast<double>(current_time - start_time);
                sorvane_log_printf(SORVANE_LOG_INFO,
                                   "\r[Encoder]: FPS: %8.3f, Encoding Time: %8.3f s, Encoded size: "
                                   "%10.3f MiB (%.3f %%)",
                                   static_cast<double>(total_frames) * 1e9 / elapsed, elapsed / 1e9,
                                   static_cast<double>(total_size) / 1048576.0,
                                   static_cast<double>(total_size) * 100.0 /
                                       static_cast<double>(total_in_size));
            },
    });
    // The workers end before the buffers are given back: with no other thread left, that
    // interrupts no other processor to flush its view of them.
    enc.reset();
    if (progress_shown)
        sorvane_log_printf(SORVANE_LOG_INFO, "\n");
    if (!s.quiet)
        cli::log_run_summary("[Encoder]", written, start_time, sorvane_timer_get_nsec());
    return !failed;
}

// Takes size, format and frame rate from a y4m header, which the options must agree with;
// false after a message.
bool take_y4m_header(const cli::y4m_header &h, const std::string &name, settings &s,
                     sorvane_format_format *format)
{
    // A null matrix stands for an option that was not given.
    const char *matrix = s.have_matrix ? s.matrix_name.c_str() : nullptr;
    cli::picture_choice choice;
    if (s.have_format)
        choice.format_name = s.format_name;
    // choice goes in with what the options say, and the size to use is read back from it after the
    // call.
    choice.have_size = s.have_size;
    choice.width = s.width;
    choice.height = s.height;
    if (!cli::take_y4m_picture(h, name, matrix, choice))
        return false;
    // Compares the fractions by cross-multiplying in 64 bits, which needs no rounding and cannot
    // overflow. 30000/1001 and 60000/2002 agree, as both products are 60,060,000. The check is
    // skipped when either side has no rate.
    if (s.fps.num && h.frame_rate.num &&
        uint64_t{s.fps.num} * h.frame_rate.den != uint64_t{h.frame_rate.num} * s.fps.den) {
        sorvane_log_printf(SORVANE_LOG_INFO,
                           "[Y4M]: %s: the header says %" PRIu32 ":%" PRIu32
                           " frames per second but --fps says %" PRIu32 "/%" PRIu32 ".\n",
                           name.c_str(), h.frame_rate.num, h.frame_rate.den, s.fps.num, s.fps.den);
        return false;
    }
    // Without a rate in the header, the one from --fps stands, or 0/0 when that is missing too.
    if (h.frame_rate.num)
        s.fps = h.frame_rate;
    s.width = choice.width;
    s.height = choice.height;
    *format = sorvane_format_parse(h.layout, matrix);
    return true;
}

} // namespace

int encode_main(int argc, char **argv)
{
    settings s = parse(argc, argv);
    const char *matrix = s.have_matrix ? s.matrix_name.c_str() : nullptr;
    sorvane_format_format format = SORVANE_FMT_UNKNOWN;
    // A semi-planar layout is made planar before it is coded; other names are the formats'.
    cli::semi_planar sp;
    const bool semi = s.have_format && cli::semi_planar_of(s.format_name.c_str(), matrix, &sp);
    if (semi)
        format = sp.planar;
    else if (s.have_format)
        format = cli::parse_format_name(s.format_name, matrix);
    // Any other matrix means BT.709, as it always has; the name is only questioned.
    if (s.have_matrix && s.matrix_name != "bt601" && s.matrix_name != "bt709")
        sorvane_log_printf(SORVANE_LOG_WARN,
                           "Unknown colour matrix %s; the matrices are bt601 and bt709: the frames "
                           "say BT.709.\n",
                           s.matrix_name.c_str());
    // A y4m input names its own format, so only a format given and unknown ends here.
    if (s.have_format && format == SORVANE_FMT_UNKNOWN)
        cli::exit_with_usage(usage, 1);
    if (!s.have_input)
        missing("Missing input file.\n");
    if (!s.have_output)
        missing("Missing output file.\n");

    cli::file in = cli::open_input_file(s.input);
    if (!in)
        return 1;
    const std::string name = cli::stream_name(s.input);
    cli::video_start start;
    if (!cli::read_video_start(in.get(), name, &start))
        return 1;
    if (start.y4m) {
        if (!take_y4m_header(start.header, name, s, &format))
            return 1;
    } else {
        if (format == SORVANE_FMT_UNKNOWN)
            missing("Missing --pix_fmt.\n");
        if (s.width == 0 || s.height == 0)
            missing("Missing --size.\n");
    }
    if (s.codec.bitrate && !s.fps.num) {
        sorvane_log_printf(SORVANE_LOG_ERROR,
                           "A bit rate needs a frame rate: give --fps, or y4m input whose header "
                           "has one (F), or give -r instead of -b.\n");
        return 1;
    }
    cli::stats_file stats;
    if (!s.stats.empty() && !stats.open(s.stats, {{"frame", 0}, {"bytes", 0}, {"bpp", 6}}))
        return 1;
    cli::file out = cli::open_output_file(s.output);
    if (!out)
        return 1;
    bool failed = !cli::write_all(out.get(), "SOQ1", 4);
    if (failed)
        sorvane_log_printf(SORVANE_LOG_INFO, "Failed to write! (Disk full?)\n");
    if (!encode_frames(s, format, start, semi && !start.y4m ? &sp : nullptr, in.get(), out.get(),
                       stats))
        failed = true;
    if (!stats.close())
        failed = true;
    if (!out.close() && !failed) {
        sorvane_log_printf(SORVANE_LOG_INFO, "Failed to write! (Disk full?)\n");
        failed = true;
    }
    return failed ? 1 : 0;
}
