/*
 * Holds the portable line kernels of the LeGall wavelet, built on the lifting helpers of
 * c/legall.h. The horizontal pair splits one line into low and high halves and joins them again,
 * leaving the line ends to the caller. The vertical kernels work column by column across rows,
 * with top and bottom forms that take fewer rows.
 */
#include "sorvane/legall.h"

#include <cstddef>

#include "c/legall.h"

using namespace sorvane::c;

extern "C" {

SORVANE_API void sorvane_legall_line_forward_c(int16_t *lp, int16_t *hp, const int16_t *in,
                                               uint32_t samples)
{
    // Interior pairs only; x[samples] is read as the last right neighbour and
    // hp[-1] is taken as 0 (the caller recomputes lp[0]).
    int16_t prev = 0;
    for (uint32_t k = 0; k < samples / 2; k++) {
        // The last pass, k = samples / 2 - 1, reads in[samples].
        int16_t h = lift_predict(in[2 * k + 1], in[2 * k], in[2 * k + 2]);
        hp[k] = h;
        lp[k] = lift_update(in[2 * k], prev, h);
        prev = h;
    }
}

SORVANE_API void sorvane_legall_line_inverse_c(int16_t *out, const int16_t *lp, const int16_t *hp,
                                               uint32_t samples)
{
    // Called with out, lp and hp advanced past pair 0: out[-2] and hp[-1] are valid.
    const ptrdiff_t pairs = samples / 2;
    // The index is signed because pair 0 reaches back to hp[-1] and out[-2].
    for (ptrdiff_t j = 0; j < pairs; j++) {
        // The even sample must be restored first, as the odd one before it is predicted from the
        // even samples on both sides.
        out[2 * j] = unlift_update(lp[j], hp[j - 1], hp[j]);
        out[2 * j - 1] = unlift_predict(hp[j - 1], out[2 * j - 2], out[2 * j]);
    }
}

SORVANE_API void sorvane_legall_vert_line_forward_top_c(int16_t *lp0, int16_t *hp0,
                                                        const int16_t *lp1, uint32_t samples)
{
    for (uint32_t x = 0; x < samples; x++)
        vert_forward_top(lp0[x], hp0[x], lp1[x]);
}

SORVANE_API void sorvane_legall_vert_line_forward_c(const int16_t *hp0, int16_t *lp1, int16_t *hp1,
                                                    const int16_t *lp2, uint32_t samples)
{
    for (uint32_t x = 0; x < samples; x++)
        vert_forward(hp0[x], lp1[x], hp1[x], lp2[x]);
}

SORVANE_API void sorvane_legall_vert_line_forward_bottom_c(const int16_t *hp0, int16_t *lp1,
                                                           int16_t *hp1, uint32_t samples)
{
    for (uint32_t x = 0; x < samples; x++)
        vert_forward_bottom(hp0[x], lp1[x], hp1[x]);
}

SORVANE_API void sorvane_legall_vert_line_inverse_top_c(int16_t *lp0, const int16_t *hp0,
                                                        uint32_t samples)
{
    for (uint32_t x = 0; x < samples; x++)
        vert_inverse_top(lp0[x], hp0[x]);
}

SORVANE_API void sorvane_legall_vert_line_inverse_c(const int16_t *lp0, int16_t *hp0, int16_t *lp1,
                                                    const int16_t *hp1, uint32_t samples)
{
    // Only hp0 and lp1 are rewritten; the outer rows lp0 and hp1 are just read.
    for (uint32_t x = 0; x < samples; x++)
        vert_inverse(lp0[x], hp0[x], lp1[x], hp1[x]);
}

SORVANE_API void sorvane_legall_vert_line_inverse_bottom_c(const int16_t *lp0, int16_t *hp0,
                                                           uint32_t samples)
{
    for (uint32_t x = 0; x < samples; x++)
        vert_inverse_bottom(lp0[x], hp0[x]);
}
}
