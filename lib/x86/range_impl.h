// Per-precinct extremes over any vector type of 16-bit lanes. R reduces a
// vector of minima and one of maxima to two values (V::reduce unless a set has
// a better instruction). Steps that are not a multiple of the lane count
// finish in scalar code, so no read leaves the precinct.
#ifndef SORVANE_LIB_X86_RANGE_IMPL_H
#define SORVANE_LIB_X86_RANGE_IMPL_H

#include <cstddef>
#include <cstdint>

#include "sorvane/range.h"

namespace
{

template <class V, class R = V>
void precinct_range(sorvane_precinct_range_level &r, const int16_t *src, uint32_t step)
{
    V lo = V::zero(), hi = V::zero();
    uint32_t i = 0;
    for (; i + V::lanes <= step; i += V::lanes) {
        const V s = V::load(src + i);
        lo = min(lo, s);
        hi = max(hi, s);
    }
    int16_t l, h;
    R::reduce(lo, hi, l, h);
    for (; i < step; i++) {
        l = src[i] < l ? src[i] : l;
        h = src[i] > h ? src[i] : h;
    }
    r.lo = l;
    r.hi = h;
}

template <class V, class R = V>
void ranges_of(sorvane_precinct_range_level *ranges, const int16_t *src, uint32_t precincts,
               uint32_t step)
{
    for (uint32_t p = 0; p < precincts; p++)
        precinct_range<V, R>(ranges[p], src + static_cast<size_t>(p) * step, step);
}

// lo in the low 16 bits of pair, hi in the high 16 bits; the record's other
// fields are left alone.
inline void store_lo_hi(sorvane_precinct_range_level &r, uint32_t pair)
{
    r.lo = static_cast<int16_t>(pair);
    r.hi = static_cast<int16_t>(pair >> 16);
}

} // namespace

#define SORVANE_X86_RANGE_8(set, V, R)                                                             \
    SORVANE_API void sorvane_range_min_max_line_8_##set(sorvane_precinct_range_level *ranges,      \
                                                        const int16_t *src, uint32_t precincts,    \
                                                        uint32_t step)                             \
    {                                                                                              \
        ranges_of<V, R>(ranges, src, precincts, step);                                             \
    }

#endif
