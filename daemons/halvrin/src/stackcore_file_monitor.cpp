// Stack-core monitor: from daemon start it ages the complete stack cores of
// the coredump directory and its sub-directories (at most 50 per directory);
// while a host is connected it sends them and every file created later.
#include "file_monitor.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr size_t kCoreDirMax = 64;
constexpr size_t kCoreDirNameMax = 274;
constexpr size_t kCoreKeep = 50;
constexpr uint32_t kCoreScanMs = 30000;
constexpr uint32_t kCorePollMs = 1000;
constexpr uint32_t kCoreDelayMs = 10000;
const char kCoreRoot[] = "/var/log/npu/coredump/";
const char kCorePrefix[] = "stackcore.";

struct CoreWatch {
    uint32_t wd;
    std::string path;
};

std::vector<std::string> g_dirs;  // each ends in "/"; built once
CoreWatch g_watches[kCoreDirMax];
int g_fd = 0;
EventHandle g_scan = nullptr;
EventHandle g_poll = nullptr;
FileSyncFunc g_send = nullptr;
PendingList g_pending;
std::mutex g_scanMutex;

std::string Root()
{
    return HalvrinPath(kCoreRoot);
}

// A complete stack core: named "stackcore.*", a regular file (never a link)
// of size above 0 with permissions exactly 0440. An empty one is removed
// once it has stayed empty and unchanged for the grace period: a crashing
// process creates its core empty and fills it afterwards.
bool CoreFileFilter(const std::string &dir, const std::string &name)
{
    if (name.compare(0, std::strlen(kCorePrefix), kCorePrefix) != 0) {
        return false;
    }
    std::string path = dir + name;
    if (path.size() > kMonitorPathMax) {
        SELF_LOG_ERROR("snprintf_s failed, strerr=%s\n", strerror(ENAMETOOLONG));
        return false;
    }
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return false;
    }
    if (st.st_size == 0) {
        if (time(nullptr) - st.st_mtime >= static_cast<time_t>(Delays().emptyCoreGraceS)) {
            SELF_LOG_ERROR("%s size is 0 and remove it\n", path.c_str());
            (void)unlink(path.c_str());
        }
        return false;
    }
    return (st.st_mode & 07777) == 0440;
}

bool CoreDirFilter(const std::string &root, const std::string &name)
{
    if (name == "..") {
        return false;
    }
    std::string path = root + name;
    return IsDirectoryNoFollow(path) && access(path.c_str(), R_OK | W_OK | X_OK) == 0;
}

int StackcoreCollectDirs()
{
    std::string root = Root();
    if (!IsDirectoryNoFollow(root)) {
        int r = CreateLogDirRecursive(root.c_str());
        if (r != 0) {
            SELF_LOG_ERROR("mkdir %s failed, result=%d, strerr=%s.\n", root.c_str(), r, strerror(errno));
            return -1;
        }
        SELF_LOG_INFO("mkdir %s succeed.\n", root.c_str());
    }
    struct dirent **list = nullptr;
    int n = scandir(root.c_str(), &list, nullptr, alphasort);
    if (n < 0 || list == nullptr) {
        SELF_LOG_ERROR("scan directory failed, directory=%s, result=%d, strerr=%s.\n", root.c_str(), n,
                       strerror(errno));
        return -1;
    }
    std::vector<std::string> dirs;
    for (int i = 0; i < n; ++i) {
        if (CoreDirFilter(root, list[i]->d_name)) {
            dirs.emplace_back(std::string(list[i]->d_name) + "/");
        }
        free(list[i]);
    }
    free(list);
    if (dirs.empty() || dirs.size() > kCoreDirMax) {
        SELF_LOG_ERROR("scan directory failed, directory=%s, result=%d, strerr=%s.\n", root.c_str(),
                       static_cast<int>(dirs.size()), strerror(EINVAL));
        return static_cast<int>(dirs.size());
    }
    for (const std::string &d : dirs) {
        if (d.size() > kCoreDirNameMax) {
            SELF_LOG_ERROR("snprintf_s filename failed, result=%d, strerr=%s.\n", -1, strerror(ENAMETOOLONG));
            continue;
        }
        g_dirs.push_back(d);
    }
    return static_cast<int>(g_dirs.size());
}

