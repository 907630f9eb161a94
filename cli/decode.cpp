/*
 * Decodes a SOQ container to raw or y4m pictures. The entry point at the end checks the options,
 * opens the files and hands both streams to the loop. That loop gives the frame pipeline callbacks
 * that share one set of slots by index: a record is read and its header checked, decoding is
 * started, waited for, and the picture written. The decoder and the y4m header are both made from
 * the first usable frame, so the reading step has to settle them before anything is decoded. One
 * sticky failure flag gathers all reported damage and becomes the exit status.
 */
#include <getopt.h>

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "commands.h"
#include "decode.h"
#include "frame_pipeline.h"
#include "io.h"
#include "options.h"
#include "sorvane/container.h"
#include "sorvane/log.h"
#include "sorvane/sorvane_format_decoder.h"
#include "sorvane/timer.h"
#include "y4m.h"

namespace
{

const char usage[] = "sorvane decode [-q/--quiet] [-t/--threads num threads] [-o/--output raw "
                     "YUV output] [-i SOQ video input] [-h/--help This help] [--y4m y4m output, "
                     "also for -o name.y4m]\n"
                     "\tAlso: [--input as -i] [-f/--pix_fmt nv12|p010le: frames from 4:2:0 of 8 "
                     "or 10 bits as semi-planar raw video]\n";

struct settings {
    // The pictures are the same for every thread count.
    uint32_t threads = cli::available_cores();
    bool quiet = false, y4m = false;
    std::string input, output, pix_fmt;
    // These record that the option was given, whatever its argument: an empty name passes the
    // missing-file check in decode_main and goes on to the open call.
    bool have_input = false, have_output = false;
};

settings parse(int argc, char **argv)
{
    // Each long option returns the letter of its short form, so one switch serves both. 'Y' is
    // absent from the short option string, so -Y reaches the default case and ends with the usage
    // text.
    static const option long_options[] = {
        {"help", no_argument, nullptr, 'h'},          {"input", required_argument, nullptr, 'i'},
        {"output", required_argument, nullptr, 'o'},  {"threads", required_argument, nullptr, 't'},
        {"quiet", no_argument, nullptr, 'q'},         {"y4m", no_argument, nullptr, 'Y'},
        {"pix_fmt", required_argument, nullptr, 'f'}, {nullptr, 0, nullptr, 0},
    };
    settings s;
    int c;
    while ((c = getopt_long(argc, argv, "hi:o:t:qf:", long_options, nullptr)) != -1) {
        switch (c) {
        case 'h':
            cli::exit_with_usage(usage, 0);
        case 'i':
            s.input = optarg;
            s.have_input = true;
            break;
        case 'o':
            s.output = optarg;
            s.have_output = true;
            break;
        case 't':
            s.threads = cli::unsigned_or_usage("-t/--threads", optarg, usage);
            break;
        case 'q':
            s.quiet = true;
            cli::start_quiet_run();
            break;
        case 'Y':
            s.y4m = true;
            break;
        case 'f':
            s.pix_fmt = optarg;
            break;
        default:
            cli::exit_with_usage(usage, 1);
        }
    }
    // Files are named only through -i and -o, so any word left over after the options is a usage
    // error.
    if (optind < argc)
        cli::exit_with_usage(usage, 1);
    return s;
}

// A buffer that only grows, for a record or a picture; each is reserved when a frame first
// needs it and then written whole.
struct slot {
    cli::frame_buffer buffer{true};
    uint8_t *data = nullptr;
    size_t capacity = 0;
    // Refreshes data and capacity after each successful reserve, because growing may move the
    // bytes; a pointer taken earlier must not be used afterwards. On failure both fields keep
    // their old values. The callers here leave keep at 0, since they fill the buffer anew for
    // every frame.
    bool reserve(size_t n, size_t keep = 0)
    {
        if (!buffer.reserve(n, keep))
            return false;
        data = buffer.data();
        capacity = buffer.capacity();
        return true;
    }
};

// The container's records as the library's reader finds them: straight out of the mapped
// input when it is mapped whole, else out of bytes read ahead, which grow only with the data
// that arrives, so that a damaged length field cannot make a short input claim gigabytes.
class record_source
{
  public:
    // The reader starts at a record, not at the file's start, because decode_stream has already
    // consumed the four magic bytes. A constructor cannot return a failure, so a null reader is
    // reported by the first call of next().
    explicit record_source(cli::frame_reader &in)
        : in_(in), reader_(sorvane_container_reader_new(SORVANE_CONTAINER_AT_RECORD))
    {
    }
    record_source(const record_source &) = delete;
    record_source &operator=(const record_source &) = delete;

