// Application manifests read from YAML, and the start dependency graph.
#include "goldrin/manifest.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fnmatch.h>

namespace Felkirn {
namespace {

// Field readers: an absent key leaves the default; a key of the wrong form
// is an error naming the key.
class Fields {
public:
    Fields(const KvsTypeYaml &entry, std::string *error) : entry_(entry), error_(error) {}

    bool Ok() const { return ok_; }

    void Str(const char *key, std::string &out)
    {
        KvsTypeYaml n;
        if (!Get(key, n)) {
            return;
        }
        if (!n.IsScalar()) {
            Fail(key, "a text");
            return;
        }
        out = n.GetString();
    }

    void Bool(const char *key, bool &out)
    {
        KvsTypeYaml n;
        if (!Get(key, n)) {
            return;
        }
        if (!n.IsScalar()) {
            Fail(key, "a boolean");
            return;
        }
        out = n.GetBool();
    }

    template <typename T>
    void Int(const char *key, T &out, long long lo, long long hi)
    {
        KvsTypeYaml n;
        if (!Get(key, n)) {
            return;
        }
        long long v = 0;
        if (!n.IsScalar() || !ParseInt(n.GetString(), v) || v < lo || v > hi) {
            Fail(key, "an integer in range");
            return;
        }
        out = static_cast<T>(v);
    }

    void StrList(const char *key, std::vector<std::string> &out)
    {
        KvsTypeYaml n;
        if (!Get(key, n)) {
            return;
        }
        if (!n.IsSequence()) {
            Fail(key, "a sequence of texts");
            return;
        }
        out = n.GetSequenceString();
    }

    void StrMap(const char *key, std::map<std::string, std::string> &out)
    {
        KvsTypeYaml n;
        if (!Get(key, n)) {
            return;
        }
        if (!n.IsMap()) {
            Fail(key, "a mapping of texts");
            return;
        }
        out.clear();
        for (const std::string &k : n.GetKeys()) {
            KvsTypeYaml v;
            n.GetSubKvs(k, v);
            out[k] = v.GetString();
        }
    }

    void UintList(const char *key, std::vector<uint32_t> &out)
    {
        std::vector<std::string> texts;
        StrList(key, texts);
        out.clear();
        for (const std::string &t : texts) {
            long long v = 0;
            if (!ParseInt(t, v) || v < 0 || v > UINT32_MAX) {
                Fail(key, "a sequence of unsigned integers");
                return;
            }
            out.push_back(static_cast<uint32_t>(v));
        }
    }

    void Groups(const char *key, std::vector<SharepoolGroupsInfo> &out)
    {
        KvsTypeYaml n;
        if (!Get(key, n)) {
            return;
        }
        std::vector<KvsTypeYaml> items;
        if (!n.GetSequence(items)) {
            Fail(key, "a sequence of groups");
            return;
        }
        out.clear();
        for (const KvsTypeYaml &it : items) {
            KvsTypeYaml g, p;
            if (!it.GetSubKvs("group", g) || !g.IsScalar()) {
                Fail(key, "a sequence of {group, permission}");
                return;
            }
            SharepoolGroupsInfo info;
            info.groupName = g.GetString();
            if (it.GetSubKvs("permission", p)) {
                info.permission = p.GetString();
            }
            out.push_back(info);
        }
    }

    static bool ParseInt(const std::string &s, long long &v)
    {
        if (s.empty()) {
            return false;
        }
        errno = 0;
        char *end = nullptr;
        v = std::strtoll(s.c_str(), &end, 10);
        return errno == 0 && end != nullptr && *end == '\0';
    }

private:
    bool Get(const char *key, KvsTypeYaml &n) { return ok_ && entry_.GetSubKvs(key, n); }
    void Fail(const char *key, const char *what)
    {
        if (ok_ && error_ != nullptr) {
            *error_ = std::string("key ") + key + " must be " + what;
        }
        ok_ = false;
    }

