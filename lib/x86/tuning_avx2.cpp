// The AVX2 kernels of the tuned pricing: the loops over a band's samples take sixteen at a
// time (thirty-two for the errors of fine shifts), those over its precincts' extremes sixteen
// precincts; the other slots are the SSE2 kernels in their VEX forms.
#include <immintrin.h>

#include "x86/tuning_impl.h"

namespace sorvane
{

namespace
{

inline __m256i load256(const int16_t *p)
{
    return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
}

// The 64-bit sums of the 32-bit lanes of v, as unsigned, pairwise added into acc.
inline __m256i widen_into256(__m256i acc, __m256i v)
{
    const __m256i zero = _mm256_setzero_si256();
    return _mm256_add_epi64(
        acc, _mm256_add_epi64(_mm256_unpacklo_epi32(v, zero), _mm256_unpackhi_epi32(v, zero)));
}

// The sum of the four 64-bit lanes of v.
inline uint64_t lanes_sum256(__m256i v)
{
    const __m128i s = _mm_add_epi64(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    return static_cast<uint64_t>(_mm_cvtsi128_si64(s)) +
           static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(s, s)));
}

inline uint64_t widened_sum256(__m256i v)
{
    return lanes_sum256(widen_into256(_mm256_setzero_si256(), v));
}

// Sixteen samples at a time, up to four shifts per pass over them: a distance is at most
// 2^13, so a lane pair's squares add up in 32 bits for 16 rounds before they are widened.
// The last samples come from tail, a copy with zeros after them, which round to themselves.
template <unsigned N>
void errors_pass256(const int16_t *x, uint32_t bulk, const int16_t *tail, uint32_t q0,
                    uint64_t *errors)
{
    __m256i mask[N], step[N];
    for (uint32_t j = 0; j < N; j++) {
        mask[j] = _mm256_set1_epi16(static_cast<int16_t>((1 << (q0 + j)) - 1));
        step[j] = _mm256_set1_epi16(static_cast<int16_t>(1 << (q0 + j)));
    }
    uint64_t sum[N] = {};
    __m256i acc[N] = {};
    const auto sixteen = [&](__m256i v) {
        for (uint32_t j = 0; j < N; j++) {
            const __m256i r = _mm256_and_si256(v, mask[j]);
            const __m256i e = _mm256_min_epi16(r, _mm256_sub_epi16(step[j], r));
            acc[j] = _mm256_add_epi32(acc[j], _mm256_madd_epi16(e, e));
        }
    };
    for (uint32_t i = 0; i < bulk;) {
        const uint32_t end = bulk - i > 256 ? i + 256 : bulk;
        for (; i < end; i += 16)
            sixteen(load256(x + i));
        for (uint32_t j = 0; j < N; j++) {
            sum[j] += widened_sum256(acc[j]);
            acc[j] = _mm256_setzero_si256();
        }
    }
    if (tail) {
        sixteen(_mm256_load_si256(reinterpret_cast<const __m256i *>(tail)));
        for (uint32_t j = 0; j < N; j++)
            sum[j] += widened_sum256(acc[j]);
    }
    for (uint32_t j = 0; j < N; j++)
        errors[q0 + j] = sum[j];
}

void word_errors(const int16_t *x, uint32_t n, uint32_t first, uint32_t last, uint64_t *errors)
{
    const uint32_t bulk = n & ~15u;
    alignas(32) int16_t rest[16] = {};
    const int16_t *tail = tail_copy(x, bulk, n, rest);
    shifts_by_four(first, last, [&](auto count, uint32_t q) {
        errors_pass256<decltype(count)::value>(x, bulk, tail, q, errors);
    });
}

// The shifts up to 7 in 8-bit lanes, thirty-two samples at a time: a sample's distance to a
// multiple of 2^q depends only on its low q bits, so its low byte stands for it (their
// order within the vector does not matter for a sum), and a distance is at most 64, so its
// square and its neighbour's add up within 16 bits.
constexpr uint32_t byte_shifts = 7;

template <unsigned N>
void byte_errors_pass(const int16_t *x, uint32_t bulk, const int16_t *tail, uint32_t q0,
                      uint64_t *errors)
{
    __m256i mask[N], step[N], acc[N];
    for (uint32_t j = 0; j < N; j++) {
        mask[j] = _mm256_set1_epi8(static_cast<char>((1 << (q0 + j)) - 1));
        step[j] = _mm256_set1_epi8(static_cast<char>(1 << (q0 + j)));
        acc[j] = _mm256_setzero_si256();
    }
    const __m256i low = _mm256_set1_epi16(0xFF), one = _mm256_set1_epi16(1);
    const auto thirty_two = [&](const int16_t *p) {
        const __m256i v = _mm256_packus_epi16(_mm256_and_si256(load256(p), low),
                                              _mm256_and_si256(load256(p + 16), low));
        for (uint32_t j = 0; j < N; j++) {
            const __m256i r = _mm256_and_si256(v, mask[j]);
            const __m256i e = _mm256_min_epu8(r, _mm256_sub_epi8(step[j], r));
            // Each 32-bit lane gains at most four squares of at most 2^12 a round, so a
            // line of any width the codec takes sums within 32 bits.
            acc[j] = _mm256_add_epi32(acc[j], _mm256_madd_epi16(_mm256_maddubs_epi16(e, e), one));
        }
    };
    for (uint32_t i = 0; i < bulk; i += 32)
        thirty_two(x + i);
    if (tail)
        thirty_two(tail);
    for (uint32_t j = 0; j < N; j++)
        errors[q0 + j] = widened_sum256(acc[j]);
}

void errors_avx2(const int16_t *x, uint32_t n, uint32_t first, uint32_t last, uint64_t *errors)
{
    if (first <= byte_shifts) {
        const uint32_t bulk = n & ~31u, top = last < byte_shifts ? last : byte_shifts;
        alignas(32) int16_t rest[32] = {};
        const int16_t *tail = tail_copy(x, bulk, n, rest);
        shifts_by_four(first, top, [&](auto count, uint32_t q) {
            byte_errors_pass<decltype(count)::value>(x, bulk, tail, q, errors);
        });
        if (last <= byte_shifts)
            return;
        first = byte_shifts + 1;
    }
    word_errors(x, n, first, last, errors);
}

// The costs of M pairs of ends from the 32-bit sums of squares of each and of the rounding
// alone, in narrow sums: a sample's distance to its end is never below its rounding's, so
// each lane's difference is its own costs, and no cost of at most 64 samples whose distances
// stay below 2^13 reaches 2^32, so all M are added up together in 32 bits.
template <uint32_t M>
inline void narrow_costs256(const __m256i *sums, __m256i rounding, int64_t *costs)
{
    __m256i d[3] = {};
    for (uint32_t k = 0; k < M; k++)
        d[k] = _mm256_sub_epi32(sums[k], rounding);
    // Each half: the sums of d[0], d[1], d[2], d[2] over its four lanes.
    const __m256i h =
        _mm256_hadd_epi32(_mm256_hadd_epi32(d[0], d[1]), _mm256_hadd_epi32(d[2], d[2]));
    const __m128i t = _mm_add_epi32(_mm256_castsi256_si128(h), _mm256_extracti128_si256(h, 1));
    alignas(16) uint32_t total[4];
    _mm_store_si128(reinterpret_cast<__m128i *>(total), t);
    for (uint32_t k = 0; k < M; k++)
        costs[k] = total[k];
}

// Sixteen samples at a time, as the SSE2 kernel takes eight: the squared distances of a lane
// pair are at most 2^31 and widened before they are added, unless narrow: then the distances
// are below 2^14 and at most four vectors' pairs add up in 32 bits.
struct costs256 {
    template <uint32_t M, bool narrow>
    static void of(const int16_t *x, uint32_t n, uint32_t q, const int32_t *bottom,
                   const int32_t *top, int64_t *costs);
};

template <uint32_t M, bool narrow>
inline __attribute__((always_inline)) void costs256::of(const int16_t *x, uint32_t n, uint32_t q,
                                                        const int32_t *bottom, const int32_t *top,
                                                        int64_t *costs)
{
    const uint32_t bulk = n & ~15u;
    const __m256i add = _mm256_set1_epi16(static_cast<int16_t>(q ? (1 << (q - 1)) - 1 : 0));
    const __m256i mask = _mm256_set1_epi16(static_cast<int16_t>((1u << q) - 1));
    __m256i tops[M], bottoms[M], sums[M], rounding = _mm256_setzero_si256();
    for (uint32_t k = 0; k < M; k++) {
        tops[k] = _mm256_set1_epi16(saturated(top[k]));
        bottoms[k] = _mm256_set1_epi16(saturated(bottom[k]));
        sums[k] = _mm256_setzero_si256();
    }
    const auto error = [&](__m256i v) {
        return _mm256_sub_epi16(_mm256_and_si256(_mm256_add_epi16(v, add), mask), add);
    };
    const auto into = [](__m256i acc, __m256i v) {
        return narrow ? _mm256_add_epi32(acc, v) : widen_into256(acc, v);
    };
    const auto sixteen = [&](__m256i v) {
        const __m256i e = error(v);
        rounding = into(rounding, _mm256_madd_epi16(e, e));
        for (uint32_t k = 0; k < M; k++) {
            const __m256i c = _mm256_min_epi16(_mm256_max_epi16(v, bottoms[k]), tops[k]);
            const __m256i d = _mm256_add_epi16(_mm256_sub_epi16(v, c), error(c));
            sums[k] = into(sums[k], _mm256_madd_epi16(d, d));
        }
    };
    for (uint32_t i = 0; i < bulk; i += 16)
        sixteen(load256(x + i));
    // A 0 rounds to itself and lies within every pair of ends, so the last samples go
    // through with 0s after them (the eight of the smallest precincts clipped in one load).
    if (n - bulk == 8) {
        sixteen(
            _mm256_zextsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(x + bulk))));
    } else if (bulk < n) {
        alignas(32) int16_t last[16] = {};
        std::memcpy(last, x + bulk, (n - bulk) * sizeof(int16_t));
        sixteen(_mm256_load_si256(reinterpret_cast<const __m256i *>(last)));
    }
    if (narrow)
        return narrow_costs256<M>(sums, rounding, costs);
    const int64_t rounded = static_cast<int64_t>(lanes_sum256(rounding));
    for (uint32_t k = 0; k < M; k++)
        costs[k] = static_cast<int64_t>(lanes_sum256(sums[k])) - rounded;
}

