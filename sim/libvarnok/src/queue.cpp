// Device queues of message buffers, reference-counted buffers and SDMA
// copies, with the controls a test drives them through.
#include "varnok/queue.h"
#include "varnok/queue_control.h"

#include <sys/time.h>

#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>

// The scheduler's event delivery, present when the process has a scheduler.
extern "C" void AicpuSchedRaiseEvent(uint32_t eventId, uint32_t subEventId) __attribute__((weak));

// A handle is one reference to a shared data block.
struct Mbuf {
    std::shared_ptr<std::vector<uint8_t>> data;
    uint64_t dataLen = 0;
    uint32_t devId = 0;
    bool live = true;
    bool queued = false;  // held by a queue rather than by a caller
};

namespace {

constexpr uint8_t kPoison = 0xA5;
constexpr uint32_t kAlign = 64;
constexpr uint64_t kMaxDevices = 64;

struct Queue {
    uint32_t id = 0;
    uint32_t devId = 0;
    std::string name;
    uint32_t depth = 0;
    std::deque<Mbuf *> entries;
    bool subscribed = false;
    QueueInfo counters{};
};

struct Failure {
    int result = 0;
    int times = 0;
};

struct State {
    std::mutex mu;
    std::map<uint32_t, Queue> queues;  // by id
    uint32_t nextId = 1;
    int unknownNameResult = VARNOK_QUEUE_NOT_EXIST;
    // Every handle ever made stays here until reset, so a second free of a
    // handle is told apart from a free of memory reused by a later one.
    std::set<Mbuf *> handles;
    std::vector<std::unique_ptr<Mbuf>> owned;
    std::vector<std::string> faults;
    std::vector<varnok::HalCall> calls;
    std::vector<uint32_t> batchCounts;
    std::map<std::string, Failure> failures;
    std::map<std::string, std::function<void()>> hooks;
    bool nullDataPtr = false;
    int64_t sizeSkew = 0;
};

State &S()
{
    static State *s = new State;  // outlives static destructors of callers
    return *s;
}

timeval Now()
{
    timeval tv{};
    gettimeofday(&tv, nullptr);
    return tv;
}

// Records the call and answers an injected failure when one is due (0
// otherwise). Called with the lock held.
int Enter(State &s, const char *fn, std::vector<uint64_t> args)
{
    s.calls.push_back({fn, std::move(args)});
    auto it = s.failures.find(fn);
    if (it == s.failures.end() || it->second.times == 0) {
        return 0;
    }
    if (it->second.times > 0) {
        --it->second.times;
    }
    return it->second.result;
}

// Runs the hook registered for fn, once, without the lock.
int Leave(const char *fn, int result)
{
    std::function<void()> hook;
    {
        State &s = S();
        std::lock_guard<std::mutex> lock(s.mu);
        auto it = s.hooks.find(fn);
        if (it != s.hooks.end()) {
            hook = std::move(it->second);
            s.hooks.erase(it);
        }
    }
    if (hook) {
        hook();
    }
    return result;
}

// One HAL call: recorded, answered by an injected failure when one is due,
// otherwise by body (run under the lock); then the call's hook.
template <typename Body>
int HalCall(const char *fn, std::vector<uint64_t> args, Body body)
{
    State &s = S();
    int ret;
    {
        std::lock_guard<std::mutex> lock(s.mu);
        ret = Enter(s, fn, std::move(args));
        if (ret == 0) {
            ret = body(s);
        }
    }
    return Leave(fn, ret);
}

uint64_t Addr(const void *p)
{
    return reinterpret_cast<uint64_t>(p);
}

Queue *FindQueue(State &s, uint32_t devId, uint32_t qid)
{
    auto it = s.queues.find(qid);
    if (it == s.queues.end() || it->second.devId != devId) {
        return nullptr;
    }
    return &it->second;
}

bool IsLive(State &s, Mbuf *m)
{
    return m != nullptr && s.handles.count(m) != 0 && m->live;
}

Mbuf *NewHandle(State &s, std::shared_ptr<std::vector<uint8_t>> data, uint64_t len, uint32_t devId)
{
    auto h = std::make_unique<Mbuf>();
    h->data = std::move(data);
    h->dataLen = len;
    h->devId = devId;
    Mbuf *raw = h.get();
    s.owned.push_back(std::move(h));
    s.handles.insert(raw);
    return raw;
}

void Release(Mbuf *m)
{
    m->live = false;
    m->queued = false;
    m->data.reset();
}

} // namespace

