// cgroup v1 tasks files and CPU quotas.
#include "cgroup_mgr.h"
#include "felkirn_log.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>
#include <vector>

namespace Felkirn {
namespace {

constexpr const char *kCgroupRoot = "/sys/fs/cgroup/";
constexpr size_t kCfgLineBuf = 512;
constexpr int32_t kMinQuota = 1000;

std::string CgroupPath(const std::string &rel) { return RootPath(std::string(kCgroupRoot) + rel); }

// A group or hierarchy name usable in a path under the cgroup root.
bool UsableName(const std::string &name) { return !name.empty() && name.find("..") == std::string::npos; }

bool Exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

} // namespace

CgroupMgr &CgroupMgr::GetInstance()
{
    static CgroupMgr instance;
    return instance;
}

void CgroupMgr::ReadCfg() { ReadCfg(kEnvCfgPath); }

void CgroupMgr::ReadCfg(const std::string &systemPath)
{
    std::string path = RootPath(systemPath);
    if (access(path.c_str(), R_OK) != 0) {
        FelkirnLog(LOG_LVL_ERR, "FELKIRN: CgroupMgr ReadCfg, access %s fail, errno=%d", systemPath.c_str(), errno);
        isCfgOk_ = false;
        return;
    }
    std::ifstream in(path);
    char buf[kCfgLineBuf];
    while (in.good() && isCfgOk_) {
        std::memset(buf, 0, sizeof(buf));
        // A longer line fails the stream after its first 511 characters,
        // which are still handled; reading ends there.
        in.getline(buf, sizeof(buf));
        std::string line(buf);
        if (!IsValidCfgLine(line)) {
            continue;
        }
        size_t eq = line.find('=');
        HandleCfgItem(line.substr(0, eq), line.substr(eq + 1));
    }
    CheckBlkIoSupport();
    DumpCfg();
}

bool CgroupMgr::IsValidCfgLine(const std::string &line)
{
    static const std::unordered_set<char> kPunct = {'"', '\'', ':', '=', ';', '_', '/'};
    size_t eq = line.find('=');
    if (eq == std::string::npos || eq == 0 || line.back() == '=') {
        return false;
    }
    for (char c : line) {
        bool ok = std::isalpha(static_cast<unsigned char>(c)) || (c >= '0' && c <= '9') || kPunct.count(c) != 0;
        if (!ok) {
            return false;
        }
    }
    return true;
}

std::string CgroupMgr::StripQuotes(const std::string &text)
{
    if (text.size() >= 2 && ((text.front() == '"' && text.back() == '"') ||
                             (text.front() == '\'' && text.back() == '\''))) {
        return text.substr(1, text.size() - 2);
    }
    return text;
}

void CgroupMgr::HandleCfgItem(const std::string &key, const std::string &value)
{
    if (key == "HOST_CPU_SWITCH") {
        hostCpuSwitch_ = StripQuotes(value) != "0";
    } else if (key == "HOST_BLKIO_SWITCH" || key == "HOST_BLKIO_WRITE_BPS_SET" || key == "HOST_BLKIO_READ_BPS_SET") {
        // Read by other software from the same file.
    } else {
        ParsePolicyValue(key, value);
    }
}

void CgroupMgr::ParsePolicyValue(const std::string &policy, const std::string &value)
{
    std::string v = StripQuotes(value);
    std::string group;
    std::string token;
    for (char c : v) {
        if (c == ':') {
            group = token;
            token.clear();
        } else if (c == ';') {
            if (!AddGroupCfg(policy, group, token)) {
                isCfgOk_ = false;
                return;
            }
            token.clear();
        } else {
            token += c;
        }
    }
    if (!group.empty() && !AddGroupCfg(policy, group, token)) {
        isCfgOk_ = false;
    }
}

bool CgroupMgr::AddGroupCfg(const std::string &policy, const std::string &group, const std::string &share)
{
    if (group.empty() || share.empty()) {
        FelkirnLog(LOG_LVL_ERR, "FELKIRN: CgroupMgr cgroup set(%s) config invalid, groupName(%s) or value(%s) is empty",
                   policy.c_str(), group.c_str(), share.c_str());
        return false;
    }
    int32_t &entry = policies_[policy][group];
    errno = 0;
    char *end = nullptr;
    long long v = std::strtoll(share.c_str(), &end, 10);
    if (end == share.c_str() || errno == ERANGE || v < INT32_MIN || v > INT32_MAX) {
        FelkirnLog(LOG_LVL_ERR, "FELKIRN: CgroupMgr cgroup set(%s) config invalid, groupName=%s, value=%s",
                   policy.c_str(), group.c_str(), share.c_str());
        return false;
    }
    entry = static_cast<int32_t>(v);
    return true;
}

void CgroupMgr::CheckBlkIoSupport()
{
    if (!Exists(CgroupPath("blkio/"))) {
        blkIoSwitch_ = false;
        return;
    }
    blkIoSwitch_ = true;
    std::ifstream in(RootPath("/proc/cmdline"));
    std::string line;
    while (std::getline(in, line)) {
        if (line.find("cgroup1_writeback") != std::string::npos) {
            bufferIoSwitch_ = true;
        }
    }
}

void CgroupMgr::DumpCfg()
{
    FelkirnLog(LOG_LVL_INFO, "FELKIRN: CgroupMgr CPU_NUM=%d, hostCpuSwitch=%d, BlkIoSwitch=%d, BufferIoSwitch=%d, isCfgOk=%d",
               CpuNum(), hostCpuSwitch_ ? 1 : 0, blkIoSwitch_ ? 1 : 0, bufferIoSwitch_ ? 1 : 0, isCfgOk_ ? 1 : 0);
    for (const auto &[name, groups] : policies_) {
        std::string text = "policy " + name + "=";
        for (const auto &[group, share] : groups) {
            text += group + ":" + std::to_string(share) + ";";
        }
        FelkirnLog(LOG_LVL_INFO, "FELKIRN: CgroupMgr cfg: %s", text.c_str());
    }
}

std::vector<std::string> CgroupMgr::TasksFiles(const CgroupTaskInfo &info) const
{
    std::vector<std::string> files;
    auto add = [&files](const std::string &hierarchy, const std::string &group) {
        if (UsableName(hierarchy) && UsableName(group)) {
            files.push_back(CgroupPath(hierarchy + "/" + group + "/tasks"));
        }
    };
    add("cpuset", info.cpusetGroup);
    add("cpu", info.cpuGroup);
    add("memory", info.cpuGroup);
    for (const auto &[hierarchy, group] : info.extraGroups) {
        add(hierarchy, group);
    }
    if (blkIoSwitch_) {
        add("blkio", info.blkioGroup);
        if (bufferIoSwitch_ && UsableName(info.blkioGroup)) {
            add("memory", info.blkioGroup + "_MEMORY");
        }
    }
    return files;
}

bool CgroupMgr::AddProcessToCgroups(const CgroupTaskInfo &info, std::string &err)
{
    bool ok = true;
    for (const std::string &f : TasksFiles(info)) {
        ok = AddToGroup(info, f, err) && ok;
    }
    return ok;
}

bool CgroupMgr::AddToGroup(const CgroupTaskInfo &info, const std::string &tasksPath, std::string &err)
{
    ChildText text;
    bool ok = WritePidToTasks(info.pid, tasksPath.c_str(), text);
    err += text.Str();
    return ok;
}

bool CgroupMgr::WritePidToTasks(int32_t pid, const char *tasksPath, ChildText &err)
{
    if (access(tasksPath, F_OK) != 0) {
        err.Append("add to group failed, cgroup path=");
        err.Append(tasksPath);
        err.Append(" is not existed;");
        return false;
    }
    int fd = open(tasksPath, O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) {
        int e = errno;
        err.Append("add to group failed, open ");
        err.Append(tasksPath);
        err.AppendErrno(" errno=", e);
        return false;
    }
    ChildText line;
    line.AppendInt(pid);
    line.Append("\n");
    ssize_t n = write(fd, line.Data(), line.Size());
    int werr = errno;
    close(fd);
    if (n != static_cast<ssize_t>(line.Size())) {
        err.Append("add to group failed, write ");
        err.Append(tasksPath);
        err.AppendErrno(" errno=", n < 0 ? werr : EIO);
        return false;
    }
    return true;
}

void CgroupMgr::EnableDefaultCpuSet()
{
    if (!hostCpuSwitch_) {
        FelkirnLog(LOG_LVL_INFO, "FELKIRN: CgroupMgr EnableDefaultCpuSet hostCpuSwitch_=%d", 0);
        return;
    }
    CgroupUpdateInfo info;
    std::memset(&info, 0, sizeof(info));
    std::snprintf(info.groupName, sizeof(info.groupName), "%s", "HOST_CPU_SET");
    info.type = 0;
    info.isEnable = 1;
    FelkirnLog(LOG_LVL_INFO, "FELKIRN: CgroupMgr EnableDefaultCgroupCpu");
    (void)UpdateCpuSet(info);
}

uint32_t CgroupMgr::UpdateCgroup(const CgroupUpdateInfo &info)
{
    std::string name(info.groupName, strnlen(info.groupName, sizeof(info.groupName)));
    FelkirnLog(LOG_LVL_INFO, "FELKIRN: CgroupMgr UpdateCgroup begin, groupName=%s, type=%d, isEnable=%d, isCfgOk_=%d",
               name.c_str(), info.type, info.isEnable, isCfgOk_ ? 1 : 0);
    if (!isCfgOk_) {
        return kCgroupErr;
    }
    if (policies_.count(name) == 0) {
        FelkirnLog(LOG_LVL_ERR, "FELKIRN: CgroupMgr UpdateCgroup name=%s policy not found", name.c_str());
        return kCgroupErr;
    }
    using Handler = uint32_t (CgroupMgr::*)(const CgroupUpdateInfo &);
    static const std::map<uint32_t, Handler> kHandlers = {{0, &CgroupMgr::UpdateCpuSet}};
    auto it = kHandlers.find(info.type);
    if (it == kHandlers.end()) {
        FelkirnLog(LOG_LVL_ERR, "FELKIRN: CgroupMgr UpdateCgroup name=%s policy type=%u invalid", name.c_str(),
                   static_cast<unsigned>(info.type));
        return kCgroupErr;
    }
    uint32_t ret = (this->*(it->second))(info);
    FelkirnLog(LOG_LVL_INFO, "FELKIRN: CgroupMgr UpdateCgroup finish, ret=%d", static_cast<int>(ret));
    return ret;
}

uint32_t CgroupMgr::UpdateCpuSet(const CgroupUpdateInfo &info)
{
    std::string name(info.groupName, strnlen(info.groupName, sizeof(info.groupName)));
    // Looked up without inserting: this runs on the wake-up thread while
    // the table is shared read-only.
    auto policy = policies_.find(name);
    if (policy == policies_.end() || policy->second.empty()) {
        return 0;
    }
    uint32_t ret = 0;
    for (const auto &[group, share] : policy->second) {
        int32_t quota = info.isEnable == 1 ? CalcCfsQuota(group, share) : -1;
        std::string path = CgroupPath("cpu/" + group + "/cpu.cfs_quota_us");
        if (!UsableName(group) || !WriteToCgroup(path, quota)) {
            FelkirnLog(LOG_LVL_ERR, "FELKIRN: CgroupMgr UpdateCpuSet write file=%s fail", path.c_str());
            ret = kCgroupErr;
        }
    }
    return ret;
}

int32_t CgroupMgr::ReadCfsPeriod(const std::string &group)
{
    std::string path = CgroupPath("cpu/" + group + "/cpu.cfs_period_us");
    std::FILE *f = UsableName(group) ? std::fopen(path.c_str(), "re") : nullptr;
    if (f == nullptr) {
        FelkirnLog(LOG_LVL_ERR, "FELKIRN: CgroupMgr open %s fail", path.c_str());
        return 0;
    }
    long long v = 0;
    if (std::fscanf(f, "%lld", &v) != 1 || v < INT32_MIN || v > INT32_MAX) {
        v = 0;
    }
    std::fclose(f);
    return static_cast<int32_t>(v);
}

int32_t CgroupMgr::CalcCfsQuota(const std::string &group, int32_t share)
{
    int64_t period = ReadCfsPeriod(group);
    int64_t p = period * static_cast<int64_t>(share);
    if (p < INT32_MIN || p > INT32_MAX) {
        return kMinQuota;
    }
    int64_t q = static_cast<int64_t>(CpuNum()) * (p / 100);
    if (q < INT32_MIN || q > INT32_MAX || q < kMinQuota + 1) {
        return kMinQuota;
    }
    return static_cast<int32_t>(q);
}

bool CgroupMgr::WriteToCgroup(const std::string &path, int32_t value)
{
    if (access(path.c_str(), W_OK) != 0) {
        FelkirnLog(LOG_LVL_ERR, "FELKIRN: CgroupMgr WriteToCgroup, access %s fail, errno=%d", path.c_str(), errno);
        return false;
    }
    std::FILE *f = std::fopen(path.c_str(), "we");
    if (f == nullptr) {
        FelkirnLog(LOG_LVL_ERR, "FELKIRN: CgroupMgr WriteToCgroup, open %s fail", path.c_str());
        return false;
    }
    std::fprintf(f, "%d", value);
    bool ok = std::fflush(f) == 0 && std::ferror(f) == 0;
    ok = std::fclose(f) == 0 && ok;
    return ok;
}

void CgroupMgr::DisableCgroupCpu()
{
    if (!isCfgOk_) {
        return;
    }
    std::string dirPath = CgroupPath("cpu/");
    DIR *dir = opendir(dirPath.c_str());
    if (dir == nullptr) {
        FelkirnLog(LOG_LVL_ERR, "FELKIRN: CgroupMgr open dir=%s fail", dirPath.c_str());
        return;
    }
    FelkirnLog(LOG_LVL_INFO, "FELKIRN: CgroupMgr DisableCgroupCpu");
    while (dirent *e = readdir(dir)) {
        if (e->d_type != DT_DIR || std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) {
            continue;
        }
        (void)WriteToCgroup(dirPath + e->d_name + "/cpu.cfs_quota_us", -1);
    }
    if (closedir(dir) != 0) {
        FelkirnLog(LOG_LVL_ERR, "FELKIRN: CgroupMgr close dir=%s fail", dirPath.c_str());
    }
}

} // namespace Felkirn
