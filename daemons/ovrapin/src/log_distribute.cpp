// Distribution, receive and flush node tables, the per-device threads, the
// common flush thread, the export walk and the host device-id cache.
#include "ovrapin.h"

#include "varnok/devid.h"
#include "varnok/log_drv.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

DistributeNode g_dist[kNodeSlots];
ReceiveNode g_recv[kNodeSlots];
FlushNode g_commonFlush[kNodeSlots];
FlushNode g_devFlush[kNodeSlots];
std::atomic<bool> g_distStop{false}, g_commonStop{false}, g_devStop{false};
bool g_devFlushRegistered = false;
ThreadMgr g_recvThreads;
ThreadMgr g_flushThreads;
std::atomic<uint32_t> g_hostIds[kMaxDevices];
std::atomic<bool> g_cacheReset{false};
std::atomic<LogExportSink *> g_session{nullptr};
unsigned g_mallocFails = 0;

bool AnyReceive()
{
    for (const ReceiveNode &n : g_recv) {
        if (n.receive != nullptr) {
            return true;
        }
    }
    return false;
}

void NameDeviceThread(const char *fmt, int dev, char *name, size_t size)
{
    if (std::snprintf(name, size, fmt, dev) < 0) {
        SELF_LOG_ERROR("generate receive thread name for device %d failed.\n", dev);
        return;
    }
    if (LogOsSetThreadName(name) != 0) {
        SELF_LOG_WARN("can not set thread_name(%s).\n", name);
    }
}

void *ReceiveThread(void *arg)
{
    DeviceEntry *e = static_cast<DeviceEntry *>(arg);
    char name[16];
    NameDeviceThread("devReceive_%d", e->deviceId, name, sizeof(name));
    while (!g_distStop.load() && GetReceivedSignal() == 0) {
        bool any = false;
        for (const ReceiveNode &n : g_recv) {
            if (n.receive != nullptr) {
                n.receive(e);
                any = true;
            }
        }
        if (!any) {
            break;
        }
    }
    SELF_LOG_ERROR("Thread(%s) quit, signal=%d\n", name, GetReceivedSignal());
    return nullptr;
}

void *CommonFlushThread(void *)
{
    if (LogOsSetThreadName("flushCommonLog") != 0) {
        SELF_LOG_WARN("can not set thread_name(flushCommonLog).\n");
    }
    char *scratch = static_cast<char *>(LogOsMalloc(0x100000));
    if (scratch == nullptr) {
        SELF_LOG_ERROR("malloc failed, strerr = %s\n", strerror(errno));
    }
    while (!g_commonStop.load()) {
        if (scratch == nullptr) {
            scratch = static_cast<char *>(LogOsMalloc(0x100000));
            if (scratch == nullptr && (g_mallocFails++ % 200) == 0) {
                SELF_LOG_ERROR("malloc for data flush failed, strerr=%s, print once every %u times.\n",
                               strerror(errno), 200u);
            }
        }
        for (const FlushNode &n : g_commonFlush) {
            if (n.flush != nullptr) {
                n.flush(scratch, 0x100000, 0);
            }
        }
        for (int i = 0; i < 10 && !g_commonStop.load(); ++i) {
            LogOsSleep(100);
        }
    }
    for (const FlushNode &n : g_commonFlush) {
        if (n.flush != nullptr) {
            n.flush(scratch, 0x100000, 1);
        }
    }
    SELF_LOG_ERROR("Thread(flushCommonLog) quit, signal=%d.\n", GetReceivedSignal());
    LogOsFree(scratch);
    return nullptr;
}

void *DeviceFlushThread(void *arg)
{
    DeviceEntry *e = static_cast<DeviceEntry *>(arg);
    char name[16];
    NameDeviceThread("devFlush_%d", e->deviceId, name, sizeof(name));
    while (!g_devStop.load()) {
        // Without a host session the routines write the device files.
        for (const FlushNode &n : g_devFlush) {
            if (n.flush != nullptr) {
                n.flush(e, 4, 0);
            }
        }
    }
    for (const FlushNode &n : g_devFlush) {
        if (n.flush != nullptr) {
            n.flush(e, 4, 1);
        }
    }
    SELF_LOG_ERROR("Thread(%s) quit, signal=%d\n", name, GetReceivedSignal());
    return nullptr;
}

} // namespace

int ListDevices(int *ids, int *count)
{
    int n = 0;
    int r = log_get_device_id(ids, &n, kMaxDevices);
    if (r != 0 || n > kMaxDevices || n < 0) {
        SELF_LOG_ERROR("get device id failed, result=%d, device_number=%d.\n", r, n);
        return -1;
    }
    *count = n;
    return 0;
}

