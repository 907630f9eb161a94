#include "sorvane/sorvane_format_encoder.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <thread>

#include "encoder_stages.h"
#include "frame_convert.h"
#include "frame_encoder_internal.h"
#include "frame_header.h"
#include "frame_slices.h"
#include "line_geometry.h"
#include "log_internal.h"
#include "sorvane/checksum.h"
#include "sorvane/image.h"
#include "sorvane/log.h"
#include "sorvane/memory.h"
#include "tuning.h"
#include "worker.h"

namespace
{

struct enc_worker;

// What the workers share while a frame is coded.
struct frame_state {
    enc_worker *ranges;
    unsigned count;
    unsigned posted; // workers coding the frame
    unsigned slices;
    bool share; // whether a worker may code slices of other ranges
    bool leave; // whether a slice whose turn has not come is left at once, each search delayed
    std::atomic<unsigned> done;   // slices coded, skipped or given up
    std::atomic<unsigned> shared; // slices coded by a worker not their range's own
    std::atomic<unsigned> left;   // slices finished by a worker other than their taker's
    std::atomic<bool> failed;
    bool quiet; // whether the workers keep their messages to themselves (trial frames)
    // The tuned coding, once a tuning has been set, and whether it codes the frames.
    sorvane::tuning *tuning;
    bool tuned;
    sorvane::worker_pool pool;
};

// Worker i owns a run of slices (its range) with its share of the frame's budget. Each slice
// is coded into its own slot of the range's scratch (a lone worker codes straight into the
// frame, one slice after the other); once every slice of the frame is done, the workers copy
// the ranges' slots into the frame, each range after the ones before it, so that the frame is
// contiguous. The rate hint runs through a range's slices in order and on to the range's first
// slice of the next frame, so the bytes depend only on the ranges. A worker whose range is
// done takes the next slice of the range with the most left: it converts and transforms it
// while the slice before it is searched, and searches it only after that one (searched holds
// how many slices of the range have been searched and the hint they leave). A worker whose
// slice's turn has not come leaves it transformed in its line encoder (lent to the range) for
// whoever searches the slice before to finish, and sleeps until then, so that no one waits on
// a thread that has lost its processor.
struct enc_worker {
    // The range.
    unsigned start_y, slice_height, real_height, width;
    unsigned real_width;   // of the caller's rows; the slice images pad them out to width
    bool halved;           // 4:2:0: a chroma row of the caller's for every two lines
    sorvane_yuv_image odd; // one line, for the chroma below an odd line
    unsigned slices;       // in the range
    size_t budget;         // bytes per slice, from the range's share
    size_t slot_size;      // room of each slot
    uint8_t *scratch;      // slices * slot_size bytes for this frame
    size_t scratch_size;
    bool direct;                     // the only range: its slices go straight into the frame
    uint64_t coded;                  // bytes coded so far, when direct
    size_t max_slot;                 // most a slice can code to, with its checksum
    uint32_t *sizes;                 // of each coded slice, with its checksum
    uint8_t *payload;                // the frame's payload
    uint8_t *scanline_offset_buffer; // the range's first table entry
    uint64_t length;                 // of the range's data once placed
    std::atomic<unsigned> next;      // first slice not yet taken
    std::atomic<uint64_t> searched;  // count << 32 | hint
    std::atomic<bool> failed;
    std::atomic<enc_worker *> *parked; // of each slice: the worker that left it, or null
    // The frame.
    const uint8_t *src[3]; // the caller's planes at row 0
    size_t stride[3];
    // The worker.
    frame_state *frame;
    sorvane_yuv_image img[2];
    sorvane_encoder_t enc;
    bool transformed;              // whether the slice in enc can be coded at all
    std::atomic<bool> lent{false}; // enc holds a slice left for another worker to finish
    unsigned prefilter;
    int cur;        // the image prepare_slice fills next
    unsigned ready; // row of the slice whose top rows img[cur] holds filtered, or none
    sorvane::encode_convert_t convert;
    sorvane::worker_sync sync;
};

} // namespace

struct sorvane_format_encoder {
    enc_worker *threads;
    unsigned num_threads;
    unsigned real_width, real_height;
    unsigned siting; // a sorvane_format_chroma_siting
    // Width padded to the precinct, height to whole slices, filter capped.
    sorvane_format_encoder_options opts;
    sorvane_component components[3];
    unsigned num_components;
    uint8_t *buffer;
    size_t buffer_size;
    sorvane::header_offsets offs;
    frame_state state;
};

