/*
 * Runs the picture and video commands of the program as child processes and checks their status,
 * printed figures and written files. Still-image tests use pictures from the test data and are
 * skipped without them; most video tests synthesise their input with ffmpeg in the scratch
 * directory. The quality figures are then checked against those of FFmpeg's own psnr and ssim
 * filters over the same raw files, through shared helpers that pull numbers out of the text. The
 * remaining tests pin down edges: failed coding, odd sizes, planes too small to measure,
 * statistics files and output that cannot be written.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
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

class ImageCommands : public sorvane_test::scratch_dir
{
  protected:
    // The picture is 768 x 512, which the expected sizes in the tests are worked out from.
    const std::string kodak = std::string(SORVANE_TESTDATA) + "/kodak/kodim23.png";
};

TEST_F(ImageCommands, TestCommandRunsTheSelfTestsThenTheImages)
{
    SORVANE_SKIP_WITHOUT_TESTDATA(SORVANE_TESTDATA);
    ASSERT_EQ(run("mkdir out err").status, 0);
    // The target size follows from the picture: 768 * 512 pixels * 3 components * 10 bits / 8 is
    // 1474560 bytes, and a quarter of that is 368640.
    const run_result r = run(sorvane() + " test -p out -e err -o k.soq -S 8 -r 0.25 " + kodak);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("Succeeded tests: 13. Failed tests: 0.\n"), std::string::npos);
    EXPECT_NE(r.err.find("==== Rate: 25.0 % == Slice height:  8 == Target size: 368640 == Payload"),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(std::regex_search(r.err, std::regex("PSNR \\(dB\\) \\|\\| R: [0-9.]+, G: [0-9.]+, "
                                                    "B: [0-9.]+\n")));
    EXPECT_NE(r.err.find(std::string(56, '=') + "\n\n"), std::string::npos);
    // With a rate given, the picture is also decoded, so the decoder has a timing line.
    EXPECT_NE(r.err.find("decoder_process - MTicks:"), std::string::npos);
    // Both pictures are PNGs pngcheck accepts, and the container decodes.
    for (const char *png : {"out/kodim23_08_25.png", "err/kodim23_08_25_error.png"}) {
        // The file names carry the slice height and the rate in percent, two digits each: _08_25
        // for -S 8 and -r 0.25.
        const run_result c = run(std::string("pngcheck -q ") + png);
        EXPECT_EQ(c.status, 0) << png << c.out << c.err;
    }
    const std::string soq = slurp(path("k.soq"));
    ASSERT_EQ(soq.substr(0, 4), "SOQ1");
    // The magic, one record length and one frame of exactly the target size: the frame fills its
    // budget.
    EXPECT_EQ(soq.size(), 4u + 4 + 368640);
    const run_result d = run(sorvane() + " decode -q -i k.soq -o k.raw");
    EXPECT_EQ(d.status, 0) << d.err;
    // No format or size is passed to decode, so both come from the container. The raw output has
    // three components of 16 bits, 6 bytes a pixel.
    EXPECT_EQ(slurp(path("k.raw")).size(), 768u * 512 * 6);

    // The decoded picture measures the same with the psnr command.
    const run_result p = run(sorvane() + " psnr " + kodak + " out/kodim23_08_25.png");
    EXPECT_EQ(p.status, 0);
    // regex_match has to cover the whole of standard output, so an extra line would fail here,
    // unlike with the searches above.
    EXPECT_TRUE(std::regex_match(p.out, std::regex("PSNR \\(dB\\) \\|\\| R: [0-9.]+, G: [0-9.]+, "
                                                   "B: [0-9.]+\n")))
        << p.out;
}

TEST_F(ImageCommands, TestCommandNamesAndCounts)
{
    SORVANE_SKIP_WITHOUT_TESTDATA(SORVANE_TESTDATA);
    // The C++ literal turns four backslashes into two, and the single quotes make the shell keep
    // both, so the directory name really contains two backslashes. The slash comes later in the
    // path, so the name taken is pic.one.png, which loses its last extension and becomes pic.one.
    ASSERT_EQ(run("mkdir o 'we\\\\ird' && cp " + kodak + " 'we\\\\ird/pic.one.png'").status, 0);
    // The base name follows the later of a slash and a backslash; the last dot ends it.
    const run_result r =
        run(sorvane() + " test -p o -r 0.333 --iterations 3 -S 4 'we\\\\ird/pic.one.png'");
    ASSERT_EQ(r.status, 0) << r.err;
    // 0.333 shows as 33 in the file name and as 33.3 % in the report.
    EXPECT_NE(r.err.find("Saving image to o/pic.one_04_33.png.\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Rate: 33.3 %"), std::string::npos);
    EXPECT_TRUE(std::regex_search(r.err, std::regex("encoder_process - MTicks: .*Count: +3\n")));
    EXPECT_TRUE(std::regex_search(r.err, std::regex("decoder_process - MTicks: .*Count: +3\n")));

    // Without -r the picture is still encoded, but there is no rate report and the decoder is not
    // run.
    const run_result plain = run(sorvane() + " test " + kodak);
    EXPECT_EQ(plain.status, 0);
    EXPECT_EQ(plain.err.find("==== Rate"), std::string::npos);
    EXPECT_EQ(plain.err.find("decoder_process"), std::string::npos);
    EXPECT_NE(plain.err.find("encoder_process"), std::string::npos);

    // The self-tests come first, so their summary appears even though the run then fails for want
    // of an image.
    const run_result none = run(sorvane() + " test");
    EXPECT_EQ(none.status, 1);
    EXPECT_NE(none.err.find("Succeeded tests: 13."), std::string::npos);
    EXPECT_NE(none.err.find("[ERROR] No input frames!\n"), std::string::npos);
    const run_result missing = run(sorvane() + " test nothing.png");
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("Failed to load image: nothing.png.\n"), std::string::npos);
}

// A frame that could not be coded leaves no report, picture or record behind.
TEST_F(ImageCommands, TestCommandWritesNothingFromAnUncodedFrame)
{
    SORVANE_SKIP_WITHOUT_TESTDATA(SORVANE_TESTDATA);
    const std::string small = std::string(SORVANE_TESTDATA) + "/pngsuite/basn2c16.png"; // 32 x 32
    // At 10 bits a sample the 32 x 32 picture takes 32 * 32 * 3 * 10 / 8 = 3840 bytes. A rate of
    // 0.02 leaves 76 bytes, too few for the header; 0.06 leaves 230, which passes the header check
    // but is too small for the slices. An iteration count of 0 is refused before the container is
    // created.
    const struct {
        const char *args, *message;
        bool container; // whether the container was opened
    } cases[] = {
        // 76 bytes, short of the 329-byte header of 32 one-line slices.
        {"-P 32 -D 3 -r 0.02", "Rate too low: 76 bytes per frame do not hold the frame header.\n",
         true},
        // Needs a frame encoder that reports a slice it could not code with a length of 0.
        {"-P 32 -D 3 -S 8 -r 0.06", "[Encoder]: Slice size too small.\n", true},
        {"-P 32 -D 3 --iterations 0", "Iterations must be at least 1.\n", false},
    };
    ASSERT_EQ(run("mkdir out err").status, 0);
    for (const auto &c : cases) {
        const run_result r =
            run(sorvane() + " test -p out -e err -o x.soq " + c.args + " " + small);
        EXPECT_EQ(r.status, 1) << c.args;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args << ": " << r.err;
        EXPECT_EQ(r.err.find("==== Rate"), std::string::npos) << c.args;
        EXPECT_EQ(r.err.find("PSNR"), std::string::npos) << c.args;
        EXPECT_TRUE(std::filesystem::is_empty(path("out"))) << c.args;
        EXPECT_TRUE(std::filesystem::is_empty(path("err"))) << c.args;
        // A container that was opened holds its magic and no record. The comparison below also
        // covers a file that was never made, for which slurp gives an empty string.
        EXPECT_EQ(std::filesystem::exists(path("x.soq")), c.container) << c.args;
        EXPECT_EQ(slurp(path("x.soq")), c.container ? "SOQ1" : "") << c.args;
        // The next case must start without the file, or its existence check would see the one left
        // by this case.
        std::filesystem::remove(path("x.soq"));
    }

    // The images after one that fails are still coded, and only theirs are recorded.
    const run_result r =
        run(sorvane() + " test -o x.soq -P 32 -D 3 -S 8 -r 0.06 " + small + " " + kodak);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Failed to encode " + small + ".\n"), std::string::npos) << r.err;
    // 768 * 512 * 0.06 * 3 * 10 / 8 is 88473.6, and the conversion to size_t drops the fraction:
    // 88473 bytes.
    const size_t kodak_size = 768 * 512 * 0.06 * 3 * 10 / 8; // its budget at 10 bits a sample
    EXPECT_EQ(slurp(path("x.soq")).size(), 4 + 4 + kodak_size);
    // The container must stay decodable after a failed image, and one picture's worth of output
    // confirms that the failed one left no record.
    const run_result d = run(sorvane() + " decode -q -i x.soq -o x.raw");
    EXPECT_EQ(d.status, 0) << d.err;
    EXPECT_EQ(slurp(path("x.raw")).size(), 768u * 512 * 6);
}

TEST_F(ImageCommands, TestCommandTakesBothSliceHeightSpellings)
{
    SORVANE_SKIP_WITHOUT_TESTDATA(SORVANE_TESTDATA);
    ASSERT_EQ(run("mkdir o").status, 0);
    // The option is followed by the same value each time, so the report and the file name must
    // agree for the three spellings.
    for (const char *option : {"-S", "--slice-height", "--slice_height"}) {
        const run_result r = run(sorvane() + " test -p o -r 0.25 " + option + " 4 " + kodak);
        EXPECT_EQ(r.status, 0) << option << ": " << r.err;
        EXPECT_NE(r.err.find("Slice height:  4"), std::string::npos) << option;
        EXPECT_NE(r.err.find("Saving image to o/kodim23_04_25.png.\n"), std::string::npos)
            << option;
    }
}

TEST_F(ImageCommands, PsnrOfTwoImages)
{
    SORVANE_SKIP_WITHOUT_TESTDATA(SORVANE_TESTDATA);
    const run_result same = run(sorvane() + " psnr " + kodak + " " + kodak);
    EXPECT_EQ(same.status, 0);
    EXPECT_EQ(same.out, "PSNR (dB) || R: inf, G: inf, B: inf\n");
    // This picture has as many pixels as the first, 393216, but is upright. The failure therefore
    // has to come from comparing width and height, not the amount of data.
    const std::string other = std::string(SORVANE_TESTDATA) + "/kodak/kodim04.png"; // 512 x 768
    const run_result differ = run(sorvane() + " psnr " + kodak + " " + other);
    EXPECT_EQ(differ.status, 1);
    // Nothing may reach standard output on failure, where a caller would take it for a result.
    EXPECT_EQ(differ.out, "");
    const run_result one = run(sorvane() + " psnr " + kodak);
    EXPECT_EQ(one.status, 1);
    EXPECT_NE(one.err.find("psnr <image a> <image b>\n"), std::string::npos);
    const run_result gone = run(sorvane() + " psnr " + kodak + " gone.png");
    EXPECT_EQ(gone.status, 1);
    EXPECT_NE(gone.err.find("Failed to load image gone.png.\n"), std::string::npos);
}

// The luma, Cb and Cr values FFmpeg's psnr or ssim filter reports for two raw videos.
std::vector<double> ffmpeg_planes(const sorvane_test::scratch_dir &, const run_result &r,
                                  const std::string &filter)
{
    // The patterns accept digits and dots, so an infinite PSNR does not match and gives an empty
    // vector, the same as a run that failed. Callers must check for three values before indexing.
    std::smatch m;
    const std::regex psnr("PSNR y:([0-9.]+) u:([0-9.]+) v:([0-9.]+)");
    // FFmpeg puts a decibel figure in brackets after each SSIM value, which the .* between the
    // planes skips.
    const std::regex ssim("SSIM Y:([0-9.]+) .*U:([0-9.]+) .*V:([0-9.]+)");
    if (!std::regex_search(r.err, m, filter == "psnr" ? psnr : ssim))
        return {};
    return {std::stod(m[1]), std::stod(m[2]), std::stod(m[3])};
}

TEST_F(ImageCommands, VideoMeasuresAgreeWithFfmpeg)
{
    // The rate of 0.2 makes the coding lossy, so the figures compared are finite numbers that
    // ffmpeg_planes can read.
    ASSERT_EQ(run("ffmpeg -v error -f lavfi -i testsrc2=size=256x144:rate=25 -frames:v 3 -pix_fmt "
                  "yuv422p10le -f rawvideo a.yuv && " +
                  sorvane() + " encode -q -i a.yuv -o a.soq -s 256x144 -f yuv422p10 -r 0.2 && " +
                  sorvane() + " decode -q -i a.soq -o b.yuv")
                  .status,
              0);
    // The geometry is repeated before each -i, because FFmpeg applies input options to the next
    // input alone and raw video describes nothing itself.
    const std::string inputs = "-f rawvideo -pix_fmt yuv422p10le -s 256x144 -i a.yuv -f rawvideo "
                               "-pix_fmt yuv422p10le -s 256x144 -i b.yuv";
    const auto ff_psnr =
        ffmpeg_planes(*this, run("ffmpeg " + inputs + " -lavfi psnr -f null -"), "psnr");
    const auto ff_ssim =
        ffmpeg_planes(*this, run("ffmpeg " + inputs + " -lavfi ssim -f null -"), "ssim");
    ASSERT_EQ(ff_psnr.size(), 3u);
    ASSERT_EQ(ff_ssim.size(), 3u);

    const run_result p = run(sorvane() + " psnr_video -f yuv422p10 -s 256x144 -S 8 a.yuv b.yuv");
    ASSERT_EQ(p.status, 0) << p.err;
    std::smatch m;
    // The captures start at luma and leave out Avg, so group k + 1 is plane k, in the same order
    // as ffmpeg_planes returns them.
    ASSERT_TRUE(std::regex_search(p.out, m,
                                  std::regex("\\[PSNR Total\\]: Avg: +[0-9.]+, Y: +([0-9.]+), "
                                             "Cb: +([0-9.]+), Cr: +([0-9.]+)")));
    for (int k = 0; k < 3; k++)
        EXPECT_NEAR(std::stod(m[k + 1]), ff_psnr[k], 1e-4) << k;
    // -S 8 adds a total for each of the 8 line positions within a slice, which gives 12 lines with
    // the three frames and the overall total.
    EXPECT_EQ(std::count(p.out.begin(), p.out.end(), '\n'), 3 + 1 + 8); // frames, total, lines
    EXPECT_NE(p.out.find("[PSNR Total Line 7]: Y: "), std::string::npos);

    const run_result s = run(sorvane() + " ssim_video -t -f yuv422p10 -s 256x144 a.yuv b.yuv");
    ASSERT_EQ(s.status, 0) << s.err;
    ASSERT_TRUE(std::regex_search(s.out, m,
                                  std::regex("\\[SSIM Total\\]: Y: +([0-9.]+), Cb: +([0-9.]+), "
                                             "Cr: +([0-9.]+)\n")));
    // The tolerance is wider than for PSNR, since the two SSIM calculations are not identical.
    for (int k = 0; k < 3; k++)
        EXPECT_NEAR(std::stod(m[k + 1]), ff_ssim[k], 2e-3) << k;
    // The SSIM totals and their decibel counterparts are one line each.
    EXPECT_EQ(std::count(s.out.begin(), s.out.end(), '\n'), 2); // -t: totals only
}

TEST_F(ImageCommands, VideoMeasureEdges)
{
    // A 4:4:4 frame of 64 x 32 bytes is 64 * 32 * 3 = 6144 bytes, so head copies exactly the first
    // of the two frames.
    ASSERT_EQ(run("ffmpeg -v error -f lavfi -i testsrc2=size=64x32:rate=25 -frames:v 2 -pix_fmt "
                  "yuv444p -f rawvideo a.yuv && head -c 6144 a.yuv > one.yuv")
                  .status,
              0);
    const run_result same = run(sorvane() + " psnr_video -f yuv444p -s 64x32 a.yuv a.yuv");
    EXPECT_EQ(same.status, 0);
    EXPECT_NE(same.out.find("[PSNR]: Y:        inf, Cb:        inf, Cr:        inf, Frame: 1\n"),
              std::string::npos)
        << same.out;
    const run_result ssim = run(sorvane() + " ssim_video -f yuv444p -s 64x32 a.yuv a.yuv");
    // Identical input has an SSIM of 1, and its decibel form is without bound, hence inf on the
    // second line.
    EXPECT_NE(ssim.out.find("[SSIM]: Y:    1.000000"), std::string::npos) << ssim.out;
    EXPECT_NE(ssim.out.find("  [dB]: Y:         inf"), std::string::npos) << ssim.out;

    // The shorter input decides, and the difference is reported.
    const run_result shorter = run(sorvane() + " psnr_video -f yuv444p -s 64x32 a.yuv one.yuv");
    EXPECT_EQ(shorter.status, 0);
    // One frame line and the total: the second frame of a.yuv has no partner and is not counted.
    // The difference is a remark on standard error and leaves the status at 0.
    EXPECT_EQ(std::count(shorter.out.begin(), shorter.out.end(), '\n'), 2);
    EXPECT_NE(shorter.err.find("The inputs differ in length; 1 frames were compared.\n"),
              std::string::npos);

    // The message is either a specific complaint or the start of the usage text. In the last case
    // the size asks for 614400 bytes a frame while a.yuv has 12288, so the file opens but yields
    // no frame.
    struct {
        std::string command;
        const char *message;
    } cases[] = {
        {"psnr_video -f yuv444p -s 64x32 a.yuv", "sorvane psnr_video <raw YUV a>"},
        {"psnr_video -s 64x32 a.yuv a.yuv", "sorvane psnr_video <raw YUV a>"},
        {"psnr_video -f yuv444p a.yuv a.yuv", "Missing --size.\n"},
        {"psnr_video -f yuv444p -s 64x32 -S 3 a.yuv a.yuv", "sorvane psnr_video"},
        {"psnr_video -f yuv444p -s 64x32 a.yuv nowhere.yuv", "Failed to open files.\n"},
        {"ssim_video -f yuv444p -s 64x32 a.yuv", "sorvane ssim_video <raw YUV a>"},
        {"ssim_video -f yuv444p -s 64x32 a.yuv nowhere.yuv", "Failed to open files.\n"},
        {"psnr_video -f yuv444p -s 640x320 a.yuv a.yuv", "No complete frame to compare.\n"},
    };
    for (const auto &c : cases) {
        const run_result r = run(sorvane() + " " + c.command);
        EXPECT_EQ(r.status, 1) << c.command;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.command << ": " << r.err;
    }
}

// An odd 4:2:2 width has ceil(w / 2) chroma samples a line; FFmpeg measures the same planes.
TEST_F(ImageCommands, OddWidth422MeasuresAgreeWithFfmpeg)
{
    // The chroma widths are 3, 2 and 9 samples for luma widths of 5, 3 and 17. Rounding down
    // instead would shift the start of each later plane and frame.
    struct {
        const char *format, *ffmpeg_format, *size;
    } cases[] = {
        {"yuv422p", "yuv422p", "5x16"},
        {"yuv422p10", "yuv422p10le", "3x5"},
        {"yuv422p10", "yuv422p10le", "17x9"},
    };
    for (const auto &c : cases) {
        const std::string what = std::string(c.format) + " " + c.size;
        // This string must end with the source description, because ",noise=..." is appended to it
        // below and extends the same filter graph.
        const std::string make =
            "ffmpeg -v error -f lavfi -i testsrc=size=" + std::string(c.size) + ":rate=25";
        // -y lets the later cases overwrite a.yuv and b.yuv without a prompt.
        const std::string raw =
            std::string(" -frames:v 2 -pix_fmt ") + c.ffmpeg_format + " -f rawvideo -y ";
        ASSERT_EQ(run(make + raw + "a.yuv && " + make + ",noise=alls=40" + raw + "b.yuv").status, 0)
            << what;
        const std::string input =
            std::string("-f rawvideo -pix_fmt ") + c.ffmpeg_format + " -s " + c.size;
        const auto ff = ffmpeg_planes(
            *this,
            run("ffmpeg " + input + " -i a.yuv " + input + " -i b.yuv -lavfi psnr -f null -"),
            "psnr");
        ASSERT_EQ(ff.size(), 3u) << what;
        const run_result p =
            run(sorvane() + " psnr_video -t -f " + c.format + " -s " + c.size + " a.yuv b.yuv");
        ASSERT_EQ(p.status, 0) << what << ": " << p.err;
        // Both files hold two frames of the same size, so a remark about length would point to a
        // wrong frame size.
        EXPECT_EQ(p.err.find("differ in length"), std::string::npos) << what << ": " << p.err;
        std::smatch m;
        ASSERT_TRUE(std::regex_search(p.out, m,
                                      std::regex("\\[PSNR Total\\]: Avg: +[0-9.]+, Y: +([0-9.]+), "
                                                 "Cb: +([0-9.]+), Cr: +([0-9.]+)")))
            << what << ": " << p.out;
        for (int k = 0; k < 3; k++)
            EXPECT_NEAR(std::stod(m[k + 1]), ff[k], 1e-4) << what << " plane " << k;
    }

    // 17 x 8: chroma planes of 9 x 8 hold one SSIM block, columns 0 to 7. A difference in
    // column 8 alone leaves the SSIM at 1, read with lines of nine samples.
    std::string a(17 * 8, '\x80'), b;
    // Appends the two chroma planes, 72 bytes each, after the 136 bytes of luma. The largest value
    // is 16 * 8 + 3 * 7 + 1 = 150, so nothing wraps, and column 8 is at least 128.
    for (int plane = 0; plane < 2; plane++)
        for (int y = 0; y < 8; y++)
            for (int x = 0; x < 9; x++)
                a += static_cast<char>(16 * x + 3 * y + plane);
    b = a;
    // Clears column 8 of the chroma lines. The offset skips the luma, then whole planes of 72 and
    // lines of 9; the last one written is 136 + 72 + 63 + 8 = 279, the final byte of the picture.
    // If the lines were read as 8 samples long, these bytes would drift into the measured block
    // and lower the SSIM.
    for (int plane = 0; plane < 2; plane++)
        for (int y = 0; y < 8; y++)
            b[17 * 8 + plane * 72 + y * 9 + 8] = '\0';
    sorvane_test::spit(path("a8.yuv"), a);
    sorvane_test::spit(path("b8.yuv"), b);
    const run_result s = run(sorvane() + " ssim_video -t -f yuv422p -s 17x8 a8.yuv b8.yuv");
    EXPECT_EQ(s.status, 0) << s.err;
    // Compares the first line alone, as the decibel totals follow on the second.
    EXPECT_EQ(s.out.substr(0, s.out.find('\n')),
              "[SSIM Total]: Y:    1.000000, Cb:    1.000000, Cr:    1.000000")
        << s.out;
}

// 4:2:0 video, planar, semi-planar or y4m, is measured on its 4:2:0 planes, as FFmpeg
// measures them. P010's ten bits are measured as the planar 10-bit samples they hold (FFmpeg
// reads its 16-bit words against another peak).
TEST_F(ImageCommands, FourTwoZeroMeasuresAgreeWithFfmpeg)
{
    struct {
        const char *format, *ffmpeg_format, *size;
        bool y4m; // the operands as y4m, -f and -s left out
    } cases[] = {
        {"yuv420p", "yuv420p", "99x37", false}, {"yuv420p10", "yuv420p10le", "41x19", false},
        {"nv12", "nv12", "99x37", false},       {"yuv420p10le", "yuv420p10le", "64x32", true},
        {"yuv420p", "yuv420p", "33x17", true},
    };
    // Shared by both measures. The prefix in front of it ends in .*, which does not cross a line
    // break, so for SSIM the match stays on the SSIM line and cannot slide to the decibel line
    // below.
    const char *planes = "Y: +([0-9.]+), Cb: +([0-9.]+), Cr: +([0-9.]+)";
    for (const auto &c : cases) {
        const std::string what = std::string(c.format) + " " + c.size + (c.y4m ? " y4m" : "");
        // The size is turned from 99x37 into 99:37 for the scale filter. The command ends inside
        // the -vf argument, so that ",noise=..." can be added to the chain after scaling.
        const std::string make = "ffmpeg -v error -y -f lavfi -i testsrc2=size=128x64:rate=25 "
                                 "-frames:v 2 -vf scale=" +
                                 std::regex_replace(c.size, std::regex("x"), ":");
        const std::string raw = std::string(" -pix_fmt ") + c.ffmpeg_format + " -f rawvideo ";
        ASSERT_EQ(
            run(make + raw + "a.yuv && " + make + ",noise=alls=30:allf=t" + raw + "b.yuv").status,
            0)
            << what;
        const std::string input =
            std::string("-f rawvideo -pix_fmt ") + c.ffmpeg_format + " -s " + c.size;
        const std::string both = input + " -i a.yuv " + input + " -i b.yuv";
        const auto ff_psnr =
            ffmpeg_planes(*this, run("ffmpeg " + both + " -lavfi psnr -f null -"), "psnr");
        const auto ff_ssim =
            ffmpeg_planes(*this, run("ffmpeg " + both + " -lavfi ssim -f null -"), "ssim");
        ASSERT_EQ(ff_psnr.size(), 3u) << what;
        ASSERT_EQ(ff_ssim.size(), 3u) << what;
        std::string operands = std::string("-f ") + c.format + " -s " + c.size + " a.yuv b.yuv";
        // The same raw files are wrapped as y4m, so FFmpeg's figures for the raw pair still apply.
        // FFmpeg needs -strict -1 to write the 10-bit layout in that format.
        if (c.y4m) {
            ASSERT_EQ(run("ffmpeg -v error -y " + input +
                          " -i a.yuv -strict -1 -f yuv4mpegpipe a.y4m "
                          "&& ffmpeg -v error -y " +
                          input + " -i b.yuv -strict -1 -f yuv4mpegpipe b.y4m")
                          .status,
                      0);
            operands = "a.y4m b.y4m";
        }
        // ffmpeg refers to the vectors of this pass of the outer loop and is not a copy, so the
        // table must not outlive them.
        const struct {
            const char *command, *total;
            const std::vector<double> &ffmpeg;
            double tolerance;
        } measures[] = {{"psnr_video", "PSNR Total.*", ff_psnr, 1e-4},
                        {"ssim_video", "SSIM Total.*", ff_ssim, 2e-3}};
        for (const auto &q : measures) {
            std::smatch m;
            const run_result r = run(sorvane() + " " + q.command + " -t " + operands);
            ASSERT_EQ(r.status, 0) << what << ": " << r.err;
            ASSERT_TRUE(std::regex_search(r.out, m, std::regex(std::string(q.total) + planes)))
                << what << ": " << r.out;
            for (int k = 0; k < 3; k++)
                EXPECT_NEAR(std::stod(m[k + 1]), q.ffmpeg[k], q.tolerance)
                    << what << " " << q.command << " plane " << k;
        }
    }

    // P010 against the planar 10-bit frames FFmpeg makes of it: the same figures.
    const std::string make = "ffmpeg -v error -y -f lavfi -i testsrc2=size=128x64:rate=25 "
                             "-frames:v 2 -vf scale=45:23";
    ASSERT_EQ(run(make + " -pix_fmt p010le -f rawvideo a.yuv && " + make +
                  ",noise=alls=30:allf=t -pix_fmt p010le -f rawvideo b.yuv")
                  .status,
              0);
    // FFmpeg unpacks each P010 file into a10.yuv or b10.yuv with the same samples in planar order.
    // The odd size, 45 x 23, makes the chroma planes round up to 23 x 12.
    for (const char *f : {"a", "b"})
        ASSERT_EQ(run(std::string("ffmpeg -v error -y -f rawvideo -pix_fmt p010le -s 45x23 -i ") +
                      f + ".yuv -pix_fmt yuv420p10le -f rawvideo " + f + "10.yuv")
                      .status,
                  0);
    for (const char *measure : {"psnr_video", "ssim_video"}) {
        const run_result semi = run(sorvane() + " " + measure + " -f p010le -s 45x23 a.yuv b.yuv");
        const run_result planar =
            run(sorvane() + " " + measure + " -f yuv420p10 -s 45x23 a10.yuv b10.yuv");
        ASSERT_EQ(semi.status, 0) << semi.err;
        // Confirms that both frames were measured, so that the equality below does not compare two
        // short outputs.
        EXPECT_NE(semi.out.find("Frame: 1"), std::string::npos) << semi.out;
        EXPECT_EQ(semi.out, planar.out) << measure;
        // The library's kernel notes change no figure, so they are left out.
        EXPECT_EQ(semi.err.find("optimizations"), std::string::npos) << semi.err;
    }
    // A semi-planar layout is raw video's: a y4m header contradicts it.
    const run_result y4m = run(sorvane() + " psnr_video -f nv12 -s 33x17 a.y4m a.y4m");
    // a.y4m is the file the last row of the table left behind, 33 x 17 in yuv420p. Its size agrees
    // with the command line, so the layout is the one contradiction. Moving or changing that row
    // breaks this check.
    EXPECT_EQ(y4m.status, 1);
    EXPECT_NE(y4m.err.find("the header says yuv420p but the command line says nv12"),
              std::string::npos)
        << y4m.err;
}

// A result that has nothing to measure reads n/a, and a message says why.
TEST_F(ImageCommands, UndefinedResultsReadNotAvailable)
{
    ASSERT_EQ(run("ffmpeg -v error -f lavfi -i testsrc=size=16x8:rate=25 -frames:v 1 -pix_fmt "
                  "yuv444p10le -f rawvideo a.yuv && ffmpeg -v error -f lavfi -i "
                  "testsrc=size=16x8:rate=25,noise=alls=40 -frames:v 1 -pix_fmt yuv444p10le -f "
                  "rawvideo b.yuv")
                  .status,
              0);
    // The cases read the 768 bytes of a.yuv under other formats and sizes; what the samples mean
    // does not matter, since a file is compared with itself. At 4:2:2 an 8 x 8 picture has chroma
    // planes 4 wide, too narrow for an 8 x 8 block, while its luma can be measured. With -S 16 and
    // 4 lines, positions 0 to 3 have samples and the rest do not.
    struct {
        std::string command;
        std::vector<std::string> lines; // of standard output, in order
        const char *message;
    } cases[] = {
        {"ssim_video -f yuv444p -s 4x4 a.yuv a.yuv",
         {"[SSIM]: Y:         n/a, Cb:         n/a, Cr:         n/a, Frame: 0",
          "  [dB]: Y:         n/a, Cb:         n/a, Cr:         n/a, Frame: 0",
          "[SSIM Total]: Y:         n/a, Cb:         n/a, Cr:         n/a",
          "        [dB]: Y:         n/a, Cb:         n/a, Cr:         n/a"},
         "Planes under 8x8 samples have no SSIM: Y, Cb, Cr.\n"},
        {"ssim_video -t -f yuv422p -s 8x8 a.yuv a.yuv",
         {"[SSIM Total]: Y:    1.000000, Cb:         n/a, Cr:         n/a",
          "        [dB]: Y:         inf, Cb:         n/a, Cr:         n/a"},
         "Planes under 8x8 samples have no SSIM: Cb, Cr.\n"},
        {"psnr_video -t -S 16 -f yuv444p -s 4x4 a.yuv a.yuv",
         {"[PSNR Total]: Avg:        inf, Y:        inf, Cb:        inf, Cr:        inf, Sample "
          "avg:        inf",
          "[PSNR Total Line 0]: Y:        inf", "[PSNR Total Line 3]: Y:        inf",
          "[PSNR Total Line 4]: Y:        n/a", "[PSNR Total Line 15]: Y:        n/a"},
         "Frames of 4 lines have no line at positions 4 to 15 of a 16-line slice.\n"},
    };
    for (const auto &c : cases) {
        const run_result r = run(sorvane() + " " + c.command);
        // An undefined figure is not an error: the run succeeds and the explanation goes to
        // standard error.
        EXPECT_EQ(r.status, 0) << c.command << ": " << r.err;
        size_t at = 0;
        for (const std::string &line : c.lines) {
            // Each search starts where the previous line was found, which enforces the order.
            // After a miss at is npos, so the lines that follow are reported as missing too.
            at = r.out.find(line + "\n", at);
            EXPECT_NE(at, std::string::npos) << c.command << ": " << line << "\n" << r.out;
        }
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.command << ": " << r.err;
        EXPECT_EQ(r.out.find("nan"), std::string::npos) << c.command << ": " << r.out;
    }

    // 1 x 1 at 4:2:2 has one chroma sample a line: all three planes are measured.
    const run_result one = run(sorvane() + " psnr_video -f yuv422p10 -s 1x1 a.yuv b.yuv");
    EXPECT_EQ(one.status, 0) << one.err;
    // The pattern wants digits for all three planes, so neither n/a nor inf passes. That needs
    // a.yuv and b.yuv to differ in the first sample of each plane.
    EXPECT_TRUE(std::regex_search(
        one.out, std::regex("^\\[PSNR\\]: Y: +[0-9.]+, Cb: +[0-9.]+, Cr: +[0-9.]+, Frame: 0\n")))
        << one.out;
}

// Splits text into lines and each line at sep.
std::vector<std::vector<std::string>> table_of(const std::string &text, char sep)
{
    // With a newline as separator a row is the whole line in one cell, and an empty line gives a
    // row with no cells. Callers use this to walk a file line by line.
    std::vector<std::vector<std::string>> rows;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        rows.emplace_back();
        std::istringstream cells(line);
        for (std::string cell; std::getline(cells, cell, sep);)
            rows.back().push_back(cell);
        // getline yields no cell after a final separator, so "1,2," would come out as two cells;
        // the empty third is added here. Without it a record ending in an empty field would look
        // one column short.
        if (!line.empty() && line.back() == sep)
            rows.back().push_back("");
    }
    return rows;
}

// The per-frame records of psnr_video and ssim_video agree with the per-frame figures of
// FFmpeg's filters, and the sample-weighted average beside Avg is the average FFmpeg reports.
// The quality commands do not see the coded frames, so bytes and bpp are left empty.
TEST_F(ImageCommands, QualityStatsAgreeWithFfmpeg)
{
    const struct {
        const char *format, *ffmpeg_format, *size;
    } cases[] = {
        {"yuv422p10", "yuv422p10le", "256x144"},
        {"yuv444p", "yuv444p", "64x32"},
        {"yuv422p", "yuv422p", "17x9"},
    };
    for (const auto &c : cases) {
        const std::string what = std::string(c.format) + " " + c.size;
        SCOPED_TRACE(what);
        const std::string make =
            "ffmpeg -v error -f lavfi -i testsrc=size=" + std::string(c.size) + ":rate=25";
        const std::string raw =
            std::string(" -frames:v 4 -pix_fmt ") + c.ffmpeg_format + " -f rawvideo -y ";
        // Frames of noise in every plane but the last, which is the same in both.
        ASSERT_EQ(run(make + raw + "a.yuv && " + make + ",noise=alls=30:allf=t,trim=end_frame=3" +
                      raw + "b.yuv && head -c $(( $(stat -c %s a.yuv) / 4 )) a.yuv >> b.yuv")
                      .status,
                  0);
        const std::string input =
            std::string("-f rawvideo -pix_fmt ") + c.ffmpeg_format + " -s " + c.size;
        // Both filters run in one pass and write a line per frame to their own log. The summary
        // line with the overall average goes to standard error.
        const run_result ff = run("ffmpeg " + input + " -i a.yuv " + input +
                                  " -i b.yuv -lavfi \"psnr=stats_file=ff_psnr.log;[0][1]ssim="
                                  "stats_file=ff_ssim.log\" -f null -");
        ASSERT_EQ(ff.status, 0) << ff.err;
        std::smatch m;
        ASSERT_TRUE(std::regex_search(ff.err, m, std::regex("PSNR y:.* average:([0-9.]+) ")))
            << ff.err;
        // Stored as a number at once, because m is reused by the searches below.
        const double ff_average = std::stod(m[1]);

        const std::string ours = std::string(" -f ") + c.format + " -s " + c.size + " a.yuv b.yuv";
        const run_result p = run(sorvane() + " psnr_video --stats p.csv" + ours);
        ASSERT_EQ(p.status, 0) << p.err;
        ASSERT_TRUE(std::regex_search(
            p.out, m,
            std::regex("\\[PSNR Total\\]: Avg: +[0-9.]+, Y: +[0-9.]+, Cb: +[0-9.]+, Cr: "
                       "+[0-9.]+, Sample avg: +([0-9.]+)\n")))
            << p.out;
        // Both averages are printed as rounded decimals, so they may differ in the last place or
        // two.
        EXPECT_NEAR(std::stod(m[1]), ff_average, 2e-6);
        const run_result s = run(sorvane() + " ssim_video --stats s.csv" + ours);
        ASSERT_EQ(s.status, 0) << s.err;

        // Each record against FFmpeg's psnr lines ("n:1 ... psnr_y:.. psnr_u:.. psnr_v:..", two
        // decimals). Its SSIM is measured otherwise than the codec's, so the SSIM records are
        // checked against the per-frame lines of standard output.
        spit(path("s.out"), s.out);
        // One loop serves both files. first is the number the reference gives its first frame, 1
        // in FFmpeg's log and 0 in our own output, and it also selects the order of the captures.
        // A value rounded to two decimals can be off by 0.005, hence 0.0051; the SSIM record must
        // equal the printed figure, so its allowance is 0.
        const struct {
            const char *ours, *theirs, *header;
            std::regex line;
            unsigned first; // the number of the first frame
            double within;
        } metrics[] = {
            {"p.csv", "ff_psnr.log", "frame,bytes,bpp,psnr_y,psnr_cb,psnr_cr",
             std::regex("n:([0-9]+) .*psnr_y:([0-9.inf]+) psnr_u:([0-9.inf]+) "
                        "psnr_v:([0-9.inf]+)"),
             1, 0.0051},
            {"s.csv", "s.out", "frame,bytes,bpp,ssim_y,ssim_cb,ssim_cr",
             std::regex("\\[SSIM\\]: Y: +([0-9.]+), Cb: +([0-9.]+), Cr: +([0-9.]+), Frame: "
                        "([0-9]+)$"),
             0, 0},
        };
        for (const auto &metric : metrics) {
            const auto rows = table_of(slurp(path(metric.ours)), ',');
            std::vector<std::vector<std::string>> theirs;
            // Lines that do not match, such as totals and decibel lines, are passed over. The rest
            // are brought into one order: frame number, luma, Cb, Cr. FFmpeg prints the number
            // first and our output prints it last.
            for (const auto &line : table_of(slurp(path(metric.theirs)), '\n'))
                if (!line.empty() && std::regex_search(line[0], m, metric.line))
                    theirs.push_back(metric.first
                                         ? std::vector<std::string>{m[1], m[2], m[3], m[4]}
                                         : std::vector<std::string>{m[4], m[1], m[2], m[3]});
            // A header and four records.
            ASSERT_EQ(rows.size(), 5u) << metric.ours;
            ASSERT_EQ(theirs.size(), 4u) << metric.theirs;
            EXPECT_EQ(slurp(path(metric.ours)).substr(0, slurp(path(metric.ours)).find('\n')),
                      metric.header);
            for (size_t k = 0; k < 4; k++) {
                const auto &row = rows[k + 1];
                ASSERT_EQ(row.size(), 6u) << metric.ours << " frame " << k;
                // Subtracting first maps FFmpeg's frame 1 to our frame 0.
                EXPECT_EQ(row[0], std::to_string(std::stoul(theirs[k][0]) - metric.first));
                EXPECT_EQ(row[1], "");
                EXPECT_EQ(row[2], "");
                for (int c = 0; c < 3; c++) {
                    const std::string &want = theirs[k][c + 1];
                    // Infinity is compared as text, because the difference of two infinities is
                    // not a number and no tolerance would accept it.
                    if (want == "inf")
                        EXPECT_EQ(row[3 + c], "inf");
                    else
                        EXPECT_NEAR(std::stod(row[3 + c]), std::stod(want), metric.within)
                            << metric.ours << " frame " << k << " plane " << c;
                }
            }
            EXPECT_NE(rows[4][3], rows[1][3]) << "the last frame should be the same in both";
        }
        // The frame index on each line of standard output, from 0.
        for (int k = 0; k < 4; k++) {
            const std::string frame = ", Frame: " + std::to_string(k) + "\n";
            EXPECT_NE(p.out.find(frame), std::string::npos) << p.out;
            // Searching from both ends finds two different places when two lines carry this frame.
            // If the frame is missing altogether both results are npos, which are equal, so the
            // check fails then as well.
            const size_t ssim_line = s.out.find(frame), db_line = s.out.rfind(frame);
            EXPECT_NE(ssim_line, db_line) << s.out; // the SSIM line and its dB line
        }

        // JSON Lines hold the same values under the same keys, with null for what is not known
        // and for a PSNR without bound.
        ASSERT_EQ(run(sorvane() + " psnr_video -t --stats p.jsonl" + ours).status, 0);
        const auto rows = table_of(slurp(path("p.csv")), ',');
        const auto json = table_of(slurp(path("p.jsonl")), '\n');
        ASSERT_EQ(json.size(), 4u);
        for (size_t k = 0; k < 4; k++) {
            // Builds the expected object from the CSV header and row. A row starting 0,, becomes
            // {"frame":0,"bytes":null,"bpp":null and so on: numbers are copied as text, so both
            // formats must print the same digits.
            std::string want = "{";
            for (size_t f = 0; f < 6; f++) {
                const std::string &v = rows[k + 1][f];
                want += (f ? ",\"" : "\"") + rows[0][f] +
                        "\":" + (v.empty() || v == "inf" ? "null" : v);
            }
            EXPECT_EQ(json[k][0], want + "}");
        }
    }

    // Stats that cannot be written fail the run, after the results; a file that cannot be made
    // ends it before.
    const std::string size = " -f yuv422p -s 17x9 a.yuv b.yuv";
    // /dev/full opens normally and refuses the data when it is written, so the totals are already
    // out when the run fails. A path in a directory that does not exist fails at opening, before
    // anything is measured.
    const struct {
        std::string command, message;
        bool totals;
    } bad[] = {
        {"psnr_video --stats /dev/full" + size, "Failed to write! (Disk full?)\n", true},
        {"ssim_video --stats /dev/full" + size, "Failed to write! (Disk full?)\n", true},
        {"psnr_video --stats /nonexistent/p.csv" + size,
         "Failed to open output file /nonexistent/p.csv.\n", false},
    };
    for (const auto &c : bad) {
        const run_result r = run(sorvane() + " " + c.command);
        EXPECT_EQ(r.status, 1) << c.command;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.command << ": " << r.err;
        EXPECT_EQ(r.out.find(" Total]: ") != std::string::npos, c.totals) << c.command << r.out;
    }
}

// Results that cannot be written are a failure, not a silent success.
TEST_F(ImageCommands, ResultsToAFullDiskFail)
{
    SORVANE_SKIP_WITHOUT_TESTDATA(SORVANE_TESTDATA);
    // One grey 4:4:4 frame of 48 bytes. It is too small for SSIM, so that command has only n/a to
    // print, and failing to write even this must count as an error.
    sorvane_test::spit(path("a.yuv"), std::string(4 * 4 * 3, '\x80'));
    const std::string commands[] = {
        "psnr " + kodak + " " + kodak,
        "psnr_video -f yuv444p -s 4x4 a.yuv a.yuv",
        "ssim_video -t -f yuv444p -s 4x4 a.yuv a.yuv",
    };
    for (const std::string &c : commands) {
        // The redirection affects standard output alone; the message still arrives on standard
        // error, where it is checked.
        const run_result r = run(sorvane() + " " + c + " >/dev/full");
        EXPECT_EQ(r.status, 1) << c;
        EXPECT_NE(r.err.find("Failed to write! (Disk full?)\n"), std::string::npos)
            << c << ": " << r.err;
    }
}

// Kernel sets are announced by the commands that code, not by loading images.
TEST_F(ImageCommands, PsnrDoesNotAnnounceKernels)
{
    SORVANE_SKIP_WITHOUT_TESTDATA(SORVANE_TESTDATA);
    // One 128 x 8 frame at 4:4:4, 3072 bytes.
    sorvane_test::spit(path("a.yuv"), std::string(128 * 8 * 3, '\x80'));
    // Run without -q, so that the announcement is not suppressed. This run is the control: it
    // shows whether this machine announces a kernel set at all.
    const run_result coding = run(sorvane() + " encode -s 128x8 -f yuv444p -i a.yuv -o a.soq");
    ASSERT_EQ(coding.status, 0) << coding.err;
    // Where no set is announced, its absence from the psnr run would prove nothing.
    if (coding.err.find(" optimizations.\n") == std::string::npos)
        GTEST_SKIP() << "no vector kernel set to announce";
    const run_result p = run(sorvane() + " psnr " + kodak + " " + kodak);
    EXPECT_EQ(p.status, 0);
    EXPECT_EQ(p.err.find(" optimizations.\n"), std::string::npos) << p.err;
    // The loading message shows that psnr does write notes to standard error, which gives the
    // missing announcement its meaning.
    EXPECT_NE(p.err.find("Loading image: Width: 768, Height: 512.\n"), std::string::npos) << p.err;
}

} // namespace
