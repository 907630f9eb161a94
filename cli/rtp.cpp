#include "rtp.h"

#include <pthread.h>
#include <sys/select.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>

#include "options.h"
#include "sorvane/log.h"
#include "sorvane/timer.h"

namespace cli::rtp
{

namespace
{

// Lock-free atomics are the only shared state a signal handler may touch.
std::atomic<bool> stop_flag{false};
std::atomic<int> stop_socket{-1};
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free);

extern "C" void on_stop_signal(int)
{
    const int saved = errno; // the interrupted code may be about to read it
    stop_flag.store(true);
    const int fd = stop_socket.load();
    if (fd >= 0)
        shutdown(fd, SHUT_RD); // async-signal-safe; wakes a pending poll or receive
    errno = saved;
}

} // namespace

addrinfo_ptr resolve_udp(const char *host, unsigned port, bool ipv6, bool passive)
{
    addrinfo hints{};
    hints.ai_family = ipv6 ? AF_INET6 : AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = passive ? AI_PASSIVE : 0;
    char service[16];
    std::snprintf(service, sizeof(service), "%u", port);
    addrinfo *res = nullptr;
    const int err = getaddrinfo(host, service, &hints, &res);
    if (err != 0) {
        sorvane_log_printf(SORVANE_LOG_ERROR, "getaddrinfo(): %s\n", gai_strerror(err));
        return nullptr;
    }
    return addrinfo_ptr(res);
}

void set_buffer_size(int fd, int option, int32_t size)
{
    if (size != 0 && setsockopt(fd, SOL_SOCKET, option, &size, sizeof(size)) < 0)
        sorvane_log_printf(SORVANE_LOG_WARN, "Failed to set UDP buffer size.\n");
    int got = 0;
    socklen_t len = sizeof(got);
    getsockopt(fd, SOL_SOCKET, option, &got, &len);
    sorvane_log_printf(SORVANE_LOG_INFO, "UDP buffer size: %d\n", got);
}

uint32_t unsigned_option(const char *usage, const char *name, const char *text, uint32_t max)
{
    uint64_t v = 0;
    if (!parse_unsigned(text, max, &v)) {
        sorvane_log_printf(SORVANE_LOG_ERROR, "Invalid value for %s: \"%s\" (0 to %u).\n", name,
                           text, max);
        exit_with_usage(usage, 1);
    }
    return static_cast<uint32_t>(v);
}

int32_t signed_option(const char *usage, const char *name, const char *text)
{
    int64_t v = 0;
    if (!parse_signed(text, INT32_MIN, INT32_MAX, &v)) {
        sorvane_log_printf(SORVANE_LOG_ERROR, "Invalid value for %s: \"%s\".\n", name, text);
        exit_with_usage(usage, 1);
    }
    return static_cast<int32_t>(v);
}

void install_stop_handlers()
{
    struct sigaction sa {
    };
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    // Restarted calls keep file writes whole; the reader is woken by the shutdown instead.
    // A second signal ends the process at once, should the orderly stop itself be stuck.
    sa.sa_flags = SA_RESTART | SA_RESETHAND;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

bool stop_requested()
{
    return stop_flag.load();
}

sigset_t stop_signals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

void wait_until(int64_t target)
{
    // The stop signals are held back between the check of the flag and the wait, and pselect
    // lets them in only while it waits: a stop at any moment ends the wait.
    const sigset_t stop = stop_signals();
    sigset_t during;
    pthread_sigmask(SIG_BLOCK, &stop, &during);
    for (;;) {
        const int64_t left = target - sorvane_timer_get_nsec();
        if (stop_flag.load() || left <= 0)
            break;
        const timespec ts{static_cast<time_t>(left / 1000000000),
                          static_cast<long>(left % 1000000000)};
        pselect(0, nullptr, nullptr, nullptr, &ts, &during);
    }
    pthread_sigmask(SIG_SETMASK, &during, nullptr);
}

void watch_socket_for_stop(int fd)
{
    stop_socket.store(fd);
    // A signal that came before the socket was watched must still wake its reader.
    if (fd >= 0 && stop_flag.load())
        shutdown(fd, SHUT_RD);
}

} // namespace cli::rtp
