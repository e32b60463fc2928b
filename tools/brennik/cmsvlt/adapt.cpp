// Platform and crypto adaptation: memory, strings, files, the log sink, and
// digests and RSA / RSASSA-PSS verification over OpenSSL's EVP interface.
#include <errno.h>
#include <limits.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include "cmsvlt_internal.h"
#include "helvast.h"
#include "ring_log.h"

#define CMSVLT_MD_STAMP 24U
#define CMSVLT_LOG_BUF 2048U

struct CmsvltMdCtx {
    uint32_t stamp;
    EVP_MD_CTX *md;
};
struct CmsvltCryptoVerifyCtx {
    uint32_t stamp;
    EVP_MD_CTX *md;
    EVP_PKEY *key;
};

// Layer failures go straight to the operation log as MAJOR lines.
#define LAYER_MSG(fmt, ...) BRN_MAJOR(fmt, ##__VA_ARGS__)

uint32_t CmsvltMalloc(void **out, uint64_t size)
{
    if (out == nullptr) {
        LAYER_MSG("input ppByte is null.");
        return CMSVLT_ERR_PARAM;
    }
    if (size == 0) {
        LAYER_MSG("input size is 0.");
        return CMSVLT_ERR_MALLOC;
    }
    void *p = malloc(size);
    if (p == nullptr) {
        LAYER_MSG("malloc failed.");
        return CMSVLT_ERR_MALLOC;
    }
    *out = p;
    return CMSVLT_OK;
}

uint32_t CmsvltMallocWith0(void **out, uint64_t size)
{
    if (out == nullptr) {
        return CMSVLT_ERR_PARAM;
    }
    uint32_t ret = CmsvltMalloc(out, size);
    if (ret != CMSVLT_OK) {
        return ret;
    }
    // memset_s refuses sizes above its limit; a plain fill keeps big blocks usable.
    if (size <= HELVAST_MEM_MAX_LEN) {
        if (memset_s(*out, size, 0, size) != EOK) {
            free(*out);
            *out = nullptr;
            return CMSVLT_ERR_COPY;
        }
    } else {
        memset(*out, 0, size);
    }
    return CMSVLT_OK;
}

void CmsvltFree(void *p)
{
    if (p != nullptr) {
        free(p);
    }
}

void CmsvltFreeWithNullCheck(void *p) { CmsvltFree(p); }

int CmsvltMemCmp(const void *a, const void *b, uint64_t n)
{
    if (a == nullptr || b == nullptr) {
        LAYER_MSG("input buffer is null.");
        return -1;
    }
    return memcmp(a, b, n);
}

int CmsvltStrNCmp(const char *a, const char *b, uint64_t n)
{
    if (a == nullptr || b == nullptr) {
        LAYER_MSG("input buffer is null.");
        return -1;
    }
    return strncmp(a, b, n);
}

const char *CmsvltStrStr(const char *text, const char *pattern)
{
    if (text == nullptr || pattern == nullptr) {
        LAYER_MSG("input pointer is null.");
        return nullptr;
    }
    return strstr(text, pattern);
}

const char *CmsvltStrChr(const char *text, int32_t c)
{
    if (text == nullptr) {
        LAYER_MSG("input string is null.");
        return nullptr;
    }
    return strchr(text, c & 0xFF);
}

uint64_t CmsvltStrlen(const char *text)
{
    if (text == nullptr) {
        LAYER_MSG("input string is null.");
        return 0;
    }
    return strlen(text);
}

int CmsvltStrCmp(const char *a, const char *b)
{
    if (a == nullptr || b == nullptr) {
        LAYER_MSG("input string is null.");
        return -1;
    }
    if (a == b) {
        return 0;
    }
    size_t la = strlen(a);
    if (la != strlen(b)) {
        return -1;
    }
    return strncmp(a, b, la);
}

