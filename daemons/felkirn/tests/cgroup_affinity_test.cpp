// Control groups and core affinity on real files under the test root and
// on real processes; CPU ids come from this machine's CPU count.
#include "cgroup_mgr.h"
#include "core_affinity.h"
#include "felkirn_log.h"
#include "test_root.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <pthread.h>
#include <sched.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>

// Checks quota files, task placement, CPU list parsing and thread binding against a fake cgroup
// tree and live processes. The quota and placement tests write the tree and the config first, then
// build a manager, call it, and read the files back. The affinity tests share a fixture that
// splits the CPUs allowed to this process into control CPUs and one AI CPU, and they compare the
// manager's result with what the kernel reports. Expected numbers are worked out from the CPU
// count at run time, so they hold on machines of different sizes.
extern char **environ;

namespace {

using namespace Felkirn;

// WriteFile takes paths inside the root, while ReadFile, MakeDirs and unlink get the complete
// path. That is why this prefix appears in some calls and not in others.
const std::string g_root = felkirn_test::Root();
const std::string kEnv = "/usr/bin/qvd/env.cfg";

// The tasks file is created empty, so that a later read shows exactly what the manager wrote.
// Without a period the group gets no cfs files at all, which is enough for the placement tests.
void Group(const std::string &hier, const std::string &group, const std::string &period = "")
{
    felkirn_test::WriteFile("/sys/fs/cgroup/" + hier + "/" + group + "/tasks", "");
    if (!period.empty()) {
        felkirn_test::WriteFile("/sys/fs/cgroup/" + hier + "/" + group + "/cpu.cfs_period_us", period);
        felkirn_test::WriteFile("/sys/fs/cgroup/" + hier + "/" + group + "/cpu.cfs_quota_us", "");
    }
}

std::string Cg(const std::string &rel) { return felkirn_test::ReadFile(g_root + "/sys/fs/cgroup/" + rel); }

// The defaults describe an enable request of type 0. The name is cut to the size of groupName by
// snprintf, and the struct starts zeroed, so no field is left undefined.
CgroupUpdateInfo Update(const char *name, uint8_t type = 0, uint8_t enable = 1)
{
    CgroupUpdateInfo u{};
    std::snprintf(u.groupName, sizeof(u.groupName), "%s", name);
    u.type = type;
    u.isEnable = enable;
    return u;
}

TEST(CgroupCfg, QuotasFromTheCpuCountAndPeriod)
{
    Group("cpu", "QA", "100000");
    // The period with a line end must parse to the same number as the one without, since kernel
    // files end in a newline.
    Group("cpu", "QB", "100000\n");
    felkirn_test::WriteFile(kEnv, "HOST_CPU_SET=\"QA:30;QB:20\"\n# a comment\nHOST_BLKIO_SWITCH=1\n");
    CgroupMgr m;
    m.ReadCfg();
    ASSERT_TRUE(m.IsCfgOk());
    // Stops the test on a mismatch, because the quotas below are derived from these two shares.
    ASSERT_EQ(m.Policies().at("HOST_CPU_SET"), (std::map<std::string, int32_t>{{"QA", 30}, {"QB", 20}}));
    EXPECT_EQ(m.UpdateCgroup(Update("HOST_CPU_SET")), 0u);
    // The quota is CPU count x period x share / 100. With 4 CPUs, a period of 100000 and a share
    // of 30 that is 4 x 30000 = 120000.
    EXPECT_EQ(Cg("cpu/QA/cpu.cfs_quota_us"), std::to_string(CpuNum() * 30000));
    EXPECT_EQ(Cg("cpu/QB/cpu.cfs_quota_us"), std::to_string(CpuNum() * 20000));
    EXPECT_EQ(m.UpdateCgroup(Update("HOST_CPU_SET", 0, 0)), 0u);
    // Disabling writes -1, which cgroup v1 reads as no limit, and not the quota from before the
    // enable.
    EXPECT_EQ(Cg("cpu/QA/cpu.cfs_quota_us"), "-1");
    // Type 1 is refused even though the policy itself exists.
    EXPECT_EQ(m.UpdateCgroup(Update("HOST_CPU_SET", 1)), kCgroupErr);
    EXPECT_EQ(m.UpdateCgroup(Update("NOPE")), kCgroupErr);
    // A policy that is not configured is looked up, not added.
    EXPECT_EQ(m.UpdateCpuSet(Update("NOPE")), 0u);
    EXPECT_EQ(m.Policies().count("NOPE"), 0u);
}

// The pairs before the bad end are kept although the whole config is marked invalid. UpdateCgroup
// then refuses the policy, while EnableDefaultCpuSet still applies what was stored.
TEST(CgroupCfg, TrailingSemicolonInvalidatesAfterStoring)
{
    Group("cpu", "TA", "100000");
    Group("cpu", "TB", "50000");
    felkirn_test::WriteFile(kEnv, "HOST_CPU_SET='TA:30;TB:0;'\nLATER=X:1\n");
    felkirn_test::LogCapture logs;
    CgroupMgr m;
    m.ReadCfg();
    EXPECT_FALSE(m.IsCfgOk());
    EXPECT_TRUE(logs.Has("cgroup set(HOST_CPU_SET) config invalid, groupName(TB) or value() is empty"));
    EXPECT_EQ(m.Policies().count("LATER"), 0u);  // reading stopped
    EXPECT_EQ(m.UpdateCgroup(Update("HOST_CPU_SET")), kCgroupErr);
    m.EnableDefaultCpuSet();
    // TA has a period of 100000 and a share of 30, so each CPU adds 30000.
    EXPECT_EQ(Cg("cpu/TA/cpu.cfs_quota_us"), std::to_string(CpuNum() * 30000));
    EXPECT_EQ(Cg("cpu/TB/cpu.cfs_quota_us"), "1000");  // share 0 gives the least quota
}

TEST(CgroupCfg, LinesSwitchesAndShares)
{
    // The text is a complete config file. The other fields are the state expected after ReadCfg:
    // validity, the host switch, and the shares by policy and group.
    struct Case {
        std::string text;
        bool ok;
        bool hostSwitch;
        std::map<std::string, std::map<std::string, int32_t>> policies;
    };
    // Only a value of exactly 0, quoted or not, turns the switch off. A share that is no number or
    // does not fit 32 bits is stored as 0 and makes the config invalid, and a group named twice
    // keeps the last share. In the last row the overlong line stops the reading without an error:
    // P=C:3 after it is not stored, yet the config stays valid.
    const Case cases[] = {
        {"HOST_CPU_SWITCH=0\n", true, false, {}},
        {"HOST_CPU_SWITCH='0'\n", true, false, {}},
        {"HOST_CPU_SWITCH=00\n", true, true, {}},
        {"HOST_CPU_SWITCH = 0\n", true, true, {}},   // a blank: the line is ignored
        {"=x\nx=\nnoequals\nP=A:1.5\n", true, true, {}},
        {"P=A:x\n", false, true, {{"P", {{"A", 0}}}}},
        {"P=A:99999999999\n", false, true, {{"P", {{"A", 0}}}}},
        {"P=A:1;A:2\n", true, true, {{"P", {{"A", 2}}}}},
        {"P=A:1;tail\n", false, true, {{"P", {{"A", 1}}}}},  // "tail" is the share of A again
        {"P=tail\n", true, true, {}},                        // no group named: ignored
        {"P=A:-5\n", true, true, {}},                 // "-" is not allowed in a line
        {"P=A:1\nP=B:2\n", true, true, {{"P", {{"A", 1}, {"B", 2}}}}},
        {"P=A:1\n" + std::string(600, 'Q') + "=B:2\nP=C:3\n", true, true, {{"P", {{"A", 1}}}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text.substr(0, 40));
        felkirn_test::WriteFile(kEnv, c.text);
        // A new manager for each row, so no policy of the previous row can remain.
        CgroupMgr m;
        m.ReadCfg();
        EXPECT_EQ(m.IsCfgOk(), c.ok);
        EXPECT_EQ(m.HostCpuSwitch(), c.hostSwitch);
        EXPECT_EQ(m.Policies(), c.policies);
    }
    // With the file gone, access fails with errno 2, ENOENT, which the log line must carry.
    unlink((g_root + kEnv).c_str());
    felkirn_test::LogCapture logs;
    CgroupMgr none;
    none.ReadCfg();
    EXPECT_FALSE(none.IsCfgOk());
    EXPECT_TRUE(logs.Has("FELKIRN: CgroupMgr ReadCfg, access " + kEnv + " fail, errno=2"));
}

// Covers the floor of 1000: it is returned for a zero share, for a group without a period file and
// for a product that overflows.
TEST(CgroupCfg, QuotaLimits)
{
    Group("cpu", "QL", "100000");
    CgroupMgr m;
    EXPECT_EQ(m.CalcCfsQuota("QL", 0), 1000);
    EXPECT_EQ(m.CalcCfsQuota("missing_group", 50), 1000);
    // 100000 x 100000 is 10000000000, far above 2147483647. The result must be the floor and not a
    // wrapped number.
    EXPECT_EQ(m.CalcCfsQuota("QL", 100000), 1000);  // period x share beyond 32 bits
    // One CPU gives 100000 x 1 / 100 = 1000, just the floor. Two CPUs give 2000.
    EXPECT_EQ(m.CalcCfsQuota("QL", 1), CpuNum() * 1000 > 1000 ? CpuNum() * 1000 : 1000);
    // Writing must not create a group: the directory does not exist, so the call fails.
    EXPECT_FALSE(m.WriteToCgroup(g_root + "/sys/fs/cgroup/cpu/missing_group/cpu.cfs_quota_us", 5));
}

TEST(CgroupPlace, TasksFilesUnderTheRoot)
{
    Group("cpuset", "CtrlCPU");
    Group("cpu", "OTHER");
    Group("memory", "OTHER");
    Group("freezer", "F1");
    CgroupMgr m;
    CgroupTaskInfo t;
    t.appName = "app";
    t.pid = 4321;
    t.cpusetGroup = "CtrlCPU";
    t.cpuGroup = "OTHER";
    t.blkioGroup = "IO";  // ignored: no block-I/O hierarchy
    // Only the first pair is usable. The two with dots in their path are skipped without an error,
    // so the call still returns true.
    t.extraGroups = {{"freezer", "F1"}, {"..", "F1"}, {"freezer", "../../etc"}};
    std::string err;
    EXPECT_TRUE(m.AddProcessToCgroups(t, err)) << err;
    EXPECT_EQ(Cg("cpuset/CtrlCPU/tasks"), "4321\n");
    EXPECT_EQ(Cg("cpu/OTHER/tasks"), "4321\n");
    // The task info sets no memory group, yet the pid is expected in memory/OTHER as well.
    EXPECT_EQ(Cg("memory/OTHER/tasks"), "4321\n");
    EXPECT_EQ(Cg("freezer/F1/tasks"), "4321\n");

    t.cpusetGroup = "Missing";
    // The name with dots is dropped silently, so the error text holds only the missing cpuset
    // group.
    t.cpuGroup = "..";
    t.extraGroups.clear();
    err.clear();
    EXPECT_FALSE(m.AddProcessToCgroups(t, err));
    EXPECT_EQ(err, "add to group failed, cgroup path=" + g_root + "/sys/fs/cgroup/cpuset/Missing/tasks is not existed;");

    // A tasks entry that cannot be written is a failure with path and errno.
    felkirn_test::MakeDirs(g_root + "/sys/fs/cgroup/cpuset/Dir/tasks");
    t.cpusetGroup = "Dir";
    err.clear();
    EXPECT_FALSE(m.AddProcessToCgroups(t, err));
    EXPECT_NE(err.find("open " + g_root + "/sys/fs/cgroup/cpuset/Dir/tasks errno=21;"), std::string::npos);
}

// With both switches on, one block-I/O group leads to two writes: IO in the blkio hierarchy and
// IO_MEMORY in the memory hierarchy.
TEST(CgroupPlace, BlockIoGroupsWithTheSwitches)
{
    Group("blkio", "IO");
    Group("memory", "IO_MEMORY");
    // The word cgroup1_writeback on the kernel command line is what the buffered I/O switch
    // depends on here; the config written next does not mention it.
    felkirn_test::WriteFile("/proc/cmdline", "console=ttyS0 cgroup1_writeback quiet\n");
    felkirn_test::WriteFile(kEnv, "HOST_CPU_SWITCH=1\n");
    CgroupMgr m;
    m.ReadCfg();
    EXPECT_TRUE(m.BlkIoSwitch());
    EXPECT_TRUE(m.BufferIoSwitch());
    CgroupTaskInfo t;
    t.pid = 77;
    t.blkioGroup = "IO";
    std::string err;
    EXPECT_TRUE(m.AddProcessToCgroups(t, err)) << err;
    EXPECT_EQ(Cg("blkio/IO/tasks"), "77\n");
    EXPECT_EQ(Cg("memory/IO_MEMORY/tasks"), "77\n");
}

// No policy names D1 or D2, so the groups to write must be found in the cpu hierarchy itself.
TEST(CgroupPlace, DisableWritesEveryGroup)
{
    Group("cpu", "D1", "100000");
    Group("cpu", "D2", "100000");
    felkirn_test::WriteFile(kEnv, "HOST_CPU_SWITCH=1\n");
    CgroupMgr m;
    m.ReadCfg();
    m.DisableCgroupCpu();
    EXPECT_EQ(Cg("cpu/D1/cpu.cfs_quota_us"), "-1");
    EXPECT_EQ(Cg("cpu/D2/cpu.cfs_quota_us"), "-1");
}

TEST(CpuList, KernelFormatParsedWhole)
{
    struct Case {
        const char *text;
        std::vector<uint32_t> cpus;
    };
    // A bad item is skipped and the rest of the list is kept: 4,x,6 gives 4 and 6. In 0-7:2/4 the
    // first 2 of every 4 ids are taken, so 0, 1, 4 and 5. Ids stop at 1023, so 1022-5000 is cut to
    // two entries and 1024 gives none.
    const Case cases[] = {
        {"0-3", {0, 1, 2, 3}},
        {"0-3,8-11", {0, 1, 2, 3, 8, 9, 10, 11}},
        {"0-3,5", {0, 1, 2, 3, 5}},
        {"4,5,6", {4, 5, 6}},
        {"4,x,6", {4, 6}},
        {"100-103", {100, 101, 102, 103}},
        {"0-7:2/4", {0, 1, 4, 5}},
        {"", {}},
        {",,1,", {1}},
        {"3-1", {}},
        {"1-a,2", {2}},
        {"1022-5000", {1022, 1023}},
        {"1024", {}},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(ParseCpuList(c.text), c.cpus) << c.text;
    }
}

// A child process to bind.
class Child {
public:
    Child()
    {
        // The argument vector needs writable strings, so these are arrays and not literals. The 30
        // seconds bound the child's life if the destructor does not get to run.
        char arg0[] = "sleep", arg1[] = "30";
        char *argv[] = {arg0, arg1, nullptr};
        posix_spawnp(&pid_, "sleep", nullptr, nullptr, argv, environ);
    }
    ~Child()
    {
        // The wait after the kill reaps the child, so no zombie is left behind.
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    pid_t pid_ = -1;
};

// The ids come out in ascending order, so front is the lowest and back the highest. A failed call
// gives an empty list.
std::vector<uint32_t> Affinity(pid_t pid)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<uint32_t> out;
    if (sched_getaffinity(pid, sizeof(set), &set) == 0) {
        for (int c = 0; c < CPU_SETSIZE; ++c) {
            if (CPU_ISSET(c, &set)) {
                out.push_back(static_cast<uint32_t>(c));
            }
        }
    }
    return out;
}

// The process may be allowed fewer CPUs than the machine has, so the tests pick their ids from
// this mask and not from the range 0 to CpuNum - 1.
std::vector<uint32_t> Allowed() { return Affinity(getpid()); }

class AffinityTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        cpus_ = Allowed();
        ASSERT_FALSE(cpus_.empty());
        ASSERT_LE(cpus_.back(), static_cast<uint32_t>(CpuNum() - 1));
        // Control CPUs: all but the last allowed one, which is the AI CPU.
        std::string ctrl, ai = std::to_string(cpus_.back());
        // With CPUs 0 to 3, ctrl becomes 0,1,2 and the AI CPU is 3. With a single CPU the second
        // condition lets the loop run once, and that CPU is in both lists, since neither may be
        // empty.
        for (size_t i = 0; i + 1 < cpus_.size() || (cpus_.size() == 1 && i == 0); ++i) {
            ctrl += (ctrl.empty() ? "" : ",") + std::to_string(cpus_[i]);
            if (cpus_.size() == 1) {
                break;
            }
        }
        felkirn_test::WriteFile("/sys/fs/cgroup/cpuset/CtrlCPU/cpuset.cpus", ctrl + "\n");
        felkirn_test::WriteFile("/sys/fs/cgroup/cpuset/AICPU/cpuset.cpus", ai + "\n");
        felkirn_test::WriteFile("/sys/fs/cgroup/cpuset/AICPU/tasks", "");
        // Must come after the files are written, because a list is read only while it is still
        // empty.
        mgr_.InitCpuSets();
    }
    std::vector<uint32_t> cpus_;
    CoreAffinityMgr mgr_;
    felkirn_test::LogCapture logs_;
};

