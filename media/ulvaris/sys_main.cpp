// The media system module's entry: the system device whose first open
// starts every registered media module and whose last close stops and
// exits them, its ioctls, the proc entry "sys", the callbacks other media
// modules register, and the export table of module id 2.
#include <linux/module.h>
#include <linux/string.h>

#include <stdarg.h>

#include "sys_internal.h"

struct sys_ctx g_sys_ctx;
u32 g_conf;
osal_spinlock_t g_sys_spin_lock;
// Serialises open and close, and with them the changes of g_sys_ctx.state and the module
// reference. Ioctls take g_sys_ctx.sem instead.
static osal_semaphore_t g_sys_sem;
static osal_spinlock_t g_qos_spin_lock;
static osal_dev_t *g_sys_dev;
static osal_proc_entry_t *g_sys_proc;

// North, east, every coordinate 0/1; nothing changes them.
#define SYS_GPS_INIT {'N', {0}, {{0, 1}, {0, 1}, {0, 1}}, 'E', {0}, {{0, 1}, {0, 1}, {0, 1}}, 0, {0}, {0, 1}}
// Two equal copies: the ioctl copies this one out, while sys_get_gps_info hands out a pointer to
// the other.
static const struct sys_gps_info g_gps_info = SYS_GPS_INIT;
static const struct sys_gps_info g_gps_export = SYS_GPS_INIT;
// These records are exchanged with callers outside the module, so a change of their size stops the
// build here.
static_assert(sizeof(struct sys_gps_info) == 68, "GPS record layout");
static_assert(sizeof(struct qm_csc_conf) == 400, "CSC record layout");
static_assert(sizeof(struct sys_bind_src_query) == 784, "destination query layout");

// ---------------------------------------------------------------- callback slots
// Callbacks other modules register. A call reads its slot under the spin
// lock and counts itself as a user, then calls without the lock (the CSC
// functions sleep, the proc and dump callbacks take mutexes); a
// registration that clears or replaces a slot waits until no call of the
// old function runs, so its module may go away after it.
enum sys_cb_id {
    CB_SET_CSC_VPC,
    CB_SET_CSC_VDEC,
    CB_GET_CSC_VPC,
    CB_GET_CSC_VDEC,
    CB_PROC_SHOW,
    CB_DUMP,
    CB_FAST_BOOT,
    CB_JPEGE_NUM,
    // Has to stay last, since it sizes both the slot and the user arrays.
    CB_COUNT,
};
static osal_spinlock_t g_sys_func_spin_lock;
// Shared by the callback slots, so a waiter can be woken for a slot that isn't its own and must
// test its condition again.
static osal_wait_t g_sys_cb_wait;
static void *g_sys_cb[CB_COUNT];
// Running calls per slot, not per function: a call of a newly stored function counts in the same
// place as one of the function it replaced.
static u32 g_sys_cb_users[CB_COUNT];

// Returns the slot's function and counts the caller as a user in one locked step, so a
// registration can't slip in between the read and the count. An empty slot returns null and counts
// nothing; cb_put belongs only after a non-null result.
static void *cb_get(enum sys_cb_id id)
{
    unsigned long flags;
    osal_spin_lock_irqsave(&g_sys_func_spin_lock, &flags);
    void *fn = g_sys_cb[id];
    if (fn)
        g_sys_cb_users[id]++;
    osal_spin_unlock_irqrestore(&g_sys_func_spin_lock, &flags);
    return fn;
}

// Ends a use begun by cb_get. Calling it without a matching non-null cb_get would wrap the
// unsigned count and leave a later cb_set waiting.
static void cb_put(enum sys_cb_id id)
{
    unsigned long flags;
    osal_spin_lock_irqsave(&g_sys_func_spin_lock, &flags);
    // The zero test is made on the value under the lock, so exactly the last user leaving issues
    // the wakeup.
    bool idle = --g_sys_cb_users[id] == 0;
    osal_spin_unlock_irqrestore(&g_sys_func_spin_lock, &flags);
    if (idle)
        osal_wakeup(&g_sys_cb_wait);
}

struct cb_idle_arg {
    enum sys_cb_id first;
    u32 count;
};
// Wait condition for cb_set: true when none of the slots in the range has a running call. It reads
// the counts atomically because it runs without the spin lock.
static int cb_idle(const void *param)
{
    const struct cb_idle_arg *a = (const struct cb_idle_arg *)param;
    for (u32 i = 0; i < a->count; i++) {
        if (__atomic_load_n(&g_sys_cb_users[a->first + i], __ATOMIC_ACQUIRE) != 0)
            return 0;
    }
    return 1;
}

// Stores `count` adjacent slots from `first`.
static void cb_set(enum sys_cb_id first, void *const *fns, u32 count)
{
    unsigned long flags;
    bool wait = false;
    osal_spin_lock_irqsave(&g_sys_func_spin_lock, &flags);
    for (u32 i = 0; i < count; i++) {
        // Waiting is needed only where a different, non-null function is displaced. Filling an
        // empty slot or storing the same function again returns at once.
        if (g_sys_cb[first + i] && g_sys_cb[first + i] != fns[i])
            wait = true;
        g_sys_cb[first + i] = fns[i];
    }
    osal_spin_unlock_irqrestore(&g_sys_func_spin_lock, &flags);
    if (wait) {
        struct cb_idle_arg a = {first, count};
        // The condition is tested again after each wait, so an early return can't be mistaken for
        // idle. Since this sleeps, cb_set needs a context that may sleep, and a callback must not
        // replace its own slot: its own use would keep the count above zero.
        while (!cb_idle(&a))
            osal_wait_uninterruptible(&g_sys_cb_wait, cb_idle, &a);
    }
}

