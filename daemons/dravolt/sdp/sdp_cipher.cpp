// One-shot cipher texts: versions 2 and 3 (with or without the HMAC block
// over the plain text) and the version-1 format of the legacy interface.
#include "kzr_ksf.h"
#include "kzr_sys.h"
#include "vbrn_util.h"
#include "sdp_internal.h"

namespace {

constexpr uint32_t kV2Extra = 80;     // header 64 + padding block or tag 16
constexpr uint32_t kHmacExtra = 164;  // + tail header 20 + largest HMAC 64
constexpr uint32_t kTailMax = SDP_TAIL_HMAC_HEADER_LEN + 29 + SDP_MAC_MAX;

void StoreV2(uint8_t *dst, SdpCipherHeaderV2 h) {
  SdpCvtSdpCipherHeaderByteOrderEx(&h, SDP_CVT_TO_NET);
  memcpy(dst, &h, sizeof(h));
}

// The work key, IV and salt of a new version-2/3 cipher text.
uint64_t SdpEncGetWk(KzrCtx *ctx, uint32_t cipherAlg, uint32_t domain, uint32_t cfgFlag,
                     SdpCipherHeaderV2 *h, SdpNewWk *wk, SdpWorkKey *key) {
  SdpAlgProp prop;
  uint64_t ret = SdpGetAlgPropertyEx(ctx, cipherAlg, &prop);
  if (ret != KZR_OK) return ret;
  if (prop.kind != CAC_ALG_TYPE_SYMM) {
    SDP_LOG_ERR(ctx, "[SDP] Alg (%u) type (%u) is not symmetric alg type.", cipherAlg, prop.kind);
    return KZR_ERR_SYMM_ALG;
  }
  memset(h->iv, 0, sizeof(h->iv));
  ret = SdpRandom(ctx, h->iv, prop.ivLen, "[SDP] CAC calculate random failed.");
  if (ret != KZR_OK) return ret;
  key->len = prop.keyLen;
  ret = GetWorkKeyWithHash(ctx, cipherAlg, domain, cfgFlag, wk, key->b, key->len);
  if (ret != KZR_OK) return ret;
  h->keyId = wk->keyId;
  memcpy(h->mkHash, wk->mkHash, sizeof(h->mkHash));
  h->kdf = CvtKdfAlgToShortCode(wk->kdfAlg);
  ret = TransUintToStr(ctx, wk->iter, h->iter, sizeof(h->iter));
  if (ret != KZR_OK) SDP_LOG_ERR(ctx, "[SDP] transform iteration failed %lu", (unsigned long)ret);
  return ret;
}

// The HMAC work key of a version-2/3 HMAC block (16 bytes in version 2,
// the algorithm's key length in version 3) from a second random salt.
uint64_t SdpHmacGetWk(KzrCtx *ctx, uint32_t version, uint32_t hmacAlg, uint32_t domain,
                      SdpNewWk *wk, SdpWorkKey *key, uint32_t *macLen) {
  SdpAlgProp prop;
  uint64_t ret = SdpGetAlgPropertyEx(ctx, hmacAlg, &prop);
  if (ret != KZR_OK) return ret;
  if (prop.kind != CAC_ALG_TYPE_HMAC) {
    SDP_LOG_ERR(ctx, "[SDP] alg(%u) type(%u) not HMAC.", hmacAlg, prop.kind);
    return KZR_ERR_SYMM_ALG;
  }
  key->len = version == 2 ? 16 : prop.keyLen;
  ret = GetWorkKeyWithHash(ctx, hmacAlg, domain, 1, wk, key->b, key->len);
  if (ret != KZR_OK) {
    SDP_LOG_ERR(ctx, "[SDP] DeriveHmacWk failed");
    return ret;
  }
  *macLen = prop.macLen;
  return KZR_OK;
}

// Clears what a failed encryption wrote.
void Discard(uint8_t *out, uint32_t len) {
  if (out != nullptr && len != 0) OPENSSL_cleanse(out, len);
}

}  // namespace

