#include "options.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sorvane/log.h"

namespace cli
{

bool parse_unsigned(const char *text, uint64_t max, uint64_t *value)
{
    if (!text || !*text || *text == '-' || *text == '+' || *text == ' ')
        return false;
    errno = 0;
    char *end = nullptr;
    const unsigned long long v = std::strtoull(text, &end, 0);
    if (errno || *end || v > max)
        return false;
    *value = v;
    return true;
}

uint32_t unsigned_or_usage(const char *text, const char *usage)
{
    uint64_t v;
    if (!parse_unsigned(text, UINT32_MAX, &v))
        exit_with_usage(usage, 1);
    return static_cast<uint32_t>(v);
}

bool parse_signed(const char *text, int64_t min, int64_t max, int64_t *value)
{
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
    if (errno || *end || !std::isfinite(v))
        return false;
    *value = v;
    return true;
}

bool parse_size(const char *text, uint32_t *width, uint32_t *height)
{
    unsigned w = 0, h = 0;
    char tail = 0;
    if (!text || std::sscanf(text, "%ux%u%c", &w, &h, &tail) != 2)
        return false;
    *width = w;
    *height = h;
    return true;
}

void exit_with_usage(const char *usage, int status)
{
    // One message per line, so that every line carries the log prefix.
    for (const char *line = usage; *line;) {
        const char *end = std::strchr(line, '\n');
        const int n = end ? static_cast<int>(end - line + 1) : static_cast<int>(std::strlen(line));
        sorvane_log_printf(SORVANE_LOG_INFO, "%.*s", n, line);
        line += n;
    }
    std::exit(status);
}

} // namespace cli
