// The AVX-512 repricing of precincts.
#include "x86/kernel_sets.h"
#include "x86/reprice_impl.h"

namespace sorvane::x86
{

uint32_t reprice_precincts_avx512(sorvane_precinct_range_level *r, uint32_t n, uint32_t q,
                                  uint32_t samples_log2, uint32_t *before, unsigned *widest)
{
    return reprice_with<lanes512, lanes256, lanes128>(r, n, q, samples_log2, before, widest);
}

} // namespace sorvane::x86

namespace sorvane::x86
{

// Sixteen precincts a step: the low bytes of their widths gathered into bytes, each
// paired with the one before, and their costs looked up in the two halves of the table.
uint32_t code_bits_avx512(const sorvane_precinct_range_level *r, uint32_t n, const uint8_t *cost)
{
    const __m512i low_half = _mm512_loadu_si512(cost), high_half = _mm512_loadu_si512(cost + 64);
    const __m512i low_half2 = _mm512_loadu_si512(cost + 128),
                  high_half2 = _mm512_loadu_si512(cost + 192);
    // Byte j: byte 6 of precinct j, the low byte of its width.
    alignas(64) static constexpr uint8_t width_bytes[64] = {
        6, 14, 22, 30, 38, 46, 54, 62, 70, 78, 86, 94, 102, 110, 118, 126, 0, 0, 0, 0, 0, 0,
        0, 0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,   0,   0,   0,   0, 0, 0, 0, 0, 0,
        0, 0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,   0,   0,   0,   0, 0, 0, 0};
    const __m512i gather = _mm512_load_si512(width_bytes);
    const __m128i nibble = _mm_set1_epi8(15);
    __m128i before = _mm_setzero_si128();
    __m512i sums = _mm512_setzero_si512();
    for (uint32_t p = 0; p < n; p += 16) {
        const uint32_t k = n - p < 16 ? n - p : 16;
        const __mmask8 first = static_cast<__mmask8>(k >= 8 ? 0xFF : (1u << k) - 1);
        const __mmask8 second = static_cast<__mmask8>(k >= 16 ? 0xFF
                                                      : k > 8 ? (1u << (k - 8)) - 1
                                                              : 0);
        const __m512i a = _mm512_maskz_loadu_epi64(first, r + p);
        const __m512i b = _mm512_maskz_loadu_epi64(second, r + p + 8);
        const __m128i w = _mm512_maskz_extracti32x4_epi32(
            0xF, _mm512_maskz_permutex2var_epi8(~__mmask64{0}, a, gather, b), 0);
        // The width before each: the last of the previous step first.
        const __m128i prev = _mm_alignr_epi8(w, before, 15);
        before = w;
        const __m128i idx = _mm_or_si128(_mm_slli_epi16(_mm_and_si128(prev, nibble), 4), w);
        const __m512i i = _mm512_zextsi128_si512(idx);
        const __m512i lo = _mm512_permutex2var_epi8(low_half, i, high_half);
        const __m512i hi = _mm512_permutex2var_epi8(low_half2, i, high_half2);
        const __m512i c = _mm512_mask_blend_epi8(_mm512_movepi8_mask(i), lo, hi);
        const __m512i counted =
            _mm512_maskz_mov_epi8(static_cast<__mmask64>((uint64_t{1} << k) - 1), c);
        sums = _mm512_add_epi64(sums, _mm512_sad_epu8(counted, _mm512_setzero_si512()));
    }
    const __m128i s = _mm512_maskz_extracti32x4_epi32(0xF, sums, 0);
    return static_cast<uint32_t>(_mm_cvtsi128_si64(s) + _mm_extract_epi64(s, 1));
}

} // namespace sorvane::x86
