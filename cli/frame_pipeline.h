// The frame loop of encode and decode: the next frame is read while the codec works on the
// one before it, and the finished frame is written while the codec works on the next.
#ifndef SORVANE_CLI_FRAME_PIPELINE_H
#define SORVANE_CLI_FRAME_PIPELINE_H

#include <cstdint>
#include <functional>

#include "sorvane/sorvane_format_common.h"

namespace cli
{

// The buffer slots a command provides for each stage's data: the frame in flight and the
// one read beside it. A slot is not reused before its frame has been written.
constexpr unsigned pipeline_slots = 2;

// What reading the next frame into a slot gave: a frame, a frame left out (the slot is
// free again), or the end of the run.
enum class frame_read { frame, skipped, end };
// What starting the codec on a slot gave: a frame in flight, a frame left out, or the end
// of the run.
enum class frame_start { started, skipped, stopped };

// Each stage reports its own failures; the pipeline only orders the stages.
struct frame_stages {
    std::function<frame_read(unsigned slot)> read;
    std::function<frame_start(unsigned slot)> start;
    // Waits for the frame in flight; false when it could not be coded, so it is not written.
    std::function<bool(unsigned slot)> finish;
    // False ends the run; the frame then in flight is still finished and written.
    std::function<bool(unsigned slot)> write;
    // After each frame that reached the codec.
    std::function<void()> progress;
};

// Runs the stages until one of them ends the run, then finishes and writes the frame in
// flight.
void run_frame_pipeline(const frame_stages &stages);

// What a run of encode or decode coded, for its closing line.
struct run_totals {
    uint64_t frames = 0, bytes = 0; // coded bytes
    uint64_t pixels = 0;            // of the pictures, summed over the frames
    double duration = 0;            // seconds of video at the frames' frame rates
    bool rate_known = true;         // every frame had a frame rate
    // Counts one frame of bytes coded bytes and width x height pixels at its frame rate.
    void add(uint64_t frame_bytes, uint32_t width, uint32_t height, sorvane_format_ratio rate);
};

// Logs "<tag>: N frames in S s, F fps, M Mbit/s at R fps, B bpp" at INFO: the run's time
// from start_ns to end_ns, the bits over the duration of the video and per pixel.
void log_run_summary(const char *tag, const run_totals &totals, int64_t start_ns, int64_t end_ns);

} // namespace cli

#endif
