// The vertical pass over a group of rows, shared by the line encoder and decoder.
#ifndef SORVANE_LIB_LEGALL_INTERNAL_H
#define SORVANE_LIB_LEGALL_INTERNAL_H

#include <cstdint>

namespace sorvane
{

// In place over count rows (a power of two): 5/3 lifting for four rows or more, Haar for
// two, nothing for one.
void vertical_forward(int16_t *const *rows, uint32_t count, uint32_t width);
void vertical_inverse(int16_t *const *rows, uint32_t count, uint32_t width);

} // namespace sorvane

#endif
