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

/* Mean squared error and PSNR in decibels per component. */
typedef struct sorvane_yuv_psnr {
    struct {
        double luma;
        double cb;
        double cr;
    } mse;
    double luma;
    double cb;
    double cr;
} sorvane_yuv_psnr;

typedef struct sorvane_rgb_psnr {
    struct {
        double r;
        double g;
        double b;
    } mse;
    double r;
    double g;
    double b;
} sorvane_rgb_psnr;

/* The peak value is 2^bits - 1. Both fail (all outputs 0) when the widths or the
 * plane decimations differ; only the rows both images have are compared. */
SORVANE_API bool sorvane_yuv_image_psnr(sorvane_yuv_psnr *psnr, const sorvane_yuv_image *a,
                                        const sorvane_yuv_image *b, unsigned bits);
SORVANE_API bool sorvane_rgb_image_psnr(sorvane_rgb_psnr *psnr, const sorvane_rgb_image *a,
                                        const sorvane_rgb_image *b, unsigned bits);
/* Per channel 512 + 32 * (ref - res), clamped to 10 bits; out is (re)allocated. */
SORVANE_API bool sorvane_rgb_image_compute_error_image(sorvane_rgb_image *out,
                                                       const sorvane_rgb_image *ref,
                                                       const sorvane_rgb_image *res);

SORVANE_API double sorvane_image_component_mse_8(const uint8_t *a, const uint8_t *b,
                                                 size_t samples);
SORVANE_API double sorvane_image_component_mse_16(const uint16_t *a, const uint16_t *b,
                                                  size_t samples);
/* Mean of 8x8 block SSIMs at a step of 4; rows are exactly width samples apart. */
SORVANE_API double sorvane_image_component_ssim_8(const uint8_t *a, const uint8_t *b, size_t width,
                                                  size_t height);
SORVANE_API double sorvane_image_component_ssim_16(const uint16_t *a, const uint16_t *b,
                                                   size_t width, size_t height, unsigned bits);

/* Files: "png" or "tif" after the last dot selects the reader; pictures pass through packed
 * 10-bit RGB, and a planar image holds its RCT samples (4:4:4). Saving always writes PNG.
 * After a failed load the record is empty. */
SORVANE_API bool sorvane_yuv_image_load(const char *path, sorvane_yuv_image *img);
SORVANE_API bool sorvane_rgb_image_load(const char *path, sorvane_rgb_image *img);
SORVANE_API bool sorvane_yuv_image_save(const char *path, const sorvane_yuv_image *img);
SORVANE_API bool sorvane_rgb_image_save(const char *path, const sorvane_rgb_image *img);

SORVANE_END_DECLS

#endif
