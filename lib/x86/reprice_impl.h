// Repricing of precincts in 32-bit lanes, for each register width: two registers of
// precincts a step, their fields split into the lanes of one register each. Include only
// from the files of one kernel set.
#ifndef SORVANE_LIB_X86_REPRICE_IMPL_H
#define SORVANE_LIB_X86_REPRICE_IMPL_H

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "rate_allocator_internal.h"
#include "sorvane/range.h"

namespace
{

// A precinct is two 32-bit lanes: lo in the low and hi in the high half of the first, bytes_total
// in the low and bits in the high half of the second. The shifts by 16 and the mask 0xFFFF in
// reprice_steps rest on this, so a moved or widened field has to stop the build.
static_assert(sizeof(sorvane_precinct_range_level) == 8 &&
                  offsetof(sorvane_precinct_range_level, lo) == 0 &&
                  offsetof(sorvane_precinct_range_level, hi) == 2 &&
                  offsetof(sorvane_precinct_range_level, bytes_total) == 4 &&
                  offsetof(sorvane_precinct_range_level, bits) == 6,
              "the vector paths read the fields in this order");

// Running totals that the vector steps and the scalar rest both add to. before and after are sums
// of bytes_total, while widest is the OR of the widths and not their maximum: widths 3 and 4 give
// 7.
struct reprice_totals {
    uint32_t before = 0, after = 0;
    unsigned widest = 0;
};

// Reprices the whole steps of V among the n precincts at r; returns how many it took. The
// width is the float exponent of 2m + 1 for the magnitude bound m, exact below 2^24.
template <class V>
uint32_t reprice_steps(sorvane_precinct_range_level *r, uint32_t n, uint32_t q,
                       uint32_t samples_log2, reprice_totals &t)
{
    using reg = typename V::reg;
    // Two registers of 8-byte precincts: 4 at a time for 128 bits, 8 for 256, 16 for 512.
    constexpr uint32_t step = 2 * sizeof(reg) / sizeof(sorvane_precinct_range_level);
    if (n < step)
        return 0;
    // Half a quantum less one, so that ties round down. At q = 3 it is 3: 4 becomes 7 >> 3 = 0, 5
    // becomes 8 >> 3 = 1 and -4 becomes -1 >> 3 = -1. At q = 0 nothing is rounded, and the test
    // keeps the shift count from becoming -1.
    const reg add = V::set1(q ? (1 << (q - 1)) - 1 : 0);
    // The shifts by a count known only at run time take it from the low 64 bits of an XMM
    // register, whatever the width of the data.
    const __m128i shift = _mm_cvtsi32_si128(static_cast<int>(q));
    const __m128i data_shift = _mm_cvtsi32_si128(static_cast<int>(samples_log2));
    const reg low16 = V::set1(0xFFFF), one = V::set1(1), seven = V::set1(7),
              exponent_bias = V::set1(127 - 1);
    // One sum per 32-bit lane, folded into t only after the loop.
    reg old_sum = V::set1(0), new_sum = old_sum, wide = old_sum;
    uint32_t p = 0;
    for (; p + step <= n; p += step) {
        auto *at = reinterpret_cast<reg *>(r + p);
        reg lohi, counts;
        // Both registers are loaded before join writes to the same place, since the precincts are
        // updated where they stand.
        V::split(V::load(at), V::load(at + 1), lohi, counts);
        // lo is moved to the top of its lane and back to extend its sign and drop hi; hi already
        // sits at the top, so one arithmetic shift is enough for it.
        const reg lo = V::sra(V::add(V::srai16(V::slli16(lohi)), add), shift);
        const reg hi = V::sra(V::add(V::srai16(lohi), add), shift);
        // m = max(hi, -lo - 1) >= 0, and the width is floor(log2(2m + 1)) + 1.
        const reg m = V::max32(hi, V::bitxor(lo, V::set1(-1)));
        // For lo = -20, hi = 13, q = 2 the rounded ends are -5 and 3, so m = 4 and 2m + 1 = 9. As
        // a float, 9 has the exponent field 130, and 130 - 126 = 4 bits, which hold -8 to 7; 3
        // bits would stop at -4.
        const reg e = V::sub(V::exponent(V::add(V::add(m, m), one)), exponent_bias);
        // With both ends 0 the formula gives 1, as 2m + 1 is 1, but such a precinct has no data
        // and needs width 0. The ends -1 and 0 also give m = 0 and keep their width of 1.
        const reg bits = V::zero_where_zero(V::bitor_(lo, hi), e);
        // Whole bytes, rounded up: 3 bits for each of 2 samples are 6 bits, and (6 + 7) >> 3 = 1
        // byte.
        const reg bytes = V::srli3(V::add(V::sll(bits, data_shift), seven));
        // The old byte counts are taken before join overwrites them; the mask drops the old widths
        // above them.
        old_sum = V::add(old_sum, V::bitand_(counts, low16));
        new_sum = V::add(new_sum, bytes);
        wide = V::bitor_(wide, bits);
        // The byte count must stay below 2^16 here, or it would run into the width in the upper
        // half of the lane.
        const reg packed = V::bitor_(bytes, V::slli16(bits));
        // lohi goes back as it was loaded: repricing changes bytes_total and bits, never the
        // extremes, so the same precincts can be priced again at another q.
        V::join(lohi, packed, at);
    }
    t.before += V::sum(old_sum);
    t.after += V::sum(new_sum);
    t.widest |= V::any(wide);
    // A multiple of step, from which the caller goes on with a narrower register.
    return p;
}

// The precincts left after the vector steps, one by one.
inline void reprice_rest(sorvane_precinct_range_level *r, uint32_t n, uint32_t q,
                         uint32_t samples_log2, reprice_totals &t)
{
    for (uint32_t p = 0; p < n; p++) {
        // The old count has to be added before the new one is stored over it.
        t.before += r[p].bytes_total;
        // This width has to agree with the one from the float exponent in reprice_steps, or a
        // precinct's price would depend on its place in the line.
        const uint32_t bits = sorvane::width_at(r[p].lo, r[p].hi, q);
        r[p].bits = static_cast<uint16_t>(bits);
        r[p].bytes_total = static_cast<uint16_t>(sorvane::precinct_data_bytes(bits, samples_log2));
        t.after += r[p].bytes_total;
        t.widest |= bits;
    }
}

// Steps of the widest register first, then of each narrower one.
template <class... Vs>
uint32_t reprice_with(sorvane_precinct_range_level *r, uint32_t n, uint32_t q,
                      uint32_t samples_log2, uint32_t *before, unsigned *widest)
{
    // Shared by all the steps below, which add to it and do not reset it.
    reprice_totals t;
    // The comma fold runs from left to right, so Vs must be listed widest first. With lanes256 and
    // lanes128, 21 precincts go as 16, then 4, and the last 1 to reprice_rest.
    uint32_t p = 0;
    ((p += reprice_steps<Vs>(r + p, n - p, q, samples_log2, t)), ...);
    reprice_rest(r + p, n - p, q, samples_log2, t);
    *before = t.before;
    *widest = t.widest;
    return t.after;
}

// The operations reprice_steps needs, on four 32-bit lanes and with SSE2 alone. The wider types
// offer the same names and end their sum and any in the ones here.
struct lanes128 {
    using reg = __m128i;
    static reg set1(int v)
    {
        return _mm_set1_epi32(v);
    }
    // Unaligned, since a step may start at any precinct.
    static reg load(const reg *p)
    {
        return _mm_loadu_si128(p);
    }
    // The lanes of one register take the first halves of the precincts (lo and hi), those
    // of the other their second halves (bytes and bits); within each 128-bit lane the
    // precincts go in order 0, 2, 1, 3, which join undoes.
    static void split(reg a, reg b, reg &first, reg &second)
    {
        // With a holding L0 H0 L1 H1 and b holding L2 H2 L3 H3, x is L0 L2 H0 H2 and y is L1 L3 H1
        // H3, so first becomes L0 L2 L1 L3 and second H0 H2 H1 H3.
        const reg x = _mm_unpacklo_epi32(a, b), y = _mm_unpackhi_epi32(a, b);
        first = _mm_unpacklo_epi64(x, y);
        second = _mm_unpackhi_epi64(x, y);
    }
    static void join(reg first, reg second, reg *at)
    {
        const reg u = _mm_unpacklo_epi32(first, second), v = _mm_unpackhi_epi32(first, second);
        _mm_storeu_si128(at, _mm_unpacklo_epi64(u, v));
        _mm_storeu_si128(at + 1, _mm_unpackhi_epi64(u, v));
    }
    static reg slli16(reg a)
    {
        return _mm_slli_epi32(a, 16);
    }
    static reg srai16(reg a)
    {
        return _mm_srai_epi32(a, 16);
    }
    static reg srli3(reg a)
    {
        return _mm_srli_epi32(a, 3);
    }
    static reg sra(reg a, __m128i c)
    {
        return _mm_sra_epi32(a, c);
    }
    static reg sll(reg a, __m128i c)
    {
        return _mm_sll_epi32(a, c);
    }
    static reg add(reg a, reg b)
    {
        return _mm_add_epi32(a, b);
    }
    static reg sub(reg a, reg b)
    {
        return _mm_sub_epi32(a, b);
    }
    static reg bitand_(reg a, reg b)
    {
        return _mm_and_si128(a, b);
    }
    static reg bitor_(reg a, reg b)
    {
        return _mm_or_si128(a, b);
    }
    static reg bitxor(reg a, reg b)
    {
        return _mm_xor_si128(a, b);
    }
    static reg max32(reg a, reg b)
    {
        // SSE2 has no maximum of signed 32-bit lanes, so a comparison mask picks a where it is
        // greater and b elsewhere.
        const reg gt = _mm_cmpgt_epi32(a, b);
        return _mm_or_si128(_mm_and_si128(gt, a), _mm_andnot_si128(gt, b));
    }
    static reg exponent(reg a)
    {
        // The lanes must be positive: the sign bit is then 0, and the shift by 23 leaves just the
        // biased exponent.
        return _mm_srli_epi32(_mm_castps_si128(_mm_cvtepi32_ps(a)), 23);
    }
    static reg zero_where_zero(reg x, reg v)
    {
        return _mm_andnot_si128(_mm_cmpeq_epi32(x, _mm_setzero_si128()), v);
    }
    static uint32_t sum(reg v)
    {
        // Adds the swapped halves, then the swapped neighbours, after which each lane holds the
        // full sum modulo 2^32 and the lowest is read.
        v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2)));
        v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(2, 3, 0, 1)));
        return static_cast<uint32_t>(_mm_cvtsi128_si32(v));
    }
    static unsigned any(reg v)
    {
        v = _mm_or_si128(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2)));
        v = _mm_or_si128(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(2, 3, 0, 1)));
        return static_cast<unsigned>(_mm_cvtsi128_si32(v));
    }
};

