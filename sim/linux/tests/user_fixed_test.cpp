// Test memory at fixed user addresses: the mapping holds a reference on
// each page's descriptor and gives it back however it goes (unmapped,
// unmapped in part, torn down with its process), so a process that dies
// with such memory mapped leaves nothing behind.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include <sim/kernel.h>
#include <sim/user_fixed.h>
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

}  // namespace
