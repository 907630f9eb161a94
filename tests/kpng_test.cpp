/*
 * Tests the kpng PNG reader and writer against libpng, the pngcheck tool and files assembled byte
 * by byte. Reader tests load a file into three pixel layouts at once and compare them with values
 * computed from libpng's raw samples, or compare the error numbers in the log with a table. Writer
 * tests build the input pixels and the expected PNG rows side by side, save, then inspect chunks,
 * filter bytes and samples. The allocation tests route the library's memory through hooks with
 * shared static counters, which have to be reset before each load or save under test.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "file_util.h"
#include "png_util.h"
#include "sorvane/kpng.h"
#include "sorvane/memory.h"
#include "test_util.h"
#include "testdata_skip.h"

namespace
{

using sorvane_test::log_capture;
using sorvane_test::png_raw;
using sorvane_test::temp_dir;

// The "[KPNG]: Error in line %d." numbers logged, in order.
std::vector<int> error_lines(const log_capture &log)
{
    // Entries of another level or wording are passed over, so an empty result proves only that no
    // numbered message was logged.
    std::vector<int> lines;
    for (const auto &e : log.entries) {
        int n;
        if (e.level == SORVANE_LOG_INFO &&
            std::sscanf(e.text.c_str(), "[KPNG]: Error in line %d.", &n) == 1)
            lines.push_back(n);
    }
    return lines;
}

// Pixels of one file in the three layouts the reader makes.
struct loaded {
    // Result of the ARGB8 load; load_all only checks that the other two loads agree with it.
    bool ok = false;
    uint32_t width = 0, height = 0;
    // ARGB8 and ARGB16 hold alpha in the highest bits and blue in the lowest. A2BGR10 is the other
    // way round for colours: red in the lowest ten bits, blue above green.
    std::vector<uint32_t> argb8;
    std::vector<uint64_t> argb16;
    std::vector<uint32_t> a2bgr10;
    std::vector<int> errors; // logged by the ARGB8 load
};

// Runs one loader and copies its buffer into a vector, so that callers deal with plain vectors and
// never own library memory.
template <typename T>
bool load_one(bool (*fn)(const char *, T **, uint32_t *, uint32_t *), const std::string &path,
              std::vector<T> &out, uint32_t &w, uint32_t &h)
{
    // A non-null junk pointer makes the check below meaningful: the loader itself has to set it to
    // null when it fails.
    T *px = reinterpret_cast<T *>(uintptr_t{1});
    w = h = 7;
    const bool ok = fn(path.c_str(), &px, &w, &h);
    if (!ok) {
        EXPECT_EQ(px, nullptr) << path;
        return false;
    }
    // Widened before multiplying, since a 32-bit product could wrap: 65536 x 65536 would give 0.
    out.assign(px, px + size_t{w} * h);
    // This release goes past tracking_allocator::do_free. A successful load made through here
    // while the hooks are set would leave its block listed in live, so such tests free their
    // pixels themselves.
    sorvane_free(px);
    return true;
}

// The ARGB8 load supplies the result flag, the size and the errors. The other two loads run on the
// same file and have to succeed or fail with it.
loaded load_all(const std::string &path)
{
    loaded r;
    uint32_t w, h;
    log_capture log;
    r.ok = load_one(sorvane_kpng_load_image_argb, path, r.argb8, r.width, r.height);
    // Taken before the other two loads run; otherwise a refused file would list its numbers once
    // for each load.
    r.errors = error_lines(log);
    // These sizes land in scratch variables, so a wrong one shows up only as a wrong pixel count
    // when a test compares the vectors.
    const bool ok16 = load_one(sorvane_kpng_load_image_argb16, path, r.argb16, w, h);
    const bool ok10 = load_one(sorvane_kpng_load_image_a2bgr10, path, r.a2bgr10, w, h);
    EXPECT_EQ(ok16, r.ok) << path;
    EXPECT_EQ(ok10, r.ok) << path;
    return r;
}

// Samples per pixel by PNG colour type: RGB has three, grey with alpha two, RGBA four. Grey and
// palette images have one.
uint32_t channel_count(int color_type)
{
    return color_type == 2 ? 3 : color_type == 4 ? 2 : color_type == 6 ? 4 : 1;
}

// What the layouts must hold for libpng's samples: 16-bit values by bit replication,
// 8-bit values from the top byte, 10-bit values from the top ten bits of the 16-bit one.
void expected_from_libpng(const png_raw &raw, loaded &e)
{
    const int d = raw.depth;
    const uint32_t maxv = (1u << d) - 1, channels = channel_count(raw.color_type);
    // Scaling equals repeating the bits because 65535 is a multiple of 2^d - 1 at depths 1, 2, 4
    // and 8. A 4-bit 3 gives 3 * 65535 / 15 = 0x3333, and an 8-bit 0xAB gives 0xABAB.
    auto s16 = [&](uint32_t s) { return d == 16 ? s : s * 65535u / maxv; };
    // At depth 16 the low byte is dropped without rounding, so 0x12FF becomes 0x12. Below that 255
    // is a multiple of maxv too: a 2-bit 1 becomes 85, which is 0x55.
    auto s8 = [&](uint32_t s) { return d == 16 ? s >> 8 : s * 255u / maxv; };
    e.width = raw.width;
    e.height = raw.height;
    for (uint32_t y = 0; y < raw.height; y++) {
        for (uint32_t x = 0; x < raw.width; x++) {
            uint32_t s[4];
            // Samples are numbered across the whole row: pixel 5 of an RGB row starts at sample
            // 15. Unpacking depths below 8 is left to raw_sample.
            for (uint32_t c = 0; c < channels; c++)
                s[c] = sorvane_test::raw_sample(raw.rows[y], size_t{x} * channels + c, d);
            uint32_t r8, g8, b8, a8, r16, g16, b16, a16;
            switch (raw.color_type) {
            case 3: {
                // An index with no palette entry counts as black. Its alpha is 0 in ARGB8 only;
                // the 16-bit alpha below stays 0xFFFF, so the same pixel is transparent in one
                // layout and opaque in the other two.
                const bool set = s[0] < raw.palette.size();
                const png_color p = set ? raw.palette[s[0]] : png_color{0, 0, 0};
                r8 = p.red, g8 = p.green, b8 = p.blue, a8 = set ? 0xFF : 0;
                // Multiplying by 257 writes the byte twice: 0x46 becomes 0x4646.
                r16 = r8 * 257, g16 = g8 * 257, b16 = b8 * 257, a16 = 0xFFFF;
                break;
            }
            case 0:
            case 4:
                r8 = g8 = b8 = s8(s[0]);
                r16 = g16 = b16 = s16(s[0]);
                // Alpha comes only from an alpha channel. Colour types without one are expected to
                // be opaque, with no transparency key taken into account.
                a8 = raw.color_type == 4 ? s8(s[1]) : 0xFF;
                a16 = raw.color_type == 4 ? s16(s[1]) : 0xFFFF;
                break;
            default:
                r8 = s8(s[0]), g8 = s8(s[1]), b8 = s8(s[2]);
                r16 = s16(s[0]), g16 = s16(s[1]), b16 = s16(s[2]);
                a8 = raw.color_type == 6 ? s8(s[3]) : 0xFF;
                a16 = raw.color_type == 6 ? s16(s[3]) : 0xFFFF;
                break;
            }
            e.argb8.push_back(a8 << 24 | r8 << 16 | g8 << 8 | b8);
            e.argb16.push_back(uint64_t{a16} << 48 | uint64_t{r16} << 32 | uint64_t{g16} << 16 |
                               b16);
            // Each colour keeps its top ten bits, so 0xABAB becomes 0x2AE. The two alpha bits are
            // 3 whatever the source alpha was, which means this layout says nothing about
            // transparency.
            e.a2bgr10.push_back((r16 >> 6) | (g16 >> 6) << 10 | (b16 >> 6) << 20 | 3u << 30);
        }
    }
}

// Stops at the first differing pixel and names its position: index 70 at width 32 is (6, 2). The
// assertions leave this helper only, so a caller that compares several layouts still goes on to
// the next one.
template <typename T>
void expect_same_pixels(const std::vector<T> &got, const std::vector<T> &want, uint32_t width,
                        const char *layout)
{
    // Has to come first, because the loop indexes both vectors by the length of one.
    ASSERT_EQ(got.size(), want.size()) << layout;
    for (size_t i = 0; i < got.size(); i++)
        ASSERT_EQ(got[i], want[i]) << layout << " pixel (" << i % width << ", " << i / width << ")";
}

// Lists the suite's .png files, split by the leading x that marks the corrupt ones.
std::vector<std::string> suite_files(bool corrupt)
{
    std::vector<std::string> names;
    // With an error code the iterator comes out empty for a missing folder instead of throwing.
    // That matters because the list is also made while tests are registered, before any test could
    // report the exception.
    std::error_code ec;
    for (const auto &entry :
         std::filesystem::directory_iterator(sorvane_test::testdata("pngsuite"), ec)) {
        const std::string name = entry.path().filename().string();
        if (entry.path().extension() == ".png" && (name[0] == 'x') == corrupt)
            names.push_back(name);
    }
    // Directory order is unspecified. Sorting keeps the test order stable and lets the corrupt
    // names be compared directly with corrupt_cases.
    std::sort(names.begin(), names.end());
    return names;
}

// ---------------------------------------------------------------- PngSuite

class PngSuiteFile : public ::testing::TestWithParam<std::string>
{
};

// Libpng reads the file first and its samples are turned into the three layouts. The reader then
// has to match each of them and log no numbered error.
TEST_P(PngSuiteFile, LoadsAsLibpngReadsIt)
{
    const std::string path = sorvane_test::testdata("pngsuite/" + GetParam());
    png_raw raw;
    std::string error;
    ASSERT_TRUE(sorvane_test::libpng_read(path, raw, error)) << error;
    loaded want;
    expected_from_libpng(raw, want);
    const loaded got = load_all(path);
    ASSERT_TRUE(got.ok);
    EXPECT_TRUE(got.errors.empty());
    // Sizes are compared before pixels, because a 4 x 8 image read as 8 x 4 would have the right
    // number of pixels.
    ASSERT_EQ(got.width, want.width);
    ASSERT_EQ(got.height, want.height);
    expect_same_pixels(got.argb8, want.argb8, got.width, "ARGB8");
    expect_same_pixels(got.argb16, want.argb16, got.width, "ARGB16");
    expect_same_pixels(got.a2bgr10, want.a2bgr10, got.width, "A2BGR10");
}

// GoogleTest accepts only letters, digits and underscores in these names, so the name stops at the
// first dot: basn0g01.png becomes basn0g01. Two files alike up to that dot would clash.
std::string param_name(const ::testing::TestParamInfo<std::string> &info)
{
    return info.param.substr(0, info.param.find('.'));
}

INSTANTIATE_TEST_SUITE_P(Valid, PngSuiteFile, ::testing::ValuesIn(suite_files(false)), param_name);
// Without the test data folder there are no files to list; DirectoryHoldsTheSuite says so.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(PngSuiteFile);

// A folder that is there but half empty would merely shrink the parameterized tests above. These
// lower bounds turn that into a failure.
TEST(PngSuite, DirectoryHoldsTheSuite)
{
    SORVANE_SKIP_WITHOUT_TESTDATA(SORVANE_TESTDATA_DIR);
    EXPECT_GE(suite_files(false).size(), 150u) << "PngSuite not found in " SORVANE_TESTDATA_DIR;
    EXPECT_GE(suite_files(true).size(), 14u);
}

// What each corrupt file breaks and how the reader answers. The two CRC files break only
// a checksum, which this reader does not verify: they load, to the pixels of the intact file.
struct corrupt_case {
    const char *file;
    std::vector<int> errors; // empty: loads
    // Has to be set in each row without errors, since the test appends it to a std::string and a
    // null pointer cannot be appended.
    const char *intact;      // the file it equals when it loads
};

// Errors are listed in the order logged. A refused header field logs its own number and then 992,
// so depth 0 gives 196 and 992. Rows have to stay sorted by file name, as the test compares their
// order with the sorted folder listing.
const corrupt_case corrupt_cases[] = {
    {"xc1n0g08.png", {231, 992}, nullptr}, // colour type 1
    {"xc9n2c08.png", {231, 992}, nullptr}, // colour type 9
    {"xcrn0g04.png", {967}, nullptr},      // signature bytes converted
    {"xcsn0g01.png", {}, "basn0g01.png"},  // IDAT CRC only
    {"xd0n2c08.png", {196, 992}, nullptr}, // depth 0
    {"xd3n2c08.png", {196, 992}, nullptr}, // depth 3
    {"xd9n2c08.png", {196, 992}, nullptr}, // depth 99
    {"xdtn0g01.png", {1022}, nullptr},     // IEND with no IDAT before it
    {"xhdn0g08.png", {}, "basn0g08.png"},  // IHDR CRC only
    {"xlfn0g04.png", {967}, nullptr},      // signature bytes converted
    {"xs1n0g01.png", {967}, nullptr},      // signature byte 1
    {"xs2n0g01.png", {967}, nullptr},      // signature byte 2
    {"xs4n0g01.png", {967}, nullptr},      // signature byte 4
    {"xs7n0g01.png", {967}, nullptr},      // signature byte 7
};

// Walks the table, expecting either the exact error list or the pixels of the intact file, and
// collects the names to prove that the table covers the folder.
TEST(PngSuite, CorruptFilesAreRefusedWithTheirNumber)
{
    SORVANE_SKIP_WITHOUT_TESTDATA(SORVANE_TESTDATA_DIR);
    std::vector<std::string> listed;
    for (const auto &c : corrupt_cases) {
        SCOPED_TRACE(c.file);
        listed.push_back(c.file);
        const loaded got = load_all(sorvane_test::testdata(std::string("pngsuite/") + c.file));
        if (c.errors.empty()) {
            ASSERT_TRUE(got.ok);
            const loaded intact =
                load_all(sorvane_test::testdata(std::string("pngsuite/") + c.intact));
            // ARGB16 alone is compared because it keeps every bit of the samples.
            EXPECT_EQ(got.argb16, intact.argb16);
        } else {
            EXPECT_FALSE(got.ok);
            EXPECT_EQ(got.errors, c.errors);
        }
    }
    // Every corrupt file of the suite has its row in the table.
    EXPECT_EQ(suite_files(true), listed);
}

// Each basi file holds the same picture as the basn file with the same ending, so basi0g01.png is
// checked against basn0g01.png. This test needs no libpng.
TEST(PngSuite, InterlacedFilesEqualTheirPlainTwins)
{
    SORVANE_SKIP_WITHOUT_TESTDATA(SORVANE_TESTDATA_DIR);
    int pairs = 0;
    for (const std::string &name : suite_files(false)) {
        // Searching backwards from position 0 can match only at the start, which makes this a
        // prefix test.
        if (name.rfind("basi", 0) != 0)
            continue;
        SCOPED_TRACE(name);
        const loaded adam7 = load_all(sorvane_test::testdata("pngsuite/" + name));
        const loaded plain = load_all(sorvane_test::testdata("pngsuite/basn" + name.substr(4)));
        ASSERT_TRUE(adam7.ok && plain.ok);
        EXPECT_EQ(adam7.argb16, plain.argb16);
        EXPECT_EQ(adam7.argb8, plain.argb8);
        pairs++;
    }
    // One pair for each valid mix of colour type and depth: 5 grey, 2 RGB, 4 palette, 2 grey-alpha
    // and 2 RGBA. The exact count also fails if the loop found no files.
    EXPECT_EQ(pairs, 15);
}

// ---------------------------------------------------------------- crafted files

std::vector<uint8_t> be32v(uint32_t v)
{
    // PNG stores integers with the high byte first: 45455 becomes 00 00 B1 8F.
    return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}

// Each png_file starts from its own copy, so a case can cut or alter these bytes without touching
// the others.
const std::vector<uint8_t> signature = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

// A file assembled chunk by chunk; bytes may be cut off or appended raw.
struct png_file {
    std::vector<uint8_t> bytes = signature;

    // Appends the length, the four type letters, the data and the checksum. The length counts the
    // data alone. It returns the object itself so that calls can be chained, and type needs at
    // least four characters.
    png_file &chunk(const char *type, const std::vector<uint8_t> &data, bool good_crc = true)
    {
        const std::vector<uint8_t> len = be32v(static_cast<uint32_t>(data.size()));
        bytes.insert(bytes.end(), len.begin(), len.end());
        // The checksum covers type and data but not the length, so its start is marked after the
        // length has been written.
        const size_t start = bytes.size();
        bytes.insert(bytes.end(), type, type + 4);
        bytes.insert(bytes.end(), data.begin(), data.end());
        uint32_t crc = static_cast<uint32_t>(crc32(0L, &bytes[start], bytes.size() - start));
        // The complement differs from the right value in every bit, so it can never be correct by
        // chance.
        if (!good_crc)
            crc = ~crc;
        const std::vector<uint8_t> c = be32v(crc);
        bytes.insert(bytes.end(), c.begin(), c.end());
        return *this;
    }
    // Adds bytes without length or checksum, which is how the cases build chunks that are
    // incomplete or lie about their size.
    png_file &raw(const std::vector<uint8_t> &data)
    {
        bytes.insert(bytes.end(), data.begin(), data.end());
        return *this;
    }
    // The last four bytes after a chunk are its checksum, so cutting 6 from an IHDR file leaves 11
    // of its 13 data bytes. n must not exceed the current size, or the subtraction wraps.
    png_file &cut(size_t n)
    {
        bytes.resize(bytes.size() - n);
        return *this;
    }
};

// Builds the 13 data bytes of an IHDR chunk without checking them, since many cases need bad
// values.
std::vector<uint8_t> ihdr(uint32_t w, uint32_t h, uint8_t depth, uint8_t color_type,
                          uint8_t interlace = 0, uint8_t compression = 0)
{
    std::vector<uint8_t> d = be32v(w);
    const std::vector<uint8_t> hh = be32v(h);
    d.insert(d.end(), hh.begin(), hh.end());
    // The file order is depth, colour type, compression, filter method, interlace. The parameters
    // take interlace before compression, so a call that sets the latter has to pass both.
    d.insert(d.end(), {depth, color_type, compression, 0, interlace});
    return d;
}

// A 2 x 2 8-bit grey image, grey values 1, 2, 3, 4, filters None and Sub.
const std::vector<uint8_t> grey_rows = {0, 1, 2, 1, 3, 1};
// Has to stay below grey_rows: objects in one source file are initialised in order of definition,
// and this one reads that vector at start-up.
const std::vector<uint8_t> grey_idat = sorvane_test::zlib_compress(grey_rows);
// The second row is stored as filter 1, then 3 and 1. Sub adds the pixel to the left, giving 3 and
// 3 + 1 = 4. Each grey is repeated in red, green and blue under alpha 0xFF.
const std::vector<uint32_t> grey_argb8 = {0xFF010101, 0xFF020202, 0xFF030303, 0xFF040404};
// Three entries of three bytes, so index 3 is the first one without a colour.
const std::vector<uint8_t> plte3 = {10, 20, 30, 40, 50, 60, 70, 80, 90};

// The chunk call returns a reference into a temporary. Returning by value copies the file out
// before that temporary ends, and each case gets a fresh one to extend.
png_file grey_head()
{
    return png_file().chunk("IHDR", ihdr(2, 2, 8, 0));
}

png_file grey_image()
{
    return grey_head().chunk("IDAT", grey_idat).chunk("IEND", {});
}

// One row of the chunk table. The file is built only when the loop calls make, so the name is
// already in the trace if a step fails.
struct crafted {
    const char *name;
    std::function<png_file()> make;
    std::vector<int> errors; // empty: loads as the 2 x 2 grey image
};

// The loaders take a path, so the bytes go through a file. The folder object has to live until
// load_all has finished all three loads.
loaded load_bytes(const std::vector<uint8_t> &bytes)
{
    temp_dir dir;
    sorvane_test::write_bytes(dir.file("f.png"), bytes);
    return load_all(dir.file("f.png"));
}

// Most rows break a single rule and list every number that has to be logged for it. The rows at
// the end pin what the reader accepts, and have to give the 2 x 2 grey image.
TEST(KpngReader, ChunkRulesAndTheirErrorNumbers)
{
    // One complete row of the two that the image needs.
    const std::vector<uint8_t> short_rows = sorvane_test::zlib_compress({0, 1, 2});
    // Nine bytes where two rows of one filter byte and two pixels take six.
    const std::vector<uint8_t> long_rows = sorvane_test::zlib_compress({0, 1, 2, 1, 3, 1, 0, 0, 0});
    // A zlib stream ends with a four-byte checksum, so removing five bytes also takes the last
    // byte of the compressed data.
    std::vector<uint8_t> cut_stream = grey_idat;
    cut_stream.resize(cut_stream.size() - 5);
    const crafted cases[] = {
        {"signature cut short", [] { return png_file().cut(3); }, {964}},
        {"signature wrong",
         [] {
             png_file f = grey_image();
             f.bytes[3] = 'g';
             return f;
         },
         {967}},
        {"chunk header cut",
         [] {
             // Three bytes, where a chunk header takes eight: four of length and four of type.
             return png_file().raw({0, 0, 0});
         },
         {974}},
        {"unknown chunk runs past the end",
         [] {
             // The length announces 100 data bytes but only three follow. The type is one the
             // reader would skip, so skipping has to respect the end of the file as well.
             return grey_head().raw(be32v(100)).raw({'t', 'E', 'X', 't', 1, 2, 3});
         },
         {981}},
        {"IHDR twice", [] { return grey_head().chunk("IHDR", ihdr(2, 2, 8, 0)); }, {989}},
        {"IHDR after IDAT",
         [] { return grey_head().chunk("IDAT", grey_idat).chunk("IHDR", ihdr(2, 2, 8, 0)); },
         {989}},
        {"IHDR of 12 bytes",
         [] {
             // The chunk states a length of 12 and its checksum fits, so nothing but the missing
             // byte can be the reason for refusal.
             std::vector<uint8_t> d = ihdr(2, 2, 8, 0);
             d.pop_back();
             return png_file().chunk("IHDR", d);
         },
         {180, 992}},
        {"IHDR cut", [] { return grey_head().cut(6); }, {992}},
        {"zero width", [] { return png_file().chunk("IHDR", ihdr(0, 2, 8, 0)); }, {191, 992}},
        {"zero height", [] { return png_file().chunk("IHDR", ihdr(2, 0, 8, 0)); }, {191, 992}},
        {"RGB of depth 4", [] { return png_file().chunk("IHDR", ihdr(2, 2, 4, 2)); }, {196, 992}},
        {"grey-alpha of depth 2",
         [] { return png_file().chunk("IHDR", ihdr(2, 2, 2, 4)); },
         {196, 992}},
        {"RGBA of depth 1", [] { return png_file().chunk("IHDR", ihdr(2, 2, 1, 6)); }, {196, 992}},
        {"grey of depth 3", [] { return png_file().chunk("IHDR", ihdr(2, 2, 3, 0)); }, {212, 992}},
        {"palette of depth 16",
         [] { return png_file().chunk("IHDR", ihdr(2, 2, 16, 3)); },
         {228, 992}},
        {"colour type 5", [] { return png_file().chunk("IHDR", ihdr(2, 2, 8, 5)); }, {231, 992}},
        {"compression 1",
         [] { return png_file().chunk("IHDR", ihdr(2, 2, 8, 0, 0, 1)); },
         {243, 992}},
        {"PLTE before IHDR", [] { return png_file().chunk("PLTE", plte3); }, {999}},
        {"PLTE twice", [] { return grey_head().chunk("PLTE", plte3).chunk("PLTE", plte3); }, {999}},
        {"PLTE after IDAT",
         [] { return grey_head().chunk("IDAT", grey_idat).chunk("PLTE", plte3); },
         {999}},
        {"PLTE after IEND", [] { return grey_image().chunk("PLTE", plte3); }, {999}},
        {"PLTE of 7 bytes",
         [] {
             // Seven bytes are not a whole number of three-byte entries. The 771 bytes of the next
             // row are, but they make 257 entries, one more than the 256 that an 8-bit index can
             // reach.
             return grey_head().chunk("PLTE", {1, 2, 3, 4, 5, 6, 7});
         },
         {1002}},
        {"PLTE of 257 entries",
         [] { return grey_head().chunk("PLTE", std::vector<uint8_t>(771, 9)); },
         {1005}},
        {"PLTE cut", [] { return grey_head().chunk("PLTE", plte3).cut(8); }, {1005}},
        {"IDAT before IHDR", [] { return png_file().chunk("IDAT", grey_idat); }, {1012}},
        {"palette IDAT before PLTE",
         [] { return png_file().chunk("IHDR", ihdr(2, 2, 8, 3)).chunk("IDAT", grey_idat); },
         {1012}},
        {"IDAT after IEND", [] { return grey_image().chunk("IDAT", grey_idat); }, {1012}},
        {"IDAT cut", [] { return grey_head().chunk("IDAT", grey_idat).cut(6); }, {1015}},
        {"IEND before IHDR", [] { return png_file().chunk("IEND", {}); }, {1022}},
        {"IEND before IDAT", [] { return grey_head().chunk("IEND", {}); }, {1022}},
        {"IEND without its CRC", [] { return grey_image().cut(4); }, {1025}},
        {"nothing after the signature", [] { return png_file(); }, {1033}},
        {"no IEND", [] { return grey_head().chunk("IDAT", grey_idat); }, {1033}},
        {"no IDAT or IEND", [] { return grey_head(); }, {1033}},
        {"sizes overflow 32 bits",
         [] {
             // A row takes 65536 * 8 = 2^19 bytes, and 65536 rows make 2^35, beyond 32 bits. Each
             // field is valid by itself, so the header passes without 992 and the refusal comes
             // later.
             return png_file()
                 .chunk("IHDR", ihdr(65536, 65536, 16, 6))
                 .chunk("IDAT", grey_idat)
                 .chunk("IEND", {});
         },
         {1034}},
        {"zlib stream is garbage",
         [] {
             // The low four bits of a zlib stream's first byte have to name method 8. Here they
             // are 1, so inflating fails at once.
             return grey_head().chunk("IDAT", {1, 2, 3, 4}).chunk("IEND", {});
         },
         {1054}},
        {"zlib stream cut",
         [cut_stream] { return grey_head().chunk("IDAT", cut_stream).chunk("IEND", {}); },
         {1054}},
        {"empty IDAT", [] { return grey_head().chunk("IDAT", {}).chunk("IEND", {}); }, {1054}},
        {"more data than the image holds",
         [long_rows] { return grey_head().chunk("IDAT", long_rows).chunk("IEND", {}); },
         {1054}},
        {"too little data",
         [short_rows] { return grey_head().chunk("IDAT", short_rows).chunk("IEND", {}); },
         {1070}},
        {"too little data, Adam7",
         [short_rows] {
             // Adam7 splits a 2 x 2 image into passes of one pixel, one pixel and one row of two.
             // With their filter bytes that makes 2 + 2 + 3 = 7 bytes, and only three are there.
             return png_file()
                 .chunk("IHDR", ihdr(2, 2, 8, 0, 1))
                 .chunk("IDAT", short_rows)
                 .chunk("IEND", {});
         },
         {1067}},
        {"filter type 5",
         [] {
             // Filter types run from 0 to 4. The first row is good, so the error arises in the
             // second one. Two numbers are expected: one for the filter, then the one that too
             // little data also gives.
             return grey_head()
                 .chunk("IDAT", sorvane_test::zlib_compress({0, 1, 2, 5, 3, 1}))
                 .chunk("IEND", {});
         },
         {787, 1070}},
        {"filter type 5, Adam7",
         [] {
             // Seven bytes are the right amount for this image's three passes, which leaves the 5
             // at the start of the first pass as the only thing wrong.
             return png_file()
                 .chunk("IHDR", ihdr(2, 2, 8, 0, 1))
                 .chunk("IDAT", sorvane_test::zlib_compress({5, 1, 0, 2, 0, 3, 4}))
                 .chunk("IEND", {});
         },
         {787, 1067}},
        // These load: chunks of other types are skipped wherever they stand, CRCs unread.
        {"chunks everywhere",
         [] {
             // The stream is split after three bytes with an unrelated chunk in between, so the
             // reader has to join the IDAT data before inflating it. Two of the chunks carry bad
             // checksums on purpose.
             std::vector<uint8_t> a(grey_idat.begin(), grey_idat.begin() + 3);
             std::vector<uint8_t> b(grey_idat.begin() + 3, grey_idat.end());
             return png_file()
                 .chunk("tEXt", {'a', 0, 'b'})
                 .chunk("IHDR", ihdr(2, 2, 8, 0))
                 .chunk("gAMA", be32v(45455))
                 .chunk("IDAT", a)
                 .chunk("zzZz", {1, 2, 3}, false)
                 .chunk("IDAT", b, false)
                 .chunk("IEND", {})
                 .chunk("tIME", {7, 8, 9, 10, 11, 12, 13});
         },
         {}},
        {"ends right after IEND", [] { return grey_image(); }, {}},
        {"PLTE in a grey image",
         [] { return grey_head().chunk("PLTE", plte3).chunk("IDAT", grey_idat).chunk("IEND", {}); },
         {}},
        {"IDAT split into empty pieces",
         [] {
             // Empty IDAT chunks are harmless when another one holds the stream; an empty one
             // alone fails with 1054 in the row further up.
             return grey_head()
                 .chunk("IDAT", {})
                 .chunk("IDAT", grey_idat)
                 .chunk("IDAT", {})
                 .chunk("IEND", {});
         },
         {}},
        {"interlace method 2 reads as plain",
         [] {
             // grey_idat holds two plain rows, six bytes in all. Treated as Adam7 the image would
             // need seven, so loading shows that method 2 does not select interlacing.
             return png_file()
                 .chunk("IHDR", ihdr(2, 2, 8, 0, 2))
                 .chunk("IDAT", grey_idat)
                 .chunk("IEND", {});
         },
         {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const loaded got = load_bytes(c.make().bytes);
        // The whole list is compared, so an extra, missing or reordered message fails too.
        EXPECT_EQ(got.errors, c.errors);
        EXPECT_EQ(got.ok, c.errors.empty());
        if (got.ok) {
            EXPECT_EQ(got.argb8, grey_argb8);
        }
    }
}

// A file that cannot be read at all is refused silently, unlike a file with bad contents, which
// logs a number.
TEST(KpngReader, UnreadableFileFailsWithoutAMessage)
{
    log_capture log;
    temp_dir dir;
    uint32_t *px = nullptr;
    // Starting at 1 shows that a failed load writes zeros and does not merely leave the sizes
    // alone.
    uint32_t w = 1, h = 1;
    EXPECT_FALSE(sorvane_kpng_load_image_argb(dir.file("none.png").c_str(), &px, &w, &h));
    // Passing a folder is a second way to fail: the name exists but has no file contents to read.
    EXPECT_FALSE(sorvane_kpng_load_image_argb(dir.path.c_str(), &px, &w, &h));
    EXPECT_EQ(px, nullptr);
    EXPECT_EQ(w, 0u);
    EXPECT_EQ(h, 0u);
    EXPECT_TRUE(log.entries.empty()) << log.text();
}

// Known answers of the conversion rules, one crafted 1-pixel file each.
TEST(KpngReader, SampleConversions)
{
    struct conversion {
        const char *name;
        std::vector<uint8_t> ihdr_data;
        std::vector<uint8_t> plte;
        std::vector<uint8_t> row; // filter byte and samples
        uint32_t argb8;
        uint64_t argb16;
        uint32_t a2bgr10;
    };
    // A 4-bit 3 becomes 0x3333, whose top ten bits are 0xCC. Rows below 8 bits are packed from the
    // top bit down, so 0x7F at depth 1 is black with seven padding bits set. In the palette row
    // 0x80 at depth 2 is index 2, colour 70, 80, 90.
    const conversion cases[] = {
        {"8-bit grey 0xAB",
         ihdr(1, 1, 8, 0),
         {},
         {0, 0xAB},
         0xFFABABAB,
         0xFFFFABABABABABABull,
         0xC0000000u | 0x2AE | 0x2AE << 10 | 0x2AE << 20},
        {"1-bit grey 1",
         ihdr(1, 1, 1, 0),
         {},
         {0, 0x80},
         0xFFFFFFFF,
         0xFFFFFFFFFFFFFFFFull,
         0xFFFFFFFF},
        {"1-bit grey 0",
         ihdr(1, 1, 1, 0),
         {},
         {0, 0x7F},
         0xFF000000,
         0xFFFF000000000000ull,
         0xC0000000},
        {"2-bit grey 1",
         ihdr(1, 1, 2, 0),
         {},
         {0, 0x40},
         0xFF555555,
         0xFFFF555555555555ull,
         0xC0000000u | 0x155 | 0x155 << 10 | 0x155 << 20},
        {"4-bit grey 3",
         ihdr(1, 1, 4, 0),
         {},
         {0, 0x30},
         0xFF333333,
         0xFFFF333333333333ull,
         0xC0000000u | 0xCC | 0xCC << 10 | 0xCC << 20},
        {"16-bit RGB 0x1234",
         ihdr(1, 1, 16, 2),
         {},
         {0, 0x12, 0x34, 0x12, 0x34, 0x12, 0x34},
         0xFF121212,
         0xFFFF123412341234ull,
         0xC0000000u | 0x48 | 0x48 << 10 | 0x48 << 20},
        {"palette index beyond PLTE",
         ihdr(1, 1, 8, 3),
         plte3,
         {0, 3},
         0x00000000,
         0xFFFF000000000000ull,
         0xC0000000},
        {"palette entry 2",
         ihdr(1, 1, 2, 3),
         plte3,
         {0, 0x80},
         0xFF46505A,
         0xFFFF464650505A5Aull,
         0xC0000000u | 0x119 | 0x141 << 10 | 0x169 << 20},
        {"8-bit grey-alpha",
         ihdr(1, 1, 8, 4),
         {},
         {0, 0x10, 0x80},
         0x80101010,
         0x8080101010101010ull,
         0xC0000000u | 0x40 | 0x40 << 10 | 0x40 << 20},
        {"16-bit RGBA",
         ihdr(1, 1, 16, 6),
         {},
         {0, 0xFF, 0xC0, 0x00, 0x40, 0x80, 0x01, 0x12, 0x34},
         0x12FF0080,
         0x1234FFC000408001ull,
         0xC0000000u | 0x3FF | 0x001 << 10 | 0x200 << 20},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        png_file f = png_file().chunk("IHDR", c.ihdr_data);
        // Only palette cases bring a PLTE. It has to be added here, as the reader refuses one that
        // follows IDAT.
        if (!c.plte.empty())
            f.chunk("PLTE", c.plte);
        f.chunk("IDAT", sorvane_test::zlib_compress(c.row)).chunk("IEND", {});
        const loaded got = load_bytes(f.bytes);
        ASSERT_TRUE(got.ok);
        EXPECT_EQ(got.argb8, std::vector<uint32_t>{c.argb8});
        EXPECT_EQ(got.argb16, std::vector<uint64_t>{c.argb16});
        EXPECT_EQ(got.a2bgr10, std::vector<uint32_t>{c.a2bgr10});
    }
}

// libpng writes random images of every type and depth, plain and Adam7, at sizes that
// leave partial bytes and empty passes; each must load as libpng reads it back.
void libpng_write(const std::string &path, const png_raw &img, int interlace)
{
    // ASSERT macros need a void function and leave only this one. If the file cannot be opened,
    // the caller carries on and its own libpng_read check has to catch it.
    FILE *fp = std::fopen(path.c_str(), "wb");
    ASSERT_NE(fp, nullptr);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_init_io(png, fp);
    png_set_IHDR(png, info, img.width, img.height, img.depth, img.color_type, interlace,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // The palette has to be set before png_write_info, which writes the chunks that precede the
    // image data.
    if (!img.palette.empty())
        png_set_PLTE(png, info, img.palette.data(), static_cast<int>(img.palette.size()));
    png_write_info(png, info);
    // png_write_image wants an array of non-const row pointers to the full image. For Adam7 it
    // runs over the rows once per pass by itself, so the rows are given unsplit.
    std::vector<png_bytep> rows;
    for (const auto &r : img.rows)
        rows.push_back(const_cast<png_bytep>(r.data()));
    png_write_image(png, rows.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    std::fclose(fp);
}

TEST(KpngReader, RandomImagesOfEveryTypeMatchLibpng)
{
    const struct {
        int color_type;
        int depths[5];
    } types[] = {
        {0, {1, 2, 4, 8, 16}}, {2, {8, 16}}, {3, {1, 2, 4, 8}}, {4, {8, 16}}, {6, {8, 16}}};
    // At 1 x 1 only the first Adam7 pass holds a pixel. A width of 3 at depth 1 leaves five
    // padding bits in the byte.
    const uint32_t sizes[][2] = {{1, 1}, {3, 1}, {5, 5}, {1, 9}, {13, 7}, {33, 17}};
    // The fixed seed repeats the same images on each run, so a failure can be reproduced.
    std::mt19937 rng(5);
    temp_dir dir;
    int files = 0;
    for (const auto &t : types) {
        for (int depth : t.depths) {
            // Colour types with fewer than five depths leave the rest of the array at zero.
            if (depth == 0)
                continue;
            for (const auto &sz : sizes) {
                png_raw img;
                img.width = sz[0];
                img.height = sz[1];
                img.depth = depth;
                img.color_type = t.color_type;
                // Rounds up to whole bytes: 13 pixels of 1-bit grey are 13 bits, and (13 + 7) / 8
                // = 2 bytes.
                const size_t row_bytes =
                    (size_t{sz[0]} * depth * channel_count(t.color_type) + 7) / 8;
                for (uint32_t y = 0; y < sz[1]; y++) {
                    std::vector<uint8_t> row(row_bytes);
                    for (auto &b : row)
                        b = static_cast<uint8_t>(rng());
                    img.rows.push_back(row);
                }
                if (t.color_type == 3) {
                    // A full palette for every index the depth can hold.
                    for (int i = 0; i < (1 << depth); i++)
                        img.palette.push_back({static_cast<png_byte>(rng()),
                                               static_cast<png_byte>(rng()),
                                               static_cast<png_byte>(rng())});
                }
                for (int interlace : {PNG_INTERLACE_NONE, PNG_INTERLACE_ADAM7}) {
                    SCOPED_TRACE(testing::Message()
                                 << "type " << t.color_type << " depth " << depth << " " << sz[0]
                                 << "x" << sz[1] << " interlace " << interlace);
                    const std::string path = dir.file("r.png");
                    libpng_write(path, img, interlace);
                    // The expected pixels come from libpng's reading of the written file, not from
                    // img, so both readers are judged on the same bytes.
                    png_raw back;
                    std::string error;
                    ASSERT_TRUE(sorvane_test::libpng_read(path, back, error)) << error;
                    loaded want;
                    expected_from_libpng(back, want);
                    const loaded got = load_all(path);
                    ASSERT_TRUE(got.ok);
                    expect_same_pixels(got.argb16, want.argb16, got.width, "ARGB16");
                    expect_same_pixels(got.argb8, want.argb8, got.width, "ARGB8");
                    expect_same_pixels(got.a2bgr10, want.a2bgr10, got.width, "A2BGR10");
                    files++;
                }
            }
        }
    }
    // 180 files. A loop that skipped a type, depth or size would show up here.
    EXPECT_EQ(files, 15 * 6 * 2); // type-depth pairs, sizes, interlace
}

// ---------------------------------------------------------------- allocation hooks

// Hands out library blocks, fails the n-th request on demand and knows what is still live.
struct tracking_allocator {
    // Zero-based number of the request to refuse; -1 matches none. The members are static because
    // the hooks are plain functions with no object passed to them.
    static inline long fail_at = -1;
    // Counts malloc and calloc requests together, refused ones included.
    static inline long calls = 0;
    // Biggest single block granted since the last reset.
    static inline size_t largest = 0;
    // Blocks handed out and not yet returned, with their sizes. A leak is whatever remains here.
    static inline std::map<void *, size_t> live;

    // Records a granted block. A null from the library is passed on unrecorded, so a real shortage
    // does not look like a leak.
    static void *take(void *p, size_t n)
    {
        if (p) {
            live[p] = n;
            largest = std::max(largest, n);
        }
        return p;
    }
    static void *do_malloc(size_t n)
    {
        // The count goes up even when the request is refused. With fail_at 2, calls 0 and 1
        // succeed and the third is refused, leaving calls at 3; fail_each_allocation uses this to
        // see that the refusal was reached.
        return calls++ == fail_at ? nullptr : take(sorvane_malloc(n), n);
    }
    static void *do_calloc(size_t count, size_t n)
    {
        return calls++ == fail_at ? nullptr : take(sorvane_calloc(count, n), count * n);
    }
    static void do_free(void *p)
    {
        if (p) {
            // erase returns 1 only for a block still listed, so a second free or a foreign pointer
            // gives 0 and is reported.
            EXPECT_EQ(live.erase(p), 1u) << "block freed that the hook did not hand out";
            sorvane_free(p);
        }
    }
    // Clearing live forgets blocks without freeing them. Leaks therefore have to be checked before
    // the next reset, or the evidence is gone.
    static void reset(long fail)
    {
        fail_at = fail;
        calls = 0;
        largest = 0;
        live.clear();
    }
};

// Installs the tracking allocator around each test of the fixture.
class KpngHooks : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        tracking_allocator::reset(-1);
        sorvane_kpng_set_malloc(tracking_allocator::do_malloc);
        sorvane_kpng_set_calloc(tracking_allocator::do_calloc);
        sorvane_kpng_set_free(tracking_allocator::do_free);
    }
    void TearDown() override
    {
        // The hooks apply to the whole library. Left in place they would carry on into later
        // tests, which release their blocks with sorvane_free and not through the tracker.
        sorvane_kpng_set_malloc(nullptr);
        sorvane_kpng_set_calloc(nullptr);
        sorvane_kpng_set_free(nullptr);
    }
};

// Fails each allocation of one load in turn: every failure is reported, nothing leaks.
std::vector<int> fail_each_allocation(const std::string &path)
{
    // n grows until a load succeeds. If a load makes six requests, n from 0 to 5 each refuse one
    // and n = 6 refuses none. The result gathers the numbers logged by all failed attempts.
    std::vector<int> seen;
    for (long n = 0;; n++) {
        tracking_allocator::reset(n);
        // Created anew in each round so that the numbers belong to this refusal alone.
        log_capture log;
        uint32_t *px = nullptr, w, h;
        const bool ok = sorvane_kpng_load_image_argb(path.c_str(), &px, &w, &h);
        if (ok) {
            // The pixels belong to the caller and are still listed in live, so they have to go
            // back through the tracker before the leak check.
            tracking_allocator::do_free(px);
            EXPECT_TRUE(tracking_allocator::live.empty());
            // At least four requests have to have been refused. A reader that ignored the hooks
            // would succeed at n = 0 and fail here.
            EXPECT_GT(n, 3);
            return seen;
        }
        EXPECT_EQ(px, nullptr);
        // A load that fails before reaching the refused allocation fails for another reason
        // (a missing file, say); going on would never end.
        if (tracking_allocator::calls <= n) {
            ADD_FAILURE() << path << " fails without a refused allocation";
            return seen;
        }
        // Has to run before the next round, whose reset empties live.
        EXPECT_TRUE(tracking_allocator::live.empty()) << "leak after failing allocation " << n;
        const std::vector<int> errors = error_lines(log);
        EXPECT_FALSE(errors.empty()) << "allocation " << n << " failed silently";
        // One refusal may log more than one number, for instance from an inner step and its
        // caller, so all of them are kept.
        seen.insert(seen.end(), errors.begin(), errors.end());
    }
}

// The plain and the interlaced file share five allocation errors and differ in the last, 1070
// against 1067, the same pair that marks too little data. Only presence is checked, so further
// numbers do no harm.
TEST_F(KpngHooks, EveryBufferComesFromTheHooksAndFailuresAreReported)
{
    SORVANE_SKIP_WITHOUT_TESTDATA(SORVANE_TESTDATA_DIR);
    const std::vector<int> plain =
        fail_each_allocation(sorvane_test::testdata("pngsuite/basn2c08.png"));
    for (int n : {1015, 1036, 1044, 1062, 694, 1070})
        EXPECT_NE(std::find(plain.begin(), plain.end(), n), plain.end()) << n;
    const std::vector<int> adam7 =
        fail_each_allocation(sorvane_test::testdata("pngsuite/basi2c08.png"));
    for (int n : {1015, 1036, 1044, 1062, 694, 1067})
        EXPECT_NE(std::find(adam7.begin(), adam7.end(), n), adam7.end()) << n;
}

// The reader has to size its buffers by the data it really has, not by what the header promises,
// and end with the number for too little data.
TEST_F(KpngHooks, AHugeHeaderOverATinyStreamReservesLittle)
{
    // 30000 x 30000 RGB fits the 32-bit sizes, but a few bytes of IDAT cannot fill it.
    const loaded got = load_bytes(png_file()
                                      .chunk("IHDR", ihdr(30000, 30000, 8, 2))
                                      .chunk("IDAT", grey_idat)
                                      .chunk("IEND", {})
                                      .bytes);
    EXPECT_FALSE(got.ok);
    EXPECT_EQ(got.errors, std::vector<int>{1070});
    // largest spans all three loads that load_all makes. The limit is 1 MiB, while the rows the
    // header describes would take about 2.7 GB.
    EXPECT_LT(tracking_allocator::largest, size_t{1} << 20);
    EXPECT_TRUE(tracking_allocator::live.empty());
}

// Damaged copies of real files: truncations and flipped bytes never crash, leak or
// hand out pixels on failure.
TEST_F(KpngHooks, DamagedFilesFailSafely)
{
    SORVANE_SKIP_WITHOUT_TESTDATA(SORVANE_TESTDATA_DIR);
    std::mt19937 rng(11);
    temp_dir dir;
    const std::string path = dir.file("d.png");
    int loaded_count = 0, refused = 0;
    for (const char *name : {"basn0g01.png", "basi3p02.png", "basn6a16.png", "basi4a08.png",
                             "oi9n2c16.png", "s09i3p02.png"}) {
        const std::vector<uint8_t> good =
            sorvane_test::read_bytes(sorvane_test::testdata(std::string("pngsuite/") + name));
        ASSERT_FALSE(good.empty()) << name;
        for (int trial = 0; trial < 150; trial++) {
            std::vector<uint8_t> bad = good;
            // Every third trial shortens the file to between 0 and size - 1 bytes. The others
            // overwrite one to four bytes: trial 5 makes 1 + 5 % 4 = 2 writes. Two writes may hit
            // the same place or repeat the old value.
            if (trial % 3 == 0) {
                bad.resize(rng() % good.size());
            } else {
                for (int k = 0; k < 1 + trial % 4; k++)
                    bad[rng() % bad.size()] = static_cast<uint8_t>(rng());
            }
            sorvane_test::write_bytes(path, bad);
            tracking_allocator::reset(-1);
            log_capture log;
            uint64_t *px = nullptr;
            uint32_t w = 0, h = 0;
            // Either outcome is allowed, as a changed byte may only alter a colour or an unread
            // checksum. What counts is that pointer, log and live blocks agree with the result.
            if (sorvane_kpng_load_image_argb16(path.c_str(), &px, &w, &h)) {
                ASSERT_NE(px, nullptr);
                ASSERT_GT(size_t{w} * h, 0u);
                tracking_allocator::do_free(px);
                loaded_count++;
            } else {
                ASSERT_EQ(px, nullptr);
                ASSERT_FALSE(error_lines(log).empty());
                refused++;
            }
            ASSERT_TRUE(tracking_allocator::live.empty()) << name << " trial " << trial;
        }
    }
    // Both outcomes have to occur, otherwise one of the branches above was never tried.
    EXPECT_GT(refused, 0);
    EXPECT_GT(loaded_count, 0);
}

// ---------------------------------------------------------------- writer

// A packed test image in one of the writer's layouts, with the PNG samples it stands for.
struct writer_image {
    uint32_t width, height;
    // Bytes from the start of one input row to the next; it may exceed the pixels' own bytes.
    size_t pitch;
    std::vector<uint8_t> bytes;            // input rows, pitch apart
    std::vector<std::vector<uint8_t>> png; // expected PNG rows
};

enum class layout { argb8, argb16, a2bgr10, bgr24 };

// Ties an input layout to the PNG it has to produce: in_bytes is the pixel size in memory,
// out_bytes the pixel size in the file. The latter is also the distance that the PNG filters look
// back.
struct layout_info {
    layout id;
    const char *name;
    size_t in_bytes;
    int depth, color_type;
    size_t out_bytes;
};

// A2BGR10 grows from 4 to 6 bytes because ten bits need 16-bit samples, and its alpha is dropped.
// A later test picks entries 2 and 0 by position, so the order matters.
const layout_info layouts[] = {{layout::argb8, "ARGB8", 4, 8, 6, 4},
                               {layout::argb16, "ARGB16", 8, 16, 6, 8},
                               {layout::a2bgr10, "A2BGR10", 4, 16, 2, 6},
                               {layout::bgr24, "BGR24", 3, 8, 2, 3}};

// 16-bit PNG samples have the high byte first: 0x1234 is stored as 12 34.
void put_be16(std::vector<uint8_t> &v, uint32_t x)
{
    v.push_back(static_cast<uint8_t>(x >> 8));
    v.push_back(static_cast<uint8_t>(x));
}

// Input pixel i of an image built from 16-bit RGBA values; the layout keeps what it can.
writer_image make_image(const layout_info &l, uint32_t w, uint32_t h, size_t pad,
                        const std::function<std::array<uint32_t, 4>(uint32_t, uint32_t)> &rgba)
{
    writer_image img{w, h, w * l.in_bytes + pad, {}, {}};
    // Padding after each row holds 0xEE, so a writer that ignored the pitch would put wrong
    // samples in the file.
    img.bytes.assign(img.pitch * h, 0xEE);
    for (uint32_t y = 0; y < h; y++) {
        std::vector<uint8_t> row;
        for (uint32_t x = 0; x < w; x++) {
            // Called once per pixel, row by row, which keeps callers that draw random numbers
            // repeatable. Values have to fit 16 bits, or they spill into the neighbouring channel
            // when packed.
            const auto [r, g, b, a] = rgba(x, y);
            uint8_t *dst = &img.bytes[y * img.pitch + x * l.in_bytes];
            switch (l.id) {
            case layout::argb8: {
                const uint32_t v = (a >> 8) << 24 | (r >> 8) << 16 | (g >> 8) << 8 | (b >> 8);
                // Copied with memcpy because an odd padding leaves later rows unaligned for a
                // 32-bit store.
                std::memcpy(dst, &v, 4);
                row.insert(row.end(), {static_cast<uint8_t>(r >> 8), static_cast<uint8_t>(g >> 8),
                                       static_cast<uint8_t>(b >> 8), static_cast<uint8_t>(a >> 8)});
                break;
            }
            case layout::argb16: {
                const uint64_t v = uint64_t{a} << 48 | uint64_t{r} << 32 | uint64_t{g} << 16 | b;
                std::memcpy(dst, &v, 8);
                for (uint32_t c : {r, g, b, a})
                    put_be16(row, c);
                break;
            }
            case layout::a2bgr10: {
                const uint32_t v = (r >> 6) | (g >> 6) << 10 | (b >> 6) << 20 | (a >> 14) << 30;
                std::memcpy(dst, &v, 4);
                // Ten bits widen to 16 by putting their top six bits below them: 0x200 becomes
                // 0x8000 | 0x20 = 0x8020. Alpha was packed above but has no place in the expected
                // row.
                for (uint32_t c : {r >> 6, g >> 6, b >> 6})
                    put_be16(row, c << 6 | c >> 4);
                break;
            }
            case layout::bgr24:
                // Blue comes first in memory and red first in the PNG, so the two orders are
                // opposite.
                dst[0] = static_cast<uint8_t>(b >> 8);
                dst[1] = static_cast<uint8_t>(g >> 8);
                dst[2] = static_cast<uint8_t>(r >> 8);
                row.insert(row.end(), {static_cast<uint8_t>(r >> 8), static_cast<uint8_t>(g >> 8),
                                       static_cast<uint8_t>(b >> 8)});
                break;
            }
        }
        img.png.push_back(row);
    }
    return img;
}

// Picks the writer function for the layout; pitch and level go through unchanged.
bool save(const layout_info &l, const std::string &path, const writer_image &img, int level)
{
    const void *p = img.bytes.data();
    switch (l.id) {
    case layout::argb8:
        return sorvane_kpng_save_image_argb(path.c_str(), static_cast<const uint32_t *>(p),
                                            img.width, img.height, img.pitch, level);
    case layout::argb16:
        return sorvane_kpng_save_image_argb16(path.c_str(), static_cast<const uint64_t *>(p),
                                              img.width, img.height, img.pitch, level);
    case layout::a2bgr10:
        return sorvane_kpng_save_image_a2bgr10(path.c_str(), static_cast<const uint32_t *>(p),
                                               img.width, img.height, img.pitch, level);
    default:
        return sorvane_kpng_save_image_bgr24(path.c_str(), static_cast<const uint8_t *>(p),
                                             img.width, img.height, img.pitch, level);
    }
}

// The filter the writer must choose: the smallest sum of |signed byte|, None on ties,
// earlier candidates winning later ties.
int expected_filter(const std::vector<uint8_t> &raw, const std::vector<uint8_t> &prev, size_t bpp)
{
    uint64_t score[5] = {};
    for (size_t i = 0; i < raw.size(); i++) {
        // The bytes to the left, above, and above left. Outside the image they count as 0, so prev
        // has to be as long as raw and hold zeros for the first row.
        const int a = i >= bpp ? raw[i - bpp] : 0, b = prev[i], c = i >= bpp ? prev[i - bpp] : 0;
        const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
        // Predictions for None, Sub, Up, Average and Paeth. Paeth takes whichever of a, b, c lies
        // nearest to a + b - c: for 10, 20, 10 that sum is 20, so b is chosen.
        const int pred[5] = {0, a, b, (a + b) / 2, pa <= pb && pa <= pc ? a : pb <= pc ? b : c};
        // The difference wraps to a byte and is read as signed: 2 minus 5 is stored as 253, read
        // as -3 and scored 3.
        for (int k = 0; k < 5; k++)
            score[k] += std::abs(static_cast<int8_t>(static_cast<uint8_t>(raw[i] - pred[k])));
    }
    int best = 0;
    // The strict comparison keeps the earlier filter on equal sums: scores 9, 4, 4, 7, 4 choose
    // filter 1.
    for (int k = 1; k < 5; k++)
        if (score[k] < score[best])
            best = k;
    return best;
}

// Checks a written file with pngcheck, its chunk layout, its filter bytes and libpng's
// reading of its samples.
void check_written(const layout_info &l, const std::string &path, const writer_image &img,
                   int level, std::array<int, 5> *filters_used = nullptr)
{
    // The path is wrapped in single quotes for the shell, so it must not contain one itself.
    const auto check = sorvane_test::run_command("pngcheck -q '" + path + "'");
    EXPECT_EQ(check.status, 0) << check.output;

    const std::vector<uint8_t> file = sorvane_test::read_bytes(path);
    const auto chunks = sorvane_test::png_chunks(file);
    // The writer is expected to put all image data in a single IDAT, and the code below relies on
    // it being chunk 1.
    ASSERT_EQ(chunks.size(), 3u);
    EXPECT_EQ(chunks[0].type, "IHDR");
    EXPECT_EQ(chunks[1].type, "IDAT");
    EXPECT_EQ(chunks[2].type, "IEND");
    for (const auto &c : chunks)
        EXPECT_TRUE(c.crc_ok) << c.type;

    const size_t row_bytes = img.width * l.out_bytes;
    // Each row carries one filter byte ahead of its samples: a 2 x 3 BGR24 image inflates to 3 *
    // (6 + 1) = 21 bytes.
    const std::vector<uint8_t> filtered =
        sorvane_test::zlib_inflate(chunks[1].data, img.height * (row_bytes + 1));
    ASSERT_EQ(filtered.size(), img.height * (row_bytes + 1));
    std::vector<uint8_t> prev(row_bytes, 0);
    for (uint32_t y = 0; y < img.height; y++) {
        // Level 0 has to use filter None throughout. Otherwise the choice is worked out from the
        // unfiltered row and the one above it.
        const int want = level == 0 ? 0 : expected_filter(img.png[y], prev, l.out_bytes);
        const int got = filtered[y * (row_bytes + 1)];
        ASSERT_EQ(got, want) << "row " << y;
        // The assertion above limits got to 0 to 4, so it fits the array. Counts are added to what
        // the caller passed in, which therefore has to start at zero.
        if (filters_used)
            (*filters_used)[static_cast<size_t>(got)]++;
        prev = img.png[y];
    }

    // The filter bytes alone do not show that the rows were filtered correctly; libpng undoes the
    // filters and has to arrive at the original samples.
    png_raw back;
    std::string error;
    ASSERT_TRUE(sorvane_test::libpng_read(path, back, error)) << error;
    EXPECT_EQ(back.width, img.width);
    EXPECT_EQ(back.height, img.height);
    EXPECT_EQ(back.depth, l.depth);
    EXPECT_EQ(back.color_type, l.color_type);
    for (uint32_t y = 0; y < img.height; y++)
        ASSERT_EQ(back.rows[y], img.png[y]) << "row " << y;
}

std::array<uint32_t, 4> random_rgba(std::mt19937 &rng)
{
    std::array<uint32_t, 4> v;
    // Sixteen bits per channel, the range that make_image expects.
    for (auto &c : v)
        c = static_cast<uint32_t>(rng() & 0xFFFF);
    return v;
}

TEST(KpngWriter, EveryLayoutPassesPngcheckAndReadsBackThroughLibpng)
{
    if (!sorvane_test::have_tool("pngcheck"))
        return;
    std::mt19937 rng(3);
    temp_dir dir;
    const uint32_t sizes[][2] = {{1, 1}, {2, 3}, {17, 5}, {40, 9}};
    for (const auto &l : layouts) {
        for (const auto &sz : sizes) {
            for (int level : {0, 1, 6, 9}) {
                SCOPED_TRACE(testing::Message()
                             << l.name << " " << sz[0] << "x" << sz[1] << " level " << level);
                // Smooth ramps with noise make every filter a candidate somewhere.
                const writer_image img =
                    make_image(l, sz[0], sz[1], level % 5, [&](uint32_t x, uint32_t y) {
                        std::array<uint32_t, 4> v = random_rgba(rng);
                        // Two pixels in three follow a ramp, the rest stay random. The largest
                        // value, at x = 39, is 39 * 1500 + 768 = 59268, which still fits 16 bits.
                        if ((x + y) % 3)
                            v = {x * 1500 + (v[0] & 0x300), y * 4000 + (v[1] & 0x300),
                                 (x + y) * 900, 0xFFFF};
                        return v;
                    });
                const std::string path = dir.file("w.png");
                log_capture log;
                ASSERT_TRUE(save(l, path, img, level)) << log.text();
                EXPECT_TRUE(log.entries.empty()) << log.text();
                check_written(l, path, img, level);
            }
        }
    }
}

// Needs neither libpng nor pngcheck: random words go out and have to come back bit for bit, alpha
// included, in both ARGB layouts.
TEST(KpngWriter, ReadsBackThroughItsOwnReader)
{
    std::mt19937 rng(8);
    temp_dir dir;
    const std::string path = dir.file("rt.png");
    std::vector<uint32_t> words(23 * 11);
    for (auto &w : words)
        w = rng();
    std::vector<uint64_t> wide(23 * 11);
    for (auto &w : wide)
        w = uint64_t{rng()} << 32 | rng();
    uint32_t *px;
    uint64_t *px16;
    uint32_t w, h;

    ASSERT_TRUE(sorvane_kpng_save_image_argb(path.c_str(), words.data(), 23, 11, 23 * 4, 1));
    ASSERT_TRUE(sorvane_kpng_load_image_argb(path.c_str(), &px, &w, &h));
    EXPECT_EQ(std::vector<uint32_t>(px, px + 23 * 11), words);
    sorvane_free(px);

    ASSERT_TRUE(sorvane_kpng_save_image_argb16(path.c_str(), wide.data(), 23, 11, 23 * 8, 1));
    ASSERT_TRUE(sorvane_kpng_load_image_argb16(path.c_str(), &px16, &w, &h));
    EXPECT_EQ(std::vector<uint64_t>(px16, px16 + 23 * 11), wide);
    sorvane_free(px16);

    // 10-bit values survive; the alpha bits come back as 3.
    ASSERT_TRUE(sorvane_kpng_save_image_a2bgr10(path.c_str(), words.data(), 23, 11, 23 * 4, 1));
    ASSERT_TRUE(sorvane_kpng_load_image_a2bgr10(path.c_str(), &px, &w, &h));
    for (size_t i = 0; i < words.size(); i++)
        ASSERT_EQ(px[i], words[i] | 0xC0000000u) << i;
    sorvane_free(px);
}

TEST(KpngWriter, TenBitValuesWidenByBitReplication)
{
    temp_dir dir;
    const std::string path = dir.file("ten.png");
    // Red 0x3FF, green 0x200 and blue 1 widen to 0xFFFF, 0x8020 and 0x0040. The second pixel uses
    // alternating bits: 0x2AA << 6 | 0x2AA >> 4 is 0xAAAA.
    const uint32_t px[2] = {0x3FF | 0x200 << 10 | 0x001 << 20, 0x000 | 0x155 << 10 | 0x2AA << 20};
    ASSERT_TRUE(sorvane_kpng_save_image_a2bgr10(path.c_str(), px, 2, 1, 8, 1));
    png_raw back;
    std::string error;
    ASSERT_TRUE(sorvane_test::libpng_read(path, back, error)) << error;
    const uint32_t want[6] = {0xFFFF, 0x8020, 0x0040, 0x0000, 0x5555, 0xAAAA};
    for (size_t i = 0; i < 6; i++)
        EXPECT_EQ(sorvane_test::raw_sample(back.rows[0], i, 16), want[i]) << i;
}

TEST(KpngWriter, FilterChoiceFollowsTheScoreOnPhotographs)
{
    SORVANE_SKIP_WITHOUT_TESTDATA(SORVANE_TESTDATA_DIR);
    if (!sorvane_test::have_tool("pngcheck"))
        return;
    uint32_t *src;
    uint32_t w, h;
    ASSERT_TRUE(sorvane_kpng_load_image_a2bgr10(sorvane_test::testdata("kodak/kodim23.png").c_str(),
                                                &src, &w, &h));
    temp_dir dir;
    // Six and four bytes per PNG pixel, so the filters are tried at two different look-back
    // distances.
    for (const auto &l : {layouts[2], layouts[0]}) {
        SCOPED_TRACE(l.name);
        const writer_image img = make_image(l, w, h, 0, [&](uint32_t x, uint32_t y) {
            const uint32_t v = src[size_t{y} * w + x];
            // make_image takes 16-bit values, so the ten bits are widened first. Its shift by 6
            // gives them back unchanged: 0x2AA to 0xAAAA to 0x2AA.
            auto widen = [](uint32_t c) { return c << 6 | c >> 4; };
            return std::array<uint32_t, 4>{widen(v & 0x3FF), widen((v >> 10) & 0x3FF),
                                           widen((v >> 20) & 0x3FF), 0xFFFF};
        });
        std::array<int, 5> used{};
        ASSERT_TRUE(save(l, dir.file("k.png"), img, 1));
        check_written(l, dir.file("k.png"), img, 1, &used);
        // A photograph uses several filters; a tie-breaking slip would show as a mismatch.
        EXPECT_GE(std::count_if(used.begin(), used.end(), [](int n) { return n > 0; }), 3);
    }
    sorvane_free(src);
}

TEST(KpngWriter, TiedScoresKeepFilterNone)
{
    // Flat rows score 0 under every filter; None must stay.
    temp_dir dir;
    const std::vector<uint32_t> flat(16 * 4, 0);
    ASSERT_TRUE(sorvane_kpng_save_image_argb(dir.file("t.png").c_str(), flat.data(), 16, 4, 64, 9));
    const auto chunks = sorvane_test::png_chunks(sorvane_test::read_bytes(dir.file("t.png")));
    ASSERT_EQ(chunks.size(), 3u);
    // A row is one filter byte and 16 * 4 sample bytes, so the filter bytes lie at 0, 65, 130 and
    // 195.
    const std::vector<uint8_t> filtered = sorvane_test::zlib_inflate(chunks[1].data, 4 * 65);
    ASSERT_EQ(filtered.size(), 4u * 65);
    for (int y = 0; y < 4; y++)
        EXPECT_EQ(filtered[y * 65], 0) << y;
}

TEST(KpngWriter, RefusedImagesLeaveNoFile)
{
    temp_dir dir;
    const std::string path = dir.file("bad.png");
    const uint32_t px[4] = {1, 2, 3, 4};
    struct refusal {
        const char *name;
        std::function<bool()> save;
        int error;
    };
    // Bad sizes and a missing buffer share 1351. PNG limits a side to 2^31 - 1, so 2^31 is the
    // first width refused. Level 10 is one above zlib's highest, and the missing folder fails on
    // creating the file.
    const refusal cases[] = {
        {"zero width", [&] { return sorvane_kpng_save_image_argb(path.c_str(), px, 0, 1, 4, 1); },
         1351},
        {"zero height", [&] { return sorvane_kpng_save_image_argb(path.c_str(), px, 1, 0, 4, 1); },
         1351},
        {"width of 2^31",
         [&] { return sorvane_kpng_save_image_argb(path.c_str(), px, 0x80000000u, 1, 4, 1); },
         1351},
        {"no pixels",
         [&] { return sorvane_kpng_save_image_argb(path.c_str(), nullptr, 1, 1, 4, 1); }, 1351},
        {"level 10", [&] { return sorvane_kpng_save_image_argb(path.c_str(), px, 2, 2, 8, 10); },
         1461},
        {"missing folder",
         [&] {
             return sorvane_kpng_save_image_argb(dir.file("no/such.png").c_str(), px, 2, 2, 8, 1);
         },
         1311},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        log_capture log;
        EXPECT_FALSE(c.save());
        // Exactly one message is expected, with no second number from a caller.
        EXPECT_EQ(error_lines(log), std::vector<int>{c.error});
        EXPECT_FALSE(std::filesystem::exists(path));
    }
}

// Does for the writer what fail_each_allocation does for the reader: refuse request 0, then 1, and
// so on until a save succeeds.
TEST_F(KpngHooks, WriterMemoryFailuresAreReportedAndRemoveTheFile)
{
    temp_dir dir;
    const std::string path = dir.file("m.png");
    std::vector<uint32_t> px(9 * 7, 0x12345678);
    std::vector<int> seen;
    for (long n = 0;; n++) {
        tracking_allocator::reset(n);
        log_capture log;
        const bool ok = sorvane_kpng_save_image_argb(path.c_str(), px.data(), 9, 7, 36, 6);
        // Checked before the break, because a save hands no memory to the caller and has to leave
        // nothing behind on success either.
        EXPECT_TRUE(tracking_allocator::live.empty()) << n;
        if (ok)
            break;
        // All earlier rounds failed too, so a file found here can only be one that a failed save
        // left behind.
        EXPECT_FALSE(std::filesystem::exists(path)) << n;
        const std::vector<int> errors = error_lines(log);
        ASSERT_EQ(errors.size(), 1u) << n;
        seen.push_back(errors[0]);
    }
    EXPECT_TRUE(std::filesystem::exists(path));
    // Each of these numbers has to have appeared for some refused request; others may occur as
    // well.
    for (int n : {1356, 1360, 1368, 1450})
        EXPECT_NE(std::find(seen.begin(), seen.end(), n), seen.end()) << n;
}

} // namespace
