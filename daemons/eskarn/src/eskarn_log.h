// Log lines of the resource manager: "[file:line][module] [function line] "
// and the message, through the log client. Each source file names itself in
// ESKARN_LOG_FILE before including this header.
#ifndef ESKARN_LOG_H
#define ESKARN_LOG_H

#include <mestivo/dlog.h>
#include <varnok/dev_status.h>

namespace eskarn {
constexpr int kLogModule = 10;
constexpr int kTraceModule = 0x100000A;
constexpr int kDriverModule = 7;
} // namespace eskarn

#define ESKARN_LOG(mod, level, fmt, ...)                                                                       \
    DlogRecord(mod, level, "[%s:%d][%s] [%s %d] " fmt, ESKARN_LOG_FILE, __LINE__,                              \
               drv_log_get_module_str(eskarn::kDriverModule), __func__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)
#define ESKARN_ERR(fmt, ...) ESKARN_LOG(eskarn::kLogModule, DLOG_ERROR, fmt __VA_OPT__(, ) __VA_ARGS__)
#define ESKARN_INFO(fmt, ...) ESKARN_LOG(eskarn::kLogModule, DLOG_INFO, fmt __VA_OPT__(, ) __VA_ARGS__)
#define ESKARN_TRACE(fmt, ...) ESKARN_LOG(eskarn::kTraceModule, DLOG_INFO, fmt __VA_OPT__(, ) __VA_ARGS__)

#endif
