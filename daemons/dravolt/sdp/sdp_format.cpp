// Stored layouts of the data-protection products: the cursor over stored
// bytes, the byte-order converters, algorithm properties, header checks,
// length queries and the salt areas of the extension.
#include <arpa/inet.h>

#include <initializer_list>

#include "kzr_ksf.h"
#include "kzr_sys.h"
#include "sdp_internal.h"

// ---- cursor ------------------------------------------------------------------------

bool SdpCurSeek(SdpCursor *c, uint32_t off) {
  // An offset equal to the length is allowed and means the end, with nothing left. The rule that
  // pos never passes len is kept here and by the skip and take calls, so that the remaining length
  // cannot wrap.
  if (off > c->len) return false;
  c->pos = off;
  return true;
}

bool SdpCurSkip(SdpCursor *c, uint32_t n) {
  // Compared with what is left and not as pos + n, a sum that could wrap for a large length taken
  // from stored bytes.
  if (n > SdpCurLeft(c)) return false;
  c->pos += n;
  return true;
}

// Returns a pointer into the stored bytes and no copy, so it lives only as long as they do. On
// failure the position stays where it was. Taking 0 bytes gives a non-null pointer, so null means
// failure alone; ParseSdpTlv relies on that for empty values.
const uint8_t *SdpCurTake(SdpCursor *c, uint32_t n) {
  if (c->p == nullptr || n > SdpCurLeft(c)) return nullptr;
  const uint8_t *at = c->p + c->pos;
  c->pos += n;
  return at;
}

bool SdpCurCopy(SdpCursor *c, void *dst, uint32_t n) {
  const uint8_t *at = SdpCurTake(c, n);
  if (at == nullptr) return false;
  // With 0 bytes dst may be null, and memcpy must not be given a null pointer even then.
  if (n != 0) memcpy(dst, at, n);
  return true;
}

bool SdpCurU8(SdpCursor *c, uint8_t *v) { return SdpCurCopy(c, v, 1); }

// Puts the big-endian value together byte by byte, so neither alignment nor host byte order
// matters: 00 00 01 02 gives 258.
bool SdpCurU32(SdpCursor *c, uint32_t *v) {
  const uint8_t *at = SdpCurTake(c, 4);
  if (at == nullptr) return false;
  *v = (uint32_t{at[0]} << 24) | (uint32_t{at[1]} << 16) | (uint32_t{at[2]} << 8) | at[3];
  return true;
}

// All four bytes must lie within len: with len 8, offset 4 works and offset 5 fails. *v stays
// untouched on failure, which is why callers give it a start value.
bool SdpPeekU32(const uint8_t *p, uint32_t len, uint32_t off, uint32_t *v) {
  SdpCursor c = SdpCur(p, len);
  return SdpCurSeek(&c, off) && SdpCurU32(&c, v);
}

// ---- byte order --------------------------------------------------------------------

uint32_t SdpCvt32(uint32_t v, uint32_t dir) { return dir == SDP_CVT_TO_NET ? htonl(v) : ntohl(v); }

// Fields of the packed headers are converted where they stand (no pointer
// to a field, which may be unaligned).
#define Cvt(field, dir) ((field) = SdpCvt32((field), (dir)))

