// Scaler coefficients: one buffer of kernel-only media memory holding every
// polyphase set packed in the scaler's register format at fixed offsets,
// and the lookup of the sets (and their addresses) for given scale ratios.
#include <linux/module.h>
#include <linux/string.h>

#include "scale_coef_tables.h"
#include "sys_internal.h"

#define SCALE_LEVELS 19
#define SCALE_ONE 0x100000u

enum { SCL_HL = 0, SCL_HC = 1, SCL_VL = 2, SCL_VC = 3 };

static void *g_scale_coef_addr;
static u32 g_scale_info[4][SCALE_LEVELS];

// Set offsets by level, per family.
static const u32 g_hl_off[SCALE_LEVELS] = {0x3800, 0x3700, 0x3600, 0x3400, 0x3300, 0x3200, 0x2E00,
                                           0x2D00, 0x2C00, 0x2B00, 0x2B00, 0x2A00, 0x2900, 0x2800,
                                           0x2700, 0x2600, 0x2500, 0x2200, 0x2100};
static const u32 g_vl_off[SCALE_LEVELS] = {0x6500, 0x6400, 0x6300, 0x6200, 0x6100, 0x6000, 0x5C00,
                                           0x5B00, 0x5A00, 0x5800, 0x5800, 0x5700, 0x5600, 0x5500,
                                           0x5400, 0x5300, 0x5200, 0x4F00, 0x4E00};
static const u32 g_hc_off[SCALE_LEVELS] = {0x4D00, 0x4D00, 0x4D00, 0x4C00, 0x4B00, 0x4A00, 0x4900,
                                           0x4600, 0x4400, 0x4300, 0x4300, 0x4200, 0x4100, 0x4000,
                                           0x3F00, 0x3E00, 0x3D00, 0x3A00, 0x3900};
static const u32 g_vc_off[SCALE_LEVELS] = {0x7A00, 0x7A00, 0x7A00, 0x7900, 0x7800, 0x7700, 0x7600,
                                           0x7300, 0x7100, 0x7000, 0x7000, 0x6F00, 0x6E00, 0x6D00,
                                           0x6C00, 0x6B00, 0x6A00, 0x6700, 0x6600};

static u32 pack_tap(s16 t) { return t < 0 ? (u32)t & 0x3FFu : (u32)t; }

static void pack_set(u8 *buf, const struct sys_coef_set *set)
{
    u32 *w = (u32 *)(buf + set->offset);
    const s16 *c = set->coef;
    for (u32 p = 0; p < 17; p++, c += set->taps) {
        if (set->taps == 8) {
            *w++ = pack_tap(c[0]) | pack_tap(c[1]) << 10 | pack_tap(c[2]) << 20;
            *w++ = pack_tap(c[3]) | pack_tap(c[4]) << 10 | pack_tap(c[5]) << 20;
            *w++ = pack_tap(c[6]) | pack_tap(c[7]) << 10;
        } else if (set->taps == 6) {
            *w++ = pack_tap(c[0]) | pack_tap(c[1]) << 16;
            *w++ = pack_tap(c[2]) | pack_tap(c[3]) << 16;
            *w++ = pack_tap(c[4]) | pack_tap(c[5]) << 16;
        } else {
            *w++ = pack_tap(c[0]) | pack_tap(c[1]) << 16;
            *w++ = pack_tap(c[2]) | pack_tap(c[3]) << 16;
        }
    }
}

static void reset_levels(void)
{
    for (u32 f = 0; f < 4; f++)
        for (u32 r = 0; r < SCALE_LEVELS; r++)
            g_scale_info[f][r] = r;
}

int sys_drv_scale_coef_init(void)
{
    reset_levels();
    if (g_scale_coef_addr)
        return 0;
    void *kva = NULL;
    if (media_kernel_mem_malloc(SYS_SCALE_COEF_SIZE, SYS_SCALE_COEF_MEM_FLAG, &kva) != 0 || !kva) {
        SYS_LOG(3, "malloc buffer for SYS sclcoeffset fail!");
        return -1;
    }
    memset(kva, 0, SYS_SCALE_COEF_SIZE);
    for (const struct sys_coef_set &s : g_sys_coef_sets)
        pack_set((u8 *)kva, &s);
    g_scale_coef_addr = kva;
    return 0;
}

void sys_drv_scale_coef_exit(void)
{
    if (!g_scale_coef_addr)
        return;
    media_kernel_mem_free(g_scale_coef_addr);
    g_scale_coef_addr = NULL;
}

