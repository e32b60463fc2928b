// Safety-fault manager and the subsystem fault nodes. Registration picks
// what is watched by chip type; when faults go to the safety island, each
// media subsystem gets a fault node "DVPP-SUBSYS-%u" with three sensors and
// a pair of safety-interrupt hardware records (interrupt and error) of its
// subsystem controller. The records are the framework's: they are filled
// byte for byte at the framework's offsets.
#include <linux/errno.h>
#include <linux/ktime.h>
#include <linux/slab.h>
#include <linux/string.h>

#include "drv_abstract.h"
#include "kaspind_log.h"
#include "kaspind_safety.h"
#include "kaspind_services.h"

// Registration picks the watched blocks from the chip type, fills static byte records for each
// subsystem, hands them to the framework and then sets up the block level. After that, control
// returns through the stored function pointers: the scan gets a packed `priv`, the converge lookup
// a kind and a code, and the interrupt handler a list of status entries. The scan and the handler
// reach a subsystem by its index in `dvpp_subsys_dms`, which also indexes the static arrays.
// Teardown takes the block level first and relies on the send flag and the subsystem count that
// registration left.
#define SAFETY_LOG(lvl, fmt, ...) QM_LOG(lvl, QM_ID_SYS, "Sys", fmt, ##__VA_ARGS__)
#define DFM_MOD_LOG(lvl, fmt, ...) QM_LOG(lvl, QM_ID_DVPP_COMM, "dfm_module", fmt, ##__VA_ARGS__)

static u32 g_is_enable_safetyfault;
// Read when the subsystem interrupts are registered and again when they are removed. It must hold
// the same value both times, or the teardown would skip work that was done or undo work that was
// not.
static u32 g_is_send_safetyisland;
static u32 dvpp_sub_node_is_enable[DVPP_SAFETY_BLOCK_KINDS];
static struct dvpp_dfm_node_set dvpp_subsys_dms;
static u32 g_dvpp_subsys_num;
// These records need static storage: the fault nodes keep their address, and the interrupt
// descriptors likewise keep the address of their name and hardware records.
static u8 g_dvpp_subsys_dms_nodes[DVPP_SAFETY_MAX_SUBSYS][DVPP_DMS_NODE_SIZE];
static u8 g_safety_sensor_node[DVPP_SAFETY_MAX_SUBSYS][DVPP_SAFETY_SENSORS][DVPP_SENSOR_REC_SIZE];
// A descriptor stores only the address of element [k][0], so the error record has to follow the
// interrupt record directly, 640 bytes on.
static u8 g_safety_irq_hwinfo[DVPP_SAFETY_MAX_SUBSYS][2][DVPP_SAFETY_HWINFO_SIZE];
static u8 g_dvpp_safety_irq_info[DVPP_SAFETY_MAX_SUBSYS][DVPP_SAFETY_DESC_SIZE];
static char g_dvpp_subsys_node_name[DVPP_SAFETY_MAX_SUBSYS][16];

static void *g_safety_dms_node_ops[17] = {(void *)dvpp_safety_ops_init, (void *)dvpp_safety_ops_uninit};

static const u32 g_dvpp_dfx_dump_regs[6] = {0x2c00, 0x2c04, 0x2c08, 0x2c0c, 0x2c14, 0xf200};

static const char g_dvpp_safety_irq_name[DVPP_SAFETY_MAX_SUBSYS][32] = {
    "int_ras_safety_dvpp_sub0", "int_ras_safety_dvpp_sub1", "int_ras_safety_dvpp_sub2", "int_ras_safety_dvpp_sub3",
    "int_ras_safety_dvpp_sub4", "int_ras_safety_dvpp_sub5", "int_ras_safety_dvpp_sub6", "int_ras_safety_dvpp_sub7",
};
static const char g_dvpp_safety_irq_name_lite[DVPP_SAFETY_MAX_SUBSYS][32] = {
    "int_cpu_safety_dvpp0_sub", "int_cpu_safety_dvpp_sub1", "int_cpu_safety_dvpp_sub2", "int_cpu_safety_dvpp_sub3",
    "int_cpu_safety_dvpp_sub4", "int_cpu_safety_dvpp_sub5", "int_cpu_safety_dvpp_sub6", "int_cpu_safety_dvpp_sub7",
};

