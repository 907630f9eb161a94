#include "sorvane/sorvane_format_encoder.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <new>
#include <thread>

#include "encoder_stages.h"
#include "frame_convert.h"
#include "frame_encoder_internal.h"
#include "frame_header.h"
#include "frame_slices.h"
#include "line_geometry.h"
#include "rate_allocator_internal.h"
#include "sorvane/checksum.h"
#include "sorvane/image.h"
#include "sorvane/log.h"
#include "sorvane/memory.h"
#include "worker.h"

namespace
{

struct enc_worker;

constexpr unsigned slope_buckets = 2048;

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
    // The tuned coding: every band of every slice is priced at every shift, each band's
    // choices reduced to its convex hull of bytes against weighted error; the frame takes,
    // over all slices, the steps that remove the most error per byte until its budget is
    // spent, and each slice is then coded with its shifts into its place in the payload.
    bool tuned, fixed_budgets;
    bool clip;            // whether precincts are clipped where that pays
    uint32_t group_bands; // bands of a slice
    uint32_t line_bytes;  // a slice's bytes besides its bands: shift nibbles and checksum
    double *gains;        // of each band of a slice
    uint8_t *floors;      // of each band of a slice: the finest shift it may take
    uint32_t *rates;      // slices × bands × shifts: bytes of each band at each shift
    uint64_t *errors;     // the same: squared error each shift leaves
    uint8_t *hull;        // the same: the shifts on each band's hull, coarsest first
    double *slopes;       // the same: error removed per byte by the step to each
    uint8_t *hull_size;   // slices × bands
    // Each slice's hull steps in band order (slices × bands × (shifts - 1) places): error
    // removed per byte and bytes added; how many a slice has, and its bytes without them.
    double *step_slope;
    uint32_t *step_bytes, *step_count;
    uint64_t *base_bytes;
    uint64_t *step_total;            // of each slice: the bytes of all its steps
    uint64_t buckets[slope_buckets]; // bytes of steps by the bits of their slopes
    // Workers × 2 × slope_buckets: the bytes of the steps each worker found, by the exponent
    // of their slopes, when pricing and when clipping; each worker clears its own at the end
    // of a frame.
    uint64_t *worker_buckets;
    uint8_t *shifts;   // slices × bands: the shift chosen
    int16_t *extremes; // slices × slice_extremes: each slice's precinct extremes
    uint16_t *clipped; // slices × bands: the shifts priced with clipping
    double *lambda;    // of each slice: the slope its clipping was priced at
    size_t slice_extremes;
    uint64_t *slot;                // slices + 1 offsets in the payload where the slices are coded
    uint32_t *coded;               // bytes of each coded slice, checksum included
    sorvane_wavelet_buffer *bands; // slices × 3: each slice's transform, kept for its coding
    int16_t *band_store;           // the band lines of bands, slice after slice
    uint8_t *payload, *table;
    uint64_t region, length;
    std::atomic<unsigned> next_walk, walked, next_clip, clipped_slices, next_code, placed;
    std::atomic<unsigned> phase; // pricing, clipping or coding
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

// Reduces a band's choices, from the finest shift it may take up, to their lower convex hull
// of bytes against weighted error, cheapest first: each step along it removes less error per
// byte than the one before, so steps taken by their slope are taken in order within a band.
void band_hull(frame_state &f, size_t at, double gain, unsigned finest)
{
    constexpr unsigned count = sorvane::shift_count;
    const uint32_t *rate = f.rates + at * count;
    const uint64_t *error = f.errors + at * count;
    uint8_t *hull = f.hull + at * count;
    double *slope = f.slopes + at * count;
    // Coarse shifts that all quantise the band alike are one choice, the finest of them.
    unsigned top = count - 1;
    while (top > finest && rate[top - 1] == rate[top] && error[top - 1] == error[top])
        top--;
    // The shifts by bytes, then error, then coarser first; usually they come so already.
    uint8_t order[count];
    unsigned points = 0;
    bool sorted = true;
    for (unsigned q = top + 1; q-- > finest;) {
        if (q < top && (rate[q] < rate[q + 1] || error[q] > error[q + 1]))
            sorted = false;
        order[points++] = static_cast<uint8_t>(q);
    }
    if (!sorted) {
        for (unsigned i = 1; i < points; i++) {
            const unsigned q = order[i];
            unsigned j = i;
            for (; j > 0; j--) {
                const unsigned p = order[j - 1];
                if (rate[p] < rate[q] || (rate[p] == rate[q] && error[p] <= error[q]))
                    break;
                order[j] = order[j - 1];
            }
            order[j] = static_cast<uint8_t>(q);
        }
    }
    double d[count];
    for (unsigned q = finest; q <= top; q++)
        d[q] = gain * static_cast<double>(error[q]);
    // Whether the step from a to b removes no more error per byte than the one from b to c.
    const auto concave = [&](unsigned a, unsigned b, unsigned c) {
        return (d[a] - d[b]) * static_cast<double>(rate[c] - rate[b]) <=
               (d[b] - d[c]) * static_cast<double>(rate[b] - rate[a]);
    };
    unsigned n = 0;
    for (unsigned i = 0; i < points; i++) {
        const unsigned q = order[i];
        // More bytes for no less error is never worth it.
        if (n > 0 && error[q] >= error[hull[n - 1]])
            continue;
        if (n > 0 && rate[q] == rate[hull[n - 1]])
            n--;
        while (n > 1 && concave(hull[n - 2], hull[n - 1], q))
            n--;
        hull[n++] = static_cast<uint8_t>(q);
    }
    slope[0] = HUGE_VAL;
    for (unsigned i = 1; i < n; i++)
        slope[i] =
            (d[hull[i - 1]] - d[hull[i]]) / static_cast<double>(rate[hull[i]] - rate[hull[i - 1]]);
    f.hull_size[at] = static_cast<uint8_t>(n);
}

// Every hull step of slice k, in band order, into the slice's run of steps; the bytes of
// the slice at the cheapest point of every hull and of all its steps; the steps' bytes added
// into buckets by the exponent of their slopes.
void slice_steps(frame_state &f, unsigned k, uint64_t *buckets)
{
    const size_t first = size_t{k} * f.group_bands * (sorvane::shift_count - 1);
    double *slope = f.step_slope + first;
    uint32_t *bytes = f.step_bytes + first;
    uint32_t n = 0;
    uint64_t base = f.line_bytes, steps = 0;
    for (uint32_t e = 0; e < f.group_bands; e++) {
        const size_t at = size_t{k} * f.group_bands + e;
        const uint8_t *hull = f.hull + at * sorvane::shift_count;
        const double *s = f.slopes + at * sorvane::shift_count;
        const uint32_t *rate = f.rates + at * sorvane::shift_count;
        base += rate[hull[0]];
        for (unsigned i = 1; i < f.hull_size[at]; i++, n++) {
            slope[n] = s[i];
            bytes[n] = rate[hull[i]] - rate[hull[i - 1]];
            buckets[std::bit_cast<uint64_t>(s[i]) >> 52] += bytes[n];
            steps += bytes[n];
        }
    }
    f.step_count[k] = n;
    f.base_bytes[k] = base;
    f.step_total[k] = steps;
}

// Worker i's buckets of steps found when pricing (set 0) or clipping (set 1).
uint64_t *worker_buckets(const frame_state &f, size_t i, unsigned set)
{
    return f.worker_buckets + (2 * i + set) * slope_buckets;
}

// Adds the bytes of every step of slices first to end - 1 into the bucket of its slope's
// exponent or, within the exponent top, of the top 11 bits of its mantissa; the exponents of
// the whole frame's come from the workers' buckets of the given set.
void fill_buckets(frame_state &f, unsigned first, unsigned end, bool mantissa, uint64_t top,
                  unsigned set)
{
    if (!mantissa && first == 0 && end == f.slices) {
        // The workers that coded the frame bucketed its steps as they found them.
        std::memcpy(f.buckets, worker_buckets(f, 0, set), sizeof(f.buckets));
        for (unsigned i = 1; i < f.posted; i++) {
            const uint64_t *b = worker_buckets(f, i, set);
            for (unsigned j = 0; j < slope_buckets; j++)
                f.buckets[j] += b[j];
        }
        return;
    }
    std::memset(f.buckets, 0, sizeof(f.buckets));
    for (unsigned k = first; k < end; k++) {
        const size_t at = size_t{k} * f.group_bands * (sorvane::shift_count - 1);
        for (uint32_t i = 0; i < f.step_count[k]; i++) {
            const uint64_t bits = std::bit_cast<uint64_t>(f.step_slope[at + i]);
            if (!mantissa)
                f.buckets[bits >> 52] += f.step_bytes[at + i];
            else if (bits >> 52 == top)
                f.buckets[(bits >> 41) & (slope_buckets - 1)] += f.step_bytes[at + i];
        }
    }
}

// The bucket, from the top, in which the steps taken so far (taken bytes) pass avail bytes;
// taken then counts the buckets above it.
unsigned crossing(const frame_state &f, uint64_t &taken, uint64_t avail)
{
    unsigned b = slope_buckets;
    while (b-- > 0 && taken + f.buckets[b] <= avail)
        taken += f.buckets[b];
    return b;
}

// Chooses the shifts of slices first to end - 1 for budget bytes. Slopes are positive, so
// their bits order them as their values do: the bytes of the steps are summed by the top 11
// bits of their slopes, then, in the class where the budget runs out, by the next 11. The
// steps of the classes above are taken; those of the class where it runs out, in band order
// while they fit. False when even the cheapest points do not fit.
bool choose_shifts(frame_state &f, unsigned first, unsigned end, uint64_t budget, double &lambda,
                   unsigned set)
{
    uint64_t base = 0;
    for (unsigned k = first; k < end; k++)
        base += f.base_bytes[k];
    if (base > budget)
        return false;
    uint64_t used = base;
    for (unsigned k = first; k < end; k++)
        used += f.step_total[k];
    double lo = 0, hi = 0;
    if (used > budget) {
        uint64_t taken = 0;
        fill_buckets(f, first, end, false, 0, set);
        const uint64_t top = crossing(f, taken, budget - base);
        fill_buckets(f, first, end, true, top, set);
        uint64_t within = 0;
        const uint64_t below = crossing(f, within, budget - base - taken);
        const uint64_t start = top << 52 | below << 41;
        lo = std::bit_cast<double>(start);
        hi = std::bit_cast<double>(start + (uint64_t{1} << 41));
        // The steps of slope at least hi are those of the buckets above both crossings.
        used = base + taken + within;
    }
    lambda = hi;
    for (unsigned k = first; k < end; k++)
        for (uint32_t e = 0; e < f.group_bands; e++) {
            const size_t at = size_t{k} * f.group_bands + e;
            const uint8_t *hull = f.hull + at * sorvane::shift_count;
            const double *slope = f.slopes + at * sorvane::shift_count;
            const uint32_t *rate = f.rates + at * sorvane::shift_count;
            unsigned i = 0;
            while (i + 1 < f.hull_size[at] && slope[i + 1] >= hi)
                i++;
            while (i + 1 < f.hull_size[at] && slope[i + 1] >= lo &&
                   used + rate[hull[i + 1]] - rate[hull[i]] <= budget) {
                used += rate[hull[i + 1]] - rate[hull[i]];
                i++;
            }
            f.shifts[at] = hull[i];
        }
    return true;
}

// Bytes of slice k at its chosen shifts.
uint64_t bytes_at_shifts(const frame_state &f, unsigned k)
{
    uint64_t total = f.line_bytes;
    for (uint32_t e = 0; e < f.group_bands; e++) {
        const size_t at = size_t{k} * f.group_bands + e;
        total += f.rates[at * sorvane::shift_count + f.shifts[at]];
    }
    return total;
}

// The shifts of every slice, within the frame's budget or, with fixed budgets, each within
// an equal share; then the slots they code into. With keep, the slope each slice settles at
// is kept in lambda. The steps are those found when pricing (set 0) or clipping (set 1).
// False when the budget cannot be met.
bool choose_frame(frame_state &f, bool keep, unsigned set)
{
    double slope = 0;
    if (f.fixed_budgets) {
        const uint64_t share = f.region / f.slices;
        for (unsigned k = 0; k < f.slices; k++) {
            if (!choose_shifts(f, k, k + 1, share, slope, set))
                return false;
            if (keep)
                f.lambda[k] = slope;
        }
    } else {
        if (!choose_shifts(f, 0, f.slices, f.region, slope, set))
            return false;
        for (unsigned k = 0; keep && k < f.slices; k++)
            f.lambda[k] = slope;
    }
    f.slot[0] = 0;
    for (unsigned k = 0; k < f.slices; k++)
        f.slot[k + 1] = f.slot[k] + bytes_at_shifts(f, k);
    return true;
}

// Closes the gaps that slices coded below their estimate leave and fills in the table.
void place_tuned(frame_state &f)
{
    uint64_t at = 0;
    for (unsigned k = 0; k < f.slices; k++) {
        if (f.slot[k] != at)
            std::memmove(f.payload + at, f.payload + f.slot[k], f.coded[k]);
        sorvane_write32_be(f.table + 8 * size_t{k}, static_cast<uint32_t>(at));
        sorvane_write32_be(f.table + 8 * size_t{k} + 4, f.coded[k]);
        at += f.coded[k];
    }
    f.length = at;
}

// The bytes clipping frees let the frame settle at a lower slope than the one it is priced
// after, so clips are priced at this share of that slope.
constexpr double clip_slope = 0.75;

// Phases of a tuned frame.
constexpr unsigned pricing = 0, coding = 1, clipping = 2;

// Ends a phase of a tuned frame for the worker that finished its last slice.
void next_phase(frame_state &f, unsigned phase)
{
    f.phase.store(phase, std::memory_order_release);
    f.phase.notify_all();
}

void code_tuned(enc_worker &w)
{
    frame_state &f = *w.frame;
    const unsigned sh = w.slice_height;
    const size_t per_slice = size_t{f.group_bands} * sorvane::shift_count;
    w.ready = none_ready;
    for (unsigned k; (k = f.next_walk.fetch_add(1, std::memory_order_acquire)) < f.slices;) {
        const size_t first = size_t{k} * f.group_bands;
        const sorvane_yuv_image &img = prepare_slice(w, k * sh);
        sorvane::encoder_use_bands(w.enc, f.bands + 3 * size_t{k});
        sorvane::encoder_transform(w.enc, SIZE_MAX, img.components, img.strides);
        sorvane::encoder_price(w.enc, f.rates + k * per_slice, f.errors + k * per_slice,
                               f.extremes + k * f.slice_extremes);
        for (uint32_t e = 0; e < f.group_bands; e++)
            band_hull(f, first + e, f.gains[e], f.floors[e]);
        slice_steps(f, k, worker_buckets(f, &w - f.ranges, 0));
        if (f.walked.fetch_add(1, std::memory_order_acq_rel) + 1 < f.slices)
            continue;
        // The clipping is priced at the slopes the unclipped prices settle at.
        bool clip = false;
        const bool chosen = choose_frame(f, true, 0);
        for (unsigned j = 0; f.clip && chosen && j < f.slices; j++)
            clip |= f.lambda[j] > 0;
        if (!clip)
            std::memset(f.clipped, 0, size_t{f.slices} * f.group_bands * sizeof(uint16_t));
        if (!chosen) {
            sorvane_log_printf(SORVANE_LOG_ERROR, "[Encoder]: Slice size too small.\n");
            f.failed.store(true, std::memory_order_relaxed);
        }
        next_phase(f, clip ? clipping : coding);
    }
    if (sorvane::await(
            f.phase, [](unsigned p) { return p != pricing; }, f.pool.span()) == clipping) {
        for (unsigned k; (k = f.next_clip.fetch_add(1, std::memory_order_acquire)) < f.slices;) {
            const size_t first = size_t{k} * f.group_bands;
            sorvane::encoder_use_bands(w.enc, f.bands + 3 * size_t{k});
            sorvane::encoder_price_clipped(w.enc, f.extremes + k * f.slice_extremes,
                                           f.shifts + first, f.lambda[k] * clip_slope, f.gains,
                                           f.rates + k * per_slice, f.errors + k * per_slice,
                                           f.clipped + first);
            for (uint32_t e = 0; e < f.group_bands; e++)
                if (f.clipped[first + e])
                    band_hull(f, first + e, f.gains[e], f.floors[e]);
            slice_steps(f, k, worker_buckets(f, &w - f.ranges, 1));
            if (f.clipped_slices.fetch_add(1, std::memory_order_acq_rel) + 1 < f.slices)
                continue;
            // Clipping only lowers bytes, so the frame fits at least as before.
            choose_frame(f, false, 1);
            next_phase(f, coding);
        }
        sorvane::await(
            f.phase, [](unsigned p) { return p != clipping; }, f.pool.span());
    }
    if (f.failed.load(std::memory_order_relaxed))
        return;
    for (unsigned k; (k = f.next_code.fetch_add(1, std::memory_order_relaxed)) < f.slices;) {
        sorvane::encoder_use_bands(w.enc, f.bands + 3 * size_t{k});
        uint8_t *out = f.payload + f.slot[k];
        const size_t room = static_cast<size_t>(f.slot[k + 1] - f.slot[k]);
        sorvane::encoder_apply_clips(w.enc, f.extremes + k * f.slice_extremes,
                                     f.shifts + size_t{k} * f.group_bands,
                                     f.clipped + size_t{k} * f.group_bands);
        if (sorvane::encoder_set_shifts(w.enc, f.extremes + k * f.slice_extremes,
                                        f.shifts + size_t{k} * f.group_bands, room - 4)) {
            const size_t n = sorvane::encoder_pack(w.enc, out, f.extremes + k * f.slice_extremes,
                                                   f.clipped + size_t{k} * f.group_bands);
            sorvane_write32_be(out + n, sorvane_checksum(out, n));
            f.coded[k] = static_cast<uint32_t>(n + 4);
        } else {
            sorvane_log_printf(SORVANE_LOG_ERROR, "[Encoder]: Slice size too small.\n");
            f.failed.store(true, std::memory_order_relaxed);
        }
        if (f.placed.fetch_add(1, std::memory_order_acq_rel) + 1 == f.slices &&
            !f.failed.load(std::memory_order_relaxed))
            place_tuned(f);
    }
}

void run_worker(enc_worker &w)
{
    frame_state &f = *w.frame;
    if (f.tuned) {
        code_tuned(w);
        sorvane::encoder_use_bands(w.enc, nullptr);
        std::memset(worker_buckets(f, &w - f.ranges, 0), 0, 2 * slope_buckets * sizeof(uint64_t));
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

// Room for the band lines of every slice, each line at 64 bytes, in one block: they are
// written once per frame and read back slice by slice. The low-pass lines the transform
// only passes through stay each worker's own (encoder_use_bands).
bool place_band_lines(frame_state &f, const sorvane_component *components, uint32_t width,
                      uint32_t lines)
{
    const auto room = [](size_t samples) { return (samples + 31) & ~size_t{31}; };
    uint32_t levels[3][SORVANE_MAX_LINES];
    size_t per_slice = 0;
    for (unsigned c = 0; c < 3; c++) {
        sorvane_common_set_component_levels(levels[c], lines, components[c].decomposition_levels);
        const size_t w = width >> components[c].decimation;
        for (uint32_t n = 0; n < lines; n++) {
            for (uint32_t l = 0; l < levels[c][n]; l++)
                per_slice += room(w >> (l + 1));
            per_slice += room(w >> levels[c][n]);
        }
    }
    f.bands = static_cast<sorvane_wavelet_buffer *>(
        sorvane_calloc(3 * size_t{f.slices}, sizeof(sorvane_wavelet_buffer)));
    f.band_store = static_cast<int16_t *>(sorvane_calloc(per_slice * f.slices, sizeof(int16_t)));
    if (!f.bands || !f.band_store)
        return false;
    int16_t *at = f.band_store;
    for (unsigned k = 0; k < f.slices; k++)
        for (unsigned c = 0; c < 3; c++) {
            sorvane_wavelet_buffer &buf = f.bands[3 * size_t{k} + c];
            const size_t w = width >> components[c].decimation;
            for (uint32_t n = 0; n < lines; n++) {
                const uint32_t top = levels[c][n];
                for (uint32_t l = 0; l < top; l++) {
                    buf.hp[n][l] = at;
                    at += room(w >> (l + 1));
                }
                buf.lp[n][top - 1] = at;
                at += room(w >> top);
            }
        }
    return true;
}

// Releases what the tuned coding holds.
void free_tuned(frame_state &f)
{
    sorvane_free(f.bands);
    sorvane_free(f.band_store);
    sorvane_free(f.gains);
    sorvane_free(f.floors);
    sorvane_free(f.rates);
    sorvane_free(f.errors);
    sorvane_free(f.hull);
    sorvane_free(f.slopes);
    sorvane_free(f.hull_size);
    sorvane_free(f.step_slope);
    sorvane_free(f.step_bytes);
    sorvane_free(f.step_count);
    sorvane_free(f.base_bytes);
    sorvane_free(f.step_total);
    sorvane_free(f.worker_buckets);
    sorvane_free(f.shifts);
    sorvane_free(f.extremes);
    sorvane_free(f.clipped);
    sorvane_free(f.lambda);
    sorvane_free(f.slot);
    sorvane_free(f.coded);
    f.bands = nullptr;
    f.band_store = nullptr;
    f.gains = f.slopes = f.step_slope = nullptr;
    f.floors = nullptr;
    f.rates = f.coded = f.step_bytes = f.step_count = nullptr;
    f.errors = f.slot = f.base_bytes = f.step_total = f.worker_buckets = nullptr;
    f.hull = f.hull_size = f.shifts = nullptr;
    f.extremes = nullptr;
    f.clipped = nullptr;
    f.lambda = nullptr;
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
    free_tuned(e->state);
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

// Sets a tuned frame going from its first phase.
void start_tuned(frame_state &f, uint8_t *payload, uint8_t *table, uint64_t region)
{
    f.payload = payload;
    f.table = table;
    f.region = region;
    f.length = 0;
    f.failed.store(false, std::memory_order_relaxed);
    f.next_walk.store(0, std::memory_order_relaxed);
    f.walked.store(0, std::memory_order_relaxed);
    f.next_clip.store(0, std::memory_order_relaxed);
    f.clipped_slices.store(0, std::memory_order_relaxed);
    f.next_code.store(0, std::memory_order_relaxed);
    f.placed.store(0, std::memory_order_relaxed);
    f.phase.store(pricing, std::memory_order_relaxed);
}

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
        slices, e.real_width != e.opts.width, sorvane_format_to_vertical_subsample(e.opts.format));
    if (!buffer || buffer_size <= offs.payload)
        return false;

    sorvane::frame_description d;
    d.format = e.opts.format;
    d.width = e.opts.width;
    d.shown_width = e.real_width;
    d.from_420 = sorvane_format_to_vertical_subsample(e.opts.format) != 0;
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
    if (f.tuned)
        start_tuned(f, payload, buffer + offs.scanline_offset, region);
    else if (!start_ranges(e, payload, buffer + offs.scanline_offset, region))
        return false;
    // Ranges, which decide the bytes, stay one per thread; but with more threads than
    // processors only as many workers as processors code them, sharing out the ranges of
    // the others, so that no worker waits for a processor held by another.
    f.posted = f.share && f.pool.processors < e.num_threads ? f.pool.processors : e.num_threads;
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
        total = e.state.length;
    if (e.state.failed.load(std::memory_order_relaxed))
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
    if (tuned && !f.rates) {
        sorvane_encoder_t ll = enc->threads[0].enc;
        const uint32_t bands = sorvane::encoder_bands(ll);
        const size_t choices = size_t{f.slices} * bands * sorvane::shift_count;
        const auto get = [](size_t n, size_t size) { return sorvane_malloc(n * size); };
        f.gains = static_cast<double *>(get(bands, sizeof(double)));
        f.floors = static_cast<uint8_t *>(get(bands, 1));
        f.rates = static_cast<uint32_t *>(get(choices, sizeof(uint32_t)));
        f.errors = static_cast<uint64_t *>(get(choices, sizeof(uint64_t)));
        f.hull = static_cast<uint8_t *>(get(choices, 1));
        f.slopes = static_cast<double *>(get(choices, sizeof(double)));
        f.hull_size = static_cast<uint8_t *>(get(size_t{f.slices} * bands, 1));
        const size_t steps = size_t{f.slices} * bands * (sorvane::shift_count - 1);
        f.step_slope = static_cast<double *>(get(steps, sizeof(double)));
        f.step_bytes = static_cast<uint32_t *>(get(steps, sizeof(uint32_t)));
        f.step_count = static_cast<uint32_t *>(get(f.slices, sizeof(uint32_t)));
        f.base_bytes = static_cast<uint64_t *>(get(f.slices, sizeof(uint64_t)));
        f.step_total = static_cast<uint64_t *>(get(f.slices, sizeof(uint64_t)));
        f.worker_buckets = static_cast<uint64_t *>(
            sorvane_calloc(size_t{f.count} * 2 * slope_buckets, sizeof(uint64_t)));
        f.shifts = static_cast<uint8_t *>(get(size_t{f.slices} * bands, 1));
        f.slice_extremes = sorvane::encoder_extremes(ll);
        f.extremes = static_cast<int16_t *>(get(f.slices * f.slice_extremes, sizeof(int16_t)));
        f.clipped = static_cast<uint16_t *>(get(size_t{f.slices} * bands, sizeof(uint16_t)));
        f.lambda = static_cast<double *>(get(f.slices, sizeof(double)));
        f.slot = static_cast<uint64_t *>(get(size_t{f.slices} + 1, sizeof(uint64_t)));
        f.coded = static_cast<uint32_t *>(get(f.slices, sizeof(uint32_t)));
        const bool bands_ok =
            place_band_lines(f, enc->components, enc->opts.width, enc->opts.slice_height);
        if (!f.gains || !f.floors || !f.rates || !f.errors || !f.hull || !f.slopes ||
            !f.hull_size || !f.step_slope || !f.step_bytes || !f.step_count || !f.base_bytes ||
            !f.step_total || !f.worker_buckets || !f.shifts || !f.extremes || !f.clipped ||
            !f.lambda || !f.slot || !f.coded || !bands_ok ||
            !sorvane::encoder_band_gains(ll, f.gains)) {
            free_tuned(f);
            sorvane_log_printf(SORVANE_LOG_ERROR, "[Encoder]: Out of memory.\n");
            return false;
        }
        // Pictures the caller gives as R, G and B are coded through the reversible colour
        // transform, whose inverse spreads an error in Y into all three and one in Cb or Cr
        // mostly into one: per sample, 3 against 11/16 of squared error in R, G and B. In
        // Y'CbCr pictures a luma sample's error counts about half again as much as a chroma
        // one's, near the usual weighting of luma to chroma PSNR, since the eye reads detail
        // from luma.
        const bool rct = sorvane_format_to_transform(enc->opts.format) == SORVANE_YUV_RCT;
        const double weight[3] = {rct ? 3.0 : 1.55, rct ? 11.0 / 16 : 1.0, rct ? 11.0 / 16 : 1.0};
        for (unsigned c = 0, e = 0; c < enc->num_components; c++) {
            uint32_t levels[SORVANE_MAX_LINES];
            sorvane_common_set_component_levels(levels, enc->opts.slice_height,
                                                enc->components[c].decomposition_levels);
            for (unsigned n = 0; n < enc->opts.slice_height; n++)
                for (uint32_t b = 0; b <= levels[n]; b++)
                    f.gains[e++] *= weight[c];
        }
        sorvane::encoder_shift_floors(ll, f.floors);
        f.group_bands = bands;
        f.line_bytes = static_cast<uint32_t>(sorvane_encoder_line_overhead(ll)) + 4;
    }
    f.tuned = tuned;
    f.clip = tune == SORVANE_FORMAT_ENCODER_TUNE_PSNR;
    f.fixed_budgets = tuning->fixed_slice_budgets;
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