extern "C" {

// Works in place, as the other converters do, and the header carries no mark of its present order.
// A second call in the same direction swaps everything back on a little-endian host, so callers
// must know which order they hold. Members not named here keep their bytes.
void SdpCvtSdpCipherHeaderByteOrder(SdpCipherHeader *h, uint32_t dir) {
  if (h == nullptr) return;
  Cvt(h->version, dir);
  Cvt(h->hmacFlag, dir);
  Cvt(h->domain, dir);
  Cvt(h->cipherAlg, dir);
  Cvt(h->keyId, dir);
  Cvt(h->iter, dir);
  Cvt(h->cipherLen, dir);
}

void SdpCvtSdpCipherHeaderByteOrderEx(SdpCipherHeaderV2 *h, uint32_t dir) {
  if (h == nullptr) return;
  Cvt(h->version, dir);
  Cvt(h->hmacFlag, dir);
  Cvt(h->domain, dir);
  Cvt(h->keyId, dir);
  Cvt(h->cipherAlg, dir);
  Cvt(h->extLen, dir);
  Cvt(h->cipherLen, dir);
}

void SdpCvtCipherHeaderV2ByteOrder(SdpCipherHeaderV2 *h, uint32_t dir) {
  SdpCvtSdpCipherHeaderByteOrderEx(h, dir);
}

void SdpCvtTailHmacHeaderByteOrder(SdpTailHmacHeader *h, uint32_t dir) {
  if (h == nullptr) return;
  Cvt(h->hmacAlg, dir);
  Cvt(h->extLen, dir);
  Cvt(h->hmacLen, dir);
}

void SdpCvtHmacTextHeaderByteOrder(SdpHmacHeader *h, uint32_t dir) {
  if (h == nullptr) return;
  Cvt(h->version, dir);
  Cvt(h->domain, dir);
  Cvt(h->hmacAlg, dir);
  Cvt(h->keyId, dir);
  Cvt(h->iter, dir);
}

void SdpCvtHmacTextHeaderByteOrderEx(SdpHmacHeaderV2 *h, uint32_t dir) {
  if (h == nullptr) return;
  Cvt(h->version, dir);
  Cvt(h->domain, dir);
  Cvt(h->hmacAlg, dir);
  Cvt(h->keyId, dir);
  Cvt(h->iter, dir);
  Cvt(h->kdfAlg, dir);
  Cvt(h->extLen, dir);
}

// The version selects the layout and has to be known before the conversion changes it. On the way
// to host order it is still in network order, so a copy is swapped; on the way out it can be read
// directly. Values other than 1 are treated as the version-2 layout, so h must be that large.
void SdpCvtHmacTextHeaderByteOrderAll(void *h, uint32_t dir) {
  if (h == nullptr) return;
  uint32_t version;
  memcpy(&version, h, sizeof(version));
  if (dir == SDP_CVT_TO_HOST) version = ntohl(version);
  if (version == 1) {
    SdpCvtHmacTextHeaderByteOrder(static_cast<SdpHmacHeader *>(h), dir);
  } else {
    SdpCvtHmacTextHeaderByteOrderEx(static_cast<SdpHmacHeaderV2 *>(h), dir);
  }
}

// Touches extLen alone; other parts of this header keep the order they have.
void SdpCvtBodCipherHeaderExtLenByteOrderEx(SdpBodCipherHeader *h, uint32_t dir) {
  if (h == nullptr) return;
  Cvt(h->extLen, dir);
}

void SdpCvtDigestHeaderByteOrder(SdpDigestHeader *h, uint32_t dir) {
  if (h == nullptr) return;
  Cvt(h->version, dir);
  Cvt(h->alg, dir);
  Cvt(h->hashLen, dir);
  Cvt(h->extLen, dir);
}

void SdpCvtByteOrder4CipherFileHdr(SdpCipherFileHeader *h, uint32_t dir) {
  if (h == nullptr) return;
  Cvt(h->version, dir);
  Cvt(h->plainBlock, dir);
  Cvt(h->cipherBlock, dir);
  for (VbrnDateTime *t : {&h->encTime, &h->srcTime1, &h->srcTime2}) {
    // The year has 16 bits and needs the short conversion: 2024 is stored as 07 E8. The other
    // parts of a time are left as they are.
    t->year = dir == SDP_CVT_TO_NET ? htons(t->year) : ntohs(t->year);
  }
}

void SdpCvtByteOrderForSdpPwdHeader(SdpPwdHeader *h, uint32_t dir) {
  if (h == nullptr) return;
  Cvt(h->version, dir);
  Cvt(h->alg, dir);
  Cvt(h->iter, dir);
  Cvt(h->keyLen, dir);
}

// Differs from the plain variant by extLen. A header converted with one of the two has to go back
// through the same one, or extLen ends up in the wrong order.
void SdpCvtByteOrderForSdpPwdHeaderEx(SdpPwdHeader *h, uint32_t dir) {
  if (h == nullptr) return;
  SdpCvtByteOrderForSdpPwdHeader(h, dir);
  Cvt(h->extLen, dir);
}

}  // extern "C"

// ---- algorithms --------------------------------------------------------------------

namespace {

// Key and IV lengths of the symmetric ids, also for ciphers the library
// lacks (their use then fails in the adapter).
bool SymLengths(uint32_t alg, uint32_t *keyLen, uint32_t *ivLen) {
  switch (alg) {
    case CAC_ALG_AES128_CBC: case CAC_ALG_SM4_CBC: case CAC_ALG_SM4_CTR:
      *keyLen = 16; *ivLen = 16; return true;
    case CAC_ALG_AES256_CBC:
      *keyLen = 32; *ivLen = 16; return true;
    case CAC_ALG_AES128_GCM: case CAC_ALG_SM4_GCM:
      *keyLen = 16; *ivLen = CAC_GCM_IV_LEN; return true;
    case CAC_ALG_AES256_GCM:
      *keyLen = 32; *ivLen = CAC_GCM_IV_LEN; return true;
    default:
      return false;
  }
}

}  // namespace

