// The fault-management framework and safety-island sender stand-in: node
// sets and their fault nodes, safety interrupts raised by a test, events
// recorded per node and consumed by sensor scans.
#include <linux/errno.h>
#include <linux/list.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/slab.h>
#include <linux/string.h>

#include "dfm.h"

// One event waiting on a node for a scan of its sensor type.
struct dfm_pending {
    struct list_head node;
    // Used as a key together with the node index. The set's events are dropped when it is
    // unregistered or finalised.
    struct dfm_node_set *set;
    u32 node_index;
    u8 sensor_type;
    u8 item[DFM_CONVERGE_ITEM_SIZE];  // the converge item, or the safety event
};
struct dfm_irq_reg {
    struct list_head node;
    u32 dev_id;
    // The caller's own array, not a copy, so it has to stay in place until it is unregistered.
    struct dfm_safety_irq_info *info;
    u32 num;
};
#define DFM_SILS_KEEP 64
struct dfm_sils_msg {
    u32 kind;
    u8 msg[24];
};

static LIST_HEAD(dfm_pending_list);
static LIST_HEAD(dfm_irq_list);
// The registered sets; a null entry is a free slot.
static struct dfm_node_set *dfm_sets[DFM_MAX_NODES];
static struct dfm_sils_msg dfm_sils[DFM_SILS_KEEP];
// Counts messages since the last clear and doesn't stop at the ring's size. Message 70 is stored
// in slot 70 % 64 = 6.
static int dfm_sils_num;
// Guards the lists, tables and counters here. Functions ending in _locked expect it to be held;
// callbacks of registered interrupts run without it.
static DEFINE_MUTEX(dfm_lock);
// A failure shared by set initialisation, node and interrupt registration and scans: each such
// call that gets as far as asking uses up one.
static int dfm_fail_err, dfm_fail_count;
static struct dfm_call dfm_calls[DFM_CALL_KINDS][DFM_CALLS_KEEP];
static int dfm_call_num[DFM_CALL_KINDS];
static int dfm_call_fail_err[DFM_CALL_KINDS], dfm_call_fail_count[DFM_CALL_KINDS];

// Records a call of `kind` and answers its injected failure, or `result`
// (an added event has had its failure injected before it was recorded).
static int dfm_note_call_locked(int kind, u32 arg, const void *rec, size_t len, int result)
{
    // A call that has already failed keeps its own error and leaves the injected failure for a
    // later one.
    if (!result && kind != DFM_CALL_ADD_EVENT && dfm_call_fail_count[kind] > 0) {
        dfm_call_fail_count[kind]--;
        result = dfm_call_fail_err[kind];
    }
    struct dfm_call *c = &dfm_calls[kind][dfm_call_num[kind] % DFM_CALLS_KEEP];
    memset(c, 0, sizeof(*c));
    c->kind = kind;
    c->result = result;
    c->arg = arg;
    // A longer record is cut to the space kept for it; a shorter one leaves zeros behind it from
    // the memset.
    if (rec)
        memcpy(c->rec, rec, len < sizeof(c->rec) ? len : sizeof(c->rec));
    dfm_call_num[kind]++;
    return result;
}

static int dfm_injected_locked(void)
{
    if (dfm_fail_count <= 0)
        return 0;
    dfm_fail_count--;
    return dfm_fail_err;
}
static u8 *dfm_node_at(struct dfm_node_set *set, u32 i) { return (u8 *)set->nodes + (size_t)i * DFM_NODE_SIZE; }
static bool dfm_set_registered_locked(struct dfm_node_set *set)
{
    // Sets are matched by address. A null pointer would match a free slot, so callers rule it out
    // first.
    for (int i = 0; i < DFM_MAX_NODES; i++)
        if (dfm_sets[i] == set)
            return true;
    return false;
}

