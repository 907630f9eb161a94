/*
 * Adapts the conversion functions of sorvane/convert.h, whose parameters differ from format to
 * format, to the two common signatures encode_convert_t and decode_convert_t. The caller asks
 * encode_conversion or decode_conversion for a function once it knows the pixel format, then calls
 * it with plane pointers, byte strides and a number of lines. The in_ functions fill the slice
 * image from the caller's planes and the out_ functions go the other way. They keep no state, so
 * the same function can be used for different slices.
 */
#include "frame_convert.h"

#include <cstring>

#include "sorvane/convert.h"

namespace sorvane
{

namespace
{

// Changes only the type the plane pointers are seen through; no sample is touched and the strides
// stay in bytes. The caller must know that the planes hold samples of type T.
template <typename T> const T *const *planes_as(const uint8_t *const p[3])
{
    return reinterpret_cast<const T *const *>(p);
}

// The overload for writable planes, chosen by the constness of the argument.
template <typename T> T *const *planes_as(uint8_t *const p[3])
{
    return reinterpret_cast<T *const *>(p);
}

// Samples per row of each plane of a picture width wide; an odd width's last chroma sample
// stands for its last luma sample alone.
void widths_of(const sorvane_yuv_image &img, unsigned width, size_t w[3])
{
    // With sub 1 a width of 1921 gives (1921 + 1) >> 1 = 961, and with sub 0 it stays 1921. Adding
    // sub rounds up fully only for shifts of 0 and 1; a shift of 2 would need 3 added.
    w[0] = (size_t{width} + img.luma.sub) >> img.luma.sub;
    w[1] = (size_t{width} + img.cb.sub) >> img.cb.sub;
    w[2] = (size_t{width} + img.cr.sub) >> img.cr.sub;
}

// A packed picture lives in src[0] and stride[0] alone, and the other entries are not read. The
// luma stride is passed for all three slice planes, so they must share it and be of full width.
void in_x2b10g10r10(const uint8_t *const src[3], const size_t stride[3], sorvane_yuv_image &img,
                    unsigned width, unsigned lines)
{
    sorvane_rct_forward_a2bgr10_yuv10(img.components, img.luma.stride,
                                      reinterpret_cast<const uint32_t *>(src[0]), width, lines,
                                      stride[0]);
}

void in_x8r8g8b8(const uint8_t *const src[3], const size_t stride[3], sorvane_yuv_image &img,
                 unsigned width, unsigned lines)
{
    sorvane_rct_forward_argb8888(img.components, img.luma.stride,
                                 reinterpret_cast<const uint32_t *>(src[0]), width, lines,
                                 stride[0]);
}

// src and stride pass through unchanged, so the caller's planes must be in the order green, blue,
// red that the conversion expects.
void in_gbrp8(const uint8_t *const src[3], const size_t stride[3], sorvane_yuv_image &img,
              unsigned width, unsigned lines)
{
    sorvane_rct_forward_gbrp8(img.components, img.luma.stride, src, width, lines, stride);
}

// The caller's byte pointers have to refer to 16-bit samples here, unlike in in_gbrp8.
void in_gbrp10(const uint8_t *const src[3], const size_t stride[3], sorvane_yuv_image &img,
               unsigned width, unsigned lines)
{
    sorvane_rct_forward_gbrp10(img.components, img.luma.stride, planes_as<uint16_t>(src), width,
                               lines, stride);
}

// Bits selects the conversion at compile time; any value but 8 and 10 would take the 12-bit
// branch. Widths come from the image's own subsampling, so one body serves 4:4:4 and 4:2:2.
template <int Bits>
void in_bt(const uint8_t *const src[3], const size_t stride[3], sorvane_yuv_image &img,
           unsigned width, unsigned lines)
{
    size_t w[3];
    widths_of(img, width, w);
    if constexpr (Bits == 8)
        sorvane_bt_yuv8_forward_dc_shift(img.components, img.strides, src, w, lines, stride);
    else if constexpr (Bits == 10)
        sorvane_bt_yuv10_forward_dc_shift(img.components, img.strides, planes_as<uint16_t>(src), w,
                                          lines, stride);
    else
        sorvane_bt_yuv12_forward_dc_shift(img.components, img.strides, planes_as<uint16_t>(src), w,
                                          lines, stride);
}

// The RCT layouts are the codec's own samples: rows are copied unchanged.
void in_rct(const uint8_t *const src[3], const size_t stride[3], sorvane_yuv_image &img,
            unsigned width, unsigned lines)
{
    // Each sample is two bytes, hence 2 * w[c] bytes a row. Rows are copied one by one because the
    // two sides may have different strides, and anything past the picture's width in the slice
    // image is left as it was.
    size_t w[3];
    widths_of(img, width, w);
    for (int c = 0; c < 3; c++)
        for (unsigned y = 0; y < lines; y++)
            std::memcpy(reinterpret_cast<uint8_t *>(img.components[c]) + y * img.strides[c],
                        src[c] + y * stride[c], 2 * w[c]);
}

// The mirror of in_x2b10g10r10: only dst[0] and stride[0] are used, and the luma stride stands for
// all three input planes.
void out_x2b10g10r10(uint8_t *const dst[3], const size_t stride[3], const sorvane_yuv_image &img,
                     unsigned width, unsigned lines)
{
    sorvane_rct_inverse_yuv10_a2bgr10(reinterpret_cast<uint32_t *>(dst[0]), stride[0],
                                      img.components, width, lines, img.luma.stride);
}

void out_x8r8g8b8(uint8_t *const dst[3], const size_t stride[3], const sorvane_yuv_image &img,
                  unsigned width, unsigned lines)
{
    sorvane_rct_inverse_argb8888(reinterpret_cast<uint32_t *>(dst[0]), stride[0], img.components,
                                 width, lines, img.luma.stride);
}

void out_gbrp8(uint8_t *const dst[3], const size_t stride[3], const sorvane_yuv_image &img,
               unsigned width, unsigned lines)
{
    sorvane_rct_inverse_gbrp8(dst, stride, img.components, width, lines, img.luma.stride);
}

void out_gbrp10(uint8_t *const dst[3], const size_t stride[3], const sorvane_yuv_image &img,
                unsigned width, unsigned lines)
{
    sorvane_rct_inverse_gbrp10(planes_as<uint16_t>(dst), stride, img.components, width, lines,
                               img.luma.stride);
}

// Same selection by Bits as in in_bt, but here stride is the output's and img.strides the input's,
// so the two change places in the calls.
template <int Bits>
void out_bt(uint8_t *const dst[3], const size_t stride[3], const sorvane_yuv_image &img,
            unsigned width, unsigned lines)
{
    size_t w[3];
    widths_of(img, width, w);
    if constexpr (Bits == 8)
        sorvane_bt_yuv8_inverse_dc_shift(dst, stride, img.components, w, lines, img.strides);
    else if constexpr (Bits == 10)
        sorvane_bt_yuv10_inverse_dc_shift(planes_as<uint16_t>(dst), stride, img.components, w,
                                          lines, img.strides);
    else
        sorvane_bt_yuv12_inverse_dc_shift(planes_as<uint16_t>(dst), stride, img.components, w,
                                          lines, img.strides);
}

// The reverse of in_rct: two bytes a sample, rows copied singly, and the caller's padding beyond
// the picture's width is not written.
void out_rct(uint8_t *const dst[3], const size_t stride[3], const sorvane_yuv_image &img,
             unsigned width, unsigned lines)
{
    size_t w[3];
    widths_of(img, width, w);
    for (int c = 0; c < 3; c++)
        for (unsigned y = 0; y < lines; y++)
            std::memcpy(dst[c] + y * stride[c],
                        reinterpret_cast<const uint8_t *>(img.components[c]) + y * img.strides[c],
                        2 * w[c]);
}

} // namespace

// The result must be tested for null before it is called. A format added here normally needs its
// counterpart in decode_conversion too, or frames could be coded but not given back in that
// format.
encode_convert_t encode_conversion(sorvane_format_format format)
{
    switch (format) {
    case SORVANE_FMT_X2B10G10R10:
        return in_x2b10g10r10;
    case SORVANE_FMT_X8R8G8B8:
        return in_x8r8g8b8;
    case SORVANE_FMT_GBRP8:
        return in_gbrp8;
    case SORVANE_FMT_GBRP10:
        return in_gbrp10;
    // BT.709 and BT.601 share a function because only a DC shift is applied and no colour matrix.
    // The 4:2:0 formats share it as well; it reads the same number of rows from each plane, so
    // their chroma must have as many rows as luma by then.
    case SORVANE_FMT_YCBCR12_BT709_444:
    case SORVANE_FMT_YCBCR12_BT709_422:
    case SORVANE_FMT_YCBCR12_BT601_444:
    case SORVANE_FMT_YCBCR12_BT601_422:
    case SORVANE_FMT_YCBCR12_BT709_420:
    case SORVANE_FMT_YCBCR12_BT601_420:
        return in_bt<12>;
    case SORVANE_FMT_YCBCR10_BT709_444:
    case SORVANE_FMT_YCBCR10_BT709_422:
    case SORVANE_FMT_YCBCR10_BT601_444:
    case SORVANE_FMT_YCBCR10_BT601_422:
    case SORVANE_FMT_YCBCR10_BT709_420:
    case SORVANE_FMT_YCBCR10_BT601_420:
        return in_bt<10>;
    case SORVANE_FMT_YCBCR8_BT709_444:
    case SORVANE_FMT_YCBCR8_BT709_422:
    case SORVANE_FMT_YCBCR8_BT601_444:
    case SORVANE_FMT_YCBCR8_BT601_422:
    case SORVANE_FMT_YCBCR8_BT709_420:
    case SORVANE_FMT_YCBCR8_BT601_420:
        return in_bt<8>;
    // Both depths are stored as 16-bit samples, so a plain copy suits 8 and 10 bits alike.
    case SORVANE_FMT_YCBCR10_RCT_444:
    case SORVANE_FMT_YCBCR10_RCT_422:
    case SORVANE_FMT_YCBCR8_RCT_444:
    case SORVANE_FMT_YCBCR8_RCT_422:
        return in_rct;
    default:
        return nullptr;
    }
}

// Groups the formats exactly as encode_conversion does, with the out_ function in place of each
// in_ function.
decode_convert_t decode_conversion(sorvane_format_format format)
{
    switch (format) {
    case SORVANE_FMT_X2B10G10R10:
        return out_x2b10g10r10;
    case SORVANE_FMT_X8R8G8B8:
        return out_x8r8g8b8;
    case SORVANE_FMT_GBRP8:
        return out_gbrp8;
    case SORVANE_FMT_GBRP10:
        return out_gbrp10;
    case SORVANE_FMT_YCBCR12_BT709_444:
    case SORVANE_FMT_YCBCR12_BT709_422:
    case SORVANE_FMT_YCBCR12_BT601_444:
    case SORVANE_FMT_YCBCR12_BT601_422:
    case SORVANE_FMT_YCBCR12_BT709_420:
    case SORVANE_FMT_YCBCR12_BT601_420:
        return out_bt<12>;
    case SORVANE_FMT_YCBCR10_BT709_444:
    case SORVANE_FMT_YCBCR10_BT709_422:
    case SORVANE_FMT_YCBCR10_BT601_444:
    case SORVANE_FMT_YCBCR10_BT601_422:
    case SORVANE_FMT_YCBCR10_BT709_420:
    case SORVANE_FMT_YCBCR10_BT601_420:
        return out_bt<10>;
    case SORVANE_FMT_YCBCR8_BT709_444:
    case SORVANE_FMT_YCBCR8_BT709_422:
    case SORVANE_FMT_YCBCR8_BT601_444:
    case SORVANE_FMT_YCBCR8_BT601_422:
    case SORVANE_FMT_YCBCR8_BT709_420:
    case SORVANE_FMT_YCBCR8_BT601_420:
        return out_bt<8>;
    case SORVANE_FMT_YCBCR10_RCT_444:
    case SORVANE_FMT_YCBCR10_RCT_422:
    case SORVANE_FMT_YCBCR8_RCT_444:
    case SORVANE_FMT_YCBCR8_RCT_422:
        return out_rct;
    default:
        return nullptr;
    }
}

} // namespace sorvane
