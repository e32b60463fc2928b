// Asymmetric keys held by the key-management trusted application: creation
// and import (with the pairwise check of an imported pair), signing,
// decryption and private-key export, and the conversions between the TA's
// layouts and DER.
#include <string.h>

#include "cac_asym.h"
#include "kzr_ctx.h"
#include "kzr_tee.h"

namespace {

constexpr uint32_t kHashLen = 8;
constexpr uint32_t kDecryptWork = 1024;
constexpr uint32_t kSm2Work = 2048;
// Room the exported private key gets beyond the private length of its spec.
constexpr uint32_t kExportExtra = 32;

// Signature algorithm of the pairwise check, by key spec.
uint32_t CheckSignAlg(uint32_t keySpec) {
  static const uint32_t kAlgs[] = {0x1401, 0x1402, 0x1403, 0x1407,
                                   0x1408, 0x1409, 0x140A, 0x140B};
  return keySpec < 8 ? kAlgs[keySpec] : 0;
}

uint32_t CoordOf(uint32_t keySpec) {
  switch (keySpec) {
    case CAC_KEYSPEC_P256: return 32;
    case CAC_KEYSPEC_P384: return 48;
    case CAC_KEYSPEC_P521: return 66;
    case CAC_KEYSPEC_SM2: return 32;
    default: return 0;
  }
}

// 65537 with or without leading zero bytes.
bool IsRsaExponent(CacConstBuf e) {
  while (e.len > 0 && e.data[0] == 0) {
    e.data++;
    e.len--;
  }
  return e.len == 3 && e.data[0] == 1 && e.data[1] == 0 && e.data[2] == 1;
}

// The pair must belong together: sign a fixed message with the private key
// and verify it with the public key.
uint64_t ImportAsymKeyCheck(KzrCtx *ctx, uint32_t keySpec, const KzrAsymImport *imp) {
  CacConstBuf pub = {imp->pub.data, imp->pub.len};
  if (CacIsRsaKeySpec(keySpec)) {
    // LV(n) LV(e): the key buffer is n, and e must be the one exponent a
    // buffer stands for, else the check would verify with another key.
    CacConstBuf parts[2];
    if (CacUtilExtractConstBuf(ctx, &pub, parts, 2) != KZR_OK || !IsRsaExponent(parts[1])) {
      KZR_LOG_ERR(ctx, "Parse rsa pub buffer failed.");
      KZR_LOG_ERR(ctx, "GetImportPubKey failed %lu.", (unsigned long)KZR_ERR_RSA_PUB_PARSE);
      return KZR_ERR_RSA_PUB_PARSE;
    }
    pub = parts[0];
  }
  uint32_t signLen = 0;
  uint64_t ret = CacGetAsymSignLen(keySpec, &signLen);
  if (ret != KZR_OK) {
    KZR_LOG_ERR(ctx, "CacGetAsymSignLen failed ret %lu.", (unsigned long)ret);
    return ret;
  }
  uint8_t *sig = static_cast<uint8_t *>(KZR_MEM_ALLOC(ctx, signLen));
  if (sig == nullptr) return KZR_ERR_MALLOC;
  uint8_t msg[16] = {1};
  CacConstBuf data = {msg, sizeof(msg)};
  CacConstBuf pri = {imp->pri.data, imp->pri.len};
  VbrnBuff s = {sig, signLen};
  ret = CacAsymSign(ctx, keySpec, CheckSignAlg(keySpec), &pri, &data, &s);
  if (ret != KZR_OK) {
    KZR_LOG_ERR(ctx, "import asym key check pri key failed.");
  } else {
    CacConstBuf sc = {sig, s.len};
    ret = CacAsymVerify(ctx, keySpec, CheckSignAlg(keySpec), &pub, &data, &sc);
    if (ret != KZR_OK) KZR_LOG_ERR(ctx, "import asym key check pub key failed.");
  }
  KZR_MEM_CLEAR_FREE(ctx, sig, signLen);
  if (ret != KZR_OK) KZR_LOG_ERR(ctx, "ImportAsymKeyCheck failed %lu.", (unsigned long)ret);
  return ret;
}

uint64_t CheckImportInfo(KzrCtx *ctx, const uint8_t *ex) {
  uint32_t a, b, c;
  memcpy(&a, ex + 14, 4);
  memcpy(&b, ex + 34, 4);
  memcpy(&c, ex + 70, 4);
  if (a < 1 || a > 16 || b < 1 || b > 32 || c < 1 || c > 128) {
    KZR_LOG_ERR(ctx, "FillImportInfo import param invalid.");
    return KZR_ERR_PARAM;
  }
  return KZR_OK;
}

// One output of command 19/23: 8-byte hash, then the key.
uint64_t ParseAsymKeyInfo(KzrCtx *ctx, const VbrnBuff *out, const char *which, VbrnBuff *hash,
                          VbrnBuff *key) {
  if (out->len < kHashLen + 1) {
    KZR_LOG_ERR(ctx, "ParseAsymKeyInfo %s is too small", which);
    return KZR_ERR_INPUT_SHORT;
  }
  uint64_t ret = CopyDest(ctx, out->data, kHashLen, hash->data, &hash->len);
  if (ret != KZR_OK) {
    KZR_LOG_ERR(ctx, "ParseAsymKeyInfo copy %sHash failed %lu.",
                strcmp(which, "pubOut") == 0 ? "pub" : "pri", (unsigned long)ret);
    return ret;
  }
  ret = CopyDest(ctx, out->data + kHashLen, out->len - kHashLen, key->data, &key->len);
  if (ret != KZR_OK) {
    KZR_LOG_ERR(ctx, "ParseAsymKeyInfo copy %s failed %lu.",
                strcmp(which, "pubOut") == 0 ? "pub" : "pri", (unsigned long)ret);
  }
  return ret;
}

uint64_t SendAsym(KzrCtx *ctx, uint32_t id, const uint8_t *tags, uint32_t count,
                  const VbrnBuff *const *items, VbrnBuff *p1, VbrnBuff *p2, VbrnBuff *p3) {
  uint8_t *msg = nullptr;
  uint32_t msgLen = 0;
  uint64_t ret = KzrConvertParamsToTlv(ctx, tags, count, items, &msg, &msgLen);
  if (ret != KZR_OK) return ret;
  VbrnBuff p0 = {msg, msgLen};
  ret = KzrInvokeCommandTa(ctx, id, 0, &p0, p1, p2, p3);
  // Import requests carry the private key in plain.
  KZR_MEM_CLEAR_FREE(ctx, msg, msgLen);
  return ret;
}

uint64_t CreateOrImport(KzrCtx *ctx, const KzrCaAsymReq *req, const KzrAsymImport *imp,
                        VbrnBuff *pubHash, VbrnBuff *pub, VbrnBuff *priHash, VbrnBuff *pri) {
  uint32_t pubCap = pub->len + kHashLen, priCap = pri->len + kHashLen;
  uint8_t *pubWork = static_cast<uint8_t *>(KZR_MEM_ALLOC(ctx, pubCap));
  uint8_t *priWork = static_cast<uint8_t *>(KZR_MEM_ALLOC(ctx, priCap));
  uint8_t exchange[KZR_TA_EXCHANGE_LEN] = {};
  uint64_t ret = pubWork == nullptr || priWork == nullptr ? uint64_t{KZR_ERR_MALLOC} : uint64_t{KZR_OK};
  if (ret == KZR_OK && imp != nullptr && imp->plain != 1) {
    if ((ret = CheckImportInfo(ctx, imp->exchange)) != KZR_OK) {
      KZR_LOG_ERR(ctx, "KzrCaCreateAsymKey FillImportInfo failed, ret = %lu.", (unsigned long)ret);
    } else {
      memcpy(exchange, imp->exchange, sizeof(exchange));
    }
  }
  VbrnBuff po = {pubWork, pubCap}, pr = {priWork, priCap};
  if (ret == KZR_OK) {
    uint32_t alg = req->alg, spec = req->keySpec, value = req->value;
    VbrnBuff a = {reinterpret_cast<uint8_t *>(&alg), 4};
    VbrnBuff k = {reinterpret_cast<uint8_t *>(&spec), 4};
    VbrnBuff v = {reinterpret_cast<uint8_t *>(&value), 4};
    VbrnBuff rk = {const_cast<uint8_t *>(req->primitive), KZR_SRK_PRIMITIVE_LEN};
    VbrnBuff ex = {exchange, sizeof(exchange)};
    static const uint8_t kTags[] = {KZR_TLV_ALG,    KZR_TLV_ASYM_KIND, KZR_TLV_ASYM_VALUE,
                                    KZR_TLV_RK,     KZR_TLV_KEY,       KZR_TLV_ASYM_ITEM,
                                    KZR_TLV_ASYM_ITEM, KZR_TLV_EXCHANGE};
    const VbrnBuff *items[8] = {&a, &k, &v, &rk, &req->protectKey,
                                imp ? &imp->pub : nullptr, imp ? &imp->pri : nullptr, &ex};
    if (imp != nullptr) {
      ret = SendAsym(ctx, KZR_TA_IMPORT_ASYM_KEY, kTags, 8, items, nullptr, &po, &pr);
      if (ret != KZR_OK) KZR_LOG_ERR(ctx, "CaImportAsymKey KzrInvokeCommandTa failed.");
    } else {
      ret = SendAsym(ctx, KZR_TA_CREATE_ASYM_KEY, kTags, 5, items, nullptr, &po, &pr);
      if (ret != KZR_OK) KZR_LOG_ERR(ctx, "KzrCaCreateAsymKey KzrInvokeCommandTa failed.");
    }
    if (ret != KZR_OK) KZR_LOG_ERR(ctx, "TEE create asym key failed %lu.", (unsigned long)ret);
  }
  if (ret == KZR_OK) {
    ret = ParseAsymKeyInfo(ctx, &po, "pubOut", pubHash, pub);
    if (ret == KZR_OK) ret = ParseAsymKeyInfo(ctx, &pr, "priOut", priHash, pri);
    if (ret != KZR_OK) {
      KZR_LOG_ERR(ctx, "KzrCaCreateAsymKey ParseAsymKeyInfo failed %lu.", (unsigned long)ret);
    }
  }
  KZR_MEM_FREE(ctx, pubWork);
  KZR_MEM_CLEAR_FREE(ctx, priWork, priCap);
  return ret;
}

bool ValidReq(const KzrCaAsymReq *req) { return req != nullptr && req->primitive != nullptr; }

}  // namespace

