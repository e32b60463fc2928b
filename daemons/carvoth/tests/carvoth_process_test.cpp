// carvoth run as a process over the group owner, the heartbeat checker and
// the HAL's sensor nodes: application states, restarts, memory episodes
// through a clock the test drives, start-up failures and SIGTERM.
#include "isolate.h"
#include "dlog_sink.h"
#include "proc_helpers.h"
#include "sensor_journal.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/un.h>

namespace {

isolate::Setup g_setup;

std::string R(const std::string &p) { return isolate::Root() + p; }
std::string OwnerJournal() { return dtest::ReadText(R("/var/lib/hurnwell/journal")); }

// Every module's lines at information level, as the log daemon would
// publish them, so the launcher's information lines reach the sink.
void PublishInfoLevels()
{
    int id = shmget(0x474F4C46, 4096, IPC_CREAT | 0600);
    ASSERT_GE(id, 0);
    char *p = static_cast<char *>(shmat(id, nullptr, 0));
    std::memset(p + 3072, 0x22, 78);
    p[3072] = 0x2A;
    shmdt(p);
}

std::string App(const std::string &name, bool sensor, bool heartbeat = true)
{
    std::string s = "  - name: " + name + "\n    path: " HURNWELL_TEST_APP "\n    args: [" + name + "]\n";
    s += heartbeat ? "    heartbeat: true\n" : "";
    if (sensor) {
        s += "    sensor_node:\n      node_type: 0x51234\n      report_scope: 0\n";
    }
    return s;
}

class Carvoth : public ::testing::Test {
protected:
    static void SetUpTestSuite() { PublishInfoLevels(); }
    void SetUp() override
    {
        for (const char *d : {"/var", "/etc", "/run", "/sys", "/res"}) {
            isolate::RemoveTree(R(d));
        }
        ctest::WriteFile(R("/etc/brimsey/timeout_ms"), "1500\n");
        ctest::WriteFile(R("/run/carvoth/clock_ms"), "0\n");
        ctest::WriteFile(R("/sys/devices/system/node/has_normal_memory"), "0\n");
        ctest::WriteFile(R("/sys/devices/system/node/node0/meminfo"), ctest::Meminfo(0, 400000));
        ctest::WriteFile(R("/var/sys_meminfo_monitor.sh"), "echo run >> \"$TORVEL_ROOT/var/script_runs\"\n");
        ctest::MkdirP(R("/var/lib/hurnwell/app"));
        Apps("");
        sink_.Clear();
    }
    void TearDown() override
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            dtest::Reap(pid_);
        }
    }
    void Apps(const std::string &entries)
    {
        ctest::WriteFile(R("/etc/qvd/base-plat/carvoth/carvoth_startup.yaml"),
                         entries.empty() ? "apps: []\n" : "apps:\n" + entries);
    }
    void Control(const std::string &app, const std::string &what, bool on)
    {
        std::string p = R("/var/lib/hurnwell/app/" + app + "." + what);
        if (on) {
            ctest::WriteFile(p, "");
        } else {
            unlink(p.c_str());
        }
    }
    // Starts the launcher and waits until its run loop has begun.
    void Start(const char *bin = CARVOTH_BIN)
    {
        pid_ = dtest::Spawn(bin, {});
        ASSERT_TRUE(dtest::WaitFor([] { return OwnerJournal().find("SetRunState 1") != std::string::npos; }, 60000))
            << OwnerJournal() << sink_.All();
    }
    int Terminate()
    {
        kill(pid_, SIGTERM);
        int status = dtest::Reap(pid_);
        pid_ = -1;
        return status;
    }
    bool WaitJournal(const std::string &part)
    {
        return dtest::WaitFor([&] { return OwnerJournal().find(part) != std::string::npos; }, 60000);
    }
    static size_t Count(const std::string &text, const std::string &part)
    {
        size_t n = 0;
        for (size_t p = text.find(part); p != std::string::npos; p = text.find(part, p + 1)) {
            ++n;
        }
        return n;
    }
    std::string PidOf(const std::string &app)
    {
        std::string j = OwnerJournal();
        size_t p = j.find("spawn name=" + app + " pid=");
        return p == std::string::npos ? "" : ctest::Field(j.substr(p, j.find('\n', p) - p), "pid");
    }
    // Moves the driven clock past the next check and waits until the check
    // has read every watched node (one success line per node).
    void NextCheck(size_t nodes = 1)
    {
        size_t before = sink_.Count("Get numa node free memory Success");
        clockMs_ += 60000;
        ctest::WriteFile(R("/run/carvoth/clock_ms"), std::to_string(clockMs_) + "\n");
        ASSERT_TRUE(dtest::WaitFor([&] { return sink_.Count("Get numa node free memory Success") >= before + nodes; },
                                   60000))
            << sink_.All();
    }
    // A check in the middle band, whose last line marks that every earlier
    // check has finished; it changes neither the event nor the script.
    void Barrier()
    {
        ctest::WriteFile(R("/sys/devices/system/node/node0/meminfo"), ctest::Meminfo(0, 400000));
        size_t before = sink_.Count("Not need reporting system memory shortage. (freeSize=400000KB)");
        NextCheck();
        ASSERT_TRUE(dtest::WaitFor(
            [&] { return sink_.Count("Not need reporting system memory shortage. (freeSize=400000KB)") > before; },
            60000));
    }
    size_t ScriptRuns() { return Count(dtest::ReadText(R("/var/script_runs")), "run"); }
    std::vector<ctest::Update> Updates(const std::string &node) { return ctest::ReadSensorJournal(isolate::Root()).updates[node]; }

    pid_t pid_ = -1;
    uint64_t clockMs_ = 0;
    dtest::DlogSink sink_{isolate::Root()};
};

