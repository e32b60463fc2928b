// follow_pfn over what remap_pfn_range installed, and empty user areas.
#include <gtest/gtest.h>

#include <cstdlib>

#include <sim/kernel.h>
#include <sim/user_area.h>
#include <sim/user_fixed.h>
#include <linux/gfp.h>
#include <linux/hugetlb_inline.h>
#include <linux/mm.h>
#include <linux/mm_follow.h>
#include <linux/mmap_lock.h>
#include <linux/sched.h>

namespace {

// Each test starts and ends with a simulator reset, so no reservation or mapping carries over. The
// test reserves a fixed range, remaps two frames into its middle, looks up addresses around them,
// then reuses the address for a huge page area.
class MmFollow : public ::testing::Test {
protected:
    void SetUp() override { sim_reset(); }
    void TearDown() override { sim_reset(); }
};

TEST_F(MmFollow, FramesOfARemappedAreaAndNothingElse)
{
    const unsigned long va = 0x7f1000000000UL;
    ASSERT_EQ(0, sim_user_reserve_fixed(va, 4 * PAGE_SIZE));
    EXPECT_EQ(-EEXIST, sim_user_reserve_fixed(va + PAGE_SIZE, PAGE_SIZE));
    // Order 1 gives two physically contiguous pages, so a single remap can cover both.
    void *mem = (void *)__get_free_pages(GFP_KERNEL, 1);
    ASSERT_NE(nullptr, mem);
    struct mm_struct *mm = current->mm;
    mmap_write_lock(mm);
    struct vm_area_struct *vma = find_vma(mm, va);
    ASSERT_NE(nullptr, vma);
    unsigned long pfn = 0;
    EXPECT_EQ(-EINVAL, follow_pfn(vma, va, &pfn)) << "an area without frames";
    EXPECT_FALSE(is_vm_hugetlb_page(vma));
    unsigned long first = (unsigned long)(virt_to_phys(mem) >> PAGE_SHIFT);
    // Only the second and third of the four pages get frames, which leaves an empty page on either
    // side.
    ASSERT_EQ(0, remap_pfn_range(vma, va + PAGE_SIZE, first, 2 * PAGE_SIZE, vma->vm_page_prot));
    struct Case {
        unsigned long addr;
        int want;
        unsigned long pfn;
    } cases[] = {
        {va, -EINVAL, 0},
        {va + PAGE_SIZE, 0, first},
        {va + 2 * PAGE_SIZE + 100, 0, first + 1},
        {va + 3 * PAGE_SIZE, -EINVAL, 0},
        {va + 4 * PAGE_SIZE, -EINVAL, 0},  // past the area
    };
    // An offset within a page is dropped: va + 2 * PAGE_SIZE + 100 lies in the second remapped
    // page, hence first + 1.
    for (const auto &c : cases) {
        // Cleared each round, so a failed lookup must leave the output untouched to match the
        // expected 0.
        pfn = 0;
        EXPECT_EQ(c.want, follow_pfn(vma, c.addr, &pfn)) << std::hex << c.addr;
        EXPECT_EQ(c.pfn, pfn) << std::hex << c.addr;
    }
    mmap_write_unlock(mm);
    // The area goes before its pages are freed, so no mapping outlives the frames.
    EXPECT_EQ(0, sim_user_unmap_fixed(va));
    free_pages((unsigned long)mem, 1);

    ASSERT_EQ(0, sim_user_reserve_fixed(va, PAGE_SIZE, true, true));
    mmap_read_lock(mm);
    EXPECT_TRUE(is_vm_hugetlb_page(find_vma(mm, va)));
    mmap_read_unlock(mm);
    EXPECT_EQ(0, sim_user_unmap_fixed(va));
    // The range is free again by now, so the refusal comes from the unaligned start.
    EXPECT_EQ(-EINVAL, sim_user_reserve_fixed(va + 1, PAGE_SIZE));
}

}  // namespace
