// AI CPU support calls: control-group placement and the error recorder.
#ifndef AICPU_SUPPORT_H
#define AICPU_SUPPORT_H

#include <cstdint>

namespace aicpu {
// True when the process was placed in the group of the device / function.
bool AddToCgroup(uint32_t deviceId, uint32_t vfId);
void RestoreErrorLog(const char *func, const char *file, int line, uint64_t tid, const char *fmt, ...)
    __attribute__((format(printf, 5, 6)));
} // namespace aicpu

#endif
