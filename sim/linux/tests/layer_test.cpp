// Tests of the kernel layer itself: context checks, the loader, fault
// injection, time and deferred work, ioctl encodings, user copies and the
// library helpers.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <numeric>
#include <thread>
#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "kernel_fixture.h"
#include "sim_wait.h"

#include <crypto/hash.h>
#include <linux/completion.h>
#include <linux/crc16.h>
#include <linux/crc8.h>
#include <linux/delay.h>
#include <linux/interrupt.h>
#include <linux/ioctl.h>
#include <linux/kallsyms.h>
#include <linux/mutex.h>
#include <linux/rbtree.h>
#include <linux/semaphore.h>
#include <linux/slab.h>
#include <linux/spinlock.h>
#include <linux/timer.h>
#include <linux/uaccess.h>
#include <linux/workqueue.h>

#include "simtest_provider.h"

extern const unsigned int g_ioctl_reference[];
extern const unsigned int g_ioctl_reference_count;

namespace {

using simtest::g_bugs;

class LayerTest : public simtest::KernelTest {};

// ---- sleeping in atomic context ------------------------------------------
DEFINE_SPINLOCK(s_lock);
DEFINE_MUTEX(s_mutex);

void sleep_msleep() { msleep(1); }
void sleep_mutex()
{
    mutex_lock(&s_mutex);
    mutex_unlock(&s_mutex);
}
void sleep_kmalloc() { kfree(kmalloc(8, GFP_KERNEL)); }
void nosleep_atomic_alloc() { kfree(kmalloc(8, GFP_ATOMIC)); }

void ctx_spin_lock(void (*op)())
{
    spin_lock(&s_lock);
    op();
    spin_unlock(&s_lock);
}
void ctx_irqsave(void (*op)())
{
    unsigned long flags;
    spin_lock_irqsave(&s_lock, flags);
    op();
    spin_unlock_irqrestore(&s_lock, flags);
}
void (*g_irq_op)();
irqreturn_t irq_handler(int, void *)
{
    g_irq_op();
    return IRQ_HANDLED;
}
void ctx_hardirq(void (*op)())
{
    g_irq_op = op;
    static int token;
    ASSERT_EQ(0, request_irq(42, irq_handler, 0, "t", &token));
    sim_irq_raise(42);
    free_irq(42, &token);
}
struct timer_list g_timer;
void (*g_timer_op)();
void timer_fn(struct timer_list *) { g_timer_op(); }
void ctx_timer(void (*op)())
{
    g_timer_op = op;
    timer_setup(&g_timer, timer_fn, 0);
    mod_timer(&g_timer, jiffies + 1);
    sim_time_advance_ms(10);
}
void ctx_process(void (*op)()) { op(); }

struct atomic_case {
    const char *name;
    void (*context)(void (*)());
    void (*op)();
    int reports;
};

TEST_F(LayerTest, SleepingInAtomicContextIsReported)
{
    const atomic_case cases[] = {
        {"msleep under spin lock", ctx_spin_lock, sleep_msleep, 1},
        {"mutex under spin lock", ctx_spin_lock, sleep_mutex, 1},
        {"GFP_KERNEL with interrupts off", ctx_irqsave, sleep_kmalloc, 1},
        {"mutex in hard interrupt", ctx_hardirq, sleep_mutex, 1},
        {"GFP_KERNEL in a timer", ctx_timer, sleep_kmalloc, 1},
        {"GFP_ATOMIC under spin lock", ctx_spin_lock, nosleep_atomic_alloc, 0},
        {"GFP_ATOMIC in hard interrupt", ctx_hardirq, nosleep_atomic_alloc, 0},
        {"mutex in process context", ctx_process, sleep_mutex, 0},
    };
    for (const auto &c : cases) {
        g_bugs = 0;
        c.context(c.op);
        EXPECT_EQ(c.reports, g_bugs.load()) << c.name;
    }
}

TEST(LayerDeathTest, SleepingInAtomicContextFailsByDefault)
{
    EXPECT_DEATH(ctx_spin_lock(sleep_msleep), "sleeping function called from invalid context");
}

// ---- loader -------------------------------------------------------------
TEST_F(LayerTest, ByNameLookupTakesAReferenceOnlyWhenLoaded)
{
    EXPECT_EQ(nullptr, __symbol_get("simtest_provider_add"));
    ASSERT_EQ(0, sim_module_load("simtest_provider"));
    auto add = (decltype(&simtest_provider_add))__symbol_get("simtest_provider_add");
    ASSERT_NE(nullptr, add);
    EXPECT_EQ(1, sim_module_refcount("simtest_provider"));
    EXPECT_EQ(2 + 3 + 7, add(2, 3));
    EXPECT_EQ(-EWOULDBLOCK, sim_module_unload("simtest_provider"));
    EXPECT_TRUE(sim_module_loaded("simtest_provider"));
    __symbol_put("simtest_provider_add");
    EXPECT_EQ(0, sim_module_refcount("simtest_provider"));
    EXPECT_NE(0UL, kallsyms_lookup_name("simtest_provider_value"));
    EXPECT_EQ(0UL, kallsyms_lookup_name("simtest_provider_init"));  // not exported
    EXPECT_EQ(0, sim_module_unload("simtest_provider"));
    EXPECT_EQ(nullptr, __symbol_get("simtest_provider_add"));
    EXPECT_EQ(-ENOENT, sim_module_unload("simtest_provider"));
}

TEST_F(LayerTest, LinkedModulesNeedTheirProviderAndPinIt)
{
    EXPECT_EQ(-ENOENT, sim_module_load("simtest_consumer"));
    EXPECT_FALSE(sim_module_loaded("simtest_consumer"));
    ASSERT_EQ(0, sim_module_load("simtest_provider"));
    ASSERT_EQ(0, sim_module_load("simtest_consumer"));
    EXPECT_TRUE(sim_printk_contains("simtest_consumer: 2+3 -> 12"));
    EXPECT_EQ(-EWOULDBLOCK, sim_module_unload("simtest_provider"));
    EXPECT_EQ(0, sim_module_unload("simtest_consumer"));
    EXPECT_EQ(0, sim_module_unload("simtest_provider"));
    EXPECT_EQ(-EEXIST, (sim_module_load("simtest_provider"), sim_module_load("simtest_provider")));
}

TEST_F(LayerTest, EveryBoundExportPinsItsProvider)
{
    ASSERT_EQ(0, sim_module_load("simtest_provider"));
    ASSERT_EQ(0, sim_module_load("simtest_undeclared"));
    EXPECT_TRUE(sim_printk_contains("simtest_undeclared: 1+1 -> 9, sem 0"));
    EXPECT_EQ(-EWOULDBLOCK, sim_module_unload("simtest_provider"));
    EXPECT_EQ(0, sim_module_unload("simtest_undeclared"));
    EXPECT_EQ(0, sim_module_unload("simtest_provider"));
}

TEST_F(LayerTest, KallsymsLookupNameIsNotExportedToModules)
{
    EXPECT_EQ(-ENOENT, sim_module_load("simtest_kallsyms"));
    EXPECT_FALSE(sim_module_loaded("simtest_kallsyms"));
    EXPECT_TRUE(sim_printk_contains("simtest_kallsyms: Unknown symbol kallsyms_lookup_name"));
}

TEST_F(LayerTest, ParametersAndFailingInit)
{
    struct {
        const char *params;
        int rc;
        const char *value;
    } cases[] = {
        {"start_value=11 label=\"two words\"", 0, "11\n"},
        {"start_value=0x10", 0, "16\n"},
        {"unknown=1", 0, "7\n"},
        {"start_value=abc", -EINVAL, ""},
        {"start_value=-1", -EINVAL, ""},
        {"fail_init=1", -EIO, ""},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.rc, sim_module_load("simtest_provider", c.params)) << c.params;
        EXPECT_EQ(c.value, sim_module_param("simtest_provider", "start_value")) << c.params;
        EXPECT_EQ(c.rc == 0, sim_path_exists("/proc/simtest")) << c.params;
        sim_module_unload("simtest_provider");
    }
    ASSERT_EQ(0, sim_module_load("simtest_provider", "label=\"two words\""));
    EXPECT_TRUE(sim_printk_contains("loaded (label=two words)"));
    EXPECT_EQ("two words\n", sim_module_param("simtest_provider", "label"));
    EXPECT_EQ("GPL", sim_module_info("simtest_provider", "license"));
}

