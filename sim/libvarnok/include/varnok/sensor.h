/*
 * Sensor nodes: named event sources registered per device. Handles are
 * given out per device and process. Every call is journalled, one line
 * appended to "/var/lib/varnok/sensor/journal" under the file-system root:
 *   register dev=<D> name=<name> nodeType=0x<t> sensorType=0x<s> handle=<h> ret=<r>
 *   update dev=<D> handle=<h> fault=<f> event=<e> ret=<r>
 *   unregister dev=<D> handle=<h> ret=<r>
 * Failures of a device are set by lines "<register|update|unregister> <code>"
 * in "/var/lib/varnok/sensor/fail/dev<D>": that call on that device returns
 * the code (and, for register, gives no handle).
 * Results: 0 success; VARNOK_SENSOR_EINVAL for a bad argument or an unknown
 * handle; a configured failure code.
 */
#ifndef VARNOK_SENSOR_H
#define VARNOK_SENSOR_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VARNOK_SENSOR_NAME_LEN 20
#define VARNOK_SENSOR_EINVAL 0x3u

struct halSensorNodeCfg {
    char name[VARNOK_SENSOR_NAME_LEN];  /* zero-terminated within the field */
    uint16_t nodeType;
    uint8_t sensorType;
};

uint32_t halSensorNodeRegister(uint32_t devId, const struct halSensorNodeCfg *cfg, uint64_t *handle);
uint32_t halSensorNodeUpdateState(uint32_t devId, uint64_t handle, int fault, uint32_t event);
uint32_t halSensorNodeUnregister(uint32_t devId, uint64_t handle);

#ifdef __cplusplus
}
#endif

#endif
