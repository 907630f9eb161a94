#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "sorvane/pack.h"
#include "sorvane/rate_allocator.h"
#include "test_util.h"
#include "tuning_price.h"
#include "tuning_sets.h"

namespace
{

struct d_row {
    uint32_t lines;
    std::vector<uint32_t> line_numbers;
    std::vector<int> d;
};

// The default-table offsets as tabulated, band by band.
const d_row d_table[] = {
    {1, {0}, {0, -1, -2, -3, -4, -5, -6, -7}},
    {2, {0}, {-1, -2, -3, -4, -5, -6, -7, -8}},
    {2, {1}, {0, -1, -2, -3, -4, -5, -6, -7}},
    {4, {0}, {-1, -3, -4, -5, -6, -7, -8, -9}},
    {4, {1}, {0, -1, -2, -3, -4, -5, -6, -7}},
    {4, {2, 3}, {-1, -2, -3, -4, -5, -6, -7, -8}},
    {8, {0}, {-1, -3, -5, -6, -7, -8, -9, -10}},
    {8, {4}, {-1, -3, -4, -5, -6, -7, -8, -9}},
    {8, {2, 6, 7}, {-1, -2, -3, -4, -5, -6, -7, -8}},
    {8, {1, 3, 5}, {0, -1, -2, -3, -4, -5, -6, -7}},
    {16, {0}, {-1, -3, -5, -7, -8, -9, -10, -11}},
    {16, {8}, {-1, -3, -5, -6, -7, -8, -9, -10}},
    {16, {4, 12}, {-1, -3, -4, -5, -6, -7, -8, -9}},
    {16, {2, 6, 10, 14, 15}, {-1, -2, -3, -4, -5, -6, -7, -8}},
    {16, {1, 3, 5, 7, 9, 11, 13}, {0, -1, -2, -3, -4, -5, -6, -7}},
};

TEST(RateAllocatorTables, DefaultsFollowTheTabulatedOffsets)
{
    for (const auto &row : d_table) {
        const sorvane_component comps[3] = {{0, 7}, {1, 6}, {1, 6}};
        sorvane_rate_allocator_t ra =
            sorvane_rate_allocator_new(256, 1024, row.lines, comps, 3, nullptr, 0);
        ASSERT_NE(ra, nullptr);
        ASSERT_EQ(ra->num_quants, 16u);
        for (uint32_t n : row.line_numbers) {
            for (uint32_t q = 0; q < 16; q++) {
                for (uint32_t c = 0; c < 3; c++) {
                    for (uint32_t b = 0; b < 8; b++) {
                        const int want = static_cast<int>(q) + row.d[b] + (c ? 1 : 0);
                        ASSERT_EQ(sorvane::default_quant_value(row.lines, q, n, c, b), want);
                        const int clamped = want < 0 ? 0 : (want > 14 ? 14 : want);
                        ASSERT_EQ(ra->quants[q].quant[n][c][b], clamped)
                            << row.lines << " lines, line " << n << " table " << q;
                    }
                }
            }
        }
        for (uint32_t n = row.lines; n < 16; n++)
            EXPECT_EQ(sorvane::default_quant_value(row.lines, 9, n, 0, 0), 0);
        sorvane_rate_allocator_free(ra);
    }
}

TEST(RateAllocatorTables, UnaryCostIsTheCodeLength)
{
    const sorvane_component comp = {0, 1};
    sorvane_rate_allocator_t ra = sorvane_rate_allocator_new(8, 8, 1, &comp, 1, nullptr, 0);
    ASSERT_NE(ra, nullptr);
    for (uint32_t y = 0; y < 16; y++) {
        for (uint32_t x = 0; x < 16; x++) {
            // Code the value x after y, 15 times over, so the bit count shows in whole bytes.
            std::vector<uint8_t> seq = {static_cast<uint8_t>(y)};
            for (int i = 0; i < 8; i++) {
                seq.push_back(static_cast<uint8_t>(x));
                seq.push_back(static_cast<uint8_t>(y));
            }
            uint8_t out[512];
            const uint64_t with = sorvane_pack_predictive_unary(out, seq.data(), 17);
            const uint32_t prefix = y == 0 ? 1 : y + 1;
            const uint32_t cost_xy = ra->unary_cost[(y << 4) | x];
            const uint32_t cost_yx = ra->unary_cost[(x << 4) | y];
            ASSERT_EQ(with, (prefix + 8 * (cost_xy + cost_yx) + 7) / 8) << y << "->" << x;
        }
    }
    sorvane_rate_allocator_free(ra);
}

// The worked group: one line, 8 samples per precinct, 16 per line.
struct worked_group {
    sorvane_wavelet_buffer buf[3];
    int16_t lp0[8] = {32, -19, 55, -128, 12, 23, 34, 23};
    int16_t hp0[8] = {1, -1, 4, -1, -2, 5, 2, 0};
    int16_t lp1[4] = {32, -19, 55, -128};
    int16_t hp1[4] = {1, -1, 4, -1};
    int16_t lp2[4] = {32, -19, 55, -128};
    int16_t hp2[4] = {0, 0, 0, 0};
    sorvane_rate_allocator_t ra;
    worked_group()
    {
        std::memset(buf, 0, sizeof(buf));
        buf[0].lp[0][0] = lp0;
        buf[0].hp[0][0] = hp0;
        buf[1].lp[0][0] = lp1;
        buf[1].hp[0][0] = hp1;
        buf[2].lp[0][0] = lp2;
        buf[2].hp[0][0] = hp2;
        const sorvane_component comps[3] = {{0, 1}, {1, 1}, {1, 1}};
        sorvane_init();
        ra = sorvane_rate_allocator_new(8, 16, 1, comps, 3, nullptr, 0);
    }
    ~worked_group()
    {
        sorvane_rate_allocator_free(ra);
    }
    std::vector<uint32_t> widths() const
    {
        std::vector<uint32_t> w;
        for (uint32_t c = 0; c < 3; c++)
            for (uint32_t p = 0; p < 2; p++)
                for (uint32_t b = 0; b < 2; b++)
                    w.push_back(sorvane_rate_allocator_bits(ra, c, 0, p, b));
        return w;
    }
    std::vector<uint32_t> shifts() const
    {
        std::vector<uint32_t> q;
        for (uint32_t c = 0; c < 3; c++)
            for (uint32_t b = 0; b < 2; b++)
                q.push_back(sorvane_rate_allocator_quant_factor(ra, c, 0, b));
        return q;
    }
};

// The four-at-a-time pricing against the precinct-by-precinct one: every shift, every step
// size, every tail length, random ranges and the extremes of 16 bits.
TEST(RateAllocatorPricing, VectorPathMatchesTheWidthRule)
{
    std::mt19937 rng(3);
    const int16_t specials[] = {0, -1, 1, -2, 2, -32768, 32767, -16384, 16383, -8193, 8192};
    for (uint32_t n = 0; n <= 19; n++)
        for (uint32_t q = 0; q <= 14; q++)
            for (uint32_t log2 = 0; log2 <= 14; log2 += 1 + (n % 3)) {
                std::vector<sorvane_precinct_range_level> a(n);
                for (uint32_t p = 0; p < n; p++) {
                    const bool special = rng() % 3 == 0;
                    int lo = special ? specials[rng() % 11] : -static_cast<int>(rng() % 32769);
                    int hi =
                        special ? specials[rng() % 11] : static_cast<int>(rng() >> (rng() % 32));
                    lo = std::min(lo, 0);
                    hi = std::max(0, std::min(hi, 32767));
                    if (rng() % 5 == 0)
                        lo = hi = 0;
                    a[p] = {static_cast<int16_t>(lo), static_cast<int16_t>(hi),
                            static_cast<uint16_t>(rng()), static_cast<uint16_t>(rng() % 17)};
                }
                auto b = a;
                uint32_t before_a = 0, before_b = 0;
                unsigned wide_a = 0, wide_b = 0;
                const uint32_t after_a =
                    sorvane::reprice_precincts(a.data(), n, q, log2, &before_a, &wide_a);
                const uint32_t after_b =
                    sorvane::reprice_precincts_scalar(b.data(), n, q, log2, &before_b, &wide_b);
                ASSERT_EQ(after_a, after_b) << "n " << n << " q " << q << " log2 " << log2;
                ASSERT_EQ(before_a, before_b);
                ASSERT_EQ(wide_a, wide_b);
                for (uint32_t p = 0; p < n; p++) {
                    ASSERT_EQ(a[p].lo, b[p].lo);
                    ASSERT_EQ(a[p].hi, b[p].hi);
                    ASSERT_EQ(a[p].bits, b[p].bits)
                        << "precinct " << p << " lo " << a[p].lo << " hi " << a[p].hi << " q " << q;
                    ASSERT_EQ(a[p].bytes_total, b[p].bytes_total);
                }
            }
    // The widths themselves, from the rule: the extremes need 16 bits, -1 alone needs 1.
    sorvane_precinct_range_level r[4] = {
        {-32768, 0, 0, 0}, {0, 32767, 0, 0}, {-1, 0, 0, 0}, {0, 0, 0, 0}};
    uint32_t before = 0;
    unsigned wide = 0;
    EXPECT_EQ(sorvane::reprice_precincts(r, 4, 0, 3, &before, &wide), 16u + 16u + 1u);
    EXPECT_EQ(r[0].bits, 16u);
    EXPECT_EQ(r[1].bits, 16u);
    EXPECT_EQ(r[2].bits, 1u);
    EXPECT_EQ(r[3].bits, 0u);
    EXPECT_EQ(wide, 17u);
}

// Every set of the tuned pricing's kernels against the portable one: band bytes over every
// shift, step size and count, the squared errors and clip costs of sample runs of every
// length, and precinct extremes.
TEST(RateAllocatorPricing, TuningKernelSetsMatchThePortableOne)
{
    for (const tuning_set &set : tuning_sets()) {
        SCOPED_TRACE(set.name);
        const sorvane::tuning_kernel_table &k = *set.table, &c = sorvane::tuning_kernels_c;
        std::mt19937 rng(9);
        const int16_t specials[] = {0, -1, 1, -2, 2, -32768, 32767, -16384, 16383, -8193, 8192};
        for (uint32_t n = 0; n <= 40; n++)
            for (uint32_t q = 0; q <= 14; q++)
                for (uint32_t log2 = 0; log2 <= 11; log2 += 1 + (n % 3)) {
                    std::vector<int16_t> lo(sorvane::extremes_padding(n)), hi(lo.size());
                    for (uint32_t p = 0; p < n; p++) {
                        const bool special = rng() % 3 == 0;
                        const int l = special ? specials[rng() % 11]
                                              : -static_cast<int>(rng() >> (17 + rng() % 15));
                        const int h = special ? specials[rng() % 11]
                                              : static_cast<int>(rng() >> (17 + rng() % 15));
                        lo[p] = static_cast<int16_t>(std::min(l, 0));
                        hi[p] = static_cast<int16_t>(std::max(h, 0));
                    }
                    unsigned wide_a = 0, wide_b = 0;
                    ASSERT_EQ(k.rate(lo.data(), hi.data(), n, q, log2, &wide_a),
                              c.rate(lo.data(), hi.data(), n, q, log2, &wide_b))
                        << "n " << n << " q " << q << " log2 " << log2;
                    ASSERT_EQ(wide_a, wide_b);
                    if (q == 14) {
                        for (uint32_t shifts : {0u, 1u, 6u, 15u}) {
                            std::vector<uint32_t> a(shifts + 1, 7), b(shifts + 1, 7);
                            k.rates(lo.data(), hi.data(), n, shifts, log2, a.data());
                            c.rates(lo.data(), hi.data(), n, shifts, log2, b.data());
                            ASSERT_EQ(a, b) << "n " << n << " shifts " << shifts;
                            for (uint32_t s = 0; s < shifts; s++)
                                ASSERT_EQ(b[s], k.rate(lo.data(), hi.data(), n, s, log2, &wide_a));
                            ASSERT_EQ(b[shifts], 7u);
                        }
                    }
                }
        for (uint32_t n = 0; n <= 300; n += 1 + n / 16) {
            std::vector<int16_t> x(n);
            for (auto &v : x)
                v = rng() % 4 == 0 ? specials[rng() % 11] : static_cast<int16_t>(rng());
            uint64_t a[sorvane::shift_count] = {}, b[sorvane::shift_count] = {};
            // Runs of shifts that a pass over the samples takes one to four at a time.
            const uint32_t runs[][2] = {{1, 14}, {1, 1}, {2, 4}, {3, 9}, {5, 12}, {13, 14}};
            for (const auto &[first, last] : runs) {
                k.errors(x.data(), n, first, last, a);
                c.errors(x.data(), n, first, last, b);
                for (uint32_t q = first; q <= last; q++)
                    ASSERT_EQ(a[q], b[q]) << "n " << n << " q " << q << " from " << first;
            }
            // Samples within half a step of 0 leave their squares, which the pricing takes for the
            // error of every shift from the first at which a band quantises to 0.
            for (auto &v : x)
                v = static_cast<int16_t>(v % 8193);
            uint64_t squares = 0;
            for (const int16_t v : x)
                squares += static_cast<uint64_t>(int64_t{v} * v);
            k.errors(x.data(), n, 14, 14, a);
            c.errors(x.data(), n, 14, 14, b);
            ASSERT_EQ(a[14], squares) << "n " << n;
            ASSERT_EQ(b[14], squares) << "n " << n;
        }
        // Clip costs of sample runs of every length around the eight the vector path takes, at
        // every shift, for one to three nested pairs of ends of narrower widths: with the 16-bit
        // limits among the samples, and with samples small enough for the costs to add up in 32
        // bits (up to the largest, the last that still may).
        for (const bool small : {false, true})
            for (uint32_t n : {0u, 1u, 7u, 8u, 9u, 15u, 16u, 17u, 31u, 32u, 33u, 64u, 65u})
                for (uint32_t q = 0; q <= 14; q++)
                    for (uint32_t w : {1u, 2u, 3u, 9u, 16u}) {
                        std::vector<int16_t> x(n);
                        const int32_t most = std::max(8191 - (1 << q), 0);
                        const auto small_sample = [&] {
                            return static_cast<int16_t>(
                                rng() % 2 ? most
                                          : static_cast<int32_t>(rng() % (2 * most + 1)) - most);
                        };
                        for (auto &v : x)
                            v = small            ? small_sample()
                                : rng() % 3 == 0 ? specials[rng() % 11]
                                                 : static_cast<int16_t>(rng());
                        uint32_t magnitude = 0;
                        for (const int16_t v : x)
                            magnitude =
                                std::max<uint32_t>(magnitude, static_cast<uint32_t>(std::abs(v)));
                        int32_t bottom[3], top[3];
                        const uint32_t m = std::min<uint32_t>(w, 3);
                        for (uint32_t k = 0; k < m; k++) {
                            const uint32_t v = w - 1 - k;
                            top[k] = v ? ((1 << (v - 1)) - 1) << q : 0;
                            bottom[k] = v ? -(1 << (v - 1 + q)) : 0;
                        }
                        int64_t a[3] = {}, b[3] = {};
                        k.clip_costs(x.data(), n, q, m, bottom, top, magnitude, a);
                        c.clip_costs(x.data(), n, q, m, bottom, top, magnitude, b);
                        for (uint32_t k = 0; k < m; k++)
                            ASSERT_EQ(a[k], b[k]) << "n " << n << " q " << q << " w " << w << " k "
                                                  << k << (small ? " small" : "");
                    }
        // Extremes of precincts of every step, in counts around the eight and the sixteen that
        // the vector paths take together, repeats and both signs' limits among them.
        for (uint32_t step : {1u, 2u, 4u, 8u, 16u, 32u, 64u})
            for (uint32_t precincts : {1u, 3u, 7u, 8u, 9u, 15u, 16u, 17u, 24u, 25u, 30u, 33u}) {
                std::vector<int16_t> x(size_t{step} * precincts);
                for (auto &v : x)
                    v = rng() % 3 == 0 ? specials[rng() % 11]
                                       : static_cast<int16_t>(rng() % 61 - 30);
                const uint32_t padded = sorvane::extremes_padding(precincts);
                std::vector<int16_t> a(2 * padded, 7), b(2 * padded, 7);
                int16_t ends_a[2] = {7, 7}, ends_b[2] = {7, 7};
                k.extremes(x.data(), precincts, step, a.data(), a.data() + padded, ends_a);
                c.extremes(x.data(), precincts, step, b.data(), b.data() + padded, ends_b);
                ASSERT_EQ(a, b) << "step " << step << " precincts " << precincts;
                const auto [band_least, band_most] = std::minmax_element(x.begin(), x.end());
                for (const int16_t *ends : {ends_a, ends_b}) {
                    EXPECT_EQ(ends[0], std::min<int>(0, *band_least)) << "step " << step;
                    EXPECT_EQ(ends[1], std::max<int>(0, *band_most)) << "step " << step;
                }
                for (uint32_t p = 0; p < padded; p++) {
                    std::vector<int16_t> v(1, 0);
                    if (p < precincts)
                        v.assign(x.begin() + p * step, x.begin() + (p + 1) * step);
                    const auto [least, most] = std::minmax_element(v.begin(), v.end());
                    ASSERT_EQ(b[p], std::min<int>(0, *least)) << "precinct " << p;
                    ASSERT_EQ(b[padded + p], std::max<int>(0, *most)) << "precinct " << p;
                }
            }
    }
}

// The band bytes as the allocator itself counts them when it codes at those shifts, and the
// code of a width of 16 as its running byte prices it.
TEST(RateAllocatorPricing, BandRatesAreTheAllocatorsOwnCount)
{
    worked_group g;
    ASSERT_NE(g.ra, nullptr);
    const uint32_t bands = sorvane::group_bands(g.ra);
    ASSERT_EQ(bands, 6u);
    std::vector<uint32_t> rates(bands * sorvane::shift_count);
    std::vector<uint64_t> errors(rates.size());
    std::vector<int16_t> extremes(bands * sorvane::extreme_arrays * sorvane::extremes_padding(2));
    std::vector<uint8_t> zeros(bands);
    EXPECT_TRUE(sorvane::price_shifts(g.ra, g.buf, rates.data(), errors.data(), extremes.data(),
                                      zeros.data()));
    // From the shift it names on, a band prices as at the coarsest; one finer, it does not.
    constexpr uint32_t coarsest = sorvane::shift_count - 1;
    for (uint32_t e = 0; e < bands; e++) {
        const uint32_t *rate = &rates[e * sorvane::shift_count];
        const uint64_t *error = &errors[e * sorvane::shift_count];
        ASSERT_LE(zeros[e], coarsest);
        for (uint32_t q = zeros[e]; q < coarsest; q++) {
            EXPECT_EQ(rate[q], rate[coarsest]) << "band " << e << " shift " << q;
            EXPECT_EQ(error[q], error[coarsest]) << "band " << e << " shift " << q;
        }
        if (zeros[e] > 0) {
            EXPECT_TRUE(rate[zeros[e] - 1] != rate[coarsest] ||
                        error[zeros[e] - 1] != error[coarsest])
                << "band " << e;
        }
    }
    for (uint32_t q = 0; q < sorvane::shift_count; q++) {
        const std::vector<uint8_t> shifts(bands, static_cast<uint8_t>(q));
        sorvane::study_shifts(g.ra, extremes.data(), shifts.data(), rates.data());
        uint32_t priced = 0;
        for (uint32_t e = 0; e < bands; e++)
            priced += rates[e * sorvane::shift_count + q];
        EXPECT_EQ(g.ra->total, priced) << "shift " << q;
        EXPECT_TRUE(g.ra->total_exact);
        // The width codes' bytes the prices leave are those of the widths set.
        uint32_t codes[SORVANE_MAX_COMPONENTS][SORVANE_MAX_LINES][SORVANE_RATE_MAX_BANDS];
        std::memcpy(codes, g.ra->code_bytes, sizeof(codes));
        sorvane::price_codes(*g.ra);
        EXPECT_EQ(std::memcmp(codes, g.ra->code_bytes, sizeof(codes)), 0) << "shift " << q;
    }
    // Widths 16, 3, 16, 0, priced as unary_cost prices their running bytes 0x10, 0x03, 0x30,
    // 0x00: 0 against 1, 3 against 0, 0 against 3, 0 against 0.
    const int16_t lo[8] = {-32768, -4, 0, 0}, hi[8] = {0, 3, 32767, 0};
    unsigned wide = 0;
    const uint32_t codes = 3 + 4 + 5 + 1;
    EXPECT_EQ(sorvane::tuning_kernels_c.rate(lo, hi, 4, 0, 3, &wide),
              16u + 3u + 16u + (codes + 7) / 8);
    EXPECT_EQ(wide, 19u);
}

namespace
{

// The decoder's reconstruction of a sample coded as c at shift q.
int64_t reconstruction(int32_t c, uint32_t q)
{
    const int32_t add = q ? (1 << (q - 1)) - 1 : 0;
    return int64_t{(c + add) >> q} << q;
}

// A band line of n precincts of step samples: small samples, and in some precincts one to
// four outliers of either sign that set the width.
std::vector<int16_t> outlier_line(std::mt19937 &rng, uint32_t n, uint32_t step)
{
    std::vector<int16_t> x(size_t{n} * step);
    for (auto &v : x)
        v = static_cast<int16_t>(static_cast<int>(rng() % 401) - 200);
    for (uint32_t p = 0; p < n; p++)
        for (uint32_t k = rng() % 5; k > 0; k--) {
            const int m = 200 + static_cast<int>(rng() % 30000);
            x[size_t{p} * step + rng() % step] = static_cast<int16_t>(rng() % 2 ? m : -m);
        }
    return x;
}

} // namespace

// Clipping precincts: the error it reports is what clamping the samples to the extremes it
// writes adds, those extremes are the clamped samples' own, each clipped precinct is packed
// one to three widths narrower, and the choice follows the price of a byte.
TEST(RateAllocatorPricing, ClippedPrecinctsAddTheErrorTheyReport)
{
    for (const tuning_set &set : tuning_sets()) {
        SCOPED_TRACE(set.name);
        const sorvane::tuning_kernel_table &k = *set.table, &c = sorvane::tuning_kernels_c;
        std::mt19937 rng(21);
        for (uint32_t log2 : {0u, 2u, 3u, 5u, 6u, 11u, 14u})
            for (uint32_t q : {0u, 1u, 3u, 6u})
                for (double per_byte : {0.0, 1.0, 100.0, 1e4, 1e12}) {
                    SCOPED_TRACE(testing::Message()
                                 << "log2 " << log2 << " q " << q << " per byte " << per_byte);
                    // Some lines longer than the runs of precincts decided together; few of the
                    // largest precincts, whose bits saved pass 16 bits.
                    const uint32_t n = log2 > 6    ? 1 + rng() % 3
                                       : rng() % 3 ? 1 + rng() % 20
                                                   : 60 + rng() % 90,
                                   step = 1u << log2;
                    const std::vector<int16_t> x = outlier_line(rng, n, step);
                    const uint32_t padded = sorvane::extremes_padding(n);
                    std::vector<int16_t> lo(padded), hi(padded), clo(padded), chi(padded);
                    for (uint32_t p = 0; p < n; p++) {
                        const auto [a, b] =
                            std::minmax_element(x.begin() + p * step, x.begin() + (p + 1) * step);
                        lo[p] = std::min<int16_t>(*a, 0);
                        hi[p] = std::max<int16_t>(*b, 0);
                    }
                    uint32_t count = 0;
                    const uint64_t added = k.clip(x.data(), lo.data(), hi.data(), n, q, log2,
                                                  per_byte, clo.data(), chi.data(), &count);
                    // The vector path passes over only the candidates that cannot gain; the scalar
                    // one prices every candidate.
                    std::vector<int16_t> slo(padded), shi(padded);
                    uint32_t scalar_count = 0;
                    EXPECT_EQ(c.clip(x.data(), lo.data(), hi.data(), n, q, log2, per_byte,
                                     slo.data(), shi.data(), &scalar_count),
                              added);
                    EXPECT_EQ(scalar_count, count);
                    EXPECT_EQ(slo, clo);
                    EXPECT_EQ(shi, chi);
                    uint64_t measured = 0;
                    uint32_t clipped = 0;
                    for (uint32_t p = 0; p < n; p++) {
                        int16_t l = 0, h = 0;
                        for (uint32_t i = 0; i < step; i++) {
                            const int16_t v = x[p * step + i];
                            const int16_t c = std::clamp(v, clo[p], chi[p]);
                            const int64_t clipped_error = v - reconstruction(c, q),
                                          error = v - reconstruction(v, q);
                            measured += static_cast<uint64_t>(clipped_error * clipped_error -
                                                              error * error);
                            l = std::min(l, c);
                            h = std::max(h, c);
                        }
                        ASSERT_EQ(clo[p], l) << "precinct " << p;
                        ASSERT_EQ(chi[p], h) << "precinct " << p;
                        // One precinct's rate reports its width as the widest.
                        unsigned width, narrower;
                        c.rate(&lo[p], &hi[p], 1, q, log2, &width);
                        c.rate(&clo[p], &chi[p], 1, q, log2, &narrower);
                        if (clo[p] != lo[p] || chi[p] != hi[p]) {
                            clipped++;
                            EXPECT_LT(narrower, width) << "precinct " << p;
                            // Within the ends of a width at most three narrower.
                            const uint32_t v = width > 3 ? width - 3 : 0;
                            const int32_t top = v ? ((1 << (v - 1)) - 1) << q : 0;
                            const int32_t bottom = v ? -(1 << (v - 1 + q)) : 0;
                            EXPECT_GE(chi[p], std::min<int32_t>(hi[p], top)) << "precinct " << p;
                            EXPECT_LE(clo[p], std::max<int32_t>(lo[p], bottom)) << "precinct " << p;
                        }
                        // When bytes are worth everything, every precinct with data is packed
                        // narrower.
                        if (per_byte == 1e12 && log2 >= 3 && width > 0) {
                            EXPECT_LT(narrower, width) << "precinct " << p;
                        }
                        // and where a width's data outweighs any codes, by as many widths as may
                        // be.
                        if (per_byte == 1e12 && log2 >= 5 && width > 0) {
                            EXPECT_EQ(narrower, width > 3 ? width - 3 : 0) << "precinct " << p;
                        }
                    }
                    EXPECT_EQ(count, clipped);
                    EXPECT_EQ(added, measured);
                    if (per_byte == 0) {
                        EXPECT_EQ(count, 0u);
                    }
                }
        // Two outliers of one precinct set its width together: both are clipped, as one byte of
        // data saved is worth more than the error that adds.
        std::vector<int16_t> x(64, 3);
        x[5] = 1000;
        x[40] = -1000;
        const int16_t lo[8] = {-1000}, hi[8] = {1000};
        int16_t clo[8], chi[8];
        uint32_t count = 0;
        const uint64_t added = k.clip(x.data(), lo, hi, 1, 0, 6, 1e6, clo, chi, &count);
        EXPECT_EQ(count, 1u);
        EXPECT_LT(chi[0], 1000);
        EXPECT_GT(clo[0], -1000);
        EXPECT_EQ(added, uint64_t(1000 - chi[0]) * (1000 - chi[0]) +
                             uint64_t(-1000 - clo[0]) * (-1000 - clo[0]));
        // At a price of a byte below that error, nothing is clipped.
        EXPECT_EQ(k.clip(x.data(), lo, hi, 1, 0, 6, 1.0, clo, chi, &count), 0u);
        EXPECT_EQ(count, 0u);
        EXPECT_EQ(chi[0], 1000);
    }
}

TEST(RateAllocator, WorkedGroupFitsUnquantised)
{
    worked_group g;
    ASSERT_NE(g.ra, nullptr);
    sorvane_rate_allocator_study_lines(g.ra, g.buf, 50);
    EXPECT_EQ(g.widths(), (std::vector<uint32_t>{4, 8, 4, 7, 2, 7, 4, 8, 0, 7, 0, 8}));
    EXPECT_EQ(g.shifts(), std::vector<uint32_t>(6, 0));
    EXPECT_EQ(g.ra->min_opt_q, -1);
    uint32_t bytes = 0;
    for (uint32_t c = 0; c < 3; c++)
        for (uint32_t b = 0; b < 2; b++)
            for (uint32_t p = 0; p < 2; p++)
                bytes += sorvane_rate_allocator_precincts(g.ra, c, 0, b)[p].bytes_total;
    EXPECT_EQ(bytes, 22u);
}

TEST(RateAllocator, ZeroBudgetKeepsThePreviousResult)
{
    worked_group g;
    sorvane_rate_allocator_study_lines(g.ra, g.buf, 12);
    const auto widths = g.widths();
    const auto shifts = g.shifts();
    const int32_t hint = g.ra->min_opt_q;
    EXPECT_NE(shifts, std::vector<uint32_t>(6, 0));
    g.hp0[0] = 3000; // a zero budget must not even measure
    sorvane_rate_allocator_study_lines(g.ra, g.buf, 0);
    EXPECT_EQ(g.widths(), widths);
    EXPECT_EQ(g.shifts(), shifts);
    EXPECT_EQ(g.ra->min_opt_q, hint);
}

TEST(RateAllocator, MinimumTableIsAlwaysApplied)
{
    worked_group g;
    sorvane_rate_allocator_minimum_quant(g.ra, 5);
    sorvane_rate_allocator_study_lines(g.ra, g.buf, 100000);
    // Table 5 of a one-line group: luma bands 5, 4; chroma bands 6, 5.
    EXPECT_EQ(g.shifts(), (std::vector<uint32_t>{5, 4, 6, 5, 6, 5}));
    EXPECT_EQ(g.ra->min_opt_q, 2);
    // Widths follow the shifts: low-pass 32, -19, 55, -128 at shift 4 is -8 .. 3.
    EXPECT_EQ(sorvane_rate_allocator_bits(g.ra, 0, 0, 0, 1), 4u);
}

// One line of 128 samples at one level: a 64-sample high-pass and low-pass precinct.
struct two_band_group {
    sorvane_wavelet_buffer buf[2];
    sorvane_test::aligned_samples lp{64}, hp{64};
    sorvane_rate_allocator_t ra;
    // Every component sees the same two bands.
    explicit two_band_group(const std::vector<sorvane_rate_allocator_quant> &tables,
                            uint32_t components = 1)
    {
        std::memset(buf, 0, sizeof(buf));
        for (int i = 0; i < 64; i++)
            lp[i] = hp[i] = 100;
        for (auto &b : buf) {
            b.lp[0][0] = lp.data;
            b.hp[0][0] = hp.data;
        }
        const sorvane_component comps[2] = {{0, 1}, {0, 1}};
        sorvane_init();
        ra = sorvane_rate_allocator_new(128, 128, 1, comps, components, tables.data(),
                                        static_cast<uint32_t>(tables.size()));
    }
    ~two_band_group()
    {
        sorvane_rate_allocator_free(ra);
    }
};

sorvane_rate_allocator_quant table_of(int band0, int band1)
{
    sorvane_rate_allocator_quant t;
    std::memset(&t, 0, sizeof(t));
    for (int c = 0; c < 2; c++) {
        t.quant[0][c][0] = static_cast<int8_t>(band0);
        t.quant[0][c][1] = static_cast<int8_t>(band1);
    }
    return t;
}

TEST(RateAllocator, BudgetMetMidWalkLeavesLaterBandsAtThePreviousTable)
{
    // Unquantised: 64 + 64 sample bytes at width 8. Table 1 takes band 0 to width 5
    // (40 bytes); the first band alone then meets a budget of 110 with its width codes.
    two_band_group g({table_of(0, 0), table_of(3, 3)});
    ASSERT_NE(g.ra, nullptr);
    sorvane_rate_allocator_study_lines(g.ra, g.buf, 110);
    EXPECT_EQ(sorvane_rate_allocator_quant_factor(g.ra, 0, 0, 0), 3u);
    EXPECT_EQ(sorvane_rate_allocator_quant_factor(g.ra, 0, 0, 1), 0u);
    EXPECT_EQ(sorvane_rate_allocator_bits(g.ra, 0, 0, 0, 0), 5u);
    EXPECT_EQ(sorvane_rate_allocator_bits(g.ra, 0, 0, 0, 1), 8u);

    // Without room for the width codes the final search takes the second band too.
    sorvane_rate_allocator_study_lines(g.ra, g.buf, 105);
    EXPECT_EQ(sorvane_rate_allocator_quant_factor(g.ra, 0, 0, 1), 3u);

    // The walk takes the last component first: with two, its first band alone meets 240.
    two_band_group two({table_of(0, 0), table_of(3, 3)}, 2);
    sorvane_rate_allocator_study_lines(two.ra, two.buf, 240);
    EXPECT_EQ(sorvane_rate_allocator_quant_factor(two.ra, 1, 0, 0), 3u);
    EXPECT_EQ(sorvane_rate_allocator_quant_factor(two.ra, 1, 0, 1), 0u);
    EXPECT_EQ(sorvane_rate_allocator_quant_factor(two.ra, 0, 0, 0), 0u);
    EXPECT_EQ(sorvane_rate_allocator_quant_factor(two.ra, 0, 0, 1), 0u);
}

TEST(RateAllocator, TablesAreClampedAndTheSearchStopsAtTheLastOne)
{
    two_band_group g({table_of(-4, 20), table_of(30, 30)});
    ASSERT_NE(g.ra, nullptr);
    EXPECT_EQ(g.ra->quants[0].quant[0][0][0], 0);
    EXPECT_EQ(g.ra->quants[0].quant[0][0][1], 14);
    sorvane_rate_allocator_minimum_quant(g.ra, 9); // past the end of the list
    sorvane_rate_allocator_study_lines(g.ra, g.buf, 1);
    EXPECT_EQ(sorvane_rate_allocator_quant_factor(g.ra, 0, 0, 0), 14u);
    EXPECT_EQ(sorvane_rate_allocator_quant_factor(g.ra, 0, 0, 1), 14u);
}

TEST(RateAllocator, HintStartsTheNextGroupNearTheLast)
{
    std::vector<sorvane_rate_allocator_quant> tables;
    for (int t = 0; t < 10; t++)
        tables.push_back(table_of(t, t));
    two_band_group g(tables);
    // 100 takes 8 bits unquantised; shift 7 leaves width 2: 16 + 16 bytes, and one byte of
    // width codes per band.
    sorvane_rate_allocator_study_lines(g.ra, g.buf, 34);
    EXPECT_EQ(sorvane_rate_allocator_quant_factor(g.ra, 0, 0, 0), 7u);
    EXPECT_EQ(sorvane_rate_allocator_quant_factor(g.ra, 0, 0, 1), 7u);
    EXPECT_EQ(g.ra->min_opt_q, 4);
    // The next group starts at table 4 even though it would fit unquantised.
    sorvane_rate_allocator_study_lines(g.ra, g.buf, 100000);
    EXPECT_EQ(sorvane_rate_allocator_quant_factor(g.ra, 0, 0, 0), 4u);
    EXPECT_EQ(sorvane_rate_allocator_quant_factor(g.ra, 0, 0, 1), 4u);
    EXPECT_EQ(g.ra->min_opt_q, 1);
}

} // namespace
