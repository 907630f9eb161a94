// Bit-plane packing of whole lines with AVX-512 (BW, VBMI, GFNI). One gf2p8affineqb
// transposes the 8x8 bit matrix of every 64-bit lane: with x = the unit bytes (byte j =
// 1 << j), result byte j, bit i = bit j of the lane's byte 7 - i. vpermb and vpermt2b
// arrange the bytes around it, reversing the coded plane order on the way, and masked
// loads and stores cover a last part of fewer groups without touching bytes beyond it.
// Lanes carry eight groups of 8 samples for widths up to 8, four above (a low and a high
// plane matrix per group).
#include <immintrin.h>

#include <array>
#include <cstdint>

#include "sorvane/pack.h"
#include "sorvane/x86.h"
#include "x86/kernel_sets.h"

namespace
{

using index_table = std::array<uint8_t, 64>;

constexpr unsigned groups_per_step(unsigned b)
{
    return b <= 8 ? 8 : 4;
}

// The matrices to transpose from samples: lane g (b <= 8) holds byte q = the low byte of
// sample 7 - q of group g; lane 2g + h (b > 8) byte h of that sample. Indexes are into the
// samples' bytes, 128 of them for b <= 8 (two registers) and 64 above.
constexpr index_table sample_bytes(unsigned b)
{
    index_table t{};
    for (unsigned lane = 0; lane < 8; lane++)
        for (unsigned q = 0; q < 8; q++) {
            const unsigned g = b <= 8 ? lane : lane / 2, h = b <= 8 ? 0 : lane % 2;
            t[8 * lane + q] = static_cast<uint8_t>(2 * (8 * g + 7 - q) + h);
        }
    return t;
}

// The coded bytes from the transposed planes (lane g or 2g + h byte j = plane 8h + j of
// group g): byte g * b + m of a group's run is plane b - 1 - m.
constexpr index_table coded_bytes(unsigned b)
{
    index_table t{};
    for (unsigned g = 0; g < groups_per_step(b); g++)
        for (unsigned m = 0; m < b; m++) {
            const unsigned p = b - 1 - m;
            t[g * b + m] = static_cast<uint8_t>(b <= 8 ? 8 * g + p : 16 * g + p);
        }
    return t;
}

// The matrices to transpose from coded bytes: lane byte q is plane 8h + 7 - q, the coded
// byte g * b + b - 1 - plane, or nothing (a zero) above the width.
constexpr index_table plane_bytes(unsigned b)
{
    index_table t{};
    for (unsigned lane = 0; lane < 8; lane++)
        for (unsigned q = 0; q < 8; q++) {
            const unsigned g = b <= 8 ? lane : lane / 2, h = b <= 8 ? 0 : lane % 2;
            const unsigned p = 8 * h + 7 - q;
            t[8 * lane + q] = static_cast<uint8_t>(p < b ? g * b + b - 1 - p : 0);
        }
    return t;
}

// Within each 128-bit lane, the low bytes of 8 samples then their high bytes, as words.
constexpr index_table joined_bytes = [] {
    index_table t{};
    for (unsigned i = 0; i < 64; i++)
        t[i] = static_cast<uint8_t>(i % 2 ? 8 + i % 16 / 2 : i % 16 / 2);
    return t;
}();

constexpr uint64_t present_planes(unsigned b)
{
    uint64_t m = 0;
    for (unsigned lane = 0; lane < 8; lane++)
        for (unsigned q = 0; q < 8; q++) {
            const unsigned h = b <= 8 ? 0 : lane % 2;
            if (8 * h + 7 - q < b)
                m |= uint64_t{1} << (8 * lane + q);
        }
    return m;
}

inline __mmask64 first_bytes(unsigned n)
{
    return n >= 64 ? ~__mmask64{0} : (__mmask64{1} << n) - 1;
}

inline __mmask32 first_words(unsigned n)
{
    return n >= 32 ? ~__mmask32{0} : (__mmask32{1} << n) - 1;
}

inline __m512i load_table(const index_table &t)
{
    return _mm512_loadu_si512(t.data());
}

// vpermb and the half extracts go through their zero-masking forms: the unmasked
// intrinsics read an undefined register that GCC warns about.
inline __m512i permute(__m512i index, __m512i a)
{
    return _mm512_maskz_permutexvar_epi8(~__mmask64{0}, index, a);
}

template <int K> __m256i half(__m512i a)
{
    return _mm512_maskz_extracti64x4_epi64(0xff, a, K);
}

inline __m512i transpose(__m512i m)
{
    return _mm512_gf2p8affine_epi64_epi8(_mm512_set1_epi64(0x8040201008040201ll), m, 0);
}

// The tables of every width, element b - 1 for width b: the band kernels find them as the
// width changes from precinct to precinct.
struct width_tables {
    index_table from_samples, to_coded, from_coded;
    uint64_t planes;
};

constexpr std::array<width_tables, 16> every_width = [] {
    std::array<width_tables, 16> t{};
    for (unsigned b = 1; b <= 16; b++)
        t[b - 1] = {sample_bytes(b), coded_bytes(b), plane_bytes(b), present_planes(b)};
    return t;
}();

inline __m512i sign_extend(__m512i v, __m128i shift)
{
    return _mm512_maskz_sra_epi16(~__mmask32{0}, _mm512_maskz_sll_epi16(~__mmask32{0}, v, shift),
                                  shift);
}

// The samples of a line at width b (1 to 16) into coded bytes.
inline uint8_t *pack_any(uint8_t *out, const int16_t *in, uint32_t samples, unsigned b)
{
    const width_tables &w = every_width[b - 1];
    const __m512i gather = load_table(w.from_samples);
    const __m512i code = load_table(w.to_coded);
    if (b <= 8) {
        for (uint32_t i = 0; i < samples; i += 64) {
            const unsigned n = samples - i < 64 ? samples - i : 64;
            const __m512i lo = _mm512_maskz_loadu_epi16(first_words(n), in + i);
            const __m512i hi =
                _mm512_maskz_loadu_epi16(first_words(n > 32 ? n - 32 : 0), in + i + 32);
            const __m512i coded =
                permute(code, transpose(_mm512_permutex2var_epi8(lo, gather, hi)));
            _mm512_mask_storeu_epi8(out, first_bytes(n / 8 * b), coded);
            out += n / 8 * b;
        }
    } else {
        for (uint32_t i = 0; i < samples; i += 32) {
            const unsigned n = samples - i < 32 ? samples - i : 32;
            const __m512i m = permute(gather, _mm512_maskz_loadu_epi16(first_words(n), in + i));
            _mm512_mask_storeu_epi8(out, first_bytes(n / 8 * b), permute(code, transpose(m)));
            out += n / 8 * b;
        }
    }
    return out;
}

// The coded bytes of a line at width b (1 to 16) into samples.
inline const uint8_t *unpack_any(int16_t *out, const uint8_t *in, uint32_t samples, unsigned b,
                                 __m512i join)
{
    const width_tables &w = every_width[b - 1];
    const __m512i spread = load_table(w.from_coded);
    const __m128i shift = _mm_cvtsi32_si128(static_cast<int>(16 - b));
    if (b <= 8) {
        for (uint32_t i = 0; i < samples; i += 64) {
            const unsigned n = samples - i < 64 ? samples - i : 64;
            const __m512i coded = _mm512_maskz_loadu_epi8(first_bytes(n / 8 * b), in);
            const __m512i t = transpose(_mm512_maskz_permutexvar_epi8(w.planes, spread, coded));
            _mm512_mask_storeu_epi16(out + i, first_words(n),
                                     sign_extend(_mm512_cvtepu8_epi16(half<0>(t)), shift));
            _mm512_mask_storeu_epi16(out + i + 32, first_words(n > 32 ? n - 32 : 0),
                                     sign_extend(_mm512_cvtepu8_epi16(half<1>(t)), shift));
            in += n / 8 * b;
        }
    } else {
        for (uint32_t i = 0; i < samples; i += 32) {
            const unsigned n = samples - i < 32 ? samples - i : 32;
            const __m512i coded = _mm512_maskz_loadu_epi8(first_bytes(n / 8 * b), in);
            const __m512i t = transpose(_mm512_maskz_permutexvar_epi8(w.planes, spread, coded));
            _mm512_mask_storeu_epi16(out + i, first_words(n),
                                     sign_extend(_mm512_shuffle_epi8(t, join), shift));
            in += n / 8 * b;
        }
    }
    return in;
}

// The kernels of one width: the same, with the width's tables found at compile time.
template <unsigned B> uint8_t *pack_line(uint8_t *out, const int16_t *in, uint32_t samples)
{
    return pack_any(out, in, samples, B);
}

template <unsigned B> const uint8_t *unpack_line(int16_t *out, const uint8_t *in, uint32_t samples)
{
    return unpack_any(out, in, samples, B, load_table(joined_bytes));
}

} // namespace

