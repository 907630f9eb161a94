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

// N (1 to 8) bytes in the low bytes of a word. Sizes between powers of two take
// two overlapping loads: a partial copy through memory would stall the load
// that follows it.
template <unsigned N> uint64_t load_bytes(const uint8_t *in)
{
    if constexpr (N == 1 || N == 2 || N == 4 || N == 8) {
        uint64_t v = 0;
        std::memcpy(&v, in, N);
        return v;
    } else {
        constexpr unsigned k = N < 4 ? 2 : 4;
        return load_bytes<k>(in) | load_bytes<k>(in + N - k) << (8 * (N - k));
    }
}

template <unsigned N> void store_bytes(uint8_t *out, uint64_t v)
{
    if constexpr (N == 1 || N == 2 || N == 4 || N == 8) {
        std::memcpy(out, &v, N);
    } else {
        constexpr unsigned k = N < 4 ? 2 : 4;
        store_bytes<k>(out, v);
        store_bytes<k>(out + N - k, v >> (8 * (N - k)));
    }
}

// N coded bytes, most significant plane first, as byte p = plane p.
template <unsigned N> uint64_t load_planes(const uint8_t *in)
{
    return __builtin_bswap64(load_bytes<N>(in)) >> (8 * (8 - N));
}

// The inverse: writes exactly N bytes, plane N - 1 first.
template <unsigned N> void store_planes(uint8_t *out, uint64_t planes)
{
    store_bytes<N>(out, __builtin_bswap64(planes << (8 * (8 - N))));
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

// The four samples of a group of 4 of at most 8 planes, one per byte: the lut
// spreads each plane nibble over four bytes for less than a transpose costs.
template <unsigned B> uint64_t spread_nibbles(const uint8_t *in, const uint64_t *lut)
{
    uint64_t lo = 0;
    for (unsigned j = 0; j < B; j++)
        lo |= lut[(j & 1) ? in[j / 2] >> 4 : in[j / 2] & 0xf] << (B - 1 - j);
    return lo;
}

// Sign extension of B-bit values held in the low bits of each lane.
template <unsigned B, class V> V sign_extend(V v)
{
    return (v << (16 - B)) >> (16 - B);
}

} // namespace

// The exported kernels of one width and set, over the file's templates
// pack_line, pack_group, pack4, unpack_line and unpack4; unpack_line takes
// the lut, which a set may use for narrow widths.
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
        int16_t *output, const uint8_t *input, uint32_t samples, const uint64_t *lut)              \
    {                                                                                              \
        return unpack_line<b>(output, input, samples, lut);                                        \
    }                                                                                              \
    SORVANE_API const uint8_t *sorvane_unpack_line4_##b##_##set(                                   \
        int16_t *output, const uint8_t *input, const uint64_t *lut)                                \
    {                                                                                              \
        return unpack4<b>(output, input, lut);                                                     \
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
