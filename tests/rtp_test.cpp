// The rtp_send and rtp_recv commands as processes, on the loopback interface only: datagram
// fields as sent, validation and reordering as received, and FFmpeg as the outside peer.
#include <gtest/gtest.h>

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "rtp_harness.h"

namespace
{

using namespace rtp_test;

const std::string sorvane = SORVANE_BIN;

constexpr size_t ts_size = 188;
constexpr size_t group_size = 7 * ts_size;
constexpr size_t datagram_size = 12 + group_size;
constexpr uint16_t stream_pid = 0x100;
// The synthetic streams run at 200 ticks of the 27 MHz clock per byte (135000 bytes/s), so
// every PCR and every extrapolated one is a whole number of ticks.
constexpr int64_t ticks_per_byte = 200;
constexpr int64_t pcr_origin = 1000000000;

// Generous limits: they only keep a broken run from hanging the suite.
constexpr int process_limit_ms = 30000;

uint16_t read16(const uint8_t *p)
{
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

uint32_t read32(const uint8_t *p)
{
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// A TS packet of pid whose payload repeats a 16-bit label, with a PCR when asked.
bytes ts_packet(uint16_t pid, uint16_t label, std::optional<int64_t> pcr = {},
                bool discontinuity = false)
{
    bytes p(ts_size, 0);
    p[0] = 0x47;
    p[1] = static_cast<uint8_t>((pid >> 8) & 0x1f);
    p[2] = static_cast<uint8_t>(pid);
    size_t at = 4;
    if (pcr) {
        p[3] = 0x30; // adaptation field and payload
        p[4] = 7;
        p[5] = static_cast<uint8_t>(0x10 | (discontinuity ? 0x80 : 0));
        const int64_t base = *pcr / 300, ext = *pcr % 300;
        p[6] = static_cast<uint8_t>(base >> 25);
        p[7] = static_cast<uint8_t>(base >> 17);
        p[8] = static_cast<uint8_t>(base >> 9);
        p[9] = static_cast<uint8_t>(base >> 1);
        p[10] = static_cast<uint8_t>(((base & 1) << 7) | 0x7e | (ext >> 8));
        p[11] = static_cast<uint8_t>(ext);
        at = 12;
    } else {
        p[3] = 0x10; // payload only
    }
    for (; at + 1 < ts_size; at += 2) {
        p[at] = static_cast<uint8_t>(label >> 8);
        p[at + 1] = static_cast<uint8_t>(label);
    }
    return p;
}

bytes null_packet()
{
    bytes p(ts_size, 0xff);
    p[0] = 0x47;
    p[1] = 0x1f;
    p[2] = 0xff;
    p[3] = 0x10;
    return p;
}

void append(bytes &to, const bytes &from)
{
    to.insert(to.end(), from.begin(), from.end());
}

// The PCR of the synthetic time base at a byte position.
constexpr int64_t pcr_at(int64_t pos, int64_t origin = pcr_origin)
{
    return origin + ticks_per_byte * pos;
}

struct pcr_mark {
    size_t packet;
    uint16_t pid;
    int64_t pcr;
    bool discontinuity;
};

// Groups of labelled packets on stream_pid (each packet labelled with its group number),
// with PCRs where the marks put them.
bytes make_stream(size_t groups, const std::vector<pcr_mark> &marks = {})
{
    bytes s;
    for (size_t i = 0; i < groups * 7; i++) {
        const auto m = std::find_if(marks.begin(), marks.end(),
                                    [&](const pcr_mark &k) { return k.packet == i; });
        const uint16_t label = static_cast<uint16_t>(i / 7);
        append(s, m == marks.end() ? ts_packet(stream_pid, label)
                                   : ts_packet(m->pid, label, m->pcr, m->discontinuity));
    }
    return s;
}

// PCRs of the synthetic time base on stream_pid every `every` packets from `first` on.
std::vector<pcr_mark> regular_pcrs(size_t first, size_t every, size_t packets)
{
    std::vector<pcr_mark> marks;
    for (size_t i = first; i < packets; i += every)
        marks.push_back({i, stream_pid, pcr_at(static_cast<int64_t>(i * ts_size)), false});
    return marks;
}

// The group label of every 1316 bytes of a received stream.
std::vector<int> group_labels(const bytes &out)
{
    std::vector<int> labels;
    for (size_t at = 0; at + group_size <= out.size(); at += group_size)
        labels.push_back(read16(&out[at + 4]));
    return labels;
}

std::vector<std::string> lines_starting(const std::string &text, const std::string &prefix)
{
    std::vector<std::string> found;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(prefix, 0) == 0)
            found.push_back(line);
    return found;
}

// The counts of rtp_recv's closing summary.
struct recv_counts {
    uint64_t received, written, given_up, duplicates, invalid;
    bool operator==(const recv_counts &) const = default;
};

void PrintTo(const recv_counts &c, std::ostream *os)
{
    *os << c.received << " received, " << c.written << " written, " << c.given_up << " given up, "
        << c.duplicates << " duplicates, " << c.invalid << " invalid";
}

std::string summary_line(const recv_counts &c)
{
    return "[INFO] RTP: " + std::to_string(c.received) + " datagrams received, " +
           std::to_string(c.written) + " written, " + std::to_string(c.given_up) + " given up, " +
           std::to_string(c.duplicates) + " duplicates and " + std::to_string(c.invalid) +
           " invalid ones dropped.";
}

// The summary lines in a receiver's standard error.
std::vector<std::string> summaries(const std::string &err)
{
    return lines_starting(err, "[INFO] RTP: ");
}

// The counts of the one summary line, if there is exactly one of that form.
std::optional<recv_counts> summary_counts(const std::string &err)
{
    const std::vector<std::string> lines = summaries(err);
    recv_counts c{};
    if (lines.size() != 1 ||
        std::sscanf(lines[0].c_str(),
                    "[INFO] RTP: %" SCNu64 " datagrams received, %" SCNu64 " written, %" SCNu64
                    " given up, %" SCNu64 " duplicates and %" SCNu64 " invalid ones dropped.",
                    &c.received, &c.written, &c.given_up, &c.duplicates, &c.invalid) != 5 ||
        summary_line(c) != lines[0])
        return std::nullopt;
    return c;
}

struct captured {
    bytes data;
    int64_t arrival_ns;
};

// Everything that reaches sock until the process has ended and the queue is empty.
std::vector<captured> capture_until_exit(const udp_socket &sock, process &p)
{
    std::vector<captured> got;
    const int64_t deadline = now_ns() + int64_t{process_limit_ms} * 1000000;
    bool ended = false;
    while (now_ns() < deadline) {
        int64_t at = 0;
        if (auto d = sock.receive(ended ? 0 : 20, &at))
            got.push_back({std::move(*d), at});
        else if (ended)
            break;
        else
            ended = !p.running();
    }
    return got;
}

std::string port_text(uint16_t port)
{
    return std::to_string(port);
}

// rtp_recv on a fresh loopback port, writing to a file; finish() waits for its clean end.
struct receiver {
    temp_dir dir;
    uint16_t port;
    std::unique_ptr<process> proc;

    explicit receiver(const std::vector<std::string> &extra = {}, bool ipv6 = false)
        : port(free_port(ipv6))
    {
        std::vector<std::string> args{sorvane, "rtp_recv", "-p", port_text(port)};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(dir.file("out.ts"));
        proc = std::make_unique<process>(args);
        if (!wait_port_bound(port, ipv6, process_limit_ms))
            throw std::runtime_error("the receiver never bound its port");
    }
    bytes finish()
    {
        if (!proc->wait(process_limit_ms))
            ADD_FAILURE() << "receiver did not stop";
        EXPECT_EQ(proc->status(), 0) << proc->err();
        return read_file(dir.file("out.ts"));
    }
};

// ---------------------------------------------------------------------------------------
// Options and set-up failures

const char send_usage[] =
    "[INFO] rtp_send <in file> [-h/--help this help] [--ipv6] [--ttl multicast TTL] [--loop "
    "multicast loop] [-b/--buffer UDP buffer size] [-p/--port UDP port] [-T/--throttle] "
    "[-t/--target receiving server] [-n/--nonblock]\n";
const char recv_usage[] =
    "[INFO] rtp_recv <out file> [-h/--help this help] [-B/--bind bind addr] [--ipv6] "
    "[--multicast] [-d/--delay max delay (packets)] [-b/--buffer UDP buffer size] [-p/--port "
    "UDP port]\n[INFO] \t[--timeout ms: stop after this many milliseconds without a datagram]\n";

struct option_case {
    const char *name;
    std::vector<std::string> args; // "PORT" stands for a free loopback port, "OUT" for a file
    int status;
    std::vector<std::string> messages; // each expected in standard error, in this order
};

void PrintTo(const option_case &c, std::ostream *os)
{
    *os << c.name;
}

class RtpOptions : public testing::TestWithParam<option_case>
{
};

TEST_P(RtpOptions, StatusAndMessages)
{
    const option_case &c = GetParam();
    temp_dir dir;
    std::vector<std::string> args{sorvane};
    const std::string port = port_text(free_port(false));
    for (const std::string &a : c.args)
        args.push_back(a == "PORT" ? port : a == "OUT" ? dir.file("out.ts") : a);
    std::string err;
    EXPECT_EQ(run(args, process_limit_ms, &err), c.status);
    size_t from = 0;
    for (const std::string &m : c.messages) {
        const size_t at = err.find(m, from);
        EXPECT_NE(at, std::string::npos) << "missing \"" << m << "\" in:\n" << err;
        if (at != std::string::npos)
            from = at + m.size();
    }
}

const std::string bad_port = "[ERROR] Invalid value for -p/--port";

INSTANTIATE_TEST_SUITE_P(
    Rtp, RtpOptions,
    testing::Values(
        option_case{"send_no_arguments", {"rtp_send"}, 1, {send_usage}},
        option_case{"send_help_short", {"rtp_send", "-h"}, 0, {send_usage}},
        option_case{"send_help_long", {"rtp_send", "--help"}, 0, {send_usage}},
        option_case{"send_unknown_option", {"rtp_send", "--bogus", "x"}, 1, {send_usage}},
        option_case{"send_no_target", {"rtp_send", "-p", "5000", "in.ts"}, 1, {send_usage}},
        option_case{
            "send_port_zero", {"rtp_send", "-p", "0", "-t", "::1", "in.ts"}, 1, {send_usage}},
        option_case{
            "send_no_input", {"rtp_send", "-p", "5000", "-t", "127.0.0.1"}, 1, {send_usage}},
        option_case{"send_port_garbage",
                    {"rtp_send", "-p", "50x", "-t", "127.0.0.1", "in.ts"},
                    1,
                    {bad_port, send_usage}},
        option_case{"send_port_too_large",
                    {"rtp_send", "-p", "0x10000", "-t", "127.0.0.1", "in.ts"},
                    1,
                    {bad_port, send_usage}},
        option_case{"send_ttl_garbage",
                    {"rtp_send", "--ttl", "two", "-p", "5000", "-t", "127.0.0.1", "in.ts"},
                    1,
                    {"[ERROR] Invalid value for --ttl", send_usage}},
        option_case{"send_family_mismatch",
                    {"rtp_send", "--ipv6", "-p", "5000", "-t", "127.0.0.1", "in.ts"},
                    1,
                    {"[ERROR] getaddrinfo(): "}},
        option_case{"send_missing_input",
                    {"rtp_send", "-p", "PORT", "-t", "127.0.0.1", "/nonexistent/in.ts"},
                    1,
                    {"[INFO] UDP buffer size: ", "[ERROR] Failed to open file.\n"}},
        option_case{"recv_no_arguments", {"rtp_recv"}, 1, {recv_usage}},
        option_case{"recv_help", {"rtp_recv", "--help"}, 0, {recv_usage}},
        option_case{"recv_unknown_option", {"rtp_recv", "-x", "OUT"}, 1, {recv_usage}},
        option_case{"recv_no_port", {"rtp_recv", "OUT"}, 1, {recv_usage}},
        option_case{"recv_no_output", {"rtp_recv", "-p", "5000"}, 1, {recv_usage}},
        option_case{"recv_delay_zero",
                    {"rtp_recv", "-d", "0", "-p", "5000", "OUT"},
                    1,
                    {"[ERROR] The delay must be from 1 to 32767 datagrams.\n", recv_usage}},
        option_case{"recv_delay_too_large",
                    {"rtp_recv", "--delay", "32768", "-p", "5000", "OUT"},
                    1,
                    {"[ERROR] The delay must be from 1 to 32767 datagrams.\n", recv_usage}},
        option_case{"recv_family_mismatch",
                    {"rtp_recv", "--ipv6", "-B", "127.0.0.1", "-p", "5000", "OUT"},
                    1,
                    {"[ERROR] getaddrinfo(): ", "[ERROR] Failed to open socket.\n"}},
        option_case{"recv_not_a_group",
                    {"rtp_recv", "-m", "127.0.0.1", "-p", "PORT", "OUT"},
                    1,
                    {"setsockopt - multicast: ", "[ERROR] Failed to open socket.\n"}},
        option_case{"recv_unwritable_output",
                    {"rtp_recv", "-p", "PORT", "/nonexistent/out.ts"},
                    1,
                    {"[INFO] UDP buffer size: ", "[ERROR] Failed to open file.\n"}},
        // Hexadecimal port and octal timeout (0144 = 100 ms): an idle receiver stops by itself.
        option_case{"recv_idle_timeout_with_based_numbers",
                    {"rtp_recv", "-B", "127.0.0.1", "--timeout", "0144", "-p", "PORT", "OUT"},
                    0,
                    {"[INFO] UDP buffer size: ", "[INFO] No datagram for 100 ms.\n",
                     "[INFO] Exiting ...\n"}}),
    [](const testing::TestParamInfo<option_case> &i) { return std::string(i.param.name); });

TEST(RtpOptionsPort, BindFailsWhenThePortIsTaken)
{
    temp_dir dir;
    udp_socket taken(false); // bound without address reuse, so the receiver cannot share it
    std::string err;
    EXPECT_EQ(run({sorvane, "rtp_recv", "-B", "127.0.0.1", "-p", port_text(taken.port()),
                   dir.file("out.ts")},
                  process_limit_ms, &err),
              1);
    EXPECT_NE(err.find("bind: Address already in use\n"), std::string::npos) << err;
    EXPECT_NE(err.find("[ERROR] Failed to open socket.\n"), std::string::npos) << err;
}

// The receive buffer: several MiB asked for by default, as far as the system allows; an
// explicit size, 0 included (the system's own default), wins.
struct buffer_case {
    const char *name;
    std::vector<std::string> args;
    std::optional<int> request; // what a fresh socket asks for to be granted the same
};

void PrintTo(const buffer_case &c, std::ostream *os)
{
    *os << c.name;
}

class RtpRecvBuffer : public testing::TestWithParam<buffer_case>
{
};

TEST_P(RtpRecvBuffer, ReportsWhatTheSystemGranted)
{
    const buffer_case &c = GetParam();
    temp_dir dir;
    std::vector<std::string> args{sorvane,     "rtp_recv", "-B", "127.0.0.1",
                                  "--timeout", "100",      "-p", port_text(free_port(false))};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back(dir.file("out.ts"));
    std::string err;
    EXPECT_EQ(run(args, process_limit_ms, &err), 0) << err;
    EXPECT_EQ(lines_starting(err, "[INFO] UDP buffer size: "),
              (std::vector<std::string>{"[INFO] UDP buffer size: " +
                                        std::to_string(granted_receive_buffer(c.request))}));
}

INSTANTIATE_TEST_SUITE_P(
    Rtp, RtpRecvBuffer,
    testing::Values(buffer_case{"default", {}, 8 << 20},
                    buffer_case{"explicit_zero_keeps_the_system_default", {"-b", "0"}, {}},
                    buffer_case{"explicit_small", {"-b", "65536"}, 65536},
                    buffer_case{"explicit_large", {"--buffer", "3000000"}, 3000000}),
    [](const testing::TestParamInfo<buffer_case> &i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------------------
// The datagrams as sent

struct send_case {
    const char *name;
    bytes (*input)();
    std::vector<std::string> extra_args;
    int status;
    size_t datagrams;
    // The expected RTP timestamp of datagram g.
    uint32_t (*timestamp)(size_t g);
    const char *message; // expected in standard error, or null
};

void PrintTo(const send_case &c, std::ostream *os)
{
    *os << c.name;
}

uint32_t ts_of(int64_t pcr)
{
    return static_cast<uint32_t>(pcr / 300);
}

uint32_t zero_timestamp(size_t)
{
    return 0;
}

// First PCR in group 1 (packet 10), second in group 3 (packet 26), a foreign PID's PCR in
// between, then one every 14 packets.
bytes extrapolated_stream()
{
    std::vector<pcr_mark> marks = regular_pcrs(26, 14, 12 * 7);
    marks.push_back({10, stream_pid, pcr_at(10 * ts_size), false});
    marks.push_back({30, 0x101, 5, false});
    return make_stream(12, marks);
}

uint32_t extrapolated_timestamp(size_t g)
{
    return g < 3 ? 0 : ts_of(pcr_at(static_cast<int64_t>(g * group_size)));
}

// Regular PCRs every 14 packets, except that group 6 (packet 42) carries `restart`.
bytes stream_with_restart_at_group6(int64_t restart, bool discontinuity)
{
    std::vector<pcr_mark> marks;
    for (size_t i = 0; i < 12 * 7; i += 14) {
        const int64_t pos = static_cast<int64_t>(i * ts_size);
        marks.push_back(i < 42
                            ? pcr_mark{i, stream_pid, pcr_at(pos), false}
                            : pcr_mark{i, stream_pid, restart + ticks_per_byte * (pos - 42 * 188),
                                       i == 42 && discontinuity});
    }
    return make_stream(12, marks);
}

constexpr int64_t earlier_base = 5000000;
constexpr int64_t later_by_20s = pcr_at(42 * 188) + 20 * 27000000LL;
constexpr int64_t later_by_2s = pcr_at(42 * 188) + 2 * 27000000LL;
constexpr int64_t later_by_half_s = pcr_at(42 * 188) + 27000000LL / 2;

uint32_t restart_timestamp(size_t g, int64_t restart)
{
    if (g < 2)
        return 0;
    if (g < 6)
        return ts_of(pcr_at(static_cast<int64_t>(g * group_size)));
    return ts_of(restart + ticks_per_byte * static_cast<int64_t>((g - 6) * group_size));
}

const send_case send_cases[] = {
    {"pcr_extrapolated", extrapolated_stream, {}, 0, 12, extrapolated_timestamp, nullptr},
    // An earlier PCR starts a new time base at the rate measured before.
    {"pcr_goes_back",
     [] { return stream_with_restart_at_group6(earlier_base, false); },
     {},
     0,
     12,
     [](size_t g) { return restart_timestamp(g, earlier_base); },
     nullptr},
    // So does a step of more than a second, and a flagged discontinuity however small.
    {"pcr_jumps_far_ahead",
     [] { return stream_with_restart_at_group6(later_by_20s, false); },
     {},
     0,
     12,
     [](size_t g) { return restart_timestamp(g, later_by_20s); },
     nullptr},
    {"pcr_jumps_two_seconds",
     [] { return stream_with_restart_at_group6(later_by_2s, false); },
     {},
     0,
     12,
     [](size_t g) { return restart_timestamp(g, later_by_2s); },
     nullptr},
    {"pcr_discontinuity_flag",
     [] { return stream_with_restart_at_group6(later_by_half_s, true); },
     {},
     0,
     12,
     [](size_t g) { return restart_timestamp(g, later_by_half_s); },
     nullptr},
    {"no_pcr_throttled", [] { return make_stream(20); }, {"-T"}, 0, 20, zero_timestamp, nullptr},
    {"nonblocking",
     [] { return make_stream(4); },
     {"-n", "-b", "65536"},
     0,
     4,
     zero_timestamp,
     nullptr},
    {"trailing_partial_group",
     [] {
         bytes s = make_stream(3);
         append(s, ts_packet(stream_pid, 3));
         append(s, ts_packet(stream_pid, 3));
         return s;
     },
     {},
     0,
     3,
     zero_timestamp,
     "[WARN] Not sent: 376 trailing bytes, less than 7 TS packets.\n"},
    {"shorter_than_a_group",
     [] {
         bytes s = make_stream(1);
         s.resize(5 * ts_size);
         return s;
     },
     {},
     0,
     0,
     zero_timestamp,
     "[WARN] Not sent: 940 trailing bytes, less than 7 TS packets.\n"},
    {"bad_sync_byte",
     [] {
         bytes s = make_stream(6);
         s[(5 * 7 + 2) * ts_size] = 0x46;
         return s;
     },
     {},
     1,
     5,
     zero_timestamp,
     "[ERROR] No TS sync byte at byte 6956. Stopped.\n"},
};

class RtpSendDatagrams : public testing::TestWithParam<send_case>
{
};

TEST_P(RtpSendDatagrams, HeaderFieldsAndPayloads)
{
    const send_case &c = GetParam();
    temp_dir dir;
    const bytes input = c.input();
    write_file(dir.file("in.ts"), input);
    udp_socket sink(false);
    std::vector<std::string> args{sorvane,     "rtp_send", "-t",
                                  "127.0.0.1", "-p",       port_text(sink.port())};
    args.insert(args.end(), c.extra_args.begin(), c.extra_args.end());
    args.push_back(dir.file("in.ts"));
    process sender(args);
    const std::vector<captured> got = capture_until_exit(sink, sender);
    ASSERT_TRUE(sender.wait(process_limit_ms));
    EXPECT_EQ(sender.status(), c.status) << sender.err();
    if (c.message) {
        EXPECT_NE(sender.err().find(c.message), std::string::npos) << sender.err();
    }
    ASSERT_EQ(got.size(), c.datagrams);
    for (size_t g = 0; g < got.size(); g++) {
        const bytes &d = got[g].data;
        ASSERT_EQ(d.size(), datagram_size) << "datagram " << g;
        EXPECT_EQ(d[0], 0x80) << "datagram " << g;
        EXPECT_EQ(d[1], 33) << "datagram " << g;
        EXPECT_EQ(read16(&d[2]), g) << "datagram " << g;
        EXPECT_EQ(read32(&d[4]), c.timestamp(g)) << "datagram " << g;
        EXPECT_EQ(read32(&d[8]), 0u) << "datagram " << g;
        EXPECT_TRUE(std::equal(d.begin() + 12, d.end(), input.begin() + g * group_size))
            << "payload of datagram " << g;
    }
}

INSTANTIATE_TEST_SUITE_P(Rtp, RtpSendDatagrams, testing::ValuesIn(send_cases),
                         [](const testing::TestParamInfo<send_case> &i) {
                             return std::string(i.param.name);
                         });

TEST(RtpSendPacing, ThrottleHoldsEachDatagramUntilItsPcrIsDue)
{
    // 100 groups at 135000 bytes/s: just under a second of stream.
    constexpr size_t groups = 100;
    temp_dir dir;
    write_file(dir.file("in.ts"), make_stream(groups, regular_pcrs(0, 14, groups * 7)));
    udp_socket sink(false);
    const int64_t start = now_ns();
    // On the clock of the arrival times.
    timespec launched{};
    clock_gettime(CLOCK_REALTIME, &launched);
    process sender({sorvane, "rtp_send", "-T", "-t", "127.0.0.1", "-p", port_text(sink.port()),
                    dir.file("in.ts")});
    const std::vector<captured> got = capture_until_exit(sink, sender);
    const int64_t elapsed = now_ns() - start;
    ASSERT_TRUE(sender.wait(process_limit_ms));
    EXPECT_EQ(sender.status(), 0) << sender.err();
    ASSERT_EQ(got.size(), groups);
    // The schedule starts when the first PCR (group 0) is read, after the sender was
    // launched; datagram g + 1 leaves only after the clock has reached the PCR of group g
    // (to within a millisecond or two). Lower bounds only: a loaded machine is late, never
    // early. Group 0's own arrival is no reference, as a busy moment can hold it back.
    const int64_t slack_ns = 5000000,
                  launched_ns = int64_t{launched.tv_sec} * 1000000000 + launched.tv_nsec;
    for (size_t g = 2; g + 1 < groups; g++) {
        const int64_t due_ns =
            ticks_per_byte * static_cast<int64_t>(g * group_size) / 27000 * 1000000;
        EXPECT_GE(got[g + 1].arrival_ns - launched_ns, due_ns - slack_ns) << "group " << g;
    }
    const int64_t duration_ns =
        ticks_per_byte * static_cast<int64_t>(groups * group_size) * 1000 / 27;
    EXPECT_GE(elapsed, duration_ns * 7 / 10);
}

TEST(RtpSendPacing, ALateSenderShiftsItsScheduleAndCatchesUp)
{
    // The input stalls for longer than the 100 ms the sender tolerates; afterwards every
    // datagram that is still too late is reported and moves the schedule 20 ms on.
    constexpr size_t groups = 60, before_stall = 10;
    const bytes stream = make_stream(groups, regular_pcrs(0, 7, groups * 7));
    udp_socket sink(false);
    redirect io;
    io.stdin_pipe = true;
    process sender(
        {sorvane, "rtp_send", "-T", "-t", "127.0.0.1", "-p", port_text(sink.port()), "-"}, io);
    sender.write_stdin(bytes(stream.begin(), stream.begin() + before_stall * group_size));
    for (size_t g = 0; g < before_stall; g++)
        ASSERT_TRUE(sink.receive(process_limit_ms)) << "group " << g;
    usleep(400000); // the stall; only its lower bound matters
    sender.write_stdin(bytes(stream.begin() + before_stall * group_size, stream.end()));
    sender.close_stdin();
    const std::vector<captured> rest = capture_until_exit(sink, sender);
    ASSERT_TRUE(sender.wait(process_limit_ms));
    EXPECT_EQ(sender.status(), 0) << sender.err();
    EXPECT_EQ(rest.size(), groups - before_stall);
    const std::vector<std::string> lags = lines_starting(sender.err(), "[WARN] Lagging ");
    ASSERT_FALSE(lags.empty()) << sender.err();
    for (const std::string &line : lags) {
        long ms = 0;
        char tail[64] = {};
        ASSERT_EQ(
            std::sscanf(line.c_str(), "[WARN] Lagging %ld ms behind target. %63[^\n]", &ms, tail),
            2)
            << line;
        // More than 100 ms, printed in whole milliseconds rounded down.
        EXPECT_GE(ms, 100) << line;
        EXPECT_STREQ(tail, "Pressing forward to meet target.");
    }
}

// 100 groups at 11 TS packets a second, a PCR in every group: about a minute of stream.
constexpr size_t minute_groups = 100;
bytes minute_of_stream()
{
    std::vector<pcr_mark> marks;
    for (size_t i = 0; i < minute_groups * 7; i += 7)
        marks.push_back(
            {i, stream_pid, pcr_origin + static_cast<int64_t>(i) * 27000000 / 11, false});
    return make_stream(minute_groups, marks);
}

TEST(RtpSendPacing, WithoutThrottleALongStreamIsNotHeldBack)
{
    // Unpaced, the sender ends long before the minute is up.
    temp_dir dir;
    write_file(dir.file("in.ts"), minute_of_stream());
    udp_socket sink(false);
    process sender(
        {sorvane, "rtp_send", "-t", "127.0.0.1", "-p", port_text(sink.port()), dir.file("in.ts")});
    const std::vector<captured> got = capture_until_exit(sink, sender);
    ASSERT_TRUE(sender.wait(20000)) << "an unthrottled sender waited for the stream clock";
    EXPECT_EQ(sender.status(), 0);
    ASSERT_EQ(got.size(), minute_groups);
    EXPECT_GT(read32(&got.back().data[4]), read32(&got[2].data[4]) + 50 * 90000u);
}

// PCR steps that no stream keeps within one time base: paced by them, the sender would hold
// the next datagram for longer than the deadline below.
struct implausible_case {
    const char *name;
    bytes (*input)();
};

void PrintTo(const implausible_case &c, std::ostream *os)
{
    *os << c.name;
}

class RtpSendImplausiblePcr : public testing::TestWithParam<implausible_case>
{
};

TEST_P(RtpSendImplausiblePcr, IsANewTimeBaseNotAStall)
{
    temp_dir dir;
    const bytes input = GetParam().input();
    write_file(dir.file("in.ts"), input);
    receiver r({"--timeout", "3000"});
    process sender(
        {sorvane, "rtp_send", "-T", "-t", "127.0.0.1", "-p", port_text(r.port), dir.file("in.ts")});
    // Generous for what takes well under a second when paced as one time base.
    ASSERT_TRUE(sender.wait(5000)) << "the sender was held back by an implausible PCR step";
    EXPECT_EQ(sender.status(), 0) << sender.err();
    EXPECT_EQ(r.finish(), input);
}

INSTANTIATE_TEST_SUITE_P(
    Rtp, RtpSendImplausiblePcr,
    testing::Values(
        // Two PCRs one TS packet and ten seconds apart: 18.8 bytes/s.
        implausible_case{"one_packet_ten_seconds_apart",
                         [] {
                             return make_stream(
                                 20, {{0, stream_pid, pcr_origin, false},
                                      {1, stream_pid, pcr_origin + 10 * 27000000LL, false}});
                         }},
        // A plausible byte rate, but eight seconds between two PCRs of a regular stream.
        implausible_case{"eight_second_gap",
                         [] {
                             return stream_with_restart_at_group6(pcr_at(42 * 188) + 8 * 27000000LL,
                                                                  false);
                         }}),
    [](const testing::TestParamInfo<implausible_case> &i) { return std::string(i.param.name); });

class RtpSendSignals : public testing::TestWithParam<int>
{
};

TEST_P(RtpSendSignals, EndAPacedWaitAtOnce)
{
    // A PCR in every TS packet, 0.9 s apart: 209 bytes/s, so after the first two datagrams
    // the sender waits more than six seconds for the third.
    std::vector<pcr_mark> marks;
    for (size_t i = 0; i < 3 * 7; i++)
        marks.push_back({i, stream_pid, pcr_origin + static_cast<int64_t>(i) * 24300000, false});
    temp_dir dir;
    write_file(dir.file("in.ts"), make_stream(3, marks));
    udp_socket sink(false);
    process sender({sorvane, "rtp_send", "-T", "-t", "127.0.0.1", "-p", port_text(sink.port()),
                    dir.file("in.ts")});
    ASSERT_TRUE(sink.receive(process_limit_ms));
    ASSERT_TRUE(sink.receive(process_limit_ms));
    sender.signal(GetParam());
    // Generous for a process to end, well short of the wait it was in.
    ASSERT_TRUE(sender.wait(3000)) << "the stop signal did not end the paced wait";
    EXPECT_EQ(sender.status(), 0) << sender.err();
    EXPECT_FALSE(sink.receive(0));
}

INSTANTIATE_TEST_SUITE_P(Rtp, RtpSendSignals, testing::Values(SIGINT, SIGTERM),
                         [](const testing::TestParamInfo<int> &i) {
                             return std::string(i.param == SIGINT ? "sigint" : "sigterm");
                         });

// ---------------------------------------------------------------------------------------
// The datagrams as received

// A datagram of the sender's profile with n TS packets labelled label, after csrcs CSRC
// identifiers.
bytes rtp_datagram(uint8_t b0, uint8_t b1, uint16_t seq, size_t packets, uint16_t label,
                   size_t csrcs = 0)
{
    bytes d{b0, b1, static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq), 0, 0, 0, 9, 0, 0,
            0,  1};
    for (size_t i = 0; i < csrcs; i++)
        append(d, bytes{0xc5, 0xc5, 0xc5, static_cast<uint8_t>(i)});
    for (size_t i = 0; i < packets; i++)
        append(d, ts_packet(stream_pid, label));
    return d;
}

bytes valid_datagram(uint16_t seq, uint16_t label)
{
    return rtp_datagram(0x80, 33, seq, 7, label);
}

struct invalid_case {
    const char *name;
    bytes datagram;
    const char *message;
};

void PrintTo(const invalid_case &c, std::ostream *os)
{
    *os << c.name;
}

class RtpRecvRejects : public testing::TestWithParam<invalid_case>
{
};

TEST_P(RtpRecvRejects, WithItsMessageAndGoesOn)
{
    const invalid_case &c = GetParam();
    receiver r({"--timeout", "1000"});
    udp_socket peer(false);
    // Sequence 0 on the rejected one: had it reached the window, the valid 0 would be a copy.
    peer.send_to(r.port, c.datagram);
    peer.send_to(r.port, valid_datagram(0, 1));
    peer.send_to(r.port, valid_datagram(1, 2));
    const bytes out = r.finish();
    EXPECT_EQ(group_labels(out), (std::vector<int>{1, 2}));
    EXPECT_EQ(out.size(), 2 * group_size);
    EXPECT_EQ(lines_starting(r.proc->err(), "[ERROR]"),
              (std::vector<std::string>{std::string("[ERROR] ") + c.message}))
        << r.proc->err();
    EXPECT_EQ(summaries(r.proc->err()), (std::vector<std::string>{summary_line({3, 2, 0, 0, 1})}));
}

bytes cut(bytes d, size_t size)
{
    d.resize(size);
    return d;
}

INSTANTIATE_TEST_SUITE_P(
    Rtp, RtpRecvRejects,
    testing::Values(
        invalid_case{"too_small", cut(valid_datagram(0, 9), 11), "RTP: packet too small."},
        invalid_case{"too_large", cut(rtp_datagram(0x80, 33, 0, 8, 9), datagram_size + 1),
                     "RTP: packet too large."},
        invalid_case{"csrc_list_past_the_end", cut(rtp_datagram(0x8f, 33, 0, 1, 9), 40),
                     "RTP: failed to parse header."},
        invalid_case{"version_1", rtp_datagram(0x40, 33, 0, 7, 9), "RTP: invalid version."},
        invalid_case{"version_3", rtp_datagram(0xc0, 33, 0, 7, 9), "RTP: invalid version."},
        invalid_case{"payload_type_96", rtp_datagram(0x80, 96, 0, 7, 9),
                     "RTP: wrong payload type."},
        invalid_case{"padding", rtp_datagram(0xa0, 33, 0, 7, 9),
                     "RTP: padding/extension/marker used."},
        invalid_case{"extension", rtp_datagram(0x90, 33, 0, 7, 9),
                     "RTP: padding/extension/marker used."},
        invalid_case{"marker", rtp_datagram(0x80, 0x80 | 33, 0, 7, 9),
                     "RTP: padding/extension/marker used."},
        invalid_case{"not_whole_ts_packets",
                     cut(rtp_datagram(0x80, 33, 0, 5, 9), 12 + 4 * 188 + 10),
                     "RTP: TS packet size must be 188."},
        invalid_case{"no_payload", rtp_datagram(0x80, 33, 0, 0, 9),
                     "RTP: only 1, 4, 7 TS packets allowed in SMPTE."},
        invalid_case{"two_packets", rtp_datagram(0x80, 33, 0, 2, 9),
                     "RTP: only 1, 4, 7 TS packets allowed in SMPTE."},
        invalid_case{"three_packets", rtp_datagram(0x80, 33, 0, 3, 9),
                     "RTP: only 1, 4, 7 TS packets allowed in SMPTE."},
        invalid_case{"five_packets", rtp_datagram(0x80, 33, 0, 5, 9),
                     "RTP: only 1, 4, 7 TS packets allowed in SMPTE."},
        invalid_case{"six_packets", rtp_datagram(0x80, 33, 0, 6, 9),
                     "RTP: only 1, 4, 7 TS packets allowed in SMPTE."}),
    [](const testing::TestParamInfo<invalid_case> &i) { return std::string(i.param.name); });

TEST(RtpRecvAccepts, EveryAllowedShapeWithItsPayloadAfterTheCsrcList)
{
    const std::vector<bytes> datagrams = {
        rtp_datagram(0x80, 33, 0, 1, 1),     rtp_datagram(0x80, 33, 1, 4, 2),
        rtp_datagram(0x80, 33, 2, 7, 3),     rtp_datagram(0x82, 33, 3, 4, 4, 2),
        rtp_datagram(0x8f, 33, 4, 1, 5, 15),
    };
    const size_t payload_offsets[] = {12, 12, 12, 20, 72};
    receiver r({"--timeout", "1000"});
    udp_socket peer(false);
    bytes want;
    for (size_t i = 0; i < datagrams.size(); i++) {
        peer.send_to(r.port, datagrams[i]);
        want.insert(want.end(), datagrams[i].begin() + static_cast<long>(payload_offsets[i]),
                    datagrams[i].end());
    }
    EXPECT_EQ(r.finish(), want);
    EXPECT_TRUE(lines_starting(r.proc->err(), "[ERROR]").empty()) << r.proc->err();
}

// The test stands between sender and receiver: it takes every datagram rtp_send sends, then
// hands them on to rtp_recv in its own order, with copies, omissions and datagrams too short
// to be RTP (-1 in the order), and optionally with the sequence numbers moved so that they
// wrap.
constexpr int too_short = -1;

struct relay_case {
    const char *name;
    uint32_t delay;
    size_t groups;
    std::vector<int> order;
    uint16_t seq_offset;
    std::vector<int> written;
    std::vector<std::string> warnings;
    recv_counts summary;
};

// from, from + 1, ..., to - 1, then the extra ones.
std::vector<int> run_of(int from, int to, const std::vector<int> &extra = {})
{
    std::vector<int> v;
    for (int i = from; i < to; i++)
        v.push_back(i);
    v.insert(v.end(), extra.begin(), extra.end());
    return v;
}

void PrintTo(const relay_case &c, std::ostream *os)
{
    *os << c.name;
}

class RtpRelay : public testing::TestWithParam<relay_case>
{
};

std::string dropped(int seq, int next)
{
    return "[WARN] RTP: Dropped packet SEQ: " + std::to_string(seq) +
           ", incrementing to: " + std::to_string(next) + ".";
}

std::string duplicate(int seq)
{
    return "[WARN] RTP: Duplicate packet SEQ: " + std::to_string(seq) + ", dropped.";
}

TEST_P(RtpRelay, WindowPutsTheStreamBackInOrder)
{
    const relay_case &c = GetParam();
    temp_dir dir;
    write_file(dir.file("in.ts"), make_stream(c.groups));
    udp_socket relay(false);
    process sender(
        {sorvane, "rtp_send", "-t", "127.0.0.1", "-p", port_text(relay.port()), dir.file("in.ts")});
    const std::vector<captured> got = capture_until_exit(relay, sender);
    ASSERT_EQ(got.size(), c.groups);

    receiver r({"-d", std::to_string(c.delay), "--timeout", "1000"});
    for (int i : c.order) {
        if (i == too_short) {
            relay.send_to(r.port, cut(got[0].data, 11));
            continue;
        }
        bytes d = got[static_cast<size_t>(i)].data;
        const uint16_t seq = static_cast<uint16_t>(read16(&d[2]) + c.seq_offset);
        d[2] = static_cast<uint8_t>(seq >> 8);
        d[3] = static_cast<uint8_t>(seq);
        relay.send_to(r.port, d);
    }
    const bytes out = r.finish();
    EXPECT_EQ(group_labels(out), c.written);
    EXPECT_EQ(out.size(), c.written.size() * group_size);
    EXPECT_EQ(lines_starting(r.proc->err(), "[WARN] RTP:"), c.warnings) << r.proc->err();
    EXPECT_EQ(summaries(r.proc->err()), (std::vector<std::string>{summary_line(c.summary)}));
}

INSTANTIATE_TEST_SUITE_P(
    Rtp, RtpRelay,
    testing::Values(
        relay_case{"in_order", 256, 5, {0, 1, 2, 3, 4}, 0, {0, 1, 2, 3, 4}, {}, {5, 5, 0, 0, 0}},
        relay_case{
            "swapped", 256, 6, {0, 1, 3, 2, 4, 5}, 0, {0, 1, 2, 3, 4, 5}, {}, {6, 6, 0, 0, 0}},
        // delay 4: a gap waits for at most 3 later datagrams.
        relay_case{"gap_filled_within_the_window",
                   4,
                   8,
                   {0, 1, 3, 4, 5, 2, 6, 7},
                   0,
                   {0, 1, 2, 3, 4, 5, 6, 7},
                   {},
                   {8, 8, 0, 0, 0}},
        relay_case{"gap_given_up_when_the_window_fills",
                   4,
                   8,
                   {0, 1, 3, 4, 5, 6, 7},
                   0,
                   {0, 1, 3, 4, 5, 6, 7},
                   {dropped(2, 3)},
                   {7, 7, 1, 0, 0}},
        // Given up and then written: counted both ways.
        relay_case{"late_after_its_gap_was_given_up",
                   4,
                   8,
                   {0, 1, 3, 4, 5, 6, 2, 7},
                   0,
                   {0, 1, 3, 4, 5, 6, 2, 7},
                   {dropped(2, 3)},
                   {8, 8, 1, 0, 0}},
        relay_case{"copies_are_dropped",
                   256,
                   5,
                   {0, 0, 1, 3, 3, 2, 2, 4},
                   0,
                   {0, 1, 2, 3, 4},
                   {duplicate(0), duplicate(3), duplicate(2)},
                   {8, 5, 0, 3, 0}},
        relay_case{"sequence_wraps",
                   256,
                   8,
                   {0, 1, 2, 4, 3, 5, 6, 7},
                   65532,
                   {0, 1, 2, 3, 4, 5, 6, 7},
                   {},
                   {8, 8, 0, 0, 0}},
        relay_case{"gap_at_the_wrap",
                   3,
                   6,
                   {0, 1, 3, 4, 5},
                   65533,
                   {0, 1, 3, 4, 5},
                   {dropped(65535, 0)},
                   {5, 5, 1, 0, 0}},
        relay_case{"delay_one_writes_on_arrival",
                   1,
                   5,
                   {0, 2, 1, 4, 3},
                   0,
                   {0, 2, 1, 4, 3},
                   {dropped(1, 2), dropped(3, 4)},
                   {5, 5, 2, 0, 0}},
        // What waits behind a gap when the stream ends is written, not lost.
        relay_case{"held_back_at_the_end",
                   256,
                   5,
                   {0, 1, 3, 4},
                   0,
                   {0, 1, 3, 4},
                   {dropped(2, 3)},
                   {4, 4, 1, 0, 0}},
        // Every number of a wider gap counts as given up.
        relay_case{"gap_of_three_at_the_end",
                   4,
                   8,
                   {0, 1, 5, 6, 7},
                   0,
                   {0, 1, 5, 6, 7},
                   {dropped(2, 5)},
                   {5, 5, 3, 0, 0}},
        relay_case{"short_ones_copies_and_gaps_together",
                   4,
                   10,
                   {0, 1, too_short, 1, 3, 4, 5, 6, too_short, 2, 8, 8, 9},
                   0,
                   {0, 1, 3, 4, 5, 6, 2, 8, 9},
                   {duplicate(1), dropped(2, 3), duplicate(8), dropped(7, 8)},
                   {13, 9, 2, 2, 2}},
        // Giving up on 5 releases the 16 that wait behind it at once, more than the receiver
        // takes from its ring in one go; they stay in order, and so does what follows.
        relay_case{"a_window_released_at_once",
                   16,
                   50,
                   run_of(0, 5, run_of(6, 50, {5})),
                   0,
                   run_of(0, 5, run_of(6, 50, {5})),
                   {dropped(5, 6)},
                   {50, 50, 1, 0, 0}},
        // At the start, too, the first datagram written is the lowest the window has seen.
        relay_case{"disorder_at_the_start",
                   256,
                   14,
                   {4, 3, 1, 5, 6, 7, 8, 9, 10, 11, 12, 0, 2, 13},
                   0,
                   {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13},
                   {},
                   {14, 14, 0, 0, 0}},
        relay_case{"disorder_at_the_start_across_the_wrap",
                   256,
                   14,
                   {4, 3, 1, 5, 6, 7, 8, 9, 10, 11, 12, 0, 2, 13},
                   65530,
                   {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13},
                   {},
                   {14, 14, 0, 0, 0}},
        relay_case{"copies_at_the_start",
                   256,
                   5,
                   {3, 1, 3, 0, 1, 2, 4},
                   0,
                   {0, 1, 2, 3, 4},
                   {duplicate(3), duplicate(1)},
                   {7, 5, 0, 2, 0}},
        // The window fills before 0 comes: it starts at 1, and 0 is written late.
        relay_case{"disorder_at_the_start_wider_than_the_window",
                   4,
                   8,
                   {4, 3, 1, 5, 0, 2, 6, 7},
                   65534,
                   {1, 0, 2, 3, 4, 5, 6, 7},
                   {},
                   {8, 8, 0, 0, 0}}),
    [](const testing::TestParamInfo<relay_case> &i) { return std::string(i.param.name); });

TEST(RtpRecvEnd, ASlowConsumerStillGetsEverythingReceived)
{
    // Nobody reads the output pipe at first: once the window is full the stream starts, the
    // writer stalls on the pipe, and the reader puts the rest into the ring and times out;
    // what was received must still come out once the pipe drains. The first 64 fill the
    // window and more than the pipe, the other 36 wait in the ring of 64.
    constexpr uint16_t count = 100;
    const uint16_t port = free_port(false);
    redirect io;
    io.stdout_pipe = true;
    process recv({sorvane, "rtp_recv", "-B", "127.0.0.1", "-p", port_text(port), "-d", "64", "-b",
                  "2000000", "--timeout", "300", "-"},
                 io);
    ASSERT_TRUE(wait_port_bound(port, false, process_limit_ms));
    udp_socket peer(false);
    std::vector<int> want;
    for (uint16_t seq = 0; seq < count; seq++) {
        peer.send_to(port, valid_datagram(seq, seq));
        want.push_back(seq);
    }
    // Only gives the reader time to stop first; the check does not depend on it.
    usleep(1000000);
    const bytes out = recv.read_stdout();
    ASSERT_TRUE(recv.wait(process_limit_ms));
    EXPECT_EQ(recv.status(), 0) << recv.err();
    EXPECT_EQ(group_labels(out), want);
}

TEST(RtpRecvEnd, AFailedWriteIsAnError)
{
    const uint16_t port = free_port(false);
    // With a window of one the datagram is written on arrival.
    process recv({sorvane, "rtp_recv", "-B", "127.0.0.1", "-p", port_text(port), "-d", "1",
                  "--timeout", "5000", "/dev/full"});
    ASSERT_TRUE(wait_port_bound(port, false, process_limit_ms));
    udp_socket peer(false);
    peer.send_to(port, valid_datagram(0, 0));
    ASSERT_TRUE(recv.wait(process_limit_ms));
    EXPECT_EQ(recv.status(), 1);
    EXPECT_NE(recv.err().find("[ERROR] Failed to write file.\n"), std::string::npos) << recv.err();
}

class RtpRecvSignals : public testing::TestWithParam<int>
{
};

TEST_P(RtpRecvSignals, StopCleanlyAndWriteWhatTheWindowHolds)
{
    receiver r; // no idle timeout: only the signal ends it
    udp_socket peer(false);
    for (uint16_t seq : {0, 1, 2, 4, 5})
        peer.send_to(r.port, valid_datagram(seq, seq));
    // Datagrams are handled in arrival order, so once this one is reported the others are in.
    peer.send_to(r.port, cut(valid_datagram(6, 6), 4));
    ASSERT_TRUE(r.proc->wait_for_err("RTP: packet too small.", process_limit_ms));
    r.proc->signal(GetParam());
    const bytes out = r.finish();
    EXPECT_EQ(group_labels(out), (std::vector<int>{0, 1, 2, 4, 5}));
    EXPECT_EQ(lines_starting(r.proc->err(), "[WARN]"), (std::vector<std::string>{dropped(3, 4)}));
    EXPECT_EQ(lines_starting(r.proc->err(), "[INFO] Exiting ..."),
              (std::vector<std::string>{"[INFO] Exiting ..."}));
}

INSTANTIATE_TEST_SUITE_P(Rtp, RtpRecvSignals, testing::Values(SIGINT, SIGTERM),
                         [](const testing::TestParamInfo<int> &i) {
                             return std::string(i.param == SIGINT ? "sigint" : "sigterm");
                         });

TEST(RtpRecvLive, EachDatagramReachesAPipeBeforeTheNextIsSent)
{
    // With a window of one every datagram is released on arrival; a reader of the pipe must
    // get it then, not when reception ends.
    const uint16_t port = free_port(false);
    redirect io;
    io.stdout_pipe = true;
    process recv({sorvane, "rtp_recv", "-B", "127.0.0.1", "-p", port_text(port), "-d", "1", "-"},
                 io);
    ASSERT_TRUE(wait_port_bound(port, false, process_limit_ms));
    udp_socket peer(false);
    for (uint16_t seq = 0; seq < 5; seq++) {
        peer.send_to(port, valid_datagram(seq, seq));
        ASSERT_EQ(group_labels(recv.read_stdout(group_size, process_limit_ms)),
                  (std::vector<int>{seq}));
    }
    recv.signal(SIGTERM);
    ASSERT_TRUE(recv.wait(process_limit_ms));
    EXPECT_EQ(recv.status(), 0) << recv.err();
    EXPECT_EQ(summaries(recv.err()), (std::vector<std::string>{summary_line({5, 5, 0, 0, 0})}));
}

// ---------------------------------------------------------------------------------------
// An unpaced burst

// 847 datagrams, 1.1 MB: the whole stream leaves an unpaced sender within milliseconds.
constexpr size_t burst_groups = 847;
constexpr int burst_runs = 4;

// The receive-buffer size a receiver reported.
int reported_buffer(const std::string &err)
{
    const std::vector<std::string> lines = lines_starting(err, "[INFO] UDP buffer size: ");
    int size = -1;
    if (lines.size() == 1)
        std::sscanf(lines[0].c_str(), "[INFO] UDP buffer size: %d", &size);
    return size;
}

TEST(RtpBurst, AnUnpacedStreamArrivesWholeWithDefaultSettings)
{
    temp_dir dir;
    const bytes stream = make_stream(burst_groups);
    write_file(dir.file("in.ts"), stream);
    int whole = 0;
    int smallest_buffer = INT32_MAX;
    for (int attempt = 0; attempt < burst_runs; attempt++) {
        SCOPED_TRACE("run " + std::to_string(attempt));
        receiver r({"-B", "127.0.0.1", "--timeout", "1000"});
        std::string err;
        EXPECT_EQ(run({sorvane, "rtp_send", "-t", "127.0.0.1", "-p", port_text(r.port),
                       dir.file("in.ts")},
                      process_limit_ms, &err),
                  0)
            << err;
        const bytes out = r.finish();
        const std::string recv_err = r.proc->err();
        smallest_buffer = std::min(smallest_buffer, reported_buffer(recv_err));
        // Whatever was lost, what came is written once each, in order, and the summary
        // accounts for it.
        const std::vector<int> labels = group_labels(out);
        ASSERT_FALSE(labels.empty()) << recv_err;
        EXPECT_EQ(out.size(), labels.size() * group_size);
        EXPECT_TRUE(std::adjacent_find(labels.begin(), labels.end(), std::greater_equal<int>()) ==
                    labels.end())
            << "out of order or repeated";
        const uint64_t n = labels.size();
        const uint64_t spanned = static_cast<uint64_t>(labels.back() - labels.front() + 1);
        EXPECT_EQ(summary_counts(recv_err), (recv_counts{n, n, spanned - n, 0, 0})) << recv_err;
        whole += out == stream;
    }
    RecordProperty("whole_runs", whole);
    // A receiver slowed down by a sanitizer, or a buffer that the system caps below what the
    // burst needs on loopback (about twice its bytes), may lose some of it; an optimised
    // receiver with the default buffer must not.
#ifdef NDEBUG
    if (smallest_buffer >= static_cast<int>(2 * stream.size())) {
        EXPECT_GE(whole, burst_runs - 1);
    }
#endif
}

struct ffmpeg_tools {
    std::string ffmpeg = find_program("ffmpeg");
    std::string ffprobe = find_program("ffprobe");
};

#define REQUIRE_FFMPEG(tools)                                                                      \
    ASSERT_TRUE(!(tools).ffmpeg.empty() && !(tools).ffprobe.empty())                               \
        << "ffmpeg and ffprobe are needed on PATH: run scripts/setup"

// Two seconds of MPEG-2 video in a constant-rate TS (so it carries PCRs), padded with null
// packets to whole groups of seven so that every byte is sent.
bytes make_ffmpeg_ts(const ffmpeg_tools &t, const temp_dir &dir)
{
    const std::string raw = dir.file("made.ts");
    std::string err;
    const int st = run({t.ffmpeg,     "-nostdin", "-hide_banner",
                        "-loglevel",  "error",    "-f",
                        "lavfi",      "-i",       "testsrc2=size=320x240:rate=25",
                        "-t",         "2",        "-c:v",
                        "mpeg2video", "-b:v",     "600k",
                        "-muxrate",   "1200k",    "-f",
                        "mpegts",     "-y",       raw},
                       process_limit_ms, &err);
    EXPECT_EQ(st, 0) << err;
    bytes ts = read_file(raw);
    while (ts.size() % group_size)
        append(ts, null_packet());
    return ts;
}

int count_video_frames(const ffmpeg_tools &t, const temp_dir &dir, const std::string &file)
{
    const std::string out = dir.file("frames.txt");
    std::string err;
    const int st = run({t.ffprobe, "-v", "error", "-count_frames", "-select_streams", "v:0",
                        "-show_entries", "stream=nb_read_frames", "-of", "default=nw=1:nk=1", file},
                       process_limit_ms, &err, {"", out});
    EXPECT_EQ(st, 0) << err;
    std::ifstream f(out);
    int frames = -1;
    f >> frames;
    return frames;
}

// Size and hash of every decoded frame, from FFmpeg's framemd5 output.
std::vector<std::string> frame_hashes(const std::string &framemd5)
{
    std::vector<std::string> hashes;
    std::ifstream f(framemd5);
    std::string line;
    while (std::getline(f, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::vector<std::string> fields;
        std::istringstream in(line);
        std::string field;
        while (std::getline(in, field, ',')) {
            field.erase(0, std::min(field.size(), field.find_first_not_of(' ')));
            fields.push_back(field);
        }
        if (fields.size() == 6)
            hashes.push_back(fields[4] + " " + fields[5]);
    }
    return hashes;
}

struct loop_case {
    const char *name;
    bool ipv6;
};

class RtpLoopback : public testing::TestWithParam<loop_case>
{
};

TEST_P(RtpLoopback, FfmpegStreamArrivesByteIdentical)
{
    const bool ipv6 = GetParam().ipv6;
    const ffmpeg_tools tools;
    REQUIRE_FFMPEG(tools);
    temp_dir dir;
    const bytes ts = make_ffmpeg_ts(tools, dir);
    write_file(dir.file("in.ts"), ts);
    const uint16_t port = free_port(ipv6);
    const std::string host = ipv6 ? "::1" : "127.0.0.1";

    // Over IPv6 through the standard streams, with the multicast options set on the way.
    std::vector<std::string> recv_args{sorvane, "rtp_recv",      "-B",        host,
                                       "-p",    port_text(port), "--timeout", "3000"};
    std::vector<std::string> send_args{sorvane, "rtp_send", "-T",           "-t",
                                       host,    "-p",       port_text(port)};
    redirect recv_io, send_io;
    if (ipv6) {
        recv_args.insert(recv_args.end(), {"--ipv6", "-"});
        send_args.insert(send_args.end(), {"--ipv6", "--ttl", "2", "--loop", "-"});
        recv_io.stdout_path = dir.file("out.ts");
        send_io.stdin_path = dir.file("in.ts");
    } else {
        recv_args.push_back(dir.file("out.ts"));
        send_args.push_back(dir.file("in.ts"));
    }
    process recv(recv_args, recv_io);
    ASSERT_TRUE(wait_port_bound(port, ipv6, process_limit_ms));
    const int64_t start = now_ns();
    process send(send_args, send_io);
    ASSERT_TRUE(send.wait(process_limit_ms));
    const int64_t elapsed = now_ns() - start;
    EXPECT_EQ(send.status(), 0) << send.err();
    ASSERT_TRUE(recv.wait(process_limit_ms));
    EXPECT_EQ(recv.status(), 0) << recv.err();
    const bytes out = read_file(dir.file("out.ts"));
    EXPECT_EQ(out.size(), ts.size());
    EXPECT_TRUE(out == ts) << "received stream differs";
    // Two seconds of stream, paced: never much faster than that.
    EXPECT_GE(elapsed, 1400000000);
}

INSTANTIATE_TEST_SUITE_P(Rtp, RtpLoopback,
                         testing::Values(loop_case{"ipv4", false}, loop_case{"ipv6", true}),
                         [](const testing::TestParamInfo<loop_case> &i) {
                             return std::string(i.param.name);
                         });

TEST(RtpFfmpeg, FfmpegSendsAndRtpRecvWritesAPlayableStream)
{
    const ffmpeg_tools tools;
    REQUIRE_FFMPEG(tools);
    temp_dir dir;
    write_file(dir.file("in.ts"), make_ffmpeg_ts(tools, dir));
    receiver r({"--timeout", "3000"});
    std::string err;
    EXPECT_EQ(run({tools.ffmpeg, "-nostdin", "-hide_banner", "-loglevel", "error", "-re", "-i",
                   dir.file("in.ts"), "-c", "copy", "-f", "rtp_mpegts",
                   "rtp://127.0.0.1:" + port_text(r.port)},
                  process_limit_ms, &err),
              0)
        << err;
    r.finish();
    EXPECT_GT(read_file(r.dir.file("out.ts")).size(), 0u);
    EXPECT_EQ(count_video_frames(tools, dir, r.dir.file("out.ts")),
              count_video_frames(tools, dir, dir.file("in.ts")));
}

// The first packet that starts a video PES, which ends the PES before it.
bytes first_video_pes_start(const bytes &ts)
{
    for (size_t at = 0; at + ts_size <= ts.size(); at += ts_size) {
        const uint8_t *p = &ts[at];
        if (!(p[1] & 0x40) || !(p[3] & 0x10))
            continue;
        const size_t payload = (p[3] & 0x20) ? 5 + size_t{p[4]} : 4;
        if (payload + 4 <= ts_size && p[payload] == 0 && p[payload + 1] == 0 &&
            p[payload + 2] == 1 && (p[payload + 3] & 0xf0) == 0xe0)
            return bytes(p, p + ts_size);
    }
    return {};
}

TEST(RtpFfmpeg, RtpSendToFfmpegDecodesToTheSameFrames)
{
    const ffmpeg_tools tools;
    REQUIRE_FFMPEG(tools);
    temp_dir dir;
    const bytes ts = make_ffmpeg_ts(tools, dir);
    write_file(dir.file("orig.ts"), ts);
    // FFmpeg hands on a TS frame only when the next one starts: one more PES start, in a
    // group of its own, lets the last real frame out.
    bytes sent = ts;
    const bytes pes_start = first_video_pes_start(ts);
    ASSERT_FALSE(pes_start.empty());
    append(sent, pes_start);
    for (int i = 0; i < 6; i++)
        append(sent, null_packet());
    write_file(dir.file("in.ts"), sent);

    std::string err;
    ASSERT_EQ(run({tools.ffmpeg, "-nostdin", "-hide_banner", "-loglevel", "error", "-i",
                   dir.file("orig.ts"), "-f", "framemd5", "-y", dir.file("orig.md5")},
                  process_limit_ms, &err),
              0)
        << err;
    const std::vector<std::string> want = frame_hashes(dir.file("orig.md5"));
    ASSERT_FALSE(want.empty());

    const uint16_t port = free_port(false, true);
    std::ofstream(dir.file("in.sdp")) << "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=sorvane\r\n"
                                         "c=IN IP4 127.0.0.1\r\nt=0 0\r\nm=video "
                                      << port << " RTP/AVP 33\r\na=rtpmap:33 MP2T/90000\r\n";
    process ffmpeg({tools.ffmpeg, "-nostdin", "-hide_banner", "-loglevel", "error",
                    "-protocol_whitelist", "file,rtp,udp", "-listen_timeout", "1", "-i",
                    dir.file("in.sdp"), "-f", "framemd5", "-y", dir.file("recv.md5")});
    ASSERT_TRUE(wait_port_bound(port, false, process_limit_ms)) << ffmpeg.err();
    EXPECT_EQ(run({sorvane, "rtp_send", "-T", "-t", "127.0.0.1", "-p", port_text(port),
                   dir.file("in.ts")},
                  process_limit_ms, &err),
              0)
        << err;
    ASSERT_TRUE(ffmpeg.wait(process_limit_ms));
    std::vector<std::string> got = frame_hashes(dir.file("recv.md5"));
    // Past the real frames there is at most the start of the extra PES.
    ASSERT_GE(got.size(), want.size()) << ffmpeg.err();
    got.resize(want.size());
    EXPECT_EQ(got, want);
}

} // namespace
