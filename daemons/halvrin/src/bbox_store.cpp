// The dump store: layout and names, store paths parsed back into device and
// stamp, directories and files with space accounting, measuring, locking down
// and deleting dumps, the line reader and the log-file manager's start.
#include "bbox.h"
#include "halvrin.h"

#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

char g_root[kBboxPathMax] = "";

bool Fmt(char *out, size_t len, const char *fmt, const char *a, const char *b, const char *c = nullptr)
{
    int n = c == nullptr ? snprintf(out, len, fmt, a, b) : snprintf(out, len, fmt, a, b, c);
    return n >= 0 && static_cast<size_t>(n) < len;
}

bool IsDigits(const char *s, size_t from, size_t to)
{
    for (size_t i = from; i < to; i++) {
        if (s[i] < '0' || s[i] > '9') {
            return false;
        }
    }
    return true;
}

// Device of a path inside the store, 8 when it names none.
uint32_t DevOfPath(const char *path)
{
    uint32_t phy = 0;
    if (path == nullptr || BboxParseDumpPath(path, &phy, nullptr) == nullptr) {
        return kBboxDevMax;
    }
    return BboxDevFindByPhyId(phy);
}

bool PathInDump(const char *path)
{
    uint32_t phy = 0;
    const char *stamp = nullptr;
    return path != nullptr && BboxParseDumpPath(path, &phy, &stamp) != nullptr && stamp != nullptr;
}

