// The DC shifts of 16-bit samples and the planar 10-bit colour transform with AVX2:
// the kernels whose lanes never cross the register's halves.
#include "sorvane/x86.h"
#include "x86/convert_impl.h"
#include "x86/vec_avx2.h"

extern "C" {

SORVANE_X86_DC_SHIFTS_16_BY(avx2, by_registers)

SORVANE_API void sorvane_rct_forward_gbrp10_line_avx2(int16_t *l, int16_t *cb, int16_t *cr,
                                                      const uint16_t *G, const uint16_t *B,
                                                      const uint16_t *R, uint32_t samples)
{
    by_registers(samples, [=]<class V>(size_t at, uint32_t n) {
        rct_forward_gbrp10<V>(l + at, cb + at, cr + at, G + at, B + at, R + at, n);
    });
}

SORVANE_API void sorvane_rct_inverse_gbrp10_line_avx2(uint16_t *G, uint16_t *B, uint16_t *R,
                                                      const int16_t *l, const int16_t *cb,
                                                      const int16_t *cr, uint32_t samples)
{
    by_registers(samples, [=]<class V>(size_t at, uint32_t n) {
        rct_inverse_gbrp10<V>(G + at, B + at, R + at, l + at, cb + at, cr + at, n);
    });
}
}
