/*
 * Exports only the horizontal 5/3 kernels, since the vertical ones use no lane shuffles.
 */
#include "sorvane/x86.h"
#include "x86/legall_impl.h"
#include "x86/shuf_ssse3.h"

extern "C" {
SORVANE_X86_LEGALL_HORIZONTAL_FORWARD(ssse3, v128, shuf_ssse3)
SORVANE_X86_LEGALL_HORIZONTAL_INVERSE(ssse3, v128, shuf_ssse3)
}
