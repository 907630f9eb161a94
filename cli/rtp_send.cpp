// rtp_send: streams an MPEG transport stream as RTP, seven TS packets per datagram, optionally
// paced in real time by the stream's PCRs.
#include <fcntl.h>
#include <getopt.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "commands.h"
#include "options.h"
#include "rtp.h"
#include "sorvane/log.h"
#include "sorvane/timer.h"

namespace
{

using namespace cli::rtp;

#define RTP_SEND_USAGE                                                                             \
    "rtp_send <in file> [-h/--help this help] [--ipv6] [--ttl multicast TTL] [--loop multicast "   \
    "loop] [-b/--buffer UDP buffer size] [-p/--port UDP port] [-T/--throttle] [-t/--target "       \
    "receiving server] [-n/--nonblock]\n"

constexpr int64_t pcr_hz = 27000000;
constexpr int64_t ns_per_ms = 1000000;
constexpr int64_t lag_limit_ns = 100 * ns_per_ms;
constexpr int64_t lag_step_ns = 20 * ns_per_ms;
constexpr int64_t early_limit_ns = 1 * ns_per_ms;
// PCRs of one time base are at most a tenth of a second apart. A step of more than ten times
// that is a splice into another time base, not a rate to pace by. As two PCRs lie at least one
// TS packet apart, every pair within the bound implies at least 188 bytes/s.
constexpr int64_t pcr_max_step = pcr_hz;

struct settings {
    uint32_t port = 0;
    std::string target;
    bool has_target = false;
    int32_t buffer = 0;
    bool throttle = false;
    int32_t ttl = 0;
    bool loop = false;
    bool ipv6 = false;
    bool nonblock = false;
    const char *input = nullptr;
};

settings parse_settings(int argc, char **argv)
{
    static const option long_options[] = {
        {"help", no_argument, nullptr, 'h'},         {"port", required_argument, nullptr, 'p'},
        {"buffer", required_argument, nullptr, 'b'}, {"target", required_argument, nullptr, 't'},
        {"throttle", no_argument, nullptr, 'T'},     {"ttl", required_argument, nullptr, 'l'},
        {"loop", no_argument, nullptr, 'L'},         {"ipv6", no_argument, nullptr, '6'},
        {"nonblock", no_argument, nullptr, 'n'},     {nullptr, 0, nullptr, 0},
    };
    settings s;
    int c;
    while ((c = getopt_long(argc, argv, "hp:t:b:Tn", long_options, nullptr)) != -1) {
        switch (c) {
        case 'h':
            cli::exit_with_usage(RTP_SEND_USAGE, 0);
        case 'p':
            s.port = unsigned_option(RTP_SEND_USAGE, "-p/--port", optarg, 65535);
            break;
        case 'b':
            s.buffer = signed_option(RTP_SEND_USAGE, "-b/--buffer", optarg);
            break;
        case 't':
            s.target = optarg;
            s.has_target = true;
            break;
        case 'T':
            s.throttle = true;
            break;
        case 'l':
            s.ttl = signed_option(RTP_SEND_USAGE, "--ttl", optarg);
            break;
        case 'L':
            s.loop = true;
            break;
        case '6':
            s.ipv6 = true;
            break;
        case 'n':
            s.nonblock = true;
            break;
        default:
            cli::exit_with_usage(RTP_SEND_USAGE, 1);
        }
    }
    if (optind >= argc || s.port == 0 || !s.has_target)
        cli::exit_with_usage(RTP_SEND_USAGE, 1);
    s.input = argv[optind];
    return s;
}

// Owns a descriptor for the whole command, whichever way it ends.
struct socket_fd {
    int fd = -1;
    ~socket_fd()
    {
        if (fd >= 0)
            close(fd);
    }
};

// Linux takes the IPv6 multicast options only as int; IPv4 takes the one byte.
int set_multicast_option(int fd, bool ipv6, int ipv6_name, int ipv4_name, unsigned char value)
{
    const int as_int = value;
    return ipv6 ? setsockopt(fd, IPPROTO_IPV6, ipv6_name, &as_int, sizeof(as_int))
                : setsockopt(fd, IPPROTO_IP, ipv4_name, &value, sizeof(value));
}

// Opens and configures the sending socket; false after printing why.
bool open_send_socket(const settings &s, const addrinfo &ai, socket_fd &sock)
{
    sock.fd = socket(ai.ai_family, ai.ai_socktype, ai.ai_protocol);
    if (sock.fd < 0) {
        std::perror("socket");
        return false;
    }
    const unsigned char ttl = static_cast<unsigned char>(s.ttl & 0xff);
    if (s.ttl != 0 &&
        set_multicast_option(sock.fd, s.ipv6, IPV6_MULTICAST_HOPS, IP_MULTICAST_TTL, ttl) < 0) {
        std::perror("setsockopt - ttl");
        return false;
    }
    if (s.loop &&
        set_multicast_option(sock.fd, s.ipv6, IPV6_MULTICAST_LOOP, IP_MULTICAST_LOOP, 1) < 0) {
        std::perror("setsockopt - loop");
        return false;
    }
    set_buffer_size(sock.fd, SO_SNDBUF, s.buffer);
    if (s.nonblock)
        fcntl(sock.fd, F_SETFL, fcntl(sock.fd, F_GETFL) | O_NONBLOCK);
    return true;
}

// The time base of the stream, followed on the PID that carries the first PCR.
struct stream_timing {
    int64_t pcr_pid = -1;
    int64_t last_pcr = -1;
    int64_t last_pcr_pos = -1;
    int64_t last_rate = 0; // bytes per second; 0 while unknown
    int64_t first_sent_pcr = -1;
    int64_t first_sent_time = -1;

