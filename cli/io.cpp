#include "io.h"

namespace cli
{

FILE *open_input(const std::string &path)
{
    return path == "-" ? stdin : std::fopen(path.c_str(), "rb");
}

FILE *open_output(const std::string &path)
{
    return path == "-" ? stdout : std::fopen(path.c_str(), "wb");
}

bool close_stream(FILE *f)
{
    if (!f)
        return true;
    if (f == stdin)
        return true;
    if (f == stdout)
        return std::fflush(f) == 0 && !std::ferror(f);
    const bool ok = !std::ferror(f);
    return std::fclose(f) == 0 && ok;
}

size_t read_full(FILE *f, void *data, size_t n)
{
    size_t got = 0;
    while (got < n) {
        const size_t r = std::fread(static_cast<uint8_t *>(data) + got, 1, n - got, f);
        if (r == 0)
            break;
        got += r;
    }
    return got;
}

bool write_all(FILE *f, const void *data, size_t n)
{
    return std::fwrite(data, 1, n, f) == n;
}

bool raw_layout_of(sorvane_format_format format, uint32_t width, uint32_t height,
                   raw_layout *layout)
{
    raw_layout l;
    l.bpp = sorvane_format_to_bpp(format);
    l.subsample = sorvane_format_to_subsample(format);
    if (l.bpp == 0 || sorvane_format_to_components(format) != 3)
        return false;
    l.luma_stride = static_cast<size_t>(l.bpp) * width;
    l.chroma_stride = static_cast<size_t>(l.bpp) * (width >> l.subsample);
    size_t luma;
    if (__builtin_mul_overflow(l.luma_stride, static_cast<size_t>(height), &luma) ||
        luma > (SIZE_MAX / 4))
        return false;
    l.luma_size = luma;
    l.chroma_size = luma >> l.subsample;
    l.frame_size = l.luma_size + 2 * l.chroma_size;
    *layout = l;
    return true;
}

} // namespace cli
