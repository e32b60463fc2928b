// SerDes macro register access: the die count, the mapped macro and control
// windows, the lane check, and lane registers named by (lane, register id,
// field mask) turned into window offsets, bit fields and 32-bit accesses.
#include <linux/delay.h>
#include <linux/errno.h>
#include <linux/io.h>
#include <linux/module.h>
#include <linux/slab.h>

#include "serdes_internal.h"

// ---------------------------------------------------------------- osal

void osal_printf(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vprintk(fmt, ap);
    va_end(ap);
}
void *osal_malloc(u32 size) { return size ? kmalloc(size, GFP_KERNEL | __GFP_ACCOUNT) : NULL; }
void *osal_malloc_zero(u32 size)
{
    void *p = osal_malloc(size);
    if (p)
        memset(p, 0, size);
    return p;
}
void osal_free(void *p) { kfree(p); }
u32 osal_readl(const void __iomem *addr)
{
    u32 v = readl(addr);
    rmb();
    return v;
}
void osal_writel(u32 value, void __iomem *addr)
{
    wmb();
    writel(value, addr);
}

// ---------------------------------------------------------------- tables

struct chip_macro_info {
    u32 tavlink_model;
    u32 ds_num;
    u32 reserved[2];
};
struct chip_serdes_info {
    const struct chip_macro_info *macro_info;
    u32 macro_num;
};

static const struct chip_macro_info g_chip_macro_info[SERDES_MACRO_NUM] = {
    {1, 4, {0, 0}}, {1, 4, {0, 0}}, {1, 4, {0, 0}}, {1, 4, {0, 0}}, {1, 4, {0, 0}}, {1, 4, {0, 0}}, {1, 4, {0, 0}},
    {1, 4, {0, 0}}, {2, 4, {0, 0}}, {0, 4, {0, 0}}, {0, 4, {0, 0}}, {0, 8, {0, 0}}, {0, 4, {0, 0}}, {0, 4, {0, 0}},
};
static const struct chip_serdes_info g_chip_serdes_info = {g_chip_macro_info, SERDES_MACRO_NUM};

struct serdes_base_addr {
    u64 reg;
    u64 ctrl;
};
static const struct serdes_base_addr base_addr[SERDES_MACRO_NUM] = {
    {0x84200000, 0x812C0000}, {0x84200000, 0x812C0000}, {0x84200000, 0x812C0000}, {0x84200000, 0x812C0000},
    {0x84200000, 0x812C0000}, {0x84200000, 0x812C0000}, {0x84200000, 0x812C0000}, {0x84200000, 0x812C0000},
    {0x84200000, 0x812C0000}, {0x84200000, 0x812C0000}, {0x84240000, 0x812C0000}, {0xA2A00000, 0xA07C0000},
    {0xA2A40000, 0xA07B0000}, {0xA2A80000, 0xA07B0000},
};
#define SERDES_DIE_SHIFT 39
#define SERDES_CTRL_SIZE 0x10000U
#define SERDES_BOOT_CFG_PAGE 0x8000E000ULL
#define SERDES_BOOT_CFG_WORD 0x8CU
#define SERDES_BOOT_CFG_TWO_DIES (1U << 5)

static void __iomem *g_chip_serdes_base_addr[SERDES_CHIP_MAX * SERDES_MACRO_NUM];
static void __iomem *g_chip_subctrl_base_addr[SERDES_CHIP_MAX * SERDES_MACRO_NUM];
// The die count found at start: lanes of dies beyond it have no windows.
static u32 g_serdes_die_num = 1;

// Control-window groups: the first macro of each group and one past its last.
static const u32 g_subctrl_groups[][2] = {{0, 9}, {9, 11}, {11, 12}, {12, 14}};

// ---------------------------------------------------------------- die count

u32 dev_user_cfg_get_boot_cfg(void)
{
    void __iomem *page = ioremap(SERDES_BOOT_CFG_PAGE, 0x1000);
    if (!page) {
        osal_printf("Remap page for boot cfg register failed.\n");
        return 0;
    }
    u32 v = osal_readl((u8 __iomem *)page + SERDES_BOOT_CFG_WORD);
    iounmap(page);
    return v & SERDES_BOOT_CFG_TWO_DIES;
}

static u32 serdes_die_count(void) { return dev_user_cfg_get_boot_cfg() ? 2 : 1; }

// ---------------------------------------------------------------- mapping

