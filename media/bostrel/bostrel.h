// The encoder unit (media module 25, "vpu"): what the encoder channel
// layer, the codecs and the tests share with it. The module owns the video
// encoder cores: their address table, power, registration with the channel
// scheduler, fault records, and the 39-slot export table below.
#ifndef MEDIA_BOSTREL_BOSTREL_H
#define MEDIA_BOSTREL_BOSTREL_H

#include <linux/types.h>

#include "tenmire.h"
#include "vedu_power.h"

#define VPU_VER_MAGIC 20190131
#define VPU_EXPORT_SLOTS 39u

#define VPU_ERR(n) QM_ERR_CODE(QM_ID_VEDU, n)
#define VPU_ERR_NOT_PERM VPU_ERR(0x09)   // 0xA0198009
#define VPU_ERR_NOT_READY VPU_ERR(0x10)  // 0xA0198010
#define VENC_SUSPEND_FAIL 0xA00880F0u
#define VENC_RESUME_FAIL 0xA00880F1u

// Module state.
#define VPU_STATE_INITED 0u
#define VPU_STATE_NOTIFIED 1u
#define VPU_STATE_EXITED 2u

// Black-box engine index of the encoder and its exception codes.
#define VEDU_BBOX_ENGINE 4u
#define VEDU_EXC_INIT_FAIL 0xA6141001u
#define VEDU_EXC_PM_FAIL 0xA6141005u
#define VEDU_BOOT_BLOCK 22u
#define VEDU_ALL_CORES 0xFFFFFFFFu

// Export table slots of module 25.
enum vpu_export_slot {
    VPU_READ_INT = 0,
    VPU_CLEAR_INT = 1,
    VPU_CLEAR_ERR_INT = 2,
    VPU_SET_INT_MASK = 3,
    VPU_GET_IS_INT_OK = 4,
    VPU_SET_TIME_OUT = 5,
    VPU_GET_TIME_OUT = 6,
    VPU_RESET = 7,
    VPU_START_VEDU = 8,
    VPU_OUTPUT_DEBUG_INFO = 9,
    VPU_GET_REG_ADDR = 10,
    VPU_RST_SEL = 11,
    VPU_DRV_INIT = 12,
    VPU_DRV_UPDATE_ROI = 13,
    VPU_DRV_UPDATE_OSD = 14,
    VPU_DRV_UPDATE_SKIP = 15,
    VPU_DRV_UPDATE_LOW_DELAY = 16,
    VPU_DRV_UPDATE_COMPRESS = 17,
    VPU_DRV_UPDATE_PREDICTION = 19,
    VPU_DRV_UPDATE_AWPRESS = 20,
    VPU_DRV_CFG_NEED_REFRESH = 21,
    VPU_DRV_CFG_REF_ADDR = 22,
    VPU_DRV_CFG_SRC_ADDR = 28,
    VPU_DRV_REF_RCN_CMP_SUPPORT = 29,
    VPU_DRV_PME_SHARE_SUPPORT = 30,
    VPU_HARDWARE_CALC_INIT = 31,
    VPU_HARDWARE_CALC_UNINIT = 32,
    VPU_BIND_IRQ_TO_CPU = 33,
    VPU_UPDATE_INT_ERR_RECORD = 34,
    VPU_IS_NEED_RESET_AFTER_INT_PROC = 35,
    VPU_GET_USER_ADDR_RANGE = 36,
    VPU_REG_WRITE_THEN_READ = 37,
};

// Slot signatures (the core is the global core number d × 3 + i).
u32 vedu_read_int(u32 core);
void vedu_clear_int(u32 core);
void vedu_clear_err_int(u32 core);
u32 vedu_set_int_mask(void);
u32 vedu_get_is_int_ok(u32 core);
u32 vedu_set_time_out(void);
u32 vedu_get_time_out(u32 core);
int vedu_reset(u32 core);
u32 vedu_start_vedu(u32 core, s32 chn);
int vedu_output_debug_info(u32 core);
u64 vedu_get_reg_addr(u32 core);
int vedu_rst_sel(u32 core, u32 select);
u32 vedu_hardware_calc_init(void *calc, u32 *vf_ids, u32 core_num, u32 count, u32 type);
u32 vedu_hardware_calc_uninit(void *calc, u32 *vf_ids, u32 count, u32 type);
void vedu_bind_irq_to_cpu(u32 all, u32 core);
void vedu_update_int_err_record_slot(u32 core, u32 status);
u32 vedu_is_need_reset_after_int_proc_slot(u32 core);
u32 vedu_get_user_addr_range(void);
void vedu_reg_write_then_read_slot(u32 core, void __iomem *base, u32 offset, u32 value, u32 fault_bit);

// Kernel symbols.
extern "C" {
extern struct vedu_core_addr g_dvpp_addr_info[VEDU_MAX_CORES];
extern int g_vedu_depend_h265e;
extern int g_vedu_depend_h264e;
u32 dvpp_venc_get_subsys_id(u32 core);
u32 dvpp_venc_get_idx_in_subsys(u32 core);
}

#endif
