/*
 * Messages pass one filter, the process-wide minimum level and the calling thread's quiet count,
 * and then go either to the installed callback or, with none set, to stderr behind a level prefix.
 * The printf form only wraps its arguments for the va_list form, so both obey the same settings.
 */
#include "sorvane/log.h"

#include "log_internal.h"

#include <atomic>
#include <cstdio>

namespace
{

// Atomics so that worker threads may log while the application changes settings.
std::atomic<unsigned> log_minimum_level{SORVANE_LOG_DEBUG};
std::atomic<sorvane_vlog_callback_t> log_cb{nullptr};
std::atomic<void *> log_userdata{nullptr};
// How many log_quiet scopes this thread is in.
thread_local unsigned quiet_scopes = 0;

const char *level_prefix(unsigned level)
{
    switch (level) {
    case SORVANE_LOG_DEBUG:
        return "[DEBUG] ";
    case SORVANE_LOG_INFO:
        return "[INFO] ";
    case SORVANE_LOG_WARN:
        return "[WARN] ";
    case SORVANE_LOG_ERROR:
        return "[ERROR] ";
    default:
        return "";
    }
}

} // namespace

sorvane::log_quiet::log_quiet(bool on) : on_(on)
{
    // Adds 0 or 1, so scopes nest: an off scope inside an on scope leaves the count at 1 and the
    // thread stays silent.
    quiet_scopes += on_;
}

sorvane::log_quiet::~log_quiet()
{
    // The count is per thread, so a scope must end on the thread that began it.
    quiet_scopes -= on_;
}

extern "C" {

SORVANE_API void sorvane_log_set_log_level(sorvane_log_level level)
{
    log_minimum_level.store(static_cast<unsigned>(level), std::memory_order_relaxed);
}

SORVANE_API void sorvane_log_set_callback(sorvane_vlog_callback_t cb, void *userdata)
{
    log_userdata.store(userdata, std::memory_order_relaxed);
    // Stored last with release: a thread whose acquire load sees this callback also sees the
    // userdata stored before it.
    log_cb.store(cb, std::memory_order_release);
}

SORVANE_API sorvane_log_level sorvane_log_get_log_level(void)
{
    return static_cast<sorvane_log_level>(log_minimum_level.load(std::memory_order_relaxed));
}

SORVANE_API void sorvane_log_vprintf(sorvane_log_level level, const char *fmt, va_list args)
{
    unsigned lvl = static_cast<unsigned>(level);
    // A level equal to the minimum still passes.
    if (lvl < log_minimum_level.load(std::memory_order_relaxed) || quiet_scopes)
        return;
    sorvane_vlog_callback_t cb = log_cb.load(std::memory_order_acquire);
    if (cb) {
        cb(log_userdata.load(std::memory_order_relaxed), level, fmt, args);
        return;
    }
    // One lock over prefix and message, so that lines of several threads never mix.
    flockfile(stderr);
    std::fputs(level_prefix(lvl), stderr);
    std::vfprintf(stderr, fmt, args);
    funlockfile(stderr);
}

SORVANE_API void sorvane_log_printf(sorvane_log_level level, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    sorvane_log_vprintf(level, fmt, args);
    va_end(args);
}
}
