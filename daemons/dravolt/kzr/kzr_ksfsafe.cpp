// The key store's file set: the master file, its backup, an optional third
// backup and optional extended copies, all with the same bytes. Start-up
// loads the best readable copy and repairs the others from it; a write goes
// to the master first and is committed there (the host's crash-safe
// replace) before any copy is replaced, each copy by its own replace, so at
// every moment at least one readable copy holds either the old or the new
// store. A failed write restores the other files from the best readable
// copy, the master included.
#include <string.h>

#include <utility>
#include <vector>

#include <openssl/crypto.h>

#include "cac_env.h"
#include "kzr_codes.h"
#include "kzr_ctx.h"
#include "kzr_ksf.h"
#include "kzr_ksfsafe.h"
#include "kzr_notify.h"
#include "kzr_rk.h"
#include "vbrn_util.h"

namespace {

constexpr int64_t kEraseMax = 0x200300;
constexpr uint32_t kCopyMax = KZR_KSF_COPY_MAX;

// Names of the base copies in selection order: master, backup, third backup.
uint32_t BaseNames(KzrCtx *ctx, const char *names[kCopyMax]) {
  names[0] = PriKzrSysGetKsf(ctx, 0);
  names[1] = PriKzrSysGetKsf(ctx, 1);
  names[2] = PriKzrSysGetIsEnableThirdBackup(ctx) == 1 ? PriKzrSysGetKsfBackupKsf(ctx) : nullptr;
  return names[2] != nullptr ? 3u : 2u;
}

// Notifications carry the configured name, which outlives the call (a
// slot's own copy of the name is freed with the slot).
void NotifyName(KzrCtx *ctx, uint32_t code, const char *name) {
  const char *names[kCopyMax];
  BaseNames(ctx, names);
  const char *stable[kCopyMax + 2] = {names[0], names[1], names[2], ctx->extKsfName[0],
                                      ctx->extKsfName[1]};
  for (const char *s : stable) {
    if (s != nullptr && name != nullptr && strcmp(s, name) == 0) name = s;
  }
  VbrnNotify(ctx, code, &name, sizeof(name));
}

KzrKsfMem *NewSlot(KzrCtx *ctx) {
  KzrKsfMem *m = static_cast<KzrKsfMem *>(KZR_MEM_ALLOC(ctx, sizeof(KzrKsfMem)));
  if (m == nullptr) {
    KZR_LOG_ERR(ctx, "Allocate Memory(size=%u) fail.", static_cast<unsigned>(sizeof(KzrKsfMem)));
    return nullptr;
  }
  memset(m, 0, sizeof(*m));
  return m;
}

void FreeSlots(KzrCtx *ctx, KzrKsfMem **slots, uint32_t n) {
  for (uint32_t i = 0; i < n; i++) slots[i] = FreeKsfSnapshot(ctx, slots[i]);
}

void LockKsf(KzrCtx *ctx) { (void)VbrnProcLockById(ctx, KZR_PROC_LOCK_KSF); }
void UnlockKsf(KzrCtx *ctx) { (void)VbrnProcUnlockById(ctx, KZR_PROC_LOCK_KSF); }

// Every name of the file set: the base copies and the extended copies.
uint32_t AllNames(KzrCtx *ctx, const char *names[kCopyMax + 2]) {
  const char *base[kCopyMax];
  BaseNames(ctx, base);
  const char *all[kCopyMax + 2] = {base[0], base[1], base[2], ctx->extKsfName[0],
                                   ctx->extKsfName[1]};
  uint32_t n = 0;
  for (const char *s : all) {
    if (s != nullptr) names[n++] = s;
  }
  return n;
}

// Overwrites and removes the temporaries a crash-safe replace left beside
// the files of the set (a writer killed between writing a complete copy
// and renaming it over its target). Each is a whole key store: left alone
// it outlives every change and the erase. Runs under the key-store process
// lock, so a writer in another process is never between the two steps.
// false when a clean-up failed.
bool CleanStaleTemps(KzrCtx *ctx) {
  if (ctx->cleanTemp == nullptr) return true;
  const char *names[kCopyMax + 2];
  uint32_t n = AllNames(ctx, names);
  bool ok = true;
  for (uint32_t i = 0; i < n; i++) {
    if (VbrnCleanTemp(ctx, names[i]) != 0) {
      KZR_LOG(ctx, VBRN_LOG_WARN, "Clean stale temporaries of ksf index %u failed.", i);
      ok = false;
    }
  }
  return ok;
}

// Replaces one copy by the bytes written to the master.
bool WriteCopy(KzrCtx *ctx, const std::vector<uint8_t> &bytes, const char *name) {
  return bytes.size() <= UINT32_MAX &&
         VbrnWriteFileFromMem(ctx, name, bytes.data(), static_cast<uint32_t>(bytes.size())) == 1;
}

// Installs image as the live store (the previous one is freed).
void InstallLive(KzrCtx *ctx, KzrKsfMem *image) {
  if (ctx->ksfMem != image) FreeKsfSnapshot(ctx, ctx->ksfMem);
  ctx->ksfMem = image;
  ctx->ksfImage = image != nullptr ? &image->img : nullptr;
}

// What reading a copy gave that the choice of copy and the repair of the
// others look at, for a copy with the same bytes as one read.
void TakeReadOutcome(const KzrKsfMem *from, KzrKsfMem *to) {
  to->updateNum = from->updateNum;
  to->shareUpdateNum = from->shareUpdateNum;
  to->rk.extFlag = from->rk.extFlag;
  memcpy(to->fileDigest, from->fileDigest, sizeof(to->fileDigest));
  memcpy(to->extDigest, from->extDigest, sizeof(to->extDigest));
}

// Reads every copy of names into slots[i] (fresh images); *chosen is the
// copy with the greatest update number, on equal numbers the one whose
// extended part was verified, else the first. A copy whose bytes are those
// of a copy already read whole gives what that one gave: it is compared,
// not decrypted and checked record by record again (the copies of a store
// are normally the same file). Only the copy chosen holds the keys read.
uint64_t SelectFrom(KzrCtx *ctx, const char *const *names, uint32_t count, KzrKsfMem **slots,
                    uint64_t *results, const char *caller, uint32_t *chosen, uint64_t *lastErr) {
  // The copies share their root-key header: its key is derived once.
  KzrRmkReuseScope reuse;
  bool have = false;
  // The bytes of the first copy read whole and well, its slot and what it
  // gave for its extended part.
  std::vector<uint8_t> refBytes, bytes;
  uint32_t ref = count, refExt = 0;
  for (uint32_t i = 0; i < count; i++) {
    results[i] = KZR_ERR_FILE_READ;
    if (names[i] == nullptr || slots[i] == nullptr) continue;
    uint32_t extOk = 0;
    bool same = ref < count && KsfReadWholeFile(ctx, names[i], &bytes) == 1 && bytes == refBytes;
    if (same) {
      TakeReadOutcome(slots[ref], slots[i]);
      extOk = refExt;
      results[i] = KZR_OK;
      KZR_LOG(ctx, VBRN_LOG_INFO, "%s ksf index=%u holds the bytes of index=%u", caller, i, ref);
    } else {
      results[i] = KsfReadFileKeepingBytes(ctx, names[i], caller, slots[i], nullptr, &extOk,
                                           ref < count ? nullptr : &refBytes);
      if (ref == count && results[i] == KZR_OK && !refBytes.empty()) {
        ref = i;
        refExt = extOk;
      }
    }
    OPENSSL_cleanse(bytes.data(), bytes.size());
    KZR_LOG(ctx, VBRN_LOG_INFO, "Read ksf index=%u result: %lu", i, results[i]);
    if (results[i] != KZR_OK) {
      // A read can fail after it took the digests of what it read (a key
      // store damaged in its base part still hashes its key-set section
      // like the intact copies): a copy that did not read must never pass
      // for the chosen one, or it is left unrepaired.
      memset(slots[i]->fileDigest, 0, sizeof(slots[i]->fileDigest));
      memset(slots[i]->extDigest, 0, sizeof(slots[i]->extDigest));
      if (lastErr != nullptr) *lastErr = results[i];
      continue;
    }
    if (!have || slots[i]->updateNum > slots[*chosen]->updateNum ||
        (slots[i]->updateNum == slots[*chosen]->updateNum && extOk == 1)) {
      *chosen = i;
      have = true;
      if (same) {
        // The copy chosen gets the image read from the same bytes, and each
        // slot keeps its own file name.
        std::swap(slots[i], slots[ref]);
        std::swap(slots[i]->fileName, slots[ref]->fileName);
        ref = i;
      }
    }
  }
  OPENSSL_cleanse(refBytes.data(), refBytes.size());
  return have ? KZR_OK : KZR_ERR_NO_KSF_COPY;
}

}  // namespace

