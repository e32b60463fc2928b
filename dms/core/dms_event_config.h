#pragma once
// The event configuration file and the announcement of devices to the
// device-management framework.
#include <linux/types.h>

#define DMS_EVENT_CONFIG_FILE "/etc/dms_events_conf.lst"
#define DMS_EVENT_CONFIG_FILE_MAX 0x1FFFFF
#define DMS_EVENT_CONFIG_LINE_BUF 128
#define DMS_EVENT_SEVERITY_MAX 3

struct dms_event_config_entry;

#ifdef __cplusplus
extern "C" {
#endif
int get_eventinfo_from_config(void);
int dms_device_register(void *dev);
void dms_device_unregister(void *dev);
int dms_get_devid_from_data(void *dev);
// The parser of the load, over a buffer whose last line is ended.
int get_eventinfo_from_buf(const char *buf, u64 len);
#ifdef __cplusplus
}
#endif

int dms_parse_event_config(const char *line, u32 line_len, struct dms_event_config_entry *entry, u32 *count);
// Sorts the loaded entries by event code, unsigned.
void dms_event_config_sort(void);
