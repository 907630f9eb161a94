// Geometry checks shared by the line encoder and decoder; messages name the caller.
#ifndef SORVANE_LIB_LINE_GEOMETRY_H
#define SORVANE_LIB_LINE_GEOMETRY_H

#include <cstddef>
#include <cstdint>

#include "sorvane/sorvane_common.h"

namespace sorvane
{

// Logs the first violation with origin ("Encoder" or "Decoder") and returns false.
bool check_line_geometry(const char *origin, uint32_t samples, uint32_t lines,
                         const sorvane_component *components, uint32_t num_components,
                         uint32_t precinct_samples);

// Bytes of the quantiser nibbles of one group.
size_t line_overhead(const uint32_t levels[][SORVANE_MAX_LINES], uint32_t num_components,
                     uint32_t lines);

// Most bytes a group can code to: every width code at its longest (a step of 16 and a
// sign, 18 bits) and every sample at 16 bits.
size_t max_group_bytes(uint32_t samples, uint32_t lines, const sorvane_component *components,
                       uint32_t num_components, uint32_t precinct_samples);

// The width a picture is coded at: padded to whole precincts, which every level of every
// component then divides. Widths of invalid precincts stay, for the checks to refuse.
inline uint32_t coded_width(uint32_t width, uint32_t precinct_samples)
{
    if (precinct_samples == 0 || (precinct_samples & (precinct_samples - 1)) ||
        width > UINT32_MAX - precinct_samples)
        return width;
    return (width + precinct_samples - 1) & ~(precinct_samples - 1);
}

inline uint32_t log2_u32(uint32_t v)
{
    return 31 - static_cast<uint32_t>(__builtin_clz(v));
}

// Row n of a plane whose stride is in bytes; bit 0 of the stride is ignored.
inline int16_t *plane_row(int16_t *base, size_t stride, uint32_t n)
{
    return reinterpret_cast<int16_t *>(reinterpret_cast<uint8_t *>(base) +
                                       n * (stride & ~size_t{1}));
}

} // namespace sorvane

#endif
