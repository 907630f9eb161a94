/**
 * SECTION:element-sorvanedemux
 * @title: sorvanedemux
 *
 * Reads a SOQ container, as `sorvane encode` and sorvanemux write it, into one coded
 * sorvane frame per buffer (without the record's length field), with `video/x-sorvane` caps
 * from the frame's own header. Every frame is a sync point.
 *
 * The frames are found by the library's container reader, which locates each frame by its
 * checked header: a damaged record length costs no frame, bytes that hold no record are
 * skipped to the next frame, and a length no frame bears out is never waited for, so a live
 * stream goes on and memory stays bounded by what has arrived. Each damaged stretch is
 * reported once as a warning on the bus, in the reader's words; a frame cut short at the
 * end is still handed on as far as it goes, for the decoder to show what it holds. Frame
 * rate or aspect ratio fields that no writer gives (a zero or a term above 2^31 - 1) are
 * taken as unknown, with one warning for the stream.
 *
 * Frame n is shown at n frame durations, at the frame rate the headers give. Read from a
 * source that lets it pull (a file, also in playbin), the element first hops from record to
 * record, reading each length and checking it against its frame's header, and so knows
 * where every frame lies: it reports the exact duration, and a seek, accurate or not, lands
 * on the frame that holds the time sought. Past a record that is not sure (damage, an
 * unknown frame rate, more than 2^18 records), and when upstream pushes the bytes, the
 * duration and seek positions are the base class's estimates from the bytes per frame.
 *
 * ## Example launch line
 * |[
 * gst-launch-1.0 filesrc location=video.soq ! sorvanedemux ! sorvanedec ! videoconvert \
 *   ! fakesink
 * ]| Reads and decodes a SOQ file (an `autovideosink` in place of `fakesink` shows it).
 * |[
 * gst-launch-1.0 playbin uri=file://$PWD/video.soq video-sink=fakesink
 * ]| Plays it, the type finder naming the container; playbin can seek in it.
 */
#include <gst/base/gstbaseparse.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstring>
#include <mutex>
#include <vector>

#include "elements.h"
#include "layouts.h"
#include "sorvane/container.h"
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

constexpr size_t length_size = SORVANE_CONTAINER_LENGTH_SIZE;
// The most bytes one step of the reader may take.
constexpr size_t largest_step = G_MAXINT;

// A frame's rate and aspect ratio as caps can hold them: 0/1 is an unknown rate (its frames
// take no time), par_n 0 an unknown aspect ratio.
struct timing {
    int fps_n = 0, fps_d = 1, par_n = 0, par_d = 1;
    bool valid = true; // false when a field held a term no writer gives
};

// Writers give terms of 1 and up; caps hold fractions of terms up to G_MAXINT.
bool usable_term(uint32_t v)
{
    return v >= 1 && v <= static_cast<uint32_t>(G_MAXINT);
}

timing timing_of(const sorvane_format_decoder_frame_params &p)
{
    timing t;
    const sorvane_format_ratio &rate = p.frame_rate, &aspect = p.sample_aspect_ratio;
    if (usable_term(rate.num) && usable_term(rate.den)) {
        t.fps_n = static_cast<int>(rate.num);
        t.fps_d = static_cast<int>(rate.den);
    } else {
        t.valid = false;
    }
    if (usable_term(aspect.num) && usable_term(aspect.den)) {
        t.par_n = static_cast<int>(aspect.num);
        t.par_d = static_cast<int>(aspect.den);
    } else {
        t.valid = false;
    }
    return t;
}

// Frame times counted from the first frame at the current rate, so that frame n lies at
// exactly n frame durations instead of drifting by each frame's rounding.
struct frame_clock {
    GstClockTime start = 0;
    guint64 frames = 0;
    int fps_n = 0, fps_d = 1;

