// What the tests may see of the frame encoder's workers.
#ifndef SORVANE_LIB_FRAME_ENCODER_INTERNAL_H
#define SORVANE_LIB_FRAME_ENCODER_INTERNAL_H

#include "sorvane/sorvane_format_encoder.h"
#include "tuning.h"

namespace sorvane
{

// Whether a worker whose range is done may code slices of other ranges (the default); call
// it between frames.
void format_encoder_share_slices(sorvane_format_encoder_t enc, bool share);

// Whether a worker whose slice must wait for the search of the slice before leaves it at
// once, rather than only when the range's searches stall or the workers outnumber the
// processors, and every search waits a moment first (the first range's until the slice
// after it is left), so that slices are left however the threads get processors; call it
// between frames.
void format_encoder_leave_slices(sorvane_format_encoder_t enc, bool leave);

// How many slices of the last frame were coded by a worker other than their range's own.
unsigned format_encoder_slices_shared(sorvane_format_encoder_t enc);

// How many slices of the last frame their taker left, transformed, for the worker searching
// the slice before to finish.
unsigned format_encoder_slices_left(sorvane_format_encoder_t enc);

// The tuning, once one has been set; null before.
const tuning *format_encoder_tuning(sorvane_format_encoder_t enc);

} // namespace sorvane

#endif
