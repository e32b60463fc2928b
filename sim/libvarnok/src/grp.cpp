// Shared-pool groups as directories of the state tree.
#include "varnok/grp.h"
#include "varnok_internal.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

// halGrpCreate writes the structure to disk byte for byte, so its size is also the size of the
// group's cfg file.
static_assert(sizeof(GroupCfg) == 136, "the creation record is 136 bytes");

namespace {

std::mutex g_mu;

// A group name is one path component of the state tree.
bool ValidName(const char *name)
{
    if (name == nullptr) {
        return false;
    }
    // Looking one byte beyond the limit tells a name of exactly the maximum length from a longer
    // one without searching further for its end. The string functions below run only once a
    // terminator is known to lie within that range.
    size_t n = strnlen(name, VARNOK_GRP_NAME_MAX + 1);
    return n > 0 && n <= VARNOK_GRP_NAME_MAX && std::strchr(name, '/') == nullptr && std::strcmp(name, ".") != 0 &&
           std::strcmp(name, "..") != 0;
}

// The name goes into the path unchanged, so callers pass it through ValidName first.
std::string GroupDir(const char *name) { return varnok::StatePath("grp/") + name; }

// A write may take only part of the data, so the rest is sent again from where it stopped; a
// signal before any byte went out just repeats the call.
bool WriteAll(int fd, const void *data, size_t len)
{
    const char *p = static_cast<const char *>(data);
    while (len > 0) {
        ssize_t n = write(fd, p, len);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

// The decimal code in a test-control file, 0 when it is absent.
int FailCode(const std::string &path)
{
    int code = 0;
    if (std::FILE *f = std::fopen(path.c_str(), "re")) {
        // Text that is not a number counts as no failure, the same as a 0 or a missing file.
        if (std::fscanf(f, "%d", &code) != 1) {
            code = 0;
        }
        std::fclose(f);
    }
    return code;
}

int AppendLine(const std::string &path, const std::string &line)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0640);
    if (fd < 0) {
        return VARNOK_GRP_EIO;
    }
    bool ok = WriteAll(fd, line.data(), line.size());
    close(fd);
    return ok ? 0 : VARNOK_GRP_EIO;
}

} // namespace

extern "C" int halGrpCreate(const char *name, const struct GroupCfg *cfg)
{
    if (!ValidName(name) || cfg == nullptr) {
        return VARNOK_GRP_EINVAL;
    }
    std::lock_guard<std::mutex> lock(g_mu);
    if (!varnok::MakeDirs(varnok::StatePath("grp"))) {
        return VARNOK_GRP_EIO;
    }
    std::string dir = GroupDir(name);
    // The mkdir is both the test for an existing group and its creation, so when two processes
    // create the same name, one succeeds and the other gets VARNOK_GRP_EXIST.
    if (mkdir(dir.c_str(), 0750) != 0) {
        return errno == EEXIST ? VARNOK_GRP_EXIST : VARNOK_GRP_EIO;
    }
    int fd = open((dir + "/cfg").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0640);
    if (fd < 0) {
        return VARNOK_GRP_EIO;
    }
    bool ok = WriteAll(fd, cfg, sizeof(*cfg));
    close(fd);
    return ok ? 0 : VARNOK_GRP_EIO;
}

// One operation on an existing group: its failure injection (file fail),
// else line appended to the group's file log.
static int GroupOp(const char *name, const char *fail, const char *log, const std::string &line)
{
    std::lock_guard<std::mutex> lock(g_mu);
    std::string dir = GroupDir(name);
    struct stat st;
    // With lstat a symbolic link under the group's name is not followed and does not count as a
    // group.
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return VARNOK_GRP_ENOENT;
    }
    // A configured code returns before the append, so a failed operation leaves no line. The file
    // is only read, so the failure repeats until the file changes.
    if (int code = FailCode(dir + "/" + fail)) {
        return code;
    }
    return AppendLine(dir + "/" + log, line);
}

extern "C" int halGrpAddProc(const char *name, pid_t pid, uint32_t permission)
{
    if (!ValidName(name) || pid <= 0) {
        return VARNOK_GRP_EINVAL;
    }
    return GroupOp(name, "fail_add", "members", std::to_string(pid) + " " + std::to_string(permission) + "\n");
}

extern "C" int halGrpAttach(const char *name, int timeoutMs)
{
    if (!ValidName(name)) {
        return VARNOK_GRP_EINVAL;
    }
    // Nothing waits here: the time-out is only recorded beside the caller's pid, so pid 120 with
    // 500 ms adds "120 500".
    return GroupOp(name, "fail_attach", "attached", std::to_string(getpid()) + " " + std::to_string(timeoutMs) + "\n");
}

extern "C" int halBuffInit(const struct BuffCfg *cfg)
{
    if (cfg == nullptr) {
        return VARNOK_GRP_EINVAL;
    }
    std::lock_guard<std::mutex> lock(g_mu);
    std::string dir = varnok::StatePath("buff");
    varnok::MakeDirs(dir);
    bool zero = true;
    // The contents are reduced to one fact for the journal: a single non-zero byte turns "zero"
    // into "set".
    for (unsigned char b : cfg->bytes) {
        zero = zero && b == 0;
    }
    // Unlike in GroupOp, the code does not stop the journal line: pid 120 with an all-zero
    // configuration and code 5 gives "120 zero -> 5".
    int code = FailCode(dir + "/result");
    AppendLine(dir + "/journal", std::to_string(getpid()) + (zero ? " zero" : " set") + " -> " +
                                     std::to_string(code) + "\n");
    return code;
}
