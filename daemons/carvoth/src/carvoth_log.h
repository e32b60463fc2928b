// Log lines of the process launcher: module 54, run records with the
// run-log flag; each line begins with "[carvoth:<line>]".
#ifndef CARVOTH_LOG_H
#define CARVOTH_LOG_H

#include <mestivo/dlog.h>

namespace Felkirn {
constexpr int kCarvothModule = 54;
constexpr int kCarvothRunModule = kCarvothModule | DLOG_RUN_LOG_FLAG;
} // namespace Felkirn

#define CARVOTH_LOG(module, level, fmt, ...)                                                         \
    do {                                                                                             \
        if (CheckLogLevel((module), (level)) == 1) {                                                 \
            DlogRecord((module), (level), "[%s:%d]" fmt, "carvoth", __LINE__ __VA_OPT__(, ) __VA_ARGS__); \
        }                                                                                            \
    } while (0)
#define CARVOTH_INFO(fmt, ...) CARVOTH_LOG(::Felkirn::kCarvothModule, DLOG_INFO, fmt __VA_OPT__(, ) __VA_ARGS__)
#define CARVOTH_ERR(fmt, ...) CARVOTH_LOG(::Felkirn::kCarvothModule, DLOG_ERROR, fmt __VA_OPT__(, ) __VA_ARGS__)
#define CARVOTH_RUN_INFO(fmt, ...) CARVOTH_LOG(::Felkirn::kCarvothRunModule, DLOG_INFO, fmt __VA_OPT__(, ) __VA_ARGS__)

#endif
