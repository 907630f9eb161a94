/*
 * Allocates, loads, saves and compares images held either as three planes of 16-bit samples or as
 * one plane of packed 10-bit RGB words. Loading decodes a PNG or TIFF file to packed words, which
 * the YUV path then converts to three full-width planes; saving runs the other way and writes PNG.
 * The allocators and loaders first free what the image already holds, so the structure must be
 * zeroed or hold a valid image on entry. The PSNR and error-image functions check strides and
 * pointers before they touch a pixel, while the plain component metrics rely on the caller's
 * sizes.
 */
#include "sorvane/image.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "sorvane/convert.h"
#include "sorvane/kpng.h"
#include "sorvane/log.h"
#include "sorvane/memory.h"
#include "sorvane/sorvane_common.h"
#include "sorvane/tiff.h"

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

// Bits 0-9, 10-19 and 20-29 of a packed X2B10G10R10 word.
constexpr unsigned channel_shift[3] = {0, 10, 20};

// The result lies in -1023..1023; the top two bits of the words never enter it.
int32_t channel_diff(uint32_t a, uint32_t b, int c)
{
    return static_cast<int32_t>((a >> channel_shift[c]) & 0x3FF) -
           static_cast<int32_t>((b >> channel_shift[c]) & 0x3FF);
}

// Largest sample value for a bit depth, 2^bits - 1, so 10 bits give 1023. The cap at 1024 keeps
// the cast to int in range, and ldexp already returns infinity there.
double peak_value(unsigned bits)
{
    return std::ldexp(1.0, static_cast<int>(std::min(bits, 1024u))) - 1.0;
}

// For 10 bits and an MSE of 1 this is 10 * log10(1046529), about 60.2 dB. With a non-zero peak, an
// MSE of 0 divides to infinity, so identical images report infinity.
double psnr_db(double peak2, double mse)
{
    return 10.0 * std::log10(peak2 / mse);
}

// Rows of w samples, stride bytes apart, fit the plane and are aligned for its samples.
bool plane_readable(const void *data, size_t stride, size_t sample_bytes, size_t w, size_t rows)
{
    // Nothing will be read from an empty plane, so even a null pointer passes.
    if (w == 0 || rows == 0)
        return true;
    return data && stride % sample_bytes == 0 && stride / sample_bytes >= w;
}

// The rows of a packed image, its stride taken in whole words, lie inside its plane.
bool rgb_rows_readable(const sorvane_rgb_image *img, size_t rows)
{
    const size_t w = img->width;
    if (w == 0 || rows == 0)
        return true;
    const size_t stride_words = img->stride / 4;
    size_t last_row, end;
    if (!img->rgb || stride_words < w ||
        __builtin_mul_overflow(rows - 1, stride_words, &last_row) ||
        __builtin_add_overflow(last_row, w, &end))
        return false;
    // The last row needs only its w pixels, not a full stride. With w 5, a stride of 32 bytes (8
    // words) and 3 rows, the end is 2 * 8 + 5 = 21 words, so a size of 84 bytes is enough.
    return end <= img->size / 4;
}

// Rounds the stride down to whole words exactly as rgb_rows_readable does; the two must agree or
// the check would cover other addresses than the ones read.
const uint32_t *rgb_row(const sorvane_rgb_image *img, size_t y)
{
    return img->rgb + y * (img->stride / 4);
}

// Samples become double before the subtraction, so unsigned values cannot wrap. Zero samples give
// 0/0, which is NaN.
template <typename T> double component_mse(const T *a, const T *b, size_t samples)
{
    double sum = 0.0;
    for (size_t i = 0; i < samples; i++) {
        const double d = static_cast<double>(a[i]) - static_cast<double>(b[i]);
        sum += d * d;
    }
    return sum / static_cast<double>(samples);
}