extern "C" {

uint32_t KsfSameFileContent(const KzrKsfMem *a, const KzrKsfMem *b) {
  if (a == nullptr || b == nullptr) return 0;
  bool extA = a->rk.extFlag != 0, extB = b->rk.extFlag != 0;
  if (extA != extB) return 0;
  const uint8_t *da = extA ? a->extDigest : a->fileDigest;
  const uint8_t *db = extB ? b->extDigest : b->fileDigest;
  return CRYPTO_memcmp(da, db, 32) == 0 ? 1 : 0;
}

uint32_t CheckKsfExistsNoneEmpty(KzrCtx *ctx, const char *fileName) {
  if (fileName == nullptr || VbrnCheckStatus(ctx, fileName) != 1) return 0;
  void *fp = VbrnFopen(ctx, fileName, VBRN_FOPEN_READ);
  if (fp == nullptr) return 0;
  int64_t len = 0;
  uint32_t ok = VbrnGetFileLen(ctx, fp, &len) == 1 && len > 0 ? 1 : 0;
  VbrnFclose(ctx, fp);
  return ok;
}

uint64_t KsfSelectBestCopy(KzrCtx *ctx, KzrKsfMem **slots, uint32_t count, uint32_t *chosen,
                           uint64_t *lastErr) {
  if (slots == nullptr || chosen == nullptr || count < 2 || count > kCopyMax) {
    KZR_LOG_PARAM_INVALID(ctx);
    return KZR_ERR_PARAM;
  }
  KZR_LOG(ctx, VBRN_LOG_INFO, "Total fileCount is :%u.", count);
  const char *names[kCopyMax];
  for (uint32_t i = 0; i < count; i++) names[i] = slots[i] != nullptr ? slots[i]->fileName : nullptr;
  uint64_t results[kCopyMax];
  return SelectFrom(ctx, names, count, slots, results, "IsAllKsfCorrupt", chosen, lastErr);
}

uint64_t KsfRecoverFromOkFile(KzrCtx *ctx, KzrKsfMem **slots, uint32_t count, uint32_t chosen) {
  if (slots == nullptr || chosen >= count || count > kCopyMax) return KZR_ERR_PARAM;
  KZR_LOG(ctx, VBRN_LOG_INFO, "total dest files: %u.", count - 1);
  // Notifications name the configured file, which outlives the slots.
  const char *configured[kCopyMax];
  BaseNames(ctx, configured);
  const char *dest[kCopyMax] = {};
  for (uint32_t i = 0; i < count; i++) {
    if (i == chosen || slots[i] == nullptr || slots[i]->fileName == nullptr) continue;
    // A copy that did not read has a zero digest and never matches.
    if (KsfSnapshotDiffers(ctx, slots[i], slots[chosen]) == 0) continue;
    KZR_LOG(ctx, VBRN_LOG_INFO, "okFile index:%u, destFile:%u, fileCount:%u.", chosen, i, count);
    bool same = configured[i] != nullptr && strcmp(configured[i], slots[i]->fileName) == 0;
    dest[i] = same ? configured[i] : slots[i]->fileName;
  }
  return KsfRecoverKsfFromOkFile(ctx, slots[chosen]->fileName, dest, count);
}

}  // extern "C"

