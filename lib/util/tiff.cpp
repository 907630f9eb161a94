/*
 * Loads an uncompressed 16-bit RGB TIFF and packs it into 32-bit pixels with ten bits per
 * component. The whole file is read into memory, then the directory chain is walked and its tags
 * gathered into one descriptor, which is checked before a pixel is touched. Parsing goes through
 * bounds-checked reads; the pixel loop uses the raw buffer and relies on the strip checks made
 * before it. On success the caller owns the pixel buffer; a failure after the outputs are cleared
 * leaves them null and zero.
 */
#include "sorvane/tiff.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "sorvane/log.h"
#include "sorvane/memory.h"

namespace
{

struct free_deleter {
    void operator()(void *p) const
    {
        sorvane_free(p);
    }
};
// The array form gives indexing, and the deleter pairs each buffer with sorvane_malloc. Elements
// are neither constructed nor destroyed, so T has to be a plain type.
template <typename T> using lib_ptr = std::unique_ptr<T[], free_deleter>;

uint16_t read_word_le(const uint8_t *p)
{
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

uint16_t read_word_be(const uint8_t *p)
{
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

uint32_t read_dword_le(const uint8_t *p)
{
    // Each byte is widened before its shift: promoted to int instead, a top byte of 0x80 or more
    // would be shifted into the sign bit.
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

uint32_t read_dword_be(const uint8_t *p)
{
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

// The file in memory; every read names its offset and fails outside the file.
struct tiff_file {
    const uint8_t *data;
    uint64_t size;
    bool little;

    bool fits(uint64_t offset, uint64_t bytes) const
    {
        // Subtracting after the first test cannot wrap, whereas offset + bytes could. With size
        // 10, offset 8 and bytes 4, the test is 4 <= 2 and fails.
        return offset <= size && bytes <= size - offset;
    }
    bool word(uint64_t offset, uint32_t &v) const
    {
        if (!fits(offset, 2))
            return false;
        v = little ? read_word_le(data + offset) : read_word_be(data + offset);
        return true;
    }
    bool dword(uint64_t offset, uint32_t &v) const
    {
        if (!fits(offset, 4))
            return false;
        v = little ? read_dword_le(data + offset) : read_dword_be(data + offset);
        return true;
    }
};

enum tiff_tag : uint32_t {
    tag_width = 256,
    tag_height = 257,
    tag_bits = 258,
    tag_compression = 259,
    tag_photometric = 262,
    tag_strip_offsets = 273,
    tag_samples = 277,
    tag_rows_per_strip = 278,
    tag_planar = 284,
};
constexpr uint32_t type_long = 4;

// The defaults stand for tags the file leaves out. One bit per sample makes such a file fail the
// later 16-bit check, and the largest rows_per_strip means one strip holds the whole image.
struct tiff_desc {
    uint32_t width = 1;
    uint32_t height = 1;
    uint32_t bits[3] = {1, 1, 1};
    uint32_t compression = 1;
    bool is_rgb = false;
    lib_ptr<uint32_t> strips;
    uint32_t num_strips = 0;
    uint32_t samples = 1;
    uint32_t rows_per_strip = 0xFFFFFFFF;
    uint32_t planar_conf = 1;
};

// A LONG entry holds a 32-bit value, any other a 16-bit one, left-justified in the field.
bool entry_value(const tiff_file &f, uint64_t entry, uint32_t type, uint32_t &v)
{
    // The width matters in big-endian files: a 16-bit 3 is stored as 00 03 00 00, which a 32-bit
    // read would turn into 196608.
    return type == type_long ? f.dword(entry + 8, v) : f.word(entry + 8, v);
}

bool read_strip_offsets(const tiff_file &f, uint64_t entry, uint32_t type, uint32_t count,
                        tiff_desc &d)
{
    // A 64-bit elem makes count * elem a 64-bit product; in 32 bits a count of 0x40000000 LONGs
    // would come out as 0 and pass the size checks.
    const uint64_t elem = type == type_long ? 4 : 2;
    uint64_t at = entry + 8;
    uint32_t offset;
    // Values that fit the 4-byte field are held in it, longer arrays elsewhere in the file.
    if (count * elem > 4) {
        if (!f.dword(entry + 8, offset))
            return false;
        at = offset;
    }
    if (!f.fits(at, count * elem))
        return false;
    // The array is already known to lie in the file, which bounds this request by about twice the
    // file size. The extra 4 bytes keep it above zero when count is 0.
    lib_ptr<uint32_t> strips(static_cast<uint32_t *>(sorvane_malloc(uint64_t{count} * 4 + 4)));
    if (!strips)
        return false;
    for (uint32_t i = 0; i < count; i++)
        if (!(elem == 4 ? f.dword(at + 4 * uint64_t{i}, strips[i])
                        : f.word(at + 2 * uint64_t{i}, strips[i])))
            return false;
    d.strips = std::move(strips);
    d.num_strips = count;
    return true;
}

// An entry is 12 bytes: tag at 0, type at 2, count at 4, value or offset at 8. Tags not listed are
// skipped, and a repeated tag replaces the earlier value.
bool apply_entry(const tiff_file &f, uint64_t entry, tiff_desc &d)
{
    uint32_t tag, type, count, v;
    if (!f.word(entry, tag) || !f.word(entry + 2, type) || !f.dword(entry + 4, count))
        return false;
    switch (tag) {
    case tag_width:
        return entry_value(f, entry, type, d.width);
    case tag_height:
        return entry_value(f, entry, type, d.height);
    case tag_bits: {
        if (count != 3)
            return true;
        uint32_t offset;
        // Three 16-bit values need 6 bytes and so lie elsewhere in the file. The offset is widened
        // before the additions so that they cannot wrap to the file's start.
        return f.dword(entry + 8, offset) && f.word(offset, d.bits[0]) &&
               f.word(uint64_t{offset} + 2, d.bits[1]) && f.word(uint64_t{offset} + 4, d.bits[2]);
    }
    case tag_compression:
        return entry_value(f, entry, type, d.compression);
    case tag_photometric:
        if (!entry_value(f, entry, type, v))
            return false;
        d.is_rgb = v == 2;
        return true;
    case tag_strip_offsets:
        return read_strip_offsets(f, entry, type, count, d);
    case tag_samples:
        return entry_value(f, entry, type, d.samples);
    case tag_rows_per_strip:
        return entry_value(f, entry, type, d.rows_per_strip);
    case tag_planar:
        return entry_value(f, entry, type, d.planar_conf);
    default:
        return true;
    }
}

// Every directory in the chain fills the same descriptor, so a later one overrides the tags it
// repeats.
bool read_ifds(const tiff_file &f, uint32_t first, tiff_desc &d)
{
    // Distinct directories cannot hold more bytes than the file; a chain that does loops.
    uint64_t budget = f.size;
    for (uint64_t ifd = first; ifd != 0;) {
        uint32_t entries, next;
        if (!f.word(ifd, entries))
            return false;
        // Entry count, 12 bytes per entry, then the next offset: 126 bytes for 10 entries. In a
        // 1000-byte file such a directory pointing at itself is read 7 times, then fails with 118
        // bytes of budget left.
        const uint64_t bytes = 2 + 12 * uint64_t{entries} + 4;
        if (bytes > budget || !f.fits(ifd, bytes))
            return false;
        budget -= bytes;
        for (uint32_t i = 0; i < entries; i++)
            if (!apply_entry(f, ifd + 2 + 12 * uint64_t{i}, d))
                return false;
        if (!f.dword(ifd + 2 + 12 * uint64_t{entries}, next))
            return false;
        ifd = next;
    }
    return true;
}

// Returns null and sets size to 0 on failure; an empty file or a short read counts as one.
lib_ptr<uint8_t> read_file(const char *path, uint64_t &size)
{
    FILE *fp = std::fopen(path, "rb");
    if (!fp)
        return nullptr;
    lib_ptr<uint8_t> data;
    off_t len = -1;
    struct stat st;
    // Only a regular file has a length to read.
    if (fstat(fileno(fp), &st) == 0 && S_ISREG(st.st_mode) && fseeko(fp, 0, SEEK_END) == 0 &&
        (len = ftello(fp)) > 0 && fseeko(fp, 0, SEEK_SET) == 0) {
        data.reset(static_cast<uint8_t *>(sorvane_malloc(static_cast<uint64_t>(len))));
        if (data &&
            std::fread(data.get(), 1, static_cast<size_t>(len), fp) != static_cast<size_t>(len))
            data.reset();
    }
    std::fclose(fp);
    size = data ? static_cast<uint64_t>(len) : 0;
    return data;
}

} // namespace

extern "C" {

SORVANE_API bool sorvane_tiff_load_image_a2bgr10(const char *path, uint32_t **pixels,
                                                 uint32_t *out_width, uint32_t *out_height)
{
    if (!pixels || !out_width || !out_height)
        return false;
    *pixels = nullptr;
    *out_width = 0;
    *out_height = 0;
    if (!path)
        return false;
    uint64_t size;
    lib_ptr<uint8_t> data = read_file(path, size);
    if (!data || size < 8)
        return false;
    tiff_file f{data.get(), size, true};
    if (std::memcmp(data.get(), "II", 2) != 0) {
        if (std::memcmp(data.get(), "MM", 2) != 0)
            return false;
        f.little = false;
    }
    uint32_t magic, first;
    if (!f.word(2, magic) || magic != 42 || !f.dword(4, first) || first == 0)
        return false;

    tiff_desc d;
    if (!read_ifds(f, first, d))
        return false;
    if (d.bits[0] != 16 || d.bits[1] != 16 || d.bits[2] != 16 || d.samples != 3 ||
        d.compression != 1 || d.planar_conf != 1 || !d.strips || !d.is_rgb)
        return false;
    const uint64_t w = d.width, h = d.height, row_bytes = w * 6;
    // Both factors come from 32-bit fields, so w * h and w * 6 fit in 64 bits; the limit keeps the
    // later w * h * 4 within size_t.
    if (w == 0 || h == 0 || w * h > SIZE_MAX / 4)
        return false;

    // Every row must come from a strip that lies inside the file.
    const uint64_t per_strip = d.rows_per_strip < h ? d.rows_per_strip : h;
    if (per_strip == 0 || (h + per_strip - 1) / per_strip > d.num_strips)
        return false;
    const uint32_t used_strips = static_cast<uint32_t>((h + per_strip - 1) / per_strip);
    for (uint32_t s = 0; s < used_strips; s++) {
        // The last strip may be short: 10 rows at 4 per strip give 4, 4 and 2. Dividing the bytes
        // left by row_bytes avoids a product of rows and row_bytes that could overflow.
        const uint64_t rows = h - s * per_strip < per_strip ? h - s * per_strip : per_strip;
        if (d.strips[s] > size || rows > (size - d.strips[s]) / row_bytes)
            return false;
    }

    sorvane_log_printf(SORVANE_LOG_INFO, "[TIFF]: (%u x %u)\n", d.width, d.height);
    lib_ptr<uint32_t> out(static_cast<uint32_t *>(sorvane_malloc(w * h * 4)));
    if (!out)
        return false;
    for (uint32_t s = 0; s < used_strips; s++) {
        const uint64_t first_row = s * per_strip;
        const uint64_t rows = h - first_row < per_strip ? h - first_row : per_strip;
        for (uint64_t k = 0; k < rows; k++) {
            const uint64_t at = d.strips[s] + k * row_bytes;
            uint32_t *dst = out.get() + (first_row + k) * w;
            for (uint64_t x = 0; x < w; x++) {
                // The two bits above the components are set in every pixel.
                uint32_t word = 0xC0000000u;
                for (unsigned c = 0; c < 3; c++) {
                    const uint8_t *p = data.get() + at + 6 * x + 2 * c;
                    const uint32_t v = f.little ? read_word_le(p) : read_word_be(p);
                    // Keeps the top 10 of 16 bits, with the first component lowest. Samples 65535,
                    // 0 and 32768 become 1023, 0 and 512, and the word is 0xE00003FF.
                    word |= (v >> 6) << (10 * c);
                }
                dst[x] = word;
            }
        }
    }
    *pixels = out.release();
    *out_width = d.width;
    *out_height = d.height;
    return true;
}
}
