#include "sorvane/sorvane_format_encoder.h"

#include <atomic>
#include <cstring>
#include <new>
#include <thread>

#include "encoder_stages.h"
#include "frame_convert.h"
#include "frame_encoder_internal.h"
#include "frame_header.h"
#include "frame_slices.h"
#include "line_geometry.h"
#include "sorvane/checksum.h"
#include "sorvane/image.h"
#include "sorvane/log.h"
#include "sorvane/memory.h"
#include "worker.h"

namespace
{

struct enc_worker;

// What the workers share while a frame is coded.
struct frame_state {
    enc_worker *ranges;
    unsigned count;
    unsigned slices;
    bool share;                   // whether a worker may code slices of other ranges
    std::atomic<unsigned> done;   // slices coded, skipped or given up
    std::atomic<unsigned> shared; // slices coded by a worker not their range's own
    std::atomic<bool> failed;
    // The tuned coding: every slice is priced at every position of the search's walk, then
    // coded at the position chosen for the frame, into its place in the payload.
    bool tuned, fixed_budgets;
    uint32_t positions; // of the walk
    uint32_t *curves;   // slices × positions: bytes of each slice at each, checksum aside
    uint32_t *choice;   // the position of each slice
    uint64_t *slot;     // slices + 1 offsets in the payload where the slices are coded
    uint32_t *coded;    // bytes of each coded slice, checksum included
    sorvane_wavelet_buffer *bands; // slices × 3: each slice's transform, kept for its coding
    uint8_t *payload, *table;
    uint64_t region, length;
    // The tables priced, from first_table to end_table - 1: from two below to two above
    // where the frame before settled, as consecutive frames settle near each other.
    uint32_t first_table, end_table, tables, walk_bands;
    std::atomic<unsigned> next_walk, walked, next_code, placed;
    std::atomic<unsigned> phase; // pricing, coding or pricing_again
};

// Worker i owns a run of slices (its range) with its share of the frame's budget. Each
// slice is coded into its own slot of the range's scratch (a lone worker codes straight into
// the frame, one slice after the other); once every slice of the frame is done, each worker
// copies its range's slots into the frame after the ranges before it, so that the frame is
// contiguous. The rate hint runs through a range's slices in order and on to the range's
// first slice of the next frame, so the bytes depend only on the ranges. A worker whose
// range is done takes the next slice of the range with the most left: it converts and
// transforms it while the slice before it is searched, and searches it only after that one
// (searched holds how many slices of the range have been searched and the hint they leave).
struct enc_worker {
    // The range.
    unsigned start_y, slice_height, real_height, width;
    unsigned slices;  // in the range
    size_t budget;    // bytes per slice, from the range's share
    size_t slot_size; // room of each slot
    uint8_t *scratch; // slices * slot_size bytes for this frame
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
    // The frame.
    const uint8_t *src[3]; // the caller's planes at row 0
    size_t stride[3];
    // The worker.
    frame_state *frame;
    sorvane_yuv_image img[2];
    sorvane_encoder_t enc;
    unsigned prefilter;
    int cur;        // the image prepare_slice fills next
    unsigned ready; // row of the slice in img[cur] that is filtered at its top, or none
    sorvane::encode_convert_t convert;
    sorvane::worker_sync sync;
};

} // namespace

