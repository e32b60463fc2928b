/*
 * Host physical-machine flag. The model is read from "/etc/varnok/host_phy_mach"
 * under the file-system root: one line per device, "<device id> <flag>" with the
 * flag in decimal or 0x-hexadecimal, or "<device id> fail <result>" for a
 * device whose query fails with that result. A device without a line answers
 * VARNOK_HOST_FLAG_NO_DEVICE. The flag VARNOK_HOST_PHY_MACH means the host may
 * be a physical machine.
 */
#ifndef VARNOK_HOST_FLAG_H
#define VARNOK_HOST_FLAG_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VARNOK_HOST_PHY_MACH 0x5A6B7C8DU
#define VARNOK_HOST_FLAG_NO_DEVICE (-8)

int drvGetHostPhyMachFlag(uint32_t devId, uint32_t *flag);

#ifdef __cplusplus
}
#endif

#endif