uint8_t *sorvane::x86::pack_band_avx512(uint8_t *output, const int16_t *input, uint32_t samples,
                                        const uint8_t *widths, uint32_t count)
{
    for (uint32_t p = 0; p < count; p++, input += samples)
        if (widths[p] - 1u < 16)
            output = pack_any(output, input, samples, widths[p]);
    return output;
}

const uint8_t *sorvane::x86::unpack_band_avx512(int16_t *output, const uint8_t *input,
                                                uint32_t samples, const uint8_t *widths,
                                                uint32_t count)
{
    const __m512i join = load_table(joined_bytes);
    for (uint32_t p = 0; p < count; p++, output += samples) {
        if (widths[p])
            input = unpack_any(output, input, samples, widths[p], join);
        else
            for (uint32_t i = 0; i < samples; i += 32)
                _mm512_mask_storeu_epi16(output + i, first_words(samples - i),
                                         _mm512_setzero_si512());
    }
    return input;
}

#define SORVANE_X86_LINE_PACK_WIDTH(b, set)                                                        \
    SORVANE_API uint8_t *sorvane_pack_line16_##b##_##set(uint8_t *output, const int16_t *input,    \
                                                         uint32_t samples)                         \
    {                                                                                              \
        return pack_line<b>(output, input, samples);                                               \
    }                                                                                              \
    SORVANE_API const uint8_t *sorvane_unpack_line8_##b##_##set(                                   \
        int16_t *output, const uint8_t *input, uint32_t samples, const uint64_t *)                 \
    {                                                                                              \
        return unpack_line<b>(output, input, samples);                                             \
    }