FILE *CmsvltFileOpen(const char *path, const char *mode)
{
    if (path == nullptr || mode == nullptr) {
        LAYER_MSG("Parameter is invalid. (path_is_null=%d; modeis_is_null=%d)", path == nullptr, mode == nullptr);
        return nullptr;
    }
    if (strnlen(path, PATH_MAX) >= PATH_MAX) {
        LAYER_MSG("path length is invalid");
        return nullptr;
    }
    char *resolved = nullptr;
    if (CmsvltMallocWith0((void **)&resolved, PATH_MAX) != CMSVLT_OK) {
        LAYER_MSG("malloc fail");
        return nullptr;
    }
    if (realpath(path, resolved) == nullptr) {
        LAYER_MSG("realpath fail");
        free(resolved);
        return nullptr;
    }
    FILE *fp = fopen(resolved, mode);
    if (fp == nullptr) {
        LAYER_MSG("fopen file failed.");
    }
    free(resolved);
    return fp;
}

uint64_t CmsvltFileRead(void *buf, uint64_t len, FILE *fp)
{
    if (fp == nullptr || buf == nullptr) {
        LAYER_MSG("file handle is null.");
        return 0;
    }
    return fread(buf, 1, len, fp);
}

int CmsvltFileClose(FILE *fp)
{
    if (fp == nullptr) {
        return -1;
    }
    return fclose(fp);
}

uint64_t CmsvltFileGetSize(FILE *fp)
{
    if (fp == nullptr) {
        LAYER_MSG("input para is null.");
        return 0;
    }
    long cur = ftell(fp);
    if (cur < 0) {
        LAYER_MSG("ftell failed.");
        return 0;
    }
    int ret = fseek(fp, 0, SEEK_END);
    if (ret != 0) {
        LAYER_MSG("fseek failed. (ret=%d)", ret);
        return 0;
    }
    long size = ftell(fp);
    ret = fseek(fp, cur, SEEK_SET);
    if (ret != 0) {
        LAYER_MSG("fseek failed. (ret=%d)", ret);
        return 0;
    }
    if (size < 0 || (unsigned long)size > 0xFFFFFFFFUL) {
        LAYER_MSG("file size is out of range. (size=%ld)", size);
        return 0;
    }
    return (uint64_t)size;
}

void CmsvltLogPrint(int32_t level, const char *tag, int32_t line, const char *func, uint32_t code, const char *msg)
{
    (void)tag;
    const char *text = (msg != nullptr) ? msg : "";
    const char *fn = (func != nullptr) ? func : "";
    // A log line holds at most 1024 characters and a longer one would be
    // dropped whole: cut the message (and the function name) so it fits.
    const int kMsgMax = 700;
    const int kFuncMax = 128;
    if (level >= 2) {
        BRN_SUGGESTION("[%s][%.*s:%d]: errcode=%u, message:%.*s", "cmsvlt", kFuncMax, fn, line, code, kMsgMax, text);
    } else {
        BRN_MAJOR("[%s][%.*s:%d]: errcode=%u, message:%.*s", "cmsvlt", kFuncMax, fn, line, code, kMsgMax, text);
    }
}

void CmsvltLogCallback(int32_t level, const char *tag, int32_t line, const char *func, uint32_t code,
                       const char *fmt, ...)
{
    if (level > 1 || tag == nullptr || func == nullptr) {
        return;
    }
    char *buf = (char *)calloc(CMSVLT_LOG_BUF, 1);
    if (buf == nullptr) {
        CmsvltLogPrint(0, tag, __LINE__, "CmsvltLogCallback", CMSVLT_ERR_MALLOC,
                       "Allocate memory for log message failed.");
        CmsvltLogPrint(level, tag, line, func, code, fmt);
        return;
    }
    if (fmt != nullptr) {
        va_list args;
        va_start(args, fmt);
        int n = vsnprintf_s(buf, CMSVLT_LOG_BUF, CMSVLT_LOG_BUF - 1, fmt, args);
        va_end(args);
        if (n < 0 && buf[0] != '\0') {
            n = (int)strlen(buf);  // cut at 2047 characters: keep what fits
        }
        if (n < 1) {
            CmsvltLogPrint(0, tag, __LINE__, "CmsvltLogCallback", 0, "format log message failed.");
            CmsvltLogPrint(level, tag, line, func, code, fmt);
            free(buf);
            return;
        }
    }
    CmsvltLogPrint(level, tag, line, func, code, buf);
    free(buf);
}

static const EVP_MD *InternalGetEvpMd(uint32_t aoid)
{
    switch (aoid) {
        case AOID_SHA256:
            return EVP_sha256();
        case AOID_SHA384:
            return EVP_sha384();
        case AOID_SHA512:
            return EVP_sha512();
        default:
            LAYER_MSG("invalid algorithm.");
            return nullptr;
    }
}

