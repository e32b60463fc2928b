// The stand-in H.264 module's frame: load and unload, the registry record
// "h264e" (module 10) with its export table, the module parameters per
// device and VF, and the module reference while channels exist.
#include <linux/module.h>
#include <linux/semaphore.h>
#include <linux/string.h>

#include "h264e_internal.h"
#include "ulvaris.h"

static const struct h264e_mod_param kDefaults = {1, 1024, {0, 0, 0, 0}};
static struct h264e_mod_param g_h264e_mod_param[H264E_MAX_DEV][H264E_VF_NUM];
static struct cmpi_module_info s_module;
static void *s_export_funcs[H264E_EXPORT_SLOTS];
static u32 g_h264e_is_working;

static void set_depend(int v)
{
    int *flag = (int *)__symbol_get("g_vedu_depend_h264e");
    if (!flag)
        return;
    __atomic_store_n(flag, v, __ATOMIC_RELAXED);
    __symbol_put("g_vedu_depend_h264e");
}

void h264e_module_working(int on)
{
    if (on && !g_h264e_is_working) {
        (void)try_module_get(THIS_MODULE);
        g_h264e_is_working = 1;
    } else if (!on && g_h264e_is_working) {
        module_put(THIS_MODULE);
        g_h264e_is_working = 0;
    }
}

static bool ids_ok(u32 device, u32 vf)
{
    if (device < H264E_MAX_DEV && vf < H264E_VF_NUM)
        return true;
    H264E_LOG(3, "param is illegal, device_id:%u should be [0, %u), and vf_id:%u should be [0, %u).\n", device,
              H264E_MAX_DEV, vf, H264E_VF_NUM);
    return false;
}

// A channel of (device, vf) exists (g_h264e_sem held).
static bool in_use(u32 device, u32 vf)
{
    for (u32 c = 0; c < H264E_MAX_CHN; c++) {
        const struct h264e_chn_ctx *x = g_h264e_ctx[c];
        if (x && x->dev == device && x->vf == vf)
            return true;
    }
    return false;
}

u32 h264e_get_mod_param(u32 device, u32 vf, struct h264e_mod_param *out)
{
    if (!out)
        return H264E_ERR_NULL_PTR;
    if (!ids_ok(device, vf))
        return H264E_ERR_ILLEGAL_PARAM;
    *out = g_h264e_mod_param[device][vf];
    return 0;
}

static u32 change_mod_param(u32 device, u32 vf, const struct h264e_mod_param *in)
{
    if (!ids_ok(device, vf))
        return H264E_ERR_ILLEGAL_PARAM;
    if (in && (in->one_stream_buf > 1 || in->user_data_max_len != 1024 || in->rsv[0] || in->rsv[1] ||
               in->rsv[2] || in->rsv[3])) {
        H264E_LOG(3, "ModuleParam: one_stream_buf(%u) should be [0, 1], user_data_max_len(%u) should be 1024\n",
                  in->one_stream_buf, in->user_data_max_len);
        return H264E_ERR_ILLEGAL_PARAM;
    }
    if (down_interruptible(&g_h264e_sem) != 0)
        return (u32)-512;
    u32 r = 0;
    if (in_use(device, vf)) {
        H264E_LOG(4, "H264 device %u vf_id %u has channels! can't change H264 mod param", device, vf);
        r = H264E_ERR_NOT_PERM;
    } else {
        g_h264e_mod_param[device][vf] = in ? *in : kDefaults;
    }
    up(&g_h264e_sem);
    return r;
}

u32 h264e_set_mod_param(u32 device, u32 vf, const struct h264e_mod_param *in)
{
    if (!in)
        return H264E_ERR_NULL_PTR;
    if (ids_ok(device, vf) && memcmp(in, &g_h264e_mod_param[device][vf], sizeof(*in)) == 0)
        return 0;
    return change_mod_param(device, vf, in);
}

u32 h264e_reset_mod_param(u32 device, u32 vf) { return change_mod_param(device, vf, NULL); }

static int h264e_init(void *) { return 0; }
static void h264e_exit(void) {}
static int h264e_get_ver_magic(void) { return H264E_VER_MAGIC; }

