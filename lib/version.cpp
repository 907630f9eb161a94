/*
 * Reports the version string and number compiled into the library.
 */
#include "sorvane/version.h"

extern "C" {

SORVANE_API const char *sorvane_version(void)
{
    return SORVANE_VERSION_STRING;
}

SORVANE_API uint32_t sorvane_version_number(void)
{
    return SORVANE_VERSION_NUMBER;
}
}
