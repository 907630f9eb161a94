// Per-precinct extremes eight precincts at a time, for sets with SSE2 registers.
// Include after x86/range_impl.h.
#ifndef SORVANE_LIB_X86_RANGE_EIGHT_H
#define SORVANE_LIB_X86_RANGE_EIGHT_H

#include <emmintrin.h>

#include "x86/range_impl.h"

namespace
{

// Lane k of the result is Op over the lanes of v[k]: three rounds of interleaving
// halve the candidates of all eight registers at once.
template <class Op> __m128i reduce_each(const __m128i v[8], Op op)
{
    __m128i a[4], b[2];
    for (int k = 0; k < 4; k++)
        a[k] = op(_mm_unpacklo_epi16(v[2 * k], v[2 * k + 1]),
                  _mm_unpackhi_epi16(v[2 * k], v[2 * k + 1]));
    for (int k = 0; k < 2; k++)
        b[k] = op(_mm_unpacklo_epi32(a[2 * k], a[2 * k + 1]),
                  _mm_unpackhi_epi32(a[2 * k], a[2 * k + 1]));
    return op(_mm_unpacklo_epi64(b[0], b[1]), _mm_unpackhi_epi64(b[0], b[1]));
}

// The extremes of n precincts (up to eight) from src on, each of Step samples (step
// when Step is 0); registers past n stay 0.
template <uint32_t Step>
void scan_eight(__m128i lo[8], __m128i hi[8], const int16_t *src, uint32_t n, uint32_t step)
{
    const uint32_t length = Step ? Step : step;
    for (uint32_t k = 0; k < 8; k++) {
        __m128i l = _mm_setzero_si128(), h = _mm_setzero_si128();
        if (k < n) {
            const int16_t *s = src + static_cast<size_t>(k) * length;
            for (uint32_t i = 0; i < length; i += 8) {
                const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + i));
                l = _mm_min_epi16(l, x);
                h = _mm_max_epi16(h, x);
            }
        }
        lo[k] = l;
        hi[k] = h;
    }
}

// Precincts of a multiple of 8 samples, eight at a time: reducing each register on
// its own would cost more than the samples take to scan when precincts are short.
// A last group of fewer than eight is padded with zeros, which change no extreme.
template <uint32_t Step>
void ranges_by_eight(sorvane_precinct_range_level *ranges, const int16_t *src, uint32_t precincts,
                     uint32_t step)
{
    const auto vmin = [](__m128i x, __m128i y) { return _mm_min_epi16(x, y); };
    const auto vmax = [](__m128i x, __m128i y) { return _mm_max_epi16(x, y); };
    const uint32_t length = Step ? Step : step;
    for (uint32_t p = 0; p < precincts; p += 8) {
        const uint32_t n = precincts - p < 8 ? precincts - p : 8;
        __m128i lo[8], hi[8];
        scan_eight<Step>(lo, hi, src + static_cast<size_t>(p) * length, n, step);
        const __m128i l = reduce_each(lo, vmin), h = reduce_each(hi, vmax);
        uint32_t pairs[8];
        _mm_storeu_si128(reinterpret_cast<__m128i *>(pairs), _mm_unpacklo_epi16(l, h));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(pairs + 4), _mm_unpackhi_epi16(l, h));
        for (uint32_t k = 0; k < n; k++)
            store_lo_hi(ranges[p + k], pairs[k]);
    }
}

// The steps of the usual precinct sizes get loops of known length.
inline void ranges_by_eight(sorvane_precinct_range_level *ranges, const int16_t *src,
                            uint32_t precincts, uint32_t step)
{
    switch (step) {
    case 8:
        return ranges_by_eight<8>(ranges, src, precincts, step);
    case 16:
        return ranges_by_eight<16>(ranges, src, precincts, step);
    case 32:
        return ranges_by_eight<32>(ranges, src, precincts, step);
    case 64:
        return ranges_by_eight<64>(ranges, src, precincts, step);
    default:
        return ranges_by_eight<0>(ranges, src, precincts, step);
    }
}

} // namespace

// The SSE2 form for sets with 128-bit registers; steps that are not a multiple of
// 8 take the precinct-by-precinct path of R.
#define SORVANE_X86_RANGE_8_BY_EIGHT(set, R)                                                       \
    SORVANE_API void sorvane_range_min_max_line_8_##set(sorvane_precinct_range_level *ranges,      \
                                                        const int16_t *src, uint32_t precincts,    \
                                                        uint32_t step)                             \
    {                                                                                              \
        if (step % 8 == 0)                                                                         \
            ranges_by_eight(ranges, src, precincts, step);                                         \
        else                                                                                       \
            ranges_of<v128, R>(ranges, src, precincts, step);                                      \
    }

#endif