TEST_F(AffinityTest, ReadBackFromAChild)
{
    Child child;
    ASSERT_GT(child.pid_, 0);
    std::vector<uint32_t> one{cpus_.front()};
    std::string err;
    EXPECT_EQ(mgr_.SetCoreAffinityToOs(static_cast<uint32_t>(child.pid_), one, err), 0u) << err;
    EXPECT_EQ(Affinity(child.pid_), one);

    // An empty list means the control CPUs. It is filled in place, so the caller can see what was
    // applied.
    std::vector<uint32_t> empty;
    EXPECT_EQ(mgr_.SetCoreAffinityToOs(static_cast<uint32_t>(child.pid_), empty, err), 0u) << err;
    EXPECT_EQ(empty, mgr_.CtrlCpus());  // the caller's list is replaced
    EXPECT_EQ(Affinity(child.pid_), mgr_.CtrlCpus());

    // The first id is one past the last CPU and the second lies beyond a cpu_set_t. No usable CPU
    // is left, and the kernel answers errno 22, EINVAL.
    std::vector<uint32_t> beyond{static_cast<uint32_t>(CpuNum()), 2000};
    err.clear();
    EXPECT_EQ(mgr_.SetCoreAffinityToOs(static_cast<uint32_t>(child.pid_), beyond, err), kAffinitySetErr);
    EXPECT_EQ(err, "SetCoreAffinity fail pid=" + std::to_string(child.pid_) + ", errno=22;");
}

