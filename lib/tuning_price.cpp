// The tuned coding's prices of a group: every band at every shift, priced again with its
// precincts clipped, and the group set to the shifts the frame chose.
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "tuning_price.h"

namespace
{

// The minimum table, where the search starts, or null without one.
const sorvane_rate_allocator_quant *floor_table(const sorvane_rate_allocator &ra)
{
    if (ra.min_q < 0)
        return nullptr;
    const uint32_t last = ra.num_quants - 1;
    return &ra.quants[static_cast<uint32_t>(ra.min_q) < last ? static_cast<uint32_t>(ra.min_q)
                                                             : last];
}

// The first shift at which extremes least <= 0 <= most round to 0 (shift_count if none
// does): at a shift q of at least 1, most + 2^(q-1) - 1 stays below 2^q while most is at
// most 2^(q-1), and least + 2^(q-1) - 1 stays at least 0 while 1 - least is.
uint32_t zero_shift(int32_t least, int32_t most)
{
    if (least == 0 && most == 0)
        return 0;
    const uint32_t m = static_cast<uint32_t>(std::max(most, 1 - least));
    const uint32_t q = 1 + (m > 1 ? static_cast<uint32_t>(std::bit_width(m - 1)) : 0);
    return std::min(q, sorvane::shift_count);
}

uint32_t walk_bands(const sorvane_rate_allocator &ra)
{
    uint32_t n = 0;
    for (uint32_t c = 0; c < ra.num_components; c++)
        for (uint32_t line = 0; line < ra.lines; line++)
            n += ra.levels[c][line] + 1;
    return n;
}

// The share of the clipping price per byte below which the step to a band's next finer
// shift is not priced clipped (0.6 loses under 0.05 dB in any plane of the reference clip
// at 2 to 6 bits per pixel against pricing every such step; 1.0 loses up to 0.25 dB).
constexpr double flat_step = 0.6;

} // namespace

