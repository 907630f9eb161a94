#include <smmintrin.h>

#include "sorvane/x86.h"
#include "x86/legall_impl.h"
#include "x86/shuf_ssse3.h"

namespace
{

// packusdw splits even and odd samples with two shuffles where pshufb and
// punpck take four, which matters on cores with one shuffle port.
struct shuf_sse4 : shuf_ssse3 {
    static void deinterleave(v128 a, v128 b, v128 &even, v128 &odd)
    {
        const __m128i m = _mm_set1_epi32(0xffff);
        even.v = _mm_packus_epi32(_mm_and_si128(a.v, m), _mm_and_si128(b.v, m));
        odd.v = _mm_packus_epi32(_mm_srli_epi32(a.v, 16), _mm_srli_epi32(b.v, 16));
    }
};

} // namespace

extern "C" {
SORVANE_X86_LEGALL_HORIZONTAL_FORWARD(sse4, v128, shuf_sse4)
}
