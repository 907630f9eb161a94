#ifndef SORVANE_HAAR_H
#define SORVANE_HAAR_H

#include <stdint.h>

#include "sorvane/export.h"

SORVANE_BEGIN_DECLS

/* Two rows in place: a becomes the low-pass row, b the high-pass row. */
SORVANE_API void sorvane_haar_dwt_forward(int16_t *a, int16_t *b, uint32_t width);
SORVANE_API void sorvane_haar_dwt_inverse(int16_t *a, int16_t *b, uint32_t width);

SORVANE_API void sorvane_haar_line_forward_c(int16_t *a, int16_t *b, uint32_t samples);
SORVANE_API void sorvane_haar_line_inverse_c(int16_t *a, int16_t *b, uint32_t samples);

SORVANE_END_DECLS

#endif
