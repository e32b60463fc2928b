// The error source's vendor-record chain and the vendor kernel's optional
// memory-error report chain, both called from a work item as the kernel's
// error source calls them.
#include "internal.h"

#include <cstring>
#include <mutex>

#include <sim/kernel.h>

#include <acpi/ghes.h>
#include <linux/err.h>
#include <linux/errno.h>
#include <linux/notifier.h>
#include <linux/slab.h>
#include <linux/workqueue.h>


namespace {
// Callbacks run in the work item's process context and may sleep.
BLOCKING_NOTIFIER_HEAD(g_vendor_chain);
BLOCKING_NOTIFIER_HEAD(g_report_chain);
// Guards the count below, so that it changes together with the registration it counts.
std::mutex g_ghes_lock;
int g_report_registered = 0;

// One delivery, kept on the stack of run_call, which waits for the work before it returns.
struct ghes_call {
    struct work_struct work;
    bool report;
    unsigned long severity;
    void *data;
};
void ghes_call_fn(struct work_struct *w)
{
    auto *c = container_of(w, struct ghes_call, work);
    if (c->report)
        blocking_notifier_call_chain(&g_report_chain, c->severity, c->data);
    else
        blocking_notifier_call_chain(&g_vendor_chain, c->severity, c->data);
}
// Copies the record, runs the chosen chain from a work item and waits for it. The copy is freed on
// return, so a callback that needs the record later must take its own copy. What the callbacks
// return is dropped: 0 means the record was delivered, not that anyone handled it.
int run_call(bool report, unsigned long severity, const void *buf, size_t len)
{
    // The entry lives in a buffer of exactly its size, so a reader that
    // runs past it is caught.
    void *data = kmalloc(len ? len : 1, GFP_KERNEL);
    if (!data)
        return -ENOMEM;
    memcpy(data, buf, len);
    ghes_call c;
    c.report = report;
    c.severity = severity;
    c.data = data;
    INIT_WORK(&c.work, ghes_call_fn);
    schedule_work(&c.work);
    // Must come before the kfree and the return, since the work item uses both the copy and the
    // call on this stack.
    flush_work(&c.work);
    kfree(data);
    return 0;
}

// Reached through the address that sim_ghes_report_chain_set publishes. A refused registration
// leaves the count alone.
int report_register(struct notifier_block *nb)
{
    std::lock_guard<std::mutex> g(g_ghes_lock);
    int rc = blocking_notifier_chain_register(&g_report_chain, nb);
    if (!rc)
        g_report_registered++;
    return rc;
}
int report_unregister(struct notifier_block *nb)
{
    std::lock_guard<std::mutex> g(g_ghes_lock);
    int rc = blocking_notifier_chain_unregister(&g_report_chain, nb);
    if (!rc)
        g_report_registered--;
    return rc;
}
}  // namespace

int ghes_register_vendor_record_notifier(struct notifier_block *nb)
{
    return blocking_notifier_chain_register(&g_vendor_chain, nb);
}
void ghes_unregister_vendor_record_notifier(struct notifier_block *nb)
{
    blocking_notifier_chain_unregister(&g_vendor_chain, nb);
}

int sim_ghes_deliver(unsigned long severity, const void *entry, size_t len)
{
    if (!entry || len < ACPI_HEST_GEN_DATA_HEAD_LEN)
        return -EINVAL;
    const auto *gd = (const struct acpi_hest_generic_data *)entry;
    // The major revision is in the high byte and picks the header size: 0x0300 gives 3 and the
    // longer header, 0x0201 gives 2 and the shorter one. The first length check already covers the
    // fields read here.
    size_t head = (gd->revision >> 8) >= 3 ? ACPI_HEST_GEN_DATA_V300_HEAD_LEN : ACPI_HEST_GEN_DATA_HEAD_LEN;
    // Testing len against head first keeps the unsigned subtraction from wrapping.
    if (len < head || gd->error_data_length > len - head)
        return -EINVAL;
    return run_call(false, severity, entry, len);
}

void sim_ghes_report_chain_set(sim_ghes_report_mode mode)
{
    // Any mode other than the two tested below leaves both addresses null.
    const void *reg = nullptr, *unreg = nullptr;
    if (mode == SIM_GHES_REPORT_PRESENT) {
        reg = (const void *)&report_register;
        unreg = (const void *)&report_unregister;
    } else if (mode == SIM_GHES_REPORT_ERRPTR) {
        reg = unreg = ERR_PTR(-ENOENT);
    }
    sim_kallsyms_add("ghes_register_report_chain", reg);
    sim_kallsyms_add("ghes_unregister_report_chain", unreg);
}

int sim_ghes_report_chain_count(void)
{
    std::lock_guard<std::mutex> g(g_ghes_lock);
    return g_report_registered;
}

// Unlike sim_ghes_deliver, this takes the section without checking a header or a minimum length.
int sim_ghes_report_mem(unsigned long severity, const void *section, size_t len)
{
    if (!section)
        return -EINVAL;
    return run_call(true, severity, section, len);
}

// Empties both chains by dropping their heads; the notifier blocks belong to whoever registered
// them and are not touched.
void simk::ghes_reset()
{
    g_vendor_chain.head = nullptr;
    g_report_chain.head = nullptr;
    std::lock_guard<std::mutex> g(g_ghes_lock);
    g_report_registered = 0;
}
