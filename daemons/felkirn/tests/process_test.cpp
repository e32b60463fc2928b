// Starting real children from manifest records: the pre-start check, the
// child's set-up as the probe program sees it, the error pipe, and the
// state machine with termination, forced kill and restart.
#include "cgroup_mgr.h"
#include "core_affinity.h"
#include "felkirn_log.h"
#include "integrity_protect.h"
#include "manifest_util.h"
#include "proc_util.h"
#include "process_start.h"
#include "process_state.h"
#include "sys_env.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <sys/prctl.h>
#include <sys/resource.h>

namespace {

using namespace Felkirn;
using felkirn_test::Manifest;

const std::string g_root = felkirn_test::Root();

std::string Yaml(const std::string &name, const std::string &bin, const std::string &extra)
{
    return "name: " + name + "\nbin_path: " + bin + "\n" + extra;
}

void SetupCtrlCpus(const std::string &list)
{
    felkirn_test::WriteFile("/sys/fs/cgroup/cpuset/CtrlCPU/cpuset.cpus", list + "\n");
    CoreAffinityMgr::GetInstance().InitCpuSets();
}

// What a child here may do: raise its real-time limit to 99, and take
// SCHED_FIFO (a container may refuse either). Each is tried whatever the
// other gave, as the child set-up does.
struct RtAllowed {
    bool limit = false;
    bool fifo = false;
};

RtAllowed ProbeRealTime()
{
    pid_t pid = fork();
    if (pid == 0) {
        struct rlimit l = {99, 99};
        struct sched_param p = {};
        p.sched_priority = 10;
        int refused = 0;
        if (prlimit(0, RLIMIT_RTPRIO, &l, nullptr) != 0) {
            refused |= 1;
        }
        if (sched_setscheduler(0, SCHED_FIFO, &p) != 0) {
            refused |= 2;
        }
        _exit(refused);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    RtAllowed a;
    a.limit = WIFEXITED(st) && (WEXITSTATUS(st) & 1) == 0;
    a.fifo = WIFEXITED(st) && (WEXITSTATUS(st) & 2) == 0;
    return a;
}

class ProcessTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        SetupCtrlCpus("0-1");
        SystemEnv::GetInstance().CreateChildErrPipe();
        std::string iam = g_root + "/var/run/iam";
        felkirn_test::MakeDirs(iam);
        chmod(iam.c_str(), 0777);
    }
    void SetUp() override { SystemEnv::GetInstance().SetQuickStart(false); }
    void TearDown() override
    {
        SetChildExecHook(nullptr);
        for (pid_t p : started_) {
            kill(p, SIGKILL);
            waitpid(p, nullptr, WNOHANG);
        }
    }
    // Everything the error pipe holds now, as logged.
    std::string DrainPipe(felkirn_test::LogCapture &log)
    {
        while (SystemEnv::GetInstance().ReceiveChildErrInfo(200)) {
        }
        std::string all;
        for (const std::string &m : log.Messages()) {
            all += m + "\n";
        }
        return all;
    }
    // Starts the record and waits for its probe's report (so its signal
    // set-up is done).
    bool StartAndWaitForReport(App::GeneralAppInfo &app)
    {
        if (!StartProcess(app)) {
            return false;
        }
        started_.push_back(app.pid_);
        return !felkirn_test::Report(app.envs_["FELKIRN_PROBE_OUT"]).empty();
    }
    std::vector<pid_t> started_;
};

