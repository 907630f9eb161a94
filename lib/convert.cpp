/*
 * Converts rows of pixels between the caller's sample formats and the codec's signed 16-bit
 * planes, either through the RCT, which mixes the three channels, or through a DC shift that
 * treats each plane on its own. The exported C functions at the end pick a row kernel from
 * sorvane_simd, add a scalar function or constants to match, and pass them to one of six
 * templates. Each template gives the kernel the largest whole-block part of a row, finishes the
 * remaining samples with scalar code and then steps its pointers by byte strides.
 */
#include "sorvane/convert.h"

#include <type_traits>

#include "c/convert.h"
#include "codec_kernels.h"
#include "sorvane/simd.h"

using namespace sorvane::c;

namespace
{

// The output kernels may write past the caches with stores that later stores can
// overtake; the fence makes the rows visible before whatever the caller does next
// (a worker marks its slices done).
void output_fence()
{
    sorvane::codec_kernels.output_fence();
}

// Moves p by a count of bytes, not of elements, since strides are given in bytes and rows may
// carry padding. The byte type follows the constness of T, so one template serves input and output
// pointers. The result has to be aligned for T again, which is what the rounding helpers below are
// for.
template <typename T> T *advance(T *p, size_t bytes)
{
    using byte = std::conditional_t<std::is_const_v<T>, const uint8_t, uint8_t>;
    return reinterpret_cast<T *>(reinterpret_cast<byte *>(p) + bytes);
}

// Strides of 16-bit planes in whole samples, of packed planes in whole words.
constexpr size_t stride16(size_t s)
{
    // Clears bit 0, so a byte stride of 3845 becomes 3844 and no row starts in the middle of a
    // sample if the first row does not.
    return s & ~size_t{1};
}
constexpr size_t stride32(size_t s)
{
    // Clears the two low bits: 7683 becomes 7680, which keeps each row of 32-bit pixels aligned if
    // the first one is.
    return s & ~size_t{3};
}

// Samples handed to a kernel of the given block, when the row passes the threshold.
constexpr size_t bulk(size_t width, size_t block)
{
    // The mask needs block to be a power of two. A width of 21 with block 8 gives 16, leaving
    // samples 16 to 20 to the scalar loop; a width of 7 gives 0, and the callers then skip the
    // kernel altogether.
    return width > block - 1 ? width & ~(block - 1) : 0;
}

// Splits packed 32-bit pixels into three planes that share one byte stride. The kernel takes row
// pointers and a count, tail takes a single pixel and writes its three results through references.
// Both must compute the same values, or a seam would show where the last whole block ends.
template <typename Kernel, typename Tail>
void rct_forward_packed(Kernel kernel, Tail tail, int16_t *const output[3], size_t stride,
                        const uint32_t *input, size_t width, size_t height, size_t in_stride)
{
    int16_t *y = output[0], *cb = output[1], *cr = output[2];
    for (size_t row = 0; row < height; row++) {
        // x starts at the number of pixels the kernel covers and the scalar loop carries on from
        // there, so no pixel is converted twice or left out.
        size_t x = bulk(width, 8);
        if (x)
            kernel(y, cb, cr, input, static_cast<uint32_t>(x));
        for (; x < width; x++)
            tail(input[x], y[x], cb[x], cr[x]);
        y = advance(y, stride16(stride));
        cb = advance(cb, stride16(stride));
        cr = advance(cr, stride16(stride));
        input = advance(input, stride32(in_stride));
    }
    // On x86, emms frees the registers that MMX shares with x87 floating point, so it comes after
    // the last kernel call and before returning to code that may use them.
    sorvane_simd.emms();
}

// The reverse of rct_forward_packed, except that tail returns a finished 32-bit pixel instead of
// writing through references. The three input planes share stride, while out_stride belongs to the
// packed output alone.
template <typename Kernel, typename Tail>
void rct_inverse_packed(Kernel kernel, Tail tail, uint32_t *output, size_t out_stride,
                        const int16_t *const input[3], size_t width, size_t height, size_t stride)
{
    const int16_t *y = input[0], *cb = input[1], *cr = input[2];
    for (size_t row = 0; row < height; row++) {
        size_t x = bulk(width, 8);
        if (x)
            kernel(output, y, cb, cr, static_cast<uint32_t>(x));
        for (; x < width; x++)
            output[x] = tail(y[x], cb[x], cr[x]);
        y = advance(y, stride16(stride));
        cb = advance(cb, stride16(stride));
        cr = advance(cr, stride16(stride));
        output = advance(output, stride32(out_stride));
    }
    sorvane_simd.emms();
    // One fence after the last row covers the stores of all the rows before it.
    output_fence();
}

// Planar GBR; In is uint8_t (block 16) or uint16_t (block 8).
template <typename In, typename Kernel>
void rct_forward_planar(Kernel kernel, int32_t offset, int16_t *const output[3], size_t stride,
                        const In *const input[3], size_t width, size_t height,
                        const size_t in_stride[3])
{
    // Either way a block is 16 bytes of input: 16 samples of one byte or 8 of two.
    constexpr size_t block = sizeof(In) == 1 ? 16 : 8;
    // Each input plane has its own stride. Byte samples can start at any address, so their strides
    // are used as given; those of 16-bit samples are rounded down to even.
    const size_t in_step[3] = {sizeof(In) == 1 ? in_stride[0] : stride16(in_stride[0]),
                               sizeof(In) == 1 ? in_stride[1] : stride16(in_stride[1]),
                               sizeof(In) == 1 ? in_stride[2] : stride16(in_stride[2])};
    int16_t *y = output[0], *cb = output[1], *cr = output[2];
    // Planes arrive in the order green, blue, red, while the scalar rct_forward takes red, green,
    // blue. A mix-up in the scalar call would show only in the columns past the last whole block.
    const In *g = input[0], *b = input[1], *r = input[2];
    for (size_t row = 0; row < height; row++) {
        size_t x = bulk(width, block);
        if (x)
            kernel(y, cb, cr, g, b, r, static_cast<uint32_t>(x));
        // offset goes to the scalar code only, so it has to agree with what the chosen kernel does
        // for the same depth.
        for (; x < width; x++)
            rct_forward(r[x], g[x], b[x], offset, y[x], cb[x], cr[x]);
        y = advance(y, stride16(stride));
        cb = advance(cb, stride16(stride));
        cr = advance(cr, stride16(stride));
        g = advance(g, in_step[0]);
        b = advance(b, in_step[1]);
        r = advance(r, in_step[2]);
    }
    sorvane_simd.emms();
}

// Out is deduced from the output planes and decides the block size and the stride rounding. offset
// and max reach only the scalar loop, so a caller must pair them with a kernel of the same bit
// depth.
template <typename Out, typename Kernel>
void rct_inverse_planar(Kernel kernel, int16_t offset, int16_t max, Out *const output[3],
                        const size_t out_stride[3], const int16_t *const input[3], size_t width,
                        size_t height, size_t stride)
{
    constexpr size_t block = sizeof(Out) == 1 ? 16 : 8;
    const size_t out_step[3] = {sizeof(Out) == 1 ? out_stride[0] : stride16(out_stride[0]),
                                sizeof(Out) == 1 ? out_stride[1] : stride16(out_stride[1]),
                                sizeof(Out) == 1 ? out_stride[2] : stride16(out_stride[2])};
    const int16_t *y = input[0], *cb = input[1], *cr = input[2];
    Out *g = output[0], *b = output[1], *r = output[2];
    for (size_t row = 0; row < height; row++) {
        size_t x = bulk(width, block);
        if (x)
            kernel(g, b, r, y, cb, cr, static_cast<uint32_t>(x));
        for (; x < width; x++) {
            // The scalar function writes through int16_t references, which an Out plane cannot
            // supply, so the results pass through temporaries and are narrowed to Out afterwards.
            int16_t rr, gg, bb;
            rct_inverse(y[x], cb[x], cr[x], offset, max, rr, gg, bb);
            g[x] = static_cast<Out>(gg);
            b[x] = static_cast<Out>(bb);
            r[x] = static_cast<Out>(rr);
        }
        y = advance(y, stride16(stride));
        cb = advance(cb, stride16(stride));
        cr = advance(cr, stride16(stride));
        g = advance(g, out_step[0]);
        b = advance(b, out_step[1]);
        r = advance(r, out_step[2]);
    }
    sorvane_simd.emms();
    output_fence();
}

// Shifts the planes one after another, each with a width and strides of its own but with a common
// height. For a 4:2:2 picture of 1920 columns the widths would be 1920, 960 and 960.
template <typename In, typename Kernel>
void dc_forward(Kernel kernel, int32_t offset, int16_t *const output[3], const size_t stride[3],
                const In *const input[3], const size_t width[3], size_t height,
                const size_t in_stride[3])
{
    for (int c = 0; c < 3; c++) {
        int16_t *out = output[c];
        const In *in = input[c];
        const size_t in_step = sizeof(In) == 1 ? in_stride[c] : stride16(in_stride[c]);
        for (size_t row = 0; row < height; row++) {
            // The block is 16 samples for 8-bit and 16-bit input alike. A chroma row of 961
            // samples sends 960 to the kernel and leaves one to the scalar loop.
            size_t x = bulk(width[c], 16);
            if (x)
                kernel(out, in, static_cast<uint32_t>(x));
            for (; x < width[c]; x++)
                out[x] = dc_shift_forward(in[x], offset);
            out = advance(out, stride16(stride[c]));
            in = advance(in, in_step);
        }
    }
    sorvane_simd.emms();
}

// Mirrors dc_forward with the roles of the strides exchanged: stride belongs to the output samples
// and in_stride to the codec's 16-bit planes. As in rct_inverse_planar, offset and max have to
// match the kernel's depth.
template <typename Out, typename Kernel>
void dc_inverse(Kernel kernel, int16_t offset, int16_t max, Out *const output[3],
                const size_t stride[3], const int16_t *const input[3], const size_t width[3],
                size_t height, const size_t in_stride[3])
{
    for (int c = 0; c < 3; c++) {
        Out *out = output[c];
        const int16_t *in = input[c];
        const size_t out_step = sizeof(Out) == 1 ? stride[c] : stride16(stride[c]);
        for (size_t row = 0; row < height; row++) {
            size_t x = bulk(width[c], 16);
            if (x)
                kernel(out, in, static_cast<uint32_t>(x));
            for (; x < width[c]; x++)
                out[x] = static_cast<Out>(dc_shift_inverse(in[x], offset, max));
            out = advance(out, out_step);
            in = advance(in, stride16(in_stride[c]));
        }
    }
    // Both calls stand outside the plane loop, so they run once, after the last store to the third
    // plane.
    sorvane_simd.emms();
    output_fence();
}

} // namespace