uint32_t CmsvltMdCreateCtx(CmsvltMdCtx **ctx)
{
    if (ctx == nullptr) {
        LAYER_MSG("para is null.");
        return CMSVLT_ERR_PARAM;
    }
    uint32_t ret = CmsvltMallocWith0((void **)ctx, sizeof(CmsvltMdCtx));
    if (ret != CMSVLT_OK) {
        LAYER_MSG("CmsvltMalloc failed. (ret=%u)", ret);
        return ret;
    }
    (*ctx)->stamp = CMSVLT_MD_STAMP;
    return CMSVLT_OK;
}

uint32_t CmsvltMdInit(CmsvltMdCtx *ctx, uint32_t aoid)
{
    if (ctx == nullptr) {
        LAYER_MSG("pMd is null.");
        return CMSVLT_ERR_PARAM;
    }
    if (ctx->md != nullptr) {
        EVP_MD_CTX_free(ctx->md);
    }
    ctx->md = EVP_MD_CTX_new();
    if (ctx->md == nullptr) {
        LAYER_MSG("EVP_MD_CTX_new failed.");
        return CMSVLT_ERR_CRYPTO;
    }
    (void)EVP_MD_CTX_reset(ctx->md);
    const EVP_MD *md = InternalGetEvpMd(aoid);
    if (md == nullptr) {
        LAYER_MSG("_cvb_get_openssl_evpmd failed.");
    } else if (EVP_DigestInit_ex(ctx->md, md, nullptr) != 1) {
        LAYER_MSG("EVP_DigestInit_ex failed.");
        md = nullptr;
    }
    if (md == nullptr) {
        EVP_MD_CTX_free(ctx->md);
        ctx->md = nullptr;
        return CMSVLT_ERR_CRYPTO;
    }
    return CMSVLT_OK;
}

uint32_t CmsvltMdUpdate(CmsvltMdCtx *ctx, const uint8_t *data, uint32_t len)
{
    if (ctx == nullptr || ctx->md == nullptr || data == nullptr || len == 0) {
        LAYER_MSG("invalid para.");
        return CMSVLT_ERR_GENERIC;
    }
    if (EVP_DigestUpdate(ctx->md, data, len) != 1) {
        LAYER_MSG("EVP_DigestUpdate failed.");
        return CMSVLT_ERR_CRYPTO;
    }
    return CMSVLT_OK;
}

uint32_t CmsvltMdFinal(CmsvltMdCtx *ctx, uint8_t *out, uint32_t *len, const uint32_t *cap)
{
    if (ctx == nullptr || ctx->md == nullptr || out == nullptr || len == nullptr || cap == nullptr) {
        LAYER_MSG("input para is null.");
        return CMSVLT_ERR_PARAM;
    }
    // Every supported digest fits 64 octets; refuse a smaller buffer outright.
    if (*cap < CMSVLT_DIGEST_MAX) {
        LAYER_MSG("input para is null.");
        return CMSVLT_ERR_PARAM;
    }
    unsigned int n = 0;
    if (EVP_DigestFinal(ctx->md, out, &n) != 1) {
        LAYER_MSG("EVP_DigestFinal failed.");
        return CMSVLT_ERR_CRYPTO;
    }
    *len = n;
    return CMSVLT_OK;
}

void CmsvltMdDestoryCtx(CmsvltMdCtx *ctx)
{
    if (ctx == nullptr) {
        LAYER_MSG("input para is null.");
        return;
    }
    EVP_MD_CTX_free(ctx->md);
    free(ctx);
    ERR_clear_error();
}

uint32_t CmsvltCryptoVerifyCreateCtx(CmsvltCryptoVerifyCtx **ctx)
{
    if (ctx == nullptr) {
        LAYER_MSG("input ctx is null.");
        return CMSVLT_ERR_GENERIC;
    }
    uint32_t ret = CmsvltMallocWith0((void **)ctx, sizeof(CmsvltCryptoVerifyCtx));
    if (ret != CMSVLT_OK) {
        LAYER_MSG("CmsvltMalloc failed. (ret=%u)", ret);
        return ret;
    }
    (*ctx)->stamp = CMSVLT_MD_STAMP;
    return CMSVLT_OK;
}

