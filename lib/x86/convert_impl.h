// Colour transform line kernels over any vector type of 16-bit lanes. The
// inverse sums wrap in 16 bits before the clamp, as in the portable kernels;
// forward sums of in-range samples never leave 16 bits.
#ifndef SORVANE_LIB_X86_CONVERT_IMPL_H
#define SORVANE_LIB_X86_CONVERT_IMPL_H

#include <xmmintrin.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>

namespace
{

// The caller's frame is far larger than the caches and each call covers one row of a
// slice, too little for the hardware prefetchers to reach full speed: the kernels that
// read the frame ask, every 64 bytes, for the line 4 KiB on, into the next rows and slices
// (a prefetch never faults, so the end of the frame needs no check).
inline void fetch_ahead(const void *p)
{
    _mm_prefetch(static_cast<const char *>(p) + 4096, _MM_HINT_T0);
}

// Luma is (R + 2G + B) / 4 rounded down, less the offset; the chroma differences carry no offset.
// R 200, G 100, B 50 with offset 128 give 112 - 128 = -16, Cb -50 and Cr 100. The rounding loses
// nothing, because the same luma equals G + ((Cb + Cr) >> 2), which rct_sums can undo exactly.
template <class V> void rct_store(int16_t *l, int16_t *cb, int16_t *cr, V r, V g, V b, V offset)
{
    V::store(l, ((r + g + g + b) >> 2) - offset);
    V::store(cb, b - g);
    V::store(cr, r - g);
}

// Unclamped inverse: G' + offset, Cb + G' + offset, Cr + G' + offset.
template <class V>
void rct_sums(const int16_t *l, const int16_t *cb, const int16_t *cr, V offset, V &r, V &g, V &b)
{
    const V vcb = V::load(cb), vcr = V::load(cr);
    // The shift has to round down for negative sums too, as -50 >> 2 = -13, or G would be off by
    // one. For l -16, Cb -50 and Cr 100 it gives 12, so G is -16 - 12 + 128 = 100. B and R are
    // built from this G and thus already include the offset: 50 and 200.
    g = V::load(l) - ((vcb + vcr) >> 2) + offset;
    b = vcb + g;
    r = vcr + g;
}

// Output rows are written with stores that go past the caches where V has them
// and every row is aligned: a frame does not fit in the caches, the caller
// reads it later, and an ordinary store first fetches the line it fills. The
// fence that orders them before a hand-off to another thread is the wrapper's,
// once per call (one per line costs 7% of a decode). Loop receives the store.
template <class V, class Loop>
void write_output(Loop loop, std::initializer_list<const void *> rows)
{
    if constexpr (requires { &V::stream; }) {
        bool aligned = true;
        for (const void *row : rows)
            aligned = aligned && (reinterpret_cast<uintptr_t>(row) & (sizeof(V) - 1)) == 0;
        if (aligned) {
            loop([](void *p, V v) { V::stream(p, v); });
            return;
        }
    }
    loop([](void *p, V v) { V::store(p, v); });
}

// Limits signed lanes to 0..hi, with hi not negative: for hi 1023, 1030 becomes 1023 and -5
// becomes 0. Callers that pack to bytes do not need it, as the pack saturates by itself.
template <class V> V clamp(V v, V hi)
{
    return max(min(v, hi), V::zero());
}

// Packed words with each component a Mask-wide field at its shift.
template <class V, int Mask, int ShiftR, int ShiftG, int ShiftB, int16_t Offset>
void rct_forward_packed(int16_t *l, int16_t *cb, int16_t *cr, const uint32_t *src, uint32_t samples)
{
    const V m = V::splat32(Mask), offset = V::splat(Offset);
    auto field = [&](V a, V b, int shift) {
        return packs32(srl32(a, shift) & m, srl32(b, shift) & m);
    };
    for (size_t i = 0; i < samples; i += V::lanes) {
        if (i % 16 == 0)
            fetch_ahead(src + i);
        const V a = V::load(src + i), b = V::load(src + i + V::lanes / 2);
        rct_store(l + i, cb + i, cr + i, field(a, b, ShiftR), field(a, b, ShiftG),
                  field(a, b, ShiftB), offset);
    }
}

template <class V>
void rct_inverse_x8r8g8b8(uint32_t *dst, const int16_t *l, const int16_t *cb, const int16_t *cr,
                          uint32_t samples)
{
    // Has to match the offset of the forward transform, which is 128 for 8-bit samples.
    const V offset = V::splat(128);
    write_output<V>(
        [&](auto put) {
            for (size_t i = 0; i < samples; i += V::lanes) {
                V r, g, b;
                rct_sums(l + i, cb + i, cr + i, offset, r, g, b);
                // Unsigned saturation to bytes is the clamp to 0..255.
                const V br = packus16(b, r), g8 = packus16(g, V::zero());
                // br has the B bytes in its low half and the R bytes in its high half.
                // Interleaving B with G and R with zero gives 16-bit pairs B | G << 8 and R, and
                // interleaving those gives B | G << 8 | R << 16. R 200, G 100, B 50 become
                // 0x00C86432; the top byte is zero.
                const V bg = unpacklo8(br, g8), r0 = unpackhi8(br, V::zero());
                put(dst + i, unpacklo16(bg, r0));
                // The high halves of the same pairs are the second half of the pixels, half a
                // register's lane count further on in 32-bit words.
                put(dst + i + V::lanes / 2, unpackhi16(bg, r0));
            }
        },
        {dst});
}

template <class V>
void rct_inverse_x2b10g10r10(uint32_t *dst, const int16_t *l, const int16_t *cb, const int16_t *cr,
                             uint32_t samples)
{
    const V offset = V::splat(512), top = V::splat(1023);
    write_output<V>(
        [&](auto put) {
            for (size_t i = 0; i < samples; i += V::lanes) {
                V r, g, b;
                rct_sums(l + i, cb + i, cr + i, offset, r, g, b);
                // No pack saturates at 10 bits, so the clamp is explicit. It has to come before
                // the shifts below: a value above 1023 or below 0 would spill into the fields next
                // to it.
                r = clamp(r, top);
                g = clamp(g, top);
                b = clamp(b, top);
                // R | B << 20 from 16-bit halves, and G << 10 split over both halves.
                const V b4 = b << 4, g_lo = g << 10, g_hi = srl(g, 6);
                // G straddles the two halves of the word: the 16-bit shift left by 10 keeps its
                // low 6 bits, and the logical shift right by 6 puts the other 4 at the bottom of
                // the upper half. For G 1000 these are 40960 and 15, and 15 * 65536 + 40960 = 1000
                // << 10. B << 4 in the upper half is B << 20 in the word and at most 0x3FF0, so
                // the top two bits stay zero.
                put(dst + i, unpacklo16(r, b4) | unpacklo16(g_lo, g_hi));
                put(dst + i + V::lanes / 2, unpackhi16(r, b4) | unpackhi16(g_lo, g_hi));
            }
        },
        {dst});
}

template <class V>
void rct_forward_gbrp8(int16_t *l, int16_t *cb, int16_t *cr, const uint8_t *G, const uint8_t *B,
                       const uint8_t *R, uint32_t samples)
{
    const V offset = V::splat(128);
    // One byte load widens to two registers of 16-bit lanes, so a step covers twice as many
    // samples as in the packed kernels, and rows need padding to a multiple of 2 * V::lanes.
    for (size_t i = 0; i < samples; i += 2 * V::lanes) {
        V g0, g1, b0, b1, r0, r1;
        V::load_u8(G + i, g0, g1);
        V::load_u8(B + i, b0, b1);
        V::load_u8(R + i, r0, r1);
        // The planes arrive as G, B, R but rct_store takes R, G, B. All three have type V, so a
        // mixed-up order would still compile.
        rct_store(l + i, cb + i, cr + i, r0, g0, b0, offset);
        const size_t j = i + V::lanes;
        rct_store(l + j, cb + j, cr + j, r1, g1, b1, offset);
    }
}

template <class V>
void rct_inverse_gbrp8(uint8_t *G, uint8_t *B, uint8_t *R, const int16_t *l, const int16_t *cb,
                       const int16_t *cr, uint32_t samples)
{
    const V offset = V::splat(128);
    // All three planes are named in the row list at the end of this call. A plane left out would
    // skip the alignment test and could reach a streaming store unaligned.
    write_output<V>(
        [&](auto put) {
            for (size_t i = 0; i < samples; i += 2 * V::lanes) {
                V r0, g0, b0, r1, g1, b1;
                rct_sums(l + i, cb + i, cr + i, offset, r0, g0, b0);
                const size_t j = i + V::lanes;
                // Both halves are computed before any store because a register of output bytes is
                // packed from two registers of 16-bit sums.
                rct_sums(l + j, cb + j, cr + j, offset, r1, g1, b1);
                // Unsigned saturation to bytes is the clamp to 0..255.
                put(G + i, packus16(g0, g1));
                put(B + i, packus16(b0, b1));
                put(R + i, packus16(r0, r1));
            }
        },
        {G, B, R});
}

// Samples fill the 16-bit lanes as loaded, without a mask, so they have to be at most 1023
// already. Then R + 2G + B is at most 4092, luma lies in -512..511 and the chroma differences in
// -1023..1023.
template <class V>
void rct_forward_gbrp10(int16_t *l, int16_t *cb, int16_t *cr, const uint16_t *G, const uint16_t *B,
                        const uint16_t *R, uint32_t samples)
{
    const V offset = V::splat(512);
    for (size_t i = 0; i < samples; i += V::lanes)
        rct_store(l + i, cb + i, cr + i, V::load(R + i), V::load(G + i), V::load(B + i), offset);
}

template <class V>
void rct_inverse_gbrp10(uint16_t *G, uint16_t *B, uint16_t *R, const int16_t *l, const int16_t *cb,
                        const int16_t *cr, uint32_t samples)
{
    // Output lanes are as wide as the sums, so storing them does not saturate; top supplies the
    // 10-bit limit that the byte kernels get from their pack.
    const V offset = V::splat(512), top = V::splat(1023);
    write_output<V>(
        [&](auto put) {
            for (size_t i = 0; i < samples; i += V::lanes) {
                V r, g, b;
                rct_sums(l + i, cb + i, cr + i, offset, r, g, b);
                put(G + i, clamp(g, top));
                put(B + i, clamp(b, top));
                put(R + i, clamp(r, top));
            }
        },
        {G, B, R});
}

// The DC shifts do one operation per register; unrolling them twice halves
// the loop overhead around it.
template <class V> void dc_forward8(int16_t *dst, const uint8_t *src, uint32_t samples)
{
    // Centres samples on zero: 0..255 becomes -128..127. The bytes are widened first, since the
    // result is stored as 16-bit values.
    const V offset = V::splat(128);
    for (size_t i = 0; i < samples; i += 2 * V::lanes) {
        V lo, hi;
        V::load_u8(src + i, lo, hi);
        V::store(dst + i, lo - offset);
        V::store(dst + i + V::lanes, hi - offset);
    }
}

template <class V> void dc_inverse8(uint8_t *dst, const int16_t *src, uint32_t samples)
{
    // The sums may leave the byte range, and the unsigned pack brings them back: 130 + 128 = 258
    // is stored as 255, and -140 + 128 = -12 as 0.
    const V offset = V::splat(128);
    write_output<V>(
        [&](auto put) {
#pragma GCC unroll 2
            for (size_t i = 0; i < samples; i += 2 * V::lanes)
                put(dst + i,
                    packus16(V::load(src + i) + offset, V::load(src + i + V::lanes) + offset));
        },
        {dst});
}

template <class V, int16_t Offset>
void dc_forward16(int16_t *dst, const uint16_t *src, uint32_t samples)
{
    const V offset = V::splat(Offset);
#pragma GCC unroll 2
    for (size_t i = 0; i < samples; i += V::lanes) {
        if (i % 32 == 0)
            fetch_ahead(src + i);
        V::store(dst + i, V::load(src + i) - offset);
    }
}

template <class V, int16_t Offset>
void dc_inverse16(uint16_t *dst, const int16_t *src, uint32_t samples)
{
    // The upper limit follows from the offset, 2 * 512 - 1 = 1023 and 2 * 2048 - 1 = 4095, which
    // holds only while Offset is exactly half the range. The inverse must be given the same Offset
    // as the forward shift.
    const V offset = V::splat(Offset), top = V::splat(2 * Offset - 1);
    write_output<V>(
        [&](auto put) {
#pragma GCC unroll 2
            for (size_t i = 0; i < samples; i += V::lanes)
                put(dst + i, clamp(V::load(src + i) + offset, top));
        },
        {dst});
}

} // namespace

