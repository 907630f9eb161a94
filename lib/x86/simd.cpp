/*
 * Finds out which instruction sets the processor and the operating system support and points the
 * library's kernel tables at matching functions. sorvane_simd_init_x86 drives it: detect_sets
 * gathers the sets as bits, select_sets cuts them down to what the environment asks for and fills
 * sorvane_simd, and codec_kernels_for picks one table for the codec's own kernels. The slots of
 * sorvane_simd are layered: the init functions run from the lowest set to the highest, later ones
 * overwrite earlier ones, and slots that none of them writes keep what they held. The chosen sets
 * are remembered so that sorvane_simd_name can report the highest.
 */
#include "sorvane/simd.h"

#include <cpuid.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "c/codec.h"
#include "sorvane/log.h"
#include "sorvane/x86.h"
#include "x86/kernel_sets.h"

namespace sorvane::x86
{

namespace
{

// What the last selection installed, for sorvane_simd_name.
std::atomic<unsigned> installed_sets{0};

// Keeps the top bit alone: for 0b0111 the leading zeros are 29, so the result is 1 << 2 = 4. It
// stands for the best set only while the set bits rise with the sets. Zero is handled apart, as
// __builtin_clz is undefined for it.
unsigned highest(unsigned sets)
{
    return sets ? 1u << (31 - __builtin_clz(sets)) : 0;
}

// Copies whole arrays, sized by the destination, so the source arrays must be at least as long.
// Entries are not tested one by one: whatever p holds replaces what was there.
void install_packs(sorvane_simd_funcs &t, const pack_tables &p)
{
    std::memcpy(t.pack16, p.pack16, sizeof(t.pack16));
    std::memcpy(t.pack8, p.pack8, sizeof(t.pack8));
    std::memcpy(t.pack4, p.pack4, sizeof(t.pack4));
    std::memcpy(t.unpack8, p.unpack8, sizeof(t.unpack8));
    std::memcpy(t.unpack4, p.unpack4, sizeof(t.unpack4));
}

// The slots that the four sets MMX2, SSE2, AVX2 and AVX-512 replace, apart from the
// packing families.
#define SORVANE_X86_INSTALL_WIDE(t, set)                                                           \
    do {                                                                                           \
        (t).bt_yuv10_forward_line = sorvane_bt_yuv10_forward_line_##set;                           \
        (t).bt_yuv10_inverse_line = sorvane_bt_yuv10_inverse_line_##set;                           \
        (t).bt_yuv12_forward_line = sorvane_bt_yuv12_forward_line_##set;                           \
        (t).bt_yuv12_inverse_line = sorvane_bt_yuv12_inverse_line_##set;                           \
        (t).legall_line_forward = sorvane_legall_line_forward_##set;                               \
        (t).legall_line_inverse = sorvane_legall_line_inverse_##set;                               \
        (t).legall_vert_line_forward_top = sorvane_legall_vert_line_forward_top_##set;             \
        (t).legall_vert_line_forward = sorvane_legall_vert_line_forward_##set;                     \
        (t).legall_vert_line_forward_bottom = sorvane_legall_vert_line_forward_bottom_##set;       \
        (t).legall_vert_line_inverse_top = sorvane_legall_vert_line_inverse_top_##set;             \
        (t).legall_vert_line_inverse = sorvane_legall_vert_line_inverse_##set;                     \
        (t).legall_vert_line_inverse_bottom = sorvane_legall_vert_line_inverse_bottom_##set;       \
        (t).quantize_line = sorvane_quantize_line_##set;                                           \
        (t).dequantize_line = sorvane_dequantize_line_##set;                                       \
    } while (0)

// The slots that both MMX2 and SSE2 replace, apart from the packing families; the wide
// sets' among them.
#define SORVANE_X86_INSTALL_COMMON(t, set)                                                         \
    do {                                                                                           \
        (t).prefilter_line2 = sorvane_prefilter_line2_##set;                                       \
        (t).postfilter_line2 = sorvane_postfilter_line2_##set;                                     \
        (t).prefilter_line4 = sorvane_prefilter_line4_##set;                                       \
        (t).postfilter_line4 = sorvane_postfilter_line4_##set;                                     \
        (t).rct_forward_argb8_yuv8_line = sorvane_rct_forward_argb8_yuv8_line_##set;               \
        (t).rct_forward_a2bgr10_yuv10_line = sorvane_rct_forward_a2bgr10_yuv10_line_##set;         \
        (t).rct_inverse_yuv8_argb8_line = sorvane_rct_inverse_yuv8_argb8_line_##set;               \
        (t).rct_inverse_yuv10_a2bgr10_line = sorvane_rct_inverse_yuv10_a2bgr10_line_##set;         \
        (t).bt_yuv8_forward_line = sorvane_bt_yuv8_forward_line_##set;                             \
        (t).bt_yuv8_inverse_line = sorvane_bt_yuv8_inverse_line_##set;                             \
        SORVANE_X86_INSTALL_WIDE(t, set);                                                          \
        (t).haar_line_forward = sorvane_haar_line_forward_##set;                                   \
        (t).haar_line_inverse = sorvane_haar_line_inverse_##set;                                   \
        (t).range_min_max_line_8 = sorvane_range_min_max_line_8_##set;                             \
        (t).range_min_max_line_4 = sorvane_range_min_max_line_4_##set;                             \
    } while (0)

} // namespace

// Expects a single bit, such as highest returns. Zero and any combination of sets end in the
// default.
const char *set_name(unsigned set)
{
    switch (set) {
    case set_mmx2:
        return "MMX2";
    case set_sse2:
        return "SSE2";
    case set_ssse3:
        return "SSSE3";
    case set_sse4:
        return "SSE4";
    case set_avx2:
        return "AVX2";
    case set_avx512:
        return "AVX-512";
    default:
        return "portable kernels";
    }
}

namespace
{

// The register state the operating system saves on a switch (XCR0): xgetbv, encoded as
// bytes so that the file needs no set above the baseline.
uint64_t saved_state()
{
    uint32_t lo, hi;
    // ECX = 0 selects XCR0, and the result comes back in EDX:EAX. The instruction faults unless
    // the operating system has enabled XSAVE, so the caller must have seen that CPUID bit first.
    __asm__ volatile(".byte 0x0f, 0x01, 0xd0" : "=a"(lo), "=d"(hi) : "c"(0));
    return uint64_t{hi} << 32 | lo;
}

} // namespace

// Returns false, with cpu at 0, when CPUID reports no leaf beyond 0 and so no feature flags;
// otherwise cpu holds the sets that can be used, which may still be none.
bool detect_sets(unsigned &cpu)
{
    int32_t r[4];
    cpu = 0;
    sorvane_x86_cpuid(0, r);
    const uint32_t leaves = static_cast<uint32_t>(r[0]);
    if (leaves == 0)
        return false;
    sorvane_x86_cpuid(1, r);
    // Bit 27 tells that the operating system has turned XSAVE on, which is what makes xgetbv
    // usable; bit 28 is AVX itself.
    const bool xsave_on = r[2] & (1 << 27), avx = r[2] & (1 << 28);
    if (r[3] & (1 << 25))
        cpu |= set_mmx2; // SSE brings the MMX extensions
    if (r[3] & (1 << 26))
        cpu |= set_sse2;
    if (r[2] & (1 << 9))
        cpu |= set_ssse3;
    if (r[2] & (1 << 19))
        cpu |= set_sse4;
    // Wide registers also need the operating system to save them: YMM (XCR0 bits 1 and 2)
    // for AVX2, and the mask and ZMM registers too (bits 5 to 7) for AVX-512.
    if (xsave_on && avx && leaves >= 7) {
        // Read only inside this branch, because xgetbv would fault without the XSAVE bit tested
        // above.
        const uint64_t state = saved_state();
        sorvane_x86_cpuid(7, r);
        const uint32_t b = static_cast<uint32_t>(r[1]), c = static_cast<uint32_t>(r[2]);
        // Both state bits are needed, hence the comparison with the mask and not a test for
        // nonzero: with XMM state alone, 0x02, the upper halves of the YMM registers would be lost
        // on a switch.
        if ((state & 0x06) == 0x06 && (b & (1u << 5)))
            cpu |= set_avx2;
        // F, BW and VL, with VBMI and GFNI for the byte permutes and bit transposes; its
        // kernels finish lines with AVX2.
        const uint32_t avx512_b = 1u << 5 | 1u << 16 | 1u << 30 | 1u << 31;
        const uint32_t avx512_c = 1u << 1 | 1u << 8;
        // A state of 0x07 passes the AVX2 test but not this one, as 0x07 & 0xe6 is 0x06, so such a
        // system gets AVX2 at most. All the feature bits must be there together, since kernels of
        // this set may use any of them.
        if ((state & 0xe6) == 0xe6 && (b & avx512_b) == avx512_b && (c & avx512_c) == avx512_c)
            cpu |= set_avx512;
    }
    // The extended leaves have a range of their own; this one returns its highest. The comparison
    // is unsigned because the value has its top bit set and would be negative as int32_t.
    sorvane_x86_cpuid(0x80000000u, r);
    if (static_cast<uint32_t>(r[0]) > 0x80000000u) {
        sorvane_x86_cpuid(0x80000001u, r);
        if (r[3] & (1 << 22))
            cpu |= set_mmx2; // the extended MMX instructions of AMD processors
    }
    return true;
}

// 0 until a selection has stored its sets, and also when it chose none.
unsigned installed_highest()
{
    return highest(installed_sets);
}

// Fills t with the kernels of the sets that are both wanted and present, and returns those sets.
// With env null all are wanted. With "avx2" on a processor that stops at SSSE3, want & ~cpu holds
// SSE4 and AVX2, so the message names AVX2 as missing and SSSE3 as used.
unsigned select_sets(sorvane_simd_funcs &t, unsigned cpu, const char *env)
{
    // Each word brings the lower sets along, because the higher init functions replace only some
    // slots and count on the others being filled below them.
    static const struct {
        const char *word;
        unsigned sets;
    } words[] = {{"mmx2", set_mmx2},
                 {"sse2", set_mmx2 | set_sse2},
                 {"ssse3", set_mmx2 | set_sse2 | set_ssse3},
                 {"sse4", set_mmx2 | set_sse2 | set_ssse3 | set_sse4},
                 {"avx2", all_sets & ~set_avx512},
                 {"avx512", all_sets}};
    unsigned want = all_sets;
    if (env) {
        // A word that matches none of the list, the empty one included, leaves want at 0: no set
        // is installed, and no message follows, since use then equals want.
        want = 0;
        for (const auto &w : words)
            if (std::strcmp(env, w.word) == 0)
                want = w.sets;
    }
    // A forced set the processor lacks would fault at its first instruction.
    const unsigned use = want & cpu;
    // Without env, want is all sets, and lacking some of them is the normal case and not worth a
    // message.
    if (use != want && env)
        sorvane_log_printf(SORVANE_LOG_INFO,
                           "[CPUID]: %s not supported by this processor, using %s.\n",
                           set_name(highest(want & ~cpu)), set_name(highest(use)));
    // The order is what makes the best kernel win. legall_line_forward is written by all six
    // functions and ends with the last one run, while legall_line_inverse has no SSE4 version and
    // keeps the SSSE3 one on a processor that stops at SSE4.
    if (use & set_mmx2)
        init_mmx2(t);
    if (use & set_sse2)
        init_sse2(t);
    if (use & set_ssse3)
        init_ssse3(t);
    if (use & set_sse4)
        init_sse4(t);
    if (use & set_avx2)
        init_avx2(t);
    if (use & set_avx512)
        init_avx512(t);
    return use;
}

void init_mmx2(sorvane_simd_funcs &t)
{
    sorvane_log_printf(SORVANE_LOG_INFO, "Enabling MMX2 optimizations.\n");
    SORVANE_X86_INSTALL_COMMON(t, mmx2);
    install_packs(t, pack_mmx2);
    // MMX registers share their state with the x87 unit, which has to be cleared with emms before
    // floating-point code uses it. None of the later init functions resets this slot, so it stays
    // set beside wider kernels.
    t.emms = sorvane_x86_emms;
}

// Writes again each slot that init_mmx2 filled, except emms, and adds the line8 filters and the
// gbrp transforms, which have no MMX2 kernels.
void init_sse2(sorvane_simd_funcs &t)
{
    sorvane_log_printf(SORVANE_LOG_INFO, "Enabling SSE2 optimizations.\n");
    SORVANE_X86_INSTALL_COMMON(t, sse2);
    t.prefilter_line8 = sorvane_prefilter_line8_sse2;
    t.postfilter_line8 = sorvane_postfilter_line8_sse2;
    t.rct_forward_gbrp8_line = sorvane_rct_forward_gbrp8_line_sse2;
    t.rct_inverse_gbrp8_line = sorvane_rct_inverse_gbrp8_line_sse2;
    t.rct_forward_gbrp10_line = sorvane_rct_forward_gbrp10_line_sse2;
    t.rct_inverse_gbrp10_line = sorvane_rct_inverse_gbrp10_line_sse2;
    install_packs(t, pack_sse2);
}

// Only the horizontal 5/3 lifting changes here; the vertical steps and all other slots stay with
// SSE2.
void init_ssse3(sorvane_simd_funcs &t)
{
    sorvane_log_printf(SORVANE_LOG_INFO, "Enabling SSSE3 optimizations.\n");
    t.legall_line_forward = sorvane_legall_line_forward_ssse3;
    t.legall_line_inverse = sorvane_legall_line_inverse_ssse3;
}

void init_sse4(sorvane_simd_funcs &t)
{
    sorvane_log_printf(SORVANE_LOG_INFO, "Enabling SSE4 optimizations.\n");
    t.legall_line_forward = sorvane_legall_line_forward_sse4;
    t.range_min_max_line_8 = sorvane_range_min_max_line_8_sse4;
}

// Needs init_sse2 before it: the 8-bit colour transforms, the range_min_max slots, pack8, pack4
// and unpack4 are not touched here and keep the kernels of the lower sets.
void init_avx2(sorvane_simd_funcs &t)
{
    sorvane_log_printf(SORVANE_LOG_INFO, "Enabling AVX2 optimizations.\n");
    SORVANE_X86_INSTALL_WIDE(t, avx2);
    t.prefilter_line2 = sorvane_prefilter_line2_avx2;
    t.postfilter_line2 = sorvane_postfilter_line2_avx2;
    t.prefilter_line4 = sorvane_prefilter_line4_avx2;
    t.postfilter_line4 = sorvane_postfilter_line4_avx2;
    t.prefilter_line8 = sorvane_prefilter_line8_avx2;
    t.postfilter_line8 = sorvane_postfilter_line8_avx2;
    t.rct_forward_a2bgr10_yuv10_line = sorvane_rct_forward_a2bgr10_yuv10_line_avx2;
    t.rct_inverse_yuv10_a2bgr10_line = sorvane_rct_inverse_yuv10_a2bgr10_line_avx2;
    t.rct_forward_gbrp10_line = sorvane_rct_forward_gbrp10_line_avx2;
    t.rct_inverse_gbrp10_line = sorvane_rct_inverse_gbrp10_line_avx2;
    t.haar_line_forward = sorvane_haar_line_forward_avx2;
    t.haar_line_inverse = sorvane_haar_line_inverse_avx2;
    std::memcpy(t.pack16, line_pack_avx2.pack16, sizeof(t.pack16));
    // Up to 4 planes the SSE2 kernels stay: their lut does the work.
    for (unsigned b = 5; b <= SORVANE_SIMD_PACK_WIDTHS; b++)
        t.unpack8[b - 1] = line_pack_avx2.unpack8[b - 1];
}

// Runs on top of init_avx2, whose filters, Haar lines and 10-bit RCT kernels remain. Unlike there,
// the whole of unpack8 is replaced, the narrow widths included.
void init_avx512(sorvane_simd_funcs &t)
{
    sorvane_log_printf(SORVANE_LOG_INFO, "Enabling AVX-512 optimizations.\n");
    SORVANE_X86_INSTALL_WIDE(t, avx512);
    std::memcpy(t.pack16, line_pack_avx512.pack16, sizeof(t.pack16));
    std::memcpy(t.unpack8, line_pack_avx512.unpack8, sizeof(t.unpack8));
}

// Unlike the slots of sorvane_simd, these tables are not layered: exactly one is chosen, so the
// tests must go from the highest set down. SSSE3 and SSE4 have no table of their own and end at
// the SSE2 one.
const codec_kernel_table &codec_kernels_for(unsigned sets)
{
    if (sets & set_avx512)
        return codec_kernels_avx512;
    if (sets & set_avx2)
        return codec_kernels_avx2;
    if (sets & set_sse2)
        return codec_kernels_sse2;
    if (sets & set_mmx2)
        return codec_kernels_mmx2;
    return codec_kernels_c;
}

} // namespace sorvane::x86

