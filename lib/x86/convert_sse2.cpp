/*
 * Builds the SSE2 conversion kernels and a store fence.
 */
#include "sorvane/x86.h"
#include "x86/convert_impl.h"
#include "x86/kernel_sets.h"
#include "x86/vec_sse2.h"

extern "C" {
SORVANE_X86_CONVERT_PACKED_AND_DC(sse2, v128)
SORVANE_X86_CONVERT_PLANAR(sse2, v128)
}

void sorvane::x86::output_fence_sse2()
{
    // Makes earlier stores, non-temporal ones included, visible before later ones.
    _mm_sfence();
}
