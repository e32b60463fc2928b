// Asymmetric keys in the key-store export and import: domain and key-type
// checks, filters by domain and domain type, the swap of an exported
// snapshot's keys, and the import of keys from another snapshot, with their
// private keys moved into the trusted application in enclave mode.
#include <openssl/crypto.h>
#include <string.h>

#include "cac_adapter.h"
#include "cac_env.h"
#include "kzr_ctx.h"
#include "kzr_ksf.h"
#include "kzr_rk.h"
#include "vbrn_util.h"

namespace {

constexpr uint32_t kPriExtra = 68;

bool InDomains(uint32_t domainId, const KzrDomainList *list) {
  if (list == nullptr || list->count == 0 || list->ids == nullptr) return false;
  if (list->count == 1 && list->ids[0] == KZR_ALL_DOMAINS) return true;
  for (uint32_t i = 0; i < list->count; i++) {
    if (list->ids[i] == domainId) return true;
  }
  return false;
}

MemOrselKey *KeyAt(const VbrnArr *arr, int32_t i) {
  return static_cast<MemOrselKey *>(VbrnArrGetAt(arr, i));
}

// A key of the domain with the same private-key hash is in the set.
bool HasPrivateHash(const OrselKsfMem *set, uint32_t domainId, const uint8_t *hash) {
  int32_t n = VbrnArrGetCount(set->keys);
  for (int32_t j = 0; j < n; j++) {
    const MemOrselKey *k = KeyAt(set->keys, j);
    if (k != nullptr && k->info.domainId == domainId &&
        CRYPTO_memcmp(k->pair.pri.hash, hash, KZR_MK_HASH_LEN) == 0) {
      return true;
    }
  }
  return false;
}

uint64_t FindSets(KzrCtx *ctx, KzrKsfMem *dst, const KzrKsfMem *src, bool replace,
                  OrselKsfMem **to, const OrselKsfMem **from) {
  *to = KzrGetOrselKsfMemByTag(dst, KZR_ORSEL_ASYM_TAG);
  if (*to == nullptr) {
    KZR_LOG_ERR(ctx, replace ? "get tirsel Ksf Mem failed for replace" : "get tirsel Ksf Mem failed");
    return KZR_ERR_NO_ASYM_SET;
  }
  *from = KzrGetOrselKsfMemByTag(src, KZR_ORSEL_ASYM_TAG);
  if (*from == nullptr) {
    KZR_LOG_ERR(ctx, replace ? "get import tirsel Ksf Mem failed for replace"
                             : "get import tirsel Ksf Mem failed");
    return KZR_ERR_NO_ASYM_SET;
  }
  return KZR_OK;
}

// Plain private key of a software store into the trusted application,
// bound to the target set's protect key.
uint64_t ReEncryptV1V2PriKeyInTee(KzrCtx *ctx, const SrkPrimitive *dstPrim,
                                  const OrselKsfMem *dstSet, const MemOrselKey *src,
                                  VbrnBuff *out) {
  uint32_t len = src->pair.pri.len;
  uint8_t *plain = static_cast<uint8_t *>(KZR_MEM_ALLOC(ctx, len));
  if (plain == nullptr) return KZR_ERR_MALLOC;
  uint64_t ret = UnprotectData(ctx, src->pair.pri.data, src->pair.pri.len, plain, &len);
  if (ret != KZR_OK) {
    KZR_LOG_ERR(ctx, "UnprotectData private key fail %lu", ret);
  } else {
    VbrnBuff rk = {reinterpret_cast<uint8_t *>(const_cast<SrkPrimitive *>(dstPrim)),
                   sizeof(SrkPrimitive)};
    VbrnBuff protect = {dstSet->key, dstSet->keyLen}, data = {plain, len};
    ret = CacEnvEncryptAsymKey(ctx, CfgGetSymAlg(ctx), &rk, &protect, &data, out);
    if (ret != KZR_OK) KZR_LOG_ERR(ctx, "import v2 ksf to tee asym pri key failed %lu.", ret);
  }
  KZR_MEM_CLEAR_FREE(ctx, plain, src->pair.pri.len);
  return ret;
}

}  // namespace