// One converge item: node type, kind, fault code, zero, description,
// sensor type, error type, six zero bytes (56 bytes).
struct dvpp_converge_item {
    u32 node_type;
    u32 kind;
    u32 fault_code;
    u32 zero;
    char desc[32];
    u8 sensor_type;
    u8 err_type;
    u8 pad[6];
};
static_assert(sizeof(struct dvpp_converge_item) == DVPP_CONVERGE_ITEM_SIZE, "converge item layout");

// Searched by kind and fault code together; the first match wins, so that pair has to stay unique.
// The sensor types used, 192, 195 and 201, are those of g_subsys_sensors.
static const struct dvpp_converge_item dvpp_converage_tab[] = {
    {DVPP_SUBSYS_NODE_TYPE, 6, 1, 0, "asil_subctrl_parity_err", 192, 5, {}},
    {DVPP_SUBSYS_NODE_TYPE, 6, 0, 0, "subctrl_parity_err", 192, 5, {}},
    {DVPP_SUBSYS_NODE_TYPE, 6, 5, 0, "int_tsensor_timeout_sync_err", 201, 0, {}},
    {DVPP_SUBSYS_NODE_TYPE, 6, 12, 0, "subctrl_asil_vio_err", 195, 15, {}},
    {DVPP_SUBSYS_NODE_TYPE, 6, 9, 0, "decoder_asil_vio_apb_m1_err", 195, 15, {}},
    {DVPP_SUBSYS_NODE_TYPE, 6, 8, 0, "decoder_asil_vio_apb_m0_err", 195, 15, {}},
};

struct dvpp_sensor_def {
    u8 type;
    const char *name;
    u32 mask1;
    u32 mask2;
};
// The types must be the same set as in dvpp_safety_sensor_event_scan. A type present only here
// would go into a sensor's `priv` and then be refused on each scan.
static const struct dvpp_sensor_def g_subsys_sensors[DVPP_SAFETY_SENSORS] = {
    {192, "DVPP_Soc_Event", 0xffff, 0xffbf},
    {195, "DVPP_Soc_Event1", 0xffff, 0x7fff},
    {201, "DVPP_Soc_Event7", 0xffff, 0xffff},
};

// The record naming the fault node an entry belongs to.
struct dvpp_safety_handler_rec {
    void *node;
    u32 node_type;
    u8 chip_id;
    u8 node_index;
    u16 pad;
    u32 kind;
    u32 sub_kind;
};


static u64 safety_sys_cnt(void) { return ktime_get_ns(); }

void dvpp_enable_send_safetyisland(u32 enable) { g_is_send_safetyisland = enable; }
u32 dvpp_is_send_safetyisland(void) { return g_is_send_safetyisland; }

// The block level reads these flags while it is being configured, and registration rewrites all
// four before that. A later change therefore adds or removes no nodes by itself.
int dvpp_sub_node_enable(u32 block_kind, u32 enable)
{
    if (block_kind >= DVPP_SAFETY_BLOCK_KINDS) {
        SAFETY_LOG(3, "sub_node_type_id=%u is invalid", block_kind);
        return -EINVAL;
    }
    dvpp_sub_node_is_enable[block_kind] = enable;
    SAFETY_LOG(6, "set sub_node_type_id=%u is_enable=%d ", block_kind, (int)enable);
    return 0;
}
u32 dvpp_sub_node_is_enabled(u32 block_kind)
{
    return block_kind < DVPP_SAFETY_BLOCK_KINDS ? dvpp_sub_node_is_enable[block_kind] : 0;
}

int dvpp_safety_ops_init(void *node)
{
    if (!node)
        return -EINVAL;
    SAFETY_LOG(6, "dvpp_safety_ops_init %s", (const char *)node + 28);
    return 0;
}
void dvpp_safety_ops_uninit(void *node)
{
    if (!node)
        return;
    SAFETY_LOG(6, "dvpp_safety_ops_uninit %s", (const char *)node + 28);
}

