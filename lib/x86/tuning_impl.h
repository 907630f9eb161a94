// The SSE2 kernels of the tuned pricing, for each file that compiles them with its own set's
// flags: the SSE2 set, and sets above it that keep some of them (in their VEX forms).
#ifndef SORVANE_LIB_X86_TUNING_IMPL_H
#define SORVANE_LIB_X86_TUNING_IMPL_H

#include <emmintrin.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "tuning_clip_line.h"
#include "tuning_kernels.h"

namespace sorvane
{

namespace
{

using clipping::chunk_candidates;
using clipping::clip_depth;

// Widths by the width rule of eight precincts in 16-bit lanes, at the shift whose rounding
// offset is add: lo + add cannot leave 16 signed bits, hi + add cannot leave 16 unsigned
// ones. The width is the float exponent of 2m + 1.
inline __m128i widths16(__m128i lo, __m128i hi, __m128i add, __m128i shift)
{
    const __m128i zero = _mm_setzero_si128();
    const __m128i lq = _mm_sra_epi16(_mm_add_epi16(lo, add), shift);
    const __m128i hq = _mm_srl_epi16(_mm_add_epi16(hi, add), shift);
    const __m128i m = _mm_max_epi16(hq, _mm_xor_si128(lq, _mm_set1_epi16(-1)));
    const __m128i m2 = _mm_add_epi16(_mm_add_epi16(m, m), _mm_set1_epi16(1));
    const __m128i bias = _mm_set1_epi32(127 - 1);
    const auto exponent = [&](__m128i v) {
        return _mm_sub_epi32(_mm_srli_epi32(_mm_castps_si128(_mm_cvtepi32_ps(v)), 23), bias);
    };
    // 2m + 1 is below 2^16, so it widens to 32 bits unsigned.
    const __m128i e = _mm_packs_epi32(exponent(_mm_unpacklo_epi16(m2, zero)),
                                      exponent(_mm_unpackhi_epi16(m2, zero)));
    return _mm_andnot_si128(_mm_cmpeq_epi16(_mm_or_si128(lq, hq), zero), e);
}

// code_bits of eight pairs of widths p, w in 16-bit lanes.
inline __m128i code_bits16(__m128i p, __m128i w)
{
    const __m128i zero = _mm_setzero_si128(), one = _mm_set1_epi16(1), fifteen = _mm_set1_epi16(15);
    const __m128i pred = _mm_and_si128(_mm_or_si128(p, _mm_srli_epi16(w, 4)), fifteen);
    const __m128i d = _mm_sub_epi16(_mm_and_si128(w, fifteen), pred);
    const __m128i dist = _mm_max_epi16(d, _mm_sub_epi16(zero, d));
    const __m128i plain = _mm_or_si128(_mm_cmpeq_epi16(dist, zero), _mm_cmpeq_epi16(pred, zero));
    return _mm_add_epi16(_mm_add_epi16(dist, one), _mm_andnot_si128(plain, one));
}

inline __m128i load16(const int16_t *p)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}

// Calls pass(std::integral_constant<unsigned, N>{}, q) for runs of N shifts from q, up to
// four at a time, that cover first to last.
template <typename Pass> inline void shifts_by_four(uint32_t first, uint32_t last, Pass pass)
{
    uint32_t q = first;
    for (; q + 3 <= last; q += 4)
        pass(std::integral_constant<unsigned, 4>{}, q);
    if (last - q == 2)
        pass(std::integral_constant<unsigned, 3>{}, q);
    else if (last - q == 1)
        pass(std::integral_constant<unsigned, 2>{}, q);
    else if (q == last)
        pass(std::integral_constant<unsigned, 1>{}, q);
}

// The samples of x from bulk to n in rest, which holds zeros after them, or null when there
// are none.
template <size_t Room>
inline const int16_t *tail_copy(const int16_t *x, uint32_t bulk, uint32_t n, int16_t (&rest)[Room])
{
    if (bulk == n)
        return nullptr;
    std::memcpy(rest, x + bulk, (n - bulk) * sizeof(int16_t));
    return rest;
}

// The 64-bit sums of the low and of the high two 32-bit lanes of v, as unsigned, added into
// acc.
inline __m128i widen_into(__m128i acc, __m128i v)
{
    const __m128i zero = _mm_setzero_si128();
    return _mm_add_epi64(acc,
                         _mm_add_epi64(_mm_unpacklo_epi32(v, zero), _mm_unpackhi_epi32(v, zero)));
}

// The sum of the two 64-bit lanes of v.
inline uint64_t lanes_sum(__m128i v)
{
    return static_cast<uint64_t>(_mm_cvtsi128_si64(v)) +
           static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(v, v)));
}

