// The AVX2 repricing of precincts.
#include "x86/kernel_sets.h"
#include "x86/reprice_impl.h"

namespace sorvane::x86
{

uint32_t reprice_precincts_avx2(sorvane_precinct_range_level *r, uint32_t n, uint32_t q,
                                uint32_t samples_log2, uint32_t *before, unsigned *widest)
{
    // The lane types are listed widest first, lanes256 then lanes128; all arguments and the result
    // pass through unchanged.
    return reprice_with<lanes256, lanes128>(r, n, q, samples_log2, before, widest);
}

} // namespace sorvane::x86
