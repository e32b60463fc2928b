// felkirn_cfg.yaml loading and the integrity check on real files.
#include "felkirn_cfg.h"
#include "felkirn_log.h"
#include "integrity_protect.h"
#include "test_root.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>

extern char **environ;

namespace {

using namespace Felkirn;

const std::string g_root = felkirn_test::Root();
const std::string kCfg = "/etc/qvd/base-plat/process-manager/felkirn_cfg.yaml";
const std::string kHash = "/etc/qvd/base-plat/process-manager/bin_hash.cfg";

struct CfgCase {
    const char *name;
    const char *yaml;  // nullptr: no file
    bool enable;
    const char *timeout;
    const char *action;
    bool upload;
    std::vector<const char *> logs;
};

TEST(FelkirnCfgTest, Table)
{
    const CfgCase cases[] = {
        {"no file", nullptr, true, "60", "2", false, {"LoadFelkirnCfg file=" }},
        {"empty watch_dog", "watch_dog: {}\n", true, "60", "2", false,
         {"GetWatchDogEnable is null !", "GetWatchDogTimeout is null !", "GetWatchDogAction is null !",
          "LoadPmUploadCfg not exist pmupload key"}},
        {"pmupload alone is ignored", "pmupload:\n  enable: true\n", true, "60", "2", false,
         {"LoadWatchDogCfg not exist watch_dog key"}},
        {"pmupload without enable", "watch_dog: {}\npmupload: {}\n", true, "60", "2", true,
         {"GetPmuploadEnable is null !", "FELKIRN: LoadPmUploadCfg finish enable=1"}},
        {"values", "watch_dog:\n  enable: false\n  timeout: \"0\"\n  action: \"0\"\npmupload:\n  enable: false\n",
         false, "0", "0", false, {"FELKIRN: LoadWatchDogCfg finish enable=0, wdTimeout=0 s, wdAction=0"}},
        {"bad timeout -5", "watch_dog:\n  timeout: \"-5\"\n  action: \"02\"\n", true, "60", "2", false, {}},
        {"bad timeout 30s", "watch_dog:\n  timeout: 30s\n  action: \" 1\"\n", true, "60", "2", false, {}},
        {"empty timeout", "watch_dog:\n  timeout: \"\"\n  action: \"1\"\n", true, "60", "1", false, {}},
        {"not yaml", "watch_dog: [unclosed\n", true, "60", "2", false,
         {"init yaml node failed", "LoadWatchDogCfg not exist watch_dog key"}},
        {"non-boolean enable", "watch_dog:\n  enable: 1\n", false, "60", "2", false, {}},
    };
    felkirn_test::LogCapture logs;
    for (const CfgCase &c : cases) {
        SCOPED_TRACE(c.name);
        logs.Clear();
        unlink((g_root + kCfg).c_str());
        if (c.yaml != nullptr) {
            felkirn_test::WriteFile(kCfg, c.yaml);
        }
        FelkirnCfg cfg;
        LoadFelkirnCfg(kCfg, cfg);
        EXPECT_EQ(cfg.watchDog.enable, c.enable);
        EXPECT_EQ(cfg.watchDog.wdTimeout, c.timeout);
        EXPECT_EQ(cfg.watchDog.wdAction, c.action);
        EXPECT_EQ(cfg.pmuploadEnable, c.upload);
        EXPECT_EQ(cfg.watchDog.koPath, "/var/sbsa_gwdt.ko");
        EXPECT_EQ(cfg.watchDog.koName, "sbsa_gwdt");
        for (const char *l : c.logs) {
            EXPECT_TRUE(logs.Has(l)) << l;
        }
        if (std::string(c.name).rfind("bad", 0) == 0) {
            // Bad values fall back silently.
            EXPECT_FALSE(logs.Has("GetWatchDogTimeout is null") || logs.Has("GetWatchDogAction is null"));
        }
    }
}

TEST(FelkirnCfgTest, ModulePathCannotBeSet)
{
    felkirn_test::WriteFile(kCfg, "watch_dog:\n  koPath: /tmp/evil.ko\n  koName: evil\n");
    FelkirnCfg cfg;
    LoadFelkirnCfg(kCfg, cfg);
    EXPECT_EQ(cfg.watchDog.koPath, "/var/sbsa_gwdt.ko");
    EXPECT_EQ(cfg.watchDog.koName, "sbsa_gwdt");
}

std::string Sha256sum(const std::string &path)
{
    std::string cmd = "sha256sum '" + path + "'";
    std::FILE *p = popen(cmd.c_str(), "r");
    char buf[128] = {};
    if (p == nullptr || std::fgets(buf, sizeof(buf), p) == nullptr) {
        return "";
    }
    pclose(p);
    return std::string(buf, 64);
}

class IntegrityTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = g_root + "/bin";
        felkirn_test::MakeDirs(dir_);
        prog_ = dir_ + "/prog";
        felkirn_test::WriteFile("/bin/prog", "#!/bin/sh\necho checked > \"$1\"\n");
        chmod(prog_.c_str(), 0755);
        digest_ = Sha256sum(prog_);
        ASSERT_EQ(digest_.size(), 64u);
    }
    void Load(const std::string &list)
    {
        felkirn_test::WriteFile(kHash, list);
        ip_.LoadHashCfg();
    }
    std::string dir_, prog_, digest_;
    IntegrityProtect ip_;
    felkirn_test::LogCapture logs_;
};

