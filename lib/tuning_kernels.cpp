// The choice of the tuned pricing's kernel set, by the exported table's: no vector set
// where that one holds none above MMX2 (SORVANE_SIMD=mmx2, or a processor without SSE2), SSE2
// up to SSE4, and AVX2 where it holds AVX2 or AVX-512, so that the processor, the operating
// system and SORVANE_SIMD decide both tables in one place.
#include "tuning_kernels.h"

#include <mutex>

#include "sorvane/sorvane_common.h"
#if defined(SORVANE_TUNING_X86)
#include "x86/kernel_sets.h"
#endif

namespace sorvane
{

namespace
{

const tuning_kernel_table *chosen = &tuning_kernels_c;
std::once_flag chosen_once;

void choose()
{
#if defined(SORVANE_TUNING_X86)
    sorvane_init();
    const unsigned top = x86::installed_highest();
    if (top >= x86::set_avx2)
        chosen = &tuning_kernels_avx2;
    else if (top >= x86::set_sse2)
        chosen = &tuning_kernels_sse2;
#endif
}

} // namespace

#if defined(SORVANE_TUNING_X86)
bool tuning_avx2_usable()
{
    unsigned cpu = 0;
    return x86::detect_sets(cpu) && (cpu & x86::set_avx2);
}
#endif

const tuning_kernel_table &tuning_kernels()
{
    std::call_once(chosen_once, choose);
    return *chosen;
}

} // namespace sorvane
