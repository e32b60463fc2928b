// Crypto adapter: algorithm ids and names, the library context, its helpers,
// and random numbers.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <stdarg.h>
#include <string.h>

#include <atomic>
#include <mutex>

#include "cac_internal.h"
#include "helvast.h"
#include "kzr_ctx.h"
#include "vbrn_util.h"

namespace {

// Maps algorithm ids and configuration names to OpenSSL objects, and gives the rest of the
// component memory, logging and random numbers through a context built on the host's callbacks.
// Size queries go from id to table entry to an object fetched once and kept for the process.
// CacAdaptNewCtx has to run before helpers that allocate or log through the library context, and
// CacCryptoUnInit ends its life. Random requests try the host's generator first and fall back to
// OpenSSL, reseeded now and then from host entropy; a lock covers that whole path.
struct SymmAlg {
  uint32_t id;
  const char *cfgName;
  const char *libName;
};

// Table order is the name lookup's order.
constexpr SymmAlg kSymmAlgs[] = {
    {CAC_ALG_AES128_CBC, "VBRN_CIPHER_AES128_CBC", "AES-128-CBC"},
    {CAC_ALG_AES256_CBC, "VBRN_CIPHER_AES256_CBC", "AES-256-CBC"},
    {CAC_ALG_AES128_GCM, "VBRN_CIPHER_AES128_GCM", "AES-128-GCM"},
    {CAC_ALG_AES256_GCM, "VBRN_CIPHER_AES256_GCM", "AES-256-GCM"},
    {CAC_ALG_SM4_CBC, "VBRN_CIPHER_SM4_CBC", "SM4-CBC"},
    {CAC_ALG_SM4_GCM, "VBRN_CIPHER_SM4_GCM", "SM4-GCM"},
    {CAC_ALG_SM4_CTR, "VBRN_CIPHER_SM4_CTR", "SM4-CTR"},
};

struct NamedId {
  const char *name;
  uint32_t id;
};

constexpr NamedId kHashNames[] = {{"VBRN_HASH_SHA256", CAC_ALG_SHA256},
                                  {"VBRN_HASH_SHA384", CAC_ALG_SHA384},
                                  {"VBRN_HASH_SHA512", CAC_ALG_SHA512},
                                  {"VBRN_HASH_SM3", CAC_ALG_SM3}};
constexpr NamedId kHmacNames[] = {{"VBRN_HMAC_SHA256", CAC_ALG_HMAC_SHA256},
                                  {"VBRN_HMAC_SHA384", CAC_ALG_HMAC_SHA384},
                                  {"VBRN_HMAC_SHA512", CAC_ALG_HMAC_SHA512},
                                  {"VBRN_HMAC_SM3", CAC_ALG_HMAC_SM3}};
constexpr NamedId kKdfNames[] = {{"VBRN_PBKDF2_SHA256", CAC_ALG_PBKDF2_SHA256},
                                 {"VBRN_PBKDF2_SHA384", CAC_ALG_PBKDF2_SHA384},
                                 {"VBRN_PBKDF2_SHA512", CAC_ALG_PBKDF2_SHA512},
                                 {"VBRN_PBKDF2_SM3", CAC_ALG_PBKDF2_SM3}};

// A null name means "not configured" and yields the default, while an unknown name yields 0. A
// misspelt setting therefore shows up as 0 and does not silently become SHA-256.
template <size_t N>
uint32_t LookupName(const NamedId (&table)[N], const char *name, uint32_t dflt) {
  if (name == nullptr) {
    return dflt;
  }
  for (const NamedId &e : table) {
    if (strcmp(e.name, name) == 0) {
      return e.id;
    }
  }
  return 0;
}

const SymmAlg *FindSymm(uint32_t alg) {
  for (const SymmAlg &a : kSymmAlgs) {
    if (a.id == alg) {
      return &a;
    }
  }
  return nullptr;
}

// Ids index the slots directly, so a cipher added to the table needs an id below 16; with a larger
// one CacFetchedCipher returns null although FindSymm knows it.
constexpr uint32_t kMaxSymmId = 16;
struct CipherSlot {
  std::once_flag once;
  EVP_CIPHER *cipher = nullptr;
};
CipherSlot g_cipherSlots[kMaxSymmId];

// Shared by all contexts in the process, hence atomic; it counts calls of CacAdaptRandSeed, not
// actual reseeds.
std::atomic<uint32_t> g_randSeedCounter{0};

}  // namespace

