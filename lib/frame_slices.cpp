/*
 * Divides the padded picture's slices among workers and filters across the edge where two slices
 * meet, both by plain arithmetic on rows and without shared state.
 */
#include "frame_slices.h"

#include "sorvane/prepostfilter.h"

namespace sorvane
{

slice_range worker_slices(unsigned i, unsigned count, unsigned padded, unsigned slice_height)
{
    // Rounds each worker's share down to a slice start; the 64-bit product cannot overflow. With
    // 1088 rows, slices of 16 and 3 workers, the starts are 0, 352 and 720.
    const auto at = [&](unsigned k) {
        return static_cast<unsigned>(static_cast<uint64_t>(k) * padded / count) / slice_height *
               slice_height;
    };
    const unsigned start = at(i);
    const unsigned end = i + 1 == count ? padded : at(i + 1);
    return {start, end - start};
}

void filter_slice_boundary(const sorvane_yuv_image &a, const sorvane_yuv_image &b, unsigned sh,
                           unsigned level, bool pre)
{
    for (int c = 0; c < 3; c++) {
        // Strides are in bytes and samples take two, so the filter runs over the whole row,
        // padding included.
        const uint32_t n = static_cast<uint32_t>(a.strides[c] / 2);
        switch (level) {
        case 1:
            (pre ? sorvane_prefilter_2 : sorvane_postfilter_2)(image_row16(a, c, sh - 1),
                                                               image_row16(b, c, 0), n);
            break;
        case 2:
            (pre ? sorvane_prefilter_4
                 : sorvane_postfilter_4)(image_row16(a, c, sh - 2), image_row16(a, c, sh - 1),
                                         image_row16(b, c, 0), image_row16(b, c, 1), n);
            break;
        case 3:
            (pre ? sorvane_prefilter_8 : sorvane_postfilter_8)(
                image_row16(a, c, sh - 4), image_row16(a, c, sh - 3), image_row16(a, c, sh - 2),
                image_row16(a, c, sh - 1), image_row16(b, c, 0), image_row16(b, c, 1),
                image_row16(b, c, 2), image_row16(b, c, 3), n);
            break;
        default:
            break;
        }
    }
}

} // namespace sorvane
