/*
 * Converts the keys of a key store image, one array entry at a time, from their masked software
 * form to blobs under a root key primitive, or from one primitive to another. The whole-store
 * operations convert the master keys through KzrCaUpdImpMk first and then walk the asymmetric key
 * sets; during an upgrade a set's private keys are wrapped under its plain store key before the
 * store key itself is replaced. Results are built in a scratch buffer and replace the old bytes
 * only after success, so the key that fails keeps its previous bytes. KzrBuiltinTeeStoreOps puts
 * these operations and two from the sync code into one table.
 */
#include "kzr_tee_migrate.h"

#include <openssl/crypto.h>
#include <string.h>

#include "cac_adapter.h"
#include "kzr_ctx.h"
#include "kzr_ksf.h"
#include "kzr_rk.h"
#include "kzr_tee.h"
#include "kzr_tee_sync.h"

namespace {

constexpr uint32_t kHashOutLen = 32;
// Room a private key may grow by: the 36-byte record head plus 32 bytes for what the cipher adds,
// such as a 16-byte GCM tag.
constexpr uint32_t kPriExtra = 68;
constexpr uint32_t kTagLen = 16;
constexpr uint32_t kIvArea = 16;

// Borrows prim without copying it. A null primitive becomes an empty item, which is how
// KzrCaUpdImpMk passes an absent newKey in import mode.
VbrnBuff PrimItem(void *prim) {
  return {static_cast<uint8_t *>(prim), prim == nullptr ? 0u : uint32_t{sizeof(SrkPrimitive)}};
}

KzrMemMk *MkAt(const VbrnArr *arr, int32_t i) { return static_cast<KzrMemMk *>(VbrnArrGetAt(arr, i)); }
OrselKsfMem *SetAt(const VbrnArr *arr, int32_t i) {
  return static_cast<OrselKsfMem *>(VbrnArrGetAt(arr, i));
}
MemOrselKey *KeyAt(const VbrnArr *arr, int32_t i) {
  return static_cast<MemOrselKey *>(VbrnArrGetAt(arr, i));
}

// A software master key (masked in place) imported as a blob under rk.
uint64_t ImportPlainMk(KzrCtx *ctx, const VbrnBuff *rk, const KzrMemMk *mk, VbrnBuff *out,
                       VbrnBuff *hash) {
  if (mk->keyLen > KZR_MK_CREATE_MAX) {
    KZR_LOG_ERR(ctx, "Master key in enclave max support %d", int{KZR_MK_CREATE_MAX});
    return KZR_ERR_KEY_LEN_CFG;
  }
  uint32_t len = mk->keyLen;
  // An empty key still gets one byte, so that a null result can only mean that the allocation
  // failed.
  uint8_t *plain = static_cast<uint8_t *>(KZR_MEM_ALLOC(ctx, len == 0 ? 1 : len));
  if (plain == nullptr) return KZR_ERR_MALLOC;
  uint64_t ret = UnprotectData(ctx, mk->key, mk->keyLen, plain, &len);
  if (ret != KZR_OK) {
    KZR_LOG_ERR(ctx, "UnprotectData fail %d", static_cast<int>(ret));
  } else {
    VbrnBuff key = {plain, len};
    ret = CacEnvImpExpMk(ctx, CfgGetSymAlg(ctx), KZR_TA_MODE_IMPORT, rk, nullptr, &key, out, hash, 0);
    if (ret != KZR_OK) KZR_LOG_ERR(ctx, "import plain key failed %lu", ret);
  }
  // The size is worked out from mk->keyLen as at the allocation, not from len, which UnprotectData
  // can change.
  KZR_MEM_CLEAR_FREE(ctx, plain, mk->keyLen == 0 ? 1 : mk->keyLen);
  return ret;
}

// Replaces the store key of set by len bytes of blob (a copy).
uint64_t KeepStoreKey(KzrCtx *ctx, OrselKsfMem *set, const uint8_t *blob, uint32_t len) {
  // The copy comes before the release, so a failed allocation leaves the set with its old key and
  // length.
  uint8_t *copy = static_cast<uint8_t *>(VbrnBuffClone(ctx, blob, len, "", __LINE__));
  if (copy == nullptr) return KZR_ERR_MALLOC;
  KZR_MEM_CLEAR_FREE(ctx, set->key, set->keyLen);
  set->key = copy;
  set->keyLen = len;
  return KZR_OK;
}

// The store key of set re-wrapped from the primitive newKey to rk.
uint64_t UpdateOneOrselMem(KzrCtx *ctx, void *rk, void *newKey, OrselKsfMem *set) {
  uint8_t *buf = static_cast<uint8_t *>(KZR_MEM_ALLOC(ctx, KZR_TA_MK_BLOB_LEN));
  if (buf == nullptr) return KZR_ERR_MALLOC;
  VbrnBuff rkItem = PrimItem(rk), oldItem = PrimItem(newKey);
  // out.len goes in as the capacity of buf and comes back as the length of the blob, which is what
  // KeepStoreKey copies.
  VbrnBuff in = {set->key, set->keyLen}, out = {buf, KZR_TA_MK_BLOB_LEN};
  uint64_t ret = CacEnvImpExpMk(ctx, CfgGetSymAlg(ctx), KZR_TA_MODE_REWRAP, &rkItem, &oldItem, &in,
                                &out, nullptr, 1);
  if (ret != KZR_OK) {
    KZR_LOG_ERR(ctx, "Kzr Tee Update RootKey failed %lu", ret);
  } else {
    ret = KeepStoreKey(ctx, set, buf, out.len);
  }
  KZR_MEM_CLEAR_FREE(ctx, buf, KZR_TA_MK_BLOB_LEN);
  return ret;
}

// One key set of a software store: its private keys wrapped under its plain
// store key, then the store key imported into the application under rk.
uint64_t UpGradeOneOrselToTee(KzrCtx *ctx, void *rk, KzrKsfMem *image, OrselKsfMem *set) {
  // The plain store key takes as many bytes as the masked one holds.
  uint32_t cap = set->keyLen == 0 ? 1 : set->keyLen;
  uint8_t *plain = static_cast<uint8_t *>(KZR_MEM_ALLOC(ctx, cap));
  if (plain == nullptr) return KZR_ERR_MALLOC;
  uint32_t len = set->keyLen;
  uint64_t ret = UnprotectData(ctx, set->key, set->keyLen, plain, &len);
  VbrnBuff key = {plain, len};
  if (ret != KZR_OK) {
    KZR_LOG_ERR(ctx, "UnprotectData protect key key failed %lu", ret);
  } else if ((ret = CacEnvImpUpdAsym(ctx, KZR_TA_MODE_IMPORT_ASYM, image, &key, nullptr, set)) !=
             KZR_OK) {
    KZR_LOG_ERR(ctx, "upgrage plain asym pri key failed %lu", ret);
  } else {
    uint8_t *buf = static_cast<uint8_t *>(KZR_MEM_ALLOC(ctx, KZR_TA_MK_BLOB_LEN));
    if (buf == nullptr) {
      ret = KZR_ERR_MALLOC;
    } else {
      // The same plain store key that wrapped the private keys is imported here, so the blob kept
      // in the set stands for the key that opens those records.
      VbrnBuff rkItem = PrimItem(rk), out = {buf, KZR_TA_MK_BLOB_LEN};
      ret = CacEnvImpExpMk(ctx, CfgGetSymAlg(ctx), KZR_TA_MODE_IMPORT, &rkItem, nullptr, &key, &out,
                           nullptr, 0);
      if (ret != KZR_OK) {
        KZR_LOG_ERR(ctx, "Kzr UpGrade ProtectKey To Tee failed %lu", ret);
        KZR_LOG_ERR(ctx, "upgrage protect key failed %lu", ret);
      } else {
        ret = KeepStoreKey(ctx, set, buf, out.len);
      }
      KZR_MEM_CLEAR_FREE(ctx, buf, KZR_TA_MK_BLOB_LEN);
    }
  }
  KZR_MEM_CLEAR_FREE(ctx, plain, cap);
  return ret;
}

// The import record of one private key (masked in place) under the plain
// key: u32 algorithm, 16-byte IV, 16-byte tag area (the GCM tag, else
// zero), cipher text. out has the capacity of the private key + 68.
uint64_t WrapPlainPriKey(KzrCtx *ctx, const VbrnBuff *key, const OrselKey *pri, VbrnBuff *out) {
  uint32_t alg = CfgGetSymAlg(ctx);
  uint32_t keyLen = CacSymmKeyLen(alg);
  // The key may be longer than the algorithm needs; just its first keyLen bytes are used. A
  // shorter key is refused, since CacEncrypt would read past its end.
  if (keyLen == 0 || key->data == nullptr || keyLen > key->len) {
    KZR_LOG_ERR(ctx, "algId is invalid");
    return KZR_ERR_PARAM;
  }
  uint32_t ivLen = 0;
  uint64_t ret = CacEnvGetIvLen(ctx, &ivLen);
  if (ret != KZR_OK) return ret;
  // The IV has to fit the fixed 16-byte area of the record head.
  if (ivLen == 0 || ivLen > kIvArea) {
    KZR_LOG_ERR(ctx, "algId is invalid");
    return KZR_ERR_PARAM;
  }
  uint32_t len = pri->len;
  uint8_t *plain = static_cast<uint8_t *>(KZR_MEM_ALLOC(ctx, len));
  if (plain == nullptr) return KZR_ERR_MALLOC;
  ret = UnprotectData(ctx, pri->data, pri->len, plain, &len);
  if (ret != KZR_OK) KZR_LOG_ERR(ctx, "UnprotectData private key fail %lu", ret);
  // Zeroed as a whole because all 16 bytes are copied into the record: with a 12-byte IV the last
  // four stay zero.
  uint8_t iv[kIvArea] = {};
  if (ret == KZR_OK) ret = CacAdaptRandom(ctx, iv, ivLen);
  // Capacity on input, cipher text length on return. For a 121-byte private key out->len is 189,
  // which leaves 153 bytes behind the 36-byte head.
  uint32_t cipherLen = out->len - KZR_IMP_RECORD_HEAD;
  if (ret == KZR_OK) {
    ret = CacEncrypt(ctx->cacLibCtx, alg, key->data, keyLen, iv, ivLen, plain, len,
                     out->data + KZR_IMP_RECORD_HEAD, &cipherLen);
  }
  if (ret == KZR_OK) {
    // Clearing the head first leaves the tag area zero for algorithms other than GCM. The fields
    // then lie at 0 (algorithm, host byte order), 4 (IV) and 20 (tag).
    memset(out->data, 0, KZR_IMP_RECORD_HEAD);
    memcpy(out->data, &alg, sizeof(alg));
    memcpy(out->data + 4, iv, kIvArea);
    // Every GCM id carries its tag in the head too (the last 16 bytes).
    if (CacIsGcmAlg(alg) && cipherLen >= kTagLen) {
      // With 137 bytes of cipher text the tag is copied from offset 36 + 137 - 16 = 157 to offset
      // 20; it also stays at the end of the cipher text.
      memcpy(out->data + 4 + kIvArea, out->data + KZR_IMP_RECORD_HEAD + cipherLen - kTagLen,
             kTagLen);
    }
    out->len = cipherLen + KZR_IMP_RECORD_HEAD;
  }
  KZR_MEM_CLEAR_FREE(ctx, plain, pri->len);
  return ret;
}

// Runs one step over every key set of the key store in order; the first
// failure is logged with failFmt (index, code) and stops the walk.
template <typename Step>
uint64_t ForEachSet(KzrCtx *ctx, void *rk, void *keyStore, const char *failFmt, Step step) {
  // The checks here serve the callers that pass their pointers straight through. A store without
  // key sets succeeds without running step, and sets handled before a failure stay converted.
  KzrKsfMem *image = static_cast<KzrKsfMem *>(keyStore);
  if (image == nullptr || rk == nullptr) {
    KZR_LOG_PARAM_INVALID(ctx);
    return KZR_ERR_PARAM;
  }
  int32_t n = VbrnArrGetCount(image->asymSets);
  for (int32_t i = 0; i < n; i++) {
    OrselKsfMem *set = SetAt(image->asymSets, i);
    uint64_t ret = set == nullptr ? uint64_t{KZR_ERR_ARRAY} : step(image, set);
    if (ret != KZR_OK) {
      KZR_LOG_ERR(ctx, failFmt, i, ret);
      return ret;
    }
  }
  return KZR_OK;
}

}  // namespace

