// The allocator's state, shared with the line encoder, which owns one.
#ifndef SORVANE_LIB_RATE_ALLOCATOR_INTERNAL_H
#define SORVANE_LIB_RATE_ALLOCATOR_INTERNAL_H

#include <cstdint>

#include "c/codec.h"
#include "codec_kernels.h"
#include "sorvane/rate_allocator.h"

struct sorvane_rate_allocator {
    sorvane_precinct_range_level
        *ranges[SORVANE_MAX_COMPONENTS][SORVANE_MAX_LINES][SORVANE_RATE_MAX_BANDS];
    uint32_t precinct_samples;
    uint32_t precincts;
    // precincts rounded up to a multiple of 4: repricing runs over the extra entries, which
    // stay zero (no samples, no width, no bytes), so that no scalar tail is left.
    uint32_t priced_precincts;
    uint32_t lines;
    sorvane_component components[SORVANE_MAX_COMPONENTS];
    uint32_t levels[SORVANE_MAX_COMPONENTS][SORVANE_MAX_LINES];
    uint32_t num_components;
    sorvane_rate_allocator_quant quant;
    sorvane_rate_allocator_quant *quants;
    uint32_t num_quants;
    int32_t min_q;
    int32_t min_opt_q;
    uint8_t unary_cost[256];
    // After a study: the width-code bytes of every band and the total of codes and data.
    // They are exact unless some width reached 16, which the code costs price only
    // approximately.
    uint32_t code_bytes[SORVANE_MAX_COMPONENTS][SORVANE_MAX_LINES][SORVANE_RATE_MAX_BANDS];
    uint32_t total;
    bool total_exact;
};

namespace sorvane
{

// Sets the widths and byte counts of n precincts at shift q by the width rule; returns their
// new bytes, with the old ones in before and the OR of the new widths in widest: the kernel
// of the installed set, and the portable one.
inline uint32_t reprice_precincts(sorvane_precinct_range_level *r, uint32_t n, uint32_t q,
                                  uint32_t samples_log2, uint32_t *before, unsigned *widest)
{
    return codec_kernels.reprice(r, n, q, samples_log2, before, widest);
}
inline uint32_t reprice_precincts_scalar(sorvane_precinct_range_level *r, uint32_t n, uint32_t q,
                                         uint32_t samples_log2, uint32_t *before, unsigned *widest)
{
    return c::reprice_precincts(r, n, q, samples_log2, before, widest);
}

// Width rule: the two's-complement width that holds the quantised extremes.
inline uint32_t width_at(int32_t lo, int32_t hi, uint32_t q)
{
    if (q) {
        const int32_t add = (1 << (q - 1)) - 1;
        lo = (lo + add) >> q;
        hi = (hi + add) >> q;
    }
    if (lo == 0 && hi == 0)
        return 0;
    const int32_t m = hi > -lo - 1 ? hi : -lo - 1;
    return m == 0 ? 1 : 33u - static_cast<uint32_t>(__builtin_clz(static_cast<uint32_t>(m)));
}

// Unclamped default table q for a group height, as the row rule defines it.
int default_quant_value(uint32_t lines, uint32_t q, uint32_t line, uint32_t component,
                        uint32_t band);

// Samples per precinct in band b of a line with L levels: log2 of the step.
inline uint32_t band_samples_log2(uint32_t precinct_log2, uint32_t decimation, uint32_t band,
                                  uint32_t levels)
{
    return precinct_log2 - decimation - band - (band < levels ? 1 : 0);
}

inline uint64_t precinct_data_bytes(uint32_t bits, uint32_t samples_log2)
{
    return ((static_cast<uint64_t>(bits) << samples_log2) + 7) / 8;
}

struct band_ref {
    sorvane_precinct_range_level *ranges;
    uint32_t samples_log2;
};

inline band_ref band_of(const sorvane_rate_allocator &ra, uint32_t c, uint32_t line, uint32_t b)
{
    return {ra.ranges[c][line][b],
            band_samples_log2(31 - static_cast<uint32_t>(__builtin_clz(ra.precinct_samples)),
                              ra.components[c].decimation, b, ra.levels[c][line])};
}

// Fills the width-code cells of every band from the current widths; returns their total.
uint32_t price_codes(sorvane_rate_allocator &ra);

// The band line b of a line with L levels: high-pass below L, the final low-pass at L.
inline int16_t *band_line(const sorvane_wavelet_buffer &buf, uint32_t line, uint32_t band,
                          uint32_t levels)
{
    return band < levels ? buf.hp[line][band] : buf.lp[line][levels - 1];
}

} // namespace sorvane

#endif
