// Application logs: one node and plain ring per (process, device, log
// type, sub-kind), reported to the application's host session or, when no
// session takes them, written to the device-app log files; and the watcher
// that keeps the number of application directories within its limit.
#include "ovrapin.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace {

// Buffers application records in a ring per list node, then sends the text to the host session or
// falls back to log files. AppLogWrite finds or creates the node and drains a ring that is too
// full, while AppLogFlush reports waiting text periodically and drops idle nodes. g_appLock guards
// the list and the reports made from it. A ring is found by its node's address, so ring and node
// must live and die together. A separate thread trims old application directories and does not
// touch the nodes.
struct AppLogNode {
    int logType;
    uint8_t subKind;
    uint32_t pid;
    uint32_t deviceId;
    // Flush rounds that found the ring empty since the last write; at 60 the node is removed.
    int idleRounds;
    // Flush rounds that left text waiting. The count must exceed 2, so text that keeps waiting
    // from a count of 0 goes out on the fourth round.
    int reportRounds;
    AppLogNode *next;
};

// Also caps the list: with 511 nodes a new one is still added, but with 512 and no match the
// lookup returns null and the record is refused.
constexpr int kMaxNodesSearched = 512;
pthread_mutex_t g_appLock = PTHREAD_MUTEX_INITIALIZER;
AppLogNode *g_nodes = nullptr;
// Failure counters that thin out messages: with a test for a multiple of 200 before the increment,
// failures 1, 201, 401 and so on are logged.
unsigned g_reportFails = 0, g_flushReportFails = 0;
char g_watchDirs[3][300];

// Compares addresses, not contents, so a node must not be moved or copied while its ring exists.
bool MatchNode(const void *matchData, const void *object) { return matchData == object; }

// Returns the matching node or creates one; the caller must hold g_appLock and keep it while using
// the result. Null means an invalid device, a full list or a failed allocation.
AppLogNode *GetAppLogNodeLocked(const LogRecordInfo *info)
{
    if (info->deviceId >= 1024) {
        SELF_LOG_WARN("deviceId[%u] is invalid.\n", info->deviceId);
        SELF_LOG_WARN("deviceId[%u] invalid.\n", info->deviceId);
        return nullptr;
    }
    int seen = 0;
    for (AppLogNode *n = g_nodes; n != nullptr; n = n->next) {
        if (n->pid == info->pid && n->deviceId == info->deviceId && n->logType == info->logType &&
            n->subKind == info->subKind) {
            return n;
        }
        if (++seen >= kMaxNodesSearched) {
            return nullptr;
        }
    }
    AppLogNode *n = static_cast<AppLogNode *>(std::calloc(1, sizeof(AppLogNode)));
    if (n == nullptr) {
        SELF_LOG_ERROR("malloc failed, strerr=%s.\n", strerror(errno));
        return nullptr;
    }
    n->logType = info->logType;
    n->subKind = info->subKind;
    n->pid = info->pid;
    n->deviceId = info->deviceId;
    // The node enters the list only after its ring exists, so a lookup does not return a node
    // whose ring could not be made.
    if (CreateLogBuffer(6, LogBufferRequestSize(6), 0, MatchNode, n) != 0) {
        SELF_LOG_ERROR("init buf for applog[%u] failed.\n", info->pid);
        std::free(n);
        return nullptr;
    }
    n->next = g_nodes;
    g_nodes = n;
    return n;
}

void RemoveNodeLocked(AppLogNode *target)
{
    // Walking the link fields instead of the nodes lets the head be unlinked like any other
    // element.
    for (AppLogNode **pp = &g_nodes; *pp != nullptr; pp = &(*pp)->next) {
        if (*pp == target) {
            *pp = target->next;
            // The ring is looked up by the node's address, so it goes before the node is freed.
            RemoveLogBuffer(6, target);
            std::free(target);
            return;
        }
    }
}

LogRecordInfo InfoOf(const AppLogNode *n)
{
    LogRecordInfo i{};
    i.logType = n->logType;
    i.processKind = 0;
    i.pid = n->pid;
    i.deviceId = n->deviceId;
    i.subKind = n->subKind;
    return i;
}

