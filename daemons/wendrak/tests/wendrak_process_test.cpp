// wendrak run as a process over the scheduler stand-ins and the QoS model.
#include "isolate.h"
#include "dlog_sink.h"
#include "proc_helpers.h"
#include "qos_model.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sched.h>

namespace {

isolate::Setup g_setup;

std::string Aicpu() { return isolate::Root() + "/var/lib/aicpu"; }
std::string Journal() { return dtest::ReadText(Aicpu() + "/journal"); }
std::string Varnok() { return isolate::Root() + "/var/lib/varnok"; }

void MkdirP(const std::string &p) { dtest::RunTool("/bin/mkdir", "mkdir", {"-p", p}, isolate::Root(), "/dev/null"); }

// The required options for device dev with count groups given by list.
std::vector<std::string> Required(int dev, const std::string &count = "0", const std::string &list = "")
{
    return {"--deviceId=" + std::to_string(dev), "--pid=100", "--pidSign=Zq7Sign", "--custSoPath=/opt/cust",
            "--aicpuPid=200", "--groupNameNum=" + count, "--groupNameList=" + list, "--logLevelInPid=1"};
}

std::vector<std::string> With(std::vector<std::string> a, const std::vector<std::string> &more)
{
    a.insert(a.end(), more.begin(), more.end());
    return a;
}

class Wendrak : public ::testing::Test {
protected:
    void SetUp() override
    {
        isolate::RemoveTree(Aicpu());
        isolate::RemoveTree(Varnok());
        sink_.Clear();
        qos_.Clear();
        qos_.SetErrno(0);
    }
    void Script(const std::string &text)
    {
        MkdirP(Aicpu());
        std::ofstream(Aicpu() + "/script") << text;
    }
    // Runs wendrak; when it reaches the shut-down wait it is told to stop.
    int Run(const std::vector<std::string> &args)
    {
        pid_t pid = dtest::Spawn(WENDRAK_BIN, args);
        dtest::WaitFor(
            [&] {
                if (Journal().find("WaitForShutDown") != std::string::npos) {
                    return true;
                }
                int st;
                return waitpid(pid, &st, WNOHANG) == pid ? (reaped_ = st, true) : false;
            },
            60000);
        if (reaped_ >= 0) {
            int st = reaped_;
            reaped_ = -1;
            return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        }
        kill(pid, SIGTERM);
        return dtest::Reap(pid);
    }
    bool InOrder(const std::vector<std::string> &parts)
    {
        std::string j = Journal();
        size_t at = 0;
        for (const std::string &p : parts) {
            size_t f = j.find(p, at);
            if (f == std::string::npos) {
                ADD_FAILURE() << "missing in order: " << p << "\n" << j;
                return false;
            }
            at = f + p.size();
        }
        return true;
    }
    int reaped_ = -1;
    dtest::DlogSink sink_{isolate::Root()};
    QosModel qos_{isolate::Root()};
};

TEST_F(Wendrak, ArgumentTable)
{
    struct Case {
        const char *what;
        std::vector<std::string> args;
        int status;
    };
    const Case cases[] = {
        {"program name only", {}, 255},
        {"custSoPath missing",
         {"--deviceId=1", "--pid=100", "--pidSign=s", "--aicpuPid=200", "--groupNameNum=0", "--groupNameList="}, 255},
        {"custSoPath empty",
         {"--deviceId=1", "--pid=100", "--pidSign=s", "--custSoPath=", "--aicpuPid=200", "--groupNameNum=0",
          "--groupNameList="},
         0},
        {"deviceId 64", With(Required(1), {"--deviceId=64"}), 255},
        {"deviceId 63", With(Required(1), {"--deviceId=63"}), 0},
        {"vfId 17", With(Required(1), {"--vfId=17"}), 255},
        {"pid 0", With(Required(1), {"--pid=0"}), 255},
        {"logLevelInPid -1", With(Required(1), {"--logLevelInPid=-1"}), 255},
        {"deviceId 12abc", With(Required(1), {"--deviceId=12abc"}), 255},
        {"profilingMode -1", With(Required(1), {"--profilingMode=-1"}), 255},
        {"profilingMode 4294967296", With(Required(1), {"--profilingMode=4294967296"}), 255},
        {"unknown and plain arguments ignored", With(Required(1), {"--other=1", "plain"}), 0},
        {"tsdPid empty stays non-fatal", With(Required(1), {"--tsdPid="}), 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        EXPECT_EQ(Run(c.args), c.status);
        if (c.status != 0) {
            EXPECT_EQ(Journal(), "");
        }
    }
    // A refused command line writes no log line.
    SetUp();
    EXPECT_EQ(Run({}), 255);
    ASSERT_TRUE(sink_.Settle());
    EXPECT_EQ(sink_.All(), "");
}

TEST_F(Wendrak, FullRunCallOrderWithGroupsAndQos)
{
    for (const char *g : {"g1", "g2"}) {
        MkdirP(Varnok() + "/grp/" + g);
    }
    EXPECT_EQ(Run(With(Required(40, "2", "g1,g2"), {"--tsdPid=77", "--profilingMode=3"})), 0);
    InOrder({"SetDstTsdEventPid 77\n", "InitOpExecutor 100 [/opt/cust]\n", "InitEventManager 0 1\n",
             "InitAICPUScheduler 40 100 [Zq7Sign] 3 200 0 1\n", "SetAicpuSdProcId 200\n",
             "StartUpRspAndWaitProcess 40 2 100 0\n", "SendCtrlCpuMsg 200 39 null 0\n", "WaitForShutDown 40\n",
             "StopAICPUScheduler 40\n"});
    EXPECT_EQ(Journal().find("AddToCgroup"), std::string::npos);
    EXPECT_NE(dtest::ReadText(Varnok() + "/grp/g1/attached").find(" 20000"), std::string::npos);
    EXPECT_NE(dtest::ReadText(Varnok() + "/grp/g2/attached").find(" 20000"), std::string::npos);
    EXPECT_NE(dtest::ReadText(Varnok() + "/buff/journal").find("zero -> 0"), std::string::npos);
    std::vector<std::string> calls = qos_.Calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0], "fd1 cmd=0x40045100 dev=40 vf=0");
    EXPECT_EQ(calls[1], "fd2 cmd=0x40045101 dev=40 vf=0");
    EXPECT_TRUE(sink_.WaitHas("cust finish set tsdpid:77"));
    EXPECT_TRUE(sink_.WaitHas("Start para. deviceId=40, hostPid=100, pidSign=***(7 chars), profilingMode=3, vfId=0, "
                              "logLevel=1, aicpuPid=200, grpNameNum=2, grpNameList=[g1,g2,], custSoPath=/opt/cust, "
                              "ctrolCpuList=[], tsdPid=77"));
    EXPECT_TRUE(sink_.WaitHas("[main:"));
    EXPECT_TRUE(sink_.WaitHas("[AICPU_SCHEDULE] Aicpu custom schedule stopped."));
    // The sign authenticates the process: no line shows it.
    EXPECT_EQ(sink_.All().find("Zq7Sign"), std::string::npos) << sink_.All();
}

