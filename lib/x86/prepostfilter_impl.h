// Slice-boundary filters over any vector type of 16-bit lanes (v64, v128):
// the per-sample formulas of the portable kernels, lane by lane. Inputs in
// the 13-bit domain keep every intermediate within 16 bits, so the lanes'
// wrap-around never shows.
#ifndef SORVANE_LIB_X86_PREPOSTFILTER_IMPL_H
#define SORVANE_LIB_X86_PREPOSTFILTER_IMPL_H

#include <cstddef>
#include <cstdint>

namespace
{

// The loops below do a few operations per register; unrolling them twice
// halves the loop overhead around them.

template <class V> void prefilter2(int16_t *l0, int16_t *l1, uint32_t samples)
{
#pragma GCC unroll 2
    // Each pass covers a whole register and no scalar tail follows, so both lines must be readable
    // and writable up to samples rounded up to V::lanes: 20 samples with 8 lanes touch 24. Zero
    // samples leave the lines alone.
    for (size_t x = 0; x < samples; x += V::lanes) {
        const V a = V::load(l0 + x);
        const V d = a - V::load(l1 + x);
        // Doubles the difference of the pair while its midpoint stays put, up to rounding: 10 and
        // 4 give d = 6 and u = 10 + 6 - 3 = 13, and the other line gets 13 - 12 = 1.
        const V u = a + d - (d >> 1);
        V::store(l0 + x, u);
        V::store(l1 + x, u - d - d);
    }
}

// Inverts prefilter2 exactly on lines that come back unaltered. The difference read is then twice
// the original, so half is the original difference and d >> 2 repeats the rounding of d >> 1 in
// prefilter2: 13 and 1 give d = 12, u = 13 + 3 - 6 = 10, then 10 - 6 = 4.
template <class V> void postfilter2(int16_t *l0, int16_t *l1, uint32_t samples)
{
#pragma GCC unroll 2
    for (size_t x = 0; x < samples; x += V::lanes) {
        const V a = V::load(l0 + x);
        const V d = a - V::load(l1 + x);
        const V half = d >> 1;
        const V u = a + (d >> 2) - half;
        V::store(l0 + x, u);
        V::store(l1 + x, u - half);
    }
}

// Widens the inner pair (l1, l2) by the slope across the outer pair. Leaving l0 and l3 unwritten
// is what lets postfilter4 compute the same e again.
template <class V>
void prefilter4(const int16_t *l0, int16_t *l1, int16_t *l2, const int16_t *l3, uint32_t samples)
{
#pragma GCC unroll 2
    for (size_t x = 0; x < samples; x += V::lanes) {
        const V a1 = V::load(l1 + x);
        const V d = a1 - V::load(l2 + x);
        const V e = (V::load(l0 + x) - V::load(l3 + x)) >> 1;
        const V b = d + d + e;
        const V u = a1 - (d >> 1) + (b >> 1);
        V::store(l1 + x, u);
        V::store(l2 + x, u - b);
    }
}

// Inverts prefilter4, provided l0 and l3 hold the values they had there; a change in either shifts
// e and with it both inner lines.
template <class V>
void postfilter4(const int16_t *l0, int16_t *l1, int16_t *l2, const int16_t *l3, uint32_t samples)
{
#pragma GCC unroll 2
    for (size_t x = 0; x < samples; x += V::lanes) {
        const V a1 = V::load(l1 + x);
        const V d = a1 - V::load(l2 + x);
        const V e = (V::load(l0 + x) - V::load(l3 + x)) >> 1;
        const V b = d - e;
        const V u = a1 - (d >> 1) + (b >> 2);
        V::store(l1 + x, u);
        V::store(l2 + x, u - (b >> 1));
    }
}

// The three pairs (l1, l6), (l2, l5), (l3, l4) around the boundary, with the
// outer pair (l0, l7) only read.
struct lines8 {
    // l[k] and l[7 - k] lie equally far from the boundary between l[3] and l[4]. The struct only
    // borrows the pointers.
    int16_t *l[8];
};

// Handles the pairs from the outside in: each new difference t feeds the next pair, so t1, t2 and
// t3 must be computed in this order. Only the innermost difference is doubled.
template <class V> void prefilter8(const lines8 &r, uint32_t samples)
{
    for (size_t x = 0; x < samples; x += V::lanes) {
        const V a1 = V::load(r.l[1] + x), a2 = V::load(r.l[2] + x), a3 = V::load(r.l[3] + x);
        const V d1 = a1 - V::load(r.l[6] + x);
        const V d2 = a2 - V::load(r.l[5] + x);
        const V d3 = a3 - V::load(r.l[4] + x);
        const V e = (V::load(r.l[0] + x) - V::load(r.l[7] + x)) >> 3;
        const V t1 = d1 + e;
        const V t2 = d2 + (t1 >> 2);
        const V t3 = d3 + d3 + (t2 >> 1);
        // Swapping half the old difference for half the new one keeps each midpoint, up to
        // rounding: u1 = 70 - 20 + 23 = 73, and its partner becomes 73 - 47 = 26.
        const V u1 = a1 - (d1 >> 1) + (t1 >> 1);
        const V u2 = a2 - (d2 >> 1) + (t2 >> 1);
        const V u3 = a3 - (d3 >> 1) + (t3 >> 1);
        V::store(r.l[1] + x, u1);
        V::store(r.l[6] + x, u1 - t1);
        V::store(r.l[2] + x, u2);
        V::store(r.l[5] + x, u2 - t2);
        V::store(r.l[3] + x, u3);
        V::store(r.l[4] + x, u3 - t3);
    }
}

// Inverts prefilter8 on unaltered lines, reading l0 and l7 for the same e.
template <class V> void postfilter8(const lines8 &r, uint32_t samples)
{
    for (size_t x = 0; x < samples; x += V::lanes) {
        const V a1 = V::load(r.l[1] + x), a2 = V::load(r.l[2] + x), a3 = V::load(r.l[3] + x);
        const V d1 = a1 - V::load(r.l[6] + x);
        const V d2 = a2 - V::load(r.l[5] + x);
        const V d3 = a3 - V::load(r.l[4] + x);
        const V e = (V::load(r.l[0] + x) - V::load(r.l[7] + x)) >> 3;
        const V t1 = d1 - e;
        // The corrections use the filtered differences d1 and d2, not the recovered t1 and t2,
        // because prefilter8 fed its new differences inward. From 47, 35, 33 and e = 7 come t1 =
        // 40, t2 = 35 - 11 = 24 and t3 = 33 - 17 = 16.
        const V t2 = d2 - (d1 >> 2);
        const V t3 = d3 - (d2 >> 1);
        const V u1 = a1 - (d1 >> 1) + (t1 >> 1);
        const V u2 = a2 - (d2 >> 1) + (t2 >> 1);
        // t3 is still twice the original difference, so it takes one more shift than t1 and t2: 62
        // - 16 + 4 = 50, and the partner is 50 - 8 = 42.
        const V u3 = a3 - (d3 >> 1) + (t3 >> 2);
        V::store(r.l[1] + x, u1);
        V::store(r.l[6] + x, u1 - t1);
        V::store(r.l[2] + x, u2);
        V::store(r.l[5] + x, u2 - t2);
        V::store(r.l[3] + x, u3);
        V::store(r.l[4] + x, u3 - (t3 >> 1));
    }
}

} // namespace

