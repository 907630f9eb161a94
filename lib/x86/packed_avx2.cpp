// The AVX2 kernels of the packed rows of 16-bit words (P010): sixteen samples a step, the
// rest of the row by the portable kernels.
#include <immintrin.h>

#include "packed_kernels.h"

namespace sorvane
{

namespace
{

__m256i load(const uint16_t *p)
{
    return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
}

void store(uint16_t *p, __m256i v)
{
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(p), v);
}

} // namespace

void unpack_p010_luma_avx2(uint16_t *y, const uint16_t *src, size_t width)
{
    size_t x = 0;
    for (; x + 16 <= width; x += 16)
        store(y + x, _mm256_srli_epi16(load(src + x), 6));
    if (x < width)
        packed_kernels_c.unpack_p010_luma(y + x, src + x, width - x);
}

void pack_p010_luma_avx2(uint16_t *dst, const uint16_t *y, size_t width)
{
    size_t x = 0;
    for (; x + 16 <= width; x += 16)
        store(dst + x, _mm256_slli_epi16(load(y + x), 6));
    if (x < width)
        packed_kernels_c.pack_p010_luma(dst + x, y + x, width - x);
}

void unpack_p010_chroma_avx2(uint16_t *cb, uint16_t *cr, const uint16_t *src, size_t width)
{
    const size_t n = (width + 1) / 2;
    size_t x = 0;
    for (; x + 16 <= n; x += 16) {
        const __m256i a = load(src + 2 * x), b = load(src + 2 * x + 16);
        // The pack works within 128-bit lanes; the permute puts its quarters in order.
        const __m256i u = _mm256_packs_epi32(_mm256_srli_epi32(_mm256_slli_epi32(a, 16), 22),
                                             _mm256_srli_epi32(_mm256_slli_epi32(b, 16), 22));
        const __m256i v = _mm256_packs_epi32(_mm256_srli_epi32(a, 22), _mm256_srli_epi32(b, 22));
        store(cb + x, _mm256_permute4x64_epi64(u, 0xd8));
        store(cr + x, _mm256_permute4x64_epi64(v, 0xd8));
    }
    if (x < n)
        packed_kernels_c.unpack_p010_chroma(cb + x, cr + x, src + 2 * x, 2 * (n - x));
}

void pack_p010_chroma_avx2(uint16_t *dst, const uint16_t *cb, const uint16_t *cr, size_t width)
{
    const size_t n = (width + 1) / 2;
    size_t x = 0;
    for (; x + 16 <= n; x += 16) {
        // Quarters 0 2 1 3, so that each lane's interleave gives eight pairs in order.
        const __m256i u = _mm256_permute4x64_epi64(_mm256_slli_epi16(load(cb + x), 6), 0xd8);
        const __m256i v = _mm256_permute4x64_epi64(_mm256_slli_epi16(load(cr + x), 6), 0xd8);
        store(dst + 2 * x, _mm256_unpacklo_epi16(u, v));
        store(dst + 2 * x + 16, _mm256_unpackhi_epi16(u, v));
    }
    if (x < n)
        packed_kernels_c.pack_p010_chroma(dst + 2 * x, cb + x, cr + x, 2 * (n - x));
}

} // namespace sorvane