static void sys_set_vpc_csc_callback(void *set_fn, void *get_fn)
{
    // The set and get functions sit in slots that aren't adjacent, so they are exchanged in two
    // steps, each with its own wait. For a moment the new setter can be in place beside the old
    // getter.
    cb_set(CB_SET_CSC_VPC, &set_fn, 1);
    cb_set(CB_GET_CSC_VPC, &get_fn, 1);
}
static void sys_set_vdec_csc_callback(void *set_fn, void *get_fn)
{
    cb_set(CB_SET_CSC_VDEC, &set_fn, 1);
    cb_set(CB_GET_CSC_VDEC, &get_fn, 1);
}
static void sys_regist_dvpp_proc_show(void *fn) { cb_set(CB_PROC_SHOW, &fn, 1); }
// Clears the slot by storing null. By the time it returns, no call of the old function is running,
// so the module that owns it may unload.
static void sys_unregist_dvpp_proc_show(void)
{
    void *fn = NULL;
    cb_set(CB_PROC_SHOW, &fn, 1);
}
static void sys_regist_dvpp_dump_info(void *fn) { cb_set(CB_DUMP, &fn, 1); }
static void sys_unregist_dvpp_dump_info(void)
{
    void *fn = NULL;
    cb_set(CB_DUMP, &fn, 1);
}
static void sys_regist_dvpp_fast_boot(void *fn) { cb_set(CB_FAST_BOOT, &fn, 1); }
static void sys_unregist_dvpp_fast_boot(void)
{
    void *fn = NULL;
    cb_set(CB_FAST_BOOT, &fn, 1);
}
void sys_set_jpege_num_callback(int (*fn)(void))
{
    void *p = (void *)fn;
    cb_set(CB_JPEGE_NUM, &p, 1);
}

// Asks the registered callback for the total number of engines and shares it evenly over the
// devices, rounding down: 8 engines on 2 devices give 4 each. It answers 0 when no callback is
// registered or the device count is still zero.
u32 jpege_get_ip_num_per_device(void)
{
    int (*fn)(void) = (int (*)(void))cb_get(CB_JPEGE_NUM);
    if (!fn) {
        SYS_LOG(4, "g_dvpp_jpege_get_limted_core_num is null");
        return 0;
    }
    int total = fn();
    // The use ends only after the function has returned; releasing it earlier would let the owner
    // unload in the middle of the call.
    cb_put(CB_JPEGE_NUM);
    u32 devs = g_device_num;
    return devs ? (u32)total / devs : 0;
}
EXPORT_SYMBOL(jpege_get_ip_num_per_device);

static int sys_set_device_num(u32 num)
{
    g_device_num = num;
    return 0;
}

// The cast removes const to suit the untyped export. The record itself is constant, so receivers
// must only read through the pointer.
static void *sys_get_gps_info(void) { return (void *)&g_gps_export; }

// Prints a 120-column line of dashes with the formatted title starting at column 40. A
// four-character title replaces the dashes at offsets 40 to 43 and leaves the rest.
static int sys_print_proc_title(void *seq, const char *fmt, ...)
{
    char title[120];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(title, sizeof(title), fmt, ap);
    va_end(ap);
    // 80 characters are what remains after column 40. vsnprintf returns the length the full text
    // would have had, so a title cut off by the buffer is refused here as well.
    if (n < 0 || n > 80)
        return -1;
    char line[122];
    memset(line, '-', 120);
    line[120] = '\n';
    line[121] = '\0';
    // Copies without the terminator, so the dashes after the title stay and the line still ends at
    // its own newline.
    memcpy(line + 40, title, (size_t)n);
    osal_seq_printf(seq, "\n%s", line);
    return 0;
}

// ---------------------------------------------------------------- stack lifecycle
static void sys_module_ref_put(void)
{
    // The count is tested first so that a put without a matching get can't drive it below zero.
    if (module_refcount(THIS_MODULE) > 0)
        module_put(THIS_MODULE);
}

// Queries the modules up to 10 times, 50 ms apart: true once none is busy.
static bool sys_wait_modules_idle(void)
{
    // Ten queries with nine pauses between them, so a stack that stays busy is given up after
    // about 450 ms of sleeping.
    for (int i = 0; i < 10; i++) {
        if (cmpi_query_modules() == 0)
            return true;
        if (i < 9)
            osal_msleep(50);
    }
    return false;
}

// Exits the idle modules and drops the reference the running stack held.
static void sys_finish_exit(void)
{
    osal_msleep(50);
    cmpi_exit_modules();
    sys_drv_exit();
    // In the EXITED state the configuration ioctls are accepted again and the next open performs a
    // full start.
    g_sys_ctx.state = SYS_STATE_EXITED;
    g_conf = 0;
    // Gives back the reference taken when the open count rose from 0, which kept the module from
    // unloading while the stack ran.
    sys_module_ref_put();
    SYS_LOG(6, "sys exit ok!");
}

