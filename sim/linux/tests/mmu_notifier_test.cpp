// MMU notifiers: one subscription per (ops, mm), checked to be taken under
// the mmap write lock, released once when the process's address space
// ends, freed by the last put (which a release callback may make itself).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <sim/kernel.h>
#include <linux/mmu_notifier.h>
#include <linux/sched.h>
#include <linux/slab.h>

namespace {

// Checks the sharing and lifetime rules of mmu_notifier_get, mmu_notifier_get_locked and
// mmu_notifier_put through callbacks that count allocations and frees and log releases. The tests
// create processes, subscribe to their address spaces and compare the global counters after puts
// and task destruction. SetUp clears those globals, so a test starts counting from zero.
struct Sub {
    struct mmu_notifier n;
    int id;
};
int g_allocs, g_frees, g_next;
std::vector<std::pair<int, struct mm_struct *>> g_released;
bool g_put_in_release;
std::vector<std::string> g_bugs;

// Returns the address of the embedded notifier. free_sub and release_sub get back to the Sub with
// container_of, so the notifier must stay a member of the allocated block.
struct mmu_notifier *alloc_sub(struct mm_struct *)
{
    auto *s = (Sub *)kzalloc(sizeof(Sub), GFP_KERNEL);
    s->id = ++g_next;
    g_allocs++;
    return &s->n;
}
void free_sub(struct mmu_notifier *n)
{
    g_frees++;
    kfree(container_of(n, Sub, n));
}
void release_sub(struct mmu_notifier *n, struct mm_struct *mm)
{
    g_released.push_back({container_of(n, Sub, n)->id, mm});
    // When the owner holds no other reference, this put is the last one, as it is for b in the
    // first test.
    if (g_put_in_release)
        mmu_notifier_put(n);
}
const struct mmu_notifier_ops kOps = {release_sub, alloc_sub, free_sub};

class MmuNotifierTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        sim_reset();
        g_allocs = g_frees = g_next = 0;
        g_released.clear();
        g_put_in_release = false;
        g_bugs.clear();
    }
    void TearDown() override
    {
        sim_set_current(nullptr);
        sim_reset();
    }
    struct task_struct *process(pid_t pid)
    {
        sim_task_desc d;
        d.pid = pid;
        return sim_task_create(d);
    }
};

TEST_F(MmuNotifierTest, OneSubscriptionPerAddressSpaceReleasedWhenItEnds)
{
    struct task_struct *a = process(501), *b = process(502);
    struct mmu_notifier *na = mmu_notifier_get(&kOps, a->mm);
    struct mmu_notifier *na2 = mmu_notifier_get(&kOps, a->mm);
    struct mmu_notifier *nb = mmu_notifier_get(&kOps, b->mm);
    ASSERT_FALSE(IS_ERR_OR_NULL(na));
    EXPECT_EQ(na, na2) << "shared per (ops, mm)";
    EXPECT_NE(na, nb);
    // Three gets make two allocations: a's two calls share one object and b has its own.
    EXPECT_EQ(g_allocs, 2);
    // Saved now because the comparison below runs after a is destroyed.
    struct mm_struct *mm_a = a->mm;
    sim_task_destroy(a);
    ASSERT_EQ(g_released.size(), 1u);
    EXPECT_EQ(g_released[0].second, mm_a);
    EXPECT_EQ(g_frees, 0) << "still referenced by its owner";
    mmu_notifier_put(na);
    EXPECT_EQ(g_frees, 0);
    // Two gets on a need two puts: the first leaves g_frees at 0, this one brings it to 1.
    mmu_notifier_put(na2);
    EXPECT_EQ(g_frees, 1);
    // b's subscription lives on and is released with b, freed by the
    // release callback's own put.
    g_put_in_release = true;
    sim_task_destroy(b);
    EXPECT_EQ(g_released.size(), 2u);
    EXPECT_EQ(g_frees, 2);
}

TEST_F(MmuNotifierTest, GetLockedWithoutTheWriteLockIsABug)
{
    struct task_struct *a = process(601);
    // The lambda captures nothing and records the report in a global, where the test can read it.
    auto prev = sim_set_bug_handler([](const char *r) { g_bugs.push_back(r); });
    mmap_read_lock(a->mm);
    struct mmu_notifier *n = mmu_notifier_get_locked(&kOps, a->mm);
    mmap_read_unlock(a->mm);
    sim_set_bug_handler(prev);
    ASSERT_EQ(g_bugs.size(), 1u);
    EXPECT_NE(g_bugs[0].find("not held for writing"), std::string::npos);
    // The reported call still took a reference, so it is put like any other, and the next get
    // starts from a new subscription.
    mmu_notifier_put(n);
    EXPECT_EQ(g_frees, 1);
    mmap_write_lock(a->mm);
    n = mmu_notifier_get_locked(&kOps, a->mm);
    mmap_write_unlock(a->mm);
    EXPECT_TRUE(g_bugs.size() == 1u);
    mmu_notifier_put(n);
    sim_task_destroy(a);
    EXPECT_TRUE(g_released.empty()) << "no subscription left to release";
}

}  // namespace
