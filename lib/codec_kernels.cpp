#include "codec_kernels.h"

#include "c/codec.h"

namespace sorvane
{

constinit const codec_kernel_table codec_kernels_c = {.reprice = c::reprice_precincts,
                                                      .code_bits = c::code_bits,
                                                      .pack_band = c::pack_band,
                                                      .unpack_band = c::unpack_band,
                                                      .output_fence = c::output_fence};

constinit codec_kernel_table codec_kernels = codec_kernels_c;

} // namespace sorvane
