// The block level of the safety-fault manager. Every dispatch, SMMU,
// scheduler and AA block of the hardware description whose kind the chip
// type enables gets a fault node with three sensors, and a safety
// configuration record: which registers hold its status, which status bits
// mean what (the converge items), where they go on the safety island and
// with which text they are logged. On chip type 3 the blocks' safety
// interrupts are registered with the framework; on the others the module
// subscribes to the fault record collector for node type 104.
#include <linux/errno.h>
#include <linux/kernel.h>
#include <linux/string.h>

#include "drv_abstract.h"
#include "kaspind_safety_blocks.h"
#include "kaspind_services.h"
#include "ulvaris.h"

// Set-up walks the device table of each enabled kind and builds node record, sensor records and a
// configuration slot for one block after the other. It then copies nodes and sensors into one node
// set, completes the configuration slots, and only after that opens the fault source. The results
// stay in static arrays, which the lookups and views read. A block's node id is also its place in
// the set, so creating blocks and filling the set must keep the same order. Teardown closes the
// fault source before it removes the nodes.
#define BLK_LOG(lvl, fmt, ...) QM_LOG(lvl, QM_ID_SYS, "Sys", fmt, ##__VA_ARGS__)

// ---------------------------------------------------------------- tables
#define CONV(mod, kind, bit, reg, desc, sensor, event) \
    {DVPP_SAFETY_SUBSYS_ID, mod, {}, kind, bit, reg, desc, sensor, event, {}}

// Row i goes with entry i of g_disp_err_type, so rows can't be moved or added in one table alone.
// The bits listed, 5, 20, 21, 22 and 29, make up the mask 0x20700020 of the dispatch interrupts.
// Each row names its register because dispatch has two status registers; the other kinds have one
// and leave the field 0.
static const struct dvpp_block_converge_item g_disp_converge_table[] = {
    CONV(DVPP_MOD_DISP, DVPP_CONV_REG_BIT, 5, 0x820, "int_safety_port_aa", 198, 1),
    CONV(DVPP_MOD_DISP, DVPP_CONV_REG_BIT, 21, 0x820, "port 0 timeout", 192, 10),
    CONV(DVPP_MOD_DISP, DVPP_CONV_REG_BIT, 22, 0x820, "port 1 timeout", 192, 10),
    CONV(DVPP_MOD_DISP, DVPP_CONV_REG_BIT, 29, 0x820, "parity err", 192, 5),
    CONV(DVPP_MOD_DISP, DVPP_CONV_REG_BIT, 20, 0x820, "safety iso", 195, 15),
};
// Bits 18 to 22 and 24 make up the mask 0x17c0000, and bit 23, the single-bit ECC error, is
// 0x800000. These two masks divide the rows between the error entry and the interrupt entry.
static const struct dvpp_block_converge_item g_dvpp_smmu_converge_table[] = {
    CONV(DVPP_MOD_SMMU, DVPP_CONV_BIT, 18, 0, "SP Drelmar interface times out", 192, 10),
    CONV(DVPP_MOD_SMMU, DVPP_CONV_BIT, 19, 0, "TP Drelmar interface times out", 192, 10),
    CONV(DVPP_MOD_SMMU, DVPP_CONV_BIT, 20, 0, "SP AXI interface timeout error", 192, 10),
    CONV(DVPP_MOD_SMMU, DVPP_CONV_BIT, 21, 0, "TP AXI interface timeout error", 192, 10),
    CONV(DVPP_MOD_SMMU, DVPP_CONV_BIT, 22, 0, "register parity error", 192, 5),
    CONV(DVPP_MOD_SMMU, DVPP_CONV_BIT, 24, 0, "Memory ECC multi-bit error", 192, 8),
    CONV(DVPP_MOD_SMMU, DVPP_CONV_BIT, 23, 0, "Memory ECC single-bit error", 192, 6),
};
static const struct dvpp_block_converge_item g_sche_converge_table[] = {
    CONV(DVPP_MOD_SCHE, DVPP_CONV_BIT, 10, 0, "Internal register Parity error", 192, 5),
    CONV(DVPP_MOD_SCHE, DVPP_CONV_BIT, 11, 0, "intraw safety inf np", 192, 0),
};
static const struct dvpp_block_converge_item g_aa_converge_table[] = {
    CONV(DVPP_MOD_AA, DVPP_CONV_BIT, 0, 0, "async_fifo_err_dat", 195, 0),
    CONV(DVPP_MOD_AA, DVPP_CONV_BIT, 1, 0, "async_fifo_err_snp", 195, 0),
    CONV(DVPP_MOD_AA, DVPP_CONV_BIT, 2, 0, "async_fifo_err_rsp", 195, 0),
    CONV(DVPP_MOD_AA, DVPP_CONV_BIT, 3, 0, "async_fifo_err_req", 195, 0),
    CONV(DVPP_MOD_AA, DVPP_CONV_BIT, 4, 0, "locksetp_safety_err_dat", 195, 0),
    CONV(DVPP_MOD_AA, DVPP_CONV_BIT, 5, 0, "locksetp_safety_err_snp", 195, 0),
    CONV(DVPP_MOD_AA, DVPP_CONV_BIT, 6, 0, "locksetp_safety_err_rsp", 195, 0),
    CONV(DVPP_MOD_AA, DVPP_CONV_BIT, 7, 0, "locksetp_safety_err_req", 195, 0),
    CONV(DVPP_MOD_AA, DVPP_CONV_BIT, 8, 0, "interface_crc_err_access", 198, 1),
    CONV(DVPP_MOD_AA, DVPP_CONV_BIT, 9, 0, "interface_crc_err_disp", 198, 1),
    CONV(DVPP_MOD_AA, DVPP_CONV_BIT, 10, 0, "interface_crc_err_sche_ex", 198, 1),
    CONV(DVPP_MOD_AA, DVPP_CONV_BIT, 11, 0, "interface_crc_err_sche", 198, 1),
    CONV(DVPP_MOD_AA, DVPP_CONV_BIT, 12, 0, "safety_isolation_err", 195, 15),
    CONV(DVPP_MOD_AA, DVPP_CONV_BIT, 13, 0, "safety_isolation_ext_err", 195, 15),
    CONV(DVPP_MOD_AA, DVPP_CONV_BIT, 14, 0, "register_parity_check_err", 192, 5),
};
static_assert(sizeof(struct dvpp_block_converge_item) == DVPP_CONVERGE_ITEM_SIZE, "converge item layout");

// Indexes into fault_name, in the row order of the matching converge table. The second dispatch
// row, "port 0 timeout", has 6, which is "Dispatch service timeout in DVPP".
static const u32 g_disp_err_type[] = {5, 6, 6, 7, 2};
static const u32 g_smmu_err_type[] = {11, 11, 11, 11, 12, 8, 9};
static const u32 g_sche_err_type[] = {13, 14};
// Index 0 for each AA row: they share the text "AA config error in DVPP". The size is written out
// and must follow the number of rows.
static const u32 g_aa_err_type[15] = {};

