// What the benchmarks share: Kodak photographs scaled by FFmpeg into raw frames, and the
// fastest-pass timing.
#ifndef SORVANE_BENCH_BENCH_UTIL_H
#define SORVANE_BENCH_BENCH_UTIL_H

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

namespace bench
{

// Photograph n (1 to 24, counted on cyclically) of dir/kodak.
inline std::string kodak_png(const std::string &dir, unsigned n)
{
    char name[32];
    std::snprintf(name, sizeof(name), "/kodak/kodim%02u.png", (n - 1) % 24 + 1);
    return dir + name;
}

// The raw video FFmpeg writes for one picture through the filter chain vf, with output_args
// before the raw output; empty when FFmpeg fails.
inline std::vector<uint8_t> ffmpeg_raw(const std::string &picture, const std::string &vf,
                                       const std::string &output_args)
{
    char tmpl[] = "/tmp/sorvane-bench-XXXXXX";
    const int fd = mkstemp(tmpl);
    if (fd < 0)
        return {};
    close(fd);
    const std::string raw = tmpl;
    const std::string cmd = "ffmpeg -v error -y -i '" + picture + "' -vf " + vf + " " +
                            output_args + " -f rawvideo '" + raw + "'";
    const bool ok = std::system(cmd.c_str()) == 0;
    std::ifstream f(raw, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(f)),
                               std::istreambuf_iterator<char>());
    std::remove(raw.c_str());
    if (!ok)
        return {};
    return bytes;
}

// Photograph n of dir/kodak scaled to w x h in FFmpeg's pixel format fmt; empty when FFmpeg
// fails.
inline std::vector<uint8_t> kodak_frame(const std::string &dir, unsigned n, unsigned w, unsigned h,
                                        const char *fmt)
{
    return ffmpeg_raw(kodak_png(dir, n), "scale=" + std::to_string(w) + ":" + std::to_string(h),
                      std::string("-pix_fmt ") + fmt);
}

inline double seconds_since(std::chrono::steady_clock::time_point t)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Passes repeat for min_seconds and the fastest one counts, as the shared machines stall a
// pass now and then.
template <typename Pass> double fastest_pass(double min_seconds, Pass pass)
{
    double best = INFINITY;
    const auto start = std::chrono::steady_clock::now();
    do {
        const auto t = std::chrono::steady_clock::now();
        pass();
        best = std::min(best, seconds_since(t));
    } while (seconds_since(start) < min_seconds);
    return best;
}

} // namespace bench

#endif
