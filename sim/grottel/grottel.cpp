// The device-management framework: feature records and their routing, the
// device-event chain, control blocks, the event-configuration table,
// process release and the diagnostic texts behind the device manager's
// sysfs group.
#include <linux/capability.h>
#include <linux/cred.h>
#include <linux/errno.h>
#include <linux/kernel.h>
#include <linux/kstrtox.h>
#include <linux/list.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/nsproxy.h>
#include <linux/rwsem.h>
#include <linux/sched.h>
#include <linux/slab.h>
#include <linux/string.h>

#include "../standin_journal/standin_journal.h"

#include "grottel.h"
#include "grottel_internal.h"

// Routes device-management requests to registered features and device events to a priority-ordered
// chain, and records what happened for tests and for the sysfs texts. A request is matched by
// command, filter, process name and caller kind, and then runs the feature's handler. An event
// passes an armed failure or the chain, and is counted and journalled either way. Features and
// chain each have a read-write semaphore held across the callbacks, while journals, counters,
// masks and test controls share grottel_state_lock, which is not held while handlers or notifiers
// run.
#define GROTTEL_PAGE 4096
#define GROTTEL_JOURNAL_MAX 4096
#define GROTTEL_MASK_MAX 64
#define GROTTEL_FAULT_MAX 16
#define GROTTEL_VM_MAX 64
#define GROTTEL_EVENT_MAX 64  // chain events are counted per number below it

// List entry that only points at the caller's definition. The definition must therefore stay valid
// until it is unregistered.
struct grottel_feature {
    struct list_head node;
    struct dms_feature_def *def;
};

struct dms_event_config g_event_configs;
EXPORT_SYMBOL(g_event_configs);

// Feature records: requests hold it for reading across the handler,
// registrations for writing.
static DECLARE_RWSEM(grottel_feature_sem);
static LIST_HEAD(grottel_features);
// Length of grottel_features, changed under the same write lock so that both always agree.
static u32 grottel_nfeatures;

// The device-event chain, ordered by priority (highest first).
static DECLARE_RWSEM(grottel_chain_sem);
static struct notifier_block *grottel_chain;

static struct dms_system_ctrl_block grottel_sys_cb;

// Journal, counters, masks and test controls.
static DEFINE_MUTEX(grottel_state_lock);
// Has no storage until grottel_init attaches the allocated records.
static struct standin_journal grottel_journal = {NULL, 0, 0, 0, &grottel_state_lock};
static u64 grottel_flux[GROTTEL_EVENT_MAX];
static u32 grottel_convergent;
static u32 grottel_masks[GROTTEL_MASK_MAX];
static u32 grottel_nmasks;
// An entry whose count is 0 is free. The event number alone does not mark an entry as armed.
static struct {
    u64 event;
    int err;
    u32 count;
} grottel_faults[GROTTEL_FAULT_MAX];
static int grottel_register_err;
static u32 grottel_register_fail_count;
// 0 marks a free entry.
static pid_t grottel_vm_tgids[GROTTEL_VM_MAX];
static int grottel_released_pids[GROTTEL_JOURNAL_MAX];
static struct standin_journal grottel_released = STANDIN_JOURNAL_INIT(grottel_released_pids, &grottel_state_lock);

// Compares thread group ids, so every thread of a marked process counts as a VM caller.
static bool grottel_caller_is_vm(void)
{
    bool vm = false;
    int i;

    mutex_lock(&grottel_state_lock);
    for (i = 0; i < GROTTEL_VM_MAX; i++)
        if (grottel_vm_tgids[i] && grottel_vm_tgids[i] == current->tgid)
            vm = true;
    mutex_unlock(&grottel_state_lock);
    return vm;
}