// The err_type tables refer to these texts by position, so inserting one in the middle would shift
// the meaning of the later indexes.
static const char *const fault_name[DVPP_SAFETY_FAULT_TEXTS] = {
    "AA config error in DVPP",
    "DVPP Dispatch input error",
    "DVPP Dispatch config error",
    "DVPP_DISP single bit ecc error exceeding the threshold",
    "DVPP Dispatch multiple bit ecc error",
    "Dispatch CRC error in DVPP",
    "Dispatch service timeout in DVPP",
    "Dispatch parity error in DVPP",
    "SMMU multiple bit ecc error in DVPP",
    "SMMU single bit ecc error exceeding the threshold",
    "SMMU config error in DVPP",
    "SMMU service timeout in DVPP",
    "SMMU parity error in DVPP",
    "Scheduler parity error in DVPP",
    "Scheduler intraw safety inf np in DVPP",
};

const char *dvpp_safety_fault_name(u32 idx) { return idx < DVPP_SAFETY_FAULT_TEXTS ? fault_name[idx] : ""; }

static const u32 g_disp_status_regs[] = {0x820, 0x860};
static const u32 g_disp_dump_regs[] = {0x828, 0x838, 0x868, 0x878, 0x820, 0x860};
static const u32 g_smmu_status_regs[] = {0x2100};
static const u32 g_smmu_dump_regs[] = {0x2108, 0x2114, 0x2100};
static const u32 g_sche_status_regs[] = {0x800};
static const u32 g_sche_dump_regs[] = {0x808, 0x818, 0x800};
static const u32 g_aa_status_regs[] = {0x45c};
static const u32 g_aa_dump_regs[] = {0x800, 0x804, 0x840, 0x844, 0x848, 0x84c, 0x850,
                                     0x870, 0x874, 0x878, 0x87c, 0x880, 0x88c, 0x45c};

// Dump lists of the block interrupts' hardware records.
static const u32 g_aa_dfx_regs[] = {0x8, 0xc, 0x450, 0x454, 0x458, 0x45c, 0x460, 0x464, 0x468, 0x46c, 0x470};
static const u32 g_smmu_dfx_regs[] = {0x8e00, 0xe10,  0x2100, 0x2104, 0x2108, 0x210c, 0x2110,
                                      0x2114, 0x212c, 0x2124, 0x2128, 0x2130, 0xea0};
static const u32 g_sche_dfx_regs[] = {0x8, 0xc, 0x18, 0x7f8, 0x7fc, 0x800, 0x804, 0x808, 0x80c, 0x814, 0x818, 0x82c};
static const u32 g_disp_dfx_regs[] = {0xa8,  0xac,  0xbc,  0x80,  0x84,  0x820, 0x824, 0x828, 0x82c,
                                      0x834, 0x838, 0x884, 0x888, 0x860, 0x864, 0x868, 0x86c, 0x874,
                                      0x878, 0x894, 0x898, 0xa4,  0x40,  0x44,  0x48,  0x4c};

// What each block kind is called and numbered.
struct dvpp_block_kind_def {
    const char *what;   // in the log lines
    u32 node_type;
    u32 module_id;
    const char *node_fmt;
    // Both formats have to fit fixed buffers. The node name may have 15 characters, and
    // "DVPP-7-DISP-1" has 13; the sensor name may have 19, and "DVPP7-DISP1-Soc4" has 16.
    const char *sensor_fmt;
};
// Indexed by block kind, the same number that indexes the enable flags, so the row order must
// match the DVPP_BLK_ values.
static const struct dvpp_block_kind_def g_kinds[DVPP_SAFETY_BLOCK_KINDS] = {
    {"disp", DVPP_NODE_TYPE_DISP, DVPP_MOD_DISP, "DVPP-%u-DISP-%u", "DVPP%u-DISP%u-Soc%u"},
    {"smmu", DVPP_NODE_TYPE_SMMU, DVPP_MOD_SMMU, "DVPP-%u-SMMU-%u", "DVPP%u-SMMU%u-Soc%u"},
    {"sche", DVPP_NODE_TYPE_SCHE, DVPP_MOD_SCHE, "DVPP-%u-SCHE-%u", "DVPP%u-SCHE%u-Soc%u"},
    {"aa", DVPP_NODE_TYPE_AA, DVPP_MOD_AA, "DVPP-%u-AA-%u", "DVPP%u-AA%u-Soc%u"},
};
static const u8 g_block_sensor_types[DVPP_SAFETY_SENSORS] = {192, 195, 198};
static const u32 g_block_sensor_suffix[DVPP_SAFETY_SENSORS] = {0, 1, 4};

// ---------------------------------------------------------------- state
static u32 g_dvpp_subsys_num;
static u32 g_block_num[DVPP_SAFETY_BLOCK_KINDS];
// The next node id. It doubles as the index in the node set, which is how a scan finds the node
// again from `priv`.
static u32 g_dvpp_submodule_node_id;
// Parent records of the block nodes, one per global subsystem id. They are reached through the
// address stored in a block node and are not put in the node set themselves.
static u8 g_dvpp_sub_dms_nodes[DVPP_SAFETY_MAX_SUBSYS][DVPP_DMS_NODE_SIZE];
static char g_dvpp_sub_node_name[DVPP_SAFETY_MAX_SUBSYS][16];
static u8 g_dvpp_submodule_dms_nodes[DVPP_SAFETY_BLOCK_KINDS][DVPP_SAFETY_MAX_BLOCKS][DVPP_DMS_NODE_SIZE];
static char g_submodule_node_name[DVPP_SAFETY_BLOCK_KINDS][DVPP_SAFETY_MAX_BLOCKS][16];
// Indexed by global subsystem id and id in the subsystem, whereas the node records go by position
// in the device table; g_block_sensor_of links the two.
static u8 g_dvpp_submodule_sensor[DVPP_SAFETY_BLOCK_KINDS][DVPP_SAFETY_MAX_SUBSYS][2][DVPP_SAFETY_SENSORS]
                                 [DVPP_SENSOR_REC_SIZE];
static u8 *g_block_sensor_of[DVPP_SAFETY_BLOCK_KINDS][DVPP_SAFETY_MAX_BLOCKS];  // slot 0 of each block's sensors
static struct dvpp_dfm_node_set g_dvpp_submodule_dms;
static u32 g_dvpp_submodule_num;
static struct dvpp_safety_cfg g_dvpp_submodule_safety_cfg[DVPP_SAFETY_CFG_MAX];
static u32 g_safety_cfg_num;
static struct dvpp_safety_cfg *g_all_safety_cfg_list[DVPP_SAFETY_CFG_MAX];
static u32 g_all_safety_cfg_num;
static u32 g_blk_chip_type;

// The block nodes' operations: the same init and uninit as the subsystem
// nodes'.
static void *g_safety_dms_node_ops[17] = {(void *)dvpp_safety_ops_init, (void *)dvpp_safety_ops_uninit};

