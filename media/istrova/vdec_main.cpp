// The decoder module's frame: load and unload, the registry record and the
// module state, the export table for the firmware, the "vdec" device with
// its gate and handlers, the platform driver and the bind source.
#include <linux/device.h>
#include <linux/errno.h>
#include <linux/module.h>
#include <linux/platform_device.h>
#include <linux/pm.h>
#include <linux/slab.h>
#include <linux/string.h>

#include "kaspind_log.h"
#include "ulvaris.h"
#include "vdec_internal.h"
#include "vdec_jpeg.h"
#include "vdec_dfx.h"
#include "vdec_vf.h"

u32 VdecMaxChnNum = VDEC_MAX_CHN_NUM;
module_param(VdecMaxChnNum, uint, 0444);

#ifdef ISTROVA_TEST_SEAM
// Test builds: the load step that fails (0: none).
static unsigned int test_fail_step;
module_param(test_fail_step, uint, 0644);
static bool step_fails(unsigned int step) { return test_fail_step == step; }
#else
static bool step_fails(unsigned int step)
{
    (void)step;
    return false;
}
#endif

struct vdec_chn *g_vdec_chn;
u32 g_vdec_state = VDEC_STATE_UNINIT;
u32 g_vdec_using_vpc = 1;
struct vdec_mod_param g_vdec_mod_param;
osal_semaphore_t g_state_sema[VDEC_MAX_DEV][VDEC_VF_NUM];
u64 g_vdec_mem_use[VDEC_MAX_CHN_NUM];
u8 g_vdec_dfx_info[VDEC_MAX_CHN_NUM][VDEC_DFX_LEN];
u32 g_activate_video_chn_num[VDEC_MAX_DEV * VDEC_VF_NUM];
u32 g_activate_jpegd_chn_num[VDEC_MAX_DEV * VDEC_VF_NUM];
u32 g_vpc_max_width_output = 4096, g_vpc_max_height_output = 4096;

static osal_atomic_t g_vdec_user_ref;
static bool g_user_ref_inited;
static u32 g_vdec_timer_delay = 4, g_viza_wait_time = 1, g_thread_sleep_time = 10;
static osal_timer_t g_vdec_chn_timer;
u32 vdec_viza_wait_time(void) { return g_viza_wait_time; }
static bool g_timer_inited;
static osal_dev_t *g_vdecumapd;
static osal_proc_entry_t *g_vdec_proc_entry;
static struct platform_device *g_vdec_pm_dev;
static bool g_pm_driver_registered;
static bool g_bind_registered;
static bool g_registered;

typedef int (*vdec_exp_cb_t)(void *);
static vdec_exp_cb_t g_vdec_exp_callback[4];
int (*g_stVdecExpSymbol)(vdec_exp_cb_t *cbs);

// Thread record of a (device, VF) worker; the thread bodies are started
// with the decoder's thread Part, the records live from load to unload.
struct vdec_thread_rec {
    osal_task_t *task;
    osal_wait_t wait;
    u32 state;
    u32 event;
    osal_semaphore_t sem;
    u32 dev_id;
    u32 vf_id;
    bool inited;
};
static struct vdec_thread_rec g_vdec_thread[VDEC_MAX_DEV][VDEC_VF_NUM];
static struct vdec_thread_rec g_jpegd_submit_event_thread[VDEC_MAX_DEV][VDEC_VF_NUM];
static struct vdec_thread_rec g_vdec_tandra_thread[VDEC_MAX_DEV][VDEC_VF_NUM];

// ---------------------------------------------------------------- system module
static u32 sys_call_u32(u32 slot, bool *missing)
{
    u32 (*fn)(void) = VDEC_SLOT(QM_ID_SYS, slot, u32 (*)(void));
    *missing = fn == NULL;
    return fn ? fn() : 0;
}

u32 vdec_chip_type(void)
{
    bool missing;
    return sys_call_u32(SYS_DRV_GET_CHIP_TYPE, &missing);
}

u32 vdec_device_num(void) { return g_device_num >= 1 && g_device_num <= VDEC_MAX_DEV ? g_device_num : 1; }

u32 vdec_chn_bound(void)
{
    u32 bound = vdec_device_num() * VDEC_CHN_PER_DEV;
    return bound < VdecMaxChnNum ? bound : VdecMaxChnNum;
}

void vdec_wake_stop_waiters(u32 dev)
{
    if (!g_vdec_chn)
        return;
    u32 first = dev * VDEC_CHN_PER_DEV;
    for (u32 i = first; i < first + VDEC_CHN_PER_DEV && i < vdec_chn_bound(); i++)
        osal_wakeup(&g_vdec_chn[i].wait_stop_working);
}

int vdec_check_chn_index(s32 idx)
{
    if (idx < 0) {
        VDEC_LOG(3, "Error 0x%x: vdec chnl has not been created ", VDEC_ERR_UNEXIST);
        return (int)VDEC_ERR_UNEXIST;
    }
    if ((u32)idx >= vdec_chn_bound()) {
        VDEC_LOG(3, "Error 0x%x: device id %d is out of range[0, %u) ", VDEC_ERR_INVALID_DEVID,
                 idx / (int)VDEC_CHN_PER_DEV, vdec_chn_bound());
        return (int)VDEC_ERR_INVALID_DEVID;
    }
    return 0;
}

struct vdec_chn *vdec_get_chn_ctx(s32 idx)
{
    if (!g_vdec_chn || idx < 0 || (u32)idx >= vdec_chn_bound())
        return NULL;
    return &g_vdec_chn[idx];
}

// ---------------------------------------------------------------- registry callbacks
static void vdec_chn_timer_start(void);

