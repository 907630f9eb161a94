/*
 * Exports all horizontal and vertical 5/3 kernels on v128 with the shuf_sse2 lane moves.
 */
#include "sorvane/x86.h"
#include "x86/legall_impl.h"
#include "x86/vec_sse2.h"

extern "C" {
SORVANE_X86_LEGALL(sse2, v128, shuf_sse2)
}
