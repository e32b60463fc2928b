// Safety fault reporting of the media blocks. A block's status reaches the
// module by the framework's safety interrupt (chip type 3) or as a fault
// record of the collector (the other chips); both end in one pipeline:
// the block's safety configuration, the status split into fault bits, each
// bit's converge item, a framework event with its sensor notified, a
// safety-island record when the island is on, and a rate-limited fault
// line. The SMMU's single-bit ECC counting is set up and cleared here.
#include <linux/errno.h>
#include <linux/io.h>
#include <linux/kernel.h>
#include <linux/ktime.h>
#include <linux/string.h>

#include "drv_abstract.h"
#include "kaspind_log.h"
#include "kaspind_safety_blocks.h"
#include "kaspind_services.h"

// Turns a block's raw status words into events, island records and log lines. The interrupt
// handler packs its status entries into a zeroed section of the collector's layout and calls
// dvpp_fpdc_callback itself, so both sources pass the same checks and the same configuration
// lookup. The section walk then hands each configured status register to the configuration's
// report hook. dvpp_submodule_report_safety_fault splits such a value into keys, and
// dvpp_report_key gives up on a key at the first step that fails. Apart from a running serial
// number no state is kept here; configurations and device tables are looked up per fault.
#define RPT_LOG(lvl, fmt, ...) QM_LOG(lvl, QM_ID_SYS, "Sys", fmt, ##__VA_ARGS__)

#define SMMU_ECC_CTRL 0x2130
#define SMMU_ECC_CFG 0x2128
#define SMMU_IRQ_STATUS 0x2100
// Tested in the status value saved with the fault and written back alone to SMMU_IRQ_STATUS, as
// 0x800000.
#define SMMU_SINGLE_BIT_ECC (1u << 23)

// The safety-island record (24 bytes).
struct dvpp_safety_event {
    u32 emu_id;
    u32 type;
    u32 report_code;
    u8 src_node_type;
    u8 sensor_type;
    u16 event_type;
    u8 zero0;
    u8 global_subsys_id;
    u8 node_type;
    u8 id_in_subsys;
    u8 severity;
    u8 one;
    u8 serial;
    u8 zero1;
};
// The fields pack without padding: three u32 fill bytes 0 to 11, two type bytes follow, event_type
// sits aligned at 14 and eight single bytes run from 16 to 23. A reordered or widened field would
// shift what the receiver reads.
static_assert(sizeof(struct dvpp_safety_event) == DVPP_SAFETY_EVENT_SIZE, "safety-island record layout");
// dvpp_fpdc_callback gets the record as a void pointer and casts it, so the compiler can't notice
// a mismatch with the sender; these offsets are pinned instead.
static_assert(offsetof(struct dvpp_fpdc_record, node_type) == 16 && offsetof(struct dvpp_fpdc_record, chip_id) == 20 &&
                  offsetof(struct dvpp_fpdc_record, section) == 32 && offsetof(struct dvpp_fpdc_record, section_len) == 40,
              "collector record layout");

// Two faults at the same instant may carry the same serial number.
static u8 g_event_serial;

// The value is the kernel's monotonic clock in nanoseconds, whatever the SysCnt label in the log
// lines suggests.
static u64 rpt_sys_cnt(void) { return ktime_get_ns(); }

// Gives the number the next island record will take, since dvpp_set_safety_event stores the
// current value and then advances it.
u8 dvpp_safety_event_serial(void) { return READ_ONCE(g_event_serial); }

static u32 sec_u32(const u8 *sec, size_t off) { return safety_get<u32>(sec, off); }

// ---------------------------------------------------------------- lookups
int dvpp_get_converge_event(u32 status_reg, u32 key, const struct dvpp_safety_cfg *cfg)
{
    // The first match wins, so table order decides where items overlap. The index is returned
    // instead of the item because fault_text_idx runs parallel to converge and is read with the
    // same index.
    for (u32 i = 0; i < cfg->converge_num; i++) {
        const struct dvpp_block_converge_item *it = &cfg->converge[i];
        switch (it->kind) {
        // The same bit number can stand for different faults in different registers, so the
        // register has to match too.
        case DVPP_CONV_REG_BIT:
            if (it->bit == key && it->reg == status_reg)
                return (int)i;
            break;
        case DVPP_CONV_BIT:
            if (it->bit == key)
                return (int)i;
            break;
        // The low bytes must be equal, while bits 8 to 15 need only one bit in common. For an item
        // of 0x0304, key 0x0104 matches (3 & 1 is 1), key 0x0404 doesn't (3 & 4 is 0) and neither
        // does 0x0105.
        case DVPP_CONV_BYTE_MASK:
            if ((it->bit & 0xff) == (key & 0xff) && ((it->bit >> 8) & (key >> 8) & 0xff))
                return (int)i;
            break;
        // An unknown kind costs only its own item; the search goes on with the next one.
        default:
            RPT_LOG(3, "invalid section type, skip this item.(section_type=%u)", it->kind);
            break;
        }
    }
    return -1;
}

