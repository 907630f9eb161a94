/*
 * Splits a stream of length-prefixed frames into steps, one per call: skip bytes, take a frame,
 * ask for more input, or stop. The caller passes the bytes from its current position, moves on by
 * the step's advance, and after a request for more gives the same bytes again with others behind
 * them. The reader keeps what the position may hold, the frame count and how far a search has
 * come. A frame ends where its header and length field agree, or failing that at the next frame
 * magic. Damage is reported in the step, not as a failed call.
 */
#include "sorvane/container.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>

#include "frame_header.h"
#include "sorvane/memory.h"
#include "sorvane/sorvane_format_common.h"

namespace
{

constexpr char frame_magic[] = "SORVANE1";
// Given apart from the array, whose sizeof is 9 with the terminating zero.
constexpr size_t frame_magic_size = 8;
constexpr size_t length_size = SORVANE_CONTAINER_LENGTH_SIZE;
// A record's length field and its frame's magic: what tells where a record starts.
constexpr size_t record_head = length_size + frame_magic_size;

bool record_starts(const uint8_t *data, size_t size, size_t at)
{
    // The size is tested first because the subtraction would wrap around for a buffer shorter than
    // a record head.
    return size >= record_head && at <= size - record_head &&
           std::memcmp(data + at + length_size, frame_magic, frame_magic_size) == 0;
}

// The first record start at or after from, judged by its frame magic; size when there is
// none that the bytes show whole.
size_t find_record(const uint8_t *data, size_t size, size_t from)
{
    if (size < record_head || from > size - record_head)
        return size;
    // The search is for the magic, which lies length_size bytes into a record, so it begins that
    // much later and the hit is moved back by as much.
    const void *hit =
        memmem(data + from + length_size, size - from - length_size, frame_magic, frame_magic_size);
    return hit ? static_cast<size_t>(static_cast<const uint8_t *>(hit) - data) - length_size : size;
}

} // namespace

struct sorvane_container_reader {
    sorvane_container_start start;
    uint64_t frames;
    // Bytes from the current position already searched for a record start, so that bytes
    // given again as more arrive are not searched again.
    size_t searched;
    // Bytes that hold no record were skipped in part, the rest kept for a record start.
    bool in_junk;
};

namespace
{

void more(sorvane_container_step *s, size_t need)
{
    s->kind = SORVANE_CONTAINER_MORE;
    s->need = need;
}

// searched is relative to the current position, so each step that advances must reset it, here and
// in frame().
void skip(sorvane_container_reader *r, sorvane_container_step *s, size_t n, unsigned damage)
{
    s->kind = SORVANE_CONTAINER_SKIP;
    s->advance = n;
    s->damage = damage;
    r->searched = 0;
    r->in_junk = false;
}

// size is what the frame holds and advance what the caller moves by; they differ by the length
// field and by any bytes passed over.
void frame(sorvane_container_reader *r, sorvane_container_step *s, size_t size, size_t advance,
           unsigned damage)
{
    s->kind = SORVANE_CONTAINER_FRAME;
    s->frame_offset = length_size;
    s->frame_size = size;
    s->advance = advance;
    s->damage = damage;
    r->frames++;
    r->searched = 0;
    r->in_junk = false;
}

// Moves past bytes that hold no record start, keeping those that may begin one.
void skip_to_record(sorvane_container_reader *r, const uint8_t *data, size_t size, bool at_end,
                    unsigned damage, sorvane_container_step *s)
{
    // The callers have already ruled out a start at 0, so the search begins at 1, or later where
    // an earlier call has got further.
    const size_t next = find_record(data, size, r->searched > 1 ? r->searched : 1);
    if (next < size) {
        skip(r, s, next, damage);
    } else if (at_end) {
        skip(r, s, size, damage);
    } else if (size >= record_head) {
        // A record head may be cut by the end of the buffer, so the last record_head - 1 bytes are
        // kept. At least one byte is skipped, so the caller always makes progress.
        skip(r, s, size - (record_head - 1), damage);
        // Set after skip(), which clears it. It lets the next call tell leftover junk from a
        // record cut short.
        r->in_junk = damage != 0;
    } else {
        more(s, record_head);
    }
}

// Needs at least record_head bytes with a frame magic in place; the caller has checked both.
void read_record(sorvane_container_reader *r, const uint8_t *data, size_t size, bool at_end,
                 sorvane_container_step *s)
{
    const uint32_t length = sorvane_read32_be(data);
    s->length = length;
    const size_t avail = size - length_size;
    // A whole extent means that the frame's length is known, not that all its bytes are here,
    // hence the comparisons with avail below.
    const sorvane::frame_extent_result e = sorvane::frame_extent(data + length_size, avail);
    uint64_t whole = 0;
    if (e.kind == sorvane::extent::whole) {
        whole = e.length;
        s->header_length = static_cast<size_t>(whole);
        // The usual case: the header, whose checksum holds, and the length agree.
        if (length == whole) {
            if (avail >= whole)
                frame(r, s, length, length_size + whole, 0);
            else if (at_end)
                frame(r, s, avail, size, SORVANE_CONTAINER_DAMAGED_CUT);
            else
                more(s, length_size + whole);
            return;
        }
    }
    // Otherwise the frame ends where the next record starts. A record may hold bytes after
    // its frame, and a checked slice table may point past its record (the decoder reports
    // that), so neither the header nor the length alone is taken: the first record start
    // after this one bears out one of them, or neither, and the first is the same whatever
    // part of the input has arrived.
    const unsigned header_damage =
        e.kind == sorvane::extent::whole ? 0 : SORVANE_CONTAINER_DAMAGED_HEADER;
    // The search starts past this record's own magic, which would otherwise be found again.
    const size_t next =
        find_record(data, size, r->searched > record_head ? r->searched : record_head);
    if (next < size) {
        frame(r, s, next - length_size, next,
              header_damage |
                  (next - length_size != length ? SORVANE_CONTAINER_DAMAGED_LENGTH : 0));
    } else if (at_end) {
        // The input ends inside the frame, or after a frame whose length field says otherwise.
        const unsigned length_damage = avail < length   ? SORVANE_CONTAINER_DAMAGED_CUT
                                       : avail > length ? SORVANE_CONTAINER_DAMAGED_LENGTH
                                                        : 0;
        unsigned damage = header_damage | length_damage;
        // At the end of the input, a header that is incomplete or promises more bytes than remain
        // means a cut, which overrides the other flags. If the header's length fits, only a length
        // field that differs from the bytes left counts as damage.
        if (e.kind == sorvane::extent::incomplete || (whole && avail < whole))
            damage = SORVANE_CONTAINER_DAMAGED_CUT;
        else if (whole)
            damage = avail != length ? SORVANE_CONTAINER_DAMAGED_LENGTH : 0;
        frame(r, s, avail, size, damage);
    } else {
        // Starts up to size - record_head have been tested, so the next search resumes one byte
        // later.
        r->searched = size - (record_head - 1);
        const uint64_t need =
            e.kind == sorvane::extent::incomplete ? length_size + e.length : uint64_t{0};
        // The request always exceeds size; asking for no more than the caller already gave could
        // loop without progress.
        more(s, need > size ? static_cast<size_t>(need) : size + 1);
    }
}

} // namespace

