/*
 * Changes rows on both sides of a slice boundary in place before coding and changes them back
 * after decoding, over 2, 4 or 8 lines. Lifting steps are undone by running them in reverse, so a
 * postfilter matches only the prefilter of the same line count, given the same lines in the same
 * order. Each call takes lines of both slices, so both must be available at once.
 */
#ifndef SORVANE_PREPOSTFILTER_H
#define SORVANE_PREPOSTFILTER_H

#include <stdint.h>

#include "sorvane/export.h"

SORVANE_BEGIN_DECLS

/* Lifting filters across a slice boundary: l0 is the topmost line, the first
 * half belongs to the upper slice. Defined for 13-bit signed samples. */
SORVANE_API void sorvane_prefilter_2(int16_t *l0, int16_t *l1, uint32_t samples);
SORVANE_API void sorvane_postfilter_2(int16_t *l0, int16_t *l1, uint32_t samples);
/* Each line has its own pointer, so the two slices need not be adjacent in memory. Here l0 and l1
   are the upper slice's last two lines, l2 and l3 the lower slice's first two. */
SORVANE_API void sorvane_prefilter_4(int16_t *l0, int16_t *l1, int16_t *l2, int16_t *l3,
                                     uint32_t samples);
SORVANE_API void sorvane_postfilter_4(int16_t *l0, int16_t *l1, int16_t *l2, int16_t *l3,
                                      uint32_t samples);
SORVANE_API void sorvane_prefilter_8(int16_t *l0, int16_t *l1, int16_t *l2, int16_t *l3,
                                     int16_t *l4, int16_t *l5, int16_t *l6, int16_t *l7,
                                     uint32_t samples);
SORVANE_API void sorvane_postfilter_8(int16_t *l0, int16_t *l1, int16_t *l2, int16_t *l3,
                                      int16_t *l4, int16_t *l5, int16_t *l6, int16_t *l7,
                                      uint32_t samples);

/* Samples of 13 bits run from -4096 to 4095, which leaves three bits of int16_t as headroom for
   the lifting sums. */
SORVANE_API void sorvane_prefilter_line2_c(int16_t *l0, int16_t *l1, uint32_t samples);
SORVANE_API void sorvane_postfilter_line2_c(int16_t *l0, int16_t *l1, uint32_t samples);
SORVANE_API void sorvane_prefilter_line4_c(int16_t *l0, int16_t *l1, int16_t *l2, int16_t *l3,
                                           uint32_t samples);
SORVANE_API void sorvane_postfilter_line4_c(int16_t *l0, int16_t *l1, int16_t *l2, int16_t *l3,
                                            uint32_t samples);
SORVANE_API void sorvane_prefilter_line8_c(int16_t *l0, int16_t *l1, int16_t *l2, int16_t *l3,
                                           int16_t *l4, int16_t *l5, int16_t *l6, int16_t *l7,
                                           uint32_t samples);
SORVANE_API void sorvane_postfilter_line8_c(int16_t *l0, int16_t *l1, int16_t *l2, int16_t *l3,
                                            int16_t *l4, int16_t *l5, int16_t *l6, int16_t *l7,
                                            uint32_t samples);

SORVANE_END_DECLS

#endif
