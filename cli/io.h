// Files, standard streams and the raw planar layout shared by the video subcommands.
#ifndef SORVANE_CLI_IO_H
#define SORVANE_CLI_IO_H

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "sorvane/sorvane_format_common.h"

namespace cli
{

// "-" is standard input or output; such streams are never closed.
FILE *open_input(const std::string &path);
FILE *open_output(const std::string &path);
// Closes a file (not a standard stream); false when buffered data could not be written.
bool close_stream(FILE *f);

// A stream from open_input or open_output, closed as close_stream does when its owner ends.
class file
{
  public:
    file() = default;
    explicit file(FILE *f) : f_(f) {}
    ~file()
    {
        close_stream(f_);
    }
    file(file &&other) noexcept : f_(std::exchange(other.f_, nullptr)) {}
    file &operator=(file &&other) noexcept
    {
        if (this != &other) {
            close_stream(f_);
            f_ = std::exchange(other.f_, nullptr);
        }
        return *this;
    }
    FILE *get() const
    {
        return f_;
    }
    explicit operator bool() const
    {
        return f_ != nullptr;
    }
    // Closes it now; false when buffered data could not be written.
    bool close()
    {
        return close_stream(std::exchange(f_, nullptr));
    }

  private:
    FILE *f_ = nullptr;
};

// open_input and open_output as owned files; empty after "Failed to open input file %s.\n"
// or "Failed to open output file %s.\n".
file open_input_file(const std::string &path);
file open_output_file(const std::string &path);

// Reads until n bytes or the end of input; the count read.
size_t read_full(FILE *f, void *data, size_t n);
bool write_all(FILE *f, const void *data, size_t n);

// The first bytes of an input, read to tell raw video from y4m, which belong to its data and
// are handed back before the rest of it.
class first_bytes
{
  public:
    explicit first_bytes(std::string bytes = {}) : bytes_(std::move(bytes)) {}
    // Copies up to n of the bytes not yet handed back into data; the count.
    size_t take(void *data, size_t n);
    // The count not yet handed back.
    size_t left() const
    {
        return bytes_.size() - taken_;
    }

  private:
    std::string bytes_;
    size_t taken_ = 0;
};

// How much of a mapped input done with stays mapped while threads code it on a machine
// with that many processors. With one to spare, the reader's thread gives pages back as
// they are done with (none kept). With every processor coding, that thread's time would be
// lost to all workers waiting at a frame's end for the one it displaced: a sixteenth of the
// machine's memory, at most 4 GiB, so that most inputs are given back only at the end.
size_t mapped_input_kept(unsigned threads, unsigned processors);

// Reads whole frames as read_full does, from a stream nothing has been read from yet but
// first, the start of the data, which it hands back first. A regular file is mapped, so
// that frames are coded straight out of the page cache without a copy; what the mapping
// cannot serve (data added after the start, frames at an odd offset) several threads copy
// in parts at once, as one thread copying frames in limits coding on many cores. Other
// inputs are read through the stream.
class frame_reader
{
  public:
    // keep_mapped: how many bytes of a mapped input that nothing reads any more stay
    // mapped before the oldest of them are given back.
    explicit frame_reader(FILE *f, std::string first = {}, size_t keep_mapped = 0);
    ~frame_reader();
    frame_reader(const frame_reader &) = delete;
    frame_reader &operator=(const frame_reader &) = delete;

