// Streamed cipher texts: a start that writes the SdpBodCipherHeader and
// keeps a stream context, updates, and a final step that produces or checks
// the GCM tag or the HMAC of the plain text. Every final and every failing
// update ends the stream and releases the context.
#include "kzr_sys.h"
#include "vbrn_util.h"
#include "sdp_internal.h"

namespace {

constexpr uint64_t kGcmLimit = 0xFFFFFFFE0ull;

}  // namespace

struct SdpStreamCtx {
  uint32_t version;
  CacCtx *cipher;
  SdpHmacCtx *hmac;
  uint32_t hmacFlag;
  uint32_t cipherAlg;
  uint64_t gcmCount;
};

void SdpFreeCipherCtx(KzrCtx *ctx, void **handle) {
  if (handle == nullptr || *handle == nullptr) return;
  SdpStreamCtx *s = static_cast<SdpStreamCtx *>(*handle);
  if (s->cipher != nullptr) CacEnvCipherReleaseCtx(ctx, &s->cipher);
  if (s->hmac != nullptr) SdpFreeHmacCtx(ctx, &s->hmac);
  SDP_CLEAR_FREE(ctx, s, sizeof(*s));
  *handle = nullptr;
}

uint32_t SdpCipherCtxHmacFlag(const void *handle) {
  return handle == nullptr ? 0 : static_cast<const SdpStreamCtx *>(handle)->hmacFlag;
}

void SdpStreamSetGcmCount(void *handle, uint64_t count) {
  if (handle != nullptr) static_cast<SdpStreamCtx *>(handle)->gcmCount = count;
}

static SdpStreamCtx *NewStream(KzrCtx *ctx, void **handle, uint32_t version, const char *msg) {
  SdpStreamCtx *s = static_cast<SdpStreamCtx *>(SDP_ALLOC(ctx, sizeof(SdpStreamCtx)));
  if (s == nullptr) {
    SDP_LOG_ERR(ctx, "%s", msg);
    return nullptr;
  }
  memset(s, 0, sizeof(*s));
  s->version = version;
  *handle = s;
  return s;
}

uint64_t ConstructAttrFromBod(KzrCtx *ctx, uint32_t hostOrder, const uint8_t *hdr, uint32_t len,
                              uint8_t **attr, uint32_t *attrLen) {
  if (hdr == nullptr || len < SDP_BOD_HEADER_V2_LEN || attr == nullptr || attrLen == nullptr) {
    SDP_LOG_ERR(ctx, "ConstructAttrFromBod param check failed");
    return KZR_ERR_PARAM;
  }
  uint32_t ext;
  memcpy(&ext, hdr + 142, sizeof(ext));
  if (hostOrder != 1) ext = SdpCvt32(ext, SDP_CVT_TO_HOST);
  if (ext != len - SDP_BOD_HEADER_V2_LEN) {
    SDP_LOG_ERR(ctx, "ConstructAttrFromBod tlv len not equal extLen");
    return SDP_ERR_CORRUPT;
  }
  const uint32_t n = len - 88;
  uint8_t *a = static_cast<uint8_t *>(SDP_ALLOC(ctx, n));
  if (a == nullptr) return KZR_ERR_MALLOC;
  memcpy(a, hdr + 72, SDP_HMAC_HEADER_V2_LEN);
  memcpy(a + SDP_HMAC_HEADER_V2_LEN, hdr + SDP_BOD_HEADER_V2_LEN, ext);
  const uint32_t be = SdpCvt32(ext, SDP_CVT_TO_NET);
  memcpy(a + 48, &be, sizeof(be));
  *attr = a;
  *attrLen = n;
  return KZR_OK;
}

// ---- encryption ------------------------------------------------------------------------

