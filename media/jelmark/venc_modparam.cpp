// Module parameters of the encoder layer and of the codecs, per device and
// virtual function (commands 27 and 28). The caller's device and virtual
// function come from its device id; every change runs under that pair's
// module-parameter semaphore.
#include <linux/module.h>
#include <linux/string.h>

#include "ulvaris.h"
#include "venc_chn.h"
#include "venc_internal.h"
#include "zelbrin.h"

#define VENC_ERR_USER_COPY VENC_ERR(0x15)
#define VENC_MOD_KIND_MAX 5u
#define VENC_MAX_VF_ID 8u

enum venc_mod_kind {
    VENC_MOD_LAYER = 1,
    VENC_MOD_H264E = 2,
    VENC_MOD_H265E = 3,
    VENC_MOD_JPEGE = 4,
    VENC_MOD_RC = 5,
};

// Command record: the user address of the parameter record and the
// caller's device id.
struct venc_mod_param_cmd {
    u64 user_addr;
    u32 dev_id;
    u32 rsv;
};
static_assert(sizeof(struct venc_mod_param_cmd) == 16, "a wire format");

struct venc_mod_param_rec {
    u32 kind;
    u32 words[6];
};
static_assert(sizeof(struct venc_mod_param_rec) == 28, "a wire format");

bool venc_pair_has_chn(u32 device, u32 vf)
{
    for (u32 i = 0; i < g_venc_chn_num; i++) {
        struct venc_chn_ctx *x = venc_chn((s32)i);
        if (x && __atomic_load_n(&x->created, __ATOMIC_ACQUIRE) && x->device_id == device && x->vf_id == vf)
            return true;
    }
    return false;
}

// Device and virtual function of a caller, both 0 unless a query service
// maps the caller elsewhere.
s32 get_dev_id_vf_id(u32 user_dev, u32 *device, u32 *vf)
{
    *device = 0;
    *vf = 0;
    auto chip_of = (u32(*)(void))mod_slot(QM_ID_SYS, SYS_DRV_GET_CHIP_TYPE);
    if (!chip_of) {
        VENC_LOG(3, "check function ckfn_sys_get_chip_type fail");
        return -1;
    }
    // Neither the host-process query nor the id translation services are
    // bound in this system, so every caller works on device 0, VF 0.
    (void)chip_of();
    (void)user_dev;
    if (*vf > VENC_MAX_VF_ID) {
        VENC_LOG(3, "vf_id %u >= %u is error\n", *vf, VENC_MAX_VF_ID + 1);
        return (s32)VENC_ERR_USER_COPY;
    }
    u32 devs = __atomic_load_n(&g_device_num, __ATOMIC_RELAXED);
    if (*device >= devs) {
        VENC_LOG(3, "dev_id %u >= %u is error\n", *device, devs);
        return (s32)VENC_ERR_USER_COPY;
    }
    VENC_LOG(6, "dev_id = %u, vf_id = %u.\n", *device, *vf);
    return 0;
}

// The codec slot for a kind, or NULL with the absent-module text logged.
static void *venc_codec_mod_slot(u32 kind, bool set)
{
    u32 mod = kind == VENC_MOD_H264E ? QM_ID_H264E : kind == VENC_MOD_H265E ? QM_ID_H265E : QM_ID_JPEGE;
    u32 s = kind == VENC_MOD_JPEGE ? (set ? 25u : 26u) : (set ? 51u : 52u);
    void *f = mod_slot(mod, s);
    if (!f) {
        if (kind == VENC_MOD_H264E)
            VENC_LOG(3, "Error 0x%x: h264e module not loaded", VENC_ERR_NOT_READY);
        else if (kind == VENC_MOD_H265E)
            VENC_LOG(3, "Error 0x%x: h265e module not loaded", VENC_ERR_NOT_READY);
        else
            VENC_LOG(3, "Error 0x%x: JPEGE ko is not inserted, please check chip is or not support!\n",
                     VENC_ERR_NOT_READY);
    }
    return f;
}

static s32 venc_kind_refused(u32 kind)
{
    if (kind == VENC_MOD_RC) {
        VENC_LOG(3, "Error 0x%x: MODTYPE_RC is not support\n", VENC_ERR_NOT_SUPPORT);
        return (s32)VENC_ERR_NOT_SUPPORT;
    }
    VENC_LOG(3, "Error 0x%x: venc_mod_type %d out of range [1,%d]!\n", VENC_ERR_ILLEGAL_PARAM, (int)kind,
             (int)VENC_MOD_KIND_MAX);
    return (s32)VENC_ERR_ILLEGAL_PARAM;
}