int dfm_struct_init(struct dfm_node_set *set, u32 node_num, u32 sensor_num)
{
    // A set needs at least one node, but nodes without sensors are allowed and get a null slot
    // pointer.
    if (!set || !node_num || node_num > DFM_MAX_NODES || sensor_num > DFM_MAX_SENSORS)
        return -EINVAL;
    mutex_lock(&dfm_lock);
    int err = dfm_injected_locked();
    mutex_unlock(&dfm_lock);
    if (err)
        return err;
    u8 *nodes = (u8 *)kcalloc(node_num, DFM_NODE_SIZE, GFP_KERNEL);
    if (!nodes)
        return -ENOMEM;
    for (u32 i = 0; i < node_num; i++) {
        u8 *n = nodes + (size_t)i * DFM_NODE_SIZE;
        void *slots = sensor_num ? kcalloc(sensor_num, DFM_SENSOR_SLOT_SIZE, GFP_KERNEL) : NULL;
        if (sensor_num && !slots) {
            // Frees the slots of the nodes already finished, last first. If node 2 fails, i goes
            // to 1 and then 0, and the test before the decrement ends the loop there.
            while (i-- > 0) {
                void *s;
                // A node is a plain run of bytes with fields at fixed offsets, so the pointer is
                // copied out instead of being read through a cast.
                memcpy(&s, nodes + (size_t)i * DFM_NODE_SIZE + DFM_NODE_SENSORS, sizeof(s));
                kfree(s);
            }
            kfree(nodes);
            return -ENOMEM;
        }
        memcpy(n + DFM_NODE_SENSOR_NUM, &sensor_num, 4);
        memcpy(n + DFM_NODE_SENSORS, &slots, sizeof(slots));
    }
    // The set is filled in only after every allocation has worked, so a failed call leaves it as
    // it was.
    set->nodes = nodes;
    set->node_num = node_num;
    return 0;
}
EXPORT_SYMBOL(dfm_struct_init);

static void dfm_drop_pending(struct dfm_node_set *set)
{
    struct dfm_pending *p, *tmp;
    // The loop frees entries as it goes, so it needs the variant that fetches the next entry
    // beforehand.
    list_for_each_entry_safe(p, tmp, &dfm_pending_list, node)
        if (p->set == set) {
            list_del(&p->node);
            kfree(p);
        }
}

void dfm_struct_final(struct dfm_node_set *set, u32 node_num, u32 sensor_num)
{
    (void)node_num;  // what dfm_struct_init allocated is known from the set
    (void)sensor_num;
    // The node pointer is cleared below, so finalising the same set a second time does nothing.
    if (!set || !set->nodes)
        return;
    for (u32 i = 0; i < set->node_num; i++) {
        void *s;
        memcpy(&s, dfm_node_at(set, i) + DFM_NODE_SENSORS, sizeof(s));
        kfree(s);
    }
    kfree(set->nodes);
    set->nodes = NULL;
    set->node_num = 0;
    mutex_lock(&dfm_lock);
    dfm_drop_pending(set);
    mutex_unlock(&dfm_lock);
}
EXPORT_SYMBOL(dfm_struct_final);

int dfm_register_nodes(struct dfm_node_set *set)
{
    if (!set || !set->nodes || !set->node_num)
        return -EINVAL;
    mutex_lock(&dfm_lock);
    int ret = dfm_injected_locked();
    if (!ret && dfm_set_registered_locked(set))
        ret = -EEXIST;
    if (!ret) {
        // No space is assumed until a free slot is found.
        ret = -ENOSPC;
        for (int i = 0; i < DFM_MAX_NODES; i++)
            if (!dfm_sets[i]) {
                dfm_sets[i] = set;
                ret = 0;
                break;
            }
    }
    mutex_unlock(&dfm_lock);
    return ret;
}
EXPORT_SYMBOL(dfm_register_nodes);

void dfm_unregister_nodes(struct dfm_node_set *set)
{
    mutex_lock(&dfm_lock);
    for (int i = 0; i < DFM_MAX_NODES; i++)
        if (dfm_sets[i] == set)
            dfm_sets[i] = NULL;
    dfm_drop_pending(set);
    mutex_unlock(&dfm_lock);
}
EXPORT_SYMBOL(dfm_unregister_nodes);

int dfm_register_safety_irq_hwinfo(u32 dev_id, struct dfm_safety_irq_info *info, u32 num)
{
    if (!info || !num)
        return -EINVAL;
    // All handlers are checked before anything is listed, so an array with a missing one is
    // refused as a whole.
    for (u32 i = 0; i < num; i++)
        if (!info[i].handler)
            return -EINVAL;
    struct dfm_irq_reg *r = (struct dfm_irq_reg *)kzalloc(sizeof(*r), GFP_KERNEL);
    if (!r)
        return -ENOMEM;
    r->dev_id = dev_id;
    r->info = info;
    r->num = num;
    mutex_lock(&dfm_lock);
    int ret = dfm_injected_locked();
    if (!ret)
        list_add_tail(&r->node, &dfm_irq_list);
    // The lock is released before the init callbacks run, so one that calls back into this module
    // doesn't block on it. The registration is already listed by then.
    mutex_unlock(&dfm_lock);
    if (ret) {
        kfree(r);
        return ret;
    }
    // The framework takes the interrupts over: each descriptor's init runs
    // with its hardware records.
    for (u32 i = 0; i < num; i++)
        if (info[i].init)
            info[i].init(info[i].hwinfo, 0);
    return 0;
}
EXPORT_SYMBOL(dfm_register_safety_irq_hwinfo);