// Unpacks the `priv` of a sensor record: bits 16 to 31 are the node's index in `set`, bits 0 to 15
// the sensor type. For 0x200c3 the node is 2 and the type 0xc3, which is 195. The subsystem and
// block levels both scan through here, each with its own set and types.
int dvpp_safety_scan_set(struct dvpp_dfm_node_set *set, u64 priv, void *out, const u8 types[DVPP_SAFETY_SENSORS])
{
    u32 node_id = (u32)(priv >> 16) & 0xffff;
    u32 sensor_type = (u32)(priv & 0xffff);
    if (!out)
        return -EINVAL;
    if (node_id >= set->node_num) {
        SAFETY_LOG(3, "invalid node id. (node_id=%u, priv=0x%llx)", node_id, (unsigned long long)priv);
        return -EINVAL;
    }
    // This test must see all 16 bits, before the cast to u8 below: 0x1c0 would otherwise be cut to
    // 0xc0 and pass as type 192.
    if (sensor_type != types[0] && sensor_type != types[1] && sensor_type != types[2]) {
        SAFETY_LOG(3, "invalid sensor type. (sensor_type=%u, priv=0x%llx)", sensor_type, (unsigned long long)priv);
        return -EINVAL;
    }
    int ret = drval_dfm_scan_events(set, node_id, (u8)sensor_type, out);
    if (ret != 0)
        SAFETY_LOG(3, "dfm_scan_events return err: %d", ret);
    return ret;
}

int dvpp_safety_sensor_event_scan(u64 priv, void *out)
{
    static const u8 types[DVPP_SAFETY_SENSORS] = {192, 195, 201};
    return dvpp_safety_scan_set(&dvpp_subsys_dms, priv, out, types);
}

// Returns a pointer into the static table, which the caller must not free, or NULL when the pair
// is not listed. Kind 6 with code 12 gives "subctrl_asil_vio_err" with sensor type 195 and error
// type 15.
const void *dvpp_safety_converge(u32 kind, u64 fault_code)
{
    for (const struct dvpp_converge_item &it : dvpp_converage_tab)
        if (it.kind == kind && it.fault_code == fault_code) {
            SAFETY_LOG(7, "dvpp_safety_fault: ras_code=%u error describe=%s", it.fault_code, it.desc);
            return &it;
        }
    return NULL;
}

// The subsystem whose controller's physical base is `base`; -1 (with the
// caller's lines logged) when none.
static int safety_node_of_base(u64 base)
{
    struct dvpp_device_info *info = dvpp_comm_get_device_info();
    if (!info) {
        SAFETY_LOG(3, "Get dvpp device info error!");
        return -1;
    }
    // The index found here also serves as the node's index in dvpp_subsys_dms, which works because
    // registration walks the same module table in the same order. The base compared is the one
    // written to the hardware records.
    for (u32 k = 0; k < info->subctl_info.module_num && k < DVPP_SAFETY_MAX_SUBSYS; k++)
        if (info->subctl_info.module_info[k].reg_phys[0] == base)
            return (int)k;
    SAFETY_LOG(3, "base addr is not belong to dvpp subsystem");
    return -1;
}

// Maps each status entry's physical base to a subsystem and calls the framework's handler with
// that subsystem's fault node. All calls share one counter and one zeroed list. Null arguments are
// refused before either output is written. On success the list is left allocated for the caller,
// even when no entry matched and the count is 0.
int dvpp_sub_sys_safety_irq_handler(void *fault_arg, u32 *event_num, void **event_list)
{
    u64 start = safety_sys_cnt();
    struct dvpp_safety_fault *fault = (struct dvpp_safety_fault *)fault_arg;
    if (!fault) {
        SAFETY_LOG(3, "safety fault is null");
        return -EINVAL;
    }
    if (!event_num) {
        SAFETY_LOG(3, "event_num is null");
        return -EINVAL;
    }
    if (!event_list) {
        SAFETY_LOG(3, "event_list is null");
        return -EINVAL;
    }
    if (!fault->entries) {
        SAFETY_LOG(3, "fault status list is null");
        return -EINVAL;
    }
    *event_num = 0;
    *event_list = kzalloc(DVPP_SAFETY_EVENT_LIST_SIZE, GFP_ATOMIC);
    // GFP_ATOMIC keeps the allocation from sleeping, which interrupt context forbids. On failure
    // the caller is left with a count of 0 and a NULL list.
    if (!*event_list) {
        DFM_MOD_LOG(3, "kmalloc safety event list failed");
        return -ENOMEM;
    }
    for (u32 i = 0; i < fault->entry_num; i++) {
        struct dvpp_safety_status *st = &fault->entries[i];
        int k = safety_node_of_base(st->phys_base);
        if (k < 0) {
            SAFETY_LOG(3, "get node id failed, base_addr 0x%pK.", (void *)(uintptr_t)st->phys_base);
            continue;
        }
        struct dvpp_safety_handler_rec rec = {};
        // `nodes` is untyped, so the step is done in bytes: subsystem 2 has its fault node at
        // offset 528.
        rec.node = (u8 *)dvpp_subsys_dms.nodes + (size_t)k * DVPP_FAULT_NODE_SIZE;
        rec.node_type = DVPP_SUBSYS_NODE_TYPE;
        rec.chip_id = (u8)fault->chip_id;
        rec.node_index = (u8)k;
        rec.kind = 6;
        rec.sub_kind = 6;
        u64 t0 = safety_sys_cnt();
        (void)drval_dfm_safety_handler((u64)(uintptr_t)&rec, (u64)(uintptr_t)st, (u64)(uintptr_t)event_num,
                                       (u64)(uintptr_t)*event_list);
        SAFETY_LOG(7, "dvpp subsys occur fault, node_id:%u, start_report_time:%llu, report_cost:%llu", (u32)k,
                   (unsigned long long)t0, (unsigned long long)(safety_sys_cnt() - t0));
    }
    SAFETY_LOG(7, "dvpp subsys occur fault timestamp:%llums, SysCnt:%llu, end:%llu",
               (unsigned long long)get_virtual_time_by_msec(), (unsigned long long)start,
               (unsigned long long)safety_sys_cnt());
    return 0;
}

