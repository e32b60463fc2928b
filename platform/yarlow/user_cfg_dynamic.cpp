// Dynamic configuration items: named items of 1 to 32768 bytes with a head
// in the head block and a content record (data and digest) in a content
// block, each kept in a main and a backup copy.
#include <linux/errno.h>
#include <linux/string.h>

#include "user_cfg_internal.h"

int devdrv_config_ctx_alloc(struct user_cfg_op_ctx *ctx, u32 dev_id)
{
    memset(ctx, 0, sizeof(*ctx));
    ctx->dev_id = dev_id;
    ctx->head_idx = -1;
    ctx->head_blk = (u8 *)uc_alloc(UC_BLOCK_SIZE);
    if (ctx->head_blk == NULL) {
        uc_err("Ka_vmalloc head block failed. (device_id=%u)", dev_id);
        return -ENOMEM;
    }
    ctx->content_blk = (u8 *)uc_alloc(UC_BLOCK_SIZE);
    if (ctx->content_blk == NULL) {
        uc_err("Ka_vmalloc content block failed. (device_id=%u)", dev_id);
        return -ENOMEM;
    }
    ctx->item_buf = (u8 *)uc_alloc(USER_CFG_ITEM_MAX_BYTES);
    if (ctx->item_buf == NULL) {
        uc_err("Ka_vmalloc content buf failed. (device_id=%u)", dev_id);
        return -ENOMEM;
    }
    return 0;
}

void devdrv_config_ctx_free(struct user_cfg_op_ctx *ctx)
{
    uc_free(ctx->head_blk);
    uc_free(ctx->content_blk);
    uc_free(ctx->item_buf);
    ctx->head_blk = NULL;
    ctx->content_blk = NULL;
    ctx->item_buf = NULL;
}

static int devdrv_get_usr_cfg_name_info(struct user_cfg_op_ctx *ctx, const char *name)
{
    u32 *len = uc_head_len(ctx->head_blk);
    struct user_cfg_item_head *heads = uc_heads(ctx->head_blk);
    u32 num;
    u32 i;

    *len -= *len % UC_HEAD_SIZE;
    num = *len / UC_HEAD_SIZE;
    if (num > UC_MAX_HEADS) {
        uc_err("The head num error. (head_num=%u)", num);
        return -ENOSPC;
    }
    ctx->head_idx = -1;
    ctx->head = NULL;
    for (i = 0; i < num; i++) {
        if (strncmp(heads[i].name, name, USER_CFG_NAME_LEN) != 0)
            continue;
        if (heads[i].valid_flg != 1) {
            uc_err("Find match item name but flag is invalid. (head_idx=%d, blk_idx=%d, flag=%u)", (int)i,
                   (int)heads[i].blk, heads[i].valid_flg);
            return 0;
        }
        uc_notice("Find match item name. head_idx=%d, blk=%d, offset=%d, size=%d", (int)i, (int)heads[i].blk,
                  (int)heads[i].offset, (int)heads[i].item_bytes);
        ctx->head_idx = (int)i;
        ctx->head = &heads[i];
        ctx->content_blk_num = heads[i].blk;
        return 0;
    }
    return 0;
}

static int devdrv_config_get_item_from_head(u32 dev_id, struct user_cfg_op_ctx *ctx, const char *name)
{
    int ret = devdrv_get_usr_cfg_name_info(ctx, name);

    if (ret != 0) {
        uc_err("The devdrv_get_usr_cfg_name_info failed. (device_id=%u; ret=%d)", dev_id, ret);
        return ret;
    }
    if (ctx->head_idx < 0) {
        uc_notice("Can not find fix item name %.*s from item head.", (int)USER_CFG_NAME_LEN, name);
        return -ENOENT;
    }
    // The copy of the content that goes with the head copy in use first; a
    // record that does not verify there is read from its twin.
    ctx->content_blk_num = ctx->head->blk + (ctx->head_blk_use == UC_BK_HEAD_BLK ? UC_MIRROR_DELTA : 0);
    ret = devdrv_config_get_item_content(dev_id, ctx);
    if (ret == -ENXIO) {
        uc_err("The devdrv_config_get_item_content get content blk %d fail.", (int)ctx->content_blk_num);
        uc_err("The devdrv_config_get_item_content get %s fail,try %s",
               ctx->content_blk_num < UC_MIRROR_DELTA ? "main" : "backup",
               ctx->content_blk_num < UC_MIRROR_DELTA ? "backup" : "main");
        ctx->content_blk_num = ctx->content_blk_num < UC_MIRROR_DELTA ? ctx->content_blk_num + UC_MIRROR_DELTA
                                                                       : ctx->content_blk_num - UC_MIRROR_DELTA;
        ret = devdrv_config_get_item_content(dev_id, ctx);
        if (ret != 0)
            uc_err("The devdrv_config_get_item_content get backup fail. (device_id=%u; ret=%d)", dev_id, ret);
        return ret;
    }
    if (ret != 0)
        uc_err("The devdrv_config_get_item_content failed. (device_id=%u; ret=%d)", dev_id, ret);
    return ret;
}

