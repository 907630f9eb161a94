/*
 * Quantizes by an arithmetic right shift with a rounding offset: at q = 3 the adder is 3, so 12
 * becomes 15 >> 3 = 1 and dequantizes to 8.
 */
#ifndef SORVANE_LIB_C_QUANTIZER_H
#define SORVANE_LIB_C_QUANTIZER_H

#include <cstdint>

namespace sorvane::c
{

inline int16_t quantize(int32_t x, uint32_t q, int16_t adder)
{
    return static_cast<int16_t>((x + adder) >> q);
}

inline int16_t dequantize(int32_t x, uint32_t q)
{
    return static_cast<int16_t>(x << q);
}

inline int16_t quantizer_adder(uint32_t q)
{
    // A q of 0 needs its own case, as the shift count would be -1.
    return static_cast<int16_t>(q ? (1 << (q - 1)) - 1 : 0);
}

} // namespace sorvane::c

#endif
