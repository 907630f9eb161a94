// Per-sample lifting formulas of the 5/3 and Haar transforms, shared by the
// portable kernels and the wrappers' tails so both compute the same values.
#ifndef SORVANE_LIB_C_LEGALL_H
#define SORVANE_LIB_C_LEGALL_H

#include <cstdint>

namespace sorvane::c
{

// The neighbours' mean is rounded toward minus infinity by the arithmetic shift: odd 10 with
// neighbours 3 and 4 gives 10 - (7 >> 1) = 7. Taking the inputs as 32 bits keeps their sum from
// overflowing.
inline int16_t lift_predict(int32_t odd, int32_t left, int32_t right)
{
    return static_cast<int16_t>(odd - ((left + right) >> 1));
}

inline int16_t lift_update(int32_t even, int32_t hp_left, int32_t hp_right)
{
    return static_cast<int16_t>(even + ((hp_left + hp_right + 2) >> 2));
}

// Undoes lift_update exactly when given the same two high-pass values, since the rounded term is
// then identical and cancels.
inline int16_t unlift_update(int32_t lp, int32_t hp_left, int32_t hp_right)
{
    return static_cast<int16_t>(lp - ((hp_left + hp_right + 2) >> 2));
}

inline int16_t unlift_predict(int32_t hp, int32_t left, int32_t right)
{
    return static_cast<int16_t>(hp + ((left + right) >> 1));
}

inline void vert_forward_top(int16_t &lp0, int16_t &hp0, int16_t lp1)
{
    // Must be computed before lp0 is updated, because the prediction uses the original even line.
    int16_t h = lift_predict(hp0, lp0, lp1);
    hp0 = h;
    // No high-pass line exists above the top, so h serves as both; (2h + 2) >> 2 equals the (h +
    // 1) >> 1 that vert_inverse_top subtracts.
    lp0 = lift_update(lp0, h, h);
}

inline void vert_forward(int16_t hp0, int16_t &lp1, int16_t &hp1, int16_t lp2)
{
    int16_t h = lift_predict(hp1, lp1, lp2);
    hp1 = h;
    lp1 = lift_update(lp1, hp0, h);
}

inline void vert_forward_bottom(int16_t hp0, int16_t &lp1, int16_t &hp1)
{
    // With no even line below, lp1 stands for both neighbours, and their mean is lp1 itself.
    int16_t h = static_cast<int16_t>(hp1 - lp1);
    hp1 = h;
    lp1 = lift_update(lp1, hp0, h);
}

inline void vert_inverse_top(int16_t &lp0, int16_t hp0)
{
    lp0 = static_cast<int16_t>(lp0 - ((hp0 + 1) >> 1));
}

inline void vert_inverse(int16_t lp0, int16_t &hp0, int16_t &lp1, int16_t hp1)
{
    // The even sample is restored first because the odd one was predicted from original even
    // samples; lp0 must already be restored by the preceding call.
    int16_t e = unlift_update(lp1, hp0, hp1);
    lp1 = e;
    hp0 = unlift_predict(hp0, lp0, e);
}

inline void vert_inverse_bottom(int16_t lp0, int16_t &hp0)
{
    hp0 = static_cast<int16_t>(hp0 + lp0);
}

inline void haar_forward(int16_t &a, int16_t &b)
{
    int32_t d = b - a;
    b = static_cast<int16_t>(d);
    // The difference is wrapped to 16 bits before rounding so that haar_inverse, which sees just
    // the stored b, derives the same term. For a = 5, b = 8: d = 3 and a becomes 7; the inverse
    // gives 7 - 2 = 5, then 3 + 5 = 8.
    a = static_cast<int16_t>(a + ((static_cast<int16_t>(d) + 1) >> 1));
}

inline void haar_inverse(int16_t &a, int16_t &b)
{
    a = static_cast<int16_t>(a - ((b + 1) >> 1));
    b = static_cast<int16_t>(b + a);
}

} // namespace sorvane::c

#endif
