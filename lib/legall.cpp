/*
 * Splits lines and rows of 16-bit samples into low and high bands with 5/3 lifting, and chains
 * these passes into the multi-level transform of a group of lines. The extern "C" functions give
 * the bulk of a line to a kernel in sorvane_simd and finish the remainder and the edges with
 * scalar steps. They call its pointers unchecked, emms even for short lines, so the table must be
 * filled beforehand. group_forward and group_inverse work in the bands of the caller's buffer, and
 * the inverse takes the same steps in reverse order.
 */
#include "sorvane/legall.h"

#include <initializer_list>

#include "c/legall.h"
#include "legall_internal.h"
#include "line_geometry.h"
#include "sorvane/haar.h"
#include "sorvane/simd.h"

using namespace sorvane::c;

namespace
{

// Kernel bulk of a horizontal line: a 16-sample reserve keeps every kernel read inside it.
inline uint32_t horizontal_bulk(uint32_t n)
{
    // Lines of 31 samples or fewer stay scalar. 32 gives 16, 47 still gives 16 and 48 gives 32.
    return n > 31 ? (n - 16) & ~15u : 0;
}

inline uint32_t vertical_bulk(uint32_t n)
{
    return n > 7 ? n & ~7u : 0;
}

} // namespace

extern "C" {

// samples must be even and at least 2. Both edges are mirrored: lp[0] uses hp[0] as its missing
// left neighbour, and the last odd sample uses in[n - 2] on both sides, which reduces its
// prediction to a plain difference. For n = 8 the loop handles k = 1 and 2, and the final step
// handles pair 3.
SORVANE_API void sorvane_legall_dwt_forward(int16_t *lp, int16_t *hp, const int16_t *in,
                                            uint32_t samples)
{
    const uint32_t n = samples;
    const uint32_t last = n / 2 - 1;
    uint32_t k = 1;
    uint32_t m = horizontal_bulk(n);
    if (m) {
        sorvane_simd.legall_line_forward(lp, hp, in, m);
        // Pairs below m / 2 are taken as done by the kernel; pair 0 is still computed below with
        // its mirrored edge.
        k = m / 2;
    }
    if (n == 2) {
        hp[0] = static_cast<int16_t>(in[1] - in[0]);
    } else {
        hp[0] = lift_predict(in[1], in[0], in[2]);
    }
    lp[0] = lift_update(in[0], hp[0], hp[0]);
    for (; 2 * k < n - 2; k++) {
        hp[k] = lift_predict(in[2 * k + 1], in[2 * k], in[2 * k + 2]);
        lp[k] = lift_update(in[2 * k], hp[k - 1], hp[k]);
    }
    if (last > 0) {
        hp[last] = static_cast<int16_t>(in[n - 1] - in[n - 2]);
        lp[last] = lift_update(in[n - 2], hp[last - 1], hp[last]);
    }
    sorvane_simd.emms();
}

// Even samples are restored before the odd ones between them, as each odd sample needs both even
// neighbours. Step t therefore writes out[2t] and then out[2t - 1], and out[0] must exist before
// step 1. The last sample has no right neighbour and only adds its difference back.
SORVANE_API void sorvane_legall_dwt_inverse(int16_t *out, const int16_t *lp, const int16_t *hp,
                                            uint32_t samples)
{
    const uint32_t n = samples;
    uint32_t t = 1;
    out[0] = unlift_update(lp[0], hp[0], hp[0]);
    uint32_t m = horizontal_bulk(n);
    if (m) {
        sorvane_simd.legall_line_inverse(out + 2, lp + 1, hp + 1, m);
        // The kernel started at pair 1, so with n = 32 and m = 16 it covers t = 1 to 8 and the
        // loop resumes at 9.
        t = m / 2 + 1;
    }
    for (; 2 * t + 2 <= n; t++) {
        out[2 * t] = unlift_update(lp[t], hp[t - 1], hp[t]);
        out[2 * t - 1] = unlift_predict(hp[t - 1], out[2 * t - 2], out[2 * t]);
    }
    out[n - 1] = static_cast<int16_t>(out[n - 2] + hp[(n - 2) / 2]);
    sorvane_simd.emms();
}

SORVANE_API void sorvane_legall_vert_dwt_forward_top(int16_t *lp0, int16_t *hp0, const int16_t *lp1,
                                                     uint32_t samples)
{
    uint32_t x = vertical_bulk(samples);
    if (x)
        sorvane_simd.legall_vert_line_forward_top(lp0, hp0, lp1, x);
    for (; x < samples; x++)
        vert_forward_top(lp0[x], hp0[x], lp1[x]);
    sorvane_simd.emms();
}

SORVANE_API void sorvane_legall_vert_dwt_forward(const int16_t *hp0, int16_t *lp1, int16_t *hp1,
                                                 const int16_t *lp2, uint32_t samples)
{
    uint32_t x = vertical_bulk(samples);
    if (x)
        sorvane_simd.legall_vert_line_forward(hp0, lp1, hp1, lp2, x);
    for (; x < samples; x++)
        vert_forward(hp0[x], lp1[x], hp1[x], lp2[x]);
    sorvane_simd.emms();
}

SORVANE_API void sorvane_legall_vert_dwt_forward_bottom(const int16_t *hp0, int16_t *lp1,
                                                        int16_t *hp1, uint32_t samples)
{
    uint32_t x = vertical_bulk(samples);
    if (x)
        sorvane_simd.legall_vert_line_forward_bottom(hp0, lp1, hp1, x);
    for (; x < samples; x++)
        vert_forward_bottom(hp0[x], lp1[x], hp1[x]);
    sorvane_simd.emms();
}

SORVANE_API void sorvane_legall_vert_dwt_inverse_top(int16_t *lp0, const int16_t *hp0,
                                                     uint32_t samples)
{
    uint32_t x = vertical_bulk(samples);
    if (x)
        sorvane_simd.legall_vert_line_inverse_top(lp0, hp0, x);
    for (; x < samples; x++)
        vert_inverse_top(lp0[x], hp0[x]);
    sorvane_simd.emms();
}

SORVANE_API void sorvane_legall_vert_dwt_inverse(const int16_t *lp0, int16_t *hp0, int16_t *lp1,
                                                 const int16_t *hp1, uint32_t samples)
{
    uint32_t x = vertical_bulk(samples);
    if (x)
        sorvane_simd.legall_vert_line_inverse(lp0, hp0, lp1, hp1, x);
    for (; x < samples; x++)
        vert_inverse(lp0[x], hp0[x], lp1[x], hp1[x]);
    sorvane_simd.emms();
}

SORVANE_API void sorvane_legall_vert_dwt_inverse_bottom(const int16_t *lp0, int16_t *hp0,
                                                        uint32_t samples)
{
    uint32_t x = vertical_bulk(samples);
    if (x)
        sorvane_simd.legall_vert_line_inverse_bottom(lp0, hp0, x);
    for (; x < samples; x++)
        vert_inverse_bottom(lp0[x], hp0[x]);
    sorvane_simd.emms();
}
}

