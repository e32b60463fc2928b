// Log files on the device: one current file per directory, rotated to a
// new time-stamped name at its size limit, older files kept within a
// budget. No symbolic link is followed where files are written, pruned or
// have their modes changed: every file operation is relative to a
// directory opened without following a link, with O_NOFOLLOW opens.
#include "ovrapin.h"

#include "helvast.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

const char *const kLogTypeWords[3] = {"debug", "security", "run"};

namespace {

LogFileRecord g_record;
unsigned g_mkdirFails = 0, g_openFails = 0, g_writeFails = 0, g_modeFails = 0;

bool Every200(unsigned *counter)
{
    return ((*counter)++ % 200) == 0;
}

// Mode change of a regular file in an opened directory, never through a link.
int ChmodAt(int dirfd, const char *name, mode_t mode)
{
    int fd = openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    struct stat st;
    int r = (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) ? fchmod(fd, ApplyPermissionRule(mode)) : -1;
    close(fd);
    return r;
}

int SelectLogFile(const struct dirent *e)
{
    return (e->d_type == DT_REG || e->d_type == DT_UNKNOWN) && IsLogFileName(e->d_name) ? 1 : 0;
}

// Creates dir (with the root and the type directories when needed).
int EnsureListDir(const char *dir)
{
    struct stat st;
    if (lstat(dir, &st) == 0) {
        return S_ISDIR(st.st_mode) ? 0 : 27;
    }
    const char *root = GetLogRootPath();
    int r = CreateLogDirRecursive(root);
    for (int i = 0; r == 0 && i < 3; ++i) {
        char p[300];
        std::snprintf(p, sizeof(p), "%s/%s", root, kLogTypeWords[i]);
        r = CreateLogDir(p);
    }
    if (r == 0) {
        r = CreateLogDirRecursive(dir);
    }
    return r;
}

int InitList(LogFileList *l, const char *dir, const char *head, uint32_t maxSize, uint32_t count)
{
    std::memset(l, 0, sizeof(*l));
    l->maxFileSize = maxSize;
    l->budget = static_cast<uint64_t>(maxSize) * (count > 0 ? count - 1 : 0);
    if (std::snprintf(l->head, sizeof(l->head), "%s", head) >= static_cast<int>(sizeof(l->head))) {
        return -1;
    }
    return SetFileListDirectory(l, dir, static_cast<int>(std::strlen(dir)));
}

} // namespace

bool IsLogFileName(const char *name)
{
    if (name == nullptr) {
        SELF_LOG_WARN("[input] file realpath is null.\n");
        return false;
    }
    return EndsWith(name, ".log") || EndsWith(name, ".log.gz");
}

LogFileRecord *GetLogFileRecord() { return &g_record; }

int SetFileListDirectory(LogFileList *list, const char *path, int len)
{
    if (list == nullptr || path == nullptr || len <= 0) {
        SELF_LOG_WARN("[input] log filepath length is invalid, length=%d.\n", len);
        return -1;
    }
    if (static_cast<size_t>(len) >= sizeof(list->dir)) {
        return -1;
    }
    std::memcpy(list->dir, path, static_cast<size_t>(len));
    list->dir[len] = '\0';
    list->current[0] = '\0';
    return 0;
}

