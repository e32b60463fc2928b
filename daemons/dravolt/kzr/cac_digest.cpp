// Crypto adapter: digests, HMAC (one-shot and through the MAC interface) and
// PBKDF2.
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/params.h>

#include "cac_internal.h"
#include "kzr_ctx.h"

namespace {

// The library wants a non-null key pointer even for an empty key.
const uint8_t kEmptyKey[1] = {0};

// Maps an HMAC id to the digest name CacHmacInit hands to the MAC interface. CacHmac takes its
// digest from MdOfKind instead, so a new HMAC algorithm needs an entry here as well as in the
// mapping behind CacDigestOfAlg; with the mapping alone it would work one-shot and be refused by
// CacHmacInit.
const char *HmacDigestName(uint32_t alg) {
  switch (alg) {
    case CAC_ALG_HMAC_SHA256: return "SHA256";
    case CAC_ALG_HMAC_SHA384: return "SHA384";
    case CAC_ALG_HMAC_SHA512: return "SHA512";
    case CAC_ALG_HMAC_SM3: return "sm3";
    default: return nullptr;
  }
}

// The digest behind alg when alg is an id of kind, else null.
const EVP_MD *MdOfKind(uint32_t alg, uint32_t kind) {
  // The kind is compared first because several kinds of id lead to a digest: an HMAC id given to
  // CacDigest yields null here instead of a plain hash.
  return CacAlgIdToType(alg) == kind ? CacDigestOfAlg(alg) : nullptr;
}

// 152 with the component's line when an output of cap bytes cannot hold size.
uint64_t CheckOutCap(const CacLibCtx *lib, uint32_t size, uint32_t cap) {
  // The bound is inclusive: a 32-byte digest fits a cap of 32, while a cap of 31 is logged and
  // refused.
  if (cap < size) {
    CAC_LOG_ERR(lib, "%u bytes cipher-buff needed, but only %u provided.", size, cap);
    return KZR_ERR_BUFF_SMALL;
  }
  return KZR_OK;
}

}  // namespace

