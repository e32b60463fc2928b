// Signing, verification, public-key encryption and decryption over the
// component's key buffers. Keys are rebuilt from the buffers on every call
// and freed (private parts cleared) on every path.
#include <string.h>

#include "cac_asym_internal.h"
#include "kzr_codes.h"

namespace {

// Owns the objects of one operation.
struct OpParts {
  // Must stay the first member: OpParts p{ctx} sets it by position and leaves the others null.
  KzrCtx *ctx;
  EVP_PKEY *key = nullptr;
  EVP_PKEY_CTX *pctx = nullptr;
  EVP_MD_CTX *md = nullptr;
  // Runs on every return, so the operations can leave early at any step. Helpers take the struct
  // by pointer, because a copy would release the same objects a second time. The null tests also
  // keep the wrappers from being called for objects that were never created.
  ~OpParts() {
    if (md != nullptr) CacEvpMdCtxFree(ctx, md);
    if (pctx != nullptr) CacEvpPkeyCtxFree(ctx, pctx);
    if (key != nullptr) CacEvpPkeyFree(ctx, key);
  }
};

// Hashes data in one pass into out and sets out->len to the digest size. EVP_DigestFinal_ex does
// not check the capacity, so out must hold the longest digest; the callers pass 64 bytes, enough
// for SHA-512. The context is freed on success and failure alike.
uint64_t ComputeSignDigest(KzrCtx *ctx, uint32_t digestId, const CacConstBuf *data,
                           VbrnBuff *out) {
  EVP_MD_CTX *md = CacEvpMdCtxNew(ctx);
  if (md == nullptr) return KZR_ERR_CRYPTO;
  unsigned int n = out->len;
  uint64_t ret = KZR_ERR_CRYPTO;
  if (CacEvpDigestInitEx(ctx, md, Convert2Md(ctx, digestId), nullptr) >= 1 &&
      CacEvpDigestUpdate(ctx, md, static_cast<const void *>(data->data), size_t(data->len)) >= 1 &&
      CacEvpDigestFinalEx(ctx, md, out->data, &n) >= 1) {
    out->len = n;
    ret = KZR_OK;
  }
  CacEvpMdCtxFree(ctx, md);
  return ret;
}

// Shared by signing and verification, so both sides always agree on padding and digest. The MGF1
// digest and the PSS salt length are not set here and stay at the library's defaults; a change to
// either belongs in this function so that it reaches both directions.
uint64_t RsaSetSignPadding(KzrCtx *ctx, EVP_PKEY_CTX *pctx, const CacRsaAlgInfo *rec) {
  // The -1 lets the control apply to whichever operation the context was initialised for. Results
  // below 1 count as failure, which covers libcrypto's negative codes as well as the 0 of an empty
  // slot.
  if (CacRSAPkeyCtxCtrl(ctx, pctx, -1, EVP_PKEY_CTRL_RSA_PADDING, int(rec->padding), nullptr) < 1) {
    CAC_LOG_ERR(CacLib(ctx), "Evp pkey sign set padding failed.");
    return KZR_ERR_ASYM_PAD;
  }
  if (CacEvpPkeyCtxSetSignatureMd(ctx, pctx, Convert2Md(ctx, rec->digest)) < 1) {
    CAC_LOG_ERR(CacLib(ctx), "EVP_PKEY_CTX_set_signature_md failed.");
    return KZR_ERR_ASYM_SIGN_MD;
  }
  return KZR_OK;
}

// Sets the OAEP label digest and the MGF1 digest separately, since they are independent parameters
// of the scheme. Both ends must use the same pair or decryption fails; the table gives the same
// hash for both, for example 1029 twice for CAC_ALG_RSA_OAEP_SHA384.
uint64_t RsaSetCryptPadding(KzrCtx *ctx, EVP_PKEY_CTX *pctx, const CacRsaAlgInfo *rec) {
  if (CacRSAPkeyCtxCtrl(ctx, pctx, -1, EVP_PKEY_CTRL_RSA_PADDING, int(rec->padding), nullptr) < 1) {
    CAC_LOG_ERR(CacLib(ctx), "Evp pkey set rsa padding failed.");
    return KZR_ERR_ASYM_RSA_PARAM;
  }
  if (CacEvpPkeyCtxSetRsaOaepMd(ctx, pctx, Convert2Md(ctx, rec->oaepDigest)) < 1 ||
      CacEvpPkeyCtxSetRsaMgf1Md(ctx, pctx, Convert2Md(ctx, rec->mgf1Digest)) < 1) {
    CAC_LOG_ERR(CacLib(ctx), "EVP_PKEY_CTX_set_rsa_oaep_md failed.");
    return KZR_ERR_ASYM_MD_PARAM;
  }
  return KZR_OK;
}

// The record belongs to a static table, so callers keep the pointer without releasing it.
const CacRsaAlgInfo *FindRsaAlg(KzrCtx *ctx, uint32_t algId) {
  const CacRsaAlgInfo *rec = CacGetRsaAlgInfo(algId);
  if (rec == nullptr) CAC_LOG_ERR(CacLib(ctx), "Not support algo %u.", algId);
  return rec;
}

// The RSA steps signing and verification share once the key is built: the
// record of algId, the digest of the data into dg, the key context set up for
// the operation and its padding.
uint64_t RsaPrepare(KzrCtx *ctx, OpParts *p, uint32_t algId, const CacConstBuf *data, VbrnBuff *dg,
                    bool sign) {
  const CacRsaAlgInfo *rec = FindRsaAlg(ctx, algId);
  if (rec == nullptr) return KZR_ERR_ASYM_ALG;
  // Done before the key context exists because EVP_PKEY_sign and EVP_PKEY_verify work on a
  // finished digest, not on the message. dg->len goes in as the capacity, 64, and comes out as the
  // real size, 32 for SHA-256, which the caller then passes on.
  if (ComputeSignDigest(ctx, rec->digest, data, dg) != KZR_OK) {
    CAC_LOG_ERR(CacLib(ctx), sign ? "Sign Compute digest failed." : "Verify Compute digest failed.");
    return KZR_ERR_ASYM_DIGEST;
  }
  if ((p->pctx = CacEvpPkeyCtxNew(ctx, p->key, static_cast<ENGINE *>(nullptr))) == nullptr) {
    CAC_LOG_ERR(CacLib(ctx), "Create evp pkey ctx failed.");
    return KZR_ERR_ASYM_PKEY_CTX;
  }
  // The operation must be initialised before the padding is set, as libcrypto refuses controls on
  // a context that has no operation.
  if (sign && CacEvpPkeySignInit(ctx, p->pctx) < 1) {
    CAC_LOG_ERR(CacLib(ctx), "Evp pkey sign init failed.");
    return KZR_ERR_ASYM_PKEY_SIGN_INIT;
  }
  if (!sign && CacEvpPkeyVerifyInit(ctx, p->pctx) < 1) {
    CAC_LOG_ERR(CacLib(ctx), "Evp pkey verify init failed.");
    return KZR_ERR_ASYM_PKEY_VERIFY_INIT;
  }
  uint64_t ret = RsaSetSignPadding(ctx, p->pctx, rec);
  if (ret != KZR_OK) CAC_LOG_ERR(CacLib(ctx), "Set sign padding failed.");
  return ret;
}

// The digest context of an EC or SM2 signature or verification, fed with the
// data.
uint64_t EcDigestData(KzrCtx *ctx, OpParts *p, const EVP_MD *mdType, const CacConstBuf *data,
                      bool sign) {
  // The context is stored in p at once, so a failure in a later step still releases it. The key is
  // not involved yet: it enters only in EVP_SignFinal or EVP_VerifyFinal, which finish this digest
  // and then sign or check it. Nothing derived from the key is therefore mixed into the hash here.
  if ((p->md = CacEvpMdCtxNew(ctx)) == nullptr) {
    CAC_LOG_ERR(CacLib(ctx), "Create evp md ctx failed.");
    return KZR_ERR_ASYM_MD_CTX;
  }
  if (CacEvpDigestInitEx(ctx, p->md, mdType, static_cast<ENGINE *>(nullptr)) < 1) {
    CAC_LOG_ERR(CacLib(ctx), sign ? "Evp digest sign init failed." : "Evp digest verify init failed.");
    // The same init call reports a different code per direction, so callers can tell a failed
    // signature from a failed verification.
    return sign ? KZR_ERR_ASYM_SIGN_INIT : KZR_ERR_ASYM_VERIFY_INIT;
  }
  if (CacEvpDigestUpdate(ctx, p->md, static_cast<const void *>(data->data), size_t(data->len)) < 1) {
    CAC_LOG_ERR(CacLib(ctx),
                sign ? "Evp digest sign update failed." : "Evp digest verify update failed.");
    return KZR_ERR_ASYM_DIGEST_UPDATE;
  }
  return KZR_OK;
}

// ---- signing ---------------------------------------------------------------

uint64_t Ed25519Sign(KzrCtx *ctx, const CacConstBuf *pri, const CacConstBuf *data, VbrnBuff *sign) {
  // Ed25519 takes the raw key bytes as they are, with no LV prefix, and has no algorithm choice,
  // which is why algId is not passed in.
  OpParts p{ctx};
  p.key = CacEvpPkeyNewRawPrivateKey(ctx, CAC_NID_ED25519, static_cast<ENGINE *>(nullptr),
                                     pri->data, size_t(pri->len));
  if (p.key == nullptr) {
    CAC_LOG_ERR(CacLib(ctx), "Create Ed25519 private key failed.");
    return KZR_ERR_ED25519_PRI;
  }
  uint64_t ret = KZR_OK;
  size_t len = sign->len;
  // Each branch sets ret and falls through to the common log line; p releases the objects. The
  // comma in the next condition runs the reset for its effect only, and the result of the init
  // alone decides the branch. The digest type is null because Ed25519 hashes internally, and for
  // the same reason the message is signed in a single EVP_DigestSign call instead of being fed in
  // pieces.
  if ((p.md = CacEvpMdCtxNew(ctx)) == nullptr) {
    CAC_LOG_ERR(CacLib(ctx), "Create evp md ctx failed.");
    ret = KZR_ERR_ASYM_MD_CTX;
  } else if (CacEvpMdCtxReset(ctx, p.md), CacEvpDigestSignInit(ctx, p.md,
                                                                static_cast<EVP_PKEY_CTX **>(nullptr),
                                                                static_cast<const EVP_MD *>(nullptr),
                                                                static_cast<ENGINE *>(nullptr),
                                                                p.key) < 1) {
    ret = KZR_ERR_ASYM_SIGN_INIT;
  } else if (CacEvpDigestSign(ctx, p.md, sign->data, &len, data->data, size_t(data->len)) < 1) {
    CAC_LOG_ERR(CacLib(ctx), "Create evp sign len failed.");
    ret = KZR_ERR_ASYM_SIGN;
  } else {
    // len went in as the capacity and now holds the bytes written, 64 for Ed25519. On the failure
    // paths sign->len keeps the capacity.
    sign->len = uint32_t(len);
  }
  if (ret != KZR_OK) CAC_LOG_ERR(CacLib(ctx), "Ed25519 sign failed.");
  return ret;
}

// Rebuilds the key from LV(n) LV(d), hashes the data, then signs the digest. On success sign->len
// changes from capacity to signature length, which for RSA is the modulus size, such as 256 for a
// 2048-bit key.
uint64_t RsaSign(KzrCtx *ctx, uint32_t algId, const CacConstBuf *pri, const CacConstBuf *data,
                 VbrnBuff *sign) {
  OpParts p{ctx};
  uint64_t ret = CreateRsaPkeyFromPriBuff(ctx, pri, &p.key);
  if (ret != KZR_OK) {
    CAC_LOG_ERR(CacLib(ctx), "Create rsa private key failed.");
    return ret;
  }
  uint8_t digest[64];
  // dg wraps the local array, so the digest and its length travel together through RsaPrepare;
  // only the first dg.len bytes are valid afterwards.
  VbrnBuff dg = {digest, sizeof(digest)};
  size_t len = sign->len;
  // The empty branch is intended: ret already holds the error, and the chain moves on to the
  // common log line.
  if ((ret = RsaPrepare(ctx, &p, algId, data, &dg, true)) != KZR_OK) {
  } else if (CacEvpPkeySign(ctx, p.pctx, sign->data, &len, static_cast<const uint8_t *>(digest),
                            size_t(dg.len)) < 1) {
    CAC_LOG_ERR(CacLib(ctx), "Evp pkey sign failed.");
    ret = KZR_ERR_ASYM_SIGN;
  } else {
    sign->len = uint32_t(len);
  }
  if (ret != KZR_OK) CAC_LOG_ERR(CacLib(ctx), "Rsa sign failed.");
  return ret;
}

uint64_t EcSign(KzrCtx *ctx, uint32_t keySpec, uint32_t algId, const CacConstBuf *pri,
                const CacConstBuf *data, VbrnBuff *sign) {
  int nid = CacGetCurveNid(keySpec);
  // Checked before any key object is built, so a mismatch between curve and algorithm costs
  // nothing to undo.
  const EVP_MD *mdType = GetEcSignMd(ctx, nid, algId);
  if (mdType == nullptr) {
    CAC_LOG_ERR(CacLib(ctx), "Ec keytype is not match the signature algo.");
    return KZR_ERR_ASYM_ALG_KEY;
  }
  OpParts p{ctx};
  uint64_t ret = KZR_OK;
  // SM2 needs its own path because its private buffer also carries the public point, while the
  // other curves store the bare scalar and are built without x and y.
  if (nid == CAC_NID_SM2) {
    if ((ret = CreateSm2PkeyFromPriBuff(ctx, pri, &p.key)) != KZR_OK) {
      CAC_LOG_ERR(CacLib(ctx), "Create Sm2 PKey from PriBuff failed.");
      return ret;
    }
  } else {
    BIGNUM *d = CacPrivBin2Bn(ctx, pri->data, pri->len);
    if (d == nullptr) {
      CAC_LOG_ERR(CacLib(ctx), "Ecc pri convert bignum failed.");
      return KZR_ERR_ASYM_BIN2BN;
    }
    ret = CreateEVPkeyFromParts(ctx, nid, nullptr, nullptr, d, &p.key);
    // CreateEVPkeyFromParts only borrows d, so it is released here, before ret is tested, to cover
    // both outcomes. The clearing release is needed because d is the private scalar.
    CacBNClearFree(ctx, d);
    if (ret != KZR_OK) {
      CAC_LOG_ERR(CacLib(ctx), "Set Ecc Pkey From EcKey failed.");
      CAC_LOG_ERR(CacLib(ctx), "Create Ecc PKey from PriBuff failed.");
      return ret;
    }
  }
  // EVP_SignFinal does not read len as a capacity; it assumes room for the key's largest
  // signature. The bound comes from CheckAsymSignLen in CacAsymSign, so this function must not be
  // reached without it. Afterwards len is the real DER length, which varies from one signature to
  // the next: a P-256 signature may take 70 of the 72 bytes.
  unsigned int len = sign->len;
  if ((ret = EcDigestData(ctx, &p, mdType, data, true)) != KZR_OK) {
  } else if (CacEvpSignFinal(ctx, p.md, sign->data, &len, p.key) < 1) {
    CAC_LOG_ERR(CacLib(ctx), "Evp digest sign failed.");
    ret = KZR_ERR_ASYM_SIGN;
  } else {
    sign->len = len;
  }
  if (ret != KZR_OK) CAC_LOG_ERR(CacLib(ctx), "EccSign Targeting failed.");
  return ret;
}

// ---- verification ----------------------------------------------------------

uint64_t Ed25519Verify(KzrCtx *ctx, const CacConstBuf *pub, const CacConstBuf *data,
                       const CacConstBuf *sign) {
  // Mirrors Ed25519Sign with the raw public key: a null digest type and one call over the whole
  // message. There is no output besides the return code.
  OpParts p{ctx};
  p.key = CacEvpPkeyNewRawPublickey(ctx, CAC_NID_ED25519, static_cast<ENGINE *>(nullptr),
                                    pub->data, size_t(pub->len));
  if (p.key == nullptr) {
    CAC_LOG_ERR(CacLib(ctx), "Create Ed25519 public key failed.");
    return KZR_ERR_ED25519_PUB;
  }
  uint64_t ret = KZR_OK;
  if ((p.md = CacEvpMdCtxNew(ctx)) == nullptr) {
    CAC_LOG_ERR(CacLib(ctx), "Create evp md ctx failed.");
    ret = KZR_ERR_ASYM_MD_CTX;
  } else if (CacEvpMdCtxReset(ctx, p.md), CacEvpDigestVerifyInit(ctx, p.md,
                                                                  static_cast<EVP_PKEY_CTX **>(nullptr),
                                                                  static_cast<const EVP_MD *>(nullptr),
                                                                  static_cast<ENGINE *>(nullptr),
                                                                  p.key) < 1) {
    CAC_LOG_ERR(CacLib(ctx), "Evp digest verify init failed.");
    ret = KZR_ERR_ASYM_VERIFY_INIT;
  } else if (CacEvpDigestVerify(ctx, p.md, sign->data, size_t(sign->len), data->data,
                                size_t(data->len)) != 1) {
    CAC_LOG_ERR(CacLib(ctx), "Evp digest verify failed.");
    // Only a result of exactly 1 means a valid signature. Libcrypto returns 0 for a mismatch and
    // may return a negative value for an error, so a test for non-zero would accept errors. Both
    // cases give this one code; the same holds for RsaVerify and EcVerify.
    ret = KZR_ERR_ASYM_VERIFY;
  }
  if (ret != KZR_OK) CAC_LOG_ERR(CacLib(ctx), "Ed25519 verify failed.");
  return ret;
}

uint64_t RsaVerify(KzrCtx *ctx, uint32_t algId, const CacConstBuf *pub, const CacConstBuf *data,
                   const CacConstBuf *sign) {
  OpParts p{ctx};
  // The public buffer is the bare modulus n, without LV prefix or exponent, so its data and length
  // are handed over directly.
  uint64_t ret = CreateRsaPkeyFromPubBuff(ctx, pub->data, pub->len, &p.key);
  if (ret != KZR_OK) {
    CAC_LOG_ERR(CacLib(ctx), "Create rsa public key failed.");
    return ret;
  }
  uint8_t digest[64];
  VbrnBuff dg = {digest, sizeof(digest)};
  // The digest is recomputed from the data with the same helper as in signing; only the flag
  // differs.
  if ((ret = RsaPrepare(ctx, &p, algId, data, &dg, false)) != KZR_OK) {
  } else if (CacEvpPkeyVerify(ctx, p.pctx, sign->data, size_t(sign->len),
                              static_cast<const uint8_t *>(digest), size_t(dg.len)) != 1) {
    ret = KZR_ERR_ASYM_VERIFY;
  }
  if (ret != KZR_OK) CAC_LOG_ERR(CacLib(ctx), "Rsa verify failed.");
  return ret;
}

// The public buffer of every curve here, SM2 included, goes through the same key builder, so
// unlike EcSign no branch on the curve is needed.
uint64_t EcVerify(KzrCtx *ctx, uint32_t keySpec, uint32_t algId, const CacConstBuf *pub,
                  const CacConstBuf *data, const CacConstBuf *sign) {
  int nid = CacGetCurveNid(keySpec);
  const EVP_MD *mdType = GetEcSignMd(ctx, nid, algId);
  if (mdType == nullptr) {
    CAC_LOG_ERR(CacLib(ctx), "Ec keytype is not match the signature algo.");
    return KZR_ERR_ASYM_ALG_KEY;
  }
  OpParts p{ctx};
  uint64_t ret = CreateEccPkeyFromPubBuff(ctx, nid, pub, &p.key);
  if (ret != KZR_OK) {
    CAC_LOG_ERR(CacLib(ctx), "fill back the coordinates x and y from pubBuff failed.");
    return ret;
  }
  if ((ret = EcDigestData(ctx, &p, mdType, data, false)) != KZR_OK) {
  } else if (CacEvpVerifyFinal(ctx, p.md, sign->data, static_cast<unsigned int>(sign->len),
                               p.key) != 1) {
    CAC_LOG_ERR(CacLib(ctx), "Evp digest verify failed.");
    ret = KZR_ERR_ASYM_VERIFY;
  }
  if (ret != KZR_OK) CAC_LOG_ERR(CacLib(ctx), "EccVerify Targeting failed.");
  return ret;
}

// A null pointer is accepted when the length is 0, so an empty message can be signed or verified.
// Empty keys pass too and are left to the key builders to judge.
bool ValidIn(const CacConstBuf *b) { return b != nullptr && (b->data != nullptr || b->len == 0); }
// Checks only the pointer. That matters beyond the null write: with a null output,
// EVP_PKEY_encrypt and EVP_PKEY_decrypt just report a length and succeed. Whether the capacity
// suffices is tested elsewhere.
bool ValidOut(const VbrnBuff *b) { return b != nullptr && b->data != nullptr; }

// ---- encryption ------------------------------------------------------------

uint64_t PkeyEncrypt(KzrCtx *ctx, OpParts *p, const CacRsaAlgInfo *rec, const CacConstBuf *plain,
                     VbrnBuff *cipher) {
  if ((p->pctx = CacEvpPkeyCtxNew(ctx, p->key, static_cast<ENGINE *>(nullptr))) == nullptr) {
    CAC_LOG_ERR(CacLib(ctx), "New Evp pkey ctx failed.");
    return KZR_ERR_ASYM_PKEY_CTX;
  }
  if (CacEvpPkeyEncryptInit(ctx, p->pctx) < 1) {
    CAC_LOG_ERR(CacLib(ctx), "Evp pkey encrypt init failed.");
    return KZR_ERR_ASYM_ENCRYPT_INIT;
  }
  uint64_t ret = rec != nullptr ? RsaSetCryptPadding(ctx, p->pctx, rec) : uint64_t(KZR_OK);
  if (ret != KZR_OK) return ret;
  size_t len = cipher->len;
  if (CacEvpPkeyEncrypt(ctx, p->pctx, cipher->data, &len, plain->data, size_t(plain->len)) != 1) {
    CAC_LOG_ERR(CacLib(ctx), "Evp pkey encrypt failed.");
    return KZR_ERR_ASYM_ENCRYPT;
  }
  cipher->len = uint32_t(len);
  return KZR_OK;
}

uint64_t RsaDecryptByRawKey(KzrCtx *ctx, uint32_t algId, const CacConstBuf *pri,
                            const CacConstBuf *cipher, VbrnBuff *plain) {
  const CacRsaAlgInfo *rec = FindRsaAlg(ctx, algId);
  if (rec == nullptr) return KZR_ERR_ASYM_ALG;
  OpParts p{ctx};
  uint64_t ret = CreateRsaPkeyFromPriBuff(ctx, pri, &p.key);
  if (ret != KZR_OK) {
    CAC_LOG_ERR(CacLib(ctx), "Create Rsa private Key failed.");
    return ret;
  }
  // 512 bytes is the modulus size of RSA-4096, the largest key spec. Decrypting here first means
  // the caller's buffer need only hold the plain text, not a whole modulus: a 32-byte secret under
  // RSA-2048 fits a 32-byte buffer. From this point on no branch may return early, because the
  // cleansing at the end must run.
  uint8_t local[512];
  size_t len = sizeof(local);
  if ((p.pctx = CacEvpPkeyCtxNew(ctx, p.key, static_cast<ENGINE *>(nullptr))) == nullptr) {
    CAC_LOG_ERR(CacLib(ctx), "New Evp pkey ctx failed.");
    ret = KZR_ERR_ASYM_PKEY_CTX;
  } else if (CacEvpPkeyDecryptInit(ctx, p.pctx) < 1) {
    CAC_LOG_ERR(CacLib(ctx), "Evp pkey decrypt init failed.");
    ret = KZR_ERR_ASYM_DECRYPT_INIT;
  } else if ((ret = RsaSetCryptPadding(ctx, p.pctx, rec)) != KZR_OK) {
  } else if (CacEvpPkeyDecrypt(ctx, p.pctx, local, &len, cipher->data, size_t(cipher->len)) < 1) {
    CAC_LOG_ERR(CacLib(ctx), "Evp pkey decrypt get out len failed.");
    ret = KZR_ERR_ASYM_DECRYPT;
  } else {
    // Saved before the copy, which is given the address of plain->len, so that the log line can
    // still show the original capacity.
    uint32_t cap = plain->len;
    ret = CopyDest(ctx, local, uint32_t(len), plain->data, &plain->len);
    if (ret != KZR_OK) {
      CAC_LOG_ERR(CacLib(ctx), "RsaDecryptByRawKey copy failed, len1:%u, len2:%u", uint32_t(len),
                  cap);
    }
  }
  // The local buffer is cleared whole: a failed decryption may have left
  // padding-check bytes anywhere in it.
  OPENSSL_cleanse(local, sizeof(local));
  return ret;
}

// Decrypts straight into the caller's buffer, unlike the RSA path, so plain->len bounds the write
// through len.
uint64_t Sm2Decrypt(KzrCtx *ctx, const CacConstBuf *pri, const CacConstBuf *cipher,
                    VbrnBuff *plain) {
  OpParts p{ctx};
  uint64_t ret = CreateSm2PkeyFromPriBuff(ctx, pri, &p.key);
  if (ret != KZR_OK) return ret;
  size_t len = plain->len;
  if ((p.pctx = CacEvpPkeyCtxNew(ctx, p.key, static_cast<ENGINE *>(nullptr))) == nullptr) {
    CAC_LOG_ERR(CacLib(ctx), "New Evp pkey ctx failed.");
    ret = KZR_ERR_ASYM_PKEY_CTX;
  } else if (CacEvpPkeyDecryptInit(ctx, p.pctx) < 1) {
    CAC_LOG_ERR(CacLib(ctx), "Evp pkey decrypt init failed.");
    ret = KZR_ERR_ASYM_DECRYPT_INIT;
  } else if (CacEvpPkeyDecrypt(ctx, p.pctx, plain->data, &len, cipher->data,
                               size_t(cipher->len)) < 1) {
    CAC_LOG_ERR(CacLib(ctx), "Evp pkey decrypt failed.");
    // A failed decryption may have written part of the plain text.
    OPENSSL_cleanse(plain->data, plain->len);
    // plain->len is not updated before this point, so the cleansing above covers the full
    // capacity.
    ret = KZR_ERR_ASYM_DECRYPT;
  } else {
    plain->len = uint32_t(len);
  }
  return ret;
}

}  // namespace

