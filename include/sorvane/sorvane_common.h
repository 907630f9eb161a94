/*
 * Gives the encoder, decoder and rate allocator their common limits, component description and
 * table of wavelet row pointers. sorvane_init prepares the kernels for the whole process, while
 * each set of row pointers is allocated and freed by a pair of calls.
 */
#ifndef SORVANE_SORVANE_COMMON_H
#define SORVANE_SORVANE_COMMON_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "sorvane/export.h"

SORVANE_BEGIN_DECLS

#define SORVANE_MAX_LINES 16
#define SORVANE_MAX_LEVELS 7
#define SORVANE_MAX_COMPONENTS 3

typedef struct sorvane_component {
    /* A shift of 1 halves the line: 1920 samples become 960. */
    uint32_t decimation;           /* horizontal subsampling shift, 0 or 1 */
    uint32_t decomposition_levels; /* horizontal levels of line 0, 1 to 7 */
} sorvane_component;

typedef struct sorvane_wavelet_buffer {
    int16_t *lp[SORVANE_MAX_LINES][SORVANE_MAX_LEVELS];
    int16_t *hp[SORVANE_MAX_LINES][SORVANE_MAX_LEVELS];
} sorvane_wavelet_buffer;

/* Fills the kernel table once per process; safe from any number of threads. */
SORVANE_API void sorvane_init(void);

SORVANE_API void sorvane_common_set_component_levels(uint32_t levels[SORVANE_MAX_LINES],
                                                     uint32_t lines, uint32_t ll_levels);
SORVANE_API bool sorvane_common_allocate_buffers(sorvane_wavelet_buffer *buffers,
                                                 size_t full_samples, uint32_t lines,
                                                 const sorvane_component *components,
                                                 uint32_t num_components);
/* num_components must equal the count given at allocation: buffers is a plain array that does not
   store its own length. */
SORVANE_API void sorvane_common_free_buffers(sorvane_wavelet_buffer *buffers,
                                             uint32_t num_components);

SORVANE_END_DECLS

#endif
