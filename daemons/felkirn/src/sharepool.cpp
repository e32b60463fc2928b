// Shared-pool configuration, group creation, membership and environment.
#include "sharepool.h"
#include "felkirn_log.h"

#include "varnok/grp.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>

namespace Felkirn {
namespace {

constexpr uint8_t kGroupWord[4] = {0x5B, 0x5B, 0x5A, 0x5A};

void AppendUnique(std::vector<std::string> &list, const std::vector<std::string> &items)
{
    for (const std::string &s : items) {
        if (std::find(list.begin(), list.end(), s) == list.end()) {
            list.push_back(s);
        }
    }
}

} // namespace

SharepoolCfg &GetSharepoolCfg()
{
    static SharepoolCfg cfg;
    return cfg;
}

void InitSharepool(SharepoolCfg &cfg)
{
    LoadSharepoolCfg(cfg);
    FinishSharepoolCfg(cfg);
    CreateSharepoolGroup(cfg);
}

void LoadSharepoolCfg(SharepoolCfg &cfg)
{
    DIR *dir = opendir(RootPath(kSharepoolDir).c_str());
    if (dir == nullptr) {
        FelkirnLog(LOG_LVL_ERR, "LoadSharepoolCfg failed: errno=%d", errno);
        return;
    }
    while (dirent *e = readdir(dir)) {
        // Only regular files: a link could make the manager read any file.
        if (e->d_type != DT_REG) {
            continue;
        }
        LoadCfgFile(cfg, RootPath(std::string(kSharepoolDir) + "/" + e->d_name));
    }
    closedir(dir);
}

void LoadCfgFile(SharepoolCfg &cfg, const std::string &path)
{
    std::string real;
    if (!StandardizationPath(path, real)) {
        FelkirnLog(LOG_LVL_ERR, "LoadCfgFile=%s StandardizationPath failed", path.c_str());
        return;
    }
    KvsTypeYaml node;
    if (!node.InitYamlNode(real)) {
        FelkirnLog(LOG_LVL_ERR, "sharepool LoadCfgFile file (%s) failed, init yaml node failed", path.c_str());
    }
    LoadSharepoolGroupCfg(cfg, node, path);
    LoadAdminProLists(cfg, node, path);
    LoadAllGroupsWhiteLists(cfg, node, path);
}

std::string GetSharepoolGroupKey(const KvsTypeYaml &element) { return element.GetKey(); }

uint64_t GetSharepoolGroupMemSize(const KvsTypeYaml &element)
{
    KvsTypeYaml n;
    if (!element.GetSubKvs("mem_size", n)) {
        FelkirnLog(LOG_LVL_WARN, "GetSharepoolGroupMemSize is null !");
        return 0;
    }
    return n.GetUint64();
}

void LoadSharepoolGroupCfg(SharepoolCfg &cfg, const KvsTypeYaml &node, const std::string &path)
{
    KvsTypeYaml groups;
    if (!node.GetSubKvs("sharepool_groups", groups)) {
        FelkirnLog(LOG_LVL_WARN, "LoadSharepoolGroupCfg not exist %s key", "sharepool_groups");
        return;
    }
    std::vector<KvsTypeYaml> elements;
    if (!groups.GetArray(elements)) {
        FelkirnSyslog(LOG_LVL_WARN, "%s invalid file!", path.c_str());
        elements.clear();
    }
    std::vector<SharepoolGroupCfg> local;
    for (const KvsTypeYaml &e : elements) {
        SharepoolGroupCfg g{GetSharepoolGroupKey(e), GetSharepoolGroupMemSize(e)};
        FelkirnLog(LOG_LVL_INFO, "LoadSharepoolGroupCfg groupName=%s, memSize=%lu KB", g.groupName.c_str(),
                   static_cast<unsigned long>(g.memSize));
        local.push_back(g);
    }
    for (const SharepoolGroupCfg &g : local) {
        bool known = std::any_of(cfg.groups.begin(), cfg.groups.end(),
                                 [&g](const SharepoolGroupCfg &c) { return c.groupName == g.groupName; });
        if (!known) {
            cfg.groups.push_back(g);
        }
    }
}

void LoadAdminProLists(SharepoolCfg &cfg, const KvsTypeYaml &node, const std::string &path)
{
    KvsTypeYaml list;
    if (!node.GetSubKvs("admin_pro_lists", list)) {
        FelkirnLog(LOG_LVL_WARN, "cfg=%s LoadAdminProLists not exist %s key", path.c_str(), "admin_pro_lists");
        return;
    }
    AppendUnique(cfg.adminProLists, list.GetSequenceString());
}

void LoadAllGroupsWhiteLists(SharepoolCfg &cfg, const KvsTypeYaml &node, const std::string &path)
{
    KvsTypeYaml list;
    if (!node.GetSubKvs("add_all_groups_white_lists", list)) {
        FelkirnLog(LOG_LVL_WARN, "cfg=%s not exist %s key", path.c_str(), "add_all_groups_white_lists");
        return;
    }
    AppendUnique(cfg.allGroupsWhiteLists, list.GetSequenceString());
}

void FinishSharepoolCfg(SharepoolCfg &cfg)
{
    cfg.groups.push_back({kDefaultMemGroup, 0});
    for (const std::string &a : cfg.adminProLists) {
        FelkirnLog(LOG_LVL_INFO, "sharepoolCfg app %s is admin", a.c_str());
    }
    for (const SharepoolGroupCfg &g : cfg.groups) {
        FelkirnLog(LOG_LVL_INFO, "sharepoolCfg has %s sharepool group", g.groupName.c_str());
    }
    for (const std::string &w : cfg.allGroupsWhiteLists) {
        FelkirnLog(LOG_LVL_INFO, "sharepoolCfg app=%s is in while lists", w.c_str());
    }
    for (const SharepoolGroupCfg &g : cfg.groups) {
        cfg.groupNames.push_back(g.groupName);
    }
}

void CreateSharepoolGroup(const SharepoolCfg &cfg)
{
    for (const SharepoolGroupCfg &g : cfg.groups) {
        GroupCfg rec;
        std::memset(&rec, 0, sizeof(rec));
        uint8_t *bytes = reinterpret_cast<uint8_t *>(&rec);
        for (int i = 0; i < 8; ++i) {
            bytes[i] = static_cast<uint8_t>(g.memSize >> (8 * i));  // little-endian
        }
        std::memcpy(bytes + 12, kGroupWord, sizeof(kGroupWord));
        int res = halGrpCreate(g.groupName.c_str(), &rec);
        if (res == 0) {
            FelkirnLog(LOG_LVL_INFO, "CreateSharepoolGroup group=%s success", g.groupName.c_str());
        } else if (res == VARNOK_GRP_EXIST) {
            FelkirnLog(LOG_LVL_WARN, "CreateSharepoolGroup failed cur group=%s is existed", g.groupName.c_str());
        } else {
            FelkirnLog(LOG_LVL_ERR, "CreateSharepoolGroup group=%s failed, res=%d", g.groupName.c_str(), res);
        }
    }
}

bool IsAdminPro(const SharepoolCfg &cfg, const std::string &name)
{
    return std::find(cfg.adminProLists.begin(), cfg.adminProLists.end(), name) != cfg.adminProLists.end();
}

bool CheckSharepoolGroupCfg(const SharepoolCfg &cfg, const SharepoolGroupsInfo &info, std::string &err)
{
    bool known = std::any_of(cfg.groups.begin(), cfg.groups.end(),
                             [&info](const SharepoolGroupCfg &g) { return g.groupName == info.groupName; });
    if (!known) {
        err += "CheckSharepoolGroupCfg failed groupName=" + info.groupName + " is not legal;";
        return false;
    }
    const std::string &p = info.permission;
    if (p.empty() || p == "admin" || p == "alloc" || p == "rw" || p == "ro") {
        return true;
    }
    err += "CheckSharepoolGroupCfg failed permission=" + p + " is not legal;";
    return false;
}

uint32_t GetSharepoolPermission(const std::string &permission, const std::string &groupName)
{
    constexpr uint32_t admin = VARNOK_GRP_PERM_ADMIN, read = VARNOK_GRP_PERM_READ, write = VARNOK_GRP_PERM_WRITE,
                       alloc = VARNOK_GRP_PERM_ALLOC;
    if (permission == "admin") {
        return groupName == kDefaultMemGroup ? (admin | read | write | alloc) : (admin | read | write);
    }
    if (permission == "alloc") {
        return read | write | alloc;
    }
    if (permission == "rw") {
        return read | write;
    }
    if (permission == "ro") {
        return read;
    }
    return 0;
}

std::vector<SharepoolGroupsInfo> GetAppSharepoolGroups(const SharepoolCfg &cfg, const std::string &appName,
                                                       const std::vector<SharepoolGroupsInfo> &manifestGroups)
{
    if (IsAdminPro(cfg, appName)) {
        std::vector<SharepoolGroupsInfo> all;
        for (const SharepoolGroupCfg &g : cfg.groups) {
            all.push_back({g.groupName, "admin"});
        }
        return all;
    }
    if (manifestGroups.empty()) {
        return {{kDefaultMemGroup, "alloc"}};
    }
    return manifestGroups;
}

void AddSharepoolGroup(const SharepoolCfg &cfg, const std::string &appName, pid_t pid,
                       const std::vector<SharepoolGroupsInfo> &groups)
{
    for (const SharepoolGroupsInfo &g : groups) {
        std::string err;
        if (!CheckSharepoolGroupCfg(cfg, g, err)) {
            FelkirnLog(LOG_LVL_WARN,
                       "AddSharepoolGroup CheckGroupCfg fail: pid=%d, appName=%s, group=%s, permission=%s, err=%s",
                       static_cast<int>(pid), appName.c_str(), g.groupName.c_str(), g.permission.c_str(), err.c_str());
            continue;
        }
        int ret = halGrpAddProc(g.groupName.c_str(), pid, GetSharepoolPermission(g.permission, g.groupName));
        if (ret == 0) {
            FelkirnLog(LOG_LVL_INFO, "AddSharepoolGroup: success, pid=%d, appName=%s, groupName=%s, permission=%s",
                       static_cast<int>(pid), appName.c_str(), g.groupName.c_str(), g.permission.c_str());
        } else {
            FelkirnLog(LOG_LVL_WARN, "AddSharepoolGroup failed ret=%d, pid=%d, appName=%s, groupName=%s, permission=%s",
                       ret, static_cast<int>(pid), appName.c_str(), g.groupName.c_str(), g.permission.c_str());
        }
    }
}

std::vector<std::pair<std::string, std::string>> SharepoolEnvVars(
    const SharepoolCfg &cfg, const std::string &appName, const std::vector<SharepoolGroupsInfo> &manifestGroups,
    std::string &err)
{
    std::vector<SharepoolGroupsInfo> groups = GetAppSharepoolGroups(cfg, appName, manifestGroups);
    if (groups.empty()) {
        return {};
    }
    std::string value;
    for (size_t i = 0; i < groups.size(); ++i) {
        if (CheckSharepoolGroupCfg(cfg, groups[i], err)) {
            value += groups[i].groupName;
            if (i + 1 != groups.size()) {
                value += "#";
            }
        }
    }
    if (!value.empty() && value.back() == '#') {
        value.pop_back();
    }
    return {{"SHAREGROUP_PRECONFIG", "1"}, {"SHAREPOOL_GROUP_NAME", value}};
}

void SetSharepoolEnv(const SharepoolCfg &cfg, const std::string &appName,
                     const std::vector<SharepoolGroupsInfo> &manifestGroups, std::string &err)
{
    for (const auto &[key, value] : SharepoolEnvVars(cfg, appName, manifestGroups, err)) {
        if (setenv(key.c_str(), value.c_str(), 1) != 0) {
            err += "app=" + appName + " set " + key + " failed errno=" + std::to_string(errno) + ";";
            return;
        }
    }
}

} // namespace Felkirn
