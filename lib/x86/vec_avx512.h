// Thirty-two signed 16-bit lanes in an AVX-512 register, with the operations of v256 and
// the lane moves of the horizontal 5/3 lifting. Include only from files compiled for the
// AVX-512 set.
#ifndef SORVANE_LIB_X86_VEC_AVX512_H
#define SORVANE_LIB_X86_VEC_AVX512_H

#include <immintrin.h>

#include <array>
#include <cstddef>
#include <cstdint>

#include "x86/vec_avx2.h"

namespace
{

struct v512 {
    __m512i v;
    static constexpr unsigned lanes = 32;
    using count_t = __m128i;

    static v512 load(const void *p)
    {
        return {_mm512_loadu_si512(p)};
    }
    static void store(void *p, v512 a)
    {
        _mm512_storeu_si512(p, a.v);
    }
    static v512 splat(int16_t x)
    {
        return {_mm512_set1_epi16(x)};
    }
    // p must be 64-byte aligned.
    static void stream(void *p, v512 a)
    {
        _mm512_stream_si512(static_cast<__m512i *>(p), a.v);
    }
    static v512 zero()
    {
        return {_mm512_setzero_si512()};
    }
    static count_t count(uint32_t n)
    {
        return _mm_cvtsi32_si128(static_cast<int>(n));
    }
    static v512 sra(v512 a, count_t n)
    {
        return {_mm512_sra_epi16(a.v, n)};
    }
    static v512 sll(v512 a, count_t n)
    {
        return {_mm512_sll_epi16(a.v, n)};
    }
};

inline v512 operator+(v512 a, v512 b)
{
    return {_mm512_add_epi16(a.v, b.v)};
}
inline v512 operator-(v512 a, v512 b)
{
    return {_mm512_sub_epi16(a.v, b.v)};
}
inline v512 operator>>(v512 a, int n)
{
    return {_mm512_srai_epi16(a.v, static_cast<unsigned>(n))};
}
inline v512 min(v512 a, v512 b)
{
    return {_mm512_min_epi16(a.v, b.v)};
}
inline v512 max(v512 a, v512 b)
{
    return {_mm512_max_epi16(a.v, b.v)};
}

// Kernels of a block of 8 samples: f<v512>(offset, count) over the whole registers, then
// f<v256> and f<v128> over what is left.
template <class F> void by_wide_registers(uint32_t samples, F f)
{
    const uint32_t bulk = samples & ~31u;
    if (bulk)
        f.template operator()<v512>(size_t{0}, bulk);
    by_registers(samples - bulk,
                 [&]<class V>(size_t at, uint32_t n) { f.template operator()<V>(bulk + at, n); });
}

using word_table = std::array<uint16_t, 32>;

// Lane i of a two-register word permute: word f(i) of the pair (a, b), b's words from 32.
template <class F> constexpr word_table words(F f)
{
    word_table t{};
    for (unsigned i = 0; i < 32; i++)
        t[i] = static_cast<uint16_t>(f(i));
    return t;
}

inline constexpr word_table even_words = words([](unsigned i) { return 2 * i; });
inline constexpr word_table odd_words = words([](unsigned i) { return 2 * i + 1; });
inline constexpr word_table low_pairs = words([](unsigned i) { return i % 2 * 32 + i / 2; });
inline constexpr word_table high_pairs = words([](unsigned i) { return i % 2 * 32 + 16 + i / 2; });
inline constexpr word_table after_last = words([](unsigned i) { return i + 1; });
inline constexpr word_table before_first = words([](unsigned i) { return i ? 31 + i : 31; });

inline __m512i pick(__m512i a, const word_table &t, __m512i b)
{
    return _mm512_permutex2var_epi16(a, _mm512_loadu_si512(t.data()), b);
}

// Every lane move is one vpermt2w across the whole register.
struct shuf_avx512 {
    static void deinterleave(v512 a, v512 b, v512 &even, v512 &odd)
    {
        even.v = pick(a.v, even_words, b.v);
        odd.v = pick(a.v, odd_words, b.v);
    }
    static void interleave(v512 first, v512 second, v512 &lo, v512 &hi)
    {
        lo.v = pick(first.v, low_pairs, second.v);
        hi.v = pick(first.v, high_pairs, second.v);
    }
    // [before_31, cur_0 .. cur_30]
    static v512 prev(v512 cur, v512 before)
    {
        return {pick(before.v, before_first, cur.v)};
    }
    // [cur_1 .. cur_31, after_0]
    static v512 next(v512 cur, v512 after)
    {
        return {pick(cur.v, after_last, after.v)};
    }
    static v512 next(v512 cur, int16_t after)
    {
        return {pick(cur.v, after_last, _mm512_set1_epi16(after))};
    }
};

} // namespace

#endif
