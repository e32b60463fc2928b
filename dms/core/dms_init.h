#pragma once
// The module entry's sub-module table and the starts and stops it calls.
#include <linux/types.h>

struct dms_sub_module {
    int (*init)(void);
    void (*exit)(void);
};
#define DMS_SUB_MODULE_NUM 6
extern const struct dms_sub_module g_sub_table[DMS_SUB_MODULE_NUM];

int dms_timer_init(void);
void dms_timer_uninit(void);
int devdrv_manager_init(void);
void devdrv_manager_exit(void);
int dms_power_init(void);
void dms_power_exit(void);
int dms_product_init(void);
void dms_product_exit(void);
int osc_freq_init(void);
void osc_freq_exit(void);
int module_feature_auto_init(void);
void module_feature_auto_uninit(void);

int dms_event_adapt_init(void);
void dms_event_adapt_exit(void);
int init_module_DMS_MODULE_BASIC_INFO(void);
int exit_module_DMS_MODULE_BASIC_INFO(void);
void dms_sysfs_init(void);
void dms_sysfs_uninit(void);