    GstClockTime now() const
    {
        return fps_n
                   ? start + gst_util_uint64_scale(frames, GST_SECOND * static_cast<guint64>(fps_d),
                                                   static_cast<guint64>(fps_n))
                   : start;
    }
    void set(GstClockTime t)
    {
        start = t;
        frames = 0;
    }
    // The time of the next frame, of rate n/d, and how long it lasts (none at an unknown rate).
    GstClockTime tick(int n, int d, GstClockTime *duration)
    {
        if (n != fps_n || d != fps_d) {
            set(now());
            fps_n = n;
            fps_d = d;
        }
        const GstClockTime pts = now();
        if (!fps_n) {
            *duration = GST_CLOCK_TIME_NONE;
            return pts;
        }
        frames++;
        *duration = now() - pts;
        return pts;
    }
};

// A record found before playing: where it starts in the input and when its frame is shown.
struct entry {
    guint64 offset;
    GstClockTime pts;
};

// Past this many records (about three hours at 25 frames a second) seeking is left to the
// estimates, as every entry of the base class's index costs a few hundred bytes.
constexpr size_t max_indexed = size_t{1} << 18;

struct state {
    // The streaming thread against the starts and stops of the application's thread.
    std::mutex lock;
    sorvane_container_reader_t reader = nullptr;
    // Where the reader stands in the input; the base class handing over bytes from elsewhere
    // (a seek) or after a flush starts the reader over.
    guint64 position = GST_BUFFER_OFFSET_NONE;
    bool flushed = false;
    // Added to the reader's record numbers, which count from where it started over.
    int64_t record_shift = 0;
    int64_t first_record = -1; // the number of the first frame after starting over, if known
    // A run of bytes that hold no record, reported once when it ends.
    sorvane_container_step junk{};
    bool in_junk = false;
    frame_clock clock;
    bool clock_known = false; // the clock counts from the start of the stream or an entry
    std::vector<entry> index;
    bool index_tried = false, timing_warned = false, discont = true;
    // The input began with the container's magic; read on the thread that posts messages.
    std::atomic<bool> container{false};

    void reset()
    {
        container = false;
        position = GST_BUFFER_OFFSET_NONE;
        flushed = false;
        record_shift = 0;
        first_record = -1;
        in_junk = false;
        clock = frame_clock();
        clock_known = false;
        index = std::vector<entry>();
        index_tried = timing_warned = false;
        discont = true;
    }
    const entry *indexed(guint64 offset) const
    {
        auto e = std::lower_bound(index.begin(), index.end(), offset,
                                  [](const entry &x, guint64 o) { return x.offset < o; });
        return e != index.end() && e->offset == offset ? &*e : nullptr;
    }
};

} // namespace

struct GstSorvaneDemux {
    GstBaseParse parent;
    state *st;
};

struct GstSorvaneDemuxClass {
    GstBaseParseClass parent_class;
};

G_DEFINE_TYPE(GstSorvaneDemux, gst_sorvane_demux, GST_TYPE_BASE_PARSE)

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

// Reports what the reader found wrong in a step, with the record numbered in the stream.
void report(GstSorvaneDemux *self, const state &st, sorvane_container_step step)
{
    step.record = static_cast<uint64_t>(static_cast<int64_t>(step.record) + st.record_shift);
    char text[256];
    sorvane_container_describe(&step, text, sizeof(text));
    if (step.damage & SORVANE_CONTAINER_DAMAGED_CUT)
        GST_ELEMENT_WARNING(self, STREAM, DEMUX, ("The container is cut short."), ("%s", text));
    else
        GST_ELEMENT_WARNING(self, STREAM, DEMUX, ("The container is damaged."), ("%s", text));
}

void end_junk(GstSorvaneDemux *self, state &st)
{
    if (st.in_junk)
        report(self, st, st.junk);
    st.in_junk = false;
}

// Bytes of the input at offset, as many as there are up to size; empty at the end (flow
// EOS) or when upstream fails.
struct pulled {
    GstBuffer *buffer = nullptr;
    GstMapInfo map{};
    GstFlowReturn flow;

    pulled(GstPad *pad, guint64 offset, guint size)
        : flow(gst_pad_pull_range(pad, offset, size, &buffer))
    {
        if (flow != GST_FLOW_OK)
            buffer = nullptr;
        if (buffer && !gst_buffer_map(buffer, &map, GST_MAP_READ)) {
            gst_buffer_unref(buffer);
            buffer = nullptr;
        }
    }
    ~pulled()
    {
        if (buffer) {
            gst_buffer_unmap(buffer, &map);
            gst_buffer_unref(buffer);
        }
    }
    pulled(const pulled &) = delete;
    pulled &operator=(const pulled &) = delete;
    size_t size() const
    {
        return buffer ? map.size : 0;
    }
};

