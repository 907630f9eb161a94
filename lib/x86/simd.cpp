#include "sorvane/simd.h"

#include <cpuid.h>

extern "C" {

SORVANE_API void sorvane_x86_cpuid(uint32_t leaf, int32_t flags[4])
{
    unsigned eax, ebx, ecx, edx;
    __cpuid(leaf, eax, ebx, ecx, edx);
    flags[0] = static_cast<int32_t>(eax);
    flags[1] = static_cast<int32_t>(ebx);
    flags[2] = static_cast<int32_t>(ecx);
    flags[3] = static_cast<int32_t>(edx);
}

SORVANE_API void sorvane_x86_emms(void)
{
    __asm__ volatile("emms" ::: "memory");
}

// Only the portable kernels exist so far, so there is nothing to select.
SORVANE_API void sorvane_simd_init_x86(void) {}
}
