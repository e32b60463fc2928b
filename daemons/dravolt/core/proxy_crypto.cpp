// Crypto of the host channel (see proxy_crypto.h).
#include "proxy_crypto.h"

#include <stdlib.h>
#include <string.h>

#include <openssl/rand.h>

#include <atomic>

#include "kzr_host.h"
#include "proxy_log.h"

namespace {

// Counts calls of GetRandomNum across all session threads; atomic, so that
// concurrent draws neither race nor skip a reseed.
std::atomic<uint32_t> g_randomCounter{0};
// The two callbacks are held as a pair. As long as g_getEntropy is null, Reseed takes both host
// callbacks and does not use what g_cleanupEntropy holds.
std::atomic<VbrnGetEntropyFunc> g_getEntropy{nullptr};
std::atomic<VbrnCleanupEntropyFunc> g_cleanupEntropy{nullptr};

// A usable record has a pointer and a length above zero, so an allocated buffer with length 0 is
// refused like a null one.
bool Valid(const ProxyBytes *b) { return b != nullptr && b->data != nullptr && b->length != 0; }

// Mixes PROXY_RESEED_BYTES of outside entropy into libcrypto's generator. It returns nothing: when
// the source yields no bytes it logs a warning, and GetRandomNum draws all the same.
void Reseed() {
  VbrnGetEntropyFunc get = g_getEntropy.load();
  VbrnCleanupEntropyFunc cleanup = g_cleanupEntropy.load();
  if (get == nullptr) {
    get = KzrHostGetEntropy;
    cleanup = KzrHostCleanupEntropy;
  }
  uint8_t *entropy = nullptr;
  if (get(&entropy, PROXY_RESEED_BYTES) == 0 || entropy == nullptr) {
    // The draw goes on from the generator's own state.
    LogMsg(PROXY_LOG_WARN, "Reseed of the random generator skipped: no entropy.");
    return;
  }
  // RAND_seed adds to the generator's state and does not replace it. The buffer goes back to the
  // cleanup callback just after that, so it must not be read past this point.
  RAND_seed(entropy, PROXY_RESEED_BYTES);
  if (cleanup != nullptr) cleanup(entropy, PROXY_RESEED_BYTES);
}

// Prepares ctx in two rounds, with enc 1 for encryption and 0 for decryption. Returns 0, 153 for
// an unknown algorithm, 111 for a short key or 95 when libcrypto refuses a step. The caller still
// owns ctx after a failure.
int InitCipherCtx(EVP_CIPHER_CTX *ctx, uint32_t alg, const ProxyBytes *key, const ProxyBytes *iv,
                  int enc) {
  EVP_CIPHER_CTX_reset(ctx);
  const EVP_CIPHER *cipher = CipherAlgToOpensslAlg(alg);
  if (cipher == nullptr) {
    LogMsg(PROXY_LOG_ERROR, "Invalid encryptAlgorithmId.");
    return 153;
  }
  // Just the lower bound is checked: a 40-byte key with algorithm 2 passes, and the cipher reads
  // its first 32 bytes. This must come before the key is handed over, as libcrypto takes a bare
  // pointer and cannot see the length.
  if (key->length < GetAesAlgKeyLen(alg)) {
    LogMsg(PROXY_LOG_ERROR, "Key is invalid.");
    return 111;
  }
  // The cipher is chosen without key and IV, because the IV length can be set only on a context
  // that has its cipher, and must be set before the IV is read. GCM would otherwise take 12 bytes.
  if (EVP_CipherInit_ex(ctx, cipher, nullptr, nullptr, nullptr, enc) != 1) {
    LogMsg(PROXY_LOG_ERROR, "Init cipher ctx: select cipher failed.");
    EVP_CIPHER_CTX_reset(ctx);
    return 95;
  }
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv->length), nullptr) !=
      1) {
    LogMsg(PROXY_LOG_ERROR, "Init cipher ctx: set iv len fail, ivLen = %u.", iv->length);
    EVP_CIPHER_CTX_reset(ctx);
    return 95;
  }
  if (EVP_CipherInit_ex(ctx, nullptr, nullptr, key->data, iv->data, enc) != 1) {
    LogMsg(PROXY_LOG_ERROR, "Init cipher ctx: select cipher failed.");
    EVP_CIPHER_CTX_reset(ctx);
    return 95;
  }
  return 0;
}