// The memset comes first, so the gaps between the fields and all bytes from 92 on are zero,
// whatever the buffer held before. The dump list is stored by address and must outlive the record.
void dvpp_safety_fill_hwinfo(u8 *rec, const struct dvpp_safety_hw_def *d)
{
    memset(rec, 0, DVPP_SAFETY_HWINFO_SIZE);
    safety_put<u32>(rec, 0, d->emu_id);
    safety_put<u32>(rec, 4, d->word4);
    safety_put<u32>(rec, 8, d->code);
    safety_put<u64>(rec, 16, d->base);
    safety_put<u64>(rec, 24, 0x10000);
    safety_put<u32>(rec, 40, d->dump_num);
    safety_put<const u32 *>(rec, 48, d->dump_regs);
    for (u32 i = 0; i < 3; i++) {
        safety_put<u32>(rec, 56 + 8 * i, d->regs[i]);
        safety_put<u32>(rec, 60 + 8 * i, d->mask);
    }
    safety_put<u8>(rec, 80, 1);
    safety_put<u32>(rec, 84, d->write_off);
    safety_put<u32>(rec, 88, d->write_val);
}

// Stores the pointers to the name, the callbacks and `hwinfo` without copying what they point to.
// The last one, at 64, ends exactly at the 72-byte size, so a further field would change the
// stride of the descriptor arrays.
void dvpp_safety_fill_desc(u8 *d, u32 chip_id, u32 flag, const char *name, int (*handler)(void *, u32 *, void **),
                           int (*init)(void *, u32), u8 *hwinfo)
{
    memset(d, 0, DVPP_SAFETY_DESC_SIZE);
    safety_put<u32>(d, 0, chip_id);
    safety_put<u32>(d, 4, flag);
    safety_put<const char *>(d, 8, name);
    safety_put<int (*)(void *, u32 *, void **)>(d, 24, handler);
    safety_put<u32>(d, 32, 2);
    safety_put<int (*)(void *, u32)>(d, 40, init);
    safety_put<u8 *>(d, 64, hwinfo);
}

// The name is copied with its terminator into bytes 28 to 43, hence the limit of 15 characters;
// "DVPP-SUBSYS-7" takes 13. A longer name leaves the record all zero, as the memset has already
// run. The block level writes its parent link and id after this call, which would otherwise wipe
// them.
int dvpp_safety_fill_node(u8 *node, u32 node_type, u32 node_id, const char *name, u32 chip_id, void **ops)
{
    memset(node, 0, DVPP_DMS_NODE_SIZE);
    size_t len = strlen(name);
    if (len >= 16)
        return -EINVAL;
    safety_put<u32>(node, 16, node_type);
    safety_put<u32>(node, 20, node_id);
    memcpy(node + 28, name, len + 1);
    safety_put<u64>(node, 48, 1);
    safety_put<u32>(node, 56, 1);
    safety_put<u32>(node, 60, chip_id);
    safety_put<void **>(node, 120, ops);
    return 0;
}