static int vdec_init(void *arg)
{
    (void)arg;
    bool missing;
    u32 plat = sys_call_u32(SYS_DRV_GET_PLATFORM_TYPE, &missing);
    if (!missing && (plat == SYS_PLAT_FPGA || plat == SYS_PLAT_ESL)) {
        g_vdec_timer_delay = 1000;
        g_viza_wait_time = 2000;
        g_thread_sleep_time = 1000;
    }
    if (g_vdec_state == VDEC_STATE_READY) {
        VDEC_LOG(6, "VDEC initialize again!");
        return 0;
    }
    if (g_vdec_state == VDEC_STATE_STOPPING) {
        VDEC_LOG(3, "Error 0x%x: VDEC is busy now!", VDEC_ERR_BUSY);
        return (int)VDEC_ERR_BUSY;
    }
    vdec_drv_set_video_max_width_height();
    struct vdec_mod_param *p = &g_vdec_mod_param;
    p->vb_source = 2;
    p->viza_buf_mode = 0;
    p->parallel_mode = 0;
    p->max_pic_width = vdec_drv_get_video_max_width();
    p->max_pic_height = vdec_drv_get_video_max_height();
    p->max_slice_num = 600;
    p->vdh_msg_num = 1;
    p->vdh_bin_size = 2048;
    p->vdh_ext_mem_level = 1;
    p->max_jpegd_width = 8192;
    p->max_jpegd_height = 8192;
    p->support_progressive = 0;
    p->dynamic_allocate = 0;
    p->cap_strategy = 0;
    u32 chip = vdec_chip_type();
    if (chip == 5 || chip == 6) {
        g_vpc_max_width_output = 8192;
        g_vpc_max_height_output = 8192;
    }
    __atomic_store_n(&g_vdec_state, VDEC_STATE_READY, __ATOMIC_RELEASE);
    vdec_chn_timer_start();
    return 0;
}

static void vdec_exit(void)
{
    if (g_vdec_state != VDEC_STATE_UNINIT)
        __atomic_store_n(&g_vdec_state, VDEC_STATE_UNINIT, __ATOMIC_RELEASE);
}

// Called by the registry at each first open of the system device: the VF-0
// threads of every device onto the device's decoder CPUs (chip types 0, 4,
// 5 and 6 all three, chip types 1 to 3 the tandra thread only, others none).
// The threads of VFs 1 to 8 follow their VF's CPUs instead.
static void vdec_bind(void)
{
    VDEC_LOG(6, "vdec_bind!");
    struct dvpp_device_info *(*info)(void) =
        VDEC_SLOT(QM_ID_DVPP_COMM, DVPP_COMM_GET_DEVICE_INFO, struct dvpp_device_info *(*)(void));
    struct dvpp_device_info *di = info ? info() : NULL;
    if (!di) {
        VDEC_LOG(3, "get dvpp device info error!");
        return;
    }
    u32 chip = vdec_chip_type();
    bool all = chip == 0 || chip == 4 || chip == 5 || chip == 6;
    bool tandra_only = chip >= 1 && chip <= 3;
    if (!all && !tandra_only)
        return;
    for (u32 d = 0; d < vdec_device_num(); d++)
        vdec_vf0_threads_bind(d, tandra_only, (const u8 *)di->vdec_thread_cpumask[d]);
}

static void vdec_query_state(int *state)
{
    if (state)
        *state = g_user_ref_inited && osal_atomic_read(&g_vdec_user_ref) != 0 ? QM_MOD_STATE_BUSY : QM_MOD_STATE_IDLE;
}

static void vdec_notify(int event)
{
    (void)event;
    __atomic_store_n(&g_vdec_state, VDEC_STATE_STOPPING, __ATOMIC_RELEASE);
    vdec_notify_channels();
}

static int vdec_get_ver_magic(void) { return QM_VER_MAGIC; }

static void vdec_module_ref_ctrl(int op)
{
    if (op == 0) {
        __module_get(THIS_MODULE);
    } else if (op == 1) {
        if (module_refcount(THIS_MODULE) > 0)
            module_put(THIS_MODULE);
    } else {
        VDEC_LOG(3, "unsupport operate %d", op);
    }
}

static void *s_extern_funcs[VDEC_EXPORT_SLOTS] = {
    (void *)wake_up_stream,
    (void *)vdec_tran_vfmw_id_to_vdec_id,
    (void *)vdec_tran_vdec_id_to_user_chan_id,
    (void *)vdec_tran_vdec_id_to_user_chan_pid,
    (void *)submit_error_out_buffer_to_busy,
};

static struct cmpi_module_info s_vdec_module = {
    .name = "vdec",
    .mod_id = QM_ID_VDEC,
    .pfn_init = vdec_init,
    .pfn_exit = vdec_exit,
    .pfn_bind = vdec_bind,
    .pfn_query_state = vdec_query_state,
    .pfn_notify = vdec_notify,
    .pfn_get_ver_magic = vdec_get_ver_magic,
    .pfn_module_ref_ctrl = vdec_module_ref_ctrl,
    .export_funcs = s_extern_funcs,
};

int vdec_register_exp_callback(vdec_exp_cb_t *cbs)
{
    if (!cbs)
        return -1;
    for (int i = 0; i < 4; i++)
        g_vdec_exp_callback[i] = cbs[i];
    return 0;
}
EXPORT_SYMBOL(vdec_register_exp_callback);

// Entries 1 to 3 go to the firmware with its init record.
void vdec_get_exp_callbacks(u64 out[3])
{
    for (int i = 0; i < 3; i++)
        out[i] = (u64)(uintptr_t)g_vdec_exp_callback[i + 1];
}

// ---------------------------------------------------------------- ioctl handlers
typedef int (*vdec_ioctl_fn)(void *rec, u32 *priv);

static int vdec_create_chn(void *rec, u32 *priv)
{
    if (!rec)
        return (int)VDEC_ERR_NULL_PTR;
    if (*priv != 0xFFFFFFFFu)
        return (int)VDEC_ERR_EXIST;
    const struct vdec_create_rec *c = (const struct vdec_create_rec *)rec;
    u32 idx = c->chn;
    int r = vdec_create(idx, c);
    if (r == 0)
        *priv = idx;
    return r;
}

