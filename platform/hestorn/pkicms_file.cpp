// File digest service: SHA-256 of a byte range of a large file, streamed in
// 4 MiB pieces through a table of file operations.
#include <linux/errno.h>
#include <linux/fs.h>
#include <linux/module.h>
#include <linux/sched.h>
#include <linux/string.h>
#include <linux/vmalloc.h>

#include "pkicms_internal.h"

#define PKICMS_PIECE (4U << 20)
#define PKICMS_NAME_LEN 256U
#define PKICMS_FIRST_YIELD 26U
#define PKICMS_YIELD_EVERY 25U
#define EF_SEC_ENABLE 0x8126E080ULL

static struct file *open_local_file(const char *path)
{
    struct file *fp = filp_open(path, O_RDONLY | O_LARGEFILE, 0);

    if (IS_ERR_OR_NULL(fp)) {
        pk_err("%s: open file %s failed, errno=%ld.", "open_qvd_package", path, PTR_ERR(fp));
        pk_err("error occurred while open file %s.", path);
        return NULL;
    }
    return fp;
}

static int read_local_file(struct file *fp, u8 *buf, u32 len, u32 *read_len)
{
    u32 done = 0;

    if (fp == NULL || buf == NULL || read_len == NULL)
        return -1;
    while (done < len) {
        ssize_t n = kernel_read(fp, buf + done, len - done, &fp->f_pos);
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        done += (u32)n;
    }
    *read_len = done;
    return done >= len ? 1 : 0;
}

static long long lseek_local_file(struct file *fp, long long offset, u32 whence)
{
    struct inode *inode;
    loff_t size;

    if (fp == NULL)
        return -EINVAL;
    if (whence == SEEK_CUR)
        return -EOPNOTSUPP;
    inode = file_inode(fp);
    if (inode == NULL) {
        pk_err("f_inode is null.");
        return -EINVAL;
    }
    size = i_size_read(inode);
    if ((whence == SEEK_SET && (offset < 0 || offset > size)) ||
        (whence == SEEK_END && (offset > 0 || -offset > size))) {
        pk_err("offset = %lld, is larger than file size.", offset);
        return -EINVAL;
    }
    return vfs_llseek(fp, offset, (int)whence);
}

static void release_local_file(struct file *fp)
{
    if (fp == NULL || filp_close(fp, NULL) != 0)
        pk_err("%s: close file error.", "close_qvd_package");
}

static long long cur_offset_local_file(struct file *fp) { return fp == NULL ? 0 : fp->f_pos; }

int set_local_file_operations(struct pkicms_file_ops *ops)
{
    if (ops == NULL) {
        pk_err("op can't be null.");
        return -EINVAL;
    }
    ops->open = open_local_file;
    ops->read = read_local_file;
    ops->seek = lseek_local_file;
    ops->release = release_local_file;
    ops->cur_offset = cur_offset_local_file;
    return 0;
}
EXPORT_SYMBOL(set_local_file_operations);

// Hashes [offset, offset + length) piece by piece. Every failure is -EIO:
// a file that ends before the range does is refused, not hashed with zeros.
static int pkicms_hash_file(const char *name, struct file *fp, u64 offset, u64 length, u8 *buf,
                            const struct pkicms_file_ops *ops, struct pkicms_sha256_ctx *sha)
{
    u64 end = offset + length;
    u64 pos = offset;
    u32 pieces = 0;
    int ret;

    if (length == 0) {
        pk_err("read to the end of the file!");
        return -EIO;
    }
    while (pos < end) {
        u32 piece = end - pos < PKICMS_PIECE ? (u32)(end - pos) : PKICMS_PIECE;
        u32 got = 0;

        memset(buf, 0, piece);
        ret = ops->read(fp, buf, piece, &got);
        if (ret < 0) {
            pk_err("read the file failed. read_pos = %lld.", (long long)pos);
            return -EIO;
        }
        if (got < piece) {
            pk_err("file_name(%s) read_len(%d) error, offset=%lld, content_offset=%lld, content_length=%lu.", name,
                   (int)got, (long long)pos, (long long)offset, (unsigned long)length);
            return -EIO;
        }
        ret = pkicms_sha256_update(sha, buf, piece);
        if (ret != 0) {
            pk_err("%s : pkicms_hash_update_file_fragment. ret=%d.", name, ret);
            return -EINVAL;
        }
        pos += piece;
        pieces++;
        if (pieces >= PKICMS_FIRST_YIELD && (pieces - PKICMS_FIRST_YIELD) % PKICMS_YIELD_EVERY == 0)
            cond_resched();
    }
    return 0;
}

