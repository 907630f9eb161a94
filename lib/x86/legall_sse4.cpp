#include <smmintrin.h>

#include "sorvane/x86.h"
#include "x86/legall_impl.h"
#include "x86/shuf_ssse3.h"

namespace
{

// packusdw splits even and odd samples without the shuffle unit pshufb needs.
struct shuf_sse4 : shuf_ssse3 {
    static void deinterleave(v128 a, v128 b, v128 &even, v128 &odd)
    {
        const __m128i z = _mm_setzero_si128();
        even.v = _mm_packus_epi32(_mm_blend_epi16(a.v, z, 0xAA), _mm_blend_epi16(b.v, z, 0xAA));
        odd.v = _mm_packus_epi32(_mm_srli_epi32(a.v, 16), _mm_srli_epi32(b.v, 16));
    }
};

} // namespace

extern "C" {
SORVANE_X86_LEGALL_HORIZONTAL_FORWARD(sse4, v128, shuf_sse4)
}
