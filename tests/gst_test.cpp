// The GStreamer elements in pipelines, in this process (so that a sanitizer build checks
// them), against the program and against GStreamer's own raw layouts.
#include <gst/gst.h>
#include <gst/video/video.h>
#include <gtest/gtest.h>
#include <link.h>
#include <netinet/in.h>
#include <sys/socket.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
// The allocator's own queries, which GCC ships no header for.
extern "C" int __sanitizer_get_ownership(const volatile void *p);
extern "C" size_t __sanitizer_get_allocated_size(const volatile void *p);
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cli_test_util.h"
#include "frame_layout.h"
#include "sorvane/checksum.h"
#include "sorvane/sorvane_format_common.h"

namespace
{

using sorvane_test::slurp;
using sorvane_test::spit;

// The container's layout, as far as the tests cut into it.
constexpr size_t soq_magic_size = 4, record_length_size = 4;

// Every pipeline ends well before this; a pipeline still running then has stalled.
constexpr auto stall_limit = std::chrono::seconds(60);

struct bus_log {
    bool eos = false, stalled = false;
    std::vector<std::string> errors, warnings;

    std::string all() const
    {
        std::string s;
        for (const auto &e : errors)
            s += "error: " + e + "\n";
        for (const auto &w : warnings)
            s += "warning: " + w + "\n";
        return s;
    }
    bool mentions(const std::vector<std::string> &messages, const std::string &text) const
    {
        return count(messages, text) > 0;
    }
    size_t count(const std::vector<std::string> &messages, const std::string &text) const
    {
        size_t n = 0;
        for (const auto &m : messages)
            n += m.find(text) != std::string::npos;
        return n;
    }
};

std::string message_text(GstMessage *m)
{
    GError *err = nullptr;
    gchar *debug = nullptr;
    if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_ERROR)
        gst_message_parse_error(m, &err, &debug);
    else
        gst_message_parse_warning(m, &err, &debug);
    std::string s = std::string(GST_OBJECT_NAME(GST_MESSAGE_SRC(m))) + ": " +
                    (err ? err->message : "") + " (" + (debug ? debug : "") + ")";
    g_clear_error(&err);
    g_free(debug);
    return s;
}

// A pipeline from its description, until the end of the stream or an error.
class pipeline
{
  public:
    explicit pipeline(const std::string &description)
    {
        GError *err = nullptr;
        p_ = gst_parse_launch(description.c_str(), &err);
        if (err) {
            log_.errors.push_back(std::string("parse: ") + err->message);
            g_clear_error(&err);
            if (p_)
                gst_object_unref(p_);
            p_ = nullptr;
        }
    }
    ~pipeline()
    {
        if (p_) {
            gst_element_set_state(p_, GST_STATE_NULL);
            gst_object_unref(p_);
        }
    }
    pipeline(const pipeline &) = delete;
    pipeline &operator=(const pipeline &) = delete;

    GstElement *element(const char *name) const
    {
        return p_ ? gst_bin_get_by_name(GST_BIN(p_), name) : nullptr;
    }
    GstElement *get() const
    {
        return p_;
    }
    bool start()
    {
        return p_ && gst_element_set_state(p_, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE;
    }
    // Waits until a state change started has ended; true when the pipeline is playing.
    bool playing() const
    {
        GstState state = GST_STATE_NULL;
        return p_ &&
               gst_element_get_state(p_, &state, nullptr,
                                     std::chrono::nanoseconds(stall_limit).count()) ==
                   GST_STATE_CHANGE_SUCCESS &&
               state == GST_STATE_PLAYING;
    }
    // Collects the bus messages until the end or an error; then stops the pipeline.
    const bus_log &finish()
    {
        if (!p_)
            return log_;
        GstBus *bus = gst_element_get_bus(p_);
        const auto deadline = std::chrono::steady_clock::now() + stall_limit;
        for (;;) {
            if (std::chrono::steady_clock::now() > deadline) {
                log_.stalled = true;
                break;
            }
            GstMessage *m = gst_bus_timed_pop_filtered(
                bus, 100 * GST_MSECOND,
                static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR |
                                            GST_MESSAGE_WARNING));
            if (!m)
                continue;
            const GstMessageType type = GST_MESSAGE_TYPE(m);
            if (type == GST_MESSAGE_EOS)
                log_.eos = true;
            else if (type == GST_MESSAGE_ERROR)
                log_.errors.push_back(message_text(m));
            else
                log_.warnings.push_back(message_text(m));
            gst_message_unref(m);
            if (type != GST_MESSAGE_WARNING)
                break;
        }
        gst_object_unref(bus);
        gst_element_set_state(p_, GST_STATE_NULL);
        return log_;
    }
    void stop()
    {
        if (p_)
            gst_element_set_state(p_, GST_STATE_NULL);
    }
    const bus_log &run()
    {
        if (p_ && !start())
            log_.errors.push_back("cannot start");
        return finish();
    }

  private:
    GstElement *p_ = nullptr;
    bus_log log_;
};

// A picture unpacked to GStreamer's common layout of its family, alpha cleared, so that
// layouts holding the same samples compare equal.
struct picture {
    std::string format;
    int width = 0, height = 0;
    std::vector<uint8_t> pixels;
};

// The pictures that reach the fakesink named "out", taken on the streaming thread.
class frame_catcher
{
  public:
    explicit frame_catcher(pipeline &p)
    {
        // Taken by a streaming thread that may run already, as after a preroll.
        std::lock_guard<std::mutex> lock(m_);
        GstElement *sink = p.element("out");
        if (!sink)
            return;
        g_object_set(sink, "signal-handoffs", TRUE, nullptr);
        g_signal_connect(sink, "handoff", G_CALLBACK(&frame_catcher::handoff), this);
        gst_object_unref(sink);
    }
    std::vector<picture> pictures()
    {
        std::lock_guard<std::mutex> lock(m_);
        return pictures_;
    }
    std::vector<size_t> sizes()
    {
        std::lock_guard<std::mutex> lock(m_);
        return sizes_;
    }

  private:
    static void handoff(GstElement *, GstBuffer *buffer, GstPad *pad, gpointer self)
    {
        static_cast<frame_catcher *>(self)->take(buffer, pad);
    }
    void take(GstBuffer *buffer, GstPad *pad)
    {
        std::lock_guard<std::mutex> lock(m_);
        sizes_.push_back(gst_buffer_get_size(buffer));
        GstCaps *caps = gst_pad_get_current_caps(pad);
        GstVideoInfo info;
        const bool raw = caps &&
                         gst_structure_has_name(gst_caps_get_structure(caps, 0), "video/x-raw") &&
                         gst_video_info_from_caps(&info, caps);
        if (caps)
            gst_caps_unref(caps);
        GstVideoFrame frame;
        if (!raw || !gst_video_frame_map(&frame, &info, buffer, GST_MAP_READ))
            return;
        const GstVideoFormatInfo *unpacked = gst_video_format_get_info(info.finfo->unpack_format);
        const int pixel = GST_VIDEO_FORMAT_INFO_BITS(unpacked) > 8 ? 8 : 4;
        picture p;
        p.format = gst_video_format_to_string(GST_VIDEO_INFO_FORMAT(&info));
        p.width = GST_VIDEO_INFO_WIDTH(&info);
        p.height = GST_VIDEO_INFO_HEIGHT(&info);
        const size_t row = static_cast<size_t>(p.width) * pixel;
        p.pixels.resize(row * p.height);
        for (int y = 0; y < p.height; y++) {
            uint8_t *line = p.pixels.data() + row * y;
            info.finfo->unpack_func(info.finfo, GST_VIDEO_PACK_FLAG_NONE, line, frame.data,
                                    frame.info.stride, 0, y, p.width);
            // Alpha leads every unpacked pixel; the codec does not carry it.
            for (size_t x = 0; x < row; x += pixel)
                std::memset(line + x, 0, pixel / 4);
        }
        gst_video_frame_unmap(&frame);
        pictures_.push_back(std::move(p));
    }

    std::mutex m_;
    std::vector<picture> pictures_;
    std::vector<size_t> sizes_;
};

// Moving, detailed frames that every layout can hold.
std::string source(const std::string &format, int width, int height, int frames,
                   const std::string &extra_caps = "", bool live = false)
{
    return std::string("videotestsrc is-live=") + (live ? "true" : "false") +
           " num-buffers=" + std::to_string(frames) +
           " pattern=zone-plate kx2=10 ky2=10 kt=3 ! video/x-raw,format=" + format +
           ",width=" + std::to_string(width) + ",height=" + std::to_string(height) +
           ",framerate=25/1" + extra_caps;
}

std::vector<picture> catch_pictures(const std::string &description, bus_log *log = nullptr)
{
    pipeline p(description);
    frame_catcher c(p);
    const bus_log l = p.run();
    EXPECT_TRUE(l.eos && l.errors.empty() && !l.stalled) << description << "\n" << l.all();
    if (log)
        *log = l;
    return c.pictures();
}

void expect_same_pictures(const std::vector<picture> &got, const std::vector<picture> &want)
{
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); i++) {
        EXPECT_EQ(got[i].width, want[i].width) << "frame " << i;
        EXPECT_EQ(got[i].height, want[i].height) << "frame " << i;
        EXPECT_TRUE(got[i].pixels == want[i].pixels) << "frame " << i;
    }
}

class GstElements : public sorvane_test::scratch_dir
{
  protected:
    // Runs a pipeline that must reach its end without an error or a warning.
    void run_clean(const std::string &description)
    {
        pipeline p(description);
        const bus_log &l = p.run();
        EXPECT_TRUE(l.eos && l.errors.empty() && l.warnings.empty() && !l.stalled)
            << description << "\n"
            << l.all();
    }
    // Encodes raw video with the program; args are its options beyond the files.
    void program_encode(const std::string &raw, const std::string &soq, const std::string &args)
    {
        const auto r = run(sorvane() + " encode -q -i " + raw + " -o " + soq + " " + args);
        ASSERT_EQ(r.status, 0) << r.err;
    }
};

