// Control-group placement of processes and threads, and CPU quotas of the
// groups named in env.cfg (cgroup v1 under "/sys/fs/cgroup").
#ifndef FELKIRN_CGROUP_MGR_H
#define FELKIRN_CGROUP_MGR_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "child_text.h"

namespace Felkirn {

constexpr const char *kEnvCfgPath = "/usr/bin/qvd/env.cfg";
constexpr uint32_t kCgroupErr = 0xF1030F;

struct CgroupTaskInfo {
    std::string appName;
    int32_t pid = 0;
    std::string cpuGroup;      // also the group in the memory hierarchy
    std::string cpusetGroup;
    std::string blkioGroup;
    std::map<std::string, std::string> extraGroups;  // hierarchy -> group
};

struct CgroupUpdateInfo {
    char groupName[64];
    uint8_t type;
    uint8_t isEnable;
};

class CgroupMgr {
public:
    static CgroupMgr &GetInstance();
    CgroupMgr() = default;

    void ReadCfg();
    void ReadCfg(const std::string &systemPath);
    bool AddProcessToCgroups(const CgroupTaskInfo &info, std::string &err);
    // The "tasks" files AddProcessToCgroups writes the id into.
    std::vector<std::string> TasksFiles(const CgroupTaskInfo &info) const;
    // Appends the id to one "tasks" file; async-signal-safe, so a forked
    // child can place itself with files named before fork.
    static bool WritePidToTasks(int32_t pid, const char *tasksPath, ChildText &err);
    void EnableDefaultCpuSet();
    uint32_t UpdateCgroup(const CgroupUpdateInfo &info);
    uint32_t UpdateCpuSet(const CgroupUpdateInfo &info);
    void DisableCgroupCpu();

    bool WriteToCgroup(const std::string &path, int32_t value);
    bool AddToGroup(const CgroupTaskInfo &info, const std::string &tasksPath, std::string &err);
    int32_t CalcCfsQuota(const std::string &group, int32_t share);
    int32_t ReadCfsPeriod(const std::string &group);
    bool AddGroupCfg(const std::string &policy, const std::string &group, const std::string &share);
    void ParsePolicyValue(const std::string &policy, const std::string &value);
    void HandleCfgItem(const std::string &key, const std::string &value);
    static bool IsValidCfgLine(const std::string &line);
    static std::string StripQuotes(const std::string &text);
    void CheckBlkIoSupport();
    void DumpCfg();

    const std::map<std::string, std::map<std::string, int32_t>> &Policies() const { return policies_; }
    bool HostCpuSwitch() const { return hostCpuSwitch_; }
    bool IsCfgOk() const { return isCfgOk_; }
    bool BlkIoSwitch() const { return blkIoSwitch_; }
    bool BufferIoSwitch() const { return bufferIoSwitch_; }

private:
    std::map<std::string, std::map<std::string, int32_t>> policies_;
    bool hostCpuSwitch_ = true;
    bool isCfgOk_ = true;
    bool blkIoSwitch_ = false;
    bool bufferIoSwitch_ = false;
};

} // namespace Felkirn

#endif
