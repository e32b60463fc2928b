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
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <sys/stat.h>
#include <sys/wait.h>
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

// Sends one listed entry. Apart from the scheduler's node files and the
// staged messages copies, the entry is opened once, without following a
// link at any level below its class directory, and must be a regular file;
// the private copy is made from that descriptor, in memory (`copy`, whose
// buffers serve the request's files in turn) or, for a large file, into an
// unnamed file of the request's directory, and sent from the copy, so what
// is sent is what was listed, whatever is put in its place meanwhile.
int TransferFile(CommHandle *handle, const std::string &type, const std::string &classDir, const std::string &path,
                 const std::string &remote, const std::string &requestDir, Vrx::FileCopy &copy)
{
    int mode = type == "event_sched" ? 0 : 1;
    int r;
    if (type != "event_sched" && type != "message") {
        int fd = OpenRegularBelow(classDir, remote);
        if (fd < 0) {
            SELF_LOG_WARN("skip %s, not a regular file, strerr=%s\n", path.c_str(), strerror(errno));
            return -1;
        }
        // A file already larger than a copy in memory goes to disk at once
        // (a sparse one is copied there as its data only).
        struct stat st;
        int loaded = fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_size) > kMemoryCopyMax
                         ? 2
                         : copy.Load(fd, kMemoryCopyMax);
        if (loaded == 0) {
            close(fd);
            r = VrxSendFileCopy(handle, kFileGetdMsgType, copy, remote.c_str());
            copy.Clear();
        } else {
            copy.Clear();
            int onDisk = loaded == 2 && lseek(fd, 0, SEEK_SET) == 0 ? CopyToPrivateFile(fd, requestDir) : -1;
            close(fd);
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
    Vrx::FileCopy copy;
    bool silent = false;
    for (const std::string &file : files) {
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
        int sent = TransferFile(handle, type, classDir, path, remote, requestDir, copy);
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
