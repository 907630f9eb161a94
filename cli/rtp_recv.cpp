// rtp_recv: receives an RTP stream of MPEG transport-stream packets, puts the datagrams back in
// sequence order within a bounded window and writes their TS payloads.
#include <getopt.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <bitset>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "commands.h"
#include "options.h"
#include "rtp.h"
#include "rtp_window.h"
#include "sorvane/log.h"

namespace
{

using namespace cli::rtp;

#define RTP_RECV_USAGE                                                                             \
    "rtp_recv <out file> [-h/--help this help] [-B/--bind bind addr] [--ipv6] [--multicast] "      \
    "[-d/--delay max delay (packets)] [-b/--buffer UDP buffer size] [-p/--port UDP port]\n"
#define RTP_RECV_USAGE_MORE                                                                        \
    "\t[--timeout ms: stop after this many milliseconds without a datagram]\n"

// A window wider than half the sequence space could not tell late datagrams from early ones.
constexpr uint32_t max_delay = 32767;
// One byte more than the largest datagram accepted, so that a longer one is seen, not cut.
constexpr size_t slot_size = datagram_size + 1;
constexpr int timeout_option = 0x100;

struct settings {
    uint32_t port = 0;
    int32_t buffer = 0;
    uint32_t delay = 256;
    bool ipv6 = false;
    std::string bind_addr;
    std::string multicast_addr;
    uint32_t timeout_ms = 0; // 0: no idle timeout
    const char *output = nullptr;
};

const char rtp_recv_usage[] = RTP_RECV_USAGE RTP_RECV_USAGE_MORE;

settings parse_settings(int argc, char **argv)
{
    static const option long_options[] = {
        {"help", no_argument, nullptr, 'h'},
        {"port", required_argument, nullptr, 'p'},
        {"buffer", required_argument, nullptr, 'b'},
        {"delay", required_argument, nullptr, 'd'},
        {"ipv6", no_argument, nullptr, 'i'},
        {"multicast", required_argument, nullptr, 'm'},
        {"bind", required_argument, nullptr, 'B'},
        {"timeout", required_argument, nullptr, timeout_option},
        {nullptr, 0, nullptr, 0},
    };
    const char *usage = rtp_recv_usage;
    settings s;
    int c;
    while ((c = getopt_long(argc, argv, "hp:b:d:B:m:", long_options, nullptr)) != -1) {
        switch (c) {
        case 'h':
            cli::exit_with_usage(usage, 0);
        case 'p':
            s.port = unsigned_option(usage, "-p/--port", optarg, 65535);
            break;
        case 'b':
            s.buffer = signed_option(usage, "-b/--buffer", optarg);
            break;
        case 'd':
            s.delay = unsigned_option(usage, "-d/--delay", optarg, UINT32_MAX);
            if (s.delay == 0 || s.delay > max_delay) {
                sorvane_log_printf(SORVANE_LOG_ERROR, "The delay must be from 1 to %u datagrams.\n",
                                   max_delay);
                cli::exit_with_usage(usage, 1);
            }
            break;
        case 'i':
            s.ipv6 = true;
            break;
        case 'm':
            s.multicast_addr = optarg;
            break;
        case 'B':
            s.bind_addr = optarg;
            break;
        case timeout_option:
            s.timeout_ms = unsigned_option(usage, "--timeout", optarg, INT32_MAX);
            break;
        default:
            cli::exit_with_usage(usage, 1);
        }
    }
    if (optind >= argc || s.port == 0)
        cli::exit_with_usage(usage, 1);
    s.output = argv[optind];
    return s;
}

bool join_group(int fd, const char *group, unsigned port, bool ipv6)
{
    addrinfo_ptr ai = resolve_udp(group, port, ipv6, true);
    if (!ai)
        return false;
    int r;
    if (ipv6) {
        ipv6_mreq mreq{};
        mreq.ipv6mr_multiaddr = reinterpret_cast<const sockaddr_in6 *>(ai->ai_addr)->sin6_addr;
        mreq.ipv6mr_interface = 0;
        r = setsockopt(fd, IPPROTO_IPV6, IPV6_JOIN_GROUP, &mreq, sizeof(mreq));
    } else {
        ip_mreq mreq{};
        mreq.imr_multiaddr = reinterpret_cast<const sockaddr_in *>(ai->ai_addr)->sin_addr;
        mreq.imr_interface.s_addr = htonl(INADDR_ANY);
        r = setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof(mreq));
    }
    if (r < 0) {
        std::perror("setsockopt - multicast");
        return false;
    }
    return true;
}

