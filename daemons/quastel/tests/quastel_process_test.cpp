// quastel run as a process over the framework, product, driver-base and
// HAL stand-ins: options, pid files, start-up table, channels, heart beat.
#include "isolate.h"
#include "dlog_sink.h"
#include "proc_helpers.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/ipc.h>
#include <sys/msg.h>

namespace {

// Runs the quastel binary as a child process below a temporary root and judges it from outside, by
// exit status, files, a message queue, log lines and the journal of calls. The fixture wipes the
// state, Script plants settings for a run, Start waits until the daemon is up or has ended, and
// Run adds the SIGTERM and the exit status. This global sets the root before main, because a
// fixture's log sink needs it and because a process can move itself into a new user namespace only
// while it has a single thread.
isolate::Setup g_setup;

std::string R(const std::string &p) { return isolate::Root() + p; }
std::string Journal() { return dtest::ReadText(R("/var/lib/grelvin/journal")); }
void MkdirP(const std::string &p) { dtest::RunTool("/bin/mkdir", "mkdir", {"-p", p}, isolate::Root(), "/dev/null"); }

class Quastel : public ::testing::Test {
protected:
    // Tests also call this between runs. It removes the journal, pid files and scripts, so those
    // found later come from the run that follows; a Script or a readiness file must therefore be
    // written after it, not before.
    void SetUp() override
    {
        for (const char *d : {"/var/lib/grelvin", "/var/lib/faldor", "/var/dmp", "/home", "/var/run/iam"}) {
            isolate::RemoveTree(R(d));
        }
        MkdirP(R("/var/lib/grelvin"));
        MkdirP(R("/var/lib/faldor"));
        // ftok needs an existing file to build a key from, and the queue tests derive their key
        // from this one.
        std::ofstream(R("/var/quastel")) << "";
        // A start line left from an earlier run would make the next Start return before its daemon
        // is up.
        sink_.Clear();
    }
    void Script(const std::string &dir, const std::string &text) { std::ofstream(R("/var/lib/" + dir + "/script")) << text; }
    // Polls for two outcomes: the child has ended, which reaps it and puts its exit status in
    // early_ (-1 when a signal ended it), or the start line has arrived, which leaves early_
    // alone. early_ is not reset here, so callers set it to -2 first and compare with -2
    // afterwards.
    pid_t Start(const std::vector<std::string> &args)
    {
        pid_t pid = dtest::Spawn(QUASTEL_BIN, args);
        started_ = dtest::WaitFor(
            [&] {
                int st;
                if (waitpid(pid, &st, WNOHANG) == pid) {
                    early_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
                    return true;
                }
                return sink_.Has("device monitor start success.");
            },
            60000);
        return pid;
    }
    // Runs to the scan loop, then stops it with SIGTERM; the exit status.
    int Run(const std::vector<std::string> &args)
    {
        early_ = -2;
        pid_t pid = Start(args);
        // The child is already reaped here, so there is nothing left to signal and a second wait
        // would only give -1.
        if (early_ != -2) {
            return early_;
        }
        kill(pid, SIGTERM);
        return dtest::Reap(pid);
    }
    bool started_ = false;
    int early_ = -2;
    // Built with each fixture object, before SetUp, so the log sockets are bound before a daemon
    // starts.
    dtest::DlogSink sink_{isolate::Root()};
};

TEST_F(Quastel, PidFilesPerDevice)
{
    // 5 is below 32, so it counts as the physical device and the file is pid_0, not pid_5.
    EXPECT_EQ(Run({"-C", "5"}), 0);
    std::string text = dtest::ReadText(R("/var/dmp/quastel.pid_0"));
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\0');
    struct stat st;
    ASSERT_EQ(stat(R("/var/dmp/quastel.pid_0").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Removes the first run's pid_0, which would otherwise fail the last check.
    SetUp();
    EXPECT_EQ(Run({"-C", "40"}), 0);
    EXPECT_TRUE(dtest::Exists(R("/home/KtoLumUser/dmp/quastel.pid_40")));
    EXPECT_FALSE(dtest::Exists(R("/var/dmp/quastel.pid_0")));
}

TEST_F(Quastel, StopsDuringOptionsWithoutPidFile)
{
    for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{{"-v"}, {"-h"}, {"-x"}, {"-C"}}) {
        SetUp();
        EXPECT_EQ(Run(args), 255) << args[0];
        EXPECT_FALSE(dtest::Exists(R("/var/dmp/quastel.pid_0"))) << args[0];
        EXPECT_TRUE(sink_.WaitHas("Drv_check:(ret == 0)", 60000)) << args[0];
    }
    SetUp();
    EXPECT_EQ(Run({"-v"}), 255);
    EXPECT_TRUE(sink_.WaitHas("devmon:1.0", 60000)) << sink_.All();
}

TEST_F(Quastel, SecondInstanceIsRefusedWhileTheFirstRuns)
{
    early_ = -2;
    pid_t first = Start({});
    ASSERT_EQ(early_, -2);
    // 3 and the first instance's default 0 both mean the physical device, so the two compete for
    // it.
    pid_t second = dtest::Spawn(QUASTEL_BIN, {"-C", "3"});
    EXPECT_EQ(dtest::Reap(second), 255);
    EXPECT_TRUE(sink_.WaitHas("is_already_running fail, ret = 1"));
    EXPECT_EQ(kill(first, 0), 0);
    // Stop returns the raw wait status, with the exit code above the low eight bits: an exit with
    // 255 arrives as 0xff00.
    EXPECT_EQ(dtest::Stop(first, SIGTERM) >> 8, 0);
}

TEST_F(Quastel, StartupTableAndChannels)
{
    // present and absent are substrings sought in the journal, in no particular order. A bare name
    // matches whatever arguments follow it, and dmp_product_init does not match a
    // dmp_product_uninit entry.
    struct Case {
        const char *what;
        std::vector<std::string> args;
        std::vector<std::string> present;
        std::vector<std::string> absent;
    };
    // Host-device record of device 40: 99, 3, u64 1 at 8, 40 at 32.
    const std::string hdc40 = "63000000030000000100000000000000000000000000000000000000000000002800000000";
    // -M takes away dm_hdc_init but leaves a physical device its dm_ipc_init. Device 40 has no
    // dm_ipc_init to begin with, so with -M it has no channel left, and the run must still end
    // with 0.
    const Case cases[] = {
        {"physical", {}, {"dev_upgrade_api_init", "dmanage_dmp_init", "dmsStartTimeSyncServeDevice",
                          "dm_hdc_init 0 0 0 6300000003000000010000000000000000000000000000000000000000000000000000",
                          "dm_ipc_init 6600000006000000000000", "dmp_product_init", "dmp_scan_init"}, {}},
        {"virtual runs entries 2, 4, 5", {"-C", "40"}, {"dm_hdc_init 0 0 0 " + hdc40, "dmp_product_init"},
         {"dev_upgrade_api_init", "dmanage_dmp_init", "dmsStartTimeSyncServeDevice", "dm_ipc_init", "dmp_scan_init"}},
        {"-M: no host-device channel", {"-M"}, {"dm_ipc_init"}, {"dm_hdc_init"}},
        {"virtual with -M and no -U opens nothing", {"-C", "40", "-M"}, {"dmp_product_init"},
         {"dm_hdc_init", "dm_udp_init", "dm_ipc_init"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        EXPECT_EQ(Run(c.args), 0);
        // Read after Run has reaped the daemon, so the uninit entries of its shutdown are
        // included.
        std::string j = Journal();
        for (const std::string &p : c.present) {
            EXPECT_NE(j.find(p), std::string::npos) << p << "\n" << j;
        }
        for (const std::string &p : c.absent) {
            EXPECT_EQ(j.find(p), std::string::npos) << p;
        }
        EXPECT_NE(j.find("dmp_product_uninit"), std::string::npos);
        EXPECT_NE(j.find("dm_private_queue_create dem_mon_man_que 256 17"), std::string::npos);
        EXPECT_NE(dtest::ReadText(R("/var/lib/varnok/devstatus/journal")).find(" 16 -> 0"), std::string::npos);
    }
    // SetUp clears the sink before each case, so these lines can come only from the last one.
    EXPECT_TRUE(sink_.WaitHas("device monitor exit."));
    EXPECT_TRUE(sink_.WaitHas("[device_monitor:"));
}

TEST_F(Quastel, HeartBeatOnlyForListedBoardsAndSlots)
{
    // Board and slot count as a pair: slot 3 beats on board 250 but not on board 2, and board 250
    // does not beat in slot 2.
    struct Case {
        int board, slot;
        bool beats;
    } cases[] = {{250, 3, true}, {2, 3, false}, {250, 2, false}, {1, 1, true}};
    for (const Case &c : cases) {
        SetUp();
        Script("faldor", "board_id " + std::to_string(c.board) + "\nslot_id " + std::to_string(c.slot) + "\n");
        early_ = -2;
        pid_t pid = Start({});
        ASSERT_EQ(early_, -2);
        if (c.beats) {
            EXPECT_TRUE(dtest::WaitFor([] { return Journal().find("dev_sendmsg_to_mcu 0 type=12 len=4 80001406") !=
                                                   std::string::npos; },
                                       60000))
                << c.board;
        } else {
            // This line shows that the daemon has got as far as deciding; a missing journal entry
            // alone could mean the test looked too early.
            EXPECT_TRUE(sink_.WaitHas("init_viza2mcu_connect_keeper was abnormal. (ret=-1)")) << c.board;
        }
        EXPECT_EQ(dtest::Stop(pid, SIGTERM) >> 8, 0);
        EXPECT_EQ(Journal().find("dev_sendmsg_to_mcu") != std::string::npos, c.beats) << c.board;
    }
}

TEST_F(Quastel, ReadinessAndAbortingEntries)
{
    // Resource manager not ready: entry 4 aborts, product never initialised.
    MkdirP(R("/var/run/iam"));
    std::ofstream(R("/var/run/iam/not_ready")) << "";
    EXPECT_EQ(Run({}), 255);
    EXPECT_TRUE(sink_.WaitHas("To create management task failed. (ret=-1)"));
    EXPECT_EQ(Journal().find("dmp_product_init"), std::string::npos);
    // Inside a container the readiness is not waited for.
    SetUp();
    // SetUp has removed the directory, so the not-ready state is made again; otherwise the
    // container setting would not be what lets the run pass.
    MkdirP(R("/var/run/iam"));
    std::ofstream(R("/var/run/iam/not_ready")) << "";
    Script("grelvin", "container 1\n");
    EXPECT_EQ(Run({}), 0);
    EXPECT_TRUE(sink_.WaitHas("Do not initialize the IAM in the container."));
    // A failing product init ends start-up with status 255 after the reverse
    // uninit, whatever the step gave (256 would read as success).
    for (const char *ret : {"7", "256"}) {
        SCOPED_TRACE(ret);
        SetUp();
        Script("grelvin", std::string("dmp_product_init ") + ret + "\n");
        EXPECT_EQ(Run({}), 255);
        EXPECT_TRUE(sink_.WaitHas(std::string("To create management task failed. (ret=") + ret + ")"));
        // The step that failed is not itself undone.
        EXPECT_EQ(Journal().find("dmp_product_uninit"), std::string::npos);
    }
}

TEST_F(Quastel, OptionValuesAreCheckedWhole)
{
    // 64 is one past the last virtual device and 11 one past the highest log level. 3x starts with
    // a valid number, so a parser that stopped at the first non-digit would take it as 3.
    const std::vector<std::vector<std::string>> refused = {
        {"-C", "64"}, {"-C", "256"}, {"-C", "3x"}, {"-C", "-1"}, {"-D", "12abc"}, {"-D", "11"}, {"-D", "-1"}, {"-D", ""},
    };
    for (const std::vector<std::string> &args : refused) {
        SCOPED_TRACE(args[0] + " " + args[1]);
        SetUp();
        EXPECT_EQ(Run(args), 255);
        EXPECT_FALSE(dtest::Exists(R("/var/dmp/quastel.pid_0")));
        // A virtual device's pid file would lie below /home; ListDir also gives an empty list when
        // the directory does not exist.
        EXPECT_TRUE(dtest::ListDir(R("/home")).empty());
    }
    for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{{"-D", "10"}, {"-C", "63"}}) {
        SCOPED_TRACE(args[0] + " " + args[1]);
        SetUp();
        EXPECT_EQ(Run(args), 0) << sink_.All();
    }
}

TEST_F(Quastel, AVirtualDeviceBesideThePhysicalOneLeavesItsQueueAlone)
{
    early_ = -2;
    pid_t first = Start({});
    ASSERT_EQ(early_, -2);
    key_t key = ftok(R("/var/quastel").c_str(), 1);
    // With flag 0 msgget only looks the queue up and never creates one.
    int queue = msgget(key, 0);
    ASSERT_GE(queue, 0);
    // Device 256 would have had the physical device's key.
    pid_t second = dtest::Spawn(QUASTEL_BIN, {"-C", "256"});
    EXPECT_EQ(dtest::Reap(second), 255);
    // ftok uses just the low eight bits of its id, so 257 gives the same key as 1. An unchanged
    // queue id shows that the queue was not removed and made again.
    EXPECT_EQ(msgget(key, 0), queue);
    EXPECT_EQ(kill(first, 0), 0);
    EXPECT_EQ(dtest::Stop(first, SIGTERM) >> 8, 0);
    // The daemon removes its queue on a normal stop, so the lookup now fails.
    EXPECT_LT(msgget(key, 0), 0);
}

TEST_F(Quastel, AQueueLeftByAKilledInstanceIsReplaced)
{
    key_t key = ftok(R("/var/quastel").c_str(), 1);
    int stale = msgget(key, IPC_CREAT | 0600);
    ASSERT_GE(stale, 0);
    early_ = -2;
    pid_t pid = Start({});
    ASSERT_EQ(early_, -2);
    EXPECT_TRUE(sink_.WaitHas("Message queue of an earlier instance removed. (dev_id=0;"));
    int now = msgget(key, 0);
    EXPECT_GE(now, 0);
    // A System V id carries a sequence number that changes on removal, so a new queue under the
    // same key gets a different id.
    EXPECT_NE(now, stale);
    EXPECT_EQ(dtest::Stop(pid, SIGTERM) >> 8, 0);
}

TEST_F(Quastel, ServiceSocketModeAndCredentials)
{
    early_ = -2;
    pid_t pid = Start({"-U", "1"});
    ASSERT_EQ(early_, -2);
    struct stat st;
    // Checked while the daemon is still running, before Stop.
    ASSERT_EQ(stat(R("/var/dmp/quastel_service.socket").c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0660u);
    EXPECT_NE(Journal().find("dm_udp_init dm_udp_service 6200000002000000000000000100000001002f7661722f646d70"),
              std::string::npos)
        << Journal();
    EXPECT_EQ(sink_.Count("Setsockopt failed"), 0u);
    EXPECT_EQ(dtest::Stop(pid, SIGTERM) >> 8, 0);
}

} // namespace
