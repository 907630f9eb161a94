/*
 * Codes a group of lines into a byte buffer: each component is wavelet-transformed, the rate
 * allocator picks one shift per band, and the shifts, width codes and quantised samples are
 * written line by line. The order of calls is encoder_transform, then encoder_search or
 * encoder_set_shifts, then encoder_pack; a step that returns false ends the group. Choosing shifts
 * leaves the precinct widths in the allocator's ranges, which settle may trim to the size limit
 * and which packing then reads. Packing checks no bounds itself, so it relies on that limit having
 * held.
 */
#include "sorvane/sorvane_encoder.h"

#include <cstring>

#include "encoder_stages.h"
#include "legall_internal.h"
#include "line_geometry.h"
#include "sorvane/legall.h"
#include "sorvane/memory.h"
#include "sorvane/pack.h"
#include "sorvane/quantizer.h"
#include "tuning_price.h"

// The geometry is set once in sorvane_encoder_new. The band lines, bits, code_bytes and
// exact_codes are rewritten from group to group, so an encoder can work on only one group at a
// time.
struct sorvane_encoder {
    sorvane_wavelet_buffer buffer[SORVANE_MAX_COMPONENTS];
    sorvane_wavelet_buffer *bands; // where groups are transformed: buffer, or view
    // A caller's band lines, with buffer's low-pass lines that the transform only passes
    // through (copied from buffer once; encoder_use_bands sets the band lines).
    sorvane_wavelet_buffer view[SORVANE_MAX_COMPONENTS];
    sorvane_component components[SORVANE_MAX_COMPONENTS];
    uint32_t num_components;
    // Line n of component c has bands 0 to levels inclusive, high-pass below levels and the final
    // low-pass at levels, so loops over bands run while b <= levels.
    uint32_t levels[SORVANE_MAX_COMPONENTS][SORVANE_MAX_LINES];
    uint32_t samples;
    uint32_t lines;
    uint32_t precinct_samples;
    uint32_t precincts;
    // Scratch for packing: the widths of one band, one byte per precinct.
    uint8_t *bits;
    sorvane_rate_allocator_t rate;
    // Bytes a group takes whatever its bands hold. Size limits include them; the budget handed to
    // the allocator does not.
    size_t line_overhead;
    // Exact coded size of each band's width codes, filled before packing.
    uint32_t code_bytes[SORVANE_MAX_COMPONENTS][SORVANE_MAX_LINES][SORVANE_RATE_MAX_BANDS];
    bool exact_codes; // the search measured every band: code_bytes holds the code sizes
};

