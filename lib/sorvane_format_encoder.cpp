#include "sorvane/sorvane_format_encoder.h"

#include <atomic>
#include <cstring>
#include <new>

#include "frame_convert.h"
#include "frame_header.h"
#include "frame_slices.h"
#include "line_geometry.h"
#include "sorvane/checksum.h"
#include "sorvane/image.h"
#include "sorvane/log.h"
#include "sorvane/memory.h"
#include "worker.h"

namespace
{

// Worker 0 codes straight into the frame; the others code into their own scratch and,
// once the workers before them have published where their data ends, copy it there. The
// frame is thus contiguous without a serial pass over the payload.
struct enc_worker {
    uint8_t *buffer;      // where this worker codes: the frame, or its scratch
    size_t buffer_size;   // the worker's share of the frame's payload
    size_t capacity;      // bytes that may be written at buffer
    uint8_t *scratch;
    size_t scratch_size;
    size_t max_bytes;     // most its slices can code to
    uint8_t *payload;     // the frame's payload
    uint8_t *scanline_offset_buffer;
    enc_worker *previous;
    std::atomic<uint64_t> end; // payload offset after this worker's data, once known
    unsigned width, start_y, height, real_height, slice_height;
    const uint8_t *src[3]; // the caller's planes at row 0
    size_t stride[3];
    sorvane_yuv_image img[2];
    size_t total_encoded;
    bool failed;
    sorvane_encoder_t enc;
    unsigned prefilter;
    sorvane::encode_convert_t convert;
    sorvane::worker_sync sync;
};

} // namespace

struct sorvane_format_encoder {
    enc_worker *threads;
    unsigned num_threads;
    unsigned real_height;
    sorvane_format_encoder_options opts; // height padded to whole slices, filter capped
    sorvane_component components[3];
    unsigned num_components;
    uint8_t *buffer;
    size_t buffer_size;
    sorvane::header_offsets offs;
};

