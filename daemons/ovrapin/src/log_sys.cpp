// System, event and firmware logs: block rings per log type, streamed to
// the host's continuous session in chunks when one is open, exported as
// named files on request, and written to the device's rotating files by
// the flush threads when no host session takes them.
#include "ovrapin.h"

#include "helvast.h"
#include "varnok/log_drv.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr uint32_t kScratch = 0x100000;
// Longest wait of one firmware read. The receive thread checks its stop flag
// between reads, so this bounds how long a stopping daemon waits for it.
constexpr int kFirmwareReadWaitMs = 200;
pthread_mutex_t g_sysFileLock = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t g_fwFileLock = PTHREAD_MUTEX_INITIALIZER;
unsigned g_sysSendFails = 0, g_eventSendFails = 0, g_fwSendFails = 0;
bool g_fwReady[kMaxDevices];
LogQueue g_fwQueues[kMaxDevices];  // one per device slot, kept empty

struct FileLock {
    explicit FileLock(pthread_mutex_t *m) : mu(m) { pthread_mutex_lock(mu); }
    ~FileLock() { pthread_mutex_unlock(mu); }
    pthread_mutex_t *mu;
};

// Moves everything unread of a ring into a file list; the caller holds the
// list's file lock.
void DrainToFiles(LogBufferMgr *h, LogFileList *list, char *scratch, uint32_t size)
{
    for (int i = 0; i < 4096; ++i) {
        int n = ReadLogBuffer(h, scratch, size);
        if (n <= 0) {
            return;
        }
        WriteLogFile(list, scratch, static_cast<uint32_t>(n));
    }
}

unsigned *FailCounter(int source)
{
    return source <= 2 ? &g_sysSendFails : (source == 3 ? &g_eventSendFails : &g_fwSendFails);
}

void LogSendFailure(int source, int result)
{
    unsigned *c = FailCounter(source);
    if ((*c)++ % 200 != 0) {
        return;
    }
    if (source <= 2) {
        SELF_LOG_ERROR("send syslog to host failed, result=%d, strerr=%s, print once every %u times.\n", result,
                       strerror(errno), 200u);
    } else if (source == 3) {
        SELF_LOG_ERROR("send event log to host failed, result=%d, strerr=%s, print once every %u times.\n", result,
                       strerror(errno), 200u);
    } else {
        SELF_LOG_ERROR("send firmware log to host failed, result=%d, strerr=%s, print once every %u times.\n",
                       result, strerror(errno), 200u);
    }
}

LogFileList *ListOf(int source, int deviceId)
{
    LogFileRecord *rec = GetLogFileRecord();
    if (source <= 2) {
        return &rec->os[source];
    }
    if (source == 3) {
        return &rec->event;
    }
    if (rec->firmware[0] == nullptr || deviceId < 0 || deviceId >= kMaxDevices) {
        return nullptr;
    }
    return &rec->firmware[0][deviceId];
}

// Sends to the host when a session is open, otherwise to the device files.
void FlushRing(LogBufferMgr *h, int source, int deviceId, char *scratch, uint32_t size)
{
    if (h == nullptr || IsLogBufferEmpty(h)) {
        return;
    }
    uint8_t host = source == 4 ? static_cast<uint8_t>(GetCachedHostDeviceId(static_cast<uint32_t>(deviceId))) : 0;
    FileLock lock(source == 4 ? &g_fwFileLock : &g_sysFileLock);
    if (IsContinuousSessionValid()) {
        SendLogChunks(h, source, scratch, size, host);
        // A session that failed is gone: what it did not take goes to the files.
        if (IsContinuousSessionValid() || IsLogBufferEmpty(h)) {
            return;
        }
    }
    LogFileList *list = ListOf(source, deviceId);
    if (list != nullptr) {
        DrainToFiles(h, list, scratch, size);
    }
}

