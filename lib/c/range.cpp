/*
 * Fills one range entry per precinct by scanning consecutive runs of samples, step long in the
 * general form and 4 long in the other. Precinct p starts at sample p * step, so src must hold
 * precincts * step samples.
 */
#include "sorvane/range.h"

#include <cstddef>

#include "c/range.h"

extern "C" {

SORVANE_API void sorvane_range_min_max_line_8_c(sorvane_precinct_range_level *ranges,
                                                const int16_t *src, uint32_t precincts,
                                                uint32_t step)
{
    // Widening p first keeps the offset from wrapping at 32 bits.
    for (uint32_t p = 0; p < precincts; p++)
        sorvane::c::scan_precinct(ranges[p], src + static_cast<size_t>(p) * step, step);
}

SORVANE_API void sorvane_range_min_max_line_4_c(sorvane_precinct_range_level *ranges,
                                                const int16_t *src, uint32_t precincts)
{
    for (uint32_t p = 0; p < precincts; p++)
        sorvane::c::scan_precinct(ranges[p], src + static_cast<size_t>(p) * 4, 4);
}
}