// Lengths that come out of here stay within SDP_WK_MAX, SDP_IV_MAX and SDP_MAC_MAX. AES-256 in CBC
// mode gives key 32, IV 16 and MAC 0; in GCM mode the MAC length is that of the tag. prop may be
// null when only the check is wanted, and is written only on success.
uint64_t SdpGetAlgPropertyEx(KzrCtx *ctx, uint32_t alg, SdpAlgProp *prop) {
  SdpAlgProp p = {CacAlgIdToType(alg), 0, 0, 0};
  switch (p.kind) {
    case CAC_ALG_TYPE_SYMM:
      // An id that counts as symmetric but has no row in SymLengths is turned into an unknown one,
      // so it ends in the error below and not with lengths of 0.
      if (!SymLengths(alg, &p.keyLen, &p.ivLen)) p.kind = CAC_ALG_TYPE_UNKNOWN;
      p.macLen = CheckIsGcmAlgId(alg) ? CAC_GCM_TAG_LEN : 0;
      break;
    case CAC_ALG_TYPE_HMAC:
      p.keyLen = 128;
      p.macLen = CacHMACSize(alg);
      break;
    case CAC_ALG_TYPE_DIGEST:
      p.keyLen = 128;
      p.macLen = CacDigestSize(alg);
      break;
    case CAC_ALG_TYPE_PBKDF2:
      p.keyLen = 128;
      break;
    default:
      break;
  }
  if (p.kind == CAC_ALG_TYPE_UNKNOWN) {
    SDP_LOG_ERR(ctx, "[SDP] CAC Get algorithm types failed.");
    return KZR_ERR_SYMM_ALG;
  }
  if (p.keyLen > SDP_WK_MAX) {
    SDP_LOG_ERR(ctx, "[SDP] Length of key exceeds the limit, Actually %u.", p.keyLen);
    return KZR_ERR_PARAM;
  }
  if (p.ivLen > SDP_IV_MAX) {
    SDP_LOG_ERR(ctx, "[SDP] Length of IV exceeds the limit, Actually %u.", p.ivLen);
    return KZR_ERR_PARAM;
  }
  if (p.macLen > SDP_MAC_MAX) {
    SDP_LOG_ERR(ctx, "[SDP] Length of MAC exceeds the limit %d, Actually %u.", SDP_MAC_MAX,
                p.macLen);
    return KZR_ERR_PARAM;
  }
  if (prop != nullptr) *prop = p;
  return KZR_OK;
}

// msg is used as the format string and must contain exactly one %u. It receives the type that was
// found, not the algorithm id.
static bool KindIs(KzrCtx *ctx, uint32_t alg, uint32_t kind, const char *msg) {
  uint32_t found = CacAlgIdToType(alg);
  if (found != kind) {
    SDP_LOG_ERR(ctx, msg, found);
    return false;
  }
  return true;
}

bool CheckIsSymAlg(KzrCtx *ctx, uint32_t alg) {
  return KindIs(ctx, alg, CAC_ALG_TYPE_SYMM, "[SDP] algType (%u) is not symmetric encrypt alg.");
}
bool CheckIsHmcAlg(KzrCtx *ctx, uint32_t alg) {
  return KindIs(ctx, alg, CAC_ALG_TYPE_HMAC, "[SDP] algType (%u) is not hmac alg.");
}
bool CheckIsDigestAlg(KzrCtx *ctx, uint32_t alg) {
  return KindIs(ctx, alg, CAC_ALG_TYPE_DIGEST, "[SDP] algType (%u) is not digest alg.");
}
// hmacAlg 0 means that no HMAC is wanted, and it passes without a type check.
bool CheckIsAlgValid(KzrCtx *ctx, uint32_t cipherAlg, uint32_t hmacAlg) {
  return CheckIsSymAlg(ctx, cipherAlg) && (hmacAlg == 0 || CheckIsHmcAlg(ctx, hmacAlg));
}
bool CheckIsGcmAlgId(uint32_t alg) { return CacIsGcmAlg(alg) != 0; }
bool CheckIsCbcAlgId(uint32_t alg) {
  return alg == CAC_ALG_AES128_CBC || alg == CAC_ALG_AES256_CBC || alg == CAC_ALG_SM4_CBC;
}

// The algorithm configuration is on when the initialisation record carried
// one (its 24 meaningful bytes are not all zero).
bool SdpAlgConfigOn(KzrCtx *ctx) {
  const uint8_t *cfg = PriKzrSysGetAlgConfig(ctx);
  if (cfg == nullptr) return false;
  for (uint32_t i = 0; i < 24; i++) {
    if (cfg[i] != 0) return true;
  }
  return false;
}

// The value 1 stands for the configured algorithm; anything else is the caller's own choice and
// stays. With the configuration off or an unlisted kind the 1 also stays, so callers still have to
// check the result, as SdpCheckDigestParam does for kind 3.
void SdpGetConfigAlg(KzrCtx *ctx, uint32_t kind, uint32_t *alg) {
  if (ctx == nullptr || alg == nullptr || *alg != 1 || !SdpAlgConfigOn(ctx)) return;
  switch (kind) {
    case 1: *alg = CfgGetSymAlg(ctx); break;
    case 2: *alg = CfgGetHmacAlg(ctx); break;
    case 3: *alg = CfgGetHashAlg(ctx); break;
    case 4: *alg = CfgGetKdfAlg(ctx); break;
    default: break;
  }
}

// ---- header checks -----------------------------------------------------------------