// ---------------------------------------------------------------- block interrupts
static int smmu_ecc_init_cb0(void *hwinfo, u32 emu_id)
{
    (void)hwinfo;
    (void)emu_id;
    dvpp_submodule_smmu_ecc_init0();
    return 0;
}
static int smmu_ecc_init_cb1(void *hwinfo, u32 emu_id)
{
    (void)hwinfo;
    (void)emu_id;
    dvpp_submodule_smmu_ecc_init1();
    return 0;
}

// One row yields one descriptor with two hardware records, for interrupt and error. They share the
// base, the dump list and the clear write, and differ in report code, registers and mask. In the
// rows below the error code is the interrupt code plus 16, for example 6 and 22.
struct dvpp_block_irq_def {
    const char *name;
    u32 flag;
    u64 base;
    u32 int_code, err_code;
    u32 int_regs[3], int_mask;
    u32 err_regs[3], err_mask;
    u32 write_off, write_val;
    const u32 *dump;
    u32 dump_num;
    int (*init)(void *, u32);
};
// The REGS macros expand to four initialisers in the order int_regs, int_mask, err_regs, err_mask,
// so these members can't be reordered without changing the macros.
#define AA_REGS(m1, m2) {0x45c, 0x454, 0x450}, m1, {0x45c, 0x454, 0x464}, m2
#define SMMU_REGS(m1, m2) {0x2100, 0x2100, 0x2104}, m1, {0x2100, 0x2100, 0x2110}, m2
#define DISP_REGS {0x820, 0x82c, 0x824}, 0x20700020, {0x820, 0x82c, 0x834}, 0
#define SCHE_REGS {0x800, 0x80c, 0x804}, 0x800, {0x800, 0x80c, 0x814}, 0x400
#define DFX(list) list, ARRAY_SIZE(list)
// The first five rows belong to subsystem 0 and the rest to subsystem 1; the split goes by
// position. In each row the clear value is the complement of both masks together. For the first
// SMMU row, 0x800000 | 0x17c0000 is 0x1fc0000, and the complement is 0xfe03ffff. A changed mask
// therefore calls for a changed clear value.
static const struct dvpp_block_irq_def g_block_irqs[DVPP_SAFETY_BLOCK_IRQS] = {
    {"int_cpu_safety_aa_dvpp0", 1, 0xa0340000, 3, 19, AA_REGS(0x3000, 0x4fff), 0x46c, 0xffff8000, DFX(g_aa_dfx_regs), NULL},
    {"int_cpu_safety_smmu_dvpp0", 0, 0xc8000000, 0, 16, SMMU_REGS(0x800000, 0x17c0000), 0x2124, 0xfe03ffff,
     DFX(g_smmu_dfx_regs), smmu_ecc_init_cb0},
    {"int_cpu_safety_disp_dvpp0", 0, 0xc8060000, 1, 17, DISP_REGS, 0x884, 0xdf8fffdf, DFX(g_disp_dfx_regs), NULL},
    {"int_cpu_safety_sche0_dvpp0", 0, 0xc8050000, 2, 18, SCHE_REGS, 0x7fc, 0xfffff3ff, DFX(g_sche_dfx_regs), NULL},
    {"int_cpu_safety_sche1_dvpp0", 0, 0xc8850000, 6, 22, SCHE_REGS, 0x7fc, 0xfffff3ff, DFX(g_sche_dfx_regs), NULL},
    {"int_cpu_safety_aa_dvpp1", 1, 0xa0350000, 3, 19, AA_REGS(0x1000, 0x4bff), 0x46c, 0xffffa400, DFX(g_aa_dfx_regs), NULL},
    {"int_cpu_safety_smmu_dvpp1", 0, 0xca000000, 0, 16, SMMU_REGS(0x800000, 0x1540000), 0x2124, 0xfe2bffff,
     DFX(g_smmu_dfx_regs), smmu_ecc_init_cb1},
    {"int_cpu_safety_disp_dvpp1", 0, 0xca060000, 1, 17, DISP_REGS, 0x884, 0xdf8fffdf, DFX(g_disp_dfx_regs), NULL},
    {"int_cpu_safety_sche_dvpp1", 0, 0xca050000, 2, 18, SCHE_REGS, 0x7fc, 0xfffff3ff, DFX(g_sche_dfx_regs), NULL},
};
#define BLOCK_IRQS_SUBSYS0 5
static u8 g_dvpp_submodule_safety_irq_info[DVPP_SAFETY_BLOCK_IRQS][DVPP_SAFETY_DESC_SIZE];
static u8 g_dvpp_submodule_hwinfo[DVPP_SAFETY_BLOCK_IRQS][2][DVPP_SAFETY_HWINFO_SIZE];

static void dvpp_fill_block_irqs(void)
{
    for (u32 i = 0; i < DVPP_SAFETY_BLOCK_IRQS; i++) {
        const struct dvpp_block_irq_def *b = &g_block_irqs[i];
        // Must agree with the 9 plus global subsystem id of dvpp_submodule_init_safety_cfg: rows 0
        // to 4 get 9, rows from 5 on get 10.
        u32 emu = i < BLOCK_IRQS_SUBSYS0 ? 9 : 10;
        const struct dvpp_safety_hw_def hw[2] = {
            {emu, 0, b->int_code, b->base, {b->int_regs[0], b->int_regs[1], b->int_regs[2]}, b->int_mask,
             b->dump_num, b->dump, b->write_off, b->write_val},
            {emu, 0, b->err_code, b->base, {b->err_regs[0], b->err_regs[1], b->err_regs[2]}, b->err_mask,
             b->dump_num, b->dump, b->write_off, b->write_val},
        };
        dvpp_safety_fill_hwinfo(g_dvpp_submodule_hwinfo[i][0], &hw[0]);
        dvpp_safety_fill_hwinfo(g_dvpp_submodule_hwinfo[i][1], &hw[1]);
        dvpp_safety_fill_desc(g_dvpp_submodule_safety_irq_info[i], 0, b->flag, b->name,
                              dvpp_submodule_safety_irq_handler, b->init, g_dvpp_submodule_hwinfo[i][0]);
    }
}

// Acts on chip type 3 only and succeeds at once on the others, whose faults come through the
// notifier. The records are filled before the framework gets their addresses. There is one
// registration call per subsystem; when the second fails, the first is taken back, so the caller
// has no interrupt to remove.
static int dvpp_submodule_safety_irq_register(void)
{
    if (g_blk_chip_type != 3)
        return 0;
    dvpp_fill_block_irqs();
    dvpp_submodule_all_smmu_ecc_init();
    if (drval_dfm_register_safety_irq_hwinfo(0, g_dvpp_submodule_safety_irq_info[0], BLOCK_IRQS_SUBSYS0) != 0) {
        BLK_LOG(3, "register dvpp safety irq info failed. subsys(%d)", 0);
        return -1;
    }
    if (drval_dfm_register_safety_irq_hwinfo(0, g_dvpp_submodule_safety_irq_info[BLOCK_IRQS_SUBSYS0],
                                             DVPP_SAFETY_BLOCK_IRQS - BLOCK_IRQS_SUBSYS0) != 0) {
        BLK_LOG(3, "register dvpp safety irq info failed. subsys(%d)", 1);
        drval_dfm_unregister_safety_irq_hwinfo(0, g_dvpp_submodule_safety_irq_info[0], BLOCK_IRQS_SUBSYS0);
        return -1;
    }
    return 0;
}

