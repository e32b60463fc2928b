// Device-to-device topology: devices of one operating-system instance are
// joined by the coherent interconnect (type 0); any other pair takes the
// PCIe host link's type of the path between them.
#include <linux/errno.h>
#include <linux/export.h>
#include <linux/string.h>

#include <devdrv_interface.h>
#include <yorbane.h>

#include "../cadwenor/gornesh/torvelk3/devdrv_info.h"
#include "../cadwenor/gornesh/torvelk3/devdrv_log.h"
#include "dms_basic_info.h"

#define DMS_TOPOLOGY_PMLX 0
#define DMS_TOPOLOGY_DEFAULT 1
#define DMS_TOPOLOGY_PCIE_MAX 4

int dms_topology_check_in_the_same_os(u32 dev_id1, u32 dev_id2, bool *same)
{
    u32 master1 = 0, master2 = 0;
    int ret;

    ret = devdrv_get_master_devid_in_the_same_os(dev_id1, &master1);
    if (ret) {
        dms_err("Get master id failed. (ret=%d; dev_id1=%u)\n", ret, dev_id1);
        return ret;
    }
    ret = devdrv_get_master_devid_in_the_same_os(dev_id2, &master2);
    if (ret) {
        dms_err("Get master id failed. (ret=%d; dev_id2=%u)\n", ret, dev_id2);
        return ret;
    }
    *same = master1 == master2;
    return 0;
}

int dms_topology_check_pmlx_by_smp(u32 dev_id1, u32 dev_id2, bool *same)
{
    int ret = dms_topology_check_in_the_same_os(dev_id1, dev_id2, same);

    if (ret)
        dms_err("Failed to check whether they are in the same OS. (dev_id1=%u; dev_id2=%u; ret=%d)\n", dev_id1,
                dev_id2, ret);
    return ret;
}

int dms_get_dev_topology(u32 dev_id1, u32 dev_id2, u32 *topology_type)
{
    bool same = false;
    int type;
    int ret;

    if (!topology_type || dev_id2 >= DMS_TOPOLOGY_MAX_DEV2 || dev_id1 >= DMS_BASIC_MAX_DEV) {
        dms_err("Invalid parameter. (dev_id1=%u; dev_id2=%u; topology_type=%d)\n", dev_id1, dev_id2,
                topology_type ? 1 : 0);
        return -EINVAL;
    }
    *topology_type = DMS_TOPOLOGY_DEFAULT;
    ret = dms_topology_check_pmlx_by_smp(dev_id1, dev_id2, &same);
    if (ret) {
        dms_err("Check topology failed. (ret=%d; i=%d)\n", ret, 0);
        return ret;
    }
    if (same) {
        *topology_type = DMS_TOPOLOGY_PMLX;
        return 0;
    }
    type = (int)*topology_type;
    ret = devdrv_get_dev_topology(dev_id1, dev_id2, &type);
    if (ret) {
        dms_err("Get devices topology from pcie failed. (ret=%d; dev_id1=%u; dev_id2=%u)\n", ret, dev_id1, dev_id2);
        return ret;
    }
    *topology_type = (u32)type;
    dms_debug("Get topology type success. (dev_id1=%u; dev_id2=%u; topology_type=%d)\n", dev_id1, dev_id2, type);
    return 0;
}
EXPORT_SYMBOL(dms_get_dev_topology);

int hal_kernel_get_d2d_topology_type(u32 dev_id1, u32 dev_id2, u32 *topology_type)
{
    if (!topology_type || !uda_is_udevid_exist(dev_id1) || !uda_is_udevid_exist(dev_id2)) {
        dms_err("Invalid parameter. (dev_id1=%u; dev_id2=%u; topology_type=%s)\n", dev_id1, dev_id2,
                topology_type ? "OK" : "NULL");
        return -EINVAL;
    }
    if (!devdrv_manager_is_pf_device(dev_id1) || !devdrv_manager_is_pf_device(dev_id2))
        return -EOPNOTSUPP;
    return dms_get_dev_topology(dev_id1, dev_id2, topology_type);
}
EXPORT_SYMBOL_GPL(hal_kernel_get_d2d_topology_type);

