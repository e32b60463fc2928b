// PCIe access (BAR reads, peer-to-peer, boot status, host flag, pre-reset
// and rescan), the memory, register, TS-log and device-log dumps, and the
// product and kernel-log features, against the model's own memory.
#include "devquery_fixture.h"

#include <grottel.h>
#include <sim/user_area.h>
#include <sim/user_fixed.h>

using namespace devquery_test;

namespace {

// Windows of device 0 large enough for the request limits: the memory
// window (8 MiB at 4 MiB) and the register window (5 MiB at 10 MiB).
constexpr uint64_t kMemWin = 0x400000, kMemWinSize = 0x800000;
constexpr uint64_t kRegWin = 0xA00000, kRegWinSize = 0x500000;

class Dump : public QueryFixture {
protected:
    void prepare(int i) override
    {
        if (i != 0)
            return;
        uint64_t base = ACCEL_DEVMEM_BASE + kMemWin;
        uint32_t size = (uint32_t)kMemWinSize;
        hw_accel_ready_set(acc[0], 0x00, &base, 8);
        hw_accel_ready_set(acc[0], 0x8c, &size, 4);
        base = ACCEL_DEVMEM_BASE + kRegWin;
        size = (uint32_t)kRegWinSize;
        hw_accel_ready_set(acc[0], 0x30, &base, 8);
        hw_accel_ready_set(acc[0], 0x94, &size, 4);
    }
    // A 312-byte dump request for `out`.
    std::vector<uint8_t> request(u32 dev, u32 size, u64 offset, void *out)
    {
        std::vector<uint8_t> r(312, 0);
        put32(r, 0, dev);
        put32(r, 4, size);
        put64(r, 8, offset);
        put64(r, 16, (uint64_t)(uintptr_t)out);
        return r;
    }
    long dump(unsigned nr, u32 dev, u32 size, u64 offset, std::vector<uint8_t> &out)
    {
        std::vector<uint8_t> r = request(dev, size, offset, out.data());
        sim_user_map(out.data(), out.size());
        long ret = slot(nr, r);
        sim_user_unmap(out.data());
        return ret;
    }
    bool same_as_device(const std::vector<uint8_t> &out, uint64_t devmem_off, size_t len)
    {
        return std::memcmp(out.data(), hw_accel_devmem(acc[0]) + devmem_off, len) == 0;
    }
    // The device announces a log area (message 28: TS log, 29: device log).
    void announce(uint32_t msg, uint32_t size, uint64_t addr, uint32_t type = 0)
    {
        uint8_t p[20] = {};
        std::memcpy(p + 4, &size, 4);
        std::memcpy(p + 8, &addr, 8);
        std::memcpy(p + 16, &type, 4);
        hw_accel_send(acc[0], msg, p, sizeof(p));
        settle();
    }
};

TEST_F(Dump, WindowDumpsEqualTheDeviceMemory)
{
    hw_accel_fill_pattern(acc[0], kMemWin, kMemWinSize, 0x1234);
    hw_accel_fill_pattern(acc[0], kRegWin, kRegWinSize, 0x5678);
    struct Case {
        unsigned nr;
        u32 size;
        u64 offset;
        long want;
        uint64_t base;
    } cases[] = {
        {34, 0x400000, 0, 0, kMemWin},               // the limit
        {34, 0x400001, 0, -EINVAL, kMemWin},         // limit + 1
        {34, 0, 0, -EINVAL, kMemWin},                // size 0
        {34, 16, kMemWinSize, -EFAULT, kMemWin},     // offset at the window size
        {34, 0x1000, kMemWinSize - 0x800, -EFAULT, kMemWin},
        {34, 0x2000, 0x123456, 0, kMemWin},
        {39, 0x500000, 0, 0, kRegWin},               // chunked: 4 MiB + 1 MiB
        {39, 0x500001, 0, -EINVAL, kRegWin},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.nr << " size " << c.size << " offset " << c.offset);
        std::vector<uint8_t> out(c.size ? c.size : 1, 0);
        ASSERT_EQ(c.want, dump(c.nr, 0, c.size, c.offset, out));
        if (c.want == 0) {
            EXPECT_TRUE(same_as_device(out, c.base + c.offset, c.size));
        }
    }
    std::vector<uint8_t> r = request(0, 16, 0, nullptr);
    EXPECT_EQ(-EFAULT, slot(34, r)) << "no buffer";
    std::vector<uint8_t> vmcore(4, 0);
    EXPECT_EQ(0xFFFE, slot(204, vmcore));
}

