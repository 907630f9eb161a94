// Bit-plane packing with SSE2. Wide groups gather sample bytes with packus and
// make planes by one 8x8 bit transpose per 64-bit lane (two groups of 8 at a
// time for widths up to 8, the low and high bytes of one group above that);
// narrow ones take each plane's sign bits with pmovmskb, which costs less
// than a transpose for a few planes. Only the low b bits of each sample reach
// the output, as in the portable kernels. Unpacking transposes back, except
// for up to 4 planes, where one lut entry per plane byte costs less.
#include "sorvane/pack.h"
#include "sorvane/x86.h"
#include "x86/kernel_sets.h"
#include "x86/planes.h"
#include "x86/vec_sse2.h"

namespace
{

// Planes q and q - step of the eight values in t as two coded bytes, down to
// plane last; an odd count ends with one byte.
template <int Step> uint8_t *planes_by_sign(uint8_t *out, v128 t, int q, int last)
{
    for (; q - Step >= last; q -= 2 * Step, out += 2)
        store_bytes<2>(out, movemask8(packs16(t << (15 - q), t << (15 - q + Step))));
    if (q >= last)
        *out++ = static_cast<uint8_t>(movemask8(packs16(t << (15 - q), v128::zero())));
    return out;
}

template <unsigned B> uint8_t *pack_group(uint8_t *out, const int16_t *in)
{
    const v128 s = v128::load(in);
    if constexpr (B <= 10) {
        planes_by_sign<1>(out, s, B - 1, 0);
        return out + B;
    }
    const v128 t = bit_transpose(packus16(s & v128::splat(0xff), srl(s, 8)));
    if constexpr (B <= 8) {
        store_planes<B>(out, v128::lane64_0(t));
    } else {
        store_planes<B - 8>(out, v128::lane64_1(t));
        store_planes<8>(out + B - 8, v128::lane64_0(t));
    }
    return out + B;
}

template <unsigned B> uint8_t *pack_line(uint8_t *out, const int16_t *in, uint32_t samples)
{
    uint32_t i = 0;
    if constexpr (B <= 5) {
        // One sign mask per plane holds the plane of both groups.
        for (; i + 16 <= samples; i += 16) {
            const v128 a = v128::load(in + i), b = v128::load(in + i + 8);
            for (unsigned j = 0; j < B; j++) {
                const int shift = 16 - B + static_cast<int>(j);
                const unsigned m = movemask8(packs16(a << shift, b << shift));
                out[j] = static_cast<uint8_t>(m);
                out[B + j] = static_cast<uint8_t>(m >> 8);
            }
            out += 2 * B;
        }
    } else if constexpr (B <= 8) {
        const v128 m = v128::splat(0xff);
        for (; i + 16 <= samples; i += 16) {
            const v128 bytes = packus16(v128::load(in + i) & m, v128::load(in + i + 8) & m);
            const v128 t = bit_transpose(bytes);
            store_planes<B>(out, v128::lane64_0(t));
            store_planes<B>(out + B, v128::lane64_1(t));
            out += 2 * B;
        }
    }
    for (; i < samples; i += 8)
        out = pack_group<B>(out, in + i);
    return out;
}

// A group of 4 is the group of 8 (s, s << 1): its plane p holds plane p of s in
// the low nibble and plane p - 1 in the high nibble, which is one coded byte.
// Its coded bytes are the planes B - 1, B - 3, ... of that group.
template <unsigned B> uint8_t *pack4(uint8_t *out, const int16_t *in)
{
    const v128 s = v128::load_half(in);
    return planes_by_sign<2>(out, unpacklo64(s, s << 1), B - 1, B % 2 == 0 ? 1 : 0);
}

template <unsigned B> const uint8_t *unpack_group(int16_t *out, const uint8_t *in)
{
    if constexpr (B <= 8) {
        const v128 t = bit_transpose(v128::from64(load_planes<B>(in)));
        v128::store(out, sign_extend<B>(unpacklo8(t, v128::zero())));
    } else {
        const v128 t =
            bit_transpose(v128::from64(load_planes<8>(in + B - 8), load_planes<B - 8>(in)));
        v128::store(out, sign_extend<B>(unpacklo8(t, unpackhi64(t, t))));
    }
    return in + B;
}

// The eight samples of a group of at most 3 planes, one per byte: a lut entry per plane
// byte costs less than the transpose for so few planes.
template <unsigned B> uint64_t spread_planes(const uint8_t *in, const uint64_t *lut)
{
    uint64_t v = 0;
    for (unsigned j = 0; j < B; j++)
        v |= lut[in[j]] << (B - 1 - j);
    return v;
}

template <unsigned B>
const uint8_t *unpack_line(int16_t *out, const uint8_t *in, uint32_t samples, const uint64_t *lut)
{
    uint32_t i = 0;
    if constexpr (B <= 4) {
        for (; i + 16 <= samples; i += 16) {
            const v128 t = v128::from64(spread_planes<B>(in, lut), spread_planes<B>(in + B, lut));
            v128::store(out + i, sign_extend<B>(unpacklo8(t, v128::zero())));
            v128::store(out + i + 8, sign_extend<B>(unpackhi8(t, v128::zero())));
            in += 2 * B;
        }
    } else if constexpr (B <= 8) {
        for (; i + 16 <= samples; i += 16) {
            const v128 t = bit_transpose(v128::from64(load_planes<B>(in), load_planes<B>(in + B)));
            v128::store(out + i, sign_extend<B>(unpacklo8(t, v128::zero())));
            v128::store(out + i + 8, sign_extend<B>(unpackhi8(t, v128::zero())));
            in += 2 * B;
        }
    }
    for (; i < samples; i += 8)
        in = unpack_group<B>(out + i, in);
    return in;
}

// The inverse of pack4: coded byte i goes to plane B - 1 - 2i of the group
// (s, s << 1), and s = t_k | t_(k+4) >> 1.
template <unsigned B> const uint8_t *unpack4(int16_t *out, const uint8_t *in, const uint64_t *lut)
{
    constexpr unsigned n = (B + 1) / 2;
    if constexpr (B <= 8) {
        const v128 w = unpacklo8(v128::from64(spread_nibbles<B>(in, lut)), v128::zero());
        v128::store_half(out, sign_extend<B>(w));
        return in + n;
    }
    const v128 coded = v128::from64(load_planes<n>(in));
    const v128 planes =
        B % 2 == 0 ? unpacklo8(v128::zero(), coded) : unpacklo8(coded, v128::zero());
    const v128 t = bit_transpose(planes);
    const v128 w = unpacklo8(t, unpackhi64(t, t));
    v128::store_half(out, sign_extend<B>(w | srl(unpackhi64(w, w), 1)));
    return in + n;
}

} // namespace

extern "C" {
SORVANE_X86_PACK_KERNELS(sse2)
}

const sorvane::x86::pack_tables sorvane::x86::pack_sse2 = SORVANE_X86_PACK_TABLES(sse2);
