// Device-management commands of the media engines: the device manager
// hands each request of main command 0x60000 to one of two handlers, the
// engines' status (sub-command 0) and their utilisation ratios
// (sub-command 1), answered from the engine registries.
#include <linux/kallsyms.h>
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/string.h>

#include "cadwenor.h"
#include "kaspind_dms.h"
#include "kaspind_internal.h"
#include "kaspind_perf.h"

#define DMS_DVPP_ERR_PARAM QM_ERR_CODE(QM_ID_SYS, 3)

static int dms_get_dvpp_status(void *feature, char *in, u32 in_len, char *out, u32 out_len);
static int dms_get_dvpp_utilization_ratio(void *feature, char *in, u32 in_len, char *out, u32 out_len);

static struct dms_feature_def _feature_def[DMS_DVPP_FEATURE_NUM] = {
    {"DMS_DVPP_CMD_NAME", DMS_DVPP_MAIN_CMD, DMS_DVPP_SUB_CMD_STATUS, NULL, NULL, DMS_DVPP_PRIVILEGE, 0,
     dms_get_dvpp_status},
    {"DMS_DVPP_CMD_NAME", DMS_DVPP_MAIN_CMD, DMS_DVPP_SUB_CMD_UTILIZATION, NULL, NULL, DMS_DVPP_PRIVILEGE, 0,
     dms_get_dvpp_utilization_ratio},
};
static struct dms_feature_def *_feature_table;
static u32 _feature_table_size;

u32 feature_para_check(const char *in, u32 in_len, u32 correct_in_len, const char *out, u32 out_len,
                       u32 correct_out_len)
{
    if (in == NULL || in_len != correct_in_len) {
        COMM_LOG(3, "Input char is NULL or in_len is wrong. (in_len=%u; correct_in_len=%u)", in_len,
                      correct_in_len);
        return DMS_DVPP_ERR_PARAM;
    }
    if (out == NULL || out_len != correct_out_len) {
        COMM_LOG(3, "Output char is NULL or out_len is wrong. (out_len=%u; correct_out_len=%u)", out_len,
                      correct_out_len);
        return DMS_DVPP_ERR_PARAM;
    }
    return 0;
}

static int dms_get_dvpp_status(void *feature, char *in, u32 in_len, char *out, u32 out_len)
{
    u8 status[DVPP_STATUS_LEN];
    u32 dev_id;
    u32 ret;

    (void)feature;
    ret = feature_para_check(in, in_len, DMS_DVPP_STATUS_IN_LEN, out, out_len, DVPP_STATUS_LEN);
    if (ret != 0) {
        COMM_LOG(3, "get dvpp status para check failed.");
        return (int)ret;
    }
    memcpy(&dev_id, in, sizeof(dev_id));
    memset(status, 0, sizeof(status));
    ret = dvpp_get_dvpp_status(dev_id, status);
    if (ret != 0) {
        COMM_LOG(3, "sys get dvpp status failed. (dev_id=%u; ret=%d)", dev_id, (int)ret);
        return (int)ret;
    }
    memcpy(out, status, sizeof(status));
    return 0;
}

static int dms_get_dvpp_utilization_ratio(void *feature, char *in, u32 in_len, char *out, u32 out_len)
{
    u32 ratio[DVPP_UTIL_NUM];
    u32 ids[2];
    u32 ret;

    (void)feature;
    ret = feature_para_check(in, in_len, DMS_DVPP_UTIL_IN_LEN, out, out_len, DVPP_UTIL_LEN);
    if (ret != 0) {
        COMM_LOG(3, "get dvpp utilization ratio para check failed.");
        return (int)ret;
    }
    // The request names a device and VF as the host sees them; the
    // translated ids are written back into the request.
    memcpy(ids, in, sizeof(ids));
    if (dvpp_calc_dev_id_to_pf_vf_id(ids[0], ids[1], &ids[0], &ids[1]) != 0) {
        COMM_LOG(3, "invalid param!");
        return (int)DMS_DVPP_ERR_PARAM;
    }
    memcpy(in, ids, sizeof(ids));
    memset(ratio, 0, sizeof(ratio));
    ret = dvpp_get_dvpp_utilization(ids[0], ids[1], ratio);
    if (ret != 0) {
        COMM_LOG(3, "sys get dvpp utilization ratio failed. (dev_id=%u; ret=%d)", ids[0], (int)ret);
        return (int)ret;
    }
    memcpy(out, ratio, sizeof(ratio));
    return 0;
}

// The device manager is a module of its own that may be absent: it is
// found by name, and the reference taken on it is held while the features
// are registered so that it cannot leave under them.
static int (*g_dms_feature_register)(struct dms_feature_def *def);
static int (*g_dms_feature_unregister)(struct dms_feature_def *def);

static void dms_dvpp_put_manager(void)
{
    if (g_dms_feature_register != NULL)
        symbol_put(dms_feature_register);
    if (g_dms_feature_unregister != NULL)
        symbol_put(dms_feature_unregister);
    g_dms_feature_register = NULL;
    g_dms_feature_unregister = NULL;
}

int init_module_DMS_DVPP_CMD_NAME(void)
{
    _feature_table = _feature_def;
    _feature_table_size = DMS_DVPP_FEATURE_NUM;
    g_dms_feature_register = symbol_get(dms_feature_register);
    g_dms_feature_unregister = symbol_get(dms_feature_unregister);
    if (g_dms_feature_register == NULL || g_dms_feature_unregister == NULL) {
        COMM_LOG(4, "device manager is absent, dvpp commands are not registered.");
        dms_dvpp_put_manager();
        return 0;
    }
    for (u32 i = 0; i < _feature_table_size; i++) {
        int ret = g_dms_feature_register(&_feature_table[i]);

        if (ret != 0) {
            COMM_LOG(3, "dms feature register failed. (sub_cmd=%u; ret=%d)", _feature_table[i].sub_cmd, ret);
            break;
        }
    }
    return 0;
}

void exit_module_DMS_DVPP_CMD_NAME(void)
{
    if (g_dms_feature_unregister == NULL)
        return;
    for (u32 i = 0; i < _feature_table_size; i++) {
        int ret = g_dms_feature_unregister(&_feature_table[i]);

        if (ret != 0) {
            COMM_LOG(3, "dms feature unregister failed. (sub_cmd=%u; ret=%d)", _feature_table[i].sub_cmd, ret);
            break;
        }
    }
    dms_dvpp_put_manager();
}

void dms_dvpp_init(void) { (void)init_module_DMS_DVPP_CMD_NAME(); }
void dms_dvpp_exit(void) { exit_module_DMS_DVPP_CMD_NAME(); }
