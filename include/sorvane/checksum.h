#ifndef SORVANE_CHECKSUM_H
#define SORVANE_CHECKSUM_H

#include <stdint.h>

#include "sorvane/export.h"

SORVANE_BEGIN_DECLS

/* XXH32 of the bytes with the seed "SOQ1" (0x534F5131). */
SORVANE_API uint32_t sorvane_checksum(const uint8_t *data, uint64_t size);

SORVANE_END_DECLS

#endif
