#pragma once
// Signed firmware image check, RSA/SHA-256 primitives and the file digest
// service.
#include <linux/types.h>

#define PKICMS_IMAGE_MIN 0x2000U
#define PKICMS_IMAGE_MAX 0x20000000U

// 0 when the image may be used, -1 when it must not.
int soc_verify(u32 dev_id, u32 img_id, const u8 *image, u32 len);

// 0 and *result 1 when sig is a valid signature of data under the modulus
// (e = 65537) with the scheme of the algorithm word; -1 otherwise.
int rsa_verify_soc(const u8 *sig, u32 sig_len, const u8 *data, u32 data_len, const u8 *n, u32 n_len, u32 *result,
                   u32 sign_alg);

struct pkicms_sha256_ctx {
    void *tfm;
    void *desc;
};
int pkicms_sha256_init(struct pkicms_sha256_ctx *ctx);
int pkicms_sha256_update(struct pkicms_sha256_ctx *ctx, const u8 *data, u32 len);
int pkicms_sha256_final(struct pkicms_sha256_ctx *ctx, u8 *digest, u32 *len);
int pkicms_sha256_string(const u8 *data, u32 len, u8 *digest, u32 *digest_len);

struct file;
struct pkicms_file_ops {
    struct file *(*open)(const char *path);
    int (*read)(struct file *fp, u8 *buf, u32 len, u32 *read_len);
    long long (*seek)(struct file *fp, long long offset, u32 whence);
    void (*release)(struct file *fp);
    long long (*cur_offset)(struct file *fp);
};
int set_local_file_operations(struct pkicms_file_ops *ops);
int pkicms_calc_digest(const char *file_name, u64 offset, u64 length, u8 *digest, u32 digest_size,
                       const struct pkicms_file_ops *ops);
int pkicms_get_sec_check_enable_flag(u32 *flag);
