/*
 * Turns one coded group of lines back into samples. The whole group is unpacked and dequantized
 * into the band buffers first, walking components, then lines, then bands in the order the encoder
 * wrote them; only then does the inverse transform write to the caller's planes. A decoder keeps
 * its band buffers and a record of the all-zero bands from one group to the next, so a group
 * changes state and one decoder cannot serve two threads at once.
 */
#include "sorvane/sorvane_decoder.h"

#include <cstdint>

#include "legall_internal.h"
#include "line_geometry.h"
#include "pack_internal.h"
#include "rate_allocator_internal.h"
#include "sorvane/legall.h"
#include "sorvane/memory.h"
#include "sorvane/pack.h"
#include "sorvane/quantizer.h"

struct sorvane_decoder {
    sorvane_wavelet_buffer buffer[SORVANE_MAX_COMPONENTS];
    uint32_t samples;
    uint32_t precinct_samples;
    uint32_t precincts;
    uint32_t lines;
    // Scratch for the widths of one band, a byte per precinct; the next band overwrites it.
    uint8_t *bits;
    sorvane_component components[SORVANE_MAX_COMPONENTS];
    uint32_t num_components;
    // Levels of each line; a line with n levels has n + 1 bands, the low-pass band being the last.
    uint32_t levels[SORVANE_MAX_COMPONENTS][SORVANE_MAX_LINES];
    // High-pass bands left all zeros by the last group. The inverse transform only reads
    // them, so they need no clearing while they stay so.
    bool zero_band[SORVANE_MAX_COMPONENTS][SORVANE_MAX_LINES][SORVANE_RATE_MAX_BANDS];
};

namespace
{

using sorvane::log2_u32;

// Unpacks every band of the group without reading past avail bytes; 0 on damage.
size_t unpack_group(sorvane_decoder &d, const uint8_t *input, size_t avail)
{
    const uint32_t precinct_log2 = log2_u32(d.precinct_samples);
    // The cursor and avail move together: whatever in advances by, avail gives up.
    const uint8_t *in = input;
    // SIZE_MAX marks data of unknown length, which the width-code reader must not read
    // ahead in.
    const bool known_length = avail != SIZE_MAX;
    for (uint32_t c = 0; c < d.num_components; c++) {
        for (uint32_t n = 0; n < d.lines; n++) {
            const uint32_t levels = d.levels[c][n];
            // Rounds levels + 1 nibbles up to whole bytes: 2 levels have 3 shifts, which take 2
            // bytes.
            const size_t nibble_bytes = (levels + 2) / 2;
            if (nibble_bytes > avail)
                return 0;
            uint8_t shifts[SORVANE_RATE_MAX_BANDS];
            sorvane_unpack_nibbles_u8(shifts, in, levels + 1);
            in += nibble_bytes;
            avail -= nibble_bytes;
            for (uint32_t b = 0; b <= levels; b++) {
                uint64_t used = 0;
                sorvane::width_summary widths;
                if (!sorvane::unpack_predictive_unary_bounded(
                        d.bits, in, known_length ? avail : SIZE_MAX, d.precincts, &used, &widths))
                    return 0;
                in += used;
                avail -= used;
                // Samples each precinct has in this band. Band length therefore follows from
                // precincts * step and is not stored in the stream.
                const uint32_t step = 1u << sorvane::band_samples_log2(
                                          precinct_log2, d.components[c].decimation, b, levels);
                int16_t *band = sorvane::band_line(d.buffer[c], n, b, levels);
                bool &zero = d.zero_band[c][n][b];
                // An all-zero band carries no sample data, so nothing is consumed here. A band
                // that held samples in the last group still goes through the unpacker once, which
                // replaces them with zeros.
                if (widths.widest == 0 && zero) {
                    used = 0;
                } else {
                    if (!sorvane::unpack_bits_s16_bounded(band, in, avail, step, d.precincts,
                                                          d.bits, &used, &widths))
                        return 0;
                    // The low-pass band is left out because the inverse transform writes to its
                    // low-pass lines, so it has to be unpacked anew for each group even when its
                    // widths are zero.
                    zero = widths.widest == 0 && b < levels;
                }
                in += used;
                avail -= used;
                // A band of zeros stays zeros.
                if (widths.widest)
                    sorvane_dequantize_samples(band, static_cast<uint64_t>(d.precincts) * step,
                                               shifts[b]);
            }
        }
    }
    return static_cast<size_t>(in - input);
}

} // namespace

