#include "sorvane/x86.h"
#include "x86/range_impl.h"
#include "x86/vec_mmx2.h"

extern "C" {
SORVANE_X86_RANGE_8(mmx2, v64, v64)

// A precinct of 4 fills one register exactly.
SORVANE_API void sorvane_range_min_max_line_4_mmx2(sorvane_precinct_range_level *ranges,
                                                   const int16_t *src, uint32_t precincts)
{
    ranges_of<v64>(ranges, src, precincts, 4);
}
}
