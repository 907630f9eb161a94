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

// Reduces a band's choices, from the finest shift it may take up, to their lower convex hull
// of bytes against weighted error, cheapest first: each step along it removes less error per
// byte than the one before, so steps taken by their slope are taken in order within a band.
void band_hull(tuning &f, size_t at, double gain, unsigned finest)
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
void slice_steps(tuning &f, unsigned k, uint64_t *buckets)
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
uint64_t *worker_buckets(const tuning &f, size_t i, unsigned set)
{
    return f.worker_buckets + (2 * i + set) * slope_buckets;
}

namespace
{

// Adds the bytes of every step of slices first to end - 1 into the bucket of its slope's
// exponent or, within the exponent top, of the top 11 bits of its mantissa; the exponents of
// the whole frame's come from the workers' buckets of the given set.
void fill_buckets(tuning &f, unsigned first, unsigned end, bool mantissa, uint64_t top,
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
unsigned crossing(const tuning &f, uint64_t &taken, uint64_t avail)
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
bool choose_shifts(tuning &f, unsigned first, unsigned end, uint64_t budget, double &lambda,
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
uint64_t bytes_at_shifts(const tuning &f, unsigned k)
{
    uint64_t total = f.line_bytes;
    for (uint32_t e = 0; e < f.group_bands; e++) {
        const size_t at = size_t{k} * f.group_bands + e;
        total += f.rates[at * sorvane::shift_count + f.shifts[at]];
    }
    return total;
}

} // namespace

// The shifts of every slice, within the frame's budget or, with fixed budgets, each within
// an equal share; then the slots they code into. With keep, the slope each slice settles at
// is kept in lambda. The steps are those found when pricing (set 0) or clipping (set 1).
// False when the budget cannot be met.
bool choose_frame(tuning &f, bool keep, unsigned set)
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