extern "C" {
SORVANE_X86_LINE_PACK_WIDTH(1, avx512)
SORVANE_X86_LINE_PACK_WIDTH(2, avx512)
SORVANE_X86_LINE_PACK_WIDTH(3, avx512)
SORVANE_X86_LINE_PACK_WIDTH(4, avx512)
SORVANE_X86_LINE_PACK_WIDTH(5, avx512)
SORVANE_X86_LINE_PACK_WIDTH(6, avx512)
SORVANE_X86_LINE_PACK_WIDTH(7, avx512)
SORVANE_X86_LINE_PACK_WIDTH(8, avx512)
SORVANE_X86_LINE_PACK_WIDTH(9, avx512)
SORVANE_X86_LINE_PACK_WIDTH(10, avx512)
SORVANE_X86_LINE_PACK_WIDTH(11, avx512)
SORVANE_X86_LINE_PACK_WIDTH(12, avx512)
SORVANE_X86_LINE_PACK_WIDTH(13, avx512)
SORVANE_X86_LINE_PACK_WIDTH(14, avx512)
SORVANE_X86_LINE_PACK_WIDTH(15, avx512)
SORVANE_X86_LINE_PACK_WIDTH(16, avx512)
}

const sorvane::x86::line_pack_tables sorvane::x86::line_pack_avx512 = {
    SORVANE_X86_WIDTH_NAMES(sorvane_pack_line16_, avx512),
    SORVANE_X86_WIDTH_NAMES(sorvane_unpack_line8_, avx512)};
