// The line decoder's bounded entry on arbitrary payloads, for a set of legal geometries.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "geometries.h"
#include "sorvane/sorvane.h"

namespace
{

// One decoder and one set of output planes per geometry, built once and reused by every input, so
// a run costs only the decode itself.
struct target {
    sorvane_decoder_t dec[num_line_geometries];
    std::vector<int16_t> planes[num_line_geometries][3];
    target()
    {
        sorvane_log_set_log_level(SORVANE_LOG_DUMMY);
        for (unsigned g = 0; g < num_line_geometries; g++) {
            const line_geometry &lg = line_geometries[g];
            const sorvane_decoder_options o = {lg.precinct};
            dec[g] =
                sorvane_decoder_new(lg.samples, lg.lines, lg.components, lg.num_components, &o);
            for (unsigned c = 0; c < lg.num_components; c++)
                planes[g][c].resize((lg.samples >> lg.components[c].decimation) * lg.lines);
        }
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static target t;
    if (size < 1)
        return 0;
    // Any byte is a valid choice: with eight geometries, 10 selects index 2.
    const unsigned g = data[0] % num_line_geometries;
    const line_geometry &lg = line_geometries[g];
    int16_t *rows[3];
    size_t strides[3];
    for (unsigned c = 0; c < lg.num_components; c++) {
        rows[c] = t.planes[g][c].data();
        // Strides are in bytes, hence the 2 for int16_t, while the planes were sized in samples.
        // Both must use the same decimation.
        strides[c] = (lg.samples >> lg.components[c].decimation) * 2;
    }
    // A copy sized exactly, so any read past the payload is caught.
    std::vector<uint8_t> payload(data + 1, data + size);
    const size_t used =
        sorvane_decoder_process_bounded(t.dec[g], payload.data(), payload.size(), rows, strides);
    // The bounded entry must not report more bytes used than it was given; trapping makes the
    // fuzzer record the input.
    if (used > payload.size())
        __builtin_trap();
    return 0;
}
