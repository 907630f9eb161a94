#include "io.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <csignal>
#include <cstring>

#include "sorvane/log.h"
#include "sorvane/memory.h"
#include "sorvane/packed.h"

namespace cli
{

FILE *open_input(const std::string &path)
{
    return path == "-" ? stdin : std::fopen(path.c_str(), "rb");
}

FILE *open_output(const std::string &path)
{
    return path == "-" ? stdout : std::fopen(path.c_str(), "wb");
}

file open_input_file(const std::string &path)
{
    file f(open_input(path));
    if (!f)
        sorvane_log_printf(SORVANE_LOG_INFO, "Failed to open input file %s.\n", path.c_str());
    return f;
}

file open_output_file(const std::string &path)
{
    file f(open_output(path));
    if (!f)
        sorvane_log_printf(SORVANE_LOG_INFO, "Failed to open output file %s.\n", path.c_str());
    return f;
}

bool close_stream(FILE *f)
{
    if (!f)
        return true;
    if (f == stdin)
        return true;
    if (f == stdout)
        return std::fflush(f) == 0 && !std::ferror(f);
    const bool ok = !std::ferror(f);
    return std::fclose(f) == 0 && ok;
}

size_t read_full(FILE *f, void *data, size_t n)
{
    size_t got = 0;
    while (got < n) {
        const size_t r = std::fread(static_cast<uint8_t *>(data) + got, 1, n - got, f);
        if (r == 0)
            break;
        got += r;
    }
    return got;
}

size_t read_growing(FILE *f, std::vector<uint8_t> &buf, size_t at, size_t n)
{
    // Growth starts small and then doubles what is held, so that the reads stay few.
    constexpr size_t first_growth = size_t{1} << 16;
    size_t got = 0;
    while (got < n) {
        const size_t end = at + got;
        if (buf.size() <= end)
            buf.resize(end + std::min(n - got, std::max(end, first_growth)));
        const size_t step = std::min(n - got, buf.size() - end);
        const size_t r = read_full(f, buf.data() + end, step);
        got += r;
        if (r < step)
            break;
    }
    return got;
}

bool results_written()
{
    if (close_stream(stdout))
        return true;
    sorvane_log_printf(SORVANE_LOG_INFO, "Failed to write! (Disk full?)\n");
    return false;
}

bool stats_file::open(const std::string &path, std::initializer_list<field> fields)
{
    f_ = open_output_file(path);
    if (!f_)
        return false;
    json_ = path.size() >= 6 && path.compare(path.size() - 6, 6, ".jsonl") == 0;
    count_ = std::min(fields.size(), max_fields);
    std::copy_n(fields.begin(), count_, fields_);
    if (!json_) {
        for (size_t k = 0; k < count_; k++)
            failed_ |= std::fprintf(f_.get(), "%s%s", k ? "," : "", fields_[k].name) < 0;
        failed_ |= std::fputc('\n', f_.get()) == EOF;
    }
    return true;
}

void stats_file::record(uint64_t frame, std::initializer_list<double> values)
{
    FILE *f = f_.get();
    if (!f)
        return;
    int r = json_ ? std::fprintf(f, "{\"%s\":%" PRIu64, fields_[0].name, frame)
                  : std::fprintf(f, "%" PRIu64, frame);
    size_t k = 1;
    for (const double v : values) {
        if (k == count_)
            break;
        const field &d = fields_[k++];
        if (r >= 0 && json_)
            r = std::fprintf(f, ",\"%s\":", d.name);
        else if (r >= 0)
            r = std::fputc(',', f) == EOF ? -1 : 0;
        if (r < 0)
            break;
        if (std::isfinite(v))
            r = std::fprintf(f, "%.*f", d.decimals, v);
        else if (json_)
            r = std::fputs("null", f);
        else if (std::isinf(v))
            r = std::fputs(v > 0 ? "inf" : "-inf", f);
    }
    if (r >= 0)
        r = std::fputs(json_ ? "}\n" : "\n", f);
    failed_ |= r < 0;
}

bool stats_file::close()
{
    if (!f_)
        return true;
    const bool closed = f_.close();
    if (closed && !failed_)
        return true;
    sorvane_log_printf(SORVANE_LOG_INFO, "Failed to write! (Disk full?)\n");
    return false;
}

namespace
{

// The mapped input, for the bus error handler: a file cut short by someone else, or a read
// that fails under the mapping, ends the run with a message and status 1 instead of a crash.
std::atomic<uintptr_t> mapped_from{0}, mapped_to{0};

extern "C" void on_bus_error(int sig, siginfo_t *info, void *)
{
    const uintptr_t at = reinterpret_cast<uintptr_t>(info->si_addr);
    if (at >= mapped_from.load() && at < mapped_to.load()) {
        static const char message[] =
            "[ERROR] The input file was cut short or could not be read while it was read.\n";
        const ssize_t written = write(STDERR_FILENO, message, sizeof(message) - 1);
        static_cast<void>(written);
        _exit(1);
    }
    // Any other bus error is the crash it would have been.
    signal(sig, SIG_DFL);
}

// Watches the mapping [from, from + size) for bus errors.
void guard_mapping(const uint8_t *from, size_t size)
{
    struct sigaction sa {
    };
    sa.sa_sigaction = on_bus_error;
    sa.sa_flags = SA_SIGINFO;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGBUS, &sa, nullptr);
    mapped_from.store(reinterpret_cast<uintptr_t>(from));
    mapped_to.store(reinterpret_cast<uintptr_t>(from) + size);
}

// Make the pages of a range as reading or writing them would (Linux 5.14 on; older kernels
// refuse them, and the pages are made when first touched).
#ifdef MADV_POPULATE_READ
constexpr int populate_read = MADV_POPULATE_READ;
constexpr int populate_write = MADV_POPULATE_WRITE;
#else
constexpr int populate_read = 22;
constexpr int populate_write = 23;
#endif

// Parts smaller than this are not worth a thread's wake-up.
constexpr size_t min_part = size_t{1} << 20;
constexpr unsigned max_parts = 4;

// Gives back the pages of [data, data + n), split among a thread a processor (up to 16) of
// 32 MiB or more each, as the parts' page tables are apart; what no thread could be
// started for, here.
void give_back_pages(uint8_t *data, size_t n)
{
    constexpr size_t least = size_t{32} << 20, page = 4096;
    const size_t parts = std::min<size_t>({16, std::thread::hardware_concurrency(), n / least});
    std::vector<std::thread> threads;
    size_t at = 0;
    if (parts > 1) {
        const size_t each = (n / parts + page - 1) & ~(page - 1);
        try {
            for (; threads.size() + 1 < parts; at += each)
                threads.emplace_back([=] { madvise(data + at, each, MADV_DONTNEED); });
        } catch (...) {
        }
    }
    madvise(data + at, n - at, MADV_DONTNEED);
    for (std::thread &t : threads)
        t.join();
}

} // namespace

