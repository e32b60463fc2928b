// HMAC texts: one-shot, verified and streamed, in versions 1 and 2, and the
// HMAC algorithm attribute that starts a streamed HMAC.
#include "kzr_ksf.h"
#include "kzr_sys.h"
#include "sdp_internal.h"

namespace {

// Readers of a stored version 1 header copy just this many bytes into a zeroed struct, so any
// bytes of the struct beyond them stay zero whatever the text holds.
constexpr uint32_t kV1Meaningful = 36;  // the u32 fields and the salt of SdpHmacHeader
// For version 1 this tail is the MAC alone; for version 2 it also has to cover the salt extension
// that sits between the fixed header and the MAC.
constexpr uint32_t kTextTailMax = 576;  // largest HMAC text beyond its header

// Writes the header of a new HMAC text (host order) at hdr and derives its
// key. kind 5: stand-alone SdpHmacHeaderV2 with its extension behind it;
// kind 4: the HMAC part at 72 of a streamed header (hdr is the streamed
// header, its extension area shared with the cipher part); version 1: an
// SdpHmacHeader.
uint64_t SdpFillHmacTextHeader(KzrCtx *ctx, uint32_t domain, uint32_t hmacAlg, uint32_t version,
                               uint32_t kind, uint8_t *hdr, uint32_t hdrRoom, SdpWorkKey *key) {
  SdpAlgProp prop;
  uint64_t ret = SdpGetAlgPropertyEx(ctx, hmacAlg, &prop);
  if (ret != KZR_OK) {
    SDP_LOG_ERR(ctx, "[SDP] Get algorithm property failed.");
    return ret;
  }
  // A successful lookup is not enough, since the property table also knows algorithms of other
  // kinds; this must be settled before a key is derived for the id.
  if (prop.kind != CAC_ALG_TYPE_HMAC) {
    SDP_LOG_ERR(ctx, "[SDP] alg(%u) is out of bounds.", hmacAlg);
    return SDP_ERR_ALG_KIND;
  }
  SdpNewWk wk = {};
  // The key length is dictated by the algorithm and has to be set first, because GetWorkKey is
  // told how many bytes to derive from key->len.
  key->len = prop.keyLen;
  // Besides the key itself this yields, in wk, the key id, salt, iteration count and KDF used.
  // They must all reach the header, because a reader has nothing else from which to derive the
  // same key again.
  ret = GetWorkKey(ctx, hmacAlg, domain, version, &wk, nullptr, 0, key->b, key->len);
  if (ret != KZR_OK) {
    SDP_LOG_ERR(ctx, "[SDP] Get WK failed.");
    return ret;
  }
  if (version == 1) {
    SdpHmacHeader h = {};
    // The buffer is read before it is written, so header bytes that are not assigned below keep
    // what the caller had there. SdpHmacInternal zeroes them beforehand.
    memcpy(&h, hdr, sizeof(h));
    h.version = 1;
    h.domain = domain;
    h.hmacAlg = hmacAlg;
    h.keyId = wk.keyId;
    // Version 1 has a fixed count of one iteration; SdpVerifyHmacV1 refuses a header that says
    // anything else.
    h.iter = 1;
    memcpy(h.salt, wk.salt, sizeof(h.salt));
    memcpy(hdr, &h, sizeof(h));
    OPENSSL_cleanse(wk.salt, sizeof(wk.salt));
    return KZR_OK;
  }
  // Only the fixed fields move to offset 72 for a streamed header. The salt is still filled in
  // relative to hdr, because the extension area belongs to the streamed header as a whole.
  uint8_t *at = kind == SDP_KIND_BOD_HMAC ? hdr + 72 : hdr;
  SdpHmacHeaderV2 h;
  memcpy(&h, at, sizeof(h));
  h.version = 2;
  h.domain = domain;
  h.hmacAlg = hmacAlg;
  h.keyId = wk.keyId;
  h.iter = wk.iter;
  h.kdfAlg = wk.kdfAlg;
  // The fields are stored before FillSaltBuffer works on the same buffer. From here on h is stale,
  // and copying it back again could undo what that call wrote.
  memcpy(at, &h, sizeof(h));
  ret = FillSaltBuffer(ctx, hdr, hdrRoom, kind, wk.salt, wk.saltLen, 1);
  OPENSSL_cleanse(wk.salt, sizeof(wk.salt));
  if (ret != KZR_OK) {
    SDP_LOG_ERR(ctx, "%s - %d, FillSaltBuffer failed.", "SetSaltBuffer", __LINE__);
    return ret;
  }
  // The master key hash goes straight into the buffer, at offset 40 of the HMAC header. In a
  // streamed header that is byte 72 + 40 = 112 of hdr.
  uint8_t hash[8];
  uint32_t hashLen = sizeof(hash);
  ret = MultiKzrGetMkHash(ctx, domain, wk.keyId, hash, &hashLen);
  if (ret != KZR_OK) return ret;
  memcpy(at + 40, hash, sizeof(hash));
  return KZR_OK;
}

// Accepts only HMAC algorithms and makes sure that a whole MAC fits behind the header. On success
// prop is filled, and callers go on to use its keyLen and macLen.
uint64_t SdpCheckHmacAlgAndLen(KzrCtx *ctx, uint32_t hmacAlg, uint32_t hdrLen, uint32_t textLen,
                               SdpAlgProp *prop) {
  if (SdpGetAlgPropertyEx(ctx, hmacAlg, prop) != KZR_OK || prop->kind != CAC_ALG_TYPE_HMAC) {
    SDP_LOG_ERR(ctx, "[SDP] alg(%u) is out of bounds.", hmacAlg);
    return SDP_ERR_OUT_OF_BOUNDS;
  }
  // The first test keeps the unsigned subtraction from wrapping. With a header of 100 bytes and a
  // MAC of 32, a text of 90 stops at the first test, 131 fails the second and 132 passes.
  if (textLen < hdrLen || textLen - hdrLen < prop->macLen) {
    SDP_LOG_ERR(ctx, "[SDP] Invalid parameter. Buffer for hmac text is not enough.");
    return KZR_ERR_INPUT_SHORT;
  }
  return KZR_OK;
}

// Coarse checks made before the algorithm, and so the MAC length, is known: the text must be
// longer than hdrLen by 1 to 576 bytes. data must not be null even when its length is zero, and
// must not be the text itself.
uint64_t SdpVerifyHmacParamCheck(KzrCtx *ctx, const uint8_t *data, const uint8_t *text,
                                 uint32_t textLen, uint32_t hdrLen) {
  if (data == nullptr || text == nullptr || textLen == 0 || data == text) {
    SDP_LOG_ERR(ctx, "%s - %d, parameter invalid.", "SdpVerifyHmacParamCheck", __LINE__);
    return KZR_ERR_PARAM;
  }
  if (textLen <= hdrLen) {
    SDP_LOG_ERR(ctx, "[SDP] Invalid parameter. Buffer for hmac text is not enough.");
    return KZR_ERR_INPUT_SHORT;
  }
  if (textLen > hdrLen + kTextTailMax) {
    SDP_LOG_ERR(ctx, "[SDP] Invalid parameter. Buffer for hmac text is out of bounds.");
    return KZR_ERR_PARAM;
  }
  return KZR_OK;
}

// Recomputes the MAC over data and compares it with the stored one. The caller must already have
// checked that macLen bytes can be read at stored, as no length for it is passed in.
uint64_t SdpCalcAndCompareHmac(KzrCtx *ctx, uint32_t hmacAlg, const SdpWorkKey &key,
                               const uint8_t *data, uint32_t dataLen, const uint8_t *stored,
                               uint32_t macLen) {
  uint8_t mac[SDP_MAC_MAX];
  uint32_t got = sizeof(mac);
  uint64_t ret = CacHmac(ctx->cacLibCtx, hmacAlg, key.b, key.len, data, dataLen, mac, &got);
  if (ret != KZR_OK) {
    SDP_LOG_ERR(ctx, "CAC calculate hmac failed %lu.", (unsigned long)ret);
    return ret;
  }
  // A result shorter than macLen counts as a mismatch; without that test the comparison would run
  // into bytes of mac that were never written.
  if (got < macLen || SdpSecureCmp(mac, stored, macLen) != 0) {
    SDP_LOG_ERR(ctx, "[SDP] HMAC failed to pass the verification.");
    return KZR_ERR_HMAC_MISMATCH;
  }
  return KZR_OK;
}

// Reads a version-2 header with its extension (host order) into copy; its
// whole length in *total, the salt joined in salt.
uint64_t ReadHmacHeaderV2(KzrCtx *ctx, const uint8_t *text, uint32_t textLen, uint8_t *copy,
                          uint32_t *total, SdpHmacHeaderV2 *h, uint8_t *salt, uint32_t *saltLen) {
  uint64_t ret = SdpGetTotalLenFromHeader(ctx, text, textLen, SDP_KIND_HMAC_V2, total);
  if (ret != KZR_OK) {
    SDP_LOG_ERR(ctx, "[SDP] SdpGetTotalLenFromHeader failed.");
    return ret;
  }
  SdpCursor c = SdpCur(text, textLen);
  // copy receives the fixed header and the extension, but not the MAC. It needs room for *total
  // bytes; SdpVerifyHmacV2 passes a buffer of the fixed length plus SDP_EXT_MAX.
  if (!SdpCurCopy(&c, copy, *total)) return KZR_ERR_INPUT_SHORT;
  memcpy(h, copy, sizeof(*h));
  SdpCvtHmacTextHeaderByteOrderEx(h, SDP_CVT_TO_HOST);
  // The converted fields go back into copy because ParseSaltHeader reads the header from there and
  // expects host order.
  memcpy(copy, h, sizeof(*h));
  // The count comes from the text and sets how much work the key derivation does, so it is bounded
  // before any key is derived. Zero is refused too, as PBKDF2 needs at least one iteration.
  if (h->iter < 1 || h->iter > SDP_ITER_MAX) {
    SDP_LOG_ERR(ctx,
                "[SDP] The number of iterations cannot be greater than 100000. Currently, the "
                "value is %u.",
                h->iter);
    return KZR_ERR_SHARE_ITER;
  }
  if (CacAlgIdToType(h->kdfAlg) != CAC_ALG_TYPE_PBKDF2) {
    SDP_LOG_ERR(ctx, "Check kdfAlg algorithm types failed.");
    return KZR_ERR_SYMM_ALG;
  }
  ret = ParseSaltHeader(ctx, copy, *total, SDP_KIND_HMAC_V2, salt, saltLen);
  if (ret != KZR_OK) {
    SDP_LOG_ERR(ctx, "%s - %d, ParseSaltHeader failed.", "GetSaltFromHeader", __LINE__);
  }
  return ret;
}

}  // namespace

