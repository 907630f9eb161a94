// The SSE2 kernels of the tuned pricing.
#include "x86/tuning_impl.h"

namespace sorvane
{

namespace
{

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
