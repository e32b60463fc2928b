// Sharing of the picture processor among the virtual functions of a
// device: channel quotas per VF, the VF callbacks of calc type 3 that the
// media common module calls when the virtual-device manager creates,
// destroys or changes a VF, the VF's scheduling thread and its cores.
#ifndef MEDIA_VPC_VPC_VF_H
#define MEDIA_VPC_VPC_VF_H

#include "../../sim/vdevmgr/vdevmgr.h"  // the VF instance record
#include "vpc_internal.h"

// The VF's core words in the manager's instance record, read where every
// engine reads them (the manager's one layout, by its engine order): JPEG
// decoder, video decoder and picture processor (bit masks of cores on chip
// types 4 to 6, counts on the others).
#define VPC_VF_REC_JPEGD_CORES ((u32)ESKARN_INST_ENGINE_CORE(ESKARN_ENGINE_JPEGD))
#define VPC_VF_REC_VDEC_CORES ((u32)ESKARN_INST_ENGINE_CORE(ESKARN_ENGINE_VDEC))
#define VPC_VF_REC_VPC_CORES ((u32)ESKARN_INST_ENGINE_CORE(ESKARN_ENGINE_VPC))

// A VF has all the channels its quota gives.
#define VPC_ERR_VF_FULL 0xA0078009u

#define VPC_VF_USER_CHN_MAX 256u
#define VPC_VF_VDEC_CHN_MAX 256u

// Load and unload: quotas zeroed and VF 0 given 256 and 256, the core
// owners zeroed, the callbacks of calc type 3 registered and removed.
int vpc_chn_vf_manager_init(void);
void vpc_chn_vf_manager_uninit(void);
void vpc_init_hardware_vf_info(void);
void vpc_load_calc_func(void);
void vpc_unload_calc_func(void);

// Channel create and destroy: the VF of the calling process takes one of
// its channels (0 or a module-7 code), and gives it back.
s32 vpc_query_and_set_vf_id(struct vpc_chn *c, u32 mode);
void vpc_unset_vf_id(struct vpc_chn *c);

// The VF callbacks (the manager's instance record; device and VF).
int vpc_calc_init(void *instance);
int vpc_calc_uninit(void *instance);
int vpc_calc_update_vf_info(u32 dev, u32 vf);

// A VF's quota: maximum and in-use user channels, maximum and in-use
// decoder post-processing channels, the interrupts-bound flag. 0, or -1
// for ids out of range.
struct vpc_vf_quota {
    u32 max_chn, used_chn, max_vdec_chn, used_vdec_chn, irq_bound;
};
int vpc_get_vf_quota(u32 dev, u32 vf, struct vpc_vf_quota *q);
// The task of a VF's scheduling thread, or null when it has none.
osal_task_t *vpc_vf_thread(u32 dev, u32 vf);

#endif
