// Slice bookkeeping shared by the frame encoder and decoder.
#ifndef SORVANE_LIB_FRAME_SLICES_H
#define SORVANE_LIB_FRAME_SLICES_H

#include <cstdint>

#include "sorvane/image.h"

namespace sorvane
{

struct slice_range {
    unsigned start_y;
    unsigned height; // a multiple of the slice height, 0 for a worker without slices
};

// Worker i of count gets a run of whole slices of the padded picture; the last one ends it.
slice_range worker_slices(unsigned i, unsigned count, unsigned padded, unsigned slice_height);

// Filters the boundary between the last rows of a and the first rows of b, every
// component, at level 1, 2 or 3: the pre-filter before coding, the post-filter after.
void filter_slice_boundary(const sorvane_yuv_image &a, const sorvane_yuv_image &b,
                           unsigned slice_height, unsigned level, bool pre);

// Rows on either side of a slice boundary that the filter at level reads and changes.
inline unsigned slice_boundary_rows(unsigned level)
{
    return level ? 1u << (level - 1) : 0;
}

inline int16_t *image_row16(const sorvane_yuv_image &img, int c, unsigned y)
{
    return reinterpret_cast<int16_t *>(reinterpret_cast<uint8_t *>(img.components[c]) +
                                       y * img.strides[c]);
}

} // namespace sorvane

#endif