// The four 32-bit lanes of v as unsigned, widened and added into a 64-bit sum.
inline uint64_t widened_sum(__m128i v)
{
    return lanes_sum(widen_into(_mm_setzero_si128(), v));
}

template <bool largest> inline __m128i best(__m128i a, __m128i b)
{
    return largest ? _mm_max_epi16(a, b) : _mm_min_epi16(a, b);
}

// The low (or high) halves of a and b interleaved in units of bits bits.
template <unsigned bits, bool high> inline __m128i interleave(__m128i a, __m128i b)
{
    if (bits == 16)
        return high ? _mm_unpackhi_epi16(a, b) : _mm_unpacklo_epi16(a, b);
    if (bits == 32)
        return high ? _mm_unpackhi_epi32(a, b) : _mm_unpacklo_epi32(a, b);
    return high ? _mm_unpackhi_epi64(a, b) : _mm_unpacklo_epi64(a, b);
}

// The lanes of eight precincts, each over its eight lanes, reduced to one lane per precinct
// in precinct order: halves against halves, then quarters, then eighths.
template <bool largest> inline __m128i across_precincts(const __m128i (&v)[8])
{
    __m128i h[4], q[2];
    for (unsigned j = 0; j < 4; j++)
        h[j] = best<largest>(interleave<16, false>(v[2 * j], v[2 * j + 1]),
                             interleave<16, true>(v[2 * j], v[2 * j + 1]));
    for (unsigned j = 0; j < 2; j++)
        q[j] = best<largest>(interleave<32, false>(h[2 * j], h[2 * j + 1]),
                             interleave<32, true>(h[2 * j], h[2 * j + 1]));
    return best<largest>(interleave<64, false>(q[0], q[1]), interleave<64, true>(q[0], q[1]));
}

inline void store16(int16_t *p, __m128i v)
{
    _mm_storeu_si128(reinterpret_cast<__m128i *>(p), v);
}

// Eight precincts at a time: each lane keeps the largest and smallest of its samples, the
// precinct's are then among its lanes', and the lanes of the eight are reduced together.
// Precincts past the end read as zeros. The usual steps get loops of known length (Step; 0
// for any other).
template <uint32_t Step>
void extremes_by_eight(const int16_t *x, uint32_t precincts, uint32_t length, int16_t *lo,
                       int16_t *hi, __m128i &all_lo, __m128i &all_hi)
{
    const uint32_t step = Step ? Step : length;
    const __m128i zero = _mm_setzero_si128();
    for (uint32_t p = 0; p < precincts; p += 8) {
        __m128i most[8], least[8];
        for (uint32_t j = 0; j < 8; j++) {
            if (p + j >= precincts) {
                most[j] = least[j] = zero;
                continue;
            }
            const int16_t *s = x + size_t{p + j} * step;
            __m128i m = load16(s), n = m;
            for (uint32_t i = 8; i < step; i += 8) {
                const __m128i v = load16(s + i);
                m = _mm_max_epi16(m, v);
                n = _mm_min_epi16(n, v);
            }
            most[j] = m;
            least[j] = n;
        }
        const __m128i h = _mm_max_epi16(across_precincts<true>(most), zero);
        const __m128i l = _mm_min_epi16(across_precincts<false>(least), zero);
        store16(hi + p, h);
        store16(lo + p, l);
        all_hi = _mm_max_epi16(all_hi, h);
        all_lo = _mm_min_epi16(all_lo, l);
    }
}

