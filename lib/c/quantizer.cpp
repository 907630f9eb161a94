/*
 * Applies the shift quantizer and its approximate inverse to a line in place; both directions need
 * the same q, and quantizing also needs a rounding adder.
 */
#include "sorvane/quantizer.h"

#include "c/quantizer.h"

extern "C" {

SORVANE_API void sorvane_quantize_line_c(int16_t *data, uint32_t samples, uint32_t q, int16_t adder)
{
    for (uint32_t i = 0; i < samples; i++)
        data[i] = sorvane::c::quantize(data[i], q, adder);
}

SORVANE_API void sorvane_dequantize_line_c(int16_t *data, uint32_t samples, uint32_t q)
{
    for (uint32_t i = 0; i < samples; i++)
        data[i] = sorvane::c::dequantize(data[i], q);
}
}
