/**
 * SECTION:element-sorvaneenc
 * @title: sorvaneenc
 *
 * Codes every raw picture on its own into one sorvane frame, a sync point that decodes
 * without any other, within a byte budget: a fraction of the raw frame (#GstSorvaneEnc:rate)
 * or a frame's share of a bit rate (#GstSorvaneEnc:bitrate). Both may change while the
 * pipeline plays and apply from the next frame on. Each picture is coded on worker threads
 * while the streaming thread waits, so the encoder holds no frame and reports no latency.
 *
 * It takes planar Y'CbCr 4:2:0, 4:2:2 and 4:4:4 of 8, 10 and 12 bits (4:2:0 coded as 4:2:2
 * frames that say so, which decode back to 4:2:0), planar RGB of 8 and 10 bits,
 * v210, UYVY, YUY2, NV12, P010_10LE and RGBA (taken apart into the planar layouts of their
 * sampling and depth), and packed BGRx and RGB10A2_LE (whose alpha bits are not coded, nor
 * RGBA's), in any size up to
 * 16384x16384 (a width that the precinct does not divide is coded padded, and decoded to
 * its own size). The frames carry their own size, layout, frame rate and aspect ratio, and
 * the caps say what they decode to.
 *
 * ## Example launch line
 * |[
 * gst-launch-1.0 videotestsrc num-buffers=25 \
 *   ! video/x-raw,format=I422_10LE,width=1280,height=720,framerate=25/1 \
 *   ! sorvaneenc rate=0.25 ! sorvanemux ! filesink location=video.soq
 * ]| Codes a second of 10-bit 4:2:2 video into a quarter of its raw size, in a SOQ file
 * that `sorvane decode` reads.
 * |[
 * gst-launch-1.0 videotestsrc is-live=true num-buffers=50 \
 *   ! video/x-raw,format=I422_10LE,width=1920,height=1080,framerate=50/1 \
 *   ! sorvaneenc bitrate=500000 ! rtpgstpay config-interval=1 \
 *   ! udpsink host=127.0.0.1 port=5004
 * ]| Sends 500 Mbit/s over RTP, GStreamer's own payload carrying the frames and their caps.
 */
// sorvaneenc: every raw picture into one self-contained coded frame, coded while the
// streaming thread waits, so that the element holds no frames.
#include <gst/video/gstvideoencoder.h>

#include <cinttypes>
#include <cstring>
#include <mutex>

#include "elements.h"
#include "layouts.h"
#include "sorvane/sorvane_format_encoder.h"

// Wraps the sorvane encoder library as a GStreamer video encoder that gives every frame of a
// format the same byte budget. Properties only fill a settings struct; enc_set_format copies it,
// works out the budget, opens the codec and announces the output caps. enc_handle_frame, which
// needs a format first, codes each picture into a buffer of the budget's size, trims it and
// finishes it. Settings and codec each have their own mutex, and the two are not held together.
// enc_stop closes the codec, so the next stream must set a format again.
GST_DEBUG_CATEGORY_STATIC(sorvane_enc_debug);
#define GST_CAT_DEFAULT sorvane_enc_debug

namespace
{

// The library's defaults, as the program's, so that the element's frames match
// `sorvane encode`'s.
constexpr double default_rate = SORVANE_FORMAT_ENCODER_DEFAULT_RATE;
const sorvane_format_encoder_options &defaults()
{
    static const sorvane_format_encoder_options o = sorvane_format_encoder_options_default();
    return o;
}

// What a frame's budget is made of; unlike the other settings it may change between any
// two frames.
struct budget_terms {
    unsigned bitrate = 0; // kbit/s; 0 leaves the budget to the rate
    double rate = default_rate;
    bool by_bitrate = false; // whichever of the two was set last decides
    bool given = false;      // rate or bitrate was set
};

struct settings {
    budget_terms budget;
    unsigned slice_height = defaults().slice_height, precinct = defaults().precinct_samples,
             decompositions = defaults().decomposition_levels, filter = defaults().filter,
             threads = 0;
    sorvane_format_encoder_tune tune = SORVANE_FORMAT_ENCODER_TUNE_DEFAULT;
    bool fixed_slice_budgets = false;
};

struct coder {
    sorvane_format_encoder_t enc = nullptr;
    GstVideoInfo info;
    sorvane_format_format format = SORVANE_FMT_UNKNOWN;
    unsigned planes = 0;
    // A layout taken apart first, into these planes made when the caps are set.
    sorvane_gst::unpack from = sorvane_gst::unpack::none;
    sorvane_gst::staged_planes staged;
    size_t header = 0; // bytes of each frame's header
    size_t budget = 0; // the last frame's
    size_t least = 0;  // with neither rate nor bitrate set: the fewest bytes a frame codes in
    uint64_t frames = 0;

