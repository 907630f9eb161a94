#include "compare_video.h"

#include <cmath>
#include <cstdio>
#include <new>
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
    if (!raw_size_in_range(pair.width, pair.height))
        return false;
    if (!raw_layout_of(pair.format, pair.width, pair.height, &pair.raw)) {
        sorvane_log_printf(SORVANE_LOG_INFO, "Failed to allocate buffers.\n");
        return false;
    }
    return true;
}

size_t plane_width(const video_pair &pair, int c)
{
    return (c == 0 ? pair.raw.luma_stride : pair.raw.chroma_stride) / pair.raw.bpp;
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
    const size_t offsets[3] = {0, raw.luma_size, raw.luma_size + raw.chroma_size};
    std::vector<uint8_t> frame_a, frame_b;
    long frames = 0;
    try {
        for (;;) {
            const size_t got_a = read_growing(fa, frame_a, 0, raw.frame_size);
            const size_t got_b = read_growing(fb, frame_b, 0, raw.frame_size);
            if (got_a < raw.frame_size || got_b < raw.frame_size) {
                // Nothing is dropped unnoticed: say so when one input goes on after the other.
                if (got_a != got_b)
                    sorvane_log_printf(SORVANE_LOG_WARN,
                                       "The inputs differ in length; %ld frames were compared.\n",
                                       frames);
                break;
            }
            for (int c = 0; c < 3; c++) {
                pair.a[c] = frame_a.data() + offsets[c];
                pair.b[c] = frame_b.data() + offsets[c];
            }
            per_frame(pair);
            frames++;
        }
    } catch (const std::bad_alloc &) {
        sorvane_log_printf(SORVANE_LOG_INFO, "Failed to allocate buffers.\n");
        frames = -1;
    }
    close_stream(fa);
    close_stream(fb);
    return frames;
}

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
