// The DC shifts of 16-bit samples with AVX-512: the wrappers' 16-sample blocks in 32 lanes,
// and a last block in 16.
#include "sorvane/x86.h"
#include "x86/convert_impl.h"
#include "x86/vec_avx512.h"

extern "C" {
SORVANE_X86_DC_SHIFTS_16_BY(avx512, by_wide_registers, v512)
}
