// The line encoder and decoder alone, one thread, over the slices of 1080p 10-bit 4:2:2
// Kodak frames: no conversion, checksums or worker hand-off, so a change to the line codec
// shows without the frame layer's memory traffic around it. The encoder transforms its input
// in place, so each slice is first copied to a slice buffer (within the encoder's time).
// Prints milliseconds per frame.
// Usage: line_bench [--testdata DIR] [--frames N] [--rate R] [--seconds S]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_util.h"
#include "sorvane/sorvane.h"

namespace
{

constexpr unsigned width = 1920, height = 1080, lines = 8, precinct = 128;

// One frame as the line codec sees it: three planes of 16-bit samples after the DC shift.
struct planes {
    std::vector<int16_t> y, cb, cr;
    int16_t *rows(int c, unsigned first)
    {
        std::vector<int16_t> &p = c == 0 ? y : (c == 1 ? cb : cr);
        return p.data() + static_cast<size_t>(first) * (c == 0 ? width : width / 2);
    }
};

} // namespace

int main(int argc, char **argv)
{
    std::string testdata = SORVANE_TESTDATA;
    unsigned frames = 4;
    double rate = 0.2, min_seconds = 1.0;
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        if (a == "--testdata" && i + 1 < argc)
            testdata = argv[++i];
        else if (a == "--frames" && i + 1 < argc)
            frames = static_cast<unsigned>(std::max(1, std::atoi(argv[++i])));
        else if (a == "--rate" && i + 1 < argc)
            rate = std::atof(argv[++i]);
        else if (a == "--seconds" && i + 1 < argc)
            min_seconds = std::atof(argv[++i]);
        else {
            std::fprintf(stderr, "usage: line_bench [--testdata DIR] [--frames N] [--rate R] "
                                 "[--seconds S]\n");
            return 1;
        }
    }
    sorvane_log_set_log_level(SORVANE_LOG_WARN);
    std::vector<planes> pics(frames);
    for (unsigned f = 0; f < frames; f++) {
        const std::vector<uint8_t> raw =
            bench::kodak_frame(testdata, f + 1, width, height, "yuv422p10le");
        const size_t plane = size_t{width} * height;
        if (raw.size() != 4 * plane) {
            std::fprintf(stderr, "cannot make Kodak photograph %u (is ffmpeg installed?)\n",
                         f % 24 + 1);
            return 1;
        }
        planes &p = pics[f];
        p.y.resize(plane);
        p.cb.resize(plane / 2);
        p.cr.resize(plane / 2);
        const auto *src = reinterpret_cast<const uint16_t *>(raw.data());
        const uint16_t *in[3] = {src, src + plane, src + plane + plane / 2};
        int16_t *out[3] = {p.y.data(), p.cb.data(), p.cr.data()};
        const size_t widths[3] = {width, width / 2, width / 2};
        const size_t strides[3] = {2 * width, width, width};
        sorvane_bt_yuv10_forward_dc_shift(out, strides, in, widths, height, strides);
    }

    const sorvane_component comps[3] = {{0, 5}, {1, 4}, {1, 4}};
    const sorvane_encoder_options eo = {precinct, SORVANE_ENCODER_RATE_ALLOCATION_CBR, 0};
    const sorvane_decoder_options dopt = {precinct};
    sorvane_encoder_t enc = sorvane_encoder_new(width, lines, comps, 3, &eo);
    sorvane_decoder_t dec = sorvane_decoder_new(width, lines, comps, 3, &dopt);
    if (!enc || !dec)
        return 1;
    // The frame encoder's share of the budget for one slice of 8 rows.
    const size_t budget =
        static_cast<size_t>(double(width) * height * 20 / 8 * rate) * lines / height;
    const unsigned slices = height / lines;
    std::vector<std::vector<uint8_t>> coded(size_t{frames} * slices, std::vector<uint8_t>(budget));
    std::vector<size_t> sizes(coded.size());
    const size_t strides[3] = {2 * width, width, width};
    planes slice;
    slice.y.resize(size_t{width} * lines);
    slice.cb.resize(size_t{width} / 2 * lines);
    slice.cr.resize(size_t{width} / 2 * lines);
    int16_t *slice_rows[3] = {slice.y.data(), slice.cb.data(), slice.cr.data()};
    const double enc_s = bench::fastest_pass(min_seconds, [&] {
        for (unsigned f = 0; f < frames; f++)
            for (unsigned k = 0; k < slices; k++) {
                for (int c = 0; c < 3; c++)
                    std::copy_n(pics[f].rows(c, k * lines), (c == 0 ? width : width / 2) * lines,
                                slice_rows[c]);
                std::vector<uint8_t> &out = coded[size_t{f} * slices + k];
                sizes[size_t{f} * slices + k] =
                    sorvane_encoder_process(enc, out.data(), out.size(), slice_rows, strides);
            }
    });
    for (size_t n : sizes)
        if (n == 0)
            return 1;

    planes back;
    back.y.resize(size_t{width} * lines);
    back.cb.resize(size_t{width} / 2 * lines);
    back.cr.resize(size_t{width} / 2 * lines);
    int16_t *rows[3] = {back.y.data(), back.cb.data(), back.cr.data()};
    bool ok = true;
    const double dec_s = bench::fastest_pass(min_seconds, [&] {
        for (size_t i = 0; i < coded.size(); i++)
            ok &= sorvane_decoder_process_bounded(dec, coded[i].data(), sizes[i], rows, strides) ==
                  sizes[i];
    });
    if (!ok)
        return 1;
    double bytes = 0;
    for (size_t n : sizes)
        bytes += double(n);
    std::printf("line encoder %.3f ms per frame (%.1f fps), line decoder %.3f ms per frame "
                "(%.1f fps), %.2f bits per pixel\n",
                enc_s / frames * 1e3, frames / enc_s, dec_s / frames * 1e3, frames / dec_s,
                8 * bytes / frames / (double(width) * height));
    sorvane_encoder_free(enc);
    sorvane_decoder_free(dec);
    return 0;
}
