// Black-box file monitor: sends the dump store under qlom_logs/ when a host
// connects, then each entry newly created in a device directory together with
// that device's history.log, after a delay.
#include "file_monitor.h"

#include "varnok/devid.h"
#include "varnok/log_drv.h"

#include <cerrno>
#include <cstring>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int kBboxWatchMax = 64;
constexpr int kBboxDepth = 10;
constexpr uint32_t kBboxDelayMs = 60000;
const char kBboxRoot[] = "/var/log/npu/qlom_logs/";

struct BboxWatch {
    uint32_t wd;
    char name[kMonitorPathMax + 1];
};

BboxWatch g_watches[kBboxWatchMax];
int g_fd = 0;
EventHandle g_poll = nullptr;
FileSyncFunc g_send = nullptr;
PendingList g_pending;

std::string Root()
{
    return HalvrinPath(kBboxRoot);
}

std::string TrimSlashes(std::string s)
{
    while (!s.empty() && s.back() == '/') {
        s.pop_back();
    }
    return s;
}

int BboxAddWatches()
{
    int ids[kBboxWatchMax] = {0};
    int count = 0;
    int r = log_get_device_id(ids, &count, kBboxWatchMax);
    if (r != 0 || count > kBboxWatchMax || count < 0) {
        SELF_LOG_ERROR("get device id failed, result=%d, device_number=%d.\n", r, count);
        SELF_LOG_ERROR("get device id failed.\n");
        return -1;
    }
    int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) {
        SELF_LOG_ERROR("notify init failed, fd = %d.\n", fd);
        g_fd = 0;
        return -1;
    }
    g_fd = fd;
    for (int i = 0; i < count; ++i) {
        uint32_t local = ids[i] >= 0 && ids[i] < kBboxWatchMax ? static_cast<uint32_t>(ids[i]) : 0;
        uint32_t host = local;
        int hr = drvGetDevIDByLocalDevID(local, &host);
        if (hr != 0) {
            SELF_LOG_WARN("get host side device-id by device device-id=%u, result=%d\n", local, hr);
            host = local;
        }
        int n = snprintf(g_watches[i].name, sizeof(g_watches[i].name), "device-%u/", host);
        if (n < 0 || static_cast<size_t>(n) >= sizeof(g_watches[i].name)) {
            SELF_LOG_ERROR("sprintf_s for file name failed, add watch to device[%u] failed.\n", local);
            continue;
        }
        (void)AddInotifyWatch(Root() + g_watches[i].name, &g_fd, &g_watches[i].wd, IN_CREATE);
    }
    return 0;
}

int BboxSyncPath(const char *dir, const char *name, int depth)
{
    std::string local = Root() + dir + name;
    std::string remote = std::string("qlom_logs/") + dir + name;
    if (local.size() > kMonitorPathMax) {
        SELF_LOG_ERROR("sprintf_s failed, get notify src path failed.\n");
        return -1;
    }
    if (remote.size() > kMonitorPathMax) {
        SELF_LOG_ERROR("sprintf_s failed, get notify dst path failed.\n");
        return -1;
    }
    int r = 0;
    struct stat st;
    bool examined = lstat(local.c_str(), &st) == 0;
    if (depth != 0 && (!examined || S_ISDIR(st.st_mode))) {
        r = SyncDirRecursive(local, remote, g_send, depth);
    } else if (IsRegularFile(local)) {
        r = g_send(local.c_str(), remote.c_str());
    }
    if (r != 0) {
        SELF_LOG_ERROR("sync file failed, ret = %d.\n", r);
    }
    return r;
}

void BboxDelayedSync(const PendingRecord &rec)
{
    (void)BboxSyncPath(rec.dir, rec.name, kBboxDepth);
    (void)BboxSyncPath(rec.dir, "history.log", 0);
}

void BboxNotifyPoll(uint64_t)
{
    for (BboxWatch &w : g_watches) {
        if (w.name[0] == '\0' || w.wd != 0) {
            continue;
        }
        std::string path = Root() + w.name;
        if (path.size() > kMonitorPathMax) {
            SELF_LOG_ERROR("sprintf_s for file path failed, fileName = %s.\n", w.name);
            continue;
        }
        if (AddInotifyWatch(path, &g_fd, &w.wd, IN_CREATE) == 0) {
            std::string remote = TrimSlashes(std::string("qlom_logs/") + w.name);
            int r = SyncDirRecursive(path, remote, g_send, kBboxDepth);
            if (r != 0) {
                SELF_LOG_ERROR("sync file failed, file path = %s, ret = %d.\n", path.c_str(), r);
            }
        }
    }
    char buf[kInotifyReadMax];
    ssize_t n = ReadInotify(g_fd, buf);
    if (n <= 0) {
        if (n < 0 && errno != EAGAIN) {
            SELF_LOG_ERROR("read error, strerror = %s.\n", strerror(errno));
        }
        return;
    }
    WalkInotifyEvents(buf, static_cast<size_t>(n), [](const NotifyEntry &e) {
        if (e.name.empty() || (e.mask & IN_CREATE) == 0 || g_send == nullptr) {
            return;
        }
        int i = FindWatch(g_watches, e.wd);
        if (i < 0) {
            SELF_LOG_ERROR("no wd is matched.\n");
            return;
        }
        int r = PendingSchedule(g_pending, g_watches[i].name, e.name.c_str(), 0, kBboxDelayMs, BboxDelayedSync);
        if (r == kPendingNoMemory) {
            SELF_LOG_ERROR("malloc for bbox file sync arg failed, strerr = %s.\n", strerror(ENOMEM));
        } else if (r == kPendingDir) {
            SELF_LOG_ERROR("sprintf failed, get watch path failed.\n");
        } else if (r == kPendingName) {
            SELF_LOG_ERROR("strcpy_s failed, err = %d.\n", r);
        } else if (r == kPendingEvent) {
            SELF_LOG_ERROR("add bbox file sync event failed.\n");
        }
    });
}

void BboxStopNotify()
{
    if (g_poll == nullptr) {
        SELF_LOG_WARN("no notify monitor is need to stop.\n");
    } else {
        DeleteMonitorEvent(&g_poll, "delete notify event failed");
    }
    CloseWatches(&g_fd, g_watches);
}

} // namespace

int BboxMonitorSetSync(FileSyncFunc send)
{
    if (send == nullptr) {
        SELF_LOG_WARN("file monitor sync function is null.\n");
        return -1;
    }
    g_send = send;
    return 0;
}

int BboxMonitorStart()
{
    int r = BboxAddWatches();
    if (r != 0) {
        SELF_LOG_ERROR("add bbox monitor failed, ret = %d.\n", r);
        return -1;
    }
    PendingStart(g_pending);
    r = SyncDirRecursive(Root(), "qlom_logs", g_send, kBboxDepth);
    if (r != 0) {
        SELF_LOG_ERROR("sync file failed, file path = %s, ret = %d.\n", Root().c_str(), r);
    }
    EventAttr attr{kEventPeriodic, 100};
    g_poll = EventAdd(BboxNotifyPoll, 0, &attr);
    if (g_poll == nullptr) {
        SELF_LOG_ERROR("add bbox file notify event failed.\n");
        BboxStopNotify();
        PendingStop(g_pending);
        return -1;
    }
    return 0;
}

void BboxMonitorStop()
{
    BboxStopNotify();
    PendingStop(g_pending);
}

void BboxMonitorUninit()
{
    BboxMonitorStop();
    PendingFreeAll(g_pending);
    g_send = nullptr;
}
