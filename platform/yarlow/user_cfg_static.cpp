// Fixed configuration items: six named items at fixed places of the head
// block's fixed-item area, with defaults while unset.
#include <linux/atomic.h>
#include <linux/errno.h>
#include <linux/io.h>
#include <linux/module.h>
#include <linux/string.h>

#include "user_cfg_internal.h"

#define UC_BOARD_BASE 0x80000000ULL
#define UC_BOARD_SIZE 0x10000U
#define UC_BOARD_ID_REG 0xF07CU
#define UC_BOARD_ANY 0xFFFFFFFFU
#define UC_DTS_CPU_SYMBOL "torvel_ctl_get_dts_cpu_cfg_to_user_cfg"

typedef int (*uc_check_fn)(u32 dev_id, const u8 *data, u32 size);
typedef int (*uc_default_fn)(u8 *buf, u32 *size, int index);

struct user_cfg_item_def {
    const char *name;
    u32 board_id;
    u32 offset;
    u32 len;
    u32 authority;
    const char *default_text;
    uc_check_fn check;
};

static int ddr_ecc_enable_check_para(u32 dev_id, const u8 *data, u32 size);
static int ssh_status_check_para(u32 dev_id, const u8 *data, u32 size);
static int devdrv_config_get_default_dts_cpu_config(u8 *buf, u32 *size, int index);

static const struct user_cfg_item_def user_cfg_version_1[USER_CFG_FIXED_ITEMS] = {
    {"cpu_num_cfg", UC_BOARD_ANY, 0, 17, 1, "0x010007", NULL},
    {"p2p_mem_cfg", UC_BOARD_ANY, 17, 5, 1, "0x0400", NULL},
    {"ddr_ecc_enable", UC_BOARD_ANY, 22, 2, 1, "0x01", ddr_ecc_enable_check_para},
    {"ccpu_usr_cert_hash", UC_BOARD_ANY, 24, 1025, 1, "0x00", NULL},
    {"usershadow", UC_BOARD_ANY, 1049, 2049, 0, "0x00", NULL},
    {"ssh_status", UC_BOARD_ANY, 3098, 2, 1, "0x00", ssh_status_check_para},
};

static const struct {
    const char *name;
    uc_default_fn fn;
} g_user_config_item_default_func_list[USER_CFG_FIXED_ITEMS] = {
    {"cpu_num_cfg", devdrv_config_get_default_dts_cpu_config},
};

// Filled once by whichever lookup comes first; every filler stores the same value.
static atomic_t g_devdrv_boardid = ATOMIC_INIT(-1);

u32 devdrv_config_fixed_len(int index) { return user_cfg_version_1[index].len; }
u32 devdrv_config_fixed_authority(int index) { return user_cfg_version_1[index].authority; }

static int uc_onoff_check(u32 dev_id, const u8 *data, u32 size)
{
    if (dev_id > 1 || data == NULL || size != 1 || data[0] > 1)
        return -1;
    return 0;
}
static int ddr_ecc_enable_check_para(u32 dev_id, const u8 *data, u32 size) { return uc_onoff_check(dev_id, data, size); }
static int ssh_status_check_para(u32 dev_id, const u8 *data, u32 size) { return uc_onoff_check(dev_id, data, size); }

static void devdrv_config_read_board_id(void)
{
    void __iomem *base;

    if ((u32)atomic_read(&g_devdrv_boardid) != 0xFFFFFFFFU)
        return;
    base = ioremap(UC_BOARD_BASE, UC_BOARD_SIZE);
    if (base == NULL) {
        uc_err("The ioremap function return NULL.");
        return;
    }
    atomic_set(&g_devdrv_boardid, (int)(readl((u8 __iomem *)base + UC_BOARD_ID_REG) & 0xFFFFU));
    iounmap(base);
}

int devdrv_get_config_index_by_name(const char *name)
{
    u32 board;
    int i;

    devdrv_config_read_board_id();
    board = (u32)atomic_read(&g_devdrv_boardid);
    if (board & 0x80000000U) {
        uc_err("Unable to get board id.");
        return -ENODEV;
    }
    if (name == NULL)
        return USER_CFG_DYNAMIC_INDEX;
    for (i = 0; i < USER_CFG_FIXED_ITEMS; i++) {
        const struct user_cfg_item_def *d = &user_cfg_version_1[i];
        if (strncmp(name, d->name, USER_CFG_NAME_LEN) == 0 && (d->board_id == board || d->board_id == UC_BOARD_ANY))
            return i;
    }
    return USER_CFG_DYNAMIC_INDEX;
}
EXPORT_SYMBOL(devdrv_get_config_index_by_name);