// Writes header, extension and MAC one after the other into out. Any version other than 1 takes
// the version 2 layout. *outLen is the capacity on entry and the length of the whole text on
// success.
uint64_t SdpHmacInternal(KzrCtx *ctx, uint32_t domain, uint32_t hmacAlg, const uint8_t *data,
                         uint32_t dataLen, uint32_t version, uint8_t *out, uint32_t *outLen) {
  const uint32_t hdr = version == 1 ? SDP_HMAC_HEADER_LEN : SDP_HMAC_HEADER_V2_LEN;
  uint32_t ext = 0;
  // The extension length is asked for only in version 2; version 1 has no extension, so ext stays
  // 0 and the same offsets serve both layouts.
  if (data == nullptr || out == nullptr || outLen == nullptr || out == data ||
      (version != 1 && SdpCfgGetTlvLen(ctx, SDP_KIND_HMAC_V2, &ext, 1) != KZR_OK)) {
    KZR_LOG_PARAM_INVALID(ctx);
    return KZR_ERR_PARAM;
  }
  // Room is demanded for the largest MAC, not the one hmacAlg produces, so a buffer that would
  // just fit a shorter MAC is still refused.
  if (*outLen < hdr + ext + SDP_MAC_MAX) {
    SDP_LOG_ERR(ctx, "[SDP] Buffer for cipher text is not enough.");
    return KZR_ERR_BUFF_SMALL;
  }
  // SdpFillHmacTextHeader merges its fields into what the buffer holds, so leftovers here would
  // end up in the finished text.
  memset(out, 0, hdr + ext);
  SdpWorkKey key;
  uint64_t ret = SdpFillHmacTextHeader(ctx, domain, hmacAlg, version, SDP_KIND_HMAC_V2, out,
                                       hdr + ext, &key);
  if (ret != KZR_OK) {
    SDP_LOG_ERR(ctx, "[SDP] Fill HMAC text header failed.");
    OPENSSL_cleanse(out, hdr + ext);
    return ret;
  }
  // Goes in as the room left behind the header and comes back as the real MAC length, which then
  // makes up the final *outLen.
  uint32_t macLen = *outLen - hdr - ext;
  ret = CacHmac(ctx->cacLibCtx, hmacAlg, key.b, key.len, data, dataLen, out + hdr + ext, &macLen);
  if (ret != KZR_OK) {
    SDP_LOG_ERR(ctx, "CAC calculate hmac failed %lu.", (unsigned long)ret);
    OPENSSL_cleanse(out, hdr + ext);
    return ret;
  }
  // The MAC covers data alone, so the header can still change byte order after the MAC has been
  // computed.
  SdpCvtHmacTextHeaderByteOrderAll(out, SDP_CVT_TO_NET);
  *outLen = hdr + ext + macLen;
  return KZR_OK;
}

