// The SSE2 kernels of the tuned pricing.
#include "x86/tuning_impl.h"

namespace sorvane
{

namespace
{

// Eight precincts at a time in 16-bit lanes: the widths, their codes and their sums per lane
// stay within 16 bits for any line the codec takes. The extremes are read in whole eights: those
// past n are zero, and their codes are not counted. The OR of the widths only with widest.
template <bool with_widest>
inline uint32_t rate_at(const int16_t *lo, const int16_t *hi, uint32_t n, uint32_t q,
                        uint32_t samples_log2, unsigned *widest)
{
    const __m128i add = _mm_set1_epi16(static_cast<int16_t>(q ? (1 << (q - 1)) - 1 : 0));
    const __m128i shift = _mm_cvtsi32_si128(static_cast<int>(q));
    const __m128i zero = _mm_setzero_si128(), one = _mm_set1_epi16(1);
    // A step of 8 samples or more makes every precinct's data a whole number of bytes, so
    // the widths are summed and scaled once; smaller ones round per precinct.
    const bool whole = samples_log2 >= 3;
    const __m128i data_shift = _mm_cvtsi32_si128(static_cast<int>(samples_log2));
    __m128i data = zero, codes = zero, wide = zero, carry = zero;
    __m128i index = _mm_set_epi16(7, 6, 5, 4, 3, 2, 1, 0);
    const __m128i count = _mm_set1_epi16(static_cast<int16_t>(n)), eight = _mm_set1_epi16(8);
    for (uint32_t p = 0; p < n; p += 8, index = _mm_add_epi16(index, eight)) {
        const int16_t *l = lo + p, *h = hi + p;
        const __m128i valid = _mm_cmpgt_epi16(count, index);
        const __m128i bits = widths16(load16(l), load16(h), add, shift);
        if (whole)
            data = _mm_add_epi16(data, bits);
        else
            data = _mm_add_epi16(
                data, _mm_srli_epi16(
                          _mm_add_epi16(_mm_sll_epi16(bits, data_shift), _mm_set1_epi16(7)), 3));
        if (with_widest)
            wide = _mm_or_si128(wide, bits);
        const __m128i prev = _mm_or_si128(_mm_slli_si128(bits, 2), carry);
        carry = _mm_srli_si128(bits, 14);
        codes = _mm_add_epi16(codes, _mm_and_si128(valid, code_bits16(prev, bits)));
    }
    if (with_widest) {
        wide = _mm_or_si128(wide, _mm_srli_si128(wide, 8));
        wide = _mm_or_si128(wide, _mm_srli_si128(wide, 4));
        wide = _mm_or_si128(wide, _mm_srli_si128(wide, 2));
        *widest = static_cast<unsigned>(_mm_cvtsi128_si32(wide)) & 0xFFFF;
    }
    // Both sums at once: data in the low lanes, codes in the high ones.
    const __m128i d = _mm_madd_epi16(data, one), c = _mm_madd_epi16(codes, one);
    __m128i t = _mm_add_epi32(_mm_unpacklo_epi64(d, c), _mm_unpackhi_epi64(d, c));
    t = _mm_add_epi32(t, _mm_shuffle_epi32(t, _MM_SHUFFLE(2, 3, 0, 1)));
    const uint32_t data_sum = static_cast<uint32_t>(_mm_cvtsi128_si32(t));
    const uint32_t code_sum =
        static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_shuffle_epi32(t, _MM_SHUFFLE(3, 2, 3, 2))));
    const uint32_t data_bytes = whole ? data_sum << (samples_log2 - 3) : data_sum;
    return data_bytes + (code_sum + 7) / 8;
}

uint32_t rate_sse2(const int16_t *lo, const int16_t *hi, uint32_t n, uint32_t q,
                   uint32_t samples_log2, unsigned *widest)
{
    return rate_at<true>(lo, hi, n, q, samples_log2, widest);
}

// Eight samples at a time in 16-bit lanes, up to four shifts per pass over them: a distance
// is at most 2^13, so a lane pair's squares add up in 32 bits for 16 rounds before they are
// widened. The last samples come from tail, a copy with zeros after them, which round to
// themselves.
template <unsigned N>
void errors_pass(const int16_t *x, uint32_t bulk, const int16_t *tail, uint32_t q0,
                 uint64_t *errors)
{
    __m128i mask[N], step[N];
    for (uint32_t j = 0; j < N; j++) {
        mask[j] = _mm_set1_epi16(static_cast<int16_t>((1 << (q0 + j)) - 1));
        step[j] = _mm_set1_epi16(static_cast<int16_t>(1 << (q0 + j)));
    }
    uint64_t sum[N] = {};
    __m128i acc[N] = {};
    const auto eight = [&](__m128i v) {
        for (uint32_t j = 0; j < N; j++) {
            const __m128i r = _mm_and_si128(v, mask[j]);
            const __m128i e = _mm_min_epi16(r, _mm_sub_epi16(step[j], r));
            acc[j] = _mm_add_epi32(acc[j], _mm_madd_epi16(e, e));
        }
    };
    for (uint32_t i = 0; i < bulk;) {
        const uint32_t end = bulk - i > 128 ? i + 128 : bulk;
        for (; i < end; i += 8)
            eight(load16(x + i));
        for (uint32_t j = 0; j < N; j++) {
            sum[j] += widened_sum(acc[j]);
            acc[j] = _mm_setzero_si128();
        }
    }
    if (tail) {
        eight(load16(tail));
        for (uint32_t j = 0; j < N; j++)
            sum[j] += widened_sum(acc[j]);
    }
    for (uint32_t j = 0; j < N; j++)
        errors[q0 + j] = sum[j];
}

void errors_sse2(const int16_t *x, uint32_t n, uint32_t first, uint32_t last, uint64_t *errors)
{
    const uint32_t bulk = n & ~7u;
    alignas(16) int16_t rest[8] = {};
    const int16_t *tail = tail_copy(x, bulk, n, rest);
    shifts_by_four(first, last, [&](auto count, uint32_t q) {
        errors_pass<decltype(count)::value>(x, bulk, tail, q, errors);
    });
}

void rates_sse2(const int16_t *lo, const int16_t *hi, uint32_t n, uint32_t shifts,
                uint32_t samples_log2, uint32_t *rates)
{
    for (uint32_t q = 0; q < shifts; q++)
        rates[q] = rate_at<false>(lo, hi, n, q, samples_log2, nullptr);
}

uint64_t clip_sse2(const int16_t *x, const int16_t *lo, const int16_t *hi, uint32_t n, uint32_t q,
                   uint32_t samples_log2, double per_byte, int16_t *clo, int16_t *chi,
                   uint32_t *clipped)
{
    return clipping::clip_line<sse2_clipping>(x, lo, hi, n, q, samples_log2, per_byte, clo, chi,
                                              clipped);
}

} // namespace

const tuning_kernel_table tuning_kernels_sse2 = {extremes_sse2,     rate_sse2,       rates_sse2,
                                                 errors_sse2,       clip_costs_sse2, clip_sse2,
                                                 clamp_clipped_sse2};

} // namespace sorvane