// SSIM of one 8x8 block. The sums stay exact integers: for 16-bit samples the largest is 64 *
// 65535^2, just under 2^38. Variances and covariance come from them as the mean of products minus
// the product of means, and c1 and c2 keep the quotient defined when both blocks are flat and
// black.
template <typename T> double ssim_block(const T *a, const T *b, size_t stride, double c1, double c2)
{
    uint64_t sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0;
    for (size_t j = 0; j < 8; j++) {
        const T *ra = a + j * stride, *rb = b + j * stride;
        for (size_t i = 0; i < 8; i++) {
            const uint64_t x = ra[i], y = rb[i];
            sx += x;
            sy += y;
            sxx += x * x;
            syy += y * y;
            sxy += x * y;
        }
    }
    const double mx = static_cast<double>(sx) / 64.0, my = static_cast<double>(sy) / 64.0;
    const double vx = static_cast<double>(sxx) / 64.0 - mx * mx;
    const double vy = static_cast<double>(syy) / 64.0 - my * my;
    const double cxy = static_cast<double>(sxy) / 64.0 - mx * my;
    return (2.0 * mx * my + c1) * (2.0 * cxy + c2) / ((mx * mx + my * my + c1) * (vx + vy + c2));
}

// Averages ssim_block over blocks that start every 4 samples and so overlap by half: 16x16 gives
// starts 0, 4 and 8 each way, 9 blocks. Up to three trailing columns or rows fall outside the last
// block. If either dimension is under 8 there is no block and the result is NaN. Rows must be
// packed without padding, as width doubles as the stride.
template <typename T>
double component_ssim(const T *a, const T *b, size_t width, size_t height, double peak)
{
    const double c1 = (0.01 * peak) * (0.01 * peak), c2 = (0.03 * peak) * (0.03 * peak);
    double sum = 0.0;
    size_t blocks = 0;
    for (size_t y = 0; y + 8 <= height; y += 4) {
        for (size_t x = 0; x + 8 <= width; x += 4) {
            sum += ssim_block(a + y * width + x, b + y * width + x, width, c1, c2);
            blocks++;
        }
    }
    return sum / static_cast<double>(blocks);
}

} // namespace

