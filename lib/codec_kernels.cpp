#include "codec_kernels.h"

#include "c/codec.h"

namespace sorvane
{

constinit const codec_kernel_table codec_kernels_c = {c::reprice_precincts, c::pack_band,
                                                      c::unpack_band, c::output_fence};

constinit codec_kernel_table codec_kernels = codec_kernels_c;

} // namespace sorvane
