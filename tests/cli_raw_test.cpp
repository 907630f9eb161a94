/*
 * Runs the program's raw-video commands through a shell and compares exit status, messages and
 * output bytes with expected values. A test writes its input to the fixture's scratch directory,
 * names it relatively on the command line and reads the result back through path(). The expected
 * bytes are built by hand from frames whose bytes name their plane and line, or come from FFmpeg's
 * output for the same layout. Where both directions are tested, interleave writes the sliced file
 * that deinterleave then reads, so the order of the runs matters.
 */
#include <gtest/gtest.h>

#include <filesystem>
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
    // A 4x2 frame of 8-bit 4:2:2 has 8 luma bytes and two chroma planes of 2x2, 4 bytes each. That
    // makes 16 bytes a frame and 32 for the two frames, all at 0x80, the middle of the 8-bit
    // range.
    ASSERT_EQ(run(sorvane() + " gray -s 4x2 -F 2 -f yuv422p -o g.yuv").status, 0);
    EXPECT_EQ(slurp(path("g.yuv")), std::string(2 * (8 + 4 + 4), '\x80'));
    ASSERT_EQ(run(sorvane() + " gray -s 4x2 -F 1 -f yuv444p10 -o g10.yuv").status, 0);
    // The middle of the 10-bit range is 512, or 0x0200, stored low byte first as 00 02. Three
    // full-size planes of 8 samples give 24 such words. The explicit length 2 is needed because
    // the zero byte would otherwise end the literal at once.
    std::string words;
    for (int i = 0; i < 3 * 8; i++)
        words += std::string("\x00\x02", 2);
    EXPECT_EQ(slurp(path("g10.yuv")), words);

    // Each row drops or spoils one required option of an otherwise good command. Leaving out -F
    // counts as zero frames, and a format the command does not take ends in the same message as no
    // format.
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
        // The usage text has to follow the specific message, so both are searched for in the same
        // output.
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
    // Two frames, so that deinterleave also has to find the second one behind the padding of the
    // first.
    spit(path("b.yuv"), five);
    ASSERT_EQ(run(sorvane() + " interleave -S 4 -s 4x5 -f yuv444p -i b.yuv -o b.il").status, 0);
    const std::string il = slurp(path("b.il"));
    // Two frames of three planes, each padded from 5 to 8 lines of 4 bytes, make 192 bytes against
    // 120 of input. The check is fatal because substr below throws when its start lies past the
    // end.
    ASSERT_EQ(il.size(), 2u * 3 * 8 * 4);
    // Slice 0 holds 4 lines of 4 bytes from each of the three planes, 48 bytes, so slice 1 begins
    // at 16 + 32 = 48.
    EXPECT_EQ(il.substr(4 * 4 + 2 * 16, 4), std::string(4, '\x14')); // luma line 4, slice 1
    EXPECT_EQ(il.substr(3 * 16 + 4, 12), std::string(12, '\0'));     // its padding lines
    ASSERT_EQ(
        run(sorvane() + " deinterleave --slice_height 4 -s 4x5 -f yuv444p -i b.il -o b.out").status,
        0);
    // The padding lines must be gone again: the result is the 120 input bytes, not the 192 of the
    // sliced file.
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

