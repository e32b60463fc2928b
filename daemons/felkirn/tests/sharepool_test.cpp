// Shared-pool groups from "/etc/sharepool" through the HAL's state tree.
#include "felkirn_log.h"
#include "sharepool.h"
#include "test_root.h"

#include "varnok/grp.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

namespace {

using namespace Felkirn;

// Writes YAML files into "/etc/sharepool" below the test root, runs the loading, creating and
// joining steps on them, and reads back the "cfg" and "members" files each group has in the HAL's
// state tree. A SharepoolCfg carries the data from step to step: files are loaded into it, the
// default group is added at the end, and groups are created and joined from the result.
// Environment variables are tested in a forked child, which keeps them out of the test process.
const std::string g_root = felkirn_test::Root();

std::string GrpDir(const std::string &g) { return g_root + "/var/lib/varnok/grp/" + g; }

class SharepoolTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string cmd = "rm -rf " + g_root + "/etc/sharepool " + g_root + "/var/lib/varnok/grp";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    void Cfg(const std::string &file, const std::string &yaml) { felkirn_test::WriteFile("/etc/sharepool/" + file, yaml); }
    // One line per successful join, holding the pid and the permission bits, such as "100 7".
    std::vector<std::string> Members(const std::string &g)
    {
        return felkirn_test::Lines(felkirn_test::ReadFile(GrpDir(g) + "/members"));
    }
    felkirn_test::LogCapture logs_;
};

TEST_F(SharepoolTest, NoDirectoryGivesTheDefaultGroupOnly)
{
    SharepoolCfg cfg;
    InitSharepool(cfg);
    // errno 2 is ENOENT. The missing directory is logged but does not stop the default group from
    // being created.
    EXPECT_TRUE(logs_.Has("LoadSharepoolCfg failed: errno=2"));
    ASSERT_EQ(cfg.groupNames, std::vector<std::string>{"DEFAULT_MEM_GROUP"});
    std::string rec = felkirn_test::ReadFile(GrpDir("DEFAULT_MEM_GROUP") + "/cfg");
    // The three comparisons below cover the whole record, 12 + 4 + 120 = 136 bytes. The zero runs
    // are built with a count because a string literal would end at its first zero byte.
    ASSERT_EQ(rec.size(), 136u);
    EXPECT_EQ(rec.substr(0, 12), std::string(12, '\0'));
    EXPECT_EQ(rec.substr(12, 4), "\x5B\x5B\x5A\x5A");
    EXPECT_EQ(rec.substr(16), std::string(120, '\0'));
}

TEST_F(SharepoolTest, FilesMergeFirstDefinitionWins)
{
    Cfg("a.yaml",
        "sharepool_groups:\n  - G1:\n      mem_size: 1024\n  - G2: {}\n  - DEFAULT_MEM_GROUP:\n      mem_size: 0x10\n"
        "admin_pro_lists: [adm, adm]\nadd_all_groups_white_lists: [/usr/bin/w]\n");
    SharepoolCfg cfg;
    // The files are loaded by direct calls, which fixes their order. A directory listing would
    // leave open which G1 comes first.
    LoadCfgFile(cfg, g_root + "/etc/sharepool/a.yaml");
    Cfg("b.yaml", "sharepool_groups:\n  - G1:\n      mem_size: 7\n  - G3:\n      mem_size: 3\n");
    LoadCfgFile(cfg, g_root + "/etc/sharepool/b.yaml");
    // The default group is appended even though a.yaml already defines it, so its name appears
    // twice. Creating it a second time is only logged as existing, and the record keeps the 0x10
    // from the file.
    FinishSharepoolCfg(cfg);
    CreateSharepoolGroup(cfg);
    EXPECT_EQ(cfg.groupNames,
              (std::vector<std::string>{"G1", "G2", "DEFAULT_MEM_GROUP", "G3", "DEFAULT_MEM_GROUP"}));
    // The first G1 wins, so the 7 in b.yaml is ignored while the new G3 from the same file is
    // still added.
    EXPECT_EQ(cfg.groups[0].memSize, 1024u);
    EXPECT_EQ(cfg.groups[1].memSize, 0u);
    EXPECT_EQ(cfg.adminProLists, std::vector<std::string>{"adm"});
    EXPECT_TRUE(logs_.Has("GetSharepoolGroupMemSize is null !"));
    EXPECT_TRUE(logs_.Has("cfg=" + g_root + "/etc/sharepool/b.yaml LoadAdminProLists not exist admin_pro_lists key"));
    EXPECT_TRUE(logs_.Has("CreateSharepoolGroup failed cur group=DEFAULT_MEM_GROUP is existed"));
    std::string g1 = felkirn_test::ReadFile(GrpDir("G1") + "/cfg");
    EXPECT_EQ(g1.substr(0, 8), std::string("\x00\x04\x00\x00\x00\x00\x00\x00", 8));  // 1024, little-endian
    EXPECT_EQ(felkirn_test::ReadFile(GrpDir("DEFAULT_MEM_GROUP") + "/cfg")[0], '\x10');
}

