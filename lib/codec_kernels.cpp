#include "codec_kernels.h"

#include "c/codec.h"

namespace sorvane
{

namespace
{

// The portable set, as a constant expression, so that the table starts out as it before any
// constructor runs: the selection may fill the table from another one.
constexpr codec_kernel_table portable = {.reprice = c::reprice_precincts,
                                         .code_bits = c::code_bits,
                                         .pack_band = c::pack_band,
                                         .unpack_band = c::unpack_band,
                                         .output_fence = c::output_fence};

} // namespace

constinit const codec_kernel_table codec_kernels_c = portable;

constinit codec_kernel_table codec_kernels = portable;

} // namespace sorvane
