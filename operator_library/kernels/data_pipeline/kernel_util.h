/*
 * Services shared by the asynchronous data kernels: the operator timer that
 * reports a timed-out operator with a diagnosis of the queue it waits on,
 * the fill of the operator's notification record, the test for the HAL's
 * message-buffer functions, the test for a channel's device queue and the
 * release of a buffer reference.
 */
#ifndef DATA_PIPELINE_KERNEL_UTIL_H
#define DATA_PIPELINE_KERNEL_UTIL_H

#include <cstdint>
#include <memory>
#include <string>

#include "aicpu/async_event_util.h"
#include "aicpu/cpu_kernel.h"
#include "aicpu/cpu_kernel_context.h"
#include "outside_functions.h"

namespace aicpu {

struct QueueParamter {
    std::string queue_name;
    uint32_t device_id = 0;
};

// Arms the operator timer. On entry cbWithTimer is a copy of cb; when the
// timer is armed it becomes a wrapper that calls cb and then stops the
// timer. 0 (also when the kernel runs untimed), or 2 when the notification
// record cannot be filled.
uint32_t StartAsyncOpTimer(const QueueParamter &param, CpuKernelContext &ctx, const AsyncCallback &cb,
                           AsyncCallback &cbWithTimer, uint32_t timeout);

// Releases one buffer reference; a failure is logged and changes nothing.
void FreeMbuf(Mbuf *mbuf);

// True when the channel is to be served from the device queue of its name:
// the HAL has the queue lookup and it does not answer "no such queue" (any
// other failure counts as present, so the fetch reports it).
bool IsDeviceQueueCreated(const std::string &channelName);

} // namespace aicpu

// Fills task, stream and context from the scheduler and wait type and id
// from the operator's attributes; 0, or 2 when an attribute is missing.
uint32_t InitNotifyInfo(aicpu::CpuKernelContext &ctx, std::shared_ptr<aicpu::AsyncNotifyInfo> &notifyInfo);

// True when the HAL offers halMbufGetDataPtr, halQueueEnQueueBuff and
// halMbufAllocEx.
bool IsHalMbufSupported();

#endif
