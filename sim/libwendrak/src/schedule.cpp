// Scheduler stand-in: every call journalled, results scripted.
#include "aicpu_schedule.h"
#include "aicpu_sim_journal.h"

namespace AicpuSchedule {

using aicpu_sim::Journal;
using aicpu_sim::Scripted;
using std::to_string;

CustomOpExecutor &CustomOpExecutor::GetInstance()
{
    // The function-local static is built on the first call, and C++11 makes that safe when threads
    // race; later calls return the same object.
    static CustomOpExecutor e;
    return e;
}

int32_t CustomOpExecutor::InitOpExecutor(int32_t hostPid, const std::string &custSoPath)
{
    // Brackets keep an empty path visible: pid 42 with an empty path gives "InitOpExecutor 42 []".
    Journal("InitOpExecutor " + to_string(hostPid) + " [" + custSoPath + "]");
    // Looked up after journalling, so a scripted failure still leaves its entry.
    return static_cast<int32_t>(Scripted("InitOpExecutor", 0));
}

AicpuEventManager &AicpuEventManager::GetInstance()
{
    static AicpuEventManager m;
    return m;
}

void AicpuEventManager::InitEventManager(bool a, bool b)
{
    // to_string promotes bool to int, so (true, false) reads "InitEventManager 1 0".
    Journal("InitEventManager " + to_string(a) + " " + to_string(b));
}

int32_t AicpuEventManager::SendCtrlCpuMsg(int32_t aicpuPid, uint32_t eventId, const void *data, uint32_t len)
{
    // The payload is never read, only tested for null. The parentheses are needed because + binds
    // tighter than ?:.
    Journal("SendCtrlCpuMsg " + to_string(aicpuPid) + " " + to_string(eventId) + " " +
            (data == nullptr ? "null" : "data") + " " + to_string(len));
    // A fixed result, unlike the two Init calls that return a status.
    return 0;
}

AicpuScheduleInterface &AicpuScheduleInterface::GetInstance()
{
    static AicpuScheduleInterface s;
    return s;
}

int32_t AicpuScheduleInterface::InitAICPUScheduler(uint32_t deviceId, int32_t hostPid, const std::string &pidSign,
                                                   uint32_t profilingMode, int32_t aicpuPid, uint32_t vfId,
                                                   bool custom)
{
    Journal("InitAICPUScheduler " + to_string(deviceId) + " " + to_string(hostPid) + " [" + pidSign + "] " +
            to_string(profilingMode) + " " + to_string(aicpuPid) + " " + to_string(vfId) + " " + to_string(custom));
    return static_cast<int32_t>(Scripted("InitAICPUScheduler", 0));
}

void AicpuScheduleInterface::SetAicpuSdProcId(int32_t aicpuPid) { Journal("SetAicpuSdProcId " + to_string(aicpuPid)); }

int32_t AicpuScheduleInterface::WaitForShutDown(uint32_t deviceId)
{
    // The script is consulted only once this wait returns.
    aicpu_sim::WaitForTerm("WaitForShutDown " + to_string(deviceId));
    return static_cast<int32_t>(Scripted("WaitForShutDown", 0));
}

void AicpuScheduleInterface::StopAICPUScheduler(uint32_t deviceId)
{
    // Only records the call; nothing here ends a wait in WaitForShutDown.
    Journal("StopAICPUScheduler " + to_string(deviceId));
}

} // namespace AicpuSchedule
