// Process signs: the fetch and its record, one entry per process and the
// per-namespace limit, the device's check of a host process (message 14),
// the bind request's sign field and the removal at process exit.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "devproc_fixture.h"

#include <ravelund.h>

namespace {

using devproc_test::ProcFixture;
using devmng_test::dev_msg;
using devmng_test::rd32;

constexpr unsigned kSignCmd = DEVDRV_MANAGER_CMD(112);
// Namespace id under which processes made by proc() without a container are counted. It is also
// the highest id the counts accept: 128 passes and 129 is refused in the namespace test below.
constexpr u32 kHostNs = 128;

// ^[0-9a-f]{48}$
bool lower_hex48(const std::string &s)
{
    if (s.size() != 48)
        return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

// Layout of the 60 bytes the ioctl copies out: the tgid in bytes 0 to 3, 48 hex digits in 4 to 51,
// a NUL at 52 and zeros up to 59. The strnlen bound of 49 is one more than the digits, so a
// missing NUL yields 49 characters and lower_hex48 rejects the string by its length.
struct SignRecord {
    uint8_t raw[60];
    uint32_t tgid() const { return rd32(raw); }
    std::string sign() const { return std::string((const char *)raw + 4, strnlen((const char *)raw + 4, 49)); }
};

class Sign : public ProcFixture {
protected:
    void SetUp() override
    {
        ProcFixture::SetUp();
        f_ = sim_open("/dev/pellary_manager", O_RDWR);
        ASSERT_NE(nullptr, f_);
    }
    void TearDown() override
    {
        if (f_)
            sim_close(f_);
        ProcFixture::TearDown();
    }
    // The process exits through the layer's task exit (its file was the
    // manager's, so the registry reports it as initialised).
    void exit_proc(struct task_struct *t)
    {
        // The tgid is saved first because the registry call after sim_task_destroy still needs it.
        // The registry must say true while the task is being destroyed, as the exit handling runs
        // inside that call, and goes back to false afterwards.
        pid_t tgid = t->tgid;
        GSYM(ravelund_set_pid_init)(tgid, "DEVMNG", true);
        sim_task_destroy(t);
        GSYM(ravelund_set_pid_init)(tgid, "DEVMNG", false);
        forget(t);
    }
    int fetch(struct task_struct *t, SignRecord *out)
    {
        // The 0xEE fill makes written bytes visible: zeros after the digits must come from the
        // driver, and a refused fetch leaves byte 0 at 0xEE.
        std::memset(out->raw, 0xEE, sizeof(out->raw));
        // The ioctl acts for whichever task is current, so the task is set before the buffer is
        // mapped and the call made, then cleared so that later calls do not run as this process.
        sim_set_current(t);
        sim_user_map(out->raw, sizeof(out->raw));
        int rc = (int)sim_ioctl(f_, kSignCmd, (unsigned long)out->raw);
        sim_set_current(nullptr);
        return rc;
    }
    // Message 14 for host pid `hostpid` from device `dev`: the handler's
    // result, the answer's result and length.
    struct Check {
        int rc;
        uint16_t result;
        u32 len;
    };
    // Builds message 14 with the mark at offset 8, the result at 10 and the host pid at 20. The
    // result is preset to 26, a value none of the answered cases expects, so reading 26 back means
    // the handler left the field alone. The length starts at 0 for the same reason.
    Check check(u32 dev, u32 hostpid, uint16_t valid = 0x5A5A)
    {
        std::vector<uint8_t> m = dev_msg(14, dev);
        std::memcpy(m.data() + 8, &valid, 2);
        uint16_t preset = 26;
        std::memcpy(m.data() + 10, &preset, 2);
        std::memcpy(m.data() + 20, &hostpid, 4);
        Check c{};
        c.rc = GSYM(gdev_rx_common)(dev, m.data(), 512, 512, &c.len);
        std::memcpy(&c.result, m.data() + 10, 2);
        return c;
    }
    struct file *f_ = nullptr;
};

TEST_F(Sign, EachProcessHoldsOneSignOfItsOwn)
{
    struct task_struct *a = proc(), *b = proc();
    // Passing a's tgid makes this task a thread of a's group, not a new process.
    struct task_struct *a_thread = proc(nullptr, a->tgid);
    SignRecord ra{}, ra2{}, rt{}, rb{};
    ASSERT_EQ(0, fetch(a, &ra));
    ASSERT_EQ(0, fetch(a, &ra2));
    ASSERT_EQ(0, fetch(a_thread, &rt));
    ASSERT_EQ(0, fetch(b, &rb));
    EXPECT_EQ((u32)a->tgid, ra.tgid());
    EXPECT_EQ((u32)a->tgid, rt.tgid()) << "a thread reports its process";
    EXPECT_EQ((u32)b->tgid, rb.tgid());
    for (const SignRecord *r : {&ra, &rb}) {
        EXPECT_TRUE(lower_hex48(r->sign())) << r->sign();
        EXPECT_EQ(0, r->raw[52]) << "NUL after 48 digits";
        for (int i = 53; i < 60; i++)
            EXPECT_EQ(0, r->raw[i]) << i;
    }
    EXPECT_EQ(ra.sign(), ra2.sign());
    EXPECT_EQ(ra.sign(), rt.sign());
    EXPECT_NE(ra.sign(), rb.sign());
    // Four fetches by three tasks leave two entries: a's repeat and its thread's fetch both find
    // the entry a already holds.
    EXPECT_EQ(2, GSYM(gproc_sign_entries)());
    EXPECT_EQ(2, GSYM(gproc_docker_count)(kHostNs));
    EXPECT_EQ(1, GSYM(gproc_is_master)(a->tgid));
    EXPECT_EQ(0, GSYM(gproc_is_master)(a->tgid + 1000));
}

TEST_F(Sign, SignsDifferAcrossManyProcesses)
{
    std::set<std::string> seen;
    for (int i = 0; i < 64; i++) {
        SignRecord r{};
        ASSERT_EQ(0, fetch(proc(), &r));
        // The set drops duplicates, so a size of 64 after 64 inserts proves that no two processes
        // share a sign.
        seen.insert(r.sign());
    }
    EXPECT_EQ(64u, seen.size());
}

TEST_F(Sign, TheExitRemovesTheEntryAndANewProcessGetsANewSign)
{
    struct task_struct *a = proc();
    pid_t tgid = a->tgid;
    SignRecord r1{};
    ASSERT_EQ(0, fetch(a, &r1));
    // A thread's exit leaves the process's entry.
    struct task_struct *thread = proc(nullptr, tgid);
    exit_proc(thread);
    EXPECT_EQ(1, GSYM(gproc_is_master)(tgid));
    exit_proc(a);
    EXPECT_EQ(0, GSYM(gproc_is_master)(tgid));
    EXPECT_EQ(0, GSYM(gproc_docker_count)(kHostNs));
    EXPECT_TRUE(gornesh_test::ring_contains("Delete hostpid sign list node."));
    // The same thread-group id again: a new sign.
    sim_task_desc d;
    // Reusing the number shows that the sign does not follow from the tgid alone and that nothing
    // of the old entry survives the exit.
    d.pid = tgid;
    struct task_struct *again = sim_task_create(d);
    tasks_.push_back(again);
    SignRecord r2{};
    ASSERT_EQ(0, fetch(again, &r2));
    EXPECT_EQ((u32)tgid, r2.tgid());
    EXPECT_NE(r1.sign(), r2.sign());
}

TEST_F(Sign, ReleasePrepareRemovesTheEntry)
{
    SignRecord r{};
    // With no task given, the fetch runs as the simulator's default caller, so the tgid has to be
    // read from the record.
    ASSERT_EQ(0, fetch(nullptr, &r));
    u32 me = r.tgid();
    EXPECT_EQ(1, GSYM(gproc_is_master)(me));
    EXPECT_EQ(0, GSYM(gdev_release_prepare)(f_, 1));
    EXPECT_EQ(0, GSYM(gproc_is_master)(me));
}

TEST_F(Sign, ANamespaceHoldsAt1024Masters)
{
    struct mnt_namespace *m = container(7);
    std::vector<struct task_struct *> ps;
    SignRecord r{};
    // Each fetch by a new process takes one of the 1024 places in namespace 7. Only the fetch
    // takes a place, so creating the late task below costs nothing.
    for (int i = 0; i < 1024; i++) {
        ps.push_back(proc(m));
        ASSERT_EQ(0, fetch(ps.back(), &r)) << i;
    }
    EXPECT_EQ(1024, GSYM(gproc_docker_count)(7));
    struct task_struct *late = proc(m);
    EXPECT_EQ(-EINVAL, fetch(late, &r));
    EXPECT_TRUE(gornesh_test::ring_contains("Master process is full. (max_number=1024; docker_id=7)."));
    EXPECT_EQ(0xEE, r.raw[0]) << "nothing copied out";
    // Other namespaces are counted apart; a fetch again is never refused.
    EXPECT_EQ(0, fetch(proc(), &r));
    // This process already has an entry, so the full namespace does not matter and the count stays
    // at 1024. The exit of ps[0] then lowers it to 1023, which lets the late process in.
    EXPECT_EQ(0, fetch(ps[5], &r));
    exit_proc(ps[0]);
    EXPECT_EQ(1023, GSYM(gproc_docker_count)(7));
    EXPECT_EQ(0, fetch(late, &r));
    EXPECT_EQ(1024, GSYM(gproc_docker_count)(7));
}

TEST_F(Sign, NamespaceIdsOutsideTheCountsAndUnreadableOnesAreRefused)
{
    struct task_struct *big = proc(container(129));
    struct task_struct *top = proc(container(128));
    SignRecord r{};
    EXPECT_EQ(-EINVAL, fetch(big, &r));
    EXPECT_TRUE(gornesh_test::ring_contains("Invalid docker_id. (docker_id=129)"));
    EXPECT_EQ(0, GSYM(gproc_sign_entries)()) << "nothing counted";
    EXPECT_EQ(0, fetch(top, &r)) << "128 is the last slot";
    EXPECT_EQ(1, GSYM(gproc_docker_count)(128));
    // A container without a namespace the services can name.
    struct task_struct *lost = proc(container(9));
    // The injected error makes the id lookup return -5, yet the caller sees -EINVAL; the original
    // code appears only in the log. The injection is reset right after the fetch so that it cannot
    // affect later lookups.
    GSYM(yorbane_fail_ns_id)(-EIO);
    EXPECT_EQ(-EINVAL, fetch(lost, &r));
    GSYM(yorbane_fail_ns_id)(0);
    EXPECT_TRUE(gornesh_test::ring_contains("container get docker_id failed, ret(-5)."));
    EXPECT_EQ(1, GSYM(gproc_sign_entries)());
}

TEST_F(Sign, AFailedCopyIsReportedAndKeepsTheEntry)
{
    struct task_struct *a = proc();
    sim_set_current(a);
    // Address 0x10 was not mapped as a user buffer, so the copy out fails.
    EXPECT_NE(0, sim_ioctl(f_, kSignCmd, 0x10));
    sim_set_current(nullptr);
    EXPECT_TRUE(gornesh_test::ring_contains("copy to user failed"));
    SignRecord r{};
    EXPECT_EQ(0, fetch(a, &r));
}

TEST_F(Sign, TheDeviceAsksWhetherAHostProcessMayUseIt)
{
    // A host master, a container master whose namespace holds device 1
    // only, and a process without a sign.
    struct task_struct *host = proc();
    struct task_struct *boxed = proc(container(3, {1}));
    struct task_struct *none = proc();

    // Nobody has fetched yet. A refusal still counts as an answered message: the handler returns 0
    // with the full 512 bytes, and the verdict 3 travels in the result field.
    Check c = check(0, (u32)host->tgid);
    EXPECT_EQ(0, c.rc);
    EXPECT_EQ(3, c.result) << "empty list";
    EXPECT_EQ(512u, c.len);
    EXPECT_TRUE(gornesh_test::ring_contains("Hostpid sign list is empty."));

    SignRecord r{};
    ASSERT_EQ(0, fetch(host, &r));
    ASSERT_EQ(0, fetch(boxed, &r));
    struct Case {
        u32 dev;
        struct task_struct *t;
        uint16_t result;
    } cases[] = {{0, host, 0}, {1, host, 0}, {1, boxed, 0}, {0, boxed, 22}, {0, none, 3}};
    for (const auto &k : cases) {
        c = check(k.dev, (u32)k.t->tgid);
        EXPECT_EQ(0, c.rc);
        EXPECT_EQ(k.result, c.result) << k.dev << "/" << k.t->tgid;
        EXPECT_EQ(512u, c.len);
    }
    EXPECT_TRUE(gornesh_test::ring_contains("Device id and hostpid mismatch in container."));
    EXPECT_TRUE(gornesh_test::ring_contains("Host pid is not in process sign list."));

    // Unanswered: a bad mark, device 64.
    c = check(0, (u32)host->tgid, 0x1234);
    EXPECT_EQ(-EINVAL, c.rc);
    EXPECT_EQ(26, c.result);
    EXPECT_EQ(0u, c.len);
    c = check(64, (u32)host->tgid);
    EXPECT_EQ(-EINVAL, c.rc);
    EXPECT_EQ(26, c.result);

    // The same question from the firmware, through the link.
    u32 hostpid = (u32)host->tgid;
    // The host process has a sign and passes on device 1, so the firmware reads result 0. The
    // sequence number picks out this message's record, and settle() must run first to let the
    // answer arrive.
    uint32_t seq = hw_accel_send(acc[1], 14, &hostpid, sizeof(hostpid));
    settle();
    hw_accel_d2h_record rec;
    ASSERT_TRUE(hw_accel_d2h_get(acc[1], seq, &rec));
    EXPECT_TRUE(rec.answered);
    EXPECT_EQ(0, rec.result);
    EXPECT_EQ(512u, rec.answer_len);
}

TEST_F(Sign, TheBindSignFieldNamesTheDeviceProcess)
{
    // The first four bytes of the 49-byte sign field carry a pid in binary, not hex digits.
    struct task_struct *master = proc();
    struct task_struct *child = proc();
    char field[49] = {};
    u32 pid = 0, tgid = 0;

    // Mode 1 from the master itself: the master, whatever the field says.
    u32 other = 999999;
    std::memcpy(field, &other, 4);
    sim_set_current(master);
    // Mode 1 with the caller's own tgid takes the caller as the answer, so the unknown pid 999999
    // in the field does no harm.
    EXPECT_EQ(0, GSYM(gproc_verify_sign)(field, 1, master->tgid, &pid, &tgid));
    sim_set_current(nullptr);
    EXPECT_EQ((u32)master->tgid, pid);
    EXPECT_EQ((u32)master->tgid, tgid);

    struct Case {
        u32 field_pid;
        u32 mode;
        int rc;
        u32 tgid;
    } cases[] = {
        {(u32)child->pid, 0, 0, (u32)child->tgid},
        {(u32)child->pid, 1, 0, (u32)child->tgid},  // mode 1 for someone else's master: the field
        {0xFFFFFFFFu, 1, -EINVAL, 0},
        {0xFFFFFFFFu, 0, -EINVAL, 0},
        {999999, 0, -EINVAL, 0},
    };
    for (const auto &k : cases) {
        std::memcpy(field, &k.field_pid, 4);
        // Clearing both outputs keeps values from the previous case from passing the checks. They
        // are compared only on success.
        pid = tgid = 0;
        sim_set_current(master);
        // Mode 0 passes the master's own tgid and mode 1 passes that tgid plus one. The mismatch
        // rules out the shortcut tested above, so the pid in the field decides in every case.
        int rc = GSYM(gproc_verify_sign)(field, k.mode, (u32)master->tgid + (k.mode == 1 ? 1 : 0), &pid, &tgid);
        sim_set_current(nullptr);
        EXPECT_EQ(k.rc, rc) << k.field_pid << "/" << k.mode;
        if (k.rc == 0) {
            EXPECT_EQ(k.field_pid, pid);
            EXPECT_EQ(k.tgid, tgid);
        }
    }
    EXPECT_TRUE(gornesh_test::ring_contains("Failed to get the dev_pid."));
    EXPECT_TRUE(gornesh_test::ring_contains("Failed to get tgid by pid. (pid=999999)"));
}

TEST_F(Sign, FetchesFromManyThreadsAgree)
{
    struct task_struct *a = proc();
    std::vector<struct task_struct *> threads;
    for (int i = 0; i < 8; i++)
        threads.push_back(proc(nullptr, a->tgid));
    std::vector<struct task_struct *> others;
    for (int i = 0; i < 8; i++)
        others.push_back(proc());
    // Sized before the threads start, so each one writes only its own element and needs no lock.
    std::vector<std::string> got(16);
    std::vector<std::thread> run;
    for (int i = 0; i < 16; i++)
        run.emplace_back([&, i] {
            // Threads 0 to 7 act for tasks of one process and race to create its single entry; 8
            // to 15 each act for a process of their own.
            struct task_struct *t = i < 8 ? threads[i] : others[i - 8];
            uint8_t raw[60] = {};
            sim_set_current(t);
            sim_user_map(raw, sizeof(raw));
            for (int n = 0; n < 20; n++) {
                EXPECT_EQ(0, sim_ioctl(f_, kSignCmd, (unsigned long)raw));
                std::string s((const char *)raw + 4, 48);
                if (n == 0)
                    got[i] = s;
                EXPECT_EQ(got[i], s);
                // Mixes lookups in among the fetches, so entries are read while other threads may
                // be adding theirs.
                if (i >= 8 && n == 10)
                    GSYM(gproc_is_master)(t->tgid);
            }
            sim_set_current(nullptr);
        });
    for (auto &t : run)
        t.join();
    for (int i = 1; i < 8; i++)
        EXPECT_EQ(got[0], got[i]) << "one sign per process";
    // One entry for the shared process plus eight for the others. Task a makes no fetch itself;
    // its threads create the entry under its tgid.
    EXPECT_EQ(9, GSYM(gproc_sign_entries)());
}

}  // namespace
