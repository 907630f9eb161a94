/*
 * Declares the conversions between pixel layouts and signed 16-bit sample planes, in matching
 * forward and inverse pairs. Line kernels handle one row and take a sample count; the frame-level
 * functions take whole pictures with a height and byte strides. Packed or planar RGB goes through
 * the rct functions, which handle three components together, while Y'CbCr goes through the bt
 * functions, which shift each plane by itself. The depth in a name has to match the data, since no
 * argument carries it.
 */
#ifndef SORVANE_CONVERT_H
#define SORVANE_CONVERT_H

#include <stddef.h>
#include <stdint.h>

#include "sorvane/export.h"

/* C linkage rules out overloading, so each layout and depth has a function name of its own. */
SORVANE_BEGIN_DECLS

/* Portable line kernels of the colour transforms. Packed X8R8G8B8: B bits 0-7,
 * G 8-15, R 16-23. Packed X2B10G10R10: R bits 0-9, G 10-19, B 20-29. */
SORVANE_API void sorvane_rct_forward_argb8_yuv8_line_c(int16_t *l, int16_t *cb, int16_t *cr,
                                                       const uint32_t *src, uint32_t samples);
/* Red sits in the low bits here but blue does in the 8-bit layout, so the two kinds of word are
   not interchangeable. R = 1, G = 2, B = 3 packs to 0x300801 in this layout and to 0x010203 in the
   8-bit one, leaving the unused top bits at 0. */
SORVANE_API void sorvane_rct_forward_a2bgr10_yuv10_line_c(int16_t *l, int16_t *cb, int16_t *cr,
                                                          const uint32_t *src, uint32_t samples);
/* The destination comes first in the inverse kernels too, so the packed row moves from the fourth
   argument to the first. */
SORVANE_API void sorvane_rct_inverse_yuv8_argb8_line_c(uint32_t *dst, const int16_t *l,
                                                       const int16_t *cb, const int16_t *cr,
                                                       uint32_t samples);
SORVANE_API void sorvane_rct_inverse_yuv10_a2bgr10_line_c(uint32_t *output, const int16_t *l,
                                                          const int16_t *cb, const int16_t *cr,
                                                          uint32_t samples);
/* The planar kernels take G, B, R in that order. All three pointers have the same type, so the
   compiler does not notice a caller that passes R, G, B. */
SORVANE_API void sorvane_rct_forward_gbrp8_line_c(int16_t *l, int16_t *cb, int16_t *cr,
                                                  const uint8_t *G, const uint8_t *B,
                                                  const uint8_t *R, uint32_t samples);
SORVANE_API void sorvane_rct_inverse_gbrp8_line_c(uint8_t *G, uint8_t *B, uint8_t *R,
                                                  const int16_t *l, const int16_t *cb,
                                                  const int16_t *cr, uint32_t samples);
/* Each 10-bit sample fills a 16-bit element, so a row of 1920 samples takes 3840 bytes per plane. */
SORVANE_API void sorvane_rct_forward_gbrp10_line_c(int16_t *l, int16_t *cb, int16_t *cr,
                                                   const uint16_t *G, const uint16_t *B,
                                                   const uint16_t *R, uint32_t samples);
SORVANE_API void sorvane_rct_inverse_gbrp10_line_c(uint16_t *G, uint16_t *B, uint16_t *R,
                                                   const int16_t *l, const int16_t *cb,
                                                   const int16_t *cr, uint32_t samples);
/* One plane per call: a row of a picture takes three calls, and chroma rows can pass a smaller
   sample count than luma. */
SORVANE_API void sorvane_bt_yuv8_forward_line_c(int16_t *dst, const uint8_t *src, uint32_t samples);
SORVANE_API void sorvane_bt_yuv8_inverse_line_c(uint8_t *dst, const int16_t *src, uint32_t samples);
SORVANE_API void sorvane_bt_yuv10_forward_line_c(int16_t *dst, const uint16_t *src,
                                                 uint32_t samples);
SORVANE_API void sorvane_bt_yuv10_inverse_line_c(uint16_t *dst, const int16_t *src,
                                                 uint32_t samples);
SORVANE_API void sorvane_bt_yuv12_forward_line_c(int16_t *dst, const uint16_t *src,
                                                 uint32_t samples);
SORVANE_API void sorvane_bt_yuv12_inverse_line_c(uint16_t *dst, const int16_t *src,
                                                 uint32_t samples);

/* Frame-level conversions between the caller's layouts and three planes of signed 16-bit
 * samples (Y, Cb, Cr). Strides are in bytes; 16-bit strides are used rounded down to a
 * multiple of 2, packed 32-bit strides to a multiple of 4. The RCT functions are 4:4:4 and
 * share one stride across the three sample planes. */
