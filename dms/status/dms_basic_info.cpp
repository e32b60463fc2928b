// The basic-information feature unit: its rows with the framework, the
// device id translation its handlers share, and the PCIe identity, split
// mode and GPIO level handlers. Started by the module entry itself.
#include <linux/errno.h>
#include <linux/gpio.h>
#include <linux/string.h>

#include <devdrv_interface.h>
#include <grottel.h>
#include <helvast.h>
#include <polvarik.h>
#include <yorbane.h>

#include "../cadwenor/gornesh/torvelk3/devdrv_log.h"
#include "../core/dms_feature.h"
#include "../core/dms_init.h"
#include "dms_basic_info.h"
#include "dms_chip_info.h"

#define DMS_BASIC_OWNER "dms_basic"
#define DMS_PCIE_INFO_LEN 32
// Bytes of the link's identity record passed on: four identity words and
// bus, device and function numbers (the domain after them is not).
#define DMS_PCIE_INFO_COPY 28
#define DMS_GPIO_MAX 511
#define DMS_GPIO_LABEL "gpio-read"

int dms_trans_and_check_id(u32 logic_id, u32 *phy_id, u32 *vfid)
{
    int ret;

    if (logic_id >= DMS_BASIC_MAX_DEV) {
        dms_err("Wrong logic id. (logic_id=%u)\n", logic_id);
        return -EINVAL;
    }
    ret = devdrv_manager_container_logical_id_to_physical_id(logic_id, phy_id, vfid);
    if (ret) {
        dms_err("Transfer logic id to phy id failed. (logic_id=%u; ret=%d)\n", logic_id, ret);
        return ret;
    }
    if (*phy_id >= DMS_BASIC_MAX_DEV) {
        dms_err("wrong phy id. (logic_id=%u; phy_id=%u)\n", logic_id, *phy_id);
        return -EINVAL;
    }
    return 0;
}

int dms_soc_get_pcie_info(void *feature, char *in, u32 in_len, char *out, u32 out_len)
{
    struct devdrv_pcie_id_info id;
    u8 result[DMS_PCIE_INFO_LEN];
    u32 logic_id, phy_id = 0, vfid = 0;
    int ret;

    (void)feature;
    if (!in || in_len != sizeof(u32)) {
        dms_err("input arg is NULL, or in_len is wrong. (in_len=%u)\n", in_len);
        return -EINVAL;
    }
    if (!out || out_len != DMS_PCIE_INFO_LEN) {
        dms_err("output arg is NULL, or out_len is wrong. (out_len=%u)\n", out_len);
        return -EINVAL;
    }
    ret = memcpy_s(&logic_id, sizeof(logic_id), in, sizeof(u32));
    if (ret) {
        dms_err("call memcpy_s failed. (ret=%d)\n", ret);
        return ret;
    }
    ret = dms_trans_and_check_id(logic_id, &phy_id, &vfid);
    if (ret) {
        dms_err("can't transform virt id. (virt_id=%u; ret=%d)\n", logic_id, ret);
        return ret;
    }
    memset(&id, 0, sizeof(id));
    ret = devdrv_get_pcie_id_info(phy_id, &id);
    if (ret) {
        dms_err("get pcie id info failed. (ret=%d)\n", ret);
        return ret;
    }
    memset(result, 0, sizeof(result));
    static_assert(sizeof(id) >= DMS_PCIE_INFO_COPY, "the link's record holds the copied words");
    memcpy(result, &id, DMS_PCIE_INFO_COPY);
    ret = memcpy_s(out, out_len, result, sizeof(result));
    if (ret) {
        dms_err("call memcpy_s failed. (ret=%d)\n", ret);
        return ret;
    }
    return 0;
}

int dms_get_device_split_mode(void *feature, char *in, u32 in_len, char *out, u32 out_len)
{
    u32 logic_id, phy_id = 0, vfid = 0;
    u32 mode;
    int ret;

    (void)feature;
    if (!in || in_len != sizeof(u32)) {
        dms_err("input arg is NULL, or in_len is wrong. (in_len=%u)\n", in_len);
        return -EINVAL;
    }
    if (!out || out_len != sizeof(u32)) {
        dms_err("output arg is NULL, or out_len is wrong. (out_len=%u)\n", out_len);
        return -EINVAL;
    }
    memcpy(&logic_id, in, sizeof(logic_id));
    ret = dms_trans_and_check_id(logic_id, &phy_id, &vfid);
    if (ret) {
        dms_err("can't transform virt id. (dev_id=%u; ret=%d)\n", logic_id, ret);
        return ret;
    }
    mode = vmng_get_device_split_mode(phy_id);
    memcpy(out, &mode, sizeof(mode));
    return 0;
}

int dms_get_gpio_status(void *feature, char *in, u32 in_len, char *out, u32 out_len)
{
    u32 dev_id, num;
    u32 level;
    int ret;

    (void)feature;
    if (!in || in_len != 2 * sizeof(u32) || !out || out_len != sizeof(u32)) {
        dms_err("Invalid para. (in=%s; in_len=%u; out=%s; out_len=%u)\n", in ? "OK" : "NULL", in_len,
                out ? "OK" : "NULL", out_len);
        return -EINVAL;
    }
    memcpy(&dev_id, in, sizeof(dev_id));
    memcpy(&num, in + sizeof(u32), sizeof(num));
    if (dev_id >= DMS_BASIC_MAX_DEV) {
        dms_err("Invalid device id. (dev_id=%u)\n", dev_id);
        return -EINVAL;
    }
    if (num > DMS_GPIO_MAX) {
        dms_err("Invalid GPIO. (num=%u)\n", num);
        return -EINVAL;
    }
    ret = gpio_request(num, DMS_GPIO_LABEL);
    if (ret) {
        dms_err("GPIO request failed. (num=%u)\n", num);
        return ret;
    }
    level = (u32)gpio_get_value(num);
    gpio_free(num);
    memcpy(out, &level, sizeof(level));
    return 0;
}

static struct dms_feature_def g_basic_info_features[] = {
    {DMS_BASIC_OWNER, 0x45, 0x7, NULL, NULL, 0x7FF, 0, dms_soc_get_pcie_info},
    {DMS_BASIC_OWNER, 0x45, 0x1D, NULL, NULL, 0x17FF, 0, dms_feature_get_chip_info},
    {DMS_BASIC_OWNER, 0x45, 0xF, NULL, NULL, 0x7FF, 0, dms_get_device_split_mode},
    {DMS_BASIC_OWNER, 0x6003B, 0, NULL, NULL, 0x7F1, 0, dms_get_gpio_status},
    {DMS_BASIC_OWNER, 0x45, 0xE, NULL, NULL, 0x7FF, 0, dms_feature_get_dev_topology},
    {DMS_BASIC_OWNER, 0x45, 0x16, NULL, NULL, 0x7FF, 0, dms_feature_get_phy_devices_topology},
};

DMS_FEATURE_UNIT(DMS_MODULE_BASIC_INFO, g_basic_info_features)
