#include "sorvane/rate_allocator.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "rate_allocator_internal.h"
#include "sorvane/memory.h"

namespace
{

using sorvane::band_samples_log2;
using sorvane::precinct_data_bytes;

constexpr uint32_t log2_of(uint32_t v)
{
    return 31 - static_cast<uint32_t>(__builtin_clz(v));
}

// Row rule of the default tables: D starts at d0 and falls by 2 for the first k band
// steps, by 1 after.
constexpr int default_offset(uint32_t lines, uint32_t line, uint32_t band)
{
    int d0 = 0;
    int k = 0;
    if (lines == 1) {
        d0 = 0, k = 0;
    } else if (line == 0) {
        d0 = -1, k = static_cast<int>(log2_of(lines)) - 1;
    } else if (line % 2 == 0) {
        d0 = -1, k = __builtin_ctz(line) - 1;
    } else if (line == lines - 1 && lines >= 4) {
        d0 = -1, k = 0;
    }
    const int b = static_cast<int>(band);
    return d0 - 2 * (b < k ? b : k) - (b > k ? b - k : 0);
}

int8_t clamp_shift(int v)
{
    return static_cast<int8_t>(v < 0 ? 0 : (v > 14 ? 14 : v));
}

void load_tables(sorvane_rate_allocator_quant *dst, const sorvane_rate_allocator_quant *src,
                 uint32_t count)
{
    for (uint32_t t = 0; t < count; t++)
        for (uint32_t n = 0; n < SORVANE_MAX_LINES; n++)
            for (uint32_t c = 0; c < SORVANE_MAX_COMPONENTS; c++)
                for (uint32_t b = 0; b < SORVANE_RATE_MAX_BANDS; b++)
                    dst[t].quant[n][c][b] = clamp_shift(src[t].quant[n][c][b]);
}

void default_tables(sorvane_rate_allocator_quant *dst, uint32_t lines)
{
    for (uint32_t t = 0; t < SORVANE_RATE_DEFAULT_TABLES; t++)
        for (uint32_t n = 0; n < SORVANE_MAX_LINES; n++)
            for (uint32_t c = 0; c < SORVANE_MAX_COMPONENTS; c++)
                for (uint32_t b = 0; b < SORVANE_RATE_MAX_BANDS; b++)
                    dst[t].quant[n][c][b] =
                        clamp_shift(sorvane::default_quant_value(lines, t, n, c, b));
}

// Width rule: the two's-complement width that holds the quantised extremes.
inline uint32_t width_at(int32_t lo, int32_t hi, uint32_t q)
{
    if (q) {
        const int32_t add = (1 << (q - 1)) - 1;
        lo = (lo + add) >> q;
        hi = (hi + add) >> q;
    }
    if (lo == 0 && hi == 0)
        return 0;
    const int32_t m = hi > -lo - 1 ? hi : -lo - 1;
    return m == 0 ? 1 : log2_of(static_cast<uint32_t>(m)) + 2;
}

void set_width(sorvane_precinct_range_level &r, uint32_t q, uint32_t samples_log2)
{
    const uint32_t bits = width_at(r.lo, r.hi, q);
    r.bits = static_cast<uint16_t>(bits);
    r.bytes_total = static_cast<uint16_t>(precinct_data_bytes(bits, samples_log2));
}

} // namespace

namespace sorvane
{

uint32_t reprice_precincts_scalar(sorvane_precinct_range_level *r, uint32_t n, uint32_t q,
                                  uint32_t samples_log2, uint32_t *before, unsigned *widest)
{
    uint32_t after = 0, old = 0;
    unsigned wide = 0;
    for (uint32_t p = 0; p < n; p++) {
        old += r[p].bytes_total;
        set_width(r[p], q, samples_log2);
        after += r[p].bytes_total;
        wide |= r[p].bits;
    }
    *before = old;
    *widest = wide;
    return after;
}

#if defined(__SSE2__)
// Four precincts at a time in 32-bit lanes (the rounding add can leave 16 bits). The width
// is the float exponent of 2m + 1 for the magnitude bound m, exact below 2^24.
uint32_t reprice_precincts(sorvane_precinct_range_level *r, uint32_t n, uint32_t q,
                           uint32_t samples_log2, uint32_t *before, unsigned *widest)
{
    static_assert(sizeof(sorvane_precinct_range_level) == 8 &&
                      offsetof(sorvane_precinct_range_level, lo) == 0 &&
                      offsetof(sorvane_precinct_range_level, hi) == 2 &&
                      offsetof(sorvane_precinct_range_level, bytes_total) == 4 &&
                      offsetof(sorvane_precinct_range_level, bits) == 6,
                  "the vector path reads the fields in this order");
    const __m128i add = _mm_set1_epi32(q ? (1 << (q - 1)) - 1 : 0);
    const __m128i shift = _mm_cvtsi32_si128(static_cast<int>(q));
    const __m128i data_shift = _mm_cvtsi32_si128(static_cast<int>(samples_log2));
    const __m128i low16 = _mm_set1_epi32(0xFFFF), one = _mm_set1_epi32(1),
                  seven = _mm_set1_epi32(7), exponent_bias = _mm_set1_epi32(127 - 1);
    __m128i old_sum = _mm_setzero_si128(), new_sum = _mm_setzero_si128(),
            wide = _mm_setzero_si128();
    uint32_t p = 0;
    for (; p + 4 <= n; p += 4) {
        auto *at = reinterpret_cast<__m128i *>(r + p);
        const __m128i a = _mm_loadu_si128(at), b = _mm_loadu_si128(at + 1);
        // Lanes in precinct order 0, 2, 1, 3; the stores undo it.
        const __m128i x = _mm_unpacklo_epi32(a, b), y = _mm_unpackhi_epi32(a, b);
        const __m128i lohi = _mm_unpacklo_epi64(x, y), counts = _mm_unpackhi_epi64(x, y);
        const __m128i lo =
            _mm_sra_epi32(_mm_add_epi32(_mm_srai_epi32(_mm_slli_epi32(lohi, 16), 16), add), shift);
        const __m128i hi = _mm_sra_epi32(_mm_add_epi32(_mm_srai_epi32(lohi, 16), add), shift);
        // m = max(hi, -lo - 1) >= 0, and the width is floor(log2(2m + 1)) + 1.
        const __m128i neg = _mm_xor_si128(lo, _mm_set1_epi32(-1));
        const __m128i gt = _mm_cmpgt_epi32(hi, neg);
        const __m128i m = _mm_or_si128(_mm_and_si128(gt, hi), _mm_andnot_si128(gt, neg));
        const __m128i e = _mm_sub_epi32(
            _mm_srli_epi32(
                _mm_castps_si128(_mm_cvtepi32_ps(_mm_add_epi32(_mm_add_epi32(m, m), one))), 23),
            exponent_bias);
        const __m128i all_zero = _mm_cmpeq_epi32(_mm_or_si128(lo, hi), _mm_setzero_si128());
        const __m128i bits = _mm_andnot_si128(all_zero, e);
        const __m128i bytes =
            _mm_srli_epi32(_mm_add_epi32(_mm_sll_epi32(bits, data_shift), seven), 3);
        old_sum = _mm_add_epi32(old_sum, _mm_and_si128(counts, low16));
        new_sum = _mm_add_epi32(new_sum, bytes);
        wide = _mm_or_si128(wide, bits);
        const __m128i packed = _mm_or_si128(bytes, _mm_slli_epi32(bits, 16));
        const __m128i u = _mm_unpacklo_epi32(lohi, packed), v = _mm_unpackhi_epi32(lohi, packed);
        _mm_storeu_si128(at, _mm_unpacklo_epi64(u, v));
        _mm_storeu_si128(at + 1, _mm_unpackhi_epi64(u, v));
    }
    const auto sum = [](__m128i v) {
        v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2)));
        v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(2, 3, 0, 1)));
        return static_cast<uint32_t>(_mm_cvtsi128_si32(v));
    };
    wide = _mm_or_si128(wide, _mm_shuffle_epi32(wide, _MM_SHUFFLE(1, 0, 3, 2)));
    wide = _mm_or_si128(wide, _mm_shuffle_epi32(wide, _MM_SHUFFLE(2, 3, 0, 1)));
    uint32_t tail_before = 0;
    unsigned tail_wide = 0;
    const uint32_t tail =
        reprice_precincts_scalar(r + p, n - p, q, samples_log2, &tail_before, &tail_wide);
    *before = sum(old_sum) + tail_before;
    *widest = static_cast<unsigned>(_mm_cvtsi128_si32(wide)) | tail_wide;
    return sum(new_sum) + tail;
}
#else
uint32_t reprice_precincts(sorvane_precinct_range_level *r, uint32_t n, uint32_t q,
                           uint32_t samples_log2, uint32_t *before, unsigned *widest)
{
    return reprice_precincts_scalar(r, n, q, samples_log2, before, widest);
}
#endif

