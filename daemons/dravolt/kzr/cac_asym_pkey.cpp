// Key objects from the component's key buffers, key-pair generation into
// them, and the standard public-key encodings. Every libcrypto call goes
// through its wrapper (cac_asym_funs.h). Private numbers live in memory that
// is cleared when freed.
#include <string.h>

#include "cac_asym_funs.h"
#include "cac_asym_internal.h"
#include "kzr_codes.h"

namespace {

// 65537 in big-endian form. The component's RSA buffers hold no exponent, so both RSA import paths
// add this value and RsaPubD2i accepts no other.
constexpr uint8_t kRsaE[3] = {0x01, 0x00, 0x01};
// Selects the full key. CreateRsaKey uses it even when d is null; EC imports without a scalar use
// kSelPublic.
constexpr int kSelKeypair = EVP_PKEY_KEYPAIR;   // 135
constexpr int kSelPublic = EVP_PKEY_PUBLIC_KEY; // 134

// The library treats SM2 as a key type of its own, so an SM2 key is imported under that name; the
// other curves share "EC" and differ in their group name only.
const char *EcCtxName(int nid) { return nid == CAC_NID_SM2 ? "SM2" : "EC"; }

// Writes a length prefix, most significant byte first. For example 256 becomes 00 00 01 00.
void WriteBe32(uint8_t *p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

// Releases the three stages of a key import.
struct ImportParts {
  // Needed by the destructor, because the free wrappers take the context too. Create the struct as
  // a local in the importing function; a copy would free the same pointers twice.
  KzrCtx *ctx;
  OSSL_PARAM_BLD *bld = nullptr;
  OSSL_PARAM *params = nullptr;
  EVP_PKEY_CTX *pctx = nullptr;
  // Runs on every return of the importing function and frees just the stages that were reached, so
  // early error returns need no cleanup of their own.
  ~ImportParts() {
    if (params != nullptr) CacOsslParamFree(ctx, params);
    if (bld != nullptr) CacOsslParamBldFree(ctx, bld);
    if (pctx != nullptr) CacEvpPkeyCtxFree(ctx, pctx);
  }
};

// Ed25519 keys travel as their raw bytes in both directions.
uint64_t CopyRawKey(KzrCtx *ctx, const CacConstBuf *in, VbrnBuff *out) {
  // out->len is the capacity on entry and the number of bytes written on success. When the buffer
  // is too small it keeps the capacity and nothing is copied.
  if (in->len > out->len) {
    CAC_LOG_ERR(CacLib(ctx), "Out buffer %u is not enough for %u.", out->len, in->len);
    return KZR_ERR_BUFF_SMALL;
  }
  // CacAsymPubI2d lets a null data pointer through when the length is 0, and memcpy must not be
  // given a null pointer even for zero bytes.
  if (in->len != 0) memcpy(out->data, in->data, in->len);
  out->len = in->len;
  return KZR_OK;
}

// Turns the library's negative result into an error code. It does not know the size of out, so the
// caller has to compare the number's byte length with the room left first.
uint64_t BnOut(KzrCtx *ctx, const BIGNUM *bn, uint8_t *out) {
  return CacBNbn2bin(ctx, bn, out) < 0 ? uint64_t(KZR_ERR_ASYM_BN2BIN) : uint64_t(KZR_OK);
}

}  // namespace

// Writes n alone into pub, and into pri the sequence length of n, n, length of d, d, with 4-byte
// big-endian lengths. With n and d of 256 bytes each, pub gets 256 bytes and pri 4 + 256 + 4 + 256
// = 520. Both len fields are capacities on entry and written sizes on success.
// CreateRsaPkeyFromPriBuff takes the two parts back in the same order.
uint64_t FillRsaRawByBn(KzrCtx *ctx, VbrnBuff *pub, VbrnBuff *pri, const BIGNUM *n,
                        const BIGNUM *d) {
  if (pub == nullptr || pri == nullptr || pub->data == nullptr || pri->data == nullptr ||
      n == nullptr || d == nullptr) {
    return KZR_ERR_PARAM;
  }
  uint32_t nLen = uint32_t(CacBNNumBytes(ctx, n));
  uint32_t dLen = uint32_t(CacBNNumBytes(ctx, d));
  // The 8 is the two length prefixes. The sum is done in 64 bits so that it cannot wrap and let a
  // short buffer pass.
  if (pub->len < nLen || uint64_t(pri->len) < uint64_t(nLen) + dLen + 8u) {
    CAC_LOG_ERR(CacLib(ctx), "The public and private receive buffer is not enough.");
    return KZR_ERR_INPUT_SHORT;
  }
  if (BnOut(ctx, n, pub->data) != KZR_OK) {
    CAC_LOG_ERR(CacLib(ctx), "Memcpy public value failed.");
    return KZR_ERR_MEMCPY;
  }
  pub->len = nLen;
  WriteBe32(pri->data, nLen);
  // Takes the modulus from the public buffer just written instead of converting it again, so the
  // two buffers must not overlap.
  memcpy(pri->data + 4, pub->data, nLen);
  WriteBe32(pri->data + 4 + nLen, dLen);
  if (BnOut(ctx, d, pri->data + 8 + nLen) != KZR_OK) {
    // Part of d may already have been written, so the whole buffer is wiped; pri->len still holds
    // the capacity here.
    OPENSSL_cleanse(pri->data, pri->len);
    CAC_LOG_ERR(CacLib(ctx), "Memcpy private len failed.");
    return KZR_ERR_MEMCPY;
  }
  pri->len = nLen + dLen + 8u;
  return KZR_OK;
}

// Takes ownership of n, e and d and frees them on success and on failure, so callers must not
// touch them afterwards. A null d gives a public key. The chain stops at the first step that
// fails, and ret keeps that step's code.
uint64_t CreateRsaKey(KzrCtx *ctx, BIGNUM *n, BIGNUM *e, BIGNUM *d, EVP_PKEY **key) {
  ImportParts p{ctx};
  uint64_t ret = KZR_OK;
  p.bld = CacOsslParamBldNew(ctx);
  if (p.bld == nullptr) {
    CAC_LOG_ERR(CacLib(ctx), "OSSL_PARAM_BLD_new failed.");
    ret = KZR_ERR_ASYM_BLD_NEW;
  } else if (CacOsslParamBldPushBn(ctx, p.bld, OSSL_PKEY_PARAM_RSA_N, n) < 1 ||
             CacOsslParamBldPushBn(ctx, p.bld, OSSL_PKEY_PARAM_RSA_E, e) < 1 ||
             (d != nullptr && CacOsslParamBldPushBn(ctx, p.bld, OSSL_PKEY_PARAM_RSA_D, d) < 1)) {
    CAC_LOG_ERR(CacLib(ctx), "OSSL_PARAM_BLD_push_BN failed.");
    ret = KZR_ERR_ASYM_PUSH_BN;
  } else if ((p.params = CacOsslParamBldToParam(ctx, p.bld)) == nullptr) {
    CAC_LOG_ERR(CacLib(ctx), "OSSL_PARAM_BLD_to_param failed.");
    ret = KZR_ERR_ASYM_TO_PARAM;
  } else if ((p.pctx = CacEvpPkeyCtxNewFromName(ctx, nullptr, "RSA", nullptr)) == nullptr) {
    CAC_LOG_ERR(CacLib(ctx), "EVP_PKEY_CTX_new_from_name failed.");
    ret = KZR_ERR_ASYM_CTX_NAME;
  } else if (CacEvpPkeyFromDataInit(ctx, p.pctx) < 1) {
    CAC_LOG_ERR(CacLib(ctx), "EVP_PKEY_fromdata_init failed.");
    ret = KZR_ERR_ASYM_FROMDATA_INIT;
  } else if (CacEvpPkeyFromData(ctx, p.pctx, key, kSelKeypair, p.params) < 1) {
    CAC_LOG_ERR(CacLib(ctx), "EVP_PKEY_fromdata failed.");
    ret = KZR_ERR_ASYM_FROMDATA;
  }
  // The builder only refers to the pushed numbers until the parameter list is made, so they may
  // not be freed before this point. d is cleared as well as freed.
  if (n != nullptr) CacBNFree(ctx, n);
  if (e != nullptr) CacBNFree(ctx, e);
  if (d != nullptr) CacBNClearFree(ctx, d);
  return ret;
}

uint64_t CreateRsaPkeyFromPriBuff(KzrCtx *ctx, const CacConstBuf *pri, EVP_PKEY **key) {
  // Part 0 is the modulus and part 1 the private exponent, as FillRsaRawByBn lays them out.
  CacConstBuf parts[2] = {};
  if (CacUtilExtractConstBuf(ctx, pri, parts, 2) != KZR_OK) {
    CAC_LOG_ERR(CacLib(ctx), "Parse rsa private buffer failed.");
    return KZR_ERR_RSA_PUB_PARSE;
  }
  BIGNUM *n = CacBNbin2bn(ctx, parts[0].data, int(parts[0].len), nullptr);
  BIGNUM *e = CacBNbin2bn(ctx, kRsaE, int(sizeof(kRsaE)), nullptr);
  BIGNUM *d = CacPrivBin2Bn(ctx, parts[1].data, parts[1].len);
  // All three conversions are tried before the check, so any mix of them may have succeeded.
  // CreateRsaKey has not taken ownership yet, hence the frees here.
  if (n == nullptr || e == nullptr || d == nullptr) {
    CAC_LOG_ERR(CacLib(ctx), "Rsa parts convert bignum failed.");
    if (n != nullptr) CacBNFree(ctx, n);
    if (e != nullptr) CacBNFree(ctx, e);
    if (d != nullptr) CacBNClearFree(ctx, d);
    return KZR_ERR_ASYM_BIN2BN;
  }
  // From here the numbers belong to CreateRsaKey, whatever it returns.
  return CreateRsaKey(ctx, n, e, d, key);
}

// The public buffer is the bare modulus without a length prefix, so there is nothing to parse and
// n is converted directly.
uint64_t CreateRsaPkeyFromPubBuff(KzrCtx *ctx, const uint8_t *n, uint32_t nLen, EVP_PKEY **key) {
  BIGNUM *bn = CacBNbin2bn(ctx, n, int(nLen), nullptr);
  BIGNUM *e = CacBNbin2bn(ctx, kRsaE, int(sizeof(kRsaE)), nullptr);
  if (bn == nullptr || e == nullptr) {
    CAC_LOG_ERR(CacLib(ctx), "Rsa parts convert bignum failed.");
    if (bn != nullptr) CacBNFree(ctx, bn);
    if (e != nullptr) CacBNFree(ctx, e);
    return KZR_ERR_ASYM_BIN2BN;
  }
  // A null d leaves the private exponent out of the parameter list.
  return CreateRsaKey(ctx, bn, e, nullptr, key);
}

// The library's EC import reads the public point only as the "pub" octet
// string ("qx"/"qy" are export-only names), so a key given its coordinates
// gets the point too: 04 x y, each padded to the curve's size.
static uint64_t PushEcPoint(KzrCtx *ctx, OSSL_PARAM_BLD *bld, int nid, const BIGNUM *x,
                            const BIGNUM *y, uint8_t *point, uint32_t *pointLen) {
  // The caller's array must hold 2 * size + 1 bytes: 65 for a 32-byte curve, 133 for the 66-byte
  // coordinates of P-521. A size of 0 is refused before any coordinate is written. The padded
  // conversion fails when a coordinate is longer than the curve's size.
  int size = int(GetCurveKeySize(nid));
  point[0] = 0x04;
  if (size == 0 || CacBNBn2binpad(ctx, x, point + 1, size) < 0 ||
      CacBNBn2binpad(ctx, y, point + 1 + size, size) < 0) {
    CAC_LOG_ERR(CacLib(ctx), "OSSL_PARAM_BLD_push_BN pub key x or y is null.");
    return KZR_ERR_ASYM_COORD_LEN;
  }
  *pointLen = uint32_t(2 * size + 1);
  // The push stores a reference to point and not the bytes, which is why the array comes from the
  // caller and does not live in this function.
  if (CacOsslParamBldPushOctetString(ctx, bld, OSSL_PKEY_PARAM_PUB_KEY,
                                     static_cast<const void *>(point), size_t(*pointLen)) < 1) {
    CAC_LOG_ERR(CacLib(ctx), "OSSL_PARAM_BLD_push_octet_string pub key is null.");
    return KZR_ERR_ASYM_PUSH_PUB;
  }
  return KZR_OK;
}

// Builds an EC or SM2 key from its numbers, which stay the caller's to free. x and y may both be
// null, in which case only the group and the scalar are imported; if just one is null, the other
// is ignored too. d is pushed in either case. On success the caller owns *key.
uint64_t CreateEVPkeyFromParts(KzrCtx *ctx, int nid, const BIGNUM *x, const BIGNUM *y,
                               const BIGNUM *d, EVP_PKEY **key) {
  ImportParts p{ctx};
  // The builder refers to the point until the parameter list is made.
  uint8_t point[2 * 66 + 1];
  uint32_t pointLen = 0;
  // Context and init come before the parameters are built; p frees the context on the early
  // returns.
  p.pctx = CacEvpPkeyCtxNewFromName(ctx, nullptr, EcCtxName(nid), nullptr);
  if (p.pctx == nullptr) {
    CAC_LOG_ERR(CacLib(ctx), "EVP_PKEY_CTX_new_from_name ctx is null.");
    return KZR_ERR_ASYM_CTX_NAME;
  }
  if (CacEvpPkeyFromDataInit(ctx, p.pctx) < 1) {
    CAC_LOG_ERR(CacLib(ctx), "EVP_PKEY_fromdata_init init failed.");
    return KZR_ERR_ASYM_FROMDATA_INIT;
  }
  uint64_t ret = KZR_OK;
  // Each branch below is one step that sets ret when it fails. The PushEcPoint branch assigns ret
  // inside its condition, so its empty body is intended: the chain ends there and the check after
  // it reports the error. The zero length given with the group name makes the library measure the
  // string itself.
  p.bld = CacOsslParamBldNew(ctx);
  if (p.bld == nullptr) {
    CAC_LOG_ERR(CacLib(ctx), "OSSL_PARAM_BLD_new bld is null.");
    ret = KZR_ERR_ASYM_BLD_NEW;
  } else if (CacOsslParamBldPushUtf8String(ctx, p.bld, OSSL_PKEY_PARAM_GROUP_NAME,
                                           GetEccKeyCurName(nid), size_t(0)) < 1) {
    CAC_LOG_ERR(CacLib(ctx), "OSSL_PARAM_BLD_push_utf8_string group name failed.");
    ret = KZR_ERR_ASYM_PUSH_GROUP;
  } else if (x != nullptr && y != nullptr &&
             (CacOsslParamBldPushBn(ctx, p.bld, OSSL_PKEY_PARAM_EC_PUB_X, x) < 1 ||
              CacOsslParamBldPushBn(ctx, p.bld, OSSL_PKEY_PARAM_EC_PUB_Y, y) < 1)) {
    CAC_LOG_ERR(CacLib(ctx), "OSSL_PARAM_BLD_push_BN pub key x or y is null.");
    ret = KZR_ERR_ASYM_PUSH_BN;
  } else if (x != nullptr && y != nullptr &&
             (ret = PushEcPoint(ctx, p.bld, nid, x, y, point, &pointLen)) != KZR_OK) {
  } else if (CacOsslParamBldPushBn(ctx, p.bld, OSSL_PKEY_PARAM_PRIV_KEY, d) < 1) {
    CAC_LOG_ERR(CacLib(ctx), "OSSL_PARAM_BLD_push_BN pri key is null.");
    ret = KZR_ERR_ASYM_PUSH_BN;
  } else if ((p.params = CacOsslParamBldToParam(ctx, p.bld)) == nullptr) {
    CAC_LOG_ERR(CacLib(ctx), "OSSL_PARAM_BLD_to_param failed.");
    ret = KZR_ERR_ASYM_TO_PARAM;
  }
  if (ret != KZR_OK) {
    CAC_LOG_ERR(CacLib(ctx), "BuildParamForEvpKey failed, ret = %lu.", (unsigned long)ret);
    return ret;
  }
  // The parameter list is complete by now and holds its own copies, so the import no longer reads
  // x, y, d or point.
  if (CacEvpPkeyFromData(ctx, p.pctx, key, kSelKeypair, p.params) < 1) {
    CAC_LOG_ERR(CacLib(ctx), "EVP_PKEY_fromdata pri key is failed.");
    return KZR_ERR_ASYM_FROMDATA;
  }
  return KZR_OK;
}

uint64_t CreateSm2PkeyFromPriBuff(KzrCtx *ctx, const CacConstBuf *pri, EVP_PKEY **key) {
  // The order is x, y, scalar. The SM2 private buffer brings its public point along, so no
  // separate public buffer is needed to import it.
  CacConstBuf parts[3] = {};
  if (CacUtilExtractConstBuf(ctx, pri, parts, 3) != KZR_OK) {
    CAC_LOG_ERR(CacLib(ctx), "Let x, y and pri fill in priBuffMem[] failed.");
    return KZR_ERR_RSA_PUB_PARSE;
  }
  BIGNUM *x = CacBNbin2bn(ctx, parts[0].data, int(parts[0].len), nullptr);
  BIGNUM *y = CacBNbin2bn(ctx, parts[1].data, int(parts[1].len), nullptr);
  BIGNUM *d = CacPrivBin2Bn(ctx, parts[2].data, parts[2].len);
  uint64_t ret = KZR_OK;
  // Failed conversions and a failed import both fall through to the frees below, since
  // CreateEVPkeyFromParts does not take the numbers over.
  if (x == nullptr || y == nullptr || d == nullptr) {
    CAC_LOG_ERR(CacLib(ctx), "Ecc x, y and pri convert bignum failed.");
    ret = KZR_ERR_ASYM_BIN2BN;
  } else if ((ret = CreateEVPkeyFromParts(ctx, CAC_NID_SM2, x, y, d, key)) != KZR_OK) {
    CAC_LOG_ERR(CacLib(ctx), "Set Ecc Pkey From EcKey failed.");
  }
  if (x != nullptr) CacBNFree(ctx, x);
  if (y != nullptr) CacBNFree(ctx, y);
  if (d != nullptr) CacBNClearFree(ctx, d);
  return ret;
}

// Allocates and fills 04 x y with each coordinate right-aligned in size bytes. With size 32, a
// 31-byte x and a 32-byte y, the result is 65 bytes: 04 at 0, a zero at 1, x at 2 to 32 and y at
// 33 to 64. On success the caller must release point->data with KZR_MEM_FREE; on failure point is
// left as it was.
uint64_t ComposeCipherHeaderWithPad(KzrCtx *ctx, uint32_t size, VbrnBuff *point,
                                    const CacConstBuf *x, const CacConstBuf *y) {
  // Without this check size - len would wrap below zero and the copies would land outside the
  // allocation.
  if (x->len > size || y->len > size) {
    CAC_LOG_ERR(CacLib(ctx), "compose pub key failed keysize:%u, xlen:%u, ylen:%u", size, x->len,
                y->len);
    return KZR_ERR_ASYM_COORD_LEN;
  }
  uint32_t len = 2u * size + 1u;
  uint8_t *p = static_cast<uint8_t *>(KZR_MEM_ALLOC(ctx, len));
  if (p == nullptr) return KZR_ERR_MALLOC;
  // These zeros are the left padding of a coordinate shorter than the curve's size.
  memset(p, 0, len);
  p[0] = 0x04;
  if (x->len != 0) memcpy(p + 1 + (size - x->len), x->data, x->len);
  if (y->len != 0) memcpy(p + 1 + size + (size - y->len), y->data, y->len);
  point->data = p;
  point->len = len;
  return KZR_OK;
}

// Makes the parameter list for a public-key import: group name and point octets. On success the
// caller owns *params and frees it with CacOsslParamFree; ImportEcPub leaves that to ImportParts.
uint64_t BuildEcPubKeyParams(KzrCtx *ctx, int nid, const uint8_t *point, uint32_t pointLen,
                             OSSL_PARAM **params) {
  OSSL_PARAM_BLD *bld = CacOsslParamBldNew(ctx);
  if (bld == nullptr) {
    CAC_LOG_ERR(CacLib(ctx), "OSSL_PARAM_BLD_new bld for pub key is null.");
    return KZR_ERR_ASYM_BLD_NEW;
  }
  uint64_t ret = KZR_OK;
  if (CacOsslParamBldPushUtf8String(ctx, bld, OSSL_PKEY_PARAM_GROUP_NAME, GetEccKeyCurName(nid),
                                    size_t(0)) < 1) {
    CAC_LOG_ERR(CacLib(ctx), "OSSL_PARAM_BLD_push_utf8_string group name failed.");
    ret = KZR_ERR_ASYM_PUSH_GROUP;
  } else if (CacOsslParamBldPushOctetString(ctx, bld, OSSL_PKEY_PARAM_PUB_KEY, point,
                                            size_t(pointLen)) < 1) {
    CAC_LOG_ERR(CacLib(ctx), "OSSL_PARAM_BLD_push_octet_string pub key is null.");
    ret = KZR_ERR_ASYM_PUSH_PUB;
  } else if ((*params = CacOsslParamBldToParam(ctx, bld)) == nullptr) {
    CAC_LOG_ERR(CacLib(ctx), "OSSL_PARAM_BLD_to_param for pub key failed.");
    ret = KZR_ERR_ASYM_TO_PARAM;
  }
  // The finished list does not depend on the builder, so the builder is freed on success and on
  // failure alike.
  CacOsslParamBldFree(ctx, bld);
  return ret;
}

// Imports an EC public key from its uncompressed point; the log lines of the
// context steps are the caller's.
static uint64_t ImportEcPub(KzrCtx *ctx, int nid, const uint8_t *point, uint32_t pointLen,
                            EVP_PKEY **key, const char *ctxLine, const char *initLine,
                            const char *importLine, bool d2i) {
  // The list is built straight into p.params, so p releases it together with the context on every
  // return below.
  ImportParts p{ctx};
  p.pctx = CacEvpPkeyCtxNewFromName(ctx, nullptr, EcCtxName(nid), nullptr);
  if (p.pctx == nullptr) {
    CAC_LOG_ERR(CacLib(ctx), "%s", ctxLine);
    return KZR_ERR_ASYM_CTX_NAME;
  }
  if (CacEvpPkeyFromDataInit(ctx, p.pctx) < 1) {
    CAC_LOG_ERR(CacLib(ctx), "%s", initLine);
    return KZR_ERR_ASYM_FROMDATA_INIT;
  }
  uint64_t ret = BuildEcPubKeyParams(ctx, nid, point, pointLen, &p.params);
  if (ret != KZR_OK) {
    if (d2i) CAC_LOG_ERR(CacLib(ctx), "build params for d2i pub key failed, ret = %lu.",
                         (unsigned long)ret);
    return ret;
  }
  // Only the public selection is asked for, because the list holds no scalar. On success *key is
  // the caller's.
  if (CacEvpPkeyFromData(ctx, p.pctx, key, kSelPublic, p.params) < 1) {
    CAC_LOG_ERR(CacLib(ctx), "%s", importLine);
    return KZR_ERR_ASYM_FROMDATA;
  }
  return KZR_OK;
}

// Pads the coordinates to the curve's size first, since they may arrive with leading zeros dropped
// while the import needs both at full width.
uint64_t CreateEccEvpKeyFromPub(KzrCtx *ctx, int nid, const CacConstBuf *x, const CacConstBuf *y,
                                EVP_PKEY **key) {
  VbrnBuff point = {nullptr, 0};
  uint64_t ret = ComposeCipherHeaderWithPad(ctx, GetCurveKeySize(nid), &point, x, y);
  if (ret != KZR_OK) {
    CAC_LOG_ERR(CacLib(ctx), "ComposeCipherHeaderWithPad failed, ret = %lu.", (unsigned long)ret);
    return ret;
  }
  ret = ImportEcPub(ctx, nid, point.data, point.len, key,
                    "EVP_PKEY_CTX_new_from_name ctx from pub is null.",
                    "EVP_PKEY_fromdata_init init failed.", "EVP_PKEY_fromdata pub key is failed.",
                    false);
  // Reached whether the import worked or not. The key does not refer to the point buffer, so it
  // can go now.
  KZR_MEM_FREE(ctx, point.data);
  return ret;
}

// Splits the stored public buffer into x and y and imports them. The parts point to the data for
// the conversion only; the key that results is independent of them.
uint64_t CreateEccPkeyFromPubBuff(KzrCtx *ctx, int nid, const CacConstBuf *pub, EVP_PKEY **key) {
  CacConstBuf parts[2] = {};
  if (CacUtilExtractConstBuf(ctx, pub, parts, 2) != KZR_OK) {
    CAC_LOG_ERR(CacLib(ctx), "Parse ecc pubkey buffer failed.");
    return KZR_ERR_RSA_PUB_PARSE;
  }
  return CreateEccEvpKeyFromPub(ctx, nid, &parts[0], &parts[1], key);
}

// ---- extraction ------------------------------------------------------------

uint64_t GetRsaRawParts(KzrCtx *ctx, EVP_PKEY *key, VbrnBuff *pub, VbrnBuff *pri) {
  // Both must start as null: the library then allocates each number, and this function has to free
  // it. If reading n fails, d is never read and stays null for the check at the end.
  BIGNUM *n = nullptr;
  BIGNUM *d = nullptr;
  uint64_t ret = KZR_OK;
  if (CacEvpPkeyGetBnParam(ctx, key, OSSL_PKEY_PARAM_RSA_N, &n) < 1 ||
      CacEvpPkeyGetBnParam(ctx, key, OSSL_PKEY_PARAM_RSA_D, &d) < 1) {
    CAC_LOG_ERR(CacLib(ctx), "EVP_PKEY_get_bn_param failed.");
    ret = KZR_ERR_ASYM_GET_PARAM;
  } else if ((ret = FillRsaRawByBn(ctx, pub, pri, n, d)) != KZR_OK) {
    CAC_LOG_ERR(CacLib(ctx), "FillRsaRawByBn failed.");
  }
  if (n != nullptr) CacBNFree(ctx, n);
  if (d != nullptr) CacBNClearFree(ctx, d);
  return ret;
}

// Hands the coordinates on at their shortest length, without leading zeros. On a 32-byte curve an
// x whose top byte is zero is passed as 31 bytes; ComposeCipherHeaderWithPad puts such a zero back
// on import.
uint64_t GetEcPubByPoint(KzrCtx *ctx, int nid, const BIGNUM *x, const BIGNUM *y, VbrnBuff *pub) {
  uint32_t size = GetCurveKeySize(nid);
  uint32_t xLen = uint32_t(CacBNNumBytes(ctx, x));
  uint32_t yLen = uint32_t(CacBNNumBytes(ctx, y));
  // Checked before the conversions, because the two local arrays are sized for 66-byte
  // coordinates, the largest used here.
  if (xLen > size || yLen > size) {
    CAC_LOG_ERR(CacLib(ctx), "gen pub key failed keysize:%u, xlen:%u, ylen:%u", size, xLen, yLen);
    return KZR_ERR_ASYM_COORD_LEN;
  }
  uint8_t xb[66] = {};
  uint8_t yb[66] = {};
  if (CacBNBn2binpad(ctx, x, xb, int(xLen)) < 0 || CacBNBn2binpad(ctx, y, yb, int(yLen)) < 0) {
    CAC_LOG_ERR(CacLib(ctx), "Ecc x or ybignum to bin failed.");
    return KZR_ERR_ASYM_BN2BIN;
  }
  CacConstBuf xp = {xb, xLen};
  CacConstBuf yp = {yb, yLen};
  return CacUtilFillEcPub(ctx, &xp, &yp, pub);
}

// Reads the affine coordinates out of a key and writes them to pub in the component's form. Used
// after key generation and after decoding, so both yield the same layout.
uint64_t GetEcPubParts(KzrCtx *ctx, int nid, EVP_PKEY *key, VbrnBuff *pub) {
  BIGNUM *x = nullptr;
  BIGNUM *y = nullptr;
  uint64_t ret = KZR_OK;
  if (CacEvpPkeyGetBnParam(ctx, key, OSSL_PKEY_PARAM_EC_PUB_X, &x) < 1) {
    CAC_LOG_ERR(CacLib(ctx), "EVP_PKEY_get_bn_param pub key x failed");
    ret = KZR_ERR_ASYM_GET_PARAM;
  } else if (CacEvpPkeyGetBnParam(ctx, key, OSSL_PKEY_PARAM_EC_PUB_Y, &y) < 1) {
    CAC_LOG_ERR(CacLib(ctx), "EVP_PKEY_get_bn_param pub key y failed");
    ret = KZR_ERR_ASYM_GET_PARAM;
  }
  if (ret != KZR_OK) {
    CAC_LOG_ERR(CacLib(ctx), "GetEcPubPoint v3.0 failed, ret = %lu.", (unsigned long)ret);
  } else if ((ret = GetEcPubByPoint(ctx, nid, x, y, pub)) != KZR_OK) {
    CAC_LOG_ERR(CacLib(ctx), "GetEcPubByPoint v3.0 failed, ret = %lu.", (unsigned long)ret);
  }
  // If reading y failed, x is already allocated, so both pointers are tested on the common way
  // out.
  if (x != nullptr) CacBNFree(ctx, x);
  if (y != nullptr) CacBNFree(ctx, y);
  return ret;
}

// The private buffer of an EC or SM2 key (the SM2 one carries the public
// buffer first). The scalar passes through a cleared local buffer.
uint64_t GetEcPriParts(KzrCtx *ctx, int nid, EVP_PKEY *key, const VbrnBuff *pub,
                              VbrnBuff *pri) {
  BIGNUM *d = nullptr;
  if (CacEvpPkeyGetBnParam(ctx, key, OSSL_PKEY_PARAM_PRIV_KEY, &d) < 1) {
    CAC_LOG_ERR(CacLib(ctx), "EVP_PKEY_get_bn_param pri key failed");
    return KZR_ERR_ASYM_GET_PARAM;
  }
  uint64_t ret = KZR_OK;
  uint8_t db[66];
  // The scalar is written at its shortest length. A length of 0 means a scalar of zero, which is
  // refused, and anything over 66 bytes would not fit db.
  uint32_t dLen = uint32_t(CacBNNumBytes(ctx, d));
  if (dLen == 0 || dLen > sizeof(db)) {
    CAC_LOG_ERR(CacLib(ctx), "Ecc keyParts Malloc failed.");
    ret = KZR_ERR_ASYM_KEY_MALLOC;
  } else if (CacBNBn2binpad(ctx, d, db, int(dLen)) < 0) {
    CAC_LOG_ERR(CacLib(ctx), "Ec pri bignum to bin failed.");
    ret = KZR_ERR_ASYM_BN2BIN;
  } else {
    CacConstBuf dp = {db, dLen};
    // pub must already hold the finished public buffer with its real length, so GetEcPubParts has
    // to run first, as GenEc does.
    CacConstBuf pp = {pub->data, pub->len};
    ret = CacUtilFillEcPri(ctx, nid == CAC_NID_SM2, &dp, &pp, pri);
  }
  // Every path that could have put scalar bytes in db passes here; the return above happens before
  // db exists.
  OPENSSL_cleanse(db, sizeof(db));
  CacBNClearFree(ctx, d);
  return ret;
}

// ---- key-pair generation ---------------------------------------------------

namespace {

// Generates an RSA pair with the bit size of keySpec. The size can only be set after the keygen
// init. No exponent is set, so the library's default of 65537 applies, which is the value the
// import functions assume when they rebuild the key.
uint64_t GenRsa(KzrCtx *ctx, uint32_t keySpec, VbrnBuff *pub, VbrnBuff *pri) {
  EVP_PKEY_CTX *kc = CacEvpPkeyCtxNewId(ctx, CAC_PKEY_RSA, nullptr);
  EVP_PKEY *key = nullptr;
  uint64_t ret = KZR_OK;
  if (kc == nullptr) {
    CAC_LOG_ERR(CacLib(ctx), "Create rsa pkey context failed.");
    ret = KZR_ERR_ASYM_CTX_NEW;
  } else if (CacEvpPkeyKeygenInit(ctx, kc) < 1) {
    CAC_LOG_ERR(CacLib(ctx), "Rsa pkey context init failed.");
    ret = KZR_ERR_ASYM_KEYGEN_INIT;
  } else if (CacRSAPkeyCtxCtrl(ctx, kc, EVP_PKEY_OP_KEYGEN, EVP_PKEY_CTRL_RSA_KEYGEN_BITS,
                               int(GetRsaBits(keySpec)), nullptr) < 1) {
    CAC_LOG_ERR(CacLib(ctx), "Set rsa key bits failed.");
    ret = KZR_ERR_ASYM_RSA_PARAM;
  } else if (CacEvpPkeyKeygen(ctx, kc, &key) < 1) {
    CAC_LOG_ERR(CacLib(ctx), "Rsa keygen failed.");
    ret = KZR_ERR_ASYM_KEYGEN;
  }
  // The generated key does not need its context, so the context goes first, whatever the result.
  if (kc != nullptr) CacEvpPkeyCtxFree(ctx, kc);
  if (ret != KZR_OK) {
    CAC_LOG_ERR(CacLib(ctx), "Generate rsa key pair faild.");
  } else if ((ret = GetRsaRawParts(ctx, key, pub, pri)) != KZR_OK) {
    CAC_LOG_ERR(CacLib(ctx), "Get rsa key raw parts failed.");
  }
  if (key != nullptr) CacEvpPkeyFree(ctx, key);
  return ret;
}

uint64_t GenEd25519(KzrCtx *ctx, VbrnBuff *pub, VbrnBuff *pri) {
  EVP_PKEY_CTX *kc = CacEvpPkeyCtxNewId(ctx, CAC_NID_ED25519, nullptr);
  EVP_PKEY *key = nullptr;
  uint64_t ret = KZR_OK;
  if (kc == nullptr) {
    CAC_LOG_ERR(CacLib(ctx), "Create ec pkey context failed.");
    ret = KZR_ERR_ASYM_CTX_NEW;
  } else if (CacEvpPkeyKeygenInit(ctx, kc) < 1) {
    CAC_LOG_ERR(CacLib(ctx), "Ec pkey context init failed.");
    ret = KZR_ERR_ASYM_KEYGEN_INIT;
  } else if (CacEvpPkeyKeygen(ctx, kc, &key) < 1) {
    CAC_LOG_ERR(CacLib(ctx), "Ec keygen failed.");
    ret = KZR_ERR_ASYM_KEYGEN;
  }
  if (kc != nullptr) CacEvpPkeyCtxFree(ctx, kc);
  if (ret != KZR_OK) {
    CAC_LOG_ERR(CacLib(ctx), "Generate ed25519 key pair faild.");
    return ret;
  }
  // The raw getters take a size_t that is the capacity on entry and the byte count on return.
  // Locals are used because VbrnBuff has a 32-bit len, and so that the caller's lengths change
  // only when both reads succeed.
  size_t pubLen = pub->len;
  size_t priLen = pri->len;
  if (CacEvpPkeyGetRawPublicKey(ctx, key, pub->data, &pubLen) < 1 ||
      CacEvpPkeyGetRawPrivateKey(ctx, key, pri->data, &priLen) < 1) {
    // Wipes the whole private buffer so that no key bytes remain in it after a failed call.
    OPENSSL_cleanse(pri->data, pri->len);
    CAC_LOG_ERR(CacLib(ctx), "Get evp pkey raw public or private failed.");
    CAC_LOG_ERR(CacLib(ctx), "Get ed25519 key raw parts failed.");
    ret = KZR_ERR_ASYM_RAW_KEY;
  } else {
    pub->len = uint32_t(pubLen);
    pri->len = uint32_t(priLen);
  }
  CacEvpPkeyFree(ctx, key);
  return ret;
}

// Returns a context ready for key generation on the curve nid. *out is set on success only, and
// the caller then frees it. The init must come first, because the curve is set on an operation
// that has already begun.
uint64_t GetEcdsaKeyParam(KzrCtx *ctx, int nid, EVP_PKEY_CTX **out) {
  EVP_PKEY_CTX *kc = CacEvpPkeyCtxNewId(ctx, EVP_PKEY_EC, nullptr);
  if (kc == nullptr) {
    CAC_LOG_ERR(CacLib(ctx), "Create ecdsa pkey context v3.0 failed.");
    return KZR_ERR_ASYM_CTX_NEW;
  }
  uint64_t ret = KZR_OK;
  if (CacEvpPkeyKeygenInit(ctx, kc) < 1) {
    CAC_LOG_ERR(CacLib(ctx), "Create keygen init failed.");
    ret = KZR_ERR_ASYM_KEYGEN_INIT;
  } else if (CacEvpPkeyCtxSetEcParamgenCurveNid(ctx, kc, nid) < 1) {
    CAC_LOG_ERR(CacLib(ctx), "Set ec paramgen curve nid failed.");
    ret = KZR_ERR_ASYM_MD_PARAM;
  }
  if (ret != KZR_OK) {
    CacEvpPkeyCtxFree(ctx, kc);
    return ret;
  }
  *out = kc;
  return KZR_OK;
}

uint64_t GenEc(KzrCtx *ctx, int nid, VbrnBuff *pub, VbrnBuff *pri) {
  EVP_PKEY_CTX *kc = nullptr;
  uint64_t ret = GetEcdsaKeyParam(ctx, nid, &kc);
  if (ret != KZR_OK) {
    CAC_LOG_ERR(CacLib(ctx), "Get Ecdsa Key Paramnters failed.");
    CAC_LOG_ERR(CacLib(ctx), "Generate Ecc key pair faild.");
    return ret;
  }
  EVP_PKEY *key = nullptr;
  int ok = CacEvpPkeyKeygen(ctx, kc, &key);
  CacEvpPkeyCtxFree(ctx, kc);
  if (ok < 1) {
    CAC_LOG_ERR(CacLib(ctx), "Keygen failed.");
    CAC_LOG_ERR(CacLib(ctx), "Generate Ecc key pair faild.");
    if (key != nullptr) CacEvpPkeyFree(ctx, key);
    return KZR_ERR_ASYM_KEYGEN;
  }
  // GetEcPubParts replaces the capacity in pub->len with the written length, so the capacity is
  // saved here.
  uint32_t pubCap = pub->len;
  ret = GetEcPubParts(ctx, nid, key, pub);
  if (ret != KZR_OK) {
    CAC_LOG_ERR(CacLib(ctx), "Get Ecc key public raw parts failed.");
  } else if ((ret = GetEcPriParts(ctx, nid, key, pub, pri)) != KZR_OK) {
    // The public half succeeded but the pair did not. Restoring the capacity keeps pub->len from
    // describing a usable key and lets the caller pass the same buffer again.
    pub->len = pubCap;
    CAC_LOG_ERR(CacLib(ctx), "Get Ecc key private raw parts failed.");
  }
  if (ret != KZR_OK) CAC_LOG_ERR(CacLib(ctx), "Get Ecc key raw parts failed.");
  CacEvpPkeyFree(ctx, key);
  return ret;
}

}  // namespace

extern "C" {

// On entry pub->len and pri->len are capacities, on success the lengths written. Ed25519 gives raw
// bytes, RSA and the curves the component's own buffer layouts.
uint64_t CacCreateAsymKeyPair(KzrCtx *ctx, uint32_t keySpec, VbrnBuff *pub, VbrnBuff *pri) {
  // Comes first so that the helpers below are only asked about key specs within range.
  if (keySpec >= CAC_KEYSPEC_NUM) return KZR_ERR_ASYM_KEY_SPEC;
  if (pub == nullptr || pri == nullptr || pub->data == nullptr || pri->data == nullptr) {
    return KZR_ERR_PARAM;
  }
  if (CacIsRsaKeySpec(keySpec)) return GenRsa(ctx, keySpec, pub, pri);
  if (keySpec == CAC_KEYSPEC_ED25519) return GenEd25519(ctx, pub, pri);
  return GenEc(ctx, CacGetCurveNid(keySpec), pub, pri);
}

// Encodes a stored public key: it is imported as a key object, then written out by the library.
// RSA comes out as a DER RSAPublicKey and a curve key as its point octets. CacAsymPubD2i is the
// reverse.
uint64_t CacAsymPubI2d(KzrCtx *ctx, uint32_t keySpec, const CacConstBuf *pub, VbrnBuff *out) {
  if (keySpec >= CAC_KEYSPEC_NUM) {
    CAC_LOG_ERR(CacLib(ctx), "Unsupported keyspec %u.", keySpec);
    return KZR_ERR_ASYM_KEY_SPEC;
  }
  if (pub == nullptr || out == nullptr || out->data == nullptr ||
      (pub->data == nullptr && pub->len != 0)) {
    return KZR_ERR_PARAM;
  }
  if (keySpec == CAC_KEYSPEC_ED25519) return CopyRawKey(ctx, pub, out);
  EVP_PKEY *key = nullptr;
  uint64_t ret = CacIsRsaKeySpec(keySpec)
                     ? CreateRsaPkeyFromPubBuff(ctx, pub->data, pub->len, &key)
                     : CreateEccPkeyFromPubBuff(ctx, CacGetCurveNid(keySpec), pub, &key);
  if (ret != KZR_OK) return ret;
  // A null pointer makes the library allocate the output itself; that memory must go back through
  // CacOpensslFree, not the component's allocator.
  unsigned char *enc = nullptr;
  int len = Caci2dPublicKey(ctx, static_cast<const EVP_PKEY *>(key), &enc);
  if (len <= 0 || enc == nullptr) {
    CAC_LOG_ERR(CacLib(ctx), "Pubkey i2d failed.");
    ret = KZR_ERR_ASYM_I2D;
  } else if (uint32_t(len) > out->len) {
    CAC_LOG_ERR(CacLib(ctx), "Out buffer %u is not enough for %d.", out->len, len);
    ret = KZR_ERR_BUFF_SMALL;
  } else {
    memcpy(out->data, enc, size_t(len));
    out->len = uint32_t(len);
  }
  if (enc != nullptr) CacOpensslFree(ctx, enc);
  CacEvpPkeyFree(ctx, key);
  return ret;
}

}  // extern "C"

// The modulus of a DER RSAPublicKey whose exponent is 65537. The stored
// buffer carries no exponent and every operation assumes 65537, so a key
// with another exponent is refused rather than silently changed.
static uint64_t RsaPubD2i(KzrCtx *ctx, const uint8_t *enc, uint32_t len, VbrnBuff *out) {
  // The decoder moves the pointer it is given, so it gets a local one.
  const unsigned char *p = enc;
  EVP_PKEY *key = Cacd2iPublicKey(ctx, CAC_PKEY_RSA, static_cast<EVP_PKEY **>(nullptr), &p,
                                  long(len));
  if (key == nullptr) return KZR_ERR_ASYM_D2I;
  BIGNUM *n = nullptr;
  BIGNUM *e = nullptr;
  uint64_t ret = KZR_OK;
  if (CacEvpPkeyGetBnParam(ctx, key, OSSL_PKEY_PARAM_RSA_N, &n) < 1 ||
      CacEvpPkeyGetBnParam(ctx, key, OSSL_PKEY_PARAM_RSA_E, &e) < 1) {
    CAC_LOG_ERR(CacLib(ctx), "EVP_PKEY_get_bn_param failed.");
    ret = KZR_ERR_ASYM_GET_PARAM;
  } else {
    uint8_t eb[8] = {};
    int eLen = CacBNNumBytes(ctx, e);
    // The order matters: the length is compared before the conversion, so at most 3 bytes are
    // written to eb. An exponent of 3, for example, has length 1 and is refused without being
    // converted.
    if (eLen != int(sizeof(kRsaE)) || CacBNbn2bin(ctx, e, eb) != eLen ||
        memcmp(eb, kRsaE, sizeof(kRsaE)) != 0) {
      CAC_LOG_ERR(CacLib(ctx), "Rsa public exponent is not 65537.");
      ret = KZR_ERR_ASYM_RSA_EXPONENT;
    } else if (uint32_t(CacBNNumBytes(ctx, n)) > out->len) {
      CAC_LOG_ERR(CacLib(ctx), "The public is not enough.");
      ret = KZR_ERR_INPUT_SHORT;
    } else {
      // The stored public buffer is the modulus alone, the form CreateRsaPkeyFromPubBuff expects.
      int w = CacBNbn2bin(ctx, n, out->data);
      if (w < 0) {
        ret = KZR_ERR_ASYM_BN2BIN;
      } else {
        out->len = uint32_t(w);
      }
    }
  }
  if (n != nullptr) CacBNFree(ctx, n);
  if (e != nullptr) CacBNFree(ctx, e);
  CacEvpPkeyFree(ctx, key);
  return ret;
}

// enc is the point itself, not a DER structure, so it goes to the import unchanged. Reading the
// coordinates back from the key turns them into the stored layout.
static uint64_t EccPubD2i(KzrCtx *ctx, int nid, const uint8_t *enc, uint32_t len, VbrnBuff *out) {
  EVP_PKEY *key = nullptr;
  uint64_t ret = ImportEcPub(ctx, nid, enc, len, &key,
                             "EVP_PKEY_CTX_new_from_name ctx from pub d2i is null.",
                             "EVP_PKEY_fromdata_init init d2i failed.",
                             "EVP_PKEY_fromdata pub key d2i is failed.", true);
  if (ret != KZR_OK) return ret;
  ret = GetEcPubParts(ctx, nid, key, out);
  if (ret != KZR_OK) CAC_LOG_ERR(CacLib(ctx), "get ec pub for d2i failed, ret = %lu.",
                                 (unsigned long)ret);
  CacEvpPkeyFree(ctx, key);
  return ret;
}

extern "C" uint64_t CacAsymPubD2i(KzrCtx *ctx, uint32_t keySpec, const CacConstBuf *enc,
                                  VbrnBuff *out) {
  if (keySpec >= CAC_KEYSPEC_NUM) {
    CAC_LOG_ERR(CacLib(ctx), "Unsupported keyspec %u.", keySpec);
    return KZR_ERR_ASYM_KEY_SPEC;
  }
  // Stricter than CacAsymPubI2d: a null input pointer is refused even when its length is 0.
  if (enc == nullptr || out == nullptr || out->data == nullptr || enc->data == nullptr) {
    return KZR_ERR_PARAM;
  }
  // The raw Ed25519 bytes are the standard form already, so decoding is the same copy as encoding.
  if (keySpec == CAC_KEYSPEC_ED25519) return CopyRawKey(ctx, enc, out);
  if (CacIsRsaKeySpec(keySpec)) return RsaPubD2i(ctx, enc->data, enc->len, out);
  return EccPubD2i(ctx, CacGetCurveNid(keySpec), enc->data, enc->len, out);
}