bool DirExists(const char *path)
{
    struct stat st;
    return BboxStat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace

const char *BboxStoreRoot() { return g_root; }

void BboxSetStoreRoot(const char *resolved)
{
    snprintf(g_root, sizeof(g_root), "%s", resolved);
    size_t n = strlen(g_root);
    while (n > 1 && g_root[n - 1] == '/') {
        g_root[--n] = '\0';
    }
}

int BboxFormatDevicePath(char *out, size_t len, uint32_t devId)
{
    const char *name = BboxDevGetName(devId);
    return name != nullptr && Fmt(out, len, "%s/%s", g_root, name) ? 0 : -1;
}

int BboxFormatHistlog(char *out, size_t len, uint32_t devId)
{
    const char *name = BboxDevGetName(devId);
    return name != nullptr && Fmt(out, len, "%s/%s/history.log", g_root, name) ? 0 : -1;
}

int BboxFormatExcptPath(char *out, size_t len, uint32_t devId, const char *stamp)
{
    const char *name = BboxDevGetName(devId);
    return name != nullptr && stamp != nullptr && Fmt(out, len, "%s/%s/%s", g_root, name, stamp) ? 0 : -1;
}

int BboxFormatPath(char *out, size_t len, const char *dir, const char *name)
{
    return dir != nullptr && name != nullptr && Fmt(out, len, "%s/%s", dir, name) ? 0 : -1;
}

namespace {
// The 24 characters of a dump stamp at the start of name.
bool StampAt(const char *name)
{
    return strnlen(name, kBboxStampLen) == kBboxStampLen && name[14] == '-' && IsDigits(name, 0, 14) &&
           IsDigits(name, 15, kBboxStampLen);
}
} // namespace

bool BboxIsDumpName(const char *name)
{
    return StampAt(name) && (name[kBboxStampLen] == '\0' || name[kBboxStampLen] == '/');
}

bool BboxIsOldDumpName(const char *name)
{
    return strnlen(name, 22) == 21 && name[14] == '-' && IsDigits(name, 0, 14) && IsDigits(name, 15, 21);
}

bool BboxIsDeletingName(const char *name)
{
    return strnlen(name, 32) == 31 && StampAt(name) && strcmp(name + kBboxStampLen, ".delete") == 0;
}

const char *BboxParseDumpPath(const char *path, uint32_t *phyId, const char **stamp)
{
    if (path == nullptr) {
        BBOX_ERR("Invalid ptr parameter [dir](NULL).");
        return nullptr;
    }
    if (phyId == nullptr) {
        BBOX_ERR("Invalid ptr parameter [phyId](NULL).");
        return nullptr;
    }
    if (g_root[0] == '\0') {
        BBOX_ERR("Invalid ptr parameter [logPath](NULL).");
        return nullptr;
    }
    const char *p = path;
    if (strstr(path, g_root) != nullptr && strlen(path) >= strlen(g_root)) {
        p += strlen(g_root);
    }
    p = strstr(p, "device-");
    if (p == nullptr) {
        BBOX_ERR("invalid dir format(%s).", path);
        return nullptr;
    }
    p += strlen("device-");
    errno = 0;
    char *end = nullptr;
    unsigned long id = strtoul(p, &end, 0);
    if (errno != 0) {
        BBOX_SYS_ERR("strtoul", path);
        return nullptr;
    }
    if (end == p) {
        BBOX_ERR("No device number in string %s.", path);
        return nullptr;
    }
    if (*end != '/' && *end != '\0') {
        BBOX_ERR("Bad format end(%s).", path);
        return nullptr;
    }
    if (id >= kBboxPhyIdMax) {
        BBOX_ERR("device id out of range(0~%d).", static_cast<int>(kBboxPhyIdMax));
        return nullptr;
    }
    *phyId = static_cast<uint32_t>(id);
    if (stamp == nullptr) {
        return end;
    }
    if (*end == '\0' || end[1] == '\0') {
        BBOX_ERR("No timestamp format found in %s.", path);
        return nullptr;
    }
    const char *s = end + 1;
    if (!BboxIsDumpName(s)) {
        BBOX_ERR("Invalid timestamp format(%s).", path);
        return nullptr;
    }
    if (s[kBboxStampLen] != '/' && s[kBboxStampLen] != '\0') {
        BBOX_ERR("Bad format end(%s).", path);
        return nullptr;
    }
    *stamp = s;
    return s + kBboxStampLen;
}

uint32_t BboxDevFromPath(const char *path)
{
    uint32_t phy = 0;
    if (BboxParseDumpPath(path, &phy, nullptr) == nullptr) {
        return kBboxDevMax;
    }
    uint32_t dev = BboxDevFindByPhyId(phy);
    if (dev >= kBboxDevMax) {
        BBOX_ERR("dir %s get logical device id failed.", path);
    }
    return dev;
}

void BboxExcptSizeFromPath(const char *path, int64_t delta)
{
    uint32_t phy = 0;
    const char *stamp = nullptr;
    if (BboxParseDumpPath(path, &phy, &stamp) == nullptr || stamp == nullptr) {
        BBOX_ERR("parse device id or time stamp failed from path %s.", path);
        return;
    }
    if (strnlen(stamp, kBboxStampLen) < kBboxStampLen) {
        BBOX_ERR("parse time stamp length failed from path %s.", path);
        return;
    }
    uint32_t dev = BboxDevFindByPhyId(phy);
    if (dev >= kBboxDevMax) {
        BBOX_ERR("path %s get logical device id failed.", path);
        return;
    }
    char key[kBboxStampBuf] = {0};
    memcpy(key, stamp, kBboxStampLen);
    if (delta > 0) {
        BboxExcptAddSize(dev, key, static_cast<uint64_t>(delta));
    } else if (delta < 0) {
        BboxExcptDecSize(dev, key, static_cast<uint64_t>(-delta));
    }
}

int BboxStampFromHistLine(const char *line, char *out, size_t len)
{
    if (line == nullptr) {
        BBOX_ERR("Invalid ptr parameter [logStr](NULL).");
        return -1;
    }
    if (out == nullptr) {
        BBOX_ERR("Invalid ptr parameter [tms](NULL).");
        return -1;
    }
    if (len == 0) {
        BBOX_ERR("Invalid parameter [len](%u).", 0u);
        return -1;
    }
    const char *tag = "TimeStamp [";
    const char *s = strstr(line, tag);
    const char *e = s == nullptr ? nullptr : strchr(s + strlen(tag), ']');
    if (e == nullptr) {
        BBOX_WARN("hist-log(%s) get timestamp failed.", line);
        return -1;
    }
    s += strlen(tag);
    size_t n = static_cast<size_t>(e - s);
    if (n >= len) {
        BBOX_WARN("hist-log(%s) strcpy failed(%d).", line, -1);
        return -1;
    }
    memcpy(out, s, n);
    out[n] = '\0';
    if (n != kBboxStampLen || !BboxIsDumpName(out)) {
        BBOX_WARN("hist-log(%s) get invalid timestamp.", line);
        return -1;
    }
    return 0;
}

int BboxExcptDirExists(uint32_t devId, const char *stamp)
{
    if (devId >= kBboxDevMax) {
        BBOX_ERR("Invalid parameter [dev](%u).", devId);
        return 0;
    }
    char path[kBboxPathMax];
    if (BboxFormatExcptPath(path, sizeof(path), devId, stamp) != 0) {
        BBOX_ERR("BboxFormatExcptPath failed.");
        return 0;
    }
    return DirExists(path) ? 1 : 0;
}

int BboxCreateDir(const char *path, size_t len, int inDump)
{
    if (path == nullptr || len == 0) {
        BBOX_ERR("Bad args.");
        return -1;
    }
    struct stat st;
    if (BboxStat(path, &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            return 0;
        }
        BBOX_ERR("%s is not a directory.", path);
        return -1;
    }
    uint32_t dev = DevOfPath(path);
    if (BboxSpaceReserve(dev, kBboxDirCharge, inDump == 1 ? path : nullptr) != 0) {
        return -1;
    }
    if (BboxMkdir(path, 0700) != 0) {
        BBOX_SYS_ERR("mkdir", path);
        BboxSpaceDec(dev, kBboxDirCharge);
        return -1;
    }
    if (inDump == 1) {
        BboxExcptSizeFromPath(path, static_cast<int64_t>(kBboxDirCharge));
    }
    return 0;
}

int BboxCreateExcptDir(uint32_t devId, const char *stamp)
{
    char path[kBboxPathMax];
    if (BboxFormatDevicePath(path, sizeof(path), devId) != 0) {
        BBOX_ERR("BboxFormatDevicePath failed with %d.", -1);
        return -1;
    }
    if (BboxCreateDir(path, sizeof(path), 0) != 0) {
        BBOX_ERR("create dir failed: %s", path);
        return -1;
    }
    if (stamp == nullptr) {
        return 0;
    }
    if (BboxFormatExcptPath(path, sizeof(path), devId, stamp) != 0) {
        BBOX_ERR("BboxFormatExcptPath failed with %d.", -1);
        return -1;
    }
    BBOX_DBG("create dir: %s", path);
    if (BboxCreateDir(path, sizeof(path), 1) != 0) {
        BBOX_ERR("create dir failed: %s", path);
        return -1;
    }
    return 0;
}

int BboxCreateSubDir(char *out, size_t len, const char *dump, const char *name)
{
    if (BboxFormatPath(out, len, dump, name) != 0) {
        BBOX_ERR("bbox format path failed with %d.", -1);
        return -1;
    }
    if (BboxCreateDir(out, len, 1) != 0) {
        BBOX_ERR("bbox create dir failed with %d.", -1);
        return -1;
    }
    return 0;
}

int BboxCreateDirOne(const char *path)
{
    if (path == nullptr || path[0] == '\0') {
        BBOX_ERR("Invalid parameter [path](%s).", path == nullptr ? "(null)" : path);
        return -1;
    }
    if (access(path, F_OK) == 0) {
        return 0;
    }
    BBOX_INFO("create dir: %s", path);
    uint32_t dev = DevOfPath(path);
    int r = BboxSpaceReserve(dev, kBboxDirCharge, path);
    if (r != 0) {
        BBOX_ERR("clear space failed(%d), create path[%s] failed", r, path);
        return -1;
    }
    if (BboxMkdir(path, 0700) != 0) {
        BBOX_SYS_ERR("mkdir", path);
        BboxSpaceDec(dev, kBboxDirCharge);
        return -1;
    }
    if (PathInDump(path)) {
        BboxExcptSizeFromPath(path, static_cast<int64_t>(kBboxDirCharge));
    }
    return 0;
}

int BboxMakeDirPath(const char *base, const char *folder, char *out, size_t len)
{
    if (base == nullptr) {
        BBOX_ERR("Invalid ptr parameter [oldPath](NULL).");
        return -1;
    }
    if (folder == nullptr) {
        BBOX_ERR("Invalid ptr parameter [folder](NULL).");
        return -1;
    }
    if (out == nullptr) {
        BBOX_ERR("Invalid ptr parameter [newPath](NULL).");
        return -1;
    }
    if (len == 0) {
        BBOX_ERR("Invalid parameter [len](%u).", 0u);
        return -1;
    }
    if (!Fmt(out, len, "%s/%s", base, folder)) {
        out[0] = '\0';
        return -1;
    }
    if (strlen(out) >= kBboxPathMax) {
        BBOX_ERR("path name too long");
        return -1;
    }
    BBOX_INFO("cur log path:[%s].", out);
    char part[kBboxPathMax];
    size_t n = strlen(out);
    for (size_t i = 1; i < n; i++) {
        if (out[i] == '/') {
            memcpy(part, out, i);
            part[i] = '\0';
            if (BboxCreateDirOne(part) != 0) {
                return -1;
            }
        }
    }
    return BboxCreateDirOne(out);
}

int BboxCreateDirTree(const char *dir)
{
    if (dir == nullptr) {
        BBOX_ERR("Invalid ptr parameter [dir](NULL).");
        return -1;
    }
    if (dir[0] == '\0') {
        BBOX_ERR("Invalid parameter [dir](%s).", dir);
        return -1;
    }
    char path[kBboxPathMax];
    if (strlen(dir) >= sizeof(path)) {
        BBOX_ERR("strcpy_s failed.");
        return -1;
    }
    snprintf(path, sizeof(path), "%s", dir);
    size_t n = strlen(path);
    for (size_t i = 1; i <= n; i++) {
        if (path[i] != '/' && path[i] != '\0') {
            continue;
        }
        char keep = path[i];
        path[i] = '\0';
        if (!DirExists(path) && BboxMkdir(path, 0700) != 0 && !(errno == EEXIST && DirExists(path))) {
            BBOX_SYS_ERR("mkdir", path);
            return -1;
        }
        path[i] = keep;
    }
    return 0;
}

int BboxSaveFile(const char *dir, const char *name, const void *buf, uint32_t len, int mode)
{
    if (dir == nullptr) {
        BBOX_ERR("Invalid ptr parameter [logPath](NULL).");
        return -1;
    }
    if (name == nullptr) {
        BBOX_ERR("Invalid ptr parameter [fileName](NULL).");
        return -1;
    }
    if (buf == nullptr) {
        BBOX_ERR("Invalid ptr parameter [buf](NULL).");
        return -1;
    }
    char path[kBboxPathMax];
    if (BboxFormatPath(path, sizeof(path), dir, name) != 0) {
        BBOX_ERR("BboxFormatPath err(%d).", -1);
        return -1;
    }
    if (len == 0) {
        BBOX_WARN("invalid len(%u) to save file %s", len, path);
        return 0;
    }
    struct stat st;
    uint64_t oldSize = 0;
    if (BboxStat(path, &st) == 0) {
        if ((st.st_mode & S_IWUSR) == 0) {
            BBOX_WARN("skip to write duplicate file %s.", path);
            return 0;
        }
        oldSize = static_cast<uint64_t>(st.st_size);
    } else if (errno != ENOENT) {
        BBOX_WARN("skip to write duplicate file %s.", path);
        return 0;
    }
    // Reserve only what the file grows by before touching it: a refused
    // reservation leaves the old content, and a truncation gives back the
    // old size.
    bool append = mode == 1;
    uint64_t given = append ? 0 : oldSize;
    uint32_t dev = DevOfPath(path);
    uint64_t grow = len > given ? len - given : 0;
    if (grow > 0 && BboxSpaceReserve(dev, grow, path) != 0) {
        return -1;
    }
    int fd = BboxOpen(path, O_RDWR | O_CREAT | (append ? O_APPEND : O_TRUNC), 0600);
    if (fd < 0) {
        BBOX_SYS_ERR("open", path);
        if (grow > 0) {
            BboxSpaceDec(dev, grow);
        }
        return -1;
    }
    if (given > len) {
        BboxSpaceDec(dev, given - len);
    }
    ssize_t n = 0;
    if (BboxLseek(fd, 0, SEEK_END) < 0) {
        BBOX_ERR("BboxLseek error, ret(%d)", -1);
    } else {
        n = BboxWrite(fd, buf, len);
        if (n < 0) {
            BBOX_SYS_ERR("write", path);
            n = 0;
        } else if (static_cast<uint32_t>(n) != len) {
            BBOX_ERR("write file %s return bad write length %d(!=%u).", path, static_cast<int>(n), len);
        }
    }
    // What is on disk now: n bytes where len were accounted.
    BboxSpaceDec(dev, len - static_cast<uint64_t>(n));
    if (PathInDump(path)) {
        BboxExcptSizeFromPath(path, static_cast<int64_t>(n) - static_cast<int64_t>(given));
    }
    BboxClose(fd);
    return static_cast<int>(n);
}

int BboxSaveLogFile(const char *dir, const char *name, const void *buf, uint32_t len, int mode)
{
    char logDir[kBboxPathMax];
    if (BboxCreateSubDir(logDir, sizeof(logDir), dir, "log") != 0) {
        BBOX_ERR("bbox create log sub path failed.");
        return -1;
    }
    return BboxSaveFile(logDir, name, buf, len, mode);
}

int BboxAppendFile(const char *dir, const char *name, const void *buf, uint32_t len)
{
    if (dir == nullptr) {
        BBOX_ERR("Invalid ptr parameter [dir](NULL).");
        return -1;
    }
    if (name == nullptr) {
        BBOX_ERR("Invalid ptr parameter [name](NULL).");
        return -1;
    }
    if (buf == nullptr) {
        BBOX_ERR("Invalid ptr parameter [buf](NULL).");
        return -1;
    }
    if (len == 0) {
        BBOX_ERR("Invalid parameter [len](%u).", len);
        return -1;
    }
    char path[kBboxPathMax];
    if (BboxFormatPath(path, sizeof(path), dir, name) != 0) {
        BBOX_ERR("BboxFormatPath err(%d).", -1);
        return -1;
    }
    uint32_t dev = DevOfPath(path);
    if (BboxSpaceReserve(dev, len, path) != 0) {
        return -1;
    }
    BBOX_DBG("open: %s", path);
    int fd = BboxOpen(path, O_WRONLY | O_CREAT, 0600);
    if (fd < 0) {
        BBOX_SYS_ERR("open", path);
        BboxSpaceDec(dev, len);
        return -1;
    }
    ssize_t n = 0;
    if (BboxLseek(fd, 0, SEEK_END) < 0) {
        BBOX_SYS_ERR("lseek", path);
    } else {
        n = BboxWrite(fd, buf, len);
        if (n < 0) {
            BBOX_SYS_ERR("write", path);
            n = 0;
        } else if (BboxFsync(fd) != 0) {
            BBOX_SYS_ERR("fsync", path);
        }
    }
    BboxSpaceDec(dev, len - static_cast<uint64_t>(n));
    if (PathInDump(path)) {
        BboxExcptSizeFromPath(path, n);
    }
    BboxClose(fd);
    return static_cast<uint32_t>(n) == len ? 0 : -1;
}

ssize_t BboxReadLine(char **line, size_t *n, FILE *stream)
{
    if (line == nullptr || n == nullptr || stream == nullptr) {
        return -1;
    }
    if (*line == nullptr) {
        *n = 120;
        *line = static_cast<char *>(calloc(1, *n));
        if (*line == nullptr) {
            BBOX_ERR("malloc failed.");
            *n = 0;
            return -1;
        }
    } else if (*n == 0) {
        BBOX_ERR("Invalid parameter [*n](bad buffer length(%zu).).", *n);
        return -1;
    }
    size_t count = 0;
    for (;;) {
        if (count + 1 >= *n) {
            size_t bigger = *n * 2;
            char *grown = static_cast<char *>(calloc(1, bigger));
            if (grown == nullptr) {
                BBOX_ERR("malloc failed.");
                free(*line);
                *line = nullptr;
                *n = 0;
                return -1;
            }
            memcpy(grown, *line, count);
            free(*line);
            *line = grown;
            *n = bigger;
        }
        int c = fgetc(stream);
        if (c == EOF) {
            (*line)[count] = '\0';
            // A last line without its newline is still a line.
            return count > 0 ? static_cast<ssize_t>(count) : -1;
        }
        (*line)[count++] = static_cast<char>(c);
        if (c == '\n' || count >= 2048) {
            (*line)[count] = '\0';
            return static_cast<ssize_t>(count);
        }
    }
}

namespace {
uint64_t DirSize(const char *path, int level)
{
    if (level > kBboxTreeDepth) {
        BBOX_WARN("reached the number of recursions.");
        return 0;
    }
    dirent **list = nullptr;
    int n = mmScandir(path, &list, nullptr, nullptr);
    if (n < 0) {
        BBOX_SYS_ERR("scandir", path);
        return 0;
    }
    uint64_t sum = 0;
    for (int i = 0; i < n; i++) {
        const char *name = list[i]->d_name;
        if (strcmp(name, "..") == 0) {
            continue;
        }
        char child[kBboxPathMax];
        if (!Fmt(child, sizeof(child), "%s/%s", path, name)) {
            BBOX_ERR("sprintf_s failed.");
            break;
        }
        struct stat st;
        if (lstat(child, &st) != 0) {
            BBOX_SYS_ERR("stat", child);
            break;
        }
        sum += static_cast<uint64_t>(st.st_size);
        if (S_ISDIR(st.st_mode) && strcmp(name, ".") != 0) {
            sum -= static_cast<uint64_t>(st.st_size);  // counted through its own "." entry
            sum += DirSize(child, level + 1);
        }
    }
    mmScandirFree(list, n);
    return sum;
}

int ChmodTree(const char *path, mode_t fileMode, int depth)
{
    if (depth <= 0) {
        BBOX_WARN("Dir chmod reached the number of recursions.");
        return 0;
    }
    dirent **list = nullptr;
    int n = mmScandir(path, &list, nullptr, nullptr);
    if (n < 0) {
        BBOX_SYS_ERR("scandir", path);
        return -1;
    }
    int ret = 0;
    for (int i = 0; i < n && ret == 0; i++) {
        const char *name = list[i]->d_name;
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) {
            continue;
        }
        char child[kBboxPathMax];
        if (!Fmt(child, sizeof(child), "%s/%s", path, name)) {
            BBOX_ERR("BboxDirFormatPath error");
            ret = -1;
            break;
        }
        struct stat st;
        if (lstat(child, &st) != 0) {
            BBOX_SYS_ERR("stat", child);
            ret = -1;
            break;
        }
        if (S_ISDIR(st.st_mode)) {
            if (ChmodTree(child, fileMode, depth - 1) != 0) {
                BBOX_ERR("dir[%s] files chmod failed", child);
                ret = -1;
            } else if (BboxChmod(child, 0700) != 0) {
                BBOX_SYS_ERR("chmod", child);
                BBOX_ERR("dir[%s] chmod failed", child);
                ret = -1;
            }
        } else if (S_ISREG(st.st_mode) && BboxChmod(child, fileMode) != 0) {
            BBOX_SYS_ERR("chmod", child);
            BBOX_ERR("file[%s] chmod failed", child);
            ret = -1;
        }
    }
    mmScandirFree(list, n);
    return ret;
}
} // namespace

