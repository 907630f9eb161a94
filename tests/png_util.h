/*
 * Gives the tests two views of a PNG: libpng_read decodes an image through libpng into rows of
 * stored samples, and png_chunks splits the file bytes into chunks without decoding. raw_sample
 * picks single samples out of such rows, and the zlib helpers compress and inflate byte vectors.
 * An error raised inside libpng comes back from libpng_read as false with a message.
 */
#ifndef SORVANE_TESTS_PNG_UTIL_H
#define SORVANE_TESTS_PNG_UTIL_H

#include <png.h>
#include <zlib.h>

#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace sorvane_test
{

// Samples as libpng reads them: de-interlaced, otherwise untouched, rows as stored.
struct png_raw {
    uint32_t width = 0;
    uint32_t height = 0;
    int depth = 0;
    int color_type = 0;
    std::vector<std::vector<uint8_t>> rows;
    std::vector<png_color> palette;
};

inline void libpng_error(png_structp png, png_const_charp msg)
{
    *static_cast<std::string *>(png_get_error_ptr(png)) = msg;
    // libpng does not allow an error handler to return, so control jumps to the setjmp in
    // libpng_read.
    png_longjmp(png, 1);
}

inline void libpng_warning(png_structp, png_const_charp) {}

inline bool libpng_read(const std::string &path, png_raw &out, std::string &error)
{
    FILE *fp = std::fopen(path.c_str(), "rb");
    if (!fp) {
        error = "cannot open " + path;
        return false;
    }
    png_structp png =
        png_create_read_struct(PNG_LIBPNG_VER_STRING, &error, libpng_error, libpng_warning);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    // Declared before setjmp so that a jump out of a later call does not skip its destructor.
    std::vector<png_bytep> pointers;
    if (!png || !info || setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        std::fclose(fp);
        return false;
    }
    png_init_io(png, fp);
    png_read_info(png, info);
    out.width = png_get_image_width(png, info);
    out.height = png_get_image_height(png, info);
    out.depth = png_get_bit_depth(png, info);
    out.color_type = png_get_color_type(png, info);
    // Has to come before png_read_update_info; it makes png_read_image merge the interlace passes
    // into full rows.
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    const size_t row_bytes = png_get_rowbytes(png, info);
    out.rows.assign(out.height, std::vector<uint8_t>(row_bytes));
    pointers.resize(out.height);
    for (uint32_t y = 0; y < out.height; y++)
        pointers[y] = out.rows[y].data();
    png_read_image(png, pointers.data());
    png_read_end(png, nullptr);
    png_colorp pal;
    int entries = 0;
    // The palette belongs to info, so it is copied before the structs are destroyed.
    if (png_get_PLTE(png, info, &pal, &entries) & PNG_INFO_PLTE)
        out.palette.assign(pal, pal + entries);
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(fp);
    return true;
}

// Sample i of a stored row; sub-byte samples start at the most significant bit.
inline uint32_t raw_sample(const std::vector<uint8_t> &row, size_t i, int depth)
{
    // At depth 4, sample 3 starts at bit 12: byte 1, shift 8 - 4 - 4 = 0, the low nibble. 16-bit
    // samples are stored high byte first.
    const size_t bit = i * static_cast<size_t>(depth);
    if (depth == 16)
        return uint32_t{row[bit / 8]} << 8 | row[bit / 8 + 1];
    return (row[bit / 8] >> (8 - depth - static_cast<int>(bit % 8))) & ((1u << depth) - 1);
}

inline std::vector<uint8_t> zlib_compress(const std::vector<uint8_t> &raw, int level = 6)
{
    uLongf n = compressBound(raw.size());
    std::vector<uint8_t> out(n);
    compress2(out.data(), &n, raw.data(), raw.size(), level);
    out.resize(n);
    return out;
}

// size is the room for the result: shorter data is trimmed, while data that needs more, or is
// damaged, gives an empty vector.
inline std::vector<uint8_t> zlib_inflate(const std::vector<uint8_t> &packed, size_t size)
{
    std::vector<uint8_t> out(size);
    uLongf n = size;
    if (uncompress(out.data(), &n, packed.data(), packed.size()) != Z_OK)
        return {};
    out.resize(n);
    return out;
}

struct png_chunk_view {
    std::string type;
    std::vector<uint8_t> data;
    bool crc_ok;
};

inline uint32_t be32(const uint8_t *p)
{
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// The chunks of a well-formed file, in order; empty when the layout is broken.
inline std::vector<png_chunk_view> png_chunks(const std::vector<uint8_t> &file)
{
    std::vector<png_chunk_view> chunks;
    size_t pos = 8;
    while (pos + 12 <= file.size()) {
        const uint32_t len = be32(&file[pos]);
        // Subtracting instead of adding keeps a huge len from wrapping; the loop condition ensures
        // that the 12 bytes for length, type and CRC are there.
        if (len > file.size() - pos - 12)
            return {};
        png_chunk_view c;
        c.type.assign(reinterpret_cast<const char *>(&file[pos + 4]), 4);
        c.data.assign(file.begin() + static_cast<long>(pos + 8),
                      file.begin() + static_cast<long>(pos + 8 + len));
        // The CRC covers type and data but not the length. A mismatch is only recorded in crc_ok.
        const uLong crc = crc32(0L, &file[pos + 4], len + 4);
        c.crc_ok = crc == be32(&file[pos + 8 + len]);
        chunks.push_back(std::move(c));
        pos += 12 + len;
    }
    // Leftover bytes that cannot hold a chunk make the whole result empty.
    return pos == file.size() ? chunks : std::vector<png_chunk_view>{};
}

} // namespace sorvane_test

#endif