uint64_t FillCipherTextHeaderEx(KzrCtx *ctx, uint32_t domain, uint32_t cipherAlg,
                                uint32_t hmacFlag, uint32_t kind, uint8_t *buf, uint32_t bufLen,
                                SdpWorkKey *key, uint32_t *ivLen) {
  SdpCipherHeaderV2 h = {};
  SdpNewWk wk = {};
  uint64_t ret = SdpEncGetWk(ctx, cipherAlg, domain, 1, &h, &wk, key);
  if (ret == KZR_OK) {
    h.version = 2;
    h.hmacFlag = hmacFlag;
    h.domain = domain;
    h.cipherAlg = cipherAlg;
    memcpy(buf, &h, sizeof(h));
    ret = FillSaltBuffer(ctx, buf, bufLen, kind, wk.salt, wk.saltLen, 1);
    if (ret != KZR_OK) {
      SDP_LOG_ERR(ctx, "[SDP] EncryptV2FillSaltBuffer failed. ret =  %lu", (unsigned long)ret);
    }
  }
  OPENSSL_cleanse(wk.salt, sizeof(wk.salt));
  if (ret != KZR_OK) {
    SDP_LOG_ERR(ctx, "[SDP] Fill cipher text header failed.");
    return ret;
  }
  SdpAlgProp prop;
  (void)SdpGetAlgPropertyEx(ctx, cipherAlg, &prop);
  *ivLen = prop.ivLen;
  return KZR_OK;
}

uint64_t MultiSdpGetCipherDataLenV2(KzrCtx *ctx, uint32_t plainLen, uint32_t *cipherLen,
                                    uint32_t *headerLen, uint32_t extFlag) {
  if (cipherLen == nullptr) return KZR_ERR_PARAM;
  uint32_t e = 0;
  uint64_t ret = SdpCfgGetTlvLen(ctx, SDP_KIND_CIPHER, &e, extFlag);
  if (ret != KZR_OK) return ret;
  if (plainLen > UINT32_MAX - kV2Extra - e) {
    SDP_LOG_ERR(ctx, "Plaintext len %u parameter invalid.", plainLen);
    return KZR_ERR_PARAM;
  }
  *cipherLen = plainLen + kV2Extra + e;
  if (headerLen != nullptr) *headerLen = SDP_CIPHER_HEADER_V2_LEN + e;
  return KZR_OK;
}

uint64_t MultiSdpGetCipherDataLenWithHmacV2(KzrCtx *ctx, uint32_t plainLen, uint32_t *cipherLen) {
  if (cipherLen == nullptr) return KZR_ERR_PARAM;
  uint32_t e1 = 0, e2 = 0;
  uint64_t ret = SdpCfgGetTlvLen(ctx, SDP_KIND_CIPHER, &e1, 1);
  if (ret == KZR_OK) ret = SdpCfgGetTlvLen(ctx, SDP_KIND_TAIL_HMAC, &e2, 1);
  if (ret != KZR_OK) return ret;
  if (plainLen > UINT32_MAX - kHmacExtra - e1 - e2) {
    SDP_LOG_ERR(ctx, "Invalid plainlen input %u.", plainLen);
    return KZR_ERR_PARAM;
  }
  *cipherLen = plainLen + kHmacExtra + e1 + e2;
  return KZR_OK;
}

