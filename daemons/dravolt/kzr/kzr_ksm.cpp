// The in-memory key store: the live image, the lock helpers, the checks the
// public operations run first, loading and freeing, and the queries. Keys
// stay masked in the image (wrapped by the trusted application in enclave
// mode) and leave it only through the key output rule below.
#include <shared_mutex>
#include <string.h>

#include <openssl/crypto.h>

#include "cac_env.h"
#include "kzr_codes.h"
#include "kzr_ctx.h"
#include "kzr_ksf.h"
#include "kzr_ksfsafe.h"
#include "kzr_ksm.h"
#include "kzr_notify.h"
#include "kzr_rk.h"
#include "vbrn_util.h"

namespace {

// Paired by index with kLockBits, and listed in the order in which KzrThreadLock takes the locks.
// Both lists and the fixed bound of 3 in the two lock loops have to change together.
constexpr uint32_t kLockIds[3] = {0, 1, 3};
constexpr uint32_t kLockBits[3] = {KZR_LOCK_MASK_0, KZR_LOCK_MASK_1, KZR_LOCK_MASK_3};
// Bounds the key length MemGetMkInfoByContent accepts and sizes its stack buffer, so an unmasked
// key of an accepted length fits.
constexpr uint32_t kContentMax = 128;

bool Enclave(KzrCtx *ctx) { return ctx->isEnclave == 1; }

// A null image yields a null key, so callers test one result for both cases.
const KzrMemMk *MkAt(const KzrKsfMem *image, int32_t i) {
  return image == nullptr ? nullptr : static_cast<const KzrMemMk *>(VbrnArrGetAt(image->mkArr, i));
}

// The key output rule. shortFmt takes the key length and the buffer length.
uint64_t OutputKey(KzrCtx *ctx, const KzrMemMk *mk, uint8_t *key, uint32_t *keyLen, uint32_t raw,
                   const char *shortFmt) {
  // The wrapped blob goes out untouched, so the buffer is measured against the stored length, not
  // the length of the key inside it.
  if (Enclave(ctx) && raw == 1) {
    if (*keyLen < mk->keyLen) {
      KZR_LOG_ERR(ctx, "Key buffer too short");
      return KZR_ERR_BUFF_SMALL;
    }
    memcpy(key, mk->key, mk->keyLen);
    *keyLen = mk->keyLen;
    return KZR_OK;
  }
  // Only outside enclave mode is the stored length also the length of the plain key. In enclave
  // mode it is the length of the blob, so it is not compared here and the call below gets the
  // buffer length as it stands. For a 32-byte key and a 16-byte buffer the log shows 32, then 16.
  if (!Enclave(ctx) && *keyLen < mk->keyLen) {
    KZR_LOG_ERR(ctx, shortFmt, mk->keyLen, *keyLen);
    return KZR_ERR_BUFF_SMALL;
  }
  uint64_t ret = CacEnvUnprotectData(ctx, mk->key, mk->keyLen, key, keyLen);
  if (ret != KZR_OK && Enclave(ctx)) KZR_LOG_ERR(ctx, "CacEnvImpExpMk fail. errcode:%lu", ret);
  return ret;
}

// The wrapped form in enclave mode, the plain key otherwise.
uint64_t OutputStored(KzrCtx *ctx, const KzrMemMk *mk, uint8_t *key, uint32_t *keyLen) {
  // Unlike OutputKey there is no raw switch: in enclave mode the caller gets the blob in every
  // case. Both callers compare the lengths first and answer KZR_ERR_BUFF_SMALL themselves.
  if (Enclave(ctx)) {
    if (*keyLen < mk->keyLen) {
      KZR_LOG_ERR(ctx, "copy memory fail.");
      return KZR_ERR_MEMCPY;
    }
    memcpy(key, mk->key, mk->keyLen);
    *keyLen = mk->keyLen;
    return KZR_OK;
  }
  return UnprotectData(ctx, mk->key, mk->keyLen, key, keyLen);
}

}  // namespace