namespace {

// Slots of the base copies, each with its file name set; 51 when one cannot
// be allocated.
uint64_t NamedSlots(KzrCtx *ctx, KzrKsfMem **slots, uint32_t *count) {
  const char *names[kCopyMax];
  *count = BaseNames(ctx, names);
  for (uint32_t i = 0; i < *count; i++) {
    slots[i] = NewSlot(ctx);
    if (slots[i] == nullptr) return KZR_ERR_MALLOC;
    if (names[i] != nullptr &&
        (slots[i]->fileName = VbrnStringClone(ctx, names[i], "", __LINE__)) == nullptr) {
      return KZR_ERR_MALLOC;
    }
  }
  return KZR_OK;
}

// After a failed write of master: every base copy is read again and the
// best readable one (greatest update number, master first on equal numbers)
// is copied over the others that differ from it, and over the extended
// master copy. A master the failed write left intact is thereby never
// replaced by an older backup.
void RollBack(KzrCtx *ctx, const KzrKsfMem *image) {
  KzrKsfMem *slots[kCopyMax] = {};
  uint32_t count = 0;
  uint64_t results[kCopyMax] = {KZR_ERR_FILE_READ, KZR_ERR_FILE_READ, KZR_ERR_FILE_READ};
  uint32_t chosen = 0;
  uint64_t ret = NamedSlots(ctx, slots, &count);
  if (ret != KZR_OK) {
    KZR_LOG_ERR(ctx, "Malloc multi block failed, when read backup files");
  } else {
    const char *names[kCopyMax] = {};
    for (uint32_t i = 0; i < count; i++) names[i] = slots[i]->fileName;
    ret = SelectFrom(ctx, names, count, slots, results, "SelectBestBackupFile", &chosen, nullptr);
  }
  if (ret == KZR_ERR_NO_KSF_COPY) {
    KZR_LOG_ERR(ctx, "Not Copy the file to rollback due to incorrect ksf1 %lu. backup:%lu",
                results[1], results[2]);
    VbrnNotify(ctx, 5, nullptr, 0);
    KZR_LOG_ERR(ctx, "SelectBestBackupFile Failed, ret=%lu", ret);
    VbrnNotify(ctx, 5, nullptr, 0);
  }
  if (ret == KZR_OK) {
    const KzrKsfMem *best = slots[chosen];
    if (CRYPTO_memcmp(best->fileDigest, image->fileDigest, 32) != 0) {
      KZR_LOG(ctx, VBRN_LOG_WARN,
              "KSF in memory(update number %u) is diffrent from KSF in file(update number %u)",
              image->updateNum, best->updateNum);
    }
    ret = KsfRecoverFromOkFile(ctx, slots, count, chosen);
    if (CopyExtKsfMaster(ctx, best->fileName) != KZR_OK) ret = KZR_ERR_FILE_COPY;
  }
  if (ret != KZR_OK) KZR_LOG_ERR(ctx, "Recover From Backup Ksf failed.");
  FreeSlots(ctx, slots, kCopyMax);
}

}  // namespace

