/*
 * Quantises and dequantises a line in place, one v256 register a step.
 */
#include "sorvane/x86.h"
#include "x86/quantizer_impl.h"
#include "x86/vec_avx2.h"

extern "C" {
SORVANE_X86_QUANTIZER(avx2, v256)
}