TEST_F(ProcessTest, PreStartCheck)
{
    std::string rootProbe = felkirn_test::ProbeCopy("p_root", 0, 0, 0755);
    std::string noExec = felkirn_test::ProbeCopy("p_0644", 0, 0, 0644);
    felkirn_test::LogCapture log;
    for (const char *bad : kIllegalArgStrs) {
        App::GeneralAppInfo app("a", Manifest(Yaml("a", rootProbe, "")), "o");
        app.arguments_ = {"ok-arg/1", std::string("x") + bad + "y"};
        EXPECT_FALSE(CheckBeforeStart(app)) << bad;
    }
    EXPECT_EQ(log.Count("FELKIRN : CheckChildProParas App=a arguments include illegal str"), 12u);
    struct Case {
        std::string yaml;
        bool ok;
        std::string log;
    } cases[] = {
        {Yaml("a", rootProbe, "arguments: [run-1, /opt/x, A9]\n"), true, ""},
        {Yaml("a", g_root + "/bin/none", ""), false, "binPath=" + g_root + "/bin/none is not existed !!!"},
        {Yaml("a", noExec, ""), false, "cfg uid is root, but binPath=" + noExec + " uid=0 not have x permission !!"},
        {Yaml("a", rootProbe, "core_affinity: [3]\n"), false, "CheckIsCtrlCpu app=a, coreId=3 is not in CtrlCpu"},
    };
    for (const Case &c : cases) {
        log.Clear();
        App::GeneralAppInfo app("a", Manifest(c.yaml), "o");
        EXPECT_EQ(CheckBeforeStart(app), c.ok) << c.yaml;
        if (!c.log.empty()) {
            EXPECT_TRUE(log.Has(c.log)) << c.log << "\n" << testing::PrintToString(log.Messages());
        }
    }
    // A priority application in quick-start mode may use other cores.
    App::GeneralAppInfo prio("a", Manifest(Yaml("a", rootProbe, "core_affinity: [3]\nstartup_priority: 1\n")), "o");
    EXPECT_FALSE(CheckBeforeStart(prio));
    SystemEnv::GetInstance().SetQuickStart(true);
    EXPECT_TRUE(CheckBeforeStart(prio));
    SystemEnv::GetInstance().SetQuickStart(false);
    // A listed program whose digest differs.
    felkirn_test::WriteFile(kBinHashCfgPath, "p_root=" + std::string(64, '0') + "\n");
    IntegrityProtect::GetInstance().LoadHashCfg();
    log.Clear();
    App::GeneralAppInfo listed("a", Manifest(Yaml("a", rootProbe, "")), "o");
    EXPECT_FALSE(CheckBeforeStart(listed));
    EXPECT_TRUE(log.Has("FELKIRN : IntegrityProtect app=" + rootProbe + " or sha256sum has been modified"));
    felkirn_test::WriteFile(kBinHashCfgPath, "");
    IntegrityProtect::GetInstance().LoadHashCfg();
}

TEST_F(ProcessTest, PreStartExecutePermissionOfOtherUsers)
{
    NEED_USERS();
    std::string groupOnlyOthers = felkirn_test::ProbeCopy("p_0701", 0, 1501, 0701);
    std::string ownNoX = felkirn_test::ProbeCopy("p_own", felkirn_test::kUser, 0, 0610);
    std::string bigGroup = felkirn_test::ProbeCopy("p_big", 0, 1829, 0710);
    std::string lowGroup = felkirn_test::ProbeCopy("p_low", 0, 1700, 0710);
    std::string u = std::to_string(felkirn_test::kUser);
    struct Case {
        std::string bin;
        uint32_t uid;
        bool ok;
        std::string log;
    } cases[] = {
        {groupOnlyOthers, felkirn_test::kUser, false,
         "cfg uid=" + u + ", but binPath=" + groupOnlyOthers + " gid=1501 not have x permission !!"},
        {ownNoX, felkirn_test::kUser, false,
         "cfg uid=" + u + ", but binPath=" + ownNoX + " uid=" + u + " not have x permission !!"},
        // 131 groups do not fit the 128 the check asks for: not a member.
        {bigGroup, felkirn_test::kBigUser, false, "binPath=" + bigGroup + " uid=0, gid=1829 not have x permission !!"},
        {lowGroup, felkirn_test::kBigUser, false, "gid=1700 not have x permission !!"},
        {groupOnlyOthers, felkirn_test::kUnknownUser, false, "uid=0, gid=1501 not have x permission !!"},
    };
    for (const Case &c : cases) {
        felkirn_test::LogCapture log;
        App::GeneralAppInfo app("a", Manifest(Yaml("a", c.bin, "uid: " + std::to_string(c.uid) + "\n")), "o");
        EXPECT_EQ(CheckBeforeStart(app), c.ok) << c.bin;
        EXPECT_TRUE(log.Has(c.log)) << c.log;
    }
    std::string groupX = felkirn_test::ProbeCopy("p_0710", 0, 1502, 0710);
    App::GeneralAppInfo member("a", Manifest(Yaml("a", groupX, "uid: 1500\n")), "o");
    EXPECT_TRUE(CheckBeforeStart(member));
    EXPECT_TRUE(IsUserInGroup(felkirn_test::kUser, 1502));
    EXPECT_FALSE(IsUserInGroup(felkirn_test::kUser, 1600));
}