uint64_t MultiSdpEncryptV2(KzrCtx *ctx, uint32_t cfgFlag, uint32_t domain, uint32_t cipherAlg,
                           const uint8_t *plain, uint32_t plainLen, uint8_t *cipher,
                           uint32_t *cipherLen) {
  if (plain == nullptr || cipher == nullptr || cipherLen == nullptr || cipher == plain) {
    KZR_LOG_PARAM_INVALID(ctx);
    return KZR_ERR_PARAM;
  }
  uint32_t need = 0, hdrLen = 0;
  uint64_t ret = MultiSdpGetCipherDataLenV2(ctx, plainLen, &need, &hdrLen, cfgFlag);
  if (ret != KZR_OK) return ret;
  if (*cipherLen < need) {
    SDP_LOG_ERR(ctx, "[SDP] Ciphertext buffer is not enough, ciphertextLen %u.", *cipherLen);
    return KZR_ERR_BUFF_SMALL;
  }
  memset(cipher, 0, hdrLen);
  SdpCipherHeaderV2 h = {};
  SdpNewWk wk = {};
  SdpWorkKey key;
  ret = SdpEncGetWk(ctx, cipherAlg, domain, cfgFlag, &h, &wk, &key);
  if (ret == KZR_OK) {
    h.version = 2;
    h.hmacFlag = 0;
    h.domain = domain;
    h.cipherAlg = cipherAlg;
    memcpy(cipher, &h, sizeof(h));
    ret = FillSaltBuffer(ctx, cipher, hdrLen, SDP_KIND_CIPHER, wk.salt, wk.saltLen, cfgFlag);
    if (ret != KZR_OK) SDP_LOG_ERR(ctx, "[SDP] EncryptV2FillSaltBuffer failed. ret =  %lu", (unsigned long)ret);
    memcpy(&h, cipher, sizeof(h));
  } else {
    SDP_LOG_ERR(ctx, "[SDP] Fill cipher text header failed.");
  }
  OPENSSL_cleanse(wk.salt, sizeof(wk.salt));
  if (ret == KZR_OK) {
    SdpAlgProp prop;
    (void)SdpGetAlgPropertyEx(ctx, cipherAlg, &prop);
    uint32_t room = *cipherLen - hdrLen;
    ret = CacEncrypt(ctx->cacLibCtx, cipherAlg, key.b, key.len, h.iv, prop.ivLen, plain, plainLen,
                     cipher + hdrLen, &room);
    if (ret != KZR_OK) {
      SDP_LOG_ERR(ctx, "CAC encrypt failed %lu.", (unsigned long)ret);
    } else {
      h.cipherLen = room;
      StoreV2(cipher, h);
      *cipherLen = hdrLen + room;
      return KZR_OK;
    }
  }
  Discard(cipher, need);
  return ret;
}

uint64_t DoSdpEncryptWithHmac(KzrCtx *ctx, uint32_t version, uint32_t domain, uint32_t cipherAlg,
                              uint32_t hmacAlg, const uint8_t *plain, uint32_t plainLen,
                              uint8_t *cipher, uint32_t *cipherLen) {
  if (version == 2 && PriKzrSysGetIsEnclave(ctx) == 1) {
    SDP_LOG_ERR(ctx, "Enclave not support history interface.");
    return KZR_ERR_SYMM_ALG;
  }
  if (plain == nullptr || cipher == nullptr || cipherLen == nullptr || cipher == plain) {
    KZR_LOG_PARAM_INVALID(ctx);
    return KZR_ERR_PARAM;
  }
  uint32_t need = 0, e1 = 0, e2 = 0;
  uint64_t ret = MultiSdpGetCipherDataLenWithHmacV2(ctx, plainLen, &need);
  if (ret == KZR_OK) ret = SdpCfgGetTlvLen(ctx, SDP_KIND_CIPHER, &e1, 1);
  if (ret == KZR_OK) ret = SdpCfgGetTlvLen(ctx, SDP_KIND_TAIL_HMAC, &e2, 1);
  if (ret != KZR_OK) return ret;
  if (*cipherLen < need) {
    SDP_LOG_ERR(ctx, "[SDP] Ciphertext buffer is not enough, ciphertextLen %u.", *cipherLen);
    SDP_LOG_ERR(ctx, "CheckCipherTextLen failed, ret=%lu", (unsigned long)KZR_ERR_BUFF_SMALL);
    return KZR_ERR_BUFF_SMALL;
  }
  SdpCipherHeaderV2 h = {};
  SdpNewWk wk = {}, hwk = {};
  SdpWorkKey key, hkey;
  uint32_t macLen = 0;
  ret = SdpEncGetWk(ctx, cipherAlg, domain, 1, &h, &wk, &key);
  if (ret != KZR_OK) {
    SDP_LOG_ERR(ctx, "[SDP] SdpEncGetWk failed %lu.", (unsigned long)ret);
    return ret;
  }
  ret = SdpHmacGetWk(ctx, version, hmacAlg, domain, &hwk, &hkey, &macLen);
  if (ret != KZR_OK) {
    SDP_LOG_ERR(ctx, "[SDP] SdpHmacGetWk failed %lu.", (unsigned long)ret);
    return ret;
  }
  h.version = version;
  h.hmacFlag = 1;
  h.domain = domain;
  h.cipherAlg = cipherAlg;
  const uint32_t hdrLen = SDP_CIPHER_HEADER_V2_LEN + e1;
  SdpAlgProp prop;
  (void)SdpGetAlgPropertyEx(ctx, cipherAlg, &prop);
  memset(cipher, 0, hdrLen);
  uint32_t room = *cipherLen - hdrLen;
  ret = CacEncrypt(ctx->cacLibCtx, cipherAlg, key.b, key.len, h.iv, prop.ivLen, plain, plainLen,
                   cipher + hdrLen, &room);
  if (ret != KZR_OK) SDP_LOG_ERR(ctx, "CAC encrypt failed %lu.", (unsigned long)ret);
  if (ret == KZR_OK) {
    h.cipherLen = room;
    memcpy(cipher, &h, sizeof(h));
    ret = FillSaltBuffer(ctx, cipher, hdrLen, SDP_KIND_CIPHER, wk.salt, wk.saltLen, 1);
    memcpy(&h, cipher, sizeof(h));
  }
  uint32_t pos = hdrLen + room;
  const uint32_t tailLen = SDP_TAIL_HMAC_HEADER_LEN + e2;
  if (ret == KZR_OK && (*cipherLen - pos < tailLen || *cipherLen - pos - tailLen < macLen)) {
    SDP_LOG_ERR(ctx, "[SDP] Buffer for hmac is not enough %u.", *cipherLen - pos);
    ret = KZR_ERR_BUFF_SMALL;
  }
  uint32_t got = macLen;
  if (ret == KZR_OK) {
    memset(cipher + pos, 0, tailLen);
    ret = CacHmac(ctx->cacLibCtx, hmacAlg, hkey.b, hkey.len, plain, plainLen,
                  cipher + pos + tailLen, &got);
    if (ret != KZR_OK) {
      SDP_LOG_ERR(ctx, "CAC calculate hmac failed %lu.", (unsigned long)ret);
    } else if (got != macLen) {
      SDP_LOG_ERR(ctx, "[SDP] Cac Hmac length invalid %u %u.", got, macLen);
      ret = KZR_ERR_HMAC;
    }
  }
  if (ret == KZR_OK) {
    SdpTailHmacHeader t = {hmacAlg, {}, 0, macLen};
    memcpy(cipher + pos, &t, sizeof(t));
    ret = FillSaltBuffer(ctx, cipher + pos, tailLen, SDP_KIND_TAIL_HMAC, hwk.salt, hwk.saltLen, 1);
    memcpy(&t, cipher + pos, sizeof(t));
    SdpCvtTailHmacHeaderByteOrder(&t, SDP_CVT_TO_NET);
    memcpy(cipher + pos, &t, sizeof(t));
  }
  OPENSSL_cleanse(wk.salt, sizeof(wk.salt));
  OPENSSL_cleanse(hwk.salt, sizeof(hwk.salt));
  if (ret != KZR_OK) {
    SDP_LOG_ERR(ctx, "[SDP] Fill cipher text header failed %lu", (unsigned long)ret);
    Discard(cipher, need);
    return ret;
  }
  StoreV2(cipher, h);
  *cipherLen = pos + tailLen + macLen;
  return KZR_OK;
}