// Decides whether the int or the err entry owns the item's bit, by looking at both masks in the
// slot of the item's register.
static const struct dvpp_safety_entry *dvpp_get_safety_entry(const struct dvpp_block_converge_item *it,
                                                             const struct dvpp_safety_cfg *cfg)
{
    // Items that aren't tied to a register stay at slot 0 of the masks.
    u32 i = 0;
    if (it->kind == DVPP_CONV_REG_BIT) {
        while (i < cfg->status_reg_num && cfg->status_regs[i] != it->reg)
            i++;
        // Besides the register that isn't listed, this stops an index at or past
        // DVPP_SAFETY_STATUS_MAX before it is used on the masks below.
        if (i == cfg->status_reg_num || i >= DVPP_SAFETY_STATUS_MAX) {
            // The printed value carries the bit number in its upper 32 bits and the register in
            // the lower ones: bit 5 of register 0x10 shows as 500000010.
            RPT_LOG(3, "The corresponding configuration cannot be found from the converage fault items.(error status=%llx)",
                    (unsigned long long)it->bit << 32 | it->reg);
            return NULL;
        }
    }
    // A bit past the register's width belongs to neither entry.
    u32 bit = it->bit < 32 ? 1u << it->bit : 0;
    // The int entry is asked first, so a bit set in both masks counts as an int fault.
    if (cfg->int_entry.mask[i] & bit)
        return &cfg->int_entry;
    if (cfg->err_entry.mask[i] & bit)
        return &cfg->err_entry;
    RPT_LOG(3, "can't get safety int/err from safety config.(safety bit=%u)", it->bit);
    return NULL;
}

// Builds the record from three sources: the int or err entry, the block's configuration and the
// converge item. On -EFAULT the record may be half filled and must not be sent.
static int dvpp_set_safety_event(const struct dvpp_safety_cfg *cfg, const struct dvpp_block_converge_item *it,
                                 struct dvpp_safety_event *ev)
{
    const struct dvpp_safety_entry *e = dvpp_get_safety_entry(it, cfg);
    if (!e) {
        RPT_LOG(3, "can't find the safety emu information from safety config.");
        return -EFAULT;
    }
    memset(ev, 0, sizeof(*ev));
    ev->emu_id = e->emu_id;
    ev->type = e->type;
    ev->report_code = e->report_code;
    ev->src_node_type = cfg->src_node_type;
    ev->sensor_type = it->sensor_type;
    ev->event_type = it->event_type;
    ev->global_subsys_id = (u8)cfg->global_subsys_id;
    ev->node_type = cfg->node_type;
    ev->id_in_subsys = cfg->id_in_subsys;
    ev->one = 1;
    // The number is used up before the severity lookup, so a failed lookup leaves a gap in the
    // sequence. After 255 it starts again at 0.
    ev->serial = g_event_serial++;
    u32 severity = 0;
    if (drval_dms_get_event_severity(cfg->node_type, it->sensor_type, it->event_type, &severity) != 0) {
        RPT_LOG(3, "get event severity failed.(sensor_type=%u, err_type=%u)", it->sensor_type, it->event_type);
        return -EFAULT;
    }
    ev->severity = (u8)severity;
    return 0;
}