TEST_F(ProcessTest, GeneralChildSeesItsSetUp)
{
    NEED_USERS();
    RtAllowed rt = ProbeRealTime();
    felkirn_test::LogCapture log;
    SetHomeEnv("/home/svc");
    std::string bin = felkirn_test::ProbeCopy("p_user", felkirn_test::kUser, felkirn_test::kUser, 0755);
    std::string out = felkirn_test::ReportPath("general");
    for (const char *g : {"cpuset/CS", "cpu/RG", "memory/RG"}) {
        std::string tasks = felkirn_test::WriteFile(std::string("/sys/fs/cgroup/") + g + "/tasks", "");
        chmod(tasks.c_str(), 0666);
    }
    App::GeneralAppInfo app(
        "gen",
        Manifest(Yaml("gen", bin,
                      "arguments: [run-1, /opt/x]\nuid: 1500\ngid: 1500\nnice: 5\nheartbeat: true\n"
                      "set_rt_prio: \"10\"\nset_rt_type: SCHED_FIFO\ncore_affinity: [1]\nres_group: RG\ncpuset: CS\n"
                      "envs: {FELKIRN_PROBE_OUT: " + out + ", PROC_NAME: gen1, LD_PRELOAD: /lib/x/libasan.so.6}\n")),
        "ownerA");
    SetHomeEnv("");
    ASSERT_TRUE(StartProcess(app));
    started_.push_back(app.pid_);
    auto r = felkirn_test::Report(out);
    ASSERT_FALSE(r.empty());
    EXPECT_EQ(r["argv0"], bin);
    EXPECT_EQ(r["argv1"], "run-1");
    EXPECT_EQ(r["argv2"], "/opt/x");
    EXPECT_EQ(r.count("argv3"), 0u);
    EXPECT_EQ(r["env PROC_NAME"], "gen1");
    EXPECT_EQ(r["env PROC_PLANE"], "PLANE_MANAGE");
    EXPECT_EQ(r["env HOME"], "/home/svc");
    EXPECT_EQ(r["env OWNER_NAME"], "ownerA");
    EXPECT_EQ(r["env GRP_HB"], "1");
    EXPECT_EQ(r["env LD_PRELOAD"], "libasan.so.4:libdrassil.so.1");
    EXPECT_EQ(r.count("env IS_RESTART"), 0u);
    EXPECT_EQ(r["uid"], "1500");
    EXPECT_EQ(r["gid"], "1500");
    EXPECT_EQ(r["groups"], "1500,1501,1502");
    // Where the machine refuses real-time settings the child says so on
    // the pipe and runs on.
    std::string pipeText = DrainPipe(log);
    if (rt.limit) {
        EXPECT_EQ(r["rtprio"], "99,99");
    } else {
        EXPECT_NE(pipeText.find(",prlimit failed,errno="), std::string::npos) << pipeText;
    }
    // nice() raises the value the child inherits by 5, so a test run under
    // `nice` sees its own value plus 5 (the kernel keeps it at most 19).
    errno = 0;
    const int inherited = getpriority(PRIO_PROCESS, 0);
    ASSERT_EQ(errno, 0);
    EXPECT_EQ(r["nice"], std::to_string(std::min(inherited + 5, 19)));
    if (rt.fifo) {
        EXPECT_EQ(r["policy"], std::to_string(SCHED_FIFO));
        EXPECT_EQ(r["prio"], "10");
    } else {
        EXPECT_NE(pipeText.find(";sched_setscheduler failed errno="), std::string::npos) << pipeText;
    }
    EXPECT_EQ(r["affinity"], "1");
    EXPECT_EQ(r["fds"], "0,1,2");
    std::string line = std::to_string(app.pid_) + "\n";
    for (const char *g : {"cpuset/CS", "cpu/RG", "memory/RG"}) {
        EXPECT_EQ(felkirn_test::ReadFile(g_root + "/sys/fs/cgroup/" + g + "/tasks"), line) << g;
    }
    EXPECT_NE(felkirn_test::ReadFile(g_root + "/var/run/iam/journal").find(std::to_string(app.pid_) + " gen " + bin),
              std::string::npos);
    ASSERT_TRUE(felkirn_test::Reap(app));
    EXPECT_EQ(app.exitStatus_, 0);
}