int pkicms_calc_digest(const char *file_name, u64 offset, u64 length, u8 *digest, u32 digest_size,
                       const struct pkicms_file_ops *ops)
{
    char name[PKICMS_NAME_LEN];
    struct pkicms_sha256_ctx sha;
    struct file *fp;
    u8 tmp[PKICMS_SHA256_LEN];
    u8 *buf;
    u32 len = 0;
    int ret;

    if (file_name == NULL || strlen(file_name) >= sizeof(name)) {
        pk_err("set file name filed.");
        return -ENOMEM;
    }
    strscpy(name, file_name, sizeof(name));
    if (digest == NULL || digest_size < PKICMS_SHA256_LEN || offset + length < offset) {
        pk_err("input parameter is invalid.");
        return -EINVAL;
    }
    ret = pkicms_sha256_init(&sha);
    if (ret != 0) {
        pk_err("hash sha256 init failed.");
        return ret;
    }
    if (ops == NULL || ops->open == NULL || ops->read == NULL || ops->seek == NULL || ops->release == NULL) {
        pk_err("input parameter is invalid. op is NULL.");
        ret = -EINVAL;
        goto fail_hash;
    }
    buf = (u8 *)ka_vzalloc(PKICMS_PIECE, PKICMS_MEM_TAG);
    if (buf == NULL) {
        pk_err("security upgrade large file failed. alloc memory failed.");
        ret = -ENOMEM;
        goto fail_hash;
    }
    fp = ops->open(name);
    if (fp == NULL) {
        pk_err("%s : error occurred while open file.", name);
        ret = -EIO;
        goto fail_buf;
    }
    if (offset > 0 && ops->seek(fp, (long long)offset, SEEK_SET) < 0) {
        pk_err("seek file from begin error. ");
        ret = -EIO;
    } else {
        ret = pkicms_hash_file(name, fp, offset, length, buf, ops, &sha);
        if (ret != 0)
            pk_err("pkicms_calc_hashcode failed. file_name(%s), ret(%d).", name, ret);
    }
    ops->release(fp);
    ka_vfree(buf, PKICMS_MEM_TAG);
    if (ret == 0) {
        ret = pkicms_sha256_final(&sha, digest, &len);
        if (ret != 0)
            pk_err("calc file sha256 failed. result=%d. len=%u.", ret, len);
        return ret;
    }
    goto fail_hash;
fail_buf:
    ka_vfree(buf, PKICMS_MEM_TAG);
fail_hash:
    if (sha.desc != NULL)
        pkicms_sha256_final(&sha, tmp, &len);
    pk_err("hash large file failed.");
    return ret;
}
EXPORT_SYMBOL(pkicms_calc_digest);

int pkicms_get_sec_check_enable_flag(u32 *flag)
{
    u32 v = 0;
    int ret;

    if (flag == NULL)
        return -EINVAL;
    ret = pkicms_read_efuse_reg(0, EF_SEC_ENABLE, &v);
    if (ret != 0) {
        // Unreadable: report the check as enabled, and the failure.
        pk_err("ef read hash check fail, ns forbid err, ret = %d", ret);
        *flag = 1;
        return -EIO;
    }
    *flag = v != 0 ? 1 : 0;
    return 0;
}
EXPORT_SYMBOL(pkicms_get_sec_check_enable_flag);