    // Reads until n bytes or the end of input; the count read.
    size_t read(void *data, size_t n);
    // The next n bytes where they lie in the mapped file, taken from the input, when they
    // lie in it whole at an offset of a multiple of align bytes; otherwise null, and nothing
    // is taken. They stay valid as long as the reader.
    const uint8_t *take_mapped(size_t n, size_t align);
    // The bytes from here to the end of the input where they lie whole in the mapped file,
    // and their count; null when the input is not mapped, has grown or shrunk since it was,
    // or a read failed. Nothing is taken.
    const uint8_t *peek_mapped(size_t *n) const;
    // Maps in, on the calling thread, the pages of bytes that take_mapped gave. Many workers
    // faulting in the pages of one small frame at once wait on each other far longer than
    // one thread takes to map them ahead. Bytes outside the mapping are left alone.
    void make_mapped_pages(const uint8_t *data, size_t n) const;
    // Has a thread of the reader's map in the pages of bytes that take_mapped gave while the
    // caller goes on: with a processor to spare, the workers then find a frame's pages
    // mapped instead of faulting them in. An ask not yet begun gives way to a newer one;
    // bytes outside the mapping are left alone.
    void map_ahead(const uint8_t *data, size_t n);
    // Says that nothing reads the mapped file up to the end of bytes that take_mapped gave
    // any more. Once more than keep_mapped bytes are done with, the pages of the oldest are
    // given back, so that a long input does not pile up page tables: by a thread of the
    // reader's, as taking down the page tables of a large part holds a thread for
    // milliseconds; a few MiB at a time, as each time interrupts the workers' processors.
    // What is left at the end, the destructor gives back with several threads at once.
    // Bytes outside the mapping are left alone.
    void release_mapped(const uint8_t *data, size_t n);
    // A read failed (not the end of the input).
    bool failed() const;
    // A read ended before the size the file had at the start: someone cut it short while it
    // was read.
    bool cut() const
    {
        return cut_;
    }

  private:
    struct part {
        uint8_t *data = nullptr;
        size_t size = 0, got = 0;
        uint64_t offset = 0;
        bool error = false;
    };
    size_t read_file(uint8_t *data, size_t n);
    static void read_part(int fd, part &p);
    void start_helpers();
    void helper(unsigned k);
    // The reader's thread: maps in what map_ahead asks for and gives back what
    // release_mapped does. Started at the first ask; false when it could not be.
    bool start_pager();
    void run_pager();
    // Whether [data, data + n) lies in the mapping.
    bool in_mapping(const uint8_t *data, size_t n) const;

    FILE *file_;
    first_bytes first_;
    int fd_ = -1;                  // a regular file read by position, or -1
    uint64_t offset_ = 0;          // of the next frame in it
    uint64_t start_size_ = 0;      // its size at the start
    bool cut_ = false;             // a read ended short of start_size_
    const uint8_t *map_ = nullptr; // the file as it was at the start, or null
    size_t map_size_ = 0;
    size_t keep_mapped_;
    size_t asked_ = 0;               // the mapping's pages before this are to be given back
    size_t given_ = 0;               // and before this were, by the reader's thread or the caller
    const uint8_t *ahead_ = nullptr; // to be mapped in, ahead_size_ bytes
    size_t ahead_size_ = 0;
    bool no_pager_ = false;
    std::thread pager_;
    std::condition_variable pager_cond_;
    bool error_ = false;
    std::vector<part> parts_;
    std::vector<std::thread> helpers_; // part k + 1 is helper k's
    std::mutex lock_;
    std::condition_variable cond_;
    uint64_t round_ = 0; // frames handed to the helpers
    unsigned pending_ = 0;
    bool stop_ = false;
    bool started_ = false;
};

// Memory for whole frames that only grows. Blocks from 2 MiB up are mapped on 2 MiB
// boundaries and asked for in huge pages, so that the first frames fault in a few pages
// instead of thousands and giving them back at the end is as quick; smaller ones come from
// the heap. A buffer that is filled whole (written_whole) has its pages made when it is
// mapped, by the thread that asks for it: many workers faulting in the same huge pages at
// once stall each other for far longer than one thread making them.
class frame_buffer
{
  public:
    frame_buffer() = default;
    explicit frame_buffer(bool written_whole) : written_whole_(written_whole) {}
    ~frame_buffer();
    frame_buffer(const frame_buffer &) = delete;
    frame_buffer &operator=(const frame_buffer &) = delete;

