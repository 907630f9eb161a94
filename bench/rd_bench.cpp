// Rate and distortion of encoder variants on the reference clip: the 24 Kodak photographs
// scaled by FFmpeg to 1920 x 1080 10-bit 4:2:2 and joined in order. Each variant codes the
// clip at each rate through the public frame encoder (one thread, or --threads N), the frame
// decoder decodes it, and a row gives the bits per pixel of the container `sorvane encode`
// would write, PSNR per plane from the squared error pooled over the clip, the mean luma SSIM
// and the encode speed: the fastest whole-clip pass, the variants of a rate taking turns for
// at least --seconds S each.
// Usage: rd_bench [--testdata DIR] [--clip FILE] [--frames N] [--bpp LIST] [--variant NAME]
//                 [--threads N] [--seconds S] [--json FILE] [--write-decoded FILE]
// --clip names the cached clip (made there when it is missing); --bpp takes a comma-separated
// list; --frames takes the first N (at most 24); --write-decoded writes the decoded clip of a run
// of one variant at one rate.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "sorvane/sorvane.h"

namespace
{

constexpr unsigned width = 1920, height = 1080, clip_frames = 24, bits = 10;
constexpr size_t luma_samples = size_t{width} * height, chroma_samples = luma_samples / 2;
constexpr size_t frame_bytes = 2 * (luma_samples + 2 * chroma_samples);
// The raw frame at its true bit depth (20 bits per pixel), which rates are fractions of.
constexpr uint64_t raw_frame_bytes = uint64_t{width} * height * bits * 2 / 8;
// The container: a 4-byte magic, then a 4-byte length before each frame.
constexpr size_t container_magic = 4, container_record = 4;
constexpr sorvane_format_format format = SORVANE_FMT_YCBCR10_BT709_422;

// One encoder set-up; a variant is one curve of the plot.
struct variant {
    const char *name;
    unsigned slice_height, precinct_samples, decomposition_levels, filter;
    // Adjusts the encoder after it is made, for a tuning the options record does not carry;
    // null for none. False when the encoder refuses it.
    bool (*tune)(sorvane_format_encoder_t);
};

bool tune_psnr(sorvane_format_encoder_t enc)
{
    const sorvane_format_encoder_tuning t = {SORVANE_FORMAT_ENCODER_TUNE_PSNR, false};
    return sorvane_format_encoder_set_tuning(enc, &t);
}

bool tune_psnr_fast(sorvane_format_encoder_t enc)
{
    const sorvane_format_encoder_tuning t = {SORVANE_FORMAT_ENCODER_TUNE_PSNR_FAST, false};
    return sorvane_format_encoder_set_tuning(enc, &t);
}

const variant variants[] = {
    // The options `sorvane encode` codes with when it is given none.
    {"default", 8, 128, 5, 0, nullptr},
    {"best parameters", 16, 64, 5, 1, nullptr},
    {"tuned", 8, 128, 5, 0, tune_psnr},
    {"tuned, best parameters", 16, 64, 5, 1, tune_psnr},
    {"tuned fast, best parameters", 16, 64, 5, 1, tune_psnr_fast},
};

struct row {
    const variant *v;
    double target_bpp;
    uint64_t bytes; // of the container
    double bpp, psnr[3], ssim_y, encode_fps;
};

// The first frames of the reference clip cached in path; the whole clip is made there with
// FFmpeg when the file does not hold it.
bool load_clip(const std::string &testdata, const std::string &path, unsigned frames,
               std::vector<uint8_t> &clip)
{
    std::ifstream f(path, std::ios::binary | std::ios::ate);
    if (!f || static_cast<uint64_t>(f.tellg()) != uint64_t{clip_frames} * frame_bytes) {
        std::fprintf(stderr, "making the reference clip in %s\n", path.c_str());
        // A name of this process, as two runs may make the clip at once.
        const std::string part = path + "." + std::to_string(getpid()) + ".part";
        std::ofstream out(part, std::ios::binary);
        for (unsigned n = 1; n <= clip_frames; n++) {
            const std::vector<uint8_t> picture =
                bench::ffmpeg_raw(bench::kodak_png(testdata, n),
                                  "scale=1920:1080:flags=lanczos,format=yuv422p10le", "");
            if (picture.size() != frame_bytes) {
                std::fprintf(stderr, "cannot make Kodak photograph %u (is ffmpeg installed?)\n", n);
                return false;
            }
            out.write(reinterpret_cast<const char *>(picture.data()),
                      static_cast<std::streamsize>(picture.size()));
        }
        out.close();
        if (!out || std::rename(part.c_str(), path.c_str()) != 0) {
            std::fprintf(stderr, "cannot write %s\n", path.c_str());
            std::remove(part.c_str());
            return false;
        }
        f = std::ifstream(path, std::ios::binary);
    }
    f.seekg(0);
    clip.resize(size_t{frames} * frame_bytes);
    f.read(reinterpret_cast<char *>(clip.data()), static_cast<std::streamsize>(clip.size()));
    if (!f) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        return false;
    }
    return true;
}