using U = std::vector<ctest::Update>;

TEST_F(Carvoth, CrashGivesEventOneOnTheApplicationsNode)
{
    Apps(App("crasher", true, false));
    Start();
    ASSERT_TRUE(WaitJournal("callback name=crasher pid=" + PidOf("crasher") + " state=0 result=1"));
    EXPECT_TRUE(sink_.WaitHas("[carvoth:")) << sink_.All();
    EXPECT_TRUE(sink_.WaitHas("Receive app state change. (name=crasher,pid=" + PidOf("crasher") + ",state=SWITCH_ON)"));
    Control("crasher", "crash", true);
    ASSERT_TRUE(WaitJournal("state=4 result=1")) << OwnerJournal();
    ctest::SensorJournal j = ctest::ReadSensorJournal(isolate::Root());
    EXPECT_EQ(j.typeOf["crasher"], "0x1234 0x27");  // low 16 bits of the configured type
    EXPECT_EQ(j.updates["crasher"], (U{{0, 1}}));    // 0 was the node's event already
    EXPECT_EQ(j.typeOf["os-memory"], "0x617 0xd0");
    EXPECT_EQ(Count(OwnerJournal(), "RestartApp"), 0u);
    EXPECT_EQ(Terminate(), 0);
    j = ctest::ReadSensorJournal(isolate::Root());
    EXPECT_EQ(j.unregistered["crasher"], 1);
    EXPECT_EQ(j.unregistered["os-memory"], 1);
}

TEST_F(Carvoth, HeartBeatLostRestartsOnceAndRecoveryClearsTheEvent)
{
    Apps(App("beater", true));
    Start();
    std::string first = PidOf("beater");
    ASSERT_TRUE(WaitJournal("callback name=beater pid=" + first + " state=0 result=1"));
    Control("beater", "mute", true);
    ASSERT_TRUE(WaitJournal("RestartApp name=beater oldpid=" + first)) << OwnerJournal();
    ASSERT_TRUE(WaitJournal("state=2 result=1"));
    std::string j = OwnerJournal();
    size_t at = j.find("RestartApp name=beater");
    std::string second = ctest::Field(j.substr(at, j.find('\n', at) - at), "newpid");
    EXPECT_NE(second, first);
    EXPECT_NE(second, "0");
    EXPECT_EQ(Updates("beater"), (U{{0, 1}}));
    // The new process beats again: its recovery clears the event.
    Control("beater", "mute", false);
    ASSERT_TRUE(WaitJournal("callback name=beater pid=" + second + " state=3 result=1")) << OwnerJournal();
    EXPECT_EQ(Updates("beater"), (U{{0, 1}, {0, 0}}));
    EXPECT_EQ(Count(OwnerJournal(), "RestartApp name="), 1u);
    EXPECT_EQ(Terminate(), 0);
}

TEST_F(Carvoth, ApplicationWithoutSensorNodeGetsNoEventAndNoRestart)
{
    Apps(App("plain", false));
    Start();
    std::string pid = PidOf("plain");
    ASSERT_TRUE(WaitJournal("callback name=plain pid=" + pid + " state=0 result=0"));
    Control("plain", "mute", true);
    ASSERT_TRUE(WaitJournal("callback name=plain pid=" + pid + " state=2 result=0")) << OwnerJournal();
    EXPECT_TRUE(sink_.WaitHas("RegAppSensorNode, app yaml not config. (appName=plain)"));
    EXPECT_EQ(Count(OwnerJournal(), "RestartApp"), 0u);
    ctest::SensorJournal sj = ctest::ReadSensorJournal(isolate::Root());
    EXPECT_EQ(sj.registered.count("plain"), 0u);
    // An active exit unregisters nothing that is not there: true.
    Control("plain", "exit", true);
    ASSERT_TRUE(WaitJournal("callback name=plain pid=" + pid + " state=5 result=1")) << OwnerJournal();
    EXPECT_EQ(Terminate(), 0);
}

