// The production build of the host device manager, end to end: two model
// devices on the PCIe host link, driven only as host tools drive them,
// through "/dev/pellary_manager" and the framework's feature entry, with
// the real command numbers and records. No test hooks are loaded.
#include "devquery_fixture.h"

#include <linux/mount.h>

#include <sim/pci.h>

#include <atomic>
#include <thread>

#include <ravelund.h>

using namespace devquery_test;

namespace {

constexpr uint64_t kMemWin = 0x400000, kMemWinSize = 0x100000;
constexpr uint64_t kRegWin = 0x600000, kRegWinSize = 0x100000;
constexpr u32 kAllDevices = 0xFF;

class Production : public QueryFixture {
protected:
    const char *module_name() override { return "gornesh"; }
    // Device 0 has 8 AI cores, device 1 has 12; both have 4 AI CPUs and
    // report their dump and register windows.
    void prepare(int i) override
    {
        hw_accel_set_core_count(acc[i], HW_ACCEL_AI_CORE, i == 0 ? 8 : 12);
        hw_accel_set_core_count(acc[i], HW_ACCEL_AI_CPU, 4);
        uint64_t base = ACCEL_DEVMEM_BASE + kMemWin;
        uint32_t size = (uint32_t)kMemWinSize;
        hw_accel_ready_set(acc[i], 0x00, &base, 8);
        hw_accel_ready_set(acc[i], 0x8c, &size, 4);
        base = ACCEL_DEVMEM_BASE + kRegWin;
        size = (uint32_t)kRegWinSize;
        hw_accel_ready_set(acc[i], 0x30, &base, 8);
        hw_accel_ready_set(acc[i], 0x94, &size, 4);
    }
    void refresh()
    {
        sim_time_advance_ms(6000);
        sim_run_pending();
    }
    // 0x4D12: in-use AI cores, their broken bitmap, in-use AI CPUs, theirs.
    long core_inuse(u32 dev, std::vector<uint8_t> &r)
    {
        r.assign(20, 0);
        put32(r, 0, dev);
        return slot(18, r);
    }
    // The device answers its queries again after a reset (bounded wait in
    // the layer's time).
    bool answers(u32 dev)
    {
        std::vector<uint8_t> r;
        for (int i = 0; i < 400; i++) {
            settle();
            if (core_inuse(dev, r) == 0)
                return true;
            sim_time_advance_ms(10);
        }
        return false;
    }
    long utilisation(u32 dev, u32 type, u32 *util)
    {
        std::vector<uint8_t> r(16, 0);
        put32(r, 0, dev);
        put32(r, 8, type);
        long rc = io(DEVDRV_MANAGER_CMD(0xC7), r);
        *util = get32(r, 12);
        return rc;
    }
    int feature(u32 main, u32 sub, void *in, u32 in_len)
    {
        return GSYM(dms_feature_request)(main, sub, nullptr, in, in_len, nullptr, 0);
    }
    // The 312-byte dump request for `out`.
    static std::vector<uint8_t> request(u32 dev, u32 size, u64 offset, std::vector<uint8_t> &out)
    {
        std::vector<uint8_t> r(312, 0);
        put32(r, 0, dev);
        put32(r, 4, size);
        put64(r, 8, offset);
        put64(r, 16, (uint64_t)(uintptr_t)out.data());
        return r;
    }
    // A dump request (slots 34, 39, 198) into `out`.
    long dump(unsigned nr, u32 dev, u32 size, u64 offset, std::vector<uint8_t> &out)
    {
        std::vector<uint8_t> r = request(dev, size, offset, out);
        sim_user_map(out.data(), out.size());
        long ret = slot(nr, r);
        sim_user_unmap(out.data());
        return ret;
    }
    // The device-log dump through the framework's feature 0x4F/1.
    long devlog(u32 dev, u32 type, u32 size, u64 offset, std::vector<uint8_t> &out)
    {
        std::vector<uint8_t> r = request(dev, size, offset, out);
        u8 in[16] = {};
        u64 addr = (u64)(uintptr_t)r.data();
        std::memcpy(in, &addr, 8);
        std::memcpy(in + 8, &type, 4);
        sim_user_map(r.data(), r.size());
        sim_user_map(out.data(), out.size());
        long ret = GSYM(dms_feature_request)(0x4F, 1, nullptr, in, sizeof(in), nullptr, 0);
        sim_user_unmap(r.data());
        sim_user_unmap(out.data());
        return ret;
    }
    // The BAR read (slot 48) of type 1 at offset 0: the data field.
    long bar_read(u32 dev, std::vector<uint8_t> &out)
    {
        std::vector<uint8_t> r(528, 0xCC);
        put32(r, 0, dev);
        put32(r, 4, 0);
        put32(r, 520, (u32)out.size());
        put32(r, 524, 1);
        long ret = slot(48, r);
        std::memcpy(out.data(), r.data() + 8, out.size());
        return ret;
    }
    // The device announces its TS log and a device log (type 3).
    void announce_logs(int i)
    {
        uint8_t p[20] = {};
        uint32_t size = ACCEL_REGION_TSLOG_SIZE;
        uint64_t addr = ACCEL_DEVMEM_BASE + ACCEL_REGION_TSLOG;
        std::memcpy(p + 4, &size, 4);
        std::memcpy(p + 8, &addr, 8);
        hw_accel_send(acc[i], 28, p, sizeof(p));
        size = ACCEL_REGION_DEVLOG_SIZE;
        addr = ACCEL_DEVMEM_BASE + ACCEL_REGION_DEVLOG;
        uint32_t type = 3;
        std::memcpy(p + 4, &size, 4);
        std::memcpy(p + 8, &addr, 8);
        std::memcpy(p + 16, &type, 4);
        hw_accel_send(acc[i], 29, p, sizeof(p));
        settle();
    }
    bool same_as_device(int i, const std::vector<uint8_t> &out, uint64_t off)
    {
        return std::memcmp(out.data(), hw_accel_devmem(acc[i]) + off, out.size()) == 0;
    }
};

TEST_F(Production, TwoDevicesComeUpAndReportTheirCores)
{
    std::vector<uint8_t> ids(4 + 64 * 4, 0);
    ASSERT_EQ(0, slot(0x5A, ids)) << "probe count";
    EXPECT_EQ(2u, get32(ids, 0));
    refresh();
    refresh();
    for (u32 dev = 0; dev < 2; dev++) {
        SCOPED_TRACE(testing::Message() << "device " << dev);
        EXPECT_EQ(1u, hw_accel_ready_count(acc[dev]));
        std::vector<uint8_t> r;
        ASSERT_EQ(0, core_inuse(dev, r));
        EXPECT_EQ(dev == 0 ? 8u : 12u, get32(r, 4)) << "every AI core in use";
        EXPECT_EQ(0u, get32(r, 8));
        EXPECT_EQ(4u, get32(r, 12)) << "every AI CPU in use";
        EXPECT_EQ(0u, get32(r, 16));
        std::vector<uint8_t> spec(24, 0);
        put32(spec, 0, dev);
        ASSERT_EQ(0, slot(17, spec));
        EXPECT_EQ(dev == 0 ? 8u : 12u, get32(spec, 4));
    }
    // A core the device marks broken shows after the next refresh.
    hw_accel_set_core_broken(acc[1], HW_ACCEL_AI_CORE, 3, true);
    refresh();
    std::vector<uint8_t> r;
    ASSERT_EQ(0, core_inuse(1, r));
    EXPECT_EQ(11u, get32(r, 4));
    EXPECT_EQ(1u << 3, get32(r, 8));
}

TEST_F(Production, UtilisationFollowsTheDevicesLoad)
{
    u32 util = 99;
    ASSERT_EQ(0, utilisation(1, 0, &util));
    EXPECT_EQ(0u, util);
    hw_accel_set_load(acc[1], HW_ACCEL_AI_CORE, 3);
    hw_accel_set_load(acc[1], HW_ACCEL_AI_CPU, 2);
    ASSERT_EQ(0, utilisation(1, 0, &util));
    EXPECT_EQ(25u, util);
    ASSERT_EQ(0, utilisation(1, 1, &util));
    EXPECT_EQ(50u, util);
    EXPECT_EQ(-EINVAL, utilisation(1, 3, &util)) << "no such core type";
}

TEST_F(Production, DeviceInformationOfEachDevice)
{
    for (u32 dev = 0; dev < 2; dev++) {
        std::vector<uint8_t> rec(424, 0);
        put32(rec, 4, dev);
        ASSERT_EQ(0, io(DEVDRV_MANAGER_CMD(0x14), rec)) << dev;
        EXPECT_EQ(4u, get32(rec, 32)) << "AI CPUs of device " << dev;
        EXPECT_EQ(dev == 0 ? 8u : 12u, get32(rec, 36)) << "AI cores of device " << dev;
    }
}

// A host process gets its sign, binds a child of its own as a user process
// on every device, and the devices learn the binding; the query answers
// the host process of the child.
TEST_F(Production, ProcessSignAndBinding)
{
    struct task_struct *m = task(false);
    GSYM(ravelund_set_pid_init)(m->tgid, "DEVMNG", true);
    sim_task_desc d;
    d.parent = m;
    struct task_struct *kid = sim_task_create(d);
    tasks.push_back(kid);
    GSYM(ravelund_set_pid_init)(kid->tgid, "DEVMNG", true);

    act_as(m);
    std::vector<uint8_t> sign(60, 0);
    ASSERT_EQ(0, slot(112, sign));
    EXPECT_EQ((u32)m->tgid, get32(sign, 0));
    EXPECT_NE(0, sign[4]) << "a sign was made";
    std::vector<uint8_t> bind(76, 0);
    put32(bind, 0, (u32)m->tgid);
    put32(bind, 8, 0xFFFFFFFFu);  // every device of the caller's view
    put32(bind, 16, 5);           // a user process
    put32(bind, 20, 49);
    put32(bind, 24, (u32)kid->pid);
    ASSERT_EQ(0, slot(149, bind));
    std::vector<uint8_t> q(20, 0);
    put32(q, 0, (u32)kid->pid);
    ASSERT_EQ(0, slot(165, q));
    act_as(nullptr);
    EXPECT_EQ((u32)m->tgid, get32(q, 12));
    EXPECT_EQ(5u, get32(q, 16));
    for (int i = 0; i < 2; i++) {
        std::vector<hw_accel_proc> procs = hw_accel_procs(acc[i]);
        ASSERT_EQ(1u, procs.size()) << i;
        EXPECT_EQ((u32)kid->tgid, procs[0].pid);
        EXPECT_EQ((u32)m->tgid, procs[0].host_pid);
        EXPECT_EQ(5u, procs[0].cp_type);
    }
    GSYM(ravelund_set_pid_init)(kid->tgid, "DEVMNG", false);
    GSYM(ravelund_set_pid_init)(m->tgid, "DEVMNG", false);
}

// The host's administrator reads device memory, registers and logs; every
// other caller is refused with its code, no DMA runs and its buffer keeps
// its bytes.
TEST_F(Production, DumpsAndBarReadsAreForTheAdministrator)
{
    hw_accel_fill_pattern(acc[1], kMemWin, 256, 0x11);
    hw_accel_fill_pattern(acc[1], kRegWin, 256, 0x22);
    hw_accel_fill_pattern(acc[1], ACCEL_REGION_TSLOG, 256, 0x33);
    hw_accel_fill_pattern(acc[1], ACCEL_REGION_DEVLOG, 256, 0x44);
    hw_accel_fill_pattern(acc[1], ACCEL_REGION_TYPE3, 64, 0x55);
    announce_logs(1);
    enum { kMem, kReg, kTsLog, kDevLog, kBar, kPaths };
    const uint64_t at[kPaths] = {kMemWin, kRegWin, ACCEL_REGION_TSLOG, ACCEL_REGION_DEVLOG, ACCEL_REGION_TYPE3};
    auto run = [&](int p, std::vector<uint8_t> &out) -> long {
        switch (p) {
        case kMem:
            return dump(34, 1, (u32)out.size(), 0, out);
        case kReg:
            return dump(39, 1, (u32)out.size(), 0, out);
        case kTsLog:
            return dump(198, 1, (u32)out.size(), 0, out);
        case kDevLog:
            return devlog(1, 3, (u32)out.size(), 0, out);
        default:
            return bar_read(1, out);
        }
    };
    for (int p = 0; p < kPaths; p++) {
        std::vector<uint8_t> out(64, 0);
        ASSERT_EQ(0, run(p, out)) << p;
        EXPECT_TRUE(same_as_device(1, out, at[p])) << p;
    }
    struct Caller {
        const char *name;
        uid_t uid;
        bool sys_admin;
    } callers[] = {{"non-root", 1000, true}, {"root without CAP_SYS_ADMIN", 0, false}};
    for (const auto &c : callers) {
        act_as(task(false, c.uid, c.sys_admin));
        for (int p = 0; p < kPaths; p++) {
            SCOPED_TRACE(testing::Message() << c.name << ", path " << p);
            std::vector<uint8_t> out(64, 0xCC);
            uint64_t dmas = hw_accel_dma_count(acc[1]);
            EXPECT_EQ(-EACCES, run(p, out));
            EXPECT_EQ(dmas, hw_accel_dma_count(acc[1]));
            EXPECT_EQ(std::vector<uint8_t>(64, 0xCC), out);
        }
        act_as(nullptr);
    }
}

// A uid-0 task with every capability in another mount namespace is an
// administrator container only when it sees its memory control group
// writable; the host's own task is the host whatever the container sees.
TEST_F(Production, ContainerClassificationByTheMemoryControlGroup)
{
    enum View { kHost, kAdminContainer, kContainer };
    struct Row {
        const char *name;
        int mount;  // -1 missing, 0 writable, MNT_READONLY, 1: a path without a mount
        View view;
    } rows[] = {
        {"writable", 0, kAdminContainer},
        {"read-only", MNT_READONLY, kContainer},
        {"missing (cgroup v2)", -1, kContainer},
        {"present without a mount", 1, kContainer},
    };
    hw_accel_fill_pattern(acc[0], ACCEL_REGION_TYPE3, 64, 0x66);
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        struct mnt_namespace *mnt = sim_mnt_ns_create();
        if (row.mount == 1)
            sim_mnt_ns_add_path(mnt, "/sys/fs/cgroup/memory");
        else if (row.mount >= 0)
            sim_mnt_ns_add_mount(mnt, "/sys/fs/cgroup/memory", row.mount);
        sim_task_desc d;
        d.mnt_ns = mnt;
        struct task_struct *inside = sim_task_create(d);
        tasks.push_back(inside);
        for (View v : {kHost, row.view}) {
            act_as(v == kHost ? nullptr : inside);
            std::vector<uint8_t> flag(4, 0xEE);
            ASSERT_EQ(0, slot(0x6C, flag));
            EXPECT_EQ(v == kContainer ? 1u : 0u, get32(flag, 0)) << "container flag, view " << v;
            std::vector<uint8_t> out(64, 0xCC);
            long rc = bar_read(0, out);
            if (v == kContainer) {
                EXPECT_EQ(-EPERM, rc) << "no BAR read in a container";
                std::vector<uint8_t> id(4, 0);
                unsigned resets = hw_accel_reset_count(acc[0]);
                EXPECT_NE(0, slot(44, id)) << "no reset in a container";
                EXPECT_EQ(resets, hw_accel_reset_count(acc[0]));
                std::vector<uint8_t> mem(64, 0xCC);
                EXPECT_EQ(-EINVAL, dump(34, 0, 64, 0, mem)) << "no dump in a container";
            } else {
                EXPECT_EQ(0, rc) << "view " << v;
                EXPECT_TRUE(same_as_device(0, out, ACCEL_REGION_TYPE3));
            }
        }
        act_as(nullptr);
        sim_task_destroy(inside);
        tasks.pop_back();
        sim_mnt_ns_destroy(mnt);
    }
}

