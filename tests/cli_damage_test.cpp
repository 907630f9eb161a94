/*
 * Feeds damaged containers to the command line decoder and checks its exit status, its messages
 * and which pictures it still writes. The fixture makes a three-frame video, encodes it and
 * records where each coded frame starts; a test then alters a copy of the container at those
 * offsets, decodes it and compares the output with the source video. That comparison works because
 * the chosen settings give back the source samples exactly. Header damage has to be followed by a
 * new checksum when the field itself is to be judged, and is left without one when the checksum is
 * under test.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>
#include <xxhash.h>

#include "cli_test_util.h"
#include "frame_layout.h"

namespace
{

using sorvane_test::run_result;
using sorvane_test::slurp;
using sorvane_test::spit;

// Reads a big-endian 32-bit value. Going through uint8_t stops a char of 0x80 or more from being
// sign-extended over the higher bytes. There is no bounds check: at + 3 must lie inside s.
uint32_t be32(const std::string &s, size_t at)
{
    return static_cast<uint32_t>(
        static_cast<uint8_t>(s[at]) << 24 | static_cast<uint8_t>(s[at + 1]) << 16 |
        static_cast<uint8_t>(s[at + 2]) << 8 | static_cast<uint8_t>(s[at + 3]));
}

// The inverse of be32: i = 0 writes the top byte with a shift of 24, i = 3 the lowest with a shift
// of 0. It overwrites four existing bytes and does not grow the string.
void put32(std::string &s, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        s[at + i] = static_cast<char>(v >> (24 - 8 * i));
}

// A container of three frames of 128 x 64 8-bit 4:2:2, slices of 8 lines.
class BadInput : public sorvane_test::scratch_dir
{
  protected:
    std::string soq, raw;
    std::vector<size_t> frames; // offset of each coded frame in the container
    // 8-bit 4:2:2 has 128 * 64 luma bytes and two chroma planes of 64 * 64, together 16384 bytes.
    const size_t picture = 128 * 64 * 2;

    // A fatal failure here keeps the test body from running, so the tests can index frames[0] to
    // frames[2] without checking.
    void SetUp() override
    {
        scratch_dir::SetUp();
        ASSERT_EQ(run("ffmpeg -v error -f lavfi -i testsrc2=size=128x64:rate=25 -frames:v 3 "
                      "-pix_fmt yuv422p -f rawvideo in.yuv && " +
                      sorvane() +
                      " encode -q -i in.yuv -o in.soq -s 128x64 -f yuv422p -P 32 "
                      "-D 4 -r 1")
                      .status,
                  0);
        soq = slurp(path("in.soq"));
        raw = slurp(path("in.yuv"));
        // The first record follows the 4-byte magic. A record is a 4-byte big-endian length and
        // that many bytes of frame, so a frame starts 4 bytes after its record and the next record
        // lies 4 + length further on.
        for (size_t at = 4; at + 4 <= soq.size(); at += 4 + be32(soq, at))
            frames.push_back(at + 4);
        ASSERT_EQ(frames.size(), 3u);
    }
    // Rewrites the header checksum of the frame at offset f after a field was changed.
    void rechecksum(std::string &s, size_t f)
    {
        // The table length is read from the possibly damaged header. When a test sets it to 8, the
        // hash covers slice_table + 8 bytes and is stored where that shorter table implies.
        const size_t eoh1 =
            frame_layout::slice_table + be32(s, f + frame_layout::slice_table_length);
        put32(s, f + eoh1 + 4, XXH32(s.data() + f, eoh1, 0x534F5131));
    }
    // Replaces bad.soq and decodes it to out.yuv in the scratch directory. Callers read out.yuv
    // afterwards, so they must do so before the next decode.
    run_result decode(const std::string &container)
    {
        spit(path("bad.soq"), container);
        return run(sorvane() + " decode -q -t 2 -i bad.soq -o out.yuv");
    }
};

TEST_F(BadInput, HeaderFieldsOutOfRangeLoseOnlyTheirFrame)
{
    // A null message means that no particular text is required. The filter_components byte holds
    // the filter in its high half and the component count in its low half: 0x43 is filter 4 with 3
    // components, 0x01 is filter 0 with 1.
    const struct {
        const char *name;
        std::function<void(std::string &, size_t)> damage;
        const char *message;
    } cases[] = {
        {"width 0", [](std::string &s, size_t f) { put32(s, f + frame_layout::width, 0); },
         nullptr},
        {"width 16385", [](std::string &s, size_t f) { put32(s, f + frame_layout::width, 16385); },
         nullptr},
        {"height 0", [](std::string &s, size_t f) { put32(s, f + frame_layout::height, 0); },
         nullptr},
        {"colour 0", [](std::string &s, size_t f) { s[f + frame_layout::colour + 1] = 0; },
         nullptr},
        {"bits 11", [](std::string &s, size_t f) { s[f + frame_layout::bits + 1] = 11; }, nullptr},
        {"precinct exponent 16",
         [](std::string &s, size_t f) { s[f + frame_layout::precinct_exponent] = 16; }, nullptr},
        {"slice exponent 16",
         [](std::string &s, size_t f) { s[f + frame_layout::slice_exponent] = 16; }, nullptr},
        {"filter 4",
         [](std::string &s, size_t f) { s[f + frame_layout::filter_components] = 0x43; },
         "Postfilter 4 with slice_height == 8 is invalid.\n"},
        {"one component",
         [](std::string &s, size_t f) { s[f + frame_layout::filter_components] = 0x01; },
         "Only 3 components supported.\n"},
        {"luma decimation",
         [](std::string &s, size_t f) { s[f + frame_layout::decimation(0)] = 1; }, nullptr},
        {"levels 0", [](std::string &s, size_t f) { s[f + frame_layout::levels(0)] = 0; },
         "[Decoder]: "},
        {"levels 200",
         [](std::string &s, size_t f) { s[f + frame_layout::levels(1)] = static_cast<char>(200); },
         "[Decoder]: "},
        {"table length",
         [](std::string &s, size_t f) { put32(s, f + frame_layout::slice_table_length, 8); },
         nullptr},
        {"slice offset",
         [](std::string &s, size_t f) { put32(s, f + frame_layout::slice_offset(1), 0x7fffffff); },
         "[Decoder]: Payload out-of-bounds (corruption?)!\n"},
        {"slice size 2",
         [](std::string &s, size_t f) { put32(s, f + frame_layout::slice_size(0), 2); },
         "[Decoder]: Payload out-of-bounds (corruption?)!\n"},
        {"slice size 0",
         [](std::string &s, size_t f) { put32(s, f + frame_layout::slice_size(0), 0); },
         "[Decoder]: Payload out-of-bounds (corruption?)!\n"},
    };
    for (const auto &c : cases) {
        std::string bad = soq;
        // The middle frame is the one damaged, so that a picture on either side shows whether the
        // damage spread. The checksum must be renewed after the change, otherwise the checksum
        // test would reject the header before the field is looked at.
        c.damage(bad, frames[1]);
        rechecksum(bad, frames[1]);
        const run_result r = decode(bad);
        EXPECT_EQ(r.status, 1) << c.name;
        if (c.message) {
            EXPECT_NE(r.err.find(c.message), std::string::npos) << c.name << ": " << r.err;
        }
        const std::string out = slurp(path("out.yuv"));
        // Slice faults keep the frame; header faults drop just that frame.
        const bool kept = out.size() == raw.size();
        EXPECT_TRUE(kept || out == raw.substr(0, picture) + raw.substr(2 * picture)) << c.name;
        EXPECT_TRUE(out.substr(0, picture) == raw.substr(0, picture)) << c.name;
        // Picture 2 ends the output in both outcomes, whether two or three pictures were written.
        EXPECT_TRUE(out.substr(out.size() - picture) == raw.substr(2 * picture)) << c.name;
        if (!kept) {
            EXPECT_NE(r.err.find("Failed to decode frame.\n"), std::string::npos) << c.name;
        }
    }
}

TEST_F(BadInput, TruncatedFlippedAndOversizedContainers)
{
    // pictures counts the leading source pictures that must come out. Record 1 ends at frames[2] -
    // 4, where the length of record 2 begins, so cutting at frames[2] - 100 removes its last 96
    // bytes. The zero-length case inserts four zero bytes ahead of an intact record, which is why
    // all three pictures survive.
    struct {
        const char *name;
        std::string container;
        size_t pictures;
        const char *message;
    } cases[] = {
        {"cut in a length field", soq.substr(0, frames[1] - 2), 1,
         "Truncated record 1 in input.\n"},
        {"cut in a record", soq.substr(0, frames[2] - 100), 1, "Truncated record 1 in input.\n"},
        {"cut in the last record", soq.substr(0, soq.size() - 1), 2,
         "Truncated record 2 in input.\n"},
        {"length of 4 GiB",
         soq.substr(0, frames[1] - 4) + std::string("\xff\xff\xff\xf0", 4) +
             soq.substr(frames[1], 5000),
         1, "Truncated record 1 in input.\n"},
        {"zero length",
         soq.substr(0, frames[1] - 4) + std::string(4, '\0') + soq.substr(frames[1] - 4), 3,
         "[Container]: Damaged input: 4 bytes that hold no record were skipped before record "
         "1.\n"},
    };
    for (auto &c : cases) {
        const run_result r = decode(c.container);
        EXPECT_EQ(r.status, 1) << c.name;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.name << ": " << r.err;
        EXPECT_TRUE(slurp(path("out.yuv")) == raw.substr(0, c.pictures * picture)) << c.name;
    }

    // A flip in a frame header loses that frame; a flip in a slice is concealed and reported.
    std::string header = soq, slice = soq;
    // Neither flip is followed by rechecksum: the first is meant to fail the header checksum. The
    // second lands in slice data, and since concealment may change that picture, just the first
    // two are compared.
    header[frames[0] + 30] ^= 0x04;
    slice[frames[2] + 200] ^= 0x40;
    const run_result h = decode(header);
    EXPECT_EQ(h.status, 1);
    EXPECT_NE(h.err.find("[Decoder]: Sorvane header corrupt (CRC).\n"), std::string::npos);
    EXPECT_TRUE(slurp(path("out.yuv")) == raw.substr(picture));
    const run_result s = decode(slice);
    EXPECT_EQ(s.status, 1);
    EXPECT_NE(s.err.find("damaged slices"), std::string::npos) << s.err;
    EXPECT_TRUE(slurp(path("out.yuv")).substr(0, 2 * picture) == raw.substr(0, 2 * picture));
}

TEST_F(BadInput, DamagedFramingLosesNoFrame)
{
    // The length field sits in the four bytes before the frame.
    auto with_length = [&](size_t record, uint32_t length) {
        std::string s = soq;
        put32(s, frames[record] - 4, length);
        return s;
    };
    const uint32_t length1 = be32(soq, frames[1] - 4);
    // Flipping 0x10 in the low byte of the width turns 128 into 144. With the length of that
    // record also wrong and its header checksum failing, frame 1 is lost, but frame 2 must still
    // be found.
    std::string junk = soq, header_and_length = with_length(1, 0x7f7f7f7f);
    junk.insert(frames[2] - 4, std::string(24, '\xa5'));
    header_and_length[frames[1] + frame_layout::width + 3] ^= 0x10;
    // Unlike the truncated containers, these still hold the full record behind a wrong length, and
    // the expected messages show the size being taken from the frame header instead.
    const struct {
        const char *name;
        std::string container;
        std::vector<size_t> pictures; // the source pictures written, in order
        const char *message;
    } cases[] = {
        {"length of 4 GiB",
         with_length(1, 0xFFFFFFF0u),
         {0, 1, 2},
         "[Container]: Damaged input: record 1 says 4294967280 bytes, but its frame header says "},
        {"first length of 4 GiB", with_length(0, 0xFFFFFFF0u), {0, 1, 2}, "record 0 says"},
        {"length 5000 too long", with_length(1, length1 + 5000), {0, 1, 2}, "record 1 says"},
        {"length 8", with_length(1, 8), {0, 1, 2}, "record 1 says 8 bytes"},
        {"length 0", with_length(1, 0), {0, 1, 2}, "record 1 says 0 bytes"},
        {"junk before a record",
         junk,
         {0, 1, 2},
         "[Container]: Damaged input: 24 bytes that hold no record were skipped before record "
         "2.\n"},
        {"header and length",
         header_and_length,
         {0, 2},
         "[Decoder]: Sorvane header corrupt (CRC).\n"},
    };
    for (const auto &c : cases) {
        spit(path("bad.soq"), c.container);
        std::string want;
        for (size_t k : c.pictures)
            want += raw.substr(k * picture, picture);
        // Mapped from a file, and read from a pipe.
        const std::string decode = sorvane() + " decode -q -t 2 -o out.yuv -i ";
        // In a shell pipeline the status is that of the last command, so the expected 1 comes from
        // the decoder and not from cat.
        for (const std::string &command : {decode + "bad.soq", "cat bad.soq | " + decode + "-"}) {
            const run_result r = run(command);
            EXPECT_EQ(r.status, 1) << c.name;
            EXPECT_NE(r.err.find(c.message), std::string::npos) << c.name << ": " << r.err;
            EXPECT_TRUE(slurp(path("out.yuv")) == want) << c.name << ", " << command;
        }
    }
}

TEST_F(BadInput, MissingAndUnwritableFiles)
{
    // A directory can be opened but not read as a file, which is what the "." cases rely on, and
    // /proc does not let files be created. In the encode message the first dot is the file name
    // and the second ends the sentence.
    const struct {
        std::string args;
        const char *message;
    } cases[] = {
        {"decode -i nowhere.soq -o o.yuv", "Failed to open input file nowhere.soq.\n"},
        {"decode -i in.soq -o /proc/o.yuv", "Failed to open output file /proc/o.yuv.\n"},
        {"decode -i . -o o.yuv", "Didn't find SOQ video in input.\n"},
        {"encode -i . -o o.soq -s 128x64 -f yuv422p", "Failed to read input file ..\n"},
        {"gray -s 8x8 -F 1 -f yuv444p -o /proc/g.yuv", "Failed to open output file /proc/g.yuv.\n"},
        {"interleave -s 8x8 -f yuv444p -i nowhere -o x", "Failed to open input file nowhere.\n"},
    };
    for (const auto &c : cases) {
        const run_result r = run(sorvane() + " " + c.args);
        EXPECT_EQ(r.status, 1) << c.args;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args << ": " << r.err;
    }
}

} // namespace