static void dvpp_submodule_safety_irq_unregister(void)
{
    if (g_blk_chip_type != 3)
        return;
    drval_dfm_unregister_safety_irq_hwinfo(0, g_dvpp_submodule_safety_irq_info[0], BLOCK_IRQS_SUBSYS0);
    drval_dfm_unregister_safety_irq_hwinfo(0, g_dvpp_submodule_safety_irq_info[BLOCK_IRQS_SUBSYS0],
                                           DVPP_SAFETY_BLOCK_IRQS - BLOCK_IRQS_SUBSYS0);
}

// ---------------------------------------------------------------- lookups
int dvpp_get_subsys_global_id(u32 chip_id, u32 subsys_id, u32 *global_id)
{
    // READ_ONCE fetches the device count a single time, so the zero test and the division below
    // use the same value.
    u32 n = g_dvpp_subsys_num, d = READ_ONCE(g_device_num);
    // Numbers the subsystems through across chips: 4 subsystems on 2 devices make 2 per chip, so
    // chip 1, subsystem 1 becomes 1 + 2 * 1 = 3. With a device count of 0 the subsystem id is used
    // as it is.
    u32 g = subsys_id + (d ? n / d : 0) * chip_id;
    // The plain numbering does not apply when its result is out of range. Chip type 4 with one
    // device counts 4 subsystems per chip, so chip 1, subsystem 1 gives 5. Otherwise the subsystem
    // id is taken as global already: with 4 subsystems on 2 devices, chip 1, subsystem 3 first
    // gives 5 and then falls back to 3.
    if (g >= n) {
        if (g_blk_chip_type == 4 && d == 1) {
            g = subsys_id + 4 * chip_id;
        } else {
            g = subsys_id;
            BLK_LOG(6, "chip_id:%u subsys_id:%u, subsys_id is global_id. g_dvpp_subsys_num:%u g_device_num:%u",
                    chip_id, subsys_id, n, d);
        }
    }
    // The result indexes arrays with eight places, so a larger one fails here and *global_id is
    // left as it was.
    if (g >= DVPP_SAFETY_MAX_SUBSYS) {
        BLK_LOG(3, "global_subsys_id:%u should be less then %u. (chip_id:%u subsys_id:%u subsys_num:%u device_num:%u)",
                g, (u32)DVPP_SAFETY_MAX_SUBSYS, chip_id, subsys_id, n, d);
        return -1;
    }
    *global_id = g;
    return 0;
}

// All four keys must match. Only listed records are searched, so a record is found once
// dvpp_save_safety_cfg has run for it. The pointer leads into static storage that the next set-up
// clears and reuses.
struct dvpp_safety_cfg *dvpp_get_safety_cfg(u8 subsys_id, u8 module_id, u8 id_in_subsys, u32 global_subsys_id)
{
    for (u32 i = 0; i < g_all_safety_cfg_num; i++) {
        struct dvpp_safety_cfg *c = g_all_safety_cfg_list[i];
        if (c->subsys_id == subsys_id && c->module_id == module_id && c->id_in_subsys == id_in_subsys &&
            c->global_subsys_id == global_subsys_id)
            return c;
    }
    return NULL;
}

int dvpp_submodule_sensor_scan(u64 priv, void *out)
{
    return dvpp_safety_scan_set(&g_dvpp_submodule_dms, priv, out, g_block_sensor_types);
}

// The converge callback of the block nodes translates nothing: any kind and code gives a log line
// and NULL. The blocks' converge tables are attached to the configuration records instead.
const void *dvpp_submodule_safety_converge(u32 kind, u64 code)
{
    (void)kind;
    (void)code;
    BLK_LOG(3, "safety report converge not supported.");
    return NULL;
}

// ---------------------------------------------------------------- configuration records
static void cfg_set_entries(struct dvpp_safety_cfg *c, u32 emu, u32 type, u32 int_code, u32 err_code)
{
    // Sets only the identifying words. The masks stay zero, from the memset of the record, unless
    // the caller sets them.
    c->int_entry.emu_id = emu;
    c->int_entry.type = type;
    c->int_entry.report_code = int_code;
    c->err_entry.emu_id = emu;
    c->err_entry.type = type;
    c->err_entry.report_code = err_code;
}
// This has to be a macro: ARRAY_SIZE needs the arrays themselves, and passed to a function as
// pointers they would lose their length.
#define CFG_TABLES(c, st, dump, conv, text)                   \
    do {                                                       \
        (c)->status_regs = st;                                 \
        (c)->status_reg_num = ARRAY_SIZE(st);                  \
        (c)->dump_regs = dump;                                 \
        (c)->dump_reg_num = ARRAY_SIZE(dump);                  \
        (c)->converge = conv;                                  \
        (c)->converge_num = ARRAY_SIZE(conv);                  \
        (c)->fault_text_idx = text;                            \
        (c)->fault_text_num = ARRAY_SIZE(text);                \
    } while (0)

static int dvpp_disp_init_safety_cfg(struct dvpp_safety_cfg *c, u32 emu)
{
    bool c3 = g_blk_chip_type == 3;
    CFG_TABLES(c, g_disp_status_regs, g_disp_dump_regs, g_disp_converge_table, g_disp_err_type);
    cfg_set_entries(c, emu, 1, 1, 17);
    // Outside chip type 3, bit 20, the "safety iso" row of the converge table, is left out:
    // 0x3fffffff less 0x100000 is 0x3fefffff. The second mask word pairs with the second status
    // register, 0x860. The error entry keeps a zero mask.
    c->int_entry.mask[0] = c3 ? 0x3fffffff : 0x3fefffff;
    c->int_entry.mask[1] = 0xffff;
    c->mode = 0;
    c->int_group_mask = 0xffff;
    c->err_group_mask = 0;
    return 0;
}
static int dvpp_smmu_init_safety_cfg(struct dvpp_safety_cfg *c, u32 emu)
{
    bool c3 = g_blk_chip_type == 3;
    CFG_TABLES(c, g_smmu_status_regs, g_smmu_dump_regs, g_dvpp_smmu_converge_table, g_smmu_err_type);
    // The report codes tell the two SMMUs of a subsystem apart: 0 and 16 for the first, 4 and 20
    // for the second.
    cfg_set_entries(c, emu, 1, c->id_in_subsys ? 4 : 0, c->id_in_subsys ? 20 : 16);
    // Chip type 3 takes bit 23, the single-bit ECC error, as an interrupt; on the other types that
    // mask is empty. The error mask covers the remaining six converge rows in both cases.
    c->int_entry.mask[0] = c3 ? 0x800000 : 0;
    c->err_entry.mask[0] = 0x17c0000;
    c->mode = 0;
    c->int_group_mask = 0xff00;
    c->err_group_mask = 0x230000ff;
    return 0;
}
static int dvpp_sche_init_safety_cfg(struct dvpp_safety_cfg *c, u32 emu)
{
    bool c3 = g_blk_chip_type == 3;
    CFG_TABLES(c, g_sche_status_regs, g_sche_dump_regs, g_sche_converge_table, g_sche_err_type);
    cfg_set_entries(c, emu, 1, c->id_in_subsys ? 6 : 2, c->id_in_subsys ? 22 : 18);
    // Chip type 3 splits the two converge rows, bit 11 to the interrupt entry and bit 10 to the
    // error entry. Otherwise the interrupt mask is empty and the error mask covers bits 0 to 10.
    c->int_entry.mask[0] = c3 ? 0x800 : 0;
    c->err_entry.mask[0] = c3 ? 0x400 : 0x7ff;
    c->mode = 0;
    c->int_group_mask = 0;
    c->err_group_mask = 0;
    return 0;
}
static int dvpp_aa_init_safety_cfg(struct dvpp_safety_cfg *c, u32 emu)
{
    bool c3 = g_blk_chip_type == 3;
    CFG_TABLES(c, g_aa_status_regs, g_aa_dump_regs, g_aa_converge_table, g_aa_err_type);
    // Outside chip type 3 an AA block has zero for emu id, report codes and masks, but it still
    // gets its register lists and converge items, which dvpp_submodule_check_safety_cfg demands.
    if (c3)
        cfg_set_entries(c, emu, 1, 3, 19);
    else
        cfg_set_entries(c, 0, 0, 0, 0);
    c->int_entry.mask[0] = c3 ? 0x3000 : 0;
    c->err_entry.mask[0] = c3 ? 0x4fff : 0;
    c->mode = 0;
    c->int_group_mask = c3 ? 0xffff : 0;
    c->err_group_mask = 0;
    return 0;
}

