// Run-time binding of libcrypto's asymmetric and key-agreement functions by
// name, so that a libcrypto lacking one still runs and only the operations
// needing it fail.
#include <atomic>

#include "cac_asym_funs.h"

#include "cac_adapter.h"
#include "cac_asym.h"
#include "kzr_codes.h"
#include "kzr_ctx.h"
#include "kzr_default.h"

namespace {

void *GlobalScopeLookup(const char *name) { return VbrnGetDlsym(nullptr, name); }

std::atomic<CacSymbolLookup> g_lookup{GlobalScopeLookup};

void *Lookup(const char *name) { return g_lookup.load(std::memory_order_acquire)(name); }

struct DhSlot {
  unsigned slot;
  const char *name;
};

// In lookup order: the seven base functions and the two of the 3.0 interface
// are required (checked as they are found); the rest are looked up unchecked.
constexpr DhSlot kDhRequiredBase[] = {{0, "EVP_PKEY_CTX_new_id"}, {4, "EVP_PKEY_keygen"},
                                      {10, "BN_bn2bin"},          {11, "BN_CTX_free"},
                                      {14, "EVP_PKEY_new"},       {25, "EVP_PKEY_derive"},
                                      {27, "EVP_PKEY_free"}};
constexpr DhSlot kDhRequired30[] = {{37, "EVP_PKEY_get_bn_param"},
                                    {38, "EVP_PKEY_CTX_set_ec_paramgen_curve_nid"}};
constexpr DhSlot kDhOptional[] = {
    {39, "EVP_PKEY_CTX_new_from_name"}, {40, "EVP_PKEY_fromdata_init"},
    {41, "OSSL_PARAM_BLD_new"},         {42, "OSSL_PARAM_BLD_push_utf8_string"},
    {44, "OSSL_PARAM_BLD_push_BN"},     {45, "OSSL_PARAM_BLD_to_param"},
    {46, "EVP_PKEY_fromdata"},          {47, "OSSL_PARAM_free"},
    {48, "OSSL_PARAM_BLD_free"},        {43, "OSSL_PARAM_BLD_push_octet_string"},
    {1, "EVP_PKEY_paramgen_init"},      {2, "EVP_PKEY_CTX_ctrl"},
    {3, "EVP_PKEY_keygen_init"},        {5, "EVP_PKEY_get_raw_private_key"},
    {6, "EVP_PKEY_get_raw_public_key"}, {7, "BN_CTX_new"},
    {8, "BN_CTX_get"},                  {9, "EC_POINT_get_affine_coordinates"},
    {12, "EVP_PKEY_new_raw_public_key"}, {13, "EVP_PKEY_new_raw_private_key"},
    {15, "BN_free"},                    {16, "EC_GROUP_new_by_curve_name"},
    {17, "EC_POINT_new"},               {18, "BN_bin2bn"},
    {19, "EC_POINT_set_affine_coordinates"}, {20, "EC_POINT_free"},
    {21, "EC_GROUP_free"},              {22, "EVP_PKEY_CTX_new"},
    {23, "EVP_PKEY_derive_init"},       {24, "EVP_PKEY_derive_set_peer"},
    {26, "EVP_PKEY_CTX_free"},
    // After the historic 49: the secure constructor of the private scalar,
    // whose memory BN_free then clears; used when present.
    {49, "BN_secure_new"},
};

AsymFuns g_asymFuns;

struct AsymName {
  unsigned slot;
  const char *name;
};
constexpr AsymName kAsymNames[] = {
#define CAC_ASYM_NAME(slot, fn) {slot, #fn},
    CAC_ASYM_FUN_LIST(CAC_ASYM_NAME)
#undef CAC_ASYM_NAME
};
static_assert(sizeof(kAsymNames) / sizeof(kAsymNames[0]) == CAC_ASYM_FUNS_NUM,
              "one name per slot");

template <size_t N>
bool FillRequired(KzrCtx *ctx, DhFuns *table, const DhSlot (&slots)[N], const char *part) {
  for (const DhSlot &s : slots) {
    table->slot[s.slot] = Lookup(s.name);
    if (table->slot[s.slot] == nullptr) {
      const CacLibCtx *lib = ctx != nullptr ? ctx->cacLibCtx : nullptr;
      CAC_LOG_ERR(lib, "get symbol %s failed", s.name);
      CAC_LOG_ERR(lib, "%s part failed", part);
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" {

void CacSetSymbolLookup(CacSymbolLookup lookup) {
  g_lookup.store(lookup != nullptr ? lookup : GlobalScopeLookup, std::memory_order_release);
}

uint64_t CacAsymDhSymbolSupport(KzrCtx *ctx, DhFuns *table) {
  if (table == nullptr) return KZR_ERR_PARAM;
  if (!FillRequired(ctx, table, kDhRequiredBase, "CacAsymDhSymbolSupport") ||
      !FillRequired(ctx, table, kDhRequired30, "CacDhSymbolSupportVersion30")) {
    return KZR_ERR_DH_SYMBOL;
  }
  for (const DhSlot &s : kDhOptional) table->slot[s.slot] = Lookup(s.name);
  return KZR_OK;
}

AsymFuns *GetAsymFuns(void) { return &g_asymFuns; }

void ResetAsymFuns(void) {
  for (void *&slot : g_asymFuns.slot) __atomic_store_n(&slot, nullptr, __ATOMIC_RELEASE);
}

void CacAsymSymbolSupport(AsymFuns *table) {
  if (table == nullptr) return;
  for (const AsymName &n : kAsymNames) {
    __atomic_store_n(&table->slot[n.slot], Lookup(n.name), __ATOMIC_RELEASE);
  }
}

}  // extern "C"

void CacAsymLogMissing(KzrCtx *ctx, const char *name) {
  CAC_LOG_ERR(CacLib(ctx), "%s is NULL.", name);
}

BIGNUM *CacPrivBin2Bn(KzrCtx *ctx, const uint8_t *data, uint32_t len) {
  BIGNUM *bn = CacBNSecureNew(ctx);
  if (bn == nullptr) return nullptr;
  if (CacBNbin2bn(ctx, data, int(len), bn) == nullptr) {
    CacBNClearFree(ctx, bn);
    return nullptr;
  }
  return bn;
}

const EVP_MD *Convert2Md(KzrCtx *ctx, uint32_t digestId) {
  switch (digestId) {
    case CAC_ALG_SHA256: return CacEvpSha256(ctx);
    case CAC_ALG_SHA384: return CacEvpSha384(ctx);
    case CAC_ALG_SHA512: return CacEvpSha512(ctx);
    default: return nullptr;
  }
}

const EVP_MD *GetEcSignMd(KzrCtx *ctx, int nid, uint32_t algId) {
  if (nid == CAC_NID_SM2) return algId == CAC_ALG_SM2_SM3 ? CacEvpSm3(ctx) : nullptr;
  switch (algId) {
    case CAC_ALG_ECDSA_SHA256: return CacEvpSha256(ctx);
    case CAC_ALG_ECDSA_SHA384: return CacEvpSha384(ctx);
    case CAC_ALG_ECDSA_SHA512: return CacEvpSha512(ctx);
    default: return nullptr;
  }
}
