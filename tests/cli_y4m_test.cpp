/*
 * Runs the sorvane program on y4m video and judges each result mostly against what the same frames
 * give when passed raw, so the raw path serves as the yardstick. Streams come from two sources:
 * FFmpeg's test pattern, where its reading and writing of y4m matters, and small hand-made ones,
 * where exact header or frame bytes matter. Within a test the commands form a chain through named
 * files, with later commands and comparisons reading what earlier ones wrote, so their order
 * counts. Commands name those files relatively, while the test's own reads and writes go through
 * path().
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "cli_test_util.h"

namespace
{

using sorvane_test::run_result;
using sorvane_test::slurp;
using sorvane_test::spit;

// One sample layout under its three names: the -pix_fmt value for FFmpeg, the -f value for
// sorvane, and the text that follows C in the y4m header decode writes.
struct layout {
    const char *ffmpeg, *ours, *tag;
};

// The names differ in small ways that matter: FFmpeg's deeper formats end in "le" and sorvane's do
// not, and 8-bit 4:2:0 is expected back as 420jpeg, not plain 420.
const layout layouts[] = {
    {"yuv444p", "yuv444p", "444"},          {"yuv422p", "yuv422p", "422"},
    {"yuv444p10le", "yuv444p10", "444p10"}, {"yuv422p10le", "yuv422p10", "422p10"},
    {"yuv444p12le", "yuv444p12", "444p12"}, {"yuv422p12le", "yuv422p12", "422p12"},
    {"yuv420p", "yuv420p", "420jpeg"},      {"yuv420p10le", "yuv420p10", "420p10"},
    {"yuv420p12le", "yuv420p12", "420p12"},
};

// Hand-made streams: 64 x 16 at 4:4:4, 8 bits, coded with 64-sample precincts.
constexpr size_t frame_bytes = 64 * 16 * 3;
// Parameters stand in the order and form decode writes them, so this string serves both as input
// and as the expected start of an output file.
const std::string good_header = "YUV4MPEG2 W64 H16 F25:1 Ip A1:1 C444\n";
// Says on the command line what good_header says in the stream. It must stay in step with that
// header, and its -P and -r with the y4m encodes it is compared to, or equal frames would no
// longer give equal files. The leading space lets it be appended to a command.
const std::string raw_args = " -q -P 64 -r 1 -s 64x16 -f yuv444p --fps 25";

// Frame n of a hand-made stream: a ramp that differs from frame to frame.
std::string frame(int n)
{
    // Byte i is (7i + 31n) mod 256: frame 0 starts 0, 7, 14 and frame 1 starts 31, 38, 45.
    // Neighbouring bytes differ by 7 modulo 256, so the text FRAME cannot turn up inside the
    // samples, and a lost or swapped frame changes the bytes.
    std::string f(frame_bytes, '\0');
    for (size_t i = 0; i < f.size(); i++)
        f[i] = static_cast<char>((i * 7 + static_cast<size_t>(n) * 31) & 0xff);
    return f;
}

// The first count frames back to back, as a raw file holds them: frames(2) is 6144 bytes with
// nothing between the two.
std::string frames(int count)
{
    std::string all;
    for (int n = 0; n < count; n++)
        all += frame(n);
    return all;
}

// The same samples as frames(count), each frame behind a bare FRAME line. That adds 6 bytes, so a
// frame takes 3078 here. The stream header is left to the caller, which lets a test pair good
// frames with a bad header.
std::string y4m_frames(int count)
{
    std::string all;
    for (int n = 0; n < count; n++)
        all += "FRAME\n" + frame(n);
    return all;
}

// Fixture for tests that run shell commands on files in a scratch directory.
class Y4m : public sorvane_test::scratch_dir
{
  protected:
    // A y4m stream of FFmpeg's test pattern as FFmpeg writes it, and the same frames raw.
    void make_y4m(const std::string &name, const char *pix_fmt, const char *size, int count,
                  const std::string &raw_name = "")
    {
        // FFmpeg refuses to write the deeper layouts as y4m unless -strict -1 allows unofficial
        // formats. The size and count given here must match what the caller later tells the raw
        // encode.
        const run_result r =
            run("ffmpeg -v error -y -f lavfi -i testsrc2=size=" + std::string(size) +
                ":rate=25 -frames:v " + std::to_string(count) + " -pix_fmt " + pix_fmt +
                " -f yuv4mpegpipe -strict -1 " + name);
        // A fatal assertion leaves just this helper; the calling test is marked failed but runs
        // on.
        ASSERT_EQ(r.status, 0) << r.err;
        if (raw_name.empty())
            return;
        // The raw frames are read back from the y4m file, not generated a second time, so both
        // files hold the same samples by construction.
        const run_result raw = run("ffmpeg -v error -y -i " + name + " -f rawvideo " + raw_name);
        ASSERT_EQ(raw.status, 0) << raw.err;
    }
    run_result sorvane_run(const std::string &args)
    {
        return run(sorvane() + " " + args);
    }
    bool exists(const std::string &name) const
    {
        return std::filesystem::exists(path(name));
    }
};

// FFmpeg's y4m codes as its raw frames do, and FFmpeg reads back what decode writes.
TEST_F(Y4m, FfmpegStreamsBothWays)
{
    for (const layout &l : layouts) {
        SCOPED_TRACE(l.ours);
        make_y4m("in.y4m", l.ffmpeg, "128x32", 2, "in.yuv");
        // The reference stream: size, layout and rate all come from options here, since raw frames
        // carry none of them.
        ASSERT_EQ(sorvane_run("encode -q -r 0.6 -i in.yuv -o raw.soq -s 128x32 -f " +
                              std::string(l.ours) + " --fps 25")
                      .status,
                  0);
        // Options that agree with the header change nothing.
        for (const std::string &agreeing : {std::string(), std::string(" -s 128x32"),
                                            " -f " + std::string(l.ours) + " --fps 50/2"}) {
            // The three variants give the header alone, then a matching size, then a matching
            // layout with the rate as 50/2, which must count as equal to the header's 25:1.
            const run_result e = sorvane_run("encode -q -r 0.6 -i in.y4m -o y4m.soq" + agreeing);
            ASSERT_EQ(e.status, 0) << agreeing << e.err;
            EXPECT_EQ(e.err.find("[WARN]"), std::string::npos) << e.err;
            // Comparing inside EXPECT_TRUE keeps a failure from printing two whole binary files;
            // the option text identifies the variant instead.
            EXPECT_TRUE(slurp(path("y4m.soq")) == slurp(path("raw.soq"))) << agreeing;
        }

        // Decoded output is compared with decoded output further down, not with in.yuv, so the
        // check does not need the coding to be lossless.
        ASSERT_EQ(sorvane_run("decode -q -i raw.soq -o out.yuv").status, 0);
        const run_result d = sorvane_run("decode -q -i raw.soq -o out.y4m");
        ASSERT_EQ(d.status, 0) << d.err;
        const std::string header = "YUV4MPEG2 W128 H32 F25:1 Ip A1:1 C" + std::string(l.tag) + "\n";
        const std::string y4m = slurp(path("out.y4m"));
        EXPECT_EQ(y4m.substr(0, header.size()), header);
        // FFmpeg converts what it reads as another layout, so equal bytes prove the layout.
        const run_result f = run("ffmpeg -v error -y -i out.y4m -f rawvideo -pix_fmt " +
                                 std::string(l.ffmpeg) + " back.yuv");
        ASSERT_EQ(f.status, 0) << f.err;
        EXPECT_TRUE(slurp(path("back.yuv")) == slurp(path("out.yuv")));
        // Leaves no room for extra bytes: two bare FRAME lines of 6 bytes each and the samples.
        // For yuv444p that is 38 + 12 + 24576 = 24626.
        EXPECT_EQ(y4m.size(), header.size() + 2 * 6 + slurp(path("out.yuv")).size());
    }
}

// Every 4:2:0 tag codes the samples as they are, as the raw frames do, and decoding writes
// the tag back: the centred siting (C420jpeg, C420, no tag) as C420jpeg in the very bytes of
// raw frames, the others carried in the frames, which FFmpeg then reads as sited so.
TEST_F(Y4m, EveryFourTwoZeroTagCodesItsSamplesAndComesBack)
{
    // At 130x34 the chroma planes are 65x17, odd both ways, which makes a frame 4420 + 2 * 1105 =
    // 6630 bytes.
    make_y4m("in.y4m", "yuv420p", "130x34", 2, "in.yuv");
    ASSERT_EQ(
        sorvane_run("encode -q -r 2 -i in.yuv -o raw.soq -s 130x34 -f yuv420p --fps 25").status, 0);
    ASSERT_EQ(sorvane_run("decode -q -i raw.soq -o out.yuv").status, 0);
    // At -r 2 this input decodes to exactly its own samples, which lets the loop below compare
    // with in.yuv directly.
    EXPECT_TRUE(slurp(path("out.yuv")) == slurp(path("in.yuv")));
    const std::string stream = slurp(path("in.y4m"));
    // The leading space ties the match to a whole header parameter. The text found is 9 characters
    // long, the 9 skipped when the tag is replaced below.
    const size_t tag = stream.find(" C420jpeg");
    ASSERT_NE(tag, std::string::npos) << stream.substr(0, 80);
    const struct {
        const char *tag, *written, *ffmpeg_location;
        bool raw_bytes; // frames byte for byte those of the raw input
    } cases[] = {
        {" C420jpeg", "C420jpeg", "center", true},
        {" C420", "C420jpeg", "center", true},
        {"", "C420jpeg", "center", true},
        {" C420mpeg2", "C420mpeg2", "left", false},
        {" C420paldv", "C420paldv", "topleft", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.tag);
        // Swaps just the tag and keeps the rest of the header and the frames. The empty case
        // removes the parameter altogether, leaving a header with no C.
        spit(path("tagged.y4m"), stream.substr(0, tag) + c.tag + stream.substr(tag + 9));
        const run_result e = sorvane_run("encode -q -r 2 -i tagged.y4m -o y4m.soq");
        ASSERT_EQ(e.status, 0) << e.err;
        // Checked in both directions: a centred tag must give the raw stream's bytes, and the
        // other two must not, because their siting has to be stored somewhere.
        EXPECT_EQ(slurp(path("y4m.soq")) == slurp(path("raw.soq")), c.raw_bytes);
        ASSERT_EQ(sorvane_run("decode -q -i y4m.soq -o out.y4m").status, 0);
        const std::string out = slurp(path("out.y4m"));
        // Takes the line up to its newline, so a further parameter after the tag would fail too.
        EXPECT_EQ(out.substr(0, out.find('\n')),
                  std::string("YUV4MPEG2 W130 H34 F25:1 Ip A1:1 ") + c.written);
        ASSERT_EQ(sorvane_run("decode -q -i y4m.soq -o out.yuv").status, 0);
        // The siting is a label only: whichever tag came in, the samples must come out unmoved.
        EXPECT_TRUE(slurp(path("out.yuv")) == slurp(path("in.yuv")));
        const run_result probe = run("ffprobe -v error -show_entries stream=chroma_location -of "
                                     "default=nw=1:nk=1 out.y4m");
        ASSERT_EQ(probe.status, 0) << probe.err;
        EXPECT_EQ(probe.out, std::string(c.ffmpeg_location) + "\n");
    }
    // A siting other than centred is said only by 4:2:0 frames, in a chunk of its own that
    // a reader knows; at 10 bits y4m has one 4:2:0 tag.
    make_y4m("in10.y4m", "yuv420p10le", "64x16", 1, "in10.yuv");
    ASSERT_EQ(sorvane_run("encode -q -r 2 -i in10.y4m -o ten.soq").status, 0);
    ASSERT_EQ(sorvane_run("decode -q -i ten.soq -o ten.y4m").status, 0);
    // The expected line is exactly 40 bytes with its newline, so nothing may follow the tag.
    EXPECT_EQ(slurp(path("ten.y4m")).substr(0, 40), "YUV4MPEG2 W64 H16 F25:1 Ip A1:1 C420p10\n");
}

TEST_F(Y4m, StreamsThroughPipes)
{
    // Frames of 2.4 MB: a file is read in parts side by side, a pipe through the stream.
    make_y4m("in.y4m", "yuv422p10le", "1024x576", 2, "in.yuv");
    // A lone "-" stands for standard input or output. The other options match the file encode
    // below, as the byte comparison requires.
    const std::string to_soq = " encode -q -r 1 -t 3 -i - -o -";
    const run_result file = run(sorvane() + " encode -q -r 1 -t 3 -i in.y4m -o file.soq");
    ASSERT_EQ(file.status, 0) << file.err;
    // Standard input as a pipe, and as the file itself.
    for (const std::string &command : {"cat in.y4m | " + sorvane() + to_soq + " > stdin.soq",
                                       sorvane() + to_soq + " < in.y4m > stdin.soq"}) {
        const run_result r = run(command);
        ASSERT_EQ(r.status, 0) << command << r.err;
        EXPECT_TRUE(slurp(path("file.soq")) == slurp(path("stdin.soq"))) << command;
    }
    ASSERT_EQ(sorvane_run("decode -q -i file.soq -o out.yuv").status, 0);

    // Output to "-" has no name ending in .y4m, so --y4m has to ask for the format. The tee keeps
    // a copy for the psnr_video run. A shell pipeline normally reports its last command's status,
    // so the comparison of frames is what covers the earlier stages.
    const run_result chain =
        run("ffmpeg -v error -f lavfi -i testsrc2=size=1024x576:rate=25 -frames:v 2 -pix_fmt "
            "yuv422p10le -f yuv4mpegpipe -strict -1 - | " +
            sorvane() + to_soq + " | " + sorvane() + " decode -q -i - -o - --y4m | tee out.y4m | " +
            "ffmpeg -v error -f yuv4mpegpipe -i - -f rawvideo -pix_fmt yuv422p10le back.yuv");
    ASSERT_EQ(chain.status, 0) << chain.err;
    EXPECT_TRUE(slurp(path("back.yuv")) == slurp(path("out.yuv")));

    // The y4m operand of psnr_video from standard input, beside its raw frames.
    const run_result p = run("cat out.y4m | " + sorvane() + " psnr_video -t - out.yuv");
    ASSERT_EQ(p.status, 0) << p.err;
    // Both operands hold the same decoded frames, so the error is zero and the average PSNR
    // infinite.
    EXPECT_NE(p.out.find("[PSNR Total]: Avg:        inf"), std::string::npos) << p.out;
}

// A stream the codec cannot take, or one that ends inside a frame: a message, status 1, and
// every whole frame before the fault coded (encode) or compared (psnr_video).
TEST_F(Y4m, BadStreamsKeepTheWholeFramesBefore)
{
    // Messages match as substrings, so some are cut short. Frames count from 0: after one whole
    // frame the fault is in frame 1. Two widths probe overflow: 18446744073709551680 is 2^64 + 64
    // and would wrap to a valid 64, and 4294967296 is 2^32 and would wrap to 0 in 32 bits. The
    // long header has 1024 characters before its newline, so the newline counts towards the limit
    // of 1024.
    struct {
        std::string stream;
        const char *message;
        int whole_frames;
    } cases[] = {
        {"YUV4MPEG2 H16 C444\n" + y4m_frames(1), "the header has no width (W).\n", 0},
        {"YUV4MPEG2 W64 C444\n" + y4m_frames(1), "the header has no height (H).\n", 0},
        {"YUV4MPEG2 W64 H16 Cmono\n" + y4m_frames(1),
         "unknown layout Cmono; the codec codes C444, C422, C420jpeg, C420mpeg2, C420paldv, C420, "
         "C444p10, C422p10, C420p10, C444p12, C422p12 and C420p12.\n",
         0},
        {"YUV4MPEG2 W64 H16 C420p9\n" + y4m_frames(1), "unknown layout C420p9; the codec codes", 0},
        // Bytes that are not printable are shown escaped.
        {"YUV4MPEG2 W64 H16 C422\r\n" + y4m_frames(1), "unknown layout C422\\r; the codec codes",
         0},
        {"YUV4MPEG2 W64 H16 C4\\4\xff\n" + y4m_frames(1), "unknown layout C4\\\\4\\xff; the", 0},
        {"YUV4MPEG2 W64 H16 C420\t\n" + y4m_frames(1), "unknown layout C420\\t; the codec codes",
         0},
        {"YUV4MPEG2 W64\x1b[2J H16 C444\n" + y4m_frames(1), "bad header parameter W64\\x1b[2J.\n",
         0},
        {"YUV4MPEG2 W64 H16 C444 F25\n" + y4m_frames(1), "bad header parameter F25.\n", 0},
        {"YUV4MPEG2 W64 H16 C444 F25:0\n" + y4m_frames(1), "bad header parameter F25:0.\n", 0},
        {"YUV4MPEG2 W64 H16 C444 A1:\n" + y4m_frames(1), "bad header parameter A1:.\n", 0},
        {"YUV4MPEG2 W64 H16 C444 Ix\n" + y4m_frames(1), "bad header parameter Ix.\n", 0},
        {"YUV4MPEG2 W18446744073709551680 H16 C444\n", "bad header parameter W1844", 0},
        {"YUV4MPEG2 W4294967296 H16 C444\n", "bad header parameter W4294967296.\n", 0},
        {"YUV4MPEG2 W-64 H16 C444\n", "bad header parameter W-64.\n", 0},
        {"YUV4MPEG2 W0 H16 C444\n", "bad header parameter W0.\n", 0},
        {"YUV4MPEG2 W20000 H16 C444\n", "Size 20000x16 too large", 0},
        {"YUV4MPEG2 W64 H16 C444", "the header line ends without a newline.\n", 0},
        {"YUV4MPEG2 W64 H16 C444 X" + std::string(1000, 'x') + "\n",
         "the header line is longer than 1024 bytes.\n", 0},
        {good_header + y4m_frames(1) + "FRA", "the input ends inside the FRAME line of frame 1.\n",
         1},
        {good_header + y4m_frames(1) + "FRAME Ixyz", "ends inside the FRAME line of frame 1.\n", 1},
        {good_header + y4m_frames(2) + "FRAME " + std::string(1100, 'x') + "\n",
         "the FRAME line of frame 2 is longer than 1024 bytes.\n", 2},
        {good_header + y4m_frames(1) + "FRAMES\n" + frame(1), "frame 1 does not start with FRAME",
         1},
        {good_header + y4m_frames(1) + frame(1), "frame 1 does not start with FRAME", 1},
        {good_header + y4m_frames(2) + "FRAME\n" + frame(2).substr(0, 1000),
         "the input ends inside frame 2: 1000 of its 3072 bytes.\n", 2},
        {good_header + y4m_frames(1) + "FRAME\n", "the input ends inside frame 1: 0 of its", 1},
    };
    spit(path("whole.yuv"), frames(2));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        spit(path("in.y4m"), c.stream);
        // An output left by the previous case would otherwise pass for this one's and spoil the
        // check that no file was made.
        std::filesystem::remove(path("out.soq"));
        const run_result e = sorvane_run("encode -q -P 64 -r 1 -i in.y4m -o out.soq");
        EXPECT_EQ(e.status, 1);
        EXPECT_NE(e.err.find(c.message), std::string::npos) << e.err;
        if (c.whole_frames == 0) {
            // The header is read before the output is made.
            EXPECT_FALSE(exists("out.soq"));
        } else {
            // Codes just the frames before the fault from raw input. Equal bytes show that the
            // failed run still left a complete stream of those frames, despite its status of 1.
            spit(path("whole.yuv"), frames(c.whole_frames));
            ASSERT_EQ(sorvane_run("encode -i whole.yuv -o whole.soq" + raw_args).status, 0);
            EXPECT_TRUE(slurp(path("out.soq")) == slurp(path("whole.soq")));
        }

        // The same broken file is both operands, so both end at the same frame. A total is due
        // exactly when at least one whole frame could be compared.
        const run_result p = sorvane_run("psnr_video -t in.y4m in.y4m");
        EXPECT_EQ(p.status, 1);
        EXPECT_NE(p.err.find(c.message), std::string::npos) << p.err;
        EXPECT_EQ(p.out.find("[PSNR Total]") != std::string::npos, c.whole_frames > 0) << p.out;
    }
}

// Options and operands must agree with the header; nothing is written when they do not.
TEST_F(Y4m, ContradictionsAreErrors)
{
    spit(path("in.y4m"), good_header + y4m_frames(1));
    // One 128x16 frame at 4:4:4 needs 6144 bytes, which two 3072-byte frames fill, so the stream
    // is well formed and only its size clashes with in.y4m.
    spit(path("wide.y4m"),
         "YUV4MPEG2 W128 H16 F25:1 C444\n" + std::string("FRAME\n") + frame(0) + frame(0));
    spit(path("in.yuv"), frame(0));
    // A size of 0x0 counts as given, not as left out. gbrp is refused although its frames take as
    // many bytes as yuv444p. The header may belong to either operand, and with two y4m operands
    // the second is held against the first.
    struct {
        std::string args, message;
    } cases[] = {
        {"encode -i in.y4m -o o.soq -s 64x32", "the header says 64x16 but the command line "
                                               "says 64x32.\n"},
        {"encode -i in.y4m -o o.soq -s 0x0", "the header says 64x16 but the command line says "
                                             "0x0.\n"},
        {"encode -i in.y4m -o o.soq -f yuv422p",
         "the header says yuv444p but the command line says yuv422p.\n"},
        {"encode -i in.y4m -o o.soq -f gbrp",
         "the header says yuv444p but the command line says gbrp.\n"},
        {"encode -i in.y4m -o o.soq --fps 30000/1001",
         "the header says 25:1 frames per second but --fps says 30000/1001.\n"},
        {"psnr_video -s 64x8 in.y4m in.yuv", "the header says 64x16 but the command line says "
                                             "64x8.\n"},
        {"ssim_video -f yuv444p10 in.yuv in.y4m",
         "the header says yuv444p but the command line says yuv444p10.\n"},
        {"psnr_video in.y4m wide.y4m", "wide.y4m: the header says 128x16 but in.y4m says 64x16.\n"},
    };
    for (const auto &c : cases) {
        const run_result r = sorvane_run(c.args);
        EXPECT_EQ(r.status, 1) << c.args;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args << ": " << r.err;
        EXPECT_EQ(r.out, "") << c.args;
        EXPECT_FALSE(exists("o.soq")) << c.args;
    }
}

// What the frames cannot keep is said once; what they keep or what says nothing is silent.
TEST_F(Y4m, HeaderNotesThatCannotBeKeptAreWarnings)
{
    // A32:22 comes back reduced to 16:11, while the unknown 0:0 and the unstorable 70000:1 both
    // come back as 1:1. The parameters are a std::string because one case is a single NUL byte,
    // which a plain C string would end at.
    struct {
        std::string params;
        const char *warning; // null: no warning
        const char *aspect;  // in the y4m that decode writes
    } cases[] = {
        {"Ip A1:1", nullptr, "A1:1"},
        {"I? A0:0", nullptr, "A1:1"},
        {"A16:11 XYSCSS=444 XCOLORRANGE=LIMITED", nullptr, "A16:11"},
        {"A32:22", nullptr, "A16:11"},
        {"It", "interlaced input (It) is coded as whole frames", "A1:1"},
        {"Ib", "interlaced input (Ib)", "A1:1"},
        {"Im", "interlaced input (Im)", "A1:1"},
        {"A70000:1", "the frames cannot carry the aspect ratio 70000:1", "A1:1"},
        {"XCOLORRANGE=FULL", "full-range samples (XCOLORRANGE=FULL) are coded as they are", "A1:1"},
        {"Z1 Q2", "ignoring header parameters Z1 Q2.\n", "A1:1"},
        {"Z1 \x01 Q\t2", "ignoring header parameters Z1 \\x01 Q\\t2.\n", "A1:1"},
        {std::string("\0", 1), "ignoring header parameters \\x00.\n", "A1:1"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.params);
        // Two frames are coded so that a warning given per frame would show up twice.
        spit(path("in.y4m"), "YUV4MPEG2 W64 H16 F25:1 C444 " + c.params + "\n" + y4m_frames(2));
        const run_result e = sorvane_run("encode -q -P 64 -r 1 -i in.y4m -o o.soq");
        EXPECT_EQ(e.status, 0) << e.err;
        if (c.warning) {
            const std::string line = std::string("[WARN] [Y4M]: in.y4m: ") + c.warning;
            const size_t at = e.err.find(line);
            EXPECT_NE(at, std::string::npos) << e.err;
            // Searches on from just past the first match. Had there been none, at + 1 wraps to 0
            // and the search simply fails again.
            EXPECT_EQ(e.err.find(line, at + 1), std::string::npos) << "said twice: " << e.err;
        } else {
            EXPECT_EQ(e.err.find("[WARN]"), std::string::npos) << e.err;
        }
        ASSERT_EQ(sorvane_run("decode -q -i o.soq -o o.y4m").status, 0);
        // Ends with the first FRAME line, so the check also shows that no X or unknown parameter
        // was carried over, and that interlaced input comes back marked Ip.
        const std::string header =
            "YUV4MPEG2 W64 H16 F25:1 Ip " + std::string(c.aspect) + " C444\nFRAME\n";
        EXPECT_EQ(slurp(path("o.y4m")).substr(0, header.size()), header);
    }
}

TEST_F(Y4m, DecodeChoosesAndRefusesY4mOutput)
{
    spit(path("in.y4m"), good_header + y4m_frames(2));
    ASSERT_EQ(sorvane_run("encode -q -P 64 -r 1 -i in.y4m -o in.soq").status, 0);
    ASSERT_EQ(sorvane_run("decode -q -i in.soq -o plain.yuv").status, 0);
    // The yardstick for the samples is the decoded raw output, so the test holds whether or not -r
    // 1 is lossless.
    const std::string plain = slurp(path("plain.yuv"));
    ASSERT_EQ(plain.size(), 2 * frame_bytes);
    const std::string y4m = good_header + "FRAME\n" + plain.substr(0, frame_bytes) + "FRAME\n" +
                            plain.substr(frame_bytes);
    // The ending picks y4m in either letter case, and --y4m does so whatever the name, standard
    // output included.
    struct {
        std::string args, file;
    } outputs[] = {
        {"-o out.y4m", "out.y4m"},       {"-o OUT.Y4M", "OUT.Y4M"}, {"--y4m -o out.raw", "out.raw"},
        {"--y4m -o - > piped", "piped"}, {"-o .y4m", ".y4m"}, // a name without a stem is raw
    };
    for (const auto &o : outputs) {
        const run_result r = sorvane_run("decode -q -i in.soq " + o.args);
        ASSERT_EQ(r.status, 0) << o.args << r.err;
        EXPECT_TRUE(slurp(path(o.file)) == (o.file == ".y4m" ? plain : y4m)) << o.args;
    }

    // RGB frames have no y4m layout; nothing is written.
    spit(path("rgb.yuv"), frames(1));
    ASSERT_EQ(sorvane_run("encode -q -P 64 -i rgb.yuv -o rgb.soq -s 64x16 -f gbrp").status, 0);
    for (const char *args : {"-o rgb.y4m", "--y4m -o - > rgb.y4m"}) {
        const run_result r = sorvane_run(std::string("decode -q -i rgb.soq ") + args);
        EXPECT_EQ(r.status, 1) << args;
        EXPECT_NE(r.err.find("RGB frames cannot be written as y4m"), std::string::npos) << r.err;
        // In the second form the shell creates the file before decode starts, so the check is for
        // empty content, not for a missing file.
        EXPECT_EQ(slurp(path("rgb.y4m")), "") << args;
    }

    // One stream has one picture size: a wider picture after the first is left out and said.
    spit(path("wide.yuv"), frame(0) + frame(1));
    ASSERT_EQ(
        sorvane_run("encode -q -P 64 -r 1 -i wide.yuv -o wide.soq -s 128x16 -f yuv444p").status, 0);
    // Another frame rate cannot be said either: it is reported once, and its frames kept.
    spit(path("fast.yuv"), frames(2));
    ASSERT_EQ(sorvane_run("encode -i fast.yuv -o fast.soq -q -P 64 -r 1 -s 64x16 -f yuv444p "
                          "--fps 50")
                  .status,
              0);
    const std::string first = slurp(path("in.soq")), wide = slurp(path("wide.soq")),
                      fast = slurp(path("fast.soq"));
    // Joins four streams into one, dropping the first 4 bytes of each but the first so that they
    // occur once. Records count from 0: 0 and 1 from first, 2 from wide, 3 and 4 from fast, 5 and
    // 6 from first again.
    spit(path("mixed.soq"), first + wide.substr(4) + fast.substr(4) + first.substr(4));
    const run_result m = sorvane_run("decode -q -i mixed.soq -o mixed.y4m");
    EXPECT_EQ(m.status, 1);
    EXPECT_NE(m.err.find("Record 2 holds a 128x16 picture, but the y4m output is 64x16: it is "
                         "left out.\n"),
              std::string::npos)
        << m.err;
    const std::string note = "[WARN] Record 3 says F50:1 A1:1, but the y4m header says F25:1 "
                             "A1:1, which it and later frames are written under.\n";
    EXPECT_NE(m.err.find(note), std::string::npos) << m.err;
    // Record 4 has the same 50:1 rate as record 3, so a second note would mean the warning repeats
    // per frame.
    EXPECT_EQ(m.err.find("Record 4 says"), std::string::npos) << m.err;
    const std::string two =
        "FRAME\n" + plain.substr(0, frame_bytes) + "FRAME\n" + plain.substr(frame_bytes);
    // Six frames remain of seven records. The fast pair equals the first pair because it was coded
    // from the same samples with the same -P and -r, and it appears under the 25:1 header.
    EXPECT_TRUE(slurp(path("mixed.y4m")) == y4m + two + two);

    const run_result usage = sorvane_run("decode -h");
    EXPECT_NE(usage.err.find("[--y4m y4m output, also for -o name.y4m]"), std::string::npos);
}

// psnr_video and ssim_video give the same results for a video as y4m or raw, in any mix.
TEST_F(Y4m, QualityCommandsTakeEitherForm)
{
    make_y4m("a.y4m", "yuv422p10le", "128x32", 3, "a.yuv");
    ASSERT_EQ(sorvane_run("encode -q -r 0.3 -i a.y4m -o b.soq").status, 0);
    ASSERT_EQ(sorvane_run("decode -q -i b.soq -o b.y4m").status, 0);
    ASSERT_EQ(sorvane_run("decode -q -i b.soq -o b.yuv").status, 0);
    for (const char *command : {"psnr_video", "ssim_video"}) {
        // Two raw operands carry no header, so size and layout must be given. This output is the
        // reference for the mixes below.
        const run_result raw =
            sorvane_run(std::string(command) + " -s 128x32 -f yuv422p10 a.yuv b.yuv");
        ASSERT_EQ(raw.status, 0) << raw.err;
        // Guards the comparisons that follow: without a total here, two equally empty outputs
        // would pass as agreement.
        ASSERT_NE(raw.out.find("Total"), std::string::npos);
        // Where one operand is raw and no options are given, its size and layout have to come from
        // the other's header, even when the y4m file is named second.
        for (const char *operands :
             {"a.y4m b.y4m", "a.y4m b.yuv", "a.yuv b.y4m", "-s 128x32 -f yuv422p10 a.y4m b.yuv"}) {
            const run_result r = sorvane_run(std::string(command) + " " + operands);
            EXPECT_EQ(r.status, 0) << command << " " << operands << r.err;
            EXPECT_EQ(r.out, raw.out) << command << " " << operands;
        }
    }
}

} // namespace
