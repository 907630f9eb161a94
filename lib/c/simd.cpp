/*
 * Supplies the portable kernels to the exported function table, both as its value at load time and
 * on a call to sorvane_simd_init_c. Both take the table from one constexpr function, which sets
 * the single kernels by name and copies the per-width ones from five arrays. The init call also
 * puts the codec's separate table back to its portable set, so that the two stay in step. Its
 * assignments are plain and unsynchronised, so no other thread may be using either table during
 * the call.
 */
#include "sorvane/simd.h"

#include "codec_kernels.h"
#include "sorvane/convert.h"
#include "sorvane/haar.h"
#include "sorvane/legall.h"
#include "sorvane/pack.h"
#include "sorvane/prepostfilter.h"
#include "sorvane/quantizer.h"

namespace
{

// Portable kernels leave no MMX state to clear, but the slot still holds a callable function, so a
// caller can use it without a test for null.
void emms_dummy() {}

// Pastes the numbers 1 to 16 between prefix and suffix to list one kernel per bit width. The first
// entry is width 1, so a width's kernel is at index width - 1, and width 0 has no entry.
#define SORVANE_WIDTHS(prefix, suffix)                                                             \
    {                                                                                              \
        prefix##1##suffix, prefix##2##suffix, prefix##3##suffix, prefix##4##suffix,                \
            prefix##5##suffix, prefix##6##suffix, prefix##7##suffix, prefix##8##suffix,            \
            prefix##9##suffix, prefix##10##suffix, prefix##11##suffix, prefix##12##suffix,         \
            prefix##13##suffix, prefix##14##suffix, prefix##15##suffix, prefix##16##suffix         \
    }

constexpr sorvane_pack_line16_t pack16_c[SORVANE_SIMD_PACK_WIDTHS] =
    SORVANE_WIDTHS(sorvane_pack_line16_, _c);
constexpr sorvane_pack_group_t pack8_c[SORVANE_SIMD_PACK_WIDTHS] =
    SORVANE_WIDTHS(sorvane_pack_line8_, _c);
constexpr sorvane_pack_group_t pack4_c[SORVANE_SIMD_PACK_WIDTHS] =
    SORVANE_WIDTHS(sorvane_pack_line4_, _c);
constexpr sorvane_unpack_line8_t unpack8_c[SORVANE_SIMD_PACK_WIDTHS] =
    SORVANE_WIDTHS(sorvane_unpack_line8_, _c);
constexpr sorvane_unpack_line4_t unpack4_c[SORVANE_SIMD_PACK_WIDTHS] =
    SORVANE_WIDTHS(sorvane_unpack_line4_, _c);

#undef SORVANE_WIDTHS

// The portable table, built at compile time: the library's wrappers work (with these
// kernels) even when called before sorvane_init fills in the processor's.
constexpr sorvane_simd_funcs portable_table()
{
    // The braces null every slot first, so a field added to the struct stays null in the portable
    // table until it is also set here.
    sorvane_simd_funcs s{};
    s.prefilter_line2 = sorvane_prefilter_line2_c;
    s.postfilter_line2 = sorvane_postfilter_line2_c;
    s.prefilter_line4 = sorvane_prefilter_line4_c;
    s.postfilter_line4 = sorvane_postfilter_line4_c;
    s.prefilter_line8 = sorvane_prefilter_line8_c;
    s.postfilter_line8 = sorvane_postfilter_line8_c;
    s.rct_forward_argb8_yuv8_line = sorvane_rct_forward_argb8_yuv8_line_c;
    s.rct_forward_a2bgr10_yuv10_line = sorvane_rct_forward_a2bgr10_yuv10_line_c;
    s.rct_inverse_yuv8_argb8_line = sorvane_rct_inverse_yuv8_argb8_line_c;
    s.rct_inverse_yuv10_a2bgr10_line = sorvane_rct_inverse_yuv10_a2bgr10_line_c;
    s.rct_forward_gbrp8_line = sorvane_rct_forward_gbrp8_line_c;
    s.rct_inverse_gbrp8_line = sorvane_rct_inverse_gbrp8_line_c;
    s.rct_forward_gbrp10_line = sorvane_rct_forward_gbrp10_line_c;
    s.rct_inverse_gbrp10_line = sorvane_rct_inverse_gbrp10_line_c;
    s.bt_yuv8_forward_line = sorvane_bt_yuv8_forward_line_c;
    s.bt_yuv8_inverse_line = sorvane_bt_yuv8_inverse_line_c;
    s.bt_yuv10_forward_line = sorvane_bt_yuv10_forward_line_c;
    s.bt_yuv10_inverse_line = sorvane_bt_yuv10_inverse_line_c;
    s.bt_yuv12_forward_line = sorvane_bt_yuv12_forward_line_c;
    s.bt_yuv12_inverse_line = sorvane_bt_yuv12_inverse_line_c;
    s.haar_line_forward = sorvane_haar_line_forward_c;
    s.haar_line_inverse = sorvane_haar_line_inverse_c;
    s.legall_line_forward = sorvane_legall_line_forward_c;
    s.legall_line_inverse = sorvane_legall_line_inverse_c;
    s.legall_vert_line_forward_top = sorvane_legall_vert_line_forward_top_c;
    s.legall_vert_line_forward = sorvane_legall_vert_line_forward_c;
    s.legall_vert_line_forward_bottom = sorvane_legall_vert_line_forward_bottom_c;
    s.legall_vert_line_inverse_top = sorvane_legall_vert_line_inverse_top_c;
    s.legall_vert_line_inverse = sorvane_legall_vert_line_inverse_c;
    s.legall_vert_line_inverse_bottom = sorvane_legall_vert_line_inverse_bottom_c;
    s.quantize_line = sorvane_quantize_line_c;
    s.dequantize_line = sorvane_dequantize_line_c;
    s.range_min_max_line_8 = sorvane_range_min_max_line_8_c;
    s.range_min_max_line_4 = sorvane_range_min_max_line_4_c;
    // Index b stands for width b + 1 in all five arrays: the kernels for width 10 are in slot 9.
    for (unsigned b = 0; b < SORVANE_SIMD_PACK_WIDTHS; b++) {
        s.pack16[b] = pack16_c[b];
        s.pack8[b] = pack8_c[b];
        s.pack4[b] = pack4_c[b];
        s.unpack8[b] = unpack8_c[b];
        s.unpack4[b] = unpack4_c[b];
    }
    s.emms = emms_dummy;
    return s;
}

} // namespace

extern "C" {

// constinit makes the build fail if the table ever needs run-time initialisation, which would let
// a constructor elsewhere see it unfilled. It is not const, as the processor's kernels replace
// these later.
SORVANE_API constinit sorvane_simd_funcs sorvane_simd = portable_table();

SORVANE_API void sorvane_simd_init_c(void)
{
    // The whole struct is replaced, so no kernel of a previously selected set survives in a slot.
    sorvane_simd = portable_table();
    sorvane::codec_kernels = sorvane::codec_kernels_c;
}
}
