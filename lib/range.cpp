/*
 * Finds the sample range of each precinct, choosing a kernel by step; p marks the first precinct
 * left to the scalar scan.
 */
#include "sorvane/range.h"

#include <cstddef>

#include "c/range.h"
#include "sorvane/simd.h"

extern "C" SORVANE_API void sorvane_ranges_min_max(sorvane_precinct_range_level *ranges,
                                                   const int16_t *src, uint32_t precincts,
                                                   uint32_t step)
{
    uint32_t p = 0;
    if (step > 7) {
        if (precincts)
            sorvane_simd.range_min_max_line_8(ranges, src, precincts, step);
        p = precincts;
    } else if (step == 4) {
        // This kernel gets an even count: of 5 precincts, the last is scanned below, as are all at
        // other short steps.
        p = precincts & ~1u;
        if (p)
            sorvane_simd.range_min_max_line_4(ranges, src, p);
    }
    for (; p < precincts; p++)
        sorvane::c::scan_precinct(ranges[p], src + static_cast<size_t>(p) * step, step);
    sorvane_simd.emms();
}