// The even and the odd lanes of a then b, each in order.
inline void deinterleave(__m128i a, __m128i b, __m128i &even, __m128i &odd)
{
    even = _mm_packs_epi32(_mm_srai_epi32(_mm_slli_epi32(a, 16), 16),
                           _mm_srai_epi32(_mm_slli_epi32(b, 16), 16));
    odd = _mm_packs_epi32(_mm_srai_epi32(a, 16), _mm_srai_epi32(b, 16));
}

// Steps of 1, 2 and 4, eight precincts at a time in whole vectors: their samples are split
// into even and odd lanes, which are joined, once for a step of 2 and twice for 4.
void short_extremes(const int16_t *x, uint32_t bulk, uint32_t step, int16_t *lo, int16_t *hi,
                    __m128i &all_lo, __m128i &all_hi)
{
    const __m128i zero = _mm_setzero_si128();
    for (uint32_t p = 0; p < bulk; p += 8, x += 8 * step) {
        __m128i most = load16(x), least = most;
        if (step == 2) {
            __m128i e, o;
            deinterleave(load16(x), load16(x + 8), e, o);
            most = _mm_max_epi16(e, o);
            least = _mm_min_epi16(e, o);
        } else if (step == 4) {
            __m128i e0, o0, e1, o1, fa, fb, sa, sb;
            deinterleave(load16(x), load16(x + 8), e0, o0);
            deinterleave(load16(x + 16), load16(x + 24), e1, o1);
            // Each half of a precinct, its first two samples and its last two, as its larger
            // sample and its smaller one; then the halves joined.
            deinterleave(_mm_max_epi16(e0, o0), _mm_max_epi16(e1, o1), fa, fb);
            deinterleave(_mm_min_epi16(e0, o0), _mm_min_epi16(e1, o1), sa, sb);
            most = _mm_max_epi16(fa, fb);
            least = _mm_min_epi16(sa, sb);
        }
        const __m128i h = _mm_max_epi16(most, zero), l = _mm_min_epi16(least, zero);
        store16(hi + p, h);
        store16(lo + p, l);
        all_hi = _mm_max_epi16(all_hi, h);
        all_lo = _mm_min_epi16(all_lo, l);
    }
}

// The largest (or smallest) of the eight lanes of v.
template <bool largest> inline int16_t across_lanes(__m128i v)
{
    v = best<largest>(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2)));
    v = best<largest>(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(2, 3, 0, 1)));
    v = best<largest>(v, _mm_srli_epi32(v, 16));
    return static_cast<int16_t>(_mm_cvtsi128_si32(v));
}

void extremes_sse2(const int16_t *x, uint32_t precincts, uint32_t step, int16_t *lo, int16_t *hi,
                   int16_t *ends)
{
    __m128i all_lo = _mm_setzero_si128(), all_hi = all_lo;
    if (step < 8) {
        const uint32_t bulk = precincts & ~7u;
        short_extremes(x, bulk, step, lo, hi, all_lo, all_hi);
        if (bulk < precincts) {
            // The last precincts from a copy with zeros after them, so that the extremes are
            // all stored as whole vectors, which the loads of the pricing that follows take
            // straight from the stores.
            alignas(16) int16_t tail[8 * 4] = {};
            std::memcpy(tail, x + size_t{bulk} * step,
                        size_t{precincts - bulk} * step * sizeof(int16_t));
            short_extremes(tail, 8, step, lo + bulk, hi + bulk, all_lo, all_hi);
        }
    } else if (step == 8) {
        extremes_by_eight<8>(x, precincts, step, lo, hi, all_lo, all_hi);
    } else if (step == 16) {
        extremes_by_eight<16>(x, precincts, step, lo, hi, all_lo, all_hi);
    } else if (step == 32) {
        extremes_by_eight<32>(x, precincts, step, lo, hi, all_lo, all_hi);
    } else {
        extremes_by_eight<0>(x, precincts, step, lo, hi, all_lo, all_hi);
    }
    ends[0] = across_lanes<false>(all_lo);
    ends[1] = across_lanes<true>(all_hi);
}

