// Line-codec geometries the line decoder target picks from with its first byte.
#ifndef SORVANE_FUZZ_GEOMETRIES_H
#define SORVANE_FUZZ_GEOMETRIES_H

#include <cstdint>

#include "sorvane/sorvane_common.h"

// Only the first num_components entries of components are meaningful; the rest are zero-filled by
// the initialiser.
struct line_geometry {
    uint32_t samples, lines, precinct;
    uint32_t num_components;
    sorvane_component components[3];
};

// The position is what an input's first byte selects, so reordering or adding rows changes which
// geometry a saved input exercises.
inline const line_geometry line_geometries[] = {
    {64, 1, 16, 1, {{0, 2}}},
    {64, 2, 16, 1, {{0, 2}}},
    {128, 4, 32, 3, {{0, 3}, {1, 2}, {1, 2}}},
    {256, 8, 128, 3, {{0, 5}, {1, 4}, {1, 4}}},
    {256, 16, 256, 3, {{0, 5}, {0, 5}, {0, 5}}},
    {512, 8, 64, 3, {{0, 3}, {0, 3}, {0, 3}}},
    {96, 4, 32, 3, {{0, 2}, {1, 2}, {1, 2}}},
    {1024, 16, 256, 1, {{0, 7}}},
};

inline constexpr unsigned num_line_geometries =
    sizeof(line_geometries) / sizeof(line_geometries[0]);

#endif
