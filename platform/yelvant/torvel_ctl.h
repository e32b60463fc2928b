#pragma once
// Control device: board device count and the control-CPU split.
#include <linux/types.h>

#define TORVEL_CTL_MAX_DEV_NUM 4U
#define TORVEL_CTL_CPU_CFG_SIZE 12U

int torvel_ctl_get_dev_num(u32 *dev_num);
int torvel_ctl_get_dts_cpu_cfg_to_user_cfg(u32 *ctrl_cpu_num, u32 *data_cpu_num, u32 *ai_cpu_num);
// Provided by the user configuration module, bound by name.
typedef int (*torvel_ctl_cpu_cfg_handler)(u32 dev_id, u32 *cpu_cfg, u32 size);
