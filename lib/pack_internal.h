// Bounded readers for coded data that may be damaged: every read stays within
// avail bytes and widths above 16 are refused.
#ifndef SORVANE_LIB_PACK_INTERNAL_H
#define SORVANE_LIB_PACK_INTERNAL_H

#include <cstddef>
#include <cstdint>

namespace sorvane
{

constexpr unsigned max_pack_width = 16;

// Bytes one precinct of samples samples takes at width b, 0 for lengths the packer skips.
uint64_t packed_precinct_bytes(uint32_t samples, unsigned b);

// What a band's sample reader needs to know of its widths, gathered while they are read.
struct width_summary {
    uint64_t starts; // bit k: width k differs from width k - 1 (bit 0 always), k below 64
    uint64_t sum;    // of the widths; exact whenever none exceeds 16
    unsigned widest; // OR of the widths: 0 when every sample is 0
};

width_summary summarize_widths(const uint8_t *bits, uint32_t n);

// avail SIZE_MAX means the length is unknown: nothing after the last code is read.
// output has room for samples + unary_slack widths; what lands after the last is garbage.
constexpr uint32_t unary_slack = 7;
bool unpack_predictive_unary_bounded(uint8_t *output, const uint8_t *input, size_t avail,
                                     uint32_t samples, uint64_t *consumed,
                                     width_summary *summary = nullptr);
// summary is that of bits, computed here when not given.
bool unpack_bits_s16_bounded(int16_t *output, const uint8_t *input, size_t avail, uint32_t samples,
                             uint32_t blocks, const uint8_t *bits, uint64_t *consumed,
                             const width_summary *summary = nullptr);

} // namespace sorvane

#endif
