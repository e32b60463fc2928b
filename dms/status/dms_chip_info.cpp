// Chip facts of a device for other host modules, from the record the
// device's ready information filled.
#include <linux/errno.h>
#include <linux/export.h>

#include <yorbane.h>

#include "../cadwenor/gornesh/torvelk3/devdrv_info.h"
#include "../cadwenor/gornesh/torvelk3/devdrv_log.h"
#include "dms_chip_info.h"

static inline const char *dms_ptr_state(const void *p) { return p ? "OK" : "NULL"; }

static struct devdrv_info *dms_chip_dev_info(u32 dev_id)
{
    struct devdrv_info *info = devdrv_manager_get_devdrv_info(dev_id);

    if (!info)
        dms_err("Device is not initialized. (dev_id=%u)\n", dev_id);
    return info;
}

int hal_kernel_get_device_chip_die_id(u32 dev_id, u32 *chip_id, u32 *die_id)
{
    struct devdrv_info *info;

    if (!chip_id || !die_id || !uda_is_udevid_exist(dev_id)) {
        dms_err("Invalid parameter. (dev_id=%u; chip_id=%s; die_id=%s)\n", dev_id, dms_ptr_state(chip_id),
                dms_ptr_state(die_id));
        return -EINVAL;
    }
    info = dms_chip_dev_info(dev_id);
    if (!info)
        return -EINVAL;
    *chip_id = info->chip_id;
    *die_id = info->die_id;
    return 0;
}
EXPORT_SYMBOL(hal_kernel_get_device_chip_die_id);

// SoC types by the unified-device layer's chip type; chip type 3 names
// two SoCs told apart by the record's soc_type byte.
static u32 dms_soc_type_of(int chip_type, u8 soc_byte)
{
    static const u32 map[] = {0, 1, 4, 5, 7, 12};

    if (chip_type == 3 && soc_byte == 1)
        return 13;
    if (chip_type > 5)
        return 15;
    return map[chip_type];
}

int hal_kernel_get_soc_type(u32 dev_id, u32 *soc_type)
{
    struct devdrv_info *info;
    int chip_type;

    if (!soc_type || !uda_is_udevid_exist(dev_id)) {
        dms_err("Invalid parameter. (dev_id=%u; soc_type=%s)\n", dev_id, dms_ptr_state(soc_type));
        return -EINVAL;
    }
    info = dms_chip_dev_info(dev_id);
    if (!info)
        return -EINVAL;
    chip_type = uda_get_chip_type(dev_id);
    if (chip_type < 0) {
        dms_err("Get chip type failed. (dev_id=%u; ret=%d)\n", dev_id, chip_type);
        return chip_type;
    }
    *soc_type = dms_soc_type_of(chip_type, info->soc_type);
    return 0;
}
EXPORT_SYMBOL(hal_kernel_get_soc_type);

int hal_kernel_get_device_addr_mode(u32 dev_id, u32 *addr_mode)
{
    struct devdrv_info *info;

    if (!addr_mode || !uda_is_udevid_exist(dev_id)) {
        dms_err("Invalid parameter. (dev_id=%u; addr_mode=%s)\n", dev_id, dms_ptr_state(addr_mode));
        return -EINVAL;
    }
    info = dms_chip_dev_info(dev_id);
    if (!info)
        return -EINVAL;
    *addr_mode = info->addr_mode;
    return 0;
}
EXPORT_SYMBOL(hal_kernel_get_device_addr_mode);