TEST_F(Dump, ResetDeviceAndContainerAreRefused)
{
    make_container(0);
    act_as(task(true));
    std::vector<uint8_t> out(64);
    EXPECT_EQ(-EINVAL, dump(34, 0, 64, 0, out));
    EXPECT_EQ(-EOPNOTSUPP, dump(198, 0, 64, 0, out));
    act_as(nullptr);

    ASSERT_EQ(0, remove(0));
    EXPECT_NE(0, dump(34, 0, 64, 0, out)) << "a device being reset";
    EXPECT_TRUE(gornesh_test::ring_contains("has been reset"));
}

// Device memory, registers and logs are read for the host's administrator
// only: every other caller is refused with its code before anything is
// copied in, no transfer starts and the caller's buffer keeps its bytes.
TEST_F(Dump, OnlyTheAdministratorReadsTheDevice)
{
    hw_accel_fill_pattern(acc[0], ACCEL_REGION_TSLOG, ACCEL_REGION_TSLOG_SIZE, 0x7777);
    announce(28, ACCEL_REGION_TSLOG_SIZE, ACCEL_DEVMEM_BASE + ACCEL_REGION_TSLOG);
    announce(29, 0x10000, ACCEL_DEVMEM_BASE, 3);
    make_container(0);
    enum Path { kMem, kReg, kTsLog, kDevLog, kBar, kPaths };
    // One caller per row: its refusal on each path.
    struct Caller {
        const char *name;
        bool container;
        uid_t uid;
        bool sys_admin;
        long want[kPaths];
        bool admin_line;  // refused by the administrator check (and says so)
    } callers[] = {
        {"non-root", false, 1000, true, {-EACCES, -EACCES, -EACCES, -EACCES, -EACCES}, true},
        {"root without CAP_SYS_ADMIN", false, 0, false, {-EACCES, -EACCES, -EACCES, -EACCES, -EACCES}, true},
        {"container", true, 0, true, {-EINVAL, -EINVAL, -EOPNOTSUPP, -EACCES, -EPERM}, false},
    };
    auto run = [&](Path p, std::vector<uint8_t> &out) -> long {
        switch (p) {
        case kMem:
            return dump(34, 0, 64, 0, out);
        case kReg:
            return dump(39, 0, 64, 0, out);
        case kTsLog:
            return dump(198, 0, 64, 0, out);
        case kDevLog: {
            std::vector<uint8_t> r = request(0, 64, 0, out.data());
            u64 req[2] = {(u64)(uintptr_t)r.data(), 3};
            sim_user_map(r.data(), r.size());
            sim_user_map(out.data(), out.size());
            long ret = GSYM(gq_devlog_dump)(req);
            sim_user_unmap(r.data());
            sim_user_unmap(out.data());
            return ret;
        }
        default: {
            // The BAR read answers in its own record.
            std::vector<uint8_t> r(528, 0xCC);
            put32(r, 0, 0);
            put32(r, 4, 0);
            put32(r, 520, 64);
            put32(r, 524, 1);
            long ret = slot(48, r);
            std::memcpy(out.data(), r.data() + 8, out.size());
            return ret;
        }
        }
    };
    for (const auto &c : callers) {
        for (int p = 0; p < kPaths; p++) {
            SCOPED_TRACE(testing::Message() << c.name << ", path " << p);
            std::vector<uint8_t> out(64, 0xCC);
            uint64_t dmas = hw_accel_dma_count(acc[0]);
            GSYM(tamsolt_clear)();
            act_as(task(c.container, c.uid, c.sys_admin));
            long ret = run((Path)p, out);
            act_as(nullptr);
            EXPECT_EQ(c.want[p], ret);
            EXPECT_EQ(dmas, hw_accel_dma_count(acc[0])) << "no transfer";
            EXPECT_EQ(std::vector<uint8_t>(64, 0xCC), out) << "the buffer is untouched";
            bool admin_refusal = c.admin_line || p == kDevLog;
            EXPECT_EQ(admin_refusal, gornesh_test::ring_contains("devdrv_manager_check_permission failed, ret(-13)."));
        }
    }
    // The host's administrator reads each of them.
    hw_accel_fill_pattern(acc[0], kMemWin, 64, 0x1234);
    hw_accel_fill_pattern(acc[0], kRegWin, 64, 0x5678);
    hw_accel_fill_pattern(acc[0], 0, 64, 0x4444);
    hw_accel_fill_pattern(acc[0], ACCEL_REGION_TYPE3, 64, 0x99);
    const uint64_t at[kPaths] = {kMemWin, kRegWin, ACCEL_REGION_TSLOG, 0, ACCEL_REGION_TYPE3};
    for (int p = 0; p < kPaths; p++) {
        SCOPED_TRACE(testing::Message() << "administrator, path " << p);
        std::vector<uint8_t> out(64, 0xCC);
        ASSERT_EQ(0, run((Path)p, out));
        EXPECT_TRUE(same_as_device(out, at[p], 64));
    }
}