// The packed RCT and DC-shift kernels, which both MMX2 and SSE2 provide.
#define SORVANE_X86_CONVERT_PACKED_AND_DC(set, V)                                                  \
    SORVANE_API void sorvane_rct_forward_argb8_yuv8_line_##set(                                    \
        int16_t *l, int16_t *cb, int16_t *cr, const uint32_t *src, uint32_t samples)               \
    {                                                                                              \
        rct_forward_packed<V, 0xff, 16, 8, 0, 128>(l, cb, cr, src, samples);                       \
    }                                                                                              \
    SORVANE_API void sorvane_rct_forward_a2bgr10_yuv10_line_##set(                                 \
        int16_t *l, int16_t *cb, int16_t *cr, const uint32_t *src, uint32_t samples)               \
    {                                                                                              \
        rct_forward_packed<V, 0x3ff, 0, 10, 20, 512>(l, cb, cr, src, samples);                     \
    }                                                                                              \
    SORVANE_API void sorvane_rct_inverse_yuv8_argb8_line_##set(                                    \
        uint32_t *dst, const int16_t *l, const int16_t *cb, const int16_t *cr, uint32_t samples)   \
    {                                                                                              \
        rct_inverse_x8r8g8b8<V>(dst, l, cb, cr, samples);                                          \
    }                                                                                              \
    SORVANE_API void sorvane_rct_inverse_yuv10_a2bgr10_line_##set(                                 \
        uint32_t *output, const int16_t *l, const int16_t *cb, const int16_t *cr,                  \
        uint32_t samples)                                                                          \
    {                                                                                              \
        rct_inverse_x2b10g10r10<V>(output, l, cb, cr, samples);                                    \
    }                                                                                              \
    SORVANE_API void sorvane_bt_yuv8_forward_line_##set(int16_t *dst, const uint8_t *src,          \
                                                        uint32_t samples)                          \
    {                                                                                              \
        dc_forward8<V>(dst, src, samples);                                                         \
    }                                                                                              \
    SORVANE_API void sorvane_bt_yuv8_inverse_line_##set(uint8_t *dst, const int16_t *src,          \
                                                        uint32_t samples)                          \
    {                                                                                              \
        dc_inverse8<V>(dst, src, samples);                                                         \
    }                                                                                              \
    SORVANE_API void sorvane_bt_yuv10_forward_line_##set(int16_t *dst, const uint16_t *src,        \
                                                         uint32_t samples)                         \
    {                                                                                              \
        dc_forward16<V, 512>(dst, src, samples);                                                   \
    }                                                                                              \
    SORVANE_API void sorvane_bt_yuv10_inverse_line_##set(uint16_t *dst, const int16_t *src,        \
                                                         uint32_t samples)                         \
    {                                                                                              \
        dc_inverse16<V, 512>(dst, src, samples);                                                   \
    }                                                                                              \
    SORVANE_API void sorvane_bt_yuv12_forward_line_##set(int16_t *dst, const uint16_t *src,        \
                                                         uint32_t samples)                         \
    {                                                                                              \
        dc_forward16<V, 2048>(dst, src, samples);                                                  \
    }                                                                                              \
    SORVANE_API void sorvane_bt_yuv12_inverse_line_##set(uint16_t *dst, const int16_t *src,        \
                                                         uint32_t samples)                         \
    {                                                                                              \
        dc_inverse16<V, 2048>(dst, src, samples);                                                  \
    }

