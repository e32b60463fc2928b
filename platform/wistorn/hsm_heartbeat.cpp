// The security-module heartbeat: every minute the state of the security
// module is asked of its trusted application over a session kept open; a
// failed query or an unhealthy answer writes one exception record into the
// black-box area and reports it to the black box, once per load. The same
// trusted application answers the queries exported to other modules, each
// over a context and session of its own.
#include <linux/cred.h>
#include <linux/errno.h>
#include <linux/fs.h>
#include <linux/io.h>
#include <linux/jiffies.h>
#include <linux/kallsyms.h>
#include <linux/ktime.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/sched.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <linux/timer.h>
#include <linux/workqueue.h>

#include "dulvarn.h"
#include "tee_client.h"
#include "wistorn.h"

#define hb_err(fmt, ...) printk(KERN_ERR "[Heartbeat]:[%d] " fmt "\n", __LINE__, ##__VA_ARGS__)
#define auth_err(fmt, ...) printk(KERN_ERR "[HSM_AUTH]:[%d] " fmt "\n", __LINE__, ##__VA_ARGS__)

#define HSM_CMD_STATE 13084U
#define HSM_CMD_RESET_NOTIFY 0x5000U
#define HSM_CMD_ACCEL_CHECK 0x5001U
#define HSM_CMD_PG_INFO 0x6000U
#define HSM_CMD_ROOTKEY 0x7000U
#define HSM_LOGIN_METHOD 7U
#define HSM_DEV_MAX 1U
#define HSM_FAIL_LOG_EVERY 1000U
#define HSM_TEE_UNBOUND 0xFFFF0007U
#define HSM_PATH_LEN 256U
#define HSM_KERNEL_THREAD "kernel_thread"

static const TEEC_UUID g_tee_uuid = {0x9D420A21U, 0xB440U, 0x473EU, {0xB3, 0x54, 0xAB, 0x93, 0x10, 0xE2, 0xA6, 0xD1}};

struct hsm_heartbeat {
    TEEC_Context ctx;
    TEEC_Session sess;
    struct workqueue_struct *wq;
    struct work_struct work;
    struct timer_list timer;
    void __iomem *bbox;
    u32 state;
    u32 stop;
    u32 fail_count;
    u32 time_flag;
    u32 session_flag;
};
static struct hsm_heartbeat *g_hd;

// The black-box report: exception code and the wall-clock time of the
// report, in the black box's 32-byte report record.
struct hsm_bbox_report {
    u32 reserved0;
    u32 code;
    u64 seconds;
    u64 microseconds;
    u64 reserved1;
};
static_assert(sizeof(struct hsm_bbox_report) == BBOX_REPORT_SIZE, "black-box report record");

// ---------------------------------------------------------------- TEE client

enum { TEE_INIT, TEE_FINALIZE, TEE_OPEN, TEE_CLOSE, TEE_INVOKE, TEE_FN_NUM };
static const char *const g_tee_names[TEE_FN_NUM] = {
    "TEEK_InitializeContext", "TEEK_FinalizeContext", "TEEK_OpenSession", "TEEK_CloseSession", "TEEK_InvokeCommand",
};
// Bound on first use; each binding holds a reference on the TEE client
// module until this module unloads, so the functions cannot go away under
// a caller.
static void *g_tee_fn[TEE_FN_NUM];
static DEFINE_MUTEX(g_tee_bind_lock);

static void *hsm_tee_fn(int which)
{
    mutex_lock(&g_tee_bind_lock);
    void *fn = g_tee_fn[which];
    if (!fn) {
        fn = __symbol_get(g_tee_names[which]);
        if (fn)
            g_tee_fn[which] = fn;
        else
            hb_err("Get symbol %s failed.", g_tee_names[which]);
    }
    mutex_unlock(&g_tee_bind_lock);
    return fn;
}

static void hsm_tee_unbind(void)
{
    mutex_lock(&g_tee_bind_lock);
    for (int i = 0; i < TEE_FN_NUM; i++)
        if (g_tee_fn[i]) {
            __symbol_put(g_tee_names[i]);
            g_tee_fn[i] = NULL;
        }
    mutex_unlock(&g_tee_bind_lock);
}

