/*
 * The proxy's two key stores of the key-management component: the transient
 * store dravolt.ksf (trusted-application mode; the group master key of
 * domain 10 registered from its cipher text, erased after each exchange) and
 * the persistent PSK store psk.ksf (software mode, the master key of domain
 * 1001 under which the PSK is encrypted). Every use is one cycle under the
 * caller's lock: initialise, operate, KzrFinalize.
 */
#ifndef DRAVOLT_PROXY_KZR_H
#define DRAVOLT_PROXY_KZR_H

#include <stdint.h>

#include "proxy_file.h"

#ifdef __cplusplus
extern "C" {
#endif

#define PROXY_GROUP_DOMAIN 10u
#define PROXY_PSK_DOMAIN 1001u
#define PROXY_PSK_MIN 32u
#define PROXY_PSK_MAX 128u
#define PROXY_PSK_CAPACITY 129u
#define PROXY_NO_RK_MATERIAL 3001u
/* The cipher of every product the proxy and the agent exchange (AES-256-GCM,
 * no HMAC): the PSK text, the data key and the challenge answers. */
#define PROXY_CIPHER_ALG 9u

typedef struct ProxyMkDbInfo {
  uint32_t domainId;
  uint32_t keyId;
  uint8_t mkHash[8];
} ProxyMkDbInfo;

/* image: the agent's copy of the store, or null / empty. */
uint64_t DeviceKzrInit(const ProxyBytes *image);
uint64_t RestoreKsfFiles(const ProxyBytes *image, const char *mainPath, const char *backupPath);
uint64_t WriteKsfFile(const ProxyBytes *image, const char *path);
uint64_t PskKzrInit(const ProxyBytes *image);
uint64_t EncryptPsk(const ProxyBytes *image, const ProxyBytes *psk, ProxyBytes *cipher);
uint64_t DecryptPsk(const ProxyBytes *image, const ProxyBytes *cipher, uint8_t *out,
                    uint32_t *outLen);
uint64_t DecryptDataKey(const ProxyBytes *cipher, ProxyBytes *workKey);
/* which 0: dravolt.ksf, otherwise psk.ksf. */
uint64_t GetKsfContent(ProxyBytes *image, uint8_t which);
void KzrFinalize(void);
/* names: main, backup, third or null. */
uint64_t InitKzr(const char *const *names);
void UnInitKzr(void);
uint64_t RegisterMkCipherText(const ProxyBytes *mkCipher, const ProxyBytes *mkHmac,
                              uint32_t domainId, uint32_t keyId);
uint64_t DeviceRemoveMk(uint32_t domainId, uint32_t keyId);
uint64_t RemoveMk(uint32_t domainId, uint32_t keyId);
int DomainIsExist(uint32_t domainId);
uint64_t AddDomainRelated(uint32_t domainId, uint8_t keyOrigin, uint32_t keyLen, uint32_t lifetime);
uint64_t AddDomain(uint32_t domainId, uint8_t keyOrigin, uint32_t keyLen, uint32_t lifetime);
uint64_t CreateMkWrapper(uint32_t domainId, uint32_t *keyId);
uint64_t CreateMkForDomain(uint32_t domainId);
uint64_t GetMaxKeyId(uint32_t domainId, uint32_t *keyId);
uint64_t KzrGetMaxKeyId(uint32_t domainId, uint32_t *keyId);
uint64_t GetMkInfoFromCipherText(const ProxyBytes *cipher, ProxyMkDbInfo *info);
uint64_t KzrGetMkInfo(const ProxyBytes *cipher, ProxyMkDbInfo *info);
uint64_t KzrEncryptData(uint32_t domainId, uint32_t alg, const ProxyBytes *plain, ProxyBytes *out);
uint64_t KzrDecryptData(uint32_t domainId, const ProxyBytes *cipher, uint8_t *out,
                        uint32_t *outLen);
uint64_t DecryptAndCheckRandNum(const ProxyMkDbInfo *mk, const ProxyBytes *randNum,
                                const ProxyBytes *encRandNum);
/* Erases the transient store's files (and temporaries); 0 or 951. */
int EraseDeviceKsf(void);

#ifdef __cplusplus
}
#endif

#endif /* DRAVOLT_PROXY_KZR_H */
