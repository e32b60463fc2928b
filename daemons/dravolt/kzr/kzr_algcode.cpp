// Algorithm short codes of key-store records, the support checks of the
// configured algorithms, running digest arrays, the export-file key
// derivation, and the version-3 record builders.
#include <openssl/crypto.h>
#include <string.h>

#include "cac_adapter.h"
#include "cac_env.h"
#include "kzr_ctx.h"
#include "kzr_ksf.h"
#include "kzr_rk.h"
#include "vbrn_util.h"

namespace {

// Short code n (0..4) names the n-th entry of each column; 0 and 1 both name
// the SHA-256 family.
constexpr uint32_t kHashByCode[] = {CAC_ALG_SHA256, CAC_ALG_SHA256, CAC_ALG_SHA384, CAC_ALG_SHA512,
                                    CAC_ALG_SM3};
constexpr uint32_t kCodeCount = sizeof(kHashByCode) / sizeof(kHashByCode[0]);

uint64_t DecodeCode(uint8_t code, uint32_t base, uint32_t *alg) {
  if (code >= kCodeCount || alg == nullptr) return KZR_ERR_ALG_CODE;
  *alg = kHashByCode[code] - CAC_ALG_SHA256 + base;
  return KZR_OK;
}

uint8_t EncodeCode(uint32_t alg, uint32_t base) {
  if (alg >= base + 1 && alg <= base + 3) return static_cast<uint8_t>(alg - base + 1);
  return 1;
}

bool SymmUsable(uint32_t alg) {
  return alg == 0 || alg == CAC_ALG_AES128_CBC || alg == CAC_ALG_AES256_CBC ||
         alg == CAC_ALG_AES128_GCM || alg == CAC_ALG_AES256_GCM || CacCheckPriSupportSymAlg(alg);
}
bool HashUsable(KzrCtx *ctx, uint32_t alg) {
  if (alg == 0 || alg == CAC_ALG_SHA256 || CacCheckPriSupportHashAlg(alg)) return true;
  KZR_LOG_ERR(ctx, "Hash alg %u not supported for internal algorithm", alg);
  return false;
}
bool HmacUsable(KzrCtx *ctx, uint32_t alg) {
  if (alg == 0 || alg == CAC_ALG_HMAC_SHA256 || CacCheckPriSupportHmacAlg(alg)) return true;
  KZR_LOG_ERR(ctx, "Hmac alg %u not supported for internal algorithm", alg);
  return false;
}
bool KdfUsable(KzrCtx *ctx, uint32_t alg) {
  if (alg == 0 || alg == CAC_ALG_PBKDF2_SHA256 || CacCheckPriSupportKdfAlg(alg)) return true;
  KZR_LOG_ERR(ctx, "Kdf alg %u not supported for internal algorithm", alg);
  return false;
}

// The header-hash and record-HMAC fields of a key-store file hold 32 bytes,
// so a store kept in files cannot use the 48- and 64-byte digests.
bool FitsKsfFields(const KzrCtx *ctx, uint32_t alg) {
  if (ctx != nullptr && ctx->ksfMode == 1) return true;
  return alg != CAC_ALG_SHA384 && alg != CAC_ALG_SHA512 && alg != CAC_ALG_HMAC_SHA384 &&
         alg != CAC_ALG_HMAC_SHA512;
}

uint64_t CheckAgainstCfg(KzrCtx *ctx, uint64_t (*decode)(uint8_t, uint32_t *), uint8_t code,
                         uint32_t configured, uint32_t *same, const char *convertMsg,
                         const char *diffMsg) {
  uint32_t alg = 0;
  if (decode(code, &alg) != KZR_OK) {
    KZR_LOG_ERR(ctx, "%s", convertMsg);
    return KZR_ERR_ALG_CODE;
  }
  if (alg != configured) {
    VbrnLog(ctx, "", __LINE__, VBRN_LOG_ERROR, diffMsg, configured, alg);
    if (same != nullptr) *same = 0;
  }
  return KZR_OK;
}

}  // namespace

