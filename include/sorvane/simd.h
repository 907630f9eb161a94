/*
 * Routes the line kernels through one global table of function pointers, so a caller makes the
 * same call whichever instruction set is installed. The typedefs fix the signature of each slot,
 * and the struct groups the slots by stage: line filters, colour conversion, wavelets, quantiser,
 * range scan and bit packing. The packing slots are arrays because a kernel exists for each sample
 * width. The table is shared by the whole process and written by sorvane_init, so that call has to
 * finish before other threads use the slots; after it they can read the table without a lock.
 */
#ifndef SORVANE_SIMD_H
#define SORVANE_SIMD_H

#include <stdint.h>

#include "sorvane/export.h"
#include "sorvane/range.h"

SORVANE_BEGIN_DECLS

typedef void (*sorvane_prefilter_line2_t)(int16_t *l0, int16_t *l1, uint32_t samples);
/* Same signature as the prefilter of two lines, so the compiler accepts one in the other's slot;
   the larger sizes have the same trap. */
typedef void (*sorvane_postfilter_line2_t)(int16_t *l0, int16_t *l1, uint32_t samples);
typedef void (*sorvane_prefilter_line4_t)(int16_t *l0, int16_t *l1, int16_t *l2, int16_t *l3,
                                          uint32_t samples);
typedef void (*sorvane_postfilter_line4_t)(int16_t *l0, int16_t *l1, int16_t *l2, int16_t *l3,
                                           uint32_t samples);
typedef void (*sorvane_prefilter_line8_t)(int16_t *l0, int16_t *l1, int16_t *l2, int16_t *l3,
                                          int16_t *l4, int16_t *l5, int16_t *l6, int16_t *l7,
                                          uint32_t samples);
typedef void (*sorvane_postfilter_line8_t)(int16_t *l0, int16_t *l1, int16_t *l2, int16_t *l3,
                                           int16_t *l4, int16_t *l5, int16_t *l6, int16_t *l7,
                                           uint32_t samples);
typedef void (*sorvane_rct_forward_packed_line_t)(int16_t *l, int16_t *cb, int16_t *cr,
                                                  const uint32_t *src, uint32_t samples);
typedef void (*sorvane_rct_inverse_packed_line_t)(uint32_t *dst, const int16_t *l,
                                                  const int16_t *cb, const int16_t *cr,
                                                  uint32_t samples);
/* The planes come in the order G, B, R, and all three have the same type, so passing them as R, G,
   B compiles and silently mixes the colours. */
typedef void (*sorvane_rct_forward_gbrp8_line_t)(int16_t *l, int16_t *cb, int16_t *cr,
                                                 const uint8_t *G, const uint8_t *B,
                                                 const uint8_t *R, uint32_t samples);
typedef void (*sorvane_rct_inverse_gbrp8_line_t)(uint8_t *G, uint8_t *B, uint8_t *R,
                                                 const int16_t *l, const int16_t *cb,
                                                 const int16_t *cr, uint32_t samples);
typedef void (*sorvane_rct_forward_gbrp10_line_t)(int16_t *l, int16_t *cb, int16_t *cr,
                                                  const uint16_t *G, const uint16_t *B,
                                                  const uint16_t *R, uint32_t samples);
typedef void (*sorvane_rct_inverse_gbrp10_line_t)(uint16_t *G, uint16_t *B, uint16_t *R,
                                                  const int16_t *l, const int16_t *cb,
                                                  const int16_t *cr, uint32_t samples);
/* Takes a single plane, so a picture line needs one call for each component. */
typedef void (*sorvane_bt_yuv8_forward_line_t)(int16_t *dst, const uint8_t *src, uint32_t samples);
typedef void (*sorvane_bt_yuv8_inverse_line_t)(uint8_t *dst, const int16_t *src, uint32_t samples);
typedef void (*sorvane_bt_yuv16_forward_line_t)(int16_t *dst, const uint16_t *src,
                                                uint32_t samples);
typedef void (*sorvane_bt_yuv16_inverse_line_t)(uint16_t *dst, const int16_t *src,
                                                uint32_t samples);
typedef void (*sorvane_haar_line_t)(int16_t *a, int16_t *b, uint32_t samples);
typedef void (*sorvane_legall_line_forward_t)(int16_t *lp, int16_t *hp, const int16_t *in,
                                              uint32_t samples);
typedef void (*sorvane_legall_line_inverse_t)(int16_t *out, const int16_t *lp, const int16_t *hp,
                                              uint32_t samples);
