// The x86 kernel sets and the selection among them. Not installed.
#ifndef SORVANE_LIB_X86_KERNEL_SETS_H
#define SORVANE_LIB_X86_KERNEL_SETS_H

#include "codec_kernels.h"
#include "sorvane/simd.h"

namespace sorvane::x86
{

// Feature bits, which are also the sets in installation order.
enum : unsigned {
    set_mmx2 = 1,
    set_sse2 = 2,
    set_ssse3 = 4,
    set_sse4 = 8,
    set_avx2 = 16,
    set_avx512 = 32,
    all_sets = 63
};

// "MMX2", "SSE2", "SSSE3", "SSE4", "AVX2" or "AVX-512" for one set bit, "portable kernels"
// for none.
const char *set_name(unsigned set);

// The sets the processor supports, the wide ones only where the operating system saves
// their registers; false when CPUID has no leaf 1.
bool detect_sets(unsigned &cpu);

// Installs, in order, the sets that the SORVANE_SIMD value env asks for (every
// set when env is null), keeping only those in cpu. Returns the installed sets.
unsigned select_sets(sorvane_simd_funcs &t, unsigned cpu, const char *env);

// The highest set the exported table's selection installed (the one sorvane_simd_name
// names), 0 for none; the internal tables choose theirs by it.
unsigned installed_highest();

// Each logs its message, then replaces its slots in t.
void init_mmx2(sorvane_simd_funcs &t);
void init_sse2(sorvane_simd_funcs &t);
void init_ssse3(sorvane_simd_funcs &t);
void init_sse4(sorvane_simd_funcs &t);
void init_avx2(sorvane_simd_funcs &t);
void init_avx512(sorvane_simd_funcs &t);

// The five packing families of one set, element b - 1 for width b.
struct pack_tables {
    sorvane_pack_line16_t pack16[SORVANE_SIMD_PACK_WIDTHS];
    sorvane_pack_group_t pack8[SORVANE_SIMD_PACK_WIDTHS];
    sorvane_pack_group_t pack4[SORVANE_SIMD_PACK_WIDTHS];
    sorvane_unpack_line8_t unpack8[SORVANE_SIMD_PACK_WIDTHS];
    sorvane_unpack_line4_t unpack4[SORVANE_SIMD_PACK_WIDTHS];
};

extern const pack_tables pack_mmx2;
extern const pack_tables pack_sse2;

// The whole-line families only, for sets that leave the group kernels as they are.
struct line_pack_tables {
    sorvane_pack_line16_t pack16[SORVANE_SIMD_PACK_WIDTHS];
    sorvane_unpack_line8_t unpack8[SORVANE_SIMD_PACK_WIDTHS];
};

extern const line_pack_tables line_pack_avx2;
extern const line_pack_tables line_pack_avx512;

// The codec's own kernels of each set.
uint32_t reprice_precincts_sse2(sorvane_precinct_range_level *r, uint32_t n, uint32_t q,
                                uint32_t samples_log2, uint32_t *before, unsigned *widest);
uint32_t reprice_precincts_avx2(sorvane_precinct_range_level *r, uint32_t n, uint32_t q,
                                uint32_t samples_log2, uint32_t *before, unsigned *widest);
uint32_t reprice_precincts_avx512(sorvane_precinct_range_level *r, uint32_t n, uint32_t q,
                                  uint32_t samples_log2, uint32_t *before, unsigned *widest);
uint8_t *pack_band_avx512(uint8_t *output, const int16_t *input, uint32_t samples,
                          const uint8_t *widths, uint32_t count);
const uint8_t *unpack_band_avx512(int16_t *output, const uint8_t *input, uint32_t samples,
                                  const uint8_t *widths, uint32_t count);
uint32_t code_bits_avx512(const sorvane_precinct_range_level *r, uint32_t n, const uint8_t *cost);
void output_fence_sse2();

// The codec table of the highest among the installed sets that has one of its own.
const codec_kernel_table &codec_kernels_for(unsigned sets);

} // namespace sorvane::x86

#define SORVANE_X86_WIDTH_NAMES(prefix, set)                                                       \
    {                                                                                              \
        prefix##1_##set, prefix##2_##set, prefix##3_##set, prefix##4_##set, prefix##5_##set,       \
            prefix##6_##set, prefix##7_##set, prefix##8_##set, prefix##9_##set, prefix##10_##set,  \
            prefix##11_##set, prefix##12_##set, prefix##13_##set, prefix##14_##set,                \
            prefix##15_##set, prefix##16_##set                                                     \
    }

#define SORVANE_X86_PACK_TABLES(set)                                                               \
    {                                                                                              \
        SORVANE_X86_WIDTH_NAMES(sorvane_pack_line16_, set),                                        \
            SORVANE_X86_WIDTH_NAMES(sorvane_pack_line8_, set),                                     \
            SORVANE_X86_WIDTH_NAMES(sorvane_pack_line4_, set),                                     \
            SORVANE_X86_WIDTH_NAMES(sorvane_unpack_line8_, set),                                   \
            SORVANE_X86_WIDTH_NAMES(sorvane_unpack_line4_, set)                                    \
    }

#endif
