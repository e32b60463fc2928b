// CPU binding of processes and threads to the control CPUs or the CPUs a
// manifest names; threads on AI CPUs also join the "AICPU" cpuset.
#ifndef FELKIRN_CORE_AFFINITY_H
#define FELKIRN_CORE_AFFINITY_H

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "child_text.h"

namespace Felkirn {

constexpr uint32_t kAffinityNameErr = 0xF10600;
constexpr uint32_t kAffinityNoCpuErr = 0xF10601;
constexpr uint32_t kAffinitySetErr = 0xF10602;

struct ThreadCoreInfo {
    int32_t pid = 0;
    std::vector<uint32_t> cpus;
    char threadName[16] = {};
};

struct DelayedCoreAffinity {
    int32_t pid = 0;
    std::vector<uint32_t> cpus;
};

// A CPU list in the kernel's cpulist form ("0-3,5", "8-11", "0-31:2/8"),
// parsed whole. Pieces that are not numbers or ranges are skipped; CPUs
// from 1024 up are left out.
std::vector<uint32_t> ParseCpuList(const std::string &text);

// A CPU binding worked out before fork, so the child applies it with
// async-signal-safe calls only.
struct AffinityPlan {
    bool noCpu = false;           // the list and the default control cores are both empty
    std::vector<uint8_t> mask;    // a cpu_set_t of the manager's mask size
    std::string aicpuTasks;       // set when a listed CPU is an AI CPU
};

class CoreAffinityMgr {
public:
    static CoreAffinityMgr &GetInstance();
    CoreAffinityMgr() = default;

    void InitCpuSets();
    uint32_t SetCoreAffinityToOs(uint32_t id, std::vector<uint32_t> &cpus, std::string &err);
    // The plan of SetCoreAffinityToOs for the list (empty: the default
    // control cores).
    AffinityPlan PrepareCoreAffinity(const std::vector<uint32_t> &cpus) const;
    // Applies a plan to the id; 0 or the code SetCoreAffinityToOs gives,
    // with the same error texts.
    static uint32_t ApplyCoreAffinity(int32_t id, const AffinityPlan &plan, ChildText &err);
    bool CheckIsCtrlCpu(const std::string &appName, const std::vector<uint32_t> &cpus) const;
    bool GetTids(int32_t pid, std::set<uint32_t> &tids) const;
    static bool GetThreadName(int32_t pid, uint32_t tid, char *buf, size_t size);
    static bool CheckTidIsValid(int32_t pid, uint32_t tid, const ThreadCoreInfo &info);
    uint32_t StoreAndSetCoreAffinity(int32_t pid, uint32_t tid, const std::vector<uint32_t> &cpus);
    bool RecoverCoreAffinity(const std::vector<DelayedCoreAffinity> &apps);
    void RecycleThreadCoreInfo(int32_t pid, const std::string &appName);
    void RemoveInvalidThreads();

    static void ReadCpuList(const std::string &path, std::vector<uint32_t> &cpus);
    static void SplitCpuList(const std::string &text, std::vector<uint32_t> &cpus);
    bool IsAICpu(uint32_t cpu) const;
    void WriteTidToAIcpuSet(uint32_t tid) const;

    const std::vector<uint32_t> &CtrlCpus() const { return ctrlCpus_; }
    const std::vector<uint32_t> &AicpuCpus() const { return aicpuCpus_; }
    size_t StoredThreads();

private:
    std::vector<uint32_t> ctrlCpus_;
    std::vector<uint32_t> aicpuCpus_;
    std::mutex mutex_;
    std::map<uint32_t, ThreadCoreInfo> threadCoreInfos_;
};

} // namespace Felkirn

#endif
