// Interrupt domains and device-tree interrupt mapping, timers queued on a
// CPU, the panic and die chains and the freezer.
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "kernel_fixture.h"
#include <linux/cpumask.h>
#include <linux/delay.h>
#include <linux/freezer.h>
#include <linux/interrupt.h>
#include <linux/irqdomain.h>
#include <linux/kdebug.h>
#include <linux/kthread.h>
#include <linux/of_irq.h>
#include <linux/panic_notifier.h>
#include <linux/timer.h>

namespace {

using IrqExtTest = simtest::KernelTest;

// Shared by the parent's and the child's operations, so it counts map calls over both levels; the
// test zeroes it first because it outlives a test.
int g_maps;
// The comma expression counts the call and then yields 0, which the domain code takes as a
// successful map.
int count_map(struct irq_domain *, unsigned int, unsigned long) { return ++g_maps, 0; }
// A three-cell controller: type, number, flags; SPIs start at 32.
int gic_xlate(struct irq_domain *, struct device_node *, const u32 *spec, unsigned int n, unsigned long *hw,
              unsigned int *type)
{
    // Checked before spec is read, since the code below uses all three cells.
    if (n != 3)
        return -EINVAL;
    *hw = spec[1] + (spec[0] == 0 ? 32 : 16);
    *type = spec[2];
    return 0;
}

TEST_F(IrqExtTest, DomainsMapHardwareNumbersThroughTheirParents)
{
    const struct irq_domain_ops parent_ops = {count_map, nullptr, nullptr};
    const struct irq_domain_ops child_ops = {count_map, nullptr, nullptr};
    g_maps = 0;
    struct irq_domain *parent = irq_domain_add_linear(nullptr, 256, &parent_ops, nullptr);
    // The child covers hardware numbers 0 to 63, so 64 is the first one refused below.
    struct irq_domain *child = irq_domain_add_hierarchy(parent, 0, 64, nullptr, &child_ops, nullptr);
    ASSERT_NE(parent, nullptr);
    ASSERT_NE(child, nullptr);
    unsigned int v = irq_create_mapping(child, 5);
    ASSERT_NE(v, 0u);
    EXPECT_EQ(g_maps, 2) << "mapped at each level";
    EXPECT_EQ(irq_create_mapping(child, 5), v) << "one virq per hardware number";
    EXPECT_EQ(irq_find_mapping(child, 5), v);
    EXPECT_EQ(irq_create_mapping(child, 64), 0u) << "outside the domain";
    struct irq_data *d = irq_get_irq_data(v);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->domain, child);
    EXPECT_EQ(irqd_to_hwirq(d), 5u);
    ASSERT_NE(d->parent_data, nullptr);
    EXPECT_EQ(d->parent_data->domain, parent);
    EXPECT_EQ(irq_domain_get_irq_data(parent, v), d->parent_data);
    // This mapping is left in place on purpose: v is disposed of by hand, while w has to be live
    // when the child domain is removed.
    unsigned int w = irq_create_mapping(child, 6);
    EXPECT_NE(w, v);
    irq_dispose_mapping(v);
    EXPECT_EQ(irq_find_mapping(child, 5), 0u);
    // The child goes before the parent because its interrupts are chained to the parent's data.
    irq_domain_remove(child);
    EXPECT_EQ(irq_get_irq_data(w), nullptr) << "removing a domain unmaps its virqs";
    irq_domain_remove(parent);
}

TEST_F(IrqExtTest, DeviceTreeInterruptsThroughTheController)
{
    // vpc lies outside /soc and names its controller, while its has no interrupt-parent and must
    // be resolved by walking up the tree.
    ASSERT_EQ(sim_of_load_string("/soc\n"
                                 "/soc/gic\n"
                                 "    interrupt-controller\n"
                                 "    #interrupt-cells = <3>\n"
                                 "/soc/gic/its\n"
                                 "    interrupts = <0 7 4>\n"
                                 "/vpc\n"
                                 "    interrupt-parent = \"/soc/gic\"\n"
                                 "    interrupts = <1 10 4 0 3 1>\n"),
              0);
    struct device_node *gic = of_find_node_by_path("/soc/gic");
    struct device_node *vpc = of_find_node_by_path("/vpc");
    struct device_node *flat = of_find_node_by_path("/soc/gic/its");
    ASSERT_NE(vpc, nullptr);
    EXPECT_EQ(of_irq_find_parent(vpc), gic);
    EXPECT_EQ(of_irq_find_parent(flat), gic) << "the nearest interrupt-controller ancestor";
    // Six cells at three per interrupt, the size given by the controller's #interrupt-cells.
    EXPECT_EQ(of_irq_count(vpc), 2);
    // Without a domain for the controller, the first cell is the number.
    EXPECT_EQ(irq_of_parse_and_map(vpc, 0), 1u);
    const struct irq_domain_ops ops = {nullptr, nullptr, gic_xlate};
    // From here the same lookup goes through gic_xlate instead of returning the raw first cell.
    struct irq_domain *dom = irq_domain_add_linear(gic, 1024, &ops, nullptr);
    unsigned int a = irq_of_parse_and_map(vpc, 0);
    unsigned int b = irq_of_parse_and_map(vpc, 1);
    ASSERT_NE(a, 0u);
    ASSERT_NE(b, 0u);
    // The cells <1 10 4> have a nonzero type, so the number is 10 + 16 = 26.
    EXPECT_EQ(irqd_to_hwirq(irq_get_irq_data(a)), 26u);
    // The cells <0 3 1> have type 0, so the number is 3 + 32 = 35.
    EXPECT_EQ(irqd_to_hwirq(irq_get_irq_data(b)), 35u);
    EXPECT_EQ(irq_of_parse_and_map(vpc, 2), 0u) << "no third interrupt";
    of_node_put(gic);
    of_node_put(vpc);
    of_node_put(flat);
    irq_domain_remove(dom);
}