int WriteRecord(int bufType, int source, const char *text, uint32_t len)
{
    LogBufferMgr *h = FindLogBuffer(bufType, nullptr, 0, 0);
    if (h == nullptr) {
        return -1;
    }
    if (LogBufferNeedsDrain(h, len)) {
        char *scratch = static_cast<char *>(std::malloc(kScratch + 1));
        if (scratch == nullptr) {
            SELF_LOG_ERROR("malloc failed, strerror = %s.\n", strerror(errno));
            DiscardLogBuffer(h);
        } else {
            FlushRing(h, source, 0, scratch, kScratch);
            std::free(scratch);
        }
    }
    return WriteLogBuffer(h, text, len);
}

void ExportRing(int bufType, LogExportSink *session, char *scratch, uint32_t size, int source, uint32_t hostId)
{
    LogBufferMgr *copy = FindLogBuffer(bufType, nullptr, 1, source == 4 ? static_cast<int>(hostId) : 0);
    if (copy == nullptr) {
        return;
    }
    for (;;) {
        int n = ReadLogBuffer(copy, scratch, size);
        if (n <= 0) {
            break;
        }
        char stamp[33];
        std::memcpy(stamp, scratch, 32);
        stamp[32] = '\0';
        char name[64];
        int r;
        if (source <= 2) {
            r = snprintf_s(name, sizeof(name), sizeof(name) - 1, "%s/device-os/device-os_%s.log",
                           kLogTypeWords[source], stamp);
        } else if (source == 3) {
            r = snprintf_s(name, sizeof(name), sizeof(name) - 1, "run/event/event_%s.log", stamp);
        } else {
            uint32_t h = GetCachedHostDeviceId(hostId);
            r = snprintf_s(name, sizeof(name), sizeof(name) - 1, "debug/device-%u/device-%u_%s.log", h, h, stamp);
        }
        if (r < 0) {
            SELF_LOG_ERROR("snprintf_s for %s device os log failed, timestamp:%s\n", "export", stamp);
            continue;
        }
        SELF_LOG_INFO("send file:%s, readLen:%d\n", name, n);
        if (session == nullptr || session->send == nullptr ||
            session->send(session->ctx, name, static_cast<uint32_t>(std::strlen(name))) != 0) {
            SELF_LOG_ERROR("send file name failed, fileName:%s.\n", name);
            continue;
        }
        if (session->send(session->ctx, scratch + 32, static_cast<uint32_t>(n)) != 0) {
            SELF_LOG_ERROR("send file content failed, fileName:%s.\n", name);
        }
    }
    ReleaseLogBufferHandle(copy);
}

// ---------------------------------------------------------------- firmware
void FirmwareLogReceive(DeviceEntry *e)
{
    if (e == nullptr || e->deviceId < 0) {
        SELF_LOG_ERROR("firmware log receive device id[%d] is invalid.\n", e != nullptr ? e->deviceId : -1);
        LogOsSleep(1000);
        return;
    }
    LogBufferMgr *h = FindLogBuffer(4, nullptr, 0, e->deviceId);
    uint32_t cap = h != nullptr ? LogBufferMaxRecord(h) + 12 + 2 : 0;
    if (cap == 0) {
        LogOsSleep(1000);
        return;
    }
    char *buf = static_cast<char *>(std::malloc(cap));
    if (buf == nullptr) {
        SELF_LOG_ERROR("malloc failed, strerr=%s.\n", strerror(errno));
        LogOsSleep(1000);
        return;
    }
    uint32_t size = cap - 2;
    int r = log_read(e->deviceId, buf, &size, kFirmwareReadWaitMs);
    if (r == -2) {
        std::free(buf);
        return;
    }
    if (r != 0 || size < 12) {
        SELF_LOG_ERROR("receive log failed, device_id=%d, result=%d, strerr=%s.\n", e->deviceId, r, strerror(errno));
        SELF_LOG_ERROR("get log or parse recvmsg failed, result=%d, strerr=%s.\n", r, strerror(errno));
        std::free(buf);
        LogOsSleep(100);
        return;
    }
    uint32_t len = 0;
    std::memcpy(&len, buf + 8, sizeof(len));
    if (len > size - 12) {
        len = size - 12;
    }
    char *text = buf + 12;
    if (len > 0 && text[len - 1] != '\n') {
        text[len++] = '\n';
    }
    if (len > 0) {
        if (LogBufferNeedsDrain(h, len)) {
            char *scratch = static_cast<char *>(std::malloc(kScratch));
            if (scratch != nullptr) {
                FlushRing(h, 4, e->deviceId, scratch, kScratch);
                std::free(scratch);
            } else {
                DiscardLogBuffer(h);
            }
        }
        r = WriteLogBuffer(h, text, len);
        if (r != 0) {
            SELF_LOG_ERROR("write to buffer failed, result=%d\n", r);
        }
    }
    std::free(buf);
}