extern "C" {

// One-shot digest. On entry *outLen is the capacity of out, on success the length written: with a
// 32-byte digest, 64 goes in and 32 comes back. On failure *outLen keeps its value.
uint64_t CacDigest(const CacLibCtx *lib, uint32_t alg, const uint8_t *data, uint32_t dataLen,
                   uint8_t *out, uint32_t *outLen) {
  const EVP_MD *md = MdOfKind(alg, CAC_ALG_TYPE_DIGEST);
  if (md == nullptr) {
    CAC_LOG_ERR(lib, "Wrong Digest algId");
    return KZR_ERR_CRYPTO;
  }
  if ((data == nullptr && dataLen != 0) || out == nullptr || outLen == nullptr) {
    return KZR_ERR_PARAM;
  }
  // EVP_Digest is given no capacity, so the size has to be checked before it writes to out.
  uint64_t cap = CheckOutCap(lib, static_cast<uint32_t>(EVP_MD_get_size(md)), *outLen);
  if (cap != KZR_OK) return cap;
  unsigned int n = 0;
  int ok = EVP_Digest(data != nullptr ? data : kEmptyKey, dataLen, out, &n, md, nullptr);
  if (ok != 1) {
    CAC_LOG_ERR(lib, "EVP_digest failed %d", ok);
    return KZR_ERR_CRYPTO;
  }
  *outLen = n;
  return KZR_OK;
}

// Starts a streaming digest and passes ownership of the context to the caller, who gives it up
// through CacDigestFinal or CacDigestReleaseCtx. A rejected alg leaves *mdCtx as it was; a library
// failure sets it to null.
uint64_t CacDigestInit(const CacLibCtx *lib, void **mdCtx, uint32_t alg) {
  if (mdCtx == nullptr) {
    return KZR_ERR_PARAM;
  }
  const EVP_MD *md = MdOfKind(alg, CAC_ALG_TYPE_DIGEST);
  if (md == nullptr) {
    CAC_LOG_ERR(lib, "Wrong digest alg id %u", alg);
    return KZR_ERR_SYMM_ALG;
  }
  EVP_MD_CTX *c = EVP_MD_CTX_new();
  // A failed allocation is turned into ok = 0, so it shares the error path with a failed init;
  // freeing a null context there does nothing.
  int ok = c != nullptr ? EVP_DigestInit_ex(c, md, nullptr) : 0;
  if (ok != 1) {
    CAC_LOG_ERR(lib, "EVP_DigestInit_ex failed %d", ok);
    EVP_MD_CTX_free(c);
    *mdCtx = nullptr;
    return KZR_ERR_CRYPTO;
  }
  *mdCtx = c;
  return KZR_OK;
}

uint64_t CacDigestUpdate(const CacLibCtx *lib, void *mdCtx, const uint8_t *data, uint32_t dataLen) {
  if (mdCtx == nullptr || (data == nullptr && dataLen != 0)) {
    return KZR_ERR_PARAM;
  }
  // Empty input adds nothing to the hash, so it succeeds without calling the library.
  if (dataLen == 0) {
    return KZR_OK;
  }
  int ok = EVP_DigestUpdate(static_cast<EVP_MD_CTX *>(mdCtx), data, dataLen);
  if (ok != 1) {
    CAC_LOG_ERR(lib, "EVP_DigestUpdate failed %d", ok);
    return KZR_ERR_CRYPTO;
  }
  return KZR_OK;
}

// Finishes the digest and consumes the context. Once *mdCtx is known to be non-null, success and
// failure alike free it and set it to null, so a call that fails for a short buffer cannot be
// repeated with a larger one. CacDigestFinalKeep allows that.
uint64_t CacDigestFinal(const CacLibCtx *lib, void **mdCtx, uint8_t *out, uint32_t *outLen) {
  if (mdCtx == nullptr || *mdCtx == nullptr) {
    CAC_LOG_ERR(lib, "CacDigestFinal ctx is NULL");
    return KZR_ERR_PARAM;
  }
  EVP_MD_CTX *c = static_cast<EVP_MD_CTX *>(*mdCtx);
  uint64_t ret = KZR_OK;
  uint32_t size = static_cast<uint32_t>(EVP_MD_CTX_get_size(c));
  // The capacity test assigns ret inside its condition: a short buffer takes the empty branch,
  // skips finalization and still reaches the free below.
  if (out == nullptr || outLen == nullptr) {
    ret = KZR_ERR_PARAM;
  } else if ((ret = CheckOutCap(lib, size, *outLen)) != KZR_OK) {
  } else {
    unsigned int n = 0;
    int ok = EVP_DigestFinal_ex(c, out, &n);
    if (ok != 1) {
      CAC_LOG_ERR(lib, "EVP_DigestFinal_ex failed %d", ok);
      ret = KZR_ERR_CRYPTO;
    } else {
      *outLen = n;
    }
  }
  EVP_MD_CTX_free(c);
  *mdCtx = nullptr;
  return ret;
}

// Drops a context whose result is not wanted. It relies on CacDigestFinal freeing the context, and
// ignores both the digest and the return code.
void CacDigestReleaseCtx(const CacLibCtx *lib, void **mdCtx) {
  if (mdCtx == nullptr || *mdCtx == nullptr) {
    return;
  }
  // EVP_MAX_MD_SIZE is the library's largest digest size, so the capacity check has room for
  // whichever digest the context uses.
  uint8_t scratch[EVP_MAX_MD_SIZE];
  uint32_t len = sizeof(scratch);
  CacDigestFinal(lib, mdCtx, scratch, &len);
}

// Makes a context usable for a new message, typically after CacDigestFinalKeep, without allocating
// again. Data hashed so far is discarded.
uint64_t CacDigestRestart(const CacLibCtx *lib, void *mdCtx) {
  if (mdCtx == nullptr) {
    return KZR_ERR_PARAM;
  }
  // No digest named: the context's own is started again.
  if (EVP_DigestInit_ex2(static_cast<EVP_MD_CTX *>(mdCtx), nullptr, nullptr) != 1) {
    CAC_LOG_ERR(lib, "EVP_DigestInit_ex2 failed");
    return KZR_ERR_CRYPTO;
  }
  return KZR_OK;
}

// Like CacDigestFinal, but the context stays with the caller. After success it must go through
// CacDigestRestart before more data is added.
uint64_t CacDigestFinalKeep(const CacLibCtx *lib, void *mdCtx, uint8_t *out, uint32_t *outLen) {
  if (mdCtx == nullptr || out == nullptr || outLen == nullptr) {
    return KZR_ERR_PARAM;
  }
  EVP_MD_CTX *c = static_cast<EVP_MD_CTX *>(mdCtx);
  // Checked before finalizing, so a short buffer leaves the running hash untouched and the call
  // can be made again with more room.
  uint64_t cap = CheckOutCap(lib, static_cast<uint32_t>(EVP_MD_CTX_get_size(c)), *outLen);
  if (cap != KZR_OK) return cap;
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(c, out, &n) != 1) {
    CAC_LOG_ERR(lib, "EVP_DigestFinal_ex failed");
    return KZR_ERR_CRYPTO;
  }
  *outLen = n;
  return KZR_OK;
}

