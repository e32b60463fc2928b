// Media memory, protected media memory and memory zones of the media base
// module, over the layer's NUMA model, share pool and IOMMU.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <linux/share_pool.h>
#include <sim/kernel.h>
#include <sim/user_fixed.h>

#include "media_fixture.h"
#include "mtest_media.h"
#include "osal.h"
#include "tenmire.h"

namespace {

// For a function this yields something to call, for exported data a pointer to it, which is why
// last_record dereferences the result.
#define TM(fn) SIM_EXPORT(fn)

// Shared base of the tests here: it sets up contexts for the current process and reads the
// allocation trace ring straight from the exported array and index.
class MediaMemTest : public mediatest::MediaTest {
protected:
    void init_file(media_mem_file *f, u32 chn = 0, u32 mod = QM_ID_VB)
    {
        // The context is tied to the current process, so a test that switches tasks must do so
        // with this in mind. A failed ASSERT leaves only this helper, not the test that called it.
        ASSERT_EQ(TM(media_mem_file_init)(f, (u32)TM(osal_get_current_tgid)(), chn, mod), 0);
    }
    const struct osal_mem_record &last_record()
    {
        struct osal_mem_record *ring = *TM(g_mem_record_info);
        unsigned idx = *TM(g_mem_record_idx);
        // The index names the slot to be written next, so the newest record is one before it.
        // Adding the ring size first keeps the unsigned sum from going below zero: index 0 gives
        // the last slot, index 5 gives slot 4.
        return ring[(idx + OSAL_MEM_RECORD_NUM - 1) % OSAL_MEM_RECORD_NUM];
    }
    unsigned record_idx() { return *TM(g_mem_record_idx); }
};

TEST_F(MediaMemTest, LengthGuardAndTrace)
{
    media_mem_file f{};
    init_file(&f);
    u64 uva = 0;
    void *kva = nullptr;
    // The two lengths sit just outside both ends of the accepted range, 1 to 0xFFFFFFFF. The
    // refusal comes before tracing, so the ring index must not move.
    for (u64 len : {0ull, 0x100000000ull}) {
        unsigned before = record_idx();
        EXPECT_EQ(TM(media_mem_malloc_)(&f, "z", "b", len, 0, &uva, &kva, 0, "guard"), -1);
        EXPECT_EQ(record_idx(), before) << "no trace record for a refused length";
        EXPECT_TRUE(sim_printk_contains("media_mem_malloc len:"));
    }
    // 0xFFFFFFFF passes the guard; failing in the allocator it is traced
    // all the same.
    sim_fail_alloc_after(1, 2);  // the huge pages and the fall-back
    // Taken again because the index is compared with a difference of exactly one: a single record
    // is due although two allocation attempts fail.
    unsigned before = record_idx();
    EXPECT_EQ(TM(media_mem_malloc_)(&f, "z", "b", 0xFFFFFFFFull, 0, &uva, &kva, 0, "big"), -1);
    sim_fail_alloc_clear();
    EXPECT_EQ(record_idx(), before + 1);
    EXPECT_STREQ(last_record().func, "big");
    // An allocation is recorded with type 2 even when it failed; the free further down is recorded
    // with type 5.
    EXPECT_EQ(last_record().type, 2u);

    ASSERT_EQ(TM(media_mem_malloc_)(&f, "z", "b", 8192, 0, &uva, &kva, 0, "tag_alloc"), 0);
    EXPECT_STREQ(last_record().func, "tag_alloc");
    EXPECT_EQ(last_record().size, 8192u);
    EXPECT_EQ(last_record().uva, uva);
    EXPECT_EQ(last_record().kva, (u64)(unsigned long)kva);
    // Exactly the one successful request is counted, so the failed big allocation has added
    // nothing to the context's total.
    EXPECT_EQ(f.total, 8192u);
    TM(media_mem_free_)(&f, 8192, uva, kva, "tag_free");
    EXPECT_STREQ(last_record().func, "tag_free");
    EXPECT_EQ(last_record().type, 5u);
    EXPECT_EQ(f.total, 0u);
    TM(media_mem_file_uninit)(&f);
}

TEST_F(MediaMemTest, SharedBytesAreOneMemoryBothWays)
{
    media_mem_file f{};
    init_file(&f);
    u64 uva = 0;
    void *kva = nullptr;
    ASSERT_EQ(TM(media_mem_malloc_)(&f, "z", "b", 4096, 0, &uva, &kva, 0, "t"), 0);
    EXPECT_TRUE(mg_is_sharepool_addr(uva));
    const char from_user[] = "written by the process";
    // sizeof counts the terminating zero, so 23 bytes go over. The kernel's string is put at
    // offset 100, clear of them, and neither write disturbs the other.
    ASSERT_EQ(sim_user_write((void *)uva, from_user, sizeof(from_user)), sizeof(from_user));
    EXPECT_EQ(memcmp(kva, from_user, sizeof(from_user)), 0);
    const char from_kernel[] = "written by the engine";
    memcpy((char *)kva + 100, from_kernel, sizeof(from_kernel));
    char back[sizeof(from_kernel)] = {};
    ASSERT_EQ(sim_user_read((void *)(uva + 100), back, sizeof(back)), sizeof(back));
    EXPECT_STREQ(back, from_kernel);

    // A free whose unshare fails keeps the memory allocated and counted.
    TM(media_mem_free_)(&f, 4096, uva + 4096 * 16, kva, "t");
    // The address passed was 16 pages past the buffer. Since the unshare comes first and fails,
    // the pages are not released under a process that can still reach them.
    EXPECT_EQ(f.total, 4096u);
    ASSERT_EQ(sim_user_read((void *)uva, back, 4), 4u) << "still shared";
    TM(media_mem_free_)(&f, 4096, uva, kva, "t");
    EXPECT_EQ(f.total, 0u);
    // sim_user_read returns the number of bytes it could copy, so 0 means that the address is no
    // longer mapped for the process.
    EXPECT_EQ(sim_user_read((void *)uva, back, 4), 0u) << "unshared";
    TM(media_mem_file_uninit)(&f);
}

TEST_F(MediaMemTest, HugePagesFallBackOnTheSameNode)
{
    // Node 1 holds the device's AI CPUs; its huge-page pool has one page.
    sim_numa_set_nodes({{1ull << 32, -1, 0}, {1ull << 32, 1, 1}});
    media_mem_file f{};
    init_file(&f);
    u64 u1 = 0, u2 = 0;
    void *k1 = nullptr, *k2 = nullptr;
    // Read before the first allocation, to serve as the base for the drop that normal pages of
    // node 1 must cause.
    u64 free_before = TM(osal_get_nid_free_size)(1);
    ASSERT_EQ(TM(media_mem_malloc_)(&f, "z", "b", 0x200000, 0, &u1, &k1, 0, "t"), 0);
    EXPECT_EQ(sim_numa_free_huge_pages(1), 0) << "2 MiB ask for huge pages first";
    // The single huge page is taken by now, so this request succeeds only through the fall-back.
    // The free size of node 1 must then fall by at least 0x200000, while node 0 keeps its full 4
    // GiB.
    ASSERT_EQ(TM(media_mem_malloc_)(&f, "z", "b", 0x200000, 0, &u2, &k2, 0, "t"), 0);
    EXPECT_LE(TM(osal_get_nid_free_size)(1), free_before - 0x200000) << "normal pages of node 1";
    EXPECT_EQ(TM(osal_get_nid_free_size)(0), 1ull << 32) << "nothing from node 0";
    TM(media_mem_free_)(&f, 0x200000, u1, k1, "t");
    TM(media_mem_free_)(&f, 0x200000, u2, k2, "t");
    // The huge page went back to its pool, which the next step relies on: it needs one page to
    // take before it can show the refusal.
    EXPECT_EQ(sim_numa_free_huge_pages(1), 1);
    // Huge pages only, with the pool spent: refused.
    void *k3 = nullptr;
    // Flag 0x4000 turns the fall-back off. The same pair of requests that passed above now gives
    // one success and one failure.
    ASSERT_EQ(TM(media_mem_malloc_)(&f, "z", "b", 0x200000, 0x4000, &u1, &k1, 0, "t"), 0);
    // The refused call gets its own k3, so that k1 still holds the address that the next free
    // needs.
    EXPECT_EQ(TM(media_mem_malloc_)(&f, "z", "b", 0x200000, 0x4000, &u2, &k3, 0, "t"), -1);
    TM(media_mem_free_)(&f, 0x200000, u1, k1, "t");
    EXPECT_EQ(TM(media_mem_malloc_)(&f, "z", "b", 4096, 0x200, &u1, &k1, 0, "t"), -1) << "virtual-only buffers";
    TM(media_mem_file_uninit)(&f);
}

TEST_F(MediaMemTest, AllocatorFlagsAreChecked)
{
    void *p = nullptr;
    EXPECT_EQ(TM(qm_kernel_mem_alloc)(0, 0, &p), -1);
    // The length is valid here, so the refusal comes from the flag value 3 alone.
    EXPECT_EQ(TM(qm_kernel_mem_alloc)(4096, 3, &p), -1);
    EXPECT_TRUE(sim_printk_contains("mem parse flag err"));
    // The node id is taken from the bits starting at 24: 1 << 24 asks for node 1, and with one
    // node only id 0 exists.
    EXPECT_EQ(TM(qm_kernel_mem_alloc)(4096, 1u << 24, &p), -1) << "one node only";
    EXPECT_TRUE(sim_printk_contains("node id: 1, node num: 1"));
    EXPECT_EQ(TM(qm_kernel_mem_free)(nullptr), -1);
    ASSERT_EQ(TM(media_kernel_mem_malloc)(4096, 0, &p), 0);
    TM(media_kernel_mem_free)(p);
}

TEST_F(MediaMemTest, ContextsOfOneProcessShareADeviceRecord)
{
    // Opens the log gate wide enough for the lines about device records, which the test counts to
    // see when a record is made and released.
    gate_all(7);
    media_mem_file a{}, b{};
    init_file(&a, 0);
    init_file(&b, 1);
    // Both contexts carry the same process id and differ only in the channel, so the second finds
    // the first one's record instead of making another.
    EXPECT_EQ(a.device, b.device);
    EXPECT_EQ(sim_printk_count("alloc dvpp mem device for pid"), 1u);
    // The record must outlive the first context because b still points to it. The last context to
    // go releases it and has its own pointer cleared.
    TM(media_mem_file_uninit)(&a);
    EXPECT_EQ(sim_printk_count("free dvpp mem device for pid"), 0u);
    TM(media_mem_file_uninit)(&b);
    EXPECT_EQ(sim_printk_count("free dvpp mem device for pid"), 1u);
    EXPECT_EQ(b.device, nullptr);
}

TEST_F(MediaMemTest, UserBufferCheck)
{
    media_mem_file f{};
    init_file(&f);
    u64 uva = 0;
    void *kva = nullptr;
    ASSERT_EQ(TM(media_mem_malloc_)(&f, "z", "b", 8192, 0, &uva, &kva, 0, "t"), 0);
    struct Case {
        u64 addr;
        u32 size;
        int expect;
        const char *line;
    };
    // The results are negative errno values: -22 is EINVAL for an empty argument, -14 is EFAULT
    // for a range that cannot be used. The fourth range starts 16 bytes before the end of the
    // share pool and is 32 long, so its last 16 bytes fall outside. The fifth lies in the pool,
    // 512 KiB past the buffer, where nothing was allocated. The last one shows that a part of a
    // buffer passes without being aligned.
    const Case cases[] = {
        {0, 16, -22, "address error, can not be null."},
        {uva, 0, -22, "size error, can not be 0."},
        {0x10000, 16, -14, "addr is not sharepool mem"},
        {MMAP_SHARE_POOL_END - 16, 32, -14, "buffer size 32 is invalid, check allocated buffer size!"},
        {uva + 8192 * 64, 16, -14, "linear space is not valid, buffer size 16, must alloc first."},
        {uva, 8192, 0, nullptr},
        {uva + 100, 50, 0, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.addr);
        // Without this a line printed for an earlier case could satisfy the check of a later one.
        sim_printk_clear();
        EXPECT_EQ(TM(media_mem_check_sharepool)(c.addr, c.size), c.expect);
        if (c.line) {
            EXPECT_TRUE(sim_printk_contains(c.line));
        }
    }
    TM(media_mem_free_)(&f, 8192, uva, kva, "t");
    TM(media_mem_file_uninit)(&f);
}

TEST_F(MediaMemTest, UserRangesMappedForTheKernelStayInTheirMapping)
{
    media_mem_file f{};
    init_file(&f);
    // Page alignment lets the array back whole user pages, and two pages are needed to show that
    // the kernel view runs on past the first.
    alignas(4096) static char mem[2 * 4096];
    const u64 user = 0x40000000;
    ASSERT_EQ(sim_user_map_fixed(user, mem, sizeof(mem)), 0);
    u64 iova = 0;
    void *kva = nullptr;
    // Flag 0: the user address is the device address, nothing is mapped.
    EXPECT_EQ(TM(media_mem_acquire_iova)(&f, user, 4096, 0, &kva, &iova), 0);
    EXPECT_EQ(iova, user);
    EXPECT_EQ(kva, nullptr);

    ASSERT_EQ(TM(media_mem_acquire_iova)(&f, user, 2 * 4096, 1, &kva, &iova), 0);
    ASSERT_NE(kva, nullptr);
    // The 12 bytes are the text with its terminating zero. They go to the second page, so a
    // mapping that covered only the first would not pass.
    memcpy((char *)kva + 4096, "kernel view", 12);
    EXPECT_STREQ(mem + 4096, "kernel view") << "the process's own memory";
    TM(media_mem_release_iova)(&f, 2 * 4096, 0, kva);

    // Cleared so that the check at the end proves that none of the refused calls handed out an
    // address.
    kva = nullptr;
    sim_printk_clear();
    // A neighbouring mapping right after the first one.
    alignas(4096) static char next[4096];
    // With this page in place the range asked for next is mapped from end to end, yet it crosses
    // from one mapping into another. It must be refused for that crossing, not for a hole.
    ASSERT_EQ(sim_user_map_fixed(user + 2 * 4096, next, sizeof(next)), 0);
    EXPECT_EQ(TM(media_mem_acquire_iova)(&f, user + 4096, 2 * 4096, 1, &kva, &iova), -1);
    EXPECT_TRUE(sim_printk_contains("is too big."));
    // Adding this length to the start wraps round to user - 1, or 0x3FFFFFFF. A plain comparison
    // of that sum with the end of the mapping would let it through.
    EXPECT_EQ(TM(media_mem_acquire_iova)(&f, user + 4096, ~0ull - 4096, 1, &kva, &iova), -1)
        << "a length that wraps the address space";
    // The neighbour covers one page, so three pages on is the first address with no mapping at
    // all.
    EXPECT_EQ(TM(media_mem_acquire_iova)(&f, user + 3 * 4096, 16, 1, &kva, &iova), -1);
    EXPECT_TRUE(sim_printk_contains("find_vma fail."));
    EXPECT_EQ(kva, nullptr);
    sim_user_unmap_fixed(user + 2 * 4096);
    sim_user_unmap_fixed(user);
    TM(media_mem_file_uninit)(&f);
}

TEST_F(MediaMemTest, KernelMemorySharedToTheProcess)
{
    media_mem_file f{};
    init_file(&f);
    void *kva = nullptr;
    ASSERT_EQ(TM(media_kernel_mem_malloc)(4096, 0, &kva), 0);
    u64 uva = 0;
    ASSERT_EQ(TM(media_kernel_mem_map)(&f, 4096, kva, &uva), 0);
    memcpy(kva, "shared", 7);
    char back[7] = {};
    ASSERT_EQ(sim_user_read((void *)uva, back, 7), 7u);
    EXPECT_STREQ(back, "shared");
    // The pages were allocated without a context; it is sharing them through f that adds their
    // length to its total.
    EXPECT_EQ(f.total, 4096u);
    EXPECT_EQ(TM(media_kernel_mem_unmap)(&f, 4096, uva), 0);
    // A repeated unshare must fail without touching the total, which is back at 0 after the first.
    EXPECT_EQ(TM(media_kernel_mem_unmap)(&f, 4096, uva), -1) << "already unshared";
    EXPECT_EQ(f.total, 0u);
    // Unsharing does not release the kernel pages. They belong to the caller, who frees them once
    // the process no longer sees them.
    TM(media_kernel_mem_free)(kva);
    TM(media_mem_file_uninit)(&f);
}

// ---------------------------------------------------------------- protected memory
class ProtMemTest : public MediaMemTest {
protected:
    void comm(int smmus, int hide = -1) { ASSERT_EQ(TM(mtest_register_comm)(smmus, hide), 0); }
    iommu_domain *domain(u32 i) { return (iommu_domain *)TM(osal_svm_get_dvpp_smmu_domain)(i); }
    // Whether every page of [iova, iova + len) reads kva's bytes through
    // each of the first n domains.
    void expect_mapped(u64 iova, const void *kva, u64 len, u32 n)
    {
        // The buffer starts out zeroed and is filled by a device read through one domain at a
        // time, so every domain has to hold the mapping by itself. The caller should fill kva with
        // something other than zeros if the bytes are to prove anything.
        std::vector<char> buf(len);
        for (u32 d = 0; d < n; d++) {
            ASSERT_EQ(sim_iommu_dma(domain(d), iova, buf.data(), len, false), 0) << d;
            EXPECT_EQ(memcmp(buf.data(), kva, len), 0) << d;
        }
    }
    bool mapped_anywhere(u64 iova, u32 n)
    {
        char c;
        for (u32 d = 0; d < n; d++) {
            // Reads one byte, so it probes just the page that holds iova. One domain that still
            // answers is enough for true.
            if (sim_iommu_dma(domain(d), iova, &c, 1, false) == 0)
                return true;
        }
        return false;
    }
};

TEST_F(ProtMemTest, WindowsPerChannelAndModule)
{
    comm(4);
    struct Case {
        u32 mod, chn;
        u64 len;
        u64 first, second;  // the I/O addresses of two allocations of len
    };
    const u64 B = PROT_IOVA_BASE, M = PROT_BLK_SIZE;
    // Each encoder channel has a window of 16 blocks: channel 2 starts at 2 * 16 = 32 blocks,
    // channel 1 at 16. The VDEC windows begin after 512 such windows. Allocations take whole
    // blocks: 1 byte uses one, 0x100000 still fits one, and 0x180000 needs two, which moves the
    // second address by 2 * M.
    const Case cases[] = {
        {QM_ID_H265E, 0, 1, B, B + M},
        {QM_ID_VDEC, 0, 0x180000, B + 512 * 16 * M, B + 512 * 16 * M + 2 * M},
        {QM_ID_H264E, 2, 4096, B + 32 * M, B + 33 * M},
        {QM_ID_JPEGE, 1, 0x100000, B + 16 * M, B + 17 * M},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mod);
        media_mem_file f{};
        init_file(&f, c.chn, c.mod);
        u64 io1 = 0, io2 = 0;
        void *k1 = nullptr, *k2 = nullptr;
        ASSERT_EQ(TM(media_protect_mem_malloc_)(&f, c.len, &io1, &k1, 0, "p"), 0);
        ASSERT_EQ(TM(media_protect_mem_malloc_)(&f, c.len, &io2, &k2, 0, "p"), 0);
        EXPECT_EQ(io1, c.first);
        EXPECT_EQ(io2, c.second);
        memset(k1, 0x5A, c.len);
        // All four registered SMMUs must reach the buffer at the same I/O address.
        expect_mapped(io1, k1, c.len, 4);
        // The total counts the bytes asked for, not the blocks used up: two allocations of 1 byte
        // make 2.
        EXPECT_EQ(f.total, 2 * c.len);
        TM(media_protect_mem_free_)(&f, c.len, io1, k1, "p");
        TM(media_protect_mem_free_)(&f, c.len, io2, k2, "p");
        EXPECT_FALSE(mapped_anywhere(io1, 4));
        EXPECT_EQ(f.total, 0u);
        // Called after both buffers are freed, because it gives back the context's I/O addresses
        // as a whole and sets its block count to 0.
        TM(media_protect_mem_release_iova)(&f);
        EXPECT_EQ(f.prot_blk, 0u);
        TM(media_mem_file_uninit)(&f);
    }
}

