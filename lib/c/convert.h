// Per-sample colour transforms, shared by the portable line kernels and the
// frame-level converters' tails.
#ifndef SORVANE_LIB_C_CONVERT_H
#define SORVANE_LIB_C_CONVERT_H

#include <cstdint>

namespace sorvane::c
{

// Needs lo <= hi; the lower bound is tested first.
inline int16_t clamp16(int16_t v, int16_t lo, int16_t hi)
{
    return v < lo ? lo : (v > hi ? hi : v);
}

// Offset is half the sample range: 128 for 8 bits, 512 for 10 bits.
inline void rct_forward(int32_t r, int32_t g, int32_t b, int32_t offset, int16_t &y, int16_t &cb,
                        int16_t &cr)
{
    // The shift rounds down, and the inverse depends on that exact rounding.
    y = static_cast<int16_t>(((r + 2 * g + b) >> 2) - offset);
    // Differences need one bit more than the samples: -255 to 255 for 8 bits.
    cb = static_cast<int16_t>(b - g);
    cr = static_cast<int16_t>(r - g);
}

// The sums before the clamp wrap in 16 bits, as the vector lanes do.
inline void rct_inverse(int16_t y, int16_t cb, int16_t cr, int16_t offset, int16_t max, int16_t &r,
                        int16_t &g, int16_t &b)
{
    // Since r + 2g + b equals 4g + cb + cr, taking away the same rounded-down quarter recovers g
    // exactly. For r 10, g 20, b 31 at offset 128, y is -108, cb 11 and cr -10; the quarter is 0,
    // so g = 20, b = 31 and r = 10.
    int16_t gp = static_cast<int16_t>(y - ((cb + cr) >> 2));
    g = clamp16(static_cast<int16_t>(gp + offset), 0, max);
    b = clamp16(static_cast<int16_t>(cb + gp + offset), 0, max);
    r = clamp16(static_cast<int16_t>(cr + gp + offset), 0, max);
}

inline void rct_forward_x8r8g8b8(uint32_t px, int16_t &y, int16_t &cb, int16_t &cr)
{
    rct_forward((px >> 16) & 0xff, (px >> 8) & 0xff, px & 0xff, 128, y, cb, cr);
}

inline uint32_t rct_inverse_x8r8g8b8(int16_t y, int16_t cb, int16_t cr)
{
    int16_t r, g, b;
    rct_inverse(y, cb, cr, 128, 255, r, g, b);
    // The clamp leaves no negative values, so widening cannot spread sign bits into the other
    // channels.
    return static_cast<uint32_t>(r) << 16 | static_cast<uint32_t>(g) << 8 |
           static_cast<uint32_t>(b);
}

inline void rct_forward_x2b10g10r10(uint32_t px, int16_t &y, int16_t &cb, int16_t &cr)
{
    rct_forward(px & 0x3ff, (px >> 10) & 0x3ff, (px >> 20) & 0x3ff, 512, y, cb, cr);
}

inline uint32_t rct_inverse_x2b10g10r10(int16_t y, int16_t cb, int16_t cr)
{
    int16_t r, g, b;
    rct_inverse(y, cb, cr, 512, 1023, r, g, b);
    return static_cast<uint32_t>(b) << 20 | static_cast<uint32_t>(g) << 10 |
           static_cast<uint32_t>(r);
}

inline int16_t dc_shift_forward(int32_t v, int32_t offset)
{
    return static_cast<int16_t>(v - offset);
}

inline int16_t dc_shift_inverse(int16_t v, int16_t offset, int16_t max)
{
    // The sum wraps before the clamp: at offset 512, inputs above 32255 turn negative and give 0,
    // not max.
    return clamp16(static_cast<int16_t>(v + offset), 0, max);
}

} // namespace sorvane::c

#endif
