// The key-management context, callback registration, the callback wrappers,
// the lock table and the memory helpers.
#include <openssl/crypto.h>
#include <stdlib.h>
#include <string.h>

#include "helvast.h"
#include "kzr_ctx.h"
#include "kzr_default.h"

namespace {

// Shared by the constant initialiser below and by KzrCtxSetKsfDefaults at run time, so both give
// the same limits. It has to stay constexpr, or g_kzrCtx could no longer be constant-initialised.
// It writes these four fields and leaves callbacks, locks and time limits as they are, so a
// running context can be reset through it without losing its registration.
constexpr void SetKsfDefaults(KzrCtx &c) {
  c.defaultRkCfg.validity = 3650;
  c.defaultRkCfg.rmkIter = 10000;
  c.mkMaxCount = 4096;
  c.writeCacheSize = 4096;
}

// Evaluated at compile time for g_kzrCtx. The context starts value-initialised, and only the
// memory group gets functions here; the other callbacks wait for registration, and the wrappers
// further down test for null before calling them.
constexpr KzrCtx MakeDefaultCtx() {
  KzrCtx c{};
  SetKsfDefaults(c);
  // With these built-in functions in place, VbrnMalloc and VbrnFree work before the host registers
  // anything. VbrnSetMemCallbacks depends on them too when it accepts an all-empty table.
  c.cb.mem.alloc = KzrDefaultMalloc;
  c.cb.mem.release = KzrDefaultFree;
  c.cb.mem.memCmp = KzrDefaultMemCmp;
  for (uint32_t i = 0; i < KZR_OP_CLASS_NUM; i++) {
    c.opTimeLimit[i] = KZR_OP_LIMIT_DEFAULT;
  }
  return c;
}

// Constant-initialised, so it is ready before any other static constructor.
constinit KzrCtx g_kzrCtx = MakeDefaultCtx();

// Reads a callback table as a plain array of pointer-sized slots and counts the null ones. This
// holds only while T consists of function pointers: an integer member or padding would be counted
// as a slot or shift the ones after it. It also takes a null function pointer to be all zero
// bytes.
template <typename T>
uint32_t EmptySlots(const T *table) {
  return GetZeroItemCount(table, sizeof(T), sizeof(void *));
}

// The count that EmptySlots returns for a table with nothing set, used to tell "all empty" from
// "partly filled". With 8-byte pointers, a table of three functions gives 24 / 8 = 3.
template <typename T>
constexpr uint32_t SlotCount() {
  return sizeof(T) / sizeof(void *);
}

}  // namespace

