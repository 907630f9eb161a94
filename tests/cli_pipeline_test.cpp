// The program's frame loop against stages that check what it asks of them, and its frame
// reader on files, mapped or not, and pipes.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "frame_pipeline.h"
#include "io.h"

namespace
{

// Frames are numbered in input order, skipped reads included.
struct pipeline_case {
    const char *name;
    int frames;
    std::set<int> read_skip, start_skip;
    int start_stop = -1, finish_fail = -1, write_fail = -1;
    std::vector<int> written; // every write asked for, in order
};

const pipeline_case pipeline_cases[] = {
    {"every frame in order", 7, {}, {}, -1, -1, -1, {0, 1, 2, 3, 4, 5, 6}},
    {"empty input", 0, {}, {}, -1, -1, -1, {}},
    {"one frame, written at the end", 1, {}, {}, -1, -1, -1, {0}},
    {"frames left out when read", 6, {0, 2, 3}, {}, -1, -1, -1, {1, 4, 5}},
    {"frames the codec refuses", 6, {}, {1, 4, 5}, -1, -1, -1, {0, 2, 3}},
    {"the codec ends the run", 6, {}, {}, 3, -1, -1, {0, 1, 2}},
    {"the codec ends the run at once", 3, {}, {}, 0, -1, -1, {}},
    {"a frame fails to code", 6, {}, {}, -1, 2, -1, {0, 1}},
    {"the last frame fails to code", 3, {}, {}, -1, 2, -1, {0, 1}},
    {"a write fails", 6, {}, {}, -1, -1, 1, {0, 1, 2}},
    {"the last write fails", 3, {}, {}, -1, -1, 2, {0, 1, 2}},
    {"all of them", 8, {1}, {2}, -1, -1, 3, {0, 3, 4}},
};

// Stages that hold each frame in the slot it was read into and fail the test when the loop
// reuses a slot too early, codes two frames at once, writes a frame twice, out of order or
// before it is coded, or goes on after the run was ended.
class checked_stages
{
  public:
    explicit checked_stages(const pipeline_case &c) : c_(c) {}

    cli::frame_stages stages()
    {
        return {
            .read = [this](unsigned slot) { return read(slot); },
            .start = [this](unsigned slot) { return start(slot); },
            .finish = [this](unsigned slot) { return finish(slot); },
            .write = [this](unsigned slot) { return write(slot); },
            .progress = [] {},
        };
    }

    // After the run: nothing left in flight or coded but not written.
    void check_end() const
    {
        for (unsigned s = 0; s < cli::pipeline_slots; s++)
            EXPECT_TRUE(state_[s] == state::free || state_[s] == state::read)
                << "frame " << frame_[s] << " was left in slot " << s;
        EXPECT_EQ(written_, c_.written);
    }

  private:
    enum class state { free, read, coding, coded };

    bool held(unsigned slot, state want, const char *stage) const
    {
        EXPECT_LT(slot, cli::pipeline_slots) << stage;
        if (slot >= cli::pipeline_slots)
            return false;
        EXPECT_EQ(state_[slot], want) << stage << " on slot " << slot << ", frame " << frame_[slot];
        return state_[slot] == want;
    }

    cli::frame_read read(unsigned slot)
    {
        EXPECT_FALSE(stopped_) << "read after the run was ended";
        if (slot >= cli::pipeline_slots || state_[slot] != state::free) {
            ADD_FAILURE() << "read into slot " << slot << ", which holds frame " << frame_[slot];
            return cli::frame_read::end;
        }
        if (next_ >= c_.frames)
            return cli::frame_read::end;
        const int id = next_++;
        if (c_.read_skip.count(id)) {
            state_[slot] = state::free;
            return cli::frame_read::skipped;
        }
        state_[slot] = state::read;
        frame_[slot] = id;
        return cli::frame_read::frame;
    }