TEST_F(AffinityTest, AiCpuTasksOncePerAiCpu)
{
    Child child;
    uint32_t ai = cpus_.back();
    // The id is given twice on purpose: the tasks file gets one line for each entry, while the
    // mask still holds a single CPU.
    std::vector<uint32_t> list{ai, ai};
    std::string err;
    EXPECT_EQ(mgr_.SetCoreAffinityToOs(static_cast<uint32_t>(child.pid_), list, err), 0u) << err;
    std::string pid = std::to_string(child.pid_);
    EXPECT_EQ(Cg("cpuset/AICPU/tasks"), pid + "\n" + pid + "\n");
    EXPECT_EQ(Affinity(child.pid_), std::vector<uint32_t>{ai});

    // Without the tasks file the cpuset write fails and is only logged. The binding itself still
    // counts as a success.
    unlink((g_root + "/sys/fs/cgroup/cpuset/AICPU/tasks").c_str());
    EXPECT_EQ(mgr_.SetCoreAffinityToOs(static_cast<uint32_t>(child.pid_), list, err), 0u);
    EXPECT_TRUE(logs_.Has("WriteTidToAIcpuSet failed tid: " + pid));
}

TEST_F(AffinityTest, ListsAndChecks)
{
    EXPECT_EQ(mgr_.AicpuCpus(), std::vector<uint32_t>{cpus_.back()});
    felkirn_test::WriteFile("/sys/fs/cgroup/cpuset/CtrlCPU/cpuset.cpus", "0-100\n");
    std::vector<uint32_t> before = mgr_.CtrlCpus();
    mgr_.InitCpuSets();
    EXPECT_EQ(mgr_.CtrlCpus(), before);  // read only while empty
    EXPECT_TRUE(mgr_.CheckIsCtrlCpu("app", {}));
    EXPECT_TRUE(mgr_.CheckIsCtrlCpu("app", before));
    // One id outside the control CPUs is enough to fail the whole list, and the log names that id.
    EXPECT_FALSE(mgr_.CheckIsCtrlCpu("app", {before.front(), 5000}));
    EXPECT_TRUE(logs_.Has("CheckIsCtrlCpu app=app, coreId=5000 is not in CtrlCpu"));

    // This manager never read its cpusets, so it has no default to put in place of an empty list.
    CoreAffinityMgr none;
    std::vector<uint32_t> empty;
    std::string err;
    EXPECT_EQ(none.SetCoreAffinityToOs(static_cast<uint32_t>(getpid()), empty, err), kAffinityNoCpuErr);
    EXPECT_EQ(err, "default ctrl cpu is null;");
}

