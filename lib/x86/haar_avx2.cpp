/*
 * Builds the forward and inverse Haar line kernels for AVX2.
 */
#include "sorvane/x86.h"
#include "x86/haar_impl.h"
#include "x86/vec_avx2.h"

extern "C" {
SORVANE_X86_HAAR(avx2, v256)
}