extern "C" {

int halQueueGetQidbyName(uint32_t devId, const char *name, uint32_t *qid)
{
    return HalCall(__func__, {devId, Addr(name), Addr(qid)}, [&](State &s) {
        int ret = 0;
        if (name == nullptr || qid == nullptr) {
            ret = VARNOK_ERR_PARAM;
        } else {
            ret = s.unknownNameResult;
            for (auto &kv : s.queues) {
                if (kv.second.devId == devId && kv.second.name == name) {
                    *qid = kv.first;
                    ret = 0;
                    break;
                }
            }
        }
        return ret;
    });
}

int halQueueQueryInfo(uint32_t devId, uint32_t qid, QueueInfo *info)
{
    return HalCall(__func__, {devId, qid, Addr(info)}, [&](State &s) {
        int ret = 0;
        Queue *q = FindQueue(s, devId, qid);
        if (info == nullptr) {
            ret = VARNOK_ERR_PARAM;
        } else if (q == nullptr) {
            ret = VARNOK_QUEUE_NOT_EXIST;
        } else {
            *info = q->counters;
            info->id = static_cast<int32_t>(q->id);
            info->size = static_cast<int32_t>(q->entries.size());
            info->depth = static_cast<int32_t>(q->depth);
            std::strncpy(info->name, q->name.c_str(), sizeof(info->name) - 1);
            info->name[sizeof(info->name) - 1] = '\0';
            info->headMbuf = q->entries.empty() ? nullptr : q->entries.front();
        }
        return ret;
    });
}

int halQueueDeQueue(uint32_t devId, uint32_t qid, void **mbuf)
{
    return HalCall(__func__, {devId, qid, Addr(mbuf)}, [&](State &s) {
        int ret = 0;
        Queue *q = FindQueue(s, devId, qid);
        if (mbuf == nullptr) {
            ret = VARNOK_ERR_PARAM;
        } else if (q == nullptr) {
            ret = VARNOK_QUEUE_NOT_EXIST;
        } else if (q->entries.empty()) {
            ++q->counters.dequeFailCnt;
            ret = VARNOK_QUEUE_EMPTY;
        } else {
            Mbuf *m = q->entries.front();
            q->entries.pop_front();
            m->queued = false;
            *mbuf = m;
            ++q->counters.dequeCnt;
            q->counters.lastDequeTime = Now();
        }
        return ret;
    });
}

int halQueuePeekData(uint32_t devId, uint32_t qid, uint32_t flag, uint32_t reserved, void **mbuf)
{
    return HalCall(__func__, {devId, qid, flag, reserved, Addr(mbuf)}, [&](State &s) {
        int ret = 0;
        Queue *q = FindQueue(s, devId, qid);
        if (mbuf == nullptr) {
            ret = VARNOK_ERR_PARAM;
        } else if (q == nullptr) {
            ret = VARNOK_QUEUE_NOT_EXIST;
        } else if (q->entries.empty()) {
            ret = VARNOK_QUEUE_EMPTY;
        } else {
            Mbuf *head = q->entries.front();
            *mbuf = NewHandle(s, head->data, head->dataLen, head->devId);
        }
        return ret;
    });
}

int halQueueEnQueue(uint32_t devId, uint32_t qid, void *mbuf)
{
    State &s = S();
    int ret;
    bool raise = false;
    {
        std::lock_guard<std::mutex> lock(s.mu);
        ret = Enter(s, __func__, {devId, qid, Addr(mbuf)});
        if (ret == 0) {
            Queue *q = FindQueue(s, devId, qid);
            Mbuf *m = static_cast<Mbuf *>(mbuf);
            if (!IsLive(s, m) || m->queued) {
                ret = VARNOK_ERR_PARAM;
            } else if (q == nullptr) {
                ret = VARNOK_QUEUE_NOT_EXIST;
            } else if (q->entries.size() >= q->depth) {
                ++q->counters.enqueFailCnt;
                ret = VARNOK_QUEUE_FULL;
            } else {
                m->queued = true;
                q->entries.push_back(m);
                ++q->counters.enqueCnt;
                q->counters.lastEnqueTime = Now();
                if (q->subscribed) {
                    raise = true;
                    if (&AicpuSchedRaiseEvent != nullptr) {
                        ++q->counters.enqueEventOk;
                    } else {
                        ++q->counters.enqueEventFail;
                    }
                }
            }
        }
    }
    if (raise && &AicpuSchedRaiseEvent != nullptr) {
        AicpuSchedRaiseEvent(VARNOK_EVENT_QUEUE_ENQUEUE, qid);
    }
    return Leave(__func__, ret);
}

int halQueueEnQueueBuff(uint32_t devId, uint32_t qid, void *bufInfo, int32_t timeout)
{
    return HalCall(__func__, {devId, qid, Addr(bufInfo), static_cast<uint64_t>(timeout)}, [](State &) { return 0; });
}

int halQueueSubscribe(uint32_t devId, uint32_t qid, uint32_t groupId, int32_t type)
{
    return HalCall(__func__, {devId, qid, groupId, static_cast<uint64_t>(type)}, [&](State &s) {
        int ret = 0;
        Queue *q = FindQueue(s, devId, qid);
        if (q == nullptr) {
            ret = VARNOK_QUEUE_NOT_EXIST;
        } else if (q->subscribed) {
            ret = VARNOK_QUEUE_REPEAT_SUB;
        } else {
            q->subscribed = true;
        }
        return ret;
    });
}

int halQueueUnsubscribe(uint32_t devId, uint32_t qid)
{
    return HalCall(__func__, {devId, qid}, [&](State &s) {
        int ret = 0;
        Queue *q = FindQueue(s, devId, qid);
        if (q == nullptr) {
            ret = VARNOK_QUEUE_NOT_EXIST;
        } else {
            q->subscribed = false;
        }
        return ret;
    });
}

int halMbufAllocEx(uint64_t size, uint32_t align, uint64_t flag, int32_t grpId, Mbuf **mbuf)
{
    State &s = S();
    int ret;
    {
        std::lock_guard<std::mutex> lock(s.mu);
        ret = Enter(s, __func__, {size, align, flag, static_cast<uint64_t>(grpId), Addr(mbuf)});
        const uint64_t devId = flag >> 32;
        if (ret == 0) {
            if (mbuf == nullptr || size == 0 || align != kAlign || (flag & 0xFFFFFFFFu) != 0 ||
                devId >= kMaxDevices || grpId != 0) {
                ret = VARNOK_ERR_PARAM;
            } else {
                try {
                    auto data = std::make_shared<std::vector<uint8_t>>(size, kPoison);
                    *mbuf = NewHandle(s, std::move(data), 0, static_cast<uint32_t>(devId));
                } catch (const std::bad_alloc &) {
                    ret = VARNOK_ERR_PARAM;
                }
            }
        }
    }
    return Leave(__func__, ret);
}

int halMbufFree(Mbuf *mbuf)
{
    return HalCall(__func__, {Addr(mbuf)}, [&](State &s) {
        int ret = 0;
        if (mbuf == nullptr || s.handles.count(mbuf) == 0) {
            s.faults.push_back("free of an unknown buffer " + std::to_string(Addr(mbuf)));
            ret = VARNOK_ERR_PARAM;
        } else if (!mbuf->live) {
            s.faults.push_back("second free of buffer " + std::to_string(Addr(mbuf)));
            ret = VARNOK_ERR_PARAM;
        } else if (mbuf->queued) {
            s.faults.push_back("free of a queued buffer " + std::to_string(Addr(mbuf)));
            ret = VARNOK_ERR_PARAM;
        } else {
            Release(mbuf);
        }
        return ret;
    });
}

int halMbufCopyRef(Mbuf *mbuf, Mbuf **newMbuf)
{
    return HalCall(__func__, {Addr(mbuf), Addr(newMbuf)}, [&](State &s) {
        int ret = 0;
        if (!IsLive(s, mbuf) || newMbuf == nullptr) {
            ret = VARNOK_ERR_PARAM;
        } else {
            *newMbuf = NewHandle(s, mbuf->data, mbuf->dataLen, mbuf->devId);
        }
        return ret;
    });
}

int halMbufSetDataLen(Mbuf *mbuf, uint64_t len)
{
    return HalCall(__func__, {Addr(mbuf), len}, [&](State &s) {
        int ret = 0;
        if (!IsLive(s, mbuf) || len > mbuf->data->size()) {
            ret = VARNOK_ERR_PARAM;
        } else {
            mbuf->dataLen = len;
        }
        return ret;
    });
}

int halMbufGetDataLen(Mbuf *mbuf, uint64_t *len)
{
    return HalCall(__func__, {Addr(mbuf), Addr(len)}, [&](State &s) {
        int ret = 0;
        if (!IsLive(s, mbuf) || len == nullptr) {
            ret = VARNOK_ERR_PARAM;
        } else {
            *len = mbuf->dataLen;
        }
        return ret;
    });
}

int halMbufGetDataPtr(Mbuf *mbuf, void **buf, uint64_t *size)
{
    return HalCall(__func__, {Addr(mbuf), Addr(buf), Addr(size)}, [&](State &s) {
        int ret = 0;
        if (!IsLive(s, mbuf) || buf == nullptr || size == nullptr) {
            ret = VARNOK_ERR_PARAM;
        } else {
            *buf = s.nullDataPtr ? nullptr : mbuf->data->data();
            *size = static_cast<uint64_t>(static_cast<int64_t>(mbuf->data->size()) + s.sizeSkew);
            s.nullDataPtr = false;
            s.sizeSkew = 0;
        }
        return ret;
    });
}

int halSdmaCopy(uint64_t dst, uint64_t dstMax, uint64_t src, uint64_t count)
{
    State &s = S();
    int ret;
    {
        std::lock_guard<std::mutex> lock(s.mu);
        ret = Enter(s, __func__, {dst, dstMax, src, count});
    }
    if (ret == 0) {
        if (dst == 0 || src == 0 || count > dstMax) {
            ret = VARNOK_ERR_PARAM;
        } else if (count != 0) {
            std::memmove(reinterpret_cast<void *>(dst), reinterpret_cast<const void *>(src), count);
        }
    }
    return Leave(__func__, ret);
}

int halSdmaBatchCopy(void *dst[], void *src[], uint64_t len[], uint32_t count)
{
    State &s = S();
    int ret;
    {
        std::lock_guard<std::mutex> lock(s.mu);
        ret = Enter(s, __func__, {Addr(dst), Addr(src), Addr(len), count});
        s.batchCounts.push_back(count);
    }
    if (ret == 0) {
        if (count > VARNOK_SDMA_BATCH_MAX || (count != 0 && (dst == nullptr || src == nullptr || len == nullptr))) {
            ret = VARNOK_ERR_PARAM;
        } else {
            for (uint32_t i = 0; i < count && ret == 0; ++i) {
                if (dst[i] == nullptr || src[i] == nullptr) {
                    ret = VARNOK_ERR_PARAM;
                } else if (len[i] != 0) {
                    std::memmove(dst[i], src[i], len[i]);
                }
            }
        }
    }
    return Leave(__func__, ret);
}

} // extern "C"

