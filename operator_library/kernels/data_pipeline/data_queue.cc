// The channel data queue: reorder map, FIFO with its condition, threshold
// hysteresis and the consumer's waits.
#include "data_queue.h"

#include <set>

#include "aicpu/log.h"
#include "outside_functions.h"
#include "tdt_data_enqueue.h"

namespace {

// Every live queue, so that Stop can wake the consumers waiting in them.
struct QueueRegistry {
    std::mutex mu;
    std::set<DataQueue *> queues;
};
QueueRegistry &Registry()
{
    static QueueRegistry *r = new QueueRegistry;
    return *r;
}

} // namespace

DataQueue::DataQueue(const std::string &channelName, std::chrono::milliseconds waitLimit)
    : channelName_(channelName), waitLimit_(waitLimit)
{
    std::lock_guard<std::mutex> lock(Registry().mu);
    Registry().queues.insert(this);
}

DataQueue::~DataQueue()
{
    std::lock_guard<std::mutex> lock(Registry().mu);
    Registry().queues.erase(this);
}

void DataQueue::WakeAllForStop()
{
    std::lock_guard<std::mutex> lock(Registry().mu);
    for (DataQueue *q : Registry().queues) {
        // Taken so that a consumer between its stop test and its wait
        // cannot miss the notification.
        std::lock_guard<std::mutex> fifo(q->fifoMutex_);
        q->appended_.notify_all();
    }
}

DataQueueElem DataQueue::MakeElem(const DastrelPreprocess::TdtDataElem &elem, bool endOfSequence)
{
    DataQueueElem e;
    e.elem = elem;
    e.endOfSequence = endOfSequence;
    return e;
}

void DataQueue::Append(DataQueueElem &&elem)
{
    {
        std::lock_guard<std::mutex> lock(fifoMutex_);
        elements_.push_back(std::move(elem));
        nextIndex_.fetch_add(1);
        ++enqueueCount_;
    }
    appended_.notify_one();
}

void DataQueue::Drain()
{
    for (;;) {
        DataQueueElem next;
        {
            std::lock_guard<std::mutex> lock(reorderMutex_);
            auto it = reorder_.find(nextIndex_.load());
            if (it == reorder_.end()) {
                return;
            }
            next = std::move(it->second);
            reorder_.erase(it);
        }
        Append(std::move(next));
    }
}

void DataQueue::Push(uint64_t index, const DastrelPreprocess::TdtDataElem &elem, bool endOfSequence)
{
    if (nextIndex_.load() == index) {
        Append(MakeElem(elem, endOfSequence));
    } else {
        DataQueueElem parked = MakeElem(elem, endOfSequence);
        std::lock_guard<std::mutex> lock(reorderMutex_);
        // A second element under an index already parked is dropped.
        reorder_.emplace(index, std::move(parked));
    }
    Drain();
}

uint64_t DataQueue::Size()
{
    std::lock_guard<std::mutex> lock(fifoMutex_);
    return elements_.size();
}

bool DataQueue::FirstQueueSizeIsOutThreshold()
{
    return OutThreshold(true);
}

bool DataQueue::OutThreshold(bool report)
{
    if (!queueDataset_.load()) {
        return false;
    }
    const uint64_t n = Size();
    if (n >= kHighThreshold) {
        if (report) {
            KERNEL_LOG_INFO("GetNext start pending thread(%s)[Size of first dataqueue is out threshold(%u vs %u)]",
                            channelName_.c_str(), static_cast<unsigned>(n), static_cast<unsigned>(kHighThreshold));
        }
        sizeOutFlag_.store(true);
        return true;
    }
    if (n < kLowThreshold) {
        if (report && sizeOutFlag_.load()) {
            KERNEL_LOG_INFO("GetNext start active thread(%s) [Size of first dataqueue met recover "
                            "condition(%u vs %u)]",
                            channelName_.c_str(), static_cast<unsigned>(n), static_cast<unsigned>(kLowThreshold));
        }
        sizeOutFlag_.store(false);
        return false;
    }
    return sizeOutFlag_.load();
}

bool DataQueue::IsOutThreshold()
{
    if (!queueDataset_.load()) {
        return false;
    }
    return FirstQueueSizeIsOutThreshold();
}

