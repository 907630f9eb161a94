/*
 * Generates the exported portable pack and unpack kernels for sample widths of 1 to 16 bits by
 * instantiating the group templates of c/pack.h. Packing reads 16-bit samples and returns the
 * output pointer just past the bytes written; unpacking returns the input pointer just past the
 * bytes read. A caller can therefore chain calls without computing sizes itself. The kernels keep
 * no state, and unpacking depends on a lookup table supplied by the caller.
 */
#include "c/pack.h"

#include "sorvane/pack.h"

using namespace sorvane::c;

// The line loops handle whole groups of 8, so samples has to be a multiple of 8: a count of 12
// would run two groups and touch 16 samples. At width 5, 16 samples become 10 bytes, while a group
// of 4 takes 3. For unpacking to undo packing, lut[v] must hold bit k of v in the lowest bit of
// byte k. Groups of 8 index it with a full byte, groups of 4 with a nibble, so they need 256 and
// 16 entries.
#define SORVANE_PACK_KERNELS_C_DEFINE(b)                                                           \
    SORVANE_API uint8_t *sorvane_pack_line16_##b##_c(uint8_t *output, const int16_t *input,        \
                                                     uint32_t samples)                             \
    {                                                                                              \
        for (uint32_t i = 0; i < samples; i += 8)                                                  \
            output = pack_group8<b>(output, input + i);                                            \
        return output;                                                                             \
    }                                                                                              \
    SORVANE_API uint8_t *sorvane_pack_line8_##b##_c(uint8_t *output, const int16_t *input)         \
    {                                                                                              \
        return pack_group8<b>(output, input);                                                      \
    }                                                                                              \
    SORVANE_API uint8_t *sorvane_pack_line4_##b##_c(uint8_t *output, const int16_t *input)         \
    {                                                                                              \
        return pack_group4<b>(output, input);                                                      \
    }                                                                                              \
    SORVANE_API const uint8_t *sorvane_unpack_line8_##b##_c(int16_t *output, const uint8_t *input, \
                                                            uint32_t samples, const uint64_t *lut) \
    {                                                                                              \
        for (uint32_t i = 0; i < samples; i += 8)                                                  \
            input = unpack_group8<b>(output + i, input, lut);                                      \
        return input;                                                                              \
    }                                                                                              \
    SORVANE_API const uint8_t *sorvane_unpack_line4_##b##_c(int16_t *output, const uint8_t *input, \
                                                            const uint64_t *lut)                   \
    {                                                                                              \
        return unpack_group4<b>(output, input, lut);                                               \
    }

extern "C" {
// The width is both pasted into the function name and used as the template argument, so it has to
// be a plain literal. The tables in simd.cpp name all sixteen widths, and removing one here would
// break them.
SORVANE_PACK_KERNELS_C_DEFINE(1)
SORVANE_PACK_KERNELS_C_DEFINE(2)
SORVANE_PACK_KERNELS_C_DEFINE(3)
SORVANE_PACK_KERNELS_C_DEFINE(4)
SORVANE_PACK_KERNELS_C_DEFINE(5)
SORVANE_PACK_KERNELS_C_DEFINE(6)
SORVANE_PACK_KERNELS_C_DEFINE(7)
SORVANE_PACK_KERNELS_C_DEFINE(8)
SORVANE_PACK_KERNELS_C_DEFINE(9)
SORVANE_PACK_KERNELS_C_DEFINE(10)
SORVANE_PACK_KERNELS_C_DEFINE(11)
SORVANE_PACK_KERNELS_C_DEFINE(12)
SORVANE_PACK_KERNELS_C_DEFINE(13)
SORVANE_PACK_KERNELS_C_DEFINE(14)
SORVANE_PACK_KERNELS_C_DEFINE(15)
SORVANE_PACK_KERNELS_C_DEFINE(16)
}