    enum class result { frame, skip, end, no_memory };
    // The next frame, bytes skipped or the end. A frame's bytes stay valid as long as the
    // input when mapped() says so, else only until the next call.
    result next(sorvane_container_step *step, const uint8_t **frame)
    {
        if (!reader_)
            return result::no_memory;
        for (;;) {
            // The window is chosen again on each pass: the mapped input if there is one, else the
            // unconsumed tail of ahead_.
            size_t n = 0;
            const uint8_t *window = in_.peek_mapped(&n);
            mapped_ = window != nullptr;
            if (!mapped_) {
                window = ahead_.data() + start_;
                n = ahead_.size() - start_;
            }
            // The fourth argument says that no bytes will follow this window. That holds for a
            // mapped window, and for a read-ahead one once read_ahead() has met the end of the
            // input.
            sorvane_container_reader_next(reader_.get(), window, n, mapped_ || eof_, step);
            switch (step->kind) {
            case SORVANE_CONTAINER_MORE:
                // need counts from the start of the window, so the n bytes already there are
                // subtracted: with n = 1000 and need = 5000, 4000 more are wanted. The loop then
                // offers the longer window again, and may come back here several times for one
                // large record.
                if (!read_ahead(step->need - n))
                    return result::no_memory;
                continue;
            case SORVANE_CONTAINER_FRAME:
            case SORVANE_CONTAINER_SKIP:
                *frame = window + step->frame_offset;
                // For read-ahead bytes only the offset moves. Nothing is erased or resized here,
                // which is what keeps *frame valid until the next call.
                if (mapped_)
                    in_.take_mapped(step->advance, 1);
                else
                    start_ += step->advance;
                return step->kind == SORVANE_CONTAINER_FRAME ? result::frame : result::skip;
            default:
                return result::end;
            }
        }
    }
    bool mapped() const
    {
        return mapped_;
    }

  private:
    // Reads at least want more bytes, or up to the end of the input.
    bool read_ahead(size_t want)
    {
        // Consumed bytes are dropped only when they fill more than half of the buffer, so fewer
        // bytes are moved than are freed. With 100000 bytes held and start_ at 60000, the last
        // 40000 move to the front; at 50000 nothing moves yet.
        if (start_ > ahead_.size() / 2) {
            ahead_.erase(ahead_.begin(), ahead_.begin() + static_cast<std::ptrdiff_t>(start_));
            start_ = 0;
        }
        constexpr size_t least = size_t{64} << 10;
        // A request is at least 64 KiB and at most the larger of 1 MiB and what is already held.
        // If a length field claims 3 GiB, the first calls ask for 1, 1, 2 and 4 MiB, so memory at
        // most doubles beyond data that really arrived. A large want is therefore met over several
        // calls.
        const size_t have = ahead_.size(),
                     ask = std::max(least, std::min(want, std::max(have, size_t{1} << 20)));
        // Only the allocation is guarded; its failure travels through next() as no_memory, and
        // ahead_ keeps its old contents.
        try {
            ahead_.resize(have + ask);
        } catch (const std::bad_alloc &) {
            return false;
        }
        const size_t got = in_.read(ahead_.data() + have, ask);
        // Trims the part that was not filled, so the window never shows bytes that did not come
        // from the input. A short read marks the end; if the input ends exactly at the requested
        // size, the following call reads nothing and marks it then.
        ahead_.resize(have + got);
        eof_ = got < ask;
        return true;
    }

    // Lets the unique_ptr release the library's object with the library's own function.
    struct reader_free {
        void operator()(sorvane_container_reader *r) const
        {
            sorvane_container_reader_free(r);
        }
    };
    cli::frame_reader &in_;
    std::unique_ptr<sorvane_container_reader, reader_free> reader_;
    std::vector<uint8_t> ahead_;
    // Offset in ahead_ of the first byte not yet consumed; it never passes the end of the buffer's
    // data as long as each step advances within its window.
    size_t start_ = 0;
    bool eof_ = false, mapped_ = false;
};

// Maps the format named in a frame header to the one its pictures are written in. The raw layout,
// the y4m header and the decoder's options all use the result, so they agree with each other.
sorvane_format_format output_format(sorvane_format_format coded)
{
    // Frames coded with the reversible transform at 4:4:4 come back as planar GBR.
    if (coded == SORVANE_FMT_YCBCR8_RCT_444)
        return SORVANE_FMT_GBRP8;
    if (coded == SORVANE_FMT_YCBCR10_RCT_444)
        return SORVANE_FMT_GBRP10;
    return coded;
}

} // namespace

