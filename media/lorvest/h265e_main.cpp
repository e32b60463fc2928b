// The H.265 encoder module frame: load and unload, the registry record and
// its export table, the module-wide tables and lock, the per-device and
// per-VF module parameters with their checks by chip type, and the module
// reference control.
#include <linux/module.h>
#include <linux/string.h>

#include "h265e_chn.h"
#include "lorvest.h"
#include "osal.h"
#include "ulvaris.h"

#define H265E_LOG(lvl, fmt, ...) QM_LOG(lvl, QM_ID_H265E, "H265e", fmt, ##__VA_ARGS__)

#ifdef LORVEST_TEST_SEAM
// Test builds: the load step that fails (0: none; 3 to 5).
static unsigned int fail_step;
module_param(fail_step, uint, 0644);
static bool step_fails(unsigned int step) { return fail_step == step; }
#else
static bool step_fails(unsigned int) { return false; }
#endif

struct h265e_chn_ctx *g_h265e_ctx[H265E_MAX_CHN];
EXPORT_SYMBOL(g_h265e_ctx);
u32 g_h265e_chn_unique_idx[H265E_MAX_CHN];
EXPORT_SYMBOL(g_h265e_chn_unique_idx);
u32 g_hevc_power_save_en = 1;
EXPORT_SYMBOL(g_hevc_power_save_en);
osal_semaphore_t g_h265e_sem;
EXPORT_SYMBOL(g_h265e_sem);
static u32 g_h265e_is_working;
static const struct h265e_mod_param kDefaults = {1, 1, 0, 2, 1, 1024};
static struct h265e_mod_param g_h265e_mod_param[H265E_MAX_DEV][H265E_VF_NUM];
static osal_proc_entry_t *g_h265e_proc;
static struct cmpi_module_info s_stModule;
static void *s_stExportFuncs[H265E_EXPORT_SLOTS];

static int h265e_chip_type(void)
{
    void **sys = (void **)cmpi_get_module_func_by_id(QM_ID_SYS);
    if (!sys || !sys[SYS_DRV_GET_CHIP_TYPE])
        return -1;
    return (int)((u32(*)(void))sys[SYS_DRV_GET_CHIP_TYPE])();
}

// The encoder unit's load-dependency flag, found by name: this module
// needs the unit's registry record, not its symbols, to load.
static void set_depend(int v)
{
    int *flag = (int *)__symbol_get("g_vedu_depend_h265e");
    if (!flag)
        return;
    __atomic_store_n(flag, v, __ATOMIC_RELAXED);
    __symbol_put("g_vedu_depend_h265e");
}

// ---------------------------------------------------------------- module parameters
static bool ids_ok(u32 device, u32 vf)
{
    if (device < H265E_MAX_DEV && vf < H265E_VF_NUM)
        return true;
    H265E_LOG(3, "param is illegal, device_id:%u should be [0, %u), and vf_id:%u should be [0, %u).\n", device,
              H265E_MAX_DEV, vf, H265E_VF_NUM);
    return false;
}

struct h265e_mod_param *h265e_mod_param_with_vf(u32 device, u32 vf)
{
    return ids_ok(device, vf) ? &g_h265e_mod_param[device][vf] : &g_h265e_mod_param[0][0];
}
EXPORT_SYMBOL(h265e_mod_param_with_vf);

// The range checks shared by the load and the set.
static bool range_ok(const struct h265e_mod_param *p, bool all)
{
    if (p->one_stream_buf > 1) {
        H265E_LOG(3, "ModuleParam: h265e_one_stream_buf(%u) is illegal, should be [0, 1]\n", p->one_stream_buf);
        return false;
    }
    if (p->vb_source != 2 && p->vb_source != 3) {
        H265E_LOG(3, "ModuleParam: h265e_vb_source(%d) is illegal, should be %d or %d\n", (int)p->vb_source, 3, 2);
        return false;
    }
    if (!all)
        return true;
    if (p->viza_buf_mode > 1) {
        H265E_LOG(3, "ModuleParam: h265e_viza_buf_mode(%u) is illegal, should be [0, 1]\n", p->viza_buf_mode);
        return false;
    }
    if (p->power_save_en > 2) {
        H265E_LOG(3, "ModuleParam: h265e_power_save_en(%u) is illegal, should be [0, 2]\n", p->power_save_en);
        return false;
    }
    if (p->qp_hstgrm_en > 1) {
        H265E_LOG(3, "ModuleParam: h265e_qp_hstgrm_en(%u) is illegal, should be [0, 1]\n", p->qp_hstgrm_en);
        return false;
    }
    return true;
}