inline int16_t saturated(int32_t v)
{
    return static_cast<int16_t>(std::clamp<int32_t>(v, INT16_MIN, INT16_MAX));
}

// Eight samples at a time in 16-bit lanes. Rounding s to a multiple r of 2^q leaves
// e = ((s + add) mod 2^q) - add, exact however s + add wraps; as the ends are multiples of
// 2^q, rounding and then clamping equals clamping and then rounding, so a sample's distance
// to its end is s - c + e(c) with c the sample clamped to the ends, which never leaves 16
// bits (an end beyond 16 bits clamps nothing a 16-bit sample can pass). Each pair of
// squares is at most 2^31 and widened before it is added, unless narrow: then the distances
// are below 2^14 and at most eight vectors' pairs add up in 32 bits.
struct costs128 {
    template <uint32_t M, bool narrow>
    static void of(const int16_t *x, uint32_t n, uint32_t q, const int32_t *bottom,
                   const int32_t *top, int64_t *costs);
};

template <uint32_t M, bool narrow>
void costs128::of(const int16_t *x, uint32_t n, uint32_t q, const int32_t *bottom,
                  const int32_t *top, int64_t *costs)
{
    const uint32_t bulk = n & ~7u;
    const __m128i add = _mm_set1_epi16(static_cast<int16_t>(q ? (1 << (q - 1)) - 1 : 0));
    const __m128i mask = _mm_set1_epi16(static_cast<int16_t>((1u << q) - 1));
    __m128i tops[M], bottoms[M], sums[M], rounding = _mm_setzero_si128();
    for (uint32_t k = 0; k < M; k++) {
        tops[k] = _mm_set1_epi16(saturated(top[k]));
        bottoms[k] = _mm_set1_epi16(saturated(bottom[k]));
        sums[k] = _mm_setzero_si128();
    }
    const auto error = [&](__m128i v) {
        return _mm_sub_epi16(_mm_and_si128(_mm_add_epi16(v, add), mask), add);
    };
    const auto into = [](__m128i acc, __m128i v) {
        return narrow ? _mm_add_epi32(acc, v) : widen_into(acc, v);
    };
    const auto eight = [&](__m128i v) {
        const __m128i e = error(v);
        rounding = into(rounding, _mm_madd_epi16(e, e));
        for (uint32_t k = 0; k < M; k++) {
            const __m128i c = _mm_min_epi16(_mm_max_epi16(v, bottoms[k]), tops[k]);
            const __m128i d = _mm_add_epi16(_mm_sub_epi16(v, c), error(c));
            sums[k] = into(sums[k], _mm_madd_epi16(d, d));
        }
    };
    for (uint32_t i = 0; i < bulk; i += 8)
        eight(load16(x + i));
    // A 0 rounds to itself and lies within every pair of ends, so the last samples go
    // through with 0s after them.
    if (bulk < n) {
        alignas(16) int16_t last[8] = {};
        std::memcpy(last, x + bulk, (n - bulk) * sizeof(int16_t));
        eight(_mm_load_si128(reinterpret_cast<const __m128i *>(last)));
    }
    const auto total = [](__m128i v) { return narrow ? widened_sum(v) : lanes_sum(v); };
    const int64_t rounded = static_cast<int64_t>(total(rounding));
    for (uint32_t k = 0; k < M; k++)
        costs[k] = static_cast<int64_t>(total(sums[k])) - rounded;
}