static TEEC_Result hsm_tee_init(TEEC_Context *ctx)
{
    auto fn = (decltype(&TEEK_InitializeContext))hsm_tee_fn(TEE_INIT);
    return fn ? fn(NULL, ctx) : HSM_TEE_UNBOUND;
}
static void hsm_tee_finalize(TEEC_Context *ctx)
{
    auto fn = (decltype(&TEEK_FinalizeContext))hsm_tee_fn(TEE_FINALIZE);
    if (fn)
        fn(ctx);
}
static TEEC_Result hsm_tee_open(TEEC_Context *ctx, TEEC_Session *sess, TEEC_Operation *op, u32 *origin)
{
    auto fn = (decltype(&TEEK_OpenSession))hsm_tee_fn(TEE_OPEN);
    return fn ? fn(ctx, sess, &g_tee_uuid, HSM_LOGIN_METHOD, NULL, op, origin) : HSM_TEE_UNBOUND;
}
static void hsm_tee_close(TEEC_Session *sess)
{
    auto fn = (decltype(&TEEK_CloseSession))hsm_tee_fn(TEE_CLOSE);
    if (fn)
        fn(sess);
}
static TEEC_Result hsm_tee_invoke(TEEC_Session *sess, u32 cmd, TEEC_Operation *op, u32 *origin)
{
    auto fn = (decltype(&TEEK_InvokeCommand))hsm_tee_fn(TEE_INVOKE);
    return fn ? fn(sess, cmd, op, origin) : HSM_TEE_UNBOUND;
}

// ---------------------------------------------------------------- sessions

// The caller's identity: its executable's path (at most 255 characters),
// then its user id.
struct hsm_identity {
    char path[HSM_PATH_LEN];
    u32 uid;
};

static int hsm_get_identity(struct hsm_identity *id)
{
    memset(id, 0, sizeof(*id));
    struct task_struct *task = current;
    if (!task->mm) {
        memcpy(id->path, HSM_KERNEL_THREAD, sizeof(HSM_KERNEL_THREAD));
    } else {
        struct file *exe = get_task_exe_file(task);
        if (!exe) {
            auth_err("Get current active mm failed.");
            return -1;
        }
        char *buf = (char *)kzalloc(PATH_MAX, GFP_KERNEL);
        if (!buf) {
            fput(exe);
            auth_err("Memory clear failed.");
            return -1;
        }
        char *p = file_path(exe, buf, PATH_MAX);
        fput(exe);
        if (IS_ERR_OR_NULL(p)) {
            kfree(buf);
            auth_err("Get process file name failed.");
            return -1;
        }
        size_t n = strnlen(p, HSM_PATH_LEN - 1);
        memcpy(id->path, p, n);
        kfree(buf);
    }
    auto cred_fn = (decltype(&get_task_cred))__symbol_get("get_task_cred");
    if (!cred_fn) {
        auth_err("Get symbol get_task_cred failed.");
        return 0;  // the path alone still identifies the caller
    }
    const struct cred *cred = cred_fn(task);
    if (cred)
        id->uid = __kuid_val(cred->uid);
    __symbol_put("get_task_cred");
    return 0;
}

static int wistorn_open_session(u32 dev_id, TEEC_Context *ctx, TEEC_Session *sess)
{
    if (dev_id > HSM_DEV_MAX)
        return -EINVAL;
    TEEC_Result r = hsm_tee_init(ctx);
    if (r != TEEC_SUCCESS)
        return (int)r;
    struct hsm_identity *id = (struct hsm_identity *)kzalloc(sizeof(*id), GFP_KERNEL);
    if (!id) {
        hsm_tee_finalize(ctx);
        return -ENOMEM;
    }
    if (hsm_get_identity(id) != 0) {
        kfree(id);
        hsm_tee_finalize(ctx);
        return -1;
    }
    u32 zero = 0;
    TEEC_Operation op;
    memset(&op, 0, sizeof(op));
    op.started = 1;
    op.paramTypes = TEEC_PARAM_TYPES(TEEC_NONE, TEEC_NONE, TEEC_MEMREF_TEMP_INPUT, TEEC_MEMREF_TEMP_INPUT);
    op.params[2].tmpref.buffer = &zero;
    op.params[2].tmpref.size = sizeof(zero);
    op.params[3].tmpref.buffer = id->path;
    op.params[3].tmpref.size = strlen(id->path) + 1;
    u32 origin = 0;
    r = hsm_tee_open(ctx, sess, &op, &origin);
    kfree(id);
    if (r != TEEC_SUCCESS) {
        hsm_tee_finalize(ctx);
        return (int)r;
    }
    return 0;
}

static void wistorn_close_session(TEEC_Context *ctx, TEEC_Session *sess)
{
    hsm_tee_close(sess);
    hsm_tee_finalize(ctx);
}

// ---------------------------------------------------------------- black box

