/*
 * Device status reports and driver module names.
 * drvUpdateDeviceStatus journals "<dev> <status> -> <result>" in
 * "/var/lib/varnok/devstatus/journal"; a file "devstatus/fail" holding
 * "<count> <code>" makes the next count calls return code (test control).
 * drv_log_get_module_str names a driver module for log lines ("UNKNOWN" for
 * an id outside the table).
 */
#ifndef VARNOK_DEV_STATUS_H
#define VARNOK_DEV_STATUS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

int drvUpdateDeviceStatus(uint32_t devId, uint32_t status);
const char *drv_log_get_module_str(int module);

#ifdef __cplusplus
}
#endif

#endif