// Tests all four records before it answers, so that one call logs every bad argument and not just
// the first.
bool CheckRecords(const ProxyBytes *in, const ProxyBytes *out, const ProxyBytes *key,
                  const ProxyBytes *iv) {
  bool ok = true;
  if (!Valid(in)) {
    LogMsg(PROXY_LOG_ERROR, "InData is invalid.");
    ok = false;
  }
  if (!Valid(out)) {
    LogMsg(PROXY_LOG_ERROR, "OutData is invalid.");
    ok = false;
  }
  if (!Valid(key)) {
    LogMsg(PROXY_LOG_ERROR, "Key is invalid.");
    ok = false;
  }
  if (!Valid(iv)) {
    LogMsg(PROXY_LOG_ERROR, "Iv is invalid.");
    ok = false;
  }
  return ok;
}

// A new context set up for the direction; 0, 94 or the set-up's code.
int NewCipherCtx(uint32_t alg, const ProxyBytes *key, const ProxyBytes *iv, int enc,
                 EVP_CIPHER_CTX **out) {
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) {
    LogMsg(PROXY_LOG_ERROR, "New ctx failed.");
    return 94;
  }
  // On failure the context is freed here and *out is left as it was, so callers free a context
  // only after a return of 0.
  int ret = InitCipherCtx(ctx, alg, key, iv, enc);
  if (ret != 0) {
    LogMsg(PROXY_LOG_ERROR, "Init cipher ctx failed.");
    EVP_CIPHER_CTX_free(ctx);
    return ret;
  }
  *out = ctx;
  return 0;
}

// One decryption attempt with the IV as given. Decrypt has already made sure that in is longer
// than the tag and that out can hold the body. Returns 97 only for a failed tag check, which
// Decrypt uses to decide on a second attempt; 96 stands for the other cipher steps.
int DecryptWithIv(uint32_t alg, const ProxyBytes *in, ProxyBytes *out, const ProxyBytes *key,
                  const ProxyBytes *iv) {
  EVP_CIPHER_CTX *ctx = nullptr;
  int ret = NewCipherCtx(alg, key, iv, 0, &ctx);
  if (ret != 0) return ret;
  // The tag is the last 16 bytes: for 48 bytes of input the body is 32 bytes and the tag starts at
  // offset 32.
  uint32_t bodyLen = in->length - PROXY_GCM_TAG_LEN;
  int n = 0, fin = 0;
  // This already writes plain text that is not yet verified. It counts as genuine only once
  // EVP_CipherFinal_ex has compared the tag, which must be set before that call.
  if (EVP_CipherUpdate(ctx, out->data, &n, in->data, static_cast<int>(bodyLen)) != 1) {
    LogMsg(PROXY_LOG_ERROR, "Decrypt data: decrypt data failed.");
    ret = 96;
  } else if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, PROXY_GCM_TAG_LEN,
                                 in->data + bodyLen) != 1) {
    LogMsg(PROXY_LOG_ERROR, "Decrypt data: set tag failed.");
    ret = 96;
  } else if (EVP_CipherFinal_ex(ctx, out->data + n, &fin) != 1) {
    LogMsg(PROXY_LOG_ERROR, "Decrypt data: Tag verify failed!");
    ret = 97;
  }
  if (ret != 0) {
    LogMsg(PROXY_LOG_ERROR, "Decrypt data failed.");
    // Nothing of an unauthenticated plain text is left behind.
    OPENSSL_cleanse(out->data, bodyLen);
  } else {
    // The length is lowered from capacity to bytes written on success only. After a failure it
    // still tells the capacity, which a second attempt on the same record relies on.
    out->length = static_cast<uint32_t>(n + fin);
  }
  EVP_CIPHER_CTX_free(ctx);
  return ret;
}

}  // namespace

