/*
 * Exports the 2-, 4- and 8-line boundary filters on v128 registers.
 */
#include "sorvane/x86.h"
#include "x86/prepostfilter_impl.h"
#include "x86/vec_sse2.h"

extern "C" {
SORVANE_X86_FILTERS_2_4(sse2, v128)
SORVANE_X86_FILTERS_8(sse2, v128)
}
