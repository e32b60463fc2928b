/*
 * Completion of asynchronous launches: the record handed to the scheduler
 * and the event functions of the outside sharder library, bound by name.
 */
#ifndef AICPU_ASYNC_EVENT_UTIL_H
#define AICPU_ASYNC_EVENT_UTIL_H

#include <cstddef>
#include <cstdint>
#include <functional>

#include "aicpu_sched/aicpu_sched.h"

namespace aicpu {

// Passed on as untyped bytes, so the layout is part of the contract. The one-byte waitType is
// followed by three bytes of padding that bring waitId to offset 4; retCode ends at 24 and ctx
// fills the remaining 16 bytes. Moving or resizing a field breaks the build at the checks below.
struct AsyncNotifyInfo {
    uint8_t waitType;
    uint32_t waitId;
    uint64_t taskId;
    uint32_t streamId;
    uint32_t retCode;
    aicpuContext_t ctx;
};
static_assert(sizeof(AsyncNotifyInfo) == 40, "AsyncNotifyInfo is 40 bytes");
static_assert(offsetof(AsyncNotifyInfo, waitId) == 4, "waitId at 4");
static_assert(offsetof(AsyncNotifyInfo, taskId) == 8, "taskId at 8");
static_assert(offsetof(AsyncNotifyInfo, streamId) == 16, "streamId at 16");
static_assert(offsetof(AsyncNotifyInfo, retCode) == 20, "status at 20");
static_assert(offsetof(AsyncNotifyInfo, ctx) == 24, "context at 24");

using EventCallback = std::function<void(void *)>;

class AsyncEventUtil {
public:
    static AsyncEventUtil &GetInstance();

    // The void pointer carries no type, so paramLen has to state the record's size in bytes.
    void NotifyWait(void *notifyParam, uint32_t paramLen) const;
    uint32_t RegEventCb(uint32_t eventId, uint32_t subEventId, EventCallback &cb);
    uint32_t RegEventCb(uint32_t eventId, uint32_t subEventId, EventCallback &cb, uint32_t times);
    void UnregEventCb(uint32_t eventId, uint32_t subEventId);

    AsyncEventUtil(const AsyncEventUtil &) = delete;
    AsyncEventUtil &operator=(const AsyncEventUtil &) = delete;

private:
    AsyncEventUtil();
    ~AsyncEventUtil();
    void InitEventUtil();

    using NotifyWaitFn = void (*)(void *, uint32_t);
    using RegEventCbFn = int32_t (*)(uint32_t, uint32_t, const EventCallback &);
    using RegEventCbWithTimesFn = int32_t (*)(uint32_t, uint32_t, const EventCallback &, uint32_t);
    using UnregEventCbFn = void (*)(uint32_t, uint32_t);

    void *sharderHandle_ = nullptr;
    // The pointers start null and are looked up by name, so the compiler cannot check them: each
    // signature must match the library's function exactly.
    NotifyWaitFn notifyWaitFunc_ = nullptr;
    // Takes a std::function across the library boundary, which works only if both sides are built
    // with compatible C++ standard libraries.
    RegEventCbFn regEventCbFunc_ = nullptr;
    RegEventCbWithTimesFn regEventCbWithTimesFunc_ = nullptr;
    UnregEventCbFn unregEventCbFunc_ = nullptr;
};

} // namespace aicpu

#endif // AICPU_ASYNC_EVENT_UTIL_H
