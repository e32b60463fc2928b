// Asymmetric key sets of a key store: the sets ordered by tag, their keys
// ordered by domain, type and status, the limits on their number, and the
// operations that find, create, add, clone, merge and free them.
#include <openssl/crypto.h>
#include <string.h>

#include "cac_adapter.h"
#include "cac_env.h"
#include "kzr_ctx.h"
#include "kzr_ksf.h"
#include "kzr_rk.h"
#include "vbrn_util.h"

namespace {

// Asymmetric keys live in two levels: an image holds sets sorted by tag, and each set holds keys
// grouped by ascending domain, which lets set lookup use binary search and several key walks stop
// early. A new plain key is hashed, checked against the count limit and for duplicates, masked,
// and then inserted, after which the array owns it. When an insertion fails the object still
// belongs to the caller, who frees it. Clones and merges copy key bytes and hashes as stored, so
// masked data stays masked and is not masked again.
int Cmp(uint32_t a, uint32_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

MemOrselKey *KeyAt(const VbrnArr *arr, int32_t i) {
  return static_cast<MemOrselKey *>(VbrnArrGetAt(arr, i));
}
OrselKsfMem *SetAt(const VbrnArr *arr, int32_t i) {
  return static_cast<OrselKsfMem *>(VbrnArrGetAt(arr, i));
}

// FreeOrselKsfMem is registered as the element destructor, so this array owns its sets; a set must
// not be freed separately once it has been added.
VbrnArr *NewSetArr(KzrCtx *ctx) {
  return VbrnArrInitialize(ctx, 0, sizeof(OrselKsfMem), VBRN_ARR_DEFAULT_GROW, CompareOrselKsfMem,
                           FreeOrselKsfMem);
}

// Resetting pointer and length keeps the enclosing structure from referring to released memory;
// the hash field is left as it was.
void FreeHalf(KzrCtx *ctx, OrselKey *k) {
  KZR_MEM_CLEAR_FREE(ctx, k->data, k->len);
  k->data = nullptr;
  k->len = 0;
}

// The key of the domain with the same public hash (or private hash when no
// public hash is asked for); the walk stops at the first higher domain.
int32_t FindByHash(const VbrnArr *keys, uint32_t domainId, const KzrConstBuff *pubHash,
                   const KzrConstBuff *priHash) {
  // The public hash wins whenever it carries data; otherwise the private one is used. The length
  // test matters because the comparison below reads KZR_MK_HASH_LEN bytes from it.
  const KzrConstBuff *h = pubHash != nullptr && pubHash->data != nullptr ? pubHash : priHash;
  if (h == nullptr || h->data == nullptr || h->len < KZR_MK_HASH_LEN) return -1;
  bool pub = h == pubHash;
  int32_t n = VbrnArrGetCount(keys);
  for (int32_t i = 0; i < n; i++) {
    const MemOrselKey *k = KeyAt(keys, i);
    if (k == nullptr) continue;
    // Relies on the ascending domain order: looking for domain 5 among 3, 5, 5, 8 skips the 3,
    // compares both 5s and gives up at the 8.
    if (k->info.domainId > domainId) break;
    if (k->info.domainId != domainId) continue;
    const uint8_t *mine = pub ? k->pair.pub.hash : k->pair.pri.hash;
    // Constant-time comparison, so the time taken does not reveal how many leading bytes matched.
    if (CRYPTO_memcmp(mine, h->data, KZR_MK_HASH_LEN) == 0) return i;
  }
  return -1;
}

uint64_t FillHalf(KzrCtx *ctx, const KzrConstBuff *src, OrselKey *dst) {
  // An empty half is valid and leaves the destination as the caller zeroed it: no data, length 0,
  // zero hash.
  if (src->len == 0) return KZR_OK;
  dst->data = static_cast<uint8_t *>(VbrnBuffClone(ctx, src->data, src->len, "", __LINE__));
  if (dst->data == nullptr) {
    KZR_LOG_ERR(ctx, "malloc failed, size = %u", src->len);
    return KZR_ERR_MALLOC;
  }
  dst->len = src->len;
  uint8_t digest[64];
  uint32_t dlen = sizeof(digest);
  // The digest is taken from the plain source bytes, before any masking. The stored hash therefore
  // stays usable for lookups and duplicate checks after the data itself has been masked in place.
  if (CacDigest(ctx->cacLibCtx, CAC_ALG_SHA256, src->data, src->len, digest, &dlen) != KZR_OK) {
    KZR_LOG_ERR(ctx, "CacDigest failed.");
    FreeHalf(ctx, dst);
    return KZR_ERR_DIGEST;
  }
  memcpy(dst->hash, digest, KZR_MK_HASH_LEN);
  return KZR_OK;
}

// A copy of the set without its keys; sub-record lists only when asked.
uint64_t CloneSetShell(KzrCtx *ctx, const OrselKsfMem *src, uint32_t withSubs, OrselKsfMem **out) {
  OrselKsfMem *s = static_cast<OrselKsfMem *>(KZR_MEM_ALLOC(ctx, sizeof(OrselKsfMem)));
  if (s == nullptr) {
    KZR_LOG_ERR(ctx, "Allocate Memory(size=%u) fail.", static_cast<uint32_t>(sizeof(OrselKsfMem)));
    return KZR_ERR_MALLOC;
  }
  // Zeroing first means the failure path below can pass a half-built shell to FreeOrselKsfMem,
  // which walks all of the pointer members.
  memset(s, 0, sizeof(*s));
  s->tag = src->tag;
  s->tag2 = src->tag2;
  uint64_t ret = KZR_OK;
  if (src->keyLen != 0 && src->key != nullptr) {
    s->key = static_cast<uint8_t *>(VbrnBuffClone(ctx, src->key, src->keyLen, "", __LINE__));
    if (s->key == nullptr) {
      KZR_LOG_ERR(ctx, "Allocate Memory(size=%u) fail.", src->keyLen);
      ret = KZR_ERR_MALLOC;
    } else {
      // Set only once the copy exists, because FreeOrselKsfMem clears keyLen bytes at key and the
      // two must agree.
      s->keyLen = src->keyLen;
    }
  }
  if (ret == KZR_OK && withSubs) ret = CloneExtSubArr(ctx, 1, src->hdrExt, &s->hdrExt);
  if (ret == KZR_OK && withSubs) ret = CloneExtSubArr(ctx, 1, src->ftrExt, &s->ftrExt);
  if (ret != KZR_OK) {
    FreeOrselKsfMem(ctx, s, sizeof(*s));
    return ret;
  }
  *out = s;
  return KZR_OK;
}

}  // namespace

extern "C" {

// ---- order, lookup and counting --------------------------------------------------------

int CompareOrselKeyForArr(const void *a, const void *b) {
  // The array hands over the addresses of its element pointers, hence the double indirection.
  const MemOrselKey *x = *static_cast<const MemOrselKey *const *>(a);
  const MemOrselKey *y = *static_cast<const MemOrselKey *const *>(b);
  int c = Cmp(x->info.domainId, y->info.domainId);
  if (c == 0 && y->info.keyType != 7) c = Cmp(x->info.keyType, y->info.keyType);
  if (c == 0) c = Cmp(x->info.status, y->info.status);
  return c;
}

int CompareOrselKsfMem(const void *a, const void *b) {
  const OrselKsfMem *x = *static_cast<const OrselKsfMem *const *>(a);
  const OrselKsfMem *y = *static_cast<const OrselKsfMem *const *>(b);
  return Cmp(x->tag, y->tag);
}

// With owning set to 0 the array gets no element destructor, so it can list keys that belong to
// another array without freeing them. The sort order is the same either way.
VbrnArr *KzrNewOrselKeyArr(KzrCtx *ctx, int owning) {
  return VbrnArrInitialize(ctx, 0, sizeof(MemOrselKey), VBRN_ARR_DEFAULT_GROW,
                           CompareOrselKeyForArr, owning ? FreeMemOrselKey : nullptr);
}

uint32_t IsAsymKeyType(uint16_t t) { return t == 4 || t == 6 || t == 7 ? 1 : 0; }

OrselKsfMem *KzrGetOrselKsfMemByTag(const KzrKsfMem *image, uint8_t tag) {
  if (image == nullptr) return nullptr;
  OrselKsfMem key = {};
  // Only the tag is filled in because the comparator reads nothing else. The result points at the
  // set inside the image, not at a copy, so it is valid only as long as the image keeps that set.
  key.tag = tag;
  return static_cast<OrselKsfMem *>(VbrnArrBinarySearch(image->asymSets, &key));
}

uint64_t KsmGetAsymKsfMem(KzrCtx *ctx, KzrKsfMem *image, OrselKsfMem **out) {
  // Lookup comes first and creation is the fallback, so this call can change the image by adding
  // an empty set. Code that must only look, such as the key count below, uses
  // KzrGetOrselKsfMemByTag directly.
  OrselKsfMem *s = KzrGetOrselKsfMemByTag(image, KZR_ORSEL_ASYM_TAG);
  if (s != nullptr) {
    *out = s;
    return KZR_OK;
  }
  uint64_t ret = KzrCreateOrselKsfMemByTag(ctx, image, KZR_ORSEL_ASYM_TAG, out);
  if (ret != KZR_OK) KZR_LOG_ERR(ctx, "create Aysm ksfMem failed %lu", ret);
  return ret;
}

uint32_t KsmGetAsymOrselKeyCount(const KzrKsfMem *image) {
  const OrselKsfMem *s = KzrGetOrselKsfMemByTag(image, KZR_ORSEL_ASYM_TAG);
  return s == nullptr ? 0 : static_cast<uint32_t>(VbrnArrGetCount(s->keys));
}

uint32_t MemGetOrselCountByDomainAndTag(KzrCtx *ctx, uint32_t domainId, uint32_t tag) {
  // Refused before the cast, since narrowing would alias another set: tag 0x101 would become 1.
  if (tag > 0xFF) return 0;
  // Counts in the context's current image, and a missing set simply gives 0.
  const OrselKsfMem *s = KzrGetOrselKsfMemByTag(ctx->ksfMem, static_cast<uint8_t>(tag));
  uint32_t count = 0;
  int32_t n = s == nullptr ? 0 : VbrnArrGetCount(s->keys);
  for (int32_t i = 0; i < n; i++) {
    const MemOrselKey *k = KeyAt(s->keys, i);
    if (k != nullptr && k->info.domainId == domainId) count++;
  }
  return count;
}

MemOrselKey *SearchAsymByKeyId(const VbrnArr *keys, uint32_t domainId, uint32_t keyId,
                               uint32_t *index) {
  // A linear search over the whole array, because the key id plays no part in the sort order. The
  // returned pointer and index refer to the array element and go stale when the array changes.
  int32_t n = VbrnArrGetCount(keys);
  for (int32_t i = 0; i < n; i++) {
    MemOrselKey *k = KeyAt(keys, i);
    if (k != nullptr && k->info.domainId == domainId && k->info.keyId == keyId) {
      if (index != nullptr) *index = static_cast<uint32_t>(i);
      return k;
    }
  }
  return nullptr;
}

uint64_t PriGetMemAsymByHash(KzrCtx *ctx, const OrselKsfMem *store, uint32_t domainId,
                             const KzrConstBuff *pubHash, const KzrConstBuff *priHash,
                             MemOrselKey **out, uint32_t *index) {
  // A missing store is treated like a failed search. On success the caller receives the stored key
  // itself, not a copy, and on failure neither output is written.
  int32_t i = store == nullptr ? -1 : FindByHash(store->keys, domainId, pubHash, priHash);
  if (i < 0) {
    KZR_LOG_ERR(ctx, "Key (DomainId=%u) not found", domainId);
    return KZR_ERR_ORSEL_NOT_FOUND;
  }
  *out = KeyAt(store->keys, i);
  if (index != nullptr) *index = static_cast<uint32_t>(i);
  return KZR_OK;
}

uint64_t ExtMemGetOrselKeyMinMax(KzrCtx *ctx, const VbrnArr *keys, uint32_t domainId,
                                 uint32_t *minId, uint32_t *maxId) {
  bool found = false;
  uint32_t lo = 0, hi = 0;
  int32_t n = VbrnArrGetCount(keys);
  for (int32_t i = 0; i < n; i++) {
    const MemOrselKey *k = KeyAt(keys, i);
    // A null element is an error here, whereas the lookups above skip it: a range computed from a
    // partly unreadable array could be wrong.
    if (k == nullptr) {
      KZR_LOG_ERR(ctx, "orsel key Array memory access fail.");
      return KZR_ERR_ORSEL_NOT_FOUND;
    }
    if (k->info.domainId != domainId) {
      // Keys of one domain are adjacent, so the first foreign domain after a match ends the walk.
      if (found) break;
      continue;
    }
    // Ids inside a domain are not sorted, so both ends are tracked. The found flag lets the first
    // key set both: ids 7, 2, 9 give lo 7, 2, 2 and hi 7, 7, 9.
    if (!found || k->info.keyId < lo) lo = k->info.keyId;
    if (!found || k->info.keyId > hi) hi = k->info.keyId;
    found = true;
  }
  // The outputs are written only when the domain has a key, so callers must check the result
  // before reading them.
  if (!found) return KZR_ERR_ORSEL_NOT_FOUND;
  *minId = lo;
  *maxId = hi;
  return KZR_OK;
}

// The answer is 2 as soon as one set holds a key. Sets that exist but are empty do not count, so
// an image whose asymmetric set was merely created on demand still gives 1.
uint32_t GetHashCtxNum(const KzrKsfMem *image) {
  int32_t n = image == nullptr ? 0 : VbrnArrGetCount(image->asymSets);
  for (int32_t i = 0; i < n; i++) {
    const OrselKsfMem *s = SetAt(image->asymSets, i);
    if (s != nullptr && VbrnArrGetCount(s->keys) > 0) return 2;
  }
  return 1;
}

// ---- creation and insertion ------------------------------------------------------------

uint64_t KzrCreateOrselKsfMemByTag(KzrCtx *ctx, KzrKsfMem *image, uint8_t tag, OrselKsfMem **out) {
  OrselKsfMem *s = static_cast<OrselKsfMem *>(KZR_MEM_ALLOC(ctx, sizeof(OrselKsfMem)));
  uint8_t *key = static_cast<uint8_t *>(KZR_MEM_ALLOC(ctx, KZR_MK_KEY_MAX));
  // Both allocations are tested together so that one path releases whichever of them succeeded.
  if (s == nullptr || key == nullptr) {
    KZR_LOG_ERR(ctx, "Allocate Memory(size=%u) fail.",
                s == nullptr ? static_cast<uint32_t>(sizeof(OrselKsfMem)) : KZR_MK_KEY_MAX);
    KZR_MEM_FREE(ctx, s);
    KZR_MEM_FREE(ctx, key);
    return KZR_ERR_MALLOC;
  }
  memset(s, 0, sizeof(*s));
  memset(key, 0, KZR_MK_KEY_MAX);
  // From here the set owns the key buffer, and every later failure is handled by freeing the set
  // alone.
  s->key = key;
  s->keyLen = KZR_MK_KEY_MAX;
  uint8_t hash[64];
  CacMkParam p;
  // The buffer is passed with its full capacity; the length actually created is read back from
  // p.keyLen afterwards.
  CacInitAllMkParam(&p, CfgGetSymAlg(ctx), key, KZR_MK_KEY_MAX, hash, sizeof(hash));
  CacRkParam rk;
  CacInitRkParam(&rk, image->img.primitive == nullptr
                          ? nullptr
                          : reinterpret_cast<uint8_t *>(image->img.primitive));
  uint64_t ret = CacEnvCreateMk(ctx, KZR_ORSEL_STORE_KEY_LEN, &rk, &p);
  // Wiped before the result is examined, so the hash does not stay on the stack on either path.
  OPENSSL_cleanse(hash, sizeof(hash));
  if (ret != KZR_OK) {
    KZR_LOG_ERR(ctx, "CacEnvCreateMk fail %lu.", ret);
  } else {
    // The store keeps a buffer of exactly the created length.
    uint8_t *exact = p.keyLen == 0 || p.keyLen > KZR_MK_KEY_MAX
                         ? nullptr
                         : static_cast<uint8_t *>(VbrnBuffClone(ctx, key, p.keyLen, "", __LINE__));
    // The full capacity is cleared, not just the created length. This must follow the clone, which
    // reads from the buffer.
    KZR_MEM_CLEAR_FREE(ctx, key, KZR_MK_KEY_MAX);
    key = nullptr;
    // The set still points at the buffer just released, so it is redirected even when the clone
    // failed; otherwise the cleanup would free that buffer a second time.
    s->key = exact;
    s->keyLen = exact == nullptr ? 0 : p.keyLen;
    if (exact == nullptr) ret = KZR_ERR_MALLOC;
    // Outside enclave mode the store key is kept masked in memory, so code that needs it has to
    // unmask it first.
    if (ret == KZR_OK && ctx->isEnclave != 1) ret = ProtectDataSameBuf(ctx, s->key, s->keyLen);
  }
  if (ret == KZR_OK) {
    s->tag = tag;
    s->tag2 = tag;
    // The tag is set before this call because both the duplicate check and the sort position
    // depend on it. The set is inserted last, so on any failure it is not in the array and can be
    // freed directly.
    ret = AddOrselKsfMemToArray(ctx, image, s);
    if (ret != KZR_OK) KZR_LOG_ERR(ctx, "AddOrselKsfMemToArray fail %lu.", ret);
  }
  if (ret != KZR_OK) {
    FreeOrselKsfMem(ctx, s, sizeof(*s));
    return ret;
  }
  *out = s;
  return KZR_OK;
}

uint64_t AddOrselKsfMemToArray(KzrCtx *ctx, KzrKsfMem *image, OrselKsfMem *store) {
  if (store == nullptr || image == nullptr) {
    KZR_LOG_ERR(ctx, "orselKsfMem or ksfMem is null.");
    return KZR_ERR_PARAM;
  }
  int32_t n = VbrnArrGetCount(image->asymSets);
  // Tested before insertion, so an image already holding KZR_ORSEL_SET_MAX sets refuses another.
  // In a full image this error is reported even if the tag is also a duplicate.
  if (n >= static_cast<int32_t>(KZR_ORSEL_SET_MAX)) {
    KZR_LOG_ERR(ctx, "ext ksfNum (%d) cannot over %d", n, static_cast<int>(KZR_ORSEL_SET_MAX));
    return KZR_ERR_EXT_KSF_MANY;
  }
  // The set array is created on first use, so an image without asymmetric keys may have none.
  if (image->asymSets == nullptr && (image->asymSets = NewSetArr(ctx)) == nullptr) {
    KZR_LOG_ERR(ctx, "VbrnArrInitialize() fail");
    return KZR_ERR_MALLOC;
  }
  // Tags are kept unique within an image, which is what lets a binary search by tag give a single
  // answer.
  if (KzrGetOrselKsfMemByTag(image, store->tag) != nullptr) {
    KZR_LOG_ERR(ctx, "The orselKsf(tag = %hhu) exist.", store->tag);
    return KZR_ERR_EXT_KSF_EXISTS;
  }
  if (VbrnArrAddOrderly(ctx, image->asymSets, store) < 0) {
    KZR_LOG_ERR(ctx, "VbrnArrAddOrderly() fail.");
    return KZR_ERR_ARRAY;
  }
  return KZR_OK;
}

namespace {
uint64_t AddOrselKeyImpl(KzrCtx *ctx, const KzrKsfMem *counted, OrselKsfMem *store,
                         MemOrselKey *key, uint32_t masked, bool scan) {
  // Shared body of the scanning and non-scanning inserts. On any error the key is not in the store
  // and the caller still has to free it.
  if (store == nullptr || key == nullptr) {
    KZR_LOG_ERR(ctx, "%s - %d, parameter invalid.", "AddOrselKeyToArray", __LINE__);
    return KZR_ERR_PARAM;
  }
  // The limit is measured on the counted image, which may differ from the one that holds the
  // store, for example when a new image is filled while the current one decides how much room is
  // left.
  uint64_t ret = KsmCheckKeyNumOverFlow(ctx, counted, 1);
  if (ret != KZR_OK) return ret;
  if (store->keys == nullptr && (store->keys = KzrNewOrselKeyArr(ctx, 1)) == nullptr) {
    KZR_LOG_ERR(ctx, "VbrnArrInitialize() fail");
    return KZR_ERR_MALLOC;
  }
  // Without a scan the start index is -1, so the loop body is never entered. With one, the pair of
  // domain and key id must be new; the same key id in another domain is accepted.
  for (int32_t i = scan ? VbrnArrGetCount(store->keys) - 1 : -1; i >= 0; i--) {
    const MemOrselKey *k = KeyAt(store->keys, i);
    if (k != nullptr && k->info.domainId == key->info.domainId && k->info.keyId == key->info.keyId) {
      KZR_LOG_ERR(ctx, "The orselKey(Domain=%u, KeyId=%u) exist.", key->info.domainId,
                  key->info.keyId);
      return KZR_ERR_ORSEL_EXISTS;
    }
  }
  KzrConstBuff pub = {key->pair.pub.hash, KZR_MK_HASH_LEN};
  KzrConstBuff pri = {key->pair.pri.hash, KZR_MK_HASH_LEN};
  // A second duplicate test, by content: the same key under a new id is refused within its domain.
  // The public hash decides if the key has a public half, otherwise the private hash does.
  if (scan && FindByHash(store->keys, key->info.domainId, key->pair.pub.len != 0 ? &pub : nullptr,
                         &pri) >= 0) {
    KZR_LOG_ERR(ctx, "The orselKey(Domain=%u, KeyId=%u) exist.", key->info.domainId,
                key->info.keyId);
    return KZR_ERR_ORSEL_EXISTS;
  }
  // Masking waits until all checks have passed, so a rejected key goes back unchanged. A nonzero
  // masked argument means that the private half is masked already; doing it again would garble it.
  bool maskNow = masked == 0 && key->pair.pri.data != nullptr && key->pair.pri.len != 0;
  if (maskNow && (ret = ProtectDataSameBuf(ctx, key->pair.pri.data, key->pair.pri.len)) != KZR_OK) {
    return ret;
  }
  if (VbrnArrAddOrderly(ctx, store->keys, key) < 0) {
    // Restores the private half to the state in which the caller passed it, but only if it was
    // this call that masked it.
    if (maskNow) UnprotectDataSameBuf(ctx, key->pair.pri.data, key->pair.pri.len);
    KZR_LOG_ERR(ctx, "VbrnArrAddOrderly() fail.");
    return KZR_ERR_ARRAY;
  }
  return KZR_OK;
}
}  // namespace

uint64_t AddOrselKeyToArray(KzrCtx *ctx, const KzrKsfMem *counted, OrselKsfMem *store,
                            MemOrselKey *key, uint32_t masked) {
  return AddOrselKeyImpl(ctx, counted, store, key, masked, true);
}

uint64_t AddOrselKeyToArrayNoScan(KzrCtx *ctx, const KzrKsfMem *counted, OrselKsfMem *store,
                                  MemOrselKey *key, uint32_t masked) {
  // The caller must guarantee that neither the key id nor the key content is already in the
  // domain. The count limit and the masking still apply.
  return AddOrselKeyImpl(ctx, counted, store, key, masked, false);
}

uint64_t CreateMemAysmFromPlainKey(KzrCtx *ctx, const KzrOrselMkInfo *info, const KzrConstBuff *pub,
                                   const KzrConstBuff *pri, KzrKsfMem *image) {
  // Counts against the context's image if there is one, even when the key goes into a different
  // image, and falls back to the target otherwise.
  return CreateMemAysmFromPlainKeyEx(ctx, info, pub, pri, image,
                                     ctx->ksfMem != nullptr ? ctx->ksfMem : image);
}

uint64_t CreateMemAysmFromPlainKeyEx(KzrCtx *ctx, const KzrOrselMkInfo *info,
                                     const KzrConstBuff *pub, const KzrConstBuff *pri,
                                     KzrKsfMem *image, const KzrKsfMem *counted) {
  if (ctx->isEnclave == 1) {
    KZR_LOG_ERR(ctx, "no support tee register mk");
    return KZR_ERR_CRYPTO_MODE;
  }
  // Either half may be empty: null data is accepted with length 0, and FillHalf then leaves that
  // half blank. The two buffer descriptors themselves must be present.
  if (info == nullptr || pub == nullptr || pri == nullptr || image == nullptr ||
      (pub->data == nullptr && pub->len != 0) || (pri->data == nullptr && pri->len != 0) ||
      pub->len > KZR_ORSEL_PUB_MAX || pri->len > KZR_ORSEL_PRI_MAX ||
      VbrnIsDateTime(&info->createTime) != 1 || VbrnIsDateTime(&info->expireTime) != 1) {
    KZR_LOG_ERR(ctx, "invalid param");
    return KZR_ERR_PARAM;
  }
  OrselKsfMem *store = nullptr;
  // The set may be created here, and it stays in the image even if a later step fails.
  uint64_t ret = KsmGetAsymKsfMem(ctx, image, &store);
  if (ret != KZR_OK) {
    KZR_LOG_ERR(ctx, "get orsel Ksf Mem failed");
    return ret;
  }
  MemOrselKey *k = static_cast<MemOrselKey *>(KZR_MEM_ALLOC(ctx, sizeof(MemOrselKey)));
  if (k == nullptr) {
    KZR_LOG_ERR(ctx, "Allocate Memory(size=%u) fail.", static_cast<uint32_t>(sizeof(MemOrselKey)));
    return KZR_ERR_MALLOC;
  }
  // Needed so that FreeMemOrselKey can handle a key with only its public half filled.
  memset(k, 0, sizeof(*k));
  ret = FillHalf(ctx, pub, &k->pair.pub);
  if (ret == KZR_OK) ret = FillHalf(ctx, pri, &k->pair.pri);
  if (ret != KZR_OK) {
    KZR_LOG_ERR(ctx, "fill aysm key pair failed, size = %lu", ret);
  } else {
    memcpy(&k->info, info, sizeof(KzrOrselMkInfo));
    // The masked argument is 0 because the material is still plain; insertion masks the private
    // half in place.
    ret = AddOrselKeyToArray(ctx, counted, store, k, 0);
    if (ret != KZR_OK) KZR_LOG_ERR(ctx, "Add OrselKey To Array failed %lu", ret);
  }
  // Only on failure: after success the store's array owns the key, and freeing it here would leave
  // a dangling element.
  if (ret != KZR_OK) FreeMemOrselKey(ctx, k, sizeof(*k));
  return ret;
}

// ---- copying and merging -----------------------------------------------------------------

uint64_t CopyOrselKey(KzrCtx *ctx, const OrselKey *src, OrselKey *dst) {
  // Clearing first means an empty or failed copy leaves no stale pointer. For an empty source the
  // hash stays zero too.
  memset(dst, 0, sizeof(*dst));
  if (src->data == nullptr || src->len == 0) return KZR_OK;
  dst->data = static_cast<uint8_t *>(VbrnBuffClone(ctx, src->data, src->len, "", __LINE__));
  if (dst->data == nullptr) return KZR_ERR_MALLOC;
  dst->len = src->len;
  // The hash is copied, not recomputed: the source bytes may be masked, and a digest of masked
  // bytes would not match that of the plain key.
  memcpy(dst->hash, src->hash, KZR_MK_HASH_LEN);
  return KZR_OK;
}

uint64_t CopyOrselKeyPair(KzrCtx *ctx, const OrselKeyPair *src, OrselKeyPair *dst) {
  uint64_t ret = CopyOrselKey(ctx, &src->pub, &dst->pub);
  if (ret != KZR_OK) {
    KZR_LOG_ERR(ctx, "CopyOrselKey failed %lu", ret);
    return ret;
  }
  if ((ret = CopyOrselKey(ctx, &src->pri, &dst->pri)) != KZR_OK) {
    KZR_LOG_ERR(ctx, "CopyOrselKey failed %lu", ret);
    // Releases the finished public half so that a failed call leaves nothing for the caller to
    // free.
    FreeHalf(ctx, &dst->pub);
  }
  return ret;
}

uint64_t CloneMemOrselKey(KzrCtx *ctx, uint32_t withSubs, const MemOrselKey *src,
                          MemOrselKey **out) {
  MemOrselKey *k = static_cast<MemOrselKey *>(KZR_MEM_ALLOC(ctx, sizeof(MemOrselKey)));
  if (k == nullptr) {
    KZR_LOG_ERR(ctx, "Allocate Memory(size=%u) fail.", static_cast<uint32_t>(sizeof(MemOrselKey)));
    return KZR_ERR_MALLOC;
  }
  memset(k, 0, sizeof(*k));
  memcpy(&k->info, &src->info, sizeof(k->info));
  uint64_t ret = CopyOrselKeyPair(ctx, &src->pair, &k->pair);
  // Without sub-records the clone's list stays null. The key bytes were copied as stored, so the
  // clone has the same masking as its source and must be added with masked set to 1.
  if (ret == KZR_OK && withSubs) ret = CloneExtSubArr(ctx, 1, src->subs, &k->subs);
  if (ret != KZR_OK) {
    FreeMemOrselKey(ctx, k, sizeof(*k));
    return ret;
  }
  *out = k;
  return KZR_OK;
}

uint64_t CloneExtKsfMem(KzrCtx *ctx, uint32_t withAsym, uint32_t withOthers, const KzrKsfMem *src,
                        KzrKsfMem *dst, const KzrDomainFilter *changed, uint32_t onlyChanged) {
  int32_t n = src == nullptr ? 0 : VbrnArrGetCount(src->asymSets);
  // A source without a set array is a success, and the destination is left untouched.
  if (src == nullptr || src->asymSets == nullptr) return KZR_OK;
  if (dst->asymSets == nullptr && (dst->asymSets = NewSetArr(ctx)) == nullptr) {
    KZR_LOG_ERR(ctx, "CloneExtKsfMem VbrnArrInitialize() fail");
    return KZR_ERR_MALLOC;
  }
  uint64_t ret = KZR_OK;
  for (int32_t i = 0; i < n && ret == KZR_OK; i++) {
    const OrselKsfMem *s = SetAt(src->asymSets, i);
    if (s == nullptr) continue;
    bool asym = s->tag == KZR_ORSEL_ASYM_TAG;
    // With withOthers 0, only the asymmetric set is taken, and only if withAsym is exactly 1. With
    // withOthers nonzero, all other sets are taken, and the asymmetric one joins them if withAsym
    // is nonzero. So 1 and 0 picks asymmetric only, 0 and 1 picks the rest, and 1 and 1 picks
    // everything.
    bool take = withOthers == 0 ? (asym && withAsym == 1) : (!asym || withAsym != 0);
    if (!take) continue;
    OrselKsfMem *c = nullptr;
    // The same flag also decides whether the header, footer and per-key sub-record lists are
    // copied.
    ret = CloneSetShell(ctx, s, withOthers, &c);
    int32_t nk = ret == KZR_OK ? VbrnArrGetCount(s->keys) : 0;
    // A set without keys gets no key array. If the filter below rejects all keys of a non-empty
    // set, the clone has an empty array instead.
    if (ret == KZR_OK && nk > 0 && (c->keys = KzrNewOrselKeyArr(ctx, 1)) == nullptr) {
      ret = KZR_ERR_MALLOC;
    }
    for (int32_t j = 0; j < nk && ret == KZR_OK; j++) {
      const MemOrselKey *k = KeyAt(s->keys, j);
      if (k == nullptr) continue;
      // The result steers the two filters: 1 drops the key when only changed domains are wanted, 0
      // drops it when the listed domains are to be left out. Any other mode keeps all keys.
      uint32_t where = KzrCompareChangedDomain(k->info.domainId, changed);
      if (onlyChanged == KZR_CLONE_ONLY_CHANGED && where == 1) continue;
      if (onlyChanged == KZR_CLONE_WITHOUT_DOMAINS && where == 0) continue;
      MemOrselKey *ck = nullptr;
      ret = CloneMemOrselKey(ctx, withOthers, k, &ck);
      if (ret != KZR_OK) {
        KZR_LOG_ERR(ctx, "CloneMemOrselKeyArr failed %lu.", ret);
      } else if (VbrnArrAddOrderly(ctx, c->keys, ck) < 0) {
        FreeMemOrselKey(ctx, ck, sizeof(*ck));
        ret = KZR_ERR_ARRAY;
      }
    }
    // The clone joins the destination only when complete, so on failure it is still outside the
    // array and is freed exactly once below.
    if (ret == KZR_OK && VbrnArrAddOrderly(ctx, dst->asymSets, c) < 0) ret = KZR_ERR_ARRAY;
    if (ret != KZR_OK) {
      if (c != nullptr) FreeOrselKsfMem(ctx, c, sizeof(*c));
      KZR_LOG_ERR(ctx, "CloneOrselKsfMem failed %lu.", ret);
      KZR_LOG_ERR(ctx, "CloneAndAddOenOrselKsfMem fail index(%d)", i);
    }
  }
  // A failure discards the destination's whole set array, including sets it held before the call,
  // so pointers into it must not be used afterwards.
  if (ret != KZR_OK) dst->asymSets = VbrnArrFinalize(ctx, dst->asymSets);
  return ret;
}

uint64_t CloneExtKsfMemOrCreate(KzrCtx *ctx, const KzrKsfMem *src, KzrKsfMem *dst) {
  int32_t n = VbrnArrGetCount(src->asymSets);
  // With nothing to copy, the destination is still guaranteed an asymmetric set, either its
  // existing one or a new one with its own store key.
  if (n == 0) {
    OrselKsfMem *s = nullptr;
    uint64_t ret = KsmGetAsymKsfMem(ctx, dst, &s);
    if (ret != KZR_OK) KZR_LOG_ERR(ctx, "recv mk get orsel Ksf Mem failed");
    return ret;
  }
  // The copies are collected in a separate array, so an error on the way leaves the destination's
  // present sets as they were.
  VbrnArr *arr = NewSetArr(ctx);
  if (arr == nullptr) {
    KZR_LOG_ERR(ctx, "CloneExtKsfMemOrCreate VbrnArrInitialize() fail");
    return KZR_ERR_MALLOC;
  }
  for (int32_t i = 0; i < n; i++) {
    const OrselKsfMem *s = SetAt(src->asymSets, i);
    if (s == nullptr) continue;
    OrselKsfMem *c = nullptr;
    // Copies tag, store key and extension lists but no keys; the keys have to be added by a later
    // step.
    uint64_t ret = CloneSetShell(ctx, s, 1, &c);
    if (ret != KZR_OK) {
      KZR_LOG_ERR(ctx, "CloneOrselKsfMemWithOutKeyArr failed %lu.", ret);
      VbrnArrFinalize(ctx, arr);
      return ret;
    }
    if (VbrnArrAddOrderly(ctx, arr, c) < 0) {
      KZR_LOG_ERR(ctx, "clone without key VbrnArrAddOrderly fail.");
      FreeOrselKsfMem(ctx, c, sizeof(*c));
      VbrnArrFinalize(ctx, arr);
      return KZR_ERR_ARRAY;
    }
  }
  // The old sets are released only now that the replacement is complete. Pointers into them become
  // invalid here.
  VbrnArrFinalize(ctx, dst->asymSets);
  dst->asymSets = arr;
  return KZR_OK;
}

uint64_t MergeAllKsfMem(KzrCtx *ctx, KzrKsfMem *dst, const VbrnArr *localMks, const KzrKsfMem *recv,
                        uint32_t recvMode, uint32_t withAsym) {
  // Works in three stages: received master keys first, then selected local ones, then the
  // asymmetric keys. An error stops the merge without removing what was already added, so the
  // caller must discard the destination.
  uint64_t ret = KZR_OK;
  int32_t n = VbrnArrGetCount(recv->mkArr);
  for (int32_t i = 0; i < n && ret == KZR_OK; i++) {
    const KzrMemMk *m = static_cast<const KzrMemMk *>(VbrnArrGetAt(recv->mkArr, i));
    KzrMemMk *c = m == nullptr ? nullptr
                               : static_cast<KzrMemMk *>(VbrnBuffClone(ctx, m, sizeof(*m), "", __LINE__));
    ret = c == nullptr ? uint64_t{KZR_ERR_MALLOC} : AddMkToArray(ctx, dst, c, 1);
    // After a successful add the clone belongs to the destination, so only a refused one is wiped
    // and freed.
    if (ret != KZR_OK && c != nullptr) KZR_MEM_CLEAR_FREE(ctx, c, sizeof(*c));
  }
  if (ret == KZR_OK && recvMode == KZR_RECV_MODE_ALL_DOMAINS) {
    int32_t nl = VbrnArrGetCount(localMks);
    if (nl > static_cast<int32_t>(KZR_MK_MAX_COUNT)) {
      KZR_LOG_ERR(ctx, "mkNum(%d) invalid.(MAX = %u)", nl, KZR_MK_MAX_COUNT);
      return KZR_ERR_KEY_COUNT;
    }
    for (int32_t i = 0; i < nl && ret == KZR_OK; i++) {
      const KzrMemMk *m = static_cast<const KzrMemMk *>(VbrnArrGetAt(localMks, i));
      if (m == nullptr) continue;
      uint8_t type = 0;
      // Local keys are carried over only for domains of configured type 1. Domains that are
      // unknown or of another type are passed over without an error.
      if (CfgGetDomainType(ctx, m->info.domainId, &type) != KZR_OK || type != 1) continue;
      KzrMemMk *c = static_cast<KzrMemMk *>(VbrnBuffClone(ctx, m, sizeof(*m), "", __LINE__));
      ret = c == nullptr ? uint64_t{KZR_ERR_MALLOC} : AddMkToArray(ctx, dst, c, 1);
      if (ret != KZR_OK && c != nullptr) KZR_MEM_CLEAR_FREE(ctx, c, sizeof(*c));
    }
  }
  if (ret != KZR_OK) {
    KZR_LOG_ERR(ctx, "Merge Ksf mem recvMode %u failed %lu", recvMode, ret);
    return ret;
  }
  if (withAsym != 1) return KZR_OK;
  const OrselKsfMem *from = KzrGetOrselKsfMemByTag(recv, KZR_ORSEL_ASYM_TAG);
  if (from == nullptr) {
    KZR_LOG(ctx, VBRN_LOG_INFO, "MergeAsymKsfMem recv mem has no asym.");
    return KZR_OK;
  }
  // If the destination already has sets, keys are merged one at a time into its asymmetric set,
  // which is created if only other sets exist. Each insertion repeats the duplicate and limit
  // checks against the growing destination, and masked is 1 because the clones carry already
  // masked data.
  if (VbrnArrGetCount(dst->asymSets) > 0) {
    OrselKsfMem *to = nullptr;
    ret = KsmGetAsymKsfMem(ctx, dst, &to);
    int32_t nk = VbrnArrGetCount(from->keys);
    for (int32_t i = 0; i < nk && ret == KZR_OK; i++) {
      const MemOrselKey *k = KeyAt(from->keys, i);
      if (k == nullptr) continue;
      MemOrselKey *c = nullptr;
      if ((ret = CloneMemOrselKey(ctx, 1, k, &c)) != KZR_OK) {
        KZR_LOG_ERR(ctx, "CloneMemOrselKey fail");
      } else if ((ret = AddOrselKeyToArray(ctx, dst, to, c, 1)) != KZR_OK) {
        KZR_LOG_ERR(ctx, "AddOrselKeyToArray failed, ret = %lu.", ret);
        FreeMemOrselKey(ctx, c, sizeof(*c));
      }
    }
    if (ret != KZR_OK) KZR_LOG_ERR(ctx, "MergeRecvMemAsymKey failed, ret = %lu", ret);
  } else {
    // The bulk clone below does not go through AddOrselKeyToArray, so the limit is checked up
    // front. With 5 master keys and 3 received asymmetric keys the total is 8, which passes if the
    // maximum is 8 or more. Unlike the key-by-key branch, this one also copies the sets with other
    // tags.
    uint64_t total = uint64_t(VbrnArrGetCount(dst->mkArr)) + VbrnArrGetCount(from->keys);
    if (total > GetMkCountMax(ctx)) {
      KZR_LOG_ERR(ctx, " dest is null, merge keyNum(%d) cannot over %d", static_cast<int>(total),
                  static_cast<int>(GetMkCountMax(ctx)));
      ret = KZR_ERR_KEY_COUNT;
    } else if ((ret = CloneExtKsfMem(ctx, 1, 1, recv, dst, nullptr, 0)) != KZR_OK) {
      KZR_LOG_ERR(ctx, "merge CloneExtKsfMem failed");
    }
  }
  if (ret != KZR_OK) KZR_LOG_ERR(ctx, "Merge Asym Ksf mem failed %lu", ret);
  return ret;
}

// ---- checks used by the configuration ------------------------------------------------------

uint64_t CheckOrselKeyLen(KzrCtx *ctx, const KzrKeyTypeCfg *keyType) {
  if (keyType == nullptr || keyType->keyLen == 0 || keyType->keyLen > KZR_ORSEL_KEYLEN_MAX) {
    KZR_LOG_ERR(ctx, "orsel keyLen invalid. it must not over %u", KZR_ORSEL_KEYLEN_MAX);
    return KZR_ERR_PARAM;
  }
  return KZR_OK;
}

uint64_t ExtMemCheckKeyTypeOverFlow(KzrCtx *ctx, const VbrnArr *keyTypes, uint16_t newType) {
  int32_t n = VbrnArrGetCount(keyTypes);
  // The first key type of a domain is always accepted, whatever its kind.
  if (n == 0) return KZR_OK;
  const KzrKeyTypeCfg *first = static_cast<const KzrKeyTypeCfg *>(VbrnArrGetAt(keyTypes, 0));
  // An asymmetric type must be alone in its domain, so looking at the first entry is enough. With
  // type 1 present, adding 4 is refused while adding 2 is allowed; with type 4 present, both are
  // refused.
  if (IsAsymKeyType(newType) || (first != nullptr && IsAsymKeyType(first->keyType))) {
    KZR_LOG_ERR(ctx, "asym Domain's KeyType num(%d) cannot over %u", n, 1u);
    return KZR_ERR_KEYTYPE_COUNT;
  }
  return KZR_OK;
}

uint64_t CheckResidualOrselKeyInDomain(KzrCtx *ctx, const KzrDomainCfg *domain) {
  // Checks a domain configuration against keys still held in the current image: each asymmetric
  // key of that domain must have the same origin as the configuration states. Without an image
  // there is nothing to conflict with.
  const KzrKsfMem *image = ctx->ksfMem;
  int32_t n = image == nullptr ? 0 : VbrnArrGetCount(image->asymSets);
  for (int32_t i = 0; i < n; i++) {
    const OrselKsfMem *s = SetAt(image->asymSets, i);
    if (s == nullptr) {
      KZR_LOG_ERR(ctx, "ksf array memory access failed.");
      return KZR_ERR_ARRAY;
    }
    if (s->tag != KZR_ORSEL_ASYM_TAG) continue;
    int32_t nk = VbrnArrGetCount(s->keys);
    for (int32_t j = 0; j < nk; j++) {
      const MemOrselKey *k = KeyAt(s->keys, j);
      if (k == nullptr) {
        KZR_LOG_ERR(ctx, "orselKey array memory access failed.");
        return KZR_ERR_ARRAY;
      }
      // Ends the walk of this set early, relying on the ascending domain order of the key array.
      if (k->info.domainId > domain->domainId) break;
      if (k->info.domainId == domain->domainId && k->info.keyFrom != domain->domainKeyFrom) {
        KZR_LOG_ERR(ctx, "domainKeyFrom error (DomainId=%u, KeyId=%u)", k->info.domainId,
                    k->info.keyId);
        return KZR_ERR_KEY_ORIGIN;
      }
    }
  }
  return KZR_OK;
}

// ---- freeing ---------------------------------------------------------------------------------

void FreeKeyPair(KzrCtx *ctx, OrselKeyPair *pair) {
  if (pair == nullptr) return;
  FreeHalf(ctx, &pair->pub);
  FreeHalf(ctx, &pair->pri);
}

void FreeMemOrselKey(KzrCtx *ctx, void *key, uint32_t) {
  // The unnamed size parameter is there to fit the array's destructor signature. Null is accepted,
  // and the members are released before the structure that holds their pointers.
  MemOrselKey *k = static_cast<MemOrselKey *>(key);
  if (k == nullptr) return;
  VbrnArrFinalize(ctx, k->subs);
  FreeKeyPair(ctx, &k->pair);
  KZR_MEM_CLEAR_FREE(ctx, k, sizeof(*k));
}

void FreeOrselKsfMem(KzrCtx *ctx, void *store, uint32_t) {
  OrselKsfMem *s = static_cast<OrselKsfMem *>(store);
  if (s == nullptr) return;
  // Finalising the key array comes first; in an owning array it is FreeMemOrselKey that releases
  // each key.
  VbrnArrFinalize(ctx, s->keys);
  VbrnArrFinalize(ctx, s->hdrExt);
  VbrnArrFinalize(ctx, s->ftrExt);
  // Clears keyLen bytes, so whoever replaces the store key must update pointer and length
  // together.
  KZR_MEM_CLEAR_FREE(ctx, s->key, s->keyLen);
  KZR_MEM_CLEAR_FREE(ctx, s, sizeof(*s));
}

}  // extern "C"
