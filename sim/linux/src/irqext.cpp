// Interrupt domains and device-tree interrupt mapping, affinity hints, the
// modelled CPU of timers and bound threads, the panic and die chains and
// the freezer.
#include "internal.h"

#include <linux/cpumask.h>
#include <linux/interrupt.h>
#include <linux/irqdomain.h>
#include <linux/kdebug.h>
#include <linux/kthread.h>
#include <linux/of_irq.h>
#include <linux/panic_notifier.h>
#include <linux/freezer.h>
#include <linux/slab.h>
#include <sim/kernel.h>

// Keeps the simulator's process-wide tables for interrupt mapping, affinity hints, CPU binding,
// notifier chains and freezing. A device-tree lookup finds the controller node, then its domain,
// lets the domain translate the specifier and ends in irq_create_mapping, which builds one
// irq_data per domain level under a single virq. Domains and virqs share g_domain_lock, while
// hints and the freezer have a lock each. Domain callbacks run with g_domain_lock released. The
// reset at the end wakes frozen threads first, then empties the tables and chains.
bool __sim_irq_has_action(unsigned int irq);

// ---------------------------------------------------------------- CPUs
namespace {
// Negative means no override. Being thread-local, a value set by one thread does not affect the
// CPU another thread reports.
thread_local int t_cpu_override = -1;
struct cpumask g_cpu_masks[64];
std::once_flag g_cpu_masks_once;
}  // namespace

// The override wins over the task's binding, and -1 tells the caller that neither names a CPU.
int simk::cpu_override()
{
    if (t_cpu_override >= 0)
        return t_cpu_override;
    struct task_struct *t = current;
    if (t && t->sim && t->sim->bound_cpu >= 0)
        return t->sim->bound_cpu;
    return -1;
}
// Returns the previous value so that nested users can restore it: setting 3 over -1 returns -1,
// and passing that -1 back clears the override.
int simk::cpu_override_set(int cpu)
{
    int was = t_cpu_override;
    t_cpu_override = cpu;
    return was;
}

// The table is filled once, on first use, and its entries are never rewritten, so pointers for
// CPUs below 64 stay valid and constant. A pointer for a higher CPU holds its value until the same
// thread asks for another such CPU.
const struct cpumask *cpumask_of(unsigned int cpu)
{
    std::call_once(g_cpu_masks_once, [] {
        for (unsigned int i = 0; i < 64; i++) {
            cpumask_clear(&g_cpu_masks[i]);
            cpumask_set_cpu(i, &g_cpu_masks[i]);
        }
    });
    if (cpu >= 64) {
        // Rare: a mask per call would leak, so larger CPUs share one slot
        // that is rewritten (callers copy it at once, as they do anyway).
        static thread_local struct cpumask big;
        cpumask_clear(&big);
        cpumask_set_cpu(cpu, &big);
        return &big;
    }
    return &g_cpu_masks[cpu];
}

// Only the lowest CPU of the mask is kept, so a mask of CPUs 2 and 5 binds the task to 2. An empty
// mask, or one whose first CPU is offline, returns -EINVAL and leaves the old binding in place.
int set_cpus_allowed_ptr(struct task_struct *p, const struct cpumask *new_mask)
{
    if (!p || !p->sim || !new_mask)
        return -EINVAL;
    unsigned int first = cpumask_first(new_mask);
    if (first >= NR_CPUS || !cpu_online(first))
        return -EINVAL;
    std::lock_guard<std::mutex> g(p->sim->lock);
    p->sim->bound_cpu = (int)first;
    return 0;
}
// Unlike set_cpus_allowed_ptr this does not ask whether the CPU is online, and an empty mask
// removes the binding by storing -1.
void kthread_bind_mask(struct task_struct *k, const struct cpumask *mask)
{
    if (!k || !k->sim || !mask)
        return;
    unsigned int first = cpumask_first(mask);
    std::lock_guard<std::mutex> g(k->sim->lock);
    k->sim->bound_cpu = first < NR_CPUS ? (int)first : -1;
}
int sim_task_bound_cpu(struct task_struct *task)
{
    if (!task || !task->sim)
        return -1;
    std::lock_guard<std::mutex> g(task->sim->lock);
    return task->sim->bound_cpu;
}
void kthread_bind(struct task_struct *k, unsigned int cpu) { kthread_bind_mask(k, cpumask_of(cpu)); }

// ---------------------------------------------------------------- affinity hints
namespace {
std::mutex g_hint_lock;
// Holds the callers' own pointers, not copies, so a mask must stay alive until its hint is cleared
// or replaced.
std::map<unsigned int, const struct cpumask *> g_hints;
}  // namespace

