// Sixteen signed 16-bit lanes in an AVX2 register, with the operations of v128 that keep
// lane order (AVX2 packs and unpacks work within each 128-bit half, so those stay out).
// Include only from files compiled for AVX2 or above; v128 compiled there uses the
// three-operand forms.
#ifndef SORVANE_LIB_X86_VEC_AVX2_H
#define SORVANE_LIB_X86_VEC_AVX2_H

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "x86/vec_sse2.h"

namespace
{

struct v256 {
    __m256i v;
    static constexpr unsigned lanes = 16;
    using count_t = __m128i;

    static v256 load(const void *p)
    {
        return {_mm256_loadu_si256(static_cast<const __m256i *>(p))};
    }
    static void store(void *p, v256 a)
    {
        _mm256_storeu_si256(static_cast<__m256i *>(p), a.v);
    }
    // p must be 32-byte aligned.
    static void stream(void *p, v256 a)
    {
        _mm256_stream_si256(static_cast<__m256i *>(p), a.v);
    }
    static v256 splat(int16_t x)
    {
        return {_mm256_set1_epi16(x)};
    }
    static v256 splat64(uint64_t x)
    {
        return {_mm256_set1_epi64x(static_cast<long long>(x))};
    }
    static v256 zero()
    {
        return {_mm256_setzero_si256()};
    }
    static count_t count(uint32_t n)
    {
        return _mm_cvtsi32_si128(static_cast<int>(n));
    }
    static v256 sra(v256 a, count_t n)
    {
        return {_mm256_sra_epi16(a.v, n)};
    }
    static v256 sll(v256 a, count_t n)
    {
        return {_mm256_sll_epi16(a.v, n)};
    }
};

inline v256 operator+(v256 a, v256 b)
{
    return {_mm256_add_epi16(a.v, b.v)};
}
inline v256 operator-(v256 a, v256 b)
{
    return {_mm256_sub_epi16(a.v, b.v)};
}
inline v256 operator&(v256 a, v256 b)
{
    return {_mm256_and_si256(a.v, b.v)};
}
inline v256 operator|(v256 a, v256 b)
{
    return {_mm256_or_si256(a.v, b.v)};
}
inline v256 operator^(v256 a, v256 b)
{
    return {_mm256_xor_si256(a.v, b.v)};
}
inline v256 operator>>(v256 a, int n)
{
    return {_mm256_srai_epi16(a.v, n)};
}
inline v256 operator<<(v256 a, int n)
{
    return {_mm256_slli_epi16(a.v, n)};
}
inline v256 srl(v256 a, int n)
{
    return {_mm256_srli_epi16(a.v, n)};
}
inline v256 min(v256 a, v256 b)
{
    return {_mm256_min_epi16(a.v, b.v)};
}
inline v256 max(v256 a, v256 b)
{
    return {_mm256_max_epi16(a.v, b.v)};
}
inline v256 srl64(v256 a, int n)
{
    return {_mm256_srli_epi64(a.v, n)};
}
inline v256 sll64(v256 a, int n)
{
    return {_mm256_slli_epi64(a.v, n)};
}

// Kernels of a block of 8 samples: f<v256>(offset, count) over the whole registers, then
// f<v128> over a last half register.
template <class F> void by_registers(uint32_t samples, F f)
{
    const uint32_t bulk = samples & ~15u;
    if (bulk)
        f.template operator()<v256>(size_t{0}, bulk);
    if (bulk != samples)
        f.template operator()<v128>(size_t{bulk}, samples - bulk);
}

// Lane moves of the horizontal 5/3 lifting across the two halves.
struct shuf_avx2 {
    static void deinterleave(v256 a, v256 b, v256 &even, v256 &odd)
    {
        const __m256i split =
            _mm256_setr_epi8(0, 1, 4, 5, 8, 9, 12, 13, 2, 3, 6, 7, 10, 11, 14, 15, 0, 1, 4, 5, 8, 9,
                             12, 13, 2, 3, 6, 7, 10, 11, 14, 15);
        const __m256i x = _mm256_shuffle_epi8(a.v, split), y = _mm256_shuffle_epi8(b.v, split);
        even.v = _mm256_permute4x64_epi64(_mm256_unpacklo_epi64(x, y), _MM_SHUFFLE(3, 1, 2, 0));
        odd.v = _mm256_permute4x64_epi64(_mm256_unpackhi_epi64(x, y), _MM_SHUFFLE(3, 1, 2, 0));
    }
    static void interleave(v256 first, v256 second, v256 &lo, v256 &hi)
    {
        const __m256i l = _mm256_unpacklo_epi16(first.v, second.v);
        const __m256i h = _mm256_unpackhi_epi16(first.v, second.v);
        lo.v = _mm256_permute2x128_si256(l, h, 0x20);
        hi.v = _mm256_permute2x128_si256(l, h, 0x31);
    }
    // [before_15, cur_0 .. cur_14]
    static v256 prev(v256 cur, v256 before)
    {
        return {_mm256_alignr_epi8(cur.v, _mm256_permute2x128_si256(before.v, cur.v, 0x21), 14)};
    }
    // [cur_1 .. cur_15, after_0]
    static v256 next(v256 cur, v256 after)
    {
        return {_mm256_alignr_epi8(_mm256_permute2x128_si256(cur.v, after.v, 0x21), cur.v, 2)};
    }
    static v256 next(v256 cur, int16_t after)
    {
        const __m256i high = _mm256_permute2x128_si256(cur.v, cur.v, 0x81);
        return {_mm256_insert_epi16(_mm256_alignr_epi8(high, cur.v, 2), after, 15)};
    }
};

} // namespace

#endif
