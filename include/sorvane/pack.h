#ifndef SORVANE_PACK_H
#define SORVANE_PACK_H

#include <stdint.h>

#include "sorvane/export.h"

SORVANE_BEGIN_DECLS

/* Entry v holds bit k of v in byte k. */
SORVANE_API extern const uint64_t sorvane_unpack_lut[256];

/* Widths as a predictive unary code; results are byte counts. */
SORVANE_API uint64_t sorvane_pack_predictive_unary(uint8_t *output, const uint8_t *input,
                                                   uint32_t samples);
SORVANE_API uint64_t sorvane_unpack_predictive_unary(uint8_t *output, const uint8_t *input,
                                                     uint32_t samples);
/* Two 4-bit values per byte, first value in the low nibble. */
SORVANE_API uint64_t sorvane_pack_nibbles_u8(uint8_t *output, const uint8_t *input,
                                             uint32_t samples);
SORVANE_API uint64_t sorvane_unpack_nibbles_u8(uint8_t *output, const uint8_t *input,
                                               uint32_t samples);
/* blocks precincts of samples samples, each packed as bit planes at bits[i]. */
SORVANE_API uint64_t sorvane_pack_bits_s16(uint8_t *output, const int16_t *input, uint32_t samples,
                                           uint32_t blocks, const uint8_t *bits);
SORVANE_API uint64_t sorvane_unpack_bits_s16(int16_t *output, const uint8_t *input,
                                             uint32_t samples, uint32_t blocks,
                                             const uint8_t *bits);

/* Portable kernels by width b: groups of 8 (pack16 takes a multiple of 16
 * samples, unpack8 a multiple of 8) and single groups of 8 or 4. */
#define SORVANE_PACK_KERNELS_C(b)                                                                  \
    SORVANE_API uint8_t *sorvane_pack_line16_##b##_c(uint8_t *output, const int16_t *input,        \
                                                     uint32_t samples);                            \
    SORVANE_API uint8_t *sorvane_pack_line8_##b##_c(uint8_t *output, const int16_t *input);        \
    SORVANE_API uint8_t *sorvane_pack_line4_##b##_c(uint8_t *output, const int16_t *input);        \
    SORVANE_API const uint8_t *sorvane_unpack_line8_##b##_c(                                       \
        int16_t *output, const uint8_t *input, uint32_t samples, const uint64_t *lut);             \
    SORVANE_API const uint8_t *sorvane_unpack_line4_##b##_c(int16_t *output, const uint8_t *input, \
                                                            const uint64_t *lut);

SORVANE_PACK_KERNELS_C(1)
SORVANE_PACK_KERNELS_C(2)
SORVANE_PACK_KERNELS_C(3)
SORVANE_PACK_KERNELS_C(4)
SORVANE_PACK_KERNELS_C(5)
SORVANE_PACK_KERNELS_C(6)
SORVANE_PACK_KERNELS_C(7)
SORVANE_PACK_KERNELS_C(8)
SORVANE_PACK_KERNELS_C(9)
SORVANE_PACK_KERNELS_C(10)
SORVANE_PACK_KERNELS_C(11)
SORVANE_PACK_KERNELS_C(12)
SORVANE_PACK_KERNELS_C(13)
SORVANE_PACK_KERNELS_C(14)
SORVANE_PACK_KERNELS_C(15)
SORVANE_PACK_KERNELS_C(16)

SORVANE_END_DECLS

#endif