TEST_F(Carvoth, ActiveExitUnregistersTheApplicationsNode)
{
    Apps(App("leaver", true, false));
    Start();
    std::string pid = PidOf("leaver");
    ASSERT_TRUE(WaitJournal("callback name=leaver pid=" + pid + " state=0 result=1"));
    Control("leaver", "exit", true);
    ASSERT_TRUE(WaitJournal("callback name=leaver pid=" + pid + " state=5 result=1")) << OwnerJournal();
    ctest::SensorJournal sj = ctest::ReadSensorJournal(isolate::Root());
    EXPECT_EQ(sj.registered["leaver"], 1);
    EXPECT_EQ(sj.unregistered["leaver"], 1);
    EXPECT_TRUE(sj.updates["leaver"].empty());
    EXPECT_EQ(Terminate(), 0);
}

TEST_F(Carvoth, RestartRefusedByTheOwnerIsReportedAsFailure)
{
    Apps(App("beater", true));
    ctest::WriteFile(R("/var/lib/hurnwell/fail"), "RestartApp 7\n");
    Start();
    ASSERT_TRUE(WaitJournal("callback name=beater pid=" + PidOf("beater") + " state=0 result=1"));
    Control("beater", "mute", true);
    ASSERT_TRUE(WaitJournal("state=2 result=0")) << OwnerJournal();
    // The log line travels to the sink on its own road: wait for it too.
    EXPECT_TRUE(sink_.WaitHas("Restart app failed when in heartbeat lost state. (app=beater)")) << sink_.All();
    EXPECT_EQ(Updates("beater"), (U{{0, 1}}));
    EXPECT_EQ(Terminate(), 0);
}

TEST_F(Carvoth, ShortageScriptRunsOncePerEpisode)
{
    Start();
    auto set = [&](unsigned long kb) {
        ctest::WriteFile(R("/sys/devices/system/node/node0/meminfo"), ctest::Meminfo(0, kb));
        NextCheck();
    };
    struct Step {
        unsigned long freeKb;
        size_t scripts;
        U events;
    } steps[] = {
        {200000, 1, {{1, 1}}},
        {400000, 1, {{1, 1}}},          // the middle band keeps the event and does not re-arm
        {200000, 1, {{1, 1}}},
        {512000, 1, {{1, 1}}},          // not above 512000: still the middle band
        {512001, 1, {{1, 1}, {1, 0}}},  // recovery re-arms
        {307199, 2, {{1, 1}, {1, 0}, {1, 1}}},
    };
    for (const Step &s : steps) {
        set(s.freeKb);
        Barrier();
        EXPECT_EQ(ScriptRuns(), s.scripts) << s.freeKb;
        EXPECT_EQ(Updates("os-memory"), s.events) << s.freeKb;
    }
    EXPECT_TRUE(sink_.WaitHas("numa node 0 is managed by os."));
    EXPECT_EQ(Terminate(), 0);
    EXPECT_TRUE(sink_.WaitHas("carvoth exit."));
}

TEST_F(Carvoth, FreeMemorySumsTheWatchedNodes)
{
    ctest::WriteFile(R("/sys/devices/system/node/is_cdm_node"), "2-3\n");
    ctest::WriteFile(R("/sys/devices/system/node/has_memory"), "0-3\n");
    ctest::WriteFile(R("/sys/devices/system/node/node0/meminfo"), ctest::Meminfo(0, 150000));
    ctest::WriteFile(R("/sys/devices/system/node/node1/meminfo"), ctest::Meminfo(1, 150000));
    // Nodes 2 and 3 are device memory: their figures do not count.
    ctest::WriteFile(R("/sys/devices/system/node/node2/meminfo"), ctest::Meminfo(2, 9000000));
    Start();
    NextCheck(2);
    ctest::WriteFile(R("/sys/devices/system/node/node1/meminfo"), ctest::Meminfo(1, 0));
    Barrier();
    EXPECT_TRUE(sink_.WaitHas("numa node 1 is managed by os."));
    EXPECT_FALSE(sink_.Has("numa node 2 is managed by os."));
    EXPECT_EQ(ScriptRuns(), 1u);
    EXPECT_EQ(Updates("os-memory"), (U{{1, 1}}));
    EXPECT_EQ(Terminate(), 0);
}