extern "C" {

// ---- live image and locks -------------------------------------------------------------

KzrKsfMem *KsmGetKeystore(KzrCtx *ctx) { return ctx->ksfMem; }

// The readers' side of lock 3. Whoever takes lock 3 also holds this lock
// exclusively; the key-store reads that change nothing take it shared
// instead, so that they run side by side while every change (and the swap
// of the live image) still excludes them. Contexts share the lock of their
// stripe.
static std::shared_mutex &KsmImageLock(const KzrCtx *ctx) {
  // The low 6 address bits are dropped before the remainder is taken: contexts at 0x1000 and
  // 0x1400 both give stripe 0, one at 0x1040 gives stripe 1. Sharing a stripe costs only waiting,
  // but std::shared_mutex is not recursive, so a thread must not take the locks of two contexts at
  // once.
  static std::shared_mutex stripes[16];
  return stripes[(reinterpret_cast<uintptr_t>(ctx) >> 6) % 16];
}

// The shared side cannot be upgraded: a thread holding it must release it before it takes lock 3,
// or it waits for itself. Release has to happen on the same thread.
void KsmReadLock(KzrCtx *ctx) { KsmImageLock(ctx).lock_shared(); }
void KsmReadUnlock(KzrCtx *ctx) { KsmImageLock(ctx).unlock_shared(); }

// Writers queue on the thread lock first and only then wait for the readers to leave. The order
// must be the same everywhere, otherwise two writers could each hold one half. The image lock does
// not nest, so a holder of lock 3 must not come here again.
static void TakeLock3(KzrCtx *ctx) {
  (void)VbrnThreadLockById(ctx, KZR_LOCK_KSF_SWAP);
  KsmImageLock(ctx).lock();
}

// Undoes TakeLock3 in reverse, so the next writer that gets the thread lock finds the image lock
// already free of this one.
static void ReleaseLock3(KzrCtx *ctx) {
  KsmImageLock(ctx).unlock();
  (void)VbrnThreadUnlockById(ctx, KZR_LOCK_KSF_SWAP);
}

// For callers without lock 3. One that holds it has to use KsmSetKeystoreHeld, since taking the
// image lock twice on one thread is not allowed.
void KsmSetKeystore(KzrCtx *ctx, KzrKsfMem *image) {
  TakeLock3(ctx);
  KsmSetKeystoreHeld(ctx, image);
  ReleaseLock3(ctx);
}

void KsmSetKeystoreHeld(KzrCtx *ctx, KzrKsfMem *image) {
  // Installing the image that is already live must not free it, which is what the comparison
  // prevents. Otherwise the old image is gone after this line, and pointers to its keys held by a
  // caller are no longer valid. The context owns the new image from here on.
  if (ctx->ksfMem != image) FreeKsfSnapshot(ctx, ctx->ksfMem);
  ctx->ksfMem = image;
  // ksfImage points into the live image, so it has to move together with ksfMem or it would refer
  // to freed memory.
  ctx->ksfImage = image != nullptr ? &image->img : nullptr;
}

void KzrThreadLock(KzrCtx *ctx, uint32_t take, uint32_t mask) {
  // With take 0 a caller that already holds the locks can run the same code path. The matching
  // KzrThreadUnlock needs the same take and mask.
  if (take == 0) return;
  // The fixed order keeps two threads with overlapping masks from waiting for each other. Mask 6,
  // for example, has bits 2 and 4 set: it takes lock 0, skips lock 1 and takes lock 3.
  for (uint32_t i = 0; i < 3; i++) {
    if ((mask & kLockBits[i]) == 0) continue;
    // Lock 3 has to go through TakeLock3, because the plain thread lock alone would not keep out
    // the holders of KsmReadLock.
    if (kLockIds[i] == KZR_LOCK_KSF_SWAP) {
      TakeLock3(ctx);
    } else {
      (void)VbrnThreadLockById(ctx, kLockIds[i]);
    }
  }
}

void KzrThreadUnlock(KzrCtx *ctx, uint32_t take, uint32_t mask) {
  if (take == 0) return;
  for (uint32_t i = 0; i < 3; i++) {
    if ((mask & kLockBits[i]) == 0) continue;
    if (kLockIds[i] == KZR_LOCK_KSF_SWAP) {
      ReleaseLock3(ctx);
    } else {
      (void)VbrnThreadUnlockById(ctx, kLockIds[i]);
    }
  }
}

void KzrProcLockKeystore(KzrCtx *ctx) { (void)VbrnProcLockById(ctx, KZR_PROC_LOCK_KSF); }
void KzrProcUnlockKeystore(KzrCtx *ctx) { (void)VbrnProcUnlockById(ctx, KZR_PROC_LOCK_KSF); }

// ---- preconditions ---------------------------------------------------------------------

uint64_t MemCheckKsfMemAndCfg(KzrCtx *ctx) {
  // The first failing test decides the code, so a context that is not running answers
  // KZR_ERR_NOT_RUNNING even when its image is missing too. No lock is taken: the answer holds
  // only as long as the caller keeps the image from being swapped.
  if (ctx->state != KZR_STATE_RUNNING) {
    KZR_LOG_ERR(ctx, "KZR not running.");
    return KZR_ERR_NOT_RUNNING;
  }
  if (ctx->ksfMem == nullptr) {
    KZR_LOG_ERR(ctx, "KeyStore memory does not exist.");
    return KZR_ERR_KSF_MEM_MISSING;
  }
  if (ctx->cfg == nullptr) {
    KZR_LOG_ERR(ctx, "Config memory does not exist");
    return KZR_ERR_CFG_MEM_MISSING;
  }
  return KZR_OK;
}

uint64_t MemCheckKsfMemAndCfgEx(KzrCtx *ctx) {
  uint64_t ret = MemCheckKsfMemAndCfg(ctx);
  if (ret != KZR_OK) return ret;
  // The image may be dereferenced here only because the check above has passed.
  uint16_t v = ctx->ksfMem->rk.version;
  // Version 2 and 3 stores pass for either role, a version 1 store only for the master (role 1).
  if (IsKsfV2OrV3(v) == 1 || (IsKsfV1(v) == 1 && ctx->sys.role == 1)) return KZR_OK;
  KZR_LOG_ERR(ctx, "role type error %hu", v);
  return KZR_ERR_ROLE_TYPE;
}

uint64_t MemCheckCfgDomain(KzrCtx *ctx, uint32_t domainId, uint32_t *shared) {
  uint8_t type = 0;
  uint64_t ret = CfgGetDomainType(ctx, domainId, &type);
  if (ret != KZR_OK) return ret;
  // Set before the role rules below, so *shared is valid even when the result is
  // KZR_ERR_ROLE_TYPE. It stays untouched when the domain lookup fails.
  if (shared != nullptr) *shared = type == 0 ? 1 : 0;
  uint16_t v = ctx->ksfMem != nullptr ? ctx->ksfMem->rk.version : 0;
  uint32_t role = ctx->sys.role;
  // With a version 1 store only the master passes, and only for a domain of type 0. A master
  // asking for a type 1 domain is refused here but accepted with a version 2 store.
  if (IsKsfV1(v) == 1) {
    if (role == 1 && type == 0) return KZR_OK;
    KZR_LOG_ERR(ctx, "Role type error, role type %u ksf version %hu", role, v);
    return KZR_ERR_ROLE_TYPE;
  }
  // The master passes for every domain type here, an agent only for type 1.
  if (role == 0 && type != 1) {
    KZR_LOG_ERR(ctx, "V2/V3 role type error, agent cannot mod share domain");
    return KZR_ERR_ROLE_TYPE;
  }
  return KZR_OK;
}

uint64_t MemCheckKsfMemAndCfgDomain(KzrCtx *ctx, uint32_t domainId, uint32_t *shared) {
  uint64_t ret = MemCheckKsfMemAndCfg(ctx);
  return ret != KZR_OK ? ret : MemCheckCfgDomain(ctx, domainId, shared);
}

uint32_t CanManageKzr(KzrCtx *ctx) {
  // Looks at the lock initialisation and not at the running state, so it can pass while
  // MemCheckKsfMemAndCfg still refuses. The result is 1 or 0, not an error code.
  if (ctx->lockInited != 1) {
    KZR_LOG_ERR(ctx, "KZR not running.");
    return 0;
  }
  if (ctx->sys.role != 1) {
    KZR_LOG_ERR(ctx, "Operation can only be done by Master.");
    return 0;
  }
  return 1;
}

uint32_t CanUseKzr(KzrCtx *ctx) {
  if (ctx->lockInited != 1) {
    KZR_LOG_ERR(ctx, "KZR not running.");
    return 0;
  }
  return 1;
}

// ---- lifecycle -------------------------------------------------------------------------

uint64_t MemLoadDataEx(KzrCtx *ctx, uint32_t role, const KzrCfgInitParam *cfg) {
  // The steps build on each other: configuration first, then the store, which becomes the live
  // image that import and conversion work on. A failure returns at once and frees nothing here;
  // what was loaded stays in the context until MemFreeGlobal.
  uint64_t ret = CfgDataInitEx(ctx, cfg);
  if (ret != KZR_OK) return ret;
  if ((ret = ReadKsfSafety(ctx, role)) != KZR_OK) {
    KZR_LOG_ERR(ctx, "[KZR] ReadKsfSafety failed %lu.", ret);
    return ret;
  }
  // Collects whether the import or the conversion changed the image, so that both changes reach
  // the files in one write at the end.
  uint32_t pending = 0;
  uint64_t imp = KzrImportExtKsf(ctx, ctx->ksfMem, &pending);
  // A failed import is only logged: the store that was read is still usable, so start-up goes on.
  // A failed conversion or write ends the load.
  if (imp != KZR_OK) {
    KZR_LOG_ERR(ctx, "[KZR] KzrImportExtKsf failed %lu.", imp);
  } else {
    KZR_LOG(ctx, VBRN_LOG_INFO, "[KZR] KzrImportExtKsf success.");
  }
  if ((ret = ConvertToV3IfHardware(ctx, &pending)) != KZR_OK) {
    KZR_LOG_ERR(ctx, "[KZR] ConvertToV3IfHardware failed %lu.", ret);
    return ret;
  }
  if (pending == 1 && (ret = WriteKsfSafety(ctx, 0, nullptr, ctx->ksfMem, "MemLoadDataEx")) != 0) {
    KZR_LOG_ERR(ctx, "WriteKsfSafety() failed.");
    return ret;
  }
  return KZR_OK;
}

void MemFreeGlobal(KzrCtx *ctx) {
  // Takes no lock itself, so the caller must make sure that no other thread still uses the image.
  ctx->ksfMem = FreeKsfSnapshot(ctx, ctx->ksfMem);
  ctx->ksfImage = nullptr;
  CfgFreeKzrCfg(ctx);
  ctx->state = 0;
}

void MemFreeGlobalAndRemoveHardRk(KzrCtx *ctx) {
  KsfHardRk clone = {};
  uint64_t ret = KZR_OK;
  // Without an image or a persistent handle there is nothing to remove, and the function comes
  // down to MemFreeGlobal.
  bool have = ctx->ksfMem != nullptr && ctx->ksfMem->img.hardRk.persistent != nullptr;
  // The handles live inside the image that MemFreeGlobal frees, so they are cloned first and the
  // removal afterwards works on the clone. If cloning fails, memory is still freed but the
  // hardware root key stays.
  if (have) ret = KzrHardRkCloneMember(ctx, &ctx->ksfMem->img.hardRk, &clone);
  if (ret != KZR_OK) {
    KZR_LOG_ERR(ctx, "Clone hardware rk failed %lu, the hardware rk cannot be removed.", ret);
  }
  MemFreeGlobal(ctx);
  if (have && ret == KZR_OK) KzrKsfHardRkRmvFree(ctx, &clone);
}

// ---- queries ---------------------------------------------------------------------------

int32_t MemGetMkCount(KzrCtx *ctx) {
  // No image counts as no keys, so loops over this count run zero times and need no null test of
  // their own.
  return ctx->ksfMem == nullptr ? 0 : VbrnArrGetCount(ctx->ksfMem->mkArr);
}

int32_t MemGetMkCountByDomain(KzrCtx *ctx, uint32_t domainId) {
  int32_t n = MemGetMkCount(ctx), count = 0;
  for (int32_t i = 0; i < n; i++) {
    const KzrMemMk *m = MkAt(ctx->ksfMem, i);
    if (m != nullptr && m->info.domainId == domainId) count++;
  }
  return count;
}

uint64_t MemGetMkInfo(KzrCtx *ctx, int32_t index, KzrMkInfo *info) {
  // Without an image the count is 0, so every index is refused here before the array is touched.
  if (info == nullptr || index < 0 || index >= MemGetMkCount(ctx)) {
    KZR_LOG_ERR(ctx, "MK array overflow, index %d.", index);
    return KZR_ERR_PARAM;
  }
  const KzrMemMk *m = MkAt(ctx->ksfMem, index);
  if (m == nullptr) {
    KZR_LOG_ERR(ctx, "MK array memory access fail.");
    return KZR_ERR_ARRAY;
  }
  *info = m->info;
  return KZR_OK;
}

uint64_t MemGetMkDetail(KzrCtx *ctx, uint32_t domainId, uint32_t keyId, KzrMkInfo *info,
                        uint8_t *key, uint32_t *keyLen, uint32_t raw) {
  if (key == nullptr || keyLen == nullptr) {
    KZR_LOG_ERR(ctx, "%s - %d, parameter invalid.", "MemGetMkDetail", __LINE__);
    return KZR_ERR_PARAM;
  }
  KzrMemMk *m = nullptr;
  uint64_t ret = PriGetMemMkByDomainIdKeyId(ctx, ctx->ksfMem, domainId, keyId, &m, nullptr);
  if (ret != KZR_OK) {
    KZR_LOG_ERR(ctx, "Can not find the matched key(domainId:%u keyId:%u)", domainId, keyId);
    return ret;
  }
  // Filled before the key is put out, so a caller whose buffer was too short still learns which
  // key it was. MemGetMkDetailByHash fills info only on success.
  if (info != nullptr) *info = m->info;
  return OutputKey(ctx, m, key, keyLen, raw, "Key buffer at least %u, but only %u");
}

uint64_t MemGetMkDetailByHash(KzrCtx *ctx, const uint8_t *hash, uint32_t hashLen, KzrMkInfo *info,
                              uint8_t *key, uint32_t *keyLen, uint32_t raw) {
  if (hash == nullptr || key == nullptr || keyLen == nullptr || hashLen > KZR_MK_HASH_LEN) {
    KZR_LOG_PARAM_INVALID(ctx);
    return KZR_ERR_PARAM;
  }
  int32_t n = MemGetMkCount(ctx);
  for (int32_t i = 0; i < n; i++) {
    const KzrMemMk *m = MkAt(ctx->ksfMem, i);
    // With a hashLen below KZR_MK_HASH_LEN only that many leading bytes are compared, and the
    // first match in array order is taken. CRYPTO_memcmp takes the same time wherever the bytes
    // differ.
    if (m == nullptr || CRYPTO_memcmp(m->hash, hash, hashLen) != 0) continue;
    uint64_t ret = OutputKey(ctx, m, key, keyLen, raw, "Key buffer at least %u, but only %u");
    if (ret == KZR_OK && info != nullptr) *info = m->info;
    return ret;
  }
  return KZR_ERR_MK_NOT_FOUND;
}

uint64_t MemGetMkByIDHash(KzrCtx *ctx, uint32_t domainId, uint32_t keyId, const uint8_t *hash,
                          uint32_t hashLen, uint8_t *key, uint32_t *keyLen) {
  // Here the full hash is required, in contrast to MemGetMkDetailByHash; bytes beyond
  // KZR_MK_HASH_LEN are ignored.
  if (hash == nullptr || hashLen < KZR_MK_HASH_LEN || key == nullptr || keyLen == nullptr) {
    KZR_LOG_PARAM_INVALID(ctx);
    return KZR_ERR_PARAM;
  }
  // The fallback by hash stays within the requested domain: a key of
  // another domain is never handed out for this one.
  KzrMkQuery q = {domainId, keyId, hash, KZR_MK_HASH_LEN};
  KzrMemMk *m = nullptr;
  uint64_t ret = GetMkByKeyIdAndHash(ctx, &q, &m);
  if (ret != KZR_OK) {
    KZR_LOG_ERR(ctx, "Key (DomainId=%u, KeyId=%u) not found", domainId, keyId);
    return ret;
  }
  // In enclave mode this is the length of the wrapped blob, so the buffer must have room for that
  // and not just for the key.
  if (m->keyLen > *keyLen) {
    KZR_LOG_ERR(ctx, "*keyBuffLen must at least given %u, but %u.", m->keyLen, *keyLen);
    return KZR_ERR_BUFF_SMALL;
  }
  return OutputStored(ctx, m, key, keyLen);
}

uint64_t MemGetMkInfoByContent(KzrCtx *ctx, const uint8_t *key, uint32_t keyLen, KzrMkInfo *info) {
  if (key == nullptr || info == nullptr || keyLen == 0 || keyLen > kContentMax) {
    KZR_LOG_PARAM_INVALID(ctx);
    return KZR_ERR_PARAM;
  }
  // Enclave keys are blobs of the trusted application: they are not
  // unwrapped into this process to be compared.
  if (Enclave(ctx)) {
    KZR_LOG_ERR(ctx, "%s - %d, kzr tee is not support.", "MemGetMkInfoByContent", __LINE__);
    return KZR_ERR_NOT_SUPPORTED_MODE;
  }
  uint8_t plain[kContentMax];
  uint64_t ret = KZR_ERR_MK_NOT_FOUND;
  int32_t n = MemGetMkCount(ctx);
  for (int32_t i = 0; i < n; i++) {
    const KzrMemMk *m = MkAt(ctx->ksfMem, i);
    // Comparing the lengths first avoids unmasking keys that cannot match, and it limits the
    // length to what plain can hold.
    if (m == nullptr || m->keyLen != keyLen) continue;
    uint32_t len = sizeof(plain);
    uint64_t r = UnprotectData(ctx, m->key, m->keyLen, plain, &len);
    // A key that cannot be unmasked might be the one sought, so the search ends with its error
    // instead of reporting that nothing was found.
    if (r != KZR_OK) {
      ret = r;
      break;
    }
    if (len == keyLen && CRYPTO_memcmp(plain, key, keyLen) == 0) {
      *info = m->info;
      ret = KZR_OK;
      break;
    }
  }
  // Every way out of the loop is a break, so the last unmasked key is wiped on each path. A return
  // inside the loop would leave it on the stack; OPENSSL_cleanse is not optimised away as a plain
  // memset could be.
  OPENSSL_cleanse(plain, sizeof(plain));
  return ret;
}

uint64_t MemGetActiveMk(KzrCtx *ctx, uint32_t domainId, const KzrTypePref *pref, KzrMkInfo *info,
                        uint8_t *key, uint32_t *keyLen, uint32_t raw) {
  if (pref == nullptr || pref->count == 0 || pref->count > KZR_TYPE_PREF_MAX || key == nullptr ||
      keyLen == nullptr) {
    KZR_LOG_PARAM_INVALID(ctx);
    return KZR_ERR_PARAM;
  }
  int32_t n = MemGetMkCount(ctx);
  if (n == 0) return KZR_ERR_NO_ACTIVE_MK;
  KzrTypeList list = {static_cast<int32_t>(pref->count), pref->types};
  // *keyLen is overwritten at each match, so the real buffer size is kept here. With a 64-byte
  // buffer and a first match of 16 bytes, a later 32-byte key would otherwise be refused.
  const uint32_t cap = *keyLen;
  uint32_t widest = 0;  // bytes of the buffer written so far
  uint64_t ret = KZR_ERR_NO_ACTIVE_MK;
  for (int32_t i = 0; i < n; i++) {
    const KzrMemMk *m = MkAt(ctx->ksfMem, i);
    // Status 1 marks an active key, and a negative result means that its type is not in the list.
    if (m == nullptr || m->info.domainId != domainId || m->info.status != 1 ||
        TypeInSpecifiedTypes(m->info.keyType, &list) < 0) {
      continue;
    }
    uint32_t len = cap;
    ret = OutputKey(ctx, m, key, &len, raw, "*keyBuffLen must at least given %u, but %u");
    // A failure at a later match gives up the earlier one as well; the wipe after the loop then
    // clears its bytes.
    if (ret != KZR_OK) break;
    // A later, shorter match leaves no byte of an earlier key behind.
    if (widest > len) OPENSSL_cleanse(key + len, widest - len);
    if (len > widest) widest = len;
    *keyLen = len;
    if (info != nullptr) *info = m->info;
    MemCheckIfMkExpired(ctx, m, nullptr);
    // Only the first listed type ends the search; otherwise the last match in array order stays.
    // With types {2, 0} and active keys of type 0, then 2, the type 0 key is written first, then
    // replaced by the type 2 key, and the loop ends.
    if (m->info.keyType == pref->types[0]) break;
  }
  // No key may remain in the buffer when the call fails. *keyLen and info can still describe the
  // earlier match, so they mean nothing on an error.
  if (ret != KZR_OK && widest != 0) OPENSSL_cleanse(key, widest);
  return ret;
}

uint64_t MemGetActiveMkWithHash(KzrCtx *ctx, uint32_t domainId, uint8_t *key, uint32_t *keyLen,
                                uint32_t *keyId, uint8_t *hash, uint32_t hashCap) {
  if (key == nullptr || keyLen == nullptr || keyId == nullptr || hash == nullptr) {
    KZR_LOG_PARAM_INVALID(ctx);
    return KZR_ERR_PARAM;
  }
  // The binary search finds a key only while mkArr is sorted by the comparison it uses. The probe
  // carries domain, key type 3 and status 1; its other fields stay zero.
  KzrMemMk probe = {};
  probe.info.domainId = domainId;
  probe.info.keyType = 3;
  probe.info.status = 1;
  const KzrMemMk *m = ctx->ksfMem == nullptr ? nullptr
                      : static_cast<const KzrMemMk *>(VbrnArrBinarySearch(ctx->ksfMem->mkArr, &probe));
  if (m == nullptr) {
    KZR_LOG_ERR(ctx, "Cannot find active MK (DomainId=%u)", domainId);
    return KZR_ERR_MK_NOT_FOUND;
  }
  // Both buffer sizes are tested before any output is written, so a refusal leaves key, keyId and
  // hash as they were.
  if (m->keyLen > *keyLen) {
    KZR_LOG_ERR(ctx, "The buffer-len of keyBuff is too small (%u < %u).", *keyLen, m->keyLen);
    return KZR_ERR_BUFF_SMALL;
  }
  if (hashCap < KZR_MK_HASH_LEN) {
    KZR_LOG_ERR(ctx, "copy memory fail.");
    return KZR_ERR_MEMCPY;
  }
  *keyId = m->info.keyId;
  MemCheckIfMkExpired(ctx, m, nullptr);
  uint64_t ret = OutputStored(ctx, m, key, keyLen);
  // The hash is copied only once the key is out, whereas *keyId is already set when the output
  // fails.
  if (ret == KZR_OK) memcpy(hash, m->hash, KZR_MK_HASH_LEN);
  return ret;
}

uint64_t MemGetMkHash(KzrCtx *ctx, uint32_t domainId, uint32_t keyId, uint8_t *hash,
                      uint32_t *hashLen) {
  if (hash == nullptr || hashLen == nullptr) {
    KZR_LOG_PARAM_INVALID(ctx);
    return KZR_ERR_PARAM;
  }
  KzrMemMk *m = nullptr;
  uint64_t ret = PriGetMemMkByDomainIdKeyId(ctx, ctx->ksfMem, domainId, keyId, &m, nullptr);
  if (ret != KZR_OK) {
    KZR_LOG_ERR(ctx, "Key(DomainId=%u, KeyId=%u) not found", domainId, keyId);
    return ret;
  }
  // Tested after the lookup, so an unknown key is reported as such even with a short buffer.
  // *hashLen is the capacity going in and the length written coming out.
  if (*hashLen < KZR_MK_HASH_LEN) {
    KZR_LOG_ERR(ctx, "*hashLen must at least given %u, but %u", KZR_MK_HASH_LEN, *hashLen);
    return KZR_ERR_BUFF_SMALL;
  }
  memcpy(hash, m->hash, KZR_MK_HASH_LEN);
  *hashLen = KZR_MK_HASH_LEN;
  return KZR_OK;
}

uint64_t MemGetMkStatus(KzrCtx *ctx, uint32_t domainId, uint32_t keyId, uint8_t *status) {
  if (status == nullptr) {
    KZR_LOG_PARAM_INVALID(ctx);
    return KZR_ERR_PARAM;
  }
  KzrMemMk *m = nullptr;
  uint64_t ret = PriGetMemMkByDomainIdKeyId(ctx, ctx->ksfMem, domainId, keyId, &m, nullptr);
  if (ret != KZR_OK) {
    KZR_LOG_ERR(ctx, "Cannot find Key(DomainId=%u, KeyId=%u)", domainId, keyId);
    return ret;
  }
  *status = m->info.status;
  return KZR_OK;
}

uint64_t MemGetEndMkId(KzrCtx *ctx, uint32_t domainId, uint32_t *minId, uint32_t *maxId) {
  if (minId == nullptr || maxId == nullptr) {
    KZR_LOG_PARAM_INVALID(ctx);
    return KZR_ERR_PARAM;
  }
  return PriGetEndMkId(ctx, ctx->ksfMem, domainId, minId, maxId);
}

uint64_t GetEndMkId(KzrCtx *ctx, uint32_t takeLock, uint32_t domainId, uint32_t *id,
                    uint32_t kind) {
  if (id == nullptr) {
    KZR_LOG_PARAM_INVALID(ctx);
    return KZR_ERR_PARAM;
  }
  // takeLock 0 is for a caller that already holds lock 0. All results go through locals, so there
  // is one path to the unlock.
  KzrThreadLock(ctx, takeLock, KZR_LOCK_MASK_0);
  uint32_t lo = 0, hi = 0;
  uint64_t ret = MemCheckKsfMemAndCfg(ctx);
  if (ret == KZR_OK) ret = MemGetEndMkId(ctx, domainId, &lo, &hi);
  KzrThreadUnlock(ctx, takeLock, KZR_LOCK_MASK_0);
  // *id is written only on success and only for kind 1 or 2; any other kind returns the lookup
  // result and leaves *id alone.
  if (ret == KZR_OK && kind == 1) *id = lo;
  if (ret == KZR_OK && kind == 2) *id = hi;
  return ret;
}

void MemCheckIfMkExpired(KzrCtx *ctx, const KzrMemMk *mk, KzrMkExpireRecord *record) {
  if (mk == nullptr) return;
  VbrnDateTime now = {};
  // A clock or date failure is logged and the check skipped. The function returns nothing, so it
  // cannot turn a successful key query into a failure.
  if (VbrnGetUtcDateTime(ctx, &now) != 1) {
    KZR_LOG_ERR(ctx, "Get UTC fail.");
    return;
  }
  int32_t days = 0;
  if (VbrnDateTimeDiffDay(&mk->info.expireTime, &now, &days) != 1) {
    KZR_LOG_ERR(ctx, "Date Dif fail.");
    return;
  }
  // The cast keeps the comparison signed: a key with 5 days left gives -5, which as an unsigned
  // number would be 4294967291 and count as expired. With 7 grace days, 10 days past expiry is
  // reported and 3 is not.
  bool past = days >= static_cast<int32_t>(CfgGetGraceDaysAfterKeyExpired(ctx));
  // The record is filled whether or not the grace period is over; only the notification depends on
  // it.
  if (record != nullptr) {
    record->info = mk->info;
    record->days = days;
    if (past) VbrnNotify(ctx, KZR_NOTIFY_MK_GRACE_PASSED, record, sizeof(*record));
  } else if (past) {
    KZR_LOG(ctx, VBRN_LOG_WARN, "MK (domain=%u keyId=%u) expired, pls update MK",
            mk->info.domainId, mk->info.keyId);
  }
}

uint64_t MemGetMkDetailReport(KzrCtx *ctx, uint32_t domainId, uint32_t keyId, KzrMkInfo *info,
                              uint8_t *key, uint32_t *keyLen, uint32_t raw) {
  uint64_t ret = MemCheckKsfMemAndCfg(ctx);
  if (ret == KZR_OK) {
    ret = MemGetMkDetail(ctx, domainId, keyId, info, key, keyLen, raw);
    if (ret != KZR_OK) KZR_LOG_ERR(ctx, "MemGetMkDetail failed %lu.", ret);
  }
  KzrMemMk *m = nullptr;
  // MemGetMkDetail hands out copies and not the stored key, so the key is looked up again for its
  // expiry. This happens only after a successful output, and a failure here does not change the
  // result.
  if (ret == KZR_OK &&
      PriGetMemMkByDomainIdKeyId(ctx, ctx->ksfMem, domainId, keyId, &m, nullptr) == KZR_OK) {
    KzrMkExpireRecord rec = {};
    MemCheckIfMkExpired(ctx, m, &rec);
  }
  return ret;
}

uint64_t GetMkDetail(KzrCtx *ctx, uint32_t domainId, uint32_t keyId, KzrMkInfo *info,
                     uint8_t *key, uint32_t *keyLen, uint32_t raw) {
  if (key == nullptr || keyLen == nullptr) {
    KZR_LOG_ERR(ctx, "%s - %d, parameter invalid.", "GetMkDetail", __LINE__);
    return KZR_ERR_PARAM;
  }
  // Held from the running check until the key is copied, so the image cannot be swapped or freed
  // in between. Lock 3 is taken exclusively here, so holders of KsmReadLock wait as well.
  KzrThreadLock(ctx, 1, KZR_LOCK_MASK_3);
  uint64_t ret = MemGetMkDetailReport(ctx, domainId, keyId, info, key, keyLen, raw);
  KzrThreadUnlock(ctx, 1, KZR_LOCK_MASK_3);
  return ret;
}

uint64_t MemGetRkAttr(KzrCtx *ctx, uint8_t out[24]) {
  if (out == nullptr || ctx->ksfMem == nullptr) {
    KZR_LOG_PARAM_INVALID(ctx);
    return KZR_ERR_PARAM;
  }
  // Copies the first 24 bytes of rk as they lie in memory, so changing its leading fields changes
  // what callers receive.
  memcpy(out, &ctx->ksfMem->rk, 24);
  return KZR_OK;
}

uint64_t MemGetKsfUpdateNumFromMem(KzrCtx *ctx, uint32_t *out) {
  // Takes no lock and reports a missing image as KZR_ERR_PARAM, without a log entry.
  if (out == nullptr || ctx->ksfMem == nullptr) return KZR_ERR_PARAM;
  *out = ctx->ksfMem->updateNum;
  return KZR_OK;
}

uint64_t MemGetSharedMkUpdateNumFromMem(KzrCtx *ctx, uint32_t *out) {
  if (out == nullptr || ctx->ksfMem == nullptr) return KZR_ERR_PARAM;
  *out = ctx->ksfMem->shareUpdateNum;
  return KZR_OK;
}

uint64_t MemGetCfgKsfCnf(KzrCtx *ctx, uint32_t out[6]) {
  if (out == nullptr) return KZR_ERR_PARAM;
  // Callers read the values by position, so the order is fixed: hash, HMAC, symmetric algorithm,
  // work-key iterations, key derivation, salt length.
  const uint32_t v[6] = {CfgGetHashAlg(ctx),     CfgGetHmacAlg(ctx), CfgGetSymAlg(ctx),
                         CfgGetWorkkeyIter(ctx), CfgGetKdfAlg(ctx),  CfgGetSaltLen(ctx)};
  memcpy(out, v, sizeof(v));
  return KZR_OK;
}

uint64_t ExportWorkKey(KzrCtx *ctx, const uint8_t *mk, uint32_t mkLen, const KzrCaEnvExpRec *wk,
                       uint8_t *out, uint32_t *outLen) {
  if (mk == nullptr || out == nullptr || outLen == nullptr) {
    KZR_LOG_PARAM_INVALID(ctx);
    return KZR_ERR_PARAM;
  }
  if (Enclave(ctx)) {
    // res.len carries the capacity in and the derived length out. The const_cast is there only
    // because VbrnBuff holds a non-const pointer.
    VbrnBuff in = {const_cast<uint8_t *>(mk), mkLen}, res = {out, *outLen};
    uint64_t ret = CacEnvExpWk(ctx, wk, &in, &res);
    if (ret != KZR_OK) {
      KZR_LOG_ERR(ctx, "CacEnvExpWk failed %lu", ret);
      return ret;
    }
    *outLen = res.len;
    return KZR_OK;
  }
  // Outside enclave mode wk is not used and the key itself is copied. *outLen has to start as the
  // buffer size: 32 key bytes with *outLen 16 give KZR_ERR_MEMCPY and nothing is written.
  if (mkLen > *outLen) {
    KZR_LOG_ERR(ctx, "ExportWorkKey copy failed, srcLen %u destLen %u", mkLen, *outLen);
    return KZR_ERR_MEMCPY;
  }
  memcpy(out, mk, mkLen);
  *outLen = mkLen;
  return KZR_OK;
}

uint32_t GetNotifyStatus(uint8_t status) {
  // Maps a key status to the change reported for it: 1 to created, 2 to batch, and every other
  // value, 0 included, to deactivated.
  if (status == 1) return KZR_CHANGE_CREATED;
  if (status == 2) return KZR_CHANGE_BATCH;
  return KZR_CHANGE_DEACTIVATED;
}

}  // extern "C"
