// Helpers shared by the registered kernels: statuses, the data-type text of
// unsupported-type messages, tensor room checks and the clock seam.
#ifndef TOLVANE_REGISTERED_UTIL_H
#define TOLVANE_REGISTERED_UTIL_H

#include <cstdint>
#include <string>

#include "aicpu/log.h"
#include "aicpu/tensor.h"

namespace aicpu {
namespace registered {

constexpr uint32_t kOk = 0;
constexpr uint32_t kParamInvalid = 1;
constexpr uint32_t kInnerError = 2;

// The name of a data-type code ("DT_FLOAT", "DT_INT32", ...), or
// "DT_UNDEFINED(<code>)" for a code without one.
std::string DataTypeText(int32_t code);

// True when the tensor exists and can hold `bytes` bytes: its recorded data
// size is at least `bytes` and, unless `bytes` is 0, its data address is set.
bool HasRoom(const Tensor *tensor, uint64_t bytes);

// The system clock, nanoseconds since the epoch. Every clock reading that
// seeds a registered kernel's generator goes through here.
int64_t SystemClockNanos();

// Replaces the clock for tests (nullptr restores it); returns the previous
// override.
using ClockFn = int64_t (*)();
ClockFn SetSystemClockForTest(ClockFn fn);

} // namespace registered
} // namespace aicpu

// The body of Compute for a kernel that checks, then computes: the start,
// failure and success lines around the two steps. A check's failure returns
// its status unchanged (it has logged the cause). A macro, so the lines carry
// the kernel's own source name.
#define AICPU_REGISTERED_COMPUTE(kernel, checkCall, computeCall)   \
    do {                                                           \
        AICPU_LOG_INFO(kernel "::Compute start!!");                \
        uint32_t status_ = (checkCall);                            \
        if (status_ != 0) {                                        \
            return status_;                                        \
        }                                                          \
        status_ = (computeCall);                                   \
        if (status_ != 0) {                                        \
            AICPU_LOG_ERROR(kernel "::Compute failed");            \
            return status_;                                        \
        }                                                          \
        AICPU_LOG_INFO(kernel "::Compute success!!");              \
        return 0;                                                  \
    } while (0)

#endif // TOLVANE_REGISTERED_UTIL_H
