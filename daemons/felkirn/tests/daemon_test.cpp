// The felkirn program run for real under its own root: command line and
// quick start, base services in dependency order, supervision, owner
// requests, priority applications and a restart after SIGKILL. The
// services are test owners (tests/test_owner.cpp) that log what they
// receive and run what the test writes to their control files.
#include "child_registry.h"
#include "daemon_util.h"

#include <gtest/gtest.h>

#include "pmupload.h"
#include "trelmo/trelmo.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>

namespace {

using namespace felkirn_test;

// Runs the felkirn program as a child process and judges it from outside, through its log, the
// files under the test root and the processes it starts. A typical test writes a manifest, calls
// Start, waits for a log line or an owner's record, sends commands to the owners and waits again
// for the effect. Felkirn, its services and the log run on their own clocks, so a line or record
// that may still be on its way is waited for, and a check for absence follows a line that marks
// the end of the step. The fixture holds the pid of one instance and the captured log. TearDown
// kills that instance before it ends the services left behind, and then removes the config, so the
// next test begins with default settings.
class DaemonTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Without separate user ids the tests cannot run as intended, so they are skipped with the
        // reason and not failed.
        if (!Isolated().users) {
            GTEST_SKIP() << Isolated().reason;
        }
        MakeDirs(Root() + "/owners");
        // Open to every user id, so that an owner can write its log there whatever id it runs
        // under.
        chmod((Root() + "/owners").c_str(), 0777);
        MakeDirs(Root() + "/proc/bootdot");
        // A minute is long enough that silent owners are not reported as lost during an ordinary
        // test. The heartbeat test lowers it.
        WriteFile("/etc/brimsey/timeout_ms", "60000\n");
        WriteFile("/sys/fs/cgroup/cpuset/CtrlCPU/cpuset.cpus", "0-" + std::to_string(CpuCount() - 1) + "\n");
        // Placing a process needs existing tasks files, and an ordinary directory does not get
        // them by itself as a real cgroup does.
        for (const char *dir : {"/sys/fs/cgroup/cpuset/CtrlCPU", "/sys/fs/cgroup/cpu/OTHER",
                                "/sys/fs/cgroup/memory/OTHER"}) {
            WriteFile(std::string(dir) + "/tasks", "");
        }
    }

    void TearDown() override
    {
        // Felkirn has to go first. While it runs it would see the services end and could start
        // them again.
        Kill();
        Felkirn::StopLeftoverChildren();
        unlink((Root() + kFelkirnCfg).c_str());
    }

    // A path inside the root: WriteFile adds the root itself, while unlink needs it put in front.
    static constexpr const char *kFelkirnCfg = "/etc/qvd/base-plat/process-manager/felkirn_cfg.yaml";

    static int CpuCount() { return static_cast<int>(std::max(1u, std::thread::hardware_concurrency())); }

    // Returns what WriteFile returns, the path to hand to Start. No entries become an explicit
    // empty list, so the file is still valid YAML.
    std::string Manifest(const std::string &entries, const std::string &name = "/etc/base.yaml")
    {
        return WriteFile(name, entries.empty() ? "[]\n" : entries);
    }

    void Start(const std::vector<std::string> &args)
    {
        // The kernel log holds only this instance's lines: a line of an
        // earlier one must not pass for a sign that this one runs.
        unlink((Root() + "/dev/kmsg").c_str());
        pid_ = SpawnFelkirn(args);
        // A failed assertion here leaves only this helper; the test that called it goes on.
        ASSERT_GT(pid_, 0);
    }

    // SIGKILL gives felkirn no chance to stop its services, so they stay behind as after a real
    // crash. Resetting the pid makes a second call harmless, such as the one from TearDown after a
    // test has already killed the instance.
    void Kill()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

    // Also succeeds at once for a line logged before the call. A test that starts a second
    // instance has to clear the log first, or a line of the old one would satisfy the wait.
    bool WaitLog(const std::string &needle, int ms = 60000)
    {
        return WaitFor([&] { return logs_.Has(needle); }, ms);
    }

    std::string Kmsg() { return ReadFile(Root() + "/dev/kmsg"); }

    LogCapture logs_;
    pid_t pid_ = -1;
};

TEST_F(DaemonTest, CommandLineRefusals)
{
    // The last path is a slash and 4096 letters, 4097 bytes in all, one more than PATH_MAX. The
    // expected line gives only the beginning of that path, as the search is for a part of the log.
    struct Case {
        const char *name;
        std::vector<std::string> args;
        const char *line;
    } cases[] = {
        {"no argument", {}, "Felkirn: intput argc num is < 2, please input baseService yaml config path"},
        {"missing manifest", {"/no/such/base.yaml"}, "Felkirn: StandardizationPath failed, path: /no/such/base.yaml"},
        {"4097-byte path", {"/" + std::string(4096, 'p')}, "Felkirn: StandardizationPath failed, path: /ppp"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        logs_.Clear();
        // Spawned directly and not through Start, since each of these instances ends by itself and
        // its exit code is wanted. 255 is what an exit value of -1 looks like to the parent.
        pid_t pid = SpawnFelkirn(c.args);
        EXPECT_EQ(FelkirnExit(pid), 255);
        EXPECT_TRUE(logs_.Has(c.line));
    }
}

TEST_F(DaemonTest, OnlyLowerCaseTrueIsQuickStart)
{
    Start({Manifest(""), "TRUE"});
    EXPECT_TRUE(WaitLog("is not quickstart, so not wait for continue signal"));
    EXPECT_TRUE(WaitLog("InitBaseApplication end"));
    // A start that is not quick writes nothing to the kernel log, so the tag must be missing from
    // it altogether.
    EXPECT_EQ(Kmsg().find("FELKIRN["), std::string::npos);
}

TEST_F(DaemonTest, QuickStartEndsAtTheMarkerFile)
{
    Start({Manifest(""), "true"});
    ASSERT_TRUE(WaitFor([&] { return Kmsg().find("PM main begin") != std::string::npos; }, 60000));
    // Start-up lines go to the kernel log with the priority and felkirn's pid.
    EXPECT_NE(Kmsg().find("<6> FELKIRN[" + std::to_string(pid_) + "] Felkirn: main begin"), std::string::npos);
    // Checked before the marker exists: felkirn is still waiting and must not have begun with the
    // base services.
    EXPECT_FALSE(logs_.Has("InitBaseApplication begin"));
    WriteFile("/sys/fs/cgroup/notify_pm_done", "");
    ASSERT_TRUE(WaitLog("InitBaseApplication end"));
    std::string k = Kmsg();
    // The time is empty because the marker file and not a signal ended the wait. The line end in
    // the expected text proves that nothing follows it.
    EXPECT_NE(k.find("wait success for continue startup, catch continue signal time=\n"), std::string::npos) << k;
    // Lines after the wait go to the system log; the marker is removed.
    EXPECT_EQ(k.find("InitBaseApplication"), std::string::npos);
    EXPECT_TRUE(WaitFor([] { return access((Root() + "/sys/fs/cgroup/notify_pm_done").c_str(), F_OK) != 0; },
                        60000));
}

TEST_F(DaemonTest, QuickStartEndsAtAnEarlierContinueSignal)
{
    // Sent as soon as the program runs: before or during the wait, the
    // signal ends it and its moment is logged.
    Start({Manifest(""), "true"});
    ASSERT_TRUE(WaitFor([&] { return Kmsg().find("PM main begin") != std::string::npos; }, 60000));
    kill(pid_, SIGCONT);
    ASSERT_TRUE(WaitLog("InitBaseApplication end"));
    std::string k = Kmsg();
    // The bracket shows that a time was recorded, unlike the empty value after a marker file.
    EXPECT_NE(k.find("catch continue signal time=[") , std::string::npos) << k;
}

TEST_F(DaemonTest, QuickStartGivesUpAfterTenSeconds)
{
    Start({Manifest(Entry("solo")), "true"});
    ASSERT_TRUE(WaitFor([&] { return Kmsg().find("PM main begin") != std::string::npos; }, 60000));
    // The clock starts when this test sees the first line, a little after felkirn began. The
    // measured wait can therefore be somewhat below ten seconds, and the check allows nine.
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(WaitFor([&] { return Kmsg().find("wait for continue startup timeout!!") != std::string::npos; },
                        40000));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::seconds(9));
    // The base services are still started.
    EXPECT_TRUE(WaitStarts("solo", 1));
}