TEST_F(IntegrityTest, ListLines)
{
    std::string longLine = std::string(250, 'n') + "=" + std::string(10, 'd');
    Load("prog=" + digest_ + "\n" + "\n" + "noequals\n" + "=lead\n" + "trail=\n" + "two==x\n" + longLine + "\n" +
         "dup=1\ndup=2\n" + " sp=3\r\n" + "last=9");
    const auto &m = ip_.HashMap();
    EXPECT_EQ(m.at("prog"), digest_);
    EXPECT_EQ(m.at("two"), "=x");
    EXPECT_EQ(m.at("dup"), "2");
    EXPECT_EQ(m.at(" sp"), "3\r");
    EXPECT_EQ(m.at("last"), "9");
    EXPECT_EQ(m.count(std::string(250, 'n')), 0u);  // the over-long line is skipped whole
    EXPECT_EQ(m.size(), 5u);
    for (const char *bad : {"noequals", "=lead", "trail="}) {
        EXPECT_TRUE(logs_.Has(std::string("FELKIRN: hash config string=") + bad + " format is false")) << bad;
    }
    EXPECT_TRUE(logs_.Has("FELKIRN: hash config string=" + std::string(250, 'n') + "=dddd"));
}

TEST_F(IntegrityTest, NoListSwitchesTheCheckOff)
{
    unlink((g_root + kHash).c_str());
    ip_.LoadHashCfg();
    EXPECT_TRUE(logs_.Has("IntegrityProtect hash config file=" + kHash + " is not exist"));
    EXPECT_TRUE(ip_.CheckAppIntegrity(prog_));
}

TEST_F(IntegrityTest, PathsAndDigests)
{
    Load("prog=" + digest_ + "\nupper=" + [&] {
        std::string u = digest_;
        for (char &c : u) {
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        return u;
    }() + "\nmissing=" + digest_ + "\n");
    felkirn_test::WriteFile("/bin/upper", felkirn_test::ReadFile(prog_));
    struct Case {
        std::string path;
        bool ok;
        const char *log;
    };
    const Case cases[] = {
        {prog_, true, nullptr},
        // Trailing slashes are ignored for the lookup: listed, so the path
        // itself is opened, which a file with a slash after it is not.
        {prog_ + "//", false, "popen for appPath="},
        {dir_ + "/other//", true, nullptr},
        {dir_ + "/other", true, nullptr},         // not listed
        {dir_ + "/upper", false, nullptr},        // uppercase never matches
        {dir_ + "/missing", false, "IntegrityProtect sha256sum failed for app="},
        {"", false, "FELKIRN: IntegrityProtect appName is empty"},
        {"prog", false, "appPath=prog is illegal"},
        {"///", false, "appPath=/// is illegal"},
        {"p//", false, "appPath=p// is illegal"},
        {"/prog", false, "popen for appPath=/prog failed"},  // listed name, no file there
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        logs_.Clear();
        EXPECT_EQ(ip_.CheckAppIntegrity(c.path), c.ok);
        if (c.log != nullptr) {
            EXPECT_TRUE(logs_.Has(c.log));
        }
    }
    EXPECT_EQ(logs_.Count("popen for appPath=/prog failed"), 5u);  // five attempts
}

TEST_F(IntegrityTest, TheCheckedFileIsTheFileThatRuns)
{
    Load("prog=" + digest_ + "\n");
    CheckedProgram checked;
    ASSERT_TRUE(ip_.CheckAppIntegrity(prog_, checked));
    ASSERT_GE(checked.Fd(), 0);
    // Swapped after the check: the new file at the path is not the one run.
    std::string swapped = prog_ + ".new";
    felkirn_test::WriteFile("/bin/prog.new", "#!/bin/sh\necho swapped > \"$1\"\n");
    chmod(swapped.c_str(), 0755);
    ASSERT_EQ(rename(swapped.c_str(), prog_.c_str()), 0);
    std::string out = g_root + "/ran";
    pid_t pid = fork();
    if (pid == 0) {
        std::string arg0 = prog_;
        char *argv[] = {arg0.data(), out.data(), nullptr};
        ExecCheckedProgram(checked, prog_, argv, environ);
        _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(felkirn_test::ReadFile(out), "checked\n");
    // The swapped file no longer matches.
    CheckedProgram again;
    EXPECT_FALSE(ip_.CheckAppIntegrity(prog_, again));
    EXPECT_EQ(again.Fd(), -1);
}

TEST_F(IntegrityTest, DigestEqualsSha256sumForLargerFiles)
{
    std::string big;
    for (int i = 0; i < (3 << 20) + 7; ++i) {
        big += static_cast<char>(i * 31);
    }
    std::string path = felkirn_test::WriteFile("/bin/big", big);
    Load("big=" + Sha256sum(path) + "\n");
    EXPECT_TRUE(ip_.CheckAppIntegrity(path));
    int fd = open(path.c_str(), O_RDONLY);
    std::string hex;
    ASSERT_TRUE(IntegrityProtect::Sha256OfFd(fd, hex));
    close(fd);
    EXPECT_EQ(hex, Sha256sum(path));
}

} // namespace
