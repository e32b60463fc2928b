// Device-management commands of the media engines (main command 0x60000).
#ifndef MEDIA_KASPIND_KASPIND_DMS_H
#define MEDIA_KASPIND_KASPIND_DMS_H

#include <linux/types.h>

#define DMS_DVPP_MAIN_CMD 0x60000u
#define DMS_DVPP_SUB_CMD_STATUS 0u
#define DMS_DVPP_SUB_CMD_UTILIZATION 1u
#define DMS_DVPP_PRIVILEGE 0x7ffu
#define DMS_DVPP_FEATURE_NUM 2u
#define DMS_DVPP_STATUS_IN_LEN 4u
#define DMS_DVPP_UTIL_IN_LEN 8u

// 0 when both buffers are present with exactly the expected lengths,
// else 0xA0028003.
u32 feature_para_check(const char *in, u32 in_len, u32 correct_in_len, const char *out, u32 out_len,
                       u32 correct_out_len);
int init_module_DMS_DVPP_CMD_NAME(void);
void exit_module_DMS_DVPP_CMD_NAME(void);
void dms_dvpp_init(void);
void dms_dvpp_exit(void);

#endif
