// eskarn run as a process over the device manager's model, the owner
// service's peer, a recording sudo and recording resource scripts.
#include "isolate.h"
#include "dlog_sink.h"
#include "fenwarr_peer.h"
#include "pellary_model.h"
#include "proc_helpers.h"

#include <gtest/gtest.h>

#include <fstream>
#include <cstring>
#include <memory>

namespace {

// Namespace scope puts its construction ahead of the first test and keeps it alive until the
// process ends, so the fixture members that take isolate::Root() come after it.
isolate::Setup g_setup;

std::string R(const std::string &p) { return isolate::Root() + p; }

void Write(const std::string &path, const std::string &text, mode_t mode = 0644)
{
    std::ofstream(path) << text;
    // The stream is a temporary that is closed at the end of its statement, so the text is on file
    // by now. A new file has no execute bit, hence the explicit mode for the scripts.
    chmod(path.c_str(), mode);
}

// The search resumes one character after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa".
size_t Count(const std::string &text, const std::string &part)
{
    size_t n = 0;
    for (size_t p = text.find(part); p != std::string::npos; p = text.find(part, p + 1)) {
        ++n;
    }
    return n;
}

// Each base name serves three times: as the ".sh" file under /var, as the ".rc" file with its exit
// code, and as the first word of its line in scripts.log.
constexpr const char *kScripts[] = {"resource_mgr_modify_usermemory", "resource_mgr_modify_cpuset_cpus",
                                    "resource_mgr_set_default_ip", "resource_mgr_modify_dir",
                                    "resource_mgr_modify_pf_cpuset_cpus"};

// The bitmaps show up in decimal in the script arguments, 0xF0 as 240 and 0x0F as 15, and in hex
// in the log. Every resource field is non-zero, so an answer with cleared fields can be told from
// one that returns the record as read. The descriptor is not set here.
pellary::Event Ev(uint32_t dev, uint32_t vf, uint32_t status)
{
    pellary::Event e;
    e.devId = dev;
    e.vfid = vf;
    e.status = status;
    e.aicpuBitmap = 0xF0;
    e.datacpuBitmap = 0x0F;
    e.reserved = 0x77;
    e.memnode = 0x3;
    e.memSize = 1024;
    return e;
}

// Each test gets a fresh fixture, but eskarn runs only once a test spawns it. Tests with several
// rounds call SetUp and TearDown themselves, in addition to the calls by gtest, so both must bear
// being repeated within one test.
class Eskarn : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        mkdir(R("/usr").c_str(), 0755);
        mkdir(R("/usr/bin").c_str(), 0755);
        mkdir(R("/var").c_str(), 0755);
        Write(R("/usr/bin/sudo"), "#!/bin/sh\necho \"$*\" >> \"$TORVEL_ROOT/sudo.log\"\nexec \"$@\"\n", 0755);
        // Each script records its name and arguments and exits with the
        // number in "<script>.rc" when there is one.
        for (const char *s : kScripts) {
            // The ".rc" file is read on each run, so a test can change a script's result while
            // eskarn is already running.
            Write(R("/var/") + s + ".sh",
                  std::string("#!/bin/sh\necho \"") + s + " $*\" >> \"$TORVEL_ROOT/scripts.log\"\n" +
                      "rc=0\n[ -f \"$TORVEL_ROOT/var/" + s + ".rc\" ] && read rc < \"$TORVEL_ROOT/var/" + s +
                      ".rc\"\nexit $rc\n",
                  0755);
        }
        // The recording sudo must come first in the search path to be found ahead of the system's
        // own; the rest stays for the tools the shell needs. This has to be set before eskarn is
        // spawned.
        std::string path = R("/usr/bin") + ":" + (getenv("PATH") != nullptr ? getenv("PATH") : "/usr/bin:/bin");
        setenv("PATH", path.c_str(), 1);
    }
    void SetUp() override
    {
        // Unlinking a file that is not there does no harm. The not_ready marker must go because
        // the test that writes it leaves it behind, and a later eskarn would refuse to start.
        for (const char *f : {"/sudo.log", "/scripts.log", "/var/lib/fenwarr/journal", "/var/run/iam/not_ready"}) {
            unlink(R(f).c_str());
        }
        for (const char *s : kScripts) {
            unlink((R("/var/") + s + ".rc").c_str());
        }
        sink_.Clear();
    }
    void TearDown() override
    {
        // After ExitCode has reaped the process, or after an earlier TearDown, pid_ is -1 and
        // there is nothing to stop. The guard matters because kill() takes -1 as every process it
        // may signal.
        if (pid_ > 0) {
            dtest::Stop(pid_, SIGKILL);
            pid_ = -1;
        }
        // The model goes after the process that uses its node, so eskarn does not see its device
        // vanish while it still runs.
        model_.reset();
    }
    // Starts eskarn over a model at node; waits for its registrations.
    void Start(size_t registered = 8, const std::string &node = "/dev/pellary_manager")
    {
        // The model must exist before the spawn, since eskarn opens the node as it starts.
        model_ = std::make_unique<pellary::Model>(isolate::Root(), node);
        pid_ = dtest::Spawn(ESKARN_BIN, {});
        ASSERT_TRUE(model_->WaitFor([&] { return model_->Registered().size() == registered; }))
            << model_->Registered().size() << "\n" << sink_.All();
        // Registration alone does not mean a thread has reached its read. Waiting for this too
        // lets a test queue events or arrange read failures knowing that all the threads are in
        // place.
        ASSERT_TRUE(model_->WaitFor([&] { return model_->Waiting().size() == registered; }));
    }
    std::vector<pellary::Answer> AnswersOf(uint32_t dev)
    {
        std::vector<pellary::Answer> out;
        for (const pellary::Answer &a : model_->Answers()) {
            if (a.event.devId == dev) {
                out.push_back(a);
            }
        }
        // The model's order is kept, which the cancellation test relies on when it compares the
        // whole sequence of statuses.
        return out;
    }
    bool WaitAnswers(uint32_t dev, size_t n)
    {
        // At least n answers are enough here; a test that must rule out surplus answers compares
        // the exact list or count itself.
        return model_->WaitFor([&] { return AnswersOf(dev).size() >= n; });
    }
    // Blocks the answer thread in the answer of a stop event of device 99
    // (delivered on connection conn), so what follows stays pending.
    void BlockAnswerThread(int conn)
    {
        // Holding has to begin before the event is queued, or the answer thread could finish the
        // answer and go on to collect the next events. The held answer is already visible in
        // Answers(), which is what the wait below relies on.
        model_->HoldAnswers(true);
        model_->Queue(Ev(99, 0, 2), conn);
        ASSERT_TRUE(WaitAnswers(99, 1));
    }
    // Waits until connection conn has read everything queued for it, so its
    // thread has handled and listed those events.
    void WaitHandled(int conn, size_t deliveries)
    {
        // The delivery count covers all connections, including the event of device 99, so callers
        // add one. Deliveries alone only prove that the last event was handed over; the connection
        // waiting again proves that its thread is done with it.
        ASSERT_TRUE(model_->WaitFor([&] {
            std::vector<int> w = model_->Waiting();
            return model_->Deliveries().size() >= deliveries && std::find(w.begin(), w.end(), conn) != w.end();
        }));
    }
    std::string Scripts() { return dtest::ReadText(R("/scripts.log")); }
    // Exit code of eskarn once it ended by itself (bounded wait), -1 when it
    // did not or was killed.
    int ExitCode()
    {
        int st = 0;
        // The child is polled without blocking, so a hanging eskarn costs 30 seconds at most. In
        // that case pid_ is kept and TearDown kills the process.
        bool ended = dtest::WaitFor([&] { return waitpid(pid_, &st, WNOHANG) == pid_; }, 30000);
        if (!ended) {
            return -1;
        }
        // The process is reaped and its number may be reused, so TearDown must not signal it.
        pid_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }

    // The sink and the peer are built with the fixture, before any spawn, and last through all
    // rounds of one test; the model and the process are replaced in each round.
    dtest::DlogSink sink_{isolate::Root()};
    FenwarrPeer peer_{isolate::Root()};
    std::unique_ptr<pellary::Model> model_;
    pid_t pid_ = -1;
};

