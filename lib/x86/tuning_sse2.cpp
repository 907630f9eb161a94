// The SSE2 kernels of the tuned pricing.
#include "x86/tuning_impl.h"

namespace sorvane
{

namespace
{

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
    const int16_t *tail = nullptr;
    if (bulk < n) {
        std::memcpy(rest, x + bulk, (n - bulk) * sizeof(int16_t));
        tail = rest;
    }
    uint32_t q = first;
    for (; q + 3 <= last; q += 4)
        errors_pass<4>(x, bulk, tail, q, errors);
    if (last - q == 2)
        errors_pass<3>(x, bulk, tail, q, errors);
    else if (last - q == 1)
        errors_pass<2>(x, bulk, tail, q, errors);
    else if (q == last)
        errors_pass<1>(x, bulk, tail, q, errors);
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