// Counts an open and, for the first one, starts the media modules. Later opens return early. A
// failed start takes back both the count and the module reference, so the next open begins again
// as a first one.
static int sys_user_open(void)
{
    if (osal_down(&g_sys_sem) != 0) {
        SYS_LOG(3, "semaphore down fail!");
        return -512;
    }
    // Taken before the count rises, so one reference covers the whole period with open files.
    // After a stop that timed out, the reference of the old stack is still held, and this one
    // comes on top of it.
    if (osal_atomic_read(&g_sys_ctx.open_count) == 0)
        __module_get(THIS_MODULE);
    int cnt = osal_atomic_inc_return(&g_sys_ctx.open_count);
    SYS_LOG(6, "sys inc ref_count:%d", cnt);
    if (cnt > 1) {
        SYS_LOG(4, "sys already inited ref_count:%d", cnt);
        osal_up(&g_sys_sem);
        return 0;
    }
    if (g_sys_ctx.state == SYS_STATE_RUN) {
        SYS_LOG(6, "sys init again!");
        osal_up(&g_sys_sem);
        return 0;
    }
    if (g_sys_ctx.state == SYS_STATE_EXITING) {
        // An earlier stop timed out: query again, and when the modules
        // have become idle finish that exit and start afresh.
        if (!sys_wait_modules_idle()) {
            SYS_LOG(3, "sys is busy!");
            // Undoes just this open. The state stays EXITING and the older reference stays held,
            // so a later open can try again.
            osal_atomic_dec_return(&g_sys_ctx.open_count);
            sys_module_ref_put();
            osal_up(&g_sys_sem);
            return (int)SYS_ERR_BUSY;
        }
        // Drops the old stack's reference; the one taken above now belongs to the stack started
        // below.
        sys_finish_exit();
    }
    sys_time_init();
    if (cmpi_init_modules() != 0) {
        SYS_LOG(3, "init modules failed!");
        osal_atomic_dec_return(&g_sys_ctx.open_count);
        sys_module_ref_put();
        osal_up(&g_sys_sem);
        return (int)SYS_ERR_INIT_FAILED;
    }
    sys_drv_init();
    // Set only once the modules and the driver part are up. A failure before this point leaves the
    // state at EXITED.
    g_sys_ctx.state = SYS_STATE_RUN;
    SYS_LOG(6, "sys init ok!");
    osal_up(&g_sys_sem);
    return 0;
}

// Counts a close and, for the last one, stops the modules, waits for them to become idle and exits
// them. If they stay busy, the exit is left to the next open.
static int sys_user_close(void)
{
    if (osal_down(&g_sys_sem) != 0) {
        SYS_LOG(3, "semaphore down fail!");
        return -512;
    }
    // Without this test, a close with no matching open would take the count below zero.
    if (osal_atomic_read(&g_sys_ctx.open_count) == 0) {
        SYS_LOG(6, "sys already exited");
        osal_up(&g_sys_sem);
        return 0;
    }
    int cnt = osal_atomic_dec_return(&g_sys_ctx.open_count);
    SYS_LOG(6, "sys dec ref_count:%d", cnt);
    if (cnt > 0) {
        SYS_LOG(4, "sys is in use");
        osal_up(&g_sys_sem);
        return 0;
    }
    if (g_sys_ctx.state == SYS_STATE_EXITED) {
        SYS_LOG(6, "sys exit again!");
        sys_module_ref_put();
        osal_up(&g_sys_sem);
        return 0;
    }
    if (g_sys_ctx.state == SYS_STATE_RUN)
        cmpi_stop_modules();
    if (!sys_wait_modules_idle()) {
        // The open count is already 0, but the module reference is kept on purpose: modules that
        // are still busy need this code loaded. sys_finish_exit releases it later.
        g_sys_ctx.state = SYS_STATE_EXITING;
        SYS_LOG(3, "module try to stop time out");
        osal_up(&g_sys_sem);
        return (int)SYS_ERR_BUSY;
    }
    sys_finish_exit();
    osal_up(&g_sys_sem);
    return 0;
}

// Starts the stack if needed, then gives the file its own list head. sys_ioctl passes that list to
// the bind command, so bindings made through a file can be removed when it closes.
static int sys_open(void **private_data)
{
    SYS_LOG(6, "sys_open: tgid:%d pid:%d", osal_get_current_tgid(), osal_get_current_pid());
    if (sys_user_open() != 0)
        return -1;
    struct list_head *head = (struct list_head *)osal_kmalloc(sizeof(*head));
    if (!head) {
        SYS_LOG(3, "cannot malloc memory for sys file private data.");
        (void)sys_user_close();
        // An open must answer an errno: anything else is read as a file.
        return -ENOMEM;
    }
    INIT_LIST_HEAD(head);
    *private_data = head;
    return 0;
}

static int sys_close(void *private_data)
{
    struct list_head *head = (struct list_head *)private_data;
    SYS_LOG(6, "sys_close: tgid:%d pid:%d", osal_get_current_tgid(), osal_get_current_pid());
    if (head) {
        // Bindings go first, while the modules they refer to are still running; the close below
        // may be the last one and exit them. A failure is logged and the close goes on.
        if (sys_destroy_bind_info(head) != 0)
            SYS_LOG(3, "sys_destroy bind info fail");
        osal_kfree(head);
    }
    (void)sys_user_close();
    return 0;
}

// ---------------------------------------------------------------- ioctl handlers
static int sys_set_conf(const u32 *p)
{
    if (!p) {
        SYS_LOG(3, "conf is null!");
        return (int)SYS_ERR_NULL_PTR;
    }
    // The value may change only while the stack is down.
    if (g_sys_ctx.state != SYS_STATE_EXITED) {
        SYS_LOG(3, "system is busy!");
        return (int)SYS_ERR_NOT_PERM;
    }
    // 0 to 1024 pass, 1024 included; a refused value leaves the earlier setting in place.
    if (*p > 1024) {
        SYS_LOG(3, "align[%u] is illegal!", *p);
        return (int)SYS_ERR_ILLEGAL_PARAM;
    }
    g_sys_ctx.conf = *p;
    g_conf = 1;
    return 0;
}

static int sys_get_conf(u32 *p)
{
    if (!p) {
        SYS_LOG(3, "conf is null!");
        return (int)SYS_ERR_NULL_PTR;
    }
    // Refuses until sys_set_conf has run, so the built-in value of 32 is not reported as a chosen
    // one.
    if (!g_conf) {
        SYS_LOG(3, "system is not configurated!");
        return (int)SYS_ERR_NOT_PERM;
    }
    *p = g_sys_ctx.conf;
    return 0;
}