uint64_t CheckSdpCipherHeader(KzrCtx *ctx, uint32_t expected, uint32_t version, uint32_t hmacFlag,
                              uint32_t cipherAlg, uint32_t iter) {
  // The version is tested first, so a header of another layout is reported as such and not as a
  // bad field. All values are expected in host byte order.
  if (version != expected) {
    SDP_LOG_ERR(ctx, "[SDP] Ciphertext version expect %u actually %u.", expected, version);
    return SDP_ERR_VERSION;
  }
  if (hmacFlag > 1) {
    SDP_LOG_ERR(ctx, "[SDP] Hmac flag out of bounds.");
    return SDP_ERR_OUT_OF_BOUNDS;
  }
  // Version 1 admits only a count of 1, so a 2 gives SDP_ERR_OUT_OF_BOUNDS. For other versions the
  // range below applies, where 0 gives KZR_ERR_PARAM.
  if (expected == 1 && iter != 1) {
    SDP_LOG_ERR(ctx, "[SDP] Iterator count out of bounds.");
    return SDP_ERR_OUT_OF_BOUNDS;
  }
  if (iter < 1 || iter > SDP_ITER_MAX) {
    SDP_LOG_ERR(ctx, "KeyIterations(%u) invalid.", iter);
    return KZR_ERR_PARAM;
  }
  if (!CheckIsSymAlg(ctx, cipherAlg)) return SDP_ERR_OUT_OF_BOUNDS;
  return KZR_OK;
}

uint64_t CheckSdpHmacHeader(KzrCtx *ctx, uint32_t expected, uint32_t version, uint32_t hmacAlg,
                            uint32_t iter) {
  if (version != expected) {
    SDP_LOG_ERR(ctx, "[SDP] HMAC version incompatible expected %u actually %u.", expected,
                version);
    return SDP_ERR_VERSION;
  }
  if (expected == 1 && iter != 1) {
    SDP_LOG_ERR(ctx, "[SDP] Iterator count is out of bounds.");
    return SDP_ERR_OUT_OF_BOUNDS;
  }
  if (iter < 1 || iter > SDP_ITER_MAX) {
    SDP_LOG_ERR(ctx, "KeyIterations(%u) invalid.", iter);
    return KZR_ERR_PARAM;
  }
  if (CacAlgIdToType(hmacAlg) == CAC_ALG_TYPE_UNKNOWN) {
    SDP_LOG_ERR(ctx, "[SDP] CAC Get algorithm types failed.");
    return KZR_ERR_SYMM_ALG;
  }
  return KZR_OK;
}

uint64_t SdpCheckCipherHeaderV2(KzrCtx *ctx, const SdpCipherHeaderV2 *h) {
  // Version 3 is only ever written with its HMAC block: one without the
  // flag is a text whose block was stripped.
  if ((h->version != 2 && h->version != 3) || h->hmacFlag > 1 ||
      (h->version == 3 && h->hmacFlag != 1) ||
      CacAlgIdToType(h->cipherAlg) == CAC_ALG_TYPE_UNKNOWN) {
    SDP_LOG_ERR(ctx, "[SDP] Ciphertext header check failed %lu.",
                static_cast<unsigned long>(SDP_ERR_OUT_OF_BOUNDS));
    return SDP_ERR_OUT_OF_BOUNDS;
  }
  return KZR_OK;
}

uint64_t SdpCheckExpect(KzrCtx *ctx, const SdpExpect *exp, uint32_t cipherAlg,
                        const uint32_t *hmacAlg) {
  // Without an expectation the stored algorithms are taken as they are. A null hmacAlg leaves out
  // the HMAC comparison but not that of the cipher.
  if (exp == nullptr) return KZR_OK;
  if (cipherAlg != exp->cipherAlg) {
    SDP_LOG_ERR(ctx, "[SDP] Cipher alg %u is not the expected %u.", cipherAlg, exp->cipherAlg);
    return SDP_ERR_OUT_OF_BOUNDS;
  }
  if (hmacAlg != nullptr && *hmacAlg != exp->hmacAlg) {
    SDP_LOG_ERR(ctx, "[SDP] HMAC alg %u is not the expected %u.", *hmacAlg, exp->hmacAlg);
    return SDP_ERR_OUT_OF_BOUNDS;
  }
  return KZR_OK;
}

// Expects the header already converted to host order. A foreign domain is reported before any
// fault in the other fields.
uint64_t CheckSdpCipherHeaderForDec(KzrCtx *ctx, uint32_t domain, const SdpCipherHeader *h) {
  if (h->domain != domain) {
    SDP_LOG_ERR(ctx, "[SDP] Cipher header invalid with unexpected domain %u.", h->domain);
    return SDP_ERR_DOMAIN;
  }
  return CheckSdpCipherHeader(ctx, 1, h->version, h->hmacFlag, h->cipherAlg, h->iter);
}

