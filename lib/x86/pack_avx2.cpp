// Whole-line bit-plane packing with AVX2, as in SSE2 with twice the groups per register.
// The packs and pmovmskb of AVX2 work within each 128-bit half, so the groups of a step
// come out in the order 0, 2, 1, 3 (two registers of 16 samples) or 0, 1 (one register);
// the stores put them back. A last part shorter than a step goes to the SSE2 kernel.
// Unpacking of up to 4 planes, where the lut does the work, stays with SSE2.
#include <immintrin.h>

#include "sorvane/pack.h"
#include "sorvane/x86.h"
#include "x86/kernel_sets.h"
#include "x86/planes.h"
#include "x86/vec_avx2.h"

namespace
{

// The extract intrinsic takes its lane number as a compile-time constant, so a switch turns k into
// four fixed calls. Callers pass 0 to 3; the default branch stands for lane 3.
inline uint64_t lane64(__m256i v, int k)
{
    switch (k) {
    case 0:
        return static_cast<uint64_t>(_mm256_extract_epi64(v, 0));
    case 1:
        return static_cast<uint64_t>(_mm256_extract_epi64(v, 1));
    case 2:
        return static_cast<uint64_t>(_mm256_extract_epi64(v, 2));
    default:
        return static_cast<uint64_t>(_mm256_extract_epi64(v, 3));
    }
}

// q0 lands in the lowest 64 bits and q3 in the highest. The cast leaves the upper half undefined,
// which does no harm because the insert overwrites that half in full.
inline __m256i from64(uint64_t q0, uint64_t q1, uint64_t q2, uint64_t q3)
{
    return _mm256_inserti128_si256(_mm256_castsi128_si256(v128::from64(q0, q1).v),
                                   v128::from64(q2, q3).v, 1);
}

template <unsigned B> uint8_t *pack_line(uint8_t *out, const int16_t *in, uint32_t samples)
{
    uint32_t i = 0;
    // For so few planes a shift, a pack and a movemask per plane replace the transpose.
    if constexpr (B <= 3) {
        // One sign mask per plane holds the plane of four groups; each group's bytes
        // gather in a word and leave in one or two stores.
        for (; i + 32 <= samples; i += 32) {
            const __m256i a = v256::load(in + i).v, b = v256::load(in + i + 16).v;
            uint64_t w[4] = {0, 0, 0, 0};
            for (unsigned j = 0; j < B; j++) {
                // Moves plane B - 1 - j to bit 15, so the highest plane comes first. With B = 3
                // the shifts are 13, 14 and 15, for planes 2, 1 and 0. The signed saturation of
                // the pack keeps each word's sign, which is all that movemask reads, and bits
                // above the width are shifted out.
                const int shift = 16 - B + static_cast<int>(j);
                // The cast to 32 bits matters: movemask returns an int, and a negative one would
                // widen with ones above bit 31, which m >> 24 would then carry into w[3].
                const uint64_t m = static_cast<uint32_t>(_mm256_movemask_epi8(
                    _mm256_packs_epi16(_mm256_slli_epi16(a, shift), _mm256_slli_epi16(b, shift))));
                // Bits 0 to 7 of m belong to group 0, 8 to 15 to group 2, 16 to 23 to group 1 and
                // 24 to 31 to group 3, hence the crossed shifts for w[1] and w[2]. Byte j of each
                // word is coded byte j of its group.
                w[0] |= (m & 0xff) << (8 * j);
                w[1] |= (m >> 16 & 0xff) << (8 * j);
                w[2] |= (m >> 8 & 0xff) << (8 * j);
                w[3] |= (m >> 24) << (8 * j);
            }
            for (unsigned g = 0; g < 4; g++)
                store_bytes<B>(out + g * B, w[g]);
            out += 4 * B;
        }
    } else if constexpr (B <= 8) {
        // packus saturates signed words, so the mask has to come first: -1 becomes 255 and keeps
        // its low eight bits, where unmasked it would pack to 0.
        const __m256i m = _mm256_set1_epi16(0xff);
        for (; i + 32 <= samples; i += 32) {
            const __m256i a = _mm256_and_si256(v256::load(in + i).v, m);
            const __m256i b = _mm256_and_si256(v256::load(in + i + 16).v, m);
            const __m256i t = bit_transpose(v256{_mm256_packus_epi16(a, b)}).v;
            // Lane 1 of t holds group 2 and lane 2 holds group 1, so the lanes are written in the
            // order 0, 2, 1, 3.
            store_planes<B>(out, lane64(t, 0));
            store_planes<B>(out + B, lane64(t, 2));
            store_planes<B>(out + 2 * B, lane64(t, 1));
            store_planes<B>(out + 3 * B, lane64(t, 3));
            out += 4 * B;
        }
    } else {
        // A group's low bytes and high bytes in the two words of one half.
        const __m256i m = _mm256_set1_epi16(0xff);
        for (; i + 16 <= samples; i += 16) {
            const __m256i s = v256::load(in + i).v;
            // The shift is logical, which leaves the high bytes in 0 to 255 for packus; an
            // arithmetic one would make those of negative samples negative, and they would pack to
            // 0.
            const __m256i t = bit_transpose(v256{_mm256_packus_epi16(_mm256_and_si256(s, m),
                                                                     _mm256_srli_epi16(s, 8))})
                                  .v;
            // The planes above the low eight lead each group. With B = 10, group 0 puts 2 bytes at
            // out and 8 at out + 2, and group 1 puts 2 at out + 10 and 8 at out + 12.
            store_planes<B - 8>(out, lane64(t, 1));
            store_planes<8>(out + B - 8, lane64(t, 0));
            store_planes<B - 8>(out + B, lane64(t, 3));
            store_planes<8>(out + 2 * B - 8, lane64(t, 2));
            out += 2 * B;
        }
    }
    // Also takes the whole line when it is shorter than one step. Tables are indexed by width less
    // one. With B = 6 and 40 samples, the loop writes 24 bytes and leaves 8 samples.
    if (i < samples)
        out = sorvane::x86::pack_sse2.pack16[B - 1](out, in + i, samples - i);
    return out;
}

template <unsigned B>
const uint8_t *unpack_line(int16_t *out, const uint8_t *in, uint32_t samples, const uint64_t *lut)
{
    // Narrower widths have no branch here; the table at the end of the file names SSE2 kernels for
    // them.
    static_assert(B > 4);
    uint32_t i = 0;
    if constexpr (B <= 8) {
        for (; i + 32 <= samples; i += 32) {
            // Groups load in their natural order, one per lane, and need no reordering afterwards,
            // because the widening below takes 16 consecutive bytes from each half.
            const __m256i t =
                bit_transpose(v256{from64(load_planes<B>(in), load_planes<B>(in + B),
                                          load_planes<B>(in + 2 * B), load_planes<B>(in + 3 * B))})
                    .v;
            // Widening with zeros is enough at this point: the sign of a sample sits at bit B - 1,
            // not at bit 7, so it is left to sign_extend.
            const v256 lo = {_mm256_cvtepu8_epi16(_mm256_castsi256_si128(t))};
            const v256 hi = {_mm256_cvtepu8_epi16(_mm256_extracti128_si256(t, 1))};
            v256::store(out + i, sign_extend<B>(lo));
            v256::store(out + i + 16, sign_extend<B>(hi));
            in += 4 * B;
        }
    } else {
        for (; i + 16 <= samples; i += 16) {
            // Each half gets one group, low planes in its first lane and high planes in its
            // second. With B = 12, group 0 has its high planes at in and its low ones at in + 4,
            // group 1 at in + 12 and in + 16.
            const __m256i t =
                bit_transpose(
                    v256{from64(load_planes<8>(in + B - 8), load_planes<B - 8>(in),
                                load_planes<8>(in + 2 * B - 8), load_planes<B - 8>(in + B))})
                    .v;
            // Copies the high bytes down to the first lane of each half, then interleaves them
            // after the low bytes, giving little-endian words in sample order.
            const v256 w = {_mm256_unpacklo_epi8(t, _mm256_unpackhi_epi64(t, t))};
            v256::store(out + i, sign_extend<B>(w));
            in += 2 * B;
        }
    }
    // The lut is used only here, passed on to the SSE2 kernel; the loops above work without it.
    if (i < samples)
        in = sorvane::x86::pack_sse2.unpack8[B - 1](out + i, in, samples - i, lut);
    return in;
}

} // namespace

