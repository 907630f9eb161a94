// Bit-plane layout of packed samples, as templates over the width so every
// width is one instantiation of the same code.
#ifndef SORVANE_LIB_C_PACK_H
#define SORVANE_LIB_C_PACK_H

#include <cstdint>

namespace sorvane::c
{

// Bit k of the result is bit p of sample k.
template <unsigned G> inline unsigned plane(const int16_t *s, unsigned p)
{
    // Going through uint16_t keeps a negative sample's bit pattern without sign bits above bit 15.
    unsigned v = 0;
    for (unsigned k = 0; k < G; k++)
        v |= ((static_cast<unsigned>(static_cast<uint16_t>(s[k])) >> p) & 1u) << k;
    return v;
}

// Moves the top bit of a b-bit value to bit 31 and shifts it back arithmetically: v = 5 at b = 3
// is binary 101 and gives -3. A width of 0 would shift by 32, which is undefined, so b starts at
// 1.
inline int16_t sign_extend(uint32_t v, unsigned b)
{
    return static_cast<int16_t>(static_cast<int32_t>(v << (32 - b)) >> (32 - b));
}

template <unsigned B> inline uint8_t *pack_group8(uint8_t *out, const int16_t *in)
{
    // Planes go out from the most significant down, the order the unpacker assumes when it
    // computes p.
    for (unsigned j = 0; j < B; j++)
        out[j] = static_cast<uint8_t>(plane<8>(in, B - 1 - j));
    return out + B;
}

template <unsigned B> inline uint8_t *pack_group4(uint8_t *out, const int16_t *in)
{
    for (unsigned j = 0; j < B; j += 2) {
        unsigned v = plane<4>(in, B - 1 - j);
        // An odd width leaves the last high nibble zero: B = 3 fills two bytes, the second holding
        // just plane 0.
        if (j + 1 < B)
            v |= plane<4>(in, B - 2 - j) << 4;
        *out++ = static_cast<uint8_t>(v);
    }
    return out;
}

template <unsigned B>
inline const uint8_t *unpack_group8(int16_t *out, const uint8_t *in, const uint64_t *lut)
{
    // These hold the low and high bytes of eight samples side by side, one byte lane per sample.
    // Shifts stay below 8, so a table entry with one bit per lane never spills into the next lane;
    // plane 9 lands in bit 1 of hi.
    uint64_t lo = 0, hi = 0;
    for (unsigned j = 0; j < B; j++) {
        const unsigned p = B - 1 - j;
        if (p < 8)
            lo |= lut[in[j]] << p;
        else
            hi |= lut[in[j]] << (p - 8);
    }
    for (unsigned k = 0; k < 8; k++) {
        uint32_t v =
            static_cast<uint32_t>(((hi >> (8 * k)) & 0xff) << 8 | ((lo >> (8 * k)) & 0xff));
        out[k] = sign_extend(v, B);
    }
    return in + B;
}

template <unsigned B>
inline const uint8_t *unpack_group4(int16_t *out, const uint8_t *in, const uint64_t *lut)
{
    uint64_t lo = 0, hi = 0;
    for (unsigned j = 0; j < B; j++) {
        const unsigned p = B - 1 - j;
        // Even j sits in the low nibble and odd j in the high one, matching pack_group4.
        const unsigned nibble = (j & 1) ? in[j / 2] >> 4 : in[j / 2] & 0xf;
        if (p < 8)
            lo |= lut[nibble] << p;
        else
            hi |= lut[nibble] << (p - 8);
    }
    for (unsigned k = 0; k < 4; k++) {
        uint32_t v =
            static_cast<uint32_t>(((hi >> (8 * k)) & 0xff) << 8 | ((lo >> (8 * k)) & 0xff));
        out[k] = sign_extend(v, B);
    }
    return in + (B + 1) / 2;
}

// Groups of 2 have no kernel: four 2-bit planes per byte from the low bits up.
inline uint8_t *pack_group2(uint8_t *out, const int16_t *in, unsigned b)
{
    // Rounds up to whole bytes: b = 5 takes 2 bytes, and the three unused pairs of the second stay
    // zero.
    const unsigned bytes = (b + 3) / 4;
    for (unsigned i = 0; i < bytes; i++) {
        unsigned v = 0;
        for (unsigned u = 0; u < 4; u++) {
            unsigned j = 4 * i + u;
            // Past the width, b - 1 - j would wrap to a huge shift count.
            if (j < b)
                v |= plane<2>(in, b - 1 - j) << (2 * u);
        }
        out[i] = static_cast<uint8_t>(v);
    }
    return out + bytes;
}

inline const uint8_t *unpack_group2(int16_t *out, const uint8_t *in, unsigned b)
{
    uint32_t a = 0, c = 0;
    for (unsigned j = 0; j < b; j++) {
        unsigned unit = (in[j / 4] >> (2 * (j % 4))) & 3u;
        // Planes arrive most significant first, so shifting left builds each value in order and
        // leaves exactly b bits for sign_extend.
        a = (a << 1) | (unit & 1u);
        c = (c << 1) | (unit >> 1);
    }
    out[0] = sign_extend(a, b);
    out[1] = sign_extend(c, b);
    return in + (b + 3) / 4;
}

} // namespace sorvane::c

#endif
