// User configuration flash blocks: reading and judging head blocks, verified
// block writes to the main and backup copies, content records with their
// digests, the main/backup synchronisation and the compaction of content
// blocks.
#include <crypto/hash.h>
#include <linux/errno.h>
#include <linux/mutex.h>
#include <linux/string.h>
#include <linux/vmalloc.h>

#include "fendrell.h"
#include "user_cfg_internal.h"

static DEFINE_MUTEX(devdrv_flash_config_mutex_dev0);
static DEFINE_MUTEX(devdrv_flash_config_mutex_dev1);
static DEFINE_MUTEX(devdrv_flash_config_mutex_dev2);
static DEFINE_MUTEX(devdrv_flash_config_mutex_dev3);

static struct mutex *uc_dev_mutex(u32 dev_id)
{
    static struct mutex *const locks[UC_MAX_DEV] = {
        &devdrv_flash_config_mutex_dev0, &devdrv_flash_config_mutex_dev1,
        &devdrv_flash_config_mutex_dev2, &devdrv_flash_config_mutex_dev3,
    };
    return dev_id < UC_MAX_DEV ? locks[dev_id] : NULL;
}

void devdrv_config_mutex_lock(u32 dev_id)
{
    struct mutex *m = uc_dev_mutex(dev_id);
    if (m == NULL) {
        uc_err("Device id error. (dev_id=%u)", dev_id);
        return;
    }
    mutex_lock(m);
}

void devdrv_config_mutex_unlock(u32 dev_id)
{
    struct mutex *m = uc_dev_mutex(dev_id);
    if (m == NULL) {
        uc_err("Device id error. (device_id=%u)", dev_id);
        return;
    }
    mutex_unlock(m);
}

void *uc_alloc(size_t size) { return ka_vzalloc(size, UC_MEM_TAG); }
void uc_free(const void *p)
{
    if (p != NULL)
        ka_vfree(p, UC_MEM_TAG);
}

static u32 uc_flash_offset(u32 blk) { return (blk + UC_FLASH_BLOCK_BASE) << 16; }

int devdrv_calculate_block_sha256(const u8 *data, u32 len, u8 *digest)
{
    struct crypto_shash *tfm;
    int ret;

    memset(digest, 0, UC_SHA256_LEN);
    tfm = crypto_alloc_shash("sha256", 0, 0);
    if (IS_ERR_OR_NULL(tfm)) {
        uc_err("The crypto_alloc_shash function failed.");
        return -ENODATA;
    }
    {
        SHASH_DESC_ON_STACK(desc, tfm);
        desc->tfm = tfm;
        ret = crypto_shash_init(desc);
        if (ret != 0) {
            uc_err("The crypto_shash_init function failed. (ret=%d)", ret);
            goto out;
        }
        ret = crypto_shash_update(desc, data, len);
        if (ret != 0) {
            uc_err("The crypto_shash_update function failed. (ret=%d)", ret);
            goto out;
        }
        ret = crypto_shash_final(desc, digest);
        if (ret != 0)
            uc_err("The crypto_shash_final function failed. (ret=%d)", ret);
    }
out:
    crypto_free_shash(tfm);
    return ret;
}

int devdrv_config_set_check_code(u8 *head_blk)
{
    return devdrv_calculate_block_sha256(head_blk, UC_CHECK_OFF, head_blk + UC_CHECK_OFF);
}

int devdrv_config_cmp_sha256_data(const u8 *data, u32 len, const u8 *digest)
{
    u8 calc[UC_SHA256_LEN];
    int ret = devdrv_calculate_block_sha256(data, len, calc);
    if (ret != 0)
        return -ENODATA;
    if (memcmp(calc, digest, UC_SHA256_LEN) != 0) {
        ret = -EDOM;
        uc_info("The sha256 data is not equal. (ret=%d)", ret);
        return ret;
    }
    return 0;
}