void dfm_unregister_safety_irq_hwinfo(u32 dev_id, struct dfm_safety_irq_info *info, u32 num)
{
    struct dfm_irq_reg *r, *tmp;
    mutex_lock(&dfm_lock);
    list_for_each_entry_safe(r, tmp, &dfm_irq_list, node)
        if (r->dev_id == dev_id && r->info == info && r->num == num) {
            list_del(&r->node);
            kfree(r);
        }
    mutex_unlock(&dfm_lock);
}
EXPORT_SYMBOL(dfm_unregister_safety_irq_hwinfo);

int dfm_scan_events(struct dfm_node_set *set, u32 node_id, u8 sensor_type, u32 *result)
{
    if (!set || !result)
        return -EINVAL;
    mutex_lock(&dfm_lock);
    int ret = dfm_injected_locked();
    if (!ret && (!dfm_set_registered_locked(set) || node_id >= set->node_num))
        ret = -EINVAL;
    if (!ret) {
        // Scanning consumes: two matching events give 2 and the next scan gives 0. Events of other
        // nodes or sensor types stay. On an error `result` is not written.
        u32 n = 0;
        struct dfm_pending *p, *tmp;
        list_for_each_entry_safe(p, tmp, &dfm_pending_list, node)
            if (p->set == set && p->node_index == node_id && p->sensor_type == sensor_type) {
                n++;
                list_del(&p->node);
                kfree(p);
            }
        *result = n;
    }
    mutex_unlock(&dfm_lock);
    return ret;
}
EXPORT_SYMBOL(dfm_scan_events);

static int dfm_pend_locked(struct dfm_node_set *set, u32 index, u8 sensor_type, const void *item, size_t len)
{
    struct dfm_pending *p;
    // The same bytes on the same node of a set are pending only once. After a scan has taken them,
    // they can be added again.
    list_for_each_entry(p, &dfm_pending_list, node)
        if (p->set == set && p->node_index == index && memcmp(p->item, item, len) == 0)
            return -EEXIST;
    p = (struct dfm_pending *)kzalloc(sizeof(*p), GFP_KERNEL);
    if (!p)
        return -ENOMEM;
    p->set = set;
    p->node_index = index;
    p->sensor_type = sensor_type;
    // The length must not exceed DFM_CONVERGE_ITEM_SIZE; both callers pass exactly that.
    memcpy(p->item, item, len);
    list_add_tail(&p->node, &dfm_pending_list);
    return 0;
}

int dfm_add_event(struct dfm_node_set *set, u32 node_index, const void *converge_item)
{
    if (!set || !converge_item)
        return -EINVAL;
    mutex_lock(&dfm_lock);
    // Arguments are checked first, then an injected failure is taken, and only then is the event
    // stored. A bad index therefore uses up no failure, and an injected one leaves nothing
    // pending.
    int ret = !dfm_set_registered_locked(set) || node_index >= set->node_num ? -EINVAL : 0;
    if (!ret && dfm_call_fail_count[DFM_CALL_ADD_EVENT] > 0) {
        dfm_call_fail_count[DFM_CALL_ADD_EVENT]--;
        ret = dfm_call_fail_err[DFM_CALL_ADD_EVENT];
    }
    // Byte 48 of the item is taken as the sensor type under which a scan will find it.
    if (!ret)
        ret = dfm_pend_locked(set, node_index, ((const u8 *)converge_item)[48], converge_item, DFM_CONVERGE_ITEM_SIZE);
    // Refused events are recorded too, with their error, except when a null argument ended the
    // call above.
    dfm_note_call_locked(DFM_CALL_ADD_EVENT, node_index, converge_item, DFM_CONVERGE_ITEM_SIZE, ret);
    mutex_unlock(&dfm_lock);
    return ret;
}
EXPORT_SYMBOL(dfm_add_event);

