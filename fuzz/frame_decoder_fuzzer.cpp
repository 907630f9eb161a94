// The frame header probe, then strict reading and a full decode of arbitrary bytes into
// planes sized from the probe.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "sorvane/sorvane.h"

namespace
{

// Picks the format to decode into. The two RCT formats can come out packed, as planar GBR or
// unchanged, chosen by pick modulo 3; any other format is decoded as it is coded.
sorvane_format_format output_for(sorvane_format_format coded, uint8_t pick)
{
    if (coded == SORVANE_FMT_YCBCR10_RCT_444) {
        const sorvane_format_format choices[3] = {SORVANE_FMT_X2B10G10R10, SORVANE_FMT_GBRP10,
                                                  SORVANE_FMT_YCBCR10_RCT_444};
        return choices[pick % 3];
    }
    if (coded == SORVANE_FMT_YCBCR8_RCT_444) {
        const sorvane_format_format choices[3] = {SORVANE_FMT_X8R8G8B8, SORVANE_FMT_GBRP8,
                                                  SORVANE_FMT_YCBCR8_RCT_444};
        return choices[pick % 3];
    }
    return coded;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // A static initialiser runs once per process, so the log level is set on the first input only.
    static bool quiet = [] {
        sorvane_log_set_log_level(SORVANE_LOG_DUMMY);
        return true;
    }();
    (void)quiet;
    const std::vector<uint8_t> frame(data, data + size);
    sorvane_format_decoder_frame_params p;
    if (!sorvane_format_decoder_parse_header(&p, frame.data(), frame.size()))
        return 0;
    // Keep each run small; the dimension limits themselves are checked by the header reader.
    if (static_cast<uint64_t>(p.width) * p.height > (1u << 18))
        return 0;
    // The last input byte picks the output, so the choice varies without a separate parameter byte
    // ahead of the frame.
    const sorvane_format_format out = output_for(p.format, size ? data[size - 1] : 0);
    const unsigned planes = sorvane_format_to_components(out);
    // A zero from the lookup is replaced by four bytes per pixel; otherwise the strides and planes
    // would be empty.
    const unsigned bpp = sorvane_format_to_bpp(out) ? sorvane_format_to_bpp(out) : 4;
    const unsigned sub = sorvane_format_to_subsample(out);
    std::vector<uint8_t> store[3];
    uint8_t *dst[3] = {};
    size_t strides[3] = {};
    for (unsigned c = 0; c < planes; c++) {
        // Only the width of planes 1 and 2 is subsampled; every plane has the full height. A width
        // of 64 with sub 1 gives 32 samples per row.
        strides[c] = size_t{bpp} * (c ? p.width >> sub : p.width);
        store[c].resize(strides[c] * p.height);
        dst[c] = store[c].data();
    }
    // The second option cycles through 1, 2 and 3 with the input size.
    const sorvane_format_decoder_options o = {out, 1u + static_cast<unsigned>(size % 3)};
    sorvane_format_decoder_t dec = sorvane_format_decoder_new(&o);
    sorvane_format_decoder_process_frame(dec, frame.data(), frame.size(), dst, strides);
    sorvane_format_decoder_free(dec);
    return 0;
}