void sys_get_scale_coef_kva(void **kva, u64 *size)
{
    if (kva)
        *kva = g_scale_coef_addr;
    if (size)
        *size = SYS_SCALE_COEF_SIZE;
}

// Scale range 0..18 of a ratio (20 fractional bits), by thresholds in 64ths.
static u32 scale_range(u32 x)
{
    static const u32 th[] = {60, 57, 55, 53, 51, 48, 45, 42, 38, 35, 33, 29, 24, 19, 15, 10, 8};
    if (x > SCALE_ONE)
        return 18;
    for (u32 i = 0; i < sizeof(th) / sizeof(th[0]); i++) {
        if (x >= th[i] * (SCALE_ONE / 64))
            return 17 - i;
    }
    return 0;
}

static u32 deflicker_range(u32 x)
{
    if (x > SCALE_ONE)
        return 18;
    if (x == SCALE_ONE)
        return 17;
    if (x >= 0xC0000)
        return 12;
    if (x >= 0x80000)
        return 7;
    if (x >= 349525)
        return 5;
    if (x >= 0x40000)
        return 3;
    return 0;
}

#define DEFLICKER_LEVEL_MSG \
    "wrong level : %d!when the mode is deflicker, the level is only in {COEFF_LEVEL_0, COEFF_LEVEL_3, COEFF_LEVEL_5, " \
    "COEFF_LEVEL_7, COEFF_LEVEL_12, COEFF_LEVEL_17, COEFF_LEVEL_18}, and the corresponding range is in { (0, 1/4), " \
    "[1/4, 1/3), [1/3, 1/2), [1/2, 3/4), [3/4, 1), [1, 1], (1, max) }"

// The set of a family at a range; 0 for none (the message logged).
static u64 family_set(u8 *k, u32 family, u32 range)
{
    if (!k) {
        SYS_LOG(3, "scl_coeff_set is null!");
        return 0;
    }
    u32 level = g_scale_info[family][range];
    if (level >= SCALE_LEVELS) {
        if (family == SCL_HL)
            SYS_LOG(3, "hor lum scale coe level %d error!", (int)level);
        else if (family == SCL_VL)
            SYS_LOG(3, "lum scale coe level %d error!", (int)level);
        else
            SYS_LOG(3, "wrong level : %d!", (int)level);
        return 0;
    }
    const u32 *off = family == SCL_HL ? g_hl_off : family == SCL_VL ? g_vl_off : family == SCL_HC ? g_hc_off : g_vc_off;
    return (u64)(unsigned long)(k + off[level]);
}

static u64 deflicker_set(u8 *k, bool luma, u32 range)
{
    if (!k) {
        SYS_LOG(3, "scl_coeff_set is null");
        return 0;
    }
    u32 level = g_scale_info[luma ? SCL_VL : SCL_VC][range];
    u32 off;
    switch (level) {
    case 0:
        off = luma ? 0x1500 : 0x1A00;
        break;
    case 3:
        off = luma ? 0x1300 : 0x1A00;
        break;
    case 5:
        off = luma ? 0x1200 : 0x1900;
        break;
    case 7:
        off = luma ? 0x1100 : 0x1600;
        break;
    case 12:
        off = luma ? 0x1000 : 0x1600;
        break;
    case 17:
        off = luma ? 0xF00 : 0x1700;
        break;
    case 18:
        off = luma ? 0xE00 : 0x1600;
        break;
    default:
        SYS_LOG(3, DEFLICKER_LEVEL_MSG, (int)level);
        return 0;
    }
    return (u64)(unsigned long)(k + off);
}