static int vdec_destory_chn(void *rec, u32 *priv)
{
    (void)rec;
    int r = vdec_destroy((s32)*priv, false);
    if (r == 0)
        *priv = 0xFFFFFFFFu;
    return r;
}

static int vdec_set_chn_attr(void *rec, u32 *priv)
{
    return vdec_set_attr((s32)*priv, (const struct vdec_chn_attr *)rec);
}
static int vdec_get_chn_attr(void *rec, u32 *priv) { return vdec_get_attr((s32)*priv, (struct vdec_chn_attr *)rec); }

// The channel status comes with the image output; until then a created
// channel answers that it is not supported.
static int vdec_get_chn_state(void *rec, u32 *priv)
{
    int r = vdec_check_chn_index((s32)*priv);
    if (r != 0)
        return r;
    if (!rec)
        return (int)VDEC_ERR_NULL_PTR;
    return vdec_query((s32)*priv, (u8 *)rec);
}

static int vdec_send_chn_stream(void *rec, u32 *priv)
{
    s32 idx = (s32)*priv;
    if (!rec) {
        struct vdec_chn *c = vdec_get_chn_ctx(idx);
        VDEC_LOG(3, "Error 0x%x: pid %d usr chn %d device %d chn %d stream param addr is null!", VDEC_ERR_NULL_PTR,
                 c ? (int)c->pid : -1, c ? (int)c->usr_chn_id : -1, idx / (int)VDEC_CHN_PER_DEV,
                 idx % (int)VDEC_CHN_PER_DEV);
        return (int)VDEC_ERR_NULL_PTR;
    }
    u8 *r = (u8 *)rec;
    struct vdec_out_pic_info out;
    memcpy(&out, r + 48, sizeof(out));
    u8 ctrl[32] = {0};
    memcpy(ctrl + 0, r + 100, 4);
    memcpy(ctrl + 4, r + 96, 4);
    memcpy(ctrl + 8, r + 0, 4);
    memcpy(ctrl + 16, r + 104, 8);
    memcpy(ctrl + 24, r + 112, 4);
    u64 t0 = vdec_now_us();
    int ret = vdec_send_stream(idx, (struct vdec_stream *)(r + 8), &out, ctrl);
    if (ret == 0)
        dvpp_latency_update(QM_ID_VDEC, (u32)idx, 0, vdec_now_us() - t0);
    return ret;
}

static int vdec_start_chn(void *rec, u32 *priv)
{
    (void)rec;
    return vdec_start_recv_stream((s32)*priv, 0);
}
static int vdec_stop_chn(void *rec, u32 *priv)
{
    (void)rec;
    return vdec_stop_recv_stream((s32)*priv, false);
}
static int vdec_reset_chn(void *rec, u32 *priv)
{
    (void)rec;
    return vdec_reset((s32)*priv, 0);
}
static int vdec_set_chn_param(void *rec, u32 *priv)
{
    return vdec_set_param((s32)*priv, (const struct vdec_chn_param *)rec);
}
static int vdec_get_chn_param(void *rec, u32 *priv) { return vdec_get_param((s32)*priv, (struct vdec_chn_param *)rec); }
static int vdec_set_chn_prtcl_param(void *rec, u32 *priv)
{
    return vdec_set_protocol_param((s32)*priv, (const struct vdec_prtcl_param *)rec);
}
static int vdec_get_chn_prtcl_param(void *rec, u32 *priv)
{
    return vdec_get_protocol_param((s32)*priv, (struct vdec_prtcl_param *)rec);
}

static int vdec_get_chn_image(void *rec, u32 *priv)
{
    u8 pi[VDEC_PIC_INFO_LEN] = {0}, fi[40] = {0}, ei[96] = {0};
    if (!rec)
        return (int)VDEC_ERR_ILLEGAL_PARAM;
    const struct vdec_get_image_rec *g = (const struct vdec_get_image_rec *)rec;
    // The picture is copied out while the decoder still holds it: a copy
    // that fails leaves it for the next get.
    struct vdec_image_dest dest = {(void *)(uintptr_t)g->pic_info_addr, (void *)(uintptr_t)g->frame_info_addr,
                                   (void *)(uintptr_t)g->ext_info_addr};
    s32 idx = (s32)*priv;
    int r = vdec_get_image(idx, pi, fi, ei, (s32)g->milli_sec, &dest);
    if (r != 0)
        return r;
    struct vdec_chn *c = vdec_get_chn_ctx(idx);
    u64 pts;
    memcpy(&pts, fi + 8, 8);
    VDEC_LOG(6, "pid %d usr chn %d device %d chn %d get image pts %ld success.", c ? (int)c->pid : -1,
             c ? (int)c->usr_chn_id : -1, idx / (int)VDEC_CHN_PER_DEV, idx % (int)VDEC_CHN_PER_DEV, (long)pts);
    return 0;
}

static int vdec_free_inner_frame(void *rec, u32 *priv)
{
    (void)priv;
    if (!rec) {
        VDEC_LOG(3, "Error 0x%x: ext_info is null, no need to free.", QM_ERR_CODE(QM_ID_VDEC, 0xE));
        return (int)VDEC_ERR_BUF_EMPTY;
    }
    return 0;
}

static int vdec_release_chn_image(void *rec, u32 *priv) { return vdec_release_image((s32)*priv, (const u8 *)rec); }
static int vdec_release_chn_inner_image(void *rec, u32 *priv)
{
    return vdec_release_inner_image((s32)*priv, (const u8 *)rec);
}

