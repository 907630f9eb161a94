/*
 * Finds the lowest and highest sample of each precinct with v64 registers. Precincts of a given
 * step go one by one through ranges_of, while those of 4 samples are reduced four at a time, with
 * ranges_of taking the remainder. Both routes count zero as a candidate, so lo is at most 0 and hi
 * at least 0.
 */
#include "sorvane/x86.h"
#include "x86/range_impl.h"
#include "x86/vec_mmx2.h"

extern "C" {
SORVANE_X86_RANGE_8(mmx2, v64, v64)

// A precinct of 4 fills one register: four at a time by a partial transpose,
// then one at a time.
SORVANE_API void sorvane_range_min_max_line_4_mmx2(sorvane_precinct_range_level *ranges,
                                                   const int16_t *src, uint32_t precincts)
{
    const __m64 zero = _mm_setzero_si64();
    uint32_t p = 0;
    for (; p + 4 <= precincts; p += 4) {
        const v64 v0 = v64::load(src + 4 * p), v1 = v64::load(src + 4 * p + 4);
        const v64 v2 = v64::load(src + 4 * p + 8), v3 = v64::load(src + 4 * p + 12);
        // Samples 0 and 2, then 1 and 3, of precincts 0 and 1, and of 2 and 3.
        const __m64 a = _mm_unpacklo_pi16(v0.v, v1.v), b = _mm_unpackhi_pi16(v0.v, v1.v);
        const __m64 c = _mm_unpacklo_pi16(v2.v, v3.v), d = _mm_unpackhi_pi16(v2.v, v3.v);
        const __m64 lo01 = _mm_min_pi16(a, b), lo23 = _mm_min_pi16(c, d);
        const __m64 hi01 = _mm_max_pi16(a, b), hi23 = _mm_max_pi16(c, d);
        // Lanes: precincts 0, 1, 2, 3.
        const __m64 lo = _mm_min_pi16(
            _mm_min_pi16(_mm_unpacklo_pi32(lo01, lo23), _mm_unpackhi_pi32(lo01, lo23)), zero);
        const __m64 hi = _mm_max_pi16(
            _mm_max_pi16(_mm_unpacklo_pi32(hi01, hi23), _mm_unpackhi_pi32(hi01, hi23)), zero);
        // Interleaving gives lo0, hi0, lo1, hi1, so each 32-bit half is a pair in the layout
        // store_lo_hi expects.
        const uint64_t first = static_cast<uint64_t>(_mm_cvtm64_si64(_mm_unpacklo_pi16(lo, hi)));
        const uint64_t second = static_cast<uint64_t>(_mm_cvtm64_si64(_mm_unpackhi_pi16(lo, hi)));
        store_lo_hi(ranges[p], static_cast<uint32_t>(first));
        store_lo_hi(ranges[p + 1], static_cast<uint32_t>(first >> 32));
        store_lo_hi(ranges[p + 2], static_cast<uint32_t>(second));
        store_lo_hi(ranges[p + 3], static_cast<uint32_t>(second >> 32));
    }
    // Takes the last 0 to 3 precincts; with none left it reads nothing.
    ranges_of<v64>(ranges + p, src + 4 * p, precincts - p, 4);
}
}