// The name lives in bytes 1 to 20, so 19 characters fit before the field at 22. The node index
// inside `priv` has to be the place this sensor's node gets in the node set, because
// dvpp_safety_scan_set picks the node by it.
int dvpp_safety_fill_sensor(u8 *s, u8 type, const char *name, int (*scan)(u64, void *), u64 priv, u32 mask1,
                            u32 mask2)
{
    memset(s, 0, DVPP_SENSOR_REC_SIZE);
    size_t len = strlen(name);
    if (len >= 20)
        return -EINVAL;
    safety_put<u8>(s, 0, type);
    memcpy(s + 1, name, len + 1);
    safety_put<u16>(s, 22, 111);
    safety_put<u32>(s, 72, 1);
    safety_put<u32>(s, 84, 1);
    safety_put<int (*)(u64, void *)>(s, 88, scan);
    safety_put<u64>(s, 96, priv);
    safety_put<u32>(s, 104, mask1);
    safety_put<u32>(s, 108, mask2);
    return 0;
}

// Call this only after drval_dfm_struct_init, since the node array and the slot pointer come from
// the prepared set, and after the node record is filled, since its chip id is copied. `k` is not
// checked against the node count.
void dvpp_safety_fill_fault_node(struct dvpp_dfm_node_set *set, u32 k, u8 *dms_node,
                                 const void *(*converge)(u32, u64), u8 *const sensors[DVPP_SAFETY_SENSORS])
{
    u8 *fn = (u8 *)set->nodes + (size_t)k * DVPP_FAULT_NODE_SIZE;
    safety_put<u32>(fn, 0, safety_get<u32>(dms_node, 60));
    safety_put<u8 *>(fn, 16, dms_node);
    safety_put<u64>(fn, 24, 0);
    safety_put<u64>(fn, 32, 0);
    safety_put<const void *(*)(u32, u64)>(fn, 48, converge);
    u8 *slots = safety_get<u8 *>(fn, 256);
    // Slots are 152 bytes apart but a record has 120, so the last 32 bytes of a slot are left as
    // they were; sensor 2 goes to offset 304. Without a slot array no sensor is copied.
    for (u32 i = 0; slots && i < DVPP_SAFETY_SENSORS; i++)
        memcpy(slots + (size_t)i * DVPP_SENSOR_SLOT_SIZE, sensors[i], DVPP_SENSOR_REC_SIZE);
}

static int fill_subsys_node(u32 k, struct dvpp_module_info *e)
{
    int n = snprintf(g_dvpp_subsys_node_name[k], sizeof(g_dvpp_subsys_node_name[k]), "DVPP-SUBSYS-%u", k);
    if (n < 0 || (size_t)n >= sizeof(g_dvpp_subsys_node_name[k])) {
        SAFETY_LOG(3, "snprintf_s failed");
        return -EFAULT;
    }
    dvpp_safety_fill_node(g_dvpp_subsys_dms_nodes[k], DVPP_SUBSYS_NODE_TYPE, k, g_dvpp_subsys_node_name[k],
                          e->chip_id, g_safety_dms_node_ops);
    for (u32 i = 0; i < DVPP_SAFETY_SENSORS; i++) {
        const struct dvpp_sensor_def *d = &g_subsys_sensors[i];
        // Packs what dvpp_safety_scan_set unpacks: subsystem 1 with type 201 becomes 0x100c9.
        if (dvpp_safety_fill_sensor(g_safety_sensor_node[k][i], d->type, d->name, dvpp_safety_sensor_event_scan,
                                    (u64)k << 16 | d->type, d->mask1, d->mask2) != 0) {
            SAFETY_LOG(3, "strcpy_s failed, ret %d.", -EINVAL);
            return -EFAULT;
        }
    }
    return 0;
}

