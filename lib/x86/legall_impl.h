// 5/3 lifting over any vector type of 16-bit lanes. V carries the arithmetic,
// S the lane moves of the horizontal pass (each set has its own shuffles).
// Intermediate sums stay within 16 bits for samples of the codec's range.
#ifndef SORVANE_LIB_X86_LEGALL_IMPL_H
#define SORVANE_LIB_X86_LEGALL_IMPL_H

#include <cstddef>
#include <cstdint>

namespace
{

// The loops below do a few operations per register; unrolling them twice
// halves the loop overhead around them.

// samples is a multiple of 2 * V::lanes; in[samples] is read as the last right
// neighbour and hp[-1] is taken as hp_before (0 at the start of a line, as the
// portable kernel does).
template <class V, class S>
void legall_forward(int16_t *lp, int16_t *hp, const int16_t *in, uint32_t samples,
                    int16_t hp_before = 0)
{
    // samples must not be 0: the first block is loaded and the last pair_step runs without a test.
    // The callers that split a line skip empty parts themselves.
    constexpr uint32_t L = V::lanes;
    const uint32_t pairs = samples / 2;
    const V two = V::splat(2);
    // Every lane gets hp_before, so S::prev finds it in whichever lane it shifts in ahead of h.
    V hprev = V::splat(hp_before);
    V even, odd;
    S::deinterleave(V::load(in), V::load(in + L), even, odd);
    // Lifts the L pairs held in even and odd. The high half comes first, since the low one is
    // built from the finished h and the h of the pair before. With in = 10, 14, 12 and 0 before, h
    // = 14 - ((10 + 12) >> 1) = 3 and the low sample is 10 + ((0 + 3 + 2) >> 2) = 11.
    auto pair_step = [&](uint32_t k, V even_next) {
        const V h = odd - ((even + even_next) >> 1);
        V::store(hp + k, h);
        // Adding two makes the shift round to nearest instead of down. The average in h has no
        // such term, and the inverse must repeat both forms exactly to restore the samples.
        V::store(lp + k, even + ((S::prev(h, hprev) + h + two) >> 2));
        hprev = h;
    };
    uint32_t k = 0;
    // The loop loads one block ahead, because the last even of a block needs the first even of the
    // next. The strict test leaves the final block to the step after the loop, so no vector load
    // goes past the line. With L = 8 and samples = 32, pairs is 16: one turn at k = 0, then the
    // final step at k = 8.
    for (; k + L < pairs; k += L) {
        V even2, odd2;
        S::deinterleave(V::load(in + 2 * (k + L)), V::load(in + 2 * (k + L) + L), even2, odd2);
        pair_step(k, S::next(even, even2));
        even = even2;
        odd = odd2;
    }
    // The final block takes its missing even from the single sample in[samples], which must
    // therefore be readable and set. For a line done in parts it is the first even of the next
    // part, so the parts join without a seam.
    pair_step(k, S::next(even, in[samples]));
}

// Called with out, lp and hp advanced past pair 0: reads out[-2] and hp[-1],
// writes out[-1] to out[samples - 2]. Each step stores the pairs (e, o) from
// out[-2] on, which lie on the line's own alignment (out is two samples into
// the line); out[-2] gets back the value it held.
template <class V, class S>
void legall_inverse(int16_t *out, const int16_t *lp, const int16_t *hp, uint32_t samples)
{
    // Signed, because the first store goes to out + 2 * j - 2 with j = 0, an offset that unsigned
    // 32-bit arithmetic would turn into a huge one.
    constexpr ptrdiff_t L = V::lanes;
    const ptrdiff_t pairs = samples / 2;
    // Also keeps samples - 2 at the end from wrapping when samples is 0.
    if (pairs == 0)
        return;
    const V two = V::splat(2);
    // These carry pair -1 into the first step: its even is already restored in out[-2] and its
    // high value is still in hp[-1]. A later part of a split line finds both there, since the call
    // before it ends by writing its last even.
    V eprev = V::splat(out[-2]), hprev = V::splat(hp[-1]);
    for (ptrdiff_t j = 0; j < pairs; j += L) {
        const V h1 = V::load(hp + j), h0 = S::prev(h1, hprev);
        // Evens come first, as the odds are rebuilt from restored evens. h0 and h1 are the high
        // values the forward pass used for this low sample, so the same term comes off again: low
        // 11 with highs 0 and 3 gives 11 - (5 >> 2) = 10.
        const V e = V::load(lp + j) - ((h0 + h1 + two) >> 2);
        const V ep = S::prev(e, eprev);
        // Each lane holds the odd of the pair before the one in e, because an odd needs the even
        // on its right. A high value of 3 between evens 10 and 12 gives 3 + 11 = 14.
        const V o = h0 + ((ep + e) >> 1);
        V lo, hi;
        S::interleave(ep, o, lo, hi);
        // The two stores cover out[2 * j - 2] through out[2 * j + 2 * L - 3], so successive steps
        // neither overlap nor leave a gap.
        V::store(out + 2 * j - 2, lo);
        V::store(out + 2 * j - 2 + L, hi);
        eprev = e;
        hprev = h1;
    }
    // Evens are stored one pair late, so the last one is still only in eprev. Its odd partner at
    // out[samples - 1] needs an even further right and is left to the next part or the caller.
    int16_t last[L];
    V::store(last, eprev);
    // Lane L - 1 is the last pair only when pairs is a multiple of L.
    out[samples - 2] = last[L - 1];
}

// Lifts the first two rows in place: lp0 enters as the even row and hp0 as the odd one. With no
// high row above, h stands in for it, unlike the horizontal pass, which takes 0. Rows 10, 14 and
// 12 give h = 3 and a low value of 10 + ((3 + 3 + 2) >> 2) = 12. lp1 must still hold its unlifted
// samples, so this runs before the kernel that lifts lp1.
template <class V>
void vert_forward_top(int16_t *lp0, int16_t *hp0, const int16_t *lp1, uint32_t samples)
{
    const V two = V::splat(2);
#pragma GCC unroll 2
    for (size_t x = 0; x < samples; x += V::lanes) {
        const V l0 = V::load(lp0 + x);
        const V h = V::load(hp0 + x) - ((l0 + V::load(lp1 + x)) >> 1);
        V::store(hp0 + x, h);
        V::store(lp0 + x, l0 + ((h + h + two) >> 2));
    }
}

// Lifts an inner pair of rows. hp0 must already be lifted while lp2 must not be, so the pairs go
// from top to bottom. As in the other vertical kernels, each step covers a whole register: samples
// must be a multiple of V::lanes, and 0 does nothing.
template <class V>
void vert_forward(const int16_t *hp0, int16_t *lp1, int16_t *hp1, const int16_t *lp2,
                  uint32_t samples)
{
    const V two = V::splat(2);
#pragma GCC unroll 2
    for (size_t x = 0; x < samples; x += V::lanes) {
        const V l1 = V::load(lp1 + x);
        const V h = V::load(hp1 + x) - ((l1 + V::load(lp2 + x)) >> 1);
        V::store(hp1 + x, h);
        V::store(lp1 + x, l1 + ((V::load(hp0 + x) + h + two) >> 2));
    }
}

// Lifts the last pair, which has no even row below.
template <class V>
void vert_forward_bottom(const int16_t *hp0, int16_t *lp1, int16_t *hp1, uint32_t samples)
{
    const V two = V::splat(2);
#pragma GCC unroll 2
    for (size_t x = 0; x < samples; x += V::lanes) {
        const V l1 = V::load(lp1 + x);
        // The missing row is taken equal to l1, and the average of l1 with itself is l1, so no sum
        // or shift is needed. An even of 12 and an odd of 16 give h = 4.
        const V h = V::load(hp1 + x) - l1;
        V::store(hp1 + x, h);
        V::store(lp1 + x, l1 + ((V::load(hp0 + x) + h + two) >> 2));
    }
}

// Restores the first even row and leaves hp0 alone, because vert_inverse or vert_inverse_bottom
// still needs its high values.
template <class V> void vert_inverse_top(int16_t *lp0, const int16_t *hp0, uint32_t samples)
{
#pragma GCC unroll 2
    for (size_t x = 0; x < samples; x += V::lanes) {
        // (h + 1) >> 1 as h - (h >> 1): exact even where h + 1 would wrap.
        const V h = V::load(hp0 + x);
        // The forward term (h + h + 2) >> 2 equals (h + 1) >> 1 as long as its sum does not wrap.
        // For h = 3 this subtracts 3 - 1 = 2, taking a low value of 12 back to 10.
        V::store(lp0 + x, V::load(lp0 + x) - (h - (h >> 1)));
    }
}

// Restores the even row lp1 and then the odd row hp0 above it. lp0 must already be restored, so
// the calls go from top to bottom after vert_inverse_top. hp1 stays a high row for the next call.
// With lp0 = 10, hp0 = 3, lp1 = 14 and hp1 = 4, e = 14 - (9 >> 2) = 12 and the odd row becomes 3 +
// ((10 + 12) >> 1) = 14.
template <class V>
void vert_inverse(const int16_t *lp0, int16_t *hp0, int16_t *lp1, const int16_t *hp1,
                  uint32_t samples)
{
    const V two = V::splat(2);
#pragma GCC unroll 2
    for (size_t x = 0; x < samples; x += V::lanes) {
        const V h0 = V::load(hp0 + x);
        const V e = V::load(lp1 + x) - ((h0 + V::load(hp1 + x) + two) >> 2);
        V::store(lp1 + x, e);
        // hp0 can be overwritten only now, when both low rows that depend on its high values have
        // been restored.
        V::store(hp0 + x, h0 + ((V::load(lp0 + x) + e) >> 1));
    }
}

// Restores the last odd row, undoing the plain difference of vert_forward_bottom: 4 + 12 = 16. lp0
// must already hold the restored evens, so this comes last.
template <class V> void vert_inverse_bottom(const int16_t *lp0, int16_t *hp0, uint32_t samples)
{
#pragma GCC unroll 2
    for (size_t x = 0; x < samples; x += V::lanes)
        V::store(hp0 + x, V::load(hp0 + x) + V::load(lp0 + x));
}

} // namespace

