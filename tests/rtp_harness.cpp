/*
 * Starts child programs, feeds and drains their standard streams, and exchanges UDP datagrams with
 * them over loopback. A process object owns its child, this side's pipe ends and a thread that
 * gathers standard error under a lock; running() reaps the child, and wait(), the destructor and
 * run() build on it. The port helpers pick a port before a child starts, then poll the kernel's
 * socket table until it is bound; sending must come after that, since a datagram to an unbound
 * port is lost. The polling loops take their deadlines from now_ns().
 */
#include "rtp_harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

extern char **environ;

namespace rtp_test
{

int64_t now_ns()
{
    using namespace std::chrono;
    // Monotonic, so clock adjustments cannot stretch or cut a deadline; not comparable with the
    // real-time arrival_ns of udp_socket::receive.
    return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
}

temp_dir::temp_dir()
{
    // mkdtemp overwrites the six X characters in place, so it needs this writable string.
    std::string tmpl = (std::filesystem::temp_directory_path() / "sorvane-rtp-XXXXXX").string();
    if (!mkdtemp(tmpl.data()))
        throw std::runtime_error("mkdtemp failed");
    path = tmpl;
}

temp_dir::~temp_dir()
{
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

bytes read_file(const std::string &path)
{
    // A file that cannot be opened reads as empty, the same as an empty one.
    std::ifstream f(path, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

void write_file(const std::string &path, const bytes &data)
{
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
}

std::string find_program(const std::string &name)
{
    const char *path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        const std::string candidate = dir + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return {};
}

process::process(const std::vector<std::string> &args, const redirect &io)
{
    int err_pipe[2], out_pipe[2] = {-1, -1}, in_pipe[2] = {-1, -1};
    // Close-on-exec keeps these descriptors out of the child; the dup2 copies made below lose the
    // flag, so they survive as 0, 1 and 2. A stray inherited write end would hold back end of
    // file.
    if (pipe2(err_pipe, O_CLOEXEC) != 0 || (io.stdout_pipe && pipe2(out_pipe, O_CLOEXEC) != 0) ||
        (io.stdin_pipe && pipe2(in_pipe, O_CLOEXEC) != 0))
        throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string in = io.stdin_path.empty() ? "/dev/null" : io.stdin_path;
    const std::string out = io.stdout_path.empty() ? "/dev/null" : io.stdout_path;
    if (io.stdin_pipe)
        posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    else
        posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
    if (io.stdout_pipe)
        posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    else
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    // posix_spawn does not search PATH, so args[0] must be a usable path, such as one from
    // find_program. It returns an error number rather than setting errno.
    const int r = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its copy of the write end, or the reader thread would never see end of
    // file and joining it would hang.
    close(err_pipe[1]);
    if (io.stdout_pipe) {
        close(out_pipe[1]);
        out_fd_ = out_pipe[0];
    }
    if (io.stdin_pipe) {
        close(in_pipe[0]);
        in_fd_ = in_pipe[1];
    }
    // A constructor that throws gets no destructor call, so the descriptors are closed by hand
    // here.
    if (r != 0) {
        close(err_pipe[0]);
        if (out_fd_ >= 0)
            close(out_fd_);
        close_stdin();
        throw std::runtime_error("cannot start " + args[0]);
    }
    const int fd = err_pipe[0];
    // Started last, because unwinding past a joinable std::thread would terminate the program.
    // Draining continuously also keeps a talkative child from blocking on a full pipe.
    err_reader_ = std::thread([this, fd] {
        char buf[4096];
        ssize_t n;
        while ((n = read(fd, buf, sizeof(buf))) > 0) {
            std::lock_guard<std::mutex> g(err_lock_);
            err_.append(buf, static_cast<size_t>(n));
        }
        close(fd);
    });
}

process::~process()
{
    if (!ended_) {
        kill(pid_, SIGKILL);
        wait(10000);
    }
    // Still needed for a child that had already ended: running() can record the end without
    // joining the reader.
    if (err_reader_.joinable())
        err_reader_.join();
    if (out_fd_ >= 0)
        close(out_fd_);
    close_stdin();
}

void process::write_stdin(const bytes &data)
{
    size_t done = 0;
    // A pipe may accept only part of the data, so the rest is offered again. Without an open stdin
    // pipe nothing is written.
    while (in_fd_ >= 0 && done < data.size()) {
        const ssize_t n = write(in_fd_, data.data() + done, data.size() - done);
        if (n <= 0)
            throw std::runtime_error("cannot write to the child's standard input");
        done += static_cast<size_t>(n);
    }
}

void process::close_stdin()
{
    if (in_fd_ >= 0)
        close(in_fd_);
    // Resetting to -1 makes a second call harmless, including the destructor's after a test has
    // already closed the pipe to signal end of input.
    in_fd_ = -1;
}

bytes process::read_stdout()
{
    bytes all;
    uint8_t buf[65536];
    ssize_t n;
    while (out_fd_ >= 0 && (n = read(out_fd_, buf, sizeof(buf))) > 0)
        all.insert(all.end(), buf, buf + n);
    return all;
}

bytes process::read_stdout(size_t n, int timeout_ms)
{
    bytes got;
    const int64_t deadline = now_ns() + int64_t{timeout_ms} * 1000000;
    while (out_fd_ >= 0 && got.size() < n) {
        // Rounded down to whole milliseconds, so with 999999 ns left this is 0 and the wait counts
        // as over.
        const int64_t left_ms = (deadline - now_ns()) / 1000000;
        pollfd p{out_fd_, POLLIN, 0};
        if (left_ms <= 0 || poll(&p, 1, static_cast<int>(left_ms)) != 1)
            break;
        uint8_t buf[65536];
        // Never takes more than is still wanted: with n = 1316 and 1000 bytes in hand it reads at
        // most 316, leaving later output in the pipe for the next call.
        const ssize_t r = read(out_fd_, buf, std::min(sizeof(buf), n - got.size()));
        if (r <= 0)
            break;
        got.insert(got.end(), buf, buf + r);
    }
    return got;
}

bool process::running()
{
    // A reaped child must not be waited for again, as its pid may by then belong to another
    // process.
    if (ended_)
        return false;
    int st = 0;
    if (waitpid(pid_, &st, WNOHANG) != pid_)
        return true;
    ended_ = true;
    // Death by a signal leaves no exit status and is stored as -1.
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return false;
}

bool process::wait(int timeout_ms)
{
    const int64_t deadline = now_ns() + int64_t{timeout_ms} * 1000000;
    // The child is checked before the clock, so even a timeout of 0 notices one that has already
    // ended.
    while (running()) {
        if (now_ns() > deadline)
            return false;
        usleep(5000);
    }
    // The child's end closes the pipe; the reader then has all of its standard error.
    if (err_reader_.joinable())
        err_reader_.join();
    return true;
}

void process::signal(int sig)
{
    if (!ended_)
        kill(pid_, sig);
}

std::string process::err()
{
    std::lock_guard<std::mutex> g(err_lock_);
    return err_;
}

bool process::wait_for_err(const std::string &text, int timeout_ms)
{
    const int64_t deadline = now_ns() + int64_t{timeout_ms} * 1000000;
    // Searches everything collected so far, so text that arrived before the call counts too.
    while (err().find(text) == std::string::npos) {
        if (now_ns() > deadline)
            return false;
        usleep(5000);
    }
    return true;
}

int run(const std::vector<std::string> &args, int timeout_ms, std::string *err, const redirect &io)
{
    process p(args, io);
    const bool ended = p.wait(timeout_ms);
    // Taken before p is destroyed; after a timeout it holds what had come so far, and the
    // destructor then kills the child.
    if (err)
        *err = p.err();
    return ended ? p.status() : -1;
}

namespace
{

sockaddr_storage loopback(bool ipv6, uint16_t port, socklen_t *len)
{
    sockaddr_storage ss{};
    if (ipv6) {
        auto *a = reinterpret_cast<sockaddr_in6 *>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_loopback;
        a->sin6_port = htons(port);
        *len = sizeof(sockaddr_in6);
    } else {
        auto *a = reinterpret_cast<sockaddr_in *>(&ss);
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a->sin_port = htons(port);
        *len = sizeof(sockaddr_in);
    }
    return ss;
}

int bind_loopback(bool ipv6, uint16_t port, uint16_t *bound)
{
    // No address reuse is requested, so bind fails on a port already taken; free_port relies on
    // that to test a port.
    const int fd = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    socklen_t len;
    sockaddr_storage ss = loopback(ipv6, port, &len);
    if (bind(fd, reinterpret_cast<sockaddr *>(&ss), len) != 0) {
        close(fd);
        return -1;
    }
    // getsockname reads len as the room available, so it is reset to the full storage. The call
    // reveals which port the kernel chose when port was 0.
    len = sizeof(ss);
    getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len);
    *bound = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port
                        : reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
    return fd;
}

} // namespace

udp_socket::udp_socket(bool ipv6) : ipv6_(ipv6)
{
    fd_ = bind_loopback(ipv6, 0, &port_);
    if (fd_ < 0)
        throw std::runtime_error("cannot bind a loopback UDP socket");
    // Room for a whole burst of an unpaced sender.
    const int size = 8 << 20;
    // The forced variant may exceed the system's limit but needs privilege; the plain one is the
    // fallback and is silently capped at that limit.
    if (setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size)) != 0)
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    // Arrival as the kernel saw it, not when this process got round to reading it.
    const int on = 1;
    setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof(on));
}

