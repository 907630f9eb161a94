/*
 * Opens two video inputs, raw or y4m, as one pair and walks them frame by frame, handing the
 * matching planes to a callback that does the measuring. open_video_pair must succeed first, since
 * it settles the format, size and raw layout in the video_pair that plane_width, plane_height and
 * compare_videos then read. compare_videos reads a frame from both inputs each round, turns
 * semi-planar frames into planar ones and points the pair at their planes. The last two functions
 * serve the reports: the columns of a statistics file and a fixed-width number.
 */
#include "compare_video.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "options.h"
#include "sorvane/log.h"

namespace cli
{

bool open_video_pair(int operands, char *const *paths, const char *usage, video_pair &pair,
                     video_inputs &inputs)
{
    picture_choice &choice = pair.choice;
    semi_planar sp;
    pair.semi = semi_planar_of(choice.format_name.c_str(), nullptr, &sp);
    // The operand count has to be settled before the loop below indexes paths[0] and paths[1]. A
    // semi-planar name skips the parse, as it was already recognised above.
    if (operands != 2 || (!choice.format_name.empty() && !pair.semi &&
                          parse_format_name(choice.format_name, nullptr) == SORVANE_FMT_UNKNOWN))
        exit_with_usage(usage, 1);
    for (int k = 0; k < 2; k++) {
        inputs[k].f = file(open_input(paths[k]));
        inputs[k].name = stream_name(paths[k]);
    }
    if (!inputs[0].f || !inputs[1].f) {
        sorvane_log_printf(SORVANE_LOG_INFO, "Failed to open files.\n");
        return false;
    }
    for (video_input &in : inputs) {
        if (!read_video_start(in.f.get(), in.name, &in.start))
            return false;
        // The bytes consumed while telling raw from y4m belong to the first raw frame, so they are
        // kept for read_frame to put back in front.
        in.first = first_bytes(in.start.raw_bytes);
        if (in.start.y4m && !take_y4m_picture(in.start.header, in.name, nullptr, choice))
            return false;
    }
    // Tested only after both headers are read, because a y4m input can supply the choice that the
    // options left out.
    if (choice.format_name.empty()) {
        sorvane_log_printf(SORVANE_LOG_INFO, "Missing --pix_fmt.\n");
        exit_with_usage(usage, 1);
    }
    // The kernels the library picks for the semi-planar rows change no result, so the
    // library starts without announcing them.
    if (pair.semi)
        start_library_quietly();
    // Semi-planar input takes the layout of its planar counterpart, the form in which the planes
    // are compared.
    pair.format = pair.semi ? sp.planar : parse_format_name(choice.format_name, nullptr);
    if (pair.format == SORVANE_FMT_UNKNOWN)
        exit_with_usage(usage, 1);
    pair.width = choice.width;
    pair.height = choice.height;
    if (pair.width == 0 || pair.height == 0) {
        sorvane_log_printf(SORVANE_LOG_INFO, "Missing --size.\n");
        exit_with_usage(usage, 1);
    }
    if (!raw_size_in_range(pair.width, pair.height))
        return false;
    if (!raw_layout_of(pair.format, pair.width, pair.height, &pair.raw)) {
        sorvane_log_printf(SORVANE_LOG_INFO, "Failed to allocate buffers.\n");
        return false;
    }
    return true;
}

// Width in samples, from the stride in bytes: a luma stride of 3840 with a bpp of 2 gives 1920.
size_t plane_width(const video_pair &pair, int c)
{
    return (c == 0 ? pair.raw.luma_stride : pair.raw.chroma_stride) / pair.raw.bpp;
}

size_t plane_height(const video_pair &pair, int c)
{
    return c == 0 ? pair.height : pair.raw.chroma_lines;
}

namespace
{

// Reads the next frame of in into buf, growing it with the data that arrives; the bytes of the
// frame that came. A y4m input that ends inside a frame or its marker sets damaged.
size_t read_frame(video_input &in, std::vector<uint8_t> &buf, size_t size, bool &damaged)
{
    if (in.start.y4m) {
        const y4m_marker marker =
            read_y4m_marker([&](void *data, size_t n) { return read_full(in.f.get(), data, n); },
                            in.name, in.frames);
        if (marker != y4m_marker::frame) {
            damaged |= marker == y4m_marker::damaged;
            return 0;
        }
    }
    // The bytes read to tell raw from y4m come first.
    uint8_t head[y4m_signature.size()];
    // Capped at the frame size, so a frame of 6 bytes takes no more than 6 here and leaves any
    // others for the next call.
    const size_t first = in.first.take(head, std::min(size, sizeof(head)));
    if (buf.size() < first)
        buf.resize(first);
    if (first)
        std::memcpy(buf.data(), head, first);
    const size_t got = first + read_growing(in.f.get(), buf, first, size - first);
    if (got == size) {
        in.frames++;
    } else if (in.start.y4m) {
        // A short raw read is not marked as damage; its byte count alone ends the comparison.
        report_cut_y4m_frame(in.name, in.frames, got, size);
        damaged = true;
    }
    return got;
}

} // namespace

long compare_videos(video_inputs &inputs, video_pair &pair,
                    const std::function<void(const video_pair &)> &per_frame)
{
    const raw_layout &raw = pair.raw;
    const size_t offsets[3] = {0, raw.luma_size, raw.luma_size + raw.chroma_size};
    std::vector<uint8_t> frame_a, frame_b, planar_a, planar_b;
    long frames = 0;
    pair.damaged = false;
    try {
        for (;;) {
            // Both inputs are read before either count is tested, so that a difference in length
            // shows when one ends first.
            const size_t got_a = read_frame(inputs[0], frame_a, raw.frame_size, pair.damaged);
            const size_t got_b = read_frame(inputs[1], frame_b, raw.frame_size, pair.damaged);
            if (got_a < raw.frame_size || got_b < raw.frame_size) {
                // Nothing is dropped unnoticed: say so when one input goes on after the other.
                if (got_a != got_b && !pair.damaged)
                    sorvane_log_printf(SORVANE_LOG_WARN,
                                       "The inputs differ in length; %ld frames were compared.\n",
                                       frames);
                break;
            }
            const uint8_t *a = frame_a.data(), *b = frame_b.data();
            if (pair.semi) {
                planar_a.resize(raw.frame_size);
                planar_b.resize(raw.frame_size);
                semi_planar_to_planar(raw, a, planar_a.data());
                semi_planar_to_planar(raw, b, planar_b.data());
                a = planar_a.data();
                b = planar_b.data();
            }
            // These pointers hold only during per_frame: the next round reuses the same buffers.
            for (int c = 0; c < 3; c++) {
                pair.a[c] = a + offsets[c];
                pair.b[c] = b + offsets[c];
            }
            per_frame(pair);
            frames++;
        }
    } catch (const std::bad_alloc &) {
        // Also catches a failed allocation inside per_frame. Damage does not give -1 but the count
        // so far, so a caller has to check pair.damaged as well.
        sorvane_log_printf(SORVANE_LOG_INFO, "Failed to allocate buffers.\n");
        frames = -1;
    }
    return frames;
}

bool open_quality_stats(stats_file &stats, const std::string &path, const char *metric)
{
    if (std::strcmp(metric, "psnr") == 0)
        return stats.open(path, {{"frame", 0},
                                 {"bytes", 0},
                                 {"bpp", 6},
                                 {"psnr_y", 6},
                                 {"psnr_cb", 6},
                                 {"psnr_cr", 6}});
    return stats.open(
        path,
        {{"frame", 0}, {"bytes", 0}, {"bpp", 6}, {"ssim_y", 6}, {"ssim_cb", 6}, {"ssim_cr", 6}});
}

// Right-aligns to at least width characters: 38.5 at width 10 becomes 38.500000 after one space.
// An infinite value takes the numeric branch and prints as inf.
std::string result_field(double value, int width)
{
    char text[64];
    if (std::isnan(value))
        std::snprintf(text, sizeof(text), "%*s", width, "n/a");
    else
        std::snprintf(text, sizeof(text), "%*.6f", width, value);
    return text;
}

} // namespace cli
