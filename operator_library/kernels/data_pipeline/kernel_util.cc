// Operator timer, notification record and HAL capability of the data kernels.
#include "kernel_util.h"

#include "aicpu/log.h"

namespace {
constexpr uint32_t kStatusMissingAttr = 2;
constexpr uint32_t kTimeoutRetCode = 7;
} // namespace

namespace aicpu {

namespace {

// Logs the state of the queue a timed-out operator waited on.
void LogQueueDiagnosis(const std::string &queueName, uint32_t deviceId)
{
    uint32_t queueId = 0;
    const int found = &halQueueGetQidbyName != nullptr
                          ? halQueueGetQidbyName(deviceId, queueName.c_str(), &queueId)
                          : VARNOK_QUEUE_NOT_EXIST;
    if (found != 0) {
        AICPU_LOG_WARN("DevId:%d not find queue:%s.\n", static_cast<int>(deviceId), queueName.c_str());
        return;
    }
    if (&halQueueQueryInfo == nullptr) {
        return;
    }
    QueueInfo info{};
    info.lastEnqueTime = timeval{};
    info.lastDequeTime = timeval{};
    const int ret = halQueueQueryInfo(deviceId, queueId, &info);
    if (ret != 0) {
        AICPU_LOG_ERROR("Failed to executer halQueueQueryInfo, error[%d].", ret);
        return;
    }
    AICPU_LOG_ERROR("device_id:%u, queue_name:%s, queue_id:%u, size:%d, depth:%d, status:%d, workMode:%d, type:%d, "
                    "enqueCnt:%lu, dequeCnt=%lu, enqueFailCnt=%lu, dequeFailCnt=%lu, enqueEventOk=%lu, "
                    "enqueEventFail=%lu, FullToNotFullEventOkCnt=%lu, FullToNotFullEventFailCnt = %lu, "
                    "lastEnqueTime.tv_sec:%ld, lastEnqueTime.tv_usec:%ld, lastDequeTime.tv_sec:%ld, "
                    "lastDequeTime.tv_usec:%ld.",
                    deviceId, queueName.c_str(), queueId, info.size, info.depth, info.status, info.workMode, info.type,
                    static_cast<unsigned long>(info.enqueCnt), static_cast<unsigned long>(info.dequeCnt),
                    static_cast<unsigned long>(info.enqueFailCnt), static_cast<unsigned long>(info.dequeFailCnt),
                    static_cast<unsigned long>(info.enqueEventOk), static_cast<unsigned long>(info.enqueEventFail),
                    static_cast<unsigned long>(info.fullToNotFullEventOkCnt),
                    static_cast<unsigned long>(info.fullToNotFullEventFailCnt),
                    static_cast<long>(info.lastEnqueTime.tv_sec), static_cast<long>(info.lastEnqueTime.tv_usec),
                    static_cast<long>(info.lastDequeTime.tv_sec), static_cast<long>(info.lastDequeTime.tv_usec));
}

} // namespace

uint32_t StartAsyncOpTimer(const QueueParamter &param, CpuKernelContext &ctx, const AsyncCallback &cb,
                           AsyncCallback &cbWithTimer, uint32_t timeout)
{
    const std::string opType = ctx.GetOpType();
    if (&StartTimer == nullptr) {
        AICPU_LOG_WARN("op[%s] set op timer failed, because aicpu::StartTimer is nullptr.", opType.c_str());
        return 0;
    }
    auto notifyInfo = std::make_shared<AsyncNotifyInfo>();
    *notifyInfo = AsyncNotifyInfo{};
    const uint32_t ret = InitNotifyInfo(ctx, notifyInfo);
    if (ret != 0) {
        AICPU_LOG_ERROR("op[%s] init notify info failed, ret is [%u].", opType.c_str(), ret);
        return ret;
    }
    const std::string queueName = param.queue_name;
    const uint32_t deviceId = param.device_id;
    std::function<void()> onTimeout = [opType, notifyInfo, queueName, deviceId]() {
        LogQueueDiagnosis(queueName, deviceId);
        AICPU_LOG_ERROR("op[%s] timeout, notify_info wait_type=%d, wait_id=%u, stream_id=%u, task_id=%lu.",
                        opType.c_str(), static_cast<int>(notifyInfo->waitType), notifyInfo->waitId,
                        notifyInfo->streamId, static_cast<unsigned long>(notifyInfo->taskId));
        if (&AicpuReportNotifyInfo != nullptr) {
            notifyInfo->retCode = kTimeoutRetCode;
            AicpuReportNotifyInfo(notifyInfo.get());
        }
    };
    uint64_t timerId = 0;
    if (!StartTimer(timerId, onTimeout, timeout)) {
        AICPU_LOG_WARN("op[%s] set op timer failed, because aicpu::StartTimer failed.", opType.c_str());
        return 0;
    }
    AICPU_LOG_DEBUG("op[%s] set op timer success, notify_info wait_type is [%d], wait_id is [%u], stream_id=%u, "
                    "task_id=%lu, timeout is [%u].",
                    opType.c_str(), static_cast<int>(notifyInfo->waitType), notifyInfo->waitId, notifyInfo->streamId,
                    static_cast<unsigned long>(notifyInfo->taskId), timeout);
    AsyncCallback kernelCb = cb;
    cbWithTimer = [kernelCb, timerId](uint32_t status) {
        kernelCb(status);
        if (&StopTimer != nullptr) {
            StopTimer(timerId);
        }
    };
    return 0;
}

void FreeMbuf(Mbuf *mbuf)
{
    const int ret = halMbufFree(mbuf);
    if (ret != 0) {
        AICPU_LOG_ERROR("Call halMbufFree ret:%d.", ret);
    }
}

bool IsDeviceQueueCreated(const std::string &channelName)
{
    aicpuContext_t context{};
    if (&aicpuGetContext != nullptr) {
        (void)aicpuGetContext(&context);
    }
    if (&halQueueGetQidbyName == nullptr) {
        return false;
    }
    uint32_t queueId = 0;
    const int ret = halQueueGetQidbyName(context.deviceId, channelName.c_str(), &queueId);
    if (ret == VARNOK_QUEUE_NOT_EXIST || ret == VARNOK_QUEUE_NOT_EXIST_ALT) {
        AICPU_LOG_WARN("Queue is not create, use tdt instead.");
        return false;
    }
    if (ret != 0) {
        AICPU_LOG_ERROR("Get queue id from queue name failed.");
    }
    return true;
}

} // namespace aicpu

