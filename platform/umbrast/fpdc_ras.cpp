// Section parsers of the fault record collector and its two notifier
// callbacks: the error source's vendor-record chain and the vendor
// kernel's memory report chain (optional, found by name).
#include <acpi/ghes.h>
#include <linux/err.h>
#include <linux/errno.h>
#include <linux/kallsyms.h>
#include <linux/kprobes.h>
#include <linux/ktime.h>
#include <linux/module.h>
#include <linux/notifier.h>

#include "fpdc_internal.h"
#include "helvast.h"

#define MEM_SEC_LEN 80U
#define OEM2_SEC_LEN 60U
#define ARM_HEAD_LEN 40U
#define ARM_ERR_INFO_LEN 32U
#define ARM_CTX_HEAD_LEN 8U
#define ARM_VENDOR_MIN 16U
#define PCIE_LOCAL_SEC_LEN 152U
#define COMMON_SEC_LEN 176U
#define COMMON_REG_MAX 36U
#define COMMON_REG_TEXT 432U

typedef int (*ras_parser)(const u8 *payload, u32 len, struct fpdc_fault_record *rec);
struct ras_parse_row {
    u8 guid[16];
    ras_parser parse;
};

// Section types as stored in the CPER header (the first three fields
// little-endian).
#define GUID_BYTES(a, b, c, d0, d1, d2, d3, d4, d5, d6, d7)                                                  \
    {(u8)(a), (u8)((a) >> 8), (u8)((a) >> 16), (u8)((a) >> 24), (u8)(b), (u8)((b) >> 8), (u8)(c), (u8)((c) >> 8), \
     d0, d1, d2, d3, d4, d5, d6, d7}

static int ras_parse_mem(const u8 *payload, u32 len, struct fpdc_fault_record *rec);
static int ras_parse_oem2(const u8 *payload, u32 len, struct fpdc_fault_record *rec);
static int ras_parse_arm(const u8 *payload, u32 len, struct fpdc_fault_record *rec);
static int ras_parse_oem2_ts(const u8 *payload, u32 len, struct fpdc_fault_record *rec);
static int ras_parse_pcie_local(const u8 *payload, u32 len, struct fpdc_fault_record *rec);
static int ras_parse_qlom_common(const u8 *payload, u32 len, struct fpdc_fault_record *rec);

static const struct ras_parse_row g_ras_parse_tbl[] = {
    {GUID_BYTES(0xa5bc1114, 0x6f64, 0x4ede, 0xb8, 0x63, 0x3e, 0x83, 0xed, 0x7c, 0x83, 0xb1), ras_parse_mem},
    {GUID_BYTES(0x45534ea6, 0xce23, 0x4115, 0x85, 0x35, 0xe0, 0x7a, 0xb3, 0xae, 0xf9, 0x1d), ras_parse_oem2},
    {GUID_BYTES(0xe19e3d16, 0xbc11, 0x11e4, 0x9c, 0xaa, 0xc2, 0x05, 0x1d, 0x5d, 0x46, 0xb0), ras_parse_arm},
    {GUID_BYTES(0xeb4c71f8, 0xbc76, 0x4c46, 0xbd, 0x09, 0xd0, 0xd3, 0x45, 0x00, 0x5a, 0x92), ras_parse_oem2_ts},
    {GUID_BYTES(0xb2889fc9, 0xe7d7, 0x4f9d, 0xa8, 0x67, 0xaf, 0x42, 0xe9, 0x8b, 0xe7, 0x72), ras_parse_pcie_local},
    {GUID_BYTES(0xc8b328a8, 0x9917, 0x4af6, 0x9a, 0x13, 0x2e, 0x08, 0xab, 0x2e, 0x75, 0x86), ras_parse_qlom_common},
};

struct node_map {
    u32 id;
    u32 node_type;
};
static const struct node_map g_cache_level_node_type_tbl[] = {{4, 81}, {5, 82}};
static const struct node_map g_qlom_subsys_node_type_tbl[] = {
    {0, 142}, {1, 140}, {2, 141}, {3, 98},   {4, 100},  {5, 101},  {6, 116}, {7, 99},
    {8, 143}, {9, 146}, {10, 145}, {11, 94}, {12, 92}, {13, 152}, {14, 104},
};
static const struct node_map g_qlom_module_node_type_tbl[] = {
    {0, 88},   {1, 113},  {2, 91},   {3, 215},  {4, 90},   {5, 215},  {6, 215},  {7, 215},  {8, 86},   {9, 87},
    {10, 215}, {11, 84},  {12, 215}, {13, 215}, {14, 205}, {15, 205}, {16, 111}, {17, 82},  {18, 81},  {19, 205},
    {20, 121}, {21, 92},  {22, 215}, {23, 215}, {24, 215}, {25, 215}, {26, 215}, {27, 215}, {28, 215}, {29, 215},
    {30, 215}, {31, 215}, {32, 215}, {33, 215}, {34, 215}, {35, 215}, {36, 133}, {37, 113}, {38, 125}, {40, 215},
    {41, 102}, {42, 215}, {43, 215}, {44, 85},  {45, 144}, {46, 112}, {48, 113},
};

