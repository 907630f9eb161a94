/*
 * Filters 2, 4 or 8 lines of 16-bit samples together, column by column, writing the results back
 * into the same lines. Each entry point hands the leading whole groups of eight columns to a
 * kernel from the sorvane_simd table and finishes the rest with the scalar filter for the same
 * number of lines. Both parts share the index x, so no column is filtered twice or skipped.
 */
#include "sorvane/prepostfilter.h"

#include "c/prepostfilter.h"
#include "sorvane/simd.h"

using namespace sorvane::c;

namespace
{

inline uint32_t bulk(uint32_t samples)
{
    // Rounds down to a multiple of 8: 19 samples give 16, leaving columns 16 to 18 to the scalar
    // loop; fewer than 8 give 0.
    return samples > 7 ? samples & ~7u : 0;
}

} // namespace

extern "C" {

SORVANE_API void sorvane_prefilter_2(int16_t *l0, int16_t *l1, uint32_t samples)
{
    uint32_t x = bulk(samples);
    // With no whole group of eight the kernel is not called, and the loop below starts at column
    // 0.
    if (x)
        sorvane_simd.prefilter_line2(l0, l1, x);
    for (; x < samples; x++)
        prefilter2(l0[x], l1[x]);
    // Runs on every path, after the last kernel call, so that no MMX state is left to disturb the
    // caller's x87 floating point.
    sorvane_simd.emms();
}

SORVANE_API void sorvane_postfilter_2(int16_t *l0, int16_t *l1, uint32_t samples)
{
    uint32_t x = bulk(samples);
    if (x)
        sorvane_simd.postfilter_line2(l0, l1, x);
    for (; x < samples; x++)
        postfilter2(l0[x], l1[x]);
    sorvane_simd.emms();
}

SORVANE_API void sorvane_prefilter_4(int16_t *l0, int16_t *l1, int16_t *l2, int16_t *l3,
                                     uint32_t samples)
{
    uint32_t x = bulk(samples);
    if (x)
        sorvane_simd.prefilter_line4(l0, l1, l2, l3, x);
    for (; x < samples; x++)
        prefilter4(l0[x], l1[x], l2[x], l3[x]);
    sorvane_simd.emms();
}

SORVANE_API void sorvane_postfilter_4(int16_t *l0, int16_t *l1, int16_t *l2, int16_t *l3,
                                      uint32_t samples)
{
    uint32_t x = bulk(samples);
    if (x)
        sorvane_simd.postfilter_line4(l0, l1, l2, l3, x);
    for (; x < samples; x++)
        postfilter4(l0[x], l1[x], l2[x], l3[x]);
    sorvane_simd.emms();
}

SORVANE_API void sorvane_prefilter_8(int16_t *l0, int16_t *l1, int16_t *l2, int16_t *l3,
                                     int16_t *l4, int16_t *l5, int16_t *l6, int16_t *l7,
                                     uint32_t samples)
{
    uint32_t x = bulk(samples);
    if (x)
        sorvane_simd.prefilter_line8(l0, l1, l2, l3, l4, l5, l6, l7, x);
    for (; x < samples; x++)
        prefilter8(l0[x], l1[x], l2[x], l3[x], l4[x], l5[x], l6[x], l7[x]);
    sorvane_simd.emms();
}

SORVANE_API void sorvane_postfilter_8(int16_t *l0, int16_t *l1, int16_t *l2, int16_t *l3,
                                      int16_t *l4, int16_t *l5, int16_t *l6, int16_t *l7,
                                      uint32_t samples)
{
    uint32_t x = bulk(samples);
    if (x)
        sorvane_simd.postfilter_line8(l0, l1, l2, l3, l4, l5, l6, l7, x);
    for (; x < samples; x++)
        postfilter8(l0[x], l1[x], l2[x], l3[x], l4[x], l5[x], l6[x], l7[x]);
    sorvane_simd.emms();
}
}
