// The library's container reader on arbitrary bytes: given whole, and given in pieces as a
// stream gives them, it must find the same frames and skips, move on every time, and never
// point outside what it was given.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "sorvane/container.h"

namespace
{

struct found {
    int kind;
    size_t at, size;
    unsigned damage;
    bool operator==(const found &) const = default;
};

void check(bool ok)
{
    if (!ok)
        std::abort();
}

// piece 0: everything at once with the end said; otherwise piece bytes more at a time, the
// end said only once the reader asks for more than there is.
std::vector<found> read_all(const uint8_t *data, size_t size, size_t piece)
{
    sorvane_container_reader *r = sorvane_container_reader_new(SORVANE_CONTAINER_AT_MAGIC);
    check(r != nullptr);
    std::vector<found> out;
    size_t pos = 0, have = piece ? (piece < size ? piece : size) : size;
    bool end_said = !piece;
    for (;;) {
        sorvane_container_step s;
        const bool at_end = end_said && have == size;
        check(sorvane_container_reader_next(r, data + pos, have - pos, at_end, &s));
        if (s.kind == SORVANE_CONTAINER_MORE) {
            check(!at_end && s.need > have - pos);
            end_said = have == size;
            const size_t want = pos + s.need > have + piece ? pos + s.need : have + piece;
            have = want < size ? want : size;
            continue;
        }
        if (s.kind == SORVANE_CONTAINER_END || s.kind == SORVANE_CONTAINER_NOT_SOQ) {
            check(s.kind == SORVANE_CONTAINER_NOT_SOQ || at_end);
            out.push_back({s.kind, pos, 0, 0});
            break;
        }
        check(s.advance > 0 && s.advance <= have - pos);
        if (s.kind == SORVANE_CONTAINER_FRAME) {
            check(s.frame_offset + s.frame_size <= s.advance && s.frame_size > 0);
            out.push_back({s.kind, pos + s.frame_offset, s.frame_size, s.damage});
        } else if (s.damage && !out.empty() && out.back().kind == SORVANE_CONTAINER_SKIP &&
                   out.back().at + out.back().size == pos && out.back().damage == s.damage) {
            // A run of skipped bytes may come in several steps.
            out.back().size += s.advance;
        } else if (s.damage) {
            out.push_back({s.kind, pos, s.advance, s.damage});
        }
        char text[160];
        sorvane_container_describe(&s, text, sizeof(text));
        pos += s.advance;
    }
    sorvane_container_reader_free(r);
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The size picks the piece size, so that every input is the stream itself.
    const size_t piece = 1 + size % 64 * 37;
    check(read_all(data, size, piece) == read_all(data, size, 0));
    return 0;
}
