// The exported packed-row conversions, each through the kernel set chosen for the process.
#include "sorvane/packed.h"

#include "packed_kernels.h"

extern "C" {

// The first conversion to run, of whatever format, makes packed_kernels() choose the table under
// std::call_once; later calls only follow the stored pointer, so threads may start here together.
// Pointers and width go to the kernel unchecked, here and in the functions below.
SORVANE_API void sorvane_unpack_yuy2_row(uint8_t *y, uint8_t *cb, uint8_t *cr, const uint8_t *src,
                                         size_t width)
{
    sorvane::packed_kernels().unpack_yuy2(y, cb, cr, src, width);
}

SORVANE_API void sorvane_unpack_uyvy_row(uint8_t *y, uint8_t *cb, uint8_t *cr, const uint8_t *src,
                                         size_t width)
{
    sorvane::packed_kernels().unpack_uyvy(y, cb, cr, src, width);
}

// Both v210 directions get their own kernels from SSSE3 up. The AVX2 table is built on the SSSE3
// one and keeps them, so a change there reaches AVX2 processes too.
SORVANE_API void sorvane_unpack_v210_row(uint16_t *y, uint16_t *cb, uint16_t *cr,
                                         const uint8_t *src, size_t width)
{
    sorvane::packed_kernels().unpack_v210(y, cb, cr, src, width);
}

SORVANE_API void sorvane_unpack_nv12_chroma_row(uint8_t *cb, uint8_t *cr, const uint8_t *src,
                                                size_t width)
{
    sorvane::packed_kernels().unpack_nv12_chroma(cb, cr, src, width);
}

SORVANE_API void sorvane_unpack_p010_chroma_row(uint16_t *cb, uint16_t *cr, const uint16_t *src,
                                                size_t width)
{
    sorvane::packed_kernels().unpack_p010_chroma(cb, cr, src, width);
}

// Replaced in the AVX2 table only; SSSE3 leaves the SSE2 table's entry as it is.
SORVANE_API void sorvane_unpack_p010_luma_row(uint16_t *y, const uint16_t *src, size_t width)
{
    sorvane::packed_kernels().unpack_p010_luma(y, src, width);
}

// The planes come in G, B, R order. All three are uint8_t pointers, so swapped arguments still
// compile and exchange colours.
SORVANE_API void sorvane_unpack_rgba_row(uint8_t *g, uint8_t *b, uint8_t *r, const uint8_t *src,
                                         size_t width)
{
    sorvane::packed_kernels().unpack_rgba(g, b, r, src, width);
}

SORVANE_API void sorvane_pack_yuy2_row(uint8_t *dst, const uint8_t *y, const uint8_t *cb,
                                       const uint8_t *cr, size_t width)
{
    sorvane::packed_kernels().pack_yuy2(dst, y, cb, cr, width);
}

SORVANE_API void sorvane_pack_uyvy_row(uint8_t *dst, const uint8_t *y, const uint8_t *cb,
                                       const uint8_t *cr, size_t width)
{
    sorvane::packed_kernels().pack_uyvy(dst, y, cb, cr, width);
}

// A width that does not fill whole vector steps needs no care here, as the vector kernels finish
// the row with the portable one.
SORVANE_API void sorvane_pack_v210_row(uint8_t *dst, const uint16_t *y, const uint16_t *cb,
                                       const uint16_t *cr, size_t width)
{
    sorvane::packed_kernels().pack_v210(dst, y, cb, cr, width);
}

SORVANE_API void sorvane_pack_nv12_chroma_row(uint8_t *dst, const uint8_t *cb, const uint8_t *cr,
                                              size_t width)
{
    sorvane::packed_kernels().pack_nv12_chroma(dst, cb, cr, width);
}

SORVANE_API void sorvane_pack_p010_chroma_row(uint16_t *dst, const uint16_t *cb, const uint16_t *cr,
                                              size_t width)
{
    sorvane::packed_kernels().pack_p010_chroma(dst, cb, cr, width);
}

SORVANE_API void sorvane_pack_p010_luma_row(uint16_t *dst, const uint16_t *y, size_t width)
{
    sorvane::packed_kernels().pack_p010_luma(dst, y, width);
}

// Takes the planes in the unpacker's G, B, R order. Neither direction has an argument for a fourth
// plane, so alpha does not survive a round trip.
SORVANE_API void sorvane_pack_rgba_row(uint8_t *dst, const uint8_t *g, const uint8_t *b,
                                       const uint8_t *r, size_t width)
{
    sorvane::packed_kernels().pack_rgba(dst, g, b, r, width);
}
}
