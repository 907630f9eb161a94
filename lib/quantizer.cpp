/*
 * Quantizes or dequantizes samples in place by shift q, whole groups of 32 through a kernel and
 * the remainder one by one.
 */
#include "sorvane/quantizer.h"

#include "c/quantizer.h"
#include "sorvane/simd.h"

extern "C" {

SORVANE_API void sorvane_quantize_samples(int16_t *data, uint64_t samples, uint32_t q)
{
    // Shift 0 leaves the data untouched.
    if (q == 0)
        return;
    const int16_t adder = sorvane::c::quantizer_adder(q);
    // 70 samples give 64 for the kernel and 6 for the loop below.
    uint64_t i = samples > 31 ? samples & ~uint64_t{31} : 0;
    if (i)
        sorvane_simd.quantize_line(data, static_cast<uint32_t>(i), q, adder);
    for (; i < samples; i++)
        data[i] = sorvane::c::quantize(data[i], q, adder);
    sorvane_simd.emms();
}

SORVANE_API void sorvane_dequantize_samples(int16_t *data, uint64_t samples, uint32_t q)
{
    if (q == 0)
        return;
    uint64_t i = samples > 31 ? samples & ~uint64_t{31} : 0;
    if (i)
        sorvane_simd.dequantize_line(data, static_cast<uint32_t>(i), q);
    for (; i < samples; i++)
        data[i] = sorvane::c::dequantize(data[i], q);
    sorvane_simd.emms();
}
}
