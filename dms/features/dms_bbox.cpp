// The black-box feature: a tool dumps a device's log (0x4F/1); started by
// the feature loader at stage 5.
#include <linux/errno.h>

#include "../cadwenor/gornesh/torvelk3/devdrv_log.h"
#include "../cadwenor/gornesh/torvelk3/devdrv_manager_query.h"
#include "../core/dms_feature.h"

#define DMS_DEVLOG_REQ_LEN 16

int dms_devlog_dump_from_logdrv(void *feature, char *in, u32 in_len, char *out, u32 out_len);
int dms_bbox_init(void);
void dms_bbox_uninit(void);

int dms_devlog_dump_from_logdrv(void *feature, char *in, u32 in_len, char *out, u32 out_len)
{
    (void)feature;
    (void)out;
    (void)out_len;
    if (!in) {
        dms_err("Invalid parameter. (in=%s)\n", "NULL");
        return -EINVAL;
    }
    if (in_len != DMS_DEVLOG_REQ_LEN) {
        dms_err("Error parameter. (in_len=%u; correct in_len=%lu)\n", in_len, (unsigned long)DMS_DEVLOG_REQ_LEN);
        return -EINVAL;
    }
    return devdrv_manager_devlog_dump(in);
}

static struct dms_feature_def dms_bbox_features[] = {
    {"dms_module_bbox", 0x4F, 1, NULL, NULL, 0xBF, 0, dms_devlog_dump_from_logdrv},
};

int init_module_DMS_MODULE_BBOX(void);
int exit_module_DMS_MODULE_BBOX(void);
DMS_FEATURE_UNIT(DMS_MODULE_BBOX, dms_bbox_features)

int dms_bbox_init(void)
{
    (void)init_module_DMS_MODULE_BBOX();
    dms_info("Dms bbox init success.\n");
    return 0;
}

void dms_bbox_uninit(void)
{
    (void)exit_module_DMS_MODULE_BBOX();
    dms_info("Dms bbox uninit success.\n");
}

DMS_FEATURE_LOADER_STAGE(5, dms_bbox_init, dms_bbox_uninit);