extern "C" {

// Maps 0, 1 and 2 to AES-GCM with 128, 192 and 256-bit keys, and any other number to null. The
// returned object belongs to libcrypto and is not freed.
const EVP_CIPHER *CipherAlgToOpensslAlg(uint32_t alg) {
  switch (alg) {
    case 0: return EVP_aes_128_gcm();
    case 1: return EVP_aes_192_gcm();
    case 2: return EVP_aes_256_gcm();
    default:
      LogMsg(PROXY_LOG_ERROR, "Cipher algorithm is not supported.");
      return nullptr;
  }
}

// Key length in bytes, in the same order as CipherAlgToOpensslAlg. The result 0 means unsupported;
// InitCipherCtx looks up the cipher first, so its length test never runs against that 0.
uint32_t GetAesAlgKeyLen(uint32_t alg) {
  static const uint32_t lens[] = {16, 24, 32};
  if (alg < 3) return lens[alg];
  LogMsg(PROXY_LOG_ERROR, "Cipher algorithm is not supported.");
  return 0;
}

// Any number other than 0 and 1 gives SHA-512, with no error. GetHmacBufLen answers 0 for numbers
// above 2, so the two agree only for 0 to 2.
const EVP_MD *GetDigestByAlgId(uint32_t alg) {
  switch (alg) {
    case 0: return EVP_sha256();
    case 1: return EVP_sha384();
    default: return EVP_sha512();
  }
}

uint32_t GetHmacBufLen(uint32_t alg) {
  static const uint32_t lens[] = {32, 48, 64};
  if (alg < 3) return lens[alg];
  LogMsg(PROXY_LOG_ERROR, "Hmac algorithm is not supported.");
  return 0;
}

// Fills buffer from the generator's private stream. Returns 0, 111 for a null buffer or zero
// length, or 93 when the draw fails, in which case the buffer must not be used.
int GetRandomNum(uint8_t *buffer, uint32_t length) {
  if (buffer == nullptr || length == 0) {
    LogMsg(PROXY_LOG_ERROR, "Get random num failed because invalid param.");
    return 111;
  }
  // fetch_add returns the value before the increment, so the first draw sees 0 and reseeds, and so
  // does the one that sees 0x800000. The wrap at 2^32 keeps the rhythm, since 2^32 is a multiple
  // of 0x800000.
  uint32_t n = g_randomCounter.fetch_add(1);
  if ((n & PROXY_RESEED_MASK) == 0) Reseed();
  int r = RAND_priv_bytes(buffer, static_cast<int>(length));
  if (r != 1) {
    LogMsg(PROXY_LOG_ERROR, "Call random bytes failed %d", r);
    return 93;
  }
  return 0;
}

// Allocates out and fills it; out must come in with a null data pointer, and the caller frees it.
// A zero length fails in the allocation and gives 71. When the draw fails the buffer is released
// again, so no unfilled record gets out.
int GenRandomBytes(ProxyBytes *out, uint32_t length) {
  if (out == nullptr || !MallocBytes(out, length)) {
    LogMsg(PROXY_LOG_ERROR, "Generate random bytes error: Failed to allocate memory.");
    return 71;
  }
  if (GetRandomNum(out->data, length) != 0) {
    LogMsg(PROXY_LOG_ERROR, "Generate random bytes error: RAND_bytes error.");
    SecureFreeBytes(out);
    return 93;
  }
  return 0;
}

// Writes the cipher text and then the tag into a buffer the caller provides. out->length is the
// capacity on entry and the bytes written on success: 32 bytes of input need at least 48 and set
// it to 48.
int Encrypt(uint32_t alg, const ProxyBytes *in, ProxyBytes *out, const ProxyBytes *key,
            const ProxyBytes *iv) {
  if (!CheckRecords(in, out, key, iv)) {
    LogMsg(PROXY_LOG_ERROR, "Encryption param is invalid.");
    return 111;
  }
  // The sum can wrap for lengths near 2^32, but the second test refuses those. It also keeps the
  // length within the int that EVP_CipherUpdate takes, with room left for the tag.
  if (out->length < in->length + PROXY_GCM_TAG_LEN || in->length > 0x7FFFFFFFu - 16) {
    LogMsg(PROXY_LOG_ERROR, "OutData is invalid.");
    LogMsg(PROXY_LOG_ERROR, "Encryption param is invalid.");
    return 111;
  }
  EVP_CIPHER_CTX *ctx = nullptr;
  int ret = NewCipherCtx(alg, key, iv, 1, &ctx);
  if (ret != 0) return ret;
  int n = 0, fin = 0;
  uint8_t tag[PROXY_GCM_TAG_LEN];
  if (EVP_CipherUpdate(ctx, out->data, &n, in->data, static_cast<int>(in->length)) != 1) {
    LogMsg(PROXY_LOG_ERROR, "Encrypt data:update cipher failed.");
    ret = 98;
  } else if (EVP_CipherFinal_ex(ctx, out->data + n, &fin) != 1) {
    LogMsg(PROXY_LOG_ERROR, "Encrypt data: cipher final failed.");
    ret = 98;
  } else if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, PROXY_GCM_TAG_LEN, tag) != 1) {
    LogMsg(PROXY_LOG_ERROR, "Encrypt data: cipher ctrl ctx failed.");
    ret = 98;
  } else {
    // The tag can be fetched only after the final step, and it goes directly behind the encrypted
    // bytes, where DecryptWithIv looks for it.
    memcpy(out->data + n + fin, tag, PROXY_GCM_TAG_LEN);
    out->length = static_cast<uint32_t>(n + fin) + PROXY_GCM_TAG_LEN;
  }
  if (ret != 0) LogMsg(PROXY_LOG_ERROR, "Encrypt data failed.");
  EVP_CIPHER_CTX_free(ctx);
  return ret;
}