// Where every frame lies, for the exact duration and exact seeks: hops from record to
// record by the length fields, reading only each record's length and frame header, and
// takes a hop only where the frame's checked header gives the same length. At the first
// record that is not sure (damage, an unknown frame rate) it stops, and what follows is left
// to the base class's estimates.
void build_index(GstSorvaneDemux *self, state &st)
{
    GstBaseParse *parse = GST_BASE_PARSE(self);
    GstPad *sink = GST_BASE_PARSE_SINK_PAD(parse);
    gint64 total = -1;
    if (!gst_pad_peer_query_duration(sink, GST_FORMAT_BYTES, &total))
        total = -1;
    {
        const pulled magic(sink, 0, SORVANE_CONTAINER_MAGIC_SIZE);
        if (magic.size() < SORVANE_CONTAINER_MAGIC_SIZE ||
            std::memcmp(magic.map.data, SORVANE_CONTAINER_MAGIC, SORVANE_CONTAINER_MAGIC_SIZE))
            return;
    }
    // Most headers are whole in the first read; the largest a picture can have in the second.
    constexpr guint first_read = 4096;
    const guint largest =
        static_cast<guint>(length_size + sorvane_format_header_size(SORVANE_FORMAT_MAX_DIMENSION));
    std::vector<entry> found;
    frame_clock clock;
    guint64 at = SORVANE_CONTAINER_MAGIC_SIZE;
    bool whole = false;
    while (found.size() < max_indexed) {
        if (total >= 0 && at >= static_cast<guint64>(total)) {
            whole = true; // at the end, or inside the last record, which is cut
            break;
        }
        const pulled head(sink, at, first_read);
        if (head.size() == 0) {
            whole = head.flow == GST_FLOW_EOS;
            break;
        }
        size_t length = 0, frame = 0;
        sorvane_format_decoder_frame_params params;
        std::memset(&params, 0, sizeof(params));
        auto judge = [&](const pulled &p) {
            if (p.size() < length_size)
                return;
            length = sorvane_read32_be(p.map.data);
            frame =
                sorvane_container_frame_length(p.map.data + length_size, p.size() - length_size);
            if (frame)
                sorvane_format_decoder_parse_header(&params, p.map.data + length_size,
                                                    p.size() - length_size);
        };
        judge(head);
        if (!frame && head.size() == first_read) {
            const pulled more(sink, at, largest);
            judge(more);
        }
        const timing t = timing_of(params);
        if (!frame || frame != length || !t.fps_n)
            break;
        GstClockTime duration;
        found.push_back({at, clock.tick(t.fps_n, t.fps_d, &duration)});
        at += length_size + length;
    }
    for (const entry &e : found)
        gst_base_parse_add_index_entry(parse, e.offset, e.pts, TRUE, TRUE);
    GST_DEBUG_OBJECT(self, "%zu records indexed%s", found.size(), whole ? ", all" : "");
    if (whole)
        gst_base_parse_set_duration(parse, GST_FORMAT_TIME, static_cast<gint64>(clock.now()), 0);
    st.index = std::move(found);
}

// The reader starts over at offset: at the magic at the start of the input, else at the
// next frame, as after a seek.
void start_over(GstSorvaneDemux *self, state &st, guint64 offset)
{
    GST_DEBUG_OBJECT(self, "reading from offset %" G_GUINT64_FORMAT, offset);
    end_junk(self, st);
    sorvane_container_reader_reset(st.reader, offset == 0 ? SORVANE_CONTAINER_AT_MAGIC
                                                          : SORVANE_CONTAINER_ANYWHERE);
    st.position = offset;
    st.flushed = false;
    st.discont = true;
    const entry *e = st.indexed(offset);
    st.first_record = offset == 0 ? 0 : e ? e - st.index.data() : -1;
    st.clock_known = offset == 0;
    if (offset == 0)
        st.clock.set(0);
    gst_base_parse_set_min_frame_size(GST_BASE_PARSE(self), 1);
}

