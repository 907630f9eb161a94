// The DC shifts of 16-bit samples and the 10-bit colour transforms with AVX2. The packs
// and unpacks of the packed layout work within each 128-bit half, so whole pixels are
// moved between the halves before them (forward) and after them (inverse); a last block
// of 8 pixels goes through the 128-bit forms.
#include "sorvane/x86.h"
#include "x86/convert_impl.h"
#include "x86/vec_avx2.h"

namespace
{

// R sits in bits 0-9 of a pixel, G in 10-19 and B in 20-29; the top two bits are dropped. A count
// that is not a multiple of 8 is rounded up to a whole block: with 20 samples the last block
// covers pixels 16-23, so the rows need room for them.
void rct_forward_a2bgr10(int16_t *l, int16_t *cb, int16_t *cr, const uint32_t *src,
                         uint32_t samples)
{
    const __m256i m = _mm256_set1_epi32(0x3ff);
    const v256 offset = v256::splat(512);
    uint32_t i = 0;
    for (; i + 16 <= samples; i += 16) {
        fetch_ahead(src + i);
        const __m256i a = v256::load(src + i).v, b = v256::load(src + i + 8).v;
        // Pixels 0-3 with 8-11 and 4-7 with 12-15, which the packs put back in order.
        const __m256i x = _mm256_permute2x128_si256(a, b, 0x20);
        const __m256i y = _mm256_permute2x128_si256(a, b, 0x31);
        const auto field = [&](int shift) {
            // The mask drops the fields above the wanted one, such as the top two bits after the
            // shift by 20. What remains is at most 1023, so the pack's signed saturation never
            // alters it.
            return v256{_mm256_packs_epi32(_mm256_and_si256(_mm256_srli_epi32(x, shift), m),
                                           _mm256_and_si256(_mm256_srli_epi32(y, shift), m))};
        };
        // White, 1023 in all three, gives l = (4092 >> 2) - 512 = 511 and cb = cr = 0.
        rct_store(l + i, cb + i, cr + i, field(0), field(10), field(20), offset);
    }
    if (i < samples)
        rct_forward_packed<v128, 0x3ff, 0, 10, 20, 512>(l + i, cb + i, cr + i, src + i,
                                                        samples - i);
}

void rct_inverse_a2bgr10(uint32_t *dst, const int16_t *l, const int16_t *cb, const int16_t *cr,
                         uint32_t samples)
{
    const v256 offset = v256::splat(512), top = v256::splat(1023);
    // Of 40 samples, 32 go through the loop and 8 through the 128-bit tail.
    const uint32_t bulk = samples & ~15u;
    write_output<v256>(
        [&](auto put) {
            for (uint32_t i = 0; i < bulk; i += 16) {
                v256 r, g, b;
                rct_sums(l + i, cb + i, cr + i, offset, r, g, b);
                // The clamps must come before the packing: an R of 1024 would set the lowest bit
                // of G, and a negative value would spill over its neighbours.
                r = clamp(r, top);
                g = clamp(g, top);
                b = clamp(b, top);
                // R | B << 20 from 16-bit halves, and G << 10 split over both halves.
                const __m256i b4 = _mm256_slli_epi16(b.v, 4), g_lo = _mm256_slli_epi16(g.v, 10);
                // G = 1023 gives g_lo = 0xfc00 and g_hi = 15, which interleave to 0x000ffc00, that
                // is 1023 << 10.
                const __m256i g_hi = _mm256_srli_epi16(g.v, 6);
                const __m256i lo = _mm256_or_si256(_mm256_unpacklo_epi16(r.v, b4),
                                                   _mm256_unpacklo_epi16(g_lo, g_hi));
                const __m256i hi = _mm256_or_si256(_mm256_unpackhi_epi16(r.v, b4),
                                                   _mm256_unpackhi_epi16(g_lo, g_hi));
                // lo holds pixels 0-3 and 8-11, hi 4-7 and 12-15; joining their lower halves gives
                // 0-7, their upper halves 8-15.
                put(dst + i, v256{_mm256_permute2x128_si256(lo, hi, 0x20)});
                put(dst + i + 8, v256{_mm256_permute2x128_si256(lo, hi, 0x31)});
            }
        },
        {dst});
    if (bulk < samples)
        rct_inverse_x2b10g10r10<v128>(dst + bulk, l + bulk, cb + bulk, cr + bulk, samples - bulk);
}

} // namespace

extern "C" {

SORVANE_API void sorvane_rct_forward_a2bgr10_yuv10_line_avx2(int16_t *l, int16_t *cb, int16_t *cr,
                                                             const uint32_t *src, uint32_t samples)
{
    rct_forward_a2bgr10(l, cb, cr, src, samples);
}

SORVANE_API void sorvane_rct_inverse_yuv10_a2bgr10_line_avx2(uint32_t *output, const int16_t *l,
                                                             const int16_t *cb, const int16_t *cr,
                                                             uint32_t samples)
{
    rct_inverse_a2bgr10(output, l, cb, cr, samples);
}

// Defines the 10-bit and 12-bit shifts, forward and inverse. A frame row 16 bytes past a 32-byte
// boundary first gets a head of 8 samples in v128, and by_registers splits the rest.
SORVANE_X86_DC_SHIFTS_16_BY(avx2, by_registers, v256)

SORVANE_API void sorvane_rct_forward_gbrp10_line_avx2(int16_t *l, int16_t *cb, int16_t *cr,
                                                      const uint16_t *G, const uint16_t *B,
                                                      const uint16_t *R, uint32_t samples)
{
    by_registers(samples, [=]<class V>(size_t at, uint32_t n) {
        rct_forward_gbrp10<V>(l + at, cb + at, cr + at, G + at, B + at, R + at, n);
    });
}

SORVANE_API void sorvane_rct_inverse_gbrp10_line_avx2(uint16_t *G, uint16_t *B, uint16_t *R,
                                                      const int16_t *l, const int16_t *cb,
                                                      const int16_t *cr, uint32_t samples)
{
    // The output rows get no aligned head here, and a part is streamed only if G, B and R are all
    // aligned for its V.
    by_registers(samples, [=]<class V>(size_t at, uint32_t n) {
        rct_inverse_gbrp10<V>(G + at, B + at, R + at, l + at, cb + at, cr + at, n);
    });
}
}
