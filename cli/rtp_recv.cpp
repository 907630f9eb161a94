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
#include <cinttypes>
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
    "\t[--timeout ms: stop after this many milliseconds without a datagram]\n"                     \
    "\t[-m as --multicast, which takes the group address to join]\n"

// A window wider than half the sequence space could not tell late datagrams from early ones.
constexpr uint32_t max_delay = 32767;
// One byte more than the largest datagram accepted, so that a longer one is seen, not cut.
constexpr size_t slot_size = datagram_size + 1;
constexpr int timeout_option = 0x100;
// Asked for unless -b says otherwise: an unpaced sender's burst waits there while the reader
// catches up. The system caps the request at its own limit (net.core.rmem_max).
constexpr int32_t default_buffer = 8 << 20;

struct settings {
    uint32_t port = 0;
    int32_t buffer = default_buffer; // 0: the system's default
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

// One receive call fills a run of free slots; message i always points at slot i.
struct receive_batch {
    std::vector<iovec> iov;
    std::vector<mmsghdr> msgs;
};

// Why the reader stopped.
enum class reader_end { running, asked, timed_out, failed };

// The reader's ring: the reader fills free slots from write_ptr on, the main thread consumes
// filled ones from read_ptr on, and slots change hands only through packets_count, under
// lock.
struct thread_info {
    int fd = -1;
    std::mutex lock;
    std::condition_variable cond;
    std::thread thread;
    size_t packet_max_size = 0;
    std::vector<udp_packet> packets;
    receive_batch batch;
    uint32_t num_packets = 0;
    // The most the main thread takes at once: the rest of the ring stays free for the reader
    // while it works.
    uint32_t batch_max = 0;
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
        uint32_t start, room;
        {
            std::unique_lock<std::mutex> g(info->lock);
            info->cond.wait(g,
                            [&] { return info->die || info->packets_count < info->num_packets; });
            if (info->die)
                return;
            // The free slots from write_ptr up to the end of the ring.
            start = info->write_ptr;
            room = std::min(info->num_packets - info->packets_count, info->num_packets - start);
        }
        if (stop_requested())
            return reader_stop(*info, reader_end::asked, 0);
        // Takes what is queued without waiting. Only poll waits, so that the idle timeout and
        // the shutdown that a stop sends (after which the socket reads as empty) both end it.
        const int n = recvmmsg(info->fd, &info->batch.msgs[start], room, MSG_DONTWAIT, nullptr);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            return reader_stop(*info, reader_end::failed, errno);
        if (n < 0) {
            pollfd p{info->fd, POLLIN, 0};
            const int ready = poll(&p, 1, info->timeout_ms);
            if (ready == 0)
                return reader_stop(*info, reader_end::timed_out, 0);
            if (ready < 0 && errno != EINTR)
                return reader_stop(*info, reader_end::failed, errno);
            continue;
        }
        for (uint32_t i = start; i < start + static_cast<uint32_t>(n); i++)
            info->packets[i].size = info->batch.msgs[i].msg_len;
        std::lock_guard<std::mutex> g(info->lock);
        if (info->die)
            return;
        info->packets_count += static_cast<uint32_t>(n);
        info->write_ptr = (start + static_cast<uint32_t>(n)) % info->num_packets;
        info->cond.notify_all();
    }
}

bool reader_thread_init(thread_info &info, int sock, uint32_t packets, size_t packet_size,
                        uint32_t timeout_ms)
{
    info.fd = sock;
    info.packet_max_size = packet_size;
    info.num_packets = packets;
    info.batch_max = std::max(packets / 4, 1u);
    info.timeout_ms = timeout_ms ? static_cast<int>(timeout_ms) : -1;
    try {
        info.packets.resize(packets);
        info.batch.iov.resize(packets);
        info.batch.msgs.resize(packets);
        for (uint32_t i = 0; i < packets; i++) {
            info.packets[i].data.resize(packet_size);
            info.batch.iov[i] = {info.packets[i].data.data(), packet_size};
            info.batch.msgs[i] = {};
            info.batch.msgs[i].msg_hdr.msg_iov = &info.batch.iov[i];
            info.batch.msgs[i].msg_hdr.msg_iovlen = 1;
        }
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
    info.batch = {};
}

// Makes room in out.pending for bytes; false when there is not enough memory.
bool reserve_batch(output &out, size_t bytes)
{
    try {
        // Touched now, so that a burst does not wait for its pages.
        out.pending.resize(bytes);
        out.pending.clear();
    } catch (const std::bad_alloc &) {
        return false;
    }
    return true;
}

// Consumes the ring until the reader has stopped and every received datagram is handled, up
// to batch_max datagrams at a time.
void consume(thread_info &info, rtp_sliding_window_t &rtp, output &out)
{
    for (;;) {
        uint32_t waiting;
        {
            std::unique_lock<std::mutex> g(info.lock);
            info.cond.wait(g, [&] { return info.packets_count > 0 || info.die; });
            if (info.packets_count == 0)
                return;
            waiting = std::min(info.packets_count, info.batch_max);
        }
        for (uint32_t i = 0; i < waiting && !out.failed; i++) {
            const udp_packet &slot = info.packets[(info.read_ptr + i) % info.num_packets];
            process_datagram(rtp, slot.data.data(), slot.size, out);
        }
        if (out.failed)
            return;
        info.read_ptr = (info.read_ptr + waiting) % info.num_packets;
        {
            std::lock_guard<std::mutex> g(info.lock);
            info.packets_count -= waiting;
            info.cond.notify_all();
        }
        // Written once the slots are back with the reader, and at once, so that a live
        // stream's consumer does not wait for a burst to end.
        if (!write_pending(out))
            return;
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
    // The batches are the buffering: each goes to the file in one write as it is.
    std::setvbuf(out.file, nullptr, _IONBF, 0);
    std::unique_ptr<rtp_sliding_window_t> rtp = rtp_sliding_window_new(s.delay, datagram_size);
    // Room for all that one batch can release: what the window holds and the batch itself.
    if (rtp && !reserve_batch(out, (size_t{s.delay} + info.batch_max) * payload_size))
        rtp.reset();
    if (!rtp) {
        sorvane_log_printf(SORVANE_LOG_ERROR, "Failed to create sliding window.\n");
        reader_thread_free(info);
        if (!to_stdout)
            std::fclose(out.file);
        return 1;
    }

    consume(info, *rtp, out);
    if (!out.failed) {
        rtp_sliding_window_flush(*rtp, write_payload, &out);
        write_pending(out);
    }
    reader_end why;
    {
        std::lock_guard<std::mutex> g(info.lock);
        why = info.end;
    }
    if (why == reader_end::timed_out)
        sorvane_log_printf(SORVANE_LOG_INFO, "No datagram for %u ms.\n", s.timeout_ms);

    const recv_stats &st = rtp->stats;
    sorvane_log_printf(SORVANE_LOG_INFO,
                       "RTP: %" PRIu64 " datagrams received, %" PRIu64 " written, %" PRIu64
                       " given up, %" PRIu64 " duplicates and %" PRIu64 " invalid ones dropped.\n",
                       st.received, st.written, st.given_up, st.duplicates, st.invalid);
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
