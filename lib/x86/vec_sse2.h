// Eight signed 16-bit lanes in an SSE2 register, the operations the kernel
// templates are written in. Loads and stores are unaligned: kernels receive
// band and row pointers at any sample offset, and an unaligned access to
// aligned data costs the same on current cores.
//
// Everything here has internal linkage, so each kernel file keeps its own copy
// compiled with its own instruction set.
#ifndef SORVANE_LIB_X86_VEC_SSE2_H
#define SORVANE_LIB_X86_VEC_SSE2_H

#include <emmintrin.h>

#include <cstdint>

namespace
{

struct v128 {
    __m128i v;
    static constexpr unsigned lanes = 8;
    using count_t = __m128i;

    static v128 load(const void *p)
    {
        return {_mm_loadu_si128(static_cast<const __m128i *>(p))};
    }
    static void store(void *p, v128 a)
    {
        _mm_storeu_si128(static_cast<__m128i *>(p), a.v);
    }
    // A store that goes past the caches; p must be 16-byte aligned. Only a store
    // fence orders it before the stores that follow.
    static void stream(void *p, v128 a)
    {
        _mm_stream_si128(static_cast<__m128i *>(p), a.v);
    }
    // Half a register: four 16-bit lanes.
    static v128 load_half(const void *p)
    {
        return {_mm_loadl_epi64(static_cast<const __m128i *>(p))};
    }
    static void store_half(void *p, v128 a)
    {
        _mm_storel_epi64(static_cast<__m128i *>(p), a.v);
    }
    static v128 splat(int16_t x)
    {
        return {_mm_set1_epi16(x)};
    }
    static v128 splat32(int32_t x)
    {
        return {_mm_set1_epi32(x)};
    }
    static v128 splat64(uint64_t x)
    {
        return {_mm_set1_epi64x(static_cast<long long>(x))};
    }
    static v128 zero()
    {
        return {_mm_setzero_si128()};
    }
    // 64-bit lanes from scalars, lane 0 first: two movq and a punpcklqdq, where
    // _mm_set_epi64x may go through the stack and stall the load.
    static v128 from64(uint64_t lo, uint64_t hi = 0)
    {
        return {_mm_unpacklo_epi64(_mm_cvtsi64_si128(static_cast<long long>(lo)),
                                   _mm_cvtsi64_si128(static_cast<long long>(hi)))};
    }
    static uint64_t lane64_0(v128 a)
    {
        return static_cast<uint64_t>(_mm_cvtsi128_si64(a.v));
    }
    static uint64_t lane64_1(v128 a)
    {
        return static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(a.v, a.v)));
    }
    static count_t count(uint32_t n)
    {
        return _mm_cvtsi32_si128(static_cast<int>(n));
    }
    static v128 sra(v128 a, count_t n)
    {
        return {_mm_sra_epi16(a.v, n)};
    }
    static v128 sll(v128 a, count_t n)
    {
        return {_mm_sll_epi16(a.v, n)};
    }
    // 2 * lanes unsigned bytes widened to two vectors, and back with saturation.
    static void load_u8(const uint8_t *p, v128 &lo, v128 &hi)
    {
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
        lo.v = _mm_unpacklo_epi8(b, _mm_setzero_si128());
        hi.v = _mm_unpackhi_epi8(b, _mm_setzero_si128());
    }
    // The smallest lane of lo and the largest lane of hi.
    static void reduce(v128 lo, v128 hi, int16_t &min, int16_t &max)
    {
        // max(x) = ~min(~x), so both reductions share one register.
        const __m128i nhi = _mm_xor_si128(hi.v, _mm_set1_epi32(-1));
        __m128i m = _mm_min_epi16(_mm_unpacklo_epi64(lo.v, nhi), _mm_unpackhi_epi64(lo.v, nhi));
        m = _mm_min_epi16(m, _mm_shuffle_epi32(m, _MM_SHUFFLE(2, 3, 0, 1)));
        m = _mm_min_epi16(m, _mm_shufflehi_epi16(_mm_shufflelo_epi16(m, _MM_SHUFFLE(2, 3, 0, 1)),
                                                 _MM_SHUFFLE(2, 3, 0, 1)));
        min = static_cast<int16_t>(_mm_extract_epi16(m, 0));
        max = static_cast<int16_t>(~_mm_extract_epi16(m, 4));
    }
};

