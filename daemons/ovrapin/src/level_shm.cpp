// The level shared-memory block that the log clients read, and the notify
// file whose rewrite tells them to look again.
#include "ovrapin.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Creates a System V shared-memory segment, fills its fixed slots with the config path,
// attributes, module names and levels, and rewrites a notify file after new levels are stored.
// CreateLevelShm has to run first with vfid -1; until then, and after RemoveLevelShm, the publish
// functions return 0 without writing. Writes to the block go through WriteToShMem, which attaches
// and detaches around one copy. The state is held in plain globals without a lock.
bool g_created = false;
bool g_publish = false;  // only the physical device's daemon publishes
int g_shmId = -1;

// The slots lie end to end: 512 bytes of path, 512 of attributes, 2048 of names and 1024 of
// levels, ending at 4096.
constexpr size_t kOffPath = 0, kOffAttr = 512, kOffNames = 1024, kOffLevels = 3072;

int CreatShMem(mode_t mode)
{
    // IPC_EXCL makes the call fail if the key is still taken, instead of quietly returning a
    // segment with old size and contents.
    int id = shmget(static_cast<key_t>(kLevelShmKey), kShmSize, IPC_CREAT | IPC_EXCL | mode);
    if (id < 0) {
        SYS_LOG_ERROR("[ERROR] CreatShMem error, strerr=%s.try \"ipcs -m\" to check.\n\n", strerror(errno));
    }
    return id;
}

// Data longer than the slot is cut to the slot without an error, so callers check lengths
// beforehand where that matters.
int WriteToShMem(int id, const void *data, size_t len, size_t slot, size_t offset)
{
    if (id < 0 || data == nullptr || offset + slot > kShmSize) {
        SYS_LOG_ERROR("[input]shmId or value is error, shmId = %d\n \n", id);
        return -1;
    }
    void *p = shmat(id, nullptr, 0);
    if (p == reinterpret_cast<void *>(-1)) {
        SYS_LOG_ERROR("[ERROR] WriteToShMem shmat failed ,strerr=%s.\n\n", strerror(errno));
        return -1;
    }
    // The address from shmat stays in p, because shmdt accepts only that one and not the shifted
    // base.
    char *base = static_cast<char *>(p) + offset;
    size_t n = len < slot ? len : slot;
    // One bounded copy; the slot's tail is cleared so no old text remains.
    std::memcpy(base, data, n);
    if (n < slot) {
        std::memset(base + n, 0, slot - n);
    }
    if (shmdt(p) != 0) {
        SYS_LOG_ERROR("[ERROR] shmdt failed, strerr=%s.\n\n", strerror(errno));
        return -1;
    }
    return 0;
}

} // namespace

int CreateLevelShm(int vfid)
{
    if (vfid != -1) {
        g_publish = false;
        return 0;
    }
    // Size 0 without flags only looks up a leftover segment. Removing it frees the key for the new
    // one, while processes still attached keep the old memory until they detach.
    int old = shmget(static_cast<key_t>(kLevelShmKey), 0, 0);
    if (old >= 0 && shmctl(old, IPC_RMID, nullptr) != 0) {
        SYS_LOG_ERROR("[ERROR] ToolShmCtl failed, strerr=%s.\n\n", strerror(errno));
    }
    g_shmId = CreatShMem(ApplyPermissionRule(0640));
    if (g_shmId < 0) {
        SELF_LOG_ERROR("create shmem failed, strerr=%s.\n", strerror(errno));
        return -1;
    }
    g_created = true;
    g_publish = true;
    const char *path = GetConfigPath();
    size_t len = std::strlen(path);
    // Failures to store the path or the attributes are only logged; the segment stays in use and
    // the function still returns 0.
    if (len < 1 || len > 4112) {
        SYS_LOG_ERROR("[input] config Path length is invalid, length=%zu, max_length=%d.\n\n", len, 4112);
        SELF_LOG_ERROR("Set config path to share memory failed.\n");
    } else if (len > 511 || WriteToShMem(g_shmId, path, len, 512, kOffPath) != 0) {
        SYS_LOG_ERROR("WriteToShMem failed.\n\n");
        SELF_LOG_ERROR("Set config path to share memory failed.\n");
    }
    unsigned char attr[512] = {0};
    uint32_t a0 = 0x071C2A5B, a1 = 1, a2 = 0x4F0B73C1;
    std::memcpy(attr, &a0, 4);
    std::memcpy(attr + 4, &a1, 4);
    std::memcpy(attr + 508, &a2, 4);
    if (WriteToShMem(g_shmId, attr, sizeof(attr), 512, kOffAttr) != 0) {
        SELF_LOG_ERROR("Write level to shmem failed.\n");
        SELF_LOG_ERROR("Set global attr to share memory failed.\n");
    }
    return 0;
}