// The order matters: the framework prepares the set, the fault nodes are filled from the static
// records, and only then is the set registered. A failure in the first or last step finalises the
// set here, so the caller has nothing to undo.
static int dvpp_register_subsys_dms_node(u32 n)
{
    dvpp_subsys_dms.dev_id = 0;
    if (drval_dfm_struct_init(&dvpp_subsys_dms, n, DVPP_SAFETY_SENSORS) != 0) {
        drval_dfm_struct_final(&dvpp_subsys_dms, n, DVPP_SAFETY_SENSORS);
        SAFETY_LOG(3, "init dvpp subsys's dfm data failed");
        return -EFAULT;
    }
    for (u32 k = 0; k < n; k++) {
        u8 *const sensors[DVPP_SAFETY_SENSORS] = {g_safety_sensor_node[k][0], g_safety_sensor_node[k][1],
                                                  g_safety_sensor_node[k][2]};
        dvpp_safety_fill_fault_node(&dvpp_subsys_dms, k, g_dvpp_subsys_dms_nodes[k], dvpp_safety_converge, sensors);
    }
    if (drval_dfm_register_nodes(&dvpp_subsys_dms) != 0) {
        drval_dfm_struct_final(&dvpp_subsys_dms, n, DVPP_SAFETY_SENSORS);
        SAFETY_LOG(3, "register dvpp subsys dms node failed");
        return -EFAULT;
    }
    return 0;
}

static int dvpp_register_safety_irq(u32 chip_type)
{
    if (!g_is_send_safetyisland)
        return 0;
    struct dvpp_device_info *info = dvpp_comm_get_device_info();
    if (!info) {
        SAFETY_LOG(3, "Get dvpp device info error!");
        return -EFAULT;
    }
    u32 n = info->subctl_info.module_num;
    if (n > DVPP_SAFETY_MAX_SUBSYS) {
        SAFETY_LOG(3, "input invalid subsys num[%d]!", (int)n);
        return -EFAULT;
    }
    g_dvpp_subsys_num = n;
    // The two masks differ only in bit 5. The clear value ~m is 0xffffecfc for chip type 3 and
    // 0xffffecdc otherwise.
    u32 m = chip_type == 3 ? 0x1303 : 0x1323;
    for (u32 k = 0; k < n; k++) {
        struct dvpp_module_info *e = &info->subctl_info.module_info[k];
        int ret = fill_subsys_node(k, e);
        if (ret)
            return ret;
        u32 s = e->subsys_id;
        // `s` picks the interrupt name and the emu id, while `k` picks the records, and the two
        // may differ. With k = 0 and s = 1, the records at index 0 carry emu id 10 and the name of
        // entry 1.
        if (s >= DVPP_SAFETY_MAX_SUBSYS) {
            SAFETY_LOG(3, "node_id:%u or subsys_id:%u is invalid, it should be in [0, %u)", k, s,
                       (u32)DVPP_SAFETY_MAX_SUBSYS);
            return -EFAULT;
        }
        // The interrupt record (report code 7) watches M, the error record
        // (23) reads the status words unmasked; both clear by writing ~M.
        const struct dvpp_safety_hw_def hw[2] = {
            {9 + s, 1, 7, e->reg_phys[0], {0x2c00, 0x2c00, 0x2c04}, m, 6, g_dvpp_dfx_dump_regs, 0x2c0c, ~m},
            {9 + s, 1, 23, e->reg_phys[0], {0x2c00, 0x2c00, 0x2c08}, 0, 6, g_dvpp_dfx_dump_regs, 0x2c0c, ~m},
        };
        dvpp_safety_fill_hwinfo(g_safety_irq_hwinfo[k][0], &hw[0]);
        dvpp_safety_fill_hwinfo(g_safety_irq_hwinfo[k][1], &hw[1]);
        dvpp_safety_fill_desc(g_dvpp_safety_irq_info[k], e->chip_id, 0,
                              chip_type == 3 ? g_dvpp_safety_irq_name_lite[s] : g_dvpp_safety_irq_name[s],
                              dvpp_sub_sys_safety_irq_handler, NULL, g_safety_irq_hwinfo[k][0]);
    }
    // Nodes go first because the interrupt handler takes its fault node from this set, and an
    // interrupt could arrive as soon as the next call has succeeded.
    if (dvpp_register_subsys_dms_node(n) != 0) {
        SAFETY_LOG(3, "register dvpp subsys device node failed. devid(%d)", 0);
        return -EFAULT;
    }
    if (drval_dfm_register_safety_irq_hwinfo(0, g_dvpp_safety_irq_info, n) != 0) {
        SAFETY_LOG(3, "register dvpp safety irq info failed. devid(%d)", 0);
        drval_dfm_unregister_nodes(&dvpp_subsys_dms);
        drval_dfm_struct_final(&dvpp_subsys_dms, n, DVPP_SAFETY_SENSORS);
        return -EFAULT;
    }
    return 0;
}

