// Files and sessions of the retrieval component: listings, tests, copies,
// recursive removal and the session attributes it reads.
#include "halvrin.h"

#include "pendiq/mm.h"
#include "vrx/file_utils.h"
#include "vrx/hdc_api.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <algorithm>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

constexpr size_t kCopyChunk = 1u << 20;

int CompareNames(const struct dirent **a, const struct dirent **b)
{
    if (a == nullptr || *a == nullptr) {
        SELF_LOG_ERROR("Invalid ptr parameter\n");
        return 1;
    }
    if (b == nullptr || *b == nullptr) {
        SELF_LOG_ERROR("Invalid ptr parameter\n");
        return -1;
    }
    return std::strcmp((*a)->d_name, (*b)->d_name);
}

HDC_SESSION SessionOf(const CommHandle *handle)
{
    return reinterpret_cast<HDC_SESSION>(static_cast<intptr_t>(handle->session));
}

int SessionAttr(const CommHandle *handle, int attr, int *out, const char *what)
{
    if (handle == nullptr || handle->session == 0) {
        SELF_LOG_ERROR("session is nullptr\n");
        return -1;
    }
    if (out == nullptr) {
        SELF_LOG_ERROR("%s is nullptr\n", what);
        return -1;
    }
    int r = HdcGetSessionAttr(SessionOf(handle), attr, out);
    if (r != 0) {
        SELF_LOG_ERROR("Hdc Get Session runEnv Failed, err: %d\n", r);
        return -1;
    }
    return 0;
}

} // namespace