    cli::frame_start start(unsigned slot)
    {
        EXPECT_FALSE(stopped_) << "start after the run was ended";
        if (!held(slot, state::read, "start"))
            return cli::frame_start::stopped;
        for (unsigned s = 0; s < cli::pipeline_slots; s++)
            EXPECT_NE(state_[s], state::coding) << "two frames in the codec at once";
        const int id = frame_[slot];
        if (id == c_.start_stop) {
            state_[slot] = state::free;
            stopped_ = true;
            return cli::frame_start::stopped;
        }
        if (c_.start_skip.count(id)) {
            state_[slot] = state::free;
            return cli::frame_start::skipped;
        }
        state_[slot] = state::coding;
        return cli::frame_start::started;
    }

    bool finish(unsigned slot)
    {
        if (!held(slot, state::coding, "finish"))
            return false;
        if (frame_[slot] == c_.finish_fail) {
            state_[slot] = state::free;
            stopped_ = true;
            return false;
        }
        state_[slot] = state::coded;
        return true;
    }

    bool write(unsigned slot)
    {
        if (!held(slot, state::coded, "write"))
            return false;
        EXPECT_TRUE(written_.empty() || written_.back() < frame_[slot])
            << "frame " << frame_[slot] << " written after frame " << written_.back();
        written_.push_back(frame_[slot]);
        state_[slot] = state::free;
        if (frame_[slot] == c_.write_fail) {
            stopped_ = true;
            return false;
        }
        return true;
    }

    const pipeline_case &c_;
    state state_[cli::pipeline_slots] = {};
    int frame_[cli::pipeline_slots] = {};
    int next_ = 0;
    bool stopped_ = false; // a stage ended the run: only the frame in flight may go on
    std::vector<int> written_;
};

TEST(FramePipeline, OrdersStagesAndStopsOnFailure)
{
    for (const pipeline_case &c : pipeline_cases) {
        SCOPED_TRACE(c.name);
        checked_stages stages(c);
        cli::run_frame_pipeline(stages.stages());
        stages.check_end();
    }
}

// Whether this kernel makes the pages of a range when asked (Linux 5.14 on).
bool kernel_populates()
{
    void *m = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED)
        return false;
    const bool ok = madvise(m, 4096, 23 /* MADV_POPULATE_WRITE */) == 0;
    munmap(m, 4096);
    return ok;
}

// Pages of [p, p + n) that are not in memory.
size_t pages_absent(const uint8_t *p, size_t n)
{
    std::vector<unsigned char> in(n / 4096);
    if (mincore(const_cast<uint8_t *>(p), in.size() * 4096, in.data()) != 0)
        return in.size();
    size_t absent = 0;
    for (unsigned char c : in)
        absent += !(c & 1);
    return absent;
}

// Pages of [p, p + n) with no entry in this process's page tables (bit 63 of each page's
// word in /proc/self/pagemap); n / 4096 when the table cannot be read.
size_t pages_unmapped(const uint8_t *p, size_t n)
{
    const uintptr_t first = reinterpret_cast<uintptr_t>(p) / 4096,
                    end = (reinterpret_cast<uintptr_t>(p) + n + 4095) / 4096;
    std::vector<uint64_t> words(end - first);
    FILE *f = std::fopen("/proc/self/pagemap", "rb");
    if (!f)
        return words.size();
    const bool ok = fseeko(f, static_cast<off_t>(first * 8), SEEK_SET) == 0 &&
                    std::fread(words.data(), 8, words.size(), f) == words.size();
    std::fclose(f);
    if (!ok)
        return words.size();
    size_t unmapped = 0;
    for (uint64_t w : words)
        unmapped += !(w >> 63);
    return unmapped;
}

