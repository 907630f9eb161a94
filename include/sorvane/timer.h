/*
 * Declares clock and tick readings, a sleep against the clock, and the counter record that callers
 * pass to registration.
 */
#ifndef SORVANE_TIMER_H
#define SORVANE_TIMER_H

#include <stdbool.h>
#include <stdint.h>

#include "sorvane/export.h"

SORVANE_BEGIN_DECLS

typedef struct sorvane_timer_counter {
    const char *desc;
    /* Signed like the clock and tick results, so a difference of two readings adds in without
       conversion. */
    int64_t total;
    uint64_t call_cnt;
    bool registered;
} sorvane_timer_counter;

#define SORVANE_TIMER_MAX_COUNTERS 128

SORVANE_API int64_t sorvane_timer_get_nsec(void);
SORVANE_API int64_t sorvane_timer_get_tick(void);
/* Sleeps until the sorvane_timer_get_nsec clock reaches target, to the nearest millisecond. */
SORVANE_API void sorvane_timer_sleep_until(int64_t target);
SORVANE_API void sorvane_timer_register(sorvane_timer_counter *cnt);
SORVANE_API void sorvane_timer_log(void);

SORVANE_END_DECLS

#endif
