#include "sorvane/sorvane_format_decoder.h"

#include <atomic>
#include <cstring>
#include <new>
#include <utility>

#include "frame_convert.h"
#include "frame_header.h"
#include "frame_slices.h"
#include "sorvane/checksum.h"
#include "sorvane/image.h"
#include "sorvane/log.h"
#include "sorvane/memory.h"
#include "sorvane/sorvane_decoder.h"
#include "worker.h"

namespace
{

struct dec_worker {
    sorvane_decoder_t dec;
    sorvane_component components[3]; // of the line decoder and images
    const uint8_t *payload, *payload_end;
    const uint8_t *scanline_meta; // entry of the worker's first slice
    unsigned width, height, start_y, slice_height, real_height;
    unsigned real_width; // of the caller's rows, at most width
    bool halved;         // chroma of even lines only, into rows of half the number
    uint8_t *spare;      // two chroma rows, for the odd lines' chroma that is not given
    uint8_t *dst[3];     // the caller's planes at row 0
    size_t stride[3];
    sorvane_yuv_image img[2];
    unsigned postfilter;
    unsigned damaged;
    unsigned slices;             // of the padded picture
    std::atomic<unsigned> *next; // the next slice nobody has taken, without the post-filter
    // With the post-filter: the slices the worker has yet to put out, first << 32 | end.
    // It takes them from the front; others take the back half.
    std::atomic<uint64_t> run;
    dec_worker *all;
    unsigned count;
    sorvane::decode_convert_t convert;
    sorvane::worker_sync sync;
};

} // namespace

struct sorvane_format_decoder {
    sorvane_format_decoder_options opts;
    std::atomic<unsigned> next_slice;
    unsigned num_components;
    dec_worker *threads;
    unsigned num_threads; // worker records
    unsigned started;     // of them with a thread
    unsigned active;      // of them that decode the current frame
    sorvane::worker_pool pool;
};