int devyarlow_head_check(const struct user_cfg_item_head *head)
{
    if (head == NULL) {
        uc_err("The input parameter is NULL.");
        return -EINVAL;
    }
    if (head->blk > UC_CONTENT_LAST) {
        uc_err("The block offset is error. (blk_offset=%u)", head->blk);
        return -EINVAL;
    }
    if (head->item_bytes > USER_CFG_ITEM_MAX_BYTES) {
        uc_err("The item content length is error. (item_bytes=%u)", head->item_bytes);
        return -EINVAL;
    }
    if (head->offset > UC_MAX_END) {
        uc_err("The item offset is error. (item_offset=%u)", head->offset);
        return -EINVAL;
    }
    if (head->offset + head->item_bytes + UC_SHA256_LEN > UC_MAX_END) {
        uc_err("The total offset is error. (offset=%u)", head->offset + head->item_bytes + UC_SHA256_LEN);
        return -EINVAL;
    }
    if (head->authority_flg > 2) {
        uc_err("The authority value is error. (authority_flg=%u)", head->authority_flg);
        return -EACCES;
    }
    if (head->valid_flg != 1) {
        uc_err("The valid flag is error. (valid_flg=%u)", head->valid_flg);
        return -EINVAL;
    }
    return 0;
}

int devdrv_config_read_block(u32 dev_id, u32 blk, u8 *buf)
{
    int ret;

    if (blk >= UC_BLOCK_NUM) {
        uc_err("The block of device id is out of range. (device_id=%u; block=%u)", dev_id, blk);
        return -EINVAL;
    }
    ret = sec_flash_read(dev_id, uc_flash_offset(blk), buf, UC_BLOCK_SIZE);
    if (ret != 0) {
        uc_err("The sec_flash_read failed. (device_id=%u; ret=%d)", dev_id, ret);
        return -ENODEV;
    }
    return 0;
}

int devdrv_config_check_blk_validity(u32 dev_id, u32 blk, u8 *buf, u32 *valid)
{
    u8 calc[UC_SHA256_LEN];
    u32 flag;
    int ret;

    *valid = 0;
    ret = devdrv_config_read_block(dev_id, blk, buf);
    if (ret != 0) {
        uc_err("The devdrv_config_read_block failed. (device_id=%u; blk_id=%u; ret=%d)", dev_id, blk, ret);
        return ret;
    }
    memcpy(&flag, buf + UC_VALID_OFF, sizeof(flag));
    if (flag != UC_VALID_FLAG) {
        uc_warn("The valid_flag is invalid. (valid_flag=%u; must_be=%u)", flag, UC_VALID_FLAG);
        return 0;
    }
    ret = devdrv_calculate_block_sha256(buf, UC_CHECK_OFF, calc);
    if (ret != 0) {
        uc_err("The devdrv_config_calculate_check_code failed. (ret=%d)", ret);
        uc_err("The devdrv_config_check_valid failed. (device_id=%u; blk_id=%u; ret=%d)", dev_id, blk, ret);
        return ret;
    }
    if (memcmp(calc, buf + UC_CHECK_OFF, UC_SHA256_LEN) != 0) {
        uc_info("The sha256 is not equal to calculation in flash. (ret=%d)", -EDOM);
        return 0;
    }
    *valid = 1;
    return 0;
}

int devdrv_config_get_valid_block(u32 dev_id, u8 *head_blk, u32 *mode, u32 *blk)
{
    u32 main_valid = 0;
    u32 bk_valid = 0;
    u32 src;
    u32 dst;
    int ret;

    *mode = UC_MODE_NONE;
    ret = devdrv_config_check_blk_validity(dev_id, UC_MAIN_HEAD_BLK, head_blk, &main_valid);
    if (ret == 0)
        ret = devdrv_config_check_blk_validity(dev_id, UC_BK_HEAD_BLK, head_blk, &bk_valid);
    if (ret != 0) {
        uc_err("The devdrv_config_check_blk_validity failed. (device_id=%u; ret=%d)", dev_id, ret);
        return ret;
    }
    if (main_valid && bk_valid) {
        *mode = UC_MODE_BOTH;
        *blk = UC_MAIN_HEAD_BLK;
        ret = devdrv_config_read_block(dev_id, UC_MAIN_HEAD_BLK, head_blk);
        if (ret != 0)
            uc_err("The devdrv_config_read_block failed. (device_id=%u; block=%u; ret=%d)", dev_id, 0U, ret);
        return ret;
    }
    uc_info("The main valid, backup valid. (device_id=%u; main_valid=%u; bk_valid=%u)", dev_id, main_valid, bk_valid);
    if (!main_valid && !bk_valid) {
        uc_info("Can not find any valid block, maybe user config is not exist in flash.");
        return 0;
    }
    src = main_valid ? UC_MAIN_HEAD_BLK : UC_BK_HEAD_BLK;
    dst = main_valid ? UC_BK_HEAD_BLK : UC_MAIN_HEAD_BLK;
    ret = devdrv_config_read_block(dev_id, src, head_blk);
    if (ret != 0) {
        uc_err("The devdrv_config_read_block failed. (device_id=%u; block=%u; ret=%d)", dev_id, src, ret);
        return ret;
    }
    ret = devdrv_config_write_one_block(dev_id, dst, head_blk);
    if (ret != 0) {
        uc_err("The devdrv_config_write_one_block failed. (device_id=%u; block=%u; ret=%d)", dev_id, dst, ret);
        return ret;
    }
    *mode = main_valid ? UC_MODE_MAIN : UC_MODE_BACKUP;
    *blk = src;
    return 0;
}