// ---------------------------------------------------------------- device ids
void ResetHostDeviceIdCache()
{
    g_cacheReset.store(true);
    for (auto &e : g_hostIds) {
        e.store(kHostIdUnset);
    }
}

uint32_t GetHostDeviceId(uint32_t localId)
{
    uint32_t num = 0;
    int r = drvGetDevNum(&num);
    if (r != 0) {
        SELF_LOG_ERROR("get device num failed, result=%d.\n", r);
        return localId;
    }
    if (localId >= num || localId > 1023) {
        return localId;
    }
    uint32_t host = 0;
    r = drvGetDevIDByLocalDevID(localId, &host);
    if (r != 0) {
        SELF_LOG_WARN("get host side device-id by device device-id=%u, result=%d\n", localId, r);
        return localId;
    }
    return host;
}

uint32_t GetCachedHostDeviceId(uint32_t localId)
{
    if (localId >= kMaxDevices) {
        return localId;
    }
    static std::once_flag once;
    std::call_once(once, [] {
        if (!g_cacheReset.load()) {
            ResetHostDeviceIdCache();
        }
    });
    uint32_t v = g_hostIds[localId].load();
    if (v == kHostIdUnset) {
        v = GetHostDeviceId(localId);
        g_hostIds[localId].store(v);
    }
    return v;
}

uint32_t GetLocalDeviceIdByHostId(uint32_t hostId)
{
    if (hostId > 1023) {
        return hostId;
    }
    for (int i = 0; i < kMaxDevices; ++i) {
        if (g_hostIds[i].load() == hostId) {
            return static_cast<uint32_t>(i);
        }
    }
    return hostId;
}

// ---------------------------------------------------------------- threads
int CreateCommonThread(ThreadMgr *mgr, LogThreadFunc fn)
{
    LogThreadAttr a{0, 0, 0, 0, 0, 1, kThreadStack};
    if (LogOsCreateThread(&mgr->common, &a, fn, nullptr) != 0) {
        SELF_LOG_ERROR("ovrapin create flush thread failed, strerr=%s.\n", strerror(errno));
        return -1;
    }
    mgr->commonStarted = true;
    return 0;
}

int CreateDeviceThreads(DeviceEntry *entries, int maxCount, int *started, LogThreadFunc fn)
{
    int ids[kMaxDevices];
    int n = 0;
    *started = 0;
    if (ListDevices(ids, &n) != 0) {
        return -1;
    }
    for (int i = 0; i < n && *started < maxCount; ++i) {
        if (ids[i] < 0 || ids[i] >= kMaxDevices) {
            continue;
        }
        DeviceEntry *e = &entries[*started];
        e->deviceId = ids[i];
        e->fn = fn;
        e->arg = e;
        LogThreadAttr a{0, 0, 0, 0, 0, 1, kThreadStack};
        if (LogOsCreateThread(&e->tid, &a, fn, e) != 0) {
            SELF_LOG_ERROR("ovrapin create thread for device %d failed, strerr=%s.\n", ids[i], strerror(errno));
            return -1;
        }
        ++*started;
        SELF_LOG_INFO("ovrapin create thread for device %d success.\n", ids[i]);
    }
    return 0;
}

void JoinThreads(ThreadMgr *mgr)
{
    if (mgr->commonStarted) {
        if (LogOsJoinThread(mgr->common) != 0) {
            SELF_LOG_ERROR("join common thread failed, strerr=%s.\n", strerror(errno));
        }
        mgr->commonStarted = false;
    }
    for (int i = 0; i < mgr->deviceCount; ++i) {
        if (LogOsJoinThread(mgr->devices[i].tid) != 0) {
            SELF_LOG_ERROR("join device %d thread failed, strerr=%s.\n", mgr->devices[i].deviceId, strerror(errno));
        }
    }
    mgr->deviceCount = 0;
}

// ---------------------------------------------------------------- nodes
int RegisterDistributeNode(const DistributeNode *node)
{
    if (node == nullptr) {
        SELF_LOG_ERROR("node pointer is NULL.\n");
        return -1;
    }
    if (node->check == nullptr || node->write == nullptr || node->key < 0 || node->key >= kNodeSlots) {
        SELF_LOG_ERROR("checkLogType or write function pointer is NULL.\n");
        return -1;
    }
    g_dist[node->key] = *node;
    return 0;
}

int RegisterReceiveNode(const ReceiveNode *node)
{
    if (node == nullptr || node->receive == nullptr || node->key < 0 || node->key >= kNodeSlots) {
        SELF_LOG_ERROR("receive function pointer is NULL.\n");
        return -1;
    }
    g_recv[node->key] = *node;
    return 0;
}