// A bounded capture keeps the newest lines, a continuation still joins the
// newest one, and lowering the bound drops the oldest lines at once.
TEST_F(LayerTest, BoundedLogKeepsTheNewestLines)
{
    struct KeepAll {
        ~KeepAll() { sim_printk_keep(0); }
    } restore;
    auto texts = [] {
        std::vector<std::string> out;
        for (const sim_log_line &l : sim_printk_lines())
            out.push_back(l.text);
        return out;
    };
    sim_printk_clear();
    sim_printk_keep(3);
    for (int i = 1; i <= 5; i++)
        printk(KERN_INFO "line %d\n", i);
    EXPECT_EQ((std::vector<std::string>{"line 3", "line 4", "line 5"}), texts());
    pr_cont(" and more\n");
    EXPECT_EQ((std::vector<std::string>{"line 3", "line 4", "line 5 and more"}), texts());
    EXPECT_EQ(0u, sim_printk_count("line 1"));
    sim_printk_keep(1);
    EXPECT_EQ((std::vector<std::string>{"line 5 and more"}), texts());
    sim_printk_keep(0);
    for (int i = 6; i <= 9; i++)
        printk(KERN_INFO "line %d\n", i);
    EXPECT_EQ(5u, sim_printk_lines().size());
}

TEST_F(LayerTest, AllocationFailureReachesTheModulesErrorPath)
{
    ASSERT_EQ(0, sim_module_load("simtest_provider"));
    auto alloc_two = (decltype(&simtest_provider_alloc_two))__symbol_get("simtest_provider_alloc_two");
    ASSERT_NE(nullptr, alloc_two);
    long live = sim_live_allocations();
    for (unsigned long nth : {1UL, 2UL}) {
        sim_fail_alloc_after(nth);
        EXPECT_EQ(-ENOMEM, alloc_two()) << nth;
        EXPECT_EQ(live, sim_live_allocations()) << nth;
    }
    EXPECT_EQ(0, alloc_two());
    __symbol_put("simtest_provider_alloc_two");
}

