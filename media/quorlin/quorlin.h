// The picture processor's hardware module: the records the channel layer
// and this module share (the per-output configuration `vpu_config`, the
// core handle, the command-list buffer context and job), the export table
// slots of module id 63 and the kernel-symbol exports.
#ifndef MEDIA_QUORLIN_QUORLIN_H
#define MEDIA_QUORLIN_QUORLIN_H

#include <linux/types.h>

#define VPC_MAX_DEV 2u
#define VPC_MAX_CORE_PER_DEV 12u
#define VPC_MAX_CORE 24u
#define VPC_MAX_OUTPUTS 256u
#define VPC_HANDLE_OFFSET 4096u  // the handle record within its block
#define VPC_MAX_SIZE 8192u
#define VPC_VER_MAGIC 20190131

// Module-7 codes of the command-list build and power management.
#define VPC_ERR_OUTPUTS 0xA0078003u
#define VPC_ERR_NODE 0xA0078006u
#define VPC_ERR_SUSPEND 0xA00780F0u
#define VPC_ERR_RESUME 0xA00780F1u

// Handle states.
#define VPC_HDL_FREE 0u
#define VPC_HDL_TAKEN 1u
#define VPC_HDL_WAIT_RESET 6u
#define VPC_HDL_INACTIVE 7u

// The command-list start configuration of one core (88 bytes).
struct vpc_cmdlist_job {
    u32 first_word;     // 0x20000
    u32 ctrl_chan;      // selects the start-control register
    u8 flags;           // bit 0 set
    u8 res0, res1, res2;
    u32 ctrl_fields;
    u32 fetch_chan;     // selects the fetch registers
    u32 res3;
    u64 list_addr;      // device address of the first node's data
    u32 list_size;      // bytes of the first node
    u32 res4;
    u32 out_hi;         // bits 63:32 of the last output address, bits 1:0 clear
    u32 in_hi;          // bits 63:32 of the last input address, bits 1:0 clear
    u32 word_a, word_b; // 0x40001055 each
    u8 res5[32];
};

// The slice of the channel's command buffer one core's list is built in.
struct vpc_cmdlist_node;
struct vpc_cmdbuf_ctx {
    u64 vbase;   // virtual base of the slice
    u64 wpos;    // write position (virtual)
    u64 dbase;   // device address of the slice base
    u32 size;    // bytes of the slice
    struct vpc_cmdlist_node *first;
    struct vpc_cmdlist_node *last;
};

// A node's 128-byte header at a 128-byte boundary; its data follows.
struct vpc_cmdlist_node {
    u32 *data;
    u32 *wpos;
    u32 bytes;
    struct vpc_cmdlist_node *next;
    u32 zero;
};

// One entry of a channel's SMMU binding table.
struct vpc_smmu_entry {
    u32 smmu_id;
    u32 sid;     // first identifier
    u32 pasid;   // second identifier
    u32 res[3];
};

// The per-output configuration (filled by the channel layer).
struct vpu_config {
    u32 chn_id;
    u32 reserved;
    u32 in_format;
    u32 out_format;
    u32 pipe_mode;
    u32 src_w, src_h, src_ws, src_hs;
    u32 dst_w, dst_h, dst_ws, dst_hs;
    u32 fetch_x0, fetch_x1, fetch_y0, fetch_y1;
    u32 crop_x0, crop_x1, crop_y0, crop_y1;
    u32 interp;     // 0 bilinear, 1 nearest, 2 bilinear, 3 nearest
    u32 read_type;  // 1 plain, 0 compressed
    u32 qfbc_top;
    u64 in_addr;
    u64 out_addr;
    u64 qfbc_addr[4];
    u32 qfbc_geo[6];
    u32 pyramid;
    u8 pyramid_blk[256];
    u32 pad_top, pad_bottom, pad_left, pad_right;
    u32 pad_mode;
    u32 pad_word;
    u32 pad_value;
    u32 hist_en;
    u32 lut_en;
    u8 lut[768];
    u32 prepad_w, prepad_h;
    u32 bil0_in_w, bil0_in_h;
    u32 bil0_out_w, bil0_out_h;
    u32 bil1_out_w, bil1_out_h;
    u32 ch1_crop_in_w, ch1_crop_in_h;
    u32 ch1_crop_out_w, ch1_crop_out_h;
    u32 postpad_in_w, postpad_in_h;
    u32 out_w, out_h;
    u32 pyr_size[4][2];
    u32 paste_x, paste_y;
    u32 in_order, out_order;
    u32 chroma_pass;
    u32 alpha;
    u32 cmdlist;
    struct vpc_cmdlist_job job;
    u32 yuv2rgb[24];
    u32 rgb2yuv[24];
    struct vpc_smmu_entry smmu[16];
    u32 smmu_num;
};