// Reads and checks the header of a version-2/3 cipher text: the host-order
// header, its total length and the whole salt.
static uint64_t ReadCipherHeaderV2(KzrCtx *ctx, const uint8_t *cipher, uint32_t cipherLen,
                                   SdpCipherHeaderV2 *h, uint32_t *hdrLen, uint8_t *salt,
                                   uint32_t *saltLen, uint32_t *iter) {
  if (cipherLen < SDP_CIPHER_HEADER_V2_LEN) {
    SDP_LOG_ERR(ctx, "[SDP] Ciphertext buffer is not enough, ciphertextLen %u.", cipherLen);
    return KZR_ERR_INPUT_SHORT;
  }
  uint32_t total = 0;
  uint64_t ret = SdpGetTotalLenFromHeader(ctx, cipher, cipherLen, SDP_KIND_CIPHER, &total);
  if (ret != KZR_OK) return ret;
  if (total > cipherLen) {
    SDP_LOG_ERR(ctx, "[SDP] SdpDecryptV2 input cipherLen buffLen is not enough for headerLen and extLen.");
    return KZR_ERR_INPUT_SHORT;
  }
  uint8_t copy[SDP_CIPHER_HEADER_V2_LEN + SDP_EXT_MAX];
  SdpCursor c = SdpCur(cipher, cipherLen);
  if (!SdpCurCopy(&c, copy, total)) return KZR_ERR_INPUT_SHORT;
  memcpy(h, copy, sizeof(*h));
  SdpCvtSdpCipherHeaderByteOrderEx(h, SDP_CVT_TO_HOST);
  memcpy(copy, h, sizeof(*h));
  ret = SdpCheckCipherHeaderV2(ctx, h);
  if (ret != KZR_OK) return ret;
  uint64_t sum = uint64_t{h->extLen} + h->cipherLen + SDP_CIPHER_HEADER_V2_LEN;
  if (sum > UINT32_MAX) {
    SDP_LOG_ERR(ctx, "[SDP] Ciphertext header may corrupt, extLen %u. ciphertextLen %u", h->extLen,
                h->cipherLen);
    return SDP_ERR_CORRUPT;
  }
  if (uint64_t{SDP_CIPHER_HEADER_V2_LEN} + h->cipherLen > cipherLen) {
    SDP_LOG_ERR(ctx, "[SDP] parse cipher cipherHeader failed: %lu", (unsigned long)KZR_ERR_INPUT_SHORT);
    return KZR_ERR_INPUT_SHORT;
  }
  if (sum > cipherLen) {
    SDP_LOG_ERR(ctx, "[SDP] SdpDecryptV2 input cipherLen buffLen with extLen is not match.");
    return SDP_ERR_CORRUPT;
  }
  ret = ParseSaltHeader(ctx, copy, total, SDP_KIND_CIPHER, salt, saltLen);
  if (ret != KZR_OK) {
    SDP_LOG_ERR(ctx, "[SDP] parse Salt failed: %lu", (unsigned long)ret);
    return ret;
  }
  uint32_t it = 0;
  (void)TransStrToUint(ctx, h->iter, sizeof(h->iter), &it);
  if (it == 0) it = 1;
  if (it > SDP_ITER_MAX) {
    SDP_LOG_ERR(ctx, "KeyIterations(%d) invalid.", static_cast<int>(it));
    SDP_LOG_ERR(ctx, "[SDP] Get Kdfiter failed: %lu", (unsigned long)KZR_ERR_PARAM);
    return KZR_ERR_PARAM;
  }
  *iter = it;
  *hdrLen = total;
  return KZR_OK;
}

