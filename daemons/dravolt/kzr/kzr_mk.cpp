// Master-key records and their sorted arrays: order, searches, insertion,
// creation of new keys, merges of imported keys, comparisons, filters and
// snapshots of whole key-store images.
#include <openssl/crypto.h>
#include <string.h>

#include "cac_adapter.h"
#include "cac_env.h"
#include "kzr_ctx.h"
#include "kzr_ksf.h"
#include "kzr_notify.h"
#include "kzr_rk.h"
#include "kzr_tee.h"
#include "vbrn_util.h"

namespace {

// Array comparers receive the address of a slot, and the slot holds a pointer to the record, hence
// the double indirection.
const KzrMemMk *Mk(const void *p) { return *static_cast<const KzrMemMk *const *>(p); }

// Compares instead of subtracting, because an unsigned difference squeezed into an int gives the
// wrong sign for distant values such as 0 and 0xFFFFFFFF.
int Cmp(uint32_t a, uint32_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

KzrMemMk *At(const VbrnArr *arr, int32_t i) { return static_cast<KzrMemMk *>(VbrnArrGetAt(arr, i)); }

// KZR_ALL_DOMAINS acts as a wildcard only when it is the sole entry. In a longer list it is
// compared like an ordinary id. A null or empty list matches nothing, not everything.
bool InList(uint32_t domainId, const KzrDomainList *list) {
  if (list == nullptr || list->count == 0 || list->ids == nullptr) return false;
  if (list->count == 1 && list->ids[0] == KZR_ALL_DOMAINS) return true;
  for (uint32_t i = 0; i < list->count; i++) {
    if (list->ids[i] == domainId) return true;
  }
  return false;
}

bool HashEq(const KzrMemMk *a, const KzrMemMk *b) {
  return CRYPTO_memcmp(a->hash, b->hash, KZR_MK_HASH_LEN) == 0;
}

// A flat copy is enough because the key and hash are arrays inside the record. The key bytes are
// copied as they stand, so a masked key stays masked in the clone.
KzrMemMk *CloneMk(KzrCtx *ctx, const KzrMemMk *src) {
  return static_cast<KzrMemMk *>(VbrnBuffClone(ctx, src, sizeof(KzrMemMk), "", __LINE__));
}

// The record is wiped as well as freed, since it holds key bytes.
void FreeMk(KzrCtx *ctx, KzrMemMk *mk) { KZR_MEM_CLEAR_FREE(ctx, mk, sizeof(KzrMemMk)); }

// The three buffers are released before the record, because their pointers and lengths live in it.
// This is also the remove callback of the arrays made by KzrNewSubArr.
void FreeSubTlv(KzrCtx *ctx, void *element, uint32_t) {
  KzrSubTlv *s = static_cast<KzrSubTlv *>(element);
  if (s == nullptr) return;
  KZR_MEM_CLEAR_FREE(ctx, s->iv, s->ivLen);
  KZR_MEM_CLEAR_FREE(ctx, s->tagData, s->tagLen);
  KZR_MEM_CLEAR_FREE(ctx, s->value, s->valueLen);
  KZR_MEM_CLEAR_FREE(ctx, s, sizeof(*s));
}

int CompareSubTlv(const void *a, const void *b) {
  const KzrSubTlv *x = *static_cast<const KzrSubTlv *const *>(a);
  const KzrSubTlv *y = *static_cast<const KzrSubTlv *const *>(b);
  return Cmp(x->tag, y->tag);
}

// Returns null both for "nothing to copy" and for a failed allocation; only the second clears *ok.
// The flag is never set to true here, so one flag can collect the outcome of several calls.
uint8_t *CloneBytes(KzrCtx *ctx, const uint8_t *p, uint32_t len, bool *ok) {
  if (len == 0 || p == nullptr) return nullptr;
  uint8_t *c = static_cast<uint8_t *>(VbrnBuffClone(ctx, p, len, "", __LINE__));
  if (c == nullptr) *ok = false;
  return c;
}

}  // namespace

extern "C" {

// ---- order and ownership -------------------------------------------------------------

int CompareMkForArr(const void *a, const void *b) {
  const KzrMemMk *x = Mk(a), *y = Mk(b);
  int c = Cmp(x->info.domainId, y->info.domainId);
  if (c == 0) c = Cmp(x->info.keyType, y->info.keyType);
  if (c == 0) c = Cmp(x->info.status, y->info.status);
  return c;
}

// Works for elements of any type whose first four bytes are the domain id. The memcpy avoids
// assumptions about the alignment or type of the element.
int CompareDomainIdForArr(const void *a, const void *b) {
  uint32_t x = 0, y = 0;
  memcpy(&x, *static_cast<const void *const *>(a), 4);
  memcpy(&y, *static_cast<const void *const *>(b), 4);
  return Cmp(x, y);
}

void OnRemoveMkArr(KzrCtx *ctx, void *element, uint32_t) {
  FreeMk(ctx, static_cast<KzrMemMk *>(element));
}

// An owning array wipes and frees its records when they are removed. A non-owning one only borrows
// them, which is what the filters and AddAndSwapMkWithKsfMem need; its records must outlive it.
VbrnArr *KzrNewMkArr(KzrCtx *ctx, int owning) {
  return VbrnArrInitialize(ctx, 0, sizeof(KzrMemMk), VBRN_ARR_DEFAULT_GROW, CompareMkForArr,
                           owning ? OnRemoveMkArr : nullptr);
}

uint32_t KsmGetKeyCount(KzrCtx *, const KzrKsfMem *image) {
  if (image == nullptr) return 0;
  return static_cast<uint32_t>(VbrnArrGetCount(image->mkArr)) + KsmGetAsymOrselKeyCount(image);
}

// Master keys and the keys of the asymmetric set share one limit.
uint64_t KsmCheckKeyNumOverFlow(KzrCtx *ctx, const KzrKsfMem *image, uint32_t addCount) {
  uint32_t mk = image == nullptr ? 0 : static_cast<uint32_t>(VbrnArrGetCount(image->mkArr));
  uint32_t orsel = KsmGetAsymOrselKeyCount(image);
  uint32_t max = GetMkCountMax(ctx);
  if (uint64_t{mk} + orsel + addCount > max) {
    KZR_LOG_ERR(ctx, "mkCount(%d) + orselKeyCount(%d) + addCount(%d) cannot over %d",
                static_cast<int>(mk), static_cast<int>(orsel), static_cast<int>(addCount),
                static_cast<int>(max));
    return KZR_ERR_KEY_COUNT;
  }
  return KZR_OK;
}

// ---- searches ---------------------------------------------------------------------------

int32_t SearchMkByKeyId(KzrCtx *, const KzrKsfMem *image, uint32_t domainId, uint32_t keyId) {
  if (image == nullptr) return -1;
  for (int32_t i = VbrnArrGetCount(image->mkArr) - 1; i >= 0; i--) {
    const KzrMemMk *m = At(image->mkArr, i);
    if (m != nullptr && m->info.domainId == domainId && m->info.keyId == keyId) return i;
  }
  return -1;
}

// The record handed out still belongs to the array and must not be freed by the caller. On failure
// *out and *index are left as they were.
uint64_t PriGetMemMkByDomainIdKeyId(KzrCtx *ctx, const KzrKsfMem *image, uint32_t domainId,
                                    uint32_t keyId, KzrMemMk **out, int32_t *index) {
  int32_t i = SearchMkByKeyId(ctx, image, domainId, keyId);
  if (i < 0) return KZR_ERR_MK_NOT_FOUND;
  KzrMemMk *m = At(image->mkArr, i);
  if (m == nullptr) {
    KZR_LOG_ERR(ctx, "Get mk memory from mk array failed.");
    return KZR_ERR_ARRAY;
  }
  *out = m;
  if (index != nullptr) *index = i;
  return KZR_OK;
}

// Finds the lowest and highest key id of a domain. Ids 3, 1 and 7 give 1 and 7. The whole domain
// has to be scanned because ids are not sorted within it. If the domain has no keys, *minId and
// *maxId keep their old values.
uint64_t PriGetEndMkId(KzrCtx *ctx, const KzrKsfMem *image, uint32_t domainId, uint32_t *minId,
                       uint32_t *maxId) {
  bool found = false;
  int32_t n = image == nullptr ? 0 : VbrnArrGetCount(image->mkArr);
  for (int32_t i = 0; i < n; i++) {
    const KzrMemMk *m = At(image->mkArr, i);
    if (m == nullptr) {
      KZR_LOG_ERR(ctx, "Mk Array memory access fail.");
      return KZR_ERR_MK_NOT_FOUND;
    }
    // Depends on the order set by CompareMkForArr: once the domain's block has been seen, the
    // first foreign record ends the search.
    if (m->info.domainId != domainId) {
      if (found) break;
      continue;
    }
    // The first match sets both ends without reading what the caller passed in, so the outputs
    // need no starting values.
    if (!found || m->info.keyId < *minId) *minId = m->info.keyId;
    if (!found || m->info.keyId > *maxId) *maxId = m->info.keyId;
    found = true;
  }
  return found ? KZR_OK : KZR_ERR_MK_NOT_FOUND;
}

// Looks across domains and returns an index or -1. A hash longer than KZR_MK_HASH_LEN is accepted,
// but only its leading KZR_MK_HASH_LEN bytes count; a shorter one is refused so that memcmp cannot
// read past its end.
int32_t SearchMkArrayByHash(const VbrnArr *arr, const uint8_t *hash, uint32_t hashLen) {
  if (hash == nullptr || hashLen < KZR_MK_HASH_LEN) return -1;
  for (int32_t i = VbrnArrGetCount(arr) - 1; i >= 0; i--) {
    const KzrMemMk *m = At(arr, i);
    if (m != nullptr && memcmp(m->hash, hash, KZR_MK_HASH_LEN) == 0) return i;
  }
  return -1;
}

int32_t SearchMkByKeyHash(KzrCtx *ctx, const uint8_t *hash, uint32_t hashLen) {
  if (ctx->ksfMem == nullptr) return -1;
  return SearchMkArrayByHash(ctx->ksfMem->mkArr, hash, hashLen);
}

// The same key may be stored under more than one domain, so this search needs both the domain and
// the hash to match. AddMkToKsmByIncremental uses it to recognise keys it already has.
int32_t SearchMkByDomainIdKeyHash(KzrCtx *ctx, const KzrKsfMem *image, uint32_t domainId,
                                  const uint8_t *hash, uint32_t hashLen) {
  if (image == nullptr || hash == nullptr || hashLen < KZR_MK_HASH_LEN) {
    KZR_LOG_ERR(ctx,
                "Invalid parameters, keystore or hashdata is null or hashlen(%u) too short",
                hashLen);
    return -1;
  }
  for (int32_t i = VbrnArrGetCount(image->mkArr) - 1; i >= 0; i--) {
    const KzrMemMk *m = At(image->mkArr, i);
    if (m != nullptr && m->info.domainId == domainId &&
        memcmp(m->hash, hash, KZR_MK_HASH_LEN) == 0) {
      return i;
    }
  }
  return -1;
}

// Status 1 marks an active key. A domain can have one for each key type; the scan runs forward, so
// the one with the lowest key type comes back.
int32_t SearchActiveMkIndexByDomain(const VbrnArr *arr, uint32_t domainId) {
  int32_t n = VbrnArrGetCount(arr);
  for (int32_t i = 0; i < n; i++) {
    const KzrMemMk *m = At(arr, i);
    if (m != nullptr && m->info.domainId == domainId && m->info.status == 1) return i;
  }
  return -1;
}

// Turns the result of one of the searches over ctx->ksfMem into a record. A negative index means
// not found, while an index without a record is reported as an array error. The record stays owned
// by the array.
uint64_t GetSearchedMk(KzrCtx *ctx, int32_t index, KzrMemMk **out) {
  if (index < 0) return KZR_ERR_MK_NOT_FOUND;
  KzrMemMk *m = ctx->ksfMem == nullptr ? nullptr : At(ctx->ksfMem->mkArr, index);
  if (m == nullptr) {
    KZR_LOG_ERR(ctx, "memory access fail.");
    return KZR_ERR_ARRAY;
  }
  *out = m;
  return KZR_OK;
}

uint64_t GetMkByKeyIdAndHash(KzrCtx *ctx, const KzrMkQuery *q, KzrMemMk **out) {
  KzrMemMk *m = nullptr;
  uint64_t ret = PriGetMemMkByDomainIdKeyId(ctx, ctx->ksfMem, q->domainId, q->keyId, &m, nullptr);
  // Without a hash the domain and key id alone decide. With one, the id is only a first guess that
  // the hash has to confirm.
  if (q->hash == nullptr || q->hashLen == 0) {
    if (ret == KZR_OK) *out = m;
    return ret;
  }
  // A shorter hash is compared over the bytes given, so a prefix can confirm a key found by its
  // id. The fallback below needs at least KZR_MK_HASH_LEN bytes and finds nothing for a shorter
  // one.
  uint32_t cmpLen = q->hashLen < KZR_MK_HASH_LEN ? q->hashLen : KZR_MK_HASH_LEN;
  if (ret == KZR_OK && memcmp(m->hash, q->hash, cmpLen) == 0) {
    *out = m;
    return KZR_OK;
  }
  // The key may have been renumbered by an incremental import: look for its
  // hash, but only among the keys of the requested domain.
  int32_t i = SearchMkByDomainIdKeyHash(ctx, ctx->ksfMem, q->domainId, q->hash, q->hashLen);
  if (i < 0) return KZR_ERR_MK_NOT_FOUND;
  return GetSearchedMk(ctx, i, out);
}

// Returns the position in the list, so a hit can be 0; test for >= 0, not for non-zero. A null
// list gives -1, the same as a type that is not listed.
int32_t TypeInSpecifiedTypes(uint16_t keyType, const KzrTypeList *list) {
  if (list == nullptr || list->types == nullptr) return -1;
  for (int32_t i = 0; i < list->count; i++) {
    if (list->types[i] == keyType) return i;
  }
  return -1;
}

// ---- adding and creating ------------------------------------------------------------------

namespace {
// On success the record belongs to image->mkArr when that array is owning, as the one created here
// is. On failure it remains the caller's to free. protectedFlag 0 means the key is still plain and
// has to be masked; any other value stores it as it is.
uint64_t AddMkToArrayImpl(KzrCtx *ctx, KzrKsfMem *image, KzrMemMk *mk, uint32_t protectedFlag,
                          bool scanIds) {
  if (image == nullptr || mk == nullptr) {
    KZR_LOG_PARAM_INVALID(ctx);
    return KZR_ERR_PARAM;
  }
  uint64_t ret = KsmCheckKeyNumOverFlow(ctx, image, 1);
  if (ret != KZR_OK) return ret;
  if (image->mkArr == nullptr && (image->mkArr = KzrNewMkArr(ctx, 1)) == nullptr) {
    KZR_LOG_ERR(ctx, "VbrnArrInitialize() fail");
    return KZR_ERR_MALLOC;
  }
  if (scanIds && SearchMkByKeyId(ctx, image, mk->info.domainId, mk->info.keyId) >= 0) {
    KZR_LOG_ERR(ctx, "The MK(Domain=%u, KeyId=%u) exist.", mk->info.domainId, mk->info.keyId);
    return KZR_ERR_MK_EXISTS_INS;
  }
  // Masking is the last step before insertion, after the count and id checks, so those refusals
  // hand the record back with its key untouched.
  if (protectedFlag == 0 && (ret = ProtectDataSameBuf(ctx, mk->key, mk->keyLen)) != KZR_OK) {
    return ret;
  }
  if (VbrnArrAddOrderly(ctx, image->mkArr, mk) < 0) {
    // Undoes the masking above, so that the caller gets the key back in the form in which it was
    // passed.
    if (protectedFlag == 0) UnprotectDataSameBuf(ctx, mk->key, mk->keyLen);
    KZR_LOG_ERR(ctx, "VbrnArrAddOrderly() fail.");
    return KZR_ERR_ARRAY;
  }
  return KZR_OK;
}
}  // namespace

uint64_t AddMkToArray(KzrCtx *ctx, KzrKsfMem *image, KzrMemMk *mk, uint32_t protectedFlag) {
  return AddMkToArrayImpl(ctx, image, mk, protectedFlag, true);
}

// Skips the search for an existing domain and key id, which costs one pass over the array per key.
// The caller must know that the pair is not there yet, as nothing here will report a duplicate.
uint64_t AddMkToArrayNoIdScan(KzrCtx *ctx, KzrKsfMem *image, KzrMemMk *mk,
                              uint32_t protectedFlag) {
  return AddMkToArrayImpl(ctx, image, mk, protectedFlag, false);
}

uint64_t MakeMkEx(KzrCtx *ctx, KzrMemMk *mk, const KzrDomainCfg *domain,
                  const KzrKeyTypeCfg *keyType, const uint8_t *key, uint32_t keyLen,
                  uint32_t keyId, uint32_t activate) {
  const KzrMkSource src = {key, keyLen, 0, nullptr};
  return MakeMkFrom(ctx, mk, domain, keyType, &src, keyId, activate);
}

// Fills a record the caller has allocated. A source with key bytes is registered; a missing
// source, null key or zero length creates a new key of the configured length. The record is not
// put into any array, and the key is not masked here: AddMkToArray does both.
uint64_t MakeMkFrom(KzrCtx *ctx, KzrMemMk *mk, const KzrDomainCfg *domain,
                    const KzrKeyTypeCfg *keyType, const KzrMkSource *src, uint32_t keyId,
                    uint32_t activate) {
  const uint8_t *key = src == nullptr ? nullptr : src->key;
  uint32_t keyLen = src == nullptr ? 0 : src->keyLen;
  if (domain == nullptr || keyType == nullptr || mk == nullptr) {
    KZR_LOG_PARAM_INVALID(ctx);
    return KZR_ERR_PARAM;
  }
  uint64_t ret = SetLifeTime(ctx, keyType->lifeDays, &mk->info.createTime, &mk->info.expireTime);
  if (ret != KZR_OK) {
    KZR_LOG_ERR(ctx, "SetLifeTime failed %lu", ret);
    return ret;
  }
  uint8_t hash[64];
  CacMkParam p;
  // p is given mk->key and the local hash as its buffers, so the key lands directly in the record.
  // That is why a failed record still has to be wiped, not just dropped.
  CacInitAllMkParam(&p, CfgGetSymAlg(ctx), mk->key, sizeof(mk->key), hash, sizeof(hash));
  CacRkParam rk;
  // The root-key primitive is passed only when the context has a store image; otherwise the
  // parameter is initialised with null.
  CacInitRkParam(&rk, ctx->ksfImage == nullptr
                          ? nullptr
                          : reinterpret_cast<uint8_t *>(ctx->ksfImage->primitive));
  if (key != nullptr && keyLen != 0) {
    VbrnBuff k = {const_cast<uint8_t *>(key), keyLen};
    ret = CacEnvRegisterMk(ctx, src->kind, src->protect, &k, &rk, &p);
    if (ret != KZR_OK) KZR_LOG_ERR(ctx, "CacEnvRegisterMk failed. ret = %lu", ret);
  } else if (keyType->keyLen == 0 || keyType->keyLen > KZR_MK_CREATE_MAX) {
    KZR_LOG_ERR(ctx, "The config key length is too long.");
    ret = KZR_ERR_KEY_LEN_CFG;
  } else {
    ret = CacEnvCreateMk(ctx, keyType->keyLen, &rk, &p);
    if (ret != KZR_OK) KZR_LOG_ERR(ctx, "CacEnvCreateMk fail %lu.", ret);
  }
  // Identity, status and hash are written only after the key operation has succeeded. The times
  // were set earlier and may be present in a record that failed.
  if (ret == KZR_OK) {
    mk->keyLen = p.keyLen;
    mk->info.keyType = keyType->keyType;
    mk->info.domainId = domain->domainId;
    mk->info.keyId = keyId;
    // 1 is the status SearchActiveMkIndexByDomain looks for; a key made without activation gets 2
    // and is not found by it.
    mk->info.status = activate ? 1 : 2;
    mk->info.reserved = domain->domainKeyFrom;
    // The scratch buffer is 64 bytes, but only the first KZR_MK_HASH_LEN are kept. The searches
    // compare the same number.
    memcpy(mk->hash, hash, KZR_MK_HASH_LEN);
    KZR_LOG(ctx, VBRN_LOG_INFO, "Master Key (DomainId=%u, KeyId= %u, KeyType=%u) generated",
            domain->domainId, keyId, keyType->keyType);
  }
  OPENSSL_cleanse(hash, sizeof(hash));
  return ret;
}

uint64_t CreateMkItemEx(KzrCtx *ctx, KzrKsfMem *image, const KzrDomainCfg *domain,
                        const KzrKeyTypeCfg *keyType, const uint8_t *key, uint32_t keyLen,
                        uint32_t keyId, uint32_t activate, VbrnArr *notifyArr) {
  const KzrMkSource src = {key, keyLen, 0, nullptr};
  return CreateMkItemFrom(ctx, image, domain, keyType, &src, keyId, activate, notifyArr);
}

// Allocates a record, fills it, notes it for notification and hands it to the image. The record
// has one owner at a time: this function until AddMkToArray succeeds, the array afterwards, so the
// single free at the end covers each failure.
uint64_t CreateMkItemFrom(KzrCtx *ctx, KzrKsfMem *image, const KzrDomainCfg *domain,
                          const KzrKeyTypeCfg *keyType, const KzrMkSource *src, uint32_t keyId,
                          uint32_t activate, VbrnArr *notifyArr) {
  KzrMemMk *mk = static_cast<KzrMemMk *>(KZR_MEM_ALLOC(ctx, sizeof(KzrMemMk)));
  if (mk == nullptr) {
    KZR_LOG_ERR(ctx, "Allocate Memory(size=%u) fail.", static_cast<uint32_t>(sizeof(KzrMemMk)));
    return KZR_ERR_MALLOC;
  }
  // Zeroing first gives the fields that MakeMkFrom does not set a defined value.
  memset(mk, 0, sizeof(*mk));
  uint64_t ret = MakeMkFrom(ctx, mk, domain, keyType, src, keyId, activate);
  if (ret != KZR_OK) KZR_LOG_ERR(ctx, "MakeMkEx failed %lu", ret);
  if (ret == KZR_OK && notifyArr != nullptr) {
    // The notification list gets its own copy of the info part, without the key, so it does not
    // depend on how long the record lives. CreateMkArrEx sends its list only if the whole run
    // succeeded.
    void *info = VbrnBuffClone(ctx, &mk->info, sizeof(KzrMkInfo), "", __LINE__);
    if (info == nullptr) {
      KZR_LOG_ERR(ctx, "Allocate Memory(size=%u) fail.", static_cast<uint32_t>(sizeof(KzrMkInfo)));
      ret = KZR_ERR_MALLOC;
    } else if (VbrnArrAdd(ctx, notifyArr, info) < 0) {
      // The list did not take the copy, so it has to be freed here.
      KZR_MEM_FREE(ctx, info);
      KZR_LOG_ERR(ctx, "failed when add mkInfo to array");
      ret = KZR_ERR_ARRAY;
    }
  }
  if (ret == KZR_OK) {
    // In enclave mode the key is stored as it came back, because it is not kept under the context
    // mask there. Otherwise flag 0 asks AddMkToArray to mask it.
    ret = AddMkToArray(ctx, image, mk, ctx->isEnclave == 1 ? 1 : 0);
    if (ret != KZR_OK) KZR_LOG_ERR(ctx, "AddMkToArray failed %lu", ret);
  }
  if (ret != KZR_OK) FreeMk(ctx, mk);
  return ret;
}

// Creates the first active key for each key type of each configured domain whose domainKeyFrom is
// 0. Listeners are told once, after the last key, and not at all if a step fails. Keys added
// before a failure remain in the image, so discarding the image is up to the caller.
uint64_t CreateMkArrEx(KzrCtx *ctx, KzrKsfMem *image) {
  if (ctx->cfg == nullptr) {
    KZR_LOG_ERR(ctx, "The config memory does not exist");
    return KZR_ERR_CFG_MEM_MISSING;
  }
  // This list owns its info copies, so finalizing it at the end frees them on success and failure
  // alike.
  VbrnArr *infos = VbrnArrInitialize(ctx, 0, sizeof(KzrMkInfo), VBRN_ARR_DEFAULT_GROW, nullptr,
                                     VbrnArrStdRemoveElement);
  if (infos == nullptr) return KZR_ERR_MALLOC;
  uint64_t ret = KZR_OK;
  int32_t nd = VbrnArrGetCount(ctx->cfg->domains);
  for (int32_t d = 0; d < nd && ret == KZR_OK; d++) {
    const KzrDomainElem *e = static_cast<const KzrDomainElem *>(VbrnArrGetAt(ctx->cfg->domains, d));
    if (e == nullptr) {
      KZR_LOG_ERR(ctx, "Domain cfg memory access failed.");
      ret = KZR_ERR_ARRAY;
      break;
    }
    if (e->cfg.domainKeyFrom != 0) continue;
    int32_t nk = VbrnArrGetCount(e->keyTypes);
    for (int32_t k = 0; k < nk && ret == KZR_OK; k++) {
      const KzrKeyTypeCfg *kt = static_cast<const KzrKeyTypeCfg *>(VbrnArrGetAt(e->keyTypes, k));
      if (kt == nullptr) {
        KZR_LOG_ERR(ctx, "Domain key type memory access fail.");
        ret = KZR_ERR_ARRAY;
      } else if ((ret = CreateMkItemEx(ctx, image, &e->cfg, kt, nullptr, 0,
                                       static_cast<uint32_t>(k) + 1, 1, infos)) != KZR_OK) {
        KZR_LOG_ERR(ctx, "CreateMkItemEx failed %lu", ret);
      }
    }
  }
  if (ret == KZR_OK) KzrNotifyMkArrayChanged(ctx, infos, 1);
  VbrnArrFinalize(ctx, infos);
  return ret;
}

// Makes the key usable in the target store and then inserts the record. It checks neither the key
// limit nor duplicates, so callers must do so where it matters. On success the target array takes
// the record; on failure the caller still has to free it.
uint64_t AddMkRecordToKsm(KzrCtx *ctx, KzrKsfMem *target, KzrMemMk *mk,
                          const KzrKsfMem *source) {
  if (target == nullptr || mk == nullptr) {
    KZR_LOG_PARAM_INVALID(ctx);
    return KZR_ERR_PARAM;
  }
  // Outside enclave mode the key is carried as it is (masked under the same
  // context mask). In enclave mode the trusted application must hold it
  // under the target's root key: a software key (store version 1 or 2) is
  // unmasked and imported, a blob of a store of the target's version is
  // re-wrapped from the source's root key to the target's.
  uint16_t srcVersion = source == nullptr ? 0 : source->rk.version;
  if (ctx->isEnclave == 1 && source != nullptr &&
      (srcVersion < 3 || srcVersion == target->rk.version)) {
    // The target's primitive is needed for both conversions, the source's only for re-wrapping.
    // Both are checked before any key bytes are copied.
    if (target->img.primitive == nullptr || (srcVersion >= 3 && source->img.primitive == nullptr)) {
      KZR_LOG_ERR(ctx, "CacEnvImpExpMk fail %lu.", static_cast<unsigned long>(KZR_ERR_PARAM));
      return KZR_ERR_PARAM;
    }
    VbrnBuff rk = {reinterpret_cast<uint8_t *>(target->img.primitive), sizeof(SrkPrimitive)};
    uint8_t in[KZR_MK_KEY_MAX];
    uint32_t inLen = sizeof(in);
    uint64_t ret = KZR_OK;
    VbrnBuff oldRk = {nullptr, 0};
    uint32_t mode = KZR_TA_MODE_IMPORT, flag = 0;
    if (srcVersion < 3) {
      // Software keys are masked in memory, so the mask has to come off before the import. The
      // plain key exists only in this local buffer, which is cleared below.
      ret = UnprotectData(ctx, mk->key, mk->keyLen, in, &inLen);
    } else {
      // The key is copied out first because mk->key is also the output buffer of the call below.
      memcpy(in, mk->key, mk->keyLen);
      inLen = mk->keyLen;
      oldRk = {reinterpret_cast<uint8_t *>(source->img.primitive), sizeof(SrkPrimitive)};
      mode = KZR_TA_MODE_REWRAP;
      flag = 1;
    }
    if (ret == KZR_OK) {
      VbrnBuff key = {in, inLen};
      VbrnBuff out = {mk->key, sizeof(mk->key)};
      ret = CacEnvImpExpMk(ctx, CfgGetSymAlg(ctx), mode, &rk, srcVersion < 3 ? nullptr : &oldRk,
                           &key, &out, nullptr, flag);
      // The converted key can differ in length from the original, so the record takes over the
      // length reported by the call.
      if (ret == KZR_OK) mk->keyLen = out.len;
    }
    OPENSSL_cleanse(in, sizeof(in));
    if (ret != KZR_OK) {
      KZR_LOG_ERR(ctx, "CacEnvImpExpMk fail %lu.", ret);
      return ret;
    }
  }
  if (target->mkArr == nullptr && (target->mkArr = KzrNewMkArr(ctx, 1)) == nullptr) {
    return KZR_ERR_MALLOC;
  }
  if (VbrnArrAddOrderly(ctx, target->mkArr, mk) < 0) {
    KZR_LOG_ERR(ctx, "AddMkToKsmByIncremental VbrnArrAddOrderly failed.");
    return KZR_ERR_ARRAY;
  }
  return KZR_OK;
}

// Merges imported keys into a store without touching those it already has. A key whose domain and
// hash are present is skipped, so importing the same set twice adds nothing the second time. Keys
// added before a failure stay in the target.
uint64_t AddMkToKsmByIncremental(KzrCtx *ctx, KzrKsfMem *target, const VbrnArr *imported,
                                 const KzrKsfMem *source) {
  int32_t n = VbrnArrGetCount(imported);
  for (int32_t i = 0; i < n; i++) {
    const KzrMemMk *m = At(imported, i);
    if (m == nullptr) return KZR_ERR_ARRAY;
    if (SearchMkByDomainIdKeyHash(ctx, target, m->info.domainId, m->hash, KZR_MK_HASH_LEN) >= 0) {
      KZR_LOG(ctx, VBRN_LOG_WARN, "The mk already exsit in domainId:%u, keyId:%u",
              m->info.domainId, m->info.keyId);
      continue;
    }
    // Checked for each key and only after the duplicate test, so keys that are already present do
    // not count against the limit.
    if (KsmCheckKeyNumOverFlow(ctx, target, 1) != KZR_OK) {
      KZR_LOG_ERR(ctx, "add mode import sym key overflow.");
      return KZR_ERR_IMPORT_COUNT;
    }
    // The imported array keeps its own records; the target receives a copy that can be renumbered
    // and converted freely.
    KzrMemMk *c = CloneMk(ctx, m);
    if (c == nullptr) {
      KZR_LOG_ERR(ctx, "Clone mk failed");
      return KZR_ERR_ARRAY;
    }
    uint32_t lo = 0, hi = 0;
    // Status 0 keeps an imported key from being found as the active one, so the domain's present
    // active key stays in force.
    c->info.status = 0;
    // The new id follows the highest one in the target, because the imported id may be taken
    // there. A domain with ids 2 and 5 gets 6, and the next key 7, since the range is read again
    // after each insertion. A domain without keys starts at 1.
    c->info.keyId = PriGetEndMkId(ctx, target, m->info.domainId, &lo, &hi) == KZR_OK ? hi + 1 : 1;
    uint64_t ret = AddMkRecordToKsm(ctx, target, c, source);
    if (ret != KZR_OK) {
      FreeMk(ctx, c);
      return ret;
    }
  }
  return KZR_OK;
}

// Unlike the incremental merge this keeps the imported ids and statuses, and looks for neither
// duplicates nor the key limit. It does not empty the target either, so the caller must pass one
// prepared for the new set.
uint64_t AddMkToKsmByFullReplace(KzrCtx *ctx, KzrKsfMem *target, const VbrnArr *imported,
                                 const KzrKsfMem *source) {
  int32_t n = VbrnArrGetCount(imported);
  for (int32_t i = 0; i < n; i++) {
    const KzrMemMk *m = At(imported, i);
    KzrMemMk *c = m == nullptr ? nullptr : CloneMk(ctx, m);
    if (c == nullptr) {
      KZR_LOG_ERR(ctx, "Clone mk failed");
      return KZR_ERR_ARRAY;
    }
    uint64_t ret = AddMkRecordToKsm(ctx, target, c, source);
    if (ret != KZR_OK) {
      FreeMk(ctx, c);
      return ret;
    }
  }
  return KZR_OK;
}

// Replaces the image's key array by one holding only the filtered keys. The new array borrows its
// records, so the array returned in *previous has to stay alive while the new one is in use if it
// owns them.
uint64_t AddAndSwapMkWithKsfMem(KzrCtx *ctx, KzrKsfMem *image, const VbrnArr *filtered,
                                VbrnArr **previous) {
  int32_t n = VbrnArrGetCount(filtered);
  // With nothing to swap in, the call succeeds but changes neither the image nor *previous. The
  // caller should preset *previous to be able to tell the cases apart.
  if (n == 0) {
    KZR_LOG(ctx, VBRN_LOG_INFO, "filter keys from mem ksf, but count result is zero.");
    return KZR_OK;
  }
  VbrnArr *fresh = KzrNewMkArr(ctx, 0);
  if (fresh == nullptr) return KZR_ERR_MALLOC;
  for (int32_t i = 0; i < n; i++) {
    if (VbrnArrAddOrderly(ctx, fresh, VbrnArrGetAt(filtered, i)) < 0) {
      // Finalizing the half-filled array frees no records, as it does not own them, and the image
      // has not been changed yet.
      VbrnArrFinalize(ctx, fresh);
      return KZR_ERR_ARRAY;
    }
  }
  *previous = image->mkArr;
  image->mkArr = fresh;
  return KZR_OK;
}

// ---- comparisons and domain checks ----------------------------------------------------------

uint32_t CompareMkArray(KzrCtx *ctx, const VbrnArr *live, const VbrnArr *other,
                        uint32_t domainId) {
  int32_t looked = 0;
  int32_t n = VbrnArrGetCount(other);
  for (int32_t i = 0; i < n; i++) {
    const KzrMemMk *o = At(other, i);
    if (o == nullptr) return 0;
    if (domainId != KZR_ALL_DOMAINS && o->info.domainId != domainId) continue;
    looked++;
    int32_t j = SearchMkArrayByHash(live, o->hash, KZR_MK_HASH_LEN);
    if (j < 0) {
      KZR_LOG(ctx, VBRN_LOG_INFO, "CompareMkArray prepare to clear g_keystore domainId=%u",
              domainId);
      return 0;
    }
    if (At(live, j)->info.status != o->info.status) {
      KZR_LOG(ctx, VBRN_LOG_INFO, "CompareMkArray is not same with g_keystore domainId=%u",
              domainId);
      return 0;
    }
  }
  // Catches keys that exist only in live: with 3 matches and 4 live keys the result is 0. The
  // count covers the whole of live, so for a single domain live must already be limited to that
  // domain.
  return VbrnArrGetCount(live) == looked ? 1 : 0;
}

// Returns 1 if the first array has an active key for the domain that the second lacks or holds
// with a different hash. The arguments are not interchangeable: with no active key in the first
// array the answer is 0, whatever the second contains.
uint32_t CompareMkArrayWithStatus(KzrCtx *ctx, const VbrnArr *first, const VbrnArr *second,
                                  uint32_t domainId) {
  int32_t a = SearchActiveMkIndexByDomain(first, domainId);
  if (a < 0) {
    KZR_LOG(ctx, VBRN_LOG_INFO,
            "CompareMkArrayWithStatus compareMkArr with no active mk domainId=%u", domainId);
    return 0;
  }
  int32_t b = SearchActiveMkIndexByDomain(second, domainId);
  if (b < 0) {
    KZR_LOG(ctx, VBRN_LOG_INFO,
            "CompareMkArrayWithStatus destCompareMkArr with no active mk domainId=%u", domainId);
    return 1;
  }
  if (HashEq(At(first, a), At(second, b))) {
    KZR_LOG(ctx, VBRN_LOG_INFO, "CompareMkArrayWithStatus hash data is same, domainId:%u",
            domainId);
    return 0;
  }
  return 1;
}

// Returns 0 if the filter names the domain, 1 if it does not or there is no filter, and 2 for the
// wildcard. Zero is the match, so the result must not be read as a boolean. The wildcard needs
// flag 1 and must be the first entry; otherwise it is compared as an ordinary id.
uint32_t KzrCompareChangedDomain(uint32_t domainId, const KzrDomainFilter *f) {
  if (f == nullptr) return 1;
  if (f->flag == 1 && f->count > 0 && f->entries != nullptr &&
      f->entries[0].domainId == KZR_ALL_DOMAINS) {
    return 2;
  }
  for (uint32_t i = 0; i < f->count && f->entries != nullptr; i++) {
    if (f->entries[i].domainId == domainId) return 0;
  }
  return 1;
}

uint32_t CheckDomainInArray(uint32_t domainId, const KzrDomainList *list) {
  return InList(domainId, list) ? 1 : 0;
}

// Uses the same result codes as KzrCompareChangedDomain. The wildcard is tested first because
// InList accepts it too and would turn the 2 into a 0.
uint32_t KzrCompareBatchDomain(uint32_t domainId, const KzrDomainList *list) {
  if (list != nullptr && list->count == 1 && list->ids != nullptr &&
      list->ids[0] == KZR_ALL_DOMAINS) {
    return 2;
  }
  return InList(domainId, list) ? 0 : 1;
}

// Succeeds if the keys of the image belong to one domain and reports that domain. An image without
// keys also succeeds, but leaves *domainId untouched, so the caller has to preset it.
uint64_t CheckMkArrayContainUniqueDomain(KzrCtx *ctx, const KzrKsfMem *image, uint32_t *domainId) {
  int32_t n = image == nullptr ? 0 : VbrnArrGetCount(image->mkArr);
  if (n == 0) return KZR_OK;
  const KzrMemMk *first = At(image->mkArr, 0);
  if (first == nullptr) {
    KZR_LOG_ERR(ctx, "unexpected error when get mk from mem ksf, key index:0");
    return KZR_ERR_ARRAY;
  }
  for (int32_t i = 1; i < n; i++) {
    const KzrMemMk *m = At(image->mkArr, i);
    if (m == nullptr) {
      KZR_LOG_ERR(ctx, "unexpected error when get mk from mem ksf, key index :%d", i);
      return KZR_ERR_ARRAY;
    }
    if (m->info.domainId != first->info.domainId) {
      KZR_LOG_ERR(ctx, "unexpected domain id, first domainID:%u,current:%u",
                  first->info.domainId, m->info.domainId);
      return KZR_ERR_MULTI_DOMAIN;
    }
  }
  *domainId = first->info.domainId;
  return KZR_OK;
}

// Refuses domains configured with type 1. A domain that is not configured passes as long as its id
// is below KZR_DOMAIN_MAX or is the wildcard; use CheckDomainExitsAndNotLocalDomain where it has
// to exist.
uint64_t CheckDomainIsNotLocalDomain(KzrCtx *ctx, uint32_t domainId) {
  uint8_t type = 0;
  if (CfgGetDomainType(ctx, domainId, &type) == KZR_OK && type == 1) return KZR_ERR_DOMAIN_TYPE;
  if (domainId >= KZR_DOMAIN_MAX && domainId != KZR_ALL_DOMAINS) return KZR_ERR_DOMAIN_RANGE;
  return KZR_OK;
}

uint64_t CheckDomainExitsAndNotLocalDomain(KzrCtx *ctx, uint32_t domainId) {
  // The wildcard is let through before the range check, and no configuration is looked up for it.
  if (domainId == KZR_ALL_DOMAINS) return KZR_OK;
  if (domainId >= KZR_DOMAIN_MAX) return KZR_ERR_DOMAIN_RANGE;
  uint8_t type = 0;
  if (CfgGetDomainType(ctx, domainId, &type) != KZR_OK) return KZR_ERR_DOMAIN_NOT_FOUND;
  return type == 1 ? KZR_ERR_DOMAIN_TYPE : KZR_OK;
}

// ---- filters --------------------------------------------------------------------------------

uint64_t FilterByDomain(KzrCtx *ctx, const VbrnArr *arr, const KzrDomainList *list,
                        VbrnArr **out) {
  VbrnArr *res = KzrNewMkArr(ctx, 0);
  if (res == nullptr) {
    KZR_LOG_ERR(ctx, "filter by domain, allocate memory failed.");
    return KZR_ERR_MALLOC;
  }
  int32_t n = VbrnArrGetCount(arr);
  for (int32_t i = 0; i < n; i++) {
    KzrMemMk *m = At(arr, i);
    if (m == nullptr || !InList(m->info.domainId, list)) continue;
    if (VbrnArrAddOrderly(ctx, res, m) < 0) {
      KZR_LOG_ERR(ctx, "VbrnArrAddOrderly() fail.");
      VbrnArrFinalize(ctx, res);
      return KZR_ERR_ARRAY;
    }
  }
  *out = res;
  return KZR_OK;
}

// A domain missing from the configuration counts as type 0, unless the caller asked for type 1, in
// which case the miss is reported.
uint64_t GetDomainTypeWithMiss(KzrCtx *ctx, uint32_t domainId, uint32_t requested, uint8_t *type) {
  if (CfgGetDomainType(ctx, domainId, type) == KZR_OK) return KZR_OK;
  if (requested == 1) return KZR_ERR_DOMAIN_NOT_FOUND;
  *type = 0;
  return KZR_OK;
}

// Selects keys by the type of their domain and returns borrowed records, like FilterByDomain.
// KZR_DOMAIN_TYPE_ANY accepts each type. *out is set only on success.
uint64_t FilterByDomainType(KzrCtx *ctx, const VbrnArr *arr, uint32_t allDomains,
                            uint32_t domainType, VbrnArr **out) {
  VbrnArr *res = KzrNewMkArr(ctx, 0);
  if (res == nullptr) {
    KZR_LOG_ERR(ctx, "filter by domain type, allocate memory failed.");
    KZR_LOG_ERR(ctx, "FilterMemMkByDomainType failed, ret = %lu.", uint64_t{KZR_ERR_MALLOC});
    return KZR_ERR_MALLOC;
  }
  uint64_t ret = KZR_OK;
  int32_t n = VbrnArrGetCount(arr);
  for (int32_t i = 0; i < n && ret == KZR_OK; i++) {
    KzrMemMk *m = At(arr, i);
    if (m == nullptr) continue;
    uint8_t type = 0;
    // Keys of an unconfigured domain are left out when type 1 was requested, even if allDomains is
    // 0, so they do not make the call fail.
    if (GetDomainTypeWithMiss(ctx, m->info.domainId, domainType, &type) != KZR_OK) {
      KZR_LOG(ctx, VBRN_LOG_INFO, "The target domain is not exsist");
      continue;
    }
    // What a mismatch means depends on allDomains. Asking for type 1 and meeting a key of a type 0
    // domain skips the key if allDomains is set, but fails the whole call with KZR_ERR_DOMAIN_TYPE
    // if it is not.
    bool differs = domainType != KZR_DOMAIN_TYPE_ANY && type != domainType;
    if (differs && allDomains) {
      KZR_LOG(ctx, VBRN_LOG_INFO, "isAllDomain and input domainType not match with type.");
      continue;
    }
    if (differs) {
      KZR_LOG_ERR(ctx, "type not match with input domainType, and input domainType is not ignore.");
      ret = KZR_ERR_DOMAIN_TYPE;
    } else if (VbrnArrAddOrderly(ctx, res, m) < 0) {
      KZR_LOG_ERR(ctx, "filter by domain type VbrnArrAddOrderly() fail.");
      ret = KZR_ERR_ARRAY;
    }
  }
  if (ret != KZR_OK) {
    KZR_LOG_ERR(ctx, "FilterMemMkByDomainType failed, ret = %lu.", ret);
    VbrnArrFinalize(ctx, res);
    return ret;
  }
  *out = res;
  return KZR_OK;
}

// ---- extension sub-records ------------------------------------------------------------------

VbrnArr *KzrNewSubArr(KzrCtx *ctx) {
  return VbrnArrInitialize(ctx, 0, sizeof(KzrSubTlv), VBRN_ARR_DEFAULT_GROW, CompareSubTlv,
                           FreeSubTlv);
}

// Stores a deep copy, so the caller keeps sub and its buffers. A buffer that is null or has length
// zero is stored as null with length 0, which keeps pointer and length in step.
uint64_t KzrAddSubTlv(KzrCtx *ctx, VbrnArr *arr, const KzrSubTlv *sub) {
  KzrSubTlv *c = static_cast<KzrSubTlv *>(KZR_MEM_ALLOC(ctx, sizeof(KzrSubTlv)));
  if (c == nullptr) return KZR_ERR_MALLOC;
  memset(c, 0, sizeof(*c));
  bool ok = true;
  c->tag = sub->tag;
  c->alg = sub->alg;
  c->iv = CloneBytes(ctx, sub->iv, sub->ivLen, &ok);
  c->ivLen = c->iv == nullptr ? 0 : sub->ivLen;
  c->tagData = CloneBytes(ctx, sub->tagData, sub->tagLen, &ok);
  c->tagLen = c->tagData == nullptr ? 0 : sub->tagLen;
  c->value = CloneBytes(ctx, sub->value, sub->valueLen, &ok);
  c->valueLen = c->value == nullptr ? 0 : sub->valueLen;
  // The three copies are judged together here. The record was zeroed at the start, so FreeSubTlv
  // can release it whichever copy failed, or when the array did not take it.
  uint64_t ret = ok ? VbrnArrAddOrderlyNotRepeat(ctx, arr, c) : uint64_t{KZR_ERR_MALLOC};
  if (ret != KZR_OK) FreeSubTlv(ctx, c, sizeof(*c));
  return ret;
}

// With flag 0 or no source array the call succeeds and does not write *out, so callers must set it
// to null beforehand, as CloneKsfMemWithoutDomain does. A partly filled copy is released on
// failure.
uint64_t CloneExtSubArr(KzrCtx *ctx, uint32_t flag, const VbrnArr *src, VbrnArr **out) {
  if (flag == 0 || src == nullptr) return KZR_OK;
  VbrnArr *res = KzrNewSubArr(ctx);
  if (res == nullptr) return KZR_ERR_MALLOC;
  int32_t n = VbrnArrGetCount(src);
  for (int32_t i = 0; i < n; i++) {
    const KzrSubTlv *s = static_cast<const KzrSubTlv *>(VbrnArrGetAt(src, i));
    if (s == nullptr || KzrAddSubTlv(ctx, res, s) != KZR_OK) {
      VbrnArrFinalize(ctx, res);
      return KZR_ERR_MALLOC;
    }
  }
  *out = res;
  return KZR_OK;
}

// ---- snapshots --------------------------------------------------------------------------------

KzrKsfMem *FreeKsfSnapshot(KzrCtx *ctx, KzrKsfMem *image) {
  if (image == nullptr) return nullptr;
  VbrnArrFinalize(ctx, image->mkArr);
  VbrnArrFinalize(ctx, image->hdrExt);
  VbrnArrFinalize(ctx, image->ftrExt);
  VbrnArrFinalize(ctx, image->asymSets);
  // Either pointer shows that root-key material was loaded; without both there is nothing to
  // unload.
  if (image->img.hardRk.persistent != nullptr || image->img.hardRk.cipher != nullptr) {
    KzrKsfHardRkUnloadFree(ctx, &image->img.hardRk);
  }
  KZR_MEM_CLEAR_FREE(ctx, image->img.primitive, sizeof(SrkPrimitive));
  if (image->fileName != nullptr) {
    KZR_MEM_FREE(ctx, image->fileName);
  }
  // The image itself goes last, since the members above are reached through it.
  KZR_MEM_CLEAR_FREE(ctx, image, sizeof(*image));
  return nullptr;
}

// Copies an image, leaving out the keys of the domains named by filter. With cloneKeys other than
// 1 the copy has no key array. Copied keys stay masked as in the source, so the copy is readable
// only while the context mask is the same or after remasking.
uint64_t CloneKsfMemWithoutDomain(KzrCtx *ctx, uint32_t cloneKeys, uint32_t cloneHardRk,
                                  const KzrKsfMem *src, KzrKsfMem **out,
                                  const KzrDomainFilter *filter) {
  if (src == nullptr || out == nullptr) {
    KZR_LOG_PARAM_INVALID(ctx);
    return KZR_ERR_PARAM;
  }
  *out = nullptr;
  KzrKsfMem *dst = static_cast<KzrKsfMem *>(VbrnBuffClone(ctx, src, sizeof(*src), "", __LINE__));
  if (dst == nullptr) return KZR_ERR_MALLOC;
  // The flat clone still holds the source's pointers. They have to be cleared before the first
  // step that can fail, because the error path calls FreeKsfSnapshot on dst and would otherwise
  // free the source's members.
  memset(&dst->img, 0, sizeof(dst->img));
  dst->fileName = nullptr;
  dst->mkArr = dst->asymSets = dst->hdrExt = dst->ftrExt = nullptr;
  // Clearing img also wiped this plain value, so it is taken over again.
  dst->img.enclaveRead = src->img.enclaveRead;
  uint64_t ret = KZR_OK;
  if (src->fileName != nullptr &&
      (dst->fileName = VbrnStringClone(ctx, src->fileName, "", __LINE__)) == nullptr) {
    ret = KZR_ERR_MALLOC;
  }
  if (ret == KZR_OK && cloneHardRk == 1 && src->img.hardRk.kind != 0) {
    ret = KzrHardRkCloneMember(ctx, &src->img.hardRk, &dst->img.hardRk);
  }
  // The primitive is copied in enclave mode only, and then regardless of cloneHardRk.
  if (ret == KZR_OK && ctx->isEnclave == 1 && src->img.primitive != nullptr) {
    dst->img.primitive = static_cast<SrkPrimitive *>(
        VbrnBuffClone(ctx, src->img.primitive, sizeof(SrkPrimitive), "", __LINE__));
    if (dst->img.primitive == nullptr) {
      KZR_LOG_ERR(ctx, "CloneKsfRk() malloc des->srkPrimitive fail");
      ret = KZR_ERR_MALLOC;
    }
  }
  if (ret == KZR_OK) ret = CloneExtSubArr(ctx, 1, src->hdrExt, &dst->hdrExt);
  if (ret == KZR_OK) ret = CloneExtSubArr(ctx, 1, src->ftrExt, &dst->ftrExt);
  if (ret == KZR_OK && cloneKeys == 1) {
    ret = CloneExtKsfMem(ctx, 1, 1, src, dst, filter, KZR_CLONE_WITHOUT_DOMAINS);
  }
  if (ret == KZR_OK && cloneKeys == 1) {
    if ((dst->mkArr = KzrNewMkArr(ctx, 1)) == nullptr) {
      KZR_LOG_ERR(ctx, "VbrnArrInitialize() fail CloneKsfMem");
      ret = KZR_ERR_MALLOC;
    }
    int32_t n = VbrnArrGetCount(src->mkArr);
    for (int32_t i = 0; i < n && ret == KZR_OK; i++) {
      const KzrMemMk *m = At(src->mkArr, i);
      // Only result 0, a domain named by the filter, is left out. Results 1 and 2 are copied, so a
      // null filter copies every key.
      if (m == nullptr || KzrCompareChangedDomain(m->info.domainId, filter) == 0) continue;
      if (VbrnArrCloneAddOrderly(ctx, dst->mkArr, m, sizeof(KzrMemMk)) < 0) {
        KZR_LOG_ERR(ctx, "VbrnArrCloneAddOrderly() fail.");
        ret = KZR_ERR_ARRAY;
      }
    }
  }
  if (ret != KZR_OK) {
    FreeKsfSnapshot(ctx, dst);
    return ret;
  }
  *out = dst;
  return KZR_OK;
}

// A full copy. The filter names only KZR_ALL_DOMAINS, for which KzrCompareChangedDomain gives a
// non-zero result for ordinary domain ids, so their keys are not skipped.
uint64_t CloneKsfMem(KzrCtx *ctx, const KzrKsfMem *src, KzrKsfMem **out) {
  KzrDomainEntry all = {KZR_ALL_DOMAINS, {}};
  KzrDomainFilter f = {0, 1, 1, &all};
  return CloneKsfMemWithoutDomain(ctx, 1, 1, src, out, &f);
}

// Allocates count zeroed blocks or none. It returns 1 for success and 0 for failure, the reverse
// of the KZR_OK style used elsewhere. After a failure the earlier slots and the failing one are
// null, but later slots have not been written.
uint32_t AllocMultiBlock(KzrCtx *ctx, void **blocks, uint32_t size, uint32_t count) {
  for (uint32_t i = 0; i < count; i++) {
    blocks[i] = KZR_MEM_ALLOC(ctx, size);
    if (blocks[i] == nullptr) {
      KZR_LOG_ERR(ctx, "Allocate Memory(size=%u) fail.", size);
      for (uint32_t j = 0; j < i; j++) {
        KZR_MEM_FREE(ctx, blocks[j]);
        blocks[j] = nullptr;
      }
      return 0;
    }
    memset(blocks[i], 0, size);
  }
  return 1;
}

}  // extern "C"