TEST_F(ProtMemTest, RefusalsAndTheFullWindow)
{
    comm(2);
    media_mem_file vpc{};
    init_file(&vpc, 0, QM_ID_VPC);
    u64 io = 0;
    void *k = nullptr;
    EXPECT_EQ(TM(media_protect_mem_malloc_)(&vpc, 4096, &io, &k, 0, "p"), -1);
    EXPECT_TRUE(sim_printk_contains("unsupport module:7"));
    // The module is refused anyway, but length 0 still gets its own message.
    EXPECT_EQ(TM(media_protect_mem_malloc_)(&vpc, 0, &io, &k, 0, "p"), -1);
    EXPECT_TRUE(sim_printk_contains("media_protect_mem_malloc len:0 is invalid"));
    TM(media_mem_file_uninit)(&vpc);

    // Sixteen blocks fill the window; a 17th would be the next channel's.
    media_mem_file enc{}, next{};
    init_file(&enc, 0, QM_ID_H265E);
    init_file(&next, 1, QM_ID_H265E);
    u64 nio = 0;
    void *nk = nullptr;
    // This block lies 16 blocks from the base, just where a 17th block of channel 0 would land, so
    // an overrun would hit it.
    ASSERT_EQ(TM(media_protect_mem_malloc_)(&next, 4096, &nio, &nk, 0, "p"), 0);
    std::vector<std::pair<u64, void *>> held;
    // 4096 bytes use up a whole block, so 16 small requests are enough to fill the window.
    for (int i = 0; i < 16; i++) {
        ASSERT_EQ(TM(media_protect_mem_malloc_)(&enc, 4096, &io, &k, 0, "p"), 0) << i;
        held.push_back({io, k});
    }
    // Counted with all sixteen buffers held, so the refused request must release whatever it took
    // on the way.
    long live = sim_live_allocations();
    sim_printk_clear();
    EXPECT_EQ(TM(media_protect_mem_malloc_)(&enc, 4096, &io, &k, 0, "p"), -1);
    EXPECT_TRUE(sim_printk_contains("protect window full"));
    EXPECT_EQ(sim_live_allocations(), live);
    // The neighbour's buffer must still be read back through both domains after the refusal.
    expect_mapped(nio, nk, 4096, 2);
    for (auto &h : held)
        TM(media_protect_mem_free_)(&enc, 4096, h.first, h.second, "p");
    TM(media_protect_mem_release_iova)(&enc);
    ASSERT_EQ(TM(media_protect_mem_malloc_)(&enc, 4096, &io, &k, 0, "p"), 0) << "the window was reset";
    TM(media_protect_mem_free_)(&enc, 4096, io, k, "p");
    TM(media_protect_mem_free_)(&next, 4096, nio, nk, "p");
    TM(media_mem_file_uninit)(&enc);
    TM(media_mem_file_uninit)(&next);
}