    void observe(const uint8_t *packet, int64_t pos)
    {
        const int64_t pid = ((packet[1] << 8) | packet[2]) & 0x1fff;
        if (pcr_pid != -1 && pcr_pid != pid)
            return;
        const unsigned adaptation = (packet[3] >> 4) & 3;
        if (adaptation != 2 && adaptation != 3)
            return;
        if (packet[4] < 7 || !(packet[5] & 0x10))
            return;
        const bool discontinuity = packet[5] & 0x80;
        const int64_t base = (static_cast<int64_t>(packet[6]) << 25) | (packet[7] << 17) |
                             (packet[8] << 9) | (packet[9] << 1) | (packet[10] >> 7);
        const int64_t extension = ((packet[10] & 1) << 8) | packet[11];
        const int64_t pcr = base * 300 + extension;

        if (pcr_pid == -1)
            anchor(pcr);
        else {
            // A repeated, earlier or far later PCR starts a new time base: no rate from this
            // pair, and pacing restarts from here, so the sender neither divides by zero nor
            // waits for a clock it will never meet.
            const int64_t step = pcr - last_pcr;
            const int64_t rate = (step > 0 && step <= pcr_max_step && !discontinuity)
                                     ? (pos - last_pcr_pos) * pcr_hz / step
                                     : 0;
            if (rate > 0)
                last_rate = rate;
            else
                anchor(pcr);
        }
        pcr_pid = pid;
        last_pcr_pos = pos;
        last_pcr = pcr;
    }

    // The PCR that belongs to the byte at pos, from the latest PCR and rate.
    int64_t pcr_at(int64_t pos) const
    {
        return last_pcr + (pos - last_pcr_pos) * pcr_hz / last_rate;
    }