// Checks the whole layout before *out is filled, because callers then use extLen and hashLen as
// offsets and copy lengths without testing them again. The length must match exactly: a 10-byte
// extension and a 32-byte hash need 16 + 10 + 32 = 58 bytes, and 59 are refused.
uint64_t SdpCheckDigestHeader(KzrCtx *ctx, SdpDigestHeader *out, const uint8_t *stored,
                              uint32_t len) {
  SdpDigestHeader h;
  SdpCursor c = SdpCur(stored, len);
  if (!SdpCurCopy(&c, &h, sizeof(h))) {
    SDP_LOG_ERR(ctx, "copy memory fail.");
    return KZR_ERR_MEMCPY;
  }
  SdpCvtDigestHeaderByteOrder(&h, SDP_CVT_TO_HOST);
  if (h.version != 1) {
    SDP_LOG_ERR(ctx, "[SDP] Digest header version(%u) is invalid.", h.version);
    return SDP_ERR_CORRUPT;
  }
  if (h.extLen > SDP_EXT_MAX) {
    SDP_LOG_ERR(ctx, "[SDP] Tlv ext len(%u) in digest header is invalid.", h.extLen);
    return SDP_ERR_CORRUPT;
  }
  if (CacAlgIdToType(h.alg) != CAC_ALG_TYPE_DIGEST) {
    SDP_LOG_ERR(ctx, "[SDP] AlgId (%u) is invalid.", h.alg);
    return KZR_ERR_SYMM_ALG;
  }
  // Ties the stored length to the algorithm, so a comparison never runs over fewer bytes than the
  // full hash.
  if (h.hashLen != CacDigestSize(h.alg)) {
    SDP_LOG_ERR(ctx, "[SDP] Hash len in digest header(%u) is invalid.", h.hashLen);
    return SDP_ERR_CORRUPT;
  }
  // All three are bounded (16, 512, 64), so the sum cannot wrap.
  if (len != SDP_DIGEST_HEADER_LEN + h.extLen + h.hashLen) {
    SDP_LOG_ERR(ctx, "[SDP] Input len(%u) not match for hash len in digest header.", len);
    return KZR_ERR_PARAM;
  }
  *out = h;
  return KZR_OK;
}

// ---- salt kinds ----------------------------------------------------------------------

namespace {

// Where one salt lives in a header. Its first saltSize bytes stand at saltOff in the fixed part;
// what exceeds them becomes an entry with this tag in the extension, which begins at fixedPart.
// extOff locates the field with the length of that extension.
struct KindRow {
  uint32_t fixedPart;
  uint32_t saltOff;
  uint32_t saltSize;
  uint32_t extOff;
  uint8_t tag;
  uint32_t minStored; // bytes a stored header needs for its extension field
};

// Indexed by kind, with row 0 as a filler because kinds start at 1. Rows 3 and 4 describe two
// salts in one 158-byte header: they share the length field at 142, and the tags 1 and 2 tell
// their entries apart.
const KindRow kKinds[7] = {
    {0, 0, 0, 0, 0, 0},
    {64, 28, 8, 56, 1, 64},
    {20, 4, 8, 12, 2, 20},
    {158, 28, 8, 142, 1, 158},
    {158, 96, 16, 142, 2, 158},
    {70, 24, 16, 48, 2, 70},
    {60, 12, 16, 32, 4, 52},
};

// Has to be asked before kKinds is indexed with a kind from a caller.
bool ValidKind(uint32_t kind) { return kind >= 1 && kind <= 6; }

// Reads host order, while SdpPeekU32 expects big-endian, so the choice between them depends on
// whether the header has been converted. memcpy allows for unaligned offsets.
uint32_t LoadHost32(const uint8_t *p) {
  uint32_t v;
  memcpy(&v, p, sizeof(v));
  return v;
}

void StoreHost32(uint8_t *p, uint32_t v) { memcpy(p, &v, sizeof(v)); }

}  // namespace

uint32_t SdpGetRestSaltLen(KzrCtx *ctx, uint32_t fixedSize) {
  uint32_t cfg = CfgGetSaltLen(ctx);
  // With 32 configured and 8 in the fixed part, 24 are left for the extension. A configured length
  // of 8 or less gives 0 and does not wrap.
  return cfg > fixedSize ? cfg - fixedSize : 0;
}

// Length of the extension entry for the part of the salt that does not fit the fixed header: a tag
// byte, four length bytes and the rest. For 32 configured bytes and 8 fixed ones that is 24 + 5 =
// 29. If nothing is left over or enable is not 1, there is no entry and the length is 0.
uint64_t SdpCfgGetTlvLen(KzrCtx *ctx, uint32_t kind, uint32_t *entryLen, uint32_t enable) {
  if (ctx == nullptr) return KZR_ERR_PARAM;
  if (entryLen == nullptr) {
    SDP_LOG_ERR(ctx, "SdpCfgGetTlvLen check param failed");
    return KZR_ERR_PARAM;
  }
  if (!ValidKind(kind)) return SDP_ERR_HEADER_KIND;
  uint32_t rest = SdpGetRestSaltLen(ctx, kKinds[kind].saltSize);
  *entryLen = rest > 0 && enable == 1 ? rest + 5 : 0;
  return KZR_OK;
}

