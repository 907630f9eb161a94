#include "sorvane/pack.h"

#include <array>
#include <cstring>

#include "c/pack.h"
#include "codec_kernels.h"
#include "pack_internal.h"
#include "sorvane/simd.h"

namespace
{

constexpr std::array<uint64_t, 256> make_unpack_lut()
{
    std::array<uint64_t, 256> lut{};
    for (unsigned v = 0; v < 256; v++)
        for (unsigned k = 0; k < 8; k++)
            lut[v] |= static_cast<uint64_t>((v >> k) & 1u) << (8 * k);
    return lut;
}

constexpr std::array<uint64_t, 256> unpack_lut_values = make_unpack_lut();

enum class run_kind { pack16, group8, group4, group2, none };

run_kind pack_kind(uint32_t samples)
{
    if (samples >= 16 && samples % 16 == 0)
        return run_kind::pack16;
    if (samples == 8)
        return run_kind::group8;
    if (samples == 4)
        return run_kind::group4;
    if (samples == 2)
        return run_kind::group2;
    return run_kind::none;
}

run_kind unpack_kind(uint32_t samples)
{
    if (samples >= 8 && samples % 8 == 0)
        return run_kind::group8;
    if (samples == 4)
        return run_kind::group4;
    if (samples == 2)
        return run_kind::group2;
    return run_kind::none;
}

// Reads bit pos, failing once it lies beyond avail bytes.
inline bool get_bit(const uint8_t *in, size_t avail, uint64_t pos, unsigned *bit)
{
    if ((pos >> 3) >= avail)
        return false;
    *bit = (in[pos >> 3] >> (pos & 7)) & 1u;
    return true;
}

inline void store_le32(uint8_t *p, uint32_t v)
{
    for (int k = 0; k < 4; k++)
        p[k] = static_cast<uint8_t>(v >> (8 * k));
}

// The count precincts of one run of width b (1 to 16), one kernel call each.
const uint8_t *unpack_run(int16_t *out, const uint8_t *in, uint32_t samples, uint32_t count,
                          unsigned b, run_kind kind)
{
    switch (kind) {
    case run_kind::group8: {
        const auto kernel = sorvane_simd.unpack8[b - 1];
        for (uint32_t k = 0; k < count; k++)
            in = kernel(out + static_cast<size_t>(k) * samples, in, samples, sorvane_unpack_lut);
        return in;
    }
    case run_kind::group4: {
        const auto kernel = sorvane_simd.unpack4[b - 1];
        for (uint32_t k = 0; k < count; k++)
            in = kernel(out + 4 * static_cast<size_t>(k), in, sorvane_unpack_lut);
        return in;
    }
    default:
        for (uint32_t k = 0; k < count; k++)
            in = sorvane::c::unpack_group2(out + 2 * static_cast<size_t>(k), in, b);
        return in;
    }
}

// The code from width last to width cur, both up to 16 (every width the encoder makes):
// its bits, first bit lowest, and their count.
struct unary_code {
    uint32_t word;
    uint32_t bits;
};

constexpr unsigned table_widths = 17;

constexpr std::array<unary_code, table_widths * table_widths> make_unary_codes()
{
    std::array<unary_code, table_widths * table_widths> t{};
    for (unsigned last = 0; last < table_widths; last++)
        for (unsigned cur = 0; cur < table_widths; cur++) {
            const unsigned ones = cur > last ? cur - last : last - cur;
            const unsigned sign = last != 0 && ones != 0 ? 1 : 0;
            t[last * table_widths + cur] = {
                ((1u << ones) - 1) | (unsigned{sign && cur < last} << (ones + 1)), ones + 1 + sign};
        }
    return t;
}

constexpr auto unary_codes = make_unary_codes();

inline unsigned table_width(uint8_t v)
{
    return v > sorvane::max_pack_width ? 0u : unsigned{v};
}

// Bit k set where precinct k of the count (up to 64) at w starts a run of one table width:
// found without branches, as their places follow no pattern.
inline uint64_t run_starts(const uint8_t *w, uint32_t count)
{
    uint64_t starts = 1;
    for (uint32_t k = 1; k < count; k++)
        starts |= uint64_t{table_width(w[k]) != table_width(w[k - 1])} << k;
    return starts;
}

// Calls f(i, j, b) for each run [i, j) of the count precincts at w whose runs start at the
// set bits of starts, b the run's table width.
template <class F> void for_each_run(const uint8_t *w, uint32_t count, uint64_t starts, F f)
{
    while (starts) {
        const uint32_t i = static_cast<uint32_t>(__builtin_ctzll(starts));
        starts &= starts - 1;
        const uint32_t j = starts ? static_cast<uint32_t>(__builtin_ctzll(starts)) : count;
        f(i, j, table_width(w[i]));
    }
}

// Neighbours of the same width are one run: zeros are filled at once, a run of groups of 8
// is one kernel call (while its samples fit 32 bits: whole_runs), and the precincts of
// other runs share one kernel. Walks the count (up to 64) precincts at w whose runs start
// at the set bits of starts.
const uint8_t *unpack_chunk(int16_t *output, const uint8_t *in, uint32_t samples, const uint8_t *w,
                            uint32_t count, uint64_t starts, run_kind kind, bool whole_runs)
{
    for_each_run(w, count, starts, [&](uint32_t i, uint32_t j, unsigned b) {
        int16_t *out = output + static_cast<size_t>(i) * samples;
        // A width outside the kernel tables cannot be decoded; it reads as zeros.
        if (b == 0)
            std::memset(out, 0, size_t{j - i} * samples * sizeof(int16_t));
        else if (whole_runs)
            in = sorvane_simd.unpack8[b - 1](out, in, (j - i) * samples, sorvane_unpack_lut);
        else
            in = unpack_run(out, in, samples, j - i, b, kind);
    });
    return in;
}

inline bool whole_runs_for(run_kind kind, uint32_t samples)
{
    return kind == run_kind::group8 && uint64_t{samples} * 64 <= UINT32_MAX;
}

} // namespace

