/*
 * Runs the per-sample Haar helpers of c/legall.h over two equally long lines, combining the values
 * at each index in place.
 */
#include "sorvane/haar.h"

#include "c/legall.h"

extern "C" {

SORVANE_API void sorvane_haar_line_forward_c(int16_t *a, int16_t *b, uint32_t samples)
{
    for (uint32_t x = 0; x < samples; x++)
        sorvane::c::haar_forward(a[x], b[x]);
}

SORVANE_API void sorvane_haar_line_inverse_c(int16_t *a, int16_t *b, uint32_t samples)
{
    for (uint32_t x = 0; x < samples; x++)
        sorvane::c::haar_inverse(a[x], b[x]);
}
}
