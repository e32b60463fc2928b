/*
 * The public read side of the component and the work-key delivery of data
 * protection. MultiKzr* operations take the context first; each Kzr* runs
 * the same operation on the default context.
 */
#ifndef KZR_API_H
#define KZR_API_H

#include <stdint.h>

#include "kzr_change.h"
#include "kzr_ksm.h"
#include "kzr_types.h"

#ifdef __cplusplus
extern "C" {
#endif

struct KzrCtx;

/* The caller's PBKDF2 record of a work key: salt buffer (saltLen is its
 * capacity on entry, the salt length on return) and the iteration count. */
typedef struct KzrWkPbkdf2 {
  uint8_t *salt;
  uint32_t saltLen;
  uint32_t iter;
} KzrWkPbkdf2;

/* Work-key parameters given by the caller. */
typedef struct KzrWkDerive {
  uint32_t wkAlg;
  uint32_t kdfAlg;
  uint32_t iter;
  const uint8_t *salt;
  uint32_t saltLen;
} KzrWkDerive;

/* ---- queries ------------------------------------------------------------------------ */

uint64_t MultiKzrGetMkStatus(struct KzrCtx *ctx, uint32_t domainId, uint32_t keyId,
                             uint8_t *status);
int32_t MultiKzrGetMkCount(struct KzrCtx *ctx);
int32_t MultiKzrGetMkCountByDomain(struct KzrCtx *ctx, uint32_t domainId);
uint64_t MultiKzrGetMk(struct KzrCtx *ctx, int32_t index, KzrMkInfo *info);
uint64_t MultiKzrGetMkDetail(struct KzrCtx *ctx, uint32_t domainId, uint32_t keyId,
                             KzrMkInfo *info, uint8_t *key, uint32_t *keyLen);
uint64_t MultiKzrGetMkDetailByHash(struct KzrCtx *ctx, const uint8_t *hash, uint32_t hashLen,
                                   KzrMkInfo *info, uint8_t *key, uint32_t *keyLen);
uint64_t MultiKzrGetMkInfoByContent(struct KzrCtx *ctx, const uint8_t *key, uint32_t keyLen,
                                    KzrMkInfo *info);
uint64_t MultiKzrGetMkHash(struct KzrCtx *ctx, uint32_t domainId, uint32_t keyId, uint8_t *hash,
                           uint32_t *hashLen);
uint64_t MultiKzrGetActiveMk(struct KzrCtx *ctx, uint32_t domainId, KzrMkInfo *info,
                             uint8_t *key, uint32_t *keyLen);
uint64_t MultiKzrGetMaxMkId(struct KzrCtx *ctx, uint32_t domainId, uint32_t *keyId);
uint64_t MultiKzrGetMinMkId(struct KzrCtx *ctx, uint32_t domainId, uint32_t *keyId);
uint64_t MultiKzrGetRootKeyInfo(struct KzrCtx *ctx, uint8_t attributes[24]);

/* The key chosen by id and hash (hashLen at least 8). */
uint64_t KzrGetMkByIDHash(struct KzrCtx *ctx, uint32_t domainId, uint32_t keyId,
                          const uint8_t *hash, uint32_t hashLen, uint8_t *key, uint32_t *keyLen);
/* The domain's active key by preference and the algorithm configuration
 * (digest, HMAC, symmetric, work-key iterations, key derivation, salt
 * length); refused in enclave mode. */
uint64_t KzrPriGetActiveMk(struct KzrCtx *ctx, uint32_t domainId, const KzrTypePref *pref,
                           KzrMkInfo *info, uint8_t *key, uint32_t *keyLen, uint32_t algCfg[6]);
uint64_t KzrGetActiveMkWithHash(struct KzrCtx *ctx, uint32_t domainId, uint8_t *key,
                                uint32_t *keyLen, uint32_t *keyId, uint8_t *hash,
                                uint32_t hashLen, uint32_t algCfg[6]);
/* KzrGetMkDetail on any context, also in enclave mode. */
uint64_t KzrGetMkDetailInternal(struct KzrCtx *ctx, uint32_t domainId, uint32_t keyId,
                                KzrMkInfo *info, uint8_t *key, uint32_t *keyLen);

uint64_t KzrGetMkStatus(uint32_t domainId, uint32_t keyId, uint8_t *status);
int32_t KzrGetMkCount(void);
int32_t KzrGetMkCountByDomain(uint32_t domainId);
uint64_t KzrGetMk(int32_t index, KzrMkInfo *info);
uint64_t KzrGetMkDetail(uint32_t domainId, uint32_t keyId, KzrMkInfo *info, uint8_t *key,
                        uint32_t *keyLen);
uint64_t KzrGetMkDetailByHash(const uint8_t *hash, uint32_t hashLen, KzrMkInfo *info,
                              uint8_t *key, uint32_t *keyLen);
uint64_t KzrGetMkInfoByContent(const uint8_t *key, uint32_t keyLen, KzrMkInfo *info);
uint64_t KzrGetMkHash(uint32_t domainId, uint32_t keyId, uint8_t *hash, uint32_t *hashLen);
uint64_t KzrGetActiveMk(uint32_t domainId, KzrMkInfo *info, uint8_t *key, uint32_t *keyLen);
uint64_t KzrGetMaxMkId(uint32_t domainId, uint32_t *keyId);
uint64_t KzrGetMinMkId(uint32_t domainId, uint32_t *keyId);
uint64_t KzrGetRootKeyInfo(uint8_t attributes[24]);

/* ---- changes ------------------------------------------------------------------------ */

/* An entry of the public remove-by-count list: domain, number to remove,
 * number removed (output). */
typedef KzrRmvByCountReq KzrRmvMkCountInfo;

#define KZR_ROOT_KEY_VALIDITY_MAX 1048576u
#define KZR_KEY_LIFE_DAYS_MAX 1048576u
#define KZR_ADVANCE_DAYS_MAX 3650000
#define KZR_EXPORT_KEYS_MAX 4096

uint64_t MultiKzrCreateMk(struct KzrCtx *ctx, uint32_t domainId, uint32_t *keyId);
uint64_t MultiKzrBatchCreateMk(struct KzrCtx *ctx, KzrMkBatch *batch);
uint64_t MultiKzrRegisterMk(struct KzrCtx *ctx, uint32_t domainId, uint32_t keyId,
                            const uint8_t *key, uint32_t keyLen);
/* Enclave mode only: a key wrapped for the trusted application (key) with
 * its protection record (protect). */
uint64_t MultiKzrRegisterCipherMk(struct KzrCtx *ctx, uint32_t domainId, uint32_t keyId,
                                  const VbrnBuff *key, const VbrnBuff *protect);
uint64_t MultiKzrRmvMk(struct KzrCtx *ctx, uint32_t domainId, uint32_t keyId);
uint64_t MultiKzrRmvMkByCount(struct KzrCtx *ctx, uint32_t domainId, int32_t count,
                              uint32_t *removed);
uint64_t MultiKzrBatchRmvMkByCount(struct KzrCtx *ctx, uint32_t listCount,
                                   KzrRmvMkCountInfo *list);
uint64_t MultiKzrActivateMk(struct KzrCtx *ctx, uint32_t domainId, uint32_t keyId);
uint64_t MultiKzrBatchActivateMk(struct KzrCtx *ctx, const KzrMkBatch *batch);
uint64_t MultiKzrSetMkStatus(struct KzrCtx *ctx, uint32_t domainId, uint32_t keyId,
                             uint8_t status);
uint64_t MultiKzrUpdateRootKey(struct KzrCtx *ctx, const uint8_t *material, uint32_t len);
uint64_t MultiKzrSetRootKeyCfg(struct KzrCtx *ctx, const KzrRootKeyCfg *cfg);
uint64_t MultiKzrGetRootKeyCfg(struct KzrCtx *ctx, KzrRootKeyCfg *cfg);
uint64_t MultiKzrSetMkMaxCount(struct KzrCtx *ctx, uint32_t count);
uint64_t MultiKzrRefreshMkMask(struct KzrCtx *ctx);
uint64_t MultiKzrSecureEraseKeystore(struct KzrCtx *ctx);
uint64_t MultiKzrAddDomainMul(struct KzrCtx *ctx, const KzrDomainCfg *domain);
uint64_t MultiKzrRmvDomain(struct KzrCtx *ctx, uint32_t domainId);
uint64_t MultiKzrAddDomainKeyType(struct KzrCtx *ctx, uint32_t domainId,
                                  const KzrKeyTypeCfg *keyType);
uint64_t MultiKzrRmvDomainKeyType(struct KzrCtx *ctx, uint32_t domainId, uint16_t keyType);
int32_t MultiKzrGetDomainCount(struct KzrCtx *ctx);
uint64_t MultiKzrGetDomain(struct KzrCtx *ctx, int32_t index, KzrDomainCfg *domain);
uint64_t MultiKzrGenerateKsfAll(struct KzrCtx *ctx, const char *fileName);
uint64_t MultiKzrGenerateKsfByDomain(struct KzrCtx *ctx, uint32_t domainId, const char *fileName);
uint64_t MultiKzrGenerateKsfAs(struct KzrCtx *ctx, uint16_t version, const char *fileName);
uint64_t MultiKzrReGenerateKsf(struct KzrCtx *ctx);
uint64_t MultiKzrExportKsf(struct KzrCtx *ctx, const char *fileName, const KzrExportParam *param);
uint64_t MultiKzrBatchExportKsf(struct KzrCtx *ctx, const char *fileName,
                                const KzrBatchExportParam *param);
uint64_t MultiKzrExportKsfByKeys(struct KzrCtx *ctx, const char *fileName,
                                 const KzrExportByKeys *param);
uint64_t MultiKzrImportKsf(struct KzrCtx *ctx, const char *fileName, const KzrImportParam *param);
/* flag 1: repair, the repair's result in *result. */
uint64_t MultiKzrCheckKeyStore(struct KzrCtx *ctx, uint32_t flag, uint64_t *result);
uint64_t MultiKzrGetUpdateNumFromMem(struct KzrCtx *ctx, uint32_t *count);
uint64_t MultiKzrGetSharedMkUpdateNumFromMem(struct KzrCtx *ctx, uint32_t *count);
uint64_t MultiKzrGetUpdateNumFromFile(struct KzrCtx *ctx, const char *fileName, uint32_t *count);
uint64_t MultiKzrGetSharedMkUpdateNumFromFile(struct KzrCtx *ctx, const char *fileName,
                                              uint32_t *count);
/* iter: the iteration count of the file's two key derivations. */
uint64_t MultiKzrExportMkFileEx(struct KzrCtx *ctx, uint16_t version, const char *fileName,
                                const uint8_t *pwd, uint32_t pwdLen, uint32_t iter);
uint64_t MultiKzrImportMkFileEx(struct KzrCtx *ctx, const char *fileName, const uint8_t *pwd,
                                uint32_t pwdLen);
uint64_t MultiKzrIsMemAndKsfCnfSame(struct KzrCtx *ctx, uint32_t *same);
uint64_t MultiKzrGetKsfVersion(struct KzrCtx *ctx, const char *const *names, uint16_t *version);
/* Replaces the root key when its expiry is at most days away. */
uint64_t MultiKzrAutoUpdateRk(struct KzrCtx *ctx, int32_t days);
/* The domain's key with the most days left; *update 1 when days in
 * advance reach them. daysLeft is optional. */
uint64_t MultiKzrAutoCheckDomainLatestMk(struct KzrCtx *ctx, uint32_t domainId, int32_t days,
                                         uint32_t *update, KzrMkInfo *info, int32_t *daysLeft);
uint32_t MultiKzrGetUtcDateTime(struct KzrCtx *ctx, VbrnDateTime *now);
uint32_t MultiKzrDateTimeDiffDay(struct KzrCtx *ctx, const VbrnDateTime *a, const VbrnDateTime *b,
                                 int32_t *days);
/* The recorded fault code for kind 1, else 0 (also when a check fails). */
uint32_t MultiKzrGetFaultCode(struct KzrCtx *ctx, uint32_t kind);

uint64_t KzrCreateMkEx(uint32_t domainId, uint32_t *keyId);
uint64_t KzrBatchCreateMkEx(KzrMkBatch *batch);
uint64_t KzrRegisterMkEx(uint32_t domainId, uint32_t keyId, const uint8_t *key, uint32_t keyLen);
uint64_t KzrRegisterCipherMk(uint32_t domainId, uint32_t keyId, const VbrnBuff *key,
                             const VbrnBuff *protect);
uint64_t KzrRmvMk(uint32_t domainId, uint32_t keyId);
uint64_t KzrRmvMkByCount(uint32_t domainId, int32_t count, uint32_t *removed);
uint64_t KzrBatchRmvMkByCount(uint32_t listCount, KzrRmvMkCountInfo *list);
uint64_t KzrActivateMk(uint32_t domainId, uint32_t keyId);
uint64_t KzrBatchActivateMk(const KzrMkBatch *batch);
uint64_t KzrSetMkStatus(uint32_t domainId, uint32_t keyId, uint8_t status);
uint64_t KzrUpdateRootKey(const uint8_t *material, uint32_t len);
uint64_t KzrSetRootKeyCfg(const KzrRootKeyCfg *cfg);
uint64_t KzrGetRootKeyCfg(KzrRootKeyCfg *cfg);
/* No context check: the default for the next initialisation. */
uint64_t KzrSetDefaultRootKeyCfg(const KzrRootKeyCfg *cfg);
uint64_t KzrSetMkMaxCount(uint32_t count);
uint64_t KzrRefreshMkMaskEx(void);
uint64_t KzrSecureEraseKeystore(void);
uint64_t KzrAddDomainEx(const KzrDomainCfg *domain);
uint64_t KzrRmvDomainEx(uint32_t domainId);
uint64_t KzrAddDomainKeyTypeEx(uint32_t domainId, const KzrKeyTypeCfg *keyType);
uint64_t KzrRmvDomainKeyTypeEx(uint32_t domainId, uint16_t keyType);
int32_t KzrGetDomainCount(void);
uint64_t KzrGetDomain(int32_t index, KzrDomainCfg *domain);
uint64_t KzrGenerateKsfAll(const char *fileName);
uint64_t KzrGenerateKsfByDomain(uint32_t domainId, const char *fileName);
uint64_t KzrGenerateKsfAs(uint16_t version, const char *fileName);
uint64_t KzrReGenerateKsf(void);
uint64_t KzrExportKsf(const char *fileName, const KzrExportParam *param);
uint64_t KzrBatchExportKsf(const char *fileName, const KzrBatchExportParam *param);
uint64_t KzrExportKsfByKeys(const char *fileName, const KzrExportByKeys *param);
uint64_t KzrImportKsf(const char *fileName, const KzrImportParam *param);
uint64_t KzrCheckKeyStore(uint32_t flag, uint64_t *result);
uint64_t KzrGetUpdateNumFromMem(uint32_t *count);
uint64_t KzrGetSharedMkUpdateNumFromMem(uint32_t *count);
uint64_t KzrGetUpdateNumFromFile(const char *fileName, uint32_t *count);
uint64_t KzrGetSharedMkUpdateNumFromFile(const char *fileName, uint32_t *count);
uint64_t KzrExportMkFileEx(uint16_t version, const char *fileName, const uint8_t *pwd,
                           uint32_t pwdLen, uint32_t iter);
uint64_t KzrImportMkFileEx(const char *fileName, const uint8_t *pwd, uint32_t pwdLen);
uint64_t KzrIsMemAndKsfCnfSame(uint32_t *same);
uint64_t KzrGetKsfVersion(const char *const *names, uint16_t *version);
uint64_t KzrAutoUpdateRk(int32_t days);
uint64_t KzrAutoCheckDomainLatestMk(uint32_t domainId, int32_t days, uint32_t *update,
                                    KzrMkInfo *info, int32_t *daysLeft);
uint32_t KzrGetUtcDateTime(VbrnDateTime *now);
uint32_t KzrDateTimeDiffDay(const VbrnDateTime *a, const VbrnDateTime *b, int32_t *days);
uint32_t KzrGetFaultCode(uint32_t kind);
/* 0 selects 4096 bytes; any other size 4096..4194304, else 151. */
uint64_t KzrEnableWriteCache(uint32_t size);
void KzrCloseWriteCache(void);

/* ---- work-key delivery ----------------------------------------------------------------- */

/* The domain's active key by preference, a fresh random salt and the
 * configured iteration count (fixedSalt 1: 16 bytes, one iteration). */
uint64_t GetWkByActiveMk(struct KzrCtx *ctx, uint32_t domainId, const KzrTypePref *pref,
                         uint32_t wkAlg, uint32_t fixedSalt, uint8_t *key, uint32_t *keyLen,
                         uint32_t algCfg[6], KzrWkPbkdf2 *pbkdf2);
/* The same, with the information of the key handed out (info may be null). */
uint64_t GetWkByActiveMkEx(struct KzrCtx *ctx, uint32_t domainId, const KzrTypePref *pref,
                           uint32_t wkAlg, uint32_t fixedSalt, uint8_t *key, uint32_t *keyLen,
                           uint32_t algCfg[6], KzrWkPbkdf2 *pbkdf2, KzrMkInfo *info);
uint64_t GetWkByMkIDHash(struct KzrCtx *ctx, uint32_t domainId, uint32_t keyId,
                         const uint8_t *hash, uint32_t hashLen, const KzrWkDerive *derive,
                         uint8_t *key, uint32_t *keyLen);
uint64_t GetWkByMkDetail(struct KzrCtx *ctx, uint32_t domainId, uint32_t keyId,
                         const KzrWkDerive *derive, uint8_t *key, uint32_t *keyLen);
/* The salt length is the configured one when saltChoice is 1 and one is
 * configured, else 8; salt must hold saltCap >= that many bytes. */
uint64_t GetWkByActiveMkWithHash(struct KzrCtx *ctx, uint32_t domainId, uint32_t wkAlg,
                                 uint8_t *salt, uint32_t saltCap, uint32_t saltChoice,
                                 uint8_t *key, uint32_t *keyLen, uint32_t *keyId, uint8_t *hash,
                                 uint32_t hashCap, uint32_t algCfg[6], uint32_t *saltLenUsed);

#ifdef __cplusplus
}
#endif

#endif /* KZR_API_H */