    // Holds at least n bytes, the first keep of them kept; false when memory runs out, with
    // the buffer as it was.
    bool reserve(size_t n, size_t keep = 0);
    // Makes the pages of the n bytes from at, a part about to be written by many threads at
    // once, as a buffer written whole has them made; only a hint.
    void make_pages(size_t at, size_t n) const;
    uint8_t *data() const
    {
        return data_;
    }
    size_t capacity() const
    {
        return capacity_;
    }

  private:
    uint8_t *data_ = nullptr;
    size_t capacity_ = 0;
    size_t mapped_ = 0; // bytes mapped for data_, or 0 when it is from the heap
    bool written_whole_ = false;
};

// Reads up to n bytes into buf from offset at, as read_full does, but grows buf only as far as
// the input fills it: a size named on the command line costs memory only for data that is
// there. The count read; throws std::bad_alloc when memory runs out.
size_t read_growing(FILE *f, std::vector<uint8_t> &buf, size_t at, size_t n);

// Flushes standard output; false after a message when the printed results did not all get out.
bool results_written();

// A file of one record per frame: CSV under a header line of the field names, or JSON Lines
// with the names as keys when its name ends in ".jsonl". The first field is the frame number;
// each other field prints with its own number of decimals (0: a whole number). A value that is
// not a finite number is an empty CSV field or a JSON null; in CSV an infinite one reads inf.
class stats_file
{
  public:
    struct field {
        const char *name;
        int decimals;
    };
    static constexpr size_t max_fields = 8;

    // Opens path ("-": standard output) and writes the CSV header; false after a message.
    bool open(const std::string &path, std::initializer_list<field> fields);
    // One record: frame, then the value of each field after it, in order.
    void record(uint64_t frame, std::initializer_list<double> values);
    // Closes it; false after a message when a record could not be written.
    bool close();

  private:
    file f_;
    field fields_[max_fields] = {};
    size_t count_ = 0;
    bool json_ = false, failed_ = false;
};

// A raw frame: planes back to back, luma (or G) first, 2-byte samples little-endian. A 4:2:2
// chroma line holds ceil(width / 2) samples, as in the files FFmpeg writes.
// A 4:2:0 chroma plane has ceil(height / 2) lines.
struct raw_layout {
    unsigned bpp = 0, subsample = 0, vertical_subsample = 0;
    size_t chroma_lines = 0;
    size_t luma_stride = 0, chroma_stride = 0;
    size_t luma_size = 0, chroma_size = 0, frame_size = 0;
};

// Semi-planar 4:2:0 raw video, as cameras and FFmpeg's "nv12" and "p010le" store it: the luma
// plane, then one plane of Cb and Cr interleaved, in the bytes of the planar 4:2:0 frame of
// the same depth; P010 holds its 10 bits in the high bits of 16-bit words.
struct semi_planar {
    sorvane_format_format planar; // the planar layout of the same samples
};

// The layout a name says ("nv12" or "p010le"), with the matrix as sorvane_format_parse takes
// it; false for any other name.
bool semi_planar_of(const char *name, const char *matrix, semi_planar *out);

// One semi-planar frame into the planar frame of raw's layout (NV12 for 8-bit samples, P010
// for 16-bit ones), which has the same size, and back.
void semi_planar_to_planar(const raw_layout &raw, const uint8_t *in, uint8_t *out);
void planar_to_semi_planar(const raw_layout &raw, const uint8_t *in, uint8_t *out);

// False for a format without a planar layout or a size that does not fit in memory.
bool raw_layout_of(sorvane_format_format format, uint32_t width, uint32_t height,
                   raw_layout *layout);

// The sizes the frame layer can code; false after a message for a size beyond them.
bool raw_size_in_range(uint32_t width, uint32_t height);

} // namespace cli

#endif
