// The tuned pricing's kernels, in a table of their own that is not exported: a portable set
// and vector sets, chosen once as the exported table's sets are, so that SORVANE_SIMD
// steers them too. Every set gives the same results as the portable one.
#ifndef SORVANE_LIB_TUNING_KERNELS_H
#define SORVANE_LIB_TUNING_KERNELS_H

#include <cstdint>

#include "rate_allocator_internal.h"

namespace sorvane
{

// Shifts a band can take: 0 to 14.
constexpr uint32_t shift_count = 15;

// Extremes are kept per band in arrays padded to a whole eight, zeros past the precincts.
constexpr uint32_t extremes_padding(uint32_t n)
{
    return (n + 7) & ~7u;
}

struct tuning_kernel_table {
    // For each run of step samples of x (a precinct): the smallest sample, at most 0, into
    // lo and the largest, at least 0, into hi; both hold zeros from precincts up to
    // extremes_padding(precincts). The smallest of lo into ends[0], the largest of hi into
    // ends[1].
    void (*extremes)(const int16_t *x, uint32_t precincts, uint32_t step, int16_t *lo, int16_t *hi,
                     int16_t *ends);
    // Bytes of a band at shift q, from the extremes lo[p], hi[p] of its n precincts: their
    // sample data and their width codes as the band overhead counts them, with the OR of
    // the widths in widest. The arrays are read up to extremes_padding(n), where they hold
    // zeros.
    uint32_t (*rate)(const int16_t *lo, const int16_t *hi, uint32_t n, uint32_t q,
                     uint32_t samples_log2, unsigned *widest);
    // The bytes of the band at every shift below shifts, as rate gives them, into rates.
    void (*rates)(const int16_t *lo, const int16_t *hi, uint32_t n, uint32_t shifts,
                  uint32_t samples_log2, uint32_t *rates);
    // For shifts q = first (at least 1) to last, the sum over n samples of the squared
    // distance of each to the nearest multiple of 2^q into errors[q]: the error that the
    // quantiser and the decoder's reconstruction leave (but for the wrap of a
    // reconstruction past 16 bits).
    void (*errors)(const int16_t *x, uint32_t n, uint32_t first, uint32_t last, uint64_t *errors);
    // For n samples x at shift q and m (at most 3) pairs of ends bottom[k] <= 0 <= top[k],
    // multiples of 2^q, the squared error that setting the samples that round beyond a pair
    // to the end they are beyond adds to the error of their rounding: costs[k]. No sample's
    // magnitude exceeds magnitude. The set's clip measures its candidates with it.
    void (*clip_costs)(const int16_t *x, uint32_t n, uint32_t q, uint32_t m, const int32_t *bottom,
                       const int32_t *top, uint32_t magnitude, int64_t *costs);
    // A precinct can be packed up to three widths narrower with its samples beyond the
    // narrower width's ends set to the end they are beyond. At shift q, for the n precincts
    // of band line x (2^samples_log2 samples each) with extremes lo, hi, clips each to the
    // width that saves the most where the bytes saved (its data and the width codes around
    // it) are worth more, at per_byte squared error a byte, than the error added; writes
    // the extremes of the precincts as they are then packed into clo and chi
    // (extremes_padding(n) each) and returns the squared error added, with the count of
    // precincts clipped in clipped.
    uint64_t (*clip)(const int16_t *x, const int16_t *lo, const int16_t *hi, uint32_t n, uint32_t q,
                     uint32_t samples_log2, double per_byte, int16_t *clo, int16_t *chi,
                     uint32_t *clipped);
    // For each of the n precincts (step samples each of band) whose extremes lo, hi differ
    // from clo, chi: its samples, quantised at shift q, clamped to lo and hi quantised. The
    // arrays are padded alike to extremes_padding(n).
    void (*clamp_clipped)(int16_t *band, uint32_t step, uint32_t n, uint32_t q, const int16_t *lo,
                          const int16_t *hi, const int16_t *clo, const int16_t *chi);
};

// The sets, each complete; a vector set is used only where the processor has it.
extern const tuning_kernel_table tuning_kernels_c;
#if defined(SORVANE_TUNING_X86)
extern const tuning_kernel_table tuning_kernels_sse2;
extern const tuning_kernel_table tuning_kernels_avx2;
// Whether the processor and the operating system let AVX2 instructions run.
bool tuning_avx2_usable();
#endif

// The set chosen for this process, once, after the exported table's.
const tuning_kernel_table &tuning_kernels();

} // namespace sorvane

#endif