#if defined(__AVX2__)
struct lanes256 {
    using reg = __m256i;
    static reg set1(int v)
    {
        return _mm256_set1_epi32(v);
    }
    static reg load(const reg *p)
    {
        return _mm256_loadu_si256(p);
    }
    // The lanes of one register take the first halves of the precincts (lo and hi), those
    // of the other their second halves (bytes and bits); within each 128-bit lane the
    // precincts go in order 0, 2, 1, 3, which join undoes.
    static void split(reg a, reg b, reg &first, reg &second)
    {
        // Over the whole register the precincts lie in the order 0, 4, 1, 5, 2, 6, 3, 7. That is
        // harmless while each lane is computed alone and join turns it back.
        const reg x = _mm256_unpacklo_epi32(a, b), y = _mm256_unpackhi_epi32(a, b);
        first = _mm256_unpacklo_epi64(x, y);
        second = _mm256_unpackhi_epi64(x, y);
    }
    static void join(reg first, reg second, reg *at)
    {
        const reg u = _mm256_unpacklo_epi32(first, second),
                  v = _mm256_unpackhi_epi32(first, second);
        _mm256_storeu_si256(at, _mm256_unpacklo_epi64(u, v));
        _mm256_storeu_si256(at + 1, _mm256_unpackhi_epi64(u, v));
    }
    static reg slli16(reg a)
    {
        return _mm256_slli_epi32(a, 16);
    }
    static reg srai16(reg a)
    {
        return _mm256_srai_epi32(a, 16);
    }
    static reg srli3(reg a)
    {
        return _mm256_srli_epi32(a, 3);
    }
    static reg sra(reg a, __m128i c)
    {
        return _mm256_sra_epi32(a, c);
    }
    static reg sll(reg a, __m128i c)
    {
        return _mm256_sll_epi32(a, c);
    }
    static reg add(reg a, reg b)
    {
        return _mm256_add_epi32(a, b);
    }
    static reg sub(reg a, reg b)
    {
        return _mm256_sub_epi32(a, b);
    }
    static reg bitand_(reg a, reg b)
    {
        return _mm256_and_si256(a, b);
    }
    static reg bitor_(reg a, reg b)
    {
        return _mm256_or_si256(a, b);
    }
    static reg bitxor(reg a, reg b)
    {
        return _mm256_xor_si256(a, b);
    }
    static reg max32(reg a, reg b)
    {
        return _mm256_max_epi32(a, b);
    }
    static reg exponent(reg a)
    {
        return _mm256_srli_epi32(_mm256_castps_si256(_mm256_cvtepi32_ps(a)), 23);
    }
    static reg zero_where_zero(reg x, reg v)
    {
        return _mm256_andnot_si256(_mm256_cmpeq_epi32(x, _mm256_setzero_si256()), v);
    }
    static uint32_t sum(reg v)
    {
        // The two halves are added first, which leaves a sum of four lanes for lanes128.
        return lanes128::sum(
            _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1)));
    }
    static unsigned any(reg v)
    {
        return lanes128::any(
            _mm_or_si128(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1)));
    }
};
#endif