s32 venc_get_other_mod_param(const struct venc_mod_param_cmd *cmd)
{
    struct venc_mod_param_rec rec;
    void *uaddr = (void *)(uintptr_t)cmd->user_addr;
    if (osal_copy_from_user(&rec, uaddr, sizeof(rec)) != 0) {
        VENC_LOG(3, "Error 0x%x: osal_copy_from_user fail\n", VENC_ERR_USER_COPY);
        return (s32)VENC_ERR_USER_COPY;
    }
    u32 device, vf;
    s32 r = get_dev_id_vf_id(cmd->dev_id, &device, &vf);
    if (r != 0) {
        VENC_LOG(3, "Error 0x%x: get vf id failed\n", r);
        return r;
    }
    osal_semaphore_t *sem = venc_mod_param_sem_with_vf(device, vf);
    if (osal_down_interruptible(sem) != 0)
        return -512;
    switch (rec.kind) {
    case VENC_MOD_LAYER:
        if (!cmpi_get_module_func_by_id(QM_ID_VENC)) {
            VENC_LOG(3, "Error 0x%x: VENC ko is not inserted,please check\n", VENC_ERR_NOT_READY);
            r = (s32)VENC_ERR_NOT_READY;
            break;
        }
        {
            const struct venc_mod_param_pair *p = venc_mod_param_with_vf(device, vf);
            memset(rec.words, 0, sizeof(rec.words));
            rec.words[0] = p->venc_buffer_cache;
            rec.words[1] = p->frame_buf_recycle;
        }
        break;
    case VENC_MOD_H264E:
    case VENC_MOD_H265E:
    case VENC_MOD_JPEGE: {
        auto get = (u32(*)(u32, u32, void *))venc_codec_mod_slot(rec.kind, false);
        if (!get) {
            r = (s32)VENC_ERR_NOT_READY;
            break;
        }
        r = venc_relabel((s32)get(device, vf, rec.words));
        if (r != 0)
            VENC_LOG(3, "Error 0x%x: venc get_other_mod_param error! venc mode type is %d.\n", r, (int)rec.kind);
        break;
    }
    default:
        r = venc_kind_refused(rec.kind);
        break;
    }
    osal_up(sem);
    if (osal_copy_to_user(uaddr, &rec, sizeof(rec)) != 0) {
        VENC_LOG(3, "Error 0x%x: osal_copy_to_user fail\n", VENC_ERR_USER_COPY);
        return (s32)VENC_ERR_USER_COPY;
    }
    return r;
}

// The layer's own words are only checked: a valid new pair is still
// refused, as the layer never changes them at run time.
static s32 venc_set_layer_mod_param(u32 device, u32 vf, const struct venc_mod_param_rec *rec)
{
    const struct venc_mod_param_pair *p = venc_mod_param_with_vf(device, vf);
    if (rec->words[0] == p->venc_buffer_cache && rec->words[1] == p->frame_buf_recycle)
        return 0;
    if (venc_pair_has_chn(device, vf)) {
        VENC_LOG(4, "Error 0x%x: chn is created,can't set VENC mod param\n", VENC_ERR_NOT_PERM);
        return (s32)VENC_ERR_NOT_PERM;
    }
    auto chip_of = (u32(*)(void))mod_slot(QM_ID_SYS, SYS_DRV_GET_CHIP_TYPE);
    u32 chip = chip_of ? chip_of() : 0;
    if (chip != 5 && chip != 6) {
        VENC_LOG(3, "Error 0x%x: modifying venc mod param is not support", VENC_ERR_NOT_SUPPORT);
        return (s32)VENC_ERR_NOT_SUPPORT;
    }
    if (rec->words[0] > 1) {
        VENC_LOG(3, "Error 0x%x: venc mod param venc_buffer_cache is illegal, should be [0, 1]",
                 VENC_ERR_ILLEGAL_PARAM);
        return (s32)VENC_ERR_ILLEGAL_PARAM;
    }
    if (rec->words[1] > 1) {
        VENC_LOG(3, "Error 0x%x: venc mod param frame_buf_recycle is illegal, should be [0, 1]",
                 VENC_ERR_ILLEGAL_PARAM);
        return (s32)VENC_ERR_ILLEGAL_PARAM;
    }
    VENC_LOG(3, "Error 0x%x: modifying venc mod param is not support", VENC_ERR_NOT_SUPPORT);
    return (s32)VENC_ERR_NOT_SUPPORT;
}

s32 venc_set_other_mod_param(const struct venc_mod_param_cmd *cmd)
{
    struct venc_mod_param_rec rec;
    if (osal_copy_from_user(&rec, (const void *)(uintptr_t)cmd->user_addr, sizeof(rec)) != 0) {
        VENC_LOG(3, "Error 0x%x: venc_mod_param copy_from_user fail\n", VENC_ERR_USER_COPY);
        return (s32)VENC_ERR_USER_COPY;
    }
    u32 device, vf;
    s32 r = get_dev_id_vf_id(cmd->dev_id, &device, &vf);
    if (r != 0) {
        VENC_LOG(3, "Error 0x%x: get vf id fail\n", r);
        return r;
    }
    osal_semaphore_t *sem = venc_mod_param_sem_with_vf(device, vf);
    if (osal_down_interruptible(sem) != 0)
        return -512;
    switch (rec.kind) {
    case VENC_MOD_LAYER:
        r = venc_set_layer_mod_param(device, vf, &rec);
        break;
    case VENC_MOD_H264E:
    case VENC_MOD_H265E:
    case VENC_MOD_JPEGE: {
        auto set = (u32(*)(u32, u32, const void *))venc_codec_mod_slot(rec.kind, true);
        if (!set) {
            r = (s32)VENC_ERR_NOT_READY;
            break;
        }
        r = venc_relabel((s32)set(device, vf, rec.words));
        if (r != 0)
            VENC_LOG(3, "Error 0x%x: device:%u vf_id:%u set mod param failed\n", r, device, vf);
        break;
    }
    default:
        r = venc_kind_refused(rec.kind);
        break;
    }
    osal_up(sem);
    return r;
}

int venc_intf_set_mod_param(void *rec, void *priv)
{
    (void)priv;
    if (!rec)
        return (int)VENC_ERR_NULL_PTR;
    return (int)venc_set_other_mod_param((const struct venc_mod_param_cmd *)rec);
}

int venc_intf_get_mod_param(void *rec, void *priv)
{
    (void)priv;
    if (!rec)
        return (int)VENC_ERR_NULL_PTR;
    return (int)venc_get_other_mod_param((const struct venc_mod_param_cmd *)rec);
}