// 4:2:0 slices hold half as many lines of each chroma plane as of luma; interleave and
// deinterleave take it planar or semi-planar, the measures compare it, and gray writes its
// planes at their own size.
TEST_F(RawUtilities, FourTwoZeroSlicesAndMeasures)
{
    // 4 x 5: chroma planes of 2 x 3, each byte telling its plane and line.
    std::string frame;
    // Five luma lines need three chroma lines, the half rounded up. labelled_frame cannot build
    // this, as it gives chroma the height of luma.
    for (int plane = 1; plane <= 3; plane++)
        for (int y = 0; y < (plane == 1 ? 5 : 3); y++)
            frame += std::string(plane == 1 ? 4 : 2, static_cast<char>(plane * 16 + y));
    spit(path("a.yuv"), frame);
    // Gives the bytes of count lines of one plane with the labels used above: lines(2, 1, 1, 2) is
    // the second Cb line, two bytes of 0x21.
    auto lines = [](int plane, int first, int count, int width) {
        std::string l;
        for (int y = first; y < first + count; y++)
            l += std::string(width, static_cast<char>(plane * 16 + y));
        return l;
    };
    const struct {
        int slice;
        std::string expect;
    } cases[] = {
        {2, lines(1, 0, 2, 4) + lines(2, 0, 1, 2) + lines(3, 0, 1, 2) + lines(1, 2, 2, 4) +
                lines(2, 1, 1, 2) + lines(3, 1, 1, 2) + lines(1, 4, 1, 4) + std::string(4, '\0') +
                lines(2, 2, 1, 2) + lines(3, 2, 1, 2)},
        {4, lines(1, 0, 4, 4) + lines(2, 0, 2, 2) + lines(3, 0, 2, 2) + lines(1, 4, 1, 4) +
                std::string(12, '\0') + lines(2, 2, 1, 2) + std::string(2, '\0') +
                lines(3, 2, 1, 2) + std::string(2, '\0')},
    };
    for (const auto &c : cases) {
        const std::string s = " -S " + std::to_string(c.slice) + " -s 4x5 -f yuv420p ";
        ASSERT_EQ(run(sorvane() + " interleave" + s + "-i a.yuv -o a.il").status, 0) << c.slice;
        EXPECT_EQ(slurp(path("a.il")), c.expect) << c.slice;
        ASSERT_EQ(run(sorvane() + " deinterleave" + s + "-i a.il -o a.out").status, 0) << c.slice;
        EXPECT_EQ(slurp(path("a.out")), frame) << c.slice;
    }
    // A slice of one luma line would hold half a chroma line, so 4:2:0 refuses the height that
    // 4:2:2 accepts.
    const run_result one = run(sorvane() + " interleave -S 1 -s 4x5 -f yuv420p -i a.yuv -o x");
    EXPECT_EQ(one.status, 1);
    EXPECT_NE(one.err.find("Slice height must be at least 2 for 4:2:0 video.\n"), std::string::npos)
        << one.err;

    // Semi-planar frames are sliced as the planar frames FFmpeg makes of them, and
    // deinterleave gives the semi-planar bytes back.
    for (const char *f : {"nv12", "p010le"}) {
        const std::string planar = std::string(f) == "nv12" ? "yuv420p" : "yuv420p10le";
        // The second command turns the semi-planar file into the planar one, so both hold the same
        // samples. At 37x19 both sizes are odd and the chroma planes measure 19x10. The && makes a
        // failure of either command show in the status.
        ASSERT_EQ(run(std::string("ffmpeg -v error -y -f lavfi -i testsrc2=size=64x32:rate=25 "
                                  "-frames:v 2 -vf scale=37:19 -pix_fmt ") +
                      f + " -f rawvideo s.yuv && ffmpeg -v error -y -f rawvideo -pix_fmt " + f +
                      " -s 37x19 -i s.yuv -pix_fmt " + planar + " -f rawvideo p.yuv")
                      .status,
                  0)
            << f;
        // Slices of 8 do not divide 19 lines, so the third slice carries padding in each case.
        const std::string s = " -S 8 -s 37x19 -f ";
        ASSERT_EQ(run(sorvane() + " interleave" + s + f + " -i s.yuv -o s.il").status, 0) << f;
        ASSERT_EQ(run(sorvane() + " interleave" + s + planar + " -i p.yuv -o p.il").status, 0);
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing two binary files into the
        // test log.
        EXPECT_TRUE(slurp(path("s.il")) == slurp(path("p.il"))) << f;
        ASSERT_EQ(run(sorvane() + " deinterleave" + s + f + " -i s.il -o s.out").status, 0) << f;
        EXPECT_TRUE(slurp(path("s.out")) == slurp(path("s.yuv"))) << f;
    }

    const run_result same = run(sorvane() + " psnr_video -s 4x5 -f yuv420p a.yuv a.yuv");
    EXPECT_EQ(same.status, 0) << same.err;
    EXPECT_NE(same.out.find("[PSNR]: Y:        inf, Cb:        inf, Cr:        inf, Frame: 0\n"),
              std::string::npos)
        << same.out;
    ASSERT_EQ(run(sorvane() + " gray -s 5x3 -F 2 -f yuv420p -o g.yuv").status, 0);
    // At 5x3 a chroma plane is 3x2, so a frame is 15 + 6 + 6 = 27 bytes and the two frames make
    // 54.
    EXPECT_EQ(slurp(path("g.yuv")), std::string(2 * (5 * 3 + 2 * 3 * 2), '\x80'));
}