static void hsm_report_exception(u32 code)
{
    struct timespec64 ts;
    ktime_get_real_ts64(&ts);
    u64 sec = (u64)ts.tv_sec;
    u64 usec = (u64)ts.tv_nsec / 1000;
    struct hsm_heartbeat *hd = g_hd;
    if (!hd) {
        hb_err("null hd.");
        return;
    }
    u8 __iomem *area = (u8 __iomem *)hd->bbox;
    int block = -1;
    for (u32 i = 0; i < HSM_BBOX_BLOCKS && block < 0; i++) {
        u16 usable = readw(area + i * HSM_BBOX_DESC_SIZE + HSM_BBOX_DESC_USABLE);
        u16 busy = readw(area + HSM_BBOX_RECORD_BASE + i * HSM_BBOX_RECORD_SIZE + HSM_BBOX_RECORD_BUSY);
        if (usable == 1 && busy == 0)
            block = (int)i;
    }
    if (block < 0) {
        hb_err("cant find exception block.");
        return;
    }
    u8 __iomem *rec = area + HSM_BBOX_RECORD_BASE + (u32)block * HSM_BBOX_RECORD_SIZE;
    writel((u32)sec, rec + 0);
    writel((u32)(sec >> 32), rec + 4);
    writel((u32)usec, rec + 8);
    writel((u32)(usec >> 32), rec + 12);
    writel(code, rec + 16);
    writel(code, rec + 20);
    struct hsm_bbox_report report;
    memset(&report, 0, sizeof(report));
    report.code = code;
    report.seconds = sec;
    report.microseconds = usec;
    int ret = bbox_exception_report(&report);
    if (ret != 0)
        hb_err("Bbox exception report failed, 0x%x.", ret);
}

// ---------------------------------------------------------------- heartbeat

// Logs one failure in a thousand (the count is shared by session and check
// failures).
static bool hsm_fail_due(struct hsm_heartbeat *hd) { return hd->fail_count++ % HSM_FAIL_LOG_EVERY == 0; }

static void hsm_heartbeat_work(struct work_struct *work)
{
    struct hsm_heartbeat *hd = container_of(work, struct hsm_heartbeat, work);
    if (!hd->session_flag) {
        int ret = wistorn_open_session(0, &hd->ctx, &hd->sess);
        if (ret != 0) {
            if (hsm_fail_due(hd))
                hb_err("open session failed, 0x%x.", ret);
            return;
        }
        hd->session_flag = 1;
    }
    TEEC_Operation op;
    memset(&op, 0, sizeof(op));
    op.started = 1;
    op.paramTypes = TEEC_PARAM_TYPES(TEEC_VALUE_OUTPUT, TEEC_VALUE_INPUT, TEEC_VALUE_INPUT, TEEC_VALUE_INPUT);
    if (hd->time_flag) {
        struct timespec64 ts;
        ktime_get_real_ts64(&ts);
        u64 sec = (u64)ts.tv_sec;
        u64 usec = (u64)ts.tv_nsec / 1000;
        op.params[1].value.a = (u32)(sec >> 32);
        op.params[1].value.b = (u32)sec;
        op.params[2].value.a = (u32)(usec >> 32);
        op.params[2].value.b = (u32)usec;
    } else {
        hd->time_flag = 1;  // the first check sends no time
    }
    op.params[3].value.a = 0;
    u32 origin = 0;
    TEEC_Result r = hsm_tee_invoke(&hd->sess, HSM_CMD_STATE, &op, &origin);
    if (r != TEEC_SUCCESS) {
        if (hsm_fail_due(hd))
            hb_err("check state failed, 0x%x, 0x%x.", r, origin);
        if (hd->state == HSM_STATE_NONE)
            hsm_report_exception(HSM_EXC_QUERY_FAILED_FIRST);
        else if (hd->state == HSM_STATE_HEALTHY)
            hsm_report_exception(HSM_EXC_QUERY_FAILED_LATER);
        smp_store_release(&hd->state, HSM_STATE_REPORTED);
        return;
    }
    u32 status = op.params[0].value.a;
    if (status == 0x7F || status == 0xFF) {
        if (hd->state == HSM_STATE_NONE)
            smp_store_release(&hd->state, HSM_STATE_HEALTHY);
        return;
    }
    if (hsm_fail_due(hd))
        hb_err("Hsm exception code 0x%x.", status);
    if (hd->state != HSM_STATE_REPORTED) {
        hsm_report_exception(HSM_EXC_UNHEALTHY);
        smp_store_release(&hd->state, HSM_STATE_REPORTED);
    }
}

static void hsm_heartbeat_timer(struct timer_list *t)
{
    struct hsm_heartbeat *hd = from_timer(hd, t, timer);
    if (smp_load_acquire(&hd->stop))
        return;
    queue_work(system_wq, &hd->work);
    mod_timer(&hd->timer, jiffies + HSM_CHECK_PERIOD_JIFFIES);
}

