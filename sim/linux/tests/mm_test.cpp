// Per-process address spaces: mm lifetimes, a driver's mappings of device
// memory and of its own pages into user processes (at mmap and from fault
// handlers), user copies and get_user_pages through those mappings, and
// the teardown on munmap and on process exit.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <hw/regbank.h>
#include <sim/kernel.h>

#include <linux/completion.h>
#include <linux/kthread.h>
#include <linux/compat.h>
#include <linux/err.h>
#include <linux/hugetlb.h>
#include <linux/iommu.h>
#include <linux/mm.h>
#include <linux/numa.h>
#include <linux/sched/mm.h>
#include <linux/share_pool.h>
#include <linux/vmalloc.h>
#include <linux/uaccess.h>

#include "kernel_fixture.h"
#include "simtest_mmap.h"

namespace {

constexpr const char *kNode = "/dev/simtest_map";
constexpr u64 kBar = 0xa8000000;

int param(const char *name) { return std::stoi(sim_module_param("simtest_mmap", name)); }

struct process {
    struct task_struct *task;
    explicit process(const char *comm)
    {
        sim_task_desc d;
        d.comm = comm;
        task = sim_task_create(d);
    }
    ~process() { exit(); }
    void enter() { sim_set_current(task); }
    void exit()
    {
        if (task) {
            sim_set_current(nullptr);
            sim_task_destroy(task);
            task = nullptr;
        }
    }
};

class MmTest : public simtest::KernelTest {
protected:
    void SetUp() override
    {
        KernelTest::SetUp();
        bank_ = hw_regbank_create("simtest_map_bar", kBar, SIMTEST_MAP_NPAGES * PAGE_SIZE);
        ASSERT_NE(nullptr, bank_);
        ASSERT_EQ(0, sim_module_load("simtest_mmap", ("bar_phys=" + std::to_string(kBar)).c_str()));
    }
    void TearDown() override
    {
        sim_set_current(nullptr);
        KernelTest::TearDown();
    }
    struct hw_regbank *bank_ = nullptr;
};

// ---- lifetimes ---------------------------------------------------------------
TEST_F(MmTest, ProcessesOwnAnAddressSpaceAndKernelThreadsNone)
{
    process a("a"), b("b");
    sim_task_desc td;
    td.pid = a.task->pid + 100;
    td.tgid = a.task->tgid;
    struct task_struct *thread_of_a = sim_task_create(td);
    ASSERT_NE(nullptr, a.task->mm);
    ASSERT_NE(nullptr, b.task->mm);
    EXPECT_NE(a.task->mm, b.task->mm);
    EXPECT_EQ(a.task->mm, thread_of_a->mm);  // one process, one mm
    EXPECT_EQ(a.task->mm, a.task->active_mm);
    EXPECT_EQ(2, atomic_read(&a.task->mm->mm_users));

    // A kernel thread has no mm of its own and borrows one with kthread_use_mm.
    struct state {
        struct mm_struct *mm, *seen_mm, *seen_active, *used;
        const char *ubuf;
        char buf[4];
        unsigned long left;
        struct completion done;
    } st = {};
    st.mm = get_task_mm(a.task);
    ASSERT_EQ(a.task->mm, st.mm);
    init_completion(&st.done);
    char user_buf[4] = {'k', 't', 'h', 'r'};
    a.enter();
    sim_user_map(user_buf, sizeof(user_buf));
    sim_set_current(nullptr);
    st.ubuf = user_buf;
    struct task_struct *k = kthread_run(
        [](void *p) -> int {
            auto *s = (state *)p;
            s->seen_mm = current->mm;
            s->seen_active = current->active_mm;
            kthread_use_mm(s->mm);
            s->used = current->mm;
            s->left = copy_from_user(s->buf, s->ubuf, sizeof(s->buf));
            complete(&s->done);
            while (!kthread_should_stop())
                schedule_timeout_interruptible(1);
            kthread_unuse_mm(s->mm);
            return 0;
        },
        &st, "mm_user");
    ASSERT_FALSE(IS_ERR(k));
    wait_for_completion(&st.done);
    EXPECT_EQ(nullptr, st.seen_mm);
    EXPECT_EQ(&init_mm, st.seen_active);
    EXPECT_EQ(st.mm, st.used);
    EXPECT_EQ(0UL, st.left);  // user copies act on the borrowed address space
    EXPECT_EQ(0, memcmp(st.buf, "kthr", 4));
    kthread_stop(k);
    mmput(st.mm);

    // The mm outlives the thread that leaves; the address space goes with
    // its last user.
    struct mm_struct *mm = a.task->mm;
    mmgrab(mm);
    sim_task_destroy(thread_of_a);
    EXPECT_EQ(1, atomic_read(&mm->mm_users));
    a.exit();
    EXPECT_EQ(0, atomic_read(&mm->mm_users));
    EXPECT_EQ(nullptr, mm->mmap);
    mmdrop(mm);
}

TEST_F(MmTest, UserRangesBelongToTheirProcess)
{
    process a("a"), b("b");
    char buf[8] = "abcdefg";
    char out[8] = {};
    a.enter();
    sim_user_map(buf, sizeof(buf));
    EXPECT_EQ(0UL, copy_from_user(out, buf, sizeof(out)));
    EXPECT_STREQ("abcdefg", out);
    b.enter();
    EXPECT_EQ(sizeof(out), copy_from_user(out, buf, sizeof(out)));  // not b's memory
    EXPECT_EQ(sizeof(out), copy_to_user(buf, "zzzzzzz", sizeof(out)));
    EXPECT_STREQ("abcdefg", buf);
}

// ---- mappings ----------------------------------------------------------------
// Device memory mapped with a fault handler into two processes: both see
// the same device, each through its own page table, and faults fill only
// the pages touched.
TEST_F(MmTest, DeviceMemoryMapsIntoTwoProcessesAndGoesOnMunmap)
{
    process a("a"), b("b"), c("c");
    a.enter();
    struct file *fa = sim_open(kNode, O_RDWR);
    ASSERT_NE(nullptr, fa);
    int err = 0;
    void *ua = sim_mmap_user(fa, 2 * PAGE_SIZE, SIMTEST_MAP_DEV, SIM_PROT_READ | SIM_PROT_WRITE, &err);
    ASSERT_NE(nullptr, ua) << err;
    EXPECT_EQ(0, param("faults"));  // nothing mapped until touched
    const u32 word = 0x11223344;
    ASSERT_EQ(sizeof(word), sim_user_write((char *)ua + PAGE_SIZE + 8, &word, sizeof(word)));
    EXPECT_EQ(word, hw_regbank_peek32(bank_, PAGE_SIZE + 8));  // reached the device
    EXPECT_EQ(1, param("faults"));
    struct vm_area_struct *vma = find_vma(a.task->mm, (unsigned long)ua + 10);
    ASSERT_NE(nullptr, vma);
    EXPECT_EQ((unsigned long)ua, vma->vm_start);
    EXPECT_TRUE(vma->vm_flags & VM_PFNMAP);
    EXPECT_EQ(fa, vma->vm_file);

    b.enter();
    struct file *fb = sim_open(kNode, O_RDWR);
    ASSERT_NE(nullptr, fb);
    void *ub = sim_mmap_user(fb, 2 * PAGE_SIZE, SIMTEST_MAP_DEV);
    ASSERT_NE(nullptr, ub);
    hw_regbank_poke32(bank_, 0, 0xCAFEF00D);
    u32 got[2] = {};
    ASSERT_EQ(sizeof(u32), sim_user_read(ub, &got[0], sizeof(u32)));
    ASSERT_EQ(sizeof(u32), sim_user_read((char *)ub + PAGE_SIZE + 8, &got[1], sizeof(u32)));
    EXPECT_EQ(0xCAFEF00Du, got[0]);
    EXPECT_EQ(word, got[1]);  // what a wrote
    EXPECT_EQ(3, param("faults"));
    EXPECT_EQ(2, param("vmas_open"));

    // A process without the mapping reaches nothing at that address.
    c.enter();
    EXPECT_EQ(0u, sim_user_read(ub, got, sizeof(u32)));

    // Closing the file keeps the mapping; munmap closes the VMA and then
    // the driver's release runs.
    a.enter();
    EXPECT_EQ(0, sim_close(fa));
    EXPECT_EQ(0, param("releases"));
    ASSERT_EQ(sizeof(u32), sim_user_read(ua, got, sizeof(u32)));
    EXPECT_EQ(0, sim_munmap(ua, 2 * PAGE_SIZE));
    EXPECT_EQ(1, param("vmas_open"));
    EXPECT_EQ(1, param("releases"));
    EXPECT_EQ(0u, sim_user_read(ua, got, sizeof(u32)));
    EXPECT_EQ(nullptr, find_vma(a.task->mm, 0));

    // b's exit tears its mapping down and closes the file it still holds.
    b.enter();
    (void)fb;
    b.exit();
    EXPECT_EQ(0, param("vmas_open"));
    EXPECT_EQ(1, param("releases"));  // b's file stays open (it is the test's)
    sim_close(fb);
    EXPECT_EQ(2, param("releases"));
}

// The driver's own pages, mapped three ways: each shows the same bytes,
// user copies in both directions go through it, and a partial munmap
// splits the VMA (the split part is opened as the kernel does).
TEST_F(MmTest, DriverPagesMapAtMmapOrOnFault)
{
    process a("a");
    a.enter();
    struct file *f = sim_open(kNode, O_RDWR);
    ASSERT_NE(nullptr, f);
    const unsigned long regions[] = {SIMTEST_MAP_PAGES, SIMTEST_MAP_INSERT, SIMTEST_MAP_REMAP};
    for (unsigned long region : regions) {
        SCOPED_TRACE(region);
        void *u = sim_mmap_user(f, 3 * PAGE_SIZE, region + 1);
        ASSERT_NE(nullptr, u);
        char c[2] = {};
        ASSERT_EQ(1u, sim_user_read(u, &c[0], 1));
        ASSERT_EQ(1u, sim_user_read((char *)u + 2 * PAGE_SIZE, &c[1], 1));
        EXPECT_EQ('b', c[0]);  // pgoff 1: the second page
        EXPECT_EQ('d', c[1]);

        // read(2) into the mapping and write(2) from it: the driver's user
        // copies walk the process's page table.
        char msg[] = "through the map";
        ASSERT_EQ((ssize_t)sizeof(msg), sim_write(f, msg, sizeof(msg)));
        sim_lseek(f, 0, SEEK_SET);
        ASSERT_EQ((ssize_t)sizeof(msg), sim_read_user(f, (char *)u + 100, sizeof(msg)));
        char back[sizeof(msg)] = {};
        ASSERT_EQ(sizeof(back), sim_user_read((char *)u + 100, back, sizeof(back)));
        EXPECT_STREQ(msg, back);
        sim_lseek(f, 0, SEEK_SET);
        ASSERT_EQ((ssize_t)sizeof(msg), sim_write_user(f, (char *)u + 100, sizeof(msg)));

        // A copy running past the mapping's end stops there (a guard page
        // follows every mapping).
        EXPECT_EQ(10, sim_read_user(f, (char *)u + 3 * PAGE_SIZE - 10, 16));

        int before = param("vmas_open");
        EXPECT_EQ(0, sim_munmap((char *)u + PAGE_SIZE, PAGE_SIZE));  // the middle
        EXPECT_EQ(before + 1, param("vmas_open"));
        EXPECT_EQ(0u, sim_user_read((char *)u + PAGE_SIZE, c, 1));
        ASSERT_EQ(1u, sim_user_read((char *)u + 2 * PAGE_SIZE, &c[1], 1));
        EXPECT_EQ('d', c[1]);  // the upper part keeps its page offset
        EXPECT_EQ(0, sim_munmap(u, 3 * PAGE_SIZE));
        EXPECT_EQ(before - 1, param("vmas_open"));
    }
    EXPECT_EQ(0, sim_close(f));
    EXPECT_EQ(1, param("releases"));
}

TEST_F(MmTest, ProtectionAndRefusedMappings)
{
    process a("a");
    a.enter();
    struct file *f = sim_open(kNode, O_RDWR);
    ASSERT_NE(nullptr, f);
    void *ro = sim_mmap_user(f, PAGE_SIZE, SIMTEST_MAP_PAGES, SIM_PROT_READ);
    ASSERT_NE(nullptr, ro);
    char c = 0;
    EXPECT_EQ(1u, sim_user_read(ro, &c, 1));
    EXPECT_EQ('a', c);
    EXPECT_EQ(0u, sim_user_write(ro, "x", 1));
    EXPECT_EQ(-EFAULT, sim_read_user(f, ro, 4));  // the driver's copy_to_user fails
    ASSERT_EQ(1u, sim_user_read(ro, &c, 1));
    EXPECT_EQ('a', c);

    // The driver refuses a mapping past its region: nothing is left behind.
    int vmas = param("vmas_open");
    int err = 0;
    EXPECT_EQ(nullptr, sim_mmap_user(f, 5 * PAGE_SIZE, SIMTEST_MAP_DEV, SIM_PROT_READ, &err));
    EXPECT_EQ(-EINVAL, err);
    EXPECT_EQ(vmas, param("vmas_open"));
    EXPECT_EQ(-EINVAL, sim_munmap((char *)ro + 1, PAGE_SIZE));
    EXPECT_EQ(0, sim_close(f));
    EXPECT_EQ(0, param("releases"));  // ro still maps it
    a.exit();
    EXPECT_EQ(1, param("releases"));
    EXPECT_EQ(0, param("vmas_open"));
}

// pin_user_pages on the test's own memory, on the driver's pages mapped
// into the process, and on a raw device mapping (which has no pages).
TEST_F(MmTest, PinUserPages)
{
    process a("a");
    a.enter();
    struct file *f = sim_open(kNode, O_RDWR);
    ASSERT_NE(nullptr, f);
    void *pages = sim_mmap_user(f, 2 * PAGE_SIZE, SIMTEST_MAP_PAGES + 2);
    void *dev = sim_mmap_user(f, PAGE_SIZE, SIMTEST_MAP_DEV);
    void *ro = sim_mmap_user(f, PAGE_SIZE, SIMTEST_MAP_PAGES, SIM_PROT_READ);
    ASSERT_TRUE(pages && dev && ro);
    std::vector<unsigned char> own(3 * PAGE_SIZE, 7);
    auto *own_page = (unsigned char *)(((uintptr_t)own.data() + PAGE_SIZE - 1) & PAGE_MASK);
    own_page[PAGE_SIZE] = 8;
    sim_user_map(own.data(), own.size());
    long live = sim_live_allocations();

    struct pin_case {
        const char *what;
        void *addr;
        u32 npages, write;
        long result;
        std::vector<u32> first;
    };
    const pin_case cases[] = {
        {"own memory", own_page, 2, 1, 2, {7, 8}},
        {"driver pages", pages, 2, 1, 2, {'c', 'd'}},
        {"driver pages, past the end", pages, 3, 0, 2, {0xA5, 0xA5}},
        {"device memory", dev, 1, 0, -EFAULT, {}},
        {"read-only, for writing", ro, 1, 1, -EFAULT, {}},
        {"read-only, for reading", ro, 1, 0, 1, {'a'}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        struct simtest_map_pin req = {};
        req.addr = (u64)(uintptr_t)c.addr;
        req.npages = c.npages;
        req.write = c.write;
        sim_user_map(&req, sizeof(req));
        ASSERT_EQ(0, sim_ioctl(f, SIMTEST_MAP_PIN, (unsigned long)&req));
        sim_user_unmap(&req);
        EXPECT_EQ(c.result, req.result);
        for (size_t i = 0; i < c.first.size(); i++)
            EXPECT_EQ(c.first[i], req.first[i]) << i;
    }
    // What the driver stored through the pinned pages is in the memory.
    EXPECT_EQ(0xA5, own_page[0]);
    EXPECT_EQ(0xA5, own_page[PAGE_SIZE]);
    EXPECT_EQ(live, sim_live_allocations());  // every pin was released
    EXPECT_EQ(0, sim_close(f));
}

// A device reaching the process through its PASID: a range over several
// pages of each kind of mapping moves whole, pages not yet present are
// faulted in, pages lying apart in kernel memory still take their own
// bytes, and a range that meets a page it may not reach moves nothing.
TEST_F(MmTest, DeviceAccessesThroughAPasidMoveWholeRangesOrNothing)
{
    process a("a");
    a.enter();
    struct file *f = sim_open(kNode, O_RDWR);
    ASSERT_NE(nullptr, f);
    struct device dev = {};
    struct iommu_sva *h = iommu_sva_bind_device(&dev, a.task->mm, nullptr);
    ASSERT_FALSE(IS_ERR(h));
    u32 pasid = iommu_sva_get_pasid(h);
    std::vector<unsigned char> own(4 * PAGE_SIZE, 0);
    sim_user_map(own.data(), own.size());

    struct dma_case {
        const char *what;
        unsigned long pgoff;  // the mapping's region and first page (null: the test's own memory)
        unsigned long pages;  // its length
        int prot;
        size_t at, len;       // the access inside the mapping
        bool write;
        int result;
    };
    const int rw = SIM_PROT_READ | SIM_PROT_WRITE;
    const dma_case cases[] = {
        {"own memory", 0, 0, rw, 100, 2 * PAGE_SIZE + 50, true, 0},
        {"driver pages faulted in", SIMTEST_MAP_PAGES, 3, rw, 100, 2 * PAGE_SIZE + 50, true, 0},
        {"pages apart in kernel memory", SIMTEST_MAP_VMALLOC, 3, rw, 100, 2 * PAGE_SIZE + 50, true, 0},
        {"inserted pages, read", SIMTEST_MAP_INSERT, 2, rw, 10, PAGE_SIZE + 20, false, 0},
        {"past the mapping's end", SIMTEST_MAP_PAGES, 2, rw, 100, 2 * PAGE_SIZE, true, -EFAULT},
        {"device memory", SIMTEST_MAP_DEV, 2, rw, 0, 8, false, -EFAULT},
        {"read-only, for writing", SIMTEST_MAP_PAGES, 2, SIM_PROT_READ, 0, PAGE_SIZE + 8, true, -EFAULT},
        {"read-only, for reading", SIMTEST_MAP_PAGES, 2, SIM_PROT_READ, 0, PAGE_SIZE + 8, false, 0},
    };
    for (const dma_case &c : cases) {
        SCOPED_TRACE(c.what);
        unsigned char *u = c.pages ? (unsigned char *)sim_mmap_user(f, c.pages * PAGE_SIZE, c.pgoff, c.prot)
                                   : own.data();
        ASSERT_NE(nullptr, u);
        size_t span = c.pages ? c.pages * PAGE_SIZE : own.size();
        // What the mapping holds before, read through the user copies.
        std::vector<unsigned char> before(span);
        ASSERT_EQ(span, sim_user_read(u, before.data(), span));
        std::vector<unsigned char> buf(c.len);
        for (size_t i = 0; i < c.len; i++)
            buf[i] = (unsigned char)(i * 7 + 1);
        EXPECT_EQ(c.result, sim_iommu_dma_pasid(pasid, (unsigned long)u + c.at, buf.data(), c.len, c.write));
        std::vector<unsigned char> after(span);
        ASSERT_EQ(span, sim_user_read(u, after.data(), span));
        std::vector<unsigned char> want = before;
        if (c.result == 0 && c.write)
            std::copy(buf.begin(), buf.end(), want.begin() + (long)c.at);
        EXPECT_TRUE(after == want) << "the mapping holds what the access left, and nothing else";
        if (c.result == 0 && !c.write) {
            EXPECT_TRUE(std::equal(buf.begin(), buf.end(), before.begin() + (long)c.at)) << "read what it holds";
        }
        if (c.pages) {
            EXPECT_EQ(0, sim_munmap(u, span));
        }
    }
    iommu_sva_unbind_device(h);
    EXPECT_EQ(0, sim_close(f));
}

// Two processes fault the same device pages in at once.
TEST_F(MmTest, ConcurrentFaultsInTwoProcesses)
{
    process a("a"), b("b");
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (struct task_struct *t : {a.task, b.task})
        threads.emplace_back([t, &failures] {
            sim_set_current(t);
            struct file *f = sim_open(kNode, O_RDWR);
            void *u = f ? sim_mmap_user(f, SIMTEST_MAP_NPAGES * PAGE_SIZE, SIMTEST_MAP_DEV) : nullptr;
            if (!u) {
                failures++;
                return;
            }
            for (int round = 0; round < 50; round++)
                for (unsigned long pg = 0; pg < SIMTEST_MAP_NPAGES; pg++) {
                    u32 v = (u32)(t->pid * 1000 + round);
                    if (sim_user_write((char *)u + pg * PAGE_SIZE + 4 * (t->pid % 2), &v, 4) != 4)
                        failures++;
                }
            sim_munmap(u, SIMTEST_MAP_NPAGES * PAGE_SIZE);
            sim_close(f);
            sim_set_current(nullptr);
        });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(0, failures.load());
    EXPECT_EQ(2 * SIMTEST_MAP_NPAGES, param("faults"));
    EXPECT_EQ(0, param("vmas_open"));
    EXPECT_EQ(2, param("releases"));
}

// ---- vmalloc arena, NUMA nodes, 32-bit tasks ----------------------------------
// A user range whose pages lie apart in kernel memory still gets one
// contiguous kernel view: the same bytes seen from both sides.
TEST_F(MmTest, U2kOfScatteredVmallocPagesIsOneContiguousView)
{
    process p("u2k");
    p.enter();
    struct file *f = sim_open(kNode, O_RDWR);
    ASSERT_NE(f, nullptr);
    auto *u = (unsigned char *)sim_mmap_user(f, 3 * PAGE_SIZE, SIMTEST_MAP_VMALLOC);
    ASSERT_NE(u, nullptr);
    auto *k = (unsigned char *)mg_sp_make_share_u2k((unsigned long)u + 100, 2 * PAGE_SIZE, p.task->pid);
    ASSERT_FALSE(IS_ERR(k));
    EXPECT_TRUE(is_vmalloc_addr(k));
    // User pages 0, 1, 2 are the driver's pages 3, 2, 1 ('D', 'C', 'B').
    EXPECT_EQ(k[0], 'D');
    EXPECT_EQ(k[PAGE_SIZE - 100], 'C');
    EXPECT_EQ(k[2 * PAGE_SIZE - 1], 'B');
    k[PAGE_SIZE] = 'z';
    unsigned char got = 0;
    ASSERT_EQ(sim_user_read(u + PAGE_SIZE + 100, &got, 1), 1u);
    EXPECT_EQ(got, 'z') << "the view and the user mapping are the same bytes";
    EXPECT_EQ(mg_sp_unshare((unsigned long)k, 2 * PAGE_SIZE, 0), 0);
    EXPECT_EQ(sim_munmap(u, 3 * PAGE_SIZE), 0);
    sim_close(f);

    // Memory from the page allocator cannot be viewed again.
    auto *a = (void *)__get_free_page(GFP_KERNEL), *b = (void *)__get_free_page(GFP_KERNEL);
    void *pages[2] = {b, a};
    struct page *descs[2] = {virt_to_page(pages[0]), virt_to_page(pages[1])};
    EXPECT_EQ(vmap(descs, 2, VM_MAP, PAGE_KERNEL), nullptr);
    free_page((unsigned long)a);
    free_page((unsigned long)b);
    EXPECT_EQ(simtest::g_bugs.load(), 0);
}

TEST_F(MmTest, NumaNodesKeepMemoryAndExhaustibleHugePagePools)
{
    EXPECT_EQ(num_online_nodes(), 1) << "one node without limits by default";
    sim_numa_set_nodes({{64UL << 20, 2, 0x1}, {32UL << 20, 0, 0x3}, {16UL << 20, -1, 0}});
    EXPECT_EQ(num_online_nodes(), 3);
    EXPECT_EQ(sim_numa_ai_nodes(0), (std::vector<int>{0, 1}));
    EXPECT_EQ(sim_numa_ai_nodes(1), (std::vector<int>{1}));
    struct sysinfo si;
    si_meminfo_node(&si, 1);
    EXPECT_EQ((u64)si.freeram * si.mem_unit, 32UL << 20);
    void *v = vmalloc_node(1 << 20, 1);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(page_to_nid(vmalloc_to_page((char *)v + 4096)), 1);
    si_meminfo_node(&si, 1);
    EXPECT_EQ((u64)si.freeram * si.mem_unit, 31UL << 20);

    // Node 0 has two huge pages: a 3 MiB block takes both, the next fails
    // until the block is freed; node 1 has none.
    void *h = vmalloc_hugepage_node(3 << 20, 0);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(sim_numa_free_huge_pages(0), 0);
    EXPECT_EQ(vmalloc_hugepage_node(1, 0), nullptr);
    EXPECT_EQ(hugetlb_alloc_hugepage(0, HUGETLB_ALLOC_NORMAL), nullptr);
    EXPECT_EQ(vmalloc_hugepage_node(1, 1), nullptr);
    vfree(h);
    EXPECT_EQ(sim_numa_free_huge_pages(0), 2);
    struct page *hp = hugetlb_alloc_hugepage(0, HUGETLB_ALLOC_NORMAL);
    ASSERT_NE(hp, nullptr);
    EXPECT_EQ(sim_numa_free_huge_pages(0), 1);
    __free_pages(hp, HPAGE_SHIFT - PAGE_SHIFT);
    EXPECT_EQ(sim_numa_free_huge_pages(0), 2);
    EXPECT_EQ(sim_numa_free_huge_pages(2), -1);
    vfree(v);
    si_meminfo_node(&si, 1);
    EXPECT_EQ((u64)si.freeram * si.mem_unit, 32UL << 20);
}

TEST_F(MmTest, ThirtyTwoBitTasksEndBelowFourGigabytes)
{
    sim_task_desc d;
    d.compat32 = true;
    struct task_struct *t32 = sim_task_create(d);
    process p64("p64");
    EXPECT_TRUE(test_tsk_thread_flag(t32, TIF_32BIT));
    EXPECT_EQ(t32->mm->task_size, TASK_SIZE_32);
    EXPECT_EQ(p64.task->mm->task_size, TASK_SIZE_64);
    sim_set_current(t32);
    EXPECT_TRUE(is_compat_task());
    EXPECT_EQ(TASK_SIZE, TASK_SIZE_32);
    EXPECT_FALSE(access_ok((void *)0xFFFFF000UL, 1));
    EXPECT_TRUE(access_ok((void *)0x1000UL, 1));
    p64.enter();
    EXPECT_FALSE(is_compat_task());
    EXPECT_TRUE(access_ok((void *)0xFFFFF000UL, 1));
    EXPECT_EQ(TASK_SIZE, 1UL << 47);
    sim_set_current(nullptr);
    sim_task_destroy(t32);
}

}  // namespace
