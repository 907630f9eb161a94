/*
 * Declares the SIMD counterparts of the line kernels: sample conversion, colour transforms,
 * wavelet steps, slice filters, quantisation, range scans and bit packing. On x86-64 the macros
 * paste a set name, and for packing a width, into each function name, so one prototype list serves
 * several sets; on other targets the guard leaves just the includes. SORVANE_X86_KERNELS_COMMON
 * contains SORVANE_X86_KERNELS_WIDE, so MMX2 and SSE2 get both lists from one expansion, while
 * AVX2 and AVX-512 expand the wide list and add their extras separately. Nothing here tests the
 * processor: a caller must already know that the instruction set is present.
 */
#ifndef SORVANE_X86_H
#define SORVANE_X86_H

#include <stdint.h>

#include "sorvane/export.h"
#include "sorvane/range.h"

/* x86-64 vector variants of the kernels, named after the portable kernel with
 * the set in place of _c. Each gives the portable kernel's result over its
 * slot's operating range, takes the same bulk lengths and accepts pointers
 * of any sample alignment. The SSE2 and AVX2 colour-transform and DC-shift
 * kernels that write the caller's layouts use streaming stores when every output
 * row starts on 16 bytes (AVX2: 32, AVX-512: 64): a caller that hands such rows to another thread
 * by a plain release store issues a store fence first (the conversion wrappers do). */
#if defined(__x86_64__) || defined(_M_X64)

SORVANE_BEGIN_DECLS

/* Kernels with MMX2, SSE2, AVX2 and AVX-512 variants. The wide sets are chosen only where
 * XGETBV shows the operating system saves their registers; AVX-512 means F, BW and VL with
 * VBMI and GFNI. */
#define SORVANE_X86_KERNELS_WIDE(set)                                                              \
    SORVANE_API void sorvane_bt_yuv10_forward_line_##set(int16_t *dst, const uint16_t *src,        \
                                                         uint32_t samples);                        \
    SORVANE_API void sorvane_bt_yuv10_inverse_line_##set(uint16_t *dst, const int16_t *src,        \
                                                         uint32_t samples);                        \
    SORVANE_API void sorvane_bt_yuv12_forward_line_##set(int16_t *dst, const uint16_t *src,        \
                                                         uint32_t samples);                        \
    SORVANE_API void sorvane_bt_yuv12_inverse_line_##set(uint16_t *dst, const int16_t *src,        \
                                                         uint32_t samples);                        \
    SORVANE_API void sorvane_legall_line_forward_##set(int16_t *lp, int16_t *hp,                   \
                                                       const int16_t *in, uint32_t samples);       \
    SORVANE_API void sorvane_legall_line_inverse_##set(int16_t *out, const int16_t *lp,            \
                                                       const int16_t *hp, uint32_t samples);       \
    SORVANE_API void sorvane_legall_vert_line_forward_top_##set(                                   \
        int16_t *lp0, int16_t *hp0, const int16_t *lp1, uint32_t samples);                         \
    SORVANE_API void sorvane_legall_vert_line_forward_##set(                                       \
        const int16_t *hp0, int16_t *lp1, int16_t *hp1, const int16_t *lp2, uint32_t samples);     \
    SORVANE_API void sorvane_legall_vert_line_forward_bottom_##set(                                \
        const int16_t *hp0, int16_t *lp1, int16_t *hp1, uint32_t samples);                         \
    SORVANE_API void sorvane_legall_vert_line_inverse_top_##set(int16_t *lp0, const int16_t *hp0,  \
                                                                uint32_t samples);                 \
    SORVANE_API void sorvane_legall_vert_line_inverse_##set(                                       \
        const int16_t *lp0, int16_t *hp0, int16_t *lp1, const int16_t *hp1, uint32_t samples);     \
    SORVANE_API void sorvane_legall_vert_line_inverse_bottom_##set(                                \
        const int16_t *lp0, int16_t *hp0, uint32_t samples);                                       \
    SORVANE_API void sorvane_quantize_line_##set(int16_t *data, uint32_t samples, uint32_t q,      \
                                                 int16_t adder);                                   \
    SORVANE_API void sorvane_dequantize_line_##set(int16_t *data, uint32_t samples, uint32_t q);