size_t first_bytes::take(void *data, size_t n)
{
    const size_t k = std::min(n, bytes_.size() - taken_);
    std::memcpy(data, bytes_.data() + taken_, k);
    taken_ += k;
    return k;
}

size_t mapped_input_kept(unsigned threads, unsigned processors)
{
    if (threads < processors)
        return 0;
    const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
    constexpr size_t most = size_t{4} << 30, least = size_t{256} << 20;
    if (pages <= 0 || page <= 0)
        return least;
    const uint64_t memory = static_cast<uint64_t>(pages) * static_cast<uint64_t>(page);
    return static_cast<size_t>(std::clamp<uint64_t>(memory / 16, least, most));
}

frame_reader::frame_reader(FILE *f, std::string first, size_t keep_mapped)
    : file_(f), first_(std::move(first)), keep_mapped_(keep_mapped)
{
    struct stat st;
    const int fd = fileno(f);
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return;
    // Nothing has been read through the stream yet, so its position is the file's.
    const off_t at = ftello(f);
    if (at < 0)
        return;
    fd_ = fd;
    offset_ = static_cast<uint64_t>(at);
    start_size_ = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
    parts_.resize(max_parts);
    // The first bytes came from this file just before the position: with a mapping they are
    // read again from it, so that every frame keeps its offset in the file.
    if (st.st_size <= 0 || static_cast<uint64_t>(st.st_size) > SIZE_MAX || offset_ < first_.left())
        return;
    void *m = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
    if (m == MAP_FAILED)
        return;
    map_ = static_cast<const uint8_t *>(m);
    map_size_ = static_cast<size_t>(st.st_size);
    guard_mapping(map_, map_size_);
    offset_ -= first_.left();
    first_ = first_bytes();
}