SORVANE_API void sorvane_rct_forward_argb8888(int16_t *const output[3], size_t stride,
                                              const uint32_t *input, size_t width, size_t height,
                                              size_t in_stride);
/* The caller supplies the three output planes; the const keeps the function from replacing the
   pointers, not from writing the samples. At a width of 1920 a row needs at least 3840 bytes in
   each sample plane and 7680 in the packed input. */
SORVANE_API void sorvane_rct_forward_a2bgr10_yuv10(int16_t *const output[3], size_t stride,
                                                   const uint32_t *input, size_t width,
                                                   size_t height, size_t in_stride);
/* The sample planes share one stride, but each input plane brings its own, so in_stride must point
   to three values. */
SORVANE_API void sorvane_rct_forward_gbrp8(int16_t *const output[3], size_t stride,
                                           const uint8_t *const input[3], size_t width,
                                           size_t height, const size_t in_stride[3]);
SORVANE_API void sorvane_rct_forward_gbrp10(int16_t *const output[3], size_t stride,
                                            const uint16_t *const input[3], size_t width,
                                            size_t height, const size_t in_stride[3]);
/* In the rct functions stride means the sample planes in both directions, so here it describes the
   input and comes last, while out_stride describes the packed pixels. Width, height and strides
   are all size_t, so a mixed-up order still compiles. */
SORVANE_API void sorvane_rct_inverse_argb8888(uint32_t *output, size_t out_stride,
                                              const int16_t *const input[3], size_t width,
                                              size_t height, size_t stride);
SORVANE_API void sorvane_rct_inverse_yuv10_a2bgr10(uint32_t *output, size_t out_stride,
                                                   const int16_t *const input[3], size_t width,
                                                   size_t height, size_t stride);
/* C, unlike C++, does not convert int16_t ** to the type of input implicitly, so a C caller needs
   an array of const int16_t pointers or a cast. */
SORVANE_API void sorvane_rct_inverse_gbrp8(uint8_t *const output[3], const size_t out_stride[3],
                                           const int16_t *const input[3], size_t width,
                                           size_t height, size_t stride);
SORVANE_API void sorvane_rct_inverse_gbrp10(uint16_t *const output[3], const size_t out_stride[3],
                                            const int16_t *const input[3], size_t width,
                                            size_t height, size_t stride);
/* DC shift of Y'CbCr planes: each plane has its own width and strides. */
SORVANE_API void sorvane_bt_yuv8_forward_dc_shift(int16_t *const output[3], const size_t stride[3],
                                                  const uint8_t *const input[3],
                                                  const size_t width[3], size_t height,
                                                  const size_t in_stride[3]);
/* There is one height for all three planes, so a call can describe chroma that is halved across
   but not down. For 1920x1080 in 4:2:2, width is {1920, 960, 960}, height is 1080 and the strides
   on both sides are at least {3840, 1920, 1920} bytes. */
SORVANE_API void sorvane_bt_yuv10_forward_dc_shift(int16_t *const output[3], const size_t stride[3],
                                                   const uint16_t *const input[3],
                                                   const size_t width[3], size_t height,
                                                   const size_t in_stride[3]);
SORVANE_API void sorvane_bt_yuv12_forward_dc_shift(int16_t *const output[3], const size_t stride[3],
                                                   const uint16_t *const input[3],
                                                   const size_t width[3], size_t height,
                                                   const size_t in_stride[3]);
/* Unlike in the rct functions, stride here belongs to the output in both directions, and in_stride
   describes the sample planes. With 8-bit output, a 1920-sample row needs 1920 bytes there and
   3840 in the input. */
SORVANE_API void sorvane_bt_yuv8_inverse_dc_shift(uint8_t *const output[3], const size_t stride[3],
                                                  const int16_t *const input[3],
                                                  const size_t width[3], size_t height,
                                                  const size_t in_stride[3]);
SORVANE_API void sorvane_bt_yuv10_inverse_dc_shift(uint16_t *const output[3],
                                                   const size_t stride[3],
                                                   const int16_t *const input[3],
                                                   const size_t width[3], size_t height,
                                                   const size_t in_stride[3]);
SORVANE_API void sorvane_bt_yuv12_inverse_dc_shift(uint16_t *const output[3],
                                                   const size_t stride[3],
                                                   const int16_t *const input[3],
                                                   const size_t width[3], size_t height,
                                                   const size_t in_stride[3]);

SORVANE_END_DECLS

#endif
