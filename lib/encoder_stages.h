// The line encoder's process call in its three steps, for the frame encoder: the transform
// depends on nothing but the lines, the search reads and leaves the rate hint that the
// allocator carries from one group to the next, and the packing follows from the search.
// A group can thus be transformed on any worker while the group before it is searched.
#ifndef SORVANE_LIB_ENCODER_STAGES_H
#define SORVANE_LIB_ENCODER_STAGES_H

#include <cstddef>
#include <cstdint>

#include "sorvane/sorvane_encoder.h"

namespace sorvane
{

// Transforms the group in place; false when nothing can be coded into size bytes.
bool encoder_transform(sorvane_encoder_t ll, size_t size, int16_t *const *component_buffers,
                       const size_t *component_strides);
// Chooses the shifts for size bytes; false when the group cannot fit.
bool encoder_search(sorvane_encoder_t ll, size_t size);
// Quantises and packs the searched group; returns its bytes. With the extremes and clipped
// bands encoder_apply_clips was given, the clipped precincts' samples take their clipped
// ends.
size_t encoder_pack(sorvane_encoder_t ll, uint8_t *encoded_buffer,
                    const int16_t *extremes = nullptr, const uint16_t *clipped = nullptr);

// Where the following groups are transformed, searched and packed from: bands (one buffer
// per component, of the encoder's geometry), or the encoder's own when null. A group can so
// be transformed once and packed later, while the encoder codes others. Only the band lines
// of bands are used (see sorvane::band_line; the other low-pass lines may be null): the
// transform passes through the encoder's own.
void encoder_use_bands(sorvane_encoder_t ll, const sorvane_wavelet_buffer *bands);

// The bands of a group (see the rate allocator's numbering) and, for a transformed group,
// the bytes of every band at every shift and the squared error each shift leaves in it,
// with the extremes of its precincts (encoder_extremes values); false when some size is only
// approximate.
uint32_t encoder_bands(sorvane_encoder_t ll);
size_t encoder_extremes(sorvane_encoder_t ll);
bool encoder_price(sorvane_encoder_t ll, uint32_t *rates, uint64_t *errors, int16_t *extremes,
                   uint8_t *zeros);
// Which bands the clipping prices: those of the components whose bits are set in components,
// at the shift each band took and, with finer, at the one finer too, and in them the precincts
// of 2^least_log2 samples or more.
struct clip_reach {
    uint8_t components;
    bool finer;
    uint8_t least_log2;
};
// For a priced group whose bands are in use: the bands within reach priced again, with
// precincts clipped where that pays at lambda, at around[e] and, with reach.finer and where
// the step to it is steep enough, one finer (see the rate allocator); and, before the group is
// set, the clipped extremes of the bands whose chosen shifts were priced so (the packing,
// given clipped, clamps their samples).
void encoder_price_clipped(sorvane_encoder_t ll, int16_t *extremes, const uint8_t *around,
                           clip_reach reach, double lambda, const double *gains, uint32_t *rates,
                           uint64_t *errors, uint16_t *clipped);
void encoder_apply_clips(sorvane_encoder_t ll, int16_t *extremes, const uint8_t *shifts,
                         const uint16_t *clipped);
// The finest shift each band may take: with MINIMUM_QUANT, that of the table the search
// starts at; otherwise 0.
void encoder_shift_floors(sorvane_encoder_t ll, uint8_t *floors);
// Squared error in the group's lines per squared unit of error in one sample of each band,
// through the inverse transform; false when its scratch cannot be had.
bool encoder_band_gains(sorvane_encoder_t ll, double *gains);
// Sets the priced group's shifts, one per band, from its extremes and prices, then makes it
// fit size bytes as the search does; false when it cannot fit. The group's bands are packed
// later.
bool encoder_set_shifts(sorvane_encoder_t ll, const int16_t *extremes, const uint8_t *shifts,
                        const uint32_t *rates, size_t size);

// The rate hint: where the next search starts.
int32_t encoder_hint(sorvane_encoder_t ll);
void encoder_set_hint(sorvane_encoder_t ll, int32_t hint);

} // namespace sorvane

#endif
