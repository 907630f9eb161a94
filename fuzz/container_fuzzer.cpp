// The decode command's container loop on arbitrary files.
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "../cli/decode.h"
#include "sorvane/log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static FILE *sink = [] {
        sorvane_log_set_log_level(SORVANE_LOG_DUMMY);
        return std::fopen("/dev/null", "wb");
    }();
    if (size == 0)
        return 0;
    FILE *in = fmemopen(const_cast<uint8_t *>(data), size, "rb");
    if (!in)
        return 0;
    // Inputs of odd length are written as y4m, so both outputs meet damaged streams.
    cli::decode_stream(in, sink, 2, true, size % 2 == 1);
    std::fclose(in);
    return 0;
}
