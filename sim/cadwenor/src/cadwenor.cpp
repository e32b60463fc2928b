// Device-side device manager stand-in: keeps the features, periodic tasks,
// fault-management nodes and sensors that device modules register, calls
// them as the manager does (features on request, tasks and sensor scans on
// its own workqueue in process context), and answers the device questions
// from tables a test fills. Every call can be made to fail.
#include <linux/errno.h>
#include <linux/idr.h>
#include <linux/jiffies.h>
#include <linux/kernel.h>
#include <linux/list.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/printk.h>
#include <linux/rwsem.h>
#include <linux/sched.h>
#include <linux/slab.h>
#include <linux/spinlock.h>
#include <linux/string.h>
#include <linux/workqueue.h>

#include "../cadwenor.h"

// Read-only in sysfs and copied into the state once at load; cadwenor_set_devnum changes the copy
// and not this parameter.
static unsigned int dev_num = 1;
module_param(dev_num, uint, 0444);
MODULE_PARM_DESC(dev_num, "device count answered to devdrv_get_devnum");

#define CADWENOR_MAX_FAULTS 32U
#define CADWENOR_MAX_PIDS 64U
#define CADWENOR_LP_LOG_MAX 256U
#define CADWENOR_SENSORS_PER_NODE 8U
#define CADWENOR_ECC_TYPES 2U
#define CADWENOR_SEVERITIES 16U

// One armed fault. It lets `after` matching calls pass, then fails `count` calls with err. While
// it is in the table count is above 0 and err is negative; cadwenor_inject refuses anything else.
struct cadwenor_fault {
    u32 call;
    u32 after;
    u32 count;
    int err;
};

// Binding of a device process to its host process. Entries are neither checked for duplicates nor
// removed singly; the first one with a matching pid answers.
struct cadwenor_pid_bind {
    int pid;
    u32 chip_id;
    u32 vfid;
    u32 host_pid;
    u32 kind;
};

// One severity, keyed by node type, sensor type and event type together. The key fields mean
// something only while used is set.
struct cadwenor_severity {
    u32 node_type;
    u8 sensor_type;
    u8 event_type;
    u32 value;
    bool used;
};

// Registration of a feature. It points to the caller's record instead of copying it, so that
// record must stay in place until it is unregistered.
struct cadwenor_feature {
    struct list_head link;
    struct dms_feature_def *def;
};

// The copy lets the caller drop its config after registering, but the scan function and whatever
// private_data refers to must live on.
struct cadwenor_sensor {
    struct dms_sensor_object_cfg cfg;  // the manager's own copy
    bool used;
};

// Registration of a node together with its sensors, which sit inside it and so vanish with it.
struct cadwenor_node {
    struct list_head link;
    // The caller's record; its address is the node's identity in later calls.
    struct dms_node *node;
    // Own, always terminated copy, so lookups by name and messages do not read the caller's
    // record.
    char name[DMS_NODE_NAME_LEN];
    struct cadwenor_sensor sensors[CADWENOR_SENSORS_PER_NODE];
};

// A periodic task. The work item is embedded so that the worker can get back to the task from it,
// which means the memory may be freed only after the work has been cancelled and has finished.
struct cadwenor_task {
    struct delayed_work work;
    struct dms_timer_task rec;
    u32 id;
};

// All state of the module. tbl_lock is the innermost lock: it is taken while reg_sem is held, and
// nothing that sleeps or takes another lock runs under it. reg_sem and task_lock may sleep, so the
// calls that take them need process context.
struct cadwenor_state {
    // Device tables, faults, counts and logs: taken from any context.
    spinlock_t tbl_lock;
    u32 devnum;
    struct cadwenor_fault faults[CADWENOR_MAX_FAULTS];
    u32 nfaults;
    // Calls made per function, indexed by enum cadwenor_call; refused calls count as well.
    u32 calls[CADWENOR_CALL_COUNT];
    struct devdrv_ecc_statistics ecc[CADWENOR_MAX_DEV][CADWENOR_ECC_TYPES];
    u32 freq[CADWENOR_MAX_DEV];
    // The middle index is the query number less 6: query 6 uses row 0 and query 7 row 1.
    u8 lp_stat[CADWENOR_MAX_DEV][2][DEVDRV_LP_DDR_STAT_LEN];
    struct cadwenor_pid_bind pids[CADWENOR_MAX_PIDS];
    u32 npids;
    u32 chip_id[CADWENOR_MAX_DEV];
    u32 die_id[CADWENOR_MAX_DEV];
    struct cadwenor_lp_send *lp_log;  // ring of CADWENOR_LP_LOG_MAX
    // Running total, not a position: the next entry goes to slot lp_total % CADWENOR_LP_LOG_MAX.
    // The other two logs work the same way.
    u32 lp_total;
    struct cadwenor_sensor_event *ev_log;  // ring of CADWENOR_EVENT_LOG_MAX
    u32 ev_total;
    u32 scans;
    u32 timer_runs;
    struct cadwenor_dms_call dms_log[CADWENOR_DMS_CALLS_KEEP];  // ring of the sensor and severity calls
    u32 dms_total;
    struct cadwenor_severity severities[CADWENOR_SEVERITIES];

    // Features, nodes and sensors: written by (un)registration, read by the
    // calls into them, which therefore never run against a removed record.
    struct rw_semaphore reg_sem;
    struct list_head features;
    struct list_head nodes;

    // Periodic tasks.
    struct mutex task_lock;
    // Maps task ids to struct cadwenor_task; an entry is owned by whoever removes it.
    struct idr tasks;
    u32 ntasks;

    // Runs the periodic tasks and the sensor scan alike, so both may sleep.
    struct workqueue_struct *wq;
    struct mutex scan_lock;  // the periodic sensor scan's setting
    struct delayed_work scan_work;
    // Set under scan_lock but read by the running scan without it, hence the READ_ONCE and
    // WRITE_ONCE. 0 means that the scan must not queue itself again.
    u32 scan_period_ms;
};

static struct cadwenor_state s_dm;

// Counts the call and answers the error of an armed fault that fires, or 0.
static int cadwenor_take_fault(u32 call)
{
    // The callers run this before they check their arguments, so a call with bad arguments also
    // counts and uses up a fault. With after = 2 and count = 1, the first two calls lower after to
    // 0, the third gets err and the entry is removed.
    unsigned long flags;
    int err = 0;
    u32 i = 0;

    spin_lock_irqsave(&s_dm.tbl_lock, flags);
    s_dm.calls[call]++;
    while (i < s_dm.nfaults) {
        struct cadwenor_fault *f = &s_dm.faults[i];

        if (f->call != call) {
            i++;
            continue;
        }
        if (f->after > 0) {
            f->after--;
            i++;
            continue;
        }
        // When several faults fire on the same call, the first in the table gives the error, yet
        // each of them uses up one of its counts.
        if (err == 0)
            err = f->err;
        if (--f->count == 0) {
            // The last entry fills the gap, and i stays where it is so that the moved entry is
            // looked at too. Removal can therefore change the order of the table.
            s_dm.faults[i] = s_dm.faults[s_dm.nfaults - 1];
            s_dm.nfaults--;
            continue;
        }
        i++;
    }
    spin_unlock_irqrestore(&s_dm.tbl_lock, flags);
    return err;
}

