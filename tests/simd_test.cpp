/*
 * Checks how the table of kernels in sorvane_simd is laid out, filled and chosen. The first tests
 * work in the test process itself, where the choice is made once and then stays fixed. The x86
 * tests therefore start a probe program per SORVANE_SIMD value and read its standard output. In
 * "select" mode it reports names, messages and slots, which are held against cpu_sets and
 * set_replaces from simd_sets.h; in "codec" mode it reports coded payloads and decoded samples. In
 * both modes the run under "none" is the baseline for the others.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sorvane/sorvane.h"
#include "test_util.h"

#if defined(__x86_64__)
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>

#include "simd_sets.h"

// POSIX leaves this declaration to the program; run_probe copies the list to build the child's
// environment.
extern char **environ;
#endif

namespace
{

using slot = void (*)();

// Views the table as an array, so index i is slot i + 1. This holds only while the struct is
// nothing but function pointers without padding, which the static_assert on its size below guards.
// The pointers are compared with null here and not called through this type.
const slot *slots_of(const sorvane_simd_funcs &t)
{
    return reinterpret_cast<const slot *>(&t);
}

bool table_complete(const sorvane_simd_funcs &t)
{
    for (size_t i = 0; i < SORVANE_SIMD_SLOTS; i++)
        if (!slots_of(t)[i])
            return false;
    return true;
}

// The factors are zero-based, one less than the slot numbers: legall_line_forward at 22 * p is
// slot 23. Each pack or unpack array takes 16 places, so pack16 at 34 covers slots 35 to 50 and
// pack8 starts at 50. The numbers in set_replaces depend on this order, so moving a member means
// changing both.
TEST(Simd, TableHas115SlotsInTableOrder)
{
    static_assert(sizeof(sorvane_simd_funcs) == SORVANE_SIMD_SLOTS * sizeof(void (*)()));
    const size_t p = sizeof(void (*)());
    EXPECT_EQ(offsetof(sorvane_simd_funcs, prefilter_line2), 0 * p);
    EXPECT_EQ(offsetof(sorvane_simd_funcs, rct_forward_argb8_yuv8_line), 6 * p);
    EXPECT_EQ(offsetof(sorvane_simd_funcs, bt_yuv8_forward_line), 14 * p);
    EXPECT_EQ(offsetof(sorvane_simd_funcs, haar_line_forward), 20 * p);
    EXPECT_EQ(offsetof(sorvane_simd_funcs, legall_line_forward), 22 * p);
    EXPECT_EQ(offsetof(sorvane_simd_funcs, quantize_line), 30 * p);
    EXPECT_EQ(offsetof(sorvane_simd_funcs, range_min_max_line_8), 32 * p);
    EXPECT_EQ(offsetof(sorvane_simd_funcs, pack16), 34 * p);
    EXPECT_EQ(offsetof(sorvane_simd_funcs, pack8), 50 * p);
    EXPECT_EQ(offsetof(sorvane_simd_funcs, pack4), 66 * p);
    EXPECT_EQ(offsetof(sorvane_simd_funcs, unpack8), 82 * p);
    EXPECT_EQ(offsetof(sorvane_simd_funcs, unpack4), 98 * p);
    EXPECT_EQ(offsetof(sorvane_simd_funcs, emms), 114 * p);
}

TEST(Simd, InitFromManyThreadsFindsTheTableComplete)
{
    // Declared before the threads so that it outlives them: the callback writes into it from
    // whichever thread logs.
    sorvane_test::log_capture capture;
    std::atomic<int> complete{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 16; i++)
        threads.emplace_back([&] {
            sorvane_init();
            if (table_complete(sorvane_simd))
                complete++;
        });
    // Joining first makes the plain read of capture.entries below valid, since that read doesn't
    // take the capture's lock.
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(complete.load(), 16);
    // Whichever thread runs the selection announces each installed set once.
    std::set<std::string> seen;
    // Inserting into the set fails on a repeated text, which would mean that the selection ran
    // twice. An empty log passes too, as when an earlier test in this process has already done the
    // init.
    for (const auto &e : capture.entries) {
        EXPECT_EQ(e.level, SORVANE_LOG_INFO) << e.text;
        EXPECT_TRUE(seen.insert(e.text).second) << "logged twice: " << e.text;
    }
}

TEST(Simd, PortableFillInstallsEveryNamedKernel)
{
    // The portable fill overwrites the global table. The guard runs the normal init first, saves
    // that result and puts it back at the end, so later tests see the selected kernels again.
    sorvane_test::simd_guard guard;
    sorvane_simd_init_c();
    const sorvane_simd_funcs &s = sorvane_simd;
    EXPECT_EQ(s.prefilter_line2, &sorvane_prefilter_line2_c);
    EXPECT_EQ(s.postfilter_line8, &sorvane_postfilter_line8_c);
    EXPECT_EQ(s.rct_forward_argb8_yuv8_line, &sorvane_rct_forward_argb8_yuv8_line_c);
    EXPECT_EQ(s.rct_inverse_yuv10_a2bgr10_line, &sorvane_rct_inverse_yuv10_a2bgr10_line_c);
    EXPECT_EQ(s.rct_forward_gbrp10_line, &sorvane_rct_forward_gbrp10_line_c);
    EXPECT_EQ(s.bt_yuv12_inverse_line, &sorvane_bt_yuv12_inverse_line_c);
    EXPECT_EQ(s.haar_line_inverse, &sorvane_haar_line_inverse_c);
    EXPECT_EQ(s.legall_line_forward, &sorvane_legall_line_forward_c);
    EXPECT_EQ(s.legall_vert_line_inverse_bottom, &sorvane_legall_vert_line_inverse_bottom_c);
    EXPECT_EQ(s.quantize_line, &sorvane_quantize_line_c);
    EXPECT_EQ(s.range_min_max_line_4, &sorvane_range_min_max_line_4_c);
    // The arrays are indexed by width minus one: pack16[4] holds the kernel for width 5, and index
    // 15 the one for width 16.
    EXPECT_EQ(s.pack16[0], &sorvane_pack_line16_1_c);
    EXPECT_EQ(s.pack16[4], &sorvane_pack_line16_5_c);
    EXPECT_EQ(s.pack8[11], &sorvane_pack_line8_12_c);
    EXPECT_EQ(s.pack4[15], &sorvane_pack_line4_16_c);
    EXPECT_EQ(s.unpack8[0], &sorvane_unpack_line8_1_c);
    EXPECT_EQ(s.unpack4[15], &sorvane_unpack_line4_16_c);
    EXPECT_NE(s.emms, nullptr);
    s.emms();
}

TEST(Simd, EnvironmentAfterTheFirstInitChangesNothing)
{
    sorvane_init();
    const sorvane_simd_funcs before = sorvane_simd;
    const char *original = std::getenv("SORVANE_SIMD");
    // Copied because setenv may invalidate the string getenv returned. After the loop, original
    // serves only as a null test, which tells "was unset" from "was empty".
    const std::string kept = original ? original : "";
    for (const char *value : {"sse2", "SSE2", "", "none", "avx512"}) {
        setenv("SORVANE_SIMD", value, 1);
        sorvane_init();
        // Comparing bytes is valid as the struct has no padding, which its size assertion shows.
        EXPECT_EQ(std::memcmp(&before, &sorvane_simd, sizeof(before)), 0) << value;
    }
    if (original)
        setenv("SORVANE_SIMD", kept.c_str(), 1);
    else
        unsetenv("SORVANE_SIMD");
}

#if defined(__x86_64__)
TEST(Simd, CpuidReportsBasicLeaves)
{
    int32_t flags[4] = {0, 0, 0, 0};
    // Leaf 0 returns the highest basic leaf in EAX, stored in flags[0]. The registers follow in
    // the order EAX, EBX, ECX, EDX, so flags[3] below is EDX of leaf 1.
    sorvane_x86_cpuid(0, flags);
    EXPECT_GE(flags[0], 1); // every x86-64 processor has leaf 1
    sorvane_x86_cpuid(1, flags);
    EXPECT_TRUE(flags[3] & (1 << 26)); // SSE2 is part of the x86-64 baseline
    sorvane_x86_emms();
}

// Runs the probe with SORVANE_SIMD set to simd (removed when null) and returns
// its standard output; the exit status must be 0.
std::string run_probe(const char *simd, const char *mode)
{
    std::vector<std::string> env;
    // An inherited SORVANE_SIMD is dropped first, or the child could see two entries for the same
    // name. The length 13 includes the equals sign, so longer names that merely begin alike are
    // kept.
    for (char **e = environ; *e; e++)
        if (std::strncmp(*e, "SORVANE_SIMD=", 13) != 0)
            env.push_back(*e);
    if (simd)
        env.push_back(std::string("SORVANE_SIMD=") + simd);
    // Pointers are taken only once env is complete: a later push_back could move the strings and
    // leave them dangling. env must live until posix_spawn returns.
    std::vector<char *> envp;
    for (auto &e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string path = SORVANE_SIMD_PROBE, word = mode;
    char *argv[] = {path.data(), word.data(), nullptr};
    int fds[2];
    if (pipe(fds) != 0)
        return "pipe failed";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The actions run in this order in the child: the pipe's write end becomes standard output,
    // then both original descriptors are closed.
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    pid_t pid;
    const int spawned = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent must give up its write end before reading; otherwise the read loop would never
    // see end of file.
    close(fds[1]);
    std::string out;
    char buf[65536];
    // Reads to end of file before waiting. A child with more output than the pipe holds would
    // block on its write, and a waitpid placed first would then never return.
    for (ssize_t n; spawned == 0 && (n = read(fds[0], buf, sizeof(buf))) > 0;)
        out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = -1;
    if (spawned == 0)
        waitpid(pid, &status, 0);
    // EXPECT and not ASSERT, because a fatal assertion can't be used in a function that returns a
    // value. After a failed spawn the status is still -1, so the next check fails as well.
    EXPECT_EQ(spawned, 0) << path;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << mode << " probe with SORVANE_SIMD " << (simd ? simd : "unset") << " failed";
    return out;
}

struct probe_report {
    std::string names;              // "BEFORE AFTER": the set's name around sorvane_init
    std::vector<std::string> log;   // "LEVEL TEXT" per message
    std::vector<std::string> slots; // kernel name per slot, from slot 1
};

// Splits the probe's "select" output by line prefix.
probe_report selection_under(const char *simd)
{
    probe_report r;
    std::istringstream in(run_probe(simd, "select"));
    for (std::string line; std::getline(in, line);) {
        // For "slot 23 NAME" the search from position 5 finds the space after the number, and the
        // name starts behind it. The number itself is dropped, so the order of the lines decides
        // the index. Log lines get back the newline getline removed, since enabling_message ends
        // with one.
        if (line.rfind("name ", 0) == 0)
            r.names = line.substr(5);
        else if (line.rfind("log ", 0) == 0)
            r.log.push_back(line.substr(4) + "\n");
        else if (line.rfind("slot ", 0) == 0)
            r.slots.push_back(line.substr(line.find(' ', 5) + 1));
    }
    return r;
}

struct setting {
    const char *value; // null: unset
    unsigned asked;    // the sets the value asks for
};

// Every setting, in a process of its own: the messages in order and the kernel
// each slot holds, against the sets the value asks for capped by the processor.
TEST(Simd, SelectionInFreshProcessesFollowsSorvaneSimd)
{
    // A name asks for its own set and those before it: "ssse3" is 1 + 2 + 4 = 7. An unset variable
    // asks for all six, 63, while upper case, the empty string and "none" ask for nothing.
    const setting settings[] = {{"mmx2", 1},  {"sse2", 3},    {"ssse3", 7}, {"sse4", 15},
                                {"avx2", 31}, {"avx512", 63}, {"none", 0},  {"SSE2", 0},
                                {"", 0},      {nullptr, 63}};
    const unsigned cpu = sorvane_test::cpu_sets();
    const probe_report portable = selection_under("none");
    ASSERT_EQ(portable.slots.size(), SORVANE_SIMD_SLOTS);
    for (const setting &s : settings) {
        const std::string what = s.value ? std::string("\"") + s.value + "\"" : "unset";
        const probe_report r = selection_under(s.value);
        // With "avx512" on a processor whose sets are 31, 63 & 31 leaves 31. The log must then
        // hold the capping message and five enabling ones, and the name ends as AVX2. An unset
        // variable expects no capping message, as nothing was named.
        const unsigned installed = s.asked & cpu;
        std::vector<std::string> expected;
        if (s.value && installed != s.asked)
            expected.push_back("1 [CPUID]: "); // the capping message comes first
        std::string name = "portable";
        for (const auto &k : sorvane_test::kernel_sets)
            if (installed & k.bit) {
                expected.push_back("1 " + sorvane_test::enabling_message(k));
                name = k.name;
            }
        EXPECT_EQ(r.names, "portable " + name) << what;
        // Fatal, because the loop below indexes r.log by the expected count. Messages are compared
        // by their beginning, as only the start of the capping message is given.
        ASSERT_EQ(r.log.size(), expected.size()) << what;
        for (size_t i = 0; i < expected.size(); i++)
            EXPECT_EQ(r.log[i].rfind(expected[i], 0), 0u) << what << ": " << r.log[i];
        ASSERT_EQ(r.slots.size(), SORVANE_SIMD_SLOTS) << what;
        // Runs over slots 1 to 114; emms has its own check after the loop. Replacing the "_c" of
        // the portable name gives the expected one.
        for (unsigned slot = 1; slot < SORVANE_SIMD_SLOTS; slot++) {
            const std::string &c = portable.slots[slot - 1];
            ASSERT_EQ(c.substr(c.size() - 2), "_c") << "slot " << slot << ": " << c;
            std::string suffix = "_c";
            // The last installed set that replaces the slot wins, as in the installation. With the
            // sets of "sse4", slot 23 ends as _sse4, while slot 24 keeps _ssse3.
            for (const auto &k : sorvane_test::kernel_sets)
                if ((installed & k.bit) && sorvane_test::set_replaces(k.bit, slot))
                    suffix = k.suffix;
            EXPECT_EQ(r.slots[slot - 1], c.substr(0, c.size() - 2) + suffix)
                << what << ", slot " << slot;
        }
        EXPECT_EQ(r.slots[SORVANE_SIMD_SLOTS - 1],
                  (installed & 1) ? "sorvane_x86_emms" : portable.slots[SORVANE_SIMD_SLOTS - 1])
            << what << ", emms";
    }
    if ((cpu & 7) == 7) {
        // The worked case: SSSE3 on top of SSE2 for the horizontal 5/3, SSE2 ranges.
        const probe_report r = selection_under("ssse3");
        // Index 22 is slot 23. Slot 33, at index 32, isn't among those the SSSE3 set replaces, so
        // the SSE2 kernel must remain there.
        EXPECT_EQ(r.slots[22], "sorvane_legall_line_forward_ssse3");
        EXPECT_EQ(r.slots[23], "sorvane_legall_line_inverse_ssse3");
        EXPECT_EQ(r.slots[32], "sorvane_range_min_max_line_8_sse2");
    }
}

// Both strings hold raw bytes; samples takes two bytes for each decoded sample.
struct coded_case {
    std::string header;
    std::string payload, samples;
};

// Each case is a text line followed directly by binary data, so the next header is found by
// counting and not by searching: the data may contain newlines. After "payload 10 samples 4" come
// 10 + 8 bytes. A bad header or a short body ends the parse, and the caller notices by the number
// of cases.
std::vector<coded_case> parse_codec_report(const std::string &out)
{
    std::vector<coded_case> cases;
    size_t pos = 0;
    while (pos < out.size()) {
        const size_t eol = out.find('\n', pos);
        if (eol == std::string::npos)
            break;
        coded_case c;
        c.header = out.substr(pos, eol - pos);
        unsigned index;
        size_t payload, samples;
        if (std::sscanf(c.header.c_str(), "case %u payload %zu samples %zu", &index, &payload,
                        &samples) != 3 ||
            eol + 1 + payload + 2 * samples > out.size())
            break;
        c.payload = out.substr(eol + 1, payload);
        c.samples = out.substr(eol + 1 + payload, 2 * samples);
        pos = eol + 1 + payload + 2 * samples;
        cases.push_back(std::move(c));
    }
    return cases;
}

// When one string is a prefix of the other, the result is the shorter length.
size_t first_mismatch(const std::string &a, const std::string &b)
{
    size_t i = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i])
        i++;
    return i;
}

// The line codec gives the same payloads and decoded samples whatever the set.
TEST(Simd, LineCodecIsIdenticalUnderEverySetting)
{
    const std::vector<coded_case> portable = parse_codec_report(run_probe("none", "codec"));
    ASSERT_EQ(portable.size(), 36u) << "nine geometries at four budgets";
    // The cast gives the list one element type: a bare nullptr next to string literals couldn't be
    // deduced. Sets the processor lacks are capped, so each value can run on any machine.
    for (const char *value :
         {static_cast<const char *>(nullptr), "mmx2", "sse2", "ssse3", "sse4", "avx2", "avx512"}) {
        const std::string what = value ? value : "unset";
        const std::vector<coded_case> run = parse_codec_report(run_probe(value, "codec"));
        ASSERT_EQ(run.size(), portable.size()) << what;
        for (size_t i = 0; i < run.size(); i++) {
            const coded_case &p = portable[i], &r = run[i];
            EXPECT_EQ(r.header, p.header) << what;
            // Compared inside EXPECT_TRUE so that a failure prints the position and not two binary
            // strings.
            EXPECT_TRUE(r.payload == p.payload)
                << what << ", " << p.header << ": payload differs first at byte "
                << first_mismatch(r.payload, p.payload);
            // Halving turns a byte offset into a sample index: byte 7 belongs to sample 3.
            EXPECT_TRUE(r.samples == p.samples)
                << what << ", " << p.header << ": decoded samples differ first at sample "
                << first_mismatch(r.samples, p.samples) / 2;
        }
    }
}
#endif

} // namespace
