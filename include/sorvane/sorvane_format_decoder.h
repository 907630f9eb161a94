#ifndef SORVANE_SORVANE_FORMAT_DECODER_H
#define SORVANE_SORVANE_FORMAT_DECODER_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "sorvane/export.h"
#include "sorvane/sorvane_format_common.h"

SORVANE_BEGIN_DECLS

typedef struct sorvane_format_decoder_options {
    sorvane_format_format format; /* the layout the caller wants */
    unsigned threads;             /* 0 means 1 */
} sorvane_format_decoder_options;

typedef struct sorvane_format_decoder sorvane_format_decoder;
typedef sorvane_format_decoder *sorvane_format_decoder_t;

/* One thread, and the format left unknown (SORVANE_FMT_UNKNOWN) for the caller to set: the
 * layout the frames were coded from, as the header probe gives it, or one the decoder can
 * convert them to. The planes are laid out as the frame encoder takes them. */
SORVANE_API sorvane_format_decoder_options sorvane_format_decoder_options_default(void);

/* Reads a frame's parameters without a decoder; a header cut short still gives what it
 * holds. True when a pixel format results. width and height are those of the picture the
 * decoder gives, which for a frame coded padded is the picture before padding (see
 * sorvane_format_encoder_options); false, with a message, when the frame's size chunk does
 * not fit its coded size. */
SORVANE_API bool sorvane_format_decoder_parse_header(sorvane_format_decoder_frame_params *params,
                                                     const uint8_t *buffer, size_t buffer_size);
/* What sorvane_format_decoder_parse_header gives, and besides: the layout the frame was coded
 * from, which a decoder created for it gives back (a 4:2:0 layout for frames that say they
 * come from 4:2:0, where params.format is the 4:2:2 layout they are coded as), and the size
 * the slices code (the width padded to whole precincts). */
typedef struct sorvane_format_decoder_frame_info {
    sorvane_format_decoder_frame_params params;
    sorvane_format_format source_format;
    unsigned coded_width;
    unsigned coded_height;
} sorvane_format_decoder_frame_info;

/* As sorvane_format_decoder_parse_header; true when params.format and source_format are
 * formats. */
SORVANE_API bool sorvane_format_decoder_parse_header_info(sorvane_format_decoder_frame_info *info,
                                                          const uint8_t *buffer,
                                                          size_t buffer_size);
/* The chroma siting a frame's header says (a sorvane_format_chroma_siting of
 * sorvane/sorvane_format_encoder.h: SORVANE_FORMAT_CHROMA_CENTER for frames that say none),
 * or -1 when the header cannot be read. */
SORVANE_API int sorvane_format_decoder_parse_chroma_siting(const uint8_t *buffer,
                                                           size_t buffer_size);
SORVANE_API sorvane_format_decoder_t
sorvane_format_decoder_new(const sorvane_format_decoder_options *opts);
SORVANE_API void sorvane_format_decoder_free(sorvane_format_decoder_t dec);
/* Checks the frame and starts decoding it into the caller's planes, which must hold the
 * picture the header describes (probe it first). False when the header is rejected or the
 * frame cannot be decoded to the requested format. */
SORVANE_API bool sorvane_format_decoder_process_frame_async(sorvane_format_decoder_t dec,
                                                            const uint8_t *encoded_buffer,
                                                            size_t encoded_buffer_size,
                                                            uint8_t *const *components,
                                                            const size_t *component_strides);
SORVANE_API bool sorvane_format_decoder_process_frame_wait(sorvane_format_decoder_t dec);
SORVANE_API bool sorvane_format_decoder_process_frame(sorvane_format_decoder_t dec,
                                                      const uint8_t *encoded_buffer,
                                                      size_t encoded_buffer_size,
                                                      uint8_t *const *components,
                                                      const size_t *component_strides);
/* Slices of the last frame that failed their checks or did not decode; their rows hold
 * mid-level samples. Valid after the wait. */
SORVANE_API unsigned sorvane_format_decoder_damaged_slices(sorvane_format_decoder_t dec);

SORVANE_END_DECLS

#endif
