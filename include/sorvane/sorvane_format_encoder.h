#ifndef SORVANE_SORVANE_FORMAT_ENCODER_H
#define SORVANE_SORVANE_FORMAT_ENCODER_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "sorvane/export.h"
#include "sorvane/sorvane_encoder.h"
#include "sorvane/sorvane_format_common.h"

SORVANE_BEGIN_DECLS

/* The frame encoder codes one picture at a time into a frame that carries its own
 * parameters and checksums. The codec objects start the library themselves (sorvane_init);
 * nothing needs calling first.
 *
 * Start from sorvane_format_encoder_options_default(), set format, width and height, and
 * change what should differ: a zero-filled record is not a valid set of options.
 *
 * The caller's planes: the packed formats take one plane of 32-bit words; the others three
 * planes, luma (or G) first, at the full width for 4:4:4 and half of it, rounded up, for
 * the chroma of 4:2:2. An 8-bit sample is one byte; a 10- or 12-bit sample is one uint16_t
 * in the machine's byte order (little-endian on x86-64), the value in its low bits and the
 * bits above them zero. The 4:2:0 layouts take chroma planes of half the height too,
 * rounded up.
 *
 * Any width and height from 1 to SORVANE_FORMAT_MAX_DIMENSION code. A width that the precinct
 * does not divide is coded padded on the right to whole precincts, each row's last sample
 * repeated, and the frame says which part is the picture: decoders of this library give
 * that part (as the header probe reports it), readers that do not know the size chunk the
 * padded picture. */
typedef struct sorvane_format_encoder_options {
    sorvane_format_format format;
    unsigned width;
    unsigned height;
    unsigned precinct_samples;     /* luma samples per precinct, a power of two */
    unsigned decomposition_levels; /* of the luma component */
    unsigned slice_height;         /* lines per slice: 1, 2, 4, 8 or 16 */
    /* 0 means 1; more than there are slices are not started. Untuned frames depend on it
     * (each thread's run of slices is one range of the rate control), tuned ones do not; no
     * more workers code at once than the process may use processors. */
    unsigned threads;
    sorvane_format_ratio sample_aspect_ratio;
    sorvane_format_ratio frame_rate;
    /* CBR: every slice is coded as finely as its share of the budget allows, losslessly
     * where the share holds it. MINIMUM_QUANT: the same, but never finer than q below says,
     * so that plain pictures take fewer bytes than the budget. */
    sorvane_encoder_rate_allocation_style rate_control;
    /* With MINIMUM_QUANT, under every tuning: no band is quantised finer than table q (the
     * last table when q is past the end) gives it; 0 is the finest table. */
    unsigned q;
    unsigned filter; /* slice-boundary filter level 0 to 3 */
} sorvane_format_encoder_options;

typedef struct sorvane_format_encoder sorvane_format_encoder;
typedef sorvane_format_encoder *sorvane_format_encoder_t;

/* The budget the program and the elements give a frame when none is asked for, as a fraction
 * of the raw picture's size at its bit depth. */
#define SORVANE_FORMAT_ENCODER_DEFAULT_RATE 0.5

/* The settings the program and the elements code with unless told otherwise: precincts of
 * 128 luma samples, 5 decomposition levels, slices of 8 lines, 1 thread, CBR, q 0, no slice
 * filter, aspect ratio and frame rate unknown (the frames then say 1:1 and 24000/1001).
 * Format and size are left unknown (SORVANE_FMT_UNKNOWN, 0 x 0) for the caller to set. */
SORVANE_API sorvane_format_encoder_options sorvane_format_encoder_options_default(void);

/* The header size of the frames an encoder with these options writes, which a frame's byte
 * budget must exceed: sorvane_format_header_size of its slices, and 16 bytes more when the
 * width is padded. 0 for a zero height or slice height. */
SORVANE_API size_t sorvane_format_encoder_header_size(const sorvane_format_encoder_options *opts);

SORVANE_API sorvane_format_encoder_t
sorvane_format_encoder_new(const sorvane_format_encoder_options *opts);
SORVANE_API void sorvane_format_encoder_free(sorvane_format_encoder_t enc);
/* Starts coding one picture into buffer; components are the caller's planes (one for the
 * packed formats, else three) and strides their bytes per row. buffer_size is the frame's
 * byte budget: the frame is never longer, and the smaller it is the coarser the coding.
 * False when the buffer cannot hold the header. Planes and buffer stay untouched until the
 * wait returns. */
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

