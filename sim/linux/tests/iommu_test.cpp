// IOMMU domains, groups, SVA binds and device accesses through them.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <cstring>

#include "kernel_fixture.h"
#include <linux/err.h>
#include <linux/iommu.h>
#include <linux/of.h>
#include <linux/of_device.h>
#include <linux/of_platform.h>
#include <linux/mm.h>
#include <linux/sched.h>
#include <linux/slab.h>

namespace {

using IommuTest = simtest::KernelTest;

TEST_F(IommuTest, MapsAreRecordedOverlapsRefusedAndDmaFaultsOutsideThem)
{
    struct device dev_a = {}, dev_b = {};
    struct iommu_domain *d = iommu_domain_alloc(nullptr);
    struct iommu_domain *other = iommu_domain_alloc(nullptr);
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(iommu_attach_device(d, &dev_a), 0);
    EXPECT_EQ(iommu_attach_device(other, &dev_a), -EBUSY);
    EXPECT_EQ(iommu_get_domain_for_dev(&dev_a), d);
    EXPECT_EQ(iommu_get_domain_for_dev(&dev_b), nullptr);

    auto *ro = (unsigned char *)kzalloc(2 * PAGE_SIZE, GFP_KERNEL);
    auto *rw = (unsigned char *)kzalloc(2 * PAGE_SIZE, GFP_KERNEL);
    phys_addr_t pro = virt_to_phys((void *)PAGE_ALIGN((unsigned long)ro));
    phys_addr_t prw = virt_to_phys((void *)PAGE_ALIGN((unsigned long)rw));
    const struct {
        const char *name;
        unsigned long iova;
        phys_addr_t pa;
        size_t size;
        int prot;
        int expect;
    } maps[] = {
        {"read-only page", 0x100000, pro, PAGE_SIZE, IOMMU_READ, 0},
        {"writable page", 0x200000, prw, PAGE_SIZE, IOMMU_READ | IOMMU_WRITE, 0},
        {"overlaps the first", 0x100000, prw, PAGE_SIZE, IOMMU_READ, -EEXIST},
        {"ends inside the second", 0x1FF000, prw, 2 * PAGE_SIZE, IOMMU_READ, -EEXIST},
        {"unaligned", 0x300010, prw, PAGE_SIZE, IOMMU_READ, -EINVAL},
    };
    for (const auto &m : maps)
        EXPECT_EQ(iommu_map(d, m.iova, m.pa, m.size, m.prot), m.expect) << m.name;
    EXPECT_EQ(iommu_iova_to_phys(d, 0x200010), prw + 0x10);

    unsigned char buf[16];
    memset(buf, 0x77, sizeof(buf));
    EXPECT_EQ(sim_iommu_dma(d, 0x200008, buf, sizeof(buf), true), 0);
    EXPECT_EQ(((unsigned char *)phys_to_virt(prw))[8], 0x77);
    EXPECT_EQ(sim_iommu_dma(d, 0x100000, buf, 4, false), 0);
    EXPECT_EQ(sim_iommu_dma(d, 0x100000, buf, 4, true), -EFAULT) << "read-only";
    EXPECT_EQ(sim_iommu_dma(d, 0x400000, buf, 4, false), -EFAULT) << "unmapped";
    EXPECT_EQ(sim_iommu_dma(d, 0x200000 + PAGE_SIZE - 2, buf, 4, true), -EFAULT) << "runs past the mapping";
    // A write that faults anywhere moves nothing, also into a read-only
    // mapping right after a writable one.
    EXPECT_EQ(iommu_map(d, 0x201000, pro, PAGE_SIZE, IOMMU_READ), 0);
    EXPECT_EQ(sim_iommu_dma(d, 0x200000 + PAGE_SIZE - 8, buf, sizeof(buf), true), -EFAULT) << "into read-only";
    const unsigned char *tail = (const unsigned char *)phys_to_virt(prw) + PAGE_SIZE - 8;
    EXPECT_EQ(std::vector<unsigned char>(tail, tail + 8), std::vector<unsigned char>(8, 0)) << "nothing written";
    EXPECT_EQ(iommu_unmap(d, 0x201000, PAGE_SIZE), (size_t)PAGE_SIZE);
    EXPECT_EQ(sim_iommu_faults().size(), 4u);

    EXPECT_EQ(iommu_unmap(d, 0x200000, PAGE_SIZE), (size_t)PAGE_SIZE);
    EXPECT_EQ(sim_iommu_dma(d, 0x200000, buf, 4, false), -EFAULT);
    EXPECT_EQ(iommu_map(d, 0x1FF000, prw, 2 * PAGE_SIZE, IOMMU_READ), 0) << "free again";

    EXPECT_EQ(iommu_group_get(&dev_a), nullptr) << "no IOMMU probed the device";

    iommu_detach_device(d, &dev_a);
    iommu_domain_free(d);
    iommu_domain_free(other);
    kfree(ro);
    kfree(rw);
    EXPECT_EQ(simtest::g_bugs.load(), 0);
}

// A ring position a core and a driver share: the core writes its record,
// then the position word, while the CPU reads the word (and the other way
// round for the word the CPU writes and the core reads). Each aligned word
// moves whole, and a CPU that sees the new position also sees the record
// the core wrote before it.
TEST_F(IommuTest, AlignedWordsMoveWholeBesideTheCpuThatSharesThem)
{
    struct device dev = {};
    struct iommu_domain *d = iommu_domain_alloc(nullptr);
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(iommu_attach_device(d, &dev), 0);
    auto *mem = (unsigned char *)kzalloc(2 * PAGE_SIZE, GFP_KERNEL);
    auto *page = (unsigned char *)PAGE_ALIGN((unsigned long)mem);
    ASSERT_EQ(iommu_map(d, 0x100000, virt_to_phys(page), PAGE_SIZE, IOMMU_READ | IOMMU_WRITE), 0);
    const struct {
        const char *name;
        size_t width;
    } widths[] = {{"32-bit word", 4}, {"64-bit word", 8}};
    const unsigned rounds = 2000;
    for (const auto &w : widths) {
        SCOPED_TRACE(w.name);
        memset(page, 0, PAGE_SIZE);
        // The core: record k (64 bytes of k) at 0x200, then position k at
        // 0x100; then it reads the CPU's word at 0x180 until it sees k.
        // Both sides give up at a generous real-time deadline, so that a
        // failure leaves no thread behind.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        std::atomic<bool> core_done{false};
        unsigned bad_dma = 0;
        std::thread core([&] {
            for (uint64_t k = 1; k <= rounds && !bad_dma; k++) {
                unsigned char rec[64];
                memset(rec, (int)(k & 0xFF), sizeof rec);
                uint64_t pos = k | k << 32;
                if (sim_iommu_dma(d, 0x100200, rec, sizeof rec, true) ||
                    sim_iommu_dma(d, 0x100100, &pos, w.width, true)) {
                    bad_dma++;
                    break;
                }
                for (uint64_t back = 0; back != k && std::chrono::steady_clock::now() < deadline;) {
                    back = 0;
                    if (sim_iommu_dma(d, 0x100180, &back, w.width, false)) {
                        bad_dma++;
                        break;
                    }
                    back &= 0xFFFFFFFF;
                }
            }
            core_done = true;
        });
        // The CPU: each new position it reads is whole and its record is
        // there; it answers with the position in its own word.
        unsigned torn = 0, missing = 0;
        uint64_t last = 0;
        while (last < rounds && !core_done.load() && std::chrono::steady_clock::now() < deadline) {
            uint64_t v = w.width == 4 ? __atomic_load_n((const uint32_t *)(page + 0x100), __ATOMIC_ACQUIRE)
                                      : __atomic_load_n((const uint64_t *)(page + 0x100), __ATOMIC_ACQUIRE);
            uint64_t k = v & 0xFFFFFFFF;
            if (k == last)
                continue;
            if (w.width == 8 && v >> 32 != k)
                torn++;
            if (page[0x200] != (unsigned char)(k & 0xFF) || page[0x23F] != (unsigned char)(k & 0xFF))
                missing++;
            last = k;
            if (w.width == 4)
                __atomic_store_n((uint32_t *)(page + 0x180), (uint32_t)v, __ATOMIC_RELEASE);
            else
                __atomic_store_n((uint64_t *)(page + 0x180), v, __ATOMIC_RELEASE);
        }
        core.join();
        EXPECT_EQ(bad_dma, 0u);
        EXPECT_EQ(torn, 0u) << "a position read in two halves";
        EXPECT_EQ(missing, 0u) << "a position seen before the record written ahead of it";
        EXPECT_EQ(last, rounds) << "the positions seen in time";
    }
    EXPECT_EQ(iommu_unmap(d, 0x100000, PAGE_SIZE), (size_t)PAGE_SIZE);
    iommu_detach_device(d, &dev);
    iommu_domain_free(d);
    kfree(mem);
    EXPECT_EQ(simtest::g_bugs.load(), 0);
}

// Two devices write one buffer at once, over the same range or over
// ranges that share half of it, while a third reads the shared part: every
// access that meets one in flight that writes the same memory waits for
// it, so the reader sees one writer's bytes, never a mix, and the buffer
// ends as one writer left it. (Accesses of different memory do not wait
// for each other.)
TEST_F(IommuTest, AccessesOfTheSameMemoryMoveWholeBesideEachOther)
{
    struct device dev = {};
    struct iommu_domain *d = iommu_domain_alloc(nullptr);
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(iommu_attach_device(d, &dev), 0);
    constexpr size_t kLen = 64 * 1024, kPages = 3 * kLen / PAGE_SIZE;
    auto *mem = (unsigned char *)kzalloc((kPages + 1) * PAGE_SIZE, GFP_KERNEL);
    auto *buf = (unsigned char *)PAGE_ALIGN((unsigned long)mem);
    constexpr unsigned long kIova = 0x1000000;
    ASSERT_EQ(iommu_map(d, kIova, virt_to_phys(buf), kPages * PAGE_SIZE, IOMMU_READ | IOMMU_WRITE), 0);
    const struct {
        const char *name;
        size_t second;  // where the second writer's range starts
    } rows[] = {{"same range", 0}, {"half shared", kLen / 2}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        memset(buf, 0, kPages * PAGE_SIZE);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        const unsigned rounds = 300;
        std::atomic<unsigned> faults{0};
        auto writer = [&](unsigned char v, size_t at) {
            std::vector<unsigned char> src(kLen, v);
            for (unsigned k = 0; k < rounds && std::chrono::steady_clock::now() < deadline; k++)
                if (sim_iommu_dma(d, kIova + at, src.data(), kLen, true))
                    faults++;
        };
        std::thread a(writer, 0xA5, 0), b(writer, 0x5A, row.second);
        // The part both writers cover: [second, kLen).
        size_t from = row.second, len = kLen - row.second;
        unsigned mixed = 0;
        std::vector<unsigned char> seen(len);
        for (unsigned k = 0; k < rounds && std::chrono::steady_clock::now() < deadline; k++) {
            if (sim_iommu_dma(d, kIova + from, seen.data(), len, false)) {
                faults++;
                continue;
            }
            for (size_t i = 1; i < len; i++)
                if (seen[i] != seen[0]) {
                    mixed++;
                    break;
                }
        }
        a.join();
        b.join();
        EXPECT_EQ(faults.load(), 0u);
        EXPECT_EQ(mixed, 0u) << "a read saw two writers' bytes";
        unsigned char last = buf[from];
        EXPECT_TRUE(last == 0xA5 || last == 0x5A);
        EXPECT_EQ(std::count(buf + from, buf + kLen, last), (long)len) << "the shared part ends as one writer left it";
    }
    EXPECT_EQ(iommu_unmap(d, kIova, kPages * PAGE_SIZE), kPages * PAGE_SIZE);
    iommu_detach_device(d, &dev);
    iommu_domain_free(d);
    kfree(mem);
    EXPECT_EQ(simtest::g_bugs.load(), 0);
}

TEST_F(IommuTest, SvaGivesOnePasidPerAddressSpace)
{
    struct device dev = {}, dev2 = {};
    sim_task_desc da, db;
    da.pid = 610;
    db.pid = 611;
    struct task_struct *a = sim_task_create(da), *b = sim_task_create(db);
    struct iommu_sva *h1 = iommu_sva_bind_device(&dev, a->mm, nullptr);
    struct iommu_sva *h2 = iommu_sva_bind_device(&dev2, a->mm, nullptr);
    struct iommu_sva *h3 = iommu_sva_bind_device(&dev, b->mm, nullptr);
    ASSERT_FALSE(IS_ERR(h1));
    ASSERT_FALSE(IS_ERR(h3));
    EXPECT_EQ(iommu_sva_get_pasid(h1), iommu_sva_get_pasid(h2));
    EXPECT_NE(iommu_sva_get_pasid(h1), iommu_sva_get_pasid(h3));
    sim_iommu_sva_fail_next(-EINTR);
    struct iommu_sva *bad = iommu_sva_bind_device(&dev, b->mm, nullptr);
    ASSERT_TRUE(IS_ERR(bad));
    EXPECT_EQ(PTR_ERR(bad), -EINTR);

    // The device reaches the process's memory at its user addresses.
    static unsigned char user[64];
    sim_set_current(a);
    sim_user_map(user, sizeof(user));
    sim_set_current(nullptr);
    unsigned char v = 0x42;
    EXPECT_EQ(sim_iommu_dma_pasid(iommu_sva_get_pasid(h1), (unsigned long)user + 3, &v, 1, true), 0);
    EXPECT_EQ(user[3], 0x42);
    EXPECT_EQ(sim_iommu_dma_pasid(iommu_sva_get_pasid(h3), (unsigned long)user + 3, &v, 1, false), -EFAULT)
        << "not mapped in the other process";
    u32 pasid = iommu_sva_get_pasid(h3);
    iommu_sva_unbind_device(h3);
    EXPECT_EQ(sim_iommu_dma_pasid(pasid, (unsigned long)user, &v, 1, false), -EFAULT) << "unbound";
    iommu_sva_unbind_device(h1);
    iommu_sva_unbind_device(h2);
    sim_task_destroy(a);
    sim_task_destroy(b);
}

// Two SMMUs, devices naming their stream ids, and one node left for a
// device that a driver places on a bus of its own.
const char kSmmuFixture[] = R"(
/smmu@a0000000
    compatible = "sim,smmu-v3"
    #iommu-cells = <1>
/smmu@a1000000
    compatible = "sim,smmu-v3"
    #iommu-cells = <1>
/engine0
    compatible = "test,engine"
    iommus = <&/smmu@a0000000 0x10>
/engine1
    compatible = "test,engine"
    iommus = <&/smmu@a0000000 0x11 &/smmu@a0000000 0x20>
    dma-coherent
/media/smmu0
    smmu_id = <3>
    iommus = <&/smmu@a1000000 0x5>
/not-an-iommu
    #iommu-cells = <1>
/two-iommus
    iommus = <&/smmu@a0000000 0x12 &/smmu@a1000000 0x21>
/orphan
    iommus = <&/not-an-iommu 0x1>
)";