int sys_get_scale_coef(void *unused, const struct sys_scale_mode *mode, const struct sys_scale_ratio *ratio,
                       struct sys_scale_addr *addr)
{
    (void)unused;
    if (!mode || !ratio || !addr) {
        SYS_LOG(3, "null ptr!");
        return -1;
    }
    u8 *k = (u8 *)g_scale_coef_addr;
    bool deflicker = mode->deflicker != 0;
    u64 yh, yv;
    switch (mode->coef_mode) {
    case 0:
        yh = family_set(k, SCL_HL, scale_range(ratio->hor_luma));
        yv = deflicker ? deflicker_set(k, true, deflicker_range(ratio->ver_luma))
                       : family_set(k, SCL_VL, scale_range(ratio->ver_luma));
        break;
    case 2:
    case 3:
    case 4:
        yh = k ? (u64)(unsigned long)(k + 0x200 + 0x100 * (mode->coef_mode - 2)) : 0;
        yv = k ? (u64)(unsigned long)(k + 0x1400) : 0;
        break;
    case 5:
        yh = k ? (u64)(unsigned long)(k + 0x1F00) : 0;
        yv = k ? (u64)(unsigned long)(k + 0x2000) : 0;
        break;
    default:
        yh = family_set(k, SCL_HL, scale_range(ratio->hor_luma));
        yv = family_set(k, SCL_VL, scale_range(ratio->ver_luma));
        break;
    }
    if (!k && (mode->coef_mode >= 2 && mode->coef_mode <= 5))
        SYS_LOG(3, "scl_coeff_set is null!");
    u64 ch = family_set(k, SCL_HC, scale_range(ratio->hor_chroma));
    u64 cv = mode->deflicker ? deflicker_set(k, false, deflicker_range(ratio->ver_chroma))
                             : family_set(k, SCL_VC, scale_range(ratio->ver_chroma));
    u64 base = addr->dev[0];
    u64 kv[4] = {yh, yv, ch, cv};
    static const char *const names[4] = {"yh", "yv", "ch", "cv"};
    for (u32 i = 0; i < 4; i++) {
        addr->kva[i] = kv[i];
        addr->dev[i] = kv[i] ? kv[i] - (u64)(unsigned long)k + base : 0;
        SYS_LOG(7, "sclcfg->%s_coef_vir_addr: 0x%pK, phy_addr:0x%pK!", names[i], (void *)(unsigned long)kv[i],
                (void *)(unsigned long)addr->dev[i]);
    }
    return 0;
}

// ---------------------------------------------------------------- level editing
u32 sys_drv_check_coeff_info(const struct sys_coeff_info *info)
{
    if (!info) {
        SYS_LOG(3, "coeff_info is null!");
        return SYS_ERR_NULL_PTR;
    }
    if (info->hor_range >= SCALE_LEVELS) {
        SYS_LOG(3, "not supported horizontal scale range: %d!", (int)info->hor_range);
        return SYS_ERR_ILLEGAL_PARAM;
    }
    if (info->ver_range >= SCALE_LEVELS) {
        SYS_LOG(3, "not supported vertical scale range: %d!", (int)info->ver_range);
        return SYS_ERR_ILLEGAL_PARAM;
    }
    if (info->hor_luma_level >= SCALE_LEVELS || info->hor_chroma_level >= SCALE_LEVELS ||
        info->ver_luma_level >= SCALE_LEVELS || info->ver_chroma_level >= SCALE_LEVELS)
        return SYS_ERR_ILLEGAL_PARAM;
    return 0;
}

u32 sys_drv_set_coeff_info(const struct sys_coeff_info *info)
{
    u32 ret = sys_drv_check_coeff_info(info);
    if (ret)
        return ret;
    g_scale_info[SCL_HL][info->hor_range] = info->hor_luma_level;
    g_scale_info[SCL_HC][info->hor_range] = info->hor_chroma_level;
    g_scale_info[SCL_VL][info->ver_range] = info->ver_luma_level;
    g_scale_info[SCL_VC][info->ver_range] = info->ver_chroma_level;
    return 0;
}

u32 sys_drv_get_coeff_info(struct sys_coeff_info *info)
{
    if (!info) {
        SYS_LOG(3, "coeff_info is null!");
        return SYS_ERR_NULL_PTR;
    }
    if (info->hor_range >= SCALE_LEVELS || info->ver_range >= SCALE_LEVELS)
        return SYS_ERR_ILLEGAL_PARAM;
    info->hor_luma_level = g_scale_info[SCL_HL][info->hor_range];
    info->hor_chroma_level = g_scale_info[SCL_HC][info->hor_range];
    info->ver_luma_level = g_scale_info[SCL_VL][info->ver_range];
    info->ver_chroma_level = g_scale_info[SCL_VC][info->ver_range];
    return 0;
}

const char *sys_drv_coeff_level_name(u32 level)
{
    static const char *const names[SCALE_LEVELS] = {
        "LEVEL_0",  "LEVEL_1",  "LEVEL_2",  "LEVEL_3",  "LEVEL_4",  "LEVEL_5",  "LEVEL_6",
        "LEVEL_7",  "LEVEL_8",  "LEVEL_9",  "LEVEL_10", "LEVEL_11", "LEVEL_12", "LEVEL_13",
        "LEVEL_14", "LEVEL_15", "LEVEL_16", "LEVEL_17", "LEVEL_18"};
    return level < SCALE_LEVELS ? names[level] : "---";
}