// Undoes the registration backwards: the interrupts go first, because their handler uses the
// nodes.
static void dvpp_unregister_safety_irq(void)
{
    if (!g_is_send_safetyisland)
        return;
    drval_dfm_unregister_safety_irq_hwinfo(0, g_dvpp_safety_irq_info, g_dvpp_subsys_num);
    drval_dfm_unregister_nodes(&dvpp_subsys_dms);
    drval_dfm_struct_final(&dvpp_subsys_dms, g_dvpp_subsys_num, DVPP_SAFETY_SENSORS);
}

// Chip types 2 and 3 send faults to the safety island; types 4 to 6 do not. Another chip type is
// no error: the manager stays off and 0 is returned, so a caller needs dvpp_safety_is_enabled to
// tell the two outcomes apart.
int dvpp_register_safetyfault_mgr(void)
{
    u32 chip_type = kaspind_sys_chip_type();
    bool kinds[DVPP_SAFETY_BLOCK_KINDS] = {};
    switch (chip_type) {
    case 2:
        kinds[0] = kinds[1] = kinds[2] = true;
        g_is_send_safetyisland = 1;
        break;
    case 3:
        kinds[0] = kinds[1] = kinds[2] = kinds[3] = true;
        g_is_send_safetyisland = 1;
        break;
    case 4:
    case 5:
    case 6:
        kinds[0] = kinds[1] = kinds[3] = true;
        g_is_send_safetyisland = 0;
        break;
    default:
        g_is_enable_safetyfault = 0;
        return 0;
    }
    for (u32 i = 0; i < DVPP_SAFETY_BLOCK_KINDS; i++)
        dvpp_sub_node_is_enable[i] = kinds[i] ? 1 : 0;
    g_is_enable_safetyfault = 1;
    int ret = log_suppression_init(QM_ID_DVPP_COMM, (u32)-1, DVPP_SAFETY_LOG_POINTS);
    if (ret == 0) {
        ret = dvpp_register_safety_irq(chip_type);
        if (ret != 0)
            SAFETY_LOG(3, "dvpp register safety irq failed!");
    }
    if (ret == 0) {
        // The block level cleans up after its own failure, so only the subsystem level is undone
        // here.
        ret = dvpp_safetyfault_config_init();
        if (ret != 0) {
            dvpp_unregister_safety_irq();
            SAFETY_LOG(3, "dvpp safetyfault config init failed!");
        }
    }
    if (ret != 0) {
        // A failed registration leaves nothing behind: the rate limiter
        // goes, and a later unregistration has nothing to undo.
        log_suppression_exit(QM_ID_DVPP_COMM, (u32)-1);
        g_is_enable_safetyfault = 0;
    }
    return ret;
}

// A repeated call, or one after a failed registration, returns at once. The block level goes
// before the subsystem level, the reverse of the set-up.
void dvpp_unregister_safetyfault_mgr(void)
{
    if (g_is_enable_safetyfault != 1)
        return;
    log_suppression_exit(QM_ID_DVPP_COMM, (u32)-1);
    dvpp_safetyfault_config_unit();
    dvpp_unregister_safety_irq();
    g_is_enable_safetyfault = 0;
}

// The index is checked against the capacity, not the number of subsystems found, so a place never
// filled gives a record of zeros rather than NULL.
const u8 *dvpp_safety_dms_node(u32 k) { return k < DVPP_SAFETY_MAX_SUBSYS ? g_dvpp_subsys_dms_nodes[k] : NULL; }
const u8 *dvpp_safety_sensor_rec(u32 k, u32 slot)
{
    return k < DVPP_SAFETY_MAX_SUBSYS && slot < DVPP_SAFETY_SENSORS ? g_safety_sensor_node[k][slot] : NULL;
}
const u8 *dvpp_safety_hwinfo(u32 k, u32 which)
{
    return k < DVPP_SAFETY_MAX_SUBSYS && which < 2 ? g_safety_irq_hwinfo[k][which] : NULL;
}
const u8 *dvpp_safety_irq_desc(u32 k) { return k < DVPP_SAFETY_MAX_SUBSYS ? g_dvpp_safety_irq_info[k] : NULL; }
struct dvpp_dfm_node_set *dvpp_safety_subsys_set(void) { return &dvpp_subsys_dms; }
u32 dvpp_safety_subsys_num(void) { return g_dvpp_subsys_num; }
u32 dvpp_safety_is_enabled(void) { return g_is_enable_safetyfault; }