// 262144 bytes, which is why the buffer comes from vmalloc and not from physically contiguous
// memory.
#define SYS_DUMP_BUF_SIZE 0x40000u
static int sys_dump_info(const u32 *arg)
{
    if (!arg) {
        SYS_LOG(3, "SYS_DUMP_INFO arg is Null!");
        return -1;
    }
    void *buf = osal_vmalloc(SYS_DUMP_BUF_SIZE);
    if (!buf) {
        SYS_LOG(3, "vmalloc kernel mem failed.");
        return -1;
    }
    int ret = 0;
    // The buffer is working space for the callback and is freed after the call. With no callback
    // registered, the command succeeds without doing anything.
    int (*fn)(u32, void *, u32) = (int (*)(u32, void *, u32))cb_get(CB_DUMP);
    if (fn) {
        ret = fn(*arg, buf, SYS_DUMP_BUF_SIZE);
        cb_put(CB_DUMP);
    }
    osal_vfree(buf);
    if (ret < 0) {
        SYS_LOG(3, "sys_dump_info failed. ret:%d", ret);
        return -1;
    }
    return 0;
}

// Picks the callback slot from the module id in the record and the direction, then passes the
// record straight through. The callback's own result is returned unchanged; an empty slot answers
// SYS_ERR_NULL_PTR.
static int sys_csc(struct qm_csc_conf *conf, bool set)
{
    if (!conf) {
        SYS_LOG(3, "Error 0x%x: Null point ", SYS_ERR_NULL_PTR);
        return (int)SYS_ERR_NULL_PTR;
    }
    enum sys_cb_id id;
    if (conf->mod_id == QM_ID_VPC) {
        id = set ? CB_SET_CSC_VPC : CB_GET_CSC_VPC;
    } else if (conf->mod_id == QM_ID_VDEC) {
        id = set ? CB_SET_CSC_VDEC : CB_GET_CSC_VDEC;
    } else {
        SYS_LOG(3, "mode only support QM_ID_VPC or QM_ID_VDEC");
        return (int)SYS_ERR_ILLEGAL_PARAM;
    }
    int (*fn)(struct qm_csc_conf *) = (int (*)(struct qm_csc_conf *))cb_get(id);
    if (!fn) {
        switch (id) {
        case CB_SET_CSC_VPC:
            SYS_LOG(3, "g_dvpp_set_csc_param.set_vpc_csc_param is null, pleaset insert vpc.ko");
            break;
        case CB_SET_CSC_VDEC:
            SYS_LOG(3, "g_dvpp_set_csc_param.set_vdec_csc_param is null, pleaset insert istrova.ko");
            break;
        case CB_GET_CSC_VPC:
            SYS_LOG(3, "g_dvpp_get_csc_param.get_vpc_csc_param is null, pleaset insert vpc.ko");
            break;
        default:
            SYS_LOG(3, "g_dvpp_get_csc_param.get_vdec_csc_param is null, pleaset insert istrova.ko");
            break;
        }
        return (int)SYS_ERR_NULL_PTR;
    }
    // Runs without the spin lock but counted as a user, so the function may sleep and its module
    // can't finish unregistering meanwhile.
    int ret = fn(conf);
    cb_put(id);
    return ret;
}

// Completes the start of the modules, provided the registered fast-boot callback answers non-zero.
// A missing callback counts as a no and gives SYS_ERR_NOT_PERM.
static int sys_full_init(void)
{
    int (*fn)(void) = (int (*)(void))cb_get(CB_FAST_BOOT);
    int fast = 0;
    if (fn) {
        fast = fn();
        cb_put(CB_FAST_BOOT);
    }
    if (!fast)
        return (int)SYS_ERR_NOT_PERM;
    int ret = cmpi_full_init_modules();
    if (ret != 0) {
        SYS_LOG(3, "cmpi_full_init_modules failed. ret:%d", ret);
        return (int)SYS_ERR_INIT_FAILED;
    }
    return 0;
}