TEST_F(ProtMemTest, NoSmmuMapsNothingAndNoModuleKeepsThePages)
{
    media_mem_file f{};
    init_file(&f, 0, QM_ID_H264E);
    u64 io = 0;
    void *k = nullptr;
    EXPECT_EQ(TM(media_protect_mem_malloc_)(&f, 4096, &io, &k, 0, "p"), -1) << "no module 68";
    EXPECT_TRUE(sim_printk_contains("ckfn_dvpp_comm failed"));
    // A failed call leaves both outputs empty, so a caller cannot pick up a half-made address.
    EXPECT_EQ(io, 0u);
    EXPECT_EQ(k, nullptr);

    // A count of 0 is different from a missing module: the allocation succeeds and skips the
    // mapping step.
    comm(0);
    ASSERT_EQ(TM(media_protect_mem_malloc_)(&f, 4096, &io, &k, 0, "p"), 0) << "count 0: nothing to map";
    TM(media_protect_mem_free_)(&f, 4096, io, k, "p");
    TM(mtest_unregister_comm)();

    comm(2, 1);  // domain 1 answers null and is skipped
    ASSERT_EQ(TM(media_protect_mem_malloc_)(&f, 8192, &io, &k, 0, "p"), 0);
    // Only domain 0 is checked, since domain 1 was hidden from the allocator. The next read goes
    // to the real domain 1 and must find nothing there.
    expect_mapped(io, k, 8192, 1);
    char c;
    EXPECT_NE(sim_iommu_dma(domain(1), io, &c, 1, false), 0) << "nothing in the null domain's SMMU";
    // Module 68 gone: the pages stay allocated rather than freed while
    // mapped.
    TM(mtest_unregister_comm)();
    long live = sim_live_allocations();
    TM(media_protect_mem_free_)(&f, 8192, io, k, "p");
    // Without module 68 the domains cannot be looked up, so nothing can be unmapped and a device
    // could still write to the pages.
    EXPECT_EQ(sim_live_allocations(), live);
    expect_mapped(io, k, 8192, 1);
    // Registered with the same values as at allocation, so that the repeated free walks the same
    // domains and can finish.
    comm(2, 1);
    TM(media_protect_mem_free_)(&f, 8192, io, k, "p");
    EXPECT_LT(sim_live_allocations(), live);
    EXPECT_FALSE(mapped_anywhere(io, 1));
    TM(media_mem_file_uninit)(&f);
}