TEST_F(Production, HotResetOfOneAndOfAllDevices)
{
    u32 dev = 0;
    ASSERT_EQ(0, feature(0x45, 0xA, &dev, 4));
    EXPECT_EQ(1u, hw_accel_reset_count(acc[0]));
    EXPECT_EQ(0u, hw_accel_reset_count(acc[1]));
    ASSERT_TRUE(answers(0));
    EXPECT_EQ(1u, hw_accel_ready_count(acc[0])) << "ready once more after the reset";

    dev = kAllDevices;
    ASSERT_EQ(0, feature(0x45, 0xA, &dev, 4));
    for (u32 i = 0; i < 2; i++) {
        EXPECT_EQ(i == 0 ? 2u : 1u, hw_accel_reset_count(acc[i])) << i;
        ASSERT_TRUE(answers(i)) << i;
        std::vector<uint8_t> r;
        ASSERT_EQ(0, core_inuse(i, r));
        EXPECT_EQ(i == 0 ? 8u : 12u, get32(r, 4));
    }
    // A caller without the administrator's rights resets nothing.
    act_as(task(false, 1000));
    dev = 1;
    EXPECT_NE(0, feature(0x45, 0xA, &dev, 4));
    act_as(nullptr);
    EXPECT_EQ(1u, hw_accel_reset_count(acc[1])) << "not reset again";
}

