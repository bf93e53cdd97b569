/*
 * The platform log: lines of text with a priority and a tag.
 *
 * On this host every line goes to standard error in the device log's familiar form
 *
 *   MM-DD HH:MM:SS.mmm   PID   TID L TAG     : message
 *
 * (L is one of V D I W E F), one line per line of the message. A line is written when its
 * priority reaches the minimum for its tag: ANDROID_LOG_INFO unless the environment variable
 * ANDROID_LOG_TAGS, read once, says otherwise ("*:w binder:v": a default and per-tag minimums,
 * with the letters v d i w e f s, s silencing), or __android_log_set_minimum_priority replaced
 * the default. See docs/host-platform.md.
 */
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum android_LogPriority {
    ANDROID_LOG_UNKNOWN = 0,
    ANDROID_LOG_DEFAULT,
    ANDROID_LOG_VERBOSE,
    ANDROID_LOG_DEBUG,
    ANDROID_LOG_INFO,
    ANDROID_LOG_WARN,
    ANDROID_LOG_ERROR,
    ANDROID_LOG_FATAL,
    ANDROID_LOG_SILENT,
} android_LogPriority;

typedef enum log_id {
    LOG_ID_MIN = 0,
    LOG_ID_MAIN = 0,
    LOG_ID_RADIO = 1,
    LOG_ID_EVENTS = 2,
    LOG_ID_SYSTEM = 3,
    LOG_ID_CRASH = 4,
    LOG_ID_STATS = 5,
    LOG_ID_SECURITY = 6,
    LOG_ID_KERNEL = 7,
    LOG_ID_MAX,
    LOG_ID_DEFAULT = 0x7FFFFFFF
} log_id_t;

/* 1 when the line was written, -EPERM when its priority is below the minimum, another negative
 * errno when standard error refused it. A null tag is written as an empty one. */
int __android_log_write(int prio, const char* tag, const char* text);
int __android_log_print(int prio, const char* tag, const char* fmt, ...)
        __attribute__((__format__(printf, 3, 4)));
int __android_log_vprint(int prio, const char* tag, const char* fmt, va_list ap)
        __attribute__((__format__(printf, 3, 0)));
/* Writes the message (or "Assertion failed: cond" without one) at ANDROID_LOG_FATAL, whatever
 * the minimum, and aborts. */
void __android_log_assert(const char* cond, const char* tag, const char* fmt, ...)
        __attribute__((__noreturn__)) __attribute__((__format__(printf, 3, 4)));
/* Every buffer is standard error here; an id outside LOG_ID_MIN..LOG_ID_MAX fails with -EINVAL. */
int __android_log_buf_write(int bufID, int prio, const char* tag, const char* text);

/* 1 when a line of prio with this tag would be written, else 0. default_prio is the minimum for
 * tags that neither ANDROID_LOG_TAGS nor __android_log_set_minimum_priority cover. */
int __android_log_is_loggable(int prio, const char* tag, int default_prio);
int __android_log_is_loggable_len(int prio, const char* tag, size_t len, int default_prio);

/* Replaces the default minimum (per-tag entries of ANDROID_LOG_TAGS still win); returns the old. */
int32_t __android_log_set_minimum_priority(int32_t priority);
/* The default minimum in force: ANDROID_LOG_DEFAULT until one was set or read from the
 * environment. */
int32_t __android_log_get_minimum_priority(void);

#ifdef __cplusplus
}
#endif