TEST_F(ProtMemTest, AFailingMapLeavesNothingMappedOrAllocated)
{
    comm(3);
    media_mem_file f{};
    init_file(&f, 0, QM_ID_H264E);
    // The third page's address is taken in domain 2.
    static char page[2 * 4096];
    // Rounds up to the next page boundary. The array is two pages long, so one whole aligned page
    // fits wherever it begins.
    u64 pa = (u64)(((unsigned long)page + 4095) & ~4095ul);
    ASSERT_EQ(TM(osal_iommu_map)(domain(2), PROT_IOVA_BASE + 2 * 4096, pa, 4096, 7), 0);
    long live = sim_live_allocations();
    // Both outputs start with values other than zero, so the checks below show that the failing
    // call cleared them.
    u64 io = 1;
    void *k = &f;
    sim_printk_clear();
    EXPECT_EQ(TM(media_protect_mem_malloc_)(&f, 4 * 4096, &io, &k, 0, "p"), -1);
    EXPECT_TRUE(sim_printk_contains("iommu_map failed"));
    EXPECT_EQ(io, 0u);
    EXPECT_EQ(k, nullptr);
    EXPECT_EQ(sim_live_allocations(), live);
    // Goes through all 12 pairs of page and domain except the one the test mapped itself. The 11
    // others must be empty, including those that were mapped before the failure.
    for (u64 p = 0; p < 4; p++) {
        char c;
        for (u32 d = 0; d < 3; d++) {
            if (d == 2 && p == 2)
                continue;  // the test's own mapping
            EXPECT_NE(sim_iommu_dma(domain(d), PROT_IOVA_BASE + p * 4096, &c, 1, false), 0) << p << " " << d;
        }
    }
    EXPECT_EQ(f.total, 0u);
    // The allocator's rollback left this mapping alone, so the test has to remove it.
    TM(osal_iommu_unmap)(domain(2), PROT_IOVA_BASE + 2 * 4096, 4096);
    TM(media_mem_file_uninit)(&f);
}

