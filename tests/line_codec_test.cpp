#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

#include "encoder_stages.h"
#include "line_geometry.h"
#include "sorvane/memory.h"
#include "sorvane/quantizer.h"
#include "sorvane/sorvane_decoder.h"
#include "sorvane/sorvane_encoder.h"
#include "test_util.h"
#include "tuning_price.h"

namespace
{

using sorvane_test::log_capture;

// Lets unique_ptr release the handle through the library's own free call, also when a failed
// ASSERT returns from a test early.
struct encoder_deleter {
    void operator()(sorvane_encoder *e) const
    {
        sorvane_encoder_free(e);
    }
};
struct decoder_deleter {
    void operator()(sorvane_decoder *d) const
    {
        sorvane_decoder_free(d);
    }
};
using encoder_ptr = std::unique_ptr<sorvane_encoder, encoder_deleter>;
using decoder_ptr = std::unique_ptr<sorvane_decoder, decoder_deleter>;

// A group of up to three components, each lines rows of samples >> decimation.
struct group {
    // The size is that of an undecimated component; planes and strides run parallel to comps, one
    // entry for each component.
    uint32_t samples, lines;
    std::vector<sorvane_component> comps;
    std::vector<std::unique_ptr<sorvane_test::aligned_samples>> planes;
    std::vector<size_t> strides;

