/* A program outside the project, built against an installed copy of the library as other
 * projects build: it codes one small frame and reads back the picture its header describes. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "sorvane/sorvane.h"

/* Enumerators are constant expressions in C, which the static arrays below need for their sizes; a
   const int would not do. */
enum { width = 128, height = 16 };

int main(void)
{
    /* Compares the version compiled in from the header with the one the linked library reports, so
       a mixed installation stops here. */
    if (strcmp(sorvane_version(), SORVANE_VERSION_STRING) != 0) {
        fprintf(stderr, "headers %s, library %s\n", SORVANE_VERSION_STRING, sorvane_version());
        return 1;
    }
    /* Chroma has half the width and full height, as 4:2:2 needs, and stays zero because it is
       static. */
    static uint16_t luma[height][width], cb[height][width / 2], cr[height][width / 2];
    /* The largest value is 64 + 7 * 127 + 3 * 15 = 998, which fits 10 bits. */
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++)
            luma[y][x] = (uint16_t)(64 + 7 * x + 3 * y);
    const uint8_t *const planes[3] = {(const uint8_t *)luma, (const uint8_t *)cb,
                                      (const uint8_t *)cr};
    /* Strides are in bytes: 256 for luma, 128 for chroma. */
    const size_t strides[3] = {sizeof(luma[0]), sizeof(cb[0]), sizeof(cr[0])};

    sorvane_format_encoder_options opts;
    /* Every option not set below must be zero, not stack garbage. */
    memset(&opts, 0, sizeof(opts));
    opts.format = sorvane_format_parse("yuv422p10", "bt709");
    opts.width = width;
    opts.height = height;
    opts.precinct_samples = 128;
    opts.decomposition_levels = 5;
    opts.slice_height = 8;
    opts.threads = 1;
    opts.rate_control = SORVANE_ENCODER_RATE_ALLOCATION_CBR;
    sorvane_format_encoder_t enc = sorvane_format_encoder_new(&opts);
    if (!enc) {
        fprintf(stderr, "no encoder\n");
        return 1;
    }
    static uint8_t frame[width * height * 2];
    const size_t size =
        sorvane_format_encoder_process_frame(enc, planes, strides, frame, sizeof(frame));
    sorvane_format_encoder_free(enc);

    sorvane_format_decoder_frame_params params;
    /* The order matters: params may be read only after the header has parsed. */
    if (size == 0 || !sorvane_format_decoder_parse_header(&params, frame, size) ||
        params.format != opts.format || params.width != width || params.height != height) {
        fprintf(stderr, "frame of %zu bytes does not describe the picture coded\n", size);
        return 1;
    }
    printf("sorvane %s: %ux%u frame of %zu bytes\n", sorvane_version(), params.width, params.height,
           size);
    return 0;
}