TEST_F(Dump, TsLogAfterItsAnnouncement)
{
    std::vector<uint8_t> out(0x1000);
    EXPECT_EQ(-ENODEV, dump(198, 0, 0x1000, 0, out));
    EXPECT_TRUE(gornesh_test::ring_contains("Ts log dma addr info is not refreshed by device yet. (device id=0)."));
    hw_accel_fill_pattern(acc[0], ACCEL_REGION_TSLOG, ACCEL_REGION_TSLOG_SIZE, 0x7777);
    announce(28, ACCEL_REGION_TSLOG_SIZE, ACCEL_DEVMEM_BASE + ACCEL_REGION_TSLOG);
    ASSERT_EQ(0, dump(198, 0, 0x1000, 0x800, out));
    EXPECT_TRUE(same_as_device(out, ACCEL_REGION_TSLOG + 0x800, 0x1000));
    EXPECT_EQ(-EFAULT, dump(198, 0, 0x1000, ACCEL_REGION_TSLOG_SIZE - 0x800, out));
    // An area announced above 1 MiB is refused.
    announce(28, 0x100001, ACCEL_DEVMEM_BASE);
    EXPECT_EQ(-EFAULT, dump(198, 0, 0x10, 0, out));
}

TEST_F(Dump, DeviceLogInChunksAndItsWrap)
{
    const uint32_t area = 64u << 20;  // announced 64 MiB from the start of device memory
    hw_accel_fill_pattern(acc[0], 0, ACCEL_BAR4_SIZE, 0x4444);
    std::vector<uint8_t> r(312);
    u64 req[2] = {(u64)(uintptr_t)r.data(), 3};
    std::vector<uint8_t> out(ACCEL_BAR4_SIZE);
    auto run = [&](u32 size, u64 offset) {
        std::vector<uint8_t> q = request(0, size, offset, out.data());
        std::memcpy(r.data(), q.data(), q.size());
        sim_user_map(r.data(), r.size());
        sim_user_map(out.data(), out.size());
        int ret = GSYM(gq_devlog_dump)(req);
        sim_user_unmap(r.data());
        sim_user_unmap(out.data());
        return ret;
    };
    EXPECT_EQ(-ENODEV, run(16, 0)) << "before the announcement";
    announce(29, area, ACCEL_DEVMEM_BASE, 3);
    // The whole device memory: four chunks of 4 MiB, byte for byte.
    ASSERT_EQ(0, run(ACCEL_BAR4_SIZE, 0));
    EXPECT_TRUE(same_as_device(out, 0, ACCEL_BAR4_SIZE));
    EXPECT_EQ(-EFAULT, run(32, 0xFFFFFFFFFFFFFFF0ULL)) << "wrap";
    EXPECT_EQ(-EFAULT, run(16, area)) << "past the area";
    EXPECT_EQ(-EFAULT, run(0, 0)) << "size 0";
    u64 bad_type[2] = {(u64)(uintptr_t)r.data(), 64};
    sim_user_map(r.data(), r.size());
    EXPECT_EQ(-EFAULT, GSYM(gq_devlog_dump)(bad_type));
    sim_user_unmap(r.data());
    EXPECT_EQ(-ENOMEM, GSYM(gq_devlog_dump)(nullptr));
}