// The caller's kind as one DMS_PRIV_ bit.
static u32 grottel_caller_kind(void)
{
    struct task_struct *t = current;
    // Uid 0 alone is not enough; the caller must also hold CAP_SYS_ADMIN.
    bool admin = __kuid_val(t->cred->uid) == 0 && capable(CAP_SYS_ADMIN);
    // A mount namespace other than the init task's counts as a container, and so does a missing
    // nsproxy. Root inside a container thus becomes DMS_PRIV_ADMIN_DOCKER, not DMS_PRIV_HOST_ROOT.
    bool docker = !t->nsproxy || !init_task.nsproxy || t->nsproxy->mnt_ns != init_task.nsproxy->mnt_ns;

    // The VM mark wins over everything else, so a marked root process is still DMS_PRIV_VM.
    if (grottel_caller_is_vm())
        return DMS_PRIV_VM;
    if (docker)
        return admin ? DMS_PRIV_ADMIN_DOCKER : DMS_PRIV_DOCKER;
    return admin ? DMS_PRIV_HOST_ROOT : DMS_PRIV_HOST_USER;
}

// Adds a feature after checking it. The same definition can be registered only once, but two
// definitions may share their commands and differ in filter, process name or privilege.
int dms_feature_register(struct dms_feature_def *feature)
{
    struct grottel_feature *f;
    struct dms_filter_pair pairs[DMS_FILTER_MAX_PAIRS];
    int ret = 0;

    if (!feature || !feature->owner || !feature->handler)
        return -EINVAL;
    // Parsed only to reject a malformed filter now. The pairs are dropped, and requests match
    // against the filter text.
    if (feature->filter && dms_filter_parse(feature->filter, pairs, DMS_FILTER_MAX_PAIRS) < 0)
        return -EINVAL;
    mutex_lock(&grottel_state_lock);
    // Comes after the argument checks, so a malformed feature does not use up an armed failure.
    if (grottel_register_fail_count) {
        grottel_register_fail_count--;
        ret = grottel_register_err;
    }
    mutex_unlock(&grottel_state_lock);
    if (ret)
        return ret;
    // Allocated before the write lock is taken, so requests are not held up by the allocation. A
    // duplicate found later frees it again.
    f = (struct grottel_feature *)kzalloc(sizeof(*f), GFP_KERNEL);
    if (!f)
        return -ENOMEM;
    f->def = feature;
    down_write(&grottel_feature_sem);
    {
        struct grottel_feature *o;
        list_for_each_entry(o, &grottel_features, node)
            if (o->def == feature)
                ret = -EEXIST;
    }
    if (!ret) {
        // Adding at the tail makes registration order the order in which requests try the
        // features.
        list_add_tail(&f->node, &grottel_features);
        grottel_nfeatures++;
    }
    up_write(&grottel_feature_sem);
    if (ret)
        kfree(f);
    return ret;
}
EXPORT_SYMBOL(dms_feature_register);

int dms_feature_unregister(struct dms_feature_def *feature)
{
    struct grottel_feature *f;
    struct grottel_feature *found = NULL;

    if (!feature)
        return -EINVAL;
    // The write lock waits for requests in progress. Once this function returns, no handler of the
    // feature is still running through dms_feature_request, and the owner may release the
    // definition.
    down_write(&grottel_feature_sem);
    list_for_each_entry(f, &grottel_features, node)
        if (f->def == feature) {
            found = f;
            break;
        }
    if (found) {
        list_del(&found->node);
        grottel_nfeatures--;
    }
    up_write(&grottel_feature_sem);
    if (!found)
        return -ENOENT;
    kfree(found);
    return 0;
}
EXPORT_SYMBOL(dms_feature_unregister);

