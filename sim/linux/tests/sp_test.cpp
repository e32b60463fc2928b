// The share pool: k2u aliases in the device windows and u2k kernel views,
// checked against the window bounds Python's integers give.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "kernel_fixture.h"
#include <linux/err.h>
#include <linux/share_pool.h>
#include <linux/slab.h>
#include <linux/vmalloc.h>

namespace {

// [start, end) of device d's window, computed by Python.
std::pair<unsigned long, unsigned long> python_window(int d)
{
    // The expected bounds are worked out apart from the layer's own constants: windows are 2^34
    // bytes each and start at 2^47 - 2^44. For d = 1 the script prints 123162482180096 and
    // 123179662049280, and the second is where device 2's window begins.
    std::string cmd = "/usr/bin/python3 -c 'd=" + std::to_string(d) +
                      "; s=2**47-2**44+d*2**34; print(s, s+2**34)'";
    FILE *p = popen(cmd.c_str(), "r");
    unsigned long s = 0, e = 0;
    if (p) {
        // Both numbers must be read, else the pair stays 0, 0. An end of 0 cannot pass the
        // caller's upper bound check, so a machine where the script fails to run fails the test
        // instead of skipping the comparison.
        if (fscanf(p, "%lu %lu", &s, &e) != 2)
            s = e = 0;
        pclose(p);
    }
    return {s, e};
}

class SharePoolTest : public simtest::KernelTest {
protected:
    // Makes a simulated process with a chosen pid, the number by which the share calls name their
    // target. The caller gets a raw pointer for sim_set_current and sim_task_destroy.
    struct task_struct *proc(pid_t pid)
    {
        sim_task_desc d;
        d.pid = pid;
        return sim_task_create(d);
    }
};

TEST_F(SharePoolTest, K2uAliasIsTheKernelMemoryInTheDeviceWindow)
{
    struct task_struct *a = proc(300), *b = proc(301);
    // 12388 bytes: three full pages and 100 bytes of a fourth, so the alias has to cover a partly
    // used last page.
    const size_t len = 3 * 4096 + 100;
    auto *k = (unsigned char *)vmalloc(len);
    ASSERT_NE(k, nullptr);
    for (size_t i = 0; i < len; i++)
        k[i] = (unsigned char)(i * 7);
    for (int dev : {0, 1, 5}) {
        SCOPED_TRACE(dev);
        // The device id sits in the flags from bit 32 up, beside SP_DVPP in the low part. The
        // owner is named by pid 300, not taken from the current task, which is null at this point
        // in each round.
        void *u = mg_sp_make_share_k2u((unsigned long)k, len, SP_DVPP | ((unsigned long)dev << 32), 300, 0);
        ASSERT_FALSE(IS_ERR(u));
        auto w = python_window(dev);
        EXPECT_GE((unsigned long)u, w.first);
        // The window's end is exclusive, so an alias may end exactly on it.
        EXPECT_LE((unsigned long)u + len, w.second);
        EXPECT_TRUE(mg_is_sharepool_addr((unsigned long)u));
        // User reads, user writes and unshare act for the current task, so the owner is made
        // current before the alias is used.
        sim_set_current(a);
        unsigned char got[len];
        ASSERT_EQ(sim_user_read(u, got, len), len);
        EXPECT_EQ(memcmp(got, k, len), 0);
        unsigned char v = 0xEE;
        // Offset 4097 is the second byte of the second page, which shows that the write lands
        // right beyond the first page too.
        ASSERT_EQ(sim_user_write((unsigned char *)u + 4097, &v, 1), 1u);
        EXPECT_EQ(k[4097], 0xEE) << "a write through the alias is seen by the kernel";
        // Puts back the pattern byte (4097 * 7 = 28679, which is 7 modulo 256). If 0xEE stayed,
        // the same check for the next device would hold even when its write went nowhere.
        k[4097] = (unsigned char)(4097 * 7);
        // The kernel view of the alias is the kernel memory again.
        void *back = mg_sp_make_share_u2k((unsigned long)u + 10, 5000, 300);
        ASSERT_FALSE(IS_ERR(back));
        // The offset of 10 into the alias is kept, and the range of 5000 bytes crosses a page
        // boundary.
        EXPECT_EQ(back, k + 10);
        EXPECT_EQ(mg_sp_unshare((unsigned long)back, 5000, 0), 0);
        sim_set_current(b);
        EXPECT_EQ(sim_user_read(u, got, 16), 0u) << "another process cannot reach it";
        // The refusal must also leave the alias in place: the owner's unshare just below still
        // succeeds.
        EXPECT_EQ(mg_sp_unshare((unsigned long)u, len, 0), -EINVAL) << "nor remove it";
        sim_set_current(a);
        EXPECT_EQ(mg_sp_unshare((unsigned long)u, len, 0), 0);
        // Once unshared, the address reads as 0 bytes even for its former owner.
        EXPECT_EQ(sim_user_read(u, got, 16), 0u);
        sim_set_current(nullptr);
    }
    // The refused unshare gives an error code only; it is not counted as a bug.
    EXPECT_EQ(simtest::g_bugs.load(), 0);
    vfree(k);
    sim_task_destroy(a);
    sim_task_destroy(b);
}

TEST_F(SharePoolTest, AliasesAreUniqueReadOnlyWhenAskedAndRefusedOnBadInput)
{
    struct task_struct *a = proc(310), *b = proc(311);
    auto *k = (unsigned char *)kzalloc(4096, GFP_KERNEL);
    // Both calls share the same 64 bytes of k, so a difference between the addresses comes from
    // the process and the flags alone.
    void *ua = mg_sp_make_share_k2u((unsigned long)k, 64, 0, 310, 0);
    void *ub = mg_sp_make_share_k2u((unsigned long)k, 64, SP_PROT_RO, 311, 0);
    ASSERT_FALSE(IS_ERR(ua));
    ASSERT_FALSE(IS_ERR(ub));
    EXPECT_NE(ua, ub) << "addresses are unique across processes";
    sim_set_current(b);
    unsigned char v = 1;
    EXPECT_EQ(sim_user_write(ub, &v, 1), 0u) << "read-only alias";
    EXPECT_EQ(mg_sp_alias_read_only((unsigned long)ub, 64), 1);
    // Each alias is removed while its own process is current, since another process gets -EINVAL.
    EXPECT_EQ(mg_sp_unshare((unsigned long)ub, 64, 0), 0);
    sim_set_current(a);
    EXPECT_EQ(mg_sp_alias_read_only((unsigned long)ua, 64), 0);
    EXPECT_EQ(mg_sp_unshare((unsigned long)ua, 64, 0), 0);
    sim_set_current(nullptr);
    // The calls run while the array is being built, so the loop only compares stored results. Pid
    // 310 still exists here, which leaves one cause of refusal in each of its rows. Device 1024 is
    // the first past the pool: 1024 * 2^34 = 2^44, so its window would start at 2^47.
    const struct {
        const char *name;
        void *r;
        long err;
    } cases[] = {
        {"no such process", mg_sp_make_share_k2u((unsigned long)k, 64, 0, 9999, 0), -ESRCH},
        {"size 0", mg_sp_make_share_k2u((unsigned long)k, 0, 0, 310, 0), -EINVAL},
        {"device past the pool", mg_sp_make_share_k2u((unsigned long)k, 64, 1024UL << 32, 310, 0), -EINVAL},
        {"unmapped user range", mg_sp_make_share_u2k(0x1000, 64, 310), -EFAULT},
    };
    for (const auto &c : cases) {
        EXPECT_TRUE(IS_ERR(c.r)) << c.name;
        EXPECT_EQ(PTR_ERR(c.r), c.err) << c.name;
    }
    // The pool is a half-open range: the address just before its start and its end address are
    // both outside.
    EXPECT_FALSE(mg_is_sharepool_addr(MMAP_SHARE_POOL_START - 1));
    EXPECT_FALSE(mg_is_sharepool_addr(MMAP_SHARE_POOL_END));
    kfree(k);
    sim_task_destroy(a);
    sim_task_destroy(b);
}

// Low-range aliases lie below 2^34, apart from each other by a guard page
// across processes, and a removed one leaves its place to the next.
TEST_F(SharePoolTest, LowAliasesStayBelowTheLimitAndTheirPlacesAreReused)
{
    struct task_struct *a = proc(330), *b = proc(331);
    // 8200 bytes, which take three pages, the last holding only 8 bytes.
    const size_t len = 2 * 4096 + 8;
    auto *k = (unsigned char *)vmalloc(len);
    ASSERT_NE(k, nullptr);
    for (size_t i = 0; i < len; i++)
        k[i] = (unsigned char)(i * 5 + 1);
    void *ua = mg_sp_make_share_k2u_low((unsigned long)k, len, SP_PROT_RO, 330, 0);
    void *ub = mg_sp_make_share_k2u_low((unsigned long)k, len, 0, 331, 0);
    ASSERT_FALSE(IS_ERR(ua));
    ASSERT_FALSE(IS_ERR(ub));
    EXPECT_EQ((unsigned long)ua, SP_LOW_START);
    // The first alias fills pages 0 to 2 and page 3 stays empty, so the second starts at page 4,
    // 16384 bytes further.
    EXPECT_EQ((unsigned long)ub, SP_LOW_START + 4 * 4096) << "three pages and a guard page further";
    // Low aliases are real aliases but lie outside the device windows, so this test of an address
    // cannot be used to recognise them.
    EXPECT_FALSE(mg_is_sharepool_addr((unsigned long)ua));
    sim_set_current(a);
    unsigned char got[len];
    ASSERT_EQ(sim_user_read(ua, got, len), len);
    EXPECT_EQ(memcmp(got, k, len), 0);
    unsigned char v = 9;
    EXPECT_EQ(sim_user_write(ua, &v, 1), 0u) << "read-only alias";
    EXPECT_EQ(mg_sp_alias_read_only((unsigned long)ua, len), 1);
    EXPECT_EQ(mg_sp_unshare((unsigned long)ua, len, 0), 0);
    sim_set_current(nullptr);
    // One page fits into the place ua left in front of ub, which is still live.
    void *uc = mg_sp_make_share_k2u_low((unsigned long)k, 4096, 0, 330, 0);
    ASSERT_FALSE(IS_ERR(uc));
    EXPECT_EQ(uc, ua) << "the freed place is handed out again";
    // The request is one page smaller than the whole low range, so it fails for lack of a gap and
    // not for its size alone: uc and ub both occupy part of the range.
    void *big = mg_sp_make_share_k2u_low((unsigned long)k, SP_LOW_END - SP_LOW_START - 4096, 0, 330, 0);
    EXPECT_EQ(PTR_ERR(big), -ENOMEM) << "no gap of that size is left";
    EXPECT_EQ(PTR_ERR(mg_sp_make_share_k2u_low((unsigned long)k, 64, 0, 9999, 0)), -ESRCH);
    EXPECT_EQ(PTR_ERR(mg_sp_make_share_k2u_low((unsigned long)k, 0, 0, 330, 0)), -EINVAL);
    // uc belongs to process 330 and ub to 331, so the current task changes between the two
    // removals.
    sim_set_current(a);
    EXPECT_EQ(mg_sp_unshare((unsigned long)uc, 4096, 0), 0);
    sim_set_current(b);
    EXPECT_EQ(mg_sp_unshare((unsigned long)ub, len, 0), 0);
    sim_set_current(nullptr);
    EXPECT_EQ(simtest::g_bugs.load(), 0);
    vfree(k);
    sim_task_destroy(a);
    sim_task_destroy(b);
}

TEST_F(SharePoolTest, U2kOfTestMemoryAndLiveAliasesAtReset)
{
    struct task_struct *a = proc(320);
    sim_set_current(a);
    static unsigned char buf[8192];
    // Maps the buffer for the current task, which is why a is current here; the share call below
    // needs only the pid.
    sim_user_map(buf, sizeof(buf));
    sim_set_current(nullptr);
    void *kv = mg_sp_make_share_u2k((unsigned long)buf + 100, 5000, 320);
    ASSERT_FALSE(IS_ERR(kv));
    // The kernel view of user memory is the same address in this model, with the offset of 100
    // kept.
    EXPECT_EQ(kv, buf + 100);
    auto *k = (unsigned char *)kzalloc(64, GFP_KERNEL);
    ASSERT_FALSE(IS_ERR(mg_sp_make_share_k2u((unsigned long)k, 64, 0, 320, 0)));
    // Resets with one u2k view and one k2u alias still live. Each counts as one bug, and k, which
    // is also still allocated, adds none to the 2 expected.
    sim_reset();
    EXPECT_EQ(simtest::g_bugs.load(), 2) << "both aliases are reported";
    kfree(k);
}

}  // namespace
