#ifndef SORVANE_IMAGE_H
#define SORVANE_IMAGE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "sorvane/export.h"

SORVANE_BEGIN_DECLS

typedef struct sorvane_yuv_plane {
    int16_t *data;
    size_t stride; /* bytes */
    unsigned sub;  /* horizontal decimation */
} sorvane_yuv_plane;

/* Three planes of signed 16-bit samples, each a separate 64-byte aligned block. */
typedef struct sorvane_yuv_image {
    sorvane_yuv_plane luma;
    sorvane_yuv_plane cb;
    sorvane_yuv_plane cr;
    size_t width;
    size_t height;
    int16_t *components[3];
    size_t strides[3];
    unsigned bits;
} sorvane_yuv_image;

/* One plane of packed X2B10G10R10 words. */
typedef struct sorvane_rgb_image {
    uint32_t *rgb;
    size_t width;
    size_t height;
    size_t stride;
    size_t size;
    unsigned bits;
} sorvane_rgb_image;

/* Both allocators release what the record holds first and leave it zeroed on failure. */
SORVANE_API bool sorvane_yuv_image_alloc(sorvane_yuv_image *img, size_t width, size_t height,
                                         unsigned luma_sub, unsigned cb_sub, unsigned cr_sub);
SORVANE_API void sorvane_yuv_image_free(sorvane_yuv_image *img);
SORVANE_API bool sorvane_rgb_image_alloc(sorvane_rgb_image *img, size_t width, size_t height);
SORVANE_API void sorvane_rgb_image_free(sorvane_rgb_image *img);

SORVANE_END_DECLS

#endif