TEST_F(ProcessTest, UserInManyGroupsGetsAllOfThem)
{
    NEED_USERS();
    std::string bin = felkirn_test::ProbeCopy("p_bigu", felkirn_test::kBigUser, felkirn_test::kBigUser, 0755);
    std::string out = felkirn_test::ReportPath("bigu");
    App::GeneralAppInfo app("bigu", Manifest(Yaml("bigu", bin, "uid: 1600\ngid: 1600\n")), "o");
    app.envs_["FELKIRN_PROBE_OUT"] = out;
    ASSERT_TRUE(StartProcess(app));
    started_.push_back(app.pid_);
    auto r = felkirn_test::Report(out);
    std::string want = "1600";
    for (int g = 1700; g < 1830; ++g) {
        want += "," + std::to_string(g);
    }
    EXPECT_EQ(r["groups"], want);
    EXPECT_EQ(r["uid"], "1600");
    EXPECT_TRUE(felkirn_test::Reap(app));
}

TEST_F(ProcessTest, AffinityAndEnvironmentVariants)
{
    std::string bin = felkirn_test::ProbeCopy("p_root2", 0, 0, 0755);
    cpu_set_t mine;
    sched_getaffinity(0, sizeof(mine), &mine);
    std::string own;
    for (int c = 0; c < CPU_SETSIZE; ++c) {
        if (CPU_ISSET(c, &mine)) {
            own += (own.empty() ? "" : ",") + std::to_string(c);
        }
    }
    struct Case {
        std::string name, extra, owner;
        bool quick;
        std::string affinity;
        std::map<std::string, std::string> env;
    } cases[] = {
        {"plain", "", "orlimant", false, "0,1",
         {{"env PROC_PLANE", "PLANE_DATA"}, {"env SHAREGROUP_PRECONFIG", "1"}}},
        {"marker", "core_affinity: [255, 1]\n", "o", false, "0,1", {{"env PROC_PLANE", "PLANE_MANAGE"}}},
        {"delayed", "core_affinity: [1]\ndelay_core_affinity: true\n", "o", false, own, {}},
        {"quick", "core_affinity: [1]\n", "o", true, own, {}},
        {"keeps", "envs: {LD_PRELOAD: /lib/libother.so}\n", "o", false, "0,1", {{"env LD_PRELOAD", "/lib/libother.so"}}},
    };
    for (const Case &c : cases) {
        SystemEnv::GetInstance().SetQuickStart(c.quick);
        std::string out = felkirn_test::ReportPath(c.name);
        App::GeneralAppInfo app(c.name, Manifest(Yaml(c.name, bin, c.extra)), c.owner);
        app.envs_["FELKIRN_PROBE_OUT"] = out;
        ASSERT_TRUE(StartProcess(app)) << c.name;
        started_.push_back(app.pid_);
        auto r = felkirn_test::Report(out);
        EXPECT_EQ(r["affinity"], c.affinity) << c.name;
        for (const auto &[k, v] : c.env) {
            EXPECT_EQ(r[k], v) << c.name << " " << k;
        }
        EXPECT_TRUE(felkirn_test::Reap(app));
    }
    SystemEnv::GetInstance().SetQuickStart(false);
}

TEST_F(ProcessTest, FailedEnvironmentEntryStopsTheRestAndTheProgramStillRuns)
{
    felkirn_test::LogCapture log;
    std::string bin = felkirn_test::ProbeCopy("p_root3", 0, 0, 0755);
    std::string out = felkirn_test::ReportPath("badenv");
    App::GeneralAppInfo app("badenv", Manifest(Yaml("badenv", bin, "")), "o");
    app.envs_ = {{"A_FIRST", "1"}, {"B=BAD", "2"}, {"C_LAST", "3"}, {"FELKIRN_PROBE_OUT", out}};
    // The output key sorts after the bad one; set it through felkirn's own
    // environment instead.
    setenv("FELKIRN_PROBE_OUT", out.c_str(), 1);
    ASSERT_TRUE(StartProcess(app));
    unsetenv("FELKIRN_PROBE_OUT");
    started_.push_back(app.pid_);
    auto r = felkirn_test::Report(out);
    EXPECT_EQ(r["env A_FIRST"], "1");
    EXPECT_EQ(r.count("env C_LAST"), 0u);
    EXPECT_EQ(r.count("env OWNER_NAME"), 0u);
    EXPECT_NE(DrainPipe(log).find("app=badenv,pid=" + std::to_string(app.pid_) + ",setenv failed, errno=22;"),
              std::string::npos);
    EXPECT_TRUE(felkirn_test::Reap(app));
}

