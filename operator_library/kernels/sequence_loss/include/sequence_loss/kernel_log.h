/*
 * Log lines of code shared through headers (tensor view, sparse tensor):
 * they carry the base-interface prefix with the name of the kernel source
 * that includes the header, not the header's own name.
 */
#ifndef SEQUENCE_LOSS_KERNEL_LOG_H
#define SEQUENCE_LOSS_KERNEL_LOG_H

#include "aicpu/log.h"

namespace aicpu {
namespace seqloss_detail {
// Last path component of a compile-time path.
constexpr const char *BaseName(const char *path)
{
    const char *base = path;
    for (const char *p = path; *p != '\0'; ++p) {
        if (*p == '/') {
            base = p + 1;
        }
    }
    return base;
}
} // namespace seqloss_detail
} // namespace aicpu

#define SEQLOSS_HEADER_LOG_(level, fmt, ...)                                       \
    AICPU_LOG_GATED_(level, "[%s:%d][%s][tid:%lu]:" fmt,                           \
                     ::aicpu::seqloss_detail::BaseName(__BASE_FILE__), __LINE__,   \
                     __func__, static_cast<unsigned long>(GetTid()), ##__VA_ARGS__)
#define SEQLOSS_HEADER_LOG_DEBUG(fmt, ...) SEQLOSS_HEADER_LOG_(::aicpu::kLogLevelDebug, fmt, ##__VA_ARGS__)
#define SEQLOSS_HEADER_LOG_WARN(fmt, ...) SEQLOSS_HEADER_LOG_(::aicpu::kLogLevelWarning, fmt, ##__VA_ARGS__)
#define SEQLOSS_HEADER_LOG_ERROR(fmt, ...) SEQLOSS_HEADER_LOG_(::aicpu::kLogLevelError, fmt, ##__VA_ARGS__)

#endif // SEQUENCE_LOSS_KERNEL_LOG_H
