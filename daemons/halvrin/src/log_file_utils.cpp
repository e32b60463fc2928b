// Files and sessions of the retrieval component: listings, tests, copies,
// recursive removal and the session attributes it reads.
#include "halvrin.h"

#include "pendiq/mm.h"
#include "vrx/hdc_api.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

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

int CopyFile(const std::string &source, const std::string &destination)
{
    if (source.empty() || destination.empty()) {
        return 4;
    }
    // -P copies a link as a link, -n never writes over (or through) what is
    // already at the destination; only a copy that ended with 0 counts.
    std::vector<std::string> argv{"cp", "-P", "-n", "--", source, destination};
    int status = 0;
    if (VrxCreateProcess(argv, &status) != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        SELF_LOG_ERROR("VrxCreateProcess failed, %s\n", CommandText(argv).c_str());
        return 1;
    }
    return 0;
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