// Builds a public RSA key (or an RSA-PSS key) from big-endian modulus and exponent.
static EVP_PKEY *InternalBuildRsaKey(const CmsvltBigInt *n, const CmsvltBigInt *e, bool pss)
{
    EVP_PKEY *key = nullptr;
    BIGNUM *bn = BN_bin2bn(n->data, (int)n->len, nullptr);
    BIGNUM *be = BN_bin2bn(e->data, (int)e->len, nullptr);
    OSSL_PARAM_BLD *bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM *params = nullptr;
    EVP_PKEY_CTX *pctx = nullptr;
    if (bn == nullptr || be == nullptr || bld == nullptr ||
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, be) != 1) {
        LAYER_MSG("RSA_set0_key failed.");
        goto out;
    }
    params = OSSL_PARAM_BLD_to_param(bld);
    pctx = EVP_PKEY_CTX_new_from_name(nullptr, pss ? "RSA-PSS" : "RSA", nullptr);
    if (params == nullptr || pctx == nullptr || EVP_PKEY_fromdata_init(pctx) != 1 ||
        EVP_PKEY_fromdata(pctx, &key, EVP_PKEY_PUBLIC_KEY, params) != 1) {
        LAYER_MSG("EVP_PKEY_new failed.");
        key = nullptr;
    }
out:
    EVP_PKEY_CTX_free(pctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    BN_free(bn);
    BN_free(be);
    return key;
}

uint32_t CmsvltCryptoVerifyInit(CmsvltCryptoVerifyCtx *ctx, const CmsvltVerifyInfo *info)
{
    if (ctx == nullptr || info == nullptr || info->modulus == nullptr || info->exponent == nullptr) {
        LAYER_MSG("input para is null.");
        return CMSVLT_ERR_PARAM;
    }
    if (info->keyType != AOID_RSA && info->keyType != AOID_RSASSAPSS) {
        LAYER_MSG("EVP_PKEY_new failed.");
        return CMSVLT_ERR_VERIFY_SETUP;
    }
    if (info->modulus->len == 0 || info->modulus->len > CMSVLT_KEY_MAX || info->exponent->len == 0 ||
        info->exponent->len > CMSVLT_KEY_MAX) {
        LAYER_MSG("RSA_set0_key failed.");
        return CMSVLT_ERR_VERIFY_SETUP;
    }
    EVP_PKEY *key = InternalBuildRsaKey(info->modulus, info->exponent, info->keyType == AOID_RSASSAPSS);
    if (key == nullptr) {
        return CMSVLT_ERR_VERIFY_SETUP;
    }
    EVP_PKEY_free(ctx->key);
    ctx->key = key;
    const EVP_MD *md = InternalGetEvpMd(info->digest);
    uint32_t ret = CMSVLT_OK;
    if (md == nullptr) {
        LAYER_MSG("_cvb_get_openssl_evpmd failed.");
        ret = CMSVLT_ERR_MALLOC;
    } else {
        EVP_MD_CTX_free(ctx->md);
        ctx->md = EVP_MD_CTX_new();
        if (ctx->md == nullptr) {
            LAYER_MSG("EVP_MD_CTX_new failed.");
            ret = CMSVLT_ERR_MALLOC;
        } else {
            (void)EVP_MD_CTX_reset(ctx->md);
            if (EVP_DigestInit_ex(ctx->md, md, nullptr) != 1) {
                LAYER_MSG("EVP_VerifyInit_ex failed.");
                ret = CMSVLT_ERR_VERIFY_SETUP;
            }
        }
    }
    if (ret != CMSVLT_OK) {
        EVP_PKEY_free(ctx->key);
        ctx->key = nullptr;
        EVP_MD_CTX_free(ctx->md);
        ctx->md = nullptr;
    }
    return ret;
}

uint32_t CmsvltCryptoVerifyUpdate(CmsvltCryptoVerifyCtx *ctx, const uint8_t *data, uint32_t len)
{
    if (ctx == nullptr || ctx->md == nullptr || data == nullptr || len == 0) {
        LAYER_MSG("input para is invalid.");
        return CMSVLT_ERR_PARAM;
    }
    if (EVP_DigestUpdate(ctx->md, data, len) != 1) {
        LAYER_MSG("EVP_VerifyUpdate failed.");
        return CMSVLT_ERR_CRYPTO;
    }
    return CMSVLT_OK;
}

