// The TIFF reader on arbitrary files.
#include "file_input.h"
#include "sorvane/sorvane.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static memory_file file;
    static bool quiet = [] {
        sorvane_log_set_log_level(SORVANE_LOG_DUMMY);
        return true;
    }();
    (void)quiet;
    uint32_t w, h, *pixels = nullptr;
    // Success must come with pixels and a nonzero size. The && also keeps w and h from being read
    // after a failed load, when they may be unset.
    if (sorvane_tiff_load_image_a2bgr10(file.hold(data, size), &pixels, &w, &h) &&
        (!pixels || !w || !h))
        __builtin_trap();
    sorvane_free(pixels);
    return 0;
}