int devdrv_config_get_item_dynamic(struct user_cfg_para *para, struct user_cfg_op_ctx *ctx)
{
    char name[USER_CFG_NAME_LEN];
    u32 blk = 0;
    int ret;

    memcpy(name, para->name, USER_CFG_NAME_LEN);
    ret = devdrv_config_get_valid_block(ctx->dev_id, ctx->head_blk, &ctx->head_mode, &blk);
    if (ret != 0) {
        uc_err("The devdrv_config_get_valid_block failed. (ret=%d)", ret);
        return ret;
    }
    if (ctx->head_mode == UC_MODE_NONE) {
        uc_warn("The block is invalid.");
        return -ENOENT;
    }
    ctx->head_blk_use = blk;
    ret = devdrv_config_get_item_from_head(ctx->dev_id, ctx, name);
    if (ret != 0 && ctx->head_blk_use == UC_MAIN_HEAD_BLK && ctx->head_mode == UC_MODE_BOTH) {
        uc_info("Get item from backup head.");
        ret = devdrv_config_read_block(ctx->dev_id, UC_BK_HEAD_BLK, ctx->head_blk);
        if (ret != 0) {
            uc_err("The devdrv_config_read_block failed. (device_id=%u; ret=%d)", ctx->dev_id, ret);
            return ret;
        }
        ctx->head_blk_use = UC_BK_HEAD_BLK;
        ret = devdrv_config_get_item_from_head(ctx->dev_id, ctx, name);
        if (ret == -ENOENT)
            uc_warn("Item is not in the item head. (ret=%d)", ret);
        else if (ret != 0)
            uc_err("The devdrv_config_get_item_from_head failed. (ret=%d)", ret);
    }
    if (ret != 0)
        return ret;
    if (para->buf_size < ctx->item_bytes) {
        ret = -ENXIO;
        uc_err("The content size is not equal to the buf size. (content_size=%#x; buf_size=%#x]; ret=%d)",
               ctx->item_bytes, para->buf_size, ret);
    }
    return ret;
}

// Puts the record of the working record's head into the content buffer,
// after bringing the block's main and backup copies into agreement, so that
// the block written to both copies carries no damaged record of another item
// over that item's good copy.
static int devdrv_config_place_record(struct user_cfg_op_ctx *ctx)
{
    int ret = devdrv_config_sync_main_backup(ctx->dev_id, ctx->head_blk, 1, ctx->head->blk);
    if (ret != 0) {
        uc_err("The devdrv_config_sync_main_backup failed. (ret=%d)", ret);
        return ret;
    }
    return devdrv_config_update_item_content(ctx->dev_id, ctx);
}

static int devdrv_config_set_new_head(struct user_cfg_op_ctx *ctx, struct user_cfg_item_head **slot)
{
    u32 *len = uc_head_len(ctx->head_blk);
    struct user_cfg_item_head *heads = uc_heads(ctx->head_blk);
    u32 num = *len / UC_HEAD_SIZE;
    u32 i;

    if (*len > 57123U) {
        uc_err("Item head too long. (head_length=%u)", *len);
        return -ENOSPC;
    }
    for (i = 0; i < num; i++) {
        if (heads[i].valid_flg != 1) {
            *slot = &heads[i];
            ctx->head_idx = (int)i;
            return 0;
        }
    }
    *slot = &heads[num];
    ctx->head_idx = (int)num;
    *len += UC_HEAD_SIZE;
    return 0;
}