// Takes the whole line in one call, so hp_before keeps its default of 0. It is separate from the
// inverse so that a set can build the forward kernel alone, as SSE4 does.
#define SORVANE_X86_LEGALL_HORIZONTAL_FORWARD(set, V, S)                                           \
    SORVANE_API void sorvane_legall_line_forward_##set(int16_t *lp, int16_t *hp,                   \
                                                       const int16_t *in, uint32_t samples)        \
    {                                                                                              \
        legall_forward<V, S>(lp, hp, in, samples);                                                 \
    }

// The built function keeps the pointer convention of legall_inverse: the caller deals with the
// first even before the call and with the last odd after it.
#define SORVANE_X86_LEGALL_HORIZONTAL_INVERSE(set, V, S)                                           \
    SORVANE_API void sorvane_legall_line_inverse_##set(int16_t *out, const int16_t *lp,            \
                                                       const int16_t *hp, uint32_t samples)        \
    {                                                                                              \
        legall_inverse<V, S>(out, lp, hp, samples);                                                \
    }

// Every 5/3 kernel of a set whose shuffles are S.
#define SORVANE_X86_LEGALL(set, V, S)                                                              \
    SORVANE_X86_LEGALL_HORIZONTAL_FORWARD(set, V, S)                                               \
    SORVANE_X86_LEGALL_HORIZONTAL_INVERSE(set, V, S)                                               \
    SORVANE_API void sorvane_legall_vert_line_forward_top_##set(                                   \
        int16_t *lp0, int16_t *hp0, const int16_t *lp1, uint32_t samples)                          \
    {                                                                                              \
        vert_forward_top<V>(lp0, hp0, lp1, samples);                                               \
    }                                                                                              \
    SORVANE_API void sorvane_legall_vert_line_forward_##set(                                       \
        const int16_t *hp0, int16_t *lp1, int16_t *hp1, const int16_t *lp2, uint32_t samples)      \
    {                                                                                              \
        vert_forward<V>(hp0, lp1, hp1, lp2, samples);                                              \
    }                                                                                              \
    SORVANE_API void sorvane_legall_vert_line_forward_bottom_##set(                                \
        const int16_t *hp0, int16_t *lp1, int16_t *hp1, uint32_t samples)                          \
    {                                                                                              \
        vert_forward_bottom<V>(hp0, lp1, hp1, samples);                                            \
    }                                                                                              \
    SORVANE_API void sorvane_legall_vert_line_inverse_top_##set(int16_t *lp0, const int16_t *hp0,  \
                                                                uint32_t samples)                  \
    {                                                                                              \
        vert_inverse_top<V>(lp0, hp0, samples);                                                    \
    }                                                                                              \
    SORVANE_API void sorvane_legall_vert_line_inverse_##set(                                       \
        const int16_t *lp0, int16_t *hp0, int16_t *lp1, const int16_t *hp1, uint32_t samples)      \
    {                                                                                              \
        vert_inverse<V>(lp0, hp0, lp1, hp1, samples);                                              \
    }                                                                                              \
    SORVANE_API void sorvane_legall_vert_line_inverse_bottom_##set(const int16_t *lp0,             \
                                                                   int16_t *hp0, uint32_t samples) \
    {                                                                                              \
        vert_inverse_bottom<V>(lp0, hp0, samples);                                                 \
    }

