// Which chip a device is: the chip-information feature builds the chip
// type, name and version from what the device reported at ready (and, for
// a virtual function, its template name); other host modules read the
// chip and die ids, SoC type and address mode from the device record.
#include <linux/errno.h>
#include <linux/export.h>
#include <linux/slab.h>
#include <linux/string.h>

#include <grottel.h>
#include <helvast.h>
#include <polvarik.h>
#include <yorbane.h>

#include "../cadwenor/gornesh/torvelk3/devdrv_container.h"
#include "../cadwenor/gornesh/torvelk3/devdrv_info.h"
#include "../cadwenor/gornesh/torvelk3/devdrv_log.h"
#include "../cadwenor/gornesh/torvelk3/devdrv_manager_query.h"
#include "dms_basic_info.h"
#include "dms_chip_info.h"

static_assert(sizeof(struct dms_chip_info) == 104, "chip information record size");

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

// ---- the chip-information feature

struct dms_chip_value_name {
    u32 value;
    const char *name;
};
static const struct dms_chip_value_name g_chip_value_name_map[] = {
    {DMS_CHIP_VALUE_K1, "K1"},   {DMS_CHIP_VALUE_K3, "K3"},   {DMS_CHIP_VALUE_K1P, "K1P"},
    {DMS_CHIP_VALUE_K1B, "K1B"}, {DMS_CHIP_VALUE_K3B, "K3B"},
};
static const char *const g_aicore_freq_level[] = {"NULL", "", "Pro", "Premium"};
static const char *const g_aicore_num_level[] = {"NULL", "A", "B", "C"};

#define DMS_CHIP_TYPE_NAME "Torvel"
#define DMS_CHIP_LEVEL_MAX 3
#define DMS_K3_FREQ_PRO 1100
#define DMS_K3_FREQ_PREMIUM 1200
#define DMS_K3_CORES_A 32
#define DMS_K1P_CORES_1 10
#define DMS_K1P_CORES_3 8

// What one answer is built from.
struct dms_chip_facts {
    u32 chip_version;
    u32 chip_value;
    u32 aicore_num;
    u32 aicore_num_level;
    u32 aicore_freq;
    u32 aicore_freq_level;
};

static int dms_chip_get_facts(u32 phy_id, u32 vfid, bool vdev_caller, struct dms_chip_facts *f)
{
    struct dms_dev_ctrl_block *cb = dms_get_dev_cb(phy_id);
    struct devdrv_info *info;
    int ret;

    if (!cb) {
        dms_err("Get device ctrl block failed. (dev_id=%u)\n", phy_id);
        return -ENODEV;
    }
    info = (struct devdrv_info *)READ_ONCE(cb->dev_info);
    if (!info) {
        dms_err("Device ctrl dev_info is null. (dev_id=%u)\n", phy_id);
        return -ENODEV;
    }
    if (!info->pdata)
        return -ENODEV;
    spin_lock_bh(&info->spinlock);
    f->chip_version = info->chip_version;
    f->chip_value = info->chip_name;
    f->aicore_num = info->ai_core_num;
    f->aicore_num_level = info->pdata->ready_byte_d7;
    f->aicore_freq = (u32)info->ai_core_freq;
    f->aicore_freq_level = info->pdata->ready_byte_d8;
    spin_unlock_bh(&info->spinlock);
    if (vdev_caller) {
        ret = hvdevmng_get_aicore_num(phy_id, vfid, &f->aicore_num);
        if (ret) {
            dms_err("Get container aicore num failed. (dev_id=%u; vfid=%u; ret=%d)\n", phy_id, vfid, ret);
            return ret;
        }
    }
    return 0;
}

