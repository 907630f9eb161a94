#ifndef SORVANE_TIFF_H
#define SORVANE_TIFF_H

#include <stdbool.h>
#include <stdint.h>

#include "sorvane/export.h"

SORVANE_BEGIN_DECLS

/* Reads an uncompressed, chunky, 16-bit RGB TIFF of either byte order into packed
 * X2B10G10R10 words (each sample >> 6, both top bits set), rows tightly packed.
 * The outputs are set to null, 0, 0 first; on success the pixels come from
 * sorvane_malloc and belong to the caller. Every other file is refused without a
 * message, as is one whose strips or tables reach past its end or leave rows uncovered. */
SORVANE_API bool sorvane_tiff_load_image_a2bgr10(const char *path, uint32_t **pixels,
                                                 uint32_t *out_width, uint32_t *out_height);

SORVANE_END_DECLS

#endif