// The logs are rings of `max` entries over a running total of entries.
static u32 cadwenor_ring_kept(const u32 *total, u32 max)
{
    unsigned long flags;
    u32 n;

    spin_lock_irqsave(&s_dm.tbl_lock, flags);
    n = min(*total, max);
    spin_unlock_irqrestore(&s_dm.tbl_lock, flags);
    return n;
}

// Slot of the index-th kept entry (oldest first), or -ENOENT; the caller
// holds tbl_lock.
static int cadwenor_ring_slot(u32 total, u32 max, u32 index)
{
    // With total = 300 and max = 256, index 0 gives (300 - 256 + 0) % 256 = 44, the oldest entry,
    // and index 255 gives 299 % 256 = 43, the newest. Until the ring has filled up, the slot
    // equals the index.
    u32 kept = min(total, max);

    if (index >= kept)
        return -ENOENT;
    return (int)((total - kept + index) % max);
}

int devdrv_get_devnum(u32 *num)
{
    int ret = cadwenor_take_fault(CADWENOR_GET_DEVNUM);

    if (ret != 0)
        return ret;
    if (num == NULL)
        return -EINVAL;
    *num = READ_ONCE(s_dm.devnum);
    return 0;
}
EXPORT_SYMBOL(devdrv_get_devnum);

// ---- features ---------------------------------------------------------------------
static struct cadwenor_feature *cadwenor_feature_find_def(const struct dms_feature_def *def)
{
    // Compares record addresses, so two records with equal contents are two features. The caller
    // holds reg_sem.
    struct cadwenor_feature *f;

    list_for_each_entry(f, &s_dm.features, link) {
        if (f->def == def)
            return f;
    }
    return NULL;
}

int dms_feature_register(struct dms_feature_def *def)
{
    struct cadwenor_feature *f;
    int ret = cadwenor_take_fault(CADWENOR_FEATURE_REGISTER);

    if (ret != 0)
        return ret;
    if (def == NULL || def->handler == NULL || def->owner == NULL)
        return -EINVAL;
    // Allocated before the semaphore is taken, which keeps the write-locked part short; a
    // duplicate then has to free it again.
    f = (struct cadwenor_feature *)kzalloc(sizeof(*f), GFP_KERNEL);
    if (f == NULL)
        return -ENOMEM;
    f->def = def;
    down_write(&s_dm.reg_sem);
    if (cadwenor_feature_find_def(def) != NULL) {
        up_write(&s_dm.reg_sem);
        kfree(f);
        return -EEXIST;
    }
    // Added at the tail, because among features without a filter the one registered first wins in
    // the dispatch.
    list_add_tail(&f->link, &s_dm.features);
    up_write(&s_dm.reg_sem);
    return 0;
}
EXPORT_SYMBOL(dms_feature_register);

int dms_feature_unregister(struct dms_feature_def *def)
{
    struct cadwenor_feature *f;
    int ret = cadwenor_take_fault(CADWENOR_FEATURE_UNREGISTER);

    // An injected failure leaves the feature registered, as it does with the other unregister
    // calls, so the caller has to try again to get rid of it.
    if (ret != 0)
        return ret;
    if (def == NULL)
        return -EINVAL;
    // Waits for running handlers, which hold the semaphore for reading. Once the entry is off the
    // list, its handler is not called again.
    down_write(&s_dm.reg_sem);
    f = cadwenor_feature_find_def(def);
    if (f != NULL)
        list_del(&f->link);
    up_write(&s_dm.reg_sem);
    if (f == NULL)
        return -ENOENT;
    kfree(f);
    return 0;
}
EXPORT_SYMBOL(dms_feature_unregister);

// True when the comma-separated list names `name` exactly.
static bool cadwenor_list_names(const char *list, const char *name)
{
    size_t n = strlen(name);
    const char *p = list;

    while (*p != '\0') {
        const char *end = strchr(p, ',');
        size_t len = end != NULL ? (size_t)(end - p) : strlen(p);

        // The length is compared first, so a mere prefix does not match: in the list "ab,abc" the
        // name "abc" fails on the first item (2 against 3) and matches the second. Blanks around a
        // comma are not stripped and count as part of the name.
        if (len == n && strncmp(p, name, n) == 0)
            return true;
        if (end == NULL)
            break;
        p = end + 1;
    }
    return false;
}

// Hands a request to the feature of `main_cmd` (and of `*sub_cmd` when one
// is given) whose argument filter matches.
static int cadwenor_feature_dispatch(u32 main_cmd, const u32 *sub_cmd, const char *args, const char *caller,
                                     u32 dev_id, void *in, u32 in_len, void *out, u32 out_len)
{
    struct cadwenor_feature *f;
    struct dms_feature_def *hit = NULL;
    struct dms_feature_ctx ctx;
    int ret;

    // Held until the handler has returned, so a feature cannot be unregistered under a running
    // call. A handler must therefore not register or unregister features, nodes or sensors itself:
    // it would wait for its own read lock.
    down_read(&s_dm.reg_sem);
    list_for_each_entry(f, &s_dm.features, link) {
        if (f->def->main_cmd != main_cmd)
            continue;
        if (sub_cmd != NULL && f->def->sub_cmd != *sub_cmd)
            continue;
        if (f->def->filter == NULL) {
            // A feature without a filter is only remembered, and the search goes on, since a later
            // one whose filter equals args takes precedence. Without args, filtered features never
            // match.
            if (hit == NULL)
                hit = f->def;
        } else if (args != NULL && strcmp(args, f->def->filter) == 0) {
            hit = f->def;
            break;
        }
    }
    if (hit == NULL) {
        up_read(&s_dm.reg_sem);
        return -EOPNOTSUPP;
    }
    // The process filter is checked only on the chosen feature; a refusal does not fall back to
    // another match. A request without a caller name passes only where there is no process filter.
    if (hit->proc_filter != NULL && (caller == NULL || !cadwenor_list_names(hit->proc_filter, caller))) {
        up_read(&s_dm.reg_sem);
        pr_warn("cadwenor: caller %s may not call feature 0x%x of %s\n", caller != NULL ? caller : "(none)",
                main_cmd, hit->owner);
        return -EPERM;
    }
    // The context lives on this stack, so the handler must not keep the pointer. The caller name
    // is the text passed in, possibly null, while the pid is that of the thread running this call.
    ctx.def = hit;
    ctx.caller = caller;
    ctx.caller_pid = (u32)current->pid;
    ctx.dev_id = dev_id;
    ret = hit->handler(&ctx, (char *)in, in_len, (char *)out, out_len);
    up_read(&s_dm.reg_sem);
    return ret;
}

