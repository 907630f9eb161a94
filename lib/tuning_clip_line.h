// The clipping of a band line's precincts, shared by the kernel sets: each set gives the
// widths of a chunk of precincts, the candidates among them and the exact costs of clipping.
#ifndef SORVANE_LIB_TUNING_CLIP_LINE_H
#define SORVANE_LIB_TUNING_CLIP_LINE_H

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "tuning_kernels.h"

namespace sorvane::clipping
{

// Bits of the width code of width w after width p, as the band overhead prices it: its
// running byte reads a width of 16 as the value 0 against the width before with bit 0 set,
// and predicts 0 after it.
constexpr uint32_t code_bits(uint32_t p, uint32_t w)
{
    const uint32_t pred = (p | (w >> 4)) & 15, val = w & 15;
    const uint32_t d = val > pred ? val - pred : pred - val;
    return 1 + d + (d != 0 && pred != 0);
}

// The ends of width v at shift q: the values that quantise to its largest and smallest.
inline int32_t width_top(uint32_t v, uint32_t q)
{
    return v ? ((1 << (v - 1)) - 1) << q : 0;
}

inline int32_t width_bottom(uint32_t v, uint32_t q)
{
    return v ? -(1 << (v + q - 1)) : 0;
}

// Widths a precinct may be narrowed by.
constexpr uint32_t clip_depth = 3;

// code_bits of every pair of widths.
struct code_table {
    uint8_t bits[17][17];
    constexpr code_table() : bits()
    {
        for (uint32_t p = 0; p <= 16; p++)
            for (uint32_t w = 0; w <= 16; w++)
                bits[p][w] = static_cast<uint8_t>(code_bits(p, w));
    }
};
inline constexpr code_table width_codes;

// Precincts are decided in chunks of 64. For each, the candidates: bit i of cand[k - 1] when
// precinct i may gain by being clipped k widths narrower, and saved[k - 1][i] the bits that
// saves (its data and the width codes on both sides, the neighbours taken unclipped).
constexpr uint32_t clip_chunk = 64;

struct chunk_candidates {
    uint64_t cand[clip_depth];
    alignas(16) int32_t saved[clip_depth][clip_chunk];
    // The widths at the shift: w[i + 1] of precinct i, w[0] the one before, w[len + 1] the one
    // after (0 where there is none), zeros up to a whole sixteen.
    alignas(16) int16_t w[clip_chunk + 8];
};

// Bits of the width codes of a precinct of width v after one of width prev and, unless it is
// the last, before one of width next.
inline uint32_t codes_around(uint32_t prev, uint32_t v, uint32_t next, bool last)
{
    return uint32_t{width_codes.bits[prev][v]} + (last ? 0u : width_codes.bits[v][next]);
}

// Every candidate of every precinct with data, each with the bits it saves.
inline void all_candidates(chunk_candidates &c, uint32_t base, uint32_t len, uint32_t n,
                           uint32_t samples_log2)
{
    for (uint32_t k = 0; k < clip_depth; k++)
        c.cand[k] = 0;
    for (uint32_t i = 0; i < len; i++) {
        const uint32_t width = static_cast<uint32_t>(c.w[i + 1]),
                       prev = static_cast<uint32_t>(c.w[i]),
                       next = static_cast<uint32_t>(c.w[i + 2]);
        const bool last = base + i + 1 == n;
        const auto bits = [&](uint32_t v) {
            return static_cast<int32_t>(precinct_data_bytes(v, samples_log2) * 8 +
                                        codes_around(prev, v, next, last));
        };
        for (uint32_t k = 1; k <= clip_depth && k <= width; k++) {
            c.cand[k - 1] |= uint64_t{1} << i;
            c.saved[k - 1][i] = bits(width) - bits(width - k);
        }
    }
}

// Clips the precincts of a band line as the kernel table's clip describes, with the widths, the
// candidates and the costs of Set. Set::chunk_widths copies a chunk's extremes (up to a whole
// eight) into clo and chi as it reads them, and the clips then narrow those.
template <typename Set>
uint64_t clip_line(const int16_t *x, const int16_t *lo, const int16_t *hi, uint32_t n, uint32_t q,
                   uint32_t samples_log2, double per_byte, int16_t *clo, int16_t *chi,
                   uint32_t *clipped)
{
    const uint32_t step = 1u << samples_log2;
    // The band line was transformed long before and has likely left the caches: its samples
    // are asked for while the candidates are found, before any is measured.
    const auto *line = reinterpret_cast<const char *>(x);
    for (size_t at = 0, bytes = size_t{n} * step * sizeof(int16_t); at < bytes; at += 64)
        __builtin_prefetch(line + at);
    uint64_t added = 0;
    uint32_t count = 0;
    chunk_candidates c;
    int16_t before = 0;
    for (uint32_t base = 0; base < n; base += clip_chunk) {
        const uint32_t len = std::min(clip_chunk, n - base);
        c.w[0] = before;
        Set::chunk_widths(c, lo + base, hi + base, len, q, clo + base, chi + base);
        for (uint32_t i = len; i < ((len + 15) & ~15u) + 1; i++)
            c.w[i + 1] = 0;
        if (base + len < n)
            c.w[len + 1] = static_cast<int16_t>(width_at(lo[base + len], hi[base + len], q));
        Set::candidates(c, base, len, n, lo + base, hi + base, q, samples_log2, per_byte);
        uint64_t any = 0;
        for (uint32_t k = 0; k < clip_depth; k++)
            any |= c.cand[k];
        for (; any; any &= any - 1) {
            const uint32_t i = static_cast<uint32_t>(__builtin_ctzll(any)), p = base + i;
            const uint32_t width = static_cast<uint32_t>(c.w[i + 1]);
            // The exact price of each candidate; a precinct clipped to width v packs at
            // width v, as one of its extremes then lies on an end of it.
            int32_t tops[clip_depth], bottoms[clip_depth];
            double saved[clip_depth];
            int64_t costs[clip_depth];
            uint32_t m = 0;
            for (uint32_t k = 1; k <= clip_depth; k++)
                if (c.cand[k - 1] >> i & 1) {
                    tops[m] = width_top(width - k, q);
                    bottoms[m] = width_bottom(width - k, q);
                    saved[m++] = c.saved[k - 1][i] / 8.0;
                }
            Set::costs(x + size_t{p} * step, step, q, m, bottoms, tops,
                       static_cast<uint32_t>(std::max(-int32_t{lo[p]}, int32_t{hi[p]})), costs);
            double best = 0;
            uint32_t pick = m;
            for (uint32_t k = 0; k < m; k++) {
                const double gain = per_byte * saved[k] - static_cast<double>(costs[k]);
                if (gain > best) {
                    best = gain;
                    pick = k;
                }
            }
            if (pick == m)
                continue;
            chi[p] = static_cast<int16_t>(std::min<int32_t>(hi[p], tops[pick]));
            clo[p] = static_cast<int16_t>(std::max<int32_t>(lo[p], bottoms[pick]));
            added += static_cast<uint64_t>(costs[pick]);
            count++;
        }
        before = c.w[len];
    }
    *clipped = count;
    return added;
}

} // namespace sorvane::clipping

#endif
