/*
 * Loads PNG files into packed pixel words, and saves such words or BGR bytes as PNG, with zlib
 * doing the compression. A load checks the signature, walks the chunks to gather header, palette
 * and IDAT data, inflates that data, then undoes the row filters and converts row by row. A save
 * converts each row to PNG sample order, picks a filter for it, deflates all rows together and
 * writes them as one IDAT. Both take their allocator from shared hooks, and both report failure by
 * returning false, often after logging a number.
 */
#include "sorvane/kpng.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>

#include <zlib.h>

#include "sorvane/log.h"
#include "sorvane/memory.h"

namespace
{

// Numbers logged with "[KPNG]: Error in line %d.\n"; each names one fault.
enum kpng_error : int {
    err_ihdr_length = 180,
    err_ihdr_size = 191,
    err_ihdr_depth_colour = 196,
    err_ihdr_depth_grey = 212,
    err_ihdr_depth_palette = 228,
    err_ihdr_colour_type = 231,
    err_ihdr_compression = 243,
    err_scanline_memory = 694,
    err_filter_type = 787,
    err_signature_short = 964,
    err_signature = 967,
    err_chunk_header = 974,
    err_chunk_skip = 981,
    err_ihdr_order = 989,
    err_ihdr = 992,
    err_plte_order = 999,
    err_plte_length = 1002,
    err_plte_read = 1005,
    err_idat_order = 1012,
    err_idat_read = 1015,
    err_iend_order = 1022,
    err_iend_read = 1025,
    err_chunks_missing = 1033,
    err_size_overflow = 1034,
    err_inflate_init = 1036,
    err_inflate_memory = 1044,
    err_inflate_end = 1054,
    err_image_memory = 1062,
    err_adam7 = 1067,
    err_filter = 1070,
    err_create = 1311,
    err_write_signature = 1314,
    err_write_ihdr = 1351,
    err_filtered_memory = 1356,
    err_previous_memory = 1360,
    err_rows_memory = 1368,
    err_deflate_memory = 1450,
    err_deflate_end = 1461,
    err_write_idat = 1468,
    err_write_iend = 1471,
};

// Returns false so that a check can log and leave in one statement. A caller may add its own
// number: a zero width logs 191 from read_ihdr and then 992 from read_chunks.
bool fail(kpng_error line)
{
    sorvane_log_printf(SORVANE_LOG_INFO, "[KPNG]: Error in line %d.\n", static_cast<int>(line));
    return false;
}

enum kpng_pixel_format : uint32_t {
    KPNG_FMT_ARGB8 = 0,
    KPNG_FMT_ARGB16 = 1,
    KPNG_FMT_A2BGR10 = 2,
    KPNG_FMT_BGR24 = 3,
};

// The word that one loaded pixel takes, 32 bits unless specialised. KPNG_FMT_BGR24 falls under the
// default too, but the writer handles it as bytes and does not use the type.
template <kpng_pixel_format F> struct pixel_word {
    using type = uint32_t;
};
template <> struct pixel_word<KPNG_FMT_ARGB16> {
    using type = uint64_t;
};
template <kpng_pixel_format F> using pixel_t = typename pixel_word<F>::type;

// ---------------------------------------------------------------- allocation

std::atomic<sorvane_kpng_malloc_fn> hook_malloc{&sorvane_malloc};
std::atomic<sorvane_kpng_calloc_fn> hook_calloc{&sorvane_calloc};
std::atomic<sorvane_kpng_free_fn> hook_free{&sorvane_free};

// Taken once per load or save, so that every buffer goes back to the allocator it came from.
struct allocator {
    sorvane_kpng_malloc_fn malloc;
    sorvane_kpng_calloc_fn calloc;
    sorvane_kpng_free_fn free;
};

// The hooks are loaded one after another, not as a set. A matching malloc, calloc and free must be
// in place before a load or save starts, or a block could end up with a free that does not belong
// to it.
allocator current_allocator()
{
    return {hook_malloc.load(std::memory_order_relaxed),
            hook_calloc.load(std::memory_order_relaxed), hook_free.load(std::memory_order_relaxed)};
}

struct hook_deleter {
    sorvane_kpng_free_fn free;
    void operator()(void *p) const
    {
        free(p);
    }
};
using bytes_ptr = std::unique_ptr<uint8_t[], hook_deleter>;

// Zero-sized requests still get a block, so that null always means "no memory".
bytes_ptr alloc_bytes(const allocator &al, size_t n)
{
    return bytes_ptr(static_cast<uint8_t *>(al.malloc(n ? n : 1)), hook_deleter{al.free});
}

bytes_ptr calloc_bytes(const allocator &al, size_t n)
{
    return bytes_ptr(static_cast<uint8_t *>(al.calloc(1, n ? n : 1)), hook_deleter{al.free});
}

// Gives zlib its working memory from the same hooks. Both factors go to calloc as they are, so no
// product is formed here.
voidpf zlib_alloc(voidpf opaque, uInt items, uInt size)
{
    return static_cast<const allocator *>(opaque)->calloc(items, size);
}

void zlib_free(voidpf opaque, voidpf address)
{
    static_cast<const allocator *>(opaque)->free(address);
}

z_stream zlib_stream(const allocator &al)
{
    z_stream zs;
    // Besides the callbacks, inflateInit looks at next_in and avail_in, so these must not be left
    // unset.
    std::memset(&zs, 0, sizeof(zs));
    zs.zalloc = zlib_alloc;
    zs.zfree = zlib_free;
    // zlib hands this pointer back on each allocation and free, so the allocator must stay alive
    // and in place until inflateEnd or deflateEnd has run.
    zs.opaque = const_cast<allocator *>(&al);
    return zs;
}

// zlib counts in 32-bit units; larger runs are fed in pieces.
constexpr size_t zlib_piece = size_t{1} << 30;

uint32_t read_be32(const uint8_t *p)
{
    // The casts come before the shifts because a byte promotes to int, where 0x89 << 24 would not
    // fit.
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

void write_be32(uint8_t *p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

constexpr uint8_t png_magic[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

// ---------------------------------------------------------------- reading

// Every read and skip is bounded by the length measured when the file was opened.
class file_in
{
  public:
    ~file_in()
    {
        if (f_)
            std::fclose(f_);
    }
    bool open(const char *path)
    {
        // From here on the destructor closes the file, so the failing returns below need no
        // cleanup of their own.
        f_ = std::fopen(path, "rb");
        struct stat st;
        // Only a regular file has a length to bound the reads by.
        if (!f_ || fstat(fileno(f_), &st) != 0 || !S_ISREG(st.st_mode) ||
            fseeko(f_, 0, SEEK_END) != 0)
            return false;
        const off_t len = ftello(f_);
        if (len < 0 || fseeko(f_, 0, SEEK_SET) != 0)
            return false;
        length_ = static_cast<uint64_t>(len);
        return true;
    }
    bool more() const
    {
        return pos_ < length_;
    }
    uint64_t remaining() const
    {
        // Cannot wrap: read and skip move pos_ only after checking the step against this value.
        return length_ - pos_;
    }
    bool read(void *dst, size_t n)
    {
        if (n > remaining() || std::fread(dst, 1, n, f_) != n)
            return false;
        pos_ += n;
        return true;
    }
    bool skip(uint64_t n)
    {
        // The length check must come first. fseeko can move past the end of a file without an
        // error, and a truncated chunk would then look complete.
        if (n > remaining() || fseeko(f_, static_cast<off_t>(n), SEEK_CUR) != 0)
            return false;
        pos_ += n;
        return true;
    }

  private:
    FILE *f_ = nullptr;
    uint64_t length_ = 0;
    uint64_t pos_ = 0;
};

struct png_ihdr {
    uint32_t width;
    uint32_t height;
    uint8_t depth;
    uint8_t color_type;
    uint8_t compression;
    uint8_t filter;
    uint8_t interlace;
};

enum png_chunk_type {
    PNG_CHUNK_NOOP = 0,
    PNG_CHUNK_IHDR = 2,
    PNG_CHUNK_IDAT = 3,
    PNG_CHUNK_PLTE = 4,
    PNG_CHUNK_IEND = 5,
};

png_chunk_type chunk_map(const uint8_t *type)
{
    static const struct {
        char name[5];
        png_chunk_type type;
    } map[] = {{"IHDR", PNG_CHUNK_IHDR},
               {"IDAT", PNG_CHUNK_IDAT},
               {"IEND", PNG_CHUNK_IEND},
               {"PLTE", PNG_CHUNK_PLTE}};
    // Compares just four bytes, as the type in a chunk header has no terminator. A type that is
    // not in the table becomes PNG_CHUNK_NOOP, which read_chunks steps over.
    for (const auto &m : map)
        if (std::memcmp(type, m.name, 4) == 0)
            return m.type;
    return PNG_CHUNK_NOOP;
}

// The concatenated IDAT payloads; it grows by doubling but never past what the file holds.
struct idat_buffer {
    bytes_ptr data;
    size_t size = 0;
    size_t capacity = 0;

    bool append(const allocator &al, file_in &in, uint32_t len)
    {
        // The length comes from the file, so it is held against the bytes left before memory is
        // reserved for it. Keeping the sum within 32 bits lets the loader hand the whole buffer to
        // zlib as one avail_in.
        if (len > in.remaining() || size + len > UINT32_MAX)
            return false;
        if (size + len > capacity) {
            size_t cap = std::max<size_t>({size + len, capacity * 2, 4096});
            // This never cuts below size + len, because len was checked against remaining(). With
            // an empty buffer, a 100-byte chunk and 150 bytes left in the file, 4096 is asked for
            // and 150 reserved.
            cap = std::min<size_t>(cap, size + in.remaining());
            bytes_ptr grown = alloc_bytes(al, cap);
            if (!grown)
                return false;
            if (size)
                std::memcpy(grown.get(), data.get(), size);
            data = std::move(grown);
            capacity = cap;
        }
        // The buffer is still null while only empty chunks have arrived, so a zero length skips
        // the read.
        if (len != 0 && !in.read(data.get() + size, len))
            return false;
        size += len;
        return true;
    }
};

struct adam7_pass {
    uint32_t x, y, stride_x, stride_y;
};

constexpr adam7_pass adam7_passes[7] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                        {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};

struct png_pass_geom {
    uint32_t channels;
    uint32_t pitch;
    uint32_t bpp;
    uint32_t size;
};

// Samples per pixel. Grey (0) and palette index (3) share the default; read_ihdr rejects types
// other than 0, 2, 3, 4 and 6 before this is called.
uint32_t channel_count(uint8_t color_type)
{
    switch (color_type) {
    case 2:
        return 3;
    case 4:
        return 2;
    case 6:
        return 4;
    default:
        return 1;
    }
}

// False when the pitch or the pass size does not fit 32 bits.
bool pass_geom(const png_ihdr &h, uint64_t w, uint64_t rows, png_pass_geom &g)
{
    g.channels = channel_count(h.color_type);
    // Rows are padded to whole bytes, and each has one filter byte in front. Five one-bit grey
    // pixels need (5 + 7) / 8 = 1 byte, so 5 such rows take 5 * 2 = 10 bytes.
    const uint64_t pitch = (w * h.depth * g.channels + 7) / 8;
    const uint64_t size = rows * (pitch + 1);
    if (size > UINT32_MAX)
        return false;
    g.pitch = static_cast<uint32_t>(pitch);
    // Distance back to the byte the filters treat as the left neighbour. It is at least 1, because
    // for pixels smaller than a byte the filters use the previous byte.
    g.bpp = std::max<uint32_t>(1, (h.depth * g.channels + 7) / 8);
    g.size = static_cast<uint32_t>(size);
    return true;
}

// Finds the size of a pass, rounding up so that a partly covered step still counts. At width 10,
// the pass with start 4 and step 8 gets (10 + 7 - 4) / 8 = 1 column. False means that the pass
// holds no pixel; it then has no bytes in the stream either, and the caller must skip it without
// moving on in the data.
bool adam7_pass_size(const png_ihdr &h, const adam7_pass &p, uint32_t &pw, uint32_t &ph)
{
    if (p.x >= h.width || p.y >= h.height)
        return false;
    pw = static_cast<uint32_t>((uint64_t{h.width} + p.stride_x - 1 - p.x) / p.stride_x);
    ph = static_cast<uint32_t>((uint64_t{h.height} + p.stride_y - 1 - p.y) / p.stride_y);
    return true;
}

bool read_ihdr(file_in &in, uint32_t len, png_ihdr &h)
{
    if (len != 13)
        return fail(err_ihdr_length);
    // The 13 header bytes and the 4 of the CRC are taken together, which leaves the file at the
    // next chunk.
    uint8_t d[17];
    if (!in.read(d, sizeof(d)))
        return false;
    h = {read_be32(d), read_be32(d + 4), d[8], d[9], d[10], d[11], d[12]};
    if (h.width == 0 || h.height == 0)
        return fail(err_ihdr_size);
    const unsigned depth = h.depth;
    // Later code leans on these depth limits: sample_at handles just 1, 2, 4, 8 and 16, and a
    // palette index of at most 8 bits stays inside the 256-entry table.
    switch (h.color_type) {
    case 0:
        if (depth != 1 && depth != 2 && depth != 4 && depth != 8 && depth != 16)
            return fail(err_ihdr_depth_grey);
        break;
    case 2:
    case 4:
    case 6:
        if (depth != 8 && depth != 16)
            return fail(err_ihdr_depth_colour);
        break;
    case 3:
        if (depth != 1 && depth != 2 && depth != 4 && depth != 8)
            return fail(err_ihdr_depth_palette);
        break;
    default:
        return fail(err_ihdr_colour_type);
    }
    if (h.compression != 0)
        return fail(err_ihdr_compression);
    return true;
}

// Walks the chunks to the end of the file and does not stop at IEND, so a few stray bytes after it
// fail as a short chunk header. The flags enforce the order of the chunks. Each case must consume
// the payload and the four CRC bytes, or the next header would be read from the wrong place. On
// success ihdr is filled and idat holds the joined payloads in file order.
bool read_chunks(const allocator &al, file_in &in, png_ihdr &ihdr, uint32_t *palette,
                 idat_buffer &idat)
{
    bool has_ihdr = false, has_plte = false, has_idat = false, has_iend = false;
    while (in.more()) {
        uint8_t head[8];
        if (!in.read(head, sizeof(head)))
            return fail(err_chunk_header);
        const uint32_t len = read_be32(head);
        switch (chunk_map(head + 4)) {
        case PNG_CHUNK_IHDR:
            if (has_ihdr || has_idat || has_iend)
                return fail(err_ihdr_order);
            if (!read_ihdr(in, len, ihdr))
                return fail(err_ihdr);
            has_ihdr = true;
            break;
        case PNG_CHUNK_PLTE: {
            if (!has_ihdr || has_idat || has_iend || has_plte)
                return fail(err_plte_order);
            if (len % 3 != 0)
                return fail(err_plte_length);
            uint8_t rgb[256 * 3];
            // The entry count is tested before the read because rgb has room for 256 entries and
            // len comes from the file.
            if (len / 3 > 256 || !in.read(rgb, len) || !in.skip(4))
                return fail(err_plte_read);
            // Entries are stored as opaque: the hex bytes 12 34 56 become 0xFF123456. Entries past
            // the end of the chunk keep the zeros set by the loader.
            for (uint32_t i = 0; i < len / 3; i++)
                palette[i] = 0xFF000000u | uint32_t{rgb[3 * i]} << 16 |
                             uint32_t{rgb[3 * i + 1]} << 8 | rgb[3 * i + 2];
            has_plte = true;
            break;
        }
        case PNG_CHUNK_IDAT:
            // An indexed image must have its palette before the first pixel data. Further IDAT
            // chunks are accepted and appended.
            if (!has_ihdr || has_iend || (ihdr.color_type == 3 && !has_plte))
                return fail(err_idat_order);
            if (!idat.append(al, in, len) || !in.skip(4))
                return fail(err_idat_read);
            has_idat = true;
            break;
        case PNG_CHUNK_IEND:
            if (!has_ihdr || !has_idat)
                return fail(err_iend_order);
            // A nonzero length is skipped with the CRC, so that the chunk walk stays in step.
            if (!in.skip(uint64_t{len} + 4))
                return fail(err_iend_read);
            has_iend = true;
            break;
        case PNG_CHUNK_NOOP:
            if (!in.skip(uint64_t{len} + 4))
                return fail(err_chunk_skip);
            break;
        }
    }
    if (!has_ihdr || !has_idat || !has_iend)
        return fail(err_chunks_missing);
    return true;
}

// ---------------------------------------------------------------- filters

uint8_t paeth(uint8_t a, uint8_t b, uint8_t c)
{
    // The order of the ties matters: a wins over b, and b over c, and reader and writer have to
    // agree on it. For a = 10, b = 20, c = 12, p is 18 and the distances are 8, 2 and 6, so b is
    // returned.
    const int p = a + b - c;
    const int pa = p > a ? p - a : a - p;
    const int pb = p > b ? p - b : b - p;
    const int pc = p > c ? p - c : c - p;
    if (pa <= pb && pa <= pc)
        return a;
    return pb <= pc ? b : c;
}

// Rebuilds one row into cur from the filtered bytes in src and the rebuilt row above in prev. Left
// neighbours are read from cur itself, so the bytes must be done in rising order; the first bpp
// bytes take 0 as their left neighbour. Sums wrap at 256, so 200 + 100 gives 44. The caller must
// have checked that type is at most 4, since the default branch handles whatever remains as Paeth.
void unfilter_row(uint8_t type, const uint8_t *src, const uint8_t *prev, uint8_t *cur, size_t n,
                  size_t bpp)
{
    switch (type) {
    case 0:
        std::memcpy(cur, src, n);
        break;
    case 1:
        for (size_t i = 0; i < n; i++)
            cur[i] = static_cast<uint8_t>(src[i] + (i >= bpp ? cur[i - bpp] : 0));
        break;
    case 2:
        for (size_t i = 0; i < n; i++)
            cur[i] = static_cast<uint8_t>(src[i] + prev[i]);
        break;
    case 3:
        // The neighbours are added as int, so 200 and 100 average to 150 with no carry lost.
        for (size_t i = 0; i < n; i++)
            cur[i] =
                static_cast<uint8_t>(src[i] + (((i >= bpp ? cur[i - bpp] : 0) + prev[i]) >> 1));
        break;
    default:
        for (size_t i = 0; i < n; i++) {
            const uint8_t a = i >= bpp ? cur[i - bpp] : 0, c = i >= bpp ? prev[i - bpp] : 0;
            cur[i] = static_cast<uint8_t>(src[i] + paeth(a, prev[i], c));
        }
        break;
    }
}

// ---------------------------------------------------------------- row conversion

// Sample i of a row; sub-byte samples are packed from the most significant bit.
uint32_t sample_at(const uint8_t *row, size_t i, unsigned depth)
{
    switch (depth) {
    case 16:
        return uint32_t{row[2 * i]} << 8 | row[2 * i + 1];
    case 8:
        return row[i];
    default: {
        // For depth 2 and i = 5, bit is 10: byte 1 is shifted right by 8 - 2 - 2 = 4 and masked
        // with 3.
        const size_t bit = i * depth;
        return (row[bit >> 3] >> (8 - depth - (bit & 7))) & ((1u << depth) - 1);
    }
    }
}

// Scales a sample of the given depth to 16 bits by repeating its bit pattern.
uint32_t widen16(uint32_t s, unsigned depth)
{
    // Full scale maps to full scale: 15 * 4369 and 255 * 257 are both 65535. A 4-bit 0xA becomes
    // 0xAAAA.
    switch (depth) {
    case 1:
        return s * 65535;
    case 2:
        return s * 21845;
    case 4:
        return s * 4369;
    case 8:
        return s * 257;
    default:
        return s;
    }
}

// Channels are 16-bit values; the narrower layouts keep their top bits.
template <kpng_pixel_format F> pixel_t<F> pack(uint32_t a, uint32_t r, uint32_t g, uint32_t b)
{
    // Both ARGB layouts have alpha at the top and blue at the bottom. The 10-bit one in the last
    // branch has red in the lowest bits and ignores a: its two top bits are set, so the pixel is
    // opaque.
    if constexpr (F == KPNG_FMT_ARGB16)
        return uint64_t{a} << 48 | uint64_t{r} << 32 | uint64_t{g} << 16 | b;
    else if constexpr (F == KPNG_FMT_ARGB8)
        return (a >> 8) << 24 | (r >> 8) << 16 | (g >> 8) << 8 | (b >> 8);
    else
        return (r >> 6) | (g >> 6) << 10 | (b >> 6) << 20 | 3u << 30;
}

// Turns w unfiltered pixels into output words. Going through 16-bit channels lets any accepted
// depth meet any output format, and costs 8-bit data nothing: 0x80 widens to 0x8080, and its top
// byte is 0x80 again.
template <kpng_pixel_format F>
void convert_row(const png_ihdr &h, const uint32_t *palette, const uint8_t *row, uint32_t w,
                 pixel_t<F> *out)
{
    const unsigned d = h.depth;
    switch (h.color_type) {
    case 0:
        for (size_t i = 0; i < w; i++) {
            const uint32_t v = widen16(sample_at(row, i, d), d);
            out[i] = pack<F>(0xFFFF, v, v, v);
        }
        break;
    case 2:
        for (size_t i = 0; i < w; i++)
            out[i] = pack<F>(0xFFFF, widen16(sample_at(row, 3 * i, d), d),
                             widen16(sample_at(row, 3 * i + 1, d), d),
                             widen16(sample_at(row, 3 * i + 2, d), d));
        break;
    case 3:
        for (size_t i = 0; i < w; i++) {
            // Formats other than ARGB8 force alpha to full, so there an entry the palette did not
            // set comes out as opaque black.
            const uint32_t e = palette[sample_at(row, i, d)];
            if constexpr (F == KPNG_FMT_ARGB8)
                out[i] = e; // an entry the palette did not set stays transparent black
            else
                out[i] = pack<F>(0xFFFF, ((e >> 16) & 0xFF) * 257, ((e >> 8) & 0xFF) * 257,
                                 (e & 0xFF) * 257);
        }
        break;
    case 4:
        for (size_t i = 0; i < w; i++) {
            const uint32_t v = widen16(sample_at(row, 2 * i, d), d);
            out[i] = pack<F>(widen16(sample_at(row, 2 * i + 1, d), d), v, v, v);
        }
        break;
    default:
        for (size_t i = 0; i < w; i++)
            out[i] = pack<F>(
                widen16(sample_at(row, 4 * i + 3, d), d), widen16(sample_at(row, 4 * i, d), d),
                widen16(sample_at(row, 4 * i + 1, d), d), widen16(sample_at(row, 4 * i + 2, d), d));
        break;
    }
}

// Reverses the filters of one image or pass of w x rows pixels into out.
template <kpng_pixel_format F>
bool png_reverse_filter(const allocator &al, const png_ihdr &h, const uint32_t *palette,
                        const uint8_t *data, size_t avail, uint32_t w, uint32_t rows,
                        pixel_t<F> *out)
{
    png_pass_geom g;
    // Testing avail against the whole size up front lets the row loop read on without further
    // checks.
    if (!pass_geom(h, w, rows, g) || avail < g.size)
        return false;
    // prev must start as zeros, because the first row is predicted from an empty row above it.
    // Interlace passes each come through here, so each gets that fresh start.
    bytes_ptr prev = calloc_bytes(al, g.pitch), cur = calloc_bytes(al, g.pitch);
    if (!prev || !cur)
        return fail(err_scanline_memory);
    for (uint32_t y = 0; y < rows; y++) {
        const uint8_t type = data[0];
        if (type > 4)
            return fail(err_filter_type);
        unfilter_row(type, data + 1, prev.get(), cur.get(), g.pitch, g.bpp);
        convert_row<F>(h, palette, cur.get(), w, out + size_t{y} * w);
        // The finished row becomes the row above for the next round, and the older buffer is free
        // to be overwritten.
        std::swap(prev, cur);
        data += size_t{g.pitch} + 1;
    }
    return true;
}

// Decodes the passes in stream order. Each is filtered like a separate small image, so it is
// rebuilt in a scratch buffer first and then spread over the full image.
template <kpng_pixel_format F>
bool decode_adam7(const allocator &al, const png_ihdr &h, const uint32_t *palette,
                  const uint8_t *data, size_t avail, pixel_t<F> *out)
{
    for (const adam7_pass &p : adam7_passes) {
        uint32_t pw, ph;
        if (!adam7_pass_size(h, p, pw, ph))
            continue;
        png_pass_geom g;
        if (!pass_geom(h, pw, ph, g))
            return false;
        bytes_ptr pass = alloc_bytes(al, size_t{pw} * ph * sizeof(pixel_t<F>));
        if (!pass)
            return false;
        auto *pix = reinterpret_cast<pixel_t<F> *>(pass.get());
        if (!png_reverse_filter<F>(al, h, palette, data, avail, pw, ph, pix))
            return false;
        for (uint32_t j = 0; j < ph; j++) {
            // In the pass {4, 0, 8, 8}, the pixel with i = 1 and j = 1 lands in column 4 + 8 = 12
            // of row 8.
            pixel_t<F> *dst = out + (size_t{p.y} + size_t{j} * p.stride_y) * h.width + p.x;
            for (uint32_t i = 0; i < pw; i++)
                dst[size_t{i} * p.stride_x] = pix[size_t{j} * pw + i];
        }
        data += g.size;
        // Does not wrap, since png_reverse_filter succeeds only if avail covers g.size.
        avail -= g.size;
    }
    return true;
}

// Inflated bytes the image needs, and the room its stream is allowed; false on overflow.
bool image_sizes(const png_ihdr &h, size_t pixel_size, uint64_t &needed, uint64_t &room)
{
    png_pass_geom full;
    if (!pass_geom(h, h.width, h.height, full) ||
        uint64_t{h.width} * h.height * pixel_size > UINT32_MAX)
        return false;
    // needed is the least the stream must deliver and room the most it may. For a plain image they
    // are equal, so a stream that inflates to more than the rows require fails as well.
    needed = full.size;
    room = full.size;
    if (h.interlace == 1) {
        // Small sub-byte images need more than twice the plain size, so the room is the
        // larger of the two.
        uint64_t total = 0;
        for (const adam7_pass &p : adam7_passes) {
            uint32_t pw, ph;
            png_pass_geom g;
            if (!adam7_pass_size(h, p, pw, ph))
                continue;
            if (!pass_geom(h, pw, ph, g))
                return false;
            // Each pass brings its own filter bytes and row padding. A 5 x 5 one-bit grey image
            // takes 10 bytes plain, but 2 + 2 + 2 + 4 + 2 + 6 + 4 = 22 in passes.
            total += g.size;
        }
        if (total > UINT32_MAX)
            return false;
        needed = total;
        room = std::min<uint64_t>(std::max<uint64_t>(2 * uint64_t{full.size}, total), UINT32_MAX);
    }
    return true;
}

template <kpng_pixel_format F>
bool kpng_load_image(const char *path, pixel_t<F> **pixels, uint32_t *width, uint32_t *height)
{
    // With all three outputs given, they are cleared before anything else can fail, so *pixels is
    // null after a failed load. Width and height are filled in just before the image is reserved
    // and keep their values if a later step fails, so callers should go by the return value.
    if (!pixels || !width || !height)
        return false;
    *pixels = nullptr;
    *width = 0;
    *height = 0;
    if (!path)
        return false;
    const allocator al = current_allocator();
    file_in in;
    if (!in.open(path))
        return false;

    uint8_t sig[8];
    if (!in.read(sig, sizeof(sig)))
        return fail(err_signature_short);
    if (std::memcmp(sig, png_magic, sizeof(sig)) != 0)
        return fail(err_signature);

    png_ihdr ihdr;
    std::memset(&ihdr, 0, sizeof(ihdr));
    uint32_t palette[256] = {};
    idat_buffer idat;
    if (!read_chunks(al, in, ihdr, palette, idat))
        return false;

    uint64_t needed, room;
    if (!image_sizes(ihdr, sizeof(pixel_t<F>), needed, room))
        return fail(err_size_overflow);
    // No deflate stream expands a byte into more than 1032 bytes, so a short file never
    // reserves room for a huge image; its shortfall shows when the data is counted.
    room = std::min<uint64_t>(room, (uint64_t{idat.size} + 1) * 1032);

    z_stream zs = zlib_stream(al);
    if (inflateInit(&zs) != Z_OK)
        return fail(err_inflate_init);
    // With 100 bytes of IDAT data, room is at most 101 * 1032 = 104232 bytes, whatever size the
    // header claims.
    bytes_ptr raw = alloc_bytes(al, room);
    if (!raw) {
        inflateEnd(&zs);
        return fail(err_inflate_memory);
    }
    zs.next_in = idat.data.get();
    zs.avail_in = static_cast<uInt>(idat.size);
    zs.next_out = raw.get();
    zs.avail_out = static_cast<uInt>(room);
    // All input and all room are handed over at once, so a single call has to finish the stream.
    // Damaged or cut-off data, or more output than room, gives a result other than Z_STREAM_END.
    const int rc = inflate(&zs, Z_FINISH);
    const size_t inflated = zs.total_out;
    // Ending the stream before looking at rc releases zlib's memory on the failing path too.
    inflateEnd(&zs);
    if (rc != Z_STREAM_END)
        return fail(err_inflate_end);
    // The compressed data has served its purpose; dropping it now lowers the peak memory while the
    // image is built.
    idat.data.reset();

    const bool adam7 = ihdr.interlace == 1;
    // Too little data fails before the image is reserved.
    if (inflated < needed)
        return fail(adam7 ? err_adam7 : err_filter);

    *width = ihdr.width;
    *height = ihdr.height;
    bytes_ptr image = alloc_bytes(al, size_t{ihdr.width} * ihdr.height * sizeof(pixel_t<F>));
    if (!image)
        return fail(err_image_memory);
    auto *out = reinterpret_cast<pixel_t<F> *>(image.get());
    if (adam7) {
        if (!decode_adam7<F>(al, ihdr, palette, raw.get(), inflated, out))
            return fail(err_adam7);
    } else if (!png_reverse_filter<F>(al, ihdr, palette, raw.get(), inflated, ihdr.width,
                                      ihdr.height, out)) {
        return fail(err_filter);
    }
    *pixels = reinterpret_cast<pixel_t<F> *>(image.release());
    return true;
}

// ---------------------------------------------------------------- writing

struct png_layout {
    uint8_t depth;
    uint8_t color_type;
    uint32_t bpp;
};

// How each input format is stored in the file. The ARGB formats keep their alpha as colour type 6.
// PNG has no 10-bit depth, so that format becomes 16-bit RGB without alpha. bpp counts bytes per
// pixel in the file, here 3 * 2 = 6, not in the input.
constexpr png_layout writer_layout(kpng_pixel_format f)
{
    switch (f) {
    case KPNG_FMT_ARGB8:
        return {8, 6, 4};
    case KPNG_FMT_ARGB16:
        return {16, 6, 8};
    case KPNG_FMT_A2BGR10:
        return {16, 2, 6};
    default:
        return {8, 2, 3};
    }
}

void put_be16(uint8_t *p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

// One input row into PNG sample order; input words are read bytewise, any pitch is fine.
template <kpng_pixel_format F> void encode_row(const uint8_t *src, uint32_t w, uint8_t *dst)
{
    for (size_t i = 0; i < w; i++) {
        if constexpr (F == KPNG_FMT_BGR24) {
            dst[3 * i] = src[3 * i + 2];
            dst[3 * i + 1] = src[3 * i + 1];
            dst[3 * i + 2] = src[3 * i];
        } else if constexpr (F == KPNG_FMT_ARGB16) {
            uint64_t v;
            std::memcpy(&v, src + 8 * i, 8);
            // The word has alpha on top, while PNG wants red first and alpha last, each sample
            // with its high byte first.
            put_be16(dst + 8 * i, static_cast<uint32_t>(v >> 32) & 0xFFFF);
            put_be16(dst + 8 * i + 2, static_cast<uint32_t>(v >> 16) & 0xFFFF);
            put_be16(dst + 8 * i + 4, static_cast<uint32_t>(v) & 0xFFFF);
            put_be16(dst + 8 * i + 6, static_cast<uint32_t>(v >> 48));
        } else {
            uint32_t v;
            std::memcpy(&v, src + 4 * i, 4);
            if constexpr (F == KPNG_FMT_ARGB8) {
                dst[4 * i] = static_cast<uint8_t>(v >> 16);
                dst[4 * i + 1] = static_cast<uint8_t>(v >> 8);
                dst[4 * i + 2] = static_cast<uint8_t>(v);
                dst[4 * i + 3] = static_cast<uint8_t>(v >> 24);
            } else {
                for (int c = 0; c < 3; c++) {
                    const uint32_t x = (v >> (10 * c)) & 0x3FF;
                    // Fills the low six bits with the top bits of the sample: 0x3FF gives 0xFFFF
                    // and 0x200 gives 0x8020. The shift by 6 in pack gets the 10-bit value back
                    // exactly. Red is c = 0, as in pack.
                    put_be16(dst + 6 * i + 2 * c, (x << 6) | (x >> 4));
                }
            }
        }
    }
}

// Scores a filtered row by the distance of its bytes from zero, read as signed: 0xFF counts as 1
// and 0x80 as 128. Rows of small differences tend to deflate better, so the writer keeps the
// lowest score.
uint64_t count_sad(const uint8_t *row, size_t n)
{
    uint64_t sum = 0;
    for (size_t i = 0; i < n; i++) {
        const int v = static_cast<int8_t>(row[i]);
        sum += static_cast<uint64_t>(v < 0 ? -v : v);
    }
    return sum;
}

// rows[0] holds the unfiltered row; rows[1..4] receive Sub, Up, Average and Paeth.
void filter_candidates(uint8_t *const rows[5], const uint8_t *prev, size_t n, size_t bpp)
{
    // Neighbours are taken from unfiltered rows, as those are what unfilter_row has at hand when
    // it adds them back. With 250 on the left and a raw byte of 4, Sub stores 4 - 250 = 10 modulo
    // 256, and 250 + 10 wraps to 4 again.
    const uint8_t *raw = rows[0];
    for (size_t i = 0; i < n; i++) {
        const uint8_t a = i >= bpp ? raw[i - bpp] : 0, b = prev[i];
        const uint8_t c = i >= bpp ? prev[i - bpp] : 0;
        rows[1][i] = static_cast<uint8_t>(raw[i] - a);
        rows[2][i] = static_cast<uint8_t>(raw[i] - b);
        rows[3][i] = static_cast<uint8_t>(raw[i] - ((a + b) >> 1));
        rows[4][i] = static_cast<uint8_t>(raw[i] - paeth(a, b, c));
    }
}

// Owns the file being written; unless committed, closing removes what was written.
class file_out
{
  public:
    // Keeps the pointer and not a copy of the path, so the string must outlive the object: the
    // destructor may need it to remove the file.
    explicit file_out(const char *path) : path_(path), f_(std::fopen(path, "wb")) {}
    ~file_out()
    {
        if (!f_)
            return;
        // The file type has to be asked for while the file is still open, since fstat works on its
        // descriptor.
        struct stat st;
        // Devices and pipes are left alone; only a regular file we started is removed.
        const bool regular = fstat(fileno(f_), &st) == 0 && S_ISREG(st.st_mode);
        std::fclose(f_);
        if (regular)
            std::remove(path_);
    }
    bool is_open() const
    {
        return f_ != nullptr;
    }
    bool write(const void *p, size_t n)
    {
        return std::fwrite(p, 1, n, f_) == n;
    }
    // Writes length, type, data and CRC. The CRC covers type and data but not the length. With len
    // 0 data may be null, as for IEND, because neither the loop nor the write touches it then.
    bool chunk(const char *type, const uint8_t *data, uint32_t len)
    {
        uint8_t head[8], crc_bytes[4];
        write_be32(head, len);
        std::memcpy(head + 4, type, 4);
        uLong crc = crc32(0L, head + 4, 4);
        for (size_t done = 0; done < len;) {
            const size_t piece = std::min<size_t>(len - done, zlib_piece);
            crc = crc32(crc, data + done, static_cast<uInt>(piece));
            done += piece;
        }
        write_be32(crc_bytes, static_cast<uint32_t>(crc));
        return write(head, 8) && (len == 0 || write(data, len)) && write(crc_bytes, 4);
    }
    // Closes the file and keeps it when everything reached it.
    bool commit()
    {
        // Buffered bytes may reach the file only in fclose, so its result counts as well. Clearing
        // f_ afterwards leaves the destructor nothing to close or remove.
        const bool ok = std::fclose(f_) == 0;
        f_ = nullptr;
        if (!ok)
            std::remove(path_);
        return ok;
    }

  private:
    const char *path_;
    FILE *f_;
};

// Deflates the whole filtered image into out; false unless the stream ends.
bool deflate_all(z_stream &zs, const uint8_t *in, size_t n, uint8_t *out, size_t room)
{
    zs.next_in = const_cast<uint8_t *>(in);
    zs.next_out = out;
    size_t in_left = n, out_left = room;
    for (;;) {
        const size_t in_piece = std::min(in_left, zlib_piece);
        const size_t out_piece = std::min(out_left, zlib_piece);
        zs.avail_in = static_cast<uInt>(in_piece);
        zs.avail_out = static_cast<uInt>(out_piece);
        // Z_FINISH is given as soon as the rest of the input fits in one piece. in_left never
        // grows, so later calls repeat it, as zlib requires. With 1.5 GiB of input, the first call
        // gets 1 GiB and Z_NO_FLUSH.
        const int rc = deflate(&zs, in_piece == in_left ? Z_FINISH : Z_NO_FLUSH);
        // The avail fields now hold what the call left unused, so the differences are what it
        // consumed and produced. zlib moves next_in and next_out on by itself.
        in_left -= in_piece - zs.avail_in;
        out_left -= out_piece - zs.avail_out;
        if (rc == Z_STREAM_END)
            return true;
        if (rc != Z_OK || out_left == 0)
            return false;
    }
}

// Writes the whole image, first row on top. pitch is the distance in bytes between input rows and
// may be larger than the pixels need. Once out is open, any return before commit lets its
// destructor remove the partial file, so error paths need no cleanup of their own.
template <kpng_pixel_format F>
bool kpng_save_image(const char *path, const uint8_t *pixels, uint32_t width, uint32_t height,
                     size_t pitch, int level)
{
    constexpr png_layout layout = writer_layout(F);
    if (!path)
        return fail(err_create);
    // PNG sizes are nonzero and below 2^31; nothing is created for an image it cannot hold.
    if (!pixels || width == 0 || height == 0 || width > 0x7FFFFFFFu || height > 0x7FFFFFFFu)
        return fail(err_write_ihdr);
    // A row needs one more byte for its filter type: 100 x 50 pixels of ARGB8 make 400 bytes a row
    // and 50 * 401 = 20050 in total. The product is checked because a wrapped total would reserve
    // less than the row loop fills.
    const size_t row_bytes = size_t{width} * layout.bpp;
    size_t total;
    if (__builtin_mul_overflow(size_t{height}, row_bytes + 1, &total))
        return fail(err_filtered_memory);

    const allocator al = current_allocator();
    file_out out(path);
    if (!out.is_open())
        return fail(err_create);
    if (!out.write(png_magic, sizeof(png_magic)))
        return fail(err_write_signature);
    uint8_t ihdr[13];
    write_be32(ihdr, width);
    write_be32(ihdr + 4, height);
    ihdr[8] = layout.depth;
    ihdr[9] = layout.color_type;
    // Compression method, filter method and interlace are all 0, so rows are stored in plain
    // order.
    ihdr[10] = ihdr[11] = ihdr[12] = 0;
    if (!out.chunk("IHDR", ihdr, sizeof(ihdr)))
        return fail(err_write_ihdr);

    bytes_ptr filtered = alloc_bytes(al, total);
    if (!filtered)
        return fail(err_filtered_memory);
    bytes_ptr prev = calloc_bytes(al, row_bytes);
    if (!prev)
        return fail(err_previous_memory);
    // One block for the raw row and its four filtered versions. They lie in the order of the PNG
    // filter types, so an index into rows is also the type byte to store.
    bytes_ptr row_store = alloc_bytes(al, 5 * row_bytes);
    if (!row_store)
        return fail(err_rows_memory);
    uint8_t *rows[5];
    for (int k = 0; k < 5; k++)
        rows[k] = row_store.get() + k * row_bytes;

    uint8_t *dst = filtered.get();
    for (uint32_t y = 0; y < height; y++) {
        encode_row<F>(pixels + size_t{y} * pitch, width, rows[0]);
        int best = 0;
        // At level 0 deflate stores the data uncompressed, so filtering would gain nothing and
        // type 0 is kept.
        if (level != 0) {
            filter_candidates(rows, prev.get(), row_bytes, layout.bpp);
            uint64_t best_score = count_sad(rows[0], row_bytes);
            for (int k = 1; k < 5; k++) {
                const uint64_t score = count_sad(rows[k], row_bytes);
                // A tie keeps the lower type, so an all-zero row stays unfiltered.
                if (score < best_score) {
                    best_score = score;
                    best = k;
                }
            }
        }
        dst[0] = static_cast<uint8_t>(best);
        std::memcpy(dst + 1, rows[best], row_bytes);
        // prev gets the raw row and not the filtered one just stored, because the reader predicts
        // from rebuilt rows.
        std::memcpy(prev.get(), rows[0], row_bytes);
        dst += row_bytes + 1;
    }
    row_store.reset();
    prev.reset();

    z_stream zs = zlib_stream(al);
    // A level that zlib does not accept fails here and is logged as err_deflate_end. The file
    // already exists by then and is removed on return.
    const int init = deflateInit(&zs, level);
    if (init != Z_OK)
        return fail(init == Z_MEM_ERROR ? err_deflate_memory : err_deflate_end);
    // deflateBound is the room any input can need, so even a 1 x 1 image fits.
    const size_t room = deflateBound(&zs, total);
    bytes_ptr packed = alloc_bytes(al, room);
    if (!packed) {
        deflateEnd(&zs);
        return fail(err_deflate_memory);
    }
    const bool ended = deflate_all(zs, filtered.get(), total, packed.get(), room);
    const size_t packed_size = zs.total_out;
    deflateEnd(&zs);
    if (!ended)
        return fail(err_deflate_end);
    filtered.reset();

    // A chunk length must stay below 2^31.
    if (packed_size > 0x7FFFFFFFu ||
        !out.chunk("IDAT", packed.get(), static_cast<uint32_t>(packed_size)))
        return fail(err_write_idat);
    // commit has to come last, as nothing can be written through out once it has closed the file.
    if (!out.chunk("IEND", nullptr, 0) || !out.commit())
        return fail(err_write_iend);
    return true;
}

} // namespace

extern "C" {

// On success *pixels holds width * height words of the form 0xAARRGGBB, top row first and with no
// gap between rows. The caller owns the block and must release it with the free function that goes
// with the malloc hook in force during the load.
SORVANE_API bool sorvane_kpng_load_image_argb(const char *path, uint32_t **pixels, uint32_t *width,
                                              uint32_t *height)
{
    return kpng_load_image<KPNG_FMT_ARGB8>(path, pixels, width, height);
}

SORVANE_API bool sorvane_kpng_load_image_argb16(const char *path, uint64_t **pixels,
                                                uint32_t *width, uint32_t *height)
{
    return kpng_load_image<KPNG_FMT_ARGB16>(path, pixels, width, height);
}

// Words have red in bits 0 to 9, green in 10 to 19 and blue in 20 to 29. Alpha in the file is
// dropped, not blended in.
SORVANE_API bool sorvane_kpng_load_image_a2bgr10(const char *path, uint32_t **pixels,
                                                 uint32_t *width, uint32_t *height)
{
    return kpng_load_image<KPNG_FMT_A2BGR10>(path, pixels, width, height);
}

// pitch counts bytes, not pixels: 640 pixels without padding make 2560. compression is passed to
// zlib as its level.
SORVANE_API bool sorvane_kpng_save_image_argb(const char *path, const uint32_t *pixels,
                                              uint32_t width, uint32_t height, size_t pitch,
                                              int compression)
{
    return kpng_save_image<KPNG_FMT_ARGB8>(path, reinterpret_cast<const uint8_t *>(pixels), width,
                                           height, pitch, compression);
}

SORVANE_API bool sorvane_kpng_save_image_argb16(const char *path, const uint64_t *pixels,
                                                uint32_t width, uint32_t height, size_t pitch,
                                                int compression)
{
    return kpng_save_image<KPNG_FMT_ARGB16>(path, reinterpret_cast<const uint8_t *>(pixels), width,
                                            height, pitch, compression);
}

// The two top bits of each word are not saved, so a reload always shows them set.
SORVANE_API bool sorvane_kpng_save_image_a2bgr10(const char *path, const uint32_t *pixels,
                                                 uint32_t width, uint32_t height, size_t pitch,
                                                 int compression)
{
    return kpng_save_image<KPNG_FMT_A2BGR10>(path, reinterpret_cast<const uint8_t *>(pixels), width,
                                             height, pitch, compression);
}

// Takes three bytes per pixel, blue first, and swaps them to PNG's red-first order. Padded rows
// work through pitch: 5 pixels are 15 bytes, and rows aligned to four bytes have a pitch of 16.
SORVANE_API bool sorvane_kpng_save_image_bgr24(const char *path, const uint8_t *pixels,
                                               uint32_t width, uint32_t height, size_t pitch,
                                               int compression)
{
    return kpng_save_image<KPNG_FMT_BGR24>(path, pixels, width, height, pitch, compression);
}

// Null brings back the default. The hooks are shared by all callers, and a load or save that has
// already taken its allocator carries on with the old functions. Change malloc, calloc and free
// together, while no load or save is running.
SORVANE_API void sorvane_kpng_set_malloc(sorvane_kpng_malloc_fn fn)
{
    hook_malloc.store(fn ? fn : &sorvane_malloc, std::memory_order_relaxed);
}

SORVANE_API void sorvane_kpng_set_calloc(sorvane_kpng_calloc_fn fn)
{
    hook_calloc.store(fn ? fn : &sorvane_calloc, std::memory_order_relaxed);
}

// Internal buffers carry their own free pointer and are not affected by a change here. An image
// returned earlier still belongs to the free that matched its malloc.
SORVANE_API void sorvane_kpng_set_free(sorvane_kpng_free_fn fn)
{
    hook_free.store(fn ? fn : &sorvane_free, std::memory_order_relaxed);
}
}