// The planar RCT kernels (SSE2 only).
#define SORVANE_X86_CONVERT_PLANAR(set, V)                                                         \
    SORVANE_API void sorvane_rct_forward_gbrp8_line_##set(int16_t *l, int16_t *cb, int16_t *cr,    \
                                                          const uint8_t *G, const uint8_t *B,      \
                                                          const uint8_t *R, uint32_t samples)      \
    {                                                                                              \
        rct_forward_gbrp8<V>(l, cb, cr, G, B, R, samples);                                         \
    }                                                                                              \
    SORVANE_API void sorvane_rct_inverse_gbrp8_line_##set(uint8_t *G, uint8_t *B, uint8_t *R,      \
                                                          const int16_t *l, const int16_t *cb,     \
                                                          const int16_t *cr, uint32_t samples)     \
    {                                                                                              \
        rct_inverse_gbrp8<V>(G, B, R, l, cb, cr, samples);                                         \
    }                                                                                              \
    SORVANE_API void sorvane_rct_forward_gbrp10_line_##set(int16_t *l, int16_t *cb, int16_t *cr,   \
                                                           const uint16_t *G, const uint16_t *B,   \
                                                           const uint16_t *R, uint32_t samples)    \
    {                                                                                              \
        rct_forward_gbrp10<V>(l, cb, cr, G, B, R, samples);                                        \
    }                                                                                              \
    SORVANE_API void sorvane_rct_inverse_gbrp10_line_##set(uint16_t *G, uint16_t *B, uint16_t *R,  \
                                                           const int16_t *l, const int16_t *cb,    \
                                                           const int16_t *cr, uint32_t samples)    \
    {                                                                                              \
        rct_inverse_gbrp10<V>(G, B, R, l, cb, cr, samples);                                        \
    }

