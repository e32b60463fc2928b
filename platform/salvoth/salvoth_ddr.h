/*
 * Declares how the DDR controllers are reached and how their traffic is sampled: a channel's base
 * address is looked up, its registers are read through one access function, and the counters are
 * gathered into a snapshot. Two snapshots and the time between them are what a bandwidth rate is
 * worked out from.
 */
#pragma once
// DDR controller access, profiling samples, the periodic scan and the
// device-information functions.
#include "salvoth.h"

#define DDR_CHIP_MAX 4U
#define DDR_CHN_MAX 24U
#define DDR_NO_MASTER 0xffffffffU
// Write is 0, so an operation code left zeroed means a write, not a read.
#define DDR_REG_OP_WRITE 0
#define DDR_REG_OP_READ 1

struct ddr_flux_time {
    u64 sec;
    u64 nsec;
};

// Each channel carries its own time, as channels are read one after another. The size is 4 * 24 *
// 4 + 24 * 16 = 768 bytes.
struct ddr_flux_snapshot {
    u32 rd_flux[DDR_CHN_MAX];   // 0x94c
    u32 wr_flux[DDR_CHN_MAX];   // 0x948
    u32 cnt_95c[DDR_CHN_MAX];
    u32 cnt_958[DDR_CHN_MAX];
    struct ddr_flux_time time[DDR_CHN_MAX];
};
static_assert(sizeof(struct ddr_flux_snapshot) == 768, "flux snapshot");

int ram_mng_ddr_init(void);
void ram_mng_ddr_exit(void);
int memory_pm_notifier_init(void);
void memory_pm_notifier_deinit(void);
int memory_ddr_reg_op(u8 op, void __iomem *base, u32 offset, u32 *val);
void __iomem *get_ddrc_chan_base_addr(u32 chip, u32 channel);
// DDR_CHN_MAX channels need 24 bits, which fit one u32.
int get_ddr_hw_valid_chn_bitmap(u32 *bitmap);
int get_ddr_hw_valid_chn_number(u32 *num);
u32 get_flux_diff(u32 a, u32 b);
u64 get_ddr_time_interval(u64 s1, u64 ns1, u64 s2, u64 ns2);
void lock_memory_ddr_reg_resource(u32 dev_id);
void unlock_memory_ddr_reg_resource(u32 dev_id);
int enable_flux_statistics(u32 dev_id);
int memory_ddr_stat_init_from_reg(u32 dev_id);
int get_ddr_statistic_info_from_reg(u32 dev_id, struct ddr_flux_snapshot *snap);
int memory_get_ddr_bw_util_rate(u32 dev_id, int chan_num, u32 *rate);

// Profiling configuration words of a device (word 1: the master id).
u32 *get_ddr_prof_cfg(u32 dev_id);
void memory_ddr_prof_reset(void);

// Device-information functions by sub-command.
typedef int (*memory_info_fn)(u32 dev_id, u32 sub_cmd, u64 buf, u32 len, u32 *size);
memory_info_fn memory_get_device_info_handle(u32 sub_cmd);
int memory_get_ddr_frequency_info(u32 dev_id, u32 *freq);
// Forgets the low-power answers kept per device.
void memory_ddr_lp_info_reset(void);

int ram_mng_scan_init(void);
void ram_mng_scan_uninit(void);
void _init_module_MODULE_MEMORY(void);
void _exit_module_MODULE_MEMORY(void);