// The bound and configured socket, or -1 after printing why.
int open_udp_socket(const settings &s)
{
    const char *addr = s.bind_addr.empty() ? nullptr : s.bind_addr.c_str();
    const char *multi = s.multicast_addr.empty() ? nullptr : s.multicast_addr.c_str();
    addrinfo_ptr ai = resolve_udp(addr, s.port, s.ipv6, true);
    if (!ai)
        return -1;
    const int fd = socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
    if (fd < 0) {
        std::perror("socket");
        return -1;
    }
    const int one = 1;
    bool ok = true;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) < 0) {
        std::perror("setsockopt");
        ok = false;
    } else if (bind(fd, ai->ai_addr, ai->ai_addrlen) < 0) {
        std::perror("bind");
        ok = false;
    } else if (multi && !join_group(fd, multi, s.port, s.ipv6))
        ok = false;
    if (!ok) {
        close(fd);
        return -1;
    }
    set_buffer_size(fd, SO_RCVBUF, s.buffer);
    return fd;
}

struct udp_packet {
    std::vector<uint8_t> data;
    size_t size = 0;
};

// Why the reader stopped.
enum class reader_end { running, asked, timed_out, failed };

// The reader's ring: the reader fills the slot at write_ptr, the main thread consumes the one
// at read_ptr, and a slot changes hands only through packets_count, under lock.
struct thread_info {
    int fd = -1;
    std::mutex lock;
    std::condition_variable cond;
    std::thread thread;
    size_t packet_max_size = 0;
    std::vector<udp_packet> packets;
    uint32_t num_packets = 0;
    uint32_t read_ptr = 0;
    uint32_t write_ptr = 0;
    uint32_t packets_count = 0;
    bool die = false;
    reader_end end = reader_end::running;
    int recv_errno = 0;
    int timeout_ms = -1;
};

void reader_stop(thread_info &info, reader_end why, int err)
{
    std::lock_guard<std::mutex> g(info.lock);
    if (info.end == reader_end::running) {
        info.end = why;
        info.recv_errno = err;
    }
    info.die = true;
    info.cond.notify_all();
}

void reader_thread(thread_info *info)
{
    shutdown(info->fd, SHUT_WR); // nothing is ever sent from here
    for (;;) {
        {
            std::unique_lock<std::mutex> g(info->lock);
            info->cond.wait(g,
                            [&] { return info->die || info->packets_count < info->num_packets; });
            if (info->die)
                return;
        }
        if (stop_requested())
            return reader_stop(*info, reader_end::asked, 0);
        pollfd p{info->fd, POLLIN, 0};
        const int ready = poll(&p, 1, info->timeout_ms);
        if (ready == 0)
            return reader_stop(*info, reader_end::timed_out, 0);
        if (ready < 0 && errno == EINTR)
            continue;
        udp_packet &slot = info->packets[info->write_ptr];
        const ssize_t n =
            ready < 0 ? -1 : recv(info->fd, slot.data.data(), info->packet_max_size, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n < 0)
            return reader_stop(*info, reader_end::failed, errno);
        // After a shutdown the socket reads as empty; that is the request to stop.
        if (stop_requested())
            return reader_stop(*info, reader_end::asked, 0);
        slot.size = static_cast<size_t>(n);
        std::lock_guard<std::mutex> g(info->lock);
        if (info->die)
            return;
        info->packets_count++;
        info->write_ptr = (info->write_ptr + 1) % info->num_packets;
        info->cond.notify_all();
    }
}

