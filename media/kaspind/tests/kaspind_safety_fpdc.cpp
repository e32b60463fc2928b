// Plays the fault record collector for the media common module's tests:
// one notifier per node type, registered and unregistered as the collector
// does it, and a test entry that hands a record to the notifier of the
// record's node type (the u32 at offset 16).
#include <linux/errno.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/string.h>

#define KFPDC_NODE_TYPES 215U
#define KFPDC_USER_MIN 64U

typedef void (*kfpdc_notify)(void *record);
static kfpdc_notify g_kfpdc[KFPDC_NODE_TYPES];
static DEFINE_MUTEX(g_kfpdc_lock);

int fpdc_register_fault_notifier(u32 node_type, kfpdc_notify func)
{
    if (node_type < KFPDC_USER_MIN || node_type >= KFPDC_NODE_TYPES || !func)
        return -EINVAL;
    mutex_lock(&g_kfpdc_lock);
    g_kfpdc[node_type] = func;
    mutex_unlock(&g_kfpdc_lock);
    return 0;
}
EXPORT_SYMBOL(fpdc_register_fault_notifier);

int fpdc_unregister_fault_notifier(u32 node_type)
{
    if (node_type < KFPDC_USER_MIN || node_type >= KFPDC_NODE_TYPES)
        return -EINVAL;
    mutex_lock(&g_kfpdc_lock);
    g_kfpdc[node_type] = NULL;
    mutex_unlock(&g_kfpdc_lock);
    return 0;
}
EXPORT_SYMBOL(fpdc_unregister_fault_notifier);

// The notifier registered for `node_type`, or null.
void *kfpdc_test_notifier(u32 node_type)
{
    mutex_lock(&g_kfpdc_lock);
    void *f = node_type < KFPDC_NODE_TYPES ? (void *)g_kfpdc[node_type] : NULL;
    mutex_unlock(&g_kfpdc_lock);
    return f;
}
EXPORT_SYMBOL(kfpdc_test_notifier);

// Hands `record` to the notifier of `node_type` under that node type's
// lock, as the collector does: 0, -ENOENT when none is registered.
int kfpdc_test_deliver(u32 node_type, void *record)
{
    if (node_type >= KFPDC_NODE_TYPES)
        return -EINVAL;
    mutex_lock(&g_kfpdc_lock);
    kfpdc_notify f = g_kfpdc[node_type];
    if (f)
        f(record);
    mutex_unlock(&g_kfpdc_lock);
    return f ? 0 : -ENOENT;
}
EXPORT_SYMBOL(kfpdc_test_deliver);

static int __init kfpdc_init(void) { return 0; }
static void __exit kfpdc_exit(void) {}
module_init(kfpdc_init);
module_exit(kfpdc_exit);
MODULE_LICENSE("GPL");
