#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "cli_test_util.h"

namespace
{

using sorvane_test::run_result;
using sorvane_test::slurp;

class ImageCommands : public sorvane_test::scratch_dir
{
  protected:
    const std::string kodak = std::string(SORVANE_TESTDATA) + "/kodak/kodim23.png";
};

TEST_F(ImageCommands, TestCommandRunsTheSelfTestsThenTheImages)
{
    ASSERT_EQ(run("mkdir out err").status, 0);
    const run_result r = run(sorvane() + " test -p out -e err -o k.soq -S 8 -r 0.25 " + kodak);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("Succeeded tests: 13. Failed tests: 0.\n"), std::string::npos);
    EXPECT_NE(r.err.find("==== Rate: 25.0 % == Slice height:  8 == Target size: 368640 == Payload"),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(std::regex_search(r.err, std::regex("PSNR \\(dB\\) \\|\\| R: [0-9.]+, G: [0-9.]+, "
                                                    "B: [0-9.]+\n")));
    EXPECT_NE(r.err.find(std::string(56, '=') + "\n\n"), std::string::npos);
    EXPECT_NE(r.err.find("decoder_process - MTicks:"), std::string::npos);
    // Both pictures are PNGs pngcheck accepts, and the container decodes.
    for (const char *png : {"out/kodim23_08_25.png", "err/kodim23_08_25_error.png"}) {
        const run_result c = run(std::string("pngcheck -q ") + png);
        EXPECT_EQ(c.status, 0) << png << c.out << c.err;
    }
    const std::string soq = slurp(path("k.soq"));
    ASSERT_EQ(soq.substr(0, 4), "SOQ1");
    EXPECT_EQ(soq.size(), 4u + 4 + 368640);
    const run_result d = run(sorvane() + " decode -q -i k.soq -o k.raw");
    EXPECT_EQ(d.status, 0) << d.err;
    EXPECT_EQ(slurp(path("k.raw")).size(), 768u * 512 * 6);

    // The decoded picture measures the same with the psnr command.
    const run_result p = run(sorvane() + " psnr " + kodak + " out/kodim23_08_25.png");
    EXPECT_EQ(p.status, 0);
    EXPECT_TRUE(std::regex_match(p.out, std::regex("PSNR \\(dB\\) \\|\\| R: [0-9.]+, G: [0-9.]+, "
                                                   "B: [0-9.]+\n")))
        << p.out;
}

TEST_F(ImageCommands, TestCommandNamesAndCounts)
{
    ASSERT_EQ(run("mkdir o 'we\\\\ird' && cp " + kodak + " 'we\\\\ird/pic.one.png'").status, 0);
    // The base name follows the later of a slash and a backslash; the last dot ends it.
    const run_result r =
        run(sorvane() + " test -p o -r 0.333 --iterations 3 -S 4 'we\\\\ird/pic.one.png'");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("Saving image to o/pic.one_04_33.png.\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Rate: 33.3 %"), std::string::npos);
    EXPECT_TRUE(std::regex_search(r.err, std::regex("encoder_process - MTicks: .*Count: +3\n")));
    EXPECT_TRUE(std::regex_search(r.err, std::regex("decoder_process - MTicks: .*Count: +3\n")));

    const run_result plain = run(sorvane() + " test " + kodak);
    EXPECT_EQ(plain.status, 0);
    EXPECT_EQ(plain.err.find("==== Rate"), std::string::npos);
    EXPECT_EQ(plain.err.find("decoder_process"), std::string::npos);
    EXPECT_NE(plain.err.find("encoder_process"), std::string::npos);

    const run_result none = run(sorvane() + " test");
    EXPECT_EQ(none.status, 1);
    EXPECT_NE(none.err.find("Succeeded tests: 13."), std::string::npos);
    EXPECT_NE(none.err.find("[ERROR] No input frames!\n"), std::string::npos);
    const run_result missing = run(sorvane() + " test nothing.png");
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("Failed to load image: nothing.png.\n"), std::string::npos);
}

TEST_F(ImageCommands, PsnrOfTwoImages)
{
    const run_result same = run(sorvane() + " psnr " + kodak + " " + kodak);
    EXPECT_EQ(same.status, 0);
    EXPECT_EQ(same.out, "PSNR (dB) || R: inf, G: inf, B: inf\n");
    const std::string other = std::string(SORVANE_TESTDATA) + "/kodak/kodim04.png"; // 512 x 768
    const run_result differ = run(sorvane() + " psnr " + kodak + " " + other);
    EXPECT_EQ(differ.status, 1);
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
    std::smatch m;
    const std::regex psnr("PSNR y:([0-9.]+) u:([0-9.]+) v:([0-9.]+)");
    const std::regex ssim("SSIM Y:([0-9.]+) .*U:([0-9.]+) .*V:([0-9.]+)");
    if (!std::regex_search(r.err, m, filter == "psnr" ? psnr : ssim))
        return {};
    return {std::stod(m[1]), std::stod(m[2]), std::stod(m[3])};
}