// Dispatches one command. sys_ioctl calls it with the context semaphore held and user_ref raised,
// so handlers here must not take that semaphore again.
static long sys_ioctl_cmd(unsigned int cmd, void *arg, struct list_head *files)
{
    switch (cmd) {
    // Accepted for callers that send them, but nothing is read or changed; the GPS record is
    // constant.
    case SYS_IOC_NOP:
    case SYS_IOC_GET_CUSTOM_CODE:
    case SYS_IOC_SET_GPS:
        return 0;
    case SYS_IOC_SET_CONF:
        return sys_set_conf((const u32 *)arg);
    case SYS_IOC_GET_CONF:
        return sys_get_conf((u32 *)arg);
    case SYS_IOC_SYNC_PTS:
    case SYS_IOC_SYNC_PTS_KEEP:
        // Both commands share the call and differ in its last argument: 1 for SYS_IOC_SYNC_PTS, 0
        // for the KEEP form.
        sys_sync_time_stamp(*(const u64 *)arg, cmd == SYS_IOC_SYNC_PTS);
        return 0;
    case SYS_IOC_GET_PTS:
        *(u64 *)arg = sys_get_time_stamp();
        return 0;
    case SYS_IOC_DUMP:
        return sys_dump_info((const u32 *)arg);
    case SYS_IOC_BIND: {
        const struct sys_bind_pair *p = (const struct sys_bind_pair *)arg;
        // The result is a u32. Going through int first keeps an error code with its top bit set
        // negative: 0x80000005 becomes -2147483643, where a direct conversion to a 64-bit long
        // would give a large positive number.
        return p ? (long)(int)sys_bind_chn(&p->src, &p->dest, files) : -1;
    }
    case SYS_IOC_UNBIND: {
        const struct sys_bind_pair *p = (const struct sys_bind_pair *)arg;
        return p ? (long)(int)sys_unbind(&p->src, &p->dest) : -1;
    }
    case SYS_IOC_GET_BIND_BY_DEST: {
        struct sys_bind_pair *p = (struct sys_bind_pair *)arg;
        return (long)(int)sys_get_bind_by_dest(&p->dest, &p->src, 0);
    }
    case SYS_IOC_GET_BIND_BY_SRC: {
        struct sys_bind_src_query *q = (struct sys_bind_src_query *)arg;
        return (long)(int)sys_get_bind_by_src(&q->src, &q->dests);
    }
    case SYS_IOC_GET_ZERO:
        *(u64 *)arg = 0;
        return 0;
    case SYS_IOC_REFUSED_19:
    case SYS_IOC_REFUSED_20:
    case SYS_IOC_REFUSED_21:
        return -1;
    case SYS_IOC_SET_TIME_ZONE: {
        s32 z = *(const s32 *)arg;
        // One day either way, both ends included: 28800 (eight hours) passes and 86401 is refused.
        if (z < -86400 || z > 86400) {
            FUNC_LOG(3, "time_zone param err, should be in [-%d, %d] seconds!", 86400, 86400);
            return (long)(int)SYS_ERR_ILLEGAL_PARAM;
        }
        sys_update_zone(z);
        return 0;
    }
    case SYS_IOC_GET_TIME_ZONE:
        return sys_get_time_zone((s32 *)arg);
    case SYS_IOC_GET_GPS:
        memcpy(arg, &g_gps_info, sizeof(g_gps_info));
        return 0;
    case SYS_IOC_WRAP_BUF_LINE:
        return (long)(int)sys_drv_get_vpss_venc_wrap_buffer_line(arg);
    case SYS_IOC_SET_RAW_COMPRESS:
        // Like the configuration, this setting may change only while the stack is down.
        if (g_sys_ctx.state != SYS_STATE_EXITED) {
            FUNC_LOG(3, "system is busy!");
            return (long)(int)SYS_ERR_NOT_PERM;
        }
        return sys_drv_set_raw_frame_compress((const struct sys_raw_frame_compress *)arg);
    case SYS_IOC_GET_RAW_COMPRESS:
        return sys_drv_get_raw_frame_compress((struct sys_raw_frame_compress *)arg);
    case SYS_IOC_SET_CSC:
        return sys_csc((struct qm_csc_conf *)arg, true);
    case SYS_IOC_GET_CSC:
        return sys_csc((struct qm_csc_conf *)arg, false);
    case SYS_IOC_FULL_INIT:
        return sys_full_init();
    case SYS_IOC_GET_CHIP_TYPE:
        return sys_get_chip_type((u32 *)arg);
    default:
        SYS_LOG(3, "ioctl cmd %x is not supported!", cmd);
        return -1;
    }
}

// Runs a command for an open file, one at a time across all files. The private data must be the
// list that sys_open stored; without it the call is refused.
static long sys_ioctl(unsigned int cmd, unsigned long arg, void *private_data)
{
    struct list_head *files = (struct list_head *)private_data;
    if (!files)
        return -1;
    if (osal_down_interruptible(&g_sys_ctx.sem) != 0)
        return -512;
    // Answered before user_ref is raised, so this command doesn't make the module look busy. It
    // still waits its turn for the semaphore.
    if (cmd == SYS_IOC_NOP_UNCOUNTED) {
        osal_up(&g_sys_ctx.sem);
        return 0;
    }
    // Raised for the length of the command so that sys_query_state answers busy. The decrement
    // comes before the semaphore is released.
    osal_atomic_inc_return(&g_sys_ctx.user_ref);
    long ret = sys_ioctl_cmd(cmd, (void *)arg, files);
    osal_atomic_dec_return(&g_sys_ctx.user_ref);
    osal_up(&g_sys_ctx.sem);
    return ret;
}

// A 32-bit caller's record of nr 21 carries a 32-bit pointer at byte 16:
// widened to 64 bits before the common handler sees it.
static long sys_compat_ioctl(unsigned int cmd, unsigned long arg, void *private_data)
{
    if (cmd == SYS_IOC_REFUSED_21 && arg) {
        u8 *rec = (u8 *)arg;
        u32 p32;
        memcpy(&p32, rec + 16, sizeof(p32));
        // The assignment fills the upper half with zeros, and the copy back covers bytes 16 to 23.
        // A pointer of 0x12345678 becomes 0x0000000012345678. memcpy is used because the record's
        // alignment isn't assured.
        u64 p64 = p32;
        memcpy(rec + 16, &p64, sizeof(p64));
    }
    return sys_ioctl(cmd, arg, private_data);
}

// Freezing and restoring need no work for this device, so both callbacks report success.
static int sys_pm_ok(osal_dev_t *dev)
{
    (void)dev;
    return 0;
}

static osal_fileops_t g_sys_fops = {
    .open = sys_open,
    .release = sys_close,
    .unlocked_ioctl = sys_ioctl,
    .compat_ioctl = sys_compat_ioctl,
};
static osal_pmops_t g_sys_pmops = {
    .pm_freeze = sys_pm_ok,
    .pm_restore = sys_pm_ok,
};

// ---------------------------------------------------------------- proc
static const char *sys_state_name(u32 state)
{
    switch (state) {
    case SYS_STATE_RUN:
        return "run";
    case SYS_STATE_EXITING:
        return "exiting";
    default:
        return "exited";
    }
}