// A block's parameters while configuring.
struct dvpp_block_param {
    u32 kind;
    u32 id_in_subsys;
    u32 chip_id;
    u32 subsys_id;
    u32 global_id;
    u32 index;
};

// Claims a slot and notes which initialiser will fill it; registers, masks and converge items come
// later, in dvpp_submodule_safety_report_init. The module id is looked up before the counter
// moves, so an unknown one uses up no slot. At most DVPP_SAFETY_CFG_MAX - 1 slots are given out.
static int dvpp_init_submodule_safey_cfg(const struct dvpp_block_param *p)
{
    if (g_safety_cfg_num >= DVPP_SAFETY_CFG_MAX - 1) {
        BLK_LOG(3, "g_safety_cfg_num:%u is too big", g_safety_cfg_num);
        return -EINVAL;
    }
    int (*init)(struct dvpp_safety_cfg *, u32);
    switch (g_kinds[p->kind].module_id) {
    case DVPP_MOD_DISP: init = dvpp_disp_init_safety_cfg; break;
    case DVPP_MOD_SMMU: init = dvpp_smmu_init_safety_cfg; break;
    case DVPP_MOD_SCHE: init = dvpp_sche_init_safety_cfg; break;
    case DVPP_MOD_AA: init = dvpp_aa_init_safety_cfg; break;
    default:
        BLK_LOG(3, "invalid dvpp module_id. (module id=%u)", g_kinds[p->kind].module_id);
        return -EINVAL;
    }
    struct dvpp_safety_cfg *c = &g_dvpp_submodule_safety_cfg[g_safety_cfg_num++];
    // Clears what an earlier set-up left; the initialisers rely on this for the mask words they do
    // not write.
    memset(c, 0, sizeof(*c));
    c->subsys_id = DVPP_SAFETY_SUBSYS_ID;
    c->module_id = (u8)g_kinds[p->kind].module_id;
    c->node_type = (u8)g_kinds[p->kind].node_type;
    c->src_node_type = DVPP_SUBSYS_NODE_TYPE;
    c->global_subsys_id = p->global_id;
    c->id_in_subsys = (u8)p->id_in_subsys;
    c->init = init;
    c->add_event = dvpp_add_dfm_event;
    c->report = dvpp_submodule_report_safety_fault;
    return 0;
}

// ---------------------------------------------------------------- nodes and sensors
static int dvpp_create_block_node(const struct dvpp_block_param *p)
{
    const struct dvpp_block_kind_def *k = &g_kinds[p->kind];
    char *name = g_submodule_node_name[p->kind][p->index];
    int n = snprintf(name, 16, k->node_fmt, p->global_id, p->id_in_subsys);
    if (n < 0 || n >= 16) {
        BLK_LOG(3, "dvpp node_type_id:(%u) snprintf_s failed", p->kind);
        return -1;
    }
    u8 *node = g_dvpp_submodule_dms_nodes[p->kind][p->index];
    // The counter rises once per block, in the order in which dvpp_register_submodule_dfm_node
    // later fills the set; a block created out of turn would be scanned as another node. The name
    // can't be refused here, as it was held to 15 characters above.
    dvpp_safety_fill_node(node, k->node_type, g_dvpp_submodule_node_id++, name, p->chip_id, g_safety_dms_node_ops);
    u8 *parent = g_dvpp_sub_dms_nodes[p->global_id];
    // The parent record starts with chip id 0 and takes the chip of its blocks here; with several
    // blocks in a subsystem the last write stays. The parent address at 64 and the id at 72 of the
    // block's own record are what dvpp_get_submodule_global_id compares later.
    safety_put<u32>(parent, 60, p->chip_id);
    safety_put<u8 *>(node, 64, parent);
    safety_put<u32>(node, 72, p->id_in_subsys);
    return 0;
}

static int dvpp_create_block_sensors(const struct dvpp_block_param *p)
{
    const u8 *node = g_dvpp_submodule_dms_nodes[p->kind][p->index];
    // Reads the id back from the node record, so the node has to be created before its sensors.
    if (safety_get<u32>(node, 72) != p->id_in_subsys) {
        BLK_LOG(3, "g_dvpp_submodule_dms_nodes[%u][%u] is null", p->kind, p->index);
        return -1;
    }
    u32 node_id = safety_get<u32>(node, 20);
    bool wide = g_blk_chip_type == 4 && (p->kind == DVPP_BLK_DISP || p->kind == DVPP_BLK_SMMU);
    // Bit 6 is cleared in the first mask only for dispatch and SMMU blocks on chip type 4.
    u32 mask1 = wide ? 0xffbf : 0xffff;
    // Sensor 192 drops bit 6, and for schedulers bit 0 as well; sensor 195 drops bit 15; sensor
    // 198 drops none.
    const u32 mask2[DVPP_SAFETY_SENSORS] = {p->kind == DVPP_BLK_SCHE ? 0xffbeu : 0xffbfu, 0x7fff, 0xffff};
    for (u32 s = 0; s < DVPP_SAFETY_SENSORS; s++) {
        char name[20];
        int n = snprintf(name, sizeof(name), g_kinds[p->kind].sensor_fmt, p->global_id, p->id_in_subsys,
                         g_block_sensor_suffix[s]);
        if (n < 0 || (size_t)n >= sizeof(name)) {
            BLK_LOG(3, "dvpp node type id(%u)'s sensor name snprintf_s failed", p->kind);
            BLK_LOG(3, "dvpp submodule get sensor name failed, ret %d.", -1);
            return -1;
        }
        u8 type = g_block_sensor_types[s];
        // `priv` carries the node id for the later scan: node 5 with type 198 gives 0x500c6.
        dvpp_safety_fill_sensor(g_dvpp_submodule_sensor[p->kind][p->global_id][p->id_in_subsys][s], type, name,
                                dvpp_submodule_sensor_scan, (u64)node_id << 16 | type, mask1, mask2[s]);
    }
    g_block_sensor_of[p->kind][p->index] = g_dvpp_submodule_sensor[p->kind][p->global_id][p->id_in_subsys][0];
    return 0;
}

