// The tuned coding's state, made in one block when the tuning is set, and the part of a
// frame that each worker does: pricing slices, clipping them, and coding them into their
// places once the frame has chosen.
#include "tuning.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>

#include "encoder_stages.h"
#include "sorvane/checksum.h"
#include "sorvane/log.h"
#include "sorvane/memory.h"
#include "sorvane/sorvane_format_common.h"
#include "tuning_price.h"
#include "tuning_state.h"
#include "worker.h"

namespace sorvane
{

namespace
{

// Hands out the parts of one block in turn, each at 64 bytes; with no block it only counts
// the bytes they need.
struct carver {
    uint8_t *base;
    size_t used = 0;

    template <typename T> T *take(size_t n)
    {
        used = (used + 63) & ~size_t{63};
        T *p = base ? reinterpret_cast<T *>(base + used) : nullptr;
        used += n * sizeof(T);
        return p;
    }
};

// The band line room of a slice's three components, each line at 64 bytes.
size_t band_line_room(const uint32_t (&levels)[3][SORVANE_MAX_LINES],
                      const sorvane_component *components, uint32_t width, uint32_t lines)
{
    const auto room = [](size_t samples) { return (samples + 31) & ~size_t{31}; };
    size_t per_slice = 0;
    for (unsigned c = 0; c < 3; c++) {
        const size_t w = width >> components[c].decimation;
        for (uint32_t n = 0; n < lines; n++) {
            for (uint32_t l = 0; l < levels[c][n]; l++)
                per_slice += room(w >> (l + 1));
            per_slice += room(w >> levels[c][n]);
        }
    }
    return per_slice;
}

// Lays out the tuning's arrays in the block (or, without one, counts them); the struct
// itself comes first.
size_t lay_out(tuning *t, uint8_t *block, const tuning_geometry &g, uint32_t bands,
               size_t slice_extremes, size_t band_samples)
{
    carver c{block};
    c.take<tuning>(1);
    tuning scratch{};
    tuning &f = t ? *t : scratch;
    const size_t slices = g.slices, choices = slices * bands * shift_count;
    f.gains = c.take<double>(bands);
    f.components = c.take<uint8_t>(bands);
    f.floors = c.take<uint8_t>(bands);
    f.rates = c.take<uint32_t>(choices);
    f.errors = c.take<uint64_t>(choices);
    f.hull = c.take<uint8_t>(choices);
    f.slopes = c.take<double>(choices);
    f.step_bytes = c.take<uint32_t>(choices);
    f.hull_size = c.take<uint8_t>(slices * bands);
    f.zeros = c.take<uint8_t>(slices * bands);
    f.base_bytes = c.take<uint64_t>(slices);
    f.step_total = c.take<uint64_t>(slices);
    f.worker_buckets = c.take<uint64_t>(size_t{g.workers} * worker_bucket_sets * slope_buckets);
    f.totals = c.take<std::atomic<uint64_t>>(size_t{scratch_set} * slope_buckets);
    f.hull_at = c.take<uint8_t>(slices * bands);
    f.listed = c.take<uint32_t>(slices * bands);
    f.listed_count = c.take<uint32_t>(slices);
    f.slice_bytes = c.take<uint64_t>(slices);
    f.owner = c.take<uint16_t>(slices);
    f.claimed = c.take<std::atomic<bool>>(stage_count * slices);
    f.shifts = c.take<uint8_t>(slices * bands);
    f.extremes = c.take<int16_t>(slices * slice_extremes);
    f.clipped = c.take<uint16_t>(slices * bands);
    f.lambda = c.take<double>(slices);
    f.slot = c.take<uint64_t>(slices + 1);
    f.coded = c.take<uint32_t>(slices);
    f.bands = c.take<sorvane_wavelet_buffer>(3 * slices);
    f.band_store = c.take<int16_t>(band_samples * slices);
    return c.used;
}

// Points the band lines of every slice into their room: they are written once per frame and
// read back slice by slice. The low-pass lines the transform only passes through stay each
// worker's own (encoder_use_bands).
void place_band_lines(tuning &f, const uint32_t (&levels)[3][SORVANE_MAX_LINES],
                      const sorvane_component *components, uint32_t width, uint32_t lines)
{
    const auto room = [](size_t samples) { return (samples + 31) & ~size_t{31}; };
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
}

// A slice held up (its worker preempted, say) does not make the others watch for long.
constexpr std::chrono::microseconds longest_watch(4000);

// The bytes clipping frees let the frame settle at a lower slope than the one it is priced
// after, so clips are priced at this share of that slope.
constexpr double clip_slope = 0.75;

// Ends stage s of a tuned frame for the worker that finished its last slice, and sets the
// workers going on the stage next.
void next_stage(tuning &f, unsigned next)
{
    f.at_stage.store(next, std::memory_order_release);
    f.at_stage.notify_all();
}

// A frame that cannot keep to its budget: said once, and nothing is coded.
unsigned unfit(tuning &f)
{
    sorvane_log_printf(SORVANE_LOG_ERROR, "[Encoder]: Slice size too small.\n");
    f.failed.store(true, std::memory_order_relaxed);
    return stage_count;
}

// Once the frame's shifts are chosen from the unclipped prices, whether clipping is priced,
// at the slopes they settle at; when it is not, no band is clipped.
unsigned after_choice(tuning &f)
{
    bool clip = false;
    for (unsigned j = 0; f.clip.components && j < f.slices; j++)
        clip |= f.lambda[j] > 0;
    if (clip)
        return clipping;
    std::memset(f.clipped, 0, size_t{f.slices} * f.group_bands * sizeof(uint16_t));
    return coding;
}

// Slice k's part of stage s for worker i; false when the slice cannot keep to its budget.
bool slice_stage(tuning &f, unsigned s, unsigned k, unsigned i, sorvane_encoder_t enc,
                 tuning_prepare prepare, void *worker)
{
    const size_t per_slice = size_t{f.group_bands} * shift_count, first = size_t{k} * f.group_bands;
    switch (s) {
    case pricing: {
        const sorvane_yuv_image &img = prepare(worker, k);
        encoder_use_bands(enc, f.bands + 3 * size_t{k});
        encoder_transform(enc, SIZE_MAX, img.components, img.strides);
        encoder_price(enc, f.rates + k * per_slice, f.errors + k * per_slice,
                      f.extremes + k * f.slice_extremes, f.zeros + first);
        slice_steps(f, k, nullptr, worker_buckets(f, i, exponent_set));
        return true;
    }
    case refining:
    case refining_clipped:
        choice_refine(f, k, worker_buckets(f, i, mantissa_set + (s == refining_clipped)));
        return true;
    case choosing:
    case choosing_clipped:
        return choice_slice(f, k, s == choosing, worker_buckets(f, i, scratch_set));
    case clipping:
        encoder_use_bands(enc, f.bands + 3 * size_t{k});
        encoder_price_clipped(enc, f.extremes + k * f.slice_extremes, f.shifts + first, f.clip,
                              f.lambda[k] * clip_slope, f.gains, f.rates + k * per_slice,
                              f.errors + k * per_slice, f.clipped + first);
        slice_steps(f, k, f.clipped + first, worker_buckets(f, i, exponent_set + 1));
        return true;
    default: {
        encoder_use_bands(enc, f.bands + 3 * size_t{k});
        uint8_t *out = f.payload + f.slot[k];
        const size_t room = static_cast<size_t>(f.slot[k + 1] - f.slot[k]);
        encoder_apply_clips(enc, f.extremes + k * f.slice_extremes, f.shifts + first,
                            f.clipped + first);
        if (!encoder_set_shifts(enc, f.extremes + k * f.slice_extremes, f.shifts + first,
                                f.rates + k * per_slice, room - 4))
            return false;
        const size_t n =
            encoder_pack(enc, out, f.extremes + k * f.slice_extremes, f.clipped + first);
        sorvane_write32_be(out + n, sorvane_checksum(out, n));
        f.coded[k] = static_cast<uint32_t>(n + 4);
        return true;
    }
    }
}

// What the worker that finished stage s's last slice does alone; returns the stage next.
unsigned stage_end(tuning &f, unsigned s)
{
    if (f.unfit.load(std::memory_order_relaxed))
        return unfit(f);
    switch (s) {
    case pricing:
        if (!choice_start(f, 0))
            return unfit(f);
        return f.choice.search ? refining : choosing;
    case refining:
        choice_settle(f, 0);
        return choosing;
    case choosing:
        choice_finish(f, true);
        return after_choice(f);
    case clipping:
        // Clipping only lowers bytes, so the frame fits at least as before.
        choice_start(f, 1);
        return f.choice.search ? refining_clipped : choosing_clipped;
    case refining_clipped:
        choice_settle(f, 1);
        return choosing_clipped;
    case choosing_clipped:
        choice_finish(f, false);
        return coding;
    default:
        place_tuned(f);
        return stage_count;
    }
}

// The set of buckets whose sums stage s ends with, or none.
constexpr unsigned merged_set(unsigned s)
{
    return s == pricing            ? exponent_set
           : s == clipping         ? exponent_set + 1
           : s == refining         ? mantissa_set
           : s == refining_clipped ? mantissa_set + 1
                                   : scratch_set;
}

// Whether worker takes slice k for stage s, which no other worker then does.
bool claim(tuning &f, unsigned s, unsigned k)
{
    std::atomic<bool> &c = f.claimed[size_t{s} * f.slices + k];
    return !c.load(std::memory_order_relaxed) && !c.exchange(true, std::memory_order_acquire);
}

// Every stage from pricing to coding: each worker takes slices of the stage until none is
// left, and the one that finishes the last decides what follows while the others wait. A
// worker prices a run of slices of its own first, one after the other as a lone worker
// would, and in the later stages takes the slices it priced first, whose bands and prices
// its caches hold; then it takes the others' from the end of the run before its own
// backwards, to meet their owner halfway. Where a stage sums buckets, each worker adds its
// own into the totals once it finds no slice left to take, and the stage ends only when
// all have. A worker out of slices waits for the others' last ones, each begun before it ran
// out, so it watches for as long as the longest slice it has done itself (and at least span)
// before it sleeps: the stages come one after another within a frame, and a worker woken
// from sleep at each of them would cost the frame more than its watching.
void code_frame(tuning &f, unsigned i, sorvane_encoder_t enc, tuning_prepare prepare, void *worker,
                std::chrono::microseconds span)
{
    const unsigned from = i * f.slices / f.posted, to = (i + 1) * f.slices / f.posted;
    // Without free processors (a span of 0) nobody watches.
    std::chrono::microseconds watch = span;
    for (unsigned s = pricing; s < stage_count;) {
        bool last = false;
        const auto run = [&](unsigned k) {
            if (s == pricing)
                f.owner[k] = static_cast<uint16_t>(i);
            const auto start = std::chrono::steady_clock::now();
            if (!slice_stage(f, s, k, i, enc, prepare, worker))
                f.unfit.store(true, std::memory_order_relaxed);
            if (span.count() > 0)
                watch = std::clamp(std::chrono::ceil<std::chrono::microseconds>(
                                       std::chrono::steady_clock::now() - start),
                                   watch, std::max(watch, longest_watch));
            last |= f.finished[s].fetch_add(1, std::memory_order_acq_rel) + 1 == f.slices;
        };
        for (unsigned k = 0; k < f.slices; k++) {
            const bool own = s == pricing ? k >= from && k < to : f.owner[k] == i;
            if (own && claim(f, s, k))
                run(k);
        }
        for (unsigned j = 1; j <= f.slices; j++) {
            const unsigned k = (from + f.slices - j) % f.slices;
            if (claim(f, s, k))
                run(k);
        }
        if (merged_set(s) != scratch_set) {
            merge_buckets(f, i, merged_set(s));
            if (f.merged[s].fetch_add(1, std::memory_order_acq_rel) + 1 == f.posted)
                f.merged[s].notify_all();
            if (last)
                await(
                    f.merged[s], [&](unsigned n) { return n == f.posted; }, watch);
        }
        if (last)
            next_stage(f, stage_end(f, s));
        if (s == coding)
            return;
        s = await(
            f.at_stage, [s](unsigned at) { return at > s; }, watch);
    }
}

} // namespace

tuning *tuning_new(const tuning_geometry &g)
{
    // The kernels are chosen (and say so) when a tuning is set, not amid a frame.
    tuning_kernels();
    const uint32_t bands = encoder_bands(g.ll);
    const size_t slice_extremes = encoder_extremes(g.ll);
    uint32_t levels[3][SORVANE_MAX_LINES];
    for (unsigned c = 0; c < 3; c++)
        sorvane_common_set_component_levels(levels[c], g.slice_height,
                                            g.components[c].decomposition_levels);
    const size_t band_samples = band_line_room(levels, g.components, g.width, g.slice_height);
    const size_t size = lay_out(nullptr, nullptr, g, bands, slice_extremes, band_samples);
    auto *block = static_cast<uint8_t *>(sorvane_calloc(1, size));
    if (!block) {
        sorvane_log_printf(SORVANE_LOG_ERROR, "[Encoder]: Out of memory.\n");
        return nullptr;
    }
    tuning *t = new (block) tuning{};
    lay_out(t, block, g, bands, slice_extremes, band_samples);
    for (size_t j = 0; j < size_t{scratch_set} * slope_buckets; j++)
        new (&t->totals[j]) std::atomic<uint64_t>(0);
    for (size_t j = 0; j < size_t{stage_count} * g.slices; j++)
        new (&t->claimed[j]) std::atomic<bool>(false);
    t->slices = g.slices;
    t->workers = g.workers;
    t->slice_extremes = slice_extremes;
    place_band_lines(*t, levels, g.components, g.width, g.slice_height);
    if (!encoder_band_gains(g.ll, t->gains)) {
        tuning_free(t);
        sorvane_log_printf(SORVANE_LOG_ERROR, "[Encoder]: Out of memory.\n");
        return nullptr;
    }
    // Pictures the caller gives as R, G and B are coded through the reversible colour
    // transform, whose inverse spreads an error in Y into all three and one in Cb or Cr
    // mostly into one: per sample, 3 against 11/16 of squared error in R, G and B. In
    // Y'CbCr pictures a luma sample's error counts about half again as much as a chroma
    // one's, near the usual weighting of luma to chroma PSNR, since the eye reads detail
    // from luma.
    const bool rct = sorvane_format_to_transform(g.format) == SORVANE_YUV_RCT;
    const double weight[3] = {rct ? 3.0 : 1.55, rct ? 11.0 / 16 : 1.0, rct ? 11.0 / 16 : 1.0};
    for (unsigned c = 0, e = 0; c < g.num_components; c++) {
        t->weights[c] = weight[c];
        for (unsigned n = 0; n < g.slice_height; n++)
            for (uint32_t b = 0; b <= levels[c][n]; b++, e++) {
                t->gains[e] *= weight[c];
                t->components[e] = static_cast<uint8_t>(c);
            }
    }
    encoder_shift_floors(g.ll, t->floors);
    t->group_bands = bands;
    t->line_bytes = static_cast<uint32_t>(sorvane_encoder_line_overhead(g.ll)) + 4;
    return t;
}

void tuning_free(tuning *t)
{
    if (!t)
        return;
    t->~tuning();
    sorvane_free(t);
}

void tuning_configure(tuning *t, clip_reach clip, bool fixed_budgets)
{
    t->clip = clip;
    t->fixed_budgets = fixed_budgets;
}

void tuning_start(tuning *t, uint8_t *payload, uint8_t *table, uint64_t region, unsigned workers)
{
    tuning &f = *t;
    f.payload = payload;
    f.table = table;
    f.region = region;
    f.posted = workers;
    f.length = 0;
    f.failed.store(false, std::memory_order_relaxed);
    f.unfit.store(false, std::memory_order_relaxed);
    for (unsigned s = 0; s < stage_count; s++) {
        f.finished[s].store(0, std::memory_order_relaxed);
        f.merged[s].store(0, std::memory_order_relaxed);
    }
    for (size_t j = 0; j < size_t{scratch_set} * slope_buckets; j++)
        f.totals[j].store(0, std::memory_order_relaxed);
    for (size_t j = 0; j < size_t{stage_count} * f.slices; j++)
        f.claimed[j].store(false, std::memory_order_relaxed);
    f.at_stage.store(pricing, std::memory_order_relaxed);
}

void tuning_work(tuning *t, unsigned i, sorvane_encoder_t enc, tuning_prepare prepare, void *worker,
                 std::chrono::microseconds span)
{
    code_frame(*t, i, enc, prepare, worker, span);
    encoder_use_bands(enc, nullptr);
    std::memset(worker_buckets(*t, i, 0), 0, scratch_set * slope_buckets * sizeof(uint64_t));
}

bool tuning_failed(const tuning *t)
{
    return t->failed.load(std::memory_order_relaxed);
}

uint64_t tuning_length(const tuning *t)
{
    return t->length;
}

uint64_t tuning_priced_bytes(const tuning *t, unsigned k)
{
    return t->slot[k + 1] - t->slot[k];
}

uint32_t tuning_coded_bytes(const tuning *t, unsigned k)
{
    return t->coded[k];
}

void tuning_priced_errors(const tuning *t, double *errors)
{
    errors[0] = errors[1] = errors[2] = 0;
    for (unsigned k = 0; k < t->slices; k++)
        for (uint32_t e = 0; e < t->group_bands; e++) {
            const size_t at = size_t{k} * t->group_bands + e;
            const unsigned c = t->components[e];
            errors[c] += t->gains[e] / t->weights[c] *
                         static_cast<double>(t->errors[at * shift_count + t->shifts[at]]);
        }
}

} // namespace sorvane