uint64_t BboxGetDirSize(const char *path) { return path == nullptr ? 0 : DirSize(path, 1); }

int BboxGetFreeSpace(uint64_t *out)
{
    mmDiskSize ds{};
    if (mmGetDiskFreeSpace(g_root, &ds) != EN_OK) {
        BBOX_SYS_ERR("statvfs", g_root);
        *out = 0;
        return -1;
    }
    *out = ds.freeSize;
    return 0;
}

int BboxDirChmod(const char *path, mode_t fileMode, int depth)
{
    if (path == nullptr) {
        return -1;
    }
    return ChmodTree(path, fileMode, depth);
}

int BboxRemoveDir(const char *path)
{
    if (mmRmdir(path) != EN_OK) {
        BBOX_SYS_ERR("rmdir", path);
        return -1;
    }
    return 0;
}

int BboxDeleteExcptDir(uint32_t devId, const char *stamp)
{
    if (devId >= kBboxDevMax || stamp == nullptr) {
        BBOX_ERR("Invalid args.");
        return -1;
    }
    char path[kBboxPathMax];
    char gone[kBboxPathMax];
    if (BboxFormatExcptPath(path, sizeof(path), devId, stamp) != 0 ||
        !Fmt(gone, sizeof(gone), "%s%s", path, ".delete")) {
        BBOX_ERR("Invalid args.");
        return -1;
    }
    BBOX_INFO("MNTN log space is full, aging exception log path [%s] to release space.", path);
    if (rename(path, gone) != 0) {
        if (errno == ENOENT) {
            return 0;
        }
        BBOX_SYS_ERR("rename", path);
        return -1;
    }
    if (BboxRemoveDir(gone) != 0) {
        BBOX_ERR("dir[%s] delete failed.", gone);
        return -1;
    }
    return 0;
}

