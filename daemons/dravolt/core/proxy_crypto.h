/*
 * Crypto of the host channel on libcrypto: the algorithm tables of the
 * negotiation, AES-GCM encryption and decryption (cipher text = encrypted
 * bytes followed by the 16-byte tag, no additional data), and random
 * numbers with a reseed from 64 entropy bytes at the first draw and then at
 * every 0x800000th.
 */
#ifndef DRAVOLT_PROXY_CRYPTO_H
#define DRAVOLT_PROXY_CRYPTO_H

#include <stdint.h>

#include <openssl/evp.h>

#include "kzr_ctx.h"
#include "proxy_file.h"

#ifdef __cplusplus
extern "C" {
#endif

#define PROXY_GCM_TAG_LEN 16u
#define PROXY_RESEED_MASK 0x7FFFFFu
#define PROXY_RESEED_BYTES 64u

const EVP_CIPHER *CipherAlgToOpensslAlg(uint32_t alg);
uint32_t GetAesAlgKeyLen(uint32_t alg);
const EVP_MD *GetDigestByAlgId(uint32_t alg);
uint32_t GetHmacBufLen(uint32_t alg);

int GetRandomNum(uint8_t *buffer, uint32_t length);
int GenRandomBytes(ProxyBytes *out, uint32_t length);
int Encrypt(uint32_t alg, const ProxyBytes *in, ProxyBytes *out, const ProxyBytes *key,
            const ProxyBytes *iv);
int EncryptWithUnAllocOutData(uint32_t alg, const ProxyBytes *in, ProxyBytes *out,
                              const ProxyBytes *key, const ProxyBytes *iv);
int Decrypt(uint32_t alg, const ProxyBytes *in, ProxyBytes *out, const ProxyBytes *key,
            const ProxyBytes *iv);
int DecryptWithUnAllocOutData(uint32_t alg, const ProxyBytes *in, ProxyBytes *out,
                              const ProxyBytes *key, const ProxyBytes *iv);

/* Test seams: the value of the reseed counter, and the entropy source of
 * the reseed (null: the proxy's "/dev/random" callbacks). */
void ProxySetRandomCounter(uint32_t value);
uint32_t ProxyGetRandomCounter(void);
void ProxySetEntropySource(VbrnGetEntropyFunc get, VbrnCleanupEntropyFunc cleanup);

#ifdef __cplusplus
}
#endif

#endif /* DRAVOLT_PROXY_CRYPTO_H */