struct layout_case {
    const char *caps_format;
    const char *decoded_format; // what the decoder gives back
    int width = 256, height = 40;
    const char *rate = "1.0";   // one at which the size codes losslessly
    const char *name = nullptr; // of a size case
};

std::ostream &operator<<(std::ostream &o, const layout_case &c)
{
    return o << c.caps_format << " " << c.width << "x" << c.height;
}

class LosslessRoundTrip : public testing::TestWithParam<layout_case>
{
};

// Every layout the encoder takes comes back sample for sample at a rate that allows it;
// packed RGB comes back as planar GBR of its depth. Sizes the precinct does not divide code
// with the element's defaults and come back at their own size.
TEST_P(LosslessRoundTrip, GivesTheSourceFrames)
{
    const layout_case c = GetParam();
    const std::string src = source(c.caps_format, c.width, c.height, 3);
    std::vector<picture> want = catch_pictures(src + " ! fakesink name=out");
    bus_log log;
    std::vector<picture> got = catch_pictures(
        src + " ! sorvaneenc rate=" + c.rate + " ! sorvanedec ! fakesink name=out", &log);
    // Layouts of 10 bits widen them to 16 as they unpack, some by repeating their top bits,
    // others with zeros; the ten bits are what is coded.
    if (std::string(c.caps_format) != c.decoded_format)
        for (auto *pictures : {&got, &want})
            for (picture &p : *pictures)
                if (p.format.find("10") != std::string::npos || p.format == "v210")
                    for (size_t i = 0; i + 1 < p.pixels.size(); i += 2)
                        p.pixels[i] &= 0xC0;
    EXPECT_TRUE(log.warnings.empty()) << log.all();
    expect_same_pictures(got, want);
    for (const picture &p : got)
        EXPECT_EQ(p.format, c.decoded_format);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, LosslessRoundTrip,
    testing::Values(layout_case{"Y42B", "Y42B"}, layout_case{"Y444", "Y444"},
                    layout_case{"I422_10LE", "I422_10LE"}, layout_case{"Y444_10LE", "Y444_10LE"},
                    layout_case{"I422_12LE", "I422_12LE"}, layout_case{"Y444_12LE", "Y444_12LE"},
                    layout_case{"GBR", "GBR"}, layout_case{"GBR_10LE", "GBR_10LE"},
                    layout_case{"BGRx", "GBR"}, layout_case{"RGB10A2_LE", "GBR_10LE"},
                    layout_case{"I420", "I420"}, layout_case{"I420_10LE", "I420_10LE"},
                    layout_case{"I420_12LE", "I420_12LE"},
                    layout_case{"Y42B", "Y42B", 320, 240, "1.0", "videotestsrc_default"},
                    layout_case{"I422_10LE", "I422_10LE", 720, 576, "1.0", "sd"},
                    layout_case{"Y444_12LE", "Y444_12LE", 321, 7, "2.0", "odd"},
                    layout_case{"GBR", "GBR", 33, 17, "16.0", "narrow"},
                    layout_case{"RGB10A2_LE", "GBR_10LE", 130, 9, "4.0", "packed_narrow"},
                    layout_case{"I420", "I420", 161, 75, "2.0", "four_two_zero_odd"},
                    layout_case{"v210", "I422_10LE"}, layout_case{"UYVY", "Y42B"},
                    layout_case{"YUY2", "Y42B"}, layout_case{"NV12", "I420"},
                    layout_case{"P010_10LE", "I420_10LE"}, layout_case{"RGBA", "GBR"},
                    layout_case{"v210", "I422_10LE", 100, 9, "2.0", "v210_partial_group"},
                    layout_case{"UYVY", "Y42B", 33, 5, "16.0", "uyvy_odd"},
                    layout_case{"NV12", "I420", 161, 75, "2.0", "nv12_odd"},
                    layout_case{"P010_10LE", "I420_10LE", 67, 13, "8.0", "p010_odd"}),
    [](const testing::TestParamInfo<layout_case> &i) {
        return std::string(i.param.name ? i.param.name : i.param.caps_format);
    });

// The decoder gives the packed and semi-planar layouts to a downstream that takes only
// them: each comes back as it went in, byte for byte where it has bytes to spare.
TEST(GstDecoder, GivesPackedLayoutsToADownstreamThatTakesOnlyThem)
{
    const struct {
        const char *format;
        int width, height;
        const char *rate;
    } cases[] = {{"v210", 256, 40, "1.0"},     {"v210", 100, 9, "2.0"},
                 {"UYVY", 256, 40, "1.0"},     {"YUY2", 33, 5, "16.0"},
                 {"NV12", 161, 75, "2.0"},     {"P010_10LE", 256, 40, "1.0"},
                 {"P010_10LE", 67, 13, "8.0"}, {"RGBA", 130, 9, "4.0"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.format) + " " + std::to_string(c.width));
        const std::string src = source(c.format, c.width, c.height, 2);
        const std::vector<picture> want = catch_pictures(src + " ! fakesink name=out");
        const std::vector<picture> got = catch_pictures(
            src + " ! sorvaneenc rate=" + c.rate +
            " ! sorvanedec ! video/x-raw,format=" + c.format + " ! fakesink name=out");
        expect_same_pictures(got, want);
        for (const picture &p : got)
            EXPECT_EQ(p.format, c.format);
    }
}

// A 10-bit capture through videoconvert reaches the encoder as it is and is coded at 10 bits.
TEST(GstEncoder, TenBitCaptureThroughVideoconvertStaysTenBit)
{
    for (const char *format : {"v210", "P010_10LE"}) {
        SCOPED_TRACE(format);
        const std::vector<picture> got =
            catch_pictures(source(format, 128, 16, 1) +
                           " ! videoconvert ! sorvaneenc ! sorvanedec ! fakesink name=out");
        ASSERT_EQ(got.size(), 1u);
        EXPECT_NE(got[0].format.find("_10LE"), std::string::npos) << got[0].format;
    }
}

// videotestsrc's own size, caps left to negotiation.
TEST(GstEncoder, VideotestsrcDefaultSizeCodes)
{
    const std::vector<picture> got =
        catch_pictures("videotestsrc num-buffers=2 ! sorvaneenc ! sorvanedec ! fakesink name=out");
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].width, 320);
    EXPECT_EQ(got[0].height, 240);
}

// With neither rate nor bitrate set every size codes: a picture too small for the default
// rate's budget gets the fewest bytes that code it, with one warning; a rate set is kept and,
// too low, is an error (Refusals).
TEST(GstEncoder, TinyPicturesCodeAtTheDefaultRate)
{
    const struct {
        const char *format;
        int width, height;
        bool raised;
    } cases[] = {
        {"I422_10LE", 1, 1, true}, {"I420", 3, 1, true}, {"BGRx", 3, 2, true},
        {"GBR", 1, 300, true},     {"v210", 7, 5, true}, {"Y444", 64, 16, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.format << " " << c.width << "x" << c.height);
        // The zone plate of source() divides by the size; the default pattern does not.
        auto tiny = [&](int frames) {
            return "videotestsrc num-buffers=" + std::to_string(frames) +
                   " ! video/x-raw,format=" + c.format + ",width=" + std::to_string(c.width) +
                   ",height=" + std::to_string(c.height) + ",framerate=25/1";
        };
        pipeline p(tiny(3) + " ! sorvaneenc ! sorvanedec ! fakesink");
        const bus_log &l = p.run();
        EXPECT_TRUE(l.eos) << l.all();
        EXPECT_TRUE(l.errors.empty()) << l.all();
        EXPECT_EQ(l.count(l.warnings, "The default rate is too low for this picture size."),
                  c.raised ? 1u : 0u)
            << l.all();
        const std::vector<picture> got =
            catch_pictures(tiny(2) + " ! sorvaneenc ! sorvanedec ! fakesink name=out");
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0].width, c.width);
        EXPECT_EQ(got[0].height, c.height);
    }
}

struct program_case {
    const char *name;
    const char *caps_format, *caps_extra;
    const char *element_settings;
    const char *program_settings;
};

std::ostream &operator<<(std::ostream &o, const program_case &c)
{
    return o << c.name;
}

class MatchesProgram : public GstElements, public testing::WithParamInterface<program_case>
{
};

// The encoder and the container writer give the bytes `sorvane encode` writes from the same
// raw frames with the same settings.
TEST_P(MatchesProgram, ContainerIsByteIdentical)
{
    const program_case c = GetParam();
    const std::string src = source(c.caps_format, 256, 40, 3, c.caps_extra);
    run_clean(src + " ! filesink location=" + path("raw"));
    run_clean(src + " ! sorvaneenc threads=2 " + c.element_settings +
              " ! sorvanemux ! filesink location=" + path("element.soq"));
    program_encode(path("raw"), path("program.soq"),
                   std::string("-s 256x40 -t 2 --fps 25 ") + c.program_settings);
    const std::string element = slurp(path("element.soq")), program = slurp(path("program.soq"));
    EXPECT_GT(program.size(), soq_magic_size + 3 * record_length_size);
    EXPECT_TRUE(element == program)
        << "element " << element.size() << " bytes, program " << program.size();
}

