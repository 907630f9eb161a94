// The kernel cases shared by the conformance test and the kernel benchmark: for
// every slot (and every wrapper of a slot), the buffers of one call and the
// call itself, plus the tables of each kernel set built from the set routines.
#ifndef SORVANE_TESTS_KERNEL_CASES_H
#define SORVANE_TESTS_KERNEL_CASES_H

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "simd_sets.h"
#include "sorvane/sorvane.h"
#include "test_util.h"
#include "x86/kernel_sets.h"

namespace sorvane_test
{

using slot_fn = void (*)();

// Slots count from 1 in member order, so slot 1 is element 0. The table is read as a flat array of
// function pointers, and an array member takes one slot per element: pack16 for width 3 is slot
// 37, element 36. The slot is not checked, and 0 would index before the table.
inline slot_fn slot_of(const sorvane_simd_funcs &t, unsigned slot)
{
    // Every entry is viewed as slot_fn whatever its real signature. The result serves to compare
    // or identify pointers; calling it needs a cast back to the real type.
    return reinterpret_cast<const slot_fn *>(&t)[slot - 1];
}

// Built on the first call and shared afterwards. The returned reference is const because set_table
// copies this table as its base, so a change here would leak into every set built later.
inline const sorvane_simd_funcs &portable_table()
{
    // The initialiser fills the global table and returns a copy. That copy is made before the
    // destructors of the two locals run, so it keeps the C functions whatever happens to the
    // global on the way out.
    static const sorvane_simd_funcs table = [] {
        log_capture quiet;
        sorvane_test::simd_guard guard;
        sorvane_simd_init_c();
        return sorvane_simd;
    }();
    return table;
}

// Runs the routine of one set over t.
inline void run_set_routine(unsigned bit, sorvane_simd_funcs &t)
{
    // The order must follow the bit positions of the set flags, because the lowest set bit picks
    // the entry: bit 4 has two trailing zeros and selects init_ssse3. A bit of 0 has no defined
    // index, and anything above 32 would run past the six entries.
    void (*const routines[])(sorvane_simd_funcs &) = {
        sorvane::x86::init_mmx2, sorvane::x86::init_sse2, sorvane::x86::init_ssse3,
        sorvane::x86::init_sse4, sorvane::x86::init_avx2, sorvane::x86::init_avx512};
    routines[__builtin_ctz(bit)](t);
}

// The portable table with one set's routine run over it.
inline sorvane_simd_funcs set_table(unsigned bit)
{
    // A copy, so the routine cannot write to the shared table. Slots the routine leaves alone keep
    // their portable function.
    sorvane_simd_funcs t = portable_table();
    log_capture quiet;
    run_set_routine(bit, t);
    return t;
}

// Makes a table the global one for the wrappers, for one call.
struct table_scope {
    // The whole previous table is kept by value, so nested scopes unwind correctly as long as they
    // end in reverse order, as block scopes do.
    sorvane_simd_funcs saved;
    // The member initialiser copies the global before the body overwrites it. The swap is visible
    // to the whole process, so other threads must not call through the table while a scope is
    // alive.
    explicit table_scope(const sorvane_simd_funcs &t) : saved(sorvane_simd)
    {
        sorvane_simd = t;
    }
    ~table_scope()
    {
        sorvane_simd = saved;
    }
    // A copy would restore the saved table a second time, possibly undoing a later change to the
    // global.
    table_scope(const table_scope &) = delete;
    table_scope &operator=(const table_scope &) = delete;
};

// ---------------------------------------------------------------------------
// Buffers of one call

enum class kind { i16, u8, u16, u32 };
// Both in and inout buffers are filled from the pattern before the call; an out buffer keeps the
// sentinel bytes.
enum class role { in, inout, out };

inline size_t size_of(kind k)
{
    return k == kind::u8 ? 1 : k == kind::u32 ? 4 : 2;
}

// Describes one buffer of a call: its element type, the range of its values and its size as a
// function of the length n. The cases initialise it by position, so the order of the members
// matters.
struct arg {
    const char *name;
    kind type;
    role use;
    // Both ends are inclusive, and 64 bits wide so that the same fields hold negative samples and
    // the full unsigned 32-bit range.
    int64_t lo = 0, hi = 0;    // generated values of inputs
    uint32_t num = 1, den = 1; // elements: num * n / den + extra
    uint32_t extra = 0;
    // These elements are part of the computed count, not added to it, so num, den and extra must
    // already leave room for them.
    uint32_t pre = 0;       // the call gets the buffer advanced by pre elements
    bool any_first = false; // element pre may hold anything afterwards
};

// The full two's complement range of the given width: 13 bits give -4096 to 4095, 16 bits give
// -32768 to 32767, and 1 bit gives -1 to 0. Size fields keep their defaults, which means one
// element per unit of n.
inline arg samples(const char *name, role use, unsigned bits)
{
    return {name, kind::i16, use, -(int64_t{1} << (bits - 1)), (int64_t{1} << (bits - 1)) - 1};
}

// From 0 to all bits set: 10 bits give 0 to 1023. The kind must be wide enough for the bits, since
// store_value drops whatever does not fit.
inline arg unsigned_samples(const char *name, kind type, role use, unsigned bits)
{
    return {name, type, use, 0, (int64_t{1} << bits) - 1};
}

// The value range stays 0 to 0, as make_buffers never generates values for an out buffer.
inline arg output(const char *name, kind type)
{
    return {name, type, role::out};
}

// A non-owning view of the pointer array made by pointers(), indexed in the order of the case's
// args. The array and the buffers behind it must outlive the call.
struct ptrs {
    void *const *p;
    int16_t *s(int i) const
    {
        return static_cast<int16_t *>(p[i]);
    }
    // The type must match the kind declared for that argument; the pointers arrive as void, so
    // nothing checks it.
    template <class T> T *as(int i) const
    {
        return static_cast<T *>(p[i]);
    }
};

using run_fn = std::function<int64_t(const sorvane_simd_funcs &, ptrs, uint32_t)>;

// Wrapper cases are named after the public function, sorvane_...; kernel
// cases after the slot.
struct kernel_case {
    // The name also carries meaning: is_wrapper() goes by its prefix, so renaming a case can
    // change how it is classified.
    std::string name;
    unsigned slot; // the slot whose variants the case compares
    // The position here is the index that the run function uses on ptrs.
    std::vector<arg> args;
    std::vector<uint32_t> lengths;
    // Returns 0 for calls without a result. The packing cases return how many bytes the call
    // advanced through the coded stream, so that this can be compared as well.
    run_fn run;
    // For the range cases n counts records, so step 8 with n = 3 means 24 samples. It is 0 for the
    // wrapper case with step 0, so do not divide by it.
    uint32_t samples_per_n = 1; // samples one call handles per unit of length
    bool is_wrapper() const
    {
        // Searching backwards from position 0 can match at the very start and nowhere else, which
        // makes this a prefix test.
        return name.rfind("sorvane_", 0) == 0;
    }
};

// pattern_name() indexes its strings by enumerator value, so a new pattern needs its name at the
// same position and an entry in patterns[].
enum class pattern { random, extremes, zeros, minus_one, runs };
inline const pattern patterns[] = {pattern::random, pattern::extremes, pattern::zeros,
                                   pattern::minus_one, pattern::runs};
inline const char *pattern_name(pattern p)
{
    const char *names[] = {"random", "extremes", "zeros", "minus one", "runs"};
    return names[static_cast<int>(p)];
}

struct layout {
    const char *name;
    // Keep this a multiple of 16: the data starts right after the guard, and the skew is meant to
    // be the one thing that moves it off a 16-byte boundary.
    size_t guard; // bytes on each side, checked untouched
    // The offset depends on the element size: with 64 guard bytes, 16-bit data starts at byte 66
    // and 8-bit data at byte 65.
    bool skew;    // start one element past a 16-byte boundary
};
// The exact layout leaves no slack, so a sanitizer sees any access outside.
inline const layout layouts[] = {
    {"guarded", 64, false}, {"guarded, unaligned", 64, true}, {"exact", 0, false}};

// Fills the guards and the out buffers before the call, so a changed guard byte reveals a stray
// write. An output element that was never written still reads as this pattern, 0xA5A5 for 16 bits.
inline constexpr uint8_t sentinel = 0xA5;

// One allocation holding front guard, data and back guard. front is the number of bytes before the
// first element, count is in elements and esize is the bytes per element.
struct buffer {
    std::vector<uint8_t> bytes;
    size_t front, count, esize;
    // Worked out on each call, so it stays right after the buffer is moved or copied. It points at
    // element 0 and does not include the pre offset, which pointers() adds.
    uint8_t *start()
    {
        return bytes.data() + front;
    }
};

// The position is a byte offset from the start of the allocation, not an element index: element i
// lies at front + i * esize.
inline int64_t value_at(const buffer &b, kind k, size_t byte)
{
    switch (k) {
    case kind::u8:
        return b.bytes[byte];
    case kind::u32: {
        uint32_t v;
        // memcpy reads the bytes without breaking the aliasing rules or relying on alignment.
        std::memcpy(&v, &b.bytes[byte], 4);
        return v;
    }
    case kind::u16: {
        uint16_t v;
        std::memcpy(&v, &b.bytes[byte], 2);
        return v;
    }
    default: {
        // The signed type matters on widening: the bytes FF FF become -1 here but 65535 in the u16
        // case.
        int16_t v;
        std::memcpy(&v, &b.bytes[byte], 2);
        return v;
    }
    }
}

inline void store_value(uint8_t *p, kind k, int64_t v)
{
    // The conversion is modulo 2^32, which keeps the two's complement bits: -4096 becomes
    // 0xFFFFF000, and a 16-bit store writes 00 F0, which value_at reads back as -4096.
    const uint32_t u = static_cast<uint32_t>(v);
    std::memcpy(p, &u, size_of(k)); // little-endian: the low bytes
}

// Gives one element its value. Every result lies within lo to hi, provided lo <= hi and hi is not
// negative. The generator advances for random and extremes alone; the runs pattern returns the
// value that make_buffers is holding.
inline int64_t pattern_value(const arg &a, pattern pat, std::mt19937 &rng, int64_t run_value)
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
        // Ranges without negative values use their maximum instead, which is all bits set: 255 for
        // 8 bits, 1023 for 10.
        return a.lo <= -1 ? -1 : a.hi;
    default:
        return run_value;
    }
}

