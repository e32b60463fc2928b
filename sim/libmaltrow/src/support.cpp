// AI CPU support stand-in: scripted placement, errors journalled as formatted.
#include "aicpu_sim_journal.h"
#include "aicpu_support.h"

#include <cstdarg>
#include <cstdio>
#include <string>

namespace aicpu {

bool AddToCgroup(uint32_t deviceId, uint32_t vfId)
{
    bool ok = aicpu_sim::Scripted("AddToCgroup", 1) != 0;
    aicpu_sim::Journal("AddToCgroup " + std::to_string(deviceId) + " " + std::to_string(vfId) + " -> " +
                       (ok ? "true" : "false"));
    return ok;
}

void RestoreErrorLog(const char *func, const char *file, int line, uint64_t tid, const char *fmt, ...)
{
    (void)tid;
    char text[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof(text), fmt, ap);
    va_end(ap);
    aicpu_sim::Journal(std::string("RestoreErrorLog ") + func + " " + file + ":" + std::to_string(line) + " " + text);
}

} // namespace aicpu
