// The image readers take paths: each input is written to an in-memory file first.
#ifndef SORVANE_FUZZ_FILE_INPUT_H
#define SORVANE_FUZZ_FILE_INPUT_H

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

class memory_file
{
  public:
    memory_file()
    {
        fd_ = memfd_create("sorvane-fuzz", 0);
        if (fd_ < 0)
            std::abort();
        path_ = "/proc/self/fd/" + std::to_string(fd_);
    }
    // The path of a regular file holding exactly these bytes.
    const char *hold(const uint8_t *data, size_t size)
    {
        if (ftruncate(fd_, 0) != 0 || pwrite(fd_, data, size, 0) != static_cast<ssize_t>(size))
            std::abort();
        return path_.c_str();
    }

  private:
    int fd_;
    std::string path_;
};

#endif