uint32_t CmsvltCryptoVerifyFinal(CmsvltCryptoVerifyCtx *ctx, const uint8_t *sig, uint32_t len, int32_t *result)
{
    if (result == nullptr) {
        LAYER_MSG("r_result is null.");
        return CMSVLT_ERR_PARAM;
    }
    *result = 0;
    if (ctx == nullptr || sig == nullptr || len == 0 || ctx->key == nullptr || ctx->md == nullptr) {
        LAYER_MSG("in para is invalid.");
        return CMSVLT_ERR_PARAM;
    }
    // A producer may strip leading zero octets of the signature: restore them
    // up to the modulus size before handing it to the library.
    int key_size = EVP_PKEY_get_size(ctx->key);
    const uint8_t *use = sig;
    uint8_t *padded = nullptr;
    uint32_t use_len = len;
    if (key_size > 0 && len < (uint32_t)key_size) {
        uint32_t ret = CmsvltMallocWith0((void **)&padded, (uint64_t)key_size);
        if (ret != CMSVLT_OK) {
            LAYER_MSG("CmsvltMalloc failed.");
            return ret;
        }
        if (memcpy_s(padded + (key_size - len), len, sig, len) != EOK) {
            LAYER_MSG("memcpy_s failed. (ret=%d)", -1);
            free(padded);
            return CMSVLT_ERR_COPY;
        }
        use = padded;
        use_len = (uint32_t)key_size;
    }
    int ok = EVP_VerifyFinal(ctx->md, use, use_len, ctx->key);
    *result = (ok == 1) ? 1 : 0;
    free(padded);
    ERR_clear_error();
    return CMSVLT_OK;
}

void CmsvltCryptoVerifyDestroyCtx(CmsvltCryptoVerifyCtx *ctx)
{
    if (ctx == nullptr) {
        LAYER_MSG("in para is null.");
        return;
    }
    EVP_MD_CTX_free(ctx->md);
    EVP_PKEY_free(ctx->key);
    free(ctx);
    ERR_clear_error();
}

uint32_t InternalHashContent(const uint8_t *data, uint32_t len, uint32_t aoid, uint8_t *out, uint32_t *outLen)
{
    CmsvltMdCtx *md = nullptr;
    uint32_t ret = CmsvltMdCreateCtx(&md);
    if (ret != CMSVLT_OK) {
        return ret;
    }
    uint32_t cap = CMSVLT_DIGEST_MAX;
    ret = CmsvltMdInit(md, aoid);
    if (ret == CMSVLT_OK) {
        ret = CmsvltMdUpdate(md, data, len);
    }
    if (ret == CMSVLT_OK) {
        ret = CmsvltMdFinal(md, out, outLen, &cap);
    }
    CmsvltMdDestoryCtx(md);
    return ret;
}

uint32_t InternalReadFile(const char *path, uint8_t **data, uint32_t *len)
{
    if (path == nullptr || path[0] == '\0') {
        CMSVLT_ERR(CMSVLT_ERR_PARAM, "Empty file path.");
        return CMSVLT_ERR_PARAM;
    }
    FILE *fp = CmsvltFileOpen(path, "rb");
    if (fp == nullptr) {
        CMSVLT_ERR(CMSVLT_ERR_FILE_OPEN, "Can not open file.");
        return CMSVLT_ERR_FILE_OPEN;
    }
    uint64_t size = CmsvltFileGetSize(fp);
    uint32_t ret = CMSVLT_OK;
    uint8_t *buf = nullptr;
    if (size == 0) {
        ret = CMSVLT_ERR_FILE_EMPTY;
    } else if (size > CMSVLT_MAX_INPUT_LEN) {
        ret = CMSVLT_ERR_FILE_TOO_LONG;
    } else if ((ret = CmsvltMalloc((void **)&buf, size)) == CMSVLT_OK) {
        if (CmsvltFileRead(buf, size, fp) != size) {
            ret = CMSVLT_ERR_FILE_READ;
            free(buf);
            buf = nullptr;
        }
    }
    (void)CmsvltFileClose(fp);
    if (ret != CMSVLT_OK) {
        CMSVLT_ERR_CODE(ret);
        return ret;
    }
    *data = buf;
    *len = (uint32_t)size;
    return CMSVLT_OK;
}
