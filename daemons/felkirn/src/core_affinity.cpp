// sched_setaffinity bindings, cpuset lists and kept thread bindings.
#include "core_affinity.h"
#include "cgroup_mgr.h"
#include "felkirn_log.h"
#include "felkirn_pipe.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <sched.h>
#include <sys/stat.h>

namespace Felkirn {
namespace {

constexpr const char *kCtrlCpus = "/sys/fs/cgroup/cpuset/CtrlCPU/cpuset.cpus";
constexpr const char *kAicpuCpus = "/sys/fs/cgroup/cpuset/AICPU/cpuset.cpus";
constexpr const char *kAicpuTasks = "/sys/fs/cgroup/cpuset/AICPU/tasks";
constexpr uint32_t kMaskBits = 1024;
constexpr size_t kMaxPieces = 129;

// A decimal CPU number below the mask size.
bool CpuNumber(const std::string &s, uint32_t &v)
{
    if (s.empty() || !IsStrDigits(s) || s.size() > 9) {
        return false;
    }
    v = static_cast<uint32_t>(std::strtoul(s.c_str(), nullptr, 10));
    return true;
}

} // namespace

std::vector<uint32_t> ParseCpuList(const std::string &text)
{
    std::vector<uint32_t> cpus;
    size_t pieces = 0;
    size_t pos = 0;
    while (pos <= text.size() && pieces < kMaxPieces) {
        size_t comma = text.find(',', pos);
        std::string piece = text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        pos = comma == std::string::npos ? text.size() + 1 : comma + 1;
        if (piece.empty()) {
            continue;
        }
        ++pieces;
        size_t dash = piece.find('-');
        if (dash == std::string::npos) {
            uint32_t v;
            if (CpuNumber(piece, v) && v < kMaskBits) {
                cpus.push_back(v);
            }
            continue;
        }
        // "a-b" or "a-b:used/group": of each group of `group` CPUs starting
        // at a, the first `used` ones.
        std::string lo = piece.substr(0, dash);
        std::string rest = piece.substr(dash + 1);
        std::string hi = rest;
        uint32_t used = 1, group = 1;
        size_t colon = rest.find(':');
        if (colon != std::string::npos) {
            hi = rest.substr(0, colon);
            std::string stride = rest.substr(colon + 1);
            size_t slash = stride.find('/');
            if (slash == std::string::npos || !CpuNumber(stride.substr(0, slash), used) ||
                !CpuNumber(stride.substr(slash + 1), group) || used == 0 || group == 0 || used > group) {
                continue;
            }
        }
        uint32_t a, b;
        if (!CpuNumber(lo, a) || !CpuNumber(hi, b) || a > b) {
            continue;
        }
        b = std::min(b, kMaskBits - 1);
        for (uint32_t c = a; c <= b; ++c) {
            if ((c - a) % group < used) {
                cpus.push_back(c);
            }
        }
    }
    return cpus;
}

CoreAffinityMgr &CoreAffinityMgr::GetInstance()
{
    static CoreAffinityMgr instance;
    return instance;
}

void CoreAffinityMgr::SplitCpuList(const std::string &text, std::vector<uint32_t> &cpus)
{
    std::vector<uint32_t> parsed = ParseCpuList(text);
    cpus.insert(cpus.end(), parsed.begin(), parsed.end());
}

void CoreAffinityMgr::ReadCpuList(const std::string &path, std::vector<uint32_t> &cpus)
{
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) {
        line.pop_back();
    }
    FelkirnLog(LOG_LVL_INFO, "path:%s cpulist:%s", path.c_str(), line.c_str());
    SplitCpuList(line, cpus);
}

void CoreAffinityMgr::InitCpuSets()
{
    if (ctrlCpus_.empty()) {
        ReadCpuList(RootPath(kCtrlCpus), ctrlCpus_);
    }
    if (aicpuCpus_.empty()) {
        ReadCpuList(RootPath(kAicpuCpus), aicpuCpus_);
    }
}

bool CoreAffinityMgr::IsAICpu(uint32_t cpu) const
{
    return static_cast<int64_t>(cpu) < CpuNum() &&
           std::find(aicpuCpus_.begin(), aicpuCpus_.end(), cpu) != aicpuCpus_.end();
}

void CoreAffinityMgr::WriteTidToAIcpuSet(uint32_t tid) const
{
    std::string path = RootPath(kAicpuTasks);
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        FelkirnLog(LOG_LVL_ERR, "WriteTidToAIcpuSet failed tid: %d, aicpuSet: %s is not existed",
                   static_cast<int>(tid), path.c_str());
        return;
    }
    std::FILE *f = std::fopen(path.c_str(), "ae");
    if (f == nullptr) {
        FelkirnLog(LOG_LVL_ERR, "WriteTidToAIcpuSet failed tid: %d, open %s errno=%d", static_cast<int>(tid),
                   path.c_str(), errno);
        return;
    }
    std::fprintf(f, "%u\n", tid);
    std::fclose(f);
}