TEST_F(Eskarn, StartsEightRegisteredEventThreads)
{
    Start();
    EXPECT_TRUE(sink_.WaitHas("Start resource mgr thread."));
    std::vector<pellary::Model::Registration> regs = model_->Registrations();
    ASSERT_EQ(regs.size(), 8u);
    for (const auto &r : regs) {
        EXPECT_EQ(r.cmd, pellary::kRegister);
        EXPECT_EQ(r.name, "vResMgr");
        EXPECT_EQ(r.size, 260u);
        EXPECT_TRUE(r.zeroFilled);
    }
    std::string line;
    for (const dtest::LogLine &l : sink_.Lines()) {
        if (l.text.find("Start resource mgr thread.") != std::string::npos) {
            // The last matching line wins. Its prefix is then checked for the module and the
            // function that logged it.
            line = l.text;
        }
    }
    EXPECT_NE(line.find("[vresource_mgr:"), std::string::npos) << line;
    EXPECT_NE(line.find("[eskarn_event_process_thread "), std::string::npos) << line;
}

TEST_F(Eskarn, StartOfDevice35RunsScriptsAndRequestsFourDaemons)
{
    Start();
    model_->Queue(Ev(35, 0, 0));
    ASSERT_TRUE(WaitAnswers(35, 1)) << sink_.All();
    std::string root = isolate::Root();
    // Comparing the whole log fixes the order of memory, cpuset and network script and shows that
    // no other command ran.
    EXPECT_EQ(dtest::ReadText(R("/sudo.log")),
              root + "/var/resource_mgr_modify_usermemory.sh 35 0 1024\n" + root +
                  "/var/resource_mgr_modify_cpuset_cpus.sh 35 0 240 0 0\n" + root +
                  "/var/resource_mgr_set_default_ip.sh\n");
    std::vector<FenwarrPeer::Request> reqs = peer_.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    // One request carries all four daemons, with the owner timeout of 5000.
    EXPECT_EQ(reqs[0].head, "RequestApps 4 5000");
    EXPECT_EQ(reqs[0].apps, (std::vector<std::string>{"0 1 quastel_35 0 0", "0 0 trelvid_35 0 0",
                                                      "0 1 ovrapinmgr_35 0 0", "0 0 Nostrel@35 0 0"}));
    pellary::Answer a = AnswersOf(35)[0];
    EXPECT_EQ(a.event.status, 0u);
    EXPECT_EQ(a.event.vfid, 0u);
    // The OR is zero only when all three fields are. A collected answer carries just device,
    // virtual function, status and descriptor.
    EXPECT_EQ(a.event.memSize | a.event.aicpuBitmap | a.event.memnode, 0u);
    // Answered on the descriptor the event came from, which the record names.
    ASSERT_EQ(model_->Deliveries().size(), 1u);
    EXPECT_EQ(a.conn, model_->Deliveries()[0].conn);
    EXPECT_TRUE(a.registered);
    EXPECT_NE(a.event.fd, 0u);
    EXPECT_TRUE(sink_.WaitHas("Process vdev event. (dev_id=35; vfid=0; status=0; mem_size=1024; memnode=0x3; "
                              "cpunode=0xf0)"));
}

