// Software key agreement (X25519, ECDH on P-256/384/521) through the DhFuns
// table of a synchronisation context. The table's slots are called directly
// once CacCheckDhParam has found the required ones set. Private scalars and
// secrets pass through local buffers that are cleared before returning.
#include <string.h>

#include "cac_asym_internal.h"
#include "kzr_codes.h"

namespace {

constexpr int kNidX25519 = 1034;
constexpr int kSelKeypair = EVP_PKEY_KEYPAIR;
constexpr int kSelPublic = EVP_PKEY_PUBLIC_KEY;
constexpr uint32_t kX25519Len = 32;
constexpr uint32_t kPointMax = 100;
constexpr uint32_t kOctMax = 201;
// The secure constructor (optional): BN_free clears a number made by it.
constexpr unsigned kSlotBnSecureNew = 49;

// The function of slot i of t, typed as fn.
#define DH(t, i, fn) (reinterpret_cast<decltype(&::fn)>((t)->slot[i]))

int NidOfAlg(uint32_t algId) {
  static const int kNids[] = {kNidX25519, CAC_NID_P256, CAC_NID_P384, CAC_NID_P521, CAC_NID_SM2};
  return algId >= CAC_ALG_DH_X25519 && algId <= CAC_ALG_DH_SM2 ? kNids[algId - CAC_ALG_DH_X25519]
                                                                : 0;
}

BIGNUM *SecureBn(const DhFuns *t) {
  return t->slot[kSlotBnSecureNew] != nullptr ? DH(t, kSlotBnSecureNew, BN_secure_new)() : nullptr;
}

void FreeBn(const DhFuns *t, BIGNUM *bn) {
  if (bn != nullptr) DH(t, 15, BN_free)(bn);
}

uint64_t GenKeyPairInit(KzrCtx *ctx, const DhFuns *t, EVP_PKEY_CTX *kc, int nid) {
  int r = DH(t, 3, EVP_PKEY_keygen_init)(kc);
  if (r < 1) {
    CAC_LOG_ERR(CacLib(ctx), "EVP_PKEY_keygen_init failed, ret = %d.", r);
    return KZR_ERR_DH_KEYGEN;
  }
  if (nid != kNidX25519) {
    r = DH(t, 38, EVP_PKEY_CTX_set_ec_paramgen_curve_nid)(kc, nid);
    if (r < 1) {
      CAC_LOG_ERR(CacLib(ctx), "EVP_PKEY_CTX_set_ec_paramgen_curve_nid failed, ret = %d.", r);
      return KZR_ERR_DH_KEYGEN;
    }
  }
  return KZR_OK;
}

uint64_t GenKeypairPrepare(KzrCtx *ctx, const DhFuns *t, int nid, EVP_PKEY **key) {
  int type = nid == kNidX25519 ? kNidX25519 : (nid != 0 ? EVP_PKEY_EC : 0);
  EVP_PKEY_CTX *kc = DH(t, 0, EVP_PKEY_CTX_new_id)(type, nullptr);
  if (kc == nullptr) {
    CAC_LOG_ERR(CacLib(ctx), "EVP_PKEY_CTX_new_id crete ctx is null.");
    return KZR_ERR_DH_KEYGEN;
  }
  uint64_t ret = GenKeyPairInit(ctx, t, kc, nid);
  if (ret != KZR_OK) {
    CAC_LOG_ERR(CacLib(ctx), "GenKeyPairInit failed.");
  } else {
    int r = DH(t, 4, EVP_PKEY_keygen)(kc, key);
    if (r < 1) {
      CAC_LOG_ERR(CacLib(ctx), "EVP_PKEY_keygen failed, ret = %d.", r);
      ret = KZR_ERR_DH_KEYGEN;
    }
  }
  DH(t, 26, EVP_PKEY_CTX_free)(kc);
  return ret;
}

uint64_t GetX25519KeyPairInfo(KzrCtx *ctx, const DhFuns *t, EVP_PKEY *key, uint8_t *pri,
                              uint32_t *priLen, uint8_t *pub, uint32_t *pubLen) {
  if (*priLen < kX25519Len || *pubLen < kX25519Len) {
    CAC_LOG_ERR(CacLib(ctx), "GetX25519KeyPairInfo invalid input params");
    return KZR_ERR_PARAM;
  }
  size_t pl = kX25519Len;
  size_t ql = kX25519Len;
  int r = DH(t, 5, EVP_PKEY_get_raw_private_key)(key, pri, &pl);
  if (r < 1) {
    CAC_LOG_ERR(CacLib(ctx), "EVP_PKEY_get_raw_private_key failed, ret = %d.", r);
    OPENSSL_cleanse(pri, kX25519Len);
    return KZR_ERR_DH_KEYGEN;
  }
  r = DH(t, 6, EVP_PKEY_get_raw_public_key)(key, pub, &ql);
  if (r < 1) {
    CAC_LOG_ERR(CacLib(ctx), "EVP_PKEY_get_raw_public_key failed, ret = %d.", r);
    OPENSSL_cleanse(pri, kX25519Len);
    return KZR_ERR_DH_KEYGEN;
  }
  *priLen = uint32_t(pl);
  *pubLen = uint32_t(ql);
  return KZR_OK;
}

uint64_t ConvertPubKeyPointToBuff(KzrCtx *ctx, const DhFuns *t, int nid, const BIGNUM *x,
                                  const BIGNUM *y, uint8_t *pub, uint32_t *pubLen) {
  uint8_t xb[kPointMax];
  uint8_t yb[kPointMax];
  // A coordinate of these curves has at most 66 bytes; the fields hold 100.
  int xl = DH(t, 10, BN_bn2bin)(x, xb);
  int yl = xl > 0 ? DH(t, 10, BN_bn2bin)(y, yb) : 0;
  if (xl <= 0 || yl <= 0) {
    CAC_LOG_ERR(CacLib(ctx), "Ecc x or y bignum to bin failed.");
    return KZR_ERR_ASYM_KEY_BYTES;
  }
  CacConstBuf xp = {xb, uint32_t(xl)};
  CacConstBuf yp = {yb, uint32_t(yl)};
  VbrnBuff out = {pub, *pubLen};
  uint64_t ret = ConvertPointToBuff(ctx, GetCurveKeySize(nid), &xp, &yp, kPointMax, &out);
  if (ret == KZR_OK) *pubLen = out.len;
  return ret;
}

uint64_t GetECCKeyPairInfo(KzrCtx *ctx, const DhFuns *t, int nid, EVP_PKEY *key, uint8_t *pri,
                           uint32_t *priLen, uint8_t *pub, uint32_t *pubLen) {
  BIGNUM *x = nullptr;
  BIGNUM *y = nullptr;
  // The scalar is read into a secure number when the library offers one, so
  // that freeing it clears it.
  BIGNUM *d = SecureBn(t);
  uint64_t ret = KZR_OK;
  if (DH(t, 37, EVP_PKEY_get_bn_param)(key, OSSL_PKEY_PARAM_EC_PUB_X, &x) < 1) {
    CAC_LOG_ERR(CacLib(ctx), "EVP_PKEY_get_bn_param get pub x failed");
    ret = KZR_ERR_ASYM_GET_PARAM;
  } else if (DH(t, 37, EVP_PKEY_get_bn_param)(key, OSSL_PKEY_PARAM_EC_PUB_Y, &y) < 1) {
    CAC_LOG_ERR(CacLib(ctx), "EVP_PKEY_get_bn_param get pub y failed");
    ret = KZR_ERR_ASYM_GET_PARAM;
  } else if (DH(t, 37, EVP_PKEY_get_bn_param)(key, OSSL_PKEY_PARAM_PRIV_KEY, &d) < 1) {
    CAC_LOG_ERR(CacLib(ctx), "EVP_PKEY_get_bn_param get pri key failed");
    ret = KZR_ERR_ASYM_GET_PARAM;
  } else if ((ret = ConvertPubKeyPointToBuff(ctx, t, nid, x, y, pub, pubLen)) != KZR_OK) {
    CAC_LOG_ERR(CacLib(ctx), "ConvertPubKeyPointToBuff failed, ret = %lu.", (unsigned long)ret);
  } else {
    // The scalar goes through a local field so that a private output too
    // small for it is refused instead of overrun.
    uint8_t db[kPointMax];
    int dl = DH(t, 10, BN_bn2bin)(d, db);
    if (dl <= 0) {
      ret = KZR_ERR_ASYM_KEY_BYTES;
    } else if (uint32_t(dl) > *priLen) {
      CAC_LOG_ERR(CacLib(ctx), "Pri buffer %u is not enough for %d.", *priLen, dl);
      ret = KZR_ERR_BUFF_SMALL;
    } else {
      memcpy(pri, db, size_t(dl));
      *priLen = uint32_t(dl);
    }
    OPENSSL_cleanse(db, sizeof(db));
  }
  FreeBn(t, x);
  FreeBn(t, y);
  FreeBn(t, d);
  return ret;
}

// Builds a parameter list from bld and releases the builder.
OSSL_PARAM *ToParams(const DhFuns *t, OSSL_PARAM_BLD *bld) {
  OSSL_PARAM *p = DH(t, 45, OSSL_PARAM_BLD_to_param)(bld);
  DH(t, 48, OSSL_PARAM_BLD_free)(bld);
  return p;
}

uint64_t GeneratePriParam(KzrCtx *ctx, const DhFuns *t, EVP_PKEY_CTX *pc, int nid,
                          const uint8_t *pri, uint32_t priLen, EVP_PKEY **own) {
  OSSL_PARAM_BLD *bld = DH(t, 41, OSSL_PARAM_BLD_new)();
  if (bld == nullptr) {
    CAC_LOG_ERR(CacLib(ctx), "OSSL_PARAM_BLD_new bld is null.");
    return KZR_ERR_ASYM_BLD_NEW;
  }
  if (DH(t, 42, OSSL_PARAM_BLD_push_utf8_string)(bld, OSSL_PKEY_PARAM_GROUP_NAME,
                                                 GetEccKeyCurName(nid), 0) < 1) {
    CAC_LOG_ERR(CacLib(ctx), "OSSL_PARAM_BLD_push_utf8_string group name failed.");
    DH(t, 48, OSSL_PARAM_BLD_free)(bld);
    return KZR_ERR_ASYM_PUSH_GROUP;
  }
  BIGNUM *d = SecureBn(t);
  BIGNUM *got = DH(t, 18, BN_bin2bn)(pri, int(priLen), d);
  if (got == nullptr) {
    CAC_LOG_ERR(CacLib(ctx), "BN_bin2bn pri key failed.");
    FreeBn(t, d);
    DH(t, 48, OSSL_PARAM_BLD_free)(bld);
    return KZR_ERR_ASYM_BIN2BN;
  }
  d = got;
  uint64_t ret = KZR_OK;
  OSSL_PARAM *params = nullptr;
  if (DH(t, 44, OSSL_PARAM_BLD_push_BN)(bld, OSSL_PKEY_PARAM_PRIV_KEY, d) < 1) {
    CAC_LOG_ERR(CacLib(ctx), "OSSL_PARAM_BLD_push_BN pri key is null.");
    DH(t, 48, OSSL_PARAM_BLD_free)(bld);
    ret = KZR_ERR_ASYM_PUSH_BN;
  } else if ((params = ToParams(t, bld)) == nullptr) {
    ret = KZR_ERR_ASYM_TO_PARAM;
  } else if (DH(t, 46, EVP_PKEY_fromdata)(pc, own, kSelKeypair, params) < 1) {
    CAC_LOG_ERR(CacLib(ctx), "EVP_PKEY_fromdata pri key is failed.");
    ret = KZR_ERR_ASYM_FROMDATA;
  }
  FreeBn(t, d);
  if (params != nullptr) DH(t, 47, OSSL_PARAM_free)(params);
  return ret;
}

uint64_t GeneratePubParam(KzrCtx *ctx, const DhFuns *t, EVP_PKEY_CTX *pc, int nid,
                          const uint8_t *peer, uint32_t peerLen, EVP_PKEY **peerKey) {
  uint8_t oct[kOctMax];
  VbrnBuff ob = {oct, kOctMax};
  uint64_t ret = ConvertBuffToOctString(ctx, peer, peerLen, &ob);
  if (ret != KZR_OK) {
    CAC_LOG_ERR(CacLib(ctx), "ConvertBuffToOctString failed, ret = %lu.", (unsigned long)ret);
    return ret;
  }
  OSSL_PARAM_BLD *bld = DH(t, 41, OSSL_PARAM_BLD_new)();
  if (bld == nullptr) {
    CAC_LOG_ERR(CacLib(ctx), "OSSL_PARAM_BLD_new bldPub is null.");
    return KZR_ERR_ASYM_BLD_NEW;
  }
  OSSL_PARAM *params = nullptr;
  if (DH(t, 42, OSSL_PARAM_BLD_push_utf8_string)(bld, OSSL_PKEY_PARAM_GROUP_NAME,
                                                 GetEccKeyCurName(nid), 0) < 1) {
    CAC_LOG_ERR(CacLib(ctx), "OSSL_PARAM_BLD_push_utf8_string pub group name failed.");
    DH(t, 48, OSSL_PARAM_BLD_free)(bld);
    ret = KZR_ERR_ASYM_PUSH_GROUP;
  } else if (DH(t, 43, OSSL_PARAM_BLD_push_octet_string)(bld, OSSL_PKEY_PARAM_PUB_KEY, oct,
                                                         ob.len) < 1) {
    CAC_LOG_ERR(CacLib(ctx), "OSSL_PARAM_BLD_push_octet_string pub key x is null.");
    DH(t, 48, OSSL_PARAM_BLD_free)(bld);
    ret = KZR_ERR_ASYM_PUSH_PUB;
  } else if ((params = ToParams(t, bld)) == nullptr) {
    ret = KZR_ERR_ASYM_TO_PARAM;
  } else if (DH(t, 46, EVP_PKEY_fromdata)(pc, peerKey, kSelPublic, params) < 1) {
    CAC_LOG_ERR(CacLib(ctx), "EVP_PKEY_fromdata pub key is failed.");
    ret = KZR_ERR_ASYM_FROMDATA;
  }
  if (params != nullptr) DH(t, 47, OSSL_PARAM_free)(params);
  return ret;
}

uint64_t ConvertPointToEVPKey(KzrCtx *ctx, const DhFuns *t, int nid, const uint8_t *pri,
                              uint32_t priLen, const uint8_t *peer, uint32_t peerLen,
                              EVP_PKEY **own, EVP_PKEY **peerKey) {
  EVP_PKEY_CTX *pc = DH(t, 39, EVP_PKEY_CTX_new_from_name)(nullptr, "EC", nullptr);
  if (pc == nullptr) {
    CAC_LOG_ERR(CacLib(ctx), "EVP_PKEY_CTX_new_from_name ctx is null.");
    return KZR_ERR_ASYM_CTX_NAME;
  }
  uint64_t ret = KZR_OK;
  if (DH(t, 40, EVP_PKEY_fromdata_init)(pc) < 1) {
    CAC_LOG_ERR(CacLib(ctx), "EVP_PKEY_fromdata_init init failed.");
    ret = KZR_ERR_ASYM_FROMDATA_INIT;
  } else if ((ret = GeneratePriParam(ctx, t, pc, nid, pri, priLen, own)) != KZR_OK) {
    CAC_LOG_ERR(CacLib(ctx), "GeneratePriParam failed, ret = %lu.", (unsigned long)ret);
  } else if ((ret = GeneratePubParam(ctx, t, pc, nid, peer, peerLen, peerKey)) != KZR_OK) {
    CAC_LOG_ERR(CacLib(ctx), "GeneratePubParam failed, ret = %lu.", (unsigned long)ret);
  }
  DH(t, 26, EVP_PKEY_CTX_free)(pc);
  return ret;
}

uint64_t DeriveSharedKey(KzrCtx *ctx, const DhFuns *t, EVP_PKEY *own, EVP_PKEY *peer,
                         uint8_t *secret, uint32_t *secretLen) {
  EVP_PKEY_CTX *dc = DH(t, 22, EVP_PKEY_CTX_new)(own, nullptr);
  if (dc == nullptr) {
    CAC_LOG_ERR(CacLib(ctx), "EVP_PKEY_CTX_new is null.");
    return KZR_ERR_DH_DERIVE;
  }
  uint8_t local[CAC_DH_SECRET_MAX];
  size_t len = 0;
  uint64_t ret = KZR_ERR_DH_DERIVE;
  int r = DH(t, 23, EVP_PKEY_derive_init)(dc);
  if (r < 1) {
    CAC_LOG_ERR(CacLib(ctx), "EVP_PKEY_derive_init failed, ret = %d.", r);
  } else if ((r = DH(t, 24, EVP_PKEY_derive_set_peer)(dc, peer)) < 1) {
    CAC_LOG_ERR(CacLib(ctx), "EVP_PKEY_derive_set_peer failed, ret = %d.", r);
  } else if ((r = DH(t, 25, EVP_PKEY_derive)(dc, nullptr, &len)) < 1 || len > *secretLen) {
    CAC_LOG_ERR(CacLib(ctx), "EVP_PKEY_derive for len failed, ret = %d.", r);
  } else if ((r = DH(t, 25, EVP_PKEY_derive)(dc, local, &len)) < 1) {
    CAC_LOG_ERR(CacLib(ctx), "EVP_PKEY_derive failed, ret = %d.", r);
  } else if (len > *secretLen) {
    CAC_LOG_ERR(CacLib(ctx), "Memory Copy failed, copyLen %u.", uint32_t(len));
  } else {
    memcpy(secret, local, len);
    *secretLen = uint32_t(len);
    ret = KZR_OK;
  }
  OPENSSL_cleanse(local, sizeof(local));
  DH(t, 26, EVP_PKEY_CTX_free)(dc);
  return ret;
}

}  // namespace