uint64_t CacHmac(const CacLibCtx *lib, uint32_t alg, const uint8_t *key, uint32_t keyLen,
                 const uint8_t *data, uint32_t dataLen, uint8_t *out, uint32_t *outLen) {
  const EVP_MD *md = MdOfKind(alg, CAC_ALG_TYPE_HMAC);
  if (md == nullptr) {
    CAC_LOG_ERR(lib, "Wrong hmac algId");
    return KZR_ERR_CRYPTO;
  }
  // HMAC takes the key length as an int, so a keyLen of 2147483648 would turn negative in the
  // cast. The data length is a size_t and needs no such bound.
  if ((key == nullptr && keyLen != 0) || (data == nullptr && dataLen != 0) || out == nullptr ||
      outLen == nullptr || keyLen > INT32_MAX) {
    return KZR_ERR_PARAM;
  }
  uint64_t cap = CheckOutCap(lib, static_cast<uint32_t>(EVP_MD_get_size(md)), *outLen);
  if (cap != KZR_OK) return cap;
  unsigned int n = 0;
  if (HMAC(md, key != nullptr ? key : kEmptyKey, static_cast<int>(keyLen),
           data != nullptr ? data : kEmptyKey, dataLen, out, &n) == nullptr) {
    CAC_LOG_ERR(lib, "HMAC failed");
    return KZR_ERR_CRYPTO;
  }
  *outLen = n;
  return KZR_OK;
}

// Starts a streaming HMAC. *macCtx is written only on success and then belongs to the caller,
// until CacHmacFinal or CacHmacReleaseCtx frees it.
uint64_t CacHmacInit(const CacLibCtx *lib, void **macCtx, uint32_t alg, const uint8_t *key,
                     uint32_t keyLen) {
  if (macCtx == nullptr || (key == nullptr && keyLen != 0)) {
    return KZR_ERR_PARAM;
  }
  const char *digest = HmacDigestName(alg);
  if (digest == nullptr) {
    CAC_LOG_ERR(lib, "Wrong hmac algId.");
    return KZR_ERR_CRYPTO;
  }
  // The parameter only names the digest: the library reads it and keeps
  // no pointer to it.
  OSSL_PARAM params[2] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char *>(digest), 0),
                          OSSL_PARAM_construct_end()};
  uint64_t ret = KZR_OK;
  EVP_MAC_CTX *c = nullptr;
  // Fetched once: a fetch looks the algorithm up by name under the
  // library's locks, at every record of a key store otherwise.
  static EVP_MAC *const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (mac == nullptr) {
    CAC_LOG_ERR(lib, "hmac creation failed.");
    ret = KZR_ERR_CRYPTO;
  } else {
    // The context holds its own reference to the shared mac, so freeing a context leaves mac
    // usable for later calls.
    c = EVP_MAC_CTX_new(mac);
    if (c == nullptr) {
      CAC_LOG_ERR(lib, "Hmac ctx creation failed.");
      ret = KZR_ERR_CRYPTO;
    } else if (EVP_MAC_init(c, key != nullptr ? key : kEmptyKey, keyLen, params) != 1) {
      CAC_LOG_ERR(lib, "EVP_MAC_init failed.");
      EVP_MAC_CTX_free(c);
      c = nullptr;
      ret = KZR_ERR_CRYPTO;
    }
  }
  if (ret == KZR_OK) {
    *macCtx = c;
  }
  return ret;
}

uint64_t CacHmacUpdate(const CacLibCtx *lib, void *macCtx, const uint8_t *data, uint32_t dataLen) {
  if (macCtx == nullptr || (data == nullptr && dataLen != 0)) {
    return KZR_ERR_PARAM;
  }
  if (dataLen == 0) {
    return KZR_OK;
  }
  if (EVP_MAC_update(static_cast<EVP_MAC_CTX *>(macCtx), data, dataLen) != 1) {
    CAC_LOG_ERR(lib, "EVP_MAC_update failed.");
    return KZR_ERR_CRYPTO;
  }
  return KZR_OK;
}

