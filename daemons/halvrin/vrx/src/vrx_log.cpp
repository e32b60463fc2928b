// The framework's log lines: to the log client, or to the writer that the
// program set.
#include "vrx_log.h"

#include "vrx/log_sink.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace {

std::atomic<Vrx::LogSink> g_sink{nullptr};

} // namespace

namespace Vrx {

void SetLogSink(LogSink sink)
{
    g_sink.store(sink, std::memory_order_release);
}

} // namespace Vrx

void VrxLogLine(int module, int level, const char *source, int line, const char *fmt, ...)
{
    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(text, sizeof(text), fmt, ap);
    va_end(ap);
    if (n < 0) {
        return;
    }
    Vrx::LogSink sink = g_sink.load(std::memory_order_acquire);
    if (sink != nullptr) {
        sink(level, source, line, text);
        return;
    }
    DlogInner(module, level, "[%s:%d][tid:%d] %s", source, line, mmGetTid(), text);
}