extern "C" {

uint64_t KzrCaUpdImpMk(KzrCtx *ctx, uint32_t mode, void *keyStore, void *newKey) {
  KzrKsfMem *image = static_cast<KzrKsfMem *>(keyStore);
  // Import needs no second primitive, because the old keys are masked in software and not wrapped
  // under a root key; every other mode must name one.
  if (image == nullptr || image->img.primitive == nullptr ||
      (mode != KZR_TA_MODE_IMPORT && newKey == nullptr)) {
    KZR_LOG_PARAM_INVALID(ctx);
    return KZR_ERR_PARAM;
  }
  VbrnBuff rk = PrimItem(image->img.primitive), item7 = PrimItem(newKey);
  int32_t n = VbrnArrGetCount(image->mkArr);
  for (int32_t i = 0; i < n; i++) {
    KzrMemMk *mk = MkAt(image->mkArr, i);
    if (mk == nullptr) return KZR_ERR_ARRAY;
    uint8_t blob[KZR_TA_MK_BLOB_LEN];
    uint8_t hash[kHashOutLen];
    // Both items are set up afresh for each key, since their lengths are capacities going in and
    // results coming out.
    VbrnBuff out = {blob, sizeof(blob)}, h = {hash, sizeof(hash)};
    uint64_t ret;
    if (mode == KZR_TA_MODE_IMPORT) {
      ret = ImportPlainMk(ctx, &rk, mk, &out, &h);
    } else {
      VbrnBuff in = {mk->key, mk->keyLen};
      ret = CacEnvImpExpMk(ctx, CfgGetSymAlg(ctx), mode, &rk, &item7, &in, &out, &h,
                           mode == KZR_TA_MODE_REWRAP ? 1 : 0);
    }
    // The lengths reported by the conversion are checked before anything is copied: out.len bytes
    // go into the fixed mk->key array, and KZR_MK_HASH_LEN bytes are read from hash.
    if (ret == KZR_OK && (out.len > sizeof(mk->key) || h.len < KZR_MK_HASH_LEN)) {
      KZR_LOG_ERR(ctx, "copy memory fail.");
      OPENSSL_cleanse(blob, sizeof(blob));
      return KZR_ERR_MEMCPY;
    }
    if (ret != KZR_OK) {
      KZR_LOG_ERR(ctx, "KzrCaImpExpMk fail %d mkType %u", static_cast<int>(ret), mode);
      OPENSSL_cleanse(blob, sizeof(blob));
      return ret;
    }
    // Key, length and hash change together, and only here, so a master key is either fully
    // converted or as it was.
    memcpy(mk->key, blob, out.len);
    mk->keyLen = out.len;
    memcpy(mk->hash, hash, KZR_MK_HASH_LEN);
    OPENSSL_cleanse(blob, sizeof(blob));
  }
  return KZR_OK;
}

uint64_t KzrCaUpdateOrselKey(KzrCtx *ctx, void *rk, void *newKey, void *keyStore) {
  if (newKey == nullptr) {
    KZR_LOG_PARAM_INVALID(ctx);
    return KZR_ERR_PARAM;
  }
  return ForEachSet(ctx, rk, keyStore, "updateOneOrselMem failed index(%d) ret %lu",
                    [&](KzrKsfMem *, OrselKsfMem *set) {
                      return UpdateOneOrselMem(ctx, rk, newKey, set);
                    });
}

uint64_t KzrTeeUpdateRootKey(KzrCtx *ctx, void *keyStore, void *newKey) {
  KzrKsfMem *image = static_cast<KzrKsfMem *>(keyStore);
  uint64_t ret = KzrCaUpdImpMk(ctx, KZR_TA_MODE_REWRAP, keyStore, newKey);
  if (ret != KZR_OK) {
    KZR_LOG_ERR(ctx, "update symm mk failed %lu", ret);
    return ret;
  }
  // The image pointer is first followed here, after KzrCaUpdImpMk has refused a null store or
  // primitive. The master keys already carry new blobs by now, so a failure in this step leaves
  // the store half converted.
  ret = KzrCaUpdateOrselKey(ctx, image->img.primitive, newKey, keyStore);
  if (ret != KZR_OK) KZR_LOG_ERR(ctx, "update orsel key failed %lu", ret);
  return ret;
}

uint64_t KzrOrselKeyUpGradeTee(KzrCtx *ctx, void *rk, void *keyStore) {
  return ForEachSet(ctx, rk, keyStore, "UpGradeOneOrselToTee failed index(%d) ret %lu",
                    [&](KzrKsfMem *image, OrselKsfMem *set) {
                      return UpGradeOneOrselToTee(ctx, rk, image, set);
                    });
}

uint64_t KzrUpGradeToTee(KzrCtx *ctx, void *keyStore) {
  KzrKsfMem *image = static_cast<KzrKsfMem *>(keyStore);
  // The null newKey is accepted in import mode only.
  uint64_t ret = KzrCaUpdImpMk(ctx, KZR_TA_MODE_IMPORT, keyStore, nullptr);
  if (ret != KZR_OK) {
    KZR_LOG_ERR(ctx, "upgrade symm mk failed %lu", ret);
    return ret;
  }
  ret = KzrOrselKeyUpGradeTee(ctx, image->img.primitive, keyStore);
  if (ret != KZR_OK) KZR_LOG_ERR(ctx, "upgrade orsel key failed %lu", ret);
  return ret;
}

uint64_t KzrCaImpUpdAsym(KzrCtx *ctx, uint32_t mode, void *keyStore, void *key, void *item7,
                         void *orselMemory) {
  KzrKsfMem *image = static_cast<KzrKsfMem *>(keyStore);
  OrselKsfMem *set = static_cast<OrselKsfMem *>(orselMemory);
  const VbrnBuff *keyItem = static_cast<const VbrnBuff *>(key);
  // Wrapping for import works with the plain key alone, so the store's primitive is required just
  // for the other modes.
  if (set == nullptr || image == nullptr || keyItem == nullptr ||
      (mode != KZR_TA_MODE_IMPORT_ASYM && image->img.primitive == nullptr)) {
    KZR_LOG_PARAM_INVALID(ctx);
    return KZR_ERR_PARAM;
  }
  int32_t n = VbrnArrGetCount(set->keys);
  for (int32_t i = 0; i < n; i++) {
    MemOrselKey *k = KeyAt(set->keys, i);
    if (k == nullptr) return KZR_ERR_ARRAY;
    // An entry without a private half has nothing to protect and is left alone.
    if (k->pair.pri.data == nullptr || k->pair.pri.len == 0) continue;
    // Keeps the 32-bit sum below from wrapping to a buffer smaller than the key.
    if (k->pair.pri.len > UINT32_MAX - kPriExtra) return KZR_ERR_PARAM;
    uint32_t cap = k->pair.pri.len + kPriExtra;
    uint8_t *buf = static_cast<uint8_t *>(KZR_MEM_ALLOC(ctx, cap));
    if (buf == nullptr) return KZR_ERR_MALLOC;
    VbrnBuff out = {buf, cap};
    uint64_t ret;
    if (mode == KZR_TA_MODE_IMPORT_ASYM) {
      ret = WrapPlainPriKey(ctx, keyItem, &k->pair.pri, &out);
    } else {
      VbrnBuff rk = PrimItem(image->img.primitive), blob = {k->pair.pri.data, k->pair.pri.len};
      // Here the key item travels inside the request, next to the store's primitive and the
      // optional item7, whereas import mode uses it directly as the cipher key.
      KzrCaImpExpReq req = {CfgGetSymAlg(ctx), mode, &rk, static_cast<const VbrnBuff *>(item7),
                            &blob, 0, keyItem, nullptr};
      ret = KzrCaImpExpMk(ctx, &req, &out, nullptr);
    }
    uint8_t *kept = nullptr;
    if (ret == KZR_OK) {
      // The result is copied at its exact length, because buf is usually larger: a 173-byte record
      // sits in a 189-byte buffer. The old private key is released only once this copy exists.
      kept = static_cast<uint8_t *>(VbrnBuffClone(ctx, buf, out.len, "", __LINE__));
      if (kept == nullptr) {
        KZR_MEM_CLEAR_FREE(ctx, buf, cap);
        return KZR_ERR_MALLOC;
      }
    } else {
      KZR_LOG_ERR(ctx, "KzrCaImpExpAysm fail mkType %u, ret = %lu", mode, ret);
      KZR_MEM_CLEAR_FREE(ctx, buf, cap);
      return ret;
    }
    KZR_MEM_CLEAR_FREE(ctx, buf, cap);
    // Must run before the length is overwritten, since the old length tells how many bytes to
    // clear.
    KZR_MEM_CLEAR_FREE(ctx, k->pair.pri.data, k->pair.pri.len);
    k->pair.pri.data = kept;
    k->pair.pri.len = out.len;
  }
  return KZR_OK;
}

KzrTeeStoreOps KzrBuiltinTeeStoreOps(void) {
  KzrTeeStoreOps ops;
  // Any operation not assigned below stays null.
  memset(&ops, 0, sizeof(ops));
  ops.updateMk = KzrCaUpdImpMk;
  ops.updateRootKey = KzrTeeUpdateRootKey;
  ops.upGradeToTee = KzrUpGradeToTee;
  ops.impUpdAsym = KzrCaImpUpdAsym;
  ops.updateOrselKey = KzrCaUpdateOrselKey;
  ops.orselKeyUpGradeTee = KzrOrselKeyUpGradeTee;
  ops.masterSyncSendCaMk = KzrCaMasterSkEncMkPrepare;
  ops.agentSyncRecvCaMk = KzrCaAgentRecvTeeKeyAndProcess;
  return ops;
}

}  // extern "C"
