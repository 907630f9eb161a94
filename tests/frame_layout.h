// Where the fields of a frame header lie, for tests that read or damage them; numbers are
// big-endian, the table of the header's layout is next to the code that writes it.
#ifndef SORVANE_TESTS_FRAME_LAYOUT_H
#define SORVANE_TESTS_FRAME_LAYOUT_H

#include <cstddef>

namespace frame_layout
{

constexpr size_t magic = 0, magic_size = 8;
// FMT1's fields: 32-bit picture size, 16-bit colour transform and bits (their low bytes one
// further), 16-bit aspect terms, 32-bit frame rate terms.
constexpr size_t width = 16, height = 20, colour = 24, bits = 26, frame_rate = 32;
// The pixel aspect ratio's 16-bit numerator and denominator.
constexpr size_t aspect = 28;
// COD1's bytes: the precinct and slice exponents, the filter (high nibble) with the
// component count, then a decimation and a level count per component.
constexpr size_t precinct_exponent = 48, slice_exponent = 49, filter_components = 50;
constexpr size_t decimation(size_t component)
{
    return 51 + 2 * component;
}
constexpr size_t levels(size_t component)
{
    return 52 + 2 * component;
}
// DIM1, in frames whose width is padded to whole precincts: its tag, its length (8), the
// 32-bit width and height of the picture shown. It moves OFF1 and all after it on by
// dim1_size; padded(offset) is where a field below lies in such a frame.
constexpr size_t dim1 = 57, dim1_length = 61, dim1_width = 65, dim1_height = 69, dim1_size = 16;
constexpr size_t padded(size_t offset)
{
    return offset + dim1_size;
}
// VSS1, in frames from 4:2:0, in OFF1's place, then SIT1 (a chroma siting other than
// centred) after it: each a tag, a length of 1 and one byte; each moves OFF1 and all after
// it on by its size.
constexpr size_t vss1 = 57, vss1_size = 9, sit1 = vss1 + vss1_size, sit1_value = sit1 + 8,
                 sit1_size = 9;
// OFF1: its tag, its length (8 per slice), then per slice a 32-bit offset and size.
constexpr size_t off1 = 57, slice_table_length = 61, slice_table = 65, slice_entry = 8;
constexpr size_t slice_offset(size_t k)
{
    return slice_table + slice_entry * k;
}
constexpr size_t slice_size(size_t k)
{
    return slice_offset(k) + 4;
}
// EOH1 after the table, with the checksum of every byte before it; then the payload.
constexpr size_t eoh1(size_t slices)
{
    return slice_table + slice_entry * slices;
}
constexpr size_t header_checksum(size_t slices)
{
    return eoh1(slices) + 4;
}
constexpr size_t payload(size_t slices)
{
    return eoh1(slices) + 8;
}

} // namespace frame_layout

#endif
