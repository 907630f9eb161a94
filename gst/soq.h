// The program's container, as `sorvane encode` writes it and the library's container reader
// reads it:
//
// | Offset | Size   | Content                                              |
// |--------|--------|------------------------------------------------------|
// | 0      | 4      | magic "SOQ1"                                         |
// | 4      | 4      | length L of frame 1, unsigned 32-bit big-endian      |
// | 8      | L      | frame 1, starting with its own magic "SORVANE1"      |
// | ...    | 4 + L  | further records of the same form, back to back       |
//
// Nothing follows the last record; a file of the magic alone holds no frames.
#ifndef SORVANE_GST_SOQ_H
#define SORVANE_GST_SOQ_H

#include <cstddef>

#include "sorvane/container.h"

namespace sorvane_gst
{

constexpr char soq_magic[] = SORVANE_CONTAINER_MAGIC;
constexpr size_t soq_magic_size = SORVANE_CONTAINER_MAGIC_SIZE;
constexpr size_t soq_length_size = SORVANE_CONTAINER_LENGTH_SIZE;
constexpr char frame_magic[] = "SORVANE1";
constexpr size_t frame_magic_size = 8;

} // namespace sorvane_gst

#endif