namespace
{

unsigned floor_log2(unsigned v)
{
    return 31 - static_cast<unsigned>(__builtin_clz(v));
}

uint8_t *image_row(const sorvane_yuv_image &img, int c, unsigned y)
{
    return reinterpret_cast<uint8_t *>(img.components[c]) + y * img.strides[c];
}

// Repeats the last sample of each row the caller gave out to the image's width, so that the
// padding codes cheaply.
void pad_columns(const sorvane_yuv_image &img, unsigned real_width)
{
    if (real_width == img.width)
        return;
    for (int c = 0; c < 3; c++) {
        const unsigned sub = c ? img.cb.sub : img.luma.sub;
        const size_t from = (size_t{real_width} + sub) >> sub, to = img.width >> sub;
        for (unsigned y = 0; y < img.height; y++) {
            int16_t *row = reinterpret_cast<int16_t *>(image_row(img, c, y));
            std::fill(row + from, row + to, row[from - 1]);
        }
    }
}

// Converts the at.height picture lines from line y, at row r of their slice, from 4:2:0 into
// at, line by line. An odd line's chroma is the mean of the lines' above and below when the
// line below is in the slice and the picture, else the line's above: the first vertical
// high-pass band of the chroma is then zero, and the rows come out the same whichever call
// converts them.
void convert_halved(enc_worker &w, unsigned y, unsigned r, sorvane_yuv_image &at)
{
    for (unsigned i = 0; i < at.height; i++, y++, r++) {
        sorvane_yuv_image line = at;
        for (int c = 0; c < 3; c++)
            line.components[c] = reinterpret_cast<int16_t *>(image_row(at, c, i));
        line.height = 1;
        const uint8_t *rows[3] = {w.src[0] + static_cast<size_t>(y) * w.stride[0],
                                  w.src[1] + static_cast<size_t>(y / 2) * w.stride[1],
                                  w.src[2] + static_cast<size_t>(y / 2) * w.stride[2]};
        w.convert(rows, w.stride, line, w.real_width, 1);
        if (y % 2 == 0 || r + 1 >= w.slice_height || y + 1 >= w.real_height)
            continue;
        rows[1] += w.stride[1];
        rows[2] += w.stride[2];
        w.convert(rows, w.stride, w.odd, w.real_width, 1);
        const size_t n = (size_t{w.real_width} + 1) / 2;
        for (int c = 1; c < 3; c++) {
            int16_t *row = line.components[c];
            const int16_t *below = w.odd.components[c];
            for (size_t x = 0; x < n; x++)
                row[x] = static_cast<int16_t>((row[x] + below[x]) >> 1);
        }
    }
}

// Converts rows from to to - 1 of the slice starting at line first into the same rows of
// img. Rows below the picture repeat its last line as converted, before any filter, so the
// padding codes cheaply and the same picture always gives the same frame.
void convert_rows(enc_worker &w, unsigned first, unsigned from, unsigned to, sorvane_yuv_image &img)
{
    const unsigned lines =
        w.real_height - first < w.slice_height ? w.real_height - first : w.slice_height;
    // Converts n picture lines from line src of the slice into its rows from dst on.
    const auto convert = [&](unsigned src, unsigned dst, unsigned n) {
        const uint8_t *rows[3];
        sorvane_yuv_image at = img;
        for (int c = 0; c < 3; c++) {
            rows[c] =
                w.src[c] ? w.src[c] + static_cast<size_t>(first + src) * w.stride[c] : nullptr;
            at.components[c] = reinterpret_cast<int16_t *>(image_row(img, c, dst));
        }
        at.luma.data = at.components[0];
        at.cb.data = at.components[1];
        at.cr.data = at.components[2];
        at.height = n;
        if (w.halved)
            convert_halved(w, first + src, src, at);
        else
            w.convert(rows, w.stride, at, w.real_width, n);
        pad_columns(at, w.real_width);
    };
    const unsigned real = to < lines ? to : lines;
    if (from < real)
        convert(from, from, real - from);
    unsigned y = from > lines ? from : lines;
    if (y >= to)
        return;
    // A last line converted by an earlier call may be filtered by now, so it is converted
    // again.
    unsigned last = lines - 1;
    if (last < from) {
        convert(last, y, 1);
        last = y++;
    }
    for (; y < to; y++)
        for (int c = 0; c < 3; c++)
            std::memcpy(image_row(img, c, y), image_row(img, c, last), img.strides[c]);
}

void convert_slice(enc_worker &w, unsigned first, sorvane_yuv_image &img)
{
    convert_rows(w, first, 0, w.slice_height, img);
}

constexpr uint64_t searched_value(unsigned count, int32_t hint)
{
    return uint64_t{count} << 32 | static_cast<uint32_t>(hint);
}

int32_t searched_hint(uint64_t v)
{
    return static_cast<int32_t>(static_cast<uint32_t>(v));
}

// Counts n more slices done; the last wakes the workers waiting for the frame's end.
void count_done(frame_state &f, unsigned n)
{
    if (f.done.fetch_add(n, std::memory_order_acq_rel) + n == f.slices)
        f.done.notify_all();
}

// Counts the range's slices that no one has taken as done, so that no more are taken.
void give_up(enc_worker &r)
{
    r.failed.store(true, std::memory_order_relaxed);
    r.frame->failed.store(true, std::memory_order_relaxed);
    const unsigned taken = r.next.exchange(r.slices, std::memory_order_relaxed);
    if (taken < r.slices)
        count_done(*r.frame, r.slices - taken);
}

// Searches slice i of range r, transformed in holder's line encoder, from the hint of the
// slice before, packs it into its slot and counts it done; then goes on with the slices after
// it that were left waiting for this search. A range stops at its first slice that does not
// fit, as when its own worker coded it all: whoever holds the slices after that one neither
// codes nor reports them.
void finish_slices(enc_worker &w, enc_worker &r, unsigned i, enc_worker *holder)
{
    const size_t limit = r.slot_size - 4;
    for (;;) {
        sorvane_encoder_t enc = holder->enc;
        int32_t hint = searched_hint(r.searched.load(std::memory_order_acquire));
        bool ok = false;
        const bool skip = r.failed.load(std::memory_order_relaxed);
        if (!skip && holder->transformed) {
            // With leave set each search first gives up the processor for a moment, so that
            // the workers transforming the slices after it find their turn not come. The
            // first range's searches wait until another worker has left the slice after
            // (for a while at most), so that slices are left however the workers are timed.
            if (r.frame->leave) {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
                if (&r == r.frame->ranges && i + 1 < r.slices)
                    for (int k = 0; k < 100 && !r.parked[i + 1].load(std::memory_order_acquire);
                         k++)
                        std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
            sorvane::encoder_set_hint(enc, hint);
            ok = sorvane::encoder_search(enc, limit);
            hint = sorvane::encoder_hint(enc);
        }
        if (!skip && !ok) {
            sorvane_log_printf(SORVANE_LOG_ERROR, "[Encoder]: Slice size too small.\n");
            give_up(r);
        }
        // Sequentially consistent, against a worker that leaves slice i + 1 and then looks
        // whether its turn has come after all.
        r.searched.store(searched_value(i + 1, hint), std::memory_order_seq_cst);
        if (ok) {
            uint8_t *out = r.direct ? r.payload + r.coded : r.scratch + i * r.slot_size;
            const size_t n = sorvane::encoder_pack(enc, out);
            sorvane_write32_be(out + n, sorvane_checksum(out, n));
            r.sizes[i] = static_cast<uint32_t>(n + 4);
            if (r.direct)
                r.coded += n + 4;
        }
        if (holder != &w) {
            r.frame->left.fetch_add(1, std::memory_order_relaxed);
            holder->lent.store(false, std::memory_order_release);
            holder->lent.notify_all();
        }
        count_done(*r.frame, 1);
        if (i + 1 >= r.slices)
            return;
        holder = r.parked[i + 1].exchange(nullptr, std::memory_order_seq_cst);
        if (!holder)
            return;
        i++;
    }
}

// Codes slice i of range r, converted into img by worker w. While the searches of the range
// advance, w watches for its turn; when they stall for a while (at once when the frame has
// more workers than processors), w leaves the slice to the range and sleeps until the
// worker that searches the slice before has coded it too.
void code_slice(enc_worker &w, enc_worker &r, unsigned i, const sorvane_yuv_image &img)
{
    w.transformed = sorvane::encoder_transform(w.enc, r.slot_size - 4, img.components, img.strides);
    const std::chrono::microseconds span = w.frame->pool.span();
    const auto count = [&] {
        return static_cast<unsigned>(r.searched.load(std::memory_order_acquire) >> 32);
    };
    for (unsigned seen; (seen = count()) != i;) {
        if (!w.frame->leave && sorvane::watch(span, [&] { return count() != seen; }))
            continue;
        w.lent.store(true, std::memory_order_relaxed);
        r.parked[i].store(&w, std::memory_order_seq_cst);
        enc_worker *self = &w;
        if ((r.searched.load(std::memory_order_seq_cst) >> 32) != i ||
            !r.parked[i].compare_exchange_strong(self, nullptr, std::memory_order_seq_cst)) {
            sorvane::await(
                w.lent, [](bool lent) { return !lent; }, span);
            return;
        }
        w.lent.store(false, std::memory_order_relaxed);
        break;
    }
    finish_slices(w, r, i, &w);
}

bool take(enc_worker &r, unsigned &i)
{
    unsigned k = r.next.load(std::memory_order_relaxed);
    while (k < r.slices)
        if (r.next.compare_exchange_weak(k, k + 1, std::memory_order_relaxed)) {
            i = k;
            return true;
        }
    return false;
}

// The range with the most slices not yet taken, or null.
enc_worker *busiest(const frame_state &f)
{
    enc_worker *best = nullptr;
    unsigned most = 0;
    for (unsigned j = 0; j < f.count; j++) {
        enc_worker &r = f.ranges[j];
        const unsigned k = r.next.load(std::memory_order_relaxed);
        if (k < r.slices && r.slices - k > most) {
            most = r.slices - k;
            best = &r;
        }
    }
    return best;
}

constexpr unsigned none_ready = UINT32_MAX;

// Converts the slice at row y into one of w's images and, with the pre-filter, filters both
// its boundaries, which first needs the rows of the slices above and below that the filters
// read. A filter changes only the rows next to its boundary, and the rows it reads on either
// side are beyond the reach of the other boundary's filter, so a slice comes out the same
// whoever prepares it. A worker that goes on to the slice below keeps that slice's top rows,
// converted and filtered, from the step before; a worker that does not has converted only
// those rows of it, which matters where workers take slices of other ranges one at a time.
const sorvane_yuv_image &prepare_slice(enc_worker &w, unsigned y)
{
    if (!w.prefilter) {
        convert_slice(w, y, w.img[0]);
        return w.img[0];
    }
    const unsigned sh = w.slice_height, edge = sorvane::slice_boundary_rows(w.prefilter);
    sorvane_yuv_image &cur = w.img[w.cur], &other = w.img[1 - w.cur];
    if (w.ready == y) {
        convert_rows(w, y, edge, sh, cur);
    } else {
        convert_slice(w, y, cur);
        if (y > 0) {
            convert_rows(w, y - sh, sh - edge, sh, other);
            sorvane::filter_slice_boundary(other, cur, sh, w.prefilter, true);
        }
    }
    w.ready = none_ready;
    if (y + sh < w.real_height) {
        convert_rows(w, y + sh, 0, edge, other);
        sorvane::filter_slice_boundary(cur, other, sh, w.prefilter, true);
        w.ready = y + sh;
    }
    w.cur = 1 - w.cur;
    return cur;
}

// Copies the range's slots into the frame after the ranges before it and fills in its
// slice table entries.
void place_range(enc_worker &w)
{
    const frame_state &f = *w.frame;
    uint64_t start = 0;
    for (const enc_worker *r = f.ranges; r != &w; r++)
        for (unsigned i = 0; i < r->slices; i++)
            start += r->sizes[i];
    uint64_t at = start;
    uint8_t *entry = w.scanline_offset_buffer;
    for (unsigned i = 0; i < w.slices; i++, entry += sorvane::slice_entry_bytes) {
        if (!w.direct)
            std::memcpy(w.payload + at, w.scratch + i * w.slot_size, w.sizes[i]);
        sorvane_write32_be(entry, static_cast<uint32_t>(at));
        sorvane_write32_be(entry + 4, w.sizes[i]);
        at += w.sizes[i];
    }
    w.length = at - start;
}

// Slice k of the frame for the tuned coding, prepared by worker w.
const sorvane_yuv_image &prepare_tuned(void *w, unsigned k)
{
    enc_worker &worker = *static_cast<enc_worker *>(w);
    return prepare_slice(worker, k * worker.slice_height);
}

void run_worker(enc_worker &w)
{
    frame_state &f = *w.frame;
    const sorvane::log_quiet hush(f.quiet);
    if (f.tuned) {
        w.ready = none_ready;
        sorvane::tuning_work(f.tuning, static_cast<unsigned>(&w - f.ranges), w.enc, prepare_tuned,
                             &w, f.pool.span());
        return;
    }
    w.ready = none_ready;
    unsigned i;
    enc_worker *r = &w;
    while (r) {
        const bool took = take(*r, i);
        if (took) {
            code_slice(w, *r, i, prepare_slice(w, r->start_y + i * w.slice_height));
            if (r != &w)
                f.shared.fetch_add(1, std::memory_order_relaxed);
        }
        // The own range first, then one slice at a time from whichever has most left. With
        // the pre-filter a worker goes on with the slice after the one it coded while no one
        // has taken it, as it holds that slice's top rows filtered.
        const unsigned next = r->next.load(std::memory_order_relaxed);
        const bool go_on = took && w.prefilter && next == i + 1 && next < r->slices;
        if (!go_on && (r != &w || next >= r->slices))
            r = f.share ? busiest(f) : nullptr;
    }
    sorvane::await_progress(
        f.done, [&](unsigned done) { return done == f.slices; }, f.pool.span());
    // Each worker places its own range and, when fewer work than there are ranges, every
    // posted-th after it.
    for (size_t j = static_cast<size_t>(&w - f.ranges);
         !f.failed.load(std::memory_order_relaxed) && j < f.count; j += f.posted)
        place_range(f.ranges[j]);
}

void destroy(sorvane_format_encoder *e)
{
    sorvane::stop_all(e->threads, e->num_threads);
    for (unsigned i = 0; i < e->num_threads; i++) {
        enc_worker &w = e->threads[i];
        sorvane_yuv_image_free(&w.img[0]);
        sorvane_yuv_image_free(&w.img[1]);
        sorvane_yuv_image_free(&w.odd);
        sorvane_encoder_free(w.enc);
        sorvane_free(w.scratch);
        sorvane_free(w.sizes);
        sorvane_free(w.parked);
        w.~enc_worker();
    }
    sorvane_free(e->threads);
    sorvane::tuning_free(e->state.tuning);
    e->state.~frame_state();
    sorvane_free(e);
}

// Shares the frame's payload out among the ranges for the default coding; false when the
// scratch cannot be had.
bool start_ranges(sorvane_format_encoder &e, uint8_t *payload, uint8_t *table, uint64_t region)
{
    frame_state &f = e.state;
    f.done.store(0, std::memory_order_relaxed);
    f.shared.store(0, std::memory_order_relaxed);
    f.left.store(0, std::memory_order_relaxed);
    f.failed.store(false, std::memory_order_relaxed);
    for (unsigned j = 0; j < e.num_threads; j++) {
        enc_worker &w = e.threads[j];
        const uint64_t start = j * region / e.num_threads;
        const uint64_t end = (j + 1) * region / e.num_threads;
        const size_t share = static_cast<size_t>(end - start);
        w.budget = w.slices ? share / w.slices : 0;
        // A slice never codes to more than max_slot, whatever its budget, so the slots
        // need no more.
        w.slot_size = w.budget < w.max_slot ? w.budget : w.max_slot;
        // Slices coded in order stay within the range's share: each is at most slot_size.
        w.direct = e.num_threads == 1;
        w.coded = 0;
        const size_t need = w.direct ? 0 : w.slot_size * w.slices;
        // Scratch grows to the largest need seen, so only a first or larger frame allocates.
        if (w.scratch_size < need) {
            sorvane_free(w.scratch);
            w.scratch_size = 0;
            w.scratch = static_cast<uint8_t *>(sorvane_malloc(need));
            if (!w.scratch) {
                sorvane_log_printf(SORVANE_LOG_ERROR, "[Encoder]: Out of memory.\n");
                return false;
            }
            w.scratch_size = need;
        }
        w.payload = payload;
        w.length = 0;
        w.scanline_offset_buffer =
            table + sorvane::slice_entry_bytes * (w.start_y / e.opts.slice_height);
        w.next.store(0, std::memory_order_relaxed);
        w.failed.store(false, std::memory_order_relaxed);
        // The hint the range's last slice left in the frame before.
        w.searched.store(
            searched_value(0, searched_hint(w.searched.load(std::memory_order_relaxed))),
            std::memory_order_relaxed);
    }
    for (unsigned j = 0; j < e.num_threads; j++) {
        enc_worker &w = e.threads[j];
        if (w.budget < 4) {
            sorvane_log_printf(SORVANE_LOG_ERROR, "[Encoder]: Slice size too small.\n");
            give_up(w);
        }
    }
    return true;
}

struct free_deleter {
    void operator()(void *p) const
    {
        sorvane_free(p);
    }
};

} // namespace

extern "C" {

SORVANE_API sorvane_format_encoder_options sorvane_format_encoder_options_default(void)
{
    sorvane_format_encoder_options o;
    std::memset(&o, 0, sizeof(o));
    o.format = SORVANE_FMT_UNKNOWN;
    o.precinct_samples = 128;
    o.decomposition_levels = 5;
    o.slice_height = 8;
    o.threads = 1;
    o.rate_control = SORVANE_ENCODER_RATE_ALLOCATION_CBR;
    return o;
}

SORVANE_API void sorvane_format_encoder_free(sorvane_format_encoder_t enc)
{
    if (enc)
        destroy(enc);
}

SORVANE_API sorvane_format_encoder_t
sorvane_format_encoder_new(const sorvane_format_encoder_options *opts)
{
    sorvane_init();
    if (!opts)
        return nullptr;
    const unsigned sh = opts->slice_height;
    if (sh == 0 || (sh & (sh - 1))) {
        sorvane_log_printf(SORVANE_LOG_INFO,
                           "[Encoder]: Intra interval must be positive and power-of-two.\n");
        return nullptr;
    }
    const sorvane::encode_convert_t convert = sorvane::encode_conversion(opts->format);
    if (!convert) {
        sorvane_log_printf(SORVANE_LOG_ERROR, "[Encoder]: Unknown pixel format.\n");
        return nullptr;
    }
    // The frame header can only describe these; a frame beyond them could not be read back.
    if (opts->width == 0 || opts->height == 0 || opts->width > SORVANE_FORMAT_MAX_DIMENSION ||
        opts->height > SORVANE_FORMAT_MAX_DIMENSION) {
        sorvane_log_printf(SORVANE_LOG_ERROR, "[Encoder]: Picture size out of range.\n");
        return nullptr;
    }
    if (opts->precinct_samples >= 65536) {
        sorvane_log_printf(SORVANE_LOG_ERROR, "[Encoder]: Precinct samples too high.\n");
        return nullptr;
    }
    const unsigned s = sorvane_format_to_subsample(opts->format);
    const unsigned levels = opts->decomposition_levels;
    const sorvane_component components[3] = {
        {0, levels}, {s, levels >= s ? levels - s : 0}, {s, levels >= s ? levels - s : 0}};
    const unsigned width = sorvane::coded_width(opts->width, opts->precinct_samples);
    if (width > SORVANE_FORMAT_MAX_DIMENSION) {
        sorvane_log_printf(SORVANE_LOG_ERROR,
                           "[Encoder]: Width %u padded to whole precincts of %u is out of range.\n",
                           opts->width, opts->precinct_samples);
        return nullptr;
    }
    // The line encoders' geometry, checked before anything below sizes or divides by it.
    if (!sorvane::check_line_geometry("Encoder", width, sh, components, 3, opts->precinct_samples))
        return nullptr;

    auto *e =
        static_cast<sorvane_format_encoder *>(sorvane_calloc(1, sizeof(sorvane_format_encoder)));
    if (!e)
        return nullptr;
    new (&e->state) frame_state{};
    e->opts = *opts;
    e->real_width = opts->width;
    e->opts.width = width;
    e->real_height = opts->height;
    const unsigned padded = (opts->height + sh - 1) / sh * sh;
    e->opts.height = padded;
    const unsigned slices = padded / sh;

    const unsigned max_filter = floor_log2(sh) < 3 ? floor_log2(sh) : 3;
    if (e->opts.filter > max_filter) {
        e->opts.filter = max_filter;
        sorvane_log_printf(SORVANE_LOG_WARN, "Filter value too high, capping to %u.\n", max_filter);
    }
    std::memcpy(e->components, components, sizeof(components));
    e->num_components = sorvane_format_to_components(opts->format);

    // A worker without slices would have no budget to share, so there are at most S.
    unsigned count = opts->threads ? opts->threads : 1;
    if (count > slices)
        count = slices;
    e->threads = static_cast<enc_worker *>(sorvane_calloc(count, sizeof(enc_worker)));
    if (!e->threads) {
        sorvane_free(e);
        return nullptr;
    }
    const sorvane_encoder_options line_opts = {opts->precinct_samples, opts->rate_control, opts->q};
    e->state.ranges = e->threads;
    e->state.slices = slices;
    e->state.share = true;
    e->state.pool.processors = sorvane::processors_available();
    const size_t max_slot =
        4 + sorvane::max_group_bytes(width, sh, e->components, 3, opts->precinct_samples);
    for (unsigned i = 0; i < count; i++) {
        enc_worker &w = *new (&e->threads[i]) enc_worker{};
        e->num_threads = i + 1;
        e->state.count = i + 1;
        const sorvane::slice_range range = sorvane::worker_slices(i, count, padded, sh);
        w.start_y = range.start_y;
        w.slices = range.height / sh;
        w.width = width;
        w.real_width = e->real_width;
        w.halved = sorvane_format_to_vertical_subsample(opts->format) != 0;
        w.real_height = e->real_height;
        w.slice_height = sh;
        w.max_slot = max_slot;
        w.convert = convert;
        w.prefilter = e->opts.filter;
        w.frame = &e->state;
        // The allocator's first search starts from no hint.
        w.searched.store(searched_value(0, -1), std::memory_order_relaxed);
        w.enc = sorvane_encoder_new(width, sh, e->components, 3, &line_opts);
        w.sizes =
            static_cast<uint32_t *>(sorvane_calloc(w.slices ? w.slices : 1, sizeof(uint32_t)));
        w.parked = static_cast<std::atomic<enc_worker *> *>(
            sorvane_calloc(w.slices ? w.slices : 1, sizeof(std::atomic<enc_worker *>)));
        for (unsigned k = 0; w.parked && k < w.slices; k++)
            new (&w.parked[k]) std::atomic<enc_worker *>(nullptr);
        if (!w.enc || !w.sizes || !w.parked ||
            !sorvane_yuv_image_alloc(&w.img[0], width, sh, 0, s, s) ||
            !sorvane_yuv_image_alloc(&w.img[1], width, sh, 0, s, s) ||
            (w.halved && !sorvane_yuv_image_alloc(&w.odd, width, 1, 0, s, s)) ||
            !w.sync.start(e->state.pool, [&w] { run_worker(w); })) {
            destroy(e);
            return nullptr;
        }
    }
    return e;
}

SORVANE_API bool sorvane_format_encoder_process_frame_async(sorvane_format_encoder_t enc,
                                                            const uint8_t *const *components,
                                                            const size_t *strides, uint8_t *buffer,
                                                            size_t buffer_size)
{
    sorvane_format_encoder &e = *enc;
    const unsigned sh = e.opts.slice_height;
    const unsigned slices = e.opts.height / sh;
    const sorvane::header_offsets offs = sorvane::compute_header_offsets(
        slices, e.real_width != e.opts.width, sorvane_format_to_vertical_subsample(e.opts.format),
        e.siting != SORVANE_FORMAT_CHROMA_CENTER);
    if (!buffer || buffer_size <= offs.payload)
        return false;

    sorvane::frame_description d;
    d.format = e.opts.format;
    d.width = e.opts.width;
    d.shown_width = e.real_width;
    d.from_420 = sorvane_format_to_vertical_subsample(e.opts.format) != 0;
    d.siting = e.siting;
    d.height = e.real_height;
    d.sample_aspect_ratio = e.opts.sample_aspect_ratio;
    d.frame_rate = e.opts.frame_rate;
    d.precinct_samples = e.opts.precinct_samples;
    d.slice_height = sh;
    d.filter = e.opts.filter;
    std::memcpy(d.components, e.components, sizeof(d.components));
    sorvane::write_header(buffer, offs, d);

    // Slice offsets are 32-bit, so a larger buffer is used only up to what they can address.
    uint64_t region = buffer_size - offs.payload;
    if (region > UINT32_MAX)
        region = UINT32_MAX;
    uint8_t *payload = buffer + offs.payload;
    frame_state &f = e.state;
    for (unsigned j = 0; j < e.num_threads; j++)
        for (unsigned c = 0; c < 3; c++) {
            e.threads[j].src[c] = c < e.num_components ? components[c] : nullptr;
            e.threads[j].stride[c] = c < e.num_components ? strides[c] : 0;
        }
    // Ranges, which decide the bytes, stay one per thread; but with more threads than
    // processors only as many workers as processors code them, sharing out the ranges of
    // the others, so that no worker waits for a processor held by another.
    f.posted = f.share && f.pool.processors < e.num_threads ? f.pool.processors : e.num_threads;
    if (f.tuned)
        sorvane::tuning_start(f.tuning, payload, buffer + offs.scanline_offset, region, f.posted);
    else if (!start_ranges(e, payload, buffer + offs.scanline_offset, region))
        return false;
    sorvane::post_all(f.pool, e.threads, f.posted);
    e.buffer = buffer;
    e.buffer_size = buffer_size;
    e.offs = offs;
    return true;
}

SORVANE_API size_t sorvane_format_encoder_process_frame_wait(sorvane_format_encoder_t enc)
{
    sorvane_format_encoder &e = *enc;
    uint64_t total = 0;
    sorvane::wait_all(e.state.pool, e.threads, e.state.posted);
    for (unsigned j = 0; j < e.num_threads; j++)
        total += e.threads[j].length;
    if (e.state.tuned)
        total = sorvane::tuning_length(e.state.tuning);
    if (e.state.tuned ? sorvane::tuning_failed(e.state.tuning)
                      : e.state.failed.load(std::memory_order_relaxed))
        return 0;
    sorvane::write_header_checksum(e.buffer, e.offs);
    return total + e.offs.payload;
}

SORVANE_API size_t sorvane_format_encoder_process_frame(sorvane_format_encoder_t enc,
                                                        const uint8_t *const *components,
                                                        const size_t *strides, uint8_t *buffer,
                                                        size_t buffer_size)
{
    if (!sorvane_format_encoder_process_frame_async(enc, components, strides, buffer, buffer_size))
        return 0;
    return sorvane_format_encoder_process_frame_wait(enc);
}

SORVANE_API bool sorvane_format_encoder_set_chroma_siting(sorvane_format_encoder_t enc,
                                                          sorvane_format_chroma_siting siting)
{
    // A C caller may pass any value of the enumeration's size, so it is read as a number.
    const auto s = static_cast<unsigned>(siting);
    if (!enc || s > SORVANE_FORMAT_CHROMA_TOP_LEFT ||
        (s != SORVANE_FORMAT_CHROMA_CENTER &&
         !sorvane_format_to_vertical_subsample(enc->opts.format)))
        return false;
    enc->siting = s;
    return true;
}

SORVANE_API size_t sorvane_format_encoder_least_frame_size(
    const sorvane_format_encoder_options *opts, const sorvane_format_encoder_tuning *tuning,
    sorvane_format_chroma_siting siting)
{
    if (!opts)
        return 0;
    const sorvane_format_encoder_tuning untuned = {SORVANE_FORMAT_ENCODER_TUNE_DEFAULT, false};
    sorvane_format_encoder_t enc = sorvane_format_encoder_new(opts);
    if (!enc || !sorvane_format_encoder_set_tuning(enc, tuning ? tuning : &untuned) ||
        !sorvane_format_encoder_set_chroma_siting(enc, siting)) {
        sorvane_format_encoder_free(enc);
        return 0;
    }
    // The caller's planes: one of 4-byte pixels for the packed layouts, else three.
    const bool packed = sorvane_format_to_components(opts->format) == 1;
    const size_t bpp = packed ? 4 : sorvane_format_to_bpp(opts->format);
    const unsigned sub = packed ? 0 : sorvane_format_to_subsample(opts->format),
                   vsub = packed ? 0 : sorvane_format_to_vertical_subsample(opts->format);
    size_t strides[3] = {}, sizes[3] = {}, total = 0;
    for (unsigned c = 0; c < (packed ? 1u : 3u); c++) {
        strides[c] = bpp * (c ? (size_t{opts->width} + sub) >> sub : opts->width);
        sizes[c] = strides[c] * (c ? (size_t{opts->height} + vsub) >> vsub : opts->height);
        total += sizes[c];
    }
    const size_t header = sorvane_format_encoder_frame_header_size(enc);
    std::unique_ptr<uint8_t, free_deleter> picture(static_cast<uint8_t *>(sorvane_malloc(total)));
    if (!picture) {
        sorvane_format_encoder_free(enc);
        return 0;
    }
    // Noise of the samples' depth; the bytes of packed pixels take any value.
    const unsigned bits = sorvane_format_to_bits(opts->format);
    uint32_t noise = 1;
    for (size_t i = 0; i < total; i++) {
        noise = noise * 1664525u + 1013904223u;
        const bool high = !packed && bpp == 2 && i % 2;
        picture.get()[i] =
            static_cast<uint8_t>(high ? (noise >> 8) & ((1u << (bits - 8)) - 1) : noise >> 8);
    }
    const uint8_t *planes[3] = {picture.get(), picture.get() + sizes[0],
                                picture.get() + sizes[0] + sizes[1]};
    std::unique_ptr<uint8_t, free_deleter> frame;
    uint64_t room = 0;
    // The frames too small to code are expected here; only their size is wanted.
    enc->state.quiet = true;
    const sorvane::log_quiet hush(true);
    // The bisection's budgets are below the largest tried, so its buffer serves them all.
    auto codes = [&](uint64_t size) {
        if (size > room) {
            frame.reset(static_cast<uint8_t *>(sorvane_malloc(size)));
            room = frame ? size : 0;
        }
        return frame &&
               sorvane_format_encoder_process_frame(enc, planes, strides, frame.get(), size) != 0;
    };
    // Doubling from the header's size, then halving the step between what fails and codes.
    uint64_t low = header, high = header + 64;
    while (!codes(high) && high <= UINT32_MAX / 2) {
        low = high;
        high *= 2;
    }
    bool found = high <= UINT32_MAX / 2 || codes(high);
    while (found && high - low > 1) {
        const uint64_t mid = low + (high - low) / 2;
        (codes(mid) ? high : low) = mid;
    }
    sorvane_format_encoder_free(enc);
    return found ? static_cast<size_t>(high) : 0;
}

SORVANE_API size_t sorvane_format_encoder_frame_header_size(sorvane_format_encoder_t enc)
{
    if (!enc)
        return 0;
    return sorvane::compute_header_offsets(enc->opts.height / enc->opts.slice_height,
                                           enc->real_width != enc->opts.width,
                                           sorvane_format_to_vertical_subsample(enc->opts.format),
                                           enc->siting != SORVANE_FORMAT_CHROMA_CENTER)
        .payload;
}

SORVANE_API bool sorvane_format_encoder_set_tuning(sorvane_format_encoder_t enc,
                                                   const sorvane_format_encoder_tuning *tuning)
{
    if (!enc || !tuning)
        return false;
    // A C caller may pass any value of the enumeration's size, so it is read as a number.
    uint32_t tune;
    static_assert(sizeof(tune) == sizeof(tuning->tune));
    std::memcpy(&tune, &tuning->tune, sizeof(tune));
    if (tune != SORVANE_FORMAT_ENCODER_TUNE_DEFAULT && tune != SORVANE_FORMAT_ENCODER_TUNE_PSNR &&
        tune != SORVANE_FORMAT_ENCODER_TUNE_PSNR_FAST) {
        sorvane_log_printf(SORVANE_LOG_ERROR, "[Encoder]: Unknown tuning.\n");
        return false;
    }
    frame_state &f = enc->state;
    const bool tuned = tune != SORVANE_FORMAT_ENCODER_TUNE_DEFAULT;
    if (tuned && !f.tuning) {
        const sorvane::tuning_geometry g = {enc->threads[0].enc,
                                            enc->components,
                                            enc->num_components,
                                            enc->opts.format,
                                            enc->opts.width,
                                            enc->opts.slice_height,
                                            f.slices,
                                            f.count};
        f.tuning = sorvane::tuning_new(g);
        if (!f.tuning)
            return false;
    }
    if (f.tuning) {
        // Precincts of fewer than 8 samples are not clipped: a narrower width saves them too
        // few bits to pay for pricing them (on the reference pictures they gain under 0.04 dB
        // in luma and cost as much in chroma). The fast tuning clips luma alone, only at the
        // shift each band took and only in precincts of 16 samples or more: most of what
        // clipping gains, as the chroma bands, the finer shifts and the small precincts gain
        // least for their work.
        const sorvane::clip_reach reach = tune == SORVANE_FORMAT_ENCODER_TUNE_PSNR
                                              ? sorvane::clip_reach{7, true, 3}
                                              : sorvane::clip_reach{1, false, 4};
        sorvane::tuning_configure(f.tuning, reach, tuning->fixed_slice_budgets);
    }
    f.tuned = tuned;
    return true;
}
}

void sorvane::format_encoder_share_slices(sorvane_format_encoder_t enc, bool share)
{
    enc->state.share = share;
}

void sorvane::format_encoder_leave_slices(sorvane_format_encoder_t enc, bool leave)
{
    enc->state.leave = leave;
}

unsigned sorvane::format_encoder_slices_shared(sorvane_format_encoder_t enc)
{
    return enc->state.shared.load(std::memory_order_relaxed);
}

unsigned sorvane::format_encoder_slices_left(sorvane_format_encoder_t enc)
{
    return enc->state.left.load(std::memory_order_relaxed);
}

const sorvane::tuning *sorvane::format_encoder_tuning(sorvane_format_encoder_t enc)
{
    return enc->state.tuning;
}