extern "C" {

uint64_t CacAsymSign(KzrCtx *ctx, uint32_t keySpec, uint32_t algId, const CacConstBuf *pri,
                     const CacConstBuf *data, VbrnBuff *sign) {
  // Runs first because it also rejects an unknown key spec and a null sign, which the later steps
  // rely on. A null sign therefore gives KZR_ERR_BUFF_SMALL, while a sign with null data gives
  // KZR_ERR_PARAM from the next test.
  uint64_t ret = CheckAsymSignLen(ctx, keySpec, sign);
  if (ret != KZR_OK) return ret;
  if (!ValidIn(pri) || !ValidIn(data) || !ValidOut(sign)) return KZR_ERR_PARAM;
  if (keySpec == CAC_KEYSPEC_ED25519) return Ed25519Sign(ctx, pri, data, sign);
  if (CacIsRsaKeySpec(keySpec)) return RsaSign(ctx, algId, pri, data, sign);
  // With Ed25519 and RSA handled and the range checked, only the P curves and SM2 remain.
  return EcSign(ctx, keySpec, algId, pri, data, sign);
}

uint64_t CacAsymVerify(KzrCtx *ctx, uint32_t keySpec, uint32_t algId, const CacConstBuf *pub,
                       const CacConstBuf *data, const CacConstBuf *sign) {
  // No length query precedes this, so the range is tested here; without it an unknown spec would
  // fall through to EcVerify.
  if (keySpec >= CAC_KEYSPEC_NUM) return KZR_ERR_ASYM_KEY_SPEC;
  if (!ValidIn(pub) || !ValidIn(data) || !ValidIn(sign)) return KZR_ERR_PARAM;
  if (keySpec == CAC_KEYSPEC_ED25519) return Ed25519Verify(ctx, pub, data, sign);
  if (CacIsRsaKeySpec(keySpec)) return RsaVerify(ctx, algId, pub, data, sign);
  return EcVerify(ctx, keySpec, algId, pub, data, sign);
}

uint64_t CacAsymEncrypt(KzrCtx *ctx, uint32_t algId, const CacConstBuf *pub,
                        const CacConstBuf *plain, VbrnBuff *cipher) {
  // A coarse range test on the code. An RSA code inside the range with no table row is caught
  // later by FindRsaAlg, with KZR_ERR_ASYM_ALG instead of this error.
  if (algId < CAC_ALG_RSA_OAEP_SHA256 || algId > CAC_ALG_SM2_ENC) return KZR_ERR_ALG_CODE;
  if (!ValidIn(pub) || !ValidIn(plain) || !ValidOut(cipher)) return KZR_ERR_PARAM;
  OpParts p{ctx};
  // Stays null for SM2; PkeyEncrypt and the log line below use that to tell the two schemes apart.
  const CacRsaAlgInfo *rec = nullptr;
  uint64_t ret = KZR_OK;
  if (algId == CAC_ALG_SM2_ENC) {
    ret = CreateEccPkeyFromPubBuff(ctx, CAC_NID_SM2, pub, &p.key);
    if (ret != KZR_OK) return ret;
  } else {
    if ((rec = FindRsaAlg(ctx, algId)) == nullptr) return KZR_ERR_ASYM_ALG;
    ret = CreateRsaPkeyFromPubBuff(ctx, pub->data, pub->len, &p.key);
    if (ret != KZR_OK) {
      CAC_LOG_ERR(CacLib(ctx), "Create rsa public key failed.");
      return ret;
    }
  }
  ret = PkeyEncrypt(ctx, &p, rec, plain, cipher);
  if (ret != KZR_OK) CAC_LOG_ERR(CacLib(ctx), "%s", rec != nullptr ? "Rsa encrypt failed." : "Sm2 encrypt failed.");
  return ret;
}

// Applies the same range and buffer tests as CacAsymEncrypt, then hands over to one function per
// scheme, since SM2 has no padding record and the two treat the output buffer differently.
uint64_t CacAsymDecrypt(KzrCtx *ctx, uint32_t algId, const CacConstBuf *pri,
                        const CacConstBuf *cipher, VbrnBuff *plain) {
  if (algId < CAC_ALG_RSA_OAEP_SHA256 || algId > CAC_ALG_SM2_ENC) return KZR_ERR_ALG_CODE;
  if (!ValidIn(pri) || !ValidIn(cipher) || !ValidOut(plain)) return KZR_ERR_PARAM;
  if (algId == CAC_ALG_SM2_ENC) return Sm2Decrypt(ctx, pri, cipher, plain);
  return RsaDecryptByRawKey(ctx, algId, pri, cipher, plain);
}

}  // extern "C"
