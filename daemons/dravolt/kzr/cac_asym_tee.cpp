// Conversions between the trusted application's signature, SM2 cipher-text
// and RSA public-key layouts and the library's, and the point layouts of the
// key agreement. All of them read bytes from outside: every length is checked
// against what is left before it is used.
#include <string.h>

#include "cac_asym_internal.h"
#include "kzr_codes.h"

namespace {

// Repacks signatures, cipher texts and public points between DER or length-prefixed layouts and
// fixed-width coordinates. The DER side moves a cursor: ReadHeader checks one element header and
// steps to its content, and the two ParseSm2Cipher functions take that content and step past it,
// so they must run in the order of the elements. The point side is plain length arithmetic;
// ConvertBuffToOctString splits a buffer and joins it again through ComposeTeeCipherHeader. Where
// the caller supplies the output memory, its len is the capacity on entry and the size written on
// success.
constexpr uint32_t kSm2Coord = 32;
constexpr uint32_t kSm2C3Max = 64;
constexpr uint32_t kSm2C2Max = 2048;
// Work fields of ConvertBuffToOctString.
constexpr uint32_t kXyField = 100;

// Big-endian whatever the host order: 0x00000103 is written as 00 00 01 03.
void PutBe32(uint8_t *p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

// Copies a coordinate into field (capacity cap) left-padded to keySize.
uint64_t ConcatPoint(KzrCtx *ctx, const CacConstBuf *in, uint8_t *field, uint32_t cap,
                     uint32_t keySize, uint32_t *len) {
  // A longer coordinate is refused, not cut, which also keeps the pad subtraction below from
  // wrapping.
  if (in->len > keySize) {
    CAC_LOG_ERR(CacLib(ctx), "ConcatPoint error keySize:%u, len:%u", keySize, in->len);
    return KZR_ERR_DH_KEYGEN;
  }
  if (keySize > cap) {
    CAC_LOG_ERR(CacLib(ctx), "ConcatPoint len error:%u", keySize);
    return KZR_ERR_MEMMOVE;
  }
  // A 31-byte coordinate with keySize 32 gets one zero byte in front, so its big-endian value is
  // unchanged; an empty one becomes all zeros.
  uint32_t pad = keySize - in->len;
  memset(field, 0, pad);
  if (in->len != 0) memcpy(field + pad, in->data, in->len);
  *len = keySize;
  return KZR_OK;
}

// One element header: ASN1_get_object's result must be `want`, the tag
// `tag`, and the content must fit what is left and `max`.
bool ReadHeader(KzrCtx *ctx, const uint8_t **pos, uint32_t left, int want, int tag, uint32_t max,
                long *len) {
  int gotTag = 0;
  int cls = 0;
  // A local copy is advanced, so the caller's cursor stays put unless the whole header is
  // accepted.
  const unsigned char *p = *pos;
  int r = CacAsn1GetObject(ctx, &p, len, &gotTag, &cls, long(left));
  // ASN1_get_object reports an error with bit 0x80 and an indefinite length with bit 0x01, so an
  // exact match with want turns both away.
  if (r != want || gotTag != tag || *len < 0 || uint64_t(*len) > max) return false;
  uint32_t hdr = uint32_t(p - *pos);
  if (hdr > left || uint64_t(*len) > left - hdr) return false;
  *pos = p;
  return true;
}

}  // namespace

// field must hold 32 bytes already zeroed: a shorter INTEGER is written right-aligned and the
// bytes before it are not touched. A 30-byte value lands at offset 2, and an empty one leaves the
// field as it was.
uint64_t ParseSm2CipherInteger(KzrCtx *ctx, const uint8_t **pos, uint32_t left, uint8_t *field) {
  long len = 0;
  if (!ReadHeader(ctx, pos, left, 0, V_ASN1_INTEGER, kSm2Coord + 1, &len)) {
    CAC_LOG_ERR(CacLib(ctx), "Parse sm2 cipher pub point failed.");
    return KZR_ERR_SM2_CIPHER_PARSE;
  }
  const uint8_t *c = *pos;
  if (len == long(kSm2Coord) + 1) {
    // DER puts a zero byte before a positive INTEGER whose top bit is set, and 33 bytes are
    // accepted in that form alone: 00 80 passes, 00 7F and 01 80 do not.
    if (c[0] != 0x00 || (c[1] & 0x80) == 0) {
      CAC_LOG_ERR(CacLib(ctx), "Parse sm2 cipher INTEGER failed.");
      return KZR_ERR_SM2_CIPHER_PARSE;
    }
    memcpy(field, c + 1, kSm2Coord);
  } else if (len > 0) {
    memcpy(field + (kSm2Coord - uint32_t(len)), c, size_t(len));
  }
  *pos = c + len;
  return KZR_OK;
}

// part ends up pointing into the DER input, not at a copy, so it is valid only as long as that
// input is.
uint64_t ParseSm2CipherC(KzrCtx *ctx, const uint8_t **pos, uint32_t left, CacConstBuf *part,
                         uint32_t max) {
  long len = 0;
  if (!ReadHeader(ctx, pos, left, 0, V_ASN1_OCTET_STRING, max, &len)) {
    CAC_LOG_ERR(CacLib(ctx), "Parse sm2 cipher c failed.");
    return KZR_ERR_SM2_CIPHER_PARSE;
  }
  part->data = *pos;
  part->len = uint32_t(len);
  *pos += len;
  return KZR_OK;
}

extern "C" {

void CacOpensslFree(KzrCtx *ctx, void *ptr) { CacCryptoFree(ctx, ptr, "", 46); }

// teeSign is r followed by s, each of coordSize bytes, so coordSize 32 needs exactly 64. der->data
// must be null on entry; on success it receives a buffer allocated by the library, which the
// caller then owns.
uint64_t CacConvertTeeSign2Ree(KzrCtx *ctx, const CacConstBuf *teeSign, uint32_t coordSize,
                               VbrnBuff *der) {
  if (teeSign == nullptr || teeSign->data == nullptr || der == nullptr || der->data != nullptr) {
    return KZR_ERR_PARAM;
  }
  // The product is taken in 64 bits so it cannot wrap, and a match with the 32-bit len also keeps
  // coordSize within int for the casts below.
  if (coordSize == 0 || uint64_t(teeSign->len) != 2ull * coordSize) {
    CAC_LOG_ERR(CacLib(ctx), "Tee signature len is not correct, tee len: %u, bytes: %u.",
                teeSign->len, coordSize);
    return KZR_ERR_PARAM;
  }
  ECDSA_SIG *sig = CacECDSASIGNew(ctx);
  if (sig == nullptr) {
    CAC_LOG_ERR(CacLib(ctx), "Create new ECDSA sig failed.");
    return KZR_ERR_CRYPTO;
  }
  BIGNUM *r = CacBNbin2bn(ctx, teeSign->data, int(coordSize), nullptr);
  BIGNUM *s = CacBNbin2bn(ctx, teeSign->data + coordSize, int(coordSize), nullptr);
  uint64_t ret = KZR_OK;
  if (r == nullptr || s == nullptr || CacECDSASIGSet0(ctx, sig, r, s) < 1) {
    CAC_LOG_ERR(CacLib(ctx), "Convert tee signature r or s to BIGNUM failed.");
    // Once set0 succeeds, sig owns both numbers and freeing it frees them. Only on this path must
    // they be released one by one.
    if (r != nullptr) CacBNFree(ctx, r);
    if (s != nullptr) CacBNFree(ctx, s);
    ret = KZR_ERR_CRYPTO;
  } else {
    unsigned char *out = nullptr;
    int len = Caci2dECDSASIG(ctx, static_cast<const ECDSA_SIG *>(sig), &out);
    if (len < 0 || out == nullptr) {
      CAC_LOG_ERR(CacLib(ctx), "Convert signature to ASN1 buffer failed.");
      ret = KZR_ERR_CRYPTO;
    } else {
      der->data = out;
      der->len = uint32_t(len);
    }
  }
  CacECDSASIGFree(ctx, sig);
  return ret;
}

// Turns a SEQUENCE of two INTEGERs and two OCTET STRINGs into 0x04, x, y, c3, c2 with no lengths
// between them. A 32-byte c3 and a 16-byte c2 need 1 + 64 + 32 + 16 = 113 bytes. c3 and c2 still
// point into der while they are copied, so out must not overlap it.
uint64_t CacConvertReeCipher2Tee(KzrCtx *ctx, const CacConstBuf *der, VbrnBuff *out) {
  if (der == nullptr || der->data == nullptr || out == nullptr || out->data == nullptr) {
    return KZR_ERR_PARAM;
  }
  const uint8_t *const start = der->data;
  const uint8_t *pos = start;
  long seqLen = 0;
  int tag = 0;
  int cls = 0;
  const unsigned char *p = pos;
  int r = CacAsn1GetObject(ctx, &p, &seqLen, &tag, &cls, long(der->len));
  if (r != V_ASN1_CONSTRUCTED || tag != V_ASN1_SEQUENCE) {
    CAC_LOG_ERR(CacLib(ctx), "Parse sm2 cipher failed, it's not a ASN1 SEQUENCE.");
    CAC_LOG_ERR(CacLib(ctx), "Parse REE cipher to struct failed.");
    return KZR_ERR_CRYPTO;
  }
  pos = p;
  // Evaluated anew for each element, so each parser is limited to the bytes of der not yet
  // consumed.
  auto left = [&]() { return der->len - uint32_t(pos - start); };
  uint8_t x[kSm2Coord] = {};
  uint8_t y[kSm2Coord] = {};
  CacConstBuf c3 = {};
  CacConstBuf c2 = {};
  uint64_t ret = ParseSm2CipherInteger(ctx, &pos, left(), x);
  if (ret == KZR_OK) ret = ParseSm2CipherInteger(ctx, &pos, left(), y);
  if (ret == KZR_OK) ret = ParseSm2CipherC(ctx, &pos, left(), &c3, kSm2C3Max);
  if (ret == KZR_OK) ret = ParseSm2CipherC(ctx, &pos, left(), &c2, kSm2C2Max);
  if (ret != KZR_OK) {
    CAC_LOG_ERR(CacLib(ctx), "Parse REE cipher to struct failed.");
    return KZR_ERR_CRYPTO;
  }
  // Covers the whole text before anything is written; the c3 and c2 copies after the header have
  // no test of their own and rely on it.
  uint64_t need = 2ull * kSm2Coord + c3.len + c2.len + 1u;
  if (need > out->len) {
    CAC_LOG_ERR(CacLib(ctx), "Output buffer is not long enough %u.", out->len);
    return KZR_ERR_BUFF_SMALL;
  }
  uint32_t off = 0;
  CacConstBuf xp = {x, kSm2Coord};
  CacConstBuf yp = {y, kSm2Coord};
  if (ComposeTeeCipherHeader(ctx, out, &off, &xp, &yp) != KZR_OK) {
    CAC_LOG_ERR(CacLib(ctx), "Compose tee cipher header failed.");
    return KZR_ERR_CRYPTO;
  }
  if (c3.len != 0) memcpy(out->data + off, c3.data, c3.len);
  off += c3.len;
  if (c2.len != 0) memcpy(out->data + off, c2.data, c2.len);
  out->len = off + c2.len;
  return KZR_OK;
}

// Writes a 4-byte length, pub, another 4-byte length and the three bytes of kE. The 11 added bytes
// are 4 + 4 + 3, so a 256-byte pub gives 267.
uint64_t CacUtilRsaPubFillE(KzrCtx *ctx, const CacConstBuf *pub, VbrnBuff *out) {
  if (pub == nullptr || pub->data == nullptr || out == nullptr || out->data == nullptr) {
    return KZR_ERR_PARAM;
  }
  static const uint8_t kE[3] = {0x01, 0x00, 0x01};
  // Since out->len has 32 bits, passing this 64-bit comparison also proves that the 32-bit offsets
  // below do not wrap.
  if (uint64_t(out->len) < uint64_t(pub->len) + 11u) {
    CAC_LOG_ERR(CacLib(ctx), "The public receive buffer is not enough.");
    return KZR_ERR_INPUT_SHORT;
  }
  PutBe32(out->data, pub->len);
  memcpy(out->data + 4, pub->data, pub->len);
  PutBe32(out->data + 4 + pub->len, sizeof(kE));
  memcpy(out->data + 8 + pub->len, kE, sizeof(kE));
  out->len = pub->len + 11u;
  return KZR_OK;
}

// Writes a 4-byte x length, then x and y, both padded to keySize; y needs no length because it is
// the rest of the buffer. Two 32-byte coordinates give 68 bytes. out is not written until both are
// padded and measured.
uint64_t ConvertPointToBuff(KzrCtx *ctx, uint32_t keySize, const CacConstBuf *x,
                            const CacConstBuf *y, uint32_t max, VbrnBuff *out) {
  if (x == nullptr || y == nullptr || out == nullptr || out->data == nullptr ||
      (x->data == nullptr && x->len != 0) || (y->data == nullptr && y->len != 0)) {
    return KZR_ERR_PARAM;
  }
  // Each coordinate is padded in its own field of at most max bytes first.
  uint8_t xb[256];
  uint8_t yb[256];
  uint32_t cap = max < sizeof(xb) ? max : uint32_t(sizeof(xb));
  uint32_t xLen = 0;
  uint32_t yLen = 0;
  uint64_t ret = ConcatPoint(ctx, x, xb, cap, keySize, &xLen);
  if (ret != KZR_OK) {
    CAC_LOG_ERR(CacLib(ctx), "ConcatPoint for x failed");
    return ret;
  }
  if (uint64_t(out->len) <= uint64_t(xLen) + 4u) {
    CAC_LOG_ERR(CacLib(ctx), "pub->len is not enough, pubkeyLen:%u, xlen:%u.", out->len, xLen);
    return KZR_ERR_BUFF_SMALL;
  }
  ret = ConcatPoint(ctx, y, yb, cap, keySize, &yLen);
  if (ret != KZR_OK) {
    CAC_LOG_ERR(CacLib(ctx), "ConcatPoint for y failed");
    return ret;
  }
  if (uint64_t(out->len) < uint64_t(xLen) + yLen + 4u) {
    CAC_LOG_ERR(CacLib(ctx), "memcpy ylen failed.");
    return KZR_ERR_MEMCPY;
  }
  PutBe32(out->data, xLen);
  memcpy(out->data + 4, xb, xLen);
  memcpy(out->data + 4 + xLen, yb, yLen);
  out->len = 4u + xLen + yLen;
  return KZR_OK;
}

// Takes y as whatever follows x: pubLen 68 with a prefix of 32 leaves 68 - 4 - 32 = 32 bytes. On
// failure x and y keep their contents and lengths.
uint64_t GetXYBuffFromPubKey(KzrCtx *ctx, const uint8_t *pub, uint32_t pubLen, VbrnBuff *x,
                             VbrnBuff *y) {
  if (pub == nullptr || x == nullptr || y == nullptr || x->data == nullptr || y->data == nullptr) {
    return KZR_ERR_PARAM;
  }
  if (pubLen < 5u) {
    CAC_LOG_ERR(CacLib(ctx), "GetXYBuffFromPubKey in pub key len is too short = %u.", pubLen);
    return KZR_ERR_INPUT_SHORT;
  }
  uint32_t xLen = CacReadBe32(pub);
  uint64_t ret = KZR_OK;
  // Without this test xLen + 4 could wrap to a small number and pass the next comparison.
  if (xLen > UINT32_MAX - 4u) {
    CAC_LOG_ERR(CacLib(ctx), "CaCheckEccPubKeyLen in x len failed %u", xLen);
    ret = KZR_ERR_RECORD_WRAP;
  } else if (pubLen <= xLen + 4u) {
    // Equality is refused as well, so y has at least one byte.
    CAC_LOG_ERR(CacLib(ctx), "CaCheckEccPubKeyLen in pub key len = %u, x len = %u", pubLen, xLen);
    ret = KZR_ERR_INPUT_SHORT;
  }
  if (ret != KZR_OK) {
    CAC_LOG_ERR(CacLib(ctx), "GetXYBuffFromPubKey x len:%u, totalLen:%u.", xLen, pubLen);
    return ret;
  }
  uint32_t yLen = pubLen - 4u - xLen;
  if (xLen > x->len || yLen > y->len) return KZR_ERR_MEMCPY;
  memcpy(x->data, pub + 4, xLen);
  memcpy(y->data, pub + 4 + xLen, yLen);
  x->len = xLen;
  y->len = yLen;
  return KZR_OK;
}

// Appends at *pos and moves *pos only on success. out->len is read as the capacity and not
// changed, so the caller must set the final length.
uint64_t ComposeTeeCipherHeader(KzrCtx *ctx, VbrnBuff *out, uint32_t *pos, const CacConstBuf *x,
                                const CacConstBuf *y) {
  if (out == nullptr || out->data == nullptr || pos == nullptr || x == nullptr || y == nullptr ||
      *pos >= out->len) {
    return KZR_ERR_PARAM;
  }
  // One byte is set aside for the prefix. *pos is already known to be below out->len, so this
  // cannot wrap.
  uint32_t left = out->len - *pos - 1u;
  if (x->len > left) {
    CAC_LOG_ERR(CacLib(ctx), "Memcpy x failed.");
    return KZR_ERR_MEMCPY;
  }
  if (y->len > left - x->len) {
    CAC_LOG_ERR(CacLib(ctx), "Memcpy y failed.");
    return KZR_ERR_MEMCPY;
  }
  uint8_t *p = out->data + *pos;
  p[0] = 0x04;
  if (x->len != 0) memcpy(p + 1, x->data, x->len);
  if (y->len != 0) memcpy(p + 1 + x->len, y->data, y->len);
  *pos += 1u + x->len + y->len;
  return KZR_OK;
}

// For 32-byte coordinates, 68 bytes in become 65 out: the 4-byte length goes and one prefix byte
// comes. Both coordinates pass through stack fields, so one longer than 100 bytes is refused, and
// out may share memory with pub.
uint64_t ConvertBuffToOctString(KzrCtx *ctx, const uint8_t *pub, uint32_t pubLen, VbrnBuff *out) {
  uint8_t xb[kXyField];
  uint8_t yb[kXyField];
  VbrnBuff x = {xb, kXyField};
  VbrnBuff y = {yb, kXyField};
  uint64_t ret = GetXYBuffFromPubKey(ctx, pub, pubLen, &x, &y);
  if (ret != KZR_OK) {
    CAC_LOG_ERR(CacLib(ctx), "GetXYBuffFromPubKey failed, ret = %lu.", (unsigned long)ret);
    return ret;
  }
  uint32_t pos = 0;
  CacConstBuf xp = {xb, x.len};
  CacConstBuf yp = {yb, y.len};
  ret = ComposeTeeCipherHeader(ctx, out, &pos, &xp, &yp);
  if (ret != KZR_OK) {
    CAC_LOG_ERR(CacLib(ctx), "ComposeTeeCipherHeader failed.");
    return ret;
  }
  out->len = pos;
  return KZR_OK;
}

}  // extern "C"
