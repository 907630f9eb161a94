#ifndef SORVANE_SORVANE_ENCODER_H
#define SORVANE_SORVANE_ENCODER_H

#include <stddef.h>
#include <stdint.h>

#include "sorvane/export.h"
#include "sorvane/sorvane_common.h"

SORVANE_BEGIN_DECLS

typedef enum sorvane_encoder_rate_allocation_style {
    SORVANE_ENCODER_RATE_ALLOCATION_CBR = 0,
    SORVANE_ENCODER_RATE_ALLOCATION_MINIMUM_QUANT = 1,
    SORVANE_ENCODER_RATE_ALLOCATION_DUMMY = 2147483647
} sorvane_encoder_rate_allocation_style;

typedef struct sorvane_encoder_options {
    uint32_t precinct_samples; /* input samples per precinct, a power of two */
    sorvane_encoder_rate_allocation_style rate_control;
    uint32_t q; /* with MINIMUM_QUANT, the lowest quantisation table of every group */
} sorvane_encoder_options;

typedef struct sorvane_encoder sorvane_encoder;
typedef sorvane_encoder *sorvane_encoder_t;

/* Codes groups of lines (1, 2, 4, 8 or 16) of up to three components. */
SORVANE_API sorvane_encoder_t sorvane_encoder_new(uint32_t samples, uint32_t lines,
                                                  const sorvane_component *components,
                                                  uint32_t num_components,
                                                  const sorvane_encoder_options *opts);
SORVANE_API void sorvane_encoder_free(sorvane_encoder_t ll);
/* Bytes of quantiser nibbles every payload starts with; a buffer must be larger. */
SORVANE_API size_t sorvane_encoder_line_overhead(sorvane_encoder_t ll);
/* Codes one group into at most encoded_buffer_size bytes and returns the payload size, or 0
 * when the buffer cannot hold even the smallest coding of the group. The rows are
 * overwritten by the vertical transform. Strides are in bytes. */
SORVANE_API size_t sorvane_encoder_process(sorvane_encoder_t ll, uint8_t *encoded_buffer,
                                           size_t encoded_buffer_size,
                                           int16_t *const *component_buffers,
                                           const size_t *component_strides);

SORVANE_END_DECLS

#endif