TEST_F(ProcessTest, BaseChildEnvironmentAndRestartMark)
{
    std::string bin = felkirn_test::ProbeCopy("p_base", 0, 0, 0755);
    ApplicationManifest m = Manifest(Yaml("basesvc", bin, "startup_entry_path: /srv/entry\nheartbeat: true\n"));
    App::BaseAppInfo app(m);
    for (const char *restart : {"0", "1"}) {
        std::string out = felkirn_test::ReportPath(std::string("base") + restart);
        app.envs_["FELKIRN_PROBE_OUT"] = out;
        ASSERT_TRUE(StartProcess(app));
        EXPECT_EQ(app.processState_, STARTING);
        started_.push_back(app.pid_);
        auto r = felkirn_test::Report(out);
        EXPECT_EQ(r["env IS_RESTART"], restart);
        EXPECT_EQ(r["env STARTUP_ENTRY_PATH"], "/srv/entry");
        EXPECT_EQ(r.count("env PROC_PLANE"), 0u);
        EXPECT_EQ(r.count("env GRP_HB"), 0u);
        EXPECT_EQ(r.count("env OWNER_NAME"), 0u);
        ASSERT_TRUE(felkirn_test::Reap(app));
        // It ended on its own: the check marks it abnormal, the next start
        // is a restart.
        app.processState_ = RUNNING;
        EXPECT_EQ(CheckState(app), static_cast<uint32_t>(TERMINATED));
        EXPECT_EQ(app.reportStateType_, static_cast<uint32_t>(TERMINATED_ABNORMAL_EXIT));
    }
}

TEST_F(ProcessTest, UnknownUserEndsBeforeExecWithItsText)
{
    felkirn_test::LogCapture log;
    std::string bin = felkirn_test::ProbeCopy("p_unknown", felkirn_test::kUnknownUser, 0, 0755);
    App::GeneralAppInfo app("unk", Manifest(Yaml("unk", bin, "uid: 4000\ngid: 4000\n")), "o");
    ASSERT_TRUE(StartProcess(app));
    ASSERT_TRUE(felkirn_test::Reap(app));
    EXPECT_TRUE(WIFEXITED(app.exitStatus_) && WEXITSTATUS(app.exitStatus_) == 1);
    std::string all = DrainPipe(log);
    EXPECT_NE(all.find("app=unk,pid=" + std::to_string(app.pid_) + ",getpwuid is null;"), std::string::npos) << all;
    EXPECT_EQ(all.find("execv failed"), std::string::npos);
}

int FailWithEio(const char *, char *const[], char *const[])
{
    errno = EIO;
    return -1;
}

TEST_F(ProcessTest, ExecFailingWithEioGives125)
{
    felkirn_test::LogCapture log;
    std::string bin = felkirn_test::ProbeCopy("p_eio", 0, 0, 0755);
    SetChildExecHook(FailWithEio);
    App::GeneralAppInfo app("eio", Manifest(Yaml("eio", bin, "")), "o");
    ASSERT_TRUE(StartProcess(app));
    app.processState_ = RUNNING;
    ASSERT_TRUE(felkirn_test::Reap(app));
    EXPECT_TRUE(WIFEXITED(app.exitStatus_) && WEXITSTATUS(app.exitStatus_) == 125);
    EXPECT_EQ(CheckState(app), static_cast<uint32_t>(TERMINATED));
    EXPECT_TRUE(app.isStartFailedByEio_);
    std::string want = "app=eio,pid=" + std::to_string(app.pid_) + ",execv failed, execPath_=" + bin + ", errno=5;";
    EXPECT_NE(DrainPipe(log).find("err: " + want + "\n"), std::string::npos);
}