static int devdrv_config_add_item(struct user_cfg_para *para, struct user_cfg_op_ctx *ctx)
{
    struct user_cfg_item_head tmp;
    struct user_cfg_item_head *slot = NULL;
    bool rebuilt = false;
    int ret;

    uc_notice("Add new item.");
    memset(&tmp, 0, sizeof(tmp));
    tmp.item_bytes = ctx->item_bytes;
    ret = devdrv_config_get_item_blk_info(ctx->head_blk, &tmp);
    if (ret == -ENOSPC) {
        uc_notice("block space is not enough, rebuild content and try again");
        ret = devdrv_config_rebuild_item_content(ctx->dev_id, ctx->head_blk);
        if (ret != 0) {
            uc_err("The devdrv_config_rebuild_item_content failed. (ret=%d)", ret);
            goto fail;
        }
        rebuilt = true;
        ret = devdrv_config_get_item_blk_info(ctx->head_blk, &tmp);
        if (ret != 0) {
            uc_err("The devdrv_uc_get_item_blk_info failed. (ret=%d)", ret);
            goto fail;
        }
    } else if (ret != 0) {
        goto fail;
    }
    if (!rebuilt) {
        ret = devdrv_config_sync_main_backup(ctx->dev_id, ctx->head_blk, 1, tmp.blk);
        if (ret != 0)
            goto fail;
    }
    ret = devdrv_config_set_new_head(ctx, &slot);
    if (ret != 0)
        goto fail;
    slot->item_bytes = ctx->item_bytes;
    memcpy(slot->name, para->name, USER_CFG_NAME_LEN);
    slot->blk = tmp.blk;
    slot->offset = tmp.offset;
    slot->valid_flg = 1;
    ret = devdrv_config_set_check_code(ctx->head_blk);
    if (ret != 0) {
        uc_err("The devdrv_config_set_check_code failed. (ret=%d)", ret);
        goto fail;
    }
    ctx->head = slot;
    ret = devdrv_config_update_item_content(ctx->dev_id, ctx);
    if (ret != 0) {
        uc_err("The devdrv_config_update_item_content failed. (ret=%d)", ret);
        uc_err("devdrv_uc_add_item fail. (ret=%d)", ret);
        return ret;
    }
    ctx->wr_main_head = ctx->wr_bk_head = ctx->wr_main_content = ctx->wr_bk_content = 1;
    return 0;
fail:
    uc_err("The devdrv_config_add_item_head failed. (ret=%d)", ret);
    uc_err("devdrv_uc_add_item fail. (ret=%d)", ret);
    return ret;
}

// Same size: rewrite only when the stored record differs or is damaged.
static int devdrv_config_check_item_content(struct user_cfg_op_ctx *ctx, bool *rewrite)
{
    const struct user_cfg_item_head *h = ctx->head;
    u8 digest[UC_SHA256_LEN];
    u32 blk;
    int ret = devyarlow_head_check(h);

    *rewrite = true;
    if (ret != 0) {
        uc_err("The devyarlow_head_check failed. (device_id=%u; ret=%d)", ctx->dev_id, ret);
        return ret;
    }
    blk = h->blk + (ctx->head_blk_use == UC_BK_HEAD_BLK ? UC_MIRROR_DELTA : 0);
    ret = devdrv_config_read_block(ctx->dev_id, blk, ctx->content_blk);
    if (ret != 0) {
        uc_err("The devdrv_config_read_block failed. (device_id=%u; ret=%d)", ctx->dev_id, ret);
        return ret;
    }
    if (memcmp(ctx->content_blk + h->offset, ctx->item_buf, h->item_bytes) != 0) {
        uc_info("Item content is not the same. (device_id=%u; ret=%d)", ctx->dev_id, 0);
        return 0;
    }
    ret = devdrv_calculate_block_sha256(ctx->content_blk + h->offset, h->item_bytes, digest);
    if (ret != 0) {
        uc_err("The devdrv_calculate_block_sha256 failed. (device_id=%u; ret=%d)", ctx->dev_id, ret);
        return ret;
    }
    if (memcmp(digest, ctx->content_blk + h->offset + h->item_bytes, UC_SHA256_LEN) != 0) {
        uc_info("The sha256 value is incorrect. (device_id=%u; ret=%d)", ctx->dev_id, -EDOM);
        return 0;
    }
    *rewrite = false;
    return 0;
}