// ---------------------------------------------------------------- events
static void dvpp_submodule_notify_sensor_scan(u32 node_idx, u8 sensor_type)
{
    struct dvpp_dfm_node_set *set = dvpp_submodule_set();
    // Nodes and sensor slots are walked as raw bytes with explicit strides, so the offsets 248 and
    // 256 below must follow the framework's node layout. The size_t cast keeps the product from
    // wrapping at 32 bits.
    const u8 *fn = (const u8 *)set->nodes + (size_t)node_idx * DVPP_FAULT_NODE_SIZE;
    u8 *slots = safety_get<u8 *>(fn, 256);
    u32 n = safety_get<u32>(fn, 248);
    // A node without a slot array ends the loop at once, and a sensor type without a slot is
    // passed over silently.
    for (u32 i = 0; slots && i < n; i++) {
        u8 *slot = slots + (size_t)i * DVPP_SENSOR_SLOT_SIZE;
        // The first byte of a slot is its sensor type.
        if (slot[0] != sensor_type)
            continue;
        if (drval_dms_sensor_event_notify(0, slot) != 0)
            RPT_LOG(3, "send notify to dms sensor failed.");
        else
            RPT_LOG(6, "send notify to dms sensor success. sensor_id[%u] node_idx[%u]", i, node_idx);
        // Only the first slot of that type is notified, even when the notification fails.
        return;
    }
}

// Maps the item's module to a node type, resolves that to the node's index and adds the event
// there. Its parameters are those dvpp_report_key passes to cfg->add_event.
int dvpp_add_dfm_event(u8 id_in_subsys, u32 global_subsys_id, const struct dvpp_block_converge_item *item)
{
    u32 node_type;
    switch (item->module_id) {
    case DVPP_MOD_AA: node_type = DVPP_NODE_TYPE_AA; break;
    case DVPP_MOD_DISP: node_type = DVPP_NODE_TYPE_DISP; break;
    case DVPP_MOD_SMMU: node_type = DVPP_NODE_TYPE_SMMU; break;
    case DVPP_MOD_SCHE: node_type = DVPP_NODE_TYPE_SCHE; break;
    default:
        RPT_LOG(3, "invalid submodule id.(dvpp_subsys_id=%u, module id=%u)", global_subsys_id, item->module_id);
        return -EINVAL;
    }
    u32 idx;
    int ret = dvpp_get_submodule_global_id(node_type, global_subsys_id, id_in_subsys, &idx);
    if (ret != 0)
        return ret;
    // The converge item itself is handed over as the event data; the cast only drops its const.
    ret = drval_dfm_add_event(dvpp_submodule_set(), idx, (void *)item);
    // A nonzero result, -EEXIST included, leaves the sensor alone and goes back to the caller.
    if (ret == 0)
        dvpp_submodule_notify_sensor_scan(idx, item->sensor_type);
    return ret;
}

// One key of a status register: its converge item, the framework event,
// the island record and the fault line.
static void dvpp_report_key(struct dvpp_safety_cfg *cfg, u32 status_reg, u32 key, u32 status_val)
{
    // The key is a bit number when cfg->mode is 0 and a masked status value otherwise; the kinds
    // in the converge table have to suit the mode.
    int ci = dvpp_get_converge_event(status_reg, key, cfg);
    if (ci < 0) {
        RPT_LOG(3, "can't find converge node in table.(safety bit=%u)", key);
        return;
    }
    const struct dvpp_block_converge_item *it = &cfg->converge[ci];
    // An index of (u32)-1 marks an item without a fault text. The check stands before add_event,
    // so such a fault raises no event and no island record either.
    if ((u32)ci >= cfg->fault_text_num || !cfg->fault_text_idx || cfg->fault_text_idx[ci] == (u32)-1) {
        RPT_LOG(3, "can't find err type of converge_%d", ci);
        return;
    }
    u32 text = cfg->fault_text_idx[ci];
    u64 t0 = rpt_sys_cnt();
    int ret = cfg->add_event(cfg->id_in_subsys, cfg->global_subsys_id, it);
    // An event the framework already holds is no failure: the island record and the fault line
    // still follow.
    if (ret != 0 && ret != -EEXIST) {
        RPT_LOG(3, "add event to sensor failed.(ret=%d)", ret);
        return;
    }
    u64 t1 = rpt_sys_cnt();
    if (dvpp_is_send_safetyisland()) {
        struct dvpp_safety_event ev;
        ret = dvpp_set_safety_event(cfg, it, &ev);
        if (ret != 0) {
            RPT_LOG(3, "set safety event failed.(ret=%d)", ret);
            // Leaving here also skips the fault line, although the event has already been added.
            return;
        }
        drval_drvfault_send_safety_info_to_sils(1, &ev);
    }
    // With the island off, this stamp follows t1 at once, so the two printed times nearly agree.
    u64 t2 = rpt_sys_cnt();
    // One line per fault text per suppression period, under module 68's
    // gate.
    if (log_suppression_get_need_print(QM_ID_DVPP_COMM, (u32)-1, text, 0, 5))
        QM_LOG(3, QM_ID_DVPP_COMM, "Sys",
                "dvpp submodule occur fault %s:%s, dvpp_subsys_id:%u id_in_subsys:%u node_type:0x%x, "
                "report_fm_time:%llu, report_sils_time:%llu, end_report_time:%llu, fault_status:0x%x",
                dvpp_safety_fault_name(text), it->desc, cfg->global_subsys_id, cfg->id_in_subsys, cfg->node_type,
                (unsigned long long)t0, (unsigned long long)t1, (unsigned long long)t2, status_val);
}

