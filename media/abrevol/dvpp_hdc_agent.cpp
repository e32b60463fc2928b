// The host-device session agent: registers the session notifiers of
// service 15 with the channel driver and submits an event to the local
// process of each session; processes that opened "dvpp_hdc" have counters,
// listed by the proc entry "dvpp_hdc".
#include <linux/atomic.h>
#include <linux/cdev.h>
#include <linux/device.h>
#include <linux/errno.h>
#include <linux/fs.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/proc_fs.h>
#include <linux/rculist.h>
#include <linux/sched.h>
#include <linux/seq_file.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <linux/timekeeping.h>

#include "dvpp_hdc_agent.h"
#include "marlusk.h"
#include "tressok.h"

static_assert(sizeof(struct dvpp_hdc_context) == 96, "context layout");

#define DVPP_HDC_LOG(level, fmt, ...)                                                                        \
    printk(level "[torvel][QmDvpp][A%d] [HdcAgent]:%s [Line]:%d " fmt "\n", 10, __func__, __LINE__, \
           ##__VA_ARGS__)
#define hdc_err(fmt, ...) DVPP_HDC_LOG(KERN_ERR, fmt, ##__VA_ARGS__)
#define hdc_warn(fmt, ...) DVPP_HDC_LOG(KERN_WARNING, fmt, ##__VA_ARGS__)
#define hdc_info(fmt, ...) DVPP_HDC_LOG(KERN_INFO, fmt, ##__VA_ARGS__)

static struct hlist_head g_dvpp_pids[DVPP_HDC_HASH_SIZE];
static LIST_HEAD(g_all_contexts);
static DEFINE_MUTEX(g_hdc_mutex);
static atomic64_t g_total_notifies = ATOMIC64_INIT(0);
static atomic64_t g_missed_notifies = ATOMIC64_INIT(0);

static dev_t g_hdc_devt;
static struct kclass *g_hdc_class;
static struct cdev g_hdc_cdev;
static struct proc_dir_entry *g_hdc_proc;

static struct hlist_head *dvpp_hdc_bucket(s32 pid) { return &g_dvpp_pids[(u32)pid % DVPP_HDC_HASH_SIZE]; }

// Inside a read-side section or under the mutex.
static struct dvpp_hdc_context *dvpp_hdc_find(s32 pid)
{
    struct dvpp_hdc_context *ctx;
    hlist_for_each_entry_rcu(ctx, dvpp_hdc_bucket(pid), hash) {
        if (ctx->pid == pid)
            return ctx;
    }
    return NULL;
}

// Counters are plain per-context increments (a lost one under a race is
// tolerated), made as relaxed atomic adds so concurrent notifiers do not
// tear them.
static void dvpp_hdc_count(s32 pid, int type)
{
    if (type < DVPP_HDC_SUBMIT_ERR)
        atomic64_inc(&g_total_notifies);
    rcu_read_lock();
    struct dvpp_hdc_context *ctx = dvpp_hdc_find(pid);
    if (ctx)
        __atomic_fetch_add(&ctx->counts[type], 1, __ATOMIC_RELAXED);
    rcu_read_unlock();
    if (!ctx && type < DVPP_HDC_SUBMIT_ERR) {
        atomic64_inc(&g_missed_notifies);
        hdc_warn("pid not register to dvpp agent, pid = %d, type = %d", pid, type);
    }
}

static u64 dvpp_hdc_now_us(void)
{
    struct timespec64 ts;
    ktime_get_ts64(&ts);
    return (u64)ts.tv_sec * 1000000ULL + (u64)ts.tv_nsec / 1000;
}

static int dvpp_hdc_submit(u32 dev_id, u32 local_pid, u32 sub_event, const u8 *msg)
{
    u8 event[DVPP_SCHED_EVENT_SIZE];
    memset(event, 0, sizeof(event));
    u32 event_id = DVPP_HDC_EVENT_ID, msg_len = DVPP_HDC_MSG_LEN;
    u64 msg_addr = (u64)(uintptr_t)msg;
    memcpy(event + DVPP_EVENT_PID_OFF, &local_pid, 4);
    memcpy(event + DVPP_EVENT_ID_OFF, &event_id, 4);
    memcpy(event + DVPP_EVENT_SUBID_OFF, &sub_event, 4);
    memcpy(event + DVPP_EVENT_MSG_LEN_OFF, &msg_len, 4);
    memcpy(event + DVPP_EVENT_MSG_OFF, &msg_addr, 8);
    return sched_submit_event(dev_id, event);
}

static void dvpp_hdc_session_msg(u8 *msg, u32 dev_id, u32 vfid, u32 peer_pid, u32 local_pid)
{
    memset(msg, 0, DVPP_HDC_MSG_LEN);
    memcpy(msg + 0, &dev_id, 4);
    memcpy(msg + 4, &vfid, 4);
    memcpy(msg + 8, &peer_pid, 4);
    memcpy(msg + 12, &local_pid, 4);
}

static void dvpp_hdc_session_event(u32 dev_id, u32 vfid, u32 peer_pid, u32 local_pid, int type, u32 sub_event)
{
    u8 msg[DVPP_HDC_MSG_LEN];
    dvpp_hdc_count((s32)local_pid, type);
    dvpp_hdc_session_msg(msg, dev_id, vfid, peer_pid, local_pid);
    int ret = dvpp_hdc_submit(dev_id, local_pid, sub_event, msg);
    if (ret != 0) {
        dvpp_hdc_count((s32)local_pid, DVPP_HDC_SUBMIT_ERR);
        hdc_err("sched_submit_event fail, ret = %d, dev_id = %d, local_pid = %d", ret, dev_id, local_pid);
    }
}

int dvpp_hdc_sessoin_connect_notify(u32 dev_id, u32 vfid, u32 peer_pid, u32 local_pid)
{
    dvpp_hdc_session_event(dev_id, vfid, peer_pid, local_pid, DVPP_HDC_CONNECT, DVPP_HDC_SUB_CONNECT);
    hdc_info("hdc session connect notify: dev_id=%d, vfid=%d, peer_pid=%d, local_pid=%d", dev_id, vfid, peer_pid,
             local_pid);
    return 0;
}

int dvpp_hdc_sessoin_close_notify(u32 dev_id, u32 vfid, u32 peer_pid, u32 local_pid)
{
    dvpp_hdc_session_event(dev_id, vfid, peer_pid, local_pid, DVPP_HDC_CLOSE, DVPP_HDC_SUB_CLOSE);
    hdc_info("hdc session close notify: dev_id=%d, vfid=%d, peer_pid=%d, local_pid=%d", dev_id, vfid, peer_pid,
             local_pid);
    return 0;
}

int dvpp_hdc_sessoin_data_in_notify(u32 dev_id, u32 vfid, u32 local_pid, void *session)
{
    u64 first = dvpp_hdc_now_us();
    u32 session_fd = 0;
    if (session)
        memcpy(&session_fd, session, sizeof(session_fd));
    if (!session || hdcdrv_get_session_rx_list_status(session_fd) != 0) {
        dvpp_hdc_count((s32)local_pid, DVPP_HDC_INVALID_DATA_IN);
        return 0;
    }
    dvpp_hdc_count((s32)local_pid, DVPP_HDC_DATA_IN);
    u8 msg[DVPP_HDC_MSG_LEN];
    dvpp_hdc_session_msg(msg, dev_id, vfid, 0, local_pid);
    memcpy(msg + 16, &first, 8);
    u64 second = dvpp_hdc_now_us();
    memcpy(msg + 24, &second, 8);
    int ret = dvpp_hdc_submit(dev_id, local_pid, DVPP_HDC_SUB_DATA_IN, msg);
    if (ret != 0) {
        dvpp_hdc_count((s32)local_pid, DVPP_HDC_SUBMIT_ERR);
        hdc_err("sched_submit_event fail, ret = %d, dev_id = %d, local_pid = %d session_fd = %d", ret, dev_id,
                local_pid, session_fd);
    }
    return 0;
}

static const struct hdcdrv_session_notify g_dvpp_hdc_notify = {
    dvpp_hdc_sessoin_connect_notify,
    dvpp_hdc_sessoin_close_notify,
    dvpp_hdc_sessoin_data_in_notify,
};

// ---------------------------------------------------------------- device
static int dvpp_hdc_open(struct inode *inode, struct file *file)
{
    (void)inode;
    (void)file;
    s32 pid = current->tgid;
    hdc_info("dvpp_hdc_open: <%d,%s>", pid, current->comm);
    mutex_lock(&g_hdc_mutex);
    struct dvpp_hdc_context *ctx = dvpp_hdc_find(pid);
    if (ctx) {
        ctx->open_count++;
        mutex_unlock(&g_hdc_mutex);
        hdc_warn("dvpp agent add duplicated pid = %d", pid);
        return 0;
    }
    ctx = (struct dvpp_hdc_context *)kzalloc(sizeof(*ctx), GFP_KERNEL);
    if (!ctx) {
        mutex_unlock(&g_hdc_mutex);
        hdc_err("kzalloc fail, size = %lu", (unsigned long)sizeof(struct dvpp_hdc_context));
        return -ENOMEM;
    }
    ctx->pid = pid;
    ctx->open_count = 1;
    hlist_add_head_rcu(&ctx->hash, dvpp_hdc_bucket(pid));
    list_add_rcu(&ctx->all, &g_all_contexts);
    mutex_unlock(&g_hdc_mutex);
    return 0;
}

static int dvpp_hdc_release(struct inode *inode, struct file *file)
{
    (void)inode;
    (void)file;
    s32 pid = current->tgid;
    hdc_info("dvpp_hdc_close: <%d,%s>", pid, current->comm);
    mutex_lock(&g_hdc_mutex);
    struct dvpp_hdc_context *ctx = dvpp_hdc_find(pid);
    if (!ctx) {
        mutex_unlock(&g_hdc_mutex);
        hdc_warn("pid not exist, pid = %d", pid);
        return 0;
    }
    if (--ctx->open_count == 0) {
        hdc_info("hdc agent del pid, pid = %d, connect = %llu, datain = %llu, invalid_data_in = %llu, close = %llu, "
                 "submit_err = %llu",
                 pid, (unsigned long long)__atomic_load_n(&ctx->counts[DVPP_HDC_CONNECT], __ATOMIC_RELAXED),
                 (unsigned long long)__atomic_load_n(&ctx->counts[DVPP_HDC_DATA_IN], __ATOMIC_RELAXED),
                 (unsigned long long)__atomic_load_n(&ctx->counts[DVPP_HDC_INVALID_DATA_IN], __ATOMIC_RELAXED),
                 (unsigned long long)__atomic_load_n(&ctx->counts[DVPP_HDC_CLOSE], __ATOMIC_RELAXED),
                 (unsigned long long)__atomic_load_n(&ctx->counts[DVPP_HDC_SUBMIT_ERR], __ATOMIC_RELAXED));
        hlist_del_rcu(&ctx->hash);
        list_del_rcu(&ctx->all);
        kfree_rcu(ctx, rcu);
    }
    mutex_unlock(&g_hdc_mutex);
    return 0;
}

static const struct file_operations g_dvpp_hdc_fops = {
    .owner = THIS_MODULE,
    .open = dvpp_hdc_open,
    .release = dvpp_hdc_release,
};

// ---------------------------------------------------------------- proc
static int dvpp_hdc_proc_show(struct seq_file *m, void *v)
{
    (void)v;
    seq_printf(m, "DVPP_HDC_NOTIFY: %lld(%lld)\n", (long long)atomic64_read(&g_total_notifies),
               (long long)atomic64_read(&g_missed_notifies));
    seq_printf(m, "%-10s %-15s %-15s %-15s %-15s %-15s\n", "PID", "Connect", "DataIn", "InvalidDataIn", "Close",
               "SubmitErr");
    rcu_read_lock();
    struct dvpp_hdc_context *ctx;
    list_for_each_entry_rcu(ctx, &g_all_contexts, all) {
        u64 c[DVPP_HDC_NOTIFY_TYPES];
        for (int i = 0; i < DVPP_HDC_NOTIFY_TYPES; i++)
            c[i] = __atomic_load_n(&ctx->counts[i], __ATOMIC_RELAXED);
        seq_printf(m, "%-10d %-15llu %-15llu %-15llu %-15llu %-15llu\n", ctx->pid, (unsigned long long)c[0],
                   (unsigned long long)c[1], (unsigned long long)c[2], (unsigned long long)c[3],
                   (unsigned long long)c[4]);
    }
    rcu_read_unlock();
    return 0;
}
static int dvpp_hdc_proc_open(struct inode *inode, struct file *file)
{
    (void)inode;
    return single_open(file, dvpp_hdc_proc_show, NULL);
}
static const struct proc_ops g_dvpp_hdc_proc_ops = {
    .proc_open = dvpp_hdc_proc_open,
    .proc_read = seq_read,
    .proc_lseek = seq_lseek,
    .proc_release = single_release,
};

// ---------------------------------------------------------------- load and unload
static int dvpp_hdc_device_init(void)
{
    int ret = alloc_chrdev_region(&g_hdc_devt, 0, 1, "dvpp_hdc");
    if (ret) {
        hdc_err("alloc_chrdev_region fail, ret = %d", ret);
        return ret;
    }
    g_hdc_class = class_create(THIS_MODULE, "dvpp_hdc");
    if (IS_ERR_OR_NULL(g_hdc_class)) {
        ret = g_hdc_class ? (int)PTR_ERR(g_hdc_class) : -ENOMEM;
        hdc_err("class_create fail, ret = %d", ret);
        goto unregister_region;
    }
    cdev_init(&g_hdc_cdev, &g_dvpp_hdc_fops);
    g_hdc_cdev.owner = THIS_MODULE;
    ret = cdev_add(&g_hdc_cdev, g_hdc_devt, 1);
    if (ret) {
        hdc_err("cdev_add fail, ret = %d", ret);
        goto destroy_class;
    }
    {
        struct device *dev = device_create(g_hdc_class, NULL, g_hdc_devt, NULL, "dvpp_hdc");
        if (IS_ERR_OR_NULL(dev)) {
            ret = dev ? (int)PTR_ERR(dev) : -ENOMEM;
            hdc_err("device_create fail, ret = %d", ret);
            goto del_cdev;
        }
    }
    hdc_info("dvpp hdc device init, major:%d  minor:%d", MAJOR(g_hdc_devt), MINOR(g_hdc_devt));
    return 0;
del_cdev:
    cdev_del(&g_hdc_cdev);
destroy_class:
    class_destroy(g_hdc_class);
unregister_region:
    unregister_chrdev_region(g_hdc_devt, 1);
    return ret;
}

static void dvpp_hdc_device_exit(void)
{
    device_destroy(g_hdc_class, g_hdc_devt);
    cdev_del(&g_hdc_cdev);
    class_destroy(g_hdc_class);
    unregister_chrdev_region(g_hdc_devt, 1);
}

static int __init dvpp_hdc_agent_init(void)
{
    for (int i = 0; i < DVPP_HDC_HASH_SIZE; i++)
        INIT_HLIST_HEAD(&g_dvpp_pids[i]);
    int ret = dvpp_hdc_device_init();
    if (ret)
        return ret;
    g_hdc_proc = proc_create_data("dvpp_hdc", 0444, NULL, &g_dvpp_hdc_proc_ops, NULL);
    if (!g_hdc_proc) {
        hdc_err("proc_craete_data fail");
        dvpp_hdc_device_exit();
        return -1;
    }
    // Without the notifiers the agent would never see a session: refuse to
    // load rather than run deaf.
    ret = hdcdrv_session_notify_register(DVPP_HDC_SERVICE_TYPE, &g_dvpp_hdc_notify);
    if (ret) {
        hdc_err("hdcdrv_session_notify_register fail, ret = %d", ret);
        proc_remove(g_hdc_proc);
        dvpp_hdc_device_exit();
        return ret;
    }
    hdc_info("abrevol module init");
    return 0;
}

static void __exit dvpp_hdc_agent_exit(void)
{
    hdcdrv_session_notify_unregister(DVPP_HDC_SERVICE_TYPE);
    proc_remove(g_hdc_proc);
    dvpp_hdc_device_exit();
    rcu_barrier();
    hdc_info("abrevol module exit");
}

module_init(dvpp_hdc_agent_init);
module_exit(dvpp_hdc_agent_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("host-device session agent");