namespace
{

// Bits of the width code of width w after width p, as the band overhead prices it: its
// running byte reads a width of 16 as the value 0 against the width before with bit 0 set,
// and predicts 0 after it.
constexpr uint32_t code_bits(uint32_t p, uint32_t w)
{
    const uint32_t pred = (p | (w >> 4)) & 15, val = w & 15;
    const uint32_t d = val > pred ? val - pred : pred - val;
    return 1 + d + (d != 0 && pred != 0);
}

} // namespace

uint32_t band_rate_scalar(const int16_t *lo, const int16_t *hi, uint32_t n, uint32_t q,
                          uint32_t samples_log2, unsigned *widest)
{
    uint64_t data = 0, codes = 0;
    unsigned wide = 0;
    for (uint32_t p = 0, prev = 0; p < n; p++) {
        const uint32_t w = width_at(lo[p], hi[p], q);
        data += precinct_data_bytes(w, samples_log2);
        codes += code_bits(prev, w);
        wide |= w;
        prev = w;
    }
    *widest = wide;
    return static_cast<uint32_t>(data + (codes + 7) / 8);
}

void band_rates_scalar(const int16_t *lo, const int16_t *hi, uint32_t n, uint32_t shifts,
                       uint32_t samples_log2, uint32_t *rates)
{
    for (uint32_t q = 0; q < shifts; q++) {
        unsigned widest;
        rates[q] = band_rate_scalar(lo, hi, n, q, samples_log2, &widest);
    }
}

#if defined(__SSE2__)
namespace
{

// Widths by the width rule of eight precincts in 16-bit lanes, at the shift whose rounding
// offset is add: lo + add cannot leave 16 signed bits, hi + add cannot leave 16 unsigned
// ones. The width is the float exponent of 2m + 1.
inline __m128i widths16(__m128i lo, __m128i hi, __m128i add, __m128i shift)
{
    const __m128i zero = _mm_setzero_si128();
    const __m128i lq = _mm_sra_epi16(_mm_add_epi16(lo, add), shift);
    const __m128i hq = _mm_srl_epi16(_mm_add_epi16(hi, add), shift);
    const __m128i m = _mm_max_epi16(hq, _mm_xor_si128(lq, _mm_set1_epi16(-1)));
    const __m128i m2 = _mm_add_epi16(_mm_add_epi16(m, m), _mm_set1_epi16(1));
    const __m128i bias = _mm_set1_epi32(127 - 1);
    const auto exponent = [&](__m128i v) {
        return _mm_sub_epi32(_mm_srli_epi32(_mm_castps_si128(_mm_cvtepi32_ps(v)), 23), bias);
    };
    // 2m + 1 is below 2^16, so it widens to 32 bits unsigned.
    const __m128i e = _mm_packs_epi32(exponent(_mm_unpacklo_epi16(m2, zero)),
                                      exponent(_mm_unpackhi_epi16(m2, zero)));
    return _mm_andnot_si128(_mm_cmpeq_epi16(_mm_or_si128(lq, hq), zero), e);
}

// code_bits of eight pairs of widths p, w in 16-bit lanes.
inline __m128i code_bits16(__m128i p, __m128i w)
{
    const __m128i zero = _mm_setzero_si128(), one = _mm_set1_epi16(1), fifteen = _mm_set1_epi16(15);
    const __m128i pred = _mm_and_si128(_mm_or_si128(p, _mm_srli_epi16(w, 4)), fifteen);
    const __m128i d = _mm_sub_epi16(_mm_and_si128(w, fifteen), pred);
    const __m128i dist = _mm_max_epi16(d, _mm_sub_epi16(zero, d));
    const __m128i plain = _mm_or_si128(_mm_cmpeq_epi16(dist, zero), _mm_cmpeq_epi16(pred, zero));
    return _mm_add_epi16(_mm_add_epi16(dist, one), _mm_andnot_si128(plain, one));
}

inline __m128i load16(const int16_t *p)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}

// Eight precincts at a time in 16-bit lanes: the widths, their codes and their sums per lane
// stay within 16 bits for any line the codec takes. The extremes are read in whole eights: those
// past n are zero, and their codes are not counted. The OR of the widths only with widest.
template <bool with_widest>
inline uint32_t rate_at(const int16_t *lo, const int16_t *hi, uint32_t n, uint32_t q,
                        uint32_t samples_log2, unsigned *widest)
{
    const __m128i add = _mm_set1_epi16(static_cast<int16_t>(q ? (1 << (q - 1)) - 1 : 0));
    const __m128i shift = _mm_cvtsi32_si128(static_cast<int>(q));
    const __m128i zero = _mm_setzero_si128(), one = _mm_set1_epi16(1);
    // A step of 8 samples or more makes every precinct's data a whole number of bytes, so
    // the widths are summed and scaled once; smaller ones round per precinct.
    const bool whole = samples_log2 >= 3;
    const __m128i data_shift = _mm_cvtsi32_si128(static_cast<int>(samples_log2));
    __m128i data = zero, codes = zero, wide = zero, carry = zero;
    __m128i index = _mm_set_epi16(7, 6, 5, 4, 3, 2, 1, 0);
    const __m128i count = _mm_set1_epi16(static_cast<int16_t>(n)), eight = _mm_set1_epi16(8);
    for (uint32_t p = 0; p < n; p += 8, index = _mm_add_epi16(index, eight)) {
        const int16_t *l = lo + p, *h = hi + p;
        const __m128i valid = _mm_cmpgt_epi16(count, index);
        const __m128i bits = widths16(load16(l), load16(h), add, shift);
        if (whole)
            data = _mm_add_epi16(data, bits);
        else
            data = _mm_add_epi16(
                data, _mm_srli_epi16(
                          _mm_add_epi16(_mm_sll_epi16(bits, data_shift), _mm_set1_epi16(7)), 3));
        if (with_widest)
            wide = _mm_or_si128(wide, bits);
        const __m128i prev = _mm_or_si128(_mm_slli_si128(bits, 2), carry);
        carry = _mm_srli_si128(bits, 14);
        codes = _mm_add_epi16(codes, _mm_and_si128(valid, code_bits16(prev, bits)));
    }
    if (with_widest) {
        wide = _mm_or_si128(wide, _mm_srli_si128(wide, 8));
        wide = _mm_or_si128(wide, _mm_srli_si128(wide, 4));
        wide = _mm_or_si128(wide, _mm_srli_si128(wide, 2));
        *widest = static_cast<unsigned>(_mm_cvtsi128_si32(wide)) & 0xFFFF;
    }
    // Both sums at once: data in the low lanes, codes in the high ones.
    const __m128i d = _mm_madd_epi16(data, one), c = _mm_madd_epi16(codes, one);
    __m128i t = _mm_add_epi32(_mm_unpacklo_epi64(d, c), _mm_unpackhi_epi64(d, c));
    t = _mm_add_epi32(t, _mm_shuffle_epi32(t, _MM_SHUFFLE(2, 3, 0, 1)));
    const uint32_t data_sum = static_cast<uint32_t>(_mm_cvtsi128_si32(t));
    const uint32_t code_sum =
        static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_shuffle_epi32(t, _MM_SHUFFLE(3, 2, 3, 2))));
    const uint32_t data_bytes = whole ? data_sum << (samples_log2 - 3) : data_sum;
    return data_bytes + (code_sum + 7) / 8;
}

} // namespace

uint32_t band_rate(const int16_t *lo, const int16_t *hi, uint32_t n, uint32_t q,
                   uint32_t samples_log2, unsigned *widest)
{
    return rate_at<true>(lo, hi, n, q, samples_log2, widest);
}

void band_rates(const int16_t *lo, const int16_t *hi, uint32_t n, uint32_t shifts,
                uint32_t samples_log2, uint32_t *rates)
{
    for (uint32_t q = 0; q < shifts; q++)
        rates[q] = rate_at<false>(lo, hi, n, q, samples_log2, nullptr);
}
#else
uint32_t band_rate(const int16_t *lo, const int16_t *hi, uint32_t n, uint32_t q,
                   uint32_t samples_log2, unsigned *widest)
{
    return band_rate_scalar(lo, hi, n, q, samples_log2, widest);
}

void band_rates(const int16_t *lo, const int16_t *hi, uint32_t n, uint32_t shifts,
                uint32_t samples_log2, uint32_t *rates)
{
    band_rates_scalar(lo, hi, n, shifts, samples_log2, rates);
}
#endif

void quantisation_errors_scalar(const int16_t *x, uint32_t n, uint32_t first, uint32_t last,
                                uint64_t *errors)
{
    for (uint32_t q = first; q <= last; q++) {
        const uint32_t mask = (1u << q) - 1;
        uint64_t sum = 0;
        for (uint32_t i = 0; i < n; i++) {
            const uint32_t r = static_cast<uint32_t>(x[i]) & mask;
            const uint32_t e = r < (1u << q) - r ? r : (1u << q) - r;
            sum += uint64_t{e} * e;
        }
        errors[q] = sum;
    }
}

