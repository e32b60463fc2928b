// Key specs, algorithm ids, length queries, lookup helpers and the LV key
// buffers of the asymmetric adapter.
#include <string.h>

#include "cac_adapter.h"
#include "cac_asym.h"
#include "kzr_codes.h"
#include "kzr_ctx.h"

namespace {

// Sizes in bytes and the default signing algorithm of one key spec. The maxima follow from the LV
// layout, where each number carries a 4-byte length: a P-256 public key is (4 + 32) * 2 = 72, and
// an SM2 private key is its 72-byte public key plus 4 + 32 = 108. An RSA-2048 private key is two
// 256-byte numbers, so (4 + 256) * 2 = 520.
struct KeySpecInfo {
  uint32_t priMax, pubMax, signMax, cipherLen, defaultSignAlg;
};

// Indexed by key spec. cipherLen 0: the key does not encrypt with a fixed
// length (EC, Ed25519); SM2 is plain length + 128.
constexpr KeySpecInfo kKeySpecs[CAC_KEYSPEC_NUM] = {
    {520, 276, 256, 256, CAC_ALG_RSA_PSS_SHA256},  {776, 404, 384, 384, CAC_ALG_RSA_PSS_SHA384},
    {1032, 532, 512, 512, CAC_ALG_RSA_PSS_SHA512}, {32, 72, 72, 0, CAC_ALG_ECDSA_SHA256},
    {48, 104, 104, 0, CAC_ALG_ECDSA_SHA384},       {66, 140, 141, 0, CAC_ALG_ECDSA_SHA512},
    {32, 32, 64, 0, CAC_ALG_ED25519},              {108, 72, 72, 0, CAC_ALG_SM2_SM3},
};

// Curve of key specs 3..7 (the Ed25519 entry is never read).
constexpr int kCurveOfSpec[] = {CAC_NID_P256, CAC_NID_P384, CAC_NID_P521, 0, CAC_NID_SM2};

// Rows are found by algId, not by position, so their order is free. Signing reads the padding and
// the digest; encryption and decryption read the padding, oaepDigest and mgf1Digest.
constexpr CacRsaAlgInfo kRsaAlgs[] = {
    {CAC_ALG_RSA_OAEP_SHA256, 1028, CAC_RSA_PAD_OAEP, 1028, 1028},
    {CAC_ALG_RSA_OAEP_SHA384, 1029, CAC_RSA_PAD_OAEP, 1029, 1029},
    {CAC_ALG_RSA_OAEP_SHA512, 1030, CAC_RSA_PAD_OAEP, 1030, 1030},
    {CAC_ALG_RSA_PSS_SHA256, 1028, CAC_RSA_PAD_PSS, 1028, 1028},
    {CAC_ALG_RSA_PSS_SHA384, 1029, CAC_RSA_PAD_PSS, 1029, 1029},
    {CAC_ALG_RSA_PSS_SHA512, 1030, CAC_RSA_PAD_PSS, 1030, 1030},
    {CAC_ALG_RSA_PKCS1_SHA256, 1028, CAC_RSA_PAD_PKCS1, 1028, 1028},
    {CAC_ALG_RSA_PKCS1_SHA384, 1029, CAC_RSA_PAD_PKCS1, 1029, 1029},
    {CAC_ALG_RSA_PKCS1_SHA512, 1030, CAC_RSA_PAD_PKCS1, 1030, 1030},
};

// Gives the log calls their library context; a null ctx yields null instead of being dereferenced.
const CacLibCtx *Lib(KzrCtx *ctx) { return ctx != nullptr ? ctx->cacLibCtx : nullptr; }

// The casts come before the shifts because a uint8_t promotes to int, where a top byte of 0x80 or
// more shifted by 24 would not fit. The caller must have checked that four bytes are readable.
uint32_t ReadBe32(const uint8_t *p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

void WriteBe32(uint8_t *p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

// Appends LV(item) at *off of out (capacity cap); 52 when it does not fit.
uint64_t PutLv(KzrCtx *ctx, uint8_t *out, uint32_t cap, uint32_t *off, const CacConstBuf *item) {
  // Needs *off <= cap, which holds because *off only grows by amounts checked here. Testing left <
  // 4 first keeps left - 4 from wrapping. With cap 72, *off 36 and a 32-byte item, left is 36, the
  // item just fits and *off becomes 72.
  uint32_t left = cap - *off;
  if (left < 4u || left - 4u < item->len) {
    CAC_LOG_ERR(Lib(ctx), "Out buffer %u is not enough for %u.", left, item->len);
    return KZR_ERR_MEMCPY;
  }
  WriteBe32(out + *off, item->len);
  // An empty item may have a null data pointer, so memcpy is skipped; its zero length is still
  // written.
  if (item->len != 0) memcpy(out + *off + 4, item->data, item->len);
  *off += 4u + item->len;
  return KZR_OK;
}

// As PutLv but without the length prefix, for content that is already in LV form or is the whole
// buffer.
uint64_t PutRaw(KzrCtx *ctx, uint8_t *out, uint32_t cap, uint32_t *off, const CacConstBuf *item) {
  uint32_t left = cap - *off;
  if (left < item->len) {
    CAC_LOG_ERR(Lib(ctx), "Out buffer %u is not enough for %u.", left, item->len);
    return KZR_ERR_MEMCPY;
  }
  if (item->len != 0) memcpy(out + *off, item->data, item->len);
  *off += item->len;
  return KZR_OK;
}

}  // namespace

extern "C" {

uint64_t CacGetAsymKeyPriLen(uint32_t keySpec, uint32_t *len) {
  if (keySpec >= CAC_KEYSPEC_NUM || len == nullptr) return KZR_ERR_ASYM_KEY_SPEC;
  *len = kKeySpecs[keySpec].priMax;
  return KZR_OK;
}

uint64_t CacGetAsymKeyPubLen(uint32_t keySpec, uint32_t *len) {
  if (keySpec >= CAC_KEYSPEC_NUM || len == nullptr) return KZR_ERR_ASYM_KEY_SPEC;
  *len = kKeySpecs[keySpec].pubMax;
  return KZR_OK;
}

uint64_t CacGetAsymSignLen(uint32_t keySpec, uint32_t *len) {
  if (keySpec >= CAC_KEYSPEC_NUM || len == nullptr) return KZR_ERR_ASYM_KEY_SPEC;
  *len = kKeySpecs[keySpec].signMax;
  return KZR_OK;
}

// An RSA cipher text is as long as the modulus whatever plainLen is, and plainLen is not checked
// against the padding limit here; CacGetMaxAsymPlainLen gives that limit. For SM2, 100 plain bytes
// give 228.
uint64_t CacAsymGetCipherLen(uint32_t keySpec, uint32_t plainLen, uint32_t *len) {
  if (len == nullptr) return KZR_ERR_ASYM_KEY_SPEC;
  if (CacIsRsaKeySpec(keySpec)) {
    *len = kKeySpecs[keySpec].cipherLen;
    return KZR_OK;
  }
  // Only plain texts an SM2 encryption accepts have a cipher length; this
  // also keeps plainLen + 128 from wrapping.
  if (keySpec == CAC_KEYSPEC_SM2 && plainLen <= UINT32_MAX - CAC_SM2_CIPHER_EXTRA) {
    *len = plainLen + CAC_SM2_CIPHER_EXTRA;
    return KZR_OK;
  }
  return KZR_ERR_ASYM_KEY_SPEC;
}

// Returns 0 for an algorithm that does not encrypt or a key spec that is not RSA. The SM2 limit is
// returned without looking at keySpec.
uint32_t CacGetMaxAsymPlainLen(KzrCtx *ctx, uint32_t algId, uint16_t keySpec) {
  uint32_t digestBytes = 0;
  switch (algId) {
    case CAC_ALG_RSA_OAEP_SHA256: digestBytes = 32; break;
    case CAC_ALG_RSA_OAEP_SHA384: digestBytes = 48; break;
    case CAC_ALG_RSA_OAEP_SHA512: digestBytes = 64; break;
    case CAC_ALG_SM2_ENC: return CAC_SM2_MAX_PLAIN;
    default: return 0;
  }
  uint32_t bits = GetRsaBits(keySpec);
  if (bits == 0) {
    CAC_LOG_ERR(Lib(ctx), "Get rsa max plain len failed, algId %u keySpec %u", algId,
                unsigned(keySpec));
    return 0;
  }
  // OAEP spends two digests and two bytes of the modulus: RSA-2048 with SHA-256 leaves 256 - 64 -
  // 2 = 190 bytes, with SHA-512 only 126.
  return bits / 8u - 2u * digestBytes - 2u;
}

// Demands room for the longest signature of the key spec, even though a DER signature is often
// shorter: a 71-byte buffer is refused for P-256. EcSign relies on this check for its output
// bounds.
uint64_t CheckAsymSignLen(KzrCtx *ctx, uint32_t keySpec, const VbrnBuff *sign) {
  uint32_t need = 0;
  if (CacGetAsymSignLen(keySpec, &need) != KZR_OK) return KZR_ERR_ASYM_KEY_SPEC;
  if (sign == nullptr || sign->len < need) {
    CAC_LOG_ERR(Lib(ctx), "Sign buffer %u is not long enough for %u.",
                sign != nullptr ? sign->len : 0u, need);
    return KZR_ERR_BUFF_SMALL;
  }
  return KZR_OK;
}

uint32_t CacGetDefaultSignAlg(uint32_t keySpec) {
  return keySpec < CAC_KEYSPEC_NUM ? kKeySpecs[keySpec].defaultSignAlg : 0u;
}

uint32_t GetRsaBits(uint32_t keySpec) {
  switch (keySpec) {
    case CAC_KEYSPEC_RSA2048: return 2048;
    case CAC_KEYSPEC_RSA3072: return 3072;
    case CAC_KEYSPEC_RSA4096: return 4096;
    default: return 0;
  }
}

uint32_t GetCurveKeySize(int nid) {
  switch (nid) {
    case CAC_NID_P256:
    case CAC_NID_SM2: return 32;
    case CAC_NID_P384: return 48;
    // 521 bits round up to 66 bytes.
    case CAC_NID_P521: return 66;
    default: return 0;
  }
}

const char *GetEccKeyCurName(int nid) {
  switch (nid) {
    case CAC_NID_P256: return "prime256v1";
    case CAC_NID_P384: return "secp384r1";
    case CAC_NID_P521: return "secp521r1";
    case CAC_NID_SM2: return "SM2";
    default: return "";
  }
}

int CacGetCurveNid(uint32_t keySpec) {
  // The range test must come first, as it keeps the subtraction from wrapping and the index inside
  // the five entries; other specs give 0.
  return CacIsEcKeySpec(keySpec) ? kCurveOfSpec[keySpec - CAC_KEYSPEC_P256] : 0;
}

int CacIsRsaKeySpec(uint32_t keySpec) { return keySpec <= CAC_KEYSPEC_RSA4096; }

int CacIsEcKeySpec(uint32_t keySpec) {
  return (keySpec >= CAC_KEYSPEC_P256 && keySpec <= CAC_KEYSPEC_P521) || keySpec == CAC_KEYSPEC_SM2;
}

const CacRsaAlgInfo *CacGetRsaAlgInfo(uint32_t algId) {
  for (const CacRsaAlgInfo &r : kRsaAlgs) {
    if (r.algId == algId) return &r;
  }
  return nullptr;
}

// Splits count consecutive LV items without copying: parts point into buf and live only as long as
// it does. Bytes after the last item are ignored, and on failure the parts before the bad item are
// already filled in. For 00 00 00 02 AA BB 00 00 00 01 CC and count 2, the parts are AA BB and CC,
// with off going 0, 6, 11.
uint64_t CacUtilExtractConstBuf(KzrCtx *ctx, const CacConstBuf *buf, CacConstBuf *parts,
                                uint32_t count) {
  if (count == 0) return KZR_OK;
  if (buf == nullptr || parts == nullptr || (buf->data == nullptr && buf->len != 0)) {
    CAC_LOG_ERR(Lib(ctx), "Extract buffer parameter is null.");
    return KZR_ERR_PARAM;
  }
  uint32_t off = 0;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t left = buf->len - off;
    if (left < 4u) {
      CAC_LOG_ERR(Lib(ctx), "Left buffer len %u is not enough for a u32 length.", left);
      return KZR_ERR_PARAM;
    }
    uint32_t itemLen = ReadBe32(buf->data + off);
    left -= 4u;
    if (left < itemLen) {
      CAC_LOG_ERR(Lib(ctx), "Left buffer len %u is not enough for a %u length.", left, itemLen);
      return KZR_ERR_PARAM;
    }
    parts[i].data = buf->data + off + 4u;
    parts[i].len = itemLen;
    // Cannot pass buf->len, since both the prefix and the item were checked against what was left.
    off += 4u + itemLen;
  }
  return KZR_OK;
}

// Writes LV(x) LV(y) as given, without padding the coordinates. out->len is the capacity on entry
// and the bytes written on success; on failure it keeps the capacity.
uint64_t CacUtilFillEcPub(KzrCtx *ctx, const CacConstBuf *x, const CacConstBuf *y, VbrnBuff *out) {
  if (x == nullptr || y == nullptr || out == nullptr || out->data == nullptr) return KZR_ERR_PARAM;
  // Summed in 64 bits so that large lengths cannot wrap to a small need.
  uint64_t need = uint64_t(x->len) + y->len + 8u;
  if (out->len < need) {
    CAC_LOG_ERR(Lib(ctx), "Pub buffer %u is not enough for %u.", out->len, uint32_t(need));
    return KZR_ERR_BUFF_SMALL;
  }
  uint32_t off = 0;
  uint64_t r = PutLv(ctx, out->data, out->len, &off, x);
  if (r == KZR_OK) r = PutLv(ctx, out->data, out->len, &off, y);
  if (r == KZR_OK) out->len = off;
  return r;
}

// An SM2 private buffer is the public buffer followed by LV(d), that is LV(x) LV(y) LV(d); for
// other curves it is the bare scalar, and pub is ignored and may be null.
uint64_t CacUtilFillEcPri(KzrCtx *ctx, int isSm2, const CacConstBuf *d, const CacConstBuf *pub,
                          VbrnBuff *out) {
  if (d == nullptr || out == nullptr || out->data == nullptr || (isSm2 && pub == nullptr)) {
    return KZR_ERR_PARAM;
  }
  uint64_t need = isSm2 ? uint64_t(pub->len) + d->len + 4u : d->len;
  if (out->len < need) {
    CAC_LOG_ERR(Lib(ctx), "Pri buffer %u is not enough for %u.", out->len, uint32_t(need));
    return KZR_ERR_BUFF_SMALL;
  }
  uint32_t off = 0;
  uint64_t r = isSm2 ? PutRaw(ctx, out->data, out->len, &off, pub) : uint64_t(KZR_OK);
  if (r == KZR_OK) {
    r = isSm2 ? PutLv(ctx, out->data, out->len, &off, d) : PutRaw(ctx, out->data, out->len, &off, d);
  }
  if (r == KZR_OK) out->len = off;
  return r;
}

}  // extern "C"