// The clip costs of a band line at m = 1 to 3 pairs of ends, by one width's kernel (Costs::of);
// its sums stay in 32 bits where 64 samples or fewer below 2^13 cannot overflow them.
template <typename Costs, bool narrow>
void costs_by_count(const int16_t *x, uint32_t n, uint32_t q, uint32_t m, const int32_t *bottom,
                    const int32_t *top, int64_t *costs)
{
    if (m == 1)
        Costs::template of<1, narrow>(x, n, q, bottom, top, costs);
    else if (m == 2)
        Costs::template of<2, narrow>(x, n, q, bottom, top, costs);
    else if (m == 3)
        Costs::template of<3, narrow>(x, n, q, bottom, top, costs);
}

// Whether the clip costs of n samples of at most magnitude at shift q stay in 32-bit sums.
inline bool narrow_costs(uint32_t n, uint32_t q, uint32_t magnitude)
{
    return n <= 64 && magnitude + (1u << q) < 8192;
}

template <typename Costs>
void clip_costs_with(const int16_t *x, uint32_t n, uint32_t q, uint32_t m, const int32_t *bottom,
                     const int32_t *top, uint32_t magnitude, int64_t *costs)
{
    if (narrow_costs(n, q, magnitude))
        costs_by_count<Costs, true>(x, n, q, m, bottom, top, costs);
    else
        costs_by_count<Costs, false>(x, n, q, m, bottom, top, costs);
}

void clip_costs_sse2(const int16_t *x, uint32_t n, uint32_t q, uint32_t m, const int32_t *bottom,
                     const int32_t *top, uint32_t magnitude, int64_t *costs)
{
    clip_costs_with<costs128>(x, n, q, m, bottom, top, magnitude, costs);
}