// Reads the extension length in network order and adds it to the fixed part: kind 2 with an
// extension of 29 gives 20 + 29 = 49. The total is not compared with len, so the caller has to do
// that before reading so far.
uint64_t SdpGetTotalLenFromHeader(KzrCtx *ctx, const uint8_t *stored, uint32_t len, uint32_t kind,
                                  uint32_t *total) {
  if (!ValidKind(kind)) return SDP_ERR_HEADER_KIND;
  const KindRow &k = kKinds[kind];
  uint32_t ext = 0;
  if (stored == nullptr || total == nullptr || len < k.minStored ||
      !SdpPeekU32(stored, len, k.extOff, &ext)) {
    return KZR_ERR_INPUT_SHORT;
  }
  if (ext > SDP_EXT_MAX) {
    SDP_LOG_ERR(ctx, "GetTotalLenFromHeader param check failed");
    return SDP_ERR_CORRUPT;
  }
  *total = k.fixedPart + ext;
  return KZR_OK;
}

// Fixed part only, without the extension that GetHmacHeaderLen adds for headers sized by the
// configuration.
uint32_t GetVerifyHmacHeaderLen(uint32_t version) {
  return version == 1 ? SDP_HMAC_HEADER_LEN : SDP_HMAC_HEADER_V2_LEN;
}

// Returns 0 on failure; SdpGetHmacLenInternal turns that into an error. The version-2 length
// follows the configured salt length, so it can change with the configuration.
uint32_t GetHmacHeaderLen(KzrCtx *ctx, uint32_t version) {
  if (version == 1) return SDP_HMAC_HEADER_LEN;
  uint32_t e = 0;
  if (SdpCfgGetTlvLen(ctx, SDP_KIND_HMAC_V2, &e, 1) != KZR_OK) return 0;
  return SDP_HMAC_HEADER_V2_LEN + e;
}

// An upper bound and not the exact length: SDP_MAC_MAX is counted whatever the HMAC algorithm is.
uint64_t SdpGetHmacLenInternal(KzrCtx *ctx, uint32_t version, uint32_t *len) {
  if (len == nullptr) return KZR_ERR_PARAM;
  uint32_t h = GetHmacHeaderLen(ctx, version);
  if (h == 0) return KZR_ERR_PARAM;
  *len = h + SDP_MAC_MAX;
  return KZR_OK;
}

uint64_t SdpGetEncBodCipherHeaderLenWithExtlen(KzrCtx *ctx, uint32_t cipherAlg, uint32_t hmacAlg,
                                               uint32_t *len) {
  if (len == nullptr) return KZR_ERR_PARAM;
  uint32_t e3 = 0, e4 = 0;
  uint64_t ret = SdpCfgGetTlvLen(ctx, SDP_KIND_BOD_CIPHER, &e3, 1);
  if (ret != KZR_OK) return ret;
  // The second salt belongs to a separate HMAC. GCM makes its own tag, so there, or without an
  // HMAC algorithm, only the cipher entry counts. Entries of 29 and 21 bytes would add 50 to the
  // fixed length.
  if (!CheckIsGcmAlgId(cipherAlg) && CacAlgIdToType(hmacAlg) == CAC_ALG_TYPE_HMAC) {
    ret = SdpCfgGetTlvLen(ctx, SDP_KIND_BOD_HMAC, &e4, 1);
    if (ret != KZR_OK) {
      *len = 0;
      return ret;
    }
  }
  *len = SDP_BOD_HEADER_V2_LEN + e3 + e4;
  return KZR_OK;
}

// ---- salt areas --------------------------------------------------------------------

static uint64_t FillSdpTlv(KzrCtx *ctx, uint8_t tag, uint8_t *dst, uint32_t room,
                           const uint8_t *value, uint32_t valueLen, uint32_t *written) {
  // Tested in two steps, so that no sum with an unchecked valueLen can wrap.
  if (valueLen > room || room - valueLen < 5) {
    SDP_LOG_ERR(ctx, "FillSdpTlv check param failed");
    return KZR_ERR_PARAM;
  }
  // Entry layout: tag, big-endian length, value. A 24-byte value has the length bytes 00 00 00 18
  // and takes 29 bytes in all.
  dst[0] = tag;
  uint32_t be = htonl(valueLen);
  memcpy(dst + 1, &be, 4);
  memcpy(dst + 5, value, valueLen);
  *written = valueLen + 5;
  return KZR_OK;
}