// A null mask clears the hint. The irq must have an action in both cases, so a hint has to be
// cleared while the handler is still registered.
int irq_set_affinity_hint(unsigned int irq, const struct cpumask *m)
{
    if (!__sim_irq_has_action(irq))
        return -EINVAL;
    std::lock_guard<std::mutex> g(g_hint_lock);
    if (m)
        g_hints[irq] = m;
    else
        g_hints.erase(irq);
    return 0;
}
const struct cpumask *sim_irq_affinity_hint(unsigned int irq)
{
    std::lock_guard<std::mutex> g(g_hint_lock);
    auto it = g_hints.find(irq);
    return it == g_hints.end() ? nullptr : it->second;
}

// ---------------------------------------------------------------- interrupt domains
namespace {
// Virqs of domains start here, above the numbers fixtures and PCI use.
constexpr unsigned int kFirstDomainVirq = 4096;
std::mutex g_domain_lock;
// Searched in order of registration, so when two domains share a node irq_find_host returns the
// older one.
std::vector<struct irq_domain *> g_domains;
// Maps each virq to its innermost irq_data; the outer levels are reached through parent_data.
std::map<unsigned int, struct irq_data *> g_virqs;
unsigned int g_next_virq = kFirstDomainVirq;

// Shared by both constructors; a null parent makes a root domain. The domain borrows its name from
// the node, so the node must outlive it. It becomes visible to lookups only after its fields are
// filled in.
struct irq_domain *domain_new(struct irq_domain *parent, unsigned int size, struct device_node *node,
                              const struct irq_domain_ops *ops, void *host_data)
{
    auto *d = (struct irq_domain *)kzalloc(sizeof(struct irq_domain), GFP_KERNEL);
    if (!d)
        return nullptr;
    d->name = node ? node->full_name : "irqdomain";
    d->ops = ops;
    d->host_data = host_data;
    d->of_node = node;
    d->parent = parent;
    d->size = size;
    std::lock_guard<std::mutex> g(g_domain_lock);
    g_domains.push_back(d);
    return d;
}

// The caller must hold g_domain_lock. Only the innermost level is compared: a mapping made through
// a child domain is not found by asking for its parent, even though the parent has a level in the
// chain.
struct irq_data *find_locked(struct irq_domain *domain, unsigned long hwirq)
{
    for (auto &e : g_virqs)
        if (e.second->domain == domain && e.second->hwirq == hwirq)
            return e.second;
    return nullptr;
}

// Frees one virq's levels, outermost last; `notify` calls the domains'
// unmap (not at reset, when their modules are gone).
void free_chain(struct irq_data *d, bool notify = true)
{
    while (d) {
        // The link is read before kfree, since d is gone afterwards.
        struct irq_data *p = d->parent_data;
        if (notify && d->domain->ops && d->domain->ops->unmap)
            d->domain->ops->unmap(d->domain, d->irq);
        kfree(d);
        d = p;
    }
}
}  // namespace

struct irq_domain *irq_domain_add_linear(struct device_node *of_node, unsigned int size,
                                         const struct irq_domain_ops *ops, void *host_data)
{
    return domain_new(nullptr, size, of_node, ops, host_data);
}
struct irq_domain *irq_domain_add_hierarchy(struct irq_domain *parent, unsigned int flags, unsigned int size,
                                            struct device_node *node, const struct irq_domain_ops *ops,
                                            void *host_data)
{
    (void)flags;
    return domain_new(parent, size, node, ops, host_data);
}

// A virq is dropped if the domain appears at any level of its chain, so removing a parent also
// disposes of mappings created through its children. The chains leave the table under the lock but
// are freed after it is released, because unmap may call back into functions that take this
// non-recursive lock. The domain itself goes last, as free_chain still reads its ops.
void irq_domain_remove(struct irq_domain *domain)
{
    if (!domain)
        return;
    std::vector<struct irq_data *> gone;
    {
        std::lock_guard<std::mutex> g(g_domain_lock);
        for (auto it = g_virqs.begin(); it != g_virqs.end();) {
            bool uses = false;
            for (struct irq_data *d = it->second; d; d = d->parent_data)
                uses = uses || d->domain == domain;
            if (uses) {
                gone.push_back(it->second);
                it = g_virqs.erase(it);
            } else {
                ++it;
            }
        }
        for (auto it = g_domains.begin(); it != g_domains.end(); ++it)
            if (*it == domain) {
                g_domains.erase(it);
                break;
            }
    }
    for (struct irq_data *d : gone)
        free_chain(d);
    kfree(domain);
}

struct irq_domain *irq_find_host(struct device_node *node)
{
    std::lock_guard<std::mutex> g(g_domain_lock);
    for (struct irq_domain *d : g_domains)
        if (d->of_node == node)
            return d;
    return nullptr;
}