void frame_reader::start_helpers()
{
    started_ = true;
    try {
        for (unsigned k = 0; k + 1 < max_parts; k++)
            helpers_.emplace_back([this, k] { helper(k); });
    } catch (...) {
        // Fewer helpers only means fewer parts.
    }
}

frame_reader::~frame_reader()
{
    {
        std::lock_guard<std::mutex> guard(lock_);
        stop_ = true;
    }
    cond_.notify_all();
    pager_cond_.notify_all();
    for (std::thread &t : helpers_)
        t.join();
    if (pager_.joinable())
        pager_.join();
    if (map_) {
        // Pages of frames taken and not given back yet go first, by several threads: one
        // takes tens of milliseconds to take down the page tables of a GiB.
        const size_t from = given_;
        const size_t upto = std::min<uint64_t>(map_size_, (offset_ + 4095) & ~uint64_t{4095});
        if (upto > from)
            give_back_pages(const_cast<uint8_t *>(map_) + from, upto - from);
        mapped_to.store(0);
        munmap(const_cast<uint8_t *>(map_), map_size_);
    }
}

void frame_reader::read_part(int fd, part &p)
{
    p.got = 0;
    p.error = false;
    while (p.got < p.size) {
        const ssize_t r =
            pread(fd, p.data + p.got, p.size - p.got, static_cast<off_t>(p.offset + p.got));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0) {
            p.error = r < 0;
            return;
        }
        p.got += static_cast<size_t>(r);
    }
}

void frame_reader::helper(unsigned k)
{
    uint64_t seen = 0;
    for (;;) {
        {
            std::unique_lock<std::mutex> guard(lock_);
            cond_.wait(guard, [&] { return stop_ || round_ != seen; });
            if (stop_)
                return;
            seen = round_;
        }
        read_part(fd_, parts_[k + 1]);
        {
            std::lock_guard<std::mutex> guard(lock_);
            pending_--;
        }
        cond_.notify_all();
    }
}

size_t frame_reader::read(void *data, size_t n)
{
    const size_t first = first_.take(data, n);
    if (first == n)
        return n;
    return first + read_file(static_cast<uint8_t *>(data) + first, n - first);
}

size_t frame_reader::read_file(uint8_t *data, size_t n)
{
    if (fd_ < 0)
        return read_full(file_, data, n);
    if (error_)
        return 0;
    // Parts only for what the file holds now: at its end (where a mapped input ends up once
    // its frames are taken) no helper is started to read nothing.
    size_t expect = n;
    struct stat st;
    if (fstat(fd_, &st) == 0 && st.st_size >= 0)
        expect = static_cast<uint64_t>(st.st_size) > offset_
                     ? static_cast<size_t>(
                           std::min<uint64_t>(n, static_cast<uint64_t>(st.st_size) - offset_))
                     : 0;
    unsigned count = static_cast<unsigned>(expect / min_part);
    if (count > 1 && !started_)
        start_helpers();
    if (count > helpers_.size() + 1)
        count = static_cast<unsigned>(helpers_.size() + 1);
    if (count == 0)
        count = 1;
    // Parts start on page boundaries of the frame, which the caller's buffer should share:
    // a copy into a page at an odd offset is several times slower.
    const size_t step = (count > 1 ? expect : n) / count & ~size_t{4095};
    for (unsigned k = 0; k < count; k++) {
        part &p = parts_[k];
        const size_t from = step * k, to = k + 1 == count ? n : step * (k + 1);
        p.data = data + from;
        p.size = to - from;
        p.offset = offset_ + from;
    }
    if (count > 1) {
        {
            std::lock_guard<std::mutex> guard(lock_);
            pending_ = static_cast<unsigned>(helpers_.size());
            // Helpers past the parts in use read nothing.
            for (unsigned k = count; k < parts_.size(); k++)
                parts_[k].size = 0;
            round_++;
        }
        cond_.notify_all();
    }
    read_part(fd_, parts_[0]);
    if (count > 1) {
        std::unique_lock<std::mutex> guard(lock_);
        cond_.wait(guard, [&] { return pending_ == 0; });
    }
    // The frame is what was read without a gap from its start.
    size_t got = 0;
    for (unsigned k = 0; k < count; k++) {
        got += parts_[k].got;
        if (parts_[k].error)
            error_ = true;
        if (parts_[k].got < parts_[k].size)
            break;
    }
    offset_ += got;
    if (got < n && !error_ && offset_ < start_size_)
        cut_ = true;
    return got;
}