extern "C" {

uint64_t KzrCaEnvCreateAsymKey(KzrCtx *ctx, const KzrCaAsymReq *req, const KzrAsymImport *imp,
                               VbrnBuff *pubHash, VbrnBuff *pub, VbrnBuff *priHash,
                               VbrnBuff *pri) {
  if (!ValidReq(req) || pubHash == nullptr || pub == nullptr || priHash == nullptr ||
      pri == nullptr || pub->len > UINT32_MAX - kHashLen || pri->len > UINT32_MAX - kHashLen) {
    KZR_LOG_PARAM_INVALID(ctx);
    return KZR_ERR_PARAM;
  }
  if (imp != nullptr && imp->plain == 1) {
    uint64_t ret = ImportAsymKeyCheck(ctx, req->keySpec, imp);
    if (ret != KZR_OK) return ret;
  }
  uint64_t ret = CreateOrImport(ctx, req, imp, pubHash, pub, priHash, pri);
  if (ret != KZR_OK && imp != nullptr) {
    KZR_LOG_ERR(ctx, "KzrCaEnvCreateOrImportAsymKey failed %lu.", (unsigned long)ret);
  }
  return ret;
}

static uint64_t SignOrDecrypt(KzrCtx *ctx, uint32_t id, const KzrCaAsymReq *req,
                              const VbrnBuff *priBlob, const VbrnBuff *in, VbrnBuff *out) {
  static const uint8_t kTags[] = {KZR_TLV_ALG, KZR_TLV_ASYM_KIND, KZR_TLV_RK,
                                  KZR_TLV_KEY, KZR_TLV_ASYM_ITEM, KZR_TLV_ASYM_ITEM};
  uint32_t alg = req->alg, spec = req->keySpec;
  VbrnBuff a = {reinterpret_cast<uint8_t *>(&alg), 4};
  VbrnBuff k = {reinterpret_cast<uint8_t *>(&spec), 4};
  VbrnBuff rk = {const_cast<uint8_t *>(req->primitive), KZR_SRK_PRIMITIVE_LEN};
  const VbrnBuff *items[6] = {&a, &k, &rk, &req->protectKey, priBlob, nullptr};
  VbrnBuff data = *in;
  uint64_t ret = SendAsym(ctx, id, kTags, 6, items, &data, out, nullptr);
  if (ret != KZR_OK) {
    KZR_LOG_ERR(ctx, "%s - %d, KzrCaSignAndAsymDecOp KzrInvokeCommandTa failed.", __func__,
                __LINE__);
  }
  return ret;
}

uint64_t KzrCaEnvSign(KzrCtx *ctx, const KzrCaAsymReq *req, const VbrnBuff *priBlob,
                      const VbrnBuff *data, VbrnBuff *sign) {
  if (!ValidReq(req) || priBlob == nullptr || data == nullptr || sign == nullptr) {
    KZR_LOG_PARAM_INVALID(ctx);
    return KZR_ERR_PARAM;
  }
  uint32_t signLen = 0;
  if (CacGetAsymSignLen(req->keySpec, &signLen) != KZR_OK) {
    KZR_LOG_ERR(ctx, "CheckAsymKeySignParam not support keySpec.");
    return KZR_ERR_ASYM_KEY_SPEC;
  }
  uint8_t *work = static_cast<uint8_t *>(KZR_MEM_ALLOC(ctx, signLen));
  if (work == nullptr) return KZR_ERR_MALLOC;
  VbrnBuff raw = {work, signLen};
  uint64_t ret = SignOrDecrypt(ctx, KZR_TA_SIGN, req, priBlob, data, &raw);
  uint32_t coord = CoordOf(req->keySpec);
  if (ret != KZR_OK) {
    KZR_LOG_ERR(ctx, "TEE sign failed %lu.", (unsigned long)ret);
  } else if (coord != 0) {
    VbrnBuff der = {nullptr, 0};
    CacConstBuf teeSign = {work, raw.len};
    ret = CacConvertTeeSign2Ree(ctx, &teeSign, coord, &der);
    if (ret != KZR_OK) {
      KZR_LOG_ERR(ctx, "KzrCaEnvSign ConvertTeeSign2Ree failed %lu.", (unsigned long)ret);
    } else if ((ret = CopyDest(ctx, der.data, der.len, sign->data, &sign->len)) != KZR_OK) {
      KZR_LOG_ERR(ctx, "ConvertTeeSign2Ree copy failed %lu.", (unsigned long)ret);
    }
    CacOpensslFree(ctx, der.data);
  } else if ((ret = CopyDest(ctx, work, raw.len, sign->data, &sign->len)) != KZR_OK) {
    KZR_LOG_ERR(ctx, "KzrCaEnvSign copy sign failed %lu.", (unsigned long)ret);
  }
  KZR_MEM_CLEAR_FREE(ctx, work, signLen);
  return ret;
}

uint64_t KzrCaEnvAsymDecrypt(KzrCtx *ctx, const KzrCaAsymReq *req, const VbrnBuff *priBlob,
                             const VbrnBuff *cipher, VbrnBuff *plain) {
  if (!ValidReq(req) || priBlob == nullptr || cipher == nullptr || plain == nullptr) {
    KZR_LOG_PARAM_INVALID(ctx);
    return KZR_ERR_PARAM;
  }
  uint8_t *work = static_cast<uint8_t *>(KZR_MEM_ALLOC(ctx, kDecryptWork));
  uint8_t *teeCipher = nullptr;
  if (work == nullptr) return KZR_ERR_MALLOC;
  VbrnBuff in = *cipher;
  uint64_t ret = KZR_OK;
  if (req->keySpec == CAC_KEYSPEC_SM2) {
    teeCipher = static_cast<uint8_t *>(KZR_MEM_ALLOC(ctx, kSm2Work));
    VbrnBuff conv = {teeCipher, kSm2Work};
    CacConstBuf der = {cipher->data, cipher->len};
    if (teeCipher == nullptr) {
      ret = KZR_ERR_MALLOC;
    } else if ((ret = CacConvertReeCipher2Tee(ctx, &der, &conv)) != KZR_OK) {
      KZR_LOG_ERR(ctx, "KzrCaEnvAsymDecrypt CacConvertReeCipher2Tee failed %lu.",
                  (unsigned long)ret);
    } else {
      in = conv;
    }
  }
  VbrnBuff out = {work, kDecryptWork};
  if (ret == KZR_OK) {
    ret = SignOrDecrypt(ctx, KZR_TA_ASYM_DECRYPT, req, priBlob, &in, &out);
    if (ret != KZR_OK) KZR_LOG_ERR(ctx, "TEE asym decrypt failed %lu.", (unsigned long)ret);
  }
  if (ret == KZR_OK && (ret = CopyDest(ctx, work, out.len, plain->data, &plain->len)) != KZR_OK) {
    KZR_LOG_ERR(ctx, "KzrCaEnvAsymDecrypt copy plain failed %lu.", (unsigned long)ret);
  }
  KZR_MEM_CLEAR_FREE(ctx, work, kDecryptWork);
  KZR_MEM_FREE(ctx, teeCipher);
  return ret;
}

uint64_t KzrCaEnvExportAsymPriKey(KzrCtx *ctx, const KzrCaAsymReq *req, const VbrnBuff *pub,
                                  const VbrnBuff *priBlob, KzrAsymImport *out) {
  if (!ValidReq(req) || pub == nullptr || pub->data == nullptr || priBlob == nullptr ||
      out == nullptr) {
    KZR_LOG_PARAM_INVALID(ctx);
    return KZR_ERR_PARAM;
  }
  uint32_t priLen = 0;
  if (CacGetAsymKeyPriLen(req->keySpec, &priLen) != KZR_OK) {
    KZR_LOG_ERR(ctx, "CacGetAsymKeyPriLen not support keySpec.");
    return KZR_ERR_ASYM_KEY_SPEC;
  }
  uint32_t workLen = priLen + kExportExtra;
  uint8_t *work = static_cast<uint8_t *>(KZR_MEM_ALLOC(ctx, workLen));
  if (work == nullptr) return KZR_ERR_MALLOC;
  // The caller's lengths change only when the whole export succeeded.
  VbrnBuff pubOut = out->pub;
  CacConstBuf pubIn = {pub->data, pub->len};
  uint64_t ret = CacIsRsaKeySpec(req->keySpec)
                     ? CacUtilRsaPubFillE(ctx, &pubIn, &pubOut)
                     : CopyDest(ctx, pub->data, pub->len, pubOut.data, &pubOut.len);
  if (ret != KZR_OK) KZR_LOG_ERR(ctx, "ExportPubKey export pubKey failed %lu.", (unsigned long)ret);
  uint8_t exchange[KZR_TA_EXCHANGE_LEN] = {};
  VbrnBuff ex = {exchange, sizeof(exchange)};
  VbrnBuff priOut = {work, workLen};
  if (ret == KZR_OK) {
    static const uint8_t kTags[] = {KZR_TLV_ALG, KZR_TLV_ASYM_KIND, KZR_TLV_ASYM_VALUE, KZR_TLV_RK,
                                    KZR_TLV_KEY};
    uint32_t alg = req->alg, spec = req->keySpec, value = req->value;
    VbrnBuff a = {reinterpret_cast<uint8_t *>(&alg), 4};
    VbrnBuff k = {reinterpret_cast<uint8_t *>(&spec), 4};
    VbrnBuff v = {reinterpret_cast<uint8_t *>(&value), 4};
    VbrnBuff rk = {const_cast<uint8_t *>(req->primitive), KZR_SRK_PRIMITIVE_LEN};
    const VbrnBuff *items[5] = {&a, &k, &v, &rk, &req->protectKey};
    VbrnBuff blob = *priBlob;
    ret = SendAsym(ctx, KZR_TA_EXPORT_ASYM_KEY, kTags, 5, items, &blob, &priOut, &ex);
    if (ret == KZR_OK && ex.len != KZR_TA_EXCHANGE_LEN) {
      KZR_LOG_ERR(ctx, "KzrCaExportAsymKey check exportInfo length failed.");
      ret = KZR_ERR_PARAM;
    }
    if (ret != KZR_OK) {
      KZR_LOG_ERR(ctx, "KzrCaExportAsymKey export pri key failed %lu.", (unsigned long)ret);
    }
  }
  if (ret == KZR_OK && (ret = CopyDest(ctx, work, priOut.len, out->pri.data, &out->pri.len)) !=
                           KZR_OK) {
    KZR_LOG_ERR(ctx, "KzrCaEnvExportAsymPriKey copy prikey failed %lu.", (unsigned long)ret);
  }
  if (ret == KZR_OK) {
    out->plain = 0;
    out->pub.len = pubOut.len;
    memcpy(out->exchange, exchange, sizeof(exchange));
  }
  KZR_MEM_CLEAR_FREE(ctx, work, workLen);
  return ret;
}

}  // extern "C"
