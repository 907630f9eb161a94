#ifndef SORVANE_KPNG_H
#define SORVANE_KPNG_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "sorvane/export.h"

SORVANE_BEGIN_DECLS

/* PNG files of every colour type and depth, plain or Adam7, read into packed pixels:
 * ARGB8 (A bits 24-31, R 16-23, G 8-15, B 0-7), ARGB16 (A bits 48-63, R 32-47,
 * G 16-31, B 0-15) or A2BGR10 (R bits 0-9, G 10-19, B 20-29, alpha 3 in bits 30-31).
 * Rows are tightly packed. The outputs are set to null, 0, 0 first; on success the
 * pixels come from the malloc hook and belong to the caller. Failures log
 * "[KPNG]: Error in line %d.\n" with a number naming the fault. */
SORVANE_API bool sorvane_kpng_load_image_argb(const char *path, uint32_t **pixels, uint32_t *width,
                                              uint32_t *height);
SORVANE_API bool sorvane_kpng_load_image_argb16(const char *path, uint64_t **pixels,
                                                uint32_t *width, uint32_t *height);
SORVANE_API bool sorvane_kpng_load_image_a2bgr10(const char *path, uint32_t **pixels,
                                                 uint32_t *width, uint32_t *height);

/* Writes the signature, IHDR, one IDAT and IEND. pitch is the distance between input
 * rows in bytes; compression is the zlib level 0 to 9, and any level above 0 also
 * chooses a row filter per row. A file left incomplete by a failure is removed. */
SORVANE_API bool sorvane_kpng_save_image_argb(const char *path, const uint32_t *pixels,
                                              uint32_t width, uint32_t height, size_t pitch,
                                              int compression);
SORVANE_API bool sorvane_kpng_save_image_argb16(const char *path, const uint64_t *pixels,
                                                uint32_t width, uint32_t height, size_t pitch,
                                                int compression);
SORVANE_API bool sorvane_kpng_save_image_a2bgr10(const char *path, const uint32_t *pixels,
                                                 uint32_t width, uint32_t height, size_t pitch,
                                                 int compression);
/* Bytes B, G, R per pixel; written as 8-bit RGB. */
SORVANE_API bool sorvane_kpng_save_image_bgr24(const char *path, const uint8_t *pixels,
                                               uint32_t width, uint32_t height, size_t pitch,
                                               int compression);

/* Process-wide allocation hooks for every buffer of the reader and writer, the loaded
 * images included. They start as sorvane_malloc, sorvane_calloc and sorvane_free; a
 * null argument restores that default. Change them only while no load or save runs. */
typedef void *(*sorvane_kpng_malloc_fn)(size_t size);
typedef void *(*sorvane_kpng_calloc_fn)(size_t count, size_t size);
typedef void (*sorvane_kpng_free_fn)(void *ptr);
SORVANE_API void sorvane_kpng_set_malloc(sorvane_kpng_malloc_fn fn);
SORVANE_API void sorvane_kpng_set_calloc(sorvane_kpng_calloc_fn fn);
SORVANE_API void sorvane_kpng_set_free(sorvane_kpng_free_fn fn);

SORVANE_END_DECLS

#endif
