// The data-enqueue interface: per-source marks, closures and blocking event
// descriptors, and the hand-back of source buffers.
#include "tdt_data_enqueue.h"

#include <sys/eventfd.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <shared_mutex>

#include "aicpu/log.h"
#include "data_queue.h"

namespace {

constexpr uint32_t kEnqueueOk = 0;
constexpr uint32_t kEnqueueStopped = 1;
constexpr uint32_t kEnqueueEmptySource = 2;
constexpr uint32_t kEnqueueBadType = 4;

// Mark statuses of a source.
constexpr uint32_t kMarkIdle = 0;
constexpr uint32_t kMarkBusy = 1;
constexpr uint32_t kMarkReleaseRequested = 2;
constexpr uint32_t kMarkReleased = 3;

struct QueueEventValue {
    int fd = -1;
    bool blocking = false;  // a reader is blocked or about to block on fd
    bool stopFlag = false;  // only writes made after Stop reach fd
};

// Process-wide state. Each object is made on first use and never destroyed:
// source threads may still run while the process exits.
struct MarkTable {
    std::mutex mu;
    // Wakes enqueuers waiting for a busy source to become idle.
    std::condition_variable idle;
    std::map<std::string, std::atomic<uint32_t> *> marks;
};
MarkTable &g_markInfo()
{
    static MarkTable *t = new MarkTable;
    return *t;
}

struct EventTable {
    std::shared_mutex mapLock;
    std::mutex flagMutex;
    std::map<std::string, QueueEventValue> values;
};
EventTable &g_queueEventMap()
{
    static EventTable *t = new EventTable;
    return *t;
}

struct ClosureTable {
    std::mutex mu;
    // Shared so that a source thread running a closure keeps it alive while
    // SetClosure replaces it.
    std::map<std::string, std::shared_ptr<const TdtClosure>> closures;
};
ClosureTable &g_closureMap()
{
    static ClosureTable *t = new ClosureTable;
    return *t;
}

struct HandleHolder {
    std::mutex mu;
    std::shared_ptr<const TdtFreeMemoryHandle> handle;
};
HandleHolder &g_freeMemoryHandle()
{
    static HandleHolder *h = new HandleHolder;
    return *h;
}

std::atomic<bool> g_tdtStopped{false};

bool CheckIfTDTStop(const std::string &source)
{
    if (g_tdtStopped.load()) {
        KERNEL_LOG_INFO("TDT thread has stopped, source(%s)", source.c_str());
        return true;
    }
    return false;
}

void Handle(const std::string &source, void *addr)
{
    std::shared_ptr<const TdtFreeMemoryHandle> handle;
    {
        std::lock_guard<std::mutex> lock(g_freeMemoryHandle().mu);
        handle = g_freeMemoryHandle().handle;
    }
    if (handle == nullptr || !*handle) {
        KERNEL_LOG_INFO("Register handle func is null.");
        return;
    }
    (*handle)(source, addr);
}

// The source's mark, created idle on first use; null when it cannot be had
// (logged).
std::atomic<uint32_t> *GetOrCreateElementToMap(MarkTable &table, const std::string &source)
{
    auto it = table.marks.find(source);
    if (it != table.marks.end()) {
        if (it->second == nullptr) {
            KERNEL_LOG_ERROR("Mark info of source(%s) is nullptr", source.c_str());
        }
        return it->second;
    }
    KERNEL_LOG_INFO("Create new mark info for soucre(%s).", source.c_str());
    auto *mark = new (std::nothrow) std::atomic<uint32_t>(kMarkIdle);
    if (mark == nullptr) {
        KERNEL_LOG_ERROR("Failed when new memory for mark of source(%s).", source.c_str());
        KERNEL_LOG_ERROR("Failed create or get mark info of source(%s)", source.c_str());
        return nullptr;
    }
    try {
        table.marks.emplace(source, mark);
    } catch (...) {
        delete mark;
        KERNEL_LOG_ERROR("Failed insert key %s to g_markInfo", source.c_str());
        KERNEL_LOG_ERROR("Failed create or get mark info of source(%s)", source.c_str());
        return nullptr;
    }
    return mark;
}

// Takes the source's mark (idle to busy). An enqueue already in progress for
// the source makes this one wait until that one is done; Stop ends the wait.
void BeforeTDTDataEnqueue(const std::string &source)
{
    MarkTable &table = g_markInfo();
    std::unique_lock<std::mutex> lock(table.mu);
    std::atomic<uint32_t> *mark = GetOrCreateElementToMap(table, source);
    if (mark == nullptr) {
        return;
    }
    bool logged = false;
    for (;;) {
        uint32_t expected = kMarkIdle;
        if (mark->compare_exchange_strong(expected, kMarkBusy)) {
            return;
        }
        if (g_tdtStopped.load()) {
            return;
        }
        if (!logged) {
            KERNEL_LOG_INFO("Mark info of source(%s) is not IDLE, start block TDT thread", source.c_str());
            logged = true;
        }
        table.idle.wait(lock);
    }
}

// Gives the mark back (busy to idle, release requested to released).
void AfterTDTDataEnqueue(const std::string &source)
{
    MarkTable &table = g_markInfo();
    std::unique_lock<std::mutex> lock(table.mu);
    auto it = table.marks.find(source);
    if (it == table.marks.end()) {
        KERNEL_LOG_INFO("Mark info of source(%s) not found.", source.c_str());
        return;
    }
    if (it->second == nullptr) {
        KERNEL_LOG_ERROR("Mark info of source(%s) is nullptr", source.c_str());
        return;
    }
    std::atomic<uint32_t> *mark = it->second;
    uint32_t expected = kMarkBusy;
    if (mark->compare_exchange_strong(expected, kMarkIdle)) {
        lock.unlock();
        table.idle.notify_all();
        return;
    }
    const uint32_t seen = expected;
    expected = kMarkReleaseRequested;
    if (mark->compare_exchange_strong(expected, kMarkReleased)) {
        return;
    }
    lock.unlock();
    KERNEL_LOG_ERROR("Mark info of source(%s) is abnormal,status(%d), TDT thread will block, contact the engineer "
                     "for check",
                     source.c_str(), static_cast<int>(seen));
    WriteQueueEventFd(source);
    ReadQueueEventFd(source, true);
}

// Delivers the element to the source's closure, waiting while none is
// registered. 0, or 1 when the interface stops meanwhile.
uint32_t TDTDataEnqueue(const DastrelPreprocess::TdtDataElem &elem, const std::string &source, bool &pending)
{
    ClosureTable &table = g_closureMap();
    for (;;) {
        std::unique_lock<std::mutex> lock(table.mu);
        auto it = table.closures.find(source);
        if (it != table.closures.end() && (it->second == nullptr || !*it->second)) {
            table.closures.erase(it);
            lock.unlock();
            KERNEL_LOG_ERROR("Closure of source(%s) is nullptr, remove it and pending tdt until new closure "
                             "registered",
                             source.c_str());
            continue;
        }
        if (it == table.closures.end()) {
            lock.unlock();
            if (!pending) {
                pending = true;
                KERNEL_LOG_INFO("Start pending tdt thread of source(%s) as queue channel has not been initialized",
                                source.c_str());
            }
            // A closure registered since the look above is seen here, once
            // this thread counts as blocked: the consumer's first wait,
            // which writes the descriptor, may already have looked.
            ReadQueueEventFd(source, false, [&table, &source] {
                std::lock_guard<std::mutex> closures(table.mu);
                return table.closures.count(source) == 0;
            });
            if (CheckIfTDTStop(source)) {
                return kEnqueueStopped;
            }
            continue;
        }
        std::shared_ptr<const TdtClosure> closure = it->second;
        lock.unlock();
        (*closure)(elem, source);
        KERNEL_LOG_INFO("Got tdt data, index=%lu, dataType_=%d(0:image label,1:TF record,2:data label,3:end of "
                        "sequence,4:tensor), label_=%lu, length=%lu, source=%s",
                        static_cast<unsigned long>(elem.index_ - 1), elem.dataType_,
                        static_cast<unsigned long>(elem.label_), static_cast<unsigned long>(elem.length_),
                        source.c_str());
        return kEnqueueOk;
    }
}

void InitQueueEventFd(const std::string &source)
{
    KERNEL_LOG_INFO("Begin init queue blocking eventfd, source(%s).", source.c_str());
    EventTable &table = g_queueEventMap();
    std::unique_lock<std::shared_mutex> lock(table.mapLock);
    if (table.values.count(source) != 0) {
        return;
    }
    const int fd = eventfd(0, EFD_SEMAPHORE | EFD_CLOEXEC);
    if (fd < 0) {
        KERNEL_LOG_ERROR("Failed to create queue blocking eventfd of source(%s)", source.c_str());
        return;
    }
    try {
        table.values.emplace(source, QueueEventValue{fd, false, false});
    } catch (...) {
        KERNEL_LOG_ERROR("Failed to insert event value of source(%s)", source.c_str());
        return;
    }
    KERNEL_LOG_INFO("End init queue blocking eventfd of source(%s). fd.value(%d)", source.c_str(), fd);
}

// Called under the event map's read lock.
void WriteQueueEventFdInternal(EventTable &table, const std::string &source, QueueEventValue &value)
{
    if (value.fd == -1) {
        KERNEL_LOG_ERROR("Event fd is invalid when write queue event, source(%s).", source.c_str());
        return;
    }
    {
        std::lock_guard<std::mutex> flags(table.flagMutex);
        if (!value.blocking) {
            return;
        }
        if (value.stopFlag && !g_tdtStopped.load()) {
            KERNEL_LOG_INFO("The stop Flag is true and prohibit other modules from writing eventfd of source(%s)",
                            source.c_str());
            return;
        }
        value.blocking = false;
    }
    if (eventfd_write(value.fd, 1) == 0) {
        KERNEL_LOG_INFO("Blocking eventfd(%d) of source(%s) written", value.fd, source.c_str());
        return;
    }
    {
        std::lock_guard<std::mutex> flags(table.flagMutex);
        value.blocking = true;
    }
    KERNEL_LOG_ERROR("Failed to write eventfd of source(%s)", source.c_str());
}

} // namespace

