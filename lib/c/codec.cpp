/*
 * Portable loops over a band's precincts: they price each one at a quantiser, sum the cost of the
 * width codes, and pack or unpack the samples. Packed data lies back to back with no lengths
 * stored in it, so unpacking needs the same widths, precinct size and count, in the same order, as
 * packing used. The packing loops return the advanced stream pointer, from which the next band can
 * continue.
 */
#include "c/codec.h"

#include <cstring>

#include "rate_allocator_internal.h"
#include "sorvane/pack.h"
#include "sorvane/simd.h"

namespace sorvane::c
{

uint32_t reprice_precincts(sorvane_precinct_range_level *r, uint32_t n, uint32_t q,
                           uint32_t samples_log2, uint32_t *before, unsigned *widest)
{
    uint32_t after = 0, old = 0;
    unsigned wide = 0;
    for (uint32_t p = 0; p < n; p++) {
        // The old size must be added before bytes_total is overwritten below, or the caller could
        // not compare the two totals.
        old += r[p].bytes_total;
        const uint32_t bits = width_at(r[p].lo, r[p].hi, q);
        r[p].bits = static_cast<uint16_t>(bits);
        r[p].bytes_total = static_cast<uint16_t>(precinct_data_bytes(bits, samples_log2));
        after += r[p].bytes_total;
        // This OR is not the largest width: 3 and 4 give 7. It still shows whether any width
        // reaches a power of two, since it is below 16 exactly when all of them are.
        wide |= bits;
    }
    *before = old;
    *widest = wide;
    return after;
}

uint32_t code_bits(const sorvane_precinct_range_level *r, uint32_t n, const uint8_t *cost)
{
    uint32_t run = 0, sum = 0;
    for (uint32_t p = 0; p < n; p++) {
        // Indexes the cost by the previous and the current width, four bits each: 5 after 3 gives
        // 0x35. The first precinct is paired with 0.
        run = ((run << 4) | (r[p].bits & 0xFFu)) & 0xFFu;
        sum += cost[run];
    }
    return sum;
}

uint8_t *pack_band(uint8_t *output, const int16_t *input, uint32_t samples, const uint8_t *widths,
                   uint32_t count)
{
    static constexpr sorvane_pack_line16_t lines[] = {
        sorvane_pack_line16_1_c,  sorvane_pack_line16_2_c,  sorvane_pack_line16_3_c,
        sorvane_pack_line16_4_c,  sorvane_pack_line16_5_c,  sorvane_pack_line16_6_c,
        sorvane_pack_line16_7_c,  sorvane_pack_line16_8_c,  sorvane_pack_line16_9_c,
        sorvane_pack_line16_10_c, sorvane_pack_line16_11_c, sorvane_pack_line16_12_c,
        sorvane_pack_line16_13_c, sorvane_pack_line16_14_c, sorvane_pack_line16_15_c,
        sorvane_pack_line16_16_c};
    static constexpr sorvane_pack_group_t groups[] = {
        sorvane_pack_line8_1_c,  sorvane_pack_line8_2_c,  sorvane_pack_line8_3_c,
        sorvane_pack_line8_4_c,  sorvane_pack_line8_5_c,  sorvane_pack_line8_6_c,
        sorvane_pack_line8_7_c,  sorvane_pack_line8_8_c,  sorvane_pack_line8_9_c,
        sorvane_pack_line8_10_c, sorvane_pack_line8_11_c, sorvane_pack_line8_12_c,
        sorvane_pack_line8_13_c, sorvane_pack_line8_14_c, sorvane_pack_line8_15_c,
        sorvane_pack_line8_16_c};
    for (uint32_t p = 0; p < count; p++, input += samples) {
        const unsigned b = widths[p];
        // A skipped precinct writes no bytes, but the loop header still moves input past its
        // samples.
        if (b == 0 || b > 16)
            continue;
        // The line kernels take whole 16s; groups of 8 are the same bytes.
        if (samples % 16 == 0)
            output = lines[b - 1](output, input, samples);
        else
            for (uint32_t i = 0; i < samples; i += 8)
                output = groups[b - 1](output, input + i);
    }
    return output;
}

const uint8_t *unpack_band(int16_t *output, const uint8_t *input, uint32_t samples,
                           const uint8_t *widths, uint32_t count)
{
    static constexpr sorvane_unpack_line8_t kernels[] = {
        sorvane_unpack_line8_1_c,  sorvane_unpack_line8_2_c,  sorvane_unpack_line8_3_c,
        sorvane_unpack_line8_4_c,  sorvane_unpack_line8_5_c,  sorvane_unpack_line8_6_c,
        sorvane_unpack_line8_7_c,  sorvane_unpack_line8_8_c,  sorvane_unpack_line8_9_c,
        sorvane_unpack_line8_10_c, sorvane_unpack_line8_11_c, sorvane_unpack_line8_12_c,
        sorvane_unpack_line8_13_c, sorvane_unpack_line8_14_c, sorvane_unpack_line8_15_c,
        sorvane_unpack_line8_16_c};
    for (uint32_t p = 0; p < count; p++, output += samples) {
        // Width 0 has no bytes in the stream, so input stays put; the samples must still be
        // cleared, or old buffer contents would remain.
        if (widths[p])
            input = kernels[widths[p] - 1](output, input, samples, sorvane_unpack_lut);
        else
            std::memset(output, 0, size_t{samples} * sizeof(int16_t));
    }
    return input;
}

// The portable conversions store in order.
void output_fence() {}

} // namespace sorvane::c