void chip_serdes_base_addr_cleanup(void)
{
    for (u32 d = 0; d < SERDES_CHIP_MAX; d++) {
        for (u32 m = 0; m < SERDES_MACRO_NUM; m++) {
            void __iomem **p = &g_chip_serdes_base_addr[d * SERDES_MACRO_NUM + m];
            if (*p)
                iounmap(*p);
            *p = NULL;
        }
        for (size_t g = 0; g < ARRAY_SIZE(g_subctrl_groups); g++) {
            void __iomem *p = g_chip_subctrl_base_addr[d * SERDES_MACRO_NUM + g_subctrl_groups[g][0]];
            if (p)
                iounmap(p);
        }
        for (u32 m = 0; m < SERDES_MACRO_NUM; m++)
            g_chip_subctrl_base_addr[d * SERDES_MACRO_NUM + m] = NULL;
    }
}

int chip_serdes_base_addr_init(u32 unused)
{
    (void)unused;
    u32 dies = serdes_die_count();
    g_serdes_die_num = dies;
    osal_printf("SERDES get chip cfg:%u\n", dies);
    for (u32 d = 0; d < dies; d++) {
        u64 dbase = (u64)d << SERDES_DIE_SHIFT;
        for (u32 m = 0; m < SERDES_MACRO_NUM; m++) {
            if (!base_addr[m].reg)
                continue;
            void __iomem *p = ioremap(base_addr[m].reg + dbase, SERDES_MACRO_REG_SIZE);
            if (!p) {
                osal_printf("chip %d macro %d base reg remap failed\n", d, m);
                chip_serdes_base_addr_cleanup();
                return -ENOMEM;
            }
            g_chip_serdes_base_addr[d * SERDES_MACRO_NUM + m] = p;
        }
        for (size_t g = 0; g < ARRAY_SIZE(g_subctrl_groups); g++) {
            void __iomem *p = ioremap(base_addr[g_subctrl_groups[g][0]].ctrl + dbase, SERDES_CTRL_SIZE);
            if (!p) {
                osal_printf("SERDES subctrl reg remap failed. (die_index=%d)\n", d);
                chip_serdes_base_addr_cleanup();
                return -ENOMEM;
            }
            for (u32 m = g_subctrl_groups[g][0]; m < g_subctrl_groups[g][1]; m++)
                g_chip_subctrl_base_addr[d * SERDES_MACRO_NUM + m] = p;
        }
    }
    return 0;
}

const struct chip_serdes_info *chip_get_serdes_info(u32 chip_id)
{
    (void)chip_id;
    return &g_chip_serdes_info;
}

// ---------------------------------------------------------------- accessors

#define serdes_para_err(cond, code)                                                            \
    do {                                                                                       \
        osal_printf("Serdes para err %s %d: %s\r\n", __func__, __LINE__, cond);                \
        return (code);                                                                         \
    } while (0)

static u32 chip_serdes_check_h32(u8 chip_id, u8 macro_id, u32 reg)
{
    if (macro_id < SERDES_H32_MACRO_START || macro_id > SERDES_H32_MACRO_END)
        serdes_para_err("(macro_id < SERDES_H32_MACRO_START_INDEX) || (macro_id > SERDES_H32_MACRO_END_INDEX)", 1);
    if (reg >= SERDES_MACRO_REG_SIZE)
        serdes_para_err("reg >= SERSES_MACRO_REG_SIZE", 2);
    if (chip_id >= SERDES_CHIP_MAX || !g_chip_serdes_base_addr[chip_id * SERDES_MACRO_NUM + macro_id])
        serdes_para_err("g_chip_serdes_base_addr[chip_id][macro_id] == NULL", 3);
    return 0;
}

u32 chip_serdes_read_h32(u8 chip_id, u8 macro_id, u32 reg, u32 *value)
{
    u32 r = chip_serdes_check_h32(chip_id, macro_id, reg);
    if (r)
        return r;
    *value = osal_readl((u8 __iomem *)g_chip_serdes_base_addr[chip_id * SERDES_MACRO_NUM + macro_id] + reg);
    return 0;
}

u32 chip_serdes_write_h32(u8 chip_id, u8 macro_id, u32 reg, u32 value)
{
    u32 r = chip_serdes_check_h32(chip_id, macro_id, reg);
    if (r)
        return r;
    osal_writel(value, (u8 __iomem *)g_chip_serdes_base_addr[chip_id * SERDES_MACRO_NUM + macro_id] + reg);
    return 0;
}