TEST_F(ProcessTest, IamFailureIsReportedAndTheProgramRuns)
{
    felkirn_test::LogCapture log;
    std::string bin = felkirn_test::ProbeCopy("p_iam", 0, 0, 0755);
    std::string fail = felkirn_test::WriteFile("/var/run/iam/init_fail", "");
    App::GeneralAppInfo app("iam", Manifest(Yaml("iam", bin, "envs: {FELKIRN_PROBE_ACTION: \"exit:7\"}\n")), "o");
    ASSERT_TRUE(StartProcess(app));
    ASSERT_TRUE(felkirn_test::Reap(app));
    unlink(fail.c_str());
    EXPECT_EQ(WEXITSTATUS(app.exitStatus_), 7);
    EXPECT_NE(DrainPipe(log).find("app=iam,pid=" + std::to_string(app.pid_) + ",IAMInitProc failed, errno=13;"),
              std::string::npos);
}

// --- state machine on real children ---

App::GeneralAppInfo Hanging(const std::string &name, const std::string &action, const std::string &out)
{
    std::string bin = felkirn_test::ProbeCopy("p_" + name, 0, 0, 0755);
    App::GeneralAppInfo app(name, Manifest(Yaml(name, bin, "")), "o");
    app.envs_["FELKIRN_PROBE_OUT"] = out;
    app.envs_["FELKIRN_PROBE_ACTION"] = action;
    return app;
}

// One supervision cycle: reap the child if it ended, then check.
void Cycle(App::GeneralAppInfo &app)
{
    int st = 0;
    if (!app.hasExitStatus_ && waitpid(app.pid_, &st, WNOHANG) == app.pid_) {
        SetExitStatus(app, st);
    }
    app.processState_ = CheckState(app);
}

// Cycles every 20 ms until the state leaves `from`.
uint32_t CheckUntilLeaves(App::GeneralAppInfo &app, uint32_t from, int ms = 60000)
{
    felkirn_test::WaitFor(
        [&] {
            Cycle(app);
            if (app.processState_ != from) {
                return true;
            }
            usleep(20000);
            return false;
        },
        ms);
    return app.processState_;
}

TEST_F(ProcessTest, TermTimeoutWithoutForceGoesBackToRunning)
{
    App::GeneralAppInfo app = Hanging("stub1", "ignore-term", felkirn_test::ReportPath("stub1"));
    app.termTimeOut_ = 3000;
    app.forceTerm_ = false;
    ASSERT_TRUE(StartAndWaitForReport(app));
    app.processState_ = STARTING;
    EXPECT_EQ(CheckState(app), static_cast<uint32_t>(RUNNING));
    app.processState_ = RUNNING;
    MarkTermBegin(app);
    ASSERT_TRUE(TermProcess(app));
    app.processState_ = TERMINATING;
    EXPECT_EQ(CheckUntilLeaves(app, TERMINATING), static_cast<uint32_t>(RUNNING));
    EXPECT_GE((SteadyNowNs() - app.termBeginTime_) / 1000000ULL, 3000u);
    EXPECT_EQ(app.reportStateType_, static_cast<uint32_t>(RUNNING_ABNORMAL_TERM_TIMEOUT));
    EXPECT_EQ(kill(app.pid_, 0), 0);
}

TEST_F(ProcessTest, TermTimeoutWithForceKillsOnce)
{
    felkirn_test::LogCapture log;
    App::GeneralAppInfo app = Hanging("stub2", "ignore-term", felkirn_test::ReportPath("stub2"));
    app.termTimeOut_ = 200;
    app.forceTerm_ = true;
    ASSERT_TRUE(StartAndWaitForReport(app));
    MarkTermBegin(app);
    TermProcess(app);
    app.processState_ = TERMINATING;
    EXPECT_EQ(CheckUntilLeaves(app, TERMINATING), static_cast<uint32_t>(TERMINATED));
    EXPECT_EQ(app.reportStateType_, static_cast<uint32_t>(TERMINATED_NORMAL_EXIT));
    EXPECT_TRUE(WIFSIGNALED(app.exitStatus_) && WTERMSIG(app.exitStatus_) == SIGKILL);
    EXPECT_EQ(log.Count("FELKIRN : SendSignal: 9 to app=stub2"), 1u);
    EXPECT_FALSE(app.isKillSent_);
}