uint64_t MultiSdpEncryptInitV1(KzrCtx *ctx, uint32_t domain, uint32_t cipherAlg, uint32_t hmacAlg,
                               void **handle, uint8_t *hdr) {
  if (handle == nullptr || hdr == nullptr) {
    KZR_LOG_PARAM_INVALID(ctx);
    return KZR_ERR_PARAM;
  }
  SdpStreamCtx *s = NewStream(ctx, handle, 1, "[SDP] Memory for context allocate failed encrypt");
  if (s == nullptr) return KZR_ERR_MALLOC;
  memset(hdr, 0, SDP_BOD_HEADER_V1_LEN);
  SdpCipherHeader h = {};
  SdpWorkKey key;
  uint32_t ivLen = 0;
  const uint32_t hflag = hmacAlg != 0 ? 1 : 0;
  uint64_t ret = SdpFillCipherTextHeader(ctx, domain, cipherAlg, hflag, &h, &key, &ivLen);
  if (ret != KZR_OK) {
    SDP_LOG_ERR(ctx, "[SDP] Fill cipher text header failed.");
  } else if ((ret = CacEncryptInit(ctx->cacLibCtx, &s->cipher, cipherAlg, key.b, key.len, h.iv,
                                   ivLen)) != KZR_OK) {
    SDP_LOG_ERR(ctx, "CAC encrypt init failed %lu.", (unsigned long)ret);
    ret = KZR_ERR_ENCRYPT;
  }
  s->hmacFlag = hflag;
  s->cipherAlg = cipherAlg;
  if (ret == KZR_OK && hflag == 1 && !CheckIsGcmAlgId(cipherAlg)) {
    uint32_t attrLen = SDP_HMAC_HEADER_LEN;
    ret = SdpGetHmacAlgAttrInternal(ctx, domain, hmacAlg, 1, SDP_KIND_HMAC_V2, hdr + 68, &attrLen);
    if (ret != KZR_OK) {
      SDP_LOG_ERR(ctx, "SdpGetHmacAlgAttr() = %lu.", (unsigned long)ret);
    } else if ((ret = SdpHmacInitV1(ctx, domain, hdr + 68, attrLen, &s->hmac)) != KZR_OK) {
      SDP_LOG_ERR(ctx, "[SDP] SDP HMAC calculation init failed.");
    }
    if (ret != KZR_OK) SDP_LOG_ERR(ctx, "[SDP] DoSdpHmacInit failed %lu.", (unsigned long)ret);
  }
  if (ret != KZR_OK) {
    memset(hdr, 0, SDP_BOD_HEADER_V1_LEN);
    SdpFreeCipherCtx(ctx, handle);
    return ret;
  }
  SdpCvtSdpCipherHeaderByteOrder(&h, SDP_CVT_TO_NET);
  memcpy(hdr, &h, sizeof(h));
  return KZR_OK;
}

uint64_t MultiSdpEncryptInitV2(KzrCtx *ctx, uint32_t domain, uint32_t cipherAlg, uint32_t hmacAlg,
                               void **handle, uint8_t *hdr, uint32_t hdrLen) {
  if (handle == nullptr || hdr == nullptr || hdrLen < SDP_BOD_HEADER_V2_LEN) return KZR_ERR_PARAM;
  SdpStreamCtx *s = NewStream(ctx, handle, 2, "[SDP] Memory for context allocate failed encrypt");
  if (s == nullptr) return KZR_ERR_MALLOC;
  memset(hdr, 0, hdrLen);
  SdpWorkKey key;
  uint32_t ivLen = 0;
  const uint32_t hflag = hmacAlg != 0 ? 1 : 0;
  uint64_t ret = FillCipherTextHeaderEx(ctx, domain, cipherAlg, hflag, SDP_KIND_BOD_CIPHER, hdr,
                                        hdrLen, &key, &ivLen);
  SdpCipherHeaderV2 h;
  memcpy(&h, hdr, sizeof(h));
  s->hmacFlag = hflag;
  s->cipherAlg = cipherAlg;
  if (ret == KZR_OK && (ret = CacEncryptInit(ctx->cacLibCtx, &s->cipher, cipherAlg, key.b, key.len,
                                             h.iv, ivLen)) != KZR_OK) {
    SDP_LOG_ERR(ctx, "CAC encrypt init failed %lu.", (unsigned long)ret);
    ret = KZR_ERR_ENCRYPT;
  }
  if (ret == KZR_OK && hflag == 1 && !CheckIsGcmAlgId(cipherAlg)) {
    uint32_t room = hdrLen;
    uint8_t *attr = nullptr;
    uint32_t attrLen = 0;
    ret = SdpGetHmacAlgAttrInternal(ctx, domain, hmacAlg, 2, SDP_KIND_BOD_HMAC, hdr, &room);
    uint32_t ext = 0;
    memcpy(&ext, hdr + 142, sizeof(ext));
    if (ret == KZR_OK) {
      ret = ConstructAttrFromBod(ctx, 1, hdr, SDP_BOD_HEADER_V2_LEN + ext, &attr, &attrLen);
    }
    if (ret != KZR_OK) {
      SDP_LOG_ERR(ctx, "SdpGetHmacAlgAttr() = %lu.", (unsigned long)ret);
    } else if ((ret = MultiSdpHmacInitV2(ctx, domain, attr, attrLen, &s->hmac)) != KZR_OK) {
      SDP_LOG_ERR(ctx, "[SDP] SDP HMAC calculation init failed.");
    }
    if (attr != nullptr) SDP_FREE(ctx, attr);
  }
  if (ret != KZR_OK) {
    memset(hdr, 0, hdrLen);
    SdpFreeCipherCtx(ctx, handle);
    return ret;
  }
  SdpCvtSdpCipherHeaderByteOrderEx(&h, SDP_CVT_TO_NET);
  memcpy(hdr, &h, sizeof(h));
  SdpCvtBodCipherHeaderExtLenByteOrderEx(reinterpret_cast<SdpBodCipherHeader *>(hdr),
                                         SDP_CVT_TO_NET);
  return KZR_OK;
}

static bool EncUpdateCheckInputParams(void **handle, const uint8_t *in, uint32_t inLen,
                                      const uint8_t *out, const uint32_t *outLen) {
  return handle != nullptr && *handle != nullptr && in != nullptr && inLen != 0 &&
         out != nullptr && outLen != nullptr && *outLen >= inLen && out != in;
}