static int dms_topology_check_io(const char *in, u32 in_len, const char *out, u32 out_len)
{
    if (!in || in_len != 2 * sizeof(u32)) {
        dms_err("Input arg is NULL, or in_len is wrong. (in_len=%u)\n", in_len);
        return -EINVAL;
    }
    if (!out || out_len != sizeof(u32)) {
        dms_err("Output arg is NULL, or out_len is wrong. (out_len=%u)\n", out_len);
        return -EINVAL;
    }
    return 0;
}

int dms_feature_get_dev_topology(void *feature, char *in, u32 in_len, char *out, u32 out_len)
{
    u32 logic[2], phy[2] = {0, 0}, vfid[2] = {0, 0};
    u32 type = DMS_TOPOLOGY_DEFAULT;
    int ret;
    int i;

    (void)feature;
    ret = dms_topology_check_io(in, in_len, out, out_len);
    if (ret)
        return ret;
    memcpy(logic, in, sizeof(logic));
    if (logic[0] >= DMS_BASIC_MAX_DEV || logic[1] >= DMS_BASIC_MAX_DEV) {
        dms_err("Input device id invalid. (dev_id1=%u; dev_id2=%u)\n", logic[0], logic[1]);
        return -EINVAL;
    }
    for (i = 0; i < 2; i++) {
        ret = devdrv_manager_container_logical_id_to_physical_id(logic[i], &phy[i], &vfid[i]);
        if (ret || vfid[i] != 0) {
            if (i == 0)
                dms_err("Logical id to physical id failed or container env. (ret=%d; dev_id1=%u; vfid1=%u)\n", ret,
                        logic[0], vfid[0]);
            else
                dms_err("Logical id to physical id failed or container env. (ret=%d; dev_id2=%u; vfid2=%u)\n", ret,
                        logic[1], vfid[1]);
            return -EINVAL;
        }
    }
    if (!devdrv_manager_is_pf_device(phy[0]) || !devdrv_manager_is_pf_device(phy[1]))
        return -EOPNOTSUPP;
    ret = dms_get_dev_topology(phy[0], phy[1], &type);
    if (ret) {
        dms_err("Get device topology failed. (ret=%d)\n", ret);
        return ret;
    }
    // Tools see every PCIe path type as one.
    if (type >= DMS_TOPOLOGY_DEFAULT && type <= DMS_TOPOLOGY_PCIE_MAX)
        type = DMS_TOPOLOGY_DEFAULT;
    memcpy(out, &type, sizeof(type));
    return 0;
}

int dms_feature_get_phy_devices_topology(void *feature, char *in, u32 in_len, char *out, u32 out_len)
{
    u32 ids[2], phy0 = 0, vfid = 0;
    u32 type = DMS_TOPOLOGY_DEFAULT;
    int ret;

    (void)feature;
    ret = dms_topology_check_io(in, in_len, out, out_len);
    if (ret)
        return ret;
    memcpy(ids, in, sizeof(ids));
    // Logical id 0 only tells whether the caller works on a virtual
    // function; the two ids given are physical.
    ret = devdrv_manager_container_logical_id_to_physical_id(0, &phy0, &vfid);
    if (ret) {
        dms_err("Logical id to physical id failed. (ret=%d)\n", ret);
        return ret;
    }
    if (vfid != 0)
        return -EOPNOTSUPP;
    if (!devdrv_manager_is_pf_device(ids[0]) || !devdrv_manager_is_pf_device(ids[1]))
        return -EOPNOTSUPP;
    ret = dms_get_dev_topology(ids[0], ids[1], &type);
    if (ret) {
        dms_err("Get device topology failed. (ret=%d)\n", ret);
        return ret;
    }
    memcpy(out, &type, sizeof(type));
    return 0;
}