// The four fields a set keeps as they are: a record that changes one of
// them is refused rather than accepted and silently left unchanged.
static u32 fixed_fields_match(const struct h265e_mod_param *in, const struct h265e_mod_param *want)
{
    struct field {
        const char *name;
        u32 in, want;
    };
    const field f[] = {{"viza_buf_mode", in->viza_buf_mode, want->viza_buf_mode},
                       {"power_save_en", in->power_save_en, want->power_save_en},
                       {"qp_hstgrm_en", in->qp_hstgrm_en, want->qp_hstgrm_en},
                       {"user_data_max_len", in->user_data_max_len, want->user_data_max_len}};
    for (const field &x : f)
        if (x.in != x.want) {
            H265E_LOG(3, "modifying h265e mod param %s is not supported, it should be %u!\n", x.name, x.want);
            return H265E_ERR_NOT_SUPPORT;
        }
    return 0;
}

u32 h265e_check_mod_param(const struct h265e_mod_param *in)
{
    int chip = h265e_chip_type();
    if (!range_ok(in, chip == 5 || chip == 6))
        return H265E_ERR_ILLEGAL_PARAM;
    if (in->vb_source == 3) {
        H265E_LOG(3, "modifying h265e mod param vb_source is not supported, it should be %d!\n", 2);
        return H265E_ERR_NOT_SUPPORT;
    }
    if (chip == 5 || chip == 6)
        return fixed_fields_match(in, &kDefaults);
    return 0;
}
EXPORT_SYMBOL(h265e_check_mod_param);

u32 h265e_get_mod_param(u32 device, u32 vf, struct h265e_mod_param *out)
{
    if (!out)
        return H265E_ERR_NULL_PTR;
    if (!ids_ok(device, vf))
        return H265E_ERR_ILLEGAL_PARAM;
    *out = g_h265e_mod_param[device][vf];
    return 0;
}

// The first channel of (device, vf), or -1.
static int first_channel_of(u32 device, u32 vf)
{
    for (u32 c = 0; c < H265E_MAX_CHN; c++) {
        const struct h265e_chn_ctx *x = g_h265e_ctx[c];
        if (x && x->device_id == device && x->vf_id == vf)
            return (int)c;
    }
    return -1;
}

u32 h265e_set_mod_param(u32 device, u32 vf, const struct h265e_mod_param *in)
{
    if (!in)
        return H265E_ERR_NULL_PTR;
    if (!ids_ok(device, vf))
        return H265E_ERR_ILLEGAL_PARAM;
    struct h265e_mod_param *rec = &g_h265e_mod_param[device][vf];
    if (memcmp(in, rec, sizeof(*in)) == 0)
        return 0;
    if (osal_down_interruptible(&g_h265e_sem) != 0) {
        H265E_LOG(3, "g_h265e_sem osal_down_interruptible failed");
        return H265E_ERR_SEM;
    }
    int c = first_channel_of(device, vf);
    if (c >= 0) {
        H265E_LOG(4, "H265 device %d chn %d vf_id %u has been created! can't set H265 mod param",
                  c / (int)H265E_CHN_PER_DEV, c % (int)H265E_CHN_PER_DEV, vf);
        osal_up(&g_h265e_sem);
        return H265E_ERR_NOT_PERM;
    }
    u32 r = h265e_check_mod_param(in);
    if (r == 0)
        r = fixed_fields_match(in, rec);
    if (r == 0) {
        rec->one_stream_buf = in->one_stream_buf;
        rec->vb_source = in->vb_source;
    }
    osal_up(&g_h265e_sem);
    return r;
}

u32 h265e_reset_mod_param(u32 device, u32 vf)
{
    if (!ids_ok(device, vf))
        return H265E_ERR_ILLEGAL_PARAM;
    if (osal_down_interruptible(&g_h265e_sem) != 0) {
        H265E_LOG(3, "g_h265e_sem osal_down_interruptible failed");
        return H265E_ERR_SEM;
    }
    int c = first_channel_of(device, vf);
    if (c >= 0) {
        H265E_LOG(4, "H265 device %d chn %d vf_id %u has been created! can't reset H265 mod param",
                  c / (int)H265E_CHN_PER_DEV, c % (int)H265E_CHN_PER_DEV, vf);
        osal_up(&g_h265e_sem);
        return H265E_ERR_NOT_PERM;
    }
    g_h265e_mod_param[device][vf] = kDefaults;
    osal_up(&g_h265e_sem);
    return 0;
}