static struct log_restrain_rec g_ras_restrain, g_mem_restrain;

static u32 node_lookup(const struct node_map *tbl, size_t n, u32 id)
{
    for (size_t i = 0; i < n; i++)
        if (tbl[i].id == id)
            return tbl[i].node_type;
    return FPDC_NO_NODE;
}

// A section shorter than the layout its parser reads is refused.
static bool sec_long_enough(u32 len, u32 need, const char *kind)
{
    if (len >= need)
        return true;
    fpdc_err("Section is too short. (type=%s; len=%u; need=%u)", kind, len, need);
    return false;
}

static void rec_fill(struct fpdc_fault_record *rec, u32 node, u32 chip, u64 sub, const u8 *payload, u32 raw_len)
{
    rec->node_type = node;
    rec->chip_id = chip;
    rec->sub_id = sub;
    rec->raw_data = payload;
    rec->raw_len = raw_len;
}

static int ras_parse_mem(const u8 *payload, u32 len, struct fpdc_fault_record *rec)
{
    if (!sec_long_enough(len, MEM_SEC_LEN, "memory"))
        return -EINVAL;
    struct sec_cursor c = {payload, len, true};
    u64 bits = SEC_U64(&c, 0);
    u16 node = SEC_U16(&c, 32), card = SEC_U16(&c, 34), module = SEC_U16(&c, 36);
    if (!(bits & (1ULL << 5))) {
        fpdc_err("Validation bits not include module. (bits=0x%llx; module=%d)", (unsigned long long)bits, 32);
        return -ESPIPE;
    }
    u32 nt;
    if (module <= 1)
        nt = 111;
    else if (module <= 65)
        nt = 112;
    else {
        fpdc_err("Invalid sub id. (sub_id=%u)", module);
        return -EINVAL;
    }
    u32 chip = (bits & (1ULL << 4)) ? (u32)((card & 0xFF) >> 2) : node;
    rec_fill(rec, nt, chip, module, payload, MEM_SEC_LEN);
    return fpdc_distribute_notify(rec);
}

// The fields both OEM type 2 layouts share; the module id must be valid.
static int oem2_fields(const u8 *payload, u32 len, const char *kind, u8 *socket, u8 *module, u8 *sub)
{
    if (!sec_long_enough(len, OEM2_SEC_LEN, kind))
        return -EINVAL;
    struct sec_cursor c = {payload, len, true};
    u32 bits = SEC_U32(&c, 0);
    *socket = SEC_U8(&c, 6);
    *module = SEC_U8(&c, 8);
    *sub = SEC_U8(&c, 9);
    if (!(bits & (1U << 3))) {
        fpdc_err("Validation bits not include module. (bits=0x%x; module=0x%lx)", bits, 8UL);
        return -ESPIPE;
    }
    return 0;
}

static int ras_parse_oem2(const u8 *payload, u32 len, struct fpdc_fault_record *rec)
{
    u8 socket, module, sub;
    int ret = oem2_fields(payload, len, "oem2", &socket, &module, &sub);
    if (ret)
        return ret;
    u32 nt;
    switch (module) {
    case 0: nt = 91; break;
    case 1:
        if (sub > 8) {
            fpdc_err("Invalid sub id. (sub_id=%u)", sub);
            return -EINVAL;
        }
        nt = sub == 0 ? 120 : 121;
        break;
    case 2:
    case 3: nt = 94; break;
    case 4: nt = 102; break;
    case 5:
        if (sub > 65) {
            fpdc_err("Invalid sub id. (sub_id=%u)", sub);
            return -EINVAL;
        }
        nt = sub <= 1 ? 111 : 112;
        break;
    default:
        fpdc_err("Unrecognized module id. (module_id=%u)", module);
        return -ENFILE;
    }
    rec_fill(rec, nt, socket, sub, payload, OEM2_SEC_LEN);
    return fpdc_distribute_notify(rec);
}