static bool WithinGcmLimit(const SdpStreamCtx *s, uint32_t inLen) {
  return s->gcmCount <= kGcmLimit && inLen <= kGcmLimit - s->gcmCount;
}

uint64_t MultiSdpEncryptUpdate(KzrCtx *ctx, uint32_t version, void **handle, const uint8_t *in,
                               uint32_t inLen, uint8_t *out, uint32_t *outLen) {
  if (!EncUpdateCheckInputParams(handle, in, inLen, out, outLen)) {
    KZR_LOG_PARAM_INVALID(ctx);
    SdpFreeCipherCtx(ctx, handle);
    return KZR_ERR_PARAM;
  }
  SdpStreamCtx *s = static_cast<SdpStreamCtx *>(*handle);
  uint64_t ret = KZR_OK;
  if (s->version != version) {
    SDP_LOG_ERR(ctx, "[SDP] Cipher header invalid with unexpected version %u.", s->version);
    ret = SDP_ERR_VERSION;
  } else if (!WithinGcmLimit(s, inLen)) {
    SDP_LOG_ERR(ctx, "[SDP] Plain text beyond the GCM limit.");
    ret = SDP_ERR_GCM_ENC_LIMIT;
  } else {
    uint32_t produced = *outLen;
    ret = CacEncryptUpdate(ctx->cacLibCtx, s->cipher, in, inLen, out, &produced);
    if (ret != KZR_OK) {
      SDP_LOG_ERR(ctx, "CAC encrypt update failed %lu.", (unsigned long)ret);
      ret = KZR_ERR_ENCRYPT;
    } else if (CheckIsGcmAlgId(s->cipherAlg)) {
      s->gcmCount += inLen;
    } else if (s->hmacFlag == 1 &&
               (ret = SdpHmacUpdateInternal(ctx, &s->hmac, in, inLen)) != KZR_OK) {
      SDP_LOG_ERR(ctx, "[SDP] SDP HMAC calculation update failed.");
    }
    if (ret == KZR_OK) *outLen = produced;
  }
  if (ret != KZR_OK) SdpFreeCipherCtx(ctx, handle);
  return ret;
}

static bool CheckInputParamFinal(KzrCtx *ctx, const SdpStreamCtx *s, const uint8_t *mac,
                                 bool macLenPresent, const uint8_t *out, const uint32_t *outLen) {
  if (!CheckIsSymAlg(ctx, s->cipherAlg)) {
    SDP_LOG_ERR(ctx, "[SDP] cipherAlgId in header error.");
    return false;
  }
  if (out == nullptr || outLen == nullptr) {
    SDP_LOG_ERR(ctx, "[SDP] Invalid parameter, non-Null buffer pointer expected.");
    return false;
  }
  if ((s->hmacFlag == 1 || CheckIsGcmAlgId(s->cipherAlg)) && (mac == nullptr || !macLenPresent)) {
    SDP_LOG_ERR(ctx, "[SDP] Invalid parameter, non-Null HMAC pointer expected.");
    return false;
  }
  return true;
}

static uint64_t DoEncryptAesFinal(KzrCtx *ctx, SdpStreamCtx *s, uint8_t *out, uint32_t *outLen,
                                  uint8_t *mac, uint32_t *macLen) {
  if (CheckIsGcmAlgId(s->cipherAlg)) {
    uint32_t room = *macLen;
    uint64_t ret = CacEncryptFinal(ctx->cacLibCtx, &s->cipher, mac, &room);
    *outLen = 0;
    if (ret != KZR_OK) {
      SDP_LOG_ERR(ctx, "CAC Encrypt final failed %lu.", (unsigned long)ret);
      return KZR_ERR_ENCRYPT;
    }
    *macLen = room;
    return KZR_OK;
  }
  uint32_t produced = *outLen;
  uint64_t ret = CacEncryptFinal(ctx->cacLibCtx, &s->cipher, out, &produced);
  if (ret != KZR_OK) {
    SDP_LOG_ERR(ctx, "CAC Encrypt final failed %lu cipherLen %u.", (unsigned long)ret, *outLen);
    SDP_LOG_ERR(ctx, "[SDP] DoEncryptAesCbcFinal failed.");
    return KZR_ERR_ENCRYPT;
  }
  uint32_t room = 0;
  if (macLen != nullptr) {
    room = *macLen;
    *macLen = 0;
  }
  if (s->hmacFlag == 1) {
    ret = SdpHmacFinalInternal(ctx, &s->hmac, mac, &room);
    if (ret != KZR_OK) {
      SDP_LOG_ERR(ctx, "[SDP] DoEncryptAesCbcFinal failed.");
      return ret;
    }
    *macLen = room;
  }
  *outLen = produced;
  return KZR_OK;
}

