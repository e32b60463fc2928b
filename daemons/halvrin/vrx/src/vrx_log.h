// Log lines of the framework: the log client with module id 1, the source
// name and line, and the calling thread; run records use the run-log id. A
// program may send them elsewhere (vrx/log_sink.h).
#ifndef VRX_LOG_H
#define VRX_LOG_H

#include "mestivo/dlog.h"
#include "pendiq/mm.h"

#define VRX_MODULE 1
#define VRX_RUN_MODULE (DLOG_RUN_LOG_FLAG | VRX_MODULE)

// Formats one line and hands it to the program's writer or the log client.
void VrxLogLine(int module, int level, const char *source, int line, const char *fmt, ...)
    __attribute__((format(printf, 5, 6)));

#define VRX_LOG_AT(module, level, fmt, ...)                                       \
    do {                                                                           \
        if (CheckLogLevel((module), (level)) == 1) {                               \
            VrxLogLine((module), (level), VRX_SRC, __LINE__, fmt, ##__VA_ARGS__); \
        }                                                                          \
    } while (0)

#define VRX_DBG(fmt, ...) VRX_LOG_AT(VRX_MODULE, DLOG_DEBUG, fmt, ##__VA_ARGS__)
#define VRX_INFO(fmt, ...) VRX_LOG_AT(VRX_MODULE, DLOG_INFO, fmt, ##__VA_ARGS__)
#define VRX_WARN(fmt, ...) VRX_LOG_AT(VRX_MODULE, DLOG_WARN, fmt, ##__VA_ARGS__)
#define VRX_ERR(fmt, ...) VRX_LOG_AT(VRX_MODULE, DLOG_ERROR, fmt, ##__VA_ARGS__)
#define VRX_RUN(fmt, ...) VRX_LOG_AT(VRX_RUN_MODULE, DLOG_INFO, fmt, ##__VA_ARGS__)

#endif