// Sets the caps of a frame's picture unless they are set already; terms no writer gives are
// unknown, with one warning for the stream.
void update_caps(GstSorvaneDemux *self, state &st, const sorvane_format_decoder_frame_params &p,
                 const timing &t, uint64_t record)
{
    GstBaseParse *parse = GST_BASE_PARSE(self);
    if (!t.valid && !st.timing_warned) {
        GST_ELEMENT_WARNING(self, STREAM, DEMUX, ("The frames' timing fields are invalid."),
                            ("record %" PRIu64 " gives frame rate %" PRIu32 "/%" PRIu32
                             " and pixel aspect ratio %" PRIu32 "/%" PRIu32
                             "; what cannot be right is taken as unknown",
                             record, p.frame_rate.num, p.frame_rate.den, p.sample_aspect_ratio.num,
                             p.sample_aspect_ratio.den));
        st.timing_warned = true;
    }
    GstCaps *caps =
        sorvane_gst::coded_caps(p.format, static_cast<int>(p.width), static_cast<int>(p.height),
                                t.fps_n, t.fps_d, t.par_n ? t.par_n : 1, t.par_n ? t.par_d : 1);
    if (!t.par_n)
        gst_structure_remove_field(gst_caps_get_structure(caps, 0), "pixel-aspect-ratio");
    GstCaps *current = gst_pad_get_current_caps(GST_BASE_PARSE_SRC_PAD(parse));
    if (!current || !gst_caps_is_equal(current, caps)) {
        gst_pad_set_caps(GST_BASE_PARSE_SRC_PAD(parse), caps);
        gst_base_parse_set_frame_rate(parse, static_cast<guint>(t.fps_n),
                                      static_cast<guint>(t.fps_d), 0, 0);
    }
    if (current)
        gst_caps_unref(current);
    gst_caps_unref(caps);
}

// Hands on the frame of a FRAME step, timed and with caps from its header.
GstFlowReturn take_frame(GstSorvaneDemux *self, state &st, GstBaseParseFrame *frame,
                         const uint8_t *data, const sorvane_container_step &step)
{
    GstBaseParse *parse = GST_BASE_PARSE(self);
    if (st.first_record >= 0)
        st.record_shift = st.first_record - static_cast<int64_t>(step.record);
    st.first_record = -1;
    const uint64_t record =
        static_cast<uint64_t>(static_cast<int64_t>(step.record) + st.record_shift);
    if (step.damage)
        report(self, st, step);
    // The caps name the layout the frames were coded from, as the encoder's do.
    sorvane_format_decoder_frame_info info;
    std::memset(&info, 0, sizeof(info));
    const bool parsed =
        sorvane_format_decoder_parse_header_info(&info, data + step.frame_offset, step.frame_size);
    sorvane_format_decoder_frame_params params = info.params;
    params.format = info.source_format;
    GstPad *src = GST_BASE_PARSE_SRC_PAD(parse);
    int fps_n = st.clock.fps_n, fps_d = st.clock.fps_d;
    if (parsed) {
        const timing t = timing_of(params);
        update_caps(self, st, params, t, record);
        fps_n = t.fps_n;
        fps_d = t.fps_d;
    } else if (!gst_pad_has_current_caps(src)) {
        // A damaged header before any frame that describes the stream: nothing can take it.
        GST_ELEMENT_WARNING(
            self, STREAM, DEMUX, ("A frame with a damaged header was dropped."),
            ("record %" PRIu64 ", before any frame that describes the stream", record));
        frame->flags |= GST_BASE_PARSE_FRAME_FLAG_DROP;
    }
    if (const entry *e = st.indexed(frame->offset)) {
        st.clock.set(e->pts);
        st.clock_known = true;
    }
    GstClockTime pts = GST_CLOCK_TIME_NONE, duration = GST_CLOCK_TIME_NONE;
    if (st.clock_known) {
        pts = st.clock.tick(fps_n, fps_d, &duration);
    } else if (fps_n) {
        // Past a seek the index does not cover, the base class times the frames from the
        // position it sought.
        duration = gst_util_uint64_scale(GST_SECOND, static_cast<guint64>(fps_d),
                                         static_cast<guint64>(fps_n));
    }
    GstBuffer *out = gst_buffer_copy_region(frame->buffer, GST_BUFFER_COPY_MEMORY,
                                            step.frame_offset, step.frame_size);
    GST_BUFFER_PTS(out) = GST_BUFFER_DTS(out) = pts;
    GST_BUFFER_DURATION(out) = duration;
    if (st.discont && !(frame->flags & GST_BASE_PARSE_FRAME_FLAG_DROP)) {
        GST_BUFFER_FLAG_SET(out, GST_BUFFER_FLAG_DISCONT);
        st.discont = false;
    }
    frame->out_buffer = out;
    return gst_base_parse_finish_frame(parse, frame, static_cast<gint>(step.advance));
}