TEST_F(Eskarn, OtherVirtualFunctionIsOnlyAnswered)
{
    Start();
    model_->Queue(Ev(35, 2, 0));
    ASSERT_TRUE(WaitAnswers(35, 1));
    EXPECT_EQ(AnswersOf(35)[0].event.vfid, 2u);
    EXPECT_EQ(AnswersOf(35)[0].event.status, 0u);
    // The absence can be checked without a further wait: scripts run before an event is listed and
    // daemons are requested before it is answered, so both would have left their traces by now.
    EXPECT_EQ(Scripts(), "");
    EXPECT_TRUE(peer_.Requests().empty());
}

// In the second case the destroy meets the pending start and both become 5. The next start finds
// no uncancelled event with another status, so it stays 0 and is the only one whose daemons are
// requested.
TEST_F(Eskarn, PendingEventsCancelAndKeepTheLastStart)
{
    struct Case {
        const char *name;
        std::vector<uint32_t> statuses;
        std::vector<uint32_t> answered;
        std::vector<std::string> apps;  // requested for device 35
        size_t starts;
    };
    const Case cases[] = {
        {"start then destroy", {0, 1}, {5, 5}, {}, 1},
        {"start, destroy, start", {0, 1, 0},  {5, 5, 0},
         {"0 1 quastel_35 0 0", "0 0 trelvid_35 0 0", "0 1 ovrapinmgr_35 0 0", "0 0 Nostrel@35 0 0"}, 2},
    };
    for (const Case &c : cases) {
        SetUp();
        Start();
        // All events go through one connection and hence one thread. Spread over eight threads
        // they could be listed in any order, and the cancellation would vary.
        int conn = model_->Registered()[0];
        BlockAnswerThread(conn);
        for (uint32_t s : c.statuses) {
            model_->Queue(Ev(35, 0, s), conn);
        }
        WaitHandled(conn, 1 + c.statuses.size());
        model_->HoldAnswers(false);
        ASSERT_TRUE(WaitAnswers(35, c.answered.size())) << c.name;
        std::vector<uint32_t> statuses;
        for (const pellary::Answer &a : AnswersOf(35)) {
            statuses.push_back(a.event.status);
        }
        EXPECT_EQ(statuses, c.answered) << c.name;
        std::vector<std::string> apps;
        for (const std::string &a : peer_.Apps()) {
            // The stop event of device 99 has its own daemons requested, so those are filtered
            // out. The trailing space keeps a longer number such as 350 from matching.
            if (a.find("_35 ") != std::string::npos || a.find("@35 ") != std::string::npos) {
                apps.push_back(a);
            }
        }
        EXPECT_EQ(apps, c.apps) << c.name;
        // The scripts of every event have run.
        EXPECT_EQ(Count(Scripts(), "resource_mgr_modify_usermemory 35 0 1024"), c.starts) << c.name;
        EXPECT_EQ(Count(Scripts(), "resource_mgr_modify_dir 1 35 0"), 1u) << c.name;
        TearDown();
        // SetUp does not clear the peer, so the requests of this round would otherwise be counted
        // in the next.
        peer_.Clear();
    }
}