// Samples before the first Align-byte boundary of a row that starts on a 16-byte one,
// up to samples: 16-byte registers cover them, so that the wider registers' loads from the
// caller's frame stay within cache lines and their streaming stores into it start aligned.
// None where the row is not 16-byte aligned.
template <size_t Align> uint32_t aligned_head(const void *row, uint32_t samples)
{
    const uintptr_t a = reinterpret_cast<uintptr_t>(row);
    if (a % 16)
        return 0;
    const uint32_t head = static_cast<uint32_t>((Align - a % Align) % Align / 2);
    return head < samples ? head : samples;
}

// The DC shifts of 16-bit samples for a set whose widest register W takes more than a
// block of 16: split(samples, f) runs f<V>(offset, count) over parts of the line in the
// set's register types, after the aligned_head of the caller's row in 16-byte registers.
#define SORVANE_X86_DC_SHIFT_16_PAIR(set, split, W, depth, offset)                                 \
    SORVANE_API void sorvane_bt_yuv##depth##_forward_line_##set(int16_t *dst, const uint16_t *src, \
                                                                uint32_t samples)                  \
    {                                                                                              \
        const uint32_t head = aligned_head<sizeof(W)>(src, samples);                               \
        if (head)                                                                                  \
            dc_forward16<v128, offset>(dst, src, head);                                            \
        split(samples - head, [=]<class V>(size_t at, uint32_t n) {                                \
            dc_forward16<V, offset>(dst + head + at, src + head + at, n);                          \
        });                                                                                        \
    }                                                                                              \
    SORVANE_API void sorvane_bt_yuv##depth##_inverse_line_##set(uint16_t *dst, const int16_t *src, \
                                                                uint32_t samples)                  \
    {                                                                                              \
        const uint32_t head = aligned_head<sizeof(W)>(dst, samples);                               \
        if (head)                                                                                  \
            dc_inverse16<v128, offset>(dst, src, head);                                            \
        split(samples - head, [=]<class V>(size_t at, uint32_t n) {                                \
            dc_inverse16<V, offset>(dst + head + at, src + head + at, n);                          \
        });                                                                                        \
    }

#define SORVANE_X86_DC_SHIFTS_16_BY(set, split, W)                                                 \
    SORVANE_X86_DC_SHIFT_16_PAIR(set, split, W, 10, 512)                                           \
    SORVANE_X86_DC_SHIFT_16_PAIR(set, split, W, 12, 2048)

#endif
