#ifndef SORVANE_LOG_H
#define SORVANE_LOG_H

#include <stdarg.h>

#include "sorvane/export.h"

SORVANE_BEGIN_DECLS

typedef enum sorvane_log_level {
    SORVANE_LOG_DEBUG = 0,
    SORVANE_LOG_INFO = 1,
    SORVANE_LOG_WARN = 2,
    SORVANE_LOG_ERROR = 3,
    SORVANE_LOG_DUMMY = 0x7fffffff
} sorvane_log_level;

typedef void (*sorvane_vlog_callback_t)(void *userdata, sorvane_log_level level, const char *fmt,
                                        va_list args);

SORVANE_API void sorvane_log_set_log_level(sorvane_log_level level);
/* The level set last (SORVANE_LOG_DEBUG until one is), so that a caller that silences the
 * log for a while can put it back. */
SORVANE_API sorvane_log_level sorvane_log_get_log_level(void);
/* A null callback sends messages to standard error again. The frame encoder's and decoder's
 * workers call it from their own threads, several at a time. */
SORVANE_API void sorvane_log_set_callback(sorvane_vlog_callback_t cb, void *userdata);
SORVANE_API void sorvane_log_printf(sorvane_log_level level, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));
SORVANE_API void sorvane_log_vprintf(sorvane_log_level level, const char *fmt, va_list args)
    __attribute__((format(printf, 2, 0)));

SORVANE_END_DECLS

#endif