static int vdec_set_tandra_param(void *rec, u32 *priv)
{
    return vdec_set_tandra((s32)*priv, (const struct vdec_tandra_param *)rec);
}
static int vdec_set_chn_jpegd_prec_mode(void *rec, u32 *priv)
{
    return vdec_set_jpegd_prec_mode((s32)*priv, (const u32 *)rec);
}
static int vdec_chn_check_mode(void *rec, u32 *priv)
{
    if (!rec || !priv) {
        VDEC_LOG(3, "Error 0x%x: null ptr", VDEC_ERR_NULL_PTR);
        return (int)VDEC_ERR_NULL_PTR;
    }
    return vdec_check_user_chn_mode((s32)*priv, *(const u32 *)rec);
}
static int vdec_set_chn_display_mode(void *rec, u32 *priv)
{
    (void)rec;
    (void)priv;
    return (int)VDEC_ERR_NOT_SUPPORT;
}
static int vdec_get_chn_display_mode(void *rec, u32 *priv)
{
    (void)rec;
    (void)priv;
    return (int)VDEC_ERR_NOT_SUPPORT;
}

struct vdec_case {
    u64 cmd;
    vdec_ioctl_fn fn;
};
static const struct vdec_case g_vdec_case[VDEC_IOC_NUM] = {
    {VDEC_IOC_CREATE_CHN, vdec_create_chn},
    {VDEC_IOC_DESTROY_CHN, vdec_destory_chn},
    {VDEC_IOC_SET_CHN_ATTR, vdec_set_chn_attr},
    {VDEC_IOC_GET_CHN_ATTR, vdec_get_chn_attr},
    {VDEC_IOC_GET_CHN_STATE, vdec_get_chn_state},
    {VDEC_IOC_SEND_STREAM, vdec_send_chn_stream},
    {VDEC_IOC_START_CHN, vdec_start_chn},
    {VDEC_IOC_STOP_CHN, vdec_stop_chn},
    {VDEC_IOC_RESET_CHN, vdec_reset_chn},
    {VDEC_IOC_SET_CHN_PARAM, vdec_set_chn_param},
    {VDEC_IOC_GET_CHN_PARAM, vdec_get_chn_param},
    {VDEC_IOC_SET_PRTCL_PARAM, vdec_set_chn_prtcl_param},
    {VDEC_IOC_GET_PRTCL_PARAM, vdec_get_chn_prtcl_param},
    {VDEC_IOC_GET_IMAGE, vdec_get_chn_image},
    {VDEC_IOC_FREE_INNER_FRAME, vdec_free_inner_frame},
    {VDEC_IOC_RELEASE_IMAGE, vdec_release_chn_image},
    {VDEC_IOC_SET_TANDRA_PARAM, vdec_set_tandra_param},
    {VDEC_IOC_SET_JPEGD_PREC_MODE, vdec_set_chn_jpegd_prec_mode},
    {VDEC_IOC_CHECK_MODE, vdec_chn_check_mode},
    {VDEC_IOC_RELEASE_INNER_IMAGE, vdec_release_chn_inner_image},
    {VDEC_IOC_SET_DISPLAY_MODE, vdec_set_chn_display_mode},
    {VDEC_IOC_GET_DISPLAY_MODE, vdec_get_chn_display_mode},
};

static long vdec_ioctl(unsigned int cmd, unsigned long arg, void *private_data)
{
    if (g_vdec_state != VDEC_STATE_READY)
        return (long)(s32)VDEC_ERR_NOT_READY;
    u32 *priv = (u32 *)private_data;
    if (!priv)
        return (long)(s32)VDEC_ERR_ILLEGAL_PARAM;
    u32 nr = _IOC_NR(cmd);
    if (nr >= VDEC_IOC_NUM) {
        VDEC_LOG(3, "Error IO ctrl cmd 0x%x!", cmd);
        return (long)(s32)VDEC_ERR_ILLEGAL_PARAM;
    }
    osal_atomic_inc_return(&g_vdec_user_ref);
    const struct vdec_case *e = &g_vdec_case[nr];
    long ret;
    if (e->cmd == (u64)cmd && e->fn) {
        // The file's channel index is read and written whole: another
        // thread of the process may be creating or destroying through the
        // same file.
        u32 idx = __atomic_load_n(priv, __ATOMIC_ACQUIRE);
        u32 was = idx;
        ret = (long)(s32)e->fn((void *)arg, &idx);
        if (idx != was)
            __atomic_store_n(priv, idx, __ATOMIC_RELEASE);
    } else {
        VDEC_LOG(3, "Error IO ctrl cmd 0x%x!", cmd);
        ret = -1;
    }
    osal_atomic_dec_return(&g_vdec_user_ref);
    return ret;
}

// A 32-bit caller's addresses: the upper halves of the address fields of
// the send and get-image records are cleared before the gate.
static void widen(u8 *rec, u32 off)
{
    u64 v;
    memcpy(&v, rec + off, 8);
    v &= 0xFFFFFFFFull;
    memcpy(rec + off, &v, 8);
}

static long vdec_compat_ioctl(unsigned int cmd, unsigned long arg, void *private_data)
{
    if (g_vdec_state != VDEC_STATE_READY)
        return (long)(s32)VDEC_ERR_NOT_READY;
    u8 *rec = (u8 *)arg;
    if (rec) {
        if (cmd == VDEC_IOC_SEND_STREAM) {
            widen(rec, 40);
        } else if (cmd == VDEC_IOC_GET_IMAGE) {
            widen(rec, 8);
            widen(rec, 16);
            widen(rec, 24);
        }
    }
    return vdec_ioctl(cmd, arg, private_data);
}

static int vdec_open(void **private_data)
{
    u32 *w = (u32 *)kmalloc(sizeof(u32), GFP_KERNEL);
    if (!w)
        return -ENOMEM;
    *w = 0xFFFFFFFFu;
    *private_data = w;
    return 0;
}