static uint64_t SdpDecryptDataV2(KzrCtx *ctx, const uint8_t *cipher, uint32_t cipherLen,
                                 uint8_t *plain, uint32_t *plainLen, SdpCipherHeaderV2 *h,
                                 uint32_t *hdrLen, const SdpExpect *exp) {
  uint8_t salt[SDP_SALT_MAX];
  uint32_t saltLen = sizeof(salt), iter = 0;
  uint64_t ret = ReadCipherHeaderV2(ctx, cipher, cipherLen, h, hdrLen, salt, &saltLen, &iter);
  if (ret != KZR_OK) {
    SDP_LOG_ERR(ctx, "[SDP] parse cipher cipherHeader failed: %lu", (unsigned long)ret);
    return ret;
  }
  if (exp != nullptr) {
    // The HMAC the text names: the algorithm of the tail header behind the
    // cipher text (none there: an id no caller expects).
    uint32_t hmacAlg = 0;
    if (h->hmacFlag == 1 && !SdpPeekU32(cipher, cipherLen, *hdrLen + h->cipherLen, &hmacAlg)) {
      hmacAlg = UINT32_MAX;
    }
    ret = SdpCheckExpect(ctx, exp, h->cipherAlg, &hmacAlg);
    if (ret != KZR_OK) return ret;
  }
  SdpAlgProp prop;
  ret = SdpGetAlgPropertyEx(ctx, h->cipherAlg, &prop);
  if (ret != KZR_OK) {
    SDP_LOG_ERR(ctx, "[SDP] Get algorithm property failed %lu.", (unsigned long)ret);
    return ret;
  }
  if (prop.kind != CAC_ALG_TYPE_SYMM) {
    SDP_LOG_ERR(ctx, "[SDP] Alg (%u) is out of bounds.", h->cipherAlg);
    return SDP_ERR_OUT_OF_BOUNDS;
  }
  SdpWorkKey key;
  key.len = prop.keyLen;
  ret = GetWorkKeyByIDHash(ctx, h->cipherAlg, h->domain, h->keyId, h->kdf, h->mkHash,
                           sizeof(h->mkHash), salt, saltLen, iter, key.b, key.len);
  if (ret != KZR_OK) {
    SDP_LOG_ERR(ctx, "[SDP] SdpDecryptDataV2 get WK failed %lu.", (unsigned long)ret);
    return ret;
  }
  ret = CacDecrypt(ctx->cacLibCtx, h->cipherAlg, key.b, key.len, h->iv, prop.ivLen,
                   cipher + *hdrLen, h->cipherLen, plain, plainLen);
  if (ret != KZR_OK) SDP_LOG_ERR(ctx, "CAC decrypt failed %lu.", (unsigned long)ret);
  return ret;
}