namespace
{

using sorvane::band_samples_log2;
using sorvane::log2_u32;
using sorvane::precinct_data_bytes;

// Exact bytes of one band element: width codes (stored in code_bytes) plus sample data.
uint64_t band_element_bytes(sorvane_encoder &e, uint32_t c, uint32_t n, uint32_t b)
{
    const sorvane_precinct_range_level *r = e.rate->ranges[c][n][b];
    const uint32_t log2 = band_samples_log2(log2_u32(e.precinct_samples),
                                            e.components[c].decimation, b, e.levels[c][n]);
    uint64_t code_bits = 0, data = 0;
    // Widths are coded as differences from the previous precinct, and the first one is compared
    // with 0.
    int last = 0;
    for (uint32_t p = 0; p < e.precincts; p++) {
        const int w = r[p].bits;
        const int d = w - last;
        // No change costs 1 bit. A change costs its distance plus 1, and 1 more when the previous
        // width was not 0, because from 0 a width can only rise. Widths 0, 3, 3, 2 cost 1 + 4 + 1
        // + 3 = 9 bits, rounded up to 2 bytes.
        code_bits += d == 0 ? 1 : static_cast<uint64_t>(d < 0 ? -d : d) + 1 + (last != 0);
        last = w;
        // Sample data is rounded up to whole bytes per precinct, not per band: 4 samples of 3 bits
        // are 12 bits and take 2 bytes.
        if (w)
            data += precinct_data_bytes(static_cast<uint32_t>(w), log2);
    }
    e.code_bytes[c][n][b] = static_cast<uint32_t>((code_bits + 7) / 8);
    return e.code_bytes[c][n][b] + data;
}

// The allocator prices widths of 16 only approximately and may run out of tables, so the
// exact size is checked; bands are then dropped (coded as all zero) in search order until
// the group fits. Returns false when even that cannot fit.
bool fit_budget(sorvane_encoder &e, size_t budget)
{
    uint64_t total = e.line_overhead;
    for (uint32_t c = 0; c < e.num_components; c++)
        for (uint32_t n = 0; n < e.lines; n++)
            for (uint32_t b = 0; b <= e.levels[c][n]; b++)
                total += band_element_bytes(e, c, n, b);
    // Trimming runs from the last component and the last line backwards, and within a line from
    // band 0, the finest high-pass, towards the low-pass. The decrement sits in the test so that
    // the unsigned counters stop after 0.
    for (uint32_t c = e.num_components; c-- > 0 && total > budget;) {
        for (uint32_t n = e.lines; n-- > 0 && total > budget;) {
            for (uint32_t b = 0; b <= e.levels[c][n] && total > budget; b++) {
                // The old size has to come off before the widths are cleared; the second call then
                // adds the new size and refreshes code_bytes. A cleared band still costs 1 bit per
                // precinct, so 60 precincts keep 8 bytes, and a small budget can fail even with
                // every band dropped.
                total -= band_element_bytes(e, c, n, b);
                sorvane_precinct_range_level *r = e.rate->ranges[c][n][b];
                for (uint32_t p = 0; p < e.precincts; p++)
                    r[p].bits = r[p].bytes_total = 0;
                total += band_element_bytes(e, c, n, b);
            }
        }
    }
    return total <= budget;
}

// After the allocator has chosen: its own figures serve when they are exact and fit;
// otherwise every band is measured and trimmed. False when the group cannot fit.
bool settle(sorvane_encoder &e, size_t size)
{
    // Cleared first, so that a flag left by the previous group cannot send packing to old
    // code_bytes.
    e.exact_codes = false;
    // The allocator's total leaves out the line overhead. With an overhead of 40 and a total of
    // 970, a size of 1000 is exceeded by 10 and the bands are measured and trimmed.
    if (!e.rate->total_exact || e.line_overhead + e.rate->total > size) {
        if (!fit_budget(e, size))
            return false;
        e.exact_codes = true;
    }
    return true;
}

} // namespace