int cadwenor_feature_call(u32 main_cmd, const char *args, const char *caller, u32 dev_id, void *in, u32 in_len,
                          void *out, u32 out_len)
{
    return cadwenor_feature_dispatch(main_cmd, NULL, args, caller, dev_id, in, in_len, out, out_len);
}
EXPORT_SYMBOL(cadwenor_feature_call);

int cadwenor_feature_call_sub(u32 main_cmd, u32 sub_cmd, const char *args, const char *caller, u32 dev_id,
                              void *in, u32 in_len, void *out, u32 out_len)
{
    return cadwenor_feature_dispatch(main_cmd, &sub_cmd, args, caller, dev_id, in, in_len, out, out_len);
}
EXPORT_SYMBOL(cadwenor_feature_call_sub);

// ---- periodic tasks -------------------------------------------------------------------
static void cadwenor_task_run(struct work_struct *work)
{
    struct cadwenor_task *t = container_of(to_delayed_work(work), struct cadwenor_task, work);
    unsigned long flags;

    // The function's result is ignored: a task that reports an error keeps running. The count goes
    // up only after the function has returned, so a higher cadwenor_timer_runs means a completed
    // run.
    t->rec.exec_task(t->rec.user_data);
    spin_lock_irqsave(&s_dm.tbl_lock, flags);
    s_dm.timer_runs++;
    spin_unlock_irqrestore(&s_dm.tbl_lock, flags);
    // A sync cancel in progress keeps this from queueing it again.
    queue_delayed_work(s_dm.wq, &t->work, msecs_to_jiffies(t->rec.expire_ms));
}

int dms_timer_task_register(struct dms_timer_task *task, u32 *task_id)
{
    struct cadwenor_task *t;
    int ret = cadwenor_take_fault(CADWENOR_TIMER_REGISTER);
    int id;

    if (ret != 0)
        return ret;
    // The lower bound on the period is checked here and not adjusted: 99 ms is refused, 100 ms is
    // accepted.
    if (task == NULL || task_id == NULL || task->exec_task == NULL || task->expire_ms < DMS_TIMER_TASK_MIN_MS)
        return -EINVAL;
    t = (struct cadwenor_task *)kzalloc(sizeof(*t), GFP_KERNEL);
    if (t == NULL)
        return -ENOMEM;
    // The record is copied, so the caller's may go away; the function it names must stay until the
    // task is unregistered.
    t->rec = *task;
    INIT_DELAYED_WORK(&t->work, cadwenor_task_run);
    mutex_lock(&s_dm.task_lock);
    if (s_dm.ntasks >= DMS_TIMER_TASK_MAX) {
        mutex_unlock(&s_dm.task_lock);
        kfree(t);
        return -ENOSPC;
    }
    // Ids run from 0 to 1023, the end of the range being exclusive, so 0 is a valid id and not a
    // sign of failure.
    id = idr_alloc(&s_dm.tasks, t, 0, (int)DMS_TIMER_TASK_MAX, GFP_KERNEL);
    if (id < 0) {
        mutex_unlock(&s_dm.task_lock);
        kfree(t);
        return id;
    }
    t->id = (u32)id;
    s_dm.ntasks++;
    *task_id = (u32)id;
    // Queued while task_lock is still held. Once the lock is dropped, an unregister could find the
    // id, cancel work that was not yet queued and free the task, and the queueing would then touch
    // freed memory.
    queue_delayed_work(s_dm.wq, &t->work, msecs_to_jiffies(t->rec.expire_ms));
    mutex_unlock(&s_dm.task_lock);
    return 0;
}
EXPORT_SYMBOL(dms_timer_task_register);

// Not to be called from the task's own function: it waits for that run.
int dms_timer_task_unregister(u32 task_id)
{
    struct cadwenor_task *t;
    int ret = cadwenor_take_fault(CADWENOR_TIMER_UNREGISTER);

    if (ret != 0)
        return ret;
    mutex_lock(&s_dm.task_lock);
    // Taking the id out under the lock makes this call the sole owner of the task; a second
    // unregister of the same id finds nothing and gets -EINVAL.
    t = (struct cadwenor_task *)idr_remove(&s_dm.tasks, task_id);
    if (t != NULL)
        s_dm.ntasks--;
    mutex_unlock(&s_dm.task_lock);
    if (t == NULL)
        return -EINVAL;
    // Waits after task_lock has been dropped, so that a running task function that registers or
    // unregisters another task can get the lock and finish.
    cancel_delayed_work_sync(&t->work);
    kfree(t);
    return 0;
}
EXPORT_SYMBOL(dms_timer_task_unregister);

// ---- device nodes and sensors ------------------------------------------------------------
static struct cadwenor_node *cadwenor_node_find(const struct dms_node *node)
{
    // Matches by address, not by name, so two nodes may carry the same name. The caller holds
    // reg_sem.
    struct cadwenor_node *n;

    list_for_each_entry(n, &s_dm.nodes, link) {
        if (n->node == node)
            return n;
    }
    return NULL;
}

int dms_register_dev_node(struct dms_node *node)
{
    struct cadwenor_node *n;
    int ret = cadwenor_take_fault(CADWENOR_REGISTER_DEV_NODE);

    if (ret != 0)
        return ret;
    if (node == NULL)
        return -EINVAL;
    n = (struct cadwenor_node *)kzalloc(sizeof(*n), GFP_KERNEL);
    if (n == NULL)
        return -ENOMEM;
    n->node = node;
    memcpy(n->name, node->node_name, sizeof(n->name));
    // The copied field need not be terminated, so at most 19 characters of the 20 survive.
    n->name[DMS_NODE_NAME_LEN - 1] = '\0';
    down_write(&s_dm.reg_sem);
    if (cadwenor_node_find(node) != NULL) {
        up_write(&s_dm.reg_sem);
        kfree(n);
        return -EEXIST;
    }
    // The init callback runs after the duplicate check and before the node is linked, so a failure
    // leaves nothing registered and its error goes to the caller. It runs with reg_sem held for
    // writing and must not call back into functions that take it.
    if (node->ops != NULL && node->ops->init != NULL) {
        ret = node->ops->init(node);
        if (ret != 0) {
            up_write(&s_dm.reg_sem);
            pr_err("cadwenor: init of node %s failed (ret=%d)\n", n->name, ret);
            kfree(n);
            return ret;
        }
    }
    list_add_tail(&n->link, &s_dm.nodes);
    up_write(&s_dm.reg_sem);
    return 0;
}
EXPORT_SYMBOL(dms_register_dev_node);

