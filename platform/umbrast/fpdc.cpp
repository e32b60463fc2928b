// Fault record collector: the error source's vendor-record notifier and
// the vendor kernel's optional memory report chain feed six section
// parsers; each parsed section becomes a fault record for the callback of
// its node type.
#include <acpi/ghes.h>
#include <linux/err.h>
#include <linux/errno.h>
#include <linux/io.h>
#include <linux/kallsyms.h>
#include <linux/kprobes.h>
#include <linux/ktime.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/notifier.h>
#include <linux/sched.h>


#include "fpdc_internal.h"

// ---------------------------------------------------------------- distribution
struct fpdc_slot {
    fpdc_notify_func notify_func;
    struct mutex fpdc_mutex;
};
static struct fpdc_slot g_notify_funcs[FPDC_NODE_TYPE_MAX];
static DEFINE_MUTEX(g_reg_mutex);

static struct log_restrain_rec g_distribute_restrain;

bool log_restrain(struct log_restrain_rec *r, u32 interval, u32 max_lines, const char *name)
{
    struct timespec64 ts;
    ktime_get_raw_ts64(&ts);
    u64 now = (u64)ts.tv_sec;
    if (now - r->start > interval) {
        r->start = now;
        r->printed = 1;
        if (r->suppressed) {
            fpdc_warn("Log restrain recover. (restrain_cnt=%u; module=\"%s\")", r->suppressed, name);
            r->suppressed = 0;
        }
        return true;
    }
    if (r->printed < max_lines) {
        r->printed++;
        return true;
    }
    r->suppressed++;
    return false;
}

int fpdc_distribute_notify(struct fpdc_fault_record *rec)
{
    if (!rec) {
        fpdc_err("The pdata is NULL.");
        return -EINVAL;
    }
    if (rec->node_type >= FPDC_NODE_TYPE_MAX) {
        fpdc_err("Invalid node type. (node_type=0x%x)", rec->node_type);
        return -EINVAL;
    }
    struct fpdc_slot *s = &g_notify_funcs[rec->node_type];
    mutex_lock(&s->fpdc_mutex);
    if (s->notify_func) {
        s->notify_func(rec);
        mutex_unlock(&s->fpdc_mutex);
        return 0;
    }
    mutex_unlock(&s->fpdc_mutex);
    if (log_restrain(&g_distribute_restrain, RESTRAIN_INTERVAL_S, RESTRAIN_MAX_LINES, "fpdc_distribute_notify"))
        fpdc_notice("Unregistered node type. (node_type=0x%x)", rec->node_type);
    return -ENOENT;
}

void fpdc_notify_funcs_init(void)
{
    for (u32 i = 0; i < FPDC_NODE_TYPE_MAX; i++) {
        g_notify_funcs[i].notify_func = NULL;
        mutex_init(&g_notify_funcs[i].fpdc_mutex);
    }
}

int fpdc_register_fault_notifier(u32 node_type, fpdc_notify_func func)
{
    if (node_type < FPDC_NODE_TYPE_USER_MIN || node_type >= FPDC_NODE_TYPE_MAX) {
        fpdc_err("Invalid node type. (node_type=0x%x)", node_type);
        return -EINVAL;
    }
    if (!func) {
        fpdc_err("Notify func is NULL. (node_type=0x%x)", node_type);
        return -EINVAL;
    }
    struct fpdc_slot *s = &g_notify_funcs[node_type];
    mutex_lock(&s->fpdc_mutex);
    bool was_empty = s->notify_func == NULL;
    s->notify_func = func;
    mutex_unlock(&s->fpdc_mutex);
    if (was_empty)
        fpdc_info("Register node type successfully. (node_type=0x%x)", node_type);
    return 0;
}
EXPORT_SYMBOL(fpdc_register_fault_notifier);

int fpdc_unregister_fault_notifier(u32 node_type)
{
    if (node_type < FPDC_NODE_TYPE_USER_MIN || node_type >= FPDC_NODE_TYPE_MAX) {
        fpdc_err("Invalid node type. (node_type=0x%x)", node_type);
        return -EINVAL;
    }
    struct fpdc_slot *s = &g_notify_funcs[node_type];
    mutex_lock(&s->fpdc_mutex);
    bool was_set = s->notify_func != NULL;
    s->notify_func = NULL;
    mutex_unlock(&s->fpdc_mutex);
    if (was_set)
        fpdc_info("Unregister node type successfully. (node_type=0x%x; func=%s)", node_type, "OK");
    return 0;
}
EXPORT_SYMBOL(fpdc_unregister_fault_notifier);

int ras_int_unmask_reg_write(u64 phys, u32 mask, u32 value)
{
    mutex_lock(&g_reg_mutex);
    void __iomem *reg = ioremap(phys, 4);
    if (!reg) {
        mutex_unlock(&g_reg_mutex);
        fpdc_err("Remap register failed.");
        return -ENOMEM;
    }
    u32 old = readl(reg);
    writel((value & mask) | (old & ~mask), reg);
    iounmap(reg);
    mutex_unlock(&g_reg_mutex);
    return 0;
}
EXPORT_SYMBOL(ras_int_unmask_reg_write);
