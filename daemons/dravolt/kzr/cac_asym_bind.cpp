// Run-time binding of the key-agreement functions of libcrypto by name, so
// that a libcrypto lacking one still runs and only the operations needing it
// fail.
#include <atomic>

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
};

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

}  // extern "C"
