// The SSE2 packed-row kernels: whole blocks of pixels in registers, the rest of the row by
// the portable kernels.
#include <emmintrin.h>

#include "packed_kernels.h"

namespace sorvane
{

namespace
{

// Each loop below hands the pixels left after its last whole block to the entry of the same name
// in this table.
const packed_kernel_table &c = packed_kernels_c;

// Reads 16 bytes from any alignment, so row pointers may start anywhere.
__m128i load(const void *p)
{
    return _mm_loadu_si128(static_cast<const __m128i *>(p));
}

void store(void *p, __m128i v)
{
    _mm_storeu_si128(static_cast<__m128i *>(p), v);
}

// 16 pixels a step.
template <bool LumaLow>
void pack_pairs(uint8_t *dst, const uint8_t *y, const uint8_t *cb, const uint8_t *cr, size_t width,
                void (*tail)(uint8_t *, const uint8_t *, const uint8_t *, const uint8_t *, size_t))
{
    size_t x = 0;
    // x stays a multiple of 16, so x / 2 is exact and the tail starts on a chroma pair.
    for (; x + 16 <= width; x += 16) {
        const __m128i l = load(y + x);
        // Sixteen pixels share 8 samples of each chroma plane, so only 8 bytes are read from each;
        // a full load could run past the end of the row.
        const __m128i uv =
            _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(cb + x / 2)),
                              _mm_loadl_epi64(reinterpret_cast<const __m128i *>(cr + x / 2)));
        // Luma low gives y0 cb0 y1 cr0, luma high cb0 y0 cr0 y1.
        store(dst + 2 * x, LumaLow ? _mm_unpacklo_epi8(l, uv) : _mm_unpacklo_epi8(uv, l));
        store(dst + 2 * x + 16, LumaLow ? _mm_unpackhi_epi8(l, uv) : _mm_unpackhi_epi8(uv, l));
    }
    if (x < width)
        tail(dst + 2 * x, y + x, cb + x / 2, cr + x / 2, width - x);
}

void pack_yuy2_sse2(uint8_t *dst, const uint8_t *y, const uint8_t *cb, const uint8_t *cr,
                    size_t width)
{
    pack_pairs<true>(dst, y, cb, cr, width, c.pack_yuy2);
}

void pack_uyvy_sse2(uint8_t *dst, const uint8_t *y, const uint8_t *cb, const uint8_t *cr,
                    size_t width)
{
    pack_pairs<false>(dst, y, cb, cr, width, c.pack_uyvy);
}

// 8 chroma pairs a step; the samples after the shift fit the signed pack.
void unpack_p010_chroma_sse2(uint16_t *cb, uint16_t *cr, const uint16_t *src, size_t width)
{
    // An odd width rounds up to a whole pair: 5 pixels have 3.
    const size_t n = (width + 1) / 2;
    size_t x = 0;
    for (; x + 8 <= n; x += 8) {
        const __m128i a = load(src + 2 * x), b = load(src + 2 * x + 8);
        // Cb is the low word of each 32-bit pair. The left shift drops Cr, and the right shift by
        // 22 undoes those 16 bits and removes the 6 padding bits: 0x8000 becomes 512.
        store(cb + x, _mm_packs_epi32(_mm_srli_epi32(_mm_slli_epi32(a, 16), 22),
                                      _mm_srli_epi32(_mm_slli_epi32(b, 16), 22)));
        store(cr + x, _mm_packs_epi32(_mm_srli_epi32(a, 22), _mm_srli_epi32(b, 22)));
    }
    // The portable kernel takes a width in pixels, hence the doubling: width 21 has 11 pairs, and
    // the 3 left go as 6.
    if (x < n)
        c.unpack_p010_chroma(cb + x, cr + x, src + 2 * x, 2 * (n - x));
}

void pack_p010_chroma_sse2(uint16_t *dst, const uint16_t *cb, const uint16_t *cr, size_t width)
{
    const size_t n = (width + 1) / 2;
    size_t x = 0;
    for (; x + 8 <= n; x += 8) {
        // Puts the ten sample bits at the top of the word, so 1023 becomes 65472.
        const __m128i u = _mm_slli_epi16(load(cb + x), 6), v = _mm_slli_epi16(load(cr + x), 6);
        store(dst + 2 * x, _mm_unpacklo_epi16(u, v));
        store(dst + 2 * x + 8, _mm_unpackhi_epi16(u, v));
    }
    if (x < n)
        c.pack_p010_chroma(dst + 2 * x, cb + x, cr + x, 2 * (n - x));
}

void pack_rgba_sse2(uint8_t *dst, const uint8_t *g, const uint8_t *b, const uint8_t *r,
                    size_t width)
{
    // All ones in each byte, alpha 255.
    const __m128i opaque = _mm_set1_epi8(-1);
    size_t x = 0;
    for (; x + 16 <= width; x += 16) {
        const __m128i rv = load(r + x), gv = load(g + x), bv = load(b + x);
        const __m128i rg[2] = {_mm_unpacklo_epi8(rv, gv), _mm_unpackhi_epi8(rv, gv)};
        const __m128i ba[2] = {_mm_unpacklo_epi8(bv, opaque), _mm_unpackhi_epi8(bv, opaque)};
        for (int h = 0; h < 2; h++) {
            // Half h covers 8 pixels, or 32 bytes; joining the r g and b a pairs as words gives
            // four r g b a pixels per store.
            store(dst + 4 * x + 32 * h, _mm_unpacklo_epi16(rg[h], ba[h]));
            store(dst + 4 * x + 32 * h + 16, _mm_unpackhi_epi16(rg[h], ba[h]));
        }
    }
    if (x < width)
        c.pack_rgba(dst + 4 * x, g + x, b + x, r + x, width - x);
}

} // namespace

// The rows left portable gain nothing here over what the compiler makes of them.
const packed_kernel_table packed_kernels_sse2 = {
    unpack_yuy2_c,           unpack_uyvy_c,      unpack_v210_c,      unpack_nv12_chroma_c,
    unpack_p010_chroma_sse2, unpack_p010_luma_c, unpack_rgba_c,      pack_yuy2_sse2,
    pack_uyvy_sse2,          pack_v210_c,        pack_nv12_chroma_c, pack_p010_chroma_sse2,
    pack_p010_luma_c,        pack_rgba_sse2};

} // namespace sorvane