// Returns the existing virq when the pair is already mapped, and 0 for failure. A size of 0 means
// no upper bound; with size 32, hwirq 31 is accepted and 32 refused. Only the innermost domain's
// size is checked.
unsigned int irq_create_mapping(struct irq_domain *domain, unsigned long hwirq)
{
    if (!domain || (domain->size && hwirq >= domain->size))
        return 0;
    std::unique_lock<std::mutex> lk(g_domain_lock);
    if (struct irq_data *d = find_locked(domain, hwirq))
        return d->irq;
    // The number is used up even if a later step fails, so virqs may have gaps.
    unsigned int virq = g_next_virq++;
    // The map callbacks below may call functions that take g_domain_lock. Until the chain is
    // stored at the end, irq_get_irq_data returns null for this virq.
    lk.unlock();
    // One irq_data per level, innermost first, each chained to its parent's.
    struct irq_data *top = nullptr, *prev = nullptr;
    for (struct irq_domain *lvl = domain; lvl; lvl = lvl->parent) {
        auto *d = (struct irq_data *)kzalloc(sizeof(struct irq_data), GFP_KERNEL);
        if (!d) {
            free_chain(top);
            return 0;
        }
        d->irq = virq;
        d->hwirq = hwirq;
        d->domain = lvl;
        // Each level sees the same virq and hwirq. On failure the current level is freed directly,
        // as it is not linked yet, and free_chain unmaps the inner levels that had succeeded.
        if (lvl->ops && lvl->ops->map && lvl->ops->map(lvl, virq, hwirq) < 0) {
            kfree(d);
            free_chain(top);
            return 0;
        }
        if (prev)
            prev->parent_data = d;
        else
            top = d;
        prev = d;
    }
    lk.lock();
    g_virqs[virq] = top;
    return virq;
}

unsigned int irq_find_mapping(struct irq_domain *domain, unsigned long hwirq)
{
    std::lock_guard<std::mutex> g(g_domain_lock);
    struct irq_data *d = find_locked(domain, hwirq);
    return d ? d->irq : 0;
}

// An unknown virq is ignored, so disposing twice does nothing the second time. Erasing under the
// lock gives this call sole ownership of the chain before unmap runs.
void irq_dispose_mapping(unsigned int virq)
{
    struct irq_data *d = nullptr;
    {
        std::lock_guard<std::mutex> g(g_domain_lock);
        auto it = g_virqs.find(virq);
        if (it == g_virqs.end())
            return;
        d = it->second;
        g_virqs.erase(it);
    }
    free_chain(d);
}

// The pointer belongs to the table and is freed when the virq is disposed of, so callers must not
// keep it beyond that.
struct irq_data *irq_get_irq_data(unsigned int irq)
{
    std::lock_guard<std::mutex> g(g_domain_lock);
    auto it = g_virqs.find(irq);
    return it == g_virqs.end() ? nullptr : it->second;
}
// Walks outward from the innermost level, which lets a parent domain find its own irq_data for a
// virq created through a child.
struct irq_data *irq_domain_get_irq_data(struct irq_domain *domain, unsigned int virq)
{
    for (struct irq_data *d = irq_get_irq_data(virq); d; d = d->parent_data)
        if (d->domain == domain)
            return d;
    return nullptr;
}

// ---------------------------------------------------------------- device-tree interrupts
struct device_node *of_irq_find_parent(struct device_node *child)
{
    if (!child)
        return nullptr;
    int len = 0;
    const char *ref = (const char *)of_get_property(child, "interrupt-parent", &len);
    // The property is taken as a path string here: it must start with a slash, and its length
    // includes the closing NUL. If such a path matches no node the result is null, without falling
    // back to the ancestors.
    if (ref && len > 1 && ref[0] == '/' && ref[len - 1] == '\0') {
        struct device_node *p = of_find_node_by_path(ref);
        if (p)
            of_node_put(p);
        return p;
    }
    // The search starts at the parent, so a controller is never returned as its own interrupt
    // parent by this walk.
    for (struct device_node *p = child->parent; p; p = p->parent)
        if (of_property_read_bool(p, "interrupt-controller"))
            return p;
    return nullptr;
}

namespace {
// Falls back to 1 when the property is absent or outside 1 to 4. The upper limit matches the
// four-entry spec array in irq_of_parse_and_map, and the lower one keeps of_irq_count from
// dividing by zero.
u32 interrupt_cells(struct device_node *ctrl)
{
    u32 cells = 1;
    if (ctrl && of_property_read_u32(ctrl, "#interrupt-cells", &cells) == 0 && cells >= 1 && cells <= 4)
        return cells;
    return 1;
}
}  // namespace

int of_irq_count(struct device_node *dev)
{
    int n = of_property_count_u32_elems(dev, "interrupts");
    if (n <= 0)
        return 0;
    // Whole specifiers only: 7 cells with 3 per interrupt count as 2.
    return n / (int)interrupt_cells(of_irq_find_parent(dev));
}

