/*
 * Picks a shift for each wavelet band of a group of lines so that the coded size meets a byte
 * budget. A study measures the group at shift 0, then walks the quantizer tables in rising order,
 * re-pricing bands whose shift goes up, until the sample data fits. It then adds the bytes of the
 * width codes and walks on if they overflow the budget. The accessors read the shifts and widths
 * left in the allocator, which also carries a starting hint into the next study, so calls on one
 * allocator must not overlap.
 */
#include "sorvane/rate_allocator.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "rate_allocator_internal.h"
#include "sorvane/memory.h"

namespace
{

using sorvane::band_samples_log2;
using sorvane::precinct_data_bytes;

// v must be nonzero, since __builtin_clz(0) is undefined; 8 gives 31 - 28 = 3.
constexpr uint32_t log2_of(uint32_t v)
{
    return 31 - static_cast<uint32_t>(__builtin_clz(v));
}

// Row rule of the default tables: D starts at d0 and falls by 2 for the first k band
// steps, by 1 after.
constexpr int default_offset(uint32_t lines, uint32_t line, uint32_t band)
{
    int d0 = 0;
    int k = 0;
    if (lines == 1) {
        d0 = 0, k = 0;
    } else if (line == 0) {
        d0 = -1, k = static_cast<int>(log2_of(lines)) - 1;
    } else if (line % 2 == 0) {
        d0 = -1, k = __builtin_ctz(line) - 1;
    } else if (line == lines - 1 && lines >= 4) {
        d0 = -1, k = 0;
    }
    const int b = static_cast<int>(band);
    return d0 - 2 * (b < k ? b : k) - (b > k ? b - k : 0);
}

// Keeping shifts in 0 to 14 lets the search cast a table entry to unsigned without a sign check.
int8_t clamp_shift(int v)
{
    return static_cast<int8_t>(v < 0 ? 0 : (v > 14 ? 14 : v));
}

void load_tables(sorvane_rate_allocator_quant *dst, const sorvane_rate_allocator_quant *src,
                 uint32_t count)
{
    for (uint32_t t = 0; t < count; t++)
        for (uint32_t n = 0; n < SORVANE_MAX_LINES; n++)
            for (uint32_t c = 0; c < SORVANE_MAX_COMPONENTS; c++)
                for (uint32_t b = 0; b < SORVANE_RATE_MAX_BANDS; b++)
                    dst[t].quant[n][c][b] = clamp_shift(src[t].quant[n][c][b]);
}

// Table t is the row rule raised by t; negative results clamp to 0.
void default_tables(sorvane_rate_allocator_quant *dst, uint32_t lines)
{
    for (uint32_t t = 0; t < SORVANE_RATE_DEFAULT_TABLES; t++)
        for (uint32_t n = 0; n < SORVANE_MAX_LINES; n++)
            for (uint32_t c = 0; c < SORVANE_MAX_COMPONENTS; c++)
                for (uint32_t b = 0; b < SORVANE_RATE_MAX_BANDS; b++)
                    dst[t].quant[n][c][b] =
                        clamp_shift(sorvane::default_quant_value(lines, t, n, c, b));
}

// Rounds up to whole bytes for each band of a line, 9 bits taking 2 bytes. It counts the real
// precincts, not the padded number used to price samples.
uint32_t band_overhead(const sorvane_rate_allocator &ra, const sorvane_precinct_range_level *r)
{
    return (sorvane::codec_kernels.code_bits(r, ra.precincts, ra.unary_cost) + 7) / 8;
}

using sorvane::band_of;
using sorvane::band_ref;

// Re-prices a band at shift q; the saving includes the width codes when a cell is given.
int64_t study_precinct_savings(const sorvane_rate_allocator &ra, band_ref band, uint32_t *cell,
                               uint32_t q)
{
    uint32_t before;
    unsigned widest;
    const uint32_t after = sorvane::reprice_precincts(band.ranges, ra.priced_precincts, q,
                                                      band.samples_log2, &before, &widest);
    int64_t saving = static_cast<int64_t>(before) - after;
    if (cell) {
        // Reads the widths that the repricing above has just changed, so it must come after it.
        // The difference is signed because the codes need not shrink along with the data.
        const uint32_t now = band_overhead(ra, band.ranges);
        saving += static_cast<int64_t>(*cell) - now;
        *cell = now;
    }
    return saving;
}

// Widths and data bytes of one line at shift 0; wide is set when a width reaches 16.
uint32_t study_line(sorvane_rate_allocator &ra, uint32_t component, uint32_t line,
                    const sorvane_wavelet_buffer &buffer, bool &wide)
{
    uint32_t total = 0;
    unsigned widest = 0;
    const uint32_t levels = ra.levels[component][line];
    for (uint32_t b = 0; b <= levels; b++) {
        band_ref band = band_of(ra, component, line, b);
        // Fills the real precincts only; the padding entries up to priced_precincts start as zeros
        // from the allocation.
        sorvane_ranges_min_max(band.ranges, sorvane::band_line(buffer, line, b, levels),
                               ra.precincts, 1u << band.samples_log2);
        uint32_t before;
        unsigned band_widest;
        total += sorvane::reprice_precincts(band.ranges, ra.priced_precincts, 0, band.samples_log2,
                                            &before, &band_widest);
        widest |= band_widest;
    }
    // ORing widths below 16 cannot reach 16 (9 | 6 is 15), so this needs a band that does. wide is
    // only ever raised here, so the caller clears it first.
    wide |= widest >= 16;
    return total;
}

using overhead_cells = uint32_t[SORVANE_MAX_COMPONENTS][SORVANE_MAX_LINES][SORVANE_RATE_MAX_BANDS];

struct search {
    sorvane_rate_allocator &ra;
    // Sample data alone until the code bytes are added, then both; walk must be given cells from
    // that point on.
    uint32_t total;
    uint32_t budget;

