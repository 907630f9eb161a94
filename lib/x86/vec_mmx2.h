// Four signed 16-bit lanes in an MMX register with the SSE integer extensions
// (pminsw, pmaxsw, pshufw, pinsrw, pmovmskb): the same operations as v128, so
// one kernel template serves both sets. Memory is reached through memcpy, which
// needs only the natural alignment of the samples.
//
// Internal linkage, as for v128.
#ifndef SORVANE_LIB_X86_VEC_MMX2_H
#define SORVANE_LIB_X86_VEC_MMX2_H

#include <mmintrin.h>
#include <xmmintrin.h>

#include <cstdint>
#include <cstring>

namespace
{

// MMX registers alias the x87 register stack and nothing here executes emms, so code using this
// type must do so before x87 floating point runs. A template steps four samples per register here,
// against eight with v128.
struct v64 {
    __m64 v;
    static constexpr unsigned lanes = 4;
    using count_t = __m64;

    static v64 load(const void *p)
    {
        v64 a;
        std::memcpy(&a.v, p, sizeof(a.v));
        return a;
    }
    static void store(void *p, v64 a)
    {
        std::memcpy(p, &a.v, sizeof(a.v));
    }
    static v64 splat(int16_t x)
    {
        return {_mm_set1_pi16(x)};
    }
    static v64 splat32(int32_t x)
    {
        return {_mm_set1_pi32(x)};
    }
    static v64 splat64(uint64_t x)
    {
        return {_mm_cvtsi64_m64(static_cast<long long>(x))};
    }
    static v64 zero()
    {
        return {_mm_setzero_si64()};
    }
    // A register holds a single 64-bit lane, so this gives the same result as splat64, whereas
    // from64 of v128 takes two values.
    static v64 from64(uint64_t x)
    {
        return {_mm_cvtsi64_m64(static_cast<long long>(x))};
    }
    static uint64_t lane64_0(v64 a)
    {
        return static_cast<uint64_t>(_mm_cvtm64_si64(a.v));
    }
    // The shifts read the whole 64-bit register as the count; 16 or more gives copies of the sign
    // bit in sra and zero in sll.
    static count_t count(uint32_t n)
    {
        return _mm_cvtsi32_si64(static_cast<int>(n));
    }
    static v64 sra(v64 a, count_t n)
    {
        return {_mm_sra_pi16(a.v, n)};
    }
    static v64 sll(v64 a, count_t n)
    {
        return {_mm_sll_pi16(a.v, n)};
    }
    // Reads eight bytes. Interleaving with zero widens bytes 0 to 3 into lo and 4 to 7 into hi, so
    // 200 stays 200 and does not become -56.
    static void load_u8(const uint8_t *p, v64 &lo, v64 &hi)
    {
        __m64 b;
        std::memcpy(&b, p, sizeof(b));
        lo.v = _mm_unpacklo_pi8(b, _mm_setzero_si64());
        hi.v = _mm_unpackhi_pi8(b, _mm_setzero_si64());
    }
    // The smallest lane of lo and the largest lane of hi.
    static void reduce(v64 lo, v64 hi, int16_t &min, int16_t &max)
    {
        const __m64 nhi = _mm_xor_si64(hi.v, _mm_set1_pi32(-1));
        // Compares [lo0, lo1, ~hi0, ~hi1] with [lo2, lo3, ~hi2, ~hi3]; one more minimum with
        // neighbours swapped leaves the results in lanes 0 and 2. For hi = {3, -5, 7, 0} the
        // complements are -4, 4, -8 and -1, and the smallest, -8, turns back into 7.
        __m64 m = _mm_min_pi16(_mm_unpacklo_pi32(lo.v, nhi), _mm_unpackhi_pi32(lo.v, nhi));
        m = _mm_min_pi16(m, _mm_shuffle_pi16(m, _MM_SHUFFLE(2, 3, 0, 1)));
        min = static_cast<int16_t>(_mm_extract_pi16(m, 0));
        max = static_cast<int16_t>(~_mm_extract_pi16(m, 2));
    }
};

// Sums wrap without saturation: 32767 + 1 gives -32768.
inline v64 operator+(v64 a, v64 b)
{
    return {_mm_add_pi16(a.v, b.v)};
}
inline v64 operator-(v64 a, v64 b)
{
    return {_mm_sub_pi16(a.v, b.v)};
}
inline v64 operator&(v64 a, v64 b)
{
    return {_mm_and_si64(a.v, b.v)};
}
inline v64 operator|(v64 a, v64 b)
{
    return {_mm_or_si64(a.v, b.v)};
}
inline v64 operator^(v64 a, v64 b)
{
    return {_mm_xor_si64(a.v, b.v)};
}
inline v64 operator>>(v64 a, int n)
{
    return {_mm_srai_pi16(a.v, n)};
}
inline v64 operator<<(v64 a, int n)
{
    return {_mm_slli_pi16(a.v, n)};
}
// Shifts in zeros where operator>> copies the sign: -2 by 1 gives 32767 here and -1 there.
inline v64 srl(v64 a, int n)
{
    return {_mm_srli_pi16(a.v, n)};
}
inline v64 min(v64 a, v64 b)
{
    return {_mm_min_pi16(a.v, b.v)};
}
inline v64 max(v64 a, v64 b)
{
    return {_mm_max_pi16(a.v, b.v)};
}
inline v64 srl32(v64 a, int n)
{
    return {_mm_srli_pi32(a.v, n)};
}
// The register moves as one 64-bit value, so bits cross from a higher lane into the one below.
inline v64 srl64(v64 a, int n)
{
    return {_mm_srli_si64(a.v, n)};
}
inline v64 sll64(v64 a, int n)
{
    return {_mm_slli_si64(a.v, n)};
}
// Lanes of a fill the low half; 40000 is clamped to 32767.
inline v64 packs32(v64 a, v64 b)
{
    return {_mm_packs_pi32(a.v, b.v)};
}
inline v64 packs16(v64 a, v64 b)
{
    return {_mm_packs_pi16(a.v, b.v)};
}
inline unsigned movemask8(v64 a)
{
    return static_cast<unsigned>(_mm_movemask_pi8(a.v));
}
// Clamps to 0..255: -3 becomes 0 and 300 becomes 255.
inline v64 packus16(v64 a, v64 b)
{
    return {_mm_packs_pu16(a.v, b.v)};
}
inline v64 unpacklo8(v64 a, v64 b)
{
    return {_mm_unpacklo_pi8(a.v, b.v)};
}
inline v64 unpackhi8(v64 a, v64 b)
{
    return {_mm_unpackhi_pi8(a.v, b.v)};
}
inline v64 unpacklo16(v64 a, v64 b)
{
    return {_mm_unpacklo_pi16(a.v, b.v)};
}
inline v64 unpackhi16(v64 a, v64 b)
{
    return {_mm_unpackhi_pi16(a.v, b.v)};
}

struct shuf_mmx2 {
    // Even and odd samples of 8 consecutive ones.
    static void deinterleave(v64 a, v64 b, v64 &even, v64 &odd)
    {
        // The left and arithmetic right shifts sign-extend each even sample to 32 bits, so the
        // pack never saturates. Samples 1 to 8 give even = {1, 3, 5, 7} and odd = {2, 4, 6, 8}.
        even.v = _mm_packs_pi32(_mm_srai_pi32(_mm_slli_pi32(a.v, 16), 16),
                                _mm_srai_pi32(_mm_slli_pi32(b.v, 16), 16));
        odd.v = _mm_packs_pi32(_mm_srai_pi32(a.v, 16), _mm_srai_pi32(b.v, 16));
    }
    static void interleave(v64 first, v64 second, v64 &lo, v64 &hi)
    {
        lo.v = _mm_unpacklo_pi16(first.v, second.v);
        hi.v = _mm_unpackhi_pi16(first.v, second.v);
    }
    // Gives [before_3, cur_0, cur_1, cur_2], the left neighbour of each lane of cur.
    static v64 prev(v64 cur, v64 before)
    {
        return {_mm_or_si64(_mm_slli_si64(cur.v, 16), _mm_srli_si64(before.v, 48))};
    }
    static v64 next(v64 cur, v64 after)
    {
        return {_mm_or_si64(_mm_srli_si64(cur.v, 16), _mm_slli_si64(after.v, 48))};
    }
    // Fills the top lane from a scalar, so no following register has to be loaded.
    static v64 next(v64 cur, int16_t after)
    {
        return {_mm_insert_pi16(_mm_srli_si64(cur.v, 16), after, 3)};
    }
};

} // namespace

#endif
