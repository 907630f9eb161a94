/**
 * SECTION:element-sorvanedec
 * @title: sorvanedec
 *
 * Decodes sorvane frames, one per buffer, into pictures of the layout they were coded from
 * (RGB as planar GBR of its depth), on worker threads. Caps that name the decoded layout let
 * downstream negotiate before the first frame; otherwise the first frame says it.
 *
 * Damage does not stop the stream. A frame with damaged slices is still shown, those slices
 * at mid level, with a warning that counts them. A frame whose header is damaged is dropped:
 * a decoding error as #GstVideoDecoder:max-errors counts them, a warning within the number
 * allowed in a row and an error past it.
 *
 * ## Example launch line
 * |[
 * gst-launch-1.0 filesrc location=video.soq ! sorvanedemux ! sorvanedec \
 *   ! filesink location=video.yuv
 * ]| Decodes a SOQ file into raw pictures, as `sorvane decode` does.
 * |[
 * gst-launch-1.0 filesrc location=video.soq ! sorvanedemux ! sorvanedec max-errors=0 \
 *   ! fakesink
 * ]| Checks that every frame of a file decodes: the pipeline ends with an error at the first
 * frame that cannot be.
 */
// sorvanedec: coded frames back into pictures of the layout they were coded from, on the
// frame decoder's worker threads. Damage is reported on the bus; only frames dropped, more
// in a row than max-errors, stop the stream.
#include <gst/video/gstvideodecoder.h>

#include <cstring>
#include <mutex>

#include "elements.h"
#include "layouts.h"
#include "sorvane/sorvane_format_decoder.h"

GST_DEBUG_CATEGORY_STATIC(sorvane_dec_debug);
#define GST_CAT_DEFAULT sorvane_dec_debug

namespace
{

// What the output caps were made from.
struct picture {
    // Points into the constant table of layouts, so comparing addresses is enough. Null marks a
    // picture not yet configured, which equals no real one.
    const sorvane_gst::layout *layout = nullptr;
    int width = 0, height = 0;
    // Null for RGB. Strings are compared by content, and null equals only null.
    const char *colorimetry = nullptr;

    bool operator==(const picture &o) const
    {
        return layout == o.layout && width == o.width && height == o.height &&
               (colorimetry == o.colorimetry ||
                (colorimetry && o.colorimetry && std::strcmp(colorimetry, o.colorimetry) == 0));
    }
};

struct coder {
    sorvane_format_decoder_t dec = nullptr;
    sorvane_format_format requested = SORVANE_FMT_UNKNOWN;
    GstVideoCodecState *input = nullptr;
    picture out;
    // The layout downstream takes instead of out's, whose planes are decoded into the staged
    // ones, made when the caps are set, and put together from there; or null.
    const sorvane_gst::layout *packed = nullptr;
    sorvane_gst::staged_planes staged;

    void reset()
    {
        sorvane_format_decoder_free(dec);
        dec = nullptr;
        requested = SORVANE_FMT_UNKNOWN;
        if (input)
            gst_video_codec_state_unref(input);
        input = nullptr;
        out = picture();
        packed = nullptr;
    }
};

// Explicit locks for the hand-over between the application's and the streaming thread.
struct state {
    // Guards threads alone, so setting the property never waits for a frame in progress. decode
    // takes it while holding coder_lock; taking the two in the opposite order elsewhere could
    // deadlock.
    std::mutex settings_lock;
    unsigned threads = 0;
    // Guards c and is held for a whole decode, including the push downstream. It is not recursive,
    // so code reached from decode must not lock it again.
    std::mutex coder_lock;
    coder c;
};

} // namespace

struct GstSorvaneDec {
    // Must stay the first member, because GObject casts treat a pointer to the instance as a
    // pointer to its parent.
    GstVideoDecoder parent;
    // Kept on the heap because GObject allocates instances without running C++ constructors, which
    // the mutexes and the coder need.
    state *st;
};

struct GstSorvaneDecClass {
    GstVideoDecoderClass parent_class;
};

