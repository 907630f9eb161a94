/* The public headers compile as C11 and the library links from C. */
#include <stdio.h>
#include <stdlib.h>

#include "sorvane/sorvane.h"

int main(void)
{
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
        sorvane_simd.pack16[15] != sorvane_pack_line16_16_sse2)
        return 1;
#endif
    puts("c api ok");
    return 0;
}