void StackcoreSendFile(uint32_t index, const char *name)
{
    std::string local = Root() + g_dirs[index] + name;
    std::string remote = "stackcore/" + GetDeviceOsId() + "/" + g_dirs[index] + name;
    if (local.size() > kMonitorPathMax) {
        SELF_LOG_ERROR("sprintf_s failed, get notify src path failed.\n");
        return;
    }
    if (remote.size() > kMonitorPathMax) {
        SELF_LOG_ERROR("sprintf_s failed, get notify dst path failed.\n");
        return;
    }
    if (g_send != nullptr && IsRegularFile(local)) {
        (void)g_send(local.c_str(), remote.c_str());
    }
}

void StackcoreDelayedSend(const PendingRecord &rec)
{
    if (rec.index < g_dirs.size()) {
        StackcoreSendFile(rec.index, rec.name);
    }
}

void StackcoreAge(uint64_t)
{
    StackcoreAgeAll();
}

void StackcoreNotifyPoll(uint64_t)
{
    char buf[kInotifyReadMax];
    ssize_t n = ReadInotify(g_fd, buf);
    if (n <= 0) {
        return;
    }
    WalkInotifyEvents(buf, static_cast<size_t>(n), [](const NotifyEntry &e) {
        if (e.name.empty() || (e.mask & IN_CREATE) == 0 || g_send == nullptr) {
            return;
        }
        int index = FindWatch(g_watches, e.wd, g_dirs.size());
        if (index < 0) {
            SELF_LOG_ERROR("no wd is matched.\n");
            return;
        }
        int r = PendingSchedule(g_pending, "", e.name.c_str(), static_cast<uint32_t>(index), kCoreDelayMs, StackcoreDelayedSend);
        if (r == kPendingNoMemory) {
            SELF_LOG_ERROR("malloc for bbox file sync arg failed, strerr = %s.\n", strerror(ENOMEM));
        } else if (r == kPendingName || r == kPendingDir) {
            SELF_LOG_ERROR("strcpy_s failed, err = %d.\n", r);
        } else if (r == kPendingEvent) {
            SELF_LOG_ERROR("add stackcore file sync event failed.\n");
        }
    });
}

void RemoveWatches()
{
    CloseWatches(&g_fd, g_watches);
}

} // namespace

size_t StackcoreDirCount()
{
    return g_dirs.size();
}

std::vector<std::string> StackcoreListDir(uint32_t index)
{
    if (index >= g_dirs.size()) {
        return {};
    }
    std::string path = Root() + g_dirs[index];
    std::lock_guard<std::mutex> lock(g_scanMutex);
    if (!IsDirectoryNoFollow(path)) {
        SELF_LOG_ERROR("scan directory failed, directory=%s, result=%d, strerr=%s.\n", path.c_str(), -1,
                       strerror(ENOENT));
        return {};
    }
    return ListByCtime(path, CoreFileFilter);
}

void StackcoreAgeAll()
{
    for (uint32_t i = 0; i < g_dirs.size(); ++i) {
        std::vector<std::string> files = StackcoreListDir(i);
        if (files.size() <= kCoreKeep) {
            continue;
        }
        for (size_t k = 0; k < files.size() - kCoreKeep; ++k) {
            std::string path = Root() + g_dirs[i] + files[k];
            if (access(path.c_str(), R_OK) != 0) {
                SELF_LOG_WARN("file cannot be accessed, file=%s, strerr=%s.\n", path.c_str(), strerror(errno));
                continue;
            }
            int r = -1;
            for (int attempt = 0; attempt < 3 && r != 0; ++attempt) {
                r = unlink(path.c_str());
            }
            if (r == 0) {
                SELF_LOG_INFO("remove source file succeed, source_file=%s.\n", path.c_str());
            } else {
                SELF_LOG_ERROR("remove source file failed, source_file=%s, result=%d, strerr=%s.\n", path.c_str(), r,
                               strerror(errno));
            }
        }
    }
}