extern "C" {

uint64_t KsfWriteWithBackups(KzrCtx *ctx, uint32_t shareChanged, const KzrKsfRk *srcRk,
                             KzrKsfMem *image, uint32_t takeLock, const char *caller) {
  uint8_t *work = static_cast<uint8_t *>(KZR_MEM_ALLOC(ctx, KSF_RK_LEN));
  if (work == nullptr) {
    KZR_LOG_ERR(ctx, "VBRN_MALLOC failed KzrKsfRk");
    return KZR_ERR_MALLOC;
  }
  memset(work, 0, KSF_RK_LEN);
  if (takeLock == 1) LockKsf(ctx);
  const char *names[kCopyMax];
  uint32_t count = BaseNames(ctx, names);
  // Without a configured file set (a store outside the running component)
  // the image's own file is the master and there are no copies.
  const char *master = names[0] != nullptr ? names[0] : image->fileName;
  uint8_t digest[64] = {};
  uint64_t start = 0;
  VbrnGetTimeTickStart(ctx, &start);
  // The bytes written to the master, from which every copy is written.
  std::vector<uint8_t> bytes;
  uint64_t ret = KsfWriteFileKeepingBytes(ctx, image, master, srcRk, work, digest, caller, &bytes);
  VbrnGetTimeTickEnd(ctx, start, KZR_OP_KSF_WRITE, caller);
  if (ret == KZR_OK && image->srkUpdateFlag == 1 && ctx->isEnclave == 1 &&
      image->img.primitive != nullptr) {
    ret = CacUpdateSrk(ctx, reinterpret_cast<const uint8_t *>(image->img.primitive));
  }
  if (ret == KZR_OK) ret = CopyExtKsfMaster(ctx, bytes);
  if (ret != KZR_OK) {
    KZR_LOG_ERR(ctx,
                "Write master ksf or back ext ksf failed ret %lu, try to recover from backup ksf.",
                ret);
    if (names[0] != nullptr) RollBack(ctx, image);
    // The files went back to what they held; the key kept by the master's
    // write may be of a root key that is not in force.
    KzrForgetRmk(ctx);
    if (takeLock == 1) UnlockKsf(ctx);
    image->updateNum--;
    if (shareChanged != 0) image->shareUpdateNum--;
    uint64_t code = ret;
    VbrnNotify(ctx, 7, &code, sizeof(code));
    KZR_LOG_ERR(ctx, "WriteFileSafe failed %lu", ret);
    OPENSSL_cleanse(bytes.data(), bytes.size());
    KZR_MEM_CLEAR_FREE(ctx, work, KSF_RK_LEN);
    return ret;
  }
  // The master is committed; each copy is now replaced on its own by the
  // same bytes, held since the master's write (the master is not read
  // back). A copy that fails keeps the write a success (the master holds
  // the store) and tells the host which file is stale.
  for (uint32_t i = 1; i < count && names[0] != nullptr; i++) {
    if (names[i] != nullptr && !WriteCopy(ctx, bytes, names[i])) {
      KZR_LOG(ctx, VBRN_LOG_WARN, "Recover ksf failed, errno:%lu",
              static_cast<unsigned long>(KZR_ERR_FILE_COPY));
      NotifyName(ctx, 12, names[i]);
    }
  }
  CopyExtKsfBackup(ctx, bytes);
  OPENSSL_cleanse(bytes.data(), bytes.size());
  if (takeLock == 1) UnlockKsf(ctx);
  memcpy(image->fileDigest, digest, sizeof(image->fileDigest));
  KzrKsfRk written;
  memcpy(&written, work, sizeof(written));
  ret = KzrProtectRkMaterials(ctx, &written);
  if (ret == KZR_OK) {
    if (names[0] != nullptr) {
      const char *pair[2] = {names[0], names[1]};
      VbrnNotify(ctx, 10, pair, sizeof(pair));
      if (names[2] != nullptr) NotifyName(ctx, 14, names[2]);
    }
    image->rk = written;
  }
  OPENSSL_cleanse(&written, sizeof(written));
  KZR_MEM_CLEAR_FREE(ctx, work, KSF_RK_LEN);
  return ret;
}

uint64_t WriteKsfSafety(KzrCtx *ctx, uint32_t shareChanged, const KzrKsfRk *srcRk,
                        KzrKsfMem *image, const char *caller) {
  if (image == nullptr) {
    KZR_LOG_ERR(ctx, "%s - %d, parameter invalid.", "WriteKsfSafety", __LINE__);
    return KZR_ERR_PARAM;
  }
  image->updateNum++;
  if (shareChanged != 0) image->shareUpdateNum++;
  if (ctx->ksfMode == 1) {
    if (srcRk != nullptr) {
      KzrKsfRk rk = *srcRk;
      uint64_t ret = KzrProtectRkMaterials(ctx, &rk);
      if (ret == KZR_OK) image->rk = rk;
      OPENSSL_cleanse(&rk, sizeof(rk));
      if (ret != KZR_OK) {
        image->updateNum--;
        if (shareChanged != 0) image->shareUpdateNum--;
      }
      return ret;
    }
    return KZR_OK;
  }
  return KsfWriteWithBackups(ctx, shareChanged, srcRk, image, 1, caller);
}

uint64_t GenKsf(KzrCtx *ctx, KzrKsfMem *image, const char *fileName, const char *caller) {
  if (image == nullptr || fileName == nullptr) {
    KZR_LOG_PARAM_INVALID(ctx);
    return KZR_ERR_PARAM;
  }
  uint8_t *work = static_cast<uint8_t *>(KZR_MEM_ALLOC(ctx, KSF_RK_LEN));
  if (work == nullptr) {
    KZR_LOG_ERR(ctx, "VBRN_MALLOC failed KzrKsfRk");
    return KZR_ERR_MALLOC;
  }
  uint8_t digest[64] = {};
  uint64_t start = 0;
  VbrnGetTimeTickStart(ctx, &start);
  uint64_t ret = KsfWriteFile(ctx, image, fileName, nullptr, work, digest, caller);
  VbrnGetTimeTickEnd(ctx, start, KZR_OP_KSF_WRITE, caller);
  KzrKsfRk written;
  memcpy(&written, work, sizeof(written));
  if (ret == KZR_OK) ret = KzrProtectRkMaterials(ctx, &written);
  if (ret == KZR_OK) {
    image->rk = written;
    memcpy(image->fileDigest, digest, sizeof(image->fileDigest));
    KZR_LOG(ctx, VBRN_LOG_INFO, "Generate Ksf Success");
  }
  OPENSSL_cleanse(&written, sizeof(written));
  KZR_MEM_CLEAR_FREE(ctx, work, KSF_RK_LEN);
  return ret;
}

uint64_t ReadKsfSafety(KzrCtx *ctx, uint32_t role) {
  KzrKsfMem *slots[kCopyMax] = {};
  uint32_t count = 0;
  uint64_t ret = NamedSlots(ctx, slots, &count);
  if (ret != KZR_OK) {
    FreeSlots(ctx, slots, kCopyMax);
    return ret;
  }
  bool create = ctx->ksfMode == 1;
  if (!create) {
    LockKsf(ctx);
    if (ctx->cleanTemp == nullptr) {
      KZR_LOG(ctx, VBRN_LOG_WARN,
              "No clean-up of stale temporaries registered, leftover ksf temporaries are kept.");
    }
    (void)CleanStaleTemps(ctx);
    uint32_t present = 0;
    for (uint32_t i = 0; i < count; i++) present += CheckKsfExistsNoneEmpty(ctx, slots[i]->fileName);
    if (present == 0) {
      UnlockKsf(ctx);
      KZR_LOG(ctx, VBRN_LOG_WARN, "KSF not exist!");
      VbrnNotify(ctx, 13, nullptr, 0);
      create = true;
    }
  }
  if (!create) {
    uint32_t chosen = 0;
    ret = KsfSelectBestCopy(ctx, slots, count, &chosen, nullptr);
    if (ret != KZR_OK) {
      KZR_LOG_ERR(ctx, "All KSF is corrupt");
      VbrnNotify(ctx, 5, nullptr, 0);
      UnlockKsf(ctx);
      if (ret == KZR_ERR_NO_KSF_COPY && ctx->deleteKsfOnInitFailed == 1) {
        KZR_LOG(ctx, VBRN_LOG_INFO, "Delete all corrupt KSF on init kzr.");
        (void)SecureEraseKeystore(ctx);
      }
      FreeSlots(ctx, slots, kCopyMax);
      return ret;
    }
    (void)KsfRecoverFromOkFile(ctx, slots, count, chosen);
    KzrKsfMem *live = slots[chosen];
    slots[chosen] = nullptr;
    live->srkUpdateFlag = 0;
    InstallLive(ctx, live);
    UnlockKsf(ctx);
    FreeSlots(ctx, slots, kCopyMax);
    if (live->rk.version == 1 && role == 0 &&
        (PriKzrSysGetHaveHw(ctx) != 1 || ctx->isEnclave != 1)) {
      KZR_LOG_ERR(ctx, "V1 not support agent role");
      return KZR_ERR_ROLE_TYPE;
    }
    return KZR_OK;
  }
  // No store yet: a new one with a fresh root key (and, as master, the
  // initial keys of every domain), written to every copy.
  KzrKsfMem *slot = slots[0];
  uint16_t version = static_cast<uint16_t>(GenNewKsfVersion(ctx));
  KsfHardRk kept = {};
  KzrAssignKsfHardRk(&slot->img.hardRk, &kept);
  KzrKsfRk work;
  memset(&work, 0, sizeof(work));
  ret = KzrCreateRootKey(nullptr, version, ctx, &work, slot);
  if (ret != KZR_OK) KZR_LOG_ERR(ctx, "KzrCreateRootKey failed %lu", ret);
  if (ret == KZR_OK) slot->rk = work;
  if (ret == KZR_OK && slot->mkArr == nullptr && (slot->mkArr = KzrNewMkArr(ctx, 1)) == nullptr) {
    ret = KZR_ERR_MALLOC;
  }
  // The new keys are made and written under the new store's own root key
  // (in enclave mode the application wraps them under its primitive).
  KzrKsfImage *previous = ctx->ksfImage;
  if (ret == KZR_OK) ctx->ksfImage = &slot->img;
  if (ret == KZR_OK && role == 1) {
    ret = CreateMkArrEx(ctx, slot);
    if (ret != KZR_OK) KZR_LOG_ERR(ctx, "CreateMkArrEx failed %lu", ret);
  }
  if (ret == KZR_OK) {
    ret = WriteKsfSafety(ctx, role == 1 ? 1 : 0, &work, slot, "CreateKsf");
    if (ret != KZR_OK) KZR_LOG_ERR(ctx, "WriteKsfSafety failed %lu", ret);
  }
  OPENSSL_cleanse(&work, sizeof(work));
  if (ret == KZR_OK) {
    KzrKsfHardRkRmvFree(ctx, &kept);
    slots[0] = nullptr;
    InstallLive(ctx, slot);
  } else {
    ctx->ksfImage = previous;
    KzrKsfHardRkUnloadFree(ctx, &slot->img.hardRk);
    KzrAssignKsfHardRk(&kept, &slot->img.hardRk);
  }
  FreeSlots(ctx, slots, kCopyMax);
  return ret;
}

uint64_t SecureEraseKeystore(KzrCtx *ctx) {
  if (ctx->state != KZR_STATE_RUNNING && ctx->state != KZR_STATE_INITIALISING) {
    return KZR_ERR_NOT_RUNNING;
  }
  LockKsf(ctx);
  const char *names[kCopyMax];
  uint32_t count = BaseNames(ctx, names);
  uint64_t ret = KZR_OK;
  for (uint32_t i = 0; i < count; i++) {
    if (names[i] == nullptr || VbrnCheckStatus(ctx, names[i]) != 1) continue;
    if (VbrnDeleteFileSafe(ctx, names[i], kEraseMax) != 1) {
      KZR_LOG_ERR(ctx, i == 0 ? "VbrnDeleteFileSafe fail." : "VbrnDeleteFileSafe backup file fail.");
      ret = 1;
    }
  }
  // The extended copies hold the same keys; each is overwritten whole.
  for (uint32_t i = 0; i < 2; i++) {
    const char *ext = ctx->extKsfName[i];
    if (ext == nullptr || VbrnCheckStatus(ctx, ext) != 1) continue;
    if (VbrnDeleteFileSafe(ctx, ext, 0) != 1) {
      KZR_LOG_ERR(ctx, "VbrnDeleteFileSafe ext file fail.");
      ret = 1;
    }
  }
  KzrForgetRmk(ctx);
  // Temporaries hold the same keys as the copies and go the same way.
  if (!CleanStaleTemps(ctx)) {
    KZR_LOG_ERR(ctx, "Clean stale ksf temporaries fail.");
    ret = 1;
  }
  UnlockKsf(ctx);
  return ret;
}

}  // extern "C"