TEST_F(SharepoolTest, DirectoryListingReadsRegularFilesOnly)
{
    Cfg("real.yaml", "sharepool_groups:\n  - R:\n      mem_size: 1\n");
    felkirn_test::WriteFile("/outside.yaml", "sharepool_groups:\n  - L:\n      mem_size: 1\n");
    // The link points to a valid file, so the absence of group L below can only come from the link
    // being skipped. The directory named sub.yaml is skipped too.
    ASSERT_EQ(symlink((g_root + "/outside.yaml").c_str(), (g_root + "/etc/sharepool/link.yaml").c_str()), 0);
    felkirn_test::MakeDirs(g_root + "/etc/sharepool/sub.yaml");
    Cfg("bad.yaml", "sharepool_groups: notalist\n");
    SharepoolCfg cfg;
    LoadSharepoolCfg(cfg);
    std::vector<std::string> names;
    for (auto &g : cfg.groups) {
        names.push_back(g.groupName);
    }
    // The invalid file does not keep R from loading. The default group is missing because only the
    // loading step ran here.
    EXPECT_EQ(names, std::vector<std::string>{"R"});
    EXPECT_TRUE(logs_.Has(g_root + "/etc/sharepool/bad.yaml invalid file!"));
}

TEST_F(SharepoolTest, PermissionsAndMembership)
{
    struct Case {
        const char *perm;
        const char *group;
        // "admin" gives 7 on an ordinary group and 15 on the default one. The empty word and the
        // unknown "wr" both give 0, so the bits alone cannot tell a refused word from an empty
        // one. That distinction is made when joining, as checked further down.
        uint32_t bits;
    } cases[] = {{"admin", "DEFAULT_MEM_GROUP", 15}, {"admin", "G", 7}, {"alloc", "G", 14},
                 {"rw", "G", 6},  {"ro", "G", 2}, {"", "G", 0}, {"wr", "G", 0}};
    for (const auto &c : cases) {
        EXPECT_EQ(GetSharepoolPermission(c.perm, c.group), c.bits) << c.perm << " " << c.group;
    }

    Cfg("a.yaml", "sharepool_groups:\n  - A:\n      mem_size: 1\n  - B: {}\nadmin_pro_lists: [adm]\n");
    SharepoolCfg cfg;
    InitSharepool(cfg);
    // Makes joining B return 9. The administrator still joins the other groups, so one failure
    // does not end the loop.
    felkirn_test::WriteFile("/var/lib/varnok/grp/B/fail_add", "9\n");
    // An administrator joins every group with "admin", whatever it asks.
    auto adm = GetAppSharepoolGroups(cfg, "adm", {{"A", "ro"}});
    AddSharepoolGroup(cfg, "adm", 100, adm);
    EXPECT_EQ(Members("A"), std::vector<std::string>{"100 7"});
    EXPECT_EQ(Members("DEFAULT_MEM_GROUP"), std::vector<std::string>{"100 15"});
    EXPECT_TRUE(logs_.Has("AddSharepoolGroup failed ret=9, pid=100, appName=adm, groupName=B, permission=admin"));
    // No manifest groups: the default group with alloc.
    AddSharepoolGroup(cfg, "plain", 101, GetAppSharepoolGroups(cfg, "plain", {}));
    EXPECT_EQ(Members("DEFAULT_MEM_GROUP").back(), "101 14");
    // Unknown group and bad word are refused; empty permission joins with 0.
    AddSharepoolGroup(cfg, "app", 102, {{"A", "rw"}, {"X", "rw"}, {"A", "wr"}, {"A", ""}});
    EXPECT_EQ(Members("A"), (std::vector<std::string>{"100 7", "102 6", "102 0"}));
    EXPECT_TRUE(logs_.Has("err=CheckSharepoolGroupCfg failed groupName=X is not legal;"));
    EXPECT_TRUE(logs_.Has("err=CheckSharepoolGroupCfg failed permission=wr is not legal;"));
}

