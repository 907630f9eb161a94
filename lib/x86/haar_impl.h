// Haar pairs over any vector type of 16-bit lanes. (d + 1) >> 1 is computed
// as d - (d >> 1), which is exact for every 16-bit d, so the kernels agree
// with the portable ones on all inputs, not only the codec's range.
#ifndef SORVANE_LIB_X86_HAAR_IMPL_H
#define SORVANE_LIB_X86_HAAR_IMPL_H

#include <cstddef>
#include <cstdint>

namespace
{

// The loops below do a few operations per register; unrolling them twice
// halves the loop overhead around them.

template <class V> void haar_forward(int16_t *a, int16_t *b, uint32_t samples)
{
#pragma GCC unroll 2
    for (size_t x = 0; x < samples; x += V::lanes) {
        const V va = V::load(a + x);
        const V d = V::load(b + x) - va;
        V::store(b + x, d);
        V::store(a + x, va + (d - (d >> 1)));
    }
}

template <class V> void haar_inverse(int16_t *a, int16_t *b, uint32_t samples)
{
#pragma GCC unroll 2
    for (size_t x = 0; x < samples; x += V::lanes) {
        const V vb = V::load(b + x);
        const V va = V::load(a + x) - (vb - (vb >> 1));
        V::store(a + x, va);
        V::store(b + x, vb + va);
    }
}

} // namespace

#define SORVANE_X86_HAAR(set, V)                                                                   \
    SORVANE_API void sorvane_haar_line_forward_##set(int16_t *a, int16_t *b, uint32_t samples)     \
    {                                                                                              \
        haar_forward<V>(a, b, samples);                                                            \
    }                                                                                              \
    SORVANE_API void sorvane_haar_line_inverse_##set(int16_t *a, int16_t *b, uint32_t samples)     \
    {                                                                                              \
        haar_inverse<V>(a, b, samples);                                                            \
    }

#endif