extern "C" {

const uint64_t sorvane_unpack_lut[256] = {
#define LUT(i) unpack_lut_values[i]
#define LUT4(i) LUT(i), LUT(i + 1), LUT(i + 2), LUT(i + 3)
#define LUT16(i) LUT4(i), LUT4(i + 4), LUT4(i + 8), LUT4(i + 12)
#define LUT64(i) LUT16(i), LUT16(i + 16), LUT16(i + 32), LUT16(i + 48)
    LUT64(0), LUT64(64), LUT64(128), LUT64(192)
#undef LUT64
#undef LUT16
#undef LUT4
#undef LUT
};

SORVANE_API uint64_t sorvane_pack_predictive_unary(uint8_t *output, const uint8_t *input,
                                                   uint32_t samples)
{
    // Code words gather in a register whose low four bytes go to a staging area after every
    // code, the area advancing only past whole ones: no branch on where the bytes fall, which
    // follows no pattern, and no store past the codes in the output. Only the final partial
    // byte is merged, so the bits after the last one written keep their old contents.
    constexpr unsigned stage_bytes = 256;
    uint8_t stage[stage_bytes + 4];
    unsigned at = 0;
    uint8_t *out = output;
    uint64_t acc = 0;
    // count stays below 32 between codes; put takes up to 32 bits.
    unsigned count = 0;
    const auto put = [&](uint64_t word, unsigned n) {
        acc |= word << count;
        count += n;
        store_le32(stage + at, static_cast<uint32_t>(acc));
        const unsigned full = count & 32;
        at += full / 8;
        acc >>= full;
        count -= full;
        if (at == stage_bytes) {
            std::memcpy(out, stage, stage_bytes);
            out += stage_bytes;
            at = 0;
        }
    };
    unsigned last = 0;
    for (uint32_t i = 0; i < samples; i++) {
        const unsigned cur = input[i];
        if (cur < table_widths && last < table_widths) {
            const unary_code code = unary_codes[last * table_widths + cur];
            put(code.word, code.bits);
            last = cur;
            continue;
        }
        const unsigned ones = cur > last ? cur - last : last - cur;
        uint64_t word;
        unsigned n;
        if (ones <= 30) {
            // The ones, their terminating 0 and, after a nonzero prediction, the sign.
            const unsigned sign = last != 0 && ones != 0 ? 1 : 0;
            word = ((uint64_t{1} << ones) - 1) | (uint64_t{sign && cur < last} << (ones + 1));
            n = ones + 1 + sign;
        } else {
            // Runs beyond 30 ones leave in pieces of 30 first.
            unsigned rest = ones;
            for (; rest > 30; rest -= 30)
                put((uint64_t{1} << 30) - 1, 30);
            const unsigned sign = last != 0 ? 1 : 0;
            word = ((uint64_t{1} << rest) - 1) | (uint64_t{sign && cur < last} << (rest + 1));
            n = rest + 1 + sign;
        }
        put(word, n);
        last = cur;
    }
    // Whole words of the few staged bytes; a call to copy them costs more.
    for (unsigned i = 0; i < at; i += 4, out += 4)
        std::memcpy(out, stage + i, 4);
    for (; count >= 8; count -= 8, acc >>= 8)
        *out++ = static_cast<uint8_t>(acc);
    if (count) {
        const uint8_t mask = static_cast<uint8_t>((1u << count) - 1);
        *out = static_cast<uint8_t>((*out & ~mask) | (acc & mask));
        out++;
    }
    return static_cast<uint64_t>(out - output);
}

SORVANE_API uint64_t sorvane_unpack_predictive_unary(uint8_t *output, const uint8_t *input,
                                                     uint32_t samples)
{
    uint64_t consumed = 0;
    sorvane::unpack_predictive_unary_bounded(output, input, SIZE_MAX, samples, &consumed);
    return consumed;
}

SORVANE_API uint64_t sorvane_pack_nibbles_u8(uint8_t *output, const uint8_t *input,
                                             uint32_t samples)
{
    uint32_t i = 0;
    for (; i + 1 < samples; i += 2)
        *output++ = static_cast<uint8_t>((input[i] & 0xf) | (input[i + 1] & 0xf) << 4);
    if (i < samples)
        *output = static_cast<uint8_t>(input[i] & 0xf);
    return (static_cast<uint64_t>(samples) + 1) / 2;
}

SORVANE_API uint64_t sorvane_unpack_nibbles_u8(uint8_t *output, const uint8_t *input,
                                               uint32_t samples)
{
    for (uint32_t i = 0; i < samples; i++)
        output[i] = (i & 1) ? input[i / 2] >> 4 : input[i / 2] & 0xf;
    return (static_cast<uint64_t>(samples) + 1) / 2;
}

SORVANE_API uint64_t sorvane_pack_bits_s16(uint8_t *output, const int16_t *input, uint32_t samples,
                                           uint32_t blocks, const uint8_t *bits)
{
    const run_kind kind = pack_kind(samples);
    uint8_t *out = output;
    if ((kind == run_kind::pack16 || kind == run_kind::group8) &&
        sorvane::codec_kernels.pack_band) {
        out = sorvane::codec_kernels.pack_band(out, input, samples, bits, blocks);
    } else if (kind == run_kind::pack16 && uint64_t{samples} * blocks <= UINT32_MAX) {
        // Neighbours of one width are one kernel call: the kernels of a line take any
        // number of whole groups, and a call per block costs a mispredicted jump as the
        // widths change. Widths outside the kernel tables write nothing.
        for (uint32_t base = 0; base < blocks; base += 64) {
            const int16_t *in = input + static_cast<size_t>(base) * samples;
            const uint8_t *w = bits + base;
            const uint32_t count = blocks - base < 64 ? blocks - base : 64;
            for_each_run(w, count, run_starts(w, count), [&](uint32_t i, uint32_t j, unsigned b) {
                if (b != 0)
                    out = sorvane_simd.pack16[b - 1](out, in + static_cast<size_t>(i) * samples,
                                                     (j - i) * samples);
            });
        }
    } else if (kind != run_kind::none) {
        for (uint32_t i = 0; i < blocks; i++) {
            const unsigned b = bits[i];
            const int16_t *in = input + static_cast<size_t>(i) * samples;
            // Widths outside the kernel tables write nothing rather than index past them.
            if (b == 0 || b > sorvane::max_pack_width)
                continue;
            switch (kind) {
            case run_kind::pack16:
                out = sorvane_simd.pack16[b - 1](out, in, samples);
                break;
            case run_kind::group8:
                out = sorvane_simd.pack8[b - 1](out, in);
                break;
            case run_kind::group4:
                out = sorvane_simd.pack4[b - 1](out, in);
                break;
            default:
                out = sorvane::c::pack_group2(out, in, b);
                break;
            }
        }
    }
    sorvane_simd.emms();
    return static_cast<uint64_t>(out - output);
}

SORVANE_API uint64_t sorvane_unpack_bits_s16(int16_t *output, const uint8_t *input,
                                             uint32_t samples, uint32_t blocks, const uint8_t *bits)
{
    const run_kind kind = unpack_kind(samples);
    if (kind == run_kind::none)
        return 0;
    const uint8_t *in = input;
    // 64 precincts at a time: the run starts of each are one word.
    const bool whole_runs = whole_runs_for(kind, samples);
    for (uint32_t base = 0; base < blocks; base += 64) {
        const uint8_t *w = bits + base;
        const uint32_t count = blocks - base < 64 ? blocks - base : 64;
        in = unpack_chunk(output + static_cast<size_t>(base) * samples, in, samples, w, count,
                          run_starts(w, count), kind, whole_runs);
    }
    sorvane_simd.emms();
    return static_cast<uint64_t>(in - input);
}
}