uint32_t DataEnqueue(DastrelPreprocess::TdtDataElem &elem, const std::string &source)
{
    void *buffer = elem.dataPtr_.get();
    if (CheckIfTDTStop(source)) {
        FreeTdtMemory(source, buffer);
        return kEnqueueStopped;
    }
    if (source.empty()) {
        FreeTdtMemory(source, buffer);
        KERNEL_LOG_ERROR("Empty data source name");
        return kEnqueueEmptySource;
    }
    if (elem.index_ == 0) {
        FreeTdtMemory(source, buffer);
        KERNEL_LOG_ERROR("Tdt data element index is invalid");
        return kEnqueueStopped;
    }
    if (elem.dataType_ != DastrelPreprocess::kTdtImageLabel && elem.dataType_ != DastrelPreprocess::kTdtTfRecord &&
        elem.dataType_ != DastrelPreprocess::kTdtEndOfSequence && elem.dataType_ != DastrelPreprocess::kTdtTensor) {
        KERNEL_LOG_ERROR("Unsupported TDT data type(%d).", elem.dataType_);
        FreeTdtMemory(source, buffer);
        return kEnqueueBadType;
    }
    BeforeTDTDataEnqueue(source);
    if (CheckIfTDTStop(source)) {
        return kEnqueueStopped;
    }
    bool pending = false;
    const uint32_t ret = TDTDataEnqueue(elem, source, pending);
    if (ret != kEnqueueOk) {
        return ret;
    }
    if (pending) {
        KERNEL_LOG_INFO("Release tdt thread of source(%s) as queue channel has been initialized", source.c_str());
    }
    AfterTDTDataEnqueue(source);
    return kEnqueueOk;
}