static int h265e_check_module_param(void)
{
    for (u32 d = 0; d < H265E_MAX_DEV; d++)
        for (u32 v = 0; v < H265E_VF_NUM; v++)
            if (!range_ok(&g_h265e_mod_param[d][v], true)) {
                H265E_LOG(3, "check DEVICE(%u) VF(%u) h265e mod param fail\n", d, v);
                return -1;
            }
    return 0;
}

// ---------------------------------------------------------------- registry record
static int h265e_init(void *) { return 0; }
static void h265e_exit(void) {}
static int h265e_get_ver_magic(void) { return H265E_VER_MAGIC; }

void h265e_module_ref_ctrl(int op)
{
    if (op == 0) {
        (void)try_module_get(THIS_MODULE);
    } else if (op == 1) {
        if (module_refcount(THIS_MODULE) > 0)
            module_put(THIS_MODULE);
    } else {
        H265E_LOG(3, "unsupport operate %d\n", op);
    }
}

// The first channel takes a module reference, the last one gives it back
// (g_h265e_sem held).
void h265e_set_working(int on)
{
    if (on && !g_h265e_is_working) {
        h265e_module_ref_ctrl(0);
        g_h265e_is_working = 1;
    } else if (!on && g_h265e_is_working) {
        h265e_module_ref_ctrl(1);
        g_h265e_is_working = 0;
    }
}

const struct h265e_mod_param *h265e_mod_param_peek(u32 device, u32 vf)
{
    return device < H265E_MAX_DEV && vf < H265E_VF_NUM ? &g_h265e_mod_param[device][vf] : &g_h265e_mod_param[0][0];
}

static void h265e_export_table_init(void)
{
    memset(s_stExportFuncs, 0, sizeof(s_stExportFuncs));
    s_stExportFuncs[H265E_CREATE_CHN] = (void *)h265e_create_chn;
    s_stExportFuncs[H265E_DESTROY_CHN] = (void *)h265e_destroy_chn;
    s_stExportFuncs[H265E_RESET_CHN] = (void *)h265e_reset_chn;
    s_stExportFuncs[H265E_SET_CHN_ATTR] = (void *)h265e_set_chn_attr;
    s_stExportFuncs[H265E_CHECK_CHN_ATTR] = (void *)h265e_check_chn_attr;
    s_stExportFuncs[H265E_GET_BIT_STREAM] = (void *)h265e_get_bit_stream;
    s_stExportFuncs[H265E_SET_ERR_PACK] = (void *)h265e_set_err_pack;
    s_stExportFuncs[H265E_PUT_BIT_STREAM] = (void *)h265e_put_bit_stream;
    s_stExportFuncs[H265E_START_ONE_FRM] = (void *)h265e_start_one_frm;
    s_stExportFuncs[H265E_CFG_REGS] = (void *)h265e_cfg_regs;
    s_stExportFuncs[H265E_READ_REGS] = (void *)h265e_read_regs;
    s_stExportFuncs[H265E_INT_PROCESS] = (void *)h265e_int_process;
    s_stExportFuncs[H265E_STREAM_BUF_STATE] = (void *)h265e_stream_buf_state;
    s_stExportFuncs[H265E_GET_POC] = (void *)h265e_get_poc;
    s_stExportFuncs[H265E_GET_VEDU_STATE] = (void *)h265e_get_vedu_state;
    s_stExportFuncs[H265E_CLEAR_SLICE_NUM] = (void *)h265e_clear_slice_num;
    s_stExportFuncs[H265E_CHANGE_STREAM_BUF] = (void *)h265e_change_stream_buf;
    s_stExportFuncs[H265E_SET_SLICE_SPLIT] = (void *)h265e_set_slice_split;
    s_stExportFuncs[H265E_GET_SLICE_SPLIT] = (void *)h265e_get_slice_split;
    s_stExportFuncs[H265E_SET_STREAM_COPY] = (void *)h265e_set_stream_copy;
    s_stExportFuncs[H265E_GET_STREAM_COPY] = (void *)h265e_get_stream_copy;
    s_stExportFuncs[H265E_SET_VUI] = (void *)h265e_set_vui;
    s_stExportFuncs[H265E_GET_VUI] = (void *)h265e_get_vui;
    s_stExportFuncs[H265E_SET_REF_PARAM] = (void *)h265e_set_ref_param;
    s_stExportFuncs[H265E_GET_REF_PARAM] = (void *)h265e_get_ref_param;
    s_stExportFuncs[H265E_CHECK_REF_PARAM] = (void *)h265e_check_ref_param;
    s_stExportFuncs[H265E_SET_UNIQUE_ID] = (void *)h265e_set_unique_id;
    s_stExportFuncs[H265E_GET_UNIQUE_ID] = (void *)h265e_get_unique_id;
    s_stExportFuncs[H265E_SET_INTRA_REFRESH] = (void *)h265e_set_intra_refresh;
    s_stExportFuncs[H265E_GET_INTRA_REFRESH] = (void *)h265e_get_intra_refresh;
    s_stExportFuncs[H265E_SET_SCENE_MODE] = (void *)h265e_set_scene_mode;
    s_stExportFuncs[H265E_GET_SCENE_MODE] = (void *)h265e_get_scene_mode;
    s_stExportFuncs[H265E_SET_CHN_PARAM] = (void *)h265e_set_chn_param;
    s_stExportFuncs[H265E_GET_CHN_PARAM] = (void *)h265e_get_chn_param;
    s_stExportFuncs[H265E_SET_PRED] = (void *)h265e_set_pred;
    s_stExportFuncs[H265E_GET_PRED] = (void *)h265e_get_pred;
    s_stExportFuncs[H265E_STREAM_COPY] = (void *)h265e_stream_copy;
    s_stExportFuncs[H265E_GET_OUTPUT_IS_COPY_STREAM] = (void *)h265e_get_output_is_copy_stream;
    s_stExportFuncs[H265E_RESET_MOD_PARAM] = (void *)h265e_reset_mod_param;
    s_stExportFuncs[H265E_SET_MOD_PARAM] = (void *)h265e_set_mod_param;
    s_stExportFuncs[H265E_GET_MOD_PARAM] = (void *)h265e_get_mod_param;
}

