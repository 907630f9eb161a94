// The 5/3 with AVX-512: whole steps in 32 lanes (64 samples horizontally), then what is
// left of the wrappers' blocks in 16 lanes and 8, each part carrying on from what the one
// before left in memory.
#include "sorvane/x86.h"
#include "x86/legall_impl.h"
#include "x86/shuf_ssse3.h"
#include "x86/vec_avx2.h"
#include "x86/vec_avx512.h"

namespace
{

// Lifts samples from in + done on, step lanes pairs at a time, returning the samples done.
template <class V, class S>
uint32_t forward_part(int16_t *lp, int16_t *hp, const int16_t *in, uint32_t done, uint32_t samples)
{
    const uint32_t step = 2 * V::lanes, n = (samples - done) / step * step, k = done / 2;
    if (n)
        legall_forward<V, S>(lp + k, hp + k, in + done, n, done ? hp[k - 1] : int16_t{0});
    return done + n;
}

template <class V, class S>
uint32_t inverse_part(int16_t *out, const int16_t *lp, const int16_t *hp, uint32_t done,
                      uint32_t samples)
{
    const uint32_t step = 2 * V::lanes, n = (samples - done) / step * step, k = done / 2;
    if (n)
        legall_inverse<V, S>(out + done, lp + k, hp + k, n);
    return done + n;
}

} // namespace

extern "C" {

SORVANE_API void sorvane_legall_line_forward_avx512(int16_t *lp, int16_t *hp, const int16_t *in,
                                                    uint32_t samples)
{
    uint32_t done = forward_part<v512, shuf_avx512>(lp, hp, in, 0, samples);
    done = forward_part<v256, shuf_avx2>(lp, hp, in, done, samples);
    forward_part<v128, shuf_ssse3>(lp, hp, in, done, samples);
}

SORVANE_API void sorvane_legall_line_inverse_avx512(int16_t *out, const int16_t *lp,
                                                    const int16_t *hp, uint32_t samples)
{
    uint32_t done = inverse_part<v512, shuf_avx512>(out, lp, hp, 0, samples);
    done = inverse_part<v256, shuf_avx2>(out, lp, hp, done, samples);
    inverse_part<v128, shuf_ssse3>(out, lp, hp, done, samples);
}

SORVANE_X86_LEGALL_VERTICAL_BY(avx512, by_wide_registers)
}
