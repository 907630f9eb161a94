/*
 * Splits rows and columns into low-pass and high-pass halves with the reversible integer 5/3
 * wavelet and joins them again. The horizontal functions turn one row into two half-length rows
 * and back, while the vertical ones rewrite whole rows in place. Going forward, high-pass values
 * are predicted first and low-pass values are then updated from them; the inverse undoes the two
 * steps in the opposite order. The _c functions share these signatures and fit the slots of the
 * kernel table.
 */
#ifndef SORVANE_LEGALL_H
#define SORVANE_LEGALL_H

#include <stdint.h>

#include "sorvane/export.h"

SORVANE_BEGIN_DECLS

/* One level of the integer 5/3 wavelet along a line; samples even, at least 2. */
SORVANE_API void sorvane_legall_dwt_forward(int16_t *lp, int16_t *hp, const int16_t *in,
                                            uint32_t samples);
SORVANE_API void sorvane_legall_dwt_inverse(int16_t *out, const int16_t *lp, const int16_t *hp,
                                            uint32_t samples);

/* Vertical lifting steps over whole rows, in place. */
SORVANE_API void sorvane_legall_vert_dwt_forward_top(int16_t *lp0, int16_t *hp0, const int16_t *lp1,
                                                     uint32_t samples);
/* Reads hp0 after an earlier call has finished it and lp2 while it is still untransformed, so
   calls must go from top to bottom. Eight rows run as top(r0, r1, r2), forward(r1, r2, r3, r4),
   forward(r3, r4, r5, r6), bottom(r5, r6, r7). */
SORVANE_API void sorvane_legall_vert_dwt_forward(const int16_t *hp0, int16_t *lp1, int16_t *hp1,
                                                 const int16_t *lp2, uint32_t samples);
SORVANE_API void sorvane_legall_vert_dwt_forward_bottom(const int16_t *hp0, int16_t *lp1,
                                                        int16_t *hp1, uint32_t samples);
SORVANE_API void sorvane_legall_vert_dwt_inverse_top(int16_t *lp0, const int16_t *hp0,
                                                     uint32_t samples);
/* Restores lp1 from hp0 and hp1, then hp0 from lp0 and the new lp1, so lp0 must already be
   restored and hp1 must still be high-pass. */
SORVANE_API void sorvane_legall_vert_dwt_inverse(const int16_t *lp0, int16_t *hp0, int16_t *lp1,
                                                 const int16_t *hp1, uint32_t samples);
SORVANE_API void sorvane_legall_vert_dwt_inverse_bottom(const int16_t *lp0, int16_t *hp0,
                                                        uint32_t samples);

/* Portable kernels of the dispatch table. */
SORVANE_API void sorvane_legall_line_forward_c(int16_t *lp, int16_t *hp, const int16_t *in,
                                               uint32_t samples);
SORVANE_API void sorvane_legall_line_inverse_c(int16_t *out, const int16_t *lp, const int16_t *hp,
                                               uint32_t samples);
SORVANE_API void sorvane_legall_vert_line_forward_top_c(int16_t *lp0, int16_t *hp0,
                                                        const int16_t *lp1, uint32_t samples);
SORVANE_API void sorvane_legall_vert_line_forward_c(const int16_t *hp0, int16_t *lp1, int16_t *hp1,
                                                    const int16_t *lp2, uint32_t samples);
SORVANE_API void sorvane_legall_vert_line_forward_bottom_c(const int16_t *hp0, int16_t *lp1,
                                                           int16_t *hp1, uint32_t samples);
SORVANE_API void sorvane_legall_vert_line_inverse_top_c(int16_t *lp0, const int16_t *hp0,
                                                        uint32_t samples);
SORVANE_API void sorvane_legall_vert_line_inverse_c(const int16_t *lp0, int16_t *hp0, int16_t *lp1,
                                                    const int16_t *hp1, uint32_t samples);
SORVANE_API void sorvane_legall_vert_line_inverse_bottom_c(const int16_t *lp0, int16_t *hp0,
                                                           uint32_t samples);

SORVANE_END_DECLS

#endif
