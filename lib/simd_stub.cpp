#include "sorvane/simd.h"

// Builds for other processors keep the portable table.
extern "C" SORVANE_API void sorvane_simd_init_x86(void) {}
extern "C" SORVANE_API const char *sorvane_simd_name(void)
{
    return "portable";
}