// A frame buffer grows from the heap into mapped huge-page blocks and on: each step keeps
// the bytes asked for, the whole capacity can be written, mapped blocks start on a 2 MiB
// boundary, and asking for no more than it holds keeps the block. A buffer that is written
// whole has every page of a new block in memory before it is written; another, the pages
// of a part it is asked to make.
TEST(FrameBuffer, GrowsKeepingTheBytesAskedFor)
{
    constexpr size_t mib = size_t{1} << 20;
    const struct {
        size_t size, keep;
    } steps[] = {{1000, 0},        {3000, 1000},       {2 * mib - 1, 3000}, {2 * mib, 2 * mib - 1},
                 {5 * mib + 7, 0}, {9 * mib, 5 * mib}, {3 * mib, 3 * mib}};
    const bool populates = kernel_populates();
    for (const bool whole : {false, true}) {
        cli::frame_buffer buf(whole);
        uint8_t seed = 0;
        for (const auto &s : steps) {
            SCOPED_TRACE(testing::Message() << "size " << s.size << ", keep " << s.keep
                                            << (whole ? ", written whole" : ""));
            const uint8_t *before = buf.data();
            const bool grows = s.size > buf.capacity();
            ASSERT_TRUE(buf.reserve(s.size, s.keep));
            ASSERT_GE(buf.capacity(), s.size);
            if (!grows) {
                EXPECT_EQ(buf.data(), before);
            }
            if (s.size >= 2 * mib) {
                EXPECT_EQ(reinterpret_cast<uintptr_t>(buf.data()) % (2 * mib), 0u);
                if (whole && grows && populates) {
                    EXPECT_EQ(pages_absent(buf.data(), buf.capacity()), 0u);
                }
            }
            for (size_t i = 0; i < s.keep; i++)
                if (buf.data()[i] != static_cast<uint8_t>(seed + i * 7)) {
                    ADD_FAILURE() << "byte " << i << " was not kept";
                    break;
                }
            seed = static_cast<uint8_t>(seed + 13);
            for (size_t i = 0; i < buf.capacity(); i++)
                buf.data()[i] = static_cast<uint8_t>(seed + i * 7);
        }
    }
    // A part of a lazy block gets its pages when asked, off page boundaries too; a part
    // past the end takes only what the block holds.
    cli::frame_buffer lazy;
    ASSERT_TRUE(lazy.reserve(9 * mib));
    lazy.make_pages(3 * mib + 5, 2 * mib);
    lazy.make_pages(8 * mib + 4096, 5 * mib);
    lazy.make_pages(20 * mib, 1);
    if (populates) {
        EXPECT_EQ(pages_absent(lazy.data() + 3 * mib, 2 * mib + 4096), 0u);
        EXPECT_EQ(pages_absent(lazy.data() + 8 * mib + 4096, lazy.capacity() - 8 * mib - 4096), 0u);
    }
}

// A scratch file whose bytes are known.
class FrameReader : public testing::Test
{
  protected:
    std::string path, bytes;
    void SetUp() override
    {
        char tmpl[] = "/tmp/sorvane-reader-XXXXXX";
        const int fd = mkstemp(tmpl);
        ASSERT_GE(fd, 0);
        close(fd);
        path = tmpl;
        // Large enough that a frame is read in parts beside each other.
        bytes.resize(5 << 20);
        for (size_t i = 0; i < bytes.size(); i++)
            bytes[i] = static_cast<char>(i * 7 + (i >> 12));
        write_file(bytes);
    }
    void TearDown() override
    {
        std::remove(path.c_str());
    }
    void write_file(const std::string &data) const
    {
        FILE *f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(std::fwrite(data.data(), 1, data.size(), f), data.size());
        ASSERT_EQ(std::fclose(f), 0);
    }
    // The stream, opened as the commands open it, after first bytes were read through it.
    cli::file open_after(size_t first, std::string *taken) const
    {
        cli::file f(cli::open_input(path));
        taken->assign(first, '\0');
        taken->resize(cli::read_full(f.get(), taken->data(), first));
        return f;
    }
    std::string read(cli::frame_reader &r, size_t n) const
    {
        std::string out(n, '\0');
        out.resize(r.read(out.data(), n));
        return out;
    }
};