void clip_costs_avx2(const int16_t *x, uint32_t n, uint32_t q, uint32_t m, const int32_t *bottom,
                     const int32_t *top, uint32_t magnitude, int64_t *costs)
{
    clip_costs_with<costs256>(x, n, q, m, bottom, top, magnitude, costs);
}

template <bool largest> inline __m256i best256(__m256i a, __m256i b)
{
    return largest ? _mm256_max_epi16(a, b) : _mm256_min_epi16(a, b);
}

// As across_precincts, in each half at once: the unpacks work within each half, so eight
// vectors that hold precinct j in their low half and precinct j + 8 in their high half reduce
// to the sixteen precincts' lanes in order.
template <bool largest> inline __m256i across_sixteen(const __m256i (&v)[8])
{
    __m256i h[4], q[2];
    for (unsigned j = 0; j < 4; j++)
        h[j] = best256<largest>(_mm256_unpacklo_epi16(v[2 * j], v[2 * j + 1]),
                                _mm256_unpackhi_epi16(v[2 * j], v[2 * j + 1]));
    for (unsigned j = 0; j < 2; j++)
        q[j] = best256<largest>(_mm256_unpacklo_epi32(h[2 * j], h[2 * j + 1]),
                                _mm256_unpackhi_epi32(h[2 * j], h[2 * j + 1]));
    return best256<largest>(_mm256_unpacklo_epi64(q[0], q[1]), _mm256_unpackhi_epi64(q[0], q[1]));
}