// The Y, Cb and Cr planes of a frame that starts at base.
template <typename Byte> std::vector<Byte *> planes_of(Byte *base)
{
    return {base, base + 2 * luma_samples, base + 2 * (luma_samples + chroma_samples)};
}

const size_t strides[3] = {2 * size_t{width}, size_t{width}, size_t{width}};

double psnr_of(double mse)
{
    return mse == 0 ? INFINITY : 10 * std::log10(1023.0 * 1023.0 / mse);
}

// One variant set up to code the clip at one rate: its encoder and the frames it codes.
struct coding {
    const variant *v = nullptr;
    double target_bpp = 0;
    size_t budget = 0;
    sorvane_format_encoder_t enc = nullptr;
    std::vector<std::vector<uint8_t>> coded;
    std::vector<size_t> lengths;
    double best_seconds = INFINITY;

    coding() = default;
    coding(const coding &) = delete;
    coding &operator=(const coding &) = delete;
    ~coding()
    {
        sorvane_format_encoder_free(enc);
    }
};

// Makes variant v's encoder with threads workers for target_bpp; false after a message.
bool open_coding(const variant &v, double target_bpp, unsigned frames, unsigned threads, coding &c)
{
    sorvane_format_encoder_options eo = sorvane_format_encoder_options_default();
    eo.format = format;
    eo.width = width;
    eo.height = height;
    eo.precinct_samples = v.precinct_samples;
    eo.decomposition_levels = v.decomposition_levels;
    eo.slice_height = v.slice_height;
    eo.threads = threads;
    eo.rate_control = SORVANE_ENCODER_RATE_ALLOCATION_CBR;
    eo.filter = v.filter;
    c.v = &v;
    c.target_bpp = target_bpp;
    c.enc = sorvane_format_encoder_new(&eo);
    if (!c.enc) {
        std::fprintf(stderr, "%s: cannot make the encoder\n", v.name);
        return false;
    }
    if (v.tune && !v.tune(c.enc)) {
        std::fprintf(stderr, "%s: the encoder refuses the tuning\n", v.name);
        return false;
    }
    // As `sorvane encode -r` sizes its budget.
    c.budget = static_cast<size_t>(static_cast<double>(raw_frame_bytes) * (target_bpp / 20));
    c.coded.assign(frames, std::vector<uint8_t>(c.budget));
    c.lengths.assign(frames, 0);
    return true;
}

// Codes the whole clip once and keeps the fastest pass.
void timed_pass(coding &c, const std::vector<uint8_t> &clip)
{
    const auto t = std::chrono::steady_clock::now();
    for (size_t f = 0; f < c.coded.size(); f++)
        c.lengths[f] = sorvane_format_encoder_process_frame(
            c.enc, planes_of(clip.data() + f * frame_bytes).data(), strides, c.coded[f].data(),
            c.budget);
    c.best_seconds = std::min(c.best_seconds, bench::seconds_since(t));
}