static int devdrv_config_update_item_head(struct user_cfg_op_ctx *ctx)
{
    struct user_cfg_item_head *h = ctx->head;
    struct user_cfg_item_head tmp;
    int ret;

    if (ctx->item_bytes <= h->item_bytes) {
        uc_info("Sync content block.");
        h->item_bytes = ctx->item_bytes;
        // The shorter record stays where it is; its head is valid again once
        // the record is written.
        h->valid_flg = 0;
        ret = devdrv_config_sync_main_backup(ctx->dev_id, ctx->head_blk, 1, h->blk);
        if (ret != 0) {
            uc_err("The devdrv_config_sync_main_backup failed. (ret=%d)", ret);
            goto fail;
        }
    } else {
        // Growing: the old record stays valid (and survives a rebuild) until
        // the new place is found.
        tmp = *h;
        tmp.item_bytes = ctx->item_bytes;
        ret = devdrv_config_get_item_blk_info(ctx->head_blk, &tmp);
        if (ret == -ENOSPC) {
            uc_notice("block space is not enough, rebuild content and try again");
            ret = devdrv_config_rebuild_item_content(ctx->dev_id, ctx->head_blk);
            if (ret != 0) {
                uc_err("The devdrv_config_rebuild_item_content failed. (ret=%d)", ret);
                goto fail;
            }
            ret = devdrv_config_get_item_blk_info(ctx->head_blk, &tmp);
            if (ret != 0) {
                uc_err("The devdrv_uc_get_item_blk_info failed. (ret=%d)", ret);
                goto fail;
            }
        } else if (ret != 0) {
            goto fail;
        } else {
            ret = devdrv_config_sync_main_backup(ctx->dev_id, ctx->head_blk, 1, tmp.blk);
            if (ret != 0)
                goto fail;
        }
        h->item_bytes = tmp.item_bytes;
        h->blk = tmp.blk;
        h->offset = tmp.offset;
    }
    h->valid_flg = 1;
    ret = devdrv_config_set_check_code(ctx->head_blk);
    if (ret != 0) {
        uc_err("The devdrv_config_set_check_code failed. (ret=%d)", ret);
        goto fail;
    }
    ctx->wr_main_head = ctx->wr_bk_head = ctx->wr_main_content = ctx->wr_bk_content = 1;
    return 0;
fail:
    uc_err("The devdrv_uc_update_item_head failed. (ret=%d)", ret);
    return ret;
}

static int devdrv_config_update_item_dynamic(struct user_cfg_op_ctx *ctx)
{
    bool rewrite = true;
    int ret;

    uc_notice("Updated existing item.");
    uc_info("devdrv_config_update_item_dynamic START. new_size=%d, old_size=%d", (int)ctx->item_bytes,
            (int)ctx->head->item_bytes);
    if (ctx->item_bytes == ctx->head->item_bytes) {
        ctx->wr_main_head = 0;
        ctx->wr_bk_head = 0;
        ctx->wr_main_content = 1;
        ctx->wr_bk_content = 1;
        ret = devdrv_config_check_item_content(ctx, &rewrite);
        if (ret != 0) {
            uc_err("The devdrv_uc_check_item_content failed. (ret=%d)", ret);
            goto fail;
        }
        if (!rewrite) {
            ctx->wr_main_content = 0;
            ctx->wr_bk_content = 0;
            return 0;
        }
        ret = devdrv_config_place_record(ctx);
    } else {
        ret = devdrv_config_update_item_head(ctx);
        if (ret != 0)
            goto fail;
        ret = devdrv_config_update_item_content(ctx->dev_id, ctx);
    }
    if (ret != 0)
        uc_err("The devdrv_uc_update_item_content failed. (ret=%d)", ret);
fail:
    if (ret != 0)
        uc_err("The devdrv_config_update_item_dynamic failed. (ret=%d)", ret);
    return ret;
}