static int devdrv_config_get_default_dts_cpu_config(u8 *buf, u32 *size, int index)
{
    typedef int (*dts_fn)(u32 *, u32 *, u32 *);
    u32 need = user_cfg_version_1[index].len - 1;
    u32 ctrl = 0;
    u32 data = 0;
    u32 ai = 0;
    dts_fn fn = (dts_fn)__symbol_get(UC_DTS_CPU_SYMBOL);
    int ret;

    if (fn == NULL) {
        uc_err("The kallsyms_lookup_name return NULL.");
        return -EINVAL;
    }
    ret = fn(&ctrl, &data, &ai);
    __symbol_put(UC_DTS_CPU_SYMBOL);
    if (ret != 0) {
        uc_err("The get_dts_cpu_config_handle function fail. (ret=%d)", ret);
        return ret;
    }
    if (*size < need) {
        uc_err("Input buf size is too small. (buff_size=%u; least=%d)", *size, (int)need);
        return -EINVAL;
    }
    *size = need;
    if (need < 3) {
        uc_err("Config index is out of range. (ai_cpu_num_index=%d; least=%d)", 2, (int)need);
        return -EINVAL;
    }
    memset(buf, 0, need);
    buf[0] = (u8)ctrl;
    buf[1] = (u8)data;
    buf[2] = (u8)ai;
    return 0;
}

static int uc_hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Decodes "0x..." into out (at most cap bytes); the number of bytes.
static int devdrv_config_str2hex(const char *text, u8 *out, u32 cap)
{
    size_t len = strlen(text);
    u32 n;
    u32 i;

    if (len < 4 || len > USER_CFG_ITEM_MAX_BYTES) {
        uc_err("The default data len is out of range. (len=%d)", (int)len);
        return -EINVAL;
    }
    if (len % 2 != 0) {
        uc_err("Default data must own a even number length. (len=%d)", (int)len);
        return -EINVAL;
    }
    if (text[0] != '0' || (text[1] != 'x' && text[1] != 'X')) {
        uc_err("Default data is not start with \"0x\" or \"0X\". (str[0]=%c; str[1]=%c)", text[0], text[1]);
        return -EINVAL;
    }
    n = (u32)(len - 2) / 2;
    if (n > cap) {
        uc_err("Default data has len hex, but output buf_size is only size. (len=%d; size=%u)", (int)n, cap);
        return -EINVAL;
    }
    for (i = 0; i < n; i++) {
        int hi = uc_hex_digit(text[2 + 2 * i]);
        int lo = uc_hex_digit(text[3 + 2 * i]);
        if (hi < 0 || lo < 0) {
            uc_err("The scanf_s failed. (ret=%d)", 0);
            return -EINVAL;
        }
        out[i] = (u8)(hi << 4 | lo);
    }
    return (int)n;
}

static int devdrv_config_get_default(int index, u8 *buf, u32 *size)
{
    const struct user_cfg_item_def *d = &user_cfg_version_1[index];
    u32 need = d->len - 1;
    u8 *scratch;
    int ret;
    int i;

    for (i = 0; i < USER_CFG_FIXED_ITEMS; i++) {
        if (g_user_config_item_default_func_list[i].fn != NULL &&
            strcmp(g_user_config_item_default_func_list[i].name, d->name) == 0) {
            ret = g_user_config_item_default_func_list[i].fn(buf, size, index);
            if (ret != 0)
                uc_err("Failed in execute get_para_post_process_func. (item_name=%s; ret=%d)", d->name, ret);
            return ret;
        }
    }
    scratch = (u8 *)uc_alloc(USER_CFG_ITEM_MAX_BYTES);
    if (scratch == NULL) {
        uc_err("Alloc memory for buffer failed.");
        return -ENOMEM;
    }
    memset(scratch, 0xFF, USER_CFG_ITEM_MAX_BYTES);
    if (*size < need) {
        uc_err("The input length is too small. (buff_size=%u; least=%d)", *size, (int)need);
        ret = -EINVAL;
        goto out;
    }
    *size = need;
    ret = devdrv_config_str2hex(d->default_text, scratch, need);
    if (ret < 0) {
        uc_err("The devdrv_config_str2hex failed. (ret=%d)", ret);
        uc_err("The devdrv_config_get_default_extract failed. (ret=%d)", ret);
        goto out;
    }
    memset(scratch + ret, 0, need - (u32)ret);
    memcpy(buf, scratch, need);
    ret = 0;
out:
    uc_free(scratch);
    return ret;
}

