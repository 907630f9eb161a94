// The container reader on sound and damaged containers, given whole and in pieces.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "frame_layout.h"
#include "sorvane/container.h"
#include "sorvane/sorvane_format_common.h"
#include "sorvane/sorvane_format_encoder.h"

namespace
{

using bytes = std::vector<uint8_t>;

// The height is cut into 16 / 8 = 2 slices. The header size that the tests take from
// frame_layout::payload depends on this count, so the encoder options below use the same
// constants.
constexpr unsigned width = 64, height = 16, slice_height = 8, slices = height / slice_height;
constexpr size_t length_size = SORVANE_CONTAINER_LENGTH_SIZE;

// Frames of a 4:2:2 8-bit picture that changes from frame to frame, so that every frame has
// its own size and bytes.
std::vector<bytes> make_frames(unsigned count)
{
    sorvane_format_encoder_options o = sorvane_format_encoder_options_default();
    o.format = SORVANE_FMT_YCBCR8_BT709_422;
    o.width = width;
    o.height = height;
    o.precinct_samples = 32;
    o.decomposition_levels = 4;
    o.slice_height = slice_height;
    std::unique_ptr<sorvane_format_encoder, decltype(&sorvane_format_encoder_free)> enc(
        sorvane_format_encoder_new(&o), sorvane_format_encoder_free);
    EXPECT_TRUE(enc);
    std::vector<bytes> frames;
    bytes y(width * height), cb(width / 2 * height), cr(width / 2 * height);
    // A failed EXPECT_TRUE does not leave the function, so the loop tests enc itself. Without an
    // encoder the result is an empty vector.
    for (unsigned f = 0; f < count && enc; f++) {
        // The multiplication binds before the xor: for f = 0 and i = 8 the sample is 24 ^ 1 = 25.
        // The factor f + 3 is what makes the luma differ between frames.
        for (size_t i = 0; i < y.size(); i++)
            y[i] = static_cast<uint8_t>(i * (f + 3) ^ (i >> 3));
        for (size_t i = 0; i < cb.size(); i++) {
            cb[i] = static_cast<uint8_t>(i * 7 + f * 13);
            cr[i] = static_cast<uint8_t>(255 - i * (f + 1));
        }
        const uint8_t *planes[3] = {y.data(), cb.data(), cr.data()};
        const size_t strides[3] = {width, width / 2, width / 2};
        // Room for the picture uncompressed: 64 * 16 luma and twice 32 * 16 chroma samples make
        // 2048 bytes. The resize below then cuts the buffer to the count the encoder returned.
        bytes frame(width * height * 2);
        frame.resize(sorvane_format_encoder_process_frame(enc.get(), planes, strides, frame.data(),
                                                          frame.size()));
        // A frame must hold bytes beyond its header, otherwise the cases that cut or damage one
        // would have no payload to work on.
        EXPECT_GT(frame.size(), frame_layout::payload(slices));
        frames.push_back(frame);
    }
    return frames;
}

// Appends the length with its highest byte first: 0x01020304 becomes 01 02 03 04. length_set
// writes in the same order.
void put_length(bytes &out, uint32_t length)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<uint8_t>(length >> shift));
}

// The container and where each record starts in it.
struct container {
    bytes data;
    // Offsets of the length fields, not of the frames; a frame starts length_size later. They are
    // set once by make_container, so a case that inserts bytes must shift its expected places
    // itself.
    std::vector<size_t> records;
};

// Writes the magic, then for every frame its length and its bytes. With no frames the result is
// the magic alone.
container make_container(const std::vector<bytes> &frames)
{
    container c;
    const std::string_view magic = SORVANE_CONTAINER_MAGIC;
    c.data.assign(magic.begin(), magic.end());
    for (const bytes &f : frames) {
        c.records.push_back(c.data.size());
        put_length(c.data, static_cast<uint32_t>(f.size()));
        c.data.insert(c.data.end(), f.begin(), f.end());
    }
    return c;
}

