// Shared-pool groups: created once from "/etc/sharepool", joined by the
// processes of managed applications.
#ifndef FELKIRN_SHAREPOOL_H
#define FELKIRN_SHAREPOOL_H

#include "goldrin/kvs_yaml.h"
#include "goldrin/manifest.h"

#include <cstdint>
#include <string>
#include <utility>
#include <sys/types.h>
#include <vector>

namespace Felkirn {

constexpr const char *kSharepoolDir = "/etc/sharepool";
constexpr const char *kDefaultMemGroup = "DEFAULT_MEM_GROUP";

struct SharepoolGroupCfg {
    std::string groupName;
    uint64_t memSize = 0;  // KB
};

struct SharepoolCfg {
    std::vector<SharepoolGroupCfg> groups;
    std::vector<std::string> adminProLists;
    std::vector<std::string> allGroupsWhiteLists;
    std::vector<std::string> groupNames;
};

// The process-wide configuration, read-only once InitSharepool ran.
SharepoolCfg &GetSharepoolCfg();

void InitSharepool(SharepoolCfg &cfg);
void LoadSharepoolCfg(SharepoolCfg &cfg);
void LoadCfgFile(SharepoolCfg &cfg, const std::string &path);
void LoadSharepoolGroupCfg(SharepoolCfg &cfg, const KvsTypeYaml &node, const std::string &path);
void LoadAdminProLists(SharepoolCfg &cfg, const KvsTypeYaml &node, const std::string &path);
void LoadAllGroupsWhiteLists(SharepoolCfg &cfg, const KvsTypeYaml &node, const std::string &path);
uint64_t GetSharepoolGroupMemSize(const KvsTypeYaml &element);
std::string GetSharepoolGroupKey(const KvsTypeYaml &element);
void FinishSharepoolCfg(SharepoolCfg &cfg);
void CreateSharepoolGroup(const SharepoolCfg &cfg);

bool IsAdminPro(const SharepoolCfg &cfg, const std::string &name);
bool CheckSharepoolGroupCfg(const SharepoolCfg &cfg, const SharepoolGroupsInfo &info, std::string &err);
uint32_t GetSharepoolPermission(const std::string &permission, const std::string &groupName);
std::vector<SharepoolGroupsInfo> GetAppSharepoolGroups(const SharepoolCfg &cfg, const std::string &appName,
                                                       const std::vector<SharepoolGroupsInfo> &manifestGroups);
void AddSharepoolGroup(const SharepoolCfg &cfg, const std::string &appName, pid_t pid,
                       const std::vector<SharepoolGroupsInfo> &groups);
// The variables SetSharepoolEnv exports, in its order, for a child whose
// environment is built before fork; none when the application has no group.
std::vector<std::pair<std::string, std::string>> SharepoolEnvVars(
    const SharepoolCfg &cfg, const std::string &appName, const std::vector<SharepoolGroupsInfo> &manifestGroups,
    std::string &err);
void SetSharepoolEnv(const SharepoolCfg &cfg, const std::string &appName,
                     const std::vector<SharepoolGroupsInfo> &manifestGroups, std::string &err);

} // namespace Felkirn

#endif
