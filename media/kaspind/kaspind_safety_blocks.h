// Safety blocks of the media subsystems (dispatch, SMMU, schedulers, AA):
// their fault nodes and sensors, the safety configuration records that tell
// the fault reporting which registers hold a block's status and what each
// status bit means, and the reporting over both fault roads.
#ifndef MEDIA_KASPIND_KASPIND_SAFETY_BLOCKS_H
#define MEDIA_KASPIND_KASPIND_SAFETY_BLOCKS_H

#include <linux/types.h>

#include "kaspind_safety.h"

#define DVPP_SAFETY_SUBSYS_ID 14       // the media subsystem in the chip's fault records
#define DVPP_SAFETY_MAX_BLOCKS 8       // blocks of one kind
#define DVPP_SAFETY_CFG_MAX 64
#define DVPP_SAFETY_STATUS_MAX 4
#define DVPP_SAFETY_STATUS_END 255
#define DVPP_SAFETY_SECTION_REGS 36
#define DVPP_SAFETY_SECTION_BYTES (DVPP_SAFETY_SECTION_REGS * 4)
#define DVPP_SAFETY_SECTION_LEN (32 + DVPP_SAFETY_SECTION_BYTES)
#define DVPP_SAFETY_EVENT_SIZE 24
#define DVPP_SAFETY_BLOCK_IRQS 9
#define DVPP_SAFETY_FAULT_TEXTS 15

// Block kinds, indexing the enable switches and the node tables.
enum dvpp_block_kind { DVPP_BLK_DISP = 0, DVPP_BLK_SMMU = 1, DVPP_BLK_SCHE = 2, DVPP_BLK_AA = 3 };
// Module ids of the blocks in fault records, and their node types.
#define DVPP_MOD_DISP 7
#define DVPP_MOD_SMMU 13
#define DVPP_MOD_SCHE 33
#define DVPP_MOD_AA 3
#define DVPP_NODE_TYPE_DISP 163
#define DVPP_NODE_TYPE_AA 164
#define DVPP_NODE_TYPE_SCHE 165
#define DVPP_NODE_TYPE_SMMU 166

// Converge item keys: status register and bit, bit alone, low byte and
// high-byte mask.
#define DVPP_CONV_REG_BIT 241
#define DVPP_CONV_BIT 242
#define DVPP_CONV_BYTE_MASK 243

// One converge item of a block (56 bytes, the framework's item size).
struct dvpp_block_converge_item {
    u8 subsys_id;
    u8 module_id;
    u8 pad0[2];
    u32 kind;
    u32 bit;
    u32 reg;
    char desc[32];
    u8 sensor_type;
    u8 event_type;
    u8 pad1[6];
};

// Where a block's faults go on the safety island: interrupt or error.
struct dvpp_safety_entry {
    u32 emu_id;
    u32 type;
    u32 report_code;
    u32 mask[DVPP_SAFETY_STATUS_MAX];
};

struct dvpp_safety_cfg {
    u8 subsys_id;
    u8 module_id;
    u8 node_type;
    u8 src_node_type;
    u32 global_subsys_id;
    u8 id_in_subsys;
    u8 status_reg_num;
    u8 dump_reg_num;
    u8 converge_num;
    const u32 *status_regs;
    const u32 *dump_regs;
    const struct dvpp_block_converge_item *converge;
    int (*init)(struct dvpp_safety_cfg *cfg, u32 emu_id);
    int (*add_event)(u8 id_in_subsys, u32 global_subsys_id, const struct dvpp_block_converge_item *item);
    int (*report)(struct dvpp_safety_cfg *cfg, u32 status_idx, u32 status_reg, u32 status_val);
    struct dvpp_safety_entry int_entry;
    struct dvpp_safety_entry err_entry;
    u8 status_idx[DVPP_SAFETY_STATUS_MAX];
    u32 mode;
    u32 int_group_mask;
    u32 err_group_mask;
    const u32 *fault_text_idx;
    u8 fault_text_num;
};

// The collector's fault record as it reaches node type 104 (48 bytes):
// the fields read here are the node type, the chip id, the section and
// the number of section bytes the record vouches for.
struct dvpp_fpdc_record {
    u32 src_type;
    u32 pad0;
    const u8 *sec_type;
    u32 node_type;
    u32 chip_id;
    u64 sub_id;
    const void *section;
    u32 section_len;
    u32 err_info_idx;
};

// Field offsets of the fault section.
#define QLOM_SUBSYS_ID 9
#define QLOM_MODULE_ID 10
#define QLOM_DEV_OR_CORE_ID 12
#define QLOM_DVPP_SUBSYS_ID 25
#define QLOM_REG_ARRAY_SIZE 28
#define QLOM_REG_ARRAY 32

// ---------------------------------------------------------------- blocks
int dvpp_get_subsys_global_id(u32 chip_id, u32 subsys_id, u32 *global_id);
struct dvpp_safety_cfg *dvpp_get_safety_cfg(u8 subsys_id, u8 module_id, u8 id_in_subsys, u32 global_subsys_id);
int dvpp_submodule_sensor_scan(u64 priv, void *out);
const void *dvpp_submodule_safety_converge(u32 kind, u64 code);
const char *dvpp_safety_fault_name(u32 idx);
// The block node set and the configuration records, in configuration order.
struct dvpp_dfm_node_set *dvpp_submodule_set(void);
u32 dvpp_submodule_num(void);
struct dvpp_safety_cfg *dvpp_submodule_cfg(u32 i);
u32 dvpp_submodule_cfg_num(void);
// Read-only views of the records, for inspection.
const u8 *dvpp_submodule_dms_node(u32 kind, u32 i);
const u8 *dvpp_submodule_parent_node(u32 global_id);
const u8 *dvpp_submodule_sensor_rec(u32 kind, u32 global_id, u32 id_in_subsys, u32 slot);
const u8 *dvpp_submodule_irq_desc(u32 i);
const u8 *dvpp_submodule_hwinfo(u32 i, u32 which);
u32 dvpp_submodule_listed_cfg_num(void);

// ---------------------------------------------------------------- reporting
int dvpp_submodule_safety_irq_handler(void *fault, u32 *event_num, void **event_list);
void dvpp_fpdc_callback(void *record);
int dvpp_submodule_report_safety_event(const u8 *section, struct dvpp_safety_cfg *cfg);
int dvpp_submodule_report_safety_fault(struct dvpp_safety_cfg *cfg, u32 status_idx, u32 status_reg, u32 status_val);
int dvpp_add_dfm_event(u8 id_in_subsys, u32 global_subsys_id, const struct dvpp_block_converge_item *item);
int dvpp_get_converge_event(u32 status_reg, u32 key, const struct dvpp_safety_cfg *cfg);
int dvpp_get_submodule_global_id(u32 node_type, u32 global_subsys_id, u32 id_in_subsys, u32 *node_idx);
int dvpp_submodule_get_module_id(u32 report_code, u32 *module_id);
void dvpp_submodule_smmu_ecc_init0(void);
void dvpp_submodule_smmu_ecc_init1(void);
void dvpp_submodule_all_smmu_ecc_init(void);
void dvpp_submodule_smmu_post_proc(void *fault);
// The safety-island serial number the next record takes.
u8 dvpp_safety_event_serial(void);

#endif
