// Protected passwords: an SdpPwdHeader and a PBKDF2 key derived from the
// password with a random salt. No master key is involved.
#include "kzr_sys.h"
#include "sdp_internal.h"

namespace {

constexpr uint32_t kPwdMax = 0x6400000u;
constexpr uint32_t kPwdCopyV1 = 32;  // the header bytes verification reads in version 1
// The shortest derived key protection writes: a shorter one would match a
// wrong password once in 256^L. Verification still takes the shorter keys
// stored before.
constexpr uint32_t kPwdKeyMin = 16;

// The algorithm must be a PBKDF2 id; wrongKind is the code otherwise.
uint64_t CheckPbkdf2Alg(KzrCtx *ctx, uint32_t alg, uint64_t wrongKind) {
  SdpAlgProp prop;
  uint64_t ret = SdpGetAlgPropertyEx(ctx, alg, &prop);
  if (ret != KZR_OK) {
    SDP_LOG_ERR(ctx, "[SDP] Get algorithm property failed.");
    return ret;
  }
  if (prop.kind != CAC_ALG_TYPE_PBKDF2) {
    SDP_LOG_ERR(ctx, "[SDP] algType(%u) is out of bounds.", prop.kind);
    return wrongKind;
  }
  return KZR_OK;
}

uint64_t CheckPwdParams(KzrCtx *ctx, const uint8_t *pwd, uint32_t pwdLen, const uint8_t *out,
                        uint32_t outLen, uint32_t minOutLen, uint32_t alg, uint32_t iter) {
  if (pwd == nullptr || out == nullptr || outLen < minOutLen || pwd == out || pwdLen > kPwdMax) {
    SDP_LOG_ERR(ctx, "[SDP] CheckPwdParams failed. plainLen: %u", pwdLen);
    return KZR_ERR_PARAM;
  }
  if (iter < 1 || iter > SDP_ITER_MAX) {
    SDP_LOG_ERR(ctx, "KeyIterations(%u) invalid.", iter);
    return KZR_ERR_PARAM;
  }
  return CheckPbkdf2Alg(ctx, alg, SDP_ERR_ALG_KIND);
}

// Order of the checks on a stored header (host order).
uint64_t SdpCheckPwdHeaderV2(KzrCtx *ctx, uint32_t version, uint32_t expected, uint32_t iter,
                             uint32_t alg, uint32_t keyLen, uint32_t protLen, uint32_t hdrLen) {
  if (uint64_t{hdrLen} + keyLen > UINT32_MAX) {
    SDP_LOG_ERR(ctx, "[SDP] headerCipherLen cipherLen maybe tamper, headerCipherLen: %u", hdrLen);
    return SDP_ERR_CORRUPT;
  }
  if (hdrLen + keyLen > protLen) {
    SDP_LOG_ERR(ctx, "[SDP] Invalid parameter. Buffer for cipher text is not enough.");
    return KZR_ERR_INPUT_SHORT;
  }
  if (version != expected) {
    SDP_LOG_ERR(ctx, "[SDP] Ciphertext version expect %u, actually %u", expected, version);
    return SDP_ERR_VERSION;
  }
  if (iter < 1 || iter > SDP_ITER_MAX) {
    SDP_LOG_ERR(ctx, "[SDP] Iterator count is out of bounds.");
    return SDP_ERR_OUT_OF_BOUNDS;
  }
  if (CacAlgIdToType(alg) == CAC_ALG_TYPE_UNKNOWN) {
    SDP_LOG_ERR(ctx, "[SDP] CAC Get algorithm types failed.");
    return KZR_ERR_SYMM_ALG;
  }
  // A derived key of no bytes would compare nothing: every password would
  // match a bare header.
  if (keyLen == 0) {
    SDP_LOG_ERR(ctx, "[SDP] Invalid parameter. Buffer for cipher text is not enough.");
    return KZR_ERR_INPUT_SHORT;
  }
  return KZR_OK;
}

// Recomputes the derived key and compares it with the stored one.
uint64_t DoSdpVerifyPwd(KzrCtx *ctx, uint32_t alg, uint32_t keyLen, const uint8_t *stored,
                        const uint8_t *pwd, uint32_t pwdLen, const uint8_t *salt,
                        uint32_t saltLen, uint32_t iter, const char *mismatch) {
  uint64_t ret = CheckPbkdf2Alg(ctx, alg, SDP_ERR_OUT_OF_BOUNDS);
  if (ret != KZR_OK) return ret;
  uint8_t *dk = static_cast<uint8_t *>(SDP_ALLOC(ctx, keyLen));
  if (dk == nullptr) {
    SDP_LOG_ERR(ctx, "[SDP] Memory for cipher data allocate failed.");
    return KZR_ERR_MALLOC;
  }
  CacSaltParam s = {salt, saltLen, static_cast<int32_t>(iter)};
  ret = CacPbkdf2(ctx->cacLibCtx, alg, pwd, pwdLen, &s, keyLen, dk);
  if (ret != KZR_OK) {
    SDP_LOG_ERR(ctx, "[SDP] CAC pbkdf2 encrypt password failed.");
    ret = KZR_ERR_KDF;
  } else if (SdpSecureCmp(dk, stored, keyLen) != 0) {
    SDP_LOG_ERR(ctx, "%s", mismatch);
    ret = SDP_ERR_PWD_MISMATCH;
  }
  SDP_CLEAR_FREE(ctx, dk, keyLen);
  return ret;
}

uint64_t DeriveInto(KzrCtx *ctx, uint32_t alg, const uint8_t *pwd, uint32_t pwdLen,
                    const uint8_t *salt, uint32_t saltLen, uint32_t iter, uint8_t *out,
                    uint32_t outLen) {
  CacSaltParam s = {salt, saltLen, static_cast<int32_t>(iter)};
  if (CacPbkdf2(ctx->cacLibCtx, alg, pwd, pwdLen, &s, outLen, out) != KZR_OK) {
    SDP_LOG_ERR(ctx, "[SDP] CAC pbkdf2 encrypt password failed.");
    return KZR_ERR_KDF;
  }
  return KZR_OK;
}

}  // namespace

