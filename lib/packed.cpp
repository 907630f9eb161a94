#include "sorvane/packed.h"

namespace
{

uint32_t word_le(const uint8_t *p)
{
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// Pairs of pixels of four bytes, at y0, y1, cb and cr within each.
template <int Y0, int Y1, int Cb, int Cr>
void unpack_pairs(uint8_t *y, uint8_t *cb, uint8_t *cr, const uint8_t *src, size_t width)
{
    for (size_t x = 0; x < width / 2; x++, src += 4) {
        y[2 * x] = src[Y0];
        y[2 * x + 1] = src[Y1];
        cb[x] = src[Cb];
        cr[x] = src[Cr];
    }
    if (width % 2) {
        y[width - 1] = src[Y0];
        cb[width / 2] = src[Cb];
        cr[width / 2] = src[Cr];
    }
}

} // namespace

extern "C" {

SORVANE_API void sorvane_unpack_yuy2_row(uint8_t *y, uint8_t *cb, uint8_t *cr, const uint8_t *src,
                                         size_t width)
{
    unpack_pairs<0, 2, 1, 3>(y, cb, cr, src, width);
}

SORVANE_API void sorvane_unpack_uyvy_row(uint8_t *y, uint8_t *cb, uint8_t *cr, const uint8_t *src,
                                         size_t width)
{
    unpack_pairs<1, 3, 0, 2>(y, cb, cr, src, width);
}

SORVANE_API void sorvane_unpack_v210_row(uint16_t *y, uint16_t *cb, uint16_t *cr,
                                         const uint8_t *src, size_t width)
{
    // The samples of a group of six pixels in the order the words hold them, and which plane
    // and place each goes to: 0 luma, 1 Cb, 2 Cr.
    constexpr int plane[12] = {1, 0, 2, 0, 1, 0, 2, 0, 1, 0, 2, 0};
    constexpr int place[12] = {0, 0, 0, 1, 1, 2, 1, 3, 2, 4, 2, 5};
    const size_t chroma = (width + 1) / 2;
    for (size_t g = 0; g * 6 < width; g++, src += 16) {
        for (int k = 0; k < 12; k++) {
            const uint16_t v =
                static_cast<uint16_t>((word_le(src + 4 * (k / 3)) >> (10 * (k % 3))) & 1023);
            const size_t at = g * (plane[k] ? 3 : 6) + static_cast<size_t>(place[k]);
            if (plane[k] == 0 && at < width)
                y[at] = v;
            else if (plane[k] == 1 && at < chroma)
                cb[at] = v;
            else if (plane[k] == 2 && at < chroma)
                cr[at] = v;
        }
    }
}

SORVANE_API void sorvane_unpack_nv12_chroma_row(uint8_t *cb, uint8_t *cr, const uint8_t *src,
                                                size_t width)
{
    for (size_t x = 0; x < (width + 1) / 2; x++) {
        cb[x] = src[2 * x];
        cr[x] = src[2 * x + 1];
    }
}

SORVANE_API void sorvane_unpack_p010_chroma_row(uint16_t *cb, uint16_t *cr, const uint16_t *src,
                                                size_t width)
{
    for (size_t x = 0; x < (width + 1) / 2; x++) {
        cb[x] = static_cast<uint16_t>(src[2 * x] >> 6);
        cr[x] = static_cast<uint16_t>(src[2 * x + 1] >> 6);
    }
}

SORVANE_API void sorvane_unpack_p010_luma_row(uint16_t *y, const uint16_t *src, size_t width)
{
    for (size_t x = 0; x < width; x++)
        y[x] = static_cast<uint16_t>(src[x] >> 6);
}

SORVANE_API void sorvane_unpack_rgba_row(uint8_t *g, uint8_t *b, uint8_t *r, const uint8_t *src,
                                         size_t width)
{
    for (size_t x = 0; x < width; x++, src += 4) {
        r[x] = src[0];
        g[x] = src[1];
        b[x] = src[2];
    }
}
}
