// Work keys of the data-protection products: PBKDF2 of a master key handed
// out by the key store, for a new product from the domain's active key, for
// a stored one from the key its header names. In enclave mode the trusted
// application derives the key and the store hands out the work key itself;
// CacEnvPbkdf2 then takes it over as it is.
#include "kzr_ksf.h"
#include "kzr_sys.h"
#include "sdp_internal.h"

namespace {

// Room for the key store's hand-out: the master key (164 bytes at most) in
// software mode, the work key of the wanted length in enclave mode.
uint32_t HandOutLen(KzrCtx *ctx, uint32_t keyLen) {
  // Callers store the result in mk.len, which goes to the key store as capacity and then to Derive
  // as the length of the hand-out.
  return PriKzrSysGetIsEnclave(ctx) == 1 ? keyLen : KZR_MK_KEY_MAX;
}

// Last step of every work-key function here. Any failure is reported as KZR_ERR_KDF, so callers
// cannot tell a failed derivation from a short one.
uint64_t Derive(KzrCtx *ctx, uint8_t *mk, uint32_t mkLen, uint32_t kdf, const uint8_t *salt,
                uint32_t saltLen, uint32_t iter, uint8_t *key, uint32_t keyLen) {
  CacMkParam m;
  CacInitMkParam(&m, mk, mkLen);
  CacWkParam w;
  CacInitWkParam(&w, kdf, key, keyLen, salt, saltLen, iter);
  uint64_t ret = CacEnvPbkdf2(ctx, &m, &w);
  // A success with another output length counts as failure; otherwise the caller would use a key
  // that is only partly filled.
  if (ret == KZR_OK && w.outLen != keyLen) ret = KZR_ERR_KDF;
  // No partial key is left behind, so callers need not clear the buffer when derivation fails.
  if (ret != KZR_OK) OPENSSL_cleanse(key, keyLen);
  return ret == KZR_OK ? uint64_t{KZR_OK} : uint64_t{KZR_ERR_KDF};
}

const KzrTypePref kActivePref = {3, {3, 1, 2, 0, 0, 0, 0}};

}  // namespace

// A length of 0 succeeds without touching buf, so ciphers without an IV need no special case.
// failMsg is printed through "%s" and is never treated as a format.
uint64_t SdpRandom(KzrCtx *ctx, uint8_t *buf, uint32_t len, const char *failMsg) {
  if (len == 0) return KZR_OK;
  if (CacAdaptRandom(ctx, buf, len) != KZR_OK) {
    SDP_LOG_ERR(ctx, "%s", failMsg);
    return KZR_ERR_RANDOM;
  }
  return KZR_OK;
}