// Runs the first feature in registration order that matches the commands and filter and admits the
// caller. The handler's result is returned unchanged.
int dms_feature_request(u32 main_cmd, u32 sub_cmd, const char *args, void *in, u32 in_len, void *out, u32 out_len)
{
    struct grottel_feature *f;
    struct dms_feature_def *hit = NULL;
    // Separates the two failures: -EPERM when some feature matched but turned the caller away,
    // -EOPNOTSUPP when none matched at all.
    bool refused = false;
    u32 kind = grottel_caller_kind();
    int ret;

    down_read(&grottel_feature_sem);
    list_for_each_entry(f, &grottel_features, node) {
        struct dms_feature_def *d = f->def;
        if (d->main_cmd != main_cmd || d->sub_cmd != sub_cmd || !dms_filter_match(d->filter, args))
            continue;
        // A refusal does not end the search, since a later feature with the same commands may
        // accept this process.
        if (d->proc_filter && strcmp(d->proc_filter, current->comm) != 0) {
            refused = true;
            continue;
        }
        // privilege is a set of DMS_PRIV_ bits and kind has exactly one, so the feature must list
        // the caller's own kind. Host root gets no implied access to a feature that lists only
        // DMS_PRIV_HOST_USER.
        if (!(d->privilege & kind)) {
            refused = true;
            continue;
        }
        hit = d;
        break;
    }
    // The read lock is held across the handler, so its feature cannot go away underneath it. A
    // handler must not register or unregister features: the write lock would wait for this very
    // reader.
    if (hit)
        ret = hit->handler(hit, (char *)in, in_len, (char *)out, out_len);
    else
        ret = refused ? -EPERM : -EOPNOTSUPP;
    up_read(&grottel_feature_sem);
    return ret;
}
EXPORT_SYMBOL(dms_feature_request);

// Delivers an event to the chain and returns the first nonzero result, or 0 when every notifier
// returned 0.
int dms_notifyer_call(u64 event, void *data)
{
    struct grottel_event_rec *rec;
    struct notifier_block *nb;
    int ret = 0;
    int i;

    mutex_lock(&grottel_state_lock);
    // An armed failure takes the place of the chain: no notifier sees the event, yet it is still
    // counted and journalled below with the armed error.
    for (i = 0; i < GROTTEL_FAULT_MAX; i++)
        if (grottel_faults[i].count && grottel_faults[i].event == event) {
            grottel_faults[i].count--;
            ret = grottel_faults[i].err;
            break;
        }
    mutex_unlock(&grottel_state_lock);
    if (!ret) {
        down_read(&grottel_chain_sem);
        // Any nonzero result stops the walk, positive ones included, so notifiers of lower
        // priority then miss the event. Like a feature handler, a notifier must not change the
        // chain it is called from.
        for (nb = grottel_chain; nb && !ret; nb = nb->next)
            ret = nb->notifier_call(nb, (unsigned long)event, data);
        up_read(&grottel_chain_sem);
    }
    mutex_lock(&grottel_state_lock);
    // The check bounds the array index. Larger event numbers are journalled but have no counter.
    if (event < GROTTEL_EVENT_MAX)
        grottel_flux[event]++;
    rec = (struct grottel_event_rec *)standin_journal_append_locked(&grottel_journal);
    if (rec) {
        rec->event = event;
        // Only the pointer is recorded. What it pointed to may be gone by the time a test reads
        // the record.
        rec->data = data;
        rec->result = ret;
    }
    mutex_unlock(&grottel_state_lock);
    return ret;
}
EXPORT_SYMBOL(dms_notifyer_call);

// The block is linked in through its own next field, so it must stay valid until it is
// unregistered and can be on the chain only once.
int dms_register_notifier(struct notifier_block *nb)
{
    struct notifier_block **p;

    if (!nb || !nb->notifier_call)
        return -EINVAL;
    down_write(&grottel_chain_sem);
    // A full pass for duplicates comes first. Linking a block twice would overwrite its next and
    // could turn the chain into a loop.
    for (p = &grottel_chain; *p; p = &(*p)->next)
        if (*p == nb) {
            up_write(&grottel_chain_sem);
            return -EEXIST;
        }
    // Passing equal priorities keeps them in registration order. In a chain of 10, 5, 5 a new 7
    // goes after the 10, and a new 5 goes to the end.
    for (p = &grottel_chain; *p && (*p)->priority >= nb->priority; p = &(*p)->next)
        ;
    nb->next = *p;
    *p = nb;
    up_write(&grottel_chain_sem);
    return 0;
}
EXPORT_SYMBOL(dms_register_notifier);

