/*
 * The device HAL, the scheduler's services, the host data-transfer
 * channel and the run-mode switch as the data pipeline binds them: every one weakly, so the library
 * loads in any process and tests a function's address before relying on
 * it where the process may lack it.
 */
#ifndef DATA_PIPELINE_OUTSIDE_FUNCTIONS_H
#define DATA_PIPELINE_OUTSIDE_FUNCTIONS_H

#define VARNOK_IMPORT __attribute__((weak))
#include "varnok/queue.h"
#undef VARNOK_IMPORT

#define QUENLET_IMPORT __attribute__((weak))
#include "quenlet/train_mode.h"
#undef QUENLET_IMPORT

#include "aicpu_sched/aicpu_sched.h"
#include "tavrin/tdt.h"

namespace aicpu {
int GetTaskAndStreamId(uint64_t &taskId, uint32_t &streamId) __attribute__((weak));
int aicpuGetContext(aicpuContext_t *ctx) __attribute__((weak));
bool StartTimer(uint64_t &timerId, const std::function<void()> &action, uint32_t timeout) __attribute__((weak));
void StopTimer(uint64_t timerId) __attribute__((weak));
int32_t RegisterEventCallback(uint32_t eventId, uint32_t subEventId, const std::function<void(void *)> &cb,
                              bool oneShot) __attribute__((weak));
} // namespace aicpu

uint32_t AicpuGetTaskDefaultTimeout() __attribute__((weak));
void AicpuReportNotifyInfo(aicpu::AsyncNotifyInfo *info) __attribute__((weak));
bool IsProfOpen() __attribute__((weak));
uint64_t NowMicros() __attribute__((weak));
int32_t SendToProfiling(const std::string &record, const std::string &tag) __attribute__((weak));

int32_t TdtDevicePushData(const std::string &channelName, std::vector<TdtPushItem> &items) __attribute__((weak));

#endif
