// Line transport: writes each line to standard error, prefixed with the level
// and module, in one write call so lines of different threads do not mix.
#include "internal.h"
#include "mestivo/dlog.h"

#include <cstdio>
#include <unistd.h>

namespace mestivo {
namespace {

const char *LevelName(int level)
{
    switch (level) {
        case DLOG_DEBUG: return "DEBUG";
        case DLOG_INFO: return "INFO";
        case DLOG_WARN: return "WARNING";
        case DLOG_ERROR: return "ERROR";
        case DLOG_EVENT: return "EVENT";
        default: return "UNKNOWN";
    }
}

} // namespace

void Deliver(int moduleId, int level, const char *text, size_t len)
{
    char out[DLOG_MAX_LINE + 64];
    int n = std::snprintf(out, sizeof(out), "[%s] %d: %.*s\n", LevelName(level), moduleId,
                          static_cast<int>(len), text);
    if (n > 0) {
        size_t total = static_cast<size_t>(n) < sizeof(out) ? static_cast<size_t>(n) : sizeof(out) - 1;
        ssize_t w = write(STDERR_FILENO, out, total);
        (void)w;
    }
}

void FlushTransport() {}

} // namespace mestivo
