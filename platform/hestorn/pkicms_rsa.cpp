// RSA signature checks (PKCS #1 v1.5 and PSS with SHA-256) over the kernel's
// multi-precision integers, behind a small hook layer of guarded blocks and
// digest and verify contexts; SHA-256 over the kernel crypto hash.
#include <crypto/hash.h>
#include <linux/errno.h>
#include <linux/module.h>
#include <linux/mpi.h>
#include <linux/slab.h>
#include <linux/string.h>

#include "pkicms_internal.h"

#define CMSVLT_HEAD_SIZE 32U
#define CMSVLT_MAGIC0 0xA5A5A5A5U
#define CMSVLT_MAGIC2 0x5A5A5A5AU
#define CMSVLT_MAGIC3 0x3A3A2D2DU
#define CMSVLT_MAGIC4 0x4A4A5B5BU
#define PSS_SALT_MAX 1022U
#define PSS_HASH_MAX 64U

struct cmsvlt_md_ctx {
    struct pkicms_sha256_ctx sha;
    u32 alg;
};

struct cmsvlt_verify_ctx {
    struct cmsvlt_md_ctx *md;
    MPI n;
    MPI e;
};

// ---- SHA-256 --------------------------------------------------------------------
static void pkicms_sha256_release(struct pkicms_sha256_ctx *ctx)
{
    struct shash_desc *desc = (struct shash_desc *)ctx->desc;

    if (desc != NULL) {
        memset(desc, 0, sizeof(*desc) + crypto_shash_descsize((struct crypto_shash *)ctx->tfm));
        ka_kfree(desc, PKICMS_MEM_TAG);
    }
    if (ctx->tfm != NULL)
        crypto_free_shash((struct crypto_shash *)ctx->tfm);
    ctx->desc = NULL;
    ctx->tfm = NULL;
}

int pkicms_sha256_init(struct pkicms_sha256_ctx *ctx)
{
    struct crypto_shash *tfm;
    struct shash_desc *desc;
    u32 size;
    int ret;

    if (ctx == NULL) {
        pk_err("input param invalid.");
        return -EINVAL;
    }
    ctx->tfm = NULL;
    ctx->desc = NULL;
    tfm = crypto_alloc_shash("sha256", 0, 0);
    if (IS_ERR_OR_NULL(tfm)) {
        pk_err("crypto_alloc_shash failed.");
        return 4;
    }
    ctx->tfm = tfm;
    size = sizeof(*desc) + crypto_shash_descsize(tfm);
    desc = (struct shash_desc *)ka_kzalloc(size, GFP_KERNEL, PKICMS_MEM_TAG);
    if (desc == NULL) {
        pk_err("malloc shash desc failed. desc size=%d.", (int)size);
        pkicms_sha256_release(ctx);
        return 2;
    }
    desc->tfm = tfm;
    ctx->desc = desc;
    ret = crypto_shash_init(desc);
    if (ret != 0) {
        pk_err("crypto_shash_init failed. ret: %d.", ret);
        pkicms_sha256_release(ctx);
    }
    return ret;
}
EXPORT_SYMBOL(pkicms_sha256_init);

int pkicms_sha256_update(struct pkicms_sha256_ctx *ctx, const u8 *data, u32 len)
{
    int ret;

    if (ctx == NULL || ctx->desc == NULL || (data == NULL && len != 0)) {
        pk_err("input param invalid.");
        return -EINVAL;
    }
    ret = crypto_shash_update((struct shash_desc *)ctx->desc, data, len);
    if (ret != 0) {
        pk_err("crypto_shash_update failed. ret: %d.", ret);
        pkicms_sha256_release(ctx);
    }
    return ret;
}
EXPORT_SYMBOL(pkicms_sha256_update);

int pkicms_sha256_final(struct pkicms_sha256_ctx *ctx, u8 *digest, u32 *len)
{
    int ret;

    if (ctx == NULL || ctx->desc == NULL || digest == NULL || len == NULL) {
        pk_err("input param invalid.");
        if (ctx != NULL)
            pkicms_sha256_release(ctx);
        return -EINVAL;
    }
    ret = crypto_shash_final((struct shash_desc *)ctx->desc, digest);
    *len = PKICMS_SHA256_LEN;
    pkicms_sha256_release(ctx);
    return ret;
}
EXPORT_SYMBOL(pkicms_sha256_final);

