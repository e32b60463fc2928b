// The in-memory configuration: domains and their key types, the root-key
// configuration, the key-count maximum and the algorithm configuration.
#include <string.h>

#include "cac_adapter.h"
#include "kzr_ctx.h"
#include "kzr_ksf.h"

namespace {

// Sort order of the key-type arrays, used for ordered insertion and binary search alike. The
// arguments point at array slots, so each is dereferenced once to reach the element, whose first
// two bytes are read as the key type. keyType must therefore stay the first member of
// KzrKeyTypeCfg.
int CompareKeyTypeForArr(const void *a, const void *b) {
  uint16_t x = 0, y = 0;
  memcpy(&x, *static_cast<const void *const *>(a), 2);
  memcpy(&y, *static_cast<const void *const *>(b), 2);
  return x < y ? -1 : (x > y ? 1 : 0);
}

// Element destructor given to the domain array, also called directly by AddDomainToArray for an
// element that never got into the array. The nested key-type array is released first, because the
// pointer to it lives in the element that is cleared and freed next.
void RemoveDomainElem(KzrCtx *ctx, void *element, uint32_t) {
  KzrDomainElem *e = static_cast<KzrDomainElem *>(element);
  if (e == nullptr) return;
  VbrnArrFinalize(ctx, e->keyTypes);
  KZR_MEM_CLEAR_FREE(ctx, e, sizeof(*e));
}

// Binary search with a zeroed probe that carries just the id, so the array must stay sorted by
// CompareDomainIdForArr. The result points into the configuration and is valid only until that
// domain is removed. Null covers a missing configuration, a missing array and an unknown id.
KzrDomainElem *FindDomain(const KzrCfg *cfg, uint32_t domainId) {
  if (cfg == nullptr || cfg->domains == nullptr) return nullptr;
  KzrDomainElem key = {};
  key.cfg.domainId = domainId;
  return static_cast<KzrDomainElem *>(VbrnArrBinarySearch(cfg->domains, &key));
}

// Copies the domain into a new element with an empty key-type array and inserts it in id order.
// The element belongs to this function until the insertion succeeds, so every failure after its
// allocation has to release it.
uint64_t AddDomainToArray(KzrCtx *ctx, KzrCfg *cfg, const KzrDomainCfg *domain) {
  if (cfg == nullptr || domain == nullptr) {
    KZR_LOG_ERR(ctx, "%s - %d, parameter invalid.", "AddDomainToArray", __LINE__);
    return KZR_ERR_PARAM;
  }
  // The test runs before the insertion, hence >=: the array may reach KZR_DOMAIN_MAX elements and
  // the next call is refused.
  if (cfg->domains != nullptr && VbrnArrGetCount(cfg->domains) >= static_cast<int32_t>(KZR_DOMAIN_MAX)) {
    KZR_LOG_ERR(ctx, "DomainNum (%d) cannot over %d", VbrnArrGetCount(cfg->domains),
                static_cast<int>(KZR_DOMAIN_MAX));
    return KZR_ERR_DOMAIN_RANGE;
  }
  // The array is created by the first domain. If a later step fails, the empty array stays in
  // place and the next call reuses it.
  if (cfg->domains == nullptr) {
    cfg->domains = VbrnArrInitialize(ctx, 0, sizeof(KzrDomainElem), VBRN_ARR_DEFAULT_GROW,
                                     CompareDomainIdForArr, RemoveDomainElem);
    if (cfg->domains == nullptr) {
      KZR_LOG_ERR(ctx, "VbrnArrInitialize() domaincfg array init failed.");
      return KZR_ERR_MALLOC;
    }
  }
  KzrDomainElem *e = static_cast<KzrDomainElem *>(KZR_MEM_ALLOC(ctx, sizeof(KzrDomainElem)));
  if (e == nullptr) {
    KZR_LOG_ERR(ctx, "Allocate Memory(size=%u) fail.", static_cast<uint32_t>(sizeof(KzrDomainElem)));
    return KZR_ERR_MALLOC;
  }
  memset(e, 0, sizeof(*e));
  e->keyTypes = VbrnArrInitialize(ctx, 0, sizeof(KzrKeyTypeCfg), VBRN_ARR_DEFAULT_GROW,
                                  CompareKeyTypeForArr, VbrnArrStdRemoveElement);
  if (e->keyTypes == nullptr) {
    KZR_LOG_ERR(ctx, "VbrnArrInitialize() domain key type array init failed.");
    RemoveDomainElem(ctx, e, 0);
    return KZR_ERR_MALLOC;
  }
  e->cfg = *domain;
  // Ids must be unique, since FindDomain returns a single match and removal by id takes out a
  // single element.
  if (FindDomain(cfg, domain->domainId) != nullptr) {
    KZR_LOG_ERR(ctx, "The Domain (ID=%u) already existed.", domain->domainId);
    RemoveDomainElem(ctx, e, 0);
    return KZR_ERR_DOMAIN_EXISTS;
  }
  if (VbrnArrAddOrderly(ctx, cfg->domains, e) < 0) {
    KZR_LOG_ERR(ctx, "VbrnArrAddOrderly failed.");
    RemoveDomainElem(ctx, e, 0);
    return KZR_ERR_ARRAY;
  }
  return KZR_OK;
}

// These are exactly the types to which KzrGetKeyClass gives a non-zero class (4 gives 1, 6 gives
// 2, 7 gives 3), so a new asymmetric type has to be entered in both places.
bool IsAsymType(uint16_t t) { return t == 4 || t == 6 || t == 7; }

// Stores a private copy of the key type in the domain's sorted array. Key classes are not compared
// here: CfgAddDomainKeyTypeEx does that before it calls, and the default configuration passes just
// one type.
uint64_t AddDomainKeyTypeToArray(KzrCtx *ctx, KzrCfg *cfg, uint32_t domainId,
                                 const KzrKeyTypeCfg *kt) {
  if (cfg == nullptr || kt == nullptr) {
    KZR_LOG_ERR(ctx, "%s - %d, parameter invalid.", "AddDomainKeyTypeToArray", __LINE__);
    return KZR_ERR_PARAM;
  }
  KzrDomainElem *e = FindDomain(cfg, domainId);
  if (e == nullptr) {
    KZR_LOG_ERR(ctx, "The Domain(ID=%u) not exist", domainId);
    return KZR_ERR_DOMAIN_NOT_FOUND;
  }
  int32_t n = VbrnArrGetCount(e->keyTypes);
  uint64_t asymRet = ExtMemCheckKeyTypeOverFlow(ctx, e->keyTypes, kt->keyType);
  if (asymRet != KZR_OK) return asymRet;
  if (n >= static_cast<int32_t>(KZR_KEYTYPE_MAX)) {
    KZR_LOG_ERR(ctx, "Each Domain's KeyType num(%d) cannot over %u", n, KZR_KEYTYPE_MAX);
    return KZR_ERR_KEYTYPE_COUNT;
  }
  // The new entry serves as its own probe. The comparator looks at the key type alone, so an entry
  // with the same type but another length or lifetime is still a duplicate.
  if (VbrnArrBinarySearch(e->keyTypes, kt) != nullptr) {
    KZR_LOG_ERR(ctx, "The KeyType(DomainId=%u, KeyType=%u) already existed.", domainId,
                kt->keyType);
    return KZR_ERR_KEYTYPE_EXISTS;
  }
  // The caller's entry may live on the stack, as in MakeDefaultCfg4Domain, while the array
  // releases its elements itself, so a heap copy goes in.
  void *c = VbrnBuffClone(ctx, kt, sizeof(*kt), "", __LINE__);
  if (c == nullptr) {
    KZR_LOG_ERR(ctx, "VBRN_CLONE_BUFF() failed.");
    return KZR_ERR_CLONE;
  }
  // A failed insertion has not taken over the copy, so it is freed here.
  if (VbrnArrAddOrderly(ctx, e->keyTypes, c) < 0) {
    KZR_MEM_FREE(ctx, c);
    return KZR_ERR_ARRAY;
  }
  return KZR_OK;
}

// The zero fill together with the copy limit of one byte less than the field keeps the description
// terminated, even when the text is cut.
void SetDefaultDomain(KzrDomainCfg *d, uint32_t id, uint8_t keyFrom, const char *text) {
  memset(d, 0, sizeof(*d));
  d->domainId = id;
  d->domainKeyFrom = keyFrom;
  strncpy(d->description, text, sizeof(d->description) - 1);
}

// Builds domain 0 with key origin 0 and domain 1 with key origin 1, each with one key type. The
// first failure skips the remaining steps and drops the whole domain array, so no partial default
// survives.
uint64_t MakeDefaultCfg4Domain(KzrCtx *ctx, KzrCfg *cfg) {
  KzrDomainCfg d0, d1;
  SetDefaultDomain(&d0, 0, 0, "Generate MK by KZR");
  SetDefaultDomain(&d1, 1, 1, "Register MK by APP");
  // Positional values: key type 3, key length 32, lifetime 180 days. Both domains receive their
  // own copy of this entry.
  KzrKeyTypeCfg kt = {3, 32, 180, {}};
  uint64_t ret = AddDomainToArray(ctx, cfg, &d0);
  if (ret == KZR_OK) ret = AddDomainToArray(ctx, cfg, &d1);
  if (ret == KZR_OK) ret = AddDomainKeyTypeToArray(ctx, cfg, 0, &kt);
  if (ret == KZR_OK) ret = AddDomainKeyTypeToArray(ctx, cfg, 1, &kt);
  if (ret != KZR_OK) {
    KZR_LOG_ERR(ctx, "AddDomainToArray failed : %lu.", ret);
    // CfgDataInitEx frees only the outer structure after a failure, so the nested domains have to
    // be released here.
    cfg->domains = VbrnArrFinalize(ctx, cfg->domains);
  }
  return ret;
}

// Null stands for a missing live image as well as for an unreadable slot. The callers take a count
// of 0 when there is no image, so inside their loops null means a bad slot.
const KzrMemMk *LiveMk(KzrCtx *ctx, int32_t i) {
  return ctx->ksfMem == nullptr ? nullptr
                                : static_cast<const KzrMemMk *>(VbrnArrGetAt(ctx->ksfMem->mkArr, i));
}

}  // namespace

