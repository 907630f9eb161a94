// A helper process for simd_test. The kernel table is filled once per process,
// so every SORVANE_SIMD setting needs a process of its own.
//
//   simd_probe select  prints the set's name before and after sorvane_init ("name
//                      BEFORE AFTER"), what sorvane_init logged ("log LEVEL TEXT") and
//                      the exported name of the kernel in each slot ("slot N NAME")
//   simd_probe codec   codes a fixed set of line groups and writes, per group and
//                      budget, a line "case K payload P samples S" followed by the
//                      payload bytes and the decoded samples
#include <dlfcn.h>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "sorvane/sorvane.h"

namespace
{

std::vector<std::pair<int, std::string>> logged;

// The callback gets a va_list that is valid only during the call, so the message is formatted at
// once and stored as its own copy. Text beyond 511 characters is cut off by the buffer size.
void keep(void *, sorvane_log_level level, const char *fmt, va_list args)
{
    char buf[512];
    std::vsnprintf(buf, sizeof(buf), fmt, args);
    logged.emplace_back(level, buf);
}

// The order of steps matters: the name is read before the table is selected, and the callback is
// in place only around sorvane_init, so the report holds just what that one call logged.
int select_report()
{
    const std::string before = sorvane_simd_name();
    sorvane_log_set_callback(keep, nullptr);
    sorvane_init();
    sorvane_log_set_callback(nullptr, nullptr);
    std::printf("name %s %s\n", before.c_str(), sorvane_simd_name());
    // No newline is added after the text, since the messages bring their own and the reader splits
    // the report at line ends.
    for (const auto &[level, text] : logged)
        std::printf("log %d %s", level, text.c_str());
    // Reads the table as a plain array of function pointers. This holds only while the struct has
    // nothing but function pointers in it, which simd_test asserts through its size.
    const auto *slots = reinterpret_cast<void (*const *)()>(&sorvane_simd);
    for (unsigned i = 0; i < SORVANE_SIMD_SLOTS; i++) {
        Dl_info info;
        void *p = reinterpret_cast<void *>(slots[i]);
        // dladdr gives the nearest symbol at or below an address, so the start address must match
        // exactly. Otherwise a kernel without an exported symbol would be reported under its
        // neighbour's name.
        const bool named = dladdr(p, &info) && info.dli_sname && info.dli_saddr == p;
        std::printf("slot %u %s\n", i + 1, named ? info.dli_sname : "unnamed");
    }
    return 0;
}

// One line group: samples is the width before decimation, so a component with decimation 1 in a
// 1920 wide group has 1920 >> 1 = 960 samples per line.
struct geometry {
    uint32_t samples, lines;
    std::vector<sorvane_component> comps;
    uint32_t precinct;
};

// 4:2:2 and 4:4:4 groups over every vertical transform, long and short lines.
const geometry geometries[] = {
    {1920, 16, {{0, 5}, {1, 4}, {1, 4}}, 128},
    {1920, 8, {{0, 6}, {0, 6}, {0, 6}}, 128},
    {3840, 4, {{0, 5}, {1, 5}, {1, 5}}, 128},
    {1024, 4, {{0, 7}, {0, 7}, {0, 7}}, 256},
    {640, 16, {{0, 4}, {1, 4}, {1, 4}}, 64},
    {256, 2, {{0, 3}, {1, 3}, {1, 3}}, 32},
    {96, 8, {{0, 3}, {0, 3}, {0, 3}}, 16},
    {64, 1, {{0, 2}, {0, 2}, {0, 2}}, 16},
    {2048, 16, {{0, 7}}, 256},
};

// Smooth gradients, texture, edges and noise within 12 bits, the widest range
// the colour transforms hand over.
void fill(std::vector<int16_t> &plane, uint32_t width, uint32_t component, std::mt19937 &rng)
{
    std::uniform_int_distribution<int> noise(-60, 60);
    for (size_t i = 0; i < plane.size(); i++) {
        const double x = static_cast<double>(i % width), y = static_cast<double>(i / width);
        // The parts add up to at most 1500 + 400 + 60 = 1960 in magnitude, inside the 12-bit
        // range. The 400 step changes sign every 97 samples, which gives the hard edges.
        double v = 1500.0 * std::sin(x / (37.0 + component * 11)) * std::cos(y / 3.0) +
                   (static_cast<int>(x) / 97 % 2 ? 400 : -400) + noise(rng);
        // Rows 3, 8, 13 and so on get full-scale spikes in the first three of every 13 columns,
        // alternating between both extremes. Groups of one or two lines have no such row.
        if ((i / width) % 5 == 3 && (i % width) % 13 < 3)
            v = (i % 2) ? 2047 : -2048;
        plane[i] = static_cast<int16_t>(std::fmax(-2048, std::fmin(2047, v)));
    }
}

// Stops with status 1 at the first refused geometry or failed case, leaving the output short. A
// full run writes nine geometries times four budgets, numbered 0 to 35.
int codec_report()
{
    unsigned index = 0;
    for (const geometry &g : geometries) {
        // The seed depends only on the geometry, so each probe process codes the same input and
        // the outputs can be compared byte for byte.
        std::mt19937 rng(g.samples + g.lines);
        std::vector<std::vector<int16_t>> source;
        std::vector<size_t> strides;
        size_t raw = 0;
        for (uint32_t c = 0; c < g.comps.size(); c++) {
            const uint32_t width = g.samples >> g.comps[c].decimation;
            source.emplace_back(static_cast<size_t>(width) * g.lines);
            fill(source.back(), width, c, rng);
            strides.push_back(width * sizeof(int16_t));
            raw += source.back().size() * sizeof(int16_t);
        }
        const uint32_t count = static_cast<uint32_t>(g.comps.size());
        // share scales the payload buffer against the raw 16-bit size. The first 4:2:2 group has
        // (1920 + 960 + 960) * 16 * 2 = 122880 raw bytes, so 0.08 gives 9830 + 64 bytes.
        const struct {
            double share;
            sorvane_encoder_rate_allocation_style style;
            uint32_t q;
        } budgets[] = {{4.0, SORVANE_ENCODER_RATE_ALLOCATION_CBR, 0},
                       {0.3, SORVANE_ENCODER_RATE_ALLOCATION_CBR, 0},
                       {0.08, SORVANE_ENCODER_RATE_ALLOCATION_CBR, 0},
                       {1.0, SORVANE_ENCODER_RATE_ALLOCATION_MINIMUM_QUANT, 4}};
        for (const auto &b : budgets) {
            const sorvane_encoder_options eo = {g.precinct, b.style, b.q};
            const sorvane_decoder_options dopt = {g.precinct};
            // Each budget gets a new encoder and decoder, so no case depends on state left by the
            // previous one.
            sorvane_encoder_t enc =
                sorvane_encoder_new(g.samples, g.lines, g.comps.data(), count, &eo);
            sorvane_decoder_t dec =
                sorvane_decoder_new(g.samples, g.lines, g.comps.data(), count, &dopt);
            if (!enc || !dec) {
                std::fprintf(stderr, "geometry %u refused\n", index);
                return 1;
            }
            // The codec gets writable row pointers and the decoder writes into the same planes, so
            // each budget works on a copy and source stays intact.
            std::vector<std::vector<int16_t>> work = source;
            std::vector<int16_t *> rows;
            for (auto &plane : work)
                rows.push_back(plane.data());
            std::vector<uint8_t> payload(static_cast<size_t>(raw * b.share) + 64);
            const size_t n = sorvane_encoder_process(enc, payload.data(), payload.size(),
                                                     rows.data(), strides.data());
            // Wipes the input before decoding. 0x5a5a is 23130, far outside the 12-bit input, so
            // samples the decoder leaves unwritten cannot pass for the original ones.
            for (auto &plane : work)
                std::fill(plane.begin(), plane.end(), int16_t{0x5a5a});
            const size_t used = sorvane_decoder_process_bounded(dec, payload.data(), n, rows.data(),
                                                                strides.data());
            sorvane_encoder_free(enc);
            sorvane_decoder_free(dec);
            // The decoder has to consume exactly the bytes the encoder produced; an empty payload
            // counts as a failure too.
            if (n == 0 || used != n) {
                std::fprintf(stderr, "case %u: coded %zu bytes, decoded %zu\n", index, n, used);
                return 1;
            }
            size_t total = 0;
            for (const auto &plane : work)
                total += plane.size();
            // The header counts samples, not bytes, so a reader must skip payload + 2 * samples
            // bytes to reach the next header. The binary data may itself contain newline bytes.
            std::printf("case %u payload %zu samples %zu\n", index, n, total);
            std::fwrite(payload.data(), 1, n, stdout);
            for (const auto &plane : work)
                std::fwrite(plane.data(), sizeof(int16_t), plane.size(), stdout);
            index++;
        }
    }
    return 0;
}

} // namespace

// Status 2 marks wrong usage, apart from status 1 for a codec failure.
int main(int argc, char **argv)
{
    if (argc == 2 && std::strcmp(argv[1], "select") == 0)
        return select_report();
    if (argc == 2 && std::strcmp(argv[1], "codec") == 0)
        return codec_report();
    std::fprintf(stderr, "usage: simd_probe select|codec\n");
    return 2;
}
