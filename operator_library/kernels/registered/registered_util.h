// Helpers shared by the registered kernels: statuses, the data-type text of
// unsupported-type messages, tensor room checks and the clock seam.
#ifndef TOLVANE_REGISTERED_UTIL_H
#define TOLVANE_REGISTERED_UTIL_H

#include <cstdint>
#include <string>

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

#endif // TOLVANE_REGISTERED_UTIL_H