int BboxDeleteFile(const char *path)
{
    if (BboxChmod(path, 0600) != 0) {
        BBOX_SYS_ERR("chmod", path);
        BBOX_ERR("failed to chmod while delete %s.", path);
        return -1;
    }
    if (BboxUnlink(path) != 0) {
        BBOX_SYS_ERR("unlink", path);
        return -1;
    }
    return 0;
}

int BboxScanDeviceDir(uint32_t devId, bboxList *list)
{
    if (list == nullptr) {
        BBOX_ERR("Invalid ptr parameter [list](NULL).");
        return -1;
    }
    char dev[kBboxPathMax];
    if (BboxFormatDevicePath(dev, sizeof(dev), devId) != 0) {
        BBOX_ERR("BboxFormatExcptPath error.");
        return -1;
    }
    dirent **names = nullptr;
    int n = mmScandir(dev, &names, nullptr, alphasort);
    if (n < 0) {
        BBOX_SYS_ERR("scandir", "logpath");
        return -1;
    }
    if (n <= 2) {
        BBOX_INFO("dir[%s] is empty.", dev);
    }
    for (int i = 0; i < n; i++) {
        const char *name = names[i]->d_name;
        char path[kBboxPathMax];
        if (!Fmt(path, sizeof(path), "%s/%s", dev, name)) {
            BBOX_ERR("BboxFormatExcptPath error.");
            continue;
        }
        struct stat st;
        if (lstat(path, &st) != 0 || !S_ISDIR(st.st_mode)) {
            continue;
        }
        if (strlen(name) == kBboxStampLen && BboxIsDumpName(name)) {
            auto *node = static_cast<ExcptNodeT *>(calloc(1, sizeof(ExcptNodeT)));
            if (node == nullptr) {
                BBOX_ERR("Malloc failed!");
                continue;
            }
            memcpy(node->tmstmp, name, kBboxStampLen);
            node->size = BboxGetDirSize(path);
            // In name order, which is the order of the stamps.
            if (BboxListPushBack(list, node) != 0) {
                BBOX_ERR("add tms list fail. dir[%s], name[%s].", dev, name);
                free(node);
            }
        } else if (BboxIsOldDumpName(name) || BboxIsDeletingName(name)) {
            BboxRemoveDir(path);
        }
    }
    mmScandirFree(names, n);
    return 0;
}

