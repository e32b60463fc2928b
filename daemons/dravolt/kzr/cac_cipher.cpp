// Crypto adapter: one-shot and streaming symmetric ciphers (CBC, CTR, GCM).
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <string.h>

#include "cac_internal.h"
#include "kzr_ctx.h"

namespace {

// Runs symmetric ciphers through OpenSSL's EVP layer in three ways: a whole message in one call,
// init/update/final over a CacCtx, and a kept CacCtx that is keyed once and given a new IV for
// each message. The public calls for both directions lead into shared helpers, where GCM branches
// off from the block path because of its tag. Outside the direct GCM calls and the GCM finals,
// results are built in a larger work buffer and handed to CacCopyDest. A CacCtx from init must go
// through its updates before final, which frees it unless a GCM output buffer was too small.
constexpr uint32_t kWorkExtra = 32;

// True for lengths above 0x7FFFFFFF. EVP takes lengths as int, so such a value would arrive there
// as a negative number.
bool IsSignedNegative(uint32_t v) { return static_cast<int32_t>(v) < 0; }

bool IsKnownSymm(uint32_t alg) { return CacAlgIdToType(alg) == CAC_ALG_TYPE_SYMM; }

// Owns an EVP cipher context for the length of one call.
struct EvpCtx {
  // May be null when allocation fails, so users test it before the first EVP call. The destructor
  // copes with that too, since EVP_CIPHER_CTX_free accepts null.
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  ~EvpCtx() { EVP_CIPHER_CTX_free(ctx); }
};

// The IV, key and id checks of the block path (CBC and CTR).
bool BlockPathSizesMatch(const CacLibCtx *lib, uint32_t alg, uint32_t keyLen, uint32_t ivLen) {
  // EVP_EncryptInit_ex and EVP_DecryptInit_ex take key and IV without lengths and read as many
  // bytes as the cipher needs, so a mismatch has to be caught here. The chain stops at the first
  // mismatch, in the order IV, key, algorithm, and logs that one alone.
  const char *wrong = ivLen != CacSymmIvLen(alg)    ? "Wrong IV len."
                      : keyLen != CacSymmKeyLen(alg) ? "Wrong Keylen."
                      : !IsKnownSymm(alg)            ? "Wrong SymmAlgType."
                                                     : nullptr;
  if (wrong != nullptr) {
    CAC_LOG_ERR(lib, "%s", wrong);
    return false;
  }
  return true;
}

// Encrypts into the work buffer; *produced is the whole output.
uint64_t EncryptToWork(const CacLibCtx *lib, uint32_t alg, const uint8_t *key, uint32_t keyLen,
                       const uint8_t *iv, uint32_t ivLen, const uint8_t *plain, uint32_t plainLen,
                       uint8_t *work, uint32_t workLen, uint32_t *produced) {
  // A null plain is refused even when plainLen is 0, unlike in CacEncryptAesGcm, which accepts
  // that pair.
  if (key == nullptr || iv == nullptr || plain == nullptr) {
    return KZR_ERR_PARAM;
  }
  if (CacIsGcmAlg(alg)) {
    uint32_t calKeyLen = CacSymmKeyLen(alg);
    if (keyLen != calKeyLen) {
      CAC_LOG_ERR(lib, "Wrong Encryption key len. keLen:%u, calKeyLen:%u.", keyLen, calKeyLen);
      return KZR_ERR_CRYPTO;
    }
    // GCM output is the cipher text followed directly by its tag, so work needs room for both.
    // DecryptToWork expects the same joined layout.
    if (workLen < plainLen + CAC_GCM_TAG_LEN) {
      return KZR_ERR_PARAM;
    }
    uint32_t cl = plainLen;
    uint64_t ret = CacEncryptAesGcm(lib, alg, key, keyLen, iv, ivLen, plain, plainLen, work, &cl,
                                    work + plainLen, CAC_GCM_TAG_LEN);
    // The tag was placed at work + plainLen, so the joined text is right only if the cipher text
    // is exactly as long as the plain text.
    if (ret != KZR_OK || cl != plainLen) {
      return KZR_ERR_CRYPTO;
    }
    *produced = plainLen + CAC_GCM_TAG_LEN;
    return KZR_OK;
  }
  if (!BlockPathSizesMatch(lib, alg, keyLen, ivLen)) {
    return KZR_ERR_CRYPTO;
  }
  // Both lengths are tested because workLen is the larger one: a plainLen of 0x7FFFFFF0 still fits
  // an int, but with the 32 extra bytes workLen is 0x80000010 and the call is refused.
  if (IsSignedNegative(workLen) || IsSignedNegative(plainLen)) {
    CAC_LOG_ERR(lib, "The Input plaintextLen is too long %u.", plainLen);
    return KZR_ERR_PARAM;
  }
  uint32_t b = CacSymmBlockSize(alg);
  // This is the padded size, which always adds a block's worth beyond the whole blocks. With b =
  // 16, 20 bytes need 16 + 16 = 32, and 32 bytes need 32 + 16 = 48 because a full block of padding
  // follows.
  if (b > 0 && workLen < (plainLen / b) * b + b) {
    CAC_LOG_ERR(lib, "The Input ciphertext buffer len is not enough on CBC");
    return KZR_ERR_BUFF_SMALL;
  }
  EvpCtx evp;
  if (evp.ctx == nullptr) {
    CAC_LOG_ERR(lib, "AlgId %u, CIPHER CTX creation failed", alg);
    return KZR_ERR_CRYPTO;
  }
  // The cipher object is not freed by this function; only the EVP context is, when evp goes out of
  // scope on whichever return is taken.
  const EVP_CIPHER *cipher = CacFetchedCipher(alg);
  if (cipher == nullptr) {
    CAC_LOG_ERR(lib, "AlgId %u, VBRN_EVP_CIPHER get failed.", alg);
    return KZR_ERR_CRYPTO;
  }
  if (EVP_EncryptInit_ex(evp.ctx, cipher, nullptr, key, iv) != 1) {
    CAC_LOG_ERR(lib, "Failed when the encryption ctx init on CBC");
    return KZR_ERR_CRYPTO;
  }
  int outl = 0;
  if (EVP_EncryptUpdate(evp.ctx, work, &outl, plain, static_cast<int>(plainLen)) != 1) {
    CAC_LOG_ERR(lib, "Failed when the encryption ctx Update on CBC");
    return KZR_ERR_CRYPTO;
  }
  if (static_cast<uint32_t>(outl) > workLen) {
    CAC_LOG_ERR(lib, "The Input ciphertext buffer len is not enough on CBC after encrypt.");
    return KZR_ERR_BUFF_SMALL;
  }
  int fl = 0;
  // Final writes what Update held back, so it must start at work + outl. In CBC that is the padded
  // last block; in CTR there is nothing left to write and fl is 0.
  if (EVP_EncryptFinal_ex(evp.ctx, work + outl, &fl) != 1) {
    CAC_LOG_ERR(lib, "Failed when the encryption ctx Final on CBC");
    return KZR_ERR_CRYPTO;
  }
  *produced = static_cast<uint32_t>(outl + fl);
  return KZR_OK;
}

// The reverse of EncryptToWork, with the same split between GCM and the block path. *produced is
// set only on success, so callers must look at the return value first.
uint64_t DecryptToWork(const CacLibCtx *lib, uint32_t alg, const uint8_t *key, uint32_t keyLen,
                       const uint8_t *iv, uint32_t ivLen, const uint8_t *cipherText,
                       uint32_t cipherLen, uint8_t *work, uint32_t workLen, uint32_t *produced) {
  if (key == nullptr || iv == nullptr || cipherText == nullptr) {
    return KZR_ERR_PARAM;
  }
  if (CacIsGcmAlg(alg)) {
    if (keyLen != CacSymmKeyLen(alg)) {
      CAC_LOG_ERR(lib, "Wrong Encryption Keylen");
      return KZR_ERR_CRYPTO;
    }
    // A text shorter than the tag cannot be split, and the subtraction below would wrap. A text
    // that is just the tag is allowed and gives a body of 0 bytes.
    if (cipherLen < CAC_GCM_TAG_LEN) {
      return KZR_ERR_PARAM;
    }
    uint32_t bodyLen = cipherLen - CAC_GCM_TAG_LEN;
    // Carries the capacity of work into the call and the plain text length out of it.
    uint32_t pl = workLen;
    uint64_t ret = CacDecryptAesGcm(lib, alg, key, keyLen, iv, ivLen, cipherText, bodyLen,
                                    cipherText + bodyLen, CAC_GCM_TAG_LEN, work, &pl);
    if (ret != KZR_OK) {
      return ret;
    }
    *produced = pl;
    return KZR_OK;
  }
  if (!BlockPathSizesMatch(lib, alg, keyLen, ivLen)) {
    return KZR_ERR_CRYPTO;
  }
  if (IsSignedNegative(workLen) || IsSignedNegative(cipherLen)) {
    CAC_LOG_ERR(lib, "The Input ciphertextLen is too long %u.", cipherLen);
    return KZR_ERR_PARAM;
  }
  uint32_t b = CacSymmBlockSize(alg);
  // EVP_DecryptUpdate may need up to one block more than its input, hence the b on top of
  // cipherLen. The sign test above keeps cipherLen at or below 0x7FFFFFFF, so it comes before this
  // sum.
  if (cipherLen + b > workLen) {
    CAC_LOG_ERR(lib, "The Input plaintext buffer len is not enough.");
    return KZR_ERR_BUFF_SMALL;
  }
  EvpCtx evp;
  const EVP_CIPHER *cipher = CacFetchedCipher(alg);
  if (evp.ctx == nullptr || cipher == nullptr ||
      EVP_DecryptInit_ex(evp.ctx, cipher, nullptr, key, iv) != 1) {
    CAC_LOG_ERR(lib, "Failed when the Decryption ctx init.");
    return KZR_ERR_CRYPTO;
  }
  int outl = 0;
  if (EVP_DecryptUpdate(evp.ctx, work, &outl, cipherText, static_cast<int>(cipherLen)) != 1) {
    CAC_LOG_ERR(lib, "Failed when the Decryption ctx Update.");
    return KZR_ERR_CRYPTO;
  }
  if (static_cast<uint32_t>(outl) > workLen) {
    CAC_LOG_ERR(lib, "The input plaintext buffer len is not enough after decrypt.");
    return KZR_ERR_BUFF_SMALL;
  }
  int fl = 0;
  // In CBC this step checks and strips the padding, so a damaged text or a wrong key usually shows
  // up here and not in Update. The plain text is complete only after it succeeds.
  if (EVP_DecryptFinal_ex(evp.ctx, work + outl, &fl) != 1) {
    CAC_LOG_ERR(lib, "Failed when the Decryption ctx Final.");
    return KZR_ERR_CRYPTO;
  }
  *produced = static_cast<uint32_t>(outl + fl);
  return KZR_OK;
}

// Arguments every GCM primitive needs; a short key would be read past its
// end by the library, so its length is checked here too.
uint64_t CheckGcmArgs(const CacLibCtx *lib, uint32_t alg, const uint8_t *key, uint32_t keyLen,
                      const uint8_t *iv, const uint8_t *in, uint32_t inLen, const uint8_t *out,
                      const uint32_t *outLen, const uint8_t *tag) {
  // An empty input may come with a null pointer. *outLen is the capacity and need only match
  // inLen, because GCM output is as long as its input and the tag has a buffer of its own.
  if (key == nullptr || iv == nullptr || (in == nullptr && inLen != 0) || out == nullptr ||
      outLen == nullptr || tag == nullptr || *outLen < inLen) {
    return KZR_ERR_PARAM;
  }
  // An algorithm that is not GCM ends here too, with the same log line as a wrong key length.
  if (!CacIsGcmAlg(alg) || keyLen != CacSymmKeyLen(alg)) {
    CAC_LOG_ERR(lib, "Wrong Encryption key len. keLen:%u, calKeyLen:%u.", keyLen,
                CacSymmKeyLen(alg));
    return KZR_ERR_CRYPTO;
  }
  return KZR_OK;
}

// The three GCM set-up steps: cipher, IV length, key and IV. texts are the
// failure lines of each step.
struct GcmInitTexts {
  const char *cipher, *ivLen, *keyIv;
};
constexpr GcmInitTexts kGcmEncTexts = {"Failed when the encryption ctx init on GCM",
                                       "Failed when the encryption ctx ctrl on GCM",
                                       "Failed when the encryption ctx init on GCM"};
constexpr GcmInitTexts kGcmDecTexts = {"Failed when the Decryption ctx init on GCM",
                                       "Failed when the Decryption ctx ctrl on GCM",
                                       "Failed when the Decryption ctx init on GCM"};
constexpr GcmInitTexts kGcmStreamDecTexts = {"Failed when the Decryption ctevpCtxx init on GCM",
                                             "Failed when the Decryption evpCtx ctrl on GCM",
                                             "Failed when the Decryption evpCtx init on GCM"};

// The three steps cannot be reordered: the IV length can be set only once the cipher is known, and
// it must be set before the IV is read, or the cipher's default length would be used. A null evp
// or c counts as a failure of the first step, so callers may pass on the results of allocation and
// fetch untested. iv may be null, as in CacCipherKeep, which supplies it later for each message.
bool GcmInit(const CacLibCtx *lib, EVP_CIPHER_CTX *evp, const EVP_CIPHER *c, bool enc,
             uint32_t ivLen, const uint8_t *key, const uint8_t *iv, const GcmInitTexts &texts) {
  int e = enc ? 1 : 0;
  if (evp == nullptr || c == nullptr || EVP_CipherInit_ex(evp, c, nullptr, nullptr, nullptr, e) != 1) {
    CAC_LOG_ERR(lib, "%s", texts.cipher);
    return false;
  }
  if (EVP_CIPHER_CTX_ctrl(evp, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(ivLen), nullptr) != 1) {
    CAC_LOG_ERR(lib, "%s", texts.ivLen);
    return false;
  }
  // The null cipher argument keeps the one set in the first step, and with it the IV length just
  // configured.
  if (EVP_CipherInit_ex(evp, nullptr, nullptr, key, iv, e) != 1) {
    CAC_LOG_ERR(lib, "%s", texts.keyIv);
    return false;
  }
  return true;
}

// Creates the context for either direction. *out is written only on success, so after an error the
// caller has nothing to free. The IV length must equal CacSymmIvLen here even for GCM, while
// CacCipherKeep lets GCM use other lengths.
uint64_t StreamInit(const CacLibCtx *lib, bool enc, CacCtx **out, uint32_t alg,
                    const uint8_t *key, uint32_t keyLen, const uint8_t *iv, uint32_t ivLen) {
  const char *name = enc ? "CacEncryptInit" : "CacDecryptInit";
  if (!IsKnownSymm(alg)) {
    CAC_LOG_ERR(lib, "Unknown AlgID %u.", alg);
    return KZR_ERR_CRYPTO;
  }
  if (key == nullptr || iv == nullptr || out == nullptr) {
    CAC_LOG_ERR(lib, "Param check fail in openssl.");
    return KZR_ERR_PARAM;
  }
  const EVP_CIPHER *cipher = CacFetchedCipher(alg);
  if (cipher == nullptr || keyLen != CacSymmKeyLen(alg) || ivLen != CacSymmIvLen(alg)) {
    CAC_LOG_ERR(lib, "Wrong encryption IV len or Keylen.");
    return KZR_ERR_CRYPTO;
  }
  CacCtx *c = static_cast<CacCtx *>(CacMemMalloc(lib, sizeof(CacCtx)));
  if (c == nullptr) {
    CAC_LOG_ERR(lib, "%s allocate CacCtx memory failed.", name);
    return KZR_ERR_MALLOC;
  }
  c->alg = alg;
  // Zero marks a streaming context. CacCipherKeptMessage refuses a context with this value, so the
  // two kinds cannot be mixed up.
  c->keptIvLen = 0;
  EVP_CIPHER_CTX *evp = EVP_CIPHER_CTX_new();
  // Stored before the result is tested, so that CacCipherFree can release both parts on the
  // failure path, or just the CacCtx when evp is null.
  c->evpCtx = evp;
  bool ok = evp != nullptr;
  int e = enc ? 1 : 0;
  if (ok && CacIsGcmAlg(alg)) {
    ok = GcmInit(lib, evp, cipher, enc, ivLen, key, iv, enc ? kGcmEncTexts : kGcmStreamDecTexts);
  } else if (ok && EVP_CipherInit_ex(evp, cipher, nullptr, key, iv, e) != 1) {
    CAC_LOG_ERR(lib, enc ? "EVP_EncryptInit_ex failed." : "EVP_DecryptInit_ex failed.");
    ok = false;
  }
  if (!ok) {
    CacCipherFree(lib, &c);
    return KZR_ERR_CRYPTO;
  }
  *out = c;
  return KZR_OK;
}

// Feeds one piece of a message. In the block modes the output can be shorter than the input: with
// 16-byte blocks, encrypting 20 bytes from a fresh CBC context gives 16 and holds 4 back until a
// later call. A failure here does not free the context; the caller still has to end it. For GCM
// decryption the plain text given out is confirmed only when StreamFinalGcmDec accepts the tag.
uint64_t StreamUpdate(const CacLibCtx *lib, bool enc, CacCtx *c, const uint8_t *in, uint32_t inLen,
                      uint8_t *out, uint32_t *outLen) {
  if (lib == nullptr || c == nullptr || c->evpCtx == nullptr || outLen == nullptr ||
      (in == nullptr && inLen != 0)) {
    CAC_LOG_ERR(lib, enc ? "Param check fail in CacEncryptUpdate."
                         : "Param check fail in CacDecryptUpdate.");
    return KZR_ERR_PARAM;
  }
  // *outLen is read as the capacity of out. The second test keeps inLen + kWorkExtra from wrapping
  // into a tiny allocation.
  if (*outLen < inLen || inLen > UINT32_MAX - kWorkExtra) {
    if (enc) {
      CAC_LOG_ERR(lib, "Cipher buff len too small, plainLen %u cipherLen %u.", inLen, *outLen);
    } else {
      CAC_LOG_ERR(lib, "Plain buff len too small, cipherLen %u plainLen %u.", inLen, *outLen);
    }
    return KZR_ERR_PARAM;
  }
  uint32_t workLen = inLen + kWorkExtra;
  uint8_t *work = static_cast<uint8_t *>(CacMemMalloc(lib, workLen));
  if (work == nullptr) {
    CAC_LOG_ERR(lib, "Allocate Memory(size=%u) fail.", workLen);
    return KZR_ERR_MALLOC;
  }
  EVP_CIPHER_CTX *evp = static_cast<EVP_CIPHER_CTX *>(c->evpCtx);
  bool gcm = CacIsGcmAlg(c->alg);
  uint64_t ret = KZR_OK;
  int outl = 0;
  // 0x7FFFFFDF + 32 is 0x7FFFFFFF, the largest int, so this limit refuses the same lengths as the
  // sign tests of the decryption branch below.
  if (enc && inLen > 0x7FFFFFDFu) {
    CAC_LOG_ERR(lib, "The Input plainLen is too long %u.", inLen);
    ret = KZR_ERR_PARAM;
  } else if (!enc && (IsSignedNegative(workLen) || IsSignedNegative(inLen))) {
    CAC_LOG_ERR(lib, "The Input cipherLen is too long %u.", inLen);
    ret = KZR_ERR_PARAM;
  } else if (!gcm && workLen < static_cast<uint32_t>(EVP_CIPHER_CTX_get_block_size(evp)) + inLen) {
    CAC_LOG_ERR(lib, enc ? "Ciphertext buffer len is not enough, make sure it is at least plainLen + blocksize"
                         : "Plaintext buffer len is not enough, make sure it is at least cipherLen + blocksize");
    ret = KZR_ERR_BUFF_SMALL;
  } else if (EVP_CipherUpdate(evp, work, &outl, in, static_cast<int>(inLen)) != 1) {
    if (gcm) {
      CAC_LOG_ERR(lib, enc ? "Failed when the encryption ctx Update on GCM"
                           : "Failed when the Decryption ctx Update on GCM");
    } else if (enc) {
      CAC_LOG_ERR(lib, "EVP_EncryptUpdate failed %d.", 0);
    } else {
      CAC_LOG_ERR(lib, "EVP_DecryptUpdate failed %d.", 0);
    }
    ret = KZR_ERR_CRYPTO;
  } else {
    // outl, not inLen, is the number of bytes to hand over; it may be 0 when the input did not
    // complete a block.
    ret = CacCopyDest(lib, work, static_cast<uint32_t>(outl), out, outLen);
    if (ret != KZR_OK) {
      CAC_LOG_ERR(lib, enc ? "CacEncryptUpdate copy fail" : "CacDecryptUpdate copy failed");
    }
  }
  if (ret != KZR_OK) {
    CAC_LOG_ERR(lib, enc ? "OpensslEncryptUpdate failed %lu" : "OpensslDecryptUpdate failed %lu",
                static_cast<unsigned long>(ret));
  }
  if (enc) {
    CacMemFree(lib, work);
  } else {
    // On decryption the work buffer holds plain text, so it goes to the clearing release with its
    // full length.
    CacMemClearFree(lib, work, workLen);
  }
  return ret;
}

// Ends a CBC or CTR stream. The context is freed and *pc set to null whether or not this succeeds,
// so a failed final cannot be repeated and a new one has to start from init.
uint64_t StreamFinalBlock(const CacLibCtx *lib, bool enc, CacCtx **pc, uint8_t *out,
                          uint32_t *outLen) {
  CacCtx *c = *pc;
  uint64_t ret = KZR_OK;
  uint8_t *work = nullptr;
  uint32_t workLen = 0;
  // A null out is refused here only for decryption; for encryption it is passed on to CacCopyDest
  // with the result.
  if ((!enc && out == nullptr) || outLen == nullptr) {
    ret = KZR_ERR_PARAM;
  } else if (*outLen > UINT32_MAX - kWorkExtra) {
    CAC_LOG_ERR(lib, enc ? "Cipher buff len too long %u." : "Plain buff len too long %u.", *outLen);
    ret = KZR_ERR_PARAM;
  } else {
    // The 32 extra bytes give Final room for a block even if *outLen is 0; whether the result fits
    // the caller's buffer is settled at the copy.
    workLen = *outLen + kWorkExtra;
    work = static_cast<uint8_t *>(CacMemMalloc(lib, workLen));
    if (work == nullptr) {
      CAC_LOG_ERR(lib, "Allocate Memory(size=%u) fail.", workLen);
      ret = KZR_ERR_MALLOC;
    }
  }
  if (ret == KZR_OK) {
    int fl = 0;
    // With CBC, encryption writes the last padded block here, and decryption fails here if the
    // padding is wrong.
    if (EVP_CipherFinal_ex(static_cast<EVP_CIPHER_CTX *>(c->evpCtx), work, &fl) != 1) {
      CAC_LOG_ERR(lib, enc ? "EVP_EncryptFinal_ex failed %d." : "EVP_DecryptFinal_ex failed %d.", 0);
      ret = KZR_ERR_CRYPTO;
    } else {
      ret = CacCopyDest(lib, work, static_cast<uint32_t>(fl), out, outLen);
      if (ret != KZR_OK) {
        CAC_LOG_ERR(lib, enc ? "CacEncryptFinal copy fail" : "CacDecryptFinal copy failed");
      }
    }
  }
  if (ret != KZR_OK) {
    CAC_LOG_ERR(lib, enc ? "OpensslEncryptFinal failed %lu" : "OpensslDecryptFinal failed %lu",
                static_cast<unsigned long>(ret));
  }
  if (enc) {
    CacMemFree(lib, work);
  } else {
    CacMemClearFree(lib, work, workLen);
  }
  CacCipherFree(lib, pc);
  return ret;
}

// Ends a GCM encryption by writing the tag, and nothing else, to out; the cipher text has already
// been handed out by the updates. Null arguments free the context, while a buffer below
// CAC_GCM_TAG_LEN does not.
uint64_t StreamFinalGcmEnc(const CacLibCtx *lib, CacCtx **pc, uint8_t *out, uint32_t *outLen) {
  if (out == nullptr || outLen == nullptr) {
    CacCipherFree(lib, pc);
    return KZR_ERR_PARAM;
  }
  if (*outLen < CAC_GCM_TAG_LEN) {
    CAC_LOG_ERR(lib, "The Input ciphertext buffer len is not enough for AES_GCM.");
    return KZR_ERR_BUFF_SMALL;  // the context stays open for another attempt
  }
  uint64_t ret = KZR_OK;
  EVP_CIPHER_CTX *evp = static_cast<EVP_CIPHER_CTX *>((*pc)->evpCtx);
  int fl = 0;
  if (IsSignedNegative(*outLen)) {
    CAC_LOG_ERR(lib, "The Input cipherLen is too long %u.", *outLen);
    ret = KZR_ERR_CRYPTO;
  } else if (EVP_EncryptFinal_ex(evp, out, &fl) != 1) {
    // Final has to come before the tag is read, because it completes the tag. For GCM it writes no
    // bytes, so out is still free to receive the tag.
    CAC_LOG_ERR(lib, "Failed when the encryption ctx Final on GCM");
    ret = KZR_ERR_CRYPTO;
  } else if (EVP_CIPHER_CTX_ctrl(evp, EVP_CTRL_GCM_GET_TAG, CAC_GCM_TAG_LEN, out) != 1) {
    CAC_LOG_ERR(lib, "Failed when the encryption ctx ctrl on GCM to get tag");
    ret = KZR_ERR_CRYPTO;
  } else {
    *outLen = CAC_GCM_TAG_LEN;
  }
  CacCipherFree(lib, pc);
  return ret;
}

// out works in both directions: on entry it holds the expected tag, and *outLen must be at least
// the tag length. On success *outLen is the number of bytes Final produced, which is 0 for GCM,
// since the updates have already delivered the text.
uint64_t StreamFinalGcmDec(const CacLibCtx *lib, CacCtx **pc, uint8_t *out, uint32_t *outLen) {
  if (out == nullptr || outLen == nullptr) {
    CacCipherFree(lib, pc);
    return KZR_ERR_PARAM;
  }
  if (*outLen < CAC_GCM_TAG_LEN) {
    CAC_LOG_ERR(lib, "The Input plaintext buffer len is not enough for AES_GCM.");
    // As on the encryption side, this return alone leaves the context open, so the call can be
    // repeated with a proper buffer.
    return KZR_ERR_BUFF_SMALL;
  }
  uint64_t ret = KZR_OK;
  EVP_CIPHER_CTX *evp = static_cast<EVP_CIPHER_CTX *>((*pc)->evpCtx);
  uint8_t tag[CAC_GCM_TAG_LEN];
  // The tag is taken out first because out is also passed to Final as its output buffer.
  memcpy(tag, out, sizeof(tag));
  int fl = 0;
  if (IsSignedNegative(*outLen)) {
    CAC_LOG_ERR(lib, "The Input plainLen is too long %u.", *outLen);
    ret = KZR_ERR_CRYPTO;
  } else if (EVP_CIPHER_CTX_ctrl(evp, EVP_CTRL_GCM_SET_TAG, CAC_GCM_TAG_LEN, tag) != 1) {
    CAC_LOG_ERR(lib, "Failed when the Decryption ctx ctrl on GCM");
    ret = KZR_ERR_CRYPTO;
  } else if (EVP_DecryptFinal_ex(evp, out, &fl) != 1) {
    CAC_LOG_ERR(lib, "Failed when the Decryption Final");
    ret = KZR_ERR_CRYPTO;
  } else {
    *outLen = static_cast<uint32_t>(fl);
  }
  if (ret != KZR_OK) {
    CAC_LOG_ERR(lib, "CacDecryptAesGcmFinal Failed %lu", static_cast<unsigned long>(ret));
  }
  CacCipherFree(lib, pc);
  return ret;
}

}  // namespace

