#ifndef SORVANE_RANGE_H
#define SORVANE_RANGE_H

#include <stdint.h>

#include "sorvane/export.h"

SORVANE_BEGIN_DECLS

typedef struct sorvane_precinct_range_level {
    int16_t lo;           /* min(0, smallest sample) */
    int16_t hi;           /* max(0, largest sample) */
    uint16_t bytes_total; /* packed size at bits */
    uint16_t bits;        /* two's-complement width, 0 to 16 */
} sorvane_precinct_range_level;

/* Fills lo and hi of each of the precincts of step contiguous samples. */
SORVANE_API void sorvane_ranges_min_max(sorvane_precinct_range_level *ranges, const int16_t *src,
                                        uint32_t precincts, uint32_t step);

SORVANE_API void sorvane_range_min_max_line_8_c(sorvane_precinct_range_level *ranges,
                                                const int16_t *src, uint32_t precincts,
                                                uint32_t step);
SORVANE_API void sorvane_range_min_max_line_4_c(sorvane_precinct_range_level *ranges,
                                                const int16_t *src, uint32_t precincts);

SORVANE_END_DECLS

#endif