/* Kernels with MMX2 and SSE2 variants, those above among them. */
#define SORVANE_X86_KERNELS_COMMON(set)                                                            \
    SORVANE_API void sorvane_prefilter_line2_##set(int16_t *l0, int16_t *l1, uint32_t samples);    \
    SORVANE_API void sorvane_postfilter_line2_##set(int16_t *l0, int16_t *l1, uint32_t samples);   \
    SORVANE_API void sorvane_prefilter_line4_##set(int16_t *l0, int16_t *l1, int16_t *l2,          \
                                                   int16_t *l3, uint32_t samples);                 \
    SORVANE_API void sorvane_postfilter_line4_##set(int16_t *l0, int16_t *l1, int16_t *l2,         \
                                                    int16_t *l3, uint32_t samples);                \
    SORVANE_API void sorvane_rct_forward_argb8_yuv8_line_##set(                                    \
        int16_t *l, int16_t *cb, int16_t *cr, const uint32_t *src, uint32_t samples);              \
    SORVANE_API void sorvane_rct_forward_a2bgr10_yuv10_line_##set(                                 \
        int16_t *l, int16_t *cb, int16_t *cr, const uint32_t *src, uint32_t samples);              \
    SORVANE_API void sorvane_rct_inverse_yuv8_argb8_line_##set(                                    \
        uint32_t *dst, const int16_t *l, const int16_t *cb, const int16_t *cr, uint32_t samples);  \
    SORVANE_API void sorvane_rct_inverse_yuv10_a2bgr10_line_##set(                                 \
        uint32_t *output, const int16_t *l, const int16_t *cb, const int16_t *cr,                  \
        uint32_t samples);                                                                         \
    SORVANE_API void sorvane_bt_yuv8_forward_line_##set(int16_t *dst, const uint8_t *src,          \
                                                        uint32_t samples);                         \
    SORVANE_API void sorvane_bt_yuv8_inverse_line_##set(uint8_t *dst, const int16_t *src,          \
                                                        uint32_t samples);                         \
    SORVANE_API void sorvane_haar_line_forward_##set(int16_t *a, int16_t *b, uint32_t samples);    \
    SORVANE_API void sorvane_haar_line_inverse_##set(int16_t *a, int16_t *b, uint32_t samples);    \
    SORVANE_X86_KERNELS_WIDE(set)                                                                  \
    SORVANE_API void sorvane_range_min_max_line_8_##set(sorvane_precinct_range_level *ranges,      \
                                                        const int16_t *src, uint32_t precincts,    \
                                                        uint32_t step);                            \
    SORVANE_API void sorvane_range_min_max_line_4_##set(sorvane_precinct_range_level *ranges,      \
                                                        const int16_t *src, uint32_t precincts);

/* Packing kernels of width b. */
#define SORVANE_X86_PACK_KERNELS_OF(b, set)                                                        \
    SORVANE_API uint8_t *sorvane_pack_line16_##b##_##set(uint8_t *output, const int16_t *input,    \
                                                         uint32_t samples);                        \
    SORVANE_API uint8_t *sorvane_pack_line8_##b##_##set(uint8_t *output, const int16_t *input);    \
    SORVANE_API uint8_t *sorvane_pack_line4_##b##_##set(uint8_t *output, const int16_t *input);    \
    SORVANE_API const uint8_t *sorvane_unpack_line8_##b##_##set(                                   \
        int16_t *output, const uint8_t *input, uint32_t samples, const uint64_t *lut);             \
    SORVANE_API const uint8_t *sorvane_unpack_line4_##b##_##set(                                   \
        int16_t *output, const uint8_t *input, const uint64_t *lut);

#define SORVANE_X86_PACK_KERNELS_ALL(set)                                                          \
    SORVANE_X86_PACK_KERNELS_OF(1, set)                                                            \
    SORVANE_X86_PACK_KERNELS_OF(2, set)                                                            \
    SORVANE_X86_PACK_KERNELS_OF(3, set)                                                            \
    SORVANE_X86_PACK_KERNELS_OF(4, set)                                                            \
    SORVANE_X86_PACK_KERNELS_OF(5, set)                                                            \
    SORVANE_X86_PACK_KERNELS_OF(6, set)                                                            \
    SORVANE_X86_PACK_KERNELS_OF(7, set)                                                            \
    SORVANE_X86_PACK_KERNELS_OF(8, set)                                                            \
    SORVANE_X86_PACK_KERNELS_OF(9, set)                                                            \
    SORVANE_X86_PACK_KERNELS_OF(10, set)                                                           \
    SORVANE_X86_PACK_KERNELS_OF(11, set)                                                           \
    SORVANE_X86_PACK_KERNELS_OF(12, set)                                                           \
    SORVANE_X86_PACK_KERNELS_OF(13, set)                                                           \
    SORVANE_X86_PACK_KERNELS_OF(14, set)                                                           \
    SORVANE_X86_PACK_KERNELS_OF(15, set)                                                           \
    SORVANE_X86_PACK_KERNELS_OF(16, set)

