#ifndef SORVANE_MEMORY_H
#define SORVANE_MEMORY_H

#include <stddef.h>

#include "sorvane/export.h"

SORVANE_BEGIN_DECLS

/* 64-byte aligned blocks; release with sorvane_free. Null on failure or when
 * the size plus the 72-byte header would overflow. */
SORVANE_API void *sorvane_malloc(size_t size);
SORVANE_API void *sorvane_calloc(size_t elem_size, size_t size);
SORVANE_API void sorvane_free(void *ptr);

SORVANE_END_DECLS

#endif
