// Lane moves of the horizontal 5/3 lifting with SSSE3: pshufb splits even and
// odd samples, palignr joins neighbouring registers. Include only from files
// compiled for SSSE3 or above.
#ifndef SORVANE_LIB_X86_SHUF_SSSE3_H
#define SORVANE_LIB_X86_SHUF_SSSE3_H

#include <tmmintrin.h>

#include "x86/vec_sse2.h"

namespace
{

struct shuf_ssse3 {
    static void deinterleave(v128 a, v128 b, v128 &even, v128 &odd)
    {
        const __m128i split = _mm_setr_epi8(0, 1, 4, 5, 8, 9, 12, 13, 2, 3, 6, 7, 10, 11, 14, 15);
        const __m128i x = _mm_shuffle_epi8(a.v, split), y = _mm_shuffle_epi8(b.v, split);
        even.v = _mm_unpacklo_epi64(x, y);
        odd.v = _mm_unpackhi_epi64(x, y);
    }
    static void interleave(v128 first, v128 second, v128 &lo, v128 &hi)
    {
        lo.v = _mm_unpacklo_epi16(first.v, second.v);
        hi.v = _mm_unpackhi_epi16(first.v, second.v);
    }
    static v128 prev(v128 cur, v128 before)
    {
        return {_mm_alignr_epi8(cur.v, before.v, 14)};
    }
    static v128 next(v128 cur, v128 after)
    {
        return {_mm_alignr_epi8(after.v, cur.v, 2)};
    }
    static v128 next(v128 cur, int16_t after)
    {
        return {_mm_insert_epi16(_mm_srli_si128(cur.v, 2), after, 7)};
    }
};

} // namespace

#endif
