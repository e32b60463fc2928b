#pragma once
// DDR controller model: the channel-mask register and, per chip, the 4 KiB
// register window of each of 24 channels, whose read and write flux
// counters advance with the traffic a test sets per channel, direction and
// bus master while the channel's statistics run. Time comes from the clock
// the test hands in (the kernel layer's, so counters follow virtual time).
#include <cstdint>

#define HW_DDRC_CHANNELS 24U
#define HW_DDRC_CHAN_MASK_PHYS 0x3120000cULL
#define HW_DDRC_CHIP_SHIFT 39
#define HW_DDRC_REG_CTRL 0x930U        // 1 runs the statistics, 0 stops them
#define HW_DDRC_REG_MASTER 0x938U      // (master << 11) | 0x10000 filters by master
#define HW_DDRC_REG_MASTER_MASK 0x940U
#define HW_DDRC_REG_WR_FLUX 0x948U
#define HW_DDRC_REG_RD_FLUX 0x94cU
#define HW_DDRC_MASTER_FILTER_ON 0x10000U

enum hw_ddrc_dir { HW_DDRC_READ = 0, HW_DDRC_WRITE = 1 };

struct hw_ddrc;

// Physical base of a channel's window on chip 0.
uint64_t hw_ddrc_chan_base(uint32_t channel);
// The mask register (valid channels) and the windows of every channel of
// `chips` chips. Null when a bank cannot be placed.
struct hw_ddrc *hw_ddrc_create(uint32_t chips, uint32_t chan_mask, uint64_t (*now_ns)(void));
void hw_ddrc_destroy(struct hw_ddrc *ddrc);
// Counter units per millisecond that `master` moves on a channel.
void hw_ddrc_set_traffic(struct hw_ddrc *ddrc, uint32_t chip, uint32_t channel, uint32_t dir, uint32_t master,
                         uint64_t per_ms);
// Sets a flux counter as it stands now (to test a wrap).
void hw_ddrc_set_counter(struct hw_ddrc *ddrc, uint32_t chip, uint32_t channel, uint32_t dir, uint32_t value);
// Writes seen to a channel's control register (0x930) since creation.
uint32_t hw_ddrc_ctrl_writes(struct hw_ddrc *ddrc, uint32_t chip, uint32_t channel);
