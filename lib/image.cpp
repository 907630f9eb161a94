#include "sorvane/image.h"

#include <cstring>

#include "sorvane/memory.h"

namespace
{

// Bytes of a plane, or 0 when the product would not fit.
size_t plane_bytes(size_t samples, size_t height, size_t sample_bytes)
{
    size_t row, total;
    if (__builtin_mul_overflow(samples, sample_bytes, &row) ||
        __builtin_mul_overflow(row, height, &total))
        return 0;
    return total;
}

} // namespace

extern "C" {

SORVANE_API void sorvane_yuv_image_free(sorvane_yuv_image *img)
{
    if (!img)
        return;
    sorvane_free(img->luma.data);
    sorvane_free(img->cb.data);
    sorvane_free(img->cr.data);
    std::memset(img, 0, sizeof(*img));
}

SORVANE_API bool sorvane_yuv_image_alloc(sorvane_yuv_image *img, size_t width, size_t height,
                                         unsigned luma_sub, unsigned cb_sub, unsigned cr_sub)
{
    if (!img)
        return false;
    sorvane_yuv_image_free(img);
    sorvane_yuv_plane *planes[3] = {&img->luma, &img->cb, &img->cr};
    const unsigned subs[3] = {luma_sub, cb_sub, cr_sub};
    bool ok = true;
    for (int c = 0; c < 3; c++) {
        const size_t samples = subs[c] < sizeof(size_t) * 8 ? width >> subs[c] : 0;
        planes[c]->stride = samples * 2;
        planes[c]->sub = subs[c];
        const size_t bytes = plane_bytes(samples, height, 2);
        // An empty plane is still a valid block; an overflowing size is a failure.
        if (bytes == 0 && samples != 0 && height != 0)
            ok = false;
        else if (!(planes[c]->data = static_cast<int16_t *>(sorvane_malloc(bytes))))
            ok = false;
    }
    if (!ok) {
        sorvane_yuv_image_free(img);
        return false;
    }
    img->width = width;
    img->height = height;
    for (int c = 0; c < 3; c++) {
        img->components[c] = planes[c]->data;
        img->strides[c] = planes[c]->stride;
    }
    return true;
}

SORVANE_API void sorvane_rgb_image_free(sorvane_rgb_image *img)
{
    if (!img)
        return;
    sorvane_free(img->rgb);
    std::memset(img, 0, sizeof(*img));
}

SORVANE_API bool sorvane_rgb_image_alloc(sorvane_rgb_image *img, size_t width, size_t height)
{
    if (!img)
        return false;
    sorvane_rgb_image_free(img);
    const size_t bytes = plane_bytes(width, height, 4);
    if ((bytes == 0 && width != 0 && height != 0) ||
        !(img->rgb = static_cast<uint32_t *>(sorvane_malloc(bytes)))) {
        sorvane_rgb_image_free(img);
        return false;
    }
    img->width = width;
    img->height = height;
    img->stride = width * 4;
    img->size = bytes;
    return true;
}
}