/* How the frame encoder shares a frame's budget out and chooses its quantisation.
 * - SORVANE_FORMAT_ENCODER_TUNE_DEFAULT: each slice gets an equal share of its worker's part
 *   of the budget and is searched on its own, starting near where the slice before it
 *   settled (the coding of sorvane_format_encoder_new, byte for byte).
 * - SORVANE_FORMAT_ENCODER_TUNE_PSNR: chooses the shift of every band of every line record
 *   to lower the picture's squared error most for the frame's budget. Every band of every
 *   slice is priced at each of its 15 shifts: the exact bytes it codes to, and the squared
 *   error the shift leaves in its samples as the decoder reconstructs them, weighted by the
 *   band's gain (the error its samples make in the picture through the inverse transform;
 *   for pictures given as R, G and B, also through the inverse colour transform). Then the
 *   frame takes, across all its slices, the finer shifts that remove the most error per
 *   byte, down to one slope, until the budget is spent; slices get the bytes where they
 *   lower the error most rather than equal shares. Then, at the shift each band took and
 *   the one finer, each precinct of 8 samples or more is priced one to three widths
 *   narrower, its samples beyond the narrower width's ends set to the end they are beyond,
 *   and takes the width that gains most where the bytes saved (its data, and the width
 *   codes on both sides with the neighbours as they are unclipped) are worth more at that
 *   slope than the error added; then the frame chooses again. A frame's coding depends on
 *   nothing before it. The encoder keeps every slice's transform (about one frame of 16-bit
 *   samples) and its prices (a few hundred bytes per band line) from its first tuned frame
 *   on. The frames are the same for every thread count and kernel set, and any decoder
 *   reads them.
 * - SORVANE_FORMAT_ENCODER_TUNE_PSNR_FAST: the same, but only the luma bands' precincts of
 *   16 samples or more are priced clipped, and only at the shift each band took, where most of
 *   what clipping gains lies for the least work; at about 1.3 times the speed of
 *   SORVANE_FORMAT_ENCODER_TUNE_PSNR, for a little more error in luma and a little less in
 *   chroma. */
typedef enum sorvane_format_encoder_tune {
    SORVANE_FORMAT_ENCODER_TUNE_DEFAULT = 0,
    SORVANE_FORMAT_ENCODER_TUNE_PSNR = 1,
    SORVANE_FORMAT_ENCODER_TUNE_PSNR_FAST = 2
} sorvane_format_encoder_tune;

typedef struct sorvane_format_encoder_tuning {
    sorvane_format_encoder_tune tune;
    /* With a tuned encoder: every slice keeps an equal share of the frame's budget, as a
     * channel that sends slices as they are coded needs, and its bands share that out as the
     * frame's would. */
    bool fixed_slice_budgets;
} sorvane_format_encoder_tuning;

/* Sets how the frames started after this call are coded; not while a frame is in flight.
 * False, with a message, for an unknown tune or when the memory it needs cannot be had (the
 * encoder then keeps its previous tuning). */
SORVANE_API bool sorvane_format_encoder_set_tuning(sorvane_format_encoder_t enc,
                                                   const sorvane_format_encoder_tuning *tuning);

/* Where the chroma samples of a 4:2:0 source sit against its luma samples, which the frames
 * carry for a decoder's caller to hand on (y4m's C420jpeg, C420mpeg2 and C420paldv). The
 * samples are coded the same whatever the siting. */
typedef enum sorvane_format_chroma_siting {
    /* Between the luma samples both ways; frames say nothing, as before there was a choice. */
    SORVANE_FORMAT_CHROMA_CENTER = 0,
    /* With the first luma sample of a pair horizontally, between lines vertically. */
    SORVANE_FORMAT_CHROMA_LEFT = 1,
    /* With the first luma sample of a pair both ways. */
    SORVANE_FORMAT_CHROMA_TOP_LEFT = 2
} sorvane_format_chroma_siting;

/* Sets the siting the frames started after this call say; not while a frame is in flight.
 * Other than SORVANE_FORMAT_CHROMA_CENTER, the frames carry it in 9 more header bytes (see
 * sorvane_format_encoder_frame_header_size). False for an encoder of a layout that is not
 * 4:2:0 (unless siting is SORVANE_FORMAT_CHROMA_CENTER) or an unknown siting. */
SORVANE_API bool sorvane_format_encoder_set_chroma_siting(sorvane_format_encoder_t enc,
                                                          sorvane_format_chroma_siting siting);
/* The fewest bytes in which frames of the options, the tuning (null: the default) and the
 * 4:2:0 chroma siting code: their header and the least each slice takes, which does not
 * depend on the samples. Found by coding a picture of noise at budgets from the header's size
 * up, without logging the trial frames that do not fit (the rest of the process logs as
 * before), so meant for a caller setting up, once per picture size. 0 when the settings are
 * refused or no frame up to 4 GiB codes. */
SORVANE_API size_t sorvane_format_encoder_least_frame_size(
    const sorvane_format_encoder_options *opts, const sorvane_format_encoder_tuning *tuning,
    sorvane_format_chroma_siting siting);
/* The header bytes of the frames this encoder codes now: sorvane_format_encoder_header_size
 * of its options and what its chroma siting adds. */
SORVANE_API size_t sorvane_format_encoder_frame_header_size(sorvane_format_encoder_t enc);

SORVANE_END_DECLS

#endif