namespace cli
{

int decode_stream(FILE *in, FILE *out, unsigned threads, bool quiet, bool y4m,
                  const semi_planar *semi)
{
    uint8_t magic[4];
    // This must come before the frame_reader is built on the same stream, so that the reader
    // begins at the first record.
    if (cli::read_full(in, magic, 4) != 4 || std::memcmp(magic, "SOQ1", 4) != 0) {
        sorvane_log_printf(SORVANE_LOG_INFO, "Didn't find SOQ video in input.\n");
        return 1;
    }

    // Damage is reported and concealed, and every picture that can be decoded is written,
    // but the run then ends with status 1.
    bool failed = false;
    // Stays null until a frame passes the checks in read, because the output format is known only
    // from a frame header. The null test there also serves as the test for the first frame.
    cli::decoder_ptr dec;
    sorvane_format_format dec_format = SORVANE_FMT_UNKNOWN;
    constexpr unsigned slots = cli::pipeline_slots;
    cli::frame_reader reader(in, {}, cli::mapped_input_kept(threads, cli::available_cores()));
    // Index cur ties together the entries of all the per-slot arrays, from read, which fills them,
    // to write, which uses them last. A new per-frame value belongs in such an array and not in a
    // single variable, as several frames can be under way.
    slot coded[slots], picture[slots];
    // Each slot's record: in the mapped input file, or in the slot.
    const uint8_t *record_data[slots] = {};
    size_t coded_size[slots] = {}, picture_size[slots] = {};
    cli::raw_layout layouts[slots];
    // One buffer serves all slots, because it is filled and written out within a single call of
    // the write step.
    std::vector<uint8_t> semi_frame;
    sorvane_format_decoder_frame_params frame_params[slots] = {};
    cli::run_totals written;
    bool progress_shown = false;
    const int64_t start_time = sorvane_timer_get_nsec();
    int64_t current_time = start_time;
    uint64_t total_frames = 0;
    // What the y4m header says, from the first frame; a width of 0 before it is written.
    sorvane_format_decoder_frame_params y4m_stream = {};
    bool y4m_timing_noted = false;
    // This helper and the two after it print their message and set failed, so a caller only has to
    // choose how the loop goes on.
    auto note_truncated = [&](uint64_t record) {
        sorvane_log_printf(SORVANE_LOG_INFO, "Truncated record %" PRIu64 " in input.\n", record);
        failed = true;
    };
    auto note_damage = [&](const sorvane_container_step &step) {
        char text[256];
        sorvane_container_describe(&step, text, sizeof(text));
        sorvane_log_printf(SORVANE_LOG_WARN, "[Container]: Damaged input: %s.\n", text);
        failed = true;
    };
    auto refuse = [&]() {
        sorvane_log_printf(SORVANE_LOG_INFO, "Failed to decode frame.\n");
        failed = true;
    };
    record_source records(reader);
    // Reads the next record into slot cur and readies its picture slot. Damage in the
    // container is reported, and reading goes on at the next frame.
    auto read = [&](unsigned cur) {
        sorvane_container_step step;
        const uint8_t *data = nullptr;
        record_source::result got;
        // Skipped bytes yield no frame, so they are reported here and the loop asks again without
        // using up the slot.
        while ((got = records.next(&step, &data)) == record_source::result::skip) {
            if (step.damage & SORVANE_CONTAINER_DAMAGED_CUT)
                note_truncated(step.record);
            else
                note_damage(step);
        }
        if (got == record_source::result::no_memory) {
            sorvane_log_printf(SORVANE_LOG_INFO, "Failed to allocate buffers.\n");
            failed = true;
            return cli::frame_read::end;
        }
        // The input ends: where it was meant to, or where someone cut the file during the run.
        if (got == record_source::result::end || (step.damage & SORVANE_CONTAINER_DAMAGED_CUT)) {
            // A cut record is the last: it is left out, as a frame cannot be told from its part.
            if (got != record_source::result::end)
                note_truncated(step.record);
            // Asked both at a plain end and at a cut record, since a file shortened during the run
            // can show up as either.
            if (reader.cut()) {
                sorvane_log_printf(SORVANE_LOG_ERROR,
                                   "The input file was cut short while it was read, at record "
                                   "%" PRIu64 ".\n",
                                   step.record);
                failed = true;
            }
            return cli::frame_read::end;
        }
        // A damaged frame header alone the decoder reports, as it does any header it refuses.
        if (step.damage & ~unsigned{SORVANE_CONTAINER_DAMAGED_HEADER})
            note_damage(step);
        // A frame whose damage was just reported still goes on to the decoder; the report and the
        // exit status are the only consequences here.
        const size_t frame_size = step.frame_size;
        // A mapped record is decoded in place. Otherwise it has to be copied, as its bytes last
        // only until the next call of records.next(), which may come before this slot is decoded.
        if (records.mapped()) {
            reader.make_mapped_pages(data, frame_size);
        } else {
            if (!coded[cur].reserve(frame_size)) {
                sorvane_log_printf(SORVANE_LOG_INFO, "Failed to allocate buffers.\n");
                failed = true;
                return cli::frame_read::end;
            }
            std::memcpy(coded[cur].data, data, frame_size);
            data = coded[cur].data;
        }
        record_data[cur] = data;
        coded_size[cur] = frame_size;
        sorvane_format_decoder_frame_info info;
        // Cleared first because the format and parameters are taken from info before parsed is
        // tested, and must hold defined values even when parsing fails.
        std::memset(&info, 0, sizeof(info));
        cli::raw_layout raw;
        const bool parsed = sorvane_format_decoder_parse_header_info(&info, data, frame_size);
        const sorvane_format_decoder_frame_params &params = info.params;
        // Frames from 4:2:0 come back as 4:2:0.
        const sorvane_format_format format = output_format(info.source_format);
        // A bad frame is skipped: the record framing is intact, so later frames still decode.
        if (!parsed || !cli::raw_layout_of(format, params.width, params.height, &raw)) {
            // Returning skipped gives up this record alone, while end, used for failures such as
            // lack of memory or a failed header write, stops the reading.
            refuse();
            return cli::frame_read::skipped;
        }
        // The decoder keeps the first frame's layout, so the first frame decides.
        if (semi && !dec &&
            (!sorvane_format_to_vertical_subsample(format) ||
             sorvane_format_to_bits(format) != sorvane_format_to_bits(semi->planar))) {
            sorvane_log_printf(SORVANE_LOG_INFO,
                               "Record %" PRIu64 " is not 4:2:0 of %u bits, which the "
                               "semi-planar output holds; write it as raw video without "
                               "--pix_fmt.\n",
                               step.record, sorvane_format_to_bits(semi->planar));
            failed = true;
            return cli::frame_read::end;
        }
        if (y4m && !y4m_stream.width) {
            // The siting the first frame says is the stream's; a tag for it exists at 8 bits.
            const int siting = sorvane_format_decoder_parse_chroma_siting(data, frame_size);
            std::string header = cli::y4m_header_line(
                format, params.width, params.height, params.frame_rate, params.sample_aspect_ratio,
                static_cast<sorvane_format_chroma_siting>(siting > 0 ? siting : 0));
            // An empty line means that these values have no y4m header. The siting is dropped
            // first and the header tried again; only if that is empty too is the format itself
            // refused.
            if (header.empty())
                header = cli::y4m_header_line(format, params.width, params.height,
                                              params.frame_rate, params.sample_aspect_ratio);
            if (header.empty()) {
                sorvane_log_printf(SORVANE_LOG_INFO,
                                   "y4m carries only Y'CbCr: RGB frames cannot be written as "
                                   "y4m; write them as raw video.\n");
                failed = true;
                return cli::frame_read::end;
            }
            // The header goes out from the reading step, ahead of every picture, as no frame can
            // reach the write step before it has been read.
            if (!cli::write_all(out, header.data(), header.size())) {
                sorvane_log_printf(SORVANE_LOG_INFO, "Failed to write! (Disk full?)\n");
                failed = true;
                return cli::frame_read::end;
            }
            // Set only after the header is written, as its width is what tells later frames that a
            // header exists.
            y4m_stream = params;
        }
        // One y4m stream has one picture size, frame rate and aspect ratio.
        if (y4m && (params.width != y4m_stream.width || params.height != y4m_stream.height)) {
            sorvane_log_printf(SORVANE_LOG_INFO,
                               "Record %" PRIu64 " holds a %ux%u picture, but the y4m output is "
                               "%ux%u: it is left out.\n",
                               step.record, params.width, params.height, y4m_stream.width,
                               y4m_stream.height);
            failed = true;
            return cli::frame_read::skipped;
        }
        const sorvane_format_ratio &rate = params.frame_rate, &aspect = params.sample_aspect_ratio;
        if (y4m && !y4m_timing_noted &&
            (rate.num != y4m_stream.frame_rate.num || rate.den != y4m_stream.frame_rate.den ||
             aspect.num != y4m_stream.sample_aspect_ratio.num ||
             aspect.den != y4m_stream.sample_aspect_ratio.den)) {
            sorvane_log_printf(SORVANE_LOG_WARN,
                               "Record %" PRIu64 " says F%" PRIu32 ":%" PRIu32 " A%" PRIu32
                               ":%" PRIu32 ", but the y4m header says F%" PRIu32 ":%" PRIu32
                               " A%" PRIu32 ":%" PRIu32 ", which it and later frames are "
                               "written under.\n",
                               step.record, rate.num, rate.den, aspect.num, aspect.den,
                               y4m_stream.frame_rate.num, y4m_stream.frame_rate.den,
                               y4m_stream.sample_aspect_ratio.num,
                               y4m_stream.sample_aspect_ratio.den);
            // Warns once per run. The status stays as it is, because the picture is still written
            // in full.
            y4m_timing_noted = true;
        }
        if (!dec) {
            const sorvane_format_decoder_options o = {format, threads};
            dec.reset(sorvane_format_decoder_new(&o));
            if (!dec) {
                sorvane_log_printf(SORVANE_LOG_INFO, "Failed to init decoder.\n");
                failed = true;
                return cli::frame_read::end;
            }
            dec_format = format;
        }
        // The decoder was made for one output format, so a frame of another is refused. A change
        // of size alone passes for raw output, and the picture slot grows to fit.
        if (format != dec_format) {
            refuse();
            return cli::frame_read::skipped;
        }
        if (!picture[cur].reserve(raw.frame_size)) {
            sorvane_log_printf(SORVANE_LOG_INFO, "Failed to allocate buffers.\n");
            failed = true;
            return cli::frame_read::end;
        }
        // Kept apart from the buffer's capacity, which may be larger after an earlier, bigger
        // picture; the write step must put out exactly this many bytes.
        picture_size[cur] = raw.frame_size;
        layouts[cur] = raw;
        frame_params[cur] = params;
        return cli::frame_read::frame;
    };
    cli::run_frame_pipeline({
        .read = read,
        .start =
            [&](unsigned cur) {
                const cli::raw_layout &raw = layouts[cur];
                // The three planes lie one after another in the slot, so one write puts out the
                // whole picture. With 8 bytes of luma and 2 per chroma plane they start at 0, 8
                // and 10.
                uint8_t *dsts[3] = {picture[cur].data, picture[cur].data + raw.luma_size,
                                    picture[cur].data + raw.luma_size + raw.chroma_size};
                const size_t strides[3] = {raw.luma_stride, raw.chroma_stride, raw.chroma_stride};
                if (sorvane_format_decoder_process_frame_async(dec.get(), record_data[cur],
                                                               coded_size[cur], dsts, strides))
                    return cli::frame_start::started;
                refuse();
                return cli::frame_start::skipped;
            },
        .finish =
            [&](unsigned) {
                // The picture and the damage count are complete only after this wait. The time is
                // taken right after it, so the displayed rate does not include writing this
                // picture.
                sorvane_format_decoder_process_frame_wait(dec.get());
                current_time = sorvane_timer_get_nsec();
                const unsigned damaged = sorvane_format_decoder_damaged_slices(dec.get());
                // The number in this message counts the pictures that have reached the write step
                // so far, not container records, so skipped records are left out of it. The
                // damaged picture is still written, as the step returns true.
                if (damaged) {
                    sorvane_log_printf(SORVANE_LOG_WARN,
                                       "[Decoder]: Frame %" PRIu64 " has %u damaged slices.\n",
                                       total_frames, damaged);
                    failed = true;
                }
                return true;
            },
        .write =
            [&](unsigned cur) {
                // From here on only the size of the record is needed, not its bytes.
                reader.release_mapped(record_data[cur], coded_size[cur]);
                // Counts every picture that reaches this step, even if writing it fails; the
                // totals in written grow only after a complete write.
                total_frames++;
                const uint8_t *bytes = picture[cur].data;
                if (semi) {
                    try {
                        semi_frame.resize(picture_size[cur]);
                    } catch (const std::bad_alloc &) {
                        sorvane_log_printf(SORVANE_LOG_INFO, "Failed to allocate buffers.\n");
                        failed = true;
                        return false;
                    }
                    cli::planar_to_semi_planar(layouts[cur], bytes, semi_frame.data());
                    bytes = semi_frame.data();
                }
                // The marker goes directly before its picture, and a failed marker stops the
                // picture from being written after it.
                if ((!y4m || cli::write_all(out, cli::y4m_frame_marker.data(),
                                            cli::y4m_frame_marker.size())) &&
                    cli::write_all(out, bytes, picture_size[cur])) {
                    const sorvane_format_decoder_frame_params &p = frame_params[cur];
                    written.add(coded_size[cur], p.width, p.height, p.frame_rate);
                    return true;
                }
                sorvane_log_printf(SORVANE_LOG_INFO, "Failed to write! (Disk full?)\n");
                failed = true;
                return false;
            },
        .progress =
            [&] {
                // Nothing is shown before the first picture is counted; until a frame has
                // finished, current_time equals start_time and elapsed would be 0 in the division
                // below. For 50 frames in 2e9 ns the line shows 25 FPS and 2 s.
                if (quiet || !total_frames || !cli::progress_to_terminal())
                    return;
                progress_shown = true;
                const double elapsed = static_cast<double>(current_time - start_time);
                sorvane_log_printf(
                    SORVANE_LOG_INFO, "\r[Decoder]: Decoder FPS: %8.3f, Decoding Time: %8.3f s",
                    static_cast<double>(total_frames) * 1e9 / elapsed, elapsed / 1e9);
            },
    });
    // The workers end before the buffers are given back: with no other thread left, that
    // interrupts no other processor to flush its view of them.
    dec.reset();
    // The progress line ends without a newline, so one is added before the summary.
    if (progress_shown)
        sorvane_log_printf(SORVANE_LOG_INFO, "\n");
    if (!quiet)
        cli::log_run_summary("[Decoder]", written, start_time, sorvane_timer_get_nsec());
    return failed ? 1 : 0;
}

} // namespace cli

