// sorvanedemux: the program's container (soq.h) into one coded frame per buffer. Damaged
// framing is reported and skipped to the next frame; a cut record is handed on as far as
// it goes, for the decoder to show what it holds.
#include <gst/base/gstadapter.h>

#include <cinttypes>
#include <cstring>
#include <mutex>

#include "elements.h"
#include "layouts.h"
#include "soq.h"
#include "sorvane/sorvane_format_decoder.h"

// Splits a byte stream into length-prefixed records and pushes the frame in each as a timed
// buffer. Input collects in an adapter; demux_chain checks the container magic once per stream,
// then drain cuts out records and push_frame adds caps, segment and timestamps. At the end of the
// stream the event handler runs drain once more for the remainder. What lasts between calls sits
// in one state object behind a mutex and is cleared on the way back to READY.
GST_DEBUG_CATEGORY_STATIC(sorvane_demux_debug);
#define GST_CAT_DEFAULT sorvane_demux_debug

namespace
{

constexpr size_t record_head = sorvane_gst::soq_length_size + sorvane_gst::frame_magic_size;

struct state {
    std::mutex lock; // the streaming thread against state changes
    GstAdapter *adapter = nullptr;
    bool have_magic = false, segment_sent = false;
    // A reference to the caps last pushed; null until a header has been parsed, and until then a
    // frame with an unreadable header cannot be sent.
    GstCaps *caps = nullptr;
    int fps_n = 0, fps_d = 1;
    GstClockTime next_pts = 0;
    uint64_t record = 0; // records read, good or not

    // Goes back to the state before the first byte but keeps the adapter for the next run. The
    // caps reference is released here, so this must also run before the state is deleted.
    void reset()
    {
        if (adapter)
            gst_adapter_clear(adapter);
        have_magic = segment_sent = false;
        gst_caps_replace(&caps, nullptr);
        fps_n = 0;
        fps_d = 1;
        next_pts = 0;
        record = 0;
    }
};

} // namespace

struct GstSorvaneDemux {
    GstElement parent;
    GstPad *sinkpad, *srcpad;
    state *st;
};

struct GstSorvaneDemuxClass {
    GstElementClass parent_class;
};

G_DEFINE_TYPE(GstSorvaneDemux, gst_sorvane_demux, GST_TYPE_ELEMENT)

namespace
{

GstStaticPadTemplate sink_template = GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS,
                                                             GST_STATIC_CAPS(SORVANE_GST_SOQ_CAPS));