// Walks by the address of each link, so removing the head needs no special case. The write lock
// waits for events in delivery, so the block is no longer in use through the chain on return.
int dms_unregister_notifier(struct notifier_block *nb)
{
    struct notifier_block **p;
    int ret = -ENOENT;

    down_write(&grottel_chain_sem);
    for (p = &grottel_chain; *p; p = &(*p)->next)
        if (*p == nb) {
            *p = nb->next;
            ret = 0;
            break;
        }
    up_write(&grottel_chain_sem);
    return ret;
}
EXPORT_SYMBOL(dms_unregister_notifier);

int dms_check_device_id(u32 dev_id) { return dev_id < DMS_MAX_DEV_NUM ? 0 : -EINVAL; }
EXPORT_SYMBOL(dms_check_device_id);

struct dms_system_ctrl_block *dms_get_sys_ctrl_cb(void) { return &grottel_sys_cb; }
EXPORT_SYMBOL(dms_get_sys_ctrl_cb);

// Hands out a pointer into the shared table, not a copy, and NULL for an id outside it.
struct dms_dev_ctrl_block *dms_get_dev_cb(u32 dev_id)
{
    return dev_id < DMS_MAX_DEV_NUM ? &grottel_sys_cb.dev_cb_table[dev_id] : NULL;
}
EXPORT_SYMBOL(dms_get_dev_cb);

void dms_event_release_proc(int pid)
{
    int *slot;

    // The pid is journalled first and the lock dropped before grottel_event_release, which leaves
    // that function free to take this non-recursive mutex.
    mutex_lock(&grottel_state_lock);
    slot = (int *)standin_journal_append_locked(&grottel_released);
    if (slot)
        *slot = pid;
    mutex_unlock(&grottel_state_lock);
    grottel_event_release(pid);
}
EXPORT_SYMBOL(dms_event_release_proc);

bool grottel_code_masked(u32 code)
{
    bool masked = false;
    u32 i;

    mutex_lock(&grottel_state_lock);
    for (i = 0; i < grottel_nmasks; i++)
        if (grottel_masks[i] == code)
            masked = true;
    mutex_unlock(&grottel_state_lock);
    return masked;
}

// ---- diagnostic texts ----------------------------------------------------

ssize_t dms_feature_print_feature_list(char *buf)
{
    struct grottel_feature *f;
    int n;

    if (!buf)
        return 0;
    // Held over the whole listing because the lines read strings through the registered
    // definitions.
    down_read(&grottel_feature_sem);
    // scnprintf returns what it really stored, so n stays below GROTTEL_PAGE and the remaining
    // size never reaches 0. A list too long for the page is cut off.
    n = scnprintf(buf, GROTTEL_PAGE, "features: %u\n", grottel_nfeatures);
    list_for_each_entry(f, &grottel_features, node)
        n += scnprintf(buf + n, GROTTEL_PAGE - n, "%s main=0x%x sub=0x%x filter=%s privilege=0x%x\n",
                       f->def->owner, f->def->main_cmd, f->def->sub_cmd, f->def->filter ? f->def->filter : "-",
                       f->def->privilege);
    up_read(&grottel_feature_sem);
    return n;
}
EXPORT_SYMBOL(dms_feature_print_feature_list);

ssize_t dms_devnode_print_node_list(char *buf)
{
    int n;
    u32 i;

    if (!buf)
        return 0;
    n = scnprintf(buf, GROTTEL_PAGE, "device nodes:\n");
    for (i = 0; i < DMS_MAX_DEV_NUM; i++)
        if (READ_ONCE(grottel_sys_cb.dev_cb_table[i].state) == DMS_DEV_STATE_PRESENT)
            n += scnprintf(buf + n, GROTTEL_PAGE - n, "dev_id=%u state=present\n", i);
    return n;
}
EXPORT_SYMBOL(dms_devnode_print_node_list);

