// The public read side and work-key delivery. Every operation checks the
// context and its arguments, takes its lock mask (locks 0, 1, 3 in that
// order), runs the running check and delegates to the in-memory key store.
// Master keys fetched for a work key pass through a local buffer that is
// cleared before the operation returns.
#include <string.h>

#include <openssl/crypto.h>

#include "cac_adapter.h"
#include "cac_env.h"
#include "kzr_api.h"
#include "kzr_codes.h"
#include "kzr_ctx.h"
#include "kzr_ksm.h"
#include "kzr_sys.h"

namespace {

constexpr uint32_t kContentMax = KZR_MK_CREATE_MAX;

// The part every query shares under its lock: the running check, then op.
template <typename Op>
uint64_t RunLocked(KzrCtx *ctx, const char *notRunning, Op op) {
  uint64_t ret = MemCheckKsfMemAndCfg(ctx);
  if (ret != KZR_OK && notRunning != nullptr) {
    KZR_LOG_ERR(ctx, "%s", notRunning);
    ret = KZR_ERR_NOT_RUNNING;
  }
  return ret == KZR_OK ? op() : ret;
}

// Runs op under mask after the checks every query shares; usable: the
// locks-ready check stands in for the context check.
template <typename Op>
uint64_t Query(KzrCtx *ctx, uint32_t mask, bool usable, const char *notRunning, Op op) {
  uint64_t ret = KZR_OK;
  if (usable) {
    ret = ctx != nullptr && CanUseKzr(ctx) == 1 ? uint64_t{KZR_OK} : uint64_t{KZR_ERR_NOT_USABLE};
  } else {
    ret = KzrCheckKzrCtx(ctx);
  }
  if (ret != KZR_OK) return ret;
  KzrThreadLock(ctx, 1, mask);
  ret = RunLocked(ctx, notRunning, op);
  KzrThreadUnlock(ctx, 1, mask);
  return ret;
}

// A read of the live image under lock 3 taken shared: reads run side by
// side, every change excludes them. In enclave mode the work key comes from
// the trusted application, whose channel takes one request at a time, so
// these reads keep lock 3 to themselves there.
template <typename Op>
uint64_t QueryRead(KzrCtx *ctx, const char *notRunning, Op op) {
  if (ctx != nullptr && ctx->isEnclave == 1) {
    return Query(ctx, KZR_LOCK_MASK_3, false, notRunning, op);
  }
  uint64_t ret = KzrCheckKzrCtx(ctx);
  if (ret != KZR_OK) return ret;
  KsmReadLock(ctx);
  ret = RunLocked(ctx, notRunning, op);
  KsmReadUnlock(ctx);
  return ret;
}

// Hands a fetched master key on as the work key of the given parameters.
uint64_t HandOver(KzrCtx *ctx, const uint8_t *mk, uint32_t mkLen, uint32_t wkAlg, uint32_t kdfAlg,
                  uint32_t iter, const uint8_t *salt, uint32_t saltLen, uint8_t *key,
                  uint32_t *keyLen, const char *failFmt) {
  KzrCaEnvExpRec wk = {wkAlg, kdfAlg, iter, const_cast<uint8_t *>(salt), saltLen, 0};
  uint64_t r = ExportWorkKey(ctx, mk, mkLen, &wk, key, keyLen);
  if (r != KZR_OK) KZR_LOG_ERR(ctx, failFmt, r);
  return r;
}

}  // namespace