int pkicms_sha256_string(const u8 *data, u32 len, u8 *digest, u32 *digest_len)
{
    struct pkicms_sha256_ctx ctx;
    int ret = pkicms_sha256_init(&ctx);

    if (ret != 0) {
        pk_err("img hash init failed! res = 0x%x", (u32)ret);
        return ret;
    }
    ret = pkicms_sha256_update(&ctx, data, len);
    if (ret != 0) {
        pk_err("img hash update failed! res = 0x%x", (u32)ret);
        return ret;
    }
    ret = pkicms_sha256_final(&ctx, digest, digest_len);
    if (ret != 0)
        pk_err("img hash final failed! res = 0x%x", (u32)ret);
    return ret;
}
EXPORT_SYMBOL(pkicms_sha256_string);

// ---- guarded blocks -------------------------------------------------------------
u32 CmsvltMalloc(void **out, u32 size)
{
    u32 *head;

    if (out == NULL || size == 0) {
        pk_err("cmsvlt malloc, input param wrong!");
        return CMSVLT_ERR_PARAM;
    }
    head = (u32 *)ka_kzalloc((size_t)size + CMSVLT_HEAD_SIZE, GFP_ATOMIC, PKICMS_MEM_TAG);
    if (head == NULL) {
        pk_err("cmsvlt malloc failed!");
        return CMSVLT_ERR_MALLOC;
    }
    head[0] = CMSVLT_MAGIC0;
    head[1] = size;
    head[2] = CMSVLT_MAGIC2;
    head[3] = CMSVLT_MAGIC3;
    head[4] = CMSVLT_MAGIC4;
    *out = (u8 *)head + CMSVLT_HEAD_SIZE;
    return CMSVLT_OK;
}

void CmsvltFree(void *p)
{
    u32 *head;

    if (p == NULL) {
        pk_err("cmsvlt free, params null!");
        return;
    }
    head = (u32 *)((u8 *)p - CMSVLT_HEAD_SIZE);
    if (head[3] == CMSVLT_MAGIC3 && head[4] == CMSVLT_MAGIC4) {
        if (head[2] != CMSVLT_MAGIC2) {
            pk_err("cmsvlt free used magic wrong!");
        } else if (head[0] != CMSVLT_MAGIC0) {
            pk_err("cmsvlt free, magic wrong!");
        } else {
            ka_kfree(head, PKICMS_MEM_TAG);
            return;
        }
    }
    pk_warn("cmsvlt free, head info is not valid");
}

// ---- digest context ---------------------------------------------------------------
u32 CmsvltMdCreateCtx(struct cmsvlt_md_ctx **ctx)
{
    void *p = NULL;

    if (ctx == NULL)
        return CMSVLT_ERR_PARAM;
    if (CmsvltMalloc(&p, sizeof(struct cmsvlt_md_ctx)) != CMSVLT_OK) {
        pk_err("cmsvlt_createCtx, malloc failed!");
        return CMSVLT_ERR_MALLOC;
    }
    *ctx = (struct cmsvlt_md_ctx *)p;
    return CMSVLT_OK;
}

u32 CmsvltMdInit(struct cmsvlt_md_ctx *ctx, u32 alg)
{
    if (ctx == NULL) {
        pk_err("cmsvlt mdinit, md invalid!");
        return CMSVLT_ERR_PARAM;
    }
    ctx->alg = alg;
    if (alg != CMSVLT_ALG_SHA256) {
        pk_err("cmsvlt mdinit, algo = 0x%x invalid!", alg);
        return (u32)-1;
    }
    if (pkicms_sha256_init(&ctx->sha) != 0)
        return CMSVLT_ERR_MD_INIT;
    return CMSVLT_OK;
}

u32 CmsvltMdUpdate(struct cmsvlt_md_ctx *ctx, const u8 *data, u32 len)
{
    if (ctx == NULL) {
        pk_err("cmsvlt mdupdate, md is null!");
        return CMSVLT_ERR_PARAM;
    }
    if ((data == NULL && len != 0) || (data != NULL && len == 0)) {
        pk_err("cmsvlt mdupdate, data or len invalid!");
        return CMSVLT_ERR_PARAM;
    }
    if (ctx->alg != CMSVLT_ALG_SHA256) {
        pk_err("cmsvlt mdupdate, algo = 0x%x invalid!", ctx->alg);
        return CMSVLT_ERR_PARAM;
    }
    if (pkicms_sha256_update(&ctx->sha, data, len) != 0)
        return CMSVLT_ERR_MD_UPDATE;
    return CMSVLT_OK;
}