SORVANE_X86_KERNELS_COMMON(mmx2)
SORVANE_X86_KERNELS_COMMON(sse2)
SORVANE_X86_PACK_KERNELS_ALL(mmx2)
SORVANE_X86_PACK_KERNELS_ALL(sse2)

/* Kernels with an SSE2 variant only. */
SORVANE_API void sorvane_prefilter_line8_sse2(int16_t *l0, int16_t *l1, int16_t *l2, int16_t *l3,
                                              int16_t *l4, int16_t *l5, int16_t *l6, int16_t *l7,
                                              uint32_t samples);
/* There is no destination argument: the eight lines are rewritten in place, and the order of the
   pointers says which line is which. An AVX2 form with the same arguments is declared below; MMX2
   has the two- and four-line filters but no eight-line one. */
SORVANE_API void sorvane_postfilter_line8_sse2(int16_t *l0, int16_t *l1, int16_t *l2, int16_t *l3,
                                               int16_t *l4, int16_t *l5, int16_t *l6, int16_t *l7,
                                               uint32_t samples);
/* Reads three byte planes in the order G, B, R and writes three int16_t lines. All three plane
   pointers have one type, so swapping two of them compiles silently. */
SORVANE_API void sorvane_rct_forward_gbrp8_line_sse2(int16_t *l, int16_t *cb, int16_t *cr,
                                                     const uint8_t *G, const uint8_t *B,
                                                     const uint8_t *R, uint32_t samples);
/* The written planes come first here, then the const lines. The streaming-store rule above needs
   all three output rows aligned: rows at 0x1000, 0x2010 and 0x3008 do not meet it, since 0x3008 is
   8 bytes past a multiple of 16. */
SORVANE_API void sorvane_rct_inverse_gbrp8_line_sse2(uint8_t *G, uint8_t *B, uint8_t *R,
                                                     const int16_t *l, const int16_t *cb,
                                                     const int16_t *cr, uint32_t samples);
/* These pointers count uint16_t samples, not bytes. A caller that holds strides in bytes has to
   step a byte pointer or halve the stride: a row of 1920 samples is 3840 bytes. */
SORVANE_API void sorvane_rct_forward_gbrp10_line_sse2(int16_t *l, int16_t *cb, int16_t *cr,
                                                      const uint16_t *G, const uint16_t *B,
                                                      const uint16_t *R, uint32_t samples);
/* At two bytes a sample, a row that begins 8 samples into an aligned buffer still starts on 16
   bytes, while one that begins 4 samples in is 8 bytes off. The samples come out the same either
   way; what changes is whether the caller owes a store fence before handing the rows on. */
SORVANE_API void sorvane_rct_inverse_gbrp10_line_sse2(uint16_t *G, uint16_t *B, uint16_t *R,
                                                      const int16_t *l, const int16_t *cb,
                                                      const int16_t *cr, uint32_t samples);

/* SSSE3 (pshufb, palignr) and SSE4.1 (packusdw, phminposuw) variants. */
SORVANE_API void sorvane_legall_line_forward_ssse3(int16_t *lp, int16_t *hp, const int16_t *in,
                                                   uint32_t samples);
/* Joins the two const half-lines into one output line. The SSE4.1 declarations below include a
   forward line kernel but no inverse, so a selection at that level has to leave this one in place. */
SORVANE_API void sorvane_legall_line_inverse_ssse3(int16_t *out, const int16_t *lp,
                                                   const int16_t *hp, uint32_t samples);
/* Shares its arguments with the SSE2 and SSSE3 forms, so it fits the same function pointer.
   packusdw clamps signed 32-bit values to 0 to 65535, so 16-bit samples survive it only with clear
   upper halves: -3 held as 0x0000FFFD packs to 0xFFFD, but held as 0xFFFFFFFD it packs to 0. */
SORVANE_API void sorvane_legall_line_forward_sse4(int16_t *lp, int16_t *hp, const int16_t *in,
                                                  uint32_t samples);
/* phminposuw finds the smallest of eight unsigned words, so signed samples need a bias before it:
   XOR 0x8000 for the minimum, XOR 0x7FFF for the maximum. With -3 and 2, the first gives 0x7FFD
   and 0x8002, picking -3; the second gives 0x8002 and 0x7FFD, picking 2. The same XOR afterwards
   restores the sample. */
