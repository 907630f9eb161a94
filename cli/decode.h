// The decode command's container loop, apart from its options and files.
#ifndef SORVANE_CLI_DECODE_H
#define SORVANE_CLI_DECODE_H

#include <cstdio>

#include "io.h"

namespace cli
{

// Reads a SOQ container from in and writes raw pictures to out, as a y4m stream with y4m, in
// the semi-planar layout with semi (frames from 4:2:0 of its depth only); the exit status.
// Neither stream is closed.
int decode_stream(FILE *in, FILE *out, unsigned threads, bool quiet, bool y4m = false,
                  const semi_planar *semi = nullptr);

} // namespace cli

#endif