u32 CmsvltMdFinal(struct cmsvlt_md_ctx *ctx, u8 *digest, u32 *len, void *reserved)
{
    if (ctx == NULL) {
        pk_err("cmsvlt_mdFin, md_ctx is null!");
        return CMSVLT_ERR_PARAM;
    }
    if (digest == NULL || len == NULL || reserved == NULL) {
        pk_err("cmsvlt_mdFin, digest is null!");
        return CMSVLT_ERR_PARAM;
    }
    if (ctx->alg != CMSVLT_ALG_SHA256) {
        pk_err("cmsvlt_mdFin, inv alg!");
        return CMSVLT_ERR_PARAM;
    }
    *len = PKICMS_SHA256_LEN;
    if (pkicms_sha256_final(&ctx->sha, digest, len) != 0) {
        pk_err("TEE_DigestDoFinal failed, error code is 0x%x.", CMSVLT_ERR_MD_FINAL);
        return CMSVLT_ERR_MD_FINAL;
    }
    return CMSVLT_OK;
}

void CmsvltMdDestoryCtx(struct cmsvlt_md_ctx *ctx)
{
    if (ctx == NULL) {
        pk_err("cmsvlt mdDestrCtx, param is null!");
        return;
    }
    pkicms_sha256_release(&ctx->sha);
    CmsvltFree(ctx);
}

// ---- verify context ---------------------------------------------------------------
u32 CmsvltCryptoVerifyCreateCtx(struct cmsvlt_verify_ctx **ctx)
{
    void *p = NULL;
    u32 ret;

    if (ctx == NULL) {
        pk_err("ccvcc param wrong!");
        return CMSVLT_ERR_PARAM;
    }
    if (CmsvltMalloc(&p, sizeof(struct cmsvlt_verify_ctx)) != CMSVLT_OK) {
        pk_err("ccvcc createCtx failed!");
        return CMSVLT_ERR_MALLOC;
    }
    *ctx = (struct cmsvlt_verify_ctx *)p;
    ret = CmsvltMdCreateCtx(&(*ctx)->md);
    if (ret != CMSVLT_OK) {
        CmsvltFree(p);
        *ctx = NULL;
    }
    return ret;
}

u32 CmsvltCryptoVerifyInit(struct cmsvlt_verify_ctx *ctx, const struct cmsvlt_key *e, const struct cmsvlt_key *n,
                           u32 alg)
{
    if (ctx == NULL || e == NULL || n == NULL || e->len > PKICMS_KEY_MAX || n->len > PKICMS_KEY_MAX)
        return CMSVLT_ERR_PARAM;
    if (CmsvltMdInit(ctx->md, alg) != CMSVLT_OK)
        return CMSVLT_ERR_MALLOC;
    ctx->e = mpi_read_raw_data(e->val, e->len);
    if (ctx->e == NULL)
        return CMSVLT_ERR_PARAM;
    ctx->n = mpi_read_raw_data(n->val, n->len);
    if (ctx->n == NULL) {
        mpi_free(ctx->e);
        ctx->e = NULL;
        return CMSVLT_ERR_N;
    }
    return CMSVLT_OK;
}

u32 CmsvltCryptoVerifyUpdate(struct cmsvlt_verify_ctx *ctx, const u8 *data, u32 len)
{
    u32 ret;

    if (ctx == NULL || ctx->md == NULL) {
        pk_err("cmsvltMdUpdate, param null!");
        return CMSVLT_ERR_PARAM;
    }
    if (data == NULL || len == 0) {
        pk_err("cmsvltMdUpdate,param wrong!");
        return CMSVLT_ERR_PARAM;
    }
    ret = CmsvltMdUpdate(ctx->md, data, len);
    if (ret != CMSVLT_OK)
        pk_err("cmsvltMdUpdate failed!");
    return ret;
}

