// Option conventions shared by the subcommands.
#ifndef SORVANE_CLI_OPTIONS_H
#define SORVANE_CLI_OPTIONS_H

#include <cstdint>
#include <string>

namespace cli
{

// Unsigned number with base auto-detection (decimal, 0x hexadecimal, leading 0 octal).
// False for text that is not entirely a number or exceeds max.
bool parse_unsigned(const char *text, uint64_t max, uint64_t *value);
// An unsigned 32-bit option value; anything else ends the process with the usage text.
uint32_t unsigned_or_usage(const char *text, const char *usage);
// Signed number with base auto-detection, within [min, max].
bool parse_signed(const char *text, int64_t min, int64_t max, int64_t *value);
// Floating-point number; false for text that is not entirely a finite number.
bool parse_double(const char *text, double *value);
// "WxH"; a zero term is kept, so that the caller reports the size as missing.
bool parse_size(const char *text, uint32_t *width, uint32_t *height);

// Logs the usage text at INFO and ends the process: status 0 for help, 1 otherwise.
[[noreturn]] void exit_with_usage(const char *usage, int status);

} // namespace cli

#endif