// Returns 0 if the ring was empty or the text went to the session or the files, and nonzero if
// reading failed or both ways out did. Callers hold g_appLock throughout, so a slow send or file
// write holds up AppLogWrite.
int AppLogReport(AppLogNode *n, LogBufferMgr *h)
{
    // One byte more than the ring's data capacity, for the terminator set after reading.
    uint32_t cap = LogBufferDataCapacity(6) + 1;
    char *buf = static_cast<char *>(std::malloc(cap));
    if (buf == nullptr) {
        SELF_LOG_ERROR("malloc failed, write buffer log failed.\n");
        // With no memory to read into, the waiting text is given up, so that the ring can take new
        // records.
        DiscardLogBuffer(h);
        return -1;
    }
    int got = ReadLogBuffer(h, buf, cap - 1);
    if (got < 0 || static_cast<uint32_t>(got) >= cap) {
        SELF_LOG_ERROR("read log from ring buffer failed, write buffer log failed, ret = %d.\n", got);
        std::free(buf);
        return -1;
    }
    int r = 0;
    if (got > 0) {
        buf[got] = '\0';
        r = SendToAppSession(n->pid, GetLocalDeviceIdByHostId(n->deviceId), buf, static_cast<uint32_t>(got));
        // The files are tried only after the session refused the text, so the same report is not
        // stored twice on success.
        if (r != 0) {
            LogRecordInfo info = InfoOf(n);
            int res = WriteAppLogFile(buf, static_cast<uint32_t>(got), &info, GetLogFileRecord());
            if (res != 0) {
                SELF_LOG_WARN("can not send data to hdc session, ret=%d, pid=%u, devId=%u, res=%u\n", r, n->pid,
                              n->deviceId, static_cast<unsigned>(res));
            }
            // Written to the device files instead: nothing is lost.
            r = res == 0 ? 0 : r;
        }
    }
    std::free(buf);
    return r;
}

// The same prefixes mark both the application directories and the log files inside them.
bool IsAppDirName(const char *name)
{
    return StartsWith(name, "device-app-") || StartsWith(name, "zqv-core-app-");
}

// Last activity of an application directory: the modification time of its
// alphabetically last log file, or its own.
bool DirActivity(int parentFd, const char *name, struct timespec *out)
{
    int dfd = openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dfd < 0) {
        return false;
    }
    struct stat st;
    if (fstat(dfd, &st) != 0) {
        close(dfd);
        return false;
    }
    *out = st.st_mtim;
    // On success the stream owns dfd and closedir closes it; only the failure branch closes it
    // directly. That branch still returns true, because the directory's own time is already in
    // out.
    DIR *d = fdopendir(dfd);
    if (d == nullptr) {
        close(dfd);
        return true;
    }
    std::string last;
    while (struct dirent *e = readdir(d)) {
        if (IsAppDirName(e->d_name) && e->d_name > last) {
            last = e->d_name;
        }
    }
    // If this lookup fails, for instance because the file has just been removed, the directory's
    // own time stands.
    if (!last.empty() && fstatat(dirfd(d), last.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        *out = st.st_mtim;
    }
    closedir(d);
    return true;
}

bool Older(const timespec &a, const timespec &b)
{
    return a.tv_sec != b.tv_sec ? a.tv_sec < b.tv_sec : a.tv_nsec < b.tv_nsec;
}