// ---------------------------------------------------------------- memory zones
class MmzTest : public MediaMemTest {};

TEST_F(MmzTest, AllocateFreeAndForeignFrees)
{
    u64 phys = 0;
    void *kva = nullptr;
    ASSERT_EQ(TM(cmpi_mmz_malloc_cached)("zone", "buf", &phys, &kva, 4096), 0);
    memcpy(kva, "zone bytes", 11);
    char back[11] = {};
    // The address returned as phys is one the process can read directly; it shows the bytes
    // written through kva.
    ASSERT_EQ(sim_user_read((void *)phys, back, 11), 11u);
    EXPECT_STREQ(back, "zone bytes");
    // This variant returns the address itself, so 0 is its failure value.
    EXPECT_EQ(TM(cmpi_mmz_malloc)("zone", "buf", 0), 0u);

    // Another process cannot free it.
    sim_task_desc other;
    other.pid = 900;
    struct task_struct *t = sim_task_create(other);
    // From here on the module sees process 900 as the caller. Passing null below switches back to
    // the default task, which owns the buffer.
    sim_set_current(t);
    TM(cmpi_mmz_free)(phys);
    sim_set_current(nullptr);
    ASSERT_EQ(sim_user_read((void *)phys, back, 11), 11u) << "still there";

    long live = sim_live_allocations();
    TM(cmpi_mmz_free)(phys);
    EXPECT_LT(sim_live_allocations(), live);
    // Counted anew after the real free, so that the repeated one can be checked for changing
    // nothing.
    live = sim_live_allocations();
    TM(cmpi_mmz_free)(phys);  // a second free of one address finds nothing
    EXPECT_EQ(sim_live_allocations(), live);
    TM(cmpi_unmap)();
    sim_task_destroy(t);
}

