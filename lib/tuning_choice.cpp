// The tuned frame's choice: each band's hull of bytes against weighted error, the steps of
// every slice, and the shifts that spend the frame's budget where they remove the most error
// per byte.
#include <bit>
#include <cmath>
#include <cstring>

#include "sorvane/checksum.h"
#include "tuning_price.h"
#include "tuning_state.h"

namespace sorvane
{

namespace
{

// The bucket of a step's slope by its exponent.
unsigned exponent_of(double slope)
{
    return static_cast<unsigned>(std::bit_cast<uint64_t>(slope) >> 52);
}

// Reduces a band's choices, from the finest shift it may take up, to their lower convex hull
// of bytes against weighted error, cheapest first: each step along it removes less error per
// byte than the one before, so steps taken by their slope are taken in order within a band.
// The steps' bytes go into buckets by the exponent of their slopes and into steps; returns
// the bytes of the cheapest point.
unsigned band_hull(tuning &f, size_t at, double gain, unsigned finest, unsigned coarsest,
                   uint64_t *buckets, uint64_t &steps)
{
    constexpr unsigned count = sorvane::shift_count;
    const uint32_t *rate = f.rates + at * count;
    const uint64_t *error = f.errors + at * count;
    uint8_t *hull = f.hull + at * count;
    double *slope = f.slopes + at * count;
    // Coarse shifts that all quantise the band alike are one choice, the finest of them; those
    // from coarsest on are known to be alike.
    unsigned top = coarsest;
    const uint32_t top_rate = rate[top];
    const uint64_t top_error = error[top];
    while (top > finest && ((rate[top - 1] ^ top_rate) | (error[top - 1] ^ top_error)) == 0)
        top--;
    // The points on the hull so far by value, and for each after the first the error it
    // removes and the bytes it adds, so that the tests read no shift's arrays.
    uint32_t hr[count];
    uint64_t he[count];
    double hd[count], removed[count], added[count];
    unsigned n = 0;
    const auto add = [&](unsigned q) {
        const uint32_t r = rate[q];
        const uint64_t e = error[q];
        if (n > 0) {
            // More bytes for no less error is never worth it.
            if (e >= he[n - 1])
                return;
            if (r == hr[n - 1])
                n--;
        }
        // A band's squared error is far below 2^63, where the signed conversion is exact.
        const double dq = gain * static_cast<double>(static_cast<int64_t>(e));
        // While the step to the last point removes no more error per byte than the step from
        // it to this one, the last point is not on the hull.
        while (n > 1 && removed[n - 1] * static_cast<double>(r - hr[n - 1]) <=
                            (hd[n - 1] - dq) * added[n - 1])
            n--;
        if (n > 0) {
            removed[n] = hd[n - 1] - dq;
            added[n] = static_cast<double>(r - hr[n - 1]);
        }
        hr[n] = r;
        he[n] = e;
        hd[n] = dq;
        hull[n++] = static_cast<uint8_t>(q);
    };
    // The shifts go in by bytes, then error, then coarser first. Usually they come so already,
    // which shows on the way; where they do not, the hull starts again from them sorted.
    bool sorted = true;
    add(top);
    for (unsigned q = top; sorted && q-- > finest;) {
        sorted = (rate[q] >= rate[q + 1]) & (error[q] <= error[q + 1]);
        if (sorted)
            add(q);
    }
    if (!sorted) {
        n = 0;
        uint8_t order[count];
        unsigned points = 0;
        for (unsigned q = top + 1; q-- > finest;) {
            const unsigned at = points++;
            unsigned j = at;
            for (; j > 0; j--) {
                const unsigned p = order[j - 1];
                if (rate[p] < rate[q] || (rate[p] == rate[q] && error[p] <= error[q]))
                    break;
                order[j] = order[j - 1];
            }
            order[j] = static_cast<uint8_t>(q);
        }
        for (unsigned i = 0; i < points; i++)
            add(order[i]);
    }
    slope[0] = HUGE_VAL;
    uint32_t *bytes = f.step_bytes + at * count;
    for (unsigned i = 1; i < n; i++) {
        slope[i] = removed[i] / added[i];
        bytes[i] = hr[i] - hr[i - 1];
        buckets[exponent_of(slope[i])] += bytes[i];
        steps += bytes[i];
    }
    f.hull_size[at] = static_cast<uint8_t>(n);
    return hr[0];
}

} // namespace

// Each band's hull is made (where asked) while its prices are in the first-level cache.
// After clipping, the bands it leaves alone keep their hulls and their steps' bytes stay in
// the buckets: those buckets then hold only what the changed bands' steps add and take away,
// on top of the pricing's (choice_start adds the two).
void slice_steps(tuning &f, unsigned k, const uint16_t *rehull, uint64_t *buckets)
{
    constexpr unsigned count = sorvane::shift_count;
    uint64_t base = f.line_bytes, steps = rehull ? f.step_total[k] : 0;
    for (uint32_t e = 0; e < f.group_bands; e++) {
        const size_t at = size_t{k} * f.group_bands + e;
        if (!rehull) {
            base += band_hull(f, at, f.gains[e], f.floors[e], f.zeros[at], buckets, steps);
            continue;
        }
        const uint32_t *bytes = f.step_bytes + at * count;
        if (rehull[e]) {
            const double *slope = f.slopes + at * count;
            const unsigned size = f.hull_size[at];
            for (unsigned i = 1; i < size; i++) {
                buckets[exponent_of(slope[i])] -= bytes[i];
                steps -= bytes[i];
            }
            base += band_hull(f, at, f.gains[e], f.floors[e], shift_count - 1, buckets, steps);
        } else {
            base += f.rates[at * count + f.hull[at * count]];
        }
    }
    f.base_bytes[k] = base;
    f.step_total[k] = steps;
}

uint64_t *worker_buckets(const tuning &f, size_t i, unsigned set)
{
    return f.worker_buckets + (worker_bucket_sets * i + set) * slope_buckets;
}

void merge_buckets(tuning &f, size_t i, unsigned set)
{
    const uint64_t *b = worker_buckets(f, i, set);
    std::atomic<uint64_t> *to = f.totals + size_t{set} * slope_buckets;
    for (unsigned j = 0; j < slope_buckets; j++)
        if (b[j])
            to[j].fetch_add(b[j], std::memory_order_relaxed);
}

namespace
{

// The bucket, from the top, in which the steps taken so far (taken bytes) pass avail bytes;
// taken then counts the buckets above it.
unsigned crossing(const uint64_t *buckets, uint64_t &taken, uint64_t avail)
{
    unsigned b = slope_buckets;
    while (b-- > 0 && taken + buckets[b] <= avail)
        taken += buckets[b];
    return b;
}

// The frame's totals of a set, once every worker has added its buckets, into buckets.
void read_totals(const tuning &f, unsigned set, uint64_t *buckets)
{
    const std::atomic<uint64_t> *from = f.totals + size_t{set} * slope_buckets;
    for (unsigned j = 0; j < slope_buckets; j++)
        buckets[j] = from[j].load(std::memory_order_relaxed);
}

// Adds the bytes of every step of slice k whose slope's exponent is top into the bucket of
// the top 11 bits of its mantissa.
void add_mantissas(const tuning &f, unsigned k, uint64_t top, uint64_t *buckets)
{
    for (uint32_t e = 0; e < f.group_bands; e++) {
        const size_t at = (size_t{k} * f.group_bands + e) * shift_count;
        const unsigned size = f.hull_size[size_t{k} * f.group_bands + e];
        for (unsigned i = 1; i < size; i++) {
            const uint64_t bits = std::bit_cast<uint64_t>(f.slopes[at + i]);
            if (bits >> 52 == top)
                buckets[(bits >> 41) & (slope_buckets - 1)] += f.step_bytes[at + i];
        }
    }
}

// Sets every band of slice k to the hull point after its steps of slope at least hi, with
// the slice's bytes there, and lists the bands whose next step lies in the class from lo.
void walk_above(tuning &f, unsigned k, double lo, double hi)
{
    uint64_t bytes = f.line_bytes;
    uint32_t listed = 0;
    for (uint32_t e = 0; e < f.group_bands; e++) {
        const size_t at = size_t{k} * f.group_bands + e;
        const uint8_t *hull = f.hull + at * shift_count;
        const double *slope = f.slopes + at * shift_count;
        const unsigned size = f.hull_size[at];
        unsigned i = 0;
        while (i + 1 < size && slope[i + 1] >= hi)
            i++;
        if (i + 1 < size && slope[i + 1] >= lo)
            f.listed[size_t{k} * f.group_bands + listed++] = e;
        f.hull_at[at] = static_cast<uint8_t>(i);
        f.shifts[at] = hull[i];
        bytes += f.rates[at * shift_count + hull[i]];
    }
    f.listed_count[k] = listed;
    f.slice_bytes[k] = bytes;
}

// Takes, in band order over slices first to end - 1, the listed bands' steps of slope at
// least lo while each fits the budget after the bytes used.
void walk_class(tuning &f, unsigned first, unsigned end, uint64_t budget, uint64_t &used, double lo)
{
    for (unsigned k = first; k < end; k++)
        for (uint32_t j = 0; j < f.listed_count[k]; j++) {
            const size_t at = size_t{k} * f.group_bands + f.listed[size_t{k} * f.group_bands + j];
            const uint8_t *hull = f.hull + at * shift_count;
            const double *slope = f.slopes + at * shift_count;
            const uint32_t *bytes = f.step_bytes + at * shift_count;
            unsigned i = f.hull_at[at];
            while (i + 1 < f.hull_size[at] && slope[i + 1] >= lo && used + bytes[i + 1] <= budget) {
                used += bytes[i + 1];
                f.slice_bytes[k] += bytes[i + 1];
                i++;
            }
            f.shifts[at] = hull[i];
        }
}

// The whole choice for slice k alone within budget bytes, as choice_start to choice_finish
// make it for the frame, with scratch for its buckets; false when even its cheapest points
// do not fit.
bool choose_alone(tuning &f, unsigned k, uint64_t budget, uint64_t *scratch, double &lambda)
{
    const uint64_t base = f.base_bytes[k];
    if (base > budget)
        return false;
    uint64_t used = base + f.step_total[k];
    double lo = 0, hi = 0;
    if (used > budget) {
        std::memset(scratch, 0, slope_buckets * sizeof(uint64_t));
        for (uint32_t e = 0; e < f.group_bands; e++) {
            const size_t at = (size_t{k} * f.group_bands + e) * shift_count;
            const unsigned size = f.hull_size[size_t{k} * f.group_bands + e];
            for (unsigned i = 1; i < size; i++)
                scratch[exponent_of(f.slopes[at + i])] += f.step_bytes[at + i];
        }
        uint64_t taken = 0;
        const uint64_t top = crossing(scratch, taken, budget - base);
        std::memset(scratch, 0, slope_buckets * sizeof(uint64_t));
        add_mantissas(f, k, top, scratch);
        uint64_t within = 0;
        const uint64_t below = crossing(scratch, within, budget - base - taken);
        const uint64_t start = top << 52 | below << 41;
        lo = std::bit_cast<double>(start);
        hi = std::bit_cast<double>(start + (uint64_t{1} << 41));
        used = base + taken + within;
    }
    lambda = hi;
    walk_above(f, k, lo, hi);
    walk_class(f, k, k + 1, budget, used, lo);
    return true;
}

} // namespace

// The shifts are chosen in stages, so that the workers share all but a few sums. Slopes are
// positive, so their bits order them as their values do: the bytes of the steps are summed
// by the top 11 bits of their slopes (the workers' buckets, filled while pricing), then, in
// the class where the budget runs out, by the next 11. The steps of the classes above are
// taken; those of the class where it runs out, in band order while they fit.
bool choice_start(tuning &f, unsigned set)
{
    frame_choice &c = f.choice;
    c.search = false;
    c.lo = c.hi = 0;
    if (f.fixed_budgets)
        return true;
    c.budget = f.region;
    c.base = 0;
    for (unsigned k = 0; k < f.slices; k++)
        c.base += f.base_bytes[k];
    if (c.base > c.budget)
        return false;
    c.used = c.base;
    for (unsigned k = 0; k < f.slices; k++)
        c.used += f.step_total[k];
    if (c.used > c.budget) {
        c.taken = 0;
        read_totals(f, exponent_set + set, f.buckets);
        // The clipping's buckets hold what it changed in the pricing's.
        if (set == 1) {
            const std::atomic<uint64_t> *priced = f.totals + size_t{exponent_set} * slope_buckets;
            for (unsigned j = 0; j < slope_buckets; j++)
                f.buckets[j] += priced[j].load(std::memory_order_relaxed);
        }
        c.top = crossing(f.buckets, c.taken, c.budget - c.base);
        c.search = true;
    }
    return true;
}

void choice_refine(const tuning &f, unsigned k, uint64_t *buckets)
{
    add_mantissas(f, k, f.choice.top, buckets);
}

void choice_settle(tuning &f, unsigned set)
{
    frame_choice &c = f.choice;
    read_totals(f, mantissa_set + set, f.buckets);
    uint64_t within = 0;
    const uint64_t below = crossing(f.buckets, within, c.budget - c.base - c.taken);
    const uint64_t start = c.top << 52 | below << 41;
    c.lo = std::bit_cast<double>(start);
    c.hi = std::bit_cast<double>(start + (uint64_t{1} << 41));
    // The steps of slope at least hi are those of the buckets above both crossings.
    c.used = c.base + c.taken + within;
}

bool choice_slice(tuning &f, unsigned k, bool keep, uint64_t *scratch)
{
    if (!f.fixed_budgets) {
        walk_above(f, k, f.choice.lo, f.choice.hi);
        return true;
    }
    double slope = 0;
    if (!choose_alone(f, k, f.region / f.slices, scratch, slope))
        return false;
    if (keep)
        f.lambda[k] = slope;
    return true;
}

void choice_finish(tuning &f, bool keep)
{
    if (!f.fixed_budgets) {
        walk_class(f, 0, f.slices, f.choice.budget, f.choice.used, f.choice.lo);
        for (unsigned k = 0; keep && k < f.slices; k++)
            f.lambda[k] = f.choice.hi;
    }
    f.slot[0] = 0;
    for (unsigned k = 0; k < f.slices; k++)
        f.slot[k + 1] = f.slot[k] + f.slice_bytes[k];
}

// Closes the gaps that slices coded below their estimate leave and fills in the table.
void place_tuned(tuning &f)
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

} // namespace sorvane
