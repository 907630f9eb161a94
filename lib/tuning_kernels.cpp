// The choice of the tuned pricing's kernel set. It follows the exported table's: no vector
// set where that one holds none above MMX2 (SORVANE_SIMD=mmx2, or a processor without
// SSE2), SSE2 where it holds SSE2 or more, and AVX2 where the processor and the operating
// system allow it and SORVANE_SIMD asks for no lower set.
#include "tuning_kernels.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "sorvane/log.h"
#include "sorvane/simd.h"
#include "sorvane/sorvane_common.h"
#if defined(SORVANE_TUNING_X86)
#include <cpuid.h>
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
    const char *installed = sorvane_simd_name();
    if (std::strcmp(installed, "portable") == 0 || std::strcmp(installed, "MMX2") == 0)
        return;
    chosen = &tuning_kernels_sse2;
    // The sets of the exported table up to SSE4 that SORVANE_SIMD can name.
    static const char *const lower[] = {"mmx2", "sse2", "ssse3", "sse4"};
    const char *env = std::getenv("SORVANE_SIMD");
    for (const char *word : lower)
        if (env && std::strcmp(env, word) == 0)
            return;
    if (tuning_avx2_usable()) {
        chosen = &tuning_kernels_avx2;
        sorvane_log_printf(SORVANE_LOG_INFO, "Enabling AVX2 optimizations of the tuning.\n");
    }
#endif
}

} // namespace

#if defined(SORVANE_TUNING_X86)
bool tuning_avx2_usable()
{
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d))
        return false;
    // AVX, and the operating system saves the vector registers (OSXSAVE, then XCR0).
    if (!(c & (1u << 27)) || !(c & (1u << 28)))
        return false;
    uint32_t lo, hi;
    __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    if ((lo & 6u) != 6u)
        return false;
    if (__get_cpuid_max(0, nullptr) < 7)
        return false;
    __cpuid_count(7, 0, a, b, c, d);
    return (b & (1u << 5)) != 0;
}
#endif

const tuning_kernel_table &tuning_kernels()
{
    std::call_once(chosen_once, choose);
    return *chosen;
}

} // namespace sorvane
