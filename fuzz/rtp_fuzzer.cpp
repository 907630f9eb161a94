// RTP datagram checks and the reordering window on arbitrary datagram sequences: the input
// is a window size byte, then datagrams, each after a 2-byte big-endian length.
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "../cli/rtp_window.h"
#include "sorvane/log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static FILE *sink = [] {
        sorvane_log_set_log_level(SORVANE_LOG_DUMMY);
        return std::fopen("/dev/null", "wb");
    }();
    if (size < 1)
        return 0;
    auto window = cli::rtp::rtp_sliding_window_new(1u + data[0] % 64, cli::rtp::datagram_size);
    cli::rtp::output out;
    out.file = sink;
    size_t at = 1;
    while (at + 2 <= size) {
        const size_t len = static_cast<size_t>(data[at] << 8 | data[at + 1]);
        at += 2;
        const size_t n = len < size - at ? len : size - at;
        cli::rtp::process_datagram(*window, data + at, n, out);
        at += n;
    }
    cli::rtp::rtp_sliding_window_flush(*window, cli::rtp::write_payload, &out);
    return 0;
}
