// Changes of the live key store. Each change clones the live image, changes
// the clone, writes it to every key-store file and installs it only after
// the write, so a failure leaves the live image, its update numbers and the
// files as they were. Generation and export write single files from
// clones and never change the live image.
#include <string.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <vector>

#include "kzr_change.h"
#include "kzr_codes.h"
#include "kzr_ctx.h"
#include "kzr_ksf.h"
#include "kzr_ksfsafe.h"
#include "kzr_ksm.h"
#include "kzr_notify.h"
#include "kzr_rk.h"
#include "kzr_tee.h"
#include "vbrn_util.h"

namespace {

// Longest key that MemRegisterMkEx accepts: lengths 1 to 232 pass, 0 and 233 are refused.
constexpr uint32_t kRegisterMax = 232;
// Key type given to registered and batch-created master keys. The domain must have it configured,
// or NewKeyPrepare fails.
constexpr uint16_t kSymKeyType = 3;

// The pointer is into the array and writable despite the const array, so an edit through it
// changes the image that owns the key.
KzrMemMk *At(const VbrnArr *arr, int32_t i) { return static_cast<KzrMemMk *>(VbrnArrGetAt(arr, i)); }

// Makes the image the live one. The Held variant is for callers that already hold lock 3. From
// here on the image belongs to the context and must not be freed by the caller.
void Install(KzrCtx *ctx, KzrKsfMem *image, bool lock3Held) {
  if (lock3Held) {
    KsmSetKeystoreHeld(ctx, image);
  } else {
    KsmSetKeystore(ctx, image);
  }
}

// First step of nearly every change: the caller gets a private copy of the live image, which it
// has to commit, install or free. Without a live image *out is not written.
uint64_t CloneLive(KzrCtx *ctx, const char *who, KzrKsfMem **out) {
  if (ctx->ksfMem == nullptr) {
    KZR_LOG_ERR(ctx, "KeyStore memory does not exist.");
    return KZR_ERR_KSF_MEM_MISSING;
  }
  uint64_t ret = CloneKsfMem(ctx, ctx->ksfMem, out);
  if (ret != KZR_OK) KZR_LOG_ERR(ctx, "%s CloneKsfMem failed %lu.", who, ret);
  return ret;
}

// Writes the clone to every copy and installs it; a failed write frees it.
uint64_t Commit(KzrCtx *ctx, KzrKsfMem *clone, uint32_t shared, const char *caller,
                const char *failFmt, bool lock3Held = false) {
  // Commit consumes the clone on both paths, so callers must drop their pointer afterwards. The
  // write comes before the installation, otherwise memory could show a change that no file holds.
  // failFmt needs exactly one %lu.
  uint64_t ret = WriteKsfSafety(ctx, shared, nullptr, clone, caller);
  if (ret != KZR_OK) {
    KZR_LOG_ERR(ctx, failFmt, ret);
    FreeKsfSnapshot(ctx, clone);
    return ret;
  }
  Install(ctx, clone, lock3Held);
  return KZR_OK;
}

// The domain and its configured key type for one more key in image.
uint64_t NewKeyPrepare(KzrCtx *ctx, const KzrKsfMem *image, uint32_t domainId, uint16_t keyType,
                       KzrDomainElem **domain, KzrKeyTypeCfg **kt) {
  // Counting in the given image rather than the live one lets a batch include the keys it has
  // already added to its clone. On success *domain and *kt point into the configuration, not into
  // the image.
  uint64_t ret = KsmCheckKeyNumOverFlow(ctx, image, 1);
  if (ret != KZR_OK) return ret;
  if (CfgSearchDomainKeyTypeCfg(ctx, domainId, keyType, domain, kt) != 1) {
    KZR_LOG_ERR(ctx, "Domain keyType (DomainId=%u, KeyType=%u) miss.", domainId, keyType);
    return KZR_ERR_KEYTYPE_NOT_FOUND;
  }
  // A type configured with length 0 cannot produce a key, so it is reported like a missing type.
  if ((*kt)->keyLen == 0) {
    KZR_LOG_ERR(ctx, "Found Domain keyType (DomainId=%u, KeyType=%hu) is empty.", domainId,
                keyType);
    return KZR_ERR_KEYTYPE_NOT_FOUND;
  }
  return KZR_OK;
}

// Array of key descriptions for notifications. It has no comparator, so entries stay in the order
// they were added, and it owns them.
VbrnArr *NewInfoArr(KzrCtx *ctx) {
  return VbrnArrInitialize(ctx, 0, sizeof(KzrMkInfo), VBRN_ARR_DEFAULT_GROW, nullptr,
                           VbrnArrStdRemoveElement);
}

// Adds a copy, because the source sits inside a key of a clone that may be freed before the
// notification is sent. If the array does not take the copy, it is freed here.
uint64_t AddInfoCopy(KzrCtx *ctx, VbrnArr *arr, const KzrMkInfo *info) {
  void *c = VbrnBuffClone(ctx, info, sizeof(KzrMkInfo), "", __LINE__);
  if (c == nullptr) {
    KZR_LOG_ERR(ctx, "Allocate Memory(size=%u) fail.", static_cast<uint32_t>(sizeof(KzrMkInfo)));
    return KZR_ERR_MALLOC;
  }
  if (VbrnArrAdd(ctx, arr, c) < 0) {
    KZR_MEM_FREE(ctx, c);
    KZR_LOG_ERR(ctx, "failed when add mkInfo to array");
    return KZR_ERR_ARRAY;
  }
  return KZR_OK;
}

// The key ids of a domain's keys in image, ascending.
std::vector<uint32_t> DomainKeyIds(const KzrKsfMem *image, uint32_t domainId) {
  // The ids are collected by value, so the caller may remove keys from the image while it walks
  // the result. The sort by id makes the result independent of the order of the array.
  std::vector<uint32_t> ids;
  int32_t n = VbrnArrGetCount(image->mkArr);
  for (int32_t i = 0; i < n; i++) {
    const KzrMemMk *m = At(image->mkArr, i);
    if (m != nullptr && m->info.domainId == domainId) ids.push_back(m->info.keyId);
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Drops the header and footer extension sub-records of a clone.
void DropExtSubs(KzrCtx *ctx, KzrKsfMem *image) {
  // The finalizer's result replaces each pointer, so the clone keeps no reference to a released
  // array when it is written and freed.
  image->hdrExt = VbrnArrFinalize(ctx, image->hdrExt);
  image->ftrExt = VbrnArrFinalize(ctx, image->ftrExt);
}

// A clone without master keys (its hardware member and primitive kept) and
// with an empty owning master-key array.
uint64_t CloneWithoutKeys(KzrCtx *ctx, const char *who, KzrKsfMem **out) {
  // The caller fills the new array with copies of selected keys. Since the array owns its
  // elements, borrowed pointers to live keys must not be put into it.
  if (ctx->ksfMem == nullptr) {
    KZR_LOG_ERR(ctx, "KeyStore memory does not exist.");
    return KZR_ERR_KSF_MEM_MISSING;
  }
  uint64_t ret = CloneKsfMemWithoutDomain(ctx, 0, 1, ctx->ksfMem, out, nullptr);
  if (ret != KZR_OK) {
    KZR_LOG_ERR(ctx, "%s CloneKsfMem failed %lu.", who, ret);
    return ret;
  }
  // If the array cannot be created, the half-built clone is freed and *out is overwritten, so the
  // caller has nothing to release.
  if (((*out)->mkArr = KzrNewMkArr(ctx, 1)) == nullptr) {
    KZR_LOG_ERR(ctx, "VbrnArrInitialize() fail %s", who);
    *out = FreeKsfSnapshot(ctx, *out);
    return KZR_ERR_MALLOC;
  }
  return KZR_OK;
}

// Writes a file from a clone (version 2 when the hardware part is not
// wanted) and frees the clone; the live image does not change.
uint64_t GenerateFrom(KzrCtx *ctx, KzrKsfMem *clone, const char *fileName, uint32_t withHw,
                      const char *caller) {
  // Only the clone's version is lowered: with withHw 0 a version that IsKsfV3 accepts is written
  // as 2, and a lower one stays as it is.
  if (withHw == 0 && IsKsfV3(clone->rk.version) == 1) clone->rk.version = 2;
  // The clone is consumed whether or not the file could be written, so callers return this result
  // directly and free nothing.
  uint64_t ret = GenKsf(ctx, clone, fileName, caller);
  FreeKsfSnapshot(ctx, clone);
  return ret;
}

// Export of the keys of clone that pass the filter: the clone's arrays are
// swapped for borrowing arrays of the filtered keys for the write and put
// back before the clone is freed.
uint64_t ExportFiltered(KzrCtx *ctx, KzrKsfMem *clone, VbrnArr *mks, VbrnArr *asym,
                        const char *fileName, uint32_t withHw, const char *caller) {
  // A non-null previous array later tells that the swap took place and has to be undone, which
  // also works when a later step failed.
  VbrnArr *prevMk = nullptr, *prevAsym = nullptr;
  OrselKsfMem *set = KzrGetOrselKsfMemByTag(clone, KZR_ORSEL_ASYM_TAG);
  uint64_t ret = AddAndSwapMkWithKsfMem(ctx, clone, mks, &prevMk);
  if (ret != KZR_OK) {
    KZR_LOG_ERR(ctx, "AddAndSwapMkWithKsfMem failed, ret = %lu.", ret);
  } else if (VbrnArrGetCount(mks) == 0) {
    // Nothing of the master keys passed: the file holds none of them.
    VbrnArrRemoveAll(ctx, clone->mkArr);
  }
  // Runs only after the master-key swap succeeded. A failure here still passes through the
  // restoring code below.
  if (ret == KZR_OK && (ret = AddAndSwapAsymKeyWithKsfMem(ctx, clone, set, asym, &prevAsym)) != KZR_OK) {
    KZR_LOG_ERR(ctx, "AddAndSwapAsymKeyWithKsfMem failed, ret = %lu.", ret);
  }
  if (ret == KZR_OK) {
    if (withHw == 0 && IsKsfV3(clone->rk.version) == 1) clone->rk.version = 2;
    ret = GenKsf(ctx, clone, fileName, caller);
  }
  // The borrowing arrays go, the owning ones come back for the free.
  if (prevMk != nullptr) {
    // The array now in the clone only borrows its keys. Freeing the clone with it in place would
    // leave the owning array, and the keys that did not pass the filter, unreleased.
    VbrnArrFinalize(ctx, clone->mkArr);
    clone->mkArr = prevMk;
  }
  if (prevAsym != nullptr && set != nullptr) {
    VbrnArrFinalize(ctx, set->keys);
    set->keys = prevAsym;
  }
  // The filter results point at keys of the clone, so they are released before the clone and its
  // keys go.
  VbrnArrFinalize(ctx, mks);
  VbrnArrFinalize(ctx, asym);
  FreeKsfSnapshot(ctx, clone);
  return ret;
}

// The clone an export writes from (with or without the live master keys),
// without extension sub-records; version-1 stores are not exported.
uint64_t ExportClone(KzrCtx *ctx, const char *who, bool withKeys, KzrKsfMem **out) {
  // A version-1 store is refused before anything is cloned, so *out is set only when a clone was
  // really made.
  if (ctx->ksfMem == nullptr) return KZR_ERR_KSF_MEM_MISSING;
  if (IsKsfV1(ctx->ksfMem->rk.version) == 1) {
    KZR_LOG_ERR(ctx, "V1 could not call MemExportKsf inner func to export mk.");
    return KZR_ERR_KSF_V1;
  }
  // With keys the clone is the starting point for a filter; without keys it begins empty and
  // MemExportByKeys adds single keys to it.
  uint64_t ret = withKeys ? CloneLive(ctx, who, out) : CloneWithoutKeys(ctx, who, out);
  if (ret == KZR_OK) DropExtSubs(ctx, *out);
  return ret;
}

// Export of what a filter left of the clone; a failed filter frees it.
uint64_t ExportIfFiltered(KzrCtx *ctx, uint64_t filtered, KzrKsfMem *clone, VbrnArr *mks,
                          VbrnArr *asym, const char *fileName, uint32_t withHw, const char *who) {
  // Takes the filter's result as an argument so that both exporting callers share one cleanup. The
  // clone is consumed on either path.
  if (filtered != KZR_OK) {
    KZR_LOG_ERR(ctx, "%s failed, ret=%lu", who, filtered);
    FreeKsfSnapshot(ctx, clone);
    return filtered;
  }
  return ExportFiltered(ctx, clone, mks, asym, fileName, withHw, who);
}

// Counts the asymmetric keys of an image; an image without such a set has 0.
uint32_t AsymKeyCount(const KzrKsfMem *image) {
  const OrselKsfMem *set = KzrGetOrselKsfMemByTag(image, KZR_ORSEL_ASYM_TAG);
  return set == nullptr ? 0 : static_cast<uint32_t>(VbrnArrGetCount(set->keys));
}

const MemOrselKey *AsymAt(const VbrnArr *arr, int32_t i) {
  return static_cast<const MemOrselKey *>(VbrnArrGetAt(arr, i));
}

// 1 when the filtered asymmetric keys of the file are the live ones of the
// domain (same private-key hashes and states, nothing more or less).
uint32_t SameAsymKeys(const VbrnArr *filtered, const KzrKsfMem *live, uint32_t domainId) {
  const OrselKsfMem *set = KzrGetOrselKsfMemByTag(live, KZR_ORSEL_ASYM_TAG);
  // With no set in the live image n stays 0, which also keeps the inner loop below from touching
  // the null set.
  int32_t liveCount = 0, n = set == nullptr ? 0 : VbrnArrGetCount(set->keys);
  for (int32_t i = 0; i < n; i++) {
    const MemOrselKey *k = AsymAt(set->keys, i);
    if (k != nullptr && (domainId == KZR_ALL_DOMAINS || k->info.domainId == domainId)) liveCount++;
  }
  int32_t m = VbrnArrGetCount(filtered);
  // Equal counts make the one-way search below sufficient for distinct keys: two file keys against
  // three live ones differ at once, and with two against two it is enough to find each file key.
  if (m != liveCount) return 0;
  for (int32_t i = 0; i < m; i++) {
    const MemOrselKey *f = AsymAt(filtered, i);
    bool found = false;
    for (int32_t j = 0; j < n && f != nullptr && !found; j++) {
      const MemOrselKey *k = AsymAt(set->keys, j);
      // Domain, status and private-key hash must all agree, so a key whose status alone changed
      // makes the import run. CRYPTO_memcmp takes the same time wherever the hashes differ.
      found = k != nullptr && k->info.domainId == f->info.domainId &&
              k->info.status == f->info.status &&
              CRYPTO_memcmp(k->pair.pri.hash, f->pair.pri.hash, KZR_MK_HASH_LEN) == 0;
    }
    if (!found) return 0;
  }
  return 1;
}

uint64_t CheckImportVersion(KzrCtx *ctx, const KzrImportParam *param) {
  // The caller has already made sure that the live image exists. The version compared here is the
  // one the caller declared; MemImportKsf compares it with the file's own version after reading.
  uint16_t live = ctx->ksfMem->rk.version;
  uint64_t ret = KZR_OK;
  if (IsKsfV1(live) == 1) {
    KZR_LOG_ERR(ctx, "v1 could not call MemImportKsf inner func to import mk from ksf.");
    ret = KZR_ERR_KSF_V1;
  } else if (param->version > live) {
    KZR_LOG_ERR(ctx, "not support import mk from high version:%hu, to low version:%hu.",
                param->version, live);
    ret = KZR_ERR_KSF_V1;
  }
  if (ret != KZR_OK) {
    KZR_LOG_ERR(ctx, "MemImportKsf CheckImportKsfSupportVersion failed, result = %lu", ret);
  }
  return ret;
}

// Every imported key's domain must be able to hold its key type.
uint64_t CheckImportDomains(KzrCtx *ctx, const VbrnArr *mks, const VbrnArr *asym) {
  // Runs before any clone is made. The first key whose class does not fit its domain ends both
  // loops, so one misplaced key rejects the whole import.
  uint64_t ret = KZR_OK;
  for (int32_t i = 0; i < VbrnArrGetCount(mks) && ret == KZR_OK; i++) {
    const KzrMemMk *m = At(mks, i);
    if (m != nullptr && (ret = CfgCheckDomainHaveOtherKey(ctx, m->info.domainId, m->info.keyType)) != 0) {
      KZR_LOG_ERR(ctx, "import check sym domain failed, result = %lu", ret);
    }
  }
  for (int32_t i = 0; i < VbrnArrGetCount(asym) && ret == KZR_OK; i++) {
    const MemOrselKey *k = AsymAt(asym, i);
    if (k != nullptr && (ret = CfgCheckDomainHaveOtherKey(ctx, k->info.domainId, k->info.keyType)) != 0) {
      KZR_LOG_ERR(ctx, "import check asym domain failed, result = %lu", ret);
    }
  }
  if (ret != KZR_OK) KZR_LOG_ERR(ctx, "domain is not match.");
  return ret;
}

// The clone the imported keys go into (steps of the import's action).
uint64_t CloneForImport(KzrCtx *ctx, const KzrImportParam *param, uint32_t mkCount,
                        uint32_t asymCount, KzrKsfMem **out) {
  const KzrKsfMem *live = ctx->ksfMem;
  uint64_t ret = KZR_OK;
  // Replacing a single domain starts from a clone without that domain, so its old keys disappear
  // and the other domains stay complete.
  if (param->action == KZR_IMPORT_REPLACE && param->domainId != KZR_ALL_DOMAINS) {
    KzrDomainEntry one = {param->domainId, {}};
    KzrDomainFilter f = {0, 0, 1, &one};
    ret = CloneKsfMemWithoutDomain(ctx, 1, 1, live, out, &f);
  } else {
    ret = CloneKsfMem(ctx, live, out);
    if (ret == KZR_OK && param->action == KZR_IMPORT_REPLACE) {
      // Replacing all domains clears only the kinds of key that the filtered file brings. A file
      // with five master keys and no asymmetric ones replaces the master keys and leaves the live
      // asymmetric keys.
      if (mkCount != 0) VbrnArrRemoveAll(ctx, (*out)->mkArr);
      OrselKsfMem *set = KzrGetOrselKsfMemByTag(*out, KZR_ORSEL_ASYM_TAG);
      if (asymCount != 0 && set != nullptr) VbrnArrRemoveAll(ctx, set->keys);
    }
  }
  if (ret != KZR_OK) KZR_LOG_ERR(ctx, "Clone keystore failed, ret=%lu.", ret);
  return ret;
}

// Puts the filtered keys into the clone according to the action. It never frees the clone: after a
// failure the clone may be partly filled and MemImportKsf discards it.
uint64_t MergeImport(KzrCtx *ctx, const KzrImportParam *param, KzrKsfMem *clone,
                     const VbrnArr *mks, const VbrnArr *asym, const KzrKsfMem *file) {
  uint32_t asymCount = static_cast<uint32_t>(VbrnArrGetCount(asym));
  if (param->action == KZR_IMPORT_REPLACE) {
    // The replaced keys are already gone from the clone, so this is the final count: 10 remaining
    // keys plus 3 master and 2 asymmetric keys from the file make 15, which is refused when the
    // maximum is 14.
    uint32_t total = KsmGetKeyCount(ctx, clone) + static_cast<uint32_t>(VbrnArrGetCount(mks)) + asymCount;
    if (total > GetMkCountMax(ctx)) {
      KZR_LOG_ERR(ctx, "replace mode import overflow key count=%d.", static_cast<int>(total));
      return KZR_ERR_IMPORT_COUNT;
    }
  }
  // The clone may arrive without a master-key array, so an owning one is made before keys are
  // added.
  if (clone->mkArr == nullptr && (clone->mkArr = KzrNewMkArr(ctx, 1)) == nullptr) {
    return KZR_ERR_MALLOC;
  }
  uint64_t ret = KZR_OK;
  if (param->action == KZR_IMPORT_INCREMENTAL) {
    ret = AddMkToKsmByIncremental(ctx, clone, mks, file);
    if (ret == KZR_OK && asymCount != 0) ret = AddAsymKeyToKsmByIncremental(ctx, clone, asym, file);
  } else if (param->action == KZR_IMPORT_REPLACE) {
    ret = AddMkToKsmByFullReplace(ctx, clone, mks, file);
    if (ret == KZR_OK && asymCount != 0) ret = AddAsymKeyToKsmByFullReplace(ctx, clone, asym, file);
  } else {
    KZR_LOG_ERR(ctx, "The import type is not support. type: %hhu .", param->action);
    ret = KZR_ERR_IMPORT_ACTION;
  }
  return ret;
}

// Carries every masked key of image over from the mask `from` to the
// context's current one.
uint64_t RemaskImage(KzrCtx *ctx, const KzrMaskCode *from, KzrKsfMem *image) {
  // Works in place and stops at the first failure, which leaves the image partly under each mask.
  // The caller must then throw the image away, which is why this runs on a clone.
  int32_t n = VbrnArrGetCount(image->mkArr);
  for (int32_t i = 0; i < n; i++) {
    KzrMemMk *m = At(image->mkArr, i);
    if (m == nullptr) return KZR_ERR_ARRAY;
    uint64_t ret = RemaskDataSameBuf(ctx, from, m->key, m->keyLen);
    if (ret != KZR_OK) return ret;
  }
  int32_t sets = VbrnArrGetCount(image->asymSets);
  for (int32_t s = 0; s < sets; s++) {
    OrselKsfMem *set = static_cast<OrselKsfMem *>(VbrnArrGetAt(image->asymSets, s));
    if (set == nullptr) {
      KZR_LOG_ERR(ctx, "MemRefreshOrselKeyMask ksf array memory access failed.");
      return KZR_ERR_ARRAY;
    }
    // The set has a masked key of its own beside those in its key list, so both have to be carried
    // over.
    uint64_t ret = RemaskDataSameBuf(ctx, from, set->key, set->keyLen);
    if (ret != KZR_OK) return ret;
    int32_t keys = VbrnArrGetCount(set->keys);
    for (int32_t k = 0; k < keys; k++) {
      MemOrselKey *key = static_cast<MemOrselKey *>(VbrnArrGetAt(set->keys, k));
      if (key == nullptr) {
        KZR_LOG_ERR(ctx, "MemRefreshOrselKeyMask orselKey array memory access failed.");
        return KZR_ERR_ARRAY;
      }
      // An entry without private-key data has nothing masked; skipping it keeps the walk going.
      if (key->pair.pri.data == nullptr || key->pair.pri.len == 0) continue;
      if ((ret = RemaskDataSameBuf(ctx, from, key->pair.pri.data, key->pair.pri.len)) != KZR_OK) {
        return ret;
      }
    }
  }
  // The two root-key materials are masked as well. Leaving them under the old mask would make them
  // unreadable once only the new one is known.
  uint64_t ret = RemaskDataSameBuf(ctx, from, image->rk.material1, sizeof(image->rk.material1));
  if (ret == KZR_OK) {
    ret = RemaskDataSameBuf(ctx, from, image->rk.material2, sizeof(image->rk.material2));
  }
  return ret;
}

}  // namespace

extern "C" {

// ---- master keys ------------------------------------------------------------------------

uint64_t MemRegisterMkEx(KzrCtx *ctx, uint32_t domainId, uint32_t keyId, uint32_t shared,
                         const VbrnBuff *protect, const KzrKeyDesc *key, uint32_t kind) {
  // The key checks run against the clone, and infos gathers what is to be announced. Nothing is
  // announced until the write has succeeded, and the cleanup at the end serves every path after
  // cloning.
  if (key == nullptr || key->key == nullptr) {
    KZR_LOG_PARAM_INVALID(ctx);
    return KZR_ERR_PARAM;
  }
  KzrKsfMem *clone = nullptr;
  uint64_t ret = CloneLive(ctx, "MemRegisterMkEx", &clone);
  if (ret != KZR_OK) return ret;
  KzrDomainElem *domain = nullptr;
  KzrKeyTypeCfg *kt = nullptr;
  VbrnArr *infos = nullptr;
  ret = NewKeyPrepare(ctx, clone, domainId, kSymKeyType, &domain, &kt);
  // Only a domain with key origin 1 takes keys from outside. MemBatchCreateMkEx requires origin 0,
  // so the two ways of adding keys never meet in one domain.
  if (ret == KZR_OK && domain->cfg.domainKeyFrom != 1) {
    KZR_LOG_ERR(ctx, "The keys of domain id=%u defined as inner-generated, cannot register.",
                domainId);
    ret = KZR_ERR_DOMAIN_INNER;
  }
  if (ret == KZR_OK && SearchMkByKeyId(ctx, clone, domainId, keyId) >= 0) {
    KZR_LOG_ERR(ctx, "The MasterKey(DomainId=%u, KeyId=%u) already exist.", domainId, keyId);
    ret = KZR_ERR_MK_EXISTS_REG;
  }
  if (ret == KZR_OK && (key->len == 0 || key->len > kRegisterMax)) {
    KZR_LOG_ERR(ctx, "MK len is %u, it must not over%u", key->len, kRegisterMax);
    ret = KZR_ERR_KEY_LEN_CFG;
  }
  if (ret == KZR_OK && (infos = NewInfoArr(ctx)) == nullptr) {
    KZR_LOG_ERR(ctx, "MemRegisterMkEx arr initialize failed");
    ret = KZR_ERR_MALLOC;
  }
  if (ret == KZR_OK) {
    // The registered key keeps its own length, while its lifetime comes from the domain's
    // configured type. With a 48-byte key and a type configured as 32 bytes and 180 days, the
    // entry says 48 and 180.
    KzrKeyTypeCfg reg = {kSymKeyType, key->len, kt->lifeDays, {}};
    KzrMkSource src = {key->key, key->len, kind, protect};
    ret = CreateMkItemFrom(ctx, clone, &domain->cfg, &reg, &src, keyId, 0, infos);
  }
  if (ret == KZR_OK) {
    ret = Commit(ctx, clone, shared, "MemRegisterMkEx", "MemRegisterMkEx WriteKsfSafety %lu");
    // Commit has installed or freed the clone, so the pointer is cleared to keep the common
    // cleanup from freeing it again.
    clone = nullptr;
    if (ret == KZR_OK) KzrNotifyMkArrayChanged(ctx, infos, 0);
  }
  FreeKsfSnapshot(ctx, clone);
  VbrnArrFinalize(ctx, infos);
  return ret;
}

// Creates one key for each entry with a single write at the end, so either the whole batch takes
// effect or none of it.
uint64_t MemBatchCreateMkEx(KzrCtx *ctx, KzrMkBatch *batch, uint32_t shared) {
  if (batch == nullptr || batch->count < 1 || batch->entries == nullptr) {
    KZR_LOG_PARAM_INVALID(ctx);
    return KZR_ERR_PARAM;
  }
  // All domains are checked before the image is cloned, so an unsuitable entry costs no key
  // generation.
  for (int32_t i = 0; i < batch->count; i++) {
    uint32_t id = batch->entries[i].domainId;
    KzrDomainElem *d = nullptr;
    if (CfgGetDomainById(ctx, id, &d) != KZR_OK) {
      KZR_LOG_ERR(ctx, "Domain %u not found.", id);
      return KZR_ERR_DOMAIN_NOT_FOUND;
    }
    if (d->cfg.domainKeyFrom != 0) {
      KZR_LOG_ERR(ctx, "Only mk-generated-inner domain can support this oper.");
      return KZR_ERR_DOMAIN_REGISTERED;
    }
    uint64_t ret = CheckDomainKeyType(ctx, id, 0);
    if (ret != KZR_OK) return ret;
  }
  KzrKsfMem *clone = nullptr;
  uint64_t ret = CloneLive(ctx, "MemBatchCreateMkEx", &clone);
  if (ret != KZR_OK) return ret;
  VbrnArr *infos = NewInfoArr(ctx);
  if (infos == nullptr) {
    KZR_LOG_ERR(ctx, "MemBatchCreateMkEx arr initialize failed");
    ret = KZR_ERR_MALLOC;
  }
  std::vector<uint32_t> ids(static_cast<size_t>(batch->count), 0);
  for (int32_t i = 0; i < batch->count && ret == KZR_OK; i++) {
    uint32_t domainId = batch->entries[i].domainId;
    uint32_t lo = 0, hi = 0;
    // The range is read from the clone, which already holds the keys made for earlier entries. Two
    // entries for a domain whose highest id is 7 therefore get 8 and 9.
    bool any = PriGetEndMkId(ctx, clone, domainId, &lo, &hi) == KZR_OK;
    KzrDomainElem *domain = nullptr;
    KzrKeyTypeCfg *kt = nullptr;
    if ((ret = NewKeyPrepare(ctx, clone, domainId, kSymKeyType, &domain, &kt)) != KZR_OK) break;
    // The highest id cannot be followed by another, since the 32-bit addition would wrap to 0.
    if (any && hi == UINT32_MAX) {
      KZR_LOG_ERR(ctx, "Cannot CreateMK for the keyID of MK will overflow.");
      ret = KZR_ERR_KEY_ID_OVERFLOW;
      break;
    }
    // A domain without master keys starts with id 1. The number is kept in ids until the commit
    // instead of going straight to the caller's entry.
    ids[static_cast<size_t>(i)] = any ? hi + 1 : 1;
    ret = CreateMkItemEx(ctx, clone, &domain->cfg, kt, nullptr, 0, ids[static_cast<size_t>(i)], 0,
                         infos);
  }
  if (ret == KZR_OK) {
    ret = Commit(ctx, clone, shared, "MemBatchCreateMkEx", "WriteKsfSafety failed %lu");
    clone = nullptr;
  }
  if (ret == KZR_OK) {
    // The caller sees the ids only of a committed batch.
    for (int32_t i = 0; i < batch->count; i++) batch->entries[i].keyId = ids[static_cast<size_t>(i)];
    KZR_LOG(ctx, VBRN_LOG_INFO, "Kzr Create Mks success.");
    KzrNotifyMkArrayChanged(ctx, infos, 0);
  }
  FreeKsfSnapshot(ctx, clone);
  VbrnArrFinalize(ctx, infos);
  return ret;
}

// Removes one key and reports its description. *removed is written only after the files are
// written and the new image is live.
uint64_t MemRmvMk(KzrCtx *ctx, uint32_t domainId, uint32_t keyId, uint32_t shared,
                  KzrMkInfo *removed) {
  if (removed == nullptr) {
    KZR_LOG_PARAM_INVALID(ctx);
    return KZR_ERR_PARAM;
  }
  KzrKsfMem *clone = nullptr;
  uint64_t ret = CloneLive(ctx, "MemRmvMk", &clone);
  if (ret != KZR_OK) return ret;
  KzrMemMk *m = nullptr;
  int32_t at = -1;
  ret = PriGetMemMkByDomainIdKeyId(ctx, clone, domainId, keyId, &m, &at);
  if (ret != KZR_OK) {
    KZR_LOG_ERR(ctx, "Key (DomainId=%u, KeyId=%u) not found", domainId, keyId);
  } else if (m->info.status == 1) {
    KZR_LOG_ERR(ctx, "Cannot remove active MK(DomainId=%u, KeyId=%u)", domainId, keyId);
    ret = KZR_ERR_MK_ACTIVE_REMOVE;
  }
  if (ret != KZR_OK) {
    FreeKsfSnapshot(ctx, clone);
    return ret;
  }
  // m points into the clone and ends with the removal on the next line, so the description is
  // copied first.
  KzrMkInfo info = m->info;
  VbrnArrRemoveAt(ctx, clone->mkArr, at);
  uint64_t w = WriteKsfSafety(ctx, shared, nullptr, clone, "MemRmvMk");
  if (w != KZR_OK) {
    KZR_LOG(ctx, VBRN_LOG_WARN, "WriteKsfSafety()=%lu", w);
    FreeKsfSnapshot(ctx, clone);
    return w;
  }
  KsmSetKeystore(ctx, clone);
  *removed = info;
  KZR_LOG(ctx, VBRN_LOG_INFO, "Del MK(DomainId=%u, KeyId=%u, KeyType=%u).", info.domainId,
          info.keyId, info.keyType);
  return KZR_OK;
}

// Checks a removal count against the live image so that at least one key of the domain remains:
// with 3 keys, 1 and 2 are accepted and 3 is refused.
uint64_t CheckRmvMkCount(KzrCtx *ctx, uint32_t domainId, int32_t count) {
  int32_t have = MemGetMkCountByDomain(ctx, domainId);
  if (have <= 0) {
    KZR_LOG_ERR(ctx, "Input param invalid, mk miss in domain (%u).", domainId);
    return KZR_ERR_MK_NOT_FOUND;
  }
  if (count < 1) {
    KZR_LOG_ERR(ctx, "Input param invalid, rmvMkCount (%d) is too small", count);
    return KZR_ERR_PARAM;
  }
  if (count >= have) {
    KZR_LOG_ERR(ctx, "Input param invalid, rmvMkCount (%d) is too big", count);
    return KZR_ERR_PARAM;
  }
  return KZR_OK;
}

// Releases the arrays that MemBatchRmvMkByCount allocated, but not the results array itself.
// Cleared pointers and counts show that an entry has been released.
void KzrFreeRmvResults(KzrCtx *ctx, KzrRmvByCountResult *results, uint32_t count) {
  for (uint32_t i = 0; results != nullptr && i < count; i++) {
    KZR_MEM_FREE(ctx, results[i].infos);
    results[i].infos = nullptr;
    results[i].count = 0;
  }
}

uint64_t MemBatchRmvMkByCount(KzrCtx *ctx, uint32_t count, const KzrRmvByCountReq *reqs,
                              KzrRmvByCountResult *results, uint32_t shared) {
  if (count == 0 || reqs == nullptr || results == nullptr) {
    KZR_LOG_PARAM_INVALID(ctx);
    return KZR_ERR_PARAM;
  }
  // The zero fill gives every result a null pointer and a count of 0, so KzrFreeRmvResults can be
  // used after a failure at any request.
  memset(results, 0, sizeof(*results) * count);
  KzrKsfMem *clone = nullptr;
  uint64_t ret = CloneLive(ctx, "MemBatchRmvMkByCount", &clone);
  if (ret != KZR_OK) return ret;
  if (VbrnArrGetCount(clone->mkArr) == 0) {
    KZR_LOG_ERR(ctx, "%s the number of mk is zero.", "MemBatchRmvMkByCount");
    FreeKsfSnapshot(ctx, clone);
    return KZR_ERR_NO_MK_TO_REMOVE;
  }
  // All requests work on one clone and share one write. The results describe removed keys only
  // when the call returns KZR_OK, since counts of earlier requests are filled in before the write.
  for (uint32_t r = 0; r < count && ret == KZR_OK; r++) {
    const KzrRmvByCountReq &q = reqs[r];
    // A negative count is treated as 0 and removes nothing. The allocation below still has room
    // for one element, so its size is never 0.
    size_t want = q.count > 0 ? static_cast<size_t>(q.count) : 0;
    results[r].infos = static_cast<KzrMkInfo *>(
        KZR_MEM_ALLOC(ctx, static_cast<uint32_t>((want == 0 ? 1 : want) * sizeof(KzrMkInfo))));
    if (results[r].infos == nullptr) {
      KZR_LOG_ERR(ctx, "%s allocate rmvMkInfo mem failed.", "MemBatchRmvMkByCount");
      ret = KZR_ERR_MALLOC;
      break;
    }
    uint32_t lo = 0, hi = 0;
    if ((ret = PriGetEndMkId(ctx, clone, q.domainId, &lo, &hi)) != KZR_OK) {
      KZR_LOG_ERR(ctx, "Get min keyId failed.");
      break;
    }
    // The domain's keys from the smallest id up, below the newest one: a
    // walk over the existing ids, not over every number in between.
    uint32_t removed = 0;
    for (uint32_t id : DomainKeyIds(clone, q.domainId)) {
      // With ids 1, 2, 3 and 5 and a count of 4, the keys 1, 2 and 3 go and the walk ends at 5,
      // the highest. Removing fewer keys than requested is not an error, so callers must read the
      // count in the result.
      if (removed >= want || id >= hi) break;
      KzrMemMk *m = nullptr;
      int32_t at = -1;
      if (PriGetMemMkByDomainIdKeyId(ctx, clone, q.domainId, id, &m, &at) != KZR_OK) {
        KZR_LOG(ctx, VBRN_LOG_WARN, "Cannot remove mk(DomainId=%u, KeyId=%u), mk not exists.",
                q.domainId, id);
        continue;
      }
      if (m->info.status == 1 || m->info.status == 2) {
        KZR_LOG(ctx, VBRN_LOG_WARN, "Cannot remove active MK(DomainId=%u, KeyId=%u)", q.domainId, id);
        // A key with status 1 or 2 ends this request instead of being skipped, so older keys are
        // never removed from behind a key in use.
        break;
      }
      // The copy is taken before the removal invalidates m. removed stays below want here, so the
      // index is inside the allocated array.
      results[r].infos[removed++] = m->info;
      VbrnArrRemoveAt(ctx, clone->mkArr, at);
    }
    results[r].count = removed;
  }
  if (ret != KZR_OK) {
    FreeKsfSnapshot(ctx, clone);
    return ret;
  }
  return Commit(ctx, clone, shared, "MemBatchRmvMkByCount", "WriteKsfSafety failed %lu");
}

// Changes the status of a single key without looking at the others of its domain; making one key
// active and the rest inactive is the work of MemBatchActivateMk. *info is filled only together
// with *changed = 1.
uint64_t MemSetMkStatus(KzrCtx *ctx, uint32_t domainId, uint32_t keyId, uint32_t shared,
                        uint8_t status, uint32_t *changed, KzrMkInfo *info) {
  if (changed == nullptr || info == nullptr || status > 2) {
    KZR_LOG_PARAM_INVALID(ctx);
    return KZR_ERR_PARAM;
  }
  *changed = 0;
  KzrKsfMem *clone = nullptr;
  uint64_t ret = CloneLive(ctx, "MemSetMkStatus", &clone);
  if (ret != KZR_OK) return ret;
  KzrMemMk *m = nullptr;
  ret = PriGetMemMkByDomainIdKeyId(ctx, clone, domainId, keyId, &m, nullptr);
  if (ret != KZR_OK) {
    KZR_LOG_ERR(ctx, "Cannot find Key(DomainId=%u, KeyId=%u)", domainId, keyId);
  }
  // The ret test must come first, because m is still null when the key was not found.
  if (ret != KZR_OK || m->info.status == status) {
    // Nothing to write: the clone equals the live image.
    FreeKsfSnapshot(ctx, clone);
    return ret;
  }
  m->info.status = status;
  // Commit may free the clone that m points into, so the values to report are copied before it.
  KzrMkInfo now = m->info;
  // The status was edited in place, past the ordered insertion, so the array is sorted again
  // before it is written and searched.
  VbrnArrQuickSort(clone->mkArr);
  ret = Commit(ctx, clone, shared, "MemSetMkStatus", "WriteKsfSafety failed %lu");
  if (ret == KZR_OK) {
    *info = now;
    *changed = 1;
  }
  return ret;
}

VbrnArr *KzrNewMkInfoArr(KzrCtx *ctx) { return NewInfoArr(ctx); }

// Makes each named key the active one of its domain and key type and sets the others there to
// status 0. notifyArr receives the changed keys before the write, so it describes the live image
// only when KZR_OK is returned.
uint64_t MemBatchActivateMk(KzrCtx *ctx, const KzrMkBatch *batch, VbrnArr *notifyArr,
                            uint32_t shared) {
  if (batch == nullptr || batch->count < 1 || batch->entries == nullptr || notifyArr == nullptr) {
    KZR_LOG_PARAM_INVALID(ctx);
    return KZR_ERR_PARAM;
  }
  KzrKsfMem *clone = nullptr;
  uint64_t ret = CloneLive(ctx, "MemBatchActivateMk", &clone);
  if (ret != KZR_OK) return ret;
  // The array has no element destructor because it only borrows the caller's entries. It serves to
  // process the batch in domain order without reordering the caller's array.
  VbrnArr *order = VbrnArrInitialize(ctx, 0, sizeof(KzrMkBatchEntry), VBRN_ARR_DEFAULT_GROW,
                                     CompareDomainIdForArr, nullptr);
  if (order == nullptr) {
    KZR_LOG_ERR(ctx, "BatchCheckMkinfo arr initialize failed");
    ret = KZR_ERR_MALLOC;
  }
  for (int32_t i = 0; i < batch->count && ret == KZR_OK; i++) {
    KzrMkBatchEntry *e = &batch->entries[i];
    if (VbrnArrAddOrderly(ctx, order, e) < 0) {
      KZR_LOG_ERR(ctx, "VbrnArrAddOrderly() fail in BatchCheckDomaininfo.");
      ret = KZR_ERR_ARRAY;
    } else if (SearchMkByKeyId(ctx, clone, e->domainId, e->keyId) < 0) {
      KZR_LOG_ERR(ctx, "BatchCheckMkinfo Cannot find MK (DomainId=%u, KeyId=%u)", e->domainId,
                  e->keyId);
      ret = KZR_ERR_MK_NOT_FOUND;
    }
  }
  for (int32_t i = 0; i < VbrnArrGetCount(order) && ret == KZR_OK; i++) {
    const KzrMkBatchEntry *e = static_cast<const KzrMkBatchEntry *>(VbrnArrGetAt(order, i));
    KzrMemMk *target = nullptr;
    if ((ret = PriGetMemMkByDomainIdKeyId(ctx, clone, e->domainId, e->keyId, &target, nullptr)) != 0) {
      KZR_LOG_ERR(ctx, "Mk not exist domainId %u, keyId: %u", e->domainId, e->keyId);
      break;
    }
    int32_t n = VbrnArrGetCount(clone->mkArr);
    for (int32_t k = 0; k < n && ret == KZR_OK; k++) {
      KzrMemMk *m = At(clone->mkArr, k);
      // Status 2 is reset as well as status 1. If a domain has key 4 with status 1, key 5 with 0
      // and key 6 with 2, activating 5 sets 4 and 6 to 0 and reports 4, 6 and 5.
      if (m == nullptr || m == target || m->info.domainId != target->info.domainId ||
          m->info.keyType != target->info.keyType || m->info.status == 0) {
        continue;
      }
      m->info.status = 0;
      ret = AddInfoCopy(ctx, notifyArr, &m->info);
    }
    if (ret == KZR_OK) {
      // The target changes after the others, so its notification comes behind those of the keys it
      // replaces.
      target->info.status = 1;
      ret = AddInfoCopy(ctx, notifyArr, &target->info);
    }
  }
  VbrnArrFinalize(ctx, order);
  if (ret != KZR_OK) {
    FreeKsfSnapshot(ctx, clone);
    return ret;
  }
  // Sorting waits until all entries are done, since the loops above address the array by position.
  VbrnArrQuickSort(clone->mkArr);
  return Commit(ctx, clone, shared, "MemBatchActivateMk", "WriteKsfSafety failed %lu");
}

// ---- root key and mask ----------------------------------------------------------------------

uint64_t MemUpdateRootKey(KzrCtx *ctx, const uint8_t *material, uint32_t len, uint16_t version,
                          uint32_t lock3Held) {
  KzrKsfMem *clone = nullptr;
  uint64_t ret = CloneLive(ctx, "MemUpdateRootKey", &clone);
  if (ret != KZR_OK) return ret;
  // VbrnBuff has no const pointer, hence the cast. Missing or empty material is passed on as a
  // null pointer, not as an empty buffer.
  VbrnBuff entropy = {const_cast<uint8_t *>(material), len};
  // KsfUpdateRootKey does the work on the clone. This function calls no WriteKsfSafety of its own
  // and installs the clone as soon as that call succeeds.
  ret = KsfUpdateRootKey(ctx, material != nullptr && len != 0 ? &entropy : nullptr, clone, version, 0);
  if (ret != KZR_OK) {
    FreeKsfSnapshot(ctx, clone);
    return ret;
  }
  Install(ctx, clone, lock3Held == 1);
  return KZR_OK;
}

// Checks the state, announces the expiry of the current root key and then replaces it, all between
// one lock and unlock. Errors are collected in ret, so every path after the lock reaches the
// unlock.
uint64_t UpdateRootKey(KzrCtx *ctx, const uint8_t *material, uint32_t len, uint32_t takeLock) {
  if (ctx->ksfMode == 1) return KZR_ERR_NO_KSF_FILES;
  KzrThreadLock(ctx, takeLock, KZR_LOCK_MASK_0 | KZR_LOCK_MASK_3);
  uint64_t ret = MemCheckKsfMemAndCfgEx(ctx);
  uint8_t attr[KZR_RK_ATTR_LEN] = {};
  VbrnDateTime now = {};
  if (ret == KZR_OK) ret = MemGetRkAttr(ctx, attr);
  if (ret == KZR_OK && VbrnGetUtcDateTime(ctx, &now) != 1) {
    KZR_LOG_ERR(ctx, "Get current UTC failed.");
    ret = KZR_ERR_UTC_TIME;
  }
  if (ret == KZR_OK) {
    int32_t days = 0;
    // A failed or negative difference is reported as 0 days. Without this, -3 would turn into
    // 4294967293 in the unsigned argument.
    if (VbrnDateTimeDiffDay(&now, &ctx->ksfMem->rk.expireTime, &days) != 1 || days < 0) days = 0;
    // The notification carries the attributes read before the update, so it must precede the
    // replacement and is sent even if that then fails.
    KzrNotifyRkExpire(ctx, attr, static_cast<uint32_t>(days));
    // takeLock is passed on as lock3Held: when lock 3 was taken above, the image has to be
    // installed with the Held setter.
    ret = MemUpdateRootKey(ctx, material, len, ctx->ksfMem->rk.version, takeLock);
  }
  KzrThreadUnlock(ctx, takeLock, KZR_LOCK_MASK_0 | KZR_LOCK_MASK_3);
  return ret;
}

// Moves the keys in memory to a newly generated mask. No file is written, and the caller must hold
// lock 3, because the clone is installed with the Held setter.
uint64_t MemRefreshMkMaskEx(KzrCtx *ctx) {
  if (ctx->isEnclave == 1) return KZR_OK;  // the keys are the trusted application's blobs
  KzrKsfMem *clone = nullptr;
  uint64_t ret = CloneLive(ctx, "MemRefreshMkMaskEx", &clone);
  if (ret != KZR_OK) return ret;
  // InitMaskCode replaces the context's mask, and without this copy the masked data could neither
  // be carried over nor the old state restored.
  KzrMaskCode old = ctx->mask;
  if ((ret = InitMaskCode(ctx)) != KZR_OK) {
    ctx->mask = old;
    FreeKsfSnapshot(ctx, clone);
    OPENSSL_cleanse(&old, sizeof(old));
    return ret;
  }
  // The clone is converted first. If that fails, entriesTried is still false and the loaded root
  // keys, which were not touched yet, are left alone.
  ret = RemaskImage(ctx, &old, clone);
  bool entriesTried = false;
  if (ret == KZR_OK) {
    entriesTried = true;
    ret = KzrRemaskDataForMaskedKey(ctx, &old);
  }
  if (ret != KZR_OK) {
    // Back to the old mask. The loaded root keys carried over go back with
    // it (a walk over them stops where the forward one stopped); the live
    // image never left it, and the clone, under either mask, is cleared.
    KzrMaskCode fresh = ctx->mask;
    ctx->mask = old;
    // Called with the masks exchanged: the context holds the old mask again, so this carries the
    // entries from the fresh one back to it.
    if (entriesTried) (void)KzrRemaskDataForMaskedKey(ctx, &fresh);
    OPENSSL_cleanse(&fresh, sizeof(fresh));
    FreeKsfSnapshot(ctx, clone);
    KZR_LOG_ERR(ctx, "MemRefreshMkMaskEx failed %lu", ret);
  } else {
    // The live image is replaced only when both the clone and the loaded root keys are under the
    // new mask, so the context's mask fits everything in use.
    KsmSetKeystoreHeld(ctx, clone);
  }
  // Both outcomes end here, and the old mask is wiped from the stack because masked data could be
  // unmasked with it.
  OPENSSL_cleanse(&old, sizeof(old));
  return ret;
}

// ---- key-store files ----------------------------------------------------------------------

uint64_t MemCheckKeyStore(KzrCtx *ctx, uint32_t rewrite, uint64_t *rewriteResult) {
  KzrKsfMem *clone = nullptr;
  uint64_t ret = CloneLive(ctx, "MemCheckKeyStore", &clone);
  if (ret != KZR_OK) return ret;
  // The check gets a clone because it may alter the image it is given. The result is installed
  // only on success, and a failure leaves the live image as it was.
  ret = KsfCheckKeyStore(ctx, rewrite, rewriteResult, clone);
  if (ret != KZR_OK) {
    FreeKsfSnapshot(ctx, clone);
    return ret;
  }
  KsmSetKeystore(ctx, clone);
  return KZR_OK;
}

uint64_t MemAddDomainEx(KzrCtx *ctx, const KzrDomainCfg *domain) {
  return CfgAddDomainEx(ctx, domain);
}

uint64_t MemGenerateKsfAll(KzrCtx *ctx, const char *fileName) {
  KzrKsfMem *clone = nullptr;
  uint64_t ret = CloneLive(ctx, "MemGenerateKsfAll", &clone);
  // GenerateFrom frees the clone, so nothing is left to release on either path.
  return ret != KZR_OK ? ret : GenerateFrom(ctx, clone, fileName, 1, "MemGenerateKsfAll");
}

uint64_t MemGenerateKsfByDomain(KzrCtx *ctx, uint32_t domainId, const char *fileName) {
  KzrKsfMem *clone = nullptr;
  uint64_t ret = CloneWithoutKeys(ctx, "MemGenerateKsfByDomain", &clone);
  if (ret != KZR_OK) return ret;
  // CloneWithoutKeys has already failed if there is no live image, so ctx->ksfMem can be used
  // here.
  int32_t n = VbrnArrGetCount(ctx->ksfMem->mkArr);
  for (int32_t i = 0; i < n && ret == KZR_OK; i++) {
    const KzrMemMk *m = At(ctx->ksfMem->mkArr, i);
    if (m == nullptr || m->info.domainId != domainId) continue;
    // Each key is copied, because the clone's array owns its elements and the source still belongs
    // to the live image.
    if (VbrnArrCloneAddOrderly(ctx, clone->mkArr, m, sizeof(KzrMemMk)) < 0) {
      KZR_LOG_ERR(ctx, "VbrnArrAddOrderly() fail.");
      ret = KZR_ERR_ARRAY;
    }
  }
  // Only master keys are counted: a domain without one gives an error instead of a file without
  // keys for it.
  if (ret == KZR_OK && VbrnArrGetCount(clone->mkArr) == 0) {
    KZR_LOG_ERR(ctx, "Can not find the keys in Domain :%u .", domainId);
    ret = KZR_ERR_MK_NOT_FOUND;
  }
  if (ret != KZR_OK) {
    FreeKsfSnapshot(ctx, clone);
    return ret;
  }
  return GenerateFrom(ctx, clone, fileName, 1, "MemGenerateKsfByDomain");
}

uint64_t MemGenerateV1V2V3Ksf(KzrCtx *ctx, uint16_t version, const char *fileName) {
  if (ctx->ksfMem == nullptr) return KZR_ERR_KSF_MEM_MISSING;
  uint16_t live = ctx->ksfMem->rk.version;
  if (IsKsfV3(live) != 1) {
    KZR_LOG_ERR(ctx, "save as can only be from ksf version 4/3 to ksf v1, v2 or v3");
    return KZR_ERR_KSF_V1;
  }
  // Saving goes strictly downwards: from live version 4 a request for 3 is accepted, from live
  // version 3 it is refused.
  if (version >= live) {
    KZR_LOG_ERR(ctx, "save as can only be high version to low version");
    return KZR_ERR_KSF_V1;
  }
  KzrKsfMem *clone = nullptr;
  uint64_t ret = CloneLive(ctx, "MemGenerateV1V2V3Ksf", &clone);
  if (ret != KZR_OK) return ret;
  // The extension sub-records are dropped before the version is lowered, so the file is written
  // without them.
  DropExtSubs(ctx, clone);
  clone->rk.version = version;
  return GenerateFrom(ctx, clone, fileName, 1, "MemGenerateV1V2V3Ksf");
}

uint64_t MemReGenerateKsf(KzrCtx *ctx) {
  KzrKsfMem *clone = nullptr;
  uint64_t ret = CloneLive(ctx, "MemReGenerateKsf", &clone);
  if (ret != KZR_OK) return ret;
  // The hardware root-key part is encrypted anew only if the version has one and its kind is set.
  // This happens in the clone, so a failure there or in the write leaves the live part unchanged.
  if (IsKsfV3(clone->rk.version) == 1 && clone->img.hardRk.kind != 0 &&
      (ret = KzrHardRkReEncSrk(ctx, &clone->img.hardRk)) != KZR_OK) {
    KZR_LOG_ERR(ctx, "%s KzrHardRkReEncSrk failed %lu", "MemReGenerateKsf", ret);
    FreeKsfSnapshot(ctx, clone);
    return ret;
  }
  ret = Commit(ctx, clone, 0, "MemReGenerateKsf", "WriteKsfSafety failed %lu");
  if (ret == KZR_OK) KZR_LOG(ctx, VBRN_LOG_INFO, "Regenerate Ksf Success");
  return ret;
}

// ---- export and import --------------------------------------------------------------------

uint64_t MemExportKsf(KzrCtx *ctx, const char *fileName, const KzrExportParam *param) {
  if (fileName == nullptr || param == nullptr) {
    KZR_LOG_PARAM_INVALID(ctx);
    return KZR_ERR_PARAM;
  }
  KzrKsfMem *clone = nullptr;
  uint64_t ret = ExportClone(ctx, "MemExportKsf", true, &clone);
  if (ret != KZR_OK) return ret;
  // An empty store is refused before filtering; either kind of key is enough to go on.
  if (VbrnArrGetCount(clone->mkArr) == 0 && AsymKeyCount(clone) == 0) {
    KZR_LOG_ERR(ctx, "read key from ksf, the number of key is zero.");
    FreeKsfSnapshot(ctx, clone);
    return KZR_ERR_NO_MK_TO_REMOVE;
  }
  VbrnArr *mks = nullptr, *asym = nullptr;
  // The filter results refer to keys inside the clone, so the clone has to outlive them.
  // ExportFiltered takes care of that order.
  ret = FilterMasterKeys(ctx, clone->mkArr, KzrGetOrselKsfMemByTag(clone, KZR_ORSEL_ASYM_TAG),
                         param->domainId, param->domainType, &mks, &asym);
  return ExportIfFiltered(ctx, ret, clone, mks, asym, fileName, param->withHw, "MemExportKsf");
}

// Like MemExportKsf, but selects by a list of domains and does not refuse an empty store
// beforehand.
uint64_t MemBatchExportKsf(KzrCtx *ctx, const char *fileName, const KzrBatchExportParam *param) {
  if (fileName == nullptr || param == nullptr || param->domains == nullptr) {
    KZR_LOG_PARAM_INVALID(ctx);
    return KZR_ERR_PARAM;
  }
  KzrKsfMem *clone = nullptr;
  uint64_t ret = ExportClone(ctx, "MemBatchExportKsf", true, &clone);
  if (ret != KZR_OK) {
    KZR_LOG_ERR(ctx, "MemBatchExportKsf clone ksf memory failed %lu.", ret);
    return ret;
  }
  VbrnArr *mks = nullptr, *asym = nullptr;
  ret = FilterKeysByDomain(ctx, clone->mkArr, KzrGetOrselKsfMemByTag(clone, KZR_ORSEL_ASYM_TAG),
                           param->domains, &mks, &asym);
  return ExportIfFiltered(ctx, ret, clone, mks, asym, fileName, param->withHw,
                          "MemBatchExportKsf");
}

uint64_t MemExportByKeys(KzrCtx *ctx, const char *fileName, const KzrExportByKeys *param) {
  if (fileName == nullptr || param == nullptr || (param->count > 0 && param->entries == nullptr)) {
    KZR_LOG_PARAM_INVALID(ctx);
    return KZR_ERR_PARAM;
  }
  KzrKsfMem *clone = nullptr;
  // The clone starts without master keys, and the loop looks up each entry in the live image and
  // adds a copy. The first failing entry ends the export before a file is written.
  uint64_t ret = ExportClone(ctx, "MemExportByKeys", false, &clone);
  if (ret != KZR_OK) return ret;
  for (int32_t i = 0; i < param->count && ret == KZR_OK; i++) {
    const KzrExportKeyEntry &e = param->entries[i];
    // The hash length counts only together with a hash; without one the lookup gets length 0,
    // whatever the entry says.
    KzrMkQuery q = {e.domainId, e.keyId, e.hash, e.hash != nullptr ? e.hashLen : 0};
    KzrMemMk *m = nullptr;
    if ((ret = GetMkByKeyIdAndHash(ctx, &q, &m)) != KZR_OK) {
      KZR_LOG_ERR(ctx, "Mk not exist domainId %u, keyId: %u", e.domainId, e.keyId);
      break;
    }
    // Two entries naming one key (by id, or by the hash of a renumbered
    // key) put it into the file once.
    if (SearchMkByKeyId(ctx, clone, m->info.domainId, m->info.keyId) >= 0) {
      KZR_LOG(ctx, VBRN_LOG_WARN, "The MK(Domain=%u,KeyId=%u) already exist", m->info.domainId,
              m->info.keyId);
      continue;
    }
    // Keys with status 2 cannot be exported, and one of them fails the whole call instead of being
    // left out.
    if (m->info.status == 2) {
      KZR_LOG_ERR(ctx, "The Mk status is tobeactrive, not support to export");
      ret = KZR_ERR_EXPORT_PENDING;
    } else if (VbrnArrCloneAddOrderly(ctx, clone->mkArr, m, sizeof(KzrMemMk)) < 0) {
      KZR_LOG_ERR(ctx, "VbrnArrCloneAddOrderly failed when export Ksf by keyIds.");
      ret = KZR_ERR_ARRAY;
    }
  }
  if (ret != KZR_OK) {
    FreeKsfSnapshot(ctx, clone);
    return ret;
  }
  return GenerateFrom(ctx, clone, fileName, param->withHw, "MemExportByKeys");
}

// Reads and filters the file, compares the result with the live keys and, if they differ, merges
// it into a clone that is committed. The file image is separate from the live one and is freed on
// every path.
uint64_t MemImportKsf(KzrCtx *ctx, const char *fileName, const KzrImportParam *param) {
  if (fileName == nullptr || param == nullptr) {
    KZR_LOG_PARAM_INVALID(ctx);
    return KZR_ERR_PARAM;
  }
  if (ctx->ksfMem == nullptr) return KZR_ERR_KSF_MEM_MISSING;
  uint64_t ret = CheckImportVersion(ctx, param);
  if (ret != KZR_OK) return ret;
  KzrKsfMem *file = static_cast<KzrKsfMem *>(KZR_MEM_ALLOC(ctx, sizeof(KzrKsfMem)));
  if (file == nullptr) {
    KZR_LOG_ERR(ctx, "Allocate Memory(size=%u) fail.", static_cast<uint32_t>(sizeof(KzrKsfMem)));
    return KZR_ERR_MALLOC;
  }
  // The zero fill matters because the cleanup at the end frees this image even when reading
  // stopped halfway.
  memset(file, 0, sizeof(*file));
  file->srkUpdateFlag = 1;
  ret = KzrReadKsfByStatus(ctx, fileName, "FilterMkFromKsf", file);
  if (ret != KZR_OK) {
    KZR_LOG_ERR(ctx, "MemImportKsf ReadKsf failed, result = %lu", ret);
  } else if (file->rk.version != param->version) {
    ret = KZR_ERR_KSF_V1;
    KZR_LOG_ERR(ctx, "ksfVersion from KSF is not equal input version, ret = %lu", ret);
  }
  VbrnArr *mks = nullptr, *asym = nullptr;
  if (ret == KZR_OK) {
    ret = FilterMasterKeys(ctx, file->mkArr, KzrGetOrselKsfMemByTag(file, KZR_ORSEL_ASYM_TAG),
                           param->domainId, param->domainType, &mks, &asym);
    if (ret != KZR_OK) KZR_LOG_ERR(ctx, "MemImportKsf failed, ret=%lu", ret);
  }
  bool same = false;
  if (ret == KZR_OK) {
    // The live keys of the imported domain, to compare the file's with.
    uint32_t dom = param->domainId;
    KzrDomainList list = {1, &dom};
    VbrnArr *liveMks = nullptr;
    // Selects the live master keys with the same domain id that the import uses, so both sides of
    // the comparison cover the same range.
    ret = FilterByDomain(ctx, ctx->ksfMem->mkArr, &list, &liveMks);
    // An import that would change nothing is a success without a write. Asymmetric keys are
    // compared only if the file has any, because an import without them does not touch the live
    // ones in this path.
    same = ret == KZR_OK && CompareMkArray(ctx, liveMks, mks, dom) == 1 &&
           (VbrnArrGetCount(asym) == 0 || SameAsymKeys(asym, ctx->ksfMem, dom) == 1);
    VbrnArrFinalize(ctx, liveMks);
    if (same && VbrnArrGetCount(asym) != 0) {
      KZR_LOG(ctx, VBRN_LOG_INFO, "MemImportKsf compare key array is same with g_keystore key array.");
    }
  }
  KzrKsfMem *clone = nullptr;
  if (ret == KZR_OK && !same) {
    uint32_t mkCount = static_cast<uint32_t>(VbrnArrGetCount(mks));
    uint32_t asymCount = static_cast<uint32_t>(VbrnArrGetCount(asym));
    // step runs the checks in order: domains, then clone, then merge. A failure at any of them
    // leaves the clone, if there is one, to the cleanup below.
    uint64_t step = CheckImportDomains(ctx, mks, asym);
    if (step == KZR_OK) step = CloneForImport(ctx, param, mkCount, asymCount, &clone);
    if (step == KZR_OK) step = MergeImport(ctx, param, clone, mks, asym, file);
    if (step != KZR_OK) {
      KZR_LOG_ERR(ctx, "MemImportKsf CloneMkAndAddToKsfMem failed, ret = %lu", step);
      ret = step;
    } else {
      ret = Commit(ctx, clone, 0, "WriteFilterMksKsf", "WriteFilterMksKsf failed, result = %lu");
      // Commit has consumed the clone, and clearing the pointer prevents a second free below.
      clone = nullptr;
    }
  }
  if (ret == KZR_OK) KZR_LOG(ctx, VBRN_LOG_INFO, "Import Ksf Success");
  FreeKsfSnapshot(ctx, clone);
  // The filtered arrays refer to keys of the file image, so they are released before it.
  VbrnArrFinalize(ctx, mks);
  VbrnArrFinalize(ctx, asym);
  FreeKsfSnapshot(ctx, file);
  return ret;
}

}  // extern "C"