namespace sorvane
{

// Leaves low rows at even indices and high rows at odd ones. Each call finishes a low row using
// the high row above it, so the order from top to bottom is fixed. Eight rows run as top(0, 1, 2),
// then (1, 2, 3, 4) and (3, 4, 5, 6), then bottom(5, 6, 7).
void vertical_forward(int16_t *const *r, uint32_t count, uint32_t width)
{
    if (count == 2) {
        sorvane_haar_dwt_forward(r[0], r[1], width);
    } else if (count > 2) {
        sorvane_legall_vert_dwt_forward_top(r[0], r[1], r[2], width);
        for (uint32_t k = 4; k < count; k += 2)
            sorvane_legall_vert_dwt_forward(r[k - 3], r[k - 2], r[k - 1], r[k], width);
        sorvane_legall_vert_dwt_forward_bottom(r[count - 3], r[count - 2], r[count - 1], width);
    }
}

// Each middle call restores an even row and then the odd row above it. Four rows run as top(0, 1),
// (0, 1, 2, 3) and bottom(2, 3).
void vertical_inverse(int16_t *const *r, uint32_t count, uint32_t width)
{
    if (count == 2) {
        sorvane_haar_dwt_inverse(r[0], r[1], width);
    } else if (count > 2) {
        sorvane_legall_vert_dwt_inverse_top(r[0], r[1], width);
        for (uint32_t k = 4; k <= count; k += 2)
            sorvane_legall_vert_dwt_inverse(r[k - 4], r[k - 3], r[k - 2], r[k - 1], width);
        sorvane_legall_vert_dwt_inverse_bottom(r[count - 2], r[count - 1], width);
    }
}

void group_forward(const sorvane_wavelet_buffer &buf, uint32_t w, uint32_t lines, uint32_t levels0,
                   int16_t *base, size_t stride)
{
    const uint32_t v = log2_u32(lines);
    int16_t *rows[SORVANE_MAX_LINES];
    for (uint32_t n = 0; n < lines; n++)
        rows[n] = plane_row(base, stride, n);

    vertical_forward(rows, lines, w);
    for (uint32_t n = 0; n < lines; n++)
        sorvane_legall_dwt_forward(buf.lp[n][0], buf.hp[n][0], rows[n], w);

    for (uint32_t s = 1; (1u << s) < lines; s++) {
        const uint32_t count = lines >> s;
        for (uint32_t k = 0; k < count; k++)
            rows[k] = buf.lp[k << s][s - 1];
        vertical_forward(rows, count, w >> s);
        for (uint32_t y = 0; y < lines; y += 2u << s) {
            for (uint32_t row : {y, y + (1u << s)})
                sorvane_legall_dwt_forward(buf.lp[row][s], buf.hp[row][s], buf.lp[row][s - 1],
                                           w >> s);
        }
    }

    for (uint32_t j = (v > 1 ? v : 1) + 1; j <= levels0; j++)
        sorvane_legall_dwt_forward(buf.lp[0][j - 1], buf.hp[0][j - 1], buf.lp[0][j - 2],
                                   w >> (j - 1));
}

// Rebuilds each low band at index s - 1 from index s, overwriting what buf held there, so the
// bands cannot be decoded twice.
void group_inverse(const sorvane_wavelet_buffer &buf, uint32_t w, uint32_t lines, uint32_t levels0,
                   int16_t *base, size_t stride)
{
    const uint32_t v = log2_u32(lines);
    int16_t *rows[SORVANE_MAX_LINES];

    for (uint32_t j = levels0; j >= (v > 1 ? v : 1) + 1; j--)
        sorvane_legall_dwt_inverse(buf.lp[0][j - 2], buf.lp[0][j - 1], buf.hp[0][j - 1],
                                   w >> (j - 1));

    // The horizontal step must come first, because the vertical one needs the low bands it
    // restores. With one or two lines s starts at 0 and the loop is skipped.
    for (uint32_t s = v > 0 ? v - 1 : 0; s >= 1; s--) {
        for (uint32_t y = 0; y < lines; y += 2u << s) {
            for (uint32_t row : {y, y + (1u << s)})
                sorvane_legall_dwt_inverse(buf.lp[row][s - 1], buf.lp[row][s], buf.hp[row][s],
                                           w >> s);
        }
        const uint32_t count = lines >> s;
        for (uint32_t k = 0; k < count; k++)
            rows[k] = buf.lp[k << s][s - 1];
        vertical_inverse(rows, count, w >> s);
    }

    for (uint32_t n = 0; n < lines; n++) {
        rows[n] = plane_row(base, stride, n);
        sorvane_legall_dwt_inverse(rows[n], buf.lp[n][0], buf.hp[n][0], w);
    }
    vertical_inverse(rows, lines, w);
}

} // namespace sorvane
