// Option conventions shared by the subcommands.
#ifndef SORVANE_CLI_OPTIONS_H
#define SORVANE_CLI_OPTIONS_H

#include <getopt.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>

#include "sorvane/log.h"
#include "sorvane/sorvane_format_decoder.h"
#include "sorvane/sorvane_format_encoder.h"

namespace cli
{

// Unsigned number, by default with base auto-detection (decimal, 0x hexadecimal, leading 0
// octal).
// False for text that is not entirely a number or exceeds max.
bool parse_unsigned(const char *text, uint64_t max, uint64_t *value, int base = 0);
// An unsigned 32-bit value of the option name; anything else ends the process with a message
// that names both, then the usage text.
uint32_t unsigned_or_usage(const char *name, const char *text, const char *usage);
// Signed number with base auto-detection, within [min, max].
bool parse_signed(const char *text, int64_t min, int64_t max, int64_t *value);
// The processors this process may run on, at least 1: the thread count of a command whose
// output does not depend on it, when -t is not given.
uint32_t available_cores();
// Floating-point number; false for text that is not entirely a finite number.
bool parse_double(const char *text, double *value);
// "WxH"; a zero term is kept, so that the caller reports the size as missing.
bool parse_size(const char *text, uint32_t *width, uint32_t *height);
// parse_size for the -s of a command, after a message that names text when it is no size.
bool size_option(const char *text, uint32_t *width, uint32_t *height);
// A bit rate in bit/s: a decimal number, with a fraction if it has a suffix k, K, M or G
// (thousand, million, billion), rounded to whole bits; false for other text, 0 or more than
// 10^15.
bool parse_bitrate(const char *text, uint64_t *bits);

// Logs the usage text at INFO and ends the process: status 0 for help, 1 otherwise.
[[noreturn]] void exit_with_usage(const char *usage, int status);

// Starts the library without its notes at INFO on the kernels it chose, which it logs only
// then; other messages are not held back.
void start_library_quietly();
// A run under -q: the library starts quietly, and the program's chatter (the timer report at
// the end included) is left out. Failures and warnings are still reported. Called before the
// first codec object is made.
void start_quiet_run();
bool quiet_run();
// Progress lines go only to a terminal, where each overwrites the one before.
bool progress_to_terminal();

// The pixel format named on the command line: the codec's own names, and FFmpeg's for the
// same layouts; SORVANE_FMT_UNKNOWN (after a message that names the value and the formats)
// for any other. matrix may be null.
sorvane_format_format parse_format_name(const std::string &name, const char *matrix);
// The codec's name for a format named in FFmpeg's spelling; any other name as it is.
std::string codec_format_name(const std::string &name);

// The coding settings that encode and test share; the commands differ in the slice height.
// The library's defaults, which the program codes with unless told otherwise.
inline const sorvane_format_encoder_options &encoder_defaults()
{
    static const sorvane_format_encoder_options o = sorvane_format_encoder_options_default();
    return o;
}

struct codec_settings {
    uint32_t slice_height = encoder_defaults().slice_height;
    double rate = SORVANE_FORMAT_ENCODER_DEFAULT_RATE;
    uint32_t threads = encoder_defaults().threads, precinct = encoder_defaults().precinct_samples,
             decomp = encoder_defaults().decomposition_levels, quant = encoder_defaults().q,
             filter = encoder_defaults().filter;
    bool threads_given = false; // -t was on the command line
    bool rate_given = false;    // -r (or encode's -b) was
    // Bits per second that set the budget instead of the rate; 0 when the rate does. -r sets it
    // back to 0, so that the later of -r and a bit rate decides.
    uint64_t bitrate = 0;
    sorvane_encoder_rate_allocation_style style = SORVANE_ENCODER_RATE_ALLOCATION_CBR;
    sorvane_format_encoder_tuning tuning = {SORVANE_FORMAT_ENCODER_TUNE_DEFAULT, false};
};

// Reads the options of encode or test: -h/--help, the codec options -S/--slice_height
// (also --slice-height), -t/--threads, -r/--rate, -Q/--quant, -P/--precinct,
// -D/--decompositions, --filter, --tune and --fixed-slice-budgets, and the command's own, which
// own(letter, optarg) takes; own returns false for a letter it does not know, which ends with the
// usage text.
void parse_codec_command(int argc, char **argv, const std::string &own_letters,
                         std::initializer_list<option> own_options, codec_settings *codec,
                         const char *usage, const std::function<bool(int, const char *)> &own);

// The frame encoder options of the settings for one picture; the frame rate stays 0/0.
sorvane_format_encoder_options encoder_options(const codec_settings &codec,
                                               sorvane_format_format format, uint32_t width,
                                               uint32_t height);

// A frame encoder and a frame decoder, each owned by its scope.
struct encoder_deleter {
    void operator()(sorvane_format_encoder *e) const
    {
        sorvane_format_encoder_free(e);
    }
};
using encoder_ptr = std::unique_ptr<sorvane_format_encoder, encoder_deleter>;

struct decoder_deleter {
    void operator()(sorvane_format_decoder *d) const
    {
        sorvane_format_decoder_free(d);
    }
};
using decoder_ptr = std::unique_ptr<sorvane_format_decoder, decoder_deleter>;

// A frame encoder with the settings' tuning; null when it cannot be made (the library says
// why).
encoder_ptr new_encoder(const codec_settings &codec, const sorvane_format_encoder_options &o);

// False, after a message at level, when a budget of frame_size bytes cannot hold the
// header of a frame coded with o, options the frame encoder took.
bool budget_holds_header(uint64_t frame_size, const sorvane_format_encoder_options &o,
                         sorvane_log_level level);

} // namespace cli

#endif
