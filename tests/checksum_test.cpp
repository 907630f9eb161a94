/*
 * Checks the checksum function against fixed answers and against XXH32 of the xxHash library with
 * the same seed.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>
#include <xxhash.h>

#include "sorvane/checksum.h"

namespace
{

// Known answers of XXH32 under the seed 0x534F5131, worked out independently of the library.
TEST(Checksum, KnownAnswers)
{
    // Length 0 with a null pointer must hash as empty input.
    EXPECT_EQ(sorvane_checksum(nullptr, 0), 0x79ff47fbu);
    const uint8_t magic[] = {'S', 'O', 'R', 'V', 'A', 'N', 'E', '1'};
    EXPECT_EQ(sorvane_checksum(magic, sizeof(magic)), 0x94f86948u);
    std::vector<uint8_t> ramp(100);
    for (size_t i = 0; i < ramp.size(); i++)
        ramp[i] = static_cast<uint8_t>(i);
    EXPECT_EQ(sorvane_checksum(ramp.data(), ramp.size()), 0x7560baf0u);
}

TEST(Checksum, MatchesXxh32WithTheSeedForEveryShortLength)
{
    std::vector<uint8_t> data(300);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = static_cast<uint8_t>(i * 131 + 7);
    // Lengths 0 to 300 cover inputs shorter than XXH32's 16-byte stripe and every tail length
    // after one.
    for (size_t n = 0; n <= data.size(); n++)
        ASSERT_EQ(sorvane_checksum(data.data(), n), XXH32(data.data(), n, 0x534F5131)) << n;
}

} // namespace
