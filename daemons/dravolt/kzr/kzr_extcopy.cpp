// The extended copies of the key store (a master copy and a backup copy
// kept beside the store's own files): the copies a write makes, the key
// sets taken from them at start-up when the store holds none, the snapshot
// comparison that drives every repair, the repair of the store files and
// the extended copies from the best file, and the format-version query
// over the store files.
#include <string.h>

#include <openssl/crypto.h>

#include "cac_env.h"
#include "kzr_codes.h"
#include "kzr_ctx.h"
#include "kzr_ksf.h"
#include "kzr_ksf_io.h"
#include "kzr_ksfsafe.h"
#include "kzr_rk.h"
#include "vbrn_util.h"

using kzrksf::KsfStream;

namespace {

constexpr uint32_t kExtCopies = 2;

// Notification 12 carries the configured name: it outlives the call.
void NotifyFileFailed(KzrCtx *ctx, const char *const *slot) {
  const char *name = *slot;
  VbrnNotify(ctx, 12, &name, sizeof(name));
}

KzrKsfMem *NewSnapshot(KzrCtx *ctx) {
  KzrKsfMem *m = static_cast<KzrKsfMem *>(KZR_MEM_ALLOC(ctx, sizeof(KzrKsfMem)));
  if (m == nullptr) {
    KZR_LOG_ERR(ctx, "Allocate Memory(size=%u) fail.", static_cast<unsigned>(sizeof(KzrKsfMem)));
  }
  return m;  // zeroed by the allocation helper
}

uint32_t HoldsKeySets(const KzrKsfMem *m) {
  return m != nullptr && VbrnArrGetCount(m->asymSets) > 0 ? 1 : 0;
}

// One copy's key sets into dst (which holds none): the checks, the enclave
// re-wrap, then the clone. A failed clone leaves dst without key sets again.
uint64_t ImportOneCopy(KzrCtx *ctx, KzrKsfMem *dst, KzrKsfMem *copy) {
  uint64_t ret = CheckHasSymmKey(ctx, dst, copy);
  if (ret != KZR_OK) {
    KZR_LOG_ERR(ctx, "CheckHasSymmKey failed, asym domain have symm key");
    return ret;
  }
  if ((ret = KsmCheckKeyNumOverFlow(ctx, dst, KsmGetAsymOrselKeyCount(copy))) != KZR_OK) {
    return ret;
  }
  if ((ret = KzrImportExtKsfFromTee(ctx, dst, copy)) != KZR_OK) {
    KZR_LOG_ERR(ctx, "import ext ksf to tee failed %lu", ret);
    return ret;
  }
  ret = CloneExtKsfMem(ctx, 1, 1, copy, dst, nullptr, 0);
  if (ret != KZR_OK) dst->asymSets = VbrnArrFinalize(ctx, dst->asymSets);
  return ret;
}

}  // namespace

