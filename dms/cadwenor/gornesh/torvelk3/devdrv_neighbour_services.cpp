// Services of the virtual-machine unit that the query
// handlers call, in their plain form for a build whose unit does not
// provide them: the unit's own definitions take their place at link time.
#include <linux/errno.h>

#include <linux/slab.h>
#include <linux/string.h>

#include <devdrv_interface.h>
#include <polvarik.h>

#include "devdrv_info.h"
#include "devdrv_log.h"
#include "devdrv_manager_query.h"

#define DEVDRV_WEAK __attribute__((weak))

// The physical function's counts come from its device record; a virtual
// function's AI cores are those the virtual-device manager gave it.
DEVDRV_WEAK int hvdevmng_get_aicore_num(u32 dev_id, u32 fid, u32 *num)
{
    struct devdrv_info *info = devdrv_get_devdrv_info_array(dev_id);
    u8 *res;
    int ret;

    if (!info || fid > VMNG_MAX_VF || !num)
        return -EINVAL;
    if (fid == 0) {
        *num = info->ai_core_num;
        return 0;
    }
    res = (u8 *)kzalloc(VMNG_SOC_RES_LEN, GFP_KERNEL);
    if (!res)
        return -ENOMEM;
    ret = vmngh_enquire_soc_resource(dev_id, fid, res);
    if (!ret)
        memcpy(num, res + VMNG_SOC_V456, sizeof(*num));
    kfree(res);
    return ret;
}

DEVDRV_WEAK int hvdevmng_get_aicpu_num(u32 dev_id, u32 fid, u32 *num, u32 *bitmap)
{
    struct devdrv_info *info = devdrv_get_devdrv_info_array(dev_id);

    if (!info || fid != 0 || !num || !bitmap)
        return -EINVAL;
    *num = info->ai_cpu_core_num;
    *bitmap = info->aicpu_occupy_bitmap;
    return 0;
}

// Device resources 4 to 7 and 9 are the device's answer; the task
// scheduler's own resources (0 to 3) are kept by the virtual-machine unit.
DEVDRV_WEAK int hvdevmng_get_dev_resource(u32 dev_id, u32 tsid, void *request)
{
    struct devdrv_resource_query *q = (struct devdrv_resource_query *)request;

    if (dev_id >= DEVDRV_MAX_DAVINCI_NUM || tsid != 0 || !q || q->fid > DEVDRV_FUNC_MAX_ID || q->info_type > 9) {
        devdrv_drv_err("Invalid para. (devid=%u; fid=%u; info_type=%u).\n", dev_id, q ? q->fid : 0,
                       q ? q->info_type : 0);
        return -EINVAL;
    }
    if (q->info_type <= 3)
        return -EOPNOTSUPP;
    if (q->info_type == 8)
        return -EINVAL;
    return devdrv_manager_h2d_query_resource_info(dev_id, q);
}

// Virtual-device resources are answered by the virtual-device unit.
DEVDRV_WEAK int devdrv_manager_get_vdev_resource_info(struct devdrv_resource_info *info)
{
    (void)info;
    return -EOPNOTSUPP;
}
