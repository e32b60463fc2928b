// Accounted allocators through their exports, the proc switch and the
// statistics text.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include <sim/kernel.h>

#include <linux/dma-mapping.h>
#include <linux/kallsyms.h>

#include "ka_memory_mng.h"

namespace {

// Looks the export up by name and casts it to the type declared in the header. A successful lookup
// takes a reference on the module, which has to be given back with __symbol_put before an unload
// can succeed.
#define KSYM(name) reinterpret_cast<decltype(&name)>(__symbol_get(#name))

// The first two tags share module 6, printed as UPGRADE, with sub ids 1 and 2. The third is module
// 12, printed as IPC, with sub id 0.
constexpr u32 kTagYarlow = 0x60001;
constexpr u32 kTagHestorn = 0x60002;
constexpr u32 kTagIpc = 0xC0000;
const char *kStats = "/proc/ka/ka_mem_stats";
const char *kSwitch = "/proc/ka/ka_enable_mem_record";

class SarnvikTest : public ::testing::Test {
protected:
    // The module has to be loaded before the lookups, as its exports do not exist until then.
    void SetUp() override
    {
        sim_reset();
        ASSERT_EQ(0, sim_module_load("sarnvik"));
        kmalloc_ = KSYM(ka_kmalloc);
        kfree_ = KSYM(ka_kfree);
        kcalloc_ = KSYM(ka_kcalloc);
        ASSERT_TRUE(kmalloc_ && kfree_ && kcalloc_);
    }
    void TearDown() override
    {
        // Gives back the references taken in SetUp; with them still held the unload below would be
        // refused.
        for (const char *s : {"ka_kmalloc", "ka_kfree", "ka_kcalloc"})
            __symbol_put(s);
        EXPECT_EQ(0, sim_module_unload("sarnvik"));
        EXPECT_FALSE(sim_path_exists("/proc/ka"));
        sim_reset();
    }
    std::string stats()
    {
        std::string s;
        // EXPECT rather than ASSERT, because a gtest ASSERT returns without a value and so cannot
        // stand in a function that returns a string.
        EXPECT_EQ(0, sim_read_file(kStats, &s));
        return s;
    }
    ssize_t set_switch(const char *text) { return sim_write_file(kSwitch, text); }
    decltype(&ka_kmalloc) kmalloc_ = nullptr;
    decltype(&ka_kfree) kfree_ = nullptr;
    decltype(&ka_kcalloc) kcalloc_ = nullptr;
};

TEST_F(SarnvikTest, CountsWithRecordingOff)
{
    // No module has allocated yet, so the file has no line at all.
    EXPECT_EQ("", stats());
    void *p = kmalloc_(100, GFP_KERNEL, kTagYarlow);
    ASSERT_NE(nullptr, p);
    kfree_(p, kTagYarlow);
    kfree_(nullptr, kTagIpc);  // a null free counts as a free
    // IPC is missing although its free was counted: a module is printed only once its allocation
    // count is above zero.
    EXPECT_EQ("Ka_mem_alloc_times_stats. (module_name=UPGRADE; cur_alloc_times=1; cur_free_times=1)\n", stats());
    std::string sw;
    ASSERT_EQ(0, sim_read_file(kSwitch, &sw));
    EXPECT_EQ("0\n", sw);
    // An allocation that fails counts nothing.
    sim_fail_alloc_after(1);
    EXPECT_EQ(nullptr, kmalloc_(100, GFP_KERNEL, kTagYarlow));
    // On a 64-bit build this asks for (2^63 - 1) * 4 bytes, which size_t cannot hold, so the call
    // has to return null instead of using the wrapped product.
    EXPECT_EQ(nullptr, kcalloc_(SIZE_MAX / 2, 4, GFP_KERNEL, kTagYarlow));  // product overflows
    EXPECT_EQ("Ka_mem_alloc_times_stats. (module_name=UPGRADE; cur_alloc_times=1; cur_free_times=1)\n", stats());
}

TEST_F(SarnvikTest, SizesAndPeaksWithRecordingOn)
{
    void *early = kmalloc_(64, GFP_KERNEL, kTagYarlow);  // before recording
    ASSERT_EQ(2, set_switch("1\n"));
    void *a = kmalloc_(100, GFP_KERNEL, kTagYarlow);
    void *b = kcalloc_(1024, 4, GFP_KERNEL, kTagHestorn);
    ASSERT_TRUE(a && b);
    // All three blocks count as allocations, but sub module 1 shows 100 and not 164, because the
    // 64 early bytes have no record. The 1024 * 4 bytes of b go to the separate slot of sub module
    // 2.
    EXPECT_EQ("Ka_mem_alloc_times_stats. (module_name=UPGRADE; cur_alloc_times=3; cur_free_times=0)\n"
              "Ka_mem_alloc_size_stats(bytes). (module_name=UPGRADE; sub_module_type=1; cur_size=100; peak_size=100)\n"
              "Ka_mem_alloc_size_stats(bytes). (module_name=UPGRADE; sub_module_type=2; cur_size=4096; peak_size=4096)\n",
              stats());
    kfree_(a, kTagYarlow);
    kfree_(early, kTagYarlow);  // unrecorded block: only the free count moves
    // Freeing a takes the current size back to 0 while the peak stays at 100. Freeing the early
    // block must not push the size below zero.
    EXPECT_NE(std::string::npos, stats().find("sub_module_type=1; cur_size=0; peak_size=100"));
    EXPECT_NE(std::string::npos, stats().find("cur_alloc_times=3; cur_free_times=2"));
    EXPECT_TRUE(sim_printk_contains("Size_dec_record. (va=0x"));

    // Switching on again forgets every record: freeing b changes no size.
    ASSERT_EQ(2, set_switch("1\n"));
    // The reset clears the peaks too, and a slot with a zero peak prints no size line. The
    // allocation and free counts survive it.
    EXPECT_EQ(std::string::npos, stats().find("size_stats"));
    kfree_(b, kTagHestorn);
    EXPECT_EQ("Ka_mem_alloc_times_stats. (module_name=UPGRADE; cur_alloc_times=3; cur_free_times=3)\n", stats());
}

TEST_F(SarnvikTest, SwitchWritesAreChecked)
{
    // A good write returns its 2 bytes, a refused one the handler's error. The first two rows fail
    // on the length, the third on the offset and the fourth on the parse. The last row leaves
    // recording off.
    struct {
        const char *text;
        loff_t pos;
        ssize_t rc;
    } cases[] = {
        {"1", 0, -EINVAL}, {"1\n\n", 0, -EINVAL}, {"1\n", 1, -EINVAL}, {"x\n", 0, -EFAULT},
        {"1\n", 0, 2},     {"0\n", 0, 2},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.rc, sim_write_file(kSwitch, c.text, c.pos)) << c.text << "@" << c.pos;

    // A user pointer that is not mapped is refused.
    struct file *f = sim_open(kSwitch, O_WRONLY);
    ASSERT_NE(nullptr, f);
    // Length 2 at offset 0 passes the argument check, so the call gets as far as copy_from_user,
    // whose failure the handler reports as -ENOMEM.
    EXPECT_EQ(-ENOMEM, sim_write_user(f, reinterpret_cast<const void *>(0x1000), 2));
    sim_close(f);

    // Only a privileged writer may switch recording.
    sim_task_desc d;
    // An ordinary user without capabilities, so the 0444 mode of the file applies to it in full.
    d.uid = 1000;
    d.cap_effective[0] = 0;
    d.cap_effective[1] = 0;
    struct task_struct *t = sim_task_create(d);
    sim_set_current(t);
    int err = 0;
    // The refusal comes from open, before the write handler can run.
    EXPECT_EQ(nullptr, sim_open(kSwitch, O_WRONLY, &err));
    EXPECT_EQ(-EACCES, err);
    std::string s;
    // The statistics stay readable for the same unprivileged task.
    EXPECT_EQ(0, sim_read_file(kStats, &s));
    // The current task is put back first, so that neither the destroy nor TearDown runs as a task
    // that no longer exists.
    sim_set_current(nullptr);
    sim_task_destroy(t);
}

TEST_F(SarnvikTest, EveryAllocatorRecordsItsSize)
{
    ASSERT_EQ(2, set_switch("1\n"));
    auto get_pages = KSYM(ka_get_free_pages);
    auto free_pages_ = KSYM(ka_free_pages);
    auto alloc_pages_node = KSYM(ka_alloc_pages_node);
    auto free_pages2 = KSYM(__ka_free_pages);
    auto vzalloc_ = KSYM(ka_vzalloc);
    auto vfree_ = KSYM(ka_vfree);
    auto kvzalloc_ = KSYM(ka_kvzalloc);
    auto kvfree_ = KSYM(ka_kvfree);
    auto dma_alloc = KSYM(ka_dma_alloc_coherent);
    auto dma_free = KSYM(ka_dma_free_coherent);
    auto huge_alloc = KSYM(ka_hugetlb_alloc_hugepage);
    auto huge_free = KSYM(ka_hugetlb_free_hugepage);
    auto exact_alloc = KSYM(ka_alloc_pages_exact);
    auto exact_free = KSYM(ka_free_pages_exact);
    ASSERT_TRUE(get_pages && free_pages_ && alloc_pages_node && free_pages2 && vzalloc_ && vfree_ && kvzalloc_ &&
                kvfree_ && dma_alloc && dma_free && huge_alloc && huge_free && exact_alloc && exact_free);

    dma_addr_t dma_handle = 0;  // the bus address differs from the CPU address
    // Each row pairs an allocator with its matching free and the bytes it should be charged. Page
    // orders are charged as whole pages, 4096 << 2 = 16384 for order 2, while the exact allocator
    // is charged the 5000 bytes asked for and not the two pages behind them.
    struct {
        const char *name;
        std::function<void *()> alloc;
        std::function<void(void *)> release;
        u64 size;
    } cases[] = {
        {"get_free_pages", [&] { return (void *)get_pages(GFP_KERNEL, 2, kTagIpc); },
         [&](void *p) { free_pages_((unsigned long)p, 2, kTagIpc); }, 4096 << 2},
        {"alloc_pages_node -1", [&] { return (void *)alloc_pages_node(-1, GFP_KERNEL, 1, kTagIpc); },
         [&](void *p) { free_pages2((struct page *)p, 1, kTagIpc); }, 8192},
        {"vzalloc", [&] { return vzalloc_(10000, kTagIpc); }, [&](void *p) { vfree_(p, kTagIpc); }, 10000},
        {"kvzalloc", [&] { return kvzalloc_(300, GFP_KERNEL, kTagIpc); }, [&](void *p) { kvfree_(p, kTagIpc); }, 300},
        {"alloc_pages_exact", [&] { return exact_alloc(5000, GFP_KERNEL, kTagIpc); },
         [&](void *p) { exact_free(p, 5000, kTagIpc); }, 5000},
        {"dma coherent", [&] { return dma_alloc(nullptr, 777, &dma_handle, GFP_KERNEL | __GFP_NOWARN, kTagIpc); },
         [&](void *p) { dma_free(nullptr, 777, p, dma_handle, kTagIpc); }, 777},
        {"huge page", [&] { return (void *)huge_alloc(0, 1, kTagIpc); },
         [&](void *p) { huge_free((struct page *)p, kTagIpc); }, KA_HUGEPAGE_SIZE},
    };
    // The rows share one module and sub id, so each release has to bring the size back to 0 or the
    // next row would see a sum.
    for (const auto &c : cases) {
        void *p = c.alloc();
        ASSERT_NE(nullptr, p) << c.name;
        // The closing semicolon makes the number match whole: 300 is not found inside 3000. The
        // peak is left out because it carries over from larger earlier rows.
        std::string want = "module_name=IPC; sub_module_type=0; cur_size=" + std::to_string(c.size) + ";";
        EXPECT_NE(std::string::npos, stats().find(want)) << c.name << "\n" << stats();
        c.release(p);
        EXPECT_NE(std::string::npos, stats().find("module_name=IPC; sub_module_type=0; cur_size=0;")) << c.name;
    }
    // The __GFP_NOWARN passed in the DMA row has to reach the DMA layer as this attribute.
    EXPECT_EQ((unsigned long)DMA_ATTR_NO_WARN, sim_dma_last_attrs());
    // TearDown gives back only the fixture's own lookups, so those made in this test are returned
    // here.
    for (const char *s : {"ka_get_free_pages", "ka_free_pages", "ka_alloc_pages_node", "__ka_free_pages",
                          "ka_vzalloc", "ka_vfree", "ka_kvzalloc", "ka_kvfree", "ka_dma_alloc_coherent",
                          "ka_dma_free_coherent", "ka_hugetlb_alloc_hugepage", "ka_hugetlb_free_hugepage",
                          "ka_alloc_pages_exact", "ka_free_pages_exact"})
        __symbol_put(s);
}

TEST_F(SarnvikTest, UnloadDrainsLiveRecords)
{
    ASSERT_EQ(2, set_switch("1\n"));
    void *p = kmalloc_(48, GFP_ATOMIC, kTagIpc);
    ASSERT_NE(nullptr, p);
    // A failed record allocation still returns and counts the block.
    sim_fail_alloc_after(2);
    void *q = kmalloc_(16, GFP_ATOMIC, kTagIpc);
    ASSERT_NE(nullptr, q);
    // For q the block itself is the first allocation and its record the second, which is the one
    // that fails. Both blocks are therefore counted, but the size stays at 48 instead of 64.
    EXPECT_NE(std::string::npos, stats().find("cur_alloc_times=2"));
    EXPECT_NE(std::string::npos, stats().find("cur_size=48;"));
    // q has no record, so this free moves only the free count.
    kfree_(q, kTagIpc);
    kfree_(p, kTagIpc);
}

}  // namespace
