// Slot server: one slot per component type for components written as a
// process function and a stop function. It admits sessions (parallel limit,
// run environment), acknowledges them, and watches each session on a
// session monitor thread so the component learns when the host goes away.
#include "halvrin.h"

#include "vrx/hdc_api.h"
#include "vrx/vrx_api.h"

#include <cstring>

struct ServerSlot {
    uint8_t initialised = 0;
    std::atomic<uint8_t> running{0};
    std::atomic<uint8_t> monitoring{0};
    pthread_t monitor{};
    std::atomic<bool> hasMonitor{false};
    CommHandle *handle = nullptr;
    uint32_t maxParallel = 0;
    uint32_t current = 0;
    uint32_t linkType = 0;
    int32_t runEnv = 0;
    SlotProcessFunc process = nullptr;
    SlotStopFunc stop = nullptr;
    int type = 0;
    pthread_mutex_t mutex;
};

namespace {

ServerSlot g_slots[kSlotCount];

const char *const kReplyTexts[] = {
    "###[HDC_MSG]hdc_end_msg_used_by_framework###",
    "server connect terminated, prohibit container operate",
    "server connect terminated, unregistered component type",
    kVrxReplyOverloadText,
    "server connect terminated, process execution exception",
};

void Lock(ServerSlot &s)
{
    int r = pthread_mutex_lock(&s.mutex);
    if (r != 0) {
        SELF_LOG_WARN("can not lock, strerr=%s\n", strerror(r));
    }
}

void Unlock(ServerSlot &s)
{
    int r = pthread_mutex_unlock(&s.mutex);
    if (r != 0) {
        SELF_LOG_WARN("can not unlock, strerr=%s\n", strerror(r));
    }
}

// Read without the lock: a new session may hold it while joining the
// monitor that waits here.
bool ReadRunning(ServerSlot &s)
{
    return s.running.load() != 0;
}

// Waits for the process function to return: 63 checks, 1 to 63 ms apart.
bool WaitNotRunning(ServerSlot &s)
{
    for (unsigned k = 1; k <= 63; ++k) {
        if (!ReadRunning(s)) {
            return true;
        }
        LogOsSleep(k);
    }
    return !ReadRunning(s);
}

void JoinMonitor(ServerSlot &s)
{
    if (!s.hasMonitor) {
        return;
    }
    int r = pthread_join(s.monitor, nullptr);
    if (r != 0) {
        SELF_LOG_ERROR("pthread(sessionMonitor) join failed, strerr=%s.\n", strerror(r));
    }
    s.hasMonitor = false;
}

void *SessionMonitor(void *arg)
{
    ServerSlot &s = *static_cast<ServerSlot *>(arg);
    char name[64];
    int n = snprintf(name, sizeof(name), "session_monitor_%d", s.type);
    if (n < 0 || static_cast<size_t>(n) >= sizeof(name)) {
        SELF_LOG_WARN("thread name sprintf_s failed\n");
    } else if (LogOsSetThreadName(name) != 0) {
        SELF_LOG_WARN("can not set thread name(session_monitor)\n");
    }
    bool invalid = false;
    while (s.monitoring.load() != 0) {
        Lock(s);
        CommHandle *h = s.handle;
        Unlock(s);
        if (h == nullptr) {
            invalid = true;
            break;
        }
        int status = 0;
        int r = VrxGetAttrByCommHandle(h, HDC_ATTR_STATUS, &status);
        if (r != 0 || status == 2) {
            SELF_LOG_ERROR("session monitor: get attr failed, ret: %d, status: %d\n", r, status);
            invalid = true;
            break;
        }
        LogOsSleep(Delays().sessionPollMs);
    }
    if (invalid) {
        SELF_LOG_ERROR("session monitor: handle is invalid\n");
        s.monitoring.store(0);
    }
    // A session whose acknowledgement failed was taken back by the request
    // path: it was never counted and its handle is not this monitor's.
    Lock(s);
    bool had = s.handle != nullptr;
    Unlock(s);
    if (had && s.stop != nullptr) {
        s.stop();
    }
    // The process function may still be sending on the handle: it is
    // destroyed only once that function has returned.
    bool dropped = WaitNotRunning(s);
    if (!dropped) {
        SELF_LOG_WARN("start process exit exception\n");
        while (ReadRunning(s)) {
            LogOsSleep(10);
        }
    }
    Lock(s);
    if (had && s.handle != nullptr) {
        VrxDestroyCommHandle(s.handle);
        s.handle = nullptr;
        if (s.current > 0) {
            --s.current;
        }
    }
    Unlock(s);
    SELF_LOG_INFO("session monitor exit, flag: %d\n", static_cast<int>(s.monitoring.load()));
    return nullptr;
}

} // namespace