    bool fits() const
    {
        return total <= budget;
    }

    // Walks table t in search order; with check it stops as soon as the total fits.
    bool walk(uint32_t t, overhead_cells *cells, bool check)
    {
        const sorvane_rate_allocator_quant &table = ra.quants[t];
        // Runs from the last component and line to the first. A checked walk may stop midway,
        // leaving the cells it has not reached at their earlier shifts.
        for (uint32_t c = ra.num_components; c-- > 0;) {
            for (uint32_t line = ra.lines; line-- > 0;) {
                for (uint32_t b = 0; b <= ra.levels[c][line]; b++) {
                    const int8_t target = table.quant[line][c][b];
                    int8_t &current = ra.quant.quant[line][c][b];
                    // Shifts only rise during a study, so a second walk of a partly applied table
                    // skips the cells already raised.
                    if (current >= target)
                        continue;
                    const int64_t saving = study_precinct_savings(
                        ra, band_of(ra, c, line, b), cells ? &(*cells)[c][line][b] : nullptr,
                        static_cast<uint32_t>(target));
                    // Unsigned wraparound handles a negative saving: for -3 this subtracts
                    // 4294967293, which adds 3.
                    total -= static_cast<uint32_t>(saving);
                    current = target;
                    if (check && fits())
                        return true;
                }
            }
        }
        return check && fits();
    }
};

// Ranges and widths of the whole group at shift 0, every shift cleared; the total of the
// sample data. wide is set when a width reaches 16; widths only shrink from there.
uint32_t measure(sorvane_rate_allocator &ra, const sorvane_wavelet_buffer *buffers, bool &wide)
{
    uint32_t total = 0;
    for (uint32_t c = 0; c < ra.num_components; c++)
        for (uint32_t n = 0; n < ra.lines; n++)
            total += study_line(ra, c, n, buffers[c], wide);
    // walk compares targets with these shifts, so they must be 0 to match widths measured at shift
    // 0.
    std::memset(&ra.quant, 0, sizeof(ra.quant));
    return total;
}

} // namespace

namespace sorvane
{

// Fills the width-code cells of every band from the current widths; returns their total.
uint32_t price_codes(sorvane_rate_allocator &ra)
{
    // The cells stay in the allocator so that a later walk can replace one band's code bytes
    // without recounting the others.
    uint32_t total = 0;
    overhead_cells &cells = ra.code_bytes;
    for (uint32_t c = 0; c < ra.num_components; c++)
        for (uint32_t n = 0; n < ra.lines; n++)
            for (uint32_t b = 0; b <= ra.levels[c][n]; b++) {
                cells[c][n][b] = band_overhead(ra, ra.ranges[c][n][b]);
                total += cells[c][n][b];
            }
    return total;
}

int default_quant_value(uint32_t lines, uint32_t q, uint32_t line, uint32_t component,
                        uint32_t band)
{
    if (line >= lines)
        return 0;
    return static_cast<int>(q) + default_offset(lines, line, band) + (component >= 1 ? 1 : 0);
}

} // namespace sorvane

