/*
 * Exports the 2- and 4-line boundary filters on v64 registers.
 */
#include "sorvane/x86.h"
#include "x86/prepostfilter_impl.h"
#include "x86/vec_mmx2.h"

extern "C" {
SORVANE_X86_FILTERS_2_4(mmx2, v64)
}
