// What the RTP sender and receiver share: the datagram layout, name resolution, option
// numbers and the stop signals.
#ifndef SORVANE_CLI_RTP_H
#define SORVANE_CLI_RTP_H

#include <netdb.h>
#include <signal.h>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace cli::rtp
{

constexpr size_t ts_packet_size = 188;
constexpr uint8_t ts_sync_byte = 0x47;
constexpr size_t ts_packets_per_datagram = 7;
constexpr size_t header_size = 12;
constexpr size_t payload_size = ts_packet_size * ts_packets_per_datagram; // 1316
constexpr size_t datagram_size = header_size + payload_size;              // 1328
constexpr unsigned version = 2;
constexpr unsigned payload_type_mp2t = 33;

struct addrinfo_deleter {
    void operator()(addrinfo *ai) const
    {
        freeaddrinfo(ai);
    }
};
using addrinfo_ptr = std::unique_ptr<addrinfo, addrinfo_deleter>;

// UDP addresses of host (null: the wildcard, when passive) and port in the chosen family;
// null after logging the resolver's error.
addrinfo_ptr resolve_udp(const char *host, unsigned port, bool ipv6, bool passive);

// Requests a socket buffer size (SO_SNDBUF or SO_RCVBUF; 0 keeps the system's) and logs the
// size in force.
void set_buffer_size(int fd, int option, int32_t size);

// Option values: a bad number logs which option it was given to, then the usage, status 1.
uint32_t unsigned_option(const char *usage, const char *name, const char *text, uint32_t max);
int32_t signed_option(const char *usage, const char *name, const char *text);

// SIGINT and SIGTERM set a flag instead of killing the process; the handler also shuts down
// the reading side of the watched socket, so that a blocked wait for a datagram ends.
void install_stop_handlers();
bool stop_requested();
void watch_socket_for_stop(int fd);
// SIGINT and SIGTERM, for a thread that leaves them to the main thread.
sigset_t stop_signals();
// Returns once the sorvane_timer_get_nsec clock reaches target, or at once when a stop
// signal comes, also one that came before the call.
void wait_until(int64_t target);

} // namespace cli::rtp

#endif
