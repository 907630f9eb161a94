/*
 * Offers a steady nanosecond clock, a tick reading, a sleep until a point in time, and a table of
 * performance counters. Registration puts pointers to the callers' own counters into a fixed
 * array, and the log call sorts that array by description and prints a line for each entry. Just
 * the pointers are kept, so a registered counter must outlive any later log call.
 */
#include "sorvane/timer.h"

#include <chrono>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <x86intrin.h>
#endif

#include "sorvane/log.h"

namespace
{

sorvane_timer_counter *counters[SORVANE_TIMER_MAX_COUNTERS];
int num_counters = 0;
std::mutex register_lock;

int compare_desc(const void *a, const void *b)
{
    const char *da = (*static_cast<sorvane_timer_counter *const *>(a))->desc;
    const char *db = (*static_cast<sorvane_timer_counter *const *>(b))->desc;
    // A counter without a description sorts as an empty string.
    return std::strcmp(da ? da : "", db ? db : "");
}

} // namespace

extern "C" {

SORVANE_API int64_t sorvane_timer_get_nsec(void)
{
    using namespace std::chrono;
    return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
}

SORVANE_API int64_t sorvane_timer_get_tick(void)
{
#if defined(__x86_64__) || defined(__i386__)
    unsigned eax, ebx, ecx, edx;
    __cpuid(0, eax, ebx, ecx, edx); // serialises the instruction stream before the read
    (void)eax, (void)ebx, (void)ecx, (void)edx;
    return static_cast<int64_t>(__rdtsc());
#else
    return sorvane_timer_get_nsec();
#endif
}

SORVANE_API void sorvane_timer_sleep_until(int64_t target)
{
    int64_t now = sorvane_timer_get_nsec();
    // Adding half a millisecond rounds to the nearest one: 1,600,000 ns left gives 2 ms, 400,000
    // ns gives 0 and no sleep.
    int64_t msecs = (target - now + 500000) / 1000000;
    if (msecs > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(msecs));
}

SORVANE_API void sorvane_timer_register(sorvane_timer_counter *cnt)
{
    std::lock_guard<std::mutex> lock(register_lock);
    // When the table is full the counter is dropped without a message, and its registered flag
    // stays as it was.
    if (num_counters < SORVANE_TIMER_MAX_COUNTERS) {
        counters[num_counters++] = cnt;
        cnt->registered = true;
    }
}

SORVANE_API void sorvane_timer_log(void)
{
    std::qsort(counters, static_cast<size_t>(num_counters), sizeof(counters[0]), compare_desc);
    sorvane_log_printf(SORVANE_LOG_INFO, "[PERF]\n");
    for (int i = 0; i < num_counters; i++) {
        const sorvane_timer_counter *c = counters[i];
        sorvane_log_printf(SORVANE_LOG_INFO,
                           "%30s - MTicks: %10.3f, Ticks / Count: %18.3f, Count: %15" PRIu64 "\n",
                           c->desc ? c->desc : "", static_cast<double>(c->total) / 1000000.0,
                           static_cast<double>(c->total) / static_cast<double>(c->call_cnt),
                           c->call_cnt);
    }
}
}