// Releasing the file stops and destroys its channel, whichever process
// releases it.
static int vdec_close(void *private_data)
{
    u32 *w = (u32 *)private_data;
    if (!w)
        return 0;
    s32 idx = (s32)*w;
    if (idx >= 0 && (u32)idx < vdec_chn_bound()) {
        struct vdec_chn *c = vdec_get_chn_ctx(idx);
        VDEC_LOG(6, "pid %d usr chn %d device %d chn %d vdec close.", c ? (int)c->pid : -1,
                 c ? (int)c->usr_chn_id : -1, idx / (int)VDEC_CHN_PER_DEV, idx % (int)VDEC_CHN_PER_DEV);
        (void)vdec_stop_recv_stream(idx, true);
        (void)vdec_destroy(idx, true);
    }
    kfree(w);
    return 0;
}

// The file's channel is readable (input and normal data) while a picture
// waits on busy or the pools wait to be made again (a get image makes
// them); a file without a channel, or with a channel not created, is not.
static unsigned int vdec_poll(osal_poll_t *table, void *private_data)
{
    u32 *w = (u32 *)private_data;
    if (!w || !g_vdec_chn)
        return 0;
    s32 idx = (s32)*w;
    if (idx < 0 || (u32)idx >= VdecMaxChnNum) {
        VDEC_LOG(6, "device %d VDEC poll chn %d is illegal!", (int)((u32)idx / VDEC_CHN_PER_DEV), (int)idx);
        return 0;
    }
    struct vdec_chn *c = &g_vdec_chn[idx];
    if (table)
        osal_poll_wait(table, &c->wait_pic);
    unsigned long flags;
    vdec_image_lock(c, &flags);
    bool created = c->state == VDEC_CHN_STATE_CREATED;
    bool ready = created && (!vdec_buf_is_empty(&c->bufs, VDEC_Q_BUSY) || c->vdec_mem_flag == 1);
    osal_spin_unlock_irqrestore(&c->image_spin_lock, &flags);
    if (!created) {
        VDEC_CHN_LOG(6, c, "VDEC poll chn %d not created!", (int)idx);
        return 0;
    }
    return ready ? 65u : 0u;  // POLLIN | POLLRDNORM
}

static osal_fileops_t vdec_fops = {
    .open = vdec_open,
    .release = vdec_close,
    .unlocked_ioctl = vdec_ioctl,
    .compat_ioctl = vdec_compat_ioctl,
    .poll = vdec_poll,
};

static int vdec_freeze(osal_dev_t *dev)
{
    (void)dev;
    return 0;
}
static int vdec_restore(osal_dev_t *dev)
{
    (void)dev;
    return 0;
}
static osal_pmops_t vdec_drv_ops = {
    .pm_freeze = vdec_freeze,
    .pm_restore = vdec_restore,
};

// ---------------------------------------------------------------- proc
static int vdec_proc_show(osal_proc_entry_t *entry)
{
    if (!try_module_get(THIS_MODULE))
        return 0;
    vdec_proc_head(entry->seqfile);
    if (g_vdec_state == VDEC_STATE_READY && g_vdec_chn) {
        osal_atomic_inc_return(&g_vdec_user_ref);
        vdec_proc_sections(entry->seqfile);
        osal_atomic_dec_return(&g_vdec_user_ref);
    }
    module_put(THIS_MODULE);
    return 0;
}

static int vdec_register_device(void)
{
    if (step_fails(12))
        return -1;
    g_vdecumapd = osal_createdev("vdec");
    if (!g_vdecumapd) {
        VDEC_LOG(3, "VDEC createdev failed!");
        return -1;
    }
    g_vdecumapd->minor = VDEC_DEV_MINOR;
    g_vdecumapd->fops = &vdec_fops;
    g_vdecumapd->osal_pmops = &vdec_drv_ops;
    int r = osal_registerdevice(g_vdecumapd);
    if (r != 0) {
        VDEC_LOG(3, "vdec register failed! ret = %d", r);
        osal_destroydev(g_vdecumapd);
        g_vdecumapd = NULL;
        return -1;
    }
    g_vdec_proc_entry = osal_create_proc_entry("vdec", NULL);
    if (!g_vdec_proc_entry) {
        osal_deregisterdevice(g_vdecumapd);
        osal_destroydev(g_vdecumapd);
        g_vdecumapd = NULL;
        return -1;
    }
    g_vdec_proc_entry->read = vdec_proc_show;
    return 0;
}

static void vdec_unregister_device(void)
{
    if (g_vdec_proc_entry) {
        osal_remove_proc_entry("vdec", NULL);
        g_vdec_proc_entry = NULL;
    }
    if (g_vdecumapd) {
        osal_deregisterdevice(g_vdecumapd);
        osal_destroydev(g_vdecumapd);
        g_vdecumapd = NULL;
    }
}

// ---------------------------------------------------------------- bind source
static int vdec_bind_call_back(u32 dev, u32 chn, struct sys_bind_dest_list *dests)
{
    (void)dev;
    (void)chn;
    (void)dests;
    return 0;
}

static bool chip_is_5_or_6(bool *known)
{
    bool missing;
    u32 chip = sys_call_u32(SYS_DRV_GET_CHIP_TYPE, &missing);
    *known = !missing;
    return !missing && (chip == 5 || chip == 6);
}

static int vdec_register_bind(void)
{
    bool known;
    bool ours = chip_is_5_or_6(&known);
    if (!known || step_fails(11)) {
        QM_LOG(3, QM_ID_SYS, "Sys", "check function ckfn_sys_get_chip_type fail");
        return -1;
    }
    if (!ours)
        return 0;
    int (*reg)(struct sys_bind_sender_info *) =
        VDEC_SLOT(QM_ID_SYS, SYS_BIND_REGISTER_SENDER, int (*)(struct sys_bind_sender_info *));
    if (!reg) {
        VDEC_LOG(3, "ckfn_sys_register_sender failed");
        return -1;
    }
    struct sys_bind_sender_info info = {QM_ID_VDEC, 1, VDEC_CHN_PER_DEV, vdec_bind_call_back};
    if (reg(&info) != 0) {
        VDEC_LOG(3, "vdec register bind failed!");
        return -1;
    }
    g_bind_registered = true;
    VDEC_LOG(6, "vdec register bind success");
    return 0;
}

