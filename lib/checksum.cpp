#include "sorvane/checksum.h"

#include <xxhash.h>

namespace
{
constexpr uint32_t checksum_seed = 0x534F5131; // "SOQ1"
}

extern "C" SORVANE_API uint32_t sorvane_checksum(const uint8_t *data, uint64_t size)
{
    // The full length goes to XXH32, so large ranges are hashed whole rather than truncated.
    return XXH32(data, static_cast<size_t>(size), checksum_seed);
}