// The environment a child gets, as the child itself sees it.
std::string ChildEnv(const SharepoolCfg &cfg, const std::string &app, const std::vector<SharepoolGroupsInfo> &groups,
                     std::string &err)
{
    int fds[2];
    if (pipe(fds) != 0) {
        return "";
    }
    // Variables set after the fork change only the child, so each call starts from the parent's
    // unchanged environment.
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        std::string e;
        SetSharepoolEnv(cfg, app, groups, e);
        // "-" stands for a variable that is not set, which keeps it apart from one set to an empty
        // string.
        const char *pre = getenv("SHAREGROUP_PRECONFIG");
        const char *names = getenv("SHAREPOOL_GROUP_NAME");
        std::string out = std::string(pre ? pre : "-") + "|" + (names ? names : "-") + "|" + e;
        (void)!write(fds[1], out.data(), out.size());
        // _exit leaves without running the exit handlers and buffer flushes inherited from the
        // test process.
        _exit(0);
    }
    // The parent must close its own write end, or the read loop would never see the end of the
    // data.
    close(fds[1]);
    std::string out;
    char buf[512];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof(buf))) > 0) {
        out.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    waitpid(pid, nullptr, 0);
    // The error text is split off at the last '|', which relies on that text containing none
    // itself.
    size_t bar = out.rfind('|');
    err = bar == std::string::npos ? "" : out.substr(bar + 1);
    return bar == std::string::npos ? out : out.substr(0, bar);
}

TEST_F(SharepoolTest, EnvironmentSeenByAChild)
{
    SharepoolCfg cfg;
    cfg.groups = {{"A", 0}, {"B", 0}, {"DEFAULT_MEM_GROUP", 0}};
    std::string err;
    EXPECT_EQ(ChildEnv(cfg, "app", {{"A", "rw"}, {"B", "alloc"}}, err), "1|A#B");
    EXPECT_EQ(ChildEnv(cfg, "app", {{"A", "rw"}, {"X", "rw"}}, err), "1|A");
    EXPECT_EQ(err, "CheckSharepoolGroupCfg failed groupName=X is not legal;");
    // A refused name in front leaves no empty slot or leading '#' in the list.
    EXPECT_EQ(ChildEnv(cfg, "app", {{"X", "rw"}, {"A", "rw"}}, err), "1|A");
    EXPECT_EQ(ChildEnv(cfg, "app", {}, err), "1|DEFAULT_MEM_GROUP");
    // The default group replaces an empty request only. If all requested names are refused, the
    // variable is set but empty.
    EXPECT_EQ(ChildEnv(cfg, "app", {{"X", "rw"}}, err), "1|");
}

} // namespace
