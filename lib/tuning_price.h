// The tuned coding's prices of a group's bands: bytes and squared error at every shift, and
// the same with precincts clipped to narrower widths. The line encoder calls these for the
// frame's tuning; the default search never does.
#ifndef SORVANE_LIB_TUNING_PRICE_H
#define SORVANE_LIB_TUNING_PRICE_H

#include <cstdint>

#include "rate_allocator_internal.h"

namespace sorvane
{

// Bytes of a band at shift q, from the extremes lo[p], hi[p] of its n precincts: their
// sample data and their width codes as the band overhead counts them, with the OR of the
// widths in widest. The vector path and the scalar one give the same results; the vector
// path reads the arrays up to extremes_padding(n), where they hold zeros.
constexpr uint32_t extremes_padding(uint32_t n)
{
    return (n + 7) & ~7u;
}
// Arrays of extremes kept per band: lo, hi, and the lo and hi as clipped at two shifts.
constexpr uint32_t extreme_arrays = 6;
// For each run of step samples of x (a precinct): the smallest sample, at most 0, into lo and
// the largest, at least 0, into hi; both hold zeros from precincts up to
// extremes_padding(precincts). The vector path and the scalar one give the same extremes.
void precinct_extremes(const int16_t *x, uint32_t precincts, uint32_t step, int16_t *lo,
                       int16_t *hi);
void precinct_extremes_scalar(const int16_t *x, uint32_t precincts, uint32_t step, int16_t *lo,
                              int16_t *hi);
uint32_t band_rate(const int16_t *lo, const int16_t *hi, uint32_t n, uint32_t q,
                   uint32_t samples_log2, unsigned *widest);
uint32_t band_rate_scalar(const int16_t *lo, const int16_t *hi, uint32_t n, uint32_t q,
                          uint32_t samples_log2, unsigned *widest);
// The bytes of the band at every shift below shifts, as band_rate gives them, into rates.
void band_rates(const int16_t *lo, const int16_t *hi, uint32_t n, uint32_t shifts,
                uint32_t samples_log2, uint32_t *rates);
void band_rates_scalar(const int16_t *lo, const int16_t *hi, uint32_t n, uint32_t shifts,
                       uint32_t samples_log2, uint32_t *rates);

// For shifts q = first (at least 1) to last, the sum over n samples of the squared distance of each
// to the nearest multiple of 2^q into errors[q]: the error that the quantiser and the decoder's
// reconstruction leave (but for the wrap of a reconstruction past 16 bits). The vector path
// and the scalar one give the same sums.
void quantisation_errors(const int16_t *x, uint32_t n, uint32_t first, uint32_t last,
                         uint64_t *errors);
void quantisation_errors_scalar(const int16_t *x, uint32_t n, uint32_t first, uint32_t last,
                                uint64_t *errors);

// Shifts a band can take: 0 to 14.
constexpr uint32_t shift_count = 15;
// The bands of a group, numbered by component, then line, then band.
uint32_t group_bands(sorvane_rate_allocator_t ra);
// Measures the group and writes for every band e and shift q the bytes of its sample data
// and width codes, rates[e * shift_count + q], and the squared error that the shift leaves
// in its samples, errors[e * shift_count + q]; and the extremes of every band in turn:
// extreme_arrays arrays of extremes_padding(precincts), zero padded, of the lo and hi of its
// precincts, then room for price_clipped. False when some size is only approximate (a width
// of 16).
bool price_shifts(sorvane_rate_allocator_t ra, const sorvane_wavelet_buffer *buffers,
                  uint32_t *rates, uint64_t *errors, int16_t *extremes);
// The finest shift every band e may take, into floors[e]: with a minimum table, that table's
// (the last one's past the end of the list, where the search stops too), otherwise 0.
void shift_floors(sorvane_rate_allocator_t ra, uint8_t *floors);
// Takes a group's extremes as price_shifts wrote them and sets the shift of every band e to
// shifts[e], with the widths, total and code_bytes.
void study_shifts(sorvane_rate_allocator_t ra, const int16_t *extremes, const uint8_t *shifts);

// For n samples x at shift q and m (at most 3) pairs of ends bottom[k] <= 0 <= top[k],
// multiples of 2^q, the squared error that setting the samples that round beyond a pair to
// the end they are beyond adds to the error of their rounding: costs[k]. No sample's
// magnitude exceeds magnitude. The vector path and the scalar one give the same costs.
void clip_costs(const int16_t *x, uint32_t n, uint32_t q, uint32_t m, const int32_t *bottom,
                const int32_t *top, uint32_t magnitude, int64_t *costs);
void clip_costs_scalar(const int16_t *x, uint32_t n, uint32_t q, uint32_t m, const int32_t *bottom,
                       const int32_t *top, int64_t *costs);
// A precinct can be packed up to three widths narrower with its samples beyond the narrower
// width's ends set to the end they are beyond. At shift q, for the n precincts of band line
// x (2^samples_log2 samples each) with extremes lo, hi, clips each to the width that saves
// the most where the bytes saved (its data and the width codes around it) are worth more, at
// per_byte squared error a byte, than the error added; writes the extremes of the precincts
// as they are then packed into clo and chi (extremes_padding(n) each) and returns the squared
// error added, with the count of precincts clipped in clipped.
uint64_t clip_precincts(const int16_t *x, const int16_t *lo, const int16_t *hi, uint32_t n,
                        uint32_t q, uint32_t samples_log2, double per_byte, int16_t *clo,
                        int16_t *chi, uint32_t *clipped);
uint64_t clip_precincts_scalar(const int16_t *x, const int16_t *lo, const int16_t *hi, uint32_t n,
                               uint32_t q, uint32_t samples_log2, double per_byte, int16_t *clo,
                               int16_t *chi, uint32_t *clipped);
// For a priced group with its transform in buffers: for every band e, at around[e] and the
// shift one finer (unless that is finer than shift_floors allows or the step to it removes
// too little error a byte to be taken), the bytes and error of the band with its precincts
// clipped at lambda / gains[e] squared error a byte replace the unclipped ones where they are
// fewer bytes, and bit q of clipped[e] says so; the clipped extremes are kept beside the
// others.
void price_clipped(sorvane_rate_allocator_t ra, int16_t *extremes, const uint8_t *around,
                   double lambda, const double *gains, const sorvane_wavelet_buffer *buffers,
                   uint32_t *rates, uint64_t *errors, uint16_t *clipped);
// Gives the bands whose chosen shift was priced clipped their clipped extremes, so that
// study_shifts sets the widths they were priced at, and keeps their own in place of the
// clipped ones; the samples are left as they are, for saturate_clipped once quantised.
void apply_clips(sorvane_rate_allocator_t ra, int16_t *extremes, const uint8_t *shifts,
                 const uint16_t *clipped);
// Clamps the samples of band e, quantised at shift q after apply_clips clipped it there, in
// each clipped precinct (step samples) to its clipped ends quantised: as quantising keeps
// order, the same as clamping them before quantising, as they were priced.
void saturate_clipped(sorvane_rate_allocator_t ra, const int16_t *extremes, uint32_t e, uint32_t q,
                      int16_t *band, uint32_t step);

// For each of the n precincts (step samples each of band) whose extremes lo, hi differ from
// clo, chi: its samples, quantised at shift q, clamped to lo and hi quantised. The arrays are
// padded alike to extremes_padding(n).
void clamp_clipped(int16_t *band, uint32_t step, uint32_t n, uint32_t q, const int16_t *lo,
                   const int16_t *hi, const int16_t *clo, const int16_t *chi);

} // namespace sorvane

#endif
