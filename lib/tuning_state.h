// What the tuned coding holds, shared by its files.
#ifndef SORVANE_LIB_TUNING_STATE_H
#define SORVANE_LIB_TUNING_STATE_H

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "sorvane/sorvane_common.h"
#include "tuning.h"

namespace sorvane
{

constexpr unsigned slope_buckets = 2048;

struct tuning {
    unsigned slices;
    unsigned workers; // that can code a frame
    unsigned posted;  // workers coding the frame
    bool fixed_budgets;
    bool clip;            // whether precincts are clipped where that pays
    uint32_t group_bands; // bands of a slice
    uint32_t line_bytes;  // a slice's bytes besides its bands: shift nibbles and checksum
    double *gains;        // of each band of a slice
    uint8_t *floors;      // of each band of a slice: the finest shift it may take
    uint32_t *rates;      // slices × bands × shifts: bytes of each band at each shift
    uint64_t *errors;     // the same: squared error each shift leaves
    uint8_t *hull;        // the same: the shifts on each band's hull, coarsest first
    double *slopes;       // the same: error removed per byte by the step to each
    uint8_t *hull_size;   // slices × bands
    // Each slice's hull steps in band order (slices × bands × (shifts - 1) places): error
    // removed per byte and bytes added; how many a slice has, and its bytes without them.
    double *step_slope;
    uint32_t *step_bytes, *step_count;
    uint64_t *base_bytes;
    uint64_t *step_total;            // of each slice: the bytes of all its steps
    uint64_t buckets[slope_buckets]; // bytes of steps by the bits of their slopes
    // Workers × 2 × slope_buckets: the bytes of the steps each worker found, by the exponent
    // of their slopes, when pricing and when clipping; each worker clears its own at the end
    // of a frame.
    uint64_t *worker_buckets;
    uint8_t *shifts;   // slices × bands: the shift chosen
    int16_t *extremes; // slices × slice_extremes: each slice's precinct extremes
    uint16_t *clipped; // slices × bands: the shifts priced with clipping
    double *lambda;    // of each slice: the slope its clipping was priced at
    size_t slice_extremes;
    uint64_t *slot;                // slices + 1 offsets in the payload where the slices are coded
    uint32_t *coded;               // bytes of each coded slice, checksum included
    sorvane_wavelet_buffer *bands; // slices × 3: each slice's transform, kept for its coding
    int16_t *band_store;           // the band lines of bands, slice after slice
    uint8_t *payload, *table;
    uint64_t region, length;
    std::atomic<bool> failed;
    std::atomic<unsigned> next_walk, walked, next_clip, clipped_slices, next_code, placed;
    std::atomic<unsigned> phase; // pricing, clipping or coding
};

// Reduces band at's choices, from the finest shift it may take up, to their convex hull.
void band_hull(tuning &f, size_t at, double gain, unsigned finest);
// Every hull step of slice k into the slice's run of steps, bucketed into buckets.
void slice_steps(tuning &f, unsigned k, uint64_t *buckets);
// Worker i's buckets of steps found when pricing (set 0) or clipping (set 1).
uint64_t *worker_buckets(const tuning &f, size_t i, unsigned set);
// The shifts of every slice and the slots they code into; with keep, each slice's slope in
// lambda. False when the budget cannot be met.
bool choose_frame(tuning &f, bool keep, unsigned set);
// Closes the gaps that slices coded below their estimate leave and fills in the table.
void place_tuned(tuning &f);

} // namespace sorvane

#endif
