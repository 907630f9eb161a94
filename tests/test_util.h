#ifndef SORVANE_TESTS_TEST_UTIL_H
#define SORVANE_TESTS_TEST_UTIL_H

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "sorvane/log.h"
#include "sorvane/memory.h"
#include "sorvane/simd.h"
#include "sorvane/sorvane_common.h"

namespace sorvane_test
{

// Captures every log message, formatted, with its level and raw format string.
struct log_capture {
    struct entry {
        sorvane_log_level level;
        std::string format;
        std::string text;
    };
    std::vector<entry> entries;

    log_capture()
    {
        sorvane_log_set_callback(&log_capture::callback, this);
    }
    ~log_capture()
    {
        sorvane_log_set_callback(nullptr, nullptr);
    }
    log_capture(const log_capture &) = delete;
    log_capture &operator=(const log_capture &) = delete;

    std::string text() const
    {
        std::string all;
        for (const auto &e : entries)
            all += e.text;
        return all;
    }

  private:
    std::mutex lock;
    static void callback(void *userdata, sorvane_log_level level, const char *fmt, va_list args)
    {
        char buf[1024];
        va_list copy;
        va_copy(copy, args);
        std::vsnprintf(buf, sizeof(buf), fmt, copy);
        va_end(copy);
        // Frame workers log from their own threads, several at once.
        auto *self = static_cast<log_capture *>(userdata);
        std::lock_guard<std::mutex> guard(self->lock);
        self->entries.push_back({level, fmt, buf});
    }
};

// 64-byte aligned sample buffer from the library allocator.
struct aligned_samples {
    int16_t *data;
    size_t size;
    explicit aligned_samples(size_t n)
        : data(static_cast<int16_t *>(sorvane_calloc(n ? n : 1, sizeof(int16_t)))), size(n)
    {
    }
    ~aligned_samples()
    {
        sorvane_free(data);
    }
    aligned_samples(const aligned_samples &) = delete;
    aligned_samples &operator=(const aligned_samples &) = delete;
    int16_t &operator[](size_t i)
    {
        return data[i];
    }
    std::vector<int16_t> copy() const
    {
        return std::vector<int16_t>(data, data + size);
    }
};

// Uniform signed samples of the given bit depth.
inline void fill_random(int16_t *p, size_t n, unsigned bits, std::mt19937 &rng)
{
    std::uniform_int_distribution<int> dist(-(1 << (bits - 1)), (1 << (bits - 1)) - 1);
    for (size_t i = 0; i < n; i++)
        p[i] = static_cast<int16_t>(dist(rng));
}

// Restores the kernel table when a test has swapped slots for spies.
struct simd_guard {
    sorvane_simd_funcs saved;
    simd_guard()
    {
        sorvane_init();
        saved = sorvane_simd;
    }
    ~simd_guard()
    {
        sorvane_simd = saved;
    }
    simd_guard(const simd_guard &) = delete;
    simd_guard &operator=(const simd_guard &) = delete;
};

} // namespace sorvane_test

#endif