uint64_t MultiSdpGetPwdCipherLen(KzrCtx *ctx, uint32_t keyLen, uint32_t *protectedLen) {
  if (protectedLen == nullptr) {
    SDP_LOG_ERR(ctx, "[SDP] pwdCipherLen is invalid");
    return KZR_ERR_PARAM;
  }
  uint32_t e = 0;
  uint64_t ret = SdpCfgGetTlvLen(ctx, SDP_KIND_PWD, &e, 1);
  if (ret != KZR_OK) {
    SDP_LOG_ERR(ctx, "[SDP] get tlvLen fail , ret: %lu", (unsigned long)ret);
    return ret;
  }
  if (keyLen > UINT32_MAX - SDP_PWD_HEADER_V2_LEN - e) {
    SDP_LOG_ERR(ctx, "passwordHashLen len %u parameter invalid.", keyLen);
    return KZR_ERR_PARAM;
  }
  *protectedLen = SDP_PWD_HEADER_V2_LEN + e + keyLen;
  return KZR_OK;
}

uint64_t MultiSdpProtectPwdV1(KzrCtx *ctx, uint32_t alg, uint32_t iter, const uint8_t *pwd,
                              uint32_t pwdLen, uint8_t *out, uint32_t outLen) {
  uint64_t ret =
      CheckPwdParams(ctx, pwd, pwdLen, out, outLen, SDP_PWD_HEADER_V1_LEN + kPwdKeyMin, alg, iter);
  if (ret != KZR_OK) return ret;
  SdpPwdHeader h = {};
  h.version = 1;
  h.alg = alg;
  h.iter = iter;
  h.keyLen = outLen - SDP_PWD_HEADER_V1_LEN;
  memset(out, 0, SDP_PWD_HEADER_V1_LEN);
  ret = SdpRandom(ctx, h.salt, sizeof(h.salt), "[SDP] CAC calculate random failed v1.");
  if (ret != KZR_OK) {
    SDP_LOG_ERR(ctx, "[SDP] Fill password cipher text header failed.");
    return ret;
  }
  ret = DeriveInto(ctx, alg, pwd, pwdLen, h.salt, sizeof(h.salt), iter,
                   out + SDP_PWD_HEADER_V1_LEN, h.keyLen);
  if (ret != KZR_OK) {
    OPENSSL_cleanse(out, outLen);
    return ret;
  }
  SdpCvtByteOrderForSdpPwdHeader(&h, SDP_CVT_TO_NET);
  memcpy(out, &h, SDP_PWD_HEADER_V1_LEN);
  return KZR_OK;
}

uint64_t MultiSdpProtectPwdV2(KzrCtx *ctx, uint32_t alg, uint32_t iter, const uint8_t *pwd,
                              uint32_t pwdLen, uint8_t *out, uint32_t outLen) {
  uint32_t e = 0;
  uint64_t ret = SdpCfgGetTlvLen(ctx, SDP_KIND_PWD, &e, 1);
  if (ret != KZR_OK) {
    SDP_LOG_ERR(ctx, "[SDP] GetTlvLen faild.");
    return ret;
  }
  const uint32_t hdrLen = SDP_PWD_HEADER_V2_LEN + e;
  ret = CheckPwdParams(ctx, pwd, pwdLen, out, outLen, hdrLen + kPwdKeyMin, alg, iter);
  if (ret != KZR_OK) return ret;
  memset(out, 0, hdrLen);
  SdpPwdHeader h = {};
  h.version = 2;
  h.alg = alg;
  h.iter = iter;
  h.keyLen = outLen - hdrLen;
  const uint32_t saltLen = CfgGetSaltLen(ctx) == 0 ? 16 : CfgGetSaltLen(ctx);
  SdpSecret<SDP_SALT_MAX> salt;
  if (saltLen > sizeof(salt.b)) return KZR_ERR_PARAM;
  ret = SdpRandom(ctx, salt.b, saltLen, "[SDP] CAC calculate random failed v2.");
  if (ret == KZR_OK) {
    memcpy(out, &h, sizeof(h));
    ret = FillSaltBuffer(ctx, out, hdrLen, SDP_KIND_PWD, salt.b, saltLen, 1);
    if (ret != KZR_OK) SDP_LOG_ERR(ctx, "[SDP] fill salt fail.");
    memcpy(&h, out, sizeof(h));
  }
  if (ret != KZR_OK) {
    SDP_LOG_ERR(ctx, "[SDP] Fill password cipher text header failed.");
    OPENSSL_cleanse(out, hdrLen);
    return ret;
  }
  ret = DeriveInto(ctx, alg, pwd, pwdLen, salt.b, saltLen, iter, out + hdrLen, h.keyLen);
  if (ret != KZR_OK) {
    OPENSSL_cleanse(out, outLen);
    return ret;
  }
  SdpCvtByteOrderForSdpPwdHeaderEx(&h, SDP_CVT_TO_NET);
  memcpy(out, &h, sizeof(h));
  return KZR_OK;
}

