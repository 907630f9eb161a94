/*
 * Runs pictures through the library's frame encoder and decoder and checks the samples, header
 * bytes, log messages and damage counts that come out. A picture owns its planes in a caller's
 * layout; options(), encode() and decode() wrap one call on a fresh encoder or decoder, and
 * visible() gives the bytes worth comparing. Tests that need state to carry over between frames
 * hold an encoder_ptr or decoder_ptr and call the library directly. Damage tests edit bytes at the
 * frame_layout offsets and then write the header checksum anew wherever a field's own check is the
 * target. The log level is shared by the whole process, so tests that change it set it back to
 * debug at their end.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "frame_layout.h"
#include "sorvane/checksum.h"
#include "sorvane/convert.h"
#include "sorvane/image.h"
#include "sorvane/sorvane_format_decoder.h"
#include "sorvane/sorvane_format_encoder.h"
#include "test_util.h"
#include "testdata_skip.h"

namespace
{

using bytes = std::vector<uint8_t>;
using sorvane_test::log_capture;

// A picture in a caller layout: one packed plane or three planes, rows padded to 16 bytes.
struct picture {
    // Plane count, sample size, bit depth and subsampling are all asked of the library through
    // this value, so it must not change once the planes have been allocated.
    sorvane_format_format format;
    unsigned width, height;
    unsigned planes;
    // Starts out as zeros. Tests rely on this for flat pictures and for noticing rows that a
    // decode did not write.
    std::vector<bytes> data;
    // Distance in bytes from one row to the next, per plane, as the encoder and decoder calls take
    // it.
    std::vector<size_t> strides;

    // Takes any width and height; the chroma planes are rounded up by plane_width() and
    // plane_height(), so odd sizes need no care from the caller.
    picture(sorvane_format_format f, unsigned w, unsigned h)
        : format(f), width(w), height(h), planes(sorvane_format_to_components(f))
    {
        for (unsigned c = 0; c < planes; c++) {
            const size_t row = row_bytes(c);
            // Adding 31 before clearing the low four bits leaves 16 to 31 spare bytes after the
            // samples: a 64-byte row gets a stride of 80, a 65-byte row one of 96. The stride thus
            // differs from the row size, and code that confused the two would land in the wrong
            // place from the second row on.
            const size_t stride = (row + 31) & ~size_t{15};
            strides.push_back(stride);
            data.emplace_back(stride * plane_height(c), 0);
        }
    }
    unsigned sample_bytes() const
    {
        // A zero here is taken to mean a packed layout, whose pixel is one 32-bit word. The fill
        // functions treat 4 as packed, 1 as bytes and anything else as 16-bit samples.
        const unsigned bpp = sorvane_format_to_bpp(format);
        return bpp ? bpp : 4;
    }
    // A 4:2:0 chroma plane has ceil(height / 2) rows.
    unsigned plane_height(unsigned c) const
    {
        // Plane 0 is not subsampled, so its shift is 0. For chroma, adding the shift before
        // shifting rounds up: 13 rows become (13 + 1) >> 1 = 7.
        const unsigned s = c ? sorvane_format_to_vertical_subsample(format) : 0;
        return (height + s) >> s;
    }
    // An odd width's 4:2:2 chroma rows hold ceil(width / 2) samples.
    unsigned plane_width(unsigned c) const
    {
        // The same rounding across: a width of 101 gives 51 chroma samples in a row, and a width
        // of 1 still gives one.
        const unsigned s = c ? sorvane_format_to_subsample(format) : 0;
        return (width + s) >> s;
    }
    // Counts the samples alone, without the padding up to the stride.
    size_t row_bytes(unsigned c) const
    {
        return static_cast<size_t>(plane_width(c)) * sample_bytes();
    }
    // Random content over the layout's own range.
    void fill(std::mt19937 &rng)
    {
        // The value ranges below follow the bit depth, so a 10-bit layout kept in 16-bit samples
        // gets nothing above 1023.
        const unsigned bits = sorvane_format_to_bits(format);
        // Signed samples are for the three-plane RCT layouts. The GBRP layouts are taken out by
        // name and get plain unsigned values.
        const bool rct = sorvane_format_to_transform(format) == SORVANE_YUV_RCT && planes == 3 &&
                         format != SORVANE_FMT_GBRP8 && format != SORVANE_FMT_GBRP10;
        for (unsigned c = 0; c < planes; c++) {
            for (unsigned y = 0; y < plane_height(c); y++) {
                uint8_t *row = data[c].data() + y * strides[c];
                for (unsigned x = 0; x < plane_width(c); x++) {
                    // One draw per sample, in plane, row and column order, so the same seed,
                    // layout and size give the same picture again.
                    const uint32_t r = rng();
                    if (sample_bytes() == 4) {
                        // The whole word is random, including the top bits that hold no colour.
                        // visible() clears those before a comparison.
                        std::memcpy(row + 4 * x, &r, 4);
                    } else if (sample_bytes() == 1) {
                        row[x] = static_cast<uint8_t>(r);
                    } else {
                        // At 10 bits the signed case gives Y from r % 1024 - 512, so -512 to 511,
                        // and the differences from r % 2047 - 1023, so -1023 to 1023. A difference
                        // of two 10-bit values needs that one extra bit.
                        int v;
                        if (rct) // Y in the signed half range, differences over the full one
                            v = c == 0
                                    ? static_cast<int>(r % (1u << bits)) - (1 << (bits - 1))
                                    : static_cast<int>(r % ((2u << bits) - 1)) - ((1 << bits) - 1);
                        else
                            v = static_cast<int>(r % (1u << bits));
                        // Negative values wrap to two's complement, so -1 is stored as 0xFFFF and
                        // reads back as -1 through an int16_t.
                        const uint16_t u = static_cast<uint16_t>(v);
                        std::memcpy(row + 2 * x, &u, 2);
                    }
                }
            }
        }
    }
    // The pointers borrow from data and hold as long as the picture lives and its planes are not
    // resized.
    std::vector<const uint8_t *> in() const
    {
        std::vector<const uint8_t *> p;
        for (const auto &d : data)
            p.push_back(d.data());
        return p;
    }
    // As in(), but writable: a decode through these pointers changes this picture's planes
    // directly.
    std::vector<uint8_t *> out()
    {
        std::vector<uint8_t *> p;
        for (auto &d : data)
            p.push_back(d.data());
        return p;
    }
    // The visible samples of every row, with the bits a packed layout does not keep cleared.
    std::vector<bytes> visible() const
    {
        std::vector<bytes> v;
        for (unsigned c = 0; c < planes; c++) {
            // Rows are joined without their stride padding, so two pictures compare equal whatever
            // lies between the end of a row and the next one.
            bytes plane;
            for (unsigned y = 0; y < plane_height(c); y++) {
                const uint8_t *row = data[c].data() + y * strides[c];
                plane.insert(plane.end(), row, row + row_bytes(c));
            }
            if (sample_bytes() == 4) {
                // The ten-bit word keeps 30 colour bits and loses its top two; the other packed
                // words keep 24 bits and lose the top byte.
                const uint32_t mask = format == SORVANE_FMT_X2B10G10R10 ? 0x3FFFFFFFu : 0x00FFFFFFu;
                for (size_t i = 0; i < plane.size(); i += 4) {
                    uint32_t w;
                    std::memcpy(&w, &plane[i], 4);
                    w &= mask;
                    std::memcpy(&plane[i], &w, 4);
                }
            }
            v.push_back(plane);
        }
        return v;
    }
};

// Lets unique_ptr hand the encoder back to the library. It is not called for a null pointer, so a
// refused creation needs no special care.
struct encoder_deleter {
    void operator()(sorvane_format_encoder *e) const
    {
        sorvane_format_encoder_free(e);
    }
};
// The decoder's counterpart, which frees it on every way out of a test, including an ASSERT that
// returns early.
struct decoder_deleter {
    void operator()(sorvane_format_decoder *d) const
    {
        sorvane_format_decoder_free(d);
    }
};
using encoder_ptr = std::unique_ptr<sorvane_format_encoder, encoder_deleter>;
using decoder_ptr = std::unique_ptr<sorvane_format_decoder, decoder_deleter>;

// Builds the settings from the values the tests vary. Precinct and levels describe the horizontal
// coding, sh is the number of lines in a slice.
sorvane_format_encoder_options options(sorvane_format_format f, unsigned w, unsigned h,
                                       unsigned precinct, unsigned levels, unsigned sh,
                                       unsigned threads, unsigned filter = 0)
{
    sorvane_format_encoder_options o;
    // Fields that are not set below stay zero, which leaves them to the encoder. The header test
    // sees what it makes of them: a 1:1 sample aspect and 24000/1001 frames per second.
    std::memset(&o, 0, sizeof(o));
    o.format = f;
    o.width = w;
    o.height = h;
    o.precinct_samples = precinct;
    o.decomposition_levels = levels;
    o.slice_height = sh;
    o.threads = threads;
    o.filter = filter;
    return o;
}

// Codes one frame with an encoder of its own, so nothing carries over from earlier calls. The
// result is empty when the encoder cannot be created or the frame does not fit the budget, which
// is why callers check the size before they read header bytes.
bytes encode(const sorvane_format_encoder_options &o, const picture &pic, size_t budget)
{
    encoder_ptr enc(sorvane_format_encoder_new(&o));
    EXPECT_TRUE(enc);
    // EXPECT_TRUE records the failure but goes on, so the null encoder has to be turned away here.
    if (!enc)
        return {};
    // The buffer starts at the full budget and is cut to the returned size, so frame.size() is the
    // coded length, 0 for a refused frame.
    bytes frame(budget, 0);
    const auto planes = pic.in();
    const size_t n = sorvane_format_encoder_process_frame(enc.get(), planes.data(),
                                                          pic.strides.data(), frame.data(), budget);
    frame.resize(n);
    return frame;
}

// Decodes one frame with a decoder of its own into out, which must already have layout f and the
// frame's size. True means a picture was delivered, possibly with damaged slices, so tests that
// need a whole picture must look at the count as well.
bool decode(const bytes &frame, sorvane_format_format f, unsigned threads, picture &out,
            unsigned *damaged = nullptr)
{
    const sorvane_format_decoder_options o = {f, threads};
    // When no decoder can be made, damaged is left as it was. Callers preset it to a value they do
    // not expect, such as 99, so that an unwritten count shows.
    decoder_ptr dec(sorvane_format_decoder_new(&o));
    if (!dec)
        return false;
    const auto planes = out.out();
    const bool ok = sorvane_format_decoder_process_frame(dec.get(), frame.data(), frame.size(),
                                                         planes.data(), out.strides.data());
    // Read on refusal too, and before dec goes out of scope and frees the decoder.
    if (damaged)
        *damaged = sorvane_format_decoder_damaged_slices(dec.get());
    return ok;
}

// The picture ((x + y) * 8) | ((x & y) << 24) | ((x ^ y) << 14) | 0xC0000000 on 64 x 64.
picture packed_test_picture()
{
    // The three terms land in separate 10-bit fields: (x + y) * 8 is at most 1008 and stays in the
    // low one, x ^ y shifted by 14 is 16 times that in the middle one, x & y shifted by 24 is 16
    // times that in the high one. At x = 3, y = 5 the low, middle and high fields are 64, 96 and
    // 16.
    picture pic(SORVANE_FMT_X2B10G10R10, 64, 64);
    for (unsigned y = 0; y < 64; y++)
        for (unsigned x = 0; x < 64; x++) {
            // The top two bits are set on purpose: they carry no colour, and the decode test
            // expects them to come back as zero.
            const uint32_t v = ((x + y) * 8) | ((x & y) << 24) | ((x ^ y) << 14) | 0xC0000000u;
            std::memcpy(pic.data[0].data() + y * pic.strides[0] + 4 * x, &v, 4);
        }
    return pic;
}

// One packed RGB frame is decoded to its own layout, to planar RGB and to the transformed planes
// it is coded in. Each result is checked against the source by a different route, and a layout of
// another colour transform must be refused.
TEST(Frame, PackedTenBitPictureDecodesToEveryCompatibleLayout)
{
    const picture pic = packed_test_picture();
    // 147456 bytes are 36 for each of the 4096 pixels, against 4 in the packed source, so the
    // budget forces no loss.
    const bytes frame = encode(options(SORVANE_FMT_X2B10G10R10, 64, 64, 16, 2, 4, 4), pic, 147456);
    ASSERT_GT(frame.size(), 0u);

    sorvane_format_decoder_frame_params params;
    ASSERT_TRUE(sorvane_format_decoder_parse_header(&params, frame.data(), frame.size()));
    // The header names the layout the samples are coded in, the planar RCT one, not the packed
    // layout given to the encoder.
    EXPECT_EQ(params.format, SORVANE_FMT_YCBCR10_RCT_444);
    EXPECT_EQ(params.width, 64u);
    EXPECT_EQ(params.height, 64u);

    picture packed(SORVANE_FMT_X2B10G10R10, 64, 64);
    ASSERT_TRUE(decode(frame, SORVANE_FMT_X2B10G10R10, 4, packed));
    EXPECT_EQ(packed.visible(), pic.visible());
    // Byte 3 of a little-endian word holds bits 24 to 31, so the shift by 6 leaves the two spare
    // bits, which the decoder writes as 0 although the source had them set.
    for (unsigned y = 0; y < 64; y++)
        for (unsigned x = 0; x < 64; x++)
            ASSERT_EQ(packed.data[0][y * packed.strides[0] + 4 * x + 3] >> 6, 0);

    picture planar(SORVANE_FMT_GBRP10, 64, 64);
    // Three workers for the 16 slices of 4 lines, so the slices cannot be shared out evenly.
    ASSERT_TRUE(decode(frame, SORVANE_FMT_GBRP10, 3, planar));
    for (unsigned y = 0; y < 64; y++)
        for (unsigned x = 0; x < 64; x++) {
            uint32_t px;
            std::memcpy(&px, pic.data[0].data() + y * pic.strides[0] + 4 * x, 4);
            // The planar layout stores G, B, R in that order, and the packed word holds R in its
            // low bits.
            const uint32_t rgb[3] = {(px >> 10) & 1023, (px >> 20) & 1023, px & 1023}; // G, B, R
            for (int c = 0; c < 3; c++) {
                uint16_t v;
                std::memcpy(&v, planar.data[c].data() + y * planar.strides[c] + 2 * x, 2);
                ASSERT_EQ(v, rgb[c]) << c;
            }
        }

    picture rct(SORVANE_FMT_YCBCR10_RCT_444, 64, 64);
    ASSERT_TRUE(decode(frame, SORVANE_FMT_YCBCR10_RCT_444, 1, rct));
    std::vector<int16_t> want[3];
    int16_t *wp[3];
    for (int c = 0; c < 3; c++) {
        want[c].resize(64 * 64);
        wp[c] = want[c].data();
    }
    // The expected planes come from calling the forward transform directly. Its output stride is
    // in bytes: 128 for 64 samples of 16 bits, with no padding.
    sorvane_rct_forward_a2bgr10_yuv10(
        wp, 128, reinterpret_cast<const uint32_t *>(pic.data[0].data()), 64, 64, pic.strides[0]);
    // Rows are compared one at a time, since the decoded plane has padding between rows and the
    // expected one has none: wp[c] + 64 * y counts samples, the stride counts bytes.
    for (int c = 0; c < 3; c++)
        for (unsigned y = 0; y < 64; y++)
            ASSERT_EQ(std::memcmp(rct.data[c].data() + y * rct.strides[c], wp[c] + 64 * y, 128), 0);

    // A decoder opened for another layout says no without logging, so a caller can try layouts in
    // turn without filling the log.
    log_capture capture;
    picture bt(SORVANE_FMT_YCBCR10_BT709_444, 64, 64);
    EXPECT_FALSE(decode(frame, SORVANE_FMT_YCBCR10_BT709_444, 1, bt));
    EXPECT_TRUE(capture.entries.empty()) << capture.text();
}

// A fixed 32 x 2 picture, whose chroma planes are 16 samples wide and 2 rows high, used where a
// test wants the same small frame each time.
picture small_422_picture()
{
    picture pic(SORVANE_FMT_YCBCR8_BT709_422, 32, 2);
    const uint8_t luma[2][32] = {
        {17,  34,  68,  102, 17,  5,   9, 255, 170, 34, 170, 102, 17, 170, 9, 170,
         170, 187, 170, 102, 187, 170, 9, 170, 170, 34, 170, 102, 17, 170, 9, 170},
        {17,  34,  68,  102, 17,  5,   9, 255, 170, 34, 170, 102, 17, 170, 9, 170,
         170, 187, 170, 102, 187, 170, 9, 170, 17,  34, 68,  102, 17, 5,   9, 255}};
    for (int y = 0; y < 2; y++)
        std::memcpy(pic.data[0].data() + y * pic.strides[0], luma[y], 32);
    // i runs through both chroma rows: i / 16 is the row and i % 16 the column. At every eighth
    // sample the pair is (i / 8, 4 + i / 8), so i = 16 puts 2 and 6 at the start of the second
    // row; the rest is 203 and 207.
    for (int i = 0; i < 32; i++) {
        uint8_t cb = 203, cr = 207;
        if (i % 8 == 0) {
            cb = static_cast<uint8_t>(i / 8);
            cr = static_cast<uint8_t>(4 + i / 8);
        }
        // Two lone peaks in the second Cr row, at columns 4 and 12.
        if (i == 20 || i == 28)
            cr = 255;
        pic.data[1][(i / 16) * pic.strides[1] + i % 16] = cb;
        pic.data[2][(i / 16) * pic.strides[2] + i % 16] = cr;
    }
    return pic;
}

// Checks the header of a two-slice frame byte by byte against frame_layout, then what the header
// parser makes of it, then the decoded picture. The other tests that edit headers lean on these
// offsets being right.
TEST(Frame, SmallFourTwoTwoPictureAndItsHeader)
{
    const picture pic = small_422_picture();
    const bytes frame =
        encode(options(SORVANE_FMT_YCBCR8_BT709_422, 32, 2, 16, 2, 1, 1), pic, 1024);
    // 89 is payload(2): 65 bytes up to the table, 16 of table, then 8 for EOH1 and its checksum. A
    // longer frame therefore has slice data, and the header reads below stay inside the buffer.
    ASSERT_GT(frame.size(), 89u);
    // Header: magic, FMT1, COD1, OFF1 with two entries, EOH1 and its checksum.
    EXPECT_EQ(std::string(frame.begin() + frame_layout::magic,
                          frame.begin() + frame_layout::magic + frame_layout::magic_size),
              "SORVANE1");
    EXPECT_EQ(
        std::string(frame.begin() + frame_layout::off1, frame.begin() + frame_layout::off1 + 4),
        "OFF1");
    // Two rows in slices of one line make two slices, with 8 bytes of table for each.
    EXPECT_EQ(sorvane_read32_be(&frame[frame_layout::slice_table_length]), 16u);
    EXPECT_EQ(std::string(frame.begin() + frame_layout::eoh1(2),
                          frame.begin() + frame_layout::eoh1(2) + 4),
              "EOH1");
    // The checksum covers the bytes before the EOH1 tag; the tag and the checksum itself are left
    // out.
    EXPECT_EQ(sorvane_read32_be(&frame[frame_layout::header_checksum(2)]),
              sorvane_checksum(frame.data(), frame_layout::eoh1(2)));
    EXPECT_EQ(frame[frame_layout::filter_components], 3); // no filter, three components
    // Slice offsets count from the start of the payload, not of the frame, so the first is 0.
    EXPECT_EQ(sorvane_read32_be(&frame[frame_layout::slice_offset(0)]), 0u);
    // Header and slice sizes add up to the whole frame, which leaves no room for gaps or trailing
    // bytes.
    EXPECT_EQ(frame.size(), frame_layout::payload(2) +
                                sorvane_read32_be(&frame[frame_layout::slice_size(0)]) +
                                sorvane_read32_be(&frame[frame_layout::slice_size(1)]));

    sorvane_format_decoder_frame_params p;
    ASSERT_TRUE(sorvane_format_decoder_parse_header(&p, frame.data(), frame.size()));
    EXPECT_EQ(p.format, SORVANE_FMT_YCBCR8_BT709_422);
    EXPECT_EQ(p.width, 32u);
    EXPECT_EQ(p.height, 2u);
    EXPECT_EQ(p.sample_aspect_ratio.num, 1u);
    EXPECT_EQ(p.sample_aspect_ratio.den, 1u);
    // options() left the frame rate at zero; the encoder wrote 24000/1001 in its place.
    EXPECT_EQ(p.frame_rate.num, 24000u);
    EXPECT_EQ(p.frame_rate.den, 1001u);
    // The header gives no time stamp, and -1 is how the parser says so.
    EXPECT_EQ(p.pts, -1);

    picture out(SORVANE_FMT_YCBCR8_BT709_422, 32, 2);
    // Preset to a count this two-slice frame cannot have, so the check for 0 below proves that the
    // decoder reported one.
    unsigned damaged = 99;
    ASSERT_TRUE(decode(frame, SORVANE_FMT_YCBCR8_BT709_422, 1, out, &damaged));
    EXPECT_EQ(out.visible(), pic.visible());
    EXPECT_EQ(damaged, 0u);

    // A 4:2:2 decoder refuses a 4:4:4 frame.
    picture pic444(SORVANE_FMT_YCBCR8_BT709_444, 32, 2);
    const bytes f444 =
        encode(options(SORVANE_FMT_YCBCR8_BT709_444, 32, 2, 16, 2, 1, 1), pic444, 2048);
    EXPECT_FALSE(decode(f444, SORVANE_FMT_YCBCR8_BT709_422, 1, out));
}

// A caller may probe the start of a stream before it has the whole header. The parser needs FMT1
// and COD1 for that, but neither the slice table nor the checksum.
TEST(Frame, ProbeOfAHeaderCutShort)
{
    const bytes frame = encode(options(SORVANE_FMT_YCBCR8_BT709_422, 32, 2, 16, 2, 1, 1),
                               small_422_picture(), 1024);
    sorvane_format_decoder_frame_params p;
    // COD1 ends at byte 57, after the level count of the third component. Sixty bytes thus hold
    // both chunks and only part of the OFF1 tag.
    ASSERT_TRUE(sorvane_format_decoder_parse_header(&p, frame.data(), 60));
    EXPECT_EQ(p.width, 32u);
    EXPECT_EQ(p.height, 2u);
    EXPECT_EQ(p.format, SORVANE_FMT_YCBCR8_BT709_422);
    EXPECT_FALSE(sorvane_format_decoder_parse_header(&p, frame.data(), 30)); // no COD1 yet
    bytes wrong = frame;
    // With a wrong first byte the frame is refused even at its full length.
    wrong[0] = 'X';
    EXPECT_FALSE(sorvane_format_decoder_parse_header(&p, wrong.data(), wrong.size()));
}

// One parameter set of the round-trip test. PrintTo() below shows it in failure messages and the
// suite's naming function turns it into a test name.
struct round_trip {
    sorvane_format_format format;
    unsigned slice_height, filter, threads;
};

// GoogleTest finds this by its name and argument type; without it a failing case would be shown as
// raw bytes.
void PrintTo(const round_trip &c, std::ostream *os)
{
    *os << "format " << c.format << ", slice height " << c.slice_height << ", filter " << c.filter
        << ", threads " << c.threads;
}

// Filters are limited to 1 << filter <= slice height, since the encoder would cap anything higher
// and the case would repeat another. Slice heights 1, 2, 4, 8 and 16 thus get 1, 2, 3, 4 and 4
// filters: 14 pairs, times 3 worker counts and 20 layouts, 840 cases.
std::vector<round_trip> round_trips()
{
    std::vector<round_trip> cases;
    for (unsigned f = 1; f <= 20; f++)
        for (unsigned sh : {1u, 2u, 4u, 8u, 16u})
            for (unsigned filter = 0; filter <= 3 && (1u << filter) <= sh; filter++)
                for (unsigned threads : {1u, 3u, 40u})
                    cases.push_back({static_cast<sorvane_format_format>(f), sh, filter, threads});
    return cases;
}

// Empty on purpose: the parameter is all that the cases need from the fixture.
class FrameRoundTrip : public testing::TestWithParam<round_trip>
{
};

// With room to spare, coding must give back the exact samples for each layout, slice height,
// filter and worker count in round_trips().
TEST_P(FrameRoundTrip, LosslessAtAGenerousBudget)
{
    const round_trip c = GetParam();
    const unsigned s = sorvane_format_to_subsample(c.format);
    // The base-2 logarithm of the slice height, 3 for 8 lines. __builtin_clz is undefined for 0,
    // and the case list starts at 1.
    const unsigned v = 31 - static_cast<unsigned>(__builtin_clz(c.slice_height));
    // The horizontal levels may not be fewer than the vertical ones, and subsampled chroma adds
    // one. Slices of 8 lines in 4:2:2 give 4 levels, a precinct of 32 and a width of 64; slices of
    // 1 line in 4:4:4 give 2, 8 and 16.
    const unsigned levels = std::max(2u, v + s);
    const unsigned precinct = 2u << levels;
    // 37 lines in slices of 8 make five slices, the last with 5 lines. At one line per slice there
    // are 37 slices, so the cases with 40 workers have more workers than slices at each slice
    // height.
    const unsigned width = 2 * precinct, height = 37; // not a multiple of any slice height but 1
    picture pic(c.format, width, height);
    // Seeded from the case, so a failure comes back when that case is run alone.
    std::mt19937 rng(static_cast<unsigned>(c.format) * 100 + c.slice_height * 10 + c.filter);
    pic.fill(rng);
    const bytes frame = encode(
        options(c.format, width, height, precinct, levels, c.slice_height, c.threads, c.filter),
        pic, 8u * width * height * 4 + 4096);
    ASSERT_GT(frame.size(), 0u);
    picture out(c.format, width, height);
    unsigned damaged = 99;
    ASSERT_TRUE(decode(frame, c.format, c.threads, out, &damaged));
    EXPECT_EQ(damaged, 0u);
    EXPECT_TRUE(out.visible() == pic.visible());
}

INSTANTIATE_TEST_SUITE_P(Layouts, FrameRoundTrip, testing::ValuesIn(round_trips()),
                         [](const testing::TestParamInfo<round_trip> &info) {
                             const round_trip &c = info.param;
                             // The names must be unique and hold just letters, digits and
                             // underscores, for example fmt3_sh8_f2_t40.
                             return "fmt" + std::to_string(c.format) + "_sh" +
                                    std::to_string(c.slice_height) + "_f" +
                                    std::to_string(c.filter) + "_t" + std::to_string(c.threads);
                         });

using table_entries = std::vector<std::pair<uint32_t, uint32_t>>;

// The slice table as written: offsets and sizes.
table_entries slice_table(const bytes &frame)
{
    // Reads at the fixed offsets, so the frame must have OFF1 right after COD1: no DIM1, VSS1 or
    // other chunk before it. The frame must also be complete up to the end of its table.
    const uint32_t entries =
        sorvane_read32_be(&frame[frame_layout::slice_table_length]) / frame_layout::slice_entry;
    table_entries t;
    for (uint32_t k = 0; k < entries; k++)
        t.push_back({sorvane_read32_be(&frame[frame_layout::slice_offset(k)]),
                     sorvane_read32_be(&frame[frame_layout::slice_size(k)])});
    return t;
}

// Where the slices of a frame with this table start.
size_t payload_start(const table_entries &table)
{
    // Takes the published header size for that many slices. The test
    // HeaderSizeIsWhereTheSlicesStart holds this number against the frames themselves.
    return sorvane_format_header_size(static_cast<uint32_t>(table.size()));
}

// Three workers code four slices into one frame. Each offset must equal the sum of the sizes
// before it, so no unused space of a worker may be left between slices.
TEST(Frame, WorkerRegionsAreClosedUpIntoContiguousSlices)
{
    picture pic(SORVANE_FMT_YCBCR8_BT709_444, 64, 30);
    std::mt19937 rng(5);
    pic.fill(rng);
    // Height 30 in slices of 8: four slices, an 32-byte table, the last slice 6 rows.
    const size_t header = sorvane_format_header_size(4);
    // 1000 bytes for slices stand against 5760 raw bytes of noise, so the frame is lossy, and the
    // test ends by asking whether it decodes, not whether it is exact.
    const bytes frame =
        encode(options(SORVANE_FMT_YCBCR8_BT709_444, 64, 30, 16, 3, 8, 3), pic, header + 1000);
    ASSERT_GT(frame.size(), 0u);
    EXPECT_EQ(sorvane_read32_be(&frame[frame_layout::height]), 30u);
    const auto table = slice_table(frame);
    ASSERT_EQ(table.size(), 4u);
    // Adds up the sizes as the table is walked, so it is both the offset expected next and, at the
    // end, the whole payload.
    uint32_t next = 0;
    for (const auto &[offset, size] : table) {
        EXPECT_EQ(offset, next);
        next += size;
    }
    EXPECT_EQ(frame.size(), header + next);
    picture out(SORVANE_FMT_YCBCR8_BT709_444, 64, 30);
    EXPECT_TRUE(decode(frame, SORVANE_FMT_YCBCR8_BT709_444, 2, out));
}

// Two different refusals next to each other: a buffer that holds just the header is turned away
// when the frame is started, while one byte more is accepted and fails during coding, with a
// message and a size of 0.
TEST(Frame, BudgetsAtTheHeaderSize)
{
    picture pic(SORVANE_FMT_YCBCR8_BT709_444, 64, 30);
    const auto o = options(SORVANE_FMT_YCBCR8_BT709_444, 64, 30, 16, 3, 8, 1);
    encoder_ptr enc(sorvane_format_encoder_new(&o));
    ASSERT_TRUE(enc);
    const size_t header = sorvane_format_header_size(4);
    bytes buf(header + 1, 0);
    const auto planes = pic.in();
    // No wait follows, since a start that returns false leaves no frame to wait for.
    EXPECT_FALSE(sorvane_format_encoder_process_frame_async(
        enc.get(), planes.data(), pic.strides.data(), buf.data(), header));
    log_capture capture;
    EXPECT_EQ(sorvane_format_encoder_process_frame(enc.get(), planes.data(), pic.strides.data(),
                                                   buf.data(), header + 1),
              0u);
    // The text is searched for rather than compared whole, so other log lines do not matter here.
    EXPECT_NE(capture.text().find("[Encoder]: Slice size too small.\n"), std::string::npos);
}

// The end of the header as the frame's own chunks mark it: past the magic word, chunk by chunk
// up to EOH1 and its checksum.
size_t end_of_chunks(const bytes &frame)
{
    // A chunk is a 4-byte tag, a 4-byte length and that many bytes. For a two-slice frame the walk
    // goes from 8 over 24 bytes of FMT1 to 40, over 9 of COD1 to 57, over 16 of OFF1 to 81, and
    // there finds EOH1.
    size_t p = 8;
    // Stops as well when fewer than 8 bytes are left, so a frame without EOH1 ends the walk
    // without reading past the buffer.
    while (p + 8 <= frame.size() && std::memcmp(&frame[p], "EOH1", 4) != 0)
        p += 8 + sorvane_read32_be(&frame[p + 4]);
    // EOH1 has no length field: its tag is followed directly by the 4-byte checksum, so the header
    // ends 8 bytes on, at 89 in the example.
    return p + 8;
}

// The published header size is where the encoder ends its header and starts the slices, for
// one slice, a short last slice, one-line slices and the most slices of a tall picture; a
// buffer of just that size holds no slice.
TEST(Frame, HeaderSizeIsWhereTheSlicesStart)
{
    // The slice count is the height divided by the slice height, rounded up: 30 lines in eights
    // are 4, 17 in sixteens are 2.
    const struct {
        unsigned height, slice_height, slices;
    } cases[] = {{8, 8, 1}, {30, 8, 4}, {17, 16, 2}, {135, 1, 135}, {4096, 2, 2048}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.height << " lines in slices of " << c.slice_height);
        picture pic(SORVANE_FMT_YCBCR8_BT709_444, 64, c.height);
        std::mt19937 rng(c.height);
        pic.fill(rng);
        const auto o = options(pic.format, 64, c.height, 32, 4, c.slice_height, 2);
        const size_t header = sorvane_format_header_size(c.slices);
        // Four bytes a pixel where the source has three, plus the header.
        const bytes frame = encode(o, pic, header + 64 * c.height * 4);
        ASSERT_GT(frame.size(), header);
        // The same boundary is found three ways: from the published function, from the chunk walk
        // and, below, from the last table entry together with the frame's length.
        EXPECT_EQ(end_of_chunks(frame), header);
        const table_entries table = slice_table(frame);
        ASSERT_EQ(table.size(), c.slices);
        EXPECT_EQ(table[0].first, 0u);
        EXPECT_EQ(frame.size(), header + table.back().first + table.back().second);

        encoder_ptr enc(sorvane_format_encoder_new(&o));
        ASSERT_TRUE(enc);
        // Exactly the header's size, which the start of a frame must refuse.
        bytes small(header);
        const auto planes = pic.in();
        EXPECT_FALSE(sorvane_format_encoder_process_frame_async(
            enc.get(), planes.data(), pic.strides.data(), small.data(), small.size()));
    }
}

// Creation treats bad settings in two ways: a geometry that cannot be coded gives null and a
// message, while a filter too high for the slice height is lowered with a note and the encoder is
// made all the same.
TEST(Frame, CreationChecksAndFilterCapping)
{
    sorvane_init(); // kernel selection logs its own lines on first use
    // The highest filter kept is the base-2 logarithm of the slice height: 0 for 1 line, 2 for 4
    // and 3 for 8. Sixteen lines take filter 3 without a note. A slice height must be a power of
    // two, which rules out 12 and 0.
    struct {
        unsigned slice_height, filter;
        const char *message;
        bool created;
    } cases[] = {
        {12, 0, "[Encoder]: Intra interval must be positive and power-of-two.\n", false},
        {0, 0, "[Encoder]: Intra interval must be positive and power-of-two.\n", false},
        {1, 1, "Filter value too high, capping to 0.\n", true},
        {8, 5, "Filter value too high, capping to 3.\n", true},
        {4, 3, "Filter value too high, capping to 2.\n", true},
        {16, 3, nullptr, true},
    };
    for (const auto &c : cases) {
        log_capture capture;
        const auto o =
            options(SORVANE_FMT_YCBCR10_BT709_422, 256, 32, 64, 5, c.slice_height, 2, c.filter);
        encoder_ptr enc(sorvane_format_encoder_new(&o));
        EXPECT_EQ(enc != nullptr, c.created) << c.slice_height;
        if (c.message) {
            // Exactly one line, so neither a second complaint nor a stray note may come with it.
            ASSERT_EQ(capture.entries.size(), 1u) << capture.text();
            EXPECT_EQ(capture.entries[0].text, c.message);
        } else {
            EXPECT_TRUE(capture.entries.empty()) << capture.text();
        }
    }
    // A filter capped to zero codes no filter level into the header.
    picture pic(SORVANE_FMT_YCBCR8_BT709_444, 64, 4);
    // Filter 1 is asked for with one-line slices. The frame's header must show the capped value,
    // not the one in the options.
    const bytes frame =
        encode(options(SORVANE_FMT_YCBCR8_BT709_444, 64, 4, 16, 2, 1, 1, 1), pic, 4096);
    ASSERT_GT(frame.size(), 50u);
    EXPECT_EQ(frame[frame_layout::filter_components], 3);

    // Two rows here differ only in slice height and get different messages: with 0 horizontal
    // levels, 8-line slices fail because they need 3 vertical ones, and 1-line slices, which need
    // none, fail because there is no decomposition at all. Eight levels fail for a precinct of 128
    // because 2^8 = 256 does not divide it.
    const struct {
        sorvane_format_encoder_options o;
        const char *message;
    } refused[] = {
        {options(SORVANE_FMT_UNKNOWN, 64, 4, 16, 2, 1, 1), "[Encoder]: Unknown pixel format.\n"},
        {options(static_cast<sorvane_format_format>(27), 64, 4, 16, 2, 1, 1),
         "[Encoder]: Unknown pixel format.\n"},
        {options(SORVANE_FMT_GBRP8, 0, 4, 16, 2, 1, 1), "[Encoder]: Picture size out of range.\n"},
        {options(SORVANE_FMT_GBRP8, 64, 16385, 16, 2, 1, 1),
         "[Encoder]: Picture size out of range.\n"},
        {options(SORVANE_FMT_GBRP8, 65536 * 2, 4, 65536, 2, 1, 1),
         "[Encoder]: Picture size out of range.\n"},
        {options(SORVANE_FMT_GBRP8, 60, 4, 12, 2, 1, 1),
         "[Encoder]: Precinct samples must be a power of two.\n"},
        {options(SORVANE_FMT_GBRP8, 16383, 4, 32768, 2, 1, 1),
         "[Encoder]: Width 16383 padded to whole precincts of 32768 is out of range.\n"},
        // Geometries the line encoders refuse are refused before the frame encoder sizes
        // anything by them: none may divide by zero, shift too far or read past a table.
        {options(SORVANE_FMT_YCBCR10_BT709_422, 128, 64, 0, 5, 8, 1),
         "[Encoder]: Precinct samples too low.\n"},
        {options(SORVANE_FMT_YCBCR10_BT709_422, 128, 64, 128, 4294967295u, 8, 1),
         "[Encoder]: Vertical samples not divisible by 2^decompositions.\n"},
        {options(SORVANE_FMT_YCBCR10_BT709_422, 128, 64, 128, 5, 32, 1),
         "[Encoder]: Lines must not exceed 16.\n"},
        {options(SORVANE_FMT_YCBCR10_BT709_422, 128, 64, 128, 5, 2147483648u, 1),
         "[Encoder]: Lines must not exceed 16.\n"},
        {options(SORVANE_FMT_YCBCR8_BT709_444, 128, 8, 128, 8, 8, 1),
         "[Encoder]: Vertical samples not divisible by 2^decompositions.\n"},
        {options(SORVANE_FMT_X2B10G10R10, 32, 32, 4, 5, 8, 1),
         "[Encoder]: Precinct samples too low.\n"},
        {options(SORVANE_FMT_YCBCR10_BT709_422, 128, 64, 128, 0, 8, 1),
         "[Encoder]: Horizontal decomposition levels less than vertical decompositions.\n"},
        {options(SORVANE_FMT_YCBCR10_BT709_422, 128, 64, 128, 0, 1, 1),
         "[Encoder]: Decompositions invalid.\n"},
    };
    // Each refusal must give a null encoder and its own message, so a check that fires too early
    // for the wrong reason fails the test too.
    for (const auto &r : refused) {
        log_capture capture;
        encoder_ptr enc(sorvane_format_encoder_new(&r.o));
        EXPECT_FALSE(enc);
        EXPECT_NE(capture.text().find(r.message), std::string::npos) << capture.text();
    }
}

// Fills pic with fixed noise and codes it, so the caller keeps the source to compare with. One MiB
// is ample for the small pictures used here and the result is lossless. The width must be a
// multiple of 16, or DIM1 would shift the offsets that slice_table() and rechecksum() use.
bytes valid_frame(picture &pic, unsigned sh = 8)
{
    std::mt19937 rng(77);
    pic.fill(rng);
    return encode(options(pic.format, pic.width, pic.height, 16, 3, sh, 2), pic, 1u << 20);
}

// Makes the header checksum match again after a header field was changed. Without this the
// checksum test would reject the frame first and the check of the field itself would not be
// reached. The number of entries is read from the frame as it now stands, so a changed table
// length moves the place that is written.
void rechecksum(bytes &frame)
{
    const uint32_t entries =
        sorvane_read32_be(&frame[frame_layout::slice_table_length]) / frame_layout::slice_entry;
    sorvane_write32_be(&frame[frame_layout::header_checksum(entries)],
                       sorvane_checksum(frame.data(), frame_layout::eoh1(entries)));
}

// Each case spoils one thing in a sound header, and the frame as a whole must be refused. All but
// the stale checksum, the magic word and the cut frame get a fresh checksum, so that the field's
// own check has to find them.
TEST(FrameDamage, HeaderFaultsRejectTheFrame)
{
    picture pic(SORVANE_FMT_YCBCR10_BT709_444, 64, 30);
    const bytes frame = valid_frame(pic);
    ASSERT_GT(frame.size(), 0u);
    // damage is a plain function pointer, which is enough because these lambdas capture nothing. A
    // null message means that the refusal alone is checked, not what is logged.
    struct {
        const char *name;
        void (*damage)(bytes &);
        const char *message;
    } cases[] = {
        {"width byte", [](bytes &f) { f[frame_layout::width + 2] ^= 1; },
         "[Decoder]: Sorvane header corrupt (CRC).\n"},
        {"magic", [](bytes &f) { f[frame_layout::magic + 3] = 'x'; }, nullptr},
        {"slice table length",
         [](bytes &f) {
             // 24 bytes are three entries for a frame of four slices. rechecksum() then covers the
             // first 89 bytes and writes at 93, inside the fourth entry, and a reader that steps
             // over the shortened table meets that entry where EOH1 should be.
             sorvane_write32_be(&f[frame_layout::slice_table_length], 24);
             rechecksum(f);
         },
         nullptr},
        {"filter above the slice height",
         [](bytes &f) {
             // The high nibble asks for filter 4 and the low one keeps three components. Filter 4
             // would need slices of 16 lines, and these have 8.
             f[frame_layout::filter_components] = 0x43;
             rechecksum(f);
         },
         "Postfilter 4 with slice_height == 8 is invalid.\n"},
        {"two components",
         [](bytes &f) {
             // No filter and two components.
             f[frame_layout::filter_components] = 0x02;
             rechecksum(f);
         },
         "Only 3 components supported.\n"},
        {"precinct exponent 16",
         [](bytes &f) {
             f[frame_layout::precinct_exponent] = 16;
             rechecksum(f);
         },
         nullptr},
        {"colour code 7",
         [](bytes &f) {
             // The colour transform is a 16-bit big-endian field, so its low byte is one further
             // on; the same goes for the bit depth below.
             f[frame_layout::colour + 1] = 7;
             rechecksum(f);
         },
         nullptr},
        {"zero height",
         [](bytes &f) {
             sorvane_write32_be(&f[frame_layout::height], 0);
             rechecksum(f);
         },
         nullptr},
        {"end chunk missing", [](bytes &f) { f.resize(100); }, nullptr},
        {"bit depth 9",
         [](bytes &f) {
             f[frame_layout::bits + 1] = 9;
             rechecksum(f);
         },
         nullptr},
        {"luma decimated",
         [](bytes &f) {
             f[frame_layout::decimation(0)] = 1;
             rechecksum(f);
         },
         nullptr},
        {"chroma decimation 2",
         [](bytes &f) {
             f[frame_layout::decimation(1)] = f[frame_layout::decimation(2)] = 2;
             rechecksum(f);
         },
         nullptr},
        {"32-line slices",
         [](bytes &f) {
             // The field is an exponent, so 5 means 2^5 = 32 lines, above the 16 that a slice may
             // have.
             f[frame_layout::slice_exponent] = 5;
             rechecksum(f);
         },
         nullptr},
        {"no levels",
         [](bytes &f) {
             // Here and for nine levels just the decoder's prefix is asked for, so the wording
             // after it is free to change.
             f[frame_layout::levels(0)] = 0;
             rechecksum(f);
         },
         "[Decoder]: "},
        {"nine levels",
         [](bytes &f) {
             f[frame_layout::levels(1)] = 9;
             rechecksum(f);
         },
         "[Decoder]: "},
        {"width beyond the limit",
         [](bytes &f) {
             sorvane_write32_be(&f[frame_layout::width], 16385);
             rechecksum(f);
         },
         nullptr},
    };
    for (const auto &c : cases) {
        // Works on a copy, so the cases do not add up.
        bytes damaged = frame;
        c.damage(damaged);
        log_capture capture;
        picture out(pic.format, 64, 30);
        EXPECT_FALSE(decode(damaged, pic.format, 2, out)) << c.name;
        if (c.message) {
            EXPECT_NE(capture.text().find(c.message), std::string::npos)
                << c.name << ": " << capture.text();
        }
    }
}

// Damage inside the payload costs single slices and not the frame: the decoder still delivers,
// counts what it lost, logs it, and fills the missing rows with mid level. Thirty lines in slices
// of 8 give four slices, the last with 6 rows.
TEST(FrameDamage, SliceFaultsAreReportedPerSlice)
{
    picture pic(SORVANE_FMT_YCBCR10_BT709_444, 64, 30);
    const bytes frame = valid_frame(pic);
    const auto table = slice_table(frame);
    const size_t payload = payload_start(table);
    bytes flipped = frame;
    // One bit inside slice 1. The header checksum does not cover the payload, so the slice's own
    // checksum has to catch this.
    flipped[payload + table[1].first + 5] ^= 0x10;
    // A table entry of size 0 under a valid header checksum.
    bytes empty = frame;
    // A size of 0 is a fault of the table, so the header checksum must be renewed for the decoder
    // to get as far as the slice.
    sorvane_write32_be(&empty[frame_layout::slice_size(1)], 0);
    rechecksum(empty);
    // Cut inside the third slice: the first two still decode.
    const bytes cut(frame.begin(), frame.begin() + static_cast<long>(payload + table[2].first + 3));

    // Holds references to the two damaged frames above, which outlive this array.
    const struct {
        const bytes &frame;
        const char *message;
    } damaged_second[] = {
        {flipped, "[Decoder]: Checksum mismatch for slice.\n"},
        {empty, "[Decoder]: Payload out-of-bounds (corruption?)!\n"},
    };
    // Several workers share the slices out among themselves; the count is the frame's.
    for (unsigned threads : {1u, 3u}) {
        SCOPED_TRACE(threads);
        for (const auto &c : damaged_second) {
            SCOPED_TRACE(c.message);
            log_capture capture;
            picture out(pic.format, 64, 30);
            unsigned damaged = 0;
            ASSERT_TRUE(decode(c.frame, pic.format, threads, out, &damaged));
            // The count was preset to 0, so a 1 here must have come from the decoder.
            EXPECT_EQ(damaged, 1u);
            // One damaged slice gives two lines: the cause first, then the note about the size.
            // The order is checked too.
            EXPECT_EQ(capture.entries.size(), 2u) << capture.text();
            EXPECT_EQ(capture.entries[0].text, c.message);
            EXPECT_EQ(capture.entries[1].text,
                      "[Decoder]: Decoder size differs from header (corruption?)!\n");
            // Slices 0, 2 and 3 come out exact; slice 1 (rows 8-15) at mid level.
            const auto got = out.visible(), want = pic.visible();
            // 64 samples of 16 bits. Rows 0 to 7 are then the first 1024 bytes of a plane and
            // slice 1 the next 1024.
            const size_t row = 128;
            for (int c = 0; c < 3; c++) {
                EXPECT_TRUE(std::equal(got[c].begin(), got[c].begin() + 8 * row, want[c].begin()));
                EXPECT_TRUE(std::equal(got[c].begin() + 16 * row, got[c].end(),
                                       want[c].begin() + 16 * row));
                // Each pair of bytes is a little-endian sample, and 512 is half of the 10-bit
                // range of 1024.
                for (size_t i = 8 * row; i < 16 * row; i += 2)
                    ASSERT_EQ(got[c][i] | got[c][i + 1] << 8, 512);
            }
        }
        log_capture capture;
        picture out(pic.format, 64, 30);
        unsigned damaged = 0;
        ASSERT_TRUE(decode(cut, pic.format, threads, out, &damaged));
        // The cut leaves three bytes of slice 2 and nothing of slice 3, so both count as damaged.
        EXPECT_EQ(damaged, 2u);
        EXPECT_NE(capture.text().find("[Decoder]: Payload out-of-bounds (corruption?)!\n"),
                  std::string::npos);
        const auto got = out.visible(), want = pic.visible();
        // The rows before the cut, 0 to 15, must still be exact; this is checked on the first
        // plane.
        EXPECT_TRUE(std::equal(got[0].begin(), got[0].begin() + 16 * 128, want[0].begin()));
    }
}

// With the post-filter each slice is put out after its neighbours are decoded, so a damaged
// slice is decoded by every worker next to it; it is still reported and counted once, and
// the picture does not depend on how the workers share the slices.
TEST(FrameDamage, FilteredSliceFaultsAreReportedOnce)
{
    picture pic(SORVANE_FMT_YCBCR10_BT709_444, 64, 60);
    std::mt19937 rng(78);
    pic.fill(rng);
    // 60 lines in slices of 8 make 8 slices, the last with 4 rows. Filter 3 is the highest that
    // this slice height allows.
    bytes frame = encode(options(pic.format, 64, 60, 16, 3, 8, 2, 3), pic, 1u << 20);
    ASSERT_GT(frame.size(), 0u);
    const auto table = slice_table(frame);
    ASSERT_EQ(table.size(), 8u);
    const size_t payload = payload_start(table);
    // Two slices with sound neighbours on both sides, so a double count from decoding a neighbour
    // would show as more than 2.
    for (unsigned k : {1u, 4u})
        frame[payload + table[k].first + 5] ^= 0x10;
    // Keeps the picture from the first pass, with one worker, as the one that the passes with more
    // workers must match. The largest count, 20, is more than there are slices.
    std::vector<bytes> first;
    for (unsigned threads : {1u, 2u, 3u, 7u, 20u}) {
        SCOPED_TRACE(threads);
        log_capture capture;
        picture out(pic.format, 64, 60);
        unsigned damaged = 0;
        ASSERT_TRUE(decode(frame, pic.format, threads, out, &damaged));
        EXPECT_EQ(damaged, 2u);
        size_t mismatches = 0;
        // Adds the result of each comparison as 0 or 1, so this counts the slices reported as
        // mismatched.
        for (const auto &e : capture.entries)
            mismatches += e.text == "[Decoder]: Checksum mismatch for slice.\n";
        EXPECT_EQ(mismatches, 2u) << capture.text();
        // Two lines for each of the two damaged slices, as with a single damaged slice without the
        // filter.
        EXPECT_EQ(capture.entries.size(), 4u) << capture.text();
        if (first.empty())
            first = out.visible();
        EXPECT_TRUE(out.visible() == first);
    }
}

// Workers that run out of slices take the back half of the longest run left, while its
// worker goes on at the front: no slice may be lost or put out twice. Many short slices and
// many workers, decoded over and over, must always give the picture one worker gives.
TEST(Frame, FilteredSlicesSharedOutGiveOnePicture)
{
    picture pic(SORVANE_FMT_YCBCR8_BT709_444, 64, 255);
    std::mt19937 rng(79);
    pic.fill(rng);
    // 255 lines in slices of 2 make 128 slices, the last with one row; filter 1 is the most that
    // two lines allow.
    const bytes frame = encode(options(pic.format, 64, 255, 16, 3, 2, 3, 1), pic, 1u << 20);
    ASSERT_GT(frame.size(), 0u);
    picture one(pic.format, 64, 255);
    ASSERT_TRUE(decode(frame, pic.format, 1, one));
    const auto want = one.visible();
    // The one-worker result is itself checked against the source, so the passes below are measured
    // against a picture known to be right.
    EXPECT_TRUE(want == pic.visible());
    for (unsigned threads : {4u, 15u}) {
        // The decoder is kept for all 40 passes, so the sharing out starts from whatever the pass
        // before left, not from a new set of workers.
        const sorvane_format_decoder_options o = {pic.format, threads};
        decoder_ptr dec(sorvane_format_decoder_new(&o));
        ASSERT_TRUE(dec);
        for (int k = 0; k < 40; k++) {
            // A new, zeroed picture for each pass: a slice that was not put out would stay zero
            // and could not pass for the result of an earlier pass.
            picture out(pic.format, 64, 255);
            const auto planes = out.out();
            ASSERT_TRUE(sorvane_format_decoder_process_frame(dec.get(), frame.data(), frame.size(),
                                                             planes.data(), out.strides.data()));
            ASSERT_TRUE(out.visible() == want) << threads << " threads, pass " << k;
        }
    }
}

// A chunk with a tag the decoder does not know is put in front of OFF1. The decoder must step over
// it by its length, log it once and still give the exact picture.
TEST(FrameDamage, UnknownChunkIsSkippedWhenTheChecksumCoversIt)
{
    picture pic(SORVANE_FMT_YCBCR10_BT709_444, 64, 30);
    const bytes frame = valid_frame(pic);
    bytes with(frame.begin(), frame.begin() + frame_layout::off1);
    // Four bytes of tag, a big-endian length of 3 and three bytes of content, 11 in all.
    const uint8_t chunk[] = {'X', 'T', 'R', '1', 0, 0, 0, 3, 1, 2, 3};
    with.insert(with.end(), chunk, chunk + sizeof(chunk));
    // The slice table can be copied unchanged, since its offsets count from the start of the
    // payload and the payload moves as a whole.
    with.insert(with.end(), frame.begin() + frame_layout::off1, frame.end());
    // The checksum now covers the extra chunk as well.
    const size_t eoh1 = frame_layout::eoh1(4) + sizeof(chunk);
    // With four slices EOH1 normally lies at 97; the extra chunk moves it to 108 and the checksum
    // to 112.
    sorvane_write32_be(&with[eoh1 + 4], sorvane_checksum(with.data(), eoh1));
    log_capture capture;
    picture out(pic.format, 64, 30);
    ASSERT_TRUE(decode(with, pic.format, 2, out));
    EXPECT_EQ(capture.text(), "[Decoder]: Unknown TAG in header.\n");
    EXPECT_EQ(out.visible(), pic.visible());
}

// Up to four bit flips in each trial, and a cut in every fifth. The decoder may refuse the frame
// or deliver it with a damage count, but not deliver it as if whole. One decoder runs through all
// trials, so it must also come out of each bad frame fit for the next.
TEST(FrameDamage, RandomDamageNeverEscapesTheBuffer)
{
    picture pic(SORVANE_FMT_YCBCR8_BT709_422, 64, 20);
    const bytes frame = valid_frame(pic, 4);
    // Silences the messages of the 400 damaged frames that follow.
    sorvane_log_set_log_level(SORVANE_LOG_DUMMY);
    std::mt19937 rng(3);
    const sorvane_format_decoder_options o = {SORVANE_FMT_YCBCR8_BT709_422, 3};
    decoder_ptr dec(sorvane_format_decoder_new(&o));
    picture out(pic.format, 64, 20);
    const auto planes = out.out();
    for (int trial = 0; trial < 400; trial++) {
        bytes d = frame;
        // One to four flips. Two of them may hit the same bit and cancel out, which is why a
        // delivered frame is compared with the original before damage is demanded.
        const int flips = 1 + static_cast<int>(rng() % 4);
        for (int i = 0; i < flips; i++)
            d[rng() % d.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
        if (trial % 5 == 0)
            d.resize(rng() % d.size());
        // A damaged header must never deliver, and a delivered frame counts its damage.
        if (sorvane_format_decoder_process_frame(dec.get(), d.data(), d.size(), planes.data(),
                                                 out.strides.data()) &&
            d != frame) {
            EXPECT_GT(sorvane_format_decoder_damaged_slices(dec.get()), 0u) << trial;
        }
    }
    // Sets the level back for the tests that read the log. The check in the loop is an EXPECT, so
    // a failed trial still gets here.
    sorvane_log_set_log_level(SORVANE_LOG_DEBUG);
}

// On Linux /proc/self/task has one directory for each thread of the process, and the iterator
// leaves out the dot entries, so the count of entries is the count of threads.
unsigned threads_of_process()
{
    unsigned n = 0;
    for (const auto &e : std::filesystem::directory_iterator("/proc/self/task")) {
        (void)e;
        n++;
    }
    return n;
}

// Workers beyond a frame's slices would have nothing to do, so their threads never start.
TEST(Frame, DecoderStartsNoMoreThreadsThanSlices)
{
    picture pic(SORVANE_FMT_YCBCR8_BT709_444, 64, 16);
    std::mt19937 rng(5);
    pic.fill(rng);
    // 16 lines give 4, 8 and again 4 slices, so the number of useful workers rises and then falls.
    const unsigned heights[] = {4, 2, 4};
    std::vector<bytes> frames;
    for (unsigned sh : heights)
        frames.push_back(encode(options(pic.format, 64, 16, 16, 2, sh, 1), pic, 1u << 16));
    // Counted after the encoders, so that threads a sanitizer starts on the way are in it; a
    // joined thread may linger in the count for a moment, so the checks are upper bounds.
    const unsigned before = threads_of_process();
    // Far more workers than any of these frames has slices. Creating the decoder must not start a
    // thread yet.
    const sorvane_format_decoder_options o = {SORVANE_FMT_YCBCR8_BT709_444, 30000};
    decoder_ptr dec(sorvane_format_decoder_new(&o));
    ASSERT_TRUE(dec);
    EXPECT_LE(threads_of_process(), before);
    unsigned most = 0;
    for (size_t i = 0; i < frames.size(); i++) {
        // The largest slice count so far, 4, 8 and 8: workers started for the second frame may
        // still be there during the third, so its limit does not go back to 4.
        most = std::max(most, 16 / heights[i]);
        picture out(pic.format, 64, 16);
        const auto planes = out.out();
        ASSERT_TRUE(sorvane_format_decoder_process_frame(
            dec.get(), frames[i].data(), frames[i].size(), planes.data(), out.strides.data()));
        EXPECT_EQ(out.visible(), pic.visible()) << heights[i];
        EXPECT_LE(threads_of_process(), before + most) << heights[i];
    }
}

// One decoder gets frames of changing width, so whatever it keeps by size has to follow the frame,
// both up and down. The frames have half as many slices as the decoder has workers.
TEST(Frame, DecoderFollowsChangingGeometryAndSparesIdleWorkers)
{
    const sorvane_format_decoder_options o = {SORVANE_FMT_YCBCR8_BT709_444, 8};
    decoder_ptr dec(sorvane_format_decoder_new(&o));
    ASSERT_TRUE(dec);
    std::mt19937 rng(9);
    for (unsigned width : {64u, 128u, 64u, 64u}) {
        picture pic(SORVANE_FMT_YCBCR8_BT709_444, width, 16); // four slices, eight workers
        pic.fill(rng);
        // Filter 1 makes neighbouring slices depend on each other, which brings the sharing of
        // rows between workers into the test.
        const bytes frame = encode(options(pic.format, width, 16, 16, 2, 4, 1, 1), pic, 1u << 16);
        picture out(pic.format, width, 16);
        const auto planes = out.out();
        ASSERT_TRUE(sorvane_format_decoder_process_frame(dec.get(), frame.data(), frame.size(),
                                                         planes.data(), out.strides.data()));
        EXPECT_EQ(out.visible(), pic.visible()) << width;
    }
}

// Codes two frames with one encoder through the start and wait calls in place of the single call.
// Both must decode to their own source, so nothing of the first may show up in the second.
TEST(Frame, AsyncPairOverlapsTwoFrames)
{
    const auto o = options(SORVANE_FMT_YCBCR10_BT709_422, 128, 32, 32, 3, 4, 3);
    encoder_ptr enc(sorvane_format_encoder_new(&o));
    ASSERT_TRUE(enc);
    std::mt19937 rng(12);
    picture a(o.format, 128, 32), b(o.format, 128, 32);
    a.fill(rng);
    b.fill(rng);
    bytes fa(1u << 16), fb(1u << 16);
    const auto pa = a.in(), pb = b.in();
    ASSERT_TRUE(sorvane_format_encoder_process_frame_async(enc.get(), pa.data(), a.strides.data(),
                                                           fa.data(), fa.size()));
    // The wait returns the coded size, and the buffer is cut to it only then. The second frame is
    // started after this wait has returned.
    fa.resize(sorvane_format_encoder_process_frame_wait(enc.get()));
    ASSERT_TRUE(sorvane_format_encoder_process_frame_async(enc.get(), pb.data(), b.strides.data(),
                                                           fb.data(), fb.size()));
    fb.resize(sorvane_format_encoder_process_frame_wait(enc.get()));
    picture out(o.format, 128, 32);
    ASSERT_TRUE(decode(fa, o.format, 2, out));
    EXPECT_EQ(out.visible(), a.visible());
    ASSERT_TRUE(decode(fb, o.format, 2, out));
    EXPECT_EQ(out.visible(), b.visible());
}

// Workers after the first code into scratch that grows with the buffer they are given: small
// and large frames from one encoder all decode. The search hint a small frame leaves
// quantises the next large ones until it has relaxed, so only the last frame is lossless.
TEST(Frame, BufferSizesMayChangeFromFrameToFrame)
{
    const auto o = options(SORVANE_FMT_YCBCR10_BT709_422, 128, 32, 32, 3, 4, 4);
    encoder_ptr enc(sorvane_format_encoder_new(&o));
    ASSERT_TRUE(enc);
    std::mt19937 rng(13);
    picture pic(o.format, 128, 32);
    pic.fill(rng);
    const auto planes = pic.in();
    // Noise of this size takes 10240 bytes raw at 10 bits, so 3000 and 2500 bytes force loss while
    // 128 KiB does not.
    const size_t small = 3000, large = size_t{1} << 17;
    // Five large frames in a row follow the last small one, which gives the search hint time to
    // relax before the check for exact samples.
    const size_t sizes[] = {small, large, 2500, large, large, large, large, large};
    for (size_t k = 0; k < std::size(sizes); k++) {
        const size_t size = sizes[k];
        // Filled with 0xEE, so the encoder cannot count on a zeroed buffer.
        bytes frame(size, 0xEE);
        const size_t n = sorvane_format_encoder_process_frame(
            enc.get(), planes.data(), pic.strides.data(), frame.data(), frame.size());
        ASSERT_GT(n, 0u) << size;
        ASSERT_LE(n, size);
        frame.resize(n);
        picture out(o.format, 128, 32);
        unsigned damaged = 99;
        ASSERT_TRUE(decode(frame, o.format, 3, out, &damaged)) << size;
        EXPECT_EQ(damaged, 0u);
        // The earlier frames must be undamaged and fit their buffer, but their samples are not
        // compared.
        if (k + 1 == std::size(sizes)) {
            EXPECT_EQ(out.visible(), pic.visible());
        }
    }
}

} // namespace

namespace
{

// One random bit at a time over real-looking frames: a flip in the header must reject the
// frame, a flip in a slice must be reported for that slice alone, and none may pass unseen.
TEST(FrameDamage, SingleBitFlipsAreAllCaught)
{
    std::mt19937 rng(2026);
    // Three codings that differ in layout, slice height and filter. In the filtered ones,
    // neighbours of a damaged slice read it as well, and the count must still come out as 1.
    struct {
        sorvane_format_format format;
        unsigned sh, filter;
    } codings[] = {{SORVANE_FMT_YCBCR10_BT709_422, 8, 0},
                   {SORVANE_FMT_X2B10G10R10, 4, 2},
                   {SORVANE_FMT_YCBCR8_BT601_444, 16, 3}};
    unsigned header_flips = 0, slice_flips = 0, unreported = 0;
    sorvane_log_set_log_level(SORVANE_LOG_DUMMY);
    for (const auto &c : codings) {
        picture pic(c.format, 128, 60);
        pic.fill(rng);
        const bytes frame =
            encode(options(c.format, 128, 60, 32, 4, c.sh, 2, c.filter), pic, 128 * 60 * 2);
        ASSERT_GT(frame.size(), 0u);
        const auto table = slice_table(frame);
        const size_t payload = payload_start(table);
        // Decoded once without damage, so a failure below cannot come from a frame that was
        // already unsound.
        picture clean(c.format, 128, 60);
        ASSERT_TRUE(decode(frame, c.format, 2, clean));
        const sorvane_format_decoder_options o = {c.format, 2};
        decoder_ptr dec(sorvane_format_decoder_new(&o));
        picture out(c.format, 128, 60);
        const auto planes = out.out();
        for (int trial = 0; trial < 700; trial++) {
            // Odd trials pick a bit of the header, even ones a bit of the slices, 350 of each per
            // coding. With 8 slices the header has 137 bytes, so the first draw is from 1096 bits.
            bytes d = frame;
            // Half the flips aim at the header, which is small beside the slices.
            const size_t bit = trial % 2 ? rng() % (8 * payload)
                                         : 8 * payload + rng() % (8 * (d.size() - payload));
            d[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
            const bool delivered = sorvane_format_decoder_process_frame(
                dec.get(), d.data(), d.size(), planes.data(), out.strides.data());
            if (bit / 8 < payload) {
                // A flipped header bit must stop the delivery, so a delivered frame counts as
                // unreported.
                header_flips++;
                unreported += delivered;
            } else {
                slice_flips++;
                // A flipped slice bit must not stop the delivery, and exactly one slice may be
                // marked as damaged. A refused frame and a count of 0 or 2 are all failures.
                unreported += !delivered || sorvane_format_decoder_damaged_slices(dec.get()) != 1;
            }
        }
    }
    sorvane_log_set_log_level(SORVANE_LOG_DEBUG);
    std::printf("single-bit flips: %u in headers, %u in slices, %u unreported\n", header_flips,
                slice_flips, unreported);
    EXPECT_GT(header_flips, 0u);
    EXPECT_GT(slice_flips, 0u);
    EXPECT_EQ(unreported, 0u);
}

// A photograph as packed 10-bit RGB, the content the tuning is for.
picture photograph(const char *name)
{
    // Zeroed first, so after a failed load the copy below is skipped on a null rgb and the free
    // call gets defined contents.
    sorvane_rgb_image img{};
    const std::string path = std::string(SORVANE_TESTDATA_DIR) + "/kodak/" + name;
    EXPECT_TRUE(sorvane_rgb_image_load(path.c_str(), &img)) << path;
    picture pic(SORVANE_FMT_X2B10G10R10, static_cast<unsigned>(img.width),
                static_cast<unsigned>(img.height));
    // The image's stride is in bytes, hence the cast before the row offset is added. The rows are
    // copied one by one because the two strides may differ.
    for (unsigned y = 0; y < pic.height && img.rgb; y++)
        std::memcpy(pic.data[0].data() + y * pic.strides[0],
                    reinterpret_cast<const uint8_t *>(img.rgb) + y * img.stride, 4 * pic.width);
    // The picture has its own copy of the pixels by now.
    sorvane_rgb_image_free(&img);
    return pic;
}

// Squared error of R, G and B summed over the picture.
double squared_error(const picture &a, const picture &b)
{
    // Both pictures must be packed 10-bit words of the same size, as just the size of a is looked
    // at. The masks drop the top two bits, which may differ without any loss of colour.
    double sum = 0;
    for (unsigned y = 0; y < a.height; y++)
        for (unsigned x = 0; x < a.width; x++) {
            uint32_t u, v;
            std::memcpy(&u, a.data[0].data() + y * a.strides[0] + 4 * x, 4);
            std::memcpy(&v, b.data[0].data() + y * b.strides[0] + 4 * x, 4);
            for (int shift : {0, 10, 20}) {
                const double d = static_cast<double>((u >> shift) & 1023) -
                                 static_cast<double>((v >> shift) & 1023);
                sum += d * d;
            }
        }
    return sum;
}

// Like encode(), but with a tuning set, and able to code the same picture several times with one
// encoder; the last frame is returned.
bytes encode_tuned(const sorvane_format_encoder_options &o, const picture &pic, size_t budget,
                   sorvane_format_encoder_tuning tuning, unsigned frames = 1)
{
    encoder_ptr enc(sorvane_format_encoder_new(&o));
    EXPECT_TRUE(enc && sorvane_format_encoder_set_tuning(enc.get(), &tuning));
    if (!enc)
        return {};
    bytes frame;
    // Later frames start their pricing from where the ones before settled.
    for (unsigned i = 0; i < frames; i++) {
        // Back to the full budget and to zeros, since the pass before cut the buffer to its coded
        // size.
        frame.assign(budget, 0);
        const auto planes = pic.in();
        frame.resize(sorvane_format_encoder_process_frame(
            enc.get(), planes.data(), pic.strides.data(), frame.data(), budget));
    }
    return frame;
}

// The tuned frames share the frame's budget out by pricing every slice: they fit the budget,
// decode whole, come out the same whoever codes which slice, and show the photograph better
// than the equal shares of the default encoder. With fixed budgets each slice keeps to its
// equal share.
TEST(FrameTuning, FramesFitDecodeAndDoNotDependOnThreads)
{
    SORVANE_SKIP_WITHOUT_TESTDATA(SORVANE_TESTDATA_DIR);
    const picture pic = photograph("kodim23.png");
    // 30 bits a pixel, counted in bytes. A 768 x 512 picture would have 1474560, and a rate of
    // 0.05 then allows 73728.
    const size_t raw = size_t{pic.width} * pic.height * 30 / 8;
    const struct {
        unsigned precinct, levels, sh, filter;
    } geometries[] = {{128, 5, 8, 0}, {64, 5, 16, 1}, {32, 3, 2, 1}};
    for (const auto &g : geometries) {
        for (double rate : {0.05, 0.15, 0.4}) {
            SCOPED_TRACE(testing::Message() << "slice height " << g.sh << ", rate " << rate);
            const size_t budget = static_cast<size_t>(raw * rate);
            auto o =
                options(pic.format, pic.width, pic.height, g.precinct, g.levels, g.sh, 1, g.filter);
            // The default encoder at the same budget and geometry is the mark that the tuned
            // frames have to beat.
            const bytes plain = encode(o, pic, budget);
            // The fast tuning, which clips luma alone, in one geometry.
            std::vector<sorvane_format_encoder_tuning> tunings = {
                {SORVANE_FORMAT_ENCODER_TUNE_PSNR, false},
                {SORVANE_FORMAT_ENCODER_TUNE_PSNR, true}};
            if (g.sh == 16)
                tunings.push_back({SORVANE_FORMAT_ENCODER_TUNE_PSNR_FAST, false});
            for (const auto &tuning : tunings) {
                const bool fixed = tuning.fixed_slice_budgets;
                const bytes tuned = encode_tuned(o, pic, budget, tuning);
                ASSERT_GT(tuned.size(), 0u);
                EXPECT_LE(tuned.size(), budget);
                for (unsigned threads : {3u, 8u}) {
                    // Changes the shared options for the repeats; they are set back to one worker
                    // below, before the next tuning is tried.
                    o.threads = threads;
                    EXPECT_TRUE(encode_tuned(o, pic, budget, tuning) == tuned) << threads;
                }
                o.threads = 1;
                // The third frame from one encoder must equal the first from another, so what the
                // encoder keeps between frames may change the way to the result but not the
                // result.
                EXPECT_TRUE(encode_tuned(o, pic, budget, tuning, 3) == tuned);
                picture out(pic.format, pic.width, pic.height),
                    shown(pic.format, pic.width, pic.height);
                // Preset to 1, so the check for 0 needs a count from the decoder.
                unsigned damaged = 1;
                ASSERT_TRUE(decode(tuned, pic.format, 2, out, &damaged));
                EXPECT_EQ(damaged, 0u);
                ASSERT_TRUE(decode(plain, pic.format, 2, shown));
                const double tuned_error = squared_error(pic, out);
                // Fixed budgets give up the sharing between slices, so they are not held to a
                // smaller error than the default encoder.
                if (!fixed) {
                    EXPECT_LT(tuned_error, squared_error(pic, shown));
                }
                const auto table = slice_table(tuned);
                // What the budget leaves after the header. The equal share is this divided by the
                // number of slices, rounded down.
                const size_t region = budget - payload_start(table);
                for (const auto &entry : table) {
                    if (fixed) {
                        EXPECT_LE(entry.second, region / table.size());
                    }
                }
            }
        }
    }
}

// A tuned frame takes nothing from the frames before it: after a very different picture it
// codes as it would alone.
TEST(FrameTuning, AFrameCodesAsIfAloneAfterAnother)
{
    SORVANE_SKIP_WITHOUT_TESTDATA(SORVANE_TESTDATA_DIR);
    const picture easy = photograph("kodim23.png");
    // Noise of the photograph's size, which costs far more bits than the photograph and so pulls
    // any carried-over state the other way.
    picture hard(easy.format, easy.width, easy.height);
    std::mt19937 rng(11);
    hard.fill(rng);
    // A fifth of the raw size at 30 bits a pixel.
    const size_t budget = size_t{easy.width} * easy.height * 30 / 8 / 5;
    const auto o = options(easy.format, easy.width, easy.height, 128, 5, 8, 3);
    // In each pair the first picture only leads in; the second is the one compared with its own
    // coding alone. Both orders are tried, noise before the photograph and after it.
    const picture *orders[][2] = {{&hard, &easy}, {&easy, &hard}};
    for (bool fixed : {false, true}) {
        const sorvane_format_encoder_tuning tuning = {SORVANE_FORMAT_ENCODER_TUNE_PSNR, fixed};
        for (const auto &order : orders) {
            SCOPED_TRACE(testing::Message()
                         << "fixed " << fixed << ", noise first " << (order[0] == &hard));
            const bytes alone = encode_tuned(o, *order[1], budget, tuning);
            ASSERT_GT(alone.size(), 0u);
            encoder_ptr enc(sorvane_format_encoder_new(&o));
            ASSERT_TRUE(enc && sorvane_format_encoder_set_tuning(enc.get(), &tuning));
            bytes frame;
            for (const picture *pic : order) {
                frame.assign(budget, 0);
                const auto planes = pic->in();
                frame.resize(sorvane_format_encoder_process_frame(
                    enc.get(), planes.data(), pic->strides.data(), frame.data(), budget));
                ASSERT_GT(frame.size(), 0u);
            }
            // frame was overwritten on each turn of the loop, so it now holds the second picture's
            // coding.
            EXPECT_TRUE(frame == alone);
        }
    }
}

// Checks that an unknown tuning is turned down, and that a buffer too small for the slices gives a
// size of 0 and one message, after which the same encoder codes the next frame as usual.
TEST(FrameTuning, RefusalsAndBudgetsTooSmall)
{
    picture pic(SORVANE_FMT_YCBCR10_BT709_422, 128, 32);
    std::mt19937 rng(3);
    pic.fill(rng);
    const auto o = options(pic.format, 128, 32, 64, 4, 8, 2);
    encoder_ptr enc(sorvane_format_encoder_new(&o));
    ASSERT_TRUE(enc);
    {
        log_capture capture;
        sorvane_format_encoder_tuning bad = {};
        const int unknown = 7;
        // Copies the bytes of an int that names no tuning into the enum field, as a caller from C
        // could leave it.
        std::memcpy(&bad.tune, &unknown, sizeof(unknown));
        EXPECT_FALSE(sorvane_format_encoder_set_tuning(enc.get(), &bad));
        EXPECT_EQ(capture.text(), "[Encoder]: Unknown tuning.\n");
    }
    for (bool fixed : {false, true}) {
        const sorvane_format_encoder_tuning tuning = {SORVANE_FORMAT_ENCODER_TUNE_PSNR, fixed};
        ASSERT_TRUE(sorvane_format_encoder_set_tuning(enc.get(), &tuning));
        // Room for the header and a few bytes per slice, far less than the slices need.
        bytes frame(sorvane_format_header_size(4) + 40, 0xA5);
        log_capture capture;
        const auto planes = pic.in();
        EXPECT_EQ(sorvane_format_encoder_process_frame(enc.get(), planes.data(), pic.strides.data(),
                                                       frame.data(), frame.size()),
                  0u);
        // Compared as a whole, so several slices that do not fit must still lead to a single line.
        EXPECT_EQ(capture.text(), "[Encoder]: Slice size too small.\n");
        // A generous budget after a refused frame codes again.
        bytes big(1u << 16);
        // No settings are repeated in between: the encoder has to recover from the refused frame
        // by itself.
        const size_t n = sorvane_format_encoder_process_frame(
            enc.get(), planes.data(), pic.strides.data(), big.data(), big.size());
        ASSERT_GT(n, 0u);
        big.resize(n);
        picture out(pic.format, 128, 32);
        unsigned damaged = 1;
        ASSERT_TRUE(decode(big, pic.format, 1, out, &damaged));
        EXPECT_EQ(damaged, 0u);
        EXPECT_EQ(out.visible(), pic.visible()); // lossless when the budget allows
    }
}

} // namespace

// Pictures of any size: coded padded on the right to whole precincts, decoded to their size.

// A smooth picture with some edges, over the layout's own range, as camera pictures are.
void fill_scene(picture &pic)
{
    // The same test as in picture::fill() decides which layouts hold signed samples; the two must
    // agree for both to stay within a layout's range.
    const unsigned bits = sorvane_format_to_bits(pic.format);
    const unsigned top = (1u << bits) - 1;
    const bool rct = sorvane_format_to_transform(pic.format) == SORVANE_YUV_RCT &&
                     pic.planes == 3 && pic.format != SORVANE_FMT_GBRP8 &&
                     pic.format != SORVANE_FMT_GBRP10;
    for (unsigned c = 0; c < pic.planes; c++)
        for (unsigned y = 0; y < pic.plane_height(c); y++) {
            uint8_t *row = pic.data[c].data() + y * pic.strides[c];
            for (unsigned x = 0; x < pic.plane_width(c); x++) {
                // A ramp that takes up half the range, plus tiles 9 wide and 7 high that add a
                // quarter. At 10 bits, x = 10 and y = 0 in plane 0 give 30 * 1023 / 255 / 2 = 60
                // plus 255, so 315. The highest value is 511 + 255 = 766.
                const unsigned v = ((x * 3 + y * 2 + c * 40) % 256) * top / 255 / 2 +
                                   ((x / 9 + y / 7) % 2) * top / 4;
                if (pic.sample_bytes() == 4) {
                    // The three fields get v, half of v and its complement. v stays below the top
                    // value, so the subtractions cannot wrap around zero.
                    const uint32_t px = pic.format == SORVANE_FMT_X2B10G10R10
                                            ? (v & 1023) | ((v / 2) << 10) | ((1023 - v) << 20)
                                            : (v & 255) | ((v / 2) << 8) | ((255 - v) << 16);
                    std::memcpy(row + 4 * x, &px, 4);
                } else if (pic.sample_bytes() == 1) {
                    row[x] = static_cast<uint8_t>(v);
                } else {
                    // Moves the values down by half the range: at 10 bits 0 to 766 become -511 to
                    // 255, which suits Y and the differences alike.
                    const int s =
                        rct ? static_cast<int>(v) - static_cast<int>(top / 2) : static_cast<int>(v);
                    const uint16_t u = static_cast<uint16_t>(s);
                    std::memcpy(row + 2 * x, &u, 2);
                }
            }
        }
}

// The width in FMT1 is the padded one that the samples are coded at. The width to show, if it
// differs, is in DIM1.
uint32_t coded_width_of(const bytes &frame)
{
    return sorvane_read32_be(&frame[frame_layout::width]);
}

// The length is tested first, so a short or empty frame gives false and is not read past its end.
bool has_dim1(const bytes &frame)
{
    return frame.size() > frame_layout::dim1 + 4 &&
           std::memcmp(&frame[frame_layout::dim1], "DIM1", 4) == 0;
}

// Rewrites the header checksum of a frame with or without a chunk in DIM1's place.
void rechecksum_any(bytes &frame)
{
    // If OFF1 is not in its usual place, a chunk of DIM1's size is taken to stand before it,
    // whatever its tag. That covers a renamed DIM1 but not a VSS1, which is shorter. With two
    // slices the checksum is then written at 101 and covers the first 97 bytes.
    const size_t at =
        std::memcmp(&frame[frame_layout::off1], "OFF1", 4) == 0 ? 0 : frame_layout::dim1_size;
    const uint32_t entries = sorvane_read32_be(&frame[at + frame_layout::slice_table_length]) /
                             frame_layout::slice_entry;
    sorvane_write32_be(&frame[at + frame_layout::header_checksum(entries)],
                       sorvane_checksum(frame.data(), at + frame_layout::eoh1(entries)));
}

// Luma (or the first plane's) PSNR in dB of b against a, over the visible samples.
double plane_psnr(const picture &a, const picture &b)
{
    // Both pictures must have the same layout and size.
    const unsigned bytes_per = a.sample_bytes();
    // Of a packed word, the component in its low bits.
    const uint32_t low = (1u << sorvane_format_to_bits(a.format)) - 1;
    const double top = low;
    double sum = 0;
    size_t n = 0;
    for (unsigned y = 0; y < a.height; y++)
        for (unsigned x = 0; x < a.width; x++) {
            double d;
            const uint8_t *pa = a.data[0].data() + y * a.strides[0] + bytes_per * x;
            const uint8_t *pb = b.data[0].data() + y * b.strides[0] + bytes_per * x;
            if (bytes_per == 1) {
                d = double(*pa) - double(*pb);
            } else if (bytes_per == 2) {
                // Read as signed, which is right for the RCT layouts and harmless for the unsigned
                // ones, whose 12 bits at most stay below the sign bit.
                int16_t va, vb;
                std::memcpy(&va, pa, 2);
                std::memcpy(&vb, pb, 2);
                d = double(va) - double(vb);
            } else {
                uint32_t va, vb;
                std::memcpy(&va, pa, 4);
                std::memcpy(&vb, pb, 4);
                d = double(va & low) - double(vb & low);
            }
            sum += d * d;
            n++;
        }
    // Equal planes would divide by zero, so they get 999, which sorts above real results. If each
    // 8-bit sample were off by 1, the value would be 10 * log10(255 * 255), about 48.1 dB.
    return sum == 0 ? 999.0 : 10 * std::log10(top * top * n / sum);
}

// One layout and height, which the test below runs through all widths up to 300.
struct any_size_case {
    sorvane_format_format format;
    unsigned height;
};

// Every width from 1 to 300 for each of these, with the default geometry.
const any_size_case any_size_cases[] = {
    {SORVANE_FMT_YCBCR8_BT709_422, 1},  {SORVANE_FMT_YCBCR8_BT709_422, 13},
    {SORVANE_FMT_YCBCR8_BT709_422, 64}, {SORVANE_FMT_YCBCR10_BT709_422, 33},
    {SORVANE_FMT_YCBCR12_BT601_444, 3}, {SORVANE_FMT_GBRP8, 9},
    {SORVANE_FMT_X2B10G10R10, 2},       {SORVANE_FMT_YCBCR10_RCT_422, 5},
    {SORVANE_FMT_X8R8G8B8, 17},         {SORVANE_FMT_GBRP10, 40},
};

// Precincts of 128 samples, 5 levels and 8-line slices. Any width that 128 does not divide is
// padded and so gets a DIM1 chunk.
sorvane_format_encoder_options default_geometry(sorvane_format_format f, unsigned w, unsigned h,
                                                unsigned threads = 1)
{
    return options(f, w, h, 128, 5, 8, threads);
}

// For each width the picture is coded twice: with ample room, where the samples must come back
// exactly, and at 4 bits per pixel, where the size and quality are looked at. The quality figures
// are printed per layout and height.
TEST(FrameAnySize, EveryWidthToThreeHundredCodesLosslesslyAndAtFourBitsPerPixel)
{
    for (const any_size_case &c : any_size_cases) {
        std::vector<double> quality;
        unsigned too_small = 0;
        for (unsigned w = 1; w <= 300; w++) {
            SCOPED_TRACE(testing::Message() << c.format << " " << w << "x" << c.height);
            picture pic(c.format, w, c.height);
            fill_scene(pic);
            // Rounds up to whole precincts: 1 and 128 give 128, 129 gives 256, 300 gives 384.
            const uint32_t coded = (w + 127) / 128 * 128;
            // Lossless: room for every sample at 16 bits of the padded picture.
            const size_t generous = 8 * size_t{coded} * 8 * 3 + 4096;
            // The number of workers goes through 1, 2 and 3 along with the width.
            const bytes frame =
                encode(default_geometry(c.format, w, c.height, 1 + w % 3), pic, generous);
            ASSERT_GT(frame.size(), 0u);
            EXPECT_EQ(coded_width_of(frame), coded);
            // The chunk is there exactly when padding was added, so widths 128 and 256 must go
            // without it.
            EXPECT_EQ(has_dim1(frame), coded != w);
            if (has_dim1(frame)) {
                EXPECT_EQ(sorvane_read32_be(&frame[frame_layout::dim1_width]), w);
                EXPECT_EQ(sorvane_read32_be(&frame[frame_layout::dim1_height]), c.height);
            }
            sorvane_format_decoder_frame_params params;
            ASSERT_TRUE(sorvane_format_decoder_parse_header(&params, frame.data(), frame.size()));
            // The parser gives the size to show, although the width field itself holds the padded
            // one.
            EXPECT_EQ(params.width, w);
            EXPECT_EQ(params.height, c.height);
            const sorvane_format_format out_format = c.format;
            picture out(out_format, w, c.height);
            ASSERT_TRUE(decode(frame, out_format, 2, out));
            ASSERT_EQ(out.visible(), pic.visible());

            // 4 bits per pixel of the picture itself, not of the padded one.
            const size_t budget = static_cast<size_t>(4.0 * w * c.height / 8);
            const sorvane_format_encoder_options o = default_geometry(c.format, w, c.height);
            // The options alone give this size, DIM1 included, before an encoder exists.
            const size_t header = sorvane_format_encoder_header_size(&o);
            // Leaves out budgets with no more than 4 bytes a slice after the header. At 128 x 13
            // the budget is 832 bytes against 89 of header plus 8 for two slices, so it is tried;
            // at 40 x 1 it is 20 bytes and is not.
            if (budget <= header + 4 * ((c.height + 7) / 8))
                continue;
            // A small picture's 4 bits per pixel may not hold the fixed costs of its slices,
            // which a picture of 8 lines and a precinct's width always leaves room for.
            const bytes lossy = encode(o, pic, budget);
            const bool roomy = w >= 128 && c.height >= 8;
            // An empty frame is accepted for small pictures only, and counted; from 128 x 8 on it
            // fails the check that follows.
            if (lossy.empty() && !roomy) {
                too_small++;
                continue;
            }
            ASSERT_GT(lossy.size(), 0u);
            EXPECT_LE(lossy.size(), budget);
            picture approx(c.format, w, c.height);
            ASSERT_TRUE(decode(lossy, c.format, 1, approx));
            const double db = plane_psnr(pic, approx);
            quality.push_back(db);
            // Small pictures spend much of their budget on fixed costs, so the 20 dB floor is not
            // asked of them, though they still enter the statistics.
            if (roomy) {
                EXPECT_GT(db, 20.0);
            }
        }
        // Sorted so that the first, middle and last entries are the worst, median and best. The
        // empty case must leave before these are read.
        std::sort(quality.begin(), quality.end());
        if (quality.empty()) {
            std::printf("format %u, height %u, 4 bpp: no width holds the fixed costs\n",
                        static_cast<unsigned>(c.format), c.height);
            continue;
        }
        std::printf("format %u, height %u, 4 bpp: %zu widths coded, PSNR of the first plane "
                    "%.2f dB at worst, %.2f median, %.2f best; %u widths too small\n",
                    static_cast<unsigned>(c.format), c.height, quality.size(), quality.front(),
                    quality[quality.size() / 2], quality.back(), too_small);
    }
}

// Fills pic with the scene and codes it with room to spare. Its width must not be a multiple of
// 128 if the caller expects a DIM1 chunk.
bytes padded_frame(picture &pic)
{
    fill_scene(pic);
    return encode(default_geometry(pic.format, pic.width, pic.height), pic, 1u << 20);
}

// A reader that does not know DIM1 must still be able to show the frame, at its padded width and
// with the border filled by each row's last sample.
TEST(FrameAnySize, AReaderThatSkipsTheSizeChunkShowsThePaddedPicture)
{
    const struct {
        sorvane_format_format format;
        unsigned width, height;
    } cases[] = {{SORVANE_FMT_YCBCR8_BT709_422, 101, 9},
                 {SORVANE_FMT_YCBCR10_BT709_444, 129, 4},
                 {SORVANE_FMT_YCBCR12_BT709_422, 720, 3}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.width);
        picture pic(c.format, c.width, c.height);
        bytes frame = padded_frame(pic);
        ASSERT_TRUE(has_dim1(frame));
        // The widths 101, 129 and 720 are coded as 128, 256 and 768.
        const unsigned coded = coded_width_of(frame);
        // The chunk under a tag no reader knows, as a reader without it sees the frame.
        std::memcpy(&frame[frame_layout::dim1], "XIM1", 4);
        rechecksum_any(frame);
        sorvane_format_decoder_frame_params params;
        ASSERT_TRUE(sorvane_format_decoder_parse_header(&params, frame.data(), frame.size()));
        EXPECT_EQ(params.width, coded);
        picture wide(c.format, coded, c.height);
        log_capture capture;
        ASSERT_TRUE(decode(frame, c.format, 1, wide));
        EXPECT_NE(capture.text().find("[Decoder]: Unknown TAG in header.\n"), std::string::npos);
        // Each row is the picture's, its last sample repeated out to the padded width.
        const unsigned bytes_per = pic.sample_bytes();
        for (unsigned p = 0; p < 3; p++)
            for (unsigned y = 0; y < c.height; y++) {
                const uint8_t *got = wide.data[p].data() + y * wide.strides[p];
                const uint8_t *want = pic.data[p].data() + y * pic.strides[p];
                ASSERT_EQ(std::memcmp(got, want, pic.row_bytes(p)), 0) << p << " " << y;
                // The last sample of the source row. For chroma the row ends earlier: a width of
                // 101 has 51 samples there, and the padding runs from the 52nd to the 64th.
                const uint8_t *last = want + pic.row_bytes(p) - bytes_per;
                for (unsigned x = pic.plane_width(p); x < wide.plane_width(p); x++)
                    ASSERT_EQ(std::memcmp(got + bytes_per * x, last, bytes_per), 0) << x;
            }
    }
}

// DIM1 must fit the coded size: the same height, and a width that needs exactly as many precincts
// as were coded. A width of 200 is coded as 256, so only 129 to 256 would fit. After each refusal
// the same decoder must still handle a good frame.
TEST(FrameDamage, ASizeChunkThatContradictsTheGeometryLosesOnlyItsFrame)
{
    picture pic(SORVANE_FMT_YCBCR8_BT709_422, 200, 12);
    const bytes frame = padded_frame(pic);
    ASSERT_TRUE(has_dim1(frame));
    // Builds the function that writes one 32-bit field. It captures the place and the value, so
    // these cases need std::function where the other header test gets by with plain function
    // pointers.
    const auto set = [](size_t at, uint32_t v) {
        return [at, v](bytes &f) { sorvane_write32_be(&f[at], v); };
    };
    const struct {
        const char *name;
        std::function<void(bytes &)> damage;
        const char *message;
    } cases[] = {
        {"no width", set(frame_layout::dim1_width, 0),
         "[Decoder]: Picture size 0x12 does not fit the coded 256x12.\n"},
        {"wider than coded", set(frame_layout::dim1_width, 257),
         "[Decoder]: Picture size 257x12 does not fit the coded 256x12.\n"},
        {"a whole precinct of padding", set(frame_layout::dim1_width, 128),
         "[Decoder]: Picture size 128x12 does not fit the coded 256x12.\n"},
        {"another height", set(frame_layout::dim1_height, 11),
         "[Decoder]: Picture size 200x11 does not fit the coded 256x12.\n"},
        {"a huge height", set(frame_layout::dim1_height, 0xFFFFFFFFu),
         "[Decoder]: Picture size 200x4294967295 does not fit the coded 256x12.\n"},
        {"wrong length", set(frame_layout::dim1_length, 7), ""},
    };
    picture out(pic.format, pic.width, pic.height);
    const sorvane_format_decoder_options o = {pic.format, 2};
    decoder_ptr dec(sorvane_format_decoder_new(&o));
    ASSERT_TRUE(dec);
    const auto planes = out.out();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        bytes bad = frame;
        c.damage(bad);
        rechecksum_any(bad);
        log_capture capture;
        sorvane_format_decoder_frame_params params;
        // The header parser alone must find the contradiction too, not just the full decode.
        EXPECT_FALSE(sorvane_format_decoder_parse_header(&params, bad.data(), bad.size()));
        EXPECT_FALSE(sorvane_format_decoder_process_frame(dec.get(), bad.data(), bad.size(),
                                                          planes.data(), out.strides.data()));
        // An empty message means that the refusal is checked and the text is not.
        if (*c.message) {
            EXPECT_NE(capture.text().find(c.message), std::string::npos) << capture.text();
        }
        // The next frame decodes whole with the same decoder.
        std::fill(out.data[0].begin(), out.data[0].end(), 0);
        ASSERT_TRUE(sorvane_format_decoder_process_frame(dec.get(), frame.data(), frame.size(),
                                                         planes.data(), out.strides.data()));
        EXPECT_EQ(out.visible(), pic.visible());
    }
}

// When the width is a multiple of the precinct, nothing is padded and the header must be laid out
// as if the size chunk did not exist: OFF1 directly after COD1 and EOH1 directly after the table.
TEST(FrameAnySize, SizesThePrecinctDividesCodeWithoutTheSizeChunk)
{
    const struct {
        unsigned width, precinct, levels, slice_height;
    } cases[] = {{128, 128, 5, 8}, {1920, 128, 5, 8}, {1440, 32, 3, 4}, {352, 32, 3, 4}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.width);
        picture pic(SORVANE_FMT_YCBCR10_BT709_422, c.width, 10);
        fill_scene(pic);
        const sorvane_format_encoder_options o =
            options(pic.format, c.width, 10, c.precinct, c.levels, c.slice_height, 1);
        const bytes frame = encode(o, pic, 1u << 20);
        ASSERT_GT(frame.size(), 0u);
        // 10 lines make 2 slices of 8 or, rounded up, 3 of 4.
        const uint32_t slices = (10 + c.slice_height - 1) / c.slice_height;
        EXPECT_EQ(coded_width_of(frame), c.width);
        EXPECT_EQ(std::memcmp(&frame[frame_layout::off1], "OFF1", 4), 0);
        EXPECT_EQ(sorvane_format_encoder_header_size(&o), sorvane_format_header_size(slices));
        EXPECT_EQ(std::memcmp(&frame[frame_layout::eoh1(slices)], "EOH1", 4), 0);
    }
    // A padded width's header holds the size chunk besides.
    const sorvane_format_encoder_options o =
        options(SORVANE_FMT_YCBCR10_BT709_422, 129, 10, 128, 5, 8, 1);
    // One sample over the precinct is enough: 129 is coded as 256 and the header grows by 16
    // bytes.
    EXPECT_EQ(sorvane_format_encoder_header_size(&o),
              sorvane_format_header_size(2) + frame_layout::dim1_size);
}

// 4:2:0 pictures: coded as 4:2:2 frames that say so, given back as 4:2:0.

const sorvane_format_format formats_420[] = {
    SORVANE_FMT_YCBCR8_BT709_420,  SORVANE_FMT_YCBCR8_BT601_420,  SORVANE_FMT_YCBCR10_BT709_420,
    SORVANE_FMT_YCBCR10_BT601_420, SORVANE_FMT_YCBCR12_BT709_420, SORVANE_FMT_YCBCR12_BT601_420,
};

// A 4:2:0 picture must come back exactly. Its frame, read as 4:2:2, must also be an ordinary 4:2:2
// frame: coding that reading again has to give the same slice bytes, with VSS1 as the difference
// in the header.
TEST(Frame420, RoundTripIsExactAndTheFrameIsTheFourTwoTwoOne)
{
    const struct {
        unsigned width, height, slice_height, filter, threads;
    } sizes[] = {{64, 16, 8, 0, 1}, {101, 13, 8, 0, 3},  {1, 1, 8, 0, 1}, {300, 7, 2, 1, 2},
                 {128, 9, 1, 0, 4}, {130, 33, 16, 2, 3}, {2, 2, 4, 0, 1}};
    for (const sorvane_format_format f : formats_420)
        for (const auto &z : sizes) {
            SCOPED_TRACE(testing::Message() << f << " " << z.width << "x" << z.height << " S"
                                            << z.slice_height << " filter " << z.filter);
            picture pic(f, z.width, z.height);
            std::mt19937 rng(z.width * 31 + z.height);
            pic.fill(rng);
            // The horizontal levels must be at least the base-2 logarithm of the slice height: 5
            // covers slices of 8 and 16 lines, 3 covers those of 1 to 4.
            const unsigned levels = z.slice_height >= 8 ? 5 : 3;
            const sorvane_format_encoder_options o =
                options(f, z.width, z.height, 128, levels, z.slice_height, z.threads, z.filter);
            const bytes frame = encode(o, pic, 1u << 21);
            ASSERT_GT(frame.size(), 0u);
            const uint32_t slices = (z.height + z.slice_height - 1) / z.slice_height;
            // VSS1 adds 9 bytes for each of these frames and DIM1 another 16 when the width is
            // padded. At 101 x 13 with two slices that is 89 + 9 + 16 = 114.
            EXPECT_EQ(sorvane_format_encoder_header_size(&o),
                      sorvane_format_header_size(slices) + 9 + (z.width % 128 ? 16 : 0));
            sorvane_format_decoder_frame_info info;
            ASSERT_TRUE(
                sorvane_format_decoder_parse_header_info(&info, frame.data(), frame.size()));
            // The two formats differ here: source_format is the 4:2:0 layout given to the encoder,
            // params.format the 4:2:2 one that the samples are coded in.
            EXPECT_EQ(info.source_format, f);
            EXPECT_EQ(info.params.format, sorvane_format_to_coded(f));
            EXPECT_EQ(info.params.width, z.width);
            EXPECT_EQ(info.coded_width, (z.width + 127) / 128 * 128);
            picture out(f, z.width, z.height);
            ASSERT_TRUE(decode(frame, f, 2, out));
            EXPECT_EQ(out.visible(), pic.visible());

            // As 4:2:2: every line, the even ones' chroma the picture's; coded again as
            // 4:2:2, the same slices.
            const sorvane_format_format twin = sorvane_format_to_coded(f);
            picture wide(twin, z.width, z.height);
            ASSERT_TRUE(decode(frame, twin, 1, wide));
            // Luma is left out. Row y / 2 of the 4:2:0 chroma must be found unchanged in line y of
            // the 4:2:2 picture; the odd lines in between are tested by the recoding below.
            for (unsigned c = 1; c < 3; c++)
                for (unsigned y = 0; y < z.height; y += 2)
                    ASSERT_EQ(std::memcmp(wide.data[c].data() + y * wide.strides[c],
                                          pic.data[c].data() + y / 2 * pic.strides[c],
                                          pic.row_bytes(c)),
                              0)
                        << c << " " << y;
            // The same geometry, filter and workers, so the layout is the one setting that
            // differs.
            sorvane_format_encoder_options o422 = o;
            o422.format = twin;
            const bytes again = encode(o422, wide, 1u << 21);
            const size_t vss1 = frame.size() - again.size();
            ASSERT_EQ(vss1, 9u);
            // Where EOH1 starts in the 4:2:2 frame. Adding 8 gives the start of its payload, and
            // the 4:2:0 frame's payload starts 9 bytes later. The headers are not compared, since
            // their checksums differ.
            const size_t table = sorvane_format_encoder_header_size(&o422) - 8;
            EXPECT_TRUE(std::equal(again.begin() + static_cast<std::ptrdiff_t>(table + 8),
                                   again.end(),
                                   frame.begin() + static_cast<std::ptrdiff_t>(table + 8 + vss1)));
        }
}

// Reads a 4:2:0 frame with decoders it does not suit, then with the chunk's tag changed, then with
// the chunk damaged. The width of 256 needs no padding, so VSS1 stands where OFF1 otherwise would.
TEST(Frame420, ReadersThatSkipTheChunkAndDecodersOfOtherLayouts)
{
    picture pic(SORVANE_FMT_YCBCR10_BT709_420, 256, 10);
    std::mt19937 rng(5);
    pic.fill(rng);
    bytes frame = encode(options(pic.format, 256, 10, 128, 5, 8, 1), pic, 1u << 20);
    ASSERT_GT(frame.size(), 0u);
    const size_t vss1 = frame_layout::off1;
    ASSERT_EQ(std::memcmp(&frame[vss1], "VSS1", 4), 0);
    // A 4:4:4 or 4:2:0 BT.601 decoder refuses it without a message.
    for (const sorvane_format_format f :
         {SORVANE_FMT_YCBCR10_BT709_444, SORVANE_FMT_YCBCR10_BT601_420,
          SORVANE_FMT_YCBCR8_BT709_420}) {
        log_capture capture;
        picture out(f, 256, 10);
        EXPECT_FALSE(decode(frame, f, 1, out)) << f;
        EXPECT_TRUE(capture.entries.empty()) << capture.text();
    }
    // Under a tag no reader knows the frame is the 4:2:2 one, which a 4:2:0 decoder refuses.
    bytes unknown = frame;
    std::memcpy(&unknown[vss1], "XSS1", 4);
    const uint32_t slices = 2;
    // With two slices EOH1 is at 81, moved to 90 by the 9 bytes of VSS1. The checksum therefore
    // covers 90 bytes and is written at 94.
    sorvane_write32_be(&unknown[frame_layout::header_checksum(slices) + 9],
                       sorvane_checksum(unknown.data(), frame_layout::eoh1(slices) + 9));
    sorvane_format_decoder_frame_info info;
    ASSERT_TRUE(sorvane_format_decoder_parse_header_info(&info, unknown.data(), unknown.size()));
    // Without a chunk it knows, the parser can only report the coded layout as the source.
    EXPECT_EQ(info.source_format, SORVANE_FMT_YCBCR10_BT709_422);
    picture as422(SORVANE_FMT_YCBCR10_BT709_422, 256, 10);
    ASSERT_TRUE(decode(unknown, SORVANE_FMT_YCBCR10_BT709_422, 1, as422));
    picture as420(pic.format, 256, 10);
    EXPECT_FALSE(decode(unknown, pic.format, 1, as420));
    // A shift of another value, or another length, is damage.
    for (const auto &damage :
         {std::pair<size_t, uint8_t>{vss1 + 8, 2}, std::pair<size_t, uint8_t>{vss1 + 7, 2}}) {
        bytes bad = frame;
        // Byte 8 of the chunk is its value, byte 7 the low byte of its length.
        bad[damage.first] = damage.second;
        sorvane_write32_be(&bad[frame_layout::header_checksum(slices) + 9],
                           sorvane_checksum(bad.data(), frame_layout::eoh1(slices) + 9));
        EXPECT_FALSE(sorvane_format_decoder_parse_header_info(&info, bad.data(), bad.size()));
        EXPECT_FALSE(decode(bad, pic.format, 1, as420));
    }
}

// The chroma siting of a 4:2:0 source, when not centred, travels in SIT1; the samples code
// the same, and a reader that skips the chunk sees the same frame.
TEST(Frame420, ChromaSitingIsCarriedAndChangesNoSample)
{
    picture pic(SORVANE_FMT_YCBCR8_BT709_420, 256, 10);
    std::mt19937 rng(9);
    pic.fill(rng);
    const sorvane_format_encoder_options o = options(pic.format, 256, 10, 128, 5, 8, 1);
    // Coded without naming a siting. This frame is the reference for sizes and slice bytes below.
    const bytes centred = encode(o, pic, 1u << 20);
    ASSERT_GT(centred.size(), 0u);
    EXPECT_EQ(sorvane_format_decoder_parse_chroma_siting(centred.data(), centred.size()),
              SORVANE_FORMAT_CHROMA_CENTER);
    const uint32_t slices = 2;
    // 89 bytes for two slices plus 9 for VSS1 put the payload at 98 in the centred frame.
    const size_t header = frame_layout::payload(slices) + frame_layout::vss1_size;
    for (const sorvane_format_chroma_siting siting :
         {SORVANE_FORMAT_CHROMA_LEFT, SORVANE_FORMAT_CHROMA_TOP_LEFT}) {
        SCOPED_TRACE(siting);
        encoder_ptr enc(sorvane_format_encoder_new(&o));
        ASSERT_TRUE(sorvane_format_encoder_set_chroma_siting(enc.get(), siting));
        // The first function asks the encoder, which knows the siting; the second sees the options
        // alone, so the difference is the size of SIT1.
        EXPECT_EQ(sorvane_format_encoder_frame_header_size(enc.get()),
                  sorvane_format_encoder_header_size(&o) + frame_layout::sit1_size);
        bytes frame(1u << 20);
        const auto planes = pic.in();
        frame.resize(sorvane_format_encoder_process_frame(
            enc.get(), planes.data(), pic.strides.data(), frame.data(), frame.size()));
        ASSERT_EQ(frame.size(), centred.size() + frame_layout::sit1_size);
        ASSERT_EQ(std::memcmp(&frame[frame_layout::sit1], "SIT1", 4), 0);
        EXPECT_EQ(frame[frame_layout::sit1_value], siting);
        EXPECT_EQ(sorvane_format_decoder_parse_chroma_siting(frame.data(), frame.size()), siting);
        // The slice bytes are the same as in the centred frame, just 9 bytes further on, so the
        // siting does not touch the coding.
        EXPECT_TRUE(std::equal(centred.begin() + static_cast<std::ptrdiff_t>(header), centred.end(),
                               frame.begin() +
                                   static_cast<std::ptrdiff_t>(header + frame_layout::sit1_size)));
        picture out(pic.format, 256, 10);
        ASSERT_TRUE(decode(frame, pic.format, 1, out));
        EXPECT_EQ(out.visible(), pic.visible());

        // Under a tag no reader knows, the frame is a centred one.
        auto rechecked = [&](bytes b) {
            const size_t eoh1 =
                frame_layout::eoh1(slices) + frame_layout::vss1_size + frame_layout::sit1_size;
            sorvane_write32_be(&b[eoh1 + 4], sorvane_checksum(b.data(), eoh1));
            return b;
        };
        bytes unknown = frame;
        std::memcpy(&unknown[frame_layout::sit1], "XIT1", 4);
        unknown = rechecked(unknown);
        EXPECT_EQ(sorvane_format_decoder_parse_chroma_siting(unknown.data(), unknown.size()),
                  SORVANE_FORMAT_CHROMA_CENTER);
        // out still holds the good picture from before; this decode writes the same samples again.
        ASSERT_TRUE(decode(unknown, pic.format, 1, out));
        EXPECT_EQ(out.visible(), pic.visible());
        // A siting of no known value, or a chunk of another length, is damage.
        for (const auto &damage : {std::pair<size_t, uint8_t>{frame_layout::sit1_value, 3},
                                   std::pair<size_t, uint8_t>{frame_layout::sit1_value, 0},
                                   std::pair<size_t, uint8_t>{frame_layout::sit1 + 7, 2}}) {
            bytes bad = frame;
            bad[damage.first] = damage.second;
            bad = rechecked(bad);
            // -1 keeps damage apart from a frame without the chunk, which is reported as centred.
            EXPECT_EQ(sorvane_format_decoder_parse_chroma_siting(bad.data(), bad.size()), -1);
            EXPECT_FALSE(decode(bad, pic.format, 1, out));
        }
    }
    // Only a 4:2:0 source has a siting to say, and only the three are known.
    const sorvane_format_encoder_options o422 =
        options(SORVANE_FMT_YCBCR8_BT709_422, 256, 10, 128, 5, 8, 1);
    encoder_ptr wide(sorvane_format_encoder_new(&o422));
    EXPECT_FALSE(sorvane_format_encoder_set_chroma_siting(wide.get(), SORVANE_FORMAT_CHROMA_LEFT));
    // Centred is accepted for a 4:2:2 source because it asks for nothing to be written.
    EXPECT_TRUE(sorvane_format_encoder_set_chroma_siting(wide.get(), SORVANE_FORMAT_CHROMA_CENTER));
    encoder_ptr narrow(sorvane_format_encoder_new(&o));
    EXPECT_FALSE(sorvane_format_encoder_set_chroma_siting(
        narrow.get(), static_cast<sorvane_format_chroma_siting>(3)));
    EXPECT_FALSE(sorvane_format_encoder_set_chroma_siting(nullptr, SORVANE_FORMAT_CHROMA_LEFT));
    EXPECT_EQ(sorvane_format_decoder_parse_chroma_siting(nullptr, 0), -1);
}

// The least frame of a geometry is the same for any samples: it codes a flat picture and a
// noisy one, and a byte less codes neither.
TEST(FrameAnySize, LeastFrameSizeHoldsForAnySamples)
{
    const struct {
        sorvane_format_format format;
        unsigned width, height;
    } cases[] = {
        {SORVANE_FMT_YCBCR10_BT709_422, 1, 1},
        {SORVANE_FMT_YCBCR8_BT709_420, 7, 3},
        {SORVANE_FMT_YCBCR12_BT709_444, 16, 16},
        {SORVANE_FMT_GBRP8, 1, 40},
        {SORVANE_FMT_X8R8G8B8, 3, 2},
        {SORVANE_FMT_YCBCR10_BT601_422, 200, 9},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.format << " " << c.width << "x" << c.height);
        const sorvane_format_encoder_options o = options(c.format, c.width, c.height, 128, 5, 8, 1);
        // The size depends on the geometry and layout alone; no samples are passed in.
        const size_t least =
            sorvane_format_encoder_least_frame_size(&o, nullptr, SORVANE_FORMAT_CHROMA_CENTER);
        ASSERT_GT(least, sorvane_format_encoder_header_size(&o));
        // flat keeps the zeros from its constructor, the cheapest content, while noisy is meant to
        // be the dearest.
        picture flat(c.format, c.width, c.height), noisy(c.format, c.width, c.height);
        std::mt19937 rng(c.width * 7 + c.height);
        noisy.fill(rng);
        for (const picture *p : {&flat, &noisy}) {
            EXPECT_GT(encode(o, *p, least).size(), 0u);
            // Catches the message that the refused frame one byte below the least size leads to.
            log_capture quiet;
            EXPECT_EQ(encode(o, *p, least - 1).size(), 0u);
        }
    }
    EXPECT_EQ(
        sorvane_format_encoder_least_frame_size(nullptr, nullptr, SORVANE_FORMAT_CHROMA_CENTER),
        0u);
}

// The search's trial frames are not logged, but what other threads log meanwhile all
// arrives, and the caller's level stays.
TEST(FrameAnySize, LeastFrameSizeKeepsTheLogOfOtherThreads)
{
    // Large enough for the search to take a while, so that the other thread can log during it.
    const sorvane_format_encoder_options o =
        options(SORVANE_FMT_YCBCR10_BT709_422, 300, 64, 128, 5, 8, 1);
    log_capture seen;
    // Differs from the debug level used elsewhere, so the check at the end can tell whether the
    // search put back the caller's level or some fixed one.
    sorvane_log_set_log_level(SORVANE_LOG_INFO);
    std::atomic<bool> done{false};
    // A plain counter is enough: one thread writes it, and it is read here after join(), which
    // orders the two.
    unsigned sent = 0;
    std::thread beside([&] {
        while (!done.load()) {
            sorvane_log_printf(SORVANE_LOG_INFO, "beside\n");
            sent++;
        }
    });
    // Uses EXPECT and not ASSERT: returning from here would destroy a thread that has not been
    // joined, and that ends the process.
    for (int i = 0; i < 5; i++)
        EXPECT_GT(
            sorvane_format_encoder_least_frame_size(&o, nullptr, SORVANE_FORMAT_CHROMA_CENTER), 0u);
    done.store(true);
    beside.join();
    EXPECT_EQ(sorvane_log_get_log_level(), SORVANE_LOG_INFO);
    sorvane_log_set_log_level(SORVANE_LOG_DEBUG);
    // Notes of the library's own start-up may come too; failures of trial frames may not.
    unsigned beside_seen = 0;
    // Counts the other thread's lines and makes sure that nothing of warning level or above got
    // through, which is where a failed trial frame would show.
    for (const auto &e : seen.entries) {
        beside_seen += e.text == "beside\n";
        EXPECT_LT(e.level, SORVANE_LOG_WARN) << e.text;
    }
    EXPECT_GT(sent, 0u);
    // Equality catches a line lost while the search kept its own messages back, and sent being
    // above zero shows that there were lines to lose.
    EXPECT_EQ(beside_seen, sent);
}