// ---------------------------------------------------------------- load and unload
static int __init h265e_module_init(void)
{
    if (!cmpi_get_module_func_by_id(QM_ID_VEDU)) {
        H265E_LOG(3, "vedu can not load so that h265e can not load!\n");
        return -1;
    }
    for (u32 d = 0; d < H265E_MAX_DEV; d++)
        for (u32 v = 0; v < H265E_VF_NUM; v++)
            g_h265e_mod_param[d][v] = kDefaults;
    memset(g_h265e_ctx, 0, sizeof(g_h265e_ctx));
    memset(g_h265e_chn_unique_idx, 0, sizeof(g_h265e_chn_unique_idx));
    g_h265e_is_working = 0;
    g_hevc_power_save_en = 1;
    if (h265e_check_module_param() != 0) {
        H265E_LOG(3, "H265e Check ModuleParam err!\n");
        return -1;
    }
    g_h265e_proc = step_fails(3) ? NULL : osal_create_proc_entry("h265e", NULL);
    if (!g_h265e_proc)
        return -1;
    g_h265e_proc->read = h265e_proc_show;
    h265e_export_table_init();
    memset(&s_stModule, 0, sizeof(s_stModule));
    strscpy(s_stModule.name, "h265e", sizeof(s_stModule.name));
    s_stModule.mod_id = QM_ID_H265E;
    s_stModule.pfn_init = h265e_init;
    s_stModule.pfn_exit = h265e_exit;
    s_stModule.pfn_get_ver_magic = h265e_get_ver_magic;
    s_stModule.pfn_module_ref_ctrl = h265e_module_ref_ctrl;
    s_stModule.export_funcs = s_stExportFuncs;
    if (step_fails(4) || cmpi_register_module(&s_stModule) != 0) {
        H265E_LOG(3, "Rgs module fail. \n");
        osal_remove_proc_entry("h265e", NULL);
        g_h265e_proc = NULL;
        return -1;
    }
    int r = step_fails(5) ? -1 : osal_sema_init(&g_h265e_sem, 1);
    if (r != 0) {
        H265E_LOG(3, "h265e_chan_ctx_sema_init fail ret:%d", r);
        cmpi_unregister_module(QM_ID_H265E);
        osal_remove_proc_entry("h265e", NULL);
        g_h265e_proc = NULL;
        return -1;
    }
    set_depend(1);
    H265E_LOG(6, "load h265e.ko OK!\n");
    return 0;
}

static void __exit h265e_module_exit(void)
{
    if (!cmpi_get_module_func_by_id(QM_ID_H265E)) {
        H265E_LOG(3, "h265e.ko is not loaded,so unload h265e.ko failed !\n");
        return;
    }
    cmpi_unregister_module(QM_ID_H265E);
    osal_remove_proc_entry("h265e", NULL);
    g_h265e_proc = NULL;
    osal_sema_destroy(&g_h265e_sem);
    set_depend(0);
    H265E_LOG(6, "unload h265e.ko OK!\n");
}

module_init(h265e_module_init);
module_exit(h265e_module_exit);
MODULE_LICENSE("GPL");
