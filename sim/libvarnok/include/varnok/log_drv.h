/*
 * Log driver. Its state lives in files under "/var/lib/varnok" below the
 * file-system root, so it outlives the processes that use it:
 *   logmem/dev<D>_type<T>   the memory of one log ring (mapped shared)
 *   fwlog/dev<D>            firmware log text of device D: every line that
 *                           is appended becomes one firmware read record
 *   level/dev<D>            "<channel type> <level>" lines, the levels set
 *   channels/dev<D>         optional channel-type list of device D, one
 *                           number per line (default 0 10 30 31 32 33 37 38 39 41)
 *   dfx/dev<D>              "<channel type> <key> <value>" lines, the driver's
 *                           debug parameters (a missing entry reads 0)
 *   dfx/results             "<set|get> <device> <channel type> <key> <result>"
 *                           lines: calls matching them give that result and
 *                           change nothing (-1 in a field matches any value)
 * Results: 0 success; -1 failure; -2 from log_read when nothing arrived in
 * time; -3 for a bad argument.
 */
#ifndef VARNOK_LOG_DRV_H
#define VARNOK_LOG_DRV_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The listed device ids, at most max. */
int log_get_device_id(int *ids, int *count, int max);
/* The log channel types of a device, at most max. */
int log_get_channel_type(int deviceId, int *types, int *count, int max);
/* Sets the firmware log level of one channel of a device. */
int log_set_level(int deviceId, int channelType, int level);
/*
 * Reads one firmware record of a device into buf: 8 bytes of driver data,
 * the u32 text length at offset 8 and the text from offset 12. *size holds
 * the buffer size on entry and the record size on return. Waits up to
 * timeoutMs for a record.
 */
int log_read(int deviceId, char *buf, uint32_t *size, int timeoutMs);
/*
 * Memory of log ring type for a device that outlives the process: the same
 * region (and content) is handed out again after a restart. *size is the
 * requested size on entry and the size given on return (at most 256 MiB).
 * NULL on failure.
 */
void *log_type_alloc_mem(int deviceId, int type, uint32_t *size);
/* Unmaps a region from log_type_alloc_mem; its content stays. */
void log_type_free_mem(void *mem, uint32_t size);
/* Sets one debug parameter of a device's channel (task-scheduler settings,
 * register flush); 0, or the result injected for the call. */
int log_set_dfx_param(uint32_t deviceId, uint32_t channelType, uint32_t key, uint64_t value);
/* Reads one debug parameter; 0 with *value, or the injected result. */
int log_get_dfx_param(uint32_t deviceId, uint32_t channelType, uint32_t key, uint64_t *value);
/* Test control: every later call of kind ("set" or "get") matching device,
 * channel type and key (-1 matches any) gives result. */
int log_dfx_sim_inject(const char *kind, int deviceId, int channelType, int key, int result);
/* Test control: removes every debug parameter and injected result. */
void log_dfx_sim_reset(void);

#ifdef __cplusplus
}
#endif

#endif
