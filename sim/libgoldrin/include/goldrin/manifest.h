// Application manifests, their loader and the start dependency graph.
#ifndef GOLDRIN_MANIFEST_H
#define GOLDRIN_MANIFEST_H

#include "goldrin/kvs_yaml.h"

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace Felkirn {

// One shared-pool group an application asks to join.
struct SharepoolGroupsInfo {
    std::string groupName;
    std::string permission;  // "admin", "alloc", "rw", "ro" or empty
};

class ApplicationManifest {
public:
    // Fills the manifest from one entry node; false (and *error set) when a
    // field has the wrong form.
    bool Load(const KvsTypeYaml &entry, std::string *error);

    std::string GetAppName() const { return appName_; }
    std::string GetBinPath() const { return binPath_; }
    std::vector<std::string> GetArguments() const { return arguments_; }
    std::map<std::string, std::string> GetEnvArgv() const { return envs_; }
    uint32_t GetUid() const { return uid_; }
    uint32_t GetGid() const { return gid_; }
    std::vector<uint32_t> GetCoreAffinity() const { return coreAffinity_; }
    std::string GetResGroupName() const { return resGroupName_; }
    uint32_t GetTermTimeOut() const { return termTimeOut_; }
    std::string GetSecurityCon() const { return securityCon_; }
    std::string GetCpuset() const { return cpuset_; }
    bool GetIsReporting() const { return isReporting_; }
    std::string GetRestart() const { return restart_; }
    uint32_t GetNodeType() const { return nodeType_; }
    int32_t GetStartupPriority() const { return startupPriority_; }
    bool GetIsDelayCoreAffinity() const { return isDelayCoreAffinity_; }
    int32_t GetVfId() const { return vfId_; }
    std::string GetVfIdPattern() const { return vfIdPattern_; }
    bool GetIsDynamicPara() const { return isDynamicPara_; }
    std::string GetBlkioGroupName() const { return blkioGroupName_; }
    std::map<std::string, std::string> GetCGroupPath() const { return cgroupPath_; }
    uint32_t GetNumaType() const { return numaType_; }
    std::string GetSetRtPrio() const { return setRtPrio_; }
    std::string GetSetRtType() const { return setRtType_; }
    int32_t GetNice() const { return nice_; }
    bool GetIsForceTerm() const { return isForceTerm_; }
    std::vector<SharepoolGroupsInfo> GetSharepoolGroups() const { return sharepoolGroups_; }
    bool GetHeartBeatSwitch() const { return heartBeatSwitch_; }
    std::set<std::string> GetDependList() const { return dependList_; }
    std::string GetStartupEntryPath() const { return startupEntryPath_; }
    std::map<std::string, std::string> GetMatch() const { return match_; }

private:
    std::string appName_;
    std::string binPath_;
    std::vector<std::string> arguments_;
    std::map<std::string, std::string> envs_;
    uint32_t uid_ = 0;
    uint32_t gid_ = 0;
    std::vector<uint32_t> coreAffinity_;
    std::string resGroupName_;
    uint32_t termTimeOut_ = 3000;
    std::string securityCon_;
    std::string cpuset_;
    bool isReporting_ = false;
    std::string restart_;
    uint32_t nodeType_ = 0;
    int32_t startupPriority_ = -1;
    bool isDelayCoreAffinity_ = false;
    int32_t vfId_ = -1;
    std::string vfIdPattern_;
    bool isDynamicPara_ = false;
    std::string blkioGroupName_;
    std::map<std::string, std::string> cgroupPath_;
    uint32_t numaType_ = 0;
    std::string setRtPrio_;
    std::string setRtType_;
    int32_t nice_ = 0;
    bool isForceTerm_ = false;
    std::vector<SharepoolGroupsInfo> sharepoolGroups_;
    bool heartBeatSwitch_ = false;
    std::set<std::string> dependList_;
    std::string startupEntryPath_;
    std::map<std::string, std::string> match_;
};

// Start order over a vertex list: each round gives the sorted names whose
// dependencies inside the list have all been popped. A dependency on a name
// outside the list holds nothing back.
class DependGraph {
public:
    DependGraph() = default;
    DependGraph(const std::vector<std::string> &vertices, const std::map<std::string, std::set<std::string>> &deps);
    bool IsEmpty() const { return remaining_.empty(); }
    std::set<std::string> GetNoDependVertices() const;
    void Pop(const std::string &name);

private:
    std::set<std::string> remaining_;
    std::map<std::string, std::set<std::string>> deps_;  // only deps inside the vertex list
};

class ParseAndDepend {
public:
    // Reads the manifest file at path and appends its entries to list.
    // paramType 0 is the only type. Entries with a "match" mapping are taken
    // only when every pair of it stands in matchData. Result 0 on success;
    // 1 file unreadable or not YAML; 2 an entry of the wrong form (entries
    // before it are kept).
    int ParseYaml(int paramType, const std::string &path, std::vector<ApplicationManifest> &list,
                  const std::map<std::string, std::string> &matchData);
    // The graph over names, with the dependencies of the manifests this
    // parser has read.
    DependGraph GetStartGraph(const std::vector<std::string> &names) const;
    // A dynamic pattern is written "{{glob}}"; the glob uses "*", "?" and
    // "[...]" as fnmatch(3) without flags does.
    static bool IsDynamicPara(const std::string &value);
    // A value matches a dynamic pattern by its glob, any other text by
    // equality.
    static bool IsDynamicParaMatch(const std::string &pattern, const std::string &value);
    const std::string &LastError() const { return lastError_; }

private:
    std::map<std::string, std::set<std::string>> deps_;
    std::string lastError_;
};

} // namespace Felkirn

#endif