uint64_t DoSdpVerifyHmacEx(KzrCtx *ctx, const SdpCipherHeaderV2 *ch, const uint8_t *plain,
                           uint32_t plainLen, const uint8_t *block, uint32_t blockLen,
                           const SdpExpect *exp) {
  if (plain == nullptr || block == nullptr || plain == block || blockLen == 0) {
    KZR_LOG_PARAM_INVALID(ctx);
    return KZR_ERR_PARAM;
  }
  if (blockLen <= SDP_TAIL_HMAC_HEADER_LEN) {
    SDP_LOG_ERR(ctx, "[SDP] Buffer for hmac text %u is not enough.", blockLen);
    return KZR_ERR_INPUT_SHORT;
  }
  if (blockLen > kTailMax) {
    SDP_LOG_ERR(ctx, "[SDP] Buffer for hmac text %u is out of bounds.", blockLen);
    return KZR_ERR_PARAM;
  }
  uint32_t total = 0;
  uint64_t ret = SdpGetTotalLenFromHeader(ctx, block, blockLen, SDP_KIND_TAIL_HMAC, &total);
  if (ret != KZR_OK) return ret;
  uint8_t copy[SDP_TAIL_HMAC_HEADER_LEN + SDP_EXT_MAX];
  SdpCursor c = SdpCur(block, blockLen);
  if (!SdpCurCopy(&c, copy, total)) {
    SDP_LOG_ERR(ctx, "copy memory fail.");
    return KZR_ERR_MEMCPY;
  }
  SdpTailHmacHeader t;
  memcpy(&t, copy, sizeof(t));
  SdpCvtTailHmacHeaderByteOrder(&t, SDP_CVT_TO_HOST);
  memcpy(copy, &t, sizeof(t));
  // The expectation again on the copy that is used.
  const uint32_t namedHmac = t.hmacAlg;
  ret = SdpCheckExpect(ctx, exp, ch->cipherAlg, &namedHmac);
  if (ret != KZR_OK) return ret;
  SdpAlgProp prop;
  if (SdpGetAlgPropertyEx(ctx, t.hmacAlg, &prop) != KZR_OK || prop.kind != CAC_ALG_TYPE_HMAC) {
    SDP_LOG_ERR(ctx, "[SDP] alg(%u) is out of bounds.", t.hmacAlg);
    return SDP_ERR_OUT_OF_BOUNDS;
  }
  const uint8_t *stored = c.p + total;
  if (blockLen - total < prop.macLen) {
    SDP_LOG_ERR(ctx, "[SDP] Invalid parameter. Buffer for hmac text is not enough.");
    return KZR_ERR_INPUT_SHORT;
  }
  ret = SdpCheckCipherHeaderV2(ctx, ch);
  if (ret != KZR_OK) return ret;
  uint8_t salt[SDP_SALT_MAX];
  uint32_t saltLen = sizeof(salt);
  ret = ParseSaltHeader(ctx, copy, total, SDP_KIND_TAIL_HMAC, salt, &saltLen);
  if (ret != KZR_OK) return ret;
  uint32_t iter = 0;
  (void)TransStrToUint(ctx, ch->iter, sizeof(ch->iter), &iter);
  if (iter == 0) iter = 1;
  if (iter > SDP_ITER_MAX) {
    SDP_LOG_ERR(ctx, "KeyIterations(%d) invalid.", static_cast<int>(iter));
    return KZR_ERR_PARAM;
  }
  SdpWorkKey key;
  key.len = ch->version == 2 ? 16 : prop.keyLen;
  ret = GetWorkKeyByIDEx(ctx, ch->domain, ch->keyId, t.hmacAlg, ch->mkHash, sizeof(ch->mkHash),
                         salt, saltLen, key.b, key.len, iter, ch->kdf);
  if (ret != KZR_OK) {
    SDP_LOG_ERR(ctx, "[SDP] Get WK by KeyID failed.");
    return ret;
  }
  uint8_t mac[SDP_MAC_MAX];
  uint32_t macLen = sizeof(mac);
  ret = CacHmac(ctx->cacLibCtx, t.hmacAlg, key.b, key.len, plain, plainLen, mac, &macLen);
  if (ret != KZR_OK) {
    SDP_LOG_ERR(ctx, "CAC calculate hmac failed %lu.", (unsigned long)ret);
    return ret;
  }
  if (macLen < prop.macLen || SdpSecureCmp(mac, stored, prop.macLen) != 0) {
    SDP_LOG_ERR(ctx, "[SDP] HMAC failed to pass the verification.");
    return KZR_ERR_HMAC_MISMATCH;
  }
  return KZR_OK;
}