/* The vertical forward step runs down the group, two rows per call. The const row lp1 has to be
   still untransformed here, because LeGall 5/3 lifting predicts hp0 from the rows on both sides
   before it updates lp0. */
typedef void (*sorvane_legall_vert_line_forward_top_t)(int16_t *lp0, int16_t *hp0,
                                                       const int16_t *lp1, uint32_t samples);
/* Reads hp0 as the finished high-pass row of the call above and lp2 as input not yet transformed,
   so calls cannot be reordered. Eight rows take top, two of these, then bottom. */
typedef void (*sorvane_legall_vert_line_forward_t)(const int16_t *hp0, int16_t *lp1, int16_t *hp1,
                                                   const int16_t *lp2, uint32_t samples);
/* There is no row below the last high-pass row, hence no lp2; four rows take only top and bottom. */
typedef void (*sorvane_legall_vert_line_forward_bottom_t)(const int16_t *hp0, int16_t *lp1,
                                                          int16_t *hp1, uint32_t samples);
/* Restores lp0 alone; hp0 stays const because the next call still needs its coefficients. */
typedef void (*sorvane_legall_vert_line_inverse_top_t)(int16_t *lp0, const int16_t *hp0,
                                                       uint32_t samples);
/* Restores lp1 from hp0 and hp1 while both are still coefficients, then hp0 from the restored lp0
   and lp1. Swapping these two steps would feed lp1 a row already turned back into samples. Four
   rows take top, one of these, then bottom. */
typedef void (*sorvane_legall_vert_line_inverse_t)(const int16_t *lp0, int16_t *hp0, int16_t *lp1,
                                                   const int16_t *hp1, uint32_t samples);
typedef void (*sorvane_legall_vert_line_inverse_bottom_t)(const int16_t *lp0, int16_t *hp0,
                                                          uint32_t samples);
/* The adder is 2^(q-1) - 1, worked out once by the caller. With q = 3 it is 3, so 10 gives 13 >> 3
   = 1, and the tie 12 gives 15 >> 3 = 1, rounding down. The formula has no meaning at q = 0, where
   sorvane_quantize_samples leaves the data alone. */
typedef void (*sorvane_quantize_line_t)(int16_t *data, uint32_t samples, uint32_t q, int16_t adder);
/* With q = 3 a quantised 1 returns as 8. Large values wrap: 5000 << 3 is 40000, which is kept as
   -25536. */
typedef void (*sorvane_dequantize_line_t)(int16_t *data, uint32_t samples, uint32_t q);
/* Zero always counts towards the range, so samples 3, 9 and 5 give lo 0 and hi 9. */
typedef void (*sorvane_range_min_max_line_8_t)(sorvane_precinct_range_level *ranges,
                                               const int16_t *src, uint32_t precincts,
                                               uint32_t step);
/* Has no step parameter, as the precinct length is fixed. */
typedef void (*sorvane_range_min_max_line_4_t)(sorvane_precinct_range_level *ranges,
                                               const int16_t *src, uint32_t precincts);
/* Takes multiples of 16 samples; a run of 28 splits into 16, 8 and 4. Sixteen samples of 5 bits
   fill 10 bytes. */
typedef uint8_t *(*sorvane_pack_line16_t)(uint8_t *output, const int16_t *input, uint32_t samples);
/* Shared by pack8 and pack4, so the signature does not show how many samples are read. Eight
   samples take one byte per bit plane, 3 bytes at width 3. */
typedef uint8_t *(*sorvane_pack_group_t)(uint8_t *output, const int16_t *input);
/* The lut spreads the bits of a byte over eight bytes: entry 5 has a 1 in bytes 0 and 2. */
typedef const uint8_t *(*sorvane_unpack_line8_t)(int16_t *output, const uint8_t *input,
                                                 uint32_t samples, const uint64_t *lut);
typedef const uint8_t *(*sorvane_unpack_line4_t)(int16_t *output, const uint8_t *input,
                                                 const uint64_t *lut);
/* MMX registers overlap the x87 ones, so x87 arithmetic after MMX kernels goes wrong until EMMS
   has run. */
typedef void (*sorvane_emms_t)(void);

/* Widths run from 1 to 16 and width 0 has no kernel. Indexes run from 0 to 15, so width 16 cannot
   index the arrays directly. */
#define SORVANE_SIMD_PACK_WIDTHS 16

