// Conformance of the packed-row kernel sets: every vector set's rows against the portable
// ones on the same inputs, at widths around every step of the vector loops, bytes past the
// outputs' ends included; and the choice of set against the exported table's.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "packed_kernels.h"
#include "sorvane/packed.h"
#include "sorvane/simd.h"
#include "sorvane/sorvane_common.h"

namespace
{

using sorvane::packed_kernel_table;

// Bytes allocated after each output's end and filled with the sentinel, so that a row storing
// beyond its size changes them.
constexpr size_t guard = 64;
constexpr uint8_t sentinel = 0xa5;

// Chroma samples in a row of w pixels, rounded up so that an odd last pixel has its own pair: w =
// 5 gives 3. This counts samples, so 16-bit planes double it.
size_t chroma(size_t w)
{
    return (w + 1) / 2;
}

// Sixteen bytes for each group of six pixels, a started group counting whole: w = 6 gives 16
// bytes, w = 7 gives 32.
size_t v210_bytes(size_t w)
{
    return 16 * ((w + 5) / 6);
}

// One call: the byte sizes of its inputs and outputs at width w, and the call on them.
struct row_case {
    const char *name;
    // One size in bytes per plane; the order fixes which index of the pointer vectors run uses for
    // that plane.
    std::function<std::vector<size_t>(size_t)> inputs, outputs;
    std::function<void(const packed_kernel_table &, std::vector<const uint8_t *> &,
                       std::vector<uint8_t *> &, size_t)>
        run;
};

// Only changes the pointer's type. The pointer must be aligned for T, which is why the alignment
// test shifts buffers by even counts.
template <class T> T *as(uint8_t *p)
{
    return reinterpret_cast<T *>(p);
}

template <class T> const T *as(const uint8_t *p)
{
    return reinterpret_cast<const T *>(p);
}

using in_t = std::vector<const uint8_t *>;
using out_t = std::vector<uint8_t *>;

const std::vector<row_case> &cases()
{
    // Built on the first call and kept, so the returned reference stays valid for the loops of
    // both tests. A new kernel needs one entry here to be covered by both.
    static const std::vector<row_case> all = {
        {"unpack_yuy2", [](size_t w) { return std::vector<size_t>{4 * chroma(w)}; },
         [](size_t w) {
             // One byte per sample. At w = 5 the 12 input bytes hold three pairs, and the outputs
             // take 5, 3 and 3 bytes, so the sixth luma byte has nowhere to go.
             return std::vector<size_t>{w, chroma(w), chroma(w)};
         },
         [](const packed_kernel_table &t, in_t &i, out_t &o, size_t w) {
             t.unpack_yuy2(o[0], o[1], o[2], i[0], w);
         }},
        {"unpack_uyvy", [](size_t w) { return std::vector<size_t>{4 * chroma(w)}; },
         [](size_t w) {
             return std::vector<size_t>{w, chroma(w), chroma(w)};
         },
         [](const packed_kernel_table &t, in_t &i, out_t &o, size_t w) {
             t.unpack_uyvy(o[0], o[1], o[2], i[0], w);
         }},
        {"unpack_v210", [](size_t w) { return std::vector<size_t>{v210_bytes(w)}; },
         [](size_t w) {
             // Unpacked samples are 16-bit, hence the doubling: w = 7 reads 32 bytes and writes
             // 14, 8 and 8.
             return std::vector<size_t>{2 * w, 2 * chroma(w), 2 * chroma(w)};
         },
         [](const packed_kernel_table &t, in_t &i, out_t &o, size_t w) {
             t.unpack_v210(as<uint16_t>(o[0]), as<uint16_t>(o[1]), as<uint16_t>(o[2]), i[0], w);
         }},
        {"unpack_nv12_chroma", [](size_t w) { return std::vector<size_t>{2 * chroma(w)}; },
         [](size_t w) {
             return std::vector<size_t>{chroma(w), chroma(w)};
         },
         [](const packed_kernel_table &t, in_t &i, out_t &o, size_t w) {
             // The kernel is given the luma width w, not the number of pairs: at w = 5 it reads 6
             // bytes and writes 3 to each plane.
             t.unpack_nv12_chroma(o[0], o[1], i[0], w);
         }},
        {"unpack_p010_chroma", [](size_t w) { return std::vector<size_t>{4 * chroma(w)}; },
         [](size_t w) {
             return std::vector<size_t>{2 * chroma(w), 2 * chroma(w)};
         },
         [](const packed_kernel_table &t, in_t &i, out_t &o, size_t w) {
             t.unpack_p010_chroma(as<uint16_t>(o[0]), as<uint16_t>(o[1]), as<uint16_t>(i[0]), w);
         }},
        {"unpack_p010_luma", [](size_t w) { return std::vector<size_t>{2 * w}; },
         [](size_t w) { return std::vector<size_t>{2 * w}; },
         [](const packed_kernel_table &t, in_t &i, out_t &o, size_t w) {
             t.unpack_p010_luma(as<uint16_t>(o[0]), as<uint16_t>(i[0]), w);
         }},
        {"unpack_rgba", [](size_t w) { return std::vector<size_t>{4 * w}; },
         [](size_t w) {
             // Three planes from four bytes per pixel; the fourth byte has no output.
             return std::vector<size_t>{w, w, w};
         },
         [](const packed_kernel_table &t, in_t &i, out_t &o, size_t w) {
             t.unpack_rgba(o[0], o[1], o[2], i[0], w);
         }},
        {"pack_yuy2",
         [](size_t w) {
             return std::vector<size_t>{w, chroma(w), chroma(w)};
         },
         [](size_t w) { return std::vector<size_t>{4 * chroma(w)}; },
         [](const packed_kernel_table &t, in_t &i, out_t &o, size_t w) {
             // At an odd width the last pair has room for a luma sample that no input supplies.
             // That byte lies inside the output size, so the vector sets must store the same value
             // there as the portable row.
             t.pack_yuy2(o[0], i[0], i[1], i[2], w);
         }},
        {"pack_uyvy",
         [](size_t w) {
             return std::vector<size_t>{w, chroma(w), chroma(w)};
         },
         [](size_t w) { return std::vector<size_t>{4 * chroma(w)}; },
         [](const packed_kernel_table &t, in_t &i, out_t &o, size_t w) {
             t.pack_uyvy(o[0], i[0], i[1], i[2], w);
         }},
        {"pack_v210",
         [](size_t w) {
             return std::vector<size_t>{2 * w, 2 * chroma(w), 2 * chroma(w)};
         },
         [](size_t w) { return std::vector<size_t>{v210_bytes(w)}; },
         [](const packed_kernel_table &t, in_t &i, out_t &o, size_t w) {
             // The whole last group is compared, not just its used samples: at w = 7 the second 16
             // bytes carry one pixel, and the rest must still match the portable row.
             t.pack_v210(o[0], as<uint16_t>(i[0]), as<uint16_t>(i[1]), as<uint16_t>(i[2]), w);
         }},
        {"pack_nv12_chroma",
         [](size_t w) {
             return std::vector<size_t>{chroma(w), chroma(w)};
         },
         [](size_t w) { return std::vector<size_t>{2 * chroma(w)}; },
         [](const packed_kernel_table &t, in_t &i, out_t &o, size_t w) {
             t.pack_nv12_chroma(o[0], i[0], i[1], w);
         }},
        {"pack_p010_chroma",
         [](size_t w) {
             return std::vector<size_t>{2 * chroma(w), 2 * chroma(w)};
         },
         [](size_t w) { return std::vector<size_t>{4 * chroma(w)}; },
         [](const packed_kernel_table &t, in_t &i, out_t &o, size_t w) {
             t.pack_p010_chroma(as<uint16_t>(o[0]), as<uint16_t>(i[0]), as<uint16_t>(i[1]), w);
         }},
        {"pack_p010_luma", [](size_t w) { return std::vector<size_t>{2 * w}; },
         [](size_t w) { return std::vector<size_t>{2 * w}; },
         [](const packed_kernel_table &t, in_t &i, out_t &o, size_t w) {
             t.pack_p010_luma(as<uint16_t>(o[0]), as<uint16_t>(i[0]), w);
         }},
        {"pack_rgba",
         [](size_t w) {
             return std::vector<size_t>{w, w, w};
         },
         [](size_t w) { return std::vector<size_t>{4 * w}; },
         [](const packed_kernel_table &t, in_t &i, out_t &o, size_t w) {
             // The fourth byte of each pixel has no input plane, so the kernel supplies it, and
             // the comparison requires the same value from every set.
             t.pack_rgba(o[0], i[0], i[1], i[2], w);
         }},
    };
    return all;
}

// Every width up to a few vector steps of every kernel, then around the longer steps and
// whole rows of common sizes.
std::vector<size_t> widths()
{
    // Short widths matter most: they cover rows shorter than a vector step and each tail length
    // that can follow one. Zero is not tried.
    std::vector<size_t> w;
    for (size_t i = 1; i <= 100; i++)
        w.push_back(i);
    // One below, at and one above each boundary, so a loop that stops a step early or late shows
    // up.
    for (size_t i : {127, 128, 129, 191, 192, 193, 255, 256, 257, 719, 720, 721, 1919, 1920, 1921})
        w.push_back(i);
    return w;
}

enum class fill { random, extremes, ones, zeros };
// Same order as fill_names, since one index reads both; a new kind of fill must be added to each.
constexpr fill fills[] = {fill::random, fill::extremes, fill::ones, fill::zeros};
const char *fill_names[] = {"random", "extreme", "all-ones", "zero"};

// Bytes of one input: extremes mix 0x00 and 0xff bytes, so 16-bit samples take each of
// 0, 0xff, 0xff00 and 0xffff.
std::vector<uint8_t> make_input(size_t bytes, fill f, std::mt19937 &rng)
{
    std::vector<uint8_t> v(bytes);
    for (uint8_t &b : v) {
        // Drawn for every byte whatever the fill, so the generator advances equally for all of
        // them.
        const uint32_t r = rng();
        b = f == fill::random     ? static_cast<uint8_t>(r)
            : f == fill::extremes ? static_cast<uint8_t>(r & 1 ? 0xff : 0)
            : f == fill::ones     ? 0xff
                                  : 0;
    }
    return v;
}

struct run_result {
    std::vector<std::vector<uint8_t>> outputs; // each with its guard after the end
};

// Runs one kernel of table t on fresh outputs. Inputs are passed by pointer without copying, so
// the portable and vector runs read the very same bytes.
run_result run(const row_case &c, const packed_kernel_table &t,
               const std::vector<std::vector<uint8_t>> &inputs, size_t w)
{
    run_result r;
    std::vector<const uint8_t *> in;
    for (const auto &i : inputs)
        in.push_back(i.data());
    // The sentinel fills the output itself as well as the guard, so a byte the kernel skips keeps
    // that value and differs from the reference wherever the reference stored another.
    for (size_t bytes : c.outputs(w))
        r.outputs.emplace_back(bytes + guard, sentinel);
    // These point into r's own buffers, so the kernel writes straight into the result.
    std::vector<uint8_t *> out;
    for (auto &o : r.outputs)
        out.push_back(o.data());
    c.run(t, in, out, w);
    return r;
}

// The first output byte where the two runs differ, or a guard either wrote; empty if none.
std::string difference(const row_case &c, size_t w, const run_result &ref, const run_result &vec)
{
    // The sizes are asked for again because the stored outputs include their guards; for a size of
    // 5, bytes 0 to 4 are data and 5 to 68 are guard.
    const auto sizes = c.outputs(w);
    for (size_t k = 0; k < sizes.size(); k++)
        for (size_t b = 0; b < sizes[k] + guard; b++) {
            const uint8_t r = ref.outputs[k][b], v = vec.outputs[k][b];
            // Tested before the plain comparison, so two runs that both overrun with equal bytes
            // are still reported; the portable one is then named.
            if (b >= sizes[k] && (r != sentinel || v != sentinel))
                return "output " + std::to_string(k) + ": " +
                       (r != sentinel ? "portable" : "vector") + " wrote past the end";
            if (r != v)
                return "output " + std::to_string(k) + " byte " + std::to_string(b) +
                       ": portable " + std::to_string(r) + ", vector " + std::to_string(v);
        }
    // An empty string is the callers' sign of a full match.
    return {};
}

// The sets this processor can run. The tests take entry 0 as the portable reference and the later
// ones as vector sets.
std::vector<sorvane::packed_kernel_set> sets()
{
    // Room for four entries; the count returned by packed_kernel_sets must not exceed this.
    sorvane::packed_kernel_set s[4];
    const int n = sorvane::packed_kernel_sets(s);
    return {s, s + n};
}

TEST(PackedKernels, EveryVectorSetMatchesPortable)
{
    // With the portable set alone there is nothing to compare it with, so the test is skipped and
    // not counted as passed.
    const auto all = sets();
    if (all.size() < 2)
        GTEST_SKIP() << "this processor runs no vector set of the packed rows";
    for (size_t s = 1; s < all.size(); s++)
        for (const row_case &c : cases())
            for (size_t w : widths())
                for (size_t f = 0; f < std::size(fills); f++) {
                    // The seed depends only on width and fill, so a failure can be repeated
                    // without the cases before it. As f stays below 31, no two pairs share a seed:
                    // w = 2 with f = 1 gives 63.
                    std::mt19937 rng(static_cast<uint32_t>(w * 31 + f));
                    std::vector<std::vector<uint8_t>> inputs;
                    for (size_t bytes : c.inputs(w))
                        inputs.push_back(make_input(bytes, fills[f], rng));
                    // The reference is computed anew for each vector set, which costs time but
                    // keeps every comparison self-contained.
                    const auto ref = run(c, *all[0].table, inputs, w);
                    const auto vec = run(c, *all[s].table, inputs, w);
                    const std::string diff = difference(c, w, ref, vec);
                    ASSERT_TRUE(diff.empty()) << c.name << " under " << all[s].name << ", width "
                                              << w << ", " << fill_names[f] << " input: " << diff;
                }
}

// The inputs of the vector sets' tails start part-way into a row: the same rows from
// pointers at every sample boundary within 16 bytes.
TEST(PackedKernels, VectorSetsMatchPortableAtEveryAlignment)
{
    const auto all = sets();
    if (all.size() < 2)
        GTEST_SKIP() << "this processor runs no vector set of the packed rows";
    for (size_t s = 1; s < all.size(); s++)
        for (const row_case &c : cases())
            for (size_t shift = 2; shift < 16; shift += 2) {
                // Always odd, from 79 at shift 2 to 91 at shift 14, so each run also has a
                // half-filled last chroma pair.
                const size_t w = 77 + shift;
                std::mt19937 rng(static_cast<uint32_t>(shift));
                std::vector<std::vector<uint8_t>> inputs, shifted;
                for (size_t bytes : c.inputs(w)) {
                    inputs.push_back(make_input(bytes, fill::random, rng));
                    // The 16 spare bytes hold the largest shift, 14, with the whole input after
                    // it.
                    shifted.emplace_back(bytes + 16);
                    std::memcpy(shifted.back().data() + shift, inputs.back().data(), bytes);
                }
                std::vector<const uint8_t *> in;
                for (auto &v : shifted)
                    in.push_back(v.data() + shift);
                std::vector<std::vector<uint8_t>> outs;
                std::vector<uint8_t *> out;
                // Spare room for the shift comes on top of the guard, so that size plus guard
                // still fits when counted from the shifted start.
                for (size_t bytes : c.outputs(w))
                    outs.emplace_back(bytes + 16 + guard, sentinel);
                for (auto &o : outs)
                    out.push_back(o.data() + shift);
                // Called directly because run() would hand over unshifted buffers; inputs and
                // outputs are moved by the same shift.
                c.run(*all[s].table, in, out, w);
                // The reference works on the unshifted copies of the same bytes, so only the
                // vector set is exposed to the offset.
                const auto ref = run(c, *all[0].table, inputs, w);
                const auto sizes = c.outputs(w);
                // The length takes in the guard, so a write past the shifted end fails here too.
                for (size_t k = 0; k < sizes.size(); k++)
                    ASSERT_EQ(0, std::memcmp(ref.outputs[k].data(), outs[k].data() + shift,
                                             sizes[k] + guard))
                        << c.name << " under " << all[s].name << ", offset " << shift << ", output "
                        << k;
            }
}

// The set chosen follows the one the exported selection installed (ctest also runs this
// under SORVANE_SIMD settings).
TEST(PackedKernels, ChoiceFollowsTheExportedSelection)
{
    // Run first, so that the name read next is that of the selection it installed.
    sorvane_init();
    const std::string installed = sorvane_simd_name();
    // Stays in force for any installed name not matched below.
    const char *expect = "portable";
    // The packed rows have fewer sets than there are names, so several names share one: SSE4
    // expects the SSSE3 set, and AVX-512 the AVX2 set.
    if (installed == "SSE2")
        expect = "SSE2";
    else if (installed == "SSSE3" || installed == "SSE4")
        expect = "SSSE3";
    else if (installed == "AVX2" || installed == "AVX-512")
        expect = "AVX2";
    // Remains null when no runnable set has the expected name, which the assertion below reports
    // before the pointers are compared.
    const packed_kernel_table *want = nullptr;
    for (const auto &s : sets())
        if (std::string(s.name) == expect)
            want = s.table;
    ASSERT_NE(want, nullptr) << "the selection installed " << installed
                             << ", whose packed set this processor cannot run";
    // Compares addresses, not contents: sets() and packed_kernels() must refer to the same table
    // object.
    EXPECT_EQ(want, &sorvane::packed_kernels()) << "installed " << installed;
}

} // namespace
