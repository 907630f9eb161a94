/*
 * Reads and writes the text framing of YUV4MPEG2 streams around raw frames. read_video_start tells
 * y4m from raw input by the signature and passes the rest of the line to parse_y4m_header, whose
 * result take_y4m_picture reconciles with the picture chosen so far. After that, read_y4m_marker
 * is to be called once before the data of a frame, since it stops exactly at the first picture
 * byte. y4m_header_line goes the other way and builds a header from a codec format. Both
 * directions share the layouts table, so a tag added there is at once readable and, if it is the
 * first of its kind, writable.
 */
#include "y4m.h"

#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <numeric>

#include "io.h"
#include "options.h"
#include "sorvane/log.h"

namespace cli
{

namespace
{

// The C tags of the layouts the codec codes, in FFmpeg's spelling, their -f names and the
// chroma siting they say. The first layout of a depth and siting is the one decoding writes
// (C420 means what C420jpeg says).
struct y4m_layout {
    // Several tags may share one name: 420jpeg, 420mpeg2 and 420paldv are all yuv420p and differ
    // only in siting.
    const char *tag, *name;
    // The two subsample fields are 1 where chroma has half the luma resolution, across and down:
    // 4:2:2 is 1, 0 and 4:2:0 is 1, 1.
    unsigned bits, subsample, vertical_subsample;
    sorvane_format_chroma_siting siting;
};

constexpr auto centre = SORVANE_FORMAT_CHROMA_CENTER;
// Tags must stay unique, because the parser's search does not stop at a match and a later
// duplicate would win. Order matters to y4m_header_line, which takes the first fit: 420jpeg has to
// stay ahead of 420.
const y4m_layout layouts[] = {
    {"444", "yuv444p", 8, 0, 0, centre},
    {"422", "yuv422p", 8, 1, 0, centre},
    {"444p10", "yuv444p10", 10, 0, 0, centre},
    {"422p10", "yuv422p10", 10, 1, 0, centre},
    {"444p12", "yuv444p12", 12, 0, 0, centre},
    {"422p12", "yuv422p12", 12, 1, 0, centre},
    {"420jpeg", "yuv420p", 8, 1, 1, centre},
    {"420mpeg2", "yuv420p", 8, 1, 1, SORVANE_FORMAT_CHROMA_LEFT},
    {"420paldv", "yuv420p", 8, 1, 1, SORVANE_FORMAT_CHROMA_TOP_LEFT},
    {"420", "yuv420p", 8, 1, 1, centre},
    {"420p10", "yuv420p10", 10, 1, 1, centre},
    {"420p12", "yuv420p12", 12, 1, 1, centre},
};

// Decimal digits only, at most max.
bool parse_decimal(std::string_view text, uint64_t max, uint64_t *value)
{
    // Without this check an empty text would pass the loop and count as 0, so a bare W or "30:"
    // would look like a number.
    if (text.empty())
        return false;
    uint64_t v = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return false;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        // Tests before multiplying, so v never passes max or wraps. With max 4294967295 and v
        // 429496729, a digit 5 gives the limit 429496729 and is taken; a digit 6 gives 429496728
        // and is refused. max must be at least 9, or max - digit could wrap.
        if (v > (max - digit) / 10)
            return false;
        v = v * 10 + digit;
    }
    *value = v;
    return true;
}

// Header bytes as messages show them: printable ASCII as it is but for a doubled backslash,
// tab and carriage return as \t and \r, any other byte as \xHH, so that no control byte
// reaches the terminal and every byte can be told apart.
std::string escaped(std::string_view text)
{
    std::string out;
    for (const char ch : text) {
        // Unsigned, so that a byte such as 0xff prints as \xff and not as a sign-extended int,
        // which would not fit in hex.
        const auto c = static_cast<unsigned char>(ch);
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c >= 0x20 && c < 0x7f) {
            out += ch;
        } else {
            // A backslash, an x, two digits and the terminating null.
            char hex[5];
            std::snprintf(hex, sizeof(hex), "\\x%02x", c);
            out += hex;
        }
    }
    return out;
}

// "N:D" with 32-bit terms.
bool parse_ratio(std::string_view text, sorvane_format_ratio *ratio)
{
    // Splits at the first colon; a second one, as in "30:1:2", lands in the right-hand term and
    // fails there as a non-digit. The ratio is written only when both terms are good.
    const size_t colon = text.find(':');
    uint64_t n, d;
    if (colon == std::string_view::npos || !parse_decimal(text.substr(0, colon), UINT32_MAX, &n) ||
        !parse_decimal(text.substr(colon + 1), UINT32_MAX, &d))
        return false;
    *ratio = {static_cast<uint32_t>(n), static_cast<uint32_t>(d)};
    return true;
}

} // namespace

