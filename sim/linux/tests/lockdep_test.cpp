// Lock-order checking: an inversion between two lock classes is reported
// (naming both and where they were taken) even when no deadlock happened;
// classes come from the init line, a static definition or a key. A class
// used in an interrupt and elsewhere with that interrupt enabled, an
// interrupt-safe class held while taking an unsafe one, and two locks of
// one class nested without a subclass are reported too.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kernel_fixture.h"

#include <linux/interrupt.h>
#include <linux/lockdep.h>
#include <linux/mutex.h>
#include <linux/spinlock.h>
#include <linux/timer.h>

namespace {

std::mutex g_reports_lock;
std::vector<std::string> g_reports;
void keep_report(const char *r)
{
    std::lock_guard<std::mutex> g(g_reports_lock);
    g_reports.push_back(r);
}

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
    EXPECT_NE(std::string::npos, r.find("[&m]")) << r;       // by its init line's expression
    EXPECT_NE(std::string::npos, r.find("[s_outer]")) << r;  // the static one by its name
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

// Locks initialised at one place share a class (nesting two of them needs
// a subclass); lockdep_set_class splits them so their order counts.
TEST_F(LockdepTest, ClassesComeFromTheInitSiteOrAKey)
{
    struct mutex locks[2];
    for (auto &l : locks)
        init_lock(&l);
    mutex_lock(&locks[0]);
    mutex_lock_nested(&locks[1], SINGLE_DEPTH_NESTING);
    mutex_unlock(&locks[1]);
    mutex_unlock(&locks[0]);
    mutex_lock(&locks[1]);
    mutex_lock_nested(&locks[0], SINGLE_DEPTH_NESTING);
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

// ---- interrupt safety and nesting ----------------------------------------
// Two locks with named classes, taken from an interrupt handler, a timer
// callback or process context as each case says.
struct irq_locks {
    spinlock_t a, b;
    struct mutex m1, m2;
};
irq_locks g_il;
struct lock_class_key key_first, key_second, key_mutex;

// What the interrupt side does: take `a` (and, for the order case, `b`
// under it is done elsewhere).
irqreturn_t take_a_in_handler(int, void *)
{
    spin_lock(&g_il.a);
    spin_unlock(&g_il.a);
    return IRQ_HANDLED;
}
void take_a_in_timer(struct timer_list *)
{
    spin_lock(&g_il.a);
    spin_unlock(&g_il.a);
}
constexpr unsigned int kIrq = 77;

void run_handler()
{
    ASSERT_EQ(0, request_irq(kIrq, take_a_in_handler, 0, "lockdep", &g_il));
    sim_irq_raise(kIrq);
    free_irq(kIrq, &g_il);
}
void run_timer()
{
    struct timer_list t;
    timer_setup(&t, take_a_in_timer, 0);
    mod_timer(&t, jiffies + 1);
    sim_time_advance_ms(10);
    del_timer_sync(&t);
}

struct irq_case {
    const char *name;
    void (*run)();
    bool reported;
    std::vector<const char *> names;  // in the report: classes and contexts
};
const irq_case kIrqCases[] = {
    {"HandlerLockAndSpinLockElsewhere",
     [] {
         run_handler();
         spin_lock(&g_il.a);
         spin_unlock(&g_il.a);
     },
     true, {"inconsistent lock state", "&key_first", "hard-irq context", "process context, interrupts enabled"}},
    {"HandlerLockAndSpinLockIrqsaveElsewhere",
     [] {
         unsigned long flags;
         spin_lock_irqsave(&g_il.a, flags);
         spin_unlock_irqrestore(&g_il.a, flags);
         run_handler();
         spin_lock_irq(&g_il.a);
         spin_unlock_irq(&g_il.a);
     },
     false, {}},
    {"SpinLockFirstThenHandlerLock",
     [] {
         spin_lock(&g_il.a);
         spin_unlock(&g_il.a);
         run_handler();
     },
     true, {"inconsistent lock state", "&key_first", "hard-irq context", "process context, interrupts enabled"}},
    {"TimerLockAndSpinLockElsewhere",
     [] {
         run_timer();
         spin_lock(&g_il.a);
         spin_unlock(&g_il.a);
     },
     true, {"inconsistent lock state", "&key_first", "soft-irq context", "bottom halves enabled"}},
    {"TimerLockAndSpinLockBhElsewhere",
     [] {
         run_timer();
         spin_lock_bh(&g_il.a);
         spin_unlock_bh(&g_il.a);
     },
     false, {}},
    {"IrqSafeHeldWhileTakingIrqUnsafe",
     [] {
         spin_lock(&g_il.b);  // b: taken with interrupts enabled
         spin_unlock(&g_il.b);
         run_handler();  // a: taken in a handler
         unsigned long flags;
         spin_lock_irqsave(&g_il.a, flags);
         spin_lock(&g_il.b);
         spin_unlock(&g_il.b);
         spin_unlock_irqrestore(&g_il.a, flags);
     },
     true, {"hard-irq-safe -> hard-irq-unsafe", "&key_first", "&key_second", "hard-irq context", "process context"}},
    {"IrqSafeOrderedBeforeUnsafeLater",
     [] {
         // The order is recorded first, b's unsafe use comes after it.
         run_handler();
         unsigned long flags;
         spin_lock_irqsave(&g_il.a, flags);
         spin_lock(&g_il.b);
         spin_unlock(&g_il.b);
         spin_unlock_irqrestore(&g_il.a, flags);
         spin_lock(&g_il.b);
         spin_unlock(&g_il.b);
     },
     true, {"hard-irq-safe -> hard-irq-unsafe", "&key_first", "&key_second", "hard-irq context", "process context"}},
    {"NestedMutexWithSubclass",
     [] {
         mutex_lock(&g_il.m1);
         mutex_lock_nested(&g_il.m2, 1);
         mutex_unlock(&g_il.m2);
         mutex_unlock(&g_il.m1);
     },
     false, {}},
    {"NestedMutexWithoutSubclass",
     [] {
         mutex_lock(&g_il.m1);
         mutex_lock(&g_il.m2);
         mutex_unlock(&g_il.m2);
         mutex_unlock(&g_il.m1);
     },
     true, {"recursive locking", "&key_mutex", "process context"}},
    {"NestedSpinLockWithSubclass",
     [] {
         spin_lock_init(&g_il.b);
         lockdep_set_class(&g_il.b, &key_first);
         unsigned long flags;
         spin_lock_irqsave(&g_il.a, flags);
         spin_lock_nested(&g_il.b, SINGLE_DEPTH_NESTING);
         spin_unlock(&g_il.b);
         spin_unlock_irqrestore(&g_il.a, flags);
     },
     false, {}},
    {"RwlockReadersNest",
     [] {
         rwlock_t x, y;
         rwlock_init(&x);
         rwlock_init(&y);
         static struct lock_class_key key_rw;
         lockdep_set_class(&x, &key_rw);
         lockdep_set_class(&y, &key_rw);
         read_lock(&x);
         read_lock(&y);
         read_unlock(&y);
         read_unlock(&x);
     },
     false, {}},
};

class IrqSafetyTest : public LockdepTest, public ::testing::WithParamInterface<irq_case> {};

TEST_P(IrqSafetyTest, Reports)
{
    const irq_case &c = GetParam();
    spin_lock_init(&g_il.a);
    spin_lock_init(&g_il.b);
    mutex_init(&g_il.m1);
    mutex_init(&g_il.m2);
    lockdep_set_class(&g_il.a, &key_first);
    lockdep_set_class(&g_il.b, &key_second);
    lockdep_set_class(&g_il.m1, &key_mutex);
    lockdep_set_class(&g_il.m2, &key_mutex);
    c.run();
    if (!c.reported) {
        EXPECT_TRUE(g_reports.empty()) << g_reports.front();
        return;
    }
    ASSERT_EQ(1u, g_reports.size());
    for (const char *n : c.names)
        EXPECT_NE(std::string::npos, g_reports[0].find(n)) << n << " in\n" << g_reports[0];
    EXPECT_NE(std::string::npos, g_reports[0].find("linux_lockdep_test")) << g_reports[0];  // where
}
INSTANTIATE_TEST_SUITE_P(Cases, IrqSafetyTest, ::testing::ValuesIn(kIrqCases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- locks taken again ---------------------------------------------------
// A lock whose class, orderings and contexts the checking has seen is
// taken again without a look at its records; what is new about an
// acquisition must still be found after many such ones.
struct lock_class_key g_deep_keys[12];
spinlock_t g_deep_locks[12];
struct lock_class_key key_third;

void take_a_then_b(int times)
{
    for (int i = 0; i < times; i++) {
        unsigned long flags;
        spin_lock_irqsave(&g_il.a, flags);
        spin_lock(&g_il.b);
        spin_unlock(&g_il.b);
        spin_unlock_irqrestore(&g_il.a, flags);
    }
}

const irq_case kRepeatCases[] = {
    {"NewContextAfterManyAcquisitions",
     [] {
         for (int i = 0; i < 100; i++) {
             spin_lock(&g_il.a);
             spin_unlock(&g_il.a);
         }
         run_handler();
     },
     true, {"inconsistent lock state", "&key_first", "hard-irq context", "process context, interrupts enabled"}},
    {"InversionAfterAKnownOrder",
     [] {
         take_a_then_b(100);
         spin_lock(&g_il.b);
         spin_lock(&g_il.a);
         spin_unlock(&g_il.a);
         spin_unlock(&g_il.b);
     },
     true, {"circular locking dependency", "&key_first", "&key_second"}},
    {"ClassSetAgainAfterUse",
     [] {
         // Once a has a class of its own, b before it closes no cycle.
         take_a_then_b(100);
         lockdep_set_class(&g_il.a, &key_third);
         spin_lock(&g_il.b);
         spin_lock(&g_il.a);
         spin_unlock(&g_il.a);
         spin_unlock(&g_il.b);
     },
     false, {}},
    {"SubclassKnownThenLeftOut",
     [] {
         lockdep_set_class(&g_il.b, &key_first);
         for (int i = 0; i < 100; i++) {
             spin_lock(&g_il.a);
             spin_lock_nested(&g_il.b, SINGLE_DEPTH_NESTING);
             spin_unlock(&g_il.b);
             spin_unlock(&g_il.a);
         }
         spin_lock(&g_il.a);
         spin_lock(&g_il.b);
         spin_unlock(&g_il.b);
         spin_unlock(&g_il.a);
     },
     true, {"recursive locking", "&key_first"}},
    {"CopyOfALockIsAClassOfItsOwn",
     [] {
         take_a_then_b(10);
         spinlock_t copy = g_il.a;  // not initialised where it lies
         spin_lock(&copy);
         spin_lock(&g_il.a);
         spin_unlock(&g_il.a);
         spin_unlock(&copy);
     },
     false, {}},
    {"DeepNestingReleasedOutOfOrder",
     [] {
         // More locks held at once than a thread keeps in place, let go
         // of from the middle first.
         for (int round = 0; round < 3; round++) {
             for (auto &l : g_deep_locks)
                 spin_lock(&l);
             for (int i : {5, 6, 0, 11, 1, 2, 3, 4, 7, 8, 9, 10})
                 spin_unlock(&g_deep_locks[i]);
         }
         spin_lock(&g_deep_locks[11]);
         spin_lock(&g_deep_locks[0]);
         spin_unlock(&g_deep_locks[0]);
         spin_unlock(&g_deep_locks[11]);
     },
     true, {"circular locking dependency", "deep_0", "deep_11"}},
};

class RepeatTest : public LockdepTest, public ::testing::WithParamInterface<irq_case> {};

TEST_P(RepeatTest, Reports)
{
    const irq_case &c = GetParam();
    spin_lock_init(&g_il.a);
    spin_lock_init(&g_il.b);
    lockdep_set_class(&g_il.a, &key_first);
    lockdep_set_class(&g_il.b, &key_second);
    static const char *const deep_names[12] = {"deep_0", "deep_1", "deep_2", "deep_3", "deep_4", "deep_5",
                                               "deep_6", "deep_7", "deep_8", "deep_9", "deep_10", "deep_11"};
    for (int i = 0; i < 12; i++) {
        spin_lock_init(&g_deep_locks[i]);
        lockdep_set_class_and_name(&g_deep_locks[i], &g_deep_keys[i], deep_names[i]);
    }
    c.run();
    if (!c.reported) {
        EXPECT_TRUE(g_reports.empty()) << g_reports.front();
        return;
    }
    ASSERT_EQ(1u, g_reports.size());
    for (const char *n : c.names)
        EXPECT_NE(std::string::npos, g_reports[0].find(n)) << n << " in\n" << g_reports[0];
}
INSTANTIATE_TEST_SUITE_P(Cases, RepeatTest, ::testing::ValuesIn(kRepeatCases),
                         [](const auto &info) { return std::string(info.param.name); });

// A reset forgets every order, also of statically defined locks whose
// class the checking had found already.
DEFINE_SPINLOCK(s_first);
DEFINE_SPINLOCK(s_second);
void take_in_order(spinlock_t *outer, spinlock_t *inner, int times)
{
    for (int i = 0; i < times; i++) {
        spin_lock(outer);
        spin_lock(inner);
        spin_unlock(inner);
        spin_unlock(outer);
    }
}

TEST_F(LockdepTest, ResetForgetsOrdersOfStaticLocks)
{
    take_in_order(&s_first, &s_second, 10);
    sim_reset();
    take_in_order(&s_second, &s_first, 10);
    EXPECT_TRUE(g_reports.empty()) << g_reports.front();
    take_in_order(&s_first, &s_second, 1);
    ASSERT_EQ(1u, g_reports.size());
    EXPECT_NE(std::string::npos, g_reports[0].find("circular locking dependency")) << g_reports[0];
}

// Threads learning new classes and orders while others take known ones;
// each spin lock keeps its holders apart, whether they spin or sleep.
noinline void init_inner(spinlock_t *l)
{
    spin_lock_init(l);
    __asm__ volatile("" ::: "memory");
}

TEST_F(LockdepTest, ThreadsLearnAndReuseClassesTogether)
{
    constexpr int kThreads = 8, kRounds = 3000;
    static spinlock_t outer;
    static spinlock_t inner[kThreads];
    static spinlock_t own[kThreads];
    static struct lock_class_key own_keys[kThreads];
    spin_lock_init(&outer);
    for (int i = 0; i < kThreads; i++) {
        init_inner(&inner[i]);
        spin_lock_init(&own[i]);
        lockdep_set_class(&own[i], &own_keys[i]);
    }
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([&, t] {
            for (int r = 0; r < kRounds; r++) {
                unsigned long flags;
                spin_lock_irqsave(&outer, flags);
                spin_lock(&inner[t]);
                counter++;
                spin_unlock(&inner[t]);
                if (r % 100 == 0) {
                    spin_lock(&own[t]);
                    spin_unlock(&own[t]);
                }
                spin_unlock_irqrestore(&outer, flags);
            }
        });
    for (auto &th : threads)
        th.join();
    EXPECT_EQ((long)kThreads * kRounds, counter);
    EXPECT_TRUE(g_reports.empty()) << g_reports.front();
    // The inner class before the outer one closes the order every thread used.
    spin_lock(&inner[0]);
    spin_lock(&outer);
    spin_unlock(&outer);
    spin_unlock(&inner[0]);
    ASSERT_EQ(1u, g_reports.size());
    EXPECT_NE(std::string::npos, g_reports[0].find("circular locking dependency")) << g_reports[0];
}

}  // namespace
