// The decoder's side of its post-processing channels in `vpc`: whether the
// decoder runs them at all (the module switch), and the colour-space
// conversion settings of a channel's post-processing, which the system
// device's CSC commands reach through the callbacks registered here.
#include <linux/string.h>

#include "ulvaris.h"
#include "vdec_internal.h"

#define VPC_SLOT_SET_CSC 6u
#define VPC_SLOT_GET_CSC 7u

typedef int (*vpc_csc_fn)(u32, struct qm_csc_conf *);
typedef struct dvpp_device_info *(*comm_device_info_fn)(void);
typedef void (*sys_csc_cb_fn)(void *, void *);

static_assert(sizeof(struct qm_csc_conf) == 400, "colour-conversion record");

// ---------------------------------------------------------------- module switch
int vdec_set_using_vpc(void)
{
    comm_device_info_fn info = VDEC_SLOT(QM_ID_DVPP_COMM, DVPP_COMM_GET_DEVICE_INFO, comm_device_info_fn);
    if (!info) {
        VDEC_LOG(3, "dvpp_comm_get_device_info is null!");
        return -1;
    }
    if (!info()) {
        VDEC_LOG(3, "Get dvpp device info error!");
        return -1;
    }
    g_vdec_using_vpc = device_get_vpc_in_zqvcore() == 1 ? 1 : 0;
    return 0;
}

u32 vdec_get_using_vpc(void) { return g_vdec_using_vpc; }

// ---------------------------------------------------------------- colour conversion
// The checks set and get share: 0 with vdec_sem held and *out set, or the
// error code.
static int csc_enter(const struct qm_csc_conf *conf, const char *what, struct vdec_chn **out)
{
    if (!conf) {
        VDEC_LOG(3, "Error 0x%x: null ptr ", VDEC_ERR_NULL_PTR);
        return (int)VDEC_ERR_NULL_PTR;
    }
    s32 idx = (s32)conf->chn;
    int r = vdec_check_chn_index(idx);
    if (r != 0)
        return r;
    struct vdec_chn *c = &g_vdec_chn[idx];
    if (g_vdec_using_vpc == 1) {
        VDEC_LOG(3, "Error 0x%x: pid %u usr chn %d device %d chn %d not support %s csc!", VDEC_ERR_NOT_SUPPORT, c->pid,
                 (int)c->usr_chn_id, idx / (int)VDEC_CHN_PER_DEV, idx % (int)VDEC_CHN_PER_DEV, what);
        return (int)VDEC_ERR_NOT_SUPPORT;
    }
    if (osal_down(&c->vdec_sem) != 0) {
        VDEC_CHN_LOG(3, c, "semaphore down fail!");
        return VDEC_ERR_RESTART;
    }
    if (c->state != VDEC_CHN_STATE_CREATED) {
        osal_up(&c->vdec_sem);
        VDEC_LOG(3, "Error 0x%x: pid %u usr chn %d device id %d, chn %d doesn't created!", VDEC_ERR_UNEXIST, c->pid,
                 (int)c->usr_chn_id, idx / (int)VDEC_CHN_PER_DEV, idx % (int)VDEC_CHN_PER_DEV);
        return (int)VDEC_ERR_UNEXIST;
    }
    *out = c;
    return 0;
}

// A set or a get forwarded to the channel's post-processing in `vpc`;
// the two differ only in the slot and the answer when it is missing.
static int csc_forward(struct qm_csc_conf *conf, bool set)
{
    struct vdec_chn *c = NULL;
    int r = csc_enter(conf, set ? "set" : "get", &c);
    if (r != 0)
        return r;
    vpc_csc_fn fn = VDEC_SLOT(QM_ID_VPC, set ? VPC_SLOT_SET_CSC : VPC_SLOT_GET_CSC, vpc_csc_fn);
    if (!fn) {
        osal_up(&c->vdec_sem);
        if (set)
            VDEC_LOG(3, "Error 0x%x: pfn_vpc_exp_func or pfn_vpc_exp_func->pfn_vpc_set_csc_param is null!",
                     VDEC_ERR_SYS);
        else
            VDEC_CHN_LOG(3, c, "pfn_vpc_exp_func or pfn_vpc_get_csc_param is null!");
        return (int)(set ? VDEC_ERR_SYS : VDEC_ERR_NULL_PTR);
    }
    r = fn(conf->chn, conf);
    if (r != 0 && set)
        VDEC_LOG(3, "vdec set vpc csc param failed!, ret %d", r);
    else if (r != 0)
        VDEC_CHN_LOG(3, c, "get vpc csc param failed! ret %d", r);
    osal_up(&c->vdec_sem);
    return r;
}

int set_vdec_csc_param(struct qm_csc_conf *conf) { return csc_forward(conf, true); }
int get_vdec_csc_param(struct qm_csc_conf *conf) { return csc_forward(conf, false); }

// The conversion of a channel's post-processing back to its default (mode
// 0) after a reset; vdec_sem held by the caller.
int set_vpc_default_csc_param(s32 idx)
{
    vpc_csc_fn set = VDEC_SLOT(QM_ID_VPC, VPC_SLOT_SET_CSC, vpc_csc_fn);
    if (!set) {
        VDEC_LOG(3, "Error 0x%x: pfn_vpc_exp_func or pfn_vpc_exp_func->pfn_vpc_set_csc_param is null!",
                 VDEC_ERR_NULL_PTR);
        return (int)VDEC_ERR_NULL_PTR;
    }
    struct qm_csc_conf conf;
    memset(&conf, 0, sizeof(conf));
    conf.mod_id = QM_ID_VDEC;
    conf.chn = (u32)idx;
    conf.mode = 0;
    int r = set((u32)idx, &conf);
    if (r != 0)
        VDEC_LOG(3, "vdec set vpc csc param failed!");
    return r;
}

// The callbacks of the system device's CSC commands for decoder channels.
static int vdec_set_csc_param(struct qm_csc_conf *conf) { return set_vdec_csc_param(conf); }
static int vdec_get_csc_param(struct qm_csc_conf *conf) { return get_vdec_csc_param(conf); }

void vdec_register_csc(bool on)
{
    sys_csc_cb_fn reg = VDEC_SLOT(QM_ID_SYS, SYS_SET_VDEC_CSC_CALLBACK, sys_csc_cb_fn);
    if (!reg) {
        VDEC_LOG(3, "check function sys_set_vdec_csc_callback fail");
        return;
    }
    if (on)
        reg((void *)vdec_set_csc_param, (void *)vdec_get_csc_param);
    else
        reg(NULL, NULL);
}