// Sixteen precincts of at least eight samples at a time: each lane keeps the largest and
// smallest of its samples, precincts j and j + 8 side by side, and the sixteen are reduced
// together. Precincts past the end read as zeros; where only eight are left before the
// padding ends, only they are stored. The usual steps get loops of known length (Step; 0 for
// any other).
template <uint32_t Step>
void extremes_by_sixteen(const int16_t *x, uint32_t precincts, uint32_t length, int16_t *lo,
                         int16_t *hi, int16_t *ends)
{
    const uint32_t step = Step ? Step : length, padded = extremes_padding(precincts);
    const __m256i zero = _mm256_setzero_si256();
    __m256i all_lo = zero, all_hi = zero;
    // The largest and smallest lanes of precinct p as one vector's halves; zeros past the end.
    const auto lanes = [&](uint32_t p, __m256i &most, __m256i &least) {
        if (p >= precincts) {
            most = least = zero;
            return;
        }
        const int16_t *s = x + size_t{p} * step;
        if (step == 8) {
            most = least =
                _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(s)));
            return;
        }
        most = least = load256(s);
        for (uint32_t i = 16; i < step; i += 16) {
            const __m256i v = load256(s + i);
            most = _mm256_max_epi16(most, v);
            least = _mm256_min_epi16(least, v);
        }
    };
    for (uint32_t p = 0; p < precincts; p += 16) {
        __m256i most[8], least[8];
        for (uint32_t j = 0; j < 8; j++) {
            __m256i ma, na, mb, nb;
            lanes(p + j, ma, na);
            lanes(p + j + 8, mb, nb);
            if (step == 8) {
                // Eight samples each: the two precincts are the halves.
                most[j] = least[j] = _mm256_permute2x128_si256(ma, mb, 0x20);
            } else {
                most[j] = _mm256_max_epi16(_mm256_permute2x128_si256(ma, mb, 0x20),
                                           _mm256_permute2x128_si256(ma, mb, 0x31));
                least[j] = _mm256_min_epi16(_mm256_permute2x128_si256(na, nb, 0x20),
                                            _mm256_permute2x128_si256(na, nb, 0x31));
            }
        }
        const __m256i h = _mm256_max_epi16(across_sixteen<true>(most), zero);
        const __m256i l = _mm256_min_epi16(across_sixteen<false>(least), zero);
        if (padded - p >= 16) {
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(hi + p), h);
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(lo + p), l);
        } else {
            store16(hi + p, _mm256_castsi256_si128(h));
            store16(lo + p, _mm256_castsi256_si128(l));
        }
        all_hi = _mm256_max_epi16(all_hi, h);
        all_lo = _mm256_min_epi16(all_lo, l);
    }
    ends[0] = across_lanes<false>(
        _mm_min_epi16(_mm256_castsi256_si128(all_lo), _mm256_extracti128_si256(all_lo, 1)));
    ends[1] = across_lanes<true>(
        _mm_max_epi16(_mm256_castsi256_si128(all_hi), _mm256_extracti128_si256(all_hi, 1)));
}