void precinct_extremes_scalar(const int16_t *x, uint32_t precincts, uint32_t step, int16_t *lo,
                              int16_t *hi)
{
    for (uint32_t p = 0; p < precincts; p++, x += step) {
        int32_t a = 0, c = 0;
        for (uint32_t i = 0; i < step; i++) {
            a = x[i] > a ? x[i] : a;
            c = x[i] < c ? x[i] : c;
        }
        hi[p] = static_cast<int16_t>(a);
        lo[p] = static_cast<int16_t>(c);
    }
    for (uint32_t p = precincts; p < extremes_padding(precincts); p++)
        lo[p] = hi[p] = 0;
}

void clip_costs_scalar(const int16_t *x, uint32_t n, uint32_t q, uint32_t m, const int32_t *bottom,
                       const int32_t *top, int64_t *costs)
{
    const int32_t add = q ? (1 << (q - 1)) - 1 : 0;
    for (uint32_t k = 0; k < m; k++)
        costs[k] = 0;
    for (uint32_t i = 0; i < n; i++) {
        const int32_t s = x[i], r = ((s + add) >> q) * (1 << q);
        const int64_t e = int64_t{s - r} * (s - r);
        for (uint32_t k = 0; k < m; k++) {
            const int32_t end = std::clamp(r, bottom[k], top[k]);
            costs[k] += int64_t{s - end} * (s - end) - e;
        }
    }
}

#if defined(__SSE2__)
namespace
{

// The 64-bit sums of the low and of the high two 32-bit lanes of v, as unsigned, added into
// acc.
inline __m128i widen_into(__m128i acc, __m128i v)
{
    const __m128i zero = _mm_setzero_si128();
    return _mm_add_epi64(acc,
                         _mm_add_epi64(_mm_unpacklo_epi32(v, zero), _mm_unpackhi_epi32(v, zero)));
}

// The sum of the two 64-bit lanes of v.
inline uint64_t lanes_sum(__m128i v)
{
    return static_cast<uint64_t>(_mm_cvtsi128_si64(v)) +
           static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(v, v)));
}

// The four 32-bit lanes of v as unsigned, widened and added into a 64-bit sum.
inline uint64_t widened_sum(__m128i v)
{
    return lanes_sum(widen_into(_mm_setzero_si128(), v));
}

} // namespace

// Eight samples at a time in 16-bit lanes, up to four shifts per pass over them: a distance
// is at most 2^13, so a lane pair's squares add up in 32 bits for 16 rounds before they are
// widened.
template <unsigned N>
void errors_pass(const int16_t *x, uint32_t bulk, uint32_t q0, uint64_t *errors)
{
    __m128i mask[N], step[N];
    for (uint32_t j = 0; j < N; j++) {
        mask[j] = _mm_set1_epi16(static_cast<int16_t>((1 << (q0 + j)) - 1));
        step[j] = _mm_set1_epi16(static_cast<int16_t>(1 << (q0 + j)));
    }
    uint64_t sum[N] = {};
    for (uint32_t i = 0; i < bulk;) {
        __m128i acc[N] = {};
        const uint32_t end = bulk - i > 128 ? i + 128 : bulk;
        for (; i < end; i += 8) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(x + i));
            for (uint32_t j = 0; j < N; j++) {
                const __m128i r = _mm_and_si128(v, mask[j]);
                const __m128i e = _mm_min_epi16(r, _mm_sub_epi16(step[j], r));
                acc[j] = _mm_add_epi32(acc[j], _mm_madd_epi16(e, e));
            }
        }
        for (uint32_t j = 0; j < N; j++)
            sum[j] += widened_sum(acc[j]);
    }
    for (uint32_t j = 0; j < N; j++)
        errors[q0 + j] = sum[j];
}

void quantisation_errors(const int16_t *x, uint32_t n, uint32_t first, uint32_t last,
                         uint64_t *errors)
{
    const uint32_t bulk = n & ~7u;
    uint32_t q = first;
    for (; q + 3 <= last; q += 4)
        errors_pass<4>(x, bulk, q, errors);
    if (last - q == 2)
        errors_pass<3>(x, bulk, q, errors);
    else if (last - q == 1)
        errors_pass<2>(x, bulk, q, errors);
    else if (q == last)
        errors_pass<1>(x, bulk, q, errors);
    if (bulk < n) {
        uint64_t tail[shift_count];
        quantisation_errors_scalar(x + bulk, n - bulk, first, last, tail);
        for (uint32_t k = first; k <= last; k++)
            errors[k] += tail[k];
    }
}

namespace
{

template <bool largest> inline __m128i best(__m128i a, __m128i b)
{
    return largest ? _mm_max_epi16(a, b) : _mm_min_epi16(a, b);
}

// The low (or high) halves of a and b interleaved in units of bits bits.
template <unsigned bits, bool high> inline __m128i interleave(__m128i a, __m128i b)
{
    if (bits == 16)
        return high ? _mm_unpackhi_epi16(a, b) : _mm_unpacklo_epi16(a, b);
    if (bits == 32)
        return high ? _mm_unpackhi_epi32(a, b) : _mm_unpacklo_epi32(a, b);
    return high ? _mm_unpackhi_epi64(a, b) : _mm_unpacklo_epi64(a, b);
}

// The lanes of eight precincts, each over its eight lanes, reduced to one lane per precinct
// in precinct order: halves against halves, then quarters, then eighths.
template <bool largest> inline __m128i across_precincts(const __m128i (&v)[8])
{
    __m128i h[4], q[2];
    for (unsigned j = 0; j < 4; j++)
        h[j] = best<largest>(interleave<16, false>(v[2 * j], v[2 * j + 1]),
                             interleave<16, true>(v[2 * j], v[2 * j + 1]));
    for (unsigned j = 0; j < 2; j++)
        q[j] = best<largest>(interleave<32, false>(h[2 * j], h[2 * j + 1]),
                             interleave<32, true>(h[2 * j], h[2 * j + 1]));
    return best<largest>(interleave<64, false>(q[0], q[1]), interleave<64, true>(q[0], q[1]));
}

inline void store16(int16_t *p, __m128i v)
{
    _mm_storeu_si128(reinterpret_cast<__m128i *>(p), v);
}

// Eight precincts at a time: each lane keeps the largest and smallest of its samples, the
// precinct's are then among its lanes', and the lanes of the eight are reduced together.
// Precincts past the end read as zeros. The usual steps get loops of known length (Step; 0
// for any other).
template <uint32_t Step>
void extremes_by_eight(const int16_t *x, uint32_t precincts, uint32_t length, int16_t *lo,
                       int16_t *hi)
{
    const uint32_t step = Step ? Step : length;
    const __m128i zero = _mm_setzero_si128();
    for (uint32_t p = 0; p < precincts; p += 8) {
        __m128i most[8], least[8];
        for (uint32_t j = 0; j < 8; j++) {
            if (p + j >= precincts) {
                most[j] = least[j] = zero;
                continue;
            }
            const int16_t *s = x + size_t{p + j} * step;
            __m128i m = load16(s), n = m;
            for (uint32_t i = 8; i < step; i += 8) {
                const __m128i v = load16(s + i);
                m = _mm_max_epi16(m, v);
                n = _mm_min_epi16(n, v);
            }
            most[j] = m;
            least[j] = n;
        }
        store16(hi + p, _mm_max_epi16(across_precincts<true>(most), zero));
        store16(lo + p, _mm_min_epi16(across_precincts<false>(least), zero));
    }
}

// The even and the odd lanes of a then b, each in order.
inline void deinterleave(__m128i a, __m128i b, __m128i &even, __m128i &odd)
{
    even = _mm_packs_epi32(_mm_srai_epi32(_mm_slli_epi32(a, 16), 16),
                           _mm_srai_epi32(_mm_slli_epi32(b, 16), 16));
    odd = _mm_packs_epi32(_mm_srai_epi32(a, 16), _mm_srai_epi32(b, 16));
}

// Steps of 1, 2 and 4, eight precincts at a time in whole vectors: their samples are split
// into even and odd lanes, which are joined, once for a step of 2 and twice for 4.
void short_extremes(const int16_t *x, uint32_t bulk, uint32_t step, int16_t *lo, int16_t *hi)
{
    const __m128i zero = _mm_setzero_si128();
    for (uint32_t p = 0; p < bulk; p += 8, x += 8 * step) {
        __m128i most = load16(x), least = most;
        if (step == 2) {
            __m128i e, o;
            deinterleave(load16(x), load16(x + 8), e, o);
            most = _mm_max_epi16(e, o);
            least = _mm_min_epi16(e, o);
        } else if (step == 4) {
            __m128i e0, o0, e1, o1, fa, fb, sa, sb;
            deinterleave(load16(x), load16(x + 8), e0, o0);
            deinterleave(load16(x + 16), load16(x + 24), e1, o1);
            // Each half of a precinct, its first two samples and its last two, as its larger
            // sample and its smaller one; then the halves joined.
            deinterleave(_mm_max_epi16(e0, o0), _mm_max_epi16(e1, o1), fa, fb);
            deinterleave(_mm_min_epi16(e0, o0), _mm_min_epi16(e1, o1), sa, sb);
            most = _mm_max_epi16(fa, fb);
            least = _mm_min_epi16(sa, sb);
        }
        store16(hi + p, _mm_max_epi16(most, zero));
        store16(lo + p, _mm_min_epi16(least, zero));
    }
}

} // namespace