extern "C" {

// Also releases a decoder that sorvane_decoder_new gave up on halfway: the record was zeroed at
// allocation, so members not yet set are null.
SORVANE_API void sorvane_decoder_free(sorvane_decoder_t ll)
{
    if (!ll)
        return;
    sorvane_free(ll->bits);
    sorvane_common_free_buffers(ll->buffer, SORVANE_MAX_COMPONENTS);
    sorvane_free(ll);
}

SORVANE_API sorvane_decoder_t sorvane_decoder_new(uint32_t samples, uint32_t lines,
                                                  const sorvane_component *components,
                                                  uint32_t num_components,
                                                  const sorvane_decoder_options *opts)
{
    sorvane_init();
    if (!opts || (num_components && !components) ||
        !sorvane::check_line_geometry("Decoder", samples, lines, components, num_components,
                                      opts->precinct_samples))
        return nullptr;
    // Zeroed memory makes the band pointers null for cleanup and marks no band as known zero.
    auto *d = static_cast<sorvane_decoder *>(sorvane_calloc(1, sizeof(sorvane_decoder)));
    if (!d)
        return nullptr;
    d->samples = samples;
    d->precinct_samples = opts->precinct_samples;
    // With 1920 samples and precincts of 8 this is 240, the number of widths coded for each band.
    d->precincts = samples / opts->precinct_samples;
    d->lines = lines;
    d->num_components = num_components;
    for (uint32_t c = 0; c < num_components; c++) {
        d->components[c] = components[c];
        sorvane_common_set_component_levels(d->levels[c], lines,
                                            components[c].decomposition_levels);
    }
    // Zeroed: the width reader reads the slack after the widths before it has written it.
    d->bits = static_cast<uint8_t *>(sorvane_calloc(d->precincts + sorvane::unary_slack, 1));
    // Both allocations are tested together so that one cleanup path covers either failing.
    if (!d->bits ||
        !sorvane_common_allocate_buffers(d->buffer, samples, lines, components, num_components)) {
        sorvane_decoder_free(d);
        return nullptr;
    }
    return d;
}

SORVANE_API uint32_t sorvane_decoder_get_precinct_samples(sorvane_decoder_t dec)
{
    return dec->precinct_samples;
}

// Returns the bytes consumed, or 0 for damage. On 0 the caller's planes are untouched, since the
// transform starts only after the last band has been unpacked.
SORVANE_API size_t sorvane_decoder_process_bounded(sorvane_decoder_t ll,
                                                   const uint8_t *encoder_buffer_,
                                                   size_t encoded_size,
                                                   int16_t *const *component_buffers,
                                                   const size_t *component_strides)
{
    sorvane_decoder &d = *ll;
    if (d.num_components == 0)
        return 0;
    const size_t used = unpack_group(d, encoder_buffer_, encoded_size);
    if (used == 0)
        return 0;
    for (uint32_t c = 0; c < d.num_components; c++)
        sorvane::group_inverse(d.buffer[c], d.samples >> d.components[c].decimation, d.lines,
                               d.levels[c][0], component_buffers[c], component_strides[c]);
    return used;
}

// For callers that don't know the coded length. The input must hold a whole group, as SIZE_MAX
// gives the unpacker no end to check against.
SORVANE_API size_t sorvane_decoder_process(sorvane_decoder_t ll, const uint8_t *encoder_buffer_,
                                           int16_t *const *component_buffers,
                                           const size_t *component_strides)
{
    return sorvane_decoder_process_bounded(ll, encoder_buffer_, SIZE_MAX, component_buffers,
                                           component_strides);
}
}