void extremes_avx2(const int16_t *x, uint32_t precincts, uint32_t step, int16_t *lo, int16_t *hi,
                   int16_t *ends)
{
    switch (step) {
    case 8:
        return extremes_by_sixteen<8>(x, precincts, step, lo, hi, ends);
    case 16:
        return extremes_by_sixteen<16>(x, precincts, step, lo, hi, ends);
    case 32:
        return extremes_by_sixteen<32>(x, precincts, step, lo, hi, ends);
    default:
        if (step < 8)
            return extremes_sse2(x, precincts, step, lo, hi, ends);
        return extremes_by_sixteen<0>(x, precincts, step, lo, hi, ends);
    }
}

// Widths by the width rule of sixteen precincts in 16-bit lanes, as widths16 takes eight.
inline __m256i widths256(__m256i lo, __m256i hi, __m256i add, __m128i shift)
{
    const __m256i zero = _mm256_setzero_si256();
    const __m256i lq = _mm256_sra_epi16(_mm256_add_epi16(lo, add), shift);
    const __m256i hq = _mm256_srl_epi16(_mm256_add_epi16(hi, add), shift);
    const __m256i m = _mm256_max_epi16(hq, _mm256_xor_si256(lq, _mm256_set1_epi16(-1)));
    const __m256i m2 = _mm256_add_epi16(_mm256_add_epi16(m, m), _mm256_set1_epi16(1));
    const __m256i bias = _mm256_set1_epi32(127 - 1);
    const auto exponent = [&](__m256i v) {
        return _mm256_sub_epi32(_mm256_srli_epi32(_mm256_castps_si256(_mm256_cvtepi32_ps(v)), 23),
                                bias);
    };
    // The unpacks and the pack work within each half alike, so the lanes keep their order.
    const __m256i e = _mm256_packs_epi32(exponent(_mm256_unpacklo_epi16(m2, zero)),
                                         exponent(_mm256_unpackhi_epi16(m2, zero)));
    return _mm256_andnot_si256(_mm256_cmpeq_epi16(_mm256_or_si256(lq, hq), zero), e);
}