namespace sorvane
{

// Designated, so that each slot is named where it is filled.
// The band slots are left to the run walk over the exported table's MMX2 kernels.
constinit const codec_kernel_table codec_kernels_mmx2 = {.reprice = c::reprice_precincts,
                                                         .code_bits = c::code_bits,
                                                         .pack_band = nullptr,
                                                         .unpack_band = nullptr,
                                                         .output_fence = c::output_fence};
// code_bits stays portable here and in the AVX2 table; repricing and the output fence are what
// SSE2 brings.
constinit const codec_kernel_table codec_kernels_sse2 = {.reprice = x86::reprice_precincts_sse2,
                                                         .code_bits = c::code_bits,
                                                         .pack_band = nullptr,
                                                         .unpack_band = nullptr,
                                                         .output_fence = x86::output_fence_sse2};
constinit const codec_kernel_table codec_kernels_avx2 = {.reprice = x86::reprice_precincts_avx2,
                                                         .code_bits = c::code_bits,
                                                         .pack_band = nullptr,
                                                         .unpack_band = nullptr,
                                                         .output_fence = x86::output_fence_sse2};
// The only table here with band kernels of its own; in the three above those slots are null, so
// callers must test them before a call.
constinit const codec_kernel_table codec_kernels_avx512 = {.reprice = x86::reprice_precincts_avx512,
                                                           .code_bits = x86::code_bits_avx512,
                                                           .pack_band = x86::pack_band_avx512,
                                                           .unpack_band = x86::unpack_band_avx512,
                                                           .output_fence = x86::output_fence_sse2};

} // namespace sorvane