udp_socket::~udp_socket()
{
    close(fd_);
}

void udp_socket::send_to(uint16_t port, const bytes &datagram) const
{
    socklen_t len;
    sockaddr_storage ss = loopback(ipv6_, port, &len);
    if (sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr *>(&ss), len) !=
        static_cast<ssize_t>(datagram.size()))
        throw std::runtime_error("sendto failed");
}

std::optional<bytes> udp_socket::receive(int timeout_ms, int64_t *arrival_ns) const
{
    pollfd p{fd_, POLLIN, 0};
    // A timeout of 0 only looks at what is already queued, which is how a test drains the socket
    // after a sender has ended.
    if (poll(&p, 1, timeout_ms) != 1)
        return std::nullopt;
    // Larger than any UDP payload over IPv4 or plain IPv6, so no datagram is cut short.
    bytes d(65536);
    iovec iov{d.data(), d.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    const ssize_t n = recvmsg(fd_, &msg, 0);
    if (n < 0)
        return std::nullopt;
    if (arrival_ns) {
        timespec at{};
        // The current time stands in if the kernel attached no timestamp; otherwise the loop
        // overwrites it.
        clock_gettime(CLOCK_REALTIME, &at);
        for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS)
                std::memcpy(&at, CMSG_DATA(c), sizeof(at));
        *arrival_ns = int64_t{at.tv_sec} * 1000000000 + at.tv_nsec;
    }
    // An empty datagram gives an empty vector, distinct from the nullopt of a timeout.
    d.resize(static_cast<size_t>(n));
    return d;
}