uint64_t MultiSdpVerifyPwdV1(KzrCtx *ctx, const uint8_t *pwd, uint32_t pwdLen,
                             const uint8_t *prot, uint32_t protLen) {
  if (pwd == nullptr || pwdLen > kPwdMax || prot == nullptr || protLen < SDP_PWD_HEADER_V1_LEN ||
      pwd == prot) {
    SDP_LOG_ERR(ctx, "[SDP] CheckPwdParams failed. plainLen: %u", pwdLen);
    return KZR_ERR_PARAM;
  }
  SdpPwdHeader h = {};
  SdpCursor c = SdpCur(prot, protLen);
  (void)SdpCurCopy(&c, &h, kPwdCopyV1);
  SdpCvtByteOrderForSdpPwdHeader(&h, SDP_CVT_TO_HOST);
  uint64_t ret = SdpCheckPwdHeaderV2(ctx, h.version, 1, h.iter, h.alg, h.keyLen, protLen,
                                     SDP_PWD_HEADER_V1_LEN);
  if (ret != KZR_OK) return ret;
  return DoSdpVerifyPwd(ctx, h.alg, h.keyLen, prot + SDP_PWD_HEADER_V1_LEN, pwd, pwdLen, h.salt,
                        sizeof(h.salt), h.iter,
                        "[SDP] Password cipher text failed to pass the verification.");
}

uint64_t MultiSdpVerifyPwdV2(KzrCtx *ctx, const uint8_t *pwd, uint32_t pwdLen,
                             const uint8_t *prot, uint32_t protLen) {
  if (prot == nullptr || pwd == nullptr || protLen <= 3 || pwd == prot || pwdLen > kPwdMax) {
    SDP_LOG_ERR(ctx, "[SDP] CheckPwdParams failed. plainLen: %u", pwdLen);
    return KZR_ERR_PARAM;
  }
  uint32_t version = 0;
  (void)SdpPeekU32(prot, protLen, 0, &version);
  if (version == 1) return MultiSdpVerifyPwdV1(ctx, pwd, pwdLen, prot, protLen);
  uint32_t hdrLen = 0;
  uint64_t ret = SdpGetTotalLenFromHeader(ctx, prot, protLen, SDP_KIND_PWD, &hdrLen);
  if (ret != KZR_OK) {
    SDP_LOG_ERR(ctx, "[SDP] GetTotalHeaderLen faild. ");
    return ret;
  }
  if (protLen < hdrLen) {
    SDP_LOG_ERR(ctx, "[SDP] Invalid parameter. Buffer for Pwd cipher text is not enough.");
    return KZR_ERR_INPUT_SHORT;
  }
  uint8_t copy[SDP_PWD_HEADER_V2_LEN + SDP_EXT_MAX];
  SdpCursor c = SdpCur(prot, protLen);
  (void)SdpCurCopy(&c, copy, hdrLen);
  SdpPwdHeader h;
  memcpy(&h, copy, sizeof(h));
  SdpCvtByteOrderForSdpPwdHeaderEx(&h, SDP_CVT_TO_HOST);
  memcpy(copy, &h, sizeof(h));
  ret = SdpCheckPwdHeaderV2(ctx, h.version, 2, h.iter, h.alg, h.keyLen, protLen, hdrLen);
  if (ret != KZR_OK) return ret;
  uint8_t salt[SDP_SALT_MAX];
  uint32_t saltLen = sizeof(salt);
  ret = ParseSaltHeader(ctx, copy, hdrLen, SDP_KIND_PWD, salt, &saltLen);
  if (ret != KZR_OK) {
    SDP_LOG_ERR(ctx, "[SDP] parse Header salt failed.");
    return ret;
  }
  return DoSdpVerifyPwd(ctx, h.alg, h.keyLen, prot + hdrLen, pwd, pwdLen, salt, saltLen, h.iter,
                        "[SDP] Password cipher failed to pass the verification.");
}