// ---------------------------------------------------------------- exports

// One command over a context and session of the caller's own, closed again
// before returning. A session that cannot be opened logs open_fail with its
// code and sets *opened to false; otherwise the command's result and
// origin are returned.
static int hsm_call(u32 dev_id, u32 cmd, TEEC_Operation *op, u32 *origin, const char *open_fail, bool *opened)
{
    TEEC_Context ctx;
    TEEC_Session sess;
    memset(&ctx, 0, sizeof(ctx));
    memset(&sess, 0, sizeof(sess));
    *opened = false;
    *origin = 0;
    int ret = wistorn_open_session(dev_id, &ctx, &sess);
    if (ret != 0) {
        printk(KERN_ERR "[Heartbeat]:[%d] %s 0x%x.\n", __LINE__, open_fail, ret);
        return ret;
    }
    *opened = true;
    op->started = 1;
    TEEC_Result r = hsm_tee_invoke(&sess, cmd, op, origin);
    wistorn_close_session(&ctx, &sess);
    return (int)r;
}

static void hsm_op_init(TEEC_Operation *op, u32 types)
{
    memset(op, 0, sizeof(*op));
    op->paramTypes = types;
}

int hsm_get_qmss_status(u32 dev_id, struct hsm_qmss_status *status)
{
    struct hsm_heartbeat *hd = g_hd;
    if (!hd) {
        hb_err("null hd.");
        return -ENOMEM;
    }
    if (!status) {
        hb_err("invalid params.");
        return -EINVAL;
    }
    TEEC_Operation op;
    hsm_op_init(&op, TEEC_PARAM_TYPES(TEEC_VALUE_OUTPUT, TEEC_VALUE_INPUT, TEEC_VALUE_INPUT, TEEC_VALUE_INPUT));
    op.params[3].value.a = dev_id;
    u32 origin;
    bool opened;
    int r = hsm_call(dev_id, HSM_CMD_STATE, &op, &origin, "open session failed,", &opened);
    if (!opened)
        return r;
    status->state = HSM_STATE_REPORTED;
    if (r != 0) {
        hb_err("check hsm state failed, 0x%x, 0x%x.", r, origin);
        status->state = smp_load_acquire(&hd->state) != HSM_STATE_NONE ? HSM_STATE_HEALTHY : HSM_STATE_NONE;
    }
    status->value = r == 0 ? op.params[0].value.a : 0;
    return 0;
}
EXPORT_SYMBOL(hsm_get_qmss_status);

int hsm_notify_reset_action(u32 dev_id)
{
    TEEC_Operation op;
    hsm_op_init(&op, TEEC_PARAM_TYPES(TEEC_VALUE_INPUT, TEEC_NONE, TEEC_NONE, TEEC_NONE));
    op.params[0].value.a = dev_id;
    u32 origin;
    bool opened;
    int r = hsm_call(dev_id, HSM_CMD_RESET_NOTIFY, &op, &origin, "open Session failed,", &opened);
    if (opened && r != 0)
        hb_err("notify hsm reset failed, 0x%x, 0x%x.", r, origin);
    return r;
}
EXPORT_SYMBOL(hsm_notify_reset_action);

int hsm_accelerator_check(u32 dev_id, u32 *out, u32 size)
{
    if (!out || size != sizeof(u32)) {
        hb_err("invalid params, 0x%x.", size);
        return -EINVAL;
    }
    TEEC_Operation op;
    hsm_op_init(&op, TEEC_PARAM_TYPES(TEEC_VALUE_INOUT, TEEC_VALUE_INPUT, TEEC_NONE, TEEC_NONE));
    op.params[0].value.b = sizeof(u32);
    op.params[1].value.a = dev_id;
    u32 origin;
    bool opened;
    int r = hsm_call(dev_id, HSM_CMD_ACCEL_CHECK, &op, &origin, "open session failed,", &opened);
    if (opened && r != 0)
        hb_err("hsm accelerator status get failed, 0x%x, 0x%x.", r, origin);
    else if (opened)
        *out = op.params[0].value.a;
    return r;
}
EXPORT_SYMBOL(hsm_accelerator_check);

