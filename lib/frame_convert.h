// Conversions between the caller's planes and the 16-bit slice images, by pixel format.
#ifndef SORVANE_LIB_FRAME_CONVERT_H
#define SORVANE_LIB_FRAME_CONVERT_H

#include <cstddef>
#include <cstdint>

#include "sorvane/image.h"
#include "sorvane/sorvane_format_common.h"

namespace sorvane
{

// src and dst point at the first row to convert in each caller plane; width is the
// picture's, at most the image's.
using encode_convert_t = void (*)(const uint8_t *const src[3], const size_t stride[3],
                                  sorvane_yuv_image &img, unsigned width, unsigned lines);
using decode_convert_t = void (*)(uint8_t *const dst[3], const size_t stride[3],
                                  const sorvane_yuv_image &img, unsigned width, unsigned lines);

// Null for formats that have no conversion.
encode_convert_t encode_conversion(sorvane_format_format format);
decode_convert_t decode_conversion(sorvane_format_format format);

} // namespace sorvane

#endif
