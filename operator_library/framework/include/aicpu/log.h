/*
 * Log output of the operator library.
 *
 * Every line goes to the log client under module id 36 (event lines: 36 with
 * bit 24 set) with one of three prefixes:
 *   framework          "[file:line][function][tid:N]message"   FWK_LOG_*
 *   base-interface     "[file:line][function][tid:N]:message"  KERNEL_LOG_*
 *   registered-kernel  "[AICPU][file:line][tid:N]:message"     AICPU_LOG_*
 * Event lines (AICPU_LOG_EVENT) carry the function name in place of the file.
 *
 * The level gate (CheckLogLevel must answer exactly 1) runs before anything
 * of the statement is evaluated: neither the thread id nor any message
 * argument is computed for a suppressed line. Framework ERROR lines and event
 * lines skip the gate. DlogRecord is used when the loaded log client has it,
 * DlogInner otherwise.
 */
#ifndef AICPU_LOG_H
#define AICPU_LOG_H

#include <cstdint>

#include "mestivo/dlog.h"

// Bound weakly: a log client without it leaves the address null.
extern "C" void DlogRecord(int moduleId, int level, const char *fmt, ...)
    __attribute__((weak, format(printf, 3, 4)));

namespace aicpu {

constexpr int kAicpuModuleId = 36;
constexpr int kAicpuEventModuleId = 0x1000024;  // module 36 with bit 24 set

constexpr int kLogLevelDebug = 0;
constexpr int kLogLevelInfo = 1;
constexpr int kLogLevelWarning = 2;
constexpr int kLogLevelError = 3;
constexpr int kLogLevelEvent = 16;

} // namespace aicpu

// Kernel thread id of the calling thread, asked of the system once per thread.
int64_t GetTid();

#define AICPU_LOG_WRITE_(moduleId, level, fmt, ...)                               \
    do {                                                                          \
        if (&DlogRecord != nullptr) {                                             \
            DlogRecord((moduleId), (level), fmt, ##__VA_ARGS__);                  \
        } else {                                                                  \
            DlogInner((moduleId), (level), fmt, ##__VA_ARGS__);                   \
        }                                                                         \
    } while (0)

#define AICPU_LOG_GATED_(level, prefixedFmt, ...)                                 \
    do {                                                                          \
        if (CheckLogLevel(::aicpu::kAicpuModuleId, (level)) == 1) {               \
            AICPU_LOG_WRITE_(::aicpu::kAicpuModuleId, (level), prefixedFmt,       \
                             ##__VA_ARGS__);                                      \
        }                                                                         \
    } while (0)

// Framework form: no colon between the prefix and the message.
#define FWK_LOG_AT_(level, fmt, ...)                                              \
    AICPU_LOG_GATED_(level, "[%s:%d][%s][tid:%ld]" fmt, __FILE_NAME__, __LINE__,  \
                     __func__, static_cast<long>(GetTid()), ##__VA_ARGS__)
#define FWK_LOG_DEBUG(fmt, ...) FWK_LOG_AT_(::aicpu::kLogLevelDebug, fmt, ##__VA_ARGS__)
#define FWK_LOG_INFO(fmt, ...) FWK_LOG_AT_(::aicpu::kLogLevelInfo, fmt, ##__VA_ARGS__)
#define FWK_LOG_WARN(fmt, ...) FWK_LOG_AT_(::aicpu::kLogLevelWarning, fmt, ##__VA_ARGS__)
// Framework errors always reach the client.
#define FWK_LOG_ERROR(fmt, ...)                                                   \
    AICPU_LOG_WRITE_(::aicpu::kAicpuModuleId, ::aicpu::kLogLevelError,            \
                     "[%s:%d][%s][tid:%ld]" fmt, __FILE_NAME__, __LINE__, __func__, \
                     static_cast<long>(GetTid()), ##__VA_ARGS__)

// Base-interface form: a colon before the message.
#define KERNEL_LOG_AT_(level, fmt, ...)                                           \
    AICPU_LOG_GATED_(level, "[%s:%d][%s][tid:%lu]:" fmt, __FILE_NAME__, __LINE__, \
                     __func__, static_cast<unsigned long>(GetTid()), ##__VA_ARGS__)
#define KERNEL_LOG_DEBUG(fmt, ...) KERNEL_LOG_AT_(::aicpu::kLogLevelDebug, fmt, ##__VA_ARGS__)
#define KERNEL_LOG_INFO(fmt, ...) KERNEL_LOG_AT_(::aicpu::kLogLevelInfo, fmt, ##__VA_ARGS__)
#define KERNEL_LOG_WARN(fmt, ...) KERNEL_LOG_AT_(::aicpu::kLogLevelWarning, fmt, ##__VA_ARGS__)
#define KERNEL_LOG_ERROR(fmt, ...) KERNEL_LOG_AT_(::aicpu::kLogLevelError, fmt, ##__VA_ARGS__)

// Registered-kernel form: the tag, file and line, no function name.
#define AICPU_LOG_AT_(level, fmt, ...)                                            \
    AICPU_LOG_GATED_(level, "[%s][%s:%d][tid:%lu]:" fmt, "AICPU", __FILE_NAME__,  \
                     __LINE__, static_cast<unsigned long>(GetTid()), ##__VA_ARGS__)
#define AICPU_LOG_DEBUG(fmt, ...) AICPU_LOG_AT_(::aicpu::kLogLevelDebug, fmt, ##__VA_ARGS__)
#define AICPU_LOG_INFO(fmt, ...) AICPU_LOG_AT_(::aicpu::kLogLevelInfo, fmt, ##__VA_ARGS__)
#define AICPU_LOG_WARN(fmt, ...) AICPU_LOG_AT_(::aicpu::kLogLevelWarning, fmt, ##__VA_ARGS__)
#define AICPU_LOG_ERROR(fmt, ...) AICPU_LOG_AT_(::aicpu::kLogLevelError, fmt, ##__VA_ARGS__)

// Event line (queue progress): no gate, event module id, function in place
// of the file name.
#define AICPU_LOG_EVENT(fmt, ...)                                                 \
    AICPU_LOG_WRITE_(::aicpu::kAicpuEventModuleId, ::aicpu::kLogLevelEvent,       \
                     "[%s][%s:%d][tid:%lu]:" fmt, "AICPU", __func__, __LINE__,    \
                     static_cast<unsigned long>(GetTid()), ##__VA_ARGS__)

#endif // AICPU_LOG_H
