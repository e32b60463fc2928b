// Driver buffers in user space: a coherent DMA buffer through
// dma_mmap_coherent and a vmalloc_user area through remap_vmalloc_range,
// shared with the kernel both ways, from a page offset, refused past the
// buffer's end or for memory not meant for user space, read-only when the
// mapping is, and gone on munmap and on the process's exit.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <sim/kernel.h>

#include <linux/mm.h>

#include "kernel_fixture.h"
#include "simtest_usermap.h"

namespace {

constexpr const char *kNode = "/dev/simtest_usermap";

class UserMapTest : public simtest::KernelTest {
protected:
    void SetUp() override
    {
        KernelTest::SetUp();
        sim_task_desc d;
        d.comm = "mapper";
        task_ = sim_task_create(d);
        sim_set_current(task_);
        ASSERT_EQ(0, sim_module_load("simtest_usermap"));
        file_ = sim_open(kNode, O_RDWR);
        ASSERT_NE(nullptr, file_);
    }
    void TearDown() override
    {
        if (task_) {
            sim_set_current(task_);
            if (file_)
                sim_close(file_);
            sim_set_current(nullptr);
            sim_task_destroy(task_);
        }
        sim_set_current(nullptr);
        KernelTest::TearDown();
    }
    u8 *kernel(unsigned long region) { return region == SIMTEST_UMAP_COHERENT ? SIM_EXPORT(simtest_usermap_coherent)() : SIM_EXPORT(simtest_usermap_vuser)(); }
    static u8 first_byte(unsigned long region, unsigned page)
    {
        return (u8)((region == SIMTEST_UMAP_COHERENT ? 0xC0 : 0x70) + page);
    }
    struct task_struct *task_ = nullptr;
    struct file *file_ = nullptr;
};

TEST_F(UserMapTest, BuffersAreSharedWithTheKernelFromTheirOffset)
{
    for (unsigned long region : {SIMTEST_UMAP_COHERENT, SIMTEST_UMAP_VUSER}) {
        SCOPED_TRACE(region);
        int err = 0;
        u8 *u = (u8 *)sim_mmap_user(file_, 2 * PAGE_SIZE, region + 1, SIM_PROT_READ | SIM_PROT_WRITE, &err);
        ASSERT_NE(nullptr, u) << err;
        u8 got[2] = {};
        ASSERT_EQ(1u, sim_user_read(u, &got[0], 1));
        ASSERT_EQ(1u, sim_user_read(u + PAGE_SIZE + 7, &got[1], 1));
        EXPECT_EQ(first_byte(region, 1), got[0]) << "the buffer's page 1";
        EXPECT_EQ(first_byte(region, 2), got[1]);
        const char msg[] = "from the process";
        ASSERT_EQ(sizeof(msg), sim_user_write(u + 100, msg, sizeof(msg)));
        EXPECT_EQ(0, memcmp(kernel(region) + PAGE_SIZE + 100, msg, sizeof(msg))) << "seen by the kernel";
        kernel(region)[2 * PAGE_SIZE + 5] = 0x5A;
        ASSERT_EQ(1u, sim_user_read(u + PAGE_SIZE + 5, &got[0], 1));
        EXPECT_EQ(0x5A, got[0]) << "the kernel's write seen by the process";
        struct vm_area_struct *vma = find_vma(task_->mm, (unsigned long)u);
        ASSERT_NE(nullptr, vma);
        EXPECT_TRUE(vma->vm_flags & VM_DONTEXPAND);
        // munmap takes the pages away; the kernel's buffer stays.
        EXPECT_EQ(0, sim_munmap(u, 2 * PAGE_SIZE));
        EXPECT_EQ(0u, sim_user_read(u, got, 1));
        EXPECT_EQ(0, memcmp(kernel(region) + PAGE_SIZE + 100, msg, sizeof(msg)));
    }
}

TEST_F(UserMapTest, RefusedMappings)
{
    struct Case {
        const char *what;
        size_t len;
        unsigned long pgoff;
        int err;
    } cases[] = {
        {"coherent past the end", 2 * PAGE_SIZE, SIMTEST_UMAP_COHERENT + 3, -ENXIO},
        {"coherent offset beyond", PAGE_SIZE, SIMTEST_UMAP_COHERENT + 4, -ENXIO},
        {"coherent larger than the buffer", 5 * PAGE_SIZE, SIMTEST_UMAP_COHERENT, -ENXIO},
        {"vmalloc_user past the end", 2 * PAGE_SIZE, SIMTEST_UMAP_VUSER + 3, -EINVAL},
        {"vmalloc_user larger than the area", 5 * PAGE_SIZE, SIMTEST_UMAP_VUSER, -EINVAL},
        {"plain vmalloc", PAGE_SIZE, SIMTEST_UMAP_VPLAIN, -EINVAL},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        int err = 0;
        EXPECT_EQ(nullptr, sim_mmap_user(file_, c.len, c.pgoff, SIM_PROT_READ | SIM_PROT_WRITE, &err));
        EXPECT_EQ(c.err, err);
    }
    // The last pages exactly are fine, and nothing the refusals did stays.
    int err = 0;
    u8 *u = (u8 *)sim_mmap_user(file_, PAGE_SIZE, SIMTEST_UMAP_VUSER + 3, SIM_PROT_READ | SIM_PROT_WRITE, &err);
    ASSERT_NE(nullptr, u) << err;
    u8 b = 0;
    ASSERT_EQ(1u, sim_user_read(u, &b, 1));
    EXPECT_EQ(first_byte(SIMTEST_UMAP_VUSER, 3), b);
    EXPECT_EQ(0, sim_munmap(u, PAGE_SIZE));
}

// A read-only mapping is read-only for the process's writes (and for an
// engine working through the process's address space).
TEST_F(UserMapTest, ReadOnlyMappingsRefuseWrites)
{
    for (unsigned long region : {SIMTEST_UMAP_COHERENT, SIMTEST_UMAP_VUSER}) {
        SCOPED_TRACE(region);
        int err = 0;
        u8 *u = (u8 *)sim_mmap_user(file_, PAGE_SIZE, region, SIM_PROT_READ, &err);
        ASSERT_NE(nullptr, u) << err;
        u8 b = 0;
        EXPECT_EQ(1u, sim_user_read(u, &b, 1));
        EXPECT_EQ(first_byte(region, 0), b);
        EXPECT_EQ(0u, sim_user_write(u, &b, 1));
        EXPECT_EQ(0, sim_munmap(u, PAGE_SIZE));
    }
}

// The process's exit takes its mappings with it; the module unloads with
// nothing left mapped.
TEST_F(UserMapTest, ExitTearsTheMappingsDown)
{
    int err = 0;
    u8 *a = (u8 *)sim_mmap_user(file_, 4 * PAGE_SIZE, SIMTEST_UMAP_COHERENT, SIM_PROT_READ | SIM_PROT_WRITE, &err);
    ASSERT_NE(nullptr, a) << err;
    u8 *b = (u8 *)sim_mmap_user(file_, 4 * PAGE_SIZE, SIMTEST_UMAP_VUSER, SIM_PROT_READ | SIM_PROT_WRITE, &err);
    ASSERT_NE(nullptr, b) << err;
    sim_close(file_);
    file_ = nullptr;
    sim_set_current(nullptr);
    sim_task_destroy(task_);
    task_ = nullptr;
    EXPECT_EQ(0, sim_module_unload("simtest_usermap"));
}

}  // namespace
