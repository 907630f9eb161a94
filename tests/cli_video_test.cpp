/*
 * Runs the video encoder and decoder from the command line, mostly on raw video made by FFmpeg,
 * and checks the pictures, the container bytes, the messages and the exit status. The usual path
 * is make_raw, then encode to a SOQ file, then decode, then a byte comparison or FFmpeg's PSNR.
 * Files pass between these steps by name in the fixture's scratch directory, so later steps depend
 * on what earlier ones left there. A SOQ file, as the tests read it, is four bytes "SOQ1" followed
 * by records of a 4-byte big-endian length and one coded frame.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cli_test_util.h"
#include "testdata_skip.h"

namespace
{

using sorvane_test::run_result;
using sorvane_test::slurp;
using sorvane_test::spit;

// One layout under two names: what FFmpeg calls it and what the program calls it. They differ for
// samples deeper than 8 bits, where FFmpeg's name ends in the byte order.
struct raw_format {
    const char *ffmpeg, *ours;
};

// Shared by the lossless, kernel and format-name tests, so a row added here runs in all three. The
// 4:2:0 layouts are not in the list and have tests of their own.
const raw_format formats[] = {
    {"yuv444p", "yuv444p"},
    {"yuv422p", "yuv422p"},
    {"yuv444p10le", "yuv444p10"},
    {"yuv422p10le", "yuv422p10"},
    {"yuv444p12le", "yuv444p12"},
    {"yuv422p12le", "yuv422p12"},
    {"gbrp", "gbrp"},
    {"gbrp10le", "gbrp10"},
};

// The helpers build shell commands. Their file names are relative to the scratch directory and,
// apart from a photograph's path, go in unquoted, so they must not contain spaces.
class VideoCommands : public sorvane_test::scratch_dir
{
  protected:
    // Raw video made by FFmpeg from its test pattern or from a Kodak photograph.
    void make_raw(const std::string &name, const char *pix_fmt, const std::string &source,
                  const char *size = "256x144", int frames = 3)
    {
        // The word testsrc2 selects FFmpeg's moving pattern; anything else is taken as the path of
        // a picture. A picture is repeated by -loop 1, which has no end of its own, so -frames:v
        // is what stops that run.
        std::string input = source == "testsrc2"
                                ? "-f lavfi -i testsrc2=size=" + std::string(size) + ":rate=25"
                                : "-loop 1 -i '" + source + "' -vf scale=" + size;
        const run_result r =
            run("ffmpeg -v error -y " + input + " -frames:v " + std::to_string(frames) +
                " -pix_fmt " + pix_fmt + " -f rawvideo " + name);
        // A fatal assertion in a helper leaves the helper but not the test that called it. The
        // test goes on and usually fails again at its next step, so the first failure in the log
        // is the one to read.
        ASSERT_EQ(r.status, 0) << r.err;
    }
    // FFmpeg's conversion of raw video from one layout into another.
    void convert_raw(const std::string &in, const char *from, const char *size, const char *to,
                     const std::string &out)
    {
        // Raw video has no header, so the layout and size of the input must be stated. The output
        // keeps the size.
        const run_result r =
            run(std::string("ffmpeg -v error -y -f rawvideo -pix_fmt ") + from + " -s " + size +
                " -i " + in + " -pix_fmt " + to + " -f rawvideo " + out);
        ASSERT_EQ(r.status, 0) << r.err;
    }
    run_result encode(const std::string &args)
    {
        // With -q the error output holds nothing but failures. Tests that look for notes, warnings
        // or the summary therefore call run() themselves.
        return run(sorvane() + " encode -q " + args);
    }
    run_result decode(const std::string &in, const std::string &out)
    {
        return run(sorvane() + " decode -q -t 3 -i " + in + " -o " + out);
    }
    // FFmpeg's PSNR of b against a, averaged over the frames.
    double psnr(const std::string &a, const std::string &b, const char *pix_fmt, const char *size)
    {
        // The filter reports its average on standard error at FFmpeg's normal log level, so this
        // command leaves out the "-v error" that the others use.
        const run_result r = run(std::string("ffmpeg -f rawvideo -pix_fmt ") + pix_fmt + " -s " +
                                 size + " -i " + a + " -f rawvideo -pix_fmt " + pix_fmt + " -s " +
                                 size + " -i " + b + " -lavfi psnr -f null -");
        std::smatch m;
        const std::regex average("average:([0-9.]+|inf)");
        if (!std::regex_search(r.err, m, average))
            ADD_FAILURE() << r.err;
        // Identical files have an infinite PSNR, returned as 1e9, so callers test for lossless
        // with == 1e9. Output without an average also returns 1e9, but the failure has been
        // recorded by then.
        return m.size() > 1 && m[1] != "inf" ? std::stod(m[1]) : 1e9;
    }
};

TEST_F(VideoCommands, EveryFormatIsLosslessAtFullRate)
{
    SORVANE_SKIP_WITHOUT_TESTDATA(SORVANE_TESTDATA);
    const std::string kodak = std::string(SORVANE_TESTDATA) + "/kodak/kodim23.png";
    // Eight formats, two matrix settings and two sources make 32 round trips. The matrix setting
    // must not change a single decoded byte.
    for (const auto &f : formats) {
        for (const char *matrix : {"", " -m bt601"}) {
            for (const std::string &source : {std::string("testsrc2"), kodak}) {
                SCOPED_TRACE(std::string(f.ours) + matrix + " " + source);
                make_raw("in.yuv", f.ffmpeg, source, "384x256", 2);
                // A rate of 1.0 allows a frame its raw size with the samples packed at their bit
                // depth. The stream is coded with four threads and decoded with three, so the two
                // counts need not agree.
                const run_result e = encode("-i in.yuv -o out.soq -s 384x256 -f " +
                                            std::string(f.ours) + matrix + " -r 1.0 -t 4");
                ASSERT_EQ(e.status, 0) << e.err;
                const run_result d = decode("out.soq", "out.yuv");
                ASSERT_EQ(d.status, 0) << d.err;
                EXPECT_TRUE(slurp(path("in.yuv")) == slurp(path("out.yuv")));
            }
        }
    }
}

// Sizes the precinct does not divide code padded with the default settings and decode to
// their own size, raw and y4m, which FFmpeg reads back.
TEST_F(VideoCommands, AnySizeCodesWithTheDefaults)
{
    // rate_4bpp is 4 divided by the raw bits per pixel: 16 for 8-bit 4:2:2 gives 0.25, 20 for
    // 10-bit gives 0.2, and 24 for 8-bit 4:4:4 or RGB gives 0.1667. A null pointer marks the case
    // whose lossy encode must fail.
    const struct {
        const char *size, *ffmpeg, *ours, *rate_4bpp;
        bool y4m;
    } cases[] = {
        {"720x480", "yuv422p", "yuv422p", "0.25", false},
        {"720x576", "yuv422p10le", "yuv422p10", "0.2", true},
        {"1366x768", "yuv422p", "yuv422p", "0.25", false},
        {"854x480", "yuv444p", "yuv444p", "0.1667", true},
        {"1440x1080", "yuv422p10le", "yuv422p10", "0.2", false},
        {"352x288", "gbrp", "gbrp", "0.1667", false},
        {"321x241", "yuv422p", "yuv422p", "0.25", true},
        // 4 bits per pixel of 17x9 do not hold the frame header.
        {"17x9", "yuv444p12le", "yuv444p12", nullptr, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.size);
        unsigned w, h;
        ASSERT_EQ(std::sscanf(c.size, "%ux%u", &w, &h), 2);
        // FFmpeg's pattern comes in even sizes, and cropping Y'CbCr keeps them even.
        const std::string even = std::to_string(w + w % 2) + "x" + std::to_string(h + h % 2);
        const run_result made =
            run("ffmpeg -v error -y -f lavfi -i testsrc2=size=" + even +
                ":rate=25 -vf "
                "format=rgb24,crop=" +
                std::to_string(w) + ":" + std::to_string(h) + ":0:0 -frames:v 2 -pix_fmt " +
                c.ffmpeg + " -f rawvideo in.yuv");
        ASSERT_EQ(made.status, 0) << made.err;
        // Raw input needs its size and format as options. For y4m they are cleared below, since
        // the header carries them and the test should show that it is enough.
        std::string in = "in.yuv", format = std::string(" -s ") + c.size + " -f " + c.ours;
        if (c.y4m) {
            // -strict -1 lets FFmpeg write y4m with layouts outside the basic set, such as 10-bit
            // 4:2:2.
            const run_result y = run(std::string("ffmpeg -v error -y -f rawvideo -pix_fmt ") +
                                     c.ffmpeg + " -s " + c.size + " -i in.yuv -strict -1 in.y4m");
            ASSERT_EQ(y.status, 0) << y.err;
            in = "in.y4m";
            format = "";
        }
        // Lossless. A tiny picture needs many times its raw size: the header, and the
        // padding of its rows to a precinct, whose samples take the width of the picture's.
        const char *lossless = std::string(c.size) == "17x9" ? " -r 16" : " -r 1";
        const run_result e = encode("-i " + in + " -o out.soq" + format + lossless);
        ASSERT_EQ(e.status, 0) << e.err;
        const std::string out = c.y4m ? "out.y4m" : "out.yuv";
        ASSERT_EQ(decode("out.soq", out).status, 0);
        if (c.y4m) {
            // FFmpeg reads the decoder's y4m here, so the header has to be right as well as the
            // samples for the bytes to match.
            const run_result back = run("ffmpeg -v error -y -i out.y4m -f rawvideo -pix_fmt " +
                                        std::string(c.ffmpeg) + " back.yuv");
            ASSERT_EQ(back.status, 0) << back.err;
            EXPECT_TRUE(slurp(path("in.yuv")) == slurp(path("back.yuv")));
        } else {
            EXPECT_TRUE(slurp(path("in.yuv")) == slurp(path("out.yuv")));
        }
        EXPECT_EQ(psnr("in.yuv", c.y4m ? "back.yuv" : "out.yuv", c.ffmpeg, c.size), 1e9);

        // 4 bits per pixel of the picture: the frames are as large as its pixels allow.
        const run_result lossy = encode("-i " + in + " -o low.soq" + format + " -r " +
                                        (c.rate_4bpp ? c.rate_4bpp : "0.1111"));
        if (!c.rate_4bpp) {
            EXPECT_EQ(lossy.status, 1);
            EXPECT_NE(lossy.err.find("Rate too low"), std::string::npos) << lossy.err;
            // The refused encode leaves no stream to decode or measure.
            continue;
        }
        ASSERT_EQ(lossy.status, 0) << lossy.err;
        ASSERT_EQ(decode("low.soq", "low.yuv").status, 0);
        // Two frames were coded. The 4 bytes taken off are the container's magic; the two 4-byte
        // record lengths stay in and, with the rounding of the rates, fit into the 0.01 above 4
        // bits. The lower bound of 3 shows that the budget is really used.
        const double pixels = 2.0 * w * h, bits = 8.0 * (slurp(path("low.soq")).size() - 4);
        EXPECT_LE(bits / pixels, 4.01);
        EXPECT_GT(bits / pixels, 3.0);
        if (!c.y4m) {
            const double db = psnr("in.yuv", "low.yuv", c.ffmpeg, c.size);
            std::printf("%s %s at %.2f bpp: %.2f dB\n", c.size, c.ours, bits / pixels, db);
            EXPECT_GT(db, 25.0);
        }
    }
}

// 4:2:0 raw video comes back exactly at a lossless budget, and costs fewer bits than the
// same pictures given as 4:2:2 (FFmpeg's upsampling of them).
// At the default rate every size codes: a picture too small for its frame header and the
// least its slices take gets the fewest bytes that code it, with one warning that names the
// options; a rate given stays the budget, and too low is an error (OptionHandling).
TEST_F(VideoCommands, TinyPicturesCodeAtTheDefaultRate)
{
    // raised says whether the default budget is too small for the picture, in which case the
    // encoder must warn and take a larger one. The two false rows are small as well, so the
    // warning must not depend on one short side alone.
    const struct {
        const char *size, *format;
        bool raised; // the default budget is too small
    } cases[] = {
        {"1x1", "yuv422p10", true},  {"2x1", "yuv420p", true},      {"1x2", "gbrp", true},
        {"7x3", "yuv444p12", true},  {"16x16", "yuv422p10", true},  {"129x1", "yuv420p10", true},
        {"1x1000", "yuv422p", true}, {"300x1", "yuv422p10", false}, {"32x8", "yuv444p", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.size) + " " + c.format);
        unsigned w, h;
        ASSERT_EQ(std::sscanf(c.size, "%ux%u", &w, &h), 2);
        // The pattern is drawn at 64x64 and scaled down to the tiny size. Three frames are made so
        // that the check for a single warning has later frames in which it could be repeated.
        const run_result made =
            run("ffmpeg -v error -y -f lavfi -i testsrc2=size=64x64:rate=25 "
                "-vf scale=" +
                std::to_string(w) + ":" + std::to_string(h) + " -frames:v 3 -pix_fmt " +
                (std::string(c.format) == "yuv420p10"   ? "yuv420p10le"
                 : std::string(c.format) == "yuv422p10" ? "yuv422p10le"
                 : std::string(c.format) == "yuv444p12" ? "yuv444p12le"
                                                        : c.format) +
                " -f rawvideo in.yuv");
        ASSERT_EQ(made.status, 0) << made.err;
        // No -r and no -b, so the default rate applies, and no -q, which would hide the warning.
        const run_result e =
            run(sorvane() + " encode -i in.yuv -o out.soq -s " + c.size + " -f " + c.format);
        ASSERT_EQ(e.status, 0) << e.err;
        const std::string warning =
            "[WARN] [Encoder]: The default rate gives a " + std::string(c.size) + " picture ";
        const size_t at = e.err.find(warning);
        EXPECT_EQ(at != std::string::npos, c.raised) << e.err;
        // Searching again from one past the first hit finds a repeat. Without a first hit, at is
        // npos and at + 1 wraps to 0, so the whole text is searched and again nothing may be
        // found.
        EXPECT_EQ(e.err.find(warning, at + 1), std::string::npos) << "said once: " << e.err;
        if (c.raised) {
            // The budget given is the least that codes: one byte fewer does not.
            std::smatch m;
            ASSERT_TRUE(std::regex_search(e.err, m, std::regex("each frame gets ([0-9]+), ")));
            // The budget is read from the warning itself, so the checks below follow the encoder's
            // own figure and need no table of sizes.
            const unsigned least = static_cast<unsigned>(std::stoul(m[1]));
            const std::string frame_size = slurp(path("out.soq"));
            // frame_size holds the whole file: 4 bytes of magic and three records, each with a
            // 4-byte length and at most least bytes of data.
            EXPECT_LE(frame_size.size(), 4 + 3 * (4 + size_t{least}));
            // At one frame a second the budget is the bit rate divided by 8, so 8 * least bits
            // give exactly least bytes. If least were 100, -b 800 would pass here and -b 792,
            // which is 99 bytes, must fail below.
            const run_result r =
                run(sorvane() + " encode -q -i in.yuv -o at.soq -s " + c.size + " -f " + c.format +
                    " -b " + std::to_string(8 * least) + " --fps 1");
            EXPECT_EQ(r.status, 0) << r.err;
            const run_result below =
                run(sorvane() + " encode -q -i in.yuv -o b.soq -s " + c.size + " -f " + c.format +
                    " -b " + std::to_string(8 * (least - 1)) + " --fps 1");
            EXPECT_EQ(below.status, 1) << below.err;
        }
        const run_result d = run(sorvane() + " decode -q -i out.soq -o out.yuv");
        ASSERT_EQ(d.status, 0) << d.err;
        // At these budgets the pictures may be lossy, so the size is compared and not the content.
        EXPECT_EQ(slurp(path("out.yuv")).size(), slurp(path("in.yuv")).size());
    }
}

TEST_F(VideoCommands, FourTwoZeroRoundTripAndItsCost)
{
    const std::string kodak = std::string(SORVANE_TESTDATA) + "/kodak/kodim05.png";
    // 333x99 is odd in both directions, so its 4:2:0 chroma planes are 167x50 and neither
    // dimension halves evenly.
    const struct {
        const char *ffmpeg, *ours, *ffmpeg_422, *ours_422, *size;
    } cases[] = {
        {"yuv420p", "yuv420p", "yuv422p", "yuv422p", "768x512"},
        {"yuv420p10le", "yuv420p10", "yuv422p10le", "yuv422p10", "768x512"},
        {"yuv420p", "yuv420p", "yuv422p", "yuv422p", "333x99"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.ours) + " " + c.size);
        make_raw("in.yuv", c.ffmpeg, kodak, c.size, 2);
        convert_raw("in.yuv", c.ffmpeg, c.size, c.ffmpeg_422, "in422.yuv");
        // Holds the two coded files, first the 4:2:0 one and then the 4:2:2 one, for the
        // comparison after the loop.
        std::string sizes[2];
        for (int k = 0; k < 2; k++) {
            const std::string in = k ? "in422.yuv" : "in.yuv";
            // Three times the raw size is more than lossless coding needs. The file sizes then
            // show what the pictures cost and not what the budget allowed, which the comparison at
            // the end relies on.
            const run_result e = encode("-i " + in + " -o out.soq -r 3 -t 2 -s " + c.size + " -f " +
                                        (k ? c.ours_422 : c.ours));
            ASSERT_EQ(e.status, 0) << e.err;
            ASSERT_EQ(decode("out.soq", "out.yuv").status, 0);
            EXPECT_TRUE(slurp(path(in)) == slurp(path("out.yuv")));
            EXPECT_EQ(psnr(in, "out.yuv", k ? c.ffmpeg_422 : c.ffmpeg, c.size), 1e9);
            sizes[k] = slurp(path("out.soq"));
        }
        unsigned w, h;
        ASSERT_EQ(std::sscanf(c.size, "%ux%u", &w, &h), 2);
        const double pixels = 2.0 * w * h;
        std::printf("%s %s lossless: %.3f bpp as 4:2:0, %.3f bpp as 4:2:2\n", c.ours, c.size,
                    8.0 * sizes[0].size() / pixels, 8.0 * sizes[1].size() / pixels);
        EXPECT_LT(sizes[0].size(), sizes[1].size());
    }
}

// Semi-planar 4:2:0 raw video codes as the planar 4:2:0 frames FFmpeg makes of it, and comes
// back as them exactly at a lossless budget.
TEST_F(VideoCommands, SemiPlanarInputCodesAsPlanarFourTwoZero)
{
    // The layouts come in pairs of equal depth and subsampling, so changing from one to the other
    // only moves samples around. The size 333x99 adds odd chroma planes.
    const struct {
        const char *ffmpeg, *planar, *ours_planar, *size;
    } cases[] = {
        {"nv12", "yuv420p", "yuv420p", "256x64"},
        {"nv12", "yuv420p", "yuv420p", "333x99"},
        {"p010le", "yuv420p10le", "yuv420p10", "256x64"},
        {"p010le", "yuv420p10le", "yuv420p10", "333x99"},
    };
    const std::string kodak = std::string(SORVANE_TESTDATA) + "/kodak/kodim21.png";
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.ffmpeg) + " " + c.size);
        make_raw("in.yuv", c.ffmpeg, kodak, c.size, 2);
        // For p010le the conversion also shifts the samples, which sit in the high bits of their
        // 16-bit words, down to the low bits used by the planar format. No value is lost, so exact
        // comparisons hold.
        convert_raw("in.yuv", c.ffmpeg, c.size, c.planar, "planar.yuv");
        const run_result e =
            encode(std::string("-i in.yuv -o semi.soq -r 2 -s ") + c.size + " -f " + c.ffmpeg);
        ASSERT_EQ(e.status, 0) << e.err;
        ASSERT_EQ(encode(std::string("-i planar.yuv -o planar.soq -r 2 -s ") + c.size + " -f " +
                         c.ours_planar)
                      .status,
                  0);
        // The streams match byte for byte, so a SOQ file does not record which of the two layouts
        // it came from. That is why the decoder writes planar frames unless told otherwise.
        EXPECT_TRUE(slurp(path("semi.soq")) == slurp(path("planar.soq")));
        ASSERT_EQ(decode("semi.soq", "out.yuv").status, 0);
        EXPECT_TRUE(slurp(path("out.yuv")) == slurp(path("planar.yuv")));
        // Asked for, the semi-planar layout comes back byte for byte.
        const run_result d =
            run(sorvane() + " decode -q -i semi.soq -o semi.yuv --pix_fmt " + c.ffmpeg);
        ASSERT_EQ(d.status, 0) << d.err;
        EXPECT_TRUE(slurp(path("semi.yuv")) == slurp(path("in.yuv")));
    }
    // The semi-planar output holds 4:2:0 of its own depth only, and y4m is planar.
    const struct {
        // These rows read the semi.soq and planar.soq left by the last pass of the loop, which are
        // 10-bit. That makes nv12 the wrong depth in the first row, so changing the order of the
        // cases above would change what is refused here.
        const char *args, *message;
    } refused[] = {
        {"-i semi.soq -o x.yuv -f nv12", "Record 0 is not 4:2:0 of 8 bits"},
        {"-i planar.soq -o x.y4m -f p010le", "y4m is planar: --pix_fmt p010le writes raw video."},
        {"-i planar.soq -o x.yuv -f yuv420p", "Unknown output format yuv420p; decode writes"},
    };
    for (const auto &r : refused) {
        const run_result d = run(sorvane() + " decode -q " + r.args);
        EXPECT_EQ(d.status, 1) << r.args;
        EXPECT_NE(d.err.find(r.message), std::string::npos) << r.args << ": " << d.err;
    }
    // 8-bit 4:2:2 has the depth of nv12 but not its subsampling, so this is refused for the layout
    // alone.
    make_raw("in422.yuv", "yuv422p", "testsrc2", "64x32", 1);
    ASSERT_EQ(encode("-i in422.yuv -o in422.soq -s 64x32 -f yuv422p").status, 0);
    const run_result d = run(sorvane() + " decode -q -i in422.soq -o x.yuv -f nv12");
    EXPECT_EQ(d.status, 1);
    EXPECT_NE(d.err.find("is not 4:2:0 of 8 bits"), std::string::npos) << d.err;
    // A y4m input names its own layout.
    make_raw("in.yuv", "yuv420p", "testsrc2", "128x32", 1);
    const run_result y = run("ffmpeg -v error -y -f rawvideo -pix_fmt yuv420p -s 128x32 -i in.yuv "
                             "-f yuv4mpegpipe in.y4m");
    ASSERT_EQ(y.status, 0) << y.err;
    // nv12 and yuv420p hold the same samples in a different order. The header's layout still
    // counts, and an option that contradicts it is an error and not a silent override.
    const run_result e = encode("-i in.y4m -o y.soq -f nv12");
    EXPECT_EQ(e.status, 1);
    EXPECT_NE(e.err.find("the header says yuv420p but"), std::string::npos) << e.err;
}

TEST_F(VideoCommands, QualityRisesWithRate)
{
    SORVANE_SKIP_WITHOUT_TESTDATA(SORVANE_TESTDATA);
    const std::string kodak = std::string(SORVANE_TESTDATA) + "/kodak/kodim05.png";
    for (const char *pix : {"yuv422p10le", "gbrp"}) {
        SCOPED_TRACE(pix);
        make_raw("in.yuv", pix, kodak, "768x512", 1);
        const std::string ours = std::string(pix) == "gbrp" ? "gbrp" : "yuv422p10";
        double last = 0;
        // The rates must stay in rising order, since each result is compared with the one before.
        // last starts at 0, which leaves the fixed floor of 25 dB as the real test of the first
        // rate.
        for (const char *rate : {"0.1", "0.2", "0.3", "0.5"}) {
            ASSERT_EQ(encode("-i in.yuv -o out.soq -s 768x512 -f " + ours + " -r " + rate).status,
                      0);
            ASSERT_EQ(decode("out.soq", "out.yuv").status, 0);
            const double p = psnr("in.yuv", "out.yuv", pix, "768x512");
            EXPECT_GT(p, last) << "rate " << rate;
            EXPECT_GT(p, 25.0) << "rate " << rate;
            last = p;
        }
    }
}

TEST_F(VideoCommands, StreamsThroughPipes)
{
    // tee keeps a copy of what enters the encoder, so the far end can be compared with the input.
    // The status is that of the last FFmpeg alone; a failure further up shows in the size and
    // content checks.
    const run_result r = run(
        "ffmpeg -v error -f lavfi -i testsrc2=size=256x144:rate=25 -frames:v 4 -pix_fmt "
        "yuv422p10le -f rawvideo - | tee in.yuv | " +
        sorvane() + " encode -q -i - -o - -s 256x144 -f yuv422p10 -r 1.0 | " + sorvane() +
        " decode -q -i - -o - | ffmpeg -v error -f rawvideo -pix_fmt yuv422p10le -s 256x144 -i - "
        "-f rawvideo out.yuv");
    ASSERT_EQ(r.status, 0) << r.err;
    // Four frames of 256x144 with two samples a pixel and two bytes a sample. Without this check
    // two empty files would pass the comparison below.
    EXPECT_EQ(slurp(path("in.yuv")).size(), 4u * 256 * 144 * 4);
    EXPECT_TRUE(slurp(path("in.yuv")) == slurp(path("out.yuv")));
}

TEST_F(VideoCommands, LargeFramesFromAFileMatchAPipe)
{
    // Frames of 2.4 MB come from a file in parts read side by side; the partial frame at the
    // end reaches into the second part.
    make_raw("two.yuv", "yuv422p10le", "testsrc2", "1024x576", 2);
    // A frame is 1024 * 576 * 4 = 2359296 bytes. The 1500000 bytes added below stay short of a
    // third frame.
    const std::string frames = slurp(path("two.yuv"));
    ASSERT_EQ(frames.size(), 2u * 1024 * 576 * 4);
    spit(path("in.yuv"), frames + std::string(1500000, 'x'));
    const std::string args = " -o - -s 1024x576 -f yuv422p10 -r 1.0 -t 3";
    // Both runs write to standard output and differ only in how the input arrives. They go without
    // -q because the note about the ignored bytes is checked.
    const run_result file = run(sorvane() + " encode -i in.yuv" + args + " > file.soq");
    const run_result pipe =
        run("cat in.yuv | " + sorvane() + " encode -i -" + args + " > pipe.soq");
    for (const run_result *r : {&file, &pipe}) {
        EXPECT_EQ(r->status, 0) << r->err;
        EXPECT_NE(r->err.find("Ignoring 1500000 bytes"), std::string::npos) << r->err;
    }
    EXPECT_TRUE(slurp(path("file.soq")) == slurp(path("pipe.soq")));
    const run_result d = decode("file.soq", "out.yuv");
    ASSERT_EQ(d.status, 0) << d.err;
    // The decoded video must be the two whole frames, without any of the partial third.
    EXPECT_TRUE(slurp(path("out.yuv")) == frames);
}

// An input file cut short while encode reads it ends the run with a message and status 1,
// after the whole frames before the cut. The output is a pipe that is read only once the
// file is cut, so the program is held writing the first record until then, with no frame
// past the second read.
TEST_F(VideoCommands, InputCutUnderARunIsAnError)
{
    // Six frames go in and three survive the cut. Frames count from 0, so the first missing one
    // has the number kept, as the messages below expect.
    constexpr size_t count = 6, kept = 3;
    make_raw("frames.yuv", "yuv422p10le", "testsrc2", "1024x576", count);
    const std::string frames = slurp(path("frames.yuv"));
    ASSERT_EQ(frames.size(), count * 1024 * 576 * 4);
    const size_t frame = frames.size() / count;
    // The y4m file is put together by hand: one header line, then a marker line before the raw
    // bytes of each frame. Its cut position can then be computed exactly.
    const std::string header = "YUV4MPEG2 W1024 H576 F25:1 C422p10\n", marker = "FRAME\n";
    std::string y4m = header;
    for (size_t k = 0; k < count; k++)
        y4m += marker + frames.substr(k * frame, frame);
    // input is a reference to one of the strings above, which saves copying 14 MB a row. Both
    // strings live to the end of the test.
    const struct {
        const char *name;
        const std::string &input;
        size_t size;
        const char *args;
    } cases[] = {
        {"raw, where a frame starts", frames, kept * frame, " -s 1024x576 -f yuv422p10"},
        {"raw, inside a frame", frames, kept * frame + 1000, " -s 1024x576 -f yuv422p10"},
        {"y4m, where a frame starts", y4m, header.size() + kept * (marker.size() + frame), ""},
    };
    ASSERT_EQ(run("mkfifo out.fifo").status, 0);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        spit(path("in"), c.input);
        // Opening the pipe for reading lets the encoder open its end. Taking 4 bytes, the
        // container's magic, proves that it has started, and the file is cut after that.
        // Descriptor 3 stays open between dd and cat, so the encoder never loses its reader. wait
        // returns the encoder's status, and timeout ends a run that hangs.
        const run_result r = run("timeout 300 bash -c '" + sorvane() +
                                 " encode -q -i in -o out.fifo -r 0.5" + c.args +
                                 " & exec 3<out.fifo; dd bs=4 count=1 status=none <&3 >out.soq; "
                                 "truncate -s " +
                                 std::to_string(c.size) + " in; cat <&3 >>out.soq; wait $!'");
        EXPECT_EQ(r.status, 1);
        const std::string message =
            "[ERROR] in: the input file was cut short while it was read, at frame " +
            std::to_string(kept) + ".\n";
        EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
        ASSERT_EQ(decode("out.soq", "out.yuv").status, 0);
        // The frames before the cut must decode although the encoder ended with an error.
        EXPECT_EQ(slurp(path("out.yuv")).size(), kept * frame);
    }

    // The same for decode, its container cut where a record starts.
    ASSERT_EQ(encode("-q -i frames.yuv -o whole.soq -r 0.5 -s 1024x576 -f yuv422p10").status, 0);
    const std::string soq = slurp(path("whole.soq"));
    // Walks over the first three records to find where the fourth begins. It starts behind the 4
    // bytes of magic and moves on by 4 plus the length each time: a first record of 1000 bytes
    // would put the second at 1008. The casts to uint8_t keep bytes from 0x80 up from turning
    // negative.
    size_t cut_at = 4;
    for (size_t k = 0; k < kept; k++)
        cut_at +=
            4 +
            (static_cast<uint8_t>(soq[cut_at]) << 24 | static_cast<uint8_t>(soq[cut_at + 1]) << 16 |
             static_cast<uint8_t>(soq[cut_at + 2]) << 8 | static_cast<uint8_t>(soq[cut_at + 3]));
    spit(path("in.soq"), soq);
    // The same arrangement as for encode, except that the first 4 bytes now belong to the first
    // decoded picture.
    const run_result d = run("timeout 300 bash -c '" + sorvane() +
                             " decode -q -t 2 -i in.soq -o out.fifo & exec 3<out.fifo; dd bs=4 "
                             "count=1 status=none <&3 >out.yuv; truncate -s " +
                             std::to_string(cut_at) + " in.soq; cat <&3 >>out.yuv; wait $!'");
    EXPECT_EQ(d.status, 1);
    EXPECT_NE(d.err.find("[ERROR] The input file was cut short while it was read, at record " +
                         std::to_string(kept) + ".\n"),
              std::string::npos)
        << d.err;
    // The comparison is exact although the rate is 0.5, so the test pattern has to fit into half
    // its raw size without loss. A source that is harder to code would fail here.
    EXPECT_TRUE(slurp(path("out.yuv")) == frames.substr(0, kept * frame));
}

TEST_F(VideoCommands, ContainerEdges)
{
    make_raw("one.yuv", "yuv444p", "testsrc2", "128x64", 1);
    spit(path("empty.yuv"), "");
    // An input without frames is no error: the result is a container of the magic alone, which
    // decode must accept too, as checked further down.
    ASSERT_EQ(encode("-i empty.yuv -o empty.soq -s 128x64 -f yuv444p").status, 0);
    EXPECT_EQ(slurp(path("empty.soq")), "SOQ1");

    ASSERT_EQ(encode("-i one.yuv -o one.soq -s 128x64 -f yuv444p -r 1").status, 0);
    const std::string one = slurp(path("one.soq"));
    ASSERT_GT(one.size(), 8u);
    // The record length is stored with its high byte first, behind the 4-byte magic.
    const uint32_t length = static_cast<uint8_t>(one[4]) << 24 |
                            static_cast<uint8_t>(one[5]) << 16 | static_cast<uint8_t>(one[6]) << 8 |
                            static_cast<uint8_t>(one[7]);
    // Magic, length and one frame make up the whole file, so nothing follows the last record. The
    // coded frame opens with a tag of its own.
    EXPECT_EQ(one.size(), 8u + length);
    EXPECT_EQ(one.substr(8, 8), "SORVANE1");

    // A partial frame at the end is reported and left out.
    spit(path("partial.yuv"), slurp(path("one.yuv")) + std::string(100, 'x'));
    // Run without -q, because the notes are what is checked. The budget of 24576 bytes is 128 * 64
    // * 3, the raw size, as the rate is 1. The stream must equal the one made without the 100
    // extra bytes.
    const run_result p =
        run(sorvane() + " encode -i partial.yuv -o partial.soq -s 128x64 -f yuv444p -r 1");
    EXPECT_EQ(p.status, 0);
    EXPECT_NE(p.err.find("Ignoring 100 bytes"), std::string::npos) << p.err;
    EXPECT_NE(p.err.find("[Encoder]: Allocating 24576 bytes per frame.\n"), std::string::npos);
    EXPECT_NE(p.err.find("[PERF]"), std::string::npos);
    EXPECT_TRUE(slurp(path("partial.soq")) == one);

    // Decoding: an empty container, a foreign file, a cut record, RGB planes.
    spit(path("magic.soq"), "SOQ1");
    const run_result m = decode("magic.soq", "magic.yuv");
    EXPECT_EQ(m.status, 0);
    EXPECT_EQ(slurp(path("magic.yuv")), "");
    // An empty file, one shorter than the magic, and one of sufficient length with another
    // signature must all get the same message.
    for (const std::string &bad : {std::string(""), std::string("SOQ"), std::string("RIFF1234")}) {
        spit(path("bad.soq"), bad);
        const run_result b = decode("bad.soq", "bad.yuv");
        EXPECT_EQ(b.status, 1);
        EXPECT_NE(b.err.find("Didn't find SOQ video in input.\n"), std::string::npos);
    }
    make_raw("two.yuv", "gbrp", "testsrc2", "128x64", 2);
    ASSERT_EQ(encode("-i two.yuv -o two.soq -s 128x64 -f gbrp -r 2").status, 0);
    ASSERT_EQ(decode("two.soq", "two.out").status, 0);
    EXPECT_TRUE(slurp(path("two.out")) == slurp(path("two.yuv")));
    const std::string two = slurp(path("two.soq"));
    // Taking 10 bytes off the end shortens the second record, which is number 1. The first is
    // still whole, so its 24576 bytes must have been written before the run ends with status 1.
    spit(path("cut.soq"), two.substr(0, two.size() - 10));
    const run_result c = decode("cut.soq", "cut.yuv");
    EXPECT_EQ(c.status, 1);
    EXPECT_NE(c.err.find("Truncated record 1 in input.\n"), std::string::npos) << c.err;
    EXPECT_TRUE(slurp(path("cut.yuv")) == slurp(path("two.yuv")).substr(0, 128 * 64 * 3));
}

TEST_F(VideoCommands, DamagedFrameIsReportedAndTheRestDecoded)
{
    make_raw("in.yuv", "yuv422p", "testsrc2", "128x64", 3);
    ASSERT_EQ(encode("-i in.yuv -o in.soq -s 128x64 -f yuv422p -r 1").status, 0);
    std::string soq = slurp(path("in.soq"));
    // The header of the second frame: its width byte.
    const uint32_t first = static_cast<uint8_t>(soq[4]) << 24 | static_cast<uint8_t>(soq[5]) << 16 |
                           static_cast<uint8_t>(soq[6]) << 8 | static_cast<uint8_t>(soq[7]);
    std::string header_hit = soq, slice_hit = soq;
    // The offset passes the magic and the first length (8), the first frame, the second length (4)
    // and 18 bytes of the second frame's header. One flipped bit is enough for the header's CRC to
    // fail.
    header_hit[8 + first + 4 + 18] ^= 1;
    // 20 bytes before the end of the file lies in the slice data of the third frame, so its header
    // stays valid and a slice checksum has to find the change.
    slice_hit[soq.size() - 20] ^= 1;
    spit(path("header.soq"), header_hit);
    spit(path("slice.soq"), slice_hit);
    const size_t frame = 128 * 64 * 2;
    const std::string in = slurp(path("in.yuv"));

    const run_result h = run(sorvane() + " decode -q -i header.soq -o header.yuv");
    EXPECT_EQ(h.status, 1);
    EXPECT_NE(h.err.find("[Decoder]: Sorvane header corrupt (CRC).\n"), std::string::npos);
    EXPECT_NE(h.err.find("Failed to decode frame.\n"), std::string::npos);
    // A frame with a damaged header is left out of the output: frames 0 and 2 follow each other.
    // Players of the raw file would see one frame less, which the status of 1 tells the caller.
    EXPECT_TRUE(slurp(path("header.yuv")) == in.substr(0, frame) + in.substr(2 * frame));

    const run_result s = run(sorvane() + " decode -q -i slice.soq -o slice.yuv");
    EXPECT_EQ(s.status, 1);
    EXPECT_NE(s.err.find("[Decoder]: Checksum mismatch for slice.\n"), std::string::npos);
    EXPECT_NE(s.err.find("[Decoder]: Frame 2 has 1 damaged slices.\n"), std::string::npos) << s.err;
    const std::string out = slurp(path("slice.yuv"));
    // A damaged slice costs no frame, unlike a damaged header: the output keeps its full length.
    // The third picture is not compared, since part of it is not what was coded.
    ASSERT_EQ(out.size(), in.size());
    EXPECT_TRUE(out.substr(0, 2 * frame) == in.substr(0, 2 * frame));
}

TEST_F(VideoCommands, OptionHandling)
{
    make_raw("in.yuv", "yuv420p", "testsrc2", "128x64", 1);
    // The usage text is searched for where no more exact message is given. The frame rate rows
    // show that both numbers must be positive and below 2 to the 32nd, which the 32-bit fields
    // read further down can hold. Asking for help prints the same text to standard error but ends
    // with status 0.
    struct {
        std::string args;
        int status;
        const char *message;
    } cases[] = {
        {"-i in.yuv -o o.soq -s 128x64 -f yuv411p", 1, "sorvane encode [-q/--quiet]"},
        {"-i in.yuv -o o.soq -s 128x64", 1, "\tFormats: yuv444p yuv422p yuv444p10"},
        {"-o o.soq -s 128x64 -f yuv444p", 1, "Missing input file.\n"},
        {"-i in.yuv -s 128x64 -f yuv444p", 1, "Missing output file.\n"},
        {"-i in.yuv -o o.soq -f yuv444p", 1, "Missing --size.\n"},
        {"-i in.yuv -o o.soq -s 1920 -f yuv444p", 1, "sorvane encode"},
        {"-i in.yuv -o o.soq -s 128x64 -f yuv444p --fps x", 1, "sorvane encode"},
        {"-i in.yuv -o o.soq -s 128x64 -f yuv444p --fps 0", 1, "sorvane encode"},
        {"-i in.yuv -o o.soq -s 128x64 -f yuv444p --fps 0/5", 1, "sorvane encode"},
        {"-i in.yuv -o o.soq -s 128x64 -f yuv444p --fps 25/0", 1, "sorvane encode"},
        {"-i in.yuv -o o.soq -s 128x64 -f yuv444p --fps -1", 1, "sorvane encode"},
        {"-i in.yuv -o o.soq -s 128x64 -f yuv444p --fps 25/-1", 1, "sorvane encode"},
        {"-i in.yuv -o o.soq -s 128x64 -f yuv444p --fps 4294967296", 1, "sorvane encode"},
        {"-i in.yuv -o o.soq -s 128x64 -f yuv444p --fps 25/", 1, "sorvane encode"},
        {"-i in.yuv -o o.soq -s 128x64 -f yuv444p -r 0", 1, "sorvane encode"},
        {"-i in.yuv -o o.soq -s 128x64 -f yuv444p -t many", 1, "sorvane encode"},
        {"-i in.yuv -o o.soq -s 128x64 -f yuv444p extra", 1, "sorvane encode"},
        {"-i in.yuv -o o.soq -s 128x64 -f yuv444p -r 0.001", 1, "Rate too low"},
        {"-i in.yuv -o o.soq -s 128x64 -f yuv444p --tune fast", 1,
         "[ERROR] Unknown tuning fast: the tunings are default, psnr and psnr-fast.\n"},
        {"-i nowhere.yuv -o o.soq -s 128x64 -f yuv444p", 1,
         "Failed to open input file nowhere.yuv.\n"},
        {"-i in.yuv -o /nonexistent/o.soq -s 128x64 -f yuv444p", 1,
         "Failed to open output file /nonexistent/o.soq.\n"},
        {"-i in.yuv -o o.soq -s 128x64 -f yuv444p -P 100", 1, "Failed to init encoder.\n"},
        {"-h", 0, "sorvane encode [-q/--quiet]"},
    };
    for (const auto &c : cases) {
        const run_result r = run(sorvane() + " encode " + c.args);
        EXPECT_EQ(r.status, c.status) << c.args;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args << ": " << r.err;
    }

    // Accepted spellings, and the frame rate in the frame header.
    make_raw("ok.yuv", "yuv444p", "testsrc2", "128x64", 1);
    // "030" must be read as decimal 30; taken as octal it would be 24. The last row gives no --fps
    // and so shows the default of 24000/1001.
    struct {
        std::string args;
        uint32_t num, den;
    } fps[] = {{"--slice_height 4 --fps 25", 25, 1},
               {"--slice-height 4 --fps 030", 30, 1},
               {"-S 4 --fps 30000/1001", 30000, 1001},
               {"-Q 3", 24000, 1001}};
    for (const auto &f : fps) {
        const run_result r = encode("-i ok.yuv -o ok.soq -s 128x64 -f yuv444p " + f.args);
        ASSERT_EQ(r.status, 0) << f.args << r.err;
        const std::string soq = slurp(path("ok.soq"));
        // Reads a 32-bit number with its high byte first. Offsets count from the start of the
        // file, hence the 8 for the magic and record length before the header offsets 32 and 36.
        auto be32 = [&](size_t at) {
            return static_cast<uint32_t>(
                static_cast<uint8_t>(soq[at]) << 24 | static_cast<uint8_t>(soq[at + 1]) << 16 |
                static_cast<uint8_t>(soq[at + 2]) << 8 | static_cast<uint8_t>(soq[at + 3]));
        };
        EXPECT_EQ(be32(8 + 32), f.num) << f.args;
        EXPECT_EQ(be32(8 + 36), f.den) << f.args;
    }

    // Each spelling of the slice height codes what -S does.
    ASSERT_EQ(encode("-i ok.yuv -o s4.soq -s 128x64 -f yuv444p -S 4").status, 0);
    ASSERT_EQ(encode("-i ok.yuv -o s8.soq -s 128x64 -f yuv444p").status, 0);
    // The two files have to differ. If slice height 4 coded like the default, an ignored option
    // would pass the comparisons below.
    EXPECT_FALSE(slurp(path("s4.soq")) == slurp(path("s8.soq")));
    for (const char *option : {"--slice-height", "--slice_height"}) {
        ASSERT_EQ(
            encode("-i ok.yuv -o sp.soq -s 128x64 -f yuv444p " + std::string(option) + " 4").status,
            0)
            << option;
        EXPECT_TRUE(slurp(path("sp.soq")) == slurp(path("s4.soq"))) << option;
    }

    const run_result d = run(sorvane() + " decode -i ok.soq");
    EXPECT_EQ(d.status, 1);
    EXPECT_NE(d.err.find("Missing output file.\n"), std::string::npos);
}

// A frame the encoder could not code ends the run without a record of it.
TEST_F(VideoCommands, UncodedFrameIsNotWritten)
{
    make_raw("in.yuv", "yuv444p", "testsrc2", "128x64", 2);
    // 614 bytes hold the header of 64 one-line slices (585) but not the slices.
    const run_result r =
        run(sorvane() + " encode -i in.yuv -o o.soq -s 128x64 -f yuv444p -S 1 -r 0.025");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("[Encoder]: Slice size too small.\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Failed to encode frame 0.\n"), std::string::npos) << r.err;
    // The magic is written before the first frame, so what remains is an empty container and not a
    // broken record.
    EXPECT_EQ(slurp(path("o.soq")), "SOQ1");
}

TEST_F(VideoCommands, WriteFailuresAreReported)
{
    make_raw("in.yuv", "yuv422p10le", "testsrc2", "256x144", 6);
    ASSERT_EQ(encode("-i in.yuv -o in.soq -s 256x144 -f yuv422p10 -r 1").status, 0);
    // A file size limit stands in for a full disk; a closed pipe for a reader that went away.
    const struct {
        std::string command;
    } cases[] = {
        {"ulimit -f 20; " + sorvane() + " encode -q -i in.yuv -o out.soq -s 256x144 -f yuv422p10"},
        {"ulimit -f 20; " + sorvane() + " decode -q -i in.soq -o out.yuv"},
        {"ulimit -f 20; " + sorvane() + " decode -q -i in.soq -o out.y4m"},
        {"ulimit -f 20; " + sorvane() + " gray -s 256x144 -F 9 -f yuv422p10 -o out.yuv"},
        {"ulimit -f 20; " + sorvane() + " interleave -S 4 -s 256x144 -f yuv422p10 -i in.yuv -o o"},
        {sorvane() +
         " encode -q -i in.yuv -o - -s 256x144 -f yuv422p10 -r 1 | head -c 100 >/dev/null; "
         "exit ${PIPESTATUS[0]}"},
        {sorvane() + " decode -q -i in.soq -o - | head -c 100 >/dev/null; exit ${PIPESTATUS[0]}"},
        {sorvane() +
         " decode -q -i in.soq -o - --y4m | head -c 100 >/dev/null; exit ${PIPESTATUS[0]}"},
    };
    for (const auto &c : cases) {
        // PIPESTATUS exists in bash and not in every sh, and it is needed because a pipeline
        // otherwise reports the status of head. The single quotes keep the outer shell from
        // expanding it first.
        const run_result r = run("bash -c '" + c.command + "'");
        EXPECT_EQ(r.status, 1) << c.command;
        EXPECT_NE(r.err.find("Failed to write! (Disk full?)\n"), std::string::npos)
            << c.command << ": " << r.err;
    }
}

// Without -t, frames of the default tuning keep the bytes of one thread, which depend on the
// thread count; tuned frames and decoded pictures, which do not, may take every core.
TEST_F(VideoCommands, ThreadCountDefaultsKeepTheBytes)
{
    make_raw("in.yuv", "yuv422p10le", "testsrc2", "256x144", 3);
    const std::string args = "-i in.yuv -s 256x144 -f yuv422p10 -r 0.2 ";
    ASSERT_EQ(encode(args + "-o t1.soq -t 1").status, 0);
    ASSERT_EQ(encode(args + "-o t3.soq -t 3").status, 0);
    // If one and three threads gave the same bytes, the first row below could not tell which count
    // the default uses.
    ASSERT_FALSE(slurp(path("t1.soq")) == slurp(path("t3.soq")))
        << "the fixture should code differently on three threads";
    // The rows run in order, and one with an empty same_as makes the reference for the row after
    // it. Moving p.soq before p1.soq, or d.yuv before d1.yuv, would compare with a file that is
    // not there yet.
    const struct {
        std::string command, output, same_as;
    } cases[] = {
        {sorvane() + " encode -q " + args + "-o d.soq", "d.soq", "t1.soq"},
        {sorvane() + " encode -q " + args + "--tune psnr-fast -t 1 -o p1.soq", "p1.soq", ""},
        {sorvane() + " encode -q " + args + "--tune psnr-fast -o p.soq", "p.soq", "p1.soq"},
        {sorvane() + " decode -q -t 1 -i t3.soq -o d1.yuv", "d1.yuv", ""},
        {sorvane() + " decode -q -i t3.soq -o d.yuv", "d.yuv", "d1.yuv"},
    };
    for (const auto &c : cases) {
        const run_result r = run(c.command);
        ASSERT_EQ(r.status, 0) << c.command << ": " << r.err;
        if (!c.same_as.empty()) {
            EXPECT_TRUE(slurp(path(c.output)) == slurp(path(c.same_as))) << c.command;
        }
    }
}

// -Q is a floor with every tuning. At a rate that leaves the floor the only limit, a tuned
// frame takes every finer step it is allowed down to the floor's table, where the default
// coding quantises each band: it shows the picture as well, in no more bytes (a coarser shift
// that leaves the same error costs fewer). A -Q past the last table means the last one.
TEST_F(VideoCommands, QuantFloorHoldsWithEveryTuning)
{
    SORVANE_SKIP_WITHOUT_TESTDATA(SORVANE_TESTDATA);
    const std::string kodak = std::string(SORVANE_TESTDATA) + "/kodak/kodim23.png";
    make_raw("in.yuv", "yuv422p10le", kodak, "256x144", 2);
    const std::string args = "-i in.yuv -s 256x144 -f yuv422p10 -r 1 ";
    // The rows cover both tunings, a fixed budget per slice, a finer and a coarser floor, and a
    // number past the last table.
    const struct {
        const char *quant, *tuning;
    } cases[] = {
        {"-Q 5", "--tune psnr"},
        {"-Q 5", "--tune psnr-fast"},
        {"-Q 5", "--tune psnr --fixed-slice-budgets"},
        {"-Q 2", "--tune psnr"},
        {"-Q 40", "--tune psnr-fast"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.quant) + " " + c.tuning);
        // The reference uses the same -Q without a tuning and is coded again for each row, since
        // the floor changes from row to row.
        ASSERT_EQ(encode(args + c.quant + " -o plain.soq").status, 0);
        ASSERT_EQ(decode("plain.soq", "plain.yuv").status, 0);
        const run_result e = encode(args + c.quant + " " + c.tuning + " -o tuned.soq");
        ASSERT_EQ(e.status, 0) << e.err;
        ASSERT_EQ(decode("tuned.soq", "tuned.yuv").status, 0);
        const double plain = psnr("in.yuv", "plain.yuv", "yuv422p10le", "256x144");
        // A lossless reference would make the next comparisons meaningless: two infinite PSNRs,
        // both returned as 1e9, always agree.
        ASSERT_LT(plain, 1e9) << "the floor should be lossy";
        EXPECT_LE(slurp(path("tuned.soq")).size(), slurp(path("plain.soq")).size());
        // A tenth of a decibel either way is allowed, as the tuned encoder may choose other steps
        // that give almost the same error.
        EXPECT_NEAR(psnr("in.yuv", "tuned.yuv", "yuv422p10le", "256x144"), plain, 0.1);
    }
}

TEST_F(VideoCommands, EveryKernelSetCodesTheSameFrames)
{
    SORVANE_SKIP_WITHOUT_TESTDATA(SORVANE_TESTDATA);
    const std::string kodak = std::string(SORVANE_TESTDATA) + "/kodak/kodim08.png";
    // "unset" is no value of the variable: it stands for running without it. It comes first, so
    // its output becomes the reference for the seven others, "none" among them.
    const char *sets[] = {"unset", "mmx2", "sse2", "ssse3", "sse4", "avx2", "avx512", "none"};
    auto with = [](const std::string &set) {
        // env -u removes a setting inherited from the caller, which would otherwise decide what
        // the reference run uses. The trailing space lets the result stand directly before a
        // command.
        return set == "unset" ? std::string("env -u SORVANE_SIMD ") : "SORVANE_SIMD=" + set + " ";
    };
    // The tuned encoders too: pricing and coding at a chosen step go through the kernels.
    const char *tunings[] = {"", " --tune psnr", " --tune psnr --fixed-slice-budgets",
                             " --tune psnr-fast"};
    // Eight formats, four tunings and eight settings make 256 encodes and as many decodes, so a
    // row added to any of these lists lengthens the test noticeably.
    for (const auto &f : formats) {
        for (const char *tuning : tunings) {
            SCOPED_TRACE(std::string(f.ours) + tuning);
            make_raw("in.yuv", f.ffmpeg, kodak, "384x256", 2);
            std::string coded, decoded;
            for (const char *set : sets) {
                // Lossy, filtered and threaded, so every kernel family takes part.
                const run_result e =
                    run(with(set) + sorvane() + " encode -q -i in.yuv -o out.soq -s 384x256 -f " +
                        f.ours + " -r 0.3 -S 4 --filter 2 -t 3 -D 4 -P 64" + tuning);
                ASSERT_EQ(e.status, 0) << set << e.err;
                const run_result d =
                    run(with(set) + sorvane() + " decode -q -t 2 -i out.soq -o out.yuv");
                ASSERT_EQ(d.status, 0) << set << d.err;
                // The first pass stores the stream and the decoded picture; later passes compare
                // with them. Checking both tells an encoder difference from a decoder one.
                if (coded.empty()) {
                    coded = slurp(path("out.soq"));
                    decoded = slurp(path("out.yuv"));
                    ASSERT_FALSE(decoded == slurp(path("in.yuv"))); // the rate is lossy
                } else {
                    EXPECT_TRUE(slurp(path("out.soq")) == coded) << set;
                    EXPECT_TRUE(slurp(path("out.yuv")) == decoded) << set;
                }
            }
        }
    }
    // Packed 10-bit RGB goes through the test command's container.
    std::string packed;
    // No decode is needed here: the container files are compared directly, again with the first
    // setting as the reference.
    for (const char *set : sets) {
        const run_result r =
            run(with(set) + sorvane() + " test -o rgb.soq -S 8 --filter 3 -t 2 -r 0.2 " + kodak);
        ASSERT_EQ(r.status, 0) << set;
        if (packed.empty())
            packed = slurp(path("rgb.soq"));
        else
            EXPECT_TRUE(slurp(path("rgb.soq")) == packed) << set;
    }
}

// The lengths of the records of a SOQ file.
std::vector<uint32_t> record_lengths(const std::string &soq)
{
    // Steps from length to length behind the 4-byte magic. Records of 100 and 50 bytes are read at
    // 4 and 108 and end the walk at 162, the file size. A file of the magic alone gives an empty
    // list. The data itself is not checked, so a cut last record would still be counted.
    std::vector<uint32_t> lengths;
    for (size_t at = 4; at + 4 <= soq.size();) {
        const uint32_t n = static_cast<uint32_t>(
            static_cast<uint8_t>(soq[at]) << 24 | static_cast<uint8_t>(soq[at + 1]) << 16 |
            static_cast<uint8_t>(soq[at + 2]) << 8 | static_cast<uint8_t>(soq[at + 3]));
        lengths.push_back(n);
        at += 4 + n;
    }
    return lengths;
}

// The figures stay text so that the lines of encode and decode can be compared character for
// character. found remains false when the line is missing, and tests must look at it before they
// convert a string to a number.
struct run_summary {
    bool found = false;
    unsigned frames = 0;
    std::string mbits, rate, bpp; // as printed
};

// The closing line of encode ("[Encoder]") or decode ("[Decoder]").
run_summary summary_of(const std::string &err, const std::string &tag)
{
    std::smatch m;
    run_summary s;
    // Four groups are captured: the frame count, the bit rate, the frame rate and the bits per
    // pixel. The elapsed time and the speed are matched but not kept, since they change from run
    // to run.
    const std::regex line("\\[INFO\\] \\[" + tag +
                          "\\]: ([0-9]+) frames in [0-9.]+ s, [0-9.]+ fps, ([0-9.]+) Mbit/s at "
                          "([0-9.]+) fps, ([0-9.]+) bpp\n");
    if (std::regex_search(err, m, line))
        s = {true, static_cast<unsigned>(std::stoul(m[1])), m[2], m[3], m[4]};
    return s;
}

// Every encode and decode ends with one line of frames, time, the bit rate at the frames'
// frame rate and the bits per pixel; -q leaves out everything but failures, the library's
// notes on its kernels and the timer report included.
TEST_F(VideoCommands, QuietRunsAndTheClosingSummary)
{
    make_raw("in.yuv", "yuv422p10le", "testsrc2", "256x144", 4);
    const std::string args = "-i in.yuv -s 256x144 -f yuv422p10 -r 0.3 ";
    // frames_say is the frame rate as the summary prints it, with few decimals: 30000/1001 appears
    // as 29.97, and the default of 24000/1001 as 23.976.
    const struct {
        const char *fps, *frames_say;
    } rates[] = {{"--fps 25", "25"}, {"--fps 30000/1001", "29.97"}, {"", "23.976"}};
    for (const auto &rate : rates) {
        SCOPED_TRACE(rate.fps);
        const run_result e = run(sorvane() + " encode " + args + rate.fps + " -o a.soq");
        ASSERT_EQ(e.status, 0) << e.err;
        const std::vector<uint32_t> lengths = record_lengths(slurp(path("a.soq")));
        ASSERT_EQ(lengths.size(), 4u);
        // Adds up the coded frames without their 4-byte lengths or the magic, which is what the
        // summary counts.
        double bytes = 0;
        for (uint32_t n : lengths)
            bytes += n;
        const run_summary es = summary_of(e.err, "Encoder");
        ASSERT_TRUE(es.found) << e.err;
        EXPECT_EQ(es.frames, 4u);
        EXPECT_EQ(es.rate, rate.frames_say);
        // Frames of 27648 bytes would give 27648 * 8 / 36864 = 6 bits per pixel, and 5.5296 Mbit/s
        // at 25 frames a second. The tolerances allow for the rounding of the printed figures; the
        // second is wider because the rounded frame rate goes into it.
        EXPECT_NEAR(std::stod(es.bpp), bytes * 8 / (4 * 256 * 144), 5e-5);
        EXPECT_NEAR(std::stod(es.mbits), bytes * 8 / 4 * std::stod(es.rate) / 1e6, 2e-3);
        // Standard error is no terminal: no progress line, nor the newline that ends one.
        EXPECT_EQ(e.err.find("FPS:"), std::string::npos) << e.err;
        EXPECT_EQ(e.err.find("[INFO] \n"), std::string::npos) << e.err;

        const run_result d = run(sorvane() + " decode -i a.soq -o a.yuv");
        ASSERT_EQ(d.status, 0) << d.err;
        const run_summary ds = summary_of(d.err, "Decoder");
        ASSERT_TRUE(ds.found) << d.err;
        EXPECT_EQ(ds.frames, 4u);
        // decode is given no frame rate, so it has to take it from the stream and still print the
        // same figures as encode.
        EXPECT_EQ(ds.rate, es.rate);
        EXPECT_EQ(ds.mbits, es.mbits);
        EXPECT_EQ(ds.bpp, es.bpp);
        EXPECT_EQ(d.err.find("FPS:"), std::string::npos) << d.err;
    }

    // The whole error output is compared, so one extra line fails the test. The decode rows read
    // the a.soq left by the last pass above. In the failing encode the later -r wins: 92160 raw
    // bytes times 0.001 are cut to 92.
    const struct {
        std::string command;
        int status;
        const char *err; // all of standard error
    } quiet[] = {
        {"encode -q " + args + "-o q.soq", 0, ""},
        {"decode -q -i a.soq -o q.yuv", 0, ""},
        {"encode --quiet " + args + "-o q.soq", 0, ""},
        {"decode --quiet -i a.soq -o q.yuv", 0, ""},
        {"encode -q " + args + "-o q.soq -r 0.001", 1,
         "[INFO] Rate too low: 92 bytes per frame do not hold the frame header.\n"},
        {"decode -q -i nowhere.soq -o q.yuv", 1, "[INFO] Failed to open input file nowhere.soq.\n"},
    };
    for (const auto &c : quiet) {
        const run_result r = run(sorvane() + " " + c.command);
        EXPECT_EQ(r.status, c.status) << c.command;
        EXPECT_EQ(r.err, c.err) << c.command;
    }
    // A run of no frames says so.
    spit(path("empty.yuv"), "");
    const run_result none =
        run(sorvane() + " encode -i empty.yuv -o e.soq -s 256x144 -f yuv422p10");
    EXPECT_NE(none.err.find("[INFO] [Encoder]: 0 frames in "), std::string::npos) << none.err;
}

// On a terminal the progress line overwrites itself in place, and the summary follows it on a
// line of its own.
TEST_F(VideoCommands, ProgressGoesOnlyToATerminal)
{
    make_raw("in.yuv", "yuv422p10le", "testsrc2", "256x144", 3);
    // This string hides the fixture's encode() for the rest of the test. That suits the test, as
    // encode() adds -q and would silence the progress line.
    const std::string encode =
        sorvane() + " encode -i in.yuv -o a.soq -s 256x144 -f yuv422p10 --fps 25";
    ASSERT_EQ(run(encode).status, 0);
    const struct {
        std::string command;
        const char *progress, *summary;
        bool quiet;
    } cases[] = {
        {encode, "\r[Encoder]: FPS: ", "[Encoder]: 3 frames in ", false},
        {sorvane() + " decode -i a.soq -o a.yuv",
         "\r[Decoder]: Decoder FPS: ", "[Decoder]: 3 frames in ", false},
        {encode + " -q", "FPS", "frames in", true},
        {sorvane() + " decode -q -i a.soq -o a.yuv", "FPS", "frames in", true},
    };
    for (const auto &c : cases) {
        // script gives the command a terminal and copies what it writes there.
        const run_result r = run("script -qec \"" + c.command + "\" /dev/null");
        ASSERT_EQ(r.status, 0) << c.command << r.out;
        const size_t progress = r.out.find(c.progress), summary = r.out.find(c.summary);
        if (c.quiet) {
            EXPECT_EQ(progress, std::string::npos) << c.command << r.out;
            EXPECT_EQ(summary, std::string::npos) << c.command << r.out;
            continue;
        }
        ASSERT_NE(progress, std::string::npos) << c.command << r.out;
        ASSERT_NE(summary, std::string::npos) << c.command << r.out;
        EXPECT_LT(progress, summary);
        // The last progress line ends before the summary starts its own line.
        const size_t newline = r.out.rfind('\n', summary);
        // A terminal sends a newline as CR LF, so the CR of that pair lies before the newline
        // found above. A CR behind that newline would belong to a progress line still open in
        // front of the summary. A CR directly before the summary text is stepped over.
        EXPECT_GT(newline, r.out.rfind('\r', summary - 1 - (r.out[summary - 1] == '\r')))
            << c.command;
    }
}

// -b sets each frame's budget to its share of a second at the frame rate; the later of -r and
// -b decides.
TEST_F(VideoCommands, BitRateSetsTheFrameBudget)
{
    make_raw("in.yuv", "yuv422p10le", "testsrc2", "256x144", 2);
    // The input rate of 50 is written into the y4m header, so the case without --fps has a frame
    // rate to work with.
    ASSERT_EQ(run("ffmpeg -v error -f rawvideo -pix_fmt yuv422p10le -s 256x144 -r 50 -i in.yuv "
                  "-strict -1 -f yuv4mpegpipe in.y4m")
                  .status,
              0);
    const std::string raw = "-i in.yuv -s 256x144 -f yuv422p10 ";
    // The raw size behind -r counts the samples as packed 10-bit values, 92160 bytes, and not the
    // 147456 bytes they take in the file.
    const uint64_t raw_frame = 256 * 144 * 2 * 10 / 8;
    // A row with bits set expects bits * den / (8 * num), rounded down: 500000 at 25 frames gives
    // 2500 bytes, and 1000000 at 30000/1001 gives 4170. 1234.5678k is 1234567.8 bits and counts as
    // 1234568. A row with bits at 0 expects the budget of its rate, because -r came last there.
    const struct {
        std::string args;
        uint64_t bits, num, den; // the budget of bits/s at num/den frames a second
        double rate;             // else of this rate
    } cases[] = {
        {raw + "-b 500k --fps 25", 500000, 25, 1, 0},
        {raw + "-b 500K --fps 25", 500000, 25, 1, 0},
        {raw + "--bitrate 1M --fps 30000/1001", 1000000, 30000, 1001, 0},
        {raw + "-b 2.5M --fps 50", 2500000, 50, 1, 0},
        {raw + "-b 1500001 --fps 24", 1500001, 24, 1, 0},
        {raw + "-b 0.0015G --fps 7", 1500000, 7, 1, 0},
        {raw + "-b 1234.5678k --fps 1", 1234568, 1, 1, 0},
        {"-i in.y4m -b 3M", 3000000, 50, 1, 0},
        {raw + "-r 0.3 -b 2M --fps 25", 2000000, 25, 1, 0},
        {raw + "-b 2M -r 0.3 --fps 25", 0, 0, 0, 0.3},
        {raw + "-b 2M --rate 0.3", 0, 0, 0, 0.3},
    };
    for (const auto &c : cases) {
        const run_result r = run(sorvane() + " encode -o b.soq " + c.args);
        ASSERT_EQ(r.status, 0) << c.args << ": " << r.err;
        const uint64_t budget =
            c.bits ? c.bits * c.den / (8 * c.num)
                   : static_cast<uint64_t>(static_cast<double>(raw_frame) * c.rate);
        // The encoder's own note gives the budget exactly, which the record sizes alone could not,
        // as a frame may come out smaller.
        EXPECT_NE(
            r.err.find("[Encoder]: Allocating " + std::to_string(budget) + " bytes per frame.\n"),
            std::string::npos)
            << c.args << ": " << r.err;
        for (uint32_t n : record_lengths(slurp(path("b.soq"))))
            EXPECT_LE(n, budget) << c.args;
    }
    // With -r last, the frames are those of -r alone.
    ASSERT_EQ(encode(raw + "-r 0.3 --fps 25 -o r.soq").status, 0);
    ASSERT_EQ(encode(raw + "-b 2M --fps 25 -r 0.3 -o br.soq").status, 0);
    EXPECT_TRUE(slurp(path("r.soq")) == slurp(path("br.soq")));

    // Raw video has no frame rate of its own, so -b without --fps is an error. At 25 frames a
    // second, 100 bit/s leave half a byte a frame, which rounds down to 0. 1000G at one frame a
    // second asks for 125000000000 bytes, more than the 4-byte record length can express.
    const struct {
        std::string args;
        const char *message;
    } bad[] = {
        {raw + "-b 500k", "[ERROR] A bit rate needs a frame rate: give --fps"},
        {raw + "-b 0 --fps 25", "[ERROR] Bad bit rate 0: give bit/s, with k, M or G"},
        {raw + "-b 0 --fps 25", "sorvane encode [-q/--quiet]"},
        {raw + "-b 0k --fps 25", "sorvane encode [-q/--quiet]"},
        {raw + "-b 5x --fps 25", "Bad bit rate 5x: "},
        {raw + "-b k --fps 25", "sorvane encode [-q/--quiet]"},
        {raw + "-b -1k --fps 25", "sorvane encode [-q/--quiet]"},
        {raw + "-b 1e6 --fps 25", "sorvane encode [-q/--quiet]"},
        {raw + "-b 1Mk --fps 25", "sorvane encode [-q/--quiet]"},
        {raw + "-b 2000000G --fps 25", "sorvane encode [-q/--quiet]"},
        {raw + "-b 1.0000000001G --fps 25", "sorvane encode [-q/--quiet]"},
        {raw + "-b 100 --fps 25", "Rate too low: 0 bytes per frame"},
        {raw + "-b 1000G --fps 1", "Frame size too large.\n"},
    };
    for (const auto &c : bad) {
        std::filesystem::remove(path("bad.soq"));
        const run_result r = run(sorvane() + " encode -o bad.soq " + c.args);
        EXPECT_EQ(r.status, 1) << c.args;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args << ": " << r.err;
    }
    // Removed once more so that a file found afterwards can only come from this run.
    std::filesystem::remove(path("bad.soq"));
    EXPECT_EQ(run(sorvane() + " encode -o bad.soq " + raw + "-b 500k").status, 1);
    EXPECT_FALSE(std::filesystem::exists(path("bad.soq"))) << "nothing is written without a rate";
}

// The program and the encoder element give the same frames for the same bit rate.
TEST_F(VideoCommands, BitRateAgreesWithTheEncoderElement)
{
    // The plugins are looked for in a gst directory beside the program, so the element and the
    // program come from the same build tree.
    const std::string plugins = std::filesystem::path(sorvane()).parent_path().string() + "/gst";
    // A registry file in the scratch directory keeps GStreamer from reading or changing the user's
    // plugin cache.
    const std::string gst =
        "GST_PLUGIN_PATH='" + plugins + "' GST_REGISTRY='" + path("reg.bin") + "' ";
    if (run(gst + "gst-inspect-1.0 sorvaneenc").status != 0)
        GTEST_SKIP() << "no encoder element that GStreamer's tools can load in " << plugins;
    make_raw("in.yuv", "yuv422p10le", "testsrc2", "256x144", 3);
    for (const char *fps : {"25/1", "30000/1001", "60/1"}) {
        // The element takes kbit/s and the program the same number with a k. 9999 at 30000/1001
        // comes to 41704.16 bytes a frame, so both have to round down in the same way for the
        // streams to match.
        for (const unsigned kbits : {1700u, 3000u, 9999u}) {
            SCOPED_TRACE(std::string(fps) + " " + std::to_string(kbits));
            // threads=1 matches what the program does without -t; with another count the default
            // tuning could give other bytes for the same budget.
            const run_result g =
                run(gst +
                    "gst-launch-1.0 -q filesrc location=in.yuv ! rawvideoparse "
                    "format=i422-10le width=256 height=144 colorimetry=bt709 framerate=" +
                    fps + " ! sorvaneenc threads=1 bitrate=" + std::to_string(kbits) +
                    " ! sorvanemux ! filesink location=element.soq");
            ASSERT_EQ(g.status, 0) << g.err;
            ASSERT_EQ(encode("-i in.yuv -o program.soq -s 256x144 -f yuv422p10 --fps " +
                             std::string(fps) + " -b " + std::to_string(kbits) + "k")
                          .status,
                      0);
            const std::string element = slurp(path("element.soq"));
            // Three records show that no frame was lost in the pipeline, which a bare mismatch
            // below would not explain.
            EXPECT_EQ(record_lengths(element).size(), 3u);
            EXPECT_TRUE(element == slurp(path("program.soq")));
        }
    }
}

// FFmpeg's names of the same layouts are taken beside the codec's; a name the program does not
// know is named in its message, with the formats it knows, as is a number, size or frame rate it
// cannot read.
TEST_F(VideoCommands, FormatNamesAndValuesItCannotRead)
{
    for (const auto &f : formats) {
        SCOPED_TRACE(f.ffmpeg);
        make_raw("in.yuv", f.ffmpeg, "testsrc2", "256x144", 1);
        ASSERT_EQ(
            encode("-i in.yuv -s 256x144 -r 0.4 -o ours.soq -f " + std::string(f.ours)).status, 0);
        const run_result r =
            encode("-i in.yuv -s 256x144 -r 0.4 -o theirs.soq -f " + std::string(f.ffmpeg));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(slurp(path("ours.soq")) == slurp(path("theirs.soq")));
        ASSERT_EQ(decode("ours.soq", "out.yuv").status, 0);
        for (const char *measure : {"psnr_video", "ssim_video"}) {
            const std::string common = " -s 256x144 in.yuv out.yuv -f ";
            // The measures print to standard output, and that text must be the same for both
            // names. With the 8-bit formats the two names are equal, so the loop says something
            // new only for the deeper ones.
            const run_result a = run(sorvane() + " " + measure + common + f.ours);
            const run_result b = run(sorvane() + " " + measure + common + f.ffmpeg);
            ASSERT_EQ(a.status, 0) << a.err;
            EXPECT_EQ(a.out, b.out) << measure;
        }
    }
    // A y4m header and -f agree in either spelling.
    make_raw("in.yuv", "yuv422p10le", "testsrc2", "256x144", 1);
    ASSERT_EQ(run("ffmpeg -v error -f rawvideo -pix_fmt yuv422p10le -s 256x144 -i in.yuv -strict "
                  "-1 -f yuv4mpegpipe in.y4m")
                  .status,
              0);
    EXPECT_EQ(encode("-i in.y4m -o y.soq -f yuv422p10le").status, 0);
    // The depth agrees with the header but the subsampling does not. The message repeats the name
    // as it was typed, with FFmpeg's ending, and not the program's own name for it.
    const run_result other = encode("-i in.y4m -o y.soq -f yuv444p10le");
    EXPECT_EQ(other.status, 1);
    EXPECT_NE(other.err.find("says yuv444p10le"), std::string::npos) << other.err;

    // The expected list is spelled out in full and in order, so adding a format to the program
    // means changing it here too.
    const std::string known = "the formats are yuv444p yuv422p yuv444p10 yuv422p10 yuv444p12 "
                              "yuv422p12 yuv420p yuv420p10 yuv420p12 gbrp gbrp10, also by FFmpeg's "
                              "names";
    auto format = [&](const std::string &name) {
        return "[ERROR] Unknown pixel format " + name + "; " + known;
    };
    auto size = [](const std::string &text) {
        return "[ERROR] Bad size " + text + ": give it as WIDTHxHEIGHT, such as 1920x1080.\n";
    };
    // The rows cover all seven commands that take a format. Names must match exactly: upper case,
    // a cut ending or another byte order is unknown. Numbers must be read to their end and fit 32
    // bits, so 2x and -1 are refused and not shortened or wrapped. The decode row names an a.soq
    // that this test does not make, which works because the options are checked before the file is
    // opened.
    const struct {
        std::string command, message;
    } unknown[] = {
        {"encode -i in.yuv -o u.soq -s 256x144 -f yuv410p", format("yuv410p")},
        {"encode -i in.y4m -o u.soq -f yuv422p10be", format("yuv422p10be")},
        {"psnr_video -s 256x144 -f nv21 in.yuv in.yuv", format("nv21")},
        {"ssim_video -s 256x144 -f YUV444P in.yuv in.yuv", format("YUV444P")},
        {"gray -s 256x144 -F 1 -o g.yuv -f rgb24", format("rgb24")},
        {"interleave -s 256x144 -i in.yuv -o i.yuv -p yuv422p10l", format("yuv422p10l")},
        {"deinterleave -s 256x144 -i in.yuv -o i.yuv -f p016le", format("p016le")},
        {"encode -i in.yuv -o u.soq -s 1920 -f yuv422p10", size("1920")},
        {"psnr_video -s 256x -f yuv422p10 in.yuv in.yuv", size("256x")},
        {"ssim_video -s 256*144 -f yuv422p10 in.yuv in.yuv", size("256*144")},
        {"gray -s 256x144x2 -F 1 -o g.yuv -f yuv422p10", size("256x144x2")},
        {"interleave -s x144 -i in.yuv -o i.yuv -p yuv422p10", size("x144")},
        {"encode -i in.yuv -o u.soq -s 256x144 -f yuv422p10 -t many",
         "[ERROR] Invalid value for -t/--threads: \"many\" (0 to 4294967295).\n"},
        {"encode -i in.yuv -o u.soq -s 256x144 -f yuv422p10 -P -1",
         "[ERROR] Invalid value for -P/--precinct: \"-1\" (0 to 4294967295).\n"},
        {"encode -i in.yuv -o u.soq -s 256x144 -f yuv422p10 --filter 4294967296",
         "[ERROR] Invalid value for --filter: \"4294967296\" (0 to 4294967295).\n"},
        {"encode -i in.yuv -o u.soq -s 256x144 -f yuv422p10 -r 0",
         "[ERROR] Invalid value for -r/--rate: \"0\" (a number above 0).\n"},
        {"decode -i a.soq -o a.yuv -t 2x", "[ERROR] Invalid value for -t/--threads: \"2x\""},
        {"gray -s 256x144 -F many -o g.yuv -f yuv422p10",
         "Invalid value for -F/--frames: \"many\""},
        {"test -S eight", "[ERROR] Invalid value for -S/--slice-height: \"eight\""},
        {"test --iterations x", "[ERROR] Invalid value for --iterations: \"x\""},
        {"interleave -S x -s 256x144 -i in.yuv -o i.yuv -p yuv422p10",
         "[ERROR] Invalid value for -S/--slice-height: \"x\""},
        {"encode -i in.yuv -o u.soq -s 256x144 -f yuv422p10 --fps 29.97",
         "[ERROR] Bad frame rate 29.97: give N/D or N in positive whole numbers, such as "
         "30000/1001 or 25.\n"},
    };
    for (const auto &c : unknown) {
        const run_result r = run(sorvane() + " " + c.command);
        EXPECT_EQ(r.status, 1) << c.command;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.command << ": " << r.err;
    }

    // A colour matrix other than bt601 codes as BT.709, as it always has, but an unknown name
    // is questioned.
    const std::string args = "-i in.yuv -s 256x144 -f yuv422p10 -o m.soq -m ";
    ASSERT_EQ(encode(args + "bt709").status, 0);
    const std::string bt709 = slurp(path("m.soq"));
    const struct {
        const char *matrix;
        bool bt709, warned;
    } matrices[] = {
        {"bt709", true, false},
        {"bt601", false, false},
        {"bt2020", true, true},
        {"BT601", true, true},
    };
    for (const auto &m : matrices) {
        // Run without -q, which would hide the warning.
        const run_result r = run(sorvane() + " encode " + args + m.matrix);
        EXPECT_EQ(r.status, 0) << m.matrix;
        // An unknown name, BT601 in upper case included, still codes the same bytes as bt709, with
        // a warning beside it. The bt601 row has to differ, which shows that the option reaches
        // the stream at all.
        EXPECT_EQ(slurp(path("m.soq")) == bt709, m.bt709) << m.matrix;
        EXPECT_EQ(r.err.find("[WARN] Unknown colour matrix " + std::string(m.matrix) +
                             "; the matrices are bt601 and bt709: the frames say BT.709.\n") !=
                      std::string::npos,
                  m.warned)
            << m.matrix << ": " << r.err;
    }
}

// The help of every subcommand names each option it takes, short and long. The options are
// found by asking the program's own option parser: a letter it rejects is reported as invalid,
// and a long name is given whole in the parser's messages for a prefix (ambiguous, needs an
// argument, takes none). Spellings of one option that share their first letters are seen as
// one by the parser, so only the first of them is checked.
TEST_F(VideoCommands, HelpNamesEveryOption)
{
    const std::string letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    const char *commands[] = {"test",       "psnr_video",   "ssim_video", "encode",   "decode",
                              "interleave", "deinterleave", "gray",       "rtp_send", "rtp_recv"};
    // Usage texts that name these, which are no options, stay as they are.
    const std::vector<std::string> not_options = {"--SOQ"};
    for (const char *command : commands) {
        SCOPED_TRACE(command);
        // A probe with an option the command accepts may go on to do real work or wait for input,
        // as rtp_recv might, so the time is limited.
        const std::string program = "timeout 20 " + sorvane() + " " + command + " ";
        const run_result help = run(program + "-h");
        ASSERT_EQ(help.status, 0);
        // The usage lines, from the first; the test command runs its self-tests before.
        std::string text;
        std::istringstream lines(help.err);
        // Collects the usage from its first line, which names the program or the command, up to
        // the first line without the log prefix. What a command prints before its usage is
        // skipped.
        for (std::string line; std::getline(lines, line);) {
            if (text.empty() && line.rfind("[INFO] sorvane ", 0) != 0 &&
                line.rfind("[INFO] " + std::string(command) + " ", 0) != 0)
                continue;
            if (line.rfind("[INFO] ", 0) != 0)
                break;
            text += line + "\n";
        }
        ASSERT_FALSE(text.empty()) << help.err;
        std::set<std::string> accepted;
        for (const char letter : letters) {
            const std::string option = std::string("-") + letter;
            // A letter counts as an option unless the parser calls it invalid. Any other ending
            // will do, a missing argument or a missing input file included, so options that need a
            // value are found as well.
            const run_result r = run(program + option);
            if (r.err.find("invalid option -- '" + std::string(1, letter) + "'") ==
                std::string::npos)
                accepted.insert(option);
        }
        // named finds quoted long names in a list of possibilities. whole finds the complete name
        // in the message about an argument that is missing or not wanted.
        const std::regex named("'(--[a-z0-9_-]+)'"),
            whole("option '(--[a-z0-9_-]+)' (requires|doesn't)");
        // One letter after the two hyphens leads to one of three results: no option begins with
        // it, several do and are listed, or exactly one does and the parser completes it.
        for (const char first : std::string("abcdefghijklmnopqrstuvwxyz")) {
            const std::string prefix = std::string("--") + first;
            run_result r = run(program + prefix);
            if (r.err.find("unrecognized option '" + prefix + "'") != std::string::npos)
                continue;
            // A unique prefix of an option without a value is simply accepted and never named.
            // Giving it "=1" makes the parser object and spell out the full name.
            if (r.err.find("is ambiguous") == std::string::npos &&
                r.err.find("requires an argument") == std::string::npos)
                r = run(program + prefix + "=1");
            // The parser's message; the test command announces its kernels first.
            const size_t at = r.err.rfind('\n', r.err.find("option '")) + 1;
            const std::string line = r.err.substr(at, r.err.find('\n', at) - at);
            std::smatch m;
            if (std::regex_search(line, m, whole)) {
                accepted.insert(m[1]);
                continue;
            }
            ASSERT_NE(line.find("is ambiguous; possibilities:"), std::string::npos) << line;
            // The search begins at the word "possibilities" because the prefix that was tried
            // stands in quotes before it, and "--s" would otherwise be taken for an option.
            for (std::sregex_iterator
                     i(line.begin() + static_cast<long>(line.find("possibilities")), line.end(),
                       named),
                 end;
                 i != end; ++i)
                accepted.insert((*i)[1]);
        }
        // Guards the probing itself: if the parser's messages changed so that nothing was
        // recognised, the loop below would have nothing to check and pass.
        EXPECT_TRUE(accepted.count("-h") && accepted.count("--help"));
        for (const std::string &option : accepted) {
            // The characters around the name must not be able to belong to an option, so "-s" is
            // not found inside "--size", nor "--rate" inside a longer name.
            const std::regex in_text("(^|[^-A-Za-z0-9_])" + option + "($|[^A-Za-z0-9_-])");
            EXPECT_TRUE(std::regex_search(text, in_text)) << option << " is not in:\n" << text;
        }
        // And the other way: what the help names is taken.
        const std::regex mentioned("(^|[\\[ /|])(--?[A-Za-z][A-Za-z0-9_-]*)");
        for (std::sregex_iterator i(text.begin(), text.end(), mentioned), end; i != end; ++i) {
            const std::string option = (*i)[2];
            if (std::find(not_options.begin(), not_options.end(), option) != not_options.end())
                continue;
            // A spelling the parser saw as one with another is asked for by its whole name.
            EXPECT_TRUE(
                accepted.count(option) ||
                (option[1] == '-' &&
                 run(program + option).err.find("unrecognized option") == std::string::npos))
                << option << " is named but not taken";
        }
    }
}

// encode --stats writes a record per frame: its number, the coded bytes and the bits per pixel,
// as the container holds them.
TEST_F(VideoCommands, EncodeStatsFollowTheContainer)
{
    make_raw("in.yuv", "yuv422p10le", "testsrc2", "256x144", 3);
    const std::string args = "-i in.yuv -s 256x144 -f yuv422p10 -r 0.3 -o a.soq --stats ";
    for (const char *name : {"s.csv", "s.jsonl", "s.txt"}) {
        SCOPED_TRACE(name);
        const run_result r = encode(args + name);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::vector<uint32_t> lengths = record_lengths(slurp(path("a.soq")));
        ASSERT_EQ(lengths.size(), 3u);
        // The ending .jsonl selects one JSON object a line without a heading. The .txt name must
        // give the same comma-separated text as .csv.
        const bool json = std::string(name) == "s.jsonl";
        std::string want = json ? "" : "frame,bytes,bpp\n";
        for (size_t k = 0; k < lengths.size(); k++) {
            char bpp[32];
            // The bits per pixel count the coded frame without its 4-byte record length: 4608
            // bytes on 256x144 pixels are printed as 1.000000.
            std::snprintf(bpp, sizeof(bpp), "%.6f", lengths[k] * 8.0 / (256 * 144));
            want += json
                        ? "{\"frame\":" + std::to_string(k) +
                              ",\"bytes\":" + std::to_string(lengths[k]) + ",\"bpp\":" + bpp + "}\n"
                        : std::to_string(k) + "," + std::to_string(lengths[k]) + "," + bpp + "\n";
        }
        EXPECT_EQ(slurp(path(name)), want);
    }
    // /dev/full opens normally and fails when written to, so by then the video output exists and
    // stays. A statistics file that cannot be opened stops the run before the video output is
    // created.
    const struct {
        std::string stats, message;
        bool output_left;
    } bad[] = {
        {"/dev/full", "Failed to write! (Disk full?)\n", true},
        {"/nonexistent/s.csv", "Failed to open output file /nonexistent/s.csv.\n", false},
    };
    for (const auto &c : bad) {
        // Without this, the a.soq of an earlier run would make output_left look true in both rows.
        std::filesystem::remove(path("a.soq"));
        const run_result r = encode(args + c.stats);
        EXPECT_EQ(r.status, 1) << c.stats;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.stats << ": " << r.err;
        EXPECT_EQ(std::filesystem::exists(path("a.soq")), c.output_left) << c.stats;
    }
}

TEST_F(VideoCommands, ProgramEntry)
{
    // Compared with the whole error output, so the list of programs and its order are fixed here.
    // Only the first line carries the log prefix.
    const std::string usage = "[INFO] sorvane <program> args...\n\tAvailable programs: test psnr "
                              "psnr_video ssim_video encode decode interleave gray rtp_send "
                              "rtp_recv\nsorvane -V|--version\n";
    // No command, a shortened one and one in upper case all end in the usage: command names must
    // match exactly and in full.
    for (const char *args : {"", "tes", "ENCODE", "encod"}) {
        const run_result r = run(sorvane() + " " + args);
        EXPECT_EQ(r.status, 1) << args;
        EXPECT_EQ(r.err, usage) << args;
    }
    // deinterleave is dispatched though the usage does not list it.
    const run_result r = run(sorvane() + " deinterleave -h");
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("sorvane deinterleave"), std::string::npos);
}

} // namespace
