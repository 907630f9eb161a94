// Datagram checks and the reordering window of rtp_recv, apart from its sockets and thread.
#include "rtp_window.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "sorvane/log.h"

namespace cli::rtp
{

namespace
{

uint32_t read32(const uint8_t *p)
{
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

} // namespace

bool rtp_header_parse(rtp_header &h, const uint8_t **payload, size_t *size)
{
    const uint8_t *p = *payload;
    h.version = p[0] >> 6;
    h.padding = p[0] & 0x20;
    h.extension = p[0] & 0x10;
    h.csrc = p[0] & 0x0f;
    h.marker = p[1] & 0x80;
    h.payload_type = p[1] & 0x7f;
    h.seq = static_cast<uint16_t>((p[2] << 8) | p[3]);
    h.timestamp = read32(p + 4);
    h.ssrc = read32(p + 8);
    const size_t header_len = header_size + 4 * size_t{h.csrc};
    if (*size < header_len)
        return false;
    for (unsigned i = 0; i < h.csrc; i++)
        h.csrcs[i] = read32(p + header_size + 4 * i);
    *payload = p + header_len;
    *size -= header_len;
    return true;
}

std::unique_ptr<rtp_sliding_window_t> rtp_sliding_window_new(uint32_t payloads,
                                                             size_t max_payload_size)
{
    try {
        auto rtp = std::make_unique<rtp_sliding_window_t>();
        rtp->storage.resize(size_t{payloads} * max_payload_size);
        rtp->payloads.resize(payloads);
        for (uint32_t i = 0; i < payloads; i++)
            rtp->payloads[i].data = rtp->storage.data() + size_t{i} * max_payload_size;
        rtp->num_payloads = payloads;
        return rtp;
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

// How far seq lies ahead of the next number to be written, in 16-bit modular order.
uint16_t seq_ahead(uint16_t seq, int32_t next_seq)
{
    return static_cast<uint16_t>(seq - static_cast<uint16_t>(next_seq));
}

// Sort order of window entries: nearest to base first. Unlike plain subtraction this is a
// strict order however the numbers are spread, and it agrees with the sequence order across
// the wrap.
int payload_cmp(const rtp_payload &a, const rtp_payload &b, uint16_t base)
{
    return int{seq_ahead(a.seq, base)} - int{seq_ahead(b.seq, base)};
}

uint16_t order_base(const rtp_sliding_window_t &rtp)
{
    return rtp.next_seq == -1 ? rtp.start_base : static_cast<uint16_t>(rtp.next_seq);
}

// Moves next_seq forward to seq; the numbers passing out of the remembered half are forgotten.
void advance_to(rtp_sliding_window_t &rtp, uint16_t seq)
{
    while (rtp.next_seq != seq) {
        rtp.written.reset((rtp.next_seq + 0x8000) & 0xffff);
        rtp.next_seq = (rtp.next_seq + 1) & 0xffff;
    }
}

// Hands out the run of entries that starts at next_seq; the number of entries written.
uint32_t deliver(rtp_sliding_window_t &rtp, rtp_sliding_window_push_cb cb, void *userdata)
{
    uint32_t n = 0;
    while (n < rtp.cur_payloads && rtp.payloads[n].seq == rtp.next_seq) {
        const rtp_payload &p = rtp.payloads[n];
        cb(p.data, p.size, userdata);
        rtp.stats.written++;
        rtp.written.set(p.seq);
        advance_to(rtp, static_cast<uint16_t>((p.seq + 1) & 0xffff));
        n++;
    }
    // The written entries' buffers go behind the waiting ones, so none is lost.
    std::rotate(rtp.payloads.begin(), rtp.payloads.begin() + n,
                rtp.payloads.begin() + rtp.cur_payloads);
    rtp.cur_payloads -= n;
    return n;
}

// Gives up on the missing next_seq and writes from the first waiting entry on.
void drop_to_first(rtp_sliding_window_t &rtp, rtp_sliding_window_push_cb cb, void *userdata)
{
    const uint16_t first = rtp.payloads[0].seq;
    sorvane_log_printf(SORVANE_LOG_WARN, "RTP: Dropped packet SEQ: %d, incrementing to: %d.\n",
                       static_cast<int>(rtp.next_seq), static_cast<int>(first));
    rtp.stats.given_up += seq_ahead(first, rtp.next_seq);
    advance_to(rtp, first);
    deliver(rtp, cb, userdata);
}

// Starts the stream at the lowest datagram waiting.
void start(rtp_sliding_window_t &rtp, rtp_sliding_window_push_cb cb, void *userdata)
{
    rtp.next_seq = rtp.payloads[0].seq;
    deliver(rtp, cb, userdata);
}

void rtp_sliding_window_push(rtp_sliding_window_t &rtp, const uint8_t *payload, size_t size,
                             uint16_t seq, rtp_sliding_window_push_cb cb, void *userdata)
{
    if (rtp.next_seq == -1) {
        if (rtp.cur_payloads == 0)
            rtp.start_base = static_cast<uint16_t>(seq + 0x8000);
    } else if (seq_ahead(seq, rtp.next_seq) & 0x8000) {
        // Behind next_seq: a copy of one already written, or one whose gap was given up on,
        // which goes out at once.
        if (rtp.written.test(seq)) {
            sorvane_log_printf(SORVANE_LOG_WARN, "RTP: Duplicate packet SEQ: %d, dropped.\n", seq);
            rtp.stats.duplicates++;
            return;
        }
        cb(payload, size, userdata);
        rtp.stats.written++;
        rtp.written.set(seq);
        return;
    }
    const auto used = rtp.payloads.begin() + rtp.cur_payloads;
    rtp_payload incoming;
    incoming.seq = seq;
    const auto at =
        std::lower_bound(rtp.payloads.begin(), used, incoming,
                         [base = order_base(rtp)](const rtp_payload &a, const rtp_payload &b) {
                             return payload_cmp(a, b, base) < 0;
                         });
    if (at != used && at->seq == seq) {
        sorvane_log_printf(SORVANE_LOG_WARN, "RTP: Duplicate packet SEQ: %d, dropped.\n", seq);
        rtp.stats.duplicates++;
        return;
    }
    rtp_payload &slot = *used; // free entry, its buffer unused
    std::memcpy(slot.data, payload, size);
    slot.size = static_cast<uint16_t>(size);
    slot.seq = seq;
    std::rotate(at, used, used + 1);
    rtp.cur_payloads++;

    if (rtp.next_seq == -1) {
        // Full: one still to come before the lowest waiting would be later than the window
        // allows, so the stream starts there.
        if (rtp.cur_payloads == rtp.num_payloads)
            start(rtp, cb, userdata);
    } else if (deliver(rtp, cb, userdata) == 0 && rtp.cur_payloads == rtp.num_payloads)
        drop_to_first(rtp, cb, userdata);
}

void rtp_sliding_window_flush(rtp_sliding_window_t &rtp, rtp_sliding_window_push_cb cb,
                              void *userdata)
{
    if (rtp.next_seq == -1 && rtp.cur_payloads > 0)
        start(rtp, cb, userdata);
    while (rtp.cur_payloads > 0)
        drop_to_first(rtp, cb, userdata);
}

void write_payload(const uint8_t *payload, size_t size, void *userdata)
{
    output &out = *static_cast<output *>(userdata);
    if (out.pending.size() + size > out.pending.capacity())
        write_pending(out);
    if (!out.failed)
        out.pending.insert(out.pending.end(), payload, payload + size);
}

bool write_pending(output &out)
{
    if (!out.failed && !out.pending.empty() &&
        std::fwrite(out.pending.data(), 1, out.pending.size(), out.file) != out.pending.size())
        out.failed = true;
    out.pending.clear();
    return !out.failed;
}

namespace
{

// Checks one datagram and pushes its payload; false after logging why it was dropped.
bool push_datagram(rtp_sliding_window_t &rtp, const uint8_t *data, size_t size, output &out)
{
    if (size > datagram_size) {
        sorvane_log_printf(SORVANE_LOG_ERROR, "RTP: packet too large.\n");
        return false;
    }
    if (size < header_size) {
        sorvane_log_printf(SORVANE_LOG_ERROR, "RTP: packet too small.\n");
        return false;
    }
    rtp_header h;
    const uint8_t *payload = data;
    if (!rtp_header_parse(h, &payload, &size)) {
        sorvane_log_printf(SORVANE_LOG_ERROR, "RTP: failed to parse header.\n");
        return false;
    }
    if (h.version != version) {
        sorvane_log_printf(SORVANE_LOG_ERROR, "RTP: invalid version.\n");
        return false;
    }
    if (h.payload_type != payload_type_mp2t) {
        sorvane_log_printf(SORVANE_LOG_ERROR, "RTP: wrong payload type.\n");
        return false;
    }
    if (h.padding || h.extension || h.marker) {
        sorvane_log_printf(SORVANE_LOG_ERROR, "RTP: padding/extension/marker used.\n");
        return false;
    }
    if (size % ts_packet_size != 0) {
        sorvane_log_printf(SORVANE_LOG_ERROR, "RTP: TS packet size must be %d.\n",
                           static_cast<int>(ts_packet_size));
        return false;
    }
    const size_t packets = size / ts_packet_size;
    if (packets != 1 && packets != 4 && packets != 7) {
        sorvane_log_printf(SORVANE_LOG_ERROR, "RTP: only 1, 4, 7 TS packets allowed in SMPTE.\n");
        return false;
    }
    rtp_sliding_window_push(rtp, payload, size, h.seq, write_payload, &out);
    return true;
}

} // namespace

void process_datagram(rtp_sliding_window_t &rtp, const uint8_t *data, size_t size, output &out)
{
    rtp.stats.received++;
    if (!push_datagram(rtp, data, size, out))
        rtp.stats.invalid++;
}

} // namespace cli::rtp