// The manifest lists a, b, c, but c and b start first because they do not report, in decreasing
// name order. The reporting a comes last.
TEST_F(DaemonTest, BatchStartsNonReportingFirstInDecreasingNameOrder)
{
    Start({Manifest(Entry("a", {"report 2"}, {"is_reporting: true"}) + Entry("b") + Entry("c"))});
    ASSERT_TRUE(WaitStarts("a", 1) && WaitStarts("b", 1) && WaitStarts("c", 1));
    // The order of the starts as felkirn made them (the children's own
    // clocks only tell when each got to run). A child may run before
    // felkirn logged its start: wait for the lines.
    for (const char *n : {"a", "b", "c"}) {
        ASSERT_TRUE(WaitLog(std::string("Start baseApp success appName=") + n + ",")) << n;
    }
    std::vector<std::string> m = logs_.Messages();
    long a = LogIndex(m, "Start baseApp success appName=a,");
    long b = LogIndex(m, "Start baseApp success appName=b,");
    long c = LogIndex(m, "Start baseApp success appName=c,");
    // LogIndex values are only compared, so the lowest one is checked against a missing line. With
    // c found and c < b < a, all three were found.
    ASSERT_GE(c, 0);
    EXPECT_LT(c, b);
    EXPECT_LT(b, a);
    EXPECT_LT(Starts("c")[0].pid, Starts("b")[0].pid);
    EXPECT_LT(Starts("b")[0].pid, Starts("a")[0].pid);
    EXPECT_TRUE(WaitLog("InitBaseApp:a success, report RUNNING!"));
    EXPECT_TRUE(WaitLog("InitBaseApplication end"));
}

// Two pairs in one manifest: a dependency that cannot be executed keeps its dependent from
// starting, and the other pair is not affected by that.
TEST_F(DaemonTest, DependentsFollowTheirDependencies)
{
    std::string m = Entry("broken", {}, {"bin_path: /no/such/program"}) +
                    Entry("needsbroken", {}, {"depends: [broken]"}) + Entry("plain") +
                    Entry("needsplain", {}, {"depends: [plain]"});
    Start({Manifest(m)});
    ASSERT_TRUE(WaitLog("InitBaseApplication end"));
    EXPECT_TRUE(WaitStarts("plain", 1));
    EXPECT_TRUE(WaitStarts("needsplain", 1));
    EXPECT_TRUE(logs_.Has("FELKIRN : needsplain's dependcy plain has been started"));
    EXPECT_TRUE(Starts("needsbroken").empty());
    EXPECT_TRUE(logs_.Has("FELKIRN : needsbroken 's dependcy broken not find,"));
    EXPECT_TRUE(logs_.Has("start baseApp=broken failed"));
    // Not all started: no completion mark.
    EXPECT_EQ(ReadFile(Root() + "/proc/bootdot/setblk").find("4294967295"), std::string::npos);
}

// Names in a batch run in decreasing order, which puts early before after. Its end in state 4 must
// release the wait, or after would not get its turn.
TEST_F(DaemonTest, AReportingServiceEndingBeforeItsReportEndsTheWait)
{
    // Both report their state; "early" runs first and ends without a report.
    Start({Manifest(Entry("early", {"waitpipe", "exit 1"}, {"is_reporting: true"}) +
                    Entry("after", {"report 2"}, {"is_reporting: true"}))});
    ASSERT_TRUE(WaitLog("InitBaseApp:early has been 4!"));
    EXPECT_TRUE(WaitLog("InitBaseApp:after success, report RUNNING!"));
    EXPECT_TRUE(WaitLog("InitBaseApplication end"));
}

