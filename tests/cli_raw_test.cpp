#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "cli_test_util.h"

namespace
{

using sorvane_test::run_result;
using sorvane_test::slurp;
using sorvane_test::spit;

class RawUtilities : public sorvane_test::scratch_dir
{
};

TEST_F(RawUtilities, GrayWritesMidLevelFrames)
{
    ASSERT_EQ(run(sorvane() + " gray -s 4x2 -F 2 -f yuv422p -o g.yuv").status, 0);
    EXPECT_EQ(slurp(path("g.yuv")), std::string(2 * (8 + 4 + 4), '\x80'));
    ASSERT_EQ(run(sorvane() + " gray -s 4x2 -F 1 -f yuv444p10 -o g10.yuv").status, 0);
    std::string words;
    for (int i = 0; i < 3 * 8; i++)
        words += std::string("\x00\x02", 2);
    EXPECT_EQ(slurp(path("g10.yuv")), words);

    struct {
        const char *args, *message;
    } cases[] = {
        {"-s 4x2 -F 2 -f yuv422p", "Missing output file.\n"},
        {"-F 2 -f yuv422p -o g.yuv", "Missing --size.\n"},
        {"-s 4x2 -f yuv422p -o g.yuv", "0 frames.\n"},
        {"-s 4x2 -F 2 -o g.yuv", "Missing input pixel format --pix_fmt.\n"},
        {"-s 4x2 -F 2 -f rgb24 -o g.yuv", "Missing input pixel format --pix_fmt.\n"},
    };
    for (const auto &c : cases) {
        const run_result r = run(sorvane() + " gray " + c.args);
        EXPECT_EQ(r.status, 1) << c.args;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args << r.err;
        EXPECT_NE(r.err.find("sorvane gray [-s/--size"), std::string::npos) << c.args;
    }
}

// A frame whose every byte tells its plane (1, 2, 3) and line.
std::string labelled_frame(int width, int height, int chroma_width)
{
    std::string f;
    for (int plane = 1; plane <= 3; plane++)
        for (int y = 0; y < height; y++)
            f += std::string(plane == 1 ? width : chroma_width, static_cast<char>(plane * 16 + y));
    return f;
}

TEST_F(RawUtilities, InterleaveBySlicesAndBack)
{
    // Slice height 1 on 4:2:2: one luma line, then one Cb and one Cr line of half length.
    spit(path("a.yuv"), labelled_frame(8, 2, 4));
    ASSERT_EQ(run(sorvane() + " interleave -S 1 -s 8x2 -f yuv422p -i a.yuv -o a.il").status, 0);
    EXPECT_EQ(slurp(path("a.il")), std::string(8, '\x10') + std::string(4, '\x20') +
                                       std::string(4, '\x30') + std::string(8, '\x11') +
                                       std::string(4, '\x21') + std::string(4, '\x31'));

    // Five lines in slices of four: eight lines a plane, lines 5 to 7 zero.
    const std::string five = labelled_frame(4, 5, 4) + labelled_frame(4, 5, 4);
    spit(path("b.yuv"), five);
    ASSERT_EQ(run(sorvane() + " interleave -S 4 -s 4x5 -f yuv444p -i b.yuv -o b.il").status, 0);
    const std::string il = slurp(path("b.il"));
    ASSERT_EQ(il.size(), 2u * 3 * 8 * 4);
    EXPECT_EQ(il.substr(4 * 4 + 2 * 16, 4), std::string(4, '\x14')); // luma line 4, slice 1
    EXPECT_EQ(il.substr(3 * 16 + 4, 12), std::string(12, '\0'));     // its padding lines
    ASSERT_EQ(
        run(sorvane() + " deinterleave --slice_height 4 -s 4x5 -f yuv444p -i b.il -o b.out").status,
        0);
    EXPECT_EQ(slurp(path("b.out")), five);

    const run_result bad = run(sorvane() + " interleave -S 3 -s 4x5 -f yuv444p -i b.yuv -o x");
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.err.find("Slice height must be a power of two.\n"), std::string::npos);
    const run_result none = run(sorvane() + " deinterleave -s 4x5 -i b.yuv -o x");
    EXPECT_EQ(none.status, 1);
    EXPECT_NE(none.err.find("sorvane deinterleave [-S/--slice-height"), std::string::npos);
    const run_result missing = run(sorvane() + " interleave -f yuv444p -s 4x5 -o x");
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("Missing input file.\n"), std::string::npos);
}

// A zero term in -s is a missing size, and every line of a usage text carries the log prefix.
TEST_F(RawUtilities, ZeroSizeIsMissingAndUsageLinesArePrefixed)
{
    spit(path("a.yuv"), std::string(48, '\x80'));
    const char *commands[] = {
        "encode -s 0x4 -f yuv444p -i a.yuv -o a.soq",
        "gray -s 4x0 -F 1 -f yuv444p -o g.yuv",
        "psnr_video -s 0x4 -f yuv444p a.yuv a.yuv",
        "ssim_video -s 0x4 -f yuv444p a.yuv a.yuv",
        "interleave -S 2 -s 0x4 -f yuv444p -i a.yuv -o a.il",
        "deinterleave -S 2 -s 0x4 -f yuv444p -i a.yuv -o a.yuv2",
    };
    for (const char *c : commands) {
        const run_result r = run(sorvane() + " " + c);
        EXPECT_EQ(r.status, 1) << c;
        EXPECT_NE(r.err.find("[INFO] Missing --size.\n"), std::string::npos) << c << ": " << r.err;
        EXPECT_NE(r.err.find("[INFO] sorvane "), std::string::npos) << c << ": " << r.err;
        std::istringstream lines(r.err);
        for (std::string line; std::getline(lines, line);)
            EXPECT_EQ(line.compare(0, 7, "[INFO] "), 0) << c << ": " << line;
    }
}

} // namespace
