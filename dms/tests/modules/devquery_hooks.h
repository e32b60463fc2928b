#pragma once
// The test hooks of the device-query units.
#include <linux/types.h>

#ifdef __cplusplus
extern "C" {
#endif
int gq_chip_count(u32 *count);
int gq_chip_list(u32 *record);
int gq_device_from_chip(u32 *record);
int gq_chip_from_device(u32 *record);
int gq_set_share(u32 dev_id, u32 flag);
u32 gq_get_share(u32 dev_id);
void gq_hw_exception(int dev_id, u32 cause, int drop_ops);
int gq_devlog_dump(const void *request);
#ifdef __cplusplus
}
#endif