extern "C" {

// Also serves the constructor's failure paths, where pointers not yet allocated are still null.
// The object goes last because the others are read from it.
SORVANE_API void sorvane_rate_allocator_free(sorvane_rate_allocator_t ra)
{
    if (!ra)
        return;
    for (auto &comp : ra->ranges)
        for (auto &line : comp)
            for (auto *band : line)
                sorvane_free(band);
    sorvane_free(ra->quants);
    sorvane_free(ra);
}

SORVANE_API sorvane_rate_allocator_t
sorvane_rate_allocator_new(uint32_t pixels_per_precinct, uint32_t samples_per_line, uint32_t lines,
                           const sorvane_component *components, uint32_t num_components,
                           const sorvane_rate_allocator_quant *quant, uint32_t num_quant)
{
    // The line encoder validates the geometry; these guards only keep the fixed arrays safe.
    if (pixels_per_precinct == 0 || samples_per_line / pixels_per_precinct > UINT32_MAX - 3 ||
        lines == 0 || lines > SORVANE_MAX_LINES || num_components > SORVANE_MAX_COMPONENTS ||
        (quant ? num_quant == 0 : (lines & (lines - 1))))
        return nullptr;
    // A component with d levels uses bands 0 to d, so d must stay below the band count.
    for (uint32_t c = 0; c < num_components; c++)
        if (components[c].decomposition_levels >= SORVANE_RATE_MAX_BANDS)
            return nullptr;

    auto *ra =
        static_cast<sorvane_rate_allocator *>(sorvane_calloc(1, sizeof(sorvane_rate_allocator)));
    if (!ra)
        return nullptr;
    ra->precinct_samples = pixels_per_precinct;
    ra->precincts = samples_per_line / pixels_per_precinct;
    // Rounds up to a multiple of 4, 5 becoming 8; the guard above keeps the addition from
    // overflowing.
    ra->priced_precincts = (ra->precincts + 3) & ~3u;
    ra->lines = lines;
    ra->num_components = num_components;
    // -1 means no table, so a study can leave every shift at 0.
    ra->min_q = -1;
    ra->min_opt_q = -1;
    for (uint32_t c = 0; c < num_components; c++) {
        ra->components[c] = components[c];
        sorvane_common_set_component_levels(ra->levels[c], lines,
                                            components[c].decomposition_levels);
        for (uint32_t n = 0; n < lines; n++) {
            // Bands above a line's levels get an array too, so the accessors find one for every
            // band index in range.
            for (uint32_t b = 0; b < SORVANE_RATE_MAX_BANDS; b++) {
                ra->ranges[c][n][b] = static_cast<sorvane_precinct_range_level *>(
                    sorvane_calloc(ra->priced_precincts, sizeof(sorvane_precinct_range_level)));
                if (!ra->ranges[c][n][b]) {
                    sorvane_rate_allocator_free(ra);
                    return nullptr;
                }
            }
        }
    }
    // Cost by a pair of widths from 0 to 15: 1 when equal, otherwise the distance plus 1, plus 1
    // more when y is nonzero. For y = 3 and x = 5 that is 2 + 1 + 1 = 4.
    for (uint32_t y = 0; y < 16; y++)
        for (uint32_t x = 0; x < 16; x++)
            ra->unary_cost[(y << 4) | x] =
                static_cast<uint8_t>(x == y ? 1 : (x > y ? x - y : y - x) + 1 + (y != 0 ? 1 : 0));

    const uint32_t count = quant ? num_quant : SORVANE_RATE_DEFAULT_TABLES;
    ra->quants = static_cast<sorvane_rate_allocator_quant *>(
        sorvane_malloc(sizeof(sorvane_rate_allocator_quant) * count));
    if (!ra->quants) {
        sorvane_rate_allocator_free(ra);
        return nullptr;
    }
    ra->num_quants = count;
    if (quant)
        load_tables(ra->quants, quant, count);
    else
        default_tables(ra->quants, lines);
    return ra;
}

// Copies and clamps the caller's tables. The old list is released only once the new one is ready,
// so a failed allocation keeps it in use. The hint is kept too, and the next study limits it to
// the new list.
SORVANE_API void sorvane_rate_allocator_set_quant(sorvane_rate_allocator_t ra,
                                                  const sorvane_rate_allocator_quant *quant,
                                                  uint32_t num_quant)
{
    if (!ra || !quant || num_quant == 0)
        return;
    auto *tables = static_cast<sorvane_rate_allocator_quant *>(
        sorvane_malloc(sizeof(sorvane_rate_allocator_quant) * num_quant));
    if (!tables)
        return;
    load_tables(tables, quant, num_quant);
    sorvane_free(ra->quants);
    ra->quants = tables;
    ra->num_quants = num_quant;
}

// Sets the lowest table a study starts from; a negative q sets no floor, and one past the list
// means its last table.
SORVANE_API void sorvane_rate_allocator_minimum_quant(sorvane_rate_allocator_t ra, int32_t q)
{
    ra->min_q = q;
}

// Overwrites the line's ranges and widths at shift 0 and returns its data bytes, leaving the
// stored shifts and total alone.
SORVANE_API uint32_t
sorvane_rate_allocator_study_component_line(sorvane_rate_allocator_t ra, uint32_t component,
                                            uint32_t line, const sorvane_wavelet_buffer *buffer)
{
    bool wide = false;
    return study_line(*ra, component, line, *buffer, wide);
}

// A zero budget returns early with the previous shifts in place but the total marked inexact.
SORVANE_API void sorvane_rate_allocator_study_lines(sorvane_rate_allocator_t ra,
                                                    const sorvane_wavelet_buffer *buffers,
                                                    uint32_t target_buffer_size)
{
    ra->total_exact = false;
    if (target_buffer_size == 0)
        return;
    search s{*ra, 0, target_buffer_size};
    bool wide = false;
    s.total = measure(*ra, buffers, wide);

    // Tables past the end of the list are never read: the search stops at the last one.
    const int32_t last = static_cast<int32_t>(ra->num_quants) - 1;
    int32_t start = ra->min_q > ra->min_opt_q ? ra->min_q : ra->min_opt_q;
    if (start > last)
        start = last;
    // The starting table is applied in full, even if the data would fit sooner, which is what
    // makes min_q a floor.
    if (start >= 0)
        s.walk(static_cast<uint32_t>(start), nullptr, false);

    // From -1 the first step applies table 0. If the last table is not enough, the loop ends with
    // the total still over budget.
    int32_t t = start;
    while (!s.fits() && t < last) {
        t++;
        if (s.walk(static_cast<uint32_t>(t), nullptr, true))
            break;
    }

    overhead_cells &cells = ra->code_bytes;
    s.total += sorvane::price_codes(*ra);

    int32_t hint;
    if (s.fits()) {
        // Backs off three tables so that the next study can settle on lower shifts: t = 5 gives 2,
        // and t below 3 gives -1.
        hint = t >= 3 ? t - 3 : -1;
    } else {
        // Starts again at table t because the checked walk may have stopped inside it. If even the
        // last table does not fit, the total stays above the budget.
        int32_t r = t >= 1 ? t : 0;
        while (!s.walk(static_cast<uint32_t>(r), &cells, true) && r < last)
            r++;
        hint = r >= 2 ? r - 2 : -1;
    }
    ra->min_opt_q = hint;
    ra->total = s.total;
    // A width of 16 has no entry in unary_cost, so such a group's total is not called exact.
    ra->total_exact = !wide;
}

// Shifts are indexed by line before component, the reverse of the ranges. Indices are not checked.
SORVANE_API uint32_t sorvane_rate_allocator_quant_factor(sorvane_rate_allocator_t ra,
                                                         uint32_t component, uint32_t line,
                                                         uint32_t band)
{
    return static_cast<uint32_t>(ra->quant.quant[line][component][band]);
}

// The width is the one at the band's current shift once a study has run, not the one at shift 0.
SORVANE_API uint32_t sorvane_rate_allocator_bits(sorvane_rate_allocator_t ra, uint32_t component,
                                                 uint32_t line, uint32_t precinct, uint32_t band)
{
    return ra->ranges[component][line][band][precinct].bits;
}

// The array belongs to the allocator: the next study rewrites it and freeing the allocator ends
// it.
SORVANE_API const sorvane_precinct_range_level *
sorvane_rate_allocator_precincts(sorvane_rate_allocator_t ra, uint32_t component, uint32_t line,
                                 uint32_t band)
{
    return ra->ranges[component][line][band];
}
}
