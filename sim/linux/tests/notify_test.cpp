// Reboot and PM notifiers, kprobes on kernel and module symbols, and the
// memory-failure hooks over the layer's physical memory model.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include "kernel_fixture.h"

#include <linux/kallsyms.h>
#include <linux/kprobes.h>
#include <linux/mm.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/reboot.h>
#include <linux/suspend.h>

#include "simtest_provider.h"

namespace {

using simtest::g_bugs;

class NotifyTest : public simtest::KernelTest {};

// One entry per callback run, as the callback's number and the event, in call order. The callbacks
// share it, so a test clears it before each step it checks.
std::vector<std::pair<int, unsigned long>> g_calls;
int cb_a(struct notifier_block *, unsigned long ev, void *) { g_calls.push_back({1, ev}); return NOTIFY_DONE; }
int cb_b(struct notifier_block *, unsigned long ev, void *) { g_calls.push_back({2, ev}); return NOTIFY_OK; }
// notifier_from_errno adds the stop bit to the encoded error, so blocks of lower priority are not
// called for PM_SUSPEND_PREPARE. Other events pass through.
int cb_refuse(struct notifier_block *, unsigned long ev, void *)
{
    g_calls.push_back({3, ev});
    return ev == PM_SUSPEND_PREPARE ? notifier_from_errno(-EBUSY) : NOTIFY_DONE;
}
DEFINE_MUTEX(s_sleepy);
// Writes nothing to g_calls, so the expected lists leave it out; it shows through g_bugs, which
// must stay 0 after a mutex is taken inside the chain.
int cb_sleeps(struct notifier_block *, unsigned long, void *)
{
    mutex_lock(&s_sleepy);  // blocking chains run in process context
    mutex_unlock(&s_sleepy);
    return NOTIFY_DONE;
}

TEST_F(NotifyTest, RebootAndPmChainsRunByPriority)
{
    g_calls.clear();
    // The last field is the priority, and higher runs first: b (10), a (0), s (-1), whatever the
    // order of registration.
    struct notifier_block a = {cb_a, nullptr, 0}, b = {cb_b, nullptr, 10}, s = {cb_sleeps, nullptr, -1};
    ASSERT_EQ(0, register_reboot_notifier(&a));
    ASSERT_EQ(0, register_reboot_notifier(&b));
    ASSERT_EQ(0, register_reboot_notifier(&s));
    // cb_b returns NOTIFY_OK, but the chain's result comes from the callbacks after it, which
    // return NOTIFY_DONE.
    EXPECT_EQ(NOTIFY_DONE, sim_reboot_notify(SYS_RESTART, (void *)"reboot"));
    EXPECT_EQ((std::vector<std::pair<int, unsigned long>>{{2, SYS_RESTART}, {1, SYS_RESTART}}), g_calls);
    EXPECT_EQ(0, unregister_reboot_notifier(&b));
    EXPECT_EQ(-ENOENT, unregister_reboot_notifier(&b));
    g_calls.clear();
    sim_reboot_notify(SYS_POWER_OFF);
    EXPECT_EQ((std::vector<std::pair<int, unsigned long>>{{1, SYS_POWER_OFF}}), g_calls);
    EXPECT_EQ(0, g_bugs.load());

    // rc is a plain errno, not the encoded notifier value that cb_refuse returns; who holds the
    // callback numbers in call order.
    struct event_case { unsigned long ev; int rc; std::vector<int> who; };
    // pr runs before pa (5 against -1), hence 3 before 1 in the cases below.
    struct notifier_block pa = {cb_a, nullptr, -1}, pr = {cb_refuse, nullptr, 5};
    ASSERT_EQ(0, register_pm_notifier(&pa));
    ASSERT_EQ(0, register_pm_notifier(&pr));
    const event_case cases[] = {
        {PM_POST_HIBERNATION, 0, {3, 1}},
        {PM_POST_SUSPEND, 0, {3, 1}},
        {PM_SUSPEND_PREPARE, -EBUSY, {3}},  // a refusal stops the chain and is the result
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.ev);
        g_calls.clear();
        EXPECT_EQ(c.rc, sim_pm_notify(c.ev));
        std::vector<int> who;
        for (auto &x : g_calls)
            who.push_back(x.first);
        EXPECT_EQ(c.who, who);
    }
    EXPECT_EQ(0, unregister_pm_notifier(&pr));
    EXPECT_EQ(0, unregister_pm_notifier(&pa));
    g_calls.clear();
    EXPECT_EQ(0, sim_pm_notify(PM_POST_SUSPEND));
    EXPECT_TRUE(g_calls.empty());
}