static void vdec_unregister_bind(void)
{
    if (!g_bind_registered)
        return;
    int (*unreg)(u32) = VDEC_SLOT(QM_ID_SYS, SYS_BIND_UNREGISTER_SENDER, int (*)(u32));
    if (unreg)
        unreg(QM_ID_VDEC);
    g_bind_registered = false;
}

// ---------------------------------------------------------------- platform driver
static int qmdvpp_vdec_suspend(struct device *dev)
{
    (void)dev;
    for (u32 i = 0; g_vdec_chn && i < vdec_chn_bound(); i++) {
        struct vdec_chn *c = &g_vdec_chn[i];
        unsigned long flags;
        vdec_image_lock(c, &flags);
        if (c->state == VDEC_CHN_STATE_CREATED)
            c->suspended = 1;
        osal_spin_unlock_irqrestore(&c->image_spin_lock, &flags);
    }
    return 0;
}

static int qmdvpp_vdec_resume(struct device *dev)
{
    (void)dev;
    for (u32 i = 0; g_vdec_chn && i < vdec_chn_bound(); i++) {
        struct vdec_chn *c = &g_vdec_chn[i];
        unsigned long flags;
        vdec_image_lock(c, &flags);
        c->suspended = 0;
        osal_spin_unlock_irqrestore(&c->image_spin_lock, &flags);
    }
    return 0;
}

static const struct dev_pm_ops qmdvpp_vdec_pm_ops = {
    .suspend = qmdvpp_vdec_suspend,
    .resume = qmdvpp_vdec_resume,
};

static struct platform_driver qmdvpp_vdec_pm_driver = {
    .driver = {.name = "VDEC", .owner = THIS_MODULE, .pm = &qmdvpp_vdec_pm_ops},
};

// The platform driver exists on chip types 5 and 6, and when the chip type
// cannot be read.
static int vdec_platform_dev_register(void)
{
    bool known;
    bool ours = chip_is_5_or_6(&known);
    if (known && !ours)
        return 0;
    if (step_fails(13) || platform_driver_register(&qmdvpp_vdec_pm_driver) != 0) {
        VDEC_LOG(3, "register vdec platform driver fail!");
        return -1;
    }
    g_pm_driver_registered = true;
    g_vdec_pm_dev = platform_device_register_simple("VDEC", -1, NULL, 0);
    if (IS_ERR_OR_NULL(g_vdec_pm_dev)) {
        g_vdec_pm_dev = NULL;
        VDEC_LOG(3, "register vdec device fail!");
        platform_driver_unregister(&qmdvpp_vdec_pm_driver);
        g_pm_driver_registered = false;
        return -1;
    }
    return 0;
}

static void vdec_platform_dev_unregister(void)
{
    if (g_vdec_pm_dev) {
        platform_device_unregister(g_vdec_pm_dev);
        g_vdec_pm_dev = NULL;
    }
    if (g_pm_driver_registered) {
        platform_driver_unregister(&qmdvpp_vdec_pm_driver);
        g_pm_driver_registered = false;
    }
}

// ---------------------------------------------------------------- threads
static int thread_rec_init(struct vdec_thread_rec *t, u32 dev, u32 vf)
{
    memset(t, 0, sizeof(*t));
    if (osal_wait_init(&t->wait) != 0)
        return -1;
    if (osal_sema_init(&t->sem, 1) != 0) {
        osal_wait_destroy(&t->wait);
        return -1;
    }
    t->dev_id = dev;
    t->vf_id = vf;
    t->inited = true;
    return 0;
}

static void thread_rec_teardown(struct vdec_thread_rec *t)
{
    if (!t->inited)
        return;
    t->state = 2;
    osal_wakeup(&t->wait);
    if (t->task) {
        (void)osal_down(&t->sem);
        osal_kthread_destroy(t->task, 1);
        t->task = NULL;
    }
    osal_wait_destroy(&t->wait);
    osal_sema_destroy(&t->sem);
    t->inited = false;
}

static int vdec_threads_create(struct vdec_thread_rec (*recs)[VDEC_VF_NUM])
{
    for (u32 d = 0; d < VDEC_MAX_DEV; d++)
        if (thread_rec_init(&recs[d][0], d, 0) != 0)
            return -1;
    return 0;
}

static void vdec_threads_destroy_all(void)
{
    for (u32 d = 0; d < VDEC_MAX_DEV; d++) {
        vdec_vf0_tandra_thread_stop(d);
        thread_rec_teardown(&g_vdec_tandra_thread[d][0]);
        thread_rec_teardown(&g_jpegd_submit_event_thread[d][0]);
        thread_rec_teardown(&g_vdec_thread[d][0]);
    }
}

int jpegd_check_param(const void *rec)
{
    const struct vdec_thread_rec *t = (const struct vdec_thread_rec *)rec;
    if (!t) {
        VDEC_LOG(3, "param is nullptr!");
        return -1;
    }
    if (t->dev_id >= VDEC_MAX_DEV) {
        VDEC_LOG(3, "device_id = %u, is out of range [0, %u)", t->dev_id, VDEC_MAX_DEV);
        return -1;
    }
    if (t->vf_id >= VDEC_VF_NUM) {
        VDEC_LOG(3, "vf_id = %u, is out of range [0, %u)", t->vf_id, VDEC_VF_NUM);
        return -1;
    }
    return 0;
}