int devdrv_get_user_config_core(u32 dev_id, u32 index, u8 *buf, u32 *size)
{
    u8 *head_blk;
    u32 mode = 0;
    u32 blk = 0;
    u32 need;
    u8 *item;
    int ret;

    if (buf == NULL || size == NULL) {
        uc_err("Input buf handle is NULL. (device_id=%u)", dev_id);
        return -EINVAL;
    }
    head_blk = (u8 *)uc_alloc(UC_BLOCK_SIZE);
    if (head_blk == NULL) {
        uc_err("The ka_vmalloc function return NULL. (device_id=%u)", dev_id);
        return -ENOMEM;
    }
    ret = devdrv_config_get_valid_block(dev_id, head_blk, &mode, &blk);
    if (ret != 0) {
        uc_err("The devdrv_config_get_valid_block failed. (device_id=%u; ret=%d)", dev_id, ret);
        goto out;
    }
    if (mode == UC_MODE_NONE) {
        uc_warn("No valid flash block is found, user config may be not existent, get default config.");
        if (index >= USER_CFG_FIXED_ITEMS) {
            uc_err("Invalid cfg_index. (cfg_index=%d)", (int)index);
            ret = -EINVAL;
        } else {
            ret = devdrv_config_get_default((int)index, buf, size);
        }
        goto out;
    }
    if (index >= USER_CFG_FIXED_ITEMS) {
        uc_err("The input cfg_index is incorrect. (cfg_index=%d)", (int)index);
        ret = -EINVAL;
        goto fail;
    }
    need = user_cfg_version_1[index].len - 1;
    if (*size < need) {
        uc_err("Input buf size is too small. (buff_size=%u; least=%d)", *size, (int)need);
        ret = -EINVAL;
        goto fail;
    }
    item = head_blk + UC_FIXED_AREA + user_cfg_version_1[index].offset;
    if (item[0] == 1) {
        *size = need;
        memcpy(buf, item + 1, need);
    } else {
        ret = devdrv_config_get_default((int)index, buf, size);
    }
fail:
    if (ret != 0)
        uc_err("The devdrv_config_get_item failed. (device_id=%u; ret=%d)", dev_id, ret);
out:
    uc_free(head_blk);
    return ret;
}
EXPORT_SYMBOL(devdrv_get_user_config_core);

int devdrv_config_update(u32 dev_id, int index, const u8 *data, u32 size, int set_flag)
{
    u8 *head_blk = (u8 *)uc_alloc(UC_BLOCK_SIZE);
    u32 mode = 0;
    u32 blk = 0;
    u8 *item;
    int ret;

    if (head_blk == NULL) {
        uc_err("The ka_vmalloc function return NULL. (device_id=%u)", dev_id);
        return -ENOMEM;
    }
    ret = devdrv_config_get_valid_block(dev_id, head_blk, &mode, &blk);
    if (ret != 0) {
        uc_err("The devdrv_config_get_valid_block failed. (device_id=%u; ret=%d)", dev_id, ret);
        goto out;
    }
    if (mode == UC_MODE_NONE) {
        uc_warn("Init new block data. (device_id=%u)", dev_id);
        ret = devdrv_config_init_block(head_blk);
        if (ret != 0) {
            uc_err("The devdrv_config_init_block failed. (device_id=%u; ret=%d)", dev_id, ret);
            goto out;
        }
    }
    if (index < 0 || index >= USER_CFG_FIXED_ITEMS) {
        uc_err("The input cfg_index is incorrect. (cfg_index=%d)", index);
        ret = -EINVAL;
        goto fail;
    }
    if (size != user_cfg_version_1[index].len - 1) {
        uc_err("Input buf size is invalid. (buf_size=%u; must_be=%d)", size, (int)(user_cfg_version_1[index].len - 1));
        ret = -EINVAL;
        goto fail;
    }
    // Items with a value rule accept only values it allows.
    if (set_flag == 1 && user_cfg_version_1[index].check != NULL &&
        user_cfg_version_1[index].check(dev_id, data, size) != 0) {
        uc_err("The config value is invalid. (cfg_index=%d; value=%u)", index, (u32)data[0]);
        ret = -EINVAL;
        goto fail;
    }
    item = head_blk + UC_FIXED_AREA + user_cfg_version_1[index].offset;
    memcpy(item + 1, data, size);
    item[0] = set_flag == 1 ? 1 : 0;
    ret = devdrv_config_set_check_code(head_blk);
    if (ret != 0) {
        uc_err("The devdrv_config_set_check_code failed. (ret=%d)", ret);
        goto fail;
    }
    ret = devdrv_config_write_blk_ops(dev_id, UC_MAIN_HEAD_BLK, head_blk, UC_WR_BOTH);
    if (ret != 0) {
        uc_err("The devdrv_config_write_blk_ops failed. (ret=%d)", ret);
        goto fail;
    }
    uc_notice("Config update success. (device_id=%u; config_index=%d)", dev_id, index);
    goto out;
fail:
    uc_err("The devdrv_config_set_item failed. (ret=%d)", ret);
    uc_err("The devdrv_config_update_item failed. (device_id=%u; ret=%d)", dev_id, ret);
out:
    uc_free(head_blk);
    return ret;
}

void devdrv_config_reset_board_id(void) { atomic_set(&g_devdrv_boardid, -1); }