// m = s^e mod n as k big-endian bytes (k = the modulus length), for
// 0 <= s < n only: a representative at or above the modulus is no signature.
static u32 cmsvlt_rsa_public(struct cmsvlt_verify_ctx *ctx, const u8 *sig, u32 sig_len, u8 *em, u32 *k)
{
    MPI s;
    MPI m;
    u8 *buf;
    unsigned int nbytes = 0;
    int sign = 0;
    u32 ret = CMSVLT_ERR_VERIFY;

    *k = (mpi_get_nbits(ctx->n) + 7) / 8;
    if (*k == 0 || *k > PKICMS_KEY_MAX || sig_len == 0 || sig_len > PKICMS_KEY_MAX)
        return CMSVLT_ERR_VERIFY;
    s = mpi_read_raw_data(sig, sig_len);
    m = mpi_alloc(0);
    if (s == NULL || m == NULL)
        goto out;
    if (mpi_cmp(s, ctx->n) >= 0 || mpi_powm(m, s, ctx->e, ctx->n) != 0)
        goto out;
    buf = (u8 *)mpi_get_buffer(m, &nbytes, &sign);
    if (buf == NULL) {
        pk_err("mpi get buffer failed.");
        ret = CMSVLT_ERR_RESULT;
        goto out;
    }
    if (nbytes <= *k) {
        memset(em, 0, *k - nbytes);
        memcpy(em + *k - nbytes, buf, nbytes);
        ret = CMSVLT_OK;
    }
    kfree(buf);
out:
    mpi_free(s);
    mpi_free(m);
    return ret;
}

static const u8 g_sha256_digest_info[19] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                            0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};

static u32 cmsvlt_final_digest(struct cmsvlt_verify_ctx *ctx, u8 *digest, u32 *result)
{
    u32 len = 0;
    u32 dummy = 0;

    if (result == NULL) {
        pk_err("ccvf, r_result null!");
        return CMSVLT_ERR_PARAM;
    }
    *result = 0;
    if (ctx == NULL || ctx->md == NULL) {
        pk_err("pvrf or pvrf->md_ctx is null!");
        return CMSVLT_ERR_PARAM;
    }
    if (CmsvltMdFinal(ctx->md, digest, &len, &dummy) != CMSVLT_OK) {
        pk_err("cmsvlt_mdfinal failed!");
        return CMSVLT_ERR_MD_FINAL;
    }
    return CMSVLT_OK;
}

u32 CmsvltCryptoVerifyFinal(struct cmsvlt_verify_ctx *ctx, const u8 *sig, u32 sig_len, u32 *result)
{
    u8 digest[PKICMS_SHA256_LEN];
    u8 em[PKICMS_KEY_MAX];
    u8 want[PKICMS_KEY_MAX];
    u32 k = 0;
    u32 ps;
    u32 ret = cmsvlt_final_digest(ctx, digest, result);

    if (ret != CMSVLT_OK)
        return ret;
    ret = cmsvlt_rsa_public(ctx, sig, sig_len, em, &k);
    // The whole encoding at the modulus length: 00 01, at least eight 0xFF
    // bytes filling the rest, 00, DigestInfo, digest.
    if (ret == CMSVLT_OK && k >= sizeof(g_sha256_digest_info) + PKICMS_SHA256_LEN + 11) {
        ps = k - 3 - sizeof(g_sha256_digest_info) - PKICMS_SHA256_LEN;
        want[0] = 0x00;
        want[1] = 0x01;
        memset(want + 2, 0xFF, ps);
        want[2 + ps] = 0x00;
        memcpy(want + 3 + ps, g_sha256_digest_info, sizeof(g_sha256_digest_info));
        memcpy(want + 3 + ps + sizeof(g_sha256_digest_info), digest, PKICMS_SHA256_LEN);
        if (memcmp(em, want, k) == 0) {
            *result = 1;
            return CMSVLT_OK;
        }
    }
    pk_err("TEE Asymmetric Verify Digest failed, error code is 0x%x", CMSVLT_ERR_VERIFY);
    return CMSVLT_ERR_VERIFY;
}

static int crypto_mem_xor(u8 *dst, u32 dst_len, const u8 *src, u32 src_len)
{
    u32 i;

    if (src_len > PKICMS_KEY_MAX || dst_len > PKICMS_KEY_MAX || dst_len < src_len) {
        pk_err("Details: dst_len < scr_len. (scr_len=%d; dst_len=%d)", (int)src_len, (int)dst_len);
        return -EINVAL;
    }
    for (i = 0; i < src_len; i++)
        dst[i] ^= src[i];
    return 0;
}