void SetCallback(TdtFreeMemoryHandle &handle)
{
    auto taken = std::make_shared<const TdtFreeMemoryHandle>(std::move(handle));
    handle = nullptr;
    std::shared_ptr<const TdtFreeMemoryHandle> previous;
    {
        std::lock_guard<std::mutex> lock(g_freeMemoryHandle().mu);
        previous = std::move(g_freeMemoryHandle().handle);
        g_freeMemoryHandle().handle = std::move(taken);
    }
    // The previous handle goes when the last thread running it is done.
}

void Stop()
{
    KERNEL_LOG_INFO("Release blocked TDT threads.");
    {
        // Taken so that an enqueuer between its stop test and its wait
        // cannot miss the notification.
        std::lock_guard<std::mutex> lock(g_markInfo().mu);
        g_tdtStopped.store(true);
    }
    g_markInfo().idle.notify_all();
    WriteQueueEventFd("");
    DataQueue::WakeAllForStop();
    KERNEL_LOG_INFO("All TDT threads mark info memory have released.");
}

void SetClosure(const TdtClosure &closure, const std::string &source)
{
    KERNEL_LOG_INFO("Set closure for source(%s).", source.c_str());
    std::shared_ptr<const TdtClosure> copy;
    try {
        copy = std::make_shared<const TdtClosure>(closure);
    } catch (...) {
        KERNEL_LOG_ERROR("Failed to insert closure of source(%s)", source.c_str());
        return;
    }
    std::shared_ptr<const TdtClosure> previous;
    {
        std::lock_guard<std::mutex> lock(g_closureMap().mu);
        auto it = g_closureMap().closures.find(source);
        if (it != g_closureMap().closures.end()) {
            previous = std::move(it->second);
            g_closureMap().closures.erase(it);
        }
        try {
            g_closureMap().closures.emplace(source, std::move(copy));
        } catch (...) {
            KERNEL_LOG_ERROR("Failed to insert closure of source(%s)", source.c_str());
        }
    }
}

