#include "worker.h"

#if defined(__linux__)
#include <sched.h>
#endif

unsigned sorvane::processors_available()
{
#if defined(__linux__)
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0 && CPU_COUNT(&set) > 0)
        return static_cast<unsigned>(CPU_COUNT(&set));
#endif
    const unsigned n = std::thread::hardware_concurrency();
    return n ? n : 1;
}

namespace
{

#if defined(SORVANE_POSIX_THREADS)
// A worker's calls need little stack. Threads of the default size (8 MiB on most systems) are
// more than the C library keeps for reuse, so each one that ends is unmapped, and every
// processor the process runs on must then drop its cached translations: on a virtual
// machine, stopping 15 workers took about twice as long with 8 MiB stacks as with these.
constexpr size_t worker_stack = size_t{1} << 20;
#endif

} // namespace

#if defined(SORVANE_POSIX_THREADS)
void *sorvane::worker_sync::enter(void *self)
{
    static_cast<worker_sync *>(self)->run();
    return nullptr;
}
#endif

bool sorvane::worker_sync::launch()
{
#if defined(SORVANE_POSIX_THREADS)
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0)
        return false;
    bool started = pthread_attr_setstacksize(&attr, worker_stack) == 0 &&
                   pthread_create(&thread_, &attr, &worker_sync::enter, this) == 0;
    pthread_attr_destroy(&attr);
    // Where that size will not do (a thread's own storage can take much of it), the default.
    if (!started)
        started = pthread_create(&thread_, nullptr, &worker_sync::enter, this) == 0;
    return started;
#else
    try {
        thread_ = std::thread([this] { run(); });
    } catch (...) {
        return false;
    }
    return true;
#endif
}

void sorvane::worker_sync::join()
{
#if defined(SORVANE_POSIX_THREADS)
    pthread_join(thread_, nullptr);
#else
    thread_.join();
#endif
}
