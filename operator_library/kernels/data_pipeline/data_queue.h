/*
 * The queue of one channel on the host data-transfer road. The channel's
 * source pushes elements (in its own thread, inside DataEnqueue); GetNext
 * takes them out one per call. Elements are put into index order, the
 * producer is throttled by a length threshold while the queue is being
 * filled and woken through the source's blocking descriptor, and every
 * dequeue sends one profiling record.
 */
#ifndef DATA_PIPELINE_DATA_QUEUE_H
#define DATA_PIPELINE_DATA_QUEUE_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>

#include "tdt_data_elem.h"

struct DataQueueElem {
    DastrelPreprocess::TdtDataElem elem;  // shares the source's buffer
    bool endOfSequence = false;
};

class DataQueue {
public:
    static constexpr uint64_t kHighThreshold = 128;
    static constexpr uint64_t kLowThreshold = 64;

    // waitLimit: how long a dequeue waits before it reports the channel as
    // stalled (it keeps waiting afterwards).
    explicit DataQueue(const std::string &channelName,
                       std::chrono::milliseconds waitLimit = std::chrono::seconds(25));
    ~DataQueue();
    DataQueue(const DataQueue &) = delete;
    DataQueue &operator=(const DataQueue &) = delete;

    void Push(uint64_t index, const DastrelPreprocess::TdtDataElem &elem, bool endOfSequence);
    // The next element, waiting as long as it takes. Once the data-enqueue
    // interface is stopped a waiting or later dequeue returns an
    // end-of-sequence element without data.
    DataQueueElem DataDequeue();
    // True while the producer is to wait.
    bool IsOutThreshold();
    bool TakeWaitingForData();
    uint64_t Size();
    bool FirstQueueSizeIsOutThreshold();
    // True while the queue still holds a producer back: no consumer waits
    // for a first element and the threshold is out. Asked by a producer
    // that is about to block (logs nothing).
    bool HoldsProducer();
    // Wakes a blocked producer unless the threshold still holds it.
    void CheckAndWakeTDT();

    // Wakes every queue's waiting consumer (the interface was stopped).
    static void WakeAllForStop();

private:
    void Append(DataQueueElem &&elem);
    bool OutThreshold(bool report);
    void Drain();
    static DataQueueElem MakeElem(const DastrelPreprocess::TdtDataElem &elem, bool endOfSequence);

    std::atomic<bool> queueDataset_{true};
    const std::string channelName_;
    const std::chrono::milliseconds waitLimit_;
    std::mutex fifoMutex_;
    std::condition_variable appended_;
    std::deque<DataQueueElem> elements_;
    std::atomic<uint64_t> nextIndex_{0};
    std::mutex reorderMutex_;
    // Elements pushed ahead of their index, until the ones before them
    // come. InitData pushes under its own running count, in arrival order,
    // so only a direct caller of Push with indexes out of order parks here.
    std::map<uint64_t, DataQueueElem> reorder_;
    std::atomic<bool> waitingForData_{false};
    std::atomic<bool> sizeOutFlag_{false};
    uint64_t enqueueCount_ = 0;
    uint64_t dequeueCount_ = 0;
};

#endif