// Nine is one more than kCollectMax, so a single collection takes eight and leaves the ninth
// listed. It must be picked up by a further turn without a new event arriving.
TEST_F(Eskarn, NinePendingEventsAreAllAnsweredAndRequested)
{
    Start();
    int conn = model_->Registered()[0];
    BlockAnswerThread(conn);
    for (uint32_t dev = 1; dev <= 9; ++dev) {
        model_->Queue(Ev(dev, 0, 2), conn);
    }
    // Ten deliveries are the blocking event of device 99 and the nine queued here.
    WaitHandled(conn, 10);
    model_->HoldAnswers(false);
    for (uint32_t dev = 1; dev <= 9; ++dev) {
        ASSERT_TRUE(WaitAnswers(dev, 1)) << dev;
        EXPECT_EQ(AnswersOf(dev)[0].event.status, 2u);
        EXPECT_EQ(AnswersOf(dev)[0].conn, conn);
    }
    std::vector<std::string> apps = peer_.Apps();
    for (uint32_t dev = 1; dev <= 9; ++dev) {
        std::string n = std::to_string(dev);
        EXPECT_EQ(std::count(apps.begin(), apps.end(), "0 1 quastel_" + n + " 1 0"), 1) << dev;
        EXPECT_EQ(std::count(apps.begin(), apps.end(), "0 0 Nostrel@" + n + " 1 0"), 1) << dev;
    }
}