// Makes the key for a new product from the domain's active key and returns in out what a reader
// needs to derive it again. The salt comes from the key store call, the IV from SdpRandom.
uint64_t GetWorkKey(KzrCtx *ctx, uint32_t alg, uint32_t domain, uint32_t version, SdpNewWk *out,
                    uint8_t *iv, uint32_t ivLen, uint8_t *key, uint32_t keyLen) {
  if (out == nullptr || key == nullptr || keyLen == 0 || keyLen > SDP_WK_MAX) return KZR_ERR_PARAM;
  SdpSecret<KZR_MK_KEY_MAX> mk;
  // Set before the store is called, because the length is passed by address and then tells Derive
  // how many bytes of mk count.
  mk.len = HandOutLen(ctx, keyLen);
  // Filled by the key store. This file reads only cfg[3], the iteration count, and cfg[4], the
  // KDF.
  uint32_t cfg[6] = {};
  KzrWkPbkdf2 p = {out->salt, sizeof(out->salt), 0};
  KzrMkInfo info = {};
  uint64_t ret = GetWkByActiveMkEx(ctx, domain, &kActivePref, alg, version == 1 ? 1 : 0, mk.b,
                                   &mk.len, cfg, &p, &info);
  if (ret != KZR_OK) {
    SDP_LOG_ERR(ctx, "[SDP] KZR get Enclave WK failed. return = %lu",
                static_cast<unsigned long>(ret));
    return ret;
  }
  out->saltLen = p.saltLen;
  out->iter = p.iter;
  // Version 1 always gets the SHA-256 KDF and ignores cfg[4]; other versions follow the
  // configuration.
  out->kdfAlg = version == 1 ? CAC_ALG_PBKDF2_SHA256 : cfg[4];
  // The IV is optional: a null pointer or length 0 skips it. It is drawn before the derivation, so
  // a random failure returns with key still untouched.
  if (iv != nullptr && ivLen != 0 &&
      SdpRandom(ctx, iv, ivLen, "[SDP] CAC calculate random failed.") != KZR_OK) {
    return KZR_ERR_RANDOM;
  }
  ret = Derive(ctx, mk.b, mk.len, out->kdfAlg, out->salt, out->saltLen, out->iter, key, keyLen);
  if (ret != KZR_OK) {
    SDP_LOG_ERR(ctx, "[SDP] CacEnvPbkdf2 derive WK failed.");
    return ret;
  }
  // Set last, so the key id in out is meaningful only after a successful return; salt, count and
  // KDF may already be filled when a later step fails.
  out->keyId = info.keyId;
  return KZR_OK;
}

// Sibling of GetWorkKey that also returns the hash of the master key, for products whose readers
// look the key up by id and hash. It draws no IV, and takes count and KDF from the configuration.
uint64_t GetWorkKeyWithHash(KzrCtx *ctx, uint32_t alg, uint32_t domain, uint32_t cfgFlag,
                            SdpNewWk *out, uint8_t *key, uint32_t keyLen) {
  if (out == nullptr || key == nullptr || keyLen == 0 || keyLen > SDP_WK_MAX) return KZR_ERR_PARAM;
  SdpSecret<KZR_MK_KEY_MAX> mk;
  mk.len = HandOutLen(ctx, keyLen);
  uint32_t cfg[6] = {};
  uint64_t ret = GetWkByActiveMkWithHash(ctx, domain, alg, out->salt, sizeof(out->salt), cfgFlag,
                                         mk.b, &mk.len, &out->keyId, out->mkHash,
                                         sizeof(out->mkHash), cfg, &out->saltLen);
  if (ret != KZR_OK) {
    SDP_LOG_ERR(ctx, "[SDP] Get active MK failed %lu.", static_cast<unsigned long>(ret));
    return ret;
  }
  out->iter = cfg[3];
  out->kdfAlg = cfg[4];
  ret = Derive(ctx, mk.b, mk.len, out->kdfAlg, out->salt, out->saltLen, out->iter, key, keyLen);
  // Only logs; Derive has already wiped key, and the code goes to the caller through the common
  // return.
  if (ret != KZR_OK) {
    SDP_LOG_ERR(ctx, "[SDP] Get derive Wk by MK failed %lu", static_cast<unsigned long>(ret));
  }
  return ret;
}