std::vector<std::string> g_hits;
int pre_log(struct kprobe *p, struct pt_regs *) { g_hits.push_back(std::string("pre ") + p->symbol_name); return 0; }
void post_log(struct kprobe *p, struct pt_regs *, unsigned long) { g_hits.push_back(std::string("post ") + p->symbol_name); }
// The mutex is free, so nothing waits; calling mutex_lock at all from a probe handler is what gets
// counted in g_bugs.
int pre_sleeps(struct kprobe *, struct pt_regs *)
{
    mutex_lock(&s_sleepy);
    mutex_unlock(&s_sleepy);
    return 1;
}

TEST_F(NotifyTest, KprobesResolveKernelAndModuleSymbols)
{
    // The crash-box idiom: learn the lookup's address from a probe on it.
    struct kprobe kp = {};
    kp.symbol_name = "kallsyms_lookup_name";
    ASSERT_EQ(0, register_kprobe(&kp));
    // Registration filled in kp.addr; the address stays usable after the probe is gone.
    auto lookup = (unsigned long (*)(const char *))kp.addr;
    EXPECT_EQ((unsigned long)&kallsyms_lookup_name, (unsigned long)lookup);
    unregister_kprobe(&kp);
    sim_set_cmdline("console=ttyAMA0 reboot_reason=DEVICE_COLDBOOT");
    // The symbol is a char * variable, so the lookup gives the variable's address and one
    // dereference yields the text.
    char **cmdline = (char **)lookup("saved_command_line");
    ASSERT_NE(nullptr, cmdline);
    EXPECT_NE(nullptr, strstr(*cmdline, "reboot_reason=DEVICE_COLDBOOT"));

    struct reg_case { const char *name; const char *symbol; void *addr; int rc; };
    int dummy;
    const reg_case cases[] = {
        {"module export before its module is loaded", "simtest_provider_add", nullptr, -ENOENT},
        {"unknown symbol", "no_such_symbol", nullptr, -ENOENT},
        {"both an address and a symbol", "kallsyms_lookup_name", &dummy, -EINVAL},
        {"neither", nullptr, nullptr, -EINVAL},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh probe per case, because registration writes to the structure: an addr left from
        // an earlier case would turn a symbol-only case into one with both.
        struct kprobe p = {};
        p.symbol_name = c.symbol;
        p.addr = (kprobe_opcode_t *)c.addr;
        EXPECT_EQ(c.rc, register_kprobe(&p));
    }

    // A module's export resolves through the loader once it is loaded.
    ASSERT_EQ(0, sim_module_load("simtest_provider"));
    g_hits.clear();
    struct kprobe mp = {};
    mp.symbol_name = "simtest_provider_add";
    mp.offset = 0;
    mp.pre_handler = pre_log;
    mp.post_handler = post_log;
    ASSERT_EQ(0, register_kprobe(&mp));
    EXPECT_EQ(-EINVAL, register_kprobe(&mp));  // already registered
    // __symbol_get takes a reference on the provider, which __symbol_put gives back after the
    // comparison.
    EXPECT_EQ((unsigned long)__symbol_get("simtest_provider_add"), (unsigned long)mp.addr);
    __symbol_put("simtest_provider_add");
    // Returns how many probes ran: 1 here, 0 while the only probe is disabled or after it is
    // unregistered, and -ENOENT for a symbol that does not resolve.
    EXPECT_EQ(1, sim_kprobe_fire("simtest_provider_add"));
    EXPECT_EQ((std::vector<std::string>{"pre simtest_provider_add", "post simtest_provider_add"}), g_hits);
    EXPECT_EQ(0, disable_kprobe(&mp));
    EXPECT_EQ(0, sim_kprobe_fire("simtest_provider_add"));
    EXPECT_EQ(0, enable_kprobe(&mp));
    EXPECT_EQ(1, sim_kprobe_fire("simtest_provider_add"));
    unregister_kprobe(&mp);
    EXPECT_EQ(0, sim_kprobe_fire("simtest_provider_add"));
    EXPECT_EQ(-EINVAL, disable_kprobe(&mp));
    EXPECT_EQ(-ENOENT, sim_kprobe_fire("no_such_symbol"));

    // Handlers run in atomic context.
    sim_kallsyms_add("vendor_hook", &dummy);
    struct kprobe sp = {};
    sp.symbol_name = "vendor_hook";
    sp.pre_handler = pre_sleeps;
    ASSERT_EQ(0, register_kprobe(&sp));
    EXPECT_EQ((kprobe_opcode_t *)&dummy, sp.addr);
    EXPECT_EQ(0, g_bugs.load());
    sim_kprobe_fire("vendor_hook");
    EXPECT_EQ(1, g_bugs.load());
    unregister_kprobe(&sp);
}

