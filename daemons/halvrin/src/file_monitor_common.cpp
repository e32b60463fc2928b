// Routines shared by the file monitors: the recursive directory send, inotify
// watches and the walk over one read of events, listings ordered by change
// time, and the delayed sends.
#include "file_monitor.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

bool IsRegularFile(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool IsDirectoryNoFollow(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

int SyncDirRecursive(const std::string &source, const std::string &remote, FileSyncFunc send, int depth)
{
    struct stat st;
    if (lstat(source.c_str(), &st) != 0) {
        return 0;
    }
    struct dirent **list = nullptr;
    int n = scandir(source.c_str(), &list, nullptr, alphasort);
    if (n < 0 || list == nullptr) {
        SELF_LOG_ERROR("scan dir %s failed, errno=%s\n", source.c_str(), strerror(errno));
        return -1;
    }
    std::string base = source;
    while (base.size() > 1 && base.back() == '/') {
        base.pop_back();
    }
    for (int i = 0; i < n; ++i) {
        const char *name = list[i]->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) {
            continue;
        }
        std::string local = base + "/" + name;
        std::string dst = remote + "/" + name;
        if (local.size() > kMonitorPathMax) {
            SELF_LOG_ERROR("sprintf failed, get src path failed, filename = %s.\n", name);
            continue;
        }
        if (dst.size() > kMonitorPathMax) {
            SELF_LOG_ERROR("sprintf failed, get dst path failed, filename = %s.\n", name);
            continue;
        }
        // Examined without following links: a link is neither sent nor
        // descended, so nothing outside the tree is reached.
        if (lstat(local.c_str(), &st) != 0) {
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            if (depth < 1) {
                SELF_LOG_WARN("get file list failed, depth = %d, path = %s.\n", depth, local.c_str());
                continue;
            }
            (void)SyncDirRecursive(local, dst, send, depth - 1);
        } else if (S_ISREG(st.st_mode) && send != nullptr) {
            (void)send(local.c_str(), dst.c_str());
        }
    }
    for (int i = 0; i < n; ++i) {
        free(list[i]);
    }
    free(list);
    return 0;
}

int AddInotifyWatch(const std::string &path, const int *fd, uint32_t *wd, uint32_t mask)
{
    if (fd == nullptr || wd == nullptr || !IsDirectoryNoFollow(path)) {
        return -1;
    }
    int w = inotify_add_watch(*fd, path.c_str(), mask | IN_DONT_FOLLOW | IN_ONLYDIR);
    if (w < 0) {
        SELF_LOG_ERROR("notify add watch failed, filePath = %s, wd = %d.\n", path.c_str(), w);
        *wd = 0;
        return -1;
    }
    *wd = static_cast<uint32_t>(w);
    SELF_LOG_INFO("add monitor success, filePath = %s.\n", path.c_str());
    return 0;
}

void RemoveInotifyWatch(int fd, uint32_t *wd)
{
    if (fd > 0 && *wd != 0) {
        (void)inotify_rm_watch(fd, static_cast<int>(*wd));
    }
    *wd = 0;
}

void CloseInotify(int *fd)
{
    if (*fd > 0) {
        close(*fd);
    }
    *fd = 0;
}

void WalkInotifyEvents(const char *buf, size_t len, const std::function<void(const NotifyEntry &)> &fn)
{
    size_t off = 0;
    while (len - off >= sizeof(struct inotify_event)) {
        struct inotify_event ev;
        std::memcpy(&ev, buf + off, sizeof(ev));
        size_t nameAt = off + sizeof(ev);
        if (ev.len > len - nameAt) {
            return;  // truncated: the rest of the read is not an event
        }
        NotifyEntry e{ev.wd, ev.mask, std::string(buf + nameAt, strnlen(buf + nameAt, ev.len))};
        fn(e);
        off = nameAt + ev.len;
    }
}

ssize_t ReadInotify(int fd, char *buf)
{
    ssize_t n;
    do {
        n = read(fd, buf, kInotifyReadMax);
    } while (n < 0 && errno == EINTR);
    return n;
}

bool CtimeNameLess(const std::string &dir, const std::string &a, const std::string &b)
{
    struct stat sa, sb;
    bool okA = lstat((dir + a).c_str(), &sa) == 0;
    bool okB = lstat((dir + b).c_str(), &sb) == 0;
    // An entry that cannot be examined sorts last, consistently.
    if (okA != okB) {
        return okA;
    }
    if (okA && sa.st_ctim.tv_sec != sb.st_ctim.tv_sec) {
        return sa.st_ctim.tv_sec < sb.st_ctim.tv_sec;
    }
    return a < b;
}

std::vector<std::string> ListByCtime(const std::string &dir, bool (*keep)(const std::string &dir, const std::string &name))
{
    std::vector<std::string> out;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) {
        return out;
    }
    while (struct dirent *e = readdir(d)) {
        if (keep(dir, e->d_name)) {
            out.emplace_back(e->d_name);
        }
    }
    closedir(d);
    std::sort(out.begin(), out.end(),
              [&dir](const std::string &a, const std::string &b) { return CtimeNameLess(dir, a, b); });
    return out;
}