// What a reading found: a frame (its place in the input) or bytes skipped as damage.
struct found {
    sorvane_container_step_kind kind;
    // For a frame, at is the offset of its first byte in the whole input, past the length field;
    // for a skip it is the first skipped byte.
    size_t at, size;
    // Damage flags joined by or; 0 means that nothing was wrong.
    unsigned damage;
    bool operator==(const found &) const = default;
};

std::ostream &operator<<(std::ostream &os, const found &f)
{
    return os << (f.kind == SORVANE_CONTAINER_FRAME ? "frame" : "skip") << " at " << f.at
              << " size " << f.size << " damage " << f.damage;
}

struct reading {
    std::vector<found> steps;
    bool ended = false, not_soq = false;
    // The most bytes the reader asked to have at once beyond what it had taken.
    size_t most_held = 0;
};

// Reads the whole input as a caller would that gets it piece by piece: piece bytes at a
// time, more only when the reader asks, and the end said only when the reader asks for more
// than there is, as a stream tells of its end. With piece 0, all at once, end and all.
reading read_all(const bytes &input, size_t piece)
{
    std::unique_ptr<sorvane_container_reader, decltype(&sorvane_container_reader_free)> r(
        sorvane_container_reader_new(SORVANE_CONTAINER_AT_MAGIC), sorvane_container_reader_free);
    reading out;
    // Both are offsets into the whole input: the reader has taken what lies before pos, and may
    // see what lies between pos and have.
    size_t pos = 0, have = piece ? std::min(piece, input.size()) : input.size();
    bool end_said = !piece;
    // The bound turns a reader that makes no progress into a failed test instead of one that
    // hangs.
    for (unsigned guard = 0; guard < 10000000; guard++) {
        sorvane_container_step s;
        const bool at_end = end_said && have == input.size();
        EXPECT_TRUE(
            sorvane_container_reader_next(r.get(), input.data() + pos, have - pos, at_end, &s));
        out.most_held = std::max(out.most_held, have - pos);
        switch (s.kind) {
        case SORVANE_CONTAINER_MORE:
            EXPECT_FALSE(at_end) << "asked for more at the end";
            // need counts from pos, not from the start of the input. A need no larger than what is
            // already there would have the caller ask again with the same bytes.
            EXPECT_GT(s.need, have - pos);
            if (at_end)
                return out;
            // This must come before have grows. The end is told only if everything had already
            // been given when the reader asked, so the last bytes are first seen without it.
            end_said = have == input.size();
            // Grows by a piece or up to what was asked, whichever is more, but not past the input.
            // With pos 100, have 107, piece 7 and need 50, have becomes max(114, 150) = 150.
            have = std::min(input.size(), std::max(have + piece, pos + s.need));
            break;
        case SORVANE_CONTAINER_FRAME:
            EXPECT_LE(s.frame_offset + s.frame_size, s.advance);
            // frame_offset counts from pos, so this must be stored before pos moves on. The fall
            // through gives frames the same checks on advance as skips.
            out.steps.push_back({s.kind, pos + s.frame_offset, s.frame_size, s.damage});
            [[fallthrough]];
        case SORVANE_CONTAINER_SKIP:
            EXPECT_GT(s.advance, 0u);
            EXPECT_LE(s.advance, have - pos);
            // A skip without damage, such as the magic, moves pos but leaves no entry, so the
            // expected lists need not name it.
            if (s.kind == SORVANE_CONTAINER_SKIP && s.damage) {
                // A run of skipped bytes may come in steps; they are one run.
                if (!out.steps.empty() && out.steps.back().kind == SORVANE_CONTAINER_SKIP &&
                    out.steps.back().at + out.steps.back().size == pos &&
                    out.steps.back().damage == s.damage)
                    out.steps.back().size += s.advance;
                else
                    out.steps.push_back({s.kind, pos, s.advance, s.damage});
            }
            // An advance of 0 would repeat the same call, and one past have would make have - pos
            // wrap around; hence the two checks above.
            pos += s.advance;
            break;
        case SORVANE_CONTAINER_END:
            EXPECT_TRUE(at_end);
            out.ended = true;
            return out;
        case SORVANE_CONTAINER_NOT_SOQ:
            out.not_soq = true;
            return out;
        }
    }
    ADD_FAILURE() << "the reader does not come to an end";
    return out;
}

