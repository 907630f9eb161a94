/*
 * Checks the per-line level table and the allocation and release of the wavelet buffers. Each
 * layout test allocates into zeroed buffers and then walks the whole pointer table, so a line or
 * level that should be absent counts as much as one that should exist. The buffers must be zeroed
 * before the first allocation or free.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "sorvane/sorvane_common.h"

namespace
{

TEST(Levels, PerLineTableIndependentOfGroupSize)
{
    const uint32_t expected[16] = {5, 1, 2, 1, 3, 1, 2, 1, 4, 1, 2, 1, 3, 1, 2, 1};
    for (uint32_t lines : {1u, 2u, 4u, 8u, 16u}) {
        uint32_t levels[16];
        // Leaves a recognisable wrong value in an entry the call does not write, so all sixteen
        // must be filled even when lines is 1.
        std::memset(levels, 0xff, sizeof(levels));
        sorvane_common_set_component_levels(levels, lines, 5);
        for (int i = 0; i < 16; i++)
            EXPECT_EQ(levels[i], expected[i]) << "lines " << lines << " line " << i;
    }
}

struct buffers_fixture {
    sorvane_wavelet_buffer b[3];
    buffers_fixture()
    {
        // The destructor frees all three entries, including those a test did not allocate, so they
        // must start as null pointers.
        std::memset(b, 0, sizeof(b));
    }
    ~buffers_fixture()
    {
        sorvane_common_free_buffers(b, 3);
    }
};

// Checks which band lines exist and that each reads as zero over its length.
void expect_layout(const sorvane_wavelet_buffer &buf, size_t width, uint32_t lines,
                   const uint32_t *line_levels)
{
    for (uint32_t line = 0; line < 16; line++) {
        for (uint32_t l = 0; l < 7; l++) {
            const bool present = line < lines && l < line_levels[line];
            ASSERT_EQ(buf.lp[line][l] != nullptr, present) << line << "/" << l;
            ASSERT_EQ(buf.hp[line][l] != nullptr, present) << line << "/" << l;
            if (!present)
                continue;
            // Each level halves the length: width 256 gives 128 at l = 0 and 8 at l = 4.
            const size_t n = width >> (l + 1);
            for (size_t i = 0; i < n; i++) {
                ASSERT_EQ(buf.lp[line][l][i], 0);
                ASSERT_EQ(buf.hp[line][l][i], 0);
            }
            EXPECT_EQ(reinterpret_cast<uintptr_t>(buf.lp[line][l]) % 64, 0u);
        }
    }
}

TEST(Buffers, OneLineFiveLevels)
{
    buffers_fixture f;
    const sorvane_component comp = {0, 5};
    ASSERT_TRUE(sorvane_common_allocate_buffers(f.b, 256, 1, &comp, 1));
    const uint32_t levels[16] = {5};
    expect_layout(f.b[0], 256, 1, levels);
}

TEST(Buffers, FourLinesThreeLevelsWithDecimatedChroma)
{
    buffers_fixture f;
    // The first member shrinks the width as a shift: 64 >> 1 is the 32 expected below for the last
    // two buffers.
    const sorvane_component comps[3] = {{0, 3}, {1, 3}, {1, 3}};
    ASSERT_TRUE(sorvane_common_allocate_buffers(f.b, 64, 4, comps, 3));
    const uint32_t levels[16] = {3, 1, 2, 1};
    expect_layout(f.b[0], 64, 4, levels);
    expect_layout(f.b[1], 32, 4, levels);
    expect_layout(f.b[2], 32, 4, levels);
}

TEST(Buffers, NoComponentsSucceedsAtOnce)
{
    buffers_fixture f;
    EXPECT_TRUE(sorvane_common_allocate_buffers(f.b, 64, 4, nullptr, 0));
    const uint32_t levels[16] = {};
    expect_layout(f.b[0], 64, 0, levels);
}

TEST(Buffers, GeometryBeyondThePointerArraysIsRefused)
{
    const sorvane_component too_deep = {0, 8};
    const sorvane_component ok = {0, 4};
    const sorvane_component wide_shift = {2, 4};
    const sorvane_component four[4] = {ok, ok, ok, ok};
    // Each row breaks one limit: 16 lines, 7 levels, 3 components, or a width shift below 2.
    struct {
        uint32_t lines;
        const sorvane_component *comps;
        uint32_t count;
    } cases[] = {{32, &ok, 1}, {4, &too_deep, 1}, {4, four, 4}, {4, &wide_shift, 1}};
    for (const auto &c : cases) {
        buffers_fixture f;
        EXPECT_FALSE(sorvane_common_allocate_buffers(f.b, 256, c.lines, c.comps, c.count));
    }
}

TEST(Buffers, FreeClearsEveryPointerAndCanRepeat)
{
    sorvane_wavelet_buffer b[3];
    std::memset(b, 0, sizeof(b));
    const sorvane_component comps[3] = {{0, 7}, {1, 6}, {1, 6}};
    ASSERT_TRUE(sorvane_common_allocate_buffers(b, 1024, 16, comps, 3));
    sorvane_common_free_buffers(b, 3);
    sorvane_wavelet_buffer zero;
    // Clears any padding too, since memcmp compares raw bytes.
    std::memset(&zero, 0, sizeof(zero));
    for (const auto &buf : b)
        EXPECT_EQ(std::memcmp(&buf, &zero, sizeof(zero)), 0);
    sorvane_common_free_buffers(b, 3);
}

} // namespace