GstFlowReturn demux_handle_frame(GstBaseParse *parse, GstBaseParseFrame *frame, gint *skipsize)
{
    GstSorvaneDemux *self = self_of(parse);
    state &st = *self->st;
    std::lock_guard<std::mutex> lock(st.lock);
    *skipsize = 0;
    if (!st.index_tried) {
        st.index_tried = true;
        if (GST_PAD_MODE(GST_BASE_PARSE_SINK_PAD(parse)) == GST_PAD_MODE_PULL)
            build_index(self, st);
    }
    if (st.flushed || frame->offset != st.position)
        start_over(self, st, frame->offset);
    // Finishing the frame replaces its buffer, so the mapped one is held until the end.
    GstBuffer *input = gst_buffer_ref(frame->buffer);
    GstMapInfo map;
    if (!gst_buffer_map(input, &map, GST_MAP_READ)) {
        gst_buffer_unref(input);
        GST_ELEMENT_ERROR(self, STREAM, DEMUX, ("Cannot read the container."), (nullptr));
        return GST_FLOW_ERROR;
    }
    // The base class counts the bytes of a frame in an int; the reader is given no more, the
    // same bound each time, so that whatever it takes fits.
    const size_t size = std::min<size_t>(map.size, largest_step);
    const bool at_end = GST_BASE_PARSE_DRAINING(parse) && size == map.size;
    sorvane_container_step step;
    sorvane_container_reader_next(st.reader, map.data, size, at_end, &step);
    GstFlowReturn ret = GST_FLOW_OK;
    switch (step.kind) {
    case SORVANE_CONTAINER_MORE:
        // What a checked header asks for, or a little more to find the next frame.
        if (step.need > largest_step) {
            GST_ELEMENT_ERROR(
                self, STREAM, DEMUX, ("A frame is too large to hand on."),
                ("record %" PRIu64 " takes %zu bytes by its header",
                 static_cast<uint64_t>(static_cast<int64_t>(step.record) + st.record_shift),
                 step.need));
            ret = GST_FLOW_ERROR;
            break;
        }
        gst_base_parse_set_min_frame_size(parse, static_cast<guint>(step.need));
        break;
    case SORVANE_CONTAINER_NOT_SOQ:
        GST_ELEMENT_ERROR(self, STREAM, WRONG_TYPE, ("Not a SOQ container."),
                          ("the stream does not begin with \"SOQ1\""));
        ret = GST_FLOW_ERROR;
        break;
    case SORVANE_CONTAINER_SKIP: {
        st.container = true;
        const bool more_junk = st.in_junk && step.damage == SORVANE_CONTAINER_DAMAGED_JUNK &&
                               step.record == st.junk.record;
        if (more_junk) {
            st.junk.advance += step.advance;
        } else {
            end_junk(self, st);
            if (step.damage == SORVANE_CONTAINER_DAMAGED_JUNK) {
                st.junk = step;
                st.in_junk = true;
            } else if (step.damage) {
                report(self, st, step);
            }
        }
        if (at_end && step.advance == size)
            end_junk(self, st);
        st.position = frame->offset + step.advance;
        gst_base_parse_set_min_frame_size(parse, 1);
        frame->flags |= GST_BASE_PARSE_FRAME_FLAG_DROP;
        ret = gst_base_parse_finish_frame(parse, frame, static_cast<gint>(step.advance));
        break;
    }
    case SORVANE_CONTAINER_FRAME:
        st.container = true;
        end_junk(self, st);
        st.position = frame->offset + step.advance;
        gst_base_parse_set_min_frame_size(parse, 1);
        ret = take_frame(self, st, frame, map.data, step);
        break;
    default:
        break;
    }
    gst_buffer_unmap(input, &map);
    gst_buffer_unref(input);
    return ret;
}