// A zero term in -s is a missing size, and every line of a usage text carries the log prefix.
TEST_F(RawUtilities, ZeroSizeIsMissingAndUsageLinesArePrefixed)
{
    // 48 bytes are one 4x4 frame of yuv444p. The input exists and is not empty, which leaves the
    // size as the thing to complain about.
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
        // The prefix "[INFO] " is 7 characters long. The loop takes the output line by line, so a
        // usage text printed with one prefix for several lines fails at its second line.
        for (std::string line; std::getline(lines, line);)
            EXPECT_EQ(line.compare(0, 7, "[INFO] "), 0) << c << ": " << line;
    }
}

// A 4:2:2 line of odd width w carries ceil(w / 2) chroma samples, as FFmpeg lays it out.
TEST_F(RawUtilities, OddWidth422FollowsTheFfmpegLayout)
{
    // The heights 5 and 3 are not multiples of their slice heights 4 and 2, so those rows combine
    // odd widths with padded slices. At width 1 the chroma lines still hold one sample.
    struct {
        const char *format, *ffmpeg_format, *size;
        int slice_height;
    } cases[] = {
        {"yuv422p", "yuv422p", "5x16", 4},
        {"yuv422p10", "yuv422p10le", "5x16", 1},
        {"yuv422p10", "yuv422p10le", "3x5", 4},
        {"yuv422p", "yuv422p", "1x3", 2},
    };
    for (const auto &c : cases) {
        const std::string what = std::string(c.format) + " " + c.size;
        ASSERT_EQ(run("ffmpeg -v error -f lavfi -i testsrc=size=" + std::string(c.size) +
                      ":rate=25 -frames:v 2 -pix_fmt " + c.ffmpeg_format + " -f rawvideo -y a.yuv")
                      .status,
                  0)
            << what;
        const std::string source = slurp(path("a.yuv"));
        const std::string args = std::string(" -s ") + c.size + " -f " + c.format;

        // gray writes frames of the size FFmpeg writes.
        ASSERT_EQ(run(sorvane() + " gray -F 2 -o g.yuv" + args).status, 0) << what;
        const std::string gray = slurp(path("g.yuv"));
        EXPECT_EQ(gray.size(), source.size()) << what;
        // Samples deeper than 8 bits take two bytes. The mid level 512 then shows as 0x00 at even
        // offsets and 0x02 at odd ones, where 8-bit video has 0x80 throughout.
        const bool wide = std::string(c.format).find("10") != std::string::npos;
        for (size_t i = 0; i < gray.size(); i++)
            if (gray[i] != (wide ? (i % 2 ? '\x02' : '\0') : '\x80')) {
                // Stopping at the first wrong byte gives one failure per case instead of one per
                // byte.
                ADD_FAILURE() << what << ": byte " << i;
                break;
            }

        // interleave keeps every sample, and deinterleave gives back the FFmpeg file.
        const std::string slices = " -S " + std::to_string(c.slice_height) + args;
        ASSERT_EQ(run(sorvane() + " interleave -i a.yuv -o a.il" + slices).status, 0) << what;
        ASSERT_EQ(run(sorvane() + " deinterleave -i a.il -o a.out" + slices).status, 0) << what;
        EXPECT_EQ(slurp(path("a.out")), source) << what;
    }

    // Slice height 1 on 5 x 2: a luma line of five samples, then Cb and Cr lines of three.
    spit(path("b.yuv"), labelled_frame(5, 2, 3));
    ASSERT_EQ(run(sorvane() + " interleave -S 1 -s 5x2 -f yuv422p -i b.yuv -o b.il").status, 0);
    EXPECT_EQ(slurp(path("b.il")), std::string(5, '\x10') + std::string(3, '\x20') +
                                       std::string(3, '\x30') + std::string(5, '\x11') +
                                       std::string(3, '\x21') + std::string(3, '\x31'));
}

