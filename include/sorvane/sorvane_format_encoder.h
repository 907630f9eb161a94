#ifndef SORVANE_SORVANE_FORMAT_ENCODER_H
#define SORVANE_SORVANE_FORMAT_ENCODER_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "sorvane/export.h"
#include "sorvane/sorvane_encoder.h"
#include "sorvane/sorvane_format_common.h"

SORVANE_BEGIN_DECLS

typedef struct sorvane_format_encoder_options {
    sorvane_format_format format;
    unsigned width;
    unsigned height;
    unsigned precinct_samples;     /* luma samples per precinct, a power of two */
    unsigned decomposition_levels; /* of the luma component */
    unsigned slice_height;         /* lines per slice: 1, 2, 4, 8 or 16 */
    unsigned threads;              /* 0 means 1; more than there are slices are not started */
    sorvane_format_ratio sample_aspect_ratio;
    sorvane_format_ratio frame_rate;
    sorvane_encoder_rate_allocation_style rate_control;
    unsigned q;
    unsigned filter; /* slice-boundary filter level 0 to 3 */
} sorvane_format_encoder_options;

typedef struct sorvane_format_encoder sorvane_format_encoder;
typedef sorvane_format_encoder *sorvane_format_encoder_t;

SORVANE_API sorvane_format_encoder_t
sorvane_format_encoder_new(const sorvane_format_encoder_options *opts);
SORVANE_API void sorvane_format_encoder_free(sorvane_format_encoder_t enc);
/* Starts coding one picture into buffer; components are the caller's planes (one for the
 * packed formats, else three) and strides their bytes per row. False when the buffer cannot
 * hold the header. Planes and buffer stay untouched until the wait returns. */
SORVANE_API bool sorvane_format_encoder_process_frame_async(sorvane_format_encoder_t enc,
                                                            const uint8_t *const *components,
                                                            const size_t *strides, uint8_t *buffer,
                                                            size_t buffer_size);
/* The frame's length, or 0 when a slice could not be coded within its share of the
 * budget (the frame is then not decodable). */
SORVANE_API size_t sorvane_format_encoder_process_frame_wait(sorvane_format_encoder_t enc);
SORVANE_API size_t sorvane_format_encoder_process_frame(sorvane_format_encoder_t enc,
                                                        const uint8_t *const *components,
                                                        const size_t *strides, uint8_t *buffer,
                                                        size_t buffer_size);

SORVANE_END_DECLS

#endif