static int ras_parse_oem2_ts(const u8 *payload, u32 len, struct fpdc_fault_record *rec)
{
    u8 socket, module, sub;
    int ret = oem2_fields(payload, len, "oem2_ts", &socket, &module, &sub);
    if (ret)
        return ret;
    if (module != 0) {
        fpdc_err("Invalid module id. (module_id=%u)", module);
        return -EINVAL;
    }
    rec_fill(rec, 125, socket, sub, payload, OEM2_SEC_LEN);
    return fpdc_distribute_notify(rec);
}

static int ras_parse_pcie_local(const u8 *payload, u32 len, struct fpdc_fault_record *rec)
{
    if (!sec_long_enough(len, PCIE_LOCAL_SEC_LEN, "pcie_local"))
        return -EINVAL;
    struct sec_cursor c = {payload, len, true};
    u64 bits = SEC_U64(&c, 0);
    u8 socket = SEC_U8(&c, 10), sub = SEC_U8(&c, 12);
    if ((bits & ((1ULL << 4) | (1ULL << 7))) != ((1ULL << 4) | (1ULL << 7))) {
        fpdc_err("PCIE local ras validation bits not include error type or sub module id. (bits=0x%llx)",
                 (unsigned long long)bits);
        return -ESPIPE;
    }
    if (sub > 4) {
        fpdc_err("Invalid sub module id. (submodule_id=%u)", sub);
        return -EINVAL;
    }
    rec_fill(rec, 92, socket, sub, payload, PCIE_LOCAL_SEC_LEN);
    return fpdc_distribute_notify(rec);
}

static void ras_print_qlom_common_info(const u8 *payload, u32 len)
{
    struct sec_cursor c = {payload, len, true};
    u8 subsys = SEC_U8(&c, 9), module = SEC_U8(&c, 10);
    u32 count = (SEC_U32(&c, 28) / 4) % 256;
    if (count > COMMON_REG_MAX)
        count = COMMON_REG_MAX;
    char text[COMMON_REG_TEXT];
    int ret = memset_s(text, sizeof(text), 0, sizeof(text));
    if (ret) {
        fpdc_warn("memset_s warn.(ret=%d)", ret);
        return;
    }
    size_t used = 0;
    for (u32 i = 0; i < count; i++) {
        u32 v = SEC_U32(&c, 32 + 4 * (size_t)i);
        int n = snprintf_s(text + used, sizeof(text) - used, sizeof(text) - used - 1, i ? ",0x%x" : "0x%x", v);
        if (n < 0) {
            fpdc_warn("sprintf_s warn. [%d]->[0x%x]", (int)i, v);
            continue;
        }
        used += (size_t)n;
    }
    fpdc_info("received a safety event. (subsys id=%u, module id=%u, registers=%s)", subsys, module, text);
}

static int ras_parse_qlom_common(const u8 *payload, u32 len, struct fpdc_fault_record *rec)
{
    if (!payload || !rec) {
        fpdc_err("Input parameter is invalid .");
        return -EINVAL;
    }
    if (!sec_long_enough(len, COMMON_SEC_LEN, "common"))
        return -EINVAL;
    struct sec_cursor c = {payload, len, true};
    u8 socket = SEC_U8(&c, 7), subsys = SEC_U8(&c, 9), module = SEC_U8(&c, 10), sub = SEC_U8(&c, 11);
    u32 nt = node_lookup(g_qlom_subsys_node_type_tbl, ARRAY_SIZE(g_qlom_subsys_node_type_tbl), subsys);
    if (nt == FPDC_NO_NODE)
        nt = node_lookup(g_qlom_module_node_type_tbl, ARRAY_SIZE(g_qlom_module_node_type_tbl), module);
    rec_fill(rec, nt, socket, sub, payload, COMMON_SEC_LEN);
    int ret = fpdc_distribute_notify(rec);
    ras_print_qlom_common_info(payload, len);
    return ret;
}

// The chip id from the vendor part behind the error and context entries.
static int arm_vendor_chip(struct sec_cursor *c, u32 err_num, u32 ctx_num, s64 remaining, u32 *chip)
{
    size_t off = ARM_HEAD_LEN + (size_t)ARM_ERR_INFO_LEN * err_num;
    for (u32 i = 0; i < ctx_num; i++) {
        u32 regs = SEC_U32(c, off + 4);
        s64 size = (s64)ARM_CTX_HEAD_LEN + regs;
        if (!c->ok || size > remaining) {
            fpdc_err("len is less than context size. (len=%d; size=%d)", (int)remaining, (int)size);
            return -EINVAL;
        }
        remaining -= size;
        off += (size_t)size;
    }
    if (remaining < ARM_VENDOR_MIN) {
        fpdc_warn("len is less than vendor size. (len=%d; vendor_info=%lu)", (int)remaining, (unsigned long)ARM_VENDOR_MIN);
        return 0;
    }
    u8 flags = SEC_U8(c, off + 12), socket = SEC_U8(c, off + 13);
    if (!c->ok)
        return -EINVAL;
    if (flags & 1)
        *chip = socket;
    return 0;
}