int dms_unregister_dev_node(struct dms_node *node)
{
    struct cadwenor_node *n;
    int ret = cadwenor_take_fault(CADWENOR_UNREGISTER_DEV_NODE);

    if (ret != 0)
        return ret;
    if (node == NULL)
        return -EINVAL;
    down_write(&s_dm.reg_sem);
    n = cadwenor_node_find(node);
    if (n == NULL) {
        up_write(&s_dm.reg_sem);
        return -ENODEV;
    }
    // Unlinked before the uninit callback runs. The write lock has already waited for scans in
    // progress, so none of the node's sensors is being scanned while uninit tears it down. The
    // same ban on calling back applies as for init.
    list_del(&n->link);
    if (node->ops != NULL && node->ops->uninit != NULL)
        node->ops->uninit(node);
    up_write(&s_dm.reg_sem);
    kfree(n);
    return 0;
}
EXPORT_SYMBOL(dms_unregister_dev_node);

int dms_sensor_register(struct dms_node *node, struct dms_sensor_object_cfg *sensor)
{
    struct cadwenor_node *n;
    struct cadwenor_sensor *slot = NULL;
    int ret = cadwenor_take_fault(CADWENOR_SENSOR_REGISTER);
    u32 i;

    if (ret != 0)
        return ret;
    if (node == NULL || sensor == NULL || sensor->scan == NULL)
        return -EINVAL;
    down_write(&s_dm.reg_sem);
    n = cadwenor_node_find(node);
    if (n == NULL) {
        up_write(&s_dm.reg_sem);
        return -ENODEV;
    }
    // A node holds one sensor per type. The loop goes on after it has noted a free slot, because a
    // later slot could still hold the same type.
    for (i = 0; i < CADWENOR_SENSORS_PER_NODE; i++) {
        if (n->sensors[i].used && n->sensors[i].cfg.sensor_type == sensor->sensor_type) {
            up_write(&s_dm.reg_sem);
            return -EEXIST;
        }
        if (!n->sensors[i].used && slot == NULL)
            slot = &n->sensors[i];
    }
    if (slot == NULL) {
        up_write(&s_dm.reg_sem);
        return -ENOSPC;
    }
    slot->cfg = *sensor;
    slot->cfg.sensor_name[DMS_SENSOR_NAME_LEN - 1] = '\0';
    slot->used = true;
    up_write(&s_dm.reg_sem);
    return 0;
}
EXPORT_SYMBOL(dms_sensor_register);

int dms_sensor_node_unregister(struct dms_node *node)
{
    struct cadwenor_node *n;
    int ret = cadwenor_take_fault(CADWENOR_SENSOR_NODE_UNREGISTER);
    u32 i;

    if (ret != 0)
        return ret;
    if (node == NULL)
        return -EINVAL;
    down_write(&s_dm.reg_sem);
    n = cadwenor_node_find(node);
    if (n == NULL) {
        up_write(&s_dm.reg_sem);
        return -ENODEV;
    }
    // Drops all sensors of the node but keeps the node itself, so new sensors can be registered on
    // it. Taking the semaphore for writing first lets running scans finish.
    for (i = 0; i < CADWENOR_SENSORS_PER_NODE; i++)
        n->sensors[i].used = false;
    up_write(&s_dm.reg_sem);
    return 0;
}
EXPORT_SYMBOL(dms_sensor_node_unregister);

// Runs one sensor's scan into data; the caller holds reg_sem for reading.
static int cadwenor_scan_one(const struct cadwenor_node *n, const struct cadwenor_sensor *s,
                             struct dms_sensor_event_data *data)
{
    unsigned long flags;
    int ret;

    // The periodic scan uses one buffer for all sensors, so without this a sensor could seem to
    // report the events of the one before it.
    memset(data, 0, sizeof(*data));
    ret = s->cfg.scan(s->cfg.private_data, data);
    // event_count is a u8 and could say up to 255, but there is room for 16 entries. The cut keeps
    // later loops over the count, such as the one in cadwenor_log_events, inside the array.
    if (data->event_count > DMS_MAX_EVENT_NUM) {
        pr_err("cadwenor: sensor %s of %s returned %u events\n", s->cfg.sensor_name, n->name, data->event_count);
        data->event_count = DMS_MAX_EVENT_NUM;
    }
    // Scans can run side by side, as reg_sem is only held for reading, so the counter needs the
    // table lock. Failed scans count too.
    spin_lock_irqsave(&s_dm.tbl_lock, flags);
    s_dm.scans++;
    spin_unlock_irqrestore(&s_dm.tbl_lock, flags);
    return ret;
}

int cadwenor_sensor_scan(const char *node_name, u8 sensor_type, struct dms_sensor_event_data *data)
{
    // Names need not be unique: if the first node of that name has no sensor of the type, the
    // search goes on to the next. The sensor's own result is returned, and events found this way
    // go to the caller only, not into the event log.
    struct cadwenor_node *n;
    u32 i;
    int ret = -ENOENT;

    if (node_name == NULL || data == NULL)
        return -EINVAL;
    down_read(&s_dm.reg_sem);
    list_for_each_entry(n, &s_dm.nodes, link) {
        if (strcmp(n->name, node_name) != 0)
            continue;
        for (i = 0; i < CADWENOR_SENSORS_PER_NODE; i++) {
            if (n->sensors[i].used && n->sensors[i].cfg.sensor_type == sensor_type) {
                ret = cadwenor_scan_one(n, &n->sensors[i], data);
                goto out;
            }
        }
    }
out:
    up_read(&s_dm.reg_sem);
    return ret;
}
EXPORT_SYMBOL(cadwenor_sensor_scan);

static void cadwenor_log_events(const struct cadwenor_node *n, u8 sensor_type, const struct dms_sensor_event_data *d)
{
    unsigned long flags;
    u32 i;

    // The lock is held for the whole batch, so the events of one scan stay together in the log.
    // Beyond 256 entries the oldest are overwritten.
    spin_lock_irqsave(&s_dm.tbl_lock, flags);
    for (i = 0; i < d->event_count; i++) {
        struct cadwenor_sensor_event *e = &s_dm.ev_log[s_dm.ev_total % CADWENOR_EVENT_LOG_MAX];

        memcpy(e->node_name, n->name, sizeof(e->node_name));
        e->sensor_type = sensor_type;
        e->entry = d->sensor_data[i];
        s_dm.ev_total++;
    }
    spin_unlock_irqrestore(&s_dm.tbl_lock, flags);
}

static void cadwenor_scan_all(struct work_struct *work)
{
    // One record of 708 bytes (4 + 16 * 44) serves all sensors in turn. If the allocation fails,
    // this round is skipped, but the next one is still queued below.
    struct dms_sensor_event_data *data;
    struct cadwenor_node *n;
    u32 i;

    (void)work;
    data = (struct dms_sensor_event_data *)kzalloc(sizeof(*data), GFP_KERNEL);
    if (data != NULL) {
        down_read(&s_dm.reg_sem);
        list_for_each_entry(n, &s_dm.nodes, link) {
            for (i = 0; i < CADWENOR_SENSORS_PER_NODE; i++) {
                if (!n->sensors[i].used)
                    continue;
                // Events of a scan that returned an error are dropped, even if it had filled some
                // in.
                if (cadwenor_scan_one(n, &n->sensors[i], data) == 0)
                    cadwenor_log_events(n, n->sensors[i].cfg.sensor_type, data);
            }
        }
        up_read(&s_dm.reg_sem);
        kfree(data);
    }
    // The next round is queued after this one has ended, so the time between starts is the period
    // plus the length of the scan. The sensors' own scan_period is not consulted; one period holds
    // for all.
    if (READ_ONCE(s_dm.scan_period_ms) != 0)
        queue_delayed_work(s_dm.wq, &s_dm.scan_work, msecs_to_jiffies(READ_ONCE(s_dm.scan_period_ms)));
}