void precinct_extremes(const int16_t *x, uint32_t precincts, uint32_t step, int16_t *lo,
                       int16_t *hi)
{
    if (step < 8) {
        const uint32_t bulk = precincts & ~7u;
        short_extremes(x, bulk, step, lo, hi);
        precinct_extremes_scalar(x + size_t{bulk} * step, precincts - bulk, step, lo + bulk,
                                 hi + bulk);
        return;
    }
    switch (step) {
    case 8:
        return extremes_by_eight<8>(x, precincts, step, lo, hi);
    case 16:
        return extremes_by_eight<16>(x, precincts, step, lo, hi);
    case 32:
        return extremes_by_eight<32>(x, precincts, step, lo, hi);
    default:
        return extremes_by_eight<0>(x, precincts, step, lo, hi);
    }
}

namespace
{

inline int16_t saturated(int32_t v)
{
    return static_cast<int16_t>(std::clamp<int32_t>(v, INT16_MIN, INT16_MAX));
}

} // namespace

namespace
{

// Eight samples at a time in 16-bit lanes. Rounding s to a multiple r of 2^q leaves
// e = ((s + add) mod 2^q) - add, exact however s + add wraps; as the ends are multiples of
// 2^q, rounding and then clamping equals clamping and then rounding, so a sample's distance
// to its end is s - c + e(c) with c the sample clamped to the ends, which never leaves 16
// bits (an end beyond 16 bits clamps nothing a 16-bit sample can pass). Each pair of
// squares is at most 2^31 and widened before it is added, unless narrow: then the distances
// are below 2^14 and at most eight vectors' pairs add up in 32 bits.
template <uint32_t M, bool narrow>
void costs_of(const int16_t *x, uint32_t n, uint32_t q, const int32_t *bottom, const int32_t *top,
              int64_t *costs)
{
    const uint32_t bulk = n & ~7u;
    const __m128i add = _mm_set1_epi16(static_cast<int16_t>(q ? (1 << (q - 1)) - 1 : 0));
    const __m128i mask = _mm_set1_epi16(static_cast<int16_t>((1u << q) - 1));
    __m128i tops[M], bottoms[M], sums[M], rounding = _mm_setzero_si128();
    for (uint32_t k = 0; k < M; k++) {
        tops[k] = _mm_set1_epi16(saturated(top[k]));
        bottoms[k] = _mm_set1_epi16(saturated(bottom[k]));
        sums[k] = _mm_setzero_si128();
    }
    const auto error = [&](__m128i v) {
        return _mm_sub_epi16(_mm_and_si128(_mm_add_epi16(v, add), mask), add);
    };
    const auto into = [](__m128i acc, __m128i v) {
        return narrow ? _mm_add_epi32(acc, v) : widen_into(acc, v);
    };
    const auto eight = [&](__m128i v) {
        const __m128i e = error(v);
        rounding = into(rounding, _mm_madd_epi16(e, e));
        for (uint32_t k = 0; k < M; k++) {
            const __m128i c = _mm_min_epi16(_mm_max_epi16(v, bottoms[k]), tops[k]);
            const __m128i d = _mm_add_epi16(_mm_sub_epi16(v, c), error(c));
            sums[k] = into(sums[k], _mm_madd_epi16(d, d));
        }
    };
    for (uint32_t i = 0; i < bulk; i += 8)
        eight(load16(x + i));
    // A 0 rounds to itself and lies within every pair of ends, so the last samples go
    // through with 0s after them.
    if (bulk < n) {
        alignas(16) int16_t last[8] = {};
        std::memcpy(last, x + bulk, (n - bulk) * sizeof(int16_t));
        eight(_mm_load_si128(reinterpret_cast<const __m128i *>(last)));
    }
    const auto total = [](__m128i v) { return narrow ? widened_sum(v) : lanes_sum(v); };
    const int64_t rounded = static_cast<int64_t>(total(rounding));
    for (uint32_t k = 0; k < M; k++)
        costs[k] = static_cast<int64_t>(total(sums[k])) - rounded;
}

template <bool narrow>
void costs_by_count(const int16_t *x, uint32_t n, uint32_t q, uint32_t m, const int32_t *bottom,
                    const int32_t *top, int64_t *costs)
{
    if (m == 1)
        costs_of<1, narrow>(x, n, q, bottom, top, costs);
    else if (m == 2)
        costs_of<2, narrow>(x, n, q, bottom, top, costs);
    else if (m == 3)
        costs_of<3, narrow>(x, n, q, bottom, top, costs);
}

} // namespace

void clip_costs(const int16_t *x, uint32_t n, uint32_t q, uint32_t m, const int32_t *bottom,
                const int32_t *top, uint32_t magnitude, int64_t *costs)
{
    if (n <= 64 && magnitude + (1u << q) < 8192)
        costs_by_count<true>(x, n, q, m, bottom, top, costs);
    else
        costs_by_count<false>(x, n, q, m, bottom, top, costs);
}

#else
void quantisation_errors(const int16_t *x, uint32_t n, uint32_t first, uint32_t last,
                         uint64_t *errors)
{
    quantisation_errors_scalar(x, n, first, last, errors);
}

void precinct_extremes(const int16_t *x, uint32_t precincts, uint32_t step, int16_t *lo,
                       int16_t *hi)
{
    precinct_extremes_scalar(x, precincts, step, lo, hi);
}

void clip_costs(const int16_t *x, uint32_t n, uint32_t q, uint32_t m, const int32_t *bottom,
                const int32_t *top, uint32_t, int64_t *costs)
{
    clip_costs_scalar(x, n, q, m, bottom, top, costs);
}
#endif

} // namespace sorvane

namespace
{

uint32_t band_overhead(const sorvane_rate_allocator &ra, const sorvane_precinct_range_level *r)
{
    uint32_t run = 0, sum = 0;
    for (uint32_t p = 0; p < ra.precincts; p++) {
        run = ((run << 4) | (r[p].bits & 0xFFu)) & 0xFFu;
        sum += ra.unary_cost[run];
    }
    return (sum + 7) / 8;
}

struct band_ref {
    sorvane_precinct_range_level *ranges;
    uint32_t samples_log2;
};

band_ref band_of(const sorvane_rate_allocator &ra, uint32_t c, uint32_t line, uint32_t b)
{
    return {ra.ranges[c][line][b],
            band_samples_log2(log2_of(ra.precinct_samples), ra.components[c].decimation, b,
                              ra.levels[c][line])};
}

// Re-prices a band at shift q; the saving includes the width codes when a cell is given.
int64_t study_precinct_savings(const sorvane_rate_allocator &ra, band_ref band, uint32_t *cell,
                               uint32_t q)
{
    uint32_t before;
    unsigned widest;
    const uint32_t after = sorvane::reprice_precincts(band.ranges, ra.priced_precincts, q,
                                                      band.samples_log2, &before, &widest);
    int64_t saving = static_cast<int64_t>(before) - after;
    if (cell) {
        const uint32_t now = band_overhead(ra, band.ranges);
        saving += static_cast<int64_t>(*cell) - now;
        *cell = now;
    }
    return saving;
}

// Widths and data bytes of one line at shift 0; wide is set when a width reaches 16.
uint32_t study_line(sorvane_rate_allocator &ra, uint32_t component, uint32_t line,
                    const sorvane_wavelet_buffer &buffer, bool &wide)
{
    uint32_t total = 0;
    unsigned widest = 0;
    const uint32_t levels = ra.levels[component][line];
    for (uint32_t b = 0; b <= levels; b++) {
        band_ref band = band_of(ra, component, line, b);
        sorvane_ranges_min_max(band.ranges, sorvane::band_line(buffer, line, b, levels),
                               ra.precincts, 1u << band.samples_log2);
        uint32_t before;
        unsigned band_widest;
        total += sorvane::reprice_precincts(band.ranges, ra.priced_precincts, 0, band.samples_log2,
                                            &before, &band_widest);
        widest |= band_widest;
    }
    wide |= widest >= 16;
    return total;
}

using overhead_cells = uint32_t[SORVANE_MAX_COMPONENTS][SORVANE_MAX_LINES][SORVANE_RATE_MAX_BANDS];

struct search {
    sorvane_rate_allocator &ra;
    uint32_t total;
    uint32_t budget;