// code_bits of sixteen pairs of widths p, w in 16-bit lanes.
inline __m256i code_bits256(__m256i p, __m256i w)
{
    const __m256i zero = _mm256_setzero_si256(), one = _mm256_set1_epi16(1),
                  fifteen = _mm256_set1_epi16(15);
    const __m256i pred = _mm256_and_si256(_mm256_or_si256(p, _mm256_srli_epi16(w, 4)), fifteen);
    const __m256i d = _mm256_sub_epi16(_mm256_and_si256(w, fifteen), pred);
    const __m256i dist = _mm256_abs_epi16(d);
    const __m256i plain =
        _mm256_or_si256(_mm256_cmpeq_epi16(dist, zero), _mm256_cmpeq_epi16(pred, zero));
    return _mm256_add_epi16(_mm256_add_epi16(dist, one), _mm256_andnot_si256(plain, one));
}

// Sixteen extremes from p; where only eight are left before the padding ends, those with
// zeros after them. They are read in halves, as the extremes kernel stores them, so that
// each load takes its data straight from a store still in flight.
inline __m256i load_extremes(const int16_t *p, uint32_t left)
{
    const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    if (left >= 16)
        return _mm256_inserti128_si256(_mm256_castsi128_si256(low),
                                       _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 8)),
                                       1);
    return _mm256_zextsi128_si256(low);
}

// Sixteens of extremes: blocks of them from lo and hi, padded to padded, of which Blocks (the
// usual lines have one or two) are held in registers; with Blocks 0, any number, each
// loaded where it is used. Only the last can hold lanes past n, whose codes valid drops.
template <unsigned Blocks> struct sixteens {
    const int16_t *lo, *hi;
    uint32_t blocks, padded;
    __m256i held_lo[Blocks ? Blocks : 1], held_hi[Blocks ? Blocks : 1], valid;

    sixteens(const int16_t *l, const int16_t *h, uint32_t n)
        : lo(l), hi(h), blocks(Blocks ? Blocks : (n + 15) / 16), padded(extremes_padding(n))
    {
        for (uint32_t b = 0; b < Blocks; b++) {
            held_lo[b] = load_extremes(lo + 16 * b, padded - 16 * b);
            held_hi[b] = load_extremes(hi + 16 * b, padded - 16 * b);
        }
        const __m256i last =
            _mm256_set1_epi16(static_cast<int16_t>(blocks ? 16 * (blocks - 1) : 0));
        valid = _mm256_cmpgt_epi16(
            _mm256_set1_epi16(static_cast<int16_t>(n)),
            _mm256_add_epi16(
                _mm256_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15), last));
    }
    __m256i low(uint32_t b) const
    {
        return Blocks ? held_lo[Blocks ? b : 0] : load_extremes(lo + 16 * b, padded - 16 * b);
    }
    __m256i high(uint32_t b) const
    {
        return Blocks ? held_hi[Blocks ? b : 0] : load_extremes(hi + 16 * b, padded - 16 * b);
    }
};