// Enough records for the cases that damage numbers 3, 5 and 7 to have whole records on both sides.
constexpr unsigned count = 12;

struct damage_case {
    const char *name;
    // Damages the container; gives what a reading must find, in order.
    std::vector<found> (*apply)(container &c, const std::vector<bytes> &frames);
};

// What an undamaged container gives, worked out from the record offsets and frame sizes alone. As
// c.data is not looked at, a case may call this before or after it damages the bytes.
std::vector<found> sound(const container &c, const std::vector<bytes> &frames, size_t from = 0)
{
    std::vector<found> want;
    for (size_t k = from; k < frames.size(); k++)
        want.push_back({SORVANE_CONTAINER_FRAME, c.records[k] + length_size, frames[k].size(), 0});
    return want;
}

// Record 3's length field set to value; its frame and all others still found.
std::vector<found> length_set(container &c, const std::vector<bytes> &frames, uint32_t value)
{
    const size_t at = c.records[3];
    for (int i = 0; i < 4; i++)
        c.data[at + i] = static_cast<uint8_t>(value >> (24 - 8 * i));
    std::vector<found> want = sound(c, frames);
    // Only the flag changes: place and size stay those of the real frame, so the reader has to get
    // the size from somewhere other than the length field.
    want[3].damage = SORVANE_CONTAINER_DAMAGED_LENGTH;
    return want;
}

void flip_header_bit(container &c, size_t record)
{
    // Changes one bit of the frame's header and leaves the length field before it intact. Being an
    // xor, a second call would undo it.
    c.data[c.records[record] + length_size + frame_layout::width + 3] ^= 0x10;
}