static int ras_parse_arm(const u8 *payload, u32 len, struct fpdc_fault_record *rec)
{
    if (!sec_long_enough(len, ARM_HEAD_LEN, "arm"))
        return -EINVAL;
    struct sec_cursor c = {payload, len, true};
    u32 bits = SEC_U32(&c, 0);
    u16 err_num = SEC_U16(&c, 4), ctx_num = SEC_U16(&c, 6);
    u32 sec_len = SEC_U32(&c, 8);
    u64 mpidr = SEC_U64(&c, 16), midr = SEC_U64(&c, 24);
    fpdc_info("Receive arm ras info. (MIDR=0x%016llx; err_info_num=%u; context_info_num=%u)",
              (unsigned long long)midr, err_num, ctx_num);
    s64 remaining = (s64)sec_len - ARM_HEAD_LEN - (s64)ARM_ERR_INFO_LEN * err_num;
    if (remaining < 0) {
        fpdc_err("Section length is too small. (section_length=%u)", sec_len);
        return -EINVAL;
    }
    // The section may not claim more than the entry carries.
    if (sec_len > len) {
        fpdc_err("Section is too short. (type=%s; len=%u; need=%u)", "arm", len, sec_len);
        return -EINVAL;
    }
    rec->raw_data = payload;
    rec->raw_len = ARM_HEAD_LEN;
    if (!(bits & 1U)) {
        fpdc_err("MPIDR in arm ras error is not valid.");
        return -ESPIPE;
    }
    rec->chip_id = (u32)((mpidr >> 21) & 3);
    rec->sub_id = mpidr;
    int ret = arm_vendor_chip(&c, err_num, ctx_num, remaining, &rec->chip_id);
    if (ret) {
        fpdc_err("get_chip_id is fail. (ret=%d)", -EINVAL);
        return -EINVAL;
    }
    if (!err_num)
        return -ENODEV;
    bool delivered = false;
    for (u32 i = 0; i < err_num; i++) {
        size_t off = ARM_HEAD_LEN + (size_t)ARM_ERR_INFO_LEN * i;
        u16 vbits = SEC_U16(&c, off + 2);
        u8 type = SEC_U8(&c, off + 4);
        u16 multi = SEC_U16(&c, off + 5);
        u64 info = SEC_U64(&c, off + 8);
        if (!c.ok)
            return -EINVAL;
        fpdc_info("Parse arm ras info. (i=%d; type=%u; validation_bits=%u; err_info=0x%016llx; err_num=%d)", (int)i,
                  type, vbits, (unsigned long long)info, multi + 1);
        rec->err_info_idx = i;
        if (!(vbits & (1U << 2)))
            continue;
        if (!(info & (1ULL << 2))) {
            fpdc_info("Level in error info is not valid.");
            continue;
        }
        if (type > 1) {
            fpdc_info("Not support this arm error type. (type=%u)", type);
            continue;
        }
        u32 level = (u32)((info >> 22) & 7);
        u32 nt = node_lookup(g_cache_level_node_type_tbl, ARRAY_SIZE(g_cache_level_node_type_tbl), level);
        rec->node_type = nt == FPDC_NO_NODE ? 80 : nt;
        if (fpdc_distribute_notify(rec) == 0)
            delivered = true;
    }
    return delivered ? 0 : -ENODEV;
}

static void ras_log_time(void)
{
    struct timespec64 ts;
    ktime_get_coarse_real_ts64(&ts);
    fpdc_warn("received a ras event. (syscnt=%llu)",
              (unsigned long long)ts.tv_sec * 1000000ULL + (unsigned long long)ts.tv_nsec / 1000ULL);
}

