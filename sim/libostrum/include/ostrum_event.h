// Task-scheduler event client: where events go and the start-up answers to
// the task-scheduler daemon. Journalled and scripted (aicpu_sim_journal.h).
#ifndef OSTRUM_EVENT_H
#define OSTRUM_EVENT_H

#include <cstdint>

void SetDstTsdEventPid(uint32_t tsdPid);
int32_t StartupResponse(uint32_t deviceId, uint32_t procType, int32_t hostPid, uint32_t vfId);
int32_t StartUpRspAndWaitProcess(uint32_t deviceId, uint32_t procType, int32_t hostPid, uint32_t vfId);

#endif