// Returns 0 when nothing could be mapped. With 3 cells per interrupt, index 1 reads cells 3, 4 and
// 5, and a missing cell fails the whole lookup.
unsigned int irq_of_parse_and_map(struct device_node *node, int index)
{
    if (!node || index < 0)
        return 0;
    struct device_node *ctrl = of_irq_find_parent(node);
    u32 cells = interrupt_cells(ctrl);
    u32 spec[4] = {0, 0, 0, 0};
    for (u32 i = 0; i < cells; i++)
        if (of_property_read_u32_index(node, "interrupts", (u32)index * cells + i, &spec[i]) != 0)
            return 0;
    struct irq_domain *domain = ctrl ? irq_find_host(ctrl) : nullptr;
    if (!domain)
        return spec[0];  // a flat controller: the number is the Linux interrupt
    // Without an xlate callback the first cell is the hwirq. The type xlate reports is not passed
    // on.
    unsigned long hwirq = spec[0];
    unsigned int type = 0;
    if (domain->ops && domain->ops->xlate &&
        domain->ops->xlate(domain, ctrl, spec, cells, &hwirq, &type) != 0)
        return 0;
    return irq_create_mapping(domain, hwirq);
}

// ---------------------------------------------------------------- panic and die chains
ATOMIC_NOTIFIER_HEAD(panic_notifier_list);
namespace {
ATOMIC_NOTIFIER_HEAD(s_die_chain);
}
int register_die_notifier(struct notifier_block *nb) { return atomic_notifier_chain_register(&s_die_chain, nb); }
int unregister_die_notifier(struct notifier_block *nb)
{
    return atomic_notifier_chain_unregister(&s_die_chain, nb);
}
// The message reaches callbacks as the data pointer, with event 0; the cast drops const, so they
// must not write to it.
int sim_panic_notify(const char *msg)
{
    return atomic_notifier_call_chain(&panic_notifier_list, 0, (void *)msg);
}
int sim_die_notify(unsigned long val, const char *str, long err)
{
    struct die_args args = {nullptr, str, err, 0, 0};
    return atomic_notifier_call_chain(&s_die_chain, val, &args);
}

// ---------------------------------------------------------------- freezer
namespace {
std::mutex g_freeze_lock;
std::condition_variable g_freeze_cv;
// Guarded by g_freeze_lock together with g_frozen, which counts the threads currently parked in
// try_to_freeze.
bool g_freezing = false;
int g_frozen = 0;
}  // namespace

void set_freezable(void)
{
    struct task_struct *t = current;
    if (t && t->sim)
        t->sim->freezable = true;
}
// True only for tasks that opted in through set_freezable. It takes g_freeze_lock, so it must not
// be called with that lock held.
bool freezing(struct task_struct *p)
{
    std::lock_guard<std::mutex> g(g_freeze_lock);
    return g_freezing && p && p->sim && p->sim->freezable;
}
// Returns true if the thread went through the freeze path. The lock is dropped around both
// sim_time_hold calls, so neither runs under g_freeze_lock. If a thaw arrives in between, the
// wait's predicate is already true and the thread goes straight on.
bool try_to_freeze(void)
{
    might_sleep();
    struct task_struct *t = current;
    if (!freezing(t))
        return false;
    std::unique_lock<std::mutex> lk(g_freeze_lock);
    g_frozen++;
    g_freeze_cv.notify_all();
    lk.unlock();
    sim_time_hold(false);
    lk.lock();
    g_freeze_cv.wait(lk, [] { return !g_freezing; });
    g_frozen--;
    lk.unlock();
    sim_time_hold(true);
    return true;
}
// Only raises the flag and does not wait. Threads park when they next reach try_to_freeze, and
// sim_freezer_frozen tells how many have done so.
void sim_freezer_freeze(void)
{
    std::lock_guard<std::mutex> g(g_freeze_lock);
    g_freezing = true;
}
int sim_freezer_frozen(void)
{
    std::lock_guard<std::mutex> g(g_freeze_lock);
    return g_frozen;
}
void sim_freezer_thaw(void)
{
    std::lock_guard<std::mutex> g(g_freeze_lock);
    g_freezing = false;
    g_freeze_cv.notify_all();
}

// ---------------------------------------------------------------- reset
void simk::irqext_reset()
{
    // Comes first so that parked threads can leave their wait.
    sim_freezer_thaw();
    {
        std::lock_guard<std::mutex> g(g_hint_lock);
        g_hints.clear();
    }
    std::lock_guard<std::mutex> g(g_domain_lock);
    for (auto &e : g_virqs)
        free_chain(e.second, false);
    g_virqs.clear();
    for (struct irq_domain *d : g_domains)
        kfree(d);
    g_domains.clear();
    g_next_virq = kFirstDomainVirq;
    panic_notifier_list.head = nullptr;
    s_die_chain.head = nullptr;
}