    bool fits() const
    {
        return total <= budget;
    }

    // Walks table t in search order; with check it stops as soon as the total fits.
    bool walk(uint32_t t, overhead_cells *cells, bool check)
    {
        const sorvane_rate_allocator_quant &table = ra.quants[t];
        for (uint32_t c = ra.num_components; c-- > 0;) {
            for (uint32_t line = ra.lines; line-- > 0;) {
                for (uint32_t b = 0; b <= ra.levels[c][line]; b++) {
                    const int8_t target = table.quant[line][c][b];
                    int8_t &current = ra.quant.quant[line][c][b];
                    if (current >= target)
                        continue;
                    const int64_t saving = study_precinct_savings(
                        ra, band_of(ra, c, line, b), cells ? &(*cells)[c][line][b] : nullptr,
                        static_cast<uint32_t>(target));
                    total -= static_cast<uint32_t>(saving);
                    current = target;
                    if (check && fits())
                        return true;
                }
            }
        }
        return check && fits();
    }
};

// Ranges and widths of the whole group at shift 0, every shift cleared; the total of the
// sample data. wide is set when a width reaches 16; widths only shrink from there.
uint32_t measure(sorvane_rate_allocator &ra, const sorvane_wavelet_buffer *buffers, bool &wide)
{
    uint32_t total = 0;
    for (uint32_t c = 0; c < ra.num_components; c++)
        for (uint32_t n = 0; n < ra.lines; n++)
            total += study_line(ra, c, n, buffers[c], wide);
    std::memset(&ra.quant, 0, sizeof(ra.quant));
    return total;
}

// Fills the width-code cells of every band from the current widths; returns their total.
uint32_t price_codes(sorvane_rate_allocator &ra)
{
    uint32_t total = 0;
    overhead_cells &cells = ra.code_bytes;
    for (uint32_t c = 0; c < ra.num_components; c++)
        for (uint32_t n = 0; n < ra.lines; n++)
            for (uint32_t b = 0; b <= ra.levels[c][n]; b++) {
                cells[c][n][b] = band_overhead(ra, ra.ranges[c][n][b]);
                total += cells[c][n][b];
            }
    return total;
}

// The minimum table, where the search starts, or null without one.
const sorvane_rate_allocator_quant *floor_table(const sorvane_rate_allocator &ra)
{
    if (ra.min_q < 0)
        return nullptr;
    const uint32_t last = ra.num_quants - 1;
    return &ra.quants[static_cast<uint32_t>(ra.min_q) < last ? static_cast<uint32_t>(ra.min_q)
                                                             : last];
}

uint32_t walk_bands(const sorvane_rate_allocator &ra)
{
    uint32_t n = 0;
    for (uint32_t c = 0; c < ra.num_components; c++)
        for (uint32_t line = 0; line < ra.lines; line++)
            n += ra.levels[c][line] + 1;
    return n;
}

} // namespace