uint32_t InitNotifyInfo(aicpu::CpuKernelContext &ctx, std::shared_ptr<aicpu::AsyncNotifyInfo> &notifyInfo)
{
    if (&aicpu::GetTaskAndStreamId != nullptr) {
        (void)aicpu::GetTaskAndStreamId(notifyInfo->taskId, notifyInfo->streamId);
    }
    if (&aicpu::aicpuGetContext != nullptr) {
        (void)aicpu::aicpuGetContext(&notifyInfo->ctx);
    }
    aicpu::AttrValue *waitType = ctx.GetAttr("wait_type");
    if (waitType == nullptr) {
        AICPU_LOG_ERROR("init notify info failed, wait_type_attr is nullptr.");
        return kStatusMissingAttr;
    }
    notifyInfo->waitType = static_cast<uint8_t>(waitType->GetInt());
    aicpu::AttrValue *waitId = ctx.GetAttr("wait_id");
    if (waitId == nullptr) {
        AICPU_LOG_ERROR("init notify info failed, wait_id_attr is nullptr.");
        return kStatusMissingAttr;
    }
    notifyInfo->waitId = static_cast<uint32_t>(waitId->GetInt());
    return 0;
}

bool IsHalMbufSupported()
{
    return &halMbufGetDataPtr != nullptr && &halQueueEnQueueBuff != nullptr && &halMbufAllocEx != nullptr;
}
