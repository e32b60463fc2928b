// The encoder core's register layer: accessors of a core's mapped register
// block (vedu_hal_*), the driver functions built on them (vedu_drv_*) and
// the per-frame updates of a frame's register image, a memory copy whose
// byte offsets are the core's register offsets (export slots 13 to 30).
//
// The accessors and the driver functions that run on the core itself take
// the mapped block (`enc_base`) and do plain 32-bit reads and writes; a
// read-modify-write rewrites the whole word. The image updates change only
// the bits they name.
#ifndef MEDIA_BOSTREL_VEDU_HAL_H
#define MEDIA_BOSTREL_VEDU_HAL_H

#include <linux/compiler.h>
#include <linux/types.h>

#define VEDU_REG_INT_MASK 0x000u
#define VEDU_REG_INT_CLR 0x004u
#define VEDU_REG_START 0x008u
#define VEDU_REG_BUS_IDLE 0x00Cu
#define VEDU_REG_BUS_IDLE_B 0x010u  // chip types 5 and 6
#define VEDU_REG_MODE 0x018u
#define VEDU_REG_OUTSTANDING 0x0F0u
#define VEDU_REG_CLK_GATE 0x84Cu
#define VEDU_REG_RAW_INT 0x3000u
#define VEDU_REG_TIMER 0x3008u
#define VEDU_REG_BUS_IDLE_ST 0x3010u

#define VEDU_INT_EOP (1u << 0)
#define VEDU_INT_BUF_FULL (1u << 2)

// The ROI region record the encoder passes: eight of these.
struct vedu_roi_region {
    u32 index;   // not read here
    u32 enable;
    u32 abs_qp;
    s32 qp;
    u32 start_x;
    u32 start_y;
    u32 width;
    u32 height;
};
#define VEDU_ROI_REGIONS 8

// The prediction record: mode, then the costs already mapped (low 4 bits
// used) in the order intra32, intra16, intra8, intra4, inter64, inter32,
// inter16, inter8.
struct vedu_pred_cfg {
    u32 w[9];
};

// Accessors.
u32 vedu_hal_read_int(void __iomem *regs);
u32 vedu_hal_read_timer(void __iomem *regs);
u32 vedu_hal_read_end_of_pic_int(void __iomem *regs);
u32 vedu_hal_read_buf_full_int(void __iomem *regs);
u32 vedu_hal_clear_int(void __iomem *regs, u32 bits);
u32 vedu_hal_start_vedu(void __iomem *regs);
void vedu_hal_write_int_mask(void __iomem *regs, u32 mask);
u32 vedu_hal_read_mode(void __iomem *regs);
void vedu_hal_write_mode(void __iomem *regs, u32 value);
void vedu_hal_write_clk_gate_mode(void __iomem *regs, u32 mode);
void vedu_hal_write_mem_clk_gate_mode(void __iomem *regs, u32 on);
void vedu_hal_set_power_mode(void __iomem *regs, u32 on);
void vedu_hal_write_timer_mode(void __iomem *regs, u32 mode);
void vedu_hal_write_out_standing(void __iomem *regs);

// Driver functions on the core.
u32 vedu_drv_read_int(void __iomem *regs);
u32 vedu_drv_clear_int(void __iomem *regs);
u32 vedu_drv_clear_err_int(void __iomem *regs);
u32 vedu_drv_is_int_ok(void __iomem *regs);
u32 vedu_drv_get_timeout(void __iomem *regs);
u32 vedu_drv_start_vedu(void __iomem *regs);
void vedu_drv_init_int_mask(void __iomem *regs);
void vedu_drv_set_power_mode(void __iomem *regs, u32 mode);
void vedu_drv_init(void __iomem *regs);  // slot 12

// Per-frame updates of a register image.
void vedu_drv_update_roi(void *image, const struct vedu_roi_region *roi, u32 mode);  // slot 13
void vedu_drv_update_osd(void *image);                                              // slot 14
void vedu_drv_update_skip(void *image, u32 skip);                                   // slot 15
void vedu_drv_update_low_delay(void *image);                                        // slot 16
// Slot 17: -1 (nothing written) for segment compression (cfg word 5 = 1);
// the caller logs the refusal.
int vedu_drv_update_compress(void *image, const u32 *cfg);
void vedu_drv_update_prediction(void *image, const struct vedu_pred_cfg *pred);  // slot 19
void vedu_drv_update_awpress(void *image);                                        // slot 20
void vedu_drv_cfg_nothing(void *image);  // slots 21 to 28: the addresses are programmed by the codec
u32 vedu_drv_ref_rcn_cmp_support(void);  // slot 29
u32 vedu_drv_pme_share_support(void);    // slot 30

#endif