void cadwenor_sensor_periodic(u32 period_ms)
{
    mutex_lock(&s_dm.scan_lock);
    // Zeroed before the cancel so that a scan already running does not queue itself again. The
    // cancel then waits for it, so this must not be called from a sensor's scan function during a
    // periodic scan.
    WRITE_ONCE(s_dm.scan_period_ms, 0U);
    cancel_delayed_work_sync(&s_dm.scan_work);
    // The new period takes effect only once the old scan is gone; the first scan comes after one
    // full period, not at once.
    WRITE_ONCE(s_dm.scan_period_ms, period_ms);
    if (period_ms != 0)
        queue_delayed_work(s_dm.wq, &s_dm.scan_work, msecs_to_jiffies(period_ms));
    mutex_unlock(&s_dm.scan_lock);
}
EXPORT_SYMBOL(cadwenor_sensor_periodic);

u32 cadwenor_sensor_event_count(void)
{
    return cadwenor_ring_kept(&s_dm.ev_total, CADWENOR_EVENT_LOG_MAX);
}
EXPORT_SYMBOL(cadwenor_sensor_event_count);

int cadwenor_sensor_event_get(u32 index, struct cadwenor_sensor_event *out)
{
    unsigned long flags;
    int slot;

    if (out == NULL)
        return -EINVAL;
    spin_lock_irqsave(&s_dm.tbl_lock, flags);
    // A negative slot is the error to return; nothing is copied in that case and out is left
    // unchanged. Indexes shift by one with each new entry once the ring is full.
    slot = cadwenor_ring_slot(s_dm.ev_total, CADWENOR_EVENT_LOG_MAX, index);
    if (slot >= 0)
        *out = s_dm.ev_log[slot];
    spin_unlock_irqrestore(&s_dm.tbl_lock, flags);
    return slot >= 0 ? 0 : slot;
}
EXPORT_SYMBOL(cadwenor_sensor_event_get);

u32 cadwenor_sensor_scan_count(void)
{
    return READ_ONCE(s_dm.scans);
}
EXPORT_SYMBOL(cadwenor_sensor_scan_count);

// ---- device questions ---------------------------------------------------------------------
int devdrv_get_ecc_statistics(struct devdrv_ecc_statistics *stat)
{
    unsigned long flags;
    int ret = cadwenor_take_fault(CADWENOR_GET_ECC_STATISTICS);

    if (ret != 0)
        return ret;
    // dev_id and type are inputs inside the caller's record and index the table directly, so both
    // are checked first. Only the two counters are written back.
    if (stat == NULL || stat->dev_id >= CADWENOR_MAX_DEV || stat->type >= CADWENOR_ECC_TYPES)
        return -EINVAL;
    spin_lock_irqsave(&s_dm.tbl_lock, flags);
    stat->single_bit = s_dm.ecc[stat->dev_id][stat->type].single_bit;
    stat->multi_bit = s_dm.ecc[stat->dev_id][stat->type].multi_bit;
    spin_unlock_irqrestore(&s_dm.tbl_lock, flags);
    return 0;
}
EXPORT_SYMBOL(devdrv_get_ecc_statistics);

int devdrv_get_freq_from_lp_memory(u32 dev_id, u32 type, u32 *freq)
{
    int ret = cadwenor_take_fault(CADWENOR_GET_FREQ);

    if (ret != 0)
        return ret;
    // Type 1 is the one kind of frequency answered.
    if (freq == NULL || dev_id >= CADWENOR_MAX_DEV || type != 1)
        return -EINVAL;
    *freq = READ_ONCE(s_dm.freq[dev_id]);
    return 0;
}
EXPORT_SYMBOL(devdrv_get_freq_from_lp_memory);

int devdrv_query_ddr_statistic_from_lp(u32 dev_id, u32 query, void *buf)
{
    unsigned long flags;
    int ret = cadwenor_take_fault(CADWENOR_QUERY_DDR_STAT);

    if (ret != 0)
        return ret;
    // The buffer has no length argument: the caller must provide DEVDRV_LP_DDR_STAT_LEN, that is
    // 32, bytes.
    if (buf == NULL || dev_id >= CADWENOR_MAX_DEV || (query != 6 && query != 7))
        return -EINVAL;
    spin_lock_irqsave(&s_dm.tbl_lock, flags);
    memcpy(buf, s_dm.lp_stat[dev_id][query - 6], DEVDRV_LP_DDR_STAT_LEN);
    spin_unlock_irqrestore(&s_dm.tbl_lock, flags);
    return 0;
}
EXPORT_SYMBOL(devdrv_query_ddr_statistic_from_lp);

int devdrv_query_process_host_pid(int pid, u32 *chip_id, u32 *vfid, u32 *host_pid, u32 *cp_type)
{
    unsigned long flags;
    int ret = cadwenor_take_fault(CADWENOR_QUERY_HOST_PID);
    u32 i;

    if (ret != 0)
        return ret;
    if (chip_id == NULL || vfid == NULL || host_pid == NULL || cp_type == NULL)
        return -EINVAL;
    // Stays the answer for a pid without a binding, in which case none of the four outputs is
    // written.
    ret = -EINVAL;
    spin_lock_irqsave(&s_dm.tbl_lock, flags);
    for (i = 0; i < s_dm.npids; i++) {
        if (s_dm.pids[i].pid == pid) {
            *chip_id = s_dm.pids[i].chip_id;
            *vfid = s_dm.pids[i].vfid;
            *host_pid = s_dm.pids[i].host_pid;
            *cp_type = s_dm.pids[i].kind;
            ret = 0;
            break;
        }
    }
    spin_unlock_irqrestore(&s_dm.tbl_lock, flags);
    return ret;
}
EXPORT_SYMBOL(devdrv_query_process_host_pid);

