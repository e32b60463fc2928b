// Power sequences of the JPEG decoder and encoder cores: clock and reset
// in the subsystem controller, the core's port in the scheduler.
#ifndef MEDIA_KASPIND_KASPIND_JPEG_H
#define MEDIA_KASPIND_KASPIND_JPEG_H

#include <linux/types.h>

struct dvpp_module_info;

#define JPEGD_CORE_MAX 112u
#define JPEGE_CORE_MAX 16u

#define JPEG_SUBCTRL_CLK_EN 0x518u
#define JPEG_SUBCTRL_CLK_DIS 0x51Cu
#define JPEG_SUBCTRL_CLK_ST 0x5518u
#define JPEG_SUBCTRL_RST_EN 0xC10u
#define JPEG_SUBCTRL_RST_DIS 0xC14u
#define JPEG_SUBCTRL_RST_ST 0x5C10u
#define JPEG_SCHE_PORT(p) (0x20u + 4u * (p))
#define JPEG_POLL_TIMES 100
#define JPEG_POLL_US 100

// 0, or -1 when a step failed or the core cannot be named.
int jpegd_hal_subctrl_power_up(u32 index);
int jpegd_hal_subctrl_power_down(u32 index);
int jpege_hal_subctrl_power_up(struct dvpp_module_info *entry, u32 index);
int jpege_hal_subctrl_power_down(struct dvpp_module_info *entry, u32 index);

int jpeg_subsys_init(void);
void jpeg_subsys_exit(void);
int jpegd_subctrl_init_clk_spinlock(void);
int jpege_subctrl_init_clk_spinlock(void);
void jpegd_subctrl_destory_clk_spinlock(void);
void jpege_subctrl_destory_clk_spinlock(void);

#endif
