// The public functions of the data-protection interface on the process-wide
// key-management context: version dispatch and the configured algorithm in
// place of the id 1.
#include "kzr_sys.h"
#include "sdp_internal.h"

namespace {

KzrCtx *Ctx() { return GetKzrCtx(); }

uint64_t Usable(KzrCtx *ctx) { return KzrCheckKzrCtx(ctx); }

// The caller's expectation with the id 1 read as the configured algorithm.
SdpExpect Expected(KzrCtx *ctx, uint32_t cipherAlg, uint32_t hmacAlg) {
  SdpGetConfigAlg(ctx, 1, &cipherAlg);
  SdpGetConfigAlg(ctx, 2, &hmacAlg);
  return SdpExpect{cipherAlg, hmacAlg};
}

}  // namespace

uint64_t MultiKzrGetMkDetailByCipher(KzrCtx *ctx, const uint8_t *cipher, uint32_t cipherLen,
                                     KzrMkInfo *info) {
  if (cipher == nullptr || info == nullptr) {
    KZR_LOG_PARAM_INVALID(ctx);
    return KZR_ERR_PARAM;
  }
  if (cipherLen <= 3) {
    SDP_LOG_ERR(ctx, "[SDP] Invalid parameter, buffer for ciphertext is not enough.");
    return SDP_ERR_HEADER_SHORT;
  }
  uint32_t version = 0;
  (void)SdpPeekU32(cipher, cipherLen, 0, &version);
  SdpSecret<KZR_MK_KEY_MAX> mk;
  uint64_t ret = KZR_OK;
  if (version == 1) {
    SdpCipherHeader h;
    ret = MultiGetCipherHeaderV1(ctx, cipher, cipherLen, &h);
    if (ret == KZR_OK) {
      ret = KzrGetMkDetailInternal(ctx, h.domain, h.keyId, info, mk.b, &mk.len);
      if (ret != KZR_OK) {
        SDP_LOG_ERR(ctx, "[SDP] %s - %d, Get the KzrMkInfo failed %lu.", __func__, __LINE__,
                    (unsigned long)ret);
      }
      return ret;
    }
  } else if (version == 2 || version == 3) {
    SdpCipherHeaderV2 h;
    ret = MultiSdpGetCipherHeaderV2(ctx, cipher, cipherLen, &h);
    if (ret == KZR_OK) {
      ret = MultiKzrGetMkDetailByHash(ctx, h.mkHash, sizeof(h.mkHash), info, mk.b, &mk.len);
      if (ret != KZR_OK) {
        SDP_LOG_ERR(ctx, "[SDP] %s - %d, Get the KzrMkInfo failed %lu.", __func__, __LINE__,
                    (unsigned long)ret);
      }
      return ret;
    }
  } else {
    SDP_LOG_ERR(ctx, "[SDP] Ciphertext version error.");
    return SDP_ERR_OUT_OF_BOUNDS;
  }
  SDP_LOG_ERR(ctx, "[SDP] %s - %d, Get the cipher header failed %lu.", __func__, __LINE__,
              (unsigned long)ret);
  return ret;
}

