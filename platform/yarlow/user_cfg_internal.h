#pragma once
// Internals of the user configuration module: the flash block layout, the
// working records of one item operation and the block machinery under the
// fixed and dynamic items.
#include <linux/kernel.h>
#include <linux/sched.h>

#include "ka_memory_mng.h"
#include "yarlow.h"

#define UC_TAG "user_cfg_drv"
#define UC_LOG(lvl, fmt, ...)                                                                              \
    printk(lvl "[torvel] [%s] [%s %d] <%s:%d:%d> " fmt "\n", UC_TAG, __func__, __LINE__, current->comm, \
           current->tgid, current->pid, ##__VA_ARGS__)
#define uc_err(fmt, ...) UC_LOG(KERN_ERR, "[ERROR] " fmt, ##__VA_ARGS__)
#define uc_warn(fmt, ...) UC_LOG(KERN_WARNING, "[WARN] " fmt, ##__VA_ARGS__)
#define uc_notice(fmt, ...) UC_LOG(KERN_NOTICE, fmt, ##__VA_ARGS__)
#define uc_info(fmt, ...) UC_LOG(KERN_INFO, fmt, ##__VA_ARGS__)

#define UC_MEM_TAG 0x60001U
#define UC_BLOCK_SIZE 65536U
#define UC_BLOCK_NUM 64U
#define UC_FLASH_BLOCK_BASE 0xA4U
#define UC_MAIN_HEAD_BLK 0U
#define UC_BK_HEAD_BLK 32U
#define UC_CONTENT_FIRST 2U
#define UC_CONTENT_LAST 31U
#define UC_CONTENT_BLOCKS 30U
#define UC_MIRROR_DELTA 32U

#define UC_FIXED_AREA 4U
#define UC_HEAD_LEN_OFF 8192U
#define UC_HEADS_OFF 8196U
#define UC_HEAD_SIZE 52U
#define UC_MAX_HEADS 1099U
#define UC_USAGE_OFF 65372U
#define UC_USAGE_ENTRIES 32U
#define UC_CHECK_OFF 65500U
#define UC_VALID_OFF 65532U
#define UC_VALID_FLAG 0x8A7B6C5DU
#define UC_SHA256_LEN 32U
#define UC_MAX_END 65535U
#define UC_MAX_DEV 4U

#define UC_WR_MAIN 1U
#define UC_WR_BACKUP 2U
#define UC_WR_BOTH 3U

#define UC_MODE_NONE 0U
#define UC_MODE_MAIN 1U
#define UC_MODE_BACKUP 2U
#define UC_MODE_BOTH 3U

struct user_cfg_item_head {
    char name[USER_CFG_NAME_LEN];
    u32 blk;
    u32 offset;
    u32 item_bytes;
    u32 authority_flg;
    u32 valid_flg;
};

struct user_cfg_blk_usage {
    u8 blk_idx;
    u8 in_use;
    u16 used;
};

struct user_cfg_op_ctx {
    u32 dev_id;
    u8 *head_blk;
    u8 *content_blk;
    u32 content_blk_num;
    u8 *item_buf;
    u32 item_bytes;
    u32 head_blk_use;
    u32 head_mode;
    int head_idx;
    struct user_cfg_item_head *head;
    u32 wr_main_head;
    u32 wr_bk_head;
    u32 wr_main_content;
    u32 wr_bk_content;
};

struct user_cfg_sync_ctx {
    u32 dev_id;
    u32 blk;
    u8 *main_blk;
    u8 *bk_blk;
    u8 *head_blk;
    u32 main_dirty;
    u32 bk_dirty;
};

static inline u32 *uc_head_len(u8 *head_blk) { return (u32 *)(head_blk + UC_HEAD_LEN_OFF); }
static inline struct user_cfg_item_head *uc_heads(u8 *head_blk)
{
    return (struct user_cfg_item_head *)(head_blk + UC_HEADS_OFF);
}
static inline struct user_cfg_blk_usage *uc_usage(u8 *head_blk)
{
    return (struct user_cfg_blk_usage *)(head_blk + UC_USAGE_OFF);
}

void *uc_alloc(size_t size);  // zero-filled, accounted
void uc_free(const void *p);

// Per-device lock.
void devdrv_config_mutex_lock(u32 dev_id);
void devdrv_config_mutex_unlock(u32 dev_id);

// Flash blocks.
int devdrv_config_read_block(u32 dev_id, u32 blk, u8 *buf);
int devdrv_config_check_blk_validity(u32 dev_id, u32 blk, u8 *buf, u32 *valid);
int devdrv_config_get_valid_block(u32 dev_id, u8 *head_blk, u32 *mode, u32 *blk);
int devdrv_config_write_one_block(u32 dev_id, u32 blk, const u8 *data);
int devdrv_config_write_blk_ops(u32 dev_id, u32 blk, const u8 *data, u32 mode);
int devdrv_calculate_block_sha256(const u8 *data, u32 len, u8 *digest);
int devdrv_config_set_check_code(u8 *head_blk);
int devdrv_config_cmp_sha256_data(const u8 *data, u32 len, const u8 *digest);
int devdrv_config_init_block(u8 *buf);
int devdrv_config_init_block_dynamic(u32 dev_id, u8 *buf, u32 write);
int devyarlow_head_check(const struct user_cfg_item_head *head);
int devdrv_config_get_item_blk_info(u8 *head_blk, struct user_cfg_item_head *head);
int devdrv_config_get_item_content(u32 dev_id, struct user_cfg_op_ctx *ctx);
int devdrv_config_update_item_content(u32 dev_id, struct user_cfg_op_ctx *ctx);
int devdrv_config_write_flash_head_content(struct user_cfg_op_ctx *ctx);
int devdrv_config_sync_main_backup(u32 dev_id, u8 *head_blk, u32 one_block, u32 blk);
int devdrv_config_rebuild_item_content(u32 dev_id, u8 *head_blk);

// Fixed items.
int devdrv_config_update(u32 dev_id, int index, const u8 *data, u32 size, int set_flag);
u32 devdrv_config_fixed_len(int index);
u32 devdrv_config_fixed_authority(int index);

// Dynamic items.
int devdrv_config_get_item_dynamic(struct user_cfg_para *para, struct user_cfg_op_ctx *ctx);
int devdrv_config_set_item_dynamic(struct user_cfg_para *para, struct user_cfg_op_ctx *ctx);
int devdrv_clear_user_config_dynamic(struct user_cfg_para *para);
int devdrv_kernel_get_config_dynamic(struct user_cfg_para *para, u8 *buf, u32 size, u32 *out_len);
int devdrv_kernel_set_config_dynamic(struct user_cfg_para *para, const u8 *data, u32 size);
int devdrv_config_ctx_alloc(struct user_cfg_op_ctx *ctx, u32 dev_id);
void devdrv_config_ctx_free(struct user_cfg_op_ctx *ctx);

// Whitelist, signature setting, device count.
void devdrv_config_pss_cfg_init(u32 sign);
void devdrv_config_pss_cfg_uninit(void);
int devdrv_config_get_dev_num(u32 *dev_num);