void WriteQueueEventFd(const std::string &source)
{
    KERNEL_LOG_INFO("Begin write queue blocking eventfd of source(%s).", source.c_str());
    EventTable &table = g_queueEventMap();
    std::shared_lock<std::shared_mutex> lock(table.mapLock);
    if (source.empty()) {
        KERNEL_LOG_INFO("Got empty source name, start write all blocking eventfd.");
        for (auto &entry : table.values) {
            WriteQueueEventFdInternal(table, entry.first, entry.second);
        }
        return;
    }
    auto it = table.values.find(source);
    if (it != table.values.end()) {
        WriteQueueEventFdInternal(table, source, it->second);
    }
}

void ReadQueueEventFd(const std::string &source, bool setStop, const std::function<bool()> &stillHeld)
{
    KERNEL_LOG_INFO("Read queue blocking eventfd of source(%s).", source.c_str());
    EventTable &table = g_queueEventMap();
    int fd = -1;
    {
        std::shared_lock<std::shared_mutex> lock(table.mapLock);
        auto it = table.values.find(source);
        if (it == table.values.end()) {
            lock.unlock();
            KERNEL_LOG_INFO("No eventfd of source(%s) was found, start init blocking eventfd.", source.c_str());
            InitQueueEventFd(source);
            ReadQueueEventFd(source, false, stillHeld);
            return;
        }
        if (it->second.fd == -1) {
            lock.unlock();
            KERNEL_LOG_ERROR("Event fd is invalid when read queue blocking event, source(%s).", source.c_str());
            return;
        }
        std::lock_guard<std::mutex> flags(table.flagMutex);
        if (setStop) {
            it->second.stopFlag = true;
        }
        if (it->second.blocking) {
            return;
        }
        // Once stopped nobody blocks: Stop's wake-up may already have passed.
        if (g_tdtStopped.load()) {
            return;
        }
        if (stillHeld && !stillHeld()) {
            return;
        }
        it->second.blocking = true;
        fd = it->second.fd;
    }
    eventfd_t count = 0;
    const int ret = eventfd_read(fd, &count);
    if (ret == 0) {
        return;
    }
    std::shared_lock<std::shared_mutex> lock(table.mapLock);
    auto it = table.values.find(source);
    if (it == table.values.end()) {
        KERNEL_LOG_ERROR("Found no blocking eventfd when recover failed read");
        return;
    }
    {
        std::lock_guard<std::mutex> flags(table.flagMutex);
        it->second.blocking = false;
    }
    KERNEL_LOG_ERROR("Failed(%d) to read blocking eventfd of source(%s)", ret, source.c_str());
}

bool IsQueueEventBlocking(const std::string &source)
{
    EventTable &table = g_queueEventMap();
    std::shared_lock<std::shared_mutex> lock(table.mapLock);
    auto it = table.values.find(source);
    if (it == table.values.end()) {
        return false;
    }
    std::lock_guard<std::mutex> flags(table.flagMutex);
    return it->second.blocking;
}

bool GetReleaseStatus(const std::string &source)
{
    KERNEL_LOG_DEBUG("Get release status in mark of source(%s)", source.c_str());
    MarkTable &table = g_markInfo();
    std::lock_guard<std::mutex> lock(table.mu);
    auto it = table.marks.find(source);
    if (it == table.marks.end()) {
        KERNEL_LOG_INFO("Mark info of source(%s) not found.", source.c_str());
        return false;
    }
    if (it->second == nullptr) {
        KERNEL_LOG_ERROR("Mark info of source(%s) is nullptr", source.c_str());
        return false;
    }
    const uint32_t status = it->second->load();
    return status == kMarkReleaseRequested || status == kMarkReleased;
}

bool IsTDTStopped()
{
    return g_tdtStopped.load();
}

void FreeTdtMemory(const std::string &source, void *addr)
{
    if (addr == nullptr) {
        KERNEL_LOG_ERROR("TDT memory address is nullptr when free");
    }
    if (g_tdtStopped.load()) {
        return;
    }
    KERNEL_LOG_DEBUG("Start free tdt memory");
    Handle(source, addr);
    KERNEL_LOG_DEBUG("End free tdt memory");
}