// ---- PCIe access ---------------------------------------------------------------------------

class Pcie : public QueryFixture {};

TEST_F(Pcie, BarReadWindows)
{
    struct Case {
        u32 offset, len, type;
        bool passes;  // the window check lets it reach the link
    } cases[] = {
        {2047, 1, 0, false},    {2048, 20, 0, true},  {2048, 21, 0, false}, {2069, 1, 0, false},
        {81920, 512, 0, true},  {81920, 513, 0, false}, {0, 0, 4, true},    {0, 1, 4, false},
        {0, 0, 5, true},        {4, 0, 5, false},     {0, 0, 6, true},      {0, 8, 6, false},
        {0, 8, 1, true},        {0, 8, 2, true},      {0, 8, 7, true},      {0, 513, 1, false},
        {0, 1024, 7, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "offset " << c.offset << " len " << c.len << " type " << c.type);
        std::vector<uint8_t> r(528, 0);
        put32(r, 4, c.offset);
        put32(r, 520, c.len);
        put32(r, 524, c.type);
        GSYM(tamsolt_clear)();
        long ret = slot(48, r);
        bool refused = gornesh_test::ring_contains("dev_id:0 can not access sram.");
        EXPECT_EQ(!c.passes, refused);
        if (!c.passes) {
            EXPECT_EQ(-EINVAL, ret);
        }
    }
    // A read the link serves lands in the data field.
    hw_accel_fill_pattern(acc[0], ACCEL_REGION_TYPE3, 0x100, 0x99);
    std::vector<uint8_t> r(528, 0);
    put32(r, 520, 64);
    put32(r, 524, 1);
    ASSERT_EQ(0, slot(48, r));
    EXPECT_EQ(0, std::memcmp(r.data() + 8, hw_accel_devmem(acc[0]) + ACCEL_REGION_TYPE3, 64));
    // Type 3 needs capability bit 0 of the device.
    put32(r, 524, 3);
    EXPECT_EQ(-EINVAL, slot(48, r));
    EXPECT_TRUE(gornesh_test::ring_contains("do not support read reg sram, dev_id:0, read type:3."));
    // In a container: -1 before anything is read.
    make_container(0);
    act_as(task(true));
    EXPECT_EQ(-EPERM, slot(48, r));
    act_as(nullptr);
    std::vector<uint8_t> none(4, 0x11);
    EXPECT_EQ(0xFFFE, slot(50, none));
    EXPECT_EQ(0, slot(99, none));
    EXPECT_EQ(0x11, none[0]);
}

