// The slice-boundary filters with AVX2; their blocks are 8 samples.
#include "sorvane/x86.h"
#include "x86/prepostfilter_impl.h"
#include "x86/vec_avx2.h"

namespace
{

// Returns a copy with all eight line pointers moved on by at samples. The caller's r stays at the
// line starts, so each offset counts from there and does not build on an earlier one.
lines8 advanced(const lines8 &r, size_t at)
{
    lines8 a = r;
    // The reference to the pointer matters: a plain copy would be moved and dropped, leaving a
    // unchanged.
    for (int16_t *&l : a.l)
        l += at;
    return a;
}

} // namespace

extern "C" {

SORVANE_API void sorvane_prefilter_line2_avx2(int16_t *l0, int16_t *l1, uint32_t samples)
{
    // The lambda is a template on the register type V, so one body serves whatever types
    // by_registers calls it with; at is the sample offset added to both lines.
    by_registers(samples,
                 [=]<class V>(size_t at, uint32_t n) { prefilter2<V>(l0 + at, l1 + at, n); });
}

SORVANE_API void sorvane_postfilter_line2_avx2(int16_t *l0, int16_t *l1, uint32_t samples)
{
    by_registers(samples,
                 [=]<class V>(size_t at, uint32_t n) { postfilter2<V>(l0 + at, l1 + at, n); });
}

SORVANE_API void sorvane_prefilter_line4_avx2(int16_t *l0, int16_t *l1, int16_t *l2, int16_t *l3,
                                              uint32_t samples)
{
    // All four lines take the same offset, so the filter combines samples of the same column.
    by_registers(samples, [=]<class V>(size_t at, uint32_t n) {
        prefilter4<V>(l0 + at, l1 + at, l2 + at, l3 + at, n);
    });
}

SORVANE_API void sorvane_postfilter_line4_avx2(int16_t *l0, int16_t *l1, int16_t *l2, int16_t *l3,
                                               uint32_t samples)
{
    by_registers(samples, [=]<class V>(size_t at, uint32_t n) {
        postfilter4<V>(l0 + at, l1 + at, l2 + at, l3 + at, n);
    });
}

SORVANE_API void sorvane_prefilter_line8_avx2(int16_t *l0, int16_t *l1, int16_t *l2, int16_t *l3,
                                              int16_t *l4, int16_t *l5, int16_t *l6, int16_t *l7,
                                              uint32_t samples)
{
    const lines8 r = {{l0, l1, l2, l3, l4, l5, l6, l7}};
    // r is captured by reference, so the lambda must not outlive this call.
    by_registers(samples,
                 [&]<class V>(size_t at, uint32_t n) { prefilter8<V>(advanced(r, at), n); });
}

SORVANE_API void sorvane_postfilter_line8_avx2(int16_t *l0, int16_t *l1, int16_t *l2, int16_t *l3,
                                               int16_t *l4, int16_t *l5, int16_t *l6, int16_t *l7,
                                               uint32_t samples)
{
    const lines8 r = {{l0, l1, l2, l3, l4, l5, l6, l7}};
    by_registers(samples,
                 [&]<class V>(size_t at, uint32_t n) { postfilter8<V>(advanced(r, at), n); });
}
}