// Prints the version and, if registered, another module's own section in whatever state the stack
// is. The status and memory-zone tables follow only while it runs.
static int sys_proc_show(osal_proc_entry_t *entry)
{
    void *s = entry->seqfile;
    osal_seq_printf(s, "\n[SYS] Version: [QmDVPP]\n\n");
    void (*show)(void *) = (void (*)(void *))cb_get(CB_PROC_SHOW);
    if (show) {
        osal_seq_printf(s, "\n-----PG core map %llx ------------------------------------------\n",
                        (unsigned long long)g_core_map);
        show(s);
        cb_put(CB_PROC_SHOW);
    }
    osal_seq_printf(s, "\n");
    if (g_sys_ctx.state != SYS_STATE_RUN)
        return 0;
    osal_seq_printf(s, "-----MODULE STATUS--------------------------------------------------------------\n");
    osal_seq_printf(s, "  Status\n");
    osal_seq_printf(s, "%8s\n", sys_state_name(g_sys_ctx.state));
    osal_seq_printf(s, "\n-----MEM TABLE------------------------------------------------------------------\n");
    osal_seq_printf(s, "%8s%16s%8s%8s%16s\n", "Mod", "ModName", "Dev", "Chn", "MmzName");
    for (u32 m = 0; m < SYS_MEM_MOD_NUM; m++) {
        const struct sys_mem_ctx *c = sys_mem_get_ctx(m);
        // Module ids without a context or a name table are passed over.
        if (!c || !c->mmz_tbl)
            continue;
        for (u32 d = 0; d < c->dev_cnt; d++) {
            for (u32 ch = 0; ch < c->chn_cnt; ch++) {
                // Rows are devices and columns are channels: with 4 channels per device, device 2
                // channel 1 is entry 9. Entries without a name are left out of the listing.
                const char *z = c->mmz_tbl[d * c->chn_cnt + ch];
                if (!z)
                    continue;
                const char *n = cmpi_get_module_name(m);
                // The module name may be null, and an empty string stands in for it because the
                // format expects a valid string.
                osal_seq_printf(s, "%8d%16s%8d%8d%16s\n", (int)m, n ? n : "", (int)d, (int)ch, z);
            }
        }
    }
    return 0;
}

// ---------------------------------------------------------------- registration record
static int sys_mod_init(void *arg)
{
    (void)arg;
    return 0;
}
static void sys_mod_exit(void) { SYS_LOG(7, "sys mod exit ok!"); }
static void sys_query_state(int *state)
{
    *state = osal_atomic_read(&g_sys_ctx.user_ref) != 0 ? QM_MOD_STATE_BUSY : QM_MOD_STATE_IDLE;
}
static void sys_notify(int event) { (void)event; }
static int sys_get_ver_magic(void) { return SYS_VER_MAGIC; }

// The export table, filled from its slot list at load (empty slots null).
struct sys_slot {
    // Position in sys_export_funcs. It must be below SYS_EXPORT_SLOTS, since the fill loop stores
    // without checking it.
    u32 index;
    void *fn;
};
#define SLOT(n, fn) {n, (void *)(fn)}
// The functions are stored as untyped pointers, so the compiler can't check the users of the
// table. Changing a signature here means changing the type through which each user calls it. If
// two entries had the same index, the later one would win.
static const struct sys_slot g_sys_slots[] = {
    SLOT(SYS_GET_TIME_STAMP, sys_get_time_stamp),
    SLOT(SYS_GET_LOCAL_CUR_PTS, sys_get_local_cur_pts),
    SLOT(SYS_SYNC_TIME_STAMP, sys_sync_time_stamp),
    SLOT(SYS_DRV_GET_CHIP_VERSION, sys_drv_get_chip_version),
    SLOT(SYS_DRV_GET_STRIDE, sys_drv_get_stride),
    SLOT(SYS_DRV_DRV_IOCTRL, sys_drv_drv_ioctrl),
    SLOT(SYS_BIND_REGISTER_SENDER, sys_bind_register_sender),
    SLOT(SYS_BIND_UNREGISTER_SENDER, sys_bind_unregister_sender),
    SLOT(SYS_BIND_REGISTER_RECEIVER, sys_bind_register_receiver),
    SLOT(SYS_BIND_UNREGISTER_RECEIVER, sys_bind_unregister_receiver),
    SLOT(SYS_BIND_SEND_DATA, sys_bind_send_data),
    SLOT(SYS_BIND_RESET_DATA, sys_bind_reset_data),
    SLOT(SYS_GET_BIND_BY_SRC_WITH_LOCK, sys_get_bind_by_src_with_lock),
    SLOT(SYS_GET_BIND_NUM_BY_SRC, sys_get_bind_num_by_src),
    SLOT(SYS_GET_BIND_BY_DEST_INNER, sys_get_bind_by_dest_inner),
    SLOT(SYS_GET_MMZ_NAME, sys_get_mmz_name),
    SLOT(SYS_GET_MEM_DDR_NAME, sys_get_mem_ddr_name),
    SLOT(SYS_GET_SCHED_CLOCK, sys_get_sched_clock),
    SLOT(SYS_GET_TIME_ZONE, sys_get_time_zone),
    SLOT(SYS_GET_NOW_STRING, sys_get_now_string),
    SLOT(SYS_GET_GPS_INFO, sys_get_gps_info),
    SLOT(SYS_DRV_GET_CMP_CFG, sys_drv_get_cmp_cfg),
    SLOT(SYS_DRV_GET_VB_CFG, sys_drv_get_vb_cfg),
    SLOT(SYS_DRV_GET_VDEC_BUFFER_CFG, sys_drv_get_vdec_buffer_cfg),
    SLOT(SYS_DRV_GET_CMP_BAYER_CFG, sys_drv_get_cmp_bayer_cfg),
    SLOT(SYS_DRV_GET_CMP_3DNR_CFG, sys_drv_get_cmp_3dnr_cfg),
    SLOT(SYS_DRV_GET_DCMP_MUV1_CFG, sys_drv_get_dcmp_muv1_cfg),
    SLOT(SYS_DRV_GET_CMP_TDE_CFG, sys_drv_get_cmp_tde_cfg),
    SLOT(SYS_DRV_GET_CMP_SEG_CFG, sys_drv_get_cmp_seg_cfg),
    SLOT(SYS_DRV_GET_PLATFORM_TYPE, sys_drv_get_platform_type),
    SLOT(SYS_DRV_GET_CHIP_TYPE, sys_drv_get_chip_type),
    SLOT(SYS_GET_IP_NUM_PER_DEVICE, sys_get_ip_num_per_device),
    SLOT(SYS_GET_IP_NUM, sys_get_ip_num),
    SLOT(SYS_SET_VDEC_CSC_CALLBACK, sys_set_vdec_csc_callback),
    SLOT(SYS_SET_VPC_CSC_CALLBACK, sys_set_vpc_csc_callback),
    SLOT(SYS_GET_CPU_INFO, sys_get_cpu_info),
    SLOT(SYS_GET_CPU_MASK, sys_get_cpu_mask),
    SLOT(SYS_GET_VF_OR_VFG_AICPU_BITMAP, sys_get_vf_or_vfg_aicpu_bitmap),
    SLOT(SYS_GET_VF_OR_VFG_MASK, sys_get_vf_or_vfg_mask),
    SLOT(SYS_SET_VF_AND_VFG_AICPU_BITMAP, sys_set_vf_and_vfg_aicpu_bitmap),
    SLOT(SYS_GET_IRQ_AICPU_ID_BY_INDEX, sys_get_irq_aicpu_id_by_index),
    SLOT(SYS_SET_AICPU_BIND_INDEX, sys_set_aicpu_bind_index),
    SLOT(SYS_GET_CPU_ID_BY_INDEX, sys_get_cpu_id_by_index),
    SLOT(SYS_BIND_IRQ_TO_CPU, sys_bind_irq_to_cpu),
    SLOT(SYS_BIND_IRQ_TO_CPU_MASK, sys_bind_irq_to_cpu_mask),
    SLOT(SYS_UNBIND_IRQ_TO_CPU, sys_unbind_irq_to_cpu),
    SLOT(SYS_BOOTDOT_INIT_BLOCK, sys_bootdot_init_block),
    SLOT(SYS_BOOTDOT_SET_BLOCK_STATUS, sys_bootdot_set_block_status),
    SLOT(SYS_GET_CORE_USABLE_INFO, sys_get_core_usable_info),
    SLOT(SYS_PRINT_PROC_TITLE, sys_print_proc_title),
    SLOT(SYS_GET_SCALE_COEF, sys_get_scale_coef),
    SLOT(SYS_GET_SCALE_COEF_KVA, sys_get_scale_coef_kva),
    SLOT(SYS_SET_DEVICE_NUM, sys_set_device_num),
    SLOT(SYS_GET_DIE_NUM_PER_DEVICE, sys_get_die_num_per_device),
    SLOT(SYS_GET_AICPU_BITMAP, sys_get_aicpu_bitmap),
    SLOT(SYS_REGIST_DVPP_PROC_SHOW, sys_regist_dvpp_proc_show),
    SLOT(SYS_UNREGIST_DVPP_PROC_SHOW, sys_unregist_dvpp_proc_show),
    SLOT(SYS_REGIST_DVPP_DUMP_INFO, sys_regist_dvpp_dump_info),
    SLOT(SYS_UNREGIST_DVPP_DUMP_INFO, sys_unregist_dvpp_dump_info),
    SLOT(SYS_SET_JPEGE_NUM_CALLBACK, sys_set_jpege_num_callback),
    SLOT(SYS_REGIST_DVPP_FAST_BOOT, sys_regist_dvpp_fast_boot),
    SLOT(SYS_UNREGIST_DVPP_FAST_BOOT, sys_unregist_dvpp_fast_boot),
};
#undef SLOT
static void *sys_export_funcs[SYS_EXPORT_SLOTS];

