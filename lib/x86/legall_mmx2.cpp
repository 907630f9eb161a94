/*
 * Exports all horizontal and vertical 5/3 kernels on v64 with the shuf_mmx2 lane moves.
 */
#include "sorvane/x86.h"
#include "x86/legall_impl.h"
#include "x86/vec_mmx2.h"

extern "C" {
SORVANE_X86_LEGALL(mmx2, v64, shuf_mmx2)
}