namespace
{

unsigned floor_log2(unsigned v)
{
    return 31 - static_cast<unsigned>(__builtin_clz(v));
}

uint8_t *image_row(const sorvane_yuv_image &img, int c, unsigned y)
{
    return reinterpret_cast<uint8_t *>(img.components[c]) + y * img.strides[c];
}

// Converts the slice starting at line first into img. Rows below the picture repeat its last
// line, so the padding codes cheaply and the same picture always gives the same frame.
void convert_slice(enc_worker &w, unsigned first, sorvane_yuv_image &img)
{
    const unsigned lines =
        w.real_height - first < w.slice_height ? w.real_height - first : w.slice_height;
    const uint8_t *rows[3];
    for (int c = 0; c < 3; c++)
        rows[c] = w.src[c] ? w.src[c] + static_cast<size_t>(first) * w.stride[c] : nullptr;
    w.convert(rows, w.stride, img, w.width, lines);
    for (unsigned y = lines; y < w.slice_height; y++)
        for (int c = 0; c < 3; c++)
            std::memcpy(image_row(img, c, y), image_row(img, c, lines - 1), img.strides[c]);
}

constexpr uint64_t end_unknown = UINT64_MAX;

// Slice offsets are written relative to the worker's data and moved once it is placed.
bool encode_slice(enc_worker &w, const sorvane_yuv_image &img, size_t budget)
{
    uint8_t *out = w.buffer + w.total_encoded;
    // The room left can only fall short of the budget if the size bound were wrong; the
    // slice then fails rather than writing past the scratch.
    const size_t room = w.capacity - w.total_encoded;
    const size_t n = room < 4 ? 0
                              : sorvane_encoder_process(w.enc, out, budget - 4 < room - 4
                                                                         ? budget - 4
                                                                         : room - 4,
                                                        img.components, img.strides);
    if (n == 0) {
        sorvane_log_printf(SORVANE_LOG_ERROR, "[Encoder]: Slice size too small.\n");
        return false;
    }
    sorvane_write32_be(out + n, sorvane_checksum(out, n));
    sorvane_write32_be(w.scanline_offset_buffer, static_cast<uint32_t>(w.total_encoded));
    sorvane_write32_be(w.scanline_offset_buffer + 4, static_cast<uint32_t>(n + 4));
    w.scanline_offset_buffer += 8;
    w.total_encoded += n + 4;
    return true;
}

void code_slices(enc_worker &w);

// Places the worker's data after the previous worker's and publishes where it ends.
void run_worker(enc_worker &w)
{
    code_slices(w);
    uint64_t start = 0;
    if (w.previous) {
        start = w.previous->end.load(std::memory_order_acquire);
        while (start == end_unknown) {
            std::this_thread::yield();
            start = w.previous->end.load(std::memory_order_acquire);
        }
    }
    const uint64_t length = w.failed ? 0 : w.total_encoded;
    w.end.store(start + length, std::memory_order_release);
    if (w.failed)
        return;
    if (w.buffer != w.payload)
        std::memcpy(w.payload + start, w.buffer, length);
    uint8_t *entry = w.scanline_offset_buffer - 8 * (w.height / w.slice_height);
    for (unsigned k = 0; k < w.height / w.slice_height; k++, entry += 8)
        sorvane_write32_be(entry, static_cast<uint32_t>(sorvane_read32_be(entry) + start));
}

void code_slices(enc_worker &w)
{
    w.total_encoded = 0;
    w.failed = false;
    const unsigned sh = w.slice_height;
    const size_t budget = static_cast<size_t>(sh) * w.buffer_size / w.height;
    if (budget < 4) {
        sorvane_log_printf(SORVANE_LOG_ERROR, "[Encoder]: Slice size too small.\n");
        w.failed = true;
        return;
    }
    const unsigned end = w.start_y + w.height;
    if (!w.prefilter) {
        for (unsigned y = w.start_y; y < end && !w.failed; y += sh) {
            convert_slice(w, y, w.img[0]);
            w.failed = !encode_slice(w, w.img[0], budget);
        }
        return;
    }
    // Every boundary is filtered on both sides before either slice is coded, so the slices
    // next to the range are converted too.
    if (w.start_y > 0) {
        convert_slice(w, w.start_y - sh, w.img[1]);
        convert_slice(w, w.start_y, w.img[0]);
        sorvane::filter_slice_boundary(w.img[1], w.img[0], sh, w.prefilter, true);
    } else {
        convert_slice(w, w.start_y, w.img[0]);
    }
    int cur = 0;
    for (unsigned y = w.start_y; y < end && !w.failed; y += sh) {
        if (y + sh < w.real_height) {
            convert_slice(w, y + sh, w.img[1 - cur]);
            sorvane::filter_slice_boundary(w.img[cur], w.img[1 - cur], sh, w.prefilter, true);
        }
        w.failed = !encode_slice(w, w.img[cur], budget);
        cur = 1 - cur;
    }
}

void destroy(sorvane_format_encoder *e)
{
    for (unsigned i = 0; i < e->num_threads; i++) {
        enc_worker &w = e->threads[i];
        w.sync.stop();
        sorvane_yuv_image_free(&w.img[0]);
        sorvane_yuv_image_free(&w.img[1]);
        sorvane_encoder_free(w.enc);
        sorvane_free(w.scratch);
        w.~enc_worker();
    }
    sorvane_free(e->threads);
    sorvane_free(e);
}

} // namespace