bool DataQueue::TakeWaitingForData()
{
    return waitingForData_.exchange(false);
}

bool DataQueue::HoldsProducer()
{
    return !waitingForData_.load() && OutThreshold(false);
}

void DataQueue::CheckAndWakeTDT()
{
    // A producer may have blocked at the threshold just before the first
    // dequeue's wait ended and turned the threshold off; it is woken too.
    if (IsQueueEventBlocking(channelName_) && (!queueDataset_.load() || !FirstQueueSizeIsOutThreshold())) {
        WriteQueueEventFd(channelName_);
        KERNEL_LOG_INFO("GetNext write queue event, channel_name:%s", channelName_.c_str());
    }
}

DataQueueElem DataQueue::DataDequeue()
{
    const uint64_t startSize = Size();
    const uint64_t runStart = &NowMicros != nullptr ? NowMicros() : 0;
    std::string record = "Node:";
    record += "GetNext_dequeue_wait";
    record += ", queue size:" + std::to_string(startSize) + ", Run start:" + std::to_string(runStart);

    if (queueDataset_.load() && Size() == 0) {
        KERNEL_LOG_INFO("It's queueDataset and dataqueue is empty, source name(%s)", channelName_.c_str());
        waitingForData_.store(true);
        while (waitingForData_.load()) {
            if (GetReleaseStatus(channelName_) || IsTDTStopped()) {
                break;
            }
            if (IsQueueEventBlocking(channelName_)) {
                WriteQueueEventFd(channelName_);
                KERNEL_LOG_INFO("GetNext write queue event, channel_name:%s", channelName_.c_str());
            }
            std::unique_lock<std::mutex> lock(fifoMutex_);
            const bool arrived = appended_.wait_until(lock, std::chrono::system_clock::now() + waitLimit_, [this] {
                return !elements_.empty() || IsTDTStopped();
            });
            if (!arrived) {
                KERNEL_LOG_AT_(::aicpu::kLogLevelEvent,
                               "GetNext wait tdt data more than 25 seconds, please check! Dequeue: %lu, Enqueue: "
                               "%lu, Channel: %s",
                               static_cast<unsigned long>(dequeueCount_), static_cast<unsigned long>(enqueueCount_),
                               channelName_.c_str());
            }
            if (!elements_.empty()) {
                break;
            }
        }
        queueDataset_.store(false);
    }

    std::unique_lock<std::mutex> lock(fifoMutex_);
    ++dequeueCount_;
    KERNEL_LOG_INFO("GetNext dequeue wait, index is %lu, channel_name: %s", static_cast<unsigned long>(dequeueCount_),
                    channelName_.c_str());
    const auto ready = [this] { return !elements_.empty() || IsTDTStopped(); };
    if (!appended_.wait_until(lock, std::chrono::system_clock::now() + waitLimit_, ready)) {
        KERNEL_LOG_AT_(::aicpu::kLogLevelEvent,
                       "GetNext wait tdt data more than 25 seconds, it'll be killed! Dequeue: %lu, Enqueue: %lu, "
                       "Channel: %s",
                       static_cast<unsigned long>(dequeueCount_), static_cast<unsigned long>(enqueueCount_),
                       channelName_.c_str());
        appended_.wait(lock, ready);
    }
    record += ", Run end:" + std::to_string(&NowMicros != nullptr ? NowMicros() : 0);
    if (&SendToProfiling != nullptr) {
        (void)SendToProfiling(record, "AICPUMI");
    }
    DataQueueElem out;
    if (elements_.empty()) {
        // Stopped: nothing more will come; the consumer ends the sequence.
        lock.unlock();
        KERNEL_LOG_INFO("GetNext dequeue ended by stop, channel_name: %s", channelName_.c_str());
        out.endOfSequence = true;
        return out;
    }
    out = std::move(elements_.front());
    elements_.pop_front();
    lock.unlock();
    CheckAndWakeTDT();
    KERNEL_LOG_INFO("GetNext dequeue data index is %lu, channel_name: %s", static_cast<unsigned long>(dequeueCount_),
                    channelName_.c_str());
    return out;
}
