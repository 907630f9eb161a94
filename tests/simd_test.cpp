#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sorvane/sorvane.h"
#include "test_util.h"

namespace
{

using slot = void (*)();

const slot *slots_of(const sorvane_simd_funcs &t)
{
    return reinterpret_cast<const slot *>(&t);
}

bool table_complete(const sorvane_simd_funcs &t)
{
    for (size_t i = 0; i < SORVANE_SIMD_SLOTS; i++)
        if (!slots_of(t)[i])
            return false;
    return true;
}

TEST(Simd, TableHas115SlotsInTableOrder)
{
    static_assert(sizeof(sorvane_simd_funcs) == SORVANE_SIMD_SLOTS * sizeof(void (*)()));
    const size_t p = sizeof(void (*)());
    EXPECT_EQ(offsetof(sorvane_simd_funcs, prefilter_line2), 0 * p);
    EXPECT_EQ(offsetof(sorvane_simd_funcs, rct_forward_argb8_yuv8_line), 6 * p);
    EXPECT_EQ(offsetof(sorvane_simd_funcs, bt_yuv8_forward_line), 14 * p);
    EXPECT_EQ(offsetof(sorvane_simd_funcs, haar_line_forward), 20 * p);
    EXPECT_EQ(offsetof(sorvane_simd_funcs, legall_line_forward), 22 * p);
    EXPECT_EQ(offsetof(sorvane_simd_funcs, quantize_line), 30 * p);
    EXPECT_EQ(offsetof(sorvane_simd_funcs, range_min_max_line_8), 32 * p);
    EXPECT_EQ(offsetof(sorvane_simd_funcs, pack16), 34 * p);
    EXPECT_EQ(offsetof(sorvane_simd_funcs, pack8), 50 * p);
    EXPECT_EQ(offsetof(sorvane_simd_funcs, pack4), 66 * p);
    EXPECT_EQ(offsetof(sorvane_simd_funcs, unpack8), 82 * p);
    EXPECT_EQ(offsetof(sorvane_simd_funcs, unpack4), 98 * p);
    EXPECT_EQ(offsetof(sorvane_simd_funcs, emms), 114 * p);
}

TEST(Simd, InitFromManyThreadsFindsTheTableComplete)
{
    sorvane_test::log_capture capture;
    std::atomic<int> complete{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 16; i++)
        threads.emplace_back([&] {
            sorvane_init();
            if (table_complete(sorvane_simd))
                complete++;
        });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(complete.load(), 16);
    // Whichever thread runs the selection announces each installed set once.
    std::set<std::string> seen;
    for (const auto &e : capture.entries) {
        EXPECT_EQ(e.level, SORVANE_LOG_INFO) << e.text;
        EXPECT_TRUE(seen.insert(e.text).second) << "logged twice: " << e.text;
    }
}

TEST(Simd, PortableFillInstallsEveryNamedKernel)
{
    sorvane_test::simd_guard guard;
    sorvane_simd_init_c();
    const sorvane_simd_funcs &s = sorvane_simd;
    EXPECT_EQ(s.prefilter_line2, &sorvane_prefilter_line2_c);
    EXPECT_EQ(s.postfilter_line8, &sorvane_postfilter_line8_c);
    EXPECT_EQ(s.rct_forward_argb8_yuv8_line, &sorvane_rct_forward_argb8_yuv8_line_c);
    EXPECT_EQ(s.rct_inverse_yuv10_a2bgr10_line, &sorvane_rct_inverse_yuv10_a2bgr10_line_c);
    EXPECT_EQ(s.rct_forward_gbrp10_line, &sorvane_rct_forward_gbrp10_line_c);
    EXPECT_EQ(s.bt_yuv12_inverse_line, &sorvane_bt_yuv12_inverse_line_c);
    EXPECT_EQ(s.haar_line_inverse, &sorvane_haar_line_inverse_c);
    EXPECT_EQ(s.legall_line_forward, &sorvane_legall_line_forward_c);
    EXPECT_EQ(s.legall_vert_line_inverse_bottom, &sorvane_legall_vert_line_inverse_bottom_c);
    EXPECT_EQ(s.quantize_line, &sorvane_quantize_line_c);
    EXPECT_EQ(s.range_min_max_line_4, &sorvane_range_min_max_line_4_c);
    EXPECT_EQ(s.pack16[0], &sorvane_pack_line16_1_c);
    EXPECT_EQ(s.pack16[4], &sorvane_pack_line16_5_c);
    EXPECT_EQ(s.pack8[11], &sorvane_pack_line8_12_c);
    EXPECT_EQ(s.pack4[15], &sorvane_pack_line4_16_c);
    EXPECT_EQ(s.unpack8[0], &sorvane_unpack_line8_1_c);
    EXPECT_EQ(s.unpack4[15], &sorvane_unpack_line4_16_c);
    EXPECT_NE(s.emms, nullptr);
    s.emms();
}

TEST(Simd, EnvironmentAfterTheFirstInitChangesNothing)
{
    sorvane_init();
    const sorvane_simd_funcs before = sorvane_simd;
    const char *original = std::getenv("SORVANE_SIMD");
    const std::string kept = original ? original : "";
    for (const char *value : {"sse2", "SSE2", "", "none", "avx512"}) {
        setenv("SORVANE_SIMD", value, 1);
        sorvane_init();
        EXPECT_EQ(std::memcmp(&before, &sorvane_simd, sizeof(before)), 0) << value;
    }
    if (original)
        setenv("SORVANE_SIMD", kept.c_str(), 1);
    else
        unsetenv("SORVANE_SIMD");
}

#if defined(__x86_64__)
TEST(Simd, CpuidReportsBasicLeaves)
{
    int32_t flags[4] = {0, 0, 0, 0};
    sorvane_x86_cpuid(0, flags);
    EXPECT_GE(flags[0], 1); // every x86-64 processor has leaf 1
    sorvane_x86_cpuid(1, flags);
    EXPECT_TRUE(flags[3] & (1 << 26)); // SSE2 is part of the x86-64 baseline
    sorvane_x86_emms();
}
#endif

} // namespace