// Produces only the header part of an HMAC text, which a later init call turns into a running
// HMAC. The key derived on the way is not handed out; StartStream derives it again from the
// header.
uint64_t SdpGetHmacAlgAttrInternal(KzrCtx *ctx, uint32_t domain, uint32_t hmacAlg,
                                   uint32_t version, uint32_t kind, uint8_t *attr,
                                   uint32_t *attrLen) {
  if (attr == nullptr || attrLen == nullptr) {
    KZR_LOG_PARAM_INVALID(ctx);
    return KZR_ERR_PARAM;
  }
  SdpWorkKey key;
  // *attrLen is passed as the room available for the header and its extension, so the caller must
  // set it to the buffer size beforehand.
  uint64_t ret = SdpFillHmacTextHeader(ctx, domain, hmacAlg, version, kind, attr, *attrLen, &key);
  if (ret != KZR_OK) return ret;
  if (version == 1) {
    SdpCvtHmacTextHeaderByteOrderAll(attr, SDP_CVT_TO_NET);
    *attrLen = SDP_HMAC_HEADER_LEN;
    return KZR_OK;
  }
  // Here attr is a whole streamed header. Only the HMAC part at 72 is converted, and *attrLen is
  // left as it was, because the other fields and the total length are the caller's business.
  if (kind == SDP_KIND_BOD_HMAC) {
    SdpHmacHeaderV2 h;
    memcpy(&h, attr + 72, sizeof(h));
    SdpCvtHmacTextHeaderByteOrderEx(&h, SDP_CVT_TO_NET);
    memcpy(attr + 72, &h, sizeof(h));
    return KZR_OK;
  }
  SdpHmacHeaderV2 h;
  memcpy(&h, attr, sizeof(h));
  // extLen must be read while h is still in host order; after the conversion below it would give a
  // wrong length on a little-endian machine.
  const uint32_t len = SDP_HMAC_HEADER_V2_LEN + h.extLen;
  SdpCvtHmacTextHeaderByteOrderEx(&h, SDP_CVT_TO_NET);
  memcpy(attr, &h, sizeof(h));
  *attrLen = len;
  return KZR_OK;
}