inline v128 operator+(v128 a, v128 b)
{
    return {_mm_add_epi16(a.v, b.v)};
}
inline v128 operator-(v128 a, v128 b)
{
    return {_mm_sub_epi16(a.v, b.v)};
}
inline v128 operator&(v128 a, v128 b)
{
    return {_mm_and_si128(a.v, b.v)};
}
inline v128 operator|(v128 a, v128 b)
{
    return {_mm_or_si128(a.v, b.v)};
}
inline v128 operator^(v128 a, v128 b)
{
    return {_mm_xor_si128(a.v, b.v)};
}
// Arithmetic, like the portable kernels' shifts.
inline v128 operator>>(v128 a, int n)
{
    return {_mm_srai_epi16(a.v, n)};
}
inline v128 operator<<(v128 a, int n)
{
    return {_mm_slli_epi16(a.v, n)};
}
inline v128 srl(v128 a, int n)
{
    return {_mm_srli_epi16(a.v, n)};
}
inline v128 min(v128 a, v128 b)
{
    return {_mm_min_epi16(a.v, b.v)};
}
inline v128 max(v128 a, v128 b)
{
    return {_mm_max_epi16(a.v, b.v)};
}
inline v128 srl32(v128 a, int n)
{
    return {_mm_srli_epi32(a.v, n)};
}
inline v128 srl64(v128 a, int n)
{
    return {_mm_srli_epi64(a.v, n)};
}
inline v128 sll64(v128 a, int n)
{
    return {_mm_slli_epi64(a.v, n)};
}
// Signed saturation of 32-bit lanes to 16 bits: a's lanes first.
inline v128 packs32(v128 a, v128 b)
{
    return {_mm_packs_epi32(a.v, b.v)};
}
// Signed saturation of 16-bit lanes to bytes, which keeps every sign bit.
inline v128 packs16(v128 a, v128 b)
{
    return {_mm_packs_epi16(a.v, b.v)};
}
// The sign bit of every byte, byte 0 in bit 0.
inline unsigned movemask8(v128 a)
{
    return static_cast<unsigned>(_mm_movemask_epi8(a.v));
}
// Unsigned saturation of 16-bit lanes to bytes: a's lanes first.
inline v128 packus16(v128 a, v128 b)
{
    return {_mm_packus_epi16(a.v, b.v)};
}
inline v128 unpacklo8(v128 a, v128 b)
{
    return {_mm_unpacklo_epi8(a.v, b.v)};
}
inline v128 unpackhi8(v128 a, v128 b)
{
    return {_mm_unpackhi_epi8(a.v, b.v)};
}
inline v128 unpacklo16(v128 a, v128 b)
{
    return {_mm_unpacklo_epi16(a.v, b.v)};
}
inline v128 unpackhi16(v128 a, v128 b)
{
    return {_mm_unpackhi_epi16(a.v, b.v)};
}
inline v128 unpacklo64(v128 a, v128 b)
{
    return {_mm_unpacklo_epi64(a.v, b.v)};
}
inline v128 unpackhi64(v128 a, v128 b)
{
    return {_mm_unpackhi_epi64(a.v, b.v)};
}

// Lane moves of the horizontal 5/3 lifting.
struct shuf_sse2 {
    // Even and odd samples of 16 consecutive ones.
    static void deinterleave(v128 a, v128 b, v128 &even, v128 &odd)
    {
        even.v = _mm_packs_epi32(_mm_srai_epi32(_mm_slli_epi32(a.v, 16), 16),
                                 _mm_srai_epi32(_mm_slli_epi32(b.v, 16), 16));
        odd.v = _mm_packs_epi32(_mm_srai_epi32(a.v, 16), _mm_srai_epi32(b.v, 16));
    }
    static void interleave(v128 first, v128 second, v128 &lo, v128 &hi)
    {
        lo.v = _mm_unpacklo_epi16(first.v, second.v);
        hi.v = _mm_unpackhi_epi16(first.v, second.v);
    }
    // [before_7, cur_0 .. cur_6]
    static v128 prev(v128 cur, v128 before)
    {
        return {_mm_or_si128(_mm_slli_si128(cur.v, 2), _mm_srli_si128(before.v, 14))};
    }
    // [cur_1 .. cur_7, after_0]
    static v128 next(v128 cur, v128 after)
    {
        return {_mm_or_si128(_mm_srli_si128(cur.v, 2), _mm_slli_si128(after.v, 14))};
    }
    static v128 next(v128 cur, int16_t after)
    {
        return {_mm_insert_epi16(_mm_srli_si128(cur.v, 2), after, 7)};
    }
};

} // namespace

#endif