namespace {

// Check only: reads every copy and extended copy, notifying each that does
// not read.
uint64_t CheckAllCopies(KzrCtx *ctx, KzrKsfMem **slots, uint32_t count, KzrKsfMem **ext) {
  uint64_t last = KZR_OK;
  for (uint32_t i = 0; i < count; i++) {
    uint64_t r = KsfReadFile(ctx, slots[i]->fileName, "ReadKsfBuff", slots[i], nullptr, nullptr);
    if (r != KZR_OK) {
      NotifyName(ctx, 12, slots[i]->fileName);
      KZR_LOG_ERR(ctx, "Read Ksf index %u result:%lu", i, r);
      last = r;
    }
  }
  for (uint32_t i = 0; i < 2; i++) {
    const char *name = ctx->extKsfName[i];
    if (name == nullptr) {
      KZR_LOG(ctx, VBRN_LOG_INFO, "extksf path (index = %u) is null", i);
      break;
    }
    uint64_t r = KsfReadFile(ctx, name, "ReadKsfBuff", ext[i], nullptr, nullptr);
    if (r != KZR_OK) {
      NotifyName(ctx, 12, name);
      KZR_LOG_ERR(ctx, "Read extKsf index %u result:%lu", i, r);
      last = r;
      if (i == 1) break;
    }
  }
  if (last != KZR_OK) KZR_LOG_ERR(ctx, "ReadAllKsfBuff failed %lu.", last);
  return last;
}

// No copy reads: the live store is written to every copy again, outside
// enclave mode under a fresh root key of its version.
uint64_t RewriteFromLive(KzrCtx *ctx, KzrKsfMem *live) {
  if (ctx->isEnclave == 1) return KsfWriteWithBackups(ctx, 0, nullptr, live, 0, "RewriteKsf");
  KsfHardRk kept = {};
  KzrAssignKsfHardRk(&live->img.hardRk, &kept);
  KzrKsfRk work;
  memset(&work, 0, sizeof(work));
  uint64_t ret = KzrCreateRootKey(nullptr, live->rk.version, ctx, &work, live);
  if (ret == KZR_OK) ret = KsfWriteWithBackups(ctx, 0, &work, live, 0, "RewriteKsf");
  OPENSSL_cleanse(&work, sizeof(work));
  if (ret == KZR_OK) {
    KzrKsfHardRkRmvFree(ctx, &kept);
  } else {
    KzrKsfHardRkUnloadFree(ctx, &live->img.hardRk);
    KzrAssignKsfHardRk(&kept, &live->img.hardRk);
  }
  return ret;
}

}  // namespace