int hal_kernel_send_ipc_to_lp_async(u32 dev_id, u8 cmd_type, u8 sub_cmd, const void *payload, u32 len)
{
    struct cadwenor_lp_send *rec;
    unsigned long flags;
    int ret = cadwenor_take_fault(CADWENOR_SEND_IPC_LP);

    if (ret != 0)
        return ret;
    // An empty message may come without a payload pointer. Calls refused here or by a fault leave
    // no entry in the log.
    if (dev_id >= CADWENOR_MAX_DEV || (payload == NULL && len != 0))
        return -EINVAL;
    spin_lock_irqsave(&s_dm.tbl_lock, flags);
    rec = &s_dm.lp_log[s_dm.lp_total % CADWENOR_LP_LOG_MAX];
    // The slot may hold an older send, whose payload bytes would otherwise show behind a shorter
    // new one.
    memset(rec, 0, sizeof(*rec));
    rec->dev_id = dev_id;
    rec->cmd_type = cmd_type;
    rec->sub_cmd = sub_cmd;
    // Keeps the full length even if the payload is cut: for a send of 100 bytes, len is 100 and
    // the first 64 bytes are stored.
    rec->len = len;
    if (len != 0)
        memcpy(rec->payload, payload, min(len, CADWENOR_LP_PAYLOAD_MAX));
    s_dm.lp_total++;
    spin_unlock_irqrestore(&s_dm.tbl_lock, flags);
    return 0;
}
EXPORT_SYMBOL(hal_kernel_send_ipc_to_lp_async);

#ifndef CADWENOR_NO_CHIP_DIE_ID
// Left out of the build when CADWENOR_NO_CHIP_DIE_ID is defined, so that callers that look it up
// by name can also be run without it.
int devdrv_get_chip_die_id(u32 dev_id, u32 *chip_id, u32 *die_id)
{
    unsigned long flags;
    int ret = cadwenor_take_fault(CADWENOR_GET_CHIP_DIE_ID);

    if (ret != 0)
        return ret;
    if (chip_id == NULL || die_id == NULL || dev_id >= CADWENOR_MAX_DEV)
        return -EINVAL;
    spin_lock_irqsave(&s_dm.tbl_lock, flags);
    *chip_id = s_dm.chip_id[dev_id];
    *die_id = s_dm.die_id[dev_id];
    spin_unlock_irqrestore(&s_dm.tbl_lock, flags);
    return 0;
}
EXPORT_SYMBOL(devdrv_get_chip_die_id);
#endif

// Keeps one sensor or severity call in the ring; under tbl_lock.
static void dms_note_call_locked(u32 kind, int result, u32 arg, const void *rec, size_t len)
{
    struct cadwenor_dms_call *c = &s_dm.dms_log[s_dm.dms_total % CADWENOR_DMS_CALLS_KEEP];

    // Clears what an older call left in the slot, so a call noted without a record reads as zeros.
    memset(c, 0, sizeof(*c));
    c->kind = kind;
    c->result = result;
    c->arg = arg;
    if (rec != NULL)
        memcpy(c->rec, rec, len < sizeof(c->rec) ? len : sizeof(c->rec));
    s_dm.dms_total++;
}

// The event is a fault node's sensor slot; its first CADWENOR_DMS_CALL_REC
// bytes are kept for the test.
int dms_sensor_event_notify(u32 dev_id, void *event)
{
    unsigned long flags;
    int ret = cadwenor_take_fault(CADWENOR_SENSOR_EVENT_NOTIFY);

    if (ret == 0 && (event == NULL || dev_id >= CADWENOR_MAX_DEV))
        ret = -EINVAL;
    spin_lock_irqsave(&s_dm.tbl_lock, flags);
    // Refused calls are noted as well, with their error but without the event bytes, since the
    // pointer may be null. On success CADWENOR_DMS_CALL_REC bytes are read from event, so it must
    // point to at least 120.
    dms_note_call_locked(CADWENOR_DMS_SENSOR_NOTIFY, ret, dev_id, ret == 0 ? event : NULL, CADWENOR_DMS_CALL_REC);
    spin_unlock_irqrestore(&s_dm.tbl_lock, flags);
    return ret;
}
EXPORT_SYMBOL(dms_sensor_event_notify);

// Writes the u32 severity the test set for (node type, sensor type, event
// type); 0 when unset.
int dms_get_event_severity(u32 node_type, u8 sensor_type, u8 event_type, void *severity)
{
    unsigned long flags;
    int ret = cadwenor_take_fault(CADWENOR_GET_EVENT_SEVERITY);
    const u8 types[2] = {sensor_type, event_type};
    u32 value = 0;
    u32 i;

    if (ret == 0 && severity == NULL)
        ret = -EINVAL;
    spin_lock_irqsave(&s_dm.tbl_lock, flags);
    // The ret test skips the search for a refused call, which is still noted below. A class
    // without an entry is no error: the call returns 0 and writes severity 0.
    for (i = 0; ret == 0 && i < CADWENOR_SEVERITIES; i++) {
        const struct cadwenor_severity *s = &s_dm.severities[i];

        if (s->used && s->node_type == node_type && s->sensor_type == sensor_type && s->event_type == event_type)
            value = s->value;
    }
    dms_note_call_locked(CADWENOR_DMS_SEVERITY, ret, node_type, types, sizeof(types));
    spin_unlock_irqrestore(&s_dm.tbl_lock, flags);
    // Copied bytewise, so the caller's buffer needs four bytes but no particular alignment.
    if (ret == 0)
        memcpy(severity, &value, sizeof(value));
    return ret;
}
EXPORT_SYMBOL(dms_get_event_severity);

u32 cadwenor_dms_call_count(u32 kind)
{
    unsigned long flags;
    u32 first, n = 0;

    spin_lock_irqsave(&s_dm.tbl_lock, flags);
    // Number of the oldest call still kept. After 70 calls it is 6, and the calls 6 to 69 lie in
    // slots 6 to 63 and then 0 to 5.
    first = s_dm.dms_total > CADWENOR_DMS_CALLS_KEEP ? s_dm.dms_total - CADWENOR_DMS_CALLS_KEEP : 0;
    for (u32 i = first; i < s_dm.dms_total; i++)
        n += s_dm.dms_log[i % CADWENOR_DMS_CALLS_KEEP].kind == kind ? 1 : 0;
    spin_unlock_irqrestore(&s_dm.tbl_lock, flags);
    return n;
}
EXPORT_SYMBOL(cadwenor_dms_call_count);

int cadwenor_dms_call_get(u32 kind, u32 n, struct cadwenor_dms_call *out)
{
    unsigned long flags;
    int ret = -ENOENT;
    u32 first;

    if (out == NULL)
        return -EINVAL;
    spin_lock_irqsave(&s_dm.tbl_lock, flags);
    first = s_dm.dms_total > CADWENOR_DMS_CALLS_KEEP ? s_dm.dms_total - CADWENOR_DMS_CALLS_KEEP : 0;
    for (u32 i = first; i < s_dm.dms_total; i++) {
        const struct cadwenor_dms_call *c = &s_dm.dms_log[i % CADWENOR_DMS_CALLS_KEEP];

        // n is lowered only on calls of the wanted kind, because the second test is not evaluated
        // for others. With n = 1 the first match lowers it to 0 and the second match is the one
        // copied.
        if (c->kind == kind && n-- == 0) {
            *out = *c;
            ret = 0;
            break;
        }
    }
    spin_unlock_irqrestore(&s_dm.tbl_lock, flags);
    return ret;
}
EXPORT_SYMBOL(cadwenor_dms_call_get);

