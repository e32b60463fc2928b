// The public change operations. Each checks the context (or only that the
// component is usable) and its arguments, takes its lock mask (locks 0, 1,
// 3 in that order, released in the same order), runs its precondition,
// refuses (321) what needs key-store files in a context without them, and
// delegates to the key-store changes. Notifications of removed keys and of
// status changes go out after the locks are released.
#include <string.h>

#include <vector>

#include "cac_env.h"
#include "kzr_api.h"
#include "kzr_change.h"
#include "kzr_codes.h"
#include "kzr_ctx.h"
#include "kzr_ksfsafe.h"
#include "kzr_ksm.h"
#include "kzr_mkf.h"
#include "kzr_notify.h"
#include "kzr_sys.h"
#include "vbrn_util.h"

namespace {

constexpr uint32_t kMask0 = KZR_LOCK_MASK_0;
constexpr uint32_t kMask1 = KZR_LOCK_MASK_1;
constexpr uint32_t kMask01 = KZR_LOCK_MASK_0 | KZR_LOCK_MASK_1;
constexpr uint32_t kMask03 = KZR_LOCK_MASK_0 | KZR_LOCK_MASK_3;
constexpr uint32_t kMask13 = KZR_LOCK_MASK_1 | KZR_LOCK_MASK_3;
constexpr uint32_t kRegisterMax = KZR_MK_CREATE_MAX;
constexpr uint32_t kAsymKeyLenMax = 512;
constexpr uint32_t kPrivateFirst = 1024;
constexpr uint32_t kPrivateLast = 1056;
constexpr uint32_t kDomainIdMax = 1023;

enum class Pre { kNone, kRunning, kChange };

// The context check, or with usable only the locks-ready check.
uint64_t Entry(KzrCtx *ctx, bool usable) {
  if (!usable) return KzrCheckKzrCtx(ctx);
  return ctx != nullptr && CanUseKzr(ctx) == 1 ? uint64_t{KZR_OK} : uint64_t{KZR_ERR_NOT_USABLE};
}

uint64_t Precondition(KzrCtx *ctx, Pre pre) {
  if (pre == Pre::kRunning) return MemCheckKsfMemAndCfg(ctx);
  if (pre == Pre::kChange) return MemCheckKsfMemAndCfgEx(ctx);
  return KZR_OK;
}

// op under mask after the precondition.
template <typename Op>
uint64_t Locked(KzrCtx *ctx, uint32_t mask, Pre pre, Op op) {
  KzrThreadLock(ctx, 1, mask);
  uint64_t ret = Precondition(ctx, pre);
  if (ret == KZR_OK) ret = op();
  KzrThreadUnlock(ctx, 1, mask);
  return ret;
}

uint64_t ParamInvalid(KzrCtx *ctx, const char *who, int line) {
  KZR_LOG_ERR(ctx, "%s - %d, parameter invalid.", who, line);
  return KZR_ERR_PARAM;
}

uint64_t NoKsf(KzrCtx *ctx, const char *msg = nullptr) {
  if (msg != nullptr) KZR_LOG_ERR(ctx, "%s", msg);
  return KZR_ERR_NO_KSF_FILES;
}

bool WithoutKsf(KzrCtx *ctx) { return ctx->ksfMode == 1; }

bool IsPrivateDomain(uint32_t id) { return id >= kPrivateFirst && id <= kPrivateLast; }
bool ExportableDomainId(uint32_t id) { return id <= kDomainIdMax || id == KZR_ALL_DOMAINS; }

bool EmptyName(const char *name) { return name == nullptr || name[0] == '\0'; }

// The batch check of creation and activation: the entries' domains pass
// the domain check, none twice. *shared is 1 when one of them is shared.
uint64_t BatchCheckDomainInfo(KzrCtx *ctx, const KzrMkBatch *batch, uint32_t *shared) {
  if (batch == nullptr || batch->count < 1 || batch->entries == nullptr) {
    return ParamInvalid(ctx, "BatchCheckDomainInfo", __LINE__);
  }
  uint64_t ret = MemCheckKsfMemAndCfg(ctx);
  if (ret != KZR_OK) return ret;
  if (static_cast<uint32_t>(batch->count) > CfgGetDomainCount(ctx)) {
    KZR_LOG_ERR(ctx, "The number of keys created in batch exceed domain count");
    return KZR_ERR_BATCH_DOMAINS;
  }
  VbrnArr *seen = VbrnArrInitialize(ctx, 0, sizeof(KzrMkBatchEntry), VBRN_ARR_DEFAULT_GROW,
                                    CompareDomainIdForArr, nullptr);
  if (seen == nullptr) return KZR_ERR_MALLOC;
  *shared = 0;
  for (int32_t i = 0; i < batch->count && ret == KZR_OK; i++) {
    uint32_t s = 0;
    if ((ret = MemCheckCfgDomain(ctx, batch->entries[i].domainId, &s)) != KZR_OK) break;
    *shared |= s;
    ret = VbrnArrAddOrderlyNotRepeat(ctx, seen, &batch->entries[i]);
  }
  VbrnArrFinalize(ctx, seen);
  return ret;
}

// The remove check of removal by count.
uint64_t BatchRmvCheckDomainInfo(KzrCtx *ctx, uint32_t count, const KzrRmvMkCountInfo *list,
                                 uint32_t *shared) {
  if (list == nullptr || count == 0) return ParamInvalid(ctx, "BatchRmvCheckDomainInfo", __LINE__);
  uint64_t ret = MemCheckKsfMemAndCfg(ctx);
  if (ret != KZR_OK) return ret;
  if (count > CfgGetDomainCount(ctx)) {
    KZR_LOG_ERR(ctx, "The number of keys created in batch exceed domain count");
    return KZR_ERR_BATCH_DOMAINS;
  }
  VbrnArr *seen = VbrnArrInitialize(ctx, 0, sizeof(KzrRmvMkCountInfo), VBRN_ARR_DEFAULT_GROW,
                                    CompareDomainIdForArr, nullptr);
  if (seen == nullptr) return KZR_ERR_MALLOC;
  *shared = 0;
  for (uint32_t i = 0; i < count && ret == KZR_OK; i++) {
    uint32_t s = 0;
    if ((ret = MemCheckCfgDomain(ctx, list[i].domainId, &s)) != KZR_OK) break;
    *shared |= s;
    if ((ret = VbrnArrAddOrderlyNotRepeat(ctx, seen, const_cast<KzrRmvMkCountInfo *>(&list[i]))) !=
        KZR_OK) {
      break;
    }
    ret = CheckRmvMkCount(ctx, list[i].domainId, list[i].count);
  }
  VbrnArrFinalize(ctx, seen);
  return ret;
}

void NotifyRemoved(KzrCtx *ctx, const KzrMkInfo &info) {
  KzrNotifyMkChanged(ctx, &info, KZR_CHANGE_REMOVED);
  KZR_LOG(ctx, VBRN_LOG_INFO, "Del MK(DomainId=%u, KeyId=%u, KeyType=%u).", info.domainId,
          info.keyId, info.keyType);
}

uint64_t CheckRootKeyCfg(KzrCtx *ctx, const KzrRootKeyCfg *cfg) {
  if (cfg == nullptr) return ParamInvalid(ctx, "CheckRootKeyCfg", __LINE__);
  if (cfg->validity == 0 || cfg->rmkIter == 0) {
    KZR_LOG_ERR(ctx, "'validity' or 'rmkIter' invalid");
    return KZR_ERR_PARAM;
  }
  if (cfg->validity > KZR_ROOT_KEY_VALIDITY_MAX) {
    KZR_LOG_ERR(ctx, "'validity'(%d) is not correct.", static_cast<int>(cfg->validity));
    return KZR_ERR_PARAM;
  }
  return KZR_OK;
}

uint64_t RefusePrivate(KzrCtx *ctx, uint32_t domainId, const char *msg) {
  if (!IsPrivateDomain(domainId)) return KZR_OK;
  if (msg != nullptr) KZR_LOG_ERR(ctx, "%s", msg);
  return KZR_ERR_PRIVATE_DOMAIN;
}

uint64_t CheckKeyTypeCfg(KzrCtx *ctx, const KzrKeyTypeCfg *kt) {
  if (kt == nullptr) return ParamInvalid(ctx, "CheckKeyTypeCfg", __LINE__);
  if (IsAsymKeyType(kt->keyType) == 1) {
    if (kt->keyLen == 0 || kt->keyLen > kAsymKeyLenMax) {
      KZR_LOG_ERR(ctx, "orsel keyLen invalid. it must not over %u", kAsymKeyLenMax);
      return KZR_ERR_PARAM;
    }
  } else if (kt->keyType != 3) {
    KZR_LOG_ERR(ctx, "Input keyTypeCfg->keyType(%u) invalid.", kt->keyType);
    return KZR_ERR_PARAM;
  } else if (kt->keyLen == 0 || kt->keyLen > kRegisterMax) {
    KZR_LOG_ERR(ctx, "Input keyTypeCfg->keyLen invalid. it must not over %u", kRegisterMax);
    return KZR_ERR_PARAM;
  }
  if (kt->lifeDays == 0 || kt->lifeDays > KZR_KEY_LIFE_DAYS_MAX) {
    KZR_LOG_ERR(ctx, "'KeyLifeDays'(%d) is not proper.", static_cast<int>(kt->lifeDays));
    return KZR_ERR_PARAM;
  }
  return KZR_OK;
}

bool PasswordOk(const uint8_t *pwd, uint32_t len) {
  return pwd != nullptr && len >= 1 && len <= MKF_PWD_MAX;
}

template <typename Read>
uint64_t UpdateNumFromMem(KzrCtx *ctx, uint32_t *count, Read read) {
  uint64_t ret = Entry(ctx, false);
  if (ret != KZR_OK) return ret;
  if (count == nullptr) return ParamInvalid(ctx, "GetUpdateNumFromMem", __LINE__);
  return Locked(ctx, kMask0, Pre::kRunning, [&] { return read(ctx, count); });
}

template <typename Read>
uint64_t UpdateNumFromFile(KzrCtx *ctx, const char *fileName, uint32_t *count, Read read) {
  uint64_t ret = Entry(ctx, false);
  if (ret != KZR_OK) return ret;
  if (EmptyName(fileName) || count == nullptr) {
    return ParamInvalid(ctx, "GetUpdateNumFromFile", __LINE__);
  }
  return Locked(ctx, kMask0, Pre::kNone, [&] { return read(ctx, fileName, count); });
}

// The checks of a generation before its locks.
uint64_t GeneratePrepare(KzrCtx *ctx, const char *fileName) {
  uint64_t ret = Entry(ctx, false);
  if (ret != KZR_OK) return ret;
  if ((ret = CacNotSupportUnderTee(ctx)) != KZR_OK) return ret;
  if (EmptyName(fileName)) {
    KZR_LOG_ERR(ctx, "KzrGenerateKsfPrepare input a null string");
    return KZR_ERR_PARAM;
  }
  return KZR_OK;
}

}  // namespace