// The interrupt status words slot 4 fills.
struct vpc_int_status {
    u32 frame_done;
    u32 unused;
    u32 err_bit0, err_bit1, err_bit7, err_bit8, err_bit9, err_bit10, err_bit11, err_bit12, err_bit13;
    u32 err_high;
    u32 err_word;
};

// A core handle, as slot 0 hands it out.
struct vpc_handle {
    u32 head;        // the channel id: the channel layer stores it atomically, the listing loads it so
    u64 block;       // the enclosing allocation
    u64 res0[2];
    u32 max_w, max_h;
    u8 res1[16];
    u32 state;
    struct vpu_config cfg;
    struct vpc_int_status int_status;
    u32 fault[8];    // fault status words read by the fault services
};

// The histogram result (768 words, as the channel layer copies it out).
struct vpc_hist_result {
    u32 word[768];
};

enum vpc_export_slot {
    VPC_GET_HANDLE = 0,
    VPC_RELEASE_HANDLE = 1,
    VPC_WRITE_REGS = 2,
    VPC_READ_REGS = 3,
    VPC_READ_INT_REGS = 4,
    VPC_READ_HW_COUNT = 5,
    VPC_GET_LIMITED_NUM = 7,
    VPC_CALC_INIT = 8,
    VPC_CALC_UNINIT = 9,
    VPC_CONFIG_CMDLIST = 10,
    VPC_OUTPUT_DEBUG_INFO = 11,
    VPC_RESET_VPU = 13,
    VPC_UPDATE_RAS_STATUS = 14,
    VPC_GET_RAS_FAULT_INFO = 15,
    VPC_BIND_IRQ = 16,
    VPC_BYPASS_STL_CFG = 17,
    VPC_GET_PM_STATUS = 18,
    VPC_SET_PM_STATUS = 19,
    VPC_NSC_GET_HANDLE = 20,
    VPC_GET_NSC_NUM = 21,
    VPC_SET_WAIT_RESET = 22,
    VPC_SET_CORE_ENABLE = 23,
    VPC_GET_CORE_ENABLE = 24,
    VPC_IS_FULL_INIT = 25,
    VPC_IS_NSC_CORE = 26,
    VPC_EXPORT_SLOTS = 27,
};

// The count of a device's cores whose handles are taken, as the media
// common module's DDR timer asks it (exported for tests).
u32 vpc_query_active_vpu_num(u32 dev);

// Slot signatures.
struct vpc_handle *vpc_get_handle(u32 dev, u32 vf);
s32 vpc_release_handle(struct vpc_handle *h, u32 dev);
s32 vpc_drv_write_regs(struct vpc_handle *h, u64 reg_base);
s32 vpc_drv_read_regs(struct vpc_handle *h, u32 core, struct vpc_hist_result *res);
s32 vpc_drv_read_int_regs(struct vpc_handle *h, u64 reg_base);
u32 vpc_drv_read_hw_count(u32 core);
u32 vpc_drv_get_limited_num(void);
s32 vpc_hardware_calc_init(u32 dev, u32 vf, u32 count, u32 *table, u32 len);
s32 vpc_hardware_calc_uninit(u32 dev, u32 vf, u32 *table, u32 len);
u32 vpc_drv_config_cmdlist(struct vpu_config *cfgs, u32 count, struct vpc_cmdbuf_ctx *ctx, struct vpc_cmdlist_job *job);
s32 vpc_drv_output_debug_info(u32 core);
s32 vpc_drv_reset_vpu(u32 core);
s32 vpc_drv_bind_irq_to_cpu(u32 mode);
s32 vpc_drv_bypass_stl_cfg(u32 core);
s32 vpc_drv_get_pm_status(u32 *status);
s32 vpc_drv_set_pm_status(u32 value);
void *nsc_get_handle(void);
u32 vpc_drv_get_nsc_num(void);
s32 vpc_set_handle_wait_reset(struct vpc_handle *h, u32 dev);
void vpc_set_core_enable(u32 core, u32 value);
u32 vpc_get_core_enable(u32 core);
u32 vpc_is_full_initialized(void);
u32 vpc_drv_is_nsc_core(u32 core);