// Counterpart of GetWorkKeyWithHash: derives the key of a stored product. Domain, id, hash, KDF,
// salt and count must all be those of the writer.
uint64_t GetWorkKeyByIDHash(KzrCtx *ctx, uint32_t alg, uint32_t domain, uint32_t keyId,
                            uint8_t kdfShortCode, const uint8_t *hash, uint32_t hashLen,
                            const uint8_t *salt, uint32_t saltLen, uint32_t iter, uint8_t *key,
                            uint32_t keyLen) {
  // The KDF code is resolved before the key arguments are checked, so an unknown code is the error
  // reported when both are wrong.
  uint32_t kdf = 0;
  uint64_t ret = CvtShortCodeToKdfAlg(kdfShortCode, &kdf);
  if (ret != KZR_OK) {
    SDP_LOG_ERR(ctx, "[SDP] invalid kdfAlgId %hhu.", kdfShortCode);
    return ret;
  }
  if (key == nullptr || keyLen == 0 || keyLen > SDP_WK_MAX) return KZR_ERR_PARAM;
  SdpSecret<KZR_MK_KEY_MAX> mk;
  mk.len = HandOutLen(ctx, keyLen);
  // Carries the same KDF, count and salt that Derive gets below. In enclave mode the work key is
  // made from this copy, in software mode by Derive, so the two must agree.
  KzrWkDerive d = {alg, kdf, iter, salt, saltLen};
  ret = GetWkByMkIDHash(ctx, domain, keyId, hash, hashLen, &d, mk.b, &mk.len);
  if (ret != KZR_OK) {
    SDP_LOG_ERR(ctx, "[SDP] GetWorkKeyByIDHash get WK failed %lu.",
                static_cast<unsigned long>(ret));
    return ret;
  }
  ret = Derive(ctx, mk.b, mk.len, kdf, salt, saltLen, iter, key, keyLen);
  if (ret != KZR_OK) SDP_LOG_ERR(ctx, "[SDP] GetWorkKeyByIDHash CacEnvPbkdf2 derive WK failed.");
  return ret;
}

// Like GetWorkKeyByIDHash, but the hash is optional and a zero count or an empty salt is refused
// up front, since these values can come from a stored header.
uint64_t GetWorkKeyByIDEx(KzrCtx *ctx, uint32_t domain, uint32_t keyId, uint32_t alg,
                          const uint8_t *hash, uint32_t hashLen, const uint8_t *salt,
                          uint32_t saltLen, uint8_t *key, uint32_t keyLen, uint32_t iter,
                          uint8_t kdfShortCode) {
  if (iter == 0 || salt == nullptr || saltLen == 0 || key == nullptr || keyLen == 0 ||
      keyLen > SDP_WK_MAX) {
    SDP_LOG_ERR(ctx, "%s - %d, parameter invalid.", "GetWorkKeyByIDEx", __LINE__);
    return KZR_ERR_PARAM;
  }
  uint32_t kdf = 0;
  uint64_t ret = CvtShortCodeToKdfAlg(kdfShortCode, &kdf);
  if (ret != KZR_OK) {
    SDP_LOG_ERR(ctx, "[SDP] Invalid kdf alg %hhu.", kdfShortCode);
    return ret;
  }
  SdpSecret<KZR_MK_KEY_MAX> mk;
  mk.len = HandOutLen(ctx, keyLen);
  KzrWkDerive d = {alg, kdf, iter, salt, saltLen};
  // A null hash selects the lookup by domain and id only, as for version-1 cipher texts, whose
  // header supplies no hash. Both branches leave the hand-out in mk for the shared derivation
  // below.
  if (hash != nullptr) {
    ret = GetWkByMkIDHash(ctx, domain, keyId, hash, hashLen, &d, mk.b, &mk.len);
    if (ret != KZR_OK) {
      SDP_LOG_ERR(ctx, "[SDP] GetWorkKeyByIDHash get WK failed failed %lu.",
                  static_cast<unsigned long>(ret));
      return ret;
    }
  } else {
    ret = GetWkByMkDetail(ctx, domain, keyId, &d, mk.b, &mk.len);
    if (ret != KZR_OK) {
      SDP_LOG_ERR(ctx, "[SDP] GetWkByMkDetail get WK failed %lu.", static_cast<unsigned long>(ret));
      return ret;
    }
  }
  ret = Derive(ctx, mk.b, mk.len, kdf, salt, saltLen, iter, key, keyLen);
  if (ret != KZR_OK) {
    SDP_LOG_ERR(ctx, "[SDP] GetWorkKeyByIDEx CacEnvPbkdf2 derive WK failed %lu.",
                static_cast<unsigned long>(ret));
  }
  return ret;
}
