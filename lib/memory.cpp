/*
 * Hands out blocks aligned to 64 bytes by over-allocating and storing the raw pointer just before
 * the block. Only sorvane_free can release them, and a request for 0 bytes still yields a real
 * block.
 */
#include "sorvane/memory.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace
{

// Room for the stored raw pointer plus the worst-case alignment slack.
constexpr size_t header_bytes = 72;
constexpr uintptr_t alignment = 64;

void *align_block(void *raw)
{
    if (!raw)
        return nullptr;
    // Rounding down after adding 72 leaves at least 9 bytes before the block, enough for a 64-bit
    // pointer. A raw address of 0x1010 becomes 0x1058, then 0x1040.
    uintptr_t user = (reinterpret_cast<uintptr_t>(raw) + header_bytes) & ~(alignment - 1);
    void *ptr = reinterpret_cast<void *>(user);
    std::memcpy(static_cast<unsigned char *>(ptr) - sizeof(void *), &raw, sizeof(void *));
    return ptr;
}

} // namespace

extern "C" {

SORVANE_API void *sorvane_malloc(size_t size)
{
    if (size > SIZE_MAX - header_bytes)
        return nullptr;
    return align_block(std::malloc(size + header_bytes));
}

SORVANE_API void *sorvane_calloc(size_t elem_size, size_t size)
{
    size_t total;
    if (__builtin_mul_overflow(elem_size, size, &total) || total > SIZE_MAX - header_bytes)
        return nullptr;
    return align_block(std::calloc(1, total + header_bytes));
}

SORVANE_API void sorvane_free(void *ptr)
{
    if (!ptr)
        return;
    void *raw;
    std::memcpy(&raw, static_cast<unsigned char *>(ptr) - sizeof(void *), sizeof(void *));
    std::free(raw);
}
}