// The 16-bit macros are not reached by any served command.
static u32 chip_serdes_read_h16(u8 chip_id, u8 macro_id, u32 reg, u32 *value)
{
    (void)chip_id;
    (void)macro_id;
    (void)reg;
    (void)value;
    return 1;
}
static u32 chip_serdes_write_h16(u8 chip_id, u8 macro_id, u32 reg, u32 value)
{
    (void)chip_id;
    (void)macro_id;
    (void)reg;
    (void)value;
    return 1;
}

struct serdes_reg_info {
    u32 (*write)(u8 chip_id, u8 macro_id, u32 reg, u32 value);
    u32 (*read)(u8 chip_id, u8 macro_id, u32 reg, u32 *value);
    const void *fields;
};
static const struct serdes_reg_info g_chip_serdes_reg_info[TAVLINK_SERDES_MODEL_END] = {
    {chip_serdes_write_h32, chip_serdes_read_h32, NULL},
    {chip_serdes_write_h16, chip_serdes_read_h16, NULL},
};
static const struct serdes_reg_info *g_tavlink_serdes_reg;

static void register_tavlink_serdesreg(const struct serdes_reg_info *tbl) { g_tavlink_serdes_reg = tbl; }

u32 chip_serdes_software_init(u32 unused)
{
    (void)unused;
    if (chip_serdes_base_addr_init(0))
        return 1;
    register_tavlink_serdesreg(g_chip_serdes_reg_info);
    return 0;
}

void chip_serdes_software_cleanup(void) { chip_serdes_base_addr_cleanup(); }

// ---------------------------------------------------------------- lane check

u32 tavlink_api_check_para(struct serdes_ds *ds)
{
    const struct chip_serdes_info *info = chip_get_serdes_info(ds->chip_id);
    if (!info)
        serdes_para_err("serdes_info == NULL", 1);
    // A die the board does not carry has no windows: refused like a chip
    // id out of range.
    if (ds->chip_id >= SERDES_CHIP_MAX || ds->chip_id >= g_serdes_die_num)
        serdes_para_err("chip_id >= MAX_SUPPORT_CHIP_NUM", 2);
    if (ds->macro_id >= info->macro_num)
        serdes_para_err("macro_id >= serdes_info->macro_num", 3);
    if (ds->ds_id >= info->macro_info[ds->macro_id].ds_num)
        serdes_para_err("ds_id >= serdes_info->macro_info[macro_id].ds_num", 4);
    if (info->macro_info[ds->macro_id].tavlink_model >= TAVLINK_SERDES_MODEL_END)
        serdes_para_err("serdes_info->macro_info[macro_id].tavlink_model >= TAVLINK_SERDES_MODEL_END", 5);
    ds->serdes_info = info;
    return 0;
}

// ---------------------------------------------------------------- fields

struct tavlink_ctx {
    const struct serdes_ds *ds;
    const struct serdes_reg_info *reg;
};

static u32 tavlink_reg_offset(const struct tavlink_ctx *c, u32 id)
{
    if (id & 0x80000000U)
        return (id & 0xFFFFF) - ((id >> 20) & 0x7FF) * c->ds->ds_id;
    return (id & 0xFFFFF) + (id >> 20) * c->ds->ds_id;
}

static u32 tavlink_read_reg_by_addr(const struct tavlink_ctx *c, u32 off, u32 *v)
{
    u32 r = c->reg->read(c->ds->chip_id, c->ds->macro_id, off, v);
    return r ? (r << 4) + 1 : 0;
}

static u32 tavlink_write_reg_by_addr(const struct tavlink_ctx *c, u32 off, u32 v)
{
    u32 r = c->reg->write(c->ds->chip_id, c->ds->macro_id, off, v);
    return r ? (r << 4) + 1 : 0;
}

static void tavlink_get_filed_pos_and_width(u32 mask, u32 *pos, u32 *width)
{
    *pos = mask ? (u32)__builtin_ctz(mask) : 0;
    u32 w = 0;
    while (*pos + w < 32 && (mask >> (*pos + w)) & 1)
        w++;
    *width = w;
}

static u32 width_mask(u32 width) { return width >= 32 ? 0xFFFFFFFFU : (width ? 0xFFFFFFFFU >> (32 - width) : 0); }

