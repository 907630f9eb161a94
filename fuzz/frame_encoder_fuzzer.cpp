// The frame encoder's creation with arbitrary parameters and tunings; every geometry it
// accepts codes one small picture, which the frame decoder must read back whole.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "encoder_params.h"
#include "sorvane/sorvane.h"

namespace
{

// Keeps each run short; larger pictures are created and freed but not coded.
constexpr uint64_t max_coded_samples = 1u << 16;
// Thread counts beyond the slices are clamped; this keeps runs from starting hundreds.
constexpr uint32_t max_threads = 8;

[[noreturn]] void fail()
{
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool quiet = [] {
        sorvane_log_set_log_level(SORVANE_LOG_DUMMY);
        return true;
    }();
    (void)quiet;
    encoder_case c;
    if (!read_encoder_case(data, size, c))
        return 0;
    c.opts.threads %= max_threads + 1;
    sorvane_format_encoder_t enc = sorvane_format_encoder_new(&c.opts);
    if (!enc)
        return 0;
    const sorvane_format_format format = c.opts.format;
    const unsigned w = c.opts.width, h = c.opts.height;
    if (uint64_t{w} * h > max_coded_samples) {
        sorvane_format_encoder_free(enc);
        return 0;
    }
    // A tuning holds a transform of the whole picture, so it is tried on coded sizes only.
    sorvane_format_encoder_tuning tuning = {};
    const uint32_t tune = c.tuning == 2 ? 1u : c.tuning;
    std::memcpy(&tuning.tune, &tune, sizeof(tune));
    tuning.fixed_slice_budgets = c.tuning == 2;
    const bool known = tune <= 1;
    if (sorvane_format_encoder_set_tuning(enc, &tuning) != known)
        fail();

    // The caller's planes, filled with the input's bytes within the layout's bit depth.
    const unsigned planes = sorvane_format_to_components(format);
    const unsigned bpp = sorvane_format_to_bpp(format) ? sorvane_format_to_bpp(format) : 4;
    const unsigned sub = sorvane_format_to_subsample(format);
    const unsigned bits = sorvane_format_to_bits(format);
    std::vector<uint8_t> src[3];
    const uint8_t *src_rows[3] = {};
    uint8_t *dst_rows[3] = {};
    size_t strides[3] = {};
    std::vector<uint8_t> dst[3];
    for (unsigned p = 0; p < planes; p++) {
        strides[p] = size_t{bpp} * (p ? (w + (1u << sub) - 1) >> sub : w);
        src[p].resize(strides[p] * h);
        for (size_t i = 0; i < src[p].size(); i++)
            src[p][i] = c.pixel_bytes ? c.pixels[(i + p) % c.pixel_bytes] : 0;
        if (bpp == 2)
            for (size_t i = 1; i < src[p].size(); i += 2)
                src[p][i] &= static_cast<uint8_t>((1u << (bits - 8)) - 1);
        dst[p].resize(src[p].size());
        src_rows[p] = src[p].data();
        dst_rows[p] = dst[p].data();
    }

    const uint64_t raw = uint64_t{w} * h * (bpp == 4 ? 4 : 3 * bpp);
    const size_t budget = static_cast<size_t>(raw * c.budget_4096ths / 4096 + 64 + 8 * h);
    std::vector<uint8_t> frame(budget);
    const size_t length =
        sorvane_format_encoder_process_frame(enc, src_rows, strides, frame.data(), frame.size());
    sorvane_format_encoder_free(enc);
    if (length == 0)
        return 0;
    if (length > frame.size())
        fail();

    // A frame the encoder calls done is whole: its header reads back and no slice is damaged.
    sorvane_format_decoder_frame_params params;
    if (!sorvane_format_decoder_parse_header(&params, frame.data(), length) || params.width != w ||
        params.height != h)
        fail();
    const sorvane_format_decoder_options o = {format, 1u + c.opts.threads % 3};
    sorvane_format_decoder_t dec = sorvane_format_decoder_new(&o);
    if (!dec)
        fail();
    const bool decoded =
        sorvane_format_decoder_process_frame(dec, frame.data(), length, dst_rows, strides);
    const unsigned damaged = sorvane_format_decoder_damaged_slices(dec);
    sorvane_format_decoder_free(dec);
    if (!decoded || damaged != 0)
        fail();
    return 0;
}
