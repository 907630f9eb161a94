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

// Each worker's buckets: the exponents of the steps it found when pricing and when clipping,
// the mantissas it summed for the two choices, and scratch.
constexpr unsigned worker_bucket_sets = 5;
constexpr unsigned exponent_set = 0, mantissa_set = 2, scratch_set = 4;

// Where the frame's choice stands between its stages: the budget, the bytes of the cheapest
// points (base) and of the steps taken so far (used), and the class where the budget runs
// out: the exponent top with the bytes of the steps above it (taken), then the slopes lo to
// hi. Without search every step fits.
struct frame_choice {
    uint64_t budget, base, used, taken, top;
    double lo, hi;
    bool search;
};

// The stages of a tuned frame, in order; a frame passes over those it does not need.
enum stage : unsigned {
    pricing,
    refining,
    choosing,
    clipping,
    refining_clipped,
    choosing_clipped,
    coding,
    stage_count
};

struct tuning {
    unsigned slices;
    unsigned workers; // that can code a frame
    unsigned posted;  // workers coding the frame
    bool fixed_budgets;
    clip_reach clip;      // the bands whose precincts are clipped where that pays
    uint32_t group_bands; // bands of a slice
    uint32_t line_bytes;  // a slice's bytes besides its bands: shift nibbles and checksum
    double *gains;        // of each band of a slice
    double weights[3];    // of an error in each component against the others
    uint8_t *components;  // of each band of a slice
    uint8_t *floors;      // of each band of a slice: the finest shift it may take
    uint32_t *rates;      // slices × bands × shifts: bytes of each band at each shift
    uint64_t *errors;     // the same: squared error each shift leaves
    uint8_t *hull;        // the same: the shifts on each band's hull, coarsest first
    double *slopes;       // the same: error removed per byte by the step to each
    uint32_t *step_bytes; // the same: bytes added by the step to each
    uint8_t *hull_size;   // slices × bands
    uint8_t *zeros;       // the same: the shift from which the pricing found every shift alike
    uint64_t *base_bytes; // of each slice: its bytes at the cheapest point of every hull
    uint64_t *step_total; // of each slice: the bytes of all its steps
    uint64_t buckets[slope_buckets]; // bytes of steps by the bits of their slopes
    // Workers × worker_bucket_sets × slope_buckets; each worker clears its own at the end of
    // a frame.
    uint64_t *worker_buckets;
    // scratch_set × slope_buckets: the sums of the workers' buckets, which each worker adds
    // its own into once it has no more slices of the stage to take.
    std::atomic<uint64_t> *totals;
    frame_choice choice;
    uint8_t *hull_at;       // slices × bands: the point of its hull each band stands at
    uint32_t *listed;       // slices × bands: each slice's bands with a step in the class
    uint32_t *listed_count; // of each slice
    uint64_t *slice_bytes;  // of each slice at its shifts
    uint16_t *owner;        // of each slice: the worker that priced it
    // stage_count × slices: whether a worker has taken the slice for the stage.
    std::atomic<bool> *claimed;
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
    std::atomic<bool> failed, unfit;
    std::atomic<unsigned> finished[stage_count], merged[stage_count];
    std::atomic<unsigned> at_stage; // the one the workers are at
};

// Reduces the choices of every band e of slice k (or, with rehull, of those where rehull[e]
// is not 0), from the finest shift it may take up, to their convex hull of bytes against
// weighted error, with the bytes of the slice at the cheapest point of every hull and of all
// its steps; the steps' bytes added into buckets by the exponent of their slopes.
void slice_steps(tuning &f, unsigned k, const uint16_t *rehull, uint64_t *buckets);
// Worker i's buckets of a set: exponent_set or mantissa_set, plus 1 for the steps found when
// clipping, or scratch_set.
uint64_t *worker_buckets(const tuning &f, size_t i, unsigned set);
// Adds worker i's buckets of a set into the frame's totals of that set.
void merge_buckets(tuning &f, size_t i, unsigned set);

// The frame's choice of shifts from the steps found when pricing (set 0) or clipping (set
// 1), in stages: choice_start once every slice has its steps (false when even the cheapest
// points do not fit), then, with search, choice_refine for every slice into a worker's
// mantissa buckets of the set and choice_settle once; then choice_slice for every slice
// (false when a slice cannot keep to its fixed budget; scratch is a worker's), and
// choice_finish once, which sets the slots the slices code into. With keep, each slice's
// slope goes into lambda.
bool choice_start(tuning &f, unsigned set);
void choice_refine(const tuning &f, unsigned k, uint64_t *buckets);
void choice_settle(tuning &f, unsigned set);
bool choice_slice(tuning &f, unsigned k, bool keep, uint64_t *scratch);
void choice_finish(tuning &f, bool keep);
// Closes the gaps that slices coded below their estimate leave and fills in the table.
void place_tuned(tuning &f);

} // namespace sorvane

#endif