// ---- time and deferred work -----------------------------------------------
std::atomic<int> g_fired{0};
std::atomic<int> g_worked{0};
void count_timer(struct timer_list *) { g_fired++; }
void count_work(struct work_struct *) { g_worked++; }
struct completion *g_gate;
void gate_work(struct work_struct *) { wait_for_completion(g_gate); }

class TimeModeTest : public LayerTest, public ::testing::WithParamInterface<sim_time_mode> {};

TEST_P(TimeModeTest, TimersAndWorkRun)
{
    sim_time_set_mode(GetParam());
    g_fired = 0;
    g_worked = 0;
    struct timer_list t;
    timer_setup(&t, count_timer, 0);
    struct work_struct w;
    INIT_WORK(&w, count_work);
    struct delayed_work dw;
    INIT_DELAYED_WORK(&dw, count_work);
    struct workqueue_struct *wq = alloc_ordered_workqueue("t", 0);
    ASSERT_NE(nullptr, wq);

    // In real time a loaded machine can stall this thread past a deadline;
    // what must not have happened yet is checked only while the clock says
    // it cannot have.
    const bool real = GetParam() == SIM_TIME_REAL;
    auto since = [](std::chrono::steady_clock::time_point t0) { return std::chrono::steady_clock::now() - t0; };
    auto armed = std::chrono::steady_clock::now();
    mod_timer(&t, jiffies + msecs_to_jiffies(300));
    queue_delayed_work(wq, &dw, msecs_to_jiffies(400));
    // Held behind a gate on the ordered queue, the item is still pending
    // when it is queued again, whatever the worker's timing.
    struct completion gate;
    init_completion(&gate);
    g_gate = &gate;
    struct work_struct g;
    INIT_WORK(&g, gate_work);
    EXPECT_TRUE(queue_work(wq, &g));
    EXPECT_TRUE(queue_work(wq, &w));
    EXPECT_FALSE(queue_work(wq, &w));
    complete(&gate);
    msleep(10);
    flush_workqueue(wq);
    if (!real || since(armed) < std::chrono::milliseconds(250)) {
        EXPECT_EQ(0, g_fired.load());
        EXPECT_EQ(1, g_worked.load());
    }
    msleep(450);
    for (simtest::deadline d; d.running() && (g_worked.load() < 2 || g_fired.load() < 1);)
        msleep(5);
    flush_workqueue(wq);
    EXPECT_EQ(1, g_fired.load());
    EXPECT_EQ(2, g_worked.load());
    EXPECT_FALSE(timer_pending(&t));

    // A cancelled timer never fires.
    armed = std::chrono::steady_clock::now();
    mod_timer(&t, jiffies + msecs_to_jiffies(100));
    int was_pending = del_timer_sync(&t);
    if (!real || since(armed) < std::chrono::milliseconds(80)) {
        EXPECT_EQ(1, was_pending);
        msleep(150);
        EXPECT_EQ(1, g_fired.load());
    }
    destroy_workqueue(wq);
}
INSTANTIATE_TEST_SUITE_P(Modes, TimeModeTest, ::testing::Values(SIM_TIME_VIRTUAL, SIM_TIME_REAL));