// Removes one application directory: its log files, then itself; at most
// three passes. Entries are removed relative to the opened directory.
void RemoveAppDir(int parentFd, const char *typeDir, const char *name)
{
    int result = -1;
    // A file created between the scan and the removal makes unlinkat fail, and another pass picks
    // it up. Entries without an application prefix are not deleted, so a directory that holds one
    // remains.
    for (int pass = 0; pass < 3 && result != 0; ++pass) {
        int dfd = openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (dfd < 0) {
            // Someone else has already removed the directory; there is nothing left to do or
            // report.
            if (errno == ENOENT) {
                return;
            }
            break;
        }
        DIR *d = fdopendir(dfd);
        if (d == nullptr) {
            close(dfd);
            break;
        }
        while (struct dirent *e = readdir(d)) {
            if (IsAppDirName(e->d_name) && unlinkat(dirfd(d), e->d_name, 0) == 0) {
                SELF_LOG_INFO("remove app log file, fileName=%s.\n", e->d_name);
            }
        }
        closedir(d);
        result = unlinkat(parentFd, name, AT_REMOVEDIR);
    }
    if (result == 0) {
        SELF_LOG_INFO("remove app log dir succeed, dir=%s/%s.\n", typeDir, name);
    } else {
        SELF_LOG_ERROR("remove app log dir failed, dir=%s/%s, result=%d, strerr=%s.\n", typeDir, name, -1,
                       strerror(errno));
    }
}

// The watcher is joined at exit, so nothing it logs or removes runs after
// the service has gone down.
pthread_t g_watcherThread;
// Set only once the thread exists, so AppLogExit never joins a thread that was not started.
bool g_watcherRunning = false;
// Atomic because AppLogExit sets it while the watcher thread reads it.
std::atomic<bool> g_watcherStop{false};
bool WatcherGoesOn() { return GetReceivedSignal() == 0 && !g_watcherStop.load(); }

void *AppLogWatcher(void *)
{
    if (LogOsSetThreadName("AppLogWatcher") != 0) {
        SELF_LOG_WARN("can not set thread_name(AppLogWatcher) but continue.\n");
    }
    while (WatcherGoesOn()) {
        for (int i = 0; i < 3; ++i) {
            struct stat st;
            // Recreates a missing type directory before checking its limit; if that fails, the
            // other directories still get their turn.
            if (lstat(g_watchDirs[i], &st) != 0) {
                int r = CreateLogDirRecursive(g_watchDirs[i]);
                if (r != 0) {
                    SELF_LOG_ERROR("mkdir %s failed, result=%d, strerr=%s.\n", g_watchDirs[i], r, strerror(errno));
                    SELF_LOG_ERROR("path %s is not exist.\n", g_watchDirs[i]);
                    continue;
                }
                SELF_LOG_INFO("mkdir %s succeed.\n", g_watchDirs[i]);
            }
            RemoveAppDirsOverLimit(g_watchDirs[i], GetAppDirLimit());
        }
        // The pause is cut into as many as 150 short sleeps with a test before each, so the join
        // in AppLogExit waits for about one sleep and not the whole pause.
        for (int s = 0; s < 150 && WatcherGoesOn(); ++s) {
            LogOsSleep(100);
        }
    }
    SELF_LOG_ERROR("Thread(AppLogWatcher) quit, signal=%d.\n", GetReceivedSignal());
    return nullptr;
}

} // namespace