uint64_t MultiSdpEncryptFinal(KzrCtx *ctx, uint32_t version, void **handle, uint8_t *out,
                              uint32_t *outLen, uint8_t *mac, uint32_t *macLen) {
  if (handle == nullptr || *handle == nullptr) {
    KZR_LOG_PARAM_INVALID(ctx);
    return KZR_ERR_PARAM;
  }
  SdpStreamCtx *s = static_cast<SdpStreamCtx *>(*handle);
  uint64_t ret;
  if (s->version != version) {
    SDP_LOG_ERR(ctx, "[SDP] Cipher header invalid with unexpected version %u.", s->version);
    ret = SDP_ERR_VERSION;
  } else if (!CheckInputParamFinal(ctx, s, mac, macLen != nullptr, out, outLen)) {
    ret = KZR_ERR_PARAM;
  } else if ((ret = DoEncryptAesFinal(ctx, s, out, outLen, mac, macLen)) != KZR_OK) {
    SDP_LOG_ERR(ctx, "[SDP] DoDecryptAesFinal failed.");
  }
  SdpFreeCipherCtx(ctx, handle);
  return ret;
}

// ---- decryption ------------------------------------------------------------------------

// What a streamed header says of its HMAC part (the version-1 part at 68,
// the version-2 part at 72): in use when the cipher is not GCM and the flag
// is set. A part not in use is all zero and no HMAC salt entry is in the
// extension, so a header whose HMAC was stripped by clearing the flag is
// refused. Then the expectation: the cipher, and for other ciphers than GCM
// (whose tag covers the data) the HMAC the part names or none.
static uint64_t CheckStreamHmacPart(KzrCtx *ctx, const SdpExpect *exp, const uint8_t *hdr,
                                    uint32_t hdrLen, uint32_t version, uint32_t hmacFlag,
                                    uint32_t cipherAlg) {
  const uint32_t off = version == 1 ? 68 : 72;
  const uint32_t n = version == 1 ? SDP_HMAC_HEADER_LEN : SDP_HMAC_HEADER_V2_LEN;
  const bool gcm = CheckIsGcmAlgId(cipherAlg);
  const bool used = hmacFlag == 1 && !gcm;
  if (!used) {
    uint8_t any = 0;
    for (uint32_t i = 0; i < n; i++) any |= hdr[off + i];
    uint8_t found = 0;
    uint32_t ext = 0;
    if (version == 2 && SdpPeekU32(hdr, hdrLen, 142, &ext) && ext != 0) {
      static const uint8_t kTag = 2;
      uint8_t value[SDP_MAC_MAX];
      uint8_t *slot = value;
      uint32_t slotLen = sizeof(value);
      SdpTlvParseSpec spec = {&kTag, &slot, &slotLen, &found, 1};
      uint64_t ret = ParseSdpTlv(ctx, hdr + SDP_BOD_HEADER_V2_LEN, ext, &spec);
      OPENSSL_cleanse(value, sizeof(value));
      if (ret != KZR_OK) return ret;
    }
    if (any != 0 || found != 0) {
      SDP_LOG_ERR(ctx, "[SDP] HMAC part of a header without HMAC is not empty.");
      return SDP_ERR_OUT_OF_BOUNDS;
    }
  }
  uint32_t hmacAlg = 0;
  if (used) (void)SdpPeekU32(hdr, hdrLen, off + 8, &hmacAlg);
  return SdpCheckExpect(ctx, exp, cipherAlg, gcm ? nullptr : &hmacAlg);
}

uint64_t MultiSdpDecryptInitV1(KzrCtx *ctx, uint32_t domain, void **handle, const uint8_t *hdr,
                               uint32_t hdrLen, const SdpExpect *exp) {
  if (handle == nullptr || hdr == nullptr || hdrLen < SDP_BOD_HEADER_V1_LEN) {
    KZR_LOG_PARAM_INVALID(ctx);
    SdpFreeCipherCtx(ctx, handle);
    return KZR_ERR_PARAM;
  }
  // One copy of the caller's header: what is checked is what is used.
  uint8_t copy[SDP_BOD_HEADER_V1_LEN];
  memcpy(copy, hdr, sizeof(copy));
  SdpCipherHeader h;
  memcpy(&h, copy, sizeof(h));
  SdpCvtSdpCipherHeaderByteOrder(&h, SDP_CVT_TO_HOST);
  uint64_t ret = CheckSdpCipherHeaderForDec(ctx, domain, &h);
  if (ret == KZR_OK && h.cipherLen != 0) {
    SDP_LOG_ERR(ctx, "[SDP] Cipher len invalid %u.", h.cipherLen);
    ret = SDP_ERR_OUT_OF_BOUNDS;
  }
  if (ret == KZR_OK) {
    ret = CheckStreamHmacPart(ctx, exp, copy, sizeof(copy), 1, h.hmacFlag, h.cipherAlg);
  }
  if (ret != KZR_OK) {
    SDP_LOG_ERR(ctx, "[SDP] SdpDecryptInitPrepare failed %lu.", (unsigned long)ret);
    SdpFreeCipherCtx(ctx, handle);
    return ret;
  }
  SdpFreeCipherCtx(ctx, handle);
  SdpStreamCtx *s = NewStream(ctx, handle, 1, "[SDP] Decrypt cipher context allocate failed.");
  if (s == nullptr) return KZR_ERR_MALLOC;
  s->hmacFlag = h.hmacFlag;
  s->cipherAlg = h.cipherAlg;
  SdpAlgProp prop;
  ret = SdpGetAlgPropertyEx(ctx, h.cipherAlg, &prop);
  SdpWorkKey key;
  key.len = prop.keyLen;
  if (ret == KZR_OK) {
    ret = GetWorkKeyByIDEx(ctx, h.domain, h.keyId, h.cipherAlg, nullptr, 0, h.salt,
                           sizeof(h.salt), key.b, key.len, h.iter, 1);
    if (ret != KZR_OK) SDP_LOG_ERR(ctx, "[SDP] KZR get WK by keyId failed %lu.", (unsigned long)ret);
  }
  if (ret == KZR_OK && (ret = CacDecryptInit(ctx->cacLibCtx, &s->cipher, h.cipherAlg, key.b,
                                             key.len, h.iv, prop.ivLen)) != KZR_OK) {
    SDP_LOG_ERR(ctx, "CAC decrypt init failed %lu.", (unsigned long)ret);
    ret = KZR_ERR_DECRYPT;
  }
  if (ret != KZR_OK) {
    SDP_LOG_ERR(ctx, "[SDP] DoSdpDecryptInit failed %lu.", (unsigned long)ret);
  } else if (h.hmacFlag == 1 && !CheckIsGcmAlgId(h.cipherAlg) &&
             (ret = SdpHmacInitV1(ctx, domain, copy + 68, SDP_HMAC_HEADER_LEN, &s->hmac)) !=
                 KZR_OK) {
    SDP_LOG_ERR(ctx, "[SDP] Cipher text hmac verifyinit failed %lu.", (unsigned long)ret);
  }
  if (ret != KZR_OK) SdpFreeCipherCtx(ctx, handle);
  return ret;
}

