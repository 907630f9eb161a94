// Shift quantiser over any vector type of 16-bit lanes. The sum x + adder is
// formed in 16 bits; the codec keeps it there.
#ifndef SORVANE_LIB_X86_QUANTIZER_IMPL_H
#define SORVANE_LIB_X86_QUANTIZER_IMPL_H

#include <cstddef>
#include <cstdint>

namespace
{

// The loops below do a few operations per register; unrolling them twice
// halves the loop overhead around them.

template <class V> void quantize(int16_t *data, uint32_t samples, uint32_t q, int16_t adder)
{
    const auto n = V::count(q);
    const V add = V::splat(adder);
#pragma GCC unroll 2
    for (size_t i = 0; i < samples; i += V::lanes)
        V::store(data + i, V::sra(V::load(data + i) + add, n));
}

template <class V> void dequantize(int16_t *data, uint32_t samples, uint32_t q)
{
    const auto n = V::count(q);
#pragma GCC unroll 2
    for (size_t i = 0; i < samples; i += V::lanes)
        V::store(data + i, V::sll(V::load(data + i), n));
}

} // namespace

#define SORVANE_X86_QUANTIZER(set, V)                                                              \
    SORVANE_API void sorvane_quantize_line_##set(int16_t *data, uint32_t samples, uint32_t q,      \
                                                 int16_t adder)                                    \
    {                                                                                              \
        quantize<V>(data, samples, q, adder);                                                      \
    }                                                                                              \
    SORVANE_API void sorvane_dequantize_line_##set(int16_t *data, uint32_t samples, uint32_t q)    \
    {                                                                                              \
        dequantize<V>(data, samples, q);                                                           \
    }

#endif
