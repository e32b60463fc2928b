/*
 * The component's system record and lifecycle: the public and internal
 * initialisation records, the conversion between them, initialisation in
 * thirteen steps, finalisation, reset, the role change, the record's
 * accessors and the platform-layer entry points.
 */
#ifndef KZR_SYS_H
#define KZR_SYS_H

#include <stdint.h>

#include "kzr_ctx.h"
#include "kzr_tee.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KZR_ALG_CONFIG_LEN 40u

#pragma pack(push, 1)
/* Hardware parameters of the public record. */
typedef struct KzrHwInitParam {
  uint32_t softLevelRk;
  const void *param; /* handed to the hardware key manager's initialisation */
  uint32_t paramLen;
} KzrHwInitParam;

/* Backup options: third backup, delete key stores on a failed start. */
typedef struct KzrBackupOptions {
  uint32_t thirdBackup;
  uint32_t deleteOnFail;
} KzrBackupOptions;

/* The public initialisation record, no padding between its fields. The
 * block behind blockLen holds teeParam (24 bytes), then at extension level
 * 1 and 2 userSrk and extNames, at level 2 also the four algorithm names. */
typedef struct KzrInitParam {
  uint32_t role;
  const char *const *ksfNames; /* main, backup, third backup */
  uint32_t hwFlag;
  const KzrHwInitParam *hwParam;
  const KzrBackupOptions *options;
  const uint8_t *algConfig; /* 40 bytes: symmetric, kdf, HMAC, digest, work-key iterations,
                               salt length, 16 bytes not read */
  uint8_t teeFlag;
  uint8_t ksfMode;
  uint32_t extLevel;
  uint8_t unread[14];
  uint32_t blockLen;
  KzrCaTeeParam teeParam;
  uint32_t userSrk;
  const char *const *extNames; /* extended master copy, extended backup copy */
  const char *symName;
  const char *hashName;
  const char *hmacName;
  const char *kdfName;
  uint8_t reservedTail[8]; /* not read; the level-2 block is 76 bytes long */
} KzrInitParam;
#pragma pack(pop)

/* The internal initialisation record. */
typedef struct KzrSysInitParam {
  uint32_t role;
  const char *const *ksfNames;
  uint32_t thirdBackup;
  uint32_t deleteOnFail;
  uint32_t hwFlag;
  uint32_t softLevelRk;
  const void *hwParam;
  uint32_t hwParamLen;
  uint8_t algConfig[KZR_ALG_CONFIG_LEN];
  uint32_t enclave;
  const KzrCaTeeParam *teeParam;
  uint32_t haveHw;
  uint8_t ksfMode;
  uint8_t userSrk;
  const char *const *extNames;
  uint32_t algByNameSet;
  uint32_t algByName[4]; /* symmetric, key derivation, HMAC, digest */
} KzrSysInitParam;

#ifdef __cplusplus
static_assert(sizeof(KzrHwInitParam) == 16, "hardware parameters are 16 bytes");
static_assert(offsetof(KzrInitParam, blockLen) == 60, "block length at 60");
static_assert(offsetof(KzrInitParam, teeParam) == 64, "block at 64");
static_assert(offsetof(KzrInitParam, extNames) - offsetof(KzrInitParam, teeParam) == 28,
              "level-1 block is 36 bytes");
static_assert(sizeof(KzrInitParam) - offsetof(KzrInitParam, teeParam) == 76,
              "level-2 block is 76 bytes");
#endif

/* ---- conversion, initialisation, finalisation ------------------------------------------- */

/* option 1 forbids the user-defined storage root key. */
uint64_t PrepareInitializeKzr(KzrCtx *ctx, const KzrInitParam *in, KzrSysInitParam *out,
                              uint32_t option);
uint64_t InitializeKzr(KzrCtx *ctx, const KzrSysInitParam *param);
uint64_t KzrInitializeEx(KzrCtx *ctx, const KzrSysInitParam *param, uint32_t lock);
uint64_t FinalizeKzr(KzrCtx *ctx, uint32_t takeLock, uint32_t force, uint32_t removeHw);
uint64_t KzrFinalizeEx(KzrCtx *ctx);
uint64_t KzrFinalizeMul(KzrCtx *ctx);
uint64_t KzrResetEx(KzrCtx *ctx, uint32_t hwFlag, const void *hwParam, uint32_t hwParamLen,
                    uint32_t enclave, uint32_t haveHw, const KzrCaTeeParam *teeParam);
uint64_t KzrSetRoleType(KzrCtx *ctx, uint32_t role);
/* 151 null, 156 not registered, 155 no locks, 157 multi-instance flag above 1. */
uint64_t KzrCheckKzrCtx(KzrCtx *ctx);

uint64_t PriKzrSysInit(KzrCtx *ctx, uint32_t state, const KzrSysInitParam *param);
void PriKzrSysUninit(KzrCtx *ctx);
/* New copies of the extended names (null without them or in memory-only
 * mode); 51 when a copy fails, both outputs null then. */
uint64_t CloneExtKsfName(KzrCtx *ctx, char **master, char **backup);

/* ---- accessors ------------------------------------------------------------------------ */

void PriKzrSysSetState(KzrCtx *ctx, uint32_t state);
uint32_t PriKzrSysGetState(KzrCtx *ctx);
void PriKzrSysSetRole(KzrCtx *ctx, uint32_t role);
uint32_t PriKzrSysGetRole(KzrCtx *ctx);
void PriKzrSysSetTeeInitParam(KzrCtx *ctx, const KzrCaTeeParam *param);
void PriKzrSysSetHaveHw(KzrCtx *ctx, uint32_t haveHw);
uint32_t PriKzrSysGetIsHardware(KzrCtx *ctx);
uint32_t PriKzrSysGetHasSoftLevelRk(KzrCtx *ctx);
void PriKzrSysSetEnableThirdBackup(KzrCtx *ctx, uint32_t on);
void PriKzrSysSetDeleteKsfOnInitFailed(KzrCtx *ctx, uint32_t on);
uint32_t PriKzrSysGetIsDeleteKsfOnInitFailed(KzrCtx *ctx);
void PriKzrSysSetKeyStoreMode(KzrCtx *ctx, uint8_t mode);
uint8_t PriKzrSysGetKeyStoreMode(KzrCtx *ctx);
void PriKzrSysSetUserDefineSrk(KzrCtx *ctx, uint8_t on);
uint8_t PriKzrSysGetUserDefineSrk(KzrCtx *ctx);
void PriKzrSysSetAlgConfig(KzrCtx *ctx, const uint8_t config[KZR_ALG_CONFIG_LEN]);
const uint8_t *PriKzrSysGetAlgConfig(KzrCtx *ctx);

/* ---- platform-layer entry points (default context) -------------------------------------- */

uint64_t VbrnSetRole(uint32_t role);
/* options: two u32, third backup and delete-on-failed-start; null both 0. */
uint64_t VbrnInitializeEx(uint32_t role, const char *const *ksfNames, const void *ignored,
                          const uint32_t *options);
uint64_t VbrnInitializeHw(uint32_t role, const char *const *ksfNames, uint32_t softLevelRk,
                          const void *hwParam, uint32_t hwParamLen, const uint32_t *options);
uint64_t VbrnInitializeKzr(const KzrInitParam *param);
uint64_t VbrnFinalizeEx(void);
uint64_t VbrnResetEx(void);
uint64_t VbrnResetHw(const void *hwParam, uint32_t hwParamLen);
const char *VbrnGetVersion(void);

#ifdef __cplusplus
}
#endif

#endif /* KZR_SYS_H */