int devdrv_config_set_item_dynamic(struct user_cfg_para *para, struct user_cfg_op_ctx *ctx)
{
    char name[USER_CFG_NAME_LEN];
    u32 blk = 0;
    int ret;

    memcpy(name, para->name, USER_CFG_NAME_LEN);
    ret = devdrv_config_get_valid_block(ctx->dev_id, ctx->head_blk, &ctx->head_mode, &blk);
    if (ret != 0) {
        uc_err("The devdrv_config_get_valid_block failed. (ret=%d)", ret);
        return ret;
    }
    ctx->head_blk_use = blk;
    if (ctx->head_mode == UC_MODE_NONE) {
        uc_notice("Invalid block, init it. (device_id=%u)", ctx->dev_id);
        ctx->head_blk_use = UC_MAIN_HEAD_BLK;
        ret = devdrv_config_init_block_dynamic(ctx->dev_id, ctx->head_blk, 0);
        if (ret != 0) {
            uc_err("The devdrv_config_init_block_dynamic failed. (ret=%d)", ret);
            return ret;
        }
    }
    ret = devdrv_get_usr_cfg_name_info(ctx, name);
    if (ret != 0) {
        uc_err("The devdrv_get_usr_cfg_name_info failed. (ret=%d)", ret);
        return ret;
    }
    if (ctx->head_idx < 0)
        ret = devdrv_config_add_item(para, ctx);
    else
        ret = devdrv_config_update_item_dynamic(ctx);
    if (ret != 0)
        return ret;
    ret = devdrv_config_write_flash_head_content(ctx);
    if (ret != 0)
        uc_err("The devdrv_config_write_flash_head_content failed. (ret=%d)", ret);
    return ret;
}

static int devdrv_config_clear_item_head(struct user_cfg_op_ctx *ctx)
{
    u32 *len = uc_head_len(ctx->head_blk);
    struct user_cfg_item_head *heads = uc_heads(ctx->head_blk);
    u32 num = *len / UC_HEAD_SIZE;
    int ret;

    if (num == 0 || num - 1 > UC_MAX_HEADS - 1) {
        uc_err("The head num error. (head_num=%u)", num);
        ret = -ENOSPC;
        goto fail;
    }
    if (num > 1 && (u32)ctx->head_idx != num - 1)
        memcpy(&heads[ctx->head_idx], &heads[num - 1], sizeof(heads[0]));
    *len -= UC_HEAD_SIZE;
    ret = devdrv_config_set_check_code(ctx->head_blk);
    if (ret == 0)
        return 0;
    uc_err("The devdrv_config_set_check_code failed. (ret=%d)", ret);
fail:
    uc_err("The devdrv_config_clear_item_head failed. (ret=%d)", ret);
    return ret;
}

// Overwrites the record of a cleared item in one copy of its content
// block with 0xFF bytes, digest included, so it no longer verifies. Only the
// record's bytes change: the other records of that copy stay as they are.
static int devdrv_config_scrub_one_copy(struct user_cfg_op_ctx *ctx, const struct user_cfg_item_head *gone, u32 blk)
{
    int ret = devdrv_config_read_block(ctx->dev_id, blk, ctx->content_blk);

    if (ret != 0) {
        uc_err("The devdrv_config_read_block failed. (device_id=%u; ret=%d)", ctx->dev_id, ret);
        return ret;
    }
    memset(ctx->content_blk + gone->offset, 0xFF, gone->item_bytes + UC_SHA256_LEN);
    return devdrv_config_write_blk_ops(ctx->dev_id, blk, ctx->content_blk,
                                       blk < UC_MIRROR_DELTA ? UC_WR_MAIN : UC_WR_BACKUP);
}

// Clears an item. Writing the heads without it (main, then backup) is the
// commit point; its record is scrubbed only afterwards, with bytes that do
// not verify. A cut at any write leaves the item readable as it was or gone,
// never a valid record nobody wrote.
static int devdrv_config_clear_item_content(struct user_cfg_op_ctx *ctx)
{
    struct user_cfg_item_head gone = *ctx->head;
    int ret = devyarlow_head_check(&gone);

    if (ret != 0 || gone.item_bytes < 1) {
        uc_err("Item size out of range. (item_size=%u)", gone.item_bytes);
        ret = -EINVAL;
        goto fail;
    }
    ret = devdrv_config_clear_item_head(ctx);
    if (ret != 0)
        goto fail;
    ret = devdrv_config_write_blk_ops(ctx->dev_id, UC_MAIN_HEAD_BLK, ctx->head_blk, UC_WR_MAIN);
    if (ret == 0)
        ret = devdrv_config_write_blk_ops(ctx->dev_id, UC_BK_HEAD_BLK, ctx->head_blk, UC_WR_BACKUP);
    if (ret != 0) {
        uc_err("The devdrv_config_write_blk_ops failed. (ret=%d)", ret);
        goto fail;
    }
    ret = devdrv_config_scrub_one_copy(ctx, &gone, gone.blk);
    if (ret == 0)
        ret = devdrv_config_scrub_one_copy(ctx, &gone, gone.blk + UC_MIRROR_DELTA);
    if (ret == 0)
        return 0;
    uc_err("The devdrv_config_scrub_one_copy failed. (ret=%d)", ret);
fail:
    uc_err("The devdrv_config_clear_item_content failed. (ret=%d)", ret);
    return ret;
}