TEST_F(Eskarn, PhysicalFunctionChangeIsAnsweredAtOnce)
{
    Start();
    pellary::Event e = Ev(35, 0, 3);
    model_->Queue(e);
    ASSERT_TRUE(WaitAnswers(35, 1));
    pellary::Answer a = AnswersOf(35)[0];
    EXPECT_EQ(dtest::ReadText(R("/sudo.log")), isolate::Root() + "/var/resource_mgr_modify_pf_cpuset_cpus.sh 35 240 15\n");
    // The record as read, with the descriptor put in.
    e.fd = a.event.fd;
    EXPECT_EQ(std::memcmp(&a.event, &e, sizeof(e)), 0);
    EXPECT_EQ(a.conn, model_->Deliveries()[0].conn);
    EXPECT_TRUE(peer_.Requests().empty());

    // A failing script is logged and the event is still answered; another
    // virtual function gets neither script nor answer.
    Write(R("/var/resource_mgr_modify_pf_cpuset_cpus.rc"), "3\n");
    model_->Queue(Ev(36, 0, 4));
    model_->Queue(Ev(37, 1, 3));
    ASSERT_TRUE(WaitAnswers(36, 1));
    EXPECT_TRUE(sink_.WaitHas("Set pf cpu cgroup fail. (dev_id=36;aicpu_bitmap=0xf0;datacpu_bitmap=0xf;ret=3)"));
    EXPECT_TRUE(sink_.WaitHas("Create cpu cgroup fail. (dev_id=36)"));
    ASSERT_TRUE(sink_.WaitHas("Process vdev event. (dev_id=37;"));
    // A missing answer cannot be waited for. The log line shows that the event of device 37 was
    // read, and the full round trip of another event gives a wrong answer time to appear.
    model_->Queue(Ev(38, 0, 2));
    ASSERT_TRUE(WaitAnswers(38, 1));
    EXPECT_TRUE(AnswersOf(37).empty());
}

TEST_F(Eskarn, InvalidStatusIsLoggedAndNotAnswered)
{
    Start();
    model_->Queue(Ev(35, 0, 7));
    EXPECT_TRUE(sink_.WaitHas("Invalid vdev_ctrl status. (dev_id=35; status=7)"));
    model_->Queue(Ev(36, 0, 2));
    ASSERT_TRUE(WaitAnswers(36, 1));
    EXPECT_TRUE(AnswersOf(35).empty());
}

TEST_F(Eskarn, MemoryScriptFailing500Times)
{
    // The exit code is in place before eskarn starts, so the very first attempt fails already.
    Write(R("/var/resource_mgr_modify_usermemory.rc"), "1\n");
    Start();
    model_->Queue(Ev(35, 0, 0));
    // The pauses of 10 ms add up to about 5 seconds over 500 attempts, and each attempt also
    // starts a shell, sudo and the script, hence the long limit.
    ASSERT_TRUE(model_->WaitFor([&] { return AnswersOf(35).size() == 1; }, 300000));
    EXPECT_EQ(Count(Scripts(), "resource_mgr_modify_usermemory 35 0 1024"), 500u);
    // Once the memory script has failed for good, the cpuset script is not tried.
    EXPECT_EQ(Count(Scripts(), "cpuset_cpus"), 0u);
    EXPECT_TRUE(sink_.WaitHas("Create mem cgroup fail. (dev_id=35)"));
    EXPECT_TRUE(sink_.WaitHas("Config cgroups failed. (dev_id=35; vfid=0; status=0)"));
    // The event is still listed, requested and answered.
    EXPECT_EQ(peer_.Apps().size(), 4u);
}

