// The choice of the packed rows' kernel set, by the exported table's: none above the
// portable one where that holds none above MMX2, SSE2 where it holds SSE2, SSSE3 up to SSE4,
// and AVX2 where it holds AVX2 or AVX-512, so that the processor, the operating system and
// SORVANE_SIMD decide every table in one place.
#include "packed_kernels.h"

#include <mutex>

#include "sorvane/sorvane_common.h"
#if defined(SORVANE_TUNING_X86)
#include "x86/kernel_sets.h"
#endif

namespace sorvane
{

namespace
{

#if defined(SORVANE_TUNING_X86)
constexpr packed_kernel_table with_ssse3(packed_kernel_table t)
{
    t.unpack_v210 = unpack_v210_ssse3;
    t.pack_v210 = pack_v210_ssse3;
    return t;
}

constexpr packed_kernel_table with_avx2(packed_kernel_table t)
{
    t.unpack_p010_luma = unpack_p010_luma_avx2;
    t.pack_p010_luma = pack_p010_luma_avx2;
    t.unpack_p010_chroma = unpack_p010_chroma_avx2;
    t.pack_p010_chroma = pack_p010_chroma_avx2;
    return t;
}

const packed_kernel_table &kernels_ssse3()
{
    static const packed_kernel_table t = with_ssse3(packed_kernels_sse2);
    return t;
}

const packed_kernel_table &kernels_avx2()
{
    static const packed_kernel_table t = with_avx2(kernels_ssse3());
    return t;
}
#endif

const packed_kernel_table *chosen = &packed_kernels_c;
std::once_flag chosen_once;

void choose()
{
#if defined(SORVANE_TUNING_X86)
    sorvane_init();
    const unsigned top = x86::installed_highest();
    if (top >= x86::set_avx2)
        chosen = &kernels_avx2();
    else if (top >= x86::set_ssse3)
        chosen = &kernels_ssse3();
    else if (top >= x86::set_sse2)
        chosen = &packed_kernels_sse2;
#endif
}

} // namespace

int packed_kernel_sets(packed_kernel_set *sets)
{
    int n = 0;
    sets[n++] = {"portable", &packed_kernels_c};
#if defined(SORVANE_TUNING_X86)
    unsigned cpu = 0;
    x86::detect_sets(cpu);
    if (cpu & x86::set_sse2)
        sets[n++] = {"SSE2", &packed_kernels_sse2};
    if (cpu & x86::set_ssse3)
        sets[n++] = {"SSSE3", &kernels_ssse3()};
    if (cpu & x86::set_avx2)
        sets[n++] = {"AVX2", &kernels_avx2()};
#endif
    return n;
}

const packed_kernel_table &packed_kernels()
{
    std::call_once(chosen_once, choose);
    return *chosen;
}

} // namespace sorvane