static int dms_chip_name_k3_suffix(char *name, const struct dms_chip_facts *f, u32 phy_id)
{
    int ret;

    if (f->aicore_freq_level >= 1 && f->aicore_freq_level <= DMS_CHIP_LEVEL_MAX && f->aicore_num_level >= 1 &&
        f->aicore_num_level <= DMS_CHIP_LEVEL_MAX) {
        ret = strcat_s(name, DMS_CHIP_STR_LEN, g_aicore_freq_level[f->aicore_freq_level]);
        if (ret) {
            dms_err("Strcat chip name by aicore freq level failed. (ret=%d)\n", ret);
            return ret;
        }
        ret = strcat_s(name, DMS_CHIP_STR_LEN, g_aicore_num_level[f->aicore_num_level]);
        if (ret)
            dms_err("Strcat chip name by aicore num level failed. (ret=%d)\n", ret);
        return ret;
    }
    if (f->aicore_freq >= DMS_K3_FREQ_PRO) {
        ret = strcat_s(name, DMS_CHIP_STR_LEN, f->aicore_freq > DMS_K3_FREQ_PREMIUM ? "Premium" : "Pro");
        if (ret) {
            dms_err("Strcat chip name by aicore freq fail. (dev_id=%u; frequency=%u; ret=%d)\n", phy_id,
                    f->aicore_freq, ret);
            return ret;
        }
    }
    ret = strcat_s(name, DMS_CHIP_STR_LEN, f->aicore_num >= DMS_K3_CORES_A ? "A" : "B");
    if (ret)
        dms_err("Strcat chip name by aicore num fail. (dev_id=%u; num=%u; ret=%d)\n", phy_id, f->aicore_num, ret);
    return ret;
}

static int dms_chip_name_k1p_suffix(char *name, const struct dms_chip_facts *f, u32 phy_id)
{
    const char *suffix;
    int ret;

    if (f->aicore_num == DMS_K1P_CORES_1) {
        suffix = "1";
    } else if (f->aicore_num == DMS_K1P_CORES_3) {
        suffix = "3";
    } else {
        dms_err("Aicore number is invalid. (dev_id=%u; aicore_num=%u)\n", phy_id, f->aicore_num);
        return DMS_CHIP_ERR_AICORE;
    }
    ret = strcat_s(name, DMS_CHIP_STR_LEN, suffix);
    if (ret)
        dms_err("Set chip name only by aicore number fail. (dev_id=%u; ret=%d)\n", phy_id, ret);
    return ret;
}

static int dms_chip_set_name(char *name, const struct dms_chip_facts *f, u32 virt_id, u32 phy_id, bool vdev_caller)
{
    const struct dms_chip_value_name *model = NULL;
    size_t i;
    int ret;

    ret = strcpy_s(name, DMS_CHIP_STR_LEN, "unknown");
    if (ret) {
        dms_err("Set initial chip name failed. (virt_id=%u; dev_id=%u; ret=%d)\n", virt_id, phy_id, ret);
        return ret;
    }
    for (i = 0; i < ARRAY_SIZE(g_chip_value_name_map); i++)
        if (g_chip_value_name_map[i].value == f->chip_value)
            model = &g_chip_value_name_map[i];
    if (!model)
        return 0;
    ret = strcpy_s(name, DMS_CHIP_STR_LEN, model->name);
    if (ret) {
        if (vdev_caller)
            dms_err("Translate chip name failed. (dev_id=%u; ret=%d)\n", phy_id, ret);
        else
            dms_err("Translate chip name failed. (ret=%d)\n", ret);
        return ret;
    }
    if (vdev_caller)
        return 0;
    if (model->value == DMS_CHIP_VALUE_K3) {
        ret = dms_chip_name_k3_suffix(name, f, phy_id);
        if (ret)
            dms_err("Set chip name by aicore number and freq fail. (dev_id=%u; ret=%d)\n", phy_id, ret);
        return ret;
    }
    if (model->value == DMS_CHIP_VALUE_K1P)
        return dms_chip_name_k1p_suffix(name, f, phy_id);
    return 0;
}

// Appends the virtual device's template name; the name fills its 16 bytes
// without a terminator when it is that long, so at most 16 are read.
static int dms_chip_append_template(char *name, u32 phy_id, u32 vfid)
{
    u8 *res = (u8 *)kzalloc(VMNG_SOC_RES_LEN, GFP_KERNEL);
    int ret;

    if (!res)
        return -ENOMEM;
    ret = vmngh_enquire_soc_resource(phy_id, vfid, res);
    if (ret) {
        kfree(res);
        dms_err("Enquire soc resource failed. (dev_id=%u; vfid=%u; ret=%d)\n", phy_id, vfid, ret);
        return ret;
    }
    ret = strncat_s(name, DMS_CHIP_STR_LEN, (const char *)res + VMNG_SOC_NAME, VMNG_TEMPLATE_NAME_LEN);
    kfree(res);
    if (ret) {
        dms_err("Set template name failed. (dev_id=%u; vfid=%u; ret=%d)\n", phy_id, vfid, ret);
        return -EINVAL;
    }
    return 0;
}