// Decodes what c coded and measures it against the clip; false after a message when a frame
// was not coded or does not decode. The decoded clip goes to decoded unless null.
bool assess(const coding &c, const std::vector<uint8_t> &clip, FILE *decoded, row &r)
{
    const unsigned frames = static_cast<unsigned>(c.coded.size());
    const sorvane_format_decoder_options dopt = {
        format, std::clamp(std::thread::hardware_concurrency(), 1u, 8u)};
    sorvane_format_decoder_t dec = sorvane_format_decoder_new(&dopt);
    bool ok = dec != nullptr;
    if (!ok)
        std::fprintf(stderr, "%s: cannot make the decoder\n", c.v->name);
    std::vector<uint8_t> back(frame_bytes);
    const std::vector<uint8_t *> outs = planes_of(back.data());
    double mse[3] = {}, ssim_y = 0;
    uint64_t bytes = container_magic;
    for (unsigned f = 0; ok && f < frames; f++) {
        if (!c.lengths[f]) {
            std::fprintf(stderr, "%s: frame %u cannot be coded at %g bits per pixel\n", c.v->name,
                         f, c.target_bpp);
            ok = false;
            break;
        }
        bytes += container_record + c.lengths[f];
        if (!sorvane_format_decoder_process_frame(dec, c.coded[f].data(), c.lengths[f], outs.data(),
                                                  strides) ||
            sorvane_format_decoder_damaged_slices(dec) != 0) {
            std::fprintf(stderr, "%s: frame %u does not decode\n", c.v->name, f);
            ok = false;
            break;
        }
        const std::vector<const uint8_t *> ref = planes_of(clip.data() + f * frame_bytes);
        const size_t samples[3] = {luma_samples, chroma_samples, chroma_samples};
        // Every frame has as many samples, so the mean of the frames' errors is the clip's.
        for (int p = 0; p < 3; p++)
            mse[p] += sorvane_image_component_mse_16(reinterpret_cast<const uint16_t *>(ref[p]),
                                                     reinterpret_cast<const uint16_t *>(outs[p]),
                                                     samples[p]) /
                      frames;
        ssim_y += sorvane_image_component_ssim_16(reinterpret_cast<const uint16_t *>(ref[0]),
                                                  reinterpret_cast<const uint16_t *>(outs[0]),
                                                  width, height, bits) /
                  frames;
        if (decoded && std::fwrite(back.data(), 1, back.size(), decoded) != back.size()) {
            std::fprintf(stderr, "cannot write the decoded clip\n");
            ok = false;
        }
    }
    sorvane_format_decoder_free(dec);
    if (!ok)
        return false;
    r.v = c.v;
    r.target_bpp = c.target_bpp;
    r.bytes = bytes;
    r.bpp = 8.0 * static_cast<double>(bytes) / (double(luma_samples) * frames);
    for (int p = 0; p < 3; p++)
        r.psnr[p] = psnr_of(mse[p]);
    r.ssim_y = ssim_y;
    r.encode_fps = frames / c.best_seconds;
    return true;
}

// A number for JSON, which has no infinity (a lossless plane): null then.
std::string json_number(double x, const char *fmt)
{
    if (!std::isfinite(x))
        return "null";
    char s[32];
    std::snprintf(s, sizeof(s), fmt, x);
    return s;
}

bool parse_bpp_list(const std::string &text, std::vector<double> &list)
{
    list.clear();
    size_t start = 0;
    for (;;) {
        const size_t comma = text.find(',', start);
        const std::string item = text.substr(start, comma - start);
        char *end = nullptr;
        const double x = std::strtod(item.c_str(), &end);
        // Up to the raw frame's 20 bits per pixel.
        if (item.empty() || *end || !(x > 0 && x <= 20))
            return false;
        list.push_back(x);
        if (comma == std::string::npos)
            return true;
        start = comma + 1;
    }
}

} // namespace