uint64_t DoCheckSdpVersion(KzrCtx *ctx, const uint8_t *hdr, uint32_t len, uint32_t *version) {
  uint32_t v = 0;
  if (hdr == nullptr || !SdpPeekU32(hdr, len, 0, &v)) {
    SDP_LOG_ERR(ctx, "DoCheckSdpVersion params check failed.");
    return KZR_ERR_PARAM;
  }
  if (v != 1 && v != 2) return SDP_ERR_VERSION;
  if (len < (v == 1 ? SDP_BOD_HEADER_V1_LEN : SDP_BOD_HEADER_V2_LEN)) {
    SDP_LOG_ERR(ctx, "[SDP] Invalid parameter. Buffer for BodCipherHeader is not enough.");
    return KZR_ERR_INPUT_SHORT;
  }
  *version = v;
  return KZR_OK;
}

uint64_t MultiSdpDecryptInitV2(KzrCtx *ctx, uint32_t domain, void **handle, const uint8_t *hdr,
                               uint32_t hdrLen, const SdpExpect *exp) {
  if (handle == nullptr) return KZR_ERR_PARAM;
  uint32_t version = 0;
  uint64_t ret = DoCheckSdpVersion(ctx, hdr, hdrLen, &version);
  if (ret != KZR_OK) {
    SdpFreeCipherCtx(ctx, handle);
    return ret;
  }
  if (version == 1) return MultiSdpDecryptInitV1(ctx, domain, handle, hdr, hdrLen, exp);
  // One copy of the caller's header, as long as a header can be: what is
  // checked is what is used. A longer one fails the length check below.
  uint8_t copy[SDP_BOD_HEADER_V2_LEN + SDP_EXT_MAX];
  const uint32_t copyLen = hdrLen < sizeof(copy) ? hdrLen : uint32_t{sizeof(copy)};
  SdpCursor c = SdpCur(hdr, hdrLen);
  if (!SdpCurCopy(&c, copy, copyLen)) {
    SdpFreeCipherCtx(ctx, handle);
    return KZR_ERR_MEMCPY;
  }
  SdpCipherHeaderV2 h;
  memcpy(&h, copy, sizeof(h));
  SdpCvtSdpCipherHeaderByteOrderEx(&h, SDP_CVT_TO_HOST);
  uint32_t iter = 0, ext = 0;
  (void)TransStrToUint(ctx, h.iter, sizeof(h.iter), &iter);
  if (iter == 0) iter = 1;
  (void)SdpPeekU32(copy, copyLen, 142, &ext);
  if (ext > SDP_EXT_MAX) {
    SDP_LOG_ERR(ctx, "[SDP] input SdpBodCipherHeader extLen is too long.");
    ret = SDP_ERR_CORRUPT;
  } else if (SDP_BOD_HEADER_V2_LEN + ext != hdrLen) {
    SDP_LOG_ERR(ctx, "[SDP] input SdpBodCipherHeader buffLen with extLen is not match.");
    ret = SDP_ERR_CORRUPT;
  } else if ((ret = CheckSdpCipherHeader(ctx, 2, h.version, h.hmacFlag, h.cipherAlg, iter)) ==
                 KZR_OK &&
             h.cipherLen != 0) {
    SDP_LOG_ERR(ctx, "[SDP] Cipher len invalid %u.", h.cipherLen);
    ret = SDP_ERR_OUT_OF_BOUNDS;
  }
  if (ret == KZR_OK) {
    ret = CheckStreamHmacPart(ctx, exp, copy, hdrLen, 2, h.hmacFlag, h.cipherAlg);
  }
  SdpFreeCipherCtx(ctx, handle);
  if (ret != KZR_OK) {
    SDP_LOG_ERR(ctx, "[SDP] SdpDecryptInitPrepareEx failed %lu.", (unsigned long)ret);
    return ret;
  }
  SdpStreamCtx *s = NewStream(ctx, handle, 2, "[SDP] Decrypt cipher context allocate failed.");
  if (s == nullptr) return KZR_ERR_MALLOC;
  s->hmacFlag = h.hmacFlag;
  s->cipherAlg = h.cipherAlg;
  SdpAlgProp prop;
  (void)SdpGetAlgPropertyEx(ctx, h.cipherAlg, &prop);
  uint8_t salt[SDP_SALT_MAX];
  uint32_t saltLen = sizeof(salt);
  ret = ParseSaltHeader(ctx, copy, hdrLen, SDP_KIND_BOD_CIPHER, salt, &saltLen);
  if (ret != KZR_OK) SDP_LOG_ERR(ctx, "[SDP] KZR FillDecInitpbkdf2Param failed %lu.", (unsigned long)ret);
  SdpWorkKey key;
  key.len = prop.keyLen;
  if (ret == KZR_OK) {
    ret = GetWorkKeyByIDHash(ctx, h.cipherAlg, h.domain, h.keyId, h.kdf, h.mkHash,
                             sizeof(h.mkHash), salt, saltLen, iter, key.b, key.len);
    if (ret != KZR_OK) SDP_LOG_ERR(ctx, "[SDP] KZR get WK by keyId failed %lu.", (unsigned long)ret);
  }
  OPENSSL_cleanse(salt, sizeof(salt));
  if (ret == KZR_OK && (ret = CacDecryptInit(ctx->cacLibCtx, &s->cipher, h.cipherAlg, key.b,
                                             key.len, h.iv, prop.ivLen)) != KZR_OK) {
    SDP_LOG_ERR(ctx, "CAC decrypt init failed %lu.", (unsigned long)ret);
    ret = KZR_ERR_DECRYPT;
  }
  if (ret != KZR_OK) SDP_LOG_ERR(ctx, "[SDP] DoSdpDecryptInitEx failed %lu.", (unsigned long)ret);
  if (ret == KZR_OK && h.hmacFlag == 1 && !CheckIsGcmAlgId(h.cipherAlg)) {
    uint8_t *attr = nullptr;
    uint32_t attrLen = 0;
    ret = ConstructAttrFromBod(ctx, 0, copy, hdrLen, &attr, &attrLen);
    if (ret != KZR_OK) {
      SDP_LOG_ERR(ctx, "[SDP] SDP ConstructAttrFromBod failed.");
    } else if ((ret = MultiSdpHmacInitV2(ctx, domain, attr, attrLen, &s->hmac)) != KZR_OK) {
      SDP_LOG_ERR(ctx, "[SDP] SDP DecSdpHmacInit failed.");
    }
    if (attr != nullptr) SDP_FREE(ctx, attr);
    if (ret != KZR_OK) SDP_LOG_ERR(ctx, "[SDP] Cipher text hmac verify init failed %lu.", (unsigned long)ret);
  }
  if (ret != KZR_OK) SdpFreeCipherCtx(ctx, handle);
  return ret;
}