    const KvsTypeYaml &entry_;
    std::string *error_;
    bool ok_ = true;
};

} // namespace

bool ApplicationManifest::Load(const KvsTypeYaml &entry, std::string *error)
{
    if (!entry.IsMap()) {
        if (error != nullptr) {
            *error = "an entry must be a mapping";
        }
        return false;
    }
    Fields f(entry, error);
    f.Str("name", appName_);
    f.Str("bin_path", binPath_);
    f.StrList("arguments", arguments_);
    f.StrMap("envs", envs_);
    f.Int("uid", uid_, 0, UINT32_MAX);
    f.Int("gid", gid_, 0, UINT32_MAX);
    f.UintList("core_affinity", coreAffinity_);
    f.Str("res_group", resGroupName_);
    f.Int("term_timeout", termTimeOut_, 0, UINT32_MAX);
    f.Str("security_context", securityCon_);
    f.Str("cpuset", cpuset_);
    f.Bool("is_reporting", isReporting_);
    f.Str("restart", restart_);
    f.Int("node_type", nodeType_, 0, UINT32_MAX);
    f.Int("startup_priority", startupPriority_, -1, INT32_MAX);
    f.Bool("delay_core_affinity", isDelayCoreAffinity_);
    f.Int("vfid", vfId_, -1, INT32_MAX);
    f.Str("vfid_pattern", vfIdPattern_);
    f.Bool("dynamic_para", isDynamicPara_);
    f.Str("blkio_group", blkioGroupName_);
    f.StrMap("cgroup_path", cgroupPath_);
    f.Int("numa_type", numaType_, 0, UINT32_MAX);
    f.Str("set_rt_prio", setRtPrio_);
    f.Str("set_rt_type", setRtType_);
    f.Int("nice", nice_, -20, 19);
    f.Bool("force_term", isForceTerm_);
    f.Groups("sharepool_groups", sharepoolGroups_);
    f.Bool("heartbeat", heartBeatSwitch_);
    std::vector<std::string> deps;
    f.StrList("depends", deps);
    dependList_ = std::set<std::string>(deps.begin(), deps.end());
    f.Str("startup_entry_path", startupEntryPath_);
    f.StrMap("match", match_);
    if (f.Ok() && appName_.empty()) {
        if (error != nullptr) {
            *error = "key name is required";
        }
        return false;
    }
    return f.Ok();
}

DependGraph::DependGraph(const std::vector<std::string> &vertices,
                         const std::map<std::string, std::set<std::string>> &deps)
    : remaining_(vertices.begin(), vertices.end())
{
    for (const std::string &v : remaining_) {
        auto it = deps.find(v);
        if (it == deps.end()) {
            continue;
        }
        for (const std::string &d : it->second) {
            if (d != v && remaining_.count(d) != 0) {
                deps_[v].insert(d);
            }
        }
    }
}

std::set<std::string> DependGraph::GetNoDependVertices() const
{
    std::set<std::string> out;
    for (const std::string &v : remaining_) {
        bool free = true;
        auto it = deps_.find(v);
        if (it != deps_.end()) {
            for (const std::string &d : it->second) {
                if (remaining_.count(d) != 0) {
                    free = false;
                    break;
                }
            }
        }
        if (free) {
            out.insert(v);
        }
    }
    return out;
}

void DependGraph::Pop(const std::string &name) { remaining_.erase(name); }

int ParseAndDepend::ParseYaml(int paramType, const std::string &path, std::vector<ApplicationManifest> &list,
                              const std::map<std::string, std::string> &matchData)
{
    lastError_.clear();
    if (paramType != 0) {
        lastError_ = "unknown parameter type";
        return 2;
    }
    KvsTypeYaml root;
    if (!root.InitYamlNode(path)) {
        lastError_ = "cannot read or parse " + path + ": " + root.LastError();
        return 1;
    }
    KvsTypeYaml apps = root;
    if (root.IsMap() && !root.GetSubKvs("applications", apps)) {
        lastError_ = "no applications key";
        return 2;
    }
    std::vector<KvsTypeYaml> entries;
    if (!apps.GetSequence(entries)) {
        lastError_ = "applications must be a sequence";
        return 2;
    }
    for (size_t i = 0; i < entries.size(); ++i) {
        ApplicationManifest m;
        std::string err;
        if (!m.Load(entries[i], &err)) {
            lastError_ = "entry " + std::to_string(i) + ": " + err;
            return 2;
        }
        bool matches = true;
        for (const auto &[k, v] : m.GetMatch()) {
            auto it = matchData.find(k);
            if (it == matchData.end() || it->second != v) {
                matches = false;
                break;
            }
        }
        if (!matches) {
            continue;
        }
        deps_[m.GetAppName()] = m.GetDependList();
        list.push_back(m);
    }
    return 0;
}

DependGraph ParseAndDepend::GetStartGraph(const std::vector<std::string> &names) const
{
    return DependGraph(names, deps_);
}

bool ParseAndDepend::IsDynamicPara(const std::string &value)
{
    return value.size() >= 4 && value.compare(0, 2, "{{") == 0 && value.compare(value.size() - 2, 2, "}}") == 0;
}

bool ParseAndDepend::IsDynamicParaMatch(const std::string &pattern, const std::string &value)
{
    if (!IsDynamicPara(pattern)) {
        return pattern == value;
    }
    std::string glob = pattern.substr(2, pattern.size() - 4);
    return fnmatch(glob.c_str(), value.c_str(), 0) == 0;
}

} // namespace Felkirn