void FirmwareLogFlush(void *arg, uint32_t, int)
{
    DeviceEntry *e = static_cast<DeviceEntry *>(arg);
    if (e == nullptr) {
        SELF_LOG_ERROR("firmware log flush args is NULL.\n");
        return;
    }
    if (e->deviceId < 0) {
        SELF_LOG_ERROR("firmware log flush device id[%d] is invalid.\n", e->deviceId);
        return;
    }
    LogBufferMgr *h = FindLogBuffer(4, nullptr, 0, e->deviceId);
    if (h != nullptr && !IsLogBufferEmpty(h)) {
        char *scratch = static_cast<char *>(std::malloc(kScratch));
        if (scratch == nullptr) {
            SELF_LOG_ERROR("malloc buffer for firmware log failed, strerr = %s.\n", strerror(errno));
        } else {
            FlushRing(h, 4, e->deviceId, scratch, kScratch);
            std::free(scratch);
        }
    }
    LogOsSleep(200);
}

void FirmwareLogExport(LogExportSink *session, char *scratch, uint32_t size, int deviceId)
{
    if (scratch == nullptr) {
        SELF_LOG_ERROR("buffer is NULL\n");
        return;
    }
    ExportRing(4, session, scratch, size, 4, static_cast<uint32_t>(deviceId));
}

// Moves firmware directories of an older layout ("device-*" directly under
// the log root) into the debug directory.
void MoveOldFirmwareDirs()
{
    const char *root = GetLogRootPath();
    if (root == nullptr || root[0] == '\0') {
        SELF_LOG_ERROR("Root path is null.\n");
        return;
    }
    int rfd = OpenDirNoFollow(root);
    if (rfd < 0) {
        return;
    }
    DIR *d = fdopendir(rfd);
    if (d == nullptr) {
        close(rfd);
        return;
    }
    while (struct dirent *e = readdir(d)) {
        struct stat st;
        if (!StartsWith(e->d_name, "device-") || fstatat(rfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISDIR(st.st_mode)) {
            continue;
        }
        char src[300], dst[300];
        std::snprintf(src, sizeof(src), "%s/%s", root, e->d_name);
        std::snprintf(dst, sizeof(dst), "%s/debug/%s", root, e->d_name);
        int r = CreateLogDirRecursive(dst);
        int sfd = r == 0 ? OpenDirNoFollow(src) : -1;
        int dfd = r == 0 ? OpenDirNoFollow(dst) : -1;
        if (sfd >= 0 && dfd >= 0) {
            if (DIR *sd = fdopendir(dup(sfd))) {
                while (struct dirent *f = readdir(sd)) {
                    if (StartsWith(f->d_name, "device-") && renameat(sfd, f->d_name, dfd, f->d_name) != 0) {
                        r = -1;
                    }
                }
                closedir(sd);
            }
        } else {
            r = -1;
        }
        if (sfd >= 0) {
            close(sfd);
        }
        if (dfd >= 0) {
            close(dfd);
        }
        if (r == 0 && unlinkat(rfd, e->d_name, AT_REMOVEDIR) == 0) {
            SELF_LOG_INFO("rename firmware dir succeed, dir=%s.\n", src);
        } else {
            SELF_LOG_ERROR("rename firmware dir failed, source directory=%s, destined directory=%s, result=%d.\n",
                           src, dst, -1);
        }
    }
    closedir(d);
}

bool AcceptSystem(const LogRecordInfo *i) { return i->processKind == 1; }
bool AcceptEvent(const LogRecordInfo *i) { return i->processKind == 1 && i->marker == kEventMarker; }

} // namespace