// Returns one buffer per argument, in argument order. The contents depend on the state of rng on
// entry, so reproducing a set of inputs needs a generator in the same state as well as the same
// arguments, length and pattern.
inline std::vector<buffer> make_buffers(const std::vector<arg> &args, uint32_t n, pattern pat,
                                        const layout &lay, std::mt19937 &rng)
{
    std::vector<buffer> bufs;
    for (const auto &a : args) {
        buffer b;
        b.esize = size_of(a.type);
        // Widened before multiplying so that large products cannot wrap in 32 bits. The division
        // truncates: 3-bit packing with n = 16 needs 3 * 16 / 8 = 6 bytes, and a range source with
        // step 256 and n = 17 needs 4352 samples.
        b.count = static_cast<size_t>(a.num) * n / a.den + a.extra;
        // When skewed, the extra element lies in front of the data and holds the sentinel too, so
        // the front area to check is front bytes long, not guard bytes.
        b.front = lay.guard + (lay.skew ? b.esize : 0);
        b.bytes.assign(b.front + b.count * b.esize + lay.guard, sentinel);
        if (a.use != role::out) {
            // Runs of one value (0, -1, an extreme or random) of random lengths.
            int64_t run_value = 0;
            // Zero makes the first element choose a value, so the initial run_value is never
            // stored.
            size_t run_left = 0;
            for (size_t i = 0; i < b.count; i++) {
                if (run_left == 0) {
                    // From 1 to 40 elements, so runs both fit inside a vector block and stretch
                    // over several.
                    run_left = 1 + rng() % 40;
                    // All five candidates are built even though one is used, so the random draw
                    // happens each time. Run values are also chosen under the other patterns,
                    // which ignore them; the generator therefore advances in every pattern.
                    const int64_t choices[] = {
                        0, a.lo <= -1 ? -1 : a.hi, a.lo, a.hi,
                        std::uniform_int_distribution<int64_t>(a.lo, a.hi)(rng)};
                    // Clamping covers ranges that do not contain 0: with 5 to 9, the choice 0
                    // would become 5.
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

// Translates the buffers into the addresses that the call receives. They stay valid until a
// buffer's bytes are reallocated or destroyed.
inline std::vector<void *> pointers(std::vector<buffer> &bufs, const std::vector<arg> &args)
{
    std::vector<void *> p;
    // An empty buffer is passed as null, so wrappers run with n = 0 get null lines. Otherwise pre
    // moves the pointer into the data: with pre = 2 on 16-bit samples the call gets start() + 4
    // bytes and may use indices -2 and -1.
    for (size_t i = 0; i < bufs.size(); i++)
        p.push_back(bufs[i].count ? bufs[i].start() + args[i].pre * bufs[i].esize : nullptr);
    return p;
}

// ---------------------------------------------------------------------------
// Lengths

// Lengths around every bulk threshold, and long lines; kernels get only
// positive multiples of their block, wrappers any length. 56 ends in every
// narrower step of a 32-sample kernel (16, then 8), 112 and 1968 in those of a
// 64-sample one (32, then 16).
inline const uint32_t candidate_lengths[] = {0,  1,  2,   7,   8,    9,    15,   16,  17, 24,
                                             31, 32, 33,  34,  47,   48,   56,   63,  64, 65,
                                             66, 96, 112, 128, 1920, 1927, 1968, 4104};

// A block of 32 keeps 32, 64, 96, 128 and 1920; a block of 8 also admits lengths such as 24, 56
// and 4104. The test for a nonzero n is needed because 0 is a multiple of everything.
inline std::vector<uint32_t> kernel_lengths(uint32_t block)
{
    std::vector<uint32_t> v;
    for (uint32_t n : candidate_lengths)
        if (n && n % block == 0)
            v.push_back(n);
    return v;
}

// The defaults keep every candidate, including 0 and the odd ones. A step of 2 alone would still
// let 0 through, so callers that need at least one pair also pass least = 2. The step must not be
// 0.
inline std::vector<uint32_t> wrapper_lengths(uint32_t step = 1, uint32_t least = 0)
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
    // f is captured by value because the returned function outlives this call.
    return [f](const sorvane_simd_funcs &t, ptrs p, uint32_t n) -> int64_t {
        f(t, p, n);
        return 0;
    };
}

// A wrapper call under table t.
template <class F> run_fn wrapper_call(F f)
{
    return [f](const sorvane_simd_funcs &t, ptrs p, uint32_t n) -> int64_t {
        // Wrappers take no table argument and go through the global one, so t is installed just
        // around the call. The scope's destructor puts the old table back even if f throws.
        table_scope scope(t);
        f(p, n);
        return 0;
    };
}

// Every line is inout, so all of them are filled beforehand and count as results afterwards,
// including lines that a kernel should leave unchanged. count must not exceed the eight names.
inline std::vector<arg> lines(unsigned count, unsigned bits)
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
inline constexpr unsigned line_bits = 13;

inline std::vector<kernel_case> filter_cases()
{
    // Kernels run on whole blocks of 8, while the wrappers also get 0, 1 and other lengths that
    // leave a tail. Each wrapper case carries the slot number of its kernel, so both are compared
    // for the same variants.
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

inline std::vector<kernel_case> transform_cases()
{
    const auto k8 = kernel_lengths(8), k16 = kernel_lengths(16);
    // The horizontal LeGall wrappers split a line into two halves of n / 2 samples, so they get
    // even lengths from 2 upwards.
    const auto w = wrapper_lengths(), even = wrapper_lengths(2, 2);
    // The last two values are num and den, giving n / 2 elements; this is an output, so its value
    // range is unused.
    const arg lp_out = {"lp", kind::i16, role::out, 0, 0, 1, 2};
    const arg hp_out = {"hp", kind::i16, role::out, 0, 0, 1, 2};
    const arg half_in = {"lp", kind::i16, role::in, -4096, 4095, 1, 2};
    const arg hp_in = {"hp", kind::i16, role::in, -4096, 4095, 1, 2};
    // The kernel's window: x[0] to x[n], and out[-2] to out[n - 2] with hp[-1].
    arg in_window = samples("in", role::in, line_bits);
    // With n = 16 the buffer holds 17 samples, x[0] to x[16], so the kernel can read one sample
    // past its block.
    in_window.extra = 1;
    arg lp_window = lp_out;
    // Set for the kernel case alone. The wrapper case uses lp_out without the flag, so its first
    // low-pass sample is held to the exact result.
    lp_window.any_first = true;
    // Marked inout so that the window starts with generated samples instead of the sentinel.
    arg out_window = samples("out", role::inout, line_bits);
    out_window.extra = 1;
    // With n = 16 there are 17 elements and the kernel is handed element 2, so its valid indices
    // run from -2 to 14. Changing extra or pre alone would shift the window off the buffer.
    out_window.pre = 2;
    arg hp_window = hp_in;
    hp_window.extra = 1;
    // With n = 16 there are 8 + 1 elements, and the pointer to element 1 makes hp[-1] to hp[7]
    // valid.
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

inline std::vector<kernel_case> quantizer_cases()
{
    std::vector<kernel_case> cases;
    const auto k32 = kernel_lengths(32), w = wrapper_lengths();
    // Coefficients grow to 14 bits; x + adder then fits 16 bits for every q.
    const std::vector<arg> data = {samples("data", role::inout, 14)};
    for (uint32_t q : {0u, 1u, 2u, 3u, 7u, 12u, 15u}) {
        // One less than half the quantizer step: 0 for q = 1, 3 for q = 3 and 16383 for q = 15.
        // The largest 14-bit input then reaches 8191 + 16383 = 24574. q = 0 is handled apart
        // because it would shift by -1.
        const int16_t adder = static_cast<int16_t>(q ? (1 << (q - 1)) - 1 : 0);
        const std::string at = " q " + std::to_string(q);
        // Shift 0 goes to the wrappers alone; the kernels are run with q of at least 1.
        if (q) {
            cases.push_back({"quantize_line" + at, 31, data, k32,
                             void_call([q, adder](auto &t, ptrs p, uint32_t n) {
                                 // q and adder are captured by value, since the calls run after
                                 // the loop has ended.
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

// Here n counts records rather than samples: each call covers n records of four 16-bit fields and
// n * step source samples.
inline std::vector<kernel_case> range_cases()
{
    std::vector<kernel_case> cases;
    // Records as four 16-bit fields each; bytes_total and bits must survive.
    const arg records = {"ranges", kind::i16, role::inout, -32768, 32767, 4, 1};
    // The step becomes the element multiplier: step 9 with n = 7 gives 63 samples. Step 0 gives an
    // empty buffer, so that wrapper case receives a null source.
    auto source = [](uint32_t step) {
        arg a = samples("src", role::in, 14);
        a.num = step;
        return a;
    };
    // The records are generated as plain 16-bit values and viewed as structs here, so the fields
    // not being computed hold known data that can be compared afterwards.
    auto as_ranges = [](ptrs p) {
        return reinterpret_cast<sorvane_precinct_range_level *>(p.s(0));
    };
    // The kernel for step 4 gets even record counts, whereas the wrapper is also run with odd ones
    // at that step.
    const std::vector<uint32_t> counts = {1, 2, 3, 7, 8, 17}, even = {2, 4, 6, 8, 16, 34};
    for (uint32_t step : {8u, 9u, 12u, 16u, 32u, 64u, 256u})
        cases.push_back({"range_min_max_line_8 step " + std::to_string(step),
                         33,
                         {records, source(step)},
                         counts,
                         void_call([step, as_ranges](auto &t, ptrs p, uint32_t n) {
                             t.range_min_max_line_8(as_ranges(p), p.s(1), n, step);
                         }),
                         step});
    cases.push_back({"range_min_max_line_4",
                     34,
                     {records, source(4)},
                     even,
                     void_call([as_ranges](auto &t, ptrs p, uint32_t n) {
                         t.range_min_max_line_4(as_ranges(p), p.s(1), n);
                     }),
                     4});
    for (uint32_t step : {0u, 1u, 2u, 3u, 4u, 5u, 7u, 8u, 9u, 16u, 64u}) {
        // Names the kernel whose variants the wrapper case is compared for: steps from 8 up belong
        // to slot 33, smaller ones to slot 34, including 0 and the odd steps.
        const unsigned slot = step > 7 ? 33 : 34;
        cases.push_back({"sorvane_ranges_min_max step " + std::to_string(step),
                         slot,
                         {records, source(step)},
                         counts,
                         wrapper_call([step, as_ranges](ptrs p, uint32_t n) {
                             sorvane_ranges_min_max(as_ranges(p), p.s(1), n, step);
                         }),
                         step});
    }
    return cases;
}

inline std::vector<kernel_case> colour_cases()
{
    const auto k8 = kernel_lengths(8), k16 = kernel_lengths(16);
    // All 32 bits vary, including any that a pixel format does not use for colour.
    const arg pixels = {"src", kind::u32, role::in, 0, 0xffffffffll};
    const std::vector<arg> yuv_out = {output("l", kind::i16), output("cb", kind::i16),
                                      output("cr", kind::i16)};
    const std::vector<arg> yuv_in = {samples("l", role::in, line_bits),
                                     samples("cb", role::in, line_bits),
                                     samples("cr", role::in, line_bits)};
    // Joins two argument lists. Outputs are passed first, so their indices come before those of
    // the inputs, matching the parameter order of the kernels.
    auto with = [](std::vector<arg> a, std::vector<arg> b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // The planes come in the order G, B, R, which the calls below rely on. The bit width has no
    // effect on outputs.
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

// Each width adds five cases. The line kernels scale with n, while the group kernels handle a
// fixed 4 or 8 samples and so run with the single length 1, which their calls ignore.
inline std::vector<kernel_case> packing_cases()
{
    std::vector<kernel_case> cases;
    const auto k16 = kernel_lengths(16), k8 = kernel_lengths(8);
    const std::vector<uint32_t> one = {1};
    const arg any_bytes = unsigned_samples("input", kind::u8, role::in, 8);
    for (unsigned b = 1; b <= 16; b++) {
        const std::string w = " width " + std::to_string(b);
        // The kernel arrays and the slot ranges start at width 1, so width 3 uses index 2 and, for
        // pack16, slot 37.
        const unsigned i = b - 1;
        // The inputs cover exactly the signed range that fits the width, for example -8 to 7 at
        // width 4.
        arg line_in = samples("input", role::in, b), group8 = line_in, group4 = line_in;
        // A multiplier of 0 removes n from the size, so the count is just extra.
        group8.num = group4.num = 0;
        group8.extra = 8;
        group4.extra = 4;
        arg line_bytes = output("output", kind::u8), bytes8 = line_bytes, bytes4 = line_bytes;
        line_bytes.num = b;
        line_bytes.den = 8;
        bytes8.num = bytes4.num = 0;
        // Eight samples of b bits fill exactly b bytes.
        bytes8.extra = b;
        // Four samples of b bits take half of b bytes, rounded up: width 3 needs 12 bits, hence 2
        // bytes.
        bytes4.extra = (b + 1) / 2;
        // The unpackers get arbitrary bytes instead of the output of a packer, so they are tested
        // on their own. For a line, n * b / 8 is exact because n is a multiple of 8: width 5 with
        // n = 24 reads 15 bytes.
        arg coded_line = any_bytes, coded4 = any_bytes;
        coded_line.num = b;
        coded_line.den = 8;
        coded4.num = 0;
        coded4.extra = (b + 1) / 2;
        arg samples_out = output("output", kind::i16), four_out = samples_out;
        four_out.num = 0;
        four_out.extra = 4;
        // Turns the end pointer returned by a kernel into an offset from its stream, so runs on
        // different buffers can be compared. The index names the byte buffer: 0 when packing, 1
        // when unpacking.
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
                         },
                         8});
        cases.push_back({"pack4" + w,
                         67 + i,
                         {bytes4, group4},
                         one,
                         [i, bytes_from](auto &t, ptrs p, uint32_t) -> int64_t {
                             return bytes_from(p, t.pack4[i](p.as<uint8_t>(0), p.s(1)), 0);
                         },
                         4});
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
                         },
                         4});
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

// The ranges follow one another without gaps from slot 1 to 114. A new slot must extend a range
// here as well as get a case, or no family will cover it.
inline const family families[] = {
    {"SliceFilters", 1, 6, filter_cases},
    {"ColourTransforms", 7, 20, colour_cases},
    {"WaveletTransforms", 21, 30, transform_cases},
    {"Quantizer", 31, 32, quantizer_cases},
    {"Ranges", 33, 34, range_cases},
    {"Packing", 35, 114, packing_cases},
};

// Tells whether a set has anything to test in a family. Both ends are included, the search stops
// at the first replaced slot, and an empty range gives false.
inline bool replaces_any(unsigned bit, unsigned first, unsigned last)
{
    for (unsigned slot = first; slot <= last; slot++)
        if (sorvane_test::set_replaces(bit, slot))
            return true;
    return false;
}

} // namespace sorvane_test

#endif
