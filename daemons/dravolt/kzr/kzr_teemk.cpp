// Key blobs of the trusted application and the check of the storage-root-key
// primitive record.
#include <string.h>

#include "cac_adapter.h"
#include "cac_env.h"
#include "kzr_ctx.h"
#include "kzr_rk.h"

namespace {

constexpr uint32_t kAreaLen = 16;

bool HasTag(uint32_t alg) {
  return alg == CAC_ALG_AES128_GCM || alg == CAC_ALG_AES256_GCM || alg == CAC_ALG_SM4_GCM;
}

uint64_t CheckAlgInfo(KzrCtx *ctx, const SrkPrimitive *p) {
  if (CacAlgIdToType(p->pbkdfAlgId) != CAC_ALG_TYPE_PBKDF2 || p->pbkdfAlgId == 3079) {
    KZR_LOG_ERR(ctx, "CheckRkPrimitive pbkdfAlgId %u failed.", p->pbkdfAlgId);
    return KZR_ERR_PARAM;
  }
  if (CacAlgIdToType(p->encAlgId) != CAC_ALG_TYPE_SYMM || p->encAlgId == 10 || p->encAlgId == 11 ||
      p->encAlgId == 14) {
    KZR_LOG_ERR(ctx, "CheckRkPrimitive encAlgId %u failed.", p->encAlgId);
    return KZR_ERR_PARAM;
  }
  bool ivOk = HasTag(p->encAlgId) ? p->ivLen >= 1 && p->ivLen <= 64
                                  : p->ivLen == CacSymmIvLen(p->encAlgId);
  if (!ivOk) {
    KZR_LOG_ERR(ctx, "CheckRkPrimitive ivLen %u not match encAlgId %u failed.", p->ivLen,
                p->encAlgId);
    return KZR_ERR_PARAM;
  }
  return KZR_OK;
}

}  // namespace

