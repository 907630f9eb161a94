/*
 * Checks the allocator's contract: blocks start on a 64-byte boundary, zero sizes still give a
 * pointer to free, calloc clears the full product, and sizes that cannot be met give null. Each
 * successful block goes back through sorvane_free.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "sorvane/memory.h"

namespace
{

bool aligned64(const void *p)
{
    return reinterpret_cast<uintptr_t>(p) % 64 == 0;
}

TEST(Memory, BlocksAre64ByteAlignedAndWritable)
{
    for (size_t size : {size_t{0}, size_t{1}, size_t{7}, size_t{63}, size_t{64}, size_t{65},
                        size_t{1000}, size_t{1} << 20}) {
        void *p = sorvane_malloc(size);
        ASSERT_NE(p, nullptr) << size;
        EXPECT_TRUE(aligned64(p)) << size;
        std::memset(p, 0xA5, size);
        sorvane_free(p);
    }
}

TEST(Memory, CallocZeroFillsWholeLength)
{
    // Dirty the heap first so a missing clear would show.
    for (int i = 0; i < 8; i++) {
        // 4096 bytes equals the largest calloc below, 1024 times 4.
        void *p = sorvane_malloc(4096);
        std::memset(p, 0xFF, 4096);
        sorvane_free(p);
    }
    for (size_t count : {size_t{1}, size_t{3}, size_t{17}, size_t{1024}}) {
        auto *p = static_cast<unsigned char *>(sorvane_calloc(count, 4));
        ASSERT_NE(p, nullptr);
        EXPECT_TRUE(aligned64(p));
        for (size_t i = 0; i < count * 4; i++)
            ASSERT_EQ(p[i], 0) << "byte " << i;
        sorvane_free(p);
    }
}

TEST(Memory, FreeNullAndZeroSize)
{
    sorvane_free(nullptr);
    void *p = sorvane_malloc(0);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(aligned64(p));
    sorvane_free(p);
    void *q = sorvane_calloc(0, 16);
    ASSERT_NE(q, nullptr);
    sorvane_free(q);
}

TEST(Memory, OverflowingSizesReturnNull)
{
    EXPECT_EQ(sorvane_malloc(SIZE_MAX), nullptr);
    EXPECT_EQ(sorvane_malloc(SIZE_MAX - 71), nullptr);
    // The product wraps: with a 64-bit size_t it would come out as 2^63 - 3.
    EXPECT_EQ(sorvane_calloc(SIZE_MAX / 2, 3), nullptr);
    // This product fits, so the refusal cannot come from a multiplication check alone.
    EXPECT_EQ(sorvane_calloc(1, SIZE_MAX - 10), nullptr);
}

} // namespace