namespace varnok {

void ResetQueues()
{
    State &s = S();
    std::lock_guard<std::mutex> lock(s.mu);
    s.queues.clear();
    s.nextId = 1;
    s.unknownNameResult = VARNOK_QUEUE_NOT_EXIST;
    s.handles.clear();
    s.owned.clear();
    s.faults.clear();
    s.calls.clear();
    s.batchCounts.clear();
    s.failures.clear();
    s.hooks.clear();
    s.nullDataPtr = false;
    s.sizeSkew = 0;
}

uint32_t CreateQueue(uint32_t devId, const std::string &name, uint32_t depth)
{
    State &s = S();
    std::lock_guard<std::mutex> lock(s.mu);
    Queue q;
    q.id = s.nextId++;
    q.devId = devId;
    q.name = name;
    q.depth = depth;
    const uint32_t id = q.id;
    s.queues.emplace(id, std::move(q));
    return id;
}

void SetUnknownNameResult(int result)
{
    State &s = S();
    std::lock_guard<std::mutex> lock(s.mu);
    s.unknownNameResult = result;
}

bool IsSubscribed(uint32_t devId, uint32_t qid)
{
    State &s = S();
    std::lock_guard<std::mutex> lock(s.mu);
    Queue *q = FindQueue(s, devId, qid);
    return q != nullptr && q->subscribed;
}

uint32_t QueueSize(uint32_t devId, uint32_t qid)
{
    State &s = S();
    std::lock_guard<std::mutex> lock(s.mu);
    Queue *q = FindQueue(s, devId, qid);
    return q == nullptr ? 0 : static_cast<uint32_t>(q->entries.size());
}

std::vector<HalCall> Calls()
{
    State &s = S();
    std::lock_guard<std::mutex> lock(s.mu);
    return s.calls;
}

std::vector<std::string> CallNames()
{
    std::vector<std::string> names;
    for (const HalCall &c : Calls()) {
        names.push_back(c.fn);
    }
    return names;
}

size_t CountCalls(const std::string &fn)
{
    size_t n = 0;
    for (const HalCall &c : Calls()) {
        n += c.fn == fn ? 1 : 0;
    }
    return n;
}

void ClearCalls()
{
    State &s = S();
    std::lock_guard<std::mutex> lock(s.mu);
    s.calls.clear();
    s.batchCounts.clear();
}

std::vector<uint32_t> SdmaBatchCounts()
{
    State &s = S();
    std::lock_guard<std::mutex> lock(s.mu);
    return s.batchCounts;
}

void FailCall(const std::string &fn, int result, int times)
{
    State &s = S();
    std::lock_guard<std::mutex> lock(s.mu);
    s.failures[fn] = Failure{result, times};
}

void AfterCall(const std::string &fn, std::function<void()> hook)
{
    State &s = S();
    std::lock_guard<std::mutex> lock(s.mu);
    s.hooks[fn] = std::move(hook);
}

void NullDataPtrOnce()
{
    State &s = S();
    std::lock_guard<std::mutex> lock(s.mu);
    s.nullDataPtr = true;
}

void SkewReportedSizeOnce(int64_t delta)
{
    State &s = S();
    std::lock_guard<std::mutex> lock(s.mu);
    s.sizeSkew = delta;
}

Mbuf *MakeMbuf(const std::string &bytes, uint32_t devId)
{
    State &s = S();
    std::lock_guard<std::mutex> lock(s.mu);
    auto data = std::make_shared<std::vector<uint8_t>>(bytes.begin(), bytes.end());
    if (data->empty()) {
        data->push_back(kPoison);  // a buffer always has room for one byte
    }
    return NewHandle(s, std::move(data), bytes.size(), devId);
}

int EnqueueBytes(uint32_t devId, uint32_t qid, const std::string &bytes)
{
    Mbuf *m = MakeMbuf(bytes, devId);
    const int ret = halQueueEnQueue(devId, qid, m);
    if (ret != 0) {
        (void)halMbufFree(m);
    }
    return ret;
}

std::string MbufBytes(Mbuf *mbuf)
{
    State &s = S();
    std::lock_guard<std::mutex> lock(s.mu);
    if (!IsLive(s, mbuf)) {
        return "";
    }
    return std::string(mbuf->data->begin(), mbuf->data->begin() + static_cast<std::ptrdiff_t>(mbuf->dataLen));
}

std::string HeadBytes(uint32_t devId, uint32_t qid)
{
    State &s = S();
    std::lock_guard<std::mutex> lock(s.mu);
    Queue *q = FindQueue(s, devId, qid);
    if (q == nullptr || q->entries.empty()) {
        return "";
    }
    Mbuf *m = q->entries.front();
    return std::string(m->data->begin(), m->data->begin() + static_cast<std::ptrdiff_t>(m->dataLen));
}

std::string DrainOne(uint32_t devId, uint32_t qid)
{
    State &s = S();
    std::lock_guard<std::mutex> lock(s.mu);
    Queue *q = FindQueue(s, devId, qid);
    if (q == nullptr || q->entries.empty()) {
        return "";
    }
    Mbuf *m = q->entries.front();
    q->entries.pop_front();
    std::string bytes(m->data->begin(), m->data->begin() + static_cast<std::ptrdiff_t>(m->dataLen));
    Release(m);
    return bytes;
}

std::vector<std::string> AuditMbufs()
{
    State &s = S();
    std::lock_guard<std::mutex> lock(s.mu);
    std::vector<std::string> problems = s.faults;
    for (Mbuf *m : s.handles) {
        if (m->live && !m->queued) {
            problems.push_back("leaked buffer reference " + std::to_string(Addr(m)));
        }
    }
    return problems;
}

size_t LiveMbufRefs()
{
    State &s = S();
    std::lock_guard<std::mutex> lock(s.mu);
    size_t n = 0;
    for (Mbuf *m : s.handles) {
        n += m->live ? 1 : 0;
    }
    return n;
}

} // namespace varnok
