#include "ring_log.h"

#include <errno.h>
#include <fcntl.h>
#include <libgen.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "helvast.h"

const RingLogVariant g_ring_log_brennik = {
    "/var/log/quesmir", "/var/log/quesmir/upgrade_crl.log", "/var/log/quesmir/upgrade_crl.lock", 0600, 0};
const RingLogVariant g_ring_log_quesmir = {
    "/var/log/quesmir", "/var/log/quesmir/upgrade.log", "/var/log/quesmir/upgrade.lock", 0640, 1};

static const RingLogVariant *g_variant = &g_ring_log_brennik;

// A rotation that cannot happen (no lock file, rename refused) must not keep
// the writer looping: after this many rotation attempts, 1 ms apart (half a
// second in all, time for another run holding the lock to finish its
// rotation), the line is appended to the oversized live log rather than lost.
static const int kRingFdAttempts = 500;
static const useconds_t kRingFdRetryDelayUs = 1000;

void RingLogSetVariant(const RingLogVariant *variant)
{
    g_variant = (variant != nullptr) ? variant : &g_ring_log_brennik;
}

const RingLogVariant *RingLogGetVariant(void) { return g_variant; }

const char *TorvelRoot(void)
{
    const char *root = getenv("TORVEL_ROOT");
    if (root == nullptr || root[0] == '\0') {
        return "/";
    }
    return root;
}

int TorvelRootPath(const char *abs_path, char *out, size_t cap)
{
    if (abs_path == nullptr || out == nullptr || cap == 0) {
        return -1;
    }
    const char *root = TorvelRoot();
    size_t root_len = strlen(root);
    while (root_len > 0 && root[root_len - 1] == '/') {
        root_len--;  // "/" and "/tmp/x/" both join without a double slash
    }
    const char *rest = abs_path;
    int n = snprintf(out, cap, "%.*s%s%s", (int)root_len, root, (rest[0] == '/') ? "" : "/", rest);
    if (n < 0 || (size_t)n >= cap) {
        out[0] = '\0';
        return -1;
    }
    return 0;
}

int CatStr(const char *s1, size_t len1, const char *s2, size_t len2, char *dest, size_t cap)
{
    if (s1 == nullptr || s2 == nullptr || dest == nullptr || cap == 0) {
        return -1;
    }
    if (len1 >= cap || len2 >= cap - len1) {
        return -1;
    }
    if (strncpy_s(dest, cap, s1, len1) != EOK) {
        return -1;
    }
    if (strncat_s(dest, cap, s2, len2) != EOK) {
        return -1;
    }
    return 0;
}

void GetTimeStamp(size_t cap, char *out)
{
    if (out == nullptr || cap == 0) {
        return;
    }
    out[0] = '\0';
    time_t now = time(nullptr);
    if (now == (time_t)-1) {
        return;
    }
    struct tm tmv;
    if (localtime_r(&now, &tmv) == nullptr) {
        return;
    }
    if (snprintf_s(out, cap, cap - 1, "%04d-%02d-%02d %02d:%02d:%02d", tmv.tm_year + 1900, tmv.tm_mon + 1,
                   tmv.tm_mday, tmv.tm_hour, tmv.tm_min, tmv.tm_sec) < 0) {
        out[0] = '\0';
    }
}

int OpenByMode(const char *path, int flags, mode_t mode)
{
    if (path == nullptr || flags < 0) {
        return -1;
    }
    size_t len = strnlen(path, RING_LOG_PATH_MAX);
    if (len >= RING_LOG_PATH_MAX) {
        return -1;
    }
    // Resolve the directories only and keep the last component as given, so
    // that a file not yet there can be created and a symbolic link in place of
    // the file itself is refused by O_NOFOLLOW instead of being followed.
    char dir_copy[RING_LOG_PATH_MAX + 1] = {0};
    char base_copy[RING_LOG_PATH_MAX + 1] = {0};
    if (memcpy_s(dir_copy, sizeof(dir_copy), path, len) != EOK ||
        memcpy_s(base_copy, sizeof(base_copy), path, len) != EOK) {
        return -1;
    }
    char resolved[RING_LOG_PATH_MAX + 1] = {0};
    if (realpath(dirname(dir_copy), resolved) == nullptr) {
        if (g_variant->quesmir_messages) {
            printf("open file fail, (file=%s, errno=%d).\n", path, errno);
        }
        return -1;
    }
    const char *base = basename(base_copy);
    size_t rlen = strlen(resolved);
    if (CatStr(resolved, rlen, (rlen > 0 && resolved[rlen - 1] == '/') ? "" : "/",
               (rlen > 0 && resolved[rlen - 1] == '/') ? 0 : 1, resolved, sizeof(resolved)) != 0 ||
        strcat_s(resolved, sizeof(resolved), base) != EOK) {
        return -1;
    }
    int fd = open(resolved, flags | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0 && g_variant->quesmir_messages) {
        printf("open file fail, (file=%s, errno=%d).\n", resolved, errno);
    }
    return fd;
}

