// The version-1 one-shot cipher text of the legacy interface: a 60-byte
// SdpCipherHeader in a 68-byte area, the cipher text, and a version-1 HMAC
// text of the plain text when the header's HMAC flag is 1.
#include "kzr_sys.h"
#include "sdp_internal.h"

namespace {

// Adds up to 208 with the 68-byte area. V1Length puts it on top of the plain length rounded down
// to 16, so for 100 plain bytes the sum is 96 + 208 = 304.
constexpr uint32_t kV1Extra = 16 + SDP_CIPHER_V1_AREA + 108 + 16;  // 208

// Gives an upper bound for the whole text, not its exact length; MultiSdpEncryptV1 demands this
// much room and later reports what it really wrote. The HMAC share is counted even when no HMAC is
// asked for.
uint64_t V1Length(KzrCtx *ctx, uint32_t plainLen, uint32_t *len) {
  uint32_t n = (plainLen & ~15u) + kV1Extra;
  // The extra 208 exceeds the at most 15 bytes lost by rounding, so n is below plainLen only if
  // the 32-bit sum wrapped. For plainLen 0xFFFFFFFF it wraps to 192 and is refused; the largest
  // length accepted is 0xFFFFFF2F.
  if (n < plainLen) {
    SDP_LOG_ERR(ctx, "plaintextLen is too long, Inversion occurs after calculation.");
    return KZR_ERR_PARAM;
  }
  *len = n;
  return KZR_OK;
}

}  // namespace

// Derives the key of a new version-1 cipher text into key and fills the
// host-order header (salt at 24, IV at 40).
uint64_t SdpFillCipherTextHeader(KzrCtx *ctx, uint32_t domain, uint32_t cipherAlg,
                                 uint32_t hmacFlag, SdpCipherHeader *h, SdpWorkKey *key,
                                 uint32_t *ivLen) {
  SdpAlgProp prop;
  uint64_t ret = SdpGetAlgPropertyEx(ctx, cipherAlg, &prop);
  if (ret != KZR_OK) return ret;
  if (prop.kind != CAC_ALG_TYPE_SYMM) {
    SDP_LOG_ERR(ctx, "[SDP] algType (%u) is out of bounds.", prop.kind);
    return SDP_ERR_ALG_KIND;
  }
  SdpNewWk wk = {};
  key->len = prop.keyLen;
  // One call fills three things: the random IV straight into the header, the salt and key id into
  // wk, and the key into key. Version 1 makes GetWorkKey use PBKDF2 with SHA-256 whatever KDF the
  // key store's configuration names.
  ret = GetWorkKey(ctx, cipherAlg, domain, 1, &wk, h->iv, prop.ivLen, key->b, key->len);
  if (ret != KZR_OK) {
    SDP_LOG_ERR(ctx, "[SDP] Get WK failed.");
    return ret;
  }
  // The salt has to travel in the header, because the reader derives the same key again from it,
  // the key id and the iteration count.
  memcpy(h->salt, wk.salt, sizeof(h->salt));
  OPENSSL_cleanse(wk.salt, sizeof(wk.salt));
  h->version = 1;
  h->hmacFlag = hmacFlag;
  h->domain = domain;
  h->cipherAlg = cipherAlg;
  h->keyId = wk.keyId;
  // MultiSdpDecryptV1 hands this stored count to the key derivation, so changing it changes the
  // key a reader gets.
  h->iter = 1;
  *ivLen = prop.ivLen;
  return KZR_OK;
}


uint64_t SdpGetCipherDataLenV1(KzrCtx *ctx, uint32_t plainLen, uint32_t *len) {
  if (len == nullptr) return KZR_ERR_PARAM;
  return V1Length(ctx, plainLen, len);
}

