// Datagram checks and the reordering window of rtp_recv, apart from its sockets and thread,
// so that they can be driven directly.
#ifndef SORVANE_CLI_RTP_WINDOW_H
#define SORVANE_CLI_RTP_WINDOW_H

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "rtp.h"

namespace cli::rtp
{

struct rtp_header {
    unsigned version = 0;
    bool padding = false;
    bool extension = false;
    unsigned csrc = 0;
    bool marker = false;
    unsigned payload_type = 0;
    uint16_t seq = 0;
    uint32_t timestamp = 0;
    uint32_t ssrc = 0;
    uint32_t csrcs[16] = {};
};

// Parses the fixed header and the CSRC list of the size bytes at *payload; on success moves
// *payload and *size past them. The caller has checked that the fixed header is there.
bool rtp_header_parse(rtp_header &h, const uint8_t **payload, size_t *size);

using rtp_sliding_window_push_cb = void (*)(const uint8_t *payload, size_t size, void *userdata);

// What became of the datagrams handled, for the summary at the end of reception.
struct recv_stats {
    uint64_t received = 0;
    uint64_t written = 0;
    // Sequence numbers skipped as lost; one that comes late after all is also written.
    uint64_t given_up = 0;
    uint64_t duplicates = 0;
    uint64_t invalid = 0;
};

struct rtp_payload {
    uint8_t *data = nullptr;
    uint16_t size = 0;
    uint16_t seq = 0;
};

// The reordering window. Entries are kept sorted by payload_cmp; every entry is at or ahead of
// next_seq, so the order never breaks across the wrap from 65535 to 0.
struct rtp_sliding_window {
    std::vector<uint8_t> storage;
    std::vector<rtp_payload> payloads;
    uint32_t num_payloads = 0;
    uint32_t cur_payloads = 0;
    // -1 until the first datagram is written, which waits, like any other, until the window
    // is full or reception ends.
    int32_t next_seq = -1;
    // Until then entries are sorted from half the sequence space behind the first arrival, so
    // that the lowest seen, in serial-number order, comes first.
    uint16_t start_base = 0;
    // Numbers written among the half of the sequence space just behind next_seq, so that a
    // repeated datagram is recognised after its first copy has gone out.
    std::bitset<65536> written;
    recv_stats stats;
};

using rtp_sliding_window_t = rtp_sliding_window;

std::unique_ptr<rtp_sliding_window_t> rtp_sliding_window_new(uint32_t payloads,
                                                             size_t max_payload_size);
void rtp_sliding_window_push(rtp_sliding_window_t &rtp, const uint8_t *payload, size_t size,
                             uint16_t seq, rtp_sliding_window_push_cb cb, void *userdata);
// At the end of reception, writes what is still waiting, in order, past any gaps.
void rtp_sliding_window_flush(rtp_sliding_window_t &rtp, rtp_sliding_window_push_cb cb,
                              void *userdata);

// The payloads released by the window collect in pending and go out in one write, so that a
// burst costs a write per batch of datagrams rather than one per datagram.
struct output {
    FILE *file = nullptr;
    bool failed = false;
    // Its reserved capacity bounds a batch: a payload that would not fit writes what is
    // pending first.
    std::vector<uint8_t> pending;
};

// The window's callback: adds the payload to out.pending.
void write_payload(const uint8_t *payload, size_t size, void *userdata);
// Writes what is pending in one call and empties it; false once a write has failed.
bool write_pending(output &out);
// Validates one datagram and hands its payload to the window.
void process_datagram(rtp_sliding_window_t &rtp, const uint8_t *data, size_t size, output &out);

} // namespace cli::rtp

#endif
