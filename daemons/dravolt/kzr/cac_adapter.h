/*
 * The software crypto adapter: symmetric ciphers (one-shot and streaming,
 * CBC, CTR and GCM), digests, HMAC, PBKDF2 and random numbers on OpenSSL 3,
 * named by the component's algorithm ids; and the helpers that allocate,
 * copy and log through the adapter's library context.
 *
 * Lengths are u32; an output length is passed by pointer, holds the buffer's
 * capacity on entry and the produced length on successful return.
 */
#ifndef CAC_ADAPTER_H
#define CAC_ADAPTER_H

#include <stddef.h>
#include <stdint.h>

#include "kzr_types.h"

#ifdef __cplusplus
extern "C" {
#endif

struct KzrCtx;

/* ---- algorithm ids ------------------------------------------------------ */

#define CAC_ALG_AES128_CBC 5u
#define CAC_ALG_AES256_CBC 7u
#define CAC_ALG_AES128_GCM 8u
#define CAC_ALG_AES256_GCM 9u
#define CAC_ALG_SM4_CBC 10u
#define CAC_ALG_SM4_CTR 11u
#define CAC_ALG_SM4_GCM 15u
#define CAC_ALG_SHA256 0x404u
#define CAC_ALG_SHA384 0x405u
#define CAC_ALG_SHA512 0x406u
#define CAC_ALG_SM3 0x407u
#define CAC_ALG_HMAC_SHA256 0x804u
#define CAC_ALG_HMAC_SHA384 0x805u
#define CAC_ALG_HMAC_SHA512 0x806u
#define CAC_ALG_HMAC_SM3 0x807u
#define CAC_ALG_PBKDF2_SHA256 0xC04u
#define CAC_ALG_PBKDF2_SHA384 0xC05u
#define CAC_ALG_PBKDF2_SHA512 0xC06u
#define CAC_ALG_PBKDF2_SM3 0xC07u

/* Kinds of CacAlgIdToType. */
#define CAC_ALG_TYPE_UNKNOWN 0u
#define CAC_ALG_TYPE_SYMM 1u
#define CAC_ALG_TYPE_HMAC 2u
#define CAC_ALG_TYPE_DIGEST 3u
#define CAC_ALG_TYPE_PBKDF2 4u

#define CAC_GCM_TAG_LEN 16u
#define CAC_GCM_IV_LEN 12u

uint32_t CacAlgIdToType(uint32_t alg);
int CacIsGcmAlg(uint32_t alg);
/* Library algorithm name of a symmetric id ("AES-256-GCM", ...), or null. */
const char *CacSymmAlgName(uint32_t alg);
uint32_t CacSymmKeyLen(uint32_t alg);   /* 0 when unknown or unavailable */
uint32_t CacSymmIvLen(uint32_t alg);
uint32_t CacSymmBlockSize(uint32_t alg);
uint32_t CacGetKeyLen(uint32_t kind, uint32_t alg);
uint32_t CacDigestSize(uint32_t alg);   /* digest id */
uint32_t CacHMACSize(uint32_t alg);     /* HMAC id */

uint32_t CacGetSymmAlgFromName(const char *name);
uint32_t CacGetHashAlgFromName(const char *name);
uint32_t CacGetHmacAlgFromName(const char *name);
uint32_t CacGetKdfAlgFromName(const char *name);
int CacCheckPriSupportHashAlg(uint32_t alg);
int CacCheckPriSupportHmacAlg(uint32_t alg);
int CacCheckPriSupportKdfAlg(uint32_t alg);
int CacCheckPriSupportSymAlg(uint32_t alg);

/* ---- library context ---------------------------------------------------- */

typedef void *(*CacAllocFunc)(size_t size);
typedef void (*CacReleaseFunc)(void *ptr);
typedef void (*CacLogFunc)(uint64_t handle, int level, const char *tag, const char *file,
                           int line, const char *msg);

typedef struct CacLibCtx {
  CacAllocFunc alloc;
  CacReleaseFunc release;
  CacLogFunc log;
  uint64_t logHandle;
} CacLibCtx;

typedef struct CacLibCtxParams {
  CacAllocFunc alloc;
  CacReleaseFunc release;
  CacLogFunc log;
} CacLibCtxParams;

/* Streaming cipher context. */
typedef struct CacCtx {
  void *evpCtx; /* EVP_CIPHER_CTX */
  uint32_t alg;
  uint32_t keptIvLen; /* the vector length of a context of CacCipherKeep */
} CacCtx;

/* Salt record of PBKDF2. */
typedef struct CacSaltParam {
  const uint8_t *salt;
  uint32_t saltLen;
  int32_t iter;
} CacSaltParam;

uint64_t CacAdaptNewCtx(struct KzrCtx *ctx);
CacLibCtx *CacNewLibCtx(const CacLibCtxParams *params);
void CacLibCtxFree(CacLibCtx *lib);
void CacCryptoUnInit(struct KzrCtx *ctx);
/* The log callback of a context outside multi-instance mode: forwards to the
 * default context's write-log callback. */
void CacDefaultLogCallback(uint64_t handle, int level, const char *tag, const char *file, int line,
                           const char *msg);

/* ---- helpers on the library context ------------------------------------ */

void *CacMemMalloc(const CacLibCtx *lib, uint32_t size);
void CacMemFree(const CacLibCtx *lib, void *ptr);
void CacMemClearFree(const CacLibCtx *lib, void *ptr, uint32_t len);
char *CacStringClone(const CacLibCtx *lib, const char *str);
uint64_t CacCopyDest(const CacLibCtx *lib, const void *src, uint32_t srcLen, void *dst,
                     uint32_t *dstLen);
void CacWriteLog(const CacLibCtx *lib, const char *file, int line, int level, const char *fmt, ...)
    __attribute__((format(printf, 5, 6)));

/* ---- random ------------------------------------------------------------- */

uint64_t CacAdaptInitRng(struct KzrCtx *ctx);
uint64_t CacInitRng(const CacLibCtx *lib);
void CacUnInitRng(const CacLibCtx *lib);
uint64_t CacAdaptRandom(struct KzrCtx *ctx, uint8_t *buf, uint32_t len);
uint64_t CacAdaptRandSeed(struct KzrCtx *ctx, const uint8_t *unused, uint32_t len);
uint64_t CacRandSeed(const CacLibCtx *lib, const uint8_t *data, uint32_t len);
uint64_t CacRandom(const CacLibCtx *lib, uint8_t *buf, uint32_t len);
/* The reseed step acts on the first call and then every 2^23 calls of the
 * process. Tests move the process-wide counter instead of looping. */
#define CAC_RESEED_INTERVAL_MASK 0x7FFFFFu
#define CAC_RESEED_LEN 64u
void CacSetRandSeedCounter(uint32_t value);
uint32_t CacGetRandSeedCounter(void);

/* ---- one-shot ciphers --------------------------------------------------- */

uint64_t CacEncrypt(const CacLibCtx *lib, uint32_t alg, const uint8_t *key, uint32_t keyLen,
                    const uint8_t *iv, uint32_t ivLen, const uint8_t *plain, uint32_t plainLen,
                    uint8_t *cipher, uint32_t *cipherLen);
uint64_t CacDecrypt(const CacLibCtx *lib, uint32_t alg, const uint8_t *key, uint32_t keyLen,
                    const uint8_t *iv, uint32_t ivLen, const uint8_t *cipher, uint32_t cipherLen,
                    uint8_t *plain, uint32_t *plainLen);
uint64_t CacEncryptAesGcm(const CacLibCtx *lib, uint32_t alg, const uint8_t *key, uint32_t keyLen,
                          const uint8_t *iv, uint32_t ivLen, const uint8_t *plain,
                          uint32_t plainLen, uint8_t *cipher, uint32_t *cipherLen, uint8_t *tag,
                          uint32_t tagLen);
uint64_t CacDecryptAesGcm(const CacLibCtx *lib, uint32_t alg, const uint8_t *key, uint32_t keyLen,
                          const uint8_t *iv, uint32_t ivLen, const uint8_t *cipher,
                          uint32_t cipherLen, const uint8_t *tag, uint32_t tagLen, uint8_t *plain,
                          uint32_t *plainLen);
uint64_t CacEncryptWithTag(struct KzrCtx *ctx, uint32_t alg, const uint8_t *key, uint32_t keyLen,
                           const uint8_t *iv, uint32_t ivLen, const uint8_t *plain,
                           uint32_t plainLen, uint8_t *cipher, uint32_t *cipherLen, uint8_t *tag,
                           uint32_t tagLen);
uint64_t CacDecryptWithTag(struct KzrCtx *ctx, uint32_t alg, const uint8_t *key, uint32_t keyLen,
                           const uint8_t *iv, uint32_t ivLen, const uint8_t *tag, uint32_t tagLen,
                           const uint8_t *cipher, uint32_t cipherLen, uint8_t *plain,
                           uint32_t *plainLen);

/* ---- streaming ciphers -------------------------------------------------- */

uint64_t CacEncryptInit(const CacLibCtx *lib, CacCtx **out, uint32_t alg, const uint8_t *key,
                        uint32_t keyLen, const uint8_t *iv, uint32_t ivLen);
uint64_t CacDecryptInit(const CacLibCtx *lib, CacCtx **out, uint32_t alg, const uint8_t *key,
                        uint32_t keyLen, const uint8_t *iv, uint32_t ivLen);
uint64_t CacEncryptUpdate(const CacLibCtx *lib, CacCtx *cacCtx, const uint8_t *in, uint32_t inLen,
                          uint8_t *out, uint32_t *outLen);
uint64_t CacDecryptUpdate(const CacLibCtx *lib, CacCtx *cacCtx, const uint8_t *in, uint32_t inLen,
                          uint8_t *out, uint32_t *outLen);
/* GCM encryption writes the 16-byte tag; GCM decryption takes the expected
 * tag in the buffer. A too small buffer (152) leaves a GCM context open. */
uint64_t CacEncryptFinal(const CacLibCtx *lib, CacCtx **cacCtx, uint8_t *out, uint32_t *outLen);
uint64_t CacDecryptFinal(const CacLibCtx *lib, CacCtx **cacCtx, uint8_t *out, uint32_t *outLen);
void CacCipherFree(const CacLibCtx *lib, CacCtx **cacCtx);
/* A context keyed once (enc 1 encrypts, 0 decrypts) for many messages of
 * ivLen-byte vectors, each through CacCipherKeptMessage, which restarts it
 * on the message's vector and gives what CacEncrypt or CacDecrypt gives (a
 * GCM text carries its tag after the body). The key stays only inside the
 * context; CacCipherFree frees and cleanses it. */
uint64_t CacCipherKeep(const CacLibCtx *lib, CacCtx **out, uint32_t alg, uint32_t enc,
                       const uint8_t *key, uint32_t keyLen, uint32_t ivLen);
uint64_t CacCipherKeptMessage(const CacLibCtx *lib, CacCtx *c, const uint8_t *iv, uint32_t ivLen,
                              const uint8_t *in, uint32_t inLen, uint8_t *out, uint32_t *outLen);

/* ---- digests, HMAC, PBKDF2 ---------------------------------------------- */

uint64_t CacDigest(const CacLibCtx *lib, uint32_t alg, const uint8_t *data, uint32_t dataLen,
                   uint8_t *out, uint32_t *outLen);
uint64_t CacDigestInit(const CacLibCtx *lib, void **mdCtx, uint32_t alg);
uint64_t CacDigestUpdate(const CacLibCtx *lib, void *mdCtx, const uint8_t *data, uint32_t dataLen);
uint64_t CacDigestFinal(const CacLibCtx *lib, void **mdCtx, uint8_t *out, uint32_t *outLen);
void CacDigestReleaseCtx(const CacLibCtx *lib, void **mdCtx);
/* A context of CacDigestInit used for message after message: Restart
 * begins a new message, FinalKeep ends it and keeps the context. */
uint64_t CacDigestRestart(const CacLibCtx *lib, void *mdCtx);
uint64_t CacDigestFinalKeep(const CacLibCtx *lib, void *mdCtx, uint8_t *out, uint32_t *outLen);

uint64_t CacHmac(const CacLibCtx *lib, uint32_t alg, const uint8_t *key, uint32_t keyLen,
                 const uint8_t *data, uint32_t dataLen, uint8_t *out, uint32_t *outLen);
uint64_t CacHmacInit(const CacLibCtx *lib, void **macCtx, uint32_t alg, const uint8_t *key,
                     uint32_t keyLen);
uint64_t CacHmacUpdate(const CacLibCtx *lib, void *macCtx, const uint8_t *data, uint32_t dataLen);
uint64_t CacHmacFinal(const CacLibCtx *lib, void **macCtx, uint8_t *out, uint32_t *outLen);
void CacHmacReleaseCtx(const CacLibCtx *lib, void **macCtx);
/* A context of CacHmacInit used for message after message on its key:
 * Restart begins a new message, FinalKeep ends it and keeps the context
 * keyed (CacHmacReleaseCtx frees and cleanses it). */
uint64_t CacHmacRestart(const CacLibCtx *lib, void *macCtx);
uint64_t CacHmacFinalKeep(const CacLibCtx *lib, void *macCtx, uint8_t *out, uint32_t *outLen);

uint64_t CacPbkdf2(const CacLibCtx *lib, uint32_t kdfAlg, const uint8_t *password,
                   uint32_t passwordLen, const CacSaltParam *salt, uint32_t outLen, uint8_t *out);

#ifdef __cplusplus
}
#endif

#define CAC_LOG(lib, level, ...) CacWriteLog((lib), __FILE__, __LINE__, (level), __VA_ARGS__)
#define CAC_LOG_ERR(lib, ...) CAC_LOG((lib), VBRN_LOG_ERROR, __VA_ARGS__)

#endif /* CAC_ADAPTER_H */