TEST_F(IommuTest, FixtureSmmusServeThePlatformBusWithStreamIdsFromIommus)
{
    EXPECT_EQ(platform_bus_type.iommu_ops, nullptr) << "no SMMU yet";
    ASSERT_EQ(sim_of_load_string(kSmmuFixture), 0);
    const struct iommu_ops *ops = platform_bus_type.iommu_ops;
    ASSERT_NE(ops, nullptr);

    struct platform_device *e0 = of_find_device_by_node(of_find_node_by_path("/engine0"));
    struct platform_device *e1 = of_find_device_by_node(of_find_node_by_path("/engine1"));
    ASSERT_TRUE(e0 && e1);
    struct iommu_fwspec *f0 = dev_iommu_fwspec_get(&e0->dev), *f1 = dev_iommu_fwspec_get(&e1->dev);
    ASSERT_TRUE(f0 && f1);
    EXPECT_EQ(f0->num_ids, 1u);
    EXPECT_EQ(f0->ids[0], 0x10u);
    EXPECT_EQ(f1->num_ids, 2u) << "one id per reference";
    EXPECT_EQ(f1->ids[1], 0x20u);
    EXPECT_TRUE(e1->dev.dma_coherent);
    EXPECT_FALSE(e0->dev.dma_coherent);
    struct iommu_group *g0 = iommu_group_get(&e0->dev), *g1 = iommu_group_get(&e1->dev);
    ASSERT_TRUE(g0 && g1);
    EXPECT_NE(iommu_group_id(g0), iommu_group_id(g1));

    struct device_node *smmu = of_find_node_by_path("/smmu@a0000000");
    struct of_phandle_args args;
    ASSERT_EQ(of_parse_phandle_with_args(e1->dev.of_node, "iommus", "#iommu-cells", 0, &args), 0);
    EXPECT_EQ(args.np, smmu);
    EXPECT_EQ(of_find_node_by_phandle(smmu->phandle), smmu);
    EXPECT_EQ(of_parse_phandle_with_args(e1->dev.of_node, "iommus", "#iommu-cells", 2, &args), -ENOENT);

    // A domain of the platform bus: the engine reaches only what is mapped.
    struct iommu_domain *d = iommu_domain_alloc(&platform_bus_type);
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(iommu_attach_group(d, g0), 0);
    EXPECT_EQ(iommu_get_domain_for_dev(&e0->dev), d);
    struct iommu_domain *other = iommu_domain_alloc(&platform_bus_type);
    EXPECT_EQ(iommu_attach_group(other, g0), -EBUSY);
    auto *page = (unsigned char *)__get_free_pages(GFP_KERNEL | __GFP_ZERO, 0);
    ASSERT_EQ(iommu_map(d, 0x40000000, virt_to_phys(page), PAGE_SIZE, IOMMU_READ | IOMMU_WRITE), 0);
    unsigned char v = 0x5a;
    EXPECT_EQ(sim_smmu_dma("/smmu@a0000000", 0x10, 0, 0x40000004, &v, 1, true), 0);
    EXPECT_EQ(page[4], 0x5a);
    EXPECT_EQ(sim_smmu_dma("/smmu@a0000000", 0x10, 0, 0x40001000, &v, 1, true), -EFAULT) << "unmapped";
    EXPECT_EQ(sim_smmu_dma("/smmu@a1000000", 0x10, 0, 0x40000004, &v, 1, true), -EFAULT)
        << "stream 0x10 lives on the other SMMU";
    EXPECT_EQ(sim_smmu_dma("/smmu@a0000000", 0x11, 0, 0x40000004, &v, 1, false), -EFAULT)
        << "engine1 is in no domain";

    // SVA on a probed device must be enabled first; the substream id is
    // the bound PASID.
    sim_task_desc td;
    td.pid = 720;
    struct task_struct *t = sim_task_create(td);
    struct iommu_sva *h = iommu_sva_bind_device(&e0->dev, t->mm, nullptr);
    ASSERT_TRUE(IS_ERR(h));
    EXPECT_EQ(PTR_ERR(h), -ENODEV);
    ASSERT_EQ(iommu_dev_enable_feature(&e0->dev, IOMMU_DEV_FEAT_IOPF), 0);
    ASSERT_EQ(iommu_dev_enable_feature(&e0->dev, IOMMU_DEV_FEAT_SVA), 0);
    EXPECT_TRUE(iommu_dev_feature_enabled(&e0->dev, IOMMU_DEV_FEAT_SVA));
    EXPECT_TRUE(iommu_dev_feature_enabled(&e0->dev, IOMMU_DEV_FEAT_IOPF));
    EXPECT_EQ(iommu_dev_disable_feature(&e0->dev, IOMMU_DEV_FEAT_IOPF), -EBUSY) << "SVA needs its fault path";
    h = iommu_sva_bind_device(&e0->dev, t->mm, nullptr);
    ASSERT_FALSE(IS_ERR(h));
    u32 pasid = iommu_sva_get_pasid(h);
    static unsigned char user[32];
    sim_set_current(t);
    sim_user_map(user, sizeof(user));
    sim_set_current(nullptr);
    EXPECT_EQ(sim_smmu_dma("/smmu@a0000000", 0x10, pasid, (unsigned long)user + 1, &v, 1, true), 0);
    EXPECT_EQ(user[1], 0x5a);
    EXPECT_EQ(sim_smmu_dma("/smmu@a0000000", 0x11, pasid, (unsigned long)user + 1, &v, 1, true), -EFAULT)
        << "the PASID is not bound for engine1";
    EXPECT_EQ(iommu_dev_disable_feature(&e0->dev, IOMMU_DEV_FEAT_SVA), -EBUSY) << "still bound";
    iommu_sva_unbind_device(h);
    EXPECT_EQ(iommu_dev_disable_feature(&e0->dev, IOMMU_DEV_FEAT_SVA), 0);
    EXPECT_EQ(iommu_dev_disable_feature(&e0->dev, IOMMU_DEV_FEAT_IOPF), 0);
    EXPECT_FALSE(iommu_dev_feature_enabled(&e0->dev, IOMMU_DEV_FEAT_IOPF));
    sim_task_destroy(t);

    EXPECT_EQ(iommu_unmap(d, 0x40000000, PAGE_SIZE), (size_t)PAGE_SIZE);
    iommu_detach_group(d, g0);
    EXPECT_EQ(iommu_get_domain_for_dev(&e0->dev), nullptr);
    iommu_group_put(g0);
    iommu_group_put(g1);
    iommu_domain_free(d);
    iommu_domain_free(other);
    free_pages((unsigned long)page, 0);
    EXPECT_EQ(simtest::g_bugs.load(), 0);
}

