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

// avail SIZE_MAX means the length is unknown: nothing after the last code is read.
// output has room for samples + unary_slack widths; what lands after the last is garbage.
constexpr uint32_t unary_slack = 7;
bool unpack_predictive_unary_bounded(uint8_t *output, const uint8_t *input, size_t avail,
                                     uint32_t samples, uint64_t *consumed);
// widest, when given, gets the OR of the widths: 0 when every sample is 0.
bool unpack_bits_s16_bounded(int16_t *output, const uint8_t *input, size_t avail, uint32_t samples,
                             uint32_t blocks, const uint8_t *bits, uint64_t *consumed,
                             unsigned *widest = nullptr);

} // namespace sorvane

#endif