extern "C" {

uint64_t KsfCheckKeyStore(KzrCtx *ctx, uint32_t rewrite, uint64_t *rewriteResult,
                          KzrKsfMem *live) {
  LockKsf(ctx);
  if (ctx->state != KZR_STATE_RUNNING) {
    UnlockKsf(ctx);
    return KZR_ERR_NOT_RUNNING;
  }
  KzrKsfMem *slots[kCopyMax] = {};
  KzrKsfMem *ext[2] = {NewSlot(ctx), NewSlot(ctx)};
  uint32_t count = 0;
  uint64_t ret = NamedSlots(ctx, slots, &count);
  if (ret == KZR_OK && (ext[0] == nullptr || ext[1] == nullptr)) ret = KZR_ERR_MALLOC;
  uint64_t result = KZR_OK;
  if (ret == KZR_OK && rewrite != 1) {
    ret = CheckAllCopies(ctx, slots, count, ext);
  } else if (ret == KZR_OK) {
    uint32_t chosen = 0;
    if (KsfSelectBestCopy(ctx, slots, count, &chosen, nullptr) != KZR_OK) {
      VbrnNotify(ctx, 5, nullptr, 0);
      KZR_LOG_ERR(ctx, "All file is corrupt");
      result = live != nullptr ? RewriteFromLive(ctx, live) : uint64_t{KZR_ERR_KSF_MEM_MISSING};
    } else {
      result = KsfRecoverFromOkFile(ctx, slots, count, chosen);
      if (result != KZR_OK) KZR_LOG_ERR(ctx, "Recover from ok file failed %lu", result);
      uint64_t extRet = KsfRecoverExtFile(ctx, slots[chosen], ext, 2, chosen, nullptr);
      if (extRet != KZR_OK) KZR_LOG_ERR(ctx, "Recover extksf from ok file failed %lu", extRet);
      if (result == KZR_OK) result = extRet;
    }
    KZR_LOG(ctx, VBRN_LOG_INFO, "end rewriteOncheckFail, errorCode:%lu, returnValue:%lu,", result,
            static_cast<unsigned long>(KZR_OK));
    if (rewriteResult != nullptr) *rewriteResult = result;
  }
  FreeSlots(ctx, slots, kCopyMax);
  FreeSlots(ctx, ext, 2);
  UnlockKsf(ctx);
  return ret;
}

}  // extern "C"