int SendLogChunks(LogBufferMgr *h, int source, char *scratch, uint32_t size, uint8_t hostDevId)
{
    if (!IsContinuousSessionValid() || h == nullptr || scratch == nullptr || size <= kChunkHead) {
        return 0;
    }
    int sent = 0;
    for (int round = 0; round < 3; ++round) {
        // The chunk leaves the ring only once the host took it: what a
        // failed send leaves goes to the next session or the device files.
        LogReadMark mark{};
        int n = PeekLogBuffer(h, scratch + kChunkHead, size - kChunkHead, &mark);
        if (n == 0) {
            break;
        }
        if (n < 0 || static_cast<uint32_t>(n) > size - kChunkHead) {
            SELF_LOG_ERROR("read log from ring buffer failed, write buffer log failed, ret = %d.\n", n);
            break;
        }
        std::memset(scratch, 0, kChunkHead);
        uint16_t magic = kChunkMagic, src = static_cast<uint16_t>(source);
        uint32_t len = static_cast<uint32_t>(n);
        std::memcpy(scratch, &magic, 2);
        std::memcpy(scratch + 2, &src, 2);
        std::memcpy(scratch + 4, &len, 4);
        scratch[8] = static_cast<char>(source == 4 ? hostDevId : 0);
        int r = SendOnContinuousSession(scratch, kChunkHead + len);
        if (r != 0) {
            LogSendFailure(source, r);
            break;
        }
        CommitLogBufferRead(h, &mark);
        ++sent;
    }
    return sent;
}

int SysLogWrite(const char *text, uint32_t len, const LogRecordInfo *info)
{
    if (text == nullptr || info == nullptr) {
        SELF_LOG_ERROR("flush syslog to buffer failed, input msg is null.\n");
        return -1;
    }
    int r = WriteRecord(info->logType, info->logType, text, len);
    if (r != 0) {
        SELF_LOG_ERROR("write log to buffer failed, ret = %d.\n", r);
        return -1;
    }
    return 0;
}

int EventLogWrite(const char *text, uint32_t len, const LogRecordInfo *info)
{
    if (text == nullptr || info == nullptr) {
        SELF_LOG_ERROR("flush event log to buffer failed, input msg is null.\n");
        return -1;
    }
    int r = WriteRecord(3, 3, text, len);
    if (r != 0) {
        SELF_LOG_WARN("write log to buffer failed, ret = %d.\n", r);
        return -1;
    }
    return 0;
}

void SysLogFlush(void *scratch, uint32_t size, int)
{
    if (scratch == nullptr) {
        SELF_LOG_ERROR("input buffer is NULL.\n");
        return;
    }
    for (int t = 0; t < 3; ++t) {
        FlushRing(FindLogBuffer(t, nullptr, 0, 0), t, 0, static_cast<char *>(scratch), size);
    }
}

void EventLogFlush(void *scratch, uint32_t size, int)
{
    LogBufferMgr *h = FindLogBuffer(3, nullptr, 0, 0);
    if (h == nullptr) {
        SELF_LOG_WARN("loglist is null.\n");
        return;
    }
    if (scratch == nullptr) {
        SELF_LOG_ERROR("input buffer is NULL.\n");
        return;
    }
    FlushRing(h, 3, 0, static_cast<char *>(scratch), size);
}

void SysLogExport(LogExportSink *session, char *scratch, uint32_t size, int)
{
    if (scratch == nullptr) {
        SELF_LOG_ERROR("buffer is NULL\n");
        return;
    }
    for (int t = 0; t < 3; ++t) {
        ExportRing(t, session, scratch, size, t, 0);
        SELF_LOG_INFO("send %s finish\n", kLogTypeWords[t]);
    }
}

