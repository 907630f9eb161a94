/*
 * Writes and reads the header in front of each coded frame: eight magic bytes, then chunks of a
 * four-byte tag, a big-endian length and a body, closed by EOH1, which carries a checksum of all
 * bytes before it. A writer calls compute_header_offsets, then write_header, fills in the slice
 * table and calls write_header_checksum last. read_header_strict parses a frame for decoding and
 * probe_header reports its picture parameters under looser rules, both through read_picture_chunk.
 * frame_extent only walks the chunks to find where a frame in a stream ends.
 */
#include "frame_header.h"

#include <algorithm>
#include <cstring>

#include "sorvane/checksum.h"
#include "sorvane/log.h"

namespace sorvane
{

namespace
{

constexpr uint8_t magic[8] = {'S', 'O', 'R', 'V', 'A', 'N', 'E', '1'};

// Compares exactly four bytes, so p needs four readable ones and the literal's terminator plays no
// part.
bool tag_is(const uint8_t *p, const char *tag)
{
    return std::memcmp(p, tag, 4) == 0;
}

unsigned floor_log2(uint32_t v)
{
    // __builtin_clz is undefined for 0, hence the separate case. For 48 it gives 26 leading zeros,
    // so the result is 5.
    return v ? 31 - static_cast<unsigned>(__builtin_clz(v)) : 0;
}

// A term of 0 is written as 1, so an unset aspect ratio reads back as 1:1.
uint16_t ratio_term(uint32_t v)
{
    return v == 0 ? 1 : static_cast<uint16_t>(v);
}

// Reads 24 bytes, whose presence the caller has checked. The values are taken as they are; size,
// depth and colour are judged later, once all chunks are in.
void read_fmt1(header_fmt1 &f, const uint8_t *p)
{
    f.width = sorvane_read32_be(p);
    f.height = sorvane_read32_be(p + 4);
    f.color = sorvane_read16_be(p + 8);
    f.bits = sorvane_read16_be(p + 10);
    f.par_num = sorvane_read16_be(p + 12);
    f.par_den = sorvane_read16_be(p + 14);
    f.fps_num = sorvane_read32_be(p + 16);
    f.fps_den = sorvane_read32_be(p + 20);
}

// False for exponents that do not give a nonzero 16-bit value and for a filter level the
// slice height cannot hold; both are logged as the reader's faults are.
bool read_cod1(header_cod1 &c, const uint8_t *p)
{
    // 15 is the largest exponent whose power of two fits in 16 bits. An exponent of 6 gives 64
    // samples.
    if (p[0] >= 16 || p[1] >= 16)
        return false;
    c.precinct_samples = static_cast<uint16_t>(1u << p[0]);
    c.slice_height = static_cast<uint16_t>(1u << p[1]);
    // One byte holds two fields: 0x23 means 3 components and filter level 2.
    c.num_components = p[2] & 0xfu;
    c.postfilter = p[2] >> 4;
    // A slice height of 16 has a logarithm of 4, so levels 0 to 4 pass and 5 is refused.
    if (c.postfilter > floor_log2(c.slice_height)) {
        sorvane_log_printf(SORVANE_LOG_ERROR, "Postfilter %u with slice_height == %u is invalid.\n",
                           c.postfilter, static_cast<unsigned>(c.slice_height));
        return false;
    }
    if (c.num_components != 3) {
        sorvane_log_printf(SORVANE_LOG_INFO, "Only 3 components supported.\n");
        return false;
    }
    // Three pairs of bytes follow the first three, which makes up the nine bytes of the chunk.
    for (int k = 0; k < 3; k++) {
        c.components[k].decimation = p[3 + 2 * k];
        c.components[k].decomposition_levels = p[4 + 2 * k];
    }
    return true;
}

uint64_t slice_count(uint32_t height, uint32_t slice_height)
{
    // Rounds up, so a last partial slice counts: 1080 rows in slices of 16 give 1095 / 16 = 68.
    // The sum is made in 64 bits because a damaged height near the top of 32 bits would wrap.
    // slice_height must not be 0.
    return (static_cast<uint64_t>(height) + slice_height - 1) / slice_height;
}

bool size_in_range(const header_fmt1 &f)
{
    return f.width > 0 && f.height > 0 && f.width <= SORVANE_FORMAT_MAX_DIMENSION &&
           f.height <= SORVANE_FORMAT_MAX_DIMENSION;
}

// A shown size the coded picture cannot have been padded from is damage.
bool shown_size_fits(const header_fmt1 &f, const header_cod1 &c, const header_dim1 &d)
{
    // Padding only widens a picture, by less than one precinct. With a coded width of 1920 and
    // precincts of 64, shown widths from 1857 to 1920 pass. Testing d.width <= f.width first keeps
    // the unsigned subtraction from wrapping.
    if (d.width > 0 && d.width <= f.width && f.width - d.width < c.precinct_samples &&
        d.height == f.height)
        return true;
    sorvane_log_printf(SORVANE_LOG_ERROR,
                       "[Decoder]: Picture size %ux%u does not fit the coded %ux%u.\n",
                       static_cast<unsigned>(d.width), static_cast<unsigned>(d.height),
                       static_cast<unsigned>(f.width), static_cast<unsigned>(f.height));
    return false;
}

void read_dim1(header_dim1 &d, const uint8_t *p)
{
    d.width = sorvane_read32_be(p);
    d.height = sorvane_read32_be(p + 4);
}

// The only vertical chroma shift a frame may come from.
bool vertical_shift_known(uint8_t shift)
{
    return shift == 1;
}

bool header_checksum_matches(const uint8_t *buffer, const uint8_t *eoh1)
{
    // The sum covers everything from the magic up to the EOH1 tag, and the stored value sits right
    // after the tag. The caller must have made sure that those eight bytes are in the buffer.
    if (sorvane_checksum(buffer, static_cast<uint64_t>(eoh1 - buffer)) ==
        sorvane_read32_be(eoh1 + 4))
        return true;
    sorvane_log_printf(SORVANE_LOG_ERROR, "[Decoder]: Sorvane header corrupt (CRC).\n");
    return false;
}

// What the picture's chunks of a header say, each checked as it is read.
struct picture_chunks {
    header_fmt1 fmt1{};
    header_cod1 cod1{};
    // Stays -1 when the header has no ORD1 chunk.
    int64_t pts = -1;
    header_dim1 dim1{};
    // Tell a chunk that was read from one that is missing, as zeroed fields alone would not. When
    // a chunk is repeated, the later one replaces the earlier.
    bool have_fmt1 = false, have_cod1 = false, have_dim1 = false, from_420 = false;
    unsigned siting = 0;
};

// bad ends the reading in both parsers. other leaves the decision to the caller: the strict reader
// looks for OFF1 there, and the probe steps over the chunk.
enum class chunk_read { taken, bad, other };

// Reads the chunk at p, whose body of len bytes lies within the buffer, into v when it is one
// of the picture's; bad when such a chunk is malformed, other for every other tag.
chunk_read read_picture_chunk(const uint8_t *p, uint32_t len, picture_chunks &v)
{
    const uint8_t *body = p + 8;
    if (tag_is(p, "FMT1")) {
        // Lengths must match exactly; a longer FMT1 is refused rather than read in part.
        if (len != 24)
            return chunk_read::bad;
        read_fmt1(v.fmt1, body);
        v.have_fmt1 = true;
    } else if (tag_is(p, "COD1")) {
        // The length is tested first, so read_cod1 is not called on a body too short for it.
        if (len != 9 || !read_cod1(v.cod1, body))
            return chunk_read::bad;
        v.have_cod1 = true;
    } else if (tag_is(p, "ORD1")) {
        if (len != 8)
            return chunk_read::bad;
        v.pts = static_cast<int64_t>(sorvane_read64_be(body));
    } else if (tag_is(p, "DIM1")) {
        if (len != 8)
            return chunk_read::bad;
        read_dim1(v.dim1, body);
        v.have_dim1 = true;
    } else if (tag_is(p, "VSS1")) {
        if (len != 1 || !vertical_shift_known(body[0]))
            return chunk_read::bad;
        v.from_420 = true;
    } else if (tag_is(p, "SIT1")) {
        // Accepts only values from siting_left to siting_top_left. That a siting needs a 4:2:0
        // source is checked by the callers after the last chunk, since VSS1 may follow.
        if (len != 1 || body[0] < siting_left || body[0] > siting_top_left)
            return chunk_read::bad;
        v.siting = body[0];
    } else {
        return chunk_read::other;
    }
    return chunk_read::taken;
}

} // namespace

// Starts from the default layout and makes room for the optional chunks. Each one wanted takes the
// place where OFF1 would have stood and pushes OFF1 and the slice table back by its own size.
// write_header takes an offset of 0 to mean that the chunk is absent.
header_offsets compute_header_offsets(uint32_t slices, bool dim1, bool vss1, bool sit1)
{
    header_offsets o;
    if (dim1) {
        o.dim1 = o.off1;
        o.off1 += dim1_bytes;
        o.scanline_offset += dim1_bytes;
    }
    if (vss1) {
        o.vss1 = o.off1;
        o.off1 += vss1_bytes;
        o.scanline_offset += vss1_bytes;
    }
    if (sit1) {
        o.sit1 = o.off1;
        o.off1 += sit1_bytes;
        o.scanline_offset += sit1_bytes;
    }
    // The end chunk follows the last table entry. It is eight bytes, tag and checksum, and the
    // payload begins right behind it.
    o.eoh1 = o.scanline_offset + slice_entry_bytes * slices;
    o.payload = o.eoh1 + 8;
    return o;
}

// Needs a buffer of at least offs.payload bytes and offsets computed with the same optional
// chunks. The slice table's entries and the checksum are left unwritten, and no ORD1 chunk is
// produced.
void write_header(uint8_t *b, const header_offsets &offs, const frame_description &d)
{
    std::memcpy(b, magic, 8);
    std::memcpy(b + offs.fmt1, "FMT1", 4);
    sorvane_write32_be(b + offs.fmt1 + 4, 24);
    uint8_t *f = b + offs.fmt1 + 8;
    sorvane_write32_be(f, d.width);
    sorvane_write32_be(f + 4, d.height);
    sorvane_write16_be(f + 8, static_cast<uint16_t>(sorvane_format_to_transform(d.format)));
    sorvane_write16_be(f + 10, static_cast<uint16_t>(sorvane_format_to_bits(d.format)));
    sorvane_write16_be(f + 12, ratio_term(d.sample_aspect_ratio.num));
    sorvane_write16_be(f + 14, ratio_term(d.sample_aspect_ratio.den));
    // Each term has a default of its own, so a rate left wholly unset becomes 24000/1001.
    sorvane_write32_be(f + 16, d.frame_rate.num ? d.frame_rate.num : 24000);
    sorvane_write32_be(f + 20, d.frame_rate.den ? d.frame_rate.den : 1001);

    std::memcpy(b + offs.cod1, "COD1", 4);
    sorvane_write32_be(b + offs.cod1 + 4, 9);
    uint8_t *c = b + offs.cod1 + 8;
    // Only the exponent is stored, so the value must be a power of two to come back unchanged: 64
    // is written as 6 and read as 1 << 6.
    c[0] = static_cast<uint8_t>(floor_log2(d.precinct_samples));
    c[1] = static_cast<uint8_t>(floor_log2(d.slice_height));
    // The shift binds tighter than the OR: filter level 2 gives 0x23, which read_cod1 takes apart
    // again.
    c[2] = static_cast<uint8_t>(d.filter << 4 | 3);
    for (int k = 0; k < 3; k++) {
        c[3 + 2 * k] = static_cast<uint8_t>(d.components[k].decimation);
        c[4 + 2 * k] = static_cast<uint8_t>(d.components[k].decomposition_levels);
    }

    // The coded height is repeated because only the width may differ from the coded one;
    // shown_size_fits refuses any other height.
    if (offs.dim1) {
        std::memcpy(b + offs.dim1, "DIM1", 4);
        sorvane_write32_be(b + offs.dim1 + 4, 8);
        sorvane_write32_be(b + offs.dim1 + 8, d.shown_width);
        sorvane_write32_be(b + offs.dim1 + 12, d.height);
    }
    if (offs.vss1) {
        std::memcpy(b + offs.vss1, "VSS1", 4);
        sorvane_write32_be(b + offs.vss1 + 4, 1);
        // The one shift that vertical_shift_known accepts.
        b[offs.vss1 + 8] = 1;
    }
    if (offs.sit1) {
        std::memcpy(b + offs.sit1, "SIT1", 4);
        sorvane_write32_be(b + offs.sit1 + 4, 1);
        b[offs.sit1 + 8] = static_cast<uint8_t>(d.siting);
    }

    std::memcpy(b + offs.off1, "OFF1", 4);
    // The length counts the table alone, without the chunk's own tag and length field.
    sorvane_write32_be(b + offs.off1 + 4, static_cast<uint32_t>(offs.eoh1 - offs.scanline_offset));
    std::memcpy(b + offs.eoh1, "EOH1", 4);
}

// Has to run after the slice table is filled in, as the sum covers it; any later change to the
// header would make the readers refuse the frame.
void write_header_checksum(uint8_t *buffer, const header_offsets &offs)
{
    sorvane_write32_be(buffer + offs.eoh1 + 4, sorvane_checksum(buffer, offs.eoh1));
}

// Fills out only on success. The payload, table and end pointers in it point into buffer, which
// must therefore outlive the result.
bool read_header_strict(const uint8_t *buffer, size_t size, parsed_header *out)
{
    if (size < 8 || std::memcmp(buffer, magic, 8) != 0)
        return false;
    parsed_header h;
    // A null scanline_meta marks a missing OFF1 chunk after the loop, so the structure has to
    // start out zeroed.
    std::memset(&h, 0, sizeof(h));
    picture_chunks v;
    uint64_t off1_entries = 0;
    const uint8_t *end = buffer + size;
    const uint8_t *p = buffer + 8;
    for (;;) {
        if (end - p <= 8)
            return false; // no end chunk
        const uint32_t len = sorvane_read32_be(p + 4);
        // Tested before the length is used, because in this chunk the same four bytes hold the
        // checksum.
        if (tag_is(p, "EOH1")) {
            if (!header_checksum_matches(buffer, p))
                return false;
            h.payload = p + 8;
            break;
        }
        // A chunk reaching past the buffer ends the header like the buffer's end does.
        if (len > static_cast<uint64_t>(end - p - 8))
            return false;
        const chunk_read read = read_picture_chunk(p, len, v);
        if (read == chunk_read::bad)
            return false;
        if (read == chunk_read::other) {
            if (tag_is(p, "OFF1")) {
                // FMT1 and COD1 must come before OFF1, since the expected length depends on both
                // and slice_count divides by the slice height. For 68 slices the table must be 544
                // bytes.
                if (!v.have_fmt1 || !v.have_cod1 ||
                    len != 8 * slice_count(v.fmt1.height, v.cod1.slice_height))
                    return false;
                h.scanline_meta = p + 8;
                // Kept for the check after the loop: a second FMT1 or COD1 behind the table could
                // change the number of slices it should have.
                off1_entries = len / 8;
            } else {
                // An unknown chunk is no error; its length carries the walk past it.
                sorvane_log_printf(SORVANE_LOG_INFO, "[Decoder]: Unknown TAG in header.\n");
            }
        }
        p += 8 + len;
    }
    h.fmt1 = v.fmt1;
    h.cod1 = v.cod1;
    h.ord1.pts = v.pts;
    // Chunks may come in any order, so the slice table is checked against the final size.
    if (!v.have_fmt1 || !v.have_cod1 || !h.scanline_meta || !size_in_range(h.fmt1) ||
        off1_entries != slice_count(h.fmt1.height, h.cod1.slice_height))
        return false;
    // Without DIM1 the picture is shown at its coded size.
    if (!v.have_dim1)
        h.dim1 = {h.fmt1.width, h.fmt1.height};
    else if (!shown_size_fits(h.fmt1, h.cod1, v.dim1))
        return false;
    else
        h.dim1 = v.dim1;
    h.format = bits_transform_decimation_to_format(h.fmt1.bits, h.fmt1.color, h.cod1.components);
    if (h.format == SORVANE_FMT_UNKNOWN)
        return false;
    // A frame marked by VSS1 was coded as 4:2:2 from a 4:2:0 picture. format_420_of gives the
    // unknown format for anything else, which is refused below.
    h.source_format = v.from_420 ? format_420_of(h.format) : h.format;
    // A siting belongs to a 4:2:0 source.
    if (v.siting && !v.from_420)
        return false;
    h.siting = v.siting;
    if (h.source_format == SORVANE_FMT_UNKNOWN) {
        sorvane_log_printf(SORVANE_LOG_ERROR,
                           "[Decoder]: A 4:2:0 source in a frame that is not Y'CbCr 4:2:2.\n");
        return false;
    }
    h.end = end;
    h.slices = static_cast<uint32_t>(off1_entries);
    *out = h;
    return true;
}

// Needs no slice table and accepts a header that breaks off before its end chunk, so the start of
// a frame may be enough. source, coded and siting may be null. Because out is reset first, an
// early failure leaves it zeroed with a pts of -1.
bool probe_header(const uint8_t *buffer, size_t size, sorvane_format_decoder_frame_params *out,
                  sorvane_format_format *source, uint32_t coded[2], unsigned *siting)
{
    std::memset(out, 0, sizeof(*out));
    out->pts = -1;
    if (!buffer || size < 8 || std::memcmp(buffer, magic, 8) != 0)
        return false;
    picture_chunks v;
    const uint8_t *end = buffer + size;
    const uint8_t *p = buffer + 8;
    // Running out of bytes ends the walk without an error. The checksum is thus tested only when
    // the end chunk has been reached.
    while (end - p > 8) {
        const uint32_t len = sorvane_read32_be(p + 4);
        if (tag_is(p, "EOH1")) {
            if (!header_checksum_matches(buffer, p))
                return false;
            break;
        }
        if (len > static_cast<uint64_t>(end - p - 8))
            break;
        if (read_picture_chunk(p, len, v) == chunk_read::bad)
            return false;
        p += 8 + len;
    }
    const header_fmt1 &fmt1 = v.fmt1;
    // The size callers size their planes by is the picture the decoder gives: the one shown.
    if (v.have_dim1 && size_in_range(fmt1) && !shown_size_fits(fmt1, v.cod1, v.dim1))
        return false;
    const header_dim1 dim1 = v.have_dim1 ? v.dim1 : header_dim1{fmt1.width, fmt1.height};
    out->format = bits_transform_decimation_to_format(fmt1.bits, fmt1.color, v.cod1.components);
    out->width = dim1.width;
    out->height = dim1.height;
    out->sample_aspect_ratio = {fmt1.par_num, fmt1.par_den};
    out->frame_rate = {fmt1.fps_num, fmt1.fps_den};
    out->pts = v.pts;
    // Catches a missing FMT1 as well, whose width and height are still 0.
    if (!size_in_range(fmt1))
        out->format = SORVANE_FMT_UNKNOWN;
    // An unknown format stays unknown through format_420_of, so the final test covers both.
    const sorvane_format_format from = v.from_420 ? format_420_of(out->format) : out->format;
    if (source)
        *source = from;
    if (siting)
        *siting = v.siting;
    if (v.siting && !v.from_420)
        return false;
    if (coded) {
        coded[0] = fmt1.width;
        coded[1] = fmt1.height;
    }
    return out->format != SORVANE_FMT_UNKNOWN && from != SORVANE_FMT_UNKNOWN;
}

// Returns incomplete with the number of bytes needed for the next step, which is not yet the
// frame's size, so a caller gathers that many and asks again. damaged comes with 0, and whole with
// the frame's full length.
frame_extent_result frame_extent(const uint8_t *buffer, size_t size)
{
    // Far above the largest header the frame layer writes (a slice table of 8 bytes for each
    // of SORVANE_FORMAT_MAX_DIMENSION slices), so that a damaged chunk length is not waited
    // for.
    constexpr uint64_t max_header = uint64_t{1} << 20;
    if (size < 8)
        return {extent::incomplete, 8};
    if (std::memcmp(buffer, magic, 8) != 0)
        return {extent::damaged, 0};
    // Positions are 64-bit so that adding a 32-bit chunk length cannot wrap.
    uint64_t p = 8, table = 0, table_bytes = 0;
    bool have_table = false;
    for (;;) {
        if (p + 8 > size)
            return {extent::incomplete, p + 8};
        if (tag_is(buffer + p, "EOH1"))
            break;
        const uint64_t len = sorvane_read32_be(buffer + p + 4);
        if (tag_is(buffer + p, "OFF1")) {
            table = p + 8;
            table_bytes = len;
            have_table = true;
        }
        p += 8 + len;
        if (p > max_header)
            return {extent::damaged, 0};
    }
    // The walk has reached the end chunk within size, so the whole header is present, and the
    // table lies before p.
    if (sorvane_checksum(buffer, p) != sorvane_read32_be(buffer + p + 4) || !have_table ||
        table_bytes % slice_entry_bytes != 0)
        return {extent::damaged, 0};
    // Takes the furthest end of any slice, so the entries need not be in order. Entries are an
    // offset from the payload's start and a length: (0, 100) and (100, 50) give 150, and the frame
    // is p + 8 + 150 bytes.
    uint64_t end = 0;
    for (uint64_t e = table; e < table + table_bytes; e += slice_entry_bytes)
        end = std::max(end,
                       uint64_t{sorvane_read32_be(buffer + e)} + sorvane_read32_be(buffer + e + 4));
    return {extent::whole, p + 8 + end};
}

sorvane_format_format bits_transform_decimation_to_format(unsigned bits, unsigned color,
                                                          const sorvane_component *c)
{
    // Luma must be at full width, and both chroma planes must be either full or halved alike. c
    // has to point at three components.
    if (c[0].decimation != 0 || c[1].decimation > 1 || c[2].decimation != c[1].decimation)
        return SORVANE_FMT_UNKNOWN;
    const unsigned s = c[1].decimation;
    // The choices below fall back to 8 bits for any depth they do not name; the test after the
    // switch then turns away depths other than 8, 10 and 12.
    unsigned base;
    switch (color) {
    case SORVANE_YUV_BT709:
        base = bits == 12   ? SORVANE_FMT_YCBCR12_BT709_444
               : bits == 10 ? SORVANE_FMT_YCBCR10_BT709_444
                            : SORVANE_FMT_YCBCR8_BT709_444;
        break;
    case SORVANE_YUV_BT601:
        base = bits == 12   ? SORVANE_FMT_YCBCR12_BT601_444
               : bits == 10 ? SORVANE_FMT_YCBCR10_BT601_444
                            : SORVANE_FMT_YCBCR8_BT601_444;
        break;
    case SORVANE_YUV_RCT:
        // There is no 12-bit RCT layout; such headers map to the 8-bit one.
        base = bits == 10 ? SORVANE_FMT_YCBCR10_RCT_444 : SORVANE_FMT_YCBCR8_RCT_444;
        break;
    default:
        return SORVANE_FMT_UNKNOWN;
    }
    if (bits != 8 && bits != 10 && bits != 12)
        return SORVANE_FMT_UNKNOWN;
    // Relies on each 4:2:2 format having the enum value right after its 4:4:4 one, so the
    // decimation of 0 or 1 can simply be added.
    return static_cast<sorvane_format_format>(base + s);
}

// Only the Y'CbCr 4:2:2 formats have a 4:2:0 counterpart here; the depth and the matrix are kept.
sorvane_format_format format_420_of(sorvane_format_format fmt)
{
    switch (fmt) {
    case SORVANE_FMT_YCBCR12_BT709_422:
        return SORVANE_FMT_YCBCR12_BT709_420;
    case SORVANE_FMT_YCBCR12_BT601_422:
        return SORVANE_FMT_YCBCR12_BT601_420;
    case SORVANE_FMT_YCBCR10_BT709_422:
        return SORVANE_FMT_YCBCR10_BT709_420;
    case SORVANE_FMT_YCBCR10_BT601_422:
        return SORVANE_FMT_YCBCR10_BT601_420;
    case SORVANE_FMT_YCBCR8_BT709_422:
        return SORVANE_FMT_YCBCR8_BT709_420;
    case SORVANE_FMT_YCBCR8_BT601_422:
        return SORVANE_FMT_YCBCR8_BT601_420;
    default:
        return SORVANE_FMT_UNKNOWN;
    }
}

// src is the format the frame was coded in and source the one it was made from. RGB targets need
// the 4:4:4 RCT format of the same depth, and any other target must equal src, so an unknown
// format matches nothing.
bool is_compatible_conversion(sorvane_format_format target, sorvane_format_format src,
                              sorvane_format_format source)
{
    // A 4:2:0 source comes back as 4:2:0, or as the 4:2:2 it was coded as.
    if (sorvane_format_to_vertical_subsample(target))
        return target == source;
    switch (target) {
    case SORVANE_FMT_X2B10G10R10:
    case SORVANE_FMT_GBRP10:
        return src == SORVANE_FMT_YCBCR10_RCT_444;
    case SORVANE_FMT_X8R8G8B8:
    case SORVANE_FMT_GBRP8:
        return src == SORVANE_FMT_YCBCR8_RCT_444;
    default:
        return target == src && target != SORVANE_FMT_UNKNOWN;
    }
}

} // namespace sorvane