TEST_F(IrqExtTest, FlatInterruptsAreTheirOwnNumbers)
{
    // With no controller to set a cell count, each cell is one interrupt: index 1 gives 78, and
    // index 2 is past the end and gives 0.
    ASSERT_EQ(sim_of_load_string("/dev0\n    interrupts = <77 78>\n"), 0);
    struct device_node *n = of_find_node_by_path("/dev0");
    EXPECT_EQ(irq_of_parse_and_map(n, 1), 78u);
    EXPECT_EQ(irq_of_parse_and_map(n, 2), 0u);
    of_node_put(n);
}

// Pairs of timer id and the CPU its callback ran on, in the order the callbacks ran.
std::vector<std::pair<int, int>> g_timer_runs;
struct cpu_timer {
    struct timer_list t;
    int id;
};
void on_cpu_timer(struct timer_list *t)
{
    // Steps back from the embedded timer_list to the cpu_timer around it; c appears in its own
    // initializer only to supply the type.
    cpu_timer *c = from_timer(c, t, t);
    g_timer_runs.push_back({c->id, smp_processor_id()});
}

TEST_F(IrqExtTest, AddTimerOnRunsTheCallbackOnThatCpu)
{
    // Makes CPUs 0 to 3 available, so that the timer queued on CPU 3 has a CPU to run on.
    sim_set_online_cpus(4);
    g_timer_runs.clear();
    cpu_timer a{}, b{};
    a.id = 1;
    b.id = 2;
    timer_setup(&a.t, on_cpu_timer, 0);
    timer_setup(&b.t, on_cpu_timer, 0);
    // Timer a is queued first but expires last, so the recorded order shows expiry deciding, not
    // queueing: b at 10 ms on CPU 1, then a at 20 ms on CPU 3.
    a.t.expires = jiffies + msecs_to_jiffies(20);
    b.t.expires = jiffies + msecs_to_jiffies(10);
    add_timer_on(&a.t, 3);
    add_timer_on(&b.t, 1);
    sim_time_advance_ms(30);
    ASSERT_EQ(g_timer_runs.size(), 2u);
    EXPECT_EQ(g_timer_runs[0], std::make_pair(2, 1));
    EXPECT_EQ(g_timer_runs[1], std::make_pair(1, 3));
    // The CPU stays with the timer when it is moved.
    mod_timer(&a.t, jiffies + 1);
    sim_time_advance_ms(10);
    ASSERT_EQ(g_timer_runs.size(), 3u);
    EXPECT_EQ(g_timer_runs[2], std::make_pair(1, 3));
}

std::vector<std::string> g_chain;
// The panic chain hands over the message itself as data, unlike the die chain, which passes a
// struct die_args. NOTIFY_DONE lets the chain go on to later callbacks.
int panic_cb(struct notifier_block *, unsigned long, void *data)
{
    g_chain.push_back(std::string("panic:") + (const char *)data);
    return NOTIFY_DONE;
}
int die_cb(struct notifier_block *, unsigned long val, void *data)
{
    auto *args = (struct die_args *)data;
    g_chain.push_back("die:" + std::to_string(val) + ":" + args->str);
    return NOTIFY_DONE;
}

TEST_F(IrqExtTest, PanicAndDieChains)
{
    g_chain.clear();
    // The chains link these blocks themselves rather than copies, so a block has to stay alive as
    // long as it is registered.
    struct notifier_block p{panic_cb, nullptr, 0}, d{die_cb, nullptr, 0};
    atomic_notifier_chain_register(&panic_notifier_list, &p);
    register_die_notifier(&d);
    sim_panic_notify("boom");
    sim_die_notify(DIE_OOPS, "oops");
    ASSERT_EQ(g_chain.size(), 2u);
    EXPECT_EQ(g_chain[0], "panic:boom");
    // The 1 is the value of DIE_OOPS, passed to the callback as val.
    EXPECT_EQ(g_chain[1], "die:1:oops");
    unregister_die_notifier(&d);
    sim_die_notify(DIE_OOPS, "oops");
    // Still two entries: the second die notification no longer reaches die_cb.
    EXPECT_EQ(g_chain.size(), 2u);
}

// Atomic because the kernel thread increments it while the test thread reads it.
std::atomic<int> g_loops{0};
int freezable_body(void *)
{
    // Kernel threads are exempt from freezing by default; without this call try_to_freeze() would
    // not hold the thread.
    set_freezable();
    while (!kthread_should_stop()) {
        // The thread parks here, before the increment, so the count cannot move while it is
        // frozen.
        try_to_freeze();
        g_loops++;
        msleep(1);
    }
    return 0;
}

TEST_F(IrqExtTest, FreezableThreadStopsUntilThawed)
{
    g_loops = 0;
    struct task_struct *t = kthread_run(freezable_body, nullptr, "frz");
    ASSERT_FALSE(IS_ERR(t));
    sim_freezer_freeze();
    // Waits until the thread is really parked; a count taken earlier could still be raised by a
    // pass under way.
    while (sim_freezer_frozen() == 0)
        msleep(1);
    int at = g_loops.load();
    // A running thread sleeps about 1 ms per pass, so 20 ms would be ample for the count to
    // change.
    msleep(20);
    EXPECT_EQ(g_loops.load(), at) << "frozen threads do not run";
    sim_freezer_thaw();
    while (g_loops.load() == at)
        msleep(1);
    // Asks the loop to end and waits for freezable_body to return, which it can do now that it is
    // thawed.
    kthread_stop(t);
}

}  // namespace
