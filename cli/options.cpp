/*
 * Turns command-line text into checked numbers, sizes, rates and pixel formats, and carries the
 * codec settings on to the frame encoder. The parse functions return false for bad text and leave
 * their outputs untouched then, while the helpers that take a usage text end the process.
 * parse_codec_command fills a codec_settings, encoder_options copies it into the library's options
 * for one picture, and new_encoder applies the tuning, which those options do not carry. The quiet
 * flag links start_quiet_run to quiet_run.
 */
#include "options.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "sorvane/log.h"
#include "sorvane/sorvane_common.h"
#include "sorvane/sorvane_format_common.h"

namespace cli
{

bool parse_unsigned(const char *text, uint64_t max, uint64_t *value, int base)
{
    // strtoull itself accepts a sign: "-1" would come back as 2^64 - 1 with no error, so signs are
    // refused beforehand.
    if (!text || !*text || *text == '-' || *text == '+' || *text == ' ')
        return false;
    // Overflow is reported through errno, which a successful call leaves as it was; a stale value
    // would reject a good number.
    errno = 0;
    char *end = nullptr;
    const unsigned long long v = std::strtoull(text, &end, base);
    // end stops at the first character that is not part of the number, so "12x" fails here, and so
    // does text without a digit, where end stays at the start.
    if (errno || *end || v > max)
        return false;
    *value = v;
    return true;
}

uint32_t unsigned_or_usage(const char *name, const char *text, const char *usage)
{
    uint64_t v;
    if (!parse_unsigned(text, UINT32_MAX, &v)) {
        sorvane_log_printf(SORVANE_LOG_ERROR, "Invalid value for %s: \"%s\" (0 to %u).\n", name,
                           text, UINT32_MAX);
        // Does not return, so the unset v is never read.
        exit_with_usage(usage, 1);
    }
    return static_cast<uint32_t>(v);
}

bool parse_signed(const char *text, int64_t min, int64_t max, int64_t *value)
{
    // Unlike in parse_unsigned, a sign is let through to the conversion.
    if (!text || !*text || *text == ' ')
        return false;
    errno = 0;
    char *end = nullptr;
    const long long v = std::strtoll(text, &end, 0);
    if (errno || *end || v < min || v > max)
        return false;
    *value = v;
    return true;
}

bool parse_double(const char *text, double *value)
{
    if (!text || !*text)
        return false;
    errno = 0;
    char *end = nullptr;
    const double v = std::strtod(text, &end);
    // strtod reads "inf" and "nan" as numbers, hence the separate test for a finite value.
    if (errno || *end || !std::isfinite(v))
        return false;
    *value = v;
    return true;
}

bool parse_size(const char *text, uint32_t *width, uint32_t *height)
{
    unsigned w = 0, h = 0;
    char tail = 0;
    // The %c converts only if something follows the height, so a count of exactly 2 means both
    // numbers and no tail: "1920x" gives 1 and "1920x1080p" gives 3.
    if (!text || std::sscanf(text, "%ux%u%c", &w, &h, &tail) != 2)
        return false;
    *width = w;
    *height = h;
    return true;
}

bool size_option(const char *text, uint32_t *width, uint32_t *height)
{
    if (parse_size(text, width, height))
        return true;
    sorvane_log_printf(SORVANE_LOG_ERROR,
                       "Bad size %s: give it as WIDTHxHEIGHT, such as 1920x1080.\n", text);
    return false;
}

// Works in integers throughout, so no binary rounding enters. "2.5M" gives whole 2, fraction 5,
// scale 10 and unit 1000000, hence 2000000 + (5000000 + 5) / 10 = 2500000. text must not be null.
bool parse_bitrate(const char *text, uint64_t *bits)
{
    // Testing whole against this after each digit keeps the next whole * 10 far below the 64-bit
    // limit, however long the text is.
    constexpr uint64_t most = 1000000000000000;
    const char *p = text;
    uint64_t whole = 0, fraction = 0, scale = 1;
    bool digits = false;
    for (; *p >= '0' && *p <= '9'; p++, digits = true) {
        whole = whole * 10 + static_cast<uint64_t>(*p - '0');
        if (whole > most)
            return false;
    }
    if (*p == '.') {
        // Nine places reach whole bits at the largest suffix.
        for (p++; *p >= '0' && *p <= '9'; p++, digits = true) {
            // A tenth decimal place is refused, not dropped; the bound on scale also keeps
            // fraction * unit below 10^18.
            if (scale == 1000000000)
                return false;
            fraction = fraction * 10 + static_cast<uint64_t>(*p - '0');
            scale *= 10;
        }
    }
    uint64_t unit = 1;
    switch (*p) {
    case 'k':
    case 'K':
        unit = 1000;
        break;
    case 'M':
        unit = 1000000;
        break;
    case 'G':
        unit = 1000000000;
        break;
    }
    // An unknown suffix leaves p where it is, and the test for the end of the text then rejects
    // it.
    if (unit > 1)
        p++;
    // Dividing the limit avoids an overflow in whole * unit: with G, whole may be at most 1000000.
    if (!digits || *p || whole > most / unit)
        return false;
    // Exact: fraction < scale <= 10^9 and unit <= 10^9.
    const uint64_t value = whole * unit + (fraction * unit + scale / 2) / scale;
    // Rounding can still give 0, as "0.0001k" does, and a fraction can push a whole part at the
    // limit past it, as in "1000000.5G".
    if (value == 0 || value > most)
        return false;
    *bits = value;
    return true;
}

void exit_with_usage(const char *usage, int status)
{
    // One message per line, so that every line carries the log prefix.
    for (const char *line = usage; *line;) {
        // A last line without a newline runs to the end of the string, so n is at least 1 and the
        // loop always advances.
        const char *end = std::strchr(line, '\n');
        const int n = end ? static_cast<int>(end - line + 1) : static_cast<int>(std::strlen(line));
        // The text goes in as an argument, so a percent sign in it is printed as it stands.
        sorvane_log_printf(SORVANE_LOG_INFO, "%.*s", n, line);
        line += n;
    }
    // Destructors of the callers' local objects do not run; static objects are destroyed and stdio
    // streams flushed.
    std::exit(status);
}

namespace
{

// Set by start_quiet_run and never cleared, so a run stays quiet to its end.
bool quiet = false;

// The formats the program names, each with FFmpeg's name for the same planar layout (its
// 2-byte samples are little-endian, as in raw files here).
struct format_spelling {
    const char *codec, *ffmpeg;
};
// Searched by the ffmpeg column to translate a name; the codec column, in this order, is also the
// list in the message for an unknown format.
const format_spelling format_spellings[] = {
    {"yuv444p", "yuv444p"},       {"yuv422p", "yuv422p"},
    {"yuv444p10", "yuv444p10le"}, {"yuv422p10", "yuv422p10le"},
    {"yuv444p12", "yuv444p12le"}, {"yuv422p12", "yuv422p12le"},
    {"yuv420p", "yuv420p"},       {"yuv420p10", "yuv420p10le"},
    {"yuv420p12", "yuv420p12le"}, {"gbrp", "gbrp"},
    {"gbrp10", "gbrp10le"},
};

} // namespace

void start_library_quietly()
{
    // The level has to be raised before sorvane_init, which logs the kernels. Afterwards it
    // becomes DEBUG, whatever it was before the call.
    sorvane_log_set_log_level(SORVANE_LOG_WARN);
    sorvane_init();
    sorvane_log_set_log_level(SORVANE_LOG_DEBUG);
}

void start_quiet_run()
{
    quiet = true;
    start_library_quietly();
}

bool quiet_run()
{
    return quiet;
}

bool progress_to_terminal()
{
    // Asked once, at the first call; redirecting standard error later does not change the answer.
    static const bool terminal = isatty(STDERR_FILENO) == 1;
    return terminal;
}

std::string codec_format_name(const std::string &name)
{
    // A name already in the codec's spelling comes out unchanged, so translating twice does no
    // harm: "yuv422p10le" becomes "yuv422p10" and stays that.
    for (const format_spelling &f : format_spellings)
        if (name == f.ffmpeg)
            return f.codec;
    return name;
}

sorvane_format_format parse_format_name(const std::string &name, const char *matrix)
{
    const sorvane_format_format format =
        sorvane_format_parse(codec_format_name(name).c_str(), matrix);
    if (format != SORVANE_FMT_UNKNOWN)
        return format;
    std::string known;
    for (const format_spelling &f : format_spellings)
        known += std::string(known.empty() ? "" : " ") + f.codec;
    sorvane_log_printf(SORVANE_LOG_ERROR,
                       "Unknown pixel format %s; the formats are %s, also by FFmpeg's names (such "
                       "as yuv422p10le).\n",
                       name.c_str(), known.c_str());
    return format;
}

uint32_t available_cores()
{
    // The affinity mask respects limits such as taskset. If it cannot be read, the hardware count
    // serves, raised to 1 because the standard lets it be 0.
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof(set), &set) == 0 && CPU_COUNT(&set) > 0)
        return static_cast<uint32_t>(CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
}