uint32_t CoreAffinityMgr::SetCoreAffinityToOs(uint32_t id, std::vector<uint32_t> &cpus, std::string &err)
{
    if (cpus.empty()) {
        if (ctrlCpus_.empty()) {
            err += "default ctrl cpu is null;";
            return kAffinityNoCpuErr;
        }
        cpus = ctrlCpus_;
    }
    cpu_set_t *mask = CPU_ALLOC(kMaskBits);
    if (mask == nullptr) {
        err += "SetCoreAffinity fail pid=" + std::to_string(id) + ", errno=" + std::to_string(ENOMEM) + ";";
        return kAffinitySetErr;
    }
    size_t size = CPU_ALLOC_SIZE(kMaskBits);
    CPU_ZERO_S(size, mask);
    for (uint32_t cpu : cpus) {
        if (static_cast<int64_t>(cpu) >= CpuNum()) {
            continue;
        }
        if (IsAICpu(cpu)) {
            WriteTidToAIcpuSet(id);
        }
        if (cpu < kMaskBits) {
            CPU_SET_S(cpu, size, mask);
        }
    }
    int ret = sched_setaffinity(static_cast<pid_t>(id), size, mask);
    int e = errno;
    CPU_FREE(mask);
    if (ret != 0) {
        err += "SetCoreAffinity fail pid=" + std::to_string(id) + ", errno=" + std::to_string(e) + ";";
        return kAffinitySetErr;
    }
    return 0;
}

AffinityPlan CoreAffinityMgr::PrepareCoreAffinity(const std::vector<uint32_t> &cpus) const
{
    AffinityPlan plan;
    const std::vector<uint32_t> &list = cpus.empty() ? ctrlCpus_ : cpus;
    if (list.empty()) {
        plan.noCpu = true;
        return plan;
    }
    size_t size = CPU_ALLOC_SIZE(kMaskBits);
    plan.mask.assign(size, 0);
    cpu_set_t *mask = reinterpret_cast<cpu_set_t *>(plan.mask.data());
    for (uint32_t cpu : list) {
        if (static_cast<int64_t>(cpu) >= CpuNum()) {
            continue;
        }
        if (IsAICpu(cpu)) {
            plan.aicpuTasks = RootPath(kAicpuTasks);
        }
        if (cpu < kMaskBits) {
            CPU_SET_S(cpu, size, mask);
        }
    }
    return plan;
}

uint32_t CoreAffinityMgr::ApplyCoreAffinity(int32_t id, const AffinityPlan &plan, ChildText &err)
{
    if (plan.noCpu) {
        err.Append("default ctrl cpu is null;");
        return kAffinityNoCpuErr;
    }
    if (!plan.aicpuTasks.empty()) {
        CgroupMgr::WritePidToTasks(id, plan.aicpuTasks.c_str(), err);
    }
    const cpu_set_t *mask = reinterpret_cast<const cpu_set_t *>(plan.mask.data());
    if (sched_setaffinity(static_cast<pid_t>(id), plan.mask.size(), mask) != 0) {
        int e = errno;
        err.Append("SetCoreAffinity fail pid=");
        err.AppendInt(id);
        err.AppendErrno(", errno=", e);
        return kAffinitySetErr;
    }
    return 0;
}

bool CoreAffinityMgr::CheckIsCtrlCpu(const std::string &appName, const std::vector<uint32_t> &cpus) const
{
    for (uint32_t cpu : cpus) {
        if (std::find(ctrlCpus_.begin(), ctrlCpus_.end(), cpu) == ctrlCpus_.end()) {
            FelkirnLog(LOG_LVL_ERR, "CheckIsCtrlCpu app=%s, coreId=%u is not in CtrlCpu", appName.c_str(), cpu);
            return false;
        }
    }
    return true;
}

bool CoreAffinityMgr::GetTids(int32_t pid, std::set<uint32_t> &tids) const
{
    std::string path = "/proc/" + std::to_string(pid) + "/task/";
    DIR *dir = opendir(path.c_str());
    if (dir == nullptr) {
        FelkirnLog(LOG_LVL_ERR, "opendir %s fail, errno: %d", path.c_str(), errno);
        return false;
    }
    while (dirent *e = readdir(dir)) {
        if (e->d_name[0] >= '0' && e->d_name[0] <= '9') {
            tids.insert(static_cast<uint32_t>(std::strtoul(e->d_name, nullptr, 10)));
        }
    }
    closedir(dir);
    return true;
}

