// Files, standard streams and the raw planar layout shared by the video subcommands.
#ifndef SORVANE_CLI_IO_H
#define SORVANE_CLI_IO_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "sorvane/sorvane_format_common.h"

namespace cli
{

// "-" is standard input or output; such streams are never closed.
FILE *open_input(const std::string &path);
FILE *open_output(const std::string &path);
// Closes a file (not a standard stream); false when buffered data could not be written.
bool close_stream(FILE *f);

// Reads until n bytes or the end of input; the count read.
size_t read_full(FILE *f, void *data, size_t n);
bool write_all(FILE *f, const void *data, size_t n);

// A raw frame: planes back to back, luma (or G) first, 2-byte samples little-endian.
struct raw_layout {
    unsigned bpp = 0, subsample = 0;
    size_t luma_stride = 0, chroma_stride = 0;
    size_t luma_size = 0, chroma_size = 0, frame_size = 0;
};

// False for a format without a planar layout or a size that does not fit in memory.
bool raw_layout_of(sorvane_format_format format, uint32_t width, uint32_t height,
                   raw_layout *layout);

} // namespace cli

#endif
