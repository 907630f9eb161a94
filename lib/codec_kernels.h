// The line codec's kernels whose signatures the exported table has no slot for, in a table
// of their own that is not exported. It starts out portable and is filled once, by the same
// ladder and at the same time as the exported table, so that the processor, the operating
// system and SORVANE_SIMD decide both. Every set gives the portable set's results.
#ifndef SORVANE_LIB_CODEC_KERNELS_H
#define SORVANE_LIB_CODEC_KERNELS_H

#include <cstdint>

#include "sorvane/range.h"

namespace sorvane
{

struct codec_kernel_table {
    // Sets the widths and byte counts of n precincts at shift q by the width rule (their
    // extremes lo <= 0 <= hi); returns their new bytes, with the old ones in before and the
    // OR of the new widths in widest.
    uint32_t (*reprice)(sorvane_precinct_range_level *r, uint32_t n, uint32_t q,
                        uint32_t samples_log2, uint32_t *before, unsigned *widest);
    // The sum over n precincts of cost[((w' & 15) << 4 | w) & 255], w the low byte of a
    // precinct's width and w' that of the one before (0 before the first): the bits of
    // the band's width codes, as the allocator prices them.
    uint32_t (*code_bits)(const sorvane_precinct_range_level *r, uint32_t n, const uint8_t *cost);
    // The count precincts of samples samples each (a multiple of 8) of one band line, at
    // their widths: packs them from input into output, the widths outside 1 to 16 writing
    // nothing; returns the end of the bytes written.
    uint8_t *(*pack_band)(uint8_t *output, const int16_t *input, uint32_t samples,
                          const uint8_t *widths, uint32_t count);
    // The same precincts at widths 0 to 16 (0 for zeros): the samples into output, from the
    // coded bytes at input; returns the end of the bytes read.
    // Both are null where the wrappers' walk over the runs of one width, with the exported
    // table's kernels, is the faster way.
    const uint8_t *(*unpack_band)(int16_t *output, const uint8_t *input, uint32_t samples,
                                  const uint8_t *widths, uint32_t count);
    // Orders the conversions' stores before what the caller does next: streaming stores
    // can be overtaken by later ones.
    void (*output_fence)();
};

extern const codec_kernel_table codec_kernels_c;
#if defined(SORVANE_TUNING_X86)
extern const codec_kernel_table codec_kernels_mmx2;
extern const codec_kernel_table codec_kernels_sse2;
extern const codec_kernel_table codec_kernels_avx2;
extern const codec_kernel_table codec_kernels_avx512;
#endif

// The table in use; written only while the exported table is filled.
extern codec_kernel_table codec_kernels;

} // namespace sorvane

#endif
