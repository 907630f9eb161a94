// The portable packed-row kernels.
#include "packed_kernels.h"

namespace sorvane
{

namespace
{

// Builds the word from single bytes, so neither the host's byte order nor the alignment of p
// matters: 01 02 03 04 gives 0x04030201. The bytes are widened to unsigned first, as a set top bit
// shifted by 24 would not fit a signed int.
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
    // An odd width leaves one pixel in a last group of four bytes. Its second luma is not stored,
    // since y need only hold width samples, but its chroma is: width 5 fills y[0..3] and cb[0..1]
    // in the loop, then y[4] and cb[2] here.
    if (width % 2) {
        y[width - 1] = src[Y0];
        cb[width / 2] = src[Cb];
        cr[width / 2] = src[Cr];
    }
}

template <int Y0, int Y1, int Cb, int Cr>
void pack_pairs(uint8_t *dst, const uint8_t *y, const uint8_t *cb, const uint8_t *cr, size_t width)
{
    for (size_t x = 0; x < (width + 1) / 2; x++, dst += 4) {
        dst[Y0] = y[2 * x];
        // For an odd width the last luma sample is repeated rather than read past the row: at
        // width 5 and x = 2, index 5 is out of range, so y[4] fills both places.
        dst[Y1] = y[2 * x + 1 < width ? 2 * x + 1 : 2 * x];
        dst[Cb] = cb[x];
        dst[Cr] = cr[x];
    }
}

void put_le(uint8_t *p, uint32_t w)
{
    for (int k = 0; k < 4; k++)
        p[k] = static_cast<uint8_t>(w >> (8 * k));
}

// The samples of a v210 group of six pixels in the order its words hold them, and which
// plane and place each comes from: 0 luma, 1 Cb, 2 Cr.
constexpr int v210_plane[12] = {1, 0, 2, 0, 1, 0, 2, 0, 1, 0, 2, 0};
// Places count within one group, which has six luma samples and three of each chroma. Packing and
// unpacking both read these two tables, so a change to them moves both directions together.
constexpr int v210_place[12] = {0, 0, 0, 1, 1, 2, 1, 3, 2, 4, 2, 5};

} // namespace

// Outside the unnamed namespace: the vector sets take the rows they leave portable by name.
void unpack_yuy2_c(uint8_t *y, uint8_t *cb, uint8_t *cr, const uint8_t *src, size_t width)
{
    unpack_pairs<0, 2, 1, 3>(y, cb, cr, src, width);
}

void unpack_uyvy_c(uint8_t *y, uint8_t *cb, uint8_t *cr, const uint8_t *src, size_t width)
{
    unpack_pairs<1, 3, 0, 2>(y, cb, cr, src, width);
}

void unpack_v210_c(uint16_t *y, uint16_t *cb, uint16_t *cr, const uint8_t *src, size_t width)
{
    const int *plane = v210_plane, *place = v210_place;
    const size_t chroma = (width + 1) / 2;
    // A partial last group is still read as 16 whole bytes, so src must cover the width rounded up
    // to six pixels: width 7 reads 32 bytes.
    for (size_t g = 0; g * 6 < width; g++, src += 16) {
        for (int k = 0; k < 12; k++) {
            // Three samples of ten bits share a word, lowest bits first; k = 7 is word 2, bits 10
            // to 19. The top two bits of a word are ignored.
            const uint16_t v =
                static_cast<uint16_t>((word_le(src + 4 * (k / 3)) >> (10 * (k % 3))) & 1023);
            const size_t at = g * (plane[k] ? 3 : 6) + static_cast<size_t>(place[k]);
            // The bounds drop the samples a partial group has beyond the row. At width 7, g = 1
            // and k = 5 give luma index 8, which is not stored.
            if (plane[k] == 0 && at < width)
                y[at] = v;
            else if (plane[k] == 1 && at < chroma)
                cb[at] = v;
            else if (plane[k] == 2 && at < chroma)
                cr[at] = v;
        }
    }
}

// Here and in the other chroma rows, width counts luma pixels; the row holds half as many Cb, Cr
// pairs, rounded up.
void unpack_nv12_chroma_c(uint8_t *cb, uint8_t *cr, const uint8_t *src, size_t width)
{
    for (size_t x = 0; x < (width + 1) / 2; x++) {
        cb[x] = src[2 * x];
        cr[x] = src[2 * x + 1];
    }
}