// Order matters here: size check, header and key, cipher text, HMAC text behind it, and the header
// last, once the cipher length is known. *cipherLen is the capacity on entry and is set to the
// bytes written only on success.
uint64_t MultiSdpEncryptV1(KzrCtx *ctx, uint32_t domain, uint32_t cipherAlg, uint32_t hmacAlg,
                           const uint8_t *plain, uint32_t plainLen, uint8_t *cipher,
                           uint32_t *cipherLen) {
  // Encrypting in place is refused because the memset below would erase the plain text before it
  // is read.
  if (plain == nullptr || cipher == nullptr || cipherLen == nullptr || cipher == plain) {
    SDP_LOG_ERR(ctx, "%s - %d, parameter invalid.", "SdpEncryptPrepare", __LINE__);
    return KZR_ERR_PARAM;
  }
  if (CheckIsGcmAlgId(cipherAlg)) {
    SDP_LOG_ERR(ctx, "[SDP] algType (%u) is out of bounds.", cipherAlg);
    return KZR_ERR_SYMM_ALG;
  }
  // The reader refuses a text of no cipher bytes, so a cipher without
  // padding is not given an empty plain text to write one.
  if (plainLen == 0 && !CheckIsCbcAlgId(cipherAlg)) {
    SDP_LOG_ERR(ctx, "%s - %d, parameter invalid.", "SdpEncryptPrepare", __LINE__);
    return KZR_ERR_PARAM;
  }
  uint32_t need = 0;
  uint64_t ret = V1Length(ctx, plainLen, &need);
  if (ret != KZR_OK) {
    SDP_LOG_ERR(ctx, "[SDP] Buffer input of plaintext is wrong .");
    return ret;
  }
  // The check is against the upper bound, so a buffer that would just fit the real result is still
  // refused: 100 plain bytes need 304 bytes of room even without an HMAC.
  if (*cipherLen < need) {
    SDP_LOG_ERR(ctx, "[SDP] Ciphertext buffer is not enough, ciphertextLen %u.", *cipherLen);
    return KZR_ERR_BUFF_SMALL;
  }
  // Besides clearing old content, this sets the 8 bytes between the 60-byte header and the end of
  // its 68-byte area, which nothing writes later.
  memset(cipher, 0, need);
  SdpCipherHeader h = {};
  SdpWorkKey key;
  uint32_t ivLen = 0;
  ret = SdpFillCipherTextHeader(ctx, domain, cipherAlg, hmacAlg != 0 ? 1 : 0, &h, &key, &ivLen);
  if (ret != KZR_OK) {
    SDP_LOG_ERR(ctx, "[SDP] Fill cipher text header failed.");
    return ret;
  }
  // Capacity on entry, cipher text length on return. With 100 plain bytes 304 - 68 = 236 bytes are
  // offered, and a cipher that pads to 16-byte blocks uses 112 of them.
  uint32_t n = need - SDP_CIPHER_V1_AREA;
  ret = CacEncrypt(ctx->cacLibCtx, cipherAlg, key.b, key.len, h.iv, ivLen, plain, plainLen,
                   cipher + SDP_CIPHER_V1_AREA, &n);
  if (ret != KZR_OK) {
    SDP_LOG_ERR(ctx, "CAC encrypt failed %lu.", (unsigned long)ret);
    OPENSSL_cleanse(cipher, need);
    return ret;
  }
  // The reader finds the HMAC text through this length, so it must be the length produced and not
  // the room offered.
  h.cipherLen = n;
  uint32_t total = SDP_CIPHER_V1_AREA + n;
  if (h.hmacFlag == 1) {
    // The HMAC text follows the cipher text without a gap. In the example above it starts at 68 +
    // 112 = 180 and has 124 bytes of room; room then returns the length used.
    uint32_t room = need - total;
    ret = SdpHmacInternal(ctx, domain, hmacAlg, plain, plainLen, 1, cipher + total, &room);
    if (ret != KZR_OK) {
      SDP_LOG_ERR(ctx, "[SDP] Compute hmac failed.");
      OPENSSL_cleanse(cipher, need);
      return ret;
    }
    total += room;
  }
  // The header stays in host order until now because hmacFlag is tested above; from here on its
  // fields must not be read as numbers.
  SdpCvtSdpCipherHeaderByteOrder(&h, SDP_CVT_TO_NET);
  memcpy(cipher, &h, sizeof(h));
  *cipherLen = total;
  return KZR_OK;
}

// Reads the header alone: 60 bytes are enough here, while decryption wants the full 68-byte area.
// The caller's structure is written only after all checks pass.
uint64_t MultiGetCipherHeaderV1(KzrCtx *ctx, const uint8_t *cipher, uint32_t cipherLen,
                                SdpCipherHeader *out) {
  if (cipher == nullptr || out == nullptr) {
    SDP_LOG_ERR(ctx, "%s - %d, parameter invalid.", "MultiGetCipherHeaderV1", __LINE__);
    return KZR_ERR_PARAM;
  }
  SdpCipherHeader h;
  SdpCursor c = SdpCur(cipher, cipherLen);
  if (!SdpCurCopy(&c, &h, sizeof(h))) {
    SDP_LOG_ERR(ctx, "[SDP] SDPV1 cipher header length should be %u, but %u.",
                SDP_CIPHER_HEADER_LEN, cipherLen);
    return SDP_ERR_HEADER_SHORT;
  }
  SdpCvtSdpCipherHeaderByteOrder(&h, SDP_CVT_TO_HOST);
  uint64_t ret = CheckSdpCipherHeader(ctx, 1, h.version, h.hmacFlag, h.cipherAlg, h.iter);
  if (ret != KZR_OK) return ret;
  *out = h;
  return KZR_OK;
}