int granted_receive_buffer(std::optional<int> request)
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::runtime_error("cannot open a UDP socket");
    if (request)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &*request, sizeof(*request));
    int got = 0;
    socklen_t len = sizeof(got);
    // Linux reports twice the size it accepted: a request of 65536 within the limit reads back as
    // 131072. Callers should compare this result with another reported size, not with the request.
    getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &got, &len);
    close(fd);
    return got;
}

uint16_t free_port(bool ipv6, bool pair)
{
    for (int attempt = 0; attempt < 100; attempt++) {
        uint16_t port = 0;
        const int fd = bind_loopback(ipv6, 0, &port);
        if (fd < 0)
            continue;
        // Released so that the program under test can bind it; nothing reserves the port in the
        // meantime.
        close(fd);
        if (!pair)
            return port;
        // A pair starts on an even port, by RTP convention: 40001 is skipped, while 40002 is kept
        // if 40003 can be bound as well.
        if (port % 2 || port == 65535)
            continue;
        uint16_t next = 0;
        const int fd2 = bind_loopback(ipv6, static_cast<uint16_t>(port + 1), &next);
        if (fd2 >= 0) {
            close(fd2);
            return port;
        }
    }
    throw std::runtime_error("no free loopback port");
}

namespace
{

bool port_listed(const char *table, uint16_t port)
{
    std::ifstream f(table);
    std::string line;
    std::getline(f, line); // heading
    char want[8];
    // The kernel's table writes ports as four upper-case hexadecimal digits after the address, so
    // 8080 is sought as ":1F90".
    std::snprintf(want, sizeof(want), ":%04X", port);
    while (std::getline(f, line)) {
        std::istringstream fields(line);
        std::string slot, local;
        fields >> slot >> local;
        // Only the port at the end of the local address is compared, so a socket bound to any
        // address of that family matches.
        if (local.size() > 5 && local.compare(local.size() - 5, 5, want) == 0)
            return true;
    }
    return false;
}

} // namespace

bool wait_port_bound(uint16_t port, bool ipv6, int timeout_ms)
{
    const int64_t deadline = now_ns() + int64_t{timeout_ms} * 1000000;
    // The table is reopened on each pass, giving a fresh snapshot of the bound sockets.
    while (!port_listed(ipv6 ? "/proc/net/udp6" : "/proc/net/udp", port)) {
        if (now_ns() > deadline)
            return false;
        usleep(5000);
    }
    return true;
}

} // namespace rtp_test
