#include "sorvane/x86.h"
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
SORVANE_X86_RANGE_8(sse2, v128, v128)

// Two precincts of 4 per register, an even count of them.
SORVANE_API void sorvane_range_min_max_line_4_sse2(sorvane_precinct_range_level *ranges,
                                                   const int16_t *src, uint32_t precincts)
{
    const __m128i zero = _mm_setzero_si128(), ones = _mm_set1_epi32(-1);
    for (uint32_t p = 0; p < precincts; p += 2) {
        const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + 4 * p));
        const __m128i lo = _mm_min_epi16(s, zero);
        const __m128i nhi = _mm_xor_si128(_mm_max_epi16(s, zero), ones); // max(x) = ~min(~x)
        store_half_reduced(ranges[p], _mm_unpacklo_epi64(lo, nhi));
        store_half_reduced(ranges[p + 1], _mm_unpackhi_epi64(lo, nhi));
    }
}
}
