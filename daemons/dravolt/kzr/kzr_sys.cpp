// The system record and the component's lifecycle. Initialisation runs its
// steps under lock mask 7; a failure after the record's checks is followed
// by a forced finalisation, so the next initialisation starts clean (state
// 1 allows it). Reset finalises and initialises again under one hold of the
// locks.
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include "cac_adapter.h"
#include "cac_asym_funs.h"
#include "cac_env.h"
#include "kzr_codes.h"
#include "kzr_ctx.h"
#include "kzr_default.h"
#include "kzr_ksf.h"
#include "kzr_ksm.h"
#include "kzr_notify.h"
#include "kzr_rk.h"
#include "kzr_sys.h"
#include "vbrn_util.h"

namespace {

constexpr uint32_t kBlockTee = 24, kBlockLevel1 = 36, kBlockLevel2 = 76;
const char *const kNoNames[3] = {nullptr, nullptr, nullptr};

// Two names of one file: equal strings, or, when both exist, the same
// device and inode ("ks" and "./ks", or a second hard link). The identity
// is asked of the file system itself: it reads and writes nothing. Both
// names are held open (as paths only) while their inodes are compared:
// another process replacing the files of the set frees each old inode,
// which the file system may hand straight to the next new file, so two
// distinct names looked at one after the other could show one inode.
bool SameFile(const char *a, const char *b) {
  if (a == nullptr || b == nullptr) return false;
  if (strcmp(a, b) == 0) return true;
  int fa = open(a, O_PATH | O_CLOEXEC);
  if (fa < 0) return false;
  int fb = open(b, O_PATH | O_CLOEXEC);
  struct stat sa, sb;
  bool same = fb >= 0 && fstat(fa, &sa) == 0 && fstat(fb, &sb) == 0 &&
              sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  if (fb >= 0) close(fb);
  close(fa);
  return same;
}

void FreeName(KzrCtx *ctx, const char **name) {
  KZR_MEM_FREE(ctx, const_cast<char *>(*name));
  *name = nullptr;
}

// The algorithm configuration in force for a record: its 40 bytes, the
// identifiers given by name over them, and the defaults for what is 0.
KzrAlgConfig EffectiveAlg(const KzrSysInitParam *p) {
  KzrAlgConfig a;
  memcpy(&a, p->algConfig, sizeof(a));
  if (p->algByNameSet == 1) {
    a.symAlg = p->algByName[0];
    a.kdfAlg = p->algByName[1];
    a.hmacAlg = p->algByName[2];
    a.hashAlg = p->algByName[3];
  }
  if (a.symAlg == 0) a.symAlg = CAC_ALG_AES256_CBC;
  if (a.kdfAlg == 0) a.kdfAlg = CAC_ALG_PBKDF2_SHA256;
  if (a.hmacAlg == 0) a.hmacAlg = CAC_ALG_HMAC_SHA256;
  if (a.hashAlg == 0) a.hashAlg = CAC_ALG_SHA256;
  if (a.workkeyIter == 0) a.workkeyIter = 1;
  return a;
}

uint64_t InitKsfNames(KzrCtx *ctx, const KzrSysInitParam *p) {
  const char *const *n = p->ksfNames;
  bool third = p->thirdBackup == 1;
  if (n == nullptr || n[0] == nullptr || n[1] == nullptr || (third && n[2] == nullptr)) {
    KZR_LOG_PARAM_INVALID(ctx);
    return KZR_ERR_PARAM;
  }
  if (SameFile(n[0], n[1]) || (third && (SameFile(n[2], n[0]) || SameFile(n[2], n[1])))) {
    KZR_LOG_ERR(ctx, "keystore path is same.");
    return KZR_ERR_PARAM;
  }
  ctx->sys.ksfName[0] = VbrnStringClone(ctx, n[0], "", __LINE__);
  ctx->sys.ksfName[1] = VbrnStringClone(ctx, n[1], "", __LINE__);
  ctx->sys.ksfBackupName = third ? VbrnStringClone(ctx, n[2], "", __LINE__) : nullptr;
  if (ctx->sys.ksfName[0] == nullptr || ctx->sys.ksfName[1] == nullptr ||
      (third && ctx->sys.ksfBackupName == nullptr)) {
    KZR_LOG_ERR(ctx, "Allocate ksf memory failed.");
    FreeName(ctx, &ctx->sys.ksfName[0]);
    FreeName(ctx, &ctx->sys.ksfName[1]);
    FreeName(ctx, &ctx->sys.ksfBackupName);
    return KZR_ERR_MALLOC;
  }
  return KZR_OK;
}

uint64_t CheckExtName(KzrCtx *ctx, const char *name, const KzrSysInitParam *p) {
  if (SameFile(name, p->ksfNames[0])) {
    KZR_LOG_ERR(ctx, "extFile is same master.");
    return KZR_ERR_PARAM;
  }
  if (SameFile(name, p->ksfNames[1])) {
    KZR_LOG_ERR(ctx, "extFile is same back.");
    return KZR_ERR_PARAM;
  }
  if (p->thirdBackup == 1 && SameFile(name, p->ksfNames[2])) {
    KZR_LOG_ERR(ctx, "extFile is same ThirdBackup.");
    return KZR_ERR_PARAM;
  }
  return KZR_OK;
}

uint64_t InitExtKsfNames(KzrCtx *ctx, const KzrSysInitParam *p) {
  const char *const *e = p->extNames;
  if (e == nullptr || e[0] == nullptr) return KZR_OK;
  if (SameFile(e[0], e[1])) {
    KZR_LOG_ERR(ctx, "ext ksf path is same.");
    return KZR_ERR_PARAM;
  }
  uint64_t ret = CheckExtName(ctx, e[0], p);
  if (ret == KZR_OK && e[1] != nullptr) ret = CheckExtName(ctx, e[1], p);
  if (ret != KZR_OK) return ret;
  ctx->extKsfName[0] = VbrnStringClone(ctx, e[0], "", __LINE__);
  ctx->extKsfName[1] = e[1] != nullptr ? VbrnStringClone(ctx, e[1], "", __LINE__) : nullptr;
  if (ctx->extKsfName[0] == nullptr || (e[1] != nullptr && ctx->extKsfName[1] == nullptr)) {
    KZR_LOG_ERR(ctx, "Allocate ext ksf memory failed.");
    FreeName(ctx, &ctx->extKsfName[0]);
    FreeName(ctx, &ctx->extKsfName[1]);
    return KZR_ERR_MALLOC;
  }
  return KZR_OK;
}

// Software key stores (no hardware root key, no trusted application) are
// protected by the deployment's root-key material: without one they could
// be neither written nor read, so such an initialisation is refused before
// any file is touched.
bool SoftwareStoreWithoutMaterial(const KzrSysInitParam *p) {
  if (p->ksfMode == 1 || p->hwFlag == 1 || p->enclave == 1 || p->haveHw == 1) return false;
  uint8_t m[KZR_RK_MATERIAL_LEN];
  uint32_t have = KzrGetRootKeyMaterial(m);
  OPENSSL_cleanse(m, sizeof(m));
  return have != 1;
}

// The checks of the internal record (KzrInitilizeExPrepare).
uint64_t CheckSysInitParam(KzrCtx *ctx, const KzrSysInitParam *p) {
  if (p->ksfNames == nullptr) {
    KZR_LOG_PARAM_INVALID(ctx);
    return KZR_ERR_PARAM;
  }
  if (p->thirdBackup > 1 || (p->thirdBackup == 1 && p->ksfMode != 1 && p->ksfNames[2] == nullptr)) {
    KZR_LOG_ERR(ctx,
                "The thrid KSF enable flag not set properly or The third KSF names must be "
                "provided when enable Third backup.");
    return KZR_ERR_PARAM;
  }
  if (p->hwFlag > 1 || p->softLevelRk > 1 || p->userSrk > 1) {
    KZR_LOG_PARAM_INVALID(ctx);
    return KZR_ERR_PARAM;
  }
  if (p->role > 1) {
    KZR_LOG_ERR(ctx, "Role type is wrong, pls reset the role type");
    return KZR_ERR_ROLE_TYPE;
  }
  if (p->ksfMode > 1) {
    KZR_LOG_ERR(ctx, "NokeyStore mode inputs is not right.");
    return KZR_ERR_PARAM;
  }
  if (p->ksfMode == 0 && (p->ksfNames[0] == nullptr || p->ksfNames[1] == nullptr)) {
    KZR_LOG_ERR(ctx, "The %d KSF names must be all-provided.", 2);
    return KZR_ERR_PARAM;
  }
  if (p->ksfMode == 1 && p->role == 1) {
    KZR_LOG_ERR(ctx, "NokeyStore mode not support Role master.");
    return KZR_ERR_PARAM;
  }
  if (p->deleteOnFail > 1) {
    KZR_LOG_ERR(ctx, "Delete Ksf when startup cfg not set properly.");
    return KZR_ERR_PARAM;
  }
  // The field limits of key-store files apply only when files are kept.
  KzrAlgConfig alg = EffectiveAlg(p);
  uint32_t mode = ctx->ksfMode;
  ctx->ksfMode = p->ksfMode;
  uint32_t supported = CheckSupportConfigAlg(ctx, &alg);
  ctx->ksfMode = mode;
  if (supported != 1) {
    KZR_LOG_ERR(ctx, "CheckSupportConfigAlg failed.");
    return KZR_ERR_PARAM;
  }
  if (ctx->state == KZR_STATE_RUNNING || ctx->state == KZR_STATE_INITIALISING) {
    KZR_LOG_ERR(ctx, "KZR is running, not initialize repeatedly before finalized.");
    return KZR_ERR_RUNNING;
  }
  if (SoftwareStoreWithoutMaterial(p)) {
    KZR_LOG_ERR(ctx, "Software key stores need a configured root-key material.");
    return KZR_ERR_INIT_NO_RK_MATERIAL;
  }
  return KZR_OK;
}

// Steps 5 to 13; the caller finalises on failure.
uint64_t InitSteps(KzrCtx *ctx, const KzrSysInitParam *p) {
  CacCryptoUnInit(ctx);
  uint64_t ret = CacAdaptNewCtx(ctx);
  if (ret != KZR_OK) {
    KZR_LOG_ERR(ctx, "Cac create ctx failed %lu.", ret);
    KZR_LOG_ERR(ctx, "Rng initialize failed %lu.", ret);
    return ret;
  }
  if (CacAdaptInitRng(ctx) != KZR_OK) {
    KZR_LOG_ERR(ctx, "Rng initialize failed %lu.", uint64_t{KZR_ERR_RNG_INIT});
    return KZR_ERR_RNG_INIT;
  }
  if ((ret = InitMaskCode(ctx)) != KZR_OK) {
    KZR_LOG_ERR(ctx, "Mask initialize failed %lu.", ret);
    return KZR_ERR_MASK_INIT;
  }
  if ((ret = PriKzrSysInit(ctx, KZR_STATE_INITIALISING, p)) != KZR_OK) {
    KZR_LOG_ERR(ctx, "PriKzrSysInit failed.");
    return ret;
  }
  CfgSetMkMaxCount(ctx, KZR_MK_MAX_COUNT);
  if (p->hwFlag == 1 || p->haveHw == 1 || p->enclave == 1) {
    KzrHardRkInitParam hp = {p->teeParam, p->hwParam, p->hwParamLen};
    if ((ret = KzrHardRkInit(ctx, &hp)) != KZR_OK) {
      KZR_LOG_ERR(ctx, "KzrHardRkInit failed %lu", ret);
      return ret;
    }
  } else if ((ret = CacEnvTeeInit(ctx, p->teeParam)) != KZR_OK) {
    KZR_LOG_ERR(ctx, "CacEnvTeeInit %lu", ret);
    return ret;
  }
  CacAsymSymbolSupport(GetAsymFuns());
  KzrCfgInitParam cfg = {};
  cfg.alg = EffectiveAlg(p);
  memcpy(cfg.algByName, p->algByName, sizeof(cfg.algByName));
  cfg.algByNameSet = p->algByNameSet;
  if ((ret = MemLoadDataEx(ctx, p->role, &cfg)) != KZR_OK) return ret;
  ctx->state = KZR_STATE_RUNNING;
  return KZR_OK;
}

}  // namespace

