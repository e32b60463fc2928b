// The "InitData" kernel, the process-wide dataset map and the queue-dataset
// closure that fills a channel's queue from its source.
#include "get_data_kernels.h"

#include <map>
#include <mutex>
#include <new>

#include "aicpu/cpu_kernel_register.h"
#include "aicpu/log.h"
#include "outside_functions.h"
#include "tdt_data_enqueue.h"

namespace aicpu {
namespace dataset {

namespace {

constexpr uint32_t kStatusBadParam = 1;
constexpr uint32_t kStatusInitFailed = 4;

// Channel name to its dataset; entries live until the process ends. Made
// on first use and never destroyed, as source threads may outlive exit.
struct DatasetMap {
    std::mutex mu;
    std::map<std::string, std::shared_ptr<InitDataKorvCpuKernel>> datasets;
};
DatasetMap &g_datasetMap()
{
    static DatasetMap *m = new DatasetMap;
    return *m;
}

// Publishes the dataset unless the channel has one; the channel's dataset.
std::shared_ptr<InitDataKorvCpuKernel> PublishDataset(const std::string &channel,
                                                      const std::shared_ptr<InitDataKorvCpuKernel> &dataset)
{
    std::lock_guard<std::mutex> lock(g_datasetMap().mu);
    return g_datasetMap().datasets.emplace(channel, dataset).first->second;
}

} // namespace

std::shared_ptr<InitDataKorvCpuKernel> FindDataset(const std::string &channel)
{
    std::lock_guard<std::mutex> lock(g_datasetMap().mu);
    auto it = g_datasetMap().datasets.find(channel);
    return it == g_datasetMap().datasets.end() ? nullptr : it->second;
}

uint32_t InitDataKorvCpuKernel::Compute(CpuKernelContext &ctx)
{
    KERNEL_LOG_INFO("InitDataKorvCpuKernel::Compute start!!");
    AttrValue *channel = ctx.GetAttr("channel_name");
    if (channel == nullptr) {
        KERNEL_LOG_ERROR("Get channel_name failed.");
        return kStatusBadParam;
    }
    channel_name_ = channel->GetString();
    const uint32_t ret = DeviceQueue();
    if (ret != 0) {
        KERNEL_LOG_ERROR("InitDataKorvCpuKernel::Compute failed");
    } else {
        KERNEL_LOG_INFO("InitDataKorvCpuKernel::Compute success!!");
    }
    return ret;
}

uint32_t InitDataKorvCpuKernel::DeviceQueue()
{
    KERNEL_LOG_INFO("InitData Start, channel_name:%s", channel_name_.c_str());
    if (&SetTrainMode != nullptr) {
        (void)SetTrainMode(QUENLET_MODE_TRAIN);
    }
    KERNEL_LOG_INFO("SetTrainMode down.");
    std::unique_ptr<DataQueue> queue(new (std::nothrow) DataQueue(channel_name_));
    if (queue == nullptr) {
        KERNEL_LOG_ERROR("Init data_queue failed, channel_name_  = %s", channel_name_.c_str());
        return kStatusInitFailed;
    }
    std::shared_ptr<InitDataKorvCpuKernel> dataset(new (std::nothrow) InitDataKorvCpuKernel);
    if (dataset == nullptr) {
        KERNEL_LOG_ERROR("Init data_queue failed, channel_name_  = %s", channel_name_.c_str());
        return kStatusInitFailed;
    }
    dataset->data_queue_ = std::move(queue);
    dataset->channel_name_ = channel_name_;
    // A channel bound before keeps its dataset; the closure is bound to the
    // dataset the map holds, so it never refers to one that goes away here.
    const std::shared_ptr<InitDataKorvCpuKernel> kept = PublishDataset(channel_name_, dataset);
    if (!kept->SetDataQueueFromTdt()) {
        KERNEL_LOG_ERROR("Set DataQueue failed, channel_name = %s", channel_name_.c_str());
        return kStatusInitFailed;
    }
    KERNEL_LOG_INFO("InitData End, channel_name:%s", channel_name_.c_str());
    return 0;
}

bool InitDataKorvCpuKernel::SetDataQueueFromTdt()
{
    if (data_queue_ == nullptr) {
        KERNEL_LOG_ERROR("DataQueue can not be nullptr, channel_name = %s", channel_name_.c_str());
        return false;
    }
    KERNEL_LOG_INFO("GetNext set queue dataset func, source: %s", channel_name_.c_str());
    std::shared_ptr<InitDataKorvCpuKernel> self = shared_from_this();
    SetClosure([self](const DastrelPreprocess::TdtDataElem &elem,
                      const std::string &source) { self->QueueDataset(elem, source); },
               channel_name_);
    return true;
}

void InitDataKorvCpuKernel::QueueDataset(const DastrelPreprocess::TdtDataElem &elem, const std::string &source)
{
    KERNEL_LOG_INFO("GetNext queue dataset func In");
    if (!CheckDataStatus(*data_queue_, channel_name_, blocked_times_)) {
        KERNEL_LOG_INFO("GetNext queue dataset func: check Data status False");
        // Not pushed: the buffer goes back to its source (nothing once the
        // interface is stopped).
        FreeTdtMemory(source, elem.dataPtr_.get());
        return;
    }
    if (elem.dataType_ == DastrelPreprocess::kTdtEndOfSequence) {
        KERNEL_LOG_INFO("GetNext queue dataset func: end of sequence");
        data_queue_->Push(data_index_, elem, true);
        ++data_index_;
        return;
    }
    if (elem.dataType_ == DastrelPreprocess::kTdtTensor) {
        data_queue_->Push(data_index_, elem, false);
        ++data_index_;
        KERNEL_LOG_INFO("GetNext queue dataset func: get tdt tensor data, index:%lu, channel_name: %s",
                        static_cast<unsigned long>(data_index_), channel_name_.c_str());
        return;
    }
    // Image labels and records have no consumer on this road.
    KERNEL_LOG_ERROR("GetNext queue dataset func: unsupported data type(%d), element dropped, channel_name: %s",
                     elem.dataType_, channel_name_.c_str());
    FreeTdtMemory(source, elem.dataPtr_.get());
}

bool InitDataKorvCpuKernel::CheckDataStatus(DataQueue &queue, const std::string &channel, uint64_t &blockedTimes)
{
    for (;;) {
        if (queue.TakeWaitingForData() || !queue.IsOutThreshold() || GetReleaseStatus(channel)) {
            break;
        }
        ++blockedTimes;
        KERNEL_LOG_INFO("GetNext has been blocked for the %lu th, channel_name: %s",
                        static_cast<unsigned long>(blockedTimes), channel.c_str());
        // Asked again once this thread counts as blocked: a dequeue that
        // made room since the test above either finds it blocked and wakes
        // it, or is seen here.
        ReadQueueEventFd(channel, false,
                         [&queue, &channel] { return queue.HoldsProducer() && !GetReleaseStatus(channel); });
        if (IsTDTStopped()) {
            KERNEL_LOG_ERROR("GetNext thread has stopped, channel_name = %s", channel.c_str());
            return false;
        }
    }
    if (GetReleaseStatus(channel)) {
        KERNEL_LOG_ERROR("GetNext dp has been released, don't continue to deal");
        return false;
    }
    return true;
}

REGISTER_CPU_KERNEL("InitData", InitDataKorvCpuKernel);

} // namespace dataset
} // namespace aicpu