TEST_F(ImageCommands, VideoMeasuresAgreeWithFfmpeg)
{
    ASSERT_EQ(run("ffmpeg -v error -f lavfi -i testsrc2=size=256x144:rate=25 -frames:v 3 -pix_fmt "
                  "yuv422p10le -f rawvideo a.yuv && " +
                  sorvane() + " encode -q -i a.yuv -o a.soq -s 256x144 -f yuv422p10 -r 0.2 && " +
                  sorvane() + " decode -q -i a.soq -o b.yuv")
                  .status,
              0);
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
    ASSERT_TRUE(std::regex_search(p.out, m,
                                  std::regex("\\[PSNR Total\\]: Avg: +[0-9.]+, Y: +([0-9.]+), "
                                             "Cb: +([0-9.]+), Cr: +([0-9.]+)")));
    for (int k = 0; k < 3; k++)
        EXPECT_NEAR(std::stod(m[k + 1]), ff_psnr[k], 1e-4) << k;
    EXPECT_EQ(std::count(p.out.begin(), p.out.end(), '\n'), 3 + 1 + 8); // frames, total, lines
    EXPECT_NE(p.out.find("[PSNR Total Line 7]: Y: "), std::string::npos);

    const run_result s = run(sorvane() + " ssim_video -t -f yuv422p10 -s 256x144 a.yuv b.yuv");
    ASSERT_EQ(s.status, 0) << s.err;
    ASSERT_TRUE(std::regex_search(s.out, m,
                                  std::regex("\\[SSIM Total\\]: Y: +([0-9.]+), Cb: +([0-9.]+), "
                                             "Cr: +([0-9.]+)\n")));
    for (int k = 0; k < 3; k++)
        EXPECT_NEAR(std::stod(m[k + 1]), ff_ssim[k], 2e-3) << k;
    EXPECT_EQ(std::count(s.out.begin(), s.out.end(), '\n'), 2); // -t: totals only
}

TEST_F(ImageCommands, VideoMeasureEdges)
{
    ASSERT_EQ(run("ffmpeg -v error -f lavfi -i testsrc2=size=64x32:rate=25 -frames:v 2 -pix_fmt "
                  "yuv444p -f rawvideo a.yuv && head -c 6144 a.yuv > one.yuv")
                  .status,
              0);
    const run_result same = run(sorvane() + " psnr_video -f yuv444p -s 64x32 a.yuv a.yuv");
    EXPECT_EQ(same.status, 0);
    EXPECT_NE(same.out.find("[PSNR]: Y:        inf, Cb:        inf, Cr:        inf\n"),
              std::string::npos)
        << same.out;
    const run_result ssim = run(sorvane() + " ssim_video -f yuv444p -s 64x32 a.yuv a.yuv");
    EXPECT_NE(ssim.out.find("[SSIM]: Y:    1.000000"), std::string::npos) << ssim.out;
    EXPECT_NE(ssim.out.find("  [dB]: Y:         inf"), std::string::npos) << ssim.out;

    // The shorter input decides, and the difference is reported.
    const run_result shorter = run(sorvane() + " psnr_video -f yuv444p -s 64x32 a.yuv one.yuv");
    EXPECT_EQ(shorter.status, 0);
    EXPECT_EQ(std::count(shorter.out.begin(), shorter.out.end(), '\n'), 2);
    EXPECT_NE(shorter.err.find("The inputs differ in length; 1 frames were compared.\n"),
              std::string::npos);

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

// Kernel sets are announced by the commands that code, not by loading images.
TEST_F(ImageCommands, PsnrDoesNotAnnounceKernels)
{
    sorvane_test::spit(path("a.yuv"), std::string(128 * 8 * 3, '\x80'));
    const run_result coding = run(sorvane() + " encode -q -s 128x8 -f yuv444p -i a.yuv -o a.soq");
    ASSERT_EQ(coding.status, 0) << coding.err;
    if (coding.err.find(" optimizations.\n") == std::string::npos)
        GTEST_SKIP() << "no vector kernel set to announce";
    const run_result p = run(sorvane() + " psnr " + kodak + " " + kodak);
    EXPECT_EQ(p.status, 0);
    EXPECT_EQ(p.err.find(" optimizations.\n"), std::string::npos) << p.err;
    EXPECT_NE(p.err.find("Loading image: Width: 768, Height: 512.\n"), std::string::npos) << p.err;
}

} // namespace
