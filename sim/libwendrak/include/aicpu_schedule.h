/*
 * The custom AI CPU scheduler libraries: custom-operator executor, event
 * manager and scheduler singletons. Calls are journalled in order and their
 * results scripted (see aicpu_sim_journal.h); WaitForShutDown blocks until
 * SIGTERM and returns the scripted "WaitForShutDown" result.
 */
#ifndef AICPU_SCHEDULE_H
#define AICPU_SCHEDULE_H

#include <cstdint>
#include <string>

namespace AicpuSchedule {

class CustomOpExecutor {
public:
    static CustomOpExecutor &GetInstance();
    int32_t InitOpExecutor(int32_t hostPid, const std::string &custSoPath);
};

class AicpuEventManager {
public:
    static AicpuEventManager &GetInstance();
    void InitEventManager(bool a, bool b);
    int32_t SendCtrlCpuMsg(int32_t aicpuPid, uint32_t eventId, const void *data, uint32_t len);
};

class AicpuScheduleInterface {
public:
    static AicpuScheduleInterface &GetInstance();
    int32_t InitAICPUScheduler(uint32_t deviceId, int32_t hostPid, const std::string &pidSign, uint32_t profilingMode,
                               int32_t aicpuPid, uint32_t vfId, bool custom);
    void SetAicpuSdProcId(int32_t aicpuPid);
    int32_t WaitForShutDown(uint32_t deviceId);
    void StopAICPUScheduler(uint32_t deviceId);
};

} // namespace AicpuSchedule

#endif