TEST_F(NotifyTest, MemoryFailureHooksFollowThePhysicalMap)
{
    const unsigned long online_start = 0x80000;   // 2 GiB: section 2
    const unsigned long offline_start = 0x100000;  // 4 GiB: section 4
    // 0x1000 frames are 16 MiB. With 0x40000 frames (1 GiB) to a section, 0x80000 falls in section
    // 2 and 0x100000 in section 4.
    sim_phys_ram_add(online_start, 0x1000, true);
    sim_phys_ram_add(offline_start, 0x1000, false);

    // valid asks about the frame, present and online about its whole section. The hole, 0x82000,
    // lies past the RAM's end at 0x81000 but still in section 2, so it is present and online
    // without being valid. A frame has to be valid and in an online section to have a page here.
    struct pfn_case { const char *name; unsigned long pfn; bool valid, present, online, page; };
    const pfn_case cases[] = {
        {"online RAM", online_start + 5, true, true, true, true},
        {"offline RAM", offline_start + 5, true, true, false, false},
        {"a hole in an online section", online_start + 0x2000, false, true, true, false},
        {"no RAM at all", 0x7000000, false, false, false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.valid, pfn_valid(c.pfn) != 0);
        EXPECT_EQ(c.present, present_section_nr(pfn_to_section_nr(c.pfn)) != 0);
        EXPECT_EQ(c.online, online_section_nr(pfn_to_section_nr(c.pfn)) != 0);
        EXPECT_EQ(c.page, pfn_to_online_page(c.pfn) != nullptr);
    }
    // Frames of pages the layer handed out are valid too.
    unsigned long va = __get_free_page(GFP_KERNEL);
    ASSERT_NE(0UL, va);
    // The frame number is taken straight from the address: for pages the layer hands out it is the
    // virtual address shifted right.
    EXPECT_TRUE(pfn_valid(va >> PAGE_SHIFT));
    EXPECT_EQ(virt_to_page((void *)va), pfn_to_online_page(va >> PAGE_SHIFT));
    free_page(va);

    // Queued from the mailbox's softirq context without sleeping there;
    // handled by work on a worker thread, which may already have run it by
    // the time the queue call returns, so the test waits for the layer to
    // be idle before it looks.
    unsigned long bad = online_start + 7;
    sim_pfn_set_mapped(bad, true);
    struct page *pg = pfn_to_online_page(bad);
    ASSERT_NE(nullptr, pg);
    EXPECT_TRUE(page_mapped(pg));
    lock_page(pg);
    unlock_page(pg);
    // With bottom halves off the code counts as atomic, so a queue call that slept would show up
    // in g_bugs.
    local_bh_disable();
    memory_failure_queue(bad, 0);
    local_bh_enable();
    EXPECT_EQ(0, g_bugs.load());
    sim_run_pending();
    // Handling marks the page poisoned and drops its mapping; the log keeps the frame and the
    // flags passed, here 0.
    EXPECT_TRUE(pfn_hwpoison_isolated(bad));
    EXPECT_TRUE(PageHWPoison(pg));
    EXPECT_FALSE(page_mapped(pg));
    EXPECT_EQ((std::vector<std::pair<unsigned long, int>>{{bad, 0}}), sim_memory_failures());
}