TEST_F(ProcessTest, RestartStopsTheOldProcessAndStartsANewOne)
{
    std::string out = felkirn_test::ReportPath("rs");
    App::GeneralAppInfo app = Hanging("rs", "ignore-term", out);
    app.termTimeOut_ = 100;
    app.forceTerm_ = false;
    ASSERT_TRUE(StartProcess(app));
    started_.push_back(app.pid_);
    ASSERT_FALSE(felkirn_test::Report(out).empty());
    unlink(out.c_str());
    int32_t oldPid = app.pid_;
    app.processState_ = RUNNING;
    MarkTermBegin(app);
    app.savedForceTerm_ = app.forceTerm_;
    app.forceTerm_ = true;
    ASSERT_TRUE(TermProcess(app));
    app.processState_ = RESTARTING;
    app.isRestartStarted_ = false;
    // First half: the old process is killed after its time-out, then the
    // new one is started.
    felkirn_test::WaitFor([&] {
        Cycle(app);
        usleep(20000);
        return app.isRestartStarted_;
    });
    ASSERT_TRUE(app.isRestartStarted_);
    EXPECT_EQ(app.processState_, static_cast<uint32_t>(RESTARTING));
    EXPECT_NE(app.pid_, oldPid);
    EXPECT_FALSE(app.forceTerm_);
    started_.push_back(app.pid_);
    ASSERT_FALSE(felkirn_test::Report(out).empty());
    // Second half: the new process runs.
    EXPECT_EQ(CheckState(app), static_cast<uint32_t>(RUNNING));
    EXPECT_EQ(app.reportStateType_, static_cast<uint32_t>(RUNNING_NORMAL_RESTART));
    app.processState_ = RESTARTING;
    kill(app.pid_, SIGKILL);
    ASSERT_TRUE(felkirn_test::Reap(app));
    EXPECT_EQ(CheckState(app), static_cast<uint32_t>(TERMINATED));
    EXPECT_EQ(app.reportStateType_, static_cast<uint32_t>(TERMINATED_ABNORMAL_EXIT));
}

TEST_F(ProcessTest, StoppedChildQueriedLeavesItsExitToTheReaper)
{
    App::GeneralAppInfo app = Hanging("stop", "hang", felkirn_test::ReportPath("stop"));
    ASSERT_TRUE(StartAndWaitForReport(app));
    EXPECT_EQ(CheckProcessStopped(app), 0);
    kill(app.pid_, SIGSTOP);
    EXPECT_TRUE(felkirn_test::WaitFor([&] { return CheckProcessStopped(app) == 2; }));
    kill(app.pid_, SIGKILL);
    // The query while it ends does not take the exit status.
    felkirn_test::WaitFor([&] {
        std::map<std::string, std::string> f{{"State", ""}};
        ReadProcStatusFields(app.pid_, f);
        return f["State"].rfind("Z", 0) == 0;
    });
    EXPECT_EQ(CheckProcessStopped(app), 0);
    ASSERT_TRUE(felkirn_test::Reap(app));
    EXPECT_TRUE(WIFSIGNALED(app.exitStatus_) && WTERMSIG(app.exitStatus_) == SIGKILL);
    App::GeneralAppInfo other = app;
    other.pid_ = 1;
    EXPECT_EQ(CheckProcessStopped(other), 1);
}

bool Gone(pid_t pid)
{
    std::map<std::string, std::string> f{{"State", ""}};
    ReadProcStatusFields(pid, f);
    return f["State"].empty() || f["State"].rfind("Z", 0) == 0;
}

