/*
 * Checks that the dimensions of a line group can be transformed and coded, and computes how many
 * bytes its band data may take. The two size functions do no checking of their own: they divide,
 * shift and take logarithms on the assumption that check_line_geometry has accepted the same
 * values.
 */
#include "line_geometry.h"

#include "rate_allocator_internal.h"

#include "sorvane/log.h"

namespace
{

bool power_of_two(uint32_t v)
{
    return v != 0 && (v & (v - 1)) == 0;
}

bool divisible_by_pow2(uint32_t v, uint32_t k)
{
    // Shifting a 32-bit value by 32 or more is undefined; for such k only 0 is divisible.
    return k >= 32 ? v == 0 : (v & ((1u << k) - 1)) == 0;
}

} // namespace

namespace sorvane
{

bool check_line_geometry(const char *origin, uint32_t samples, uint32_t lines,
                         const sorvane_component *components, uint32_t num_components,
                         uint32_t precinct_samples)
{
    auto fail = [origin](const char *what) {
        sorvane_log_printf(SORVANE_LOG_ERROR, "[%s]: %s\n", origin, what);
        return false;
    };
    // Zero must be refused before log2_u32 sees it, since __builtin_clz(0) is undefined.
    if (!power_of_two(lines))
        return fail("Lines must be positive and power-of-two.");
    if (lines > SORVANE_MAX_LINES)
        return fail("Lines must not exceed 16.");
    if (precinct_samples != 0 && !power_of_two(precinct_samples))
        return fail("Precinct samples must be a power of two.");
    if (num_components > SORVANE_MAX_COMPONENTS)
        return fail("At most 3 components are supported.");
    if (samples == 0)
        return fail("Samples must be positive.");
    if (precinct_samples != 0 && samples % precinct_samples != 0)
        return fail("Samples not divisible by precinct samples.");
    const uint32_t vertical = log2_u32(lines);
    // A precinct size of 0 passes the checks above but fails here for any component, as no band
    // would get a sample. A precinct of 64 samples with decimation 1 passes at 4 levels, where 64
    // >> 5 is 2, and fails at 5, where 64 >> 6 is 1.
    for (uint32_t c = 0; c < num_components; c++) {
        const uint32_t dec = components[c].decimation;
        const uint32_t levels = components[c].decomposition_levels;
        if (dec > 1)
            return fail("Decimation invalid.");
        if (!divisible_by_pow2(samples >> dec, levels))
            return fail("Vertical samples not divisible by 2^decompositions.");
        if (levels < vertical)
            return fail("Horizontal decomposition levels less than vertical decompositions.");
        // The deepest band needs two samples per precinct, or nothing could code it.
        if (levels >= 32 - dec || (precinct_samples >> (levels + dec)) < 2)
            return fail("Precinct samples too low.");
        if (levels < 1 || levels > SORVANE_MAX_LEVELS)
            return fail("Decompositions invalid.");
    }
    return true;
}

// A line with L levels has L + 1 bands at 4 bits each, rounded up to whole bytes per line: 2
// levels need 12 bits, so (8 + 11) / 8 = 2 bytes.
size_t line_overhead(const uint32_t levels[][SORVANE_MAX_LINES], uint32_t num_components,
                     uint32_t lines)
{
    size_t total = 0;
    for (uint32_t c = 0; c < num_components; c++)
        for (uint32_t n = 0; n < lines; n++)
            total += (4 * levels[c][n] + 11) / 8;
    return total;
}

size_t max_group_bytes(uint32_t samples, uint32_t lines, const sorvane_component *components,
                       uint32_t num_components, uint32_t precinct_samples)
{
    // Exact because accepted geometry has samples divisible by precinct_samples, which must not be
    // 0 here.
    const uint32_t precincts = samples / precinct_samples;
    size_t total = 0;
    for (uint32_t c = 0; c < num_components; c++) {
        uint32_t levels[SORVANE_MAX_LINES];
        sorvane_common_set_component_levels(levels, lines, components[c].decomposition_levels);
        for (uint32_t n = 0; n < lines; n++) {
            total += (levels[n] + 2) / 2;
            for (uint32_t b = 0; b <= levels[n]; b++) {
                const uint32_t step =
                    1u << band_samples_log2(log2_u32(precinct_samples), components[c].decimation, b,
                                            levels[n]);
                // Width codes are rounded up to bytes once per band, not per precinct. Four
                // precincts with a step of 8 need 9 bytes of codes and 64 of samples.
                total += (18 * size_t{precincts} + 7) / 8 + 2 * size_t{step} * precincts;
            }
        }
    }
    return total;
}

} // namespace sorvane
