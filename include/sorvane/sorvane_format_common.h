#ifndef SORVANE_SORVANE_FORMAT_COMMON_H
#define SORVANE_SORVANE_FORMAT_COMMON_H

#include <stddef.h>
#include <stdint.h>

#include "sorvane/export.h"

SORVANE_BEGIN_DECLS

typedef enum sorvane_format_format {
    SORVANE_FMT_UNKNOWN = 0,
    SORVANE_FMT_X2B10G10R10 = 1, /* packed: R bits 0-9, G 10-19, B 20-29 */
    SORVANE_FMT_X8R8G8B8 = 2,    /* packed: B bits 0-7, G 8-15, R 16-23 */
    SORVANE_FMT_GBRP8 = 3,
    SORVANE_FMT_GBRP10 = 4,
    SORVANE_FMT_YCBCR12_BT709_444 = 5,
    SORVANE_FMT_YCBCR12_BT709_422 = 6,
    SORVANE_FMT_YCBCR12_BT601_444 = 7,
    SORVANE_FMT_YCBCR12_BT601_422 = 8,
    SORVANE_FMT_YCBCR10_RCT_444 = 9,
    SORVANE_FMT_YCBCR10_RCT_422 = 10,
    SORVANE_FMT_YCBCR10_BT709_444 = 11,
    SORVANE_FMT_YCBCR10_BT709_422 = 12,
    SORVANE_FMT_YCBCR10_BT601_444 = 13,
    SORVANE_FMT_YCBCR10_BT601_422 = 14,
    SORVANE_FMT_YCBCR8_RCT_444 = 15,
    SORVANE_FMT_YCBCR8_RCT_422 = 16,
    SORVANE_FMT_YCBCR8_BT709_444 = 17,
    SORVANE_FMT_YCBCR8_BT709_422 = 18,
    SORVANE_FMT_YCBCR8_BT601_444 = 19,
    SORVANE_FMT_YCBCR8_BT601_422 = 20,
    /* 4:2:0: chroma planes half as wide and half as high (ceil(width / 2) by
     * ceil(height / 2)), a chroma sample standing for the luma samples of two lines. Coded as
     * 4:2:2 frames (a chroma line between two given ones interpolated, which a decoder drops)
     * that say they come from 4:2:0: decoders that know it give them back as 4:2:0, or as
     * 4:2:2 to a caller that asks for the 4:2:2 twin, and readers that do not as 4:2:2. */
    SORVANE_FMT_YCBCR12_BT709_420 = 21,
    SORVANE_FMT_YCBCR12_BT601_420 = 22,
    SORVANE_FMT_YCBCR10_BT709_420 = 23,
    SORVANE_FMT_YCBCR10_BT601_420 = 24,
    SORVANE_FMT_YCBCR8_BT709_420 = 25,
    SORVANE_FMT_YCBCR8_BT601_420 = 26,
    SORVANE_FMT_DUMMY = 2147483647
} sorvane_format_format;

/* The value is the frame header's colour code. */
typedef enum sorvane_yuv_transform {
    SORVANE_YUV_UNKNOWN = 0,
    SORVANE_YUV_RCT = 1,
    SORVANE_YUV_BT709 = 2,
    SORVANE_YUV_BT601 = 3,
    SORVANE_YUV_TRANSFORM_DUMMY = 2147483647
} sorvane_yuv_transform;

typedef struct sorvane_format_ratio {
    uint32_t num;
    uint32_t den;
} sorvane_format_ratio;

typedef struct sorvane_format_decoder_frame_params {
    sorvane_format_format format;
    unsigned width;
    unsigned height;
    sorvane_format_ratio sample_aspect_ratio;
    sorvane_format_ratio frame_rate;
    int64_t pts; /* -1 when the frame carries none */
} sorvane_format_decoder_frame_params;

/* The largest picture width and height a frame may describe. */
#define SORVANE_FORMAT_MAX_DIMENSION 16384u

/* The size of a frame's header, from its magic word to the header checksum, for a picture of
 * `slices` slices (its height divided by the slice height, rounded up): 73 bytes and 8 per
 * slice. The slices follow it, so a frame's byte budget must be larger. */
SORVANE_API size_t sorvane_format_header_size(uint32_t slices);

/* Names as "yuv422p10" (and "yuv420p", "yuv420p10", "yuv420p12"); the matrix "bt601" selects
 * BT.601, anything else BT.709. */
SORVANE_API sorvane_format_format sorvane_format_parse(const char *arg, const char *matrix);
SORVANE_API unsigned sorvane_format_to_subsample(sorvane_format_format fmt);
SORVANE_API unsigned sorvane_format_to_bpp(sorvane_format_format fmt);
SORVANE_API sorvane_yuv_transform sorvane_format_to_transform(sorvane_format_format fmt);
SORVANE_API unsigned sorvane_format_to_components(sorvane_format_format fmt);
SORVANE_API unsigned sorvane_format_to_bits(sorvane_format_format fmt);
/* 1 when the chroma planes have half as many lines as the picture (4:2:0), else 0: a right
 * shift of the height, rounding up. */
SORVANE_API unsigned sorvane_format_to_vertical_subsample(sorvane_format_format fmt);
/* The 4:2:2 layout a 4:2:0 one is coded as; any other format itself. */
SORVANE_API sorvane_format_format sorvane_format_to_coded(sorvane_format_format fmt);

SORVANE_API uint16_t sorvane_read16_be(const uint8_t *p);
SORVANE_API uint32_t sorvane_read32_be(const uint8_t *p);
SORVANE_API uint64_t sorvane_read64_be(const uint8_t *p);
SORVANE_API void sorvane_write16_be(uint8_t *p, uint16_t v);
SORVANE_API void sorvane_write32_be(uint8_t *p, uint32_t v);

SORVANE_END_DECLS

#endif
