// The frame encoder target's input: its creation parameters, the budget and the pixels.
//
// | bytes    | field                                                        |
// |----------|--------------------------------------------------------------|
// | 1        | format (any value, so that unknown ones are tried too)       |
// | varint × 8 | width, height, precinct, levels, slice height, filter, threads, q |
// | 1        | rate control (0, 1, or the byte itself)                       |
// | 2        | budget, in 1/4096 of the raw frame (little-endian)            |
// | 1        | tuning: 0 default, 1 psnr, 2 psnr with fixed slice budgets, else the byte |
// | rest     | pixel bytes, repeated over the source planes                  |
//
// A varint is one byte below 0xF0, or 0xF0 and four bytes little-endian, so small values are
// cheap and any 32-bit value can be reached.
#ifndef SORVANE_FUZZ_ENCODER_PARAMS_H
#define SORVANE_FUZZ_ENCODER_PARAMS_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "sorvane/sorvane_format_encoder.h"

struct encoder_case {
    sorvane_format_encoder_options opts;
    uint8_t tuning;
    uint32_t budget_4096ths;
    const uint8_t *pixels;
    size_t pixel_bytes;
};

class param_reader
{
  public:
    param_reader(const uint8_t *data, size_t size) : at_(data), end_(data + size) {}
    bool byte(uint8_t &v)
    {
        if (at_ == end_)
            return false;
        v = *at_++;
        return true;
    }
    bool varint(uint32_t &v)
    {
        uint8_t b;
        if (!byte(b))
            return false;
        if (b < 0xF0) {
            v = b;
            return true;
        }
        if (end_ - at_ < 4)
            return false;
        v = static_cast<uint32_t>(at_[0] | at_[1] << 8 | at_[2] << 16) | uint32_t{at_[3]} << 24;
        at_ += 4;
        return true;
    }
    const uint8_t *rest(size_t &n) const
    {
        n = static_cast<size_t>(end_ - at_);
        return at_;
    }

  private:
    const uint8_t *at_, *end_;
};

inline bool read_encoder_case(const uint8_t *data, size_t size, encoder_case &c)
{
    param_reader r(data, size);
    std::memset(&c, 0, sizeof(c));
    sorvane_format_encoder_options &o = c.opts;
    uint8_t format, rate, lo, hi;
    uint32_t format_value;
    if (!r.byte(format) || !r.varint(o.width) || !r.varint(o.height) ||
        !r.varint(o.precinct_samples) || !r.varint(o.decomposition_levels) ||
        !r.varint(o.slice_height) || !r.varint(o.filter) || !r.varint(o.threads) ||
        !r.varint(o.q) || !r.byte(rate) || !r.byte(lo) || !r.byte(hi) || !r.byte(c.tuning))
        return false;
    format_value = format;
    std::memcpy(&o.format, &format_value, sizeof(o.format));
    o.rate_control = rate == 0   ? SORVANE_ENCODER_RATE_ALLOCATION_CBR
                     : rate == 1 ? SORVANE_ENCODER_RATE_ALLOCATION_MINIMUM_QUANT
                                 : static_cast<sorvane_encoder_rate_allocation_style>(rate);
    c.budget_4096ths = static_cast<uint32_t>(lo | hi << 8);
    c.pixels = r.rest(c.pixel_bytes);
    return true;
}

inline void put_varint(std::vector<uint8_t> &out, uint32_t v)
{
    if (v < 0xF0) {
        out.push_back(static_cast<uint8_t>(v));
        return;
    }
    out.push_back(0xF0);
    for (int i = 0; i < 4; i++)
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// The input that read_encoder_case turns back into these parameters.
inline std::vector<uint8_t> write_encoder_case(const sorvane_format_encoder_options &o,
                                               uint32_t budget_4096ths, uint8_t tuning,
                                               const std::vector<uint8_t> &pixels)
{
    std::vector<uint8_t> out;
    out.push_back(static_cast<uint8_t>(o.format));
    for (uint32_t v : {o.width, o.height, o.precinct_samples, o.decomposition_levels,
                       o.slice_height, o.filter, o.threads, o.q})
        put_varint(out, v);
    out.push_back(static_cast<uint8_t>(o.rate_control));
    out.push_back(static_cast<uint8_t>(budget_4096ths));
    out.push_back(static_cast<uint8_t>(budget_4096ths >> 8));
    out.push_back(tuning);
    out.insert(out.end(), pixels.begin(), pixels.end());
    return out;
}

#endif