// The bytes of a band at shift q over its sixteens of extremes, with the OR of the widths in
// widest when with_widest: its sums and the width of the precinct before stay in registers.
template <bool with_widest, unsigned Blocks>
inline uint32_t bytes_at(const sixteens<Blocks> &x, uint32_t q, uint32_t samples_log2,
                         unsigned *widest)
{
    const __m256i zero = _mm256_setzero_si256(), one = _mm256_set1_epi16(1),
                  seven = _mm256_set1_epi16(7);
    const bool whole = samples_log2 >= 3;
    const __m128i data_shift = _mm_cvtsi32_si128(static_cast<int>(samples_log2));
    const __m256i add = _mm256_set1_epi16(static_cast<int16_t>(q ? (1 << (q - 1)) - 1 : 0));
    const __m128i shift = _mm_cvtsi32_si128(static_cast<int>(q));
    __m256i data = zero, codes = zero, carry = zero, wide = zero;
    for (uint32_t b = 0; b < x.blocks; b++) {
        const __m256i bits = widths256(x.low(b), x.high(b), add, shift);
        data = _mm256_add_epi16(
            data, whole ? bits
                        : _mm256_srli_epi16(
                              _mm256_add_epi16(_mm256_sll_epi16(bits, data_shift), seven), 3));
        if (with_widest)
            wide = _mm256_or_si256(wide, bits);
        // Each lane's width before: the lanes one up, across the halves, and the last lane
        // of the sixteen before into the first.
        const __m256i up =
            _mm256_alignr_epi8(bits, _mm256_permute2x128_si256(bits, bits, 0x08), 14);
        const __m256i prev = _mm256_or_si256(up, carry);
        carry = _mm256_srli_si256(_mm256_permute2x128_si256(bits, bits, 0x81), 14);
        const __m256i code = code_bits256(prev, bits);
        codes = _mm256_add_epi16(codes, b + 1 < x.blocks ? code : _mm256_and_si256(x.valid, code));
    }
    if (with_widest) {
        __m128i w = _mm_or_si128(_mm256_castsi256_si128(wide), _mm256_extracti128_si256(wide, 1));
        w = _mm_or_si128(w, _mm_srli_si128(w, 8));
        w = _mm_or_si128(w, _mm_srli_si128(w, 4));
        w = _mm_or_si128(w, _mm_srli_si128(w, 2));
        *widest = static_cast<unsigned>(_mm_cvtsi128_si32(w)) & 0xFFFF;
    }
    // Both sums at once: data in the even 64-bit lanes, codes in the odd ones.
    const __m256i d = _mm256_madd_epi16(data, one), c = _mm256_madd_epi16(codes, one);
    const __m256i s = _mm256_add_epi32(_mm256_unpacklo_epi64(d, c), _mm256_unpackhi_epi64(d, c));
    __m128i t = _mm_add_epi32(_mm256_castsi256_si128(s), _mm256_extracti128_si256(s, 1));
    t = _mm_add_epi32(t, _mm_shuffle_epi32(t, _MM_SHUFFLE(2, 3, 0, 1)));
    const uint32_t data_sum = static_cast<uint32_t>(_mm_cvtsi128_si32(t));
    const uint32_t code_sum =
        static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_shuffle_epi32(t, _MM_SHUFFLE(3, 2, 3, 2))));
    return (whole ? data_sum << (samples_log2 - 3) : data_sum) + (code_sum + 7) / 8;
}

// Each shift in turn, the extremes of the usual lines loaded once for all of them.
template <unsigned Blocks>
void rates_by_sixteen(const int16_t *lo, const int16_t *hi, uint32_t n, uint32_t shifts,
                      uint32_t samples_log2, uint32_t *rates)
{
    const sixteens<Blocks> x(lo, hi, n);
    for (uint32_t q = 0; q < shifts; q++)
        rates[q] = bytes_at<false>(x, q, samples_log2, nullptr);
}

void rates_avx2(const int16_t *lo, const int16_t *hi, uint32_t n, uint32_t shifts,
                uint32_t samples_log2, uint32_t *rates)
{
    if (n == 0 || n > 32)
        rates_by_sixteen<0>(lo, hi, n, shifts, samples_log2, rates);
    else if (n <= 16)
        rates_by_sixteen<1>(lo, hi, n, shifts, samples_log2, rates);
    else
        rates_by_sixteen<2>(lo, hi, n, shifts, samples_log2, rates);
}

uint32_t rate_avx2(const int16_t *lo, const int16_t *hi, uint32_t n, uint32_t q,
                   uint32_t samples_log2, unsigned *widest)
{
    return bytes_at<true>(sixteens<0>(lo, hi, n), q, samples_log2, widest);
}

