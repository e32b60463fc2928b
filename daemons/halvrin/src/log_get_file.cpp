// Log file retrieval (component type 6): lists one class of device logs,
// sends each file to the host under its name relative to the class
// directory, then the end marker. Files are sent from private copies made
// in a fresh directory of the daemon's own staging area, so nothing a
// requester or another program placed can redirect a copy.
#include "halvrin.h"

#include "vrx/vrx_api.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <vector>
#include <mutex>
#include <memory>
#include <sys/stat.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace {

constexpr uint32_t kFileGetdMsgType = 14;
const char kEndMarker[] = "game_over";
const char kContainerRefusal[] = "MESSAGE_CONTAINER_NO_SUPPORT";
const char kServiceHome[] = "/home/KtoLumUser/ide_daemon/";
const char kStagingFixed[] = "/var/lib/halvrin/staging";
const char kServiceAccount[] = "KtoLumUser:KtoLumUser";

const std::map<std::string, std::string> &DirectoryMap()
{
    static const std::map<std::string, std::string> m{
        {"bbox", "/var/log/npu/qlom_logs/"},
        {"event_sched", "/sys/devices/virtual/devdrv_manager/pellary_manager/node/"},
        {"message", "/var/log/"},
        {"slog", "/var/log/npu/slog/"},
        {"stackcore", "/var/log/npu/coredump/"},
    };
    return m;
}

struct ScriptRow {
    const char *type;
    const char *subDir;
    const char *script;
    unsigned timeoutMs;
};
const ScriptRow kScripts[] = {
    {"dvpp", "module_info", "/var/dvpp_proc_collect.sh", 10000},
    {"hal", "module_info", "/var/hal_proc_collect.sh", 12000},
    {"tee", "module_info", "/var/tee_log_collect.sh", 12000},
};

const ScriptRow *ScriptOf(const std::string &type)
{
    for (const ScriptRow &r : kScripts) {
        if (type == r.type) {
            return &r;
        }
    }
    return nullptr;
}

std::mutex g_slotMutex;
int g_slotCounter = 0;
std::map<int, uint32_t> g_slotMap;

int GetMessageSlot(uint32_t pid)
{
    std::lock_guard<std::mutex> lock(g_slotMutex);
    for (const auto &kv : g_slotMap) {
        if (kv.second == pid) {
            return kv.first;
        }
    }
    return 32;
}

bool Succeeded(const std::vector<std::string> &argv)
{
    int status = 0;
    return VrxCreateProcess(argv, &status) == 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The daemon's staging directory: created when missing, and used only when
// it is a real directory of this process's user (not a link), mode 0700.
bool StagingDir(std::string &dir)
{
    dir = HalvrinPath(kStagingFixed);
    if (CreateLogDirRecursive(dir.c_str()) != 0 && !IsDir(dir)) {
        SELF_LOG_ERROR("create staging directory %s failed\n", dir.c_str());
        return false;
    }
    struct stat st;
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
        SELF_LOG_ERROR("staging directory %s is not a directory of this daemon\n", dir.c_str());
        return false;
    }
    if ((st.st_mode & 077) != 0 && chmod(dir.c_str(), 0700) != 0) {
        SELF_LOG_ERROR("restrict staging directory %s failed\n", dir.c_str());
        return false;
    }
    return true;
}

// One request's private directory below the staging directory.
bool MakeRequestDir(std::string &out)
{
    std::string dir;
    if (!StagingDir(dir)) {
        return false;
    }
    std::string tmpl = dir + "/req.XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) {
        SELF_LOG_ERROR("create request directory failed, strerr=%s\n", strerror(errno));
        return false;
    }
    out = buf.data();
    return true;
}

bool RunCollectScripts(const std::string &type, uint32_t pid)
{
    for (const ScriptRow &r : kScripts) {
        if (type != r.type) {
            continue;
        }
        std::string script = HalvrinPath(r.script);
        if (!PathExists(script)) {
            SELF_LOG_INFO("Executable %s script %s is not exist\n", r.type, script.c_str());
            continue;
        }
        SELF_LOG_INFO("Popen %s script: %s\n", r.type, script.c_str());
        // The scripts are programs outside this system: only whether they
        // could be run matters here.
        if (VrxCreateProcess({"sudo", script, std::to_string(pid)}) != 0) {
            SELF_LOG_ERROR("VrxCreateProcess script failed\n");
            return false;
        }
    }
    return true;
}

