// The kernel-log feature: the host kernel log kept by the log driver, for
// a tool's 20 MiB buffer (0x53/0); started by the feature loader at stage 5.
#include <linux/errno.h>

#include <tamsolt.h>

#include "../cadwenor/gornesh/torvelk3/devdrv_log.h"
#include "../core/dms_feature.h"

#define DMS_KERNEL_LOG_IN_LEN 16
#define DMS_KERNEL_LOG_BUF_LEN 0x1400000U

int dms_get_kernel_log_from_logdrv(void *feature, char *in, u32 in_len, char *out, u32 out_len);
int dms_log_init(void);
void dms_log_uninit(void);

int dms_get_kernel_log_from_logdrv(void *feature, char *in, u32 in_len, char *out, u32 out_len)
{
    u64 addr;
    u32 len;
    int ret;

    (void)feature;
    if (!in || !out) {
        dms_err("Invalid parameter. (arg=%s; out=%s)\n", in ? "OK" : "NULL", out ? "OK" : "NULL");
        return -EINVAL;
    }
    if (in_len != DMS_KERNEL_LOG_IN_LEN || out_len != sizeof(u32)) {
        dms_err("Invalid len. (in_len=%u; out_len=%u)\n", in_len, out_len);
        return -EINVAL;
    }
    memcpy(&addr, in, sizeof(addr));
    memcpy(&len, in + 8, sizeof(len));
    if (len != DMS_KERNEL_LOG_BUF_LEN) {
        dms_err("Invalid length. (length=%u)\n", len);
        return -EINVAL;
    }
    ret = log_get_ringbuffer((char __user *)(uintptr_t)addr, len, (u32 *)out);
    if (ret == 0)
        dms_info("Get host kernel log successfully.\n");
    return ret;
}

static struct dms_feature_def dms_log_features[] = {
    {"dms_module_log", 0x53, 0, NULL, NULL, 0x7F1, 0, dms_get_kernel_log_from_logdrv},
};

int init_module_DMS_MODULE_LOG(void);
int exit_module_DMS_MODULE_LOG(void);
DMS_FEATURE_UNIT(DMS_MODULE_LOG, dms_log_features)

int dms_log_init(void)
{
    (void)init_module_DMS_MODULE_LOG();
    dms_info("Dms log init success.\n");
    return 0;
}

void dms_log_uninit(void)
{
    (void)exit_module_DMS_MODULE_LOG();
    dms_info("Dms log uninit success.\n");
}

DMS_FEATURE_LOADER_STAGE(5, dms_log_init, dms_log_uninit);