// Checks run from cheap to costly: header, lengths, the caller's expectations, key, buffer size,
// and only then decryption and HMAC. *plainLen changes only on success.
uint64_t MultiSdpDecryptV1(KzrCtx *ctx, uint32_t domain, const uint8_t *cipher,
                           uint32_t cipherLen, uint8_t *plain, uint32_t *plainLen,
                           const SdpExpect *exp) {
  if (cipher == nullptr || cipherLen < SDP_CIPHER_V1_AREA || plain == nullptr ||
      plainLen == nullptr || cipher == plain) {
    KZR_LOG_PARAM_INVALID(ctx);
    return KZR_ERR_PARAM;
  }
  SdpCipherHeader h;
  SdpCursor c = SdpCur(cipher, cipherLen);
  (void)SdpCurCopy(&c, &h, sizeof(h));
  SdpCvtSdpCipherHeaderByteOrder(&h, SDP_CVT_TO_HOST);
  uint64_t ret = CheckSdpCipherHeaderForDec(ctx, domain, &h);
  if (ret != KZR_OK) return ret;
  const uint32_t n = h.cipherLen;
  // The sum is taken in 64 bits. In 32 bits a header claiming 0xFFFFFFF0 cipher bytes would wrap
  // to 52 and pass the bound.
  if (n == 0 || uint64_t{n} + SDP_CIPHER_V1_AREA > cipherLen) {
    SDP_LOG_ERR(ctx, "[SDP] Cipher data length is invalid %u %u", n, cipherLen);
    return SDP_ERR_OUT_OF_BOUNDS;
  }
  // One copy of the HMAC text behind the cipher text (at most one byte more
  // than the verification takes): what is checked is what is used.
  const uint32_t at = SDP_CIPHER_V1_AREA + n;
  uint8_t mac[SDP_HMAC_HEADER_LEN + 576 + 1];
  uint32_t macTextLen = cipherLen - at < sizeof(mac) ? cipherLen - at : uint32_t{sizeof(mac)};
  // Without the flag mac stays unset and no later step reads it; bytes behind the cipher text are
  // then ignored.
  if (h.hmacFlag == 1) memcpy(mac, cipher + at, macTextLen);
  if (exp != nullptr) {
    // The HMAC the text names (none there: an id no caller expects).
    uint32_t hmacAlg = 0;
    if (h.hmacFlag == 1 && !SdpPeekU32(mac, macTextLen, 8, &hmacAlg)) hmacAlg = UINT32_MAX;
    // Algorithms the caller did not expect are turned down before a key is requested or plain text
    // produced.
    ret = SdpCheckExpect(ctx, exp, h.cipherAlg, &hmacAlg);
    if (ret != KZR_OK) return ret;
  }
  SdpAlgProp prop;
  if (SdpGetAlgPropertyEx(ctx, h.cipherAlg, &prop) != KZR_OK || prop.kind != CAC_ALG_TYPE_SYMM) {
    SDP_LOG_ERR(ctx, "[SDP] algType(%u) is out of bounds.", prop.kind);
    return SDP_ERR_OUT_OF_BOUNDS;
  }
  SdpWorkKey key;
  key.len = prop.keyLen;
  // With no hash given, the key is looked up by domain and id alone. The final 1 is the KDF short
  // code; it has to resolve to the KDF GetWorkKey used for version 1, or the keys differ.
  ret = GetWorkKeyByIDEx(ctx, h.domain, h.keyId, h.cipherAlg, nullptr, 0, h.salt, sizeof(h.salt),
                         key.b, key.len, h.iter, 1);
  if (ret != KZR_OK) {
    SDP_LOG_ERR(ctx, "[SDP] Get WK by key id failed.");
    return ret;
  }
  // The buffer must hold the full cipher length even if padding makes the result shorter: 112
  // cipher bytes need 112 bytes of room for a plain text of 100.
  if (*plainLen < n) {
    SDP_LOG_ERR(ctx, "Plain-Buff size(%u) at least is %u", *plainLen, n);
    return KZR_ERR_BUFF_SMALL;
  }
  uint32_t produced = *plainLen;
  const uint8_t *body = c.p + SDP_CIPHER_V1_AREA;
  ret = CacDecrypt(ctx->cacLibCtx, h.cipherAlg, key.b, key.len, h.iv, prop.ivLen, body, n, plain,
                   &produced);
  if (ret != KZR_OK) {
    SDP_LOG_ERR(ctx, "CAC decrypt failed %lu.", (unsigned long)ret);
    return ret;
  }
  // The HMAC covers the plain text, so it can be checked only after decryption, over exactly the
  // bytes produced.
  if (h.hmacFlag == 1) {
    ret = SdpVerifyHmacV1(ctx, domain, plain, produced, mac, macTextLen);
    if (ret != KZR_OK) {
      // Plain text that failed its check does not stay in the caller's buffer.
      OPENSSL_cleanse(plain, produced);
      SDP_LOG_ERR(ctx, "[SDP] Cipher text hmac verify failed.");
      return ret;
    }
  }
  *plainLen = produced;
  return KZR_OK;
}
