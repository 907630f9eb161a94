/*
 * Applies a Haar transform, or its inverse, in place to two rows; sorvane_simd takes the largest
 * multiple of 16 samples and scalar steps take the rest, so a width of 37 splits into 32 and 5.
 */
#include "sorvane/haar.h"

#include "c/legall.h"
#include "sorvane/simd.h"

extern "C" {

SORVANE_API void sorvane_haar_dwt_forward(int16_t *a, int16_t *b, uint32_t width)
{
    uint32_t x = width > 15 ? width & ~15u : 0;
    if (x)
        sorvane_simd.haar_line_forward(a, b, x);
    for (; x < width; x++)
        sorvane::c::haar_forward(a[x], b[x]);
    sorvane_simd.emms();
}

SORVANE_API void sorvane_haar_dwt_inverse(int16_t *a, int16_t *b, uint32_t width)
{
    uint32_t x = width > 15 ? width & ~15u : 0;
    if (x)
        sorvane_simd.haar_line_inverse(a, b, x);
    for (; x < width; x++)
        sorvane::c::haar_inverse(a[x], b[x]);
    sorvane_simd.emms();
}
}
