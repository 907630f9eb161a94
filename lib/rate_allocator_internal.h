// The allocator's state, shared with the line encoder, which owns one.
#ifndef SORVANE_LIB_RATE_ALLOCATOR_INTERNAL_H
#define SORVANE_LIB_RATE_ALLOCATOR_INTERNAL_H

#include <cstdint>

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
// new bytes, with the old ones in before and the OR of the new widths in widest. The vector
// path and the scalar one give the same results.
uint32_t reprice_precincts(sorvane_precinct_range_level *r, uint32_t n, uint32_t q,
                           uint32_t samples_log2, uint32_t *before, unsigned *widest);
uint32_t reprice_precincts_scalar(sorvane_precinct_range_level *r, uint32_t n, uint32_t q,
                                  uint32_t samples_log2, uint32_t *before, unsigned *widest);

// Unclamped default table q for a group height, as the row rule defines it.
int default_quant_value(uint32_t lines, uint32_t q, uint32_t line, uint32_t component,
                        uint32_t band);

// The walk through the table list, band by band in search order, as positions: 0 before any
// shift, then one after each band of each table. Coding a group at a position is what the
// search does when it stops there, so positions order the group's codings from finest to
// coarsest, the same for every group of one geometry.
uint32_t walk_positions(sorvane_rate_allocator_t ra);
// Measures the group and writes the bytes of its sample data and width codes at the positions
// of tables first to end - 1; false when some size is only approximate (a width of 16).
// Positions before them are given UINT32_MAX, positions after them the size at the end of
// table end - 1.
bool study_walk(sorvane_rate_allocator_t ra, const sorvane_wavelet_buffer *buffers, uint32_t *sizes,
                uint32_t first, uint32_t end);
// Measures the group and sets the shifts and widths of a position, with total and code_bytes.
void study_to_position(sorvane_rate_allocator_t ra, const sorvane_wavelet_buffer *buffers,
                       uint32_t position);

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

// The band line b of a line with L levels: high-pass below L, the final low-pass at L.
inline int16_t *band_line(const sorvane_wavelet_buffer &buf, uint32_t line, uint32_t band,
                          uint32_t levels)
{
    return band < levels ? buf.hp[line][band] : buf.lp[line][levels - 1];
}

} // namespace sorvane

#endif