int dfm_safety_handler(u64 record, u64 entry, u64 event_count, u64 event_list)
{
    // The four numbers carry pointers: two inputs, the running count and the list the event is
    // appended to.
    const struct dfm_handler_record *rec = (const struct dfm_handler_record *)(uintptr_t)record;
    const struct dfm_status_entry *st = (const struct dfm_status_entry *)(uintptr_t)entry;
    u32 *count = (u32 *)(uintptr_t)event_count;
    struct dfm_event *list = (struct dfm_event *)(uintptr_t)event_list;
    if (!rec || !rec->node || !st || !count || !list)
        return -EINVAL;
    // The count is also the index of the next free entry, so a full list is refused before
    // anything is written.
    if (*count >= DFM_EVENT_MAX)
        return -ENOSPC;
    struct dfm_event *e = &list[*count];
    // Fields that are not set below read as zero, which also keeps stale bytes out of the later
    // comparison for duplicates.
    memset(e, 0, sizeof(*e));
    e->node_type = rec->node_type;
    e->chip_id = rec->chip_id;
    e->node_index = rec->node_index;
    e->report_code = st->report_code;
    e->reg_offset = st->reg_offset;
    e->reg_value = st->reg_value;
    e->emu_id = st->emu_id;
    (*count)++;
    return 0;
}
EXPORT_SYMBOL(dfm_safety_handler);

void drvfault_send_safety_info_to_sils(u32 kind, const void *msg)
{
    if (!msg)
        return;
    mutex_lock(&dfm_lock);
    struct dfm_sils_msg *m = &dfm_sils[dfm_sils_num % DFM_SILS_KEEP];
    m->kind = kind;
    // The message must have at least 24 bytes, since that many are copied whatever its kind.
    memcpy(m->msg, msg, sizeof(m->msg));
    dfm_sils_num++;
    mutex_unlock(&dfm_lock);
}
EXPORT_SYMBOL(drvfault_send_safety_info_to_sils);

// Events a safety handler listed are recorded on the fault node they name:
// node `node_index` of the registered set whose node has the event's chip
// id; the node's first sensor type is the type a scan finds them under.
static void dfm_record_events_locked(const struct dfm_event *ev, u32 n)
{
    for (u32 i = 0; i < n; i++) {
        // The first registered set that fits takes the event, and the search stops there. An event
        // that fits none is dropped.
        for (int s = 0; s < DFM_MAX_NODES; s++) {
            struct dfm_node_set *set = dfm_sets[s];
            if (!set || ev[i].node_index >= set->node_num)
                continue;
            u8 *node = dfm_node_at(set, ev[i].node_index);
            u32 chip;
            memcpy(&chip, node + DFM_NODE_CHIP_ID, 4);
            // The comparison uses the low 8 bits of the node's chip id, so 0x101 matches an event
            // from chip 1.
            if ((u8)chip != ev[i].chip_id)
                continue;
            u8 *slots;
            memcpy(&slots, node + DFM_NODE_SENSORS, sizeof(slots));
            u8 type = slots ? slots[DFM_SENSOR_TYPE] : 0;
            // The event fills the front of an item and the rest stays zero, so repeated events
            // compare equal over the full length.
            u8 item[DFM_CONVERGE_ITEM_SIZE] = {};
            memcpy(item, &ev[i], sizeof(ev[i]));
            // The result is not used: an event that is already pending simply stays there once.
            dfm_pend_locked(set, ev[i].node_index, type, item, sizeof(item));
            break;
        }
    }
}

int dfm_test_raise_safety_irq(u32 dev_id, u32 index, struct dfm_status_entry *entries, u32 num)
{
    struct dfm_safety_irq_info *info = NULL;
    struct dfm_irq_reg *r;
    mutex_lock(&dfm_lock);
    list_for_each_entry(r, &dfm_irq_list, node)
        if (r->dev_id == dev_id && index < r->num)
            info = &r->info[index];
    // The handler is called without the lock, so it can use functions here that take it, such as
    // the one sending messages.
    mutex_unlock(&dfm_lock);
    if (!info)
        return -ENOENT;
    struct dfm_fault fault = {info->chip_id, num, entries};
    u32 count = 0;
    void *list = NULL;
    int ret = info->handler(&fault, &count, &list);
    // Listed events are recorded even when the handler returns an error, which is still passed on
    // to the caller.
    if (list) {
        mutex_lock(&dfm_lock);
        // The handler's count is capped at the size of a full list before the entries are read.
        dfm_record_events_locked((const struct dfm_event *)list, count > DFM_EVENT_MAX ? DFM_EVENT_MAX : count);
        mutex_unlock(&dfm_lock);
        kfree(list);  // the framework owns the list once the handler filled it
    }
    return ret;
}
EXPORT_SYMBOL(dfm_test_raise_safety_irq);

