// How the frame encoder's workers share a frame: a worker whose range is done codes slices
// of other ranges, a worker whose slice must wait for the search before it leaves the slice
// to whoever does that search, and the frames must not change for it; nor may they with
// more threads than processors, where as many workers as processors code all the ranges
// (without sharing, every worker codes its own and waits end in sleep).
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "frame_encoder_internal.h"
#include "sorvane/checksum.h"
#include "sorvane/sorvane_encoder.h"
#include "sorvane/sorvane_format_common.h"
#include "sorvane/sorvane_format_decoder.h"
#include "sorvane/sorvane_format_encoder.h"
#include "test_util.h"

namespace
{

using bytes = std::vector<uint8_t>;

constexpr unsigned width = 256, height = 256, slice_height = 8;

struct encoder_deleter {
    void operator()(sorvane_format_encoder *e) const
    {
        sorvane_format_encoder_free(e);
    }
};
using encoder_ptr = std::unique_ptr<sorvane_format_encoder, encoder_deleter>;

// Keeps the calling thread, and the threads it starts, on two of its processors while it
// lives: the ranges then outnumber the processors and are shared out among two workers, or,
// without sharing, coded by workers that take turns and wait without watching.
class two_processors
{
  public:
    two_processors()
    {
        cpu_set_t two;
        if (sched_getaffinity(0, sizeof(saved_), &saved_) != 0 || CPU_COUNT(&saved_) < 2)
            return;
        CPU_ZERO(&two);
        for (int c = 0, n = 0; c < CPU_SETSIZE && n < 2; c++)
            if (CPU_ISSET(c, &saved_)) {
                CPU_SET(c, &two);
                n++;
            }
        pinned_ = sched_setaffinity(0, sizeof(two), &two) == 0;
    }
    ~two_processors()
    {
        if (pinned_)
            sched_setaffinity(0, sizeof(saved_), &saved_);
    }
    two_processors(const two_processors &) = delete;
    two_processors &operator=(const two_processors &) = delete;
    bool pinned() const
    {
        return pinned_;
    }

  private:
    cpu_set_t saved_;
    bool pinned_ = false;
};

// A picture of rows rows codes as many slices as one of height rows when the last slice is
// short, so the same pictures and budgets serve.
encoder_ptr make_encoder(unsigned threads, bool share, unsigned filter = 0, unsigned rows = height)
{
    sorvane_format_encoder_options o;
    std::memset(&o, 0, sizeof(o));
    o.format = SORVANE_FMT_YCBCR10_BT709_422;
    o.width = width;
    o.height = rows;
    o.precinct_samples = 64;
    o.decomposition_levels = 5;
    o.slice_height = slice_height;
    o.threads = threads;
    o.filter = filter;
    encoder_ptr enc(sorvane_format_encoder_new(&o));
    if (enc)
        sorvane::format_encoder_share_slices(enc.get(), share);
    return enc;
}

// 10-bit 4:2:2 planes: noise of the given amplitude over the first noisy_rows rows, flat grey
// below, so that the first range takes far longer than the others and they take from it.
struct picture {
    std::vector<std::vector<uint16_t>> planes;
    size_t strides[3];