namespace
{

void clear_image(sorvane_yuv_image &img)
{
    for (int c = 0; c < 3; c++)
        std::memset(img.components[c], 0, img.strides[c] * img.height);
}

// Verifies and decodes slice k, reporting what is wrong with it unless it is only needed as
// a neighbour. A slice that fails is shown as mid-level samples rather than whatever the
// image held before.
bool decode_slice(dec_worker &w, sorvane_yuv_image &img, unsigned k, bool report = true)
{
    const uint8_t *entry = w.scanline_meta + 8 * static_cast<size_t>(k);
    const uint64_t offset = sorvane_read32_be(entry);
    const uint64_t size = sorvane_read32_be(entry + 4);
    // A slice holds at least its checksum, so a size below 4 is damage like any other.
    const bool whole =
        size >= 4 && offset + size <= static_cast<uint64_t>(w.payload_end - w.payload);
    uint64_t decoded = 0;
    if (!whole) {
        if (report)
            sorvane_log_printf(SORVANE_LOG_ERROR,
                               "[Decoder]: Payload out-of-bounds (corruption?)!\n");
    } else {
        const uint8_t *slice = w.payload + offset;
        const size_t data = static_cast<size_t>(size - 4);
        if (sorvane_read32_be(slice + data) != sorvane_checksum(slice, data)) {
            if (report)
                sorvane_log_printf(SORVANE_LOG_ERROR, "[Decoder]: Checksum mismatch for slice.\n");
        } else {
            const size_t used =
                sorvane_decoder_process_bounded(w.dec, slice, data, img.components, img.strides);
            decoded = used ? used + 4 : 0;
        }
    }
    if (whole && decoded == size)
        return true;
    if (report)
        sorvane_log_printf(SORVANE_LOG_INFO,
                           "[Decoder]: Decoder size differs from header (corruption?)!\n");
    if (decoded == 0)
        clear_image(img);
    return false;
}

// Bytes of a chroma row of the widest picture, at two bytes a sample.
constexpr size_t spare_row = 2 * (SORVANE_FORMAT_MAX_DIMENSION / 2);

// Writes the rows of the slice starting at line first that lie inside the picture.
void output_slice(dec_worker &w, const sorvane_yuv_image &img, unsigned first)
{
    const unsigned lines =
        w.real_height - first < w.slice_height ? w.real_height - first : w.slice_height;
    uint8_t *rows[3];
    if (!w.halved) {
        for (int c = 0; c < 3; c++)
            rows[c] = w.dst[c] ? w.dst[c] + static_cast<size_t>(first) * w.stride[c] : nullptr;
        w.convert(rows, w.stride, img, w.real_width, lines);
        return;
    }
    // Line by line: an odd line's chroma is the encoder's interpolation, and goes unused.
    const size_t spare_stride[3] = {w.stride[0], spare_row, spare_row};
    for (unsigned i = 0; i < lines; i++) {
        const unsigned y = first + i;
        sorvane_yuv_image line = img;
        for (int c = 0; c < 3; c++)
            line.components[c] = reinterpret_cast<int16_t *>(
                reinterpret_cast<uint8_t *>(img.components[c]) + i * img.strides[c]);
        line.luma.data = line.components[0];
        line.cb.data = line.components[1];
        line.cr.data = line.components[2];
        line.height = 1;
        rows[0] = w.dst[0] + static_cast<size_t>(y) * w.stride[0];
        for (int c = 1; c < 3; c++)
            rows[c] = y % 2 ? w.spare + (c - 1) * spare_row
                            : w.dst[c] + static_cast<size_t>(y / 2) * w.stride[c];
        w.convert(rows, y % 2 ? spare_stride : w.stride, line, w.real_width, 1);
    }
}

constexpr uint64_t run_value(unsigned first, unsigned end)
{
    return uint64_t{first} << 32 | end;
}

// Takes slice k from the front of the worker's run, if that is where the run stands; others
// may shorten the run meanwhile.
bool take_front(dec_worker &w, unsigned k)
{
    uint64_t v = w.run.load(std::memory_order_relaxed);
    for (;;) {
        const unsigned first = static_cast<unsigned>(v >> 32), end = static_cast<unsigned>(v);
        if (first != k || first >= end)
            return false;
        if (w.run.compare_exchange_weak(v, run_value(first + 1, end), std::memory_order_relaxed))
            return true;
    }
}

// Moves the back half of the longest run of another worker (all of it when one slice is
// left) into w's run, which is empty; false when no slices are left to take.
bool take_half(dec_worker &w)
{
    for (;;) {
        dec_worker *victim = nullptr;
        uint64_t seen = 0;
        unsigned most = 0;
        for (unsigned j = 0; j < w.count; j++) {
            const uint64_t v = w.all[j].run.load(std::memory_order_relaxed);
            const unsigned first = static_cast<unsigned>(v >> 32), end = static_cast<unsigned>(v);
            if (&w.all[j] != &w && first < end && end - first > most) {
                most = end - first;
                victim = &w.all[j];
                seen = v;
            }
        }
        if (!victim)
            return false;
        const unsigned first = static_cast<unsigned>(seen >> 32), end = static_cast<unsigned>(seen);
        const unsigned middle = first + (end - first) / 2;
        if (victim->run.compare_exchange_strong(seen, run_value(first, middle),
                                                std::memory_order_relaxed)) {
            w.run.store(run_value(middle, end), std::memory_order_relaxed);
            return true;
        }
    }
}

// Puts out the worker's run from its front for as long as the run lasts: each slice is
// filtered on both sides before it is written, so the slice above is decoded first and each
// slice is decoded before the one above it is written. A filter changes only the rows next
// to its boundary and reads none that the other boundary's filter changes, so the rows come
// out the same whoever decodes the slices around them; neighbours outside the run are
// decoded without reports or counts, as their own worker reports them.
void put_out_run(dec_worker &w)
{
    const unsigned sh = w.slice_height;
    unsigned k = static_cast<unsigned>(w.run.load(std::memory_order_relaxed) >> 32);
    if (!take_front(w, k))
        return;
    sorvane_yuv_image *cur = &w.img[0], *other = &w.img[1];
    w.damaged += !decode_slice(w, *cur, k);
    if (k > 0) {
        decode_slice(w, *other, k - 1, false);
        sorvane::filter_slice_boundary(*other, *cur, sh, w.postfilter, false);
    }
    for (;;) {
        bool more = false;
        if ((k + 1) * sh < w.real_height) {
            more = take_front(w, k + 1);
            const bool ok = decode_slice(w, *other, k + 1, more);
            if (more)
                w.damaged += !ok;
            sorvane::filter_slice_boundary(*cur, *other, sh, w.postfilter, false);
        }
        output_slice(w, *cur, k * sh);
        if (!more)
            return;
        std::swap(cur, other);
        k++;
    }
}

void run_worker(dec_worker &w)
{
    w.damaged = 0;
    if (!w.postfilter) {
        // Slices stand alone, so each worker takes the next one free: a worker that starts
        // late or runs on a busy core takes fewer instead of holding up the frame.
        for (unsigned k; (k = w.next->fetch_add(1, std::memory_order_relaxed)) < w.slices;) {
            w.damaged += !decode_slice(w, w.img[0], k);
            output_slice(w, w.img[0], k * w.slice_height);
        }
        return;
    }
    // Each worker puts out its own range, then the back half of whichever run is longest:
    // each run costs the decoding of a slice on either side.
    do
        put_out_run(w);
    while (take_half(w));
}

bool same_geometry(const dec_worker &w, unsigned width, unsigned sh,
                   const sorvane::header_cod1 &cod1)
{
    return w.dec && w.img[0].width == width && w.img[0].height == sh &&
           sorvane_decoder_get_precinct_samples(w.dec) == cod1.precinct_samples &&
           std::memcmp(w.components, cod1.components, sizeof(w.components)) == 0;
}

// Line decoders and slice images follow the frame's geometry, all coding parameters included.
bool configure(dec_worker &w, const sorvane::parsed_header &h, bool halved)
{
    const unsigned width = h.fmt1.width, sh = h.cod1.slice_height;
    w.halved = halved;
    if (halved && !w.spare) {
        // Room for two chroma rows of the widest picture, made once.
        w.spare = static_cast<uint8_t *>(sorvane_malloc(2 * spare_row));
        if (!w.spare)
            return false;
    }
    if (same_geometry(w, width, sh, h.cod1))
        return true;
    sorvane_decoder_free(w.dec);
    w.dec = nullptr;
    const sorvane_component *c = h.cod1.components;
    if (!sorvane_yuv_image_alloc(&w.img[0], width, sh, c[0].decimation, c[1].decimation,
                                 c[2].decimation) ||
        !sorvane_yuv_image_alloc(&w.img[1], width, sh, c[0].decimation, c[1].decimation,
                                 c[2].decimation))
        return false;
    const sorvane_decoder_options o = {h.cod1.precinct_samples};
    w.dec = sorvane_decoder_new(width, sh, c, h.cod1.num_components, &o);
    std::memcpy(w.components, c, sizeof(w.components));
    return w.dec != nullptr;
}

} // namespace