ssize_t dms_sensor_print_sensor_list(char *buf)
{
    return buf ? scnprintf(buf, GROTTEL_PAGE, "sensors: 0\n") : 0;
}
EXPORT_SYMBOL(dms_sensor_print_sensor_list);

// Lists only events seen at least once, or a single line when there are none.
ssize_t dms_event_dfx_channel_flux_show(char *buf)
{
    int n = 0;
    u32 i;

    mutex_lock(&grottel_state_lock);
    for (i = 0; i < GROTTEL_EVENT_MAX; i++)
        if (grottel_flux[i])
            n += scnprintf(buf + n, GROTTEL_PAGE - n, "event %u: %llu\n", i, (unsigned long long)grottel_flux[i]);
    mutex_unlock(&grottel_state_lock);
    if (!n)
        n = scnprintf(buf, GROTTEL_PAGE, "no flux\n");
    return n;
}
EXPORT_SYMBOL(dms_event_dfx_channel_flux_show);

// Parses a store's text as one unsigned number (base 0), allowing a
// trailing newline: 0 or -EINVAL.
static int grottel_store_number(const char *buf, size_t count, u32 *out)
{
    // Takes at most 23 characters, leaving room for the terminator. The text is copied because buf
    // is const and the newline is cut off in place.
    char text[24];

    if (!buf || count == 0 || count >= sizeof(text))
        return -EINVAL;
    memcpy(text, buf, count);
    text[count] = '\0';
    if (text[count - 1] == '\n')
        text[count - 1] = '\0';
    // Base 0 accepts "16", "0x10" and "020" for the same number. Malformed and too large numbers
    // both come back as -EINVAL.
    return kstrtou32(text, 0, out) ? -EINVAL : 0;
}

ssize_t dms_event_dfx_channel_flux_store(const char *buf, size_t count)
{
    u32 v;

    // "0" clears the counters.
    if (grottel_store_number(buf, count, &v) || v != 0)
        return -EINVAL;
    mutex_lock(&grottel_state_lock);
    memset(grottel_flux, 0, sizeof(grottel_flux));
    mutex_unlock(&grottel_state_lock);
    // Returning the full count tells the writer that all its text was consumed.
    return (ssize_t)count;
}
EXPORT_SYMBOL(dms_event_dfx_channel_flux_store);

ssize_t dms_event_dfx_convergent_diagrams_show(char *buf)
{
    return scnprintf(buf, GROTTEL_PAGE, "convergent diagrams: %s\n", READ_ONCE(grottel_convergent) ? "on" : "off");
}
EXPORT_SYMBOL(dms_event_dfx_convergent_diagrams_show);

ssize_t dms_event_dfx_convergent_diagrams_store(const char *buf, size_t count)
{
    u32 v;

    // Only 0 and 1 are accepted, so the flag maps directly to off and on.
    if (grottel_store_number(buf, count, &v) || v > 1)
        return -EINVAL;
    WRITE_ONCE(grottel_convergent, v);
    return (ssize_t)count;
}
EXPORT_SYMBOL(dms_event_dfx_convergent_diagrams_store);

// Prints the total and then at most the last 64 records, oldest first. With 100 in the journal, it
// starts at index 36.
ssize_t dms_event_dfx_event_list_show(char *buf)
{
    const struct grottel_event_rec *recs;
    u32 count;
    int n;
    u32 i;

    // Held across the loop so that the records and their count cannot change between lines.
    mutex_lock(&grottel_state_lock);
    recs = (const struct grottel_event_rec *)grottel_journal.recs;
    count = grottel_journal.count;
    n = scnprintf(buf, GROTTEL_PAGE, "events: %u\n", count);
    // The newest entries that fit.
    for (i = count > 64 ? count - 64 : 0; i < count; i++)
        n += scnprintf(buf + n, GROTTEL_PAGE - n, "%llu ret=%d\n", (unsigned long long)recs[i].event, recs[i].result);
    mutex_unlock(&grottel_state_lock);
    return n;
}
EXPORT_SYMBOL(dms_event_dfx_event_list_show);