std::string stream_name(const std::string &path, bool output)
{
    if (path == "-")
        return output ? "standard output" : "standard input";
    return path;
}

// Collects everything in a local header and copies it out only at the end, so the caller's header
// is untouched on failure. Messages that refuse the stream are logged at INFO, those about
// something lost at WARN. A parameter given twice takes its last value.
bool parse_y4m_header(std::string_view params, const std::string &name, y4m_header *header)
{
    y4m_header h;
    bool have_width = false, have_height = false;
    // A view into params, so the caller's text must outlive the call; the layout kept in the
    // header is a string literal from the table instead.
    std::string_view chroma;
    char interlace = 'p';
    sorvane_format_ratio aspect = {0, 0};
    bool full_range = false;
    std::string ignored;
    while (!params.empty()) {
        const size_t space = params.find(' ');
        const std::string_view token = params.substr(0, space);
        params = space == std::string_view::npos ? std::string_view() : params.substr(space + 1);
        // Two spaces in a row or a leading one give an empty token; skipping it also makes
        // token[0] and substr(1) below valid.
        if (token.empty())
            continue;
        const std::string_view value = token.substr(1);
        uint64_t n = 0;
        bool good = true;
        switch (token[0]) {
        case 'W':
            good = parse_decimal(value, UINT32_MAX, &n) && n > 0;
            h.width = static_cast<uint32_t>(n);
            have_width = true;
            break;
        case 'H':
            good = parse_decimal(value, UINT32_MAX, &n) && n > 0;
            h.height = static_cast<uint32_t>(n);
            have_height = true;
            break;
        case 'C':
            chroma = value;
            good = !value.empty();
            break;
        case 'I':
            good = value.size() == 1 &&
                   std::string_view("ptbm?").find(value[0]) != std::string_view::npos;
            interlace = good ? value[0] : 'p';
            break;
        // The rate is kept as written, without reducing it: 50:2 stays 50:2. One zero term alone,
        // as in 25:0, is refused.
        case 'F':
            // 0:0 says the rate is unknown.
            good = parse_ratio(value, &h.frame_rate) &&
                   (h.frame_rate.num == 0) == (h.frame_rate.den == 0);
            break;
        case 'A':
            // 0:0 says the aspect ratio is unknown.
            good = parse_ratio(value, &aspect) && (aspect.num == 0) == (aspect.den == 0);
            break;
        // Other X values pass without a word, unlike the unknown letters gathered below for a
        // single warning.
        case 'X':
            // Extensions are notes; the colour range is the one the frames cannot record.
            if (value == "COLORRANGE=FULL")
                full_range = true;
            break;
        default:
            ignored += ignored.empty() ? "" : " ";
            ignored += escaped(token);
        }
        // One exit for every bad value: the cases only set good, so they may store a useless
        // number first, which is dropped with the local header.
        if (!good) {
            sorvane_log_printf(SORVANE_LOG_INFO, "[Y4M]: %s: bad header parameter %s.\n",
                               name.c_str(), escaped(token).c_str());
            return false;
        }
    }
    if (!have_width || !have_height) {
        sorvane_log_printf(SORVANE_LOG_INFO, "[Y4M]: %s: the header has no %s.\n", name.c_str(),
                           have_width ? "height (H)" : "width (W)");
        return false;
    }
    // No layout means 4:2:0 with the chroma sited as C420jpeg says.
    if (chroma.empty())
        chroma = "420jpeg";
    for (const y4m_layout &l : layouts)
        if (chroma == l.tag) {
            h.layout = l.name;
            h.siting = l.siting;
        }
    if (!h.layout) {
        sorvane_log_printf(SORVANE_LOG_INFO,
                           "[Y4M]: %s: unknown layout C%s; the codec codes C444, C422, C420jpeg, "
                           "C420mpeg2, C420paldv, C420, C444p10, C422p10, C420p10, C444p12, "
                           "C422p12 and C420p12.\n",
                           name.c_str(), escaped(chroma).c_str());
        return false;
    }
    if (!raw_size_in_range(h.width, h.height))
        return false;
    // An interlace value of '?' means unknown and brings no warning, like the default 'p'.
    if (interlace != 'p' && interlace != '?')
        sorvane_log_printf(SORVANE_LOG_WARN,
                           "[Y4M]: %s: interlaced input (I%c) is coded as whole frames; the "
                           "frames do not say that they hold fields.\n",
                           name.c_str(), interlace);
    // A nonzero num implies a nonzero den here, as the A case refused mixed zeros, so the
    // divisions are sound. Reducing first lets large terms fit: 128000:72000 has the divisor 8000
    // and becomes 16:9. If the reduced terms still exceed 16 bits, h.aspect stays 0:0.
    if (aspect.num) {
        const uint32_t g = std::gcd(aspect.num, aspect.den);
        if (aspect.num / g <= UINT16_MAX && aspect.den / g <= UINT16_MAX)
            h.aspect = {aspect.num / g, aspect.den / g};
        else
            sorvane_log_printf(SORVANE_LOG_WARN,
                               "[Y4M]: %s: the frames cannot carry the aspect ratio %" PRIu32
                               ":%" PRIu32 " (terms up to 65535); they say 1:1.\n",
                               name.c_str(), aspect.num, aspect.den);
    }
    if (full_range)
        sorvane_log_printf(SORVANE_LOG_WARN,
                           "[Y4M]: %s: full-range samples (XCOLORRANGE=FULL) are coded as they "
                           "are; the frames do not record the range.\n",
                           name.c_str());
    if (!ignored.empty())
        sorvane_log_printf(SORVANE_LOG_WARN, "[Y4M]: %s: ignoring header parameters %s.\n",
                           name.c_str(), ignored.c_str());
    *header = h;
    return true;
}

