// The SSSE3 v210 kernels: one group of six pixels (four words) a step, its samples moved
// into place by byte shuffles. A step stores two samples of luma and one of each chroma past
// its group, which the next step or the portable tail overwrites, so steps run while eight
// pixels remain.
#include <tmmintrin.h>

#include "packed_kernels.h"

namespace sorvane
{

namespace
{

// Bytes of a 16-bit word at index w of a register, for shuffle masks; -1 (as 0x80) zeroes.
constexpr char lo(int w)
{
    return static_cast<char>(w < 0 ? -128 : 2 * w);
}

constexpr char hi(int w)
{
    return static_cast<char>(w < 0 ? -128 : 2 * w + 1);
}

__m128i words(int w0, int w1, int w2, int w3, int w4, int w5, int w6, int w7)
{
    return _mm_setr_epi8(lo(w0), hi(w0), lo(w1), hi(w1), lo(w2), hi(w2), lo(w3), hi(w3), lo(w4),
                         hi(w4), lo(w5), hi(w5), lo(w6), hi(w6), lo(w7), hi(w7));
}

} // namespace

void unpack_v210_ssse3(uint16_t *y, uint16_t *cb, uint16_t *cr, const uint8_t *src, size_t width)
{
    // The three samples of each word: s0 = Cb0 Y1 Cr1 Y4, s1 = Y0 Cb1 Y3 Cr2,
    // s2 = Cr0 Y2 Cb2 Y5; p = s0 s1 and q = s2 as 16-bit words.
    const __m128i ten = _mm_set1_epi32(1023);
    const __m128i luma_p = words(4, 1, -1, 6, 3, -1, -1, -1);
    const __m128i luma_q = words(-1, -1, 1, -1, -1, 3, -1, -1);
    const __m128i chroma_p = words(0, 5, -1, -1, -1, 2, 7, -1);
    const __m128i chroma_q = words(-1, -1, 2, -1, 0, -1, -1, -1);
    size_t x = 0;
    for (; x + 8 <= width; x += 6, src += 16) {
        const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src));
        const __m128i s0 = _mm_and_si128(w, ten);
        const __m128i s1 = _mm_and_si128(_mm_srli_epi32(w, 10), ten);
        const __m128i s2 = _mm_and_si128(_mm_srli_epi32(w, 20), ten);
        const __m128i p = _mm_packs_epi32(s0, s1), q = _mm_packs_epi32(s2, s2);
        const __m128i l = _mm_or_si128(_mm_shuffle_epi8(p, luma_p), _mm_shuffle_epi8(q, luma_q));
        const __m128i ch =
            _mm_or_si128(_mm_shuffle_epi8(p, chroma_p), _mm_shuffle_epi8(q, chroma_q));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(y + x), l);
        _mm_storel_epi64(reinterpret_cast<__m128i *>(cb + x / 2), ch);
        _mm_storel_epi64(reinterpret_cast<__m128i *>(cr + x / 2), _mm_srli_si128(ch, 8));
    }
    if (x < width)
        unpack_v210_c(y + x, cb + x / 2, cr + x / 2, src, width - x);
}

void pack_v210_ssse3(uint8_t *dst, const uint16_t *y, const uint16_t *cb, const uint16_t *cr,
                     size_t width)
{
    // Luma words 0-7, then Cb 0-3 and Cr 0-3 (as words 0-3 and 4-7 of the chroma register),
    // shuffled into the low halves of the 32-bit lanes of s0, s1 and s2 as unpacking names
    // them.
    const __m128i ten = _mm_set1_epi32(1023);
    const __m128i s0_l = words(-1, -1, 1, -1, -1, -1, 4, -1);
    const __m128i s0_c = words(0, -1, -1, -1, 5, -1, -1, -1);
    const __m128i s1_l = words(0, -1, -1, -1, 3, -1, -1, -1);
    const __m128i s1_c = words(-1, -1, 1, -1, -1, -1, 6, -1);
    const __m128i s2_l = words(-1, -1, 2, -1, -1, -1, 5, -1);
    const __m128i s2_c = words(4, -1, -1, -1, 2, -1, -1, -1);
    size_t x = 0;
    for (; x + 8 <= width; x += 6, dst += 16) {
        const __m128i l = _mm_loadu_si128(reinterpret_cast<const __m128i *>(y + x));
        const __m128i ch =
            _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(cb + x / 2)),
                               _mm_loadl_epi64(reinterpret_cast<const __m128i *>(cr + x / 2)));
        auto lane = [&](__m128i ml, __m128i mc) {
            return _mm_and_si128(_mm_or_si128(_mm_shuffle_epi8(l, ml), _mm_shuffle_epi8(ch, mc)),
                                 ten);
        };
        const __m128i w =
            _mm_or_si128(_mm_or_si128(lane(s0_l, s0_c), _mm_slli_epi32(lane(s1_l, s1_c), 10)),
                         _mm_slli_epi32(lane(s2_l, s2_c), 20));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst), w);
    }
    if (x < width)
        pack_v210_c(dst, y + x, cb + x / 2, cr + x / 2, width - x);
}

} // namespace sorvane