extern "C" {

SORVANE_API void sorvane_encoder_free(sorvane_encoder_t ll)
{
    // The constructor also calls this for a partly built encoder, whose unset fields are still
    // zero from sorvane_calloc. The lines in view are not released here, as they belong to buffer
    // or to the caller.
    if (!ll)
        return;
    sorvane_free(ll->bits);
    sorvane_rate_allocator_free(ll->rate);
    sorvane_common_free_buffers(ll->buffer, SORVANE_MAX_COMPONENTS);
    sorvane_free(ll);
}

SORVANE_API sorvane_encoder_t sorvane_encoder_new(uint32_t samples, uint32_t lines,
                                                  const sorvane_component *components,
                                                  uint32_t num_components,
                                                  const sorvane_encoder_options *opts)
{
    sorvane_init();
    // The null tests come first because the geometry check reads opts and components. A null
    // components is accepted only with a count of 0.
    if (!opts || (num_components && !components) ||
        !sorvane::check_line_geometry("Encoder", samples, lines, components, num_components,
                                      opts->precinct_samples))
        return nullptr;
    auto *e = static_cast<sorvane_encoder *>(sorvane_calloc(1, sizeof(sorvane_encoder)));
    if (!e)
        return nullptr;
    for (uint32_t c = 0; c < num_components; c++) {
        e->components[c] = components[c];
        sorvane_common_set_component_levels(e->levels[c], lines,
                                            components[c].decomposition_levels);
    }
    e->samples = samples;
    e->precinct_samples = opts->precinct_samples;
    e->lines = lines;
    e->num_components = num_components;
    e->precincts = samples / opts->precinct_samples;
    e->bits = static_cast<uint8_t *>(sorvane_malloc(e->precincts));
    e->rate = sorvane_rate_allocator_new(e->precinct_samples, samples, lines, components,
                                         num_components, nullptr, 0);
    if (!e->bits || !e->rate ||
        !sorvane_common_allocate_buffers(e->buffer, samples, lines, components, num_components)) {
        sorvane_encoder_free(e);
        return nullptr;
    }
    // Only this mode uses opts->q; otherwise the allocator keeps the state it was created with.
    if (opts->rate_control == SORVANE_ENCODER_RATE_ALLOCATION_MINIMUM_QUANT)
        sorvane_rate_allocator_minimum_quant(e->rate, static_cast<int32_t>(opts->q));
    e->line_overhead = sorvane::line_overhead(e->levels, num_components, lines);
    e->bands = e->buffer;
    // Copies pointers, not samples, so view refers to the same memory as buffer until
    // encoder_use_bands redirects its band lines.
    std::memcpy(e->view, e->buffer, sizeof(e->view));
    return e;
}

SORVANE_API size_t sorvane_encoder_line_overhead(sorvane_encoder_t ll)
{
    return ll->line_overhead;
}

SORVANE_API size_t sorvane_encoder_process(sorvane_encoder_t ll, uint8_t *encoded_buffer,
                                           size_t encoded_buffer_size,
                                           int16_t *const *component_buffers,
                                           const size_t *component_strides)
{
    // The order matters: encoder_transform rejects sizes that do not exceed the line overhead, and
    // encoder_search subtracts that overhead without checking. Any failure is reported as 0 bytes.
    if (!sorvane::encoder_transform(ll, encoded_buffer_size, component_buffers,
                                    component_strides) ||
        !sorvane::encoder_search(ll, encoded_buffer_size))
        return 0;
    return sorvane::encoder_pack(ll, encoded_buffer);
}
}