TEST_F(ProcessTest, TermTsdSubProcKillsOnlyTheDaemonsNostrelChildren)
{
    felkirn_test::LogCapture log;
    std::string out = felkirn_test::ReportPath("tsd");
    App::GeneralAppInfo app = Hanging("NoStrel", "nostrel:2:1", out);
    ASSERT_TRUE(StartProcess(app));
    started_.push_back(app.pid_);
    auto lines = felkirn_test::Lines(felkirn_test::ReadFile(felkirn_test::Report(out).empty() ? "" : out));
    std::vector<pid_t> children;
    pid_t orphan = -1;
    for (const std::string &l : lines) {
        if (l.rfind("child=", 0) == 0) {
            children.push_back(std::stoi(l.substr(6)));
        } else if (l.rfind("orphan=", 0) == 0) {
            orphan = std::stoi(l.substr(7));
        }
    }
    ASSERT_EQ(children.size(), 2u);
    ASSERT_GT(orphan, 0);
    std::map<std::string, std::string> of{{"PPid", ""}};
    ReadProcStatusFields(orphan, of);
    // A "nostrel" of someone else's survives.
    pid_t bystander = fork();
    if (bystander == 0) {
        prctl(PR_SET_NAME, "nostrel");
        alarm(60);
        pause();
        _exit(0);
    }
    started_.push_back(bystander);
    EXPECT_TRUE(felkirn_test::WaitFor([&] {
        std::map<std::string, std::string> f{{"Name", ""}};
        ReadProcStatusFields(bystander, f);
        return f["Name"] == "nostrel";
    }));
    TermTsdSubProc("Other", app.pid_);
    EXPECT_FALSE(log.Has("TermTsdSubProc begin"));
    TermTsdSubProc("NoStrel", bystander == 0 ? 0 : 1);
    EXPECT_TRUE(log.Has("FELKIRN : TermTsdSubProc failed: appName NoStrel's pid=1 is invalid"));
    TermTsdSubProc("NoStrel", app.pid_);
    for (pid_t c : children) {
        EXPECT_TRUE(felkirn_test::WaitFor([&] { return Gone(c); })) << c;
    }
    if (of["PPid"] == "1") {
        EXPECT_TRUE(felkirn_test::WaitFor([&] { return Gone(orphan); }));
    } else {
        kill(orphan, SIGKILL);
        std::cout << "orphan reparented to " << of["PPid"] << " (a subreaper), not to 1: its kill is not checked\n";
    }
    EXPECT_FALSE(Gone(bystander));
    EXPECT_FALSE(Gone(app.pid_));
    EXPECT_TRUE(log.Has("TermTsdSubProc end, tsdPid=" + std::to_string(app.pid_)));
}

TEST(ExitTexts, ByStatus)
{
    struct Case {
        int32_t status;
        const char *text;
    } cases[] = {
        {0x0300, "FELKIRN : Process=p, pid=9 was self terminated, the exit status is 3."},
        {0x7f, "FELKIRN : Process=p, pid=9 was unexpectedly terminated"},
        {0x137f, "FELKIRN : Process=p, pid=9 was unexpectedly terminated"},
        {0x86, "FELKIRN: Process=p, pid=9 was coredump"},
        {6, "terminated by calling abort(), signal=6"},
        {4, "terminated by illegal instruction by signal=4"},
        {5, "terminated by trap signal=5"},
        {2, "terminated by interrupt signal=2"},
        {15, "terminated by calling Term(), signal=15"},
        {19, "stopped by signal=19"},
        {9, "terminated by calling Kill(), signal=9"},
        {11, "got unexpected signal=11"},
    };
    for (const Case &c : cases) {
        felkirn_test::LogCapture log;
        LogExitStatus(c.status, "p", 9);
        EXPECT_TRUE(log.Has(c.text)) << c.status;
    }
}

TEST(ExitTexts, Classification)
{
    struct Case {
        const char *restart, *owner;
        int32_t status;
        uint32_t type;
    } cases[] = {
        {"on-until-succeed", "pessolm", 0, TERMINATED_NORMAL_EXIT},
        {"on-until-succeed", "other", 0, TERMINATED_ABNORMAL_EXIT},
        {"on-failure", "pessolm", 0, TERMINATED_ABNORMAL_EXIT},
        {"on-until-succeed", "pessolm", 0x100, TERMINATED_ABNORMAL_EXIT},
    };
    for (const Case &c : cases) {
        App::GeneralAppInfo app("a", Manifest(std::string("name: a\nbin_path: /x\nrestart: ") + c.restart + "\n"),
                                c.owner);
        app.exitStatus_ = c.status;
        ClassifyExit(app);
        EXPECT_EQ(app.reportStateType_, c.type) << c.restart << " " << c.owner;
        EXPECT_FALSE(app.isStartFailedByEio_);
    }
}

} // namespace

int main(int argc, char **argv)
{
    felkirn_test::Isolate();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
