// The DC shifts of 16-bit samples with AVX-512: the wrappers' 16-sample blocks in 32 lanes,
// and a last block in 16.
#include "sorvane/x86.h"
#include "x86/convert_impl.h"
#include "x86/vec_avx512.h"

extern "C" {

SORVANE_API void sorvane_bt_yuv10_forward_line_avx512(int16_t *dst, const uint16_t *src,
                                                      uint32_t samples)
{
    by_wide_registers(samples, [=]<class V>(size_t at, uint32_t n) {
        dc_forward16<V, 512>(dst + at, src + at, n);
    });
}

SORVANE_API void sorvane_bt_yuv10_inverse_line_avx512(uint16_t *dst, const int16_t *src,
                                                      uint32_t samples)
{
    by_wide_registers(samples, [=]<class V>(size_t at, uint32_t n) {
        dc_inverse16<V, 512>(dst + at, src + at, n);
    });
}

SORVANE_API void sorvane_bt_yuv12_forward_line_avx512(int16_t *dst, const uint16_t *src,
                                                      uint32_t samples)
{
    by_wide_registers(samples, [=]<class V>(size_t at, uint32_t n) {
        dc_forward16<V, 2048>(dst + at, src + at, n);
    });
}

SORVANE_API void sorvane_bt_yuv12_inverse_line_avx512(uint16_t *dst, const int16_t *src,
                                                      uint32_t samples)
{
    by_wide_registers(samples, [=]<class V>(size_t at, uint32_t n) {
        dc_inverse16<V, 2048>(dst + at, src + at, n);
    });
}
}
