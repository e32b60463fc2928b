// The log line of a component whose environment carries a `log` callback
// and its `ctx` (the module wires it to its gated log).
#ifndef MEDIA_BOSTREL_VEDU_LOG_H
#define MEDIA_BOSTREL_VEDU_LOG_H

#include <linux/kernel.h>

#include <cstdarg>

template <typename Env>
void vedu_logf(const Env *e, int level, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

template <typename Env>
void vedu_logf(const Env *e, int level, const char *fmt, ...)
{
    if (!e->log)
        return;
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    e->log(e->ctx, level, buf);
}

#endif
