#pragma once
// The media common services module: the media hardware description read
// from the device tree or ACPI, the media SMMUs and process binding, the
// user-memory check, black-box reports, JPEG core power, statistics hooks,
// fault handlers, the DDR vote and safety faults, reached by the media
// engines through the 14-slot export table of module id 68 and through the
// module's kernel-symbol exports.
#include <linux/types.h>

#include "tenmire.h"

#define DVPP_COMM_VER_MAGIC 20190131

// ---------------------------------------------------------------- export table
enum dvpp_comm_export_slot {
    DVPP_COMM_SMMU_BIND = 0,
    DVPP_COMM_GET_DEVICE_INFO = 1,
    DVPP_COMM_SMMU_UNBIND = 2,
    DVPP_COMM_GET_SMMU_NUM = 3,
    DVPP_COMM_GET_SMMU_DOMAIN = 4,
    DVPP_COMM_GET_VIRTUAL_TIME_BY_MSEC = 5,
    DVPP_COMM_JPEGE_POWER_UP = 6,
    DVPP_COMM_JPEGE_POWER_DOWN = 7,
    DVPP_COMM_JPEGD_POWER_UP = 8,
    DVPP_COMM_JPEGD_POWER_DOWN = 9,
    // slots 10 to 12 stay empty
    DVPP_COMM_CALC_DEV_ID_TO_PF_VF_ID = 13,
    DVPP_COMM_EXPORT_SLOTS = 14,
};

// ---------------------------------------------------------------- hardware description
// Node types: the kind of block a record describes.
enum dvpp_node_type {
    DVPP_NODE_SMMU = 0,
    DVPP_NODE_DISP = 1,
    DVPP_NODE_SUBCTL = 2,
    DVPP_NODE_SCHE = 3,
    DVPP_NODE_JPEGD = 4,
    DVPP_NODE_VPC = 5,
    DVPP_NODE_VPC_ERR = 6,
    DVPP_NODE_JPEGE = 7,
    DVPP_NODE_VDEC = 8,
    DVPP_NODE_VENC = 9,
    DVPP_NODE_UNUSED = 10,
    DVPP_NODE_AA = 11,
    DVPP_NODE_NSC = 12,
    DVPP_NODE_NSC_ERR = 13,
    DVPP_NODE_NONE = 14,
};

#define DVPP_MODULE_MAX 64     // entries per node table
#define DVPP_REG_WINDOWS 3     // register windows of one block
#define DVPP_DEV_MAX 2         // media devices (chips) the record has room for
#define DVPP_STARS_KINDS 5     // busy counter, virtual register, JPEGD/JPEGE/VPC task counters
#define DVPP_CPUMASK_BYTES 128 // a CPU bitmap: 1024 bits
#define DVPP_CPUMASK_WORDS (DVPP_CPUMASK_BYTES / 8)
#define DVPP_CPU_MAX 1024

// One hardware block: an engine core, an SMMU, a scheduler, a subsystem
// controller, a dispatch or AA block. Bases are mapped (virtual) addresses
// unless named physical.
struct dvpp_module_info {
    u32 type;
    u32 irq;
    u32 err_irq;
    u64 hwirq;
    u64 err_hwirq;
    u64 mbigen_base;
    u64 mbigen_size;
    u64 mbigen_irq;
    u32 smmu_id;
    u32 chip_id;
    u32 aa_id;
    u32 dispatch_id;
    u32 subsys_id;
    u32 scheduler_id;
    u32 idx_in_subsys;
    u32 idx_in_sche;
    u32 idx_in_port;
    u64 subctrl_base;
    u64 sche_base;
    u64 aa_base;
    u64 disp_base;
    u64 reg_base[DVPP_REG_WINDOWS];
    u64 reg_phys[DVPP_REG_WINDOWS];
    u64 reg_size[DVPP_REG_WINDOWS];
    unsigned long *irq_cpumask;
    u32 global_id_full;
    u32 need_enable;
};

// The table of one node type, filled from entry 0 upward in parse order.
struct dvpp_subsys_info {
    struct dvpp_module_info module_info[DVPP_MODULE_MAX];
    u32 module_num;
};

// The VPC self-test memory; all zero when not configured.
struct dvpp_stl_info {
    u64 mem_addr;
    u32 mem_size;
    u32 cmd_size;
    u32 nsc_cmd_size;
    u32 interval;  // milliseconds
};

struct dvpp_device_info {
    struct dvpp_subsys_info jpegd_info;
    struct dvpp_subsys_info jpege_info;
    struct dvpp_subsys_info vpc_info;
    struct dvpp_subsys_info nsc_info;
    struct dvpp_subsys_info vdec_info;
    struct dvpp_subsys_info venc_info;
    struct dvpp_subsys_info subctl_info;
    struct dvpp_subsys_info sche_info;
    struct dvpp_subsys_info smmu_info;
    struct dvpp_subsys_info aa_info;
    struct dvpp_subsys_info disp_info;
    struct dvpp_stl_info stl_info;
    unsigned long *vdec_thread_cpumask[DVPP_DEV_MAX];
    unsigned long *venc_thread_cpumask[DVPP_DEV_MAX];
    unsigned long *vpc_thread_cpumask[DVPP_DEV_MAX];
    u32 vdec_timer_cpu;
    u32 venc_timer_cpu;
    u32 vpc_timer_cpu;
    u64 stars_base[DVPP_STARS_KINDS][DVPP_DEV_MAX];
};

// ---------------------------------------------------------------- SMMU binding
#define DVPP_SMMU_MAX 16
struct dvpp_smmu_bind_entry {
    u32 smmu_id;
    u32 sid;
    u32 pasid;
    u64 handle;  // the SVA binding (own mode only)
};
struct dvpp_smmu_bind_info {
    struct dvpp_smmu_bind_entry entry[DVPP_SMMU_MAX];
    u32 num;
};
// A physical region mapped at a fixed I/O virtual address on every SMMU.
struct dvpp_kiova {
    u64 iova_addr;
    u64 phy_addr;
    u32 len;
};

// ---------------------------------------------------------------- slot functions
u32 dvpp_smmu_bind(struct dvpp_smmu_bind_info *info, u32 dev_id, struct dvpp_kiova *kiova);
struct dvpp_device_info *dvpp_comm_get_device_info(void);
u32 dvpp_smmu_unbind(struct dvpp_smmu_bind_info *info, struct dvpp_kiova *kiova);
u32 get_smmu_num(void);
void *get_smmu_domain(u32 index);
u64 get_virtual_time_by_msec(void);

// ---------------------------------------------------------------- kernel-symbol exports
// The frame's, the hardware description's and the user-memory check's
// exports; the black box, VF sharing, statistics hooks, fault handlers,
// engine reports, DDR vote and profiling families are declared with their
// own code.
u32 device_get_vpc_in_zqvcore(void);
u32 dvpp_comm_is_fastboot_mode(void);
u32 is_config_acpi_enable(void);
u32 is_dvpp_subsys_enable(void);
int dvpp_check_mem(u32 dev_id, u64 address, u32 size, u32 check_type);