void SetRingFile(const char *log_path)
{
    if (log_path == nullptr) {
        return;
    }
    size_t len = strlen(log_path);
    if (len + 1 < 2 || len + 1 > 0xFFFFFFF8UL) {
        return;
    }
    size_t old_cap = len + 8;
    char *old_path = (char *)calloc(old_cap, 1);
    if (old_path == nullptr) {
        return;
    }
    if (CatStr(log_path, len, ".old", 4, old_path, old_cap) != 0) {
        free(old_path);
        return;
    }
    char lock_path[RING_LOG_PATH_MAX] = {0};
    if (TorvelRootPath(g_variant->lock, lock_path, sizeof(lock_path)) != 0) {
        free(old_path);
        return;
    }
    int lock_fd = OpenByMode(lock_path, O_RDWR | O_CREAT, g_variant->create_mode);
    if (lock_fd < 0) {
        free(old_path);
        return;
    }
    if (flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
        // Another run holds the lock and is rotating.
        close(lock_fd);
        free(old_path);
        return;
    }
    // The size test inside the lock keeps a file another run just replaced
    // from being rotated a second time. The test, the rename and the mode
    // change work on one opened file and on names in one opened directory,
    // so what is renamed and made read-only is the file that was measured.
    const char *slash = strrchr(log_path, '/');
    char *dir = strndup(log_path, (slash != nullptr) ? (size_t)(slash - log_path) : 0);
    const char *base = (slash != nullptr) ? slash + 1 : log_path;
    const char *old_base = old_path + (base - log_path);
    int dir_fd = -1;
    if (dir != nullptr) {
        dir_fd = open((dir[0] != '\0') ? dir : ((slash != nullptr) ? "/" : "."), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        free(dir);
    }
    int fd = (dir_fd >= 0) ? openat(dir_fd, base, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC) : -1;
    struct stat st;
    if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (unsigned long)st.st_size > RING_LOG_ROTATE_SIZE &&
        renameat(dir_fd, base, dir_fd, old_base) == 0) {
        // The rename replaces an older previous log in one step, so there is
        // never a moment without one.
        (void)fchmod(fd, 0440);
    }
    if (fd >= 0) {
        close(fd);
    }
    if (dir_fd >= 0) {
        close(dir_fd);
    }
    // The lock file stays. Removed, a run that had just opened it would lock
    // the unlinked file while the next run creates and locks a new one, and
    // both would rotate.
    (void)flock(lock_fd, LOCK_UN);
    close(lock_fd);
    free(old_path);
}

int GetRingFd(const char *log_path, const char *line)
{
    if (log_path == nullptr || line == nullptr) {
        return -1;
    }
    size_t line_len = strlen(line);
    for (int attempt = 0;; attempt++) {
        int fd = OpenByMode(log_path, O_WRONLY | O_CREAT | O_APPEND, g_variant->create_mode);
        if (fd < 0) {
            if (g_variant->quesmir_messages) {
                printf("Open failed. (file=\"%s\"; errno=%d)\n", log_path, errno);
            } else {
                printf("open %s failed, errno=%d\n", log_path, errno);
            }
            return -1;
        }
        struct stat st;
        if (fstat(fd, &st) != 0) {
            close(fd);
            return -1;
        }
        unsigned long size = (st.st_size < 0) ? 0 : (unsigned long)st.st_size;
        bool over = (size >= RING_LOG_MAX_SIZE) || (line_len >= RING_LOG_MAX_SIZE - size);
        if (!over || attempt >= kRingFdAttempts) {
            return fd;
        }
        close(fd);
        if (attempt > 0) {
            usleep(kRingFdRetryDelayUs);
        }
        SetRingFile(log_path);
    }
}

void VPrintLog(const char *format, va_list args)
{
    if (format == nullptr) {
        return;
    }
    char live[RING_LOG_PATH_MAX] = {0};
    if (TorvelRootPath(g_variant->live, live, sizeof(live)) != 0) {
        return;
    }
    struct stat st;
    if (lstat(live, &st) == 0 && S_ISLNK(st.st_mode)) {
        return;  // a link in place of the log silences it
    }
    char msg[RING_LOG_LINE_MAX + 1] = {0};
    if (vsnprintf_s(msg, sizeof(msg), RING_LOG_LINE_MAX, format, args) < 0) {
        printf("copy format to msg failed");
        return;
    }
    int fd = GetRingFd(live, msg);
    if (fd < 0) {
        printf("get ring fd failed");
        return;
    }
    size_t len = strlen(msg);
    ssize_t written = write(fd, msg, len);
    if (g_variant->quesmir_messages) {
        if (written == -1) {
            printf("write to file failed");
        }
    } else if (written < 0 || (size_t)written != len) {
        printf("write to file failed, errno:%d\n", errno);
    }
    close(fd);
}

void PrintLog(const char *format, ...)
{
    if (format == nullptr) {
        return;
    }
    va_list args;
    va_start(args, format);
    VPrintLog(format, args);
    va_end(args);
}

int MkdirLogPath(void)
{
    char dir[RING_LOG_PATH_MAX] = {0};
    if (TorvelRootPath(g_variant->dir, dir, sizeof(dir)) != 0) {
        return -1;
    }
    struct stat st;
    if (stat(dir, &st) == 0) {
        return 0;
    }
    // Create missing parents first (a fresh root in tests has no /var/log).
    for (char *p = dir + 1; *p != '\0'; p++) {
        if (*p == '/') {
            *p = '\0';
            if (stat(dir, &st) != 0) {
                (void)mkdir(dir, 0755);
            }
            *p = '/';
        }
    }
    // A process starting at the same moment may have made it first.
    if (mkdir(dir, 0750) != 0 && (errno != EEXIST || stat(dir, &st) != 0 || !S_ISDIR(st.st_mode))) {
        return printf("mkdir %s failed, result=%d, errno=%d.\n", dir, -1, errno);
    }
    return 0;
}
