// Own-log monitor: sends the log daemons' own log and each rotated copy of
// it (named with its modification time) to the connected host, at once when
// they appear and again each minute when the own log changed.
#include "file_monitor.h"

#include <cerrno>
#include <cstring>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr uint32_t kOwnLogPollMs = 1000;
constexpr uint32_t kOwnLogScanMs = 60000;
constexpr size_t kRemoteNameMax = 63;

int g_fd = 0;
uint32_t g_wd = 0;
EventHandle g_poll = nullptr;
EventHandle g_scan = nullptr;
FileSyncFunc g_send = nullptr;
time_t g_lastMtime = 0;  // survives a stop

std::string Dir()
{
    return std::string(GetLogRootPath()) + "/ovrapin";
}
std::string Current()
{
    return Dir() + "/ovrapinlog";
}
std::string Rotated()
{
    return Dir() + "/ovrapinlog.old";
}

void OwnLogSendCurrent()
{
    if (!IsRegularFile(Current()) || g_send == nullptr) {
        return;
    }
    std::string remote = "slog/" + GetDeviceOsId() + "/ovrapin/ovrapinlog";
    if (remote.size() > kRemoteNameMax) {
        SELF_LOG_ERROR("sprintf failed, get ovrapinlog file name failed.\n");
        return;
    }
    int r = g_send(Current().c_str(), remote.c_str());
    if (r != 0) {
        SELF_LOG_ERROR("file %s sync failed, ret = %d.\n", Current().c_str(), r);
    }
}

void OwnLogSendRotated()
{
    struct stat st;
    if (lstat(Rotated().c_str(), &st) != 0) {
        return;
    }
    if (!S_ISREG(st.st_mode) || g_send == nullptr) {
        return;
    }
    std::string remote = OwnLogRotatedName(GetDeviceOsId(), st.st_mtim);
    if (remote.empty()) {
        return;
    }
    int r = g_send(Rotated().c_str(), remote.c_str());
    if (r != 0) {
        SELF_LOG_ERROR("file %s send failed, ret=%d.\n", Rotated().c_str(), r);
    }
}

void WatchDir()
{
    (void)AddInotifyWatch(Dir(), &g_fd, &g_wd, IN_CREATE | IN_MOVED_TO);
}

void OwnLogNotifyPoll(uint64_t)
{
    if (g_wd == 0) {
        if (Dir().size() > kMonitorPathMax) {
            SELF_LOG_ERROR("sprintf failed, get ovrapin path failed.\n");
            return;
        }
        WatchDir();
    }
    char buf[kInotifyReadMax];
    ssize_t n = ReadInotify(g_fd, buf);
    if (n <= 0) {
        return;
    }
    WalkInotifyEvents(buf, static_cast<size_t>(n), [](const NotifyEntry &e) {
        if ((e.mask & IN_CREATE) != 0 && e.name == "ovrapinlog") {
            OwnLogSendCurrent();
        } else if ((e.mask & IN_MOVED_TO) != 0 && e.name == "ovrapinlog.old") {
            OwnLogSendRotated();
        }
    });
}

void OwnLogScan(uint64_t)
{
    struct stat st;
    if (lstat(Current().c_str(), &st) != 0) {
        if (errno != ENOENT) {
            SELF_LOG_ERROR("get file stat failed, file=%s, ret=%d, strerr=%s.\n", Current().c_str(), -1,
                           strerror(errno));
        }
        return;
    }
    if (st.st_mtime != g_lastMtime) {
        g_lastMtime = st.st_mtime;
        OwnLogSendCurrent();
    }
}

} // namespace

std::string OwnLogRotatedName(const std::string &id, const struct timespec &mtime)
{
    LogLocalTime t{};
    if (LogOsLocalTime(mtime.tv_sec, &t) != 0) {
        SELF_LOG_ERROR("convert mtime to local time failed\n");
        return "";
    }
    char name[kRemoteNameMax + 1];
    int n = snprintf(name, sizeof(name), "slog/%s/ovrapin/%s_%04d%02d%02d%02d%02d%02d%03ld", id.c_str(), "ovrapinlog",
                     t.year, t.month, t.day, t.hour, t.minute, t.second, mtime.tv_nsec / 1000000);
    if (n < 0 || static_cast<size_t>(n) >= sizeof(name)) {
        SELF_LOG_ERROR("sprintf failed, get ovrapinlog_{mtime} file name failed.\n");
        return "";
    }
    return name;
}

int OwnLogMonitorSetSync(FileSyncFunc send)
{
    if (send == nullptr) {
        SELF_LOG_WARN("file monitor sync function is null.\n");
        return -1;
    }
    g_send = send;
    return 0;
}

int OwnLogMonitorStart()
{
    int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) {
        SELF_LOG_ERROR("notify init failed, strerr:%s.\n", strerror(errno));
        return -1;
    }
    g_fd = fd;
    if (Rotated().size() > kMonitorPathMax) {
        SELF_LOG_ERROR("sprintf failed, get ovrapinlog.old file path failed.\n");
        CloseInotify(&g_fd);
        return -1;
    }
    WatchDir();
    OwnLogSendCurrent();
    OwnLogSendRotated();
    EventAttr poll{kEventPeriodic, kOwnLogPollMs};
    g_poll = EventAdd(OwnLogNotifyPoll, 0, &poll);
    if (g_poll == nullptr) {
        SELF_LOG_ERROR("add ovrapinlog notify event failed.\n");
        RemoveInotifyWatch(g_fd, &g_wd);
        CloseInotify(&g_fd);
        return -1;
    }
    SELF_LOG_INFO("ovrapinlog add notify monitor success.\n");
    EventAttr scan{kEventPeriodic, kOwnLogScanMs};
    g_scan = EventAdd(OwnLogScan, 0, &scan);
    if (g_scan == nullptr) {
        SELF_LOG_ERROR("add ovrapinlog notify event failed.\n");
        return -1;
    }
    SELF_LOG_INFO("ovrapinlog add scan monitor success.\n");
    return 0;
}

void OwnLogMonitorStop()
{
    if (g_poll != nullptr) {
        DeleteMonitorEvent(&g_poll, "delete ovrapinlog notify event failed");
        RemoveInotifyWatch(g_fd, &g_wd);
        CloseInotify(&g_fd);
    }
    if (g_scan == nullptr) {
        SELF_LOG_WARN("no scan monitor is need to stop.\n");
        return;
    }
    DeleteMonitorEvent(&g_scan, "delete ovrapinlog scan event failed");
}

void OwnLogMonitorUninit()
{
    OwnLogMonitorStop();
    g_send = nullptr;
}