extern "C" {

SORVANE_API sorvane_container_reader_t sorvane_container_reader_new(sorvane_container_start start)
{
    void *p = sorvane_calloc(1, sizeof(sorvane_container_reader));
    if (!p)
        return nullptr;
    auto *r = new (p) sorvane_container_reader;
    sorvane_container_reader_reset(r, start);
    return r;
}

SORVANE_API void sorvane_container_reader_free(sorvane_container_reader_t reader)
{
    // The memory came from sorvane_calloc, so it goes back through the matching function and not
    // through delete; the struct has nothing to destroy.
    sorvane_free(reader);
}

SORVANE_API void sorvane_container_reader_reset(sorvane_container_reader_t reader,
                                                sorvane_container_start start)
{
    if (!reader)
        return;
    // Restarting anywhere, as after a seek, keeps the frame count, so record numbers carry on; the
    // other starts count from 0 again.
    if (start != SORVANE_CONTAINER_ANYWHERE)
        reader->frames = 0;
    reader->start = start;
    reader->searched = 0;
    reader->in_junk = false;
}

SORVANE_API bool sorvane_container_reader_next(sorvane_container_reader_t r, const uint8_t *data,
                                               size_t size, bool at_end, sorvane_container_step *s)
{
    // False is returned only for bad arguments and leaves the step untouched. Null data is
    // accepted with a size of 0.
    if (!r || !s || (!data && size))
        return false;
    std::memset(s, 0, sizeof(*s));
    // Taken before frame() raises the count, so records are numbered from 0 and a skip carries the
    // number of the record after it.
    s->record = r->frames;
    // A buffer shorter than the part already searched cannot be the earlier one with more behind
    // it, so the search starts over.
    if (r->searched > size)
        r->searched = 0;
    if (r->start == SORVANE_CONTAINER_AT_MAGIC) {
        // Too few bytes are only a request for more while input may follow. At its end they make
        // the stream foreign, and so does an empty input, whose data is then not read.
        if (size < SORVANE_CONTAINER_MAGIC_SIZE && !at_end) {
            more(s, SORVANE_CONTAINER_MAGIC_SIZE);
        } else if (size < SORVANE_CONTAINER_MAGIC_SIZE ||
                   std::memcmp(data, SORVANE_CONTAINER_MAGIC, SORVANE_CONTAINER_MAGIC_SIZE) != 0) {
            s->kind = SORVANE_CONTAINER_NOT_SOQ;
        } else {
            r->start = SORVANE_CONTAINER_AT_RECORD;
            skip(r, s, SORVANE_CONTAINER_MAGIC_SIZE, 0);
        }
        return true;
    }
    if (size == 0) {
        if (at_end)
            s->kind = SORVANE_CONTAINER_END;
        else
            more(s, record_head);
        return true;
    }
    if (r->start == SORVANE_CONTAINER_ANYWHERE) {
        if (record_starts(data, size, 0)) {
            r->start = SORVANE_CONTAINER_AT_RECORD;
        } else {
            skip_to_record(r, data, size, at_end, 0, s);
            // Only a skip that lands on a record start ends the free search. After a partial skip
            // the head is not yet whole, so the test fails and the search goes on. These skips
            // carry no damage, as a start in mid-stream is expected to have them.
            if (s->kind == SORVANE_CONTAINER_SKIP && record_starts(data, size, s->advance))
                r->start = SORVANE_CONTAINER_AT_RECORD;
            return true;
        }
    }
    // The end of the input leaves too few bytes for a record head. They are the tail of junk if
    // the last step skipped junk in part, and otherwise a record cut short.
    if (size < record_head) {
        if (at_end)
            skip(r, s, size,
                 r->in_junk ? SORVANE_CONTAINER_DAMAGED_JUNK : SORVANE_CONTAINER_DAMAGED_CUT);
        else
            more(s, record_head);
        return true;
    }
    if (!record_starts(data, size, 0)) {
        skip_to_record(r, data, size, at_end, SORVANE_CONTAINER_DAMAGED_JUNK, s);
        return true;
    }
    read_record(r, data, size, at_end, s);
    return true;
}

SORVANE_API size_t sorvane_container_frame_length(const uint8_t *data, size_t size)
{
    if (!data)
        return 0;
    const sorvane::frame_extent_result e = sorvane::frame_extent(data, size);
    // The length comes from the header and can exceed size, so it does not show that the whole
    // frame is present. An unusable or incomplete header gives 0.
    return e.kind == sorvane::extent::whole ? static_cast<size_t>(e.length) : 0;
}

SORVANE_API size_t sorvane_container_describe(const sorvane_container_step *s, char *text,
                                              size_t size)
{
    // With no room for text, a one-byte buffer takes its place, so that snprintf can still count
    // the length and a caller can ask for it first.
    char empty[1];
    if (!text || !size) {
        text = empty;
        size = sizeof(empty);
    }
    text[0] = '\0';
    if (!s || !s->damage)
        return 0;
    const unsigned d = s->damage;
    const uint64_t record = s->record;
    int n;
    // The order of the tests matters: skips come first, as they have no frame to describe, then a
    // damaged header, whose length cannot be quoted. A header_length of 0 tells a cut inside the
    // header from one after it.
    if (s->kind == SORVANE_CONTAINER_SKIP && (d & SORVANE_CONTAINER_DAMAGED_CUT))
        n = std::snprintf(text, size,
                          "the input ends %zu bytes into record %" PRIu64 ", too few for a frame",
                          s->advance, record);
    else if (s->kind == SORVANE_CONTAINER_SKIP)
        n = std::snprintf(text, size,
                          "%zu bytes that hold no record were skipped before record %" PRIu64,
                          s->advance, record);
    else if (d & SORVANE_CONTAINER_DAMAGED_HEADER)
        n = std::snprintf(text, size,
                          "record %" PRIu64 " has a damaged frame header; %zu bytes were taken "
                          "as its frame%s",
                          record, s->frame_size,
                          (d & SORVANE_CONTAINER_DAMAGED_CUT)      ? ", where the input ends"
                          : (d & SORVANE_CONTAINER_DAMAGED_LENGTH) ? ", up to the next frame"
                                                                   : "");
    else if ((d & SORVANE_CONTAINER_DAMAGED_CUT) && !s->header_length)
        n = std::snprintf(text, size,
                          "record %" PRIu64 " is cut short inside its frame header, after %zu "
                          "bytes",
                          record, s->frame_size);
    else if (d & SORVANE_CONTAINER_DAMAGED_CUT)
        n = std::snprintf(text, size,
                          "record %" PRIu64 " is cut short: %zu of its frame's %zu bytes are "
                          "there%s",
                          record, s->frame_size, s->header_length,
                          (d & SORVANE_CONTAINER_DAMAGED_LENGTH) ? " (its length field is damaged)"
                                                                 : "");
    else
        n = std::snprintf(text, size,
                          "record %" PRIu64 " says %" PRIu32
                          " bytes, but its frame header says %zu; "
                          "the frame was read by its header",
                          record, s->length, s->header_length);
    // As with snprintf, the result is the full length without the terminator and may exceed what
    // fitted; an encoding error becomes 0.
    return n > 0 ? static_cast<size_t>(n) : 0;
}

} // extern "C"
