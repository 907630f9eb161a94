#ifndef SORVANE_RATE_ALLOCATOR_H
#define SORVANE_RATE_ALLOCATOR_H

#include <stdint.h>

#include "sorvane/export.h"
#include "sorvane/range.h"
#include "sorvane/sorvane_common.h"

SORVANE_BEGIN_DECLS

#define SORVANE_RATE_MAX_BANDS 8
#define SORVANE_RATE_DEFAULT_TABLES 16

/* One quantisation table: the right shift of every band, indexed [line][component][band].
 * Entries are clamped to 0..14 when a table is loaded. */
typedef struct sorvane_rate_allocator_quant {
    int8_t quant[SORVANE_MAX_LINES][SORVANE_MAX_COMPONENTS][SORVANE_RATE_MAX_BANDS];
} sorvane_rate_allocator_quant;

typedef struct sorvane_rate_allocator sorvane_rate_allocator;
typedef sorvane_rate_allocator *sorvane_rate_allocator_t;

/* quant may be null for the default list of the group height (lines 1, 2, 4, 8 or 16). */
SORVANE_API sorvane_rate_allocator_t
sorvane_rate_allocator_new(uint32_t pixels_per_precinct, uint32_t samples_per_line, uint32_t lines,
                           const sorvane_component *components, uint32_t num_components,
                           const sorvane_rate_allocator_quant *quant, uint32_t num_quant);
SORVANE_API void sorvane_rate_allocator_free(sorvane_rate_allocator_t ra);
SORVANE_API void sorvane_rate_allocator_set_quant(sorvane_rate_allocator_t ra,
                                                  const sorvane_rate_allocator_quant *quant,
                                                  uint32_t num_quant);
/* The lowest table a search starts at; -1 removes the floor. */
SORVANE_API void sorvane_rate_allocator_minimum_quant(sorvane_rate_allocator_t ra, int32_t q);
/* Measures one line of one component at shift 0; returns the bytes of its samples. */
SORVANE_API uint32_t
sorvane_rate_allocator_study_component_line(sorvane_rate_allocator_t ra, uint32_t component,
                                            uint32_t line, const sorvane_wavelet_buffer *buffer);
/* Chooses every band's shift and every precinct's width for the transformed group so that
 * its sample data and width codes fit target_buffer_size bytes. */
SORVANE_API void sorvane_rate_allocator_study_lines(sorvane_rate_allocator_t ra,
                                                    const sorvane_wavelet_buffer *buffers,
                                                    uint32_t target_buffer_size);
SORVANE_API uint32_t sorvane_rate_allocator_quant_factor(sorvane_rate_allocator_t ra,
                                                         uint32_t component, uint32_t line,
                                                         uint32_t band);
SORVANE_API uint32_t sorvane_rate_allocator_bits(sorvane_rate_allocator_t ra, uint32_t component,
                                                 uint32_t line, uint32_t precinct, uint32_t band);
SORVANE_API const sorvane_precinct_range_level *
sorvane_rate_allocator_precincts(sorvane_rate_allocator_t ra, uint32_t component, uint32_t line,
                                 uint32_t band);

SORVANE_END_DECLS

#endif