// ---------------------------------------------------------------- delayed sends

namespace {

void Unlink(PendingList &list, PendingRecord *r)
{
    for (PendingRecord **link = &list.head; *link != nullptr; link = &(*link)->next) {
        if (*link == r) {
            *link = r->next;
            return;
        }
    }
}

void PendingFire(uint64_t arg)
{
    PendingRecord *r = reinterpret_cast<PendingRecord *>(arg);
    PendingList &list = *r->owner;
    std::lock_guard<std::mutex> lock(list.mutex);
    if (list.active && r->generation == list.generation) {
        r->run(*r);
    } else {
        SELF_LOG_INFO("delayed send of %s%s dropped, its session ended.\n", r->dir, r->name);
    }
    Unlink(list, r);
    delete r;
}

} // namespace

int PendingSchedule(PendingList &list, const char *dir, const char *name, uint32_t index, uint32_t delayMs,
                    PendingRun run)
{
    PendingRecord *r = new (std::nothrow) PendingRecord{};
    if (r == nullptr) {
        return kPendingNoMemory;
    }
    size_t dl = std::strlen(dir), nl = std::strlen(name);
    if (dl > kMonitorPathMax) {
        delete r;
        return kPendingDir;
    }
    if (nl > kMonitorNameMax) {
        delete r;
        return kPendingName;
    }
    std::memcpy(r->dir, dir, dl + 1);
    std::memcpy(r->name, name, nl + 1);
    r->index = index;
    r->run = run;
    r->owner = &list;
    {
        std::lock_guard<std::mutex> lock(list.mutex);
        r->generation = list.generation;
        r->next = list.head;
        list.head = r;
    }
    // The event is added outside the list mutex: its callback takes that
    // mutex while the event thread holds the event list's.
    EventAttr attr{kEventDelayed, delayMs};
    if (EventAdd(PendingFire, reinterpret_cast<uint64_t>(r), &attr) == nullptr) {
        std::lock_guard<std::mutex> lock(list.mutex);
        Unlink(list, r);
        delete r;
        return kPendingEvent;
    }
    SELF_LOG_INFO("send of %s%s delayed by %u ms.\n", r->dir, r->name, delayMs);
    return 0;
}

void PendingStart(PendingList &list)
{
    std::lock_guard<std::mutex> lock(list.mutex);
    ++list.generation;
    list.active = true;
}

void PendingStop(PendingList &list)
{
    std::lock_guard<std::mutex> lock(list.mutex);
    list.active = false;
}

void PendingFreeAll(PendingList &list)
{
    std::lock_guard<std::mutex> lock(list.mutex);
    list.active = false;
    while (list.head != nullptr) {
        PendingRecord *r = list.head;
        list.head = r->next;
        delete r;
    }
}

size_t PendingCount(PendingList &list)
{
    std::lock_guard<std::mutex> lock(list.mutex);
    size_t n = 0;
    for (PendingRecord *r = list.head; r != nullptr; r = r->next) {
        ++n;
    }
    return n;
}