uint64_t MultiSdpDecrypt(KzrCtx *ctx, uint32_t domain, const uint8_t *cipher, uint32_t cipherLen,
                         uint8_t *plain, uint32_t *plainLen, const SdpExpect *exp) {
  if (cipher == nullptr || plain == nullptr || plainLen == nullptr || cipherLen < 60 ||
      cipher == plain) {
    KZR_LOG_PARAM_INVALID(ctx);
    return KZR_ERR_PARAM;
  }
  uint32_t version = 0;
  (void)SdpPeekU32(cipher, cipherLen, 0, &version);
  if (version == 1) return MultiSdpDecryptV1(ctx, domain, cipher, cipherLen, plain, plainLen, exp);
  // Versions 2 and 3: the header's domain selects the key.
  SdpCipherHeaderV2 h;
  uint32_t hdrLen = 0, produced = *plainLen;
  uint64_t ret = SdpDecryptDataV2(ctx, cipher, cipherLen, plain, &produced, &h, &hdrLen, exp);
  if (ret != KZR_OK) return ret;
  if (h.hmacFlag == 1) {
    const uint32_t at = hdrLen + h.cipherLen;
    ret = DoSdpVerifyHmacEx(ctx, &h, plain, produced, cipher + at, cipherLen - at, exp);
    if (ret != KZR_OK) {
      // Plain text that failed its check does not stay in the caller's buffer.
      OPENSSL_cleanse(plain, produced);
      SDP_LOG_ERR(ctx, "[SDP] Cipher text hmac verify failed %lu", (unsigned long)ret);
      return ret;
    }
  }
  *plainLen = produced;
  return KZR_OK;
}

uint64_t MultiSdpGetCipherHeaderV2(KzrCtx *ctx, const uint8_t *cipher, uint32_t cipherLen,
                                   SdpCipherHeaderV2 *out) {
  if (cipher == nullptr || out == nullptr) {
    KZR_LOG_PARAM_INVALID(ctx);
    return KZR_ERR_PARAM;
  }
  SdpCipherHeaderV2 h;
  SdpCursor c = SdpCur(cipher, cipherLen);
  if (!SdpCurCopy(&c, &h, sizeof(h))) {
    SDP_LOG_ERR(ctx, "[SDP] SDPV2 cipher header length should be %u, but %u.",
                SDP_CIPHER_HEADER_V2_LEN, cipherLen);
    return SDP_ERR_HEADER_SHORT;
  }
  SdpCvtSdpCipherHeaderByteOrderEx(&h, SDP_CVT_TO_HOST);
  uint64_t ret = SdpCheckCipherHeaderV2(ctx, &h);
  if (ret != KZR_OK) return ret;
  *out = h;
  return KZR_OK;
}

uint64_t MultiGetMacLenForEncrypt(KzrCtx *ctx, uint32_t cipherAlg, uint32_t hmacAlg,
                                  uint32_t *macLen) {
  if (macLen == nullptr) {
    KZR_LOG_PARAM_INVALID(ctx);
    return KZR_ERR_PARAM;
  }
  SdpGetConfigAlg(ctx, 1, &cipherAlg);
  SdpGetConfigAlg(ctx, 2, &hmacAlg);
  if (CheckIsGcmAlgId(cipherAlg)) {
    *macLen = CAC_GCM_TAG_LEN;
    return KZR_OK;
  }
  if (!CheckIsAlgValid(ctx, cipherAlg, hmacAlg)) return KZR_ERR_SYMM_ALG;
  *macLen = hmacAlg == 0 ? 0 : CacHMACSize(hmacAlg);
  return KZR_OK;
}
