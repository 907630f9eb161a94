// Kernel conformance: every slot's vector variants against its portable kernel,
// and the public wrappers under each table, on the same inputs. A case lists
// the buffers of one call (inputs, outputs, both); each run fills them from a
// pattern, calls the portable and the vector table on copies, and compares the
// copies byte for byte, guards included.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "kernel_cases.h"

namespace
{

using namespace sorvane_test;

// Describes the first byte where the two runs differ, or where the portable
// run wrote a guard (a fault of the case, not of the variant); empty if none.
std::string first_difference(const std::vector<arg> &args, std::vector<buffer> &ref,
                             std::vector<buffer> &vec, const char *set)
{
    // Arguments are compared in list order and the function returns at the first fault, so a
    // difference in a later buffer stays unreported until the earlier ones match.
    for (size_t i = 0; i < args.size(); i++) {
        buffer &r = ref[i], &v = vec[i];
        // With any_first set, the sample at index pre may differ between the runs: the portable
        // sample is copied over the vector one, so the byte loop below finds them equal. This
        // changes vec, and has to come before that loop. The count test keeps the copy inside the
        // buffer when that sample does not exist.
        if (args[i].any_first && r.count > args[i].pre)
            std::memcpy(v.start() + args[i].pre * v.esize, r.start() + args[i].pre * r.esize,
                        r.esize);
        // Byte offset just past the last sample. With front 32, count 8 and esize 2 it is 48, so
        // bytes 0 to 31 and those from 48 on are guards.
        const size_t end = r.front + r.count * r.esize;
        for (size_t b = 0; b < r.bytes.size(); b++) {
            const bool guard = b < r.front || b >= end;
            // Equal bytes still fail inside a guard that no longer holds the sentinel; otherwise
            // two kernels overrunning the buffer with the same value would pass.
            if (r.bytes[b] == v.bytes[b] && !(guard && r.bytes[b] != sentinel))
                continue;
            std::ostringstream os;
            os << "argument " << args[i].name << ": ";
            if (guard) {
                // The portable run is looked at first: if its guard byte is intact, the mismatch
                // can only come from the other run. When both wrote the byte, the portable run is
                // named.
                os << (r.bytes[b] != sentinel ? "portable" : set) << " wrote the guard byte "
                   << (b < r.front ? "before" : "after") << " the buffer";
                return os.str();
            }
            // Rounds down to the sample holding the byte, so a difference in a high byte still
            // prints the whole value: front 32, esize 2 and b 37 give elem 2, which starts at byte
            // 36.
            const size_t elem = (b - r.front) / r.esize;
            const size_t at = r.front + elem * r.esize;
            // Samples are numbered relative to pre, so the one at index pre is printed as 0.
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
                // The seed mixes case name, length and pattern but not the layout, so each layout
                // starts from the same generator state. std::hash differs between standard
                // libraries, so the inputs behind a failure may differ too.
                std::mt19937 rng(static_cast<uint32_t>(std::hash<std::string>{}(c.name)) ^
                                 (n * 131u + static_cast<unsigned>(pat) * 7u));
                auto a = make_buffers(c.args, n, pat, lay, rng);
                // Copied before either run, so buffers that are both input and output start out
                // the same on both sides.
                auto b = a;
                // Taken after both copies exist, each from its own set of buffers, so neither run
                // writes into the other's.
                const auto pa = pointers(a, c.args), pb = pointers(b, c.args);
                const int64_t ra = c.run(ref, {pa.data()}, n);
                // MMX code leaves the x87 registers marked as in use. Each table's emms slot is
                // called right after its run, before floating-point code can follow.
                ref.emms();
                const int64_t rb = c.run(t, {pb.data()}, n);
                t.emms();
                std::string diff = first_difference(c.args, a, b, set);
                // Return values are compared when the buffers agree; a buffer difference takes
                // precedence in the message.
                if (diff.empty() && ra != rb)
                    diff =
                        "returned " + std::to_string(ra) + " (portable) and " + std::to_string(rb);
                // A failed ASSERT returns from this function, so the remaining combinations of the
                // case are not run. It does not end the calling test, which has to ask
                // HasFatalFailure itself.
                ASSERT_TRUE(diff.empty())
                    << "slot " << c.slot << " " << c.name << ", set " << set << ", length " << n
                    << ", " << pattern_name(pat) << " input, " << lay.name << " layout: " << diff;
            }
}

// A set the processor lacks is skipped, and says so.
#define SORVANE_SKIP_WITHOUT(set)                                                                  \
    if (!(sorvane_test::cpu_sets() & (set).bit))                                                   \
    GTEST_SKIP() << "this processor lacks " << (set).name << "; its kernels are not checked"

// One test parameter. f points at an entry of families, which therefore has to outlive the tests,
// while the set is held as a copy.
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

// GoogleTest finds this overload by argument-dependent lookup when it prints a parameter; without
// it the struct would be shown as raw bytes, pointer included.
void PrintTo(const family_set &p, std::ostream *os)
{
    *os << p.f->name << " under " << p.set.name;
}

// Carries no state of its own; it gives the test below its parameter, one family and set pair for
// each instance.
class Conformance : public testing::TestWithParam<family_set>
{
};

TEST_P(Conformance, VectorKernelsAndWrappersMatchPortable)
{
    const family_set &p = GetParam();
    // Has to stand in the test body ahead of the kernel calls: GTEST_SKIP returns from the
    // enclosing function, so no instruction the processor lacks is reached.
    SORVANE_SKIP_WITHOUT(p.set);
    const sorvane_simd_funcs t = set_table(p.set.bit);
    for (const auto &c : p.f->cases()) {
        // Slots are compared as stored in the two tables. An equal entry means both runs would
        // call the same kernel, and comparing it with itself proves nothing.
        if (slot_of(t, c.slot) == slot_of(portable_table(), c.slot))
            continue; // the set leaves this slot portable
        check_case(c, t, p.set.name);
        // A fatal failure in check_case returns from that function alone. Without this test the
        // loop would go on to the family's other cases after the first broken one.
        if (HasFatalFailure())
            return;
    }
}

INSTANTIATE_TEST_SUITE_P(Slots, Conformance, testing::ValuesIn(family_sets()),
                         [](const testing::TestParamInfo<family_set> &info) {
                             // GoogleTest wants these suffixes unique and made of letters, digits
                             // and underscores. Family plus set keeps two sets of one family
                             // apart, and the set's part comes from test_name instead of its
                             // printed name.
                             return std::string(info.param.f->name) + "_" +
                                    test_name(info.param.set);
                         });

// The parameter is a set on its own, not a family pair, because the test goes through the public
// wrappers instead of single slots.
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
    // A fixed seed: std::mt19937 yields the same sequence everywhere, so a failing combination
    // comes back on the next run.
    std::mt19937 rng(11);
    for (uint32_t samples : {1u, 2u, 3u, 4u, 8u, 16u, 24u, 32u, 64u, 256u})
        for (uint32_t blocks : {1u, 3u, 8u})
            for (int widths = 0; widths < 4; widths++) {
                std::vector<uint8_t> bits(blocks);
                // Four mixes of widths: 0 to 16 at random, 16 throughout, 1 throughout, and about
                // half zeros with 1 to 16 for the rest. The last puts empty precincts between
                // coded ones.
                for (auto &b : bits)
                    b = static_cast<uint8_t>(widths == 0   ? rng() % 17
                                             : widths == 1 ? 16
                                             : widths == 2 ? 1
                                                           : (rng() & 1) * (1 + rng() % 16));
                std::vector<int16_t> in(static_cast<size_t>(samples) * blocks);
                // Precincts of width 0 keep their zeros. They have no coded bits, so the round
                // trip below can expect nothing but zeros for them.
                for (uint32_t i = 0; i < blocks; i++)
                    if (bits[i])
                        sorvane_test::fill_random(&in[static_cast<size_t>(i) * samples], samples,
                                                  bits[i], rng);
                // Two bytes a sample is the size at the widest width, 16 bits, and 64 bytes
                // follow: 4 samples in 3 precincts give 24 + 64 = 88. Both vectors are compared
                // whole, so a stray write by one side into the spare bytes fails.
                const size_t room = static_cast<size_t>(samples) * blocks * 2 + 64;
                std::vector<uint8_t> ref(room, sentinel), vec(room, sentinel);
                uint64_t nref, nvec;
                {
                    // The wrapper takes no table argument; the scope decides which kernels it
                    // reaches. The braces end this scope before the one for the other table
                    // begins.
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
                // The count comes first: it is used below as the number of coded bytes, both to
                // fill the random run and to cut the copy to size.
                ASSERT_EQ(nref, nvec) << "pack " << where;
                ASSERT_EQ(ref, vec) << "pack " << where;
                // Unpack random bytes of the same size, and the packed run itself.
                for (int source = 0; source < 2; source++) {
                    // A fresh copy for each pass, since pass 0 overwrites its bytes and pass 1
                    // needs the packed run as it was.
                    std::vector<uint8_t> coded = ref;
                    if (source == 0)
                        for (size_t i = 0; i < nref; i++)
                            coded[i] = static_cast<uint8_t>(rng());
                    coded.resize(nref); // nothing past the run is readable
                    // The 16 extra samples and the fill value are the same on both sides, so a
                    // sample that one run leaves unwritten, or writes past the end, shows up in
                    // the comparison.
                    std::vector<int16_t> oref(in.size() + 16, 0x5a5a), ovec = oref;
                    {
                        table_scope scope(portable_table());
                        // This replaces the count from packing, so pass 1 sizes its copy by what
                        // the portable unpacking returned in pass 0.
                        nref = sorvane_unpack_bits_s16(oref.data(), coded.data(), samples, blocks,
                                                       bits.data());
                    }
                    {
                        table_scope scope(t);
                        nvec = sorvane_unpack_bits_s16(ovec.data(), coded.data(), samples, blocks,
                                                       bits.data());
                    }
                    ASSERT_EQ(nref, nvec) << "unpack " << where;
                    // Walks the extra samples as well, and goes one by one so that the message can
                    // give the index of the first mismatch.
                    for (size_t i = 0; i < oref.size(); i++)
                        ASSERT_EQ(oref[i], ovec[i])
                            << "unpack " << where << ", first differing sample " << i;
                    // The original samples are expected back for certain counts only: 2, 4, 8, 16,
                    // 32, 64 and 256 of those listed above. For 1, 3 and 24 the test asks just
                    // that both tables agree.
                    if (source == 1 &&
                        (samples <= 8 ? samples % 2 == 0 && samples != 6 : samples % 16 == 0)) {
                        // Checking ovec is enough, as it was just found equal to oref. The
                        // comparison covers in.size() samples, so the 16 extra ones at the end of
                        // ovec play no part.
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
    // The slot range is written out here, so it has to follow if the slots are renumbered.
    for (const kernel_set &s : sorvane_test::kernel_sets)
        if (replaces_any(s.bit, 35, 114))
            v.push_back(s);
    return v;
}

INSTANTIATE_TEST_SUITE_P(Sets, PackedRuns, testing::ValuesIn(packing_sets()),
                         [](const testing::TestParamInfo<kernel_set> &info) {
                             return test_name(info.param);
                         });

// ---------------------------------------------------------------------------
// The codec's own table: each set's kernels against the portable ones

struct codec_set {
    // The set and the codec table that becomes current with it. The pointer keeps the address of a
    // table that codec_kernels_for returns by reference, and nothing here owns it.
    kernel_set set;
    const sorvane::codec_kernel_table *table;
};

void PrintTo(const codec_set &p, std::ostream *os)
{
    *os << p.set.name;
}

// The sets with codec kernels of their own.
std::vector<codec_set> codec_sets()
{
    std::vector<codec_set> v;
    for (const kernel_set &s : sorvane_test::kernel_sets) {
        // s.bit - 1 is the mask of the sets below this one, and or-ing in s.bit adds the set
        // itself. For bit 2 the masks are 1 and 3, which select the MMX2 and the SSE2 tables, so
        // the set is kept. Where both masks lead to the same table, the set adds none and is left
        // out. The test is on addresses, not contents.
        const auto &below = sorvane::x86::codec_kernels_for(s.bit - 1);
        const auto &with = sorvane::x86::codec_kernels_for(s.bit | (s.bit - 1));
        if (&with != &below)
            v.push_back({s, &with});
    }
    return v;
}

// The parameter brings its own table, so these tests mostly call kernels directly through it and
// leave the installed table alone.
class CodecKernels : public testing::TestWithParam<codec_set>
{
};

// Precinct extremes (lo <= 0 <= hi) random, at the ends of 16 bits, at the edges of each
// width, or zero; old widths and byte counts random. Lengths run past every step of the
// widest register, into each narrower one's and the one-by-one rest; the entries after
// the n repriced ones stay untouched.
TEST_P(CodecKernels, RepriceMatchesPortable)
{
    const codec_set &p = GetParam();
    SORVANE_SKIP_WITHOUT(p.set);
    const sorvane::codec_kernel_table &c = sorvane::codec_kernels_c;
    std::mt19937 rng(5);
    constexpr uint32_t guard = 4;
    // Lengths go up by 1 to 40 and then by 3, so the last one run is 70.
    for (uint32_t n = 0; n <= 72; n += n < 40 ? 1 : 3)
        for (pattern pat : patterns)
            for (uint32_t q = 0; q <= 14; q += 1 + (n % 2))
                for (uint32_t log2 = 0; log2 <= 14; log2 += 1 + (n + q) % 4) {
                    // The guard entries are filled like the others and compared at the end, so a
                    // kernel that reprices past n differs from the portable one.
                    std::vector<sorvane_precinct_range_level> a(n + guard);
                    for (auto &r : a) {
                        // A power of two from 1 to 32768, used by the runs pattern.
                        const int edge = 1 << (rng() % 16);
                        int lo = 0, hi = 0;
                        switch (pat) {
                        case pattern::random:
                            lo = -static_cast<int>(rng() % 32769);
                            hi = static_cast<int>(rng() % 32768);
                            break;
                        case pattern::extremes:
                            lo = (rng() & 1) ? -32768 : 0;
                            hi = (rng() & 1) ? 32767 : 0;
                            break;
                        case pattern::zeros:
                            break;
                        case pattern::minus_one:
                            lo = -1;
                            break;
                        case pattern::runs:
                            // Lands just inside, on and just outside a width's limits: edge 16
                            // gives lo of -15, -16 or -17 and hi of 14, 15 or 16, around the 5-bit
                            // range of -16 to 15. The caps keep edge 32768 within 16 bits.
                            lo = -std::min(edge + static_cast<int>(rng() % 3) - 1, 32768);
                            hi = std::min(edge + static_cast<int>(rng() % 3) - 2, 32767);
                            break;
                        }
                        // Edge 1 can make hi -1; raising it to 0 keeps lo <= 0 <= hi, the range
                        // the kernels are given throughout this test.
                        r = {static_cast<int16_t>(lo), static_cast<int16_t>(std::max(hi, 0)),
                             static_cast<uint16_t>(rng()), static_cast<uint16_t>(rng())};
                    }
                    auto b = a;
                    // Both sides start from 0, so the results are comparable whether a kernel sets
                    // these or adds to them.
                    uint32_t before_a = 0, before_b = 0;
                    unsigned wide_a = 0, wide_b = 0;
                    const uint32_t after_a = c.reprice(a.data(), n, q, log2, &before_a, &wide_a);
                    const uint32_t after_b =
                        p.table->reprice(b.data(), n, q, log2, &before_b, &wide_b);
                    const std::string where = std::string(p.set.name) + ", n " + std::to_string(n) +
                                              ", " + pattern_name(pat) + ", q " +
                                              std::to_string(q) + ", log2 " + std::to_string(log2);
                    ASSERT_EQ(after_a, after_b) << where;
                    ASSERT_EQ(before_a, before_b) << where;
                    ASSERT_EQ(wide_a, wide_b) << where;
                    // Field by field, so that a failure names the precinct and the field, and on
                    // past n through the guard entries.
                    for (uint32_t i = 0; i < n + guard; i++) {
                        ASSERT_EQ(a[i].lo, b[i].lo) << where << ", precinct " << i;
                        ASSERT_EQ(a[i].hi, b[i].hi) << where << ", precinct " << i;
                        ASSERT_EQ(a[i].bits, b[i].bits) << where << ", precinct " << i;
                        ASSERT_EQ(a[i].bytes_total, b[i].bytes_total)
                            << where << ", precinct " << i;
                    }
                }
}

// Widths of precincts 0 to 16, all one, or any 16 bits (only the low byte counts), with
// cost tables random or the allocator's own: the same sums as the portable kernel's, over
// lengths past every step; the precincts after the n read may hold anything.
TEST_P(CodecKernels, CodeBitsMatchPortable)
{
    const codec_set &p = GetParam();
    SORVANE_SKIP_WITHOUT(p.set);
    std::mt19937 rng(21);
    for (uint32_t n = 0; n <= 72; n++)
        for (int kind = 0; kind < 3; kind++)
            for (int table = 0; table < 2; table++) {
                uint8_t cost[256];
                for (unsigned i = 0; i < 256; i++) {
                    const unsigned x = i & 15, y = i >> 4;
                    // The table has one byte for each pair of 4-bit values, x in the low half of
                    // the index and y in the high half. Equal values cost 1; others cost their
                    // distance plus 1, and 1 more when y is not 0. Index 0x53 has x 3 and y 5 and
                    // costs 2 + 1 + 1 = 4, index 0x05 costs 5 + 1 = 6, and the largest cost is 16
                    // + 1 = 17 at most, well within a byte.
                    cost[i] = static_cast<uint8_t>(
                        table ? x == y ? 1 : (x > y ? x - y : y - x) + 1 + (y != 0) : rng());
                }
                const unsigned one = rng() % 17;
                std::vector<sorvane_precinct_range_level> r(n);
                // Braced initializers are evaluated left to right, so the draws fall to the fields
                // in a fixed order. Kind 2 also fills the high byte of the width, which the
                // kernels have to ignore: 0x1203 counts as 3.
                for (auto &q : r)
                    q = {static_cast<int16_t>(rng()), static_cast<int16_t>(rng()),
                         static_cast<uint16_t>(rng()),
                         static_cast<uint16_t>(kind == 0   ? rng() % 17
                                               : kind == 1 ? one
                                                           : rng())};
                ASSERT_EQ(sorvane::codec_kernels_c.code_bits(r.data(), n, cost),
                          p.table->code_bits(r.data(), n, cost))
                    << p.set.name << ", n " << n << ", widths " << kind << ", table " << table;
            }
}

// Widths of a band line's precincts: random, all one, alternating between two, or in runs
// with zeros between (and, for packing, widths above 16, which write nothing).
std::vector<uint8_t> band_widths(uint32_t count, int kind, unsigned top, std::mt19937 &rng)
{
    std::vector<uint8_t> widths(count);
    // other is at least 1, so the alternating and run kinds hold a non-zero width whenever count
    // is not 0, while one may be 0. top must be at least 1, or the second remainder divides by
    // zero.
    const unsigned one = rng() % (top + 1), other = 1 + rng() % top;
    // In the last kind, precincts 0 to 3 take other, 4 to 7 are zero, 8 to 11 take other again,
    // and so on.
    for (uint32_t k = 0; k < count; k++)
        widths[k] = static_cast<uint8_t>(kind == 0   ? rng() % (top + 1)
                                         : kind == 1 ? one
                                         : kind == 2 ? (k % 2 ? one : other)
                                                     : (k / 4 % 2 ? 0 : other));
    return widths;
}

// Each count is a multiple of 8, so a precinct of width w fills whole bytes: 24 samples of 5 bits
// take 15. The byte sums in both band tests depend on it.
constexpr uint32_t band_samples[] = {8, 16, 24, 32, 40, 56, 64, 72, 128, 256};
// Includes an empty band and counts just below, at and above 16, and at and above 64, so that
// whole groups and leftovers both occur.
constexpr uint32_t band_counts[] = {0, 1, 2, 3, 15, 16, 17, 64, 65};

// Band lines over coded bytes random and exactly as long as the widths need (a sanitizer
// sees any read past them); the samples and the end of the bytes read match the portable
// kernel's, and nothing is written past the band.
TEST_P(CodecKernels, BandUnpackingMatchesPortable)
{
    const codec_set &p = GetParam();
    SORVANE_SKIP_WITHOUT(p.set);
    // A set may leave this entry null, so it has to be checked before the call. The portable
    // table's entry is called below without a check and must be set.
    if (!p.table->unpack_band)
        GTEST_SKIP() << p.set.name << " leaves band unpacking to the run walk";
    std::mt19937 rng(13);
    constexpr size_t guard = 40;
    for (uint32_t samples : band_samples)
        for (uint32_t count : band_counts)
            for (int kind = 0; kind < 4; kind++) {
                const std::vector<uint8_t> widths = band_widths(count, kind, 16, rng);
                size_t bytes = 0;
                for (uint8_t w : widths)
                    bytes += size_t{samples} * w / 8;
                // Has no spare bytes. With no precincts, or only zero widths, it is empty, and a
                // kernel must return the pointer it was given without reading through it.
                std::vector<uint8_t> coded(bytes);
                for (auto &c : coded)
                    c = static_cast<uint8_t>(rng());
                std::vector<int16_t> ref(size_t{samples} * count + guard, 0x5a5a), vec = ref;
                const uint8_t *end_ref = sorvane::codec_kernels_c.unpack_band(
                    ref.data(), coded.data(), samples, widths.data(), count);
                const uint8_t *end_vec =
                    p.table->unpack_band(vec.data(), coded.data(), samples, widths.data(), count);
                const std::string where =
                    std::string(p.set.name) + ", samples " + std::to_string(samples) + ", count " +
                    std::to_string(count) + ", widths " + std::to_string(kind);
                ASSERT_EQ(end_ref - coded.data(), end_vec - coded.data()) << where;
                // Checks the portable end against the sum made from the widths, so two kernels
                // that stop at the same wrong place do not pass.
                ASSERT_EQ(static_cast<size_t>(end_ref - coded.data()), bytes) << where;
                for (size_t i = 0; i < ref.size(); i++)
                    ASSERT_EQ(ref[i], vec[i]) << where << ", first differing sample " << i;
            }
}

// Band lines of samples random, at the extremes of each precinct's width, or -1, into
// bytes with a guard after as many as the widths need: the bytes and their end match the
// portable kernel's.
TEST_P(CodecKernels, BandPackingMatchesPortable)
{
    const codec_set &p = GetParam();
    SORVANE_SKIP_WITHOUT(p.set);
    if (!p.table->pack_band)
        GTEST_SKIP() << p.set.name << " leaves band packing to the run walk";
    std::mt19937 rng(17);
    constexpr size_t guard = 64;
    for (uint32_t samples : band_samples)
        for (uint32_t count : band_counts)
            for (int kind = 0; kind < 4; kind++)
                for (int values = 0; values < 3; values++) {
                    // A top of 18 lets widths 17 and 18 turn up, which the unpacking test does not
                    // use.
                    const std::vector<uint8_t> widths = band_widths(count, kind, 18, rng);
                    size_t bytes = 0;
                    std::vector<int16_t> in(size_t{samples} * count);
                    for (uint32_t k = 0; k < count; k++) {
                        // Such precincts add no bytes to the expected size and their samples stay
                        // 0. Leaving here also keeps the shifts by b - 1 below from a negative
                        // count.
                        const unsigned b = widths[k];
                        if (b == 0 || b > 16)
                            continue;
                        bytes += size_t{samples} * b / 8;
                        // The signed range of b bits: width 5 gives -16 to 15, width 1 gives -1 to
                        // 0, and width 16 the whole of int16_t.
                        const int lo = -(1 << (b - 1)), hi = (1 << (b - 1)) - 1;
                        for (uint32_t i = 0; i < samples; i++) {
                            // -1 fits each width from 1 to 16 and has all its bits set. For values
                            // 0 this first choice is replaced by a uniform draw from lo to hi.
                            int v = values == 2 ? -1 : (rng() & 1) ? lo : hi;
                            if (values == 0)
                                v = lo +
                                    static_cast<int>(rng() % static_cast<unsigned>(hi - lo + 1));
                            in[size_t{k} * samples + i] = static_cast<int16_t>(v);
                        }
                    }
                    std::vector<uint8_t> ref(bytes + guard, 0xA5), vec = ref;
                    const uint8_t *end_ref = sorvane::codec_kernels_c.pack_band(
                        ref.data(), in.data(), samples, widths.data(), count);
                    const uint8_t *end_vec =
                        p.table->pack_band(vec.data(), in.data(), samples, widths.data(), count);
                    const std::string where =
                        std::string(p.set.name) + ", samples " + std::to_string(samples) +
                        ", count " + std::to_string(count) + ", widths " + std::to_string(kind) +
                        ", values " + std::to_string(values);
                    // The two runs write to different buffers, so offsets are compared, not
                    // pointers.
                    ASSERT_EQ(end_ref - ref.data(), end_vec - vec.data()) << where;
                    ASSERT_EQ(static_cast<size_t>(end_ref - ref.data()), bytes) << where;
                    // Covers the guard after the last coded byte too, so a store wider than what
                    // is left shows up here.
                    ASSERT_EQ(ref, vec) << where;
                }
}

// The DC shifts from and into rows of the caller's frame that start at each 16-byte step
// from a 64-byte boundary (the wide registers start at the first boundary of their own),
// the inverse fenced by each set's kernel, give the portable shifts' samples.
TEST_P(CodecKernels, ShiftsAtEvery16ByteStepMatchPortable)
{
    const codec_set &p = GetParam();
    SORVANE_SKIP_WITHOUT(p.set);
    std::mt19937 rng(9);
    constexpr size_t height = 3;
    for (size_t width : {16, 24, 48, 200, 256, 1928})
        for (size_t skew = 0; skew < 32; skew += 8) {
            const size_t plane = width * height;
            const size_t widths[3] = {width, width, width};
            // Strides are in bytes and leave no gap between rows. At width 24 each row starts 48
            // bytes after the last, so the alignment also changes from row to row.
            const size_t strides[3] = {width * 2, width * 2, width * 2};
            // Three planes of the frame, skew samples past a 64-byte boundary in room.
            const auto frame = [&](std::vector<uint16_t> &room) {
                // Reaching the boundary takes up to 31 samples and the skew up to 24, so the 64
                // spare samples suffice. The pointers returned point into room, which must outlive
                // them and not be resized.
                room.assign(3 * plane + 64, 0);
                // The outer remainder turns a full step of 64 into 0 when the data is already on a
                // boundary. An address 16 bytes past one needs 48 bytes more, which is 24 samples.
                uint16_t *start = room.data() +
                                  (64 - reinterpret_cast<uintptr_t>(room.data()) % 64) % 64 / 2 +
                                  skew;
                return std::array<uint16_t *, 3>{start, start + plane, start + 2 * plane};
            };
            std::vector<uint16_t> source;
            const auto in = frame(source);
            // The three planes lie one after another, so indexing from the first plane fills them
            // all, with values of 10 bits.
            for (size_t i = 0; i < 3 * plane; i++)
                in[0][i] = static_cast<uint16_t>(rng() % 1024);
            const uint16_t *const from[3] = {in[0], in[1], in[2]};
            const auto round_trip = [&](const sorvane_simd_funcs &t,
                                        const sorvane::codec_kernel_table &k) {
                std::vector<int16_t> shifted(3 * plane);
                int16_t *const planes[3] = {shifted.data(), shifted.data() + plane,
                                            shifted.data() + 2 * plane};
                for (auto &v : shifted)
                    v = static_cast<int16_t>(static_cast<int>(rng() % 1400) - 700);
                std::vector<uint16_t> room;
                const auto out = frame(room);
                // table_scope covers the other table; the codec kernels are a global of their own,
                // saved here by value and put back after the calls, or later tests would run with
                // k.
                const sorvane::codec_kernel_table saved = sorvane::codec_kernels;
                {
                    table_scope scope(t);
                    sorvane::codec_kernels = k;
                    // The inverse has to run first: it reads the random samples in planes, which
                    // the forward shift then overwrites with its own result.
                    sorvane_bt_yuv10_inverse_dc_shift(out.data(), strides, planes, widths, height,
                                                      strides);
                    sorvane_bt_yuv10_forward_dc_shift(planes, strides, from, widths, height,
                                                      strides);
                }
                sorvane::codec_kernels = saved;
                // Copies from the first sample of the frame on, leaving out the padding before it,
                // whose length depends on where room was allocated. The forward shift's samples
                // follow, so one comparison covers both directions.
                std::vector<uint16_t> all(out[0], out[0] + 3 * plane);
                for (int16_t v : shifted)
                    all.push_back(static_cast<uint16_t>(v));
                return all;
            };
            // Each round trip draws its input from rng. Putting the saved state back before the
            // second one gives both tables the same samples.
            const std::mt19937 start = rng;
            const auto ref = round_trip(portable_table(), sorvane::codec_kernels_c);
            rng = start;
            ASSERT_EQ(ref, round_trip(set_table(p.set.bit), *p.table))
                << p.set.name << ", width " << width << ", skew " << skew;
        }
}

INSTANTIATE_TEST_SUITE_P(Sets, CodecKernels, testing::ValuesIn(codec_sets()),
                         [](const testing::TestParamInfo<codec_set> &info) {
                             return test_name(info.param.set);
                         });

// ---------------------------------------------------------------------------
// The set routines and the selection, on local tables

// Each routine logs its message first and replaces exactly its slots.
TEST(KernelSets, EachRoutineReplacesExactlyItsSlots)
{
    const sorvane_simd_funcs &c = portable_table();
    for (const kernel_set &s : sorvane_test::kernel_sets) {
        // Starts as a copy of the portable table, so a slot that differs afterwards was set by the
        // routine.
        sorvane_simd_funcs logged = c;
        {
            log_capture inner;
            run_set_routine(s.bit, logged);
            // Has to be fatal, as the lines below index the first entry.
            ASSERT_EQ(inner.entries.size(), 1u) << s.name;
            EXPECT_EQ(inner.entries[0].level, SORVANE_LOG_INFO);
            EXPECT_EQ(inner.entries[0].text, sorvane_test::enabling_message(s));
        }
        for (unsigned slot = 1; slot <= SORVANE_SIMD_SLOTS; slot++) {
            if (sorvane_test::set_replaces(s.bit, slot)) {
                EXPECT_NE(slot_of(logged, slot), slot_of(c, slot)) << s.name << " slot " << slot;
                // A null entry would also differ from the portable one and pass the check above.
                EXPECT_NE(slot_of(logged, slot), nullptr) << s.name << " slot " << slot;
            } else {
                EXPECT_EQ(slot_of(logged, slot), slot_of(c, slot)) << s.name << " slot " << slot;
            }
        }
    }
}

// The codec table follows the highest installed set that has one of its own: SSSE3 and
// SSE4 have none.
TEST(KernelSets, CodecTableFollowsTheHighestSetWithOne)
{
    // sets is a mask: 1 MMX2, 2 SSE2, 4 SSSE3, 8 SSE4, 16 AVX2, 32 AVX-512. A set without a table
    // falls through to the ones below it: 9 is SSE4 with MMX2 and gives the MMX2 table, while 8
    // alone gives the portable one. 47 has AVX-512 without AVX2.
    const struct {
        unsigned sets;
        const sorvane::codec_kernel_table *table;
    } cases[] = {{0, &sorvane::codec_kernels_c},       {1, &sorvane::codec_kernels_mmx2},
                 {3, &sorvane::codec_kernels_sse2},    {15, &sorvane::codec_kernels_sse2},
                 {8, &sorvane::codec_kernels_c},       {9, &sorvane::codec_kernels_mmx2},
                 {16, &sorvane::codec_kernels_avx2},   {31, &sorvane::codec_kernels_avx2},
                 {47, &sorvane::codec_kernels_avx512}, {63, &sorvane::codec_kernels_avx512}};
    for (const auto &c : cases)
        EXPECT_EQ(&sorvane::x86::codec_kernels_for(c.sets), c.table) << "sets " << c.sets;
}

// cpu and installed are masks of set bits; installed is what select_sets must return.
struct selection_case {
    unsigned cpu;
    const char *env; // null: unset
    unsigned installed;
    const char *capped; // the message when the processor caps the request
};

TEST(KernelSets, SelectionFollowsTheRequestCappedByTheProcessor)
{
    // A request stands for the named set and those below it, and the processor's mask is applied
    // to that: "sse4" asks for 15, so processor 11 gets 11. The message then names the highest set
    // asked for but missing, here SSSE3, and the highest one installed, SSE4. Names match by exact
    // case, so "SSE4" installs nothing, as "none" does, and neither logs a message. An unset
    // variable takes what the processor has, without a message.
    const selection_case cases[] = {
        {63, nullptr, 63, nullptr},
        {31, nullptr, 31, nullptr},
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
        {31, "sse4", 15, nullptr},
        {31, "avx2", 31, nullptr},
        {63, "avx2", 31, nullptr},
        {63, "avx512", 63, nullptr},
        {31, "avx512", 31, "[CPUID]: AVX-512 not supported by this processor, using AVX2.\n"},
        {15, "avx512", 15, "[CPUID]: AVX-512 not supported by this processor, using SSE4.\n"},
        {31, "AVX2", 0, nullptr},
        {15, "avx2", 15, "[CPUID]: AVX2 not supported by this processor, using SSE4.\n"},
        {16, "avx2", 16, "[CPUID]: SSE4 not supported by this processor, using AVX2.\n"},
    };
    // Runs parallel to kernel_sets: tables[i] belongs to kernel_sets[i], which the slot check
    // below relies on.
    std::vector<sorvane_simd_funcs> tables;
    for (const kernel_set &s : sorvane_test::kernel_sets)
        tables.push_back(set_table(s.bit));
    for (const auto &c : cases) {
        const std::string what = std::string("cpu ") + std::to_string(c.cpu) + ", SORVANE_SIMD " +
                                 (c.env ? std::string("\"") + c.env + "\"" : "unset");
        sorvane_simd_funcs t = portable_table();
        // Made anew for each case and just before the selection, so the entries are those of this
        // one call.
        log_capture capture;
        EXPECT_EQ(sorvane::x86::select_sets(t, c.cpu, c.env), c.installed) << what;
        std::vector<std::string> expected;
        if (c.capped)
            expected.push_back(c.capped);
        // The capping message comes first, then one enabling message for each installed set in the
        // order of kernel_sets. Comparing whole vectors checks order and number as well as text.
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
            // A later set overrides an earlier one, so this holds as long as kernel_sets runs from
            // the lowest set to the highest.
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
