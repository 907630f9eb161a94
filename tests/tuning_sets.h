// The sets of the tuned pricing's kernels that this processor can run, portable first.
#ifndef SORVANE_TESTS_TUNING_SETS_H
#define SORVANE_TESTS_TUNING_SETS_H

#include <vector>

#include "tuning_kernels.h"

struct tuning_set {
    const char *name;
    const sorvane::tuning_kernel_table *table;
};

inline std::vector<tuning_set> tuning_sets()
{
    std::vector<tuning_set> sets = {{"portable", &sorvane::tuning_kernels_c}};
#if defined(SORVANE_TUNING_X86)
    sets.push_back({"SSE2", &sorvane::tuning_kernels_sse2});
    if (sorvane::tuning_avx2_usable())
        sets.push_back({"AVX2", &sorvane::tuning_kernels_avx2});
#endif
    return sets;
}

#endif