void cadwenor_dms_calls_clear(void)
{
    unsigned long flags;

    spin_lock_irqsave(&s_dm.tbl_lock, flags);
    // Resetting the total is enough: old slots are no longer reached, and each is cleared when it
    // is next written.
    s_dm.dms_total = 0;
    spin_unlock_irqrestore(&s_dm.tbl_lock, flags);
}
EXPORT_SYMBOL(cadwenor_dms_calls_clear);

// ---- test control ------------------------------------------------------------------------
int cadwenor_inject(u32 call, u32 after, u32 count, int err)
{
    unsigned long flags;
    int ret = 0;

    // A count of 0 would wrap round when it is lowered and fail calls almost without end, and an
    // err of 0 would look like no fault. Hence both are refused, as are positive errors.
    if (call >= CADWENOR_CALL_COUNT || count == 0 || err >= 0)
        return -EINVAL;
    spin_lock_irqsave(&s_dm.tbl_lock, flags);
    if (s_dm.nfaults >= CADWENOR_MAX_FAULTS) {
        ret = -ENOSPC;
    } else {
        struct cadwenor_fault *f = &s_dm.faults[s_dm.nfaults++];

        f->call = call;
        f->after = after;
        f->count = count;
        f->err = err;
    }
    spin_unlock_irqrestore(&s_dm.tbl_lock, flags);
    return ret;
}
EXPORT_SYMBOL(cadwenor_inject);

void cadwenor_clear_faults(void)
{
    unsigned long flags;

    spin_lock_irqsave(&s_dm.tbl_lock, flags);
    // Disarms the faults but leaves the call counts, which run from load; a test has to compare
    // counts before and after.
    s_dm.nfaults = 0;
    spin_unlock_irqrestore(&s_dm.tbl_lock, flags);
}
EXPORT_SYMBOL(cadwenor_clear_faults);

u32 cadwenor_call_count(u32 call)
{
    unsigned long flags;
    u32 n = 0;

    spin_lock_irqsave(&s_dm.tbl_lock, flags);
    // An unknown call number reads as 0 calls.
    if (call < CADWENOR_CALL_COUNT)
        n = s_dm.calls[call];
    spin_unlock_irqrestore(&s_dm.tbl_lock, flags);
    return n;
}
EXPORT_SYMBOL(cadwenor_call_count);

void cadwenor_set_devnum(u32 num)
{
    // A single word, so READ_ONCE and WRITE_ONCE do without the lock. The value is not held to
    // CADWENOR_MAX_DEV.
    WRITE_ONCE(s_dm.devnum, num);
}
EXPORT_SYMBOL(cadwenor_set_devnum);

void cadwenor_set_ecc_statistics(u32 dev_id, u32 type, u32 single_bit, u32 multi_bit)
{
    unsigned long flags;

    // Out-of-range devices and types are ignored without a report, as the function returns
    // nothing.
    if (dev_id >= CADWENOR_MAX_DEV || type >= CADWENOR_ECC_TYPES)
        return;
    spin_lock_irqsave(&s_dm.tbl_lock, flags);
    s_dm.ecc[dev_id][type].single_bit = single_bit;
    s_dm.ecc[dev_id][type].multi_bit = multi_bit;
    spin_unlock_irqrestore(&s_dm.tbl_lock, flags);
}
EXPORT_SYMBOL(cadwenor_set_ecc_statistics);

void cadwenor_set_lp_freq(u32 dev_id, u32 freq)
{
    if (dev_id < CADWENOR_MAX_DEV)
        WRITE_ONCE(s_dm.freq[dev_id], freq);
}
EXPORT_SYMBOL(cadwenor_set_lp_freq);

int cadwenor_set_lp_ddr_statistic(u32 dev_id, u32 query, const void *answer32)
{
    unsigned long flags;

    if (dev_id >= CADWENOR_MAX_DEV || (query != 6 && query != 7) || answer32 == NULL)
        return -EINVAL;
    spin_lock_irqsave(&s_dm.tbl_lock, flags);
    // Always copies 32 bytes, whatever the length of the text or record behind answer32, so the
    // caller has to fill that many.
    memcpy(s_dm.lp_stat[dev_id][query - 6], answer32, DEVDRV_LP_DDR_STAT_LEN);
    spin_unlock_irqrestore(&s_dm.tbl_lock, flags);
    return 0;
}
EXPORT_SYMBOL(cadwenor_set_lp_ddr_statistic);

int cadwenor_add_host_pid(int pid, u32 chip_id, u32 vfid, u32 host_pid, u32 kind)
{
    unsigned long flags;
    int ret = 0;

    if (kind > 5)
        return -EINVAL;
    spin_lock_irqsave(&s_dm.tbl_lock, flags);
    // Room for 64 bindings. Adding a pid a second time takes another slot and does not change the
    // answer, since the query stops at the first match; clear the table to rebind.
    if (s_dm.npids >= CADWENOR_MAX_PIDS) {
        ret = -ENOSPC;
    } else {
        struct cadwenor_pid_bind *b = &s_dm.pids[s_dm.npids++];

        b->pid = pid;
        b->chip_id = chip_id;
        b->vfid = vfid;
        b->host_pid = host_pid;
        b->kind = kind;
    }
    spin_unlock_irqrestore(&s_dm.tbl_lock, flags);
    return ret;
}
EXPORT_SYMBOL(cadwenor_add_host_pid);

void cadwenor_clear_host_pids(void)
{
    unsigned long flags;

    spin_lock_irqsave(&s_dm.tbl_lock, flags);
    s_dm.npids = 0;
    spin_unlock_irqrestore(&s_dm.tbl_lock, flags);
}
EXPORT_SYMBOL(cadwenor_clear_host_pids);

void cadwenor_set_chip_die_id(u32 dev_id, u32 chip_id, u32 die_id)
{
    unsigned long flags;

    if (dev_id >= CADWENOR_MAX_DEV)
        return;
    spin_lock_irqsave(&s_dm.tbl_lock, flags);
    s_dm.chip_id[dev_id] = chip_id;
    s_dm.die_id[dev_id] = die_id;
    spin_unlock_irqrestore(&s_dm.tbl_lock, flags);
}
EXPORT_SYMBOL(cadwenor_set_chip_die_id);