// Finishes the HMAC and, as CacDigestFinal does, frees the context and nulls *macCtx on each path
// past the first check.
uint64_t CacHmacFinal(const CacLibCtx *lib, void **macCtx, uint8_t *out, uint32_t *outLen) {
  if (macCtx == nullptr || *macCtx == nullptr) {
    CAC_LOG_ERR(lib, "CacHmacFinal ctx is NULL.");
    return KZR_ERR_PARAM;
  }
  EVP_MAC_CTX *c = static_cast<EVP_MAC_CTX *>(*macCtx);
  uint64_t ret = KZR_OK;
  size_t n = 0;
  // A null out must be stopped here: EVP_MAC_final treats it as a question about the size and
  // would report success without producing a MAC.
  if (out == nullptr || outLen == nullptr) {
    ret = KZR_ERR_PARAM;
  } else if (EVP_MAC_final(c, out, &n, *outLen) != 1) {
    CAC_LOG_ERR(lib, "EVP_MAC_final failed.");
    ret = KZR_ERR_CRYPTO;
  } else {
    *outLen = static_cast<uint32_t>(n);
  }
  EVP_MAC_CTX_free(c);
  *macCtx = nullptr;
  return ret;
}

void CacHmacReleaseCtx(const CacLibCtx *lib, void **macCtx) {
  if (macCtx == nullptr || *macCtx == nullptr) {
    return;
  }
  uint8_t scratch[EVP_MAX_MD_SIZE];
  uint32_t len = sizeof(scratch);
  CacHmacFinal(lib, macCtx, scratch, &len);
}

// Lets one keyed context authenticate several messages: finish each with CacHmacFinalKeep, then
// call this before the next update.
uint64_t CacHmacRestart(const CacLibCtx *lib, void *macCtx) {
  if (macCtx == nullptr) {
    return KZR_ERR_PARAM;
  }
  // No key given: the context starts again on the key it holds.
  if (EVP_MAC_init(static_cast<EVP_MAC_CTX *>(macCtx), nullptr, 0, nullptr) != 1) {
    CAC_LOG_ERR(lib, "EVP_MAC_init failed.");
    return KZR_ERR_CRYPTO;
  }
  return KZR_OK;
}

uint64_t CacHmacFinalKeep(const CacLibCtx *lib, void *macCtx, uint8_t *out, uint32_t *outLen) {
  if (macCtx == nullptr || out == nullptr || outLen == nullptr) {
    return KZR_ERR_PARAM;
  }
  size_t n = 0;
  if (EVP_MAC_final(static_cast<EVP_MAC_CTX *>(macCtx), out, &n, *outLen) != 1) {
    CAC_LOG_ERR(lib, "EVP_MAC_final failed.");
    return KZR_ERR_CRYPTO;
  }
  *outLen = static_cast<uint32_t>(n);
  return KZR_OK;
}

// Derives exactly outLen bytes into out. The length is passed by value, so out must have that much
// room and nothing is reported back.
uint64_t CacPbkdf2(const CacLibCtx *lib, uint32_t kdfAlg, const uint8_t *password,
                   uint32_t passwordLen, const CacSaltParam *salt, uint32_t outLen, uint8_t *out) {
  if (password == nullptr || salt == nullptr || salt->salt == nullptr || salt->saltLen == 0 ||
      out == nullptr) {
    CAC_LOG_ERR(lib, "%s - %d, parameter invalid.", "CacPbkdf2", __LINE__);
    return KZR_ERR_PARAM;
  }
  if (salt->iter < 1) {
    return KZR_ERR_PARAM;
  }
  // Password and output must be both empty or both non-empty: 8 password bytes with outLen 0 are
  // rejected, as is an empty password with outLen 32.
  if ((passwordLen == 0) != (outLen == 0)) {
    return KZR_ERR_PARAM;
  }
  const EVP_MD *md = MdOfKind(kdfAlg, CAC_ALG_TYPE_PBKDF2);
  if (md == nullptr) {
    CAC_LOG_ERR(lib, "Wrong PBKDF algId");
    return KZR_ERR_CRYPTO;
  }
  // The library takes these three lengths as int, so larger values are refused before the casts
  // below could make them negative.
  if (passwordLen > INT32_MAX || salt->saltLen > INT32_MAX || outLen > INT32_MAX) {
    return KZR_ERR_PARAM;
  }
  int ok = PKCS5_PBKDF2_HMAC(reinterpret_cast<const char *>(password), static_cast<int>(passwordLen),
                             salt->salt, static_cast<int>(salt->saltLen), salt->iter, md,
                             static_cast<int>(outLen), out);
  return ok == 1 ? KZR_OK : KZR_ERR_CRYPTO;
}

}  // extern "C"