// Generates gst_sorvane_dec_get_type and the parent class pointer that dec_finalize uses, and
// expects the class_init and init functions below under exactly these names.
G_DEFINE_TYPE(GstSorvaneDec, gst_sorvane_dec, GST_TYPE_VIDEO_DECODER)

namespace
{

// GObject reserves property id 0, so real ids start at 1.
enum { PROP_0, PROP_THREADS };

GstStaticPadTemplate sink_template = GST_STATIC_PAD_TEMPLATE(
    "sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS(SORVANE_GST_CODED_CAPS));
GstStaticPadTemplate src_template = GST_STATIC_PAD_TEMPLATE(
    "src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS(SORVANE_GST_DECODER_CAPS));

GstSorvaneDec *self_of(gpointer p)
{
    return reinterpret_cast<GstSorvaneDec *>(p);
}

// The new count is only stored here. decode reads it when it creates a decoder, so an existing one
// keeps its threads.
void set_property(GObject *object, guint id, const GValue *value, GParamSpec *pspec)
{
    GstSorvaneDec *self = self_of(object);
    std::lock_guard<std::mutex> lock(self->st->settings_lock);
    if (id == PROP_THREADS)
        self->st->threads = g_value_get_uint(value);
    else
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
}

void get_property(GObject *object, guint id, GValue *value, GParamSpec *pspec)
{
    GstSorvaneDec *self = self_of(object);
    std::lock_guard<std::mutex> lock(self->st->settings_lock);
    if (id == PROP_THREADS)
        g_value_set_uint(value, self->st->threads);
    else
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
}

void refused_downstream(GstSorvaneDec *self, const picture &p)
{
    GST_ELEMENT_ERROR(self, CORE, NEGOTIATION, ("Downstream does not take the pictures."),
                      ("%dx%d %s", p.width, p.height, gst_video_format_to_string(p.layout->video)));
}

// The layout of pictures p downstream takes: theirs, or when it takes not that, the first of
// their packed twins it does.
const sorvane_gst::layout *output_layout(GstVideoDecoder *decoder, const picture &p)
{
    GstCaps *peer = gst_pad_peer_query_caps(GST_VIDEO_DECODER_SRC_PAD(decoder), nullptr);
    if (!peer)
        return p.layout;
    const auto takes = [peer](const sorvane_gst::layout *l) {
        GstCaps *caps = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING,
                                            gst_video_format_to_string(l->video), nullptr);
        const bool ok = gst_caps_can_intersect(caps, peer);
        gst_caps_unref(caps);
        return ok;
    };
    const sorvane_gst::layout *chosen = p.layout;
    for (size_t k = 0; !takes(chosen); k++) {
        const sorvane_gst::layout *twin = sorvane_gst::packed_twin(*p.layout, k);
        if (!twin) {
            chosen = p.layout;
            break;
        }
        chosen = twin;
    }
    gst_caps_unref(peer);
    return chosen;
}

// Sets the output caps for pictures p unless they are set already; the frame rate and the
// aspect ratio come from the input caps and, where they have none, from the frame.
bool configure(GstSorvaneDec *self, coder &c, const picture &p, int fps_n, int fps_d, int par_n,
               int par_d)
{
    if (c.out == p)
        return true;
    GstVideoDecoder *decoder = GST_VIDEO_DECODER(self);
    GstVideoCodecState *input = c.input;
    const sorvane_gst::layout *shown = output_layout(decoder, p);
    c.packed = shown == p.layout ? nullptr : shown;
    if (c.packed)
        c.staged.make(p.layout->bt709, static_cast<size_t>(p.width), static_cast<size_t>(p.height));
    GstVideoCodecState *out =
        gst_video_decoder_set_output_state(decoder, shown->video, p.width, p.height, input);
    GstVideoInfo *info = &out->info;
    if (input && GST_VIDEO_INFO_FPS_N(&input->info) > 0) {
        fps_n = GST_VIDEO_INFO_FPS_N(&input->info);
        fps_d = GST_VIDEO_INFO_FPS_D(&input->info);
    }
    if (fps_n > 0 && fps_d > 0) {
        GST_VIDEO_INFO_FPS_N(info) = fps_n;
        GST_VIDEO_INFO_FPS_D(info) = fps_d;
    }
    if (par_n > 0 && par_d > 0) {
        GST_VIDEO_INFO_PAR_N(info) = par_n;
        GST_VIDEO_INFO_PAR_D(info) = par_d;
    }
    if (p.colorimetry)
        gst_video_colorimetry_from_string(&info->colorimetry, p.colorimetry);
    gst_video_codec_state_unref(out);
    if (!gst_video_decoder_negotiate(decoder)) {
        refused_downstream(self, p);
        return false;
    }
    c.out = p;
    return true;
}

gboolean dec_set_format(GstVideoDecoder *decoder, GstVideoCodecState *input)
{
    GstSorvaneDec *self = self_of(decoder);
    // Caps that say what the frames decode to let downstream negotiate before the first.
    const GstStructure *s = gst_caps_get_structure(input->caps, 0);
    const char *format = gst_structure_get_string(s, "format");
    picture p;
    std::lock_guard<std::mutex> lock(self->st->coder_lock);
    coder &c = self->st->c;
    if (c.input)
        gst_video_codec_state_unref(c.input);
    c.input = gst_video_codec_state_ref(input);
    // Caps without a format or size are still accepted; decode then sets the output from the first
    // frame's header.
    if (!format || !gst_structure_get_int(s, "width", &p.width) ||
        !gst_structure_get_int(s, "height", &p.height))
        return TRUE;
    p.layout = sorvane_gst::layout_of(gst_video_format_from_string(format));
    // The packed formats are known to the table but refused here, since coded RGB always comes out
    // as planar GBR.
    if (!p.layout || !p.layout->decoded) {
        GST_ELEMENT_ERROR(self, CORE, NEGOTIATION, ("Frames of an unknown layout."),
                          ("caps format %s", format));
        return FALSE;
    }
    // Starts from the row's default, bt709 for Y'CbCr and null for RGB. A caps value other than
    // bt601 leaves that default in place.
    p.colorimetry = sorvane_gst::colorimetry_of(p.layout->bt709);
    if (const char *m = gst_structure_get_string(s, "colorimetry"))
        p.colorimetry = std::strcmp(m, "bt601") == 0 ? "bt601" : p.colorimetry;
    // New input caps may bring a new frame rate or aspect ratio for the same pictures.
    c.out = picture();
    // The zeros stand for no frame header yet, so configure keeps what the input caps supplied.
    return configure(self, c, p, 0, 0, 0, 0);
}

// A frame that cannot be shown is a decoding error of the base class's count: past
// max-errors in a row an error that ends the stream, else a warning. The frame goes either
// way.
GstFlowReturn drop(GstSorvaneDec *self, GstVideoCodecFrame *frame)
{
    static constexpr char text[] = "A frame with a damaged header was dropped.";
    GstVideoDecoder *decoder = GST_VIDEO_DECODER(self);
    GstFlowReturn ret = GST_FLOW_OK;
    GST_VIDEO_DECODER_ERROR(decoder, 1, STREAM, DECODE, ("%s", text),
                            ("frame %u", frame->system_frame_number), ret);
    // Below the limit the base class only writes to the debug log.
    if (ret == GST_FLOW_OK)
        GST_ELEMENT_WARNING(self, STREAM, DECODE, ("%s", text),
                            ("frame %u", frame->system_frame_number));
    const GstFlowReturn dropped = gst_video_decoder_drop_frame(decoder, frame);
    return ret != GST_FLOW_OK ? ret : dropped;
}

GstFlowReturn decode(GstSorvaneDec *self, coder &c, GstVideoCodecFrame *frame, const uint8_t *data,
                     size_t size)
{
    GstVideoDecoder *decoder = GST_VIDEO_DECODER(self);
    sorvane_format_decoder_frame_info info;
    std::memset(&info, 0, sizeof(info));
    // The probe checks the header's checksum, so a frame that passes it describes itself.
    if (!sorvane_format_decoder_parse_header_info(&info, data, size))
        return drop(self, frame);
    const sorvane_format_decoder_frame_params &params = info.params;
    // Frames from 4:2:0 decode back to 4:2:0.
    const sorvane_format_format source = info.source_format;
    picture p;
    p.layout = sorvane_gst::decoded_layout_of(source);
    if (!p.layout) {
        gst_video_decoder_drop_frame(decoder, frame);
        GST_ELEMENT_ERROR(self, STREAM, WRONG_TYPE,
                          ("Frames of a layout GStreamer has no name for."),
                          ("codec format %d", static_cast<int>(source)));
        return GST_FLOW_NOT_NEGOTIATED;
    }
    p.width = static_cast<int>(params.width);
    p.height = static_cast<int>(params.height);
    p.colorimetry = sorvane_gst::colorimetry_of(source);
    if (!configure(self, c, p, static_cast<int>(params.frame_rate.num),
                   static_cast<int>(params.frame_rate.den),
                   static_cast<int>(params.sample_aspect_ratio.num),
                   static_cast<int>(params.sample_aspect_ratio.den))) {
        gst_video_decoder_drop_frame(decoder, frame);
        return GST_FLOW_NOT_NEGOTIATED;
    }
    // Y'CbCr frames decode to their own format, RGB ones to planar GBR.
    const sorvane_format_format requested =
        sorvane_format_to_transform(source) == SORVANE_YUV_RCT ? p.layout->bt709 : source;
    if (!c.dec || c.requested != requested) {
        sorvane_format_decoder_free(c.dec);
        sorvane_format_decoder_options o = {};
        o.format = requested;
        {
            std::lock_guard<std::mutex> lock(self->st->settings_lock);
            o.threads = self->st->threads ? self->st->threads : g_get_num_processors();
        }
        c.dec = sorvane_format_decoder_new(&o);
        c.requested = requested;
        if (!c.dec) {
            gst_video_decoder_drop_frame(decoder, frame);
            GST_ELEMENT_ERROR(self, LIBRARY, INIT, ("Cannot create the frame decoder."), (nullptr));
            return GST_FLOW_ERROR;
        }
    }
    GstFlowReturn ret = gst_video_decoder_allocate_output_frame(decoder, frame);
    if (ret != GST_FLOW_OK) {
        gst_video_decoder_drop_frame(decoder, frame);
        return ret;
    }
    GstVideoCodecState *out = gst_video_decoder_get_output_state(decoder);
    GstVideoFrame picture;
    const bool mapped =
        gst_video_frame_map(&picture, &out->info, frame->output_buffer, GST_MAP_WRITE);
    gst_video_codec_state_unref(out);
    if (!mapped) {
        gst_video_decoder_drop_frame(decoder, frame);
        GST_ELEMENT_ERROR(self, STREAM, DECODE, ("Cannot write the picture."), (nullptr));
        return GST_FLOW_ERROR;
    }
    uint8_t *planes[3];
    size_t strides[3];
    for (unsigned i = 0; i < 3; i++) {
        planes[i] = c.packed ? c.staged.data[i].data()
                             : static_cast<uint8_t *>(GST_VIDEO_FRAME_PLANE_DATA(&picture, i));
        strides[i] = c.packed ? c.staged.stride[i] : GST_VIDEO_FRAME_PLANE_STRIDE(&picture, i);
    }
    const bool decoded = sorvane_format_decoder_process_frame(c.dec, data, size, planes, strides);
    if (decoded && c.packed)
        sorvane_gst::convert_staged(c.packed->from, false, picture, c.staged,
                                    static_cast<size_t>(c.out.width),
                                    static_cast<unsigned>(c.out.height));
    gst_video_frame_unmap(&picture);
    if (!decoded)
        return drop(self, frame);
    if (const unsigned damaged = sorvane_format_decoder_damaged_slices(c.dec))
        GST_ELEMENT_WARNING(self, STREAM, DECODE, ("A frame has damaged slices."),
                            ("frame %u: %u damaged slices, shown at mid level",
                             frame->system_frame_number, damaged));
    // Caps go downstream with the first picture, so that is where a refusal shows.
    const GstFlowReturn pushed = gst_video_decoder_finish_frame(decoder, frame);
    if (pushed == GST_FLOW_NOT_NEGOTIATED)
        refused_downstream(self, p);
    return pushed;
}

GstFlowReturn dec_handle_frame(GstVideoDecoder *decoder, GstVideoCodecFrame *frame)
{
    GstSorvaneDec *self = self_of(decoder);
    GstMapInfo in;
    // No reference or lock is held yet, so dropping the frame is all the cleanup needed.
    if (!gst_buffer_map(frame->input_buffer, &in, GST_MAP_READ)) {
        gst_video_decoder_drop_frame(decoder, frame);
        GST_ELEMENT_ERROR(self, STREAM, DECODE, ("Cannot read the frame."), (nullptr));
        return GST_FLOW_ERROR;
    }
    // The frame is released by decode; its input buffer stays alive through the map.
    GstBuffer *input = gst_buffer_ref(frame->input_buffer);
    GstFlowReturn ret;
    {
        // The inner scope releases the lock before the input is unmapped, which needs no shared
        // state.
        std::lock_guard<std::mutex> lock(self->st->coder_lock);
        ret = decode(self, self->st->c, frame, in.data, in.size);
    }
    // Unmapping comes before the unref, which may free the buffer.
    gst_buffer_unmap(input, &in);
    gst_buffer_unref(input);
    return ret;
}

gboolean dec_start(GstVideoDecoder *decoder)
{
    // One buffer holds one whole frame.
    gst_video_decoder_set_packetized(decoder, TRUE);
    return TRUE;
}

gboolean dec_stop(GstVideoDecoder *decoder)
{
    GstSorvaneDec *self = self_of(decoder);
    std::lock_guard<std::mutex> lock(self->st->coder_lock);
    // Waits for a decode in progress, then clears the decoder, caps and input state so that the
    // next start begins afresh.
    self->st->c.reset();
    return TRUE;
}

void dec_finalize(GObject *object)
{
    GstSorvaneDec *self = self_of(object);
    // No lock is taken, since nothing else can hold the element by now. The reset is repeated here
    // for an element that was never stopped, and must precede the delete because coder has no
    // destructor.
    self->st->c.reset();
    delete self->st;
    // The parent's finalize goes last, as it tears down the base object that this one is built on.
    G_OBJECT_CLASS(gst_sorvane_dec_parent_class)->finalize(object);
}

} // namespace

static void gst_sorvane_dec_class_init(GstSorvaneDecClass *klass)
{
    GObjectClass *object = G_OBJECT_CLASS(klass);
    GstElementClass *element = GST_ELEMENT_CLASS(klass);
    GstVideoDecoderClass *decoder = GST_VIDEO_DECODER_CLASS(klass);
    GST_DEBUG_CATEGORY_INIT(sorvane_dec_debug, "sorvanedec", 0, "sorvane video decoder");

    object->set_property = set_property;
    object->get_property = get_property;
    object->finalize = dec_finalize;
    g_object_class_install_property(
        object, PROP_THREADS,
        g_param_spec_uint("threads", "Threads", "Worker threads (0: one per core)", 0, 1024, 0,
                          static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS |
                                                   GST_PARAM_MUTABLE_READY)));

    gst_element_class_add_static_pad_template(element, &sink_template);
    gst_element_class_add_static_pad_template(element, &src_template);
    gst_element_class_set_static_metadata(
        element, "Sorvane video decoder", "Codec/Decoder/Video",
        "Decodes sorvane frames into the layout they were coded from; damaged slices are shown "
        "at mid level and reported, frames with a damaged header are dropped and count against "
        "max-errors",
        "The sorvane developers");

    decoder->start = dec_start;
    decoder->stop = dec_stop;
    decoder->set_format = dec_set_format;
    decoder->handle_frame = dec_handle_frame;
}

static void gst_sorvane_dec_init(GstSorvaneDec *self)
{
    // Runs before a property can be set, so the other functions use st without a null check;
    // dec_finalize deletes it.
    self->st = new state;
}