TEST_F(DaemonTest, ManifestEdgeCases)
{
    struct Case {
        const char *name;
        std::string manifest;
        // True when the start is expected to complete, false when the manifest is refused as a
        // whole.
        bool ends;
    } cases[] = {
        {"empty manifest", "[]\n", true},
        {"entry without a name", Entry("first") + "- bin_path: " + std::string(OWNER_BIN) + "\n", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        logs_.Clear();
        // The completion mark of an earlier test or case would otherwise pass for one written by
        // this instance.
        unlink((Root() + "/proc/bootdot/setblk").c_str());
        Start({Manifest(c.manifest)});
        if (c.ends) {
            ASSERT_TRUE(WaitLog("InitBaseApplication end"));
            // Waited for and not read once, as the mark may be written after the log line.
            EXPECT_TRUE(WaitFor([] { return ReadFile(Root() + "/proc/bootdot/setblk") == "15,305441741,4294967295\n"; },
                                60000));
        } else {
            ASSERT_TRUE(WaitLog("FELKIRN : ParseYamlFile failed, Felkirn return"));
            // The entry before the faulty one is valid, but nothing is started unless the whole
            // file parses.
            EXPECT_TRUE(Starts("first").empty());
        }
        Kill();
    }
}

TEST_F(DaemonTest, ADependencyCycleEndsTheBaseStart)
{
    // x and y wait for each other and can never start. z has no part in the cycle and must start
    // all the same.
    Start({Manifest(Entry("x", {}, {"depends: [y]"}) + Entry("y", {}, {"depends: [x]"}) + Entry("z"))});
    ASSERT_TRUE(WaitLog("dependency cycle, not started=x,y,"));
    EXPECT_TRUE(WaitLog("InitBaseApplication end"));
    EXPECT_TRUE(WaitStarts("z", 1));
    EXPECT_TRUE(Starts("x").empty());
}

// pessolm is the observer of every report; it reports RUNNING at start.
std::string Pessolm(const std::vector<std::string> &more = {})
{
    // The state report comes first, so that the start of pessolm is complete before it runs the
    // extra commands.
    std::vector<std::string> cmds{"report 2"};
    cmds.insert(cmds.end(), more.begin(), more.end());
    return Entry("pessolm", cmds, {"is_reporting: true"});
}

TEST_F(DaemonTest, OnFailureIsRestartedFiveTimesWithinTheWindow)
{
    Start({Manifest(Pessolm() + Entry("crasher", {"crash"}, {"restart: on-failure"}))});
    ASSERT_TRUE(WaitLog("FELKIRN : Process crasher removed from the list of executedBaseApp_"));
    std::vector<OwnerStart> s = Starts("crasher");
    // One first start and five restarts make six. The sixth end finds the limit reached, and the
    // service is removed.
    ASSERT_EQ(s.size(), 6u);
    // The owner is told whether it was restarted: 0 for the first start and 1 for each later one.
    EXPECT_EQ(s[0].restart, "0");
    for (size_t i = 1; i < s.size(); ++i) {
        EXPECT_EQ(s[i].restart, "1") << i;
    }
    EXPECT_TRUE(logs_.Has("FELKIRN : Process=crasher has restart 5 times in recent 60000 ms."));
    EXPECT_TRUE(logs_.Has("state=TERMINATED doesn't need to restart"));
    // pessolm saw every abnormal end.
    EXPECT_TRUE(WaitOwner("pessolm", {"recv type=4", StateText("crasher", s[5].pid, 0, 4)}));
}

TEST_F(DaemonTest, PoliciesDecideRestartAndRemoval)
{
    // All after pessolm, which hears of every end.
    const std::string after = "depends: [pessolm]";
    Start({Manifest(Pessolm() + Entry("once", {"crash"}, {"restart: on-until-succeed", after}) +
                    Entry("always", {"crash"}, {"restart: on-forever", after}) +
                    Entry("polite", {"report 2"}, {"is_reporting: true", after}) +
                    Entry("noexec", {}, {"bin_path: " + Root() + "/bin/badinterp", after}))});
    ASSERT_TRUE(WaitStarts("always", 7));  // beyond the limit of on-failure
    ASSERT_TRUE(WaitLog("FELKIRN : Process once removed from the list of executedBaseApp_"));
    // Despite its name, on-until-succeed does not restart a service that crashes: it has one start
    // and is then removed.
    EXPECT_EQ(Starts("once").size(), 1u);
    EXPECT_TRUE(WaitOwner("pessolm", {StateText("once", Starts("once")[0].pid, 0, 4)}));
    // A service without those policies that announced its end is a normal end.
    ASSERT_TRUE(WaitLog("InitBaseApp:polite success, report RUNNING!"));
    Command("polite", "report 3");
    // The report must have been handled before the process exits. Only then does its end count as
    // announced, with state 3 and not the 4 of a crash.
    ASSERT_TRUE(WaitLog("PM receive BASESERVICE_STATE_REPORT msg from polite report state=TERMINATING"));
    Command("polite", "exit 0");
    EXPECT_TRUE(WaitOwner("pessolm", {StateText("polite", Starts("polite")[0].pid, 0, 3)}));
    EXPECT_TRUE(WaitLog("FELKIRN : Process polite removed from the list of executedBaseApp_"));
    // The program whose exec fails is reaped and reported, not lost.
    EXPECT_TRUE(WaitLog("FELKIRN : Process noexec removed from the list of executedBaseApp_"));
    // Ends of once, polite and noexec were all handled by now, and each must have been matched to
    // a known service.
    EXPECT_FALSE(logs_.Has("FELKIRN: can not find app"));
}

TEST_F(DaemonTest, HeartbeatSilenceAndRecoveryMovePessolmsNode)
{
    // Must be written before the start. pessolm sends no heartbeat until told to, so 300 ms of
    // silence make it count as lost.
    WriteFile("/etc/brimsey/timeout_ms", "300\n");
    Start({Manifest(Pessolm())});
    ASSERT_TRUE(WaitLog("Process heart beat notify. (app=pessolm,pid="));
    ASSERT_TRUE(WaitLog("status=lost)"));
    std::string journal = Root() + "/var/lib/varnok/sensor/journal";
    // The journal gets event=1 for the loss and event=0 for the recovery. The wait for the first
    // comes before the beat is switched on, so both changes are seen in order.
    EXPECT_TRUE(WaitFor([&] { return ReadFile(journal).find("event=1") != std::string::npos; }, 60000))
        << ReadFile(journal);
    Command("pessolm", "beat on");
    ASSERT_TRUE(WaitLog("status=recovery)"));
    EXPECT_TRUE(WaitFor([&] { return ReadFile(journal).find("event=0") != std::string::npos; }, 60000))
        << ReadFile(journal);
}

// An owner with a startup file of applications.
std::string AppMgr(const std::string &apps)
{
    // These applications are not started here: the file is only named in the owner's entry, and
    // the owner asks for them later.
    WriteFile("/etc/appmgr_apps.yaml", apps);
    return Entry("appmgr", {"report 2"},
                 {"is_reporting: true", "startup_entry_path: " + Root() + "/etc/appmgr_apps.yaml"});
}

TEST_F(DaemonTest, OwnerRequestsEndToEnd)
{
    // hang and stubborn both ignore SIGTERM and have 200 ms to end. They differ only in
    // force_term, which decides whether SIGKILL follows.
    std::string apps = Entry("app1") + Entry("hang", {"ignoreterm"}, {"term_timeout: 200", "force_term: true"}) +
                       Entry("stubborn", {"ignoreterm"}, {"term_timeout: 200"});
    Start({Manifest(Pessolm() + AppMgr(apps))});
    ASSERT_TRUE(WaitLog("InitBaseApp:appmgr success, report RUNNING!"));
    // One byte less and one byte more than the message struct of 3984 bytes. Both are refused, and
    // the load that follows shows that felkirn still serves requests.
    Command("appmgr", "raw 3983");
    Command("appmgr", "raw 3985");
    Command("appmgr", "load");
    ASSERT_TRUE(WaitOwner("appmgr", {"resp 0"}));
    EXPECT_TRUE(logs_.Has("FELKIRN : RequestMsgHandler size=3983 bytes is not illegal ,struct of message size=3984"));
    EXPECT_TRUE(logs_.Has("FELKIRN : RequestMsgHandler size=3985 bytes is not illegal ,struct of message size=3984"));

    Command("appmgr", "start app1 hang stubborn");
    ASSERT_TRUE(WaitStarts("app1", 1) && WaitStarts("hang", 1) && WaitStarts("stubborn", 1));
    int app1 = Starts("app1")[0].pid;
    ASSERT_TRUE(WaitOwner("appmgr", {StateText("app1", app1, 0, 0)}));
    ASSERT_TRUE(WaitOwner("pessolm", {StateText("app1", app1, 0, 0)}));
    // Start of a running application: change 0 at once, the process kept.
    Command("appmgr", "start app1");
    // The same text was already received for the first start, so two of them are needed to prove
    // an answer to this request.
    EXPECT_TRUE(WaitOwner("appmgr", {StateText("app1", app1, 0, 0)}, 2));
    EXPECT_TRUE(WaitLog("FELKIRN : StartApp : appName=app1, pid=" + std::to_string(app1) + " is already running"));
    // Restart of a running one ends it and starts it again.
    Command("appmgr", "restart app1");
    ASSERT_TRUE(WaitStarts("app1", 2));
    EXPECT_FALSE(Alive(app1));
    // The change is 1 for a restart, where a plain start gives 0, and the pid is that of the
    // second process.
    EXPECT_TRUE(WaitOwner("appmgr", {StateText("app1", Starts("app1")[1].pid, 0, 1)}));
    // Term of a name never started.
    Command("appmgr", "term never");
    // There is no process, so the pid in the answer is 0.
    EXPECT_TRUE(WaitOwner("appmgr", {"1#never#0#0#3#0#"}));
    // Hanging applications: with force-term one SIGKILL, without it a
    // time-out report and the process keeps running.
    int hang = Starts("hang")[0].pid;
    int stubborn = Starts("stubborn")[0].pid;
    ASSERT_TRUE(WaitOwner("appmgr", {StateText("stubborn", stubborn, 0, 0)}));
    // Both ignore SIGTERM only once they have run their command: a term
    // before that ends them as a normal exit, with no kill to judge.
    ASSERT_TRUE(WaitOwner("hang", {"ignoring term"}));
    ASSERT_TRUE(WaitOwner("stubborn", {"ignoring term"}));
    Command("appmgr", "term hang stubborn");
    // hang ends with state 3 once it is killed. stubborn is reported with 2, a time-out, and stays
    // alive.
    EXPECT_TRUE(WaitOwner("appmgr", {StateText("hang", hang, 0, 3)}));
    EXPECT_TRUE(WaitOwner("appmgr", {StateText("stubborn", stubborn, 0, 2)}));
    EXPECT_FALSE(Alive(hang));
    EXPECT_TRUE(Alive(stubborn));
    // The kill's log line may reach the log after the owner's report.
    EXPECT_TRUE(WaitLog("FELKIRN : SendSignal: 9 to app=hang"));
    // Counted as well as found, since a repeated kill would also satisfy the wait above.
    EXPECT_EQ(logs_.Count("FELKIRN : SendSignal: 9 to app=hang"), 1u);
    // Queries: a malformed one still gets an (empty) answer.
    Command("appmgr", "query3");
    EXPECT_TRUE(WaitOwner("appmgr", {"detail "}));
    EXPECT_TRUE(logs_.Has("FELKIRN: DeserializeMessage QUERY_APP_STATE fail."));
    Command("appmgr", "query stubborn gone");
    // The answer is sorted by name and not by the order of the request. gone, which felkirn does
    // not know, gets 1, and the running stubborn gets 0.
    EXPECT_TRUE(WaitOwner("appmgr", {"detail gone=1,stubborn=0,"}));
}

// The list is handled from left to right and stops at the unknown name: app1 before it is
// reported, app2 after it is not started.
TEST_F(DaemonTest, UnknownNameEndsAStartButWhatCameBeforeIsReported)
{
    Start({Manifest(Pessolm() + AppMgr(Entry("app1") + Entry("app2")))});
    ASSERT_TRUE(WaitLog("InitBaseApp:appmgr success, report RUNNING!"));
    Command("appmgr", "load");
    ASSERT_TRUE(WaitOwner("appmgr", {"resp 0"}));
    Command("appmgr", "start app1");
    ASSERT_TRUE(WaitStarts("app1", 1));
    int app1 = Starts("app1")[0].pid;
    ASSERT_TRUE(WaitOwner("appmgr", {StateText("app1", app1, 0, 0)}));
    Command("appmgr", "start app1 nosuch app2");
    // app1 already runs, so its entry is change 0 with the old pid. nosuch has no process and
    // carries 4.
    EXPECT_TRUE(WaitOwner("appmgr", {StateText("app1", app1, 0, 0), "#nosuch#0#0#4#0#"}));
    EXPECT_TRUE(logs_.Has("FELKIRN : StartApp: appName=nosuch is null"));
    EXPECT_TRUE(Starts("app2").empty());
}

// pessolm gets more than changes. Its report of state 0 brings felkirn's own entry, and state 1
// brings the services that already run.
TEST_F(DaemonTest, PessolmInitAndRestartingGetTheFullPicture)
{
    Start({Manifest(Pessolm() + Entry("svc", {}, {"depends: [pessolm]"}))});
    ASSERT_TRUE(WaitLog("InitBaseApplication end"));
    Command("pessolm", "report 0");
    EXPECT_TRUE(WaitOwner("pessolm", {"#FELKIRN#" + std::to_string(pid_) + "#"}));
    Command("pessolm", "report 1");
    ASSERT_TRUE(WaitStarts("svc", 1));
    // The first of the two came when svc started. The second shows that the state was sent again
    // after the report.
    EXPECT_TRUE(WaitOwner("pessolm", {StateText("svc", Starts("svc")[0].pid, 0, 0)}, 2));
    // pessolm is never told about itself.
    EXPECT_EQ(OwnerCount("pessolm", {"#pessolm#"}), 0u);
}

TEST_F(DaemonTest, PriorityApplicationsStartFirstAndArePlaced)
{
    // The expected order is a, z, b and then the owner: lower priority numbers go first, equal
    // ones by increasing name, and the owner of the file follows its applications.
    std::string apps = Entry("b", {}, {"startup_priority: 5"}) +
                       Entry("z", {}, {"startup_priority: 1", "core_affinity: [0]"}) +
                       Entry("a", {}, {"startup_priority: 1", "core_affinity: [0]", "delay_core_affinity: true"});
    Start({Manifest(AppMgr(apps))});
    ASSERT_TRUE(WaitStarts("appmgr", 1) && WaitStarts("a", 1) && WaitStarts("z", 1) && WaitStarts("b", 1));
    // The daemon's log lines arrive on their own, after the starts themselves.
    for (const char *n : {"a", "z", "b"}) {
        ASSERT_TRUE(WaitLog(std::string("Start priority generalApp success appName=") + n + ",")) << n;
    }
    ASSERT_TRUE(WaitLog("Start baseApp success appName=appmgr,"));
    std::vector<std::string> m = logs_.Messages();
    long a = LogIndex(m, "Start priority generalApp success appName=a,");
    long z = LogIndex(m, "Start priority generalApp success appName=z,");
    long b = LogIndex(m, "Start priority generalApp success appName=b,");
    long owner = LogIndex(m, "Start baseApp success appName=appmgr,");
    ASSERT_GE(a, 0);
    EXPECT_LT(a, z);
    EXPECT_LT(z, b);
    EXPECT_LT(b, owner);
    // The placement is read from files, so the test waits until felkirn has finished this part of
    // its start-up.
    ASSERT_TRUE(WaitLog("ContinueFelkirnInit success"));
    std::string tasks = ReadFile(Root() + "/sys/fs/cgroup/cpuset/CtrlCPU/tasks");
    std::string other = ReadFile(Root() + "/sys/fs/cgroup/cpu/OTHER/tasks");
    for (const char *app : {"a", "z", "b"}) {
        std::string pid = std::to_string(Starts(app)[0].pid);
        EXPECT_NE(tasks.find(pid + "\n"), std::string::npos) << app;
        EXPECT_NE(other.find(pid + "\n"), std::string::npos) << app;
    }
    // Felkirn puts itself into the control group too, not only the applications it starts.
    EXPECT_NE(tasks.find(std::to_string(pid_) + "\n"), std::string::npos);
    auto cpus = [](int pid) {
        std::map<std::string, std::string> f{{"Cpus_allowed_list", ""}};
        Felkirn::ReadProcStatusFields(pid, f);
        return f["Cpus_allowed_list"];
    };
    // z is bound to CPU 0 as it starts. a asked for the same with a delay and must not be bound
    // yet, which can be told apart only when there is more than one CPU.
    EXPECT_EQ(cpus(Starts("z")[0].pid), "0");
    if (CpuCount() > 1) {
        EXPECT_NE(cpus(Starts("a")[0].pid), "0");  // delayed: its mask is kept
    }
}

// Announces a process to felkirn's upload server as a client would.
void Announce(const std::string &name, int pid, const std::vector<std::string> &rw,
              const std::vector<std::string> &alloc)
{
    char exe[PATH_MAX] = {};
    std::string link = "/proc/" + std::to_string(pid) + "/exe";
    ssize_t n = readlink(link.c_str(), exe, sizeof(exe) - 1);
    // Fields end in #, and each group list has its length in front. For p1 with rw all and alloc
    // g2 the text is p1, the program path, the pid, 0, then 1#all#1#g2#0#0#.
    std::string text = name + "#" + std::string(exe, n > 0 ? static_cast<size_t>(n) : 0) + "#" +
                       std::to_string(pid) + "#0#" + std::to_string(rw.size()) + "#";
    for (const std::string &g : rw) {
        text += g + "#";
    }
    text += std::to_string(alloc.size()) + "#";
    for (const std::string &g : alloc) {
        text += g + "#";
    }
    text += "0#0#";
    // The request has a fixed size: the first 8 bytes hold the text length, the text follows, and
    // the rest stays zero. Length and text together must fit in kRequestSize.
    std::vector<uint8_t> req(Felkirn::PmUpload::kRequestSize, 0);
    uint64_t len = text.size();
    std::memcpy(req.data(), &len, 8);
    std::memcpy(req.data() + 8, text.data(), text.size());
    TrelmoOpenAttr attr;
    attr.target = "pmupload";
    attr.onRequest = [](int, TrelmoRequest *) {};
    int fd = -1;
    // Repeated until it works, as the upload server may not be open yet when the test gets here.
    ASSERT_TRUE(WaitFor([&] { return (fd = TrelmoOpen(&attr)) > 0; }, 60000));
    TrelmoRequest r{0, req.data(), static_cast<uint32_t>(req.size())};
    TrelmoResponse resp{};
    ASSERT_GE(TrelmoTimedRPCSync(fd, &r, &resp, 20000), 0);
    // The response buffer belongs to the caller. free accepts the null it was initialised with, in
    // case no data came back.
    free(resp.data);
    TrelmoClosePipe(fd);
}

pid_t Sleeper()
{
    pid_t pid = fork();
    if (pid == 0) {
        execl("/bin/sleep", "sleep", "600", nullptr);
        // Reached only when exec fails. _exit leaves without running the exit handlers and buffers
        // that the child inherited from the test program.
        _exit(127);
    }
    // Announced only once it runs the program it names.
    std::string link = "/proc/" + std::to_string(pid) + "/exe";
    WaitFor([&] {
        char exe[PATH_MAX] = {};
        ssize_t n = readlink(link.c_str(), exe, sizeof(exe) - 1);
        return n > 0 && std::string(exe, static_cast<size_t>(n)).find("sleep") != std::string::npos;
    });
    return pid;
}

TEST_F(DaemonTest, ProcessesAnnouncedThroughPmupload)
{
    // The upload server is switched on only by this config, and the two groups must exist for the
    // permissions below to be given.
    WriteFile("/etc/qvd/base-plat/process-manager/felkirn_cfg.yaml", "watch_dog: {}\npmupload:\n  enable: true\n");
    WriteFile("/etc/sharepool/groups.yaml", "sharepool_groups:\n  - g1:\n      mem_size: 1024\n  - g2:\n"
                                            "      mem_size: 1024\n");
    Start({Manifest(Pessolm())});
    ASSERT_TRUE(WaitLog("InitBaseApplication end"));
    pid_t one = Sleeper();
    pid_t two = Sleeper();
    // The name all stands for the groups of the sharepool file, so g1 must get rw although the
    // request does not name it.
    Announce("p1", one, {"all"}, {"g2"});
    EXPECT_TRUE(WaitOwner("pessolm", {StateText("p1", one, 0, 0)}));
    // Two wordings of the log line are accepted, each with the same application, group and
    // permission.
    EXPECT_TRUE(WaitLog("appName=p1, groupName=g1, permission=rw") ||
                WaitLog("appName=p1, group=g1, permission=rw"));
    EXPECT_TRUE(logs_.Has("appName=p1, groupName=g2, permission=alloc") ||
                logs_.Has("appName=p1, group=g2, permission=alloc"));
    // The same pid again: the old entry is reported ended, then the new one.
    Announce("p1b", one, {}, {});
    ASSERT_TRUE(WaitOwner("pessolm", {StateText("p1b", one, 0, 0)}));
    EXPECT_TRUE(logs_.Has("remove the old one(p1)"));
    std::vector<std::string> l = OwnerLines("pessolm");
    // Positions of the first matching lines in pessolm's record, with -1 for not found. ended >= 0
    // and ended < again together prove that both lines exist and are in the right order.
    long ended = -1, again = -1;
    for (size_t i = 0; i < l.size(); ++i) {
        if (ended < 0 && l[i].find(StateText("p1", one, 0, 3)) != std::string::npos) {
            ended = static_cast<long>(i);
        }
        if (again < 0 && l[i].find(StateText("p1b", one, 0, 0)) != std::string::npos) {
            again = static_cast<long>(i);
        }
    }
    EXPECT_GE(ended, 0);
    EXPECT_LT(ended, again);
    // A live duplicate name and a base service's name are refused.
    Announce("p1b", two, {}, {});
    EXPECT_TRUE(WaitLog("the --procName=p1b that you input is duplicate with existing pmupload apps"));
    Announce("pessolm", two, {}, {});
    EXPECT_TRUE(WaitLog("the --procName=pessolm that you input is duplicate with already started apps by pm"));
    // An ended announcer is reported within the pmupload pass.
    kill(one, SIGKILL);
    // Reaped at once: until then the killed process would remain as a zombie and its pid would
    // still exist.
    waitpid(one, nullptr, 0);
    EXPECT_TRUE(WaitOwner("pessolm", {StateText("p1b", one, 0, 3)}));
    EXPECT_TRUE(logs_.Has("pmupload pid=" + std::to_string(one) + ", name=p1b is not existent"));
    kill(two, SIGKILL);
    waitpid(two, nullptr, 0);
}

// Pids of the workers the owner forked, in order.
std::vector<int> Workers(const std::string &name)
{
    std::vector<int> out;
    for (const std::string &l : OwnerLines(name)) {
        int pid = 0;
        // Other lines of the owner's log do not match the format and are passed over.
        if (std::sscanf(l.c_str(), "worker pid=%d", &pid) == 1) {
            out.push_back(pid);
        }
    }
    return out;
}

// A process seen running once, told apart from a later one with its pid
// (pids wrap quickly on a busy machine).
struct Seen {
    int pid = 0;
    uint64_t start = 0;
    // The start time tells a process from a later one with the same number. If pid 500 started at
    // 1000 and the pid now shows another value, the process seen first has ended.
    bool Gone() const { return Felkirn::ProcessStartTime(pid) != start; }
};

Seen See(int pid) { return Seen{pid, Felkirn::ProcessStartTime(pid)}; }

// Goes through all recorded starts, so a second copy counts even if another instance started it.
// One is the right answer for a supervised service.
size_t LiveCopies(const std::string &name)
{
    size_t n = 0;
    for (const OwnerStart &s : Starts(name)) {
        n += Alive(s.pid) ? 1 : 0;
    }
    return n;
}

TEST_F(DaemonTest, ASecondInstanceOnTheSameRootTouchesNothing)
{
    std::string m = Manifest(Pessolm() + Entry("single", {}, {"restart: on-failure", "depends: [pessolm]"}));
    Start({m});
    ASSERT_TRUE(WaitStarts("single", 1));
    ASSERT_TRUE(WaitLog("InitBaseApplication end"));
    pid_t second = SpawnFelkirn({m});
    ASSERT_GT(second, 0);
    // Sampled while the second instance runs and for a while after it ended.
    int code = -2;
    bool oneCopy = true;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (std::chrono::steady_clock::now() < until) {
        int st = 0;
        // Once the second instance is reaped its pid must not be waited for again, so the first
        // condition ends the polling.
        if (code == -2 && waitpid(second, &st, WNOHANG) == second) {
            code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        }
        // Zero copies would mean that the second instance stopped a service, two that it started
        // one of its own. Both are caught at each sample.
        for (const char *name : {"pessolm", "single"}) {
            if (LiveCopies(name) != 1) {
                oneCopy = false;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
    // It outlived the three seconds of sampling, so wait for its end here.
    if (code == -2) {
        code = FelkirnExit(second);
    }
    EXPECT_EQ(code, 255);
    EXPECT_TRUE(oneCopy);
    EXPECT_EQ(logs_.Count("FELKIRN : another felkirn runs on this root"), 1u);
    EXPECT_FALSE(logs_.Has("stop leftover"));
    EXPECT_EQ(Starts("single").size(), 1u);
    // The first one still supervises.
    Command("single", "crash");
    ASSERT_TRUE(WaitStarts("single", 2));
    EXPECT_TRUE(WaitFor([] { return LiveCopies("single") == 1; }));
    // Once it is gone, a new instance takes over.
    Kill();
    // The refusal of the second instance is still in the log and would spoil the check below.
    logs_.Clear();
    Start({m});
    // The third start in all: the first, the one after the crash, and the one by the new instance.
    ASSERT_TRUE(WaitStarts("single", 3));
    EXPECT_TRUE(WaitLog("InitBaseApplication end"));
    EXPECT_FALSE(logs_.Has("another felkirn runs on this root"));
}

TEST_F(DaemonTest, StopSignalsEndTheServicesInReverseStartOrder)
{
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        logs_.Clear();
        // The signal number makes the names unique to each round, so start records and worker
        // lines of earlier rounds are not mistaken for this one.
        std::string tag = std::to_string(sig);
        std::string first = "first" + tag;
        std::string second = "second" + tag;
        std::string stubborn = "stubborn" + tag;
        // Started in the order stubborn, first (one batch, decreasing
        // names), then second.
        Start({Manifest(Entry(first, {"worker"}) + Entry(stubborn, {"ignoreterm"}, {"term_timeout: 300"}) +
                        Entry(second, {}, {"depends: [" + first + "]"}))});
        ASSERT_TRUE(WaitLog("InitBaseApplication end"));
        ASSERT_TRUE(WaitStarts(second, 1));
        ASSERT_TRUE(WaitOwner(stubborn, {"ignoring term"}));
        ASSERT_TRUE(WaitOwner(first, {"worker pid="}));
        // The worker is a child of the service and not of felkirn. It is noted while alive, so
        // that its end after the stop can be proven.
        Seen worker = See(Workers(first)[0]);
        ASSERT_FALSE(worker.Gone());
        kill(pid_, sig);
        EXPECT_EQ(FelkirnExit(pid_), 0);
        // The process has been waited for, so its pid may be given to another one. TearDown must
        // not send a signal to it.
        pid_ = -1;
        std::vector<std::string> m = logs_.Messages();
        long s2 = LogIndex(m, "FELKIRN : Stop app=" + second + ", pid=");
        long s1 = LogIndex(m, "FELKIRN : Stop app=" + first + ", pid=");
        long s0 = LogIndex(m, "FELKIRN : Stop app=" + stubborn + ", pid=");
        ASSERT_GE(s2, 0);
        EXPECT_LT(s2, s1);
        EXPECT_LT(s1, s0);
        // Only the one that ignores SIGTERM needed SIGKILL.
        std::string killed = ": term timeout 300 ms passed, kill";
        EXPECT_TRUE(logs_.Has("Stop app=" + stubborn + ", pid=" + std::to_string(Starts(stubborn)[0].pid) + killed));
        // The count proves that the other two ended within their time and needed no kill.
        EXPECT_EQ(logs_.Count(killed), 1u);
        EXPECT_TRUE(logs_.Has("process-manager FelkirnRun finished"));
        for (const std::string &name : {first, second, stubborn}) {
            EXPECT_FALSE(Alive(Starts(name)[0].pid)) << name;
        }
        EXPECT_TRUE(WaitFor([&] { return worker.Gone(); }));
        // An orderly stop leaves an empty child record, and this is why the next instance has
        // nothing to stop.
        EXPECT_EQ(ReadFile(Root() + Felkirn::kChildRegistryPath), "");
        // The next instance finds nothing left over.
        logs_.Clear();
        Start({Manifest("")});
        ASSERT_TRUE(WaitLog("InitBaseApplication end"));
        EXPECT_FALSE(logs_.Has("stop leftover"));
        Kill();
    }
}

TEST_F(DaemonTest, AServiceThatNeverReportsIsWaitedForUpToTheLimit)
{
    // Shortens the wait for a missing report to 500 ms, so the test soon reaches the limit.
    WriteFile(kFelkirnCfg, "supervision:\n  report_wait_ms: 500\n");
    unlink((Root() + "/proc/bootdot/setblk").c_str());
    Start({Manifest(Entry("mute", {}, {"is_reporting: true"}) + Entry("early") +
                    Entry("later", {}, {"depends: [early]"}) + Entry("after-mute", {}, {"depends: [mute]"}))});
    ASSERT_TRUE(WaitLog("InitBaseApp:mute did not report its state within 500 ms, its start counts as failed"));
    // Waits for a line from after the base start, so that the checks below see its result and not
    // a state in the middle.
    ASSERT_TRUE(WaitLog("FELKIRN : EnableWatchDog flag=0"));
    EXPECT_TRUE(logs_.Has("start baseApp=mute failed"));
    EXPECT_TRUE(WaitStarts("later", 1));
    // mute is running but counts as failed, so its dependent stays out, while later, whose
    // dependency did start, is not held back.
    EXPECT_TRUE(logs_.Has("FELKIRN : after-mute's dependcy mute hasn't been started"));
    EXPECT_TRUE(Starts("after-mute").empty());
    EXPECT_EQ(ReadFile(Root() + "/proc/bootdot/setblk").find("4294967295"), std::string::npos);
    // Still supervised: its end is seen.
    int mute = Starts("mute")[0].pid;
    kill(mute, SIGKILL);
    EXPECT_TRUE(WaitLog("owner=mute, pid=" + std::to_string(mute) + ", state=TERMINATED unexpectedly terminated."));
}

TEST_F(DaemonTest, ServicesStartWithNoSignalIgnoredOrBlocked)
{
    // An ordinary program that writes no owner record. The shell replaces itself with sleep, so
    // the pid that felkirn logged stays the same.
    WriteFile("/bin/plainsleep", "#!/bin/sh\nexec /bin/sleep 600\n");
    chmod((Root() + "/bin/plainsleep").c_str(), 0755);
    Start({Manifest(Entry("plainsleep", {}, {"bin_path: " + Root() + "/bin/plainsleep"}))});
    const std::string head = "Start baseApp success appName=plainsleep, binPath=" + Root() + "/bin/plainsleep, pid=";
    ASSERT_TRUE(WaitLog(head));
    int pid = 0;
    for (const std::string &l : logs_.Messages()) {
        if (l.find(head) != std::string::npos) {
            // The number begins right after the searched text, and atoi stops at the first
            // character that is no digit.
            pid = std::atoi(l.c_str() + l.find(head) + head.size());
        }
    }
    ASSERT_GT(pid, 0);
    // The script is first seen as the shell. The masks are read only once exec has put sleep in
    // its place.
    ASSERT_TRUE(WaitFor([&] { return ReadFile("/proc/" + std::to_string(pid) + "/comm") == "sleep\n"; }));
    std::map<std::string, std::string> f{{"SigIgn", ""}, {"SigBlk", ""}};
    Felkirn::ReadProcStatusFields(pid, f);
    // Ignored and blocked signals are inherited across exec, so felkirn has to undo its own
    // settings in the child. Each hex digit covers four signals; all zero means that none is
    // ignored or blocked.
    EXPECT_EQ(f["SigIgn"], "0000000000000000");
    EXPECT_EQ(f["SigBlk"], "0000000000000000");
    // The service leads a process group of its own, which makes it possible to end it together
    // with its children.
    EXPECT_EQ(getpgid(pid), pid);
}

TEST_F(DaemonTest, AServicesWorkersEndWithIt)
{
    // No delay between restarts, as the test needs three of them and does not look at timing.
    WriteFile(kFelkirnCfg, "supervision:\n  restart_backoff_base_ms: 0\n");
    std::string m = Manifest(Entry("forker", {"worker"}, {"restart: on-forever"}));
    Start({m});
    std::vector<Seen> workers;
    // Four runs with three crashes between them. After the last round the service and its fourth
    // worker are left running for the check across a felkirn restart.
    for (size_t k = 1; k <= 4; ++k) {
        ASSERT_TRUE(WaitOwner("forker", {"worker pid="}, k));
        workers.push_back(See(Workers("forker").back()));
        ASSERT_FALSE(workers.back().Gone()) << k;
        if (k < 4) {
            Command("forker", "crash");
            ASSERT_TRUE(WaitStarts("forker", k + 1));
        }
    }
    // All but the last worker belong to copies that crashed. Each must be gone, although only its
    // parent was told to crash.
    for (size_t i = 0; i + 1 < workers.size(); ++i) {
        EXPECT_TRUE(WaitFor([&] { return workers[i].Gone(); })) << i;
    }
    EXPECT_FALSE(workers.back().Gone());
    // Across a felkirn restart: the new instance ends the old copy's group.
    Kill();
    // Kept for the failure message, as the next instance changes the record.
    std::string record = ReadFile(Root() + Felkirn::kChildRegistryPath);
    Start({m});
    ASSERT_TRUE(WaitStarts("forker", 5));
    for (const Seen &w : workers) {
        EXPECT_TRUE(WaitFor([&] { return w.Gone(); }))
            << w.pid << " group " << getpgid(w.pid) << "\nrecord:\n" << record << "stat: "
            << ReadFile("/proc/" + std::to_string(w.pid) + "/stat") << "\nlog:\n" << ReadFile(OwnerLog("forker"));
    }
    EXPECT_TRUE(WaitOwner("forker", {"worker pid="}, 5));
    EXPECT_TRUE(Alive(Workers("forker").back()));
}

TEST_F(DaemonTest, AServiceFailingAtOnceIsRestartedEverLater)
{
    struct Case {
        const char *name;
        const char *cfg;
        // The shortest time allowed before each restart. By default it starts at 100 ms and
        // doubles; with a base of 20 and a cap of 80 it goes 20, 40, 80 and then stays at 80.
        std::vector<uint64_t> leastGapsMs;
    } cases[] = {
        {"quickfail", nullptr, {100, 200, 400, 800}},
        {"capped", "supervision:\n  restart_backoff_base_ms: 20\n  restart_backoff_cap_ms: 80\n",
         {20, 40, 80, 80, 80, 80}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        unlink((Root() + kFelkirnCfg).c_str());
        if (c.cfg != nullptr) {
            WriteFile(kFelkirnCfg, c.cfg);
        }
        Start({Manifest(Entry(c.name, {"exit 1"}, {"restart: on-forever"}))});
        // Four gaps lie between five starts, so one more start than gaps is needed.
        ASSERT_TRUE(WaitStarts(c.name, c.leastGapsMs.size() + 1));
        Kill();
        std::vector<OwnerStart> s = Starts(c.name);
        // A delay is never shorter than its step (each gap also holds the
        // run, the detection and the exec).
        for (size_t i = 0; i < c.leastGapsMs.size(); ++i) {
            // Start times are in nanoseconds and the steps in milliseconds, hence the factor of
            // 1000000.
            EXPECT_GE(s[i + 1].ns - s[i].ns, c.leastGapsMs[i] * 1000000) << i;
        }
        // Counts the starts in the first second. capped reaches its seventh start after 20 + 40 +
        // 4 x 80 = 380 ms at the earliest and is killed soon after, so ten leaves room for a few
        // more.
        size_t firstSecond = 0;
        for (const OwnerStart &x : s) {
            firstSecond += x.ns < s[0].ns + 1000000000ULL ? 1 : 0;
        }
        EXPECT_LE(firstSecond, 10u);
    }
    EXPECT_TRUE(logs_.Has("owner=quickfail, pid="));
    EXPECT_TRUE(logs_.Has("state=TERMINATED will restart in 100 ms"));
}

TEST_F(DaemonTest, OversizedAndDeepManifestsAreRefused)
{
    // The first text is tiny but nested far beyond 64 levels. The second has a usable entry and a
    // comment of 2097152 letters, so its size alone must be the reason for the refusal.
    struct Case {
        const char *name;
        std::string text;
        const char *line;
    } cases[] = {
        {"200000 levels", std::string(200000, '['), "nesting deeper than 64 levels"},
        {"2 MiB", "- name: big\n  bin_path: /bin/true\n#" + std::string(2 << 20, 'x') + "\n",
         "larger than 1048576 bytes"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Both cases end with the same refusal line, so the line of the first must not answer the
        // wait of the second.
        logs_.Clear();
        Start({Manifest(c.text)});
        ASSERT_TRUE(WaitLog("FELKIRN : ParseYamlFile failed, Felkirn return"));
        EXPECT_TRUE(logs_.Has(c.line));
        Kill();
    }
}

TEST_F(DaemonTest, ANewInstanceAfterSigkillStartsFromNothing)
{
    Start({Manifest(Pessolm() + Entry("svc", {}, {"depends: [pessolm]"}))});
    ASSERT_TRUE(WaitStarts("svc", 1));
    ASSERT_TRUE(WaitLog("InitBaseApplication end"));
    // Noted before the restart, to check later that exactly these processes are gone.
    int oldSvc = Starts("svc")[0].pid;
    int oldPessolm = Starts("pessolm")[0].pid;
    Kill();
    // Both instances log the same end of the base start; after this only the new one can.
    logs_.Clear();
    Start({Manifest(Pessolm() + Entry("svc", {}, {"depends: [pessolm]"}))});
    ASSERT_TRUE(WaitStarts("svc", 2));
    ASSERT_TRUE(WaitLog("InitBaseApplication end"));
    // The old copies were stopped before the new ones started.
    EXPECT_FALSE(Alive(oldSvc));
    EXPECT_FALSE(Alive(oldPessolm));
    EXPECT_TRUE(logs_.Has("FELKIRN : stop leftover app=svc, pid=" + std::to_string(oldSvc)));
    EXPECT_TRUE(Alive(Starts("svc")[1].pid));
    // The new pessolm hears from the new felkirn.
    EXPECT_TRUE(WaitOwner("pessolm", {StateText("svc", Starts("svc")[1].pid, 0, 0)}));
}

// A program of this test in a group of its own, waiting until killed.
pid_t Lingerer()
{
    pid_t p = fork();
    if (p == 0) {
        // Set in the child and again in the parent: whichever runs first, the group exists before
        // the pid is used.
        setpgid(0, 0);
        for (;;) {
            pause();
        }
    }
    setpgid(p, p);
    return p;
}

TEST_F(DaemonTest, TheChildRecordListsWhatItsLinesLeaveRunning)
{
    // A killed instance appended a start for a and b, the end of b, and an
    // end of a that the kill cut short: only a is a leftover.
    pid_t a = Lingerer(), b = Lingerer();
    // Both start times go into the record and must be real values, so the test waits until the two
    // processes can be read.
    ASSERT_TRUE(WaitFor([&] { return Felkirn::ProcessStartTime(a) != 0 && Felkirn::ProcessStartTime(b) != 0; }));
    uint64_t sa = Felkirn::ProcessStartTime(a), sb = Felkirn::ProcessStartTime(b);
    // A start line holds the pid, the start time, the process group and the name, which may
    // contain a blank. The group equals the pid, as each process leads its own. An end line is a
    // minus, the pid and the start time.
    auto start = [](pid_t p, uint64_t s, const char *name) {
        return std::to_string(p) + " " + std::to_string(s) + " " + std::to_string(p) + " " + name + "\n";
    };
    // Dividing by ten drops the last digit: an end of 123456 would read 12345. There is no line
    // end either, so this fragment must not count as the end of a.
    WriteFile(Felkirn::kChildRegistryPath, start(a, sa, "a one") + start(b, sb, "b") + "-" + std::to_string(b) + " " +
                                               std::to_string(sb) + "\n-" + std::to_string(a) + " " +
                                               std::to_string(sa / 10));
    EXPECT_EQ(Felkirn::StopLeftoverChildren(5000), 1);
    int st = 0;
    EXPECT_EQ(waitpid(a, &st, 0), a);
    // The process has no handler, so SIGTERM would have ended it too. The check shows that a
    // leftover is killed directly.
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL);
    // Signal 0 only tests whether the process exists and does nothing to it.
    EXPECT_EQ(kill(b, 0), 0) << "an ended child is not a leftover";
    EXPECT_EQ(ReadFile(Root() + Felkirn::kChildRegistryPath), "");
    kill(b, SIGKILL);
    waitpid(b, nullptr, 0);
}

} // namespace

int main(int argc, char **argv)
{
    // Must come before the files written below and before the tests run, as both use the root that
    // is set up here.
    felkirn_test::Isolate();
    // A program whose interpreter does not exist: its exec fails in the child.
    felkirn_test::WriteFile("/bin/badinterp", "#!/no/such/interpreter\n");
    chmod((felkirn_test::Root() + "/bin/badinterp").c_str(), 0755);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
