/*
 * Runs a command's stage callbacks in a fixed order on one thread, and sums up and logs what the
 * run wrote. With two slots the calls go read 0, start 0, read 1, finish 0, start 1, write 0, read
 * 0. Reading and writing overlap the codec only if start returns before the frame is done.
 */
#include "frame_pipeline.h"

#include <cinttypes>
#include <cstdio>
#include <optional>

#include "sorvane/log.h"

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
        // The codec holds one frame at a time, so the earlier one is finished before the new one
        // starts. If finishing fails, the frame just read is dropped and nothing is left in
        // flight.
        if (in_flight) {
            const unsigned done = *in_flight;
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
        if (started == frame_start::stopped || !written)
            break;
        // Only a started frame occupies its slot; after a skipped one the same slot is read into
        // again.
        if (started == frame_start::started)
            slot = (slot + 1) % pipeline_slots;
        stages.progress();
    }
    // Reached with a frame in flight when reading ended or a write failed.
    if (in_flight && stages.finish(*in_flight))
        stages.write(*in_flight);
}

void run_totals::add(uint64_t frame_bytes, uint32_t width, uint32_t height,
                     sorvane_format_ratio rate)
{
    frames++;
    bytes += frame_bytes;
    pixels += uint64_t{width} * height;
    // At 30000/1001 a frame adds 1001/30000 s, about 0.0334. One frame without a rate clears
    // rate_known for the whole run.
    if (rate.num && rate.den)
        duration += static_cast<double>(rate.den) / rate.num;
    else
        rate_known = false;
}

void log_run_summary(const char *tag, const run_totals &t, int64_t start_ns, int64_t end_ns)
{
    const double seconds = static_cast<double>(end_ns - start_ns) / 1e9;
    if (!t.frames) {
        sorvane_log_printf(SORVANE_LOG_INFO, "%s: 0 frames in %.3f s.\n", tag, seconds);
        return;
    }
    const double bits = static_cast<double>(t.bytes) * 8, frames = static_cast<double>(t.frames);
    char rate[96] = "frame rate unknown";
    // A known rate here means at least one frame added time, so duration is above zero.
    if (t.rate_known)
        std::snprintf(rate, sizeof(rate), "%.3f Mbit/s at %.5g fps", bits / t.duration / 1e6,
                      frames / t.duration);
    sorvane_log_printf(SORVANE_LOG_INFO,
                       "%s: %" PRIu64 " frames in %.3f s, %.3f fps, %s, %.4f bpp\n", tag, t.frames,
                       seconds, seconds > 0 ? frames / seconds : 0.0, rate,
                       bits / static_cast<double>(t.pixels));
}

} // namespace cli