extern "C" {

// Only the plane pointers are freed, since components[] holds copies of the same addresses.
// Clearing the structure makes a second call harmless and leaves the image ready for another
// allocation.
SORVANE_API void sorvane_yuv_image_free(sorvane_yuv_image *img)
{
    if (!img)
        return;
    sorvane_free(img->luma.data);
    sorvane_free(img->cb.data);
    sorvane_free(img->cr.data);
    std::memset(img, 0, sizeof(*img));
}

// The sub arguments are shift counts that narrow a plane horizontally; each plane keeps the full
// height. A width of 1920 with a shift of 1 gives 960 samples and a stride of 1920 bytes. Samples
// are left uninitialised and bits stays 0. On failure the planes already obtained are freed and
// the image is left zeroed.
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
        // Shifting by the width of size_t or more is undefined in C++, so such a shift count
        // yields an empty plane instead.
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
        // These entries borrow the plane buffers for calls that take arrays of pointers; they must
        // be refreshed if a plane's data ever changes.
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

// Rows are packed with no padding and size is exactly stride * height. An image with a zero
// dimension still succeeds with a non-null block, because sorvane_malloc adds its header to the
// request.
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

// Widths and plane shifts must match, but heights may differ: only the rows present in both images
// are compared. The result is zeroed first and filled last, so a false return with a non-null psnr
// leaves zeros rather than partial figures. bits sets the peak value and does not affect the MSE.
SORVANE_API bool sorvane_yuv_image_psnr(sorvane_yuv_psnr *psnr, const sorvane_yuv_image *a,
                                        const sorvane_yuv_image *b, unsigned bits)
{
    if (!psnr)
        return false;
    std::memset(psnr, 0, sizeof(*psnr));
    if (!a || !b || a->width != b->width)
        return false;
    const sorvane_yuv_plane *pa[3] = {&a->luma, &a->cb, &a->cr};
    const sorvane_yuv_plane *pb[3] = {&b->luma, &b->cb, &b->cr};
    const size_t rows = std::min(a->height, b->height);
    size_t widths[3];
    // Each plane is walked with its own width and stride, so decimated chroma is measured too.
    for (int c = 0; c < 3; c++) {
        if (pa[c]->sub != pb[c]->sub)
            return false;
        widths[c] = pa[c]->sub < sizeof(size_t) * 8 ? a->width >> pa[c]->sub : 0;
        if (!plane_readable(pa[c]->data, pa[c]->stride, 2, widths[c], rows) ||
            !plane_readable(pb[c]->data, pb[c]->stride, 2, widths[c], rows))
            return false;
    }
    double mse[3];
    for (int c = 0; c < 3; c++) {
        uint64_t sum = 0;
        for (size_t y = 0; y < rows; y++) {
            const int16_t *ra = pa[c]->data + y * (pa[c]->stride / 2);
            const int16_t *rb = pb[c]->data + y * (pb[c]->stride / 2);
            for (size_t x = 0; x < widths[c]; x++) {
                // The difference is narrowed to 16 bits, so its square is at most 2^30 and fits in
                // int32_t before it is widened for the sum.
                const int32_t d = static_cast<int16_t>(ra[x] - rb[x]);
                sum += static_cast<uint64_t>(d * d);
            }
        }
        // The sample count is multiplied as double and so cannot wrap. An empty plane gives 0
        // times infinity, which is NaN.
        mse[c] = static_cast<double>(sum) * (1.0 / (static_cast<double>(widths[c]) * rows));
    }
    const double peak2 = peak_value(bits) * peak_value(bits);
    psnr->mse.luma = mse[0];
    psnr->mse.cb = mse[1];
    psnr->mse.cr = mse[2];
    psnr->luma = psnr_db(peak2, mse[0]);
    psnr->cb = psnr_db(peak2, mse[1]);
    psnr->cr = psnr_db(peak2, mse[2]);
    return true;
}

// Follows the same rules on width, height and zeroed results as the YUV version, but measures the
// three channels in one pass over the words.
SORVANE_API bool sorvane_rgb_image_psnr(sorvane_rgb_psnr *psnr, const sorvane_rgb_image *a,
                                        const sorvane_rgb_image *b, unsigned bits)
{
    if (!psnr)
        return false;
    std::memset(psnr, 0, sizeof(*psnr));
    if (!a || !b || a->width != b->width)
        return false;
    const size_t rows = std::min(a->height, b->height), w = a->width;
    if (!rgb_rows_readable(a, rows) || !rgb_rows_readable(b, rows))
        return false;
    uint64_t sum[3] = {0, 0, 0};
    for (size_t y = 0; y < rows; y++) {
        const uint32_t *ra = rgb_row(a, y), *rb = rgb_row(b, y);
        for (size_t x = 0; x < w; x++) {
            for (int c = 0; c < 3; c++) {
                const int32_t d = channel_diff(ra[x], rb[x], c);
                // One square is at most 1023^2, below 2^20, so a 64-bit sum has room for 2^44
                // pixels.
                sum[c] += static_cast<uint64_t>(d * d);
            }
        }
    }
    const double r = 1.0 / (static_cast<double>(w) * rows);
    const double peak2 = peak_value(bits) * peak_value(bits);
    psnr->mse.r = static_cast<double>(sum[0]) * r;
    psnr->mse.g = static_cast<double>(sum[1]) * r;
    psnr->mse.b = static_cast<double>(sum[2]) * r;
    psnr->r = psnr_db(peak2, psnr->mse.r);
    psnr->g = psnr_db(peak2, psnr->mse.g);
    psnr->b = psnr_db(peak2, psnr->mse.b);
    return true;
}

// Maps the signed error of each channel to a brightness around mid-grey. Unlike the PSNR functions
// it needs equal heights. Bad arguments leave out as it was, whereas a failed allocation empties
// it; on success out owns the new pixels and its bits field is 0.
SORVANE_API bool sorvane_rgb_image_compute_error_image(sorvane_rgb_image *out,
                                                       const sorvane_rgb_image *ref,
                                                       const sorvane_rgb_image *res)
{
    if (!out || !ref || !res || ref->width != res->width || ref->height != res->height)
        return false;
    const size_t w = ref->width, h = ref->height;
    if (!rgb_rows_readable(ref, h) || !rgb_rows_readable(res, h))
        return false;
    // Built aside so that out may be one of the inputs.
    sorvane_rgb_image err;
    std::memset(&err, 0, sizeof(err));
    if (!sorvane_rgb_image_alloc(&err, w, h)) {
        sorvane_rgb_image_free(out);
        return false;
    }
    for (size_t y = 0; y < h; y++) {
        const uint32_t *ra = rgb_row(ref, y), *rb = rgb_row(res, y);
        uint32_t *ro = err.rgb + y * w;
        for (size_t x = 0; x < w; x++) {
            // Starts with the two top bits set, so that the unused field above the three channels
            // holds its maximum.
            uint32_t word = 0xC0000000u;
            for (int c = 0; c < 3; c++) {
                const int32_t d = channel_diff(ra[x], rb[x], c);
                // Equal channels give 512. A difference of 3 gives 608, and from 16 upwards the
                // value sticks at 1023, from -16 downwards at 0, so that small errors stay
                // visible.
                const int32_t v = std::clamp(32 * d + 512, 0, 1023);
                word |= static_cast<uint32_t>(v) << channel_shift[c];
            }
            ro[x] = word;
        }
    }
    // Both inputs have been fully read by now, so the old pixels can go even if out is one of
    // them. The copy then hands the buffer of err to out, which is why err itself is not freed.
    sorvane_rgb_image_free(out);
    *out = err;
    return true;
}

SORVANE_API double sorvane_image_component_mse_8(const uint8_t *a, const uint8_t *b, size_t samples)
{
    return component_mse(a, b, samples);
}

SORVANE_API double sorvane_image_component_mse_16(const uint16_t *a, const uint16_t *b,
                                                  size_t samples)
{
    return component_mse(a, b, samples);
}

SORVANE_API double sorvane_image_component_ssim_8(const uint8_t *a, const uint8_t *b, size_t width,
                                                  size_t height)
{
    return component_ssim(a, b, width, height, 255.0);
}

SORVANE_API double sorvane_image_component_ssim_16(const uint16_t *a, const uint16_t *b,
                                                   size_t width, size_t height, unsigned bits)
{
    return component_ssim(a, b, width, height, peak_value(bits));
}
}