// Checks a version 1 text in stages: sizes, header fields, algorithm, and only then key derivation
// and the MAC comparison, so a malformed text is turned away before the costly steps.
uint64_t SdpVerifyHmacV1(KzrCtx *ctx, uint32_t domain, const uint8_t *data, uint32_t dataLen,
                         const uint8_t *text, uint32_t textLen) {
  uint64_t ret = SdpVerifyHmacParamCheck(ctx, data, text, textLen, SDP_HMAC_HEADER_LEN);
  if (ret != KZR_OK) return ret;
  SdpHmacHeader h = {};
  SdpCursor c = SdpCur(text, textLen);
  if (!SdpCurCopy(&c, &h, kV1Meaningful)) {
    SDP_LOG_ERR(ctx, "copy memory fail.");
    return KZR_ERR_MEMCPY;
  }
  SdpCvtHmacTextHeaderByteOrder(&h, SDP_CVT_TO_HOST);
  // The caller's domain must match the one in the header. SdpVerifyHmacV2 has no such parameter
  // and takes the domain from the text.
  if (h.domain != domain) {
    SDP_LOG_ERR(ctx, "[SDP] Cipher text are marked with an unexpected domain %u.", h.domain);
    return SDP_ERR_DOMAIN;
  }
  if (h.iter != 1) {
    SDP_LOG_ERR(ctx, "[SDP] Cipher text are marked with an unexpected iter %u.", h.iter);
    return KZR_ERR_SHARE_ITER;
  }
  SdpAlgProp prop;
  ret = SdpCheckHmacAlgAndLen(ctx, h.hmacAlg, SDP_HMAC_HEADER_LEN, textLen, &prop);
  if (ret != KZR_OK) {
    SDP_LOG_ERR(ctx, "[SDP] CheckHmacHeader failed.");
    return ret;
  }
  SdpWorkKey key;
  key.len = prop.keyLen;
  // Version 1 stores no master key hash, hence the null and 0: the key is found by domain and key
  // id. The closing pair of ones is the iteration count and the KDF short code.
  ret = GetWorkKeyByIDEx(ctx, h.domain, h.keyId, h.hmacAlg, nullptr, 0, h.salt, sizeof(h.salt),
                         key.b, key.len, 1, 1);
  if (ret != KZR_OK) {
    SDP_LOG_ERR(ctx, "[SDP] Get WK by KeyID failed.");
    return ret;
  }
  return SdpCalcAndCompareHmac(ctx, h.hmacAlg, key, data, dataLen, text + SDP_HMAC_HEADER_LEN,
                               prop.macLen);
}

