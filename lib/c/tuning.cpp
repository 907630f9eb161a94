// The portable kernels of the tuned pricing.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "tuning_clip_line.h"
#include "tuning_kernels.h"

namespace sorvane
{

namespace
{

using clipping::code_bits;

// Prices a band line in bytes at shift q: the data bytes of each precinct plus the bits of the
// width codes. A code's cost depends on the width before it, taken as 0 for the first precinct, so
// the precincts must be visited in order.
uint32_t rate_c(const int16_t *lo, const int16_t *hi, uint32_t n, uint32_t q, uint32_t samples_log2,
                unsigned *widest)
{
    uint64_t data = 0, codes = 0;
    unsigned wide = 0;
    for (uint32_t p = 0, prev = 0; p < n; p++) {
        const uint32_t w = width_at(lo[p], hi[p], q);
        data += precinct_data_bytes(w, samples_log2);
        codes += code_bits(prev, w);
        // An OR, not a maximum: widths 3 and 4 give 7. It is 0 exactly when every width is 0, and
        // never below the largest.
        wide |= w;
        prev = w;
    }
    *widest = wide;
    // The code bits are summed over the line and rounded up to bytes once, so 9 bits cost 2 bytes.
    return static_cast<uint32_t>(data + (codes + 7) / 8);
}

void rates_c(const int16_t *lo, const int16_t *hi, uint32_t n, uint32_t shifts,
             uint32_t samples_log2, uint32_t *rates)
{
    for (uint32_t q = 0; q < shifts; q++) {
        unsigned widest;
        rates[q] = rate_c(lo, hi, n, q, samples_log2, &widest);
    }
}

void errors_c(const int16_t *x, uint32_t n, uint32_t first, uint32_t last, uint64_t *errors)
{
    // Both ends are included; entries of errors outside first to last are left as they were.
    for (uint32_t q = first; q <= last; q++) {
        const uint32_t mask = (1u << q) - 1;
        uint64_t sum = 0;
        for (uint32_t i = 0; i < n; i++) {
            // The low q bits are the distance up from the multiple of 2^q below, for negative
            // samples too, thanks to two's complement. The error is the shorter way to a multiple:
            // for x = -3 and q = 2, r is 1, the other way is 3, so e is 1 (to -4). At q = 0 it is
            // 0.
            const uint32_t r = static_cast<uint32_t>(x[i]) & mask;
            const uint32_t e = r < (1u << q) - r ? r : (1u << q) - r;
            sum += uint64_t{e} * e;
        }
        errors[q] = sum;
    }
}

void extremes_c(const int16_t *x, uint32_t precincts, uint32_t step, int16_t *lo, int16_t *hi,
                int16_t *ends)
{
    ends[0] = ends[1] = 0;
    for (uint32_t p = 0; p < precincts; p++, x += step) {
        // Starting both at 0 ensures lo <= 0 <= hi, also for a precinct whose samples all have one
        // sign.
        int32_t a = 0, c = 0;
        for (uint32_t i = 0; i < step; i++) {
            a = x[i] > a ? x[i] : a;
            c = x[i] < c ? x[i] : c;
        }
        hi[p] = static_cast<int16_t>(a);
        lo[p] = static_cast<int16_t>(c);
        ends[0] = std::min(ends[0], lo[p]);
        ends[1] = std::max(ends[1], hi[p]);
    }
    // The arrays need room up to the padded count. The tail is zeroed because readers such as
    // chunk_widths take a padded length as well.
    for (uint32_t p = precincts; p < extremes_padding(precincts); p++)
        lo[p] = hi[p] = 0;
}

void clip_costs_c(const int16_t *x, uint32_t n, uint32_t q, uint32_t m, const int32_t *bottom,
                  const int32_t *top, uint32_t, int64_t *costs)
{
    // Half a step less one, so that ties round down: at q = 2, 2 becomes 0 and 3 becomes 4. A
    // shift of 0 has no half step and is handled apart, as q - 1 would be negative.
    const int32_t add = q ? (1 << (q - 1)) - 1 : 0;
    for (uint32_t k = 0; k < m; k++)
        costs[k] = 0;
    for (uint32_t i = 0; i < n; i++) {
        const int32_t s = x[i], r = ((s + add) >> q) * (1 << q);
        const int64_t e = int64_t{s - r} * (s - r);
        for (uint32_t k = 0; k < m; k++) {
            // Each of the m ranges is charged the squared error it adds to plain rounding. For s =
            // 11 and q = 2, r is 12 and e is 1; a top of 8 gives 9, so the cost is 8. Every
            // bottom[k] must be at most top[k], as std::clamp requires.
            const int32_t end = std::clamp(r, bottom[k], top[k]);
            costs[k] += int64_t{s - end} * (s - end) - e;
        }
    }
}

// The portable parts of the clipping: every precinct with data is a candidate.
struct portable_clipping {
    static void chunk_widths(clipping::chunk_candidates &c, const int16_t *lo, const int16_t *hi,
                             uint32_t len, uint32_t q, int16_t *clo, int16_t *chi)
    {
        // The clipped extremes begin as copies of the true ones, padding included. The widths are
        // stored one place up, leaving w[0] untouched.
        const uint32_t padded = extremes_padding(len);
        std::copy(lo, lo + padded, clo);
        std::copy(hi, hi + padded, chi);
        for (uint32_t i = 0; i < len; i++)
            c.w[i + 1] = static_cast<int16_t>(width_at(lo[i], hi[i], q));
    }
    static void candidates(clipping::chunk_candidates &c, uint32_t base, uint32_t len, uint32_t n,
                           const int16_t *, const int16_t *, uint32_t, uint32_t samples_log2,
                           double)
    {
        clipping::all_candidates(c, base, len, n, samples_log2);
    }
    static void costs(const int16_t *x, uint32_t n, uint32_t q, uint32_t m, const int32_t *bottom,
                      const int32_t *top, uint32_t magnitude, int64_t *costs)
    {
        clip_costs_c(x, n, q, m, bottom, top, magnitude, costs);
    }
};

uint64_t clip_c(const int16_t *x, const int16_t *lo, const int16_t *hi, uint32_t n, uint32_t q,
                uint32_t samples_log2, double per_byte, int16_t *clo, int16_t *chi,
                uint32_t *clipped)
{
    return clipping::clip_line<portable_clipping>(x, lo, hi, n, q, samples_log2, per_byte, clo, chi,
                                                  clipped);
}

void clamp_clipped_c(int16_t *band, uint32_t step, uint32_t n, uint32_t q, const int16_t *lo,
                     const int16_t *hi, const int16_t *clo, const int16_t *chi)
{
    const int32_t add = q ? (1 << (q - 1)) - 1 : 0;
    for (uint32_t p = 0; p < n; p++) {
        if (clo[p] == lo[p] && chi[p] == hi[p])
            continue;
        const auto l = static_cast<int16_t>((lo[p] + add) >> q),
                   h = static_cast<int16_t>((hi[p] + add) >> q);
        int16_t *v = band + size_t{p} * step;
        for (uint32_t i = 0; i < step; i++)
            v[i] = std::clamp(v[i], l, h);
    }
}

} // namespace

// Matched to the table's fields by position, so the order here must follow the struct.
const tuning_kernel_table tuning_kernels_c = {extremes_c,   rate_c, rates_c,        errors_c,
                                              clip_costs_c, clip_c, clamp_clipped_c};

} // namespace sorvane