extern "C" {

// Stores EAX, EBX, ECX and EDX in that order, which detect_sets relies on when it reads r[1] as
// EBX. The leaf is not checked against the highest one supported, so callers ask leaf 0 or
// 0x80000000 first.
SORVANE_API void sorvane_x86_cpuid(uint32_t leaf, int32_t flags[4])
{
    unsigned eax, ebx, ecx, edx;
    // Subleaf 0 of the leaves that have subleaves (7 among them).
    __cpuid_count(leaf, 0, eax, ebx, ecx, edx);
    flags[0] = static_cast<int32_t>(eax);
    flags[1] = static_cast<int32_t>(ebx);
    flags[2] = static_cast<int32_t>(ecx);
    flags[3] = static_cast<int32_t>(edx);
}

SORVANE_API void sorvane_x86_emms(void)
{
    // The memory clobber keeps the compiler from moving loads and stores across the instruction.
    __asm__ volatile("emms" ::: "memory");
}

// Fills the tables slot by slot without a lock, so it has to finish before other threads call
// kernels through them.
SORVANE_API void sorvane_simd_init_x86(void)
{
    unsigned cpu;
    if (!sorvane::x86::detect_sets(cpu)) {
        sorvane_log_printf(SORVANE_LOG_INFO, "[CPUID]: Flag 0x1 not supported. (?!)\n");
        // The kernel tables are left as they were; only the remembered sets are cleared, so that
        // the name reads as portable.
        sorvane::x86::installed_sets = 0;
        return;
    }
    // The variable is read at each call, and null, when it is not set, means no limit.
    const unsigned sets = sorvane::x86::select_sets(sorvane_simd, cpu, std::getenv("SORVANE_SIMD"));
    // Chosen from the sets actually installed and not from cpu, so that a forced lower set also
    // holds for the codec's kernels.
    sorvane::codec_kernels = sorvane::x86::codec_kernels_for(sets);
    sorvane::x86::installed_sets = sets;
}

// Returns a string literal, which the caller must not free. Zero is caught here because set_name
// would answer it with its longer default text.
SORVANE_API const char *sorvane_simd_name(void)
{
    const unsigned top = sorvane::x86::installed_highest();
    return top ? sorvane::x86::set_name(top) : "portable";
}
}