// Verifies a version 2 text, where the MAC starts at total, behind an extension of variable
// length, rather than at a fixed offset.
uint64_t SdpVerifyHmacV2(KzrCtx *ctx, const uint8_t *data, uint32_t dataLen, const uint8_t *text,
                         uint32_t textLen) {
  if (ctx == nullptr || text == nullptr) {
    SDP_LOG_ERR(ctx, "[SDP] ReadHeaderAndCheck param check failed.");
    return KZR_ERR_PARAM;
  }
  uint32_t total = 0;
  uint64_t ret = SdpGetTotalLenFromHeader(ctx, text, textLen, SDP_KIND_HMAC_V2, &total);
  if (ret != KZR_OK) {
    SDP_LOG_ERR(ctx, "[SDP] SdpGetTotalLenFromHeader failed.");
    return ret;
  }
  ret = SdpVerifyHmacParamCheck(ctx, data, text, textLen, SDP_HMAC_HEADER_V2_LEN);
  if (ret != KZR_OK) return ret;
  // Needed for the subtraction textLen - total further down, which is unsigned and would wrap if
  // the header claimed more than the text holds.
  if (total > textLen) return KZR_ERR_INPUT_SHORT;
  uint8_t copy[SDP_HMAC_HEADER_V2_LEN + SDP_EXT_MAX];
  SdpHmacHeaderV2 h;
  uint8_t salt[SDP_SALT_MAX];
  uint32_t saltLen = sizeof(salt);
  SdpAlgProp prop;
  {
    // A first look at the fixed fields alone, to learn the algorithm and so the MAC length before
    // the extension is parsed. prop is filled here and used for the key and the comparison after
    // the block.
    SdpHmacHeaderV2 peek;
    SdpCursor c = SdpCur(text, textLen);
    (void)SdpCurCopy(&c, &peek, sizeof(peek));
    SdpCvtHmacTextHeaderByteOrderEx(&peek, SDP_CVT_TO_HOST);
    if (peek.iter < 1 || peek.iter > SDP_ITER_MAX) {
      SDP_LOG_ERR(ctx,
                  "[SDP] The number of iterations cannot be greater than 100000. Currently, the "
                  "value is %u.",
                  peek.iter);
      return KZR_ERR_SHARE_ITER;
    }
    if (CacAlgIdToType(peek.kdfAlg) != CAC_ALG_TYPE_PBKDF2) {
      SDP_LOG_ERR(ctx, "Check kdfAlg algorithm types failed.");
      return KZR_ERR_SYMM_ALG;
    }
    if (SdpGetAlgPropertyEx(ctx, peek.hmacAlg, &prop) != KZR_OK ||
        prop.kind != CAC_ALG_TYPE_HMAC) {
      SDP_LOG_ERR(ctx, "[SDP] alg (%u) is out of bounds.", peek.hmacAlg);
      return SDP_ERR_OUT_OF_BOUNDS;
    }
    // With total at 120 and a 32-byte MAC, a text of 150 bytes leaves only 30 and is refused,
    // while 152 is the shortest that passes.
    if (textLen - total < prop.macLen) {
      SDP_LOG_ERR(ctx, "[SDP] Input buff not enough, ExtLen may be tampered");
      return KZR_ERR_INPUT_SHORT;
    }
  }
  ret = ReadHmacHeaderV2(ctx, text, textLen, copy, &total, &h, salt, &saltLen);
  if (ret != KZR_OK) return ret;
  SdpWorkKey key;
  key.len = prop.keyLen;
  // Everything that names the key comes from the header: domain, key id, master key hash, salt,
  // iteration count and KDF, the last translated to its short code.
  ret = GetWorkKeyByIDEx(ctx, h.domain, h.keyId, h.hmacAlg, h.mkHash, sizeof(h.mkHash), salt,
                         saltLen, key.b, key.len, h.iter, CvtKdfAlgToShortCode(h.kdfAlg));
  if (ret != KZR_OK) {
    SDP_LOG_ERR(ctx, "[SDP] Get WK by KeyID failed.");
    return ret;
  }
  return SdpCalcAndCompareHmac(ctx, h.hmacAlg, key, data, dataLen, text + total, prop.macLen);
}

// ---- streaming -------------------------------------------------------------------------

void SdpFreeHmacCtx(KzrCtx *ctx, SdpHmacCtx **hc) {
  // Takes the address of the caller's pointer and clears it at the end, so a second call on the
  // same variable does nothing.
  if (hc == nullptr || *hc == nullptr) return;
  // The library handle must go first, since wiping the struct would lose the only pointer to it.
  // It is null when the context was created but its HMAC never started.
  if ((*hc)->mac != nullptr) CacEnvHmacReleaseCtx(ctx, &(*hc)->mac);
  SDP_CLEAR_FREE(ctx, *hc, sizeof(SdpHmacCtx));
  *hc = nullptr;
}

// On failure hc still belongs to the caller, who has to free it.
static uint64_t StartHmac(KzrCtx *ctx, SdpHmacCtx *hc, uint32_t hmacAlg, const SdpWorkKey &key) {
  uint64_t ret = CacHmacInit(ctx->cacLibCtx, &hc->mac, hmacAlg, key.b, key.len);
  if (ret != KZR_OK) SDP_LOG_ERR(ctx, "Cac Hmac init failed. ret = %lu", (unsigned long)ret);
  return ret;
}

// What names the key of a stored HMAC header.
struct SdpHmacKeyRef {
  uint32_t domain, keyId, hmacAlg;
  const uint8_t *mkHash;  // null: by domain and key id
  // Borrowed, like mkHash: both point into the init function's local buffers, so a reference must
  // not outlive that call.
  const uint8_t *salt;
  uint32_t saltLen, iter;
  // Fixed at 1 for version 1; for version 2 it is converted from the kdfAlg in the header.
  uint8_t kdfShortCode;
};

