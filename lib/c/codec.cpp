#include "c/codec.h"

#include "rate_allocator_internal.h"

namespace sorvane::c
{

uint32_t reprice_precincts(sorvane_precinct_range_level *r, uint32_t n, uint32_t q,
                           uint32_t samples_log2, uint32_t *before, unsigned *widest)
{
    uint32_t after = 0, old = 0;
    unsigned wide = 0;
    for (uint32_t p = 0; p < n; p++) {
        old += r[p].bytes_total;
        const uint32_t bits = width_at(r[p].lo, r[p].hi, q);
        r[p].bits = static_cast<uint16_t>(bits);
        r[p].bytes_total = static_cast<uint16_t>(precinct_data_bytes(bits, samples_log2));
        after += r[p].bytes_total;
        wide |= bits;
    }
    *before = old;
    *widest = wide;
    return after;
}

// The portable conversions store in order.
void output_fence() {}

} // namespace sorvane::c