extern "C" {

uint32_t KsfSnapshotDiffers(KzrCtx *, const KzrKsfMem *a, const KzrKsfMem *b) {
  return KsfSameFileContent(a, b) == 1 ? 0 : 1;
}

uint64_t CopyExtKsfMaster(KzrCtx *ctx, const char *src) {
  if (ctx->extKsfName[0] == nullptr) return KZR_OK;
  if (VbrnCopyFile(ctx, src, ctx->extKsfName[0]) == 1) return KZR_OK;
  KZR_LOG_ERR(ctx, "Copy ext master file failed");
  NotifyFileFailed(ctx, &ctx->extKsfName[0]);
  return KZR_ERR_FILE_COPY;
}

void CopyExtKsfBackup(KzrCtx *ctx, const char *src) {
  if (ctx->extKsfName[0] == nullptr || ctx->extKsfName[1] == nullptr) return;
  if (VbrnCopyFile(ctx, src, ctx->extKsfName[1]) == 1) return;
  KZR_LOG(ctx, VBRN_LOG_WARN, "Copy ext backup file failed");
  NotifyFileFailed(ctx, &ctx->extKsfName[1]);
}

uint64_t KsfRecoverKsfFromOkFile(KzrCtx *ctx, const char *src, const char *const *dst,
                                 uint32_t count) {
  uint64_t ret = KZR_OK;
  for (uint32_t i = 0; i < count; i++) {
    if (dst[i] == nullptr) continue;
    if (VbrnCopyFile(ctx, src, dst[i]) != 1) {
      KZR_LOG_ERR(ctx, "Copy file failed. index:%u, destFileNum:%u", i, count);
      NotifyFileFailed(ctx, &dst[i]);
      ret = KZR_ERR_FILE_COPY;
    }
  }
  return ret;
}

uint64_t KsfRecoverExtFile(KzrCtx *ctx, const KzrKsfMem *good, KzrKsfMem **ext, uint32_t copies,
                           uint32_t goodIndex, uint64_t *readErr) {
  if (good == nullptr || ext == nullptr || copies > kExtCopies) return KZR_ERR_PARAM;
  for (uint32_t i = 0; i < copies; i++) {
    const char *name = ctx->extKsfName[i];
    if (name == nullptr) {
      KZR_LOG(ctx, VBRN_LOG_INFO, "Extksf path (index = %u) is null", i);
      break;
    }
    if (ext[i] == nullptr) return KZR_ERR_PARAM;
    uint64_t r = ReadKsf(ctx, name, "KsfRecoverExtFile", ext[i]);
    KZR_LOG(ctx, VBRN_LOG_INFO, "Read extksf index=%u result: %lu", i, r);
    if (r != KZR_OK && readErr != nullptr) *readErr = r;
    if (r == KZR_OK && KsfSnapshotDiffers(ctx, ext[i], good) == 0) continue;
    KZR_LOG(ctx, VBRN_LOG_INFO, "Recover extKsf from index:%u, destfile %u, fileCount:%u.",
            goodIndex, i, copies);
    if (VbrnCopyFile(ctx, good->fileName, name) != 1) {
      KZR_LOG_ERR(ctx, "Copy file failed. index:%u, destFileNum:%u", goodIndex, i);
      NotifyFileFailed(ctx, &ctx->extKsfName[i]);
      return KZR_ERR_FILE_COPY;
    }
  }
  return KZR_OK;
}

uint64_t KzrReadKsfByStatus(KzrCtx *ctx, const char *path, const char *caller,
                            KzrKsfMem *snapshot) {
  bool enclave = ctx->isEnclave == 1;
  if (enclave) snapshot->img.enclaveRead = 1;
  uint64_t ret = ReadKsf(ctx, path, caller, snapshot);
  if (enclave) snapshot->img.enclaveRead = 0;
  return ret;
}

uint64_t KzrImportExtKsfFromTee(KzrCtx *ctx, KzrKsfMem *dst, KzrKsfMem *src) {
  if (ctx->isEnclave != 1) return KZR_OK;
  uint16_t from = src->rk.version, to = dst->rk.version;
  uint64_t ret = KZR_OK;
  if (from == 3 && to == 1) {
    KZR_LOG_ERR(ctx, "Import tee version is not supported in the current version");
    return KZR_ERR_TEE_UNSUPPORTED;
  }
  if (from == 3 && to == 2) {
    if ((ret = KsfUpdateRootKeyMem(ctx, dst, 3, 1)) != KZR_OK) return ret;
    to = 3;
  }
  if (from == 3 && to == 3) {
    // The store keys of the source are wrapped under its primitive: the
    // destination's primitive is the one to wrap to, the source's the one
    // they come from.
    ret = CacEnvUpdateOrselKey(ctx, dst->img.primitive, src->img.primitive, src);
    if (ret != KZR_OK) KZR_LOG_ERR(ctx, "CacEnvUpdateTirselKey failed %lu", ret);
  } else if (from == 2 && to == 3) {
    ret = CacEnvOrselKeyUpGradeTee(ctx, dst->img.primitive, src);
    if (ret != KZR_OK) KZR_LOG_ERR(ctx, "CacEnvTirselKeyUpGradeTee failed %lu", ret);
  }
  return ret;
}

uint64_t KzrImportExtKsf(KzrCtx *ctx, KzrKsfMem *dst, uint32_t *imported) {
  if (dst == nullptr || imported == nullptr) {
    KZR_LOG_PARAM_INVALID(ctx);
    return KZR_ERR_PARAM;
  }
  if (HoldsKeySets(dst) == 1) return KZR_OK;
  if (ctx->extKsfName[0] == nullptr) {
    KZR_LOG(ctx, VBRN_LOG_INFO, "extksf path (index = %u) is null", 0u);
    return KZR_OK;
  }
  if (CheckKsfExistsNoneEmpty(ctx, ctx->extKsfName[0]) != 1) {
    if (ctx->extKsfName[1] == nullptr) {
      KZR_LOG(ctx, VBRN_LOG_INFO, "extksf path (index = %u) is null", 1u);
      return KZR_OK;
    }
    if (CheckKsfExistsNoneEmpty(ctx, ctx->extKsfName[1]) != 1) {
      KZR_LOG(ctx, VBRN_LOG_WARN, "ext ksf not exist!");
      return KZR_OK;
    }
  }
  KzrKsfMem *copies[kExtCopies] = {NewSnapshot(ctx), NewSnapshot(ctx)};
  uint64_t ret = copies[0] != nullptr && copies[1] != nullptr ? KZR_OK : KZR_ERR_MALLOC;
  for (uint32_t i = 0; ret != KZR_ERR_MALLOC && i < kExtCopies; i++) {
    if (ctx->extKsfName[i] == nullptr) break;
    ret = KzrReadKsfByStatus(ctx, ctx->extKsfName[i], "KzrImportExtKsf", copies[i]);
    KZR_LOG(ctx, VBRN_LOG_INFO, "Read ext ksf index=%u result: %lu", i, ret);
    if (ret != KZR_OK || HoldsKeySets(copies[i]) != 1) continue;
    ret = ImportOneCopy(ctx, dst, copies[i]);
    if (ret == KZR_OK) {
      *imported = 1;
      break;
    }
    KZR_LOG_ERR(ctx, "do Import ext ksf(index %u) failed %lu", i, ret);
  }
  for (KzrKsfMem *&c : copies) c = FreeKsfSnapshot(ctx, c);
  return ret;
}

uint64_t InternalGetKsfVersion(KzrCtx *ctx, const char *const *names, uint16_t *version) {
  if (names == nullptr || names[0] == nullptr || version == nullptr) {
    KZR_LOG_PARAM_INVALID(ctx);
    return KZR_ERR_PARAM;
  }
  uint32_t count = names[1] == nullptr ? 1 : names[2] == nullptr ? 2 : 3;
  uint16_t first = 0;
  for (uint32_t i = 0; i < count; i++) {
    uint64_t ret = KZR_OK;
    uint8_t head[KSF_FLAG_LEN + 2];
    if (CheckKsfExistsNoneEmpty(ctx, names[i]) != 1) {
      KZR_LOG_ERR(ctx, "The KSF path is invalid or the content is empty.");
      ret = KZR_ERR_PARAM;
    } else {
      KsfStream s;
      s.ctx = ctx;
      s.fp = VbrnFopen(ctx, names[i], VBRN_FOPEN_READ);
      ret = s.fp == nullptr ? uint64_t{KZR_ERR_FILE_READ}
                            : kzrksf::ReadKsfDataWithoutDigest(&s, head, sizeof(head));
      if (s.fp != nullptr) VbrnFclose(ctx, s.fp);
    }
    if (ret == KZR_OK && CRYPTO_memcmp(head, KsfGetksfFlag(), KSF_FLAG_LEN) != 0) {
      KZR_LOG_ERR(ctx, "The file is not KSF format.");
      ret = KZR_ERR_KSF_FORMAT;
    }
    uint16_t v = ret == KZR_OK ? static_cast<uint16_t>((head[KSF_FLAG_LEN] << 8) |
                                                       head[KSF_FLAG_LEN + 1])
                               : 0;
    if (ret == KZR_OK && IsValidKsfVersion(v) != 1) {
      KZR_LOG_ERR(ctx, "KSF version %hu is not correct.", v);
      ret = KZR_ERR_KSF_V1;
    }
    if (ret != KZR_OK) {
      KZR_LOG_ERR(ctx, "GetOneKsfVersion failed index(%d)", static_cast<int>(i));
      return ret;
    }
    if (i == 0) {
      first = v;
    } else if (v != first) {
      KZR_LOG_ERR(ctx, "idx(%d) version(%hu) not same idx(%d) version(%hu)", static_cast<int>(i),
                  v, 0, first);
      return KZR_ERR_KSF_VERSIONS_DIFFER;
    }
  }
  *version = first;
  return KZR_OK;
}

}  // extern "C"