const uint8_t *frame_reader::take_mapped(size_t n, size_t align)
{
    if (!map_ || error_ || offset_ % align != 0 || offset_ > map_size_ || n > map_size_ - offset_)
        return nullptr;
    // A file cut short since it was mapped is read as any other file, which ends where it
    // ends now; touching its pages past the end would kill the process.
    struct stat st;
    if (fstat(fd_, &st) != 0 || st.st_size < 0 || static_cast<uint64_t>(st.st_size) < offset_ + n)
        return nullptr;
    const uint8_t *p = map_ + offset_;
    offset_ += n;
    return p;
}

const uint8_t *frame_reader::peek_mapped(size_t *n) const
{
    struct stat st;
    if (!map_ || error_ || offset_ > map_size_ || fstat(fd_, &st) != 0 ||
        static_cast<uint64_t>(st.st_size) != map_size_)
        return nullptr;
    *n = map_size_ - static_cast<size_t>(offset_);
    return map_ + offset_;
}

bool frame_reader::in_mapping(const uint8_t *data, size_t n) const
{
    const uintptr_t at = reinterpret_cast<uintptr_t>(data), map = reinterpret_cast<uintptr_t>(map_);
    return map_ && at >= map && n <= map_size_ && at - map <= map_size_ - n;
}

void frame_reader::make_mapped_pages(const uint8_t *data, size_t n) const
{
    if (n == 0 || !in_mapping(data, n))
        return;
    const uintptr_t at = reinterpret_cast<uintptr_t>(data);
    // Fails past the end of a file cut short since, where reading would have faulted anyway.
    constexpr uintptr_t page = 4096;
    const uintptr_t first = at & ~(page - 1);
    madvise(reinterpret_cast<void *>(first), at + n - first, populate_read);
}

void frame_reader::release_mapped(const uint8_t *data, size_t n)
{
    if (!in_mapping(data, n))
        return;
    const uintptr_t at = reinterpret_cast<uintptr_t>(data), map = reinterpret_cast<uintptr_t>(map_);
    // The last keep_mapped_ bytes done with stay; whole pages only, as the page at the end
    // is shared with the next frame; and in steps, as every release interrupts the workers'
    // processors to flush their mappings.
    constexpr size_t page = 4096, step = size_t{32} << 20;
    const size_t done = at - map + n;
    if (done < keep_mapped_ || done - keep_mapped_ < asked_ + step)
        return;
    const size_t end = (done - keep_mapped_) & ~(page - 1);
    {
        std::lock_guard<std::mutex> guard(lock_);
        asked_ = end;
    }
    if (!start_pager()) {
        // No thread to hand it to: this thread does it, and only it ever writes given_.
        madvise(const_cast<uint8_t *>(map_) + given_, end - given_, MADV_DONTNEED);
        given_ = end;
        return;
    }
    pager_cond_.notify_one();
}