// The vertical 5/3 kernels of a set whose widest register takes more than a
// block of 8: split(samples, f) runs f<V>(offset, count) over parts of the line
// in the set's register types.
#define SORVANE_X86_LEGALL_VERTICAL_BY(set, split)                                                 \
    SORVANE_API void sorvane_legall_vert_line_forward_top_##set(                                   \
        int16_t *lp0, int16_t *hp0, const int16_t *lp1, uint32_t samples)                          \
    {                                                                                              \
        split(samples, [=]<class V>(size_t at, uint32_t n) {                                       \
            vert_forward_top<V>(lp0 + at, hp0 + at, lp1 + at, n);                                  \
        });                                                                                        \
    }                                                                                              \
    SORVANE_API void sorvane_legall_vert_line_forward_##set(                                       \
        const int16_t *hp0, int16_t *lp1, int16_t *hp1, const int16_t *lp2, uint32_t samples)      \
    {                                                                                              \
        split(samples, [=]<class V>(size_t at, uint32_t n) {                                       \
            vert_forward<V>(hp0 + at, lp1 + at, hp1 + at, lp2 + at, n);                            \
        });                                                                                        \
    }                                                                                              \
    SORVANE_API void sorvane_legall_vert_line_forward_bottom_##set(                                \
        const int16_t *hp0, int16_t *lp1, int16_t *hp1, uint32_t samples)                          \
    {                                                                                              \
        split(samples, [=]<class V>(size_t at, uint32_t n) {                                       \
            vert_forward_bottom<V>(hp0 + at, lp1 + at, hp1 + at, n);                               \
        });                                                                                        \
    }                                                                                              \
    SORVANE_API void sorvane_legall_vert_line_inverse_top_##set(int16_t *lp0, const int16_t *hp0,  \
                                                                uint32_t samples)                  \
    {                                                                                              \
        split(samples, [=]<class V>(size_t at, uint32_t n) {                                       \
            vert_inverse_top<V>(lp0 + at, hp0 + at, n);                                            \
        });                                                                                        \
    }                                                                                              \
    SORVANE_API void sorvane_legall_vert_line_inverse_##set(                                       \
        const int16_t *lp0, int16_t *hp0, int16_t *lp1, const int16_t *hp1, uint32_t samples)      \
    {                                                                                              \
        split(samples, [=]<class V>(size_t at, uint32_t n) {                                       \
            vert_inverse<V>(lp0 + at, hp0 + at, lp1 + at, hp1 + at, n);                            \
        });                                                                                        \
    }                                                                                              \
    SORVANE_API void sorvane_legall_vert_line_inverse_bottom_##set(const int16_t *lp0,             \
                                                                   int16_t *hp0, uint32_t samples) \
    {                                                                                              \
        split(samples, [=]<class V>(size_t at, uint32_t n) {                                       \
            vert_inverse_bottom<V>(lp0 + at, hp0 + at, n);                                         \
        });                                                                                        \
    }

#endif
