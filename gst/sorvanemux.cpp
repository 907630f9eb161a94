/**
 * SECTION:element-sorvanemux
 * @title: sorvanemux
 *
 * Writes sorvane frames, one per buffer, into a SOQ container: the container's magic, then
 * each frame behind its length, byte for byte as `sorvane encode` writes them. A stream
 * without frames gives a container of the magic alone, which reads as an empty video.
 *
 * ## Example launch line
 * |[
 * gst-launch-1.0 videotestsrc num-buffers=25 \
 *   ! video/x-raw,format=GBR_10LE,width=1280,height=720,framerate=25/1 \
 *   ! sorvaneenc rate=0.4 ! sorvanemux ! filesink location=rgb.soq
 * ]| Codes a second of 10-bit RGB into a SOQ file.
 */
// sorvanemux: coded frames into the program's container (soq.h), one record per buffer.
#include <cinttypes>
#include <cstring>
#include <mutex>

#include "elements.h"
#include "layouts.h"
#include "soq.h"
#include "sorvane/sorvane_format_common.h"

// Turns each incoming coded frame into one output buffer, a 32-bit length followed by the frame's
// bytes, behind a header sent once per run. Frames arrive in mux_chain and events in
// mux_sink_event; both call start_file, so the header precedes whichever comes first, a record or
// the end of stream. They share the progress record under the lock in state, and mux_change_state
// clears it on the way back to READY so that the next run begins a new file.
GST_DEBUG_CATEGORY_STATIC(sorvane_mux_debug);
#define GST_CAT_DEFAULT sorvane_mux_debug

namespace
{

struct progress {
    bool caps_sent = false, segment_sent = false, magic_sent = false;
    // Byte position in the output at which the next record starts.
    uint64_t offset = 0;
};

struct state {
    std::mutex lock; // the streaming thread against state changes
    progress p;
};

} // namespace

struct GstSorvaneMux {
    // Must stay the first member: self_of and GObject rely on the element and this struct having
    // the same address.
    GstElement parent;
    GstPad *sinkpad, *srcpad;
    // GObject hands out zeroed memory without running C++ constructors, so the mutex lives in a
    // separate object, created in init and deleted in mux_finalize.
    state *st;
};

struct GstSorvaneMuxClass {
    GstElementClass parent_class;
};

G_DEFINE_TYPE(GstSorvaneMux, gst_sorvane_mux, GST_TYPE_ELEMENT)