// The candidates of sixteen precincts (chunk-relative from g) as eight_candidates finds them:
// the widths, their codes and the bits saved sixteen lanes wide, the floats eight lanes at a
// time, the same operations on the same values, so the same candidates. The chunk's widths
// are zero up to a whole sixteen, so precincts past its end are no candidates. Each lane's
// neighbours come from the sixteen widths in place, with the one before and the one after
// them read alone: a load across two of the stores that wrote the widths would wait for both.
inline void sixteen_candidates256(chunk_candidates &c, uint32_t g, uint32_t base, uint32_t n,
                                  const int16_t *lo, const int16_t *hi, uint32_t q,
                                  uint32_t samples_log2, __m256 per_bit)
{
    const __m256i zero = _mm256_setzero_si256();
    const __m256i width = load256(c.w + g + 1);
    // Two bits per lane of the precincts with data.
    const uint32_t live =
        ~static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi16(width, zero)));
    if (live == 0)
        return;
    const __m256i up = _mm256_alignr_epi8(width, _mm256_permute2x128_si256(width, width, 0x08), 14);
    const __m256i down =
        _mm256_alignr_epi8(_mm256_permute2x128_si256(width, width, 0x81), width, 2);
    const __m256i prev = _mm256_or_si256(
        up, _mm256_zextsi128_si256(_mm_cvtsi32_si128(static_cast<uint16_t>(c.w[g]))));
    const __m256i next = _mm256_or_si256(
        down, _mm256_slli_si256(_mm256_permute2x128_si256(zero,
                                                          _mm256_zextsi128_si256(_mm_cvtsi32_si128(
                                                              static_cast<uint16_t>(c.w[g + 17]))),
                                                          0x20),
                                14));
    // The last precinct of the band has no code after it.
    const __m256i index =
        _mm256_add_epi16(_mm256_set1_epi16(static_cast<int16_t>(base + g)),
                         _mm256_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
    const __m256i has_next =
        _mm256_xor_si256(_mm256_cmpeq_epi16(index, _mm256_set1_epi16(static_cast<int16_t>(n - 1))),
                         _mm256_set1_epi16(-1));
    const __m128i data_shift = _mm_cvtsi32_si128(static_cast<int>(samples_log2));
    const __m256i seven = _mm256_set1_epi16(7);
    const auto data = [&](__m256i v) {
        return _mm256_slli_epi16(
            _mm256_srli_epi16(_mm256_add_epi16(_mm256_sll_epi16(v, data_shift), seven), 3), 3);
    };
    const auto codes = [&](__m256i v) {
        return _mm256_add_epi16(code_bits256(prev, v),
                                _mm256_and_si256(has_next, code_bits256(v, next)));
    };
    const __m256i before = _mm256_add_epi16(data(width), codes(width));
    __m256i narrower[clip_depth], valid[clip_depth], saved[clip_depth];
    for (uint32_t k = 1; k <= clip_depth; k++) {
        narrower[k - 1] = _mm256_sub_epi16(width, _mm256_set1_epi16(static_cast<int16_t>(k)));
        valid[k - 1] = _mm256_cmpgt_epi16(width, _mm256_set1_epi16(static_cast<int16_t>(k - 1)));
        saved[k - 1] = _mm256_sub_epi16(
            before, _mm256_add_epi16(data(narrower[k - 1]), codes(narrower[k - 1])));
    }
    const __m256i add = _mm256_set1_epi32(q ? (1 << (q - 1)) - 1 : 0);
    const __m128i shift = _mm_cvtsi32_si128(static_cast<int>(q));
    const __m256 quantum = _mm256_set1_ps(static_cast<float>(1 << q));
    for (uint32_t j = 0; j < 2; j++) {
        if ((live >> (16 * j) & 0xFFFF) == 0)
            continue;
        const uint32_t at = g + 8 * j;
        const auto half = [j](__m256i v) {
            return j ? _mm256_extracti128_si256(v, 1) : _mm256_castsi256_si128(v);
        };
        // The extremes, their roundings and the squared errors of those, in floats.
        const __m256i h32 = _mm256_cvtepi16_epi32(load16(hi + at)),
                      l32 = _mm256_cvtepi16_epi32(load16(lo + at));
        const __m256i rh =
            _mm256_sll_epi32(_mm256_sra_epi32(_mm256_add_epi32(h32, add), shift), shift);
        const __m256i rl =
            _mm256_sll_epi32(_mm256_sra_epi32(_mm256_add_epi32(l32, add), shift), shift);
        const __m256 hf = _mm256_cvtepi32_ps(h32), lf = _mm256_cvtepi32_ps(l32),
                     rhf = _mm256_cvtepi32_ps(rh), rlf = _mm256_cvtepi32_ps(rl);
        const __m256 dh = _mm256_sub_ps(hf, rhf), dl = _mm256_sub_ps(lf, rlf);
        const __m256 ehf = _mm256_mul_ps(dh, dh), elf = _mm256_mul_ps(dl, dl);
        for (uint32_t k = 1; k <= clip_depth; k++) {
            const __m256i v32 = _mm256_cvtepi16_epi32(half(narrower[k - 1])),
                          s32 = _mm256_cvtepi16_epi32(half(saved[k - 1]));
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(c.saved[k - 1] + at), s32);
            // The ends of width v: 2^(v + q - 1) from its float exponent; both 0 at width 0.
            const __m256 positive =
                _mm256_castsi256_ps(_mm256_cmpgt_epi32(v32, _mm256_setzero_si256()));
            const __m256 t = _mm256_and_ps(
                positive,
                _mm256_castsi256_ps(_mm256_slli_epi32(
                    _mm256_add_epi32(v32, _mm256_set1_epi32(static_cast<int>(q) + 126)), 23)));
            const __m256 top = _mm256_and_ps(positive, _mm256_sub_ps(t, quantum));
            const __m256 bottom = _mm256_sub_ps(_mm256_setzero_ps(), t);
            const __m256 dt = _mm256_sub_ps(hf, top), db = _mm256_sub_ps(lf, bottom);
            const __m256 above = _mm256_and_ps(_mm256_cmp_ps(rhf, top, _CMP_GT_OQ),
                                               _mm256_sub_ps(_mm256_mul_ps(dt, dt), ehf));
            const __m256 below = _mm256_and_ps(_mm256_cmp_ps(rlf, bottom, _CMP_LT_OQ),
                                               _mm256_sub_ps(_mm256_mul_ps(db, db), elf));
            const __m256 pass = _mm256_cmp_ps(_mm256_mul_ps(per_bit, _mm256_cvtepi32_ps(s32)),
                                              _mm256_add_ps(above, below), _CMP_GT_OQ);
            const uint32_t ok = static_cast<uint32_t>(_mm256_movemask_ps(pass)) &
                                static_cast<uint32_t>(_mm_movemask_epi8(
                                    _mm_packs_epi16(half(valid[k - 1]), _mm_setzero_si128())));
            c.cand[k - 1] |= uint64_t{ok} << at;
        }
    }
}