int RegisterFlushNode(const FlushNode *node)
{
    if (node == nullptr) {
        SELF_LOG_ERROR("flush node pointer is NULL.\n");
        return -1;
    }
    if (node->flush == nullptr || node->key < 0 || node->key >= kNodeSlots) {
        SELF_LOG_ERROR("flush function pointer is NULL.\n");
        return -1;
    }
    if (node->threadType == 0) {
        g_commonFlush[node->key] = *node;
    } else if (node->threadType == 1) {
        g_devFlush[node->key] = *node;
        g_devFlushRegistered = true;
    } else {
        SELF_LOG_ERROR("threadType is invalid.\n");
        return -1;
    }
    return 0;
}

void ClearNodeTables()
{
    std::memset(g_dist, 0, sizeof(g_dist));
    std::memset(g_recv, 0, sizeof(g_recv));
    std::memset(g_commonFlush, 0, sizeof(g_commonFlush));
    std::memset(g_devFlush, 0, sizeof(g_devFlush));
    g_devFlushRegistered = false;
}

int DistributeLogRecord(const char *text, uint32_t len, const LogRecordInfo *info)
{
    if (text == nullptr || info == nullptr) {
        SELF_LOG_WARN("[input] null message or null info\n");
        return -1;
    }
    if (info->logType < 0 || info->logType > 2) {
        SELF_LOG_WARN("[input] wrong log type=%d\n", info->logType);
        return -1;
    }
    for (const DistributeNode &n : g_dist) {
        if (n.check != nullptr && n.check(info)) {
            return n.write(text, len, info);
        }
    }
    return 0;
}

int DistributeInit()
{
    g_distStop.store(false);
    if (!AnyReceive()) {
        SELF_LOG_INFO("No device node is registered. No device thread needs to be created.\n");
        return 0;
    }
    return CreateDeviceThreads(g_recvThreads.devices, kMaxDevices, &g_recvThreads.deviceCount, ReceiveThread);
}

void DistributeExit()
{
    g_distStop.store(true);
    JoinThreads(&g_recvThreads);
    std::memset(g_dist, 0, sizeof(g_dist));
    std::memset(g_recv, 0, sizeof(g_recv));
}

int FlushInit()
{
    LogFileRecord *rec = GetLogFileRecord();
    if (InitLogFiles(rec) != 0 || InitEventLogFiles(rec) != 0) {
        SELF_LOG_ERROR("init log file info failed, result=%d, strerr=%s.\n", -1, strerror(errno));
        return -1;
    }
    g_commonStop.store(false);
    if (CreateCommonThread(&g_flushThreads, CommonFlushThread) != 0) {
        SELF_LOG_ERROR("create flush thread failed, ret=%d, strerr=%s.\n", -1, strerror(errno));
        return -1;
    }
    g_devStop.store(false);
    if (g_devFlushRegistered) {
        if (CreateDeviceThreads(g_flushThreads.devices, kMaxDevices, &g_flushThreads.deviceCount,
                                DeviceFlushThread) != 0) {
            SELF_LOG_ERROR("create device thread failed.\n");
            SELF_LOG_ERROR("create flush thread failed, ret=%d, strerr=%s.\n", -1, strerror(errno));
            return -1;
        }
    } else {
        SELF_LOG_INFO("No device node is registered. No thread needs to be created.\n");
    }
    return 0;
}

void FlushExit()
{
    g_commonStop.store(true);
    g_devStop.store(true);
    JoinThreads(&g_flushThreads);
    FreeLogFiles(GetLogFileRecord());
}

void ExportAllLogs(LogExportSink *session)
{
    char *scratch = static_cast<char *>(LogOsMalloc(0x100000));
    if (scratch == nullptr) {
        SELF_LOG_ERROR("malloc failed, strerr = %s\n", strerror(errno));
    }
    for (const FlushNode &n : g_commonFlush) {
        if (n.exportFn != nullptr) {
            n.exportFn(session, scratch, 0x100000, 0);
        }
    }
    for (int i = 0; i < g_flushThreads.deviceCount; ++i) {
        for (const FlushNode &n : g_devFlush) {
            if (n.exportFn != nullptr) {
                n.exportFn(session, scratch, 0x100000, g_flushThreads.devices[i].deviceId);
            }
        }
    }
    LogOsFree(scratch);
}

// ---------------------------------------------------------------- host session
void SetContinuousSession(LogExportSink *session) { g_session.store(session); }
bool IsContinuousSessionValid()
{
    LogExportSink *s = g_session.load();
    return s != nullptr && (s->valid == nullptr || s->valid(s->ctx));
}

int SendOnContinuousSession(const char *data, uint32_t len)
{
    LogExportSink *s = g_session.load();
    if (s == nullptr || s->send == nullptr) {
        return -1;
    }
    return s->send(s->ctx, data, len);
}