bool ScriptDirOf(const std::string &type, uint32_t pid, std::string &dir)
{
    const ScriptRow *r = ScriptOf(type);
    if (r == nullptr) {
        return false;
    }
    dir = HalvrinPath(std::string(kServiceHome) + r->subDir + "/" + std::to_string(pid));
    return true;
}

int GetFileList(const std::string &type, uint32_t pid, std::vector<std::string> &list, std::string &classDir)
{
    if (type.empty()) {
        SELF_LOG_ERROR("logType is empty\n");
        return -1;
    }
    std::string prefix;
    int depth = 6;
    if (ScriptOf(type) != nullptr) {
        ScriptDirOf(type, pid, classDir);
        if (!RunCollectScripts(type, pid)) {
            return -1;
        }
        if (!IsRwxDir(classDir)) {
            return 0;
        }
        classDir += "/";
    } else {
        auto it = DirectoryMap().find(type);
        if (it == DirectoryMap().end()) {
            SELF_LOG_ERROR("Invalid log type, %s\n", type.c_str());
            return -1;
        }
        classDir = HalvrinPath(it->second);
        if (type == "message") {
            prefix = "messages";
            depth = 0;
        }
    }
    if (!ListFiles(classDir, list, prefix, depth)) {
        SELF_LOG_ERROR("get file list failed.\n");
        return -1;
    }
    return 0;
}

// Stages a messages file (readable by root only) in the request's directory
// through sudo and hands it to the service account.
int CopyMessageFile(std::string &path, uint32_t pid, const std::string &requestDir)
{
    std::string name;
    if (GetFileName(path, name) != 0) {
        SELF_LOG_ERROR("get file name failed\n");
        return -1;
    }
    std::string dir = requestDir + "/message/" + std::to_string(GetMessageSlot(pid)) + "/";
    std::string target = dir + name;
    std::vector<std::string> mk{"mkdir", "-p", "--", dir};
    std::vector<std::string> cp{"sudo", "cp", "-r", "-P", "-n", "--", path, dir};
    std::vector<std::string> own{"sudo", "chown", "-R", "-P", "-f", kServiceAccount, target};
    for (const auto *argv : {&mk, &cp}) {
        if (!Succeeded(*argv)) {
            SELF_LOG_ERROR("VrxCreateProcess copy failed, %s\n", CommandText(*argv).c_str());
            return -1;
        }
    }
    if (!Succeeded(own)) {
        SELF_LOG_ERROR("VrxCreateProcess chown failed, %s\n", CommandText(own).c_str());
        return -1;
    }
    struct stat st;
    if (lstat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        SELF_LOG_ERROR("copy message file failed, %s\n", target.c_str());
        return -1;
    }
    path = target;
    return 0;
}

// Files up to this size are copied into memory for their transfer; larger
// ones into an unnamed file of the request's directory.
constexpr uint64_t kMemoryCopyMax = 16u << 20;

// The private copy of one listed entry of a class directory, made ahead of
// its turn: the entry opened once, without following a link at any level
// below the directory, and, when it is no larger than a copy in memory,
// read into `copy`.
struct Staged {
    Staged() = default;
    Staged(const Staged &) = delete;
    Staged &operator=(const Staged &) = delete;
    ~Staged() { Reset(); }
    void Reset()
    {
        if (fd >= 0) {
            close(fd);
        }
        fd = -1;
        loaded = -1;
        openError = 0;
        done = false;
    }
    bool done = false;
    int fd = -1;       // the entry while it is needed (a large one, a failed read)
    int loaded = -1;   // -1 not a regular file, 0 in the copy, 1 read failed, 2 too large for it
    int openError = 0;
};