uint64_t MultiSdpDecryptUpdate(KzrCtx *ctx, uint32_t version, void **handle, const uint8_t *in,
                               uint32_t inLen, uint8_t *out, uint32_t *outLen) {
  if (handle == nullptr || *handle == nullptr) return KZR_ERR_PARAM;
  SdpStreamCtx *s = static_cast<SdpStreamCtx *>(*handle);
  uint64_t ret = KZR_OK;
  if (in == nullptr || inLen == 0 || out == nullptr || outLen == nullptr || out == in) {
    KZR_LOG_PARAM_INVALID(ctx);
    ret = KZR_ERR_PARAM;
  } else if (version == 1 && s->version != 1) {
    SDP_LOG_ERR(ctx, "[SDP] Cipher header invalid with unexpected version %u.", s->version);
    ret = SDP_ERR_VERSION;
  } else if (!WithinGcmLimit(s, inLen)) {
    SDP_LOG_ERR(ctx, "[SDP] Cipher text beyond the GCM limit.");
    ret = SDP_ERR_GCM_DEC_LIMIT;
  } else {
    uint32_t produced = *outLen;
    ret = CacDecryptUpdate(ctx->cacLibCtx, s->cipher, in, inLen, out, &produced);
    if (ret != KZR_OK) {
      SDP_LOG_ERR(ctx, "CAC decrypt update failed %lu.", (unsigned long)ret);
      ret = KZR_ERR_DECRYPT;
    } else if (CheckIsGcmAlgId(s->cipherAlg)) {
      s->gcmCount += inLen;
    } else if (s->hmacFlag == 1 && produced != 0 &&
               (ret = SdpHmacUpdateInternal(ctx, &s->hmac, out, produced)) != KZR_OK) {
      SDP_LOG_ERR(ctx, "[SDP] Cipher text hmac verify update failed.");
    }
    if (ret == KZR_OK) *outLen = produced;
  }
  if (ret != KZR_OK) SdpFreeCipherCtx(ctx, handle);
  return ret;
}

