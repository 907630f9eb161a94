// Frame throughput: encode and decode frames per second of real picture content (Kodak
// photographs scaled to HD and UHD with FFmpeg), with the bits per pixel and PSNR reached.
// Usage: frame_bench [--testdata DIR] [--frames N] [--json FILE] [--quick] [--threads N,...]
//                    [--rate R] [--seconds S] [--layout yuv422p10|rgb10] [--filter L]
//                    [--pin CPULIST] [--tune psnr|psnr-fast] [--slice-height N] [--precinct N]
// --threads measures the listed thread counts in turn (1, 4 and all processors otherwise).
// --filter codes with the slice-boundary filter at level L (1 to 3). --pin keeps the process
// on the listed processors (such as 0-3 or 0,2,4-5), so that more threads than processors
// show how the workers share busy cores. --tune codes with a tuned encoder, and
// --slice-height and --precinct set the geometry (8 and 128 otherwise).
// --quick measures 1080p 10-bit 4:2:2 and RGB at rate 0.2 (4 bits per pixel for 4:2:2) only.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <sched.h>

#include "bench_util.h"
#include "sorvane/sorvane.h"

namespace
{

// Keeps the process, and the threads it starts later, on the processors of a list such as
// 0-3,8; false when the list is malformed or the system refuses it.
bool pin(const std::string &list)
{
    // For 0-3,8 the loop reads 0, sees the dash and reads 3, sets processors 0 to 3, steps over
    // the comma, then sets 8. Overlapping ranges do no harm, as a processor is merely set twice.
    cpu_set_t set;
    CPU_ZERO(&set);
    const char *p = list.c_str();
    while (*p) {
        char *end;
        const long first = std::strtol(p, &end, 10);
        long last = first;
        if (end == p || first < 0)
            return false;
        if (*end == '-') {
            p = end + 1;
            last = std::strtol(p, &end, 10);
            if (end == p || last < first)
                return false;
        }
        if (last >= CPU_SETSIZE)
            return false;
        for (long c = first; c <= last; c++)
            CPU_SET(static_cast<int>(c), &set);
        p = end;
        if (*p == ',')
            p++;
        else if (*p)
            return false;
    }
    // An empty list sets no bits and fails here. Pid 0 means the calling thread, and threads
    // started afterwards inherit its mask.
    return CPU_COUNT(&set) > 0 && sched_setaffinity(0, sizeof(set), &set) == 0;
}

// One sample arrangement to measure. name is what --layout is compared with and what the table and
// the JSON show; format goes to the encoder and the decoder.
struct layout {
    const char *name;
    sorvane_format_format format;
    const char *ffmpeg_fmt; // what FFmpeg writes before we arrange the planes
};

const layout layouts[] = {
    {"yuv422p10", SORVANE_FMT_YCBCR10_BT709_422, "yuv422p10le"},
    {"rgb10", SORVANE_FMT_X2B10G10R10, "gbrp10le"},
};

// planes point into data, and strides count bytes per row. Copying a picture copies the pointers
// as they are, so the copy's planes still point into the source's data; main rebases them before
// decoding into a copy.
struct picture {
    std::vector<uint8_t> data;
    std::vector<const uint8_t *> planes;
    std::vector<size_t> strides;
};

// Loads Kodak photograph n scaled to w x h, arranged for the layout.
bool load(const std::string &testdata, unsigned n, unsigned w, unsigned h, const layout &l,
          picture &pic)
{
    std::vector<uint8_t> bytes = bench::kodak_frame(testdata, n, w, h, l.ffmpeg_fmt);
    const size_t plane = size_t{w} * h;
    if (l.format == SORVANE_FMT_X2B10G10R10) {
        // Three planes of two-byte samples make 6 bytes per pixel. Any other size, including the
        // empty result of a failed FFmpeg run, is refused before the planes are indexed.
        if (bytes.size() != 6 * plane)
            return false;
        const auto *s = reinterpret_cast<const uint16_t *>(bytes.data()); // G, B, R planes
        pic.data.resize(4 * plane);
        auto *px = reinterpret_cast<uint32_t *>(pic.data.data());
        // R goes in bits 0 to 9, G in 10 to 19 and B in 20 to 29. R 1023, G 0 and B 1 give 1023 +
        // 1048576 = 1049599.
        for (size_t i = 0; i < plane; i++)
            px[i] =
                uint32_t{s[2 * plane + i]} | uint32_t{s[i]} << 10 | uint32_t{s[plane + i]} << 20;
        pic.planes = {pic.data.data()};
        pic.strides = {size_t{w} * 4};
    } else {
        // A full luma plane and two of half width, at two bytes a sample, make 4 bytes per pixel.
        // This counts on an even width, which both sizes in main have.
        if (bytes.size() != 4 * plane)
            return false;
        pic.data = std::move(bytes);
        // Taken after the move, from the buffer pic now owns. Luma fills 2 * plane bytes and each
        // chroma plane fills plane bytes, which puts the chroma at 2 and 3 times plane.
        pic.planes = {pic.data.data(), pic.data.data() + 2 * plane, pic.data.data() + 3 * plane};
        pic.strides = {size_t{w} * 2, size_t{w}, size_t{w}};
    }
    return true;
}

// PSNR over all samples at 10 bits.
double psnr(const picture &a, const picture &b, const layout &l)
{
    double se = 0;
    size_t n = 0;
    if (l.format == SORVANE_FMT_X2B10G10R10) {
        const auto *x = reinterpret_cast<const uint32_t *>(a.data.data());
        const auto *y = reinterpret_cast<const uint32_t *>(b.data.data());
        for (size_t i = 0; i < a.data.size() / 4; i++)
            for (int s = 0; s < 30; s += 10) {
                const double d = double((x[i] >> s) & 1023) - double((y[i] >> s) & 1023);
                se += d * d;
                n++;
            }
    } else {
        const auto *x = reinterpret_cast<const uint16_t *>(a.data.data());
        const auto *y = reinterpret_cast<const uint16_t *>(b.data.data());
        for (size_t i = 0; i < a.data.size() / 2; i++) {
            const double d = double(x[i]) - double(y[i]);
            se += d * d;
            n++;
        }
    }
    // The peak is 1023. A mean squared error of 1 gives 10 * log10(1046529), about 60.2 dB. Equal
    // pictures would divide by zero, so they return infinity directly.
    return se == 0 ? INFINITY : 10 * std::log10(1023.0 * 1023.0 * double(n) / se);
}

} // namespace