static SdpHmacCtx *NewHmacCtx(KzrCtx *ctx);

// Derives the key a header names and starts a streamed HMAC over it; the
// context keeps the host-order header.
static uint64_t StartStream(KzrCtx *ctx, uint32_t version, const SdpHmacKeyRef &r,
                            uint32_t keyLen, const uint8_t *header, uint32_t headerLen,
                            SdpHmacCtx **out) {
  SdpWorkKey key;
  key.len = keyLen;
  // The hash is either absent, with length 0, or exactly 8 bytes long, the size
  // SdpFillHmacTextHeader stores.
  uint64_t ret = GetWorkKeyByIDEx(ctx, r.domain, r.keyId, r.hmacAlg, r.mkHash,
                                  r.mkHash != nullptr ? 8 : 0, r.salt, r.saltLen, key.b, key.len,
                                  r.iter, r.kdfShortCode);
  if (ret != KZR_OK) {
    SDP_LOG_ERR(ctx, "GetWorkKeyByIDEx() = %lu", (unsigned long)ret);
    return ret;
  }
  // Allocated only once the key is there, so a failed derivation leaves nothing to release.
  SdpHmacCtx *hc = NewHmacCtx(ctx);
  if (hc == nullptr) return KZR_ERR_MALLOC;
  hc->version = version;
  hc->attrLen = headerLen;
  // Version 1 passes a whole SdpHmacHeader struct. For version 2 headerLen includes the extension,
  // and SdpHmacInitV2 has capped it at the fixed length plus SDP_EXT_MAX.
  memcpy(hc->header, header, version == 1 ? sizeof(SdpHmacHeader) : headerLen);
  ret = StartHmac(ctx, hc, r.hmacAlg, key);
  // *out is assigned only after this point, so on failure the caller's pointer keeps its old
  // value.
  if (ret != KZR_OK) {
    SdpFreeHmacCtx(ctx, &hc);
    return ret;
  }
  *out = hc;
  return KZR_OK;
}

static SdpHmacCtx *NewHmacCtx(KzrCtx *ctx) {
  SdpHmacCtx *hc = static_cast<SdpHmacCtx *>(SDP_ALLOC(ctx, sizeof(SdpHmacCtx)));
  if (hc == nullptr) {
    SDP_LOG_ERR(ctx, "Allocate Memory(size=%u) fail.", static_cast<unsigned>(sizeof(SdpHmacCtx)));
    return nullptr;
  }
  // Zeroing makes mac null, which SdpFreeHmacCtx relies on when starting the HMAC fails.
  memset(hc, 0, sizeof(*hc));
  return hc;
}

// Starts a streamed HMAC from a version 1 attribute. A null out and an attribute shorter than 36
// bytes give the same error.
uint64_t SdpHmacInitV1(KzrCtx *ctx, uint32_t domain, const uint8_t *attr, uint32_t attrLen,
                       SdpHmacCtx **out) {
  SdpHmacHeader h = {};
  SdpCursor c = SdpCur(attr, attrLen);
  if (out == nullptr || !SdpCurCopy(&c, &h, kV1Meaningful)) {
    SDP_LOG_ERR(ctx, "copy memory fail.");
    return KZR_ERR_MEMCPY;
  }
  SdpCvtHmacTextHeaderByteOrder(&h, SDP_CVT_TO_HOST);
  if (h.domain != domain) {
    SDP_LOG_ERR(ctx, "[SDP] Cipher text invalid with unexpected domain %u.", h.domain);
    return SDP_ERR_DOMAIN;
  }
  uint64_t ret = CheckSdpHmacHeader(ctx, 1, h.version, h.hmacAlg, h.iter);
  if (ret != KZR_OK) return ret;
  SdpAlgProp prop;
  if (SdpGetAlgPropertyEx(ctx, h.hmacAlg, &prop) != KZR_OK || prop.kind != CAC_ALG_TYPE_HMAC) {
    SDP_LOG_ERR(ctx, "alg(%u) cannot support HMAC.", h.hmacAlg);
    return SDP_ERR_OUT_OF_BOUNDS;
  }
  // In field order, the null means there is no master key hash, and the two ones are the iteration
  // count and the KDF short code, matching what SdpVerifyHmacV1 uses.
  const SdpHmacKeyRef ref = {h.domain, h.keyId, h.hmacAlg, nullptr, h.salt, sizeof(h.salt), 1, 1};
  return StartStream(ctx, 1, ref, prop.keyLen, reinterpret_cast<const uint8_t *>(&h),
                     SDP_HMAC_HEADER_LEN, out);
}