ssize_t dms_event_dfx_event_list_store(const char *buf, size_t count)
{
    u32 v;

    // "0" empties the list.
    if (grottel_store_number(buf, count, &v) || v != 0)
        return -EINVAL;
    grottel_event_clear();
    return (ssize_t)count;
}
EXPORT_SYMBOL(dms_event_dfx_event_list_store);

ssize_t dms_event_dfx_mask_list_show(char *buf)
{
    int n;
    u32 i;

    mutex_lock(&grottel_state_lock);
    n = scnprintf(buf, GROTTEL_PAGE, "masks: %u\n", grottel_nmasks);
    // The full table fits: 64 lines of at most 11 characters are 704 bytes, well within the page.
    for (i = 0; i < grottel_nmasks; i++)
        n += scnprintf(buf + n, GROTTEL_PAGE - n, "0x%x\n", grottel_masks[i]);
    mutex_unlock(&grottel_state_lock);
    return n;
}
EXPORT_SYMBOL(dms_event_dfx_mask_list_show);

// "<event code> <0|1>": 1 masks the code, 0 unmasks it.
ssize_t dms_event_dfx_mask_list_store(const char *buf, size_t count)
{
    char text[40];
    char *space;
    u32 code;
    u32 on;
    u32 i;
    ssize_t ret = (ssize_t)count;

    if (!buf || count == 0 || count >= sizeof(text))
        return -EINVAL;
    memcpy(text, buf, count);
    text[count] = '\0';
    if (text[count - 1] == '\n')
        text[count - 1] = '\0';
    // Exactly one space must separate the numbers. With two, the second number would start with a
    // space, which kstrtou32 rejects.
    space = strchr(text, ' ');
    if (!space)
        return -EINVAL;
    *space = '\0';
    if (kstrtou32(text, 0, &code) || kstrtou32(space + 1, 0, &on) || on > 1)
        return -EINVAL;
    mutex_lock(&grottel_state_lock);
    // Ends at the code's index, or at grottel_nmasks when the code is not masked. Both branches
    // below depend on that.
    for (i = 0; i < grottel_nmasks && grottel_masks[i] != code; i++)
        ;
    // Masking a code twice, or unmasking one that is not in the table, changes nothing and still
    // reports success.
    if (on && i == grottel_nmasks) {
        if (grottel_nmasks == GROTTEL_MASK_MAX)
            ret = -ENOSPC;
        else
            grottel_masks[grottel_nmasks++] = code;
    } else if (!on && i < grottel_nmasks) {
        // The last mask fills the hole, so the order is not kept: removing the first of A, B, C
        // leaves C, B.
        grottel_masks[i] = grottel_masks[--grottel_nmasks];
    }
    mutex_unlock(&grottel_state_lock);
    return ret;
}
EXPORT_SYMBOL(dms_event_dfx_mask_list_store);


// ---- test control ----------------------------------------------------------

u32 grottel_event_count(void) { return standin_journal_count(&grottel_journal); }
EXPORT_SYMBOL(grottel_event_count);

int grottel_event_get(u32 index, struct grottel_event_rec *out) { return standin_journal_get(&grottel_journal, index, out); }
EXPORT_SYMBOL(grottel_event_get);

void grottel_event_clear(void) { standin_journal_clear(&grottel_journal); }
EXPORT_SYMBOL(grottel_event_clear);

void grottel_fail_event(u64 event, int err, u32 count)
{
    int i;

    mutex_lock(&grottel_state_lock);
    for (i = 0; i < GROTTEL_FAULT_MAX; i++)
        if (grottel_faults[i].event == event || !grottel_faults[i].count) {
            grottel_faults[i].event = event;
            grottel_faults[i].err = err;
            // An err of 0 stores count 0, which leaves the entry free.
            grottel_faults[i].count = err ? count : 0;
            break;
        }
    mutex_unlock(&grottel_state_lock);
}
EXPORT_SYMBOL(grottel_fail_event);

