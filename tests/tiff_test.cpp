/*
 * Checks the TIFF loader, which turns uncompressed 16-bit RGB files into packed 10-bit words. The
 * files are made at run time with ImageMagick and libtiff's tiffcp, then loaded through load_tiff,
 * which also checks what the loader leaves behind when it refuses. One fixture compares a
 * photograph's words with those of the PNG reader. The other patches single fields of a small
 * valid file by means of tiff_layout, in both byte orders, and expects a refusal; it also tries
 * truncated files and random bytes.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "file_util.h"
#include "sorvane/kpng.h"
#include "sorvane/memory.h"
#include "sorvane/tiff.h"
#include "test_util.h"
#include "testdata_skip.h"

namespace
{

using sorvane_test::log_capture;
using sorvane_test::temp_dir;

struct tiff_pixels {
    bool ok = false;
    uint32_t width = 0, height = 0;
    std::vector<uint32_t> words;
    std::string log;
};

// Loads a file and checks the loader's contract on the way: on failure it must return a null
// pointer and zero sizes and log nothing. Callers therefore need to test only ok.
tiff_pixels load_tiff(const std::string &path)
{
    tiff_pixels r;
    log_capture log;
    // The outputs start with values that are neither null nor zero, so the checks in the refusal
    // branch prove that the loader cleared them itself.
    uint32_t *px = reinterpret_cast<uint32_t *>(uintptr_t{1});
    r.width = r.height = 9;
    r.ok = sorvane_tiff_load_image_a2bgr10(path.c_str(), &px, &r.width, &r.height);
    r.log = log.text();
    if (r.ok) {
        // Widened before multiplying, so that large sizes can't wrap in 32 bits. The copy reads
        // every word the loader claims to have produced, and the buffer is then released by the
        // caller with sorvane_free.
        r.words.assign(px, px + size_t{r.width} * r.height);
        sorvane_free(px);
    } else {
        EXPECT_EQ(px, nullptr);
        EXPECT_EQ(r.width, 0u);
        EXPECT_EQ(r.height, 0u);
        EXPECT_EQ(r.log, "") << "refusals are silent";
    }
    return r;
}

// Failures are recorded here with the command and its output; the result lets the caller stop as
// well.
bool run(const std::string &cmd)
{
    const auto r = sorvane_test::run_command(cmd);
    EXPECT_EQ(r.status, 0) << cmd << "\n" << r.output;
    return r.status == 0;
}

// Inside single quotes the shell takes every character literally, so spaces in a path or the # of
// a colour do no harm. The string must not contain a single quote itself.
std::string sh_quote(const std::string &s)
{
    return "'" + s + "'";
}

// A crop of a photograph as an 8-bit PNG, and what the PNG reader makes of it: a 16-bit
// TIFF of the same picture holds v * 257, which must give the same 10-bit words.
class TiffFromPhotograph : public ::testing::Test
{
  protected:
    // Must agree with the size in the crop command below, which is written out as text.
    static constexpr uint32_t crop_w = 97, crop_h = 61;
    temp_dir dir;
    std::string png;
    std::vector<uint32_t> want;

    void SetUp() override
    {
        // Comes before the tool checks, so that a missing picture folder skips the test and
        // doesn't fail it. A skip or a fatal failure here keeps the test body from running.
        SORVANE_SKIP_WITHOUT_TESTDATA(SORVANE_TESTDATA_DIR);
        ASSERT_TRUE(sorvane_test::have_tool("convert") && sorvane_test::have_tool("tiffcp") &&
                    sorvane_test::have_tool("tiffinfo"));
        png = dir.file("crop.png");
        // +repage discards the crop's position on the original canvas, leaving a plain 97 by 61
        // picture.
        ASSERT_TRUE(run("convert " + sh_quote(sorvane_test::testdata("kodak/kodim03.png")) +
                        " -crop 97x61+300+200 +repage " + sh_quote(png)));
        uint32_t *px, w, h;
        ASSERT_TRUE(sorvane_kpng_load_image_a2bgr10(png.c_str(), &px, &w, &h));
        ASSERT_EQ(w, crop_w);
        ASSERT_EQ(h, crop_h);
        want.assign(px, px + size_t{w} * h);
        sorvane_free(px);
    }

    // A 16-bit RGB TIFF written by ImageMagick, then rewritten by tiffcp with the options.
    std::string make(const std::string &name, const std::string &convert_opts,
                     const std::string &tiffcp_opts)
    {
        // Two files: base as ImageMagick writes it, and out as tiffcp rewrites it with the wanted
        // strips, byte order or compression. Without tiffcp options the base file is the result.
        // An empty path means that a command failed, which callers check before loading.
        const std::string base = dir.file(name + ".base.tif"), out = dir.file(name + ".tif");
        if (!run("convert " + sh_quote(png) + " " + convert_opts + " -compress none " +
                 sh_quote(base)))
            return "";
        if (tiffcp_opts.empty())
            return base;
        return run("tiffcp " + tiffcp_opts + " " + sh_quote(base) + " " + sh_quote(out)) ? out : "";
    }
};

// Three 16-bit samples without alpha, the kind the loader accepts. The refusal test reuses it
// where only compression or plane layout should differ.
const char *const rgb16 = "-alpha off -type TrueColor -depth 16";

TEST_F(TiffFromPhotograph, BothByteOrdersAndEveryStripLayoutLoadTheSameWords)
{
    // 1000 rows per strip exceeds the 61 rows, so all of them fall into one strip; with 8 there
    // are seven full strips and a last one of 5.
    const struct {
        const char *name;
        const char *tiffcp;
        const char *order;
        uint32_t rows_per_strip;
    } cases[] = {
        {"le_one_strip", "-L -c none -r 1000", "II", 1000},
        {"be_one_strip", "-B -c none -r 1000", "MM", 1000},
        {"le_8_rows", "-L -c none -r 8", "II", 8}, // the last strip holds 5 rows
        {"be_8_rows", "-B -c none -r 8", "MM", 8},
        {"le_1_row", "-L -c none -r 1", "II", 1},
        {"be_1_row", "-B -c none -r 1", "MM", 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = make(c.name, rgb16, c.tiffcp);
        ASSERT_FALSE(path.empty());
        // The file really has the layout the row claims.
        const std::vector<uint8_t> bytes = sorvane_test::read_bytes(path);
        // Fatal, because the next line reads the first two bytes.
        ASSERT_GE(bytes.size(), 8u);
        EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 2), c.order);
        const auto info = sorvane_test::run_command("tiffinfo " + sh_quote(path));
        EXPECT_NE(info.output.find("Rows/Strip: " + std::to_string(c.rows_per_strip)),
                  std::string::npos)
            << info.output;

        const tiff_pixels got = load_tiff(path);
        ASSERT_TRUE(got.ok);
        EXPECT_EQ(got.width, crop_w);
        EXPECT_EQ(got.height, crop_h);
        EXPECT_EQ(got.log, "[TIFF]: (97 x 61)\n");
        ASSERT_EQ(got.words.size(), want.size());
        // Stops at the first wrong pixel; otherwise one fault could report up to 97 * 61 = 5917
        // failures.
        for (size_t i = 0; i < want.size(); i++)
            ASSERT_EQ(got.words[i], want[i]) << "pixel " << i;
    }
}

TEST_F(TiffFromPhotograph, OtherKindsOfTiffAreRefused)
{
    // Each file is valid in itself and departs from the accepted kind in depth, sample count,
    // compression or plane layout. The planar one skips tiffcp, so it is loaded just as
    // ImageMagick wrote it.
    const struct {
        const char *name;
        std::string convert;
        const char *tiffcp;
    } cases[] = {
        {"eight_bit", "-alpha off -type TrueColor -depth 8", "-c none"},
        {"rgba", "-alpha set -type TrueColorAlpha -depth 16", "-c none"},
        {"grey", "-colorspace Gray -type Grayscale -depth 16", "-c none"},
        {"lzw", rgb16, "-c lzw"},
        {"deflate", rgb16, "-c zip"},
        {"planar", std::string(rgb16) + " -interlace Plane", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = make(c.name, c.convert, c.tiffcp);
        ASSERT_FALSE(path.empty());
        EXPECT_FALSE(load_tiff(path).ok);
    }
}

TEST(Tiff, SampleScaling)
{
    if (!sorvane_test::have_tool("convert"))
        return;
    temp_dir dir;
    const std::string path = dir.file("k.tif");
    // +append sets the five one-pixel images side by side, giving a single row of five.
    ASSERT_TRUE(run("convert -size 1x1 xc:white xc:black xc:'#004000400040' xc:'#FFFF00400000' "
                    "xc:'#003F00800100' +append -type TrueColor -depth 16 -compress none " +
                    sh_quote(path)));
    const tiff_pixels got = load_tiff(path);
    ASSERT_TRUE(got.ok);
    // A sample loses its low six bits and isn't rounded: 0x0040 gives 1, 0x0080 gives 2, 0x0100
    // gives 4, and 0x003F gives 0, where rounding would give 1. Red lies in bits 0 to 9, green
    // from bit 10, blue from bit 20, and the top two bits are set.
    const std::vector<uint32_t> want = {0xFFFFFFFF, 0xC0000000, 0xC0000000u | 1 | 1 << 10 | 1 << 20,
                                        0xC0000000u | 1023 | 1 << 10,
                                        0xC0000000u | 0 | 2 << 10 | 4 << 20};
    EXPECT_EQ(got.words, want);
}

// ---------------------------------------------------------------- damaged files

// Offsets of the entries of the first directory, read the way the format lays them out.
struct tiff_layout {
    bool little;
    uint32_t ifd;
    std::vector<size_t> entries;

    // Expects an intact file, since nothing here checks bounds. The header holds the directory's
    // offset at byte 4; the directory is a 2-byte count followed by 12-byte entries, each with its
    // tag at 0, type at 2, count at 4 and value or offset at 8.
    explicit tiff_layout(const std::vector<uint8_t> &f)
    {
        little = f[0] == 'I';
        ifd = u32(f, 4);
        const uint32_t n = u16(f, ifd);
        for (uint32_t i = 0; i < n; i++)
            entries.push_back(ifd + 2 + 12 * size_t{i});
    }
    uint32_t u16(const std::vector<uint8_t> &f, size_t at) const
    {
        return little ? f[at] | f[at + 1] << 8 : f[at] << 8 | f[at + 1];
    }
    uint32_t u32(const std::vector<uint8_t> &f, size_t at) const
    {
        return little ? u16(f, at) | u16(f, at + 2) << 16 : u16(f, at) << 16 | u16(f, at + 2);
    }
    // The low byte goes first in a little-endian file and second in a big-endian one: 43 is stored
    // as 2B 00 or 00 2B.
    void put16(std::vector<uint8_t> &f, size_t at, uint32_t v) const
    {
        f[at + (little ? 0 : 1)] = static_cast<uint8_t>(v);
        f[at + (little ? 1 : 0)] = static_cast<uint8_t>(v >> 8);
    }
    // The same choice one level up: the low half goes first or second, and put16 orders the bytes
    // within each half.
    void put32(std::vector<uint8_t> &f, size_t at, uint32_t v) const
    {
        put16(f, at + (little ? 0 : 2), v & 0xFFFF);
        put16(f, at + (little ? 2 : 0), v >> 16);
    }
    // Finds the tag in the bytes passed in, but at the positions recorded from the constructor's
    // file, so it works on damaged copies whose directory hasn't moved. A missing tag records a
    // failure and returns 0.
    size_t entry(const std::vector<uint8_t> &f, uint32_t tag) const
    {
        for (size_t e : entries)
            if (u16(f, e) == tag)
                return e;
        ADD_FAILURE() << "no tag " << tag;
        return 0;
    }
    // Sets a one-value entry, keeping its type.
    void set_value(std::vector<uint8_t> &f, uint32_t tag, uint32_t v) const
    {
        // Type 4 is LONG and fills the four-byte value field. Otherwise two bytes are written at
        // its start, where a SHORT sits in either byte order.
        const size_t e = entry(f, tag);
        if (u16(f, e + 2) == 4)
            put32(f, e + 8, v);
        else
            put16(f, e + 8, v);
    }
};

// Runs once per byte order; the parameter is the tiffcp option that selects it. good holds the
// valid file's bytes and intact its loaded picture, which the tests compare with or copy but don't
// change.
class DamagedTiff : public ::testing::TestWithParam<const char *>
{
  protected:
    temp_dir dir;
    std::vector<uint8_t> good;
    tiff_pixels intact;

    void SetUp() override
    {
        ASSERT_TRUE(sorvane_test::have_tool("convert") && sorvane_test::have_tool("tiffcp"));
        const std::string base = dir.file("base.tif"), path = dir.file("good.tif");
        // Kept tiny, because the tests below write and load a file for each of its prefixes and
        // for hundreds of random changes.
        ASSERT_TRUE(run("convert -size 5x3 gradient:'#102030'-'#F0E0D0' -type TrueColor -depth 16 "
                        "-compress none " +
                        sh_quote(base)));
        // Three rows at two per strip make two strips, the second holding one row. The offset
        // faults below rely on there being more than one.
        ASSERT_TRUE(run(std::string("tiffcp -c none -r 2 ") + GetParam() + " " + sh_quote(base) +
                        " " + sh_quote(path)));
        good = sorvane_test::read_bytes(path);
        intact = load_tiff(path);
        ASSERT_TRUE(intact.ok);
    }
    // Reuses one file name, so each call replaces the previous damaged file.
    tiff_pixels load(const std::vector<uint8_t> &bytes)
    {
        const std::string path = dir.file("bad.tif");
        sorvane_test::write_bytes(path, bytes);
        return load_tiff(path);
    }
};

TEST_P(DamagedTiff, StructuralFaultsAreRefused)
{
    const tiff_layout t(good);
    struct fault {
        const char *name;
        std::function<void(std::vector<uint8_t> &)> apply;
    };
    // Every fault is a single change to an otherwise valid file, so the refusal can be put down to
    // it. With one row per strip, for instance, the two strips cover only two of the three rows.
    // The lambdas refer to t, which must stay alive while they run.
    const fault faults[] = {
        {"unknown byte order", [](std::vector<uint8_t> &f) { f[0] = f[1] = 'X'; }},
        {"magic 43", [&](std::vector<uint8_t> &f) { t.put16(f, 2, 43); }},
        {"first directory at 0", [&](std::vector<uint8_t> &f) { t.put32(f, 4, 0); }},
        {"first directory past the end",
         [&](std::vector<uint8_t> &f) { t.put32(f, 4, static_cast<uint32_t>(f.size())); }},
        {"entry count past the end", [&](std::vector<uint8_t> &f) { t.put16(f, t.ifd, 0xFFFF); }},
        {"directory chain loops",
         [&](std::vector<uint8_t> &f) { t.put32(f, t.ifd + 2 + 12 * t.entries.size(), t.ifd); }},
        {"next directory past the end",
         [&](std::vector<uint8_t> &f) {
             // The link to the next directory follows the last entry, after the 2-byte count and
             // 12 bytes per entry. Zero there would end the chain.
             t.put32(f, t.ifd + 2 + 12 * t.entries.size(), 0xFFFFFFF0u);
         }},
        {"photometric min-is-black", [&](std::vector<uint8_t> &f) { t.set_value(f, 262, 1); }},
        {"compression 5", [&](std::vector<uint8_t> &f) { t.set_value(f, 259, 5); }},
        {"four samples", [&](std::vector<uint8_t> &f) { t.set_value(f, 277, 4); }},
        {"planar configuration 2", [&](std::vector<uint8_t> &f) { t.set_value(f, 284, 2); }},
        {"strips leave rows uncovered", [&](std::vector<uint8_t> &f) { t.set_value(f, 278, 1); }},
        {"zero rows per strip", [&](std::vector<uint8_t> &f) { t.set_value(f, 278, 0); }},
        {"zero width", [&](std::vector<uint8_t> &f) { t.set_value(f, 256, 0); }},
        {"width beyond the strip data",
         [&](std::vector<uint8_t> &f) { t.set_value(f, 256, 5000); }},
        {"strip offset array past the end",
         [&](std::vector<uint8_t> &f) { t.put32(f, t.entry(f, 273) + 8, 0xFFFFFF00u); }},
        {"strip offset count past the end",
         [&](std::vector<uint8_t> &f) { t.put32(f, t.entry(f, 273) + 4, 0x40000000u); }},
        {"bits array past the end",
         [&](std::vector<uint8_t> &f) { t.put32(f, t.entry(f, 258) + 8, 0xFFFFFFFEu); }},
        {"no strip offsets", [&](std::vector<uint8_t> &f) { t.put16(f, t.entry(f, 273), 999); }},
    };
    for (const auto &flt : faults) {
        SCOPED_TRACE(flt.name);
        // A fresh copy each time, so that faults don't add up.
        std::vector<uint8_t> bad = good;
        flt.apply(bad);
        EXPECT_FALSE(load(bad).ok);
    }

    // A strip that starts past the end, or whose rows run past it.
    std::vector<uint8_t> bad = good;
    const size_t so = t.entry(good, 273);
    const uint32_t strips_at = t.u32(good, so + 8); // two or more strips: an array
    // The first strip needs 2 rows * 5 pixels * 6 bytes = 60 bytes, so a start 10 bytes before the
    // end lies inside the file while its data doesn't.
    t.put32(bad, strips_at, static_cast<uint32_t>(good.size() - 10));
    EXPECT_FALSE(load(bad).ok);
    // Adding the strip's 60 bytes to this offset in 32 bits would wrap to 44, which looks like a
    // valid end. The offset must be refused nonetheless.
    t.put32(bad, strips_at, 0xFFFFFFF0u);
    EXPECT_FALSE(load(bad).ok);
}

TEST_P(DamagedTiff, PrefixesAndFlippedBytesNeverReadOutside)
{
    // A prefix either is refused or holds everything the image needs.
    for (size_t n = 0; n < good.size(); n++) {
        // Starts with the empty file and stops one byte short of the whole. Bytes the image
        // doesn't need may be cut off, so a prefix may load, but only with the same words.
        const tiff_pixels got = load(std::vector<uint8_t>(good.begin(), good.begin() + n));
        if (got.ok) {
            ASSERT_EQ(got.words, intact.words) << n;
        }
    }
    // The fixed seed repeats the same damage in every run, so a failing trial can be reproduced.
    std::mt19937 rng(12);
    int refused = 0;
    for (int trial = 0; trial < 600; trial++) {
        std::vector<uint8_t> bad = good;
        // Changes one, two or three bytes in turn. The result may still be a valid file, with
        // other colours for example, so neither outcome counts as a failure.
        for (int k = 0; k < 1 + trial % 3; k++)
            bad[rng() % bad.size()] = static_cast<uint8_t>(rng());
        const tiff_pixels got = load(bad);
        if (got.ok) {
            ASSERT_EQ(got.words.size(), size_t{got.width} * got.height);
        } else {
            refused++;
        }
    }
    // Some of the 600 trials must hit the structure; if none were refused, the damage wouldn't be
    // reaching the loader's checks.
    EXPECT_GT(refused, 0);
}

// Names the two runs from the option's second character, as a test name can't contain the dash of
// "-L".
INSTANTIATE_TEST_SUITE_P(ByteOrder, DamagedTiff, ::testing::Values("-L", "-B"),
                         [](const auto &info) { return info.param[1] == 'L' ? "little" : "big"; });

TEST(Tiff, MissingFileAndNullOutputs)
{
    temp_dir dir;
    EXPECT_FALSE(load_tiff(dir.file("none.tif")).ok);
    // A directory can't be read as a picture, so its path must be refused like a missing file.
    EXPECT_FALSE(load_tiff(dir.path.string()).ok);
    uint32_t w, h;
    // Called directly because load_tiff passes a real pixel pointer every time. w and h need no
    // starting value, as nothing reads them afterwards.
    EXPECT_FALSE(sorvane_tiff_load_image_a2bgr10(dir.file("none.tif").c_str(), nullptr, &w, &h));
}

} // namespace
