// The SSE4 forward 5/3. It splits even and odd samples with pshufb: the packusdw
// split (two shuffles where pshufb and punpck take four) is slower on cores with
// two shuffle ports, this machine class among them (kernel benchmark: 0.8x).
#include "sorvane/x86.h"
#include "x86/legall_impl.h"
#include "x86/shuf_ssse3.h"

extern "C" {
SORVANE_X86_LEGALL_HORIZONTAL_FORWARD(sse4, v128, shuf_ssse3)
}