// The header must come from a successful parse, since its layout is used as a string. Both checks
// come before any filling in, so a refused header leaves the choice as it was.
bool take_y4m_picture(const y4m_header &header, const std::string &name, const char *matrix,
                      picture_choice &choice)
{
    if (choice.have_size && (choice.width != header.width || choice.height != header.height)) {
        sorvane_log_printf(SORVANE_LOG_INFO,
                           "[Y4M]: %s: the header says %" PRIu32 "x%" PRIu32 " but %s says %" PRIu32
                           "x%" PRIu32 ".\n",
                           name.c_str(), header.width, header.height, choice.size_source.c_str(),
                           choice.width, choice.height);
        return false;
    }
    // Compares parsed formats rather than spellings, so two names for the same format agree. Both
    // sides use the same matrix, which therefore cannot cause a mismatch itself.
    if (!choice.format_name.empty() &&
        sorvane_format_parse(codec_format_name(choice.format_name).c_str(), matrix) !=
            sorvane_format_parse(header.layout, matrix)) {
        sorvane_log_printf(SORVANE_LOG_INFO, "[Y4M]: %s: the header says %s but %s says %s.\n",
                           name.c_str(), header.layout, choice.format_source.c_str(),
                           choice.format_name.c_str());
        return false;
    }
    if (!choice.have_size) {
        choice.have_size = true;
        choice.width = header.width;
        choice.height = header.height;
        // Recording the input as the source makes a later header that disagrees be reported
        // against this one, not against the command line.
        choice.size_source = name;
    }
    if (choice.format_name.empty()) {
        choice.format_name = header.layout;
        choice.format_source = name;
    }
    return true;
}

bool read_video_start(FILE *in, const std::string &name, video_start *start)
{
    std::string first(y4m_signature.size(), '\0');
    // Shrinks to what was really read, so an input shorter than the signature, even an empty one,
    // compares unequal and is treated as raw.
    first.resize(read_full(in, first.data(), first.size()));
    if (first != y4m_signature) {
        *start = {};
        // These bytes are already consumed and the stream is not rewound, so the caller has to put
        // them in front of what it reads next.
        start->raw_bytes = std::move(first);
        return true;
    }
    std::string line;
    for (;;) {
        const int c = std::getc(in);
        if (c == EOF) {
            sorvane_log_printf(SORVANE_LOG_INFO,
                               "[Y4M]: %s: the header line ends without a newline.\n",
                               name.c_str());
            return false;
        }
        if (c == '\n')
            break;
        // Counts the signature, the line so far and the newline still to come. With 1024 as the
        // limit, up to 1013 bytes fit after the 10-byte signature, and the newline is byte 1024.
        if (y4m_signature.size() + line.size() + 1 >= y4m_max_line) {
            sorvane_log_printf(SORVANE_LOG_INFO,
                               "[Y4M]: %s: the header line is longer than %zu bytes.\n",
                               name.c_str(), y4m_max_line);
            return false;
        }
        line += static_cast<char>(c);
    }
    // Set before parsing, so y4m is already true when the parameters are then refused; the return
    // value decides whether the header may be used.
    start->y4m = true;
    start->raw_bytes.clear();
    return parse_y4m_header(line, name, &start->header);
}