namespace
{

GstStaticPadTemplate sink_template = GST_STATIC_PAD_TEMPLATE(
    "sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS(SORVANE_GST_CODED_CAPS));
GstStaticPadTemplate src_template = GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS,
                                                            GST_STATIC_CAPS(SORVANE_GST_SOQ_CAPS));

GstSorvaneMux *self_of(gpointer p)
{
    return reinterpret_cast<GstSorvaneMux *>(p);
}

// Caps, a byte segment and the magic go out once, before the first record or the end.
GstFlowReturn start_file(GstSorvaneMux *self, progress &st)
{
    // GStreamer wants caps before the segment and the segment before any buffer, so these steps
    // keep this order.
    if (!st.caps_sent) {
        GstCaps *caps = gst_caps_from_string(SORVANE_GST_SOQ_CAPS);
        gst_pad_push_event(self->srcpad, gst_event_new_caps(caps));
        gst_caps_unref(caps);
        st.caps_sent = true;
    }
    if (!st.segment_sent) {
        GstSegment segment;
        gst_segment_init(&segment, GST_FORMAT_BYTES);
        gst_pad_push_event(self->srcpad, gst_event_new_segment(&segment));
        st.segment_sent = true;
    }
    if (st.magic_sent)
        return GST_FLOW_OK;
    st.magic_sent = true;
    GstBuffer *magic = gst_buffer_new_memdup(sorvane_gst::soq_magic, sorvane_gst::soq_magic_size);
    GST_BUFFER_OFFSET(magic) = 0;
    st.offset = sorvane_gst::soq_magic_size;
    return gst_pad_push(self->srcpad, magic);
}

GstFlowReturn mux_chain(GstPad *, GstObject *parent, GstBuffer *frame)
{
    GstSorvaneMux *self = self_of(parent);
    std::lock_guard<std::mutex> lock(self->st->lock);
    progress &st = self->st->p;
    GstFlowReturn ret = start_file(self, st);
    const gsize size = gst_buffer_get_size(frame);
    // The chain function owns the frame, so each early return has to release it.
    if (ret != GST_FLOW_OK) {
        gst_buffer_unref(frame);
        return ret;
    }
    // The length field is 32 bits wide: 4294967295 bytes still fit, 4294967296 do not.
    if (size > UINT32_MAX) {
        gst_buffer_unref(frame);
        GST_ELEMENT_ERROR(self, STREAM, MUX, ("A frame is too large for the container."),
                          ("%" G_GSIZE_FORMAT " bytes; a record holds at most 4 GiB - 1", size));
        return GST_FLOW_ERROR;
    }
    uint8_t length[sorvane_gst::soq_length_size];
    sorvane_write32_be(length, static_cast<uint32_t>(size));
    GstBuffer *record = gst_buffer_new_memdup(length, sizeof(length));
    GST_BUFFER_PTS(record) = GST_BUFFER_PTS(frame);
    GST_BUFFER_DTS(record) = GST_BUFFER_DTS(frame);
    GST_BUFFER_DURATION(record) = GST_BUFFER_DURATION(frame);
    GST_BUFFER_OFFSET(record) = st.offset;
    // A 1000-byte frame advances the position by 1000 plus the size of the length field, so the
    // end of this record is the start of the next.
    st.offset += sizeof(length) + size;
    GST_BUFFER_OFFSET_END(record) = st.offset;
    // Takes over both buffers, so neither is released here.
    record = gst_buffer_append(record, frame);
    return gst_pad_push(self->srcpad, record);
}

gboolean mux_sink_event(GstPad *pad, GstObject *parent, GstEvent *event)
{
    GstSorvaneMux *self = self_of(parent);
    switch (GST_EVENT_TYPE(event)) {
    case GST_EVENT_CAPS:
    case GST_EVENT_SEGMENT:
        // The container has caps and a byte segment of its own.
        gst_event_unref(event);
        return TRUE;
    case GST_EVENT_EOS: {
        // An empty stream still makes a valid, empty container.
        std::lock_guard<std::mutex> lock(self->st->lock);
        start_file(self, self->st->p);
        // Leaving the case releases the lock; the default handler then forwards the end of stream
        // behind the header.
        break;
    }
    default:
        break;
    }
    return gst_pad_event_default(pad, parent, event);
}

GstStateChangeReturn mux_change_state(GstElement *element, GstStateChange transition)
{
    GstSorvaneMux *self = self_of(element);
    // On the way down the parent class deactivates the pads, which waits for the streaming thread
    // to leave mux_chain. If progress were reset before that, a call still running could put a
    // second header into the old stream.
    const GstStateChangeReturn ret =
        GST_ELEMENT_CLASS(gst_sorvane_mux_parent_class)->change_state(element, transition);
    if (transition == GST_STATE_CHANGE_PAUSED_TO_READY) {
        std::lock_guard<std::mutex> lock(self->st->lock);
        self->st->p = progress();
    }
    return ret;
}

void mux_finalize(GObject *object)
{
    delete self_of(object)->st;
    G_OBJECT_CLASS(gst_sorvane_mux_parent_class)->finalize(object);
}

} // namespace

static void gst_sorvane_mux_class_init(GstSorvaneMuxClass *klass)
{
    GstElementClass *element = GST_ELEMENT_CLASS(klass);
    GST_DEBUG_CATEGORY_INIT(sorvane_mux_debug, "sorvanemux", 0, "SOQ container writer");
    G_OBJECT_CLASS(klass)->finalize = mux_finalize;
    element->change_state = mux_change_state;
    gst_element_class_add_static_pad_template(element, &sink_template);
    gst_element_class_add_static_pad_template(element, &src_template);
    gst_element_class_set_static_metadata(element, "SOQ container writer", "Codec/Muxer",
                                          "Writes sorvane frames into a SOQ container, one "
                                          "record each, as `sorvane encode` does",
                                          "The sorvane developers");
}

static void gst_sorvane_mux_init(GstSorvaneMux *self)
{
    self->st = new state;
    self->sinkpad = gst_pad_new_from_static_template(&sink_template, "sink");
    gst_pad_set_chain_function(self->sinkpad, mux_chain);
    gst_pad_set_event_function(self->sinkpad, mux_sink_event);
    gst_element_add_pad(GST_ELEMENT(self), self->sinkpad);
    self->srcpad = gst_pad_new_from_static_template(&src_template, "src");
    gst_pad_use_fixed_caps(self->srcpad);
    gst_element_add_pad(GST_ELEMENT(self), self->srcpad);
}
