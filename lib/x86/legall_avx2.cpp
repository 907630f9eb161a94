// The 5/3 kernels with AVX2. Horizontal lines come in blocks of 16 samples, vertical ones
// in blocks of 8: whole 32-sample (16-lane) steps go through the wide registers and a
// last half step through the 128-bit forms, which carry on from what the wide part left
// in memory.
#include "sorvane/x86.h"
#include "x86/legall_impl.h"
#include "x86/shuf_ssse3.h"
#include "x86/vec_avx2.h"

extern "C" {

SORVANE_API void sorvane_legall_line_forward_avx2(int16_t *lp, int16_t *hp, const int16_t *in,
                                                  uint32_t samples)
{
    const uint32_t bulk = samples & ~31u, k = bulk / 2;
    if (bulk)
        legall_forward<v256, shuf_avx2>(lp, hp, in, bulk);
    if (bulk != samples)
        legall_forward<v128, shuf_ssse3>(lp + k, hp + k, in + bulk, samples - bulk,
                                         bulk ? hp[k - 1] : int16_t{0});
}

SORVANE_API void sorvane_legall_line_inverse_avx2(int16_t *out, const int16_t *lp,
                                                  const int16_t *hp, uint32_t samples)
{
    const uint32_t bulk = samples & ~31u, k = bulk / 2;
    if (bulk)
        legall_inverse<v256, shuf_avx2>(out, lp, hp, bulk);
    if (bulk != samples)
        legall_inverse<v128, shuf_ssse3>(out + bulk, lp + k, hp + k, samples - bulk);
}

SORVANE_X86_LEGALL_VERTICAL_BY(avx2, by_registers)
}
