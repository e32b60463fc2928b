// The JPEG decoder module: its export table (module id 14), the register
// layer of its cores, the module frame and the fault handling, as the
// module's parts and its callers see them.
#ifndef MEDIA_VESTROM_VESTROM_H
#define MEDIA_VESTROM_VESTROM_H

#include <linux/types.h>

#include "jpegd_ctx.h"
#include "jpegd_os.h"

#define JPEGD_MAX_DEV 2u
#define JPEGD_CORES_PER_DEV 56u
#define JPEGD_MAX_CORES 112u
#define JPEGD_INFO_CORES 64u  // core records the device information has room for
#define JPEGD_MAX_VF 9u
#define JPEGD_CHNL_STYLE 32u
#define JPEGD_CALC_TYPE 5u
#define JPEGD_VER_MAGIC 20190131
#define JPEGD_ERR_NO_CHNL 0xA00E8010u
#define JPEGD_RAS_EVENTS 5u

// Interrupt type codes of a finished picture.
enum jpegd_int_type {
    JPEGD_INT_FINISH = 0,
    JPEGD_INT_DEC_ERR = 1,
    JPEGD_INT_OVERSTREAM = 2,
    JPEGD_INT_BUS_ERR = 3,
    JPEGD_INT_TIMEOUT = 4,
    JPEGD_INT_FAILED = 5,
};

enum jpegd_export_slot {
    JPEGD_DEC_FRAME = 0,
    JPEGD_DEC_PARSE = 1,
    JPEGD_GET_HANDLE = 2,
    JPEGD_RELEASE_HANDLE = 3,
    JPEGD_START_ONE_FRAME = 4,
    JPEGD_WRITE_REGS = 5,
    JPEGD_READ_REGS = 6,
    JPEGD_HARDWARE_CALC_INIT = 7,
    JPEGD_HARDWARE_CALC_UNINIT = 8,
    JPEGD_CREATE_CHN = 9,
    JPEGD_DESTROY_CHN = 10,
    JPEGD_CHECK_EOI = 11,
    JPEGD_BIND_VF_IRQ_TO_CPU = 12,
    JPEGD_UPDATE_RAS_ERR_RECORD = 13,
    JPEGD_EXPORT_SLOTS = 14,
};

// Export slots of the module frame.
struct jpegd_dec_ctx *jpegd_get_handle(u32 chn, u32 vf_id);
void jpegd_release_handle(struct jpegd_dec_ctx *ctx, u32 chn);
s32 jpegd_write_regs(struct jpegd_dec_ctx *ctx, u64 reg_base);
s32 jpegd_read_regs(struct jpegd_dec_ctx *ctx, u64 reg_base);
s32 jpegd_hardware_calc_init(u32 dev, u32 vf_id, u32 cores, u32 *out, u32 count);
s32 jpegd_hardware_calc_uninit(u32 dev, u32 vf_id, u32 *out, u32 count);
s32 jpegd_create_chn(void);
s32 jpegd_destroy_chn(void);
s32 jpegd_bind_vf_irq_to_cpu(u32 dev, u32 vf_id);
void jpegd_update_ras_err_record(u32 type, u32 core);
int jpegd_module_set_ref(void);

// ---------------------------------------------------------------- register layer
struct jpegd_core_dev {
    u64 subctrl_base;
    u64 sche_base;
    u64 dec_base;
    u64 top_base;
    u64 cvdr_base;
    u32 irq;
    u32 jpegd_id;
    u32 reserved;
    u32 smmu_flag;
    u32 idx_in_scheduler;
    u64 top_phys;  // the top block's bus address: cores of one block share it
};

extern u32 g_jpegd_total_num;

u32 jpegd_read_int(u32 v);
void jpegd_clear_int(u32 v);
void jpegd_clear_err_int(u32 v);
void jpegd_set_int_mask(u32 v);
u32 jpegd_get_is_int_ok(u32 v);
void jpegd_set_time_out(u32 v, u32 value);
u32 jpegd_get_time_out(u32 v);
u32 jpegd_is_need_reset(u32 v);
void jpegd_reset_op(u32 v, u32 arg);
void jpegd_power_op(u32 v, u32 on);
void jpegd_start_vpu(u32 v, s32 chn);
void jpegd_output_debug_info(u32 v);
// The same operations with their results, for the module's own use.
s32 jpegd_reset(u32 v);
s32 jpegd_hal_power_ctrl(u32 v, u32 on);
s32 jpegd_drv_output_debug_info(u32 v);

void jpegd_set_reset_status(u32 v, u32 value);
s32 jpegd_hal_write_regs(u64 dec_base, const struct jpegd_vpu_config *cfg);
s32 jpegd_hal_read_regs(u64 dec_base, struct jpegd_status *st);
s32 jpegd_hal_power_up(void);
s32 jpegd_hal_power_down(void);
s32 jpegd_hal_parse_device_info(u32 *num);
u64 jpegd_hal_get_dec_base(u32 v);
s32 jpegd_hal_get_jpegd_irq(u32 v);
s32 jpegd_get_vpu_id(u64 dec_base);
struct jpegd_core_dev *jpegd_get_dev_by_dec_base(u64 dec_base);
void jpegd_hal_bbox_dump_reg(char *buf, u32 size, u32 *used, u32 v);
void jpegd_hal_bbox_dump_all_reg(char *buf, u32 size, u32 *used);
void jpegd_drv_power_state_init(void);
s32 jpegd_drv_lock_init(void);
s32 jpegd_drv_lock_deinit(void);
u32 jpegd_get_power_state(u32 v);
// Test support: the dump counters start again.
void jpegd_hal_reset_dump_counts(void);
void jpegd_hal_register_bbox(void);
void jpegd_hal_unregister_bbox(void);

// ---------------------------------------------------------------- fault handling
u32 jpegd_check_support_ras(void);
s32 jpegd_dms_register(void);
void jpegd_dms_unregister(void);
s32 jpegd_register_fault_handle(void);
s32 jpegd_unregister_fault_handle(void);
u32 jpegd_fault_manager(u32 dev_id, u64 header, u32 bitmap);
u32 jpegd_get_int_type(u32 core);
s32 jpegd_ras_fault_recovery(u32 core);
void jpegd_set_state_reg_val(u32 core, u32 index, u32 value);
u32 jpegd_get_state_reg_val(u32 core, u32 index);
u32 jpegd_get_ras_event_count(u32 core, u32 index);
u32 jpegd_get_vpu_reset_status(u32 index, u32 core);
void jpegd_set_vpu_reset_status(u32 index, u32 core, u32 value);
void jpegd_clear_ras_err_record(u32 index, u32 core);
struct dms_sensor_event_data;
int jpegd_ras_falut_event_scan(u64 core, struct dms_sensor_event_data *data);
// Waits until the fault queue is drained (module unload, tests).
void jpegd_fault_flush(void);

// Module frame pieces the fault handling uses.
u32 jpegd_chip_type(void);
void *jpegd_chnl_handle(u32 dev);
u32 jpegd_cores_per_device(void);

#endif