struct sorvane_format_encoder {
    enc_worker *threads;
    unsigned num_threads;
    unsigned real_height;
    sorvane_format_encoder_options opts; // height padded to whole slices, filter capped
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

// Converts the slice starting at line first into img. Rows below the picture repeat its last
// line, so the padding codes cheaply and the same picture always gives the same frame.
void convert_slice(enc_worker &w, unsigned first, sorvane_yuv_image &img)
{
    const unsigned lines =
        w.real_height - first < w.slice_height ? w.real_height - first : w.slice_height;
    const uint8_t *rows[3];
    for (int c = 0; c < 3; c++)
        rows[c] = w.src[c] ? w.src[c] + static_cast<size_t>(first) * w.stride[c] : nullptr;
    w.convert(rows, w.stride, img, w.width, lines);
    for (unsigned y = lines; y < w.slice_height; y++)
        for (int c = 0; c < 3; c++)
            std::memcpy(image_row(img, c, y), image_row(img, c, lines - 1), img.strides[c]);
}

constexpr uint64_t searched_value(unsigned count, int32_t hint)
{
    return uint64_t{count} << 32 | static_cast<uint32_t>(hint);
}

int32_t searched_hint(uint64_t v)
{
    return static_cast<int32_t>(static_cast<uint32_t>(v));
}

// Waits with a few pauses between looks, then yields: a slice's search takes microseconds.
template <typename Done> void wait_until(Done done)
{
    for (unsigned k = 0; !done(); k++) {
        if (k < 64) {
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
        } else {
            std::this_thread::yield();
        }
    }
}

// Counts the range's slices that no one has taken as done, so that no more are taken.
void give_up(enc_worker &r)
{
    r.failed.store(true, std::memory_order_relaxed);
    r.frame->failed.store(true, std::memory_order_relaxed);
    const unsigned taken = r.next.exchange(r.slices, std::memory_order_relaxed);
    if (taken < r.slices)
        r.frame->done.fetch_add(r.slices - taken, std::memory_order_release);
}

// Codes slice i of range r, converted into img by worker w, into its slot. A range stops at
// its first slice that does not fit, as when its own worker coded it all: whoever holds the
// slices after that one neither codes nor reports them.
void code_slice(enc_worker &w, enc_worker &r, unsigned i, const sorvane_yuv_image &img)
{
    const size_t limit = r.slot_size - 4;
    const bool transformed = sorvane::encoder_transform(w.enc, limit, img.components, img.strides);
    wait_until([&] { return (r.searched.load(std::memory_order_acquire) >> 32) == i; });
    int32_t hint = searched_hint(r.searched.load(std::memory_order_relaxed));
    bool ok = false;
    const bool skip = r.failed.load(std::memory_order_relaxed);
    if (!skip && transformed) {
        sorvane::encoder_set_hint(w.enc, hint);
        ok = sorvane::encoder_search(w.enc, limit);
        hint = sorvane::encoder_hint(w.enc);
    }
    if (!skip && !ok) {
        sorvane_log_printf(SORVANE_LOG_ERROR, "[Encoder]: Slice size too small.\n");
        give_up(r);
    }
    r.searched.store(searched_value(i + 1, hint), std::memory_order_release);
    if (ok) {
        uint8_t *out = r.direct ? r.payload + r.coded : r.scratch + i * r.slot_size;
        const size_t n = sorvane::encoder_pack(w.enc, out);
        sorvane_write32_be(out + n, sorvane_checksum(out, n));
        r.sizes[i] = static_cast<uint32_t>(n + 4);
        if (r.direct)
            r.coded += n + 4;
    }
    r.frame->done.fetch_add(1, std::memory_order_release);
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
// its boundaries, which first needs the slices above and below converted too. A filter
// changes only the rows next to its boundary, and the rows it reads on either side are
// beyond the reach of the other boundary's filter, so a slice comes out the same whoever
// prepares it. A worker that goes on to the slice below keeps that slice, converted and
// filtered at its top, from the step before.
const sorvane_yuv_image &prepare_slice(enc_worker &w, unsigned y)
{
    if (!w.prefilter) {
        convert_slice(w, y, w.img[0]);
        return w.img[0];
    }
    const unsigned sh = w.slice_height;
    sorvane_yuv_image &cur = w.img[w.cur], &other = w.img[1 - w.cur];
    if (w.ready != y) {
        convert_slice(w, y, cur);
        if (y > 0) {
            convert_slice(w, y - sh, other);
            sorvane::filter_slice_boundary(other, cur, sh, w.prefilter, true);
        }
    }
    w.ready = none_ready;
    if (y + sh < w.real_height) {
        convert_slice(w, y + sh, other);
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

enum class choice { fits, refused, price_again };

// Widens the tables priced to all of them; false when they were all priced already.
bool price_all(frame_state &f)
{
    if (f.first_table == 0 && f.end_table == f.tables)
        return false;
    f.first_table = 0;
    f.end_table = f.tables;
    return true;
}

// The finest position at which the frame fits its budget, the same for every slice; the
// bytes left over take slices one position finer, in order, while they last. With fixed
// budgets each slice takes the finest position that fits its equal share instead. A choice
// at the edge of the tables priced may lie beyond them, and a frame that fits none of them
// may fit coarser ones: then every slice is priced again over all the tables.
choice choose_positions(frame_state &f)
{
    const uint32_t n = f.positions;
    const uint32_t finest = f.first_table ? 1 + f.first_table * f.walk_bands : 0;
    const uint32_t coarsest = f.end_table * f.walk_bands;
    auto bytes = [&f, n](unsigned k, uint32_t p) {
        return uint64_t{f.curves[size_t{k} * n + p]} + 4;
    };
    uint32_t lo = n, hi = 0; // of the positions chosen
    if (f.fixed_budgets) {
        const uint64_t share = f.region / f.slices;
        for (unsigned k = 0; k < f.slices; k++) {
            uint32_t p = 0;
            while (p < n && bytes(k, p) > share)
                p++;
            if (p == n)
                return price_all(f) ? choice::price_again : choice::refused;
            f.choice[k] = p;
            lo = p < lo ? p : lo;
            hi = p > hi ? p : hi;
        }
    } else {
        uint32_t p = 0;
        uint64_t need = 0;
        for (; p < n; p++) {
            need = 0;
            for (unsigned k = 0; k < f.slices; k++)
                need += bytes(k, p);
            if (need <= f.region)
                break;
        }
        if (p == n)
            return price_all(f) ? choice::price_again : choice::refused;
        lo = hi = p;
        uint64_t left = f.region - need;
        for (unsigned k = 0; k < f.slices; k++) {
            f.choice[k] = p;
            if (p > 0 && bytes(k, p - 1) <= bytes(k, p) + left) {
                left = bytes(k, p) + left - bytes(k, p - 1);
                f.choice[k] = p - 1;
            }
        }
    }
    if (((f.first_table > 0 && lo <= finest) || (f.end_table < f.tables && hi > coarsest)) &&
        price_all(f))
        return choice::price_again;
    // The next frame is priced from two tables below to two above where this one settled.
    const uint32_t below = lo ? (lo - 1) / f.walk_bands : 0,
                   above = hi ? (hi - 1) / f.walk_bands : 0;
    f.first_table = below >= 2 ? below - 2 : 0;
    f.end_table = above + 3 < f.tables ? above + 3 : f.tables;
    f.slot[0] = 0;
    for (unsigned k = 0; k < f.slices; k++)
        f.slot[k + 1] = f.slot[k] + bytes(k, f.choice[k]);
    return choice::fits;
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

// Phases of a tuned frame.
constexpr unsigned pricing = 0, coding = 1, pricing_again = 2;

void code_tuned(enc_worker &w)
{
    frame_state &f = *w.frame;
    const unsigned sh = w.slice_height;
    w.ready = none_ready;
    for (unsigned phase = pricing; phase != coding;) {
        for (unsigned k; (k = f.next_walk.fetch_add(1, std::memory_order_acquire)) < f.slices;) {
            const sorvane_yuv_image &img = prepare_slice(w, k * sh);
            sorvane::encoder_use_bands(w.enc, f.bands + 3 * size_t{k});
            sorvane::encoder_transform(w.enc, SIZE_MAX, img.components, img.strides);
            sorvane::encoder_walk(w.enc, f.curves + size_t{k} * f.positions, f.first_table,
                                  f.end_table);
            if (f.walked.fetch_add(1, std::memory_order_acq_rel) + 1 < f.slices)
                continue;
            const choice c = choose_positions(f);
            if (c == choice::price_again) {
                // Everyone else is done with this round; the next one starts from these.
                f.walked.store(0, std::memory_order_relaxed);
                f.next_walk.store(0, std::memory_order_release);
                f.phase.store(pricing_again, std::memory_order_release);
            } else {
                if (c == choice::refused) {
                    f.first_table = 0;
                    f.end_table = f.tables;
                    sorvane_log_printf(SORVANE_LOG_ERROR, "[Encoder]: Slice size too small.\n");
                    f.failed.store(true, std::memory_order_relaxed);
                }
                f.phase.store(coding, std::memory_order_release);
            }
            f.phase.notify_all();
        }
        f.phase.wait(phase, std::memory_order_acquire);
        phase = f.phase.load(std::memory_order_acquire);
    }
    if (f.failed.load(std::memory_order_relaxed))
        return;
    for (unsigned k; (k = f.next_code.fetch_add(1, std::memory_order_relaxed)) < f.slices;) {
        sorvane::encoder_use_bands(w.enc, f.bands + 3 * size_t{k});
        uint8_t *out = f.payload + f.slot[k];
        const size_t room = static_cast<size_t>(f.slot[k + 1] - f.slot[k]);
        if (sorvane::encoder_set_position(w.enc, f.choice[k], room - 4)) {
            const size_t n = sorvane::encoder_pack(w.enc, out);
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
        return;
    }
    w.ready = none_ready;
    unsigned i;
    enc_worker *r = &w;
    while (r) {
        if (take(*r, i)) {
            code_slice(w, *r, i, prepare_slice(w, r->start_y + i * w.slice_height));
            if (r != &w)
                f.shared.fetch_add(1, std::memory_order_relaxed);
        }
        // The own range first, then one slice at a time from whichever has most left.
        if (r != &w || r->next.load(std::memory_order_relaxed) >= r->slices)
            r = f.share ? busiest(f) : nullptr;
    }
    wait_until([&] { return f.done.load(std::memory_order_acquire) == f.slices; });
    if (!f.failed.load(std::memory_order_relaxed))
        place_range(w);
}

// Releases what the tuned coding holds.
void free_tuned(frame_state &f)
{
    if (f.bands)
        for (unsigned k = 0; k < f.slices; k++)
            sorvane_common_free_buffers(f.bands + 3 * size_t{k}, 3);
    sorvane_free(f.bands);
    sorvane_free(f.curves);
    sorvane_free(f.choice);
    sorvane_free(f.slot);
    sorvane_free(f.coded);
    f.bands = nullptr;
    f.curves = f.choice = f.coded = nullptr;
    f.slot = nullptr;
}

void destroy(sorvane_format_encoder *e)
{
    for (unsigned i = 0; i < e->num_threads; i++) {
        enc_worker &w = e->threads[i];
        w.sync.stop();
        sorvane_yuv_image_free(&w.img[0]);
        sorvane_yuv_image_free(&w.img[1]);
        sorvane_encoder_free(w.enc);
        sorvane_free(w.scratch);
        sorvane_free(w.sizes);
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
    f.next_code.store(0, std::memory_order_relaxed);
    f.placed.store(0, std::memory_order_relaxed);
    f.phase.store(pricing, std::memory_order_relaxed);
}

} // namespace

extern "C" {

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
    // The line encoders' geometry, checked before anything below sizes or divides by it.
    if (!sorvane::check_line_geometry("Encoder", opts->width, sh, components, 3,
                                      opts->precinct_samples))
        return nullptr;

    auto *e =
        static_cast<sorvane_format_encoder *>(sorvane_calloc(1, sizeof(sorvane_format_encoder)));
    if (!e)
        return nullptr;
    new (&e->state) frame_state{};
    e->opts = *opts;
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
    const size_t max_slot =
        4 + sorvane::max_group_bytes(opts->width, sh, e->components, 3, opts->precinct_samples);
    for (unsigned i = 0; i < count; i++) {
        enc_worker &w = *new (&e->threads[i]) enc_worker{};
        e->num_threads = i + 1;
        e->state.count = i + 1;
        const sorvane::slice_range range = sorvane::worker_slices(i, count, padded, sh);
        w.start_y = range.start_y;
        w.slices = range.height / sh;
        w.width = opts->width;
        w.real_height = e->real_height;
        w.slice_height = sh;
        w.max_slot = max_slot;
        w.convert = convert;
        w.prefilter = e->opts.filter;
        w.frame = &e->state;
        // The allocator's first search starts from no hint.
        w.searched.store(searched_value(0, -1), std::memory_order_relaxed);
        w.enc = sorvane_encoder_new(opts->width, sh, e->components, 3, &line_opts);
        w.sizes =
            static_cast<uint32_t *>(sorvane_calloc(w.slices ? w.slices : 1, sizeof(uint32_t)));
        if (!w.enc || !w.sizes || !sorvane_yuv_image_alloc(&w.img[0], opts->width, sh, 0, s, s) ||
            !sorvane_yuv_image_alloc(&w.img[1], opts->width, sh, 0, s, s) ||
            !w.sync.start([&w] { run_worker(w); })) {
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
    const sorvane::header_offsets offs = sorvane::compute_header_offsets(slices);
    if (!buffer || buffer_size <= offs.payload)
        return false;

    sorvane::frame_description d;
    d.format = e.opts.format;
    d.width = e.opts.width;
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
    sorvane::post_all(e.threads, e.num_threads);
    e.buffer = buffer;
    e.buffer_size = buffer_size;
    e.offs = offs;
    return true;
}

SORVANE_API size_t sorvane_format_encoder_process_frame_wait(sorvane_format_encoder_t enc)
{
    sorvane_format_encoder &e = *enc;
    uint64_t total = 0;
    for (unsigned j = 0; j < e.num_threads; j++) {
        e.threads[j].sync.wait_idle();
        total += e.threads[j].length;
    }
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
    if (tune != SORVANE_FORMAT_ENCODER_TUNE_DEFAULT && tune != SORVANE_FORMAT_ENCODER_TUNE_PSNR) {
        sorvane_log_printf(SORVANE_LOG_ERROR, "[Encoder]: Unknown tuning.\n");
        return false;
    }
    frame_state &f = enc->state;
    const bool tuned = tune == SORVANE_FORMAT_ENCODER_TUNE_PSNR;
    if (tuned && !f.curves) {
        const uint32_t positions = sorvane::encoder_positions(enc->threads[0].enc);
        f.curves = static_cast<uint32_t *>(
            sorvane_malloc(size_t{f.slices} * positions * sizeof(uint32_t)));
        f.choice = static_cast<uint32_t *>(sorvane_malloc(size_t{f.slices} * sizeof(uint32_t)));
        f.slot = static_cast<uint64_t *>(sorvane_malloc((size_t{f.slices} + 1) * sizeof(uint64_t)));
        f.coded = static_cast<uint32_t *>(sorvane_malloc(size_t{f.slices} * sizeof(uint32_t)));
        f.bands = static_cast<sorvane_wavelet_buffer *>(
            sorvane_calloc(3 * size_t{f.slices}, sizeof(sorvane_wavelet_buffer)));
        bool bands = f.bands != nullptr;
        for (unsigned k = 0; bands && k < f.slices; k++)
            bands = sorvane_common_allocate_buffers(f.bands + 3 * size_t{k}, enc->opts.width,
                                                    enc->opts.slice_height, enc->components, 3);
        if (!f.curves || !f.choice || !f.slot || !f.coded || !bands) {
            free_tuned(f);
            sorvane_log_printf(SORVANE_LOG_ERROR, "[Encoder]: Out of memory.\n");
            return false;
        }
        f.positions = positions;
        f.tables = sorvane::encoder_walk_tables(enc->threads[0].enc);
        f.walk_bands = (positions - 1) / f.tables;
        f.first_table = 0;
        f.end_table = f.tables;
    }
    f.tuned = tuned;
    f.fixed_budgets = tuning->fixed_slice_budgets;
    return true;
}
}

void sorvane::format_encoder_share_slices(sorvane_format_encoder_t enc, bool share)
{
    enc->state.share = share;
}

unsigned sorvane::format_encoder_slices_shared(sorvane_format_encoder_t enc)
{
    return enc->state.shared.load(std::memory_order_relaxed);
}