    picture(unsigned noisy_rows, unsigned amplitude, std::mt19937 &rng)
    {
        for (unsigned c = 0; c < 3; c++) {
            const unsigned w = c ? width / 2 : width;
            strides[c] = w * sizeof(uint16_t);
            std::vector<uint16_t> p(static_cast<size_t>(w) * height, 512);
            for (unsigned y = 0; y < noisy_rows; y++)
                for (unsigned x = 0; x < w; x++)
                    p[y * w + x] = static_cast<uint16_t>(512 - amplitude / 2 + rng() % amplitude);
            planes.push_back(std::move(p));
        }
    }
    std::vector<const uint8_t *> in() const
    {
        std::vector<const uint8_t *> p;
        for (const auto &d : planes)
            p.push_back(reinterpret_cast<const uint8_t *>(d.data()));
        return p;
    }
};

bytes code(sorvane_format_encoder *enc, const picture &pic, size_t budget)
{
    bytes out(budget, 0);
    const auto planes = pic.in();
    out.resize(
        sorvane_format_encoder_process_frame(enc, planes.data(), pic.strides, out.data(), budget));
    return out;
}

// The budget of frame f of a run: frame 5 gets about 80 bytes a slice, where the width codes
// of zero bands alone do not fit, so each range gives up in its first search.
constexpr unsigned too_small_frame = 5;

size_t run_budget(size_t header, unsigned f)
{
    return f == too_small_frame ? header + 80 * (height / slice_height)
                                : header + width * height * (1 + f % 3) / 2;
}

// Codes frame f of a run with an encoder whose workers share slices and one whose workers
// do not: the same bytes, or nothing and one message per range when the frame is too small.
void expect_same_frame(sorvane_format_encoder *shared, sorvane_format_encoder *alone,
                       const picture &pic, size_t header, unsigned f, unsigned ranges)
{
    const bool too_small = f == too_small_frame;
    bytes a, b;
    for (auto [enc, out] : {std::pair{shared, &a}, std::pair{alone, &b}}) {
        sorvane_test::log_capture log;
        *out = code(enc, pic, run_budget(header, f));
        EXPECT_EQ(log.entries.size(), too_small ? ranges : 0u) << log.text();
    }
    ASSERT_EQ(a, b) << "frame " << f;
    EXPECT_EQ(a.empty(), too_small) << "frame " << f;
}

// The rate search starts from a hint that the slice before leaves, also across frames, so a
// slice coded by another worker must start from its range's hint; with the pre-filter it
// must also see its neighbours filtered as the range's own worker would. A range stops at
// its first slice that does not fit, with one message, whoever holds the slices after it.
// Frames of changing content and budgets, one of them too small, are coded with and
// without sharing until slices were shared.
TEST(FrameWorkers, SharedSlicesCodeToTheSameBytes)
{
    const size_t header = sorvane_format_header_size(height / slice_height);
    const struct {
        unsigned threads, filter;
    } cases[] = {{2, 0}, {3, 0}, {5, 0}, {2, 3}, {3, 1}, {5, 2}};
    for (const auto [threads, filter] : cases) {
        SCOPED_TRACE(testing::Message() << threads << " threads, filter " << filter);
        encoder_ptr shared = make_encoder(threads, true, filter),
                    alone = make_encoder(threads, false, filter);
        ASSERT_TRUE(shared && alone);
        std::mt19937 rng(threads);
        unsigned taken = 0, frames = 0;
        for (; frames < 200 && (taken == 0 || frames < 8); frames++) {
            const picture pic(height / threads, 16u << (frames % 4), rng);
            expect_same_frame(shared.get(), alone.get(), pic, header, frames, threads);
            taken += sorvane::format_encoder_slices_shared(shared.get());
            EXPECT_EQ(sorvane::format_encoder_slices_shared(alone.get()), 0u);
            if (testing::Test::HasFatalFailure())
                return;
        }
        EXPECT_GT(taken, 0u) << "no slice was shared in " << frames << " frames";
    }
}

struct line_encoder_deleter {
    void operator()(sorvane_encoder *e) const
    {
        sorvane_encoder_free(e);
    }
};

// A model of the frame: worker j of T owns slices [j * S / T, (j + 1) * S / T) (S slices) and
// the bytes [j * R / T, (j + 1) * R / T) of the region R after the header, split evenly over
// its slices; each slice is the line encoder's group and its checksum, and one line encoder
// per range codes its groups in order from frame to frame. The frame encoder, sharing slices
// or not, must give exactly these slices, one after the other.
// On two processors the workers take turns, so slices wait for searches held by threads
// that are not running and are left to them.
TEST(FrameWorkers, EachRangeCodesLikeOneLineEncoder)
{
    constexpr unsigned slices = height / slice_height;
    const size_t header = sorvane_format_header_size(slices);
    const sorvane_component components[3] = {{0, 5}, {1, 4}, {1, 4}};
    const sorvane_encoder_options line_options = {64, SORVANE_ENCODER_RATE_ALLOCATION_CBR, 0};
    const struct {
        unsigned threads;
        bool two;
    } cases[] = {{1, false},  {2, false}, {3, false}, {5, false}, {8, false},
                 {32, false}, {3, true},  {8, true},  {32, true}};
    for (const auto [threads, two] : cases) {
        SCOPED_TRACE(testing::Message()
                     << threads << " threads" << (two ? ", two processors" : ""));
        std::unique_ptr<two_processors> pin(two ? new two_processors : nullptr);
        if (pin && !pin->pinned())
            GTEST_SKIP() << "cannot keep the test on two processors";
        encoder_ptr enc = make_encoder(threads, true);
        ASSERT_TRUE(enc);
        std::vector<std::unique_ptr<sorvane_encoder, line_encoder_deleter>> lines;
        for (unsigned j = 0; j < threads; j++)
            lines.emplace_back(
                sorvane_encoder_new(width, slice_height, components, 3, &line_options));
        std::mt19937 rng(7);
        for (unsigned f = 0; f < 6; f++) {
            SCOPED_TRACE(f);
            const picture pic(height / threads, 16u << (f % 4), rng);
            const size_t budget = header + width * height * (1 + f % 3) / 4;
            const bytes frame = code(enc.get(), pic, budget);
            ASSERT_GT(frame.size(), header);
            const uint64_t region = budget - header;
            size_t at = header;
            for (unsigned j = 0; j < threads; j++) {
                const unsigned first = j * slices / threads, end = (j + 1) * slices / threads;
                const size_t share = (j + 1) * region / threads - j * region / threads;
                const size_t slice_budget = share / (end - first);
                for (unsigned k = first; k < end; k++) {
                    // The DC shift of 10-bit samples to the line encoder's signed ones.
                    std::vector<std::vector<int16_t>> rows(3);
                    int16_t *bufs[3];
                    size_t strides[3];
                    for (unsigned c = 0; c < 3; c++) {
                        const unsigned w = c ? width / 2 : width;
                        for (unsigned y = 0; y < slice_height; y++)
                            for (unsigned x = 0; x < w; x++)
                                rows[c].push_back(static_cast<int16_t>(
                                    pic.planes[c][(k * slice_height + y) * w + x] - 512));
                        bufs[c] = rows[c].data();
                        strides[c] = w * sizeof(int16_t);
                    }
                    bytes expect(slice_budget);
                    const size_t n = sorvane_encoder_process(lines[j].get(), expect.data(),
                                                             slice_budget - 4, bufs, strides);
                    ASSERT_GT(n, 0u);
                    sorvane_write32_be(expect.data() + n, sorvane_checksum(expect.data(), n));
                    expect.resize(n + 4);
                    ASSERT_EQ(sorvane_read32_be(&frame[65 + 8 * k]), at - header) << k;
                    ASSERT_EQ(sorvane_read32_be(&frame[69 + 8 * k]), n + 4) << k;
                    ASSERT_TRUE(std::equal(expect.begin(), expect.end(), frame.begin() + at))
                        << "slice " << k;
                    at += n + 4;
                }
            }
            EXPECT_EQ(at, frame.size());
        }
    }
}

// Slices left to another worker must code as their taker would have coded them, also in
// the frame where each range gives up in its first search. The workers leave every slice
// whose turn has not come, on all processors and on two, where takers wait for searches of
// threads that may not be running. Frames are coded with and without sharing until enough
// slices were left that some start from a hint other than the one their taker's line
// encoder holds from its last slice.
TEST(FrameWorkers, LeftSlicesCodeToTheSameBytes)
{
    const size_t header = sorvane_format_header_size(height / slice_height);
    const struct {
        unsigned threads, filter;
        bool two;
    } cases[] = {{4, 0, false}, {12, 0, false}, {5, 2, false}, {4, 0, true},
                 {16, 0, true}, {4, 2, true},   {12, 3, true}};
    for (const auto [threads, filter, two] : cases) {
        SCOPED_TRACE(testing::Message() << threads << " threads, filter " << filter
                                        << (two ? ", two processors" : ""));
        std::unique_ptr<two_processors> pin(two ? new two_processors : nullptr);
        if (pin && !pin->pinned())
            GTEST_SKIP() << "cannot keep the test on two processors";
        encoder_ptr shared = make_encoder(threads, true, filter),
                    alone = make_encoder(threads, false, filter);
        ASSERT_TRUE(shared && alone);
        sorvane::format_encoder_leave_slices(shared.get(), true);
        std::mt19937 rng(threads + filter);
        unsigned left = 0, frames = 0;
        for (; frames < 1000 && (left < 8 || frames < 8); frames++) {
            const picture pic(height / 2, 16u << (frames % 4), rng);
            expect_same_frame(shared.get(), alone.get(), pic, header, frames, threads);
            left += sorvane::format_encoder_slices_left(shared.get());
            EXPECT_EQ(sorvane::format_encoder_slices_left(alone.get()), 0u);
            if (testing::Test::HasFatalFailure())
                return;
        }
        EXPECT_GE(left, 8u) << "only " << left << " slices were left in " << frames << " frames";
    }
}

// The tuned encoders price every slice before any is coded, so their frames depend neither
// on the thread count nor on how the threads get processors: a sequence of frames coded with
// any number of threads, on all processors or on two, equals the one coded by one thread.
TEST(FrameWorkers, TunedFramesDoNotDependOnThreadsOrProcessors)
{
    const size_t header = sorvane_format_header_size(height / slice_height);
    const sorvane_format_encoder_tuning tunings[] = {
        {SORVANE_FORMAT_ENCODER_TUNE_PSNR, false},
        {SORVANE_FORMAT_ENCODER_TUNE_PSNR, true},
        {SORVANE_FORMAT_ENCODER_TUNE_PSNR_FAST, false}};
    const struct {
        unsigned threads;
        bool two;
    } runs[] = {{2, false}, {3, false}, {5, false}, {8, false}, {32, false}, {8, true}, {32, true}};
    for (const auto &tuning : tunings) {
        SCOPED_TRACE(testing::Message() << "tuning " << tuning.tune << ", fixed budgets "
                                        << tuning.fixed_slice_budgets);
        const auto sequence = [&](unsigned threads, unsigned filter, unsigned rows) {
            encoder_ptr enc = make_encoder(threads, true, filter, rows);
            EXPECT_TRUE(enc && sorvane_format_encoder_set_tuning(enc.get(), &tuning));
            std::vector<bytes> frames;
            std::mt19937 rng(11);
            for (unsigned f = 0; enc && f < 4; f++) {
                const picture pic(height / (1 + f), 16u << f, rng);
                frames.push_back(code(enc.get(), pic, header + width * height * (1 + f) / 4));
                EXPECT_GT(frames.back().size(), header);
            }
            return frames;
        };
        // A worker that prepares the slice after its last converts only the rows left, and
        // the short last slice of 251 rows has fewer lines than the level 3 filter reads, so
        // its repeated last line must be the one before any filter, however it is prepared.
        const struct {
            unsigned filter, rows;
        } codings[] = {{0, height}, {2, height}, {3, height - 5}};
        for (const auto [filter, rows] : codings) {
            const std::vector<bytes> want = sequence(1, filter, rows);
            for (const auto [threads, two] : runs) {
                SCOPED_TRACE(testing::Message()
                             << threads << " threads, filter " << filter << ", " << rows << " rows"
                             << (two ? ", two processors" : ""));
                std::unique_ptr<two_processors> pin(two ? new two_processors : nullptr);
                if (pin && !pin->pinned())
                    GTEST_SKIP() << "cannot keep the test on two processors";
                EXPECT_TRUE(sequence(threads, filter, rows) == want);
            }
        }
    }
}

// Decoder workers take slices, or halves of others' runs with the post-filter, as they come,
// and no more of them decode than there are processors: on two processors, with more
// workers than slices too, the picture is still the one a single worker gives.
TEST(FrameWorkers, DecodersOnTwoProcessorsGiveOnePicture)
{
    std::mt19937 rng(5);
    const picture pic(height, 256, rng);
    const size_t header = sorvane_format_header_size(height / slice_height);
    for (unsigned filter : {0u, 2u}) {
        SCOPED_TRACE(testing::Message() << "filter " << filter);
        encoder_ptr enc = make_encoder(3, true, filter);
        ASSERT_TRUE(enc);
        const bytes frame = code(enc.get(), pic, header + width * height);
        ASSERT_GT(frame.size(), header);
        const auto decode = [&](unsigned threads, unsigned passes) {
            const sorvane_format_decoder_options o = {SORVANE_FMT_YCBCR10_BT709_422, threads};
            sorvane_format_decoder_t dec = sorvane_format_decoder_new(&o);
            EXPECT_TRUE(dec);
            std::vector<std::vector<uint16_t>> planes(3);
            std::vector<std::vector<uint16_t>> first;
            for (unsigned k = 0; dec && k < passes; k++) {
                uint8_t *out[3];
                for (unsigned c = 0; c < 3; c++) {
                    planes[c].assign(size_t{c ? width / 2 : width} * height, 0);
                    out[c] = reinterpret_cast<uint8_t *>(planes[c].data());
                }
                EXPECT_TRUE(sorvane_format_decoder_process_frame(dec, frame.data(), frame.size(),
                                                                 out, pic.strides));
                if (k == 0)
                    first = planes;
                EXPECT_TRUE(planes == first) << "pass " << k;
            }
            sorvane_format_decoder_free(dec);
            return first;
        };
        const auto want = decode(1, 1);
        two_processors pin;
        if (!pin.pinned())
            GTEST_SKIP() << "cannot keep the test on two processors";
        for (unsigned threads : {4u, 16u, 40u}) {
            SCOPED_TRACE(threads);
            EXPECT_TRUE(decode(threads, 20) == want);
        }
    }
}

// The tuned choice spends exact bytes, so every slice codes to the bytes it was priced at.
// The errors it ranks the choices by are the bands' quantisation errors through the inverse
// transform's gains, which leave out the rounding of the inverse transform, the filter and
// how the bands' errors add up: near the error decoded, within half of it either way, where
// an error priced at a wrong shift would be four times off or more.
TEST(FrameWorkers, TunedSlicesMeetTheirPrices)
{
    const size_t header = sorvane_format_header_size(height / slice_height);
    const struct {
        sorvane_format_encoder_tuning tuning;
        unsigned filter;
        size_t budget;
    } cases[] = {
        {{SORVANE_FORMAT_ENCODER_TUNE_PSNR, false}, 0, header + width * height / 4},
        {{SORVANE_FORMAT_ENCODER_TUNE_PSNR, false}, 1, header + width * height / 2},
        {{SORVANE_FORMAT_ENCODER_TUNE_PSNR, true}, 0, header + width * height / 2},
        {{SORVANE_FORMAT_ENCODER_TUNE_PSNR_FAST, false}, 0, header + width * height},
        {{SORVANE_FORMAT_ENCODER_TUNE_PSNR_FAST, false}, 2, header + width * height / 4},
    };
    std::mt19937 rng(17);
    const picture pic(height, 96, rng);
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "tuning " << c.tuning.tune << ", fixed budgets "
                                        << c.tuning.fixed_slice_budgets << ", filter " << c.filter
                                        << ", budget " << c.budget);
        encoder_ptr enc = make_encoder(3, true, c.filter);
        ASSERT_TRUE(enc && sorvane_format_encoder_set_tuning(enc.get(), &c.tuning));
        const bytes frame = code(enc.get(), pic, c.budget);
        ASSERT_GT(frame.size(), header);
        const sorvane::tuning *t = sorvane::format_encoder_tuning(enc.get());
        ASSERT_NE(t, nullptr);
        for (unsigned k = 0; k < height / slice_height; k++)
            EXPECT_EQ(sorvane::tuning_priced_bytes(t, k), sorvane::tuning_coded_bytes(t, k))
                << "slice " << k;
        double priced[3];
        sorvane::tuning_priced_errors(t, priced);
        const sorvane_format_decoder_options o = {SORVANE_FMT_YCBCR10_BT709_422, 1};
        sorvane_format_decoder_t dec = sorvane_format_decoder_new(&o);
        ASSERT_TRUE(dec);
        std::vector<std::vector<uint16_t>> planes(3);
        uint8_t *out[3];
        for (unsigned p = 0; p < 3; p++) {
            planes[p].assign(pic.planes[p].size(), 0);
            out[p] = reinterpret_cast<uint8_t *>(planes[p].data());
        }
        EXPECT_TRUE(sorvane_format_decoder_process_frame(dec, frame.data(), frame.size(), out,
                                                         pic.strides));
        sorvane_format_decoder_free(dec);
        for (unsigned p = 0; p < 3; p++) {
            double decoded = 0;
            for (size_t i = 0; i < planes[p].size(); i++) {
                const double d = static_cast<double>(planes[p][i]) - pic.planes[p][i];
                decoded += d * d;
            }
            EXPECT_GT(priced[p], 0.5 * decoded) << "plane " << p;
            EXPECT_LT(priced[p], 1.5 * decoded) << "plane " << p;
        }
    }
}

} // namespace