int devdrv_config_write_one_block(u32 dev_id, u32 blk, const u8 *data)
{
    u8 *cur = (u8 *)uc_alloc(UC_BLOCK_SIZE);
    int ret;

    if (cur == NULL) {
        uc_err("The ka_vmalloc failed. (device_id=%u)", dev_id);
        return -ENOMEM;
    }
    ret = devdrv_config_read_block(dev_id, blk, cur);
    if (ret != 0) {
        uc_err("The devdrv_config_read_block failed. (device_id=%u; ret=%d)", dev_id, ret);
        goto out;
    }
    if (memcmp(cur, data, UC_BLOCK_SIZE) == 0) {
        uc_info("The write data is the same as the current flash data. (device_id=%u)", dev_id);
        goto out;
    }
    uc_info("The sec_flash_write of device id. (device_id=%u)", dev_id);
    ret = sec_flash_write(dev_id, uc_flash_offset(blk), data, UC_BLOCK_SIZE);
    if (ret != 0) {
        uc_err("The sec_flash_write failed. (device_id=%u; ret=%d)", dev_id, ret);
        ret = -ENODEV;
        uc_err("The devdrv_config_write_block failed. (device_id=%u; ret=%d)", dev_id, ret);
        goto out;
    }
    ret = devdrv_config_read_block(dev_id, blk, cur);
    if (ret != 0) {
        uc_err("The devdrv_config_read_block failed. (device_id=%u; ret=%d)", dev_id, ret);
        goto out;
    }
    if (memcmp(cur, data, UC_BLOCK_SIZE) != 0) {
        uc_err("The memcmp failed. (device_id=%u)", dev_id);
        ret = -ENODEV;
    }
out:
    uc_free(cur);
    return ret;
}

int devdrv_config_write_blk_ops(u32 dev_id, u32 blk, const u8 *data, u32 mode)
{
    int ret = 0;

    if (data == NULL) {
        uc_err("Block data is NULL. (device_id=%u)", dev_id);
        ret = -EINVAL;
    } else if (dev_id > 1) {
        uc_err("The device ID is not fixed. (device_id=%u)", dev_id);
        ret = -EINVAL;
    } else if ((mode == UC_WR_MAIN && blk >= UC_MIRROR_DELTA) || (mode == UC_WR_BACKUP && blk < UC_MIRROR_DELTA) ||
               blk >= UC_BLOCK_NUM || mode < UC_WR_MAIN || mode > UC_WR_BOTH) {
        uc_err("Index and flag not fixed. (blk_index=%u; flag=%u)", blk, mode);
        ret = -EINVAL;
    }
    if (ret != 0) {
        uc_err("The devdrv_config_write_blk_check failed. (device_id=%u; ret=%d)", dev_id, ret);
        return ret;
    }
    ret = devdrv_config_write_one_block(dev_id, blk, data);
    if (ret == 0 && mode == UC_WR_BOTH)
        ret = devdrv_config_write_one_block(dev_id, blk < UC_MIRROR_DELTA ? blk + UC_MIRROR_DELTA : blk & 31U, data);
    if (ret != 0)
        uc_err("The devdrv_config_write_one_block failed. (device_id=%u; ret=%d)", dev_id, ret);
    return ret;
}