TEST_F(AffinityTest, KeptThreadsAreCheckedByNameAndOwner)
{
    std::atomic<uint32_t> tids[3];
    std::atomic<bool> rename{false}, done{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) {
        threads.emplace_back([&, i] {
            tids[i] = static_cast<uint32_t>(syscall(SYS_gettid));
            pthread_setname_np(pthread_self(), ("kept" + std::to_string(i)).c_str());
            while (!done) {
                if (i == 2 && rename.exchange(false)) {
                    pthread_setname_np(pthread_self(), "renamed");
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    ASSERT_TRUE(felkirn_test::WaitFor([&] { return tids[0] && tids[1] && tids[2]; }));
    // A thread publishes its tid before it sets its name, so a nonzero tid does not yet mean that
    // kept2 can be read. The buffer of 16 bytes is the Linux limit for a thread name with its
    // terminator.
    ASSERT_TRUE(felkirn_test::WaitFor([&] {
        char n[16];
        return CoreAffinityMgr::GetThreadName(getpid(), tids[2], n, sizeof(n)) && std::string(n) == "kept2";
    }));
    std::set<uint32_t> all;
    ASSERT_TRUE(mgr_.GetTids(getpid(), all));
    for (auto &t : tids) {
        EXPECT_EQ(all.count(t), 1u);
        EXPECT_EQ(mgr_.StoreAndSetCoreAffinity(getpid(), t, {cpus_.front()}), 0u);
        EXPECT_EQ(Affinity(static_cast<pid_t>(t.load())), std::vector<uint32_t>{cpus_.front()});
    }
    EXPECT_EQ(mgr_.StoredThreads(), 3u);
    rename = true;
    ASSERT_TRUE(felkirn_test::WaitFor([&] { return !rename.load(); }));
    // The entry of the thread now called renamed no longer matches its stored name and is dropped,
    // so 3 becomes 2.
    mgr_.RemoveInvalidThreads();
    EXPECT_EQ(mgr_.StoredThreads(), 2u);
    // One call finishes a single stored thread of the process, the one with the lowest tid, so one
    // of the two remains.
    mgr_.RecycleThreadCoreInfo(getpid(), "self");
    EXPECT_EQ(mgr_.StoredThreads(), 1u);
    uint32_t lowest = std::min(tids[0].load(), tids[1].load());
    EXPECT_TRUE(logs_.Has("RecycleThreadCoreInfo finished app: self, tid: " + std::to_string(lowest)));
    // No thread can have this id, as it lies above the largest pid Linux allows, so reading the
    // name fails before anything is bound.
    EXPECT_EQ(mgr_.StoreAndSetCoreAffinity(getpid(), 999999999, {0}), kAffinityNameErr);
    // The threads loop until this is set, so it must come before the joins.
    done = true;
    for (auto &t : threads) {
        t.join();
    }
}

TEST_F(AffinityTest, RecoverBindsEveryThreadOfAChild)
{
    Child child;
    // The second pid does not exist. Its failure is logged, the first is still bound, and the
    // result stays true.
    std::vector<DelayedCoreAffinity> apps{{child.pid_, {cpus_.front()}}, {999999999, {0}}};
    EXPECT_TRUE(mgr_.RecoverCoreAffinity(apps));
    EXPECT_EQ(Affinity(child.pid_), std::vector<uint32_t>{cpus_.front()});
    EXPECT_TRUE(logs_.Has("CoreAffinityMgr GetTids fail, pid:999999999"));
    EXPECT_TRUE(logs_.Has("CoreAffinityMgr WakeUpRecover tid:" + std::to_string(child.pid_) + ","));
}

} // namespace