static const struct dvpp_subsys_info *block_table(struct dvpp_device_info *info, u32 kind)
{
    switch (kind) {
    case DVPP_BLK_DISP: return &info->disp_info;
    case DVPP_BLK_SMMU: return &info->smmu_info;
    case DVPP_BLK_SCHE: return &info->sche_info;
    default: return &info->aa_info;
    }
}

// Builds the records of one kind and stops at the first failure. Nothing is registered with the
// framework yet, so a half-built kind needs no undo, and the next set-up counts from zero again.
// An empty table is refused here for the SMMU; for the other kinds
// dvpp_register_submodule_dfm_node refuses it.
static int dvpp_init_kind(struct dvpp_device_info *info, u32 kind)
{
    const struct dvpp_subsys_info *t = block_table(info, kind);
    u32 num = t->module_num;
    if (kind == DVPP_BLK_SMMU) {
        if (num < 1 || num > DVPP_SAFETY_MAX_BLOCKS) {
            BLK_LOG(3, "get wrong smmu_info->module_num:(%u)!", num);
            return -1;
        }
    } else if (num > DVPP_SAFETY_MAX_BLOCKS) {
        BLK_LOG(3, "input invalid %s_info num:[%u]", g_kinds[kind].what, num);
        return -1;
    }
    g_block_num[kind] = num;
    u32 smmu_id = 0;
    for (u32 i = 0; i < num; i++) {
        const struct dvpp_module_info *e = &t->module_info[i];
        struct dvpp_block_param p = {kind, 0, e->chip_id, e->subsys_id, 0, i};
        if (kind == DVPP_BLK_SMMU) {
            // An SMMU's id is counted from the table order and restarts when the subsystem id
            // changes: subsystem ids 0, 0, 1, 1 give 0, 1, 0, 1. This holds only while the entries
            // of one subsystem are adjacent.
            smmu_id = (i == 0 || e->subsys_id != t->module_info[i - 1].subsys_id) ? 0 : smmu_id + 1;
            p.id_in_subsys = smmu_id;
        } else {
            p.id_in_subsys = kind == DVPP_BLK_SCHE ? e->scheduler_id : e->idx_in_subsys;
        }
        // Two blocks of a kind per subsystem: the sensors and the SMMU and
        // scheduler report codes exist for ids 0 and 1 only.
        if (p.id_in_subsys > 1) {
            BLK_LOG(3, "dvpp node_type_id:(%u) id_in_subsys:(%u) is invalid", kind, p.id_in_subsys);
            return -1;
        }
        if (dvpp_get_subsys_global_id(p.chip_id, p.subsys_id, &p.global_id) != 0)
            return -1;
        int ret = dvpp_create_block_node(&p);
        if (ret == 0)
            ret = dvpp_create_block_sensors(&p);
        if (ret == 0)
            ret = dvpp_init_submodule_safey_cfg(&p);
        if (ret != 0)
            return ret;
    }
    return 0;
}

static int dvpp_init_submodule_dms_info(struct dvpp_device_info *info)
{
    for (u32 kind = 0; kind < DVPP_SAFETY_BLOCK_KINDS; kind++) {
        g_block_num[kind] = 0;
        if (!dvpp_sub_node_is_enabled(kind)) {
            BLK_LOG(6, "dvpp %s is not enabled.", kind == DVPP_BLK_DISP ? "dispatch" : g_kinds[kind].what);
            continue;
        }
        int ret = dvpp_init_kind(info, kind);
        if (ret != 0) {
            BLK_LOG(3, "init dvpp %s dms info failed!", g_kinds[kind].what);
            return ret;
        }
    }
    return 0;
}

// Makes two passes over the enabled kinds, since the set is prepared for a known total before a
// node can be filled. The second pass goes by kind and then by table position, as creation did, so
// place k holds the block with node id k. With 2 dispatch, 2 SMMU and 2 AA blocks and the
// scheduler off, the total is 6, and the first AA block has both place and node id 4.
static int dvpp_register_submodule_dfm_node(void)
{
    u32 total = 0;
    for (u32 kind = 0; kind < DVPP_SAFETY_BLOCK_KINDS; kind++) {
        if (!dvpp_sub_node_is_enabled(kind))
            continue;
        if (g_block_num[kind] < 1 || g_block_num[kind] > DVPP_SAFETY_MAX_BLOCKS) {
            BLK_LOG(3, "check dvpp %s num failed, g_dvpp_%s_num:(%u).", g_kinds[kind].what, g_kinds[kind].what,
                    g_block_num[kind]);
            BLK_LOG(3, "init dvpp submodule's dms data failed.");
            return -EFAULT;
        }
        total += g_block_num[kind];
    }
    g_dvpp_submodule_num = total;
    g_dvpp_submodule_dms.dev_id = 0;
    if (drval_dfm_struct_init(&g_dvpp_submodule_dms, total, DVPP_SAFETY_SENSORS) != 0) {
        BLK_LOG(3, "init dvpp submodule's dfm data failed");
        drval_dfm_struct_final(&g_dvpp_submodule_dms, total, 0);
        return -EFAULT;
    }
    u32 k = 0;
    for (u32 kind = 0; kind < DVPP_SAFETY_BLOCK_KINDS; kind++) {
        if (!dvpp_sub_node_is_enabled(kind))
            continue;
        for (u32 i = 0; i < g_block_num[kind]; i++, k++) {
            u8 *s = g_block_sensor_of[kind][i];
            // The three records of a block lie next to each other, so the address of slot 0 is
            // enough to find them.
            u8 *const sensors[DVPP_SAFETY_SENSORS] = {s, s + DVPP_SENSOR_REC_SIZE, s + 2 * DVPP_SENSOR_REC_SIZE};
            dvpp_safety_fill_fault_node(&g_dvpp_submodule_dms, k, g_dvpp_submodule_dms_nodes[kind][i],
                                        dvpp_submodule_safety_converge, sensors);
        }
    }
    if (drval_dfm_register_nodes(&g_dvpp_submodule_dms) != 0) {
        BLK_LOG(3, "register dvpp submodule dfm node failed");
        drval_dfm_struct_final(&g_dvpp_submodule_dms, total, 0);
        return -EFAULT;
    }
    return 0;
}