int devdrv_config_init_block(u8 *buf)
{
    struct user_cfg_blk_usage *usage = uc_usage(buf);
    u32 version = 1;
    u32 flag = UC_VALID_FLAG;
    u32 i;

    memset(buf, 0, UC_BLOCK_SIZE);
    memcpy(buf, &version, sizeof(version));
    memcpy(buf + UC_VALID_OFF, &flag, sizeof(flag));
    for (i = 0; i < UC_USAGE_ENTRIES; i++) {
        usage[i].blk_idx = (u8)i;
        usage[i].in_use = i < UC_CONTENT_FIRST ? 1 : 0;
        usage[i].used = i < UC_CONTENT_FIRST ? 0xFFFF : 0;
    }
    return 0;
}

int devdrv_config_init_block_dynamic(u32 dev_id, u8 *buf, u32 write)
{
    int ret = devdrv_config_init_block(buf);
    if (ret == 0 && write == 1)
        ret = devdrv_config_write_blk_ops(dev_id, UC_MAIN_HEAD_BLK, buf, UC_WR_BOTH);
    if (ret != 0)
        uc_err("The devdrv_config_init_block failed. (device_id=%u; ret=%d)", dev_id, ret);
    return ret;
}

int devdrv_config_get_item_blk_info(u8 *head_blk, struct user_cfg_item_head *head)
{
    struct user_cfg_blk_usage *usage = uc_usage(head_blk);
    u32 need = head->item_bytes + UC_SHA256_LEN;
    u32 i;

    for (i = UC_CONTENT_FIRST; i <= UC_CONTENT_LAST; i++) {
        if (usage[i].in_use != 1) {
            usage[i].in_use = 1;
            usage[i].used = (u16)need;
            head->blk = i;
            head->offset = 0;
            break;
        }
        if (need < UC_BLOCK_SIZE - usage[i].used) {
            head->blk = i;
            head->offset = usage[i].used;
            usage[i].used = (u16)(usage[i].used + need);
            break;
        }
    }
    if (i > UC_CONTENT_LAST) {
        uc_err("Not enough space.");
        return -ENOSPC;
    }
    uc_notice("Find free space for content block success. (block=%u offset=%u size=%u)", head->blk, head->offset, need);
    return 0;
}

int devdrv_config_get_item_content(u32 dev_id, struct user_cfg_op_ctx *ctx)
{
    const struct user_cfg_item_head *head = ctx->head;
    int ret = devyarlow_head_check(head);

    if (ret != 0) {
        uc_err("The devyarlow_head_check failed. (device_id=%u; ret=%d)", dev_id, ret);
        return ret;
    }
    ret = devdrv_config_read_block(dev_id, ctx->content_blk_num, ctx->content_blk);
    if (ret != 0)
        return ret;
    ret = devdrv_config_cmp_sha256_data(ctx->content_blk + head->offset, head->item_bytes,
                                        ctx->content_blk + head->offset + head->item_bytes);
    if (ret == -ENODATA)
        return ret;
    if (ret != 0)
        return -ENXIO;
    memcpy(ctx->item_buf, ctx->content_blk + head->offset, head->item_bytes);
    ctx->item_bytes = head->item_bytes;
    if (ctx->content_blk_num >= UC_MIRROR_DELTA)
        ctx->wr_main_content = 1;
    return 0;
}

int devdrv_config_update_item_content(u32 dev_id, struct user_cfg_op_ctx *ctx)
{
    const struct user_cfg_item_head *head = ctx->head;
    int ret = devyarlow_head_check(head);

    if (ret != 0) {
        uc_err("The devyarlow_head_check failed. (device_id=%u; ret=%d)", dev_id, ret);
        return ret;
    }
    ctx->content_blk_num = head->blk + (ctx->head_blk_use == UC_BK_HEAD_BLK ? UC_MIRROR_DELTA : 0);
    ret = devdrv_config_read_block(dev_id, ctx->content_blk_num, ctx->content_blk);
    if (ret != 0)
        return ret;
    memcpy(ctx->content_blk + head->offset, ctx->item_buf, head->item_bytes);
    return devdrv_calculate_block_sha256(ctx->item_buf, head->item_bytes,
                                         ctx->content_blk + head->offset + head->item_bytes);
}