static uint64_t DoDecryptAesFinal(KzrCtx *ctx, SdpStreamCtx *s, const uint8_t *mac,
                                  uint32_t macLen, uint8_t *out, uint32_t *outLen) {
  if (CheckIsGcmAlgId(s->cipherAlg)) {
    *outLen = 0;
    if (macLen < CAC_GCM_TAG_LEN) {
      SDP_LOG_ERR(ctx, "[SDP] SdpDecryptFinal tag buffer expect %u but %u.", CAC_GCM_TAG_LEN,
                  macLen);
      return KZR_ERR_PARAM;
    }
    if (macLen > CAC_GCM_TAG_LEN) {
      SDP_LOG_ERR(ctx, "copy memory fail.");
      return KZR_ERR_MEMCPY;
    }
    uint8_t tag[CAC_GCM_TAG_LEN];
    memcpy(tag, mac, sizeof(tag));
    uint32_t tl = sizeof(tag);
    uint64_t ret = CacDecryptFinal(ctx->cacLibCtx, &s->cipher, tag, &tl);
    OPENSSL_cleanse(tag, sizeof(tag));
    if (ret != KZR_OK) {
      SDP_LOG_ERR(ctx, "CAC decrypt final failed %lu.", (unsigned long)ret);
      return KZR_ERR_DECRYPT;
    }
    return KZR_OK;
  }
  uint32_t produced = *outLen;
  uint64_t ret = CacDecryptFinal(ctx->cacLibCtx, &s->cipher, out, &produced);
  if (ret != KZR_OK) {
    SDP_LOG_ERR(ctx, "CAC decrypt final failed %lu.", (unsigned long)ret);
    return KZR_ERR_DECRYPT;
  }
  if (s->hmacFlag == 1) {
    if (produced != 0 && (ret = SdpHmacUpdateInternal(ctx, &s->hmac, out, produced)) != KZR_OK) {
      SDP_LOG_ERR(ctx, "[SDP] Cipher text hmac verify update failed.");
    }
    uint8_t calc[SDP_MAC_MAX];
    uint32_t calcLen = sizeof(calc);
    if (ret == KZR_OK && (ret = SdpHmacFinalInternal(ctx, &s->hmac, calc, &calcLen)) != KZR_OK) {
      SDP_LOG_ERR(ctx, "[SDP] Cipher text hmac verify final failed %lu.", (unsigned long)ret);
    }
    if (ret == KZR_OK &&
        (mac == nullptr || calcLen != macLen || SdpSecureCmp(calc, mac, calcLen) != 0)) {
      SDP_LOG_ERR(ctx, "Verify hmac failed for HMAC is not same, calc len %u in len %u.", calcLen,
                  macLen);
      ret = KZR_ERR_HMAC_MISMATCH;
    }
    if (ret != KZR_OK) {
      // The last plain bytes of a stream that failed its check are not handed out.
      OPENSSL_cleanse(out, produced);
      return ret;
    }
  }
  *outLen = produced;
  return KZR_OK;
}

uint64_t MultiSdpDecryptFinal(KzrCtx *ctx, uint32_t version, void **handle, const uint8_t *mac,
                              uint32_t macLen, uint8_t *out, uint32_t *outLen) {
  if (handle == nullptr || *handle == nullptr) {
    SDP_LOG_ERR(ctx, "%s - %d, parameter invalid.", "MultiSdpDecryptFinalV1", __LINE__);
    return KZR_ERR_PARAM;
  }
  SdpStreamCtx *s = static_cast<SdpStreamCtx *>(*handle);
  uint64_t ret;
  if (version == 1 && s->version != 1) {
    SDP_LOG_ERR(ctx, "[SDP] Cipher header invalid with unexpected version %u.", s->version);
    ret = SDP_ERR_VERSION;
  } else if (!CheckInputParamFinal(ctx, s, mac, true, out, outLen)) {
    ret = KZR_ERR_PARAM;
  } else {
    ret = DoDecryptAesFinal(ctx, s, mac, macLen, out, outLen);
  }
  SdpFreeCipherCtx(ctx, handle);
  return ret;
}

uint64_t SdpEncGetBodCipherHeaderLenV3(KzrCtx *ctx, uint32_t cipherAlg, uint32_t hmacAlg,
                                       uint32_t *len) {
  if (len == nullptr) return KZR_ERR_PARAM;
  uint64_t ret = KzrCheckKzrCtx(ctx);
  if (ret != KZR_OK) return ret;
  return SdpGetEncBodCipherHeaderLenWithExtlen(ctx, cipherAlg, hmacAlg, len);
}