TEST_F(MmzTest, SeventeenthProcessIsRefused)
{
    std::vector<struct task_struct *> tasks;
    std::vector<u64> bufs;
    // Every task takes one buffer and with it one entry in the process list. Tasks 0 to 15 fill
    // the 16 entries, and number 16, with pid 1016, finds none left.
    for (int i = 0; i < 17; i++) {
        sim_task_desc d;
        d.pid = 1000 + i;
        tasks.push_back(sim_task_create(d));
        sim_set_current(tasks.back());
        u64 p = TM(cmpi_mmz_malloc)("zone", "buf", 4096);
        if (i < 16) {
            EXPECT_NE(p, 0u) << i;
        } else {
            EXPECT_EQ(p, 0u);
            EXPECT_TRUE(sim_printk_contains("g_mfile_list have been fully, can't new mfile for pid=1016!"));
        }
        // The refused 0 is stored as well, which keeps the indexes of bufs and tasks in step.
        bufs.push_back(p);
    }
    for (int i = 0; i < 16; i++) {
        // A buffer can be freed only by the process that allocated it, so the current task is
        // switched before each free.
        sim_set_current(tasks[i]);
        TM(cmpi_mmz_free)(bufs[i]);
    }
    sim_set_current(tasks[16]);
    // The process refused above now gets a buffer: an entry becomes free once its process has
    // released its last one.
    u64 p = TM(cmpi_mmz_malloc)("zone", "buf", 4096);
    EXPECT_NE(p, 0u) << "entries are free again";
    TM(cmpi_mmz_free)(p);
    sim_set_current(nullptr);
    for (auto *t : tasks)
        sim_task_destroy(t);
}

