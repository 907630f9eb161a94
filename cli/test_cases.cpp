/*
 * Holds the library's self-tests and the loop that runs them. Nearly all are round trips: make
 * samples, pack, transform or encode them, undo it, and require the input back bit for bit; the
 * quantizer and the rate allocator are checked against fixed expected values instead. They go from
 * single primitives up to whole frames, and each case creates and frees its own codec objects.
 * tests_run_all initialises the library, walks the table of cases in order and returns how many
 * failed.
 */
#include "test_cases.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "sorvane/sorvane.h"

namespace
{

// Every case returns 0 when it passed, else the code of its first failing check.

int pack_unary()
{
    // Small values suit a unary code, whose length grows with the number coded. Both directions
    // return a size, and the two must agree before the contents are compared.
    const uint8_t input[12] = {0, 2, 1, 3, 1, 1, 2, 2, 4, 5, 1, 2};
    uint8_t buffer[16] = {};
    uint8_t output[12] = {};
    const uint64_t packed = sorvane_pack_predictive_unary(buffer, input, 12);
    const uint64_t unpacked = sorvane_unpack_predictive_unary(output, buffer, 12);
    if (packed != unpacked)
        return -1;
    return std::memcmp(input, output, 12) ? -2 : 0;
}

// Packs two 4-bit values into a byte. Eleven values need (11 + 1) / 2 = 6 bytes, so the odd count
// also covers a last byte that is only half used. The inputs must stay within 0 to 15.
int pack_u8()
{
    const uint8_t input[11] = {14, 9, 15, 3, 2, 5, 7, 6, 4, 1, 1};
    uint8_t target[6] = {};
    uint8_t output[11] = {};
    if (sorvane_pack_nibbles_u8(target, input, 11) != 6)
        return -1;
    if (sorvane_unpack_nibbles_u8(output, target, 11) != 6)
        return -2;
    return std::memcmp(input, output, 11) ? -3 : 0;
}

// Tests signed packing at every width from 1 to 16 bits and at four sample counts. Row r of the
// table holds values that fit in r + 1 bits of two's complement: row 0 has only 0 and -1, row 3
// stays within -8 to 7. A new value has to respect the range of its row, or it cannot come back
// unchanged.
int pack_s16()
{
    static const int16_t first[16][8] = {
        {0, -1, 0, -1, 0, 0, -1, -1},
        {1, -2, 0, -2, 1, 1, 0, -2},
        {3, -4, -2, -4, 2, 0, 3, 2},
        {7, -8, -5, -2, -6, -7, 4, 5},
        {12, -14, -11, -16, 14, 11, 5, 2},
        {0, 2, 4, 6, 8, 10, 12, 14},
        {-64, 63, 62, -22, -45, 45, 22, 29},
        {-128, 127, 100, 80, 70, 50, -90, -110},
        {-256, 255, 200, 196, -225, -241, -56, 2},
        {-512, 511, -512, 511, 455, -11, 45, -167},
        {-1024, 1023, -1024, 1023, 955, -756, 45, -84},
        {-2048, 2047, -2048, 2047, 2012, -1874, -1431, -1111},
        {-4096, 4095, -4096, 4095, 2012, -1874, -1431, -1111},
        {-8092, 8000, -4096, 4095, 2012, -1874, -1431, -1111},
        {-16000, 16000, -4096, 4095, 2012, -1874, -1431, -1111},
        {-32000, 32000, -4096, 4095, 2012, -1874, -1431, -1111},
    };
    // Fills samples 8 to 15 of each row. As 0 and -1 fit in a single bit, the same tail is valid
    // at every width.
    static const int16_t tail[8] = {0, -1, 0, -1, 0, 0, -1, -1};
    int16_t input[16][16];
    for (int r = 0; r < 16; r++) {
        std::memcpy(input[r], first[r], sizeof(first[r]));
        std::memcpy(input[r] + 8, tail, sizeof(tail));
    }
    // Every pair of count and width gets its own block of ten codes, so a failure can be traced
    // from the number. With 4 samples at 3 bits, 16 + 2 = 18 rounds have gone before, base is
    // -180, and a wrong sample gives -183.
    int base = 0;
    for (uint32_t s : {2u, 4u, 8u, 16u}) {
        for (int r = 0; r < 16; r++) {
            const uint8_t bits = static_cast<uint8_t>(r + 1);
            uint8_t target[32] = {};
            int16_t output[16] = {};
            // Bits rounded up to whole bytes: 4 samples of 3 bits make 12 bits and so 2 bytes. The
            // largest case, 16 samples of 16 bits, takes exactly the 32 bytes of target.
            const uint64_t want = (s * bits + 7) / 8;
            if (sorvane_pack_bits_s16(target, input[r], s, 1, &bits) != want)
                return base - 1;
            if (sorvane_unpack_bits_s16(output, target, s, 1, &bits) != want)
                return base - 2;
            if (std::memcmp(output, input[r], s * sizeof(int16_t)) != 0)
                return base - 3;
            base -= 10;
        }
    }
    return 0;
}

// Quantizes by 2 bits and scales back, both in place. Each sample must return as the nearest
// multiple of 4, with halfway values going down: 3 becomes 4, but 2 becomes 0 and -2 becomes -4.
int quantizer_test()
{
    int16_t data[9] = {-3, -2, -1, 0, 1, 2, 3, 4, 5};
    const int16_t want[9] = {-4, -4, 0, 0, 0, 0, 4, 4, 4};
    sorvane_quantize_samples(data, 9, 2);
    sorvane_dequantize_samples(data, 9, 2);
    return std::memcmp(data, want, sizeof(want)) ? -1 : 0;
}

// Sends a 64 x 64 packed 10-bit picture through the frame encoder and decoder with four threads
// each, and requires every pixel back exactly.
int format_test()
{
    sorvane_format_encoder_options eo;
    std::memset(&eo, 0, sizeof(eo));
    eo.format = SORVANE_FMT_X2B10G10R10;
    eo.width = 64;
    eo.height = 64;
    eo.precinct_samples = 16;
    eo.decomposition_levels = 2;
    eo.slice_height = 4;
    eo.threads = 4;
    sorvane_format_encoder_t enc = sorvane_format_encoder_new(&eo);
    if (!enc)
        return -1;
    std::vector<uint32_t> picture(64 * 64), copy, decoded(64 * 64);
    // Each term stays inside its own 10-bit field. The sum is at most 126 * 8 = 1008, and the
    // 6-bit AND and XOR values are shifted to the top of their fields. The two highest bits are
    // padding and are set to ones.
    for (uint32_t y = 0; y < 64; y++)
        for (uint32_t x = 0; x < 64; x++)
            picture[y * 64 + x] = ((x + y) * 8) | ((x & y) << 24) | ((x ^ y) << 14) | 0xC0000000u;
    copy = picture;
    // The comparison below demands a lossless result, so the budget is generous: 147456 bytes,
    // nine times the 16384 bytes of the picture.
    std::vector<uint8_t> buffer(147456, 0);
    const uint8_t *planes[1] = {reinterpret_cast<const uint8_t *>(picture.data())};
    const size_t strides[1] = {256};
    sorvane_format_encoder_process_frame(enc, planes, strides, buffer.data(), buffer.size());
    // Freed before the first check, so the early returns below have no encoder to release.
    sorvane_format_encoder_free(enc);

    sorvane_format_decoder_frame_params params;
    if (!sorvane_format_decoder_parse_header(&params, buffer.data(), buffer.size()))
        return -3;
    // The header names the format that was coded, not the one passed in: packed RGB is stored as
    // 4:4:4 planes after the reversible colour transform.
    if (params.width != 64 || params.height != 64 || params.format != SORVANE_FMT_YCBCR10_RCT_444)
        return -2;
    const sorvane_format_decoder_options dopts = {SORVANE_FMT_X2B10G10R10, 4};
    sorvane_format_decoder_t dec = sorvane_format_decoder_new(&dopts);
    if (!dec)
        return -4;
    uint8_t *out[1] = {reinterpret_cast<uint8_t *>(decoded.data())};
    const bool ok =
        sorvane_format_decoder_process_frame(dec, buffer.data(), buffer.size(), out, strides);
    sorvane_format_decoder_free(dec);
    if (!ok)
        return -5;
    // The padding bits are forced to ones before comparing, because their decoded value does not
    // matter. The code tells the row: a first difference in row 5 returns -15.
    for (int i = 0; i < 64; i++)
        for (int x = 0; x < 64; x++)
            if ((decoded[i * 64 + x] | 0xC0000000u) != copy[i * 64 + x])
                return -10 - i;
    return 0;
}

// The planar counterpart of format_test on a very small picture: two lines of 32 luma and 16
// samples for each chroma plane, in slices of one line. Input, coded and output formats are the
// same here, so the header must give back the format that was set.
int format_test_422()
{
    sorvane_format_encoder_options eo;
    std::memset(&eo, 0, sizeof(eo));
    eo.format = SORVANE_FMT_YCBCR8_BT709_422;
    eo.width = 32;
    eo.height = 2;
    eo.precinct_samples = 16;
    eo.decomposition_levels = 2;
    eo.slice_height = 1;
    eo.threads = 1;
    sorvane_format_encoder_t enc = sorvane_format_encoder_new(&eo);
    if (!enc)
        return -1;
    static const uint8_t luma[64] = {
        17,  34,  68,  102, 17,  5,   9, 255, 170, 34, 170, 102, 17, 170, 9, 170,
        170, 187, 170, 102, 187, 170, 9, 170, 170, 34, 170, 102, 17, 170, 9, 170,
        17,  34,  68,  102, 17,  5,   9, 255, 170, 34, 170, 102, 17, 170, 9, 170,
        170, 187, 170, 102, 187, 170, 9, 170, 17,  34, 68,  102, 17, 5,   9, 255};
    uint8_t cb[32], cr[32];
    // Chroma is flat except at every eighth sample, where cb drops to 0, 1, 2, 3 and cr to 4, 5,
    // 6, 7. Different values in the two planes make a swap of cb and cr visible.
    for (int i = 0; i < 32; i++) {
        cb[i] = i % 8 ? 203 : static_cast<uint8_t>(i / 8);
        cr[i] = i % 8 ? 207 : static_cast<uint8_t>(4 + i / 8);
    }
    cr[20] = cr[28] = 255;
    uint8_t buffer[1024] = {};
    const uint8_t *planes[3] = {luma, cb, cr};
    const size_t strides[3] = {32, 16, 16};
    sorvane_format_encoder_process_frame(enc, planes, strides, buffer, sizeof(buffer));
    sorvane_format_encoder_free(enc);

    sorvane_format_decoder_frame_params params;
    if (!sorvane_format_decoder_parse_header(&params, buffer, sizeof(buffer)))
        return -3;
    if (params.width != 32 || params.height != 2 || params.format != SORVANE_FMT_YCBCR8_BT709_422)
        return -2;
    const sorvane_format_decoder_options dopts = {SORVANE_FMT_YCBCR8_BT709_422, 1};
    sorvane_format_decoder_t dec = sorvane_format_decoder_new(&dopts);
    if (!dec)
        return -4;
    uint8_t oy[64] = {}, ocb[32] = {}, ocr[32] = {};
    uint8_t *out[3] = {oy, ocb, ocr};
    const bool ok = sorvane_format_decoder_process_frame(dec, buffer, sizeof(buffer), out, strides);
    sorvane_format_decoder_free(dec);
    if (!ok)
        return -5;
    if (std::memcmp(oy, luma, 64))
        return -10;
    if (std::memcmp(ocb, cb, 32))
        return -11;
    return std::memcmp(ocr, cr, 32) ? -12 : 0;
}

int convert_test()
{
    // Packed RGB: 16 x 2 pixels, sample planes of 16 x 2 with stride 32.
    static const uint32_t pattern[4] = {0xFF542345, 0xFFA6B6F6, 0xFF8B1AC9, 0xFF145244};
    uint32_t packed[32], back[32];
    for (int i = 0; i < 32; i++)
        packed[i] = pattern[i % 4];
    int16_t y[64] = {}, u[32] = {}, v[32] = {};
    int16_t *planes[3] = {y, u, v};
    const int16_t *cplanes[3] = {y, u, v};
    // Strides are in bytes: 16 packed pixels of four bytes give 64, 16 samples of two bytes give
    // 32. The inverse drops alpha, so it is set again before the comparison, which is why every
    // pattern word has it at 0xFF.
    sorvane_rct_forward_argb8888(planes, 32, packed, 16, 2, 64);
    sorvane_rct_inverse_argb8888(back, 64, cplanes, 16, 2, 32);
    for (int i = 0; i < 32; i++)
        if ((back[i] | 0xFF000000u) != packed[i])
            return -1;
    // The same words are now read as three 10-bit fields. Only the top two bits are padding; bits
    // 24 to 29 belong to a colour field and have to survive the trip.
    sorvane_rct_forward_a2bgr10_yuv10(planes, 32, packed, 16, 2, 64);
    sorvane_rct_inverse_yuv10_a2bgr10(back, 64, cplanes, 16, 2, 32);
    for (int i = 0; i < 32; i++)
        if ((back[i] | 0xC0000000u) != packed[i])
            return -2;

    // 8-bit planar 4:2:2.
    static const uint8_t p8[8] = {255, 51, 17, 0, 16, 128, 51, 17};
    uint8_t l8[64], cb8[32], cr8[32];
    for (int i = 0; i < 64; i++)
        l8[i] = p8[i % 8];
    for (int i = 0; i < 32; i++)
        cb8[i] = cr8[i] = p8[i % 8];
    // Single samples are changed so that the two chroma planes no longer match each other.
    cb8[9] = 147;
    cr8[13] = 32;
    cr8[28] = 64;
    uint8_t o8[3][64] = {};
    const uint8_t *in8[3] = {l8, cb8, cr8};
    uint8_t *out8[3] = {o8[0], o8[1], o8[2]};
    const size_t in_strides8[3] = {32, 16, 16};
    // Row lengths in bytes of the 16-bit sample planes, for 32 luma and 16 chroma samples. These
    // do not depend on the depth of the source, so the 10-bit and 12-bit passes below use them
    // again.
    const size_t sample_strides[3] = {64, 32, 32};
    const size_t widths[3] = {32, 16, 16};
    sorvane_bt_yuv8_forward_dc_shift(planes, sample_strides, in8, widths, 2, in_strides8);
    sorvane_bt_yuv8_inverse_dc_shift(out8, in_strides8, cplanes, widths, 2, sample_strides);
    if (std::memcmp(o8[0], l8, 64))
        return -3;
    if (std::memcmp(o8[1], cb8, 32))
        return -4;
    if (std::memcmp(o8[2], cr8, 32))
        return -5;
    // This pass converts 16 samples per row, but the first plane has rows of 32. The other half of
    // o8[0] is still there from the pass above, and the 64-byte comparison counts on it, so the
    // two passes cannot be swapped or separated.
    sorvane_rct_forward_gbrp8(planes, 32, in8, 16, 2, in_strides8);
    sorvane_rct_inverse_gbrp8(out8, in_strides8, cplanes, 16, 2, 32);
    if (std::memcmp(o8[0], l8, 64))
        return -6;
    if (std::memcmp(o8[1], cb8, 32))
        return -7;
    if (std::memcmp(o8[2], cr8, 32))
        return -8;

    // 16-bit planes holding 10-bit values.
    static const uint16_t l16[64] = {255, 51,  17, 0,   16, 128, 51,  17,   47,  51,  17, 0,   16,
                                     128, 51,  17, 47,  51, 17,  0,   16,   128, 51,  17, 47,  51,
                                     17,  0,   16, 128, 51, 17,  47,  1023, 17,  0,   16, 128, 51,
                                     17,  47,  51, 17,  0,  16,  128, 51,   17,  47,  51, 129, 1023,
                                     16,  128, 51, 17,  47, 51,  129, 0,    16,  128, 51, 17};
    static const uint16_t cb16[32] = {255, 51, 17,  0,  16, 128,  51, 17,  255, 147, 17,
                                      0,   16, 128, 51, 17, 255,  51, 17,  0,   16,  128,
                                      51,  17, 255, 51, 17, 1023, 16, 128, 51,  17};
    static const uint16_t cr16[32] = {255,  51, 17,  1023, 16, 128, 51, 17,  47,   51, 129,
                                      1023, 16, 128, 51,   17, 47,  51, 129, 1023, 16, 128,
                                      51,   17, 255, 51,   17, 0,   64, 128, 51,   17};
    uint16_t o16[3][64] = {};
    const uint16_t *in16[3] = {l16, cb16, cr16};
    uint16_t *out16[3] = {o16[0], o16[1], o16[2]};
    const size_t strides16[3] = {64, 32, 32};
    sorvane_bt_yuv10_forward_dc_shift(planes, sample_strides, in16, widths, 2, strides16);
    sorvane_bt_yuv10_inverse_dc_shift(out16, strides16, cplanes, widths, 2, sample_strides);
    if (std::memcmp(o16[0], l16, 128))
        return -9;
    if (std::memcmp(o16[1], cb16, 64))
        return -10;
    if (std::memcmp(o16[2], cr16, 64))
        return -11;
    // The same samples serve as 12-bit input, since values up to 1023 fit in the larger range.
    sorvane_bt_yuv12_forward_dc_shift(planes, sample_strides, in16, widths, 2, strides16);
    sorvane_bt_yuv12_inverse_dc_shift(out16, strides16, cplanes, widths, 2, sample_strides);
    if (std::memcmp(o16[0], l16, 128))
        return -12;
    if (std::memcmp(o16[1], cb16, 64))
        return -13;
    if (std::memcmp(o16[2], cr16, 64))
        return -14;
    // As in the 8-bit case, only the first 16 samples of each 32-sample row are converted. The
    // rest of o16[0] comes from the 12-bit pass just before.
    sorvane_rct_forward_gbrp10(planes, 32, in16, 16, 2, strides16);
    sorvane_rct_inverse_gbrp10(out16, strides16, cplanes, 16, 2, 32);
    if (std::memcmp(o16[0], l16, 128))
        return -15;
    if (std::memcmp(o16[1], cb16, 64))
        return -16;
    return std::memcmp(o16[2], cr16, 64) ? -17 : 0;
}

// Checks that the wavelet inverse restores its input at five lengths. Each forward pass splits n
// samples into n / 2 low and n / 2 high coefficients, so 64 samples fill both arrays of 32. The
// code is the negated length: -16 means the 16-sample case failed.
int legall_test()
{
    static const int16_t pattern[8] = {-234, 2343, -1434, 3434, -14911, 1066, 13, -1};
    int16_t input[64], lp[32], hp[32], output[64];
    for (int i = 0; i < 64; i++)
        input[i] = pattern[i % 8];
    for (uint32_t n : {4u, 8u, 16u, 32u, 64u}) {
        sorvane_legall_dwt_forward(lp, hp, input, n);
        sorvane_legall_dwt_inverse(output, lp, hp, n);
        if (std::memcmp(output, input, n * sizeof(int16_t)))
            return -static_cast<int>(n);
    }
    return 0;
}

// The transform works in place on two lines, so copies are kept for the comparison. The lines have
// opposite signs, 1 to 16 against -1 to -16, which gives large differences and zero sums; rounds 2
// and 3 exchange the signs.
int haar_test()
{
    for (int k = 0; k < 4; k++) {
        int16_t a[16], b[16], ca[16], cb[16];
        const int sign = k < 2 ? 1 : -1;
        for (int i = 0; i < 16; i++) {
            a[i] = static_cast<int16_t>(sign * (i + 1));
            b[i] = static_cast<int16_t>(-sign * (i + 1));
        }
        std::memcpy(ca, a, sizeof(a));
        std::memcpy(cb, b, sizeof(b));
        sorvane_haar_dwt_forward(a, b, 16);
        sorvane_haar_dwt_inverse(a, b, 16);
        if (std::memcmp(a, ca, sizeof(a)) || std::memcmp(b, cb, sizeof(b)))
            return -(k + 1);
    }
    return 0;
}

// Tests the core codec without the frame layer on one component of two 64-sample lines. The
// decoder must consume exactly as many bytes as the encoder reported, and the samples must match.
int encoder_test()
{
    const sorvane_component comp = {0, 2};
    const sorvane_encoder_options eo = {16, SORVANE_ENCODER_RATE_ALLOCATION_CBR, 0};
    const sorvane_decoder_options dopts = {16};
    sorvane_encoder_t enc = sorvane_encoder_new(64, 2, &comp, 1, &eo);
    if (!enc)
        return -1;
    sorvane_decoder_t dec = sorvane_decoder_new(64, 2, &comp, 1, &dopts);
    int16_t component[128], output[128];
    // Writes the ramp 0 to 63 into both lines. It is called again before the comparison because
    // the encoder gets the samples through a writable pointer and may have changed them.
    auto ramps = [&] {
        for (int i = 0; i < 128; i++)
            component[i] = static_cast<int16_t>(i % 64);
    };
    ramps();
    uint8_t buffer[256] = {};
    int16_t *in[1] = {component};
    int16_t *out[1] = {output};
    const size_t strides[1] = {128};
    const size_t size = sorvane_encoder_process(enc, buffer, 256, in, strides);
    int result = 0;
    if (!dec || sorvane_decoder_process(dec, buffer, out, strides) != size) {
        result = -2;
    } else {
        ramps();
        if (std::memcmp(output, component, sizeof(component)))
            result = -3;
    }
    sorvane_encoder_free(enc);
    sorvane_decoder_free(dec);
    return result;
}

// Strains the codec with very wide lines and the extremes of a signed 12-bit range. One encoder
// and one decoder serve all four patterns, so anything left over from one picture would show up in
// the next.
int encoder_range_test()
{
    const uint32_t samples = 131072, lines = 8;
    const sorvane_component comp = {0, 7};
    const sorvane_encoder_options eo = {256, SORVANE_ENCODER_RATE_ALLOCATION_CBR, 0};
    const sorvane_decoder_options dopts = {256};
    sorvane_encoder_t enc = sorvane_encoder_new(samples, lines, &comp, 1, &eo);
    if (!enc)
        return -1;
    sorvane_decoder_t dec = sorvane_decoder_new(samples, lines, &comp, 1, &dopts);
    const size_t n = size_t{samples} * lines;
    std::vector<int16_t> component(n), reference(n), output(n);
    // Four bytes per sample, twice the raw size, because patterns like these hardly compress and
    // still have to come back exactly.
    std::vector<uint8_t> coded(4194304);
    int16_t *in[1] = {component.data()};
    int16_t *out[1] = {output.data()};
    const size_t strides[1] = {262144};
    // A fixed seed makes each run of the test see the same numbers, so a failure can be repeated.
    std::srand(1);
    // Without a decoder the result is already -2, which keeps the loop below from starting.
    int result = dec ? 0 : -2;
    for (int pattern = 0; pattern < 4 && result == 0; pattern++) {
        for (size_t i = 0; i < n; i++) {
            // Pattern 0 is random from 0 to 2047, and pattern 1 jumps at random between the
            // extremes. Pattern 2 changes sign every two samples. The last one is a checkerboard:
            // a line has 2^17 samples, so i >> 17 is the line number, and odd lines start with
            // 2047 where even lines start with -2048.
            switch (pattern) {
            case 0:
                component[i] = static_cast<int16_t>((std::rand() & 32767) >> 4);
                break;
            case 1:
                component[i] = (std::rand() & 1) ? 2047 : -2048;
                break;
            case 2:
                component[i] = (i & 2) ? 2047 : -2048;
                break;
            default:
                component[i] = ((i & 1) != ((i >> 17) & 1)) ? 2047 : -2048;
                break;
            }
        }
        // The encoder may overwrite its input, so the comparison uses this copy.
        reference = component;
        const size_t size = sorvane_encoder_process(enc, coded.data(), coded.size(), in, strides);
        if (sorvane_decoder_process(dec, coded.data(), out, strides) != size)
            result = -2;
        else if (output != reference)
            result = -3;
    }
    sorvane_encoder_free(enc);
    sorvane_decoder_free(dec);
    return result;
}

// Checks the bit widths the rate allocator finds for known coefficients. The first component has
// eight coefficients per band, the other two have four, as with horizontally halved chroma.
int rate_allocator_test()
{
    const sorvane_component comps[3] = {{0, 1}, {1, 1}, {1, 1}};
    sorvane_rate_allocator_t ra = sorvane_rate_allocator_new(8, 16, 1, comps, 3, nullptr, 0);
    if (!ra)
        return -1;
    int16_t lp0[8] = {32, -19, 55, -128, 12, 23, 34, 23};
    int16_t hp0[8] = {1, -1, 4, -1, -2, 5, 2, 0};
    int16_t lp1[4] = {32, -19, 55, -128}, hp1[4] = {1, -1, 4, -1};
    int16_t lp2[4] = {32, -19, 55, -128}, hp2[4] = {0, 0, 0, 0};
    sorvane_wavelet_buffer buffers[3];
    std::memset(buffers, 0, sizeof(buffers));
    buffers[0].lp[0][0] = lp0;
    buffers[0].hp[0][0] = hp0;
    buffers[1].lp[0][0] = lp1;
    buffers[1].hp[0][0] = hp1;
    buffers[2].lp[0][0] = lp2;
    buffers[2].hp[0][0] = hp2;
    sorvane_rate_allocator_study_lines(ra, buffers, 50);
    // Ordered by component, precinct and band, high-pass before low-pass. Each entry is the width
    // that holds the largest coefficient in two's complement. The first precinct of hp0 is 1, -1,
    // 4, -1 and needs 4 bits for the 4; in lp0 the -128 needs 8. A group of zeros, as in hp2,
    // needs none.
    static const uint32_t want_bits[12] = {4, 8, 4, 7, 2, 7, 4, 8, 0, 7, 0, 8};
    int result = 0, k = 0;
    for (uint32_t c = 0; c < 3; c++)
        for (uint32_t p = 0; p < 2; p++)
            for (uint32_t b = 0; b < 2; b++)
                if (sorvane_rate_allocator_bits(ra, c, 0, p, b) != want_bits[k++] && !result)
                    result = -2;
    // With a budget of 50 these coefficients fit unreduced, so each quantization factor has to be
    // 0.
    for (uint32_t c = 0; c < 3 && !result; c++)
        for (uint32_t b = 0; b < 2; b++)
            if (sorvane_rate_allocator_quant_factor(ra, c, 0, b) != 0)
                result = -3;
    sorvane_rate_allocator_free(ra);
    return result;
}

// Applies each overlap filter and its inverse to eight rows of eight values and requires the block
// back unchanged. The rows are the filter taps, and all three sizes are centred on the boundary
// between rows 3 and 4: two taps use rows 3 and 4, four use rows 2 to 5, eight use all. Each
// passed check leaves l equal to block, so the next filter starts from the same data.
int prepostfilter_test()
{
    static const int16_t block[8][8] = {
        {10, 50, 10, 10, 12, 19, 22, 45}, {20, 50, 10, 0, 15, -2, -8, -11},
        {30, 50, 50, 80, 17, 12, 14, 16}, {40, 50, 50, 60, 1, 2, 6, 8},
        {50, 50, 50, 60, 1, 2, 6, 8},     {60, 50, 50, 60, 1, 2, 6, 8},
        {70, 50, 50, 60, 1, 2, 6, 8},     {80, 50, 50, 60, 1, 2, 6, 8},
    };
    int16_t l[8][8];
    std::memcpy(l, block, sizeof(l));
    // Logs, at debug level, one column per line: the eight original values, then the filtered
    // ones. It has to run between a prefilter and its postfilter, as l equals block again
    // afterwards.
    auto show = [&] {
        for (int i = 0; i < 8; i++)
            sorvane_log_printf(SORVANE_LOG_DEBUG,
                               "%3d, %3d, %3d, %3d, %3d, %3d, %3d, %3d -> %3d, %3d, %3d, %3d, %3d, "
                               "%3d, %3d, %3d\n",
                               block[0][i], block[1][i], block[2][i], block[3][i], block[4][i],
                               block[5][i], block[6][i], block[7][i], l[0][i], l[1][i], l[2][i],
                               l[3][i], l[4][i], l[5][i], l[6][i], l[7][i]);
    };
    sorvane_prefilter_2(l[3], l[4], 8);
    show();
    sorvane_postfilter_2(l[3], l[4], 8);
    if (std::memcmp(l, block, sizeof(l)))
        return -1;
    sorvane_prefilter_4(l[2], l[3], l[4], l[5], 8);
    show();
    sorvane_postfilter_4(l[2], l[3], l[4], l[5], 8);
    if (std::memcmp(l, block, sizeof(l)))
        return -2;
    sorvane_prefilter_8(l[0], l[1], l[2], l[3], l[4], l[5], l[6], l[7], 8);
    show();
    sorvane_postfilter_8(l[0], l[1], l[2], l[3], l[4], l[5], l[6], l[7], 8);
    return std::memcmp(l, block, sizeof(l)) ? -3 : 0;
}

struct testcase {
    int (*func)();
    const char *desc;
};

// Cases run in this order. The loop stops at the null function pointer, so a new case has to go
// above the last row.
const testcase cases[] = {
    {pack_unary, "Pack/Unpack unary"},
    {pack_u8, "Pack/Unpack u8"},
    {pack_s16, "Pack/Unpack s16"},
    {quantizer_test, "Quantizer"},
    {format_test, "Format encode/decode"},
    {format_test_422, "Format encode/decode (4:2:2)"},
    {convert_test, "Convert test"},
    {legall_test, "Legall test"},
    {haar_test, "Haar test"},
    {encoder_test, "Encoder/Decoder"},
    {encoder_range_test, "Encoder/Decoder Range"},
    {rate_allocator_test, "Rate allocator"},
    {prepostfilter_test, "Pre/Post filter"},
    {nullptr, nullptr},
};

} // namespace

// Initialises the library before the first case uses it. A failed case is logged with its code and
// counted, and the remaining cases still run, so the return value is the number of failures, with
// 0 for full success.
unsigned tests_run_all()
{
    sorvane_init();
    unsigned passed = 0, failed = 0;
    for (const testcase *t = cases; t->func; t++) {
        sorvane_log_printf(SORVANE_LOG_INFO, "Running test: %s\n", t->desc);
        const int result = t->func();
        if (result) {
            sorvane_log_printf(SORVANE_LOG_INFO, " ... FAILED! (%d)\n", result);
            failed++;
        } else {
            sorvane_log_printf(SORVANE_LOG_INFO, " ... OK\n");
            passed++;
        }
    }
    sorvane_log_printf(SORVANE_LOG_INFO, "Succeeded tests: %u. Failed tests: %u.\n", passed,
                       failed);
    return failed;
}