void unpack_p010_chroma_c(uint16_t *cb, uint16_t *cr, const uint16_t *src, size_t width)
{
    for (size_t x = 0; x < (width + 1) / 2; x++) {
        // The ten bits sit at the top of each 16-bit word, so the shift brings them down and
        // discards the low six: 0xFFC0 becomes 1023.
        cb[x] = static_cast<uint16_t>(src[2 * x] >> 6);
        cr[x] = static_cast<uint16_t>(src[2 * x + 1] >> 6);
    }
}

void unpack_p010_luma_c(uint16_t *y, const uint16_t *src, size_t width)
{
    for (size_t x = 0; x < width; x++)
        y[x] = static_cast<uint16_t>(src[x] >> 6);
}

// The planes are passed as g, b, r while the source bytes run r, g, b; the fourth byte of a pixel
// is not read.
void unpack_rgba_c(uint8_t *g, uint8_t *b, uint8_t *r, const uint8_t *src, size_t width)
{
    for (size_t x = 0; x < width; x++, src += 4) {
        r[x] = src[0];
        g[x] = src[1];
        b[x] = src[2];
    }
}

void pack_yuy2_c(uint8_t *dst, const uint8_t *y, const uint8_t *cb, const uint8_t *cr, size_t width)
{
    pack_pairs<0, 2, 1, 3>(dst, y, cb, cr, width);
}

void pack_uyvy_c(uint8_t *dst, const uint8_t *y, const uint8_t *cb, const uint8_t *cr, size_t width)
{
    pack_pairs<1, 3, 0, 2>(dst, y, cb, cr, width);
}

void pack_v210_c(uint8_t *dst, const uint16_t *y, const uint16_t *cb, const uint16_t *cr,
                 size_t width)
{
    const size_t chroma = (width + 1) / 2;
    for (size_t g = 0; g * 6 < width; g++, dst += 16) {
        // Starting from zero leaves the top two bits of each word clear, and samples beyond the
        // row are written as 0, so a partial group still yields 16 defined bytes.
        uint32_t words[4] = {};
        for (int k = 0; k < 12; k++) {
            const size_t at = g * (v210_plane[k] ? 3 : 6) + static_cast<size_t>(v210_place[k]);
            uint32_t v = 0;
            if (v210_plane[k] == 0 && at < width)
                v = y[at];
            else if (v210_plane[k] == 1 && at < chroma)
                v = cb[at];
            else if (v210_plane[k] == 2 && at < chroma)
                v = cr[at];
            // The mask keeps a sample above 1023 from spilling into its neighbour's bits; 1024
            // would be stored as 0.
            words[k / 3] |= (v & 1023) << (10 * (k % 3));
        }
        for (int k = 0; k < 4; k++)
            put_le(dst + 4 * k, words[k]);
    }
}

void pack_nv12_chroma_c(uint8_t *dst, const uint8_t *cb, const uint8_t *cr, size_t width)
{
    for (size_t x = 0; x < (width + 1) / 2; x++) {
        dst[2 * x] = cb[x];
        dst[2 * x + 1] = cr[x];
    }
}

void pack_p010_chroma_c(uint16_t *dst, const uint16_t *cb, const uint16_t *cr, size_t width)
{
    for (size_t x = 0; x < (width + 1) / 2; x++) {
        dst[2 * x] = static_cast<uint16_t>(cb[x] << 6);
        dst[2 * x + 1] = static_cast<uint16_t>(cr[x] << 6);
    }
}

void pack_p010_luma_c(uint16_t *dst, const uint16_t *y, size_t width)
{
    for (size_t x = 0; x < width; x++)
        dst[x] = static_cast<uint16_t>(y[x] << 6);
}

void pack_rgba_c(uint8_t *dst, const uint8_t *g, const uint8_t *b, const uint8_t *r, size_t width)
{
    for (size_t x = 0; x < width; x++, dst += 4) {
        dst[0] = r[x];
        dst[1] = g[x];
        dst[2] = b[x];
        // Unpacking drops the fourth byte, so it cannot be restored here and is set to full.
        dst[3] = 255;
    }
}

// The entries are matched by position, so their order must follow the fields of the table. The
// YUY2 and UYVY kernels share their signatures, and swapping them would still compile.
const packed_kernel_table packed_kernels_c = {
    unpack_yuy2_c,        unpack_uyvy_c,      unpack_v210_c,      unpack_nv12_chroma_c,
    unpack_p010_chroma_c, unpack_p010_luma_c, unpack_rgba_c,      pack_yuy2_c,
    pack_uyvy_c,          pack_v210_c,        pack_nv12_chroma_c, pack_p010_chroma_c,
    pack_p010_luma_c,     pack_rgba_c,
};

} // namespace sorvane
