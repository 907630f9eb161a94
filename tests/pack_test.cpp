/*
 * Tests the sample packer, the predictive unary coder for widths, the nibble packer and the
 * length-checked readers. Sample packing stores a group as bit planes, sign plane first, with
 * sample i in bit i of its plane; a list of widths gives the bits per sample of each precinct. The
 * round-trip tests write with a packer, compare bytes or sizes, then read back and expect the
 * input again. Tests that use the sample kernels call sorvane_init before going through the
 * sorvane_simd table.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "pack_internal.h"
#include "sorvane/pack.h"
#include "test_util.h"

namespace
{

using bytes = std::vector<uint8_t>;

// Packs one precinct per entry of widths, so in must hold samples times widths.size() values. Two
// bytes per sample is enough for the widest legal width of 16, and the result is cut to the byte
// count the packer returns, which makes it empty when nothing is written.
bytes pack_run(const std::vector<int16_t> &in, uint32_t samples, const bytes &widths)
{
    bytes out(in.size() * 2 + 16, 0xCC);
    uint64_t n = sorvane_pack_bits_s16(out.data(), in.data(), samples,
                                       static_cast<uint32_t>(widths.size()), widths.data());
    out.resize(n);
    return out;
}

TEST(Pack, WorkedGroupsOfWidthThree)
{
    sorvane_init();
    // In three bits these are 001, 111, 010, 000, 011, 100, 110, 001. The sign plane has bits 1, 5
    // and 6 set, giving 0x62; the middle plane gives 0x56 and the lowest 0x93.
    const int16_t g8[8] = {1, -1, 2, 0, 3, -4, -2, 1};
    uint8_t out[8] = {};
    EXPECT_EQ(sorvane_simd.pack8[2](out, g8), out + 3);
    EXPECT_EQ(bytes(out, out + 3), (bytes{0x62, 0x56, 0x93}));

    const int16_t g4[4] = {1, -1, 2, -4};
    // Four samples fill a nibble per plane: A and 6 share the first byte, low nibble first, and 3
    // lands in the second. The 0xFF fill shows that the unused high nibble is cleared.
    std::memset(out, 0xFF, sizeof(out));
    EXPECT_EQ(sorvane_simd.pack4[2](out, g4), out + 2);
    EXPECT_EQ(bytes(out, out + 2), (bytes{0x6A, 0x03}));

    // Two samples take two bits per plane: 0,1 then 1,1 then 1,0 from bit 0 upwards, which is
    // 0x1E.
    EXPECT_EQ(pack_run({3, -2}, 2, {3}), (bytes{0x1E}));
    EXPECT_EQ(pack_run({-32768, 12345}, 2, {16}), (bytes{0xA1, 0x00, 0xA0, 0x82}));
    EXPECT_EQ(pack_run({-32768, 12345, -1, 1}, 2, {16, 2}), (bytes{0xA1, 0x00, 0xA0, 0x82, 0x0D}));
}

TEST(Pack, UnpackTableSpreadsBitsIntoBytes)
{
    EXPECT_EQ(sorvane_unpack_lut[0], 0u);
    EXPECT_EQ(sorvane_unpack_lut[1], 0x01u);
    EXPECT_EQ(sorvane_unpack_lut[0x80], 0x0100000000000000u);
    // Bit i of the index becomes byte i of the entry: 0xA5 has bits 0, 2, 5 and 7 set, so those
    // bytes are 1.
    EXPECT_EQ(sorvane_unpack_lut[0xA5], 0x0100010000010001u);
    EXPECT_EQ(sorvane_unpack_lut[0xFF], 0x0101010101010101u);
}

TEST(Pack, GroupKernelsKeepExtremesAtEveryWidth)
{
    sorvane_init();
    for (unsigned b = 1; b <= 16; b++) {
        // The two ends of the range for b bits: -16 and 15 at width 5, -1 and 0 at width 1.
        const int16_t lo = static_cast<int16_t>(-(1 << (b - 1)));
        const int16_t hi = static_cast<int16_t>((1 << (b - 1)) - 1);
        const int16_t g8[8] = {lo, hi, hi, lo, 0, lo, hi, static_cast<int16_t>(b > 1 ? -1 : 0)};
        uint8_t buf[16];
        int16_t back[8];
        EXPECT_EQ(sorvane_simd.pack8[b - 1](buf, g8), buf + b);
        EXPECT_EQ(sorvane_simd.unpack8[b - 1](back, buf, 8, sorvane_unpack_lut), buf + b);
        EXPECT_EQ(std::vector<int16_t>(back, back + 8), std::vector<int16_t>(g8, g8 + 8)) << b;

        const int16_t g4[4] = {lo, hi, 0, lo};
        std::memset(buf, 0xFF, sizeof(buf));
        const unsigned n4 = (b + 1) / 2;
        EXPECT_EQ(sorvane_simd.pack4[b - 1](buf, g4), buf + n4);
        // Four samples take b nibbles, so an odd width leaves half a byte over, which must be
        // zeroed in spite of the 0xFF fill.
        if (b % 2) {
            EXPECT_EQ(buf[n4 - 1] >> 4, 0) << "high nibble of the last byte, width " << b;
        }
        EXPECT_EQ(sorvane_simd.unpack4[b - 1](back, buf, sorvane_unpack_lut), buf + n4);
        EXPECT_EQ(std::vector<int16_t>(back, back + 4), std::vector<int16_t>(g4, g4 + 4)) << b;
    }
}

// With one bit a sample can only be 0 or -1. Samples 0, 3 and 4 are negative, which sets those
// bits and gives 0x19.
TEST(Pack, WidthOneStoresTheSignBit)
{
    sorvane_init();
    const int16_t g[8] = {-1, 0, 0, -1, -1, 0, 0, 0};
    uint8_t byte = 0;
    sorvane_simd.pack8[0](&byte, g);
    EXPECT_EQ(byte, 0x19);
    int16_t back[8];
    sorvane_simd.unpack8[0](back, &byte, 8, sorvane_unpack_lut);
    EXPECT_EQ(std::vector<int16_t>(back, back + 8), std::vector<int16_t>(g, g + 8));
}

TEST(Pack, LineKernelEqualsGroupKernelsAndUnpacksExactly)
{
    sorvane_init();
    std::mt19937 rng(1);
    for (unsigned b = 1; b <= 16; b++) {
        sorvane_test::aligned_samples in(32), back(32);
        sorvane_test::fill_random(in.data, 32, b, rng);
        uint8_t line[64], groups[64];
        // The line kernel takes all 32 samples at once and must give the same bytes as four
        // eight-sample groups in order, so a stream written by one can be read by the other. 32
        // samples of b bits are 4 * b bytes.
        uint8_t *end = sorvane_simd.pack16[b - 1](line, in.data, 32);
        ASSERT_EQ(end - line, static_cast<ptrdiff_t>(4 * b));
        uint8_t *g = groups;
        for (int i = 0; i < 4; i++)
            g = sorvane_simd.pack8[b - 1](g, in.data + 8 * i);
        EXPECT_EQ(bytes(line, end), bytes(groups, g)) << b;
        EXPECT_EQ(sorvane_simd.unpack8[b - 1](back.data, line, 16, sorvane_unpack_lut),
                  line + 2 * b);
        EXPECT_EQ(sorvane_simd.unpack8[b - 1](back.data + 16, line + 2 * b, 16, sorvane_unpack_lut),
                  end);
        EXPECT_EQ(back.copy(), in.copy()) << b;
    }
}

TEST(Pack, RunsSurviveEveryLengthAndWidth)
{
    sorvane_init();
    std::mt19937 rng(2);
    for (uint32_t s : {2u, 4u, 8u, 16u, 32u}) {
        for (unsigned b = 1; b <= 16; b++) {
            const uint32_t blocks = 3;
            std::vector<int16_t> in(s * blocks);
            sorvane_test::fill_random(in.data(), in.size(), b, rng);
            // Random values may miss the ends of the range, so both are forced in.
            in[0] = static_cast<int16_t>(-(1 << (b - 1)));
            in[1] = static_cast<int16_t>((1 << (b - 1)) - 1);
            const bytes widths(blocks, static_cast<uint8_t>(b));
            const bytes packed = pack_run(in, s, widths);
            // Rounding up to a byte happens per precinct, not per run: 2 samples of width 1 take 1
            // byte each time, so three precincts take 3 bytes rather than 1.
            ASSERT_EQ(packed.size(), blocks * ((s * b + 7) / 8)) << s << "/" << b;
            std::vector<int16_t> out(in.size(), 0x7777);
            EXPECT_EQ(sorvane_unpack_bits_s16(out.data(), packed.data(), s, blocks, widths.data()),
                      packed.size());
            ASSERT_EQ(out, in) << s << "/" << b;
        }
    }
}

// Neighbouring precincts of one width are unpacked as one run; mixed widths, zeros and
// widths beyond the tables (which read as zeros and consume nothing) must give what
// unpacking each precinct on its own gives.
TEST(Pack, RunsOfEqualWidthsUnpackAsSinglePrecincts)
{
    sorvane_init();
    std::mt19937 rng(8);
    const bytes widths = {3, 3, 3, 0, 0, 17, 0, 5, 5, 16, 16, 1, 0, 200, 3};
    const uint32_t blocks = static_cast<uint32_t>(widths.size());
    for (uint32_t s : {2u, 4u, 8u, 16u, 64u}) {
        std::vector<int16_t> in(s * blocks);
        for (uint32_t p = 0; p < blocks; p++)
            if (widths[p] >= 1 && widths[p] <= 16)
                sorvane_test::fill_random(in.data() + p * s, s, widths[p], rng);
        const bytes packed = pack_run(in, s, widths);
        std::vector<int16_t> whole(in.size(), 0x5555), single(in.size(), 0x5555);
        const uint64_t used =
            sorvane_unpack_bits_s16(whole.data(), packed.data(), s, blocks, widths.data());
        uint64_t offset = 0;
        for (uint32_t p = 0; p < blocks; p++)
            offset += sorvane_unpack_bits_s16(single.data() + p * s, packed.data() + offset, s, 1,
                                              &widths[p]);
        EXPECT_EQ(used, packed.size()) << s;
        EXPECT_EQ(offset, packed.size()) << s;
        EXPECT_EQ(whole, single) << s;
        uint64_t consumed = 0;
        EXPECT_FALSE(sorvane::unpack_bits_s16_bounded(whole.data(), packed.data(), packed.size(), s,
                                                      blocks, widths.data(), &consumed))
            << "widths above 16 are refused by the bounded reader";
        // The samples still come from the other width list and may not fit these widths, so only
        // sizes and the verdict are checked here.
        const bytes legal = {3, 3, 3, 0, 0, 0, 5, 5, 16, 16, 1, 0, 3};
        const bytes legal_packed = pack_run(in, s, legal);
        EXPECT_TRUE(sorvane::unpack_bits_s16_bounded(
            whole.data(), legal_packed.data(), legal_packed.size(), s,
            static_cast<uint32_t>(legal.size()), legal.data(), &consumed));
        EXPECT_EQ(consumed, legal_packed.size());
        // One byte short has to fail, since the last precinct has width 3 and needs its final
        // byte.
        EXPECT_FALSE(sorvane::unpack_bits_s16_bounded(
            whole.data(), legal_packed.data(), legal_packed.size() - 1, s,
            static_cast<uint32_t>(legal.size()), legal.data(), &consumed));
    }
    // Runs are found 64 precincts at a time: runs across and up to those edges.
    bytes many(150);
    // Precincts 58 to 69 get width 4 and 120 to 127 width 0, the latter ending right at an edge of
    // 64. Elsewhere the widths cycle through 1, 2 and 3, so no two neighbours match.
    for (size_t p = 0; p < many.size(); p++)
        many[p] = static_cast<uint8_t>(p >= 58 && p < 70 ? 4 : p >= 120 && p < 128 ? 0 : p % 3 + 1);
    // A two-precinct run straddling the first edge splits the run of fours into 58 to 62 and 65 to
    // 69.
    many[63] = many[64] = 9;
    const uint32_t blocks_many = static_cast<uint32_t>(many.size());
    for (uint32_t s : {8u, 16u}) {
        std::vector<int16_t> in(s * blocks_many);
        for (uint32_t p = 0; p < blocks_many; p++)
            if (many[p])
                sorvane_test::fill_random(in.data() + p * s, s, many[p], rng);
        const bytes packed = pack_run(in, s, many);
        std::vector<int16_t> whole(in.size(), 0x5555);
        EXPECT_EQ(sorvane_unpack_bits_s16(whole.data(), packed.data(), s, blocks_many, many.data()),
                  packed.size())
            << s;
        EXPECT_EQ(whole, in) << s;
    }
}

TEST(Pack, ZeroWidthPrecinctsWriteNothingAndReadAsZeros)
{
    sorvane_init();
    std::vector<int16_t> in(48);
    // Values run from -8 to 7, which fits both widths used, 5 and 12.
    for (size_t i = 0; i < in.size(); i++)
        in[i] = static_cast<int16_t>(static_cast<int>(i % 16) - 8);
    for (size_t i = 16; i < 32; i++)
        in[i] = 1000; // skipped: its precinct has width 0
    const bytes packed = pack_run(in, 16, {5, 0, 12});
    EXPECT_EQ(packed.size(), 10u + 0u + 24u);
    std::vector<int16_t> out(48, 5);
    EXPECT_EQ(sorvane_unpack_bits_s16(out.data(), packed.data(), 16, 3, bytes{5, 0, 12}.data()),
              34u);
    for (size_t i = 0; i < 48; i++)
        EXPECT_EQ(out[i], (i >= 16 && i < 32) ? 0 : in[i]) << i;

    EXPECT_TRUE(pack_run(in, 16, {0, 0, 0}).empty());
    std::vector<int16_t> zeros(48, 9);
    // Packed data is available here, yet zero widths consume none of it and still overwrite the
    // output with zeros.
    EXPECT_EQ(sorvane_unpack_bits_s16(zeros.data(), packed.data(), 16, 3, bytes{0, 0, 0}.data()),
              0u);
    EXPECT_EQ(zeros, std::vector<int16_t>(48, 0));
}

TEST(Pack, UnsupportedLengthsAndWidthsTouchNothing)
{
    sorvane_init();
    const std::vector<int16_t> in(64, 1);
    for (uint32_t s : {1u, 3u, 5u, 12u, 24u})
        EXPECT_TRUE(pack_run(in, s, {4, 4}).empty()) << s;
    for (uint32_t s : {2u, 4u, 8u, 16u})
        EXPECT_TRUE(pack_run(in, s, {17}).empty()) << s;
    std::vector<int16_t> out(8, 3);
    const uint8_t data[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    // The two refusals differ in the output: an unsupported length leaves it alone, while width 17
    // at a supported length writes zeros. Both consume nothing.
    EXPECT_EQ(sorvane_unpack_bits_s16(out.data(), data, 3, 1, bytes{4}.data()), 0u);
    EXPECT_EQ(out, std::vector<int16_t>(8, 3));
    EXPECT_EQ(sorvane_unpack_bits_s16(out.data(), data, 8, 1, bytes{17}.data()), 0u);
    EXPECT_EQ(out, std::vector<int16_t>(8, 0));
}

TEST(Unary, WorkedWidths)
{
    // Each width is coded as its step from the one before, starting from 0: that many ones, a
    // zero, then a sign bit unless the previous width was 0. A repeat is a lone zero. Here that
    // takes 4, 1, 4, 5, 4, 1 and 5 bits, exactly 24, so the fourth byte must keep 0x5A.
    const bytes widths = {3, 3, 5, 2, 0, 0, 4};
    uint8_t out[4] = {0, 0, 0, 0x5A};
    EXPECT_EQ(sorvane_pack_predictive_unary(out, widths.data(), 7), 3u);
    EXPECT_EQ(bytes(out, out + 4), (bytes{0x67, 0xEE, 0x7A, 0x5A}));
    uint8_t back[7];
    EXPECT_EQ(sorvane_unpack_predictive_unary(back, out, 7), 3u);
    EXPECT_EQ(bytes(back, back + 7), widths);
}

TEST(Unary, CostsOfRepeatsAndChanges)
{
    struct {
        bytes widths;
        uint64_t bytes_written;
        bytes image;
    } cases[] = {
        // Images over a buffer of 0xFF: bits after the last one written keep their value.
        {bytes(8, 0), 1, {0x00}},
        {{0, 16}, 3, {0xFE, 0xFF, 0xFD}},          // 1 + 16 + 1 bits, no sign after a zero
        {{4, 4, 3}, 2, {0x4F, 0xFF}},              // 5 bits, a repeat of 1, then 1, 0, sign 1
        {{2, 3}, 1, {0xCB}},                       // 3 bits, then 1, 0 and sign 0
        {{16, 16, 16, 16}, 3, {0xFF, 0xFF, 0xF0}}, // 17 bits and three repeats
    };
    for (const auto &c : cases) {
        bytes out(c.image.size(), 0xFF);
        ASSERT_EQ(sorvane_pack_predictive_unary(out.data(), c.widths.data(),
                                                static_cast<uint32_t>(c.widths.size())),
                  c.bytes_written);
        EXPECT_EQ(out, c.image);
        bytes back(c.widths.size());
        EXPECT_EQ(sorvane_unpack_predictive_unary(back.data(), out.data(),
                                                  static_cast<uint32_t>(back.size())),
                  c.bytes_written);
        EXPECT_EQ(back, c.widths);
    }
}

TEST(Unary, TrailingBitsOfTheLastByteAreKept)
{
    const bytes widths = {2, 2};
    uint8_t out[1] = {0xF0};
    EXPECT_EQ(sorvane_pack_predictive_unary(out, widths.data(), 2), 1u);
    EXPECT_EQ(out[0], 0xF3); // bits 0-3: 1, 1, 0, 0; bits 4-7 untouched
}

TEST(Nibbles, PairsLowNibbleFirst)
{
    bytes in(11);
    for (int i = 0; i < 11; i++)
        in[i] = static_cast<uint8_t>(i + 1);
    uint8_t out[6];
    // Eleven values leave the last high nibble without a partner; it is written as 0, as the
    // single value over 0xFF below also shows.
    EXPECT_EQ(sorvane_pack_nibbles_u8(out, in.data(), 11), 6u);
    EXPECT_EQ(bytes(out, out + 6), (bytes{0x21, 0x43, 0x65, 0x87, 0xA9, 0x0B}));
    bytes back(11);
    EXPECT_EQ(sorvane_unpack_nibbles_u8(back.data(), out, 11), 6u);
    EXPECT_EQ(back, in);

    uint8_t one = 0xFF;
    const uint8_t v = 9;
    EXPECT_EQ(sorvane_pack_nibbles_u8(&one, &v, 1), 1u);
    EXPECT_EQ(one, 0x09);
    uint8_t untouched = 0x33;
    EXPECT_EQ(sorvane_pack_nibbles_u8(&untouched, &v, 0), 0u);
    EXPECT_EQ(untouched, 0x33);
}

TEST(Bounded, UnaryStopsAtTheEndOfTheData)
{
    const bytes widths = {3, 3, 5, 2, 0, 0, 4};
    uint8_t coded[3];
    sorvane_pack_predictive_unary(coded, widths.data(), 7);
    // The bounded reader gets unary_slack entries of room beyond the count in each call here; only
    // the first 7 are results.
    uint8_t back[7 + sorvane::unary_slack];
    uint64_t used = 0;
    EXPECT_TRUE(sorvane::unpack_predictive_unary_bounded(back, coded, 3, 7, &used));
    EXPECT_EQ(used, 3u);
    EXPECT_EQ(bytes(back, back + 7), widths);
    // The codes fill all 24 bits, so dropping any byte cuts into a code.
    for (size_t avail = 0; avail < 3; avail++)
        EXPECT_FALSE(sorvane::unpack_predictive_unary_bounded(back, coded, avail, 7, &used))
            << avail;
    // A run of ones with no terminator must not read on.
    const uint8_t ones[2] = {0xFF, 0xFF};
    EXPECT_FALSE(sorvane::unpack_predictive_unary_bounded(back, ones, 2, 1, &used));
}

// Codes are read eight bytes at a time where they fit; runs of small and of very large
// steps (longer than one window) and every cut must read back as the packer wrote them.
TEST(Bounded, UnaryRoundTripsAcrossWindows)
{
    std::mt19937 rng(5);
    for (int trial = 0; trial < 300; trial++) {
        const uint32_t n = 1 + rng() % 90;
        // Spreads of 256, 17 and 3 give steps up to 255, 16 and 2. A step of 255 takes up to 257
        // bits, more than four windows of eight bytes.
        const unsigned spread = trial % 3 == 0 ? 256 : (trial % 3 == 1 ? 17 : 3);
        bytes widths(n);
        for (auto &w : widths)
            w = static_cast<uint8_t>(rng() % spread);
        // A width costs at most 257 bits, or 33 bytes, so 40 leaves room. The filler puts non-zero
        // data after the last code.
        bytes coded(n * 40 + 8, 0xA5);
        const uint64_t size = sorvane_pack_predictive_unary(coded.data(), widths.data(), n);
        bytes back(n + sorvane::unary_slack);
        uint64_t used = 0;
        ASSERT_TRUE(
            sorvane::unpack_predictive_unary_bounded(back.data(), coded.data(), size, n, &used))
            << trial;
        EXPECT_EQ(used, size) << trial;
        EXPECT_EQ(bytes(back.begin(), back.begin() + n), widths) << trial;
        // Followed by other data, as a band's codes are, it stops after its last code, and
        // what it gathers of the widths on the way is what they give.
        std::fill(back.begin(), back.end(), 0);
        sorvane::width_summary got{};
        ASSERT_TRUE(sorvane::unpack_predictive_unary_bounded(back.data(), coded.data(),
                                                             coded.size(), n, &used, &got))
            << trial;
        EXPECT_EQ(used, size) << trial;
        EXPECT_EQ(bytes(back.begin(), back.begin() + n), widths) << trial;
        const sorvane::width_summary want = sorvane::summarize_widths(widths.data(), n);
        EXPECT_EQ(got.starts, want.starts) << trial;
        EXPECT_EQ(got.widest, want.widest) << trial;
        // The sums are compared only if no width exceeds max_pack_width; starts and widest are
        // compared in every trial.
        if (*std::max_element(widths.begin(), widths.end()) <= sorvane::max_pack_width) {
            EXPECT_EQ(got.sum, want.sum) << trial;
        }
        // All three lengths are below size, even at size 1, and the final byte holds at least one
        // code bit, so each must fail.
        for (uint64_t avail : {size - 1, size / 2, uint64_t{0}})
            EXPECT_FALSE(sorvane::unpack_predictive_unary_bounded(back.data(), coded.data(), avail,
                                                                  n, &used))
                << trial << " " << avail;
    }
    // A code of 60 ones starting mid-byte, then more codes, inside plenty of data.
    const bytes jump = {1, 61, 61, 0, 2};
    bytes coded(64, 0);
    // The codes take 2, 62, 1, 63 and 3 bits, 131 in all or 17 bytes. The second one starts at bit
    // 2 and ends at bit 63, right where an eight-byte stretch ends.
    const uint64_t size = sorvane_pack_predictive_unary(coded.data(), jump.data(), 5);
    bytes back(5 + sorvane::unary_slack);
    uint64_t used = 0;
    ASSERT_TRUE(sorvane::unpack_predictive_unary_bounded(back.data(), coded.data(), coded.size(), 5,
                                                         &used));
    EXPECT_EQ(used, size);
    EXPECT_EQ(bytes(back.begin(), back.begin() + 5), jump);
    const bytes all_ones(32, 0xFF);
    EXPECT_FALSE(
        sorvane::unpack_predictive_unary_bounded(back.data(), all_ones.data(), 32, 1, &used));
}

TEST(Bounded, SampleRunsRefuseShortDataAndWideCodes)
{
    sorvane_init();
    std::vector<int16_t> in(32, -3);
    const bytes widths = {3, 7};
    const bytes packed = pack_run(in, 16, widths);
    ASSERT_EQ(packed.size(), 6u + 14u);
    std::vector<int16_t> out(32);
    uint64_t used = 0;
    EXPECT_TRUE(sorvane::unpack_bits_s16_bounded(out.data(), packed.data(), packed.size(), 16, 2,
                                                 widths.data(), &used));
    EXPECT_EQ(used, packed.size());
    EXPECT_EQ(out, in);
    EXPECT_FALSE(sorvane::unpack_bits_s16_bounded(out.data(), packed.data(), packed.size() - 1, 16,
                                                  2, widths.data(), &used));
    const bytes wide = {3, 17};
    // The length passed is ample for both precincts, so the refusal has to come from width 17.
    EXPECT_FALSE(sorvane::unpack_bits_s16_bounded(out.data(), packed.data(), 1000, 16, 2,
                                                  wide.data(), &used));
    EXPECT_EQ(sorvane::packed_precinct_bytes(16, 5), 10u);
    EXPECT_EQ(sorvane::packed_precinct_bytes(4, 5), 3u);
    EXPECT_EQ(sorvane::packed_precinct_bytes(2, 5), 2u);
    EXPECT_EQ(sorvane::packed_precinct_bytes(3, 5), 0u);
}

} // namespace

namespace
{

// The code written bit by bit, straight from its definition, over a buffer of old bytes.
bytes unary_reference(const bytes &values, bytes buffer, uint64_t *written)
{
    // Counts bits from the lowest bit of the first byte. put changes that one bit only, so the old
    // bytes show through wherever the code does not reach.
    uint64_t pos = 0;
    auto put = [&](unsigned bit) {
        const uint8_t mask = static_cast<uint8_t>(1u << (pos % 8));
        buffer[pos / 8] =
            static_cast<uint8_t>(bit ? buffer[pos / 8] | mask : buffer[pos / 8] & ~mask);
        pos++;
    };
    int last = 0;
    for (uint8_t v : values) {
        const int d = v - last;
        if (d == 0) {
            put(0);
        } else {
            for (int k = 0; k < (d < 0 ? -d : d); k++)
                put(1);
            put(0);
            // After 0 a step can only go up, so its sign is left out: 5 to 2 is 1, 1, 1, 0, 1 but
            // 0 to 4 is 1, 1, 1, 1, 0.
            if (last != 0)
                put(d < 0);
        }
        last = v;
    }
    *written = (pos + 7) / 8;
    return buffer;
}

TEST(Unary, AnyByteValuesMatchTheDefinitionAndRoundTrip)
{
    std::mt19937 rng(31);
    for (int trial = 0; trial < 300; trial++) {
        bytes values(1 + rng() % 40);
        for (auto &v : values)
            v = static_cast<uint8_t>(trial % 3 == 0 ? rng() : rng() % 17); // big jumps too
        // Random old contents make a stray write visible; 70 bytes per value is well over the 33 a
        // single code can need.
        bytes old(values.size() * 70 + 8);
        for (auto &b : old)
            b = static_cast<uint8_t>(rng());
        uint64_t want_size = 0;
        const bytes want = unary_reference(values, old, &want_size);
        bytes got = old;
        ASSERT_EQ(sorvane_pack_predictive_unary(got.data(), values.data(),
                                                static_cast<uint32_t>(values.size())),
                  want_size);
        // Compares the whole buffer, including bits and bytes after the code, which must keep
        // their old contents.
        ASSERT_TRUE(got == want) << trial;
        bytes back(values.size());
        EXPECT_EQ(sorvane_unpack_predictive_unary(back.data(), got.data(),
                                                  static_cast<uint32_t>(back.size())),
                  want_size);
        EXPECT_EQ(back, values);
    }
}

} // namespace
