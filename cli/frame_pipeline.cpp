/*
 * Calls the stages in the order read, finish, start, write, alternating between two slots, so that
 * the codec has work during both reading and writing.
 */
#include "frame_pipeline.h"

#include <optional>

namespace cli
{

void run_frame_pipeline(const frame_stages &stages)
{
    unsigned slot = 0;
    std::optional<unsigned> in_flight;
    for (;;) {
        const frame_read got = stages.read(slot);
        if (got == frame_read::end)
            break;
        if (got == frame_read::skipped)
            continue;
        std::optional<unsigned> finished;
        if (in_flight) {
            const unsigned done = *in_flight;
            // Cleared before finish, so that a frame that fails there is not finished again after
            // the loop.
            in_flight.reset();
            if (!stages.finish(done))
                break;
            finished = done;
        }
        // The new frame is coded while the one before it is written.
        const frame_start started = stages.start(slot);
        if (started == frame_start::started)
            in_flight = slot;
        const bool written = !finished || stages.write(*finished);
        // Tested after the write, so the frame already finished is still written when the new one
        // is refused.
        if (started == frame_start::stopped || !written)
            break;
        if (started == frame_start::started)
            slot = (slot + 1) % pipeline_slots;
        stages.progress();
    }
    if (in_flight && stages.finish(*in_flight))
        stages.write(*in_flight);
}

} // namespace cli
