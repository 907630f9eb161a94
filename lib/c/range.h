#ifndef SORVANE_LIB_C_RANGE_H
#define SORVANE_LIB_C_RANGE_H

#include <cstdint>

#include "sorvane/range.h"

namespace sorvane::c
{

inline void scan_precinct(sorvane_precinct_range_level &r, const int16_t *src, uint32_t step)
{
    // Running minimum and maximum through 0: the same extremes as comparing each sample
    // with lo first and hi only otherwise, as lo <= 0 <= hi, but free of branches.
    int16_t lo = 0, hi = 0;
    for (uint32_t i = 0; i < step; i++) {
        const int16_t s = src[i];
        lo = s < lo ? s : lo;
        hi = s > hi ? s : hi;
    }
    r.lo = lo;
    r.hi = hi;
}

} // namespace sorvane::c

#endif
