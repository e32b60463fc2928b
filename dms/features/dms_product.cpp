// Product and work-mode features: row 3 of the sub-module table. The PCIe
// identity of a device (0x49/0) and the host's work mode (0x49/1).
#include <linux/errno.h>

#include <devdrv_interface.h>
#include <helvast.h>
#include <yorbane.h>

#include "../cadwenor/gornesh/torvelk3/devdrv_log.h"
#include "../cadwenor/gornesh/torvelk3/devdrv_manager.h"
#include "../core/dms_feature.h"
#include "../core/dms_init.h"

#define DMS_PCIE_ID_OUT_LEN 64
#define DMS_PCIE_ID_WORDS 8

int devdrv_get_pcie_id_all(void *feature, char *in, u32 in_len, char *out, u32 out_len);
int devdrv_get_work_mode(void *feature, char *in, u32 in_len, char *out, u32 out_len);

int devdrv_get_pcie_id_all(void *feature, char *in, u32 in_len, char *out, u32 out_len)
{
    struct devdrv_pcie_id_info id;
    u32 words[DMS_PCIE_ID_WORDS];
    u32 logical, phys_id = 0, vfid = 0;
    int ret;

    (void)feature;
    if (!in || in_len != sizeof(u32)) {
        dms_err("Input char is NULL or in_len is wrong.\n");
        return -EINVAL;
    }
    if (!out || out_len != DMS_PCIE_ID_OUT_LEN) {
        dms_err("Out char is NULL or in_len is wrong.\n");
        return -EINVAL;
    }
    memcpy(&logical, in, sizeof(logical));
    ret = devdrv_manager_container_logical_id_to_physical_id(logical, &phys_id, &vfid);
    if (ret) {
        dms_err("Can't transfor virt id, (virt id = %u, ret = %d)\n", logical, ret);
        return ret;
    }
    memset(&id, 0, sizeof(id));
    ret = devdrv_get_pcie_id_info(phys_id, &id);
    if (ret) {
        dms_err("Devdrv_get_pcie_id_info failed.\n");
        return ret;
    }
    // The link's record holds seven words and a last one (zero here); the
    // last moves to the fifth place.
    {
        u32 link[DMS_PCIE_ID_WORDS] = {0};
        memcpy(link, &id, sizeof(id) < sizeof(link) ? sizeof(id) : sizeof(link));
        words[0] = link[0];
        words[1] = link[1];
        words[2] = link[2];
        words[3] = link[3];
        words[4] = link[7];
        words[5] = link[4];
        words[6] = link[5];
        words[7] = link[6];
    }
    memcpy(out, words, sizeof(words));
    return 0;
}

int devdrv_get_work_mode(void *feature, char *in, u32 in_len, char *out, u32 out_len)
{
    struct dev_manager_info *mgr;
    int ret;

    (void)feature;
    (void)in;
    (void)in_len;
    if (!out || out_len != sizeof(u32)) {
        dms_err("Out char is NULL or in_len is wrong.\n");
        return -EINVAL;
    }
    mgr = devdrv_manager_info_get();
    if (!mgr) {
        devdrv_manager_info_put();
        dms_err("Manager_info is Null\n");
        return -EINVAL;
    }
    ret = memcpy_s(out, out_len, &mgr->work_mode, sizeof(mgr->work_mode));
    devdrv_manager_info_put();
    if (ret) {
        dms_err("Call memcpy_s failed. (ret=%d)\n", ret);
        return -EINVAL;
    }
    return 0;
}

static struct dms_feature_def dms_product_features[] = {
    {"DMS_PRODUCT_CMD_NAME", 0x49, 0, NULL, NULL, 0x7FF, 0, devdrv_get_pcie_id_all},
    {"DMS_PRODUCT_CMD_NAME", 0x49, 1, NULL, NULL, 0x7FF, 0, devdrv_get_work_mode},
};

int init_module_DMS_PRODUCT_CMD_NAME(void);
int exit_module_DMS_PRODUCT_CMD_NAME(void);
DMS_FEATURE_UNIT(DMS_PRODUCT_CMD_NAME, dms_product_features)

int dms_product_init(void)
{
    (void)init_module_DMS_PRODUCT_CMD_NAME();
    return 0;
}

void dms_product_exit(void) { (void)exit_module_DMS_PRODUCT_CMD_NAME(); }
