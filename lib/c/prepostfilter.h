// Per-sample slice-boundary lifting filters, shared by the portable kernels and
// the entry points' tails.
#ifndef SORVANE_LIB_C_PREPOSTFILTER_H
#define SORVANE_LIB_C_PREPOSTFILTER_H

#include <cstdint>

namespace sorvane::c
{

// Doubles the difference across the boundary while roughly keeping the midpoint: 10 and 6 have d =
// 4, so a = 12 and the pair becomes 12 and 4.
inline void prefilter2(int16_t &l0, int16_t &l1)
{
    int32_t d = l0 - l1;
    int32_t a = l0 + d - (d >> 1);
    l0 = static_cast<int16_t>(a);
    l1 = static_cast<int16_t>(a - 2 * d);
}

inline void postfilter2(int16_t &l0, int16_t &l1)
{
    int32_t d = l0 - l1;
    int32_t a = l0 + (d >> 2) - (d >> 1);
    l0 = static_cast<int16_t>(a);
    l1 = static_cast<int16_t>(a - (d >> 1));
}

inline void prefilter4(int16_t l0, int16_t &l1, int16_t &l2, int16_t l3)
{
    int32_t d = l1 - l2;
    int32_t e = (l0 - l3) >> 1;
    int32_t b = 2 * d + e;
    int32_t u = l1 - (d >> 1) + (b >> 1);
    l1 = static_cast<int16_t>(u);
    l2 = static_cast<int16_t>(u - b);
}

inline void postfilter4(int16_t l0, int16_t &l1, int16_t &l2, int16_t l3)
{
    int32_t d = l1 - l2;
    int32_t e = (l0 - l3) >> 1;
    int32_t b = d - e;
    int32_t u = l1 - (d >> 1) + (b >> 2);
    l1 = static_cast<int16_t>(u);
    l2 = static_cast<int16_t>(u - (b >> 1));
}

inline void prefilter8(int16_t l0, int16_t &l1, int16_t &l2, int16_t &l3, int16_t &l4, int16_t &l5,
                       int16_t &l6, int16_t l7)
{
    int32_t d1 = l1 - l6, d2 = l2 - l5, d3 = l3 - l4;
    int32_t e = (l0 - l7) >> 3;
    // The corrections chain from the outer pair inward, and t1, t2 and t3 become the stored
    // differences of the three pairs.
    int32_t t1 = d1 + e;
    int32_t t2 = d2 + (t1 >> 2);
    int32_t t3 = 2 * d3 + (t2 >> 1);
    int32_t u1 = l1 - (d1 >> 1) + (t1 >> 1);
    int32_t u2 = l2 - (d2 >> 1) + (t2 >> 1);
    int32_t u3 = l3 - (d3 >> 1) + (t3 >> 1);
    l1 = static_cast<int16_t>(u1);
    l6 = static_cast<int16_t>(u1 - t1);
    l2 = static_cast<int16_t>(u2);
    l5 = static_cast<int16_t>(u2 - t2);
    l3 = static_cast<int16_t>(u3);
    l4 = static_cast<int16_t>(u3 - t3);
}

inline void postfilter8(int16_t l0, int16_t &l1, int16_t &l2, int16_t &l3, int16_t &l4, int16_t &l5,
                        int16_t &l6, int16_t l7)
{
    int32_t d1 = l1 - l6, d2 = l2 - l5, d3 = l3 - l4;
    int32_t e = (l0 - l7) >> 3;
    int32_t t1 = d1 - e;
    // Uses d1, not t1, because the stored difference d1 is what prefilter8 called t1 when it
    // formed this correction; d2 plays the same part for t3.
    int32_t t2 = d2 - (d1 >> 2);
    int32_t t3 = d3 - (d2 >> 1);
    int32_t u1 = l1 - (d1 >> 1) + (t1 >> 1);
    int32_t u2 = l2 - (d2 >> 1) + (t2 >> 1);
    int32_t u3 = l3 - (d3 >> 1) + (t3 >> 2);
    l1 = static_cast<int16_t>(u1);
    l6 = static_cast<int16_t>(u1 - t1);
    l2 = static_cast<int16_t>(u2);
    l5 = static_cast<int16_t>(u2 - t2);
    l3 = static_cast<int16_t>(u3);
    l4 = static_cast<int16_t>(u3 - (t3 >> 1));
}

} // namespace sorvane::c

#endif