// An access made in place: the host memory behind a mapped range that
// lies end to end, held as an access in flight until it is closed (a read
// of the same memory meanwhile waits and then sees the whole write); every
// range it cannot give so is refused without a fault, and the ordinary
// access then reports what it must.
TEST_F(IommuTest, InPlaceAccessesGiveMappedMemoryAndHoldTheBus)
{
    ASSERT_EQ(sim_of_load_string(kSmmuFixture), 0);
    struct platform_device *e0 = of_find_device_by_node(of_find_node_by_path("/engine0"));
    ASSERT_NE(e0, nullptr);
    struct iommu_group *g0 = iommu_group_get(&e0->dev);
    ASSERT_NE(g0, nullptr);
    struct iommu_domain *d = iommu_domain_alloc(&platform_bus_type);
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(iommu_attach_group(d, g0), 0);
    auto *pages = (unsigned char *)__get_free_pages(GFP_KERNEL | __GFP_ZERO, 2);  // four pages
    ASSERT_NE(pages, nullptr);
    // 0x40000000: two pages end to end; 0x40002000 and 0x40003000: the
    // fourth page, then the third (not end to end in host memory);
    // 0x40005000: read-only.
    const int rw = IOMMU_READ | IOMMU_WRITE;
    ASSERT_EQ(iommu_map(d, 0x40000000, virt_to_phys(pages), 2 * PAGE_SIZE, rw), 0);
    ASSERT_EQ(iommu_map(d, 0x40002000, virt_to_phys(pages + 3 * PAGE_SIZE), PAGE_SIZE, rw), 0);
    ASSERT_EQ(iommu_map(d, 0x40003000, virt_to_phys(pages + 2 * PAGE_SIZE), PAGE_SIZE, rw), 0);
    ASSERT_EQ(iommu_map(d, 0x40005000, virt_to_phys(pages + 2 * PAGE_SIZE), PAGE_SIZE, IOMMU_READ), 0);
    const char *smmu = "/smmu@a0000000";
    size_t faults = sim_iommu_faults().size();

    uint8_t *host = nullptr;
    void *a = sim_smmu_dma_open(smmu, 0x10, 0, 0x40000ff0, 0x20, true, &host);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(host, pages + 0xff0) << "across the two pages";
    std::atomic<bool> done{false};
    std::vector<unsigned char> seen(0x20);
    std::thread reader([&] {
        EXPECT_EQ(sim_smmu_dma(smmu, 0x10, 0, 0x40000ff0, seen.data(), seen.size(), false), 0);
        done = true;
    });
    memset(host, 0x77, 0x20);
    sim_smmu_dma_close(a);
    reader.join();
    EXPECT_TRUE(done.load());
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 0x77), 0x20) << "the read saw part of the write";

    const struct {
        const char *name;
        u32 sid;
        u64 addr;
        size_t len;
        bool write;
        int plain;  // what sim_smmu_dma makes of the same access
    } refused[] = {
        {"not end to end in host memory", 0x10, 0x40002ff0, 0x20, true, 0},
        {"running into an unmapped page", 0x10, 0x40003ff0, 0x20, true, -EFAULT},
        {"a write of a read-only page", 0x10, 0x40005000, 0x10, true, -EFAULT},
        {"a stream in no domain", 0x11, 0x40000000, 0x10, true, -EFAULT},
        {"an empty range", 0x10, 0x40000000, 0, true, 0},
    };
    for (const auto &r : refused) {
        SCOPED_TRACE(r.name);
        host = pages;
        EXPECT_EQ(sim_smmu_dma_open(smmu, r.sid, 0, r.addr, r.len, r.write, &host), nullptr);
        EXPECT_EQ(host, nullptr);
        EXPECT_EQ(sim_iommu_faults().size(), faults) << "a refused in-place access recorded a fault";
        std::vector<unsigned char> b(r.len, 1);
        EXPECT_EQ(sim_smmu_dma(smmu, r.sid, 0, r.addr, b.data(), b.size(), r.write), r.plain);
        faults = sim_iommu_faults().size();
    }
    host = nullptr;
    a = sim_smmu_dma_open(smmu, 0x10, 0, 0x40005000, 0x10, false, &host);
    EXPECT_EQ(host, pages + 2 * PAGE_SIZE) << "a read of the read-only page";
    sim_smmu_dma_close(a);

    for (u64 iova : {0x40000000ull, 0x40002000ull, 0x40003000ull, 0x40005000ull})
        iommu_unmap(d, iova, iova == 0x40000000 ? 2 * PAGE_SIZE : PAGE_SIZE);
    iommu_detach_group(d, g0);
    iommu_group_put(g0);
    iommu_domain_free(d);
    free_pages((unsigned long)pages, 2);
    EXPECT_EQ(simtest::g_bugs.load(), 0);
}