TEST_F(Eskarn, ScriptFailuresAreLogged)
{
    struct Case {
        const char *script;
        uint32_t status;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"resource_mgr_modify_cpuset_cpus", 0,
         {"Set cpu cgroup fail. (dev_id=35; vf=0; aicpu_bitmap=0xf0)", "Create cpu cgroup fail. (dev_id=35)"}},
        {"resource_mgr_set_default_ip", 0,
         {"Set vnic default ip fail. (dev_id=35; vf=0)", "Create vnic default ip fail. (dev_id=35)"}},
        {"resource_mgr_modify_dir", 1, {"Clear dir fail. (dev_id=35; vf=0; ret=4)"}},
    };
    Start();
    for (const Case &c : cases) {
        // One eskarn serves all cases. This call removes the previous case's exit code and clears
        // the log, so the lines awaited below belong to the current case.
        SetUp();
        Write(R("/var/") + c.script + ".rc", "4\n");
        // The model is kept between cases and its answers pile up, so each case waits for one more
        // than it found.
        size_t before = AnswersOf(35).size();
        model_->Queue(Ev(35, 0, c.status));
        ASSERT_TRUE(WaitAnswers(35, before + 1)) << c.script;
        for (const std::string &l : c.lines) {
            EXPECT_TRUE(sink_.WaitHas(l)) << l;
        }
    }
}

TEST_F(Eskarn, ResourceManagerNotReady)
{
    mkdir(R("/var/run").c_str(), 0755);
    mkdir(R("/var/run/iam").c_str(), 0755);
    Write(R("/var/run/iam/not_ready"), "");
    // Start cannot be used, as it waits for registrations that do not come when eskarn gives up
    // early.
    model_ = std::make_unique<pellary::Model>(isolate::Root());
    pid_t pid = dtest::Spawn(ESKARN_BIN, {});
    // An exit status keeps only the low eight bits, so -1 arrives as 255.
    EXPECT_EQ(dtest::Reap(pid), 255);
    EXPECT_TRUE(sink_.WaitHas("Res iam not ready. (ret=-1)"));
    EXPECT_NE(sink_.All().find("[resource_mgr_main:"), std::string::npos);
    EXPECT_TRUE(model_->Registrations().empty());
}

TEST_F(Eskarn, FailingEventReadsPauseAndRecover)
{
    Start();
    // One thread failing five times in a row logs the first failure only,
    // then reads its event.
    int conn = model_->Registered()[0];
    // The pauses double from 10 ms, so five failures take 10 + 20 + 40 + 80 + 160 = 310 ms before
    // the event is read.
    model_->FailReads(5, EIO, conn);
    model_->Queue(Ev(35, 0, 2), conn);
    ASSERT_TRUE(WaitAnswers(35, 1));
    EXPECT_EQ(model_->FailedReads(), 5);
    EXPECT_TRUE(sink_.WaitHas("errno=5; count=1)")) << sink_.All();
    EXPECT_EQ(sink_.Count("Get vdev event failed. ("), 1u) << sink_.All();
    // Six threads failing once each log one line each.
    ASSERT_TRUE(model_->WaitFor([&] { return model_->Waiting().size() == 8; }));
    model_->FailReads(6, EIO);
    // The five failures from before and these six make 11. The log lines make 7, one from the
    // first run and one from each of the six threads, as a successful read resets a thread's
    // count.
    ASSERT_TRUE(model_->WaitFor([&] { return model_->FailedReads() == 11; }));
    ASSERT_TRUE(dtest::WaitFor([&] { return sink_.Count("Get vdev event failed. (") == 7; }, 20000)) << sink_.All();
    model_->Queue(Ev(36, 0, 2));
    ASSERT_TRUE(WaitAnswers(36, 1));
}

