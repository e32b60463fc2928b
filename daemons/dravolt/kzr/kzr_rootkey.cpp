// The root-key record: byte order, creation, the check of a record read from
// a file, the root master key derived from it, and the masking of its two
// materials while a key store is in memory.
#include <openssl/crypto.h>
#include <string.h>

#include <mutex>

#include "cac_adapter.h"
#include "cac_env.h"
#include "kzr_ctx.h"
#include "kzr_default.h"
#include "kzr_ksf.h"
#include "kzr_ksfsafe.h"
#include "kzr_rk.h"
#include "vbrn_util.h"

extern "C" {

void CvtByteOrderForKsfRk(KzrKsfRk *rk, uint32_t direction, uint16_t version) {
  if (rk == nullptr) return;
  rk->version = VbrnConvertByteOrderShort(direction, rk->version);
  rk->origin = VbrnConvertByteOrderShort(direction, rk->origin);
  VbrnCvtByteOrderForDateTime(&rk->createTime, direction);
  VbrnCvtByteOrderForDateTime(&rk->expireTime, direction);
  rk->rmkIter = VbrnConvertByteOrderLong(direction, rk->rmkIter);
  rk->mkNum = VbrnConvertByteOrderLong(direction, rk->mkNum);
  if (version == 2 || version == 3) {
    rk->updateNum = VbrnConvertByteOrderLong(direction, rk->updateNum);
    rk->mkRecordLen = VbrnConvertByteOrderLong(direction, rk->mkRecordLen);
    rk->shareUpdateNum = VbrnConvertByteOrderLong(direction, rk->shareUpdateNum);
  }
}

uint64_t KzrProtectRkMaterials(KzrCtx *ctx, KzrKsfRk *rk) {
  uint64_t ret = ProtectDataSameBuf(ctx, rk->material1, sizeof(rk->material1));
  return ret != KZR_OK ? ret : ProtectDataSameBuf(ctx, rk->material2, sizeof(rk->material2));
}

uint64_t KzrUnprotectRkMaterials(KzrCtx *ctx, KzrKsfRk *rk) {
  uint64_t ret = UnprotectDataSameBuf(ctx, rk->material1, sizeof(rk->material1));
  return ret != KZR_OK ? ret : UnprotectDataSameBuf(ctx, rk->material2, sizeof(rk->material2));
}

namespace {

// Salt and the two materials: material n = digest(n || R1 || R2 || entropy).
uint64_t CreateRkParameters(KzrCtx *ctx, const VbrnBuff *entropy, KzrKsfRk *rk) {
  uint8_t r[64];
  uint64_t ret = CacAdaptRandom(ctx, rk->salt, sizeof(rk->salt));
  if (ret == KZR_OK) ret = CacAdaptRandom(ctx, r, sizeof(r));
  if (ret != KZR_OK) {
    KZR_LOG_ERR(ctx, "CacAdaptRandom() failed.");
    ret = KZR_ERR_RANDOM;
  }
  uint32_t hashAlg = CfgGetHashAlg(ctx) == 0 ? CAC_ALG_SHA256 : CfgGetHashAlg(ctx);
  for (uint8_t n = 1; n <= 2 && ret == KZR_OK; n++) {
    uint8_t lead = n;
    uint8_t digest[64];
    VbrnBuff items[3] = {{&lead, 1}, {r, sizeof(r)}, {nullptr, 0}};
    if (entropy != nullptr && entropy->data != nullptr) items[2] = *entropy;
    VbrnBuff out = {digest, sizeof(digest)};
    if (VbrnCreateHashCode(ctx, hashAlg, items, 3, &out) != 1 || out.len < 32) {
      KZR_LOG_ERR(ctx, "VbrnCreateHashCode() fail.");
      ret = KZR_ERR_DIGEST;
    } else {
      memcpy(n == 1 ? rk->material1 : rk->material2, digest, 32);
    }
    OPENSSL_cleanse(digest, sizeof(digest));
  }
  OPENSSL_cleanse(r, sizeof(r));
  if (ret != KZR_OK) KZR_LOG_ERR(ctx, "CreateRkParameters failed %lu", ret);
  return ret;
}

}  // namespace

uint64_t KzrCreateRootKey(const VbrnBuff *entropy, uint16_t version, KzrCtx *ctx, KzrKsfRk *rk,
                          KzrKsfMem *image) {
  if (rk == nullptr) {
    KZR_LOG_PARAM_INVALID(ctx);
    return KZR_ERR_PARAM;
  }
  if (ctx->cfg == nullptr) {
    KZR_LOG_ERR(ctx, "The config memory does not exist");
    return KZR_ERR_CFG_MEM_MISSING;
  }
  KzrRootKeyCfg rkCfg = {};
  CfgGetRootKeyCfg(ctx, &rkCfg);
  memset(rk, 0, sizeof(*rk));
  rk->version = version;
  uint64_t ret = SetLifeTime(ctx, rkCfg.validity, &rk->createTime, &rk->expireTime);
  if (ret != KZR_OK) {
    KZR_LOG_ERR(ctx, "SetLifeTime failed %lu", ret);
    return ret;
  }
  rk->rmkIter = rkCfg.rmkIter;
  if (ctx->ksfMode == 0) {
    if ((ret = CreateRkParameters(ctx, entropy, rk)) != KZR_OK) return ret;
    if ((version == 3 || ctx->haveHw == 1) && image != nullptr) {
      SrkPrimitive *prim = image->img.primitive;
      ret = KzrHardRkNew(ctx, &image->img.hardRk, ctx->isEnclave == 1 ? &prim : nullptr);
      if (ret != KZR_OK) return ret;
      image->img.primitive = prim;
    }
  }
  KZR_LOG(ctx, VBRN_LOG_INFO, "Root Key is generated.");
  return KZR_OK;
}

uint64_t KzrCheckRk(KzrCtx *ctx, KzrKsfRk *rk, uint16_t version) {
  if (!IsValidKsfVersion(version)) {
    KZR_LOG_ERR(ctx, "KSF version %hu is not correct.", version);
    return KZR_ERR_KSF_VERSION;
  }
  if (rk->mkNum > KZR_MK_MAX_COUNT) {
    KZR_LOG_ERR(ctx, "KSF mkNum (%u) invalid, (MAX = %u).", rk->mkNum, KZR_MK_MAX_COUNT);
    return KZR_ERR_KEY_COUNT;
  }
  bool net = version != 1;
  if (net) CvtByteOrderForKsfRk(rk, VBRN_HOST_TO_NET, version);
  uint32_t alg = 0;
  uint64_t ret = CvtShortCodeToHashAlg(rk->hashCode, &alg);
  if (ret != KZR_OK) {
    KZR_LOG_ERR(ctx, "KSF header hash Alg %hhu is not support", rk->hashCode);
  } else {
    VbrnBuff item = {reinterpret_cast<uint8_t *>(rk), offsetof(KzrKsfRk, hash)};
    ret = VbrnCheckIntegrity(ctx, alg, &item, 1, rk->hash, sizeof(rk->hash));
    if (ret != KZR_OK) KZR_LOG_ERR(ctx, "KSF header integrity error.");
  }
  if (net) CvtByteOrderForKsfRk(rk, VBRN_NET_TO_HOST, version);
  return ret;
}

namespace {

// The derivation kept for a KzrRmkReuseScope: its inputs from the header
// and the key derived from them.
struct KeptRmk {
  int scopes = 0;
  bool valid = false;
  uint8_t kdfCode = 0;
  uint32_t iter = 0;
  uint8_t material1[32] = {};
  uint8_t material2[32] = {};
  uint8_t salt[32] = {};
  uint32_t len = 0;
  uint8_t key[KZR_RMK_LEN] = {};
};
thread_local KeptRmk g_keptRmk;

void ForgetKeptRmk() {
  OPENSSL_cleanse(&g_keptRmk.key, sizeof(g_keptRmk.key));
  OPENSSL_cleanse(g_keptRmk.material1, sizeof(g_keptRmk.material1));
  OPENSSL_cleanse(g_keptRmk.material2, sizeof(g_keptRmk.material2));
  g_keptRmk.valid = false;
}

bool SameDerivation(const KzrKsfRk *rk, uint32_t len) {
  const KeptRmk &k = g_keptRmk;
  return k.valid && k.kdfCode == rk->kdfCode && k.iter == rk->rmkIter && k.len == len &&
         CRYPTO_memcmp(k.material1, rk->material1, sizeof(k.material1)) == 0 &&
         CRYPTO_memcmp(k.material2, rk->material2, sizeof(k.material2)) == 0 &&
         CRYPTO_memcmp(k.salt, rk->salt, sizeof(k.salt)) == 0;
}

// Guards the kept root master key of every context: a write under the
// key-store lock and a single-file generation outside it may meet.
std::mutex g_ctxRmkMutex;

static_assert(sizeof(KzrKeptRmk::key) >= KZR_RMK_LEN, "a kept key holds a root master key");
static_assert(sizeof(KzrKeptRmk::pad) == sizeof(KzrKeptRmk::materials) + sizeof(KzrKeptRmk::key),
              "the pad masks materials and key");

// True when the context's kept key came from rk's derivation inputs; the
// caller holds g_ctxRmkMutex.
bool CtxRmkMatches(const KzrKeptRmk &k, const KzrKsfRk *rk, uint32_t len) {
  if (k.valid != 1 || k.kdfCode != rk->kdfCode || k.iter != rk->rmkIter || k.len != len ||
      CRYPTO_memcmp(k.salt, rk->salt, sizeof(k.salt)) != 0) {
    return false;
  }
  uint8_t diff = 0;
  for (uint32_t i = 0; i < 32; i++) {
    diff |= static_cast<uint8_t>(rk->material1[i] ^ k.pad[i] ^ k.materials[i]);
    diff |= static_cast<uint8_t>(rk->material2[i] ^ k.pad[32 + i] ^ k.materials[32 + i]);
  }
  return diff == 0;
}

// The context's kept key into rmk when it came from rk's inputs.
bool TakeCtxRmk(KzrCtx *ctx, const KzrKsfRk *rk, VbrnBuff *rmk) {
  std::lock_guard<std::mutex> g(g_ctxRmkMutex);
  const KzrKeptRmk &k = ctx->keptRmk;
  if (!CtxRmkMatches(k, rk, rmk->len)) return false;
  for (uint32_t i = 0; i < rmk->len; i++) {
    rmk->data[i] = static_cast<uint8_t>(k.key[i] ^ k.pad[sizeof(k.materials) + i]);
  }
  return true;
}

}  // namespace

void KzrKeepRmk(KzrCtx *ctx, const KzrKsfRk *rk, const VbrnBuff *rmk) {
  if (ctx == nullptr || rk == nullptr || rmk == nullptr || rmk->data == nullptr ||
      rmk->len == 0 || rmk->len > sizeof(ctx->keptRmk.key)) {
    return;
  }
  {
    std::lock_guard<std::mutex> g(g_ctxRmkMutex);
    if (CtxRmkMatches(ctx->keptRmk, rk, rmk->len)) return;  // already the one kept
  }
  KzrKeptRmk k;
  memset(&k, 0, sizeof(k));
  // Without a fresh pad nothing is kept: the next write derives again.
  if (CacAdaptRandom(ctx, k.pad, sizeof(k.pad)) == KZR_OK) {
    k.valid = 1;
    k.kdfCode = rk->kdfCode;
    k.iter = rk->rmkIter;
    k.len = rmk->len;
    memcpy(k.salt, rk->salt, sizeof(k.salt));
    for (uint32_t i = 0; i < 32; i++) {
      k.materials[i] = static_cast<uint8_t>(rk->material1[i] ^ k.pad[i]);
      k.materials[32 + i] = static_cast<uint8_t>(rk->material2[i] ^ k.pad[32 + i]);
    }
    for (uint32_t i = 0; i < rmk->len; i++) {
      k.key[i] = static_cast<uint8_t>(rmk->data[i] ^ k.pad[sizeof(k.materials) + i]);
    }
  }
  {
    std::lock_guard<std::mutex> g(g_ctxRmkMutex);
    OPENSSL_cleanse(&ctx->keptRmk, sizeof(ctx->keptRmk));
    if (k.valid == 1) ctx->keptRmk = k;
  }
  OPENSSL_cleanse(&k, sizeof(k));
}

void KzrForgetRmk(KzrCtx *ctx) {
  if (ctx == nullptr) return;
  std::lock_guard<std::mutex> g(g_ctxRmkMutex);
  OPENSSL_cleanse(&ctx->keptRmk, sizeof(ctx->keptRmk));
}

KzrRmkReuseScope::KzrRmkReuseScope() { ++g_keptRmk.scopes; }

KzrRmkReuseScope::~KzrRmkReuseScope() {
  if (--g_keptRmk.scopes == 0) ForgetKeptRmk();
}

uint64_t KzrMakeRmkEx(KzrCtx *ctx, const KzrKsfRk *rk, VbrnBuff *rmk) {
  if (rk == nullptr || rmk == nullptr || rmk->data == nullptr || rmk->len == 0) {
    KZR_LOG_PARAM_INVALID(ctx);
    return KZR_ERR_PARAM;
  }
  const bool keep = g_keptRmk.scopes > 0 && rmk->len <= KZR_RMK_LEN;
  if (keep && SameDerivation(rk, rmk->len)) {
    memcpy(rmk->data, g_keptRmk.key, rmk->len);
    return KZR_OK;
  }
  // The open store's own key, kept since its last write.
  if (ctx != nullptr && TakeCtxRmk(ctx, rk, rmk)) return KZR_OK;
  // The deployment's material is the third share of the password; a build
  // without one cannot protect a software key store and refuses.
  uint8_t b[KZR_RK_MATERIAL_LEN];
  if (KzrGetRootKeyMaterial(b) != 1) {
    OPENSSL_cleanse(b, sizeof(b));
    KZR_LOG_ERR(ctx, "root-key material is not configured");
    return KZR_ERR_RK_MATERIAL;
  }
  uint8_t p[KZR_RK_MATERIAL_LEN];
  for (uint32_t i = 0; i < sizeof(p); i++) {
    p[i] = static_cast<uint8_t>(rk->material1[i] ^ rk->material2[i] ^ b[i]);
  }
  OPENSSL_cleanse(b, sizeof(b));
  uint32_t kdf = 0;
  uint64_t ret = KZR_OK;
  if (CvtShortCodeToKdfAlg(rk->kdfCode, &kdf) != KZR_OK) {
    KZR_LOG_ERR(ctx, "Invalid kdf Alg %hhu", rk->kdfCode);
    ret = KZR_ERR_KDF;
  } else {
    CacSaltParam salt = {rk->salt, sizeof(rk->salt), static_cast<int32_t>(rk->rmkIter)};
    uint64_t r = CacPbkdf2(ctx->cacLibCtx, kdf, p, sizeof(p), &salt, rmk->len, rmk->data);
    if (r != KZR_OK) {
      KZR_LOG_ERR(ctx, "CacPbkdf2() failed %lu", r);
      ret = KZR_ERR_KDF;
    } else if (keep) {
      ForgetKeptRmk();
      g_keptRmk.kdfCode = rk->kdfCode;
      g_keptRmk.iter = rk->rmkIter;
      memcpy(g_keptRmk.material1, rk->material1, sizeof(g_keptRmk.material1));
      memcpy(g_keptRmk.material2, rk->material2, sizeof(g_keptRmk.material2));
      memcpy(g_keptRmk.salt, rk->salt, sizeof(g_keptRmk.salt));
      g_keptRmk.len = rmk->len;
      memcpy(g_keptRmk.key, rmk->data, rmk->len);
      g_keptRmk.valid = true;
    }
  }
  OPENSSL_cleanse(p, sizeof(p));
  return ret;
}

uint32_t KzrMakeRmk(KzrCtx *ctx, const KzrKsfRk *rk, VbrnBuff *rmk) {
  return KzrMakeRmkEx(ctx, rk, rmk) == KZR_OK ? 1 : 0;
}

uint64_t AllocMkRecordAndDeriveRmk(KzrCtx *ctx, const KzrKsfRk *rk, VbrnBuff *record,
                                   VbrnBuff *rmk) {
  uint32_t len = 0;
  if (IsKsfV1OrV2(rk->version)) {
    len = KSF_MK_LEN;
  } else if (IsKsfV3(rk->version)) {
    if (rk->mkRecordLen < KSF_MK_LEN || rk->mkRecordLen > KSF_BLOB_MAX) {
      KZR_LOG_ERR(ctx, "KSF mk record len %u invalid.", rk->mkRecordLen);
      return KZR_ERR_V3_MK_LEN;
    }
    len = rk->mkRecordLen;
  } else {
    return KZR_ERR_KSF_MK_VERSION;
  }
  record->data = static_cast<uint8_t *>(KZR_MEM_ALLOC(ctx, len));
  rmk->data = static_cast<uint8_t *>(KZR_MEM_ALLOC(ctx, KZR_RMK_LEN));
  uint64_t ret = KZR_OK;
  if (record->data == nullptr || rmk->data == nullptr) {
    ret = KZR_ERR_MALLOC;
  } else {
    memset(record->data, 0, len);
    memset(rmk->data, 0, KZR_RMK_LEN);
    record->len = len;
    rmk->len = KZR_RMK_LEN;
    // Version-3 records, trailer and section are protected by the storage
    // root key, the hardware key or the trusted application; only versions
    // 1 and 2 use the root master key.
    if (!IsKsfV3(rk->version)) {
      ret = KzrMakeRmkEx(ctx, rk, rmk);
      if (ret == KZR_ERR_KDF) KZR_LOG_ERR(ctx, "KzrMakeRmk() fail.");
    }
  }
  if (ret != KZR_OK) {
    KZR_MEM_CLEAR_FREE(ctx, record->data, len);
    KZR_MEM_CLEAR_FREE(ctx, rmk->data, KZR_RMK_LEN);
    record->data = rmk->data = nullptr;
    record->len = rmk->len = 0;
  }
  return ret;
}

// Replaces the root key of image in memory. The old hardware root key and
// primitive are kept aside until the new record is in place and restored
// when anything fails, so a failed update leaves the old root key in force.
namespace {

// Writes image with the new root-key record rk (host order, plain
// materials) to every copy of the store (the master committed first, each
// copy replaced on its own); a failed write leaves the files, the update
// numbers and the old record. On success the image takes the written
// record, masked, and the new file digest.
uint64_t WriteWithNewRootKey(KzrCtx *ctx, KzrKsfMem *image, const KzrKsfRk *rk) {
  image->srkUpdateFlag = 1;
  uint64_t ret = WriteKsfSafety(ctx, 0, rk, image, "KsfUpdateRootKey");
  image->srkUpdateFlag = 0;
  if (ret != KZR_OK) KZR_LOG_ERR(ctx, "WriteKsfSafety() failed.");
  return ret;
}

// A new root key of newVersion for image: the old hardware member (and in
// enclave mode the old primitive) is kept until the new key is in force and
// put back on any failure. With write, the image is written with the new
// record; otherwise the record only replaces the image's.
uint64_t ReplaceRootKey(KzrCtx *ctx, const VbrnBuff *entropy, KzrKsfMem *image,
                        uint16_t newVersion, uint32_t mode, bool write, const char *name) {
  if (image == nullptr || (write && image->fileName == nullptr)) {
    KZR_LOG_PARAM_INVALID(ctx);
    return KZR_ERR_PARAM;
  }
  KzrKsfRk rk;
  memset(&rk, 0, sizeof(rk));
  KsfHardRk oldHard = {};
  SrkPrimitive oldPrim;
  memset(&oldPrim, 0, sizeof(oldPrim));
  bool enclave = ctx->isEnclave == 1 && image->img.primitive != nullptr;
  if (enclave) {
    KzrAssignKsfTeeRk(reinterpret_cast<uint8_t *>(image->img.primitive), sizeof(SrkPrimitive),
                      reinterpret_cast<uint8_t *>(&oldPrim), sizeof(oldPrim));
  }
  KzrAssignKsfHardRk(&image->img.hardRk, &oldHard);
  uint64_t ret = KzrCreateRootKey(entropy, newVersion, ctx, &rk, image);
  if (ret != KZR_OK) KZR_LOG_ERR(ctx, "KzrCreateRootKey() failed.");
  // A software store (version 1 or 2) has no primitive until the new root
  // key brings one; its keys are then imported into the trusted
  // application, which a re-wrap from the old primitive cannot do.
  bool newPrim = !enclave && ctx->isEnclave == 1 && image->img.primitive != nullptr;
  if (ret == KZR_OK && (enclave || newPrim) && IsKsfV3(newVersion)) {
    ret = mode == 1 || newPrim ? CacEnvUpGradeToTee(ctx, image)
                               : CacEnvUpdateRootKey(ctx, image, &oldPrim);
    if (ret != KZR_OK) KZR_LOG_ERR(ctx, "CacEnvUpdateMk() failed.");
  }
  if (ret == KZR_OK && write) {
    ret = WriteWithNewRootKey(ctx, image, &rk);
  } else if (ret == KZR_OK) {
    ret = KzrProtectRkMaterials(ctx, &rk);
    if (ret == KZR_OK) image->rk = rk;
  }
  if (ret == KZR_OK) {
    if (write) KZR_LOG(ctx, VBRN_LOG_INFO, "KZR root key updated successfully.");
    // The write kept the new root key's master key in place of the old;
    // a root key replaced in memory only leaves the old one behind.
    if (!write) KzrForgetRmk(ctx);
    KzrKsfHardRkRmvFree(ctx, &oldHard);
  } else {
    KZR_LOG_ERR(ctx, "%s update root key failed %lu.", name, ret);
    KzrKsfHardRkRmvFree(ctx, &image->img.hardRk);
    KzrAssignKsfHardRk(&oldHard, &image->img.hardRk);
    if (enclave) {
      KzrAssignKsfTeeRk(reinterpret_cast<uint8_t *>(&oldPrim), sizeof(oldPrim),
                        reinterpret_cast<uint8_t *>(image->img.primitive), sizeof(SrkPrimitive));
    } else if (ctx->isEnclave == 1 && image->img.primitive != nullptr) {
      KZR_MEM_CLEAR_FREE(ctx, image->img.primitive, sizeof(SrkPrimitive));
      image->img.primitive = nullptr;
    }
  }
  OPENSSL_cleanse(&rk, sizeof(rk));
  OPENSSL_cleanse(&oldPrim, sizeof(oldPrim));
  return ret;
}

}  // namespace

uint64_t KsfUpdateRootKeyMem(KzrCtx *ctx, KzrKsfMem *image, uint16_t newVersion, uint32_t mode) {
  return ReplaceRootKey(ctx, nullptr, image, newVersion, mode, false, "KsfUpdateRootKeyMem");
}

uint64_t KsfUpdateRootKey(KzrCtx *ctx, const VbrnBuff *entropy, KzrKsfMem *image,
                          uint16_t newVersion, uint32_t mode) {
  return ReplaceRootKey(ctx, entropy, image, newVersion, mode, true, "KsfUpdateRootKey");
}

uint64_t ConvertToV3IfHardware(KzrCtx *ctx, uint32_t *pendingWrite) {
  KzrKsfMem *image = ctx->ksfMem;
  if (image == nullptr) {
    KZR_LOG_ERR(ctx, "Convert to V3 Hardware param check failed.");
    return KZR_ERR_PARAM;
  }
  if (ctx->haveHw != 1 && ctx->isEnclave != 1) return KZR_OK;
  uint16_t version = image->rk.version;
  if (IsKsfV3(version)) {
    if (ctx->isEnclave == 1) KZR_LOG(ctx, VBRN_LOG_INFO, "V3 user define RK skip convert to V3.");
    return KZR_OK;
  }
  if (pendingWrite != nullptr) *pendingWrite = 0;
  KZR_LOG(ctx, VBRN_LOG_WARN, "Convert ksf version %hu to ksf version 3", version);
  return KsfUpdateRootKey(ctx, nullptr, image, 3, ctx->isEnclave == 1 ? 1 : 0);
}

}  // extern "C"