int ras_err_notifier_callback(struct notifier_block *nb, unsigned long severity, void *data)
{
    ras_log_time();
    if (!data || !nb) {
        fpdc_err("Invalid para, data or nb is NULL. (data=%d; nb=%d)", data != NULL, nb != NULL);
        return -EINVAL;
    }
    const auto *gd = (const struct acpi_hest_generic_data *)data;
    struct fpdc_fault_record rec;
    memset(&rec, 0, sizeof(rec));
    const char *outcome = "not found handle";
    for (size_t i = 0; i < ARRAY_SIZE(g_ras_parse_tbl); i++) {
        if (memcmp(gd->section_type, g_ras_parse_tbl[i].guid, 16) != 0)
            continue;
        rec.sec_type = g_ras_parse_tbl[i].guid;
        size_t head = (gd->revision >> 8) < 3 ? ACPI_HEST_GEN_DATA_HEAD_LEN : ACPI_HEST_GEN_DATA_V300_HEAD_LEN;
        int ret = g_ras_parse_tbl[i].parse((const u8 *)data + head, gd->error_data_length, &rec);
        outcome = ret == 0 ? "handle successfully" : "handle failed";
        break;
    }
    if (log_restrain(&g_ras_restrain, RESTRAIN_INTERVAL_S, RESTRAIN_MAX_LINES, __func__))
        fpdc_notice("Receive ras notify, %s. (severity=%lu; section:0x%02x%02x%02x%02x; node_type=0x%x; revision=0x%x)",
                    outcome, severity, gd->section_type[3], gd->section_type[2], gd->section_type[1],
                    gd->section_type[0], rec.node_type, gd->revision);
    return 0;
}

int ras_mem_err_notifier_callback(struct notifier_block *nb, unsigned long severity, void *data)
{
    ras_log_time();
    if (!data || !nb) {
        fpdc_err("Invalid para, data or nb is NULL. (data=%d; nb=%d)", data != NULL, nb != NULL);
        return -EINVAL;
    }
    struct fpdc_fault_record rec;
    memset(&rec, 0, sizeof(rec));
    rec.sec_type = g_ras_parse_tbl[0].guid;
    // The report chain hands a whole platform memory error section.
    int ret = ras_parse_mem((const u8 *)data, MEM_SEC_LEN, &rec);
    if (log_restrain(&g_mem_restrain, RESTRAIN_INTERVAL_S, RESTRAIN_MAX_LINES, __func__))
        fpdc_notice("Receive ras notify, %s. (severity=%lu; node_type=0x%x)",
                    ret == 0 ? "handle successfully" : "handle failed", severity, rec.node_type);
    return 0;
}

static struct notifier_block g_ras_err_notifier_ops = {ras_err_notifier_callback, NULL, 0};
static struct notifier_block g_mem_ras_err_notifier_ops = {ras_mem_err_notifier_callback, NULL, 0};

typedef int (*report_chain_fn)(struct notifier_block *nb);
typedef unsigned long (*kallsyms_fn)(const char *name);

// Finds a symbol of the vendor kernel by name (through the kprobe that
// gives kallsyms_lookup_name); null when absent, logged when error-encoded.
static report_chain_fn fpdc_find_report_chain(const char *name)
{
    struct kprobe kp;
    memset(&kp, 0, sizeof(kp));
    kp.symbol_name = "kallsyms_lookup_name";
    if (register_kprobe(&kp))
        return NULL;
    kallsyms_fn lookup = (kallsyms_fn)kp.addr;
    unregister_kprobe(&kp);
    if (!lookup)
        return NULL;
    unsigned long addr = lookup(name);
    if (!addr)
        return NULL;
    if (IS_ERR_VALUE(addr)) {
        fpdc_err("Get a invalid ptr from kernel");
        return NULL;
    }
    return (report_chain_fn)addr;
}

static void fpdc_report_chain_unregister(void)
{
    report_chain_fn unreg = fpdc_find_report_chain("ghes_unregister_report_chain");
    if (unreg)
        unreg(&g_mem_ras_err_notifier_ops);
}

int fpdc_ras_receiver_init(void)
{
    fpdc_notify_funcs_init();
    report_chain_fn reg = fpdc_find_report_chain("ghes_register_report_chain");
    if (reg)
        reg(&g_mem_ras_err_notifier_ops);
    int err = ghes_register_vendor_record_notifier(&g_ras_err_notifier_ops);
    if (err) {
        fpdc_err("Register ras err notifier fail. (err=%d)", err);
        fpdc_report_chain_unregister();
        return err;
    }
    fpdc_info("Register ras event notifier success.");
    return 0;
}

void fpdc_ras_receiver_exit(void)
{
    fpdc_report_chain_unregister();
    ghes_unregister_vendor_record_notifier(&g_ras_err_notifier_ops);
    fpdc_info("Unregister ras event notifier success.");
}

module_init(fpdc_ras_receiver_init);
module_exit(fpdc_ras_receiver_exit);
MODULE_LICENSE("GPL");
