// Bit-plane packing with MMX2: as pack_sse2.cpp, one group of 8 per step, its
// low sample bytes in one register and its high bytes in another; pmovmskb
// takes single planes where there are few.
#include "sorvane/pack.h"
#include "sorvane/x86.h"
#include "x86/kernel_sets.h"
#include "x86/planes.h"
#include "x86/vec_mmx2.h"

namespace
{

// Bytes of the eight 16-bit values in a and b: low bytes, then high bytes.
inline v64 low_bytes(v64 a, v64 b)
{
    const v64 m = v64::splat(0xff);
    return packus16(a & m, b & m);
}

inline v64 high_bytes(v64 a, v64 b)
{
    return packus16(srl(a, 8), srl(b, 8));
}

// Plane q of the eight values in a and b (four each) as one byte.
inline uint8_t plane_by_sign(v64 a, v64 b, int q)
{
    return static_cast<uint8_t>(movemask8(packs16(a << (15 - q), b << (15 - q))));
}

template <unsigned B> uint8_t *pack_group(uint8_t *out, const int16_t *in)
{
    const v64 a = v64::load(in), b = v64::load(in + 4);
    if constexpr (B <= 5) {
        for (unsigned j = 0; j < B; j++)
            out[j] = plane_by_sign(a, b, static_cast<int>(B - 1 - j));
    } else if constexpr (B <= 8) {
        store_planes<B>(out, v64::lane64_0(bit_transpose(low_bytes(a, b))));
    } else {
        store_planes<B - 8>(out, v64::lane64_0(bit_transpose(high_bytes(a, b))));
        store_planes<8>(out + B - 8, v64::lane64_0(bit_transpose(low_bytes(a, b))));
    }
    return out + B;
}

template <unsigned B> uint8_t *pack_line(uint8_t *out, const int16_t *in, uint32_t samples)
{
    for (uint32_t i = 0; i < samples; i += 8)
        out = pack_group<B>(out, in + i);
    return out;
}

// The group of 8 (s, s << 1), as in pack_sse2.cpp.
template <unsigned B> uint8_t *pack4(uint8_t *out, const int16_t *in)
{
    constexpr unsigned n = (B + 1) / 2;
    const v64 s = v64::load(in);
    for (unsigned i = 0; i < n; i++)
        out[i] = plane_by_sign(s, s << 1, static_cast<int>(B - 1 - 2 * i));
    return out + n;
}

template <unsigned B> const uint8_t *unpack_group(int16_t *out, const uint8_t *in)
{
    if constexpr (B <= 8) {
        const v64 t = bit_transpose(v64::from64(load_planes<B>(in)));
        v64::store(out, sign_extend<B>(unpacklo8(t, v64::zero())));
        v64::store(out + 4, sign_extend<B>(unpackhi8(t, v64::zero())));
    } else {
        const v64 lo = bit_transpose(v64::from64(load_planes<8>(in + B - 8)));
        const v64 hi = bit_transpose(v64::from64(load_planes<B - 8>(in)));
        v64::store(out, sign_extend<B>(unpacklo8(lo, hi)));
        v64::store(out + 4, sign_extend<B>(unpackhi8(lo, hi)));
    }
    return in + B;
}

template <unsigned B>
const uint8_t *unpack_line(int16_t *out, const uint8_t *in, uint32_t samples, const uint64_t *)
{
    for (uint32_t i = 0; i < samples; i += 8)
        in = unpack_group<B>(out + i, in);
    return in;
}

template <unsigned B> const uint8_t *unpack4(int16_t *out, const uint8_t *in, const uint64_t *lut)
{
    constexpr unsigned n = (B + 1) / 2;
    if constexpr (B <= 8) {
        const v64 w = unpacklo8(v64::from64(spread_nibbles<B>(in, lut)), v64::zero());
        v64::store(out, sign_extend<B>(w));
        return in + n;
    }
    const v64 coded = v64::from64(load_planes<n>(in)), z = v64::zero();
    const v64 lo = bit_transpose(B % 2 == 0 ? unpacklo8(z, coded) : unpacklo8(coded, z));
    const v64 hi = bit_transpose(B % 2 == 0 ? unpackhi8(z, coded) : unpackhi8(coded, z));
    const v64 w = unpacklo8(lo, hi), w4 = unpackhi8(lo, hi);
    v64::store(out, sign_extend<B>(w | srl(w4, 1)));
    return in + n;
}

} // namespace

extern "C" {
SORVANE_X86_PACK_KERNELS(mmx2)
}

const sorvane::x86::pack_tables sorvane::x86::pack_mmx2 = SORVANE_X86_PACK_TABLES(mmx2);