int SlotServerInit()
{
    for (int i = 0; i < kSlotCount; ++i) {
        ServerSlot &s = g_slots[i];
        s.initialised = 0;
        s.running.store(0);
        s.monitoring.store(0);
        s.hasMonitor = false;
        s.handle = nullptr;
        s.current = 0;
        s.type = i;
        int r = pthread_mutex_init(&s.mutex, nullptr);
        if (r != 0) {
            SELF_LOG_ERROR("init mutex failed, num: %d, strerr: %s\n", i, strerror(r));
            return -1;
        }
    }
    return 0;
}

void SlotServerUninit() {}

int SlotServerCreate(int compType, SlotProcessFunc process, SlotStopFunc stop, const SlotServerParam &param)
{
    if (compType < 0 || compType >= kSlotCount) {
        SELF_LOG_ERROR("server create, invalid type: %d\n", compType);
        return -1;
    }
    bool bad = false;
    if (process == nullptr || stop == nullptr) {
        SELF_LOG_ERROR("server create param error, null func\n");
        bad = true;
    } else if (param.maxParallel > 64) {
        SELF_LOG_ERROR("server create param error, invalid parallel num: %u\n", param.maxParallel);
        bad = true;
    } else if (param.linkType > 2) {
        SELF_LOG_ERROR("server create param error, invalid link type: %u\n", param.linkType);
        bad = true;
    } else if (param.runEnv >= 2) {
        SELF_LOG_ERROR("server create param error, invalid run env: %d\n", param.runEnv);
        bad = true;
    }
    if (bad) {
        SELF_LOG_ERROR("server create failed, invalid param input\n");
        return -1;
    }
    ServerSlot &s = g_slots[compType];
    if (s.initialised != 0) {
        SELF_LOG_ERROR("server create, %d init is used\n", compType);
        return -1;
    }
    if (VrxRegisterService(kHalvrinServerType, compType, nullptr, SlotServerProcess, nullptr) != 0) {
        SELF_LOG_ERROR("register service failed, type: %d\n", compType);
        return -1;
    }
    Lock(s);
    s.process = process;
    s.stop = stop;
    s.linkType = param.linkType;
    s.maxParallel = param.maxParallel;
    s.runEnv = param.runEnv;
    s.type = compType;
    s.initialised = 1;
    Unlock(s);
    return 0;
}

void SlotServerRelease(int compType)
{
    if (compType < 0 || compType >= kSlotCount) {
        return;
    }
    ServerSlot &s = g_slots[compType];
    if (s.initialised == 0) {
        return;
    }
    s.initialised = 0;
    if (s.hasMonitor) {
        s.monitoring.store(0);
        JoinMonitor(s);
    }
    if (!WaitNotRunning(s)) {
        SELF_LOG_WARN("start process exit exception when release\n");
    }
    Lock(s);
    s.process = nullptr;
    s.stop = nullptr;
    s.handle = nullptr;
    s.current = 0;
    s.maxParallel = 0;
    s.linkType = 0;
    s.runEnv = 0;
    Unlock(s);
}

int SlotServerReply(CommHandle *handle, uint32_t code, const char *text)
{
    char reply[kSlotReplyLen];
    if (!VrxMakeServerReply(reply, code, text)) {
        SELF_LOG_ERROR("memcpy_s reply failed, ret=%d, replyCode=%d\n", -1, static_cast<int>(code));
        return -1;
    }
    int r = VrxSendMsg(handle, reply, kSlotReplyLen);
    if (r != 0) {
        SELF_LOG_ERROR("send reply message failed, ret=%d, replyCode=%d\n", r, static_cast<int>(code));
        return -1;
    }
    return 0;
}