extern "C" {

SORVANE_API void sorvane_format_encoder_free(sorvane_format_encoder_t enc)
{
    if (enc)
        destroy(enc);
}

SORVANE_API sorvane_format_encoder_t
sorvane_format_encoder_new(const sorvane_format_encoder_options *opts)
{
    sorvane_init();
    if (!opts)
        return nullptr;
    const unsigned sh = opts->slice_height;
    if (sh == 0 || (sh & (sh - 1))) {
        sorvane_log_printf(SORVANE_LOG_INFO,
                           "[Encoder]: Intra interval must be positive and power-of-two.\n");
        return nullptr;
    }
    const sorvane::encode_convert_t convert = sorvane::encode_conversion(opts->format);
    if (!convert) {
        sorvane_log_printf(SORVANE_LOG_ERROR, "[Encoder]: Unknown pixel format.\n");
        return nullptr;
    }
    // The frame header can only describe these; a frame beyond them could not be read back.
    if (opts->width == 0 || opts->height == 0 || opts->width > SORVANE_FORMAT_MAX_DIMENSION ||
        opts->height > SORVANE_FORMAT_MAX_DIMENSION) {
        sorvane_log_printf(SORVANE_LOG_ERROR, "[Encoder]: Picture size out of range.\n");
        return nullptr;
    }
    if (opts->precinct_samples >= 65536) {
        sorvane_log_printf(SORVANE_LOG_ERROR, "[Encoder]: Precinct samples too high.\n");
        return nullptr;
    }

    auto *e =
        static_cast<sorvane_format_encoder *>(sorvane_calloc(1, sizeof(sorvane_format_encoder)));
    if (!e)
        return nullptr;
    e->opts = *opts;
    e->real_height = opts->height;
    const unsigned padded = (opts->height + sh - 1) / sh * sh;
    e->opts.height = padded;
    const unsigned slices = padded / sh;

    const unsigned max_filter = floor_log2(sh) < 3 ? floor_log2(sh) : 3;
    if (e->opts.filter > max_filter) {
        e->opts.filter = max_filter;
        sorvane_log_printf(SORVANE_LOG_WARN, "Filter value too high, capping to %u.\n", max_filter);
    }
    const unsigned s = sorvane_format_to_subsample(opts->format);
    const unsigned levels = opts->decomposition_levels;
    e->components[0] = {0, levels};
    e->components[1] = e->components[2] = {s, levels >= s ? levels - s : 0};
    e->num_components = sorvane_format_to_components(opts->format);

    // A worker without slices would have no budget to share, so there are at most S.
    unsigned count = opts->threads ? opts->threads : 1;
    if (count > slices)
        count = slices;
    e->threads = static_cast<enc_worker *>(sorvane_calloc(count, sizeof(enc_worker)));
    if (!e->threads) {
        sorvane_free(e);
        return nullptr;
    }
    const sorvane_encoder_options line_opts = {opts->precinct_samples, opts->rate_control, opts->q};
    for (unsigned i = 0; i < count; i++) {
        enc_worker &w = *new (&e->threads[i]) enc_worker{};
        e->num_threads = i + 1;
        const sorvane::slice_range range = sorvane::worker_slices(i, count, padded, sh);
        w.start_y = range.start_y;
        w.height = range.height;
        w.width = opts->width;
        w.real_height = e->real_height;
        w.slice_height = sh;
        w.convert = convert;
        w.prefilter = e->opts.filter;
        w.previous = i ? &e->threads[i - 1] : nullptr;
        w.enc = sorvane_encoder_new(opts->width, sh, e->components, 3, &line_opts);
        if (w.enc)
            w.max_bytes = (4 + sorvane::max_group_bytes(opts->width, sh, e->components, 3,
                                                        opts->precinct_samples)) *
                          (range.height / sh);
        if (!w.enc || !sorvane_yuv_image_alloc(&w.img[0], opts->width, sh, 0, s, s) ||
            !sorvane_yuv_image_alloc(&w.img[1], opts->width, sh, 0, s, s) ||
            !w.sync.start([&w] { run_worker(w); })) {
            destroy(e);
            return nullptr;
        }
    }
    return e;
}

SORVANE_API bool sorvane_format_encoder_process_frame_async(sorvane_format_encoder_t enc,
                                                            const uint8_t *const *components,
                                                            const size_t *strides, uint8_t *buffer,
                                                            size_t buffer_size)
{
    sorvane_format_encoder &e = *enc;
    const unsigned sh = e.opts.slice_height;
    const unsigned slices = e.opts.height / sh;
    const sorvane::header_offsets offs = sorvane::compute_header_offsets(slices);
    if (!buffer || buffer_size <= offs.payload)
        return false;

    sorvane::frame_description d;
    d.format = e.opts.format;
    d.width = e.opts.width;
    d.height = e.real_height;
    d.sample_aspect_ratio = e.opts.sample_aspect_ratio;
    d.frame_rate = e.opts.frame_rate;
    d.precinct_samples = e.opts.precinct_samples;
    d.slice_height = sh;
    d.filter = e.opts.filter;
    std::memcpy(d.components, e.components, sizeof(d.components));
    sorvane::write_header(buffer, offs, d);

    // Slice offsets are 32-bit, so a larger buffer is used only up to what they can address.
    uint64_t region = buffer_size - offs.payload;
    if (region > UINT32_MAX)
        region = UINT32_MAX;
    uint8_t *payload = buffer + offs.payload;
    for (unsigned j = 0; j < e.num_threads; j++) {
        enc_worker &w = e.threads[j];
        const uint64_t start = j * region / e.num_threads;
        const uint64_t end = (j + 1) * region / e.num_threads;
        w.buffer_size = static_cast<size_t>(end - start);
        w.capacity = w.buffer_size < w.max_bytes ? w.buffer_size : w.max_bytes;
        if (j == 0) {
            w.buffer = payload;
        } else {
            // Scratch grows to the largest share seen, so only a first or larger frame
            // allocates.
            if (w.scratch_size < w.capacity) {
                sorvane_free(w.scratch);
                w.scratch_size = 0;
                w.scratch = static_cast<uint8_t *>(sorvane_malloc(w.capacity));
                if (!w.scratch) {
                    sorvane_log_printf(SORVANE_LOG_ERROR, "[Encoder]: Out of memory.\n");
                    return false;
                }
                w.scratch_size = w.capacity;
            }
            w.buffer = w.scratch;
        }
        w.payload = payload;
        w.end.store(end_unknown, std::memory_order_relaxed);
    }
    for (unsigned j = 0; j < e.num_threads; j++) {
        enc_worker &w = e.threads[j];
        w.scanline_offset_buffer = buffer + offs.scanline_offset + 8 * (w.start_y / sh);
        for (unsigned c = 0; c < 3; c++) {
            w.src[c] = c < e.num_components ? components[c] : nullptr;
            w.stride[c] = c < e.num_components ? strides[c] : 0;
        }
    }
    sorvane::post_all(e.threads, e.num_threads);
    e.buffer = buffer;
    e.buffer_size = buffer_size;
    e.offs = offs;
    return true;
}

SORVANE_API size_t sorvane_format_encoder_process_frame_wait(sorvane_format_encoder_t enc)
{
    sorvane_format_encoder &e = *enc;
    bool failed = false;
    for (unsigned j = 0; j < e.num_threads; j++) {
        e.threads[j].sync.wait_idle();
        failed |= e.threads[j].failed;
    }
    if (failed)
        return 0;
    sorvane::write_header_checksum(e.buffer, e.offs);
    return e.threads[e.num_threads - 1].end.load(std::memory_order_relaxed) + e.offs.payload;
}

SORVANE_API size_t sorvane_format_encoder_process_frame(sorvane_format_encoder_t enc,
                                                        const uint8_t *const *components,
                                                        const size_t *strides, uint8_t *buffer,
                                                        size_t buffer_size)
{
    if (!sorvane_format_encoder_process_frame_async(enc, components, strides, buffer, buffer_size))
        return 0;
    return sorvane_format_encoder_process_frame_wait(enc);
}
}
