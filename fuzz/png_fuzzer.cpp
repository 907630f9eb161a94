// The PNG reader, into all three layouts, on arbitrary files.
#include "file_input.h"
#include "sorvane/sorvane.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static memory_file file;
    // A static initialiser runs once, so the log is silenced on the first input only.
    static bool quiet = [] {
        sorvane_log_set_log_level(SORVANE_LOG_DUMMY);
        return true;
    }();
    (void)quiet;
    const char *path = file.hold(data, size);
    uint32_t w, h, *p32 = nullptr;
    uint64_t *p64 = nullptr;
    // The input's length picks the loader: a 100-byte file takes case 1, the 16-bit one. A loader
    // that reports success must give pixels and a nonzero size, or the trap stops the run.
    switch (size % 3) {
    case 0:
        if (sorvane_kpng_load_image_argb(path, &p32, &w, &h) && (!p32 || !w || !h))
            __builtin_trap();
        break;
    case 1:
        if (sorvane_kpng_load_image_argb16(path, &p64, &w, &h) && (!p64 || !w || !h))
            __builtin_trap();
        break;
    default:
        if (sorvane_kpng_load_image_a2bgr10(path, &p32, &w, &h) && (!p32 || !w || !h))
            __builtin_trap();
        break;
    }
    sorvane_free(p32);
    sorvane_free(p64);
    return 0;
}