// Sizes beyond what a frame can describe, and slices taller than the codec's, are refused
// before anything is allocated or written.
TEST_F(RawUtilities, SizesAndSliceHeightsAreBounded)
{
    spit(path("a.yuv"), std::string(300, '\x80'));
    // 16385 is one past the limit, and 4294967295 is the largest 32-bit value. Both refused slice
    // heights are powers of two (2147483648 is 2 to the 31st), so the power-of-two rule lets them
    // pass and the upper bound has to catch them.
    struct {
        std::string command;
        const char *message;
    } cases[] = {
        {"gray -s 100000x100000 -F 1 -f yuv444p -o g.yuv",
         "Size 100000x100000 too large: width and height go up to 16384.\n"},
        {"gray -s 16385x1 -F 1 -f yuv422p -o g.yuv",
         "Size 16385x1 too large: width and height go up to 16384.\n"},
        {"psnr_video -s 100000x100000 -f yuv444p10 a.yuv a.yuv",
         "Size 100000x100000 too large: width and height go up to 16384.\n"},
        {"ssim_video -s 1x16385 -f yuv444p a.yuv a.yuv",
         "Size 1x16385 too large: width and height go up to 16384.\n"},
        {"interleave -s 100000x100000 -f yuv444p -i a.yuv -o g.yuv",
         "Size 100000x100000 too large: width and height go up to 16384.\n"},
        {"deinterleave -s 4x4294967295 -f yuv444p -i a.yuv -o g.yuv",
         "Size 4x4294967295 too large: width and height go up to 16384.\n"},
        {"interleave -S 2147483648 -s 4x4 -f yuv444p -i a.yuv -o g.yuv",
         "Slice height must not exceed 16.\n"},
        {"deinterleave -S 32 -s 4x4 -f yuv444p -i a.yuv -o g.yuv",
         "Slice height must not exceed 16.\n"},
    };
    for (const auto &c : cases) {
        const run_result r = run(sorvane() + " " + c.command);
        EXPECT_EQ(r.status, 1) << c.command;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.command << ": " << r.err;
        // The commands that write name g.yuv as their output, so its absence shows that the check
        // comes before the output file is opened.
        EXPECT_FALSE(std::filesystem::exists(path("g.yuv"))) << c.command;
    }

    // The largest picture and the tallest slice still work.
    const run_result tall = run(sorvane() + " interleave -S 16 -s 4x5 -f yuv444p -i a.yuv -o b.il");
    EXPECT_EQ(tall.status, 0) << tall.err;
    EXPECT_EQ(slurp(path("b.il")).size(), 5u * 3 * 16 * 4); // five frames of 4 x 5
    // The frame is 1 GiB: 16384 * 16384 pixels of two samples with two bytes each. Counting it
    // through a pipe keeps it off the disk. The status is that of wc, so it is the count that
    // proves gray wrote everything.
    const run_result big = run(sorvane() + " gray -s 16384x16384 -F 1 -f yuv422p10 -o - | wc -c");
    EXPECT_EQ(big.status, 0) << big.err;
    EXPECT_EQ(big.out, std::to_string(16384ull * 16384 * 4) + "\n");
}

