/*
 * Runs the built-in tests, then codes each image named on the command line and optionally decodes
 * it to report PSNR and save pictures. The main function parses the settings, opens the container
 * if one is wanted and passes it to run_input_image for one image after another. Each image gets
 * its own encoder and, where needed, decoder, while the two timers add up over all images and
 * iterations. A failed frame lets the remaining images go on but makes the exit status 1; an
 * unusable image ends the process at once.
 */
#include <getopt.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "commands.h"
#include "io.h"
#include "options.h"
#include "sorvane/sorvane.h"
#include "test_cases.h"

namespace
{

const char usage[] =
    "sorvane [--iterations] [-S/--slice-height slice height] [-P/--precinct] [--filter] "
    "[-D/--decompositions] [-t/--threads num threads] [-r/--rate rate (0 to 1)] [-o/--SOQ video "
    "output] [-p/--png PNG dump folder] [-h/--help This help] [-Q/--quant quantization factor "
    "(VBR)]\n"
    "\tTuning: [--tune default|psnr|psnr-fast] [--fixed-slice-budgets]\n"
    "\tAlso: [-e/--errorpng error image folder] [--video as -o] [--slice_height as -S] [images]\n";

// An empty string means that output was not asked for: without png_base and error_base nothing is
// decoded, and without video_out no container is written.
struct settings {
    std::string png_base, error_base, video_out;
    std::vector<std::string> input_frames;
    cli::codec_settings codec = {.slice_height = 1};
    uint32_t iterations = 1;
};

// Static storage keeps the addresses handed to sorvane_timer_register valid until the process
// ends.
sorvane_timer_counter encoder_timer = {"encoder_process", 0, 0, false};
sorvane_timer_counter decoder_timer = {"decoder_process", 0, 0, false};

// Runs call and adds its duration in nanoseconds to counter. Registration waits for the first use,
// so a run that never decodes does not register the decoder's timer.
template <typename F> void timed(sorvane_timer_counter &counter, F call)
{
    if (!counter.registered)
        sorvane_timer_register(&counter);
    counter.call_cnt++;
    const int64_t start = sorvane_timer_get_nsec();
    call();
    counter.total += sorvane_timer_get_nsec() - start;
}

settings parse_input(int argc, char **argv)
{
    settings s;
    // The callback takes this command's own options and returns false for any other, which tells
    // the parser that the option was not handled here.
    cli::parse_codec_command(argc, argv, "p:o:e:",
                             {
                                 {"png", required_argument, nullptr, 'p'},
                                 {"iterations", required_argument, nullptr, 'I'},
                                 {"video", required_argument, nullptr, 'o'},
                                 {"errorpng", required_argument, nullptr, 'e'},
                             },
                             &s.codec, usage, [&](int c, const char *arg) {
                                 switch (c) {
                                 case 'p':
                                     s.png_base = arg;
                                     return true;
                                 // 'I' is only the value returned for --iterations; it is missing
                                 // from the short option string, so there is no -I.
                                 case 'I':
                                     s.iterations =
                                         cli::unsigned_or_usage("--iterations", arg, usage);
                                     return true;
                                 case 'o':
                                     s.video_out = arg;
                                     return true;
                                 case 'e':
                                     s.error_base = arg;
                                     return true;
                                 default:
                                     return false;
                                 }
                             });
    // Every report, picture and record comes from a coded frame.
    if (s.iterations == 0) {
        sorvane_log_printf(SORVANE_LOG_ERROR, "Iterations must be at least 1.\n");
        cli::exit_with_usage(usage, 1);
    }
    if (optind >= argc) {
        sorvane_log_printf(SORVANE_LOG_ERROR, "No input frames!\n");
        cli::exit_with_usage(usage, 1);
    }
    for (int i = optind; i < argc; i++)
        s.input_frames.push_back(argv[i]);
    return s;
}

// The file name after the last slash or backslash, without its extension, in folder.
std::string output_stem(const std::string &folder, const std::string &path)
{
    // Both separators count, so a path written with backslashes also loses its folders.
    const size_t cut = path.find_last_of("/\\");
    std::string name = folder + "/" + (cut == std::string::npos ? path : path.substr(cut + 1));
    const size_t dot = name.find_last_of('.');
    const size_t slash = name.find_last_of('/');
    // Only a dot after the last slash starts an extension. Folder "out" with "in/shot.v2.png"
    // gives "out/shot.v2", while "out.d" with "shot" stays "out.d/shot" because its dot belongs to
    // the folder.
    if (dot != std::string::npos && dot > slash)
        name.erase(dot);
    return name;
}

// message is a format string with at most one %s for arg; without one the extra argument is
// ignored. std::exit does not run the destructors of the callers' locals, but it flushes open C
// streams.
[[noreturn]] void fail(const char *message, const std::string &arg = {})
{
    sorvane_log_printf(SORVANE_LOG_ERROR, message, arg.c_str());
    std::exit(1);
}

// Frees the pixels on every return path. The base starts zeroed, so the destructor sees defined
// fields even if nothing was loaded, and copying is barred because two copies would free the same
// pixels.
struct rgb_image : sorvane_rgb_image {
    rgb_image() : sorvane_rgb_image{} {}
    ~rgb_image()
    {
        sorvane_rgb_image_free(this);
    }
    rgb_image(const rgb_image &) = delete;
    rgb_image &operator=(const rgb_image &) = delete;
};

// Encodes, and with a PNG or error folder decodes, one image; false (after a message) when
// its frame could not be coded or decoded, in which case nothing is written from it, or when
// the container write failed. Unusable images end the process.
bool run_input_image(const settings &s, const std::string &path, FILE *video_file)
{
    rgb_image in, out;
    if (!sorvane_rgb_image_load(path.c_str(), &in))
        fail("Failed to load image: %s.\n", path);
    if (!sorvane_rgb_image_alloc(&out, in.width, in.height))
        fail("Failed to allocate buffers.\n");

    const sorvane_format_encoder_options eo =
        cli::encoder_options(s.codec, SORVANE_FMT_X2B10G10R10, static_cast<uint32_t>(in.width),
                             static_cast<uint32_t>(in.height));
    // The options hold this image's width and height, so an encoder cannot be shared between
    // images of different sizes.
    const cli::encoder_ptr enc = cli::new_encoder(s.codec, eo);
    if (!enc)
        fail("Failed to allocate encoder.\n");
    const sorvane_format_decoder_options dopts = {SORVANE_FMT_X2B10G10R10, s.codec.threads};
    const cli::decoder_ptr dec(sorvane_format_decoder_new(&dopts));
    if (!dec)
        fail("Failed to allocate decoder.\n");

    const bool decoding = !s.png_base.empty() || !s.error_base.empty();
    const double rate = s.codec.rate;
    // The budget in bytes is the rate's share of three components at the source's own depth.
    // 1920x1080 at 10 bits and rate 0.5 gives 2073600 * 0.5 * 3 * 10 / 8 = 3888000.
    const double target = static_cast<double>(in.width * in.height) * rate * 3 * in.bits * 0.125;
    // Container records carry the budget as a 32-bit length.
    if (!(target >= 1) || target >= 4294967296.0)
        fail("Rate out of range for %s.\n", path);
    // The negated comparison above also rejects NaN, so the value converted here lies from 1 to
    // below 2^32; its fraction is dropped.
    const size_t target_size = static_cast<size_t>(target);
    // Unlike fail, this gives up on the one image only, before the buffer is allocated.
    if (!cli::budget_holds_header(target_size, eo, SORVANE_LOG_ERROR))
        return false;
    // Zero-filled because the whole budget, not just the encoded bytes, goes to the decoder and
    // the container.
    std::vector<uint8_t> image_buffer(target_size, 0);

    size_t encoded = 0;
    const uint8_t *planes[1] = {reinterpret_cast<const uint8_t *>(in.rgb)};
    const size_t in_strides[1] = {in.stride};
    // Each pass codes the same picture into the same buffer, so more iterations only add timing
    // samples. A size of zero means failure and ends the loop; i == 0 lets the first pass start
    // while encoded is still zero.
    for (uint32_t i = 0; i < s.iterations && (i == 0 || encoded); i++)
        timed(encoder_timer, [&] {
            encoded = sorvane_format_encoder_process_frame(enc.get(), planes, in_strides,
                                                           image_buffer.data(), target_size);
        });
    if (!encoded) {
        sorvane_log_printf(SORVANE_LOG_ERROR, "Failed to encode %s.\n", path.c_str());
        return false;
    }

    // Truncated for the file names: rate 0.125 gives 12, so shot.png at slice height 16 is saved
    // as shot_16_12.png.
    const unsigned percent = static_cast<unsigned>(100 * rate);
    if (decoding) {
        uint8_t *outs[1] = {reinterpret_cast<uint8_t *>(out.rgb)};
        const size_t out_strides[1] = {out.stride};
        bool decoded = false;
        for (uint32_t i = 0; i < s.iterations && (i == 0 || decoded); i++)
            timed(decoder_timer, [&] {
                decoded = sorvane_format_decoder_process_frame(dec.get(), image_buffer.data(),
                                                               target_size, outs, out_strides);
            });
        if (!decoded) {
            sorvane_log_printf(SORVANE_LOG_ERROR, "Failed to decode %s.\n", path.c_str());
            return false;
        }
        // The last percentage relates the payload to the uncompressed size, not to the budget:
        // 1944000 bytes of a 3888000 byte budget at rate 0.5 print as 25 %.
        sorvane_log_printf(SORVANE_LOG_INFO,
                           "\n==== Rate: %4.1f %% == Slice height: %2u == Target size: %u == "
                           "Payload size: %u (%.2f %%) ====\n",
                           100 * rate, eo.slice_height, static_cast<unsigned>(target_size),
                           static_cast<unsigned>(encoded),
                           static_cast<double>(encoded) * 100 * rate / target_size);
        if (!s.png_base.empty()) {
            char name[4096];
            std::snprintf(name, sizeof(name), "%s_%02u_%02u.png",
                          output_stem(s.png_base, path).c_str(), eo.slice_height, percent);
            sorvane_log_printf(SORVANE_LOG_INFO, "Saving image to %s.\n", name);
            // The allocation was given only the dimensions, so the depth to save with comes from
            // the source.
            out.bits = in.bits;
            if (!sorvane_rgb_image_save(name, &out))
                sorvane_log_printf(SORVANE_LOG_ERROR, "Failed to save image to %s.\n", name);
        }
        if (!s.error_base.empty()) {
            char name[4096];
            std::snprintf(name, sizeof(name), "%s_%02u_%02u_error.png",
                          output_stem(s.error_base, path).c_str(), eo.slice_height, percent);
            sorvane_log_printf(SORVANE_LOG_INFO, "Saving error image to %s.\n", name);
            rgb_image err;
            if (sorvane_rgb_image_compute_error_image(&err, &out, &in) &&
                !sorvane_rgb_image_save(name, &err))
                sorvane_log_printf(SORVANE_LOG_ERROR, "Failed to save image to %s.\n", name);
        }
        sorvane_rgb_psnr psnr;
        if (sorvane_rgb_image_psnr(&psnr, &out, &in, in.bits))
            sorvane_log_printf(SORVANE_LOG_INFO, "PSNR (dB) || R: %.1f, G: %.1f, B: %.1f\n", psnr.r,
                               psnr.g, psnr.b);
    }
    sorvane_log_printf(SORVANE_LOG_INFO,
                       "========================================================\n\n");
    if (!video_file)
        return true;
    // A record is a big-endian length followed by that many bytes. The length is the full budget,
    // not the payload size: 3888000 is stored as 00 3B 53 80.
    uint8_t length[4];
    sorvane_write32_be(length, static_cast<uint32_t>(target_size));
    if (cli::write_all(video_file, length, 4) &&
        cli::write_all(video_file, image_buffer.data(), target_size))
        return true;
    sorvane_log_printf(SORVANE_LOG_ERROR, "Failed to write! (Disk full?)\n");
    return false;
}

} // namespace

int test_main(int argc, char **argv)
{
    // Comes before option parsing, so the tests are started even when the arguments lead to the
    // usage text.
    tests_run_all();
    const settings s = parse_input(argc, argv);
    // Stays empty without -o; run_input_image then gets a null pointer and writes no record.
    cli::file video;
    bool failed = false;
    if (!s.video_out.empty()) {
        video = cli::file(std::fopen(s.video_out.c_str(), "wb"));
        if (!video) {
            sorvane_log_printf(SORVANE_LOG_ERROR, "Failed to open file.\n");
        } else if (!cli::write_all(video.get(), "SOQ1", 4)) {
            sorvane_log_printf(SORVANE_LOG_ERROR, "Failed to write! (Disk full?)\n");
            failed = true;
        }
    }
    // The |= operator does not short-circuit, so the images after a failed one are still
    // processed.
    for (const std::string &path : s.input_frames)
        failed |= !run_input_image(s, path, video.get());
    // Closed explicitly because buffered data may reach the disk only now, and a destructor could
    // not pass a late write error on to the exit status.
    if (video && !video.close()) {
        sorvane_log_printf(SORVANE_LOG_ERROR, "Failed to write! (Disk full?)\n");
        failed = true;
    }
    return failed ? 1 : 0;
}
