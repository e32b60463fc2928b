// Virtual-function compute sharing: the VFs' scheduling tokens.
#ifndef MEDIA_KASPIND_KASPIND_VF_H
#define MEDIA_KASPIND_KASPIND_VF_H

#include <linux/types.h>

#define DVPP_VF_ID_MAX 8u   // VF ids 1..8; 0 is the physical function
#define DVPP_VF_IDS 9u      // ids 0..8
#define DVPP_VF_DEV_NUM 2u  // devices the VF table has room for

// Scheduling token of VF `vf_id` of the device (40 bits; VF 0 reads VF 1's
// registers); 0 for ids out of range or an unmapped window.
u64 dvpp_get_vf_tocken(u32 dev_id, u32 vf_id);
// The VF group the device's STARS scheduler puts VF `vf_id` in.
u32 dvpp_get_vf_group_id(u32 dev_id, u32 vf_id);
// The VF's share of its group's tokens in percent (100 for VF 0), at most
// 100; 0 when the group holds no tokens or the id is out of range.
u32 dvpp_get_vf_tocken_ratio(u32 dev_id, u32 vf_id);

#endif
