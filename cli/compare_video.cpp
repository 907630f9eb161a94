#include "compare_video.h"

#include <vector>

#include "sorvane/log.h"

namespace cli
{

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