const EVP_CIPHER *CacFetchedCipher(uint32_t alg) {
  const SymmAlg *a = FindSymm(alg);
  if (a == nullptr || alg >= kMaxSymmId) {
    return nullptr;
  }
  CipherSlot &slot = g_cipherSlots[alg];
  // Threads that arrive together wait for one fetch and then share its result. A failed fetch is
  // remembered as null, since the once flag is spent either way.
  std::call_once(slot.once, [&] { slot.cipher = EVP_CIPHER_fetch(nullptr, a->libName, nullptr); });
  return slot.cipher;
}

namespace {

// A digest fetched once for the life of the process: the built-in objects
// of the library (EVP_sha256() and the like) are looked up in the provider
// by name again at every context initialisation.
struct DigestSlot {
  std::once_flag once;
  const EVP_MD *md = nullptr;
};

// The name and builtin must belong to the slot passed in: after the first call they are ignored
// and the stored digest is returned. The builtin serves when no provider offers the name.
const EVP_MD *FetchedDigest(DigestSlot &slot, const char *name, const EVP_MD *(*builtin)()) {
  std::call_once(slot.once, [&] {
    EVP_MD *fetched = EVP_MD_fetch(nullptr, name, nullptr);
    slot.md = fetched != nullptr ? fetched : builtin();
  });
  return slot.md;
}

DigestSlot g_digestSlots[4];

}  // namespace

const EVP_MD *CacDigestOfAlg(uint32_t alg) {
  uint32_t kind = CacAlgIdToType(alg);
  if (kind != CAC_ALG_TYPE_DIGEST && kind != CAC_ALG_TYPE_HMAC && kind != CAC_ALG_TYPE_PBKDF2) {
    return nullptr;
  }
  // The low byte alone picks the digest once the type is accepted, so a hash, an HMAC and a PBKDF2
  // id ending in 0x05 share slot 1, SHA-384.
  switch (alg & 0xFFu) {
    case 0x04: return FetchedDigest(g_digestSlots[0], "SHA256", EVP_sha256);
    case 0x05: return FetchedDigest(g_digestSlots[1], "SHA384", EVP_sha384);
    case 0x06: return FetchedDigest(g_digestSlots[2], "SHA512", EVP_sha512);
    case 0x07: return FetchedDigest(g_digestSlots[3], "SM3", EVP_sm3);
    default: return nullptr;
  }
}