int devdrv_config_write_flash_head_content(struct user_cfg_op_ctx *ctx)
{
    u32 cb = ctx->content_blk_num;
    u32 main_cb = cb < UC_MIRROR_DELTA ? cb : cb - UC_MIRROR_DELTA;
    u32 bk_cb = cb < UC_MIRROR_DELTA ? cb + UC_MIRROR_DELTA : cb;
    int ret = 0;

    if (ctx->wr_main_content == 1) {
        uc_info("devdrv_config_write_flash_head_content main_content_wr_flag.");
        ret = devdrv_config_write_blk_ops(ctx->dev_id, main_cb, ctx->content_blk, UC_WR_MAIN);
    }
    if (ret == 0 && ctx->wr_main_head == 1) {
        uc_info("devdrv_config_write_flash_head_content main_head_wr_flag.");
        ret = devdrv_config_write_blk_ops(ctx->dev_id, UC_MAIN_HEAD_BLK, ctx->head_blk, UC_WR_MAIN);
    }
    if (ret == 0 && ctx->wr_bk_content == 1) {
        uc_info("devdrv_config_write_flash_head_content bk_content_wr_flag.");
        ret = devdrv_config_write_blk_ops(ctx->dev_id, bk_cb, ctx->content_blk, UC_WR_BACKUP);
    }
    if (ret == 0 && ctx->wr_bk_head == 1) {
        uc_info("devdrv_config_write_flash_head_content bk_head_wr_flag.");
        ret = devdrv_config_write_blk_ops(ctx->dev_id, UC_BK_HEAD_BLK, ctx->head_blk, UC_WR_BACKUP);
    }
    if (ret != 0)
        uc_err("The devdrv_config_write_blk_ops failed. (ret=%d)", ret);
    return ret;
}

// Number of heads in the head block, or a negative errno for a malformed count.
static int uc_head_count(u32 dev_id, u8 *head_blk)
{
    u32 len = *uc_head_len(head_blk);

    if (len % UC_HEAD_SIZE != 0) {
        uc_err("The head len data err. (device_id=%u; head_len=%u)", dev_id, len);
        return -EINVAL;
    }
    if (len / UC_HEAD_SIZE > UC_MAX_HEADS) {
        uc_err("The head_num out of range. (device_id=%u; item_num=%d)", dev_id, (int)(len / UC_HEAD_SIZE));
        return -ENOSPC;
    }
    return (int)(len / UC_HEAD_SIZE);
}