TEST_F(NotifyTest, CollectProcsListsTheMarkedMappersWithTaskReferences)
{
    const unsigned long pfn = 0x80010;
    sim_phys_ram_add(pfn, 1, true);
    struct page *pg = pfn_to_online_page(pfn);
    ASSERT_NE(nullptr, pg);
    LIST_HEAD(none);
    collect_procs(pg, &none, 0);
    EXPECT_TRUE(list_empty(&none));
    EXPECT_FALSE(page_mapped(pg));

    sim_task_desc d1{}, d2{};
    d1.pid = 700;
    d2.pid = 701;
    struct task_struct *t1 = sim_task_create(d1), *t2 = sim_task_create(d2);
    // The last argument is the mapping's size as a shift: 12 is a 4 KiB page, 21 a 2 MiB one.
    sim_pfn_add_mapper(pfn, t1, 0x10000, 12);
    sim_pfn_add_mapper(pfn, t2, 0x20000, 21);
    EXPECT_TRUE(page_mapped(pg));
    LIST_HEAD(tokill);
    collect_procs(pg, &tokill, 0xABAB);
    std::vector<std::pair<int, unsigned long>> got;
    struct to_kill *tk, *n;
    // The safe iterator reads the next entry first, since the body frees this one. Each entry owns
    // a task reference, which has to be dropped while tk can still be read, before kfree.
    list_for_each_entry_safe(tk, n, &tokill, nd) {
        got.push_back({tk->tsk->pid, tk->addr});
        EXPECT_EQ(tk->tsk->pid == 700 ? 12 : 21, tk->size_shift);
        put_task_struct(tk->tsk);
        list_del(&tk->nd);
        kfree(tk);
    }
    EXPECT_EQ((std::vector<std::pair<int, unsigned long>>{{700, 0x10000}, {701, 0x20000}}), got);
    // Isolation unmaps the frame: nothing is collected afterwards.
    memory_failure_queue(pfn, 0);
    sim_run_pending();
    collect_procs(pg, &none, 0);
    EXPECT_TRUE(list_empty(&none));
}

}  // namespace

namespace {

struct module_event {
    unsigned long state;
    // Copied, since the events are checked after the module has been unloaded.
    std::string name;
    bool owns_export;  // within_module of the module's export, seen then
};
std::vector<module_event> g_module_events;
void *g_export;  // the provider's export, as seen once it is live
// Looks the export up only at MODULE_STATE_LIVE and keeps the address, so the going event is
// tested against the same one. At the first coming event g_export is still null and owns is false
// without a range check. The reference is dropped at once, or the module's use count would stop
// the unload.
int on_module(struct notifier_block *, unsigned long state, void *data)
{
    struct module *mod = (struct module *)data;
    if (state == MODULE_STATE_LIVE) {
        g_export = __symbol_get("simtest_provider_add");
        if (g_export)
            __symbol_put("simtest_provider_add");
    }
    bool owns = g_export && within_module((unsigned long)g_export, mod);
    g_module_events.push_back({state, module_name(mod), owns});
    return NOTIFY_DONE;
}

TEST_F(NotifyTest, ModuleNotifierSeesComingLiveAndGoingWhileTheImageIsMapped)
{
    g_module_events.clear();
    g_export = nullptr;
    struct notifier_block nb = {};
    nb.notifier_call = on_module;
    ASSERT_EQ(0, register_module_notifier(&nb));
    ASSERT_EQ(0, sim_module_load("simtest_provider"));
    ASSERT_EQ(0, sim_module_unload("simtest_provider"));
    ASSERT_EQ(0, unregister_module_notifier(&nb));
    // Adds nothing to g_module_events, so the count below is still 3, and leaves the module loaded
    // for the lookup at the end.
    ASSERT_EQ(0, sim_module_load("simtest_provider"));  // no longer told
    ASSERT_EQ(3u, g_module_events.size());
    const unsigned long want[] = {MODULE_STATE_COMING, MODULE_STATE_LIVE, MODULE_STATE_GOING};
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(want[i], g_module_events[i].state);
        EXPECT_EQ("simtest_provider", g_module_events[i].name);
    }
    // The module's code is its own while live and still while it goes.
    EXPECT_FALSE(g_module_events[0].owns_export);
    EXPECT_TRUE(g_module_events[1].owns_export);
    EXPECT_TRUE(g_module_events[2].owns_export);
    void *add = __symbol_get("simtest_provider_add");
    ASSERT_NE(nullptr, add);
    // A null module owns no address, and a function of the test program itself lies outside
    // THIS_MODULE.
    EXPECT_FALSE(within_module((unsigned long)add, nullptr));
    EXPECT_FALSE(within_module((unsigned long)&on_module, THIS_MODULE));
    __symbol_put("simtest_provider_add");
}

}  // namespace