TEST_F(Pcie, PeerToPeerBootStatusHostFlagAndMaster)
{
    std::vector<uint8_t> a(16, 0);
    struct Case {
        u32 op;
        long want;
    } ops[] = {{2, -EINVAL}, {0, 0}, {2, 0}, {3, 0}, {1, 0}, {2, -EINVAL}, {4, -EINVAL}};
    for (const auto &c : ops) {
        put32(a, 0, c.op);
        put32(a, 4, 0);
        put32(a, 8, 1);
        EXPECT_EQ(c.want, slot(111, a)) << c.op;
    }
    std::vector<uint8_t> cap(16, 0);
    ASSERT_EQ(0, slot(143, cap));

    std::vector<uint8_t> boot(8, 0);
    put32(boot, 0, 64);
    EXPECT_EQ(-EINVAL, slot(52, boot));
    put32(boot, 0, 9);
    EXPECT_EQ(0, slot(52, boot)) << "-ENXIO of the link still copies back";
    EXPECT_TRUE(gornesh_test::ring_contains("no such device, ret(-6), dev_id(9)."));
    put32(boot, 0, 1);
    ASSERT_EQ(0, slot(52, boot));

    std::vector<uint8_t> flag(8, 0);
    put32(flag, 0, 1);
    ASSERT_EQ(0, slot(59, flag));
    EXPECT_EQ(0x5A6B7C8Du, get32(flag, 4));
    put32(flag, 0, 7);
    EXPECT_EQ(-EFAULT, slot(59, flag));

    std::vector<uint8_t> master(8, 0);
    put32(master, 0, 1);
    ASSERT_EQ(0, slot(113, master));
}

TEST_F(Pcie, PreResetAndRescanNeedTheAdministrator)
{
    std::vector<uint8_t> id(4, 0);
    put32(id, 0, 1);
    act_as(task(false, 1000));
    EXPECT_EQ(-EACCES, slot(44, id));
    EXPECT_EQ(-EACCES, slot(45, id));
    act_as(nullptr);
    ASSERT_EQ(0, slot(44, id));
    bool ctrl = false;
    for (u32 i = 0; i < GSYM(yorbane_ctrl_count)(); i++) {
        yorbane_ctrl_rec rec{};
        GSYM(yorbane_ctrl_get)(i, &rec);
        ctrl |= rec.udevid == 1 && rec.code == UDA_CTRL_HOTRESET;
    }
    EXPECT_TRUE(ctrl) << "the device was put under hot-reset control";
    put32(id, 0, 0);
    EXPECT_EQ(0, slot(45, id)) << "a device that is up is left alone";
}

TEST_F(Pcie, BlackBoxBufferMapping)
{
    ASSERT_GT(hw_accel_bbox_dump(acc[0], 0xB0B0), 0);
    dma_addr_t dma = 0;
    struct page *page = nullptr;
    u32 len = 0;
    ASSERT_EQ(0, GSYM(devdrv_get_bbox_reservd_mem)(0, &dma, &page, &len));
    const uint8_t *bbox = (const uint8_t *)page_address(page);
    const unsigned long area = 0x7f0000000000UL, size = 4 * ((len + 4095) / 4096) * 4096UL;
    ASSERT_EQ(0, sim_user_reserve_fixed(area, size));
    auto map = [&](unsigned long va, u32 dev = 0) {
        std::vector<uint8_t> r(24, 0);
        put32(r, 0, dev);
        put64(r, 16, va);
        long ret = slot(46, r);
        return std::make_pair(ret, get32(r, 4));
    };
    auto first = map(area);
    ASSERT_EQ(0, first.first);
    EXPECT_EQ(len, first.second);
    std::vector<uint8_t> seen(len);
    ASSERT_EQ(len, sim_user_read((const void *)area, seen.data(), len));
    EXPECT_EQ(0, std::memcmp(seen.data(), bbox, len)) << "the model's black-box bytes";
    uint8_t b = 0;
    EXPECT_EQ(0u, sim_user_write((void *)area, &b, 1)) << "read-only";
    sim_vma_desc d{};
    ASSERT_TRUE(sim_vma_info((const void *)area, &d));
    EXPECT_EQ(0u, d.flags & 0x4) << "never executable";

    struct Case {
        const char *what;
        unsigned long va;
        long want;
    } cases[] = {
        {"already mapped", area, -EINVAL},
        {"unaligned", area + size / 2 + 8, -EINVAL},
        {"the rest of the area is too short", area + size - 4096, -EINVAL},
        {"below every area", 0x1000, -EINVAL},
        {"above every area", 0x7fff00000000UL, -EINVAL},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.want, map(c.va).first) << c.what;
    EXPECT_EQ(0, map(area + size / 2).first) << "the second half is free";

    const unsigned long huge = 0x7e0000000000UL;
    ASSERT_EQ(0, sim_user_reserve_fixed(huge, size, true, true));
    EXPECT_EQ(-EINVAL, map(huge).first);
    EXPECT_TRUE(gornesh_test::ring_contains("va hute table"));
    // An area above 4 GiB is judged by its real end.
    const unsigned long high = 0x1f00000000UL;
    ASSERT_EQ(0, sim_user_reserve_fixed(high, size));
    EXPECT_EQ(0, map(high).first);
    // Callers other than the administrator are refused.
    act_as(task(false, 1000));
    EXPECT_EQ(-EACCES, map(area + size / 4).first);
    act_as(nullptr);
    sim_user_unmap_fixed(area);
    sim_user_unmap_fixed(huge);
    sim_user_unmap_fixed(high);
}