static int devdrv_config_sync_one_block(struct user_cfg_sync_ctx *sc)
{
    struct user_cfg_item_head *heads = uc_heads(sc->head_blk);
    int num = uc_head_count(sc->dev_id, sc->head_blk);
    int ret;
    int i;

    if (num < 0)
        return num;
    if (num == 0) {
        uc_warn("The item num is 0, no need to sync. (device_id=%u)", sc->dev_id);
        return 0;
    }
    uc_info("Device's head num. (device_id=%u; num=%d)", sc->dev_id, num);
    sc->main_dirty = 0;
    sc->bk_dirty = 0;
    ret = devdrv_config_read_block(sc->dev_id, sc->blk, sc->main_blk);
    if (ret == 0)
        ret = devdrv_config_read_block(sc->dev_id, sc->blk + UC_MIRROR_DELTA, sc->bk_blk);
    if (ret != 0) {
        uc_err("The devdrv_config_read_block failed. (device_id=%u; ret=%d)", sc->dev_id, ret);
        return ret;
    }
    for (i = 0; i < num; i++) {
        struct user_cfg_item_head *h = &heads[i];
        u32 rec;
        int main_ok;
        int bk_ok;

        if (h->blk != sc->blk || h->valid_flg != 1)
            continue;
        if ((u64)h->offset + h->item_bytes + UC_SHA256_LEN > UC_MAX_END) {
            uc_err("Item offset out of range. (offset=%u; item_bytes=%u)", h->offset, h->item_bytes);
            uc_err("The devdrv_config_sync_item_content failed. (device_id=%u; ret=%d)", sc->dev_id, -EINVAL);
            return -EINVAL;
        }
        rec = h->item_bytes + UC_SHA256_LEN;
        main_ok = devdrv_config_cmp_sha256_data(sc->main_blk + h->offset, h->item_bytes,
                                                sc->main_blk + h->offset + h->item_bytes);
        if (main_ok == -ENODATA) {
            uc_err("The devdrv_config_cmp_sha256_data failed. (ret=%d)", main_ok);
            return main_ok;
        }
        if (main_ok == 0) {
            if (memcmp(sc->main_blk + h->offset, sc->bk_blk + h->offset, rec) == 0) {
                uc_info("Not need sync.");
            } else {
                memcpy(sc->bk_blk + h->offset, sc->main_blk + h->offset, rec);
                sc->bk_dirty = 1;
            }
            continue;
        }
        bk_ok = devdrv_config_cmp_sha256_data(sc->bk_blk + h->offset, h->item_bytes,
                                              sc->bk_blk + h->offset + h->item_bytes);
        if (bk_ok == -ENODATA) {
            uc_err("The devdrv_config_cmp_sha256_data failed. (ret=%d)", bk_ok);
            return bk_ok;
        }
        if (bk_ok == 0) {
            memcpy(sc->main_blk + h->offset, sc->bk_blk + h->offset, rec);
            sc->main_dirty = 1;
        } else {
            uc_info("Memcmp not equal, item invalid. (ret=%d)", bk_ok);
            h->valid_flg = 0;
        }
    }
    if (sc->main_dirty)
        ret = devdrv_config_write_blk_ops(sc->dev_id, sc->blk, sc->main_blk, UC_WR_MAIN);
    if (ret == 0 && sc->bk_dirty)
        ret = devdrv_config_write_blk_ops(sc->dev_id, sc->blk + UC_MIRROR_DELTA, sc->bk_blk, UC_WR_BACKUP);
    if (ret != 0) {
        uc_err("The devdrv_uc_write_blk_ops failed. (device_id=%u; ret=%d)", sc->dev_id, ret);
        uc_err("The devdrv_config_sync_data_to_flash failed. (device_id=%u; ret=%d)", sc->dev_id, ret);
    }
    return ret;
}

int devdrv_config_sync_main_backup(u32 dev_id, u8 *head_blk, u32 one_block, u32 blk)
{
    struct user_cfg_sync_ctx sc;
    int ret = 0;
    u32 b;

    sc.dev_id = dev_id;
    sc.head_blk = head_blk;
    sc.main_blk = (u8 *)uc_alloc(UC_BLOCK_SIZE);
    sc.bk_blk = (u8 *)uc_alloc(UC_BLOCK_SIZE);
    if (sc.main_blk == NULL || sc.bk_blk == NULL) {
        uc_err("The ka_vmalloc failed. (device_id=%u)", dev_id);
        ret = -ENOMEM;
        goto out;
    }
    for (b = one_block ? blk : UC_CONTENT_FIRST; b <= (one_block ? blk : UC_CONTENT_LAST); b++) {
        if (b < UC_CONTENT_FIRST || b > UC_CONTENT_LAST) {
            ret = -EINVAL;
            break;
        }
        sc.blk = b;
        ret = devdrv_config_sync_one_block(&sc);
        if (ret != 0) {
            uc_err("The devdrv_config_sync_one_block failed. (device_id=%u; ret=%d)", dev_id, ret);
            break;
        }
    }
    if (ret == 0)
        uc_info("Synchronizing the primary and backup blocks succeeded. (device_id=%u; flag=%u)", dev_id, one_block);
out:
    uc_free(sc.main_blk);
    uc_free(sc.bk_blk);
    return ret;
}