y4m_marker read_y4m_marker(const std::function<size_t(void *, size_t)> &read,
                           const std::string &name, uint64_t frame)
{
    constexpr std::string_view word = "FRAME";
    // Six bytes are the shortest whole marker, FRAME and a newline, so this first read cannot run
    // into picture data.
    char head[6];
    const size_t got = read(head, sizeof(head));
    if (got == 0)
        return y4m_marker::end;
    const std::string_view seen(head, got);
    // Compares only as many letters as arrived. An input ending after "FRA" passes here and is
    // reported below as ending inside the line, while "FRX" is reported as no marker. The sixth
    // byte must end the word, so "FRAMES" is refused.
    if (seen.substr(0, word.size()) != word.substr(0, got) ||
        (got > word.size() && head[5] != '\n' && head[5] != ' ')) {
        sorvane_log_printf(SORVANE_LOG_INFO,
                           "[Y4M]: %s: frame %" PRIu64 " does not start with FRAME.\n",
                           name.c_str(), frame);
        return y4m_marker::damaged;
    }
    size_t length = got;
    // The null stands for a short first read: it is not a newline, so the loop tries once more and
    // meets the end of the input.
    char c = got == sizeof(head) ? head[5] : '\0';
    // The parameters after FRAME describe the one frame; none changes how it is coded.
    while (c != '\n') {
        // Tested before reading, so a newline as byte 1024 is still accepted and a longer line is
        // not.
        if (length == y4m_max_line) {
            sorvane_log_printf(SORVANE_LOG_INFO,
                               "[Y4M]: %s: the FRAME line of frame %" PRIu64
                               " is longer than %zu bytes.\n",
                               name.c_str(), frame, y4m_max_line);
            return y4m_marker::damaged;
        }
        // One byte at a time, because the line's length is unknown and anything read past the
        // newline would be lost from the frame.
        if (read(&c, 1) != 1) {
            sorvane_log_printf(SORVANE_LOG_INFO,
                               "[Y4M]: %s: the input ends inside the FRAME line of frame %" PRIu64
                               ".\n",
                               name.c_str(), frame);
            return y4m_marker::damaged;
        }
        length++;
    }
    return y4m_marker::frame;
}

// Only logs; what becomes of the partial frame is up to the caller.
void report_cut_y4m_frame(const std::string &name, uint64_t frame, size_t got, size_t size)
{
    sorvane_log_printf(SORVANE_LOG_INFO,
                       "[Y4M]: %s: the input ends inside frame %" PRIu64
                       ": %zu of its %zu bytes.\n",
                       name.c_str(), frame, got, size);
}

std::string y4m_header_line(sorvane_format_format format, uint32_t width, uint32_t height,
                            sorvane_format_ratio frame_rate, sorvane_format_ratio aspect,
                            sorvane_format_chroma_siting siting)
{
    // A ratio with a zero term says nothing.
    if (!frame_rate.num || !frame_rate.den)
        frame_rate = {0, 0};
    if (!aspect.num || !aspect.den)
        aspect = {0, 0};
    const sorvane_yuv_transform t = sorvane_format_to_transform(format);
    // Only the two YUV matrices go on; the header has no field for the matrix, so both give the
    // same line.
    if (t != SORVANE_YUV_BT709 && t != SORVANE_YUV_BT601)
        return {};
    for (const y4m_layout &l : layouts) {
        // Siting is compared for all layouts, so 4:4:4, 4:2:2 and the deeper 4:2:0 formats match
        // with centre siting only; any other gives an empty result.
        if (l.bits != sorvane_format_to_bits(format) ||
            l.subsample != sorvane_format_to_subsample(format) ||
            l.vertical_subsample != sorvane_format_to_vertical_subsample(format) ||
            l.siting != siting)
            continue;
        // Ample: with six ten-digit numbers and the longest tag the line stays under 100
        // characters. The interlace field is fixed to progressive.
        char line[160];
        std::snprintf(line, sizeof(line),
                      "YUV4MPEG2 W%" PRIu32 " H%" PRIu32 " F%" PRIu32 ":%" PRIu32 " Ip A%" PRIu32
                      ":%" PRIu32 " C%s\n",
                      width, height, frame_rate.num, frame_rate.den, aspect.num, aspect.den, l.tag);
        return line;
    }
    return {};
}

bool is_y4m_path(const std::string &path)
{
    constexpr std::string_view ext = ".y4m";
    // A bare ".y4m" does not count, as nothing precedes the extension; this also keeps the index
    // below from wrapping on short paths.
    if (path.size() <= ext.size())
        return false;
    // Ignores case, so "CLIP.Y4M" matches. The cast is needed because tolower is undefined for
    // negative char values other than EOF.
    for (size_t i = 0; i < ext.size(); i++)
        if (std::tolower(static_cast<unsigned char>(path[path.size() - ext.size() + i])) != ext[i])
            return false;
    return true;
}

} // namespace cli
