#ifndef SORVANE_CONVERT_H
#define SORVANE_CONVERT_H

#include <stdint.h>

#include "sorvane/export.h"

SORVANE_BEGIN_DECLS

/* Portable line kernels of the colour transforms. Packed X8R8G8B8: B bits 0-7,
 * G 8-15, R 16-23. Packed X2B10G10R10: R bits 0-9, G 10-19, B 20-29. */
SORVANE_API void sorvane_rct_forward_argb8_yuv8_line_c(int16_t *l, int16_t *cb, int16_t *cr,
                                                       const uint32_t *src, uint32_t samples);
SORVANE_API void sorvane_rct_forward_a2bgr10_yuv10_line_c(int16_t *l, int16_t *cb, int16_t *cr,
                                                          const uint32_t *src, uint32_t samples);
SORVANE_API void sorvane_rct_inverse_yuv8_argb8_line_c(uint32_t *dst, const int16_t *l,
                                                       const int16_t *cb, const int16_t *cr,
                                                       uint32_t samples);
SORVANE_API void sorvane_rct_inverse_yuv10_a2bgr10_line_c(uint32_t *output, const int16_t *l,
                                                          const int16_t *cb, const int16_t *cr,
                                                          uint32_t samples);
SORVANE_API void sorvane_rct_forward_gbrp8_line_c(int16_t *l, int16_t *cb, int16_t *cr,
                                                  const uint8_t *G, const uint8_t *B,
                                                  const uint8_t *R, uint32_t samples);
SORVANE_API void sorvane_rct_inverse_gbrp8_line_c(uint8_t *G, uint8_t *B, uint8_t *R,
                                                  const int16_t *l, const int16_t *cb,
                                                  const int16_t *cr, uint32_t samples);
SORVANE_API void sorvane_rct_forward_gbrp10_line_c(int16_t *l, int16_t *cb, int16_t *cr,
                                                   const uint16_t *G, const uint16_t *B,
                                                   const uint16_t *R, uint32_t samples);
SORVANE_API void sorvane_rct_inverse_gbrp10_line_c(uint16_t *G, uint16_t *B, uint16_t *R,
                                                   const int16_t *l, const int16_t *cb,
                                                   const int16_t *cr, uint32_t samples);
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

SORVANE_END_DECLS

#endif