// Stores a salt in a header that is in host byte order, split between fixed part and extension.
// For kind 1 and a 32-byte salt, 8 bytes go to offset 28, the other 24 into an entry at 64, and
// the field at 56 becomes 29. For a header with two salts the cipher salt has to come first, since
// its call sets the shared length field anew.
uint64_t FillSaltBuffer(KzrCtx *ctx, uint8_t *header, uint32_t headerLen, uint32_t kind,
                        const uint8_t *salt, uint32_t saltLen, uint32_t enable) {
  if (header == nullptr || salt == nullptr) {
    SDP_LOG_ERR(ctx, "FillSaltBuffer param check failed");
    return KZR_ERR_PARAM;
  }
  if (!ValidKind(kind)) return SDP_ERR_HEADER_KIND;
  const KindRow &k = kKinds[kind];
  uint32_t fixedPart = k.fixedPart;
  if (kind == SDP_KIND_BOD_HMAC) {
    if (headerLen < k.fixedPart) {
      SDP_LOG_ERR(ctx, "FillSaltToHeader param check failed");
      return KZR_ERR_PARAM;
    }
    // The HMAC entry goes behind what the extension already holds, so the field must have been set
    // before, at least to 0. The bound keeps the sum with the fixed part from wrapping.
    uint32_t present = LoadHost32(header + k.extOff);
    if (present > SDP_EXT_MAX) {
      SDP_LOG_ERR(ctx, "FillSaltToHeader param check failed");
      return KZR_ERR_PARAM;
    }
    fixedPart += present;
  }
  uint32_t e = 0;
  uint64_t ret = SdpCfgGetTlvLen(ctx, kind, &e, enable);
  // The room for the whole entry is checked before the first byte of the header is changed.
  if (ret != KZR_OK || headerLen < fixedPart || headerLen - fixedPart < e ||
      saltLen < k.saltSize) {
    SDP_LOG_ERR(ctx, "FillSaltToHeader param check failed");
    return KZR_ERR_PARAM;
  }
  memcpy(header + k.saltOff, salt, k.saltSize);
  if (e == 0) {
    // For the HMAC salt the field stays as it is, because it may already count the cipher's entry;
    // a 0 here would cut that entry off.
    if (kind != SDP_KIND_BOD_HMAC) StoreHost32(header + k.extOff, 0);
    return KZR_OK;
  }
  uint32_t rest = saltLen - k.saltSize;
  if (rest == 0) {
    SDP_LOG_ERR(ctx, "FillDataToTlv check rest len failed");
    return KZR_ERR_PARAM;
  }
  uint32_t written = 0;
  ret = FillSdpTlv(ctx, k.tag, header + fixedPart, e, salt + k.saltSize, rest, &written);
  if (ret != KZR_OK) {
    SDP_LOG_ERR(ctx, "FillDataToTlv call FillSdpTlv failed %lu", static_cast<unsigned long>(ret));
    return ret;
  }
  // The entry must be as long as the length queries announced. If 29 bytes are expected and the
  // salt has only 16, the rest of 8 makes an entry of 13, which is refused.
  if (written != e) {
    SDP_LOG_ERR(ctx, "FillSaltToHeader extLen not equal fillLen");
    return SDP_ERR_TLV_FILL;
  }
  uint32_t field = kind == SDP_KIND_BOD_HMAC ? LoadHost32(header + k.extOff) + written : written;
  StoreHost32(header + k.extOff, field);
  return KZR_OK;
}

// Walks the entries of an extension and copies out the values whose tags the spec asks for. With a
// null spec it only checks that the entries are well formed. Unwanted tags are stepped over, but
// their lengths have to be valid too.
uint64_t ParseSdpTlv(KzrCtx *ctx, const uint8_t *area, uint32_t areaLen, SdpTlvParseSpec *spec) {
  if (area == nullptr || areaLen < 6 || areaLen > SDP_EXT_MAX) {
    SDP_LOG_ERR(ctx, "ParseTlvInternal param check failed %u", areaLen);
    return KZR_ERR_PARAM;
  }
  SdpCursor c = SdpCur(area, areaLen);
  uint32_t filled = 0;
  // Six bytes are the smallest entry taken: tag, four length bytes and one more. One to five bytes
  // left at the end therefore leave the loop and are refused after it.
  while (SdpCurLeft(&c) >= 6) {
    uint8_t tag = 0;
    uint32_t vlen = 0;
    (void)SdpCurU8(&c, &tag);
    (void)SdpCurU32(&c, &vlen);
    if (vlen > SDP_MAC_MAX) {
      SDP_LOG_ERR(ctx, "[SDP] tlv header valueLen corrupt");
      SDP_LOG_ERR(ctx, "ParseTlvLen tlv len corrupt");
      return KZR_ERR_TLV_LEN;
    }
    const uint8_t *value = SdpCurTake(&c, vlen);
    if (value == nullptr) {
      SDP_LOG_ERR(ctx, "ParseTlvLen tlv len corrupt");
      return KZR_ERR_TLV_LEN;
    }
    bool wanted = false;
    // With a null spec nothing is ever wanted, so the code below that uses spec is not reached.
    for (uint32_t i = 0; spec != nullptr && i < spec->count; i++) wanted |= spec->tags[i] == tag;
    if (!wanted) {
      KZR_LOG(ctx, VBRN_LOG_INFO, "[SDP] TlvTagCheck not match tag array");
      continue;
    }
    // When one tag is wanted, a second entry with it ends here and cannot replace the first. Slots
    // are filled in the order in which the entries stand in the area.
    if (filled == spec->count) {
      SDP_LOG_ERR(ctx, "ParseSdpTlv duplicate tags are found");
      return SDP_ERR_TLV;
    }
    // outLen is the capacity of the slot on entry and becomes the length of the value.
    if (spec->outLen[filled] < vlen) {
      SDP_LOG_ERR(ctx, "ParseSdpTlv output or tlv buff not enough");
      return KZR_ERR_BUFF_SMALL;
    }
    if (vlen != 0) memcpy(spec->out[filled], value, vlen);
    spec->outLen[filled] = vlen;
    spec->found[filled] = 1;
    filled++;
  }
  if (SdpCurLeft(&c) != 0) {
    SDP_LOG_ERR(ctx, "CheckParseTlvResult tlvLen not equal all valueLen");
    return SDP_ERR_TLV;
  }
  // A missing tag is only a warning and the result is still KZR_OK. Callers must look at found,
  // which is set here but never cleared, so they have to zero it beforehand.
  if (spec != nullptr && filled < spec->count) {
    KZR_LOG(ctx, VBRN_LOG_WARN, "CheckParseTlvResult not find need tlv");
  }
  return KZR_OK;
}