// Has to run before cmpi_register_module, which publishes the table through s_module; otherwise a
// user could find empty slots.
static void sys_export_table_init(void)
{
    memset(sys_export_funcs, 0, sizeof(sys_export_funcs));
    for (const struct sys_slot &s : g_sys_slots)
        sys_export_funcs[s.index] = s.fn;
}

static struct cmpi_module_info s_module = {
    .name = "sys",
    .mod_id = QM_ID_SYS,
    .pfn_init = sys_mod_init,
    .pfn_exit = sys_mod_exit,
    .pfn_query_state = sys_query_state,
    .pfn_notify = sys_notify,
    .pfn_get_ver_magic = sys_get_ver_magic,
    .export_funcs = sys_export_funcs,
};

// ---------------------------------------------------------------- load and unload
static int sys_ctx_init(void)
{
    if (osal_sema_init(&g_sys_ctx.sem, 1) != 0)
        return -1;
    if (osal_atomic_init(&g_sys_ctx.user_ref) != 0)
        goto sem;
    if (osal_atomic_init(&g_sys_ctx.open_count) != 0)
        goto user_ref;
    if (osal_wait_init(&g_sys_cb_wait) != 0)
        goto open_count;
    // The values are set once the primitives exist: no open files, no running ioctl, empty
    // callback slots and the stack EXITED, so the first open performs a start.
    osal_atomic_set(&g_sys_ctx.user_ref, 0);
    osal_atomic_set(&g_sys_ctx.open_count, 0);
    g_sys_ctx.state = SYS_STATE_EXITED;
    g_sys_ctx.conf = 32;
    g_sys_ctx.time_zone = 0;
    g_conf = 0;
    memset(g_sys_cb, 0, sizeof(g_sys_cb));
    memset(g_sys_cb_users, 0, sizeof(g_sys_cb_users));
    return 0;
open_count:
    osal_atomic_destroy(&g_sys_ctx.open_count);
user_ref:
    osal_atomic_destroy(&g_sys_ctx.user_ref);
sem:
    osal_sema_destroy(&g_sys_ctx.sem);
    return -1;
}

static void sys_ctx_exit(void)
{
    osal_wait_destroy(&g_sys_cb_wait);
    osal_atomic_destroy(&g_sys_ctx.open_count);
    osal_atomic_destroy(&g_sys_ctx.user_ref);
    osal_sema_destroy(&g_sys_ctx.sem);
}