int ScanFileList(LogFileList *list, const char *dir)
{
    int dfd = OpenDirNoFollow(dir);
    if (dfd < 0) {
        return errno == ENOENT ? 0 : 1;
    }
    struct dirent **names = nullptr;
    int n = scandir(dir, &names, SelectLogFile, alphasort);
    if (n < 0) {
        SELF_LOG_ERROR("scandir %s failed, result=%d, strerr=%s.\n", dir, n, strerror(errno));
        SELF_LOG_ERROR("get current file list failed, dir = %s, module = %s.\n", dir, list->head);
        close(dfd);
        return 1;
    }
    uint64_t total = 0;
    bool over = false;
    for (int i = n - 1; i >= 0; --i) {
        const char *name = names[i]->d_name;
        if (!StartsWith(name, list->head)) {
            continue;
        }
        if (list->current[0] == '\0' && !list->checked) {
            size_t nl = std::strlen(name);
            if (nl < sizeof(list->current)) {
                std::memcpy(list->current, name, nl + 1);
            }
            continue;
        }
        if (std::strcmp(name, list->current) == 0) {
            continue;
        }
        struct stat st;
        uint64_t size = (fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
                            ? static_cast<uint64_t>(st.st_size) : 0;
        total += size;
        if (over || total > list->budget) {
            over = true;
            // unlinkat removes the entry itself, never what a link points to.
            if (unlinkat(dfd, name, 0) != 0 && errno != ENOENT) {
                SELF_LOG_WARN("can not unlink file, file=%s/%s, strerr=%s.\n", dir, name, strerror(errno));
            }
        } else if (ChmodAt(dfd, name, 0440) != 0 && errno != ENOENT) {
            SELF_LOG_WARN("can not chmod file, file=%s/%s, strerr=%s.\n", dir, name, strerror(errno));
        }
    }
    for (int i = 0; i < n; ++i) {
        std::free(names[i]);
    }
    std::free(names);
    close(dfd);
    return 0;
}

int NewLogFileName(LogFileList *list)
{
    char t[32];
    if (LogGetTimeText(t, sizeof(t)) != 0) {
        return -1;
    }
    int r = snprintf_s(list->current, sizeof(list->current), sizeof(list->current) - 1, "%s%s.log", list->head, t);
    if (r < 0) {
        SELF_LOG_ERROR("snprintf_s filename failed, result=%d, strerr=%s.\n", r, strerror(errno));
        list->current[0] = '\0';
        return -1;
    }
    return 0;
}

int WriteLogFile(LogFileList *list, const char *data, uint32_t len)
{
    if (list == nullptr || data == nullptr || len == 0) {
        return 0;
    }
    int r = EnsureListDir(list->dir);
    if (r != 0) {
        if (Every200(&g_mkdirFails)) {
            SELF_LOG_ERROR("mkdir %s failed, strerr=%s, log_err=%d, print once every %u times.\n", list->dir,
                           strerror(errno), r, 200u);
        }
        return 1;
    }
    int dfd = OpenDirNoFollow(list->dir);
    if (dfd < 0) {
        return 1;
    }
    uint64_t size = 0;
    if (list->current[0] != '\0') {
        struct stat st;
        if (fstatat(dfd, list->current, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            NewLogFileName(list);
        } else if (!S_ISREG(st.st_mode) || !IsLogFileName(list->current)) {
            SELF_LOG_WARN("file realpath is invalid, file=%s/%s, realpath=%s.\n", list->dir, list->current,
                          "(not a regular file)");
            SELF_LOG_ERROR("get file size failed, file=%s, result=%d.\n", list->current, 2);
            // Replaced by a fresh file instead of writing through it.
            NewLogFileName(list);
        } else {
            size = static_cast<uint64_t>(st.st_size);
            if (EndsWith(list->current, ".log")) {
                list->checked = true;
            }
        }
        if (size + len > 0xFFFFFFFFull) {
            close(dfd);
            return 1;
        }
        if (!(list->checked && size + len <= list->maxFileSize)) {
            if (size > 0) {
                int fd = openat(dfd, list->current, O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
                if (fd >= 0) {
                    fsync(fd);
                    close(fd);
                }
            }
            list->checked = true;
            if (ScanFileList(list, list->dir) != 0) {
                SELF_LOG_ERROR("get %s log file list failed, directory=%s, result=%u\n", list->head, list->dir, 1u);
                close(dfd);
                return 1;
            }
            if (size > 0) {
                ChmodAt(dfd, list->current, 0440);
                NewLogFileName(list);
                // The old current file now counts against the budget.
                ScanFileList(list, list->dir);
            }
        }
    } else {
        list->checked = true;
        NewLogFileName(list);
    }
    if (list->current[0] == '\0') {
        close(dfd);
        return 1;
    }
    int fd = openat(dfd, list->current, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC,
                    ApplyPermissionRule(0640));
    int ret = 0;
    if (fd < 0) {
        if (Every200(&g_openFails)) {
            SELF_LOG_ERROR("open file failed with mode, file=%s/%s, strerr=%s, print once every %u times.\n",
                           list->dir, list->current, strerror(errno), 200u);
        }
        ret = 1;
    } else {
        ssize_t w = write(fd, data, len);
        if (w != static_cast<ssize_t>(len)) {
            if (Every200(&g_writeFails)) {
                SELF_LOG_ERROR("write to file failed, file=%s, data_length=%u, write_length=%d, strerr=%s, print "
                               "once every %u time.\n",
                               list->current, len, static_cast<int>(w), strerror(errno), 200u);
            }
            ret = 1;
        }
        if (LogOsFchownToUser(fd) != 0) {
            SELF_LOG_ERROR("change file owner failed, file=%s, log_err=%u, strerr=%s.\n", list->current, 0u,
                           strerror(errno));
        }
        close(fd);
    }
    if (ChmodAt(dfd, list->current, 0640) != 0 && Every200(&g_modeFails)) {
        SELF_LOG_ERROR("change log file mode failed, file=%s, print once every %u times.\n", list->current, 200u);
    }
    close(dfd);
    return ret;
}

int InitLogFiles(LogFileRecord *rec)
{
    if (rec == nullptr) {
        SELF_LOG_WARN("[input] log file list info is null.\n");
        return -3;
    }
    const OvrapinFileConfig *c = GetOvrapinConfig();
    for (int t = 0; t < 3; ++t) {
        std::free(rec->firmware[t]);
        rec->firmware[t] = nullptr;
    }
    std::memset(rec, 0, sizeof(*rec));
    if (std::snprintf(rec->root, sizeof(rec->root), "%s", GetLogRootPath()) >= static_cast<int>(sizeof(rec->root))) {
        SELF_LOG_ERROR("strcpy for aucFilePath failed.\n");
        return -1;
    }
    const uint32_t sizes[3] = {c->osMaxFileSize, 1048576, c->osNdebugMaxFileSize};
    const uint32_t counts[3] = {c->osMaxFileNum, 2, c->osNdebugMaxFileNum};
    for (int t = 0; t < 3; ++t) {
        char dir[300];
        std::snprintf(dir, sizeof(dir), "%s/%s/device-os", rec->root, kLogTypeWords[t]);
        if (InitList(&rec->os[t], dir, "device-os_", sizes[t], counts[t]) != 0) {
            SELF_LOG_ERROR("init device os file list failed.\n");
            return -1;
        }
        if (ScanFileList(&rec->os[t], rec->os[t].dir) != 0) {
            SELF_LOG_ERROR("get device os log file list failed, directory=%s, result=%u\n", dir, 1u);
            SELF_LOG_ERROR("get current device os file list failed.\n");
            return -1;
        }
    }
    for (int t = 0; t < 3; ++t) {
        rec->firmware[t] = static_cast<LogFileList *>(std::calloc(kMaxDevices, sizeof(LogFileList)));
        if (rec->firmware[t] == nullptr) {
            SELF_LOG_ERROR("init device file list failed.\n");
            return -1;
        }
    }
    // Every device slot, listed by the driver or not: a device that is gone
    // (or not up yet) still has its old files pruned and their modes set.
    for (int d = 0; d < kMaxDevices; ++d) {
        uint32_t host = GetCachedHostDeviceId(static_cast<uint32_t>(d));
        for (int t = 0; t < 3; ++t) {
            char dir[300], head[32];
            std::snprintf(dir, sizeof(dir), "%s%s%s%s%s%u", rec->root, "/", kLogTypeWords[t], "/", "device-", host);
            std::snprintf(head, sizeof(head), "device-%u_", host);
            if (InitList(&rec->firmware[t][d], dir, head, c->devMaxFileSize, c->devMaxFileNum) != 0) {
                SELF_LOG_ERROR("init max device filename list failed, result=%u.\n", 1u);
                return -1;
            }
            if (ScanFileList(&rec->firmware[t][d], dir) != 0) {
                SELF_LOG_ERROR("get device log file list failed, directory=%s, device_id=%d, result=%u.\n", dir, d,
                               1u);
                SELF_LOG_ERROR("get current device file list failed.\n");
                return -1;
            }
        }
    }
    return 0;
}

int InitEventLogFiles(LogFileRecord *rec)
{
    char dir[300];
    std::snprintf(dir, sizeof(dir), "%s/run/event", rec->root);
    if (InitList(&rec->event, dir, "event_", 1048576, 2) != 0) {
        SELF_LOG_ERROR("init event file list failed.\n");
        return -1;
    }
    if (ScanFileList(&rec->event, dir) != 0) {
        SELF_LOG_ERROR("get event log file list failed, directory=%s, result=%u\n", dir, 1u);
        SELF_LOG_ERROR("get current event file list failed.\n");
        return -1;
    }
    return 0;
}

void FreeLogFiles(LogFileRecord *rec)
{
    for (int t = 0; t < 3; ++t) {
        std::free(rec->firmware[t]);
        rec->firmware[t] = nullptr;
    }
}

int WriteAppLogFile(const char *text, uint32_t len, const LogRecordInfo *info, const LogFileRecord *rec)
{
    if (text == nullptr || len == 0) {
        SELF_LOG_WARN("[input] device app log buff is null or len=%u.\n", len);
        return 1;
    }
    if (info == nullptr) {
        SELF_LOG_WARN("[input] device app log info is null.\n");
        return 1;
    }
    if (rec == nullptr) {
        SELF_LOG_WARN("[input] config file info is null.\n");
        return 1;
    }
    if (info->processKind != 0 || info->logType < 0 || info->logType > 2) {
        SELF_LOG_WARN("[input] wrong device app log type=%d.\n", info->logType);
        return 1;
    }
    if (text[0] != '[') {
        ++text;
        --len;
        if (len == 0) {
            return 0;
        }
    }
    const OvrapinFileConfig *c = GetOvrapinConfig();
    char name[40], head[48], dir[512];
    std::snprintf(name, sizeof(name), "%s%u", info->subKind != 0 ? "zqv-core-app-" : "device-app-", info->pid);
    std::snprintf(head, sizeof(head), "%s_", name);
    std::snprintf(dir, sizeof(dir), "%s/%s/%s", rec->root[0] != '\0' ? rec->root : GetLogRootPath(),
                  kLogTypeWords[info->logType], name);
    LogFileList list;
    if (InitList(&list, dir, head, c->appMaxFileSize, c->appMaxFileNum) != 0 || ScanFileList(&list, dir) != 0) {
        SELF_LOG_ERROR("get device app log file list failed, directory=%s, result=%u\n", dir, 1u);
        SELF_LOG_ERROR("get current device app file list failed.\n");
        return 1;
    }
    list.checked = true;
    return WriteLogFile(&list, text, len);
}
