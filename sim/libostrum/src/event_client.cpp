// Event client stand-in: calls journalled, answers scripted.
#include "aicpu_sim_journal.h"
#include "ostrum_event.h"

#include <string>

namespace {
std::string Args(uint32_t d, uint32_t t, int32_t h, uint32_t v)
{
    return std::to_string(d) + " " + std::to_string(t) + " " + std::to_string(h) + " " + std::to_string(v);
}
} // namespace

void SetDstTsdEventPid(uint32_t tsdPid) { aicpu_sim::Journal("SetDstTsdEventPid " + std::to_string(tsdPid)); }

int32_t StartupResponse(uint32_t deviceId, uint32_t procType, int32_t hostPid, uint32_t vfId)
{
    aicpu_sim::Journal("StartupResponse " + Args(deviceId, procType, hostPid, vfId));
    return static_cast<int32_t>(aicpu_sim::Scripted("StartupResponse", 0));
}

int32_t StartUpRspAndWaitProcess(uint32_t deviceId, uint32_t procType, int32_t hostPid, uint32_t vfId)
{
    aicpu_sim::Journal("StartUpRspAndWaitProcess " + Args(deviceId, procType, hostPid, vfId));
    return static_cast<int32_t>(aicpu_sim::Scripted("StartUpRspAndWaitProcess", 0));
}