// Returns how many directories were handed to RemoveAppDir, including those it could not delete,
// or -1 if typeDir cannot be opened.
int RemoveAppDirsOverLimit(const char *typeDir, uint32_t limit)
{
    int pfd = OpenDirNoFollow(typeDir);
    if (pfd < 0) {
        SELF_LOG_ERROR("scan directory failed, result=%d, strerr=%s.\n", -1, strerror(errno));
        SELF_LOG_WARN("can not scan directory but continue, result=%d.\n", 12);
        return -1;
    }
    struct Entry {
        std::string name;
        timespec t;
        bool known;
    };
    std::vector<Entry> dirs;
    // The duplicate is closed with the stream; pfd must outlive it for the relative lookups and
    // removals below.
    if (DIR *d = fdopendir(dup(pfd))) {
        while (struct dirent *e = readdir(d)) {
            struct stat st;
            if (IsAppDirName(e->d_name) && fstatat(pfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISDIR(st.st_mode)) {
                Entry en{e->d_name, {}, false};
                en.known = DirActivity(pfd, e->d_name, &en.t);
                if (!en.known) {
                    SELF_LOG_ERROR("get status %s failed, strerr=%s\n", e->d_name, strerror(errno));
                }
                dirs.push_back(en);
            }
        }
        closedir(d);
    }
    int removed = 0;
    // Selects only as many as must go: 12 directories with a limit of 10 give a surplus of 2, so
    // two passes each move the oldest remaining one to position i and remove it.
    if (dirs.size() > limit) {
        size_t surplus = dirs.size() - limit;
        for (size_t i = 0; i < surplus; ++i) {
            size_t oldest = i;
            for (size_t j = i + 1; j < dirs.size(); ++j) {
                // A directory whose time could not be read counts as older than any dated one, so
                // it is removed first.
                if (!dirs[j].known || (dirs[oldest].known && Older(dirs[j].t, dirs[oldest].t))) {
                    oldest = j;
                }
            }
            std::swap(dirs[i], dirs[oldest]);
            RemoveAppDir(pfd, typeDir, dirs[i].name.c_str());
            ++removed;
        }
    }
    close(pfd);
    return removed;
}

int AppLogWrite(const char *text, uint32_t len, const LogRecordInfo *info)
{
    if (text == nullptr || info == nullptr) {
        SELF_LOG_ERROR("flush applog to buffer failed, input msg is null.\n");
        return -1;
    }
    pthread_mutex_lock(&g_appLock);
    AppLogNode *n = GetAppLogNodeLocked(info);
    if (n == nullptr) {
        pthread_mutex_unlock(&g_appLock);
        SELF_LOG_WARN("device log node null, type=%d\n", info->processKind);
        return -1;
    }
    n->idleRounds = 0;
    // The zeroed or found node is the key here, the same pointer that CreateLogBuffer was given.
    LogBufferMgr *h = FindLogBuffer(6, n, 0, 0);
    int ret = 0;
    // The extra byte is for the type digit that an emptied ring gets before the record. A failed
    // report does not stop the new record from being tried.
    if (LogBufferNeedsDrain(h, len + 1)) {
        int r = AppLogReport(n, h);
        if (r != 0 && (g_reportFails++ % 200) == 0) {
            SELF_LOG_ERROR("report log to process failed, result=%u, strerr=%s, print once every %u times.\n",
                           static_cast<unsigned>(r), strerror(errno), 200u);
        }
    }
    // The text of a report begins with its log type, so a ring that is empty, also right after a
    // drain, first gets one digit: type 1 is written as '1'. Later records follow without it.
    if (IsLogBufferEmpty(h)) {
        char digit = static_cast<char>('0' + info->logType);
        int r = WriteLogBuffer(h, &digit, 1);
        if (r != 0) {
            SELF_LOG_ERROR("write report log type failed, ret = %d.\n", r);
        }
    }
    int r = WriteLogBuffer(h, text, len);
    if (r != 0) {
        SELF_LOG_ERROR("write app log to buffer failed, ret = %d.\n", r);
        ret = -1;
    }
    pthread_mutex_unlock(&g_appLock);
    return ret;
}

void AppLogFlush(void *, uint32_t, int finalFlag)
{
    // Closing host sessions count down and get their final reports; dead
    // links are released before the round's reports look for them.
    ExpireAppSessions(AppLogFinalReport);
    ReleaseDeadAppSessions();
    pthread_mutex_lock(&g_appLock);
    AppLogNode *n = g_nodes;
    while (n != nullptr) {
        // Saved first, because RemoveNodeLocked may free n.
        AppLogNode *next = n->next;
        LogBufferMgr *h = FindLogBuffer(6, n, 0, 0);
        if (IsLogBufferEmpty(h)) {
            if (++n->idleRounds >= 60) {
                RemoveNodeLocked(n);
            }
        } else if (n->reportRounds > 2 || finalFlag != 0) {
            // The final round at shutdown reports everything that is left.
            n->reportRounds = 0;
            int r = AppLogReport(n, h);
            if (r != 0 && (g_flushReportFails++ % 200) == 0) {
                SELF_LOG_WARN("can not report log to process, result=%d, strerr=%s, print once every %u times.\n", r,
                              strerror(errno), 200u);
            }
        } else {
            ++n->reportRounds;
        }
        n = next;
    }
    pthread_mutex_unlock(&g_appLock);
}

// Reports what is left for one process on one device, type by type for types 0 to 2. The lookup
// creates a node where none exists; such a node reports nothing and goes like the others.
void AppLogFinalReport(uint32_t pid, uint32_t localDevId, int remainingMs)
{
    pthread_mutex_lock(&g_appLock);
    for (int t = 0; t < 3; ++t) {
        LogRecordInfo info{};
        info.logType = t;
        info.pid = pid;
        // Nodes are keyed by the host's device number, so the local one is translated here;
        // AppLogReport translates back before sending.
        info.deviceId = GetCachedHostDeviceId(localDevId);
        AppLogNode *n = GetAppLogNodeLocked(&info);
        if (n == nullptr) {
            continue;
        }
        LogBufferMgr *h = FindLogBuffer(6, n, 0, 0);
        AppLogReport(n, h);
        // While time remains the nodes stay for further records; once it has run out they are
        // dropped.
        if (remainingMs <= 0) {
            RemoveNodeLocked(n);
        }
    }
    pthread_mutex_unlock(&g_appLock);
}

// A missing root path, a watcher that does not start or a failed host link is only logged, and
// application logs still get buffered. Only a failed registration returns -1.
int AppLogInit(int vfid)
{
    const char *root = GetLogRootPath();
    if (root == nullptr || root[0] == '\0') {
        SELF_LOG_ERROR("Root path is null and Thread(AppLogWatcher) quit.\n");
    } else {
        for (int i = 0; i < 3; ++i) {
            std::snprintf(g_watchDirs[i], sizeof(g_watchDirs[i]), "%s/%s", root, kLogTypeWords[i]);
        }
        LogThreadAttr a{0, 0, 0, 0, 0, 1, kThreadStack};
        // Cleared before the thread starts; a flag left set by an earlier AppLogExit would end the
        // new watcher at once.
        g_watcherStop.store(false);
        if (LogOsCreateThread(&g_watcherThread, &a, AppLogWatcher, nullptr) != 0) {
            SELF_LOG_ERROR("create thread(AppLogWatcher) failed, strerr=%s.\n", strerror(errno));
        } else {
            g_watcherRunning = true;
            SELF_LOG_INFO("create thread(AppLogWatcher) succeed.\n");
        }
    }
    if (LogHostLinkInit(vfid != -1 ? 1 : 0, vfid) != 0) {
        SELF_LOG_ERROR("log hdc server init failed\n");
    } else {
        SELF_LOG_INFO("log hdc server init success\n");
    }
    // Takes only records with process kind 0, the same value InfoOf fills in when a report goes to
    // the files.
    DistributeNode d{4, [](const LogRecordInfo *i) { return i->processKind == 0; }, AppLogWrite};
    int r = RegisterDistributeNode(&d);
    if (r != 0) {
        SELF_LOG_ERROR("app log register distribute node failed, ret=%d.\n", r);
        return -1;
    }
    FlushNode f{0, 4, AppLogFlush, nullptr};
    r = RegisterFlushNode(&f);
    if (r != 0) {
        SELF_LOG_ERROR("app log register flush node failed, ret=%d.\n", r);
        return -1;
    }
    return 0;
}

// Sends nothing: text still waiting is lost unless AppLogFlush has run before with finalFlag set.
// The watcher is stopped before the lock is taken, so the join does not hold up threads that need
// the lock.
void AppLogExit()
{
    if (g_watcherRunning) {
        g_watcherStop.store(true);
        (void)LogOsJoinThread(g_watcherThread);
        g_watcherRunning = false;
    }
    pthread_mutex_lock(&g_appLock);
    while (g_nodes != nullptr) {
        AppLogNode *n = g_nodes;
        g_nodes = n->next;
        std::free(n);
    }
    RemoveLogBuffer(6, nullptr);
    pthread_mutex_unlock(&g_appLock);
    ClearAppSessions();
}
