// The frame bitstream's header: writing, strict reading and the probe.
#ifndef SORVANE_LIB_FRAME_HEADER_H
#define SORVANE_LIB_FRAME_HEADER_H

#include <cstddef>
#include <cstdint>

#include "sorvane/sorvane_common.h"
#include "sorvane/sorvane_format_common.h"

namespace sorvane
{

struct header_fmt1 {
    uint32_t width;
    uint32_t height;
    uint16_t color;
    uint16_t bits;
    uint16_t par_num;
    uint16_t par_den;
    uint32_t fps_num;
    uint32_t fps_den;
};

struct header_cod1 {
    uint16_t slice_height;
    uint16_t precinct_samples;
    unsigned num_components;
    unsigned postfilter;
    sorvane_component components[3];
};

struct header_ord1 {
    int64_t pts;
};

// The picture the frame shows, where FMT1 gives the padded one its slices code.
struct header_dim1 {
    uint32_t width;
    uint32_t height;
};

// The header as write_header lays it out, S slices, every number big-endian:
//
//   offset   bytes    what
//   0        8        magic "SORVANE1"
//   8        8 + 24   FMT1: tag, length 24, picture size, colour, bits, aspect, frame rate
//   40       8 + 9    COD1: tag, length 9, precinct and slice exponents, filter, components
//   57       8        OFF1: tag, length 8 * S
//   65       8 * S    slice table: per slice its 32-bit offset in the payload and its size
//   65 + 8S  8        EOH1: tag, sorvane_checksum of every byte before it
//   73 + 8S           payload, the slices back to back
//
// A picture whose width the precinct does not divide is coded padded on the right to the
// next multiple of it, each row's last sample repeated; FMT1 then gives the padded width,
// so that a reader that skips the chunk below shows the padded picture, and DIM1 comes
// between COD1 and OFF1, moving them and all after them on by 16 bytes:
//
//   57       8 + 8    DIM1: tag, length 8, 32-bit width and height of the picture shown
//                     (the width at most the padded one and more than it less the precinct,
//                     the height FMT1's)
//
// A 4:2:0 picture is coded as a 4:2:2 one, each chroma line of an odd picture line the mean
// of the lines above and below it within its slice (else a copy of the one above), so that
// the first vertical high-pass band of its chroma is zero; VSS1 comes next before OFF1,
// moving it and all after it on by 9 more bytes:
//
//   57 (73)  8 + 1    VSS1: tag, length 1, the source's vertical chroma shift (1)
//
// A 4:2:0 source whose chroma was sited otherwise than centred between its luma samples, as
// the caller says, has SIT1 next before OFF1, 9 more bytes on:
//
//   66 (82)  8 + 1    SIT1: tag, length 1, the siting: 1 left of centre (horizontally
//                     with the first luma sample, vertically between lines), 2 top-left
//                     (with the first luma sample both ways)
constexpr size_t slice_entry_bytes = 8;
constexpr size_t dim1_bytes = 16;
constexpr size_t vss1_bytes = 9;
constexpr size_t sit1_bytes = 9;

struct header_offsets {
    size_t fmt1 = 8;
    size_t cod1 = 40;
    size_t dim1 = 0; // 0 without the chunk
    size_t vss1 = 0; // 0 without the chunk
    size_t sit1 = 0; // 0 without the chunk
    size_t off1 = 57;
    size_t scanline_offset = 65;
    size_t eoh1;
    size_t payload;
};

// Where each part of the header starts; payload is the header's whole size.
header_offsets compute_header_offsets(uint32_t slices, bool dim1 = false, bool vss1 = false,
                                      bool sit1 = false);

struct frame_description {
    sorvane_format_format format;
    uint32_t width, height; // coded: width padded to the precinct
    uint32_t shown_width;   // DIM1's when it differs from width
    bool from_420;          // VSS1 says the source was 4:2:0
    unsigned siting = 0;    // SIT1's, with from_420; 0 (centred) without the chunk
    sorvane_format_ratio sample_aspect_ratio, frame_rate;
    uint32_t precinct_samples, slice_height;
    unsigned filter;
    sorvane_component components[3];
};

// Every header byte but the slice table entries and the header checksum.
void write_header(uint8_t *buffer, const header_offsets &offs, const frame_description &d);
void write_header_checksum(uint8_t *buffer, const header_offsets &offs);

struct parsed_header {
    header_fmt1 fmt1;
    header_cod1 cod1;
    header_ord1 ord1;
    header_dim1 dim1;             // FMT1's size without the chunk
    const uint8_t *scanline_meta; // first slice-table entry
    const uint8_t *payload;       // after the header checksum
    const uint8_t *end;           // end of the frame buffer
    uint32_t slices;
    sorvane_format_format format;        // coded
    sorvane_format_format source_format; // the 4:2:0 twin of format with VSS1, else format
    unsigned siting;                     // SIT1's, else 0
};

// The whole header, checksum included; false (with the reader's messages) on any fault.
bool read_header_strict(const uint8_t *buffer, size_t size, parsed_header *out);
// The probe; source, when given, is the format the frame was coded from (its 4:2:0 layout
// when it says so) and coded the coded width and height.
bool probe_header(const uint8_t *buffer, size_t size, sorvane_format_decoder_frame_params *out,
                  sorvane_format_format *source = nullptr, uint32_t coded[2] = nullptr,
                  unsigned *siting = nullptr);
// The sitings SIT1 can say.
constexpr unsigned siting_left = 1, siting_top_left = 2;
// The 4:2:0 layout coded as the 4:2:2 one fmt, or UNKNOWN.
sorvane_format_format format_420_of(sorvane_format_format fmt);

// Where a frame ends by its header alone, checking nothing but the chunk framing and the
// header checksum, and logging nothing.
enum class extent { whole, incomplete, damaged };
struct frame_extent_result {
    extent kind;
    uint64_t length; // whole: the frame's length; incomplete: bytes needed to know more
};
frame_extent_result frame_extent(const uint8_t *buffer, size_t size);

sorvane_format_format bits_transform_decimation_to_format(unsigned bits, unsigned color,
                                                          const sorvane_component *components);
// Whether a decoder for target takes a frame coded as src from source.
bool is_compatible_conversion(sorvane_format_format target, sorvane_format_format src,
                              sorvane_format_format source);

} // namespace sorvane

#endif