// Fault records (per core and kind) and what the device manager reaches.
#define VPC_RAS_KINDS 6u
#define VPC_RAS_PENDING 5u          // status after an occurrence, counted down per clean task
#define VPC_DMS_NODES_PER_DEV 20u   // node table: index device * 20 + node
#define VPC_DMS_NODE_TYPE 110u
#define VPC_DMS_NODE_CHECK_MAX 12u  // scans and safety reports name a node below this
#define VPC_DMS_OWNER_OFF 20u       // the node record word that holds its owner device id
#define VPC_LPM_ENGINE 4u           // the engine code of the low-power manager

enum vpc_ras_kind {
    VPC_RAS_FUNC = 0,
    VPC_RAS_CONF = 1,
    VPC_RAS_SIG_ECC = 2,
    VPC_RAS_MULTI_ECC = 3,
    VPC_RAS_PARITY = 4,
    VPC_RAS_CRC = 5,
};

// What slot 15 fills, in this order.
struct vpc_ras_fault_info {
    u32 status;
    u32 rate_point;
    u32 dot;
    u32 fault_code;
    const char *name;
    u64 occur_count;
    u64 occur_count_before_recover;
    u64 timestamp_ms;
};

// The node operations the module hands the device manager: the manager's
// init and uninit first, then, on chip type 3 only (null otherwise), the
// capacity query and the power-information write and read.
struct dms_node;
struct dms_node_operations;
struct vpc_dms_node_ops {
    int (*init)(struct dms_node *node);
    void (*uninit)(struct dms_node *node);
    int (*get_capacity)(struct dms_node *node, u64 *capacity);
    int (*set_power_info)(struct dms_node *node, void *buf, u32 size);
    int (*get_power_info)(struct dms_node *node, void *buf, u32 size);
};

s32 vpc_drv_update_vpu_ras_status(u32 core, const struct vpc_int_status *st);
s32 vpc_drv_get_ras_fault_info(u32 core, u32 kind, struct vpc_ras_fault_info *info);
s32 vpc_get_ras_fault_info(u32 core, u32 kind, struct vpc_ras_fault_info *info);
void vpc_record_ras_fault(u32 core, u32 kind, u32 err_word);
u32 vpc_get_vpu_ras_status(u32 core, u32 kind);
void vpc_decrease_vpu_ras_status_count(u32 core, u32 kind);
void vpc_clear_vpu_ras_status_count(u32 core, u32 kind);
u32 vpc_get_state_reg_val(u32 core, u32 kind);
void vpc_set_state_reg_val(u32 core, u32 kind, u32 value);
u32 vpc_get_vpu_reset_status(u32 core, u32 kind);
void vpc_set_vpu_reset_status(u32 core, u32 kind, u32 value);
void vpc_set_vpu_ras_is_report(u32 core, u32 kind);
void vpc_clear_vpu_ras_is_report(u32 core, u32 kind);
u32 vpc_get_vpu_ras_is_report(u32 core, u32 kind);
s32 vpc_report_safety(u32 node, u32 kind, u32 value);
const struct vpc_dms_node_ops *vpc_hal_get_dms_node_operations(void);
void vpc_drv_reset_qos_allow_reg(u32 value);
// The sensor scans: private word device << 32 | node, the manager's event
// record; 0 or -22.
struct dms_sensor_event_data;
int vpc_ras_falut_event_scan(u64 priv, struct dms_sensor_event_data *data);
int vpc_ras_falut_crc_event_scan(u64 priv, struct dms_sensor_event_data *data);
int vpc_readback_fault_event_scan(u64 priv, struct dms_sensor_event_data *data);

// Kernel-symbol exports.
u32 vpc_calc_time_out(u32 width, u32 height);
u32 vpc_get_init_time_out(void);
extern int g_is_depend_quorlin;

#endif