extern "C" {

uint64_t CvtShortCodeToHashAlg(uint8_t code, uint32_t *alg) {
  return DecodeCode(code, CAC_ALG_SHA256, alg);
}
uint64_t CvtShortCodeToHmacAlg(uint8_t code, uint32_t *alg) {
  return DecodeCode(code, CAC_ALG_HMAC_SHA256, alg);
}
uint64_t CvtShortCodeToKdfAlg(uint8_t code, uint32_t *alg) {
  return DecodeCode(code, CAC_ALG_PBKDF2_SHA256, alg);
}
uint8_t CvtHashAlgToShortCode(uint32_t alg) { return EncodeCode(alg, CAC_ALG_SHA256); }
uint8_t CvtHmacAlgToShortCode(uint32_t alg) { return EncodeCode(alg, CAC_ALG_HMAC_SHA256); }
uint8_t CvtKdfAlgToShortCode(uint32_t alg) { return EncodeCode(alg, CAC_ALG_PBKDF2_SHA256); }

uint32_t CheckSupportConfigAlg(KzrCtx *ctx, const KzrAlgConfig *cfg) {
  if (cfg == nullptr) return 0;
  if (!SymmUsable(cfg->symAlg)) {
    KZR_LOG_ERR(ctx, "Check Symmetric alg failed, algId = %u", cfg->symAlg);
    return 0;
  }
  if (!HashUsable(ctx, cfg->hashAlg)) {
    KZR_LOG_ERR(ctx, "Check hash alg failed, algId = %u", cfg->hashAlg);
    return 0;
  }
  if (!FitsKsfFields(ctx, cfg->hashAlg)) {
    KZR_LOG_ERR(ctx, "Hash alg %u does not fit the 32-byte key-store hash field",
                cfg->hashAlg);
    return 0;
  }
  if (!HmacUsable(ctx, cfg->hmacAlg)) {
    KZR_LOG_ERR(ctx, "Check hmac alg failed, algId = %u", cfg->hmacAlg);
    return 0;
  }
  if (!FitsKsfFields(ctx, cfg->hmacAlg)) {
    KZR_LOG_ERR(ctx, "Hmac alg %u does not fit the 32-byte key-store HMAC field",
                cfg->hmacAlg);
    return 0;
  }
  if (!KdfUsable(ctx, cfg->kdfAlg) || cfg->workkeyIter > 100000u) {
    KZR_LOG_ERR(ctx, "Check kdf failed, algId = %u workKeyIter = %u", cfg->kdfAlg,
                cfg->workkeyIter);
    return 0;
  }
  if (cfg->saltLen != 0 && cfg->saltLen != 16 && cfg->saltLen != 32) {
    KZR_LOG_ERR(ctx, "Check ivLen saltLen failed, saltLen = %u", cfg->saltLen);
    return 0;
  }
  return 1;
}

uint64_t KzrCheckInternalDegistAlgIsSupport(KzrCtx *ctx, const KzrKsfRk *rk) {
  uint32_t hash = 0, hmac = 0, kdf = 0;
  if (CvtShortCodeToHashAlg(rk->hashCode, &hash) != KZR_OK) {
    KZR_LOG_ERR(ctx, "Hash Alg %hhu is not support", rk->hashCode);
    return KZR_ERR_ALG_CODE;
  }
  if (CvtShortCodeToHmacAlg(rk->hmacCode, &hmac) != KZR_OK) {
    KZR_LOG_ERR(ctx, "Hmac Alg %hhu is not support", rk->hmacCode);
    return KZR_ERR_ALG_CODE;
  }
  if (CvtShortCodeToKdfAlg(rk->kdfCode, &kdf) != KZR_OK) {
    KZR_LOG_ERR(ctx, "Kdf Alg %hhu is not support", rk->kdfCode);
    return KZR_ERR_ALG_CODE;
  }
  // A file naming a digest or HMAC wider than its 32-byte fields cannot be
  // checked and is refused before any hash is computed.
  if (!HashUsable(ctx, hash) || !HmacUsable(ctx, hmac) || !KdfUsable(ctx, kdf) ||
      hash == CAC_ALG_SHA384 || hash == CAC_ALG_SHA512 || hmac == CAC_ALG_HMAC_SHA384 ||
      hmac == CAC_ALG_HMAC_SHA512) {
    return KZR_ERR_ALG_CODE;
  }
  return KZR_OK;
}

uint64_t KzrCheckHashAlgoId(KzrCtx *ctx, uint8_t code, uint32_t *same) {
  return CheckAgainstCfg(ctx, CvtShortCodeToHashAlg, code, CfgGetHashAlg(ctx), same,
                         "Failed to convert the hash algorithm.",
                         "HashAlgo in conf(%u) is different from hashAlgo in file(%u)");
}
uint64_t KzrCheckHmacAlgoId(KzrCtx *ctx, uint8_t code, uint32_t *same) {
  return CheckAgainstCfg(ctx, CvtShortCodeToHmacAlg, code, CfgGetHmacAlg(ctx), same,
                         "Failed to convert the hash algorithm.",
                         "HmacAlgo in conf(%u) is different from HmacAlgo in file(%u)");
}
uint64_t KzrCheckKdfAlgoId(KzrCtx *ctx, uint8_t code, uint32_t *same) {
  return CheckAgainstCfg(ctx, CvtShortCodeToKdfAlg, code, CfgGetKdfAlg(ctx), same,
                         "Failed to convert the pbkdf algorithm.",
                         "KdfAlgo in conf(%u) is different from kdfAlgo in file(%u)");
}

// ---- digest arrays ----------------------------------------------------------------

uint64_t KzrDigestInitArr(KzrCtx *ctx, KzrDigestArr *arr, uint32_t alg) {
  if (arr == nullptr || arr->count > KZR_DIGEST_ARR_MAX) return KZR_ERR_PARAM;
  for (uint32_t i = 0; i < arr->count; i++) {
    uint64_t ret = CacDigestInit(ctx->cacLibCtx, &arr->ctxs[i], alg);
    if (ret != KZR_OK) return ret;
  }
  return KZR_OK;
}

uint64_t KzrDigestInitWithShortCode(KzrCtx *ctx, KzrDigestArr *arr, uint8_t code) {
  uint32_t alg = 0;
  if (CvtShortCodeToHashAlg(code, &alg) != KZR_OK) return KZR_ERR_ALG_CODE;
  return KzrDigestInitArr(ctx, arr, alg);
}

uint64_t KzrDigestUpdateArr(KzrCtx *ctx, KzrDigestArr *arr, const uint8_t *data, uint32_t len) {
  for (uint32_t i = arr->firstUpdate; i < arr->count; i++) {
    if (arr->ctxs[i] == nullptr) return KZR_ERR_PARAM;
    uint64_t ret = CacDigestUpdate(ctx->cacLibCtx, arr->ctxs[i], data, len);
    if (ret != KZR_OK) return ret;
  }
  return KZR_OK;
}

uint64_t KzrDigestFinalOne(KzrCtx *ctx, KzrDigestArr *arr, uint32_t index, uint8_t *out,
                           uint32_t *outLen) {
  if (index >= arr->count || arr->ctxs[index] == nullptr) return KZR_ERR_PARAM;
  return CacDigestFinal(ctx->cacLibCtx, &arr->ctxs[index], out, outLen);
}

void KzrDigestReleaseArr(KzrCtx *ctx, KzrDigestArr *arr) {
  for (uint32_t i = 0; i < KZR_DIGEST_ARR_MAX; i++) {
    if (arr->ctxs[i] != nullptr) CacDigestReleaseCtx(ctx->cacLibCtx, &arr->ctxs[i]);
  }
}

// ---- export-file keys, versions, version-3 records ----------------------------------

uint64_t DeriveKey(KzrCtx *ctx, const uint8_t *header, const uint8_t *pwd, uint32_t pwdLen,
                   uint8_t *key1, uint32_t key1Len, uint8_t *key2, uint32_t key2Len) {
  // The header is in host order when it reaches here.
  uint32_t iter1 = 0, iter2 = 0;
  memcpy(&iter1, header + 8, 4);
  memcpy(&iter2, header + 64, 4);
  CacSaltParam s1 = {header + 12, 16, static_cast<int32_t>(iter1)};
  CacSaltParam s2 = {header + 68, 16, static_cast<int32_t>(iter2)};
  if (CacPbkdf2(ctx->cacLibCtx, CAC_ALG_PBKDF2_SHA256, pwd, pwdLen, &s1, key1Len, key1) != 0 ||
      CacPbkdf2(ctx->cacLibCtx, CAC_ALG_PBKDF2_SHA256, pwd, pwdLen, &s2, key2Len, key2) != 0) {
    KZR_LOG_ERR(ctx, "CacPbkdf2() fail.");
    return KZR_ERR_KDF;
  }
  return KZR_OK;
}

uint32_t GenNewKsfVersion(KzrCtx *ctx) {
  uint32_t hw = ctx->haveHw == 1 || ctx->isEnclave == 1;
  KZR_LOG(ctx, VBRN_LOG_INFO, "Begin to create ksf, hardware flag: %d.", static_cast<int>(hw));
  if (ctx->ksfMode == 1) return 2;
  return hw ? 3 : 2;
}

uint64_t KzrGetMKRecordLen(KzrCtx *ctx, uint32_t *recordLen) {
  if (ctx->isEnclave == 1) {
    *recordLen = KSF_MK_LEN;
    return KZR_OK;
  }
  uint32_t cipherLen = 0;
  int r = VbrnHwGetCipherLen(ctx, KZR_MK_CREATE_MAX, &cipherLen);
  if (r != 0) return static_cast<uint64_t>(static_cast<uint32_t>(r));
  *recordLen = (cipherLen <= 127 || ctx->softLevelRk == 1) ? KSF_MK_LEN : cipherLen + 128;
  return KZR_OK;
}

uint64_t MakeV3HardKsfMk(KzrCtx *ctx, uint8_t *record, const KzrMemMk *mk, uint32_t *recordLen,
                         const KsfHardRk *hardRk) {
  uint8_t plain[128];
  uint32_t plainLen = sizeof(plain);
  uint32_t cipherLen = 0;
  uint64_t ret = CacAdaptRandom(ctx, record + 72, 16);
  if (ret == KZR_OK) ret = UnprotectData(ctx, mk->key, mk->keyLen, plain, &plainLen);
  if (ret == KZR_OK) {
    if (ctx->softLevelRk == 1) {
      uint32_t alg = CfgGetSymAlg(ctx);
      memcpy(record + 28, &alg, 4);
      VbrnBuff iv = {record + 72, 16};
      cipherLen = 160;
      ret = KzrEncBySrk(ctx, hardRk, alg, plain, plainLen, &iv, record + 96, &cipherLen);
    } else {
      cipherLen = *recordLen - 96;
      ret = KzrEncByHrk(ctx, hardRk, plain, plainLen, record + 96, &cipherLen);
    }
    if (ret != KZR_OK) KZR_LOG_ERR(ctx, "MakeV3HardKsfMk encrypt fail, return value %lu", ret);
  }
  if (ret == KZR_OK) {
    memcpy(record + 88, &cipherLen, 4);
    *recordLen = 96 + (cipherLen > 160 ? cipherLen : 160);
    CvtByteOrderForKsfMk(record, VBRN_HOST_TO_NET, 3);
  }
  OPENSSL_cleanse(plain, sizeof(plain));
  return ret;
}

uint64_t MakeV3UserDefineSrkKsfMk(KzrCtx *ctx, uint8_t *record, const KzrMemMk *mk,
                                  uint32_t *recordLen) {
  // Wrapped form: u32 algorithm, 16-byte vector, 16-byte tag, cipher text.
  // The reader takes at most 128 cipher bytes (tag included), so nothing
  // longer is written.
  constexpr uint32_t kCipherRoom = 128;
  if (mk->keyLen < KZR_TEEMK_HEAD) return KZR_ERR_PARAM;
  uint32_t alg = 0;
  memcpy(&alg, mk->key, 4);
  uint32_t cipherLen = mk->keyLen - KZR_TEEMK_HEAD;
  if (cipherLen > kCipherRoom) {
    KZR_LOG_ERR(ctx, "MakeV3UserDefineSrkKsfMk memcpy fail, output buff not enough");
    return KZR_ERR_BUFF_SMALL;
  }
  memcpy(record + 28, &alg, 4);
  memcpy(record + 72, mk->key + 4, 16);
  memcpy(record + 96, mk->key + KZR_TEEMK_HEAD, cipherLen);
  if (CacIsGcmAlg(alg)) {
    if (cipherLen + CAC_GCM_TAG_LEN > kCipherRoom) {
      KZR_LOG_ERR(ctx, "MakeV3UserDefineSrkKsfMk memcpy cipher fail, cipherLen = %u", cipherLen);
      return KZR_ERR_BUFF_SMALL;
    }
    memcpy(record + 96 + cipherLen, mk->key + 20, CAC_GCM_TAG_LEN);
    cipherLen += CAC_GCM_TAG_LEN;
  }
  memcpy(record + 88, &cipherLen, 4);
  *recordLen = KSF_MK_LEN;
  CvtByteOrderForKsfMk(record, VBRN_HOST_TO_NET, 3);
  return KZR_OK;
}

}  // extern "C"
