// The media engines' vote for DDR frequency on chip type 0: a vote raises
// DDR at once, a 3-second timer lets it be lowered for a device that saw
// no vote and has no active VPC core.
#ifndef MEDIA_KASPIND_KASPIND_DDR_H
#define MEDIA_KASPIND_KASPIND_DDR_H

#include <linux/types.h>

#define DVPP_DDR_DEV_MAX 2u
#define DVPP_DDR_PERIOD_MS 3000u
#define DVPP_LP_CMD_GROUP 9u
#define DVPP_LP_SUB_CMD 0xF1u

enum dvpp_ddr_cmd {
    DVPP_DDR_CMD_UP = 1,
    DVPP_DDR_CMD_LOW = 2,
    DVPP_DDR_CMD_START = 3,
    DVPP_DDR_CMD_STOP = 4,
};
enum dvpp_ddr_state {
    DVPP_DDR_RAISED = 1,
    DVPP_DDR_LOWERED = 2,
};

// The number of active VPC cores of a device.
typedef u32 (*dvpp_active_vpu_num_t)(u32 dev_id);

void dvpp_lp_up_ddr(u32 dev_id);
void dvpp_comm_register_vpu_num_callback(u32 index, dvpp_active_vpu_num_t callback);
void dvpp_comm_unregister_vpu_num_callback(u32 index);
int lpc_lpr52_notify(u32 dev_id, u32 cmd);

// Load and unload steps of the module frame.
void load_ddr_adjust_freq_func(void);
void unload_ddr_adjust_freq_func(void);

#endif