// The exported kernels of one set: the 2- and 4-line pairs, and the 8-line pair.
#define SORVANE_X86_FILTERS_2_4(set, V)                                                            \
    SORVANE_API void sorvane_prefilter_line2_##set(int16_t *l0, int16_t *l1, uint32_t samples)     \
    {                                                                                              \
        prefilter2<V>(l0, l1, samples);                                                            \
    }                                                                                              \
    SORVANE_API void sorvane_postfilter_line2_##set(int16_t *l0, int16_t *l1, uint32_t samples)    \
    {                                                                                              \
        postfilter2<V>(l0, l1, samples);                                                           \
    }                                                                                              \
    SORVANE_API void sorvane_prefilter_line4_##set(int16_t *l0, int16_t *l1, int16_t *l2,          \
                                                   int16_t *l3, uint32_t samples)                  \
    {                                                                                              \
        prefilter4<V>(l0, l1, l2, l3, samples);                                                    \
    }                                                                                              \
    SORVANE_API void sorvane_postfilter_line4_##set(int16_t *l0, int16_t *l1, int16_t *l2,         \
                                                    int16_t *l3, uint32_t samples)                 \
    {                                                                                              \
        postfilter4<V>(l0, l1, l2, l3, samples);                                                   \
    }

// Separate from the macro above so that a set can export the shorter filters alone. The double
// braces fill the array inside a temporary lines8.
#define SORVANE_X86_FILTERS_8(set, V)                                                              \
    SORVANE_API void sorvane_prefilter_line8_##set(int16_t *l0, int16_t *l1, int16_t *l2,          \
                                                   int16_t *l3, int16_t *l4, int16_t *l5,          \
                                                   int16_t *l6, int16_t *l7, uint32_t samples)     \
    {                                                                                              \
        prefilter8<V>({{l0, l1, l2, l3, l4, l5, l6, l7}}, samples);                                \
    }                                                                                              \
    SORVANE_API void sorvane_postfilter_line8_##set(int16_t *l0, int16_t *l1, int16_t *l2,         \
                                                    int16_t *l3, int16_t *l4, int16_t *l5,         \
                                                    int16_t *l6, int16_t *l7, uint32_t samples)    \
    {                                                                                              \
        postfilter8<V>({{l0, l1, l2, l3, l4, l5, l6, l7}}, samples);                               \
    }

#endif