extern "C" {

uint64_t CheckRkPrimitive(KzrCtx *ctx, const SrkPrimitive *p) {
  if (p == nullptr) {
    KZR_LOG_PARAM_INVALID(ctx);
    return KZR_ERR_PARAM;
  }
  if (p->version > 1) {
    KZR_LOG_ERR(ctx, "CheckRkPrimitive version failed %u.", p->version);
    return KZR_ERR_PARAM;
  }
  if (p->version == 0) {
    if (p->materialLen != 32) {
      KZR_LOG_ERR(ctx, "default primitives->materialLen != 32, materialLen is %u.", p->materialLen);
      return KZR_ERR_PARAM;
    }
    return KZR_OK;
  }
  if (CheckAlgInfo(ctx, p) != KZR_OK) {
    KZR_LOG_ERR(ctx, "CheckRkPrimitive algInfo failed.");
    return KZR_ERR_PARAM;
  }
  if (p->materialLen < 1 || p->materialLen > 256) {
    KZR_LOG_ERR(ctx, "CheckRkPrimitive failed, materialLen is %u.", p->materialLen);
    return KZR_ERR_PARAM;
  }
  if (p->saltLen < 16 || p->saltLen > 60) {
    KZR_LOG_ERR(ctx, "CheckRkPrimitive failed, saltLen is %u.", p->saltLen);
    return KZR_ERR_PARAM;
  }
  if (p->deriverKeyLen < 32 || p->deriverKeyLen > 512) {
    KZR_LOG_ERR(ctx, "CheckRkPrimitive failed, deriverKeyLen is %u.", p->deriverKeyLen);
    return KZR_ERR_PARAM;
  }
  if (p->iter < 1001 || p->iter > 10001) {
    KZR_LOG_ERR(ctx, "CheckRkPrimitive failed, iter is %u.", p->iter);
    return KZR_ERR_PARAM;
  }
  return KZR_OK;
}

uint64_t ParseTeeMk(KzrCtx *ctx, const uint8_t *blob, uint32_t blobLen, uint32_t *alg,
                    uint8_t **iv, uint32_t *ivLen, uint8_t **tag, uint32_t *tagLen,
                    uint8_t *cipher, uint32_t *cipherLen) {
  if (blob == nullptr || alg == nullptr || iv == nullptr || ivLen == nullptr || tag == nullptr ||
      tagLen == nullptr || cipherLen == nullptr) {
    KZR_LOG_PARAM_INVALID(ctx);
    return KZR_ERR_PARAM;
  }
  if (blobLen < KZR_TEEMK_HEAD) {
    KZR_LOG_ERR(ctx, "ParseTeeMk memcpy_s fail, output buff not enough");
    return KZR_ERR_BUFF_SMALL;
  }
  uint32_t a;
  memcpy(&a, blob, 4);
  uint32_t n = 0;
  uint64_t ret = CacEnvGetIvLen(ctx, &n);
  if (ret != KZR_OK || n > kAreaLen) {
    KZR_LOG_ERR(ctx, "ParseTeeMk not support tee.");
    return ret != KZR_OK ? ret : uint64_t{KZR_ERR_PARAM};
  }
  uint32_t len = blobLen - KZR_TEEMK_HEAD;
  if (len > *cipherLen || (len != 0 && cipher == nullptr)) {
    KZR_LOG_ERR(ctx, "ParseTeeMk memcpy_s fail, output buff not enough");
    return KZR_ERR_BUFF_SMALL;
  }
  uint8_t *ivCopy = static_cast<uint8_t *>(VbrnBuffClone(ctx, blob + 4, n, "", __LINE__));
  uint8_t *tagCopy =
      static_cast<uint8_t *>(VbrnBuffClone(ctx, blob + 4 + kAreaLen, kAreaLen, "", __LINE__));
  if ((n != 0 && ivCopy == nullptr) || tagCopy == nullptr) {
    KZR_MEM_FREE(ctx, ivCopy);
    KZR_MEM_FREE(ctx, tagCopy);
    return KZR_ERR_MALLOC;
  }
  if (len != 0) memcpy(cipher, blob + KZR_TEEMK_HEAD, len);
  *cipherLen = len;
  *alg = a;
  *iv = ivCopy;
  *ivLen = n;
  *tag = tagCopy;
  *tagLen = kAreaLen;
  return KZR_OK;
}

uint64_t FillTeeMk(KzrCtx *ctx, const uint8_t *cipher, uint32_t cipherLen, uint32_t alg,
                   const uint8_t *iv, uint32_t ivLen, const uint8_t *tag, uint32_t tagLen,
                   uint8_t *blob, uint32_t *blobLen) {
  if (blob == nullptr || blobLen == nullptr || (cipher == nullptr && cipherLen != 0) ||
      (iv == nullptr && ivLen != 0)) {
    KZR_LOG_PARAM_INVALID(ctx);
    return KZR_ERR_PARAM;
  }
  if (ivLen > kAreaLen) {
    KZR_LOG_ERR(ctx, "FillTeeMk ivLen is wrong, actual %u.", ivLen);
    return KZR_ERR_KSF_FORMAT;
  }
  if (HasTag(alg) && (tag == nullptr || tagLen != kAreaLen)) {
    KZR_LOG_ERR(ctx, "tag len error, taglen: %u", tagLen);
    return KZR_ERR_KSF_FORMAT;
  }
  if (*blobLen < KZR_TEEMK_HEAD || cipherLen > *blobLen - KZR_TEEMK_HEAD) {
    KZR_LOG_ERR(ctx, "FillTeeMk memcpy_s cipher fail");
    return KZR_ERR_BUFF_SMALL;
  }
  memset(blob, 0, KZR_TEEMK_HEAD);
  memcpy(blob, &alg, 4);
  if (ivLen != 0) memcpy(blob + 4, iv, ivLen);
  if (HasTag(alg)) memcpy(blob + 4 + kAreaLen, tag, kAreaLen);
  if (cipherLen != 0) memcpy(blob + KZR_TEEMK_HEAD, cipher, cipherLen);
  *blobLen = cipherLen + KZR_TEEMK_HEAD;
  return KZR_OK;
}

}  // extern "C"