namespace sorvane
{

uint32_t group_bands(sorvane_rate_allocator_t ra)
{
    return walk_bands(*ra);
}

bool price_shifts(sorvane_rate_allocator_t ra, const sorvane_wavelet_buffer *buffers,
                  uint32_t *rates, uint64_t *errors, int16_t *extremes, uint8_t *zeros)
{
    const tuning_kernel_table &k = tuning_kernels();
    bool wide = false;
    uint32_t e = 0;
    const uint32_t np = ra->precincts, padded = extremes_padding(np);
    for (uint32_t c = 0; c < ra->num_components; c++)
        for (uint32_t n = 0; n < ra->lines; n++)
            for (uint32_t b = 0; b <= ra->levels[c][n]; b++, e++) {
                const band_ref band = band_of(*ra, c, n, b);
                const int16_t *x = band_line(buffers[c], n, b, ra->levels[c][n]);
                // The widths at every shift come from the extremes alone.
                int16_t *lo = extremes + size_t{e} * extreme_arrays * padded, *hi = lo + padded;
                int16_t ends[2];
                k.extremes(x, np, 1u << band.samples_log2, lo, hi, ends);
                const uint32_t samples = np << band.samples_log2;
                uint32_t *rate = rates + size_t{e} * shift_count;
                uint64_t *error = errors + size_t{e} * shift_count;
                // The band's widest precinct sets the first shift at which every sample
                // quantises to 0; from there on each precinct costs one bit of width code.
                const int32_t least = ends[0], most = ends[1];
                const uint32_t zero = zero_shift(least, most);
                wide |= width_at(least, most, 0) >= 16;
                k.rates(lo, hi, np, zero, band.samples_log2, rate);
                for (uint32_t q = zero; q < shift_count; q++)
                    rate[q] = (np + 7) / 8;
                // At the zero shift every sample's error is its square, and so at all after it.
                error[0] = 0;
                const uint32_t last = zero < shift_count ? zero : shift_count - 1;
                if (last > 0)
                    k.errors(x, samples, 1, last, error);
                for (uint32_t q = last + 1; q < shift_count; q++)
                    error[q] = error[last];
                if (zeros)
                    zeros[e] = static_cast<uint8_t>(last);
            }
    return !wide;
}

void shift_floors(sorvane_rate_allocator_t ra, uint8_t *floors)
{
    const sorvane_rate_allocator_quant *table = floor_table(*ra);
    uint32_t e = 0;
    for (uint32_t c = 0; c < ra->num_components; c++)
        for (uint32_t n = 0; n < ra->lines; n++)
            for (uint32_t b = 0; b <= ra->levels[c][n]; b++, e++)
                floors[e] = table ? static_cast<uint8_t>(table->quant[n][c][b]) : 0;
}

void study_shifts(sorvane_rate_allocator_t ra, const int16_t *extremes, const uint8_t *shifts,
                  const uint32_t *rates)
{
    uint32_t total = 0, e = 0;
    unsigned widest = 0;
    std::memset(&ra->quant, 0, sizeof(ra->quant));
    for (uint32_t c = 0; c < ra->num_components; c++)
        for (uint32_t n = 0; n < ra->lines; n++)
            for (uint32_t b = 0; b <= ra->levels[c][n]; b++, e++) {
                const band_ref band = band_of(*ra, c, n, b);
                const uint32_t padded = extremes_padding(ra->precincts);
                const int16_t *lo = extremes + size_t{e} * extreme_arrays * padded,
                              *hi = lo + padded;
                for (uint32_t p = 0; p < ra->precincts; p++) {
                    band.ranges[p].lo = lo[p];
                    band.ranges[p].hi = hi[p];
                }
                const uint32_t q = shifts[e] < shift_count ? shifts[e] : shift_count - 1;
                ra->quant.quant[n][c][b] = static_cast<int8_t>(q);
                uint32_t before;
                unsigned band_widest;
                const uint32_t data = reprice_precincts(band.ranges, ra->priced_precincts, q,
                                                        band.samples_log2, &before, &band_widest);
                // The priced bytes are the data and the width codes, exactly while no width
                // reaches 16 (and then the line encoder measures the band itself).
                ra->code_bytes[c][n][b] = rates[size_t{e} * shift_count + q] - data;
                total += rates[size_t{e} * shift_count + q];
                widest |= band_widest;
            }
    ra->total = total;
    ra->total_exact = widest < 16;
}

namespace
{

// The extremes of band e of a group as price_shifts stores them, and the clipped ones of the
// two shifts priced clipped, at slot q & 1.
struct band_extremes {
    int16_t *lo, *hi;
    int16_t *clipped_lo[2], *clipped_hi[2];
};

band_extremes extremes_of(const sorvane_rate_allocator &ra, int16_t *extremes, uint32_t e)
{
    const uint32_t padded = extremes_padding(ra.precincts);
    int16_t *lo = extremes + size_t{e} * extreme_arrays * padded;
    return {
        lo, lo + padded, {lo + 2 * padded, lo + 4 * padded}, {lo + 3 * padded, lo + 5 * padded}};
}

// The extremes of a group's bands are found long before they are clipped, and clipped long
// before they are coded, and have likely left the caches in between: those of the band next
// are asked for while one band is taken.
void ask_for_extremes(const sorvane_rate_allocator &ra, const int16_t *extremes, uint32_t e)
{
    const size_t bytes = size_t{extreme_arrays} * extremes_padding(ra.precincts) * sizeof(int16_t);
    const char *at = reinterpret_cast<const char *>(extremes) + e * bytes;
    for (size_t i = 0; i < bytes; i += 64)
        __builtin_prefetch(at + i);
}

} // namespace

void price_clipped(sorvane_rate_allocator_t ra, int16_t *extremes, const uint8_t *around,
                   clip_reach reach, double lambda, const double *gains,
                   const sorvane_wavelet_buffer *buffers, uint32_t *rates, uint64_t *errors,
                   uint16_t *clipped)
{
    const tuning_kernel_table &k = tuning_kernels();
    const sorvane_rate_allocator_quant *floors = floor_table(*ra);
    const uint32_t bands = walk_bands(*ra);
    uint32_t e = 0;
    for (uint32_t c = 0; c < ra->num_components; c++) {
        if (!(reach.components >> c & 1)) {
            for (uint32_t n = 0; n < ra->lines; n++)
                for (uint32_t b = 0; b <= ra->levels[c][n]; b++, e++)
                    clipped[e] = 0;
            continue;
        }
        for (uint32_t n = 0; n < ra->lines; n++)
            for (uint32_t b = 0; b <= ra->levels[c][n]; b++, e++) {
                clipped[e] = 0;
                const band_extremes x = extremes_of(*ra, extremes, e);
                if (e + 1 < bands)
                    ask_for_extremes(*ra, extremes, e + 1);
                const uint32_t log2 = band_of(*ra, c, n, b).samples_log2;
                if (log2 < reach.least_log2)
                    continue;
                // A shift finer than the floor is never chosen, so it is not priced clipped.
                const uint32_t finest = floors ? static_cast<uint32_t>(floors->quant[n][c][b]) : 0;
                uint32_t first = reach.finer && around[e] > finest ? around[e] - 1u : around[e];
                if (first < around[e]) {
                    // A finer step that removes little error per byte is not taken even
                    // with the bytes clipping frees, so it is not priced clipped.
                    const size_t at = size_t{e} * shift_count + around[e];
                    const double removed = static_cast<double>(errors[at] - errors[at - 1]);
                    const double added = static_cast<double>(rates[at - 1]) - rates[at];
                    if (added > 0 && removed < flat_step * (lambda / gains[e]) * added)
                        first = around[e];
                }
                for (uint32_t q = first; q <= around[e]; q++) {
                    int16_t *clo = x.clipped_lo[q & 1], *chi = x.clipped_hi[q & 1];
                    uint32_t count;
                    const uint64_t added =
                        k.clip(band_line(buffers[c], n, b, ra->levels[c][n]), x.lo, x.hi,
                               ra->precincts, q, log2, lambda / gains[e], clo, chi, &count);
                    if (count == 0)
                        continue;
                    // Narrower widths can cost more in their codes than they save.
                    unsigned widest;
                    const uint32_t rate = k.rate(clo, chi, ra->precincts, q, log2, &widest);
                    if (rate >= rates[size_t{e} * shift_count + q])
                        continue;
                    rates[size_t{e} * shift_count + q] = rate;
                    errors[size_t{e} * shift_count + q] += added;
                    clipped[e] = static_cast<uint16_t>(clipped[e] | 1u << q);
                }
            }
    }
}

void apply_clips(sorvane_rate_allocator_t ra, int16_t *extremes, const uint8_t *shifts,
                 const uint16_t *clipped)
{
    const uint32_t padded = extremes_padding(ra->precincts);
    for (uint32_t e = 0, bands = walk_bands(*ra); e < bands; e++) {
        if (e + 1 < bands)
            ask_for_extremes(*ra, extremes, e + 1);
        if (clipped[e] >> shifts[e] & 1) {
            const band_extremes x = extremes_of(*ra, extremes, e);
            std::swap_ranges(x.lo, x.lo + padded, x.clipped_lo[shifts[e] & 1]);
            std::swap_ranges(x.hi, x.hi + padded, x.clipped_hi[shifts[e] & 1]);
        }
    }
}

void saturate_clipped(sorvane_rate_allocator_t ra, const int16_t *extremes, uint32_t e, uint32_t q,
                      int16_t *band, uint32_t step)
{
    // Only read here.
    const band_extremes x = extremes_of(*ra, const_cast<int16_t *>(extremes), e);
    tuning_kernels().clamp_clipped(band, step, ra->precincts, q, x.lo, x.hi, x.clipped_lo[q & 1],
                                   x.clipped_hi[q & 1]);
}

} // namespace sorvane
