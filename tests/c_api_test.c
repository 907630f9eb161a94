/* The public headers compile as C11 and the library links from C. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "sorvane/sorvane.h"

/* The number orders versions in the preprocessor as well as at run time. */
#if SORVANE_VERSION_NUMBER < SORVANE_VERSION_ENCODE(0, 1, 0) ||                                    \
    SORVANE_VERSION_ENCODE(0, 2, 0) <= SORVANE_VERSION_ENCODE(0, 1, 999) ||                        \
    SORVANE_VERSION_ENCODE(1, 0, 0) <= SORVANE_VERSION_ENCODE(0, 999, 999)
#error "version numbers out of order"
#endif

/* The library is the one these headers describe, and the macros agree with each other. */
static int version_matches(void)
{
    char parts[64];
    snprintf(parts, sizeof(parts), "%d.%d.%d", SORVANE_VERSION_MAJOR, SORVANE_VERSION_MINOR,
             SORVANE_VERSION_PATCH);
    if (strcmp(parts, SORVANE_VERSION_STRING) != 0 ||
        strcmp(sorvane_version(), SORVANE_VERSION_STRING) != 0 ||
        sorvane_version_number() != SORVANE_VERSION_NUMBER) {
        fprintf(stderr, "headers %s (%s), library %s\n", SORVANE_VERSION_STRING, parts,
                sorvane_version());
        return 0;
    }
    return 1;
}

int main(void)
{
    if (!version_matches())
        return 1;
    /* Before sorvane_init the table already holds the portable kernels. */
    const uint16_t raw[40] = {0, 1, 512, 1023, 700};
    int16_t shifted[3][40];
    int16_t *const dst[3] = {shifted[0], shifted[1], shifted[2]};
    const uint16_t *const src[3] = {raw, raw, raw};
    const size_t strides[3] = {sizeof(shifted[0]), sizeof(shifted[0]), sizeof(shifted[0])};
    const size_t in_strides[3] = {sizeof(raw), sizeof(raw), sizeof(raw)};
    const size_t widths[3] = {40, 40, 40};
    sorvane_bt_yuv10_forward_dc_shift(dst, strides, src, widths, 1, in_strides);
    if (shifted[0][0] != -512 || shifted[1][2] != 0 || shifted[2][3] != 511 ||
        shifted[0][39] != -512) {
        fprintf(stderr, "conversion before sorvane_init\n");
        return 1;
    }
    sorvane_init();
    int16_t in[8] = {10, 12, 14, 20, 18, 16, 12, 8};
    int16_t lp[4], hp[4], out[8];
    sorvane_legall_dwt_forward(lp, hp, in, 8);
    sorvane_legall_dwt_inverse(out, lp, hp, 8);
    for (int i = 0; i < 8; i++) {
        if (out[i] != in[i]) {
            fprintf(stderr, "sample %d differs\n", i);
            return 1;
        }
    }
    void *p = sorvane_malloc(100);
    if (!p || ((uintptr_t)p & 63u) != 0)
        return 1;
    sorvane_free(p);
    if (sorvane_checksum(NULL, 0) != 0x79ff47fbu)
        return 1;
    if (sorvane_simd.emms == NULL || sorvane_simd.pack16[15] == NULL)
        return 1;
    const uint8_t a[2] = {1, 5}, b[2] = {3, 5};
    if (sorvane_image_component_mse_8(a, b, 2) != 2.0)
        return 1;
#if defined(__x86_64__)
    /* The selection installs a variant the processor has, all declared for C too. */
    if (sorvane_simd.pack16[15] != sorvane_pack_line16_16_c &&
        sorvane_simd.pack16[15] != sorvane_pack_line16_16_mmx2 &&
        sorvane_simd.pack16[15] != sorvane_pack_line16_16_sse2 &&
        sorvane_simd.pack16[15] != sorvane_pack_line16_16_avx512)
        return 1;
    if (sorvane_simd.legall_line_forward != sorvane_legall_line_forward_c &&
        sorvane_simd.legall_line_forward != sorvane_legall_line_forward_mmx2 &&
        sorvane_simd.legall_line_forward != sorvane_legall_line_forward_sse2 &&
        sorvane_simd.legall_line_forward != sorvane_legall_line_forward_ssse3 &&
        sorvane_simd.legall_line_forward != sorvane_legall_line_forward_sse4 &&
        sorvane_simd.legall_line_forward != sorvane_legall_line_forward_avx2 &&
        sorvane_simd.legall_line_forward != sorvane_legall_line_forward_avx512)
        return 1;
#endif
    puts("c api ok");
    return 0;
}