INSTANTIATE_TEST_SUITE_P(
    Settings, MatchesProgram,
    testing::Values(program_case{"yuv422p", "Y42B", ",colorimetry=bt709", "", "-f yuv422p"},
                    program_case{"yuv444p10_bt601", "Y444_10LE", ",colorimetry=bt601",
                                 "rate=0.3 slice-height=4 decompositions=3",
                                 "-f yuv444p10 -m bt601 -r 0.3 -S 4 -D 3"},
                    program_case{"gbrp10_tuned", "GBR_10LE", "",
                                 "rate=0.25 slice-height=16 precinct=64 filter=1 tune=psnr",
                                 "-f gbrp10 -r 0.25 -S 16 -P 64 --filter 1 --tune psnr"},
                    program_case{"gbrp_rate_after_bitrate", "GBR", "", "bitrate=500 rate=0.4",
                                 "-f gbrp -r 0.4"}),
    [](const testing::TestParamInfo<program_case> &i) { return std::string(i.param.name); });

// A bit rate set last gives every frame the budget of its share of a second.
TEST(GstEncoder, BitRateSetsTheFrameBudget)
{
    constexpr unsigned kbits = 2000, fps = 25, budget = kbits * 1000 / 8 / fps;
    pipeline p(source("I422_10LE", 256, 40, 3) +
               " ! sorvaneenc rate=0.9 bitrate=" + std::to_string(kbits) + " ! fakesink name=out");
    frame_catcher c(p);
    const bus_log &l = p.run();
    ASSERT_TRUE(l.eos && l.errors.empty()) << l.all();
    const std::vector<size_t> sizes = c.sizes();
    ASSERT_EQ(sizes.size(), 3u);
    for (size_t s : sizes) {
        EXPECT_LE(s, budget);
        // The raw frame is many times the budget, so the coder uses most of it.
        EXPECT_GT(s, budget * 3 / 4);
    }
}

// Holds a pad before its buffer number at (from 0) until released, so that the test can
// change settings between two frames from its own thread.
class pad_hold
{
  public:
    pad_hold(GstElement *element, const char *pad, int at)
        : pad_(gst_element_get_static_pad(element, pad)), at_(at)
    {
        id_ = gst_pad_add_probe(
            pad_,
            static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BLOCK | GST_PAD_PROBE_TYPE_BUFFER),
            &pad_hold::probe, this, nullptr);
    }
    ~pad_hold()
    {
        release();
        gst_object_unref(pad_);
    }
    pad_hold(const pad_hold &) = delete;
    pad_hold &operator=(const pad_hold &) = delete;

    bool wait()
    {
        std::unique_lock<std::mutex> lock(m_);
        return cv_.wait_for(lock, stall_limit, [this] { return held_; });
    }
    void release()
    {
        if (id_)
            gst_pad_remove_probe(pad_, id_);
        id_ = 0;
    }

  private:
    static GstPadProbeReturn probe(GstPad *, GstPadProbeInfo *, gpointer p)
    {
        pad_hold *self = static_cast<pad_hold *>(p);
        std::lock_guard<std::mutex> lock(self->m_);
        if (self->seen_++ < self->at_)
            return GST_PAD_PROBE_PASS; // on, and called again for the next buffer
        self->held_ = true;
        self->cv_.notify_all();
        return GST_PAD_PROBE_OK; // held until the probe is removed
    }

    GstPad *pad_;
    gulong id_ = 0;
    const int at_;
    int seen_ = 0;
    bool held_ = false;
    std::mutex m_;
    std::condition_variable cv_;
};

// The test source's raw frame of 256x40 10-bit 4:2:2 at 25 frames a second.
constexpr size_t budget_raw = 256 * 40 * 2 * 10 / 8, budget_fps = 25;
constexpr int budget_frames = 6, budget_change_at = 3;

constexpr size_t by_bitrate(size_t kbits)
{
    return kbits * 1000 / 8 / budget_fps;
}

struct budget_change_case {
    const char *name;
    const char *settings;         // the encoder's at the start
    const char *property, *value; // set while playing, before frame budget_change_at
    size_t before, after;         // the frame budgets either side
};

std::ostream &operator<<(std::ostream &o, const budget_change_case &c)
{
    return o << c.name;
}

class BudgetChange : public testing::TestWithParam<budget_change_case>
{
};