namespace {

// Reads fileName under the key-store lock in the running state into a
// fresh image handed to use.
template <typename Use>
uint64_t WithFile(KzrCtx *ctx, const char *fileName, const char *caller, uint32_t *firstAlg,
                  Use use) {
  KzrKsfMem *m = NewSlot(ctx);
  if (m == nullptr) return KZR_ERR_MALLOC;
  LockKsf(ctx);
  uint64_t ret = KZR_OK;
  if (ctx->state != KZR_STATE_RUNNING) {
    KZR_LOG_ERR(ctx, "KZR not running.");
    ret = KZR_ERR_NOT_RUNNING;
  } else if (fileName == nullptr) {
    KZR_LOG_PARAM_INVALID(ctx);
    ret = KZR_ERR_PARAM;
  } else {
    ret = KsfReadFile(ctx, fileName, caller, m, firstAlg, nullptr);
  }
  UnlockKsf(ctx);
  if (ret == KZR_OK) ret = use(m);
  FreeKsfSnapshot(ctx, m);
  return ret;
}

}  // namespace

extern "C" {

uint64_t GetKsfUpdateNumberFromKeystore(KzrCtx *ctx, const char *fileName, uint32_t *out) {
  if (out == nullptr) return KZR_ERR_PARAM;
  return WithFile(ctx, fileName, "GetUpdateNumberFromKeystore", nullptr, [&](KzrKsfMem *m) {
    *out = m->updateNum;
    return uint64_t{KZR_OK};
  });
}

uint64_t GetSharedMkUpdateNumberFromKsf(KzrCtx *ctx, const char *fileName, uint32_t *out) {
  if (out == nullptr) return KZR_ERR_PARAM;
  return WithFile(ctx, fileName, "GetUpdateNumberFromKeystore", nullptr, [&](KzrKsfMem *m) {
    *out = m->shareUpdateNum;
    return uint64_t{KZR_OK};
  });
}

uint64_t IsMemAndKsfCnfSame(KzrCtx *ctx, uint32_t *same) {
  if (same == nullptr) return KZR_ERR_PARAM;
  const char *name = ctx->ksfMem != nullptr ? ctx->ksfMem->fileName : nullptr;
  uint32_t firstAlg = 0;
  return WithFile(ctx, name, "IsMemAndKsfCnfSame", &firstAlg, [&](KzrKsfMem *m) {
    uint32_t s = 1;
    if (CfgGetSymAlg(ctx) != firstAlg) {
      KZR_LOG(ctx, VBRN_LOG_WARN, "encAlgo in conf(%u) is diffrent from encAlgo in file(%u)",
              CfgGetSymAlg(ctx), firstAlg);
      s = 0;
    }
    uint64_t ret = KZR_OK;
    if (s == 1) ret = KzrCheckHashAlgoId(ctx, m->rk.hashCode, &s);
    if (ret == KZR_OK && s == 1) ret = KzrCheckHmacAlgoId(ctx, m->rk.hmacCode, &s);
    if (ret == KZR_OK && s == 1) ret = KzrCheckKdfAlgoId(ctx, m->rk.kdfCode, &s);
    if (ret == KZR_OK) *same = s;
    return ret;
  });
}

}  // extern "C"