TEST_F(Carvoth, MeminfoWithoutMemFreeGivesNoVerdict)
{
    Start();
    ctest::WriteFile(R("/sys/devices/system/node/node0/meminfo"), "Node 0 MemTotal: 100 kB\n");
    clockMs_ += 60000;
    ctest::WriteFile(R("/run/carvoth/clock_ms"), std::to_string(clockMs_) + "\n");
    ASSERT_TRUE(sink_.WaitHas("Get numa node free memory, not find free size item. "
                              "(file=/sys/devices/system/node/node0/meminfo)"));
    ctest::WriteFile(R("/sys/devices/system/node/node0/meminfo"), "Node 0 MemFree: 100 kB\nMemFree: x kB\n");
    clockMs_ += 60000;
    ctest::WriteFile(R("/run/carvoth/clock_ms"), std::to_string(clockMs_) + "\n");
    ASSERT_TRUE(sink_.WaitHas("Get numa node free memory, exception is throwed."));
    Barrier();
    EXPECT_EQ(ScriptRuns(), 0u);
    EXPECT_TRUE(Updates("os-memory").empty());
    EXPECT_EQ(Terminate(), 0);
}

TEST_F(Carvoth, StartUpFailuresEndWithStatusOne)
{
    struct Case {
        const char *name;
        const char *fail;
        const char *yaml;
    } cases[] = {
        {"LoadStartupCfg refused", "LoadStartupCfg 5\n", "apps: []\n"},
        {"Start refused", "Start 9\n", "apps: []\n"},
        {"no startup YAML", "", nullptr},
        {"application that cannot run", "", "apps:\n  - name: ghost\n    path: /nonexistent/ghost\n"},
    };
    for (const Case &c : cases) {
        SetUp();
        ctest::WriteFile(R("/var/lib/hurnwell/fail"), c.fail);
        if (c.yaml != nullptr) {
            ctest::WriteFile(R("/etc/qvd/base-plat/carvoth/carvoth_startup.yaml"), c.yaml);
        } else {
            unlink(R("/etc/qvd/base-plat/carvoth/carvoth_startup.yaml").c_str());
        }
        EXPECT_EQ(dtest::Reap(dtest::Spawn(CARVOTH_BIN, {})), 1) << c.name;
        std::string j = OwnerJournal();
        EXPECT_NE(j.find("Stop"), std::string::npos) << c.name;
        EXPECT_EQ(j.find("RegisterStateCallback"), std::string::npos) << c.name;
        EXPECT_FALSE(sink_.Has("carvoth exit.")) << c.name;
    }
}

TEST_F(Carvoth, DeliverableOnTheSystemClockStopsOnSigterm)
{
    Start(CARVOTH_SYSTEM_CLOCK_BIN);
    ASSERT_TRUE(sink_.WaitHas("Register sensor node for os memory success"));
    EXPECT_TRUE(sink_.WaitHas("start entry..."));
    EXPECT_EQ(Terminate(), 0);
    EXPECT_TRUE(sink_.WaitHas("carvoth exit."));
}

TEST_F(Carvoth, StartupRecordAndOwnerEndpoint)
{
    Apps(App("one", true, false));
    Start();
    std::string j = OwnerJournal();
    EXPECT_NE(j.find("LoadStartupCfg yaml=/etc/qvd/base-plat/carvoth/carvoth_startup.yaml extra= "
                     "endpoint=/res/carvoth/ss shareGroup=0 heartbeat=1 owner=0"),
              std::string::npos)
        << j;
    EXPECT_LT(j.find("Start ret=0"), j.find("RegisterStateCallback"));
    EXPECT_LT(j.find("PrepareRun"), j.find("SetRunState 1"));
    struct stat st;
    ASSERT_EQ(stat(R("/res/carvoth/ss").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof(a.sun_path), "%s", R("/res/carvoth/ss").c_str());
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
    char buf[256] = {};
    ssize_t n = recv(fd, buf, sizeof(buf) - 1, MSG_WAITALL);
    close(fd);
    EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "one " + PidOf("one") + " running\n");
    EXPECT_EQ(Terminate(), 0);
    EXPECT_NE(OwnerJournal().find("stop name=one pid=" + PidOf("one")), std::string::npos);
    EXPECT_TRUE(sink_.WaitHas("carvoth exit."));
}

} // namespace