void Stage(const std::string &classDir, const std::string &remote, Vrx::FileCopy &copy, Staged &st)
{
    st.Reset();
    st.done = true;
    st.fd = OpenRegularBelow(classDir, remote);
    if (st.fd < 0) {
        st.openError = errno;
        return;
    }
    // A file already larger than a copy in memory goes to disk at once
    // (a sparse one is copied there as its data only).
    struct stat sb;
    st.loaded = fstat(st.fd, &sb) == 0 && static_cast<uint64_t>(sb.st_size) > kMemoryCopyMax
                    ? 2
                    : copy.Load(st.fd, kMemoryCopyMax);
    if (st.loaded == 0) {
        close(st.fd);
        st.fd = -1;
    }
}

// Copies in memory kept between requests: making a copy's pages costs more
// than filling them. A copy goes back only after a request whose host has
// read every byte sent on its session, so none of its pages is still on
// the way to a host when the next request fills it.
constexpr size_t kIdleCopies = 2;
std::mutex g_copyMutex;
std::vector<std::unique_ptr<Vrx::FileCopy>> g_idleCopies;

std::unique_ptr<Vrx::FileCopy> TakeCopy()
{
    std::lock_guard<std::mutex> lock(g_copyMutex);
    if (g_idleCopies.empty()) {
        return std::make_unique<Vrx::FileCopy>();
    }
    std::unique_ptr<Vrx::FileCopy> c = std::move(g_idleCopies.back());
    g_idleCopies.pop_back();
    return c;
}

void GiveBackCopy(std::unique_ptr<Vrx::FileCopy> c)
{
    std::lock_guard<std::mutex> lock(g_copyMutex);
    if (g_idleCopies.size() < kIdleCopies) {
        g_idleCopies.push_back(std::move(c));
    }
}

// Whether a type's entries are copied from their class directory (not the
// scheduler's node files nor the staged messages copies).
bool CopiedFromClassDir(const std::string &type)
{
    return type != "event_sched" && type != "message";
}

// Sends one listed entry. Apart from the scheduler's node files and the
// staged messages copies, the entry's private copy (`staged`, made now if
// it was not made ahead) is in memory (`copy`) or, for a large file, in an
// unnamed file of the request's directory, and sent from the copy, so what
// is sent is what was listed, whatever is put in its place meanwhile.
// `meanwhile` runs while the host's answer to a copy in memory is awaited.
int TransferFile(CommHandle *handle, const std::string &type, const std::string &classDir, const std::string &path,
                 const std::string &remote, const std::string &requestDir, Vrx::FileCopy &copy, Staged &staged,
                 const std::function<void()> &meanwhile)
{
    int mode = type == "event_sched" ? 0 : 1;
    int r;
    if (CopiedFromClassDir(type)) {
        if (!staged.done) {
            Stage(classDir, remote, copy, staged);
        }
        if (staged.loaded < 0) {
            SELF_LOG_WARN("skip %s, not a regular file, strerr=%s\n", path.c_str(), strerror(staged.openError));
            staged.Reset();
            return -1;
        }
        if (staged.loaded == 0) {
            staged.Reset();
            r = VrxSendFileCopy(handle, kFileGetdMsgType, copy, remote.c_str(), meanwhile);
            copy.Clear();
        } else {
            copy.Clear();
            int onDisk = staged.loaded == 2 && lseek(staged.fd, 0, SEEK_SET) == 0
                             ? CopyToPrivateFile(staged.fd, requestDir)
                             : -1;
            staged.Reset();
            if (onDisk < 0) {
                SELF_LOG_ERROR("copy target file to tmp file failed, %s\n", path.c_str());
                return -1;
            }
            r = VrxSendPrivateFile(handle, kFileGetdMsgType, onDisk, remote.c_str());
            close(onDisk);
        }
    } else {
        r = VrxSendFile(handle, kFileGetdMsgType, path.c_str(), remote.c_str(), mode);
        if (type == "message") {
            unlink(path.c_str());
        }
    }
    if (r != 0) {
        SELF_LOG_ERROR("  Send file name or file content failed, path is %s\n", path.c_str());
        return r == kVrxSendPeerSilent ? kVrxSendPeerSilent : -1;
    }
    return 0;
}