static void word2byter(u32 w, u8 *out)
{
    out[0] = (u8)(w >> 24);
    out[1] = (u8)(w >> 16);
    out[2] = (u8)(w >> 8);
    out[3] = (u8)w;
}

// DB = maskedDB XOR MGF1-SHA-256(H).
static int rsa_pss_gen_maskeddb(u8 *db, u32 db_len, const u8 *h, u32 h_len, u32 alg)
{
    u8 seed[PSS_HASH_MAX + 4];
    u8 mask[PKICMS_SHA256_LEN];
    u32 mask_len = 0;
    u32 done = 0;
    u32 c = 0;

    if (alg != CMSVLT_ALG_SHA256 || h_len > PSS_HASH_MAX)
        return -EINVAL;
    memcpy(seed, h, h_len);
    while (done < db_len) {
        u32 piece = db_len - done < PKICMS_SHA256_LEN ? db_len - done : PKICMS_SHA256_LEN;
        word2byter(c++, seed + h_len);
        if (pkicms_sha256_string(seed, h_len + 4, mask, &mask_len) != 0)
            return -EINVAL;
        if (crypto_mem_xor(db + done, piece, mask, piece) != 0)
            return -EINVAL;
        done += piece;
    }
    return 0;
}

static u32 rsa_verify_pss(struct cmsvlt_verify_ctx *ctx, const u8 *mhash, const u8 *sig, u32 sig_len, u32 salt_len)
{
    u8 em_full[PKICMS_KEY_MAX];
    u8 scratch[8 + PKICMS_SHA256_LEN + PSS_SALT_MAX];
    u8 h2[PKICMS_SHA256_LEN];
    const u32 h_len = PKICMS_SHA256_LEN;
    u32 k = 0;
    u32 em_bits;
    u32 em_len;
    u32 db_len;
    u32 len = 0;
    u8 *em;
    u8 top_mask;
    u32 i;

    if (cmsvlt_rsa_public(ctx, sig, sig_len, em_full, &k) != CMSVLT_OK)
        return CMSVLT_ERR_MD_FINAL;
    em_bits = mpi_get_nbits(ctx->n) - 1;
    em_len = (em_bits + 7) / 8;
    if (em_len < k && em_full[0] != 0)
        return CMSVLT_ERR_MD_FINAL;
    em = em_full + (k - em_len);
    pk_info("rsa_verify_pss (len = %u, nHashLen = %u, salt_len = %u)", em_len, h_len, salt_len);
    if (salt_len > PSS_SALT_MAX) {
        pk_err("nHashLen or salt_len out of range error! (nHashLen = %u, salt_len = %u) ", h_len, salt_len);
        return CMSVLT_ERR_MD_FINAL;
    }
    if (h_len + salt_len + 2 > em_len || em_len > h_len + 481) {
        pk_err("salt_offset or mhash_offset out of range error! ");
        return CMSVLT_ERR_MD_FINAL;
    }
    if (em[em_len - 1] != 0xBC) {
        pk_err("rsa pss verify flag error! ");
        return CMSVLT_ERR_MD_FINAL;
    }
    db_len = em_len - h_len - 1;
    top_mask = (u8)(0xFF >> (8 * em_len - em_bits));
    if ((em[0] & ~top_mask) != 0) {
        pk_err("rsa pss check db error! ");
        return CMSVLT_ERR_MD_FINAL;
    }
    if (rsa_pss_gen_maskeddb(em, db_len, em + db_len, h_len, ctx->md->alg) != 0) {
        pk_err("rsa pss gen maskedDb error! ");
        return CMSVLT_ERR_MD_FINAL;
    }
    em[0] &= top_mask;
    for (i = 0; i < db_len - salt_len - 1; i++) {
        if (em[i] != 0) {
            pk_err("rsa pss check db error! ");
            return CMSVLT_ERR_MD_FINAL;
        }
    }
    if (em[db_len - salt_len - 1] != 0x01) {
        pk_err("rsa pss check db error! ");
        return CMSVLT_ERR_MD_FINAL;
    }
    memset(scratch, 0, 8);
    memcpy(scratch + 8, mhash, h_len);
    memcpy(scratch + 8 + h_len, em + db_len - salt_len, salt_len);
    if (pkicms_sha256_string(scratch, 8 + h_len + salt_len, h2, &len) != 0 || memcmp(h2, em + db_len, h_len) != 0)
        return CMSVLT_ERR_MD_FINAL;
    return CMSVLT_OK;
}