// Each entry changes the container in place and returns the full list of steps expected from it.
// The names become part of the test names, so they must be unique and made of letters, digits and
// underscores.
const damage_case damage_cases[] = {
    {"sound", [](container &c, const std::vector<bytes> &f) { return sound(c, f); }},
    {"length_huge",
     [](container &c, const std::vector<bytes> &f) { return length_set(c, f, 0xFFFFFFF0u); }},
    {"length_plus_5000",
     [](container &c, const std::vector<bytes> &f) {
         return length_set(c, f, static_cast<uint32_t>(f[3].size() + 5000));
     }},
    {"length_8", [](container &c, const std::vector<bytes> &f) { return length_set(c, f, 8); }},
    {"length_0", [](container &c, const std::vector<bytes> &f) { return length_set(c, f, 0); }},
    {"junk_before_record_7",
     [](container &c, const std::vector<bytes> &f) {
         const bytes junk(24, 0xA5);
         // The junk goes in front of record 7's length field, so the reader meets it where it
         // expects a length.
         c.data.insert(c.data.begin() + static_cast<long>(c.records[7]), junk.begin(), junk.end());
         std::vector<found> want = sound(c, f);
         // c.records still holds the old offsets, so frames 7 to 11 are moved on by the 24 bytes
         // here. The skip itself starts at the old offset of record 7 and is listed before that
         // frame.
         for (size_t k = 7; k < f.size(); k++)
             want[k].at += junk.size();
         want.insert(want.begin() + 7, {SORVANE_CONTAINER_SKIP, c.records[7], junk.size(),
                                        SORVANE_CONTAINER_DAMAGED_JUNK});
         return want;
     }},
    {"first_length_huge",
     [](container &c, const std::vector<bytes> &f) {
         std::memset(&c.data[c.records[0]], 0xFF, 4);
         std::vector<found> want = sound(c, f);
         want[0].damage = SORVANE_CONTAINER_DAMAGED_LENGTH;
         return want;
     }},
    {"last_length_huge",
     [](container &c, const std::vector<bytes> &f) {
         // No record follows the last one, so the frame's end cannot be confirmed by a next
         // record.
         std::memset(&c.data[c.records[count - 1]], 0xFF, 4);
         std::vector<found> want = sound(c, f);
         want.back().damage = SORVANE_CONTAINER_DAMAGED_LENGTH;
         return want;
     }},
    {"length_skips_a_record",
     [](container &c, const std::vector<bytes> &f) {
         // The false length ends exactly where record 5 starts. With frames of 500 and 600 bytes
         // it is 1104, and a reader that trusted it would land on a good record and lose frame 4
         // unnoticed.
         return length_set(c, f, static_cast<uint32_t>(f[3].size() + 4 + f[4].size()));
     }},
    {"header_bit",
     [](container &c, const std::vector<bytes> &f) {
         flip_header_bit(c, 5);
         std::vector<found> want = sound(c, f);
         // The length field is still right, so the frame is expected at its full size, marked as
         // having a damaged header.
         want[5].damage = SORVANE_CONTAINER_DAMAGED_HEADER;
         return want;
     }},
    {"header_bit_and_length",
     [](container &c, const std::vector<bytes> &f) {
         flip_header_bit(c, 5);
         std::memset(&c.data[c.records[5]], 0x7F, 4);
         std::vector<found> want = sound(c, f);
         // Neither the header nor the length tells the size now, yet the full size is expected:
         // the frame's end must be found from record 6 behind it.
         want[5].damage = SORVANE_CONTAINER_DAMAGED_HEADER | SORVANE_CONTAINER_DAMAGED_LENGTH;
         return want;
     }},
    {"last_header_bit_and_length",
     [](container &c, const std::vector<bytes> &f) {
         flip_header_bit(c, count - 1);
         std::memset(&c.data[c.records[count - 1]], 0x7F, 4);
         std::vector<found> want = sound(c, f);
         // As for record 5, but with no later record to mark the end. The frame runs to the end of
         // the input and is reported as cut, in place of the length flag.
         want.back().damage = SORVANE_CONTAINER_DAMAGED_HEADER | SORVANE_CONTAINER_DAMAGED_CUT;
         return want;
     }},
    {"cut_in_the_last_frame",
     [](container &c, const std::vector<bytes> &f) {
         c.data.resize(c.data.size() - 10);
         std::vector<found> want = sound(c, f);
         want.back().size -= 10;
         want.back().damage = SORVANE_CONTAINER_DAMAGED_CUT;
         return want;
     }},
    {"cut_in_the_last_header",
     [](container &c, const std::vector<bytes> &f) {
         // Keeps just the first slice_table bytes of the last frame, so its header is incomplete
         // and the expected size is what remains.
         c.data.resize(c.records.back() + length_size + frame_layout::slice_table);
         std::vector<found> want = sound(c, f);
         want.back().size = frame_layout::slice_table;
         want.back().damage = SORVANE_CONTAINER_DAMAGED_CUT;
         return want;
     }},
    {"cut_in_a_length",
     [](container &c, const std::vector<bytes> &f) {
         std::vector<found> want = sound(c, f);
         // Two bytes are too few for a length field. They are expected as a skip marked cut, not
         // as junk.
         c.data.resize(c.data.size() + 2, 0);
         want.push_back(
             {SORVANE_CONTAINER_SKIP, c.data.size() - 2, 2, SORVANE_CONTAINER_DAMAGED_CUT});
         return want;
     }},
    {"trailing_junk",
     [](container &c, const std::vector<bytes> &f) {
         std::vector<found> want = sound(c, f);
         // Taken before the resize, since it is where the junk starts. The reader may skip the
         // 1000 bytes in several steps; read_all joins them into one entry.
         const size_t at = c.data.size();
         c.data.resize(at + 1000, 0x33);
         want.push_back({SORVANE_CONTAINER_SKIP, at, 1000, SORVANE_CONTAINER_DAMAGED_JUNK});
         return want;
     }},
};

// Found by GoogleTest when it prints the parameter; without it the struct would be shown as raw
// bytes.
void PrintTo(const damage_case &c, std::ostream *os)
{
    *os << c.name;
}