// Runs `work` on a thread of its own, joined at the latest when it goes.
class AheadCopy {
public:
    explicit AheadCopy(const std::function<void()> &work)
    {
        if (!work) {
            return;
        }
        try {
            thread_ = std::thread(work);
        } catch (const std::system_error &) {
            SELF_LOG_WARN("no thread for the next copy, it is made after this file's messages\n");
        }
    }
    AheadCopy(const AheadCopy &) = delete;
    AheadCopy &operator=(const AheadCopy &) = delete;
    ~AheadCopy() { Join(); }
    bool Started() const { return thread_.joinable(); }
    void Join()
    {
        if (thread_.joinable()) {
            thread_.join();
        }
    }

private:
    std::thread thread_;
};

} // namespace

bool IsMessageFileKept(const std::string &path)
{
    std::string name;
    GetFileName(path, name);
    size_t dot = name.rfind('.');
    if (dot == std::string::npos) {
        return true;
    }
    std::string aging = name.substr(dot + 1);
    if (aging.empty() || aging.find_first_not_of("0123456789") != std::string::npos) {
        SELF_LOG_ERROR("agingNumStr is not a number, %s, skip\n", path.c_str());
        return false;
    }
    errno = 0;
    char *end = nullptr;
    long v = std::strtol(aging.c_str(), &end, 10);
    if (errno != 0 || v > INT32_MAX) {
        SELF_LOG_ERROR("message file name %s is invalid, %s, skip\n", path.c_str(), strerror(ERANGE));
        return false;
    }
    if (v > 99) {
        SELF_LOG_WARN("exceed messages max num, %d, skip\n", static_cast<int>(v));
        return false;
    }
    return true;
}

void ResetRetrievalStaging()
{
    std::string dir;
    if (!StagingDir(dir)) {
        return;
    }
    for (const std::string &name : [&] {
             std::vector<std::string> names;
             if (DIR *d = opendir(dir.c_str())) {
                 while (struct dirent *e = readdir(d)) {
                     if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
                         names.push_back(e->d_name);
                     }
                 }
                 closedir(d);
             }
             return names;
         }()) {
        std::string p = dir + "/" + name;
        struct stat st;
        if (lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            RemoveDirRecursive(p, 0);
        } else {
            unlink(p.c_str());
        }
    }
}