u32 CmsvltCryptoPssVerifyFinal(struct cmsvlt_verify_ctx *ctx, const u8 *sig, u32 sig_len, u32 *result, u32 salt_len)
{
    u8 digest[PKICMS_SHA256_LEN];
    u32 ret = cmsvlt_final_digest(ctx, digest, result);

    if (ret != CMSVLT_OK)
        return ret;
    if (rsa_verify_pss(ctx, digest, sig, sig_len, salt_len) != CMSVLT_OK) {
        pk_err("TEE Asymmetric Verify Digest failed, error code is 0x%x", CMSVLT_ERR_VERIFY);
        return CMSVLT_ERR_VERIFY;
    }
    *result = 1;
    return CMSVLT_OK;
}

void CmsvltCryptoVerifyDestroyCtx(struct cmsvlt_verify_ctx *ctx)
{
    if (ctx == NULL) {
        pk_err("ccvdc null!");
        return;
    }
    if (ctx->md != NULL)
        CmsvltMdDestoryCtx(ctx->md);
    mpi_free(ctx->n);
    mpi_free(ctx->e);
    CmsvltFree(ctx);
}

static void pkicms_hex_rows(const char *title, const u8 *p, u32 len)
{
    char line[3 * 32 + 1];
    u32 i;

    pk_err("%s", title);
    len = len < 64 ? len : 64;
    for (i = 0; i < len; i += 32) {
        u32 j;
        u32 n = len - i < 32 ? len - i : 32;
        for (j = 0; j < n; j++)
            snprintf(line + 3 * j, 4, "%02x ", p[i + j]);
        pk_err("%s", line);
    }
}

int rsa_verify_soc(const u8 *sig, u32 sig_len, const u8 *data, u32 data_len, const u8 *n, u32 n_len, u32 *result,
                   u32 sign_alg)
{
    struct cmsvlt_verify_ctx *ctx = NULL;
    struct cmsvlt_key e_key;
    struct cmsvlt_key n_key;
    u32 ret;

    if (result == NULL)
        return -1;
    *result = 0;
    ret = CmsvltCryptoVerifyCreateCtx(&ctx);
    if (ret != CMSVLT_OK) {
        pk_err("Soc verify err, create ctx fail, err: %u", ret);
        return -1;
    }
    if (n == NULL || n_len == 0 || n_len > PKICMS_KEY_MAX || sig == NULL) {
        pk_err("Soc verify err, Failed to copy key val, err: %d", -EINVAL);
        ret = CMSVLT_ERR_PARAM;
        goto out;
    }
    memset(&e_key, 0, sizeof(e_key));
    e_key.len = 3;
    e_key.val[0] = 0x01;
    e_key.val[1] = 0x00;
    e_key.val[2] = 0x01;
    n_key.len = n_len;
    memcpy(n_key.val, n, n_len);
    ret = CmsvltCryptoVerifyInit(ctx, &e_key, &n_key, CMSVLT_ALG_SHA256);
    if (ret != CMSVLT_OK) {
        pk_err("Soc verify fail, Failed to verify context err: %u", ret);
        goto out;
    }
    ret = CmsvltCryptoVerifyUpdate(ctx, data, data_len);
    if (ret != CMSVLT_OK) {
        pk_err("Soc verify fail, verify update err: %u", ret);
        goto out;
    }
    if (((sign_alg >> 16) & 0x3F) != 0)
        ret = CmsvltCryptoPssVerifyFinal(ctx, sig, sig_len, result, sign_alg >> 22);
    else
        ret = CmsvltCryptoVerifyFinal(ctx, sig, sig_len, result);
    if (ret != CMSVLT_OK) {
        pk_err("Soc verify final err, sig_len: %u, src_len: %u, r_len: %u", sig_len, data_len, n_len);
        pkicms_hex_rows("rsa verify final err, soc sig value:", sig, sig_len);
        pkicms_hex_rows("rsa verify final err, soc src value:", data, data_len);
        pkicms_hex_rows("rsa verify final err, soc r_n value:", n, n_len);
    }
out:
    CmsvltCryptoVerifyDestroyCtx(ctx);
    return ret == CMSVLT_OK && *result == 1 ? 0 : -1;
}
EXPORT_SYMBOL(rsa_verify_soc);