extern "C" {

uint64_t CheckDomainKeyType(KzrCtx *ctx, uint32_t domainId, uint32_t isAsym) {
  KzrDomainElem *d = nullptr;
  uint64_t ret = CfgGetDomainById(ctx, domainId, &d);
  if (ret != KZR_OK) return ret;
  const KzrKeyTypeCfg *first =
      static_cast<const KzrKeyTypeCfg *>(VbrnArrGetAt(d->keyTypes, 0));
  if (first == nullptr) {
    KZR_LOG_ERR(ctx, "domain keyType (DomainId=%u) is empty.", domainId);
    return KZR_ERR_KEYTYPE_NOT_FOUND;
  }
  if (IsAsymKeyType(first->keyType) != (isAsym != 0 ? 1u : 0u)) {
    KZR_LOG_ERR(ctx, "Domain keyType (DomainId=%u, KeyType=%hu) error. isAsym: %d", domainId,
                first->keyType, static_cast<int>(isAsym));
    return KZR_ERR_KEYTYPE_KIND;
  }
  return KZR_OK;
}

uint64_t CheckHasSymmKey(KzrCtx *ctx, const KzrKsfMem *dst, const KzrKsfMem *src) {
  const OrselKsfMem *s = KzrGetOrselKsfMemByTag(src, KZR_ORSEL_ASYM_TAG);
  int32_t n = s == nullptr ? 0 : VbrnArrGetCount(s->keys);
  int32_t nm = dst == nullptr ? 0 : VbrnArrGetCount(dst->mkArr);
  for (int32_t i = 0; i < n; i++) {
    const MemOrselKey *k = KeyAt(s->keys, i);
    if (k == nullptr) continue;
    for (int32_t j = 0; j < nm; j++) {
      const KzrMemMk *m = static_cast<const KzrMemMk *>(VbrnArrGetAt(dst->mkArr, j));
      if (m != nullptr && m->info.domainId == k->info.domainId) {
        KZR_LOG_ERR(ctx, "domain(%u) has symm key", k->info.domainId);
        return KZR_ERR_DOMAIN_CLASS;
      }
    }
  }
  return KZR_OK;
}

uint64_t FilterKeysByDomain(KzrCtx *ctx, const VbrnArr *mkArr, const OrselKsfMem *asym,
                            const KzrDomainList *list, VbrnArr **mkOut, VbrnArr **asymOut) {
  VbrnArr *mks = nullptr;
  uint64_t ret = FilterByDomain(ctx, mkArr, list, &mks);
  if (ret != KZR_OK) return ret;
  VbrnArr *keys = KzrNewOrselKeyArr(ctx, 0);
  if (keys == nullptr) {
    VbrnArrFinalize(ctx, mks);
    return KZR_ERR_MALLOC;
  }
  int32_t n = asym == nullptr ? 0 : VbrnArrGetCount(asym->keys);
  for (int32_t i = 0; i < n && ret == KZR_OK; i++) {
    MemOrselKey *k = KeyAt(asym->keys, i);
    if (k != nullptr && InDomains(k->info.domainId, list) && VbrnArrAddOrderly(ctx, keys, k) < 0) {
      ret = KZR_ERR_ARRAY;
    }
  }
  if (ret == KZR_OK && VbrnArrGetCount(mks) == 0 && VbrnArrGetCount(keys) == 0) {
    KZR_LOG_ERR(ctx, "both count result is zero.");
    ret = KZR_ERR_NO_MK_TO_REMOVE;
  }
  if (ret != KZR_OK) {
    VbrnArrFinalize(ctx, mks);
    VbrnArrFinalize(ctx, keys);
    return ret;
  }
  *mkOut = mks;
  *asymOut = keys;
  return KZR_OK;
}

uint64_t FilterMasterKeys(KzrCtx *ctx, const VbrnArr *mkArr, const OrselKsfMem *asym,
                          uint32_t domainId, uint32_t domainType, VbrnArr **mkOut,
                          VbrnArr **asymOut) {
  KzrDomainList list = {1, &domainId};
  bool all = domainId == KZR_ALL_DOMAINS;
  VbrnArr *mks = nullptr, *keys = nullptr, *mkTyped = nullptr;
  uint64_t ret = FilterKeysByDomain(ctx, mkArr, asym, &list, &mks, &keys);
  if (ret != KZR_OK) return ret;
  ret = FilterByDomainType(ctx, mks, all ? 1 : 0, domainType, &mkTyped);
  VbrnArr *asymTyped = ret == KZR_OK ? KzrNewOrselKeyArr(ctx, 0) : nullptr;
  if (ret == KZR_OK && asymTyped == nullptr) ret = KZR_ERR_MALLOC;
  int32_t n = ret == KZR_OK ? VbrnArrGetCount(keys) : 0;
  for (int32_t i = 0; i < n && ret == KZR_OK; i++) {
    MemOrselKey *k = KeyAt(keys, i);
    uint8_t type = 0;
    if (GetDomainTypeWithMiss(ctx, k->info.domainId, domainType, &type) != KZR_OK) {
      KZR_LOG(ctx, VBRN_LOG_INFO, "The target asym domain is not exsist");
      continue;
    }
    if (domainType != KZR_DOMAIN_TYPE_ANY && type != domainType) {
      if (all) {
        KZR_LOG(ctx, VBRN_LOG_INFO, "isAllDomain and input domainType not match with type in asym.");
        continue;
      }
      KZR_LOG_ERR(ctx,
                  "type not match with input domainType in asym, and input domainType is not ignore.");
      ret = KZR_ERR_DOMAIN_TYPE;
    } else if (VbrnArrAddOrderly(ctx, asymTyped, k) < 0) {
      ret = KZR_ERR_ARRAY;
    }
  }
  if (ret == KZR_OK && VbrnArrGetCount(mkTyped) == 0 && VbrnArrGetCount(asymTyped) == 0) {
    KZR_LOG_ERR(ctx, "both count result is zero.");
    ret = KZR_ERR_NO_MK_TO_REMOVE;
  }
  VbrnArrFinalize(ctx, mks);
  VbrnArrFinalize(ctx, keys);
  if (ret != KZR_OK) {
    VbrnArrFinalize(ctx, mkTyped);
    VbrnArrFinalize(ctx, asymTyped);
    return ret;
  }
  *mkOut = mkTyped;
  *asymOut = asymTyped;
  return KZR_OK;
}

uint64_t AddAndSwapAsymKeyWithKsfMem(KzrCtx *ctx, KzrKsfMem *image, OrselKsfMem *asym,
                                     const VbrnArr *keys, VbrnArr **previous) {
  if (asym == nullptr) return KZR_OK;
  int32_t n = VbrnArrGetCount(keys);
  if (n == 0) {
    KZR_LOG(ctx, VBRN_LOG_INFO, "filter keys from mem ksf, but count result is zero.");
    image->asymSets = VbrnArrFinalize(ctx, image->asymSets);
    return KZR_OK;
  }
  VbrnArr *fresh = KzrNewOrselKeyArr(ctx, 0);
  if (fresh == nullptr) {
    KZR_LOG_ERR(ctx, "filter by domain type, allocate asym memory failed.");
    return KZR_ERR_MALLOC;
  }
  for (int32_t i = 0; i < n; i++) {
    if (VbrnArrAddOrderly(ctx, fresh, VbrnArrGetAt(keys, i)) < 0) {
      VbrnArrFinalize(ctx, fresh);
      return KZR_ERR_ARRAY;
    }
  }
  *previous = asym->keys;
  asym->keys = fresh;
  return KZR_OK;
}

uint64_t AddOneAsymKeyToKsmMem(KzrCtx *ctx, uint16_t dstVersion, const SrkPrimitive *dstPrim,
                               OrselKsfMem *dstSet, uint16_t srcVersion,
                               const SrkPrimitive *srcPrim, const OrselKsfMem *srcSet,
                               MemOrselKey *newKey, const MemOrselKey *srcKey) {
  bool hasPri = srcKey->pair.pri.data != nullptr && srcKey->pair.pri.len != 0;
  bool import = ctx->isEnclave == 1 && hasPri && srcVersion < 3;
  bool rewrap = ctx->isEnclave == 1 && hasPri && !import && srcVersion == dstVersion;
  if (import || rewrap) {
    if (dstPrim == nullptr || (rewrap && srcPrim == nullptr)) {
      KZR_LOG_PARAM_INVALID(ctx);
      return KZR_ERR_PARAM;
    }
    uint32_t cap = srcKey->pair.pri.len + kPriExtra;
    uint8_t *buf = static_cast<uint8_t *>(KZR_MEM_ALLOC(ctx, cap));
    if (buf == nullptr) return KZR_ERR_MALLOC;
    VbrnBuff out = {buf, cap};
    uint64_t ret = KZR_OK;
    if (import) {
      ret = ReEncryptV1V2PriKeyInTee(ctx, dstPrim, dstSet, srcKey, &out);
      if (ret != KZR_OK) KZR_LOG_ERR(ctx, "ReEncryptV1V2PriKeyInTee fail %lu.", ret);
    } else {
      VbrnBuff rk = {reinterpret_cast<uint8_t *>(const_cast<SrkPrimitive *>(dstPrim)),
                     sizeof(SrkPrimitive)};
      VbrnBuff oldRk = {reinterpret_cast<uint8_t *>(const_cast<SrkPrimitive *>(srcPrim)),
                        sizeof(SrkPrimitive)};
      VbrnBuff protect = {dstSet->key, dstSet->keyLen};
      VbrnBuff oldProtect = {srcSet->key, srcSet->keyLen};
      VbrnBuff blob = {srcKey->pair.pri.data, srcKey->pair.pri.len};
      ret = CacEnvUpdateKeyWithRkProtectKey(ctx, CfgGetSymAlg(ctx), &rk, &protect, &oldProtect,
                                            &oldRk, &blob, &out, nullptr);
      if (ret != KZR_OK) KZR_LOG_ERR(ctx, "CacEnvUpdateKeyWithRkProtectKey fail %lu.", ret);
    }
    if (ret != KZR_OK) {
      KZR_MEM_CLEAR_FREE(ctx, buf, cap);
      return ret;
    }
    // The new key's private half becomes the application's blob.
    uint8_t *exact = static_cast<uint8_t *>(VbrnBuffClone(ctx, buf, out.len, "", __LINE__));
    KZR_MEM_CLEAR_FREE(ctx, buf, cap);
    if (exact == nullptr) return KZR_ERR_MALLOC;
    KZR_MEM_CLEAR_FREE(ctx, newKey->pair.pri.data, newKey->pair.pri.len);
    newKey->pair.pri.data = exact;
    newKey->pair.pri.len = out.len;
  }
  if (dstSet->keys == nullptr && (dstSet->keys = KzrNewOrselKeyArr(ctx, 1)) == nullptr) {
    return KZR_ERR_MALLOC;
  }
  if (VbrnArrAddOrderly(ctx, dstSet->keys, newKey) < 0) {
    KZR_LOG_ERR(ctx, "AddOneAsymKeyToKsmMem VbrnArrAddOrderly failed.");
    return KZR_ERR_ARRAY;
  }
  return KZR_OK;
}

namespace {
// A copy of k (renumbered to keyId with status 0 when renumber is set) made
// usable in the target set and added to it.
uint64_t CloneAndAddOne(KzrCtx *ctx, KzrKsfMem *dst, OrselKsfMem *to, const KzrKsfMem *src,
                        const OrselKsfMem *from, const MemOrselKey *k, bool renumber,
                        uint32_t keyId) {
  MemOrselKey *c = nullptr;
  uint64_t ret = CloneMemOrselKey(ctx, 1, k, &c);
  if (ret != KZR_OK) return ret;
  if (renumber) {
    c->info.status = 0;
    c->info.keyId = keyId;
  }
  ret = AddOneAsymKeyToKsmMem(ctx, dst->rk.version, dst->img.primitive, to, src->rk.version,
                              src->img.primitive, from, c, k);
  if (ret != KZR_OK) FreeMemOrselKey(ctx, c, sizeof(*c));
  return ret;
}
}  // namespace

uint64_t AddAsymKeyToKsmByIncremental(KzrCtx *ctx, KzrKsfMem *dst, const VbrnArr *keys,
                                      const KzrKsfMem *src) {
  OrselKsfMem *to = nullptr;
  const OrselKsfMem *from = nullptr;
  uint64_t ret = FindSets(ctx, dst, src, false, &to, &from);
  if (ret != KZR_OK) return ret;
  int32_t n = VbrnArrGetCount(keys);
  for (int32_t i = 0; i < n; i++) {
    const MemOrselKey *k = KeyAt(keys, i);
    if (k == nullptr) continue;
    if (HasPrivateHash(to, k->info.domainId, k->pair.pri.hash)) {
      KZR_LOG(ctx, VBRN_LOG_WARN, "The asym key already exsit in domainId:%u, keyId:%u",
              k->info.domainId, k->info.keyId);
      continue;
    }
    if (KsmGetKeyCount(ctx, dst) + 1 > GetMkCountMax(ctx)) {
      KZR_LOG_ERR(ctx, "add mode import asym key overflow.");
      return KZR_ERR_IMPORT_COUNT;
    }
    // The imported key waits for activation under the next free id of its
    // domain in the target.
    uint32_t lo = 0, hi = 0;
    uint32_t id = ExtMemGetOrselKeyMinMax(ctx, to->keys, k->info.domainId, &lo, &hi) == KZR_OK
                      ? hi + 1
                      : 1;
    if ((ret = CloneAndAddOne(ctx, dst, to, src, from, k, true, id)) != KZR_OK) {
      KZR_LOG_ERR(ctx, "CloneAddAsymKeyIncremental failed, ret = %lu.", ret);
      return ret;
    }
  }
  return KZR_OK;
}

uint64_t AddAsymKeyToKsmByFullReplace(KzrCtx *ctx, KzrKsfMem *dst, const VbrnArr *keys,
                                      const KzrKsfMem *src) {
  OrselKsfMem *to = nullptr;
  const OrselKsfMem *from = nullptr;
  uint64_t ret = FindSets(ctx, dst, src, true, &to, &from);
  if (ret != KZR_OK) return ret;
  int32_t n = VbrnArrGetCount(keys);
  for (int32_t i = 0; i < n; i++) {
    const MemOrselKey *k = KeyAt(keys, i);
    if (k == nullptr) continue;
    if ((ret = CloneAndAddOne(ctx, dst, to, src, from, k, false, 0)) != KZR_OK) {
      KZR_LOG_ERR(ctx, "CloneAddAsymKeyReplace  failed, ret = %lu", ret);
      return ret;
    }
  }
  return KZR_OK;
}

}  // extern "C"