// ---------------------------------------------------------------- report initialisation
static int dvpp_calc_status_regs_index(struct dvpp_safety_cfg *c)
{
    // Finds each status register's position in the dump list; for dispatch, 0x820 and 0x860 are at
    // 4 and 5. A status register missing from its dump list fails the whole set-up. The number of
    // status registers is not bounded here, so the caller has to check it first.
    for (u32 i = 0; i < c->status_reg_num; i++) {
        u32 p = 0;
        while (c->dump_regs && p < c->dump_reg_num && c->dump_regs[p] != c->status_regs[i])
            p++;
        if (!c->dump_regs || p == c->dump_reg_num) {
            BLK_LOG(3, "the status register can't be found in dump registers.");
            return -EINVAL;
        }
        c->status_idx[i] = (u8)p;
    }
    // The end mark is written only if there is room, so a reader has to stop at the maximum as
    // well as at the mark.
    if (c->status_reg_num < DVPP_SAFETY_STATUS_MAX)
        c->status_idx[c->status_reg_num] = DVPP_SAFETY_STATUS_END;
    else
        BLK_LOG(6, "the status register number reached to the max size.");
    return 0;
}

static void dvpp_save_safety_cfg(struct dvpp_safety_cfg *c)
{
    // A record with the same four keys is replaced in place, so the list does not hold two for one
    // block.
    struct dvpp_safety_cfg *same = dvpp_get_safety_cfg(c->subsys_id, c->module_id, c->id_in_subsys,
                                                       c->global_subsys_id);
    for (u32 i = 0; same && i < g_all_safety_cfg_num; i++)
        if (g_all_safety_cfg_list[i] == same) {
            g_all_safety_cfg_list[i] = c;
            return;
        }
    if (g_all_safety_cfg_num >= DVPP_SAFETY_CFG_MAX) {
        BLK_LOG(3, "g_safety_cfg_num:%u is too big", g_all_safety_cfg_num);
        return;
    }
    g_all_safety_cfg_list[g_all_safety_cfg_num++] = c;
}

static int dvpp_submodule_init_safety_cfg(struct dvpp_safety_cfg *c)
{
    u32 emu = 0;
    // With faults going to the safety island, global ids 0 to 2 map to emu ids 9 to 11, and a
    // higher one is an error. Without it the emu id stays 0 and the global id is not limited here.
    if (dvpp_is_send_safetyisland()) {
        if (c->global_subsys_id > 2) {
            BLK_LOG(3, "dvpp node_id:(%d) is invalid ", (int)c->global_subsys_id);
            BLK_LOG(3, "get emu id failed.");
            return -1;
        }
        emu = 9 + c->global_subsys_id;
    }
    int ret = c->init ? c->init(c, emu) : -EINVAL;
    if (ret != 0) {
        BLK_LOG(3, "init safety config failed.(subsys_id=%u, module_id=%u, ret=%d)", c->subsys_id, c->module_id,
                ret);
        return ret;
    }
    if (c->status_reg_num > DVPP_SAFETY_STATUS_MAX) {
        BLK_LOG(3, "the status register number(%u) is large than %u", c->status_reg_num, (u32)DVPP_SAFETY_STATUS_MAX);
        return -EINVAL;
    }
    ret = dvpp_calc_status_regs_index(c);
    if (ret != 0) {
        BLK_LOG(3, "calculate status register index failed.(subsys_id=%u, module_id=%u, ret=%d)", c->subsys_id,
                c->module_id, ret);
        return ret;
    }
    // Listed last, once registers and indexes are set, so that dvpp_get_safety_cfg does not hand
    // out a half-filled record.
    dvpp_save_safety_cfg(c);
    return 0;
}

static int dvpp_submodule_check_safety_cfg(const struct dvpp_safety_cfg *c)
{
    if (!c->status_reg_num || !c->status_regs) {
        BLK_LOG(3, "status register is not set.(status_reg_num=%u)", c->status_reg_num);
        return -EINVAL;
    }
    if (!c->dump_reg_num || !c->dump_regs) {
        BLK_LOG(3, "dump register is not set.(dump_reg_num=%u)", c->dump_reg_num);
        return -EINVAL;
    }
    if (c->status_reg_num > c->dump_reg_num) {
        BLK_LOG(3, "status register number is large than dump registers.(dump_reg_num=%u status_reg_num=%u)",
                c->dump_reg_num, c->status_reg_num);
        return -EINVAL;
    }
    if (!c->converge_num) {
        BLK_LOG(3, "the converge item is empty.(converge_item_num=%u)", c->converge_num);
        return -EINVAL;
    }
    if (!c->report) {
        BLK_LOG(3, "the subsys_fault_report function poqm_s32er is NULL");
        return -EINVAL;
    }
    if (!c->add_event) {
        BLK_LOG(3, "the subsys_add_dfm_event function poqm_s32er is NULL");
        return -EINVAL;
    }
    return 0;
}

// Completes the claimed slots in order and stops at the first that fails. Chip type 3 ends there,
// as its faults come by interrupt. On the other types the notifier is subscribed last, so that its
// callback finds finished records.
static int dvpp_submodule_safety_report_init(u32 src_node_type)
{
    for (u32 i = 0; i < g_safety_cfg_num; i++) {
        struct dvpp_safety_cfg *c = &g_dvpp_submodule_safety_cfg[i];
        c->src_node_type = (u8)src_node_type;
        int ret = dvpp_submodule_init_safety_cfg(c);
        if (ret != 0) {
            BLK_LOG(3, "init safety cfg failed.(ret=%d)", ret);
            return ret;
        }
        ret = dvpp_submodule_check_safety_cfg(c);
        if (ret != 0) {
            BLK_LOG(3, "safety cfg invalid.(ret=%d)", ret);
            return ret;
        }
    }
    if (g_blk_chip_type == 3)
        return 0;
    int ret = drval_fpdc_register_fault_notifier(src_node_type, (void *)dvpp_fpdc_callback);
    if (ret != 0)
        BLK_LOG(3, "register fault notifier failed.(ret=%d, node_type=%u)", ret, src_node_type);
    return ret;
}

static int dvpp_submodule_safety_report_uninit(void)
{
    if (g_blk_chip_type == 3)
        return 0;
    return drval_fpdc_unregister_fault_notifier(DVPP_SUBSYS_NODE_TYPE);
}

// Opens one of two fault sources: on chip type 3 the interrupts, otherwise the notifier. Each step
// checks the chip type itself and returns 0 when it does not apply. The report set-up comes first
// so that the records are complete before an interrupt can arrive.
static int dvpp_init_submodule_safety(void)
{
    int ret = dvpp_submodule_safety_report_init(DVPP_SUBSYS_NODE_TYPE);
    if (ret != 0) {
        BLK_LOG(3, "init dvpp submodule safety fault manager failed ! (ret=%d)", ret);
        return ret;
    }
    ret = dvpp_submodule_safety_irq_register();
    if (ret != 0) {
        BLK_LOG(3, "dvpp_submodule_safety_irq_register failed ! (ret=%d)", ret);
        dvpp_submodule_safety_report_uninit();
        return -1;
    }
    return 0;
}