uint64_t SdpHmacInitV2(KzrCtx *ctx, const uint8_t *attr, uint32_t attrLen, SdpHmacCtx **out) {
  // Has to come before the copy below, since attrLen bytes go into a stack buffer of exactly this
  // maximum size.
  if (attrLen > SDP_HMAC_HEADER_V2_LEN + SDP_EXT_MAX) {
    SDP_LOG_ERR(ctx, "[SDP] Header extLen may tampering.");
    return SDP_ERR_CORRUPT;
  }
  if (out == nullptr || attr == nullptr || attrLen < SDP_HMAC_HEADER_V2_LEN) return KZR_ERR_PARAM;
  uint8_t copy[SDP_HMAC_HEADER_V2_LEN + SDP_EXT_MAX];
  SdpCursor c = SdpCur(attr, attrLen);
  (void)SdpCurCopy(&c, copy, attrLen);
  SdpHmacHeaderV2 h;
  memcpy(&h, copy, sizeof(h));
  SdpCvtHmacTextHeaderByteOrderEx(&h, SDP_CVT_TO_HOST);
  // Both ParseSaltHeader and the header kept in the context are fed from copy, so it must hold the
  // host-order fields.
  memcpy(copy, &h, sizeof(h));
  uint64_t ret = CheckSdpHmacHeader(ctx, 2, h.version, h.hmacAlg, h.iter);
  if (ret != KZR_OK) return ret;
  SdpAlgProp prop;
  if (SdpGetAlgPropertyEx(ctx, h.hmacAlg, &prop) != KZR_OK || prop.kind != CAC_ALG_TYPE_HMAC) {
    SDP_LOG_ERR(ctx, "alg(%u) cannot support HMAC.", h.hmacAlg);
    return SDP_ERR_OUT_OF_BOUNDS;
  }
  if (CacAlgIdToType(h.kdfAlg) != CAC_ALG_TYPE_PBKDF2) {
    SDP_LOG_ERR(ctx, "Check kdfAlg algorithm types failed.");
    return KZR_ERR_SYMM_ALG;
  }
  uint8_t salt[SDP_SALT_MAX];
  uint32_t saltLen = sizeof(salt);
  // attrLen is taken as the length of header plus extension, so the attribute should end where its
  // extension ends, with no MAC behind it.
  ret = ParseSaltHeader(ctx, copy, attrLen, SDP_KIND_HMAC_V2, salt, &saltLen);
  if (ret != KZR_OK) {
    SDP_LOG_ERR(ctx, "%s - %d, ParseSaltHeader failed.", "GetSaltFromHeader", __LINE__);
    return ret;
  }
  const SdpHmacKeyRef ref = {h.domain, h.keyId, h.hmacAlg, h.mkHash, salt, saltLen, h.iter,
                             CvtKdfAlgToShortCode(h.kdfAlg)};
  return StartStream(ctx, 2, ref, prop.keyLen, copy, attrLen, out);
}

// Picks the init function by the version in the first four bytes of the attribute, which is why at
// least four are required. domain is checked only for version 1; a version 2 attribute brings its
// own.
uint64_t MultiSdpHmacInitV2(KzrCtx *ctx, uint32_t domain, const uint8_t *attr, uint32_t attrLen,
                            SdpHmacCtx **out) {
  if (out == nullptr || attr == nullptr || attrLen <= 3) {
    KZR_LOG_PARAM_INVALID(ctx);
    return KZR_ERR_PARAM;
  }
  uint32_t version = 0;
  (void)SdpPeekU32(attr, attrLen, 0, &version);
  if (version != 1 && version != 2) return SDP_ERR_VERSION;
  const uint32_t need = version == 1 ? SDP_HMAC_HEADER_LEN : SDP_HMAC_HEADER_V2_LEN;
  if (attrLen < need) {
    SDP_LOG_ERR(ctx, "[SDP] %s - %d, Buffer for hmacAlgAttr %u is not enough.", __func__, __LINE__,
                attrLen);
    return KZR_ERR_INPUT_SHORT;
  }
  return version == 1 ? SdpHmacInitV1(ctx, domain, attr, attrLen, out)
                      : SdpHmacInitV2(ctx, attr, attrLen, out);
}

// Feeds more data into a running HMAC. Any failure past the handle check ends the stream: the
// context is freed and *hc becomes null, so later calls return KZR_ERR_PARAM instead of continuing
// with a gap in the data.
uint64_t SdpHmacUpdateInternal(KzrCtx *ctx, SdpHmacCtx **hc, const uint8_t *data, uint32_t len) {
  if (hc == nullptr || *hc == nullptr) return KZR_ERR_PARAM;
  if ((*hc)->version != 1 && (*hc)->version != 2) {
    SdpFreeHmacCtx(ctx, hc);
    return SDP_ERR_VERSION;
  }
  // Null data ends the stream even when len is zero, so an empty chunk needs a valid pointer.
  if (data == nullptr) {
    SdpFreeHmacCtx(ctx, hc);
    return KZR_ERR_PARAM;
  }
  uint64_t ret = CacHmacUpdate(ctx->cacLibCtx, (*hc)->mac, data, len);
  if (ret != KZR_OK) {
    SDP_LOG_ERR(ctx, " Cac Hmac update failed. ret = %lu", (unsigned long)ret);
    SdpFreeHmacCtx(ctx, hc);
  }
  return ret;
}

