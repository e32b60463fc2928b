// IOMMU domains, groups, SVA binds and device accesses through them.
#include <gtest/gtest.h>

#include <cstring>

#include "kernel_fixture.h"
#include <linux/err.h>
#include <linux/iommu.h>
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
    EXPECT_EQ(sim_iommu_faults().size(), 3u);

    EXPECT_EQ(iommu_unmap(d, 0x200000, PAGE_SIZE), (size_t)PAGE_SIZE);
    EXPECT_EQ(sim_iommu_dma(d, 0x200000, buf, 4, false), -EFAULT);
    EXPECT_EQ(iommu_map(d, 0x1FF000, prw, 2 * PAGE_SIZE, IOMMU_READ), 0) << "free again";

    struct iommu_group *g1 = iommu_group_get(&dev_a), *g2 = iommu_group_get(&dev_a), *g3 = iommu_group_get(&dev_b);
    EXPECT_EQ(iommu_group_id(g1), iommu_group_id(g2));
    EXPECT_NE(iommu_group_id(g1), iommu_group_id(g3));
    iommu_group_put(g1);
    iommu_group_put(g2);
    iommu_group_put(g3);

    iommu_detach_device(d, &dev_a);
    iommu_domain_free(d);
    iommu_domain_free(other);
    kfree(ro);
    kfree(rw);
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

}  // namespace