// Splits one register value into keys. The result is 0 whatever happens, since a key that fails is
// logged in dvpp_report_key and must not hold back the others.
int dvpp_submodule_report_safety_fault(struct dvpp_safety_cfg *cfg, u32 status_idx, u32 status_reg, u32 status_val)
{
    (void)status_idx;
    if (status_val == 0)
        return 0;
    if (!cfg->converge) {
        RPT_LOG(3, "dfm_evt is null");
        return 0;
    }
    // In mode 0 each set bit is a fault of its own: a status of 0x5 is reported as key 0 and then
    // key 2.
    if (cfg->mode == 0) {
        for (u32 bit = 0; bit < 32; bit++)
            if (status_val & (1u << bit))
                dvpp_report_key(cfg, status_reg, bit, status_val);
        return 0;
    }
    // Other modes see at most two faults, one per group. With a status of 0x0104 and masks of,
    // say, 0x01ff and 0xffff0000, the first key is 0x0104 and gets reported, while the second is 0
    // and is skipped. A key with bits only in its upper half is skipped as well.
    const u32 keys[2] = {status_val & cfg->int_group_mask, status_val & cfg->err_group_mask};
    for (u32 key : keys)
        if (key & 0xffff)
            dvpp_report_key(cfg, status_reg, key, status_val);
    return 0;
}

int dvpp_submodule_report_safety_event(const u8 *section, struct dvpp_safety_cfg *cfg)
{
    // The register array size is in bytes on both roads.
    u32 size = sec_u32(section, QLOM_REG_ARRAY_SIZE);
    // status_idx[i] is the position of a status register in the section's array and status_regs[i]
    // its offset, so both tables must keep the same order. The list ends at its count or at
    // DVPP_SAFETY_STATUS_END, whichever comes first.
    for (u32 i = 0; i < DVPP_SAFETY_STATUS_MAX && i < cfg->status_reg_num; i++) {
        u32 p = cfg->status_idx[i];
        if (p == DVPP_SAFETY_STATUS_END)
            break;
        // Bytes are turned into registers here: position 8 needs a size of at least 36. A position
        // that doesn't fit is skipped and the remaining registers are still reported.
        if (p >= size / 4) {
            RPT_LOG(3, "register index is large than register array size.(array size=%u, index=%u)", size, p);
            continue;
        }
        cfg->report(cfg, i, cfg->status_regs[i], sec_u32(section, QLOM_REG_ARRAY + 4 * p));
    }
    RPT_LOG(6, "dvpp_print_dfx_regs");
    for (u32 j = 0; j < ((size / 4) & 0xff); j++) {
        u32 v = sec_u32(section, QLOM_REG_ARRAY + 4 * j);
        // Values past the configured dump list have no known offset and are printed as UDF.
        if (j < cfg->dump_reg_num)
            RPT_LOG(6, "  %#x: [%#x]", cfg->dump_regs[j], v);
        else
            RPT_LOG(6, "  UDF: [%#x]", v);
    }
    return 0;
}