extern "C" {

// Groups key types that may share a domain: 1, 2 and 3 are all class 0, while 4, 6 and 7 each have
// a class of their own. For another value, such as 0 or 5, the call fails and leaves *keyClass
// untouched.
uint64_t KzrGetKeyClass(uint16_t keyType, uint16_t *keyClass) {
  switch (keyType) {
    case 1: case 2: case 3: *keyClass = 0; return KZR_OK;
    case 4: *keyClass = 1; return KZR_OK;
    case 6: *keyClass = 2; return KZR_OK;
    case 7: *keyClass = 3; return KZR_OK;
    default: return KZR_ERR_PARAM;
  }
}

// Builds a complete default configuration on the side and then swaps it in, after which the
// algorithm settings of the context are filled from param or from defaults.
uint64_t CfgDataInitEx(KzrCtx *ctx, const KzrCfgInitParam *param) {
  KzrCfg *cfg = static_cast<KzrCfg *>(KZR_MEM_ALLOC(ctx, sizeof(KzrCfg)));
  if (cfg == nullptr) {
    KZR_LOG_ERR(ctx, "%s - %d, parameter invalid.", "CfgDataInitEx", __LINE__);
    return KZR_ERR_PARAM;
  }
  memset(cfg, 0, sizeof(*cfg));
  cfg->rk.validity = ctx->defaultRkCfg.validity;
  cfg->rk.rmkIter = ctx->defaultRkCfg.rmkIter;
  cfg->graceDays = 60;
  if (MakeDefaultCfg4Domain(ctx, cfg) != KZR_OK) {
    KZR_LOG_ERR(ctx, "Make DefaultCfg4Domain failed.");
    KZR_MEM_FREE(ctx, cfg);
    return KZR_ERR_DEFAULT_CFG;
  }
  // The previous configuration is released only now, when the new one is complete, so a failed
  // initialization leaves the old one in use.
  CfgFreeKzrCfg(ctx);
  ctx->cfg = cfg;
  // A null param acts like an all-zero algorithm configuration, and a zero field selects the
  // default in the lines below.
  KzrAlgConfig a = param == nullptr ? KzrAlgConfig{} : param->alg;
  ctx->algCfg.symAlg = a.symAlg == 0 ? CAC_ALG_AES256_CBC : a.symAlg;
  ctx->algCfg.kdfAlg = a.kdfAlg == 0 ? CAC_ALG_PBKDF2_SHA256 : a.kdfAlg;
  ctx->algCfg.hmacAlg = a.hmacAlg == 0 ? CAC_ALG_HMAC_SHA256 : a.hmacAlg;
  ctx->algCfg.hashAlg = a.hashAlg == 0 ? CAC_ALG_SHA256 : a.hashAlg;
  ctx->algCfg.workkeyIter = a.workkeyIter == 0 ? 1 : a.workkeyIter;
  // Unlike its neighbours the salt length has no default: 0 is stored as 0.
  ctx->algCfg.saltLen = a.saltLen;
  // Without param the by-name settings keep the values they already had.
  if (param != nullptr) {
    memcpy(ctx->algByName, param->algByName, sizeof(ctx->algByName));
    ctx->algByNameSet = param->algByNameSet;
  }
  return KZR_OK;
}

// The domains go before the structure that points to them. Resetting the pointer turns a second
// call into a no-op and lets the getters see that no configuration is loaded.
void CfgFreeKzrCfg(KzrCtx *ctx) {
  if (ctx->cfg == nullptr) return;
  VbrnArrFinalize(ctx, ctx->cfg->domains);
  KZR_MEM_CLEAR_FREE(ctx, ctx->cfg, sizeof(KzrCfg));
  ctx->cfg = nullptr;
}

// Reports only that a configuration is loaded; its contents are not examined.
uint32_t CfgIsCfgValid(KzrCtx *ctx) { return ctx->cfg != nullptr ? 1 : 0; }

void CfgSetMkMaxCount(KzrCtx *ctx, uint32_t count) {
  ctx->mkMaxCount = count;
  KZR_LOG(ctx, VBRN_LOG_INFO, "CfgSetMkMaxCount count %d", static_cast<int>(count));
}

uint32_t GetMkCountMax(KzrCtx *ctx) { return ctx->mkMaxCount; }

// Takes effect at the next CfgDataInitEx, which copies validity and rmkIter from here. The
// root-key configuration already loaded in ctx->cfg does not change.
void CfgSetDefaultRootKeyCfg(KzrCtx *ctx, const KzrRootKeyCfg *cfg) {
  ctx->defaultRkCfg = *cfg;
  KZR_LOG(ctx, VBRN_LOG_INFO, "New default rootkey config set successfully.");
}

// Replaces the loaded root-key configuration as a whole and calls KzrForgetRmk once the new values
// are in place. A rejected call does neither.
uint64_t CfgSetRootKeyCfg(KzrCtx *ctx, const KzrRootKeyCfg *cfg) {
  if (ctx->cfg == nullptr || cfg == nullptr) return KZR_ERR_CFG_MEM_MISSING;
  ctx->cfg->rk = *cfg;
  KzrForgetRmk(ctx);
  return KZR_OK;
}

uint64_t CfgGetRootKeyCfg(KzrCtx *ctx, KzrRootKeyCfg *cfg) {
  if (ctx->cfg == nullptr || cfg == nullptr) return KZR_ERR_CFG_MEM_MISSING;
  *cfg = ctx->cfg->rk;
  return KZR_OK;
}

// Without a configuration the answer is the same 60 days that CfgDataInitEx sets.
uint32_t CfgGetGraceDaysAfterKeyExpired(KzrCtx *ctx) {
  return ctx->cfg == nullptr ? 60 : ctx->cfg->graceDays;
}

uint64_t CfgGetDomainType(KzrCtx *ctx, uint32_t domainId, uint8_t *type) {
  const KzrDomainElem *e = FindDomain(ctx->cfg, domainId);
  if (e == nullptr) {
    KZR_LOG_ERR(ctx, "Domain %u not found.", domainId);
    return KZR_ERR_DOMAIN_NOT_FOUND;
  }
  *type = e->cfg.domainType;
  return KZR_OK;
}

// Reports the first entry, which is the lowest type because the array is sorted: a domain with
// types 2 and 3 yields 2. CfgCheckDomainHaveOtherKey derives the class of the domain from it.
uint64_t CfgGetDomainKeyType(KzrCtx *ctx, uint32_t domainId, uint16_t *keyType) {
  const KzrDomainElem *e = FindDomain(ctx->cfg, domainId);
  if (e == nullptr) return KZR_ERR_DOMAIN_NOT_FOUND;
  const KzrKeyTypeCfg *kt = static_cast<const KzrKeyTypeCfg *>(VbrnArrGetAt(e->keyTypes, 0));
  if (kt == nullptr) return KZR_ERR_KEYTYPE_NOT_FOUND;
  *keyType = kt->keyType;
  return KZR_OK;
}

uint32_t CfgGetDomainCount(KzrCtx *ctx) {
  return ctx->cfg == nullptr ? 0 : static_cast<uint32_t>(VbrnArrGetCount(ctx->cfg->domains));
}

// The index is a position in ascending id order, not an id. Adding or removing a domain shifts
// positions, so an enumeration from 0 to the count needs an unchanged configuration throughout.
uint64_t CfgGetDomain(KzrCtx *ctx, uint32_t index, KzrDomainCfg *out) {
  // A missing configuration has a count of 0, so this check also covers the access to ctx->cfg
  // below.
  if (index >= CfgGetDomainCount(ctx) || out == nullptr) return KZR_ERR_PARAM;
  const KzrDomainElem *e =
      static_cast<const KzrDomainElem *>(VbrnArrGetAt(ctx->cfg->domains, static_cast<int32_t>(index)));
  if (e == nullptr) {
    KZR_LOG_ERR(ctx, "memory access fail.");
    return KZR_ERR_ARRAY;
  }
  *out = e->cfg;
  return KZR_OK;
}

// Hands out the live element, not a copy, so writes through it change the configuration. Failure
// is a plain 1 instead of a KZR_ERR code, which leaves callers to compare with KZR_OK.
uint64_t CfgGetDomainById(KzrCtx *ctx, uint32_t domainId, KzrDomainElem **out) {
  KzrDomainElem *e = FindDomain(ctx->cfg, domainId);
  if (e == nullptr || out == nullptr) return 1;
  *out = e;
  return KZR_OK;
}

// Returns 1 for found and 0 for everything else, the reverse of the error-code functions. It
// answers only in state 2 with a configuration loaded; both results point into that configuration.
uint32_t CfgSearchDomainKeyTypeCfg(KzrCtx *ctx, uint32_t domainId, uint16_t keyType,
                                   KzrDomainElem **domain, KzrKeyTypeCfg **keyTypeOut) {
  if (ctx->state != 2) {
    KZR_LOG_ERR(ctx, "KZR not running.");
    KZR_LOG_ERR(ctx, "CfgCheckCfg failed, ret %lu", uint64_t{KZR_ERR_NOT_RUNNING});
    return 0;
  }
  if (ctx->cfg == nullptr) {
    KZR_LOG_ERR(ctx, "The config memory does not exist");
    KZR_LOG_ERR(ctx, "CfgCheckCfg failed, ret %lu", uint64_t{KZR_ERR_CFG_MEM_MISSING});
    return 0;
  }
  KzrDomainElem *e = FindDomain(ctx->cfg, domainId);
  if (e == nullptr) return 0;
  // The domain is handed out before the key type is looked up, so it may be set even though the
  // call then returns 0. A null keyTypeOut reduces the call to an existence test for the domain.
  if (domain != nullptr) *domain = e;
  if (keyTypeOut == nullptr) return 1;
  KzrKeyTypeCfg *kt = nullptr;
  // Key type 0 is a wildcard for the domain's first, that is lowest, configured type.
  if (keyType == 0) {
    kt = static_cast<KzrKeyTypeCfg *>(VbrnArrGetAt(e->keyTypes, 0));
  } else {
    KzrKeyTypeCfg probe = {};
    probe.keyType = keyType;
    kt = static_cast<KzrKeyTypeCfg *>(VbrnArrBinarySearch(e->keyTypes, &probe));
  }
  if (kt == nullptr) return 0;
  *keyTypeOut = kt;
  return 1;
}

// Adds a domain after comparing it with keys still held in the live image under the same id: first
// the master keys, then the other kind through CheckResidualOrselKeyInDomain. The configuration
// changes only when both agree.
uint64_t CfgAddDomainEx(KzrCtx *ctx, const KzrDomainCfg *domain) {
  if (domain == nullptr) return KZR_ERR_PARAM;
  // Keys may outlive their domain; a domain comes back over them only with
  // the same key origin.
  int32_t n = ctx->ksfMem == nullptr ? 0 : VbrnArrGetCount(ctx->ksfMem->mkArr);
  for (int32_t i = 0; i < n; i++) {
    const KzrMemMk *m = LiveMk(ctx, i);
    if (m == nullptr) {
      KZR_LOG_ERR(ctx, "MK array memory access failed.");
      KZR_LOG_ERR(ctx, "CheckResidualMkInDomain failed %lu.", uint64_t{KZR_ERR_ARRAY});
      return KZR_ERR_ARRAY;
    }
    // The early exit relies on the master-key array being ascending by domain id: for domain 5 the
    // walk ends at the first key of domain 6 or higher.
    if (m->info.domainId > domain->domainId) break;
    if (m->info.domainId == domain->domainId && m->info.reserved != domain->domainKeyFrom) {
      KZR_LOG_ERR(ctx, "domainKeyFrom error (DomainId=%u, KeyId=%u)", m->info.domainId,
                  m->info.keyId);
      KZR_LOG_ERR(ctx, "CheckResidualMkInDomain failed %lu.", uint64_t{KZR_ERR_KEY_ORIGIN});
      return KZR_ERR_KEY_ORIGIN;
    }
  }
  uint64_t ret = CheckResidualOrselKeyInDomain(ctx, domain);
  if (ret != KZR_OK) {
    KZR_LOG_ERR(ctx, "CheckResidualOrselKeyInDomain failed %lu.", ret);
    return ret;
  }
  // A missing configuration is caught inside this call, which then returns KZR_ERR_PARAM.
  ret = AddDomainToArray(ctx, ctx->cfg, domain);
  if (ret != KZR_OK) {
    KZR_LOG_ERR(ctx, "AddDomainToArray failed %lu.", ret);
    return ret;
  }
  KZR_LOG(ctx, VBRN_LOG_INFO, "New Domain (ID=%u keysfrom=%u domainType=%hhu) added.",
          domain->domainId, domain->domainKeyFrom, domain->domainType);
  return KZR_OK;
}

// Removes the domain and its key types from the configuration. The live key image is not touched.
uint64_t CfgRmvDomainEx(KzrCtx *ctx, uint32_t domainId) {
  KzrDomainElem key = {};
  key.cfg.domainId = domainId;
  int32_t i = ctx->cfg == nullptr ? -1 : VbrnArrBinarySearchAt(ctx->cfg->domains, &key);
  if (i < 0) {
    KZR_LOG(ctx, VBRN_LOG_WARN, "The domain(Id=%u) not existed", domainId);
    return KZR_ERR_DOMAIN_NOT_FOUND;
  }
  VbrnArrRemoveAt(ctx, ctx->cfg->domains, i);
  KZR_LOG(ctx, VBRN_LOG_INFO, "Domain (ID=%u) deleted.", domainId);
  return KZR_OK;
}

// Keeps a domain to one key class. With type 3 configured (class 0), a request for type 1 passes
// and one for type 6 (class 2) ends in KZR_ERR_DOMAIN_CLASS. A domain with neither a configured
// type nor a master key accepts any known type.
uint64_t CfgCheckDomainHaveOtherKey(KzrCtx *ctx, uint32_t domainId, uint16_t keyType) {
  uint16_t expect = 0, found = 0;
  if (KzrGetKeyClass(keyType, &expect) != KZR_OK) return KZR_ERR_PARAM;
  uint16_t firstType = 0;
  // Looking at the first type is enough, because CfgAddDomainKeyTypeEx lets in only types of the
  // class already present.
  if (CfgGetDomainKeyType(ctx, domainId, &firstType) == KZR_OK) {
    if (KzrGetKeyClass(firstType, &found) != KZR_OK) return KZR_ERR_PARAM;
  } else {
    bool any = false;
    int32_t n = ctx->ksfMem == nullptr ? 0 : VbrnArrGetCount(ctx->ksfMem->mkArr);
    for (int32_t i = 0; i < n && !any; i++) {
      const KzrMemMk *m = LiveMk(ctx, i);
      any = m != nullptr && m->info.domainId == domainId;
    }
    if (!any) return KZR_OK;
    // Master keys left in a domain without a configured type count as class 0, so they rule out
    // types 4, 6 and 7 there.
    found = 0;
  }
  if (found != expect) {
    KZR_LOG_ERR(ctx,
                "current domain(%u) have other key class, findKeyClass(%hu), expectKeyClass(%hu)",
                domainId, found, expect);
    return KZR_ERR_DOMAIN_CLASS;
  }
  return KZR_OK;
}

// The public way to add a key type: it keeps asymmetric types out of domains 0 and 1, then
// compares classes, then looks for a duplicate, and only then inserts.
uint64_t CfgAddDomainKeyTypeEx(KzrCtx *ctx, uint32_t domainId, const KzrKeyTypeCfg *kt) {
  if (kt == nullptr) return KZR_ERR_PARAM;
  if (IsAsymType(kt->keyType) && (domainId == 0 || domainId == 1)) {
    KZR_LOG_ERR(ctx, "asym key type can not add in domain(%u)", domainId);
    return KZR_ERR_ASYM_IN_DOMAIN01;
  }
  uint64_t ret = CfgCheckDomainHaveOtherKey(ctx, domainId, kt->keyType);
  if (ret != KZR_OK) {
    KZR_LOG_ERR(ctx, "current domain have other key");
    return ret;
  }
  KzrKeyTypeCfg *existing = nullptr;
  // Type 0 would act as a wildcard in this search, but the class check above has already refused
  // it. In a state other than 2 the search returns 0, and the duplicate test in
  // AddDomainKeyTypeToArray still applies.
  if (CfgSearchDomainKeyTypeCfg(ctx, domainId, kt->keyType, nullptr, &existing) == 1) {
    KZR_LOG_ERR(ctx, "The KeyType (DomainId=%u, KeyType=%u) already exist.", domainId,
                kt->keyType);
    return KZR_ERR_KEYTYPE_EXISTS;
  }
  ret = AddDomainKeyTypeToArray(ctx, ctx->cfg, domainId, kt);
  if (ret == KZR_OK) {
    KZR_LOG(ctx, VBRN_LOG_INFO, "Domain keytype (domainID=%u, keytype=%u) added.", domainId,
            kt->keyType);
  }
  return ret;
}

// Removes one type from the domain's list. Keys of that type in the live image stay, and removing
// the last type leaves the domain itself configured.
uint64_t CfgRmvDomainKeyTypeEx(KzrCtx *ctx, uint32_t domainId, uint16_t keyType) {
  KzrDomainElem *e = FindDomain(ctx->cfg, domainId);
  if (e == nullptr) {
    KZR_LOG_ERR(ctx, "The Domain(Id=%u) not exist.", domainId);
    return KZR_ERR_DOMAIN_NOT_FOUND;
  }
  KzrKeyTypeCfg probe = {};
  probe.keyType = keyType;
  int32_t i = VbrnArrBinarySearchAt(e->keyTypes, &probe);
  if (i < 0) {
    KZR_LOG_ERR(ctx, "The KeyType(DomainId=%u, KeyType=%u) not exist.", domainId, keyType);
    return KZR_ERR_KEYTYPE_NOT_FOUND;
  }
  VbrnArrRemoveAt(ctx, e->keyTypes, i);
  KZR_LOG(ctx, VBRN_LOG_INFO, "Domain keytype (domainID=%u, keytype=%u) deleted.", domainId,
          keyType);
  return KZR_OK;
}

}  // extern "C"