int decode_main(int argc, char **argv)
{
    const settings s = parse(argc, argv);
    if (!s.have_input) {
        sorvane_log_printf(SORVANE_LOG_INFO, "Missing input file.\n");
        cli::exit_with_usage(usage, 1);
    }
    if (!s.have_output) {
        sorvane_log_printf(SORVANE_LOG_INFO, "Missing output file.\n");
        cli::exit_with_usage(usage, 1);
    }
    const bool y4m = s.y4m || cli::is_y4m_path(s.output);
    cli::semi_planar semi;
    const bool semi_out = !s.pix_fmt.empty();
    if (semi_out && !cli::semi_planar_of(s.pix_fmt.c_str(), nullptr, &semi)) {
        sorvane_log_printf(SORVANE_LOG_ERROR,
                           "Unknown output format %s; decode writes the layout the frames were "
                           "coded from, or nv12 or p010le for frames from 4:2:0.\n",
                           s.pix_fmt.c_str());
        cli::exit_with_usage(usage, 1);
    }
    // Refused here so that decode_stream does not get y4m and a semi-planar layout together from
    // this command.
    if (semi_out && y4m) {
        sorvane_log_printf(SORVANE_LOG_ERROR, "y4m is planar: --pix_fmt %s writes raw video.\n",
                           s.pix_fmt.c_str());
        cli::exit_with_usage(usage, 1);
    }
    // The input is opened first, so a wrong input name ends the run before the output file is
    // touched.
    cli::file in = cli::open_input_file(s.input);
    if (!in)
        return 1;
    cli::file out = cli::open_output_file(s.output);
    if (!out)
        return 1;
    int status = cli::decode_stream(in.get(), out.get(), s.threads, s.quiet, y4m,
                                    semi_out ? &semi : nullptr);
    // Buffered bytes may fail to reach the disk only at the close, so its result counts as a
    // write. The close stands first in the condition because it must run whatever the status; the
    // message is left out when the run has already failed.
    if (!out.close() && status == 0) {
        sorvane_log_printf(SORVANE_LOG_INFO, "Failed to write! (Disk full?)\n");
        status = 1;
    }
    return status;
}