#if defined(__AVX512BW__)
struct lanes512 {
    using reg = __m512i;
    // Every lane: the masked forms, which need no undefined source register.
    static constexpr __mmask16 all = 0xFFFF;
    static reg set1(int v)
    {
        return _mm512_set1_epi32(v);
    }
    static reg load(const reg *p)
    {
        return _mm512_loadu_si512(p);
    }
    // The lanes of one register take the first halves of the precincts (lo and hi), those
    // of the other their second halves (bytes and bits), in precinct order.
    static void split(reg a, reg b, reg &first, reg &second)
    {
        // The arguments go from the highest lane down; indices 0 to 15 pick from a and 16 to 31
        // from b. Even lanes hold lo and hi, and adding 1 to each index picks the lanes with bytes
        // and bits.
        const reg even =
            _mm512_set_epi32(30, 28, 26, 24, 22, 20, 18, 16, 14, 12, 10, 8, 6, 4, 2, 0);
        first = _mm512_permutex2var_epi32(a, even, b);
        second = _mm512_permutex2var_epi32(a, _mm512_add_epi32(even, _mm512_set1_epi32(1)), b);
    }
    static void join(reg first, reg second, reg *at)
    {
        // Takes lanes of first and second in turn: 0, 16, 1, 17 and so on up to 7, 23. Adding 8
        // gives 8, 24 up to 15, 31 for the second register.
        const reg low = _mm512_set_epi32(23, 7, 22, 6, 21, 5, 20, 4, 19, 3, 18, 2, 17, 1, 16, 0);
        _mm512_storeu_si512(at, _mm512_permutex2var_epi32(first, low, second));
        _mm512_storeu_si512(
            at + 1,
            _mm512_permutex2var_epi32(first, _mm512_add_epi32(low, _mm512_set1_epi32(8)), second));
    }
    static reg slli16(reg a)
    {
        return _mm512_maskz_slli_epi32(all, a, 16);
    }
    static reg srai16(reg a)
    {
        return _mm512_maskz_srai_epi32(all, a, 16);
    }
    static reg srli3(reg a)
    {
        return _mm512_maskz_srli_epi32(all, a, 3);
    }
    static reg sra(reg a, __m128i c)
    {
        return _mm512_maskz_sra_epi32(all, a, c);
    }
    static reg sll(reg a, __m128i c)
    {
        return _mm512_maskz_sll_epi32(all, a, c);
    }
    static reg add(reg a, reg b)
    {
        return _mm512_add_epi32(a, b);
    }
    static reg sub(reg a, reg b)
    {
        return _mm512_sub_epi32(a, b);
    }
    static reg bitand_(reg a, reg b)
    {
        return _mm512_and_si512(a, b);
    }
    static reg bitor_(reg a, reg b)
    {
        return _mm512_or_si512(a, b);
    }
    static reg bitxor(reg a, reg b)
    {
        return _mm512_xor_si512(a, b);
    }
    static reg max32(reg a, reg b)
    {
        return _mm512_maskz_max_epi32(all, a, b);
    }
    static reg exponent(reg a)
    {
        return _mm512_maskz_srli_epi32(all, _mm512_castps_si512(_mm512_maskz_cvtepi32_ps(all, a)),
                                       23);
    }
    static reg zero_where_zero(reg x, reg v)
    {
        // The test sets a mask bit where x is not 0, and the masked move zeroes the other lanes.
        return _mm512_maskz_mov_epi32(_mm512_test_epi32_mask(x, x), v);
    }
    static uint32_t sum(reg v)
    {
        return lanes256::sum(_mm256_add_epi32(_mm512_maskz_extracti64x4_epi64(0xF, v, 0),
                                              _mm512_maskz_extracti64x4_epi64(0xF, v, 1)));
    }
    static unsigned any(reg v)
    {
        return lanes256::any(_mm256_or_si256(_mm512_maskz_extracti64x4_epi64(0xF, v, 0),
                                             _mm512_maskz_extracti64x4_epi64(0xF, v, 1)));
    }
};
#endif

} // namespace

#endif