gboolean demux_sink_event(GstBaseParse *parse, GstEvent *event)
{
    if (GST_EVENT_TYPE(event) == GST_EVENT_FLUSH_STOP) {
        state &st = *self_of(parse)->st;
        std::lock_guard<std::mutex> lock(st.lock);
        st.flushed = true;
    }
    return GST_BASE_PARSE_CLASS(gst_sorvane_demux_parent_class)->sink_event(parse, event);
}

gboolean demux_start(GstBaseParse *parse)
{
    state &st = *self_of(parse)->st;
    std::lock_guard<std::mutex> lock(st.lock);
    st.reset();
    if (!st.reader)
        st.reader = sorvane_container_reader_new(SORVANE_CONTAINER_AT_MAGIC);
    if (!st.reader) {
        GST_ELEMENT_ERROR(parse, RESOURCE, FAILED, ("Cannot create the container reader."),
                          (nullptr));
        return FALSE;
    }
    gst_base_parse_set_min_frame_size(parse, 1);
    return TRUE;
}

gboolean demux_stop(GstBaseParse *parse)
{
    state &st = *self_of(parse)->st;
    std::lock_guard<std::mutex> lock(st.lock);
    sorvane_container_reader_free(st.reader);
    st.reader = nullptr;
    st.reset();
    return TRUE;
}

// The base class takes a stream that ends before any frame for the wrong type; a container
// of the magic alone, or one whose every frame was lost (each reported), is an empty stream.
gboolean demux_post_message(GstElement *element, GstMessage *message)
{
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR &&
        GST_MESSAGE_SRC(message) == GST_OBJECT(element) && self_of(element)->st->container) {
        GError *err = nullptr;
        gst_message_parse_error(message, &err, nullptr);
        const bool no_frames = g_error_matches(err, GST_STREAM_ERROR, GST_STREAM_ERROR_WRONG_TYPE);
        g_clear_error(&err);
        if (no_frames) {
            GST_DEBUG_OBJECT(element, "a container without frames");
            gst_message_unref(message);
            return TRUE;
        }
    }
    return GST_ELEMENT_CLASS(gst_sorvane_demux_parent_class)->post_message(element, message);
}

void demux_finalize(GObject *object)
{
    state *st = self_of(object)->st;
    sorvane_container_reader_free(st->reader);
    delete st;
    G_OBJECT_CLASS(gst_sorvane_demux_parent_class)->finalize(object);
}

} // namespace

static void gst_sorvane_demux_class_init(GstSorvaneDemuxClass *klass)
{
    GstElementClass *element = GST_ELEMENT_CLASS(klass);
    GstBaseParseClass *parse = GST_BASE_PARSE_CLASS(klass);
    GST_DEBUG_CATEGORY_INIT(sorvane_demux_debug, "sorvanedemux", 0, "SOQ container reader");
    G_OBJECT_CLASS(klass)->finalize = demux_finalize;
    element->post_message = demux_post_message;
    gst_element_class_add_static_pad_template(element, &sink_template);
    gst_element_class_add_static_pad_template(element, &src_template);
    gst_element_class_set_static_metadata(
        element, "SOQ container reader", "Codec/Demuxer",
        "Reads the sorvane frames of a SOQ container, each a sync point, with the duration and "
        "seeking; damage is reported and every frame that can be found is handed on",
        "The sorvane developers");
    parse->start = demux_start;
    parse->stop = demux_stop;
    parse->handle_frame = demux_handle_frame;
    parse->sink_event = demux_sink_event;
}

static void gst_sorvane_demux_init(GstSorvaneDemux *self)
{
    self->st = new state;
}