/* The 115 kernel slots, in table order. */
typedef struct sorvane_simd_funcs {
    sorvane_prefilter_line2_t prefilter_line2;
    sorvane_postfilter_line2_t postfilter_line2;
    sorvane_prefilter_line4_t prefilter_line4;
    sorvane_postfilter_line4_t postfilter_line4;
    sorvane_prefilter_line8_t prefilter_line8;
    sorvane_postfilter_line8_t postfilter_line8;
    /* This slot and the next differ only in the bit layout of the 32-bit pixel, which the type
       cannot check. */
    sorvane_rct_forward_packed_line_t rct_forward_argb8_yuv8_line;
    sorvane_rct_forward_packed_line_t rct_forward_a2bgr10_yuv10_line;
    sorvane_rct_inverse_packed_line_t rct_inverse_yuv8_argb8_line;
    sorvane_rct_inverse_packed_line_t rct_inverse_yuv10_a2bgr10_line;
    sorvane_rct_forward_gbrp8_line_t rct_forward_gbrp8_line;
    sorvane_rct_inverse_gbrp8_line_t rct_inverse_gbrp8_line;
    sorvane_rct_forward_gbrp10_line_t rct_forward_gbrp10_line;
    sorvane_rct_inverse_gbrp10_line_t rct_inverse_gbrp10_line;
    sorvane_bt_yuv8_forward_line_t bt_yuv8_forward_line;
    sorvane_bt_yuv8_inverse_line_t bt_yuv8_inverse_line;
    /* The 10-bit and 12-bit slots share their types, so the caller must choose by bit depth. */
    sorvane_bt_yuv16_forward_line_t bt_yuv10_forward_line;
    sorvane_bt_yuv16_inverse_line_t bt_yuv10_inverse_line;
    sorvane_bt_yuv16_forward_line_t bt_yuv12_forward_line;
    sorvane_bt_yuv16_inverse_line_t bt_yuv12_inverse_line;
    sorvane_haar_line_t haar_line_forward;
    sorvane_haar_line_t haar_line_inverse;
    sorvane_legall_line_forward_t legall_line_forward;
    sorvane_legall_line_inverse_t legall_line_inverse;
    sorvane_legall_vert_line_forward_top_t legall_vert_line_forward_top;
    sorvane_legall_vert_line_forward_t legall_vert_line_forward;
    sorvane_legall_vert_line_forward_bottom_t legall_vert_line_forward_bottom;
    sorvane_legall_vert_line_inverse_top_t legall_vert_line_inverse_top;
    sorvane_legall_vert_line_inverse_t legall_vert_line_inverse;
    sorvane_legall_vert_line_inverse_bottom_t legall_vert_line_inverse_bottom;
    sorvane_quantize_line_t quantize_line;
    sorvane_dequantize_line_t dequantize_line;
    sorvane_range_min_max_line_8_t range_min_max_line_8;
    sorvane_range_min_max_line_4_t range_min_max_line_4;
    sorvane_pack_line16_t pack16[SORVANE_SIMD_PACK_WIDTHS];
    sorvane_pack_group_t pack8[SORVANE_SIMD_PACK_WIDTHS];
    sorvane_pack_group_t pack4[SORVANE_SIMD_PACK_WIDTHS];
    sorvane_unpack_line8_t unpack8[SORVANE_SIMD_PACK_WIDTHS];
    sorvane_unpack_line4_t unpack4[SORVANE_SIMD_PACK_WIDTHS];
    sorvane_emms_t emms;
} sorvane_simd_funcs;

/* 34 single slots, 5 arrays of 16 and emms: 34 + 80 + 1 = 115. Keep it in step with the struct. */
#define SORVANE_SIMD_SLOTS 115

/* Written once by sorvane_init, read-only afterwards. */
SORVANE_API extern sorvane_simd_funcs sorvane_simd;

SORVANE_API void sorvane_simd_init_c(void);
SORVANE_API void sorvane_simd_init_x86(void);
/* EAX, EBX, ECX and EDX of CPUID leaf (subleaf 0 where the leaf has subleaves). */
SORVANE_API void sorvane_x86_cpuid(uint32_t leaf, int32_t flags[4]);
SORVANE_API void sorvane_x86_emms(void);

/* The kernel set the selection installed, the highest rung of its ladder: "MMX2", "SSE2",
 * "SSSE3", "SSE4", "AVX2" or "AVX-512"; "portable" before sorvane_init, when SORVANE_SIMD or the
 * processor leaves no set, and on processors other than x86-64. The string is static. */
SORVANE_API const char *sorvane_simd_name(void);

SORVANE_END_DECLS

#endif
