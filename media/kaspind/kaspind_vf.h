// Virtual-function compute sharing: the engines' VF callbacks by calc type,
// the virtual-device manager's client, the VF lookups and the VFs'
// scheduling tokens.
#ifndef MEDIA_KASPIND_KASPIND_VF_H
#define MEDIA_KASPIND_KASPIND_VF_H

#include <linux/types.h>

#define DVPP_VF_ID_MAX 8u   // VF ids 1..8; 0 is the physical function
#define DVPP_VF_IDS 9u      // ids 0..8
#define DVPP_VF_DEV_NUM 2u  // devices the VF table has room for

// Engines that share their cores with VFs, by calc type; 0 and 1 are
// accepted and ignored.
enum dvpp_calc_type {
    DVPP_CALC_PNGD = 2,
    DVPP_CALC_VPC = 3,
    DVPP_CALC_VDEC = 4,
    DVPP_CALC_VENC = 5,
    DVPP_CALC_TYPE_NUM = 6,
};
// An engine's VF callbacks: reserve and release its share for the virtual
// device manager's instance record, follow a VF's change.
typedef int (*dvpp_calc_instance_fn)(void *instance);
typedef int (*dvpp_calc_update_fn)(u32 dev_id, u32 vf_id);

// The client type and the manager's record fields read here (byte offsets).
#define DVPP_ESKARN_CLIENT_TYPE 4u
#define DVPP_INST_TYPE 0u
#define DVPP_INST_DEV_ID 44u
#define DVPP_INST_VF_ID 48u
#define DVPP_INST_CORE_NUM 64u
#define DVPP_INST_TOTAL_CORE_NUM 68u
#define DVPP_INST_AICPU_BITMAP 252u
#define DVPP_INST_CORE_BITMAP 280u  // three u32, one per profiling engine
#define DVPP_INST_LEN 292u          // the part of the record read here
#define DVPP_VFI_DEV_ID 20u
#define DVPP_VFI_VF_ID 24u
#define DVPP_VFI_VF_AICPU 520u
#define DVPP_VFI_VFG_AICPU 856u
#define DVPP_VFI_LEN 860u
#define DVPP_VF_CORE_NUM_MAX 8u
#define DVPP_PROF_CORE_ENGINES 3u

void dvpp_calc_register_func(u32 calc_type, dvpp_calc_instance_fn init, dvpp_calc_instance_fn uninit,
                             dvpp_calc_update_fn update);
void dvpp_calc_unregister_func(u32 calc_type);
// The VF of the calling process: 0 (outputs written only when a service
// answered) or -1.
int dvpp_calc_get_vf_id(u32 dev_id, u32 *phy_dev_id, u32 *vf_id, u32 flag);
// The physical function and VF a device id stands for: 0 or -1.
int dvpp_calc_dev_id_to_pf_vf_id(u32 dev_id, u32 vf_id, u32 *pf_id_out, u32 *vf_id_out);
// An external device id in place: ids above 31 name VF (id & 15) + 1 of
// physical function (id - 32) >> 4.
int dvpp_calc_dev_id_to_pf_vf_id_ex(u32 *dev_id, u32 *vf_id);
u32 dvpp_calc_get_drv_required_dev_id(u32 unused, u32 dev_id);
u32 dvpp_calc_get_mem_alloc_required_dev_id(u32 unused, u32 dev_id);
// The virtual-device manager's callbacks.
int dvpp_calc_init_instance(void *instance);
int dvpp_calc_uninit_instance(void *instance);
int dvpp_calc_update_vf_info(void *vf_info);
// Whether VF `vf_id` of the device has its engines' shares (1) or not (0).
u32 dvpp_calc_vf_is_inited(u32 dev_id, u32 vf_id);

// Scheduling token of VF `vf_id` of the device (40 bits; VF 0 reads VF 1's
// registers); 0 for ids out of range or an unmapped window.
u64 dvpp_get_vf_tocken(u32 dev_id, u32 vf_id);
// The VF group the device's STARS scheduler puts VF `vf_id` in.
u32 dvpp_get_vf_group_id(u32 dev_id, u32 vf_id);
// The VF's share of its group's tokens in percent (100 for VF 0), at most
// 100; 0 when the group holds no tokens or the id is out of range.
u32 dvpp_get_vf_tocken_ratio(u32 dev_id, u32 vf_id);

#endif