bool CoreAffinityMgr::GetThreadName(int32_t pid, uint32_t tid, char *buf, size_t size)
{
    if (buf == nullptr || size == 0) {
        return false;
    }
    std::string path = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/status";
    char real[PATH_MAX];
    if (path.size() >= PATH_MAX || realpath(path.c_str(), real) == nullptr) {
        return false;
    }
    std::FILE *f = std::fopen(real, "re");
    if (f == nullptr) {
        FelkirnLog(LOG_LVL_ERR, "fopen %s fail, errno: %d", real, errno);
        return false;
    }
    char line[64] = {};
    bool got = std::fgets(line, sizeof(line), f) != nullptr;
    std::fclose(f);
    if (!got) {
        return false;
    }
    std::memset(buf, 0, size);
    size_t n = 0;
    for (size_t i = 6; i < sizeof(line) && line[i] != '\0' && line[i] != '\n' && n + 1 < size; ++i) {
        buf[n++] = line[i];
    }
    return true;
}

bool CoreAffinityMgr::CheckTidIsValid(int32_t pid, uint32_t tid, const ThreadCoreInfo &info)
{
    char name[16] = {};
    if (!GetThreadName(pid, tid, name, sizeof(name))) {
        return false;
    }
    return info.pid == pid && std::strncmp(info.threadName, name, sizeof(name)) == 0;
}

uint32_t CoreAffinityMgr::StoreAndSetCoreAffinity(int32_t pid, uint32_t tid, const std::vector<uint32_t> &cpus)
{
    FelkirnLog(LOG_LVL_INFO, "StoreAndSetCoreAffinity pid:%d tid:%d", pid, static_cast<int>(tid));
    ThreadCoreInfo info;
    if (!GetThreadName(pid, tid, info.threadName, sizeof(info.threadName))) {
        FelkirnLog(LOG_LVL_ERR, "GetThreadName fail, pid:%d tid:%d, errno: %d", pid, static_cast<int>(tid), errno);
        return kAffinityNameErr;
    }
    info.pid = pid;
    info.cpus = cpus;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        threadCoreInfos_[tid] = info;
    }
    std::vector<uint32_t> copy = cpus;
    std::string err;
    uint32_t ret = SetCoreAffinityToOs(tid, copy, err);
    if (ret != 0) {
        FelkirnLog(LOG_LVL_ERR, "SetCoreAffinityToOs fail, pid:%d, tid:%d, errStr: %s", pid, static_cast<int>(tid),
                   err.c_str());
    }
    return ret;
}

bool CoreAffinityMgr::RecoverCoreAffinity(const std::vector<DelayedCoreAffinity> &apps)
{
    std::string summary;
    for (const DelayedCoreAffinity &app : apps) {
        std::set<uint32_t> tids;
        if (!GetTids(app.pid, tids)) {
            FelkirnLog(LOG_LVL_ERR, "CoreAffinityMgr GetTids fail, pid:%d", app.pid);
            continue;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        for (uint32_t tid : tids) {
            summary += std::to_string(tid) + ",";
            std::vector<uint32_t> cpus;
            auto it = threadCoreInfos_.find(tid);
            if (it != threadCoreInfos_.end()) {
                if (!CheckTidIsValid(app.pid, tid, it->second)) {
                    FelkirnLog(LOG_LVL_WARN, "CoreAffinityMgr WakeUpRecover CheckTidIsValid fail, pid:%d, tid:%u",
                               app.pid, tid);
                    threadCoreInfos_.erase(it);
                    continue;
                }
                FelkirnLog(LOG_LVL_INFO, "CoreAffinityMgr WakeUpRecover CheckTidIsValid success, pid:%d, tid:%u",
                           app.pid, tid);
                cpus = it->second.cpus;
            } else {
                cpus = app.cpus;
            }
            std::string err;
            if (SetCoreAffinityToOs(tid, cpus, err) != 0) {
                FelkirnLog(LOG_LVL_WARN, "RecoverCoreAffinity SetCoreAffinityToOs failed, pid:%d, tid:%u, err=%s",
                           app.pid, tid, err.c_str());
            }
        }
    }
    FelkirnLog(LOG_LVL_INFO, "CoreAffinityMgr WakeUpRecover tid:%s", summary.c_str());
    return true;
}

void CoreAffinityMgr::RecycleThreadCoreInfo(int32_t pid, const std::string &appName)
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = threadCoreInfos_.begin(); it != threadCoreInfos_.end(); ++it) {
        if (it->second.pid == pid) {
            FelkirnLog(LOG_LVL_INFO, "RecycleThreadCoreInfo finished app: %s, tid: %u, pid: %d", appName.c_str(),
                       it->first, pid);
            threadCoreInfos_.erase(it);
            return;
        }
    }
}

void CoreAffinityMgr::RemoveInvalidThreads()
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = threadCoreInfos_.begin(); it != threadCoreInfos_.end();) {
        if (!CheckTidIsValid(it->second.pid, it->first, it->second)) {
            it = threadCoreInfos_.erase(it);
        } else {
            ++it;
        }
    }
}

size_t CoreAffinityMgr::StoredThreads()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return threadCoreInfos_.size();
}

} // namespace Felkirn
