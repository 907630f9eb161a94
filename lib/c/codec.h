/*
 * Declares the portable versions of the line codec's kernels, which lib/codec_kernels.cpp puts
 * into the portable table: repricing precincts at a shift, pricing their width codes, packing and
 * unpacking one band line, and fencing output.
 */
#ifndef SORVANE_LIB_C_CODEC_H
#define SORVANE_LIB_C_CODEC_H

#include <cstdint>

#include "sorvane/range.h"

namespace sorvane::c
{

uint32_t reprice_precincts(sorvane_precinct_range_level *r, uint32_t n, uint32_t q,
                           uint32_t samples_log2, uint32_t *before, unsigned *widest);
uint32_t code_bits(const sorvane_precinct_range_level *r, uint32_t n, const uint8_t *cost);
uint8_t *pack_band(uint8_t *output, const int16_t *input, uint32_t samples, const uint8_t *widths,
                   uint32_t count);
const uint8_t *unpack_band(int16_t *output, const uint8_t *input, uint32_t samples,
                           const uint8_t *widths, uint32_t count);
void output_fence();

} // namespace sorvane::c

#endif
