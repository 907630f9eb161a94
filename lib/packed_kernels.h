// The packed-row conversions of sorvane/packed.h, in a table of their own that is not
// exported: a portable set and vector sets, chosen once after the exported table's, so that
// SORVANE_SIMD steers them too. Every set gives the same bytes as the portable one. Each
// kernel takes a whole row, as the exported function of the same name does.
#ifndef SORVANE_LIB_PACKED_KERNELS_H
#define SORVANE_LIB_PACKED_KERNELS_H

#include <cstddef>
#include <cstdint>

namespace sorvane
{

struct packed_kernel_table {
    void (*unpack_yuy2)(uint8_t *y, uint8_t *cb, uint8_t *cr, const uint8_t *src, size_t width);
    void (*unpack_uyvy)(uint8_t *y, uint8_t *cb, uint8_t *cr, const uint8_t *src, size_t width);
    void (*unpack_v210)(uint16_t *y, uint16_t *cb, uint16_t *cr, const uint8_t *src, size_t width);
    void (*unpack_nv12_chroma)(uint8_t *cb, uint8_t *cr, const uint8_t *src, size_t width);
    void (*unpack_p010_chroma)(uint16_t *cb, uint16_t *cr, const uint16_t *src, size_t width);
    void (*unpack_p010_luma)(uint16_t *y, const uint16_t *src, size_t width);
    void (*unpack_rgba)(uint8_t *g, uint8_t *b, uint8_t *r, const uint8_t *src, size_t width);
    void (*pack_yuy2)(uint8_t *dst, const uint8_t *y, const uint8_t *cb, const uint8_t *cr,
                      size_t width);
    void (*pack_uyvy)(uint8_t *dst, const uint8_t *y, const uint8_t *cb, const uint8_t *cr,
                      size_t width);
    void (*pack_v210)(uint8_t *dst, const uint16_t *y, const uint16_t *cb, const uint16_t *cr,
                      size_t width);
    void (*pack_nv12_chroma)(uint8_t *dst, const uint8_t *cb, const uint8_t *cr, size_t width);
    void (*pack_p010_chroma)(uint16_t *dst, const uint16_t *cb, const uint16_t *cr, size_t width);
    void (*pack_p010_luma)(uint16_t *dst, const uint16_t *y, size_t width);
    void (*pack_rgba)(uint8_t *dst, const uint8_t *g, const uint8_t *b, const uint8_t *r,
                      size_t width);
};

// The portable set; the vector kernels finish the pixels past their bulk with it.
extern const packed_kernel_table packed_kernels_c;
// Its kernels by name, for the vector sets' tables, which are constant data.
void unpack_yuy2_c(uint8_t *y, uint8_t *cb, uint8_t *cr, const uint8_t *src, size_t width);
void unpack_uyvy_c(uint8_t *y, uint8_t *cb, uint8_t *cr, const uint8_t *src, size_t width);
void unpack_v210_c(uint16_t *y, uint16_t *cb, uint16_t *cr, const uint8_t *src, size_t width);
void unpack_nv12_chroma_c(uint8_t *cb, uint8_t *cr, const uint8_t *src, size_t width);
void unpack_p010_luma_c(uint16_t *y, const uint16_t *src, size_t width);
void unpack_rgba_c(uint8_t *g, uint8_t *b, uint8_t *r, const uint8_t *src, size_t width);
void pack_v210_c(uint8_t *dst, const uint16_t *y, const uint16_t *cb, const uint16_t *cr,
                 size_t width);
void pack_nv12_chroma_c(uint8_t *dst, const uint8_t *cb, const uint8_t *cr, size_t width);
void pack_p010_luma_c(uint16_t *dst, const uint16_t *y, size_t width);

#if defined(SORVANE_TUNING_X86)
// SSE2 where it pays: the packing of 4:2:2 pairs and RGBA, and P010 chroma.
extern const packed_kernel_table packed_kernels_sse2;
// The v210 rows need byte shuffles.
void unpack_v210_ssse3(uint16_t *y, uint16_t *cb, uint16_t *cr, const uint8_t *src, size_t width);
void pack_v210_ssse3(uint8_t *dst, const uint16_t *y, const uint16_t *cb, const uint16_t *cr,
                     size_t width);
// The rows of 16-bit words, where wider registers pay without crossing lanes.
void unpack_p010_luma_avx2(uint16_t *y, const uint16_t *src, size_t width);
void pack_p010_luma_avx2(uint16_t *dst, const uint16_t *y, size_t width);
void unpack_p010_chroma_avx2(uint16_t *cb, uint16_t *cr, const uint16_t *src, size_t width);
void pack_p010_chroma_avx2(uint16_t *dst, const uint16_t *cb, const uint16_t *cr, size_t width);
#endif

struct packed_kernel_set {
    const char *name;
    const packed_kernel_table *table;
};

// The sets this processor and operating system can run, portable first, into sets (room for
// four); returns their count.
int packed_kernel_sets(packed_kernel_set *sets);

// The set chosen for this process, once, after the exported table's.
const packed_kernel_table &packed_kernels();

} // namespace sorvane

#endif