// The rate and the bit rate change while playing, and the frames from the next on are
// coded to the new budget: never above it, and, the picture being far larger, close to it.
TEST_P(BudgetChange, AppliesFromTheNextFrame)
{
    const budget_change_case c = GetParam();
    pipeline p(source("I422_10LE", 256, 40, budget_frames) + " ! sorvaneenc name=enc threads=2 " +
               c.settings + " ! fakesink name=out");
    frame_catcher caught(p);
    GstElement *enc = p.element("enc");
    ASSERT_NE(enc, nullptr);
    const GParamSpec *spec = g_object_class_find_property(G_OBJECT_GET_CLASS(enc), c.property);
    ASSERT_NE(spec, nullptr);
    EXPECT_TRUE(spec->flags & GST_PARAM_MUTABLE_PLAYING) << c.property;
    {
        pad_hold hold(enc, "sink", budget_change_at);
        ASSERT_TRUE(p.start());
        ASSERT_TRUE(hold.wait());
        ASSERT_TRUE(p.playing());
        gst_util_set_object_arg(G_OBJECT(enc), c.property, c.value);
    }
    gst_object_unref(enc);
    const bus_log &l = p.finish();
    ASSERT_TRUE(l.eos && l.errors.empty()) << l.all();
    const std::vector<size_t> sizes = caught.sizes();
    ASSERT_EQ(sizes.size(), static_cast<size_t>(budget_frames));
    for (int i = 0; i < budget_frames; i++) {
        const size_t budget = i < budget_change_at ? c.before : c.after;
        EXPECT_LE(sizes[i], budget) << "frame " << i;
        EXPECT_GT(sizes[i], budget * 3 / 4) << "frame " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    WhilePlaying, BudgetChange,
    testing::Values(
        budget_change_case{"rate_down", "rate=0.2", "rate", "0.1", budget_raw / 5, budget_raw / 10},
        budget_change_case{"rate_up", "rate=0.1", "rate", "0.2", budget_raw / 10, budget_raw / 5},
        budget_change_case{"bitrate_down", "bitrate=1000", "bitrate", "500", by_bitrate(1000),
                           by_bitrate(500)},
        budget_change_case{"rate_to_bitrate", "rate=0.1", "bitrate", "1000", budget_raw / 10,
                           by_bitrate(1000)},
        budget_change_case{"bitrate_to_rate", "bitrate=500", "rate", "0.2", by_bitrate(500),
                           budget_raw / 5},
        budget_change_case{"bitrate_off", "rate=0.1 bitrate=1000", "bitrate", "0", by_bitrate(1000),
                           budget_raw / 10}),
    [](const testing::TestParamInfo<budget_change_case> &i) { return std::string(i.param.name); });

// The application's thread changes the rate while the streaming thread codes: every frame
// is coded to one of the two budgets, whole.
TEST(GstEncoder, RateChangesWhileFramesAreCoded)
{
    constexpr int frames = 24;
    constexpr size_t high = budget_raw / 5, low = budget_raw / 10;
    pipeline p(source("I422_10LE", 256, 40, frames) +
               " ! sorvaneenc name=enc threads=2 rate=0.2 ! fakesink name=out");
    frame_catcher caught(p);
    GstElement *enc = p.element("enc");
    ASSERT_NE(enc, nullptr);
    ASSERT_TRUE(p.start());
    std::atomic<bool> done{false};
    std::thread changer([&] {
        for (int i = 0; !done; i++) {
            g_object_set(enc, "rate", i % 2 ? 0.2 : 0.1, nullptr);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    const bus_log &l = p.finish();
    done = true;
    changer.join();
    gst_object_unref(enc);
    ASSERT_TRUE(l.eos && l.errors.empty()) << l.all();
    const std::vector<size_t> sizes = caught.sizes();
    ASSERT_EQ(sizes.size(), static_cast<size_t>(frames));
    for (int i = 0; i < frames; i++)
        EXPECT_TRUE((sizes[i] > low * 3 / 4 && sizes[i] <= low) ||
                    (sizes[i] > high * 3 / 4 && sizes[i] <= high))
            << "frame " << i << ": " << sizes[i] << " bytes";
}

// The frames label BT.601 or BT.709; any other matrix is coded as BT.709 and said so.
TEST(GstEncoder, OtherColourMatrixIsCarriedAsBt709WithAWarning)
{
    pipeline p(source("Y42B", 256, 32, 1, ",colorimetry=bt2020") +
               " ! sorvaneenc ! sorvanedec ! fakesink name=out");
    frame_catcher c(p);
    const bus_log &l = p.run();
    EXPECT_TRUE(l.eos && l.errors.empty()) << l.all();
    EXPECT_TRUE(l.mentions(l.warnings, "Colour matrix carried as BT.709.")) << l.all();
    EXPECT_EQ(c.pictures().size(), 1u);
}

struct container_case {
    const char *caps_format, *program_format;
    int frames;
};

std::ostream &operator<<(std::ostream &o, const container_case &c)
{
    return o << c.caps_format;
}

class ContainerAgainstProgram : public GstElements,
                                public testing::WithParamInterface<container_case>
{
};

// What the program writes plays through the container reader and the decoder (named or
// found by decodebin through the type finder), and what the elements write the program
// decodes, the same pictures either way.
TEST_P(ContainerAgainstProgram, BothDirections)
{
    const container_case c = GetParam();
    const std::string src = source(c.caps_format, 256, 32, c.frames);
    run_clean(src + " ! filesink location=" + path("raw"));
    program_encode(path("raw"), path("program.soq"),
                   std::string("-s 256x32 -f ") + c.program_format + " --fps 25");
    auto r = run(sorvane() + " decode -q -i program.soq -o program.yuv");
    ASSERT_EQ(r.status, 0) << r.err;
    // The reader's caps name the layout the frames were coded from, as the encoder's do.
    run_clean("filesrc location=" + path("program.soq") +
              " ! sorvanedemux ! video/x-sorvane,format=" + c.caps_format +
              " ! sorvanedec ! filesink location=" + path("element.yuv"));
    run_clean("filesrc location=" + path("program.soq") +
              " ! decodebin ! filesink location=" + path("found.yuv"));
    const std::string program_pictures = slurp(path("program.yuv"));
    EXPECT_EQ(program_pictures.size(), slurp(path("raw")).size());
    EXPECT_TRUE(slurp(path("element.yuv")) == program_pictures);
    EXPECT_TRUE(slurp(path("found.yuv")) == program_pictures);

    run_clean(src + " ! sorvaneenc ! sorvanemux ! filesink location=" + path("element.soq"));
    r = run(sorvane() + " decode -q -i element.soq -o from_element.yuv");
    ASSERT_EQ(r.status, 0) << r.err;
    run_clean("filesrc location=" + path("element.soq") +
              " ! sorvanedemux ! sorvanedec ! filesink location=" + path("element_back.yuv"));
    EXPECT_EQ(slurp(path("from_element.yuv")).size(), slurp(path("raw")).size());
    EXPECT_TRUE(slurp(path("from_element.yuv")) == slurp(path("element_back.yuv")));
}

INSTANTIATE_TEST_SUITE_P(Layouts, ContainerAgainstProgram,
                         testing::Values(container_case{"I422_10LE", "yuv422p10", 3},
                                         container_case{"GBR", "gbrp", 2},
                                         container_case{"I420", "yuv420p", 2}),
                         [](const testing::TestParamInfo<container_case> &i) {
                             return std::string(i.param.program_format);
                         });

// A stream without frames is a container of the magic alone, which the program reads as an
// empty video and the reader as a stream that ends at once.
TEST_F(GstElements, EmptyStreamIsTheMagicAlone)
{
    run_clean(source("Y42B", 256, 32, 0) +
              " ! sorvaneenc ! sorvanemux ! filesink location=" + path("empty.soq"));
    EXPECT_EQ(slurp(path("empty.soq")), "SOQ1");
    const auto r = run(sorvane() + " decode -q -i empty.soq -o empty.yuv");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(slurp(path("empty.yuv")), "");
    EXPECT_TRUE(catch_pictures("filesrc location=" + path("empty.soq") +
                               " ! sorvanedemux ! sorvanedec ! fakesink name=out")
                    .empty());
}

// A free UDP port on the loopback, found by binding to port 0.
int free_udp_port()
{
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
        return -1;
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    int port = -1;
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    close(fd);
    return port;
}

// Coded frames cross the loopback in GStreamer's own RTP payload and decode, every one.
TEST(GstRtp, LoopbackDeliversEveryFrame)
{
    constexpr int frames = 8;
    const std::vector<picture> want =
        catch_pictures(source("Y42B", 256, 32, frames) + " ! fakesink name=out");
    // Paced at the frame rate, so that the receive buffer the kernel grants by default
    // holds what arrives between two reads.
    const std::string src = source("Y42B", 256, 32, frames, "", true);
    // The receiver binds first; a port taken by someone else in between fails to bind,
    // and another is tried.
    for (int attempt = 0; attempt < 5; attempt++) {
        const int port = free_udp_port();
        ASSERT_GT(port, 0);
        pipeline rx("udpsrc address=127.0.0.1 port=" + std::to_string(port) +
                    " buffer-size=4194304 caps=\"application/x-rtp,media=application,"
                    "clock-rate=90000,encoding-name=X-GST\" ! rtpgstdepay ! sorvanedec ! "
                    "fakesink name=out");
        frame_catcher caught(rx);
        if (!rx.start())
            continue;
        pipeline tx(src +
                    " ! sorvaneenc rate=1.0 ! rtpgstpay config-interval=1 ! udpsink "
                    "host=127.0.0.1 port=" +
                    std::to_string(port));
        const bus_log &sent = tx.run();
        ASSERT_TRUE(sent.eos && sent.errors.empty()) << sent.all();
        const auto deadline = std::chrono::steady_clock::now() + stall_limit;
        while (caught.pictures().size() < frames && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        rx.stop();
        expect_same_pictures(caught.pictures(), want);
        return;
    }
    FAIL() << "no UDP port could be bound";
}

struct refusal_case {
    const char *name;
    const char *pipeline;
    const char *message; // part of the error the bus carries
};

std::ostream &operator<<(std::ostream &o, const refusal_case &c)
{
    return o << c.name;
}

class Refusals : public testing::TestWithParam<refusal_case>
{
};

// Settings and caps that cannot work end the pipeline with an error that says why.
TEST_P(Refusals, FailWithAnError)
{
    const refusal_case c = GetParam();
    pipeline p(c.pipeline);
    const bus_log &l = p.run();
    EXPECT_FALSE(l.eos);
    EXPECT_FALSE(l.stalled);
    ASSERT_FALSE(l.errors.empty());
    EXPECT_TRUE(l.mentions(l.errors, c.message)) << l.all();
}

INSTANTIATE_TEST_SUITE_P(
    Negotiation, Refusals,
    testing::Values(
        refusal_case{"layout_the_codec_lacks",
                     "videotestsrc num-buffers=1 ! video/x-raw,format=Y41B,width=256,height=32 ! "
                     "sorvaneenc ! fakesink",
                     "can't handle caps video/x-raw, format=(string)Y41B"},
        refusal_case{"precinct_not_a_power_of_two",
                     "videotestsrc num-buffers=1 ! video/x-raw,format=Y42B,width=200,height=32 ! "
                     "sorvaneenc precinct=100 ! fakesink",
                     "The codec refused the settings."},
        refusal_case{"bit_rate_without_frame_rate",
                     "videotestsrc num-buffers=1 ! "
                     "video/x-raw,format=Y42B,width=256,height=32,framerate=0/1 ! "
                     "sorvaneenc bitrate=1000 ! fakesink",
                     "A bit rate needs a frame rate."},
        refusal_case{"budget_below_the_header",
                     "videotestsrc num-buffers=1 ! video/x-raw,format=Y42B,width=256,height=32 ! "
                     "sorvaneenc rate=0.001 ! fakesink",
                     "Frame budget out of range."},
        refusal_case{"decoded_layout_refused_downstream",
                     "videotestsrc num-buffers=1 ! video/x-raw,format=Y444,width=256,height=32 ! "
                     "sorvaneenc ! sorvanedec ! video/x-raw,format=Y42B ! fakesink",
                     "Downstream does not take the pictures."},
        refusal_case{"not_a_container",
                     "filesrc location=" SORVANE_GST_PLUGIN " ! sorvanedemux ! fakesink",
                     "Not a SOQ container."}),
    [](const testing::TestParamInfo<refusal_case> &i) { return std::string(i.param.name); });

// The records of a container: offset and length of each frame.
struct record {
    size_t offset, length;
};

std::vector<record> records_of(const std::string &soq)
{
    std::vector<record> r;
    size_t at = soq_magic_size;
    while (at + record_length_size <= soq.size()) {
        const auto *p = reinterpret_cast<const uint8_t *>(soq.data() + at);
        const size_t length = (size_t{p[0]} << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
        r.push_back({at + record_length_size, length});
        at += record_length_size + length;
    }
    return r;
}

constexpr int damage_frames = 4, damage_height = 32, damage_slice_height = 8;
constexpr size_t damage_header = frame_layout::payload(damage_height / damage_slice_height);

struct damage_case {
    const char *name;
    std::function<void(std::string &soq, const std::vector<record> &r)> damage;
    // Clean frames the output must hold in order; -1 stands for a frame shown with damage.
    std::vector<int> shown;
    const char *warning; // part of a warning the bus carries
};

std::ostream &operator<<(std::ostream &o, const damage_case &c)
{
    return o << c.name;
}

class Damage : public GstElements, public testing::WithParamInterface<damage_case>
{
};

// Damage is reported on the bus; every frame that can be read is shown and the stream ends.
TEST_P(Damage, IsReportedAndTheRestPlays)
{
    const damage_case c = GetParam();
    run_clean(source("Y42B", 256, damage_height, damage_frames) +
              " ! filesink location=" + path("raw"));
    program_encode(path("raw"), path("clean.soq"), "-s 256x32 -f yuv422p --fps 25 -S 8");
    const std::string play = " ! sorvanedemux ! sorvanedec ! fakesink name=out";
    const std::vector<picture> clean =
        catch_pictures("filesrc location=" + path("clean.soq") + play);
    ASSERT_EQ(clean.size(), static_cast<size_t>(damage_frames));

    std::string soq = slurp(path("clean.soq"));
    c.damage(soq, records_of(soq));
    spit(path("damaged.soq"), soq);
    // Pulled from the file, and pushed in pieces smaller than a record's head, which the
    // reader puts together.
    for (const std::string blocks : {"", " blocksize=7 ! queue"}) {
        SCOPED_TRACE("filesrc" + blocks);
        bus_log log;
        const std::vector<picture> got =
            catch_pictures("filesrc location=" + path("damaged.soq") + blocks + play, &log);
        EXPECT_TRUE(log.mentions(log.warnings, c.warning)) << log.all();
        ASSERT_EQ(got.size(), c.shown.size()) << log.all();
        for (size_t i = 0; i < got.size(); i++) {
            if (c.shown[i] >= 0)
                EXPECT_TRUE(got[i].pixels == clean[c.shown[i]].pixels) << "frame " << i;
            else
                EXPECT_FALSE(got[i].pixels == clean[i].pixels) << "frame " << i;
        }
    }
}

void flip(std::string &s, size_t at, uint8_t bits = 0x10)
{
    s[at] = static_cast<char>(s[at] ^ bits);
}

void set_length(std::string &s, const record &r, size_t length)
{
    for (size_t i = 0; i < record_length_size; i++)
        s[r.offset - record_length_size + i] =
            static_cast<char>(length >> (8 * (record_length_size - 1 - i)));
}

INSTANTIATE_TEST_SUITE_P(
    Container, Damage,
    testing::Values(damage_case{"slice_bit",
                                [](std::string &s, const std::vector<record> &r) {
                                    flip(s, r[1].offset + damage_header + 20);
                                },
                                {0, -1, 2, 3},
                                "damaged slices"},
                    damage_case{"header_bit",
                                [](std::string &s, const std::vector<record> &r) {
                                    flip(s, r[1].offset + frame_layout::width + 2);
                                },
                                {0, 2, 3},
                                "damaged header"},
                    damage_case{"cut_in_the_last_frame",
                                [](std::string &s, const std::vector<record> &r) {
                                    s.resize(r[3].offset + damage_header + 40);
                                },
                                {0, 1, 2, -1},
                                "cut short"},
                    damage_case{"cut_in_a_length",
                                [](std::string &s, const std::vector<record> &r) {
                                    s.resize(r[3].offset - 2);
                                },
                                {0, 1, 2},
                                "cut short"},
                    damage_case{"length_too_large",
                                [](std::string &s, const std::vector<record> &r) {
                                    set_length(s, r[1], r[1].length + s.size());
                                },
                                {0, 1, 2, 3},
                                "its frame header says"},
                    damage_case{"length_too_small",
                                [](std::string &s, const std::vector<record> &r) {
                                    set_length(s, r[1], r[1].length / 2);
                                },
                                {0, 1, 2, 3},
                                "its frame header says"},
                    damage_case{"junk_between_records",
                                [](std::string &s, const std::vector<record> &r) {
                                    s.insert(r[2].offset - record_length_size, "junk!");
                                },
                                {0, 1, 2, 3},
                                "5 bytes that hold no record"}),
    [](const testing::TestParamInfo<damage_case> &i) { return std::string(i.param.name); });

// Coded frames, one buffer each, straight into the decoder as a reader or a depayloader
// hands them on; decoder holds the decoder's settings.
bus_log decode_frames(const std::vector<std::string> &frames, const std::string &decoder,
                      std::vector<picture> &pictures)
{
    pipeline p("appsrc name=in format=time caps=video/x-sorvane ! sorvanedec " + decoder +
               " ! fakesink name=out");
    frame_catcher caught(p);
    GstElement *in = p.element("in");
    if (!in || !p.start()) {
        if (in)
            gst_object_unref(in);
        bus_log l;
        l.errors.push_back("cannot start");
        return l;
    }
    GstFlowReturn ret;
    for (size_t i = 0; i < frames.size(); i++) {
        GstBuffer *b = gst_buffer_new_memdup(frames[i].data(), frames[i].size());
        GST_BUFFER_PTS(b) = i * GST_SECOND / 25;
        GST_BUFFER_DURATION(b) = GST_SECOND / 25;
        g_signal_emit_by_name(in, "push-buffer", b, &ret);
        gst_buffer_unref(b);
    }
    g_signal_emit_by_name(in, "end-of-stream", &ret);
    gst_object_unref(in);
    const bus_log l = p.finish();
    pictures = caught.pictures();
    return l;
}

struct decoder_error_case {
    const char *name;
    const char *settings;             // the decoder's
    std::vector<int> headers, slices; // frames damaged there
    bool ends;                        // else an error stops the stream
    std::vector<int> shown;           // the frames that come out, in order
    const char *message;              // part of each warning and of the error
    size_t warnings;                  // how many warnings carry it
};

std::ostream &operator<<(std::ostream &o, const decoder_error_case &c)
{
    return o << c.name;
}

class DecoderErrors : public GstElements, public testing::WithParamInterface<decoder_error_case>
{
};

// A frame that cannot be decoded is dropped with a warning, as long as no more than
// max-errors come in a row; one more ends the stream with an error. A frame whose damaged
// slices are concealed is shown, and is no such error.
TEST_P(DecoderErrors, CountAgainstMaxErrors)
{
    const decoder_error_case c = GetParam();
    constexpr int frames = 6;
    run_clean(source("Y42B", 256, damage_height, frames) + " ! filesink location=" + path("raw"));
    program_encode(path("raw"), path("clean.soq"), "-s 256x32 -f yuv422p --fps 25 -S 8");
    const std::string soq = slurp(path("clean.soq"));
    std::vector<std::string> clean_frames;
    for (const record &r : records_of(soq))
        clean_frames.push_back(soq.substr(r.offset, r.length));
    ASSERT_EQ(clean_frames.size(), static_cast<size_t>(frames));
    std::vector<picture> clean;
    const bus_log clean_log = decode_frames(clean_frames, "", clean);
    ASSERT_TRUE(clean_log.eos && clean_log.errors.empty() && clean_log.warnings.empty())
        << clean_log.all();
    ASSERT_EQ(clean.size(), static_cast<size_t>(frames));

    std::vector<std::string> damaged = clean_frames;
    for (int i : c.headers)
        flip(damaged[i], frame_layout::width + 2);
    for (int i : c.slices)
        flip(damaged[i], damage_header + 20);
    std::vector<picture> got;
    const bus_log l = decode_frames(damaged, c.settings, got);
    EXPECT_FALSE(l.stalled);
    if (c.ends) {
        EXPECT_TRUE(l.eos && l.errors.empty()) << l.all();
    } else {
        EXPECT_FALSE(l.eos);
        ASSERT_FALSE(l.errors.empty());
        EXPECT_TRUE(l.errors[0].find(c.message) != std::string::npos) << l.all();
    }
    EXPECT_EQ(l.count(l.warnings, c.message), c.warnings) << l.all();
    ASSERT_EQ(got.size(), c.shown.size()) << l.all();
    for (size_t i = 0; i < got.size(); i++) {
        const int frame = c.shown[i];
        const bool concealed = std::find(c.slices.begin(), c.slices.end(), frame) != c.slices.end();
        EXPECT_EQ(got[i].pixels == clean[frame].pixels, !concealed) << "picture " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Decoder, DecoderErrors,
    testing::Values(
        decoder_error_case{
            "headers_by_default", "", {1, 2, 4}, {}, true, {0, 3, 5}, "damaged header", 3},
        decoder_error_case{"header_with_none_allowed",
                           "max-errors=0",
                           {2},
                           {},
                           false,
                           {0, 1},
                           "damaged header",
                           0},
        decoder_error_case{"headers_apart_with_one_allowed",
                           "max-errors=1",
                           {1, 3},
                           {},
                           true,
                           {0, 2, 4, 5},
                           "damaged header",
                           2},
        decoder_error_case{"headers_in_a_row_with_one_allowed",
                           "max-errors=1",
                           {2, 3},
                           {},
                           false,
                           {0, 1},
                           "damaged header",
                           1},
        decoder_error_case{"slices_with_none_allowed",
                           "max-errors=0",
                           {},
                           {1, 2},
                           true,
                           {0, 1, 2, 3, 4, 5},
                           "damaged slices",
                           2}),
    [](const testing::TestParamInfo<decoder_error_case> &i) { return std::string(i.param.name); });

// Damage anywhere past the magic, of any kind, never stops the stream: it ends, every
// picture shown has the stream's size, and no more come out than went in.
TEST_F(GstElements, RandomDamageNeverStopsTheStream)
{
    run_clean(source("Y42B", 256, damage_height, damage_frames) +
              " ! filesink location=" + path("raw"));
    program_encode(path("raw"), path("clean.soq"), "-s 256x32 -f yuv422p --fps 25 -S 8");
    const std::string clean = slurp(path("clean.soq"));
    std::mt19937 random(20261221);
    for (int round = 0; round < 16; round++) {
        std::string soq = clean;
        const size_t at =
            std::uniform_int_distribution<size_t>(soq_magic_size, soq.size() - 1)(random);
        switch (round % 4) {
        case 0:
            soq.resize(at);
            break;
        case 1:
            flip(soq, at, static_cast<uint8_t>(1u << (round % 8)));
            break;
        case 2:
            soq.insert(at, std::string(1 + round, static_cast<char>(random())));
            break;
        default:
            soq.erase(at, 1 + round * 3);
        }
        spit(path("damaged.soq"), soq);
        pipeline p("filesrc location=" + path("damaged.soq") +
                   " ! sorvanedemux ! sorvanedec ! fakesink name=out");
        frame_catcher c(p);
        const bus_log &l = p.run();
        EXPECT_TRUE(l.eos && l.errors.empty() && !l.stalled) << "round " << round << "\n"
                                                             << l.all();
        const std::vector<picture> got = c.pictures();
        EXPECT_LE(got.size(), static_cast<size_t>(damage_frames)) << "round " << round;
        for (const picture &pic : got)
            EXPECT_TRUE(pic.width == 256 && pic.height == damage_height) << "round " << round;
    }
}

// Frames of another size in the same stream come out at their own size.
TEST_F(GstElements, PictureSizeChangesWithinAStream)
{
    const char *sizes[] = {"256x32", "128x16"};
    std::string joined;
    std::vector<picture> want;
    for (const char *size : sizes) {
        int w, h;
        ASSERT_EQ(std::sscanf(size, "%dx%d", &w, &h), 2);
        run_clean(source("Y444", w, h, 2) + " ! filesink location=" + path("raw"));
        program_encode(path("raw"), path("part.soq"), std::string("-f yuv444p -s ") + size);
        const std::vector<picture> part = catch_pictures("filesrc location=" + path("part.soq") +
                                                         " ! sorvanedemux ! sorvanedec ! "
                                                         "fakesink name=out");
        want.insert(want.end(), part.begin(), part.end());
        const std::string soq = slurp(path("part.soq"));
        joined += joined.empty() ? soq : soq.substr(soq_magic_size);
    }
    spit(path("joined.soq"), joined);
    expect_same_pictures(catch_pictures("filesrc location=" + path("joined.soq") +
                                        " ! sorvanedemux ! sorvanedec ! fakesink name=out"),
                         want);
}

// The container reader as GStreamer users meet it: duration and seeks, a flush, a source that
// pushes as it goes, timing fields no writer gives, a long run of junk.

constexpr GstClockTime frame_time = GST_SECOND / 25;
constexpr GstClockTime wait_limit = GST_SECOND * 60;

// The first container reader inside a bin, or null.
GstElement *demuxer_in(GstElement *bin)
{
    GstIterator *it = gst_bin_iterate_all_by_element_factory_name(GST_BIN(bin), "sorvanedemux");
    GValue v = G_VALUE_INIT;
    GstElement *found = nullptr;
    if (gst_iterator_next(it, &v) == GST_ITERATOR_OK) {
        found = GST_ELEMENT(g_value_dup_object(&v));
        g_value_unset(&v);
    }
    gst_iterator_free(it);
    return found;
}

// What leaves a container reader, whose reference it takes: its buffers since the last
// flush, whether a segment came before the first of them, and its caps events. The record
// outlives the watch while the probe may still run.
class demux_watch
{
  public:
    struct out {
        GstClockTime pts;
        size_t size;
        bool delta;
    };
    explicit demux_watch(GstElement *demux)
        : seen_(std::make_shared<seen>()),
          pad_(demux ? gst_element_get_static_pad(demux, "src") : nullptr)
    {
        if (demux)
            gst_object_unref(demux);
        if (!pad_)
            return;
        // Taken by a streaming thread that may run already, as after a preroll.
        std::lock_guard<std::mutex> lock(seen_->m);
        id_ = gst_pad_add_probe(pad_,
                                static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER |
                                                             GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM |
                                                             GST_PAD_PROBE_TYPE_EVENT_FLUSH),
                                &demux_watch::probe, new std::shared_ptr<seen>(seen_),
                                [](gpointer p) { delete static_cast<std::shared_ptr<seen> *>(p); });
    }
    ~demux_watch()
    {
        if (pad_) {
            gst_pad_remove_probe(pad_, id_);
            gst_object_unref(pad_);
        }
    }
    demux_watch(const demux_watch &) = delete;
    demux_watch &operator=(const demux_watch &) = delete;

    bool watching() const
    {
        return pad_ != nullptr;
    }
    std::vector<out> buffers() const
    {
        std::lock_guard<std::mutex> lock(seen_->m);
        return seen_->outs;
    }
    bool segment_first() const
    {
        std::lock_guard<std::mutex> lock(seen_->m);
        return seen_->segment_first;
    }
    // The caps events so far and the last caps, as text.
    int caps_events() const
    {
        std::lock_guard<std::mutex> lock(seen_->m);
        return seen_->caps_events;
    }
    std::string caps() const
    {
        std::lock_guard<std::mutex> lock(seen_->m);
        return seen_->caps;
    }

  private:
    struct seen {
        std::mutex m;
        std::vector<out> outs;
        bool segment = false, segment_first = false;
        int caps_events = 0;
        std::string caps;
    };
    static GstPadProbeReturn probe(GstPad *, GstPadProbeInfo *info, gpointer data)
    {
        seen &s = **static_cast<std::shared_ptr<seen> *>(data);
        std::lock_guard<std::mutex> lock(s.m);
        if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) {
            GstBuffer *b = GST_PAD_PROBE_INFO_BUFFER(info);
            if (s.outs.empty())
                s.segment_first = s.segment;
            s.outs.push_back({GST_BUFFER_PTS(b), gst_buffer_get_size(b),
                              GST_BUFFER_FLAG_IS_SET(b, GST_BUFFER_FLAG_DELTA_UNIT) != 0});
            return GST_PAD_PROBE_OK;
        }
        GstEvent *e = GST_PAD_PROBE_INFO_EVENT(info);
        if (!e)
            return GST_PAD_PROBE_OK;
        switch (GST_EVENT_TYPE(e)) {
        case GST_EVENT_FLUSH_STOP:
            s.outs.clear();
            s.segment = false;
            break;
        case GST_EVENT_SEGMENT:
            s.segment = true;
            break;
        case GST_EVENT_CAPS: {
            GstCaps *caps;
            gst_event_parse_caps(e, &caps);
            gchar *text = gst_caps_to_string(caps);
            s.caps = text;
            g_free(text);
            s.caps_events++;
            break;
        }
        default:
            break;
        }
        return GST_PAD_PROBE_OK;
    }

    std::shared_ptr<seen> seen_;
    GstPad *pad_;
    gulong id_ = 0;
};

// Brings a pipeline to PAUSED, its first picture at the sink.
bool preroll(GstElement *top)
{
    return top && gst_element_set_state(top, GST_STATE_PAUSED) != GST_STATE_CHANGE_FAILURE &&
           gst_element_get_state(top, nullptr, nullptr, wait_limit) == GST_STATE_CHANGE_SUCCESS;
}

// A flushing seek, done once the pipeline has prerolled again.
bool seek(GstElement *top, GstFormat format, GstSeekFlags flags, gint64 at)
{
    return gst_element_seek_simple(top, format,
                                   static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH | flags), at) &&
           gst_element_get_state(top, nullptr, nullptr, wait_limit) == GST_STATE_CHANGE_SUCCESS;
}

std::string with_file(std::string description, const std::string &file)
{
    const size_t at = description.find("FILE");
    return at == std::string::npos ? description : description.replace(at, 4, file);
}

constexpr int seek_frames = 50;

class ContainerReader : public GstElements
{
  protected:
    // Writes seek_frames frames that code without loss, of differing sizes, at 25 per second;
    // the pictures they hold.
    std::vector<picture> write_frames(const std::string &file)
    {
        const std::string src = source("Y42B", 256, 32, seek_frames);
        run_clean(src + " ! sorvaneenc rate=1.0 ! sorvanemux ! filesink location=" + file);
        return catch_pictures(src + " ! fakesink name=out");
    }
};

struct seek_case {
    const char *name;
    const char *reader;  // FILE stands for the file's path
    GstSeekFlags flags;  // beyond the flush
    GstClockTime target; // the time sought
    int damaged;         // a record whose length is set to one no frame has, or -1
};

std::ostream &operator<<(std::ostream &o, const seek_case &c)
{
    return o << c.name;
}

class Seeking : public ContainerReader, public testing::WithParamInterface<seek_case>
{
};

// The duration is the frames' and a seek lands on the frame that holds the time sought: its
// time is exact and its picture the source's, and the frames after it follow, every one a
// sync point, without a damage warning.
TEST_P(Seeking, LandsOnTheFrameThatHoldsTheTime)
{
    const seek_case c = GetParam();
    const std::vector<picture> want = write_frames(path("x.soq"));
    ASSERT_EQ(want.size(), static_cast<size_t>(seek_frames));
    std::string soq = slurp(path("x.soq"));
    const std::vector<record> r = records_of(soq);
    ASSERT_EQ(r.size(), static_cast<size_t>(seek_frames));
    // Positions estimated from the bytes per frame would miss frames of differing sizes.
    ASSERT_TRUE(
        std::any_of(r.begin(), r.end(), [&](const record &x) { return x.length != r[0].length; }));
    if (c.damaged >= 0) {
        set_length(soq, r[c.damaged], 0xfffffff0);
        spit(path("x.soq"), soq);
    }

    pipeline p(with_file(c.reader, path("x.soq")));
    ASSERT_TRUE(preroll(p.get()));
    if (c.damaged < 0) {
        gint64 duration = -1;
        EXPECT_TRUE(gst_element_query_duration(p.get(), GST_FORMAT_TIME, &duration));
        EXPECT_EQ(duration, static_cast<gint64>(seek_frames * frame_time));
    }
    demux_watch watch(demuxer_in(p.get()));
    ASSERT_TRUE(watch.watching());
    ASSERT_TRUE(seek(p.get(), GST_FORMAT_TIME, c.flags, static_cast<gint64>(c.target)));
    frame_catcher caught(p);
    const bus_log &l = p.run();
    EXPECT_TRUE(l.eos && l.errors.empty() && !l.stalled) << l.all();
    if (c.damaged < 0)
        EXPECT_TRUE(l.warnings.empty()) << l.all();
    else
        // Counted in the stream, though the reader started over at the frame sought.
        EXPECT_TRUE(l.mentions(l.warnings, "record " + std::to_string(c.damaged) + " says"))
            << l.all();

    const size_t first = c.target / frame_time;
    const std::vector<demux_watch::out> out = watch.buffers();
    ASSERT_EQ(out.size(), seek_frames - first);
    EXPECT_TRUE(watch.segment_first());
    for (size_t i = 0; i < out.size(); i++) {
        EXPECT_EQ(out[i].pts, (first + i) * frame_time) << "frame " << first + i;
        EXPECT_EQ(out[i].size, r[first + i].length) << "frame " << first + i;
        EXPECT_FALSE(out[i].delta) << "frame " << first + i;
    }
    expect_same_pictures(
        caught.pictures(),
        std::vector<picture>(want.begin() + static_cast<std::ptrdiff_t>(first), want.end()));
}

constexpr const char *demux_and_decode =
    "filesrc location=FILE ! sorvanedemux ! sorvanedec ! fakesink name=out";
constexpr const char *played =
    "playbin flags=video uri=file://FILE video-sink=\"fakesink name=out\"";

INSTANTIATE_TEST_SUITE_P(
    Container, Seeking,
    testing::Values(
        seek_case{"inside_a_frame", demux_and_decode, GST_SEEK_FLAG_NONE, 1010 * GST_MSECOND, -1},
        seek_case{"inside_a_frame_accurate", demux_and_decode, GST_SEEK_FLAG_ACCURATE,
                  1010 * GST_MSECOND, -1},
        seek_case{"at_a_frame_start_key_unit", demux_and_decode, GST_SEEK_FLAG_KEY_UNIT,
                  13 * frame_time, -1},
        seek_case{"last_frame", demux_and_decode, GST_SEEK_FLAG_ACCURATE, 1999 * GST_MSECOND, -1},
        seek_case{"playbin", played, GST_SEEK_FLAG_NONE, 1010 * GST_MSECOND, -1},
        seek_case{"playbin_accurate", played, GST_SEEK_FLAG_ACCURATE, 1390 * GST_MSECOND, -1},
        // Before a record that is not sure, which the index stops at, seeks stay exact.
        seek_case{"before_damage", demux_and_decode, GST_SEEK_FLAG_ACCURATE, 610 * GST_MSECOND,
                  30}),
    [](const testing::TestParamInfo<seek_case> &i) { return std::string(i.param.name); });

struct restart_case {
    const char *name;
    const char *reader; // FILE stands for the file's path
    GstFormat format;
    int record; // a time seek goes to its frame, a byte seek into the middle of it
};

std::ostream &operator<<(std::ostream &o, const restart_case &c)
{
    return o << c.name;
}

class Restart : public ContainerReader, public testing::WithParamInterface<restart_case>
{
};

// After a flushing seek the reader starts over where the bytes now come from: a new segment
// goes first, the magic read again is no damage, and the frames are timed from where they
// are; bytes from inside a record are skipped to the next frame without a warning.
TEST_P(Restart, AfterAFlushTheReaderStartsOver)
{
    const restart_case c = GetParam();
    ASSERT_EQ(write_frames(path("x.soq")).size(), static_cast<size_t>(seek_frames));
    const std::vector<record> r = records_of(slurp(path("x.soq")));
    ASSERT_EQ(r.size(), static_cast<size_t>(seek_frames));
    pipeline p(with_file(c.reader, path("x.soq")));
    demux_watch watch(p.element("d"));
    ASSERT_TRUE(watch.watching());
    ASSERT_TRUE(preroll(p.get()));
    ASSERT_FALSE(watch.buffers().empty());
    const bool bytes = c.format == GST_FORMAT_BYTES;
    const gint64 at = bytes ? static_cast<gint64>(r[c.record].offset + r[c.record].length / 2)
                            : static_cast<gint64>(c.record * frame_time);
    ASSERT_TRUE(seek(p.get(), c.format, GST_SEEK_FLAG_NONE, at));
    const bus_log &l = p.run();
    EXPECT_TRUE(l.eos && l.errors.empty() && l.warnings.empty() && !l.stalled) << l.all();
    const size_t first = bytes ? c.record + 1 : c.record;
    const std::vector<demux_watch::out> out = watch.buffers();
    ASSERT_EQ(out.size(), seek_frames - first);
    EXPECT_TRUE(watch.segment_first());
    for (size_t i = 0; i < out.size(); i++) {
        EXPECT_EQ(out[i].size, r[first + i].length) << "frame " << first + i;
        // Bytes sought by their offset have no known time, so those frames are timed from
        // the first.
        EXPECT_EQ(out[i].pts - (bytes ? out[0].pts : 0), (bytes ? i : first + i) * frame_time)
            << "frame " << first + i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Container, Restart,
    testing::Values(
        restart_case{"pulled_to_the_start",
                     "filesrc location=FILE ! sorvanedemux name=d ! fakesink", GST_FORMAT_TIME, 0},
        restart_case{"pulled_to_a_frame", "filesrc location=FILE ! sorvanedemux name=d ! fakesink",
                     GST_FORMAT_TIME, 20},
        restart_case{
            "pushed_to_the_start",
            "filesrc location=FILE blocksize=1000 ! queue ! sorvanedemux name=d ! fakesink",
            GST_FORMAT_TIME, 0},
        restart_case{
            "pushed_bytes_inside_a_record",
            "filesrc location=FILE blocksize=1000 ! queue ! sorvanedemux name=d ! fakesink",
            GST_FORMAT_BYTES, 20}),
    [](const testing::TestParamInfo<restart_case> &i) { return std::string(i.param.name); });

// Hands bytes [from, to) of s to an appsrc.
GstFlowReturn push_bytes(GstElement *appsrc, const std::string &s, size_t from, size_t to)
{
    GstBuffer *b = gst_buffer_new_memdup(s.data() + from, to - from);
    GstFlowReturn ret = GST_FLOW_ERROR;
    g_signal_emit_by_name(appsrc, "push-buffer", b, &ret);
    gst_buffer_unref(b);
    return ret;
}

// A record length no frame reaches is not waited for: pushed record by record, as a live
// source sends them, every frame comes out once the bytes after it begin, long before the
// stream ends, so that what is held stays within what has arrived.
TEST_F(GstElements, LengthNoFrameReachesIsNotWaitedFor)
{
    constexpr int frames = 12, damaged = 1;
    run_clean(source("Y42B", 256, 32, frames) +
              " ! sorvaneenc ! sorvanemux ! filesink location=" + path("x.soq"));
    std::string soq = slurp(path("x.soq"));
    const std::vector<record> r = records_of(soq);
    ASSERT_EQ(r.size(), static_cast<size_t>(frames));
    set_length(soq, r[damaged], 0xfffffff0);

    pipeline p("appsrc name=in is-live=true format=bytes caps=video/x-soq ! sorvanedemux name=d ! "
               "fakesink");
    demux_watch watch(p.element("d"));
    const std::unique_ptr<GstElement, void (*)(gpointer)> in(p.element("in"), gst_object_unref);
    ASSERT_TRUE(in && watch.watching());
    ASSERT_TRUE(p.start());
    size_t sent = 0;
    for (int k = 0; k < frames; k++) {
        const size_t end = k + 1 < frames ? r[k + 1].offset - record_length_size : soq.size();
        ASSERT_EQ(push_bytes(in.get(), soq, sent, end), GST_FLOW_OK);
        sent = end;
        // Frame k - 1 is borne out by the head of record k at the latest.
        const auto deadline = std::chrono::steady_clock::now() + stall_limit;
        while (watch.buffers().size() < static_cast<size_t>(k) &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ASSERT_GE(watch.buffers().size(), static_cast<size_t>(k)) << "after record " << k;
    }
    GstFlowReturn ret = GST_FLOW_ERROR;
    g_signal_emit_by_name(in.get(), "end-of-stream", &ret);
    const bus_log &l = p.finish();
    EXPECT_TRUE(l.eos && l.errors.empty() && !l.stalled) << l.all();
    EXPECT_TRUE(l.mentions(l.warnings, "record 1 says 4294967280 bytes")) << l.all();
    const std::vector<demux_watch::out> out = watch.buffers();
    ASSERT_EQ(out.size(), static_cast<size_t>(frames));
    for (int k = 0; k < frames; k++)
        EXPECT_EQ(out[k].size, r[k].length) << "frame " << k;
}

// Counts GLib's criticals and warnings, GStreamer's failed checks among them, while it lives.
class glib_complaints
{
  public:
    glib_complaints() : old_(g_log_set_default_handler(&glib_complaints::handler, this)) {}
    ~glib_complaints()
    {
        g_log_set_default_handler(old_, nullptr);
    }
    glib_complaints(const glib_complaints &) = delete;
    glib_complaints &operator=(const glib_complaints &) = delete;
    int count() const
    {
        return count_;
    }

  private:
    static void handler(const gchar *domain, GLogLevelFlags level, const gchar *message,
                        gpointer self)
    {
        if (level & (G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING))
            static_cast<glib_complaints *>(self)->count_++;
        g_log_default_handler(domain, level, message, nullptr);
    }
    std::atomic<int> count_{0};
    GLogFunc old_;
};

// Gives the frame at offset f the checksum its header now needs.
void rechecksum(std::string &s, size_t f)
{
    auto *p = reinterpret_cast<uint8_t *>(s.data() + f);
    const size_t eoh1 =
        frame_layout::slice_table + sorvane_read32_be(p + frame_layout::slice_table_length);
    sorvane_write32_be(p + eoh1 + 4, sorvane_checksum(p, eoh1));
}

struct timing_case {
    const char *name;
    size_t field; // in the frame header; a ratio's denominator follows its numerator
    uint32_t value;
    bool wide;             // a 32-bit field, else 16-bit
    const char *framerate; // what the caps say
    bool aspect;           // the caps give a pixel aspect ratio
};

std::ostream &operator<<(std::ostream &o, const timing_case &c)
{
    return o << c.name;
}

class InvalidTiming : public GstElements, public testing::WithParamInterface<timing_case>
{
};

// Frame rate and aspect terms that no writer gives and caps cannot hold are taken as unknown,
// with one warning for the stream, no failed check in GStreamer and one caps event; the
// pictures still come out.
TEST_P(InvalidTiming, IsUnknownWithOneWarning)
{
    constexpr int frames = 3;
    const timing_case c = GetParam();
    run_clean(source("Y42B", 256, 32, frames) +
              " ! sorvaneenc ! sorvanemux ! filesink location=" + path("x.soq"));
    std::string soq = slurp(path("x.soq"));
    const std::vector<record> r = records_of(soq);
    ASSERT_EQ(r.size(), static_cast<size_t>(frames));
    for (const record &x : r) {
        auto *field = reinterpret_cast<uint8_t *>(soq.data() + x.offset + c.field);
        if (c.wide)
            sorvane_write32_be(field, c.value);
        else
            sorvane_write16_be(field, static_cast<uint16_t>(c.value));
        rechecksum(soq, x.offset);
    }
    spit(path("x.soq"), soq);

    glib_complaints complaints;
    pipeline p("filesrc location=" + path("x.soq") +
               " ! sorvanedemux name=d ! sorvanedec ! fakesink name=out");
    demux_watch watch(p.element("d"));
    frame_catcher caught(p);
    const bus_log &l = p.run();
    EXPECT_TRUE(l.eos && l.errors.empty() && !l.stalled) << l.all();
    EXPECT_EQ(complaints.count(), 0);
    EXPECT_EQ(std::count_if(l.warnings.begin(), l.warnings.end(),
                            [](const std::string &w) {
                                return w.find("timing fields are invalid") != std::string::npos;
                            }),
              1)
        << l.all();
    EXPECT_EQ(watch.caps_events(), 1);
    GstCaps *caps = gst_caps_from_string(watch.caps().c_str());
    ASSERT_TRUE(caps) << watch.caps();
    const GstStructure *s = gst_caps_get_structure(caps, 0);
    int n = 0, d = 0;
    EXPECT_TRUE(gst_structure_get_fraction(s, "framerate", &n, &d));
    EXPECT_EQ(std::to_string(n) + "/" + std::to_string(d), c.framerate) << watch.caps();
    EXPECT_EQ(gst_structure_has_field(s, "pixel-aspect-ratio"), c.aspect) << watch.caps();
    gst_caps_unref(caps);
    EXPECT_EQ(caught.pictures().size(), static_cast<size_t>(frames));
}

INSTANTIATE_TEST_SUITE_P(
    Header, InvalidTiming,
    testing::Values(
        timing_case{"rate_denominator_0", frame_layout::frame_rate + 4, 0, true, "0/1", true},
        timing_case{"rate_numerator_above_int", frame_layout::frame_rate, 0x80000000u, true, "0/1",
                    true},
        timing_case{"rate_denominator_above_int", frame_layout::frame_rate + 4, 0xffffffffu, true,
                    "0/1", true},
        timing_case{"rate_numerator_0", frame_layout::frame_rate, 0, true, "0/1", true},
        timing_case{"aspect_denominator_0", frame_layout::aspect + 2, 0, false, "25/1", false},
        timing_case{"aspect_numerator_0", frame_layout::aspect, 0, false, "25/1", false}),
    [](const testing::TestParamInfo<timing_case> &i) { return std::string(i.param.name); });

// A frame whose checked header and length field both say it is larger than a buffer can
// hold ends the stream with an error once its header is there, instead of being waited for.
TEST_F(GstElements, FrameTooLargeForABufferIsAnError)
{
    constexpr size_t slices = 32 / 8;
    run_clean(source("Y42B", 256, 32, 1) +
              " ! sorvaneenc ! sorvanemux ! filesink location=" + path("x.soq"));
    std::string soq = slurp(path("x.soq"));
    const std::vector<record> r = records_of(soq);
    ASSERT_EQ(r.size(), 1u);
    auto *frame = reinterpret_cast<uint8_t *>(soq.data() + r[0].offset);
    constexpr uint32_t far = 0xb0000000;
    sorvane_write32_be(frame + frame_layout::slice_offset(slices - 1), far);
    rechecksum(soq, r[0].offset);
    set_length(soq, r[0],
               frame_layout::payload(slices) + far +
                   sorvane_read32_be(frame + frame_layout::slice_size(slices - 1)));

    pipeline p("appsrc name=in format=bytes caps=video/x-soq ! sorvanedemux ! fakesink");
    const std::unique_ptr<GstElement, void (*)(gpointer)> in(p.element("in"), gst_object_unref);
    ASSERT_TRUE(in && p.start());
    ASSERT_EQ(push_bytes(in.get(), soq, 0, soq.size()), GST_FLOW_OK);
    const bus_log &l = p.finish();
    EXPECT_FALSE(l.eos || l.stalled) << l.all();
    EXPECT_TRUE(l.mentions(l.errors, "A frame is too large to hand on.")) << l.all();
}

class JunkRun : public GstElements, public testing::WithParamInterface<const char *>
{
};

// A run of junk between records is one warning that counts all of it, however the bytes
// arrive.
TEST_P(JunkRun, IsReportedOnce)
{
    run_clean(source("Y42B", 256, 32, damage_frames) +
              " ! sorvaneenc ! sorvanemux ! filesink location=" + path("x.soq"));
    std::string soq = slurp(path("x.soq"));
    const std::vector<record> r = records_of(soq);
    ASSERT_EQ(r.size(), static_cast<size_t>(damage_frames));
    soq.insert(r[2].offset - record_length_size, std::string(200, 'x'));
    spit(path("x.soq"), soq);
    pipeline p(with_file(GetParam(), path("x.soq")) +
               " ! sorvanedemux ! sorvanedec ! fakesink name=out");
    frame_catcher caught(p);
    const bus_log &l = p.run();
    EXPECT_TRUE(l.eos && l.errors.empty() && !l.stalled) << l.all();
    ASSERT_EQ(l.warnings.size(), 1u) << l.all();
    EXPECT_TRUE(
        l.mentions(l.warnings, "200 bytes that hold no record were skipped before record 2"))
        << l.all();
    EXPECT_EQ(caught.pictures().size(), static_cast<size_t>(damage_frames));
}

INSTANTIATE_TEST_SUITE_P(Container, JunkRun,
                         testing::Values("filesrc location=FILE",
                                         "filesrc location=FILE blocksize=7 ! queue"),
                         [](const testing::TestParamInfo<const char *> &i) {
                             return std::string(i.index ? "pushed_in_pieces" : "pulled");
                         });

} // namespace

#if defined(__SANITIZE_THREAD__)
// GLib and GStreamer are not instrumented: their allocations and frees, made on one thread
// and another under locks the sanitizer cannot see, would read as races. The plugin, the
// library and this program stay checked.
extern "C" const char *__tsan_default_options()
{
    return "ignore_noninstrumented_modules=1";
}
#endif

#if defined(__SANITIZE_ADDRESS__)
// GLib keeps its quark names in one array, which it replaces by a larger copy every 2048
// quarks and never frees, on purpose, so that lookups need no lock. Once a process has made
// more quarks than that (how many depends on GLib's version and the plugins in the
// registry), LeakSanitizer reports the first array, made in GLib's load-time constructor,
// and the fast unwinder sees no caller of g_malloc by which to suppress it. So the array is
// found here through GLib's pointer to it and marked as no leak while it is the current one,
// at start-up and after every test (a test making 2048 quarks itself would still show one).
// Nothing else is hidden: leaks of what the plugin makes are still reported.
class quark_arrays : public testing::EmptyTestEventListener
{
  public:
    quark_arrays()
    {
        dl_iterate_phdr(find_pointer, &pointer_);
        if (!pointer_)
            fprintf(stderr, "note: GLib's quark array not found; its growth may read as a leak\n");
        keep();
    }
    void OnTestEnd(const testing::TestInfo &) override
    {
        keep();
    }
    void keep() const
    {
        if (pointer_)
            __lsan_ignore_object(*pointer_);
    }

  private:
    static constexpr GQuark checked = 8;

    // The array starts a heap block and holds, past a null first entry, each quark's name.
    static bool is_quark_array(void *const *array)
    {
        if (!__sanitizer_get_ownership(array) ||
            __sanitizer_get_allocated_size(array) <= checked * sizeof(void *) || array[0])
            return false;
        for (GQuark q = 1; q <= checked; q++)
            if (!array[q] || array[q] != g_quark_to_string(q))
                return false;
        return true;
    }
    static int find_pointer(dl_phdr_info *info, size_t, void *out)
    {
        if (!strstr(info->dlpi_name, "/libglib-2.0.so"))
            return 0;
        for (int i = 0; i < info->dlpi_phnum; i++) {
            const ElfW(Phdr) &ph = info->dlpi_phdr[i];
            if (ph.p_type != PT_LOAD || !(ph.p_flags & PF_W))
                continue;
            auto word = reinterpret_cast<void **const *>(info->dlpi_addr + ph.p_vaddr);
            for (size_t w = 0; w < ph.p_memsz / sizeof(void *); w++)
                if (is_quark_array(word[w])) {
                    *static_cast<void **const **>(out) = &word[w];
                    return 1;
                }
        }
        return 1;
    }

    void **const *pointer_ = nullptr;
};
#endif

int main(int argc, char **argv)
{
    testing::InitGoogleTest(&argc, argv);
    if (testing::GTEST_FLAG(list_tests))
        return RUN_ALL_TESTS();
#if defined(__SANITIZE_ADDRESS__)
    auto *arrays = new quark_arrays;
    testing::UnitTest::GetInstance()->listeners().Append(arrays);
#endif
    // A registry of the build's own, which the plugin under test stays out of, and only the
    // plugins the tests use, so that other plugins installed cannot change what they find.
    setenv("GST_REGISTRY", SORVANE_GST_REGISTRY, 1);
    setenv("GST_PLUGIN_LOADING_WHITELIST", SORVANE_GST_TEST_PLUGINS, 1);
    unsetenv("GST_PLUGIN_PATH");
    gst_init(&argc, &argv);
#if defined(__SANITIZE_ADDRESS__)
    arrays->keep();
#endif
    // The plugin under test is loaded from its file, so that it runs in this process with
    // whatever sanitizer the process has, not in GStreamer's plugin scanner.
    GError *err = nullptr;
    GstPlugin *plugin = gst_plugin_load_file(SORVANE_GST_PLUGIN, &err);
    if (!plugin) {
        fprintf(stderr, "cannot load %s: %s\n", SORVANE_GST_PLUGIN, err ? err->message : "");
        return 1;
    }
    gst_object_unref(plugin);
    const int status = RUN_ALL_TESTS();
    gst_deinit();
    return status;
}