class ContainerDamage : public testing::TestWithParam<damage_case>
{
};

TEST_P(ContainerDamage, FindsEveryFrameWholeOrInPieces)
{
    const std::vector<bytes> frames = make_frames(count);
    container c = make_container(frames);
    // The damage must be done before reading, and the container is built anew for each case, so no
    // case sees another's damage.
    const std::vector<found> want = GetParam().apply(c, frames);
    // Piece 0 gives everything at once with the end told; the others also test that the steps
    // found do not depend on where the input is split.
    for (size_t piece : {size_t{0}, size_t{1}, size_t{7}, size_t{333}, size_t{4096}}) {
        SCOPED_TRACE("piece " + std::to_string(piece));
        const reading got = read_all(c.data, piece);
        EXPECT_TRUE(got.ended);
        EXPECT_EQ(got.steps, want);
        if (piece) {
            // Never more held than a frame and the start of the next, whatever a length says.
            size_t largest = 0;
            for (const bytes &f : frames)
                largest = std::max(largest, f.size());
            // The piece is added because have grows by at least that much on a request, even if
            // the reader needs less. With piece 0 the whole input is held, so the bound is not
            // checked.
            EXPECT_LE(got.most_held, 2 * largest + piece + 64);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Container, ContainerDamage, testing::ValuesIn(damage_cases),
                         [](const testing::TestParamInfo<damage_case> &i) {
                             return std::string(i.param.name);
                         });

TEST(ContainerReader, TellsAContainerFromOtherInput)
{
    // Input shorter than the magic is refused once the end is known, while the magic alone is a
    // container with no records and ends normally.
    struct {
        std::string input;
        bool not_soq, ended;
    } cases[] = {
        {"", true, false},     {"SOQ", true, false},          {"SOQ2....", true, false},
        {"SOQ1", false, true}, {"RIFF\0\0\0\0", true, false},
    };
    for (const auto &c : cases) {
        for (size_t piece : {size_t{0}, size_t{1}}) {
            const reading got = read_all(bytes(c.input.begin(), c.input.end()), piece);
            EXPECT_EQ(got.not_soq, c.not_soq) << c.input;
            EXPECT_EQ(got.ended, c.ended) << c.input;
            EXPECT_TRUE(got.steps.empty());
        }
    }
}

TEST(ContainerReader, ReadsFromAnyByteAfterASeek)
{
    const std::vector<bytes> frames = make_frames(4);
    const container c = make_container(frames);
    std::unique_ptr<sorvane_container_reader, decltype(&sorvane_container_reader_free)> r(
        sorvane_container_reader_new(SORVANE_CONTAINER_ANYWHERE), sorvane_container_reader_free);
    // From inside frame 1: its rest is skipped as no damage, and frame 2 is the first found.
    size_t pos = c.records[1] + 100;
    sorvane_container_step s;
    // The rest of the input is given with the end told, so the reader has all it needs to find the
    // next record without asking for more.
    ASSERT_TRUE(
        sorvane_container_reader_next(r.get(), &c.data[pos], c.data.size() - pos, true, &s));
    EXPECT_EQ(s.kind, SORVANE_CONTAINER_SKIP);
    EXPECT_EQ(s.damage, 0u);
    // The skip must stop at record 2's length field, not at its frame, so that the next call can
    // read a whole record.
    EXPECT_EQ(pos + s.advance, c.records[2]);
    pos += s.advance;
    ASSERT_TRUE(
        sorvane_container_reader_next(r.get(), &c.data[pos], c.data.size() - pos, true, &s));
    EXPECT_EQ(s.kind, SORVANE_CONTAINER_FRAME);
    EXPECT_EQ(s.damage, 0u);
    EXPECT_EQ(s.frame_size, frames[2].size());
    // From the very start the magic is no frame either.
    sorvane_container_reader_reset(r.get(), SORVANE_CONTAINER_ANYWHERE);
    // After the reset the reader starts anew on other data. records[0] equals the size of the
    // magic, so exactly the magic is skipped.
    ASSERT_TRUE(sorvane_container_reader_next(r.get(), c.data.data(), c.data.size(), true, &s));
    EXPECT_EQ(s.kind, SORVANE_CONTAINER_SKIP);
    EXPECT_EQ(s.advance, c.records[0]);
    EXPECT_EQ(s.damage, 0u);
}

TEST(ContainerReader, FrameLengthComesFromTheCheckedHeader)
{
    const bytes f = make_frames(1)[0];
    EXPECT_EQ(sorvane_container_frame_length(f.data(), f.size()), f.size());
    // The header alone is enough; a byte less of it is not.
    const size_t header = frame_layout::payload(slices);
    EXPECT_EQ(sorvane_container_frame_length(f.data(), header), f.size());
    // 0 stands for no length known, here and for the damaged header below.
    EXPECT_EQ(sorvane_container_frame_length(f.data(), header - 1), 0u);
    bytes damaged = f;
    // One changed bit in the size of slice 0 must give 0, not a slightly different length: the
    // header is checked before its sizes are used.
    damaged[frame_layout::slice_size(0) + 3] ^= 1;
    EXPECT_EQ(sorvane_container_frame_length(damaged.data(), damaged.size()), 0u);
    EXPECT_EQ(sorvane_container_frame_length(nullptr, 0), 0u);
}

TEST(ContainerReader, DescribesWhatItFound)
{
    sorvane_container_step s;
    std::memset(&s, 0, sizeof(s));
    char text[200];
    // With no damage there is nothing to describe: the text is empty but still terminated.
    EXPECT_EQ(sorvane_container_describe(&s, text, sizeof(text)), 0u);
    EXPECT_STREQ(text, "");
    s.kind = SORVANE_CONTAINER_FRAME;
    s.record = 3;
    s.length = 0xFFFFFFF0u;
    s.header_length = 1234;
    s.frame_size = 1234;
    s.damage = SORVANE_CONTAINER_DAMAGED_LENGTH;
    const size_t n = sorvane_container_describe(&s, text, sizeof(text));
    // The count leaves out the terminating zero, as strlen does.
    EXPECT_EQ(n, std::strlen(text));
    EXPECT_NE(std::string(text).find("record 3"), std::string::npos) << text;
    // 0xFFFFFFF0 in decimal; the text must show the length as unsigned.
    EXPECT_NE(std::string(text).find("4294967280"), std::string::npos) << text;
    // Cut to fit, the count still that of the whole text.
    char small[8];
    EXPECT_EQ(sorvane_container_describe(&s, small, sizeof(small)), n);
    // Seven characters and the terminating zero fill the 8 bytes. As the count is that of the
    // whole text, a caller can learn the size first with a null buffer of size 0, as below.
    EXPECT_EQ(std::strlen(small), sizeof(small) - 1);
    EXPECT_EQ(sorvane_container_describe(&s, nullptr, 0), n);
}

TEST(ContainerReader, RefusesBadArguments)
{
    sorvane_container_step s;
    EXPECT_FALSE(sorvane_container_reader_next(nullptr, nullptr, 0, true, &s));
    std::unique_ptr<sorvane_container_reader, decltype(&sorvane_container_reader_free)> r(
        sorvane_container_reader_new(SORVANE_CONTAINER_AT_RECORD), sorvane_container_reader_free);
    // Null data is refused only together with a size; with size 0 it is accepted as empty input
    // below.
    EXPECT_FALSE(sorvane_container_reader_next(r.get(), nullptr, 4, true, &s));
    EXPECT_FALSE(sorvane_container_reader_next(r.get(), nullptr, 0, true, nullptr));
    // The refused calls must leave the reader usable. It starts at a record, so no magic is
    // expected and empty input is a plain end, unlike with a start at the magic.
    ASSERT_TRUE(sorvane_container_reader_next(r.get(), nullptr, 0, true, &s));
    EXPECT_EQ(s.kind, SORVANE_CONTAINER_END);
    // Freeing null must do nothing.
    sorvane_container_reader_free(nullptr);
}

} // namespace