// ---------------------------------------------------------------- collector road
static int dvpp_check_notify_data(const struct dvpp_fpdc_record *rec)
{
    if (!rec || !rec->section) {
        RPT_LOG(3, "notify data is NULL");
        return -EINVAL;
    }
    if (rec->node_type != DVPP_SUBSYS_NODE_TYPE) {
        RPT_LOG(3, "invalid paramters: src_type(%u), node_type(%u)", rec->src_type, rec->node_type);
        return -EINVAL;
    }
    // The section is read at its fixed layout: a record that vouches for
    // fewer bytes is refused rather than read past.
    if (rec->section_len < DVPP_SAFETY_SECTION_LEN) {
        RPT_LOG(3, "qlom_error's length (%u) is less than %u.", rec->section_len, (u32)DVPP_SAFETY_SECTION_LEN);
        return -EINVAL;
    }
    const u8 *sec = (const u8 *)rec->section;
    u32 size = sec_u32(sec, QLOM_REG_ARRAY_SIZE);
    // This size bounds the later reads of the register array, so it has to be capped before the
    // walk relies on it.
    if (size > DVPP_SAFETY_SECTION_BYTES) {
        RPT_LOG(3,
                "qlom_error's register_array real size (%u) is greater than qlom_error's register_array max_size (%u).",
                size, (u32)DVPP_SAFETY_SECTION_REGS);
        return -EINVAL;
    }
    // The interrupt road stores idx_in_subsys in this byte, so an instance index of 2 or more is
    // refused there too.
    if (sec[QLOM_DEV_OR_CORE_ID] > 1) {
        RPT_LOG(3, "qlom_error's device_or_core_id (%u) is invalid should be 0 or 1.", sec[QLOM_DEV_OR_CORE_ID]);
        return -EINVAL;
    }
    return 0;
}

// Common entry of both roads. It has no result to return, so a refused record or a missing
// configuration shows up only in the log.
void dvpp_fpdc_callback(void *record)
{
    u64 start = rpt_sys_cnt();
    const struct dvpp_fpdc_record *rec = (const struct dvpp_fpdc_record *)record;
    if (dvpp_check_notify_data(rec) != 0) {
        RPT_LOG(3, "check fault notify data failed.");
        return;
    }
    const u8 *sec = (const u8 *)rec->section;
    u32 global;
    struct dvpp_safety_cfg *cfg = NULL;
    // Chip and subsystem number are first joined into one global id. It is unset when that lookup
    // fails, hence the configuration is fetched only on success; both failures end in the same
    // line below.
    if (dvpp_get_subsys_global_id(rec->chip_id, sec[QLOM_DVPP_SUBSYS_ID], &global) == 0)
        cfg = dvpp_get_safety_cfg(sec[QLOM_SUBSYS_ID], sec[QLOM_MODULE_ID], sec[QLOM_DEV_OR_CORE_ID], global);
    if (!cfg) {
        RPT_LOG(3,
                "safety config can't be found.(subsys id=%u, module id=%u, dvpp_subsys_id=%u, device_or_core_id=%u, "
                "chip_id=%u)",
                sec[QLOM_SUBSYS_ID], sec[QLOM_MODULE_ID], sec[QLOM_DVPP_SUBSYS_ID], sec[QLOM_DEV_OR_CORE_ID],
                rec->chip_id);
        return;
    }
    int ret = dvpp_submodule_report_safety_event(sec, cfg);
    if (ret != 0) {
        RPT_LOG(3, "report safety event failed.(ret=%d)", ret);
        return;
    }
    RPT_LOG(6, "dvpp submodule occur fault timestamp:%llums SysCnt:%llu, end:%llu",
            (unsigned long long)get_virtual_time_by_msec(), (unsigned long long)start,
            (unsigned long long)rpt_sys_cnt());
}

// ---------------------------------------------------------------- interrupt road
static const struct dvpp_subsys_info *module_table(struct dvpp_device_info *info, u32 module_id)
{
    switch (module_id) {
    case DVPP_MOD_SCHE: return &info->sche_info;
    case DVPP_MOD_SMMU: return &info->smmu_info;
    case DVPP_MOD_DISP: return &info->disp_info;
    case DVPP_MOD_AA: return &info->aa_info;
    // Module ids outside the four listed ones fall back to the subsystem controller's table.
    default: return &info->subctl_info;
    }
}

// Finds which instance of a module raised the fault by comparing the physical base of its first
// register range. The index is written only on success.
static int dvpp_get_idx_in_subsys(u32 module_id, u64 base, u8 *idx)
{
    struct dvpp_device_info *info = dvpp_comm_get_device_info();
    if (!info) {
        RPT_LOG(3, "Get dvpp device info error!");
        return -1;
    }
    const struct dvpp_subsys_info *t = module_table(info, module_id);
    for (u32 i = 0; i < t->module_num && i < DVPP_MODULE_MAX; i++)
        if (t->module_info[i].reg_phys[0] == base) {
            *idx = (u8)t->module_info[i].idx_in_subsys;
            return 0;
        }
    RPT_LOG(3, "base addr is not belong to dvpp subsystem");
    return -1;
}

