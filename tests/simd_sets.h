// The x86 kernel sets as the tests know them: their names, the slots each
// replaces (numbered 1 to 115, 115 being emms) and what the processor has,
// read from CPUID here rather than taken from the library under test.
#ifndef SORVANE_TESTS_SIMD_SETS_H
#define SORVANE_TESTS_SIMD_SETS_H

#include <cpuid.h>

#include <cstdint>
#include <ostream>
#include <string>

namespace sorvane_test
{

struct kernel_set {
    const char *name;   // as the log names it
    const char *word;   // the SORVANE_SIMD value that asks for it
    const char *suffix; // of its kernels' names
    unsigned bit;
};

// In installation order.
inline constexpr kernel_set kernel_sets[] = {
    {"MMX2", "mmx2", "_mmx2", 1},    {"SSE2", "sse2", "_sse2", 2},
    {"SSSE3", "ssse3", "_ssse3", 4}, {"SSE4", "sse4", "_sse4", 8},
    {"AVX2", "avx2", "_avx2", 16},   {"AVX-512", "avx512", "_avx512", 32}};

inline bool set_replaces(unsigned bit, unsigned slot)
{
    switch (bit) {
    case 1:
        return (slot >= 1 && slot <= 4) || (slot >= 7 && slot <= 10) || (slot >= 15 && slot <= 115);
    case 2:
        return slot >= 1 && slot <= 114;
    case 4:
        return slot == 23 || slot == 24;
    case 8:
        return slot == 23 || slot == 33;
    case 16:
        return (slot >= 1 && slot <= 6) || slot == 8 || slot == 10 || slot == 13 || slot == 14 ||
               (slot >= 17 && slot <= 32) || (slot >= 35 && slot <= 50) ||
               (slot >= 87 && slot <= 98); // pack16, unpack8 from width 5
    case 32:
        return (slot >= 17 && slot <= 20) || (slot >= 23 && slot <= 32) ||
               (slot >= 35 && slot <= 50) || (slot >= 83 && slot <= 98); // pack16, unpack8
    default:
        return false;
    }
}

// XCR0: the register state the operating system saves.
inline uint64_t saved_state()
{
    uint32_t lo, hi;
    __asm__ volatile(".byte 0x0f, 0x01, 0xd0" : "=a"(lo), "=d"(hi) : "c"(0));
    return uint64_t{hi} << 32 | lo;
}

inline unsigned cpu_sets()
{
    unsigned a, b, c, d, sets = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d))
        return 0;
    sets |= (d >> 25 & 1) ? 1 : 0;
    sets |= (d >> 26 & 1) ? 2 : 0;
    sets |= (c >> 9 & 1) ? 4 : 0;
    sets |= (c >> 19 & 1) ? 8 : 0;
    const bool wide = (c >> 27 & 1) && (c >> 28 & 1); // OSXSAVE and AVX
    if (wide && __get_cpuid_count(7, 0, &a, &b, &c, &d)) {
        const uint64_t state = saved_state();
        if ((state & 6) == 6 && (b >> 5 & 1))
            sets |= 16;
        // AVX2, F, BW, VL, VBMI and GFNI, with the mask and ZMM registers saved.
        const bool avx512 = (b >> 5 & 1) && (b >> 16 & 1) && (b >> 30 & 1) && (b >> 31 & 1) &&
                            (c >> 1 & 1) && (c >> 8 & 1);
        if ((state & 0xe6) == 0xe6 && avx512)
            sets |= 32;
    }
    if (__get_cpuid(0x80000001u, &a, &b, &c, &d) && (d >> 22 & 1))
        sets |= 1;
    return sets;
}

inline void PrintTo(const kernel_set &s, std::ostream *os)
{
    *os << s.name;
}

// The name as test names take it: letters and digits only.
inline std::string test_name(const kernel_set &s)
{
    std::string n;
    for (const char *c = s.name; *c; c++)
        if ((*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9'))
            n += *c;
    return n;
}

inline std::string enabling_message(const kernel_set &s)
{
    return std::string("Enabling ") + s.name + " optimizations.\n";
}

} // namespace sorvane_test

#endif