TEST_F(Eskarn, DescriptorRefusedForGoodEndsItsThread)
{
    for (int err : {ENODEV, EBADF}) {
        SetUp();
        Start();
        int conn = model_->Registered()[0];
        // The failure is not limited to one read, so a retry would fail as well and raise
        // FailedReads() above 1.
        model_->FailReads(-1, err, conn);
        ASSERT_TRUE(sink_.WaitHas("Get vdev event refused, event thread ends.")) << err;
        ASSERT_TRUE(model_->WaitFor([&] { return model_->Closed() == 1; })) << err;
        EXPECT_EQ(model_->FailedReads(), 1) << err << ": no retry on a refused descriptor";
        // The others go on.
        model_->FailReads(0, 0);
        model_->Queue(Ev(35, 0, 2));
        ASSERT_TRUE(WaitAnswers(35, 1)) << err;
        TearDown();
    }
    // A descriptor the driver drops.
    SetUp();
    Start();
    // No error is injected here; the driver's side gives up the connection, and the thread ends on
    // errno 19, which is ENODEV.
    model_->Drop(model_->Registered()[0]);
    ASSERT_TRUE(sink_.WaitHas("Get vdev event refused, event thread ends. (fd="));
    EXPECT_TRUE(sink_.WaitHas("errno=19)"));
}

TEST_F(Eskarn, RegistrationRefusedEndsThoseThreads)
{
    model_ = std::make_unique<pellary::Model>(isolate::Root());
    // The refusals must be arranged before the spawn, which is why the model is built here and not
    // by Start. Two of eight fail, so six register and two descriptors are closed.
    model_->FailRegistrations(2, EPERM);
    pid_ = dtest::Spawn(ESKARN_BIN, {});
    ASSERT_TRUE(model_->WaitFor([&] { return model_->Registered().size() == 6 && model_->Closed() == 2; }));
    EXPECT_TRUE(sink_.WaitHas("Pellary intf ioctl open failed. (ret=-1)"));
    // Both lines arrive, each in its own time.
    EXPECT_TRUE(dtest::WaitFor([&] { return sink_.Count("Pellary intf ioctl open failed.") == 2; }, 60000))
        << sink_.All();
    ASSERT_TRUE(model_->WaitFor([&] { return model_->Waiting().size() == 6; }));
    model_->Queue(Ev(35, 0, 2));
    ASSERT_TRUE(WaitAnswers(35, 1));
}

TEST_F(Eskarn, DeviceNodeChoice)
{
    // Without the manager's node the customer node serves.
    Start(8, "/dev/npu_device_cust");
    model_->Queue(Ev(35, 0, 2));
    ASSERT_TRUE(WaitAnswers(35, 1));
    TearDown();

    // Without either, every event thread ends and so does the process, with
    // a failure status its supervisor sees.
    SetUp();
    // TearDown has removed the model and none is created, so neither node can be opened.
    pid_ = dtest::Spawn(ESKARN_BIN, {});
    EXPECT_EQ(ExitCode(), 1) << sink_.All();
    EXPECT_TRUE(sink_.WaitHas("No vdev event thread left, eskarn exits.")) << sink_.All();
    // The last log lines may reach the sink after the process has ended, so they are waited for.
    EXPECT_TRUE(dtest::WaitFor([&] { return sink_.Count("Open device failed. (fd=-1)") == 8; }, 60000)) << sink_.All();
}

TEST_F(Eskarn, EveryDescriptorRefusedEndsTheProcess)
{
    for (int err : {ENODEV, EBADF}) {
        SCOPED_TRACE(err);
        SetUp();
        Start();
        // Without a connection the refusal applies to all eight threads. The process ends only
        // when the last of them is gone, unlike in the test above, where seven carry on.
        model_->FailReads(-1, err);
        EXPECT_EQ(ExitCode(), 1) << sink_.All();
        EXPECT_TRUE(sink_.WaitHas("No vdev event thread left, eskarn exits.")) << sink_.All();
        EXPECT_TRUE(dtest::WaitFor([&] { return sink_.Count("Get vdev event refused, event thread ends.") == 8; },
                                   60000))
            << sink_.All();
        TearDown();
    }
}

} // namespace
