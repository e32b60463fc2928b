#pragma once
// Internals of the image check module: log prefix, allocation tag and the
// hook layer of the RSA verification.
#include <linux/kernel.h>
#include <linux/sched.h>

#include "hestorn.h"
#include "ka_memory_mng.h"

#define PKICMS_TAG "pkicms"
#define PK_LOG(lvl, pre, fmt, ...)                                                                             \
    printk(lvl "[torvel] " pre "[%s] [%s %d] <%s:%d:%d> " fmt "\n", PKICMS_TAG, __func__, __LINE__, current->comm, \
           current->tgid, current->pid, ##__VA_ARGS__)
#define pk_err(fmt, ...) PK_LOG(KERN_ERR, "[ERROR] ", fmt, ##__VA_ARGS__)
#define pk_warn(fmt, ...) PK_LOG(KERN_WARNING, "", fmt, ##__VA_ARGS__)
#define pk_info(fmt, ...) PK_LOG(KERN_INFO, "", fmt, ##__VA_ARGS__)
#define pk_debug(fmt, ...) PK_LOG(KERN_DEBUG, "", fmt, ##__VA_ARGS__)

#define PKICMS_MEM_TAG 0x60002U
#define PKICMS_SHA256_LEN 32U
#define PKICMS_KEY_MAX 512U
#define CMSVLT_ALG_SHA256 43U

#define CMSVLT_OK 0U
#define CMSVLT_ERR_PARAM 0x88100001U
#define CMSVLT_ERR_N 0x88100002U
#define CMSVLT_ERR_MALLOC 0x88000001U
#define CMSVLT_ERR_MEMSET 0x88000003U
#define CMSVLT_ERR_MD_INIT 0x88200201U
#define CMSVLT_ERR_MD_UPDATE 0x88200202U
#define CMSVLT_ERR_MD_FINAL 0x88200203U
#define CMSVLT_ERR_VERIFY 0x88200309U
#define CMSVLT_ERR_RESULT 0x88200311U

struct cmsvlt_key {
    u32 len;
    u8 val[PKICMS_KEY_MAX];
};

u32 CmsvltMalloc(void **out, u32 size);
void CmsvltFree(void *p);

struct cmsvlt_md_ctx;
struct cmsvlt_verify_ctx;
u32 CmsvltMdCreateCtx(struct cmsvlt_md_ctx **ctx);
u32 CmsvltMdInit(struct cmsvlt_md_ctx *ctx, u32 alg);
u32 CmsvltMdUpdate(struct cmsvlt_md_ctx *ctx, const u8 *data, u32 len);
u32 CmsvltMdFinal(struct cmsvlt_md_ctx *ctx, u8 *digest, u32 *len, void *reserved);
void CmsvltMdDestoryCtx(struct cmsvlt_md_ctx *ctx);
u32 CmsvltCryptoVerifyCreateCtx(struct cmsvlt_verify_ctx **ctx);
u32 CmsvltCryptoVerifyInit(struct cmsvlt_verify_ctx *ctx, const struct cmsvlt_key *e, const struct cmsvlt_key *n,
                           u32 alg);
u32 CmsvltCryptoVerifyUpdate(struct cmsvlt_verify_ctx *ctx, const u8 *data, u32 len);
u32 CmsvltCryptoVerifyFinal(struct cmsvlt_verify_ctx *ctx, const u8 *sig, u32 sig_len, u32 *result);
u32 CmsvltCryptoPssVerifyFinal(struct cmsvlt_verify_ctx *ctx, const u8 *sig, u32 sig_len, u32 *result, u32 salt_len);
void CmsvltCryptoVerifyDestroyCtx(struct cmsvlt_verify_ctx *ctx);

int pkicms_read_efuse_reg(u32 dev_id, u64 phys, u32 *val);
