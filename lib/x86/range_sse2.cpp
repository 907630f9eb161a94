#include "sorvane/x86.h"
#include "x86/range_eight.h"
#include "x86/range_impl.h"
#include "x86/vec_sse2.h"

namespace
{

// Minimum in word 0 and ~maximum in word 4 of a register holding four minima
// candidates in its low half and four ~maxima candidates in its high half.
inline void store_half_reduced(sorvane_precinct_range_level &r, __m128i m)
{
    m = _mm_min_epi16(m, _mm_shuffle_epi32(m, _MM_SHUFFLE(2, 3, 0, 1)));
    m = _mm_min_epi16(m, _mm_shufflehi_epi16(_mm_shufflelo_epi16(m, _MM_SHUFFLE(2, 3, 0, 1)),
                                             _MM_SHUFFLE(2, 3, 0, 1)));
    r.lo = static_cast<int16_t>(_mm_extract_epi16(m, 0));
    r.hi = static_cast<int16_t>(~_mm_extract_epi16(m, 4));
}

} // namespace

extern "C" {
SORVANE_X86_RANGE_8_BY_EIGHT(sse2, v128)

// Precincts of 4, an even count of them: eight at a time by a partial
// transpose that leaves each precinct's four samples in four registers, then
// two at a time.
SORVANE_API void sorvane_range_min_max_line_4_sse2(sorvane_precinct_range_level *ranges,
                                                   const int16_t *src, uint32_t precincts)
{
    const __m128i zero = _mm_setzero_si128(), ones = _mm_set1_epi32(-1);
    uint32_t p = 0;
    for (; p + 8 <= precincts; p += 8) {
        const __m128i *s = reinterpret_cast<const __m128i *>(src + 4 * p);
        // v_i holds precincts 2i and 2i + 1.
        const __m128i v0 = _mm_loadu_si128(s), v1 = _mm_loadu_si128(s + 1);
        const __m128i v2 = _mm_loadu_si128(s + 2), v3 = _mm_loadu_si128(s + 3);
        const __m128i u0 = _mm_unpacklo_epi16(v0, v1), u1 = _mm_unpackhi_epi16(v0, v1);
        const __m128i u2 = _mm_unpacklo_epi16(v2, v3), u3 = _mm_unpackhi_epi16(v2, v3);
        // Samples 0 and 1, then 2 and 3, of precincts 0, 2, 4, 6 and of 1, 3, 5, 7.
        const __m128i w0 = _mm_unpacklo_epi32(u0, u2), w1 = _mm_unpackhi_epi32(u0, u2);
        const __m128i w2 = _mm_unpacklo_epi32(u1, u3), w3 = _mm_unpackhi_epi32(u1, u3);
        const __m128i lo_even = _mm_min_epi16(w0, w1), lo_odd = _mm_min_epi16(w2, w3);
        const __m128i hi_even = _mm_max_epi16(w0, w1), hi_odd = _mm_max_epi16(w2, w3);
        // Lanes: precincts 0, 2, 4, 6, 1, 3, 5, 7.
        const __m128i lo = _mm_min_epi16(
            _mm_min_epi16(_mm_unpacklo_epi64(lo_even, lo_odd), _mm_unpackhi_epi64(lo_even, lo_odd)),
            zero);
        const __m128i hi = _mm_max_epi16(
            _mm_max_epi16(_mm_unpacklo_epi64(hi_even, hi_odd), _mm_unpackhi_epi64(hi_even, hi_odd)),
            zero);
        const __m128i even = _mm_unpacklo_epi16(lo, hi), odd = _mm_unpackhi_epi16(lo, hi);
        const uint64_t pairs[4] = {
            static_cast<uint64_t>(_mm_cvtsi128_si64(even)),
            static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(even, even))),
            static_cast<uint64_t>(_mm_cvtsi128_si64(odd)),
            static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(odd, odd)))};
        for (unsigned k = 0; k < 4; k++) {
            const unsigned first = k < 2 ? 4 * k : 4 * (k - 2) + 1;
            store_lo_hi(ranges[p + first], static_cast<uint32_t>(pairs[k]));
            store_lo_hi(ranges[p + first + 2], static_cast<uint32_t>(pairs[k] >> 32));
        }
    }
    for (; p < precincts; p += 2) {
        const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + 4 * p));
        const __m128i lo = _mm_min_epi16(s, zero);
        const __m128i nhi = _mm_xor_si128(_mm_max_epi16(s, zero), ones); // max(x) = ~min(~x)
        store_half_reduced(ranges[p], _mm_unpacklo_epi64(lo, nhi));
        store_half_reduced(ranges[p + 1], _mm_unpackhi_epi64(lo, nhi));
    }
}
}