// The next count valid registrations fail with err before anything is allocated or listed.
void grottel_fail_register(int err, u32 count)
{
    mutex_lock(&grottel_state_lock);
    grottel_register_err = err;
    grottel_register_fail_count = count;
    mutex_unlock(&grottel_state_lock);
}
EXPORT_SYMBOL(grottel_fail_register);

void grottel_set_vm_caller(pid_t tgid, bool vm)
{
    int i;

    mutex_lock(&grottel_state_lock);
    // Clearing the process first means that marking it again cannot take a second entry. With vm
    // false, the loop below does not run and this is the whole effect.
    for (i = 0; i < GROTTEL_VM_MAX; i++)
        if (grottel_vm_tgids[i] == tgid)
            grottel_vm_tgids[i] = 0;
    // When all 64 entries are taken, the request is dropped without a report.
    for (i = 0; vm && i < GROTTEL_VM_MAX; i++)
        if (!grottel_vm_tgids[i]) {
            grottel_vm_tgids[i] = tgid;
            break;
        }
    mutex_unlock(&grottel_state_lock);
}
EXPORT_SYMBOL(grottel_set_vm_caller);

u32 grottel_released_count(void) { return standin_journal_count(&grottel_released); }
EXPORT_SYMBOL(grottel_released_count);

int grottel_released_get(u32 index, int *pid) { return standin_journal_get(&grottel_released, index, pid); }
EXPORT_SYMBOL(grottel_released_get);

u32 grottel_feature_count(void)
{
    u32 n;

    down_read(&grottel_feature_sem);
    n = grottel_nfeatures;
    up_read(&grottel_feature_sem);
    return n;
}
EXPORT_SYMBOL(grottel_feature_count);

static int __init grottel_init(void)
{
    u32 i;

    // The only allocation here, made first so that a failure returns with nothing to undo.
    void *events = kcalloc(GROTTEL_JOURNAL_MAX, sizeof(struct grottel_event_rec), GFP_KERNEL);

    if (!events)
        return -ENOMEM;
    standin_journal_set_storage(&grottel_journal, events, sizeof(struct grottel_event_rec), GROTTEL_JOURNAL_MAX);
    memset(&grottel_sys_cb, 0, sizeof(grottel_sys_cb));
    grottel_sys_cb.dev_num = DMS_MAX_DEV_NUM;
    // Each block must carry its own index as dev_id. Devices start absent, so the node list is
    // empty until a state is set to present.
    for (i = 0; i < DMS_MAX_DEV_NUM; i++) {
        grottel_sys_cb.dev_cb_table[i].dev_id = i;
        grottel_sys_cb.dev_cb_table[i].state = DMS_DEV_STATE_ABSENT;
    }
    memset(&g_event_configs, 0, sizeof(g_event_configs));
    grottel_event_init();
    return 0;
}

static void __exit grottel_exit(void)
{
    struct grottel_feature *f, *tmp;

    // The _safe walk reads the next entry before the current one is freed. Only the list entries
    // are freed, as the definitions belong to whoever registered them.
    list_for_each_entry_safe(f, tmp, &grottel_features, node) {
        list_del(&f->node);
        kfree(f);
    }
    grottel_nfeatures = 0;
    // The blocks belong to their registrants, so the chain is dropped without touching them.
    grottel_chain = NULL;
    kfree(grottel_journal.recs);
    // Detaches the freed records so that the journal keeps no stale pointer.
    standin_journal_set_storage(&grottel_journal, NULL, 0, 0);
    // This journal lives in a static array, so emptying it is enough.
    grottel_released.count = 0;
    grottel_nmasks = 0;
    memset(grottel_faults, 0, sizeof(grottel_faults));
    memset(grottel_vm_tgids, 0, sizeof(grottel_vm_tgids));
    grottel_register_fail_count = 0;
    grottel_event_exit();
}

module_init(grottel_init);
module_exit(grottel_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("device-management framework");