void BboxHistFromDirList(BboxLogRecord *rec, uint32_t devId)
{
    if (rec == nullptr) {
        BBOX_ERR("Invalid ptr parameter [element](NULL).");
        return;
    }
    if (BboxExcptDirExists(devId, rec->tmstmp) != 1) {
        return;
    }
    ExcptNodeT *node = BboxDirListFind(devId, BboxMatchStamp, rec->tmstmp);
    if (node == nullptr || BboxDirListRemove(devId, node) != 0) {
        return;
    }
    const char *name = BboxDevGetName(devId);
    if (BboxHistListAdd(devId, node) != 0) {
        BBOX_ERR("Fail to add directory [%s][%s] size [%llu].", name, node->tmstmp,
                 static_cast<unsigned long long>(node->size));
        free(node);
        return;
    }
    BboxSpaceAdd(devId, node->size);
    BBOX_INFO("Find directory [%s][%s] size [%llu].", name, node->tmstmp, static_cast<unsigned long long>(node->size));
}

int BboxLogMgrInit()
{
    if (BboxOptInit() != 0) {
        BBOX_ERR("set default config failed.");
        BBOX_ERR("init log config failed.");
        return -1;
    }
    if (BboxOptLoad() != 0) {
        BBOX_ERR("get custom config failed.");
        BBOX_ERR("init log config failed.");
        return -1;
    }
    BBOX_INFO("log_path: %s.", BboxGetMntnPath());
    BBOX_INFO("log_size: %llu.", static_cast<unsigned long long>(BboxGetMntnLogSpaceSize()));
    BboxSetStoreRoot(HalvrinPath(BboxGetMntnPath()).c_str());
    BBOX_DBG("Mkdir %s.", g_root);
    if (BboxCreateDirTree(g_root) != 0) {
        BBOX_ERR("create log path failed.");
        BBOX_ERR("init log path failed.");
        return -1;
    }
    BboxSpaceInit(BboxGetMntnLogSpaceSize());
    if (BboxLogListsInit() != 0) {
        BBOX_ERR("init log list failed.");
        return -1;
    }
    if (BboxLogScanInit() != 0) {
        BBOX_ERR("scan log file failed.");
        return -1;
    }
    BBOX_INFO("log file module init success");
    return 0;
}

