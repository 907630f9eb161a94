/*
 * Sets up what the encoder and decoder share: the kernel table, the transform depth of each line
 * in a group, and the band lines the transform works in. Both sides take their depths from the
 * same function, so their band lengths agree. Buffer sets must start zeroed, because a failed
 * allocation leaves a partial set whose slots are later freed one by one.
 */
#include "sorvane/sorvane_common.h"

#include <cstring>
#include <mutex>

#include "sorvane/memory.h"
#include "sorvane/simd.h"

namespace
{

std::once_flag init_once;

// The table starts out portable, so it is never null on the way.
void init_kernels()
{
    // The portable kernels go in first, so a processor that the second call has nothing for keeps
    // them.
    sorvane_simd_init_c();
    sorvane_simd_init_x86();
}

} // namespace

extern "C" {

SORVANE_API void sorvane_init(void)
{
    std::call_once(init_once, init_kernels);
}

SORVANE_API void sorvane_common_set_component_levels(uint32_t levels[SORVANE_MAX_LINES],
                                                     uint32_t lines, uint32_t ll_levels)
{
    (void)lines;
    levels[0] = ll_levels;
    for (uint32_t i = 1; i < SORVANE_MAX_LINES; i++)
        levels[i] = 1 + static_cast<uint32_t>(__builtin_ctz(i));
}

// On false, band lines already allocated stay in buffers for the caller to release.
SORVANE_API bool sorvane_common_allocate_buffers(sorvane_wavelet_buffer *buffers,
                                                 size_t full_samples, uint32_t lines,
                                                 const sorvane_component *components,
                                                 uint32_t num_components)
{
    // The band pointer arrays bound what can be allocated; refuse rather than overrun them.
    if (lines > SORVANE_MAX_LINES || num_components > SORVANE_MAX_COMPONENTS)
        return false;
    for (uint32_t c = 0; c < num_components; c++) {
        if (components[c].decomposition_levels > SORVANE_MAX_LEVELS || components[c].decimation > 1)
            return false;
        uint32_t levels[SORVANE_MAX_LINES];
        sorvane_common_set_component_levels(levels, lines, components[c].decomposition_levels);
        size_t width = full_samples >> components[c].decimation;
        for (uint32_t line = 0; line < lines; line++) {
            for (uint32_t l = 0; l < levels[line]; l++) {
                // Each level halves the length: 1920 samples with decimation 1 give a width of
                // 960, then bands of 480 and 240.
                size_t n = width >> (l + 1);
                buffers[c].lp[line][l] = static_cast<int16_t *>(sorvane_calloc(n, 2));
                if (!buffers[c].lp[line][l])
                    return false;
                buffers[c].hp[line][l] = static_cast<int16_t *>(sorvane_calloc(n, 2));
                if (!buffers[c].hp[line][l])
                    return false;
            }
        }
    }
    return true;
}

SORVANE_API void sorvane_common_free_buffers(sorvane_wavelet_buffer *buffers,
                                             uint32_t num_components)
{
    for (uint32_t c = 0; c < num_components; c++) {
        for (uint32_t line = 0; line < SORVANE_MAX_LINES; line++) {
            for (uint32_t l = 0; l < SORVANE_MAX_LEVELS; l++) {
                sorvane_free(buffers[c].lp[line][l]);
                sorvane_free(buffers[c].hp[line][l]);
            }
        }
        std::memset(&buffers[c], 0, sizeof(buffers[c]));
    }
}
}