extern "C" {

// One-shot GCM with the tag in a separate buffer. It writes straight into cipher without a work
// buffer, so after a failure cipher may hold a partial result while *cipherLen keeps its old
// value. EncryptToWork calls it with a tag pointer just behind the cipher text to get the joined
// layout.
uint64_t CacEncryptAesGcm(const CacLibCtx *lib, uint32_t alg, const uint8_t *key, uint32_t keyLen,
                          const uint8_t *iv, uint32_t ivLen, const uint8_t *plain,
                          uint32_t plainLen, uint8_t *cipher, uint32_t *cipherLen, uint8_t *tag,
                          uint32_t tagLen) {
  if (IsSignedNegative(plainLen)) {
    CAC_LOG_ERR(lib, "The Input plaintextLen is too long %u.", plainLen);
    return KZR_ERR_PARAM;
  }
  // A larger tag buffer passes this test, a shorter one does not, so truncated tags are not
  // produced.
  if (tagLen < CAC_GCM_TAG_LEN) {
    return KZR_ERR_CRYPTO;
  }
  uint64_t ret = CheckGcmArgs(lib, alg, key, keyLen, iv, plain, plainLen, cipher, cipherLen, tag);
  if (ret != KZR_OK) {
    return ret;
  }
  EvpCtx evp;
  if (!GcmInit(lib, evp.ctx, CacFetchedCipher(alg), true, ivLen, key, iv, kGcmEncTexts)) {
    return KZR_ERR_CRYPTO;
  }
  int outl = 0;
  // With no plain text the update is skipped and plain may be null; the result is then just a tag.
  if (plainLen != 0 &&
      EVP_EncryptUpdate(evp.ctx, cipher, &outl, plain, static_cast<int>(plainLen)) != 1) {
    CAC_LOG_ERR(lib, "Failed when the encryption ctx Update on GCM");
    return KZR_ERR_CRYPTO;
  }
  int fl = 0;
  if (EVP_EncryptFinal_ex(evp.ctx, cipher + outl, &fl) != 1) {
    CAC_LOG_ERR(lib, "Failed when the encryption ctx Final on GCM");
    return KZR_ERR_CRYPTO;
  }
  // The tag exists only after Final, so this step cannot move up.
  if (EVP_CIPHER_CTX_ctrl(evp.ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(tagLen), tag) != 1) {
    CAC_LOG_ERR(lib, "Failed when the encryption ctx ctrl on GCM to get tag");
    return KZR_ERR_CRYPTO;
  }
  *cipherLen = static_cast<uint32_t>(outl + fl);
  return KZR_OK;
}

// The counterpart with a separate tag. Plain text reaches the caller's buffer before the tag has
// been checked, so the contents of plain count only when KZR_OK is returned; *plainLen is not
// changed otherwise.
uint64_t CacDecryptAesGcm(const CacLibCtx *lib, uint32_t alg, const uint8_t *key, uint32_t keyLen,
                          const uint8_t *iv, uint32_t ivLen, const uint8_t *cipher,
                          uint32_t cipherLen, const uint8_t *tag, uint32_t tagLen, uint8_t *plain,
                          uint32_t *plainLen) {
  if (IsSignedNegative(cipherLen)) {
    return KZR_ERR_PARAM;
  }
  if (tagLen < CAC_GCM_TAG_LEN) {
    CAC_LOG_ERR(lib, "tagLen wrong CacDecryptAesGcm");
    return KZR_ERR_CRYPTO;
  }
  uint64_t ret = CheckGcmArgs(lib, alg, key, keyLen, iv, cipher, cipherLen, plain, plainLen, tag);
  if (ret != KZR_OK) {
    return ret;
  }
  EvpCtx evp;
  if (!GcmInit(lib, evp.ctx, CacFetchedCipher(alg), false, ivLen, key, iv, kGcmDecTexts)) {
    return KZR_ERR_CRYPTO;
  }
  int outl = 0;
  if (cipherLen != 0 &&
      EVP_DecryptUpdate(evp.ctx, plain, &outl, cipher, static_cast<int>(cipherLen)) != 1) {
    CAC_LOG_ERR(lib, "Failed when the Decryption ctx Update on GCM");
    return KZR_ERR_CRYPTO;
  }
  // The ctrl call takes a non-const pointer, so the caller's const tag is copied first.
  uint8_t expected[CAC_GCM_TAG_LEN];
  memcpy(expected, tag, sizeof(expected));
  int fl = 0;
  int ok = EVP_CIPHER_CTX_ctrl(evp.ctx, EVP_CTRL_GCM_SET_TAG, CAC_GCM_TAG_LEN, expected);
  // Final runs only if the tag was accepted by the context; a failure of either step reaches the
  // cleanup below through ok.
  if (ok == 1) {
    ok = EVP_DecryptFinal_ex(evp.ctx, plain + outl, &fl);
  }
  if (ok != 1) {
    // Plain text that failed its tag is not handed out.
    OPENSSL_cleanse(plain, static_cast<size_t>(outl));
    CAC_LOG_ERR(lib, "Failed when the Decryption Final, errCode=%d", ok);
    return KZR_ERR_CRYPTO;
  }
  *plainLen = static_cast<uint32_t>(outl + fl);
  return KZR_OK;
}

// For GCM the tag is appended to the cipher text, so the output is CAC_GCM_TAG_LEN longer than the
// input; callers who want it apart use CacEncryptWithTag. The caller's buffer is not touched until
// the whole encryption has succeeded.
uint64_t CacEncrypt(const CacLibCtx *lib, uint32_t alg, const uint8_t *key, uint32_t keyLen,
                    const uint8_t *iv, uint32_t ivLen, const uint8_t *plain, uint32_t plainLen,
                    uint8_t *cipher, uint32_t *cipherLen) {
  if (cipherLen == nullptr) {
    return KZR_ERR_PARAM;
  }
  // Only an early test: padding or a tag can make the result longer than plainLen, and that is
  // known only from produced at the copy.
  if (*cipherLen < plainLen) {
    CAC_LOG_ERR(lib, "Cipher buff len too small");
    return KZR_ERR_PARAM;
  }
  if (plainLen > UINT32_MAX - kWorkExtra) {
    CAC_LOG_ERR(lib, "CacEncrypt plaintextLen is too long. plaintextLen = %u", plainLen);
    return KZR_ERR_PARAM;
  }
  // The 32 extra bytes take a final padding block or the GCM tag. For 100 bytes of input the
  // buffer has 132.
  uint32_t workLen = plainLen + kWorkExtra;
  uint8_t *work = static_cast<uint8_t *>(CacMemMalloc(lib, workLen));
  if (work == nullptr) {
    CAC_LOG_ERR(lib, "Allocate Memory(size=%u) fail.", workLen);
    return KZR_ERR_MALLOC;
  }
  uint32_t produced = 0;
  uint64_t ret = EncryptToWork(lib, alg, key, keyLen, iv, ivLen, plain, plainLen, work, workLen,
                               &produced);
  if (ret == KZR_OK) {
    // The capacity is kept for the log line, because cipherLen is handed to CacCopyDest by
    // pointer.
    uint32_t cap = *cipherLen;
    ret = CacCopyDest(lib, work, produced, cipher, cipherLen);
    if (ret != KZR_OK) {
      CAC_LOG_ERR(lib, "CacEncrypt copy failed, len1:%u, len2:%u", produced, cap);
    }
  } else {
    CAC_LOG_ERR(lib, "Above function return %lu", static_cast<unsigned long>(ret));
  }
  // Cipher text only: released without clearing.
  CacMemFree(lib, work);
  return ret;
}

// For GCM, cipher must end with the tag, as CacEncrypt leaves it. *plainLen is the capacity of
// plain and is not compared with cipherLen up front, since padding or a tag makes the plain text
// shorter than its input.
uint64_t CacDecrypt(const CacLibCtx *lib, uint32_t alg, const uint8_t *key, uint32_t keyLen,
                    const uint8_t *iv, uint32_t ivLen, const uint8_t *cipher, uint32_t cipherLen,
                    uint8_t *plain, uint32_t *plainLen) {
  if (plainLen == nullptr) {
    return KZR_ERR_PARAM;
  }
  if (cipherLen > UINT32_MAX - kWorkExtra) {
    CAC_LOG_ERR(lib, "CacDecrypt ciphertextLen is too long. ciphertextLen = %u", cipherLen);
    return KZR_ERR_PARAM;
  }
  uint32_t workLen = cipherLen + kWorkExtra;
  uint8_t *work = static_cast<uint8_t *>(CacMemMalloc(lib, workLen));
  if (work == nullptr) {
    CAC_LOG_ERR(lib, "Allocate Memory(size=%u) fail.", workLen);
    return KZR_ERR_MALLOC;
  }
  uint32_t produced = 0;
  uint64_t ret = DecryptToWork(lib, alg, key, keyLen, iv, ivLen, cipher, cipherLen, work, workLen,
                               &produced);
  if (ret == KZR_OK) {
    ret = CacCopyDest(lib, work, produced, plain, plainLen);
    if (ret != KZR_OK) {
      CAC_LOG_ERR(lib, "CacDecrypt copy fail");
    }
  }
  if (ret != KZR_OK) {
    CAC_LOG_ERR(lib, "OpensslDecrypt failed %lu", static_cast<unsigned long>(ret));
  }
  // Runs on success and on failure alike, since a failed decryption may already have left plain
  // text in work.
  CacMemClearFree(lib, work, workLen);
  return ret;
}

// Only GCM uses tag and tagLen; for the block modes they are ignored and the call is the same as
// CacEncrypt. The GCM branch writes directly into the caller's buffers.
uint64_t CacEncryptWithTag(KzrCtx *ctx, uint32_t alg, const uint8_t *key, uint32_t keyLen,
                           const uint8_t *iv, uint32_t ivLen, const uint8_t *plain,
                           uint32_t plainLen, uint8_t *cipher, uint32_t *cipherLen, uint8_t *tag,
                           uint32_t tagLen) {
  if (ctx == nullptr) {
    return KZR_ERR_PARAM;
  }
  if (CacIsGcmAlg(alg)) {
    return CacEncryptAesGcm(ctx->cacLibCtx, alg, key, keyLen, iv, ivLen, plain, plainLen, cipher,
                            cipherLen, tag, tagLen);
  }
  return CacEncrypt(ctx->cacLibCtx, alg, key, keyLen, iv, ivLen, plain, plainLen, cipher,
                    cipherLen);
}

// Decrypts into a temporary buffer first, so a GCM text whose tag fails does not reach plain. In
// the block modes the tag is ignored, and the text passes through CacDecrypt's own work buffer as
// well.
uint64_t CacDecryptWithTag(KzrCtx *ctx, uint32_t alg, const uint8_t *key, uint32_t keyLen,
                           const uint8_t *iv, uint32_t ivLen, const uint8_t *tag, uint32_t tagLen,
                           const uint8_t *cipher, uint32_t cipherLen, uint8_t *plain,
                           uint32_t *plainLen) {
  if (ctx == nullptr || plainLen == nullptr) {
    return KZR_ERR_PARAM;
  }
  // 0xFFFFFFE0 + 32 is exactly 2^32 and would wrap to 0, so 0xFFFFFFDF is the longest input
  // accepted.
  if (cipherLen >= 0xFFFFFFE0u) {
    KZR_LOG_ERR(ctx, "CacDecryptWithTag ciphertextLen is too long. %u", cipherLen);
    return KZR_ERR_PARAM;
  }
  uint32_t tmpLen = cipherLen + kWorkExtra;
  uint8_t *tmp = static_cast<uint8_t *>(KZR_MEM_ALLOC(ctx, tmpLen));
  if (tmp == nullptr) {
    KZR_LOG_ERR(ctx, "Allocate Memory(size=%u) fail.", tmpLen);
    return KZR_ERR_MALLOC;
  }
  // Starts as the capacity of tmp, which both branches read, and comes back as the plain text
  // length.
  uint32_t produced = tmpLen;
  uint64_t ret;
  if (CacIsGcmAlg(alg)) {
    ret = CacDecryptAesGcm(ctx->cacLibCtx, alg, key, keyLen, iv, ivLen, cipher, cipherLen, tag,
                           tagLen, tmp, &produced);
  } else {
    ret = CacDecrypt(ctx->cacLibCtx, alg, key, keyLen, iv, ivLen, cipher, cipherLen, tmp,
                     &produced);
  }
  if (ret == KZR_OK) {
    ret = CopyDest(ctx, tmp, produced, plain, plainLen);
  }
  // tmp was allocated through ctx, so it goes back through ctx too, with the full length and not
  // just the part produced.
  KZR_MEM_CLEAR_FREE(ctx, tmp, tmpLen);
  return ret;
}

uint64_t CacEncryptInit(const CacLibCtx *lib, CacCtx **out, uint32_t alg, const uint8_t *key,
                        uint32_t keyLen, const uint8_t *iv, uint32_t ivLen) {
  return StreamInit(lib, true, out, alg, key, keyLen, iv, ivLen);
}

uint64_t CacDecryptInit(const CacLibCtx *lib, CacCtx **out, uint32_t alg, const uint8_t *key,
                        uint32_t keyLen, const uint8_t *iv, uint32_t ivLen) {
  return StreamInit(lib, false, out, alg, key, keyLen, iv, ivLen);
}

uint64_t CacEncryptUpdate(const CacLibCtx *lib, CacCtx *cacCtx, const uint8_t *in, uint32_t inLen,
                          uint8_t *out, uint32_t *outLen) {
  return StreamUpdate(lib, true, cacCtx, in, inLen, out, outLen);
}

uint64_t CacDecryptUpdate(const CacLibCtx *lib, CacCtx *cacCtx, const uint8_t *in, uint32_t inLen,
                          uint8_t *out, uint32_t *outLen) {
  return StreamUpdate(lib, false, cacCtx, in, inLen, out, outLen);
}

uint64_t CacEncryptFinal(const CacLibCtx *lib, CacCtx **cacCtx, uint8_t *out, uint32_t *outLen) {
  // A final that freed the context set the caller's pointer to null, so calling again ends here
  // and does not touch freed memory.
  if (cacCtx == nullptr || *cacCtx == nullptr || (*cacCtx)->evpCtx == nullptr) {
    return KZR_ERR_PARAM;
  }
  if (CacIsGcmAlg((*cacCtx)->alg)) {
    return StreamFinalGcmEnc(lib, cacCtx, out, outLen);
  }
  return StreamFinalBlock(lib, true, cacCtx, out, outLen);
}

uint64_t CacDecryptFinal(const CacLibCtx *lib, CacCtx **cacCtx, uint8_t *out, uint32_t *outLen) {
  if (cacCtx == nullptr || *cacCtx == nullptr || (*cacCtx)->evpCtx == nullptr) {
    return KZR_ERR_PARAM;
  }
  if (CacIsGcmAlg((*cacCtx)->alg)) {
    return StreamFinalGcmDec(lib, cacCtx, out, outLen);
  }
  return StreamFinalBlock(lib, false, cacCtx, out, outLen);
}

// ---- a keyed context kept over many messages -----------------------------------

uint64_t CacCipherKeep(const CacLibCtx *lib, CacCtx **out, uint32_t alg, uint32_t enc,
                       const uint8_t *key, uint32_t keyLen, uint32_t ivLen) {
  // *out is set to null only after this test, so these two errors leave it unchanged, while the
  // later ones leave it null.
  if (out == nullptr || key == nullptr) {
    return KZR_ERR_PARAM;
  }
  *out = nullptr;
  if (!IsKnownSymm(alg)) {
    CAC_LOG_ERR(lib, "Unknown AlgID %u.", alg);
    return KZR_ERR_CRYPTO;
  }
  const EVP_CIPHER *cipher = CacFetchedCipher(alg);
  bool gcm = CacIsGcmAlg(alg);
  // GCM takes the vector length it is given; the block modes only their own.
  if (cipher == nullptr || keyLen != CacSymmKeyLen(alg) || ivLen == 0 ||
      ivLen > EVP_MAX_IV_LENGTH || (!gcm && ivLen != CacSymmIvLen(alg))) {
    CAC_LOG_ERR(lib, "Wrong encryption IV len or Keylen.");
    return KZR_ERR_CRYPTO;
  }
  // The block belongs to this function until *out is set at the end; on success the caller takes
  // it over and releases it with CacCipherFree.
  CacCtx *c = static_cast<CacCtx *>(CacMemMalloc(lib, sizeof(CacCtx)));
  if (c == nullptr) {
    CAC_LOG_ERR(lib, "CacCipherKeep allocate CacCtx memory failed.");
    return KZR_ERR_MALLOC;
  }
  c->alg = alg;
  // Nonzero, as checked above, which marks the context as a kept one. Each message must bring an
  // IV of exactly this length.
  c->keptIvLen = ivLen;
  EVP_CIPHER_CTX *evp = EVP_CIPHER_CTX_new();
  c->evpCtx = evp;
  // Any nonzero enc selects encryption. The direction is stored in the EVP context, and
  // CacCipherKeptMessage reads it back from there.
  bool e = enc != 0;
  // The key is set with a null IV, so its set-up is done once here and each message later adds
  // just its IV.
  bool ok = evp != nullptr &&
            (gcm ? GcmInit(lib, evp, cipher, e, ivLen, key, nullptr, e ? kGcmEncTexts : kGcmDecTexts)
                 : EVP_CipherInit_ex(evp, cipher, nullptr, key, nullptr, e ? 1 : 0) == 1);
  if (!ok) {
    CAC_LOG_ERR(lib, "CacCipherKeep init failed.");
    CacCipherFree(lib, &c);
    return KZR_ERR_CRYPTO;
  }
  *out = c;
  return KZR_OK;
}

// Handles one complete message on a context from CacCipherKeep and leaves it open for the next.
// GCM output carries the tag at its end, and GCM input must too. Each call changes the shared EVP
// state, so two messages must not run on one context at the same time. GCM also needs a different
// IV for each message encrypted under the same key, and choosing it is up to the caller.
uint64_t CacCipherKeptMessage(const CacLibCtx *lib, CacCtx *c, const uint8_t *iv, uint32_t ivLen,
                              const uint8_t *in, uint32_t inLen, uint8_t *out, uint32_t *outLen) {
  if (c == nullptr || c->evpCtx == nullptr || iv == nullptr || in == nullptr || outLen == nullptr) {
    return KZR_ERR_PARAM;
  }
  EVP_CIPHER_CTX *evp = static_cast<EVP_CIPHER_CTX *>(c->evpCtx);
  // Zero is what StreamInit stores, so a streaming context is turned away here before its state is
  // disturbed.
  if (c->keptIvLen == 0 || ivLen != c->keptIvLen) {
    CAC_LOG_ERR(lib, "Wrong IV len.");
    return KZR_ERR_CRYPTO;
  }
  // The result goes through a work buffer, as in the one-shot calls, so a
  // caller's buffer gets either the whole result or nothing; small messages
  // (every key record) use one on the stack.
  constexpr uint32_t kStackWork = 512;
  // The limit keeps workLen, which is 32 larger, within int.
  if (inLen > 0x7FFFFFDFu) {
    CAC_LOG_ERR(lib, "The Input len is too long %u.", inLen);
    return KZR_ERR_PARAM;
  }
  uint32_t workLen = inLen + kWorkExtra;
  uint8_t stackWork[kStackWork];
  // With 32 bytes of extra room, inputs of up to 480 bytes stay on the stack; 481 bytes give a
  // workLen of 513 and go to the heap.
  uint8_t *work = workLen <= kStackWork ? stackWork : static_cast<uint8_t *>(CacMemMalloc(lib, workLen));
  if (work == nullptr) {
    CAC_LOG_ERR(lib, "Allocate Memory(size=%u) fail.", workLen);
    return KZR_ERR_MALLOC;
  }
  // Asked of the context, so a caller cannot pass a direction that differs from the one the key
  // was set up for.
  bool enc = EVP_CIPHER_CTX_is_encrypting(evp) == 1;
  bool gcm = CacIsGcmAlg(c->alg);
  uint64_t ret = KZR_OK;
  int outl = 0, fl = 0;
  uint32_t produced = 0;
  // A new vector on the key already in the context.
  if (EVP_CipherInit_ex(evp, nullptr, nullptr, nullptr, iv, -1) != 1) {
    CAC_LOG_ERR(lib, "Failed when the cipher ctx restart.");
    ret = KZR_ERR_CRYPTO;
  } else if (gcm && enc) {
    // The steps run left to right and stop at the first failure. The length comparison comes
    // before the tag is written because the tag goes to work + inLen, which is the end of the
    // cipher text only if outl + fl equals inLen.
    if ((inLen != 0 && EVP_EncryptUpdate(evp, work, &outl, in, static_cast<int>(inLen)) != 1) ||
        EVP_EncryptFinal_ex(evp, work + outl, &fl) != 1 ||
        static_cast<uint32_t>(outl + fl) != inLen ||
        EVP_CIPHER_CTX_ctrl(evp, EVP_CTRL_GCM_GET_TAG, CAC_GCM_TAG_LEN, work + inLen) != 1) {
      CAC_LOG_ERR(lib, "Failed when the encryption on GCM");
      ret = KZR_ERR_CRYPTO;
    } else {
      produced = inLen + CAC_GCM_TAG_LEN;
    }
  } else if (gcm) {
    // The text carries its tag after the body.
    if (inLen < CAC_GCM_TAG_LEN) {
      // This error is returned after the context was restarted, which does no harm to later
      // messages, since each one starts with its own IV.
      ret = KZR_ERR_PARAM;
    } else {
      uint32_t body = inLen - CAC_GCM_TAG_LEN;
      uint8_t expected[CAC_GCM_TAG_LEN];
      memcpy(expected, in + body, sizeof(expected));
      // A text that is only a tag skips the update and goes straight to the tag check. Final does
      // the comparison, so produced stays 0 and nothing is copied out unless it succeeds.
      if ((body != 0 && EVP_DecryptUpdate(evp, work, &outl, in, static_cast<int>(body)) != 1) ||
          EVP_CIPHER_CTX_ctrl(evp, EVP_CTRL_GCM_SET_TAG, CAC_GCM_TAG_LEN, expected) != 1 ||
          EVP_DecryptFinal_ex(evp, work + outl, &fl) != 1) {
        CAC_LOG_ERR(lib, "Failed when the Decryption Final on GCM");
        ret = KZR_ERR_CRYPTO;
      } else {
        produced = static_cast<uint32_t>(outl + fl);
      }
    }
  } else {
    uint32_t b = CacSymmBlockSize(c->alg);
    // work has just kWorkExtra bytes beyond the input, so a larger block could write past its end.
    if (b > kWorkExtra) {
      ret = KZR_ERR_BUFF_SMALL;
    } else if (EVP_CipherUpdate(evp, work, &outl, in, static_cast<int>(inLen)) != 1 ||
               EVP_CipherFinal_ex(evp, work + outl, &fl) != 1) {
      CAC_LOG_ERR(lib, enc ? "Failed when the encryption ctx on CBC" : "Failed when the Decryption ctx.");
      ret = KZR_ERR_CRYPTO;
    } else {
      produced = static_cast<uint32_t>(outl + fl);
    }
  }
  if (ret == KZR_OK) {
    ret = CacCopyDest(lib, work, produced, out, outLen);
  }
  // What the work buffer held of a plain text (all of a decryption's, none
  // of an encryption's) is cleared before it is given up.
  if (!enc) {
    OPENSSL_cleanse(work, workLen);
  }
  // Only a heap buffer may be given to CacMemFree; the stack one ends with the call. The clearing
  // above has already covered either kind.
  if (work != stackWork) {
    CacMemFree(lib, work);
  }
  return ret;
}

// Accepts a null argument or a pointer that is already null, so calling it twice is harmless. It
// also serves the failure paths of StreamInit and CacCipherKeep, where evpCtx may still be null.
void CacCipherFree(const CacLibCtx *lib, CacCtx **cacCtx) {
  if (cacCtx == nullptr || *cacCtx == nullptr) {
    return;
  }
  // The EVP context goes first because its pointer is stored in the block that the next line
  // releases.
  EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX *>((*cacCtx)->evpCtx));
  CacMemFree(lib, *cacCtx);
  *cacCtx = nullptr;
}

}  // extern "C"
