/*
 * Built-in default callbacks, integrity codes and symbol lookup.
 */
#ifndef KZR_DEFAULT_H
#define KZR_DEFAULT_H

#include <stddef.h>
#include <stdint.h>

#include "kzr_types.h"

#ifdef __cplusplus
extern "C" {
#endif

struct KzrCtx;

/* Memory defaults: the initial memory callbacks of the default context. */
void *KzrDefaultMalloc(size_t size); /* null for size 0 */
void KzrDefaultFree(void *ptr);
int KzrDefaultMemCmp(const void *a, const void *b, size_t len);

/* Cipher defaults, registered for enclave mode without a user-defined
 * storage root key. The serialised primitive record is u32 version and u32
 * materialLen, both big-endian, then materialLen bytes of material. */
#define KZR_DEFAULT_MATERIAL_LEN 32u
#define KZR_DEFAULT_SRK_CIPHER_LEN 40u
uint64_t KzrDefaultGetCipherConf(void *conf);
uint64_t KzrDefaultGetSrkCipherLen(uint32_t keyLen, uint32_t *cipherLen);
uint64_t KzrDefaultAppendU32(VbrnBuff *out, uint32_t *pos, uint32_t value);
uint64_t KzrDefaultGenCipher(const void *srkInfo, VbrnBuff *out);
uint64_t KzrDefaultParseCipher(const VbrnBuff *in, void *srkInfo);

/* Integrity codes over a list of buffers, taken in order as one message. */
uint32_t VbrnCreateHashCode(struct KzrCtx *ctx, uint32_t hashAlg, const VbrnBuff *items,
                            uint32_t count, VbrnBuff *out);
uint64_t VbrnCheckIntegrity(struct KzrCtx *ctx, uint32_t hashAlg, const VbrnBuff *items,
                            uint32_t count, const uint8_t *expected, uint32_t expectedLen);
uint64_t VbrnCreateHmacCode(struct KzrCtx *ctx, uint32_t hmacAlg, const VbrnBuff *items,
                            uint32_t count, const VbrnBuff *key, VbrnBuff *out);
uint64_t VbrnCheckHmacCode(struct KzrCtx *ctx, uint32_t hmacAlg, const VbrnBuff *items,
                           uint32_t count, const VbrnBuff *key, const VbrnBuff *expected);

/* dlsym on the handle; a null handle searches the process's global scope. */
void *VbrnGetDlsym(void *handle, const char *name);

#ifdef __cplusplus
}
#endif

#endif /* KZR_DEFAULT_H */