extern "C" {

SORVANE_API bool sorvane_format_decoder_parse_header(sorvane_format_decoder_frame_params *params,
                                                     const uint8_t *buffer, size_t buffer_size)
{
    return params && sorvane::probe_header(buffer, buffer_size, params);
}

SORVANE_API sorvane_format_decoder_options sorvane_format_decoder_options_default(void)
{
    return {SORVANE_FMT_UNKNOWN, 1};
}

SORVANE_API bool sorvane_format_decoder_parse_header_info(sorvane_format_decoder_frame_info *info,
                                                          const uint8_t *buffer, size_t buffer_size)
{
    if (!info)
        return false;
    uint32_t coded[2];
    const bool ok =
        sorvane::probe_header(buffer, buffer_size, &info->params, &info->source_format, coded);
    info->coded_width = coded[0];
    info->coded_height = coded[1];
    return ok;
}

SORVANE_API int sorvane_format_decoder_parse_chroma_siting(const uint8_t *buffer,
                                                           size_t buffer_size)
{
    sorvane_format_decoder_frame_params params;
    unsigned siting = 0;
    if (!sorvane::probe_header(buffer, buffer_size, &params, nullptr, nullptr, &siting))
        return -1;
    return static_cast<int>(siting);
}

SORVANE_API void sorvane_format_decoder_free(sorvane_format_decoder_t dec)
{
    if (!dec)
        return;
    sorvane::stop_all(dec->threads, dec->num_threads);
    for (unsigned i = 0; i < dec->num_threads; i++) {
        dec_worker &w = dec->threads[i];
        sorvane_yuv_image_free(&w.img[0]);
        sorvane_yuv_image_free(&w.img[1]);
        sorvane_decoder_free(w.dec);
        sorvane_free(w.spare);
        w.~dec_worker();
    }
    sorvane_free(dec->threads);
    sorvane_free(dec);
}

SORVANE_API sorvane_format_decoder_t
sorvane_format_decoder_new(const sorvane_format_decoder_options *opts)
{
    sorvane_init();
    if (!opts)
        return nullptr;
    if (!sorvane::decode_conversion(opts->format)) {
        sorvane_log_printf(SORVANE_LOG_ERROR, "[Decoder]: Unknown pixel format.\n");
        return nullptr;
    }
    auto *d =
        static_cast<sorvane_format_decoder *>(sorvane_calloc(1, sizeof(sorvane_format_decoder)));
    if (!d)
        return nullptr;
    new (d) sorvane_format_decoder{};
    d->opts = *opts;
    d->num_components = sorvane_format_to_components(opts->format);
    d->pool.processors = sorvane::processors_available();
    // No frame has more slices than lines, and a worker without slices has nothing to do.
    unsigned count = opts->threads ? opts->threads : 1;
    if (count > SORVANE_FORMAT_MAX_DIMENSION)
        count = SORVANE_FORMAT_MAX_DIMENSION;
    d->threads = static_cast<dec_worker *>(sorvane_calloc(count, sizeof(dec_worker)));
    if (!d->threads) {
        sorvane_free(d);
        return nullptr;
    }
    for (unsigned i = 0; i < count; i++) {
        dec_worker &w = *new (&d->threads[i]) dec_worker{};
        w.convert = sorvane::decode_conversion(opts->format);
    }
    d->num_threads = count;
    return d;
}

SORVANE_API bool sorvane_format_decoder_process_frame_async(sorvane_format_decoder_t dec,
                                                            const uint8_t *encoded_buffer,
                                                            size_t encoded_buffer_size,
                                                            uint8_t *const *components,
                                                            const size_t *component_strides)
{
    sorvane_format_decoder &d = *dec;
    sorvane::parsed_header h;
    if (!encoded_buffer || !sorvane::read_header_strict(encoded_buffer, encoded_buffer_size, &h))
        return false;
    if (!sorvane::is_compatible_conversion(d.opts.format, h.format, h.source_format))
        return false;
    const unsigned sh = h.cod1.slice_height;
    const unsigned padded =
        static_cast<unsigned>((static_cast<uint64_t>(h.fmt1.height) + sh - 1) / sh * sh);
    // As many workers as the frame has slices, and no more than the process has processors:
    // the picture does not depend on how many decode it, and a worker beyond the processors
    // only adds the decoding of neighbours and a turn on a processor. Their threads start
    // when a frame first needs them, so that a large thread count costs nothing on small
    // frames.
    unsigned count = d.num_threads < padded / sh ? d.num_threads : padded / sh;
    if (count > d.pool.processors)
        count = d.pool.processors;
    for (; d.started < count; d.started++) {
        dec_worker &w = d.threads[d.started];
        if (!w.sync.start(d.pool, [&w] { run_worker(w); })) {
            sorvane_log_printf(SORVANE_LOG_ERROR, "[Decoder]: Failed to start a worker thread.\n");
            return false;
        }
    }
    for (unsigned i = 0; i < count; i++) {
        dec_worker &w = d.threads[i];
        const sorvane::slice_range range = sorvane::worker_slices(i, count, padded, sh);
        w.start_y = range.start_y;
        w.height = range.height;
        w.width = h.fmt1.width;
        w.real_width = h.dim1.width;
        w.slice_height = sh;
        w.real_height = h.fmt1.height;
        w.postfilter = h.cod1.postfilter;
        w.slices = padded / sh;
        w.next = &d.next_slice;
        w.run.store(run_value(range.start_y / sh, (range.start_y + range.height) / sh),
                    std::memory_order_relaxed);
        w.all = d.threads;
        w.count = count;
        if (!configure(w, h, sorvane_format_to_vertical_subsample(d.opts.format) != 0))
            return false;
    }
    for (unsigned i = 0; i < count; i++) {
        dec_worker &w = d.threads[i];
        w.payload = h.payload;
        w.payload_end = h.end;
        w.scanline_meta = h.scanline_meta;
        for (unsigned c = 0; c < 3; c++) {
            w.dst[c] = c < d.num_components ? components[c] : nullptr;
            w.stride[c] = c < d.num_components ? component_strides[c] : 0;
        }
    }
    d.next_slice.store(0, std::memory_order_relaxed);
    d.active = count;
    sorvane::post_all(d.pool, d.threads, count);
    return true;
}

SORVANE_API bool sorvane_format_decoder_process_frame_wait(sorvane_format_decoder_t dec)
{
    sorvane::wait_all(dec->pool, dec->threads, dec->active);
    return true;
}

SORVANE_API bool sorvane_format_decoder_process_frame(sorvane_format_decoder_t dec,
                                                      const uint8_t *encoded_buffer,
                                                      size_t encoded_buffer_size,
                                                      uint8_t *const *components,
                                                      const size_t *component_strides)
{
    if (!sorvane_format_decoder_process_frame_async(dec, encoded_buffer, encoded_buffer_size,
                                                    components, component_strides))
        return false;
    return sorvane_format_decoder_process_frame_wait(dec);
}

SORVANE_API unsigned sorvane_format_decoder_damaged_slices(sorvane_format_decoder_t dec)
{
    unsigned total = 0;
    for (unsigned i = 0; i < dec->active; i++)
        total += dec->threads[i].damaged;
    return total;
}
}