namespace sorvane
{

uint32_t group_bands(sorvane_rate_allocator_t ra)
{
    return walk_bands(*ra);
}

bool price_shifts(sorvane_rate_allocator_t ra, const sorvane_wavelet_buffer *buffers,
                  uint32_t *rates, uint64_t *errors, int16_t *extremes)
{
    bool wide = false;
    uint32_t e = 0;
    const uint32_t np = ra->precincts, padded = extremes_padding(np);
    for (uint32_t c = 0; c < ra->num_components; c++)
        for (uint32_t n = 0; n < ra->lines; n++)
            for (uint32_t b = 0; b <= ra->levels[c][n]; b++, e++) {
                const band_ref band = band_of(*ra, c, n, b);
                const int16_t *x = band_line(buffers[c], n, b, ra->levels[c][n]);
                // The widths at every shift come from the extremes alone.
                int16_t *lo = extremes + size_t{e} * extreme_arrays * padded, *hi = lo + padded;
                precinct_extremes(x, np, 1u << band.samples_log2, lo, hi);
                const uint32_t samples = np << band.samples_log2;
                uint32_t *rate = rates + size_t{e} * shift_count;
                uint64_t *error = errors + size_t{e} * shift_count;
                // The band's widest precinct sets the first shift at which every sample
                // quantises to 0; from there on each precinct costs one bit of width code.
                int32_t least = 0, most = 0;
                for (uint32_t p = 0; p < padded; p++) {
                    least = lo[p] < least ? lo[p] : least;
                    most = hi[p] > most ? hi[p] : most;
                }
                uint32_t zero = 0;
                while (zero < shift_count && width_at(least, most, zero) != 0)
                    zero++;
                wide |= width_at(least, most, 0) >= 16;
                band_rates(lo, hi, np, zero, band.samples_log2, rate);
                for (uint32_t q = zero; q < shift_count; q++)
                    rate[q] = (np + 7) / 8;
                // At the zero shift every sample's error is its square, and so at all after it.
                error[0] = 0;
                const uint32_t last = zero < shift_count ? zero : shift_count - 1;
                if (last > 0)
                    quantisation_errors(x, samples, 1, last, error);
                for (uint32_t q = last + 1; q < shift_count; q++)
                    error[q] = error[last];
            }
    return !wide;
}

void shift_floors(sorvane_rate_allocator_t ra, uint8_t *floors)
{
    const sorvane_rate_allocator_quant *table = floor_table(*ra);
    uint32_t e = 0;
    for (uint32_t c = 0; c < ra->num_components; c++)
        for (uint32_t n = 0; n < ra->lines; n++)
            for (uint32_t b = 0; b <= ra->levels[c][n]; b++, e++)
                floors[e] = table ? static_cast<uint8_t>(table->quant[n][c][b]) : 0;
}

void study_shifts(sorvane_rate_allocator_t ra, const int16_t *extremes, const uint8_t *shifts)
{
    uint32_t total = 0, e = 0;
    unsigned widest = 0;
    std::memset(&ra->quant, 0, sizeof(ra->quant));
    for (uint32_t c = 0; c < ra->num_components; c++)
        for (uint32_t n = 0; n < ra->lines; n++)
            for (uint32_t b = 0; b <= ra->levels[c][n]; b++, e++) {
                const band_ref band = band_of(*ra, c, n, b);
                const uint32_t padded = extremes_padding(ra->precincts);
                const int16_t *lo = extremes + size_t{e} * extreme_arrays * padded,
                              *hi = lo + padded;
                for (uint32_t p = 0; p < ra->precincts; p++) {
                    band.ranges[p].lo = lo[p];
                    band.ranges[p].hi = hi[p];
                }
                const uint32_t q = shifts[e] < shift_count ? shifts[e] : shift_count - 1;
                ra->quant.quant[n][c][b] = static_cast<int8_t>(q);
                uint32_t before;
                unsigned band_widest;
                total += reprice_precincts(band.ranges, ra->priced_precincts, q, band.samples_log2,
                                           &before, &band_widest);
                widest |= band_widest;
            }
    ra->total = total + price_codes(*ra);
    ra->total_exact = widest < 16;
}

namespace
{

// The ends of width v at shift q: the values that quantise to its largest and smallest.
inline int32_t width_top(uint32_t v, uint32_t q)
{
    return v ? ((1 << (v - 1)) - 1) << q : 0;
}

inline int32_t width_bottom(uint32_t v, uint32_t q)
{
    return v ? -(1 << (v + q - 1)) : 0;
}

// Widths a precinct may be narrowed by.
constexpr uint32_t clip_depth = 3;

// Precincts of fewer samples are not clipped: a narrower width saves them too few bits to
// pay for pricing them (on the reference pictures they gain under 0.04 dB in luma and cost
// as much in chroma, and are a seventh of the clipping's work).
constexpr uint32_t least_clipped_log2 = 3;

// The share of the clipping price per byte below which the step to a band's next finer
// shift is not priced clipped (0.3 loses under 0.01 dB on the reference pictures and saves
// an eighth of the clipping's work).
constexpr double flat_step = 0.3;

// code_bits of every pair of widths.
struct code_table {
    uint8_t bits[17][17];
    constexpr code_table() : bits()
    {
        for (uint32_t p = 0; p <= 16; p++)
            for (uint32_t w = 0; w <= 16; w++)
                bits[p][w] = static_cast<uint8_t>(code_bits(p, w));
    }
};
constexpr code_table width_codes;

} // namespace

namespace
{

// Precincts are decided in chunks of 64. For each, the candidates: bit i of cand[k - 1] when
// precinct i may gain by being clipped k widths narrower, and saved[k - 1][i] the bits that
// saves (its data and the width codes on both sides, the neighbours taken unclipped).
constexpr uint32_t clip_chunk = 64;

struct chunk_candidates {
    uint64_t cand[clip_depth];
    alignas(16) int32_t saved[clip_depth][clip_chunk];
    // The widths at the shift: w[i + 1] of precinct i, w[0] the one before, w[len + 1] the one
    // after (0 where there is none), zeros up to a whole eight.
    alignas(16) int16_t w[clip_chunk + 8];
};

// Bits of the width codes of a precinct of width v after one of width prev and, unless it is
// the last, before one of width next.
inline uint32_t codes_around(uint32_t prev, uint32_t v, uint32_t next, bool last)
{
    return uint32_t{width_codes.bits[prev][v]} + (last ? 0u : width_codes.bits[v][next]);
}

// Every candidate of every precinct with data, each with the bits it saves.
void all_candidates(chunk_candidates &c, uint32_t base, uint32_t len, uint32_t n,
                    uint32_t samples_log2)
{
    for (uint32_t k = 0; k < clip_depth; k++)
        c.cand[k] = 0;
    for (uint32_t i = 0; i < len; i++) {
        const uint32_t width = static_cast<uint32_t>(c.w[i + 1]),
                       prev = static_cast<uint32_t>(c.w[i]),
                       next = static_cast<uint32_t>(c.w[i + 2]);
        const bool last = base + i + 1 == n;
        const auto bits = [&](uint32_t v) {
            return static_cast<int32_t>(precinct_data_bytes(v, samples_log2) * 8 +
                                        codes_around(prev, v, next, last));
        };
        for (uint32_t k = 1; k <= clip_depth && k <= width; k++) {
            c.cand[k - 1] |= uint64_t{1} << i;
            c.saved[k - 1][i] = bits(width) - bits(width - k);
        }
    }
}

#if defined(__SSE2__)
// The candidates of eight precincts (chunk-relative from g), by their extremes: clipping the
// other samples only adds error, so one whose bytes are worth no more than clipping the
// extremes alone costs cannot gain. The gain is compared in floats with a margin far beyond
// their rounding, so a candidate that can gain always passes.
inline void eight_candidates(chunk_candidates &c, uint32_t g, uint32_t base, uint32_t n,
                             const int16_t *lo, const int16_t *hi, uint32_t q,
                             uint32_t samples_log2, __m128 per_bit)
{
    const __m128i zero = _mm_setzero_si128();
    const __m128i width = load16(c.w + g + 1);
    if (_mm_movemask_epi8(_mm_cmpeq_epi16(width, zero)) == 0xFFFF)
        return;
    const __m128i prev = load16(c.w + g), next = load16(c.w + g + 2);
    // The last precinct of the band has no code after it.
    const __m128i index = _mm_add_epi16(_mm_set1_epi16(static_cast<int16_t>(base + g)),
                                        _mm_set_epi16(7, 6, 5, 4, 3, 2, 1, 0));
    const __m128i has_next = _mm_xor_si128(
        _mm_cmpeq_epi16(index, _mm_set1_epi16(static_cast<int16_t>(n - 1))), _mm_set1_epi16(-1));
    const __m128i data_shift = _mm_cvtsi32_si128(static_cast<int>(samples_log2));
    const auto data = [&](__m128i v) {
        return _mm_slli_epi16(
            _mm_srli_epi16(_mm_add_epi16(_mm_sll_epi16(v, data_shift), _mm_set1_epi16(7)), 3), 3);
    };
    const auto codes = [&](__m128i v) {
        return _mm_add_epi16(code_bits16(prev, v), _mm_and_si128(has_next, code_bits16(v, next)));
    };
    const __m128i before = _mm_add_epi16(data(width), codes(width));
    // The extremes, their roundings and the squared errors of those, in floats.
    const __m128i add = _mm_set1_epi32(q ? (1 << (q - 1)) - 1 : 0);
    const __m128i shift = _mm_cvtsi32_si128(static_cast<int>(q));
    const __m128i l16 = load16(lo + g), h16 = load16(hi + g);
    __m128 hf[2], lf[2], rhf[2], rlf[2], ehf[2], elf[2];
    for (int j = 0; j < 2; j++) {
        const __m128i h32 = _mm_srai_epi32(
                          j ? _mm_unpackhi_epi16(h16, h16) : _mm_unpacklo_epi16(h16, h16), 16),
                      l32 = _mm_srai_epi32(
                          j ? _mm_unpackhi_epi16(l16, l16) : _mm_unpacklo_epi16(l16, l16), 16);
        const __m128i rh = _mm_sll_epi32(_mm_sra_epi32(_mm_add_epi32(h32, add), shift), shift);
        const __m128i rl = _mm_sll_epi32(_mm_sra_epi32(_mm_add_epi32(l32, add), shift), shift);
        hf[j] = _mm_cvtepi32_ps(h32);
        lf[j] = _mm_cvtepi32_ps(l32);
        rhf[j] = _mm_cvtepi32_ps(rh);
        rlf[j] = _mm_cvtepi32_ps(rl);
        const __m128 dh = _mm_sub_ps(hf[j], rhf[j]), dl = _mm_sub_ps(lf[j], rlf[j]);
        ehf[j] = _mm_mul_ps(dh, dh);
        elf[j] = _mm_mul_ps(dl, dl);
    }
    const __m128 quantum = _mm_set1_ps(static_cast<float>(1 << q));
    for (uint32_t k = 1; k <= clip_depth; k++) {
        const __m128i v = _mm_sub_epi16(width, _mm_set1_epi16(static_cast<int16_t>(k)));
        const __m128i valid = _mm_cmpgt_epi16(width, _mm_set1_epi16(static_cast<int16_t>(k - 1)));
        const __m128i saved = _mm_sub_epi16(before, _mm_add_epi16(data(v), codes(v)));
        __m128i pass[2];
        for (int j = 0; j < 2; j++) {
            const __m128i v32 =
                _mm_srai_epi32(j ? _mm_unpackhi_epi16(v, v) : _mm_unpacklo_epi16(v, v), 16);
            const __m128i s32 = _mm_srai_epi32(
                j ? _mm_unpackhi_epi16(saved, saved) : _mm_unpacklo_epi16(saved, saved), 16);
            _mm_storeu_si128(reinterpret_cast<__m128i *>(c.saved[k - 1] + g + 4 * j), s32);
            // The ends of width v: 2^(v + q - 1) from its float exponent; both 0 at width 0.
            const __m128 positive = _mm_castsi128_ps(_mm_cmpgt_epi32(v32, _mm_setzero_si128()));
            const __m128 t = _mm_and_ps(
                positive, _mm_castsi128_ps(_mm_slli_epi32(
                              _mm_add_epi32(v32, _mm_set1_epi32(static_cast<int>(q) + 126)), 23)));
            const __m128 top = _mm_and_ps(positive, _mm_sub_ps(t, quantum));
            const __m128 bottom = _mm_sub_ps(_mm_setzero_ps(), t);
            const __m128 dt = _mm_sub_ps(hf[j], top), db = _mm_sub_ps(lf[j], bottom);
            const __m128 above =
                _mm_and_ps(_mm_cmpgt_ps(rhf[j], top), _mm_sub_ps(_mm_mul_ps(dt, dt), ehf[j]));
            const __m128 below =
                _mm_and_ps(_mm_cmplt_ps(rlf[j], bottom), _mm_sub_ps(_mm_mul_ps(db, db), elf[j]));
            pass[j] = _mm_castps_si128(
                _mm_cmpgt_ps(_mm_mul_ps(per_bit, _mm_cvtepi32_ps(s32)), _mm_add_ps(above, below)));
        }
        const __m128i ok = _mm_and_si128(valid, _mm_packs_epi32(pass[0], pass[1]));
        c.cand[k - 1] |=
            uint64_t{static_cast<uint32_t>(_mm_movemask_epi8(_mm_packs_epi16(ok, zero)))} << g;
    }
}
#endif

// The candidates of a chunk of len precincts from base that may gain, with the bits they
// save (more may pass than can gain, never fewer).
void chunk_candidates_of(chunk_candidates &c, uint32_t base, uint32_t len, uint32_t n,
                         const int16_t *lo, const int16_t *hi, uint32_t q, uint32_t samples_log2,
                         double per_byte)
{
#if defined(__SSE2__)
    // The bits saved stay within 16-bit lanes up to precincts of 2^10 samples.
    if (samples_log2 > 10)
        return all_candidates(c, base, len, n, samples_log2);
    for (uint32_t k = 0; k < clip_depth; k++)
        c.cand[k] = 0;
    // A byte's worth a bit, rounded up by far more than the floats round.
    const __m128 per_bit = _mm_set1_ps(static_cast<float>(per_byte / 8 * (1 + 1.0 / 1024)));
    for (uint32_t g = 0; g < len; g += 8)
        eight_candidates(c, g, base, n, lo, hi, q, samples_log2, per_bit);
#else
    (void)lo, (void)hi, (void)q, (void)per_byte;
    all_candidates(c, base, len, n, samples_log2);
#endif
}

// The widths of a chunk's len precincts at shift q into w[1 ...], in whole eights.
void chunk_widths(chunk_candidates &c, const int16_t *lo, const int16_t *hi, uint32_t len,
                  uint32_t q)
{
#if defined(__SSE2__)
    const __m128i add = _mm_set1_epi16(static_cast<int16_t>(q ? (1 << (q - 1)) - 1 : 0));
    const __m128i shift = _mm_cvtsi32_si128(static_cast<int>(q));
    for (uint32_t g = 0; g < len; g += 8)
        store16(c.w + g + 1, widths16(load16(lo + g), load16(hi + g), add, shift));
#else
    for (uint32_t i = 0; i < len; i++)
        c.w[i + 1] = static_cast<int16_t>(width_at(lo[i], hi[i], q));
#endif
}

template <bool every>
uint64_t clip_line(const int16_t *x, const int16_t *lo, const int16_t *hi, uint32_t n, uint32_t q,
                   uint32_t samples_log2, double per_byte, int16_t *clo, int16_t *chi,
                   uint32_t *clipped)
{
    const uint32_t padded = extremes_padding(n), step = 1u << samples_log2;
    std::memcpy(clo, lo, padded * sizeof(int16_t));
    std::memcpy(chi, hi, padded * sizeof(int16_t));
    uint64_t added = 0;
    uint32_t count = 0;
    chunk_candidates c;
    int16_t before = 0;
    for (uint32_t base = 0; base < n; base += clip_chunk) {
        const uint32_t len = std::min(clip_chunk, n - base);
        c.w[0] = before;
        chunk_widths(c, lo + base, hi + base, len, q);
        for (uint32_t i = len; i < extremes_padding(len) + 1; i++)
            c.w[i + 1] = 0;
        if (base + len < n)
            c.w[len + 1] = static_cast<int16_t>(width_at(lo[base + len], hi[base + len], q));
        if (every)
            all_candidates(c, base, len, n, samples_log2);
        else
            chunk_candidates_of(c, base, len, n, lo + base, hi + base, q, samples_log2, per_byte);
        uint64_t any = 0;
        for (uint32_t k = 0; k < clip_depth; k++)
            any |= c.cand[k];
        for (; any; any &= any - 1) {
            const uint32_t i = static_cast<uint32_t>(__builtin_ctzll(any)), p = base + i;
            const uint32_t width = static_cast<uint32_t>(c.w[i + 1]);
            // The exact price of each candidate; a precinct clipped to width v packs at
            // width v, as one of its extremes then lies on an end of it.
            int32_t tops[clip_depth], bottoms[clip_depth];
            double saved[clip_depth];
            int64_t costs[clip_depth];
            uint32_t m = 0;
            for (uint32_t k = 1; k <= clip_depth; k++)
                if (c.cand[k - 1] >> i & 1) {
                    tops[m] = width_top(width - k, q);
                    bottoms[m] = width_bottom(width - k, q);
                    saved[m++] = c.saved[k - 1][i] / 8.0;
                }
            clip_costs(x + size_t{p} * step, step, q, m, bottoms, tops,
                       static_cast<uint32_t>(std::max(-int32_t{lo[p]}, int32_t{hi[p]})), costs);
            double best = 0;
            uint32_t pick = m;
            for (uint32_t k = 0; k < m; k++) {
                const double gain = per_byte * saved[k] - static_cast<double>(costs[k]);
                if (gain > best) {
                    best = gain;
                    pick = k;
                }
            }
            if (pick == m)
                continue;
            chi[p] = static_cast<int16_t>(std::min<int32_t>(hi[p], tops[pick]));
            clo[p] = static_cast<int16_t>(std::max<int32_t>(lo[p], bottoms[pick]));
            added += static_cast<uint64_t>(costs[pick]);
            count++;
        }
        before = c.w[len];
    }
    *clipped = count;
    return added;
}

} // namespace

uint64_t clip_precincts(const int16_t *x, const int16_t *lo, const int16_t *hi, uint32_t n,
                        uint32_t q, uint32_t samples_log2, double per_byte, int16_t *clo,
                        int16_t *chi, uint32_t *clipped)
{
    return clip_line<false>(x, lo, hi, n, q, samples_log2, per_byte, clo, chi, clipped);
}

uint64_t clip_precincts_scalar(const int16_t *x, const int16_t *lo, const int16_t *hi, uint32_t n,
                               uint32_t q, uint32_t samples_log2, double per_byte, int16_t *clo,
                               int16_t *chi, uint32_t *clipped)
{
    return clip_line<true>(x, lo, hi, n, q, samples_log2, per_byte, clo, chi, clipped);
}

namespace
{

// The extremes of band e of a group as price_shifts stores them, and the clipped ones of the
// two shifts priced clipped, at slot q & 1.
struct band_extremes {
    int16_t *lo, *hi;
    int16_t *clipped_lo[2], *clipped_hi[2];
};

band_extremes extremes_of(const sorvane_rate_allocator &ra, int16_t *extremes, uint32_t e)
{
    const uint32_t padded = extremes_padding(ra.precincts);
    int16_t *lo = extremes + size_t{e} * extreme_arrays * padded;
    return {
        lo, lo + padded, {lo + 2 * padded, lo + 4 * padded}, {lo + 3 * padded, lo + 5 * padded}};
}

} // namespace

void price_clipped(sorvane_rate_allocator_t ra, int16_t *extremes, const uint8_t *around,
                   double lambda, const double *gains, const sorvane_wavelet_buffer *buffers,
                   uint32_t *rates, uint64_t *errors, uint16_t *clipped)
{
    const sorvane_rate_allocator_quant *floors = floor_table(*ra);
    uint32_t e = 0;
    for (uint32_t c = 0; c < ra->num_components; c++)
        for (uint32_t n = 0; n < ra->lines; n++)
            for (uint32_t b = 0; b <= ra->levels[c][n]; b++, e++) {
                clipped[e] = 0;
                const band_extremes x = extremes_of(*ra, extremes, e);
                const uint32_t log2 = band_of(*ra, c, n, b).samples_log2;
                if (log2 < least_clipped_log2)
                    continue;
                // A shift finer than the floor is never chosen, so it is not priced clipped.
                const uint32_t finest = floors ? static_cast<uint32_t>(floors->quant[n][c][b]) : 0;
                uint32_t first = around[e] > finest ? around[e] - 1u : around[e];
                if (first < around[e]) {
                    // A finer step that removes little error per byte is not taken even
                    // with the bytes clipping frees, so it is not priced clipped.
                    const size_t at = size_t{e} * shift_count + around[e];
                    const double removed = static_cast<double>(errors[at] - errors[at - 1]);
                    const double added = static_cast<double>(rates[at - 1]) - rates[at];
                    if (added > 0 && removed < flat_step * (lambda / gains[e]) * added)
                        first = around[e];
                }
                for (uint32_t q = first; q <= around[e]; q++) {
                    int16_t *clo = x.clipped_lo[q & 1], *chi = x.clipped_hi[q & 1];
                    uint32_t count;
                    const uint64_t added =
                        clip_precincts(band_line(buffers[c], n, b, ra->levels[c][n]), x.lo, x.hi,
                                       ra->precincts, q, log2, lambda / gains[e], clo, chi, &count);
                    if (count == 0)
                        continue;
                    // Narrower widths can cost more in their codes than they save.
                    unsigned widest;
                    const uint32_t rate = band_rate(clo, chi, ra->precincts, q, log2, &widest);
                    if (rate >= rates[size_t{e} * shift_count + q])
                        continue;
                    rates[size_t{e} * shift_count + q] = rate;
                    errors[size_t{e} * shift_count + q] += added;
                    clipped[e] = static_cast<uint16_t>(clipped[e] | 1u << q);
                }
            }
}

namespace
{

// Calls f(p) for each of the n precincts whose clipped extremes differ from its own; the
// arrays are padded alike to a whole eight.
template <typename F>
void each_clipped(const int16_t *lo, const int16_t *hi, const int16_t *clo, const int16_t *chi,
                  uint32_t n, F f)
{
#if defined(__SSE2__)
    for (uint32_t p = 0; p < n; p += 8) {
        const __m128i same = _mm_and_si128(_mm_cmpeq_epi16(load16(lo + p), load16(clo + p)),
                                           _mm_cmpeq_epi16(load16(hi + p), load16(chi + p)));
        for (uint32_t bits =
                 ~static_cast<uint32_t>(_mm_movemask_epi8(_mm_packs_epi16(same, same))) & 0xFF;
             bits; bits &= bits - 1)
            f(p + static_cast<uint32_t>(__builtin_ctz(bits)));
    }
#else
    for (uint32_t p = 0; p < n; p++)
        if (clo[p] != lo[p] || chi[p] != hi[p])
            f(p);
#endif
}

void clamp_samples(int16_t *v, uint32_t n, int16_t lo, int16_t hi)
{
    uint32_t i = 0;
#if defined(__SSE2__)
    const __m128i l = _mm_set1_epi16(lo), h = _mm_set1_epi16(hi);
    for (; i + 8 <= n; i += 8)
        store16(v + i, _mm_min_epi16(_mm_max_epi16(load16(v + i), l), h));
#endif
    for (; i < n; i++)
        v[i] = std::clamp(v[i], lo, hi);
}

} // namespace

void apply_clips(sorvane_rate_allocator_t ra, int16_t *extremes, const uint8_t *shifts,
                 const uint16_t *clipped)
{
    const uint32_t padded = extremes_padding(ra->precincts);
    for (uint32_t e = 0, bands = walk_bands(*ra); e < bands; e++)
        if (clipped[e] >> shifts[e] & 1) {
            const band_extremes x = extremes_of(*ra, extremes, e);
            std::swap_ranges(x.lo, x.lo + padded, x.clipped_lo[shifts[e] & 1]);
            std::swap_ranges(x.hi, x.hi + padded, x.clipped_hi[shifts[e] & 1]);
        }
}

void saturate_clipped(sorvane_rate_allocator_t ra, const int16_t *extremes, uint32_t e, uint32_t q,
                      int16_t *band, uint32_t step)
{
    // Only read here.
    const band_extremes x = extremes_of(*ra, const_cast<int16_t *>(extremes), e);
    const int32_t add = q ? (1 << (q - 1)) - 1 : 0;
    each_clipped(
        x.clipped_lo[q & 1], x.clipped_hi[q & 1], x.lo, x.hi, ra->precincts, [&](uint32_t p) {
            clamp_samples(band + size_t{p} * step, step, static_cast<int16_t>((x.lo[p] + add) >> q),
                          static_cast<int16_t>((x.hi[p] + add) >> q));
        });
}

int default_quant_value(uint32_t lines, uint32_t q, uint32_t line, uint32_t component,
                        uint32_t band)
{
    if (line >= lines)
        return 0;
    return static_cast<int>(q) + default_offset(lines, line, band) + (component >= 1 ? 1 : 0);
}

} // namespace sorvane