namespace sorvane
{

bool encoder_transform(sorvane_encoder_t ll, size_t size, int16_t *const *component_buffers,
                       const size_t *component_strides)
{
    sorvane_encoder &e = *ll;
    if (e.num_components == 0 || e.line_overhead >= size)
        return false;
    // Widths are per component: 1920 samples with a decimation of 1 give lines of 960.
    for (uint32_t c = 0; c < e.num_components; c++)
        sorvane::group_forward(e.bands[c], e.samples >> e.components[c].decimation, e.lines,
                               e.levels[c][0], component_buffers[c], component_strides[c]);
    return true;
}

bool encoder_search(sorvane_encoder_t ll, size_t size)
{
    // Needs size to be greater than line_overhead, or the unsigned subtraction below would wrap to
    // a huge budget.
    sorvane_encoder &e = *ll;
    // A budget beyond 32 bits saturates rather than wrapping to a small one.
    const size_t budget = size - e.line_overhead;
    sorvane_rate_allocator_study_lines(
        e.rate, e.bands, budget > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(budget));
    // The study was given the budget without the overhead, but settle adds the overhead itself and
    // so takes the full size.
    return settle(e, size);
}

void encoder_use_bands(sorvane_encoder_t ll, const sorvane_wavelet_buffer *bands)
{
    sorvane_encoder &e = *ll;
    // Null switches back to the encoder's own lines, the ones encoder_transform fills by default.
    if (!bands) {
        e.bands = e.buffer;
        return;
    }
    // Only pointers are taken, so the caller's lines must stay alive until the group is packed,
    // and packing overwrites them with quantised values. With 2 levels, hp[n][0], hp[n][1] and
    // lp[n][1] are redirected, while lp[n][0] stays in buffer.
    for (uint32_t c = 0; c < e.num_components; c++) {
        for (uint32_t n = 0; n < e.lines; n++) {
            const uint32_t levels = e.levels[c][n];
            for (uint32_t b = 0; b < levels; b++)
                e.view[c].hp[n][b] = bands[c].hp[n][b];
            e.view[c].lp[n][levels - 1] = bands[c].lp[n][levels - 1];
        }
    }
    e.bands = e.view;
}

uint32_t encoder_bands(sorvane_encoder_t ll)
{
    return group_bands(ll->rate);
}

size_t encoder_extremes(sorvane_encoder_t ll)
{
    // Widened to size_t before multiplying, so that the product is not cut to 32 bits.
    return size_t{group_bands(ll->rate)} * extremes_padding(ll->precincts) * extreme_arrays;
}

bool encoder_price(sorvane_encoder_t ll, uint32_t *rates, uint64_t *errors, int16_t *extremes,
                   uint8_t *zeros)
{
    // Prices whichever lines bands points to, so the transform or encoder_use_bands must have
    // supplied them first.
    return price_shifts(ll->rate, ll->bands, rates, errors, extremes, zeros);
}

void encoder_price_clipped(sorvane_encoder_t ll, int16_t *extremes, const uint8_t *around,
                           clip_reach reach, double lambda, const double *gains, uint32_t *rates,
                           uint64_t *errors, uint16_t *clipped)
{
    price_clipped(ll->rate, extremes, around, reach, lambda, gains, ll->bands, rates, errors,
                  clipped);
}

void encoder_apply_clips(sorvane_encoder_t ll, int16_t *extremes, const uint8_t *shifts,
                         const uint16_t *clipped)
{
    apply_clips(ll->rate, extremes, shifts, clipped);
}

void encoder_shift_floors(sorvane_encoder_t ll, uint8_t *floors)
{
    shift_floors(ll->rate, floors);
}

// Measures how much squared error a unit error in each band causes in the output: a single impulse
// goes through the inverse transform and the energy of the result is divided by that of the
// impulse. Gains are stored by component, line and band, the order in which encoder_pack numbers
// bands. On failure gains is left untouched.
bool encoder_band_gains(sorvane_encoder_t ll, double *gains)
{
    sorvane_encoder &e = *ll;
    // Large enough that the lifting steps' rounding hardly shows in the response.
    constexpr int32_t amplitude = 1024;
    // Zeroed because the release at the end also runs when plane could not be allocated and these
    // buffers were never set up.
    sorvane_wavelet_buffer buf[SORVANE_MAX_COMPONENTS] = {};
    auto *plane = static_cast<int16_t *>(sorvane_malloc(size_t{e.samples} * e.lines * 2));
    bool ok = plane && sorvane_common_allocate_buffers(buf, e.samples, e.lines, e.components,
                                                       e.num_components);
    uint32_t k = 0;
    for (uint32_t c = 0; ok && c < e.num_components; c++) {
        const uint32_t w = e.samples >> e.components[c].decimation;
        // Samples in band b of line n. With w = 1920 and 2 levels the bands hold 960, 480 and 480:
        // the low-pass is as long as the last high-pass.
        const auto length = [&](uint32_t n, uint32_t b) {
            return w >> (b < e.levels[c][n] ? b + 1 : b);
        };
        for (uint32_t n = 0; n < e.lines; n++) {
            for (uint32_t b = 0; b <= e.levels[c][n]; b++) {
                // Every band is cleared for each measurement, or the previous impulse would add to
                // this one's energy.
                for (uint32_t m = 0; m < e.lines; m++)
                    for (uint32_t j = 0; j <= e.levels[c][m]; j++)
                        std::memset(band_line(buf[c], m, j, e.levels[c][m]), 0,
                                    size_t{length(m, j)} * 2);
                // The middle of the band keeps the response away from the line ends, where the
                // transform's edge handling would change it.
                band_line(buf[c], n, b, e.levels[c][n])[length(n, b) / 2] = amplitude;
                group_inverse(buf[c], w, e.lines, e.levels[c][0], plane, size_t{w} * 2);
                uint64_t sum = 0;
                // Summed in 64 bits, since a single square can reach 2^30 and four of those
                // already overflow 32 bits.
                for (size_t i = 0; i < size_t{w} * e.lines; i++)
                    sum += static_cast<uint64_t>(int64_t{plane[i]} * plane[i]);
                gains[k++] = static_cast<double>(sum) / (double{amplitude} * amplitude);
            }
        }
    }
    sorvane_common_free_buffers(buf, SORVANE_MAX_COMPONENTS);
    sorvane_free(plane);
    return ok;
}

bool encoder_set_shifts(sorvane_encoder_t ll, const int16_t *extremes, const uint8_t *shifts,
                        const uint32_t *rates, size_t size)
{
    sorvane_encoder &e = *ll;
    // Takes the place of encoder_search when the caller has chosen the shifts. Bands may still be
    // dropped by settle if the result exceeds size.
    study_shifts(e.rate, extremes, shifts, rates);
    return settle(e, size);
}

int32_t encoder_hint(sorvane_encoder_t ll)
{
    return ll->rate->min_opt_q;
}

void encoder_set_hint(sorvane_encoder_t ll, int32_t hint)
{
    ll->rate->min_opt_q = hint;
}

size_t encoder_pack(sorvane_encoder_t ll, uint8_t *encoded_buffer, const int16_t *extremes,
                    const uint16_t *clipped)
{
    sorvane_encoder &e = *ll;
    // The allocator's sizes describe the widths as it chose them; once fit_budget has run, only
    // the encoder's own table matches the widths.
    const uint32_t(*code_bytes)[SORVANE_MAX_LINES][SORVANE_RATE_MAX_BANDS] =
        e.exact_codes ? e.code_bytes : e.rate->code_bytes;
    const uint32_t precinct_log2 = log2_u32(e.precinct_samples);
    uint8_t *out = encoded_buffer;
    uint32_t at = 0;
    for (uint32_t c = 0; c < e.num_components; c++) {
        for (uint32_t n = 0; n < e.lines; n++) {
            // Index of this line's band 0 in the group-wide numbering used by clipped and
            // extremes. With 5 levels on each line, first runs 0, 6, 12.
            const uint32_t levels = e.levels[c][n], first = at;
            at += levels + 1;
            uint8_t shifts[SORVANE_RATE_MAX_BANDS];
            for (uint32_t b = 0; b <= levels; b++)
                shifts[b] =
                    static_cast<uint8_t>(sorvane_rate_allocator_quant_factor(e.rate, c, n, b));
            out += sorvane_pack_nibbles_u8(out, shifts, levels + 1);
            for (uint32_t b = 0; b <= levels; b++) {
                const sorvane_precinct_range_level *r = e.rate->ranges[c][n][b];
                unsigned widest = 0;
                // The packers take widths as plain bytes. The OR of them is enough to tell whether
                // any is non-zero.
                for (uint32_t p = 0; p < e.precincts; p++) {
                    e.bits[p] = static_cast<uint8_t>(r[p].bits);
                    widest |= e.bits[p];
                }
                // Clear the padding bits so the payload never depends on old buffer contents.
                std::memset(out, 0, code_bytes[c][n][b]);
                out += sorvane_pack_predictive_unary(out, e.bits, e.precincts);
                // A band of zero widths has no sample data.
                if (widest == 0)
                    continue;
                // Samples per precinct in this band. A precinct of 32 with 5 levels and no
                // decimation gives 16, 8, 4, 2, 1 and 1, which add up to 32 again.
                const uint32_t step =
                    1u << band_samples_log2(precinct_log2, e.components[c].decimation, b, levels);
                int16_t *band = sorvane::band_line(e.bands[c], n, b, levels);
                // Quantises in place, so the group cannot be packed a second time without new band
                // lines.
                sorvane_quantize_samples(band, static_cast<uint64_t>(e.precincts) * step,
                                         shifts[b]);
                // Bit s of a clipped entry belongs to shift s: at shift 3 only the bit of value 8
                // counts. Saturation works on quantised samples and must come before they are
                // packed into their widths.
                if (clipped && clipped[first + b] >> shifts[b] & 1)
                    saturate_clipped(e.rate, extremes, first + b, shifts[b], band, step);
                out += sorvane_pack_bits_s16(out, band, step, e.precincts, e.bits);
            }
        }
    }
    return static_cast<size_t>(out - encoded_buffer);
}

} // namespace sorvane