// The partial-good map read: `size` bytes into buf.
static int hsm_read_pg(u32 dev_id, u64 req, void *buf, u32 size, const char *fail_msg)
{
    TEEC_Operation op;
    hsm_op_init(&op, TEEC_PARAM_TYPES(TEEC_VALUE_INPUT, TEEC_VALUE_INPUT, TEEC_MEMREF_TEMP_INOUT, TEEC_NONE));
    op.params[0].value.a = dev_id;
    op.params[1].value.a = (u32)req;
    op.params[1].value.b = (u32)(req >> 32);
    op.params[2].tmpref.buffer = buf;
    op.params[2].tmpref.size = size;
    u32 origin;
    bool opened;
    int r = hsm_call(dev_id, HSM_CMD_PG_INFO, &op, &origin, "init and open sess failed,", &opened);
    if (opened && r != 0) {
        hb_err("hsm pg info get failed, 0x%x, 0x%x.", r, origin);
        printk(KERN_ERR "[Heartbeat]:[%d] %s 0x%x.\n", __LINE__, fail_msg, r);
    }
    return r;
}

int sec_read_pg_info(u32 dev_id, u64 req, u64 *core_map)
{
    if (!core_map) {
        hb_err("null arg.");
        return -EINVAL;
    }
    return hsm_read_pg(dev_id, req, core_map, sizeof(*core_map), "hsm pg info get failed,");
}
EXPORT_SYMBOL(sec_read_pg_info);

int sec_read_pg_info_block(u32 dev_id, u64 req, void *buf, u32 size)
{
    if (!buf || size == 0 || size > HSM_PG_BLOCK_MAX) {
        hb_err("invalid params, 0x%x.", size);
        return -EINVAL;
    }
    return hsm_read_pg(dev_id, req, buf, size, "hsm pg info block get failed,");
}
EXPORT_SYMBOL(sec_read_pg_info_block);

int check_rootkey_status(u32 dev_id, u32 value, u32 *out)
{
    if (!out) {
        hb_err("invalid params.");
        return -EINVAL;
    }
    *out = 0;
    TEEC_Operation op;
    hsm_op_init(&op, TEEC_PARAM_TYPES(TEEC_VALUE_INOUT, TEEC_NONE, TEEC_NONE, TEEC_NONE));
    op.params[0].value.a = dev_id;
    op.params[0].value.b = value;
    u32 origin;
    bool opened;
    int r = hsm_call(dev_id, HSM_CMD_ROOTKEY, &op, &origin, "open session failed,", &opened);
    if (opened && r != 0)
        hb_err("hsm rootkey status get failed, 0x%x, 0x%x.", r, origin);
    else if (opened)
        *out = op.params[0].value.a;
    return r;
}
EXPORT_SYMBOL(check_rootkey_status);

// ---------------------------------------------------------------- load

static int __init hsm_heartbeat_init(void)
{
    struct hsm_heartbeat *hd = (struct hsm_heartbeat *)kzalloc(sizeof(*hd), GFP_KERNEL);
    if (!hd) {
        hb_err("malloc hd failed.");
        hb_err("null hd.");
        return -ENOMEM;
    }
    hd->wq = create_singlethread_workqueue("hsm-ca");
    if (!hd->wq) {
        hb_err("workqueue creat failed.");
        kfree(hd);
        return -ENOMEM;
    }
    hd->bbox = ioremap(HSM_BBOX_PHYS, HSM_BBOX_SIZE);
    if (!hd->bbox) {
        hb_err("ioremap bbox ddr failed.");
        destroy_workqueue(hd->wq);
        kfree(hd);
        return -ENOMEM;
    }
    hd->state = HSM_STATE_NONE;
    hd->stop = 0;
    hd->fail_count = 0;
    hd->time_flag = 0;
    hd->session_flag = 0;
    INIT_WORK(&hd->work, hsm_heartbeat_work);
    timer_setup(&hd->timer, hsm_heartbeat_timer, 0);
    g_hd = hd;
    mod_timer(&hd->timer, jiffies + HSM_FIRST_CHECK_JIFFIES);
    return 0;
}

static void __exit hsm_heartbeat_exit(void)
{
    printk(KERN_INFO "[Heartbeat]:[%d] exit\n", __LINE__);
    struct hsm_heartbeat *hd = g_hd;
    if (hd) {
        smp_store_release(&hd->stop, 1U);
        del_timer_sync(&hd->timer);
        cancel_work_sync(&hd->work);
        flush_workqueue(hd->wq);
        destroy_workqueue(hd->wq);
        if (hd->session_flag)
            wistorn_close_session(&hd->ctx, &hd->sess);
        iounmap(hd->bbox);
        g_hd = NULL;
        kfree(hd);
    }
    hsm_tee_unbind();
}

module_init(hsm_heartbeat_init);
module_exit(hsm_heartbeat_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("security-module heartbeat and trusted-application queries");