// The candidates of eight precincts (chunk-relative from g), by their extremes: clipping the
// other samples only adds error, so one whose bytes are worth no more than clipping the
// extremes alone costs cannot gain. The gain is compared in floats with a margin far beyond
// their rounding, so a candidate that can gain always passes.
inline void eight_candidates(chunk_candidates &c, uint32_t g, uint32_t base, uint32_t n,
                             const int16_t *lo, const int16_t *hi, uint32_t q,
                             uint32_t samples_log2, __m128 per_bit)
{
    const __m128i zero = _mm_setzero_si128();
    const __m128i width = load16(c.w + g + 1);
    if (_mm_movemask_epi8(_mm_cmpeq_epi16(width, zero)) == 0xFFFF)
        return;
    const __m128i prev = load16(c.w + g), next = load16(c.w + g + 2);
    // The last precinct of the band has no code after it.
    const __m128i index = _mm_add_epi16(_mm_set1_epi16(static_cast<int16_t>(base + g)),
                                        _mm_set_epi16(7, 6, 5, 4, 3, 2, 1, 0));
    const __m128i has_next = _mm_xor_si128(
        _mm_cmpeq_epi16(index, _mm_set1_epi16(static_cast<int16_t>(n - 1))), _mm_set1_epi16(-1));
    const __m128i data_shift = _mm_cvtsi32_si128(static_cast<int>(samples_log2));
    const auto data = [&](__m128i v) {
        return _mm_slli_epi16(
            _mm_srli_epi16(_mm_add_epi16(_mm_sll_epi16(v, data_shift), _mm_set1_epi16(7)), 3), 3);
    };
    const auto codes = [&](__m128i v) {
        return _mm_add_epi16(code_bits16(prev, v), _mm_and_si128(has_next, code_bits16(v, next)));
    };
    const __m128i before = _mm_add_epi16(data(width), codes(width));
    // The extremes, their roundings and the squared errors of those, in floats.
    const __m128i add = _mm_set1_epi32(q ? (1 << (q - 1)) - 1 : 0);
    const __m128i shift = _mm_cvtsi32_si128(static_cast<int>(q));
    const __m128i l16 = load16(lo + g), h16 = load16(hi + g);
    __m128 hf[2], lf[2], rhf[2], rlf[2], ehf[2], elf[2];
    for (int j = 0; j < 2; j++) {
        const __m128i h32 = _mm_srai_epi32(
                          j ? _mm_unpackhi_epi16(h16, h16) : _mm_unpacklo_epi16(h16, h16), 16),
                      l32 = _mm_srai_epi32(
                          j ? _mm_unpackhi_epi16(l16, l16) : _mm_unpacklo_epi16(l16, l16), 16);
        const __m128i rh = _mm_sll_epi32(_mm_sra_epi32(_mm_add_epi32(h32, add), shift), shift);
        const __m128i rl = _mm_sll_epi32(_mm_sra_epi32(_mm_add_epi32(l32, add), shift), shift);
        hf[j] = _mm_cvtepi32_ps(h32);
        lf[j] = _mm_cvtepi32_ps(l32);
        rhf[j] = _mm_cvtepi32_ps(rh);
        rlf[j] = _mm_cvtepi32_ps(rl);
        const __m128 dh = _mm_sub_ps(hf[j], rhf[j]), dl = _mm_sub_ps(lf[j], rlf[j]);
        ehf[j] = _mm_mul_ps(dh, dh);
        elf[j] = _mm_mul_ps(dl, dl);
    }
    const __m128 quantum = _mm_set1_ps(static_cast<float>(1 << q));
    for (uint32_t k = 1; k <= clip_depth; k++) {
        const __m128i v = _mm_sub_epi16(width, _mm_set1_epi16(static_cast<int16_t>(k)));
        const __m128i valid = _mm_cmpgt_epi16(width, _mm_set1_epi16(static_cast<int16_t>(k - 1)));
        const __m128i saved = _mm_sub_epi16(before, _mm_add_epi16(data(v), codes(v)));
        __m128i pass[2];
        for (int j = 0; j < 2; j++) {
            const __m128i v32 =
                _mm_srai_epi32(j ? _mm_unpackhi_epi16(v, v) : _mm_unpacklo_epi16(v, v), 16);
            const __m128i s32 = _mm_srai_epi32(
                j ? _mm_unpackhi_epi16(saved, saved) : _mm_unpacklo_epi16(saved, saved), 16);
            _mm_storeu_si128(reinterpret_cast<__m128i *>(c.saved[k - 1] + g + 4 * j), s32);
            // The ends of width v: 2^(v + q - 1) from its float exponent; both 0 at width 0.
            const __m128 positive = _mm_castsi128_ps(_mm_cmpgt_epi32(v32, _mm_setzero_si128()));
            const __m128 t = _mm_and_ps(
                positive, _mm_castsi128_ps(_mm_slli_epi32(
                              _mm_add_epi32(v32, _mm_set1_epi32(static_cast<int>(q) + 126)), 23)));
            const __m128 top = _mm_and_ps(positive, _mm_sub_ps(t, quantum));
            const __m128 bottom = _mm_sub_ps(_mm_setzero_ps(), t);
            const __m128 dt = _mm_sub_ps(hf[j], top), db = _mm_sub_ps(lf[j], bottom);
            const __m128 above =
                _mm_and_ps(_mm_cmpgt_ps(rhf[j], top), _mm_sub_ps(_mm_mul_ps(dt, dt), ehf[j]));
            const __m128 below =
                _mm_and_ps(_mm_cmplt_ps(rlf[j], bottom), _mm_sub_ps(_mm_mul_ps(db, db), elf[j]));
            pass[j] = _mm_castps_si128(
                _mm_cmpgt_ps(_mm_mul_ps(per_bit, _mm_cvtepi32_ps(s32)), _mm_add_ps(above, below)));
        }
        const __m128i ok = _mm_and_si128(valid, _mm_packs_epi32(pass[0], pass[1]));
        c.cand[k - 1] |=
            uint64_t{static_cast<uint32_t>(_mm_movemask_epi8(_mm_packs_epi16(ok, zero)))} << g;
    }
}