// The switch takes its own letters first, so own sees just the remaining ones, including the '?'
// that getopt_long returns for an unknown option or a missing argument. On return optind is the
// index of the first operand.
void parse_codec_command(int argc, char **argv, const std::string &own_letters,
                         std::initializer_list<option> own_options, codec_settings *codec,
                         const char *usage, const std::function<bool(int, const char *)> &own)
{
    // F, U and B are absent here, which leaves --filter, --tune and --fixed-slice-budgets without
    // a short form unless own_letters adds one.
    const std::string letters = "hS:t:r:Q:P:D:" + own_letters;
    std::vector<option> options = {
        {"help", no_argument, nullptr, 'h'},
        {"slice_height", required_argument, nullptr, 'S'},
        {"slice-height", required_argument, nullptr, 'S'},
        {"threads", required_argument, nullptr, 't'},
        {"rate", required_argument, nullptr, 'r'},
        {"quant", required_argument, nullptr, 'Q'},
        {"precinct", required_argument, nullptr, 'P'},
        {"decompositions", required_argument, nullptr, 'D'},
        {"filter", required_argument, nullptr, 'F'},
        {"tune", required_argument, nullptr, 'U'},
        {"fixed-slice-budgets", no_argument, nullptr, 'B'},
    };
    options.insert(options.end(), own_options);
    // getopt_long finds the end of the table by this zero entry, so it must come after the
    // command's own options.
    options.push_back({nullptr, 0, nullptr, 0});
    int c;
    while ((c = getopt_long(argc, argv, letters.c_str(), options.data(), nullptr)) != -1) {
        switch (c) {
        case 'h':
            exit_with_usage(usage, 0);
        case 'S':
            codec->slice_height = unsigned_or_usage("-S/--slice-height", optarg, usage);
            break;
        case 't':
            codec->threads = unsigned_or_usage("-t/--threads", optarg, usage);
            codec->threads_given = true;
            break;
        case 'r':
            // A budget needs a positive rate; anything else would make no frame.
            if (!parse_double(optarg, &codec->rate) || !(codec->rate > 0)) {
                sorvane_log_printf(SORVANE_LOG_ERROR,
                                   "Invalid value for -r/--rate: \"%s\" (a number above 0).\n",
                                   optarg);
                exit_with_usage(usage, 1);
            }
            codec->bitrate = 0;
            codec->rate_given = true;
            break;
        case 'Q':
            // -Q also switches the rate allocation away from CBR, and a later -r does not switch
            // it back.
            codec->style = SORVANE_ENCODER_RATE_ALLOCATION_MINIMUM_QUANT;
            codec->quant = unsigned_or_usage("-Q/--quant", optarg, usage);
            break;
        case 'P':
            codec->precinct = unsigned_or_usage("-P/--precinct", optarg, usage);
            break;
        case 'D':
            codec->decomp = unsigned_or_usage("-D/--decompositions", optarg, usage);
            break;
        case 'F':
            codec->filter = unsigned_or_usage("--filter", optarg, usage);
            break;
        case 'U':
            if (std::strcmp(optarg, "default") == 0) {
                codec->tuning.tune = SORVANE_FORMAT_ENCODER_TUNE_DEFAULT;
            } else if (std::strcmp(optarg, "psnr") == 0) {
                codec->tuning.tune = SORVANE_FORMAT_ENCODER_TUNE_PSNR;
            } else if (std::strcmp(optarg, "psnr-fast") == 0) {
                codec->tuning.tune = SORVANE_FORMAT_ENCODER_TUNE_PSNR_FAST;
            } else {
                sorvane_log_printf(
                    SORVANE_LOG_ERROR,
                    "Unknown tuning %s: the tunings are default, psnr and psnr-fast.\n", optarg);
                // Ends with the message alone, without the usage text that other bad values bring.
                std::exit(1);
            }
            break;
        case 'B':
            codec->tuning.fixed_slice_budgets = true;
            break;
        default:
            if (!own(c, optarg))
                exit_with_usage(usage, 1);
        }
    }
}