// Allocates the output and then runs Encrypt. out must hold a null pointer, so that no buffer is
// lost; after a failure it is empty again, and after success the caller frees it.
int EncryptWithUnAllocOutData(uint32_t alg, const ProxyBytes *in, ProxyBytes *out,
                              const ProxyBytes *key, const ProxyBytes *iv) {
  if (!Valid(in) || out == nullptr || out->data != nullptr ||
      in->length > 0xFFFFFFFFu - PROXY_GCM_TAG_LEN) {
    LogMsg(PROXY_LOG_ERROR, "Encryption param is invalid.");
    return 111;
  }
  if (!MallocBytes(out, in->length + PROXY_GCM_TAG_LEN)) {
    LogMsg(PROXY_LOG_ERROR, "Failed to allocate memory for enc output data.");
    return 71;
  }
  int ret = Encrypt(alg, in, out, key, iv);
  if (ret != 0) SecureFreeBytes(out);
  return ret;
}

// Checks the sizes that DecryptWithIv relies on and allows a second attempt for long IVs. Input of
// 16 bytes or less has no body and is refused, so an empty plain text is not supported.
int Decrypt(uint32_t alg, const ProxyBytes *in, ProxyBytes *out, const ProxyBytes *key,
            const ProxyBytes *iv) {
  if (!CheckRecords(in, out, key, iv)) {
    LogMsg(PROXY_LOG_ERROR, "Decryption param is invalid.");
    return 111;
  }
  if (in->length <= PROXY_GCM_TAG_LEN || in->length > 0x7FFFFFFFu ||
      out->length < in->length - PROXY_GCM_TAG_LEN) {
    LogMsg(PROXY_LOG_ERROR, "In data is invalid.");
    return 111;
  }
  int ret = DecryptWithIv(alg, in, out, key, iv);
  // Only a tag mismatch leads here. GCM derives its counter differently from a 12-byte IV than
  // from a longer one, so a text sealed under the first 12 bytes fails with the full IV. The retry
  // reads in again, so in and out must not overlap.
  if (ret == 97 && iv->length > 12) {
    LogMsg(PROXY_LOG_WARN, "Decryption failed. Try an earlier version format.");
    ProxyBytes shortIv = {iv->data, 12};
    ret = DecryptWithIv(alg, in, out, key, &shortIv);
  }
  return ret;
}

// The plain text is as long as the input without its tag, so 48 bytes of input allocate 32. On any
// failure out is cleared and released, which leaves it ready for another call.
int DecryptWithUnAllocOutData(uint32_t alg, const ProxyBytes *in, ProxyBytes *out,
                              const ProxyBytes *key, const ProxyBytes *iv) {
  if (in == nullptr || in->data == nullptr || in->length <= PROXY_GCM_TAG_LEN || out == nullptr ||
      out->data != nullptr) {
    LogMsg(PROXY_LOG_ERROR, "Failed to allocate memory for dec output data.");
    return 111;
  }
  if (!MallocBytes(out, in->length - PROXY_GCM_TAG_LEN)) {
    LogMsg(PROXY_LOG_ERROR, "Failed to allocate memory for dec output data.");
    return 71;
  }
  int ret = Decrypt(alg, in, out, key, iv);
  if (ret != 0) SecureFreeBytes(out);
  return ret;
}

// The next draw sees exactly this value: after 0x800000 it reseeds, after 0x7FFFFF only the draw
// after it does.
void ProxySetRandomCounter(uint32_t value) { g_randomCounter.store(value); }
uint32_t ProxyGetRandomCounter(void) { return g_randomCounter.load(); }
void ProxySetEntropySource(VbrnGetEntropyFunc get, VbrnCleanupEntropyFunc cleanup) {
  g_getEntropy.store(get);
  g_cleanupEntropy.store(cleanup);
}

}  // extern "C"