TEST_F(FrameReader, MappedFileGivesItsBytesInOrder)
{
    std::string first;
    cli::file f = open_after(10, &first);
    cli::frame_reader r(f.get(), first);
    // The first bytes come back first; a view at an offset off the alignment takes nothing.
    EXPECT_EQ(read(r, 4), bytes.substr(0, 4));
    EXPECT_EQ(r.take_mapped(4096, 64), nullptr);
    EXPECT_EQ(read(r, 60), bytes.substr(4, 60));
    const uint8_t *v = r.take_mapped(1 << 20, 64);
    ASSERT_NE(v, nullptr);
    // Its pages are mapped in when asked, before anything has read them.
    if (kernel_populates()) {
        EXPECT_GT(pages_unmapped(v, 1 << 20), 0u);
        r.make_mapped_pages(v, 1 << 20);
        EXPECT_EQ(pages_unmapped(v, 1 << 20), 0u);
    }
    EXPECT_EQ(std::memcmp(v, bytes.data() + 64, 1 << 20), 0);
    // Copied reads and views take turns; a part copy across a large range.
    const size_t at = 64 + (1 << 20);
    EXPECT_EQ(read(r, 2 << 20), bytes.substr(at, 2 << 20));
    const size_t rest = bytes.size() - at - (2 << 20);
    EXPECT_EQ(r.take_mapped(rest + 1, 1), nullptr) << "past the end";
    v = r.take_mapped(rest, 1);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(std::memcmp(v, bytes.data() + bytes.size() - rest, rest), 0);
    EXPECT_EQ(read(r, 1), "");
    EXPECT_FALSE(r.failed());
    EXPECT_FALSE(r.cut()) << "the file ends where it ended at the start";
    // Giving back pages drops the mapping's own only: a copy elsewhere keeps its bytes.
    r.release_mapped(v, rest);
    EXPECT_EQ(std::memcmp(v, bytes.data() + bytes.size() - rest, rest), 0);
    std::vector<uint8_t> copy(bytes.begin(), bytes.end());
    r.make_mapped_pages(copy.data(), copy.size());
    r.release_mapped(copy.data(), copy.size());
    EXPECT_EQ(std::memcmp(copy.data(), bytes.data(), bytes.size()), 0);
}

// A frame asked for ahead has its pages mapped in by the reader's thread, without the caller
// touching them; bytes outside the mapping are left alone.
TEST_F(FrameReader, FramesAskedAheadAreMappedIn)
{
    if (!kernel_populates())
        GTEST_SKIP() << "this kernel does not map pages in when asked";
    std::string first;
    cli::file f = open_after(0, &first);
    cli::frame_reader r(f.get(), first);
    const uint8_t *a = r.take_mapped(2 << 20, 64), *b = r.take_mapped(2 << 20, 64);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    std::vector<uint8_t> elsewhere(1 << 20);
    r.map_ahead(elsewhere.data(), elsewhere.size());
    r.map_ahead(b, 2 << 20);
    for (int waited = 0; pages_unmapped(b, 2 << 20) > 0 && waited < 1000; waited++)
        usleep(10000);
    EXPECT_EQ(pages_unmapped(b, 2 << 20), 0u);
    EXPECT_GT(pages_unmapped(a, 2 << 20), 0u) << "only the frame asked for";
    EXPECT_EQ(std::memcmp(b, bytes.data() + (2 << 20), 2 << 20), 0);
}

// Frames taken from a long mapped input have their pages given back once more than the
// reader keeps are done with, while the last ones done with and the frames after them stay
// mapped and keep their bytes.
TEST_F(FrameReader, PagesOfFramesDoneWithAreGivenBack)
{
    if (!kernel_populates())
        GTEST_SKIP() << "this kernel does not map pages in when asked";
    constexpr size_t mib = size_t{1} << 20, frames = 110, done = 100, kept = 16, given = 64;
    ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(frames * mib)), 0);
    std::string first;
    cli::file f = open_after(0, &first);
    cli::frame_reader r(f.get(), first, kept * mib);
    std::vector<const uint8_t *> taken;
    for (size_t k = 0; k < frames; k++) {
        taken.push_back(r.take_mapped(mib, 64));
        ASSERT_NE(taken.back(), nullptr);
        r.make_mapped_pages(taken.back(), mib);
    }
    EXPECT_EQ(pages_unmapped(taken[0], frames * mib), 0u);
    for (size_t k = 0; k < done; k++)
        r.release_mapped(taken[k], mib);
    // Given back by another thread, in steps of 32 MiB: the first 64 MiB of the 84 beyond
    // the 16 kept.
    const size_t pages = given * mib / 4096;
    for (int waited = 0; pages_unmapped(taken[0], given * mib) < pages && waited < 1000; waited++)
        usleep(10000);
    EXPECT_EQ(pages_unmapped(taken[0], given * mib), pages);
    EXPECT_EQ(pages_unmapped(taken[given], (frames - given) * mib), 0u);
    EXPECT_EQ(std::memcmp(taken[4], bytes.data() + 4 * mib, mib), 0)
        << "a page given back is read from the file again";
    const std::vector<uint8_t> zeros((frames - done) * mib);
    EXPECT_EQ(std::memcmp(taken[done], zeros.data(), zeros.size()), 0);
    // The commands keep none with a processor to spare for giving pages back, and much
    // more than a frame's worth when every processor codes.
    EXPECT_EQ(cli::mapped_input_kept(14, 15), 0u);
    EXPECT_GE(cli::mapped_input_kept(15, 15), size_t{256} << 20);
    EXPECT_LE(cli::mapped_input_kept(64, 15), size_t{4} << 30);
}