    // Runs before each new codec, on stop and at finalisation, so enc may be null here. Clearing
    // it afterwards keeps a second call from freeing the same codec again.
    void reset()
    {
        sorvane_format_encoder_free(enc);
        enc = nullptr;
        frames = 0;
    }
};

// The mutexes make the hand-over between the application's and the streaming thread
// explicit, whatever locks GStreamer itself takes around the calls.
struct state {
    std::mutex settings_lock;
    settings s;
    std::mutex coder_lock;
    coder c;
};

} // namespace

// parent must stay the first member, because GObject casts the same pointer between the instance
// and its base type.
struct GstSorvaneEnc {
    GstVideoEncoder parent;
    state *st;
};

struct GstSorvaneEncClass {
    GstVideoEncoderClass parent_class;
};

G_DEFINE_TYPE(GstSorvaneEnc, gst_sorvane_enc, GST_TYPE_VIDEO_ENCODER)

namespace
{

enum {
    PROP_0,
    PROP_BITRATE,
    PROP_RATE,
    PROP_SLICE_HEIGHT,
    PROP_PRECINCT,
    PROP_DECOMPOSITIONS,
    PROP_FILTER,
    PROP_THREADS,
    PROP_TUNE,
    PROP_FIXED_SLICE_BUDGETS,
};

GType tune_get_type()
{
    static GType type = 0;
    static const GEnumValue values[] = {
        {SORVANE_FORMAT_ENCODER_TUNE_DEFAULT, "Equal shares of the budget per slice", "default"},
        {SORVANE_FORMAT_ENCODER_TUNE_PSNR, "Frame-wide quantisation for the lowest error", "psnr"},
        {SORVANE_FORMAT_ENCODER_TUNE_PSNR_FAST,
         "Frame-wide quantisation, clipping luma precincts only", "psnr-fast"},
        {0, nullptr, nullptr},
    };
    if (g_once_init_enter(&type))
        g_once_init_leave(&type, g_enum_register_static("GstSorvaneEncTune", values));
    return type;
}

GstStaticPadTemplate sink_template = GST_STATIC_PAD_TEMPLATE(
    "sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS(SORVANE_GST_ENCODER_CAPS));
GstStaticPadTemplate src_template = GST_STATIC_PAD_TEMPLATE(
    "src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS(SORVANE_GST_CODED_CAPS));

GstSorvaneEnc *self_of(gpointer p)
{
    return reinterpret_cast<GstSorvaneEnc *>(p);
}

void set_property(GObject *object, guint id, const GValue *value, GParamSpec *pspec)
{
    GstSorvaneEnc *self = self_of(object);
    std::lock_guard<std::mutex> lock(self->st->settings_lock);
    settings &s = self->st->s;
    switch (id) {
    case PROP_BITRATE:
        s.budget.bitrate = g_value_get_uint(value);
        s.budget.by_bitrate = s.budget.bitrate != 0;
        s.budget.given = true;
        break;
    case PROP_RATE:
        s.budget.rate = g_value_get_double(value);
        s.budget.by_bitrate = false;
        s.budget.given = true;
        break;
    case PROP_SLICE_HEIGHT:
        s.slice_height = g_value_get_uint(value);
        break;
    case PROP_PRECINCT:
        s.precinct = g_value_get_uint(value);
        break;
    case PROP_DECOMPOSITIONS:
        s.decompositions = g_value_get_uint(value);
        break;
    case PROP_FILTER:
        s.filter = g_value_get_uint(value);
        break;
    case PROP_THREADS:
        s.threads = g_value_get_uint(value);
        break;
    case PROP_TUNE:
        s.tune = static_cast<sorvane_format_encoder_tune>(g_value_get_enum(value));
        break;
    case PROP_FIXED_SLICE_BUDGETS:
        s.fixed_slice_budgets = g_value_get_boolean(value);
        break;
    default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    }
}

void get_property(GObject *object, guint id, GValue *value, GParamSpec *pspec)
{
    GstSorvaneEnc *self = self_of(object);
    std::lock_guard<std::mutex> lock(self->st->settings_lock);
    const settings &s = self->st->s;
    switch (id) {
    case PROP_BITRATE:
        g_value_set_uint(value, s.budget.bitrate);
        break;
    case PROP_RATE:
        g_value_set_double(value, s.budget.rate);
        break;
    case PROP_SLICE_HEIGHT:
        g_value_set_uint(value, s.slice_height);
        break;
    case PROP_PRECINCT:
        g_value_set_uint(value, s.precinct);
        break;
    case PROP_DECOMPOSITIONS:
        g_value_set_uint(value, s.decompositions);
        break;
    case PROP_FILTER:
        g_value_set_uint(value, s.filter);
        break;
    case PROP_THREADS:
        g_value_set_uint(value, s.threads);
        break;
    case PROP_TUNE:
        g_value_set_enum(value, s.tune);
        break;
    case PROP_FIXED_SLICE_BUDGETS:
        g_value_set_boolean(value, s.fixed_slice_budgets);
        break;
    default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    }
}

// The frame's byte budget as `sorvane encode` computes it from -r, or from the bit rate
// and the frame rate, for pictures of info coded as fmt in frames whose header takes
// header bytes; 0 after an error message.
// The bytes a frame the terms ask for; -1 for a bit rate without the caps' frame rate.
double asked_budget(const budget_terms &s, const GstVideoInfo &info, sorvane_format_format fmt)
{
    const uint64_t w = GST_VIDEO_INFO_WIDTH(&info), h = GST_VIDEO_INFO_HEIGHT(&info);
    if (s.by_bitrate) {
        if (GST_VIDEO_INFO_FPS_N(&info) <= 0 || GST_VIDEO_INFO_FPS_D(&info) <= 0)
            return -1;
        return static_cast<double>(s.bitrate) * 1000.0 / 8.0 * GST_VIDEO_INFO_FPS_D(&info) /
               GST_VIDEO_INFO_FPS_N(&info);
    }
    // Samples per pixel, in halves: 6 for 4:4:4, 4 for 4:2:2, 3 for 4:2:0.
    const uint64_t halves =
        sorvane_format_to_subsample(fmt) ? (sorvane_format_to_vertical_subsample(fmt) ? 3 : 4) : 6;
    const uint64_t raw = (w * h * sorvane_format_to_bits(fmt) * halves) >> 4;
    return static_cast<double>(raw) * s.rate;
}

size_t frame_budget(GstSorvaneEnc *self, const budget_terms &s, const GstVideoInfo &info,
                    sorvane_format_format fmt, uint64_t header, size_t least)
{
    double budget = asked_budget(s, info, fmt);
    if (budget < 0) {
        GST_ELEMENT_ERROR(self, CORE, NEGOTIATION, ("A bit rate needs a frame rate."),
                          ("the caps have no frame rate; set rate instead of bitrate"));
        return 0;
    }
    if (!s.given && budget < static_cast<double>(least))
        budget = static_cast<double>(least);
    // Frame lengths travel as 32-bit numbers, and the header comes before the slices.
    if (budget >= 4294967296.0 || budget <= static_cast<double>(header)) {
        GST_ELEMENT_ERROR(self, LIBRARY, SETTINGS, ("Frame budget out of range."),
                          ("%.0f bytes per frame: a frame needs more than %" PRIu64
                           " bytes and at most 4 GiB",
                           budget, header));
        return 0;
    }
    return static_cast<size_t>(budget);
}

gboolean enc_set_format(GstVideoEncoder *encoder, GstVideoCodecState *input)
{
    GstSorvaneEnc *self = self_of(encoder);
    settings s;
    {
        std::lock_guard<std::mutex> lock(self->st->settings_lock);
        s = self->st->s;
    }
    const GstVideoInfo &info = input->info;
    const sorvane_gst::layout *l = sorvane_gst::layout_of(GST_VIDEO_INFO_FORMAT(&info));
    if (!l) {
        GST_ELEMENT_ERROR(self, CORE, NEGOTIATION, ("The codec does not code this layout."),
                          ("format %s", gst_video_format_to_string(GST_VIDEO_INFO_FORMAT(&info))));
        return FALSE;
    }
    const GstVideoColorMatrix matrix = info.colorimetry.matrix;
    const sorvane_format_format fmt = sorvane_gst::codec_format_of(*l, matrix);
    if (sorvane_gst::colorimetry_of(fmt) && matrix != GST_VIDEO_COLOR_MATRIX_BT601 &&
        matrix != GST_VIDEO_COLOR_MATRIX_BT709 && matrix != GST_VIDEO_COLOR_MATRIX_UNKNOWN) {
        gchar *c = gst_video_colorimetry_to_string(&info.colorimetry);
        GST_ELEMENT_WARNING(self, STREAM, FORMAT, ("Colour matrix carried as BT.709."),
                            ("frames label BT.601 or BT.709 only; the caps say %s", c));
        g_free(c);
    }
    sorvane_format_encoder_options o = {};
    o.format = fmt;
    o.width = GST_VIDEO_INFO_WIDTH(&info);
    o.height = GST_VIDEO_INFO_HEIGHT(&info);
    o.precinct_samples = s.precinct;
    o.decomposition_levels = s.decompositions;
    o.slice_height = s.slice_height;
    o.threads = s.threads ? s.threads : g_get_num_processors();
    // Zero terms are written as the codec's defaults, as the program writes them.
    if (GST_VIDEO_INFO_FPS_N(&info) > 0 && GST_VIDEO_INFO_FPS_D(&info) > 0)
        o.frame_rate = {static_cast<uint32_t>(GST_VIDEO_INFO_FPS_N(&info)),
                        static_cast<uint32_t>(GST_VIDEO_INFO_FPS_D(&info))};
    if (GST_VIDEO_INFO_PAR_N(&info) > 0 && GST_VIDEO_INFO_PAR_D(&info) > 0)
        o.sample_aspect_ratio = {static_cast<uint32_t>(GST_VIDEO_INFO_PAR_N(&info)),
                                 static_cast<uint32_t>(GST_VIDEO_INFO_PAR_D(&info))};
    o.rate_control = SORVANE_ENCODER_RATE_ALLOCATION_CBR;
    o.filter = s.filter;
    // Checked here too, so that settings that cannot work fail negotiation.
    const size_t header = sorvane_format_encoder_header_size(&o);
    const sorvane_format_encoder_tuning tuning = {s.tune, s.fixed_slice_budgets};
    size_t least = 0;
    if (!s.budget.given) {
        const double asked = asked_budget(s.budget, info, fmt);
        if (asked >= 0 && asked < 4294967296.0) {
            const size_t budget = static_cast<size_t>(asked);
            // Far above a header and its slices' least, the budget is taken as it is.
            const size_t slices = (size_t{o.height} + o.slice_height - 1) / o.slice_height;
            if (budget <= header + slices * 4096)
                least = sorvane_format_encoder_least_frame_size(&o, &tuning,
                                                                SORVANE_FORMAT_CHROMA_CENTER);
            if (least > budget)
                GST_ELEMENT_WARNING(self, LIBRARY, SETTINGS,
                                    ("The default rate is too low for this picture size."),
                                    ("%ux%u: %zu bytes a frame code nothing; each frame gets %zu, "
                                     "the fewest that code it (set rate or bitrate to choose)",
                                     o.width, o.height, budget, least));
        }
    }
    const size_t budget = frame_budget(self, s.budget, info, fmt, header, least);
    if (!budget)
        return FALSE;
    sorvane_format_encoder_t enc = sorvane_format_encoder_new(&o);
    if (!enc || !sorvane_format_encoder_set_tuning(enc, &tuning)) {
        sorvane_format_encoder_free(enc);
        GST_ELEMENT_ERROR(self, LIBRARY, SETTINGS, ("The codec refused the settings."),
                          ("%ux%u %s, slice-height %u, precinct %u, decompositions %u, filter %u "
                           "(the codec's log says why)",
                           o.width, o.height, gst_video_format_to_string(l->video), o.slice_height,
                           o.precinct_samples, o.decomposition_levels, o.filter));
        return FALSE;
    }

    {
        std::lock_guard<std::mutex> lock(self->st->coder_lock);
        coder &c = self->st->c;
        c.reset();
        c.enc = enc;
        c.info = info;
        c.format = fmt;
        c.header = header;
        c.from = l->from;
        // The planar layout's planes, made once for the caps.
        if (l->from != sorvane_gst::unpack::none)
            c.staged.make(fmt, o.width, o.height);
        c.planes = sorvane_format_to_components(fmt);
        c.budget = budget;
        c.least = least;
    }
    GST_INFO_OBJECT(self, "coding %ux%u %s in %zu bytes per frame", o.width, o.height,
                    gst_video_format_to_string(l->video), budget);

    GstCaps *caps = sorvane_gst::coded_caps(
        fmt, o.width, o.height, GST_VIDEO_INFO_FPS_N(&info), GST_VIDEO_INFO_FPS_D(&info),
        GST_VIDEO_INFO_PAR_N(&info), GST_VIDEO_INFO_PAR_D(&info));
    GstVideoCodecState *out = gst_video_encoder_set_output_state(encoder, caps, input);
    gst_video_codec_state_unref(out);
    // Each frame is finished before the next is taken.
    gst_video_encoder_set_latency(encoder, 0, 0);
    return gst_video_encoder_negotiate(encoder);
}

// Codes the frame's picture into its output buffer; the coded size, or 0 after an error
// message.
size_t code(GstSorvaneEnc *self, coder &c, GstVideoCodecFrame *frame, size_t budget)
{
    GstVideoFrame in;
    // Mapped for reading; taking it apart writes only the staged planes.
    if (!gst_video_frame_map(&in, &c.info, frame->input_buffer, GST_MAP_READ)) {
        GST_ELEMENT_ERROR(self, STREAM, ENCODE, ("Cannot read the picture."), (nullptr));
        return 0;
    }
    GstMapInfo out;
    if (!gst_buffer_map(frame->output_buffer, &out, GST_MAP_WRITE)) {
        gst_video_frame_unmap(&in);
        GST_ELEMENT_ERROR(self, STREAM, ENCODE, ("Cannot write the frame."), (nullptr));
        return 0;
    }
    const uint8_t *planes[3] = {};
    size_t strides[3] = {};
    if (c.from == sorvane_gst::unpack::none) {
        for (unsigned p = 0; p < c.planes; p++) {
            planes[p] = static_cast<const uint8_t *>(GST_VIDEO_FRAME_PLANE_DATA(&in, p));
            strides[p] = GST_VIDEO_FRAME_PLANE_STRIDE(&in, p);
        }
    } else {
        sorvane_gst::convert_staged(c.from, true, in, c.staged, GST_VIDEO_INFO_WIDTH(&c.info),
                                    static_cast<unsigned>(GST_VIDEO_INFO_HEIGHT(&c.info)));
        for (unsigned p = 0; p < 3; p++) {
            planes[p] = c.staged.data[p].data();
            strides[p] = c.staged.stride[p];
        }
    }
    const size_t size =
        sorvane_format_encoder_process_frame(c.enc, planes, strides, out.data, budget);
    gst_buffer_unmap(frame->output_buffer, &out);
    gst_video_frame_unmap(&in);
    const uint64_t number = c.frames++;
    if (!size)
        GST_ELEMENT_ERROR(self, STREAM, ENCODE, ("A frame does not fit its budget."),
                          ("frame %" PRIu64 ": a slice does not fit its share of the budget; "
                           "raise the rate or the bit rate",
                           number));
    return size;
}

GstFlowReturn enc_handle_frame(GstVideoEncoder *encoder, GstVideoCodecFrame *frame)
{
    GstSorvaneEnc *self = self_of(encoder);
    // The budget's terms may have changed while playing; each frame takes them as they are.
    budget_terms terms;
    {
        std::lock_guard<std::mutex> lock(self->st->settings_lock);
        terms = self->st->s.budget;
    }
    std::unique_lock<std::mutex> lock(self->st->coder_lock);
    coder &c = self->st->c;
    GstFlowReturn ret = GST_FLOW_ERROR;
    size_t size = 0;
    if (!c.enc) {
        GST_ELEMENT_ERROR(self, CORE, NEGOTIATION, ("No format before the first frame."),
                          (nullptr));
        ret = GST_FLOW_NOT_NEGOTIATED;
    } else if (const size_t budget =
                   frame_budget(self, terms, c.info, c.format, c.header, c.least)) {
        if (budget != c.budget)
            GST_INFO_OBJECT(self, "frame %" PRIu64 " on: %zu bytes per frame", c.frames, budget);
        c.budget = budget;
        ret = gst_video_encoder_allocate_output_frame(encoder, frame, budget);
        if (ret == GST_FLOW_OK) {
            size = code(self, c, frame, budget);
            if (!size)
                ret = GST_FLOW_ERROR;
        }
    }
    lock.unlock();
    if (ret != GST_FLOW_OK) {
        // A frame finished without output is dropped; nothing half-coded goes on.
        gst_clear_buffer(&frame->output_buffer);
        gst_video_encoder_finish_frame(encoder, frame);
        return ret;
    }
    gst_buffer_resize(frame->output_buffer, 0, size);
    GST_VIDEO_CODEC_FRAME_SET_SYNC_POINT(frame);
    return gst_video_encoder_finish_frame(encoder, frame);
}

gboolean enc_stop(GstVideoEncoder *encoder)
{
    GstSorvaneEnc *self = self_of(encoder);
    std::lock_guard<std::mutex> lock(self->st->coder_lock);
    self->st->c.reset();
    return TRUE;
}

// Offers the video meta to upstream and leaves the rest of the answer to the base class.
gboolean enc_propose_allocation(GstVideoEncoder *encoder, GstQuery *query)
{
    // Strides and plane offsets come from the video meta, so any upstream layout is read.
    gst_query_add_allocation_meta(query, GST_VIDEO_META_API_TYPE, nullptr);
    return GST_VIDEO_ENCODER_CLASS(gst_sorvane_enc_parent_class)
        ->propose_allocation(encoder, query);
}

// The codec is freed here in case stop has not run. The parent's finalize comes last, since it
// ends the instance.
void enc_finalize(GObject *object)
{
    GstSorvaneEnc *self = self_of(object);
    self->st->c.reset();
    delete self->st;
    G_OBJECT_CLASS(gst_sorvane_enc_parent_class)->finalize(object);
}

constexpr GParamFlags prop_flags =
    static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_READY);
// The budget's terms are read again for every frame.
constexpr GParamFlags playing_prop_flags = static_cast<GParamFlags>(
    G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_PLAYING);

} // namespace

static void gst_sorvane_enc_class_init(GstSorvaneEncClass *klass)
{
    GObjectClass *object = G_OBJECT_CLASS(klass);
    GstElementClass *element = GST_ELEMENT_CLASS(klass);
    GstVideoEncoderClass *encoder = GST_VIDEO_ENCODER_CLASS(klass);
    GST_DEBUG_CATEGORY_INIT(sorvane_enc_debug, "sorvaneenc", 0, "sorvane video encoder");

    object->set_property = set_property;
    object->get_property = get_property;
    object->finalize = enc_finalize;
    g_object_class_install_property(
        object, PROP_BITRATE,
        g_param_spec_uint("bitrate", "Bit rate",
                          "Bit rate in kbit/s, with the frame rate the per-frame budget (0: use "
                          "rate; whichever of bitrate and rate is set last decides; applies "
                          "from the next frame on)",
                          0, G_MAXUINT, 0, playing_prop_flags));
    g_object_class_install_property(
        object, PROP_RATE,
        g_param_spec_double("rate", "Rate",
                            "Per-frame budget as a fraction of the raw frame at its bit depth "
                            "(applies from the next frame on)",
                            0.0, 64.0, default_rate, playing_prop_flags));
    g_object_class_install_property(object, PROP_SLICE_HEIGHT,
                                    g_param_spec_uint("slice-height", "Slice height",
                                                      "Lines per slice: 1, 2, 4, 8 or 16", 1, 16,
                                                      defaults().slice_height, prop_flags));
    g_object_class_install_property(
        object, PROP_PRECINCT,
        g_param_spec_uint(
            "precinct", "Precinct",
            "Luma samples per precinct, a power of two (a width it does not divide is padded)", 1,
            G_MAXUINT, defaults().precinct_samples, prop_flags));
    g_object_class_install_property(object, PROP_DECOMPOSITIONS,
                                    g_param_spec_uint("decompositions", "Decompositions",
                                                      "Wavelet decomposition levels", 1, 7,
                                                      defaults().decomposition_levels, prop_flags));
    g_object_class_install_property(
        object, PROP_FILTER,
        g_param_spec_uint("filter", "Filter",
                          "Slice-boundary filter level (0: none; capped by the slice height)", 0, 3,
                          0, prop_flags));
    g_object_class_install_property(
        object, PROP_THREADS,
        g_param_spec_uint("threads", "Threads",
                          "Worker threads (0: one per core); frames of the default tuning "
                          "depend on it",
                          0, 1024, 0, prop_flags));
    g_object_class_install_property(
        object, PROP_TUNE,
        g_param_spec_enum("tune", "Tune", "How the budget is shared and quantisation chosen",
                          tune_get_type(), SORVANE_FORMAT_ENCODER_TUNE_DEFAULT, prop_flags));
    g_object_class_install_property(
        object, PROP_FIXED_SLICE_BUDGETS,
        g_param_spec_boolean("fixed-slice-budgets", "Fixed slice budgets",
                             "With tune=psnr, every slice keeps an equal share of the budget",
                             FALSE, prop_flags));

    gst_element_class_add_static_pad_template(element, &sink_template);
    gst_element_class_add_static_pad_template(element, &src_template);
    gst_element_class_set_static_metadata(
        element, "Sorvane video encoder", "Codec/Encoder/Video",
        "Codes every picture on its own as a sorvane frame, within a byte budget that rate or "
        "bitrate set, also while playing (the alpha bits of packed RGB are not coded)",
        "The sorvane developers");

    encoder->set_format = enc_set_format;
    encoder->handle_frame = enc_handle_frame;
    encoder->stop = enc_stop;
    encoder->propose_allocation = enc_propose_allocation;
    gst_type_mark_as_plugin_api(tune_get_type(), static_cast<GstPluginAPIFlags>(0));
}

static void gst_sorvane_enc_init(GstSorvaneEnc *self)
{
    // GObject runs no constructors on the instance, so new is what applies the initial values of
    // settings and coder; enc_finalize holds the matching delete.
    self->st = new state;
}