int dfm_test_sils_count(void) { return dfm_sils_num; }
EXPORT_SYMBOL(dfm_test_sils_count);
int dfm_test_sils_get(int n, u32 *kind, void *msg24)
{
    mutex_lock(&dfm_lock);
    // Numbers run from the last clear, and only the newest 64 can still be read. After 70 messages
    // these are 6 to 69, because older ones have been overwritten.
    int ok = n >= 0 && n < dfm_sils_num && n >= dfm_sils_num - DFM_SILS_KEEP;
    if (ok) {
        *kind = dfm_sils[n % DFM_SILS_KEEP].kind;
        memcpy(msg24, dfm_sils[n % DFM_SILS_KEEP].msg, 24);
    }
    mutex_unlock(&dfm_lock);
    return ok ? 0 : -ENOENT;
}
EXPORT_SYMBOL(dfm_test_sils_get);
int dfm_test_registered_sets(void)
{
    int n = 0;
    mutex_lock(&dfm_lock);
    for (int i = 0; i < DFM_MAX_NODES; i++)
        n += dfm_sets[i] != NULL;
    mutex_unlock(&dfm_lock);
    return n;
}
EXPORT_SYMBOL(dfm_test_registered_sets);
void dfm_test_fail_next(int err, int count)
{
    mutex_lock(&dfm_lock);
    // Replaces whatever was left of an earlier setting; a count of 0 turns it off.
    dfm_fail_err = err;
    dfm_fail_count = count;
    mutex_unlock(&dfm_lock);
}
EXPORT_SYMBOL(dfm_test_fail_next);

static bool dfm_call_kind_ok(int kind) { return kind >= 0 && kind < DFM_CALL_KINDS; }
int dfm_test_call_count(int kind)
{
    if (!dfm_call_kind_ok(kind))
        return 0;
    mutex_lock(&dfm_lock);
    int n = dfm_call_num[kind];
    mutex_unlock(&dfm_lock);
    return n;
}
EXPORT_SYMBOL(dfm_test_call_count);
int dfm_test_call_get(int kind, int n, struct dfm_call *out)
{
    if (!dfm_call_kind_ok(kind) || !out)
        return -ENOENT;
    mutex_lock(&dfm_lock);
    // The same window as for the messages: an old number is refused instead of returning the newer
    // call that took its slot.
    int ok = n >= 0 && n < dfm_call_num[kind] && n >= dfm_call_num[kind] - DFM_CALLS_KEEP;
    if (ok)
        *out = dfm_calls[kind][n % DFM_CALLS_KEEP];
    mutex_unlock(&dfm_lock);
    return ok ? 0 : -ENOENT;
}
EXPORT_SYMBOL(dfm_test_call_get);
void dfm_test_calls_clear(void)
{
    mutex_lock(&dfm_lock);
    // Resetting the counts is enough, since the readers refuse numbers at or above them. Injected
    // failures stay armed.
    memset(dfm_call_num, 0, sizeof(dfm_call_num));
    dfm_sils_num = 0;
    mutex_unlock(&dfm_lock);
}
EXPORT_SYMBOL(dfm_test_calls_clear);
void dfm_test_fail_call(int kind, int err, int count)
{
    if (!dfm_call_kind_ok(kind))
        return;
    mutex_lock(&dfm_lock);
    // Kept per kind and apart from the shared failure, so one kind of call can fail while the
    // others work.
    dfm_call_fail_err[kind] = err;
    dfm_call_fail_count[kind] = count;
    mutex_unlock(&dfm_lock);
}
EXPORT_SYMBOL(dfm_test_fail_call);

static int __init dfm_init(void) { return 0; }
static void __exit dfm_exit(void)
{
    struct dfm_pending *p, *tmp;
    // Entries are freed without being unlinked one by one, so the list head is made empty again
    // right after.
    list_for_each_entry_safe(p, tmp, &dfm_pending_list, node)
        kfree(p);
    INIT_LIST_HEAD(&dfm_pending_list);
    struct dfm_irq_reg *r, *rt;
    list_for_each_entry_safe(r, rt, &dfm_irq_list, node)
        kfree(r);
    INIT_LIST_HEAD(&dfm_irq_list);
}
module_init(dfm_init);
module_exit(dfm_exit);
MODULE_LICENSE("GPL");
