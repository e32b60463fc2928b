#include "registered_util.h"

#include <atomic>
#include <chrono>

namespace aicpu {
namespace registered {

std::string DataTypeText(int32_t code)
{
    static const char *const kNames[] = {
        "DT_FLOAT",     "DT_FLOAT16",    "DT_INT8",       "DT_INT32",      "DT_UINT8",     "DT_UNDEFINED",
        "DT_INT16",     "DT_UINT16",     "DT_UINT32",     "DT_INT64",      "DT_UINT64",    "DT_DOUBLE",
        "DT_BOOL",      "DT_STRING",     "DT_DUAL_SUB_INT8", "DT_DUAL_SUB_UINT8", "DT_COMPLEX64", "DT_COMPLEX128",
        "DT_QINT8",     "DT_QINT16",     "DT_QINT32",     "DT_QUINT8",     "DT_QUINT16",   "DT_RESOURCE",
        "DT_STRING_REF", "DT_DUAL",      "DT_VARIANT",    "DT_BF16",       "DT_UNDEFINED", "DT_INT4",
        "DT_UINT1",     "DT_INT2",       "DT_UINT2",      "DT_COMPLEX32",
    };
    constexpr int32_t kCount = static_cast<int32_t>(sizeof(kNames) / sizeof(kNames[0]));
    if (code < 0 || code >= kCount || code == 5 || code == 28) {
        return "DT_UNDEFINED(" + std::to_string(code) + ")";
    }
    return kNames[code];
}

bool HasRoom(const Tensor *tensor, uint64_t bytes)
{
    if (tensor == nullptr) {
        return false;
    }
    if (bytes == 0) {
        return true;
    }
    return tensor->GetData() != nullptr && tensor->GetDataSize() >= bytes;
}

namespace {
std::atomic<ClockFn> g_clockOverride{nullptr};
}

int64_t SystemClockNanos()
{
    ClockFn fn = g_clockOverride.load();
    if (fn != nullptr) {
        return fn();
    }
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

ClockFn SetSystemClockForTest(ClockFn fn)
{
    return g_clockOverride.exchange(fn);
}

} // namespace registered
} // namespace aicpu