int SlotServerProcess(CommHandle *handle, const void *, uint32_t)
{
    if (handle == nullptr) {
        return -1;
    }
    int t = handle->compType;
    if (t < 0 || t >= kSlotCount) {
        SlotServerReply(handle, 4, kReplyTexts[4]);
        SELF_LOG_ERROR("server process, invalid type: %d\n", t);
        VrxDestroyCommHandle(handle);
        return -1;
    }
    ServerSlot &s = g_slots[t];
    if (s.initialised == 0) {
        SlotServerReply(handle, 2, kReplyTexts[2]);
        SELF_LOG_ERROR("server process, type %d is not init\n", t);
        VrxDestroyCommHandle(handle);
        return -1;
    }
    Lock(s);
    if (s.current >= s.maxParallel) {
        SlotServerReply(handle, 3, kReplyTexts[3]);
        SELF_LOG_ERROR("server process, overload, current num: %u, max num: %u\n", s.current, s.maxParallel);
        VrxDestroyCommHandle(handle);
        Unlock(s);
        return -1;
    }
    if (s.running != 0) {
        SlotServerReply(handle, 4, kReplyTexts[4]);
        SELF_LOG_ERROR("server process, type %d process is running\n", t);
        VrxDestroyCommHandle(handle);
        Unlock(s);
        return -1;
    }
    int refused = 1;
    if (s.runEnv == 0) {
        refused = 0;
    } else if (s.runEnv == 1) {
        int env = 0;
        if (VrxGetAttrByCommHandle(handle, HDC_ATTR_RUN_ENV, &env) != 0) {
            SELF_LOG_ERROR("get run env failed, %d.\n", -1);
            refused = -1;
        } else if (env != 1 && env != 3) {
            SELF_LOG_WARN("prohibit container operate, type: %d, runEnv: %d.\n", t, env);
            refused = 0;
        } else {
            refused = 2;  // accepted
        }
    } else {
        SELF_LOG_ERROR("not support run env setting: %d, type: %d\n", s.runEnv, t);
        refused = -1;
    }
    if (s.runEnv != 0 && refused != 2) {
        SlotServerReply(handle, 1, kReplyTexts[1]);
        VrxDestroyCommHandle(handle);
        Unlock(s);
        return refused;
    }
    s.handle = handle;
    JoinMonitor(s);
    s.monitoring.store(1);
    LogThreadAttr attr{0, 0, 0, 0, 0, 1, kThreadStack};
    int r = LogOsCreateThread(&s.monitor, &attr, SessionMonitor, &s);
    if (r != 0) {
        s.monitoring.store(0);
        s.handle = nullptr;
        SELF_LOG_ERROR("create thread failed, result=%d.\n", r);
        SlotServerReply(handle, 4, kReplyTexts[4]);
        VrxDestroyCommHandle(handle);
        Unlock(s);
        return -1;
    }
    s.hasMonitor = true;
    if (s.linkType == 0 || s.linkType == 1) {
        r = SlotServerReply(handle, 0, kReplyTexts[0]);
        if (r != 0) {
            // The monitor would destroy the handle and lower a count that was
            // never raised: it is stopped first, with the handle taken away.
            s.monitoring.store(0);
            s.handle = nullptr;
            Unlock(s);
            JoinMonitor(s);
            VrxDestroyCommHandle(handle);
            SELF_LOG_ERROR("server process, send ack failed, ret: %d\n", r);
            return -1;
        }
    }
    s.running.store(1);
    ++s.current;
    Unlock(s);
    int result = s.process(&s);
    if ((result != 0 || s.linkType == 1) && s.hasMonitor) {
        s.monitoring.store(0);
    }
    s.running.store(0);
    return result;
}

int SlotServerCheckHandle(ServerSlot *slot)
{
    if (slot == nullptr) {
        SELF_LOG_ERROR("check handle failed, handle is null\n");
        return -1;
    }
    Lock(*slot);
    CommHandle *h = slot->handle;
    Unlock(*slot);
    if (h == nullptr) {
        SELF_LOG_ERROR("check handle failed, comm handle is null\n");
        return -1;
    }
    int t = h->compType;
    if (t < 0 || t >= kSlotCount) {
        SELF_LOG_ERROR("check handle failed, invalid type %d\n", t);
        return -1;
    }
    if (g_slots[t].monitoring.load() == 0) {
        SELF_LOG_ERROR("check handle failed, process is stopped\n");
        return -1;
    }
    return 0;
}

int SlotServerSyncFile(ServerSlot *slot, const char *localPath, const char *remotePath)
{
    if (SlotServerCheckHandle(slot) != 0) {
        SELF_LOG_ERROR("sync file check handle failed\n");
        return -1;
    }
    return VrxSendFile(slot->handle, 21, localPath, remotePath, 1);
}

int SlotServerSendMsg(ServerSlot *slot, const char *data, uint32_t length)
{
    if (SlotServerCheckHandle(slot) != 0) {
        SELF_LOG_ERROR("send message check handle failed\n");
        return -1;
    }
    return VrxSendMsg(slot->handle, data, length);
}

int SlotServerRecvMsg(ServerSlot *slot, char **buf, uint32_t *length, uint32_t timeout)
{
    if (SlotServerCheckHandle(slot) != 0) {
        SELF_LOG_ERROR("receive message check handle failed\n");
        return -1;
    }
    return VrxRecvMsg(slot->handle, buf, length, timeout);
}

int SlotServerRegisterService(int compType, Vrx::VrxInitFunc init, Vrx::VrxProcessFunc process,
                              Vrx::VrxUnInitFunc uninit)
{
    return VrxRegisterService(kHalvrinServerType, compType, init, process, uninit);
}

int SlotServerStartup()
{
    return VrxComponentServerStartup(Vrx::VrxServerInitInfo{kHalvrinServerType, 0, -1});
}

uint32_t SlotServerSessions(int compType)
{
    if (compType < 0 || compType >= kSlotCount) {
        return 0;
    }
    ServerSlot &s = g_slots[compType];
    Lock(s);
    uint32_t n = s.current;
    Unlock(s);
    return n;
}
