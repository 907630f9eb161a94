#ifndef SORVANE_QUANTIZER_H
#define SORVANE_QUANTIZER_H

#include <stdint.h>

#include "sorvane/export.h"

SORVANE_BEGIN_DECLS

/* In place: x becomes (x + 2^(q-1) - 1) >> q; q = 0 leaves the data alone. */
SORVANE_API void sorvane_quantize_samples(int16_t *data, uint64_t samples, uint32_t q);
/* In place: x becomes x << q, low 16 bits kept. */
SORVANE_API void sorvane_dequantize_samples(int16_t *data, uint64_t samples, uint32_t q);

SORVANE_API void sorvane_quantize_line_c(int16_t *data, uint32_t samples, uint32_t q,
                                         int16_t adder);
SORVANE_API void sorvane_dequantize_line_c(int16_t *data, uint32_t samples, uint32_t q);

SORVANE_END_DECLS

#endif
