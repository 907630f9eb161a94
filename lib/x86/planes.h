// Bit planes as 8x8 bit matrices. Eight plane bytes of a group of 8 samples
// sit in a 64-bit lane with byte p holding plane p (bit k = bit p of sample
// k); transposing the matrix gives byte k = the low 8 bits of sample k, and
// the same transpose turns sample bytes back into planes. The coded order puts
// the most significant plane first, so plane bytes are reversed on the way in
// and out.
#ifndef SORVANE_LIB_X86_PLANES_H
#define SORVANE_LIB_X86_PLANES_H

#include <cstdint>
#include <cstring>

namespace
{

// N (1 to 8) coded bytes, most significant plane first, as byte p = plane p.
template <unsigned N> uint64_t load_planes(const uint8_t *in)
{
    uint64_t v = 0;
    std::memcpy(&v, in, N);
    return __builtin_bswap64(v) >> (8 * (8 - N));
}

// The inverse: writes exactly N bytes, plane N - 1 first.
template <unsigned N> void store_planes(uint8_t *out, uint64_t planes)
{
    const uint64_t v = __builtin_bswap64(planes << (8 * (8 - N)));
    std::memcpy(out, &v, N);
}

// Transposes the 8x8 bit matrix in every 64-bit lane of V.
template <class V> V bit_transpose(V x)
{
    V t = (x ^ srl64(x, 7)) & V::splat64(0x00AA00AA00AA00AAull);
    x = x ^ t ^ sll64(t, 7);
    t = (x ^ srl64(x, 14)) & V::splat64(0x0000CCCC0000CCCCull);
    x = x ^ t ^ sll64(t, 14);
    t = (x ^ srl64(x, 28)) & V::splat64(0x00000000F0F0F0F0ull);
    return x ^ t ^ sll64(t, 28);
}

// Sign extension of B-bit values held in the low bits of each lane.
template <unsigned B, class V> V sign_extend(V v)
{
    return (v << (16 - B)) >> (16 - B);
}

} // namespace

// The exported kernels of one width and set, over the file's templates
// pack_line, pack_group, pack4, unpack_line and unpack4. The vector unpackers
// spread bits by transposing and leave the lut unused.
#define SORVANE_X86_PACK_WIDTH(b, set)                                                             \
    SORVANE_API uint8_t *sorvane_pack_line16_##b##_##set(uint8_t *output, const int16_t *input,    \
                                                         uint32_t samples)                         \
    {                                                                                              \
        return pack_line<b>(output, input, samples);                                               \
    }                                                                                              \
    SORVANE_API uint8_t *sorvane_pack_line8_##b##_##set(uint8_t *output, const int16_t *input)     \
    {                                                                                              \
        return pack_group<b>(output, input);                                                       \
    }                                                                                              \
    SORVANE_API uint8_t *sorvane_pack_line4_##b##_##set(uint8_t *output, const int16_t *input)     \
    {                                                                                              \
        return pack4<b>(output, input);                                                            \
    }                                                                                              \
    SORVANE_API const uint8_t *sorvane_unpack_line8_##b##_##set(                                   \
        int16_t *output, const uint8_t *input, uint32_t samples, const uint64_t *)                 \
    {                                                                                              \
        return unpack_line<b>(output, input, samples);                                             \
    }                                                                                              \
    SORVANE_API const uint8_t *sorvane_unpack_line4_##b##_##set(                                   \
        int16_t *output, const uint8_t *input, const uint64_t *)                                   \
    {                                                                                              \
        return unpack4<b>(output, input);                                                          \
    }

#define SORVANE_X86_PACK_KERNELS(set)                                                              \
    SORVANE_X86_PACK_WIDTH(1, set)                                                                 \
    SORVANE_X86_PACK_WIDTH(2, set)                                                                 \
    SORVANE_X86_PACK_WIDTH(3, set)                                                                 \
    SORVANE_X86_PACK_WIDTH(4, set)                                                                 \
    SORVANE_X86_PACK_WIDTH(5, set)                                                                 \
    SORVANE_X86_PACK_WIDTH(6, set)                                                                 \
    SORVANE_X86_PACK_WIDTH(7, set)                                                                 \
    SORVANE_X86_PACK_WIDTH(8, set)                                                                 \
    SORVANE_X86_PACK_WIDTH(9, set)                                                                 \
    SORVANE_X86_PACK_WIDTH(10, set)                                                                \
    SORVANE_X86_PACK_WIDTH(11, set)                                                                \
    SORVANE_X86_PACK_WIDTH(12, set)                                                                \
    SORVANE_X86_PACK_WIDTH(13, set)                                                                \
    SORVANE_X86_PACK_WIDTH(14, set)                                                                \
    SORVANE_X86_PACK_WIDTH(15, set)                                                                \
    SORVANE_X86_PACK_WIDTH(16, set)

#endif
