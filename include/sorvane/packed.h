#ifndef SORVANE_PACKED_H
#define SORVANE_PACKED_H

/* Rows of packed and semi-planar caller layouts taken apart into the planar ones the frame
 * encoder takes, and put together again from the planar ones the frame decoder gives, for
 * callers that are handed them or asked for them (as the GStreamer elements are). Each
 * takes one row of `width` pixels; a 4:2:2 or 4:2:0 chroma row holds (width + 1) / 2
 * samples. They run on vector kernels of the set sorvane_init selects (SORVANE_SIMD steers
 * them as it does the table of sorvane/simd.h, though they are not among its slots), and
 * every set gives the same bytes. */

#include <stddef.h>
#include <stdint.h>

#include "sorvane/export.h"

SORVANE_BEGIN_DECLS

/* 8-bit 4:2:2 with two pixels in four bytes: Y0 Cb Y1 Cr (YUY2) or Cb Y0 Cr Y1 (UYVY). */
SORVANE_API void sorvane_unpack_yuy2_row(uint8_t *y, uint8_t *cb, uint8_t *cr, const uint8_t *src,
                                         size_t width);
SORVANE_API void sorvane_unpack_uyvy_row(uint8_t *y, uint8_t *cb, uint8_t *cr, const uint8_t *src,
                                         size_t width);
/* 10-bit 4:2:2 v210: six pixels in four little-endian 32-bit words of three 10-bit samples
 * each (bits 0-9, 10-19, 20-29): Cb0 Y0 Cr0, Y1 Cb1 Y2, Cr1 Y3 Cb2, Y4 Cr2 Y5; a row's last
 * group may be partial. Samples come out as 16-bit words. */
SORVANE_API void sorvane_unpack_v210_row(uint16_t *y, uint16_t *cb, uint16_t *cr,
                                         const uint8_t *src, size_t width);
/* The interleaved chroma row of NV12 (8-bit Cb Cr pairs) or P010 (16-bit words, the 10 bits
 * in their high bits); P010 luma rows come through sorvane_unpack_p010_luma_row. */
SORVANE_API void sorvane_unpack_nv12_chroma_row(uint8_t *cb, uint8_t *cr, const uint8_t *src,
                                                size_t width);
SORVANE_API void sorvane_unpack_p010_chroma_row(uint16_t *cb, uint16_t *cr, const uint16_t *src,
                                                size_t width);
SORVANE_API void sorvane_unpack_p010_luma_row(uint16_t *y, const uint16_t *src, size_t width);
/* 8-bit R G B A bytes into the G, B and R planes of SORVANE_FMT_GBRP8; alpha is dropped. */
SORVANE_API void sorvane_unpack_rgba_row(uint8_t *g, uint8_t *b, uint8_t *r, const uint8_t *src,
                                         size_t width);

/* The inverses, into rows of the packed layouts: the luma sample a row of odd width lacks
 * repeats its last, v210's unused samples and bits are 0, and RGBA's alpha is 255. */
SORVANE_API void sorvane_pack_yuy2_row(uint8_t *dst, const uint8_t *y, const uint8_t *cb,
                                       const uint8_t *cr, size_t width);
SORVANE_API void sorvane_pack_uyvy_row(uint8_t *dst, const uint8_t *y, const uint8_t *cb,
                                       const uint8_t *cr, size_t width);
SORVANE_API void sorvane_pack_v210_row(uint8_t *dst, const uint16_t *y, const uint16_t *cb,
                                       const uint16_t *cr, size_t width);
SORVANE_API void sorvane_pack_nv12_chroma_row(uint8_t *dst, const uint8_t *cb, const uint8_t *cr,
                                              size_t width);
SORVANE_API void sorvane_pack_p010_chroma_row(uint16_t *dst, const uint16_t *cb, const uint16_t *cr,
                                              size_t width);
SORVANE_API void sorvane_pack_p010_luma_row(uint16_t *dst, const uint16_t *y, size_t width);
SORVANE_API void sorvane_pack_rgba_row(uint8_t *dst, const uint8_t *g, const uint8_t *b,
                                       const uint8_t *r, size_t width);

SORVANE_END_DECLS

#endif