extern "C" {

uint32_t CacCheckSupportDHAlg(uint32_t algId) {
  return algId >= CAC_ALG_DH_X25519 && algId <= CAC_ALG_DH_P521 ? 1u : 0u;
}

uint64_t CacCheckDhParam(const DhFuns *table) {
  if (table == nullptr) return KZR_ERR_PARAM;
  for (unsigned i = 0; i < CAC_DH_FUNS_NUM; ++i) {
    if (i < CAC_DH_FUNS_REQUIRED_END && (i <= 27 || i >= 37) && table->slot[i] == nullptr) {
      return KZR_ERR_PARAM;
    }
  }
  return KZR_OK;
}

uint64_t CacAsymGenKeypair(KzrCtx *ctx, const DhFuns *table, uint32_t algId, uint8_t *pri,
                           uint32_t *priLen, uint8_t *pub, uint32_t *pubLen) {
  if (pri == nullptr || priLen == nullptr || pub == nullptr || pubLen == nullptr) {
    return KZR_ERR_PARAM;
  }
  int nid = NidOfAlg(algId);
  if (CacCheckDhParam(table) != KZR_OK) {
    CAC_LOG_ERR(CacLib(ctx), "create keypair CacCheckDhParam failed.");
    return KZR_ERR_PARAM;
  }
  EVP_PKEY *key = nullptr;
  uint64_t ret = GenKeypairPrepare(ctx, table, nid, &key);
  if (ret != KZR_OK) {
    CAC_LOG_ERR(CacLib(ctx), "GenKeypairPrepare failed, ret = %lu.", (unsigned long)ret);
  } else if (nid == kNidX25519) {
    ret = GetX25519KeyPairInfo(ctx, table, key, pri, priLen, pub, pubLen);
  } else {
    ret = GetECCKeyPairInfo(ctx, table, nid, key, pri, priLen, pub, pubLen);
  }
  if (key != nullptr) DH(table, 27, EVP_PKEY_free)(key);
  return ret;
}

uint64_t CacAsymShareKeyDerive(KzrCtx *ctx, const DhFuns *table, uint32_t algId,
                               const uint8_t *pri, uint32_t priLen, const uint8_t *peerPub,
                               uint32_t peerPubLen, uint8_t *secret, uint32_t *secretLen) {
  if (pri == nullptr || peerPub == nullptr || secret == nullptr || secretLen == nullptr ||
      *secretLen > CAC_DH_SECRET_MAX) {
    CAC_LOG_ERR(CacLib(ctx), "invalid param.");
    return KZR_ERR_DH_DERIVE;
  }
  if (CacCheckDhParam(table) != KZR_OK) {
    CAC_LOG_ERR(CacLib(ctx), "derive key CacCheckDhParam failed.");
    return KZR_ERR_PARAM;
  }
  int nid = NidOfAlg(algId);
  EVP_PKEY *own = nullptr;
  EVP_PKEY *peer = nullptr;
  uint64_t ret = KZR_OK;
  if (nid == kNidX25519) {
    peer = DH(table, 12, EVP_PKEY_new_raw_public_key)(kNidX25519, nullptr, peerPub, peerPubLen);
    if (peer == nullptr) {
      CAC_LOG_ERR(CacLib(ctx), "EVP_PKEY_new_raw_public_key public key is null.");
      ret = KZR_ERR_DH_DERIVE;
    } else if ((own = DH(table, 13, EVP_PKEY_new_raw_private_key)(kNidX25519, nullptr, pri,
                                                                    priLen)) == nullptr) {
      CAC_LOG_ERR(CacLib(ctx), "EVP_PKEY_new_raw_private_key private key is null.");
      ret = KZR_ERR_DH_DERIVE;
    }
  } else if ((ret = ConvertPointToEVPKey(ctx, table, nid, pri, priLen, peerPub, peerPubLen, &own,
                                         &peer)) != KZR_OK) {
    CAC_LOG_ERR(CacLib(ctx), "ConvertPointToEVPKey failed, ret = %lu.", (unsigned long)ret);
  }
  if (ret != KZR_OK) {
    CAC_LOG_ERR(CacLib(ctx), "ShareKeyDerivePrepare failed, ret = %lu.", (unsigned long)ret);
  } else if ((ret = DeriveSharedKey(ctx, table, own, peer, secret, secretLen)) != KZR_OK) {
    CAC_LOG_ERR(CacLib(ctx), "DeriveSharedKey failed, ret = %lu.", (unsigned long)ret);
  }
  if (own != nullptr) DH(table, 27, EVP_PKEY_free)(own);
  if (peer != nullptr) DH(table, 27, EVP_PKEY_free)(peer);
  return ret;
}

}  // extern "C"