// Puts a salt together again from the two pieces that FillSaltBuffer made. *saltLen is the
// capacity on entry and the full length on success.
uint64_t ParseSaltHeader(KzrCtx *ctx, const uint8_t *header, uint32_t len, uint32_t kind,
                         uint8_t *salt, uint32_t *saltLen) {
  if (header == nullptr || salt == nullptr || saltLen == nullptr) {
    SDP_LOG_ERR(ctx, "[SDP] ParseSaltHeader param check failed");
    return KZR_ERR_PARAM;
  }
  // The HMAC salt of a two-salt header cannot be read through here, although FillSaltBuffer writes
  // it.
  if (!ValidKind(kind) || kind == SDP_KIND_BOD_HMAC) return SDP_ERR_HEADER_KIND;
  const KindRow &k = kKinds[kind];
  if (len < k.fixedPart) {
    SDP_LOG_ERR(ctx, "[SDP] ParseHmacExHeader header length not enough");
    return KZR_ERR_PARAM;
  }
  uint32_t ext = 0;
  // This kind is read while its length field is still in network order; for the other kinds the
  // header must already be in host order.
  if (kind == SDP_KIND_BOD_CIPHER) {
    (void)SdpPeekU32(header, len, k.extOff, &ext);
  } else {
    ext = LoadHost32(header + k.extOff);
  }
  if (*saltLen < k.saltSize) {
    SDP_LOG_ERR(ctx, "copy memory fail.");
    return KZR_ERR_MEMCPY;
  }
  uint8_t joined[SDP_SALT_MAX + SDP_MAC_MAX];
  memcpy(joined, header + k.saltOff, k.saltSize);
  uint32_t total = k.saltSize;
  if (ext != 0) {
    // When an extension is declared, the header must end exactly where it ends, so neither missing
    // nor additional bytes pass.
    if (ext > SDP_EXT_MAX || len != k.fixedPart + ext) {
      SDP_LOG_ERR(ctx, "[SDP] ConcatSaltFromExt tlv length len not enough");
      return SDP_ERR_CORRUPT;
    }
    // The parser writes directly behind the first piece, which joins the two without another copy.
    // The slot is limited both by the caller's room and by the space in joined.
    uint8_t *slot = joined + k.saltSize;
    uint32_t slotLen = *saltLen - k.saltSize;
    if (slotLen > SDP_MAC_MAX) slotLen = SDP_MAC_MAX;
    uint8_t found = 0;
    SdpTlvParseSpec spec = {&k.tag, &slot, &slotLen, &found, 1};
    uint64_t ret = ParseSdpTlv(ctx, header + k.fixedPart, ext, &spec);
    if (ret != KZR_OK) {
      OPENSSL_cleanse(joined, sizeof(joined));
      return ret;
    }
    // If the extension holds no entry with this tag, the salt is just the piece from the fixed
    // part.
    if (found == 1) total += slotLen;
  }
  // Only three lengths are accepted: 8 + 24 = 32 passes, while an entry of 20 bytes would make 28
  // and is refused.
  if (total != 8 && total != 16 && total != 32) {
    SDP_LOG_ERR(ctx, "[SDP] CheckParsedSalt failed %u", total);
    OPENSSL_cleanse(joined, sizeof(joined));
    return SDP_ERR_TLV;
  }
  // The caller's buffer is written only here, after all checks. It is large enough because the
  // slot was cut to what *saltLen left behind the first piece.
  memcpy(salt, joined, total);
  *saltLen = total;
  OPENSSL_cleanse(joined, sizeof(joined));
  return KZR_OK;
}