// Profiling words of the channels (6144 bytes: 512 u32 then 512 u64): the
// u32 of a channel stays 0, as the cores report no cycle count to this
// module; its u64 is the channel's stream memory in KiB.
static int h264e_profiling_data(void *record)
{
    if (!record)
        return (int)H264E_ERR_NULL_PTR;
    if (down_interruptible(&g_h264e_sem) != 0)
        return (int)H264E_ERR_NOT_READY;
    u8 *r = (u8 *)record;
    for (u32 c = 0; c < H264E_MAX_CHN; c++) {
        struct h264e_chn_ctx *x = g_h264e_ctx[c];
        if (!x)
            continue;
        u32 cycles = 0;
        unsigned long f;
        spin_lock_irqsave(&x->lock, f);
        u64 kib = ((u64)x->ring_alloc_len + H264E_IMAGE_BLOCK) / 1024u;
        spin_unlock_irqrestore(&x->lock, f);
        memcpy(r + 4 * (size_t)c, &cycles, sizeof(cycles));
        memcpy(r + 2048 + 8 * (size_t)c, &kib, sizeof(kib));
    }
    up(&g_h264e_sem);
    return 0;
}

static void export_table_init(void)
{
    memset(s_export_funcs, 0, sizeof(s_export_funcs));
    s_export_funcs[H264E_CREATE_CHN] = (void *)h264e_create_chn;
    s_export_funcs[H264E_DESTROY_CHN] = (void *)h264e_destroy_chn;
    s_export_funcs[H264E_RESET_CHN] = (void *)h264e_reset_chn;
    s_export_funcs[H264E_SET_CHN_ATTR] = (void *)h264e_set_chn_attr;
    s_export_funcs[H264E_GET_BIT_STREAM] = (void *)h264e_get_bit_stream;
    s_export_funcs[H264E_SET_ERR_PACK] = (void *)h264e_set_err_pack;
    s_export_funcs[H264E_PUT_BIT_STREAM] = (void *)h264e_put_bit_stream;
    s_export_funcs[H264E_START_ONE_FRM] = (void *)h264e_start_one_frm;
    s_export_funcs[H264E_CFG_REGS] = (void *)h264e_cfg_regs;
    s_export_funcs[H264E_READ_REGS] = (void *)h264e_read_regs;
    s_export_funcs[H264E_INT_PROCESS] = (void *)h264e_int_process;
    s_export_funcs[H264E_SET_VUI] = (void *)h264e_set_vui;
    s_export_funcs[H264E_GET_VUI] = (void *)h264e_get_vui;
    s_export_funcs[H264E_SET_UNIQUE_ID] = (void *)h264e_set_unique_id;
    s_export_funcs[H264E_GET_UNIQUE_ID] = (void *)h264e_get_unique_id;
    s_export_funcs[H264E_GET_STREAM_INFO] = (void *)h264e_get_stream_info;
    s_export_funcs[H264E_STREAM_BUF_STATE] = (void *)h264e_stream_buf_state;
    s_export_funcs[H264E_CHECK_CHN_ATTR] = (void *)h264e_check_chn_attr;
    s_export_funcs[H264E_GET_VEDU_STATE] = (void *)h264e_get_vedu_state;
    s_export_funcs[H264E_RESET_MOD_PARAM] = (void *)h264e_reset_mod_param;
    s_export_funcs[H264E_SET_MOD_PARAM] = (void *)h264e_set_mod_param;
    s_export_funcs[H264E_GET_MOD_PARAM] = (void *)h264e_get_mod_param;
    s_export_funcs[H264E_PROFILING_DATA] = (void *)h264e_profiling_data;
}

static int __init h264e_module_init(void)
{
    if (!cmpi_get_module_func_by_id(QM_ID_VEDU)) {
        H264E_LOG(3, "vedu can not load so that h264e can not load!\n");
        return -1;
    }
    for (u32 d = 0; d < H264E_MAX_DEV; d++)
        for (u32 v = 0; v < H264E_VF_NUM; v++)
            g_h264e_mod_param[d][v] = kDefaults;
    memset(g_h264e_ctx, 0, sizeof(g_h264e_ctx));
    memset(g_h264e_chn_unique_idx, 0, sizeof(g_h264e_chn_unique_idx));
    g_h264e_is_working = 0;
    sema_init(&g_h264e_sem, 1);
    export_table_init();
    memset(&s_module, 0, sizeof(s_module));
    strscpy(s_module.name, "h264e", sizeof(s_module.name));
    s_module.mod_id = QM_ID_H264E;
    s_module.pfn_init = h264e_init;
    s_module.pfn_exit = h264e_exit;
    s_module.pfn_get_ver_magic = h264e_get_ver_magic;
    s_module.export_funcs = s_export_funcs;
    if (cmpi_register_module(&s_module) != 0) {
        H264E_LOG(3, "Rgs module fail. \n");
        return -1;
    }
    set_depend(1);
    H264E_LOG(6, "load h264e.ko OK!\n");
    return 0;
}

static void __exit h264e_module_exit(void)
{
    cmpi_unregister_module(QM_ID_H264E);
    set_depend(0);
    H264E_LOG(6, "unload h264e.ko OK!\n");
}

module_init(h264e_module_init);
module_exit(h264e_module_exit);
MODULE_LICENSE("GPL");