// Ends the stream and frees the context whatever the outcome, even when out or outLen is null. A
// failed call therefore cannot be repeated with a larger buffer; the HMAC has to be started anew.
uint64_t SdpHmacFinalInternal(KzrCtx *ctx, SdpHmacCtx **hc, uint8_t *out, uint32_t *outLen) {
  if (hc == nullptr || *hc == nullptr) return KZR_ERR_PARAM;
  uint64_t ret = KZR_ERR_PARAM;
  if (out != nullptr && outLen != nullptr) {
    ret = CacHmacFinal(ctx->cacLibCtx, &(*hc)->mac, out, outLen);
  }
  SdpFreeHmacCtx(ctx, hc);
  return ret;
}

// Reports which master key an HMAC text was made with. It reads only the header and takes no data,
// so a success says nothing about whether the MAC matches.
uint64_t SdpGetMkDetailByHmacDataInternal(KzrCtx *ctx, const uint8_t *text, uint32_t textLen,
                                          uint32_t version, KzrMkInfo *info) {
  if (text == nullptr || info == nullptr) {
    KZR_LOG_PARAM_INVALID(ctx);
    return KZR_ERR_PARAM;
  }
  const uint32_t hdr = version == 1 ? SDP_HMAC_HEADER_LEN : SDP_HMAC_HEADER_V2_LEN;
  if (textLen < hdr) {
    SDP_LOG_ERR(ctx, "[SDP] Invalid parameter. Buffer for hmac text is not enough.");
    return KZR_ERR_INPUT_SHORT;
  }
  if (textLen > hdr + kTextTailMax) {
    SDP_LOG_ERR(ctx, "[SDP] Invalid parameter. Buffer for hmac text is out of bounds.");
    return KZR_ERR_PARAM;
  }
  uint32_t domain = 0, keyId = 0, alg = 0;
  if (version == 1) {
    SdpHmacHeader h = {};
    SdpCursor c = SdpCur(text, textLen);
    (void)SdpCurCopy(&c, &h, kV1Meaningful);
    SdpCvtHmacTextHeaderByteOrder(&h, SDP_CVT_TO_HOST);
    // The version is the caller's choice, since it decides which layout to read, and the header
    // must then agree with it.
    if (h.version != 1) {
      SDP_LOG_ERR(ctx, "HMAC version is incompatible, %u expected, %u actually.", 1u, h.version);
      return SDP_ERR_VERSION;
    }
    if (h.iter != 1) {
      SDP_LOG_ERR(ctx, "Iterator count is out of bounds.");
      return SDP_ERR_OUT_OF_BOUNDS;
    }
    domain = h.domain, keyId = h.keyId, alg = h.hmacAlg;
  } else {
    SdpHmacHeaderV2 h;
    SdpCursor c = SdpCur(text, textLen);
    (void)SdpCurCopy(&c, &h, sizeof(h));
    SdpCvtHmacTextHeaderByteOrderEx(&h, SDP_CVT_TO_HOST);
    if (h.version != 2) {
      SDP_LOG_ERR(ctx, "HMAC version is incompatible, %u expected, %u actually.", 2u, h.version);
      return SDP_ERR_VERSION;
    }
    if (h.iter < 1 || h.iter > SDP_ITER_MAX) {
      SDP_LOG_ERR(ctx, "KeyIterations(%u) invalid.", h.iter);
      return KZR_ERR_PARAM;
    }
    domain = h.domain, keyId = h.keyId, alg = h.hmacAlg;
  }
  // An id the library does not know gets its own error here; a known algorithm that is not an HMAC
  // is refused by the next check.
  if (CacAlgIdToType(alg) == CAC_ALG_TYPE_UNKNOWN) {
    SDP_LOG_ERR(ctx, "CAC Get algorithm types failed.");
    return KZR_ERR_SYMM_ALG;
  }
  SdpAlgProp prop;
  uint64_t ret = SdpCheckHmacAlgAndLen(ctx, alg, hdr, textLen, &prop);
  if (ret != KZR_OK) return ret;
  // The lookup also delivers the key itself. It stays in this local buffer, and the caller
  // receives only info.
  SdpSecret<KZR_MK_KEY_MAX> mk;
  ret = KzrGetMkDetailInternal(ctx, domain, keyId, info, mk.b, &mk.len);
  if (ret != KZR_OK) SDP_LOG_ERR(ctx, "%s - %d, Get the ZazMkInfo failed.", __func__, __LINE__);
  return ret;
}