TEST_F(FrameReader, FileChangedAfterTheStartIsReadAsItIsNow)
{
    const size_t block = 1 << 20;
    {
        // Grown: what was added is read by copy.
        std::string first;
        cli::file f = open_after(0, &first);
        cli::frame_reader r(f.get(), first);
        const std::string more(block, 'm');
        FILE *a = std::fopen(path.c_str(), "ab");
        ASSERT_NE(a, nullptr);
        ASSERT_EQ(std::fwrite(more.data(), 1, more.size(), a), more.size());
        ASSERT_EQ(std::fclose(a), 0);
        EXPECT_NE(r.take_mapped(bytes.size(), 64), nullptr);
        EXPECT_EQ(r.take_mapped(block, 64), nullptr);
        EXPECT_EQ(read(r, 2 * block), more);
        EXPECT_FALSE(r.cut());
    }
    // Cut short inside a frame or where one starts: the pages past the new end are not
    // touched, the frame is short, and the reader says that the file was cut.
    const struct {
        const char *name;
        size_t size;
    } cuts[] = {{"inside the second frame", block + 100}, {"where the second frame starts", block}};
    for (const auto &c : cuts) {
        SCOPED_TRACE(c.name);
        write_file(bytes);
        std::string first;
        cli::file f = open_after(0, &first);
        cli::frame_reader r(f.get(), first);
        ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(c.size)), 0);
        EXPECT_NE(r.take_mapped(block, 64), nullptr);
        EXPECT_FALSE(r.cut());
        EXPECT_EQ(r.take_mapped(block, 64), nullptr);
        EXPECT_EQ(read(r, block), bytes.substr(block, c.size - block));
        EXPECT_FALSE(r.failed());
        EXPECT_TRUE(r.cut());
    }
}

// A file cut short under a frame already handed out: touching the pages past the new end
// ends the process with a message and status 1, not with a crash.
TEST_F(FrameReader, FileCutUnderATakenFrameEndsWithAMessage)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::string first;
            cli::file f = open_after(0, &first);
            cli::frame_reader r(f.get(), first);
            const uint8_t *p = r.take_mapped(bytes.size(), 64);
            // This copy of the fixture runs in a child that never reaches TearDown.
            if (!p || truncate(path.c_str(), 0) != 0 || std::remove(path.c_str()) != 0)
                std::exit(2);
            volatile uint8_t sink = p[bytes.size() - 1];
            static_cast<void>(sink);
            std::exit(3);
        },
        testing::ExitedWithCode(1),
        "The input file was cut short or could not be read while it was read");
}

TEST_F(FrameReader, PipeIsReadThroughTheStream)
{
    FILE *p = popen(("cat '" + path + "'").c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string first(10, '\0');
    ASSERT_EQ(cli::read_full(p, first.data(), first.size()), first.size());
    {
        cli::frame_reader r(p, first);
        EXPECT_EQ(r.take_mapped(16, 1), nullptr);
        EXPECT_EQ(read(r, bytes.size() + 1), bytes);
        EXPECT_FALSE(r.failed());
        EXPECT_FALSE(r.cut());
    }
    EXPECT_EQ(pclose(p), 0);
}

} // namespace
