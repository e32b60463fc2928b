// Lock-order checking: an inversion between two lock classes is reported
// (naming both and where they were taken) even when no deadlock happened;
// classes come from the init site, a static definition or a key.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernel_fixture.h"

#include <linux/lockdep.h>
#include <linux/mutex.h>
#include <linux/spinlock.h>

namespace {

std::vector<std::string> g_reports;
void keep_report(const char *r) { g_reports.push_back(r); }

// Locks initialised by one call site share a class.
noinline void init_lock(struct mutex *m)
{
    mutex_init(m);
    __asm__ volatile("" ::: "memory");  // not a tail call: the call site stays here
}

class LockdepTest : public simtest::KernelTest {
protected:
    void SetUp() override
    {
        KernelTest::SetUp();
        g_reports.clear();
        sim_set_bug_handler(keep_report);
    }
};

DEFINE_MUTEX(s_outer);
DEFINE_SPINLOCK(s_inner);

TEST_F(LockdepTest, InversionIsReportedWithoutADeadlock)
{
    mutex_lock(&s_outer);
    spin_lock(&s_inner);
    spin_unlock(&s_inner);
    mutex_unlock(&s_outer);
    EXPECT_TRUE(g_reports.empty());
    // The same order again is fine; the opposite one is reported once.
    for (int i = 0; i < 2; i++) {
        mutex_lock(&s_outer);
        spin_lock(&s_inner);
        spin_unlock(&s_inner);
        mutex_unlock(&s_outer);
    }
    EXPECT_TRUE(g_reports.empty());
    for (int i = 0; i < 2; i++) {
        spin_lock(&s_inner);
        if (mutex_trylock(&s_outer))  // a trylock cannot deadlock
            mutex_unlock(&s_outer);
        spin_unlock(&s_inner);
    }
    EXPECT_TRUE(g_reports.empty());
    struct mutex m;
    mutex_init(&m);
    mutex_lock(&m);
    mutex_lock(&s_outer);
    mutex_unlock(&s_outer);
    mutex_unlock(&m);
    mutex_lock(&s_outer);
    mutex_lock(&m);  // s_outer -> m after m -> s_outer
    mutex_unlock(&m);
    mutex_unlock(&s_outer);
    ASSERT_EQ(1u, g_reports.size());
    const std::string &r = g_reports[0];
    EXPECT_NE(std::string::npos, r.find("circular locking dependency")) << r;
    EXPECT_NE(std::string::npos, r.find("mutex initialised at")) << r;
    EXPECT_NE(std::string::npos, r.find("lock at")) << r;  // the static s_outer
    EXPECT_NE(std::string::npos, r.find("linux_lockdep_test")) << r;  // where they were taken
}

TEST_F(LockdepTest, CycleThroughAThirdClassAndRwLocks)
{
    struct rw_semaphore x;
    struct mutex y, w;
    rwlock_t z;
    init_rwsem(&x);
    mutex_init(&y);
    mutex_init(&w);
    rwlock_init(&z);
    down_read(&x);
    mutex_lock(&y);  // x -> y
    read_lock(&z);   // y -> z
    read_unlock(&z);
    mutex_unlock(&y);
    up_read(&x);
    mutex_lock(&y);
    mutex_lock(&w);  // y -> w
    mutex_unlock(&w);
    mutex_unlock(&y);
    down_write(&x);
    write_lock(&z);  // x -> z agrees with x -> y -> z
    write_unlock(&z);
    up_write(&x);
    mutex_lock(&w);
    if (down_write_trylock(&x))  // a trylock orders nothing
        up_write(&x);
    mutex_unlock(&w);
    EXPECT_TRUE(g_reports.empty());
    mutex_lock(&w);
    down_read(&x);  // w -> x closes x -> y -> w
    up_read(&x);
    mutex_unlock(&w);
    ASSERT_EQ(1u, g_reports.size());
    EXPECT_NE(std::string::npos, g_reports[0].find("through other locks")) << g_reports[0];
}

// Locks initialised at one place share a class (nesting two of them is
// not checked); lockdep_set_class splits them so their order counts.
TEST_F(LockdepTest, ClassesComeFromTheInitSiteOrAKey)
{
    struct mutex locks[2];
    for (auto &l : locks)
        init_lock(&l);
    mutex_lock(&locks[0]);
    mutex_lock(&locks[1]);
    mutex_unlock(&locks[1]);
    mutex_unlock(&locks[0]);
    mutex_lock(&locks[1]);
    mutex_lock(&locks[0]);
    mutex_unlock(&locks[0]);
    mutex_unlock(&locks[1]);
    EXPECT_TRUE(g_reports.empty());

    static struct lock_class_key key_a, key_b;
    lockdep_set_class(&locks[0], &key_a);
    lockdep_set_class(&locks[1], &key_b);
    mutex_lock(&locks[0]);
    mutex_lock(&locks[1]);
    mutex_unlock(&locks[1]);
    mutex_unlock(&locks[0]);
    mutex_lock(&locks[1]);
    mutex_lock(&locks[0]);
    mutex_unlock(&locks[0]);
    mutex_unlock(&locks[1]);
    ASSERT_EQ(1u, g_reports.size());
    EXPECT_NE(std::string::npos, g_reports[0].find("&key_a")) << g_reports[0];
    EXPECT_NE(std::string::npos, g_reports[0].find("&key_b")) << g_reports[0];
}

}  // namespace