namespace sorvane
{

uint64_t packed_precinct_bytes(uint32_t samples, unsigned b)
{
    switch (unpack_kind(samples)) {
    case run_kind::group8:
        return static_cast<uint64_t>(samples) * b / 8;
    case run_kind::group4:
        return (b + 1) / 2;
    case run_kind::group2:
        return (b + 3) / 4;
    default:
        return 0;
    }
}

namespace
{

// Reads one width code bit by bit; false once a bit lies beyond avail bytes.
bool unary_code_slow(const uint8_t *input, size_t avail, uint64_t &pos, unsigned last, int &d)
{
    unsigned bit;
    d = 0;
    if (!get_bit(input, avail, pos++, &bit))
        return false;
    if (!bit)
        return true;
    int count = 1;
    bool ok;
    while ((ok = get_bit(input, avail, pos++, &bit)) && bit)
        count++;
    if (!ok)
        return false;
    d = count;
    if (last != 0) {
        if (!get_bit(input, avail, pos++, &bit))
            return false;
        if (bit)
            d = -count;
    }
    return true;
}

// What the codes that lie wholly in one byte of the stream give: their count, byte m of
// sums = the sum of the first m + 1 deltas (mod 256) and nibble m of ends = the bits the
// first m + 1 codes take. A code carries a sign when the width before it is not 0. Table
// [0] is for a width of 0 before the byte, where the widths inside are the sums
// themselves; table [1] assumes that no width inside the byte returns to 0, which the
// reader checks.
struct unary_byte {
    uint64_t sums;
    uint32_t ends;
    uint8_t codes;
    uint8_t bits;  // of all the codes: the usual step, kept apart to shorten the chain
    uint8_t total; // the sum of all its deltas (mod 256), for the same reason
};

constexpr std::array<std::array<unary_byte, 256>, 2> make_unary_bytes()
{
    std::array<std::array<unary_byte, 256>, 2> t{};
    for (unsigned first_signed = 0; first_signed < 2; first_signed++) {
        for (unsigned v = 0; v < 256; v++) {
            unsigned pos = 0, codes = 0, sum = 0;
            bool signed_code = first_signed != 0;
            while (codes < 8) {
                unsigned ones = 0;
                while (pos + ones < 8 && ((v >> (pos + ones)) & 1))
                    ones++;
                unsigned need = ones + 1;
                if (pos + need > 8)
                    break;
                unsigned d = ones;
                if (ones != 0 && signed_code) {
                    if (pos + need + 1 > 8)
                        break;
                    if ((v >> (pos + need)) & 1)
                        d = 256 - ones;
                    need++;
                }
                sum = (sum + d) & 0xff;
                t[first_signed][v].sums |= uint64_t{sum} << (8 * codes);
                pos += need;
                t[first_signed][v].ends |= pos << (4 * codes);
                codes++;
                signed_code = first_signed != 0 || sum != 0;
            }
            t[first_signed][v].codes = static_cast<uint8_t>(codes);
            t[first_signed][v].bits = static_cast<uint8_t>(pos);
            t[first_signed][v].total = static_cast<uint8_t>(sum);
        }
    }
    return t;
}

constexpr auto unary_bytes = make_unary_bytes();

// Byte-wise a + b, each byte mod 256.
inline uint64_t add_bytes(uint64_t a, uint64_t b)
{
    constexpr uint64_t high = 0x8080808080808080ull;
    return ((a & ~high) + (b & ~high)) ^ ((a ^ b) & high);
}

inline uint64_t load_le64(const uint8_t *p)
{
    uint64_t v;
    std::memcpy(&v, p, sizeof(v));
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = __builtin_bswap64(v);
#endif
    return v;
}

} // namespace

width_summary summarize_widths(const uint8_t *bits, uint32_t n)
{
    width_summary s{n ? 1u : 0u, 0, 0};
    for (uint32_t k = 0; k < n; k++) {
        if (k > 0 && k < 64)
            s.starts |= uint64_t{bits[k] != bits[k - 1]} << k;
        s.sum += bits[k];
        s.widest |= bits[k];
    }
    return s;
}

namespace
{

// summarize_widths eight widths at a time, reading up to 7 bytes past the last.
width_summary summarize_padded(const uint8_t *w, uint32_t n)
{
    uint64_t any = 0, sum = 0, starts = 0, before = 0;
    for (uint32_t k = 0; k < n; k += 8) {
        uint64_t v = load_le64(w + k);
        if (n - k < 8)
            v &= (uint64_t{1} << (8 * (n - k))) - 1;
        any |= v;
        // Exact while the widths are below 32; wider ones are refused anyway.
        sum += (v * 0x0101010101010101ull) >> 56;
        if (k < 64) {
            // One bit for each nonzero byte of the change from each width to the next.
            uint64_t x = v ^ (v << 8 | before);
            if (n - k < 8)
                x &= (uint64_t{1} << (8 * (n - k))) - 1;
            const uint64_t high =
                (((x & 0x7f7f7f7f7f7f7f7full) + 0x7f7f7f7f7f7f7f7full) | x) & 0x8080808080808080ull;
            starts |= ((high >> 7) * 0x0102040810204080ull) >> 56 << k;
        }
        before = v >> 56;
    }
    any |= any >> 32;
    any |= any >> 16;
    any |= any >> 8;
    return {n ? starts | 1 : 0, sum, static_cast<unsigned>(any & 0xff)};
}

} // namespace

bool unpack_predictive_unary_bounded(uint8_t *output, const uint8_t *input, size_t avail,
                                     uint32_t samples, uint64_t *consumed, width_summary *summary)
{
    // Codes are read from a window of up to 64 bits, loaded eight bytes at a time while
    // eight whole bytes remain; a code longer than the window, the end of the data and data
    // of unknown length (SIZE_MAX, which may end right after its last code) go bit by bit.
    const bool known_length = avail != SIZE_MAX;
    uint64_t pos = 0, w = 0;
    unsigned valid = 0; // bits of w that are data, from pos on
    unsigned last = 0;
    bool ok = true;
    for (uint32_t i = 0; i < samples; i++) {
        if (valid < 34) {
            const uint64_t byte = pos >> 3;
            if (known_length && byte + 8 <= avail) {
                w = load_le64(input + byte) >> (pos & 7);
                valid = 64 - static_cast<unsigned>(pos & 7);
            } else {
                valid = 0;
            }
        }
        // The codes that lie wholly in the next byte at once, as many as are still wanted,
        // unless a width among them but the last returns to 0 (the code after it has no
        // sign bit). All eight sums are stored, past the last width into the slack.
        if (valid >= 34) {
            const unary_byte &step = unary_bytes[last != 0][w & 0xff];
            const uint32_t k = step.codes < samples - i ? step.codes : samples - i;
            if (k) {
                const uint64_t out = add_bytes(step.sums, uint64_t{last} * 0x0101010101010101ull);
                const uint64_t inner = last ? (uint64_t{1} << (8 * (k - 1))) - 1 : 0;
                const uint64_t zero = (out - 0x0101010101010101ull) & ~out & 0x8080808080808080ull;
                if ((zero & inner) == 0) {
                    std::memcpy(output + i, &out, sizeof(out));
                    i += k - 1;
                    // From the entry, not from out: the next lookup waits for last.
                    const bool all = k == step.codes;
                    last = (last + (all ? step.total
                                        : static_cast<unsigned>(step.sums >> (8 * (k - 1))))) &
                           0xffu;
                    const unsigned bits = all ? step.bits : (step.ends >> (4 * (k - 1))) & 15u;
                    pos += bits;
                    w >>= bits;
                    valid -= bits;
                    continue;
                }
            }
        }
        // With at least 34 bits at hand, a code of up to 32 ones is read from them.
        const unsigned ones = static_cast<unsigned>(__builtin_ctzll(~w | (uint64_t{1} << 63)));
        int d;
        if (valid >= 34 && ones <= 32) {
            // Without branches: which codes carry a sign, and their signs, follow no pattern.
            const unsigned sign = static_cast<unsigned>(ones != 0) & (last != 0);
            const unsigned need = ones + 1 + sign;
            const unsigned negative = sign & static_cast<unsigned>(w >> (ones + 1));
            d = static_cast<int>((ones ^ (0u - negative)) + negative);
            pos += need;
            w >>= need;
            valid -= need;
        } else {
            if (!(ok = unary_code_slow(input, avail, pos, last, d)))
                break;
            valid = 0;
        }
        last = static_cast<uint8_t>(static_cast<int>(last) + d);
        output[i] = static_cast<uint8_t>(last);
    }
    *consumed = (pos + 7) / 8;
    if (summary && ok)
        *summary = summarize_padded(output, samples);
    return ok;
}

bool unpack_bits_s16_bounded(int16_t *output, const uint8_t *input, size_t avail, uint32_t samples,
                             uint32_t blocks, const uint8_t *bits, uint64_t *consumed,
                             const width_summary *summary)
{
    *consumed = 0;
    const run_kind kind = unpack_kind(samples);
    if (kind == run_kind::none)
        return blocks == 0;
    const width_summary s = summary ? *summary : summarize_widths(bits, blocks);
    // The OR of widths up to 16 may still exceed 16, so only then is each one checked.
    if (s.widest > max_pack_width)
        for (uint32_t i = 0; i < blocks; i++)
            if (bits[i] > max_pack_width)
                return false;
    uint64_t need = 0;
    if (kind == run_kind::group8) {
        need = s.sum * samples / 8;
    } else {
        for (uint32_t i = 0; i < blocks; i++)
            need += packed_precinct_bytes(samples, bits[i]);
    }
    if (need > avail)
        return false;
    // Bands of zeros are common: high-pass bands at high shifts.
    if (s.widest == 0) {
        std::memset(output, 0, size_t{blocks} * samples * sizeof(int16_t));
    } else if (kind == run_kind::group8 && codec_kernels.unpack_band) {
        *consumed = static_cast<uint64_t>(
            codec_kernels.unpack_band(output, input, samples, bits, blocks) - input);
        sorvane_simd.emms();
    } else if (blocks <= 64) {
        *consumed =
            static_cast<uint64_t>(unpack_chunk(output, input, samples, bits, blocks, s.starts, kind,
                                               whole_runs_for(kind, samples)) -
                                  input);
        sorvane_simd.emms();
    } else {
        *consumed = sorvane_unpack_bits_s16(output, input, samples, blocks, bits);
    }
    return true;
}

} // namespace sorvane