// Removes only a segment this process created, and switches publishing off so that later calls do
// not use a stale id.
void RemoveLevelShm()
{
    if (g_created && g_shmId >= 0) {
        shmctl(g_shmId, IPC_RMID, nullptr);
    }
    g_created = false;
    g_publish = false;
    g_shmId = -1;
}

int PublishModuleNames()
{
    if (!g_publish) {
        return 0;
    }
    char names[2049] = {0};
    size_t used = 0;
    for (int i = 0; i < kModuleCount; ++i) {
        int n = std::snprintf(names + used, sizeof(names) - used, "%s;", GetModuleName(i));
        // snprintf returns the length it wanted, so a cut name shows up here too. With 2040 bytes
        // used, a name of 8 plus its semicolon would reach 2049 and is refused. Nothing has been
        // copied to the block by then, so its earlier names remain.
        if (n < 0 || used + static_cast<size_t>(n) > 2048) {
            SELF_LOG_ERROR("Write module arr to shmem failed, module str length exceed the limit.\n");
            return -1;
        }
        used += static_cast<size_t>(n);
    }
    int r = WriteToShMem(g_shmId, names, used, 2048, kOffNames);
    if (r != 0) {
        SELF_LOG_ERROR("Write module arr to shmem failed, res=%d.\n", r);
        return -1;
    }
    return 0;
}

int BuildShmLevelText(char *out, size_t size)
{
    if (out == nullptr || size < 2 + kModuleCount + 1) {
        return -1;
    }
    // The high half of the byte is level + 1, or 6 for levels above 4: level 3 gives 0x40 and,
    // with the low bits 2, a module byte of 0x42. The low bits are never all zero, so no level
    // byte can be mistaken for the terminator.
    auto hi = [](int level) { return static_cast<unsigned>(level > 4 ? 6 : level + 1) << 4; };
    int g = GetGlobalLevel(0);
    out[0] = static_cast<char>(hi(g) | (IsEventEnabled() ? 8u : 4u));
    out[1] = static_cast<char>(hi(g) | 2u);
    for (int i = 0; i < kModuleCount; ++i) {
        out[2 + i] = static_cast<char>(hi(GetModuleLevel(i, 0)) | 2u);
    }
    out[2 + kModuleCount] = '\0';
    return 2 + kModuleCount;
}

// Order matters: the levels are in the block before the notify file is touched, so a client woken
// by the file reads the new values.
int PublishLevels()
{
    if (!g_publish) {
        return 0;
    }
    char text[1024];
    int n = BuildShmLevelText(text, sizeof(text));
    if (n < 0) {
        SELF_LOG_ERROR("construct level str failed, log_err=%d.\n", 7);
        return -1;
    }
    if (WriteToShMem(g_shmId, text, static_cast<size_t>(n) + 1, 1024, kOffLevels) != 0) {
        SELF_LOG_ERROR("Write level to shmem failed.\n");
        return -1;
    }
    char path[97];
    if (std::snprintf(path, sizeof(path), "%s/%s", GetWorkSpacePath(), "level_notify") >= static_cast<int>(sizeof(path))) {
        SELF_LOG_ERROR("copy failed, res=%d, strerr=%s.\n", -1, strerror(ENAMETOOLONG));
        return -1;
    }
    // Anyone who can write the workspace could plant something at this name:
    // a link is not followed, and O_NONBLOCK keeps a FIFO (or a device) from
    // blocking the level thread in open; only a regular file is written.
    int fd = open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0770);
    if (fd < 0) {
        SELF_LOG_ERROR("open notify file failed, strerr=%s, file=%s.\n", strerror(errno), path);
        return -1;
    }
    // Checks the descriptor already open, so the file tested is the very one written.
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        SELF_LOG_ERROR("open notify file failed, strerr=%s, file=%s.\n", "not a regular file", path);
        close(fd);
        return -1;
    }
    // The mode given to open counts only at creation and is cut by the umask; this sets it on an
    // existing file as well.
    if (fchmod(fd, ApplyPermissionRule(0640)) != 0) {
        SELF_LOG_ERROR("chmod %s failed , strerr=%s.\n", path, strerror(errno));
    }
    // Writing the same 12 bytes at offset 0 keeps the file from growing; the write itself is the
    // signal.
    ssize_t w = pwrite(fd, "level_notify", 12, 0);
    close(fd);
    if (w != 12) {
        SELF_LOG_ERROR("write notify file failed, res=%d, strerr=%s, file=%s.\n", static_cast<int>(w),
                       strerror(errno), path);
        return -1;
    }
    return 0;
}
