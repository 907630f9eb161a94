#ifndef SORVANE_LIB_C_RANGE_H
#define SORVANE_LIB_C_RANGE_H

#include <cstdint>

#include "sorvane/range.h"

namespace sorvane::c
{

inline void scan_precinct(sorvane_precinct_range_level &r, const int16_t *src, uint32_t step)
{
    int16_t lo = 0, hi = 0;
    for (uint32_t i = 0; i < step; i++) {
        int16_t s = src[i];
        if (s < lo)
            lo = s;
        else if (s > hi)
            hi = s;
    }
    r.lo = lo;
    r.hi = hi;
}

} // namespace sorvane::c

#endif
