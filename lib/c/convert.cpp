/*
 * Applies the per-sample transforms of c/convert.h to whole lines, as the portable kernels with C
 * linkage. Each exported function fixes a layout and a bit depth: packed words go through helpers
 * that handle a whole pixel, while planar and single-component lines go through four templates
 * that take the offset and maximum for the depth. Forward kernels give signed values around zero;
 * inverse kernels add the offset back and clamp. No state passes between samples, so a line can be
 * split at any index, and a count of 0 touches nothing.
 */
#include "sorvane/convert.h"

#include "c/convert.h"

using namespace sorvane::c;

namespace
{

// The pointers come as G, B, R but rct_forward takes r, g, b, so the call reorders them. The
// unsigned samples widen to 32 bits there, which keeps r + 2g + b from overflowing.
template <typename In>
void rct_forward_planar(int16_t *l, int16_t *cb, int16_t *cr, const In *G, const In *B, const In *R,
                        uint32_t samples, int32_t offset)
{
    for (uint32_t i = 0; i < samples; i++)
        rct_forward(R[i], G[i], B[i], offset, l[i], cb[i], cr[i]);
}

template <typename Out>
void rct_inverse_planar(Out *G, Out *B, Out *R, const int16_t *l, const int16_t *cb,
                        const int16_t *cr, uint32_t samples, int16_t offset, int16_t max)
{
    for (uint32_t i = 0; i < samples; i++) {
        // rct_inverse writes through int16_t references, which cannot bind to the 8-bit or
        // unsigned 16-bit planes, hence the locals. They are already clamped to 0 to max, so the
        // casts below lose nothing.
        int16_t r, g, b;
        rct_inverse(l[i], cb[i], cr[i], offset, max, r, g, b);
        G[i] = static_cast<Out>(g);
        B[i] = static_cast<Out>(b);
        R[i] = static_cast<Out>(r);
    }
}

template <typename In>
void dc_forward(int16_t *dst, const In *src, uint32_t samples, int32_t offset)
{
    for (uint32_t i = 0; i < samples; i++)
        dst[i] = dc_shift_forward(src[i], offset);
}

// max must fit in Out, since the cast after the clamp would otherwise cut off high bits.
template <typename Out>
void dc_inverse(Out *dst, const int16_t *src, uint32_t samples, int16_t offset, int16_t max)
{
    for (uint32_t i = 0; i < samples; i++)
        dst[i] = static_cast<Out>(dc_shift_inverse(src[i], offset, max));
}

} // namespace

extern "C" {

// Bits 24 to 31 of each source word are ignored.
SORVANE_API void sorvane_rct_forward_argb8_yuv8_line_c(int16_t *l, int16_t *cb, int16_t *cr,
                                                       const uint32_t *src, uint32_t samples)
{
    for (uint32_t i = 0; i < samples; i++)
        rct_forward_x8r8g8b8(src[i], l[i], cb[i], cr[i]);
}

// Red is in the lowest ten bits here, whereas the 8-bit layout has blue lowest. The top two bits
// are ignored.
SORVANE_API void sorvane_rct_forward_a2bgr10_yuv10_line_c(int16_t *l, int16_t *cb, int16_t *cr,
                                                          const uint32_t *src, uint32_t samples)
{
    for (uint32_t i = 0; i < samples; i++)
        rct_forward_x2b10g10r10(src[i], l[i], cb[i], cr[i]);
}

// Bits 24 to 31 of each output word are written as zero, not kept from what dst held before.
SORVANE_API void sorvane_rct_inverse_yuv8_argb8_line_c(uint32_t *dst, const int16_t *l,
                                                       const int16_t *cb, const int16_t *cr,
                                                       uint32_t samples)
{
    for (uint32_t i = 0; i < samples; i++)
        dst[i] = rct_inverse_x8r8g8b8(l[i], cb[i], cr[i]);
}

// The top two bits of each output word are written as zero.
SORVANE_API void sorvane_rct_inverse_yuv10_a2bgr10_line_c(uint32_t *output, const int16_t *l,
                                                          const int16_t *cb, const int16_t *cr,
                                                          uint32_t samples)
{
    for (uint32_t i = 0; i < samples; i++)
        output[i] = rct_inverse_x2b10g10r10(l[i], cb[i], cr[i]);
}

SORVANE_API void sorvane_rct_forward_gbrp8_line_c(int16_t *l, int16_t *cb, int16_t *cr,
                                                  const uint8_t *G, const uint8_t *B,
                                                  const uint8_t *R, uint32_t samples)
{
    // 128 is half of the 256 sample values, so l covers -128 to 127.
    rct_forward_planar(l, cb, cr, G, B, R, samples, 128);
}

SORVANE_API void sorvane_rct_inverse_gbrp8_line_c(uint8_t *G, uint8_t *B, uint8_t *R,
                                                  const int16_t *l, const int16_t *cb,
                                                  const int16_t *cr, uint32_t samples)
{
    rct_inverse_planar(G, B, R, l, cb, cr, samples, 128, 255);
}

SORVANE_API void sorvane_rct_forward_gbrp10_line_c(int16_t *l, int16_t *cb, int16_t *cr,
                                                   const uint16_t *G, const uint16_t *B,
                                                   const uint16_t *R, uint32_t samples)
{
    rct_forward_planar(l, cb, cr, G, B, R, samples, 512);
}

SORVANE_API void sorvane_rct_inverse_gbrp10_line_c(uint16_t *G, uint16_t *B, uint16_t *R,
                                                   const int16_t *l, const int16_t *cb,
                                                   const int16_t *cr, uint32_t samples)
{
    // Offset and maximum must match the forward kernel's depth: 512 is half of 1024 and 1023 is
    // the largest 10-bit sample.
    rct_inverse_planar(G, B, R, l, cb, cr, samples, 512, 1023);
}

SORVANE_API void sorvane_bt_yuv8_forward_line_c(int16_t *dst, const uint8_t *src, uint32_t samples)
{
    // A sample of 16 becomes -112, and the inverse brings it back to 16.
    dc_forward(dst, src, samples, 128);
}

SORVANE_API void sorvane_bt_yuv8_inverse_line_c(uint8_t *dst, const int16_t *src, uint32_t samples)
{
    dc_inverse(dst, src, samples, 128, 255);
}

SORVANE_API void sorvane_bt_yuv10_forward_line_c(int16_t *dst, const uint16_t *src,
                                                 uint32_t samples)
{
    dc_forward(dst, src, samples, 512);
}

SORVANE_API void sorvane_bt_yuv10_inverse_line_c(uint16_t *dst, const int16_t *src,
                                                 uint32_t samples)
{
    // Values past the range saturate: 600 + 512 = 1112 is stored as 1023.
    dc_inverse(dst, src, samples, 512, 1023);
}

SORVANE_API void sorvane_bt_yuv12_forward_line_c(int16_t *dst, const uint16_t *src,
                                                 uint32_t samples)
{
    // Maps 0 to -2048 and 4095 to 2047. Samples are not masked, so bits above the twelfth would
    // shift the result.
    dc_forward(dst, src, samples, 2048);
}

SORVANE_API void sorvane_bt_yuv12_inverse_line_c(uint16_t *dst, const int16_t *src,
                                                 uint32_t samples)
{
    dc_inverse(dst, src, samples, 2048, 4095);
}
}