SORVANE_API void sorvane_range_min_max_line_8_sse4(sorvane_precinct_range_level *ranges,
                                                   const int16_t *src, uint32_t precincts,
                                                   uint32_t step);

/* Whole-line packing and unpacking of width b. */
#define SORVANE_X86_PACK_LINE16_OF(b, set)                                                         \
    SORVANE_API uint8_t *sorvane_pack_line16_##b##_##set(uint8_t *output, const int16_t *input,    \
                                                         uint32_t samples);
/* The width is pasted into the name, so it must be a plain number: 5 with avx2 gives
   sorvane_unpack_line8_5_avx2. All widths share one signature, which lets them sit in an array
   indexed by width minus 1, and the returned pointer is where the next packed run begins, as
   unpack_band uses it. */
#define SORVANE_X86_UNPACK_LINE8_OF(b, set)                                                        \
    SORVANE_API const uint8_t *sorvane_unpack_line8_##b##_##set(                                   \
        int16_t *output, const uint8_t *input, uint32_t samples, const uint64_t *lut);
/* Leaves out the fixed-size kernels that SORVANE_X86_PACK_KERNELS_OF also declares
   (sorvane_pack_line8, sorvane_pack_line4 and sorvane_unpack_line4), so a set declared through
   this macro needs those from another set. The two expansions need no separator because each ends
   in its own semicolon. */
#define SORVANE_X86_LINE_PACK_KERNELS_OF(b, set)                                                   \
    SORVANE_X86_PACK_LINE16_OF(b, set) SORVANE_X86_UNPACK_LINE8_OF(b, set)

/* Brings in the 10- and 12-bit conversions, the horizontal and vertical wavelet lines and the
   quantisers, and no more. The check of the saved registers matters because a processor can
   support AVX2 while the operating system has not enabled its wide state, and the first such
   instruction then faults. */
SORVANE_X86_KERNELS_WIDE(avx2)
SORVANE_X86_KERNELS_WIDE(avx512)

/* AVX2 only: the slice filters, Haar and the 10-bit colour transforms; packing of every
 * width and unpacking from width 5. */
SORVANE_API void sorvane_prefilter_line2_avx2(int16_t *l0, int16_t *l1, uint32_t samples);
/* A 256-bit register holds 16 of these samples, yet callers may pass the same bulk lengths as to
   the portable kernel. A change here must not start to demand whole 16s where that kernel does
   not. */
SORVANE_API void sorvane_postfilter_line2_avx2(int16_t *l0, int16_t *l1, uint32_t samples);
/* The four pointers must name different rows: each is both input and output, so a result stored
   through one would otherwise replace samples that another still has to supply. */
SORVANE_API void sorvane_prefilter_line4_avx2(int16_t *l0, int16_t *l1, int16_t *l2, int16_t *l3,
                                              uint32_t samples);
/* Has to match the other sets bit for bit, since the encoder and the decoder may run on different
   machines and a filtered line that differs by one would change the decoded picture. */
SORVANE_API void sorvane_postfilter_line4_avx2(int16_t *l0, int16_t *l1, int16_t *l2, int16_t *l3,
                                               uint32_t samples);
/* One register from each of the eight lines takes half of the sixteen that AVX2 offers, which
   leaves eight for sums and constants before values must spill to the stack. */
SORVANE_API void sorvane_prefilter_line8_avx2(int16_t *l0, int16_t *l1, int16_t *l2, int16_t *l3,
                                              int16_t *l4, int16_t *l5, int16_t *l6, int16_t *l7,
                                              uint32_t samples);
/* Has exactly the prefilter's argument types, so the compiler cannot notice if the two are
   exchanged in a table of function pointers. */
SORVANE_API void sorvane_postfilter_line8_avx2(int16_t *l0, int16_t *l1, int16_t *l2, int16_t *l3,
                                               int16_t *l4, int16_t *l5, int16_t *l6, int16_t *l7,
                                               uint32_t samples);
/* Eight pixels fill a 256-bit register but sixteen int16_t samples do, so two source registers
   feed each output register. 256-bit packs work on each half separately: packing pixels 0-7 with
   8-15 yields 0-3, 8-11, 4-7, 12-15, which needs a permute to restore the order. */
SORVANE_API void sorvane_rct_forward_a2bgr10_yuv10_line_avx2(int16_t *l, int16_t *cb, int16_t *cr,
                                                             const uint32_t *src, uint32_t samples);
/* At four bytes a pixel, a row that begins 4 pixels into a 32-byte aligned buffer is on 16 bytes
   but not on 32, so it meets the SSE2 streaming rule and not this one. Streaming stores are weakly
   ordered, so without the fence another thread could see the release flag before the pixels. */