int devdrv_clear_user_config_dynamic(struct user_cfg_para *para)
{
    struct user_cfg_op_ctx ctx;
    char name[USER_CFG_NAME_LEN];
    u32 blk = 0;
    int ret;

    memset(&ctx, 0, sizeof(ctx));
    ctx.dev_id = para->dev_id;
    ctx.head_idx = -1;
    memcpy(name, para->name, USER_CFG_NAME_LEN);
    ctx.head_blk = (u8 *)uc_alloc(UC_BLOCK_SIZE);
    if (ctx.head_blk == NULL) {
        uc_err("Ka_vmalloc head block failed.");
        return -ENOMEM;
    }
    ret = devdrv_config_get_valid_block(ctx.dev_id, ctx.head_blk, &ctx.head_mode, &blk);
    if (ret != 0) {
        uc_err("The devdrv_config_get_valid_block failed. (ret=%d)", ret);
        goto out;
    }
    // An absent store holds no item: nothing to clear and nothing written.
    if (ctx.head_mode == UC_MODE_NONE) {
        uc_err("Usr cfg name not found.");
        ret = -ENOENT;
        goto out;
    }
    ctx.head_blk_use = blk;
    ret = devdrv_get_usr_cfg_name_info(&ctx, name);
    if (ret != 0) {
        uc_err("The devdrv_get_usr_cfg_name_info failed. (ret=%d)", ret);
        goto out;
    }
    if (ctx.head_idx < 0) {
        uc_err("Usr cfg name not found.");
        ret = -ENOENT;
        goto out;
    }
    ctx.content_blk = (u8 *)uc_alloc(UC_BLOCK_SIZE);
    if (ctx.content_blk == NULL) {
        uc_err("Ka_vmalloc content block failed.");
        ret = -ENOMEM;
        goto out;
    }
    ret = devdrv_config_clear_item_content(&ctx);
    if (ret == 0)
        uc_notice("Clear dynamic cfg item success. (device_id=%u)", ctx.dev_id);
out:
    devdrv_config_ctx_free(&ctx);
    return ret;
}

int devdrv_kernel_get_config_dynamic(struct user_cfg_para *para, u8 *buf, u32 size, u32 *out_len)
{
    struct user_cfg_op_ctx ctx;
    int ret = devdrv_config_ctx_alloc(&ctx, para->dev_id);

    if (ret != 0)
        goto out;
    ret = devdrv_config_get_item_dynamic(para, &ctx);
    if (ret == -ENOENT) {
        uc_warn("The getting item is not set before. (device_id=%u; ret=%d)", para->dev_id, ret);
        goto out;
    }
    if (ret != 0) {
        uc_err("The devdrv_config_get_item_dynamic failed. (device_id=%u; ret=%d)", para->dev_id, ret);
        goto out;
    }
    if (ctx.item_bytes > size) {
        uc_err("The memcpy_s failed. (device_id=%u; ret=%d)", para->dev_id, -EINVAL);
        ret = -EINVAL;
        goto out;
    }
    memcpy(buf, ctx.item_buf, ctx.item_bytes);
    *out_len = ctx.item_bytes;
out:
    devdrv_config_ctx_free(&ctx);
    return ret;
}

int devdrv_kernel_set_config_dynamic(struct user_cfg_para *para, const u8 *data, u32 size)
{
    struct user_cfg_op_ctx ctx;
    int ret = devdrv_config_ctx_alloc(&ctx, para->dev_id);

    if (ret != 0)
        goto out;
    if (size > USER_CFG_ITEM_MAX_BYTES) {
        uc_err("The memcpy_s failed. (device_id=%u; ret=%d)", para->dev_id, -EINVAL);
        ret = -EINVAL;
        goto out;
    }
    memcpy(ctx.item_buf, data, size);
    ctx.item_bytes = size;
    ret = devdrv_config_set_item_dynamic(para, &ctx);
    if (ret != 0)
        uc_err("devdrv_config_set_item_dynamic failed. (device_id=%d; ret=%u)", (int)para->dev_id, (u32)ret);
    else
        uc_notice("Set dynamic cfg item success. (device_id=%u)", para->dev_id);
out:
    devdrv_config_ctx_free(&ctx);
    return ret;
}
