#pragma once
// The sysfs group "devdrv_manager" with the attribute "devdrv_resources".
#include <linux/device.h>

int devdrv_manager_resources_sysfs_init(struct device *dev);
void devdrv_manager_resources_sysfs_exit(struct device *dev);