uint64_t SdpGetCipherInfoFromBodHeaderInternal(KzrCtx *ctx, const uint8_t *hdr, uint32_t len,
                                               uint32_t info[3]) {
  if (hdr == nullptr || info == nullptr) return KZR_ERR_PARAM;
  uint32_t version = 0;
  if (!SdpPeekU32(hdr, len, 0, &version)) return SDP_ERR_HEADER_SHORT;
  if (len < (version == 1 ? SDP_BOD_HEADER_V1_LEN : SDP_BOD_HEADER_V2_LEN)) return KZR_ERR_PARAM;
  uint64_t ret;
  uint32_t hflag, alg, hmacAlg = 0;
  if (version == 1) {
    SdpBodCipherHeaderV1 b;
    SdpCursor c = SdpCur(hdr, len);
    (void)SdpCurCopy(&c, &b, sizeof(b));
    SdpCvtSdpCipherHeaderByteOrder(&b.cipher, SDP_CVT_TO_HOST);
    SdpCvtHmacTextHeaderByteOrder(&b.hmac, SDP_CVT_TO_HOST);
    ret = CheckSdpCipherHeader(ctx, 1, b.cipher.version, b.cipher.hmacFlag, b.cipher.cipherAlg,
                               b.cipher.iter);
    hflag = b.cipher.hmacFlag, alg = b.cipher.cipherAlg;
    if (ret == KZR_OK && hflag == 1 && !CheckIsGcmAlgId(alg)) {
      ret = CheckSdpHmacHeader(ctx, 1, b.hmac.version, b.hmac.hmacAlg, b.hmac.iter);
      hmacAlg = b.hmac.hmacAlg;
    }
  } else {
    SdpBodCipherHeader b;
    SdpCursor c = SdpCur(hdr, len);
    (void)SdpCurCopy(&c, &b, sizeof(b));
    SdpCvtSdpCipherHeaderByteOrderEx(&b.cipher, SDP_CVT_TO_HOST);
    SdpCvtHmacTextHeaderByteOrderEx(&b.hmac, SDP_CVT_TO_HOST);
    uint32_t iter = 0;
    (void)TransStrToUint(ctx, b.cipher.iter, sizeof(b.cipher.iter), &iter);
    ret = CheckSdpCipherHeader(ctx, 2, b.cipher.version, b.cipher.hmacFlag, b.cipher.cipherAlg,
                               iter == 0 ? 1 : iter);
    hflag = b.cipher.hmacFlag, alg = b.cipher.cipherAlg;
    if (ret == KZR_OK && hflag == 1 && !CheckIsGcmAlgId(alg)) {
      ret = CheckSdpHmacHeader(ctx, 2, b.hmac.version, b.hmac.hmacAlg, b.hmac.iter);
      hmacAlg = b.hmac.hmacAlg;
    }
  }
  if (ret != KZR_OK) return ret;
  info[0] = alg;
  info[1] = hflag == 1 && !CheckIsGcmAlgId(alg) ? 1 : 0;
  info[2] = info[1] == 1 ? hmacAlg : 0;
  return KZR_OK;
}

uint64_t MultiSdpGetMkDetailByBodCipherHeader(KzrCtx *ctx, const uint8_t *hdr, uint32_t len,
                                              KzrMkInfo *info) {
  uint32_t version = 0;
  if (hdr == nullptr || info == nullptr || !SdpPeekU32(hdr, len, 0, &version)) return KZR_ERR_PARAM;
  if (version != 1 && version != 2) return SDP_ERR_VERSION;
  if (len < (version == 1 ? SDP_BOD_HEADER_V1_LEN : SDP_BOD_HEADER_V2_LEN)) return KZR_ERR_INPUT_SHORT;
  SdpSecret<KZR_MK_KEY_MAX> mk;
  uint64_t ret;
  if (version == 1) {
    SdpCipherHeader h;
    memcpy(&h, hdr, sizeof(h));
    SdpCvtSdpCipherHeaderByteOrder(&h, SDP_CVT_TO_HOST);
    ret = CheckSdpCipherHeader(ctx, 1, h.version, h.hmacFlag, h.cipherAlg, h.iter);
    if (ret == KZR_OK) ret = KzrGetMkDetailInternal(ctx, h.domain, h.keyId, info, mk.b, &mk.len);
  } else {
    SdpCipherHeaderV2 h;
    memcpy(&h, hdr, sizeof(h));
    SdpCvtSdpCipherHeaderByteOrderEx(&h, SDP_CVT_TO_HOST);
    uint32_t iter = 0;
    (void)TransStrToUint(ctx, h.iter, sizeof(h.iter), &iter);
    if (iter > SDP_ITER_MAX) return KZR_ERR_SHARE_ITER;
    ret = CheckSdpCipherHeader(ctx, 2, h.version, h.hmacFlag, h.cipherAlg, iter == 0 ? 1 : iter);
    if (ret == KZR_OK) {
      ret = MultiKzrGetMkDetailByHash(ctx, h.mkHash, sizeof(h.mkHash), info, mk.b, &mk.len);
    }
  }
  if (ret != KZR_OK) SDP_LOG_ERR(ctx, "%s - %d, Get the KzrMkInfo failed %lu.", __func__, __LINE__, (unsigned long)ret);
  return ret;
}