extern "C" {

// ---- queries ------------------------------------------------------------------------

uint64_t MultiKzrGetMkStatus(KzrCtx *ctx, uint32_t domainId, uint32_t keyId, uint8_t *status) {
  uint64_t ret = KzrCheckKzrCtx(ctx);
  if (ret != KZR_OK) return ret;
  if (status == nullptr) {
    KZR_LOG_PARAM_INVALID(ctx);
    return KZR_ERR_PARAM;
  }
  return Query(ctx, KZR_LOCK_MASK_0, false, nullptr,
               [&] { return MemGetMkStatus(ctx, domainId, keyId, status); });
}

int32_t MultiKzrGetMkCount(KzrCtx *ctx) {
  int32_t n = -1;
  Query(ctx, KZR_LOCK_MASK_0, false, nullptr, [&] {
    n = MemGetMkCount(ctx);
    return uint64_t{KZR_OK};
  });
  return n;
}

int32_t MultiKzrGetMkCountByDomain(KzrCtx *ctx, uint32_t domainId) {
  int32_t n = -1;
  Query(ctx, KZR_LOCK_MASK_0, false, nullptr, [&] {
    n = MemGetMkCountByDomain(ctx, domainId);
    return uint64_t{KZR_OK};
  });
  return n;
}

uint64_t MultiKzrGetMk(KzrCtx *ctx, int32_t index, KzrMkInfo *info) {
  if (ctx == nullptr || CanUseKzr(ctx) != 1) return KZR_ERR_NOT_USABLE;
  if (index < 0 || info == nullptr) {
    KZR_LOG_PARAM_INVALID(ctx);
    return KZR_ERR_PARAM;
  }
  return Query(ctx, KZR_LOCK_MASK_0, true, nullptr, [&] { return MemGetMkInfo(ctx, index, info); });
}

uint64_t MultiKzrGetMkDetail(KzrCtx *ctx, uint32_t domainId, uint32_t keyId, KzrMkInfo *info,
                             uint8_t *key, uint32_t *keyLen) {
  uint64_t ret = KzrCheckKzrCtx(ctx);
  if (ret != KZR_OK) return ret;
  if (key == nullptr || keyLen == nullptr) {
    KZR_LOG_PARAM_INVALID(ctx);
    return KZR_ERR_PARAM;
  }
  if ((ret = CacNotSupportUnderTee(ctx)) != KZR_OK) return ret;
  return QueryRead(ctx, nullptr, [&] {
    return MemGetMkDetailReport(ctx, domainId, keyId, info, key, keyLen, 0);
  });
}

uint64_t MultiKzrGetMkDetailByHash(KzrCtx *ctx, const uint8_t *hash, uint32_t hashLen,
                                   KzrMkInfo *info, uint8_t *key, uint32_t *keyLen) {
  uint64_t ret = KzrCheckKzrCtx(ctx);
  if (ret != KZR_OK) return ret;
  if (hash == nullptr || key == nullptr || keyLen == nullptr) {
    KZR_LOG_PARAM_INVALID(ctx);
    return KZR_ERR_PARAM;
  }
  if ((ret = CacNotSupportUnderTee(ctx)) != KZR_OK) return ret;
  if (hashLen != KZR_MK_HASH_LEN) {
    KZR_LOG_ERR(ctx, "hashLen must be given %u, but %u, so input-buff insufficient.",
                KZR_MK_HASH_LEN, hashLen);
    return KZR_ERR_HASH_LEN;
  }
  return Query(ctx, KZR_LOCK_MASK_0, false, "KzrGetMkDetailByHash, KZR not running.", [&] {
    return MemGetMkDetailByHash(ctx, hash, hashLen, info, key, keyLen, 0);
  });
}

uint64_t MultiKzrGetMkInfoByContent(KzrCtx *ctx, const uint8_t *key, uint32_t keyLen,
                                    KzrMkInfo *info) {
  uint64_t ret = KzrCheckKzrCtx(ctx);
  if (ret != KZR_OK) return ret;
  if (key == nullptr || info == nullptr || keyLen == 0 || keyLen > kContentMax) {
    KZR_LOG_PARAM_INVALID(ctx);
    return KZR_ERR_PARAM;
  }
  return Query(ctx, KZR_LOCK_MASK_0, false, "KzrGetMkInfoByContent, KZR not running.",
               [&] { return MemGetMkInfoByContent(ctx, key, keyLen, info); });
}

uint64_t MultiKzrGetMkHash(KzrCtx *ctx, uint32_t domainId, uint32_t keyId, uint8_t *hash,
                           uint32_t *hashLen) {
  uint64_t ret = KzrCheckKzrCtx(ctx);
  if (ret != KZR_OK) return ret;
  if (hash == nullptr || hashLen == nullptr) {
    KZR_LOG_PARAM_INVALID(ctx);
    return KZR_ERR_PARAM;
  }
  return Query(ctx, KZR_LOCK_MASK_0, false, nullptr,
               [&] { return MemGetMkHash(ctx, domainId, keyId, hash, hashLen); });
}

uint64_t MultiKzrGetActiveMk(KzrCtx *ctx, uint32_t domainId, KzrMkInfo *info, uint8_t *key,
                             uint32_t *keyLen) {
  uint64_t ret = KzrCheckKzrCtx(ctx);
  if (ret != KZR_OK) return ret;
  if (key == nullptr || keyLen == nullptr) {
    KZR_LOG_PARAM_INVALID(ctx);
    return KZR_ERR_PARAM;
  }
  if ((ret = CacNotSupportUnderTee(ctx)) != KZR_OK) return ret;
  const KzrTypePref pref = {3, {3, 1, 2}};
  return QueryRead(ctx, "KzrGetActiveMk, KZR not running.",
               [&] { return MemGetActiveMk(ctx, domainId, &pref, info, key, keyLen, 0); });
}

uint64_t MultiKzrGetMaxMkId(KzrCtx *ctx, uint32_t domainId, uint32_t *keyId) {
  if (ctx == nullptr || CanUseKzr(ctx) != 1) return KZR_ERR_NOT_USABLE;
  if (keyId == nullptr) return KZR_ERR_PARAM;
  return Query(ctx, KZR_LOCK_MASK_0, true, nullptr,
               [&] { return GetEndMkId(ctx, 0, domainId, keyId, 2); });
}

uint64_t MultiKzrGetMinMkId(KzrCtx *ctx, uint32_t domainId, uint32_t *keyId) {
  if (ctx == nullptr || CanUseKzr(ctx) != 1) return KZR_ERR_NOT_USABLE;
  if (keyId == nullptr) return KZR_ERR_PARAM;
  return Query(ctx, KZR_LOCK_MASK_0, true, nullptr,
               [&] { return GetEndMkId(ctx, 0, domainId, keyId, 1); });
}

uint64_t MultiKzrGetRootKeyInfo(KzrCtx *ctx, uint8_t attributes[24]) {
  if (ctx == nullptr || CanUseKzr(ctx) != 1) return KZR_ERR_NOT_USABLE;
  if (attributes == nullptr) return KZR_ERR_PARAM;
  return Query(ctx, KZR_LOCK_MASK_0, true, nullptr, [&] { return MemGetRkAttr(ctx, attributes); });
}

uint64_t KzrGetMkByIDHash(KzrCtx *ctx, uint32_t domainId, uint32_t keyId, const uint8_t *hash,
                          uint32_t hashLen, uint8_t *key, uint32_t *keyLen) {
  uint64_t ret = KzrCheckKzrCtx(ctx);
  if (ret != KZR_OK) return ret;
  if (hash == nullptr || hashLen < KZR_MK_HASH_LEN || key == nullptr || keyLen == nullptr) {
    KZR_LOG_PARAM_INVALID(ctx);
    return KZR_ERR_PARAM;
  }
  return QueryRead(ctx, nullptr, [&] {
    return MemGetMkByIDHash(ctx, domainId, keyId, hash, hashLen, key, keyLen);
  });
}

uint64_t KzrPriGetActiveMk(KzrCtx *ctx, uint32_t domainId, const KzrTypePref *pref,
                           KzrMkInfo *info, uint8_t *key, uint32_t *keyLen, uint32_t algCfg[6]) {
  uint64_t ret = KzrCheckKzrCtx(ctx);
  if (ret != KZR_OK) return ret;
  if (pref == nullptr || key == nullptr || keyLen == nullptr || algCfg == nullptr) {
    KZR_LOG_PARAM_INVALID(ctx);
    return KZR_ERR_PARAM;
  }
  if ((ret = CacNotSupportUnderTee(ctx)) != KZR_OK) return ret;
  return QueryRead(ctx, nullptr, [&] {
    uint64_t r = MemGetActiveMk(ctx, domainId, pref, info, key, keyLen, 0);
    if (r == KZR_OK) r = MemGetCfgKsfCnf(ctx, algCfg);
    return r;
  });
}

uint64_t KzrGetActiveMkWithHash(KzrCtx *ctx, uint32_t domainId, uint8_t *key, uint32_t *keyLen,
                                uint32_t *keyId, uint8_t *hash, uint32_t hashLen,
                                uint32_t algCfg[6]) {
  uint64_t ret = KzrCheckKzrCtx(ctx);
  if (ret != KZR_OK) return ret;
  if (key == nullptr || keyLen == nullptr || keyId == nullptr || hash == nullptr ||
      algCfg == nullptr) {
    KZR_LOG_PARAM_INVALID(ctx);
    return KZR_ERR_PARAM;
  }
  return QueryRead(ctx, nullptr, [&] {
    uint64_t r = MemGetActiveMkWithHash(ctx, domainId, key, keyLen, keyId, hash, hashLen);
    if (r == KZR_OK) r = MemGetCfgKsfCnf(ctx, algCfg);
    return r;
  });
}

uint64_t KzrGetMkDetailInternal(KzrCtx *ctx, uint32_t domainId, uint32_t keyId, KzrMkInfo *info,
                                uint8_t *key, uint32_t *keyLen) {
  uint64_t ret = KzrCheckKzrCtx(ctx);
  if (ret != KZR_OK) return ret;
  if (key == nullptr || keyLen == nullptr) {
    KZR_LOG_PARAM_INVALID(ctx);
    return KZR_ERR_PARAM;
  }
  return QueryRead(ctx, nullptr, [&] {
    return MemGetMkDetailReport(ctx, domainId, keyId, info, key, keyLen, 0);
  });
}

uint64_t KzrGetMkStatus(uint32_t domainId, uint32_t keyId, uint8_t *status) {
  return MultiKzrGetMkStatus(GetKzrCtx(), domainId, keyId, status);
}
int32_t KzrGetMkCount(void) { return MultiKzrGetMkCount(GetKzrCtx()); }
int32_t KzrGetMkCountByDomain(uint32_t domainId) {
  return MultiKzrGetMkCountByDomain(GetKzrCtx(), domainId);
}
uint64_t KzrGetMk(int32_t index, KzrMkInfo *info) { return MultiKzrGetMk(GetKzrCtx(), index, info); }
uint64_t KzrGetMkDetail(uint32_t domainId, uint32_t keyId, KzrMkInfo *info, uint8_t *key,
                        uint32_t *keyLen) {
  return MultiKzrGetMkDetail(GetKzrCtx(), domainId, keyId, info, key, keyLen);
}
uint64_t KzrGetMkDetailByHash(const uint8_t *hash, uint32_t hashLen, KzrMkInfo *info, uint8_t *key,
                              uint32_t *keyLen) {
  return MultiKzrGetMkDetailByHash(GetKzrCtx(), hash, hashLen, info, key, keyLen);
}
uint64_t KzrGetMkInfoByContent(const uint8_t *key, uint32_t keyLen, KzrMkInfo *info) {
  return MultiKzrGetMkInfoByContent(GetKzrCtx(), key, keyLen, info);
}
uint64_t KzrGetMkHash(uint32_t domainId, uint32_t keyId, uint8_t *hash, uint32_t *hashLen) {
  return MultiKzrGetMkHash(GetKzrCtx(), domainId, keyId, hash, hashLen);
}
uint64_t KzrGetActiveMk(uint32_t domainId, KzrMkInfo *info, uint8_t *key, uint32_t *keyLen) {
  return MultiKzrGetActiveMk(GetKzrCtx(), domainId, info, key, keyLen);
}
uint64_t KzrGetMaxMkId(uint32_t domainId, uint32_t *keyId) {
  return MultiKzrGetMaxMkId(GetKzrCtx(), domainId, keyId);
}
uint64_t KzrGetMinMkId(uint32_t domainId, uint32_t *keyId) {
  return MultiKzrGetMinMkId(GetKzrCtx(), domainId, keyId);
}
uint64_t KzrGetRootKeyInfo(uint8_t attributes[24]) {
  return MultiKzrGetRootKeyInfo(GetKzrCtx(), attributes);
}

// ---- work-key delivery -----------------------------------------------------------------

uint64_t GetWkByActiveMk(KzrCtx *ctx, uint32_t domainId, const KzrTypePref *pref, uint32_t wkAlg,
                         uint32_t fixedSalt, uint8_t *key, uint32_t *keyLen, uint32_t algCfg[6],
                         KzrWkPbkdf2 *pbkdf2) {
  return GetWkByActiveMkEx(ctx, domainId, pref, wkAlg, fixedSalt, key, keyLen, algCfg, pbkdf2,
                           nullptr);
}

uint64_t GetWkByActiveMkEx(KzrCtx *ctx, uint32_t domainId, const KzrTypePref *pref,
                           uint32_t wkAlg, uint32_t fixedSalt, uint8_t *key, uint32_t *keyLen,
                           uint32_t algCfg[6], KzrWkPbkdf2 *pbkdf2, KzrMkInfo *info) {
  uint64_t ret = KzrCheckKzrCtx(ctx);
  if (ret != KZR_OK) return ret;
  if (pref == nullptr || key == nullptr || keyLen == nullptr || algCfg == nullptr ||
      pbkdf2 == nullptr || pbkdf2->salt == nullptr) {
    KZR_LOG_PARAM_INVALID(ctx);
    return KZR_ERR_PARAM;
  }
  return QueryRead(ctx, "GetWkByActiveMk, KZR not running.", [&] {
    (void)MemGetCfgKsfCnf(ctx, algCfg);
    uint32_t saltLen = fixedSalt == 1 ? 16 : (CfgGetSaltLen(ctx) == 0 ? 16 : CfgGetSaltLen(ctx));
    uint32_t iter = fixedSalt == 1 ? 1 : CfgGetWorkkeyIter(ctx);
    // The caller's salt buffer must hold the salt.
    if (pbkdf2->saltLen < saltLen) {
      KZR_LOG_PARAM_INVALID(ctx);
      return uint64_t{KZR_ERR_PARAM};
    }
    pbkdf2->saltLen = saltLen;
    pbkdf2->iter = iter;
    if (CacAdaptRandom(ctx, pbkdf2->salt, saltLen) != KZR_OK) {
      KZR_LOG_ERR(ctx, "[SDP] CAC calculate random failed.");
      return uint64_t{KZR_ERR_RANDOM};
    }
    uint8_t mk[KZR_MK_KEY_MAX];
    uint32_t mkLen = sizeof(mk);
    uint64_t r = MemGetActiveMk(ctx, domainId, pref, info, mk, &mkLen, 1);
    if (r != KZR_OK) {
      KZR_LOG_ERR(ctx, "MemGetActiveMk failed %lu", r);
    } else {
      // Version-1 products (fixed salt) derive with PBKDF2-SHA256 whatever
      // the configuration says; the trusted application must do the same.
      const uint32_t kdf = fixedSalt == 1 ? uint32_t{CAC_ALG_PBKDF2_SHA256} : CfgGetKdfAlg(ctx);
      r = HandOver(ctx, mk, mkLen, wkAlg, kdf, iter, pbkdf2->salt, saltLen, key, keyLen,
                   "GetWkByActiveMk get enclave wk failed %lu");
    }
    OPENSSL_cleanse(mk, sizeof(mk));
    return r;
  });
}

uint64_t GetWkByMkIDHash(KzrCtx *ctx, uint32_t domainId, uint32_t keyId, const uint8_t *hash,
                         uint32_t hashLen, const KzrWkDerive *derive, uint8_t *key,
                         uint32_t *keyLen) {
  uint64_t ret = KzrCheckKzrCtx(ctx);
  if (ret != KZR_OK) return ret;
  if (hash == nullptr || hashLen < KZR_MK_HASH_LEN || derive == nullptr || key == nullptr ||
      keyLen == nullptr) {
    KZR_LOG_PARAM_INVALID(ctx);
    return KZR_ERR_PARAM;
  }
  return QueryRead(ctx, "GetWkByActiveMk, KZR not running.", [&] {
    uint8_t mk[KZR_MK_KEY_MAX];
    uint32_t mkLen = sizeof(mk);
    uint64_t r = MemGetMkByIDHash(ctx, domainId, keyId, hash, hashLen, mk, &mkLen);
    if (r != KZR_OK) {
      KZR_LOG_ERR(ctx, "MemGetMkByIDHash fail %lu", r);
    } else {
      r = HandOver(ctx, mk, mkLen, derive->wkAlg, derive->kdfAlg, derive->iter, derive->salt,
                   derive->saltLen, key, keyLen, "GetWkByMkIDHash get enclave wk failed %lu");
    }
    OPENSSL_cleanse(mk, sizeof(mk));
    return r;
  });
}

uint64_t GetWkByMkDetail(KzrCtx *ctx, uint32_t domainId, uint32_t keyId,
                         const KzrWkDerive *derive, uint8_t *key, uint32_t *keyLen) {
  if (ctx == nullptr || derive == nullptr || key == nullptr || keyLen == nullptr) {
    return KZR_ERR_PARAM;
  }
  return QueryRead(ctx, "GetWkByActiveMk, KZR not running.", [&] {
    uint8_t mk[KZR_MK_KEY_MAX];
    uint32_t mkLen = sizeof(mk);
    uint64_t r = MemGetMkDetailReport(ctx, domainId, keyId, nullptr, mk, &mkLen, 1);
    if (r != KZR_OK) {
      KZR_LOG_ERR(ctx, "MemGetMkDetail failed %lu", r);
    } else {
      r = HandOver(ctx, mk, mkLen, derive->wkAlg, derive->kdfAlg, derive->iter, derive->salt,
                   derive->saltLen, key, keyLen, "GetWkByMkDetail get enclave wk failed %lu");
    }
    OPENSSL_cleanse(mk, sizeof(mk));
    return r;
  });
}

uint64_t GetWkByActiveMkWithHash(KzrCtx *ctx, uint32_t domainId, uint32_t wkAlg, uint8_t *salt,
                                 uint32_t saltCap, uint32_t saltChoice, uint8_t *key,
                                 uint32_t *keyLen, uint32_t *keyId, uint8_t *hash,
                                 uint32_t hashCap, uint32_t algCfg[6], uint32_t *saltLenUsed) {
  uint64_t ret = KzrCheckKzrCtx(ctx);
  if (ret != KZR_OK) return ret;
  if (salt == nullptr || key == nullptr || keyLen == nullptr || keyId == nullptr ||
      hash == nullptr || algCfg == nullptr || saltLenUsed == nullptr) {
    KZR_LOG_PARAM_INVALID(ctx);
    return KZR_ERR_PARAM;
  }
  return QueryRead(ctx, "GetWkByActiveMk, KZR not running.", [&] {
    (void)MemGetCfgKsfCnf(ctx, algCfg);
    uint32_t saltLen = CfgGetSaltLen(ctx) != 0 && saltChoice == 1 ? CfgGetSaltLen(ctx) : 8;
    if (saltCap < saltLen) {
      KZR_LOG_PARAM_INVALID(ctx);
      return uint64_t{KZR_ERR_PARAM};
    }
    if (CacAdaptRandom(ctx, salt, saltLen) != KZR_OK) {
      KZR_LOG_ERR(ctx, "[SDP] CAC calculate random failed.");
      return uint64_t{KZR_ERR_RANDOM};
    }
    uint8_t mk[KZR_MK_KEY_MAX];
    uint32_t mkLen = sizeof(mk);
    uint64_t r = MemGetActiveMkWithHash(ctx, domainId, mk, &mkLen, keyId, hash, hashCap);
    if (r != KZR_OK) {
      KZR_LOG_ERR(ctx, "MemGetActiveMkWithHash failed %lu", r);
    } else {
      r = HandOver(ctx, mk, mkLen, wkAlg, CfgGetKdfAlg(ctx), CfgGetWorkkeyIter(ctx), salt, saltLen,
                   key, keyLen, "GetWkByActiveMk get enclave wk failed %lu");
    }
    OPENSSL_cleanse(mk, sizeof(mk));
    if (r == KZR_OK) *saltLenUsed = saltLen;
    return r;
  });
}

}  // extern "C"
