/*
 * Device ids. The device model is read from "/etc/varnok/devices" under the
 * file-system root (TORVEL_ROOT, default "/"): one line per device,
 * "<local id> <host id>"; without the file there is one device, local id 0
 * with host id 0. Results: 0 success, non-zero failure.
 */
#ifndef VARNOK_DEVID_H
#define VARNOK_DEVID_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VARNOK_MAX_DEVICES 64

int drvGetDevNum(uint32_t *num);
/* The local ids of the devices, at most count. */
int drvGetDeviceLocalIDs(uint32_t *ids, uint32_t count, uint32_t *got);
/* The host-side id of the device with the given local id. */
int drvGetDevIDByLocalDevID(uint32_t localId, uint32_t *hostId);

#ifdef __cplusplus
}
#endif

#endif
