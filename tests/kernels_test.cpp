// Kernel conformance: every slot's vector variants against its portable kernel,
// and the public wrappers under each table, on the same inputs. A case lists
// the buffers of one call (inputs, outputs, both); each run fills them from a
// pattern, calls the portable and the vector table on copies, and compares the
// copies byte for byte, guards included.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "simd_sets.h"
#include "sorvane/sorvane.h"
#include "test_util.h"
#include "x86/kernel_sets.h"

namespace
{

using sorvane_test::kernel_set;
using sorvane_test::log_capture;

using slot_fn = void (*)();

slot_fn slot_of(const sorvane_simd_funcs &t, unsigned slot)
{
    return reinterpret_cast<const slot_fn *>(&t)[slot - 1];
}

const sorvane_simd_funcs &portable_table()
{
    static const sorvane_simd_funcs table = [] {
        log_capture quiet;
        sorvane_test::simd_guard guard;
        sorvane_simd_init_c();
        return sorvane_simd;
    }();
    return table;
}

// The portable table with one set's routine run over it.
sorvane_simd_funcs set_table(unsigned bit)
{
    sorvane_simd_funcs t = portable_table();
    log_capture quiet;
    switch (bit) {
    case 1:
        sorvane::x86::init_mmx2(t);
        break;
    case 2:
        sorvane::x86::init_sse2(t);
        break;
    case 4:
        sorvane::x86::init_ssse3(t);
        break;
    default:
        sorvane::x86::init_sse4(t);
        break;
    }
    return t;
}

// Makes a table the global one for the wrappers, for one call.
struct table_scope {
    sorvane_simd_funcs saved;
    explicit table_scope(const sorvane_simd_funcs &t) : saved(sorvane_simd)
    {
        sorvane_simd = t;
    }
    ~table_scope()
    {
        sorvane_simd = saved;
    }
    table_scope(const table_scope &) = delete;
    table_scope &operator=(const table_scope &) = delete;
};

// ---------------------------------------------------------------------------
// Buffers of one call

enum class kind { i16, u8, u16, u32 };
enum class role { in, inout, out };

size_t size_of(kind k)
{
    return k == kind::u8 ? 1 : k == kind::u32 ? 4 : 2;
}

struct arg {
    const char *name;
    kind type;
    role use;
    int64_t lo = 0, hi = 0;    // generated values of inputs
    uint32_t num = 1, den = 1; // elements: num * n / den + extra
    uint32_t extra = 0;
    uint32_t pre = 0;       // the call gets the buffer advanced by pre elements
    bool any_first = false; // element pre may hold anything afterwards
};

arg samples(const char *name, role use, unsigned bits)
{
    return {name, kind::i16, use, -(int64_t{1} << (bits - 1)), (int64_t{1} << (bits - 1)) - 1};
}

arg unsigned_samples(const char *name, kind type, role use, unsigned bits)
{
    return {name, type, use, 0, (int64_t{1} << bits) - 1};
}

arg output(const char *name, kind type)
{
    return {name, type, role::out};
}

struct ptrs {
    void *const *p;
    int16_t *s(int i) const
    {
        return static_cast<int16_t *>(p[i]);
    }
    template <class T> T *as(int i) const
    {
        return static_cast<T *>(p[i]);
    }
};

using run_fn = std::function<int64_t(const sorvane_simd_funcs &, ptrs, uint32_t)>;

struct kernel_case {
    std::string name;
    unsigned slot; // the slot whose variants the case compares
    std::vector<arg> args;
    std::vector<uint32_t> lengths;
    run_fn run;
};

enum class pattern { random, extremes, zeros, minus_one, runs };
const pattern patterns[] = {pattern::random, pattern::extremes, pattern::zeros, pattern::minus_one,
                            pattern::runs};
const char *pattern_name(pattern p)
{
    const char *names[] = {"random", "extremes", "zeros", "minus one", "runs"};
    return names[static_cast<int>(p)];
}

struct layout {
    const char *name;
    size_t guard; // bytes on each side, checked untouched
    bool skew;    // start one element past a 16-byte boundary
};
// The exact layout leaves no slack, so a sanitizer sees any access outside.
const layout layouts[] = {
    {"guarded", 64, false}, {"guarded, unaligned", 64, true}, {"exact", 0, false}};

constexpr uint8_t sentinel = 0xA5;

struct buffer {
    std::vector<uint8_t> bytes;
    size_t front, count, esize;
    uint8_t *start()
    {
        return bytes.data() + front;
    }
};

int64_t value_at(const buffer &b, kind k, size_t byte)
{
    switch (k) {
    case kind::u8:
        return b.bytes[byte];
    case kind::u32: {
        uint32_t v;
        std::memcpy(&v, &b.bytes[byte], 4);
        return v;
    }
    case kind::u16: {
        uint16_t v;
        std::memcpy(&v, &b.bytes[byte], 2);
        return v;
    }
    default: {
        int16_t v;
        std::memcpy(&v, &b.bytes[byte], 2);
        return v;
    }
    }
}

void store_value(uint8_t *p, kind k, int64_t v)
{
    const uint32_t u = static_cast<uint32_t>(v);
    std::memcpy(p, &u, size_of(k)); // little-endian: the low bytes
}

int64_t pattern_value(const arg &a, pattern pat, std::mt19937 &rng, int64_t run_value)
{
    std::uniform_int_distribution<int64_t> any(a.lo, a.hi);
    switch (pat) {
    case pattern::random:
        return any(rng);
    case pattern::extremes:
        return (rng() & 1) ? a.lo : a.hi;
    case pattern::zeros:
        return a.lo > 0 ? a.lo : 0;
    case pattern::minus_one:
        return a.lo <= -1 ? -1 : a.hi;
    default:
        return run_value;
    }
}

std::vector<buffer> make_buffers(const std::vector<arg> &args, uint32_t n, pattern pat,
                                 const layout &lay, std::mt19937 &rng)
{
    std::vector<buffer> bufs;
    for (const auto &a : args) {
        buffer b;
        b.esize = size_of(a.type);
        b.count = static_cast<size_t>(a.num) * n / a.den + a.extra;
        b.front = lay.guard + (lay.skew ? b.esize : 0);
        b.bytes.assign(b.front + b.count * b.esize + lay.guard, sentinel);
        if (a.use != role::out) {
            // Runs of one value (0, -1, an extreme or random) of random lengths.
            int64_t run_value = 0;
            size_t run_left = 0;
            for (size_t i = 0; i < b.count; i++) {
                if (run_left == 0) {
                    run_left = 1 + rng() % 40;
                    const int64_t choices[] = {
                        0, a.lo <= -1 ? -1 : a.hi, a.lo, a.hi,
                        std::uniform_int_distribution<int64_t>(a.lo, a.hi)(rng)};
                    run_value = std::max(a.lo, std::min(a.hi, choices[rng() % 5]));
                }
                run_left--;
                store_value(b.start() + i * b.esize, a.type, pattern_value(a, pat, rng, run_value));
            }
        }
        bufs.push_back(std::move(b));
    }
    return bufs;
}

std::vector<void *> pointers(std::vector<buffer> &bufs, const std::vector<arg> &args)
{
    std::vector<void *> p;
    for (size_t i = 0; i < bufs.size(); i++)
        p.push_back(bufs[i].count ? bufs[i].start() + args[i].pre * bufs[i].esize : nullptr);
    return p;
}

// Describes the first byte where the two runs differ, or where the portable
// run wrote a guard (a fault of the case, not of the variant); empty if none.
std::string first_difference(const std::vector<arg> &args, std::vector<buffer> &ref,
                             std::vector<buffer> &vec, const char *set)
{
    for (size_t i = 0; i < args.size(); i++) {
        buffer &r = ref[i], &v = vec[i];
        if (args[i].any_first && r.count > args[i].pre)
            std::memcpy(v.start() + args[i].pre * v.esize, r.start() + args[i].pre * r.esize,
                        r.esize);
        const size_t end = r.front + r.count * r.esize;
        for (size_t b = 0; b < r.bytes.size(); b++) {
            const bool guard = b < r.front || b >= end;
            if (r.bytes[b] == v.bytes[b] && !(guard && r.bytes[b] != sentinel))
                continue;
            std::ostringstream os;
            os << "argument " << args[i].name << ": ";
            if (guard) {
                os << (r.bytes[b] != sentinel ? "portable" : set) << " wrote the guard byte "
                   << (b < r.front ? "before" : "after") << " the buffer";
                return os.str();
            }
            const size_t elem = (b - r.front) / r.esize;
            const size_t at = r.front + elem * r.esize;
            os << "first differing sample " << static_cast<int64_t>(elem) - args[i].pre
               << ": portable " << value_at(r, args[i].type, at) << ", " << set << " "
               << value_at(v, args[i].type, at);
            return os.str();
        }
    }
    return {};
}

// Runs one case under the portable table and under t, on every length,
// pattern and layout; reports each failing combination once.
void check_case(const kernel_case &c, const sorvane_simd_funcs &t, const char *set)
{
    const sorvane_simd_funcs &ref = portable_table();
    for (uint32_t n : c.lengths)
        for (pattern pat : patterns)
            for (const layout &lay : layouts) {
                std::mt19937 rng(static_cast<uint32_t>(std::hash<std::string>{}(c.name)) ^
                                 (n * 131u + static_cast<unsigned>(pat) * 7u));
                auto a = make_buffers(c.args, n, pat, lay, rng);
                auto b = a;
                const auto pa = pointers(a, c.args), pb = pointers(b, c.args);
                const int64_t ra = c.run(ref, {pa.data()}, n);
                ref.emms();
                const int64_t rb = c.run(t, {pb.data()}, n);
                t.emms();
                std::string diff = first_difference(c.args, a, b, set);
                if (diff.empty() && ra != rb)
                    diff =
                        "returned " + std::to_string(ra) + " (portable) and " + std::to_string(rb);
                ASSERT_TRUE(diff.empty())
                    << "slot " << c.slot << " " << c.name << ", set " << set << ", length " << n
                    << ", " << pattern_name(pat) << " input, " << lay.name << " layout: " << diff;
            }
}

// ---------------------------------------------------------------------------
// Lengths

// The brief's thresholds and long lines; kernels get only positive multiples
// of their block, wrappers any length.
const uint32_t candidate_lengths[] = {0,  1,  2,  7,  8,  9,  15, 16, 17,  24,   31,   32,  33,
                                      34, 47, 48, 63, 64, 65, 66, 96, 128, 1920, 1927, 4104};

std::vector<uint32_t> kernel_lengths(uint32_t block)
{
    std::vector<uint32_t> v;
    for (uint32_t n : candidate_lengths)
        if (n && n % block == 0)
            v.push_back(n);
    return v;
}

std::vector<uint32_t> wrapper_lengths(uint32_t step = 1, uint32_t least = 0)
{
    std::vector<uint32_t> v;
    for (uint32_t n : candidate_lengths)
        if (n >= least && n % step == 0)
            v.push_back(n);
    return v;
}

// A call that returns nothing.
template <class F> run_fn void_call(F f)
{
    return [f](const sorvane_simd_funcs &t, ptrs p, uint32_t n) -> int64_t {
        f(t, p, n);
        return 0;
    };
}

// A wrapper call under table t.
template <class F> run_fn wrapper_call(F f)
{
    return [f](const sorvane_simd_funcs &t, ptrs p, uint32_t n) -> int64_t {
        table_scope scope(t);
        f(p, n);
        return 0;
    };
}

std::vector<arg> lines(unsigned count, unsigned bits)
{
    static const char *names[] = {"l0", "l1", "l2", "l3", "l4", "l5", "l6", "l7"};
    std::vector<arg> v;
    for (unsigned i = 0; i < count; i++)
        v.push_back(samples(names[i], role::inout, bits));
    return v;
}

// ---------------------------------------------------------------------------
// The cases, by family

// Samples of the colour-transformed components: 13 bits.
constexpr unsigned line_bits = 13;

std::vector<kernel_case> filter_cases()
{
    const auto k8 = kernel_lengths(8), w = wrapper_lengths();
    return {
        {"prefilter_line2", 1, lines(2, line_bits), k8,
         void_call([](auto &t, ptrs p, uint32_t n) { t.prefilter_line2(p.s(0), p.s(1), n); })},
        {"postfilter_line2", 2, lines(2, line_bits), k8,
         void_call([](auto &t, ptrs p, uint32_t n) { t.postfilter_line2(p.s(0), p.s(1), n); })},
        {"prefilter_line4", 3, lines(4, line_bits), k8, void_call([](auto &t, ptrs p, uint32_t n) {
             t.prefilter_line4(p.s(0), p.s(1), p.s(2), p.s(3), n);
         })},
        {"postfilter_line4", 4, lines(4, line_bits), k8, void_call([](auto &t, ptrs p, uint32_t n) {
             t.postfilter_line4(p.s(0), p.s(1), p.s(2), p.s(3), n);
         })},
        {"prefilter_line8", 5, lines(8, line_bits), k8, void_call([](auto &t, ptrs p, uint32_t n) {
             t.prefilter_line8(p.s(0), p.s(1), p.s(2), p.s(3), p.s(4), p.s(5), p.s(6), p.s(7), n);
         })},
        {"postfilter_line8", 6, lines(8, line_bits), k8, void_call([](auto &t, ptrs p, uint32_t n) {
             t.postfilter_line8(p.s(0), p.s(1), p.s(2), p.s(3), p.s(4), p.s(5), p.s(6), p.s(7), n);
         })},
        {"sorvane_prefilter_2", 1, lines(2, line_bits), w,
         wrapper_call([](ptrs p, uint32_t n) { sorvane_prefilter_2(p.s(0), p.s(1), n); })},
        {"sorvane_postfilter_2", 2, lines(2, line_bits), w,
         wrapper_call([](ptrs p, uint32_t n) { sorvane_postfilter_2(p.s(0), p.s(1), n); })},
        {"sorvane_prefilter_4", 3, lines(4, line_bits), w, wrapper_call([](ptrs p, uint32_t n) {
             sorvane_prefilter_4(p.s(0), p.s(1), p.s(2), p.s(3), n);
         })},
        {"sorvane_postfilter_4", 4, lines(4, line_bits), w, wrapper_call([](ptrs p, uint32_t n) {
             sorvane_postfilter_4(p.s(0), p.s(1), p.s(2), p.s(3), n);
         })},
        {"sorvane_prefilter_8", 5, lines(8, line_bits), w, wrapper_call([](ptrs p, uint32_t n) {
             sorvane_prefilter_8(p.s(0), p.s(1), p.s(2), p.s(3), p.s(4), p.s(5), p.s(6), p.s(7), n);
         })},
        {"sorvane_postfilter_8", 6, lines(8, line_bits), w, wrapper_call([](ptrs p, uint32_t n) {
             sorvane_postfilter_8(p.s(0), p.s(1), p.s(2), p.s(3), p.s(4), p.s(5), p.s(6), p.s(7),
                                  n);
         })},
    };
}

std::vector<kernel_case> transform_cases()
{
    const auto k8 = kernel_lengths(8), k16 = kernel_lengths(16);
    const auto w = wrapper_lengths(), even = wrapper_lengths(2, 2);
    const arg lp_out = {"lp", kind::i16, role::out, 0, 0, 1, 2};
    const arg hp_out = {"hp", kind::i16, role::out, 0, 0, 1, 2};
    const arg half_in = {"lp", kind::i16, role::in, -4096, 4095, 1, 2};
    const arg hp_in = {"hp", kind::i16, role::in, -4096, 4095, 1, 2};
    // The kernel's window: x[0] to x[n], and out[-2] to out[n - 2] with hp[-1].
    arg in_window = samples("in", role::in, line_bits);
    in_window.extra = 1;
    arg lp_window = lp_out;
    lp_window.any_first = true;
    arg out_window = samples("out", role::inout, line_bits);
    out_window.extra = 1;
    out_window.pre = 2;
    arg hp_window = hp_in;
    hp_window.extra = 1;
    hp_window.pre = 1;
    return {
        {"haar_line_forward", 21, lines(2, line_bits), k16,
         void_call([](auto &t, ptrs p, uint32_t n) { t.haar_line_forward(p.s(0), p.s(1), n); })},
        {"haar_line_inverse", 22, lines(2, line_bits), k16,
         void_call([](auto &t, ptrs p, uint32_t n) { t.haar_line_inverse(p.s(0), p.s(1), n); })},
        {"legall_line_forward",
         23,
         {lp_window, hp_out, in_window},
         k16,
         void_call([](auto &t, ptrs p, uint32_t n) {
             t.legall_line_forward(p.s(0), p.s(1), p.s(2), n);
         })},
        {"legall_line_inverse",
         24,
         {out_window, half_in, hp_window},
         k16,
         void_call([](auto &t, ptrs p, uint32_t n) {
             t.legall_line_inverse(p.s(0), p.s(1), p.s(2), n);
         })},
        {"legall_vert_line_forward_top", 25, lines(3, line_bits), k8,
         void_call([](auto &t, ptrs p, uint32_t n) {
             t.legall_vert_line_forward_top(p.s(0), p.s(1), p.s(2), n);
         })},
        {"legall_vert_line_forward", 26, lines(4, line_bits), k8,
         void_call([](auto &t, ptrs p, uint32_t n) {
             t.legall_vert_line_forward(p.s(0), p.s(1), p.s(2), p.s(3), n);
         })},
        {"legall_vert_line_forward_bottom", 27, lines(3, line_bits), k8,
         void_call([](auto &t, ptrs p, uint32_t n) {
             t.legall_vert_line_forward_bottom(p.s(0), p.s(1), p.s(2), n);
         })},
        {"legall_vert_line_inverse_top", 28, lines(2, line_bits), k8,
         void_call([](auto &t, ptrs p, uint32_t n) {
             t.legall_vert_line_inverse_top(p.s(0), p.s(1), n);
         })},
        {"legall_vert_line_inverse", 29, lines(4, line_bits), k8,
         void_call([](auto &t, ptrs p, uint32_t n) {
             t.legall_vert_line_inverse(p.s(0), p.s(1), p.s(2), p.s(3), n);
         })},
        {"legall_vert_line_inverse_bottom", 30, lines(2, line_bits), k8,
         void_call([](auto &t, ptrs p, uint32_t n) {
             t.legall_vert_line_inverse_bottom(p.s(0), p.s(1), n);
         })},
        {"sorvane_haar_dwt_forward", 21, lines(2, line_bits), w,
         wrapper_call([](ptrs p, uint32_t n) { sorvane_haar_dwt_forward(p.s(0), p.s(1), n); })},
        {"sorvane_haar_dwt_inverse", 22, lines(2, line_bits), w,
         wrapper_call([](ptrs p, uint32_t n) { sorvane_haar_dwt_inverse(p.s(0), p.s(1), n); })},
        {"sorvane_legall_dwt_forward",
         23,
         {lp_out, hp_out, samples("in", role::in, line_bits)},
         even,
         wrapper_call(
             [](ptrs p, uint32_t n) { sorvane_legall_dwt_forward(p.s(0), p.s(1), p.s(2), n); })},
        {"sorvane_legall_dwt_inverse",
         24,
         {output("out", kind::i16), half_in, hp_in},
         even,
         wrapper_call(
             [](ptrs p, uint32_t n) { sorvane_legall_dwt_inverse(p.s(0), p.s(1), p.s(2), n); })},
        {"sorvane_legall_vert_dwt_forward_top", 25, lines(3, line_bits), w,
         wrapper_call([](ptrs p, uint32_t n) {
             sorvane_legall_vert_dwt_forward_top(p.s(0), p.s(1), p.s(2), n);
         })},
        {"sorvane_legall_vert_dwt_forward", 26, lines(4, line_bits), w,
         wrapper_call([](ptrs p, uint32_t n) {
             sorvane_legall_vert_dwt_forward(p.s(0), p.s(1), p.s(2), p.s(3), n);
         })},
        {"sorvane_legall_vert_dwt_forward_bottom", 27, lines(3, line_bits), w,
         wrapper_call([](ptrs p, uint32_t n) {
             sorvane_legall_vert_dwt_forward_bottom(p.s(0), p.s(1), p.s(2), n);
         })},
        {"sorvane_legall_vert_dwt_inverse_top", 28, lines(2, line_bits), w,
         wrapper_call(
             [](ptrs p, uint32_t n) { sorvane_legall_vert_dwt_inverse_top(p.s(0), p.s(1), n); })},
        {"sorvane_legall_vert_dwt_inverse", 29, lines(4, line_bits), w,
         wrapper_call([](ptrs p, uint32_t n) {
             sorvane_legall_vert_dwt_inverse(p.s(0), p.s(1), p.s(2), p.s(3), n);
         })},
        {"sorvane_legall_vert_dwt_inverse_bottom", 30, lines(2, line_bits), w,
         wrapper_call([](ptrs p, uint32_t n) {
             sorvane_legall_vert_dwt_inverse_bottom(p.s(0), p.s(1), n);
         })},
    };
}

std::vector<kernel_case> quantizer_cases()
{
    std::vector<kernel_case> cases;
    const auto k32 = kernel_lengths(32), w = wrapper_lengths();
    // Coefficients grow to 14 bits; x + adder then fits 16 bits for every q.
    const std::vector<arg> data = {samples("data", role::inout, 14)};
    for (uint32_t q : {0u, 1u, 2u, 3u, 7u, 12u, 15u}) {
        const int16_t adder = static_cast<int16_t>(q ? (1 << (q - 1)) - 1 : 0);
        const std::string at = " q " + std::to_string(q);
        if (q) {
            cases.push_back({"quantize_line" + at, 31, data, k32,
                             void_call([q, adder](auto &t, ptrs p, uint32_t n) {
                                 t.quantize_line(p.s(0), n, q, adder);
                             })});
            cases.push_back(
                {"dequantize_line" + at, 32, data, k32,
                 void_call([q](auto &t, ptrs p, uint32_t n) { t.dequantize_line(p.s(0), n, q); })});
        }
        cases.push_back(
            {"sorvane_quantize_samples" + at, 31, data, w,
             wrapper_call([q](ptrs p, uint32_t n) { sorvane_quantize_samples(p.s(0), n, q); })});
        cases.push_back(
            {"sorvane_dequantize_samples" + at, 32, data, w,
             wrapper_call([q](ptrs p, uint32_t n) { sorvane_dequantize_samples(p.s(0), n, q); })});
    }
    return cases;
}

std::vector<kernel_case> range_cases()
{
    std::vector<kernel_case> cases;
    // Records as four 16-bit fields each; bytes_total and bits must survive.
    const arg records = {"ranges", kind::i16, role::inout, -32768, 32767, 4, 1};
    auto source = [](uint32_t step) {
        arg a = samples("src", role::in, 14);
        a.num = step;
        return a;
    };
    auto as_ranges = [](ptrs p) {
        return reinterpret_cast<sorvane_precinct_range_level *>(p.s(0));
    };
    const std::vector<uint32_t> counts = {1, 2, 3, 7, 8, 17}, even = {2, 4, 6, 8, 16, 34};
    for (uint32_t step : {8u, 9u, 12u, 16u, 32u, 64u, 256u})
        cases.push_back({"range_min_max_line_8 step " + std::to_string(step),
                         33,
                         {records, source(step)},
                         counts,
                         void_call([step, as_ranges](auto &t, ptrs p, uint32_t n) {
                             t.range_min_max_line_8(as_ranges(p), p.s(1), n, step);
                         })});
    cases.push_back({"range_min_max_line_4",
                     34,
                     {records, source(4)},
                     even,
                     void_call([as_ranges](auto &t, ptrs p, uint32_t n) {
                         t.range_min_max_line_4(as_ranges(p), p.s(1), n);
                     })});
    for (uint32_t step : {0u, 1u, 2u, 3u, 4u, 5u, 7u, 8u, 9u, 16u, 64u}) {
        const unsigned slot = step > 7 ? 33 : 34;
        cases.push_back({"sorvane_ranges_min_max step " + std::to_string(step),
                         slot,
                         {records, source(step)},
                         counts,
                         wrapper_call([step, as_ranges](ptrs p, uint32_t n) {
                             sorvane_ranges_min_max(as_ranges(p), p.s(1), n, step);
                         })});
    }
    return cases;
}

std::vector<kernel_case> colour_cases()
{
    const auto k8 = kernel_lengths(8), k16 = kernel_lengths(16);
    const arg pixels = {"src", kind::u32, role::in, 0, 0xffffffffll};
    const std::vector<arg> yuv_out = {output("l", kind::i16), output("cb", kind::i16),
                                      output("cr", kind::i16)};
    const std::vector<arg> yuv_in = {samples("l", role::in, line_bits),
                                     samples("cb", role::in, line_bits),
                                     samples("cr", role::in, line_bits)};
    auto with = [](std::vector<arg> a, std::vector<arg> b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    auto planes = [](kind k, role use, unsigned bits) {
        if (use == role::out)
            return std::vector<arg>{output("G", k), output("B", k), output("R", k)};
        return std::vector<arg>{unsigned_samples("G", k, use, bits),
                                unsigned_samples("B", k, use, bits),
                                unsigned_samples("R", k, use, bits)};
    };
    // The inverse DC shift wraps in 16 bits before its clamp: every input is in range.
    const arg any16 = samples("src", role::in, 16);
    return {
        {"rct_forward_argb8_yuv8_line", 7, with(yuv_out, {pixels}), k8,
         void_call([](auto &t, ptrs p, uint32_t n) {
             t.rct_forward_argb8_yuv8_line(p.s(0), p.s(1), p.s(2), p.as<uint32_t>(3), n);
         })},
        {"rct_forward_a2bgr10_yuv10_line", 8, with(yuv_out, {pixels}), k8,
         void_call([](auto &t, ptrs p, uint32_t n) {
             t.rct_forward_a2bgr10_yuv10_line(p.s(0), p.s(1), p.s(2), p.as<uint32_t>(3), n);
         })},
        {"rct_inverse_yuv8_argb8_line", 9, with({output("dst", kind::u32)}, yuv_in), k8,
         void_call([](auto &t, ptrs p, uint32_t n) {
             t.rct_inverse_yuv8_argb8_line(p.as<uint32_t>(0), p.s(1), p.s(2), p.s(3), n);
         })},
        {"rct_inverse_yuv10_a2bgr10_line", 10, with({output("dst", kind::u32)}, yuv_in), k8,
         void_call([](auto &t, ptrs p, uint32_t n) {
             t.rct_inverse_yuv10_a2bgr10_line(p.as<uint32_t>(0), p.s(1), p.s(2), p.s(3), n);
         })},
        {"rct_forward_gbrp8_line", 11, with(yuv_out, planes(kind::u8, role::in, 8)), k16,
         void_call([](auto &t, ptrs p, uint32_t n) {
             t.rct_forward_gbrp8_line(p.s(0), p.s(1), p.s(2), p.as<uint8_t>(3), p.as<uint8_t>(4),
                                      p.as<uint8_t>(5), n);
         })},
        {"rct_inverse_gbrp8_line", 12, with(planes(kind::u8, role::out, 8), yuv_in), k16,
         void_call([](auto &t, ptrs p, uint32_t n) {
             t.rct_inverse_gbrp8_line(p.as<uint8_t>(0), p.as<uint8_t>(1), p.as<uint8_t>(2), p.s(3),
                                      p.s(4), p.s(5), n);
         })},
        {"rct_forward_gbrp10_line", 13, with(yuv_out, planes(kind::u16, role::in, 10)), k8,
         void_call([](auto &t, ptrs p, uint32_t n) {
             t.rct_forward_gbrp10_line(p.s(0), p.s(1), p.s(2), p.as<uint16_t>(3), p.as<uint16_t>(4),
                                       p.as<uint16_t>(5), n);
         })},
        {"rct_inverse_gbrp10_line", 14, with(planes(kind::u16, role::out, 10), yuv_in), k8,
         void_call([](auto &t, ptrs p, uint32_t n) {
             t.rct_inverse_gbrp10_line(p.as<uint16_t>(0), p.as<uint16_t>(1), p.as<uint16_t>(2),
                                       p.s(3), p.s(4), p.s(5), n);
         })},
        {"bt_yuv8_forward_line",
         15,
         {output("dst", kind::i16), unsigned_samples("src", kind::u8, role::in, 8)},
         k16,
         void_call([](auto &t, ptrs p, uint32_t n) {
             t.bt_yuv8_forward_line(p.s(0), p.as<uint8_t>(1), n);
         })},
        {"bt_yuv8_inverse_line",
         16,
         {output("dst", kind::u8), any16},
         k16,
         void_call([](auto &t, ptrs p, uint32_t n) {
             t.bt_yuv8_inverse_line(p.as<uint8_t>(0), p.s(1), n);
         })},
        {"bt_yuv10_forward_line",
         17,
         {output("dst", kind::i16), unsigned_samples("src", kind::u16, role::in, 10)},
         k16,
         void_call([](auto &t, ptrs p, uint32_t n) {
             t.bt_yuv10_forward_line(p.s(0), p.as<uint16_t>(1), n);
         })},
        {"bt_yuv10_inverse_line",
         18,
         {output("dst", kind::u16), any16},
         k16,
         void_call([](auto &t, ptrs p, uint32_t n) {
             t.bt_yuv10_inverse_line(p.as<uint16_t>(0), p.s(1), n);
         })},
        {"bt_yuv12_forward_line",
         19,
         {output("dst", kind::i16), unsigned_samples("src", kind::u16, role::in, 12)},
         k16,
         void_call([](auto &t, ptrs p, uint32_t n) {
             t.bt_yuv12_forward_line(p.s(0), p.as<uint16_t>(1), n);
         })},
        {"bt_yuv12_inverse_line",
         20,
         {output("dst", kind::u16), any16},
         k16,
         void_call([](auto &t, ptrs p, uint32_t n) {
             t.bt_yuv12_inverse_line(p.as<uint16_t>(0), p.s(1), n);
         })},
    };
}

std::vector<kernel_case> packing_cases()
{
    std::vector<kernel_case> cases;
    const auto k16 = kernel_lengths(16), k8 = kernel_lengths(8);
    const std::vector<uint32_t> one = {1};
    const arg any_bytes = unsigned_samples("input", kind::u8, role::in, 8);
    for (unsigned b = 1; b <= 16; b++) {
        const std::string w = " width " + std::to_string(b);
        const unsigned i = b - 1;
        arg line_in = samples("input", role::in, b), group8 = line_in, group4 = line_in;
        group8.num = group4.num = 0;
        group8.extra = 8;
        group4.extra = 4;
        arg line_bytes = output("output", kind::u8), bytes8 = line_bytes, bytes4 = line_bytes;
        line_bytes.num = b;
        line_bytes.den = 8;
        bytes8.num = bytes4.num = 0;
        bytes8.extra = b;
        bytes4.extra = (b + 1) / 2;
        arg coded_line = any_bytes, coded4 = any_bytes;
        coded_line.num = b;
        coded_line.den = 8;
        coded4.num = 0;
        coded4.extra = (b + 1) / 2;
        arg samples_out = output("output", kind::i16), four_out = samples_out;
        four_out.num = 0;
        four_out.extra = 4;
        auto bytes_from = [](ptrs p, const void *end, int i) {
            return static_cast<const uint8_t *>(end) - p.as<uint8_t>(i);
        };
        cases.push_back({"pack16" + w,
                         35 + i,
                         {line_bytes, line_in},
                         k16,
                         [i, bytes_from](auto &t, ptrs p, uint32_t n) -> int64_t {
                             return bytes_from(p, t.pack16[i](p.as<uint8_t>(0), p.s(1), n), 0);
                         }});
        cases.push_back({"pack8" + w,
                         51 + i,
                         {bytes8, group8},
                         one,
                         [i, bytes_from](auto &t, ptrs p, uint32_t) -> int64_t {
                             return bytes_from(p, t.pack8[i](p.as<uint8_t>(0), p.s(1)), 0);
                         }});
        cases.push_back({"pack4" + w,
                         67 + i,
                         {bytes4, group4},
                         one,
                         [i, bytes_from](auto &t, ptrs p, uint32_t) -> int64_t {
                             return bytes_from(p, t.pack4[i](p.as<uint8_t>(0), p.s(1)), 0);
                         }});
        cases.push_back({"unpack8" + w,
                         83 + i,
                         {samples_out, coded_line},
                         k8,
                         [i, bytes_from](auto &t, ptrs p, uint32_t n) -> int64_t {
                             return bytes_from(
                                 p, t.unpack8[i](p.s(0), p.as<uint8_t>(1), n, sorvane_unpack_lut),
                                 1);
                         }});
        cases.push_back({"unpack4" + w,
                         99 + i,
                         {four_out, coded4},
                         one,
                         [i, bytes_from](auto &t, ptrs p, uint32_t) -> int64_t {
                             return bytes_from(
                                 p, t.unpack4[i](p.s(0), p.as<uint8_t>(1), sorvane_unpack_lut), 1);
                         }});
    }
    return cases;
}

// ---------------------------------------------------------------------------
// The tests: one family against one kernel set

struct family {
    const char *name;
    unsigned first, last; // its slots
    std::vector<kernel_case> (*cases)();
};

const family families[] = {
    {"SliceFilters", 1, 6, filter_cases},
    {"ColourTransforms", 7, 20, colour_cases},
    {"WaveletTransforms", 21, 30, transform_cases},
    {"Quantizer", 31, 32, quantizer_cases},
    {"Ranges", 33, 34, range_cases},
    {"Packing", 35, 114, packing_cases},
};

bool replaces_any(unsigned bit, unsigned first, unsigned last)
{
    for (unsigned slot = first; slot <= last; slot++)
        if (sorvane_test::set_replaces(bit, slot))
            return true;
    return false;
}

// A set the processor lacks is skipped, and says so.
#define SORVANE_SKIP_WITHOUT(set)                                                                  \
    if (!(sorvane_test::cpu_sets() & (set).bit))                                                   \
    GTEST_SKIP() << "this processor lacks " << (set).name << "; its kernels are not checked"

struct family_set {
    const family *f;
    kernel_set set;
};

// Every family against every set with a variant in it.
std::vector<family_set> family_sets()
{
    std::vector<family_set> v;
    for (const family &f : families)
        for (const kernel_set &s : sorvane_test::kernel_sets)
            if (replaces_any(s.bit, f.first, f.last))
                v.push_back({&f, s});
    return v;
}

void PrintTo(const family_set &p, std::ostream *os)
{
    *os << p.f->name << " under " << p.set.name;
}

class Conformance : public testing::TestWithParam<family_set>
{
};

TEST_P(Conformance, VectorKernelsAndWrappersMatchPortable)
{
    const family_set &p = GetParam();
    SORVANE_SKIP_WITHOUT(p.set);
    const sorvane_simd_funcs t = set_table(p.set.bit);
    for (const auto &c : p.f->cases()) {
        if (slot_of(t, c.slot) == slot_of(portable_table(), c.slot))
            continue; // the set leaves this slot portable
        check_case(c, t, p.set.name);
        if (HasFatalFailure())
            return;
    }
}

INSTANTIATE_TEST_SUITE_P(Slots, Conformance, testing::ValuesIn(family_sets()),
                         [](const testing::TestParamInfo<family_set> &info) {
                             return std::string(info.param.f->name) + "_" + info.param.set.name;
                         });

class PackedRuns : public testing::TestWithParam<kernel_set>
{
};

// Precinct runs through sorvane_pack_bits_s16 and sorvane_unpack_bits_s16, with
// per-precinct widths and values in each width's range.
TEST_P(PackedRuns, MatchPortableAndRoundTrip)
{
    const kernel_set &s = GetParam();
    SORVANE_SKIP_WITHOUT(s);
    const sorvane_simd_funcs t = set_table(s.bit);
    std::mt19937 rng(11);
    for (uint32_t samples : {1u, 2u, 3u, 4u, 8u, 16u, 24u, 32u, 64u, 256u})
        for (uint32_t blocks : {1u, 3u, 8u})
            for (int widths = 0; widths < 4; widths++) {
                std::vector<uint8_t> bits(blocks);
                for (auto &b : bits)
                    b = static_cast<uint8_t>(widths == 0   ? rng() % 17
                                             : widths == 1 ? 16
                                             : widths == 2 ? 1
                                                           : (rng() & 1) * (1 + rng() % 16));
                std::vector<int16_t> in(static_cast<size_t>(samples) * blocks);
                for (uint32_t i = 0; i < blocks; i++)
                    if (bits[i])
                        sorvane_test::fill_random(&in[static_cast<size_t>(i) * samples], samples,
                                                  bits[i], rng);
                const size_t room = static_cast<size_t>(samples) * blocks * 2 + 64;
                std::vector<uint8_t> ref(room, sentinel), vec(room, sentinel);
                uint64_t nref, nvec;
                {
                    table_scope scope(portable_table());
                    nref =
                        sorvane_pack_bits_s16(ref.data(), in.data(), samples, blocks, bits.data());
                }
                {
                    table_scope scope(t);
                    nvec =
                        sorvane_pack_bits_s16(vec.data(), in.data(), samples, blocks, bits.data());
                }
                const std::string where =
                    std::string("set ") + s.name + ", samples " + std::to_string(samples) +
                    ", blocks " + std::to_string(blocks) + ", widths " + std::to_string(widths);
                ASSERT_EQ(nref, nvec) << "pack " << where;
                ASSERT_EQ(ref, vec) << "pack " << where;
                // Unpack random bytes of the same size, and the packed run itself.
                for (int source = 0; source < 2; source++) {
                    std::vector<uint8_t> coded = ref;
                    if (source == 0)
                        for (size_t i = 0; i < nref; i++)
                            coded[i] = static_cast<uint8_t>(rng());
                    coded.resize(nref); // nothing past the run is readable
                    std::vector<int16_t> oref(in.size() + 16, 0x5a5a), ovec = oref;
                    {
                        table_scope scope(portable_table());
                        nref = sorvane_unpack_bits_s16(oref.data(), coded.data(), samples, blocks,
                                                       bits.data());
                    }
                    {
                        table_scope scope(t);
                        nvec = sorvane_unpack_bits_s16(ovec.data(), coded.data(), samples, blocks,
                                                       bits.data());
                    }
                    ASSERT_EQ(nref, nvec) << "unpack " << where;
                    for (size_t i = 0; i < oref.size(); i++)
                        ASSERT_EQ(oref[i], ovec[i])
                            << "unpack " << where << ", first differing sample " << i;
                    if (source == 1 &&
                        (samples <= 8 ? samples % 2 == 0 && samples != 6 : samples % 16 == 0)) {
                        ASSERT_TRUE(std::equal(in.begin(), in.end(), ovec.begin()))
                            << "round trip " << where;
                    }
                }
            }
}

// The sets with packing kernels.
std::vector<kernel_set> packing_sets()
{
    std::vector<kernel_set> v;
    for (const kernel_set &s : sorvane_test::kernel_sets)
        if (replaces_any(s.bit, 35, 114))
            v.push_back(s);
    return v;
}

INSTANTIATE_TEST_SUITE_P(Sets, PackedRuns, testing::ValuesIn(packing_sets()),
                         [](const testing::TestParamInfo<kernel_set> &info) {
                             return std::string(info.param.name);
                         });

// ---------------------------------------------------------------------------
// The set routines and the selection, on local tables

// Each routine logs its message first and replaces exactly its slots.
TEST(KernelSets, EachRoutineReplacesExactlyItsSlots)
{
    const sorvane_simd_funcs &c = portable_table();
    for (const kernel_set &s : sorvane_test::kernel_sets) {
        sorvane_simd_funcs logged = c;
        {
            log_capture inner;
            switch (s.bit) {
            case 1:
                sorvane::x86::init_mmx2(logged);
                break;
            case 2:
                sorvane::x86::init_sse2(logged);
                break;
            case 4:
                sorvane::x86::init_ssse3(logged);
                break;
            default:
                sorvane::x86::init_sse4(logged);
                break;
            }
            ASSERT_EQ(inner.entries.size(), 1u) << s.name;
            EXPECT_EQ(inner.entries[0].level, SORVANE_LOG_INFO);
            EXPECT_EQ(inner.entries[0].text, sorvane_test::enabling_message(s));
        }
        for (unsigned slot = 1; slot <= SORVANE_SIMD_SLOTS; slot++) {
            if (sorvane_test::set_replaces(s.bit, slot)) {
                EXPECT_NE(slot_of(logged, slot), slot_of(c, slot)) << s.name << " slot " << slot;
                EXPECT_NE(slot_of(logged, slot), nullptr) << s.name << " slot " << slot;
            } else {
                EXPECT_EQ(slot_of(logged, slot), slot_of(c, slot)) << s.name << " slot " << slot;
            }
        }
    }
}

struct selection_case {
    unsigned cpu;
    const char *env; // null: unset
    unsigned installed;
    const char *capped; // the message when the processor caps the request
};

TEST(KernelSets, SelectionFollowsTheRequestCappedByTheProcessor)
{
    const selection_case cases[] = {
        {15, nullptr, 15, nullptr},
        {3, nullptr, 3, nullptr},
        {0, nullptr, 0, nullptr},
        {8, nullptr, 8, nullptr},
        {15, "ssse3", 7, nullptr},
        {15, "mmx2", 1, nullptr},
        {15, "SSE4", 0, nullptr},
        {15, "", 0, nullptr},
        {15, "none", 0, nullptr},
        {3, "sse4", 3, "[CPUID]: SSE4 not supported by this processor, using SSE2.\n"},
        {7, "sse4", 7, "[CPUID]: SSE4 not supported by this processor, using SSSE3.\n"},
        {1, "sse2", 1, "[CPUID]: SSE2 not supported by this processor, using MMX2.\n"},
        {0, "mmx2", 0, "[CPUID]: MMX2 not supported by this processor, using portable kernels.\n"},
        {11, "sse4", 11, "[CPUID]: SSSE3 not supported by this processor, using SSE4.\n"},
    };
    std::vector<sorvane_simd_funcs> tables;
    for (const kernel_set &s : sorvane_test::kernel_sets)
        tables.push_back(set_table(s.bit));
    for (const auto &c : cases) {
        const std::string what = std::string("cpu ") + std::to_string(c.cpu) + ", SORVANE_SIMD " +
                                 (c.env ? std::string("\"") + c.env + "\"" : "unset");
        sorvane_simd_funcs t = portable_table();
        log_capture capture;
        EXPECT_EQ(sorvane::x86::select_sets(t, c.cpu, c.env), c.installed) << what;
        std::vector<std::string> expected;
        if (c.capped)
            expected.push_back(c.capped);
        for (const kernel_set &s : sorvane_test::kernel_sets)
            if (c.installed & s.bit)
                expected.push_back(sorvane_test::enabling_message(s));
        std::vector<std::string> logged;
        for (const auto &e : capture.entries) {
            logged.push_back(e.text);
            EXPECT_EQ(e.level, SORVANE_LOG_INFO) << what;
        }
        EXPECT_EQ(logged, expected) << what;
        // Every slot holds the variant of the last installed set that replaces it.
        for (unsigned slot = 1; slot <= SORVANE_SIMD_SLOTS; slot++) {
            const sorvane_simd_funcs *want = &portable_table();
            for (size_t i = 0; i < tables.size(); i++) {
                const unsigned bit = sorvane_test::kernel_sets[i].bit;
                if ((c.installed & bit) && sorvane_test::set_replaces(bit, slot))
                    want = &tables[i];
            }
            EXPECT_EQ(slot_of(t, slot), slot_of(*want, slot)) << what << ", slot " << slot;
        }
    }
}

} // namespace