GstStaticPadTemplate src_template = GST_STATIC_PAD_TEMPLATE(
    "src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS(SORVANE_GST_CODED_CAPS));

GstSorvaneDemux *self_of(gpointer p)
{
    return reinterpret_cast<GstSorvaneDemux *>(p);
}

// Offset of the next frame magic at or after from in the adapter, or -1.
gssize find_frame(GstAdapter *adapter, gsize from)
{
    const gsize avail = gst_adapter_available(adapter);
    // The bound keeps the scanned range at least one magic long. The scan matches only the first
    // four bytes, so each hit is compared in full before it counts.
    while (from + sorvane_gst::frame_magic_size <= avail) {
        const gssize at = gst_adapter_masked_scan_uint32(
            adapter, 0xffffffff, 0x534f5256 /* "SORV" */, from, avail - from);
        // A hit too near the end for a whole magic ends the search, since a later one would be
        // nearer still.
        if (at < 0 || static_cast<gsize>(at) + sorvane_gst::frame_magic_size > avail)
            return -1;
        uint8_t magic[sorvane_gst::frame_magic_size];
        gst_adapter_copy(adapter, magic, at, sizeof(magic));
        if (std::memcmp(magic, sorvane_gst::frame_magic, sizeof(magic)) == 0)
            return at;
        from = static_cast<gsize>(at) + 1;
    }
    return -1;
}

// Hands one frame on, with caps from its header; a frame whose header cannot be read before
// any caps are known has nowhere to go and is dropped.
GstFlowReturn push_frame(GstSorvaneDemux *self, state &st, GstBuffer *frame)
{
    sorvane_format_decoder_frame_params params;
    std::memset(&params, 0, sizeof(params));
    GstMapInfo map;
    bool parsed = false;
    if (gst_buffer_map(frame, &map, GST_MAP_READ)) {
        parsed = sorvane_format_decoder_parse_header(&params, map.data, map.size);
        gst_buffer_unmap(frame, &map);
    }
    // Counted before the frame can be dropped, so a dropped one uses up its number and later
    // offsets still tell their place.
    const uint64_t record = st.record++;
    if (parsed) {
        const int fps_n = static_cast<int>(params.frame_rate.num),
                  fps_d = static_cast<int>(params.frame_rate.den);
        GstCaps *caps = sorvane_gst::coded_caps(params.format, static_cast<int>(params.width),
                                                static_cast<int>(params.height), fps_n, fps_d,
                                                static_cast<int>(params.sample_aspect_ratio.num),
                                                static_cast<int>(params.sample_aspect_ratio.den));
        if (!st.caps || !gst_caps_is_equal(caps, st.caps)) {
            gst_caps_replace(&st.caps, caps);
            gst_pad_push_event(self->srcpad, gst_event_new_caps(caps));
        }
        gst_caps_unref(caps);
        // A frame whose header cannot be read leaves these alone and is timed at the rate of the
        // last one that could. fps_n becomes 0, for no known rate, unless both terms are positive.
        st.fps_n = fps_n > 0 && fps_d > 0 ? fps_n : 0;
        st.fps_d = fps_d > 0 ? fps_d : 1;
    } else if (!st.caps) {
        GST_ELEMENT_WARNING(
            self, STREAM, DEMUX, ("A frame with a damaged header was dropped."),
            ("record %" PRIu64 ", before any frame that describes the stream", record));
        gst_buffer_unref(frame);
        return GST_FLOW_OK;
    }
    // GStreamer expects caps before the segment, and st.caps has been pushed on every path that
    // gets here. The segment starts at zero, as next_pts does.
    if (!st.segment_sent) {
        GstSegment segment;
        gst_segment_init(&segment, GST_FORMAT_TIME);
        gst_pad_push_event(self->srcpad, gst_event_new_segment(&segment));
        st.segment_sent = true;
    }
    // The scale rounds down to whole nanoseconds: 25/1 gives 40000000, 30000/1001 gives 33366666.
    // Without a rate next_pts stands still.
    const GstClockTime duration =
        st.fps_n ? gst_util_uint64_scale(GST_SECOND, st.fps_d, st.fps_n) : GST_CLOCK_TIME_NONE;
    GST_BUFFER_PTS(frame) = GST_BUFFER_DTS(frame) = st.next_pts;
    GST_BUFFER_DURATION(frame) = duration;
    GST_BUFFER_OFFSET(frame) = record;
    if (GST_CLOCK_TIME_IS_VALID(duration))
        st.next_pts += duration;
    return gst_pad_push(self->srcpad, frame);
}

// Takes every whole record out of the adapter; at the end of the stream also what is left.
GstFlowReturn drain(GstSorvaneDemux *self, state &st, bool at_end)
{
    GstAdapter *a = st.adapter;
    GstFlowReturn ret = GST_FLOW_OK;
    // A result other than OK from push_frame ends the loop, and the records not yet taken stay in
    // the adapter.
    while (ret == GST_FLOW_OK) {
        const gsize avail = gst_adapter_available(a);
        if (avail == 0)
            break;
        if (avail < record_head) {
            if (at_end) {
                GST_ELEMENT_WARNING(self, STREAM, DEMUX, ("The container is cut short."),
                                    ("record %" PRIu64 ": %" G_GSIZE_FORMAT
                                     " bytes, too few for a frame",
                                     st.record, avail));
                gst_adapter_flush(a, avail);
            }
            break;
        }
        uint8_t head[record_head];
        gst_adapter_copy(a, head, 0, sizeof(head));
        const gsize length = sorvane_read32_be(head);
        // A length too small to hold the magic is rejected along with a wrong magic; this covers
        // zero, which would make an empty frame.
        if (length < sorvane_gst::frame_magic_size ||
            std::memcmp(head + sorvane_gst::soq_length_size, sorvane_gst::frame_magic,
                        sorvane_gst::frame_magic_size) != 0) {
            // The framing is lost: go on at the next frame magic, whose length field is
            // the four bytes before it.
            const gssize next = find_frame(a, sorvane_gst::soq_length_size + 1);
            if (next >= 0) {
                // The search began one byte past the place of this record's own magic, so skip is
                // at least 1 and the loop advances. With a four-byte length field and the next
                // magic at 104, skip is 100 and the adapter then starts at that frame's length
                // field.
                const gsize skip = static_cast<gsize>(next) - sorvane_gst::soq_length_size;
                GST_ELEMENT_WARNING(self, STREAM, DEMUX, ("The container is damaged."),
                                    ("record %" PRIu64 " holds no frame; %" G_GSIZE_FORMAT
                                     " bytes skipped to the next frame",
                                     st.record, skip));
                st.record++;
                gst_adapter_flush(a, skip);
                continue;
            }
            if (at_end) {
                GST_ELEMENT_WARNING(self, STREAM, DEMUX, ("The container is damaged."),
                                    ("record %" PRIu64 " holds no frame; the last %" G_GSIZE_FORMAT
                                     " bytes hold none either",
                                     st.record, avail));
                gst_adapter_flush(a, avail);
                break;
            }
            // Keep what could be the start of the next record.
            gst_adapter_flush(a, avail - (record_head - 1));
            // The tail kept is just long enough: a complete magic would have been found, so at
            // least its last byte is still to come, and record_head - 1 bytes cover the rest of it
            // and its length field.
            break;
        }
        if (avail >= sorvane_gst::soq_length_size + length) {
            gst_adapter_flush(a, sorvane_gst::soq_length_size);
            ret = push_frame(self, st, gst_adapter_take_buffer(a, length));
            continue;
        }
        // Later input may complete the record, so nothing is removed and the same head is read
        // again on the next call.
        if (!at_end)
            break;
        // A record longer than the rest of the stream: either its length is damaged and a
        // frame follows, or the stream is cut inside it.
        const gssize next = find_frame(a, record_head + sorvane_gst::soq_length_size);
        // Without a further frame, everything after the length field is handed on. That is at
        // least a magic long, since avail was checked against record_head.
        gsize take = avail - sorvane_gst::soq_length_size;
        if (next >= 0) {
            // Two length fields come off, this record's and the next one's. With four-byte fields
            // and the next magic at 108, take is 100, and after both removals below the adapter
            // starts at the next length field, at 104.
            take = static_cast<gsize>(next) - 2 * sorvane_gst::soq_length_size;
            GST_ELEMENT_WARNING(self, STREAM, DEMUX, ("The container is damaged."),
                                ("record %" PRIu64 " claims %" G_GSIZE_FORMAT
                                 " bytes; its frame is taken up to the next one",
                                 st.record, length));
        } else {
            GST_ELEMENT_WARNING(self, STREAM, DEMUX, ("The container is cut short."),
                                ("record %" PRIu64 ": %" G_GSIZE_FORMAT " of %" G_GSIZE_FORMAT
                                 " bytes",
                                 st.record, take, length));
        }
        gst_adapter_flush(a, sorvane_gst::soq_length_size);
        ret = push_frame(self, st, gst_adapter_take_buffer(a, take));
    }
    return ret;
}

GstFlowReturn demux_chain(GstPad *, GstObject *parent, GstBuffer *buffer)
{
    GstSorvaneDemux *self = self_of(parent);
    // Held while buffers are pushed as well, so the reset on a state change cannot fall between
    // two frames of one call.
    std::lock_guard<std::mutex> lock(self->st->lock);
    state &st = *self->st;
    gst_adapter_push(st.adapter, buffer);
    if (!st.have_magic) {
        if (gst_adapter_available(st.adapter) < sorvane_gst::soq_magic_size)
            return GST_FLOW_OK;
        uint8_t magic[sorvane_gst::soq_magic_size];
        gst_adapter_copy(st.adapter, magic, 0, sizeof(magic));
        if (std::memcmp(magic, sorvane_gst::soq_magic, sizeof(magic)) != 0) {
            GST_ELEMENT_ERROR(self, STREAM, WRONG_TYPE, ("Not a SOQ container."),
                              ("the stream does not begin with \"SOQ1\""));
            return GST_FLOW_ERROR;
        }
        gst_adapter_flush(st.adapter, sizeof(magic));
        st.have_magic = true;
    }
    return drain(self, st, false);
}

gboolean demux_sink_event(GstPad *pad, GstObject *parent, GstEvent *event)
{
    GstSorvaneDemux *self = self_of(parent);
    switch (GST_EVENT_TYPE(event)) {
    case GST_EVENT_CAPS:
    case GST_EVENT_SEGMENT:
        // The frames' caps and a time segment are made from the frames.
        gst_event_unref(event);
        return TRUE;
    // Runs before the event is forwarded at the end, so the last frames reach downstream ahead of
    // EOS. The lock is released by then.
    case GST_EVENT_EOS: {
        std::lock_guard<std::mutex> lock(self->st->lock);
        state &st = *self->st;
        if (!st.have_magic)
            GST_ELEMENT_WARNING(self, STREAM, DEMUX, ("Not a SOQ container."),
                                ("the stream ended before the magic"));
        else
            drain(self, st, true);
        break;
    }
    case GST_EVENT_FLUSH_STOP: {
        std::lock_guard<std::mutex> lock(self->st->lock);
        gst_adapter_clear(self->st->adapter);
        break;
    }
    default:
        break;
    }
    return gst_pad_event_default(pad, parent, event);
}

GstStateChangeReturn demux_change_state(GstElement *element, GstStateChange transition)
{
    GstSorvaneDemux *self = self_of(element);
    // The parent class goes first because it deactivates the pads and waits for the streaming
    // thread. Taking the lock before that could deadlock with a chain call that is waiting for it.
    const GstStateChangeReturn ret =
        GST_ELEMENT_CLASS(gst_sorvane_demux_parent_class)->change_state(element, transition);
    if (transition == GST_STATE_CHANGE_PAUSED_TO_READY) {
        std::lock_guard<std::mutex> lock(self->st->lock);
        self->st->reset();
    }
    return ret;
}

void demux_finalize(GObject *object)
{
    state *st = self_of(object)->st;
    // No other reference is left, so no lock is taken. reset still uses the adapter and must come
    // before its unref; the parent's finalize comes last, as it ends the instance.
    st->reset();
    g_object_unref(st->adapter);
    delete st;
    G_OBJECT_CLASS(gst_sorvane_demux_parent_class)->finalize(object);
}

} // namespace