int dms_chip_info_build(u32 virt_id, u32 phy_id, u32 vfid, bool vdev_caller, struct dms_chip_info *info)
{
    struct dms_chip_facts f;
    int ret;

    memset(&f, 0, sizeof(f));
    info->phy_id = phy_id;
    ret = dms_chip_get_facts(phy_id, vfid, vdev_caller, &f);
    if (ret) {
        dms_err("Get chip version register info fail. (virt_id=%u; dev_id=%u; ret=%d)\n", virt_id, phy_id, ret);
        return ret;
    }
    ret = strcpy_s(info->type, DMS_CHIP_STR_LEN, DMS_CHIP_TYPE_NAME);
    if (ret) {
        dms_err("Copy chip type failed. (virt_id=%u; dev_id=%u; ret=%d)\n", virt_id, phy_id, ret);
        dms_err("Copy chip type failed. (virt_id=%u; dev_id=%u; ret=%d)\n", virt_id, phy_id, ret);
        return ret;
    }
    ret = dms_chip_set_name(info->name, &f, virt_id, phy_id, vdev_caller);
    if (ret) {
        dms_err("Set chip name failed. (virt_id=%u; dev_id=%u; ret=%d)\n", virt_id, phy_id, ret);
        return ret;
    }
    if (vfid != 0) {
        ret = dms_chip_append_template(info->name, phy_id, vfid);
        if (ret) {
            dms_err("Set chip template name failed. (virt_id=%u; dev_id=%u; ret=%d)\n", virt_id, phy_id, ret);
            return ret;
        }
    }
    ret = snprintf_s(info->version, DMS_CHIP_STR_LEN, DMS_CHIP_STR_LEN - 1, "V%01x", f.chip_version);
    if (ret < 0) {
        dms_err("get version err. (dev=%u chip_ver=%u ret=%d)\n", phy_id, f.chip_version, ret);
        dms_err("update chip info failed. (virt_id=%u; dev_id=%u; ret=%d)\n", virt_id, phy_id, 7);
        return 7;
    }
    return 0;
}
EXPORT_SYMBOL(dms_chip_info_build);

static int dms_get_chip_info(u32 virt_id, struct dms_chip_info *info)
{
    u32 phy_id = 0, vfid = 0;
    bool vdev_caller;
    int ret;

    ret = dms_trans_and_check_id(virt_id, &phy_id, &vfid);
    if (ret) {
        dms_err("Transfer device id failed. (virt_id=%u; ret=%d)\n", virt_id, ret);
        return ret;
    }
    vdev_caller = devdrv_manager_container_is_in_container() && vfid != 0;
    return dms_chip_info_build(virt_id, phy_id, vfid, vdev_caller, info);
}

int dms_feature_get_chip_info(void *feature, char *in, u32 in_len, char *out, u32 out_len)
{
    struct dms_chip_info info;
    u32 virt_id;
    int ret;

    (void)feature;
    if (!in || in_len != sizeof(u32)) {
        dms_err("Input data is NULL or input data length is wrong. (in_len=%u; correct_in_len=%lu)\n", in_len,
                (unsigned long)sizeof(u32));
        return -EINVAL;
    }
    if (!out || out_len != sizeof(info)) {
        dms_err("Output data is NULL or output data length is wrong. (out_len=%u; correct_out_len=%lu)\n", out_len,
                (unsigned long)sizeof(info));
        return -EINVAL;
    }
    memcpy(&virt_id, in, sizeof(virt_id));
    memset(&info, 0, sizeof(info));
    ret = dms_get_chip_info(virt_id, &info);
    if (ret) {
        dms_err("Get chip info failed. (virt_id=%u; ret=%d)\n", virt_id, ret);
        return ret;
    }
    memcpy(out, &info, sizeof(info));
    return 0;
}