extern "C" {

// ---- cipher texts ------------------------------------------------------------------

uint64_t SdpGetCipherDataLenEx(uint32_t plainLen, uint32_t *cipherLen) {
  KzrCtx *ctx = Ctx();
  uint64_t ret = Usable(ctx);
  return ret != KZR_OK ? ret : MultiSdpGetCipherDataLenV2(ctx, plainLen, cipherLen, nullptr, 1);
}

uint64_t SdpGetCipherDataLenWithHmacEx(uint32_t plainLen, uint32_t *cipherLen) {
  KzrCtx *ctx = Ctx();
  uint64_t ret = Usable(ctx);
  return ret != KZR_OK ? ret : MultiSdpGetCipherDataLenWithHmacV2(ctx, plainLen, cipherLen);
}

uint64_t SdpGetCipherDataLenExByAlgCnf(const uint32_t *algCnf, uint32_t plainLen,
                                       uint32_t *cipherLen) {
  if (cipherLen == nullptr) return SDP_ERR_CNF_OUTPUT;
  uint32_t saltLen = algCnf == nullptr ? 0 : algCnf[5];
  uint32_t extra = 80;
  if (saltLen != 0) {
    if (saltLen != 16 && saltLen != 32) return KZR_ERR_SHARE_SALT;
    extra += saltLen - 3;
  }
  if (plainLen > UINT32_MAX - extra) return SDP_ERR_CNF_WRAP;
  *cipherLen = plainLen + extra;
  return KZR_OK;
}

uint64_t SdpGetMacLenForEncryptEx(uint32_t cipherAlg, uint32_t hmacAlg, uint32_t *macLen) {
  KzrCtx *ctx = Ctx();
  uint64_t ret = Usable(ctx);
  return ret != KZR_OK ? ret : MultiGetMacLenForEncrypt(ctx, cipherAlg, hmacAlg, macLen);
}

uint64_t SdpEncryptEx(uint32_t domain, uint32_t cipherAlg, const uint8_t *plain, uint32_t plainLen,
                      uint8_t *cipher, uint32_t *cipherLen) {
  KzrCtx *ctx = Ctx();
  uint64_t ret = Usable(ctx);
  if (ret != KZR_OK) return ret;
  SdpGetConfigAlg(ctx, 1, &cipherAlg);
  return MultiSdpEncryptV2(ctx, 1, domain, cipherAlg, plain, plainLen, cipher, cipherLen);
}

uint64_t SdpEncryptWithoutCnf(uint32_t domain, uint32_t cipherAlg, const uint8_t *plain,
                              uint32_t plainLen, uint8_t *cipher, uint32_t *cipherLen) {
  KzrCtx *ctx = Ctx();
  uint64_t ret = Usable(ctx);
  if (ret != KZR_OK) return ret;
  SdpGetConfigAlg(ctx, 1, &cipherAlg);
  return MultiSdpEncryptV2(ctx, 0, domain, cipherAlg, plain, plainLen, cipher, cipherLen);
}

static uint64_t EncryptWithHmac(uint32_t version, uint32_t domain, uint32_t cipherAlg,
                                uint32_t hmacAlg, const uint8_t *plain, uint32_t plainLen,
                                uint8_t *cipher, uint32_t *cipherLen) {
  KzrCtx *ctx = Ctx();
  uint64_t ret = Usable(ctx);
  if (ret != KZR_OK) return ret;
  SdpGetConfigAlg(ctx, 1, &cipherAlg);
  SdpGetConfigAlg(ctx, 2, &hmacAlg);
  return DoSdpEncryptWithHmac(ctx, version, domain, cipherAlg, hmacAlg, plain, plainLen, cipher,
                              cipherLen);
}

uint64_t SdpEncryptWithHmacEx(uint32_t domain, uint32_t cipherAlg, uint32_t hmacAlg,
                              const uint8_t *plain, uint32_t plainLen, uint8_t *cipher,
                              uint32_t *cipherLen) {
  return EncryptWithHmac(2, domain, cipherAlg, hmacAlg, plain, plainLen, cipher, cipherLen);
}

uint64_t SdpEncryptWithHmacV3(uint32_t domain, uint32_t cipherAlg, uint32_t hmacAlg,
                              const uint8_t *plain, uint32_t plainLen, uint8_t *cipher,
                              uint32_t *cipherLen) {
  return EncryptWithHmac(3, domain, cipherAlg, hmacAlg, plain, plainLen, cipher, cipherLen);
}

uint64_t SdpDecryptEx(uint32_t domain, const uint8_t *cipher, uint32_t cipherLen, uint8_t *plain,
                      uint32_t *plainLen) {
  KzrCtx *ctx = Ctx();
  uint64_t ret = Usable(ctx);
  return ret != KZR_OK ? ret : MultiSdpDecrypt(ctx, domain, cipher, cipherLen, plain, plainLen);
}

uint64_t SdpDecryptExpectEx(uint32_t domain, uint32_t cipherAlg, uint32_t hmacAlg,
                            const uint8_t *cipher, uint32_t cipherLen, uint8_t *plain,
                            uint32_t *plainLen) {
  KzrCtx *ctx = Ctx();
  uint64_t ret = Usable(ctx);
  if (ret != KZR_OK) return ret;
  const SdpExpect exp = Expected(ctx, cipherAlg, hmacAlg);
  return MultiSdpDecrypt(ctx, domain, cipher, cipherLen, plain, plainLen, &exp);
}

uint64_t SdpGetCipherHeaderEx(const uint8_t *cipher, uint32_t cipherLen, SdpCipherHeaderV2 *out) {
  KzrCtx *ctx = Ctx();
  uint64_t ret = Usable(ctx);
  return ret != KZR_OK ? ret : MultiSdpGetCipherHeaderV2(ctx, cipher, cipherLen, out);
}

uint64_t SdpGetMkDetailByCipher(const uint8_t *cipher, uint32_t cipherLen, KzrMkInfo *info) {
  KzrCtx *ctx = Ctx();
  uint64_t ret = Usable(ctx);
  return ret != KZR_OK ? ret : MultiKzrGetMkDetailByCipher(ctx, cipher, cipherLen, info);
}

// ---- streams -----------------------------------------------------------------------

uint32_t SdpEncGetBodHeaderLen(void) { return SDP_BOD_HEADER_V2_LEN; }

uint64_t SdpEncGetBodHeaderLenV3(uint32_t cipherAlg, uint32_t hmacAlg, uint32_t *len) {
  KzrCtx *ctx = Ctx();
  SdpGetConfigAlg(ctx, 1, &cipherAlg);
  SdpGetConfigAlg(ctx, 2, &hmacAlg);
  return SdpEncGetBodCipherHeaderLenV3(ctx, cipherAlg, hmacAlg, len);
}

uint64_t SdpDecGetBodHeaderLen(const uint8_t *header, uint32_t headerLen, uint32_t *len) {
  if (header == nullptr || len == nullptr) return KZR_ERR_PARAM;
  if (headerLen == 4) {
    uint32_t version = 0;
    if (!SdpPeekU32(header, headerLen, 0, &version)) return KZR_ERR_MEMCPY;
    *len = version == 2 ? SDP_BOD_HEADER_V2_LEN : SDP_BOD_HEADER_V1_LEN;
    return KZR_OK;
  }
  if (headerLen >= SDP_BOD_HEADER_V2_LEN) {
    *len = SDP_BOD_HEADER_V2_LEN;
    return KZR_OK;
  }
  return KZR_ERR_PARAM;
}

uint64_t SdpGetCipherInfoFromBodHeader(const uint8_t *header, uint32_t headerLen,
                                       uint32_t info[3]) {
  KzrCtx *ctx = Ctx();
  uint64_t ret = Usable(ctx);
  return ret != KZR_OK ? ret : SdpGetCipherInfoFromBodHeaderInternal(ctx, header, headerLen, info);
}

uint64_t SdpGetMkDetailByBodCipherHeaderEx(const uint8_t *header, uint32_t headerLen,
                                           KzrMkInfo *info) {
  KzrCtx *ctx = Ctx();
  uint64_t ret = Usable(ctx);
  return ret != KZR_OK ? ret : MultiSdpGetMkDetailByBodCipherHeader(ctx, header, headerLen, info);
}

uint64_t SdpEncryptInitEx(uint32_t domain, uint32_t cipherAlg, uint32_t hmacAlg, void **handle,
                          uint8_t *header) {
  KzrCtx *ctx = Ctx();
  uint64_t ret = Usable(ctx);
  if (ret != KZR_OK) return ret;
  return MultiSdpEncryptInitV2(ctx, domain, cipherAlg, hmacAlg, handle, header,
                               SDP_BOD_HEADER_V2_LEN);
}

uint64_t SdpEncryptInitV3(const SdpEncryptInitParam *param, void **handle, SdpBuff *header) {
  KzrCtx *ctx = Ctx();
  uint64_t ret = Usable(ctx);
  if (ret != KZR_OK) return ret;
  if (param == nullptr || header == nullptr || header->data == nullptr || header->len == nullptr) {
    KZR_LOG_PARAM_INVALID(ctx);
    return KZR_ERR_PARAM;
  }
  uint32_t cipherAlg = param->cipherAlg, hmacAlg = param->hmacAlg, need = 0;
  SdpGetConfigAlg(ctx, 1, &cipherAlg);
  SdpGetConfigAlg(ctx, 2, &hmacAlg);
  ret = SdpEncGetBodCipherHeaderLenV3(ctx, cipherAlg, hmacAlg, &need);
  if (ret != KZR_OK) {
    SDP_LOG_ERR(ctx, "[SDP] SdpEncGetBodHeaderLenV3 failed.");
    return ret;
  }
  if (*header->len < SDP_BOD_HEADER_V2_LEN || *header->len < need) {
    SDP_LOG_ERR(ctx, "[SDP] SdpBodCipherHeader buff and len is not match.");
    SDP_LOG_ERR(ctx, "check CheckSdpEncryptInitV3 input buffLen failed");
    return KZR_ERR_PARAM;
  }
  ret = MultiSdpEncryptInitV2(ctx, param->domain, cipherAlg, hmacAlg, handle, header->data, need);
  if (ret != KZR_OK) {
    SDP_LOG_ERR(ctx, "encrypt init failed.");
    return ret;
  }
  *header->len = need;
  return KZR_OK;
}

uint64_t SdpEncryptUpdateEx(void **handle, const uint8_t *in, uint32_t inLen, uint8_t *out,
                            uint32_t *outLen) {
  return MultiSdpEncryptUpdate(Ctx(), 2, handle, in, inLen, out, outLen);
}

uint64_t SdpEncryptFinalEx(void **handle, uint8_t *out, uint32_t *outLen, uint8_t *mac,
                           uint32_t *macLen) {
  return MultiSdpEncryptFinal(Ctx(), 2, handle, out, outLen, mac, macLen);
}

uint64_t SdpDecryptInitEx(uint32_t domain, void **handle, const uint8_t *header,
                          uint32_t headerLen) {
  KzrCtx *ctx = Ctx();
  uint64_t ret = Usable(ctx);
  return ret != KZR_OK ? ret : MultiSdpDecryptInitV2(ctx, domain, handle, header, headerLen);
}

uint64_t SdpDecryptInitExpectEx(uint32_t domain, uint32_t cipherAlg, uint32_t hmacAlg,
                                void **handle, const uint8_t *header, uint32_t headerLen) {
  KzrCtx *ctx = Ctx();
  uint64_t ret = Usable(ctx);
  if (ret != KZR_OK) return ret;
  const SdpExpect exp = Expected(ctx, cipherAlg, hmacAlg);
  return MultiSdpDecryptInitV2(ctx, domain, handle, header, headerLen, &exp);
}

uint64_t SdpDecryptUpdateEx(void **handle, const uint8_t *in, uint32_t inLen, uint8_t *out,
                            uint32_t *outLen) {
  return MultiSdpDecryptUpdate(Ctx(), 2, handle, in, inLen, out, outLen);
}

uint64_t SdpDecryptFinalEx(void **handle, const uint8_t *mac, uint32_t macLen, uint8_t *out,
                           uint32_t *outLen) {
  return MultiSdpDecryptFinal(Ctx(), 2, handle, mac, macLen, out, outLen);
}

// ---- encrypted files -------------------------------------------------------------------

static uint64_t FileEncrypt(uint32_t version, uint32_t domain, uint32_t cipherAlg,
                            uint32_t hmacAlg, const char *src, const char *dst,
                            SdpFileTimeCallback cb) {
  KzrCtx *ctx = Ctx();
  uint64_t ret = Usable(ctx);
  if (ret != KZR_OK) return ret;
  SdpGetConfigAlg(ctx, 1, &cipherAlg);
  SdpGetConfigAlg(ctx, 2, &hmacAlg);
  uint32_t opened = 0;
  ret = DoSdpFileEnc(ctx, version, domain, cipherAlg, hmacAlg, src, dst, cb, &opened);
  // A failed encryption leaves no destination behind, whatever the step.
  if (ret != KZR_OK && opened == 1) VbrnFremove(ctx, dst);
  return ret;
}

uint64_t SdpFileEncryptEx(uint32_t domain, uint32_t cipherAlg, uint32_t hmacAlg, const char *src,
                          const char *dst, SdpFileTimeCallback cb) {
  return FileEncrypt(2, domain, cipherAlg, hmacAlg, src, dst, cb);
}

uint64_t SdpFileDecryptEx(uint32_t domain, const char *src, const char *dst,
                          SdpFileTimeCallback cb) {
  KzrCtx *ctx = Ctx();
  uint64_t ret = Usable(ctx);
  return ret != KZR_OK ? ret : MultiSdpFileDecryptV2(ctx, domain, src, dst, cb);
}

uint64_t SdpFileDecryptExpectEx(uint32_t domain, uint32_t cipherAlg, uint32_t hmacAlg,
                                const char *src, const char *dst, SdpFileTimeCallback cb) {
  KzrCtx *ctx = Ctx();
  uint64_t ret = Usable(ctx);
  if (ret != KZR_OK) return ret;
  const SdpExpect exp = Expected(ctx, cipherAlg, hmacAlg);
  return MultiSdpFileDecryptV2(ctx, domain, src, dst, cb, &exp);
}

uint64_t SdpFileHmacEx(uint32_t domain, const char *path, const uint8_t *attr, uint8_t *mac,
                       uint32_t *macLen) {
  KzrCtx *ctx = Ctx();
  uint64_t ret = Usable(ctx);
  return ret != KZR_OK ? ret
                       : SdpFileHmacInternal(ctx, domain, path, nullptr, attr,
                                             SDP_HMAC_HEADER_V2_LEN, mac, macLen);
}

uint64_t SdpFileHmacV3(uint32_t domain, const char *path, const SdpConstBuff *attr, uint8_t *mac,
                       uint32_t *macLen) {
  KzrCtx *ctx = Ctx();
  uint64_t ret = Usable(ctx);
  if (ret != KZR_OK) return ret;
  uint32_t version = 0;
  if (attr == nullptr || !SdpPeekU32(attr->data, attr->len, 0, &version)) {
    SDP_LOG_ERR(ctx, "[SDP] SdpFileHmacV3 param check failed");
    return KZR_ERR_PARAM;
  }
  if (version == 1) {
    if (attr->len != SDP_HMAC_HEADER_LEN) {
      SDP_LOG_ERR(ctx, "[SDP] SdpFileHmacV3 check hmac v1 header length failed");
      return KZR_ERR_PARAM;
    }
    return SdpFileHmacInternal(ctx, domain, path, attr->data, nullptr, 0, mac, macLen);
  }
  if (version != 2) return SDP_ERR_VERSION;
  return SdpFileHmacInternal(ctx, domain, path, nullptr, attr->data, attr->len, mac, macLen);
}

uint64_t SdpVerifyFileHmacEx(uint32_t domain, const char *path, const uint8_t *attr,
                             uint32_t attrLen, const uint8_t *mac, uint32_t macLen) {
  KzrCtx *ctx = Ctx();
  uint64_t ret = Usable(ctx);
  return ret != KZR_OK ? ret
                       : MultiSdpVerifyFileHmacV2(ctx, domain, path, attr, attrLen, mac, macLen);
}

// ---- HMAC texts --------------------------------------------------------------------

uint64_t SdpGetHmacAlgAttrEx(uint32_t domain, uint32_t hmacAlg, uint8_t *attr) {
  KzrCtx *ctx = Ctx();
  uint64_t ret = Usable(ctx);
  if (ret != KZR_OK) return ret;
  if (attr == nullptr) {
    KZR_LOG_PARAM_INVALID(ctx);
    return KZR_ERR_PARAM;
  }
  SdpGetConfigAlg(ctx, 2, &hmacAlg);
  uint32_t len = SDP_HMAC_HEADER_V2_LEN;
  return SdpGetHmacAlgAttrInternal(ctx, domain, hmacAlg, 2, SDP_KIND_HMAC_V2, attr, &len);
}

uint64_t SdpGetHmacAlgAttrV3(uint32_t domain, uint32_t hmacAlg, uint8_t *attr,
                             uint32_t *attrLen) {
  KzrCtx *ctx = Ctx();
  uint64_t ret = Usable(ctx);
  if (ret != KZR_OK) return ret;
  if (attr == nullptr || attrLen == nullptr || *attrLen < SDP_HMAC_HEADER_V2_LEN) {
    KZR_LOG_PARAM_INVALID(ctx);
    return KZR_ERR_PARAM;
  }
  SdpGetConfigAlg(ctx, 2, &hmacAlg);
  return SdpGetHmacAlgAttrInternal(ctx, domain, hmacAlg, 2, SDP_KIND_HMAC_V2, attr, attrLen);
}

uint64_t SdpGetHmacLenEx(uint32_t *len) {
  KzrCtx *ctx = Ctx();
  uint64_t ret = Usable(ctx);
  return ret != KZR_OK ? ret : SdpGetHmacLenInternal(ctx, 2, len);
}

uint32_t SdpEncGetHamcHeaderLen(void) { return SDP_HMAC_HEADER_V2_LEN; }

uint64_t SdpEncGetHmacHeaderLenV3(uint32_t *len) {
  KzrCtx *ctx = Ctx();
  uint64_t ret = Usable(ctx);
  if (ret != KZR_OK) return ret;
  if (len == nullptr) return KZR_ERR_PARAM;
  uint32_t e = 0;
  ret = SdpCfgGetTlvLen(ctx, SDP_KIND_HMAC_V2, &e, 1);
  if (ret == KZR_OK) *len = SDP_HMAC_HEADER_V2_LEN + e;
  return ret;
}

uint64_t SdpDecGetHmacHeaderLen(const uint8_t *header, uint32_t headerLen, uint32_t *len) {
  if (header == nullptr || len == nullptr || headerLen != 4) return KZR_ERR_PARAM;
  uint32_t version = 0;
  (void)SdpPeekU32(header, headerLen, 0, &version);
  if (version == 1) {
    *len = SDP_HMAC_HEADER_LEN;
  } else if (version == 2) {
    *len = SDP_HMAC_HEADER_V2_LEN;
  } else {
    return SDP_ERR_VERSION;
  }
  return KZR_OK;
}

uint64_t SdpHmacEx(uint32_t domain, uint32_t hmacAlg, const uint8_t *data, uint32_t dataLen,
                   uint8_t *out, uint32_t *outLen) {
  KzrCtx *ctx = Ctx();
  uint64_t ret = Usable(ctx);
  if (ret != KZR_OK) return ret;
  SdpGetConfigAlg(ctx, 2, &hmacAlg);
  return SdpHmacInternal(ctx, domain, hmacAlg, data, dataLen, 2, out, outLen);
}

uint64_t SdpVerifyHmacEx(uint32_t domain, const uint8_t *data, uint32_t dataLen,
                         const uint8_t *text, uint32_t textLen) {
  KzrCtx *ctx = Ctx();
  uint64_t ret = Usable(ctx);
  if (ret != KZR_OK) return ret;
  if (text == nullptr || textLen < 4) {
    KZR_LOG_PARAM_INVALID(ctx);
    return KZR_ERR_PARAM;
  }
  uint32_t version = 0;
  (void)SdpPeekU32(text, textLen, 0, &version);
  if (version == 1) return SdpVerifyHmacV1(ctx, domain, data, dataLen, text, textLen);
  if (version == 2) return SdpVerifyHmacV2(ctx, data, dataLen, text, textLen);
  return SDP_ERR_VERSION;
}

uint64_t SdpHmacInitEx(uint32_t domain, const uint8_t *attr, uint32_t attrLen, void **handle) {
  KzrCtx *ctx = Ctx();
  uint64_t ret = Usable(ctx);
  if (ret != KZR_OK) return ret;
  return MultiSdpHmacInitV2(ctx, domain, attr, attrLen, reinterpret_cast<SdpHmacCtx **>(handle));
}

uint64_t SdpHmacUpdateEx(void **handle, const uint8_t *data, uint32_t dataLen) {
  KzrCtx *ctx = Ctx();
  uint64_t ret = Usable(ctx);
  if (ret != KZR_OK) return ret;
  return SdpHmacUpdateInternal(ctx, reinterpret_cast<SdpHmacCtx **>(handle), data, dataLen);
}

uint64_t SdpHmacFinalEx(void **handle, uint8_t *out, uint32_t *outLen) {
  KzrCtx *ctx = Ctx();
  uint64_t ret = Usable(ctx);
  if (ret != KZR_OK) return ret;
  return SdpHmacFinalInternal(ctx, reinterpret_cast<SdpHmacCtx **>(handle), out, outLen);
}

uint64_t SdpGetMkDetailByHmacDataEx(const uint8_t *text, uint32_t textLen, KzrMkInfo *info) {
  KzrCtx *ctx = Ctx();
  uint64_t ret = Usable(ctx);
  if (ret != KZR_OK) return ret;
  if (text == nullptr || textLen < 4 || info == nullptr) {
    KZR_LOG_PARAM_INVALID(ctx);
    return KZR_ERR_PARAM;
  }
  uint32_t version = 0;
  (void)SdpPeekU32(text, textLen, 0, &version);
  if (version != 1 && version != 2) return SDP_ERR_VERSION;
  return SdpGetMkDetailByHmacDataInternal(ctx, text, textLen, version, info);
}

// ---- digests -----------------------------------------------------------------------

uint64_t SdpDigestInit(void **handle, const SdpDigestParam *param, uint32_t paramSize) {
  return MultiSdpDigestInit(Ctx(), handle, param, paramSize);
}
uint64_t SdpDigestUpdate(void **handle, const uint8_t *data, uint32_t dataLen) {
  return MultiSdpDigestUpdate(Ctx(), handle, data, dataLen);
}
uint64_t SdpDigestFinal(void **handle, uint8_t *out, uint32_t *outLen) {
  return MultiSdpDigestFinal(Ctx(), handle, out, outLen);
}
void SdpDigestFree(void **handle) { MultiSdpDigestFree(Ctx(), handle); }
uint64_t SdpGetDigestSize(const SdpDigestParam *param, uint32_t paramSize, uint32_t *size) {
  return MultiSdpGetDigestSize(Ctx(), param, paramSize, size);
}
uint64_t SdpDigestVerifyInit(void **handle, const uint8_t *digest, uint32_t digestLen) {
  return MultiSdpDigestVerifyInit(Ctx(), handle, digest, digestLen);
}
uint64_t SdpDigestVerifyUpdate(void **handle, const uint8_t *data, uint32_t dataLen) {
  return MultiSdpDigestVerifyUpdate(Ctx(), handle, data, dataLen);
}
uint64_t SdpDigestVerifyFinal(void **handle) { return MultiSdpDigestVerifyFinal(Ctx(), handle); }
void SdpDigestVerifyFree(void **handle) { SdpDigestFree(handle); }
uint64_t SdpDigest(const SdpDigestParam *param, uint32_t paramSize, const uint8_t *data,
                   uint32_t dataLen, uint8_t *out, uint32_t *outLen) {
  return MultiSdpDigest(Ctx(), param, paramSize, data, dataLen, out, outLen);
}
uint64_t SdpDigestVerify(const uint8_t *data, uint32_t dataLen, const uint8_t *digest,
                         uint32_t digestLen) {
  return MultiSdpDigestVerify(Ctx(), data, dataLen, digest, digestLen);
}

// ---- passwords ---------------------------------------------------------------------

uint32_t SdpGetPwdCipherLenEx(uint32_t keyLen) { return keyLen + SDP_PWD_HEADER_V2_LEN; }

uint64_t SdpGetPwdCipherLenV3(uint32_t keyLen, uint32_t *protectedLen) {
  KzrCtx *ctx = Ctx();
  uint64_t ret = Usable(ctx);
  return ret != KZR_OK ? ret : MultiSdpGetPwdCipherLen(ctx, keyLen, protectedLen);
}

uint64_t SdpProtectPwdEx(uint32_t alg, uint32_t iter, const uint8_t *pwd, uint32_t pwdLen,
                         uint8_t *out, uint32_t outLen) {
  KzrCtx *ctx = Ctx();
  uint64_t ret = Usable(ctx);
  return ret != KZR_OK ? ret : MultiSdpProtectPwdV2(ctx, alg, iter, pwd, pwdLen, out, outLen);
}

uint64_t SdpVerifyPwdEx(const uint8_t *pwd, uint32_t pwdLen, const uint8_t *prot,
                        uint32_t protLen) {
  KzrCtx *ctx = Ctx();
  uint64_t ret = Usable(ctx);
  return ret != KZR_OK ? ret : MultiSdpVerifyPwdV2(ctx, pwd, pwdLen, prot, protLen);
}

// ---- legacy ------------------------------------------------------------------------

uint64_t SdpGetCipherDataLen(uint32_t plainLen, uint32_t *cipherLen) {
  return SdpGetCipherDataLenV1(Ctx(), plainLen, cipherLen);
}

uint64_t SdpEncrypt(uint32_t domain, uint32_t cipherAlg, uint32_t hmacAlg, const uint8_t *plain,
                    uint32_t plainLen, uint8_t *cipher, uint32_t *cipherLen) {
  KzrCtx *ctx = Ctx();
  uint64_t ret = Usable(ctx);
  if (ret != KZR_OK) return ret;
  return MultiSdpEncryptV1(ctx, domain, cipherAlg, hmacAlg, plain, plainLen, cipher, cipherLen);
}

uint64_t SdpDecrypt(uint32_t domain, const uint8_t *cipher, uint32_t cipherLen, uint8_t *plain,
                    uint32_t *plainLen) {
  KzrCtx *ctx = Ctx();
  uint64_t ret = Usable(ctx);
  return ret != KZR_OK ? ret : MultiSdpDecryptV1(ctx, domain, cipher, cipherLen, plain, plainLen);
}

uint64_t SdpGetCipherHeaderV1(const uint8_t *cipher, uint32_t cipherLen, SdpCipherHeader *out) {
  KzrCtx *ctx = Ctx();
  uint64_t ret = Usable(ctx);
  return ret != KZR_OK ? ret : MultiGetCipherHeaderV1(ctx, cipher, cipherLen, out);
}

uint64_t SdpGetMacLenForEncrypt(uint32_t cipherAlg, uint32_t hmacAlg, uint32_t *macLen) {
  KzrCtx *ctx = Ctx();
  uint64_t ret = Usable(ctx);
  return ret != KZR_OK ? ret : MultiGetMacLenForEncrypt(ctx, cipherAlg, hmacAlg, macLen);
}

uint64_t SdpEncryptInit(uint32_t domain, uint32_t cipherAlg, uint32_t hmacAlg, void **handle,
                        uint8_t *header) {
  KzrCtx *ctx = Ctx();
  uint64_t ret = Usable(ctx);
  if (ret != KZR_OK) return ret;
  SdpGetConfigAlg(ctx, 1, &cipherAlg);
  SdpGetConfigAlg(ctx, 2, &hmacAlg);
  return MultiSdpEncryptInitV1(ctx, domain, cipherAlg, hmacAlg, handle, header);
}

uint64_t SdpEncryptUpdate(void **handle, const uint8_t *in, uint32_t inLen, uint8_t *out,
                          uint32_t *outLen) {
  return MultiSdpEncryptUpdate(Ctx(), 1, handle, in, inLen, out, outLen);
}

uint64_t SdpEncryptFinal(void **handle, uint8_t *out, uint32_t *outLen, uint8_t *mac,
                         uint32_t *macLen) {
  return MultiSdpEncryptFinal(Ctx(), 1, handle, out, outLen, mac, macLen);
}

uint64_t SdpDecryptInit(uint32_t domain, void **handle, const uint8_t *header) {
  KzrCtx *ctx = Ctx();
  uint64_t ret = Usable(ctx);
  return ret != KZR_OK ? ret
                       : MultiSdpDecryptInitV1(ctx, domain, handle, header, SDP_BOD_HEADER_V1_LEN);
}

uint64_t SdpDecryptUpdate(void **handle, const uint8_t *in, uint32_t inLen, uint8_t *out,
                          uint32_t *outLen) {
  return MultiSdpDecryptUpdate(Ctx(), 1, handle, in, inLen, out, outLen);
}

uint64_t SdpDecryptFinal(void **handle, const uint8_t *mac, uint32_t macLen, uint8_t *out,
                         uint32_t *outLen) {
  return MultiSdpDecryptFinal(Ctx(), 1, handle, mac, macLen, out, outLen);
}

uint64_t SdpGetMkDetailByBodCipherHeader(const uint8_t *header, KzrMkInfo *info) {
  KzrCtx *ctx = Ctx();
  uint64_t ret = Usable(ctx);
  return ret != KZR_OK ? ret
                       : MultiSdpGetMkDetailByBodCipherHeader(ctx, header, SDP_BOD_HEADER_V1_LEN,
                                                              info);
}

uint64_t SdpFileEncrypt(uint32_t domain, uint32_t cipherAlg, uint32_t hmacAlg, const char *src,
                        const char *dst, SdpFileTimeCallback cb) {
  return FileEncrypt(1, domain, cipherAlg, hmacAlg, src, dst, cb);
}

uint64_t SdpFileDecrypt(uint32_t domain, const char *src, const char *dst, SdpFileTimeCallback cb) {
  KzrCtx *ctx = Ctx();
  uint64_t ret = Usable(ctx);
  return ret != KZR_OK ? ret : MultiSdpFileDecryptV1(ctx, domain, src, dst, cb);
}

uint64_t SdpGetBodCipherHeaderByCipherFile(const char *path, uint8_t *header) {
  KzrCtx *ctx = Ctx();
  uint64_t ret = Usable(ctx);
  return ret != KZR_OK ? ret : ReadBodHeaderFromCipherFile(ctx, path, header);
}

uint64_t SdpGetMkDetailByCipherFile(const char *path, KzrMkInfo *info) {
  KzrCtx *ctx = Ctx();
  uint64_t ret = Usable(ctx);
  if (ret != KZR_OK) return ret;
  uint8_t hdr[SDP_BOD_HEADER_V1_LEN];
  ret = ReadBodHeaderFromCipherFile(ctx, path, hdr);
  if (ret == KZR_OK) ret = MultiSdpGetMkDetailByBodCipherHeader(ctx, hdr, sizeof(hdr), info);
  if (ret != KZR_OK) SDP_LOG_ERR(ctx, "SdpGetMkDetailByBod failed.");
  return ret;
}

uint64_t SdpFileHmac(uint32_t domain, const char *path, const uint8_t *attr, uint8_t *mac,
                     uint32_t *macLen) {
  KzrCtx *ctx = Ctx();
  uint64_t ret = Usable(ctx);
  return ret != KZR_OK ? ret
                       : SdpFileHmacInternal(ctx, domain, path, attr, nullptr, 0, mac, macLen);
}

uint64_t SdpVerifyFileHmac(uint32_t domain, const char *path, const uint8_t *attr,
                           const uint8_t *mac, uint32_t macLen) {
  KzrCtx *ctx = Ctx();
  uint64_t ret = Usable(ctx);
  return ret != KZR_OK ? ret
                       : SdpVerifyFileHmacInternal(ctx, domain, path, attr, nullptr, 0, mac, macLen);
}

uint64_t SdpGetHmacLen(uint32_t *len) { return SdpGetHmacLenInternal(Ctx(), 1, len); }

uint64_t SdpGetHmacLenMul(KzrCtx *ctx, uint32_t *len) {
  uint64_t ret = Usable(ctx);
  return ret != KZR_OK ? ret : SdpGetHmacLenInternal(ctx, 1, len);
}

uint64_t SdpGetHmacAlgAttr(uint32_t domain, uint32_t hmacAlg, uint8_t *attr) {
  KzrCtx *ctx = Ctx();
  uint64_t ret = Usable(ctx);
  if (ret != KZR_OK) return ret;
  if (attr == nullptr) {
    SDP_LOG_ERR(ctx, "%s - %d, parameter invalid.", "SdpGetHmacAlgAttr", __LINE__);
    return KZR_ERR_PARAM;
  }
  SdpGetConfigAlg(ctx, 2, &hmacAlg);
  uint32_t len = SDP_HMAC_HEADER_LEN;
  return SdpGetHmacAlgAttrInternal(ctx, domain, hmacAlg, 1, SDP_KIND_HMAC_V2, attr, &len);
}

uint64_t SdpHmac(uint32_t domain, uint32_t hmacAlg, const uint8_t *data, uint32_t dataLen,
                 uint8_t *out, uint32_t *outLen) {
  KzrCtx *ctx = Ctx();
  uint64_t ret = Usable(ctx);
  return ret != KZR_OK ? ret : SdpHmacInternal(ctx, domain, hmacAlg, data, dataLen, 1, out, outLen);
}

uint64_t SdpHmacMul(KzrCtx *ctx, uint32_t domain, uint32_t hmacAlg, const uint8_t *data,
                    uint32_t dataLen, uint8_t *out, uint32_t *outLen) {
  uint64_t ret = Usable(ctx);
  return ret != KZR_OK ? ret : SdpHmacInternal(ctx, domain, hmacAlg, data, dataLen, 1, out, outLen);
}

uint64_t SdpVerifyHmac(uint32_t domain, const uint8_t *data, uint32_t dataLen,
                       const uint8_t *text, uint32_t textLen) {
  KzrCtx *ctx = Ctx();
  uint64_t ret = Usable(ctx);
  if (ret != KZR_OK) return ret;
  if (text == nullptr || textLen < 4) {
    SDP_LOG_ERR(ctx, "%s - %d, parameter invalid.", "SdpVerifyHmac", __LINE__);
    return KZR_ERR_PARAM;
  }
  uint32_t version = 0;
  (void)SdpPeekU32(text, textLen, 0, &version);
  if (version != 1) {
    SDP_LOG_ERR(ctx, "%s, excepted version %u actually read %u.", "SdpVerifyHmac", 1u, version);
    return KZR_ERR_PARAM;
  }
  return SdpVerifyHmacV1(ctx, domain, data, dataLen, text, textLen);
}

uint64_t SdpHmacInit(uint32_t domain, const uint8_t *attr, void **handle) {
  KzrCtx *ctx = Ctx();
  uint64_t ret = Usable(ctx);
  if (ret != KZR_OK) return ret;
  if (attr == nullptr || handle == nullptr) {
    SDP_LOG_ERR(ctx, "%s - %d, parameter invalid.", "SdpHmacInit", __LINE__);
    return KZR_ERR_PARAM;
  }
  return SdpHmacInitV1(ctx, domain, attr, SDP_HMAC_HEADER_LEN,
                       reinterpret_cast<SdpHmacCtx **>(handle));
}

uint64_t SdpHmacUpdate(void **handle, const uint8_t *data, uint32_t dataLen) {
  return SdpHmacUpdateEx(handle, data, dataLen);
}

uint64_t SdpHmacFinal(void **handle, uint8_t *out, uint32_t *outLen) {
  return SdpHmacFinalEx(handle, out, outLen);
}

uint64_t SdpGetMkDetailByHmacData(const uint8_t *text, uint32_t textLen, KzrMkInfo *info) {
  KzrCtx *ctx = Ctx();
  uint64_t ret = Usable(ctx);
  return ret != KZR_OK ? ret : SdpGetMkDetailByHmacDataInternal(ctx, text, textLen, 1, info);
}

uint32_t SdpGetPwdCipherLen(uint32_t keyLen) { return keyLen + SDP_PWD_HEADER_V1_LEN; }

uint64_t SdpProtectPwd(uint32_t alg, uint32_t iter, const uint8_t *pwd, uint32_t pwdLen,
                       uint8_t *out, uint32_t outLen) {
  KzrCtx *ctx = Ctx();
  uint64_t ret = Usable(ctx);
  return ret != KZR_OK ? ret : MultiSdpProtectPwdV1(ctx, alg, iter, pwd, pwdLen, out, outLen);
}

uint64_t SdpVerifyPwd(const uint8_t *pwd, uint32_t pwdLen, const uint8_t *prot, uint32_t protLen) {
  KzrCtx *ctx = Ctx();
  uint64_t ret = Usable(ctx);
  return ret != KZR_OK ? ret : MultiSdpVerifyPwdV1(ctx, pwd, pwdLen, prot, protLen);
}

}  // extern "C"