SORVANE_API void sorvane_rct_inverse_yuv10_a2bgr10_line_avx2(uint32_t *output, const int16_t *l,
                                                             const int16_t *cb, const int16_t *cr,
                                                             uint32_t samples);
/* Keeps the G, B, R plane order of the SSE2 form. AVX2 has this planar transform for uint16_t
   samples only; the byte-plane one stays with SSE2. */
SORVANE_API void sorvane_rct_forward_gbrp10_line_avx2(int16_t *l, int16_t *cb, int16_t *cr,
                                                      const uint16_t *G, const uint16_t *B,
                                                      const uint16_t *R, uint32_t samples);
/* All three rows must start on 32 bytes for streaming: with rows at 0x40, 0x80 and 0xD0 the last
   is 16 bytes off, though SSE2 would accept it. Whether a fence is owed thus depends on the set,
   and a caller that always issues one need not know which ran. */
SORVANE_API void sorvane_rct_inverse_gbrp10_line_avx2(uint16_t *G, uint16_t *B, uint16_t *R,
                                                      const int16_t *l, const int16_t *cb,
                                                      const int16_t *cr, uint32_t samples);
/* Both buffers are writable and there is no other output, so the results replace the input; a
   caller that still needs the original samples has to copy them first. */
SORVANE_API void sorvane_haar_line_forward_avx2(int16_t *a, int16_t *b, uint32_t samples);
/* Works in place on the same two buffers, in the same argument order as the forward kernel, so a
   round trip needs no third buffer. */
SORVANE_API void sorvane_haar_line_inverse_avx2(int16_t *a, int16_t *b, uint32_t samples);
/* Widths 1 to 4 get packing alone, so a table for AVX2 needs their unpacking kernels from another
   set, such as SSE2; from width 5 both directions are declared. */
SORVANE_X86_PACK_LINE16_OF(1, avx2)
SORVANE_X86_PACK_LINE16_OF(2, avx2)
SORVANE_X86_PACK_LINE16_OF(3, avx2)
SORVANE_X86_PACK_LINE16_OF(4, avx2)
SORVANE_X86_LINE_PACK_KERNELS_OF(5, avx2)
SORVANE_X86_LINE_PACK_KERNELS_OF(6, avx2)
SORVANE_X86_LINE_PACK_KERNELS_OF(7, avx2)
SORVANE_X86_LINE_PACK_KERNELS_OF(8, avx2)
SORVANE_X86_LINE_PACK_KERNELS_OF(9, avx2)
SORVANE_X86_LINE_PACK_KERNELS_OF(10, avx2)
SORVANE_X86_LINE_PACK_KERNELS_OF(11, avx2)
SORVANE_X86_LINE_PACK_KERNELS_OF(12, avx2)
SORVANE_X86_LINE_PACK_KERNELS_OF(13, avx2)
SORVANE_X86_LINE_PACK_KERNELS_OF(14, avx2)
SORVANE_X86_LINE_PACK_KERNELS_OF(15, avx2)
SORVANE_X86_LINE_PACK_KERNELS_OF(16, avx2)

/* AVX-512 packing and unpacking of every width. */
SORVANE_X86_LINE_PACK_KERNELS_OF(1, avx512)
SORVANE_X86_LINE_PACK_KERNELS_OF(2, avx512)
SORVANE_X86_LINE_PACK_KERNELS_OF(3, avx512)
SORVANE_X86_LINE_PACK_KERNELS_OF(4, avx512)
SORVANE_X86_LINE_PACK_KERNELS_OF(5, avx512)
SORVANE_X86_LINE_PACK_KERNELS_OF(6, avx512)
SORVANE_X86_LINE_PACK_KERNELS_OF(7, avx512)
SORVANE_X86_LINE_PACK_KERNELS_OF(8, avx512)
SORVANE_X86_LINE_PACK_KERNELS_OF(9, avx512)
SORVANE_X86_LINE_PACK_KERNELS_OF(10, avx512)
SORVANE_X86_LINE_PACK_KERNELS_OF(11, avx512)
SORVANE_X86_LINE_PACK_KERNELS_OF(12, avx512)
SORVANE_X86_LINE_PACK_KERNELS_OF(13, avx512)
SORVANE_X86_LINE_PACK_KERNELS_OF(14, avx512)
SORVANE_X86_LINE_PACK_KERNELS_OF(15, avx512)
SORVANE_X86_LINE_PACK_KERNELS_OF(16, avx512)

SORVANE_END_DECLS

#endif

#endif
