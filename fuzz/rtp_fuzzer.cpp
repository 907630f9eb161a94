// RTP datagram checks and the reordering window on arbitrary datagram sequences: the input
// is a window size byte, then datagrams, each after a 2-byte big-endian length. The sequence
// numbers of the datagrams, folded to within a quarter of the sequence space of the first so
// that serial-number order is a total order on them, then drive a window directly, and what
// it writes is checked against that order.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "../cli/rtp_window.h"
#include "sorvane/log.h"

namespace
{

using namespace cli::rtp;

void check(bool ok)
{
    if (!ok)
        std::abort();
}

struct arrival {
    int32_t offset;  // from the first arrival, in sequence order
    bool first_copy; // no earlier arrival had its number
    bool written;
};

// What the window wrote during one push or flush, as arrival indices; each payload is its
// arrival index.
struct recorder {
    std::vector<arrival> arrivals;
    std::vector<uint32_t> call;
};

void record(const uint8_t *payload, size_t size, void *userdata)
{
    recorder &r = *static_cast<recorder *>(userdata);
    uint32_t index = 0;
    check(size == sizeof(index));
    std::memcpy(&index, payload, sizeof(index));
    check(index < r.arrivals.size());
    r.call.push_back(index);
}

// The order the window must keep, across its pushes and the final flush.
struct order_checker {
    uint32_t delay;
    recorder r;
    size_t distinct = 0;
    size_t writes = 0;
    int32_t lowest = INT32_MAX;
    int32_t last = INT32_MIN; // offset of the latest datagram written in order

    // pushed: the arrival just pushed, or -1 for the flush.
    void after_call(int64_t pushed)
    {
        const std::vector<uint32_t> &c = r.call;
        for (size_t i = 0; i < c.size(); i++) {
            arrival &a = r.arrivals[c[i]];
            // Exactly once, and never a copy.
            check(a.first_copy && !a.written);
            a.written = true;
            if (i > 0)
                check(r.arrivals[c[i - 1]].offset < a.offset);
        }
        if (writes == 0 && pushed >= 0) {
            // The first datagrams wait until the window is full.
            check(c.empty() == (distinct < delay));
        }
        if (writes == 0 && !c.empty())
            check(r.arrivals[c.front()].offset == lowest);
        const bool late = c.size() == 1 && static_cast<int64_t>(c.front()) == pushed &&
                          r.arrivals[c.front()].offset < last;
        if (!c.empty() && !late) {
            check(r.arrivals[c.front()].offset > last);
            last = r.arrivals[c.back()].offset;
        }
        writes += c.size();
        // No datagram is held back by more than delay - 1 later ones.
        check(distinct - writes < delay);
        r.call.clear();
    }
};

int32_t fold(int32_t d)
{
    if (d > 16383)
        return d - 16384;
    if (d < -16384)
        return d + 16384;
    return d;
}

void check_order(uint32_t delay, const std::vector<uint16_t> &seqs)
{
    auto window = rtp_sliding_window_new(delay, sizeof(uint32_t));
    order_checker oc{delay, {}};
    std::vector<bool> seen(65536);
    for (const uint16_t raw : seqs) {
        const int32_t offset = fold(static_cast<int16_t>(raw - seqs[0]));
        const uint16_t seq = static_cast<uint16_t>(seqs[0] + offset);
        const uint32_t index = static_cast<uint32_t>(oc.r.arrivals.size());
        oc.r.arrivals.push_back({offset, !seen[seq], false});
        if (!seen[seq]) {
            seen[seq] = true;
            oc.distinct++;
            oc.lowest = std::min(oc.lowest, offset);
        }
        uint8_t payload[sizeof(index)];
        std::memcpy(payload, &index, sizeof(index));
        rtp_sliding_window_push(*window, payload, sizeof(payload), seq, record, &oc.r);
        oc.after_call(index);
    }
    rtp_sliding_window_flush(*window, record, &oc.r);
    oc.after_call(-1);
    // Nothing lost: every number that arrived is written.
    check(oc.writes == oc.distinct);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static FILE *sink = [] {
        sorvane_log_set_log_level(SORVANE_LOG_DUMMY);
        return std::fopen("/dev/null", "wb");
    }();
    if (size < 1)
        return 0;
    const uint32_t delay = 1u + data[0] % 64;
    auto window = rtp_sliding_window_new(delay, datagram_size);
    output out;
    out.file = sink;
    std::vector<uint16_t> seqs;
    size_t at = 1;
    while (at + 2 <= size) {
        const size_t len = static_cast<size_t>(data[at] << 8 | data[at + 1]);
        at += 2;
        const size_t n = len < size - at ? len : size - at;
        process_datagram(*window, data + at, n, out);
        if (n >= 4)
            seqs.push_back(static_cast<uint16_t>(data[at + 2] << 8 | data[at + 3]));
        at += n;
    }
    rtp_sliding_window_flush(*window, write_payload, &out);
    if (!seqs.empty())
        check_order(delay, seqs);
    return 0;
}
