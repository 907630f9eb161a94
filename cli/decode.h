// The decode command's container loop, apart from its options and files.
#ifndef SORVANE_CLI_DECODE_H
#define SORVANE_CLI_DECODE_H

#include <cstdio>

namespace cli
{

// Reads a SOQ container from in and writes raw pictures to out, as a y4m stream with y4m;
// the exit status. Neither stream is closed.
int decode_stream(FILE *in, FILE *out, unsigned threads, bool quiet, bool y4m = false);

} // namespace cli

#endif
