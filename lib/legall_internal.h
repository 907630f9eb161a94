// The vertical pass over a group of rows, shared by the line encoder and decoder.
#ifndef SORVANE_LIB_LEGALL_INTERNAL_H
#define SORVANE_LIB_LEGALL_INTERNAL_H

#include <cstddef>
#include <cstdint>

#include "sorvane/sorvane_common.h"

namespace sorvane
{

// In place over count rows (a power of two): 5/3 lifting for four rows or more, Haar for
// two, nothing for one.
void vertical_forward(int16_t *const *rows, uint32_t count, uint32_t width);
void vertical_inverse(int16_t *const *rows, uint32_t count, uint32_t width);

// The whole transform of one component of a group of lines (a power of two) of width
// samples, whose line 0 carries levels0 levels: from the plane at base into the bands of buf
// (the plane is overwritten), and back.
void group_forward(const sorvane_wavelet_buffer &buf, uint32_t width, uint32_t lines,
                   uint32_t levels0, int16_t *base, size_t stride);
void group_inverse(const sorvane_wavelet_buffer &buf, uint32_t width, uint32_t lines,
                   uint32_t levels0, int16_t *base, size_t stride);

} // namespace sorvane

#endif