namespace
{

// Reads a PNG or TIFF file as packed 10-bit RGB; the pixels come from sorvane_malloc.
bool load_a2bgr10(const char *path, uint32_t **pixels, uint32_t *width, uint32_t *height)
{
    // The type is chosen by the text after the last dot, compared case-sensitively: "a.png" loads,
    // "a.PNG" does not. A null path or a path without a dot fails without opening anything.
    const char *dot = path ? std::strrchr(path, '.') : nullptr;
    bool ok = false;
    if (dot && std::strcmp(dot + 1, "png") == 0) {
        // The decoder must allocate with these functions because its pixels are later released
        // with sorvane_free, which expects the header that sorvane_malloc places before a block.
        sorvane_kpng_set_malloc(sorvane_malloc);
        sorvane_kpng_set_calloc(sorvane_calloc);
        sorvane_kpng_set_free(sorvane_free);
        ok = sorvane_kpng_load_image_a2bgr10(path, pixels, width, height);
    } else if (dot && std::strcmp(dot + 1, "tif") == 0) {
        ok = sorvane_tiff_load_image_a2bgr10(path, pixels, width, height);
    }
    if (!ok)
        return false;
    sorvane_log_printf(SORVANE_LOG_INFO, "Loading image: Width: %u, Height: %u.\n", *width,
                       *height);
    return true;
}

// The PNG writer takes 32-bit sizes; larger images cannot be saved.
bool savable(size_t width, size_t height)
{
    return width > 0 && height > 0 && width <= UINT32_MAX && height <= UINT32_MAX;
}

} // namespace

