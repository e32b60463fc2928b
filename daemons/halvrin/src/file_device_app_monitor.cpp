// Application log monitor: sends the application directories ("device-app-*")
// of the log classes debug, security and run, those that exist when a class
// directory is first watched and, after a delay, each one created later.
#include "file_monitor.h"

#include <cerrno>
#include <cstring>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int kClasses = 3;
const char *const kClassNames[kClasses] = {"debug", "security", "run"};
constexpr uint32_t kAppPollMs = 100;
constexpr uint32_t kAppDelayMs = 60000;
constexpr size_t kRemoteNameMax = 63;
const char kAppPrefix[] = "device-app-";

struct AppWatch {
    uint32_t wd;
    char name[kMonitorPathMax + 1];
};

AppWatch g_watches[kClasses];
int g_fd = 0;
EventHandle g_poll = nullptr;
FileSyncFunc g_send = nullptr;
PendingList g_pending;

bool AppDirFilter(const std::string &dir, const std::string &name)
{
    return name.compare(0, std::strlen(kAppPrefix), kAppPrefix) == 0 && IsDirectoryNoFollow(dir + name);
}

int SyncApp(const std::string &cls, const std::string &name)
{
    std::string local = std::string(GetLogRootPath()) + "/" + cls + "/" + name;
    std::string remote = "slog/" + GetDeviceOsId() + "/" + cls + "/" + name;
    if (local.size() > kMonitorPathMax || remote.size() > kRemoteNameMax) {
        SELF_LOG_ERROR("sprintf_s for %s failed.\n", name.c_str());
        return -1;
    }
    int r = SyncDirRecursive(local, remote, g_send, 1);
    if (r != 0) {
        SELF_LOG_ERROR("sync file failed, file path=%s, ret=%d.\n", local.c_str(), r);
    }
    return r;
}

void DeviceAppAddWatches()
{
    for (int i = 0; i < kClasses; ++i) {
        AppWatch &w = g_watches[i];
        if (w.wd != 0) {
            continue;
        }
        std::snprintf(w.name, sizeof(w.name), "%s", kClassNames[i]);
        std::string path = std::string(GetLogRootPath()) + "/" + kClassNames[i];
        if (path.size() > kMonitorPathMax) {
            SELF_LOG_ERROR("sprintf_s for device app %s failed.\n", kClassNames[i]);
            continue;
        }
        if (AddInotifyWatch(path, &g_fd, &w.wd, IN_CREATE) != 0) {
            continue;
        }
        for (const std::string &name : ListByCtime(path + "/", AppDirFilter)) {
            (void)SyncApp(kClassNames[i], name);
        }
    }
}

void DeviceAppDelayedSync(const PendingRecord &rec)
{
    std::string local = std::string(GetLogRootPath()) + "/" + rec.dir + "/" + rec.name;
    if (IsDirectoryNoFollow(local)) {
        (void)SyncApp(rec.dir, rec.name);
    }
}

void DeviceAppNotifyPoll(uint64_t)
{
    DeviceAppAddWatches();
    char buf[kInotifyReadMax];
    ssize_t n = ReadInotify(g_fd, buf);
    if (n <= 0) {
        if (n < 0 && errno != EAGAIN) {
            SELF_LOG_ERROR("read error, strerror = %s.\n", strerror(errno));
        }
        return;
    }
    WalkInotifyEvents(buf, static_cast<size_t>(n), [](const NotifyEntry &e) {
        if (e.name.empty() || (e.mask & IN_CREATE) == 0) {
            return;
        }
        int i = FindWatch(g_watches, e.wd);
        if (i < 0) {
            SELF_LOG_ERROR("no wd is matched.\n");
            return;
        }
        int r = PendingSchedule(g_pending, g_watches[i].name, e.name.c_str(), 0, kAppDelayMs, DeviceAppDelayedSync);
        if (r == kPendingNoMemory) {
            SELF_LOG_ERROR("malloc for device app file sync arg failed, strerr = %s.\n", strerror(ENOMEM));
        } else if (r == kPendingDir) {
            SELF_LOG_ERROR("strcpy_s failed for watchPath, err = %d.\n", r);
        } else if (r == kPendingName) {
            SELF_LOG_ERROR("strcpy_s failed for fileName, err = %d.\n", r);
        } else if (r == kPendingEvent) {
            SELF_LOG_ERROR("add bbox file sync event failed.\n");
        }
    });
}

void DeviceAppStopNotify()
{
    DeleteMonitorEvent(&g_poll, "delete notify event failed");
    CloseWatches(&g_fd, g_watches);
}

} // namespace

int DeviceAppMonitorSetSync(FileSyncFunc send)
{
    if (send == nullptr) {
        SELF_LOG_ERROR("file monitor sync function is null.\n");
        return -1;
    }
    g_send = send;
    return 0;
}

int DeviceAppMonitorStart()
{
    int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) {
        SELF_LOG_ERROR("notify init failed, strerr:%s.\n", strerror(errno));
        return -1;
    }
    g_fd = fd;
    PendingStart(g_pending);
    DeviceAppAddWatches();
    EventAttr attr{kEventPeriodic, kAppPollMs};
    g_poll = EventAdd(DeviceAppNotifyPoll, 0, &attr);
    if (g_poll == nullptr) {
        SELF_LOG_ERROR("add device app notify event failed.\n");
        DeviceAppStopNotify();
        PendingStop(g_pending);
        return -1;
    }
    SELF_LOG_INFO("device app add notify monitor success.\n");
    return 0;
}

void DeviceAppMonitorStop()
{
    DeviceAppStopNotify();
    PendingStop(g_pending);
}

void DeviceAppMonitorUninit()
{
    DeviceAppMonitorStop();
    PendingFreeAll(g_pending);
    g_send = nullptr;
}