extern "C" {

// Ciphers are matched one by one against the table, the other kinds by inclusive ranges. A new
// hash, HMAC or PBKDF2 id must lie inside its range to be recognised.
uint32_t CacAlgIdToType(uint32_t alg) {
  if (FindSymm(alg) != nullptr) {
    return CAC_ALG_TYPE_SYMM;
  }
  if (alg >= CAC_ALG_HMAC_SHA256 && alg <= CAC_ALG_HMAC_SM3) {
    return CAC_ALG_TYPE_HMAC;
  }
  if (alg >= CAC_ALG_SHA256 && alg <= CAC_ALG_SM3) {
    return CAC_ALG_TYPE_DIGEST;
  }
  if (alg >= CAC_ALG_PBKDF2_SHA256 && alg <= CAC_ALG_PBKDF2_SM3) {
    return CAC_ALG_TYPE_PBKDF2;
  }
  return CAC_ALG_TYPE_UNKNOWN;
}

int CacIsGcmAlg(uint32_t alg) {
  return alg == CAC_ALG_AES128_GCM || alg == CAC_ALG_AES256_GCM || alg == CAC_ALG_SM4_GCM;
}

const char *CacSymmAlgName(uint32_t alg) {
  const SymmAlg *a = FindSymm(alg);
  return a != nullptr ? a->libName : nullptr;
}

// Zero stands for an unknown id or a cipher that could not be fetched, so callers have to check
// before using it as a length. AES-256-GCM gives 32.
uint32_t CacSymmKeyLen(uint32_t alg) {
  const EVP_CIPHER *c = CacFetchedCipher(alg);
  return c != nullptr ? static_cast<uint32_t>(EVP_CIPHER_get_key_length(c)) : 0;
}

// OpenSSL's default vector length: 12 for the GCM ciphers, 16 for CBC and CTR.
uint32_t CacSymmIvLen(uint32_t alg) {
  const EVP_CIPHER *c = CacFetchedCipher(alg);
  return c != nullptr ? static_cast<uint32_t>(EVP_CIPHER_get_iv_length(c)) : 0;
}

// GCM and CTR report 1 because they work as stream ciphers; CBC reports 16.
uint32_t CacSymmBlockSize(uint32_t alg) {
  const EVP_CIPHER *c = CacFetchedCipher(alg);
  return c != nullptr ? static_cast<uint32_t>(EVP_CIPHER_get_block_size(c)) : 0;
}

// Kinds other than symmetric get a flat 128 bytes, without a look at alg.
uint32_t CacGetKeyLen(uint32_t kind, uint32_t alg) {
  return kind == CAC_ALG_TYPE_SYMM ? CacSymmKeyLen(alg) : 128u;
}

uint32_t CacDigestSize(uint32_t alg) {
  if (CacAlgIdToType(alg) != CAC_ALG_TYPE_DIGEST) {
    return 0;
  }
  const EVP_MD *md = CacDigestOfAlg(alg);
  return md != nullptr ? static_cast<uint32_t>(EVP_MD_get_size(md)) : 0;
}

uint32_t CacHMACSize(uint32_t alg) {
  if (CacAlgIdToType(alg) != CAC_ALG_TYPE_HMAC) {
    return 0;
  }
  const EVP_MD *md = CacDigestOfAlg(alg);
  return md != nullptr ? static_cast<uint32_t>(EVP_MD_get_size(md)) : 0;
}

uint32_t CacGetSymmAlgFromName(const char *name) {
  if (name == nullptr) {
    return CAC_ALG_AES256_GCM;
  }
  for (const SymmAlg &a : kSymmAlgs) {
    if (strcmp(a.cfgName, name) == 0) {
      return a.id;
    }
  }
  return 0;
}

uint32_t CacGetHashAlgFromName(const char *name) { return LookupName(kHashNames, name, CAC_ALG_SHA256); }
uint32_t CacGetHmacAlgFromName(const char *name) {
  return LookupName(kHmacNames, name, CAC_ALG_HMAC_SHA256);
}
uint32_t CacGetKdfAlgFromName(const char *name) {
  return LookupName(kKdfNames, name, CAC_ALG_PBKDF2_SHA256);
}

int CacCheckPriSupportHashAlg(uint32_t alg) { return alg == CAC_ALG_SM3; }
int CacCheckPriSupportHmacAlg(uint32_t alg) { return alg == CAC_ALG_HMAC_SM3; }
// Wider than the hash and HMAC checks, which accept SM3 alone: here SHA-384 and SHA-512 count too,
// and SHA-256 does not.
int CacCheckPriSupportKdfAlg(uint32_t alg) {
  return alg == CAC_ALG_PBKDF2_SHA384 || alg == CAC_ALG_PBKDF2_SHA512 || alg == CAC_ALG_PBKDF2_SM3;
}
int CacCheckPriSupportSymAlg(uint32_t alg) {
  return alg == CAC_ALG_SM4_CBC || alg == CAC_ALG_SM4_CTR || alg == CAC_ALG_SM4_GCM;
}

// ---- library context -----------------------------------------------------------

CacLibCtx *CacNewLibCtx(const CacLibCtxParams *params) {
  // All three callbacks are required up front, as the context is allocated with one of them and
  // later released with another.
  if (params == nullptr || params->alloc == nullptr || params->release == nullptr ||
      params->log == nullptr) {
    return nullptr;
  }
  CacLibCtx *lib = static_cast<CacLibCtx *>(params->alloc(sizeof(CacLibCtx)));
  if (lib == nullptr) {
    return nullptr;
  }
  lib->alloc = params->alloc;
  lib->release = params->release;
  lib->log = params->log;
  lib->logHandle = 0;
  return lib;
}

void CacLibCtxFree(CacLibCtx *lib) {
  // The context is released by the callback it carries, so it returns to the allocator it came
  // from.
  if (lib != nullptr && lib->release != nullptr) {
    lib->release(lib);
  }
}

void CacDefaultLogCallback(uint64_t, int level, const char *tag, const char *file, int line,
                           const char *msg) {
  VbrnWriteLog(GetKzrCtx(), level, tag, file, line, msg);
}

uint64_t CacAdaptNewCtx(KzrCtx *ctx) {
  if (ctx == nullptr) {
    return KZR_ERR_PARAM;
  }
  // With multiFlag set, log lines go to the context's own function; otherwise to the default
  // callback, which ignores its handle and asks GetKzrCtx for the target.
  CacLibCtxParams params = {ctx->cb.mem.alloc, ctx->cb.mem.release,
                            ctx->multiFlag != 0 ? ctx->multiLogFunc : CacDefaultLogCallback};
  CacLibCtx *lib = CacNewLibCtx(&params);
  if (lib == nullptr) {
    return KZR_ERR_CRYPTO;
  }
  // CacNewLibCtx leaves the handle at 0, so it is set here before the context is published in ctx.
  lib->logHandle = ctx->multiUserHandle;
  ctx->cacLibCtx = lib;
  return KZR_OK;
}

void CacCryptoUnInit(KzrCtx *ctx) {
  if (ctx == nullptr) {
    return;
  }
  CacLibCtxFree(ctx->cacLibCtx);
  // Clearing the pointer makes a second call harmless, because freeing null does nothing.
  ctx->cacLibCtx = nullptr;
}

void *CacMemMalloc(const CacLibCtx *lib, uint32_t size) {
  if (lib == nullptr || size == 0 || lib->alloc == nullptr) {
    return nullptr;
  }
  return lib->alloc(size);
}

void CacMemFree(const CacLibCtx *lib, void *ptr) {
  if (lib != nullptr && ptr != nullptr && lib->release != nullptr) {
    lib->release(ptr);
  }
}

// The wipe covers just the len bytes the caller names; with 0 the block is released unwiped.
void CacMemClearFree(const CacLibCtx *lib, void *ptr, uint32_t len) {
  if (ptr == nullptr) {
    return;
  }
  if (len != 0) {
    OPENSSL_cleanse(ptr, len);
  }
  CacMemFree(lib, ptr);
}

char *CacStringClone(const CacLibCtx *lib, const char *str) {
  // An empty string gives null just as a failed allocation does, so callers cannot tell the two
  // apart from the result.
  if (str == nullptr || str[0] == '\0') {
    return nullptr;
  }
  size_t n = strlen(str);
  // Keeps the size below within 32 bits: the longest accepted string gives exactly UINT32_MAX.
  // "abc" takes 5 bytes.
  if (n > UINT32_MAX - 2) {
    return nullptr;
  }
  uint32_t size = static_cast<uint32_t>(n) + 2;
  char *p = static_cast<char *>(CacMemMalloc(lib, size));
  if (p == nullptr) {
    return nullptr;
  }
  if (strcpy_s(p, size, str) != EOK) {
    CacMemFree(lib, p);
    return nullptr;
  }
  return p;
}

uint64_t CacCopyDest(const CacLibCtx *lib, const void *src, uint32_t srcLen, void *dst,
                     uint32_t *dstLen) {
  if (dstLen == nullptr) {
    return KZR_ERR_PARAM;
  }
  // dstLen carries the capacity in and the copied length out. For 48 bytes into a 32-byte buffer
  // the call fails and leaves *dstLen at 32; the needed size appears only in the log.
  if (*dstLen < srcLen) {
    CAC_LOG_ERR(lib, "%u bytes cipher-buff needed, but only %u provided.", srcLen, *dstLen);
    return KZR_ERR_BUFF_SMALL;
  }
  // An empty source skips the copy, so null pointers are acceptable then, and the length becomes
  // 0.
  if (srcLen != 0 && memcpy_s(dst, *dstLen, src, srcLen) != EOK) {
    CAC_LOG_ERR(lib, "copy memory fail.");
    return KZR_ERR_MEMCPY;
  }
  *dstLen = srcLen;
  return KZR_OK;
}

void CacWriteLog(const CacLibCtx *lib, const char *file, int line, int level, const char *fmt, ...) {
  if (lib == nullptr) {
    return;
  }
  char msg[512] = {0};
  va_list ap;
  va_start(ap, fmt);
  int n = vsprintf_s(msg, sizeof(msg), fmt, ap);
  va_end(ap);
  // The buffer holds 511 characters and the terminator. A message that fails to format within it
  // is dropped whole.
  if (n < 0 || n > 511) {
    return;
  }
  if (lib->log != nullptr) {
    lib->log(lib->logHandle, level, "VBRN_VLT_CAC", VbrnBaseName(file), line, msg);
  }
}

// ---- random ----------------------------------------------------------------------

uint64_t CacInitRng(const CacLibCtx *) { return KZR_OK; }

void CacUnInitRng(const CacLibCtx *) {}

uint64_t CacAdaptInitRng(KzrCtx *ctx) {
  if (VbrnIsRngSupplied(ctx)) {
    KZR_LOG(ctx, VBRN_LOG_INFO, "Use the random number generator of the application.");
    return KZR_OK;
  }
  return CacInitRng(ctx->cacLibCtx);
}

void CacSetRandSeedCounter(uint32_t value) { g_randSeedCounter.store(value); }

uint32_t CacGetRandSeedCounter(void) { return g_randSeedCounter.load(); }

uint64_t CacRandSeed(const CacLibCtx *, const uint8_t *data, uint32_t len) {
  if (data != nullptr && len != 0) {
    // RAND_seed reports no result, and missing data is simply skipped, so this function always
    // returns KZR_OK.
    RAND_seed(data, static_cast<int>(len));
  }
  return KZR_OK;
}

uint64_t CacRandom(const CacLibCtx *, uint8_t *buf, uint32_t len) {
  if (len == 0) {
    return KZR_OK;
  }
  // OpenSSL takes the length as an int, so larger requests are refused before the cast.
  if (buf == nullptr || len > INT32_MAX) {
    return KZR_ERR_PARAM;
  }
  return RAND_priv_bytes(buf, static_cast<int>(len)) == 1 ? KZR_OK : KZR_ERR_CRYPTO;
}

uint64_t CacAdaptRandSeed(KzrCtx *ctx, const uint8_t *, uint32_t len) {
  // fetch_add returns the value before the increment, so a counter at 0 reseeds on the first call.
  // With a mask of the form 2^k - 1, every 2^k-th call after that does so again; the others return
  // at once.
  uint32_t before = g_randSeedCounter.fetch_add(1);
  if ((before & CAC_RESEED_INTERVAL_MASK) != 0) {
    return KZR_OK;
  }
  uint8_t *entropy = nullptr;
  if (VbrnGetEntropy(ctx, &entropy, len) == 0 || entropy == nullptr) {
    return KZR_ERR_CRYPTO;
  }
  CacRandSeed(ctx->cacLibCtx, entropy, len);
  if (ctx->cb.rng.cleanupEntropy != nullptr) {
    VbrnCleanupEntropy(ctx, entropy, len);
  } else {
    // Without a cleanup callback the bytes are at least wiped; the buffer
    // belongs to the host's allocator, so it is not freed here.
    OPENSSL_cleanse(entropy, len);
  }
  return KZR_OK;
}

uint64_t CacAdaptRandom(KzrCtx *ctx, uint8_t *buf, uint32_t len) {
  if (ctx == nullptr || (buf == nullptr && len != 0)) {
    return KZR_ERR_PARAM;
  }
  // The lock is held over the host's generator, the reseed and the OpenSSL call, and every return
  // below has to release it.
  VbrnThreadLockById(ctx, KZR_LOCK_RANDOM);
  // Only a result of 1 means the host filled the buffer; any other value falls through to OpenSSL,
  // which writes it from the start.
  if (VbrnGetRandomNumber(ctx, buf, len) == 1) {
    VbrnThreadUnlockById(ctx, KZR_LOCK_RANDOM);
    return KZR_OK;
  }
  // Called on each fallback request; the counter inside decides whether entropy is really fetched.
  // Its error ends the request before bytes are drawn.
  uint64_t ret = CacAdaptRandSeed(ctx, nullptr, CAC_RESEED_LEN);
  if (ret != KZR_OK) {
    VbrnThreadUnlockById(ctx, KZR_LOCK_RANDOM);
    return ret;
  }
  ret = CacRandom(ctx->cacLibCtx, buf, len);
  VbrnThreadUnlockById(ctx, KZR_LOCK_RANDOM);
  if (ret != KZR_OK) {
    KZR_LOG_ERR(ctx, "Call CacRandom failed %lu", static_cast<unsigned long>(ret));
    return KZR_ERR_CRYPTO;
  }
  return KZR_OK;
}

}  // extern "C"