// ---- features -----------------------------------------------------------------------------

TEST_F(Pcie, ProductAndKernelLogFeatures)
{
    u32 dev = 1;
    u32 out[16] = {};
    EXPECT_EQ(-EINVAL, GSYM(dms_feature_request)(0x49, 0, nullptr, &dev, 4, out, 32));
    ASSERT_EQ(0, GSYM(dms_feature_request)(0x49, 0, nullptr, &dev, 4, out, 64));
    devdrv_pcie_id_info id{};
    ASSERT_EQ(0, GSYM(devdrv_get_pcie_id_info)(1, &id));
    u32 link[8] = {};
    std::memcpy(link, &id, sizeof(id));
    u32 want[8] = {link[0], link[1], link[2], link[3], link[7], link[4], link[5], link[6]};
    EXPECT_EQ(0, std::memcmp(out, want, sizeof(want)));
    EXPECT_EQ(0u, out[8]) << "only the first 32 bytes are written";
    u32 mode = 9;
    ASSERT_EQ(0, GSYM(dms_feature_request)(0x49, 1, nullptr, nullptr, 0, &mode, 4));
    EXPECT_EQ(0u, mode);

    std::vector<char> ring(0x1400000, 0);
    u8 in[16] = {};
    u64 addr = (u64)(uintptr_t)ring.data();
    std::memcpy(in, &addr, 8);
    u32 len = 0x1000000;
    std::memcpy(in + 8, &len, 4);
    u32 got = 0;
    EXPECT_EQ(-EINVAL, GSYM(dms_feature_request)(0x53, 0, nullptr, in, 16, &got, 4));
    EXPECT_TRUE(gornesh_test::ring_contains("Invalid length. (length=16777216)"));
    len = 0x1400000;
    std::memcpy(in + 8, &len, 4);
    sim_user_map(ring.data(), ring.size());
    ASSERT_EQ(0, GSYM(dms_feature_request)(0x53, 0, nullptr, in, 16, &got, 4));
    sim_user_unmap(ring.data());
    EXPECT_GT(got, 0u);
    EXPECT_NE(nullptr, std::strstr(ring.data(), "Invalid length. (length=16777216)"));

    u8 short_req[15] = {};
    EXPECT_EQ(-EINVAL, GSYM(dms_feature_request)(0x4F, 1, nullptr, short_req, 15, nullptr, 0));
    EXPECT_TRUE(gornesh_test::ring_contains("Error parameter. (in_len=15; correct in_len=16)"));
}

}  // namespace
