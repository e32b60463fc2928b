/*
 * The "InitData" operator: binds a channel of the host data-transfer road
 * to a new channel data queue, publishes the dataset that owns it under
 * the channel name, and registers with the data-enqueue interface the
 * closure through which the channel's source fills the queue.
 */
#ifndef DATA_PIPELINE_GET_DATA_KERNELS_H
#define DATA_PIPELINE_GET_DATA_KERNELS_H

#include <cstdint>
#include <memory>
#include <string>

#include "aicpu/cpu_kernel.h"
#include "data_queue.h"

namespace aicpu {
namespace dataset {

class InitDataKorvCpuKernel : public CpuKernel, public std::enable_shared_from_this<InitDataKorvCpuKernel> {
public:
    InitDataKorvCpuKernel() = default;
    ~InitDataKorvCpuKernel() override = default;
    uint32_t Compute(CpuKernelContext &ctx) override;

    uint32_t DeviceQueue();
    bool SetDataQueueFromTdt();
    // True when the element may be pushed; blocks the producer while the
    // queue is over its threshold.
    static bool CheckDataStatus(DataQueue &queue, const std::string &channel, uint64_t &blockedTimes);

    std::unique_ptr<DataQueue> data_queue_;
    std::string channel_name_;

private:
    void QueueDataset(const DastrelPreprocess::TdtDataElem &elem, const std::string &source);

    uint64_t blocked_times_ = 0;
    uint64_t data_index_ = 0;
};

// The dataset bound to a channel, or null when InitData has not run for it.
std::shared_ptr<InitDataKorvCpuKernel> FindDataset(const std::string &channel);

} // namespace dataset
} // namespace aicpu

#endif