bool StringStartsWith(const std::string &text, const std::string &prefix)
{
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

bool StringEndsWith(const std::string &text, const std::string &suffix)
{
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

int GetFileName(const std::string &path, std::string &name)
{
    size_t slash = path.rfind('/');
    name = slash == std::string::npos ? path : path.substr(slash + 1);
    return name.empty() ? 4 : 0;
}

bool IsDir(const std::string &path)
{
    if (path.empty()) {
        SELF_LOG_ERROR("invalid parameter\n");
        return false;
    }
    return mmIsDir(path.c_str()) == EN_OK;
}

bool IsReadable(const std::string &path)
{
    if (path.empty()) {
        return false;
    }
    if (mmAccess2(path.c_str(), R_OK) != EN_OK) {
        SELF_LOG_WARN("check path: %s read permission failed!\n", path.c_str());
        return false;
    }
    return true;
}

bool IsRwxDir(const std::string &path)
{
    if (path.empty()) {
        return false;
    }
    if (mmAccess2(path.c_str(), R_OK | W_OK | X_OK) != EN_OK) {
        SELF_LOG_WARN("check path: %s rwx permission failed!\n", path.c_str());
        return false;
    }
    return IsDir(path);
}

bool PathExists(const std::string &path)
{
    return !path.empty() && mmAccess(path.c_str()) == EN_OK;
}

bool ListFiles(const std::string &dir, std::vector<std::string> &list, const std::string &prefix, int depth)
{
    struct dirent **names = nullptr;
    int n = mmScandir(dir.c_str(), &names, nullptr, CompareNames);
    if (n < 0) {
        SELF_LOG_ERROR("Scandir %s failed, errno=%s\n", dir.c_str(), strerror(errno));
        return false;
    }
    if (names == nullptr) {
        SELF_LOG_ERROR("Scandir failed, get null file list\n");
        return false;
    }
    for (int i = 0; i < n; ++i) {
        std::string name = names[i]->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        // The entry itself is examined: a link is neither sent nor descended.
        struct stat st;
        std::string path = dir + name;
        if (lstat(path.c_str(), &st) != 0) {
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            if (depth >= 1) {
                (void)ListFiles(dir + "/" + name + "/", list, prefix, depth - 1);
            }
        } else if (S_ISREG(st.st_mode)) {
            if ((!prefix.empty() && !StringStartsWith(name, prefix)) || StringEndsWith(name, "tmp")) {
                continue;
            }
            list.push_back(path);
        }
    }
    mmScandirFree(names, n);
    return true;
}

int RemoveDirRecursive(const std::string &dir, int level)
{
    constexpr int kMaxLevels = 6;
    if (level > kMaxLevels) {
        SELF_LOG_ERROR("dir levels is greater than %d\n", kMaxLevels);
        return -1;
    }
    int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    DIR *d = dfd >= 0 ? fdopendir(dfd) : nullptr;
    if (d == nullptr) {
        if (dfd >= 0) {
            close(dfd);
        }
        SELF_LOG_ERROR("open dir %s failed, strerr: %s\n", dir.c_str(), strerror(errno));
        return -1;
    }
    int result = 0;
    while (struct dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        std::string path = dir + "/" + name;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) {
            SELF_LOG_ERROR("get %s stat failed, strerr: %s\n", dir.c_str(), strerror(errno));
            result = -1;
            break;
        }
        if (S_ISDIR(st.st_mode)) {
            result = RemoveDirRecursive(path, level + 1);
        } else if (unlink(path.c_str()) != 0) {
            SELF_LOG_ERROR("remove %s failed, strerr: %s\n", dir.c_str(), strerror(errno));
            result = -1;
        }
    }
    closedir(d);
    if (rmdir(dir.c_str()) != 0) {
        SELF_LOG_ERROR("rmdir %s failed, strerr: %s\n", dir.c_str(), strerror(errno));
        return -1;
    }
    return result;
}

int OpenRegularBelow(const std::string &dir, const std::string &relative)
{
    int at = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (at < 0) {
        return -1;
    }
    // Each level of the relative path is opened from its parent's descriptor
    // without following a link, so an entry swapped for a link after the
    // listing (at any level) is refused rather than read through.
    std::vector<std::string> parts;
    for (size_t pos = 0; pos <= relative.size();) {
        size_t slash = relative.find('/', pos);
        if (slash == std::string::npos) {
            slash = relative.size();
        }
        if (slash > pos) {
            parts.push_back(relative.substr(pos, slash - pos));
        }
        pos = slash + 1;
    }
    if (parts.empty()) {
        close(at);
        errno = EINVAL;
        return -1;
    }
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        if (parts[i] == "..") {
            close(at);
            errno = EINVAL;
            return -1;
        }
        int next = openat(at, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        int saved = errno;
        close(at);
        if (next < 0) {
            errno = saved;
            return -1;
        }
        at = next;
    }
    // Non-blocking, so a FIFO put in a file's place cannot hold the open.
    int fd = parts.back() == ".." ? -1
                                  : openat(at, parts.back().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    int saved = parts.back() == ".." ? EINVAL : errno;
    close(at);
    if (fd < 0) {
        errno = saved;
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
}

namespace {

// Writes len bytes of source at offset from into out at offset to: the
// kernel copies between the files where it can; a file system that refuses
// goes on with a large buffer from where it stopped. *eof is set when the
// source ended before (it shrank under the copy). False (logged with
// `what`) when the copy failed.
bool CopyRange(int source, off_t from, int out, off_t to, off_t len, bool *eof, std::vector<char> &buf,
               const std::string &what)
{
    *eof = false;
    while (len > 0) {
        loff_t in = from, at = to;
        ssize_t n = copy_file_range(source, &in, out, &at, static_cast<size_t>(std::min<off_t>(len, kCopyChunk)), 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        from += n;
        to += n;
        len -= n;
    }
    while (len > 0) {
        if (buf.empty()) {
            buf.resize(kCopyChunk);
        }
        ssize_t n = pread(source, buf.data(), static_cast<size_t>(std::min<off_t>(len, buf.size())), from);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            SELF_LOG_ERROR("read for copy %s failed, strerr=%s\n", what.c_str(), strerror(errno));
            return false;
        }
        if (n == 0) {
            *eof = true;
            return true;
        }
        for (ssize_t done = 0; done < n;) {
            ssize_t w = pwrite(out, buf.data() + done, static_cast<size_t>(n - done), to + done);
            if (w < 0 && errno == EINTR) {
                continue;
            }
            if (w <= 0) {
                SELF_LOG_ERROR("write copy %s failed, strerr=%s\n", what.c_str(), strerror(errno));
                return false;
            }
            done += w;
        }
        from += n;
        to += n;
        len -= n;
    }
    return true;
}

// Copies source from its current offset to its end into the empty file
// out. Only the ranges that hold data are copied and the copy is then set
// to the source's length, so a file with holes takes no more room in its
// copy than its data do (a sparse log file cannot fill the disk through
// its copies). The room the data need is checked first on out's file
// system. Leaves source's offset at the end of what was copied. False
// (logged with `what`) when the copy failed or would not fit.
bool CopyContent(int source, int out, const std::string &what)
{
    struct stat st;
    off_t start = lseek(source, 0, SEEK_CUR);
    if (start < 0 || fstat(source, &st) != 0) {
        SELF_LOG_ERROR("examine copy source of %s failed, strerr=%s\n", what.c_str(), strerror(errno));
        return false;
    }
    off_t end = std::max<off_t>(st.st_size, start);
    // Allocated blocks bound the data; a file that is being appended to may
    // hold a little more by the time it is read than it did here.
    uint64_t data = std::min<uint64_t>(static_cast<uint64_t>(st.st_blocks) * 512u,
                                       static_cast<uint64_t>(end - start));
    struct statvfs fs;
    if (fstatvfs(out, &fs) == 0) {
        uint64_t room = static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
        if (room <= Vrx::FileUtils::kDiskReserve || data >= room - Vrx::FileUtils::kDiskReserve) {
            SELF_LOG_ERROR("no room for the copy of %s: %llu bytes of data, %llu bytes free\n", what.c_str(),
                           static_cast<unsigned long long>(data), static_cast<unsigned long long>(room));
            return false;
        }
    }
    std::vector<char> buf;
    off_t pos = start;
    while (pos < end) {
        off_t d = lseek(source, pos, SEEK_DATA);
        if (d < 0 && errno == ENXIO) {
            break;  // holes only up to the end (or the file shrank)
        }
        off_t h = d < 0 ? -1 : lseek(source, d, SEEK_HOLE);
        if (d < 0 || h < 0) {
            // No hole reporting: everything left counts as data.
            d = pos;
            h = end;
        }
        if (d >= end) {
            break;
        }
        h = std::min(h, end);
        bool eof = false;
        if (!CopyRange(source, d, out, d - start, h - d, &eof, buf, what)) {
            return false;
        }
        if (eof) {
            break;
        }
        pos = h;
    }
    // A source that shrank under the copy ends where it ends now.
    if (fstat(source, &st) == 0 && st.st_size < end) {
        end = std::max<off_t>(st.st_size, start);
    }
    if (ftruncate(out, end - start) != 0) {
        SELF_LOG_ERROR("set length of copy %s failed, strerr=%s\n", what.c_str(), strerror(errno));
        return false;
    }
    lseek(source, end, SEEK_SET);
    return true;
}

} // namespace

int CopyFromDescriptor(int source, const std::string &destination)
{
    if (source < 0 || destination.empty()) {
        return 4;
    }
    int out = open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) {
        SELF_LOG_ERROR("create copy %s failed, strerr=%s\n", destination.c_str(), strerror(errno));
        return 1;
    }
    bool failed = !CopyContent(source, out, destination);
    if (close(out) != 0 && !failed) {
        SELF_LOG_ERROR("close copy %s failed, strerr=%s\n", destination.c_str(), strerror(errno));
        failed = true;
    }
    if (failed) {
        unlink(destination.c_str());
        return 1;
    }
    return 0;
}

int CopyToPrivateFile(int source, const std::string &dir)
{
    if (source < 0 || dir.empty()) {
        errno = EINVAL;
        return -1;
    }
    // A file with no name in dir: nothing can open, replace or redirect it,
    // and it is gone with its last descriptor. Where the file system has no
    // unnamed files, a fresh name of our own, removed at once.
    int out = open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (out < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
        std::string tmpl = dir + "/copy.XXXXXX";
        std::vector<char> name(tmpl.begin(), tmpl.end());
        name.push_back('\0');
        out = mkostemp(name.data(), O_CLOEXEC);
        if (out >= 0) {
            unlink(name.data());
        }
    }
    if (out < 0) {
        SELF_LOG_ERROR("create private copy in %s failed, strerr=%s\n", dir.c_str(), strerror(errno));
        return -1;
    }
    if (!CopyContent(source, out, dir)) {
        close(out);
        return -1;
    }
    return out;
}

int CopyFile(const std::string &source, const std::string &destination)
{
    if (source.empty() || destination.empty()) {
        return 4;
    }
    int fd = open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        SELF_LOG_ERROR("copy source %s is not a regular file\n", source.c_str());
        if (fd >= 0) {
            close(fd);
        }
        return 1;
    }
    int r = CopyFromDescriptor(fd, destination);
    close(fd);
    return r;
}

int LogGetSessionRunEnv(const CommHandle *handle, int *runEnv)
{
    return SessionAttr(handle, HDC_ATTR_RUN_ENV, runEnv, "runEnv");
}

int LogGetSessionPid(const CommHandle *handle, int *pid)
{
    return SessionAttr(handle, HDC_ATTR_PEER_PID, pid, "pid");
}

int LogGetSessionVfId(const CommHandle *handle, int *vfId)
{
    return SessionAttr(handle, HDC_ATTR_VFID, vfId, "vfId");
}