int StackcoreMonitorInit(FileSyncFunc send)
{
    g_send = send;
    if (send == nullptr) {
        SELF_LOG_WARN("file monitor sync function is null.\n");
    }
    g_dirs.clear();
    int n = StackcoreCollectDirs();
    if (n < 1 || n > static_cast<int>(kCoreDirMax)) {
        SELF_LOG_ERROR("init stackcore directory failed, invalid dirNum(%d).\n", n);
        g_dirs.clear();
        g_send = nullptr;
        return -1;
    }
    EventAttr attr{kEventPeriodic, kCoreScanMs};
    g_scan = EventAdd(StackcoreAge, 0, &attr);
    if (g_scan == nullptr) {
        SELF_LOG_ERROR("add stackcore scan event failed.\n");
        g_send = nullptr;
        return -1;
    }
    return 0;
}

int StackcoreMonitorStart()
{
    PendingStart(g_pending);
    for (uint32_t i = 0; i < g_dirs.size(); ++i) {
        for (const std::string &name : StackcoreListDir(i)) {
            std::string path = Root() + g_dirs[i] + name;
            if (access(path.c_str(), R_OK) != 0) {
                SELF_LOG_WARN("file cannot be accessed, file=%s, strerr=%s.\n", path.c_str(), strerror(errno));
                continue;
            }
            StackcoreSendFile(i, name.c_str());
        }
    }
    int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) {
        SELF_LOG_ERROR("notify init failed, fd = %d.\n", fd);
        PendingStop(g_pending);
        return -1;
    }
    g_fd = fd;
    for (uint32_t i = 0; i < g_dirs.size(); ++i) {
        std::string path = Root() + g_dirs[i];
        g_watches[i].path = path;
        if (path.size() > kMonitorPathMax) {
            SELF_LOG_ERROR("sprintf_s for file name failed, add watch %d failed.\n", static_cast<int>(i));
        } else if (!IsDirectoryNoFollow(path)) {
            SELF_LOG_ERROR("dir is not exist, add watch %d failed, filePath = %s.\n", static_cast<int>(i),
                           path.c_str());
        } else {
            int wd = inotify_add_watch(g_fd, path.c_str(), IN_CREATE | IN_DONT_FOLLOW | IN_ONLYDIR);
            if (wd >= 0) {
                g_watches[i].wd = static_cast<uint32_t>(wd);
                continue;
            }
            SELF_LOG_ERROR("notify add watch %d failed, filePath = %s, tmpWd = %d.\n", static_cast<int>(i),
                           path.c_str(), wd);
        }
        RemoveWatches();
        PendingStop(g_pending);
        return -1;
    }
    EventAttr attr{kEventPeriodic, kCorePollMs};
    g_poll = EventAdd(StackcoreNotifyPoll, 0, &attr);
    if (g_poll == nullptr) {
        SELF_LOG_ERROR("add stackcore notify event failed.\n");
        RemoveWatches();
        PendingStop(g_pending);
        return -1;
    }
    return 0;
}

int StackcoreMonitorStop()
{
    PendingStop(g_pending);
    if (g_poll == nullptr) {
        SELF_LOG_WARN("no notify monitor is need to stop.\n");
        return -1;
    }
    DeleteMonitorEvent(&g_poll, "delete notify event failed");
    RemoveWatches();
    return 0;
}

void StackcoreMonitorUninit()
{
    (void)StackcoreMonitorStop();
    if (g_scan == nullptr) {
        SELF_LOG_WARN("no scan monitor is need to stop.\n");
    } else {
        DeleteMonitorEvent(&g_scan, "delete scan event failed");
    }
    PendingFreeAll(g_pending);
    g_dirs.clear();
    g_send = nullptr;
}
