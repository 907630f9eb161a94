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
    /* The text is rebuilt from the three numeric macros, so comparing it with
       SORVANE_VERSION_STRING shows whether the separate definitions agree. */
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

/* A picture coded with the library's default settings, given only its layout and size,
 * decodes to the same samples at a budget that holds it whole. */
static int defaults_round_trip(void)
{
    /* At 4:2:2 a chroma plane has half the width and the full height, 128 x 16, so the raw picture
       takes 4096 + 2 * 2048 = 8192 bytes and frame, at 16384, holds twice that. Each plane of out
       is as large as luma, so chroma fills the first half of its own. */
    enum { w = 256, h = 16 };
    static uint8_t y[w * h], cb[w / 2 * h], cr[w / 2 * h], out[3][w * h], frame[4 * w * h];
    /* The cast wraps modulo 256. A row advances the first term by 256 * 7, which is 0 modulo 256,
       so without i / w the rows would be identical; with it, row 1 starts at 1. */
    for (int i = 0; i < w * h; i++)
        y[i] = (uint8_t)(i * 7 + i / w);
    for (int i = 0; i < w / 2 * h; i++) {
        cb[i] = (uint8_t)(i * 3);
        cr[i] = (uint8_t)(255 - i);
    }
    sorvane_format_encoder_options eo = sorvane_format_encoder_options_default();
    eo.format = SORVANE_FMT_YCBCR8_BT709_422;
    eo.width = w;
    eo.height = h;
    sorvane_format_encoder_t enc = sorvane_format_encoder_new(&eo);
    if (!enc)
        return 0;
    const uint8_t *const planes[3] = {y, cb, cr};
    const size_t strides[3] = {w, w / 2, w / 2};
    const size_t n =
        sorvane_format_encoder_process_frame(enc, planes, strides, frame, sizeof(frame));
    /* Freed before n is examined, so the failure return below has no encoder left to release. The
       coded bytes live in frame, not in the encoder. */
    sorvane_format_encoder_free(enc);
    sorvane_format_decoder_frame_params params;
    if (n == 0 || !sorvane_format_decoder_parse_header(&params, frame, n))
        return 0;
    sorvane_format_decoder_options dopt = sorvane_format_decoder_options_default();
    /* Taken from the parsed header rather than from the constant given to the encoder, so the
       round trip also depends on the header carrying the right layout. */
    dopt.format = params.format;
    sorvane_format_decoder_t dec = sorvane_format_decoder_new(&dopt);
    uint8_t *const outs[3] = {out[0], out[1], out[2]};
    /* The order of the && terms keeps a null decoder away from process_frame. Strides equal to the
       plane widths leave no gaps between lines, which lets one memcmp cover a whole plane. */
    const int ok = dec && sorvane_format_decoder_process_frame(dec, frame, n, outs, strides) &&
                   memcmp(out[0], y, sizeof(y)) == 0 && memcmp(out[1], cb, sizeof(cb)) == 0 &&
                   memcmp(out[2], cr, sizeof(cr)) == 0;
    sorvane_format_decoder_free(dec);
    return ok;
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
    /* Strides count bytes, 80 for 40 samples of 16 bits, while widths counts samples. */
    const size_t strides[3] = {sizeof(shifted[0]), sizeof(shifted[0]), sizeof(shifted[0])};
    const size_t in_strides[3] = {sizeof(raw), sizeof(raw), sizeof(raw)};
    const size_t widths[3] = {40, 40, 40};
    /* Ten-bit samples are centred by subtracting 512: 0 becomes -512, 512 becomes 0 and 1023
       becomes 511. Index 39 is a zero the initialiser filled in, and checking it shows that the
       end of the line was converted too. */
    sorvane_bt_yuv10_forward_dc_shift(dst, strides, src, widths, 1, in_strides);
    if (shifted[0][0] != -512 || shifted[1][2] != 0 || shifted[2][3] != 511 ||
        shifted[0][39] != -512) {
        fprintf(stderr, "conversion before sorvane_init\n");
        return 1;
    }
    /* The conversion above has to stay ahead of this call, or it would no longer exercise the
       table as it stands before initialisation. */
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
    /* The low six bits are zero when the address is a multiple of 64. */
    if (!p || ((uintptr_t)p & 63u) != 0)
        return 1;
    sorvane_free(p);
    if (sorvane_checksum(NULL, 0) != 0x79ff47fbu)
        return 1;
    if (sorvane_simd.emms == NULL || sorvane_simd.pack16[15] == NULL)
        return 1;
    const uint8_t a[2] = {1, 5}, b[2] = {3, 5};
    /* ((1 - 3)^2 + (5 - 5)^2) / 2 is 2, which a double holds exactly, so the comparison needs no
       tolerance. */
    if (sorvane_image_component_mse_8(a, b, 2) != 2.0)
        return 1;
#if defined(__x86_64__)
    /* The selection installs a variant the processor has, all declared for C too. */
    if (sorvane_simd.pack16[15] != sorvane_pack_line16_16_c &&
        sorvane_simd.pack16[15] != sorvane_pack_line16_16_mmx2 &&
        sorvane_simd.pack16[15] != sorvane_pack_line16_16_sse2 &&
        sorvane_simd.pack16[15] != sorvane_pack_line16_16_avx512)
        return 1;
    /* The chain is true when the installed pointer equals none of the names. Naming a variant also
       needs its declaration and its symbol, so a missing one stops the build. */
    if (sorvane_simd.legall_line_forward != sorvane_legall_line_forward_c &&
        sorvane_simd.legall_line_forward != sorvane_legall_line_forward_mmx2 &&
        sorvane_simd.legall_line_forward != sorvane_legall_line_forward_sse2 &&
        sorvane_simd.legall_line_forward != sorvane_legall_line_forward_ssse3 &&
        sorvane_simd.legall_line_forward != sorvane_legall_line_forward_sse4 &&
        sorvane_simd.legall_line_forward != sorvane_legall_line_forward_avx2 &&
        sorvane_simd.legall_line_forward != sorvane_legall_line_forward_avx512)
        return 1;
#endif
    if (!defaults_round_trip()) {
        fprintf(stderr, "the default settings do not code a picture back\n");
        return 1;
    }
    puts("c api ok");
    return 0;
}