static int devdrv_config_rebuild_item_data(u32 dev_id, u8 *head_blk, u8 *slots)
{
    struct user_cfg_item_head *heads = uc_heads(head_blk);
    struct user_cfg_blk_usage *usage = uc_usage(head_blk);
    u32 num = *uc_head_len(head_blk) / UC_HEAD_SIZE;
    u32 b;
    u32 i;
    int ret;

    if (num >= UC_MAX_HEADS + 1) {
        uc_err("The head num error. (device_id=%u; head_num=%u)", dev_id, num);
        return -EINVAL;
    }
    for (b = UC_CONTENT_FIRST; b <= UC_CONTENT_LAST; b++) {
        u8 *slot = slots + (size_t)(b - UC_CONTENT_FIRST) * UC_BLOCK_SIZE;
        u8 *scratch;
        u32 pos = 0;

        ret = devdrv_config_read_block(dev_id, b, slot);
        if (ret != 0)
            return ret;
        scratch = (u8 *)uc_alloc(UC_BLOCK_SIZE);
        if (scratch == NULL) {
            uc_err("The ka_vmalloc failed.");
            return -ENOMEM;
        }
        for (i = 0; i < num; i++) {
            struct user_cfg_item_head *h = &heads[i];
            u32 rec;

            if (h->blk != b || h->valid_flg != 1)
                continue;
            ret = devyarlow_head_check(h);
            if (ret == 0) {
                rec = h->item_bytes + UC_SHA256_LEN;
                // The packed record must end inside the block as well.
                if (pos + rec > UC_MAX_END) {
                    uc_err("The start pos out of range. (pos=%u)", pos);
                    ret = -EINVAL;
                }
            }
            if (ret != 0) {
                uc_err("The devdrv_config_move_item_content failed. (ret=%d)", ret);
                uc_err("The devdrv_config_content_cpy failed. (device_id=%u; ret=%d)", dev_id, ret);
                uc_free(scratch);
                return ret;
            }
            memcpy(scratch + pos, slot + h->offset, rec);
            h->offset = pos;
            pos += rec;
        }
        usage[b].used = (u16)pos;
        memcpy(slot, scratch, UC_BLOCK_SIZE);
        uc_free(scratch);
    }
    return 0;
}

int devdrv_config_rebuild_item_content(u32 dev_id, u8 *head_blk)
{
    u32 len = *uc_head_len(head_blk);
    u8 *slots;
    int ret;
    u32 b;

    if (len % UC_HEAD_SIZE != 0) {
        uc_err("The head len error. (device_id=%u; head_len=%u)", dev_id, len);
        return -EINVAL;
    }
    ret = devdrv_config_sync_main_backup(dev_id, head_blk, 0, 0);
    if (ret != 0) {
        uc_err("The devdrv_config_sync_main_backup failed. (device_id=%u; ret=%d)", dev_id, ret);
        return ret;
    }
    slots = (u8 *)uc_alloc((size_t)UC_CONTENT_BLOCKS * UC_BLOCK_SIZE);
    if (slots == NULL) {
        uc_err("The ka_vmalloc failed. (device_id=%u)", dev_id);
        return -ENOMEM;
    }
    ret = devdrv_config_rebuild_item_data(dev_id, head_blk, slots);
    if (ret != 0)
        goto out;
    ret = devdrv_config_set_check_code(head_blk);
    if (ret != 0)
        goto out;
    for (b = UC_CONTENT_FIRST; b <= UC_CONTENT_LAST && ret == 0; b++)
        ret = devdrv_config_write_blk_ops(dev_id, b, slots + (size_t)(b - UC_CONTENT_FIRST) * UC_BLOCK_SIZE, UC_WR_MAIN);
    if (ret == 0)
        ret = devdrv_config_write_blk_ops(dev_id, UC_MAIN_HEAD_BLK, head_blk, UC_WR_MAIN);
    for (b = UC_CONTENT_FIRST; b <= UC_CONTENT_LAST && ret == 0; b++)
        ret = devdrv_config_write_blk_ops(dev_id, b + UC_MIRROR_DELTA,
                                          slots + (size_t)(b - UC_CONTENT_FIRST) * UC_BLOCK_SIZE, UC_WR_BACKUP);
    if (ret == 0)
        ret = devdrv_config_write_blk_ops(dev_id, UC_BK_HEAD_BLK, head_blk, UC_WR_BACKUP);
    if (ret != 0) {
        uc_err("The devdrv_uc_write_blk_ops failed. (device_id=%u; ret=%d)", dev_id, ret);
        uc_err("The devdrv_config_write_sync_data failed. (device_id=%u; ret=%d)", dev_id, ret);
    }
out:
    uc_free(slots);
    return ret;
}