extern "C" {

// Both strides are in bytes, and a height of 0 touches no plane.
SORVANE_API void sorvane_rct_forward_argb8888(int16_t *const output[3], size_t stride,
                                              const uint32_t *input, size_t width, size_t height,
                                              size_t in_stride)
{
    rct_forward_packed(sorvane_simd.rct_forward_argb8_yuv8_line, rct_forward_x8r8g8b8, output,
                       stride, input, width, height, in_stride);
}

// Takes the same path as the 8-bit function. The kernel and the scalar function belong together
// and have to be exchanged as a pair.
SORVANE_API void sorvane_rct_forward_a2bgr10_yuv10(int16_t *const output[3], size_t stride,
                                                   const uint32_t *input, size_t width,
                                                   size_t height, size_t in_stride)
{
    rct_forward_packed(sorvane_simd.rct_forward_a2bgr10_yuv10_line, rct_forward_x2b10g10r10, output,
                       stride, input, width, height, in_stride);
}

// 128 is half of the 256 levels of an 8-bit sample. The uint8_t input makes the template use
// blocks of 16.
SORVANE_API void sorvane_rct_forward_gbrp8(int16_t *const output[3], size_t stride,
                                           const uint8_t *const input[3], size_t width,
                                           size_t height, const size_t in_stride[3])
{
    rct_forward_planar(sorvane_simd.rct_forward_gbrp8_line, 128, output, stride, input, width,
                       height, in_stride);
}

// 512 is half of the 1024 levels of a 10-bit sample. The samples are 16 bits wide, so the block
// drops to 8.
SORVANE_API void sorvane_rct_forward_gbrp10(int16_t *const output[3], size_t stride,
                                            const uint16_t *const input[3], size_t width,
                                            size_t height, const size_t in_stride[3])
{
    rct_forward_planar(sorvane_simd.rct_forward_gbrp10_line, 512, output, stride, input, width,
                       height, in_stride);
}

// The name stride stays with the codec's planes, so it comes last here but second in the forward
// functions; out_stride is the packed picture's.
SORVANE_API void sorvane_rct_inverse_argb8888(uint32_t *output, size_t out_stride,
                                              const int16_t *const input[3], size_t width,
                                              size_t height, size_t stride)
{
    rct_inverse_packed(sorvane_simd.rct_inverse_yuv8_argb8_line, rct_inverse_x8r8g8b8, output,
                       out_stride, input, width, height, stride);
}

SORVANE_API void sorvane_rct_inverse_yuv10_a2bgr10(uint32_t *output, size_t out_stride,
                                                   const int16_t *const input[3], size_t width,
                                                   size_t height, size_t stride)
{
    rct_inverse_packed(sorvane_simd.rct_inverse_yuv10_a2bgr10_line, rct_inverse_x2b10g10r10, output,
                       out_stride, input, width, height, stride);
}

// 128 and 255 are the middle level and the largest value of 8 bits. The output planes are filled
// in the order green, blue, red.
SORVANE_API void sorvane_rct_inverse_gbrp8(uint8_t *const output[3], const size_t out_stride[3],
                                           const int16_t *const input[3], size_t width,
                                           size_t height, size_t stride)
{
    rct_inverse_planar(sorvane_simd.rct_inverse_gbrp8_line, 128, 255, output, out_stride, input,
                       width, height, stride);
}

// For 10 bits the middle level and the largest value are 512 and 1023.
SORVANE_API void sorvane_rct_inverse_gbrp10(uint16_t *const output[3], const size_t out_stride[3],
                                            const int16_t *const input[3], size_t width,
                                            size_t height, size_t stride)
{
    rct_inverse_planar(sorvane_simd.rct_inverse_gbrp10_line, 512, 1023, output, out_stride, input,
                       width, height, stride);
}

// Widths and strides are arrays because chroma planes may be narrower than luma. height is a
// single number, so each plane must hold that many rows.
SORVANE_API void sorvane_bt_yuv8_forward_dc_shift(int16_t *const output[3], const size_t stride[3],
                                                  const uint8_t *const input[3],
                                                  const size_t width[3], size_t height,
                                                  const size_t in_stride[3])
{
    dc_forward(sorvane_simd.bt_yuv8_forward_line, 128, output, stride, input, width, height,
               in_stride);
}

SORVANE_API void sorvane_bt_yuv10_forward_dc_shift(int16_t *const output[3], const size_t stride[3],
                                                   const uint16_t *const input[3],
                                                   const size_t width[3], size_t height,
                                                   const size_t in_stride[3])
{
    dc_forward(sorvane_simd.bt_yuv10_forward_line, 512, output, stride, input, width, height,
               in_stride);
}

// Differs from the 10-bit function only in the kernel and in the offset, 2048, half of the 4096
// levels of 12 bits.
SORVANE_API void sorvane_bt_yuv12_forward_dc_shift(int16_t *const output[3], const size_t stride[3],
                                                   const uint16_t *const input[3],
                                                   const size_t width[3], size_t height,
                                                   const size_t in_stride[3])
{
    dc_forward(sorvane_simd.bt_yuv12_forward_line, 2048, output, stride, input, width, height,
               in_stride);
}

// stride describes the caller's 8-bit planes and is used unrounded; in_stride describes the 16-bit
// input and is rounded down to even.
SORVANE_API void sorvane_bt_yuv8_inverse_dc_shift(uint8_t *const output[3], const size_t stride[3],
                                                  const int16_t *const input[3],
                                                  const size_t width[3], size_t height,
                                                  const size_t in_stride[3])
{
    dc_inverse(sorvane_simd.bt_yuv8_inverse_line, 128, 255, output, stride, input, width, height,
               in_stride);
}

SORVANE_API void sorvane_bt_yuv10_inverse_dc_shift(uint16_t *const output[3],
                                                   const size_t stride[3],
                                                   const int16_t *const input[3],
                                                   const size_t width[3], size_t height,
                                                   const size_t in_stride[3])
{
    dc_inverse(sorvane_simd.bt_yuv10_inverse_line, 512, 1023, output, stride, input, width, height,
               in_stride);
}

// A 12-bit sample sits in a 16-bit word, so 4095 has to be given as the limit; the type alone
// would allow more.
SORVANE_API void sorvane_bt_yuv12_inverse_dc_shift(uint16_t *const output[3],
                                                   const size_t stride[3],
                                                   const int16_t *const input[3],
                                                   const size_t width[3], size_t height,
                                                   const size_t in_stride[3])
{
    dc_inverse(sorvane_simd.bt_yuv12_inverse_line, 2048, 4095, output, stride, input, width, height,
               in_stride);
}
}
