// Event functions of the outside sharder library, bound once by name.
#include "aicpu/async_event_util.h"

#include <dlfcn.h>

#include "aicpu/log.h"
#include "aicpu/sharder.h"

namespace aicpu {
namespace {

// Opens the sharder library once per process, looks up four event functions by name, and forwards
// calls to them. GetInstance builds the single object, whose constructor loads the library and
// then binds the functions. A failed load or a missing name is logged rather than treated as
// fatal, so each forwarding method tests its own pointer before the call. The bound pointers lead
// into the library, which is why the handle stays open for the life of the object.
const char *DlErrorText()
{
    const char *e = dlerror();
    return e == nullptr ? "unknown" : e;
}

} // namespace

AsyncEventUtil &AsyncEventUtil::GetInstance()
{
    // A function-local static is built on the first call, and the language makes concurrent first
    // calls wait for that one construction.
    static AsyncEventUtil instance;
    return instance;
}

AsyncEventUtil::AsyncEventUtil()
{
    const char *path = SharderLibraryPath();
    // RTLD_GLOBAL offers the library's symbols to libraries loaded later, and RTLD_LAZY puts off
    // resolving functions until they are first called.
    sharderHandle_ = dlopen(path, RTLD_LAZY | RTLD_GLOBAL);
    if (sharderHandle_ == nullptr) {
        FWK_LOG_WARN("Device sharder dlopen so [%s] failed, error[%s]", path, DlErrorText());
        // Nothing is looked up without a library, and the null handle makes the destructor skip
        // dlclose.
        return;
    }
    InitEventUtil();
    FWK_LOG_INFO("Device sharder dlopen so[%s] success.", path);
}

AsyncEventUtil::~AsyncEventUtil()
{
    if (sharderHandle_ != nullptr) {
        (void)dlclose(sharderHandle_);
    }
}

void AsyncEventUtil::InitEventUtil()
{
    // The four lookups are independent: when one name is missing, a warning is logged and the rest
    // are still bound.
    notifyWaitFunc_ = reinterpret_cast<NotifyWaitFn>(dlsym(sharderHandle_, "AicpuNotifyWait"));
    if (notifyWaitFunc_ == nullptr) {
        FWK_LOG_WARN("Get Function[%s] address failed, error[%s]", "AicpuNotifyWait", DlErrorText());
    }
    regEventCbFunc_ = reinterpret_cast<RegEventCbFn>(dlsym(sharderHandle_, "AicpuRegEventCb"));
    if (regEventCbFunc_ == nullptr) {
        FWK_LOG_WARN("Get Function[%s] address failed, error[%s]", "AicpuRegEventCb", DlErrorText());
    }
    regEventCbWithTimesFunc_ =
        reinterpret_cast<RegEventCbWithTimesFn>(dlsym(sharderHandle_, "AicpuRegEventCbWithTimes"));
    if (regEventCbWithTimesFunc_ == nullptr) {
        FWK_LOG_WARN("Get Function[%s] address failed, error[%s]", "AicpuRegEventCbWithTimes", DlErrorText());
    }
    unregEventCbFunc_ = reinterpret_cast<UnregEventCbFn>(dlsym(sharderHandle_, "AicpuUnregEventCb"));
    if (unregEventCbFunc_ == nullptr) {
        FWK_LOG_WARN("Get Function[%s] address failed, error[%s]", "AicpuUnregEventCb", DlErrorText());
    }
}

void AsyncEventUtil::NotifyWait(void *notifyParam, uint32_t paramLen) const
{
    if (notifyWaitFunc_ == nullptr) {
        // The scheduler's task would wait forever: this is an error.
        FWK_LOG_ERROR("Function[%s] is null", "AicpuNotifyWait");
        return;
    }
    notifyWaitFunc_(notifyParam, paramLen);
}

uint32_t AsyncEventUtil::RegEventCb(uint32_t eventId, uint32_t subEventId, EventCallback &cb)
{
    if (regEventCbFunc_ == nullptr) {
        FWK_LOG_WARN("Function[%s] is null.", "AicpuRegEventCb");
        // An unbound function gives 0 and a warning, and the callback is not registered.
        return 0;
    }
    return static_cast<uint32_t>(regEventCbFunc_(eventId, subEventId, cb));
}

uint32_t AsyncEventUtil::RegEventCb(uint32_t eventId, uint32_t subEventId, EventCallback &cb, uint32_t times)
{
    // This overload depends on its own symbol, so it can be unavailable while the one without a
    // count works, and the other way round.
    if (regEventCbWithTimesFunc_ == nullptr) {
        FWK_LOG_WARN("Function[%s] is null.", "AicpuRegEventCbWithTimes");
        return 0;
    }
    return static_cast<uint32_t>(regEventCbWithTimesFunc_(eventId, subEventId, cb, times));
}

void AsyncEventUtil::UnregEventCb(uint32_t eventId, uint32_t subEventId)
{
    if (unregEventCbFunc_ == nullptr) {
        FWK_LOG_WARN("Function[%s] is null.", "AicpuUnregEventCb");
        return;
    }
    unregEventCbFunc_(eventId, subEventId);
}

} // namespace aicpu