// The SSE2 parts of the clipping: candidates found eight at a time by their extremes.
struct sse2_clipping {
    static void chunk_widths(chunk_candidates &c, const int16_t *lo, const int16_t *hi,
                             uint32_t len, uint32_t q, int16_t *clo, int16_t *chi)
    {
        const __m128i add = _mm_set1_epi16(static_cast<int16_t>(q ? (1 << (q - 1)) - 1 : 0));
        const __m128i shift = _mm_cvtsi32_si128(static_cast<int>(q));
        for (uint32_t g = 0; g < len; g += 8) {
            const __m128i l = load16(lo + g), h = load16(hi + g);
            store16(clo + g, l);
            store16(chi + g, h);
            store16(c.w + g + 1, widths16(l, h, add, shift));
        }
    }
    // The candidates of a chunk of len precincts from base that may gain, with the bits they
    // save (more may pass than can gain, never fewer).
    static void candidates(chunk_candidates &c, uint32_t base, uint32_t len, uint32_t n,
                           const int16_t *lo, const int16_t *hi, uint32_t q, uint32_t samples_log2,
                           double per_byte)
    {
        // The bits saved stay within 16-bit lanes up to precincts of 2^10 samples.
        if (samples_log2 > 10)
            return clipping::all_candidates(c, base, len, n, samples_log2);
        for (uint32_t k = 0; k < clip_depth; k++)
            c.cand[k] = 0;
        // A byte's worth a bit, rounded up by far more than the floats round.
        const __m128 per_bit = _mm_set1_ps(static_cast<float>(per_byte / 8 * (1 + 1.0 / 1024)));
        for (uint32_t g = 0; g < len; g += 8)
            eight_candidates(c, g, base, n, lo, hi, q, samples_log2, per_bit);
    }
    static void costs(const int16_t *x, uint32_t n, uint32_t q, uint32_t m, const int32_t *bottom,
                      const int32_t *top, uint32_t magnitude, int64_t *costs)
    {
        clip_costs_sse2(x, n, q, m, bottom, top, magnitude, costs);
    }
};

void clamp_samples(int16_t *v, uint32_t n, int16_t lo, int16_t hi)
{
    uint32_t i = 0;
    const __m128i l = _mm_set1_epi16(lo), h = _mm_set1_epi16(hi);
    for (; i + 8 <= n; i += 8)
        store16(v + i, _mm_min_epi16(_mm_max_epi16(load16(v + i), l), h));
    for (; i < n; i++)
        v[i] = std::clamp(v[i], lo, hi);
}

// The precincts whose extremes differ are found eight at a time.
void clamp_clipped_sse2(int16_t *band, uint32_t step, uint32_t n, uint32_t q, const int16_t *lo,
                        const int16_t *hi, const int16_t *clo, const int16_t *chi)
{
    const int32_t add = q ? (1 << (q - 1)) - 1 : 0;
    for (uint32_t p = 0; p < n; p += 8) {
        const __m128i same = _mm_and_si128(_mm_cmpeq_epi16(load16(lo + p), load16(clo + p)),
                                           _mm_cmpeq_epi16(load16(hi + p), load16(chi + p)));
        for (uint32_t bits =
                 ~static_cast<uint32_t>(_mm_movemask_epi8(_mm_packs_epi16(same, same))) & 0xFF;
             bits; bits &= bits - 1) {
            const uint32_t k = p + static_cast<uint32_t>(__builtin_ctz(bits));
            clamp_samples(band + size_t{k} * step, step, static_cast<int16_t>((lo[k] + add) >> q),
                          static_cast<int16_t>((hi[k] + add) >> q));
        }
    }
}

} // namespace

} // namespace sorvane

#endif