extern "C" {

// The old image is released before the file is read, so a failed load leaves img empty rather than
// unchanged.
SORVANE_API bool sorvane_rgb_image_load(const char *path, sorvane_rgb_image *img)
{
    if (!img)
        return false;
    sorvane_rgb_image_free(img);
    uint32_t *pixels = nullptr, width = 0, height = 0;
    if (!load_a2bgr10(path, &pixels, &width, &height))
        return false;
    // Ownership of the decoded buffer passes to img; it is not copied.
    img->rgb = pixels;
    img->width = width;
    img->height = height;
    img->stride = size_t{width} * 4;
    // Widening before the multiplication matters: 65536 by 65536 pixels would wrap to 0 in 32
    // bits.
    img->size = size_t{width} * height * 4;
    img->bits = 10;
    return true;
}

// The packed pixels are only an intermediate here and are freed on both paths once they exist. All
// shifts are 0, so the three planes have the stride of width * 2 bytes that the conversion is
// given.
SORVANE_API bool sorvane_yuv_image_load(const char *path, sorvane_yuv_image *img)
{
    if (!img)
        return false;
    sorvane_yuv_image_free(img);
    uint32_t *pixels = nullptr, width = 0, height = 0;
    if (!load_a2bgr10(path, &pixels, &width, &height))
        return false;
    if (!sorvane_yuv_image_alloc(img, width, height, 0, 0, 0)) {
        sorvane_free(pixels);
        return false;
    }
    sorvane_init(); // the conversion runs through the kernel table
    sorvane_rct_forward_a2bgr10_yuv10(img->components, size_t{width} * 2, pixels, width, height,
                                      size_t{width} * 4);
    img->bits = 10;
    sorvane_free(pixels);
    return true;
}

SORVANE_API bool sorvane_yuv_image_save(const char *path, const sorvane_yuv_image *img)
{
    // The planes are read as 4:4:4 RCT samples; a decimated image would be misread.
    if (!img || !img->components[0] || img->luma.sub || img->cb.sub || img->cr.sub ||
        !savable(img->width, img->height))
        return false;
    size_t bytes;
    // savable has already limited the width to 32 bits, so with a 64-bit size_t only the
    // multiplication by the height can overflow.
    if (__builtin_mul_overflow(img->width * 4, img->height, &bytes))
        return false;
    auto *pixels = static_cast<uint32_t *>(sorvane_malloc(bytes));
    if (!pixels)
        return false;
    sorvane_init();
    // One stride serves all three planes, so cb and cr must be laid out with the stride of luma.
    // The samples are reached through components[], not through the data pointers of the planes.
    sorvane_rct_inverse_yuv10_a2bgr10(pixels, img->width * 4, img->components, img->width,
                                      img->height, img->luma.stride);
    sorvane_log_printf(SORVANE_LOG_INFO, "Saving image: Width: %u, Height: %u.\n",
                       static_cast<unsigned>(img->width), static_cast<unsigned>(img->height));
    const bool ok =
        sorvane_kpng_save_image_a2bgr10(path, pixels, static_cast<uint32_t>(img->width),
                                        static_cast<uint32_t>(img->height), img->width * 4, 1);
    sorvane_free(pixels);
    return ok;
}

SORVANE_API bool sorvane_rgb_image_save(const char *path, const sorvane_rgb_image *img)
{
    if (!img || !img->rgb || !savable(img->width, img->height))
        return false;
    sorvane_log_printf(SORVANE_LOG_INFO, "Saving image: Width: %u, Height: %u.\n",
                       static_cast<unsigned>(img->width), static_cast<unsigned>(img->height));
    // The pixels go to the writer straight from the image with its own stride, so padded rows need
    // no repacking.
    return sorvane_kpng_save_image_a2bgr10(path, img->rgb, static_cast<uint32_t>(img->width),
                                           static_cast<uint32_t>(img->height), img->stride, 1);
}
}