static u32 tavlink_read_reg(const struct tavlink_ctx *c, u32 id, u32 mask, u32 *value)
{
    u32 pos, width, reg = 0;
    tavlink_get_filed_pos_and_width(mask, &pos, &width);
    u32 r = tavlink_read_reg_by_addr(c, tavlink_reg_offset(c, id), &reg);
    if (r)
        return (r << 4) + 2;
    *value = (reg >> pos) & width_mask(width);
    return 0;
}

static u32 tavlink_write_reg(const struct tavlink_ctx *c, u32 id, u32 mask, u32 value)
{
    u32 pos, width;
    tavlink_get_filed_pos_and_width(mask, &pos, &width);
    u32 off = tavlink_reg_offset(c, id);
    u32 r;
    if (width == 32) {
        r = tavlink_write_reg_by_addr(c, off, value);
    } else {
        u32 old = 0, m = width_mask(width);
        r = tavlink_read_reg_by_addr(c, off, &old);
        r |= tavlink_write_reg_by_addr(c, off, (old & ~(m << pos)) | ((value & m) << pos));
    }
    return r ? (r << 4) + 2 : 0;
}

static u32 tavlink_read_reg_with_sign(const struct tavlink_ctx *c, u32 id, u32 mask, s32 *value)
{
    u32 pos, width, raw = 0;
    tavlink_get_filed_pos_and_width(mask, &pos, &width);
    u32 r = tavlink_read_reg(c, id, mask, &raw);
    if (r)
        return (r << 4) + 1;
    if (width && (raw >> (width - 1)) & 1)
        *value = (s32)((s64)(1ULL << (width - 1)) - (s64)raw);
    else
        *value = (s32)raw;
    return 0;
}

static s32 tavlink_comple_get_filed_signed(u32 value, u32 mask)
{
    u32 pos, width;
    tavlink_get_filed_pos_and_width(mask, &pos, &width);
    if (width && width < 32 && (value >> (width - 1)) & 1)
        return (s32)((s64)value - (s64)(1ULL << width));
    return (s32)value;
}

u32 tavlink_signed2complement(s32 value, u32 width)
{
    return value < 0 ? (u32)((s64)value + (s64)(1ULL << width)) : (u32)value;
}

// ---------------------------------------------------------------- lanes

static struct tavlink_ctx lane_ctx(const struct serdes_ds *ds) { return {ds, g_tavlink_serdes_reg}; }

u32 qmsds_read_reg(struct serdes_ds *ds, u32 reg_id, u32 mask, u32 *value)
{
    struct tavlink_ctx c = lane_ctx(ds);
    return tavlink_read_reg(&c, reg_id, mask, value);
}
u32 qmsds_write_reg(struct serdes_ds *ds, u32 reg_id, u32 mask, u32 value)
{
    struct tavlink_ctx c = lane_ctx(ds);
    return tavlink_write_reg(&c, reg_id, mask, value);
}
u32 qmsds_read_reg_with_sign(struct serdes_ds *ds, u32 reg_id, u32 mask, s32 *value)
{
    struct tavlink_ctx c = lane_ctx(ds);
    return tavlink_read_reg_with_sign(&c, reg_id, mask, value);
}
s32 qmsds_comple_get_filed_signed(struct serdes_ds *ds, u32 value, u32 mask)
{
    (void)ds;
    return tavlink_comple_get_filed_signed(value, mask);
}

u32 qmsds_wait_reg_value(struct serdes_ds *ds, u32 reg_id, u32 mask, u32 expect, u32 tries, u32 delay_us)
{
    u32 v = 0;
    for (u32 i = 0; i < tries; i++) {
        if (qmsds_read_reg(ds, reg_id, mask, &v))
            break;
        if (v == expect)
            return 0;
        usleep_range(delay_us, delay_us);
    }
    osal_printf("\nchip%u macro_id%u cs/ds%u wait 0x%x turn to 0x%x fail,real value 0x%x! ", ds->chip_id, ds->macro_id,
                ds->ds_id, reg_id, expect, v);
    return 1;
}

#ifdef AMBRISK_TEST_ENTRIES
EXPORT_SYMBOL(tavlink_api_check_para);
EXPORT_SYMBOL(qmsds_read_reg);
EXPORT_SYMBOL(qmsds_write_reg);
EXPORT_SYMBOL(qmsds_read_reg_with_sign);
EXPORT_SYMBOL(qmsds_comple_get_filed_signed);
EXPORT_SYMBOL(qmsds_wait_reg_value);
#endif
