// File and path helpers: existence, directories, free space, path screening
// and a writer that stores over-long names under a hash with a mapping line.
#include "vrx/file_utils.h"

#include "pendiq/mm.h"
#include "vrx_log.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#define VRX_SRC "file_utils"

namespace Vrx {
namespace FileUtils {

namespace {

std::string ErrText(int err)
{
    char buf[129] = {0};
    mmGetErrorFormatMessage(err, buf, sizeof(buf));
    return buf;
}

// Opens for appending; a symbolic link planted at the name is refused.
int OpenAppend(const std::string &path)
{
    return open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
}

// Writes all bytes: 0, 3 on a write error.
int WriteAll(int fd, const char *p, uint32_t len)
{
    uint32_t left = len;
    while (left > 0) {
        ssize_t n = write(fd, p, left);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            VRX_ERR("Write failed, info : %s, writeLen: len: %u/%u", ErrText(errno).c_str(), left, len);
            return 3;
        }
        if (static_cast<uint32_t>(n) > left) {
            VRX_ERR("Write failed, info : %s, writeLen larger than residLen", ErrText(errno).c_str());
            return 1;
        }
        p += n;
        left -= static_cast<uint32_t>(n);
    }
    return 0;
}

} // namespace

uint64_t PathHash(const std::string &path)
{
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : path) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

bool IsFileExist(const std::string &path)
{
    return !path.empty() && mmAccess(path.c_str()) == EN_OK;
}

std::string GetFileDir(const std::string &path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return "";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

int GetFileName(const std::string &path, std::string &name)
{
    size_t slash = path.rfind('/');
    name = slash == std::string::npos ? path : path.substr(slash + 1);
    return name.empty() ? 4 : 0;
}

bool IsAbsolutePath(const std::string &path)
{
    return !path.empty() && path[0] == '/';
}

int GetRealPath(const std::string &path, std::string &realPath)
{
    if (path.empty()) {
        return -1;
    }
    char buf[kPathMax > PATH_MAX ? kPathMax : PATH_MAX] = {0};
    if (mmRealPath(path.c_str(), buf, sizeof(buf)) != EN_OK) {
        return -1;
    }
    realPath = buf;
    return 0;
}

int CheckParentDir(const std::string &path, std::string &out)
{
    if (path.empty()) {
        return -1;
    }
    size_t slash = path.rfind('/');
    if (slash != std::string::npos) {
        std::string real;
        if (GetRealPath(path.substr(0, slash + 1), real) != 0) {
            VRX_ERR("path %s is not exist", path.c_str());
            return -1;
        }
    }
    out = path;
    return 0;
}

bool IsSafePath(const std::string &path)
{
    if (path.empty() || path.size() > kPathMax) {
        return false;
    }
    return path.compare(0, 2, "..") != 0 && path.find("/..") == std::string::npos &&
           path.find("/\\.\\.") == std::string::npos;
}

bool IsValidPathChars(const std::string &path)
{
    if (path.empty()) {
        VRX_ERR("invalid parameter");
        return false;
    }
    static const char kAllowed[] = "-=[];\\,./!@#$%^&*()_+{}:?";
    for (size_t i = 0; i < path.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(path[i]);
        bool ok = (c < 128 && (std::isalnum(c) != 0)) || std::strchr(kAllowed, c) != nullptr;
        if (!ok || c == '\0') {
            VRX_WARN("invalid path [%s] in char : [%c] at location %zu", path.c_str(), path[i], i);
            return false;
        }
    }
    return true;
}

std::string ReplaceAll(std::string text, const std::string &from, const std::string &to)
{
    if (from.empty()) {
        return text;
    }
    size_t pos = 0;
    while ((pos = text.find(from, pos)) != std::string::npos) {
        text.replace(pos, from.size(), to);
        pos += to.size();
    }
    return text;
}

int CreateDir(const std::string &path)
{
    if (path.empty()) {
        VRX_ERR("create dir input empty");
        return 4;
    }
    if (IsFileExist(path)) {
        return 0;
    }
    std::string parent = GetFileDir(path);
    if (parent.empty()) {
        VRX_ERR("Get file dir failed, ret: %d", 1);
        return 1;
    }
    int r = CreateDir(parent);
    if (r != 0) {
        VRX_ERR("Create dir failed, ret: %d", r);
        return r;
    }
    if (!IsFileExist(path) && mmMkdir(path.c_str(), 0700) != EN_OK && errno != EEXIST) {
        VRX_ERR("mkdir %s failed, errorstr: %s", path.c_str(), ErrText(errno).c_str());
        return 11;
    }
    return 0;
}

int CheckDiskSpace(const std::string &path, uint64_t needed)
{
    if (path.empty()) {
        VRX_ERR("path is empty");
        return 0;
    }
    mmDiskSize size{};
    if (mmGetDiskFreeSpace(path.c_str(), &size) != EN_OK) {
        VRX_ERR("get disk free space fail");
        return 1;
    }
    if (size.freeSize <= kDiskReserve) {
        VRX_ERR("the %s more than disk reserved space(1Mb)", path.c_str());
        return 1;
    }
    if (needed >= size.freeSize) {
        VRX_ERR("the %s is full", path.c_str());
        return 1;
    }
    return 0;
}

int AddMappingItem(const std::string &filePath, const std::string &hashName)
{
    if (filePath.empty()) {
        VRX_ERR("filePath is nullptr");
        return 5;
    }
    if (hashName.empty()) {
        VRX_ERR("hashValue is null");
        return 5;
    }
    std::string dir = GetFileDir(filePath);
    if (dir.empty()) {
        VRX_ERR("file path error");
        return 4;
    }
    int fd = OpenAppend(dir + "/mapping.csv");
    if (fd < 0) {
        VRX_ERR("the path of mapping.csv error");
        return 4;
    }
    int r = 0;
    std::string name;
    if (lseek(fd, 0, SEEK_END) < 0) {
        VRX_ERR("fd %d, set the current pos at the end of mapping.csv failed", fd);
        r = 1;
    } else if (GetFileName(filePath, name) != 0) {
        VRX_ERR("invalid filepath [ %s ]", filePath.c_str());
        r = 4;
    } else {
        std::string line = hashName + "," + name + "\n";
        r = WriteAll(fd, line.data(), static_cast<uint32_t>(line.size()));
    }
    close(fd);
    return r;
}

int WriteFile(const std::string &filePath, const void *data, uint32_t length, int64_t offset)
{
    if (filePath.empty()) {
        VRX_ERR("fileName is nullptr");
        return 5;
    }
    if (data == nullptr) {
        VRX_ERR("data is nullptr");
        return 5;
    }
    std::string path = filePath;
    int fd = OpenAppend(path);
    if (fd < 0 && errno == ENAMETOOLONG) {
        std::string dir = GetFileDir(path);
        if (dir.empty()) {
            VRX_ERR("file path error");
            return 4;
        }
        std::string hash = std::to_string(PathHash(path));
        if (AddMappingItem(path, hash) != 0) {
            VRX_ERR("add mapping item [ %s ] failed", hash.c_str());
        }
        std::string renamed = dir + "/" + hash;
        VRX_WARN("file name [ %s ] too long rename as [ %s ] and the mapping record in mapping.csv", path.c_str(),
                 renamed.c_str());
        fd = OpenAppend(renamed);
        if (fd < 0) {
            VRX_ERR("file path error");
            return 4;
        }
    } else if (fd < 0) {
        VRX_ERR("Open file %s failed , exception %s", path.c_str(), ErrText(errno).c_str());
        return 4;
    }
    if (offset != -1 && lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
        VRX_ERR("invalid param, fd %d, offset %ld", fd, static_cast<long>(offset));
        close(fd);
        return 1;
    }
    int r = WriteAll(fd, static_cast<const char *>(data), length);
    close(fd);
    return r;
}

} // namespace FileUtils
} // namespace Vrx
