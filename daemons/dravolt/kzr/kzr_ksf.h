/*
 * Key-store model of the key-management component: master-key records and
 * their sorted arrays, key-store images, the configuration of domains and
 * key types, algorithm short codes, the root-key record and the root master
 * key, and the key-store file reader and writer.
 */
#ifndef KZR_KSF_H
#define KZR_KSF_H

#include <stddef.h>
#include <stdint.h>

#include "kzr_types.h"
#include "vbrn_arr.h"

#ifdef __cplusplus
extern "C" {
#endif

struct KzrCtx;

/* ---- records ------------------------------------------------------------------ */

#define KZR_MK_KEY_MAX 164u
#define KZR_MK_CREATE_MAX 112u
#define KZR_MK_HASH_LEN 8u
#define KZR_MK_MAX_COUNT 4096u
#define KZR_ALL_DOMAINS 2056u
#define KZR_DOMAIN_TYPE_ANY 2u

/* One master key in memory (204 bytes). Outside enclave mode the key is
 * kept masked in place. */
typedef struct KzrMemMk {
  KzrMkInfo info;
  uint32_t keyLen;
  uint8_t key[KZR_MK_KEY_MAX];
  uint8_t hash[KZR_MK_HASH_LEN];
} KzrMemMk;

/* The root-key record of a key store (224 bytes), in host order in memory. */
typedef struct KzrKsfRk {
  uint16_t version;
  uint16_t origin;
  VbrnDateTime createTime;
  VbrnDateTime expireTime;
  uint32_t rmkIter;
  uint8_t material1[32];
  uint8_t material2[32];
  uint8_t reserved88[32];
  uint8_t salt[32];
  uint32_t mkNum;
  uint32_t updateNum;
  uint32_t mkRecordLen;
  uint32_t shareUpdateNum;
  uint8_t hashCode;
  uint8_t hmacCode;
  uint8_t kdfCode;
  uint8_t zero171;
  uint8_t extFlag;
  uint8_t hdrExtFlag;
  uint8_t ftrExtFlag;
  uint8_t teeFlag;
  uint8_t reserved176[16];
  uint8_t hash[32];
} KzrKsfRk;

/* A sub-record of a header or footer extension block. */
typedef struct KzrSubTlv {
  uint8_t tag;
  uint32_t alg;
  uint32_t ivLen;
  uint8_t *iv;
  uint32_t tagLen;
  uint8_t *tagData;
  uint32_t valueLen;
  uint8_t *value;
} KzrSubTlv;

/* One key-store image. `img` holds the hardware root-key member, the
 * storage-root-key primitive and the enclave flag that the crypto
 * environment reads through ctx->ksfImage. */
typedef struct KzrKsfMem {
  char *fileName;
  VbrnArr *mkArr;
  uint32_t updateNum;
  uint32_t shareUpdateNum;
  uint8_t fileDigest[64];
  KzrKsfRk rk;
  KzrKsfImage img;
  uint8_t extDigest[64];
  VbrnArr *asymSets;
  VbrnArr *hdrExt;
  VbrnArr *ftrExt;
  uint32_t srkUpdateFlag;
} KzrKsfMem;

/* Domain list of the snapshot filter: each entry a u32 domain id followed by
 * 20 bytes of the caller. */
typedef struct KzrDomainEntry {
  uint32_t domainId;
  uint8_t rest[20];
} KzrDomainEntry;
typedef struct KzrDomainFilter {
  uint32_t word;
  uint32_t flag;
  uint32_t count;
  const KzrDomainEntry *entries;
} KzrDomainFilter;
/* The short form: count and domain ids; one id 2056 means all domains. */
typedef struct KzrDomainList {
  uint32_t count;
  const uint32_t *ids;
} KzrDomainList;

#ifdef __cplusplus
static_assert(sizeof(KzrMemMk) == 204, "in-memory master key is 204 bytes");
static_assert(sizeof(KzrKsfRk) == 224, "root-key record is 224 bytes");
static_assert(offsetof(KzrKsfRk, rmkIter) == 20, "rmkIter at 20");
static_assert(offsetof(KzrKsfRk, salt) == 120, "salt at 120");
static_assert(offsetof(KzrKsfRk, mkNum) == 152, "mkNum at 152");
static_assert(offsetof(KzrKsfRk, hashCode) == 168, "codes at 168");
static_assert(offsetof(KzrKsfRk, hash) == 192, "header hash at 192");
#endif

/* ---- configuration ---------------------------------------------------------------- */

#pragma pack(push, 1)
typedef struct KzrDomainCfg {
  uint32_t domainId;
  uint8_t domainKeyFrom;
  char description[128];
  uint8_t domainType;
  uint8_t reserved[7];
} KzrDomainCfg;
typedef struct KzrKeyTypeCfg {
  uint16_t keyType;
  uint32_t keyLen;
  uint32_t lifeDays;
  uint8_t reserved[8];
} KzrKeyTypeCfg;
#pragma pack(pop)

typedef struct KzrDomainElem {
  KzrDomainCfg cfg;
  VbrnArr *keyTypes;
} KzrDomainElem;

typedef struct KzrCfg {
  KzrRootKeyCfg rk;
  uint32_t graceDays;
  VbrnArr *domains;
} KzrCfg;

#define KZR_DOMAIN_MAX 1024u
#define KZR_KEYTYPE_MAX 16u

/* The algorithm part of the initialisation record. */
typedef struct KzrCfgInitParam {
  KzrAlgConfig alg;
  uint32_t algByName[4];
  uint32_t algByNameSet;
} KzrCfgInitParam;

uint64_t CfgDataInitEx(struct KzrCtx *ctx, const KzrCfgInitParam *param);
void CfgFreeKzrCfg(struct KzrCtx *ctx);
uint32_t CfgIsCfgValid(struct KzrCtx *ctx);
void CfgSetMkMaxCount(struct KzrCtx *ctx, uint32_t count);
uint32_t GetMkCountMax(struct KzrCtx *ctx);
void CfgSetDefaultRootKeyCfg(struct KzrCtx *ctx, const KzrRootKeyCfg *cfg);
uint64_t CfgSetRootKeyCfg(struct KzrCtx *ctx, const KzrRootKeyCfg *cfg);
uint64_t CfgGetRootKeyCfg(struct KzrCtx *ctx, KzrRootKeyCfg *cfg);
uint32_t CfgGetGraceDaysAfterKeyExpired(struct KzrCtx *ctx);
uint64_t CfgGetDomainType(struct KzrCtx *ctx, uint32_t domainId, uint8_t *type);
uint64_t CfgGetDomainKeyType(struct KzrCtx *ctx, uint32_t domainId, uint16_t *keyType);
uint32_t CfgGetDomainCount(struct KzrCtx *ctx);
uint64_t CfgGetDomain(struct KzrCtx *ctx, uint32_t index, KzrDomainCfg *out);
uint64_t CfgGetDomainById(struct KzrCtx *ctx, uint32_t domainId, KzrDomainElem **out);
uint32_t CfgSearchDomainKeyTypeCfg(struct KzrCtx *ctx, uint32_t domainId, uint16_t keyType,
                                   KzrDomainElem **domain, KzrKeyTypeCfg **keyTypeOut);
uint64_t CfgAddDomainEx(struct KzrCtx *ctx, const KzrDomainCfg *domain);
uint64_t CfgRmvDomainEx(struct KzrCtx *ctx, uint32_t domainId);
uint64_t CfgAddDomainKeyTypeEx(struct KzrCtx *ctx, uint32_t domainId, const KzrKeyTypeCfg *kt);
uint64_t CfgRmvDomainKeyTypeEx(struct KzrCtx *ctx, uint32_t domainId, uint16_t keyType);
uint64_t CfgCheckDomainHaveOtherKey(struct KzrCtx *ctx, uint32_t domainId, uint16_t keyType);
/* Key class of a key type: 0 symmetric, 1..3 asymmetric; 151 for a type
 * outside the table. */
uint64_t KzrGetKeyClass(uint16_t keyType, uint16_t *keyClass);

/* ---- algorithm short codes and support checks ------------------------------------ */

uint64_t CvtShortCodeToHashAlg(uint8_t code, uint32_t *alg);
uint64_t CvtShortCodeToHmacAlg(uint8_t code, uint32_t *alg);
uint64_t CvtShortCodeToKdfAlg(uint8_t code, uint32_t *alg);
uint8_t CvtHashAlgToShortCode(uint32_t alg);
uint8_t CvtHmacAlgToShortCode(uint32_t alg);
uint8_t CvtKdfAlgToShortCode(uint32_t alg);
/* 1 when usable, else 0. With key-store files kept, digests and HMACs wider
 * than the 32-byte hash and HMAC fields are refused. */
uint32_t CheckSupportConfigAlg(struct KzrCtx *ctx, const KzrAlgConfig *cfg);
uint64_t KzrCheckInternalDegistAlgIsSupport(struct KzrCtx *ctx, const KzrKsfRk *rk);
uint64_t KzrCheckHashAlgoId(struct KzrCtx *ctx, uint8_t code, uint32_t *same);
uint64_t KzrCheckHmacAlgoId(struct KzrCtx *ctx, uint8_t code, uint32_t *same);
uint64_t KzrCheckKdfAlgoId(struct KzrCtx *ctx, uint8_t code, uint32_t *same);

/* Running digests over the bytes of a key-store file. */
#define KZR_DIGEST_ARR_MAX 2u
typedef struct KzrDigestArr {
  void *ctxs[KZR_DIGEST_ARR_MAX];
  uint32_t count;
  uint32_t firstUpdate;
} KzrDigestArr;
uint64_t KzrDigestInitArr(struct KzrCtx *ctx, KzrDigestArr *arr, uint32_t alg);
uint64_t KzrDigestInitWithShortCode(struct KzrCtx *ctx, KzrDigestArr *arr, uint8_t code);
uint64_t KzrDigestUpdateArr(struct KzrCtx *ctx, KzrDigestArr *arr, const uint8_t *data,
                            uint32_t len);
uint64_t KzrDigestFinalOne(struct KzrCtx *ctx, KzrDigestArr *arr, uint32_t index, uint8_t *out,
                           uint32_t *outLen);
void KzrDigestReleaseArr(struct KzrCtx *ctx, KzrDigestArr *arr);

/* Export-file key derivation: two PBKDF2-HMAC-SHA-256 keys from one password. */
uint64_t DeriveKey(struct KzrCtx *ctx, const uint8_t *header, const uint8_t *pwd, uint32_t pwdLen,
                   uint8_t *key1, uint32_t key1Len, uint8_t *key2, uint32_t key2Len);
uint32_t GenNewKsfVersion(struct KzrCtx *ctx);
uint64_t KzrGetMKRecordLen(struct KzrCtx *ctx, uint32_t *recordLen);
uint64_t MakeV3HardKsfMk(struct KzrCtx *ctx, uint8_t *record, const KzrMemMk *mk,
                         uint32_t *recordLen, const KsfHardRk *hardRk);
uint64_t MakeV3UserDefineSrkKsfMk(struct KzrCtx *ctx, uint8_t *record, const KzrMemMk *mk,
                                  uint32_t *recordLen);

/* ---- root key ------------------------------------------------------------------------ */

#define KZR_RMK_LEN 64u
#define KZR_RK_MATERIAL_LEN 32u
/* Fills out with the deployment's 32-byte root-key material and returns 1,
 * or returns 0 when the build has none. The caller clears out. */
uint32_t KzrGetRootKeyMaterial(uint8_t out[KZR_RK_MATERIAL_LEN]);

void CvtByteOrderForKsfRk(KzrKsfRk *rk, uint32_t direction, uint16_t version);
uint64_t KzrCreateRootKey(const VbrnBuff *entropy, uint16_t version, struct KzrCtx *ctx,
                          KzrKsfRk *rk, KzrKsfMem *image);
uint64_t KzrCheckRk(struct KzrCtx *ctx, KzrKsfRk *rk, uint16_t version);
/* Code form of the derivation: 0, 286 without material, 108 otherwise. */
uint64_t KzrMakeRmkEx(struct KzrCtx *ctx, const KzrKsfRk *rk, VbrnBuff *rmk);
uint32_t KzrMakeRmk(struct KzrCtx *ctx, const KzrKsfRk *rk, VbrnBuff *rmk);
uint64_t AllocMkRecordAndDeriveRmk(struct KzrCtx *ctx, const KzrKsfRk *rk, VbrnBuff *record,
                                   VbrnBuff *rmk);
/* The context keeps the root master key rmk derived from rk (host order,
 * plain materials) in place of any kept before, so that later derivations
 * from the same inputs (the store's next writes and reads) take it instead
 * of running the key derivation again. It is held masked, never logged or
 * written, and cleansed by KzrForgetRmk: when the component is finalised,
 * the store erased, or a root key or its settings replaced. */
void KzrKeepRmk(struct KzrCtx *ctx, const KzrKsfRk *rk, const VbrnBuff *rmk);
void KzrForgetRmk(struct KzrCtx *ctx);
uint64_t KzrProtectRkMaterials(struct KzrCtx *ctx, KzrKsfRk *rk);
/* A new root key of newVersion for image, in memory only; mode 1 moves the
 * keys into the trusted application. A failure leaves the old root key. */
uint64_t KsfUpdateRootKeyMem(struct KzrCtx *ctx, KzrKsfMem *image, uint16_t newVersion,
                             uint32_t mode);
/* The same, then the image is written with the new record through
 * WriteKsfSafety: to every copy of the context's file set, or to the
 * image's own file when no set is configured. */
uint64_t KsfUpdateRootKey(struct KzrCtx *ctx, const VbrnBuff *entropy, KzrKsfMem *image,
                          uint16_t newVersion, uint32_t mode);
/* At start-up with a hardware root key or in enclave mode: a live store of
 * version 1 or 2 gets a version-3 root key and is rewritten; *pendingWrite
 * is cleared then. */
uint64_t ConvertToV3IfHardware(struct KzrCtx *ctx, uint32_t *pendingWrite);
uint64_t KzrUnprotectRkMaterials(struct KzrCtx *ctx, KzrKsfRk *rk);

/* ---- master-key records and arrays ---------------------------------------------------- */

int CompareMkForArr(const void *a, const void *b);
int CompareDomainIdForArr(const void *a, const void *b);
void OnRemoveMkArr(struct KzrCtx *ctx, void *element, uint32_t size);
VbrnArr *KzrNewMkArr(struct KzrCtx *ctx, int owning);
uint32_t KsmGetKeyCount(struct KzrCtx *ctx, const KzrKsfMem *image);
uint64_t KsmCheckKeyNumOverFlow(struct KzrCtx *ctx, const KzrKsfMem *image, uint32_t addCount);

int32_t SearchMkByKeyId(struct KzrCtx *ctx, const KzrKsfMem *image, uint32_t domainId,
                        uint32_t keyId);
uint64_t PriGetMemMkByDomainIdKeyId(struct KzrCtx *ctx, const KzrKsfMem *image, uint32_t domainId,
                                    uint32_t keyId, KzrMemMk **out, int32_t *index);
uint64_t PriGetEndMkId(struct KzrCtx *ctx, const KzrKsfMem *image, uint32_t domainId,
                       uint32_t *minId, uint32_t *maxId);
int32_t SearchMkArrayByHash(const VbrnArr *arr, const uint8_t *hash, uint32_t hashLen);
int32_t SearchMkByKeyHash(struct KzrCtx *ctx, const uint8_t *hash, uint32_t hashLen);
int32_t SearchMkByDomainIdKeyHash(struct KzrCtx *ctx, const KzrKsfMem *image, uint32_t domainId,
                                  const uint8_t *hash, uint32_t hashLen);
int32_t SearchActiveMkIndexByDomain(const VbrnArr *arr, uint32_t domainId);
uint64_t GetSearchedMk(struct KzrCtx *ctx, int32_t index, KzrMemMk **out);
typedef struct KzrMkQuery {
  uint32_t domainId;
  uint32_t keyId;
  const uint8_t *hash;
  uint32_t hashLen;
} KzrMkQuery;
uint64_t GetMkByKeyIdAndHash(struct KzrCtx *ctx, const KzrMkQuery *query, KzrMemMk **out);
typedef struct KzrTypeList {
  int32_t count;
  const uint32_t *types;
} KzrTypeList;
int32_t TypeInSpecifiedTypes(uint16_t keyType, const KzrTypeList *list);

uint64_t AddMkToArray(struct KzrCtx *ctx, KzrKsfMem *image, KzrMemMk *mk, uint32_t protectedFlag);
/* AddMkToArray for a caller that has already refused a repeated domain and
 * key id itself (the file reader, which keeps an index of what it read). */
uint64_t AddMkToArrayNoIdScan(struct KzrCtx *ctx, KzrKsfMem *image, KzrMemMk *mk,
                              uint32_t protectedFlag);
uint64_t MakeMkEx(struct KzrCtx *ctx, KzrMemMk *mk, const KzrDomainCfg *domain,
                  const KzrKeyTypeCfg *keyType, const uint8_t *key, uint32_t keyLen,
                  uint32_t keyId, uint32_t activate);
uint64_t CreateMkItemEx(struct KzrCtx *ctx, KzrKsfMem *image, const KzrDomainCfg *domain,
                        const KzrKeyTypeCfg *keyType, const uint8_t *key, uint32_t keyLen,
                        uint32_t keyId, uint32_t activate, VbrnArr *notifyArr);
/* The key of a new master key: the caller's material (key, keyLen) with the
 * crypto environment's registration kind and protection record (kind 0 and
 * none for plain material), or a generated key when key is null. */
typedef struct KzrMkSource {
  const uint8_t *key;
  uint32_t keyLen;
  uint32_t kind;
  const VbrnBuff *protect;
} KzrMkSource;
uint64_t MakeMkFrom(struct KzrCtx *ctx, KzrMemMk *mk, const KzrDomainCfg *domain,
                    const KzrKeyTypeCfg *keyType, const KzrMkSource *src, uint32_t keyId,
                    uint32_t activate);
uint64_t CreateMkItemFrom(struct KzrCtx *ctx, KzrKsfMem *image, const KzrDomainCfg *domain,
                          const KzrKeyTypeCfg *keyType, const KzrMkSource *src, uint32_t keyId,
                          uint32_t activate, VbrnArr *notifyArr);
uint64_t CreateMkArrEx(struct KzrCtx *ctx, KzrKsfMem *image);
/* Inserts mk (owned by target on success). In enclave mode its key is first
 * moved into the trusted application under target's root key. */
uint64_t AddMkRecordToKsm(struct KzrCtx *ctx, KzrKsfMem *target, KzrMemMk *mk,
                          const KzrKsfMem *source);
uint64_t AddMkToKsmByIncremental(struct KzrCtx *ctx, KzrKsfMem *target, const VbrnArr *imported,
                                 const KzrKsfMem *source);
uint64_t AddMkToKsmByFullReplace(struct KzrCtx *ctx, KzrKsfMem *target, const VbrnArr *imported,
                                 const KzrKsfMem *source);
uint64_t AddAndSwapMkWithKsfMem(struct KzrCtx *ctx, KzrKsfMem *image, const VbrnArr *filtered,
                                VbrnArr **previous);

uint32_t CompareMkArray(struct KzrCtx *ctx, const VbrnArr *live, const VbrnArr *other,
                        uint32_t domainId);
uint32_t CompareMkArrayWithStatus(struct KzrCtx *ctx, const VbrnArr *first, const VbrnArr *second,
                                  uint32_t domainId);
uint32_t KzrCompareChangedDomain(uint32_t domainId, const KzrDomainFilter *filter);
uint32_t CheckDomainInArray(uint32_t domainId, const KzrDomainList *list);
uint32_t KzrCompareBatchDomain(uint32_t domainId, const KzrDomainList *list);
uint64_t CheckMkArrayContainUniqueDomain(struct KzrCtx *ctx, const KzrKsfMem *image,
                                         uint32_t *domainId);
uint64_t CheckDomainIsNotLocalDomain(struct KzrCtx *ctx, uint32_t domainId);
uint64_t CheckDomainExitsAndNotLocalDomain(struct KzrCtx *ctx, uint32_t domainId);
uint64_t FilterByDomain(struct KzrCtx *ctx, const VbrnArr *arr, const KzrDomainList *list,
                        VbrnArr **out);
/* The domain's type; a domain missing from the configuration counts as
 * type 0 unless type 1 is requested (263). */
uint64_t GetDomainTypeWithMiss(struct KzrCtx *ctx, uint32_t domainId, uint32_t requested,
                               uint8_t *type);
uint64_t FilterByDomainType(struct KzrCtx *ctx, const VbrnArr *arr, uint32_t allDomains,
                            uint32_t domainType, VbrnArr **out);

uint64_t CloneKsfMemWithoutDomain(struct KzrCtx *ctx, uint32_t cloneKeys, uint32_t cloneHardRk,
                                  const KzrKsfMem *src, KzrKsfMem **out,
                                  const KzrDomainFilter *filter);
uint64_t CloneKsfMem(struct KzrCtx *ctx, const KzrKsfMem *src, KzrKsfMem **out);
KzrKsfMem *FreeKsfSnapshot(struct KzrCtx *ctx, KzrKsfMem *image);
uint32_t AllocMultiBlock(struct KzrCtx *ctx, void **blocks, uint32_t size, uint32_t count);

/* ---- asymmetric (orsel) key sets ---------------------------------------------------- */

#define KZR_ORSEL_ASYM_TAG 4u
#define KZR_ORSEL_SET_MAX 10u
#define KZR_ORSEL_PUB_MAX 512u
#define KZR_ORSEL_PRI_MAX 1032u
#define KZR_ORSEL_PRI_CIPHER_MAX 1048u
#define KZR_ORSEL_KEYLEN_MAX 512u
#define KZR_ORSEL_STORE_KEY_LEN 32u

#pragma pack(push, 1)
/* Public description of an asymmetric key (30 bytes, big-endian when stored). */
typedef struct KzrOrselMkInfo {
  uint32_t domainId;
  uint32_t keyId;
  uint16_t reserved; /* carried unchanged */
  uint16_t keyType;
  uint8_t status;
  uint8_t keyFrom;
  VbrnDateTime createTime;
  VbrnDateTime expireTime;
} KzrOrselMkInfo;
#pragma pack(pop)

/* One half of a key pair: 8-byte hash of the bytes as supplied, length, bytes. */
typedef struct OrselKey {
  uint8_t hash[KZR_MK_HASH_LEN];
  uint32_t len;
  uint8_t *data;
} OrselKey;
typedef struct OrselKeyPair {
  OrselKey pub;
  OrselKey pri;
} OrselKeyPair;

/* One asymmetric key in memory. The private half is masked in place, or in
 * enclave mode with a version-3 store the trusted application's blob. */
typedef struct MemOrselKey {
  KzrOrselMkInfo info;
  VbrnArr *subs;
  OrselKeyPair pair;
} MemOrselKey;

/* One key set of a key store: its own protect key (masked, or a blob in
 * enclave mode), its keys in order and two sub-record lists. */
typedef struct OrselKsfMem {
  uint8_t tag;
  uint8_t tag2;
  uint32_t keyLen;
  uint8_t *key;
  VbrnArr *keys;
  VbrnArr *hdrExt;
  VbrnArr *ftrExt;
} OrselKsfMem;

/* A pointer and a length (the hash descriptors of the searches). */
typedef struct KzrConstBuff {
  const uint8_t *data;
  uint32_t len;
} KzrConstBuff;

int CompareOrselKeyForArr(const void *a, const void *b);
int CompareOrselKsfMem(const void *a, const void *b);
VbrnArr *KzrNewOrselKeyArr(struct KzrCtx *ctx, int owning);
uint32_t IsAsymKeyType(uint16_t keyType);
OrselKsfMem *KzrGetOrselKsfMemByTag(const KzrKsfMem *image, uint8_t tag);
uint64_t KsmGetAsymKsfMem(struct KzrCtx *ctx, KzrKsfMem *image, OrselKsfMem **out);
uint32_t KsmGetAsymOrselKeyCount(const KzrKsfMem *image);
uint32_t MemGetOrselCountByDomainAndTag(struct KzrCtx *ctx, uint32_t domainId, uint32_t tag);
MemOrselKey *SearchAsymByKeyId(const VbrnArr *keys, uint32_t domainId, uint32_t keyId,
                               uint32_t *index);
uint64_t PriGetMemAsymByHash(struct KzrCtx *ctx, const OrselKsfMem *store, uint32_t domainId,
                             const KzrConstBuff *pubHash, const KzrConstBuff *priHash,
                             MemOrselKey **out, uint32_t *index);
uint64_t ExtMemGetOrselKeyMinMax(struct KzrCtx *ctx, const VbrnArr *keys, uint32_t domainId,
                                 uint32_t *minId, uint32_t *maxId);
uint32_t GetHashCtxNum(const KzrKsfMem *image);

uint64_t KzrCreateOrselKsfMemByTag(struct KzrCtx *ctx, KzrKsfMem *image, uint8_t tag,
                                   OrselKsfMem **out);
uint64_t AddOrselKsfMemToArray(struct KzrCtx *ctx, KzrKsfMem *image, OrselKsfMem *store);
/* On success the store owns key. The count is checked against counted
 * (the key store the key counts against; image when null). */
uint64_t AddOrselKeyToArray(struct KzrCtx *ctx, const KzrKsfMem *counted, OrselKsfMem *store,
                            MemOrselKey *key, uint32_t masked);
/* AddOrselKeyToArray for the file reader, which refuses repeated ids and
 * public-key hashes through an index of its own. */
uint64_t AddOrselKeyToArrayNoScan(struct KzrCtx *ctx, const KzrKsfMem *counted,
                                  OrselKsfMem *store, MemOrselKey *key, uint32_t masked);
uint64_t CreateMemAysmFromPlainKey(struct KzrCtx *ctx, const KzrOrselMkInfo *info,
                                   const KzrConstBuff *pub, const KzrConstBuff *pri,
                                   KzrKsfMem *image);
/* The same with the key store the key counts against named: a received
 * batch counts against the store it builds, not the live one it replaces. */
uint64_t CreateMemAysmFromPlainKeyEx(struct KzrCtx *ctx, const KzrOrselMkInfo *info,
                                     const KzrConstBuff *pub, const KzrConstBuff *pri,
                                     KzrKsfMem *image, const KzrKsfMem *counted);

uint64_t CopyOrselKey(struct KzrCtx *ctx, const OrselKey *src, OrselKey *dst);
uint64_t CopyOrselKeyPair(struct KzrCtx *ctx, const OrselKeyPair *src, OrselKeyPair *dst);
uint64_t CloneMemOrselKey(struct KzrCtx *ctx, uint32_t withSubs, const MemOrselKey *src,
                          MemOrselKey **out);
/* onlyChanged: 0 every key; KZR_CLONE_ONLY_CHANGED only keys of the changed
 * domains (or all when the list says all); KZR_CLONE_WITHOUT_DOMAINS every
 * key except those of the listed domains (the snapshot clone's filter). */
#define KZR_CLONE_ONLY_CHANGED 1u
#define KZR_CLONE_WITHOUT_DOMAINS 2u
uint64_t CloneExtKsfMem(struct KzrCtx *ctx, uint32_t withAsym, uint32_t withOthers,
                        const KzrKsfMem *src, KzrKsfMem *dst, const KzrDomainFilter *changed,
                        uint32_t onlyChanged);
uint64_t CloneExtKsfMemOrCreate(struct KzrCtx *ctx, const KzrKsfMem *src, KzrKsfMem *dst);
#define KZR_RECV_MODE_ALL_DOMAINS 2056u
uint64_t MergeAllKsfMem(struct KzrCtx *ctx, KzrKsfMem *dst, const VbrnArr *localMks,
                        const KzrKsfMem *recv, uint32_t recvMode, uint32_t withAsym);

uint64_t CheckOrselKeyLen(struct KzrCtx *ctx, const KzrKeyTypeCfg *keyType);
uint64_t ExtMemCheckKeyTypeOverFlow(struct KzrCtx *ctx, const VbrnArr *keyTypes,
                                    uint16_t newType);
uint64_t CheckResidualOrselKeyInDomain(struct KzrCtx *ctx, const KzrDomainCfg *domain);

void FreeOrselKsfMem(struct KzrCtx *ctx, void *store, uint32_t size);
void FreeMemOrselKey(struct KzrCtx *ctx, void *key, uint32_t size);
void FreeKeyPair(struct KzrCtx *ctx, OrselKeyPair *pair);

/* ---- asymmetric keys in filters, exports and imports ------------------------------- */

uint64_t CheckDomainKeyType(struct KzrCtx *ctx, uint32_t domainId, uint32_t isAsym);
uint64_t CheckHasSymmKey(struct KzrCtx *ctx, const KzrKsfMem *dst, const KzrKsfMem *src);
/* Borrowing arrays of the master keys and asymmetric keys of the listed
 * domains; 293 when both are empty. */
uint64_t FilterKeysByDomain(struct KzrCtx *ctx, const VbrnArr *mkArr, const OrselKsfMem *asym,
                            const KzrDomainList *list, VbrnArr **mkOut, VbrnArr **asymOut);
/* One domain (2056 for all) and a domain type (2 for any): the keys that
 * pass both, as borrowing arrays. */
uint64_t FilterMasterKeys(struct KzrCtx *ctx, const VbrnArr *mkArr, const OrselKsfMem *asym,
                          uint32_t domainId, uint32_t domainType, VbrnArr **mkOut,
                          VbrnArr **asymOut);
uint64_t AddAndSwapAsymKeyWithKsfMem(struct KzrCtx *ctx, KzrKsfMem *image, OrselKsfMem *asym,
                                     const VbrnArr *keys, VbrnArr **previous);
uint64_t AddOneAsymKeyToKsmMem(struct KzrCtx *ctx, uint16_t dstVersion, const SrkPrimitive *dstPrim,
                               OrselKsfMem *dstSet, uint16_t srcVersion,
                               const SrkPrimitive *srcPrim, const OrselKsfMem *srcSet,
                               MemOrselKey *newKey, const MemOrselKey *srcKey);
uint64_t AddAsymKeyToKsmByIncremental(struct KzrCtx *ctx, KzrKsfMem *dst, const VbrnArr *keys,
                                      const KzrKsfMem *src);
uint64_t AddAsymKeyToKsmByFullReplace(struct KzrCtx *ctx, KzrKsfMem *dst, const VbrnArr *keys,
                                      const KzrKsfMem *src);

/* ---- extension sub-records -------------------------------------------------------------- */

VbrnArr *KzrNewSubArr(struct KzrCtx *ctx);
/* Adds a copy of sub; 57 when its tag is present. */
uint64_t KzrAddSubTlv(struct KzrCtx *ctx, VbrnArr *arr, const KzrSubTlv *sub);
uint64_t CloneExtSubArr(struct KzrCtx *ctx, uint32_t flag, const VbrnArr *src, VbrnArr **out);

/* ---- key-store file --------------------------------------------------------------------- */

#define KSF_FLAG_LEN 32u
#define KSF_RK_LEN 224u
#define KSF_MK_LEN 256u
#define KSF_V3_TRAILER_LEN 128u
#define KSF_BLOB_MAX 32768u
#define KSF_EXT_SUB_MAX 64u
#define KSF_EXT_BUF_MAX 512u
#define KSF_HDR_EXT_TAG 6u
#define KSF_FTR_EXT_TAG 7u
#define KSF_WRITE_CACHE_MIN 4096u
#define KSF_WRITE_CACHE_MAX 4194304u

const uint8_t *KsfGetksfFlag(void);
/* Sets the write cache size (4096..4194304) or 0 for none; 151 otherwise. */
uint64_t KsfSetWriteCache(struct KzrCtx *ctx, uint32_t size);
uint64_t KsfWriteFile(struct KzrCtx *ctx, const KzrKsfMem *image, const char *fileName,
                      const KzrKsfRk *srcRk, uint8_t *rkWork, uint8_t *digestOut,
                      const char *caller);
uint64_t KsfReadFile(struct KzrCtx *ctx, const char *fileName, const char *caller,
                     KzrKsfMem *image, uint32_t *firstAlg, uint32_t *extVerified);
uint64_t ReadKsf(struct KzrCtx *ctx, const char *fileName, const char *caller, KzrKsfMem *image);
uint64_t CheckKsfHashAndHmac(const uint8_t *computed, uint32_t digestLen, const uint8_t *stored,
                             uint32_t hmacLen);
/* In enclave mode: the trusted application's 8-byte hash of every master
 * key of the image, asked for in batches of at most 100 keys. */
uint64_t TeeBatchGetMkHash(struct KzrCtx *ctx, KzrKsfMem *image);
/* A new empty image with a fresh root key of the given version. */
uint64_t KzrNewKsfMem(struct KzrCtx *ctx, uint16_t version, KzrKsfMem **out);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#include <vector>

/* KsfReadFile that, when bytes is given, leaves in it every byte of the
 * file when the read succeeded and took the whole file, else nothing. */
uint64_t KsfReadFileKeepingBytes(struct KzrCtx *ctx, const char *fileName, const char *caller,
                                 KzrKsfMem *image, uint32_t *firstAlg, uint32_t *extVerified,
                                 std::vector<uint8_t> *bytes);
/* KsfWriteFile that, when bytes is given, leaves in it every byte written
 * to the file when the write succeeded (committed), else nothing. */
uint64_t KsfWriteFileKeepingBytes(struct KzrCtx *ctx, const KzrKsfMem *image,
                                  const char *fileName, const KzrKsfRk *srcRk, uint8_t *rkWork,
                                  uint8_t *digestOut, const char *caller,
                                  std::vector<uint8_t> *bytes);
/* Every byte of a non-empty file into bytes: 1, else 0 (bytes empty). */
uint32_t KsfReadWholeFile(struct KzrCtx *ctx, const char *fileName, std::vector<uint8_t> *bytes);

/* While one lives on a thread, a root master key derived there from a
 * root-key header is kept and given again for a header with the same
 * derivation inputs (the copies of one key store share their header), so
 * reading every copy derives it once. The kept key is cleansed when the
 * last scope ends. */
class KzrRmkReuseScope {
public:
  KzrRmkReuseScope();
  ~KzrRmkReuseScope();
  KzrRmkReuseScope(const KzrRmkReuseScope &) = delete;
  KzrRmkReuseScope &operator=(const KzrRmkReuseScope &) = delete;
};
#endif

#endif /* KZR_KSF_H */