extern "C" {

SORVANE_API void sorvane_rate_allocator_free(sorvane_rate_allocator_t ra)
{
    if (!ra)
        return;
    for (auto &comp : ra->ranges)
        for (auto &line : comp)
            for (auto *band : line)
                sorvane_free(band);
    sorvane_free(ra->quants);
    sorvane_free(ra);
}

SORVANE_API sorvane_rate_allocator_t
sorvane_rate_allocator_new(uint32_t pixels_per_precinct, uint32_t samples_per_line, uint32_t lines,
                           const sorvane_component *components, uint32_t num_components,
                           const sorvane_rate_allocator_quant *quant, uint32_t num_quant)
{
    // The line encoder validates the geometry; these guards only keep the fixed arrays safe.
    if (pixels_per_precinct == 0 || samples_per_line / pixels_per_precinct > UINT32_MAX - 3 ||
        lines == 0 || lines > SORVANE_MAX_LINES || num_components > SORVANE_MAX_COMPONENTS ||
        (quant ? num_quant == 0 : (lines & (lines - 1))))
        return nullptr;
    for (uint32_t c = 0; c < num_components; c++)
        if (components[c].decomposition_levels >= SORVANE_RATE_MAX_BANDS)
            return nullptr;

    auto *ra =
        static_cast<sorvane_rate_allocator *>(sorvane_calloc(1, sizeof(sorvane_rate_allocator)));
    if (!ra)
        return nullptr;
    ra->precinct_samples = pixels_per_precinct;
    ra->precincts = samples_per_line / pixels_per_precinct;
    ra->priced_precincts = (ra->precincts + 3) & ~3u;
    ra->lines = lines;
    ra->num_components = num_components;
    ra->min_q = -1;
    ra->min_opt_q = -1;
    for (uint32_t c = 0; c < num_components; c++) {
        ra->components[c] = components[c];
        sorvane_common_set_component_levels(ra->levels[c], lines,
                                            components[c].decomposition_levels);
        for (uint32_t n = 0; n < lines; n++) {
            for (uint32_t b = 0; b < SORVANE_RATE_MAX_BANDS; b++) {
                ra->ranges[c][n][b] = static_cast<sorvane_precinct_range_level *>(
                    sorvane_calloc(ra->priced_precincts, sizeof(sorvane_precinct_range_level)));
                if (!ra->ranges[c][n][b]) {
                    sorvane_rate_allocator_free(ra);
                    return nullptr;
                }
            }
        }
    }
    for (uint32_t y = 0; y < 16; y++)
        for (uint32_t x = 0; x < 16; x++)
            ra->unary_cost[(y << 4) | x] =
                static_cast<uint8_t>(x == y ? 1 : (x > y ? x - y : y - x) + 1 + (y != 0 ? 1 : 0));

    const uint32_t count = quant ? num_quant : SORVANE_RATE_DEFAULT_TABLES;
    ra->quants = static_cast<sorvane_rate_allocator_quant *>(
        sorvane_malloc(sizeof(sorvane_rate_allocator_quant) * count));
    if (!ra->quants) {
        sorvane_rate_allocator_free(ra);
        return nullptr;
    }
    ra->num_quants = count;
    if (quant)
        load_tables(ra->quants, quant, count);
    else
        default_tables(ra->quants, lines);
    return ra;
}

SORVANE_API void sorvane_rate_allocator_set_quant(sorvane_rate_allocator_t ra,
                                                  const sorvane_rate_allocator_quant *quant,
                                                  uint32_t num_quant)
{
    if (!ra || !quant || num_quant == 0)
        return;
    auto *tables = static_cast<sorvane_rate_allocator_quant *>(
        sorvane_malloc(sizeof(sorvane_rate_allocator_quant) * num_quant));
    if (!tables)
        return;
    load_tables(tables, quant, num_quant);
    sorvane_free(ra->quants);
    ra->quants = tables;
    ra->num_quants = num_quant;
}

SORVANE_API void sorvane_rate_allocator_minimum_quant(sorvane_rate_allocator_t ra, int32_t q)
{
    ra->min_q = q;
}

SORVANE_API uint32_t
sorvane_rate_allocator_study_component_line(sorvane_rate_allocator_t ra, uint32_t component,
                                            uint32_t line, const sorvane_wavelet_buffer *buffer)
{
    bool wide = false;
    return study_line(*ra, component, line, *buffer, wide);
}

SORVANE_API void sorvane_rate_allocator_study_lines(sorvane_rate_allocator_t ra,
                                                    const sorvane_wavelet_buffer *buffers,
                                                    uint32_t target_buffer_size)
{
    ra->total_exact = false;
    if (target_buffer_size == 0)
        return;
    search s{*ra, 0, target_buffer_size};
    bool wide = false;
    s.total = measure(*ra, buffers, wide);

    // Tables past the end of the list are never read: the search stops at the last one.
    const int32_t last = static_cast<int32_t>(ra->num_quants) - 1;
    int32_t start = ra->min_q > ra->min_opt_q ? ra->min_q : ra->min_opt_q;
    if (start > last)
        start = last;
    if (start >= 0)
        s.walk(static_cast<uint32_t>(start), nullptr, false);

    int32_t t = start;
    while (!s.fits() && t < last) {
        t++;
        if (s.walk(static_cast<uint32_t>(t), nullptr, true))
            break;
    }

    overhead_cells &cells = ra->code_bytes;
    s.total += price_codes(*ra);

    int32_t hint;
    if (s.fits()) {
        hint = t >= 3 ? t - 3 : -1;
    } else {
        int32_t r = t >= 1 ? t : 0;
        while (!s.walk(static_cast<uint32_t>(r), &cells, true) && r < last)
            r++;
        hint = r >= 2 ? r - 2 : -1;
    }
    ra->min_opt_q = hint;
    ra->total = s.total;
    ra->total_exact = !wide;
}

SORVANE_API uint32_t sorvane_rate_allocator_quant_factor(sorvane_rate_allocator_t ra,
                                                         uint32_t component, uint32_t line,
                                                         uint32_t band)
{
    return static_cast<uint32_t>(ra->quant.quant[line][component][band]);
}

SORVANE_API uint32_t sorvane_rate_allocator_bits(sorvane_rate_allocator_t ra, uint32_t component,
                                                 uint32_t line, uint32_t precinct, uint32_t band)
{
    return ra->ranges[component][line][band][precinct].bits;
}

SORVANE_API const sorvane_precinct_range_level *
sorvane_rate_allocator_precincts(sorvane_rate_allocator_t ra, uint32_t component, uint32_t line,
                                 uint32_t band)
{
    return ra->ranges[component][line][band];
}
}
