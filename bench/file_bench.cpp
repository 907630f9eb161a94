// The library on the program's own input, in one process: encodes the frames of a raw
// 10-bit 4:2:2 file or decodes the records of a SOQ file, read where they lie in the mapped
// file as `sorvane encode` and `sorvane decode` read them, with the options those commands
// use by default. Each pass codes every frame once; the first pass of the process is the one
// to set beside a whole run of the program, the fastest the one to set beside frame_bench.
//
// Usage: file_bench encode FILE --size WxH [--rate R] [--threads N] [--passes N]
//        file_bench decode FILE [--threads N] [--passes N]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sorvane/log.h"
#include "sorvane/sorvane_format_common.h"
#include "sorvane/sorvane_format_decoder.h"
#include "sorvane/sorvane_format_encoder.h"

namespace
{

// A read-only view of a whole file. data stays null and size 0 until open succeeds, and nothing
// unmaps the view, so pointers into it, such as the records decode collects, hold until the
// process ends.
struct mapped_file {
    const uint8_t *data = nullptr;
    size_t size = 0;
    bool open(const char *path)
    {
        const int fd = ::open(path, O_RDONLY);
        struct stat st;
        // An empty file is turned away here because mmap refuses a length of 0. The descriptor is
        // closed only if open gave one.
        if (fd < 0 || fstat(fd, &st) != 0 || st.st_size <= 0) {
            if (fd >= 0)
                close(fd);
            return false;
        }
        // Pages come in when first touched, so the first pass over the frames also bears the cost
        // of faulting them in.
        void *m = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
        // The mapping outlives its descriptor, so this close serves both outcomes of mmap.
        close(fd);
        if (m == MAP_FAILED)
            return false;
        data = static_cast<const uint8_t *>(m);
        size = static_cast<size_t>(st.st_size);
        return true;
    }
};

double seconds_since(std::chrono::steady_clock::time_point t)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Frames per second of each pass of code over frames, and the fastest.
template <typename F> bool time_passes(unsigned passes, size_t frames, F code)
{
    // code(k) handles frame k and returns false on failure, which ends the timing at once with no
    // fastest line. Printing happens after the rate is taken, so it stays out of the measured
    // time.
    double best = 0;
    for (unsigned p = 0; p < passes; p++) {
        const auto t = std::chrono::steady_clock::now();
        for (size_t k = 0; k < frames; k++)
            if (!code(k))
                return false;
        const double fps = static_cast<double>(frames) / seconds_since(t);
        best = fps > best ? fps : best;
        std::printf("pass %u: %.1f fps\n", p + 1, fps);
    }
    std::printf("fastest: %.1f fps\n", best);
    return true;
}

int encode(const mapped_file &f, unsigned width, unsigned height, double rate, unsigned threads,
           unsigned passes)
{
    // Samples take two bytes each, and 4:2:2 halves the chroma width, rounded up, but not the
    // height. For 1920x1080, luma is 4147200 bytes, each chroma plane 2073600 and the frame
    // 8294400. The last division leaves out a partial frame at the end of the file.
    const size_t luma = size_t{width} * height * 2, chroma = size_t{(width + 1) / 2} * height * 2,
                 frame = luma + 2 * chroma, frames = f.size / frame;
    if (frames == 0) {
        std::fprintf(stderr, "the file holds no whole frame of %zu bytes\n", frame);
        return 1;
    }
    sorvane_format_encoder_options o = sorvane_format_encoder_options_default();
    o.format = SORVANE_FMT_YCBCR10_BT709_422;
    o.width = width;
    o.height = height;
    o.threads = threads;
    sorvane_format_encoder_t enc = sorvane_format_encoder_new(&o);
    if (!enc) {
        std::fprintf(stderr, "cannot make the encoder\n");
        return 1;
    }
    // The rate is a fraction of the frame as stored, at two bytes a sample: 1920x1080 at 0.2 gives
    // 1658880 bytes. Every frame overwrites the same buffer, since only the time counts.
    std::vector<uint8_t> out(static_cast<size_t>(static_cast<double>(frame) * rate));
    const size_t strides[3] = {size_t{width} * 2, size_t{(width + 1) / 2} * 2,
                               size_t{(width + 1) / 2} * 2};
    // The planes lie back to back in each frame, so the encoder gets pointers straight into the
    // mapping, with no copy. A return of 0 from it counts as failure.
    const bool ok = time_passes(passes, frames, [&](size_t k) {
        const uint8_t *p = f.data + k * frame;
        const uint8_t *planes[3] = {p, p + luma, p + luma + chroma};
        return sorvane_format_encoder_process_frame(enc, planes, strides, out.data(), out.size()) !=
               0;
    });
    sorvane_format_encoder_free(enc);
    if (!ok)
        std::fprintf(stderr, "a frame could not be coded\n");
    return ok ? 0 : 1;
}

int decode(const mapped_file &f, unsigned threads, unsigned passes)
{
    // The records: "SOQ1", then a 32-bit big-endian length before each frame.
    std::vector<std::pair<const uint8_t *, size_t>> records;
    // The size test comes first so that memcmp never reads past the end of a shorter file.
    if (f.size < 4 || std::memcmp(f.data, "SOQ1", 4) != 0) {
        std::fprintf(stderr, "not a SOQ file\n");
        return 1;
    }
    // at never passes f.size, so the unsigned subtractions cannot wrap. In a 20-byte file whose
    // first length is 8, the record spans bytes 8 to 15 and at moves to 16; a next length above 0
    // then exceeds the 0 bytes left, and the walk stops, keeping the whole records found before
    // it.
    for (size_t at = 4; f.size - at >= 4;) {
        const size_t n = sorvane_read32_be(f.data + at);
        if (n > f.size - at - 4)
            break;
        records.push_back({f.data + at + 4, n});
        at += 4 + n;
    }
    sorvane_format_decoder_frame_params params;
    // Only the first record's header is looked at here; it fixes the decoder's format and the size
    // of the one picture that all records decode into.
    if (records.empty() ||
        !sorvane_format_decoder_parse_header(&params, records[0].first, records[0].second) ||
        params.format != SORVANE_FMT_YCBCR10_BT709_422) {
        std::fprintf(stderr, "no 10-bit 4:2:2 frame to decode\n");
        return 1;
    }
    const sorvane_format_decoder_options o = {params.format, threads};
    sorvane_format_decoder_t dec = sorvane_format_decoder_new(&o);
    if (!dec) {
        std::fprintf(stderr, "cannot make the decoder\n");
        return 1;
    }
    const size_t cw = (params.width + 1) / 2, luma = size_t{params.width} * params.height * 2,
                 chroma = cw * params.height * 2;
    std::vector<uint8_t> picture(luma + 2 * chroma);
    uint8_t *planes[3] = {picture.data(), picture.data() + luma, picture.data() + luma + chroma};
    const size_t strides[3] = {size_t{params.width} * 2, cw * 2, cw * 2};
    const bool ok = time_passes(passes, records.size(), [&](size_t k) {
        return sorvane_format_decoder_process_frame(dec, records[k].first, records[k].second,
                                                    planes, strides);
    });
    sorvane_format_decoder_free(dec);
    if (!ok)
        std::fprintf(stderr, "a frame could not be decoded\n");
    return ok ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    std::string mode = argc > 1 ? argv[1] : "", path = argc > 2 ? argv[2] : "";
    unsigned width = 0, height = 0, threads = 1, passes = 3;
    double rate = 0.2;
    bool usage = mode != "encode" && mode != "decode";
    // An option given last without its value fails the i + 1 test, falls through to the final else
    // and brings up the usage text.
    for (int i = 3; i < argc && !usage; i++) {
        const std::string a = argv[i];
        if (a == "--size" && i + 1 < argc)
            usage = std::sscanf(argv[++i], "%ux%u", &width, &height) != 2;
        else if (a == "--rate" && i + 1 < argc)
            rate = std::atof(argv[++i]);
        else if (a == "--threads" && i + 1 < argc)
            threads = static_cast<unsigned>(std::atoi(argv[++i]));
        else if (a == "--passes" && i + 1 < argc)
            passes = static_cast<unsigned>(std::atoi(argv[++i]));
        else
            usage = true;
    }
    // The range is negated as a whole so that a rate of NaN, for which both comparisons are false,
    // is refused too.
    if (mode == "encode" && (width == 0 || height == 0 || !(rate > 0 && rate <= 1)))
        usage = true;
    if (usage || path.empty() || passes == 0) {
        std::fprintf(stderr, "usage: file_bench encode FILE --size WxH [--rate R] [--threads N] "
                             "[--passes N]\n       file_bench decode FILE [--threads N] "
                             "[--passes N]\n");
        return 1;
    }
    sorvane_log_set_log_level(SORVANE_LOG_WARN);
    mapped_file f;
    if (!f.open(path.c_str())) {
        std::fprintf(stderr, "cannot map %s\n", path.c_str());
        return 1;
    }
    return mode == "encode" ? encode(f, width, height, rate, threads, passes)
                            : decode(f, threads, passes);
}