int main(int argc, char **argv)
{
    std::string testdata = SORVANE_TESTDATA, clip_path = SORVANE_RD_CLIP, json, decoded_path,
                only_variant;
    unsigned frames = clip_frames;
    double min_seconds = 1.0;
    unsigned threads = 1;
    std::vector<double> bpps = {2, 3, 4, 6};
    bool usage = false;
    for (int i = 1; i < argc && !usage; i++) {
        const std::string a = argv[i];
        if (a == "--testdata" && i + 1 < argc)
            testdata = argv[++i];
        else if (a == "--clip" && i + 1 < argc)
            clip_path = argv[++i];
        else if (a == "--frames" && i + 1 < argc)
            frames = static_cast<unsigned>(std::clamp(std::atoi(argv[++i]), 1, 24));
        else if (a == "--bpp" && i + 1 < argc)
            usage = !parse_bpp_list(argv[++i], bpps);
        else if (a == "--variant" && i + 1 < argc)
            only_variant = argv[++i];
        else if (a == "--threads" && i + 1 < argc)
            threads = static_cast<unsigned>(std::clamp(std::atoi(argv[++i]), 1, 64));
        else if (a == "--seconds" && i + 1 < argc)
            min_seconds = std::atof(argv[++i]);
        else if (a == "--json" && i + 1 < argc)
            json = argv[++i];
        else if (a == "--write-decoded" && i + 1 < argc)
            decoded_path = argv[++i];
        else
            usage = true;
    }
    std::vector<const variant *> chosen;
    for (const variant &v : variants)
        if (only_variant.empty() || only_variant == v.name)
            chosen.push_back(&v);
    if (chosen.empty()) {
        std::fprintf(stderr, "no variant is named %s\n", only_variant.c_str());
        usage = true;
    }
    if (!decoded_path.empty() && (chosen.size() != 1 || bpps.size() != 1)) {
        std::fprintf(stderr, "--write-decoded needs one --variant and one --bpp\n");
        usage = true;
    }
    if (usage) {
        std::fprintf(stderr,
                     "usage: rd_bench [--testdata DIR] [--clip FILE] [--frames N] "
                     "[--bpp LIST] [--variant NAME] [--threads N] [--seconds S] [--json FILE] "
                     "[--write-decoded FILE]\nvariants:");
        for (const variant &v : variants)
            std::fprintf(stderr, " \"%s\"", v.name);
        std::fprintf(stderr, "\n");
        return 1;
    }
    sorvane_log_set_log_level(SORVANE_LOG_WARN);
    std::vector<uint8_t> clip;
    if (!load_clip(testdata, clip_path, frames, clip))
        return 1;
    FILE *decoded = nullptr;
    if (!decoded_path.empty() && !(decoded = std::fopen(decoded_path.c_str(), "wb"))) {
        std::fprintf(stderr, "cannot open %s\n", decoded_path.c_str());
        return 1;
    }

    std::printf("%u frames of %ux%u 10-bit 4:2:2; encode fps at %u thread%s, and relative to "
                "the first variant at the same rate\n",
                frames, width, height, threads, threads == 1 ? "" : "s");
    std::printf("%-28s %6s %8s %8s %8s %8s %8s %8s %6s\n", "variant", "target", "bpp", "PSNR Y",
                "PSNR Cb", "PSNR Cr", "SSIM Y", "enc fps", "rel");
    std::string out = "[\n";
    bool ok = true;
    for (double target : bpps) {
        // The variants take turns, a pass over the clip each, so that a slower spell of the
        // machine falls on all of them alike; at least three rounds.
        std::vector<std::unique_ptr<coding>> codings;
        for (const variant *v : chosen) {
            codings.push_back(std::make_unique<coding>());
            if (!open_coding(*v, target, frames, threads, *codings.back())) {
                ok = false;
                codings.pop_back();
            }
        }
        const auto start = std::chrono::steady_clock::now();
        for (unsigned round = 0;
             round < 3 || bench::seconds_since(start) < min_seconds * double(codings.size());
             round++)
            for (auto &c : codings)
                timed_pass(*c, clip);
        double first_fps = 0;
        for (auto &c : codings) {
            row r{};
            if (!assess(*c, clip, decoded, r)) {
                ok = false;
                continue;
            }
            const variant *v = c->v;
            if (!first_fps)
                first_fps = r.encode_fps;
            const double relative = r.encode_fps / first_fps;
            std::printf("%-28s %6.2f %8.4f %8.3f %8.3f %8.3f %8.5f %8.1f %6.2f\n", v->name, target,
                        r.bpp, r.psnr[0], r.psnr[1], r.psnr[2], r.ssim_y, r.encode_fps, relative);
            std::fflush(stdout);
            char line[512];
            std::snprintf(
                line, sizeof(line),
                "  {\"variant\": \"%s\", \"target_bpp\": %.2f, \"frames\": %u, \"threads\": %u, "
                "\"bytes\": %llu, \"bpp\": %.4f, \"psnr_y\": %s, \"psnr_cb\": %s, "
                "\"psnr_cr\": %s, \"ssim_y\": %.5f, \"encode_fps\": %.2f, "
                "\"encode_relative\": %.3f},\n",
                v->name, target, frames, threads, static_cast<unsigned long long>(r.bytes), r.bpp,
                json_number(r.psnr[0], "%.3f").c_str(), json_number(r.psnr[1], "%.3f").c_str(),
                json_number(r.psnr[2], "%.3f").c_str(), r.ssim_y, r.encode_fps, relative);
            out += line;
        }
    }
    if (decoded && std::fclose(decoded) != 0) {
        std::fprintf(stderr, "cannot write %s\n", decoded_path.c_str());
        ok = false;
    }
    if (!json.empty()) {
        if (out.size() > 2)
            out.erase(out.size() - 2, 1); // the last comma
        out += "]\n";
        std::ofstream f(json);
        f << out;
        if (!f.flush()) {
            std::fprintf(stderr, "cannot write %s\n", json.c_str());
            ok = false;
        }
    }
    return ok ? 0 : 1;
}