    // Strides are in bytes while plane sizes are in samples: at 256 samples and decimation 1, a
    // row holds 128 samples and its stride is 256. The planes are held through unique_ptr, so the
    // sample memory stays where it is while the vector grows.
    group(uint32_t samples_, uint32_t lines_, std::vector<sorvane_component> comps_)
        : samples(samples_), lines(lines_), comps(std::move(comps_))
    {
        for (const auto &c : comps) {
            const size_t w = samples >> c.decimation;
            planes.push_back(std::make_unique<sorvane_test::aligned_samples>(w * lines));
            strides.push_back(w * 2);
        }
    }
    // Returns a fresh vector of row pointers. Callers pass its data() straight into a codec call,
    // which works because the temporary lives to the end of that full expression; storing the bare
    // pointer for later would leave it dangling.
    std::vector<int16_t *> pointers()
    {
        std::vector<int16_t *> p;
        for (auto &plane : planes)
            p.push_back(plane->data);
        return p;
    }
    // Snapshots the planes. Several tests also call it on a new group just to get vectors of the
    // right shape, then overwrite the values.
    std::vector<std::vector<int16_t>> copy() const
    {
        std::vector<std::vector<int16_t>> v;
        for (const auto &plane : planes)
            v.push_back(plane->copy());
        return v;
    }
    // Needs at least one vector for each plane, none longer than its plane. A shorter vector
    // leaves the plane's tail as it was.
    void assign(const std::vector<std::vector<int16_t>> &v)
    {
        for (size_t c = 0; c < planes.size(); c++)
            std::copy(v[c].begin(), v[c].end(), planes[c]->data);
    }
};

// UINT32_MAX means that no minimum table was asked for and selects constant bit rate. Any other
// value, 0 included, switches to the minimum-quantiser mode with that table as its floor.
encoder_ptr make_encoder(const group &g, uint32_t precinct, uint32_t min_table = UINT32_MAX)
{
    sorvane_encoder_options o = {precinct, SORVANE_ENCODER_RATE_ALLOCATION_CBR, 0};
    if (min_table != UINT32_MAX)
        o = {precinct, SORVANE_ENCODER_RATE_ALLOCATION_MINIMUM_QUANT, min_table};
    return encoder_ptr(sorvane_encoder_new(g.samples, g.lines, g.comps.data(),
                                           static_cast<uint32_t>(g.comps.size()), &o));
}

decoder_ptr make_decoder(const group &g, uint32_t precinct)
{
    const sorvane_decoder_options o = {precinct};
    return decoder_ptr(sorvane_decoder_new(g.samples, g.lines, g.comps.data(),
                                           static_cast<uint32_t>(g.comps.size()), &o));
}

// Encodes a copy of the group's content; returns the payload (empty when nothing was coded).
std::vector<uint8_t> encode(sorvane_encoder *enc, group &g,
                            const std::vector<std::vector<int16_t>> &content, size_t budget,
                            uint8_t fill = 0xEE)
{
    // The planes are refilled on each call because a decode in between overwrites them.
    g.assign(content);
    // The buffer has 64 bytes more than the encoder is told about. They hold the fill value, so a
    // write past the budget shows up as a changed byte, unless it happens to write that same
    // value.
    std::vector<uint8_t> buf(budget + 64, fill);
    const size_t n =
        sorvane_encoder_process(enc, buf.data(), budget, g.pointers().data(), g.strides.data());
    EXPECT_LE(n, budget);
    for (size_t i = budget; i < buf.size(); i++)
        EXPECT_EQ(buf[i], fill) << "written past the budget at " << i;
    // Trimming to the returned count drops the guard and the unused budget, so payloads can be
    // compared directly and empty() means that nothing was coded.
    buf.resize(n);
    return buf;
}

TEST(LineCodec, TwoLineRampInTinyBuffer)
{
    // 64 samples with precincts of 16 give four precincts a line. The budget of 256 bytes used
    // below equals the raw size, 128 samples of two bytes.
    group g(64, 2, {{0, 2}});
    auto enc = make_encoder(g, 16);
    auto dec = make_decoder(g, 16);
    ASSERT_TRUE(enc && dec);
    // Both lines hold the same ramp from 0 to 63, since i % 64 restarts at the second line.
    std::vector<int16_t> ramp(128);
    for (int i = 0; i < 128; i++)
        ramp[i] = static_cast<int16_t>(i % 64);
    const auto payload = encode(enc.get(), g, {ramp}, 256);
    ASSERT_GT(payload.size(), 0u);
    // Zeroed so that samples left over from encoding cannot pass for decoded ones.
    g.assign({std::vector<int16_t>(128, 0)});
    EXPECT_EQ(
        sorvane_decoder_process(dec.get(), payload.data(), g.pointers().data(), g.strides.data()),
        payload.size());
    EXPECT_EQ(g.copy()[0], ramp);
}

TEST(LineCodec, WideEightLineGroupWithTwelveBitExtremes)
{
    // 131072 is 2 to the power 17, so bit 17 of a sample's index is the lowest bit of its line
    // number. The last pattern below relies on this.
    const uint32_t samples = 131072, lines = 8;
    group g(samples, lines, {{0, 7}});
    auto enc = make_encoder(g, 256);
    auto dec = make_decoder(g, 256);
    ASSERT_TRUE(enc && dec);
    std::mt19937 rng(1);
    const size_t n = size_t{samples} * lines;
    std::vector<std::vector<int16_t>> patterns(4, std::vector<int16_t>(n));
    for (size_t i = 0; i < n; i++) {
        patterns[0][i] = static_cast<int16_t>((rng() & 32767) >> 4);
        patterns[1][i] = (rng() & 1) ? 2047 : -2048;
        patterns[2][i] = (i & 2) ? 2047 : -2048;
        patterns[3][i] = ((i & 1) != ((i >> 17) & 1)) ? 2047 : -2048;
    }
    for (size_t p = 0; p < patterns.size(); p++) {
        // The budget of 4 MiB is twice the raw size of 1048576 two-byte samples, which leaves room
        // for content that codes badly.
        const auto payload = encode(enc.get(), g, {patterns[p]}, 4u << 20);
        ASSERT_GT(payload.size(), 0u);
        // The frame encoder sizes its scratch by this bound.
        const sorvane_component comp = {0, 7};
        EXPECT_LE(payload.size(), sorvane::max_group_bytes(samples, lines, &comp, 1, 256))
            << "pattern " << p;
        g.assign({std::vector<int16_t>(n, 0)});
        EXPECT_EQ(sorvane_decoder_process_bounded(dec.get(), payload.data(), payload.size(),
                                                  g.pointers().data(), g.strides.data()),
                  payload.size())
            << "pattern " << p;
        EXPECT_TRUE(g.copy()[0] == patterns[p]) << "pattern " << p;
    }
}

// The decimation applies to the second and third components; the first is always at full width.
// The levels are shared by all three.
struct sweep_case {
    uint32_t lines, levels, decimation, precinct;
};

// Builds 116 geometries: 29 pairs of line count and level count, each with two decimations and two
// precinct sizes.
std::vector<sweep_case> sweep_cases()
{
    std::vector<sweep_case> cases;
    for (uint32_t lines : {1u, 2u, 4u, 8u, 16u}) {
        // Base-2 logarithm of the line count, for instance 31 - 28 = 3 for 8 lines. Levels start
        // there because creation refuses fewer horizontal levels than vertical ones, and at 1 for
        // a single line because zero levels are refused too.
        const uint32_t v = 31 - static_cast<uint32_t>(__builtin_clz(lines));
        for (uint32_t levels = std::max(1u, v); levels <= 7; levels++)
            for (uint32_t dec : {0u, 1u}) {
                // The smallest precinct that creation accepts: two samples must remain in the
                // deepest band of the decimated components. With 3 levels and decimation 1 it is
                // 32, which halves to 16 and then, after three levels, to 2.
                const uint32_t smallest = 2u << (levels + dec);
                for (uint32_t precinct : {smallest, smallest * 4})
                    cases.push_back({lines, levels, dec, precinct});
            }
    }
    return cases;
}

// GoogleTest finds this overload by argument-dependent lookup and uses it to describe a failing
// case, instead of dumping the struct's bytes.
void PrintTo(const sweep_case &c, std::ostream *os)
{
    *os << c.lines << " lines, " << c.levels << " levels, decimation " << c.decimation
        << ", precinct " << c.precinct;
}

class LineCodecSweep : public testing::TestWithParam<sweep_case>
{
};

TEST_P(LineCodecSweep, PayloadFitsDecodesExactlyAndIsLosslessAtFullBudget)
{
    const sweep_case c = GetParam();
    // Two precincts per line at the largest precinct, and room for every level.
    const uint32_t samples = std::max(c.precinct * 2, 2u << (c.levels + c.decimation));
    const uint32_t chroma_levels = c.levels;
    group g(samples, c.lines,
            {{0, c.levels}, {c.decimation, chroma_levels}, {c.decimation, chroma_levels}});
    // Seeded from the case itself, so each geometry gets its own content and the same one on every
    // run.
    std::mt19937 rng(c.lines * 1000 + c.levels * 10 + c.decimation + c.precinct);
    auto content = g.copy();
    for (auto &plane : content)
        sorvane_test::fill_random(plane.data(), plane.size(), 12, rng);
    // A smooth ramp in one component makes the lower budgets quantise unevenly.
    for (size_t i = 0; i < content[0].size(); i++)
        content[0][i] = static_cast<int16_t>((i % samples) * 7 % 4096 - 2048);

    // The probe encoder supplies the two sizes that the budgets are built from: the fixed overhead
    // and the size of the coding under a 16 MiB budget, which is taken to be lossless and is
    // confirmed by the comparison at the end of the loop.
    auto probe = make_encoder(g, c.precinct);
    ASSERT_TRUE(probe);
    const size_t overhead = sorvane_encoder_line_overhead(probe.get());
    const auto lossless = encode(probe.get(), g, content, 1u << 24);
    ASSERT_GT(lossless.size(), overhead);
    const sorvane_component comps[3] = {
        {0, c.levels}, {c.decimation, chroma_levels}, {c.decimation, chroma_levels}};
    EXPECT_LE(lossless.size(), sorvane::max_group_bytes(samples, c.lines, comps, 3, c.precinct));
    auto dec = make_decoder(g, c.precinct);
    ASSERT_TRUE(dec);

    // Ten budgets: one byte above the overhead, the exact lossless size, 100 bytes more, and seven
    // steps between. With an overhead of 20 and a lossless size of 820 the steps are 121, 221 and
    // so on up to 721.
    std::vector<size_t> budgets = {overhead + 1, lossless.size(), lossless.size() + 100};
    for (int i = 1; i < 8; i++)
        budgets.push_back(overhead + 1 + (lossless.size() - overhead) * i / 8);
    for (size_t budget : budgets) {
        // Each budget gets a new encoder, so its payload cannot depend on the budget tried before.
        // The decoder is shared across all of them.
        auto enc = make_encoder(g, c.precinct);
        const auto payload = encode(enc.get(), g, content, budget);
        if (payload.empty()) {
            // Only a budget below the smallest coding of the group may give nothing.
            EXPECT_LT(budget, overhead + 3 * 16 * 8 * 2) << budget;
            continue;
        }
        g.assign(std::vector<std::vector<int16_t>>(3, std::vector<int16_t>(content[1].size())));
        // Clears each plane to its full size. The vectors assigned just before have the length of
        // the second component, which is half of the first plane when the decimation is 1.
        for (size_t p = 0; p < 3; p++)
            std::fill(g.planes[p]->data, g.planes[p]->data + g.planes[p]->size, 0);
        ASSERT_EQ(sorvane_decoder_process_bounded(dec.get(), payload.data(), payload.size(),
                                                  g.pointers().data(), g.strides.data()),
                  payload.size())
            << "budget " << budget;
        // Every byte is needed: one fewer is detected.
        EXPECT_EQ(sorvane_decoder_process_bounded(dec.get(), payload.data(), payload.size() - 1,
                                                  g.pointers().data(), g.strides.data()),
                  0u)
            << "budget " << budget;
        // Decoded once more because the call with one byte missing may have left other samples in
        // the planes. Spare budget must not change the coding either, so the payload has to equal
        // the probe's byte for byte.
        if (budget >= lossless.size()) {
            sorvane_decoder_process_bounded(dec.get(), payload.data(), payload.size(),
                                            g.pointers().data(), g.strides.data());
            EXPECT_EQ(payload, lossless);
            EXPECT_TRUE(g.copy() == content) << "budget " << budget;
        }
    }
}

// GoogleTest requires these names to be unique and made of letters, digits and underscores, so all
// four fields go in, as in lines4_levels2_dec0_precinct8.
INSTANTIATE_TEST_SUITE_P(Geometries, LineCodecSweep, testing::ValuesIn(sweep_cases()),
                         [](const testing::TestParamInfo<sweep_case> &info) {
                             const sweep_case &c = info.param;
                             return "lines" + std::to_string(c.lines) + "_levels" +
                                    std::to_string(c.levels) + "_dec" +
                                    std::to_string(c.decimation) + "_precinct" +
                                    std::to_string(c.precinct);
                         });

// The band buffers of a geometry, owned.
struct band_store {
    // Zeroed because the destructor passes all three entries, whatever number of components the
    // group has; the entries beyond that number then hold zeros instead of indeterminate values.
    sorvane_wavelet_buffer buf[3] = {};
    band_store(const group &g)
    {
        EXPECT_TRUE(sorvane_common_allocate_buffers(buf, g.samples, g.lines, g.comps.data(),
                                                    static_cast<uint32_t>(g.comps.size())));
    }
    ~band_store()
    {
        sorvane_common_free_buffers(buf, 3);
    }
    // The destructor frees the buffers, so a copy would free them a second time.
    band_store(const band_store &) = delete;
    band_store &operator=(const band_store &) = delete;
};

// Every band of a transformed group priced at every shift: coding the group at any choice
// of shifts writes exactly the bytes the prices add up to, and each price's error is what
// quantising that band and reconstructing it as the decoder does leaves. Weighted by the
// band gains, the errors add up to the error of the decoded lines.
TEST(LineCodec, PricedShiftsCodeToTheirBytesAndErrors)
{
    const uint32_t samples = 256, lines = 8, precinct = 32;
    group g(samples, lines, {{0, 4}, {1, 3}, {1, 3}});
    std::mt19937 rng(5);
    auto content = g.copy();
    // Smooth ramps with noise, as a photograph's bands have small high-pass values.
    for (size_t c = 0; c < content.size(); c++)
        for (size_t i = 0; i < content[c].size(); i++)
            content[c][i] = static_cast<int16_t>(static_cast<int>(i % 97) * 9 - 400 +
                                                 static_cast<int>(rng() % 41) - 20);
    auto enc = make_encoder(g, precinct);
    auto dec = make_decoder(g, precinct);
    ASSERT_TRUE(enc && dec);
    const uint32_t bands = sorvane::encoder_bands(enc.get());
    std::vector<double> gains(bands);
    ASSERT_TRUE(sorvane::encoder_band_gains(enc.get(), gains.data()));
    band_store store(g);
    sorvane::encoder_use_bands(enc.get(), store.buf);
    g.assign(content);
    ASSERT_TRUE(
        sorvane::encoder_transform(enc.get(), SIZE_MAX, g.pointers().data(), g.strides.data()));
    std::vector<uint32_t> rates(size_t{bands} * sorvane::shift_count);
    std::vector<uint64_t> errors(rates.size());
    std::vector<int16_t> extremes(sorvane::encoder_extremes(enc.get()));
    EXPECT_TRUE(
        sorvane::encoder_price(enc.get(), rates.data(), errors.data(), extremes.data(), nullptr));

    // Band e's samples and component, in the numbering of the prices.
    std::vector<std::vector<int16_t>> band_samples;
    std::vector<uint32_t> band_component;
    for (uint32_t c = 0; c < 3; c++) {
        uint32_t levels[SORVANE_MAX_LINES];
        sorvane_common_set_component_levels(levels, lines, g.comps[c].decomposition_levels);
        const uint32_t w = samples >> g.comps[c].decimation;
        for (uint32_t n = 0; n < lines; n++)
            for (uint32_t b = 0; b <= levels[n]; b++) {
                const int16_t *x = sorvane::band_line(store.buf[c], n, b, levels[n]);
                band_samples.emplace_back(x, x + (w >> (b < levels[n] ? b + 1 : b)));
                band_component.push_back(c);
            }
    }
    ASSERT_EQ(band_samples.size(), bands);
    for (uint32_t e = 0; e < bands; e++)
        for (uint32_t q = 0; q < sorvane::shift_count; q++) {
            std::vector<int16_t> v = band_samples[e];
            sorvane_quantize_samples(v.data(), v.size(), q);
            sorvane_dequantize_samples(v.data(), v.size(), q);
            uint64_t sum = 0;
            for (size_t i = 0; i < v.size(); i++) {
                const int64_t d = int64_t{band_samples[e][i]} - v[i];
                sum += static_cast<uint64_t>(d * d);
            }
            ASSERT_EQ(errors[size_t{e} * sorvane::shift_count + q], sum)
                << "band " << e << " shift " << q;
        }

    const size_t overhead = sorvane_encoder_line_overhead(enc.get());
    for (int trial = 0; trial < 24; trial++) {
        std::vector<uint8_t> shifts(bands);
        for (uint32_t e = 0; e < bands; e++)
            shifts[e] = static_cast<uint8_t>(trial < 15 ? trial : rng() % 8);
        size_t priced = overhead;
        double predicted = 0;
        for (uint32_t e = 0; e < bands; e++) {
            priced += rates[size_t{e} * sorvane::shift_count + shifts[e]];
            predicted += gains[e] *
                         static_cast<double>(errors[size_t{e} * sorvane::shift_count + shifts[e]]);
        }
        // Packing quantises the bands in place, so each trial starts from a fresh transform.
        g.assign(content);
        sorvane::encoder_transform(enc.get(), SIZE_MAX, g.pointers().data(), g.strides.data());
        ASSERT_TRUE(sorvane::encoder_set_shifts(enc.get(), extremes.data(), shifts.data(),
                                                rates.data(), SIZE_MAX));
        std::vector<uint8_t> payload(1u << 20);
        payload.resize(sorvane::encoder_pack(enc.get(), payload.data()));
        EXPECT_EQ(payload.size(), priced) << "trial " << trial;
        ASSERT_EQ(sorvane_decoder_process_bounded(dec.get(), payload.data(), payload.size(),
                                                  g.pointers().data(), g.strides.data()),
                  payload.size());
        double actual = 0;
        const auto decoded = g.copy();
        for (size_t c = 0; c < 3; c++)
            for (size_t i = 0; i < content[c].size(); i++) {
                const double d = content[c][i] - decoded[c][i];
                actual += d * d;
            }
        // The lifting steps round, so the two agree closely only once there is error to see.
        if (actual > 1e5) {
            EXPECT_NEAR(predicted / actual, 1.0, 0.15) << "trial " << trial;
        }
    }

    // Priced again with precincts clipped, at a low and a high slope, in every component or in
    // luma alone at the shifts given, from precincts of 1, 8 or 16 samples up: coding those choices
    // still writes the bytes priced, and the error the clipped bands leave, against the unclipped
    // transform, is the one priced. Above its slope, some band of each reach is clipped.
    const struct {
        sorvane::clip_reach reach;
        double clips_above;
    } reaches[] = {{{7, true, 3}, 1}, {{1, false, 4}, 100}, {{6, true, 0}, 1}};
    for (const auto [reach, clips_above] : reaches)
        for (double lambda : {0.05, 5.0, 500.0}) {
            SCOPED_TRACE(testing::Message()
                         << "slope " << lambda << ", components " << unsigned{reach.components}
                         << ", finer " << reach.finer);
            g.assign(content);
            sorvane::encoder_transform(enc.get(), SIZE_MAX, g.pointers().data(), g.strides.data());
            std::vector<uint32_t> clipped_rates(rates.size());
            std::vector<uint64_t> clipped_errors(errors.size());
            sorvane::encoder_price(enc.get(), clipped_rates.data(), clipped_errors.data(),
                                   extremes.data(), nullptr);
            std::vector<uint8_t> shifts(bands);
            for (uint32_t e = 0; e < bands; e++)
                shifts[e] = static_cast<uint8_t>(1 + rng() % 5);
            std::vector<uint16_t> clipped(bands);
            sorvane::encoder_price_clipped(enc.get(), extremes.data(), shifts.data(), reach, lambda,
                                           gains.data(), clipped_rates.data(),
                                           clipped_errors.data(), clipped.data());
            unsigned clipped_bands = 0;
            for (uint32_t e = 0; e < bands; e++) {
                // Clipping is priced only in the components within reach, at the shift given and,
                // with finer, one finer, and never costs more bytes.
                for (uint32_t q = 0; q < sorvane::shift_count; q++) {
                    const size_t at = size_t{e} * sorvane::shift_count + q;
                    if (clipped[e] >> q & 1) {
                        EXPECT_TRUE(reach.components >> band_component[e] & 1) << "band " << e;
                        EXPECT_LE(q, shifts[e] + 0u);
                        EXPECT_GE(q + (reach.finer ? 1 : 0), shifts[e] + 0u);
                        EXPECT_LT(clipped_rates[at], rates[at]);
                        EXPECT_GE(clipped_errors[at], errors[at]);
                    } else {
                        EXPECT_EQ(clipped_rates[at], rates[at]);
                        EXPECT_EQ(clipped_errors[at], errors[at]);
                    }
                }
                clipped_bands += (clipped[e] >> shifts[e] & 1) != 0;
            }
            if (lambda > clips_above) {
                EXPECT_GT(clipped_bands, 0u);
            }
            sorvane::encoder_apply_clips(enc.get(), extremes.data(), shifts.data(), clipped.data());
            // Each band as it is to be coded: its precincts' samples within the extremes they were
            // given, quantised; against the unclipped transform that leaves the error priced.
            const uint32_t precincts = samples / precinct,
                           padded = sorvane::extremes_padding(precincts);
            std::vector<std::vector<int16_t>> expected(bands);
            for (uint32_t e = 0; e < bands; e++) {
                const int16_t *lo = extremes.data() + size_t{e} * sorvane::extreme_arrays * padded,
                              *hi = lo + padded;
                std::vector<int16_t> v = band_samples[e];
                const size_t step = v.size() / precincts;
                for (size_t i = 0; i < v.size(); i++)
                    v[i] = std::clamp(v[i], lo[i / step], hi[i / step]);
                sorvane_quantize_samples(v.data(), v.size(), shifts[e]);
                expected[e] = v;
                sorvane_dequantize_samples(v.data(), v.size(), shifts[e]);
                uint64_t sum = 0;
                for (size_t i = 0; i < v.size(); i++) {
                    const int64_t d = int64_t{band_samples[e][i]} - v[i];
                    sum += static_cast<uint64_t>(d * d);
                }
                EXPECT_EQ(sum, clipped_errors[size_t{e} * sorvane::shift_count + shifts[e]])
                    << "band " << e;
            }
            size_t priced = overhead;
            for (uint32_t e = 0; e < bands; e++)
                priced += clipped_rates[size_t{e} * sorvane::shift_count + shifts[e]];
            ASSERT_TRUE(sorvane::encoder_set_shifts(enc.get(), extremes.data(), shifts.data(),
                                                    clipped_rates.data(), SIZE_MAX));
            std::vector<uint8_t> payload(1u << 20);
            payload.resize(
                sorvane::encoder_pack(enc.get(), payload.data(), extremes.data(), clipped.data()));
            EXPECT_EQ(payload.size(), priced);
            // The packing quantises the bands in place and then clamps the clipped precincts,
            // which leaves the values above in every precinct it codes (a precinct of width 0,
            // all zeros above, has no data).
            for (uint32_t c = 0, e = 0; c < 3; c++) {
                uint32_t levels[SORVANE_MAX_LINES];
                sorvane_common_set_component_levels(levels, lines, g.comps[c].decomposition_levels);
                for (uint32_t n = 0; n < lines; n++)
                    for (uint32_t b = 0; b <= levels[n]; b++, e++) {
                        const int16_t *x = sorvane::band_line(store.buf[c], n, b, levels[n]);
                        const size_t step = expected[e].size() / precincts;
                        for (size_t i = 0; i < expected[e].size(); i += step) {
                            const auto want = expected[e].begin() + static_cast<ptrdiff_t>(i);
                            if (std::any_of(want, want + static_cast<ptrdiff_t>(step),
                                            [](int16_t v) { return v != 0; })) {
                                EXPECT_TRUE(
                                    std::equal(want, want + static_cast<ptrdiff_t>(step), x + i))
                                    << "band " << e << " precinct " << i / step;
                            }
                        }
                    }
            }
            EXPECT_EQ(sorvane_decoder_process_bounded(dec.get(), payload.data(), payload.size(),
                                                      g.pointers().data(), g.strides.data()),
                      payload.size());
        }
    sorvane::encoder_use_bands(enc.get(), nullptr);
}

// Band gains through the inverse transform, against the synthesis filters' energies: 5/3
// high-pass 46/64 and low-pass 3/2 horizontally; Haar over two lines 1/2 and 2.
TEST(LineCodec, BandGainsFollowTheSynthesisFilters)
{
    // With two lines the horizontal gains are multiplied by the vertical ones: the first line's
    // bands get the factor 2, giving 1.4375 and 3, and the second line's get 0.5, giving about
    // 0.36 and 0.75.
    const struct {
        uint32_t lines, levels;
        std::vector<double> gains; // luma bands in pricing order
    } cases[] = {
        {1, 1, {46.0 / 64, 1.5}},
        {2, 1, {2 * 46.0 / 64, 2 * 1.5, 0.5 * 46.0 / 64, 0.5 * 1.5}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.lines << " lines");
        group g(256, c.lines, {{0, c.levels}});
        auto enc = make_encoder(g, 32);
        ASSERT_TRUE(enc);
        const uint32_t bands = sorvane::encoder_bands(enc.get());
        ASSERT_EQ(bands, c.gains.size());
        std::vector<double> gains(bands);
        ASSERT_TRUE(sorvane::encoder_band_gains(enc.get(), gains.data()));
        // The tolerance is relative, one percent of the expected gain, so small gains are held as
        // tightly as large ones.
        for (uint32_t e = 0; e < bands; e++)
            EXPECT_NEAR(gains[e], c.gains[e], 0.01 * c.gains[e]) << "band " << e;
    }
    // Deeper levels weigh more: the low-pass band of five levels gathers the most.
    group g(512, 8, {{0, 5}});
    auto enc = make_encoder(g, 64);
    ASSERT_TRUE(enc);
    std::vector<double> gains(sorvane::encoder_bands(enc.get()));
    ASSERT_TRUE(sorvane::encoder_band_gains(enc.get(), gains.data()));
    // In pricing order the first line's bands come first: 0 to 4 are its high-pass bands and 5 is
    // its low-pass band.
    EXPECT_EQ(std::max_element(gains.begin(), gains.end()) - gains.begin(), 5);
    EXPECT_GT(gains[5], 100.0);
}

TEST(LineCodec, PayloadDoesNotDependOnOldBufferContents)
{
    // The budget of 700 bytes for 2048 samples is under 3 bits a sample, so the comparison covers
    // a coding that has to quantise.
    group g(256, 4, {{0, 3}, {1, 3}, {1, 3}});
    std::mt19937 rng(4);
    auto content = g.copy();
    for (auto &plane : content)
        sorvane_test::fill_random(plane.data(), plane.size(), 10, rng);
    // Two new encoders see the same content and budget, which leaves the buffer's earlier bytes as
    // the one difference. Equal payloads mean that leftover bits do not leak in, not even in
    // padding.
    auto a = make_encoder(g, 32);
    auto b = make_encoder(g, 32);
    EXPECT_EQ(encode(a.get(), g, content, 700, 0x00), encode(b.get(), g, content, 700, 0xFF));
}

TEST(LineCodec, MinimumTableQuantisesEvenWithRoomToSpare)
{
    group g(256, 2, {{0, 3}});
    std::mt19937 rng(8);
    auto content = g.copy();
    sorvane_test::fill_random(content[0].data(), content[0].size(), 12, rng);
    // Both encoders get the same 1 MiB budget, so a smaller payload from the second can come only
    // from its minimum table of 5.
    auto lossless = make_encoder(g, 32);
    auto floored = make_encoder(g, 32, 5);
    const auto exact = encode(lossless.get(), g, content, 1u << 20);
    const auto coarse = encode(floored.get(), g, content, 1u << 20);
    ASSERT_GT(coarse.size(), 0u);
    EXPECT_LT(coarse.size(), exact.size());
    auto dec = make_decoder(g, 32);
    EXPECT_EQ(sorvane_decoder_process_bounded(dec.get(), coarse.data(), coarse.size(),
                                              g.pointers().data(), g.strides.data()),
              coarse.size());
    EXPECT_FALSE(g.copy() == content);
}

TEST(LineCodec, BufferOfExactlyTheOverheadYieldsNothing)
{
    // One line with 2 levels has three bands. At a nibble each that is 12 bits, which round up to
    // the 2 bytes expected below.
    group g(64, 1, {{0, 2}});
    auto enc = make_encoder(g, 16);
    const size_t overhead = sorvane_encoder_line_overhead(enc.get());
    EXPECT_EQ(overhead, 2u); // three nibbles
    std::vector<uint8_t> buf(8, 0x5A);
    std::vector<int16_t *> rows = g.pointers();
    // A budget equal to the overhead leaves no byte for data, so the result is 0 and the buffer
    // must stay untouched, including the part inside the budget.
    EXPECT_EQ(
        sorvane_encoder_process(enc.get(), buf.data(), overhead, rows.data(), g.strides.data()),
        0u);
    EXPECT_EQ(buf, std::vector<uint8_t>(8, 0x5A));
}

struct refusal {
    const char *name;
    uint32_t samples, lines;
    std::vector<sorvane_component> comps;
    uint32_t precinct;
    const char *message; // after "[Encoder]: " or "[Decoder]: "
};

TEST(LineCodec, CreationRefusalsAreReported)
{
    sorvane_init(); // kernel selection logs its sets once, before the captures
    // Most rows break a single rule, so the message shows which check fired: 32 lines come with 5
    // levels and a precinct of 64 to satisfy the others. The width of 200 breaks two, being no
    // multiple of 16 and having a precinct below 32, so its message also pins that divisibility is
    // checked first. A precinct of 16 would do for the full-width component with 3 levels, but the
    // decimated one needs 32.
    const refusal cases[] = {
        {"no lines", 256, 0, {{0, 3}}, 32, "Lines must be positive and power-of-two.\n"},
        {"three lines", 256, 3, {{0, 3}}, 32, "Lines must be positive and power-of-two.\n"},
        {"32 lines", 256, 32, {{0, 5}}, 64, "Lines must not exceed 16.\n"},
        {"8 lines, 2 levels",
         256,
         8,
         {{0, 2}},
         32,
         "Horizontal decomposition levels less than vertical decompositions.\n"},
        {"no levels", 256, 1, {{0, 0}}, 32, "Decompositions invalid.\n"},
        {"8 levels", 2048, 1, {{0, 8}}, 1024, "Decompositions invalid.\n"},
        {"width not divisible",
         200,
         1,
         {{0, 4}},
         8,
         "Vertical samples not divisible by 2^decompositions.\n"},
        {"precinct too small", 256, 1, {{0, 3}}, 8, "Precinct samples too low.\n"},
        {"chroma precinct too small",
         256,
         1,
         {{0, 3}, {1, 3}},
         8 * 2,
         "Precinct samples too low.\n"},
        {"precinct not a power of two",
         240,
         1,
         {{0, 3}},
         48,
         "Precinct samples must be a power of two.\n"},
        {"precinct not dividing",
         96,
         1,
         {{0, 2}},
         64,
         "Samples not divisible by precinct samples.\n"},
        {"zero precinct", 256, 1, {{0, 3}}, 0, "Precinct samples too low.\n"},
        {"four components",
         256,
         1,
         {{0, 3}, {0, 3}, {0, 3}, {0, 3}},
         32,
         "At most 3 components are supported.\n"},
        {"decimation 2", 256, 1, {{2, 3}}, 64, "Decimation invalid.\n"},
        {"no samples", 0, 1, {{0, 3}}, 32, "Samples must be positive.\n"},
    };
    for (const auto &c : cases) {
        for (const char *origin : {"Encoder", "Decoder"}) {
            // A new capture for each creation, so exactly one entry means that checking stops at
            // the first broken rule.
            log_capture capture;
            const uint32_t count = static_cast<uint32_t>(c.comps.size());
            bool refused;
            if (origin[0] == 'E') {
                const sorvane_encoder_options o = {c.precinct, SORVANE_ENCODER_RATE_ALLOCATION_CBR,
                                                   0};
                sorvane_encoder_t e =
                    sorvane_encoder_new(c.samples, c.lines, c.comps.data(), count, &o);
                refused = e == nullptr;
                sorvane_encoder_free(e);
            } else {
                const sorvane_decoder_options o = {c.precinct};
                sorvane_decoder_t d =
                    sorvane_decoder_new(c.samples, c.lines, c.comps.data(), count, &o);
                refused = d == nullptr;
                sorvane_decoder_free(d);
            }
            EXPECT_TRUE(refused) << c.name;
            // Fatal rather than an expectation, because the next lines index the first entry.
            ASSERT_EQ(capture.entries.size(), 1u) << c.name;
            EXPECT_EQ(capture.entries[0].level, SORVANE_LOG_ERROR);
            EXPECT_EQ(capture.entries[0].text, std::string("[") + origin + "]: " + c.message)
                << c.name;
        }
    }
}

TEST(LineCodec, AcceptedEdgeGeometries)
{
    sorvane_init(); // kernel selection logs its sets once, before the captures
    // Each case sits on a limit. 16 lines need at least 4 levels and have exactly 4, and each
    // precinct is the smallest its levels allow: 2 << 4 = 32, 2 << 3 = 16 and 2 << 7 = 256, the
    // last filling the whole line.
    const struct {
        uint32_t samples, lines;
        sorvane_component comp;
        uint32_t precinct;
    } cases[] = {{256, 16, {0, 4}, 32}, {256, 4, {0, 3}, 16}, {256, 1, {0, 7}, 256}};
    for (const auto &c : cases) {
        log_capture capture;
        const sorvane_encoder_options o = {c.precinct, SORVANE_ENCODER_RATE_ALLOCATION_CBR, 0};
        sorvane_encoder_t e = sorvane_encoder_new(c.samples, c.lines, &c.comp, 1, &o);
        EXPECT_NE(e, nullptr) << c.lines << " lines, " << c.comp.decomposition_levels;
        sorvane_encoder_free(e);
        // Acceptance must also be silent: a warning would fail the test just as an error would.
        EXPECT_TRUE(capture.entries.empty()) << capture.text();
    }
}

TEST(LineCodec, DamagedPayloadsAreRefusedWithoutReadingPastThem)
{
    group g(64, 1, {{0, 2}});
    auto dec = make_decoder(g, 16);
    ASSERT_TRUE(dec);
    // Shifts, then a width code of 17 ones: a width no packer has.
    std::vector<uint8_t> wide = {0x00, 0x00, 0xFF, 0xFF, 0x01, 0x00, 0x00, 0x00};
    // The two zero bytes hold the three shift nibbles and their padding. The ones then fill two
    // bytes and the lowest bit of the third. The unbounded call gets no length, so it has to
    // refuse on the code itself and not on running out of bytes.
    EXPECT_EQ(
        sorvane_decoder_process(dec.get(), wide.data(), g.pointers().data(), g.strides.data()), 0u);
    EXPECT_EQ(sorvane_decoder_process_bounded(dec.get(), wide.data(), wide.size(),
                                              g.pointers().data(), g.strides.data()),
              0u);
    // Random bytes in buffers of every short length never read beyond them.
    std::mt19937 rng(99);
    for (int trial = 0; trial < 2000; trial++) {
        const size_t n = rng() % 64;
        // Allocated at exactly n bytes on the heap, so a memory checker can report a read past the
        // end. A length of 0 still gets one byte, though the decoder is told 0.
        std::unique_ptr<uint8_t[]> bytes(new uint8_t[n ? n : 1]);
        for (size_t i = 0; i < n; i++)
            bytes[i] = static_cast<uint8_t>(rng());
        const size_t used = sorvane_decoder_process_bounded(dec.get(), bytes.get(), n,
                                                            g.pointers().data(), g.strides.data());
        // Random bytes may happen to decode, so the result need not be 0; it just may not claim
        // more bytes than were given.
        EXPECT_LE(used, n);
    }
}

} // namespace
