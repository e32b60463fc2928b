// Test memory at fixed user addresses: the mapping holds a reference on
// each page's descriptor and gives it back however it goes (unmapped,
// unmapped in part, torn down with its process), so a process that dies
// with such memory mapped leaves nothing behind.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include <sim/kernel.h>
#include <sim/user_fixed.h>
#include <linux/iommu.h>
#include <linux/mm.h>
#include <linux/sched.h>

namespace {

constexpr unsigned long kVa = 0x7f2000000000UL;

class UserFixed : public ::testing::Test {
protected:
    void SetUp() override { sim_reset(); }
    void TearDown() override { sim_reset(); }
    static struct task_struct *process(const char *comm)
    {
        sim_task_desc d;
        d.comm = comm;
        struct task_struct *t = sim_task_create(d);
        sim_set_current(t);
        return t;
    }
    // References on the descriptor of the page at `mem` held elsewhere
    // than by a mapping made here to look at it: -1 when it cannot be
    // looked at.
    static int held_refs(void *mem)
    {
        struct task_struct *t = process("looker");
        int n = -1;
        struct page *pg = nullptr;
        if (sim_user_map_fixed(kVa, mem, PAGE_SIZE) == 0) {
            if (get_user_pages_fast(kVa, 1, 0, &pg) == 1) {
                n = page_count(pg) - 2;  // this mapping's and the look's
                put_page(pg);
            }
            sim_user_unmap_fixed(kVa);
        }
        sim_task_destroy(t);
        return n;
    }
};

TEST_F(UserFixed, PageReferencesGoWithTheMappingHoweverItGoes)
{
    struct end_case {
        const char *what;
        std::function<void()> end;  // in the mapping process, before it dies
    } cases[] = {
        {"unmapped", [] { EXPECT_EQ(sim_user_unmap_fixed(kVa), 0); }},
        {"the process dies with it mapped", [] {}},
        {"its second page unmapped, the process dies with the first",
         [] { EXPECT_EQ(sim_munmap((void *)(kVa + PAGE_SIZE), PAGE_SIZE), 0); }},
    };
    for (const end_case &k : cases) {
        SCOPED_TRACE(k.what);
        void *mem = aligned_alloc(PAGE_SIZE, 2 * PAGE_SIZE);
        ASSERT_NE(mem, nullptr);
        struct task_struct *t = process("mapper");
        ASSERT_EQ(sim_user_map_fixed(kVa, mem, 2 * PAGE_SIZE), 0);
        struct page *pg = nullptr;
        ASSERT_EQ(get_user_pages_fast(kVa + PAGE_SIZE, 1, 0, &pg), 1);
        EXPECT_EQ(page_count(pg), 2) << "the mapping's reference and the look's";
        put_page(pg);
        k.end();
        sim_task_destroy(t);
        EXPECT_EQ(held_refs(mem), 0) << "first page";
        EXPECT_EQ(held_refs((char *)mem + PAGE_SIZE), 0) << "second page";
        free(mem);
    }
}

// A device reaching a long fixed mapping through the process's PASID (the
// pages of a picture buffer): a range over hundreds of pages moves whole,
// from any page to any other; one that meets a page unmapped in between
// or, writing, a read-only page moves nothing; the user copies see the
// same bytes.
TEST_F(UserFixed, DeviceAccessesOverManyPagesMoveWholeRangesOrNothing)
{
    constexpr size_t kPages = 200, kHole = 131;
    const unsigned long va = kVa + 5 * PAGE_SIZE, ro_va = va + (kPages + 1) * PAGE_SIZE;
    auto *mem = (unsigned char *)aligned_alloc(PAGE_SIZE, kPages * PAGE_SIZE);
    auto *ro = (unsigned char *)aligned_alloc(PAGE_SIZE, 3 * PAGE_SIZE);
    ASSERT_NE(mem, nullptr);
    ASSERT_NE(ro, nullptr);
    for (size_t i = 0; i < kPages * PAGE_SIZE; i++)
        mem[i] = (unsigned char)(i * 13 + 5);
    memset(ro, 0x5A, 3 * PAGE_SIZE);
    struct task_struct *t = process("device user");
    ASSERT_EQ(sim_user_map_fixed(va, mem, kPages * PAGE_SIZE), 0);
    ASSERT_EQ(sim_user_map_fixed(ro_va, ro, 3 * PAGE_SIZE, false), 0);
    struct device dev = {};
    struct iommu_sva *h = iommu_sva_bind_device(&dev, t->mm, nullptr);
    ASSERT_FALSE(IS_ERR(h));
    u32 pasid = iommu_sva_get_pasid(h);

    struct dma_case {
        const char *what;
        unsigned long at;  // user address of the access
        size_t len;
        bool write;
        bool hole;  // page kHole of the mapping is unmapped from this case on
        int result;
    };
    const dma_case cases[] = {
        {"the whole mapping, written", va, kPages * PAGE_SIZE, true, false, 0},
        {"from inside a page to inside another, written", va + 70, (kPages - 3) * PAGE_SIZE + 9, true, false, 0},
        {"most of it, read", va + 4000, (kPages - 2) * PAGE_SIZE, false, false, 0},
        {"past its end", va + 100, kPages * PAGE_SIZE, false, false, -EFAULT},
        {"read-only, written", ro_va + 10, 2 * PAGE_SIZE, true, false, -EFAULT},
        {"read-only, read", ro_va + 10, 2 * PAGE_SIZE, false, false, 0},
        {"up to a page unmapped in between, written", va, kHole * PAGE_SIZE, true, true, 0},
        {"over a page unmapped in between, written", va + 300, kHole * PAGE_SIZE, true, true, -EFAULT},
        {"over a page unmapped in between, read", va + 300, kHole * PAGE_SIZE, false, true, -EFAULT},
        {"after a page unmapped in between, read", va + (kHole + 1) * PAGE_SIZE, 40 * PAGE_SIZE, false, true, 0},
    };
    unsigned round = 0;
    bool holed = false;
    for (const dma_case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.hole && !holed) {
            ASSERT_EQ(sim_munmap((void *)(va + kHole * PAGE_SIZE), PAGE_SIZE), 0);
            holed = true;
        }
        bool in_ro = c.at >= ro_va;
        unsigned char *host = in_ro ? ro + (c.at - ro_va) : mem + (c.at - va);
        size_t span = in_ro ? 3 * PAGE_SIZE : kPages * PAGE_SIZE;
        unsigned char *base = in_ro ? ro : mem;
        std::vector<unsigned char> before(base, base + span), buf(c.len);
        round++;
        for (size_t i = 0; i < c.len; i++)
            buf[i] = (unsigned char)(i * 7 + round);
        EXPECT_EQ(c.result, sim_iommu_dma_pasid(pasid, c.at, buf.data(), c.len, c.write));
        std::vector<unsigned char> want = before;
        if (c.result == 0 && c.write)
            memcpy(want.data() + (host - base), buf.data(), c.len);
        EXPECT_TRUE(memcmp(base, want.data(), span) == 0) << "the memory holds what the access left, and nothing else";
        if (c.result == 0 && !c.write) {
            EXPECT_EQ(memcmp(buf.data(), host, c.len), 0) << "read what the memory holds";
            std::vector<unsigned char> copy(c.len);
            EXPECT_EQ(sim_user_read((void *)c.at, copy.data(), c.len), c.len);
            EXPECT_TRUE(copy == buf) << "the user copy reads the same";
        }
    }
    iommu_sva_unbind_device(h);
    sim_task_destroy(t);
    free(mem);
    free(ro);
}

}  // namespace