// Stores each status value at the position its register has in dump_regs, which is the order of
// the section's array, so that the walk finds it through status_idx as in a collector record.
static int subsys_fill_register_array(const struct dvpp_safety_fault *fault, u8 *sec)
{
    u32 global;
    struct dvpp_safety_cfg *cfg = NULL;
    if (dvpp_get_subsys_global_id(fault->chip_id, sec[QLOM_DVPP_SUBSYS_ID], &global) == 0)
        cfg = dvpp_get_safety_cfg(DVPP_SAFETY_SUBSYS_ID, sec[QLOM_MODULE_ID], sec[QLOM_DEV_OR_CORE_ID], global);
    if (!cfg) {
        RPT_LOG(3, "the safety_cfg can't be found.(subsys id=%u, module id=%u, sub_sys_num=%u)",
                (u32)DVPP_SAFETY_SUBSYS_ID, sec[QLOM_MODULE_ID], sec[QLOM_DVPP_SUBSYS_ID]);
        return -EINVAL;
    }
    // The cap keeps the position found below inside the section, even if the dump list is longer.
    u32 n = cfg->dump_reg_num < DVPP_SAFETY_SECTION_REGS ? cfg->dump_reg_num : DVPP_SAFETY_SECTION_REGS;
    for (u32 i = 0; i < fault->entry_num; i++) {
        const struct dvpp_safety_status *st = &fault->entries[i];
        u32 p = 0;
        while (cfg->dump_regs && p < n && cfg->dump_regs[p] != st->reg_offset)
            p++;
        // One register that isn't in the dump list fails the whole fault; the caller then drops
        // the section.
        if (!cfg->dump_regs || p == n) {
            RPT_LOG(3, "the safety status reg can't be found in dump regs.");
            return -EINVAL;
        }
        size_t off = QLOM_REG_ARRAY + 4 * p;
        // Entries for the same register are merged: values 0x1 and 0x4 leave 0x5.
        safety_put<u32>(sec, off, sec_u32(sec, off) | st->reg_value);
    }
    return 0;
}

static int dvpp_submodule_safety_irq_fdpc(const struct dvpp_safety_fault *fault, u32 module_id, u8 dvpp_subsys_id)
{
    if (!fault) {
        RPT_LOG(3, "safety fault is null.");
        return -EINVAL;
    }
    if (!fault->entries) {
        RPT_LOG(3, "fault status list is null.");
        return -EINVAL;
    }
    // Zeroing matters: a register without an entry reads as 0, which
    // dvpp_submodule_report_safety_fault takes as no fault.
    u8 sec[DVPP_SAFETY_SECTION_LEN] = {};
    sec[QLOM_SUBSYS_ID] = DVPP_SAFETY_SUBSYS_ID;
    sec[QLOM_MODULE_ID] = (u8)module_id;
    sec[QLOM_DVPP_SUBSYS_ID] = dvpp_subsys_id;
    safety_put<u32>(sec, QLOM_REG_ARRAY_SIZE, DVPP_SAFETY_SECTION_BYTES);
    // The first entry alone settles the instance, so the entries of one fault must belong to the
    // same one. An empty list has no base and counts as a failure.
    int ret = fault->entry_num ? dvpp_get_idx_in_subsys(module_id, fault->entries[0].phys_base,
                                                        &sec[QLOM_DEV_OR_CORE_ID])
                               : -1;
    if (ret != 0) {
        RPT_LOG(3, "dvpp_get_idx_in_subsys failed, (ret=%d).", -1);
        return -EINVAL;
    }
    ret = subsys_fill_register_array(fault, sec);
    if (ret != 0) {
        RPT_LOG(3, "subsys fill register array failed, (ret=%d).", ret);
        return -EINVAL;
    }
    struct dvpp_fpdc_record rec = {};
    rec.node_type = DVPP_SUBSYS_NODE_TYPE;
    rec.chip_id = fault->chip_id;
    rec.section = sec;
    rec.section_len = sizeof(sec);
    // The section lives on this stack frame, which works because the callback runs to its end
    // before returning here. Its failures can't be seen, so 0 only means that the record was
    // handed over.
    dvpp_fpdc_callback(&rec);
    return 0;
}

