// The host-device process map: binds through the ioctl with their checks,
// the reverse query, the peer's bind and unbind messages, the exports and
// the release when bound processes exit, against a model of the map.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <random>
#include <thread>
#include <tuple>
#include <vector>

#include "devproc_fixture.h"
#include "sim_wait.h"
#include "dms_power.h"
#include "devdrv_pid_map.h"

#include <linux/delay.h>
#include <linux/ktime.h>
#include <linux/pid.h>

#include <ravelund.h>

namespace {

using devproc_test::ProcFixture;
using devmng_test::dev_msg;
using devmng_test::rd32;

constexpr unsigned kSignCmd = DEVDRV_MANAGER_CMD(112);
constexpr unsigned kBindCmd = DEVDRV_MANAGER_CMD(149);
constexpr unsigned kQueryCmd = DEVDRV_MANAGER_CMD(165);
// Device id that stands for all devices. The module takes it only for process type 5; with another
// type the bind is refused.
constexpr u32 kAll = 0xFFFFFFFFu;

// The bind ioctl's argument, laid out byte for byte: six words (24 bytes), 49 bytes of sign and 3
// of padding make 76. The first four bytes of sign carry the device process's pid.
struct BindRec {
    u32 host_pid, vfid, dev_id, mode, cp_type, len;
    char sign[49];
    u8 pad[3];
};
static_assert(sizeof(BindRec) == 76, "bind record");

// Plays both sides of the map: local processes that bind through the ioctl, and the peer whose
// messages are put together by hand. Each helper that acts as another process sets the current
// task for its call only and resets it afterwards.
class PidMap : public ProcFixture {
protected:
    void SetUp() override
    {
        ProcFixture::SetUp();
        f_ = sim_open("/dev/pellary_manager", O_RDWR);
        ASSERT_NE(nullptr, f_);
    }
    void TearDown() override
    {
        // The init marks are set per tgid in another module, so they are withdrawn here one by
        // one. This and the close of the file come before the base class destroys the tasks.
        for (pid_t t : inits_)
            GSYM(ravelund_set_pid_init)(t, "DEVMNG", false);
        if (f_)
            sim_close(f_);
        ProcFixture::TearDown();
    }
    // A process forked by `parent` (null: init), optionally in pid
    // namespace ns; reported as initialised for the device manager.
    struct task_struct *child(struct task_struct *parent, struct pid_namespace *ns = nullptr, bool init = true)
    {
        sim_task_desc d;
        d.parent = parent;
        d.pid_ns = ns;
        struct task_struct *t = sim_task_create(d);
        // The fixture owns the task from here on. A test that ends it must go through exit_proc or
        // forget, or it would be destroyed twice.
        tasks_.push_back(t);
        if (init) {
            GSYM(ravelund_set_pid_init)(t->tgid, "DEVMNG", true);
            // Remembered by number and not by task, because the task may be gone by the time
            // TearDown withdraws the mark.
            inits_.push_back(t->tgid);
        }
        return t;
    }
    // Creates a process and has it fetch its sign, which is what makes it a master: binds for a
    // host process without a sign are refused. The 49 bytes of the sign start at byte 4 of the
    // answer and are kept by tgid for the sign test.
    struct task_struct *master()
    {
        struct task_struct *m = child(nullptr);
        uint8_t raw[60];
        sim_set_current(m);
        sim_user_map(raw, sizeof(raw));
        EXPECT_EQ(0, sim_ioctl(f_, kSignCmd, (unsigned long)raw));
        sim_set_current(nullptr);
        signs_[m->tgid] = std::string((const char *)raw + 4, 49);
        return m;
    }
    // The bind ioctl as `caller` for device process `dev` (its number as
    // the caller sees it).
    int bind(struct task_struct *caller, u32 host_pid, u32 dev_pid, u32 type, u32 dev_id = 0, u32 mode = 0,
             u32 vfid = 0, u32 len = 49)
    {
        BindRec r{};
        r.host_pid = host_pid;
        r.vfid = vfid;
        r.dev_id = dev_id;
        r.mode = mode;
        r.cp_type = type;
        r.len = len;
        // The pid travels in the first four bytes of the sign field. It is a number in the
        // caller's pid namespace, not necessarily the initial one.
        std::memcpy(r.sign, &dev_pid, 4);
        sim_set_current(caller);
        sim_user_map(&r, sizeof(r));
        int rc = (int)sim_ioctl(f_, kBindCmd, (unsigned long)&r);
        sim_set_current(nullptr);
        return rc;
    }
    // Shorthand for the common case, in which the master binds in its own name and both numbers
    // are those of the initial namespace.
    int bind(struct task_struct *m, struct task_struct *dev, u32 type, u32 dev_id = 0)
    {
        return bind(m, (u32)m->tgid, (u32)dev->pid, type, dev_id);
    }
    // Folds return code and pid into one number for easy comparison. Success gives the stored pid,
    // which may be -2 for a cp2 that has exited; 62 means nothing is bound; other errors are moved
    // down by 1000, so -22 becomes -1022 and cannot be taken for a slot value.
    s32 query(u32 host, u32 chip, u32 type, u32 vfid = 0)
    {
        s32 pid = 0;
        int rc = GSYM(devdrv_query_process_by_host_pid_kernel)(host, chip, type, vfid, &pid);
        return rc == 0 ? pid : (rc == 62 ? 62 : -1000 + rc);
    }
    // Message 31 from device `dev`: the handler's result, the answer's.
    struct Peer {
        // rc says whether the message was accepted for processing at all, result is what was
        // written into the answer. A request can be accepted (rc 0) and still fail with an error
        // in result.
        int rc;
        int16_t result;
        u32 len;
    };
    // Hands a message to the receive entry directly, so neither the sending device nor the process
    // has to exist: tests use pid 500 and device 64 freely. op 1 adds a binding and op 0 deletes
    // it.
    Peer peer(u32 dev, u32 op, u32 pid, u32 host, u32 type, u32 vfid = 0, uint16_t valid = 0x5A5A)
    {
        std::vector<uint8_t> m = dev_msg(31, dev);
        std::memcpy(m.data() + 8, &valid, 2);
        // The result starts at 26, which lets the caller see whether the handler wrote one:
        // messages refused early leave it as it was.
        uint16_t preset = 26;
        std::memcpy(m.data() + 10, &preset, 2);
        u32 p[6] = {op, pid, 77, vfid, host, type};
        std::memcpy(m.data() + 20, p, sizeof(p));
        Peer r{};
        r.rc = GSYM(gdev_rx_common)(dev, m.data(), 512, 512, &r.len);
        std::memcpy(&r.result, m.data() + 10, 2);
        return r;
    }
    // The process exits through the layer's task exit.
    void exit_proc(struct task_struct *t)
    {
        // Order matters little to forget, which compares pointers without following them, but it
        // must be called: otherwise TearDown destroys the task a second time.
        sim_task_destroy(t);
        forget(t);
    }
    // First the bindings made on this host, then those the peer added. A host process without a
    // context gives ~0 for both, which is distinct from a context with no bindings.
    std::pair<u32, u32> counts(u32 host)
    {
        u32 l = 0, r = 0;
        if (GSYM(gproc_pid_counts)(host, &l, &r))
            return {~0u, ~0u};
        return {l, r};
    }
    // The message-31 requests the firmware of device `dev` took: (op, pid).
    std::vector<std::pair<u32, u32>> journal(int dev)
    {
        std::vector<std::pair<u32, u32>> out;
        // Words at bytes 20 and 24 are read, so shorter requests are left out.
        for (const auto &r : hw_accel_requests(acc[dev]))
            if (r.msg_id == 31 && r.request.size() >= 28)
                out.emplace_back(rd32(r.request.data() + 20), rd32(r.request.data() + 24));
        return out;
    }
    struct file *f_ = nullptr;
    std::vector<pid_t> inits_;
    std::map<pid_t, std::string> signs_;
};

TEST_F(PidMap, BindRulesAndQueries)
{
    struct task_struct *m = master();
    struct task_struct *c1 = child(m), *c2 = child(m), *c3 = child(m);
    u32 h = (u32)m->tgid;

    EXPECT_EQ(62, query(h, 0, 0)) << "no context";
    // The second slot depends on the first: without a cp1 the bind fails with -EPERM, and the
    // query after it shows that nothing was left behind.
    EXPECT_EQ(-EPERM, bind(m, c2, 1)) << "cp2 before cp1";
    EXPECT_EQ(62, query(h, 0, 1));
    ASSERT_EQ(0, bind(m, c1, 0));
    EXPECT_EQ(c1->tgid, query(h, 0, 0));
    EXPECT_EQ(c1->tgid, query(h, 0, 1)) << "a free cp2 slot answers cp1";
    // Binding the same pid again succeeds without changing anything, whereas a different pid is
    // refused until the slot is free.
    EXPECT_EQ(0, bind(m, c1, 0)) << "the same pid twice";
    EXPECT_TRUE(gornesh_test::ring_contains("Hostpid has already bound current devpid."));
    EXPECT_EQ(-EINVAL, bind(m, c3, 0)) << "another pid in an occupied slot";
    ASSERT_EQ(0, bind(m, c2, 1));
    EXPECT_EQ(c2->tgid, query(h, 0, 1));
    // cp1 and cp2 are both bound, yet the count is 1. Only bindings that keep the context alive
    // are counted, and a cp2 cannot outlive its cp1.
    EXPECT_EQ(std::make_pair(1u, 0u), counts(h)) << "cp2 never counts";
    ASSERT_EQ(0, bind(m, c3, 3));
    ASSERT_EQ(0, bind(m, c3, 4));
    struct devdrv_host_pid_info info {};
    // One process may fill several slots of the same host; this query lists them all, here types 3
    // and 4.
    ASSERT_EQ(0, GSYM(devdrv_query_process_host_pids_by_pid)(c3->tgid, &info));
    EXPECT_EQ(2u, info.num) << "qs and zqcp";
    EXPECT_EQ(3u, info.cp_type[0]);
    EXPECT_EQ(4u, info.cp_type[1]);
    EXPECT_EQ(h, info.host_pid[1]);
    // For an unknown pid the list query succeeds with num 0, while the single query further down
    // fails with -EINVAL. Callers must not treat the two alike.
    ASSERT_EQ(0, GSYM(devdrv_query_process_host_pids_by_pid)(999999, &info));
    EXPECT_EQ(0u, info.num);

    // The outputs start at 9, so that the zeros expected for chip and function prove that they
    // were written.
    u32 chip = 9, vf = 9, host = 0, type = 9, flag = 0, mask = 0;
    EXPECT_EQ(0, GSYM(devdrv_query_process_host_pid)(c2->tgid, &chip, &vf, &host, &type));
    EXPECT_EQ(std::make_tuple(0u, 0u, h, 1u), std::make_tuple(chip, vf, host, type));
    EXPECT_EQ(0, GSYM(apm_query_master_info_by_slave)(c3->tgid, &host, &chip, &flag, &mask));
    EXPECT_EQ(1u, flag);
    // c3 is bound as type 3 and type 4, but the mask has only the bit of the first binding found.
    EXPECT_EQ(1u << 3, mask);
    EXPECT_EQ(-EINVAL, GSYM(devdrv_query_process_host_pid)(999999, &chip, &vf, &host, &type));

    // The query ioctl by device pid.
    u32 q[5] = {(u32)c3->pid, 0, 0, 0, 0};
    sim_user_map(q, sizeof(q));
    ASSERT_EQ(0, sim_ioctl(f_, kQueryCmd, (unsigned long)q));
    // The caller fills in word 0 with the device pid; the host pid comes back in word 3 and the
    // process type in word 4.
    EXPECT_EQ(h, q[3]);
    EXPECT_EQ(3u, q[4]);
    u32 bad[5] = {0, 0, 0, 0, 0};
    sim_user_map(bad, sizeof(bad));
    EXPECT_EQ(-EINVAL, sim_ioctl(f_, kQueryCmd, (unsigned long)bad));
    u32 none[5] = {(u32)m->pid, 0, 0, 0, 0};
    sim_user_map(none, sizeof(none));
    // Pid 0 is refused as an argument (-EINVAL), while an existing process without a binding gives
    // -ESRCH.
    EXPECT_EQ(-ESRCH, sim_ioctl(f_, kQueryCmd, (unsigned long)none));

    // Reference counts of other modules and the exit mark.
    EXPECT_EQ(0, GSYM(devdrv_get_dev_process)(c1->tgid));
    // A reference is held, so the exit cannot complete yet. The process is marked nonetheless, and
    // the next attempt to take a reference answers -EOWNERDEAD.
    EXPECT_EQ(-EBUSY, GSYM(gproc_notice_exit)(h));
    EXPECT_EQ(-EOWNERDEAD, GSYM(devdrv_get_dev_process)(c1->tgid));
    GSYM(devdrv_put_dev_process)(c1->tgid);
    // Two puts follow the two get calls, the one that answered -EOWNERDEAD included; after them
    // the exit notice is accepted with 0.
    GSYM(devdrv_put_dev_process)(c1->tgid);
    EXPECT_EQ(0, GSYM(gproc_notice_exit)(h));
    EXPECT_EQ(-ESRCH, GSYM(devdrv_get_dev_process)(999999));

    // A child exiting as cp2 leaves -2 while cp1 stays; cp1 frees both.
    exit_proc(c2);
    // -2 tells "was bound, has exited" from "never bound". With a free slot the query would have
    // answered cp1's pid instead, as it did further up.
    EXPECT_EQ(-2, query(h, 0, 1));
    exit_proc(c1);
    EXPECT_EQ(62, query(h, 0, 1));
    EXPECT_EQ(62, query(h, 0, 0));
    exit_proc(c3);
    // c3 held the last two bindings, and its exit drops both. The context goes with them, so the
    // counts can no longer be read.
    EXPECT_EQ(std::make_pair(~0u, ~0u), counts(h)) << "the last binding gone";
    EXPECT_EQ(0, GSYM(gproc_pid_ctx_num)());
    EXPECT_TRUE(gornesh_test::ring_contains("Destroy master pid ctx when proc exit."));
}

TEST_F(PidMap, TheBindRequestIsChecked)
{
    struct task_struct *m = master(), *other = master();
    struct task_struct *kid = child(m), *stranger = child(nullptr);
    struct task_struct *thread = nullptr;
    {
        // A task with the master's tgid is a second thread of the same process. It is made by hand
        // because child() always creates a process of its own.
        sim_task_desc d;
        d.tgid = m->tgid;
        thread = sim_task_create(d);
        tasks_.push_back(thread);
    }
    // Never asks for a sign, so its bind must fail even though its child is a proper one.
    struct task_struct *nosign = child(nullptr), *nosign_kid = nullptr;
    nosign_kid = child(nosign);
    u32 h = (u32)m->tgid;
    struct Case {
        const char *what;
        struct task_struct *caller;
        u32 host, dev, type, dev_id, mode, vfid, len;
        int rc;
    } cases[] = {
        {"dev_only", m, h, (u32)kid->pid, 2, 0, 0, 0, 49, -EOPNOTSUPP},
        {"vfid", m, h, (u32)kid->pid, 0, 0, 0, 1, 49, -EOPNOTSUPP},
        {"all devices, not user", m, h, (u32)kid->pid, 0, kAll, 0, 0, 49, -EOPNOTSUPP},
        {"device 64", m, h, (u32)kid->pid, 0, 64, 0, 0, 49, -EOPNOTSUPP},
        {"len 48", m, h, (u32)kid->pid, 0, 0, 0, 0, 48, -EINVAL},
        {"cp_type 6", m, h, (u32)kid->pid, 6, 0, 0, 0, 49, -EINVAL},
        {"mode 2", m, h, (u32)kid->pid, 0, 0, 2, 0, 49, -EINVAL},
        {"not the master", other, h, (u32)kid->pid, 0, 0, 0, 0, 49, -EOPNOTSUPP},
        {"no child", m, h, (u32)stranger->pid, 0, 0, 0, 0, 49, -EINVAL},
        {"no such pid", m, h, 999999, 0, 0, 0, 0, 49, -EINVAL},
        {"pid -1", m, h, 0xFFFFFFFFu, 0, 0, 0, 0, 49, -EINVAL},
        {"no sign", nosign, (u32)nosign->tgid, (u32)nosign_kid->pid, 0, 0, 0, 0, 49, -EINVAL},
    };
    // Apart from the missing sign, the rows change one thing in an otherwise valid request, so
    // each expected code belongs to the check named in the row. Argument values outside the
    // supported set give -EOPNOTSUPP for some fields and -EINVAL for others.
    for (const auto &k : cases)
        EXPECT_EQ(k.rc, bind(k.caller, k.host, k.dev, k.type, k.dev_id, k.mode, k.vfid, k.len)) << k.what;
    EXPECT_EQ(0, GSYM(gproc_pid_ctx_num)()) << "nothing bound";
    EXPECT_TRUE(gornesh_test::ring_contains("slave pid's parent is not master pid."));
    EXPECT_TRUE(gornesh_test::ring_contains("Master proc not create."));

    // A thread of the master is in its thread group; mode 1 binds the
    // master itself, once the field passes the checks (a child here).
    EXPECT_EQ(0, bind(m, h, (u32)thread->pid, 3));
    // In mode 1 the pid field is not what gets bound, but it is still checked: 12345 names no
    // acceptable process and the bind fails.
    EXPECT_EQ(-EINVAL, bind(m, h, 12345, 4, 0, 1));
    EXPECT_EQ(0, bind(m, h, (u32)kid->pid, 4, 0, 1));
    // The child's pid was passed, but the slot holds the master's own tgid.
    EXPECT_EQ(m->tgid, query(h, 0, 4));
    // A device process bound under one master cannot serve another.
    struct task_struct *shared = child(other);
    ASSERT_EQ(0, bind(other, shared, 0));
    EXPECT_EQ(-EINVAL, bind(m, h, (u32)shared->pid, 0)) << "another master's child";
    EXPECT_EQ(0, bind(m, m, 0)) << "the master itself as its cp1";
    EXPECT_EQ(0, bind(m, h, (u32)m->tgid, 0, 1)) << "bound under this host already: another device is fine";
}

TEST_F(PidMap, ADeviceProcessServesOneHostOnly)
{
    struct task_struct *a = master(), *b = master();
    struct task_struct *dev = child(a);
    // The peer binds a's child under b first: a's own bind is refused.
    ASSERT_EQ(0, peer(0, 1, (u32)dev->tgid, (u32)b->tgid, 3).result);
    // The dev process is a's child and would pass the parent check; the refusal comes only from
    // its binding under b. The peer's add did not ask whose child it is.
    EXPECT_EQ(-EINVAL, bind(a, dev, 4));
    EXPECT_TRUE(gornesh_test::ring_contains("Bind failed or already bound another m/s process."));
    EXPECT_EQ(62, query((u32)a->tgid, 0, 4));
    // Once the peer deletes its binding, the process is free again and the very same bind
    // succeeds.
    EXPECT_EQ(0, peer(0, 0, (u32)dev->tgid, (u32)b->tgid, 3).result);
    EXPECT_EQ(0, bind(a, dev, 4));
}

TEST_F(PidMap, ContainerProcessesInNestedPidNamespaces)
{
    struct pid_namespace *outer = sim_pid_ns_create(nullptr);
    struct pid_namespace *inner = sim_pid_ns_create(outer);
    // Set up by hand because master() offers no namespace. The child below names none either, yet
    // it has a number in inner, where its parent lives.
    struct task_struct *m = child(nullptr, inner);
    uint8_t raw[60];
    sim_set_current(m);
    sim_user_map(raw, sizeof(raw));
    ASSERT_EQ(0, sim_ioctl(f_, kSignCmd, (unsigned long)raw));
    sim_set_current(nullptr);
    struct task_struct *kid = child(m);
    ASSERT_NE(nullptr, kid);
    // The caller names both by its own namespace's numbers.
    pid_t vm = pid_nr_ns(task_tgid(m), inner), vk = pid_nr_ns(task_pid(kid), inner);
    // If both namespaces gave the same number, the rest of the test would pass without any
    // translation taking place.
    ASSERT_NE(m->tgid, vm);
    EXPECT_EQ(0, bind(m, (u32)vm, (u32)vk, 0));
    EXPECT_EQ(kid->tgid, query((u32)m->tgid, 0, 0)) << "the map holds initial-namespace numbers";
    u32 q[5] = {(u32)vk, 0, 0, 0, 0};
    // The query must run as m, since the pid in word 0 is read in the caller's namespace. The host
    // pid in the answer is the initial namespace's number.
    sim_set_current(m);
    sim_user_map(q, sizeof(q));
    EXPECT_EQ(0, sim_ioctl(f_, kQueryCmd, (unsigned long)q));
    sim_set_current(nullptr);
    EXPECT_EQ((u32)m->tgid, q[3]);
    exit_proc(kid);
    EXPECT_EQ(0, GSYM(gproc_pid_ctx_num)());
    // Drops the test's own references, the nested namespace before the one around it.
    sim_pid_ns_put(inner);
    sim_pid_ns_put(outer);
}

TEST_F(PidMap, TheWaitForTheDeviceProcess)
{
    struct task_struct *m = master();
    // Created without the init mark, so the bind has to wait for it and, as nobody sets it, must
    // run into its limit.
    struct task_struct *late = child(m, nullptr, false);
    u64 t0 = ktime_get_ns();
    EXPECT_EQ(-EINVAL, bind(m, late, 0));
    u64 waited = ktime_get_ns() - t0;
    // The limit is 2800 * 10 ms = 28 s of virtual time. The upper bound of 29 s leaves room for
    // small overheads, but not for a second wait.
    EXPECT_GE(waited, 28000ull * 1000 * 1000) << "2800 rounds of 10 ms";
    EXPECT_LT(waited, 29000ull * 1000 * 1000);
    EXPECT_TRUE(gornesh_test::ring_contains("wait process init failed. (ret=-62;"));

    // A helper acts 0.5 s (virtual) into the bind's wait: once it reports
    // the process initialised, once it ends it. The bind starts only once
    // the helper holds the clock: before that, nothing would keep the
    // bind's rounds from running out the virtual clock without it.
    struct task_struct *gone = child(m, nullptr, false);
    // First the process becomes ready while the bind waits (result 0), then another one exits
    // during the wait (-EINVAL).
    for (bool exit_it : {false, true}) {
        struct task_struct *t = exit_it ? gone : late;
        std::atomic<bool> holding{false};
        std::thread helper([&] {
            // Holds the clock before raising the flag. In the other order the main thread could
            // start its bind while the helper is not yet counted, and the rounds would run through
            // without it.
            sim_time_hold(true);
            holding = true;
            msleep(500);
            if (exit_it) {
                sim_task_destroy(t);
            } else {
                GSYM(ravelund_set_pid_init)(t->tgid, "DEVMNG", true);
            }
            sim_time_hold(false);
        });
        // Joins the helper on every way out of the block, also when the ASSERT returns early;
        // destroying a thread that is still joinable would end the test program. The main thread
        // gives up its own hold on the clock during the join, since the helper's sleep could not
        // end otherwise, and takes it back afterwards.
        struct joiner {
            std::thread &th;
            ~joiner()
            {
                sim_time_hold(false);
                th.join();
                sim_time_hold(true);
            }
        };
        int rc = 0;
        {
            joiner j{helper};
            ASSERT_TRUE(simtest::wait_until([&] { return holding.load(); }, "the helper holding the clock")) << "the helper did not start";
            t0 = ktime_get_ns();
            rc = bind(m, t, 3);
            waited = ktime_get_ns() - t0;
        }
        EXPECT_EQ(exit_it ? -EINVAL : 0, rc);
        // At least the helper's 500 ms must have passed, which shows that the bind really waited
        // and did not decide at once.
        EXPECT_GE(waited, 500ull * 1000 * 1000);
        EXPECT_LT(waited, 28000ull * 1000 * 1000) << "the wait ended with the event, not by its rounds";
    }
    // The helper destroyed this task, so the fixture must not. The other task lives on and got its
    // init mark from the helper, which is why it is added to the list TearDown withdraws.
    forget(gone);
    inits_.push_back(late->tgid);
    EXPECT_TRUE(gornesh_test::ring_contains("wait process init failed. (ret=-3;"));
}

TEST_F(PidMap, AUserBindingForAllDevicesUnbindsExactlyThose)
{
    struct task_struct *m = master();
    struct task_struct *kid = child(m);
    ASSERT_EQ(0, bind(m, (u32)m->tgid, (u32)kid->pid, 5, kAll));
    // One add message per device, since the binding names all of them. These lists are copies and
    // have to be fetched again after the exit.
    auto j0 = journal(0), j1 = journal(1);
    ASSERT_EQ(1u, j0.size());
    ASSERT_EQ(1u, j1.size());
    EXPECT_EQ(std::make_pair(1u, (u32)kid->tgid), j0[0]);
    u32 host = 0, chip = 0, vf = 0, type = 0;
    ASSERT_EQ(0, GSYM(devdrv_query_process_host_pid)(kid->tgid, &chip, &vf, &host, &type));
    // The map keeps the binding as one entry with the all-devices id; it is not split into one
    // entry per device.
    EXPECT_EQ(kAll, chip);
    EXPECT_EQ(5u, type);
    sim_set_current(kid);
    EXPECT_EQ(-EINVAL, GSYM(devdrv_check_hostpid)(m->tgid, 0, 0)) << "user bindings are not in the type slots";
    sim_set_current(nullptr);
    // Saved now because the task no longer exists after the exit, while the delete messages still
    // have to be compared with its number.
    u32 kid_tgid = (u32)kid->tgid;
    exit_proc(kid);
    j0 = journal(0);
    j1 = journal(1);
    // Exactly one more message per device, with op 0 and the same pid: the unbind goes to the
    // devices the bind went to, once each.
    ASSERT_EQ(2u, j0.size());
    ASSERT_EQ(2u, j1.size());
    EXPECT_EQ(std::make_pair(0u, kid_tgid), j0[1]);
    EXPECT_EQ(std::make_pair(0u, kid_tgid), j1[1]);
    EXPECT_EQ(0, GSYM(gproc_pid_ctx_num)());
}

TEST_F(PidMap, ReleasePrepareReleasesTheBindings)
{
    // The test process is its own master and, in mode 1, its own cp1.
    uint8_t raw[60] = {};
    sim_user_map(raw, sizeof(raw));
    ASSERT_EQ(0, sim_ioctl(f_, kSignCmd, (unsigned long)raw));
    // The answer to the sign request starts with the caller's pid. The real test process is used
    // here, not a simulated task.
    u32 me = rd32(raw);
    ASSERT_EQ(0, bind(nullptr, me, me, 0, 0, 1));
    EXPECT_EQ((s32)me, query(me, 0, 0));
    // Releasing must also end the process's role as master: the slot is empty, the master check
    // says no and no context remains.
    EXPECT_EQ(0, GSYM(gdev_release_prepare)(f_, 1));
    EXPECT_EQ(62, query(me, 0, 0));
    EXPECT_EQ(0, GSYM(gproc_is_master)(me));
    EXPECT_EQ(0, GSYM(gproc_pid_ctx_num)());
}

// A host process can have 256 user bindings. The one after that is refused with -EINVAL, and the
// count stays at 256, so the refused bind took nothing.
TEST_F(PidMap, The257thUserBindingIsRefused)
{
    struct task_struct *m = master();
    std::vector<struct task_struct *> kids;
    for (int i = 0; i < 256; i++) {
        // Each binding gets a process of its own, so the limit is reached by different pids and
        // not by repeated binds of one.
        kids.push_back(child(m));
        ASSERT_EQ(0, bind(m, kids.back(), 5, 0)) << i;
    }
    EXPECT_EQ(-EINVAL, bind(m, child(m), 5, 0));
    EXPECT_EQ(std::make_pair(256u, 0u), counts((u32)m->tgid));
}

TEST_F(PidMap, TheSignCheckComparesTheWholeSign)
{
    struct task_struct *m = master(), *kid = child(m);
    std::string s = signs_[m->tgid];
    // Even the right sign fails here, because the check works on the map's context and that is
    // created only by the first bind.
    EXPECT_EQ(-EINVAL, GSYM(devdrv_check_sign)(m->tgid, s.data(), 49)) << "no context yet";
    ASSERT_EQ(0, bind(m, kid, 0));
    EXPECT_EQ(0, GSYM(devdrv_check_sign)(m->tgid, s.data(), 49));
    std::string wrong = s;
    // Changes a character near the end, which a comparison that stopped early would miss. The
    // choice between 'a' and 'b' makes sure that it really differs.
    wrong[47] = wrong[47] == 'a' ? 'b' : 'a';
    EXPECT_EQ(-EINVAL, GSYM(devdrv_check_sign)(m->tgid, wrong.data(), 49));
    char other[49] = "anything";
    EXPECT_EQ(-EINVAL, GSYM(devdrv_check_sign)(m->tgid, other, 49));
    EXPECT_EQ(-EINVAL, GSYM(devdrv_check_sign)(m->tgid, s.data(), 48));
    EXPECT_EQ(-EINVAL, GSYM(devdrv_check_sign)(m->tgid, nullptr, 49));
    // This check is about the calling process, so it runs as the child. The child is bound as cp1
    // on device 0 only; device 1 and the out-of-range 64 both fail.
    sim_set_current(kid);
    EXPECT_EQ(0, GSYM(devdrv_check_hostpid)(m->tgid, 0, 0));
    EXPECT_EQ(-EINVAL, GSYM(devdrv_check_hostpid)(m->tgid, 1, 0));
    EXPECT_EQ(-EINVAL, GSYM(devdrv_check_hostpid)(m->tgid, 64, 0));
    sim_set_current(nullptr);
}

TEST_F(PidMap, PeerMessages)
{
    struct task_struct *m = master();
    u32 h = (u32)m->tgid;
    struct Case {
        const char *what;
        u32 dev, op, pid, host, type, vfid;
        uint16_t valid;
        int rc;
        int16_t result;
    } cases[] = {
        {"bad mark", 0, 1, 500, h, 0, 0, 0x1234, -EINVAL, 26},
        {"device 64", 64, 1, 500, h, 0, 0, 0x5A5A, -EINVAL, 26},
        {"vfid 32", 0, 1, 500, h, 0, 32, 0x5A5A, -EINVAL, 26},
        {"cp_type 6", 0, 1, 500, h, 6, 0, 0x5A5A, -EINVAL, 26},
        {"no sign", 0, 1, 500, 424242, 0, 0, 0x5A5A, 0, -EINVAL},
        {"delete of nothing", 0, 0, 500, h, 0, 0, 0x5A5A, 0, -EINVAL},
        {"cp2 first", 1, 1, 501, h, 1, 3, 0x5A5A, 0, -EPERM},
        {"add cp1", 1, 1, 500, h, 0, 3, 0x5A5A, 0, 0},
        {"add dev_only", 1, 1, 502, h, 2, 0, 0x5A5A, 0, 0},
        {"add user", 1, 1, 503, h, 5, 0, 0x5A5A, 0, 0},
    };
    // The rows run in order and build on each other: "cp2 first" must come before "add cp1" to
    // fail with -EPERM, and the last three leave the bindings that are queried below.
    for (const auto &k : cases) {
        Peer p = peer(k.dev, k.op, k.pid, k.host, k.type, k.vfid, k.valid);
        EXPECT_EQ(k.rc, p.rc) << k.what;
        // The first four rows are refused before processing, so the preset 26 is still there. From
        // "no sign" on the message is accepted, and the outcome stands in the result.
        EXPECT_EQ(k.result, p.result) << k.what;
        // An accepted message is answered with 44 bytes: 20 up to the payload plus six words of 4.
        // A refused one has no answer length.
        EXPECT_EQ(k.rc ? 0u : 44u, p.len) << k.what;
    }
    EXPECT_EQ(500, query(h, 1, 0, 3));
    // All three adds (cp1, dev_only, user) count on the peer's side; nothing was bound locally.
    EXPECT_EQ(std::make_pair(0u, 3u), counts(h));
    u32 host = 0;
    EXPECT_EQ(0, GSYM(devdrv_query_master_pid_by_device_slave)(1, 502, &host));
    EXPECT_EQ(h, host);
    // The slave pid is looked up together with its device, so 502 is unknown on device 0 although
    // it is bound on device 1.
    EXPECT_EQ(-EINVAL, GSYM(devdrv_query_master_pid_by_device_slave)(0, 502, &host));
    EXPECT_EQ(0, peer(1, 0, 502, h, 2).result);
    EXPECT_EQ(0, peer(1, 0, 503, h, 5).result);
    // The delete has to name function 3 as the add did, because slots are kept per function.
    EXPECT_EQ(0, peer(1, 0, 500, h, 0, 3).result);
    EXPECT_EQ(0, GSYM(gproc_pid_ctx_num)()) << "the last peer binding gone";
}

TEST_F(PidMap, PeerQsAndZqcpAreCountedOnAddAndDelete)
{
    struct task_struct *m = master(), *kid = child(m);
    u32 h = (u32)m->tgid;
    ASSERT_EQ(0, peer(0, 1, 600, h, 3).result);
    ASSERT_EQ(0, peer(0, 1, 601, h, 4).result);
    // Follow the pair through the test: (0, 2) after the two adds, (1, 2) after the local bind,
    // then (1, 0) once the peer has deleted its own two.
    EXPECT_EQ(std::make_pair(0u, 2u), counts(h));
    ASSERT_EQ(0, bind(m, kid, 0));
    ASSERT_EQ(0, peer(0, 0, 600, h, 3).result);
    ASSERT_EQ(0, peer(0, 0, 601, h, 4).result);
    EXPECT_EQ(std::make_pair(1u, 0u), counts(h)) << "the local binding keeps the context";
    EXPECT_EQ(kid->tgid, query(h, 0, 0));
    // A peer unbinding what this host bound: counted out, no wrap.
    ASSERT_EQ(0, peer(0, 0, (u32)kid->tgid, h, 0).result);
    // The peer's delete removed a binding that this host had made. It must lower the local count;
    // lowering the peer's, already 0, would wrap and keep the context forever.
    EXPECT_EQ(0, GSYM(gproc_pid_ctx_num)());
}

// Random binds, peer adds and deletes and exits against a model of the
// slots and the counts.
TEST_F(PidMap, RandomSequencesAgreeWithTheModel)
{
    constexpr int kHosts = 3, kKids = 4;
    struct task_struct *hosts[kHosts];
    std::vector<struct task_struct *> kids[kHosts];
    for (int i = 0; i < kHosts; i++) {
        hosts[i] = master();
        for (int k = 0; k < kKids; k++)
            kids[i].push_back(child(hosts[i]));
    }
    // The model: slot values per (host, chip, type) for chip 0..1,
    // function 0, and the bound total per host.
    std::map<std::tuple<int, u32, u32>, s32> slot;
    std::map<int, int> total;
    // -1 stands for a free slot and -2 for a cp2 that went while its cp1 stayed. Neither counts as
    // held, so both can be bound again.
    auto get = [&](int h, u32 c, u32 t) {
        auto it = slot.find({h, c, t});
        return it == slot.end() ? -1 : it->second;
    };
    auto held = [](s32 v) { return v != -1 && v != -2; };
    // Mirrors the rule that a device process serves one host only, over all chips and types of the
    // other hosts.
    auto bound_elsewhere = [&](int h, s32 pid) {
        for (auto &e : slot)
            if (std::get<0>(e.first) != h && e.second == pid && std::get<2>(e.first) != 2)
                return true;
        return false;
    };
    // A cp2 leaves -2 or -1 behind, depending on whether its cp1 still runs, and never touches the
    // total. Releasing a cp1 empties the cp2 slot as well, but takes only one off the total.
    auto release = [&](int h, u32 c, u32 t) {
        if (t == 1) {
            slot[{h, c, 1}] = held(get(h, c, 0)) ? -2 : -1;
            return;
        }
        slot[{h, c, t}] = -1;
        if (t == 0)
            slot[{h, c, 1}] = -1;
        total[h]--;
    };
    // The fixed seed repeats the same sequence on every run, so the step number in a failure
    // message is enough to find the spot again.
    std::mt19937 rng(56);
    std::vector<bool> gone(kHosts * kKids, false);
    for (int step = 0; step < 400; step++) {
        int h = (int)(rng() % kHosts), k = (int)(rng() % kKids);
        u32 c = rng() % 2, types[] = {0, 1, 3, 4};
        u32 t = types[rng() % 4];
        u32 hp = (u32)hosts[h]->tgid;
        if (gone[h * kKids + k])
            continue;
        s32 pid = kids[h][k]->tgid;
        switch (rng() % 4) {
        case 0: {  // local bind
            int want;
            s32 cur = get(h, c, t);
            // The order of these tests is part of the rule: another host's claim on the process
            // comes before the state of the slot, and only a free slot asks whether a cp2 has its
            // cp1.
            if (bound_elsewhere(h, pid))
                want = -EINVAL;
            else if (held(cur))
                want = cur == pid ? 0 : -EINVAL;
            else if (t == 1 && get(h, c, 0) == -1)
                want = -EPERM;
            else {
                want = 0;
                slot[{h, c, t}] = pid;
                if (t != 1)
                    total[h]++;
            }
            ASSERT_EQ(want, bind(hosts[h], hp, (u32)kids[h][k]->pid, t, c)) << step;
            break;
        }
        case 1: {  // peer add of the same kind of binding
            int want;
            s32 cur = get(h, c, t);
            // Differs from the local bind in two ways: the same pid again is -EBUSY instead of
            // success, and a binding under another host is not looked at.
            if (held(cur))
                want = cur == pid ? -EBUSY : -EINVAL;
            else if (t == 1 && get(h, c, 0) == -1)
                want = -EPERM;
            else {
                want = 0;
                slot[{h, c, t}] = pid;
                if (t != 1)
                    total[h]++;
            }
            ASSERT_EQ(want, peer(c, 1, (u32)pid, hp, t).result) << step;
            break;
        }
        case 2: {  // peer delete
            int want = -EINVAL;
            if (get(h, c, t) == pid) {
                want = 0;
                release(h, c, t);
            }
            // Must be read before the message is sent, since a successful delete may remove the
            // context with its last binding.
            bool had_ctx = counts(hp).first != ~0u;
            Peer p = peer(c, 0, (u32)pid, hp, t);
            if (!had_ctx)
                want = -EINVAL;
            ASSERT_EQ(want, p.result) << step;
            break;
        }
        default: {  // the device process exits
            // release() may insert slots while this loop runs, which std::map allows without
            // disturbing the iteration. Keys are ordered by type, so a process that is both cp1
            // and cp2 of a chip is met as cp1 first; that empties its cp2 slot too, and the cp2
            // entry no longer matches.
            for (auto &e : slot)
                if (std::get<2>(e.first) != 2 && e.second == pid) {
                    int hh = std::get<0>(e.first);
                    u32 cc = std::get<1>(e.first), tt = std::get<2>(e.first);
                    if (get(hh, cc, tt) == pid)
                        release(hh, cc, tt);
                }
            exit_proc(kids[h][k]);
            gone[h * kKids + k] = true;
            break;
        }
        }
        for (int i = 0; i < kHosts; i++) {
            auto n = counts((u32)hosts[i]->tgid);
            if (total[i] == 0) {
                ASSERT_EQ(~0u, n.first) << "step " << step << " host " << i;
                // The model forgets the slots of a context that went.
                for (auto &e : slot)
                    if (std::get<0>(e.first) == i)
                        e.second = -1;
            } else {
                // The model does not keep local and peer bindings apart, so only their sum can be
                // compared.
                ASSERT_EQ((u32)total[i], n.first + n.second) << "step " << step << " host " << i;
            }
            for (u32 cc = 0; cc < 2; cc++)
                for (u32 tt : {0u, 1u, 3u, 4u}) {
                    s32 want = get(i, cc, tt);
                    // A free cp2 slot is answered with cp1's pid, but one that holds -2 is not, so
                    // the fallback applies to -1 alone.
                    if (tt == 1 && want == -1)
                        want = get(i, cc, 0);
                    ASSERT_EQ(want == -1 ? 62 : want, query((u32)hosts[i]->tgid, cc, tt))
                        << "step " << step << " host " << i << " chip " << cc << " type " << tt;
                }
        }
    }
}

TEST_F(PidMap, BindsQueriesExitsAndPeerMessagesAtOnce)
{
    constexpr int kThreads = 4;
    // Every process is created before the first thread starts, because the helpers add to the
    // fixture's containers without a lock.
    std::vector<struct task_struct *> ms, kids;
    for (int i = 0; i < kThreads; i++) {
        ms.push_back(master());
        for (int k = 0; k < 8; k++)
            kids.push_back(child(ms.back()));
    }
    std::vector<std::thread> run;
    for (int i = 0; i < kThreads; i++)
        run.emplace_back([&, i] {
            for (int k = 0; k < 8; k++) {
                struct task_struct *kid = kids[i * 8 + k];
                // Each thread has its own master and releases a child before it binds the next, so
                // the type 3 slot of the device is free each time and the bind must succeed
                // despite the other threads.
                EXPECT_EQ(0, bind(ms[i], kid, 3, (u32)(k % 2)));
                s32 pid = 0;
                GSYM(devdrv_query_process_by_host_pid_kernel)((u32)ms[i]->tgid, (u32)(k % 2), 3, 0, &pid);
                struct devdrv_host_pid_info info {};
                GSYM(devdrv_query_process_host_pids_by_pid)(kid->tgid, &info);
                EXPECT_EQ(1u, info.num);
                // Calls the module's release directly and does not destroy the task, which stays
                // with the fixture until TearDown.
                GSYM(gproc_process_release)(kid->tgid);
            }
        });
    run.emplace_back([&] {
        for (int n = 0; n < 64; n++) {
            u32 h = (u32)ms[n % kThreads]->tgid;
            // The peer uses type 4 on function 1, slots the binding threads never touch. The
            // interference is therefore only in the shared contexts, which may appear and vanish
            // at any moment; the results are not checked here.
            peer(1, 1, 7000 + (u32)n, h, 4, 1);
            peer(1, 0, 7000 + (u32)n, h, 4, 1);
        }
    });
    for (auto &t : run)
        t.join();
    // Checked after all threads have joined: every add was paired with a release or delete, so no
    // context may be left.
    EXPECT_EQ(0, GSYM(gproc_pid_ctx_num)());
}

// Slot 182 answers a dev_only binding of the host's map without asking the
// device; other process types and functions still ask it, and the device
// answers from its own process table.
TEST_F(PidMap, DevicePidQueryAnswersDevOnlyBindingsFromTheMap)
{
    struct task_struct *m = master(), *other = master();
    u32 h = (u32)m->tgid;
    ASSERT_EQ(0, peer(1, 1, 502, h, 2).result);
    hw_accel_proc dp{};
    dp.pid = 601;
    dp.host_pid = h;
    dp.cp_type = 1;
    // Entered into the device's own table, not into the host's map, so these pids can only be
    // learnt by asking the device. The same record is then changed and entered again for function
    // 1.
    hw_accel_proc_bind(acc[1], &dp);
    dp.pid = 602;
    dp.vfid = 1;
    dp.cp_type = 0;
    hw_accel_proc_bind(acc[1], &dp);
    settle();
    struct Case {
        const char *what;
        u32 host, vfid, cp_type;
        s32 devpid;  // 0: the device knows no such process
        bool asks_device;
    } cases[] = {
        {"dev_only from the map", h, 0, 0, 502, false},
        {"another type", h, 0, 1, 601, true},
        {"a function", h, 1, 0, 602, true},
        {"no binding", (u32)other->tgid, 0, 0, 0, true},
    };
    // The first row asks with type 0 on function 0 and gets the pid the peer bound as dev_only,
    // which is type 2 in the map. Its message count must not rise, while each other row costs
    // exactly one message 21.
    for (const auto &k : cases) {
        // Word 0 is 0 on the way in and receives the device pid; word 1 names device 1.
        u32 q[5] = {0, 1, k.vfid, k.host, k.cp_type};
        size_t before = requests(1, 21).size();
        sim_user_map(q, sizeof(q));
        long rc = sim_ioctl(f_, DEVDRV_MANAGER_CMD(182), (unsigned long)q);
        sim_user_unmap(q);
        EXPECT_EQ(before + (k.asks_device ? 1 : 0), requests(1, 21).size()) << k.what;
        // Here neither the map nor the device knows a process. The device is still asked, and the
        // ioctl must report an error, so the output words are not looked at.
        if (!k.devpid) {
            EXPECT_NE(0, rc) << k.what;
            continue;
        }
        ASSERT_EQ(0, rc) << k.what;
        EXPECT_EQ(k.devpid, (s32)q[0]) << k.what;
        EXPECT_EQ(k.host, q[3]) << k.what;
    }
    // The failing request is included: every path out of the ioctl has to give back its count on
    // the device.
    EXPECT_EQ(0u, GSYM(dms_hotreset_task_count)(1)) << "the guard is released";
}

}  // namespace