bool reader_thread_init(thread_info &info, int sock, uint32_t packets, size_t packet_size,
                        uint32_t timeout_ms)
{
    info.fd = sock;
    info.packet_max_size = packet_size;
    info.num_packets = packets;
    info.timeout_ms = timeout_ms ? static_cast<int>(timeout_ms) : -1;
    try {
        info.packets.resize(packets);
        for (udp_packet &p : info.packets)
            p.data.resize(packet_size);
        // Stop signals go to the main thread; the reader is woken through its socket.
        const sigset_t stop = stop_signals();
        sigset_t old;
        pthread_sigmask(SIG_BLOCK, &stop, &old);
        try {
            info.thread = std::thread(reader_thread, &info);
        } catch (const std::system_error &) {
            pthread_sigmask(SIG_SETMASK, &old, nullptr);
            throw;
        }
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
    } catch (const std::exception &) {
        return false;
    }
    return true;
}

void reader_thread_free(thread_info &info)
{
    if (info.fd < 0)
        return;
    {
        std::lock_guard<std::mutex> g(info.lock);
        info.die = true;
        info.cond.notify_all();
    }
    // Ends a pending poll or receive; die is already set, so the reader then leaves.
    shutdown(info.fd, SHUT_RD);
    if (info.thread.joinable())
        info.thread.join();
    watch_socket_for_stop(-1);
    close(info.fd);
    info.fd = -1;
    info.packets.clear();
}

// Consumes the ring until the reader has stopped and every received datagram is handled.
void consume(thread_info &info, rtp_sliding_window_t &rtp, output &out)
{
    for (;;) {
        {
            std::unique_lock<std::mutex> g(info.lock);
            info.cond.wait(g, [&] { return info.packets_count > 0 || info.die; });
            if (info.packets_count == 0)
                return;
        }
        const udp_packet &slot = info.packets[info.read_ptr];
        process_datagram(rtp, slot.data.data(), slot.size, out);
        // Written at once: a live stream's consumer should not wait for a full buffer.
        if (std::fflush(out.file) != 0)
            out.failed = true;
        if (out.failed)
            return;
        info.read_ptr = (info.read_ptr + 1) % info.num_packets;
        std::lock_guard<std::mutex> g(info.lock);
        info.packets_count--;
        info.cond.notify_all();
    }
}

} // namespace

int rtp_recv_main(int argc, char **argv)
{
    const settings s = parse_settings(argc, argv);
    install_stop_handlers();
    const int fd = open_udp_socket(s);
    if (fd < 0) {
        sorvane_log_printf(SORVANE_LOG_ERROR, "Failed to open socket.\n");
        return 1;
    }
    watch_socket_for_stop(fd);
    thread_info info;
    if (!reader_thread_init(info, fd, s.delay, slot_size, s.timeout_ms)) {
        sorvane_log_printf(SORVANE_LOG_ERROR, "Failed to start the reader thread.\n");
        info.fd = -1;
        watch_socket_for_stop(-1);
        close(fd);
        return 1;
    }
    const bool to_stdout = std::strcmp(s.output, "-") == 0;
    output out;
    out.file = to_stdout ? stdout : std::fopen(s.output, "wb");
    if (!out.file) {
        sorvane_log_printf(SORVANE_LOG_ERROR, "Failed to open file.\n");
        reader_thread_free(info);
        return 1;
    }
    std::unique_ptr<rtp_sliding_window_t> rtp = rtp_sliding_window_new(s.delay, datagram_size);
    if (!rtp) {
        sorvane_log_printf(SORVANE_LOG_ERROR, "Failed to create sliding window.\n");
        reader_thread_free(info);
        if (!to_stdout)
            std::fclose(out.file);
        return 1;
    }

    consume(info, *rtp, out);
    if (!out.failed)
        rtp_sliding_window_flush(*rtp, write_payload, &out);
    reader_end why;
    {
        std::lock_guard<std::mutex> g(info.lock);
        why = info.end;
    }
    if (why == reader_end::timed_out)
        sorvane_log_printf(SORVANE_LOG_INFO, "No datagram for %u ms.\n", s.timeout_ms);

    sorvane_log_printf(SORVANE_LOG_INFO, "Exiting ...\n");
    reader_thread_free(info);
    const bool closed = to_stdout ? std::fflush(out.file) == 0 : std::fclose(out.file) == 0;
    int status = 0;
    if (out.failed || !closed) {
        sorvane_log_printf(SORVANE_LOG_ERROR, "Failed to write file.\n");
        status = 1;
    }
    if (why == reader_end::failed) {
        errno = info.recv_errno;
        std::perror("recv");
        status = 1;
    }
    return status;
}