TEST_F(Wendrak, QosOnlyInVirtualFunctionMode)
{
    struct Case {
        int dev;
        const char *vf;
        size_t calls;
    } cases[] = {{3, "0", 0}, {3, "2", 2}, {40, "0", 2}};
    for (const Case &c : cases) {
        SetUp();
        EXPECT_EQ(Run(With(Required(c.dev), {std::string("--vfId=") + c.vf})), 0);
        EXPECT_EQ(qos_.Calls().size(), c.calls) << c.dev << "/" << c.vf;
        InOrder({"AddToCgroup " + std::to_string(c.dev) + " " + c.vf + " -> true", "StartupResponse "});
    }
    // A refusing driver is a warning only.
    SetUp();
    qos_.SetErrno(EPERM);
    EXPECT_EQ(Run(Required(41)), 0);
    EXPECT_TRUE(sink_.WaitHas("ioctl failed, error["));
}

TEST_F(Wendrak, FailuresAfterTheStartStopTheSchedulerAndWithdraw)
{
    struct Case {
        const char *what;
        const char *script;
        std::vector<std::string> args;
        const char *error;
        bool withdrawn;
    };
    const Case cases[] = {
        {"scheduler start fails", "InitAICPUScheduler 5\n", Required(40), "Aicpu custom schedule start failed, ret[5].",
         false},
        {"start-up answer fails", "StartupResponse 9\n", Required(40),
         "Cust aicpu startup response return not ok, error_code=9", true},
        {"group count mismatch", "", Required(40, "2", "g1"),
         "parse group name num[1] is consistence with num[2] in parameter", true},
        {"group list empty", "", Required(40, "2", ""), "Wrong parameters of groupNum[2] with empty group name", true},
        {"unknown group", "", Required(40, "1", "nogroup"), "halGrpAttach group[nogroup] failed. ret[2]", true},
        {"shut-down wait fails", "WaitForShutDown 3\n", Required(40), "wait for shut down return not ok, error code[3].",
         true},
        {"placement refused", "AddToCgroup 0\n", Required(40), "", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        Script(c.script);
        EXPECT_EQ(Run(c.args), 255);
        if (c.error[0] != '\0') {
            EXPECT_TRUE(sink_.WaitHas(c.error)) << sink_.All();
            EXPECT_NE(Journal().find(std::string("RestoreErrorLog ")), std::string::npos);
            EXPECT_NE(Journal().find("StopAICPUScheduler 40"), std::string::npos);
        }
        std::vector<std::string> calls = qos_.Calls();
        bool withdrawn = !calls.empty() && calls.back().find("cmd=0x40045101") != std::string::npos;
        EXPECT_EQ(withdrawn, c.withdrawn);
    }
}

TEST_F(Wendrak, HalBuffInitResults)
{
    MkdirP(Varnok() + "/grp/g1");
    MkdirP(Varnok() + "/buff");
    for (int code : {10, 7}) {
        SetUp();
        MkdirP(Varnok() + "/grp/g1");
        MkdirP(Varnok() + "/buff");
        std::ofstream(Varnok() + "/buff/result") << code;
        EXPECT_EQ(Run(Required(5, "1", "g1")), code == 10 ? 0 : 255) << code;
    }
    EXPECT_TRUE(sink_.WaitHas("halBuffInit execute failed. ret[7]"));
}

TEST_F(Wendrak, MainThreadAffinityIsReadBack)
{
    cpu_set_t own;
    ASSERT_EQ(sched_getaffinity(0, sizeof(own), &own), 0);
    int cpu = 0;
    while (!CPU_ISSET(cpu, &own)) {
        ++cpu;
    }
    EXPECT_EQ(Run(With(Required(1), {"--ctrolCpuList=" + std::to_string(cpu) + ",5000"})), 0);
    EXPECT_TRUE(sink_.WaitHas("to cpuId=" + std::to_string(cpu) + " success")) << sink_.All();
    SetUp();
    // One item that does not convert empties the list: the call fails, start-up goes on.
    EXPECT_EQ(Run(With(Required(1), {"--ctrolCpuList=0,x,2"})), 0);
    EXPECT_TRUE(sink_.WaitHas("set affinity failed, ret=")) << sink_.All();
    EXPECT_NE(Journal().find("StartupResponse"), std::string::npos);
}

} // namespace