  private:
    void anchor(int64_t pcr)
    {
        first_sent_pcr = pcr;
        first_sent_time = sorvane_timer_get_nsec();
    }
};

// Holds the next datagram back until this one's PCR comes due on the local clock, or until a
// stop is requested.
void pace(stream_timing &t, int64_t transmission_pcr)
{
    int64_t target = t.first_sent_time + (transmission_pcr - t.first_sent_pcr) / 27000 * ns_per_ms;
    const int64_t current = sorvane_timer_get_nsec();
    if (target < current - lag_limit_ns) {
        sorvane_log_printf(SORVANE_LOG_WARN,
                           "Lagging %" PRId64 " ms behind target. Pressing forward to meet "
                           "target.\n",
                           (current - target) / ns_per_ms);
        target += lag_step_ns;
        t.first_sent_time += lag_step_ns;
    }
    if (target > current + early_limit_ns)
        wait_until(target);
}

// Reads up to n bytes; the count is short only at the end of the input or on an error.
size_t read_full(FILE *f, uint8_t *buf, size_t n)
{
    size_t got = 0;
    while (got < n) {
        const size_t r = std::fread(buf + got, 1, n - got, f);
        if (r == 0)
            break;
        got += r;
    }
    return got;
}

void write_header(uint8_t *d, uint16_t seq, uint32_t timestamp)
{
    d[0] = 0x80; // version 2, no padding, no extension, no CSRC
    d[1] = payload_type_mp2t;
    d[2] = static_cast<uint8_t>(seq >> 8);
    d[3] = static_cast<uint8_t>(seq);
    for (int i = 0; i < 4; i++)
        d[4 + i] = static_cast<uint8_t>(timestamp >> (24 - 8 * i));
    std::memset(d + 8, 0, 4); // SSRC
}

// Sends the whole input; the exit status.
int stream(const settings &s, const addrinfo &ai, int fd, FILE *in)
{
    uint8_t datagram[datagram_size];
    uint8_t *const payload = datagram + header_size;
    stream_timing timing;
    uint16_t seq = 0;
    for (int64_t pos = 0;; pos += payload_size, seq++) {
        if (stop_requested())
            return 0;
        const size_t got = read_full(in, payload, payload_size);
        if (got < payload_size) {
            if (std::ferror(in)) {
                sorvane_log_printf(SORVANE_LOG_ERROR, "Failed to read the input.\n");
                return 1;
            }
            if (got > 0)
                sorvane_log_printf(SORVANE_LOG_WARN,
                                   "Not sent: %zu trailing bytes, less than 7 TS packets.\n", got);
            return 0;
        }
        for (size_t i = 0; i < ts_packets_per_datagram; i++) {
            if (payload[i * ts_packet_size] != ts_sync_byte) {
                sorvane_log_printf(SORVANE_LOG_ERROR,
                                   "No TS sync byte at byte %" PRId64 ". Stopped.\n",
                                   pos + static_cast<int64_t>(i * ts_packet_size));
                return 1;
            }
        }
        for (size_t i = 0; i < ts_packets_per_datagram; i++)
            timing.observe(payload + i * ts_packet_size,
                           pos + static_cast<int64_t>(i * ts_packet_size));

        const int64_t transmission_pcr = timing.last_rate ? timing.pcr_at(pos) : 0;
        write_header(datagram, seq, static_cast<uint32_t>(transmission_pcr / 300));
        ssize_t sent;
        do
            sent = sendto(fd, datagram, sizeof(datagram), 0, ai.ai_addr, ai.ai_addrlen);
        while (sent < 0 && errno == EINTR);
        if (sent < 0) {
            if (errno != EWOULDBLOCK && errno != EAGAIN) {
                std::perror("send");
                return 1;
            }
            sorvane_log_printf(SORVANE_LOG_WARN, "Got WSAEWOULDBLOCK error. Consider reducing "
                                                 "bitrate or increasing buffer sizes.\n");
        }
        if (s.throttle && timing.last_rate)
            pace(timing, transmission_pcr);
    }
}

} // namespace

int rtp_send_main(int argc, char **argv)
{
    const settings s = parse_settings(argc, argv);
    addrinfo_ptr ai = resolve_udp(s.target.c_str(), s.port, s.ipv6, false);
    if (!ai)
        return 1;
    socket_fd sock;
    if (!open_send_socket(s, *ai, sock))
        return 1;
    const bool from_stdin = std::strcmp(s.input, "-") == 0;
    FILE *in = from_stdin ? stdin : std::fopen(s.input, "rb");
    if (!in) {
        sorvane_log_printf(SORVANE_LOG_ERROR, "Failed to open file.\n");
        return 1;
    }
    install_stop_handlers();
    const int status = stream(s, *ai, sock.fd, in);
    if (!from_stdin)
        std::fclose(in);
    return status;
}