namespace {

bool WriteExtFromBytes(KzrCtx *ctx, const std::vector<uint8_t> &bytes, const char *name) {
  return bytes.size() <= UINT32_MAX &&
         VbrnWriteFileFromMem(ctx, name, bytes.data(), static_cast<uint32_t>(bytes.size())) == 1;
}

}  // namespace

uint64_t CopyExtKsfMaster(KzrCtx *ctx, const std::vector<uint8_t> &bytes) {
  if (ctx->extKsfName[0] == nullptr) return KZR_OK;
  if (WriteExtFromBytes(ctx, bytes, ctx->extKsfName[0])) return KZR_OK;
  KZR_LOG_ERR(ctx, "Copy ext master file failed");
  NotifyFileFailed(ctx, &ctx->extKsfName[0]);
  return KZR_ERR_FILE_COPY;
}

void CopyExtKsfBackup(KzrCtx *ctx, const std::vector<uint8_t> &bytes) {
  if (ctx->extKsfName[0] == nullptr || ctx->extKsfName[1] == nullptr) return;
  if (WriteExtFromBytes(ctx, bytes, ctx->extKsfName[1])) return;
  KZR_LOG(ctx, VBRN_LOG_WARN, "Copy ext backup file failed");
  NotifyFileFailed(ctx, &ctx->extKsfName[1]);
}