// Builds the module step by step: hardware type, locks, context, device, export table, module
// registration, proc entry, memory configuration and bindings. Each failure jumps to the label
// that undoes the steps finished before it. A new step needs its own label at the matching place
// in that chain.
static int sys_do_mod_init(void)
{
    SYS_LOG(6, "sys_do_mod_init enter");
    u64 start = osal_asm_get_clock();
    // The platform and chip types come first because later parts, such as the CPU maps, branch on
    // the chip type.
    if (sys_drv_set_platform_type() != 0) {
        SYS_LOG(3, "SYS plat init failed!");
        goto fail;
    }
    if (sys_drv_set_chip_type() != 0) {
        SYS_LOG(3, "SYS chip init failed!");
        goto fail;
    }
    if (sys_core_usable_init() != 0)
        goto fail;
    if (osal_spin_lock_init(&g_sys_func_spin_lock) != 0) {
        SYS_LOG(3, "SYS lock init failed!");
        goto fail;
    }
    if (osal_spin_lock_init(&g_qos_spin_lock) != 0) {
        SYS_LOG(3, "SYS lock init failed!");
        goto func_lock;
    }
    if (sys_ctx_init() != 0) {
        SYS_LOG(3, "sys ctx init failed!");
        goto qos_lock;
    }
    g_sys_dev = osal_createdev("sys");
    if (!g_sys_dev) {
        SYS_LOG(3, "SYS createdev failed!");
        goto ctx;
    }
    g_sys_dev->minor = SYS_DEV_MINOR;
    g_sys_dev->fops = &g_sys_fops;
    g_sys_dev->osal_pmops = &g_sys_pmops;
    if (osal_registerdevice(g_sys_dev) != 0) {
        SYS_LOG(3, "register system device failed!");
        goto destroy_dev;
    }
    sys_export_table_init();
    if (cmpi_register_module(&s_module) != 0) {
        SYS_LOG(3, "register mod failed!");
        goto deregister_dev;
    }
    g_sys_proc = osal_create_proc_entry("sys", NULL);
    if (!g_sys_proc) {
        SYS_LOG(3, "create proc failed!");
        goto unregister_mod;
    }
    g_sys_proc->read = sys_proc_show;
    if (sys_init_mem_conf() != 0) {
        SYS_LOG(3, "sys_init_mem_conf failed!");
        goto proc;
    }
    if (sys_bind_mod_init() != 0) {
        SYS_LOG(3, "sys_bind_mod_init failed!");
        goto mem_conf;
    }
    if (sys_bind_init() != 0) {
        SYS_LOG(3, "sys_bind_init failed!");
        goto bind_mod;
    }
    if (osal_spin_lock_init(&g_sys_spin_lock) != 0) {
        SYS_LOG(3, "osal_sema_init failed!");
        goto bind;
    }
    if (osal_sema_init(&g_sys_sem, 1) != 0) {
        SYS_LOG(3, "osal_sema_init failed!");
        goto spin;
    }
    // Neither of these two returns a result, so they come after the last step that can fail and
    // need no label.
    sys_core_num_init();
    sys_cpu_maps_reset();
    SYS_LOG(6, "load sys.ko suscess!cost time %lluns", (unsigned long long)(osal_asm_get_clock() - start));
    return 0;

// The labels fall through in the reverse order of the set-up. If sys_bind_init fails, control
// enters at bind_mod, skips sys_bind_exit and then undoes the bind module, the memory
// configuration, the proc entry and so on down to the first lock. g_sys_sem has no label because
// its creation is the last step that can fail.
spin:
    osal_spin_lock_destroy(&g_sys_spin_lock);
bind:
    sys_bind_exit();
bind_mod:
    sys_bind_mod_exit();
mem_conf:
    sys_exit_mem_conf();
proc:
    osal_remove_proc_entry("sys", NULL);
    g_sys_proc = NULL;
unregister_mod:
    cmpi_unregister_module(QM_ID_SYS);
deregister_dev:
    osal_deregisterdevice(g_sys_dev);
destroy_dev:
    osal_destroydev(g_sys_dev);
    g_sys_dev = NULL;
ctx:
    sys_ctx_exit();
qos_lock:
    osal_spin_lock_destroy(&g_qos_spin_lock);
func_lock:
    osal_spin_lock_destroy(&g_sys_func_spin_lock);
fail:
    SYS_LOG(3, "load sys.ko for QmDvpp...FAILURE!");
    return -1;
}

static void sys_do_mod_exit(void)
{
    sys_drv_scale_coef_exit();
    if (g_sys_ctx.state != SYS_STATE_EXITED) {
        SYS_LOG(3, "sys ctx.state != SYS_STATE_STOPPED!");
        return;
    }
    // Taken down roughly in reverse order of the load: bindings before the memory configuration,
    // the module registration before the device, and the context before the callback lock created
    // ahead of it. Code added to sys_do_mod_init needs its counterpart here as well as in the
    // failure labels.
    osal_spin_lock_destroy(&g_sys_spin_lock);
    osal_sema_destroy(&g_sys_sem);
    sys_bind_exit();
    sys_bind_mod_exit();
    sys_exit_mem_conf();
    osal_remove_proc_entry("sys", NULL);
    g_sys_proc = NULL;
    cmpi_unregister_module(QM_ID_SYS);
    osal_deregisterdevice(g_sys_dev);
    osal_destroydev(g_sys_dev);
    g_sys_dev = NULL;
    sys_ctx_exit();
    osal_spin_lock_destroy(&g_qos_spin_lock);
    osal_spin_lock_destroy(&g_sys_func_spin_lock);
    SYS_LOG(6, "unload sys.ko for QmDvpp...OK!");
}

static int __init ulvaris_init(void) { return sys_do_mod_init(); }
static void __exit ulvaris_exit(void) { sys_do_mod_exit(); }

module_init(ulvaris_init);
module_exit(ulvaris_exit);
MODULE_LICENSE("GPL");