void BboxLogMgrDeinit() { BboxLogListsDestroy(); }

int BboxReplaceFile(const char *path, const void *buf, size_t len, ssize_t *written)
{
    char tmp[kBboxPathMax];
    *written = 0;
    if (!Fmt(tmp, sizeof(tmp), "%s%s", path, ".tmp")) {
        return -1;
    }
    int fd = BboxOpen(tmp, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) {
        BBOX_SYS_ERR("open", tmp);
        return -1;
    }
    ssize_t n = len == 0 ? 0 : BboxWrite(fd, buf, len);
    bool ok = n >= 0 && static_cast<size_t>(n) == len && BboxFsync(fd) == 0;
    BboxClose(fd);
    if (!ok || rename(tmp, path) != 0) {
        BBOX_SYS_ERR("write", tmp);
        BboxUnlink(tmp);
        *written = n < 0 ? -1 : 0;
        return -1;
    }
    *written = n;
    // The rename reaches the disk with the directory.
    std::string dir(path);
    size_t slash = dir.rfind('/');
    if (slash != std::string::npos) {
        int dfd = BboxOpen(dir.substr(0, slash).c_str(), O_RDONLY | O_DIRECTORY, 0);
        if (dfd >= 0) {
            BboxFsync(dfd);
            BboxClose(dfd);
        }
    }
    return 0;
}