// What a driver does with the SMMU of its own devices: a bus of its own
// given the platform bus's operations, a device on it configured from a
// node, grouped, attached and unregistered again.
TEST_F(IommuTest, ADriversOwnBusTakesThePlatformOperations)
{
    ASSERT_EQ(sim_of_load_string(kSmmuFixture), 0);
    static struct bus_type bus = {"test-smmu-bus", nullptr, nullptr};
    EXPECT_EQ(iommu_domain_alloc(&bus), nullptr) << "a bus without IOMMU operations";
    ASSERT_EQ(bus_register(&bus), 0);
    EXPECT_EQ(bus_register(&bus), -EEXIST);
    ASSERT_EQ(bus_set_iommu(&bus, platform_bus_type.iommu_ops), 0);
    EXPECT_EQ(bus_set_iommu(&bus, platform_bus_type.iommu_ops), -EBUSY);

    struct device dev = {};
    dev.bus = &bus;
    dev.of_node = of_find_node_by_path("/media/smmu0");
    dev_set_name(&dev, "dvpp_smmu0");
    ASSERT_EQ(device_register(&dev), 0);
    EXPECT_EQ(iommu_group_get(&dev), nullptr) << "no stream ids before DMA configuration";
    ASSERT_EQ(of_dma_configure(&dev, dev.of_node, true), 0);
    struct iommu_fwspec *fw = dev_iommu_fwspec_get(&dev);
    ASSERT_NE(fw, nullptr);
    EXPECT_EQ(fw->ids[0], 5u);
    struct iommu_group *grp = iommu_group_get(&dev);
    ASSERT_NE(grp, nullptr);
    struct iommu_domain *d = iommu_domain_alloc(&bus);
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(iommu_attach_group(d, grp), 0);
    auto *page = (unsigned char *)__get_free_pages(GFP_KERNEL | __GFP_ZERO, 0);
    ASSERT_EQ(iommu_map(d, 0x1000, virt_to_phys(page), PAGE_SIZE, IOMMU_READ), 0);
    unsigned char v = 0;
    page[0] = 9;
    EXPECT_EQ(sim_smmu_dma("/smmu@a1000000", 5, 0, 0x1000, &v, 1, false), 0);
    EXPECT_EQ(v, 9);
    EXPECT_EQ(sim_smmu_dma("/smmu@a1000000", 5, 0, 0x1000, &v, 1, true), -EFAULT) << "read-only";
    iommu_detach_group(d, grp);
    iommu_group_put(grp);
    iommu_domain_free(d);
    device_unregister(&dev);
    EXPECT_EQ(dev_iommu_fwspec_get(&dev), nullptr);
    EXPECT_EQ(sim_smmu_dma("/smmu@a1000000", 5, 0, 0x1000, &v, 1, false), -EFAULT) << "the stream left";
    bus_unregister(&bus);

    // A reference to a node that is no IOMMU configures nothing.
    struct device bad = {};
    EXPECT_EQ(of_dma_configure(&bad, of_find_node_by_path("/orphan"), true), -ENODEV);
    EXPECT_EQ(dev_iommu_fwspec_get(&bad), nullptr);
    EXPECT_EQ(of_dma_configure(&bad, of_find_node_by_path("/two-iommus"), true), -EINVAL)
        << "a device behind two IOMMUs";
    EXPECT_EQ(dev_iommu_fwspec_get(&bad), nullptr);
    free_pages((unsigned long)page, 0);
    EXPECT_EQ(simtest::g_bugs.load(), 0);
}

}  // namespace
