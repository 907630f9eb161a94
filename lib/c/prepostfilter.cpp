/*
 * Runs the slice-boundary filters over whole lines, in place, one column at a time. Each column is
 * filtered independently of its neighbours, so any sample count works, including 0. Every
 * prefilter has a postfilter that reverses it when given the same lines in the same order.
 */
#include "sorvane/prepostfilter.h"

#include "c/prepostfilter.h"

using namespace sorvane::c;

extern "C" {

SORVANE_API void sorvane_prefilter_line2_c(int16_t *l0, int16_t *l1, uint32_t samples)
{
    for (uint32_t x = 0; x < samples; x++)
        prefilter2(l0[x], l1[x]);
}

SORVANE_API void sorvane_postfilter_line2_c(int16_t *l0, int16_t *l1, uint32_t samples)
{
    for (uint32_t x = 0; x < samples; x++)
        postfilter2(l0[x], l1[x]);
}

// The outer lines l0 and l3 are only read. They must hold the same values when the postfilter
// runs, because it recomputes the correction from them.
SORVANE_API void sorvane_prefilter_line4_c(int16_t *l0, int16_t *l1, int16_t *l2, int16_t *l3,
                                           uint32_t samples)
{
    for (uint32_t x = 0; x < samples; x++)
        prefilter4(l0[x], l1[x], l2[x], l3[x]);
}

SORVANE_API void sorvane_postfilter_line4_c(int16_t *l0, int16_t *l1, int16_t *l2, int16_t *l3,
                                            uint32_t samples)
{
    for (uint32_t x = 0; x < samples; x++)
        postfilter4(l0[x], l1[x], l2[x], l3[x]);
}

// Rewrites the six inner lines and leaves l0 and l7 as they were, for the same reason as in the
// four-line filter.
SORVANE_API void sorvane_prefilter_line8_c(int16_t *l0, int16_t *l1, int16_t *l2, int16_t *l3,
                                           int16_t *l4, int16_t *l5, int16_t *l6, int16_t *l7,
                                           uint32_t samples)
{
    for (uint32_t x = 0; x < samples; x++)
        prefilter8(l0[x], l1[x], l2[x], l3[x], l4[x], l5[x], l6[x], l7[x]);
}

SORVANE_API void sorvane_postfilter_line8_c(int16_t *l0, int16_t *l1, int16_t *l2, int16_t *l3,
                                            int16_t *l4, int16_t *l5, int16_t *l6, int16_t *l7,
                                            uint32_t samples)
{
    for (uint32_t x = 0; x < samples; x++)
        postfilter8(l0[x], l1[x], l2[x], l3[x], l4[x], l5[x], l6[x], l7[x]);
}
}