int main(int argc, char **argv)
{
    std::string testdata = SORVANE_TESTDATA, json;
    unsigned frames = 4;
    bool quick = false;
    std::vector<unsigned> only_threads;
    // Zero in these two means not given; the defaults are settled once all options are read.
    double only_rate = 0, min_seconds = 0;
    std::string only_layout;
    const sorvane_format_encoder_options defaults = sorvane_format_encoder_options_default();
    unsigned filter = defaults.filter, slice_height = defaults.slice_height,
             precinct = defaults.precinct_samples;
    sorvane_format_encoder_tune tune = SORVANE_FORMAT_ENCODER_TUNE_DEFAULT;
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        if (a == "--testdata" && i + 1 < argc)
            testdata = argv[++i];
        else if (a == "--frames" && i + 1 < argc)
            frames = static_cast<unsigned>(std::max(1, std::atoi(argv[++i])));
        else if (a == "--json" && i + 1 < argc)
            json = argv[++i];
        else if (a == "--quick")
            quick = true;
        else if (a == "--threads" && i + 1 < argc)
            for (const char *p = argv[++i]; *p;) {
                char *end;
                // Counts below 1, and text that is no number, become 1. Anything but a comma after
                // a number ends the list, so the loop always finishes.
                only_threads.push_back(
                    static_cast<unsigned>(std::max(1L, std::strtol(p, &end, 10))));
                p = *end == ',' ? end + 1 : end + std::strlen(end);
            }
        else if (a == "--rate" && i + 1 < argc)
            only_rate = std::atof(argv[++i]);
        else if (a == "--layout" && i + 1 < argc)
            only_layout = argv[++i];
        else if (a == "--seconds" && i + 1 < argc)
            min_seconds = std::atof(argv[++i]);
        else if (a == "--tune" && i + 1 < argc && std::strcmp(argv[i + 1], "psnr") == 0)
            tune = SORVANE_FORMAT_ENCODER_TUNE_PSNR, i++;
        else if (a == "--tune" && i + 1 < argc && std::strcmp(argv[i + 1], "psnr-fast") == 0)
            tune = SORVANE_FORMAT_ENCODER_TUNE_PSNR_FAST, i++;
        else if (a == "--slice-height" && i + 1 < argc)
            slice_height = static_cast<unsigned>(std::atoi(argv[++i]));
        else if (a == "--precinct" && i + 1 < argc)
            precinct = static_cast<unsigned>(std::atoi(argv[++i]));
        else if (a == "--filter" && i + 1 < argc)
            filter = static_cast<unsigned>(std::clamp(std::atoi(argv[++i]), 0, 3));
        else if (a == "--pin" && i + 1 < argc) {
            // Done during parsing, before any encoder or decoder exists, so that threads started
            // for them inherit the processors.
            if (!pin(argv[++i])) {
                std::fprintf(stderr, "cannot keep the process on processors %s\n", argv[i]);
                return 1;
            }
        } else {
            std::fprintf(stderr, "usage: frame_bench [--testdata DIR] [--frames N] [--json FILE] "
                                 "[--quick] [--threads N,...] [--rate R] [--seconds S] "
                                 "[--layout yuv422p10|rgb10] [--filter L] [--pin CPULIST] "
                                 "[--tune psnr|psnr-fast] [--slice-height N] [--precinct N]\n");
            return 1;
        }
    }
    sorvane_log_set_log_level(SORVANE_LOG_WARN);
    const unsigned all = std::max(1u, std::thread::hardware_concurrency());
    std::vector<unsigned> thread_counts = {1, 4, all};
    // unique drops only neighbouring duplicates, hence the sort: with 4 processors 1, 4, 4 becomes
    // 1, 4. Sorting also puts 1 first, which the scaling column needs; 2 processors give 1, 2, 4.
    std::sort(thread_counts.begin(), thread_counts.end());
    thread_counts.erase(std::unique(thread_counts.begin(), thread_counts.end()),
                        thread_counts.end());
    if (!only_threads.empty())
        thread_counts = only_threads;
    struct size_t2 {
        unsigned w, h;
    };
    std::vector<size_t2> sizes = {{1920, 1080}, {3840, 2160}};
    std::vector<double> rates = {0.1, 0.2, 0.5};
    if (quick) {
        sizes = {{1920, 1080}};
        rates = {0.2};
        if (min_seconds == 0)
            min_seconds = 0.3;
    }
    if (min_seconds == 0)
        min_seconds = 1.0;
    // Comes after --quick so that a given rate replaces its single rate as well.
    if (only_rate > 0)
        rates = {only_rate};

    std::string out = "[\n";
    std::printf("%-10s %-9s %7s %5s %9s %9s %8s %8s %8s\n", "size", "layout", "threads", "rate",
                "enc fps", "dec fps", "enc x1", "bpp", "PSNR dB");
    for (const auto &sz : sizes) {
        for (const auto &l : layouts) {
            if (!only_layout.empty() && only_layout != l.name)
                continue;
            std::vector<picture> pics(frames);
            for (unsigned f = 0; f < frames; f++) {
                if (!load(testdata, f + 1, sz.w, sz.h, l, pics[f])) {
                    std::fprintf(
                        stderr, "cannot make Kodak photograph %u at %ux%u (is ffmpeg installed?)\n",
                        f % 24 + 1, sz.w, sz.h);
                    return 1;
                }
            }
            // The reference: one thread copying each frame in turn to one destination, for as
            // long as each coding pass repeats.
            std::vector<uint8_t> copy(pics[0].data.size());
            // load accepts just one byte count per layout and size, so every picture fills copy
            // exactly. Dividing the frame count by the fastest pass's seconds gives frames per
            // second: 4 frames in 0.002 s is 2000.
            const double copy_fps = frames / bench::fastest_pass(min_seconds, [&] {
                                        for (const picture &pic : pics)
                                            std::memcpy(copy.data(), pic.data.data(), copy.size());
                                    });
            for (double rate : rates) {
                // Reset for each rate, so that scaling compares runs that differ in thread count
                // alone. It stays 0 until the one-thread run is done, and counts listed before 1
                // show a scaling of 0.
                double single_thread_fps = 0;
                for (unsigned threads : thread_counts) {
                    sorvane_format_encoder_options eo = defaults;
                    eo.format = l.format;
                    eo.width = sz.w;
                    eo.height = sz.h;
                    eo.precinct_samples = precinct;
                    eo.slice_height = slice_height;
                    eo.threads = threads;
                    eo.filter = filter;
                    sorvane_format_encoder_t enc = sorvane_format_encoder_new(&eo);
                    const sorvane_format_decoder_options dopt = {l.format, threads};
                    sorvane_format_decoder_t dec = sorvane_format_decoder_new(&dopt);
                    const sorvane_format_encoder_tuning tuning = {tune, false};
                    if (!enc || !dec || !sorvane_format_encoder_set_tuning(enc, &tuning))
                        return 1;
                    // The pixel's 30 bits are cut to two thirds, 20 bits, for 4:2:2, which has two
                    // samples per pixel rather than three. At rate 0.2, 1920x1080 gets 1036800
                    // bytes, or 4 bits per pixel, in 4:2:2 and 1555200, or 6 bits per pixel, in
                    // RGB.
                    const size_t budget = static_cast<size_t>(
                        double(sz.w) * sz.h * 30 / 8 *
                        (l.format == SORVANE_FMT_X2B10G10R10 ? 1.0 : 2.0 / 3.0) * rate);
                    // One buffer per frame, since the decoding passes run after all frames are
                    // coded. Each encoding pass overwrites them, and the decoder gets what the
                    // last pass left, with its lengths.
                    std::vector<std::vector<uint8_t>> coded(frames, std::vector<uint8_t>(budget));
                    std::vector<size_t> lengths(frames);
                    // Passes over all frames repeat for the given time; the fastest pass
                    // counts, as the shared machines stall a pass now and then.
                    const double enc_fps =
                        frames / bench::fastest_pass(min_seconds, [&] {
                            for (unsigned f = 0; f < frames; f++)
                                lengths[f] = sorvane_format_encoder_process_frame(
                                    enc, pics[f].planes.data(), pics[f].strides.data(),
                                    coded[f].data(), budget);
                        });

                    // Copying a source picture gives a buffer of the right size and strides. Its
                    // planes still point into pics[0], so each one's offset there is applied to
                    // back's own buffer; decoding through them unchanged would overwrite the
                    // source that psnr compares with.
                    picture back = pics[0];
                    std::vector<uint8_t *> outs;
                    for (const uint8_t *p : back.planes)
                        outs.push_back(back.data.data() + (p - pics[0].data.data()));
                    double quality = 0;
                    const double dec_fps = frames / bench::fastest_pass(min_seconds, [&] {
                                               for (unsigned f = 0; f < frames; f++)
                                                   sorvane_format_decoder_process_frame(
                                                       dec, coded[f].data(), lengths[f],
                                                       outs.data(), back.strides.data());
                                           });
                    double bits = 0;
                    // Every timed decode wrote to the same picture, which now holds just the last
                    // frame. Each frame is therefore decoded once more, outside the timing, and
                    // compared before the next replaces it.
                    for (unsigned f = 0; f < frames; f++) {
                        sorvane_format_decoder_process_frame(dec, coded[f].data(), lengths[f],
                                                             outs.data(), back.strides.data());
                        // This is the mean of the frames' PSNR values, not the PSNR of their
                        // pooled error.
                        quality += psnr(pics[f], back, l) / frames;
                        // Counts the length the encoder returned, not the budget: 1036800 bytes at
                        // 1920x1080 are 8 * 1036800 / 2073600 = 4 bits per pixel, of which each
                        // frame adds its share to the mean.
                        bits += 8.0 * lengths[f] / (double(sz.w) * sz.h) / frames;
                    }
                    if (threads == 1)
                        single_thread_fps = enc_fps;
                    const double scaling = single_thread_fps ? enc_fps / single_thread_fps : 0;
                    std::printf("%4ux%-5u %-9s %7u %5.2f %9.1f %9.1f %8.2f %8.2f %8.2f\n", sz.w,
                                sz.h, l.name, threads, rate, enc_fps, dec_fps, scaling, bits,
                                quality);
                    if (threads == 1)
                        std::printf("  memcpy of the frame %.1f fps: one-thread encode %.1f %%, "
                                    "decode %.1f %% of it\n",
                                    copy_fps, 100 * enc_fps / copy_fps, 100 * dec_fps / copy_fps);
                    // Shows each result as soon as it is measured, also when the output goes to a
                    // pipe or file, which stdio buffers in blocks.
                    std::fflush(stdout);
                    char row[256];
                    std::snprintf(row, sizeof(row),
                                  "  {\"width\": %u, \"height\": %u, \"layout\": \"%s\", "
                                  "\"threads\": %u, \"rate\": %.2f, \"encode_fps\": %.2f, "
                                  "\"decode_fps\": %.2f, \"bpp\": %.3f, \"psnr\": %.3f},\n",
                                  sz.w, sz.h, l.name, threads, rate, enc_fps, dec_fps, bits,
                                  quality);
                    out += row;
                    sorvane_format_encoder_free(enc);
                    sorvane_format_decoder_free(dec);
                }
            }
        }
    }
    if (!json.empty()) {
        // out starts as two characters, so a longer one holds a row and ends in a comma and a
        // newline, with the comma second from the end. With no rows the result is an empty array.
        if (out.size() > 2)
            out.erase(out.size() - 2, 1); // the last comma
        out += "]\n";
        std::ofstream(json) << out;
    }
    return 0;
}
