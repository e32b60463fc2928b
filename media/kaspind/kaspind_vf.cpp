// Virtual-function compute sharing: the VFs' scheduling tokens, read from
// the virtual-register window of each device's STARS scheduler.
#include <linux/kernel.h>
#include <linux/module.h>

#include "kaspind_internal.h"
#include "kaspind_perf.h"
#include "kaspind_services.h"
#include "kaspind_vf.h"

#define STARS_KIND_VIRT 1u
#define VF_TOKEN_HIGH 0x3B0u
#define VF_TOKEN_LOW 0x3F0u
#define VF_GROUP_ID 0x0Cu

// Register offset of a VF's entry; VF 0 uses VF 1's.
static u32 vf_reg(u32 vf_id) { return vf_id == 0 ? 0 : 4 * (vf_id - 1); }

u64 dvpp_get_vf_tocken(u32 dev_id, u32 vf_id)
{
    if (vf_id > DVPP_VF_ID_MAX)
        return 0;
    u32 r = vf_reg(vf_id);
    u64 high = dvpp_stars_readl(dev_id, STARS_KIND_VIRT, VF_TOKEN_HIGH + r) & 0xFFu;
    return (high << 32) + dvpp_stars_readl(dev_id, STARS_KIND_VIRT, VF_TOKEN_LOW + r);
}
EXPORT_SYMBOL(dvpp_get_vf_tocken);

u32 dvpp_get_vf_group_id(u32 dev_id, u32 vf_id)
{
    if (vf_id > DVPP_VF_ID_MAX)
        return 0;
    return dvpp_stars_readl(dev_id, STARS_KIND_VIRT, VF_GROUP_ID + vf_reg(vf_id)) & 0xFFu;
}
EXPORT_SYMBOL(dvpp_get_vf_group_id);

// The VF's token against the sum of its group's: the scheduler counts VFs
// 1 to 8 on chip type 4 and 1 to 3 elsewhere. A VF outside that range
// still counts its own token, so a share never exceeds 100.
u32 dvpp_get_vf_tocken_ratio(u32 dev_id, u32 vf_id)
{
    if (vf_id == 0)
        return 100;
    if (vf_id > DVPP_VF_ID_MAX)
        return 0;
    u32 counted = kaspind_sys_chip_type() == 4 ? DVPP_VF_IDS : 4;
    u32 group = dvpp_get_vf_group_id(dev_id, vf_id);
    u64 own = dvpp_get_vf_tocken(dev_id, vf_id);
    u64 sum = vf_id < counted ? 0 : own;

    for (u32 w = 1; w < counted; w++)
        if (dvpp_get_vf_group_id(dev_id, w) == group)
            sum += dvpp_get_vf_tocken(dev_id, w);
    if (sum == 0)
        return 0;
    return (u32)min_t(u64, own * 100 / sum, 100);
}
EXPORT_SYMBOL(dvpp_get_vf_tocken_ratio);
