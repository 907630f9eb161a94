// The tuned coding's prices of a group's bands: bytes and squared error at every shift, and
// the same with precincts clipped to narrower widths. The line encoder calls these for the
// frame's tuning; the default search never does.
#ifndef SORVANE_LIB_TUNING_PRICE_H
#define SORVANE_LIB_TUNING_PRICE_H

#include <cstdint>

#include "encoder_stages.h"
#include "rate_allocator_internal.h"
#include "tuning_kernels.h"

namespace sorvane
{

// Arrays of extremes kept per band: lo, hi, and the lo and hi as clipped at two shifts.
constexpr uint32_t extreme_arrays = 6;

// The bands of a group, numbered by component, then line, then band.
uint32_t group_bands(sorvane_rate_allocator_t ra);
// Measures the group and writes for every band e and shift q the bytes of its sample data
// and width codes, rates[e * shift_count + q], and the squared error that the shift leaves
// in its samples, errors[e * shift_count + q]; and the extremes of every band in turn:
// extreme_arrays arrays of extremes_padding(precincts), zero padded, of the lo and hi of its
// precincts, then room for price_clipped; and, where zeros is not null, the shift from which
// on its bytes and error are those at the coarsest shift, zeros[e]. False when some size is
// only approximate (a width of 16).
bool price_shifts(sorvane_rate_allocator_t ra, const sorvane_wavelet_buffer *buffers,
                  uint32_t *rates, uint64_t *errors, int16_t *extremes, uint8_t *zeros);
// The finest shift every band e may take, into floors[e]: with a minimum table, that table's
// (the last one's past the end of the list, where the search stops too), otherwise 0.
void shift_floors(sorvane_rate_allocator_t ra, uint8_t *floors);
// Takes a group's extremes and bytes as price_shifts (and price_clipped, for the bands whose
// extremes apply_clips gave them) wrote them and sets the shift of every band e to shifts[e],
// with the widths, total and code_bytes.
void study_shifts(sorvane_rate_allocator_t ra, const int16_t *extremes, const uint8_t *shifts,
                  const uint32_t *rates);

// For a priced group with its transform in buffers: for every band e of a component within
// reach, at around[e] and, with reach.finer, the shift one finer (unless that is finer than
// shift_floors allows or the step to it removes too little error a byte to be taken), the
// bytes and error of the band with its precincts clipped at lambda / gains[e] squared error a
// byte replace the unclipped ones where they are fewer bytes, and bit q of clipped[e] says
// so; the clipped extremes are kept beside the others.
void price_clipped(sorvane_rate_allocator_t ra, int16_t *extremes, const uint8_t *around,
                   clip_reach reach, double lambda, const double *gains,
                   const sorvane_wavelet_buffer *buffers, uint32_t *rates, uint64_t *errors,
                   uint16_t *clipped);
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

} // namespace sorvane

#endif
