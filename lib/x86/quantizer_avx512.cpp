/*
 * The in-place quantise and dequantise loops instantiated with v512 as their vector.
 */
#include "sorvane/x86.h"
#include "x86/quantizer_impl.h"
#include "x86/vec_avx512.h"

extern "C" {
SORVANE_X86_QUANTIZER(avx512, v512)
}