extern "C" {

// ---- master keys ----------------------------------------------------------------------

uint64_t MultiKzrCreateMk(KzrCtx *ctx, uint32_t domainId, uint32_t *keyId) {
  uint64_t ret = Entry(ctx, true);
  if (ret != KZR_OK) return ret;
  if (keyId == nullptr) return ParamInvalid(ctx, "MultiKzrCreateMk", __LINE__);
  return Locked(ctx, kMask01, Pre::kNone, [&] {
    uint32_t shared = 0;
    uint64_t r = MemCheckKsfMemAndCfgDomain(ctx, domainId, &shared);
    if (r != KZR_OK) return r;
    KzrMkBatchEntry e = {domainId, 0, {}};
    KzrMkBatch one = {1, &e};
    r = MemBatchCreateMkEx(ctx, &one, shared);
    if (r == KZR_OK) *keyId = e.keyId;
    return r;
  });
}

uint64_t MultiKzrBatchCreateMk(KzrCtx *ctx, KzrMkBatch *batch) {
  uint64_t ret = Entry(ctx, false);
  if (ret != KZR_OK) return ret;
  return Locked(ctx, kMask01, Pre::kNone, [&] {
    uint32_t shared = 0;
    uint64_t r = BatchCheckDomainInfo(ctx, batch, &shared);
    return r != KZR_OK ? r : MemBatchCreateMkEx(ctx, batch, shared);
  });
}

uint64_t MultiKzrRegisterMk(KzrCtx *ctx, uint32_t domainId, uint32_t keyId, const uint8_t *key,
                            uint32_t keyLen) {
  uint64_t ret = Entry(ctx, false);
  if (ret != KZR_OK) return ret;
  if (key == nullptr || keyLen == 0 || keyLen > kRegisterMax) {
    return ParamInvalid(ctx, "MultiKzrRegisterMk", __LINE__);
  }
  ret = Locked(ctx, kMask01, Pre::kNone, [&] {
    uint32_t shared = 0;
    uint64_t r = MemCheckKsfMemAndCfgDomain(ctx, domainId, &shared);
    if (r == KZR_OK) r = CheckDomainKeyType(ctx, domainId, 0);
    KzrKeyDesc d = {key, keyLen};
    return r != KZR_OK ? r : MemRegisterMkEx(ctx, domainId, keyId, shared, nullptr, &d, 0);
  });
  if (ret == KZR_OK) {
    KZR_LOG(ctx, VBRN_LOG_INFO, "KzrRegisterMkEx success domain %u id %u", domainId, keyId);
  }
  return ret;
}

uint64_t MultiKzrRegisterCipherMk(KzrCtx *ctx, uint32_t domainId, uint32_t keyId,
                                  const VbrnBuff *key, const VbrnBuff *protect) {
  uint64_t ret = Entry(ctx, false);
  if (ret != KZR_OK) return ret;
  if (ctx->isEnclave != 1) {
    KZR_LOG_ERR(ctx, "%s - %d, normal kzr is not support.", "KzrRegisterCipherMk", __LINE__);
    return KZR_ERR_NOT_SUPPORTED_MODE;
  }
  if (key == nullptr || key->data == nullptr || protect == nullptr || protect->data == nullptr) {
    return ParamInvalid(ctx, "KzrRegisterCipherMk", __LINE__);
  }
  if (WithoutKsf(ctx)) return NoKsf(ctx, "KZR init with no KSF not support export operate.");
  return Locked(ctx, kMask01, Pre::kNone, [&] {
    uint32_t shared = 0;
    uint64_t r = MemCheckKsfMemAndCfgDomain(ctx, domainId, &shared);
    KzrKeyDesc d = {key->data, key->len};
    return r != KZR_OK ? r
                       : MemRegisterMkEx(ctx, domainId, keyId, shared, protect, &d,
                                         KZR_TA_MODE_REGISTER);
  });
}

uint64_t MultiKzrRmvMk(KzrCtx *ctx, uint32_t domainId, uint32_t keyId) {
  uint64_t ret = Entry(ctx, false);
  if (ret != KZR_OK) return ret;
  KzrMkInfo removed = {};
  ret = Locked(ctx, kMask01, Pre::kNone, [&] {
    uint32_t shared = 0;
    uint64_t r = MemCheckKsfMemAndCfgDomain(ctx, domainId, &shared);
    return r != KZR_OK ? r : MemRmvMk(ctx, domainId, keyId, shared, &removed);
  });
  if (ret != KZR_OK) return ret;
  KZR_LOG(ctx, VBRN_LOG_INFO, "KzrRmvMk success domain %u id %u", domainId, keyId);
  NotifyRemoved(ctx, removed);
  return KZR_OK;
}

uint64_t MultiKzrBatchRmvMkByCount(KzrCtx *ctx, uint32_t listCount, KzrRmvMkCountInfo *list) {
  uint64_t ret = Entry(ctx, false);
  if (ret != KZR_OK) return ret;
  std::vector<KzrRmvByCountResult> results;
  ret = Locked(ctx, kMask01, Pre::kNone, [&] {
    uint32_t shared = 0;
    uint64_t r = BatchRmvCheckDomainInfo(ctx, listCount, list, &shared);
    if (r != KZR_OK) return r;
    results.assign(listCount, KzrRmvByCountResult{});
    return MemBatchRmvMkByCount(ctx, listCount, list, results.data(), shared);
  });
  // The removed counts of a removal that ran: 0 when it failed.
  for (uint32_t i = 0; i < results.size(); i++) {
    list[i].removed = ret == KZR_OK ? results[i].count : 0;
  }
  if (ret == KZR_OK) {
    for (const KzrRmvByCountResult &r : results) {
      for (uint32_t k = 0; k < r.count; k++) NotifyRemoved(ctx, r.infos[k]);
    }
  }
  if (!results.empty()) KzrFreeRmvResults(ctx, results.data(), static_cast<uint32_t>(results.size()));
  return ret;
}

uint64_t MultiKzrRmvMkByCount(KzrCtx *ctx, uint32_t domainId, int32_t count, uint32_t *removed) {
  uint64_t ret = Entry(ctx, false);
  if (ret != KZR_OK) return ret;
  if (removed == nullptr) return ParamInvalid(ctx, "MultiKzrRmvMkByCount", __LINE__);
  KzrRmvMkCountInfo one = {domainId, count, 0};
  ret = MultiKzrBatchRmvMkByCount(ctx, 1, &one);
  *removed = one.removed;
  return ret;
}

uint64_t MultiKzrBatchActivateMk(KzrCtx *ctx, const KzrMkBatch *batch) {
  uint64_t ret = Entry(ctx, false);
  if (ret != KZR_OK) return ret;
  return Locked(ctx, kMask01, Pre::kNone, [&] {
    uint32_t shared = 0;
    uint64_t r = BatchCheckDomainInfo(ctx, batch, &shared);
    if (r != KZR_OK) return r;
    VbrnArr *infos = KzrNewMkInfoArr(ctx);
    if (infos == nullptr) return uint64_t{KZR_ERR_MALLOC};
    r = MemBatchActivateMk(ctx, batch, infos, shared);
    for (int32_t i = 0; r == KZR_OK && i < VbrnArrGetCount(infos); i++) {
      const KzrMkInfo *m = static_cast<const KzrMkInfo *>(VbrnArrGetAt(infos, i));
      if (m->status == 1) {
        KZR_LOG(ctx, VBRN_LOG_INFO,
                "The MK (DomainId=%u, KeyId=%u) is activated, other keys of this domain is "
                "deactivated.",
                m->domainId, m->keyId);
      } else {
        KzrNotifyMkChanged(ctx, m, KZR_CHANGE_DEACTIVATED);
      }
    }
    VbrnArrFinalize(ctx, infos);
    return r;
  });
}

uint64_t MultiKzrActivateMk(KzrCtx *ctx, uint32_t domainId, uint32_t keyId) {
  KzrMkBatchEntry e = {domainId, keyId, {}};
  KzrMkBatch one = {1, &e};
  return MultiKzrBatchActivateMk(ctx, &one);
}

uint64_t MultiKzrSetMkStatus(KzrCtx *ctx, uint32_t domainId, uint32_t keyId, uint8_t status) {
  uint64_t ret = Entry(ctx, false);
  if (ret != KZR_OK) return ret;
  if (status > 2) return ParamInvalid(ctx, "MultiKzrSetMkStatus", __LINE__);
  uint32_t changed = 0;
  KzrMkInfo info = {};
  ret = Locked(ctx, kMask0, Pre::kNone, [&] {
    uint32_t shared = 0;
    uint64_t r = MemCheckKsfMemAndCfgDomain(ctx, domainId, &shared);
    return r != KZR_OK ? r : MemSetMkStatus(ctx, domainId, keyId, shared, status, &changed, &info);
  });
  if (ret == KZR_OK && changed == 1) {
    KzrNotifyMkChanged(ctx, &info, GetNotifyStatus(status));
    KZR_LOG(ctx, VBRN_LOG_INFO, "The MK(DomainId=%u, KeyId=%u)'s status change to %hhu .",
            domainId, keyId, status);
  }
  return ret;
}

// ---- root key and mask ------------------------------------------------------------------

uint64_t MultiKzrUpdateRootKey(KzrCtx *ctx, const uint8_t *material, uint32_t len) {
  uint64_t ret = Entry(ctx, false);
  if (ret != KZR_OK) return ret;
  if (material == nullptr && len != 0) return ParamInvalid(ctx, "MultiKzrUpdateRootKey", __LINE__);
  // Locks 0 and 3 are taken by the update itself.
  return UpdateRootKey(ctx, material, len, 1);
}

uint64_t MultiKzrSetRootKeyCfg(KzrCtx *ctx, const KzrRootKeyCfg *cfg) {
  uint64_t ret = Entry(ctx, false);
  if (ret != KZR_OK) return ret;
  if ((ret = CheckRootKeyCfg(ctx, cfg)) != KZR_OK) return ret;
  return Locked(ctx, kMask13, Pre::kChange, [&] {
    if (WithoutKsf(ctx)) return NoKsf(ctx);
    uint64_t r = CfgSetRootKeyCfg(ctx, cfg);
    if (r == KZR_OK) KZR_LOG(ctx, VBRN_LOG_INFO, "New Rootkey Config set.");
    return r;
  });
}

uint64_t MultiKzrGetRootKeyCfg(KzrCtx *ctx, KzrRootKeyCfg *cfg) {
  uint64_t ret = Entry(ctx, false);
  if (ret != KZR_OK) return ret;
  if (cfg == nullptr) return ParamInvalid(ctx, "MultiKzrGetRootKeyCfg", __LINE__);
  return Locked(ctx, kMask1, Pre::kRunning, [&] { return CfgGetRootKeyCfg(ctx, cfg); });
}

uint64_t MultiKzrSetMkMaxCount(KzrCtx *ctx, uint32_t count) {
  uint64_t ret = Entry(ctx, false);
  if (ret != KZR_OK) return ret;
  return Locked(ctx, kMask0, Pre::kChange, [&] {
    uint32_t held = KsmGetKeyCount(ctx, ctx->ksfMem);
    if (count > KZR_MK_MAX_COUNT || count < held) {
      KZR_LOG_ERR(ctx, "Input max count %u invalid, it must be %u to %u.", count, held,
                  KZR_MK_MAX_COUNT);
      return uint64_t{KZR_ERR_PARAM};
    }
    CfgSetMkMaxCount(ctx, count);
    return uint64_t{KZR_OK};
  });
}

uint64_t MultiKzrRefreshMkMask(KzrCtx *ctx) {
  uint64_t ret = Entry(ctx, false);
  if (ret != KZR_OK) return ret;
  return Locked(ctx, kMask03, Pre::kRunning, [&] { return MemRefreshMkMaskEx(ctx); });
}

uint64_t MultiKzrSecureEraseKeystore(KzrCtx *ctx) {
  uint64_t ret = Entry(ctx, false);
  if (ret != KZR_OK) return ret;
  bool erased = false;
  ret = Locked(ctx, kMask03, Pre::kChange, [&] {
    if (WithoutKsf(ctx)) return NoKsf(ctx);
    erased = true;
    return SecureEraseKeystore(ctx);
  });
  if (!erased) return ret;
  KZR_LOG(ctx, VBRN_LOG_INFO, "Erase keystore.");
  uint64_t fin = FinalizeKzr(ctx, 1, 0, 1);
  // A copy that could not be erased is reported, not hidden behind the
  // finalisation's success.
  return ret != KZR_OK ? ret : fin;
}

// ---- domains ----------------------------------------------------------------------------

uint64_t MultiKzrAddDomainMul(KzrCtx *ctx, const KzrDomainCfg *domain) {
  uint64_t ret = Entry(ctx, false);
  if (ret != KZR_OK) return ret;
  if (domain == nullptr) return ParamInvalid(ctx, "MultiKzrAddDomainMul", __LINE__);
  if ((ret = RefusePrivate(ctx, domain->domainId, nullptr)) != KZR_OK) return ret;
  if (domain->domainType > 2) {
    KZR_LOG_ERR(ctx, "'domainType' invalid.");
    return KZR_ERR_DOMAIN_TYPE;
  }
  if (domain->domainKeyFrom > 1) {
    KZR_LOG_ERR(ctx, "'domainKeyFrom' invalid.");
    return KZR_ERR_PARAM;
  }
  return Locked(ctx, KZR_LOCK_MASK_ALL, Pre::kChange, [&] { return MemAddDomainEx(ctx, domain); });
}

uint64_t MultiKzrRmvDomain(KzrCtx *ctx, uint32_t domainId) {
  uint64_t ret = Entry(ctx, false);
  if (ret != KZR_OK) return ret;
  ret = RefusePrivate(ctx, domainId, "KzrRmvDomainEx domainId may not privacy domain");
  if (ret != KZR_OK) return ret;
  return Locked(ctx, kMask13, Pre::kChange, [&] { return CfgRmvDomainEx(ctx, domainId); });
}

uint64_t MultiKzrAddDomainKeyType(KzrCtx *ctx, uint32_t domainId, const KzrKeyTypeCfg *keyType) {
  uint64_t ret = Entry(ctx, true);
  if (ret != KZR_OK) return ret;
  if ((ret = RefusePrivate(ctx, domainId, nullptr)) != KZR_OK) return ret;
  if ((ret = CheckKeyTypeCfg(ctx, keyType)) != KZR_OK) return ret;
  return Locked(ctx, kMask13, Pre::kChange,
                [&] { return CfgAddDomainKeyTypeEx(ctx, domainId, keyType); });
}

uint64_t MultiKzrRmvDomainKeyType(KzrCtx *ctx, uint32_t domainId, uint16_t keyType) {
  uint64_t ret = Entry(ctx, false);
  if (ret != KZR_OK) return ret;
  ret = RefusePrivate(ctx, domainId, "KzrRmvDomainKeyTypeEx domainId may not privacy domain");
  if (ret != KZR_OK) return ret;
  return Locked(ctx, kMask1, Pre::kChange,
                [&] { return CfgRmvDomainKeyTypeEx(ctx, domainId, keyType); });
}

int32_t MultiKzrGetDomainCount(KzrCtx *ctx) {
  if (Entry(ctx, false) != KZR_OK) return -1;
  int32_t n = -1;
  Locked(ctx, kMask1, Pre::kRunning, [&] {
    n = static_cast<int32_t>(CfgGetDomainCount(ctx));
    return uint64_t{KZR_OK};
  });
  return n;
}

uint64_t MultiKzrGetDomain(KzrCtx *ctx, int32_t index, KzrDomainCfg *domain) {
  uint64_t ret = Entry(ctx, true);
  if (ret != KZR_OK) return ret;
  if (index < 0 || domain == nullptr) return ParamInvalid(ctx, "MultiKzrGetDomain", __LINE__);
  return Locked(ctx, kMask1, Pre::kRunning,
                [&] { return CfgGetDomain(ctx, static_cast<uint32_t>(index), domain); });
}

// ---- key-store files ----------------------------------------------------------------------

uint64_t MultiKzrGenerateKsfAll(KzrCtx *ctx, const char *fileName) {
  uint64_t ret = GeneratePrepare(ctx, fileName);
  if (ret != KZR_OK) return ret;
  return Locked(ctx, kMask0, Pre::kChange, [&] {
    return WithoutKsf(ctx) ? NoKsf(ctx) : MemGenerateKsfAll(ctx, fileName);
  });
}

uint64_t MultiKzrGenerateKsfByDomain(KzrCtx *ctx, uint32_t domainId, const char *fileName) {
  uint64_t ret = GeneratePrepare(ctx, fileName);
  if (ret != KZR_OK) return ret;
  return Locked(ctx, kMask0, Pre::kChange, [&] {
    return WithoutKsf(ctx) ? NoKsf(ctx) : MemGenerateKsfByDomain(ctx, domainId, fileName);
  });
}

uint64_t MultiKzrGenerateKsfAs(KzrCtx *ctx, uint16_t version, const char *fileName) {
  uint64_t ret = Entry(ctx, true);
  if (ret != KZR_OK) return ret;
  if (EmptyName(fileName)) {
    KZR_LOG_ERR(ctx, "KzrGenerateKsfAs input a null string");
    return KZR_ERR_PARAM;
  }
  if (version != 1 && version != 2) {
    KZR_LOG_ERR(ctx, "KzrGenerateKsfAs version %hu", version);
    return KZR_ERR_PARAM;
  }
  return Locked(ctx, kMask01, Pre::kChange, [&] {
    return WithoutKsf(ctx) ? NoKsf(ctx) : MemGenerateV1V2V3Ksf(ctx, version, fileName);
  });
}

uint64_t MultiKzrReGenerateKsf(KzrCtx *ctx) {
  uint64_t ret = Entry(ctx, false);
  if (ret != KZR_OK) return ret;
  if ((ret = CacNotSupportUnderTee(ctx)) != KZR_OK) return ret;
  return Locked(ctx, kMask0, Pre::kChange,
                [&] { return WithoutKsf(ctx) ? NoKsf(ctx) : MemReGenerateKsf(ctx); });
}

uint64_t MultiKzrCheckKeyStore(KzrCtx *ctx, uint32_t flag, uint64_t *result) {
  uint64_t ret = Entry(ctx, false);
  if (ret != KZR_OK) return ret;
  if (flag == 1) {
    if (result == nullptr) return ParamInvalid(ctx, "MultiKzrCheckKeyStore", __LINE__);
    *result = 0;
  }
  return Locked(ctx, kMask0, Pre::kChange, [&] {
    return WithoutKsf(ctx) ? NoKsf(ctx) : MemCheckKeyStore(ctx, flag, result);
  });
}

uint64_t MultiKzrGetUpdateNumFromMem(KzrCtx *ctx, uint32_t *count) {
  return UpdateNumFromMem(ctx, count, MemGetKsfUpdateNumFromMem);
}

uint64_t MultiKzrGetSharedMkUpdateNumFromMem(KzrCtx *ctx, uint32_t *count) {
  return UpdateNumFromMem(ctx, count, MemGetSharedMkUpdateNumFromMem);
}

uint64_t MultiKzrGetUpdateNumFromFile(KzrCtx *ctx, const char *fileName, uint32_t *count) {
  return UpdateNumFromFile(ctx, fileName, count, GetKsfUpdateNumberFromKeystore);
}

uint64_t MultiKzrGetSharedMkUpdateNumFromFile(KzrCtx *ctx, const char *fileName, uint32_t *count) {
  return UpdateNumFromFile(ctx, fileName, count, GetSharedMkUpdateNumberFromKsf);
}

uint64_t MultiKzrIsMemAndKsfCnfSame(KzrCtx *ctx, uint32_t *same) {
  uint64_t ret = Entry(ctx, false);
  if (ret != KZR_OK) return ret;
  if (same == nullptr) return ParamInvalid(ctx, "MultiKzrIsMemAndKsfCnfSame", __LINE__);
  return Locked(ctx, KZR_LOCK_MASK_ALL, Pre::kNone,
                [&] { return WithoutKsf(ctx) ? NoKsf(ctx) : IsMemAndKsfCnfSame(ctx, same); });
}

uint64_t MultiKzrGetKsfVersion(KzrCtx *ctx, const char *const *names, uint16_t *version) {
  if (ctx == nullptr) return KZR_ERR_PARAM;
  if (ctx->cbRegistered != 1) return KZR_ERR_NOT_REGISTERED;
  if (names == nullptr || names[0] == nullptr || version == nullptr) {
    return ParamInvalid(ctx, "KzrGetKsfVersion", __LINE__);
  }
  return InternalGetKsfVersion(ctx, names, version);
}

// ---- export and import ----------------------------------------------------------------------

uint64_t MultiKzrExportKsf(KzrCtx *ctx, const char *fileName, const KzrExportParam *param) {
  uint64_t ret = Entry(ctx, false);
  if (ret != KZR_OK) return ret;
  if (EmptyName(fileName) || param == nullptr) return ParamInvalid(ctx, "MultiKzrExportKsf", __LINE__);
  if (!ExportableDomainId(param->domainId)) {
    KZR_LOG_ERR(ctx, "MultiKzrExportKsf keystore domainId arg invalid.");
    return KZR_ERR_PARAM;
  }
  return Locked(ctx, kMask01, Pre::kChange, [&] {
    if (WithoutKsf(ctx)) return NoKsf(ctx, "KZR init with no KSF not support export Ksf.");
    return MemExportKsf(ctx, fileName, param);
  });
}

uint64_t MultiKzrBatchExportKsf(KzrCtx *ctx, const char *fileName,
                                const KzrBatchExportParam *param) {
  uint64_t ret = Entry(ctx, false);
  if (ret != KZR_OK) return ret;
  if (EmptyName(fileName) || param == nullptr) {
    KZR_LOG_ERR(ctx, "MultiKzrBatchExportKsf input invalid param.");
    return KZR_ERR_PARAM;
  }
  return Locked(ctx, kMask01, Pre::kChange, [&] {
    if (WithoutKsf(ctx)) return NoKsf(ctx, "KZR init with no KSF not support export Ksf.");
    if (IsKsfV1(ctx->ksfMem->rk.version) == 1) {
      KZR_LOG_ERR(ctx, "V1 could not export mk.");
      return uint64_t{KZR_ERR_KSF_V1};
    }
    const KzrDomainList *list = param->domains;
    if (list == nullptr || list->ids == nullptr) {
      KZR_LOG_ERR(ctx, "Input invalid export Ksf param.");
      return uint64_t{KZR_ERR_PARAM};
    }
    if (param->withHw > 1) {
      KZR_LOG_ERR(ctx, "Input withHw in ExportKsfParam is invalid.");
      return uint64_t{KZR_ERR_PARAM};
    }
    if (list->count < 1 || list->count > CfgGetDomainCount(ctx)) {
      KZR_LOG_ERR(ctx, "Input domainArray count is invalid.");
      return uint64_t{KZR_ERR_BATCH_DOMAINS};
    }
    if (!(list->count == 1 && list->ids[0] == KZR_ALL_DOMAINS)) {
      for (uint32_t i = 0; i < list->count; i++) {
        KzrDomainElem *d = nullptr;
        if (CfgGetDomainById(ctx, list->ids[i], &d) != KZR_OK) {
          KZR_LOG_ERR(ctx, "Domain %u not found.", list->ids[i]);
          return uint64_t{KZR_ERR_DOMAIN_NOT_FOUND};
        }
        for (uint32_t j = 0; j < i; j++) {
          if (list->ids[j] == list->ids[i]) {
            KZR_LOG_ERR(ctx, "Domain in array is repeat.");
            return uint64_t{KZR_ERR_ARRAY_REPEAT};
          }
        }
      }
    }
    return MemBatchExportKsf(ctx, fileName, param);
  });
}

uint64_t MultiKzrExportKsfByKeys(KzrCtx *ctx, const char *fileName, const KzrExportByKeys *param) {
  uint64_t ret = Entry(ctx, false);
  if (ret != KZR_OK) return ret;
  if (EmptyName(fileName) || param == nullptr || param->entries == nullptr || param->count == 0) {
    KZR_LOG_ERR(ctx, "KzrExportKsfByKeyIds export param is invalid.");
    return KZR_ERR_PARAM;
  }
  if (param->count > KZR_EXPORT_KEYS_MAX) {
    KZR_LOG_ERR(ctx, "KzrExportKsfByKeyIds export keyIds exceed max limit,paircout=%d",
                param->count);
    return KZR_ERR_PARAM;
  }
  for (int32_t i = 0; i < param->count; i++) {
    const KzrExportKeyEntry &e = param->entries[i];
    if (!ExportableDomainId(e.domainId)) {
      KZR_LOG_ERR(ctx, "KzrExportKsfByKeyIds keystore domainId arg invalid.");
      return KZR_ERR_PARAM;
    }
    if (e.hash != nullptr && e.hashLen != KZR_MK_HASH_LEN) {
      KZR_LOG_ERR(ctx, "KzrExportKsfByKeyIds hashLen=%u or hashdata not matching", e.hashLen);
      return KZR_ERR_PARAM;
    }
  }
  return Locked(ctx, kMask01, Pre::kChange, [&] {
    if (WithoutKsf(ctx)) return NoKsf(ctx, "KZR init with no KSF not support export Ksf by keys.");
    return MemExportByKeys(ctx, fileName, param);
  });
}

uint64_t MultiKzrImportKsf(KzrCtx *ctx, const char *fileName, const KzrImportParam *param) {
  uint64_t ret = Entry(ctx, false);
  if (ret != KZR_OK) return ret;
  if (EmptyName(fileName) || param == nullptr) return ParamInvalid(ctx, "KzrImportKsf", __LINE__);
  if (param->domainType > 2) {
    KZR_LOG_ERR(ctx, "KzrImportKsf invalid domainType, domainType:%hhu", param->domainType);
    return KZR_ERR_PARAM;
  }
  if (param->action != KZR_IMPORT_REPLACE && param->action != KZR_IMPORT_INCREMENTAL) {
    KZR_LOG_ERR(ctx, "KzrImportKsf invalid import mk action type, type:%hhu.", param->action);
    return KZR_ERR_PARAM;
  }
  if (!ExportableDomainId(param->domainId)) {
    KZR_LOG_ERR(ctx, "KzrImportKsf keystore domainId arg invalid.");
    return KZR_ERR_PARAM;
  }
  return Locked(ctx, kMask01, Pre::kChange, [&] { return MemImportKsf(ctx, fileName, param); });
}

uint64_t MultiKzrExportMkFileEx(KzrCtx *ctx, uint16_t version, const char *fileName,
                                const uint8_t *pwd, uint32_t pwdLen, uint32_t iter) {
  uint64_t ret = Entry(ctx, true);
  if (ret != KZR_OK) return ret;
  if (version != 1 && version != 2) {
    KZR_LOG_ERR(ctx, "Mkf version invalid, mkfVersion%hu", version);
    return KZR_ERR_PARAM;
  }
  if (EmptyName(fileName) || !PasswordOk(pwd, pwdLen)) {
    return ParamInvalid(ctx, "KzrExportMkFileEx", __LINE__);
  }
  return Locked(ctx, kMask0, Pre::kChange, [&] {
    if (WithoutKsf(ctx)) return NoKsf(ctx);
    return MemExportMkFileEx(ctx, version, fileName, pwd, pwdLen, iter);
  });
}

uint64_t MultiKzrImportMkFileEx(KzrCtx *ctx, const char *fileName, const uint8_t *pwd,
                                uint32_t pwdLen) {
  uint64_t ret = Entry(ctx, true);
  if (ret != KZR_OK) return ret;
  if (EmptyName(fileName) || !PasswordOk(pwd, pwdLen)) {
    return ParamInvalid(ctx, "KzrImportMkFileEx", __LINE__);
  }
  return Locked(ctx, kMask0, Pre::kChange, [&] {
    return MemImportMkFileEx(ctx, fileName, pwd, pwdLen, PriKzrSysGetRole(ctx));
  });
}

// ---- automatic checks, time and fault code ---------------------------------------------------

uint64_t MultiKzrAutoUpdateRk(KzrCtx *ctx, int32_t days) {
  uint64_t ret = Entry(ctx, false);
  if (ret != KZR_OK) return ret;
  if (days < 0) return ParamInvalid(ctx, "MultiKzrAutoUpdateRk", __LINE__);
  return Locked(ctx, kMask0, Pre::kNone, [&] {
    if (WithoutKsf(ctx)) return NoKsf(ctx);
    uint64_t r = MemCheckKsfMemAndCfg(ctx);
    if (r != KZR_OK) return r;
    VbrnDateTime now = {};
    if (VbrnGetUtcDateTime(ctx, &now) != 1) {
      KZR_LOG_ERR(ctx, "Get current UTC failed.");
      return uint64_t{KZR_ERR_UTC_TIME};
    }
    int32_t left = 0;
    if (VbrnDateTimeDiffDay(&now, &ctx->ksfMem->rk.expireTime, &left) != 1) {
      KZR_LOG_ERR(ctx, "Date diff failed.");
      return uint64_t{KZR_ERR_DATE_DIFF};
    }
    if (left > days) return uint64_t{KZR_OK};
    // Lock 0 is held; the update takes no further lock but the swap's.
    return UpdateRootKey(ctx, nullptr, 0, 0);
  });
}

uint64_t MultiKzrAutoCheckDomainLatestMk(KzrCtx *ctx, uint32_t domainId, int32_t days,
                                         uint32_t *update, KzrMkInfo *info, int32_t *daysLeft) {
  uint64_t ret = Entry(ctx, false);
  if (ret != KZR_OK) return ret;
  if (days < 0 || days > KZR_ADVANCE_DAYS_MAX) {
    KZR_LOG_ERR(ctx,
                "Advance update days (%d) can not smaller than zero or larger than 3650000.", days);
    return KZR_ERR_PARAM;
  }
  if (update == nullptr || info == nullptr) {
    return ParamInvalid(ctx, "MultiKzrAutoCheckDomainLatestMk", __LINE__);
  }
  return Locked(ctx, kMask0, Pre::kRunning, [&] {
    *update = 0;
    KzrDomainElem *d = nullptr;
    bool configured = CfgGetDomainById(ctx, domainId, &d) == KZR_OK;
    if (configured) {
      uint64_t r = MemCheckCfgDomain(ctx, domainId, nullptr);
      if (r != KZR_OK) return r;
    }
    VbrnDateTime now = {};
    if (VbrnGetUtcDateTime(ctx, &now) != 1) {
      KZR_LOG_ERR(ctx, "Get current UTC failed.");
      return uint64_t{KZR_ERR_UTC_TIME};
    }
    if (!configured) {
      if (daysLeft != nullptr) *daysLeft = days + 1;
      return uint64_t{KZR_OK};
    }
    const KzrMemMk *best = nullptr;
    int32_t bestLeft = 0;
    for (int32_t i = 0; i < VbrnArrGetCount(ctx->ksfMem->mkArr); i++) {
      const KzrMemMk *m = static_cast<const KzrMemMk *>(VbrnArrGetAt(ctx->ksfMem->mkArr, i));
      if (m == nullptr || m->info.domainId != domainId) continue;
      int32_t left = 0;
      if (VbrnDateTimeDiffDay(&now, &m->info.expireTime, &left) != 1) {
        KZR_LOG_ERR(ctx, "cannot get the diff days");
        return uint64_t{KZR_ERR_DATE_DIFF};
      }
      if (best == nullptr || left > bestLeft) {
        best = m;
        bestLeft = left;
      }
    }
    if (best == nullptr) return uint64_t{KZR_ERR_MK_NOT_FOUND};
    *info = best->info;
    if (daysLeft != nullptr) *daysLeft = bestLeft;
    if (days >= bestLeft) *update = 1;
    return uint64_t{KZR_OK};
  });
}

uint32_t MultiKzrGetUtcDateTime(KzrCtx *ctx, VbrnDateTime *now) {
  if (now == nullptr || ctx == nullptr || CanUseKzr(ctx) != 1) return 0;
  uint32_t ok = 0;
  Locked(ctx, kMask0, Pre::kNone, [&] {
    ok = VbrnGetUtcDateTime(ctx, now) == 1 ? 1 : 0;
    return uint64_t{KZR_OK};
  });
  return ok;
}

uint32_t MultiKzrDateTimeDiffDay(KzrCtx *ctx, const VbrnDateTime *a, const VbrnDateTime *b,
                                 int32_t *days) {
  if (a == nullptr || b == nullptr || days == nullptr || ctx == nullptr || CanUseKzr(ctx) != 1) {
    return 0;
  }
  uint32_t ok = 0;
  Locked(ctx, kMask0, Pre::kNone, [&] {
    ok = VbrnDateTimeDiffDay(a, b, days) == 1 ? 1 : 0;
    return uint64_t{KZR_OK};
  });
  return ok;
}

uint32_t MultiKzrGetFaultCode(KzrCtx *ctx, uint32_t kind) {
  if (Entry(ctx, false) != KZR_OK) return 0;
  uint32_t code = 0;
  Locked(ctx, kMask13, Pre::kRunning, [&] {
    code = kind == 1 ? KzrReadFaultCode(ctx) : 0;
    return uint64_t{KZR_OK};
  });
  return code;
}

// ---- the default context ------------------------------------------------------------------

uint64_t KzrCreateMkEx(uint32_t domainId, uint32_t *keyId) {
  return MultiKzrCreateMk(GetKzrCtx(), domainId, keyId);
}
uint64_t KzrBatchCreateMkEx(KzrMkBatch *batch) { return MultiKzrBatchCreateMk(GetKzrCtx(), batch); }
uint64_t KzrRegisterMkEx(uint32_t domainId, uint32_t keyId, const uint8_t *key, uint32_t keyLen) {
  return MultiKzrRegisterMk(GetKzrCtx(), domainId, keyId, key, keyLen);
}
uint64_t KzrRegisterCipherMk(uint32_t domainId, uint32_t keyId, const VbrnBuff *key,
                             const VbrnBuff *protect) {
  return MultiKzrRegisterCipherMk(GetKzrCtx(), domainId, keyId, key, protect);
}
uint64_t KzrRmvMk(uint32_t domainId, uint32_t keyId) {
  return MultiKzrRmvMk(GetKzrCtx(), domainId, keyId);
}
uint64_t KzrRmvMkByCount(uint32_t domainId, int32_t count, uint32_t *removed) {
  return MultiKzrRmvMkByCount(GetKzrCtx(), domainId, count, removed);
}
uint64_t KzrBatchRmvMkByCount(uint32_t listCount, KzrRmvMkCountInfo *list) {
  return MultiKzrBatchRmvMkByCount(GetKzrCtx(), listCount, list);
}
uint64_t KzrActivateMk(uint32_t domainId, uint32_t keyId) {
  return MultiKzrActivateMk(GetKzrCtx(), domainId, keyId);
}
uint64_t KzrBatchActivateMk(const KzrMkBatch *batch) {
  return MultiKzrBatchActivateMk(GetKzrCtx(), batch);
}
uint64_t KzrSetMkStatus(uint32_t domainId, uint32_t keyId, uint8_t status) {
  return MultiKzrSetMkStatus(GetKzrCtx(), domainId, keyId, status);
}
uint64_t KzrUpdateRootKey(const uint8_t *material, uint32_t len) {
  return MultiKzrUpdateRootKey(GetKzrCtx(), material, len);
}
uint64_t KzrSetRootKeyCfg(const KzrRootKeyCfg *cfg) {
  return MultiKzrSetRootKeyCfg(GetKzrCtx(), cfg);
}
uint64_t KzrGetRootKeyCfg(KzrRootKeyCfg *cfg) { return MultiKzrGetRootKeyCfg(GetKzrCtx(), cfg); }
uint64_t KzrSetDefaultRootKeyCfg(const KzrRootKeyCfg *cfg) {
  KzrCtx *ctx = GetKzrCtx();
  uint64_t ret = CheckRootKeyCfg(ctx, cfg);
  if (ret == KZR_OK) CfgSetDefaultRootKeyCfg(ctx, cfg);
  return ret;
}
uint64_t KzrSetMkMaxCount(uint32_t count) { return MultiKzrSetMkMaxCount(GetKzrCtx(), count); }
uint64_t KzrRefreshMkMaskEx(void) { return MultiKzrRefreshMkMask(GetKzrCtx()); }
uint64_t KzrSecureEraseKeystore(void) { return MultiKzrSecureEraseKeystore(GetKzrCtx()); }
uint64_t KzrAddDomainEx(const KzrDomainCfg *domain) {
  return MultiKzrAddDomainMul(GetKzrCtx(), domain);
}
uint64_t KzrRmvDomainEx(uint32_t domainId) { return MultiKzrRmvDomain(GetKzrCtx(), domainId); }
uint64_t KzrAddDomainKeyTypeEx(uint32_t domainId, const KzrKeyTypeCfg *keyType) {
  return MultiKzrAddDomainKeyType(GetKzrCtx(), domainId, keyType);
}
uint64_t KzrRmvDomainKeyTypeEx(uint32_t domainId, uint16_t keyType) {
  return MultiKzrRmvDomainKeyType(GetKzrCtx(), domainId, keyType);
}
int32_t KzrGetDomainCount(void) { return MultiKzrGetDomainCount(GetKzrCtx()); }
uint64_t KzrGetDomain(int32_t index, KzrDomainCfg *domain) {
  return MultiKzrGetDomain(GetKzrCtx(), index, domain);
}
uint64_t KzrGenerateKsfAll(const char *fileName) {
  return MultiKzrGenerateKsfAll(GetKzrCtx(), fileName);
}
uint64_t KzrGenerateKsfByDomain(uint32_t domainId, const char *fileName) {
  return MultiKzrGenerateKsfByDomain(GetKzrCtx(), domainId, fileName);
}
uint64_t KzrGenerateKsfAs(uint16_t version, const char *fileName) {
  return MultiKzrGenerateKsfAs(GetKzrCtx(), version, fileName);
}
uint64_t KzrReGenerateKsf(void) { return MultiKzrReGenerateKsf(GetKzrCtx()); }
uint64_t KzrExportKsf(const char *fileName, const KzrExportParam *param) {
  return MultiKzrExportKsf(GetKzrCtx(), fileName, param);
}
uint64_t KzrBatchExportKsf(const char *fileName, const KzrBatchExportParam *param) {
  return MultiKzrBatchExportKsf(GetKzrCtx(), fileName, param);
}
uint64_t KzrExportKsfByKeys(const char *fileName, const KzrExportByKeys *param) {
  return MultiKzrExportKsfByKeys(GetKzrCtx(), fileName, param);
}
uint64_t KzrImportKsf(const char *fileName, const KzrImportParam *param) {
  return MultiKzrImportKsf(GetKzrCtx(), fileName, param);
}
uint64_t KzrCheckKeyStore(uint32_t flag, uint64_t *result) {
  return MultiKzrCheckKeyStore(GetKzrCtx(), flag, result);
}
uint64_t KzrGetUpdateNumFromMem(uint32_t *count) {
  return MultiKzrGetUpdateNumFromMem(GetKzrCtx(), count);
}
uint64_t KzrGetSharedMkUpdateNumFromMem(uint32_t *count) {
  return MultiKzrGetSharedMkUpdateNumFromMem(GetKzrCtx(), count);
}
uint64_t KzrGetUpdateNumFromFile(const char *fileName, uint32_t *count) {
  return MultiKzrGetUpdateNumFromFile(GetKzrCtx(), fileName, count);
}
uint64_t KzrGetSharedMkUpdateNumFromFile(const char *fileName, uint32_t *count) {
  return MultiKzrGetSharedMkUpdateNumFromFile(GetKzrCtx(), fileName, count);
}
uint64_t KzrExportMkFileEx(uint16_t version, const char *fileName, const uint8_t *pwd,
                           uint32_t pwdLen, uint32_t iter) {
  return MultiKzrExportMkFileEx(GetKzrCtx(), version, fileName, pwd, pwdLen, iter);
}
uint64_t KzrImportMkFileEx(const char *fileName, const uint8_t *pwd, uint32_t pwdLen) {
  return MultiKzrImportMkFileEx(GetKzrCtx(), fileName, pwd, pwdLen);
}
uint64_t KzrIsMemAndKsfCnfSame(uint32_t *same) {
  return MultiKzrIsMemAndKsfCnfSame(GetKzrCtx(), same);
}
uint64_t KzrGetKsfVersion(const char *const *names, uint16_t *version) {
  return MultiKzrGetKsfVersion(GetKzrCtx(), names, version);
}
uint64_t KzrAutoUpdateRk(int32_t days) { return MultiKzrAutoUpdateRk(GetKzrCtx(), days); }
uint64_t KzrAutoCheckDomainLatestMk(uint32_t domainId, int32_t days, uint32_t *update,
                                    KzrMkInfo *info, int32_t *daysLeft) {
  return MultiKzrAutoCheckDomainLatestMk(GetKzrCtx(), domainId, days, update, info, daysLeft);
}
uint32_t KzrGetUtcDateTime(VbrnDateTime *now) { return MultiKzrGetUtcDateTime(GetKzrCtx(), now); }
uint32_t KzrDateTimeDiffDay(const VbrnDateTime *a, const VbrnDateTime *b, int32_t *days) {
  return MultiKzrDateTimeDiffDay(GetKzrCtx(), a, b, days);
}
uint32_t KzrGetFaultCode(uint32_t kind) { return MultiKzrGetFaultCode(GetKzrCtx(), kind); }
uint64_t KzrEnableWriteCache(uint32_t size) {
  return KsfSetWriteCache(GetKzrCtx(), size == 0 ? KSF_WRITE_CACHE_MIN : size);
}
void KzrCloseWriteCache(void) { (void)KsfSetWriteCache(GetKzrCtx(), 0); }

}  // extern "C"