void cadwenor_set_event_severity(u32 node_type, u8 sensor_type, u8 event_type, u32 value)
{
    unsigned long flags;
    // CADWENOR_SEVERITIES, one past the last index, stands for no slot found yet.
    u32 i, slot = CADWENOR_SEVERITIES;

    spin_lock_irqsave(&s_dm.tbl_lock, flags);
    for (i = 0; i < CADWENOR_SEVERITIES; i++) {
        struct cadwenor_severity *s = &s_dm.severities[i];

        // An existing entry for the class wins over a free slot noted earlier, so a class never
        // takes two slots.
        if (s->used && s->node_type == node_type && s->sensor_type == sensor_type && s->event_type == event_type) {
            slot = i;
            break;
        }
        if (!s->used && slot == CADWENOR_SEVERITIES)
            slot = i;
    }
    // Not reached when all 16 slots belong to other classes; the new value is then not stored.
    if (slot < CADWENOR_SEVERITIES) {
        s_dm.severities[slot].used = true;
        s_dm.severities[slot].node_type = node_type;
        s_dm.severities[slot].sensor_type = sensor_type;
        s_dm.severities[slot].event_type = event_type;
        s_dm.severities[slot].value = value;
    }
    spin_unlock_irqrestore(&s_dm.tbl_lock, flags);
}
EXPORT_SYMBOL(cadwenor_set_event_severity);

u32 cadwenor_lp_send_count(void)
{
    return cadwenor_ring_kept(&s_dm.lp_total, CADWENOR_LP_LOG_MAX);
}
EXPORT_SYMBOL(cadwenor_lp_send_count);

int cadwenor_lp_send_get(u32 index, struct cadwenor_lp_send *out)
{
    unsigned long flags;
    int slot;

    if (out == NULL)
        return -EINVAL;
    spin_lock_irqsave(&s_dm.tbl_lock, flags);
    slot = cadwenor_ring_slot(s_dm.lp_total, CADWENOR_LP_LOG_MAX, index);
    if (slot >= 0)
        *out = s_dm.lp_log[slot];
    spin_unlock_irqrestore(&s_dm.tbl_lock, flags);
    return slot >= 0 ? 0 : slot;
}
EXPORT_SYMBOL(cadwenor_lp_send_get);

void cadwenor_registered_counts(struct cadwenor_registered *out)
{
    struct cadwenor_feature *f;
    struct cadwenor_node *n;
    u32 i;

    if (out == NULL)
        return;
    memset(out, 0, sizeof(*out));
    // Features, nodes and sensors are counted under one lock and the tasks afterwards under
    // another, so the totals fit together only while nothing is being registered.
    down_read(&s_dm.reg_sem);
    list_for_each_entry(f, &s_dm.features, link)
        out->features++;
    list_for_each_entry(n, &s_dm.nodes, link) {
        out->nodes++;
        for (i = 0; i < CADWENOR_SENSORS_PER_NODE; i++)
            out->sensors += n->sensors[i].used ? 1U : 0U;
    }
    up_read(&s_dm.reg_sem);
    mutex_lock(&s_dm.task_lock);
    out->timer_tasks = s_dm.ntasks;
    mutex_unlock(&s_dm.task_lock);
}
EXPORT_SYMBOL(cadwenor_registered_counts);

u32 cadwenor_timer_runs(void)
{
    unsigned long flags;
    u32 n;

    spin_lock_irqsave(&s_dm.tbl_lock, flags);
    n = s_dm.timer_runs;
    spin_unlock_irqrestore(&s_dm.tbl_lock, flags);
    return n;
}
EXPORT_SYMBOL(cadwenor_timer_runs);

// ---- load and unload -----------------------------------------------------------------------
static int __init cadwenor_init(void)
{
    u32 i;

    // Comes first, since it would wipe locks and list heads that were already set up.
    memset(&s_dm, 0, sizeof(s_dm));
    spin_lock_init(&s_dm.tbl_lock);
    init_rwsem(&s_dm.reg_sem);
    mutex_init(&s_dm.task_lock);
    mutex_init(&s_dm.scan_lock);
    INIT_LIST_HEAD(&s_dm.features);
    INIT_LIST_HEAD(&s_dm.nodes);
    idr_init(&s_dm.tasks);
    INIT_DELAYED_WORK(&s_dm.scan_work, cadwenor_scan_all);
    s_dm.devnum = dev_num;
    // By default each device answers its own number as die id, and chip id 0.
    for (i = 0; i < CADWENOR_MAX_DEV; i++)
        s_dm.die_id[i] = i;
    s_dm.lp_log = (struct cadwenor_lp_send *)kcalloc(CADWENOR_LP_LOG_MAX, sizeof(*s_dm.lp_log), GFP_KERNEL);
    s_dm.ev_log = (struct cadwenor_sensor_event *)kcalloc(CADWENOR_EVENT_LOG_MAX, sizeof(*s_dm.ev_log), GFP_KERNEL);
    s_dm.wq = alloc_workqueue("cadwenor", 0, 0);
    // The three allocations are checked together. kfree accepts null, so only the workqueue needs
    // a test before it is released.
    if (s_dm.lp_log == NULL || s_dm.ev_log == NULL || s_dm.wq == NULL) {
        if (s_dm.wq != NULL)
            destroy_workqueue(s_dm.wq);
        kfree(s_dm.lp_log);
        kfree(s_dm.ev_log);
        return -ENOMEM;
    }
    return 0;
}

// What a module left registered is reported and dropped: its code is gone
// once it is unloaded, so nothing of it may be called again.
static void __exit cadwenor_exit(void)
{
    struct cadwenor_feature *f, *fn;
    struct cadwenor_node *n, *nn;
    void *p;
    int id;

    // The same order as in cadwenor_sensor_periodic: without the zero first, a running scan could
    // queue itself again.
    WRITE_ONCE(s_dm.scan_period_ms, 0U);
    cancel_delayed_work_sync(&s_dm.scan_work);
    idr_for_each_entry(&s_dm.tasks, p, id) {
        struct cadwenor_task *t = (struct cadwenor_task *)p;

        pr_warn("cadwenor: timer task %d left registered\n", id);
        // Waits for a run in progress, so the task's memory is free of users when it is released.
        cancel_delayed_work_sync(&t->work);
        kfree(t);
    }
    // Frees only the idr's own memory, not the tasks it pointed to, which is why the loop above
    // frees them first.
    idr_destroy(&s_dm.tasks);
    list_for_each_entry_safe(f, fn, &s_dm.features, link) {
        pr_warn("cadwenor: feature 0x%x of %s left registered\n", f->def->main_cmd, f->def->owner);
        list_del(&f->link);
        kfree(f);
    }
    // Nodes are dropped without calling their uninit, since that code may already be gone.
    list_for_each_entry_safe(n, nn, &s_dm.nodes, link) {
        pr_warn("cadwenor: node %s left registered\n", n->name);
        list_del(&n->link);
        kfree(n);
    }
    // Comes after all work has been cancelled, and before the logs are freed, since the scan
    // writes to them.
    destroy_workqueue(s_dm.wq);
    kfree(s_dm.lp_log);
    kfree(s_dm.ev_log);
    mutex_destroy(&s_dm.task_lock);
    mutex_destroy(&s_dm.scan_lock);
}

module_init(cadwenor_init);
module_exit(cadwenor_exit);
MODULE_LICENSE("GPL");
