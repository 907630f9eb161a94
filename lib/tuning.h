// The frame encoder's tuned coding. Every band of every slice is priced at every shift,
// each band's choices reduced to its convex hull of bytes against weighted error; the frame
// takes, over all slices, the steps that remove the most error per byte until its budget is
// spent, and each slice is then coded with its shifts into its place in the payload. The
// frame encoder's workers do the work of a frame together; all the tuning holds is made
// when the tuning is set, in one block.
#ifndef SORVANE_LIB_TUNING_H
#define SORVANE_LIB_TUNING_H

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "encoder_stages.h"
#include "sorvane/image.h"
#include "sorvane/sorvane_encoder.h"
#include "sorvane/sorvane_format_common.h"

namespace sorvane
{

struct tuning;

// What the tuning is made for: the frame's slices and workers, and ll, a line encoder of
// the slices' geometry to measure them by.
struct tuning_geometry {
    sorvane_encoder_t ll;
    const sorvane_component *components; // three
    unsigned num_components;
    sorvane_format_format format;
    uint32_t width, slice_height, slices, workers;
};

// Null after a message when its memory cannot be had.
tuning *tuning_new(const tuning_geometry &g);
void tuning_free(tuning *t);

// Which bands have their precincts clipped where that pays (none without components), and
// whether each slice keeps to an equal share of the budget; call it between frames.
void tuning_configure(tuning *t, clip_reach clip, bool fixed_budgets);

// Sets a frame going, to be coded into payload (region bytes) with its slice table at table
// by the first workers workers.
void tuning_start(tuning *t, uint8_t *payload, uint8_t *table, uint64_t region, unsigned workers);

// Gives slice k's picture, converted and filtered, to the worker it was made for.
using tuning_prepare = const sorvane_yuv_image &(*)(void *worker, unsigned k);

// Worker i's part of the frame, with its line encoder enc; span is how long a wait watches
// before it sleeps. Every worker of the frame calls it once.
void tuning_work(tuning *t, unsigned i, sorvane_encoder_t enc, tuning_prepare prepare, void *worker,
                 std::chrono::microseconds span);

// After the frame: whether it failed (with a message) and its payload's bytes.
bool tuning_failed(const tuning *t);
uint64_t tuning_length(const tuning *t);

// After a coded frame, for checks of the prices: slice k's bytes as priced and as coded
// (with its checksum), and the squared error that the chosen shifts leave in the samples of
// each component as priced (through the inverse transform's gains, without the weights
// between components).
uint64_t tuning_priced_bytes(const tuning *t, unsigned k);
uint32_t tuning_coded_bytes(const tuning *t, unsigned k);
void tuning_priced_errors(const tuning *t, double *errors);

} // namespace sorvane

#endif
