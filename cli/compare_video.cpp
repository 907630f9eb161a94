#include "compare_video.h"

#include <vector>

#include "options.h"
#include "sorvane/log.h"

namespace cli
{

bool check_video_pair(int operands, const char *usage, video_pair &pair)
{
    if (operands != 2 || pair.format == SORVANE_FMT_UNKNOWN)
        exit_with_usage(usage, 1);
    if (pair.width == 0 || pair.height == 0) {
        sorvane_log_printf(SORVANE_LOG_INFO, "Missing --size.\n");
        exit_with_usage(usage, 1);
    }
    if (!raw_layout_of(pair.format, pair.width, pair.height, &pair.raw)) {
        sorvane_log_printf(SORVANE_LOG_INFO, "Failed to allocate buffers.\n");
        return false;
    }
    return true;
}

long compare_videos(const char *path_a, const char *path_b, video_pair &pair,
                    const std::function<void(const video_pair &)> &per_frame)
{
    FILE *fa = open_input(path_a);
    FILE *fb = open_input(path_b);
    if (!fa || !fb) {
        sorvane_log_printf(SORVANE_LOG_INFO, "Failed to open files.\n");
        close_stream(fa);
        close_stream(fb);
        return -1;
    }
    const raw_layout &raw = pair.raw;
    std::vector<uint8_t> frame_a(raw.frame_size), frame_b(raw.frame_size);
    for (int c = 0; c < 3; c++) {
        const size_t at = c == 0 ? 0 : raw.luma_size + (c - 1) * raw.chroma_size;
        pair.a[c] = frame_a.data() + at;
        pair.b[c] = frame_b.data() + at;
    }
    long frames = 0;
    for (;;) {
        const size_t got_a = read_full(fa, frame_a.data(), raw.frame_size);
        const size_t got_b = read_full(fb, frame_b.data(), raw.frame_size);
        if (got_a < raw.frame_size || got_b < raw.frame_size) {
            // Nothing is dropped unnoticed: say so when one input goes on after the other.
            if (got_a != got_b)
                sorvane_log_printf(SORVANE_LOG_WARN,
                                   "The inputs differ in length; %ld frames were compared.\n",
                                   frames);
            break;
        }
        per_frame(pair);
        frames++;
    }
    close_stream(fa);
    close_stream(fb);
    return frames;
}

} // namespace cli