sorvane_format_encoder_options encoder_options(const codec_settings &codec,
                                               sorvane_format_format format, uint32_t width,
                                               uint32_t height)
{
    sorvane_format_encoder_options o;
    // Fields not assigned below stay 0 instead of taking the library's defaults.
    std::memset(&o, 0, sizeof(o));
    o.format = format;
    o.width = width;
    o.height = height;
    o.precinct_samples = codec.precinct;
    o.decomposition_levels = codec.decomp;
    o.slice_height = codec.slice_height;
    o.threads = codec.threads;
    o.rate_control = codec.style;
    o.q = codec.quant;
    o.filter = codec.filter;
    return o;
}

encoder_ptr new_encoder(const codec_settings &codec, const sorvane_format_encoder_options &o)
{
    encoder_ptr enc(sorvane_format_encoder_new(&o));
    // A refused tuning frees the encoder through its deleter, so the caller gets either a fully
    // configured encoder or null.
    if (enc && !sorvane_format_encoder_set_tuning(enc.get(), &codec.tuning))
        enc.reset();
    return enc;
}

bool budget_holds_header(uint64_t frame_size, const sorvane_format_encoder_options &o,
                         sorvane_log_level level)
{
    const uint64_t header = sorvane_format_encoder_header_size(&o);
    // A budget equal to the header fails too, since it leaves no byte for picture data: with a
    // 100-byte header, 101 is the least that passes.
    if (frame_size > header)
        return true;
    sorvane_log_printf(level,
                       "Rate too low: %" PRIu64 " bytes per frame do not hold the frame header.\n",
                       frame_size);
    return false;
}

} // namespace cli