void frame_reader::map_ahead(const uint8_t *data, size_t n)
{
    // Without the thread the workers fault the pages in as before.
    if (n == 0 || !in_mapping(data, n) || !start_pager())
        return;
    {
        std::lock_guard<std::mutex> guard(lock_);
        ahead_ = data;
        ahead_size_ = n;
    }
    pager_cond_.notify_one();
}

bool frame_reader::start_pager()
{
    if (!pager_.joinable() && !no_pager_) {
        try {
            pager_ = std::thread([this] { run_pager(); });
        } catch (...) {
            no_pager_ = true;
        }
    }
    return !no_pager_;
}

void frame_reader::run_pager()
{
    std::unique_lock<std::mutex> guard(lock_);
    for (;;) {
        pager_cond_.wait(guard, [&] { return stop_ || ahead_ || asked_ > given_; });
        // What is left to give back at the end, the destructor gives back.
        if (stop_)
            return;
        // Mapping in comes first: the workers are about to read those pages. In steps, so
        // that a newer ask, which comes once the workers are at this frame, takes over.
        if (ahead_) {
            constexpr size_t ahead_step = size_t{1} << 20;
            const uint8_t *data = ahead_;
            size_t n = ahead_size_;
            ahead_ = nullptr;
            while (n && !stop_ && !ahead_) {
                const size_t k = std::min(n, ahead_step);
                guard.unlock();
                make_mapped_pages(data, k);
                guard.lock();
                data += k;
                n -= k;
            }
        }
        // Then giving back, even with a newer ask waiting: frames asked for faster than
        // they are mapped in must not keep the pages done with from being given back.
        if (!stop_ && asked_ > given_) {
            const size_t from = given_, to = asked_;
            guard.unlock();
            madvise(const_cast<uint8_t *>(map_) + from, to - from, MADV_DONTNEED);
            guard.lock();
            given_ = to;
        }
    }
}

namespace
{

constexpr size_t huge_page = size_t{2} << 20;

void release(uint8_t *data, size_t mapped)
{
    if (mapped)
        munmap(data, mapped);
    else
        sorvane_free(data);
}

} // namespace

frame_buffer::~frame_buffer()
{
    release(data_, mapped_);
}

bool frame_buffer::reserve(size_t n, size_t keep)
{
    if (n <= capacity_ && data_)
        return true;
    uint8_t *grown = nullptr;
    size_t mapped = 0;
    if (n < huge_page) {
        grown = static_cast<uint8_t *>(sorvane_malloc(n ? n : 1));
    } else if (n <= SIZE_MAX - 2 * huge_page) {
        // A huge page more than the whole huge pages needed, trimmed to start on a boundary.
        mapped = (n + huge_page - 1) & ~(huge_page - 1);
        void *m = mmap(nullptr, mapped + huge_page, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m != MAP_FAILED) {
            const uintptr_t at = reinterpret_cast<uintptr_t>(m);
            const size_t head = ((at + huge_page - 1) & ~(huge_page - 1)) - at;
            grown = static_cast<uint8_t *>(m) + head;
            if (head)
                munmap(m, head);
            if (huge_page - head)
                munmap(grown + mapped, huge_page - head);
            // Only a hint: without huge pages the block is as good, in small ones.
            madvise(grown, mapped, MADV_HUGEPAGE);
        }
    }
    if (!grown)
        return false;
    if (keep)
        std::memcpy(grown, data_, keep);
    release(data_, mapped_);
    data_ = grown;
    capacity_ = mapped ? mapped : n;
    mapped_ = mapped;
    if (written_whole_)
        make_pages(0, capacity_);
    return true;
}

void frame_buffer::make_pages(size_t at, size_t n) const
{
    // Heap blocks are small, and their pages may be shared with other blocks. Pages not
    // made here are made when they are first written.
    if (!mapped_ || at >= mapped_)
        return;
    constexpr size_t page = 4096;
    const size_t first = at & ~(page - 1), end = n < mapped_ - at ? at + n : mapped_;
    madvise(data_ + first, end - first, populate_write);
}