// The set argument only forms the exported name, as in sorvane_pack_line16_5_avx2; the body calls
// this file's template whatever it says.
#define SORVANE_X86_PACK_LINE16(b, set)                                                            \
    SORVANE_API uint8_t *sorvane_pack_line16_##b##_##set(uint8_t *output, const int16_t *input,    \
                                                         uint32_t samples)                         \
    {                                                                                              \
        return pack_line<b>(output, input, samples);                                               \
    }

#define SORVANE_X86_UNPACK_LINE8(b, set)                                                           \
    SORVANE_API const uint8_t *sorvane_unpack_line8_##b##_##set(                                   \
        int16_t *output, const uint8_t *input, uint32_t samples, const uint64_t *lut)              \
    {                                                                                              \
        return unpack_line<b>(output, input, samples, lut);                                        \
    }

extern "C" {
// Packing covers widths 1 to 16, unpacking starts at 5, since a smaller width would fail the
// static_assert in unpack_line.
SORVANE_X86_PACK_LINE16(1, avx2)
SORVANE_X86_PACK_LINE16(2, avx2)
SORVANE_X86_PACK_LINE16(3, avx2)
SORVANE_X86_PACK_LINE16(4, avx2)
SORVANE_X86_PACK_LINE16(5, avx2)
SORVANE_X86_PACK_LINE16(6, avx2)
SORVANE_X86_PACK_LINE16(7, avx2)
SORVANE_X86_PACK_LINE16(8, avx2)
SORVANE_X86_PACK_LINE16(9, avx2)
SORVANE_X86_PACK_LINE16(10, avx2)
SORVANE_X86_PACK_LINE16(11, avx2)
SORVANE_X86_PACK_LINE16(12, avx2)
SORVANE_X86_PACK_LINE16(13, avx2)
SORVANE_X86_PACK_LINE16(14, avx2)
SORVANE_X86_PACK_LINE16(15, avx2)
SORVANE_X86_PACK_LINE16(16, avx2)
SORVANE_X86_UNPACK_LINE8(5, avx2)
SORVANE_X86_UNPACK_LINE8(6, avx2)
SORVANE_X86_UNPACK_LINE8(7, avx2)
SORVANE_X86_UNPACK_LINE8(8, avx2)
SORVANE_X86_UNPACK_LINE8(9, avx2)
SORVANE_X86_UNPACK_LINE8(10, avx2)
SORVANE_X86_UNPACK_LINE8(11, avx2)
SORVANE_X86_UNPACK_LINE8(12, avx2)
SORVANE_X86_UNPACK_LINE8(13, avx2)
SORVANE_X86_UNPACK_LINE8(14, avx2)
SORVANE_X86_UNPACK_LINE8(15, avx2)
SORVANE_X86_UNPACK_LINE8(16, avx2)
}

// Widths up to 4 unpack with SSE2.
const sorvane::x86::line_pack_tables sorvane::x86::line_pack_avx2 = {
    SORVANE_X86_WIDTH_NAMES(sorvane_pack_line16_, avx2),
    {sorvane_unpack_line8_1_sse2, sorvane_unpack_line8_2_sse2, sorvane_unpack_line8_3_sse2,
     sorvane_unpack_line8_4_sse2, sorvane_unpack_line8_5_avx2, sorvane_unpack_line8_6_avx2,
     sorvane_unpack_line8_7_avx2, sorvane_unpack_line8_8_avx2, sorvane_unpack_line8_9_avx2,
     sorvane_unpack_line8_10_avx2, sorvane_unpack_line8_11_avx2, sorvane_unpack_line8_12_avx2,
     sorvane_unpack_line8_13_avx2, sorvane_unpack_line8_14_avx2, sorvane_unpack_line8_15_avx2,
     sorvane_unpack_line8_16_avx2}};