// ---------------------------------------------------------------- channel timer
// The module-wide timer, every g_vdec_timer_delay milliseconds while the
// module is ready: once a second the core usage rates; then a sweep of all
// channels from a first channel that moves on by one each expiry, giving
// back the pictures nobody holds any more and waking each created
// channel's senders. Channels with the decoder's own post-processing
// channels get a submission pass.)
static u32 g_timer_ref;   // handlers running
static u32 g_timer_ticks;
static u32 g_timer_first;

static void vdec_chn_timer_fn(unsigned long data)
{
    (void)data;
    __atomic_add_fetch(&g_timer_ref, 1, __ATOMIC_ACQ_REL);
    u32 ticks = ++g_timer_ticks;
    if (__atomic_load_n(&g_vdec_state, __ATOMIC_ACQUIRE) != VDEC_STATE_READY || !g_vdec_chn) {
        __atomic_sub_fetch(&g_timer_ref, 1, __ATOMIC_ACQ_REL);
        return;
    }
    u32 n = g_vdec_timer_delay ? 1000 / g_vdec_timer_delay : 1;
    if (n == 0)
        n = 1;
    if (ticks % n == 0)
        for (u32 d = 0; d < vdec_device_num(); d++)
            for (u32 v = 0; v < VDEC_VF_NUM; v++) {
                vdec_update_core_rate(d, v);
                jpegd_get_core_rate(d, v);
            }
    u32 max = VdecMaxChnNum;
    for (u32 i = 0; i < max; i++) {
        struct vdec_chn *c = &g_vdec_chn[(i + g_timer_first) % max];
        unsigned long flags;
        vdec_image_lock(c, &flags);
        bool created = c->state == VDEC_CHN_STATE_CREATED;
        if (created)
            vdec_release_vb(c);
        // Post-processing waiting on vgs is retried here (a full queue or
        // no free record left it there); JPEG channels never submit.
        bool submit = created && g_vdec_using_vpc == 0 && c->video_chn;
        // The ticks a channel saw since its create or reset (the listing
        // reads the word unlocked).
        if (created)
            c->stat.proc.timer_cnt++;
        osal_spin_unlock_irqrestore(&c->image_spin_lock, &flags);
        if (created)
            osal_wakeup(&c->wait_stream);
        if (submit)
            vdec_submit_job_to_vgs((u32)(c - g_vdec_chn));
    }
    if (ticks >= n)
        g_timer_ticks = 0;
    g_timer_first = max ? (g_timer_first + 1) % max : 0;
    if (__atomic_load_n(&g_vdec_state, __ATOMIC_ACQUIRE) == VDEC_STATE_READY)
        (void)osal_set_timer_on_cpu(&g_vdec_chn_timer, g_vdec_timer_delay);
    __atomic_sub_fetch(&g_timer_ref, 1, __ATOMIC_ACQ_REL);
}

static void vdec_chn_timer_start(void)
{
    if (g_timer_inited)
        (void)osal_set_timer_on_cpu(&g_vdec_chn_timer, g_vdec_timer_delay);
}

// ---------------------------------------------------------------- load and unload
static void vdec_free_ctx(void)
{
    osal_vfree(g_vdec_chn);
    g_vdec_chn = NULL;
}