bool frame_reader::failed() const
{
    return fd_ < 0 ? std::ferror(file_) != 0 : error_;
}

bool write_all(FILE *f, const void *data, size_t n)
{
    return std::fwrite(data, 1, n, f) == n;
}

bool raw_layout_of(sorvane_format_format format, uint32_t width, uint32_t height,
                   raw_layout *layout)
{
    raw_layout l;
    l.bpp = sorvane_format_to_bpp(format);
    l.subsample = sorvane_format_to_subsample(format);
    if (l.bpp == 0 || sorvane_format_to_components(format) != 3)
        return false;
    l.luma_stride = static_cast<size_t>(l.bpp) * width;
    l.chroma_stride = static_cast<size_t>(l.bpp) * ((size_t{width} + l.subsample) >> l.subsample);
    size_t luma;
    if (__builtin_mul_overflow(l.luma_stride, static_cast<size_t>(height), &luma) ||
        luma > (SIZE_MAX / 4))
        return false;
    l.luma_size = luma;
    l.vertical_subsample = sorvane_format_to_vertical_subsample(format);
    l.chroma_lines = (size_t{height} + l.vertical_subsample) >> l.vertical_subsample;
    l.chroma_size = l.chroma_stride * l.chroma_lines; // at most luma_size
    l.frame_size = l.luma_size + 2 * l.chroma_size;
    *layout = l;
    return true;
}

bool semi_planar_of(const char *name, const char *matrix, semi_planar *out)
{
    if (!name)
        return false;
    const std::string n = name;
    if (n == "nv12")
        *out = {sorvane_format_parse("yuv420p", matrix)};
    else if (n == "p010le")
        *out = {sorvane_format_parse("yuv420p10", matrix)};
    else
        return false;
    return true;
}

// A frame's planes are one run of samples each, so the library's rows take each whole.
void semi_planar_to_planar(const raw_layout &raw, const uint8_t *in, uint8_t *out)
{
    const size_t chroma = raw.chroma_size / raw.bpp;
    if (raw.bpp == 1) {
        std::memcpy(out, in, raw.luma_size);
        sorvane_unpack_nv12_chroma_row(out + raw.luma_size, out + raw.luma_size + raw.chroma_size,
                                       in + raw.luma_size, 2 * chroma);
        return;
    }
    const uint16_t *src = reinterpret_cast<const uint16_t *>(in);
    uint16_t *y = reinterpret_cast<uint16_t *>(out);
    const size_t luma = raw.luma_size / 2;
    sorvane_unpack_p010_luma_row(y, src, luma);
    sorvane_unpack_p010_chroma_row(y + luma, y + luma + chroma, src + luma, 2 * chroma);
}

void planar_to_semi_planar(const raw_layout &raw, const uint8_t *in, uint8_t *out)
{
    const size_t chroma = raw.chroma_size / raw.bpp;
    if (raw.bpp == 1) {
        std::memcpy(out, in, raw.luma_size);
        sorvane_pack_nv12_chroma_row(out + raw.luma_size, in + raw.luma_size,
                                     in + raw.luma_size + raw.chroma_size, 2 * chroma);
        return;
    }
    const uint16_t *y = reinterpret_cast<const uint16_t *>(in);
    uint16_t *dst = reinterpret_cast<uint16_t *>(out);
    const size_t luma = raw.luma_size / 2;
    sorvane_pack_p010_luma_row(dst, y, luma);
    sorvane_pack_p010_chroma_row(dst + luma, y + luma, y + luma + chroma, 2 * chroma);
}

bool raw_size_in_range(uint32_t width, uint32_t height)
{
    if (width <= SORVANE_FORMAT_MAX_DIMENSION && height <= SORVANE_FORMAT_MAX_DIMENSION)
        return true;
    sorvane_log_printf(SORVANE_LOG_INFO, "Size %ux%u too large: width and height go up to %u.\n",
                       width, height, SORVANE_FORMAT_MAX_DIMENSION);
    return false;
}

} // namespace cli
