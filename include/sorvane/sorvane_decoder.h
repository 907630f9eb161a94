#ifndef SORVANE_SORVANE_DECODER_H
#define SORVANE_SORVANE_DECODER_H

#include <stddef.h>
#include <stdint.h>

#include "sorvane/export.h"
#include "sorvane/sorvane_common.h"

SORVANE_BEGIN_DECLS

typedef struct sorvane_decoder_options {
    uint32_t precinct_samples;
} sorvane_decoder_options;

typedef struct sorvane_decoder sorvane_decoder;
typedef sorvane_decoder *sorvane_decoder_t;

/* The geometry must equal the encoder's; the payload does not carry it. */
SORVANE_API sorvane_decoder_t sorvane_decoder_new(uint32_t samples, uint32_t lines,
                                                  const sorvane_component *components,
                                                  uint32_t num_components,
                                                  const sorvane_decoder_options *opts);
SORVANE_API void sorvane_decoder_free(sorvane_decoder_t ll);
SORVANE_API uint32_t sorvane_decoder_get_precinct_samples(sorvane_decoder_t dec);
/* Decodes one group payload and returns the bytes it consumed. Reads are bounded only by
 * what the codes describe, so use it on trusted payloads. */
SORVANE_API size_t sorvane_decoder_process(sorvane_decoder_t ll, const uint8_t *encoder_buffer_,
                                           int16_t *const *component_buffers,
                                           const size_t *component_strides);
/* As sorvane_decoder_process, but never reads past encoded_size bytes: returns 0 for a
 * payload that is truncated or codes a width above 16. */
SORVANE_API size_t sorvane_decoder_process_bounded(sorvane_decoder_t ll,
                                                   const uint8_t *encoder_buffer_,
                                                   size_t encoded_size,
                                                   int16_t *const *component_buffers,
                                                   const size_t *component_strides);

SORVANE_END_DECLS

#endif