extern "C" {

// ---- accessors -------------------------------------------------------------------------

void PriKzrSysSetState(KzrCtx *ctx, uint32_t state) { ctx->state = state; }
uint32_t PriKzrSysGetState(KzrCtx *ctx) { return ctx->state; }
void PriKzrSysSetRole(KzrCtx *ctx, uint32_t role) {
  ctx->sys.role = role;
  KZR_LOG(ctx, VBRN_LOG_INFO, "VBRN role is set to the %u", role);
}
uint32_t PriKzrSysGetRole(KzrCtx *ctx) { return ctx->sys.role; }
void PriKzrSysSetTeeInitParam(KzrCtx *ctx, const KzrCaTeeParam *param) { ctx->sys.teeParam = param; }
void PriKzrSysSetHaveHw(KzrCtx *ctx, uint32_t haveHw) { ctx->sys.teeHaveHw = haveHw; }
uint32_t PriKzrSysGetIsHardware(KzrCtx *ctx) { return ctx != nullptr && ctx->haveHw == 1; }
uint32_t PriKzrSysGetHasSoftLevelRk(KzrCtx *ctx) { return ctx->softLevelRk; }
void PriKzrSysSetEnableThirdBackup(KzrCtx *ctx, uint32_t on) { ctx->sys.enableThirdBackup = on; }
void PriKzrSysSetDeleteKsfOnInitFailed(KzrCtx *ctx, uint32_t on) { ctx->deleteKsfOnInitFailed = on; }
uint32_t PriKzrSysGetIsDeleteKsfOnInitFailed(KzrCtx *ctx) { return ctx->deleteKsfOnInitFailed; }
void PriKzrSysSetKeyStoreMode(KzrCtx *ctx, uint8_t mode) { ctx->ksfMode = mode; }
uint8_t PriKzrSysGetKeyStoreMode(KzrCtx *ctx) { return static_cast<uint8_t>(ctx->ksfMode); }
void PriKzrSysSetUserDefineSrk(KzrCtx *ctx, uint8_t on) { ctx->userSrk = on; }
uint8_t PriKzrSysGetUserDefineSrk(KzrCtx *ctx) { return static_cast<uint8_t>(ctx->userSrk); }
void PriKzrSysSetAlgConfig(KzrCtx *ctx, const uint8_t config[KZR_ALG_CONFIG_LEN]) {
  memcpy(ctx->sys.algConfig, config, KZR_ALG_CONFIG_LEN);
}
const uint8_t *PriKzrSysGetAlgConfig(KzrCtx *ctx) { return ctx->sys.algConfig; }

// ---- the record ------------------------------------------------------------------------

uint64_t PriKzrSysInit(KzrCtx *ctx, uint32_t state, const KzrSysInitParam *p) {
  if (ctx == nullptr || p == nullptr) return KZR_ERR_PARAM;
  ctx->state = state;
  ctx->haveHw = p->hwFlag;
  ctx->softLevelRk = p->softLevelRk;
  ctx->sys.role = p->role;
  ctx->sys.enableThirdBackup = p->thirdBackup;
  ctx->deleteKsfOnInitFailed = p->deleteOnFail;
  ctx->ksfMode = p->ksfMode;
  ctx->isEnclave = p->enclave;
  ctx->sys.teeParam = p->teeParam;
  ctx->sys.teeHaveHw = p->haveHw;
  ctx->sys.hwParam = p->hwParam;
  ctx->sys.hwParamLen = p->hwParamLen;
  ctx->userSrk = p->userSrk;
  ctx->algByNameSet = p->algByNameSet;
  memcpy(ctx->algByName, p->algByName, sizeof(ctx->algByName));
  memcpy(ctx->sys.algConfig, p->algConfig, KZR_ALG_CONFIG_LEN);
  if (p->enclave == 1 && p->userSrk == 0) {
    VbrnAdvanceCallbacks adv = {KzrDefaultGenCipher, KzrDefaultParseCipher,
                                KzrDefaultGetCipherConf, KzrDefaultGetSrkCipherLen,
                                ctx->adv.timeTick};
    (void)VbrnSetAdvanceCallbacks(ctx, &adv);
  }
  if (p->ksfMode == 1) return KZR_OK;
  uint64_t ret = InitKsfNames(ctx, p);
  if (ret != KZR_OK) {
    KZR_LOG_ERR(ctx, "Init key store file failed");
    return ret;
  }
  if ((ret = InitExtKsfNames(ctx, p)) != KZR_OK) KZR_LOG_ERR(ctx, "Init ext store file failed");
  return ret;
}

void PriKzrSysUninit(KzrCtx *ctx) {
  FreeName(ctx, &ctx->sys.ksfName[0]);
  FreeName(ctx, &ctx->sys.ksfName[1]);
  FreeName(ctx, &ctx->sys.ksfBackupName);
  FreeName(ctx, &ctx->extKsfName[0]);
  FreeName(ctx, &ctx->extKsfName[1]);
  ctx->ksfMode = 0;
  ctx->sys.role = 0;
  ctx->state = 0;
  ctx->haveHw = 0;
  ctx->softLevelRk = 0;
  ctx->sys.enableThirdBackup = 0;
  ctx->deleteKsfOnInitFailed = 0;
}

uint64_t CloneExtKsfName(KzrCtx *ctx, char **master, char **backup) {
  *master = *backup = nullptr;
  if (ctx->ksfMode == 1 || ctx->extKsfName[0] == nullptr) return KZR_OK;
  *master = VbrnStringClone(ctx, ctx->extKsfName[0], "", __LINE__);
  if (ctx->extKsfName[1] != nullptr) *backup = VbrnStringClone(ctx, ctx->extKsfName[1], "", __LINE__);
  if (*master == nullptr || (ctx->extKsfName[1] != nullptr && *backup == nullptr)) {
    KZR_MEM_FREE(ctx, *master);
    KZR_MEM_FREE(ctx, *backup);
    *master = *backup = nullptr;
    KZR_LOG_ERR(ctx, "Allocate ext ksf memory failed.");
    return KZR_ERR_MALLOC;
  }
  return KZR_OK;
}

uint64_t KzrCheckKzrCtx(KzrCtx *ctx) {
  if (ctx == nullptr) return KZR_ERR_PARAM;
  if (ctx->cbRegistered != 1) return KZR_ERR_NOT_REGISTERED;
  if (ctx->lockInited != 1) {
    KZR_LOG_ERR(ctx, "KZR not running.");
    return KZR_ERR_NOT_USABLE;
  }
  if (ctx->multiFlag > 1) {
    KZR_LOG_ERR(ctx, "multiFlag is support to be %u or %u but %u input.", 0u, 1u, ctx->multiFlag);
    return KZR_ERR_MULTI_FLAG;
  }
  return KZR_OK;
}

// ---- conversion of the public record ---------------------------------------------------------

uint64_t PrepareInitializeKzr(KzrCtx *ctx, const KzrInitParam *in, KzrSysInitParam *out,
                              uint32_t option) {
  if (ctx == nullptr || in == nullptr || out == nullptr) return KZR_ERR_PARAM;
  if (in->hwFlag > 1 || (in->hwFlag == 1 && in->hwParam == nullptr)) {
    KZR_LOG_ERR(ctx, "Hardware root key flag or parameters invalid.");
    return KZR_ERR_PARAM;
  }
  if (in->teeFlag > 1 || in->extLevel > 2) {
    KZR_LOG_ERR(ctx, "Trusted execution flag or extension level invalid.");
    return KZR_ERR_PARAM;
  }
  if (in->teeFlag == 1) {
    if (in->hwFlag == 1) {
      KZR_LOG_ERR(ctx, "Trusted execution and hardware root key cannot be used together.");
      return KZR_ERR_TEE_AND_HW;
    }
    if (in->blockLen < kBlockTee) {
      KZR_LOG_ERR(ctx, "Trusted execution parameter block too short (%u).", in->blockLen);
      return KZR_ERR_TA_BAD_PARAMS;
    }
    if (in->ksfMode == 1) {
      KZR_LOG_ERR(ctx, "Trusted execution needs key-store files.");
      return KZR_ERR_NO_KSF_FILES;
    }
  }
  uint32_t userSrk = in->userSrk;
  if (in->extLevel >= 1) {
    if (in->blockLen < (in->extLevel == 1 ? kBlockLevel1 : kBlockLevel2) || userSrk > 1) {
      KZR_LOG_ERR(ctx, "Extension block too short (%u) or user storage root key flag invalid.",
                  in->blockLen);
      return KZR_ERR_PARAM;
    }
    if (option == 1 && userSrk == 1) {
      KZR_LOG_ERR(ctx, "User-defined storage root key is not supported here.");
      return KZR_ERR_NOT_SUPPORTED_MODE;
    }
  }
  uint32_t ids[4] = {CAC_ALG_AES256_GCM, CAC_ALG_PBKDF2_SHA256, CAC_ALG_HMAC_SHA256,
                     CAC_ALG_SHA256};
  if (in->extLevel == 2) {
    const char *names[4] = {in->symName, in->kdfName, in->hmacName, in->hashName};
    ids[0] = CacGetSymmAlgFromName(names[0]);
    ids[1] = CacGetKdfAlgFromName(names[1]);
    ids[2] = CacGetHmacAlgFromName(names[2]);
    ids[3] = CacGetHashAlgFromName(names[3]);
    for (uint32_t i = 0; i < 4; i++) {
      if (ids[i] == 0) {
        KZR_LOG_ERR(ctx, "Algorithm name %u invalid.", i);
        return KZR_ERR_PARAM;
      }
    }
  }
  memset(out, 0, sizeof(*out));
  out->role = in->role;
  out->ksfNames = in->ksfNames;
  if (in->options != nullptr) {
    out->thirdBackup = in->options->thirdBackup;
    out->deleteOnFail = in->options->deleteOnFail;
  }
  out->ksfMode = in->ksfMode;
  if (in->algConfig != nullptr) memcpy(out->algConfig, in->algConfig, KZR_ALG_CONFIG_LEN);
  out->hwFlag = in->hwFlag;
  if (in->hwFlag == 1 && in->ksfMode != 1) {
    out->softLevelRk = in->hwParam->softLevelRk;
    out->hwParam = in->hwParam->param;
    out->hwParamLen = in->hwParam->paramLen;
  }
  if (in->teeFlag == 1) {
    out->enclave = 1;
    // The record keeps pointing into the caller's block.
    out->teeParam = reinterpret_cast<const KzrCaTeeParam *>(
        reinterpret_cast<const uint8_t *>(in) + offsetof(KzrInitParam, teeParam));
    out->haveHw = out->hwFlag;
    out->hwFlag = 0;
    if (in->extLevel >= 1 && userSrk == 1) out->userSrk = 1;
  } else if (in->ksfMode == 1) {
    out->hwFlag = 0;
  }
  if (in->extLevel >= 1) out->extNames = in->extNames;
  if (in->extLevel == 2) {
    memcpy(out->algByName, ids, sizeof(ids));
    out->algByNameSet = 1;
  }
  return KZR_OK;
}

// ---- initialisation and finalisation ----------------------------------------------------

uint64_t KzrInitializeEx(KzrCtx *ctx, const KzrSysInitParam *p, uint32_t lock) {
  if (ctx == nullptr || p == nullptr) return KZR_ERR_PARAM;
  KzrThreadLock(ctx, lock, KZR_LOCK_MASK_ALL);
  uint64_t ret = CheckSysInitParam(ctx, p);
  if (ret != KZR_OK) {
    KzrThreadUnlock(ctx, lock, KZR_LOCK_MASK_ALL);
    return ret;
  }
  ret = InitSteps(ctx, p);
  if (ret != KZR_OK) {
    uint64_t fin = FinalizeKzr(ctx, 0, 1, 0);
    KZR_LOG_ERR(ctx, "KzrInitializeEx failed %lu, Finalize ret %lu.", ret, fin);
    ctx->state = KZR_STATE_FAILED;
  }
  KzrThreadUnlock(ctx, lock, KZR_LOCK_MASK_ALL);
  return ret;
}

uint64_t InitializeKzr(KzrCtx *ctx, const KzrSysInitParam *p) {
  if (ctx == nullptr || p == nullptr) return KZR_ERR_PARAM;
  if (ctx->cbRegistered != 1) return KZR_ERR_NOT_REGISTERED;
  VbrnCheckCpuEndianMode();
  if (VbrnInitializeLock(ctx) != 0) {
    KZR_LOG_ERR(ctx, "VbrnInitializeLock failed with %lu.", uint64_t{KZR_ERR_TEE_FUNC_MISSING});
    return KZR_ERR_TEE_FUNC_MISSING;
  }
  KZR_LOG(ctx, VBRN_LOG_INFO, "VBRN locks initialized successful.");
  uint64_t ret = KzrInitializeEx(ctx, p, 1);
  if (ret == KZR_OK) {
    KZR_LOG(ctx, VBRN_LOG_INFO, "VBRN initialized successful.");
  } else if (ret == KZR_ERR_RUNNING) {
    KZR_LOG(ctx, VBRN_LOG_WARN, "VBRN initialized already.");
  } else {
    KZR_LOG_ERR(ctx, "VBRN initialize failed.");
    // A refused initialisation never takes the locks of a running
    // component away from it.
    if (ctx->state != KZR_STATE_RUNNING && ctx->state != KZR_STATE_INITIALISING) {
      VbrnFinalizeLock(ctx);
    }
  }
  return ret;
}

uint64_t FinalizeKzr(KzrCtx *ctx, uint32_t takeLock, uint32_t force, uint32_t removeHw) {
  if (ctx == nullptr) return KZR_ERR_PARAM;
  KzrThreadLock(ctx, takeLock, KZR_LOCK_MASK_ALL);
  uint64_t ret = KZR_OK;
  // The store closes: the root master key kept for its writes goes first.
  KzrForgetRmk(ctx);
  if (ctx->state == KZR_STATE_RUNNING || force == 1) {
    bool hw = ctx->haveHw == 1 || ctx->sys.teeHaveHw == 1 || ctx->hardRkArr != nullptr;
    if (removeHw == 1) {
      MemFreeGlobalAndRemoveHardRk(ctx);
    } else {
      MemFreeGlobal(ctx);
    }
    if (hw) {
      uint64_t r = KzrHardRkUninit(ctx);
      if (r != KZR_OK) {
        KZR_LOG_ERR(ctx, "KzrHardRkUninit fail %lu", r);
        ret = r;
      }
    }
    PriKzrSysUninit(ctx);
    if (ctx->teeSession != nullptr) {
      uint64_t r = CacEnvTeeUninit(ctx);
      if (r != KZR_OK) {
        KZR_LOG_ERR(ctx, "CacEnvTeeUninit fail %lu", r);
        if (ret == KZR_OK) ret = r;
      }
    }
    UninitMaskCode(ctx);
    if (ctx->multiFlag == 0) CacUnInitRng(ctx->cacLibCtx);
    CacCryptoUnInit(ctx);
  }
  ResetAsymFuns();
  KzrThreadUnlock(ctx, takeLock, KZR_LOCK_MASK_ALL);
  return ret;
}

uint64_t KzrFinalizeEx(KzrCtx *ctx) {
  uint64_t ret = FinalizeKzr(ctx, 1, 0, 0);
  if (ret != KZR_OK) KZR_LOG_ERR(ctx, "FinalizeKzr fail %lu", ret);
  return ret;
}

uint64_t KzrFinalizeMul(KzrCtx *ctx) {
  uint64_t r = KzrCheckKzrCtx(ctx);
  if (r != KZR_OK) {
    if (ctx == nullptr) return r;
    KZR_LOG_ERR(ctx, "KzrCheckKzrCtx fail %lu", r);
  }
  uint64_t ret = FinalizeKzr(ctx, 1, 0, 0);
  if (ret != KZR_OK) KZR_LOG_ERR(ctx, "FinalizeKzrMul fail %lu", ret);
  return ret;
}

uint64_t KzrResetEx(KzrCtx *ctx, uint32_t hwFlag, const void *hwParam, uint32_t hwParamLen,
                    uint32_t enclave, uint32_t haveHw, const KzrCaTeeParam *teeParam) {
  uint64_t ret = KzrCheckKzrCtx(ctx);
  if (ret != KZR_OK) return ret;
  KzrThreadLock(ctx, 1, KZR_LOCK_MASK_ALL);
  if (ctx->state != KZR_STATE_RUNNING) {
    KzrThreadUnlock(ctx, 1, KZR_LOCK_MASK_ALL);
    return KZR_ERR_NOT_RUNNING;
  }
  // The record of the running component, with the new root-key protection.
  KzrSysInitParam p = {};
  p.role = ctx->sys.role;
  p.thirdBackup = ctx->sys.enableThirdBackup;
  p.deleteOnFail = ctx->deleteKsfOnInitFailed;
  p.softLevelRk = ctx->softLevelRk;
  p.ksfMode = static_cast<uint8_t>(ctx->ksfMode);
  p.userSrk = static_cast<uint8_t>(ctx->userSrk);
  memcpy(p.algConfig, &ctx->algCfg, sizeof(ctx->algCfg));
  p.algByNameSet = ctx->algByNameSet;
  memcpy(p.algByName, ctx->algByName, sizeof(p.algByName));
  char *names[3] = {};
  char *ext[2] = {};
  p.ksfNames = kNoNames;
  if (p.ksfMode != 1) {
    names[0] = VbrnStringClone(ctx, ctx->sys.ksfName[0], "", __LINE__);
    names[1] = VbrnStringClone(ctx, ctx->sys.ksfName[1], "", __LINE__);
    if (p.thirdBackup == 1) names[2] = VbrnStringClone(ctx, ctx->sys.ksfBackupName, "", __LINE__);
    if (names[0] == nullptr || names[1] == nullptr || (p.thirdBackup == 1 && names[2] == nullptr)) {
      KZR_LOG_ERR(ctx, "Allocate ksf memory failed.");
      ret = KZR_ERR_MALLOC;
    }
    if (ret == KZR_OK) ret = CloneExtKsfName(ctx, &ext[0], &ext[1]);
    p.ksfNames = names;
    p.extNames = ext;
    p.hwFlag = hwFlag;
    p.hwParam = hwParam;
    p.hwParamLen = hwParamLen;
    p.enclave = enclave;
    p.haveHw = haveHw;
    p.teeParam = teeParam;
  }
  if (ret == KZR_OK && (ret = FinalizeKzr(ctx, 0, 0, 0)) != KZR_OK) {
    KZR_LOG_ERR(ctx, "KZR Finalize ret %lu", ret);
  }
  if (ret == KZR_OK && (ret = KzrInitializeEx(ctx, &p, 0)) == KZR_OK) {
    KZR_LOG(ctx, VBRN_LOG_INFO, "KzrResetEx success %d kzr mode = %d", static_cast<int>(hwFlag),
            static_cast<int>(p.ksfMode));
  }
  if (ret != KZR_OK) ResetAsymFuns();
  KzrThreadUnlock(ctx, 1, KZR_LOCK_MASK_ALL);
  for (char *n : names) KZR_MEM_FREE(ctx, n);
  for (char *n : ext) KZR_MEM_FREE(ctx, n);
  return ret;
}

uint64_t KzrSetRoleType(KzrCtx *ctx, uint32_t role) {
  uint64_t ret = KzrCheckKzrCtx(ctx);
  if (ret != KZR_OK) return ret;
  if (role > 1 || (role == 1 && ctx->ksfMode == 1)) {
    KZR_LOG_ERR(ctx, "RoleType is wrong Pls reset the role type");
    return KZR_ERR_ROLE_TYPE;
  }
  PriKzrSysSetRole(ctx, role);
  return KZR_OK;
}

// ---- platform-layer entry points ---------------------------------------------------------

uint64_t VbrnSetRole(uint32_t role) {
  PriKzrSysSetRole(GetKzrCtx(), role);
  return KZR_OK;
}

uint64_t VbrnInitializeEx(uint32_t role, const char *const *ksfNames, const void *,
                          const uint32_t *options) {
  KzrSysInitParam p = {};
  p.role = role;
  p.ksfNames = ksfNames;
  if (options != nullptr) {
    p.thirdBackup = options[0];
    p.deleteOnFail = options[1];
  }
  return InitializeKzr(GetKzrCtx(), &p);
}

uint64_t VbrnInitializeHw(uint32_t role, const char *const *ksfNames, uint32_t softLevelRk,
                          const void *hwParam, uint32_t hwParamLen, const uint32_t *options) {
  KzrSysInitParam p = {};
  p.role = role;
  p.ksfNames = ksfNames;
  p.hwFlag = 1;
  p.softLevelRk = softLevelRk;
  p.hwParam = hwParam;
  p.hwParamLen = hwParamLen;
  if (options != nullptr) {
    p.thirdBackup = options[0];
    p.deleteOnFail = options[1];
  }
  return InitializeKzr(GetKzrCtx(), &p);
}

uint64_t VbrnInitializeKzr(const KzrInitParam *param) {
  KzrSysInitParam p;
  uint64_t ret = PrepareInitializeKzr(GetKzrCtx(), param, &p, 0);
  return ret != KZR_OK ? ret : InitializeKzr(GetKzrCtx(), &p);
}

uint64_t VbrnFinalizeEx(void) {
  KzrCtx *ctx = GetKzrCtx();
  uint64_t ret = KzrFinalizeEx(ctx);
  VbrnFinalizeLock(ctx);
  KZR_LOG(ctx, VBRN_LOG_INFO, "VBRN finalized.");
  return ret;
}

uint64_t VbrnResetEx(void) {
  KzrCtx *ctx = GetKzrCtx();
  KZR_LOG(ctx, VBRN_LOG_INFO, "VBRN VLT Reset.");
  return KzrResetEx(ctx, 0, nullptr, 0, 0, 0, nullptr);
}

uint64_t VbrnResetHw(const void *hwParam, uint32_t hwParamLen) {
  return KzrResetEx(GetKzrCtx(), 1, hwParam, hwParamLen, 0, 0, nullptr);
}

const char *VbrnGetVersion(void) { return "KZR 24.0.0"; }

}  // extern "C"