// Tools keep asking while a card loses power; they get errors, never
// wrong data, and the card plugged back comes up by itself.
TEST_F(Production, SurpriseRemovalDuringQueries)
{
    std::atomic<bool> stop{false};
    std::atomic<int> ok{0}, failed{0}, wrong{0};
    std::vector<std::thread> tools;
    for (int t = 0; t < 2; t++)
        tools.emplace_back([&] {
            while (!stop.load()) {
                std::vector<uint8_t> r(20, 0);
                put32(r, 0, 1);
                sim_user_map(r.data(), r.size());
                long rc = sim_ioctl(node, DEVDRV_MANAGER_CMD(18), (unsigned long)r.data());
                sim_user_unmap(r.data());
                if (rc)
                    failed++;
                else if (get32(r, 4) == 12u)
                    ok++;
                else
                    wrong++;
            }
        });
    struct ToolsGuard {
        std::atomic<bool> &stop;
        std::vector<std::thread> &tools;
        ~ToolsGuard()
        {
            stop = true;
            for (auto &t : tools)
                if (t.joinable())
                    t.join();
        }
    } guard{stop, tools};
    hw_accel_unplug(acc[1]);
    sim_pci_hot_unplug(pdev[1]);
    pdev[1] = nullptr;
    stop = true;
    for (auto &t : tools)
        t.join();
    EXPECT_EQ(0, wrong.load());
    std::vector<uint8_t> r;
    EXPECT_NE(0, core_inuse(1, r)) << "gone";
    ASSERT_EQ(0, core_inuse(0, r)) << "the other device keeps answering";

    hw_accel_plug(acc[1]);
    pdev[1] = sim_pci_add(hw_accel_pci(acc[1]));
    ASSERT_NE(nullptr, pdev[1]);
    ASSERT_TRUE(answers(1));
    EXPECT_EQ(1u, hw_accel_ready_count(acc[1]));
    ASSERT_EQ(0, core_inuse(1, r));
    EXPECT_EQ(12u, get32(r, 4));
}

}  // namespace
