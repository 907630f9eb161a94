/*
 * Exports the shared packed and DC conversion kernels, built on v64, with C linkage.
 */
#include "sorvane/x86.h"
#include "x86/convert_impl.h"
#include "x86/vec_mmx2.h"

extern "C" {
SORVANE_X86_CONVERT_PACKED_AND_DC(mmx2, v64)
}