// ---------------------------------------------------------------- entry points
int dvpp_safetyfault_config_init(void)
{
    struct dvpp_device_info *info = dvpp_comm_get_device_info();
    if (!info) {
        BLK_LOG(3, "Get dvpp device info error!");
        return -1;
    }
    g_blk_chip_type = kaspind_sys_chip_type();
    g_dvpp_subsys_num = info->subctl_info.module_num;
    // Each configuration numbers its nodes and records from zero, so that
    // a node's id stays its index in the node set after a re-registration.
    g_dvpp_submodule_node_id = 0;
    g_safety_cfg_num = 0;
    g_all_safety_cfg_num = 0;
    g_dvpp_submodule_num = 0;
    memset(g_block_sensor_of, 0, sizeof(g_block_sensor_of));
    // All eight parents are prepared, whether or not their subsystem exists, so a block can be
    // linked to any global id that passed the lookup. Their chip id is 0 until a block writes its
    // own.
    for (u32 g = 0; g < DVPP_SAFETY_MAX_SUBSYS; g++) {
        snprintf(g_dvpp_sub_node_name[g], sizeof(g_dvpp_sub_node_name[g]), "DVPP-SUBSYS-%u", g);
        dvpp_safety_fill_node(g_dvpp_sub_dms_nodes[g], DVPP_SUBSYS_NODE_TYPE, g, g_dvpp_sub_node_name[g], 0,
                              g_safety_dms_node_ops);
    }
    // Only static records have been written up to here, so a failure can return without undoing
    // anything.
    int ret = dvpp_init_submodule_dms_info(info);
    if (ret != 0)
        return ret < 0 ? ret : -1;
    ret = dvpp_register_submodule_dfm_node();
    if (ret != 0)
        return ret;
    ret = dvpp_init_submodule_safety();
    // The nodes are registered by now and must be taken back here, because the manager does not
    // call dvpp_safetyfault_config_unit after a failed set-up.
    if (ret != 0) {
        drval_dfm_unregister_nodes(&g_dvpp_submodule_dms);
        drval_dfm_struct_final(&g_dvpp_submodule_dms, g_dvpp_submodule_num, 0);
        return ret;
    }
    return 0;
}

// Closes the fault source first, since reports refer to the nodes removed afterwards. A notifier
// that can't be removed is logged, and the teardown goes on.
void dvpp_safetyfault_config_unit(void)
{
    dvpp_submodule_safety_irq_unregister();
    int ret = dvpp_submodule_safety_report_uninit();
    if (ret != 0)
        BLK_LOG(3, "unregister fault notifier failed.(ret=%d)", ret);
    else
        BLK_LOG(7, "unregister fault notifier success.(ret=%d)", ret);
    drval_dfm_unregister_nodes(&g_dvpp_submodule_dms);
    drval_dfm_struct_final(&g_dvpp_submodule_dms, g_dvpp_submodule_num, 0);
}

// Gives the kind of block behind a report code, not which block, since subsystems share codes: 4
// and 20 both lead to the SMMU. The first match counts. Outside chip type 3 the AA records hold
// code 0 too, but 0 leads to the SMMU, whose records were created earlier.
int dvpp_submodule_get_module_id(u32 report_code, u32 *module_id)
{
    if (!g_safety_cfg_num) {
        BLK_LOG(3, "invalid safety_cfg.");
        return -EINVAL;
    }
    for (u32 i = 0; i < g_safety_cfg_num && i < g_dvpp_submodule_num; i++) {
        const struct dvpp_safety_cfg *c = &g_dvpp_submodule_safety_cfg[i];
        if (c->int_entry.report_code == report_code || c->err_entry.report_code == report_code) {
            *module_id = c->module_id;
            return 0;
        }
    }
    BLK_LOG(3, "not found bit_id in safety_cfg. (bit_id=%u)", report_code);
    return -EINVAL;
}

// Walks the node set and compares the node type, the id in the subsystem and the parent's node id,
// which equals the global subsystem id. The result is the block's node id and so its index in the
// set. Without a match *node_idx is not written and -EINVAL is returned.
int dvpp_get_submodule_global_id(u32 node_type, u32 global_subsys_id, u32 id_in_subsys, u32 *node_idx)
{
    for (u32 i = 0; i < g_dvpp_submodule_num && g_dvpp_submodule_dms.nodes; i++) {
        const u8 *fn = (const u8 *)g_dvpp_submodule_dms.nodes + (size_t)i * DVPP_FAULT_NODE_SIZE;
        const u8 *node = safety_get<const u8 *>(fn, 16);
        if (!node) {
            BLK_LOG(3, "g_dvpp_submodule_dms's dev_nodes[%u].node is NULL!", i);
            return -EINVAL;
        }
        const u8 *parent = safety_get<const u8 *>(node, 64);
        if (safety_get<u32>(node, 16) == node_type && safety_get<u32>(node, 72) == id_in_subsys && parent &&
            safety_get<u32>(parent, 20) == global_subsys_id) {
            *node_idx = safety_get<u32>(node, 20);
            return 0;
        }
    }
    BLK_LOG(3, "Can not find submodule global id!");
    return -EINVAL;
}

// ---------------------------------------------------------------- views
struct dvpp_dfm_node_set *dvpp_submodule_set(void) { return &g_dvpp_submodule_dms; }
u32 dvpp_submodule_num(void) { return g_dvpp_submodule_num; }
// Bounded by the slots in use, while the views of node, sensor and interrupt records are bounded
// by array size and can show a place that was not filled.
struct dvpp_safety_cfg *dvpp_submodule_cfg(u32 i) { return i < g_safety_cfg_num ? &g_dvpp_submodule_safety_cfg[i] : NULL; }
u32 dvpp_submodule_cfg_num(void) { return g_safety_cfg_num; }
u32 dvpp_submodule_listed_cfg_num(void) { return g_all_safety_cfg_num; }
const u8 *dvpp_submodule_dms_node(u32 kind, u32 i)
{
    return kind < DVPP_SAFETY_BLOCK_KINDS && i < DVPP_SAFETY_MAX_BLOCKS ? g_dvpp_submodule_dms_nodes[kind][i] : NULL;
}
const u8 *dvpp_submodule_parent_node(u32 g) { return g < DVPP_SAFETY_MAX_SUBSYS ? g_dvpp_sub_dms_nodes[g] : NULL; }
// Takes the global subsystem id and the id in the subsystem, unlike dvpp_submodule_dms_node, which
// takes the position in the device table.
const u8 *dvpp_submodule_sensor_rec(u32 kind, u32 g, u32 id, u32 slot)
{
    if (kind >= DVPP_SAFETY_BLOCK_KINDS || g >= DVPP_SAFETY_MAX_SUBSYS || id >= 2 || slot >= DVPP_SAFETY_SENSORS)
        return NULL;
    return g_dvpp_submodule_sensor[kind][g][id][slot];
}
const u8 *dvpp_submodule_irq_desc(u32 i)
{
    return i < DVPP_SAFETY_BLOCK_IRQS ? g_dvpp_submodule_safety_irq_info[i] : NULL;
}
const u8 *dvpp_submodule_hwinfo(u32 i, u32 which)
{
    return i < DVPP_SAFETY_BLOCK_IRQS && which < 2 ? g_dvpp_submodule_hwinfo[i][which] : NULL;
}