void EventLogExport(LogExportSink *session, char *scratch, uint32_t size, int)
{
    if (scratch == nullptr) {
        SELF_LOG_ERROR("buffer is NULL\n");
        return;
    }
    ExportRing(3, session, scratch, size, 3, 0);
}

int SysLogInit()
{
    for (int t = 0; t < 3; ++t) {
        if (CreateLogBuffer(t, LogBufferRequestSize(t), 0, nullptr, nullptr) != 0) {
            SELF_LOG_ERROR("init buf for syslog[%d] failed.\n", t);
            for (int u = 0; u < t; ++u) {
                RemoveLogBuffer(u, nullptr);
            }
            return -1;
        }
    }
    DistributeNode d{3, AcceptSystem, SysLogWrite};
    int r = RegisterDistributeNode(&d);
    if (r != 0) {
        SELF_LOG_ERROR("sys log register distribute node failed, ret=%d.\n", r);
        return -1;
    }
    FlushNode f{0, 3, SysLogFlush, SysLogExport};
    r = RegisterFlushNode(&f);
    if (r != 0) {
        SELF_LOG_ERROR("sys log register flush node failed, ret=%d.\n", r);
        return -1;
    }
    return 0;
}

void SysLogExit()
{
    for (int t = 0; t < 3; ++t) {
        RemoveLogBuffer(t, nullptr);
    }
}

int EventLogInit()
{
    if (CreateLogBuffer(3, LogBufferRequestSize(3), 0, nullptr, nullptr) != 0) {
        SELF_LOG_ERROR("init buf for eventlog failed.\n");
        return -1;
    }
    DistributeNode d{2, AcceptEvent, EventLogWrite};
    int r = RegisterDistributeNode(&d);
    if (r != 0) {
        SELF_LOG_ERROR("event log register distribute node failed, ret=%d.\n", r);
        return -1;
    }
    FlushNode f{0, 2, EventLogFlush, EventLogExport};
    r = RegisterFlushNode(&f);
    if (r != 0) {
        SELF_LOG_ERROR("event log register flush node failed, ret=%d.\n", r);
        return -1;
    }
    return 0;
}

void EventLogExit() { RemoveLogBuffer(3, nullptr); }

int FirmwareLogInit()
{
    for (int i = 0; i < kMaxDevices; ++i) {
        LogQueueInit(&g_fwQueues[i], i);
    }
    int ids[kMaxDevices];
    int count = 0;
    extern int ListDevices(int *ids, int *count);
    if (ListDevices(ids, &count) != 0) {
        SELF_LOG_ERROR("get device id failed.\n");
        return -1;
    }
    for (int i = 0; i < count; ++i) {
        int d = ids[i];
        if (d < 0 || d >= kMaxDevices) {
            continue;
        }
        if (CreateLogBuffer(4, LogBufferRequestSize(4), d, nullptr, nullptr) != 0) {
            SELF_LOG_ERROR("malloc failed, device_id=%u, strerr=%s.\n", static_cast<unsigned>(d), strerror(errno));
            return -1;
        }
        g_fwReady[d] = true;
    }
    MoveOldFirmwareDirs();
    ReceiveNode rn{0, FirmwareLogReceive};
    int r = RegisterReceiveNode(&rn);
    if (r != 0) {
        SELF_LOG_ERROR("firm log register receive node failed, ret=%d.\n", r);
        return -1;
    }
    FlushNode f{1, 0, FirmwareLogFlush, FirmwareLogExport};
    r = RegisterFlushNode(&f);
    if (r != 0) {
        SELF_LOG_ERROR("firm log register flush node failed, ret=%d.\n", r);
        return -1;
    }
    return 0;
}

void FirmwareLogExit()
{
    RemoveLogBuffer(4, nullptr);
    for (LogQueue &q : g_fwQueues) {
        LogQueueFree(&q, LogNodeFree);
    }
    for (bool &b : g_fwReady) {
        b = false;
    }
    SELF_LOG_ERROR("quit firmware log\n");
}