extern "C" {

// Returns the address of the static context, so the result is never null and must not be freed.
// The VbrnRegFunc functions fetch it here, while the VbrnSet functions work on whatever context
// they are given.
KzrCtx *GetKzrCtx(void) { return &g_kzrCtx; }

void KzrCtxSetKsfDefaults(KzrCtx *ctx) {
  if (ctx != nullptr) SetKsfDefaults(*ctx);
}

// Counts the items whose bytes are all zero. A null table or a zero item size also gives 0, which
// a caller would read as "no slot is empty", so the setters test their pointer for null before
// trusting the count.
uint32_t GetZeroItemCount(const void *table, uint32_t byteSize, uint32_t itemSize) {
  if (table == nullptr || itemSize == 0) {
    return 0;
  }
  const uint8_t *p = static_cast<const uint8_t *>(table);
  uint32_t zeros = 0;
  // Only whole items are examined. With byteSize 20 and itemSize 8, the offsets are 0 and 8; at 16
  // the item would end at 24, so the last 4 bytes are ignored and nothing past the table is read.
  for (uint32_t off = 0; off + itemSize <= byteSize; off += itemSize) {
    uint32_t i = 0;
    while (i < itemSize && p[off + i] == 0) {
      i++;
    }
    // The inner loop stops at the first non-zero byte, so reaching itemSize means the whole item
    // was zero.
    if (i == itemSize) {
      zeros++;
    }
  }
  return zeros;
}

// Accepts a table that is completely filled or completely empty. A partly filled one is refused
// because allocation and release must belong to the same allocator. Blocks still held when the
// functions change would be released through the new ones, so a host allocator belongs in place
// before anything is allocated.
uint64_t VbrnSetMemCallbacks(KzrCtx *ctx, const VbrnMemCallbacks *cb) {
  if (ctx == nullptr || cb == nullptr) {
    return KZR_ERR_PARAM;
  }
  uint32_t empty = EmptySlots(cb);
  // This test has to come before the one for a non-zero count, since a fully empty table would
  // otherwise be refused as a partial one.
  if (empty == SlotCount<VbrnMemCallbacks>()) {
    return KZR_OK;  // the current functions (at first the built-in ones) stay
  }
  if (empty != 0) {
    return KZR_ERR_PARAM;
  }
  // The structure is copied, so the caller's table need not outlive the call; the functions it
  // points to must.
  ctx->cb.mem = *cb;
  return KZR_OK;
}

// Every slot is required, and an all-empty table is refused, unlike the memory group: there are no
// built-in file functions to fall back on.
uint64_t VbrnSetFileCallbacks(KzrCtx *ctx, const VbrnFileCallbacks *cb) {
  if (ctx == nullptr || cb == nullptr || EmptySlots(cb) != 0) {
    return KZR_ERR_PARAM;
  }
  ctx->cb.file = *cb;
  return KZR_OK;
}

// All slots are required. Locks already in the lock table would later be used and destroyed
// through the new functions, so install these before VbrnInitializeLock.
uint64_t VbrnSetThreadLockCallbacks(KzrCtx *ctx, const VbrnThreadLockCallbacks *cb) {
  if (ctx == nullptr || cb == nullptr || EmptySlots(cb) != 0) {
    return KZR_ERR_PARAM;
  }
  ctx->cb.threadLock = *cb;
  return KZR_OK;
}

uint64_t VbrnSetProcLockCallbacks(KzrCtx *ctx, const VbrnProcLockCallbacks *cb) {
  if (ctx == nullptr || cb == nullptr || EmptySlots(cb) != 0) {
    return KZR_ERR_PARAM;
  }
  ctx->cb.procLock = *cb;
  return KZR_OK;
}

uint64_t VbrnSetBasicRelyCallbacks(KzrCtx *ctx, const VbrnBasicRelyCallbacks *cb) {
  if (ctx == nullptr || cb == nullptr || EmptySlots(cb) != 0) {
    return KZR_ERR_PARAM;
  }
  ctx->cb.basic = *cb;
  return KZR_OK;
}

// EmptySlots is not used here because a partly filled table is valid. A table with getRandomNum
// alone passes, and so does one with just getEntropy and cleanupEntropy; getEntropy without its
// cleanup does not, unless getRandomNum is set.
uint64_t VbrnSetRngCallbacks(KzrCtx *ctx, const VbrnRngCallbacks *cb) {
  if (ctx == nullptr || cb == nullptr) {
    return KZR_ERR_PARAM;
  }
  // Either the host's generator, or both entropy operations for our own.
  bool ok = cb->getRandomNum != nullptr ||
            (cb->getEntropy != nullptr && cb->cleanupEntropy != nullptr);
  if (!ok) {
    return KZR_ERR_PARAM;
  }
  ctx->cb.rng = *cb;
  return KZR_OK;
}

uint64_t VbrnSetTimeCallbacks(KzrCtx *ctx, const VbrnTimeCallbacks *cb) {
  if (ctx == nullptr || cb == nullptr || cb->gmTime == nullptr) {
    return KZR_ERR_PARAM;
  }
  ctx->cb.time = *cb;
  return KZR_OK;
}

uint64_t VbrnSetHardwareCallbacks(KzrCtx *ctx, const VbrnHardwareCallbacks *cb) {
  if (ctx == nullptr || cb == nullptr) {
    return KZR_ERR_PARAM;
  }
  // Hardware support is optional but indivisible: a count strictly between 0 and the slot count is
  // refused, so that a key cannot be created by a set of functions that is unable to load or
  // unload it.
  uint32_t empty = EmptySlots(cb);
  if (empty != 0 && empty != SlotCount<VbrnHardwareCallbacks>()) {
    return KZR_ERR_PARAM;
  }
  ctx->cb.hw = *cb;  // an all-empty table clears them
  return KZR_OK;
}

uint64_t VbrnSetAdvanceCallbacks(KzrCtx *ctx, const VbrnAdvanceCallbacks *cb) {
  if (ctx == nullptr || cb == nullptr) {
    return KZR_ERR_PARAM;
  }
  // Slots 0..3 go together; the time tick is copied in either accepted case.
  uint32_t empty = GetZeroItemCount(cb, 4 * sizeof(void *), sizeof(void *));
  // The scan covers just the first four slots, so those four functions must remain the first
  // members of the structure. A count of 0 replaces them together, and a count of 4 keeps the
  // functions installed earlier, unlike the hardware group, which an empty table clears. A count
  // of 1 to 3 returns before anything, the time tick included, has changed.
  if (empty == 0) {
    ctx->adv.genCipher = cb->genCipher;
    ctx->adv.parseCipher = cb->parseCipher;
    ctx->adv.cipherConf = cb->cipherConf;
    ctx->adv.srkCipherLen = cb->srkCipherLen;
  } else if (empty != 4) {
    return KZR_ERR_PARAM;
  }
  // May store null, which removes an earlier time tick; VbrnGetTimeTick then returns 0.
  ctx->adv.timeTick = cb->timeTick;
  return KZR_OK;
}

uint64_t VbrnRegFuncEx(const VbrnCallbackTable *table) {
  if (table == nullptr) {
    return KZR_ERR_PARAM;
  }
  KzrCtx *ctx = GetKzrCtx();
  // Cleared before the first group is touched, so a failed call leaves the component unregistered
  // even if an earlier registration had succeeded.
  ctx->cbRegistered = 0;
  // Installed in this order; a failure stops, the earlier groups stay.
  uint64_t ret = VbrnSetMemCallbacks(ctx, &table->mem);
  // Each step runs only while ret is still KZR_OK, so the code returned is that of the first group
  // refused.
  if (ret == KZR_OK) ret = VbrnSetFileCallbacks(ctx, &table->file);
  if (ret == KZR_OK) ret = VbrnSetBasicRelyCallbacks(ctx, &table->basic);
  if (ret == KZR_OK) ret = VbrnSetThreadLockCallbacks(ctx, &table->threadLock);
  if (ret == KZR_OK) ret = VbrnSetProcLockCallbacks(ctx, &table->procLock);
  if (ret == KZR_OK) ret = VbrnSetRngCallbacks(ctx, &table->rng);
  if (ret == KZR_OK) ret = VbrnSetTimeCallbacks(ctx, &table->time);
  if (ret == KZR_OK) ret = VbrnSetHardwareCallbacks(ctx, &table->hw);
  // There is no rollback. If the time group is refused, memory up to the random generator already
  // come from the new table, while time and hardware keep their former values. The flag cleared
  // above marks that mixture as not registered, and a later complete call overwrites it.
  if (ret != KZR_OK) {
    return ret;
  }
  ctx->cbRegistered = 1;
  KZR_LOG(ctx, VBRN_LOG_INFO, "VbrnRegFuncEx success");
  return KZR_OK;
}

// Independent of VbrnRegFuncEx: it neither reads nor changes cbRegistered, so success here does
// not make the component count as registered.
uint64_t VbrnRegFuncAdvance(const VbrnAdvanceCallbacks *table) {
  if (table == nullptr) {
    return KZR_ERR_PARAM;
  }
  KzrCtx *ctx = GetKzrCtx();
  uint64_t ret = VbrnSetAdvanceCallbacks(ctx, table);
  if (ret != KZR_OK) {
    return ret;
  }
  KZR_LOG(ctx, VBRN_LOG_INFO, "VbrnRegFuncAdvance success");
  return KZR_OK;
}

// A null function is accepted and removes the current one, after which VbrnCleanTemp returns 1.
uint64_t VbrnRegFuncCleanTemp(VbrnCleanTempFunc fn) {
  GetKzrCtx()->cleanTemp = fn;
  return KZR_OK;
}

// ---- wrappers ----------------------------------------------------------------

void *VbrnMalloc(KzrCtx *ctx, size_t size) {
  // The memory comes back as the host's allocator left it. Code that needs zeroed memory goes
  // through VbrnMemAlloc.
  return ctx->cb.mem.alloc != nullptr ? ctx->cb.mem.alloc(size) : nullptr;
}

void VbrnFree(KzrCtx *ctx, void *ptr) {
  if (ptr != nullptr && ctx->cb.mem.release != nullptr) {
    ctx->cb.mem.release(ptr);
  }
}

// A missing comparison function gives -1, not 0, so it reads as "different" and cannot make two
// buffers look equal.
int VbrnMemCmp(KzrCtx *ctx, const void *a, const void *b, size_t len) {
  return ctx->cb.mem.memCmp != nullptr ? ctx->cb.mem.memCmp(a, b, len) : -1;
}

void *VbrnFopen(KzrCtx *ctx, const char *path, uint32_t mode) {
  return ctx->cb.file.open != nullptr ? ctx->cb.file.open(path, mode) : nullptr;
}

int VbrnFclose(KzrCtx *ctx, void *fp) {
  return ctx->cb.file.close != nullptr ? ctx->cb.file.close(fp) : -1;
}

// Without a callback, read and write return 0, while close, seek and tell return -1, so the
// missing case cannot be tested in the same way for all file wrappers.
int VbrnFread(KzrCtx *ctx, void *buf, uint32_t size, void *fp) {
  return ctx->cb.file.read != nullptr ? ctx->cb.file.read(buf, size, fp) : 0;
}

int VbrnFwrite(KzrCtx *ctx, const void *buf, uint32_t size, void *fp) {
  return ctx->cb.file.write != nullptr ? ctx->cb.file.write(buf, size, fp) : 0;
}

int VbrnFflush(KzrCtx *ctx, void *fp) {
  // Nothing is open, so there is nothing to flush: 0 is returned without asking the host, even
  // when no flush callback is installed.
  if (fp == nullptr) {
    return 0;
  }
  return ctx->cb.file.flush != nullptr ? ctx->cb.file.flush(fp) : -1;
}

int VbrnFremove(KzrCtx *ctx, const char *path) {
  return ctx->cb.file.remove != nullptr ? ctx->cb.file.remove(path) : -1;
}

int64_t VbrnFtell(KzrCtx *ctx, void *fp) {
  return ctx->cb.file.tell != nullptr ? ctx->cb.file.tell(fp) : -1;
}

int VbrnFseek(KzrCtx *ctx, void *fp, int64_t offset, uint32_t origin) {
  return ctx->cb.file.seek != nullptr ? ctx->cb.file.seek(fp, offset, origin) : -1;
}

// Returns -1 without touching *isEof when the callback or the output pointer is missing, so the
// caller must look at the return value before using the flag.
int VbrnFeof(KzrCtx *ctx, void *fp, int *isEof) {
  if (ctx->cb.file.eof == nullptr || isEof == nullptr) {
    return -1;
  }
  return ctx->cb.file.eof(fp, isEof);
}

int VbrnFerrno(KzrCtx *ctx, void *fp) {
  return ctx->cb.file.error != nullptr ? ctx->cb.file.error(fp) : -1;
}

// Keeps two answers apart: the return value says whether the question could be asked (1 means no
// callback), and *exists holds the answer. On a return of 1, *exists is unchanged.
int VbrnFileCheck(KzrCtx *ctx, const char *path, uint32_t *exists) {
  if (ctx->cb.file.exists == nullptr) {
    return 1;
  }
  // Reduces any non-zero host answer to 1, so a host returning 4 still yields *exists == 1. The
  // output pointer may be null.
  uint32_t e = ctx->cb.file.exists(path) != 0 ? 1 : 0;
  if (exists != nullptr) {
    *exists = e;
  }
  return 0;
}

int VbrnCleanTemp(KzrCtx *ctx, const char *path) {
  return ctx->cleanTemp != nullptr ? ctx->cleanTemp(path) : 1;
}

// The host's create function reports success as non-zero, while the callers here expect 0 for
// success, so the result is inverted: a host return of 1 becomes 0, and 0 becomes 1.
static int CreateLock(const VbrnLockCallbacks *cb, void **slot) {
  if (cb->create == nullptr || slot == nullptr) {
    return 1;
  }
  return cb->create(slot) != 0 ? 0 : 1;
}

// Can be called repeatedly on the same slot. The slot is set to null after the first call, even
// when no destroy callback is installed, so the host is not handed the same lock twice.
static void DestroyLock(const VbrnLockCallbacks *cb, void **slot) {
  if (slot == nullptr || *slot == nullptr) {
    return;
  }
  if (cb->destroy != nullptr) {
    cb->destroy(*slot);
  }
  *slot = nullptr;
}

// Thread and process locks share the two helpers above and differ only in the callback table used,
// so the inverted create result and the nulling of the slot apply to both.
int VbrnCreateThreadLock(KzrCtx *ctx, void **slot) { return CreateLock(&ctx->cb.threadLock, slot); }
int VbrnCreateProcLock(KzrCtx *ctx, void **slot) { return CreateLock(&ctx->cb.procLock, slot); }
void VbrnDestroyThreadLock(KzrCtx *ctx, void **slot) { DestroyLock(&ctx->cb.threadLock, slot); }
void VbrnDestroyProcLock(KzrCtx *ctx, void **slot) { DestroyLock(&ctx->cb.procLock, slot); }

// Passes the host's result through without the inversion that CreateLock applies, and returns 0
// when no callback is installed. The lock pointer is not tested here; the ById functions do that
// before calling.
int VbrnThreadLock(KzrCtx *ctx, void *lock) {
  return ctx->cb.threadLock.lock != nullptr ? ctx->cb.threadLock.lock(lock) : 0;
}
int VbrnThreadUnlock(KzrCtx *ctx, void *lock) {
  return ctx->cb.threadLock.unlock != nullptr ? ctx->cb.threadLock.unlock(lock) : 0;
}
int VbrnProcLock(KzrCtx *ctx, void *lock) {
  return ctx->cb.procLock.lock != nullptr ? ctx->cb.procLock.lock(lock) : 0;
}
int VbrnProcUnlock(KzrCtx *ctx, void *lock) {
  return ctx->cb.procLock.unlock != nullptr ? ctx->cb.procLock.unlock(lock) : 0;
}

// Unlike the other callback wrappers, this one tolerates a null context, so logging on such a path
// does nothing instead of dereferencing it.
void VbrnWriteLog(KzrCtx *ctx, int level, const char *tag, const char *file, int line,
                  const char *text) {
  if (ctx != nullptr && ctx->cb.basic.writeLog != nullptr) {
    ctx->cb.basic.writeLog(level, tag, file, line, text);
  }
}

void VbrnNotify(KzrCtx *ctx, uint32_t code, const void *data, uint32_t len) {
  if (ctx->cb.basic.notify != nullptr) {
    ctx->cb.basic.notify(code, data, len);
  }
}

void VbrnDoEvents(KzrCtx *ctx) {
  if (ctx->cb.basic.doEvents != nullptr) {
    ctx->cb.basic.doEvents();
  }
}

// Returns 0 when the host supplied no generator, otherwise the host's own result.
// VbrnIsRngSupplied tells beforehand which case applies.
int VbrnGetRandomNumber(KzrCtx *ctx, uint8_t *buf, uint32_t len) {
  return ctx->cb.rng.getRandomNum != nullptr ? ctx->cb.rng.getRandomNum(buf, len) : 0;
}

// The host sets *buf, and the buffer goes back through VbrnCleanupEntropy. That pairing is why
// VbrnSetRngCallbacks asks for both functions when there is no getRandomNum.
int VbrnGetEntropy(KzrCtx *ctx, uint8_t **buf, uint32_t len) {
  return ctx->cb.rng.getEntropy != nullptr ? ctx->cb.rng.getEntropy(buf, len) : 0;
}

void VbrnCleanupEntropy(KzrCtx *ctx, uint8_t *buf, uint32_t len) {
  if (ctx->cb.rng.cleanupEntropy != nullptr) {
    ctx->cb.rng.cleanupEntropy(buf, len);
  }
}

// Looks at getRandomNum alone: a host that registered just the entropy pair gets 0 here, although
// its random group was accepted.
int VbrnIsRngSupplied(KzrCtx *ctx) { return ctx->cb.rng.getRandomNum != nullptr ? 1 : 0; }

int VbrnGmTime(KzrCtx *ctx, const time_t *t, struct tm *out) {
  return ctx->cb.time.gmTime != nullptr ? ctx->cb.time.gmTime(t, out) : 0;
}

// The hardware wrappers return 1 when their callback is missing, so absent hardware support looks
// like a failure to callers such as HwCrypt, which go on only after 0.
int VbrnHwGetEncExtraData(KzrCtx *ctx, uint8_t **buf, uint32_t *len) {
  return ctx->cb.hw.getEncExtraData != nullptr ? ctx->cb.hw.getEncExtraData(buf, len) : 1;
}
int VbrnHwGetDecExtraData(KzrCtx *ctx, uint8_t **buf, uint32_t *len) {
  return ctx->cb.hw.getDecExtraData != nullptr ? ctx->cb.hw.getDecExtraData(buf, len) : 1;
}
// The host function returns the length itself and has no way to signal an error. The wrapper moves
// the length to *len so that the return value can carry a status like its neighbours.
int VbrnHwGetPersistentDataLen(KzrCtx *ctx, uint32_t *len) {
  if (ctx->cb.hw.getPersistentDataLen == nullptr || len == nullptr) {
    return 1;
  }
  *len = ctx->cb.hw.getPersistentDataLen();
  return 0;
}
int VbrnHwInitKeyMgr(KzrCtx *ctx, const void *param, uint32_t paramLen) {
  return ctx->cb.hw.initKeyMgr != nullptr ? ctx->cb.hw.initKeyMgr(param, paramLen) : 1;
}
int VbrnHwNewRootKey(KzrCtx *ctx, uint8_t *persistent, uint32_t *len, void **key) {
  return ctx->cb.hw.newRootKey != nullptr ? ctx->cb.hw.newRootKey(persistent, len, key) : 1;
}
int VbrnHwLoadRootkey(KzrCtx *ctx, const uint8_t *persistent, uint32_t len, void **key) {
  return ctx->cb.hw.loadRootKey != nullptr ? ctx->cb.hw.loadRootKey(persistent, len, key) : 1;
}
int VbrnHwGetCipherLen(KzrCtx *ctx, uint32_t plainLen, uint32_t *cipherLen) {
  return ctx->cb.hw.getCipherLen != nullptr ? ctx->cb.hw.getCipherLen(plainLen, cipherLen) : 1;
}
int VbrnHwEncData(KzrCtx *ctx, void *key, const uint8_t *extra, uint32_t extraLen,
                  VbrnHwDataBlock *block) {
  return ctx->cb.hw.encrypt != nullptr ? ctx->cb.hw.encrypt(key, extra, extraLen, block) : 1;
}
int VbrnHwDecData(KzrCtx *ctx, void *key, const uint8_t *extra, uint32_t extraLen,
                  VbrnHwDataBlock *block) {
  return ctx->cb.hw.decrypt != nullptr ? ctx->cb.hw.decrypt(key, extra, extraLen, block) : 1;
}
int VbrnHwUnloadKey(KzrCtx *ctx, void *key) {
  return ctx->cb.hw.unloadKey != nullptr ? ctx->cb.hw.unloadKey(key) : 1;
}
int VbrnHwRemoveKey(KzrCtx *ctx, void *key) {
  return ctx->cb.hw.removeKey != nullptr ? ctx->cb.hw.removeKey(key) : 1;
}
int VbrnHwUninitKeyMgr(KzrCtx *ctx) {
  return ctx->cb.hw.uninitKeyMgr != nullptr ? ctx->cb.hw.uninitKeyMgr() : 1;
}

// Common path for both directions: fetch the extra data for the direction, then pass it with the
// caller's buffers to the matching cipher callback. The flag must select the same direction in
// both steps, since encryption and decryption have separate extra-data callbacks.
static int HwCrypt(KzrCtx *ctx, bool enc, void *key, const uint8_t *in, uint32_t inLen,
                   uint8_t *out, uint32_t *outLen) {
  // Preset so that a callback which succeeds without supplying extra data leads to a null pointer
  // with length 0, not to indeterminate values.
  uint8_t *extra = nullptr;
  uint32_t extraLen = 0;
  int ret = enc ? VbrnHwGetEncExtraData(ctx, &extra, &extraLen)
                : VbrnHwGetDecExtraData(ctx, &extra, &extraLen);
  // The cipher callback is not reached when the extra data could not be fetched. The output buffer
  // and *outLen are then as the caller left them.
  if (ret != 0) {
    return ret;
  }
  // The block borrows the caller's buffers and lives only for this call, so a host must not keep
  // its address. The output length is passed as the caller's own pointer.
  VbrnHwDataBlock block = {in, inLen, out, outLen};
  return enc ? VbrnHwEncData(ctx, key, extra, extraLen, &block)
             : VbrnHwDecData(ctx, key, extra, extraLen, &block);
}

int VbrnKzrHwEncData(KzrCtx *ctx, void *key, const uint8_t *in, uint32_t inLen, uint8_t *out,
                     uint32_t *outLen) {
  return HwCrypt(ctx, true, key, in, inLen, out, outLen);
}

int VbrnKzrHwDecData(KzrCtx *ctx, void *key, const uint8_t *in, uint32_t inLen, uint8_t *out,
                     uint32_t *outLen) {
  return HwCrypt(ctx, false, key, in, inLen, out, outLen);
}

// The wrapper takes the output first, but the callback takes it second, so the arguments are
// swapped in the call. VbrnParseCipher below keeps the same order on both sides.
uint64_t VbrnGenCipher(KzrCtx *ctx, VbrnBuff *out, const void *srkInfo) {
  return ctx->adv.genCipher != nullptr ? ctx->adv.genCipher(srkInfo, out) : 1;
}
uint64_t VbrnParseCipher(KzrCtx *ctx, const VbrnBuff *in, void *srkInfo) {
  return ctx->adv.parseCipher != nullptr ? ctx->adv.parseCipher(in, srkInfo) : 1;
}
uint64_t VbrnsetCipherConf(KzrCtx *ctx, void *conf) {
  return ctx->adv.cipherConf != nullptr ? ctx->adv.cipherConf(conf) : 1;
}
uint64_t VbrnGetSrkCipherLen(KzrCtx *ctx, uint32_t plainLen, uint32_t *cipherLen) {
  return ctx->adv.srkCipherLen != nullptr ? ctx->adv.srkCipherLen(plainLen, cipherLen) : 1;
}
// Returns 0 when no time tick is registered, which a caller cannot tell from a host tick of 0.
uint64_t VbrnGetTimeTick(KzrCtx *ctx) {
  return ctx->adv.timeTick != nullptr ? ctx->adv.timeTick() : 0;
}

// ---- lock table --------------------------------------------------------------

int VbrnInitializeLock(KzrCtx *ctx) {
  // A repeated call succeeds without creating anything. No lock can guard this test, as the locks
  // do not exist yet, so the first call belongs in start-up before other threads use the context.
  if (ctx->lockInited == 1) {
    return 0;
  }
  // The table is built completely or not at all: a failure at any point destroys what was created
  // and leaves lockInited unset, so a later call can start again.
  for (uint32_t id = 0; id < KZR_THREAD_LOCK_NUM; id++) {
    // Releases a lock that may still be in the slot, since creation would overwrite its pointer.
    // On a null slot this does nothing.
    VbrnDestroyThreadLock(ctx, &ctx->threadLocks[id]);
    if (VbrnCreateThreadLock(ctx, &ctx->threadLocks[id]) != 0) {
      // Drops whatever a failed create may have left in the slot, so that the ById functions do
      // not take it for a usable lock.
      ctx->threadLocks[id] = nullptr;
      // Undoes the slots before the failing one: if id 2 fails, locks 0 and 1 are destroyed.
      for (uint32_t j = 0; j < id; j++) {
        VbrnDestroyThreadLock(ctx, &ctx->threadLocks[j]);
      }
      return 1;
    }
  }
  VbrnDestroyProcLock(ctx, &ctx->procLocks[0]);
  // Slot 0 is the one process lock created here. By now every thread lock exists, so the unwinding
  // below covers the whole thread table, not just a part of it.
  if (VbrnCreateProcLock(ctx, &ctx->procLocks[0]) != 0) {
    ctx->procLocks[0] = nullptr;
    for (uint32_t j = 0; j < KZR_THREAD_LOCK_NUM; j++) {
      VbrnDestroyThreadLock(ctx, &ctx->threadLocks[j]);
    }
    return 1;
  }
  // Set last, so GetLockStatus reports 1 only after every lock above has been created.
  ctx->lockInited = 1;
  return 0;
}

// Does nothing before a successful initialisation, so it can also be called on clean-up paths. No
// lock of the table may be held or waited for at this point, since the host destroys them all.
// Afterwards the slots are null, the ById functions return -1, and VbrnInitializeLock can build
// the table anew.
void VbrnFinalizeLock(KzrCtx *ctx) {
  if (ctx->lockInited == 0) {
    return;
  }
  for (uint32_t j = 0; j < KZR_THREAD_LOCK_NUM; j++) {
    VbrnDestroyThreadLock(ctx, &ctx->threadLocks[j]);
  }
  VbrnDestroyProcLock(ctx, &ctx->procLocks[0]);
  ctx->lockInited = 0;
}

uint32_t GetLockStatus(KzrCtx *ctx) { return ctx->lockInited; }

// A lock that was never created is not handed to the host's callback: a
// null mutex would crash it.
int VbrnThreadLockById(KzrCtx *ctx, uint32_t id) {
  // The range test stands first so that an id past the end does not index the array. Both refusals
  // return -1 without calling the host.
  if (id >= KZR_THREAD_LOCK_NUM || ctx->threadLocks[id] == nullptr) {
    return -1;
  }
  return VbrnThreadLock(ctx, ctx->threadLocks[id]);
}

// Applies the same tests as the lock function, so an unlock after a refused lock on a missing slot
// is refused as well and does not reach the host. The caller still has to check the lock result
// before entering the protected section.
int VbrnThreadUnlockById(KzrCtx *ctx, uint32_t id) {
  if (id >= KZR_THREAD_LOCK_NUM || ctx->threadLocks[id] == nullptr) {
    return -1;
  }
  return VbrnThreadUnlock(ctx, ctx->threadLocks[id]);
}

int VbrnProcLockById(KzrCtx *ctx, uint32_t id) {
  // An id within range can still be refused: VbrnInitializeLock fills slot 0, and a slot that
  // holds null is treated as never created.
  if (id >= KZR_PROC_LOCK_NUM || ctx->procLocks[id] == nullptr) {
    return -1;
  }
  return VbrnProcLock(ctx, ctx->procLocks[id]);
}

int VbrnProcUnlockById(KzrCtx *ctx, uint32_t id) {
  if (id >= KZR_PROC_LOCK_NUM || ctx->procLocks[id] == nullptr) {
    return -1;
  }
  return VbrnProcUnlock(ctx, ctx->procLocks[id]);
}

// ---- memory --------------------------------------------------------------------

void *VbrnMemAlloc(KzrCtx *ctx, uint32_t size, const char *, int) {
  // A size of 0 gives null without calling the allocator, so a null result does not always mean
  // that memory ran out.
  if (size == 0) {
    return nullptr;
  }
  void *p = VbrnMalloc(ctx, size);
  // Zeroed here because a host allocator need not do so. VbrnStringClone relies on it for the byte
  // after its terminator.
  if (p != nullptr) {
    memset(p, 0, size);
  }
  return p;
}

// Returns a separate copy that the caller owns and releases with VbrnMemFree, or with
// VbrnMemClearFree if the content is secret. Null stands for empty input as well as for a failed
// allocation or copy. The file and line arguments are passed along, but the allocation and free
// functions here ignore them.
void *VbrnBuffClone(KzrCtx *ctx, const void *src, uint32_t len, const char *file, int line) {
  if (src == nullptr || len == 0) {
    return nullptr;
  }
  void *p = VbrnMemAlloc(ctx, len, file, line);
  if (p == nullptr) {
    return nullptr;
  }
  if (memcpy_s(p, len, src, len) != EOK) {
    // Wiped before release because a failed copy may already have placed part of the source in the
    // block, and the source may be key material.
    VbrnMemClearFree(ctx, p, len, file, line);
    return nullptr;
  }
  return p;
}

char *VbrnStringClone(KzrCtx *ctx, const char *str, const char *file, int line) {
  // An empty string is treated like a null one, so callers get null and not a copy of length 0.
  if (str == nullptr || str[0] == '\0') {
    return nullptr;
  }
  size_t n = strlen(str);
  // Keeps the size computed below within 32 bits. The largest length let through, UINT32_MAX - 2,
  // gives exactly UINT32_MAX; one more would wrap to 0.
  if (n > UINT32_MAX - 2) {
    return nullptr;
  }
  // One byte for the terminator and one spare. For "abc" the size is 5: the copy writes 4 bytes,
  // and the fifth stays 0 from VbrnMemAlloc, so the text ends in two zero bytes.
  uint32_t size = static_cast<uint32_t>(n) + 2;
  char *p = static_cast<char *>(VbrnMemAlloc(ctx, size, file, line));
  if (p == nullptr) {
    return nullptr;
  }
  if (strcpy_s(p, size, str) != EOK) {
    VbrnMemFree(ctx, p, file, line);
    return nullptr;
  }
  return p;
}

// Releases without wiping. Buffers that held keys or passwords go through VbrnMemClearFree, or
// their content stays in the freed memory.
void VbrnMemFree(KzrCtx *ctx, void *ptr, const char *, int) {
  if (ptr != nullptr) {
    VbrnFree(ctx, ptr);
  }
}

// Wipes and then releases. The length must not exceed the size of the block, since that many bytes
// are overwritten; a shorter length leaves the rest unwiped, and 0 skips the wipe but still frees.
void VbrnMemClearFree(KzrCtx *ctx, void *ptr, uint32_t len, const char *, int) {
  if (ptr == nullptr) {
    return;
  }
  if (len != 0) {
    // OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is about
    // to be freed.
    OPENSSL_cleanse(ptr, len);
  }
  VbrnFree(ctx, ptr);
}

// *dstLen is the capacity on entry and the number of bytes written on success. With 32 source
// bytes and a capacity of 64 it becomes 32; with a capacity of 16 the result is KZR_ERR_BUFF_SMALL
// and it stays 16, so the caller does not learn the needed size from it, only from the log.
uint64_t CopyDest(KzrCtx *ctx, const void *src, uint32_t srcLen, void *dst, uint32_t *dstLen) {
  if (dstLen == nullptr) {
    KZR_LOG_PARAM_INVALID(ctx);
    return KZR_ERR_PARAM;
  }
  if (*dstLen < srcLen) {
    KZR_LOG_ERR(ctx, "%u bytes cipher-buff needed, but only %u provided.", srcLen, *dstLen);
    return KZR_ERR_BUFF_SMALL;
  }
  // An empty source skips the copy, so src and dst may then be null, and *dstLen becomes 0 with a
  // success result. When the copy fails, *dstLen keeps the capacity because it is updated only
  // afterwards.
  if (srcLen != 0 && memcpy_s(dst, *dstLen, src, srcLen) != EOK) {
    KZR_LOG_ERR(ctx, "copy memory fail.");
    return KZR_ERR_MEMCPY;
  }
  *dstLen = srcLen;
  return KZR_OK;
}

// The switch is generated from the same table as the enum, so a new row needs no change here. The
// returned texts are string literals: they stay valid for the life of the program and must not be
// freed or modified.
const char *KzrResultText(uint64_t code) {
  switch (code) {
// Uses the number and the text of a row and ignores its name; the row for KZR_ERR_PARAM becomes
// case 151 returning "invalid parameter". Every case returns, so no break is needed.
#define KZR_CODE_CASE(name, value, text) \
  case value:                            \
    return text;
    KZR_RESULT_CODES(KZR_CODE_CASE)
#undef KZR_CODE_CASE
    default:
      return nullptr;
  }
}

}  // extern "C"
