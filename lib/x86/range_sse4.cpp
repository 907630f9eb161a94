// Steps of whole registers go eight precincts at a time as in SSE2; other steps
// reduce each precinct with phminposuw, which finds the smallest of eight
// unsigned words in one instruction: flipping the sign bit maps signed order
// onto it, and x ^ 0x7fff reverses it for the maximum.
#include <smmintrin.h>

#include "sorvane/x86.h"
#include "x86/range_eight.h"
#include "x86/range_impl.h"
#include "x86/vec_sse2.h"

namespace
{

struct reduce_sse4 {
    static void reduce(v128 lo, v128 hi, int16_t &min, int16_t &max)
    {
        const __m128i l = _mm_minpos_epu16(_mm_xor_si128(lo.v, _mm_set1_epi16(-0x8000)));
        const __m128i h = _mm_minpos_epu16(_mm_xor_si128(hi.v, _mm_set1_epi16(0x7fff)));
        min = static_cast<int16_t>(_mm_cvtsi128_si32(l) ^ 0x8000);
        max = static_cast<int16_t>(_mm_cvtsi128_si32(h) ^ 0x7fff);
    }
};

} // namespace

extern "C" {
SORVANE_X86_RANGE_8_BY_EIGHT(sse4, reduce_sse4)
}