TEST_F(LayerTest, VirtualTimedWaitEndsWhenTheClockPasses)
{
    struct semaphore sem;
    sema_init(&sem, 0);
    std::atomic<int> rc{1};
    std::atomic<bool> started{false};
    std::thread waiter([&] {
        started = true;
        rc = down_timeout(&sem, 100);
    });
    while (!started)
        std::this_thread::yield();
    // Whether the wait began before or after this step, far less than its
    // 100 jiffies have passed for it.
    sim_time_advance_ms(50);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(1, rc.load());
    // Move the clock on until the wait gives up; a wait that never ends is
    // released so the test fails instead of hanging.
    for (simtest::deadline d; d.running() && rc.load() == 1;) {
        sim_time_advance_ms(500);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (rc.load() == 1)
        up(&sem);
    waiter.join();
    EXPECT_EQ(-ETIME, rc.load());
    up(&sem);
    EXPECT_EQ(0, down_timeout(&sem, 1));
}

// ---- ioctl encoding ---------------------------------------------------------
struct ioctl_ref_rec {
    char data[24];
};
TEST(LayerIoctlTest, EncodingsMatchTheSystemHeader)
{
    const unsigned int ours[] = {
        _IO('C', 1),
        _IOR('C', 2, int),
        _IOW('C', 3, unsigned long),
        _IOWR('C', 4, struct ioctl_ref_rec),
        _IOWR('D', 0xFF, char[0x3FFF]),
        _IOR('x', 0, long long),
    };
    ASSERT_EQ(sizeof(ours) / sizeof(ours[0]), g_ioctl_reference_count);
    for (unsigned i = 0; i < g_ioctl_reference_count; i++) {
        EXPECT_EQ(g_ioctl_reference[i], ours[i]) << i;
        EXPECT_EQ(_IOC_NR(ours[i]), _IOC_NR(g_ioctl_reference[i]));
        EXPECT_EQ(_IOC_SIZE(ours[i]), _IOC_SIZE(g_ioctl_reference[i]));
    }
}

// ---- user copies ------------------------------------------------------------
TEST_F(LayerTest, UserCopiesFollowTheAddressModel)
{
    alignas(16) static char user[32];
    char kbuf[16];
    memset(kbuf, 'k', sizeof(kbuf));
    struct {
        const char *name;
        size_t mapped;  // bytes of user[] mapped
        unsigned long not_copied;
    } cases[] = {
        {"mapped", 32, 0},
        {"partly mapped", 8, 8},
        {"not mapped", 0, 16},
    };
    for (const auto &c : cases) {
        sim_user_unmap_all();
        memset(user, 0, sizeof(user));
        if (c.mapped)
            sim_user_map(user, c.mapped);
        EXPECT_EQ(c.not_copied, copy_to_user(user, kbuf, 16)) << c.name;
        EXPECT_EQ(16 - c.not_copied, (unsigned long)std::count(user, user + 32, 'k')) << c.name;
        char back[16];
        EXPECT_EQ(c.not_copied, copy_from_user(back, user, 16)) << c.name;
        int v = 0;
        EXPECT_EQ(c.mapped >= 4 ? 0 : -EFAULT, get_user(v, (int *)user)) << c.name;
        EXPECT_EQ(c.mapped >= 4 ? 0x6b6b6b6b : 0, v) << c.name;
    }
    EXPECT_EQ(16UL, copy_to_user((void *)(TASK_SIZE - 8), kbuf, 16));
}

// ---- library helpers ---------------------------------------------------------
TEST(LayerLibTest, Kstrto)
{
    struct {
        const char *s;
        unsigned base;
        int rc;
        unsigned int v;
    } cases[] = {
        {"12", 10, 0, 12},  {"12\n", 10, 0, 12},      {"0x1f", 0, 0, 31},   {"017", 0, 0, 15},
        {"1f", 16, 0, 31},  {"", 10, -EINVAL, 0},     {"1 ", 10, -EINVAL, 0}, {"-1", 10, -EINVAL, 0},
        {"x", 10, -EINVAL, 0}, {"4294967296", 10, -ERANGE, 0}, {"+5", 10, 0, 5},
    };
    for (const auto &c : cases) {
        unsigned int v = 0;
        EXPECT_EQ(c.rc, kstrtouint(c.s, c.base, &v)) << c.s;
        if (!c.rc) {
            EXPECT_EQ(c.v, v) << c.s;
        }
    }
    int i;
    EXPECT_EQ(0, kstrtoint("-2147483648", 10, &i));
    EXPECT_EQ(INT_MIN, i);
    EXPECT_EQ(-ERANGE, kstrtoint("2147483648", 10, &i));
}

TEST(LayerLibTest, CrcAndHash)
{
    u8 table[CRC8_TABLE_SIZE];
    crc8_populate_msb(table, 0x07);
    const u8 check[] = "123456789";
    EXPECT_EQ(0xF4, crc8(table, check, 9, 0));  // CRC-8 check value
    EXPECT_EQ(0xBB3D, crc16(0, check, 9));      // CRC-16/ARC check value

    struct crypto_shash *tfm = crypto_alloc_shash("sha256", 0, 0);
    ASSERT_FALSE(IS_ERR(tfm));
    SHASH_DESC_ON_STACK(desc, tfm);
    desc->tfm = tfm;
    u8 out[32];
    ASSERT_EQ(0, crypto_shash_digest(desc, (const u8 *)"abc", 3, out));
    EXPECT_EQ(0xba, out[0]);
    EXPECT_EQ(0x78, out[1]);
    EXPECT_EQ(0xad, out[31]);
    crypto_free_shash(tfm);
    EXPECT_TRUE(IS_ERR(crypto_alloc_shash("nohash", 0, 0)));
}

struct rb_item {
    struct rb_node node;
    int key;
};
int check_black_height(const struct rb_node *n, const struct rb_node *parent)
{
    if (!n)
        return 1;
    EXPECT_EQ(parent, rb_parent(n));
    bool black = n->__rb_parent_color & 1;
    if (!black) {
        EXPECT_TRUE(!n->rb_left || (n->rb_left->__rb_parent_color & 1));
        EXPECT_TRUE(!n->rb_right || (n->rb_right->__rb_parent_color & 1));
    }
    int l = check_black_height(n->rb_left, n);
    int r = check_black_height(n->rb_right, n);
    EXPECT_EQ(l, r);
    return l + (black ? 1 : 0);
}

TEST(LayerLibTest, RbTreeStaysOrderedAndBalanced)
{
    std::mt19937 rng(5);
    std::vector<rb_item> items(500);
    struct rb_root root = RB_ROOT;
    std::set<int> ref;
    for (auto &it : items) {
        it.key = (int)(rng() % 100000);
        if (ref.count(it.key)) {
            RB_CLEAR_NODE(&it.node);
            continue;
        }
        struct rb_node **link = &root.rb_node, *parent = nullptr;
        while (*link) {
            parent = *link;
            link = it.key < rb_entry(parent, rb_item, node)->key ? &parent->rb_left : &parent->rb_right;
        }
        rb_link_node(&it.node, parent, link);
        rb_insert_color(&it.node, &root);
        ref.insert(it.key);
    }
    for (size_t i = 0; i < items.size(); i += 3)
        if (!RB_EMPTY_NODE(&items[i].node)) {
            rb_erase(&items[i].node, &root);
            ref.erase(items[i].key);
        }
    check_black_height(root.rb_node, nullptr);
    std::vector<int> walk;
    for (struct rb_node *n = rb_first(&root); n; n = rb_next(n))
        walk.push_back(rb_entry(n, rb_item, node)->key);
    EXPECT_EQ(std::vector<int>(ref.begin(), ref.end()), walk);
}

}  // namespace
