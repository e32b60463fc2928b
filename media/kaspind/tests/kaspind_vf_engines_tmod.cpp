// Plays the media engines that share their cores with VFs: for each calc
// type it registers init, uninit and update callbacks that log their calls
// (with the device and VF ids of the record they were given), fail when a
// test says so, and keep a copy of the last instance record.
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/string.h>

#include "kaspind_vf.h"

#define VFE_INST_SIZE 512

static char g_vfe_log[4096];
static int g_vfe_fail[DVPP_CALC_TYPE_NUM][3];
static u8 g_vfe_inst[VFE_INST_SIZE];
static const char *const g_vfe_name[DVPP_CALC_TYPE_NUM] = {"t0", "t1", "pngd", "vpc", "vdec", "venc"};

static u32 vfe_get(const void *rec, u32 off)
{
    u32 v;
    memcpy(&v, (const u8 *)rec + off, 4);
    return v;
}

static void vfe_note(const char *what, u32 type, u32 dev, u32 vf)
{
    size_t len = strlen(g_vfe_log);
    snprintf(g_vfe_log + len, sizeof(g_vfe_log) - len, "%s%s:%s:%u:%u", len ? " " : "", what, g_vfe_name[type], dev,
             vf);
}

template <u32 T> int vfe_init(void *inst)
{
    memcpy(g_vfe_inst, inst, VFE_INST_SIZE);
    vfe_note("init", T, vfe_get(inst, DVPP_INST_DEV_ID), vfe_get(inst, DVPP_INST_VF_ID));
    return g_vfe_fail[T][0];
}
template <u32 T> int vfe_uninit(void *inst)
{
    vfe_note("uninit", T, vfe_get(inst, DVPP_INST_DEV_ID), vfe_get(inst, DVPP_INST_VF_ID));
    return g_vfe_fail[T][1];
}
template <u32 T> int vfe_update(u32 dev, u32 vf)
{
    vfe_note("update", T, dev, vf);
    return g_vfe_fail[T][2];
}

struct vfe_ops {
    dvpp_calc_instance_fn init, uninit;
    dvpp_calc_update_fn update;
};
#define VFE_OPS(t) {vfe_init<t>, vfe_uninit<t>, vfe_update<t>}
static const struct vfe_ops g_vfe_ops[DVPP_CALC_TYPE_NUM] = {VFE_OPS(0), VFE_OPS(1), VFE_OPS(2),
                                                            VFE_OPS(3), VFE_OPS(4), VFE_OPS(5)};

// Registers the calc types whose bit is set in `mask` (0 to 7).
void vfe_register(u32 mask)
{
    for (u32 t = 0; t < 8; t++)
        if (mask & (1u << t))
            dvpp_calc_register_func(t, t < DVPP_CALC_TYPE_NUM ? g_vfe_ops[t].init : vfe_init<0>,
                                    t < DVPP_CALC_TYPE_NUM ? g_vfe_ops[t].uninit : vfe_uninit<0>,
                                    t < DVPP_CALC_TYPE_NUM ? g_vfe_ops[t].update : vfe_update<0>);
}
EXPORT_SYMBOL(vfe_register);
void vfe_unregister(u32 mask)
{
    for (u32 t = 0; t < 8; t++)
        if (mask & (1u << t))
            dvpp_calc_unregister_func(t);
}
EXPORT_SYMBOL(vfe_unregister);
// The result callback `which` (0 init, 1 uninit, 2 update) of `type` gives.
void vfe_fail(u32 type, u32 which, int ret)
{
    if (type < DVPP_CALC_TYPE_NUM && which < 3)
        g_vfe_fail[type][which] = ret;
}
EXPORT_SYMBOL(vfe_fail);
const char *vfe_log(void) { return g_vfe_log; }
EXPORT_SYMBOL(vfe_log);
void vfe_reset(void)
{
    g_vfe_log[0] = '\0';
    memset(g_vfe_fail, 0, sizeof(g_vfe_fail));
    memset(g_vfe_inst, 0, sizeof(g_vfe_inst));
}
EXPORT_SYMBOL(vfe_reset);
const u8 *vfe_last_instance(void) { return g_vfe_inst; }
EXPORT_SYMBOL(vfe_last_instance);

static int __init vfe_mod_init(void) { return 0; }
static void __exit vfe_mod_exit(void) { vfe_unregister(0xFF); }
module_init(vfe_mod_init);
module_exit(vfe_mod_exit);
MODULE_LICENSE("GPL");