int dvpp_submodule_safety_irq_handler(void *fault_arg, u32 *event_num, void **event_list)
{
    u64 start = rpt_sys_cnt();
    const struct dvpp_safety_fault *fault = (const struct dvpp_safety_fault *)fault_arg;
    // The tests run in order and stop at the first null, so fault->entries is read only once fault
    // is known to be set.
    const char *bad = !fault ? "safety fault is null"
                      : !event_num ? "event_num is null"
                      : !event_list ? "event_list is null"
                      : !fault->entries ? "fault status list is null"
                      : NULL;
    if (bad) {
        RPT_LOG(3, "%s", bad);
        RPT_LOG(3, "io subsys check safety param failed. (ret=%d)", -EINVAL);
        return -EINVAL;
    }
    // Block faults make no framework event list: they are reported below.
    *event_num = 0;
    *event_list = NULL;
    if (fault->entry_num == 0)
        return 0;
    u32 module_id;
    // The module, like the subsystem below, is taken from the first entry and applied to the whole
    // list.
    if (dvpp_submodule_get_module_id(fault->entries[0].report_code, &module_id) != 0)
        return -EINVAL;
    // Emulation id 10 stands for subsystem 1; the other ids count as subsystem 0.
    u8 dvpp_subsys_id = fault->entries[0].emu_id == 10 ? 1 : 0;
    if (dvpp_submodule_safety_irq_fdpc(fault, module_id, dvpp_subsys_id) != 0)
        return -EINVAL;
    // Clearing comes after the report and is reached only when the record was handed over.
    if (module_id == DVPP_MOD_SMMU)
        dvpp_submodule_smmu_post_proc(fault_arg);
    RPT_LOG(7, "dvpp submodule occur fault timestamp:%llums, SysCnt:%llu, end:%llu",
            (unsigned long long)get_virtual_time_by_msec(), (unsigned long long)start,
            (unsigned long long)rpt_sys_cnt());
    return 0;
}

// ---------------------------------------------------------------- SMMU single-bit ECC
static void dvpp_submodule_smmu_ecc_init(u32 n)
{
    struct dvpp_device_info *info = dvpp_comm_get_device_info();
    // Logged at level 6 and not as an error, because dvpp_submodule_all_smmu_ecc_init tries
    // indexes 0 and 1 even where only one SMMU exists.
    if (!info || n >= info->smmu_info.module_num) {
        RPT_LOG(6, "smmu subsys_id:%u invalid.", n);
        return;
    }
    u8 __iomem *base = (u8 __iomem *)(uintptr_t)info->smmu_info.module_info[n].reg_base[0];
    if (!base) {
        RPT_LOG(6, "smmu base_vaddr is null, can't init smmu ecc.");
        return;
    }
    writel(1, base + SMMU_ECC_CTRL);
    writel(0x10080, base + SMMU_ECC_CFG);
    RPT_LOG(6, "subsys_id:%u init smmu single bit ecc finish.", n);
}
// These wrappers fix the index, for callers that can pass no argument.
void dvpp_submodule_smmu_ecc_init0(void) { dvpp_submodule_smmu_ecc_init(0); }
void dvpp_submodule_smmu_ecc_init1(void) { dvpp_submodule_smmu_ecc_init(1); }
void dvpp_submodule_all_smmu_ecc_init(void)
{
    dvpp_submodule_smmu_ecc_init0();
    dvpp_submodule_smmu_ecc_init1();
}

void dvpp_submodule_smmu_post_proc(void *fault_arg)
{
    const struct dvpp_safety_fault *fault = (const struct dvpp_safety_fault *)fault_arg;
    if (!fault) {
        RPT_LOG(3, "safety fault is null.");
        return;
    }
    if (!fault->entries) {
        RPT_LOG(3, "fault status list is null.");
        return;
    }
    if (fault->entry_num == 0)
        return;
    // The base of the first entry serves the whole list, so the entries must come from one SMMU.
    u8 __iomem *base = (u8 __iomem *)(uintptr_t)fault->entries[0].reg_base;
    if (!base) {
        RPT_LOG(3, "subsys check smmu base is null.");
        return;
    }
    for (u32 i = 0; i < fault->entry_num; i++)
        if (fault->entries[i].reg_value & SMMU_SINGLE_BIT_ECC) {
            // The count is reset before the status bit is written. One pass covers the whole SMMU,
            // so the loop ends at the first entry with the bit set.
            writel(1, base + SMMU_ECC_CTRL);
            writel(SMMU_SINGLE_BIT_ECC, base + SMMU_IRQ_STATUS);
            RPT_LOG(6, "clear smmu single bit ecc count and status.");
            return;
        }
}