// Memory follows the data that is there, not the size on the command line, and running out
// of it is a message and status 1. The address-space limit that shows this does not leave
// room for a sanitizer's shadow memory.
TEST_F(RawUtilities, MemoryFollowsTheInput)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "an address-space limit and a sanitizer do not mix";
#endif
    spit(path("small.yuv"), std::string(300, '\x80'));
    // A whole frame at the size below is 16384 * 16384 * 6 bytes, or 1536 MiB, so 1700 MiB hold
    // one frame. truncate only sets the length, without writing the data.
    ASSERT_EQ(run("truncate -s 1700M big.yuv").status, 0);
    // ulimit -v counts in KiB: 262144 is 256 MiB, a sixth of one frame.
    const std::string limit = "ulimit -v 262144 && " + sorvane() + " ";
    const std::string size = " -s 16384x16384 -f yuv444p10 ";
    // With 300 bytes of input there is no whole frame, so no run may ask for a frame's worth of
    // memory. The measures then fail for want of a frame while the slicing commands succeed with a
    // note. gray must write its frame in pieces to stay below the limit. The rows with big.yuv do
    // need the memory and must fail with a message.
    struct {
        std::string command;
        int status;
        const char *message;
    } cases[] = {
        {"psnr_video" + size + "small.yuv small.yuv", 1, "No complete frame to compare.\n"},
        {"ssim_video" + size + "small.yuv small.yuv", 1, "No complete frame to compare.\n"},
        {"interleave -S 16" + size + "-i small.yuv -o x", 0,
         "Ignoring 300 bytes at the end of the input: not a whole frame.\n"},
        {"deinterleave -S 16" + size + "-i small.yuv -o x", 0,
         "Ignoring 300 bytes at the end of the input: not a whole frame.\n"},
        {"gray -F 1 -o /dev/null" + size, 0, "[PERF]"},
        {"psnr_video -t" + size + "big.yuv big.yuv", 1, "Failed to allocate buffers.\n"},
        {"ssim_video -t" + size + "big.yuv big.yuv", 1, "Failed to allocate buffers.\n"},
        {"interleave -S 16" + size + "-i big.yuv -o /dev/null", 1, "Failed to allocate buffers.\n"},
        {"deinterleave -S 16" + size + "-i big.yuv -o /dev/null", 1,
         "Failed to allocate buffers.\n"},
    };
    for (const auto &c : cases) {
        const run_result r = run(limit + c.command);
        EXPECT_EQ(r.status, c.status) << c.command << ": " << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.command << ": " << r.err;
    }
}

// Failures after the options return to the entry point, which prints the timer report.
TEST_F(RawUtilities, OpenFailuresEndWithTheTimerReport)
{
    spit(path("a.yuv"), std::string(48, '\x80'));
    // The first two rows name an input that does not exist, the last two an output in a directory
    // that does not exist.
    struct {
        std::string command, message;
    } cases[] = {
        {"interleave -s 4x4 -f yuv444p -i gone.yuv -o x", "Failed to open input file gone.yuv.\n"},
        {"deinterleave -s 4x4 -f yuv444p -i gone.yuv -o x",
         "Failed to open input file gone.yuv.\n"},
        {"interleave -s 4x4 -f yuv444p -i a.yuv -o no/x", "Failed to open output file no/x.\n"},
        {"deinterleave -s 4x4 -f yuv444p -i a.yuv -o no/x", "Failed to open output file no/x.\n"},
    };
    for (const auto &c : cases) {
        const run_result r = run(sorvane() + " " + c.command);
        EXPECT_EQ(r.status, 1) << c.command;
        const size_t at = r.err.find(c.message);
        EXPECT_NE(at, std::string::npos) << c.command << ": " << r.err;
        // The search starts at the message, so a timer report printed before it does not count. If
        // the message is missing, the start is npos and this check fails too.
        EXPECT_NE(r.err.find("[INFO] [PERF]", at), std::string::npos) << c.command << ": " << r.err;
    }
}

// The usage texts name the format -p/--pix_fmt; -f works as for the other commands.
TEST_F(RawUtilities, FormatOptionSpellings)
{
    spit(path("a.yuv"), labelled_frame(4, 3, 2));
    const std::string want =
        std::string(4, '\x10') + std::string(2, '\x20') + std::string(2, '\x30') +
        std::string(4, '\x11') + std::string(2, '\x21') + std::string(2, '\x31') +
        std::string(4, '\x12') + std::string(2, '\x22') + std::string(2, '\x32');
    for (const char *spelling : {"-f", "-p", "--pix_fmt"})
        for (const char *command : {"interleave", "deinterleave"}) {
            // interleave comes first in the inner loop because it writes the b.yuv that
            // deinterleave reads with the same spelling. Swapping the two names would leave
            // deinterleave without its input on the first pass.
            const std::string args = std::string(" -S 1 -s 4x3 ") + spelling + " yuv422p";
            const bool forth = std::string(command) == "interleave";
            const run_result r = run(sorvane() + " " + command + args +
                                     (forth ? " -i a.yuv -o b.yuv" : " -i b.yuv -o c.yuv"));
            EXPECT_EQ(r.status, 0) << command << args << ": " << r.err;
            EXPECT_EQ(slurp(path(forth ? "b.yuv" : "c.yuv")), forth ? want : slurp(path("a.yuv")))
                << command << args;
        }
}

} // namespace