int LogGetFileProcess(CommHandle *handle, const Vrx::MsgProto *msg, uint32_t length)
{
    if (handle == nullptr || msg == nullptr || length < kVrxMsgHeadLen) {
        return -1;
    }
    if (msg->kind != kVrxMsgData) {
        SELF_LOG_ERROR("reveice non data message\n");
        return 0;
    }
    int env = 0;
    if (LogGetSessionRunEnv(handle, &env) != 0) {
        SELF_LOG_ERROR("Get run env failed, %d.\n", -1);
        return -1;
    }
    int vfId = 0;
    if (LogGetSessionVfId(handle, &vfId) != 0) {
        SELF_LOG_ERROR("Get vfid failed, %d.\n", -1);
        return -1;
    }
    // A virtual function's host shares the device with others: the device's
    // logs are theirs too, so it is refused like a container.
    if ((env != 1 && env != 3) || vfId != 0) {
        SELF_LOG_WARN("Prohibit container get device file, runEnv=%d.\n", env);
        VrxSendMsgByType(handle, kFileGetdMsgType, kContainerRefusal, sizeof(kContainerRefusal));
        return 0;
    }
    uint32_t payload = length - kVrxMsgHeadLen;
    std::string type(msg->data, strnlen(msg->data, payload));
    int pidValue = 0;
    if (LogGetSessionPid(handle, &pidValue) != 0) {
        SELF_LOG_ERROR("get pid failed, %d\n", -1);
        return -1;
    }
    uint32_t pid = static_cast<uint32_t>(pidValue);
    if (type == "message") {
        std::lock_guard<std::mutex> lock(g_slotMutex);
        g_slotCounter = (g_slotCounter + 1) % 16;
        g_slotMap[g_slotCounter + 16] = pid;
    }
    std::vector<std::string> files;
    std::string classDir;
    if (GetFileList(type, pid, files, classDir) != 0) {
        return -1;
    }
    std::string requestDir;
    if (!files.empty() && type != "event_sched" && !MakeRequestDir(requestDir)) {
        return -1;
    }
    // Two copies in memory: while the host reads one file and answers it,
    // the next entry's copy is made in the other.
    std::unique_ptr<Vrx::FileCopy> copies[2] = {TakeCopy(), TakeCopy()};
    Staged staged[2];
    size_t turn = 0;
    bool silent = false;
    for (size_t i = 0; i < files.size(); ++i) {
        const std::string &file = files[i];
        if (type == "message" && !IsMessageFileKept(file)) {
            continue;
        }
        if (type == "event_sched" && !IsReadable(file)) {
            continue;
        }
        std::string remote = file.substr(classDir.size());
        std::string path = file;
        if (type == "message" && CopyMessageFile(path, pid, requestDir) != 0) {
            SELF_LOG_ERROR("preprocess message file failed, %s\n", file.c_str());
            continue;
        }
        Vrx::FileCopy &next = *copies[1 - turn];
        Staged &nextStaged = staged[1 - turn];
        std::function<void()> ahead;
        if (CopiedFromClassDir(type) && i + 1 < files.size()) {
            ahead = [&, i] { Stage(classDir, files[i + 1].substr(classDir.size()), next, nextStaged); };
        }
        // The next entry's copy is made on a thread of its own while this one
        // goes out (the other copy is free: the host answered its file
        // before this one started); without a thread, once this one's
        // messages are out.
        AheadCopy aheadCopy(ahead);
        int sent = TransferFile(handle, type, classDir, path, remote, requestDir, *copies[turn], staged[turn],
                                aheadCopy.Started() ? nullptr : ahead);
        aheadCopy.Join();
        turn = 1 - turn;
        if (sent != 0) {
            SELF_LOG_WARN("Transfer file failed, %s\n", file.c_str());
        }
        if (sent == kVrxSendPeerSilent) {
            // The host took no more or did not answer in time: nothing more
            // can go on this session, and its slot is given back now.
            SELF_LOG_ERROR("host %u stopped answering, request for %s ended\n", pid, type.c_str());
            silent = true;
            break;
        }
    }
    if (!requestDir.empty() && RemoveDirRecursive(requestDir, 0) != 0) {
        SELF_LOG_ERROR("remove dir %s failed\n", requestDir.c_str());
    }
    std::string scriptDir;
    if (ScriptDirOf(type, pid, scriptDir) && PathExists(scriptDir) && RemoveDirRecursive(scriptDir, 0) != 0) {
        SELF_LOG_ERROR("remove dir %s failed\n", scriptDir.c_str());
    }
    if (silent) {
        return -1;
    }
    int unread = -1;
    if (VrxGetAttrByCommHandle(handle, HDC_ATTR_UNREAD, &unread) == 0 && unread == 0) {
        for (std::unique_ptr<Vrx::FileCopy> &c : copies) {
            GiveBackCopy(std::move(c));
        }
    }
    int r = VrxSendMsgByType(handle, kFileGetdMsgType, kEndMarker, sizeof(kEndMarker));
    if (r != 0) {
        SELF_LOG_ERROR("send end msg failed\n");
        return -1;
    }
    SELF_LOG_INFO("transfer %s file finished\n", type.c_str());
    return r;
}

namespace Vrx {

int LogGetFile::Init()
{
    std::lock_guard<std::mutex> lock(g_slotMutex);
    g_slotCounter = 0;
    return 0;
}

int LogGetFile::Process(CommHandle *handle, const std::shared_ptr<MsgProto> &request)
{
    if (!request) {
        return -1;
    }
    return LogGetFileProcess(handle, request.get(), request->sliceLen + kVrxMsgHeadLen);
}

} // namespace Vrx

int FileDumpComponentInit()
{
    ResetRetrievalStaging();
    std::unique_ptr<Vrx::VrxComponent> c(new (std::nothrow) Vrx::LogGetFile());
    if (!c) {
        SELF_LOG_ERROR("init component error\n");
        return -1;
    }
    if (VrxRegisterComponentFunc(kHalvrinServerType, c) != 0) {
        SELF_LOG_ERROR("register component func error\n");
        return -1;
    }
    return 0;
}

void FileDumpComponentUninit() {}