// The SSE2 clipping with the candidates' floats eight lanes wide and the costs taken sixteen
// samples at a time.
struct avx2_clipping : sse2_clipping {
    // Sixteen widths a store, as the candidates read them; the copies of the extremes as long
    // as the padding is.
    static void chunk_widths(chunk_candidates &c, const int16_t *lo, const int16_t *hi,
                             uint32_t len, uint32_t q, int16_t *clo, int16_t *chi)
    {
        const __m256i add = _mm256_set1_epi16(static_cast<int16_t>(q ? (1 << (q - 1)) - 1 : 0));
        const __m128i shift = _mm_cvtsi32_si128(static_cast<int>(q));
        const uint32_t padded = extremes_padding(len);
        for (uint32_t g = 0; g < len; g += 16) {
            const __m256i l = load_extremes(lo + g, padded - g),
                          h = load_extremes(hi + g, padded - g);
            if (padded - g >= 16) {
                _mm256_storeu_si256(reinterpret_cast<__m256i *>(clo + g), l);
                _mm256_storeu_si256(reinterpret_cast<__m256i *>(chi + g), h);
            } else {
                store16(clo + g, _mm256_castsi256_si128(l));
                store16(chi + g, _mm256_castsi256_si128(h));
            }
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(c.w + g + 1),
                                widths256(l, h, add, shift));
        }
    }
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
        const __m256 per_bit = _mm256_set1_ps(static_cast<float>(per_byte / 8 * (1 + 1.0 / 1024)));
        for (uint32_t g = 0; g < len; g += 16)
            sixteen_candidates256(c, g, base, n, lo, hi, q, samples_log2, per_bit);
    }
    // The narrow sums, which nearly every precinct takes, in the clipping's own loop.
    static void costs(const int16_t *x, uint32_t n, uint32_t q, uint32_t m, const int32_t *bottom,
                      const int32_t *top, uint32_t magnitude, int64_t *costs)
    {
        if (!narrow_costs(n, q, magnitude))
            return clip_costs_avx2(x, n, q, m, bottom, top, magnitude, costs);
        if (m == 1)
            costs256::of<1, true>(x, n, q, bottom, top, costs);
        else if (m == 2)
            costs256::of<2, true>(x, n, q, bottom, top, costs);
        else if (m == 3)
            costs256::of<3, true>(x, n, q, bottom, top, costs);
    }
};

uint64_t clip_avx2(const int16_t *x, const int16_t *lo, const int16_t *hi, uint32_t n, uint32_t q,
                   uint32_t samples_log2, double per_byte, int16_t *clo, int16_t *chi,
                   uint32_t *clipped)
{
    return clipping::clip_line<avx2_clipping>(x, lo, hi, n, q, samples_log2, per_byte, clo, chi,
                                              clipped);
}

} // namespace

const tuning_kernel_table tuning_kernels_avx2 = {extremes_avx2,     rate_avx2,       rates_avx2,
                                                 errors_avx2,       clip_costs_avx2, clip_avx2,
                                                 clamp_clipped_sse2};

} // namespace sorvane