static int vdec_module_init(void)
{
    VDEC_LOG(6, "istrova loading");
    if (VdecMaxChnNum == 0 || VdecMaxChnNum > VDEC_MAX_CHN_NUM) {
        VDEC_LOG(3, "Module_param: VdecMaxChnNum(%d) is illegal,should be [1, %d]", (int)VdecMaxChnNum,
                 (int)VDEC_MAX_CHN_NUM);
        VdecMaxChnNum = VDEC_MAX_CHN_NUM;
    }
    u64 total = (u64)VdecMaxChnNum * sizeof(struct vdec_chn);
    g_vdec_chn = step_fails(3) ? NULL : (struct vdec_chn *)osal_vmalloc(total);
    if (!g_vdec_chn) {
        VDEC_LOG(3, "malloc vdec context fail! total_ctx_size %llu.", (unsigned long long)total);
        goto fail;
    }
    memset(g_vdec_chn, 0, total);
    {
        int r = step_fails(4) ? -1 : vdec_all_ctx_init();
        if (r != 0) {
            VDEC_LOG(3, "vdec_all_ctx_init failed! ret = %d", r);
            goto fail_ctx;
        }
    }
    if (vdec_chn_vf_manager_init() != 0)
        goto fail_all_ctx;
    vdec_init_hardware_vf_info();
    g_vdec_chn_timer.function = vdec_chn_timer_fn;
    g_vdec_chn_timer.data = (unsigned long)g_vdec_chn;
    if (step_fails(5) || osal_timer_init(&g_vdec_chn_timer) != 0) {
        VDEC_LOG(3, "vdec_chn_hrtimer_init failed! ret = %d", -1);
        goto fail_all_ctx;
    }
    {
        struct dvpp_device_info *(*info)(void) =
            VDEC_SLOT(QM_ID_DVPP_COMM, DVPP_COMM_GET_DEVICE_INFO, struct dvpp_device_info *(*)(void));
        struct dvpp_device_info *di = info ? info() : NULL;
        g_vdec_chn_timer.cpu = di ? di->vdec_timer_cpu : 0;
        VDEC_LOG(6, "vdec timer bind cpu id %u", g_vdec_chn_timer.cpu);
    }
    g_timer_ticks = 0;
    g_timer_first = 0;
    g_timer_inited = true;
    {
        // A linked call that ties this module to the JPEG decoder; absent
        // until that module is loaded.
        void (*set_ref)(int) = (void (*)(int))osal_symbol_get("jpegd_module_set_ref");
        if (set_ref) {
            set_ref(0);
            osal_symbol_put("jpegd_module_set_ref");
        }
    }
    if (vdec_jpegd_init() != 0) {
        VDEC_LOG(3, "create qm_jpegd thread failed! ret = %d", -1);
        goto fail_threads;
    }
    if (step_fails(7) || vdec_threads_create(g_vdec_thread) != 0 ||
        vdec_threads_create(g_jpegd_submit_event_thread) != 0) {
        VDEC_LOG(3, "create qm_vdec_thread failed! ret = %d", -1);
        goto fail_threads;
    }
    if (vdec_threads_create(g_vdec_tandra_thread) != 0) {
        VDEC_LOG(3, "create qm_vdec_thread tandra failed! ret = %d", -1);
        goto fail_threads;
    }
    {
        // The tandra thread of VF 0 of each device, on the device's
        // decoder CPUs.
        struct dvpp_device_info *(*info)(void) =
            VDEC_SLOT(QM_ID_DVPP_COMM, DVPP_COMM_GET_DEVICE_INFO, struct dvpp_device_info *(*)(void));
        struct dvpp_device_info *di = info ? info() : NULL;
        for (u32 d = 0; d < vdec_device_num(); d++)
            if (vdec_vf0_tandra_thread_start(d, di ? (const u8 *)di->vdec_thread_cpumask[d] : NULL) != 0)
                goto fail_threads;
    }
    if (step_fails(8) || cmpi_register_module(&s_vdec_module) != 0) {
        VDEC_LOG(3, "register vdec module failed");
        goto fail_threads;
    }
    g_registered = true;
    if (step_fails(9) || osal_atomic_init(&g_vdec_user_ref) != 0) {
        VDEC_LOG(3, "osal_atomic_init failed, ret = %d", -1);
        goto fail_registry;
    }
    g_user_ref_inited = true;
    osal_atomic_set(&g_vdec_user_ref, 0);
    if (step_fails(10) || vdec_set_using_vpc() != 0) {
        VDEC_LOG(3, "set vdec use vpc flag fail, ret= %d", -1);
        goto fail_atomic;
    }
    if (vdec_register_bind() != 0) {
        VDEC_LOG(3, "vdec_register_bind fail, ret= %d", -1);
        goto fail_atomic;
    }
    if (vdec_register_device() != 0) {
        VDEC_LOG(3, "vdec_register_device fail, ret= %d", -1);
        goto fail_bind;
    }
    if (vdec_platform_dev_register() != 0) {
        VDEC_LOG(3, "vdec_platform_dev_register fail, ret= %d", -1);
        goto fail_device;
    }
    g_stVdecExpSymbol = vdec_register_exp_callback;
    vdec_dfx_register();
    vdec_vf_register_calc();
    vdec_dfx_register_bbox();
    vdec_register_csc(true);
    VDEC_LOG(6, "istrova loaded");
    return 0;

fail_device:
    vdec_unregister_device();
fail_bind:
    vdec_unregister_bind();
fail_atomic:
    osal_atomic_destroy(&g_vdec_user_ref);
    g_user_ref_inited = false;
fail_registry:
    cmpi_unregister_module(QM_ID_VDEC);
    g_registered = false;
    __atomic_store_n(&g_vdec_state, VDEC_STATE_UNINIT, __ATOMIC_RELEASE);
fail_threads:
    vdec_threads_destroy_all();
    vdec_jpegd_exit();
    osal_del_timer(&g_vdec_chn_timer);
    osal_timer_destroy(&g_vdec_chn_timer);
    g_timer_inited = false;
fail_all_ctx:
    vdec_chn_vf_manager_uninit();
    vdec_all_ctx_de_init();
fail_ctx:
    vdec_free_ctx();
fail:
    VDEC_LOG(3, "istrova load failed");
    return -1;
}

static void vdec_module_exit(void)
{
    if (!g_vdec_chn)
        return;
    vdec_dfx_unregister();
    vdec_vf_unregister_calc();
    vdec_register_csc(false);
    vdec_platform_dev_unregister();
    vdec_unregister_device();
    if (g_registered) {
        cmpi_unregister_module(QM_ID_VDEC);
        g_registered = false;
    }
    vdec_unregister_bind();
    if (g_timer_inited) {
        osal_del_timer(&g_vdec_chn_timer);
        osal_timer_destroy(&g_vdec_chn_timer);
        g_timer_inited = false;
    }
    vdec_threads_destroy_all();
    vdec_jpegd_exit();
    vdec_chn_vf_manager_uninit();
    if (g_user_ref_inited) {
        osal_atomic_destroy(&g_vdec_user_ref);
        g_user_ref_inited = false;
    }
    vdec_all_ctx_de_init();
    vdec_free_ctx();
    g_stVdecExpSymbol = NULL;
    __atomic_store_n(&g_vdec_state, VDEC_STATE_UNINIT, __ATOMIC_RELEASE);
    VDEC_LOG(6, "istrova unloaded");
}

static int __init istrova_init(void)
{
    g_is_depend_sys = 1;
    g_is_depend_vfmw = 1;
    int *vpc_dep = (int *)osal_symbol_get("g_is_depend_vpc");
    if (vpc_dep) {
        *vpc_dep = 1;
        osal_symbol_put("g_is_depend_vpc");
    }
    __atomic_store_n(&g_vdec_state, VDEC_STATE_UNINIT, __ATOMIC_RELEASE);
    vdec_event_stat_init(true);
    int r = vdec_module_init();
    if (r != 0)
        vdec_event_stat_init(false);
    return r;
}

static void __exit istrova_exit(void)
{
    vdec_module_exit();
    vdec_event_stat_init(false);
    g_is_depend_sys = 0;
    g_is_depend_vfmw = 0;
    int *vpc_dep = (int *)osal_symbol_get("g_is_depend_vpc");
    if (vpc_dep) {
        *vpc_dep = 0;
        osal_symbol_put("g_is_depend_vpc");
    }
}

module_init(istrova_init);
module_exit(istrova_exit);
MODULE_LICENSE("GPL");