static void gst_sorvane_demux_class_init(GstSorvaneDemuxClass *klass)
{
    GstElementClass *element = GST_ELEMENT_CLASS(klass);
    GST_DEBUG_CATEGORY_INIT(sorvane_demux_debug, "sorvanedemux", 0, "SOQ container reader");
    G_OBJECT_CLASS(klass)->finalize = demux_finalize;
    element->change_state = demux_change_state;
    gst_element_class_add_static_pad_template(element, &sink_template);
    gst_element_class_add_static_pad_template(element, &src_template);
    gst_element_class_set_static_metadata(
        element, "SOQ container reader", "Codec/Demuxer",
        "Reads the sorvane frames of a SOQ container as `sorvane decode` does; damage is "
        "reported and the frames that can be read are handed on",
        "The sorvane developers");
}

static void gst_sorvane_demux_init(GstSorvaneDemux *self)
{
    // GObject hands over zeroed memory and runs no C++ constructors, so the state is made here,
    // before a pad function can reach it.
    self->st = new state;
    self->st->adapter = gst_adapter_new();
    self->sinkpad = gst_pad_new_from_static_template(&sink_template, "sink");
    gst_pad_set_chain_function(self->sinkpad, demux_chain);
    gst_pad_set_event_function(self->sinkpad, demux_sink_event);
    gst_element_add_pad(GST_ELEMENT(self), self->sinkpad);
    self->srcpad = gst_pad_new_from_static_template(&src_template, "src");
    gst_pad_use_fixed_caps(self->srcpad);
    gst_element_add_pad(GST_ELEMENT(self), self->srcpad);
}
