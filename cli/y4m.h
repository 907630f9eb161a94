// YUV4MPEG2 (y4m) streams: the stream header, the marker line before each frame, and the
// layouts they name, for the commands that read or write raw video.
#ifndef SORVANE_CLI_Y4M_H
#define SORVANE_CLI_Y4M_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

#include "sorvane/sorvane_format_common.h"
#include "sorvane/sorvane_format_encoder.h"

namespace cli
{

// What a y4m input starts with; raw input starts with anything else.
constexpr std::string_view y4m_signature = "YUV4MPEG2 ";
// The longest stream header or frame marker line read, its newline included.
constexpr size_t y4m_max_line = 1024;

struct y4m_header {
    uint32_t width = 0, height = 0;
    const char *layout = nullptr;             // the -f name of its C tag
    sorvane_format_ratio frame_rate = {0, 0}; // 0/0: not given
    sorvane_format_ratio aspect = {0, 0};     // 0/0: unknown or one frames cannot carry
    sorvane_format_chroma_siting siting = SORVANE_FORMAT_CHROMA_CENTER; // of a 4:2:0 C tag
};

// The name of an input or output in messages: "standard input" or "standard output" for "-".
std::string stream_name(const std::string &path, bool output = false);

// Parses the parameters of a stream header: the line after the signature, without its
// newline. False after a message when the codec cannot take the stream; what it takes but
// cannot keep (interlacing, an aspect ratio beyond the frames' 16-bit terms, full-range
// samples, unknown parameters) is reported as a warning.
bool parse_y4m_header(std::string_view params, const std::string &name, y4m_header *header);

// The picture size and format of a video as the command line gives them, to be checked
// against y4m headers and completed from them; each source names where a value came from.
struct picture_choice {
    std::string format_name; // empty when not given
    bool have_size = false;
    uint32_t width = 0, height = 0;
    std::string format_source = "the command line", size_source = "the command line";
};

// Checks a y4m header against the choice and fills in what the choice lacks; false after a
// message when they contradict each other. Formats compare with the colour matrix matrix.
bool take_y4m_picture(const y4m_header &header, const std::string &name, const char *matrix,
                      picture_choice &choice);

// The start of a video input: a y4m stream header, or the first bytes of raw frames, which
// belong to the first frame.
struct video_start {
    bool y4m = false;
    y4m_header header;
    std::string raw_bytes;
};

// Reads the start of in, a stream nothing has been read from, as far as telling raw from
// y4m needs, and a y4m stream header whole; false after a message for a header the codec
// cannot take.
bool read_video_start(FILE *in, const std::string &name, video_start *start);

enum class y4m_marker { frame, end, damaged };

// Reads the marker line before frame number `frame` ("FRAME", optional parameters, a
// newline) through read, which reads as read_full does: frame when a frame follows, end at
// the end of the input, damaged after a message.
y4m_marker read_y4m_marker(const std::function<size_t(void *, size_t)> &read,
                           const std::string &name, uint64_t frame);

// Reports a frame that the input ends inside of; always damage in y4m, whose markers promise
// whole frames.
void report_cut_y4m_frame(const std::string &name, uint64_t frame, size_t got, size_t size);

// The stream header line, newline included, for pictures of format with their 4:2:0 chroma
// siting (only 8-bit 4:2:0 has C tags of other sitings); empty for formats y4m cannot
// describe (RGB).
std::string y4m_header_line(sorvane_format_format format, uint32_t width, uint32_t height,
                            sorvane_format_ratio frame_rate, sorvane_format_ratio aspect,
                            sorvane_format_chroma_siting siting = SORVANE_FORMAT_CHROMA_CENTER);

// The marker written before each frame.
constexpr std::string_view y4m_frame_marker = "FRAME\n";

// A path that names a y4m file by its extension.
bool is_y4m_path(const std::string &path);

} // namespace cli

#endif