TEST_F(MmzTest, MappingTwiceNeedsTwoReleases)
{
    void *kva = nullptr;
    ASSERT_EQ(TM(media_kernel_mem_malloc)(4096, 0, &kva), 0);
    u32 me = (u32)TM(osal_get_current_tgid)();
    u64 u1 = 0, u2 = 0;
    ASSERT_EQ(TM(cmpi_mmz_acquire_uva)(4096, kva, &u1, me), 0);
    // The second call returns the address of the first and counts one more user instead of mapping
    // again.
    ASSERT_EQ(TM(cmpi_mmz_acquire_uva)(4096, kva, &u2, me), 0);
    EXPECT_EQ(u1, u2);
    memcpy(kva, "twice", 6);
    EXPECT_EQ(TM(cmpi_mmz_release_uva)(u1), 0);
    char back[6] = {};
    ASSERT_EQ(sim_user_read((void *)u1, back, 6), 6u) << "still mapped after one release";
    // The count drops to zero here and the mapping goes. One release more has nothing to find and
    // returns -1.
    EXPECT_EQ(TM(cmpi_mmz_release_uva)(u1), 0);
    EXPECT_EQ(sim_user_read((void *)u1, back, 6), 0u);
    EXPECT_EQ(TM(cmpi_mmz_release_uva)(u1), -1);
    // The process id must be that of the caller; any other is refused even for a valid buffer.
    EXPECT_EQ(TM(cmpi_mmz_acquire_uva)(4096, kva, &u1, me + 77), -1) << "only the caller gets an entry";
    TM(media_kernel_mem_free)(kva);
}

}  // namespace
