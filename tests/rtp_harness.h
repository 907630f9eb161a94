// Process and socket helpers for the RTP command tests; loopback addresses only.
#ifndef SORVANE_TESTS_RTP_HARNESS_H
#define SORVANE_TESTS_RTP_HARNESS_H

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace rtp_test
{

using bytes = std::vector<uint8_t>;

// A fresh folder under the temporary directory, removed with everything in it.
struct temp_dir {
    std::filesystem::path path;
    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir &) = delete;
    temp_dir &operator=(const temp_dir &) = delete;
    std::string file(const std::string &name) const
    {
        return (path / name).string();
    }
};

bytes read_file(const std::string &path);
void write_file(const std::string &path, const bytes &data);

// The full path of a program on PATH, or empty.
std::string find_program(const std::string &name);

// Where a child process reads and writes; its standard error is always collected.
struct redirect {
    std::string stdin_path;   // empty: /dev/null
    std::string stdout_path;  // empty: /dev/null
    bool stdout_pipe = false; // read it with read_stdout instead
    bool stdin_pipe = false;  // feed it with write_stdin and close_stdin instead
};

// A child process whose standard error is collected as it comes. It is killed if still
// running when destroyed, so no test leaves one behind.
class process
{
  public:
    process(const std::vector<std::string> &args, const redirect &io = {});
    ~process();
    process(const process &) = delete;
    process &operator=(const process &) = delete;

    // True once the process has ended, waiting at most timeout_ms.
    bool wait(int timeout_ms);
    bool running();
    // The exit status, or -1 if the process did not exit normally.
    int status() const
    {
        return status_;
    }
    void signal(int sig);
    std::string err();
    // True once the collected standard error contains text, waiting at most timeout_ms.
    bool wait_for_err(const std::string &text, int timeout_ms);
    // Everything written to the standard output pipe until it is closed.
    bytes read_stdout();
    // What the standard output pipe brings until n bytes have come, it is closed, or
    // timeout_ms have passed.
    bytes read_stdout(size_t n, int timeout_ms);
    void write_stdin(const bytes &data);
    void close_stdin();

  private:
    pid_t pid_ = -1;
    int out_fd_ = -1;
    int in_fd_ = -1;
    int status_ = -1;
    bool ended_ = false;
    std::thread err_reader_;
    std::mutex err_lock_;
    std::string err_;
};

// Runs a program to its end (at most timeout_ms); its exit status, -1 on timeout.
int run(const std::vector<std::string> &args, int timeout_ms, std::string *err = nullptr,
        const redirect &io = {});

// A UDP socket bound to an ephemeral port on the loopback address of one family.
class udp_socket
{
  public:
    explicit udp_socket(bool ipv6);
    ~udp_socket();
    udp_socket(const udp_socket &) = delete;
    udp_socket &operator=(const udp_socket &) = delete;
    uint16_t port() const
    {
        return port_;
    }
    void send_to(uint16_t port, const bytes &datagram) const;
    // One datagram, waiting at most timeout_ms; if asked, when it arrived, in nanoseconds of
    // the real-time clock (differences only).
    std::optional<bytes> receive(int timeout_ms, int64_t *arrival_ns = nullptr) const;

  private:
    int fd_ = -1;
    bool ipv6_ = false;
    uint16_t port_ = 0;
};

// An ephemeral port that was free on the loopback address a moment ago; with pair, the next
// port is free too (RTP peers that take port + 1 for RTCP).
uint16_t free_port(bool ipv6, bool pair = false);
// True once some socket is bound to the UDP port, waiting at most timeout_ms.
bool wait_port_bound(uint16_t port, bool ipv6, int timeout_ms);

// The receive-buffer size the system grants a fresh UDP socket, after asking for request
// bytes when there is one.
int granted_receive_buffer(std::optional<int> request);

int64_t now_ns();

} // namespace rtp_test

#endif
