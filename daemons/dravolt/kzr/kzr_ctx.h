/*
 * The key-management context and the platform callback layer.
 *
 * The component never reaches the operating system itself for memory, files,
 * locks, logging, notifications, entropy, time or a hardware-held root key:
 * the host registers a table of callbacks, and every part of the component
 * calls them through the wrappers declared here. A wrapper never calls an
 * empty slot; it returns the value documented beside it instead.
 */
#ifndef KZR_CTX_H
#define KZR_CTX_H

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include "kzr_codes.h"
#include "kzr_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- callback signatures ------------------------------------------------ */

typedef void *(*VbrnMallocFunc)(size_t size);
typedef void (*VbrnFreeFunc)(void *ptr);
typedef int (*VbrnMemCmpFunc)(const void *a, const void *b, size_t len);

/* Open modes: 0 read an existing file, 1 write (create or cut to length 0),
 * 2 read and write an existing file without cutting it. Binary in all. */
#define VBRN_FOPEN_READ 0u
#define VBRN_FOPEN_WRITE 1u
#define VBRN_FOPEN_RDWR 2u
/* Seek origins. */
#define VBRN_SEEK_SET 0u
#define VBRN_SEEK_CUR 1u
#define VBRN_SEEK_END 2u

typedef void *(*VbrnFopenFunc)(const char *path, uint32_t mode);
typedef int (*VbrnFcloseFunc)(void *fp);
typedef int (*VbrnFreadFunc)(void *buf, uint32_t size, void *fp);
typedef int (*VbrnFwriteFunc)(const void *buf, uint32_t size, void *fp);
typedef int (*VbrnFflushFunc)(void *fp);
typedef int (*VbrnFremoveFunc)(const char *path);
typedef int64_t (*VbrnFtellFunc)(void *fp);
typedef int (*VbrnFseekFunc)(void *fp, int64_t offset, uint32_t origin);
typedef int (*VbrnFeofFunc)(void *fp, int *isEof);
typedef int (*VbrnFerrnoFunc)(void *fp);
typedef int (*VbrnFexistFunc)(const char *path);

typedef int (*VbrnLockCreateFunc)(void **lock);
typedef void (*VbrnLockDestroyFunc)(void *lock);
typedef int (*VbrnLockFunc)(void *lock);
typedef int (*VbrnUnlockFunc)(void *lock);

typedef void (*VbrnWriteLogFunc)(int level, const char *tag, const char *file, int line,
                                 const char *text);
typedef void (*VbrnNotifyFunc)(uint32_t code, const void *data, uint32_t len);
typedef void (*VbrnDoEventsFunc)(void);

typedef int (*VbrnGetRandomNumFunc)(uint8_t *buf, uint32_t len);
typedef int (*VbrnGetEntropyFunc)(uint8_t **buf, uint32_t len);
typedef void (*VbrnCleanupEntropyFunc)(uint8_t *buf, uint32_t len);

typedef int (*VbrnGmTimeFunc)(const time_t *t, struct tm *out);

/* In/out block of the hardware encrypt and decrypt callbacks. */
typedef struct VbrnHwDataBlock {
  const uint8_t *in;
  uint32_t inLen;
  uint8_t *out;
  uint32_t *outLen; /* on entry the output buffer's length */
} VbrnHwDataBlock;

typedef int (*VbrnHwGetExtraDataFunc)(uint8_t **buf, uint32_t *len);
typedef uint32_t (*VbrnHwGetPersistentDataLenFunc)(void);
typedef int (*VbrnHwInitKeyMgrFunc)(const void *param, uint32_t paramLen);
typedef int (*VbrnHwNewRootKeyFunc)(uint8_t *persistent, uint32_t *len, void **key);
typedef int (*VbrnHwLoadRootKeyFunc)(const uint8_t *persistent, uint32_t len, void **key);
typedef int (*VbrnHwGetCipherLenFunc)(uint32_t plainLen, uint32_t *cipherLen);
typedef int (*VbrnHwCryptFunc)(void *key, const uint8_t *extra, uint32_t extraLen,
                               VbrnHwDataBlock *block);
typedef int (*VbrnHwKeyFunc)(void *key);
typedef int (*VbrnHwUninitKeyMgrFunc)(void);

/* Advanced callbacks. The SRK information record is an SrkPrimitive. */
typedef uint64_t (*VbrnGenCipherFunc)(const void *srkInfo, VbrnBuff *out);
typedef uint64_t (*VbrnParseCipherFunc)(const VbrnBuff *in, void *srkInfo);
typedef uint64_t (*VbrnCipherConfFunc)(void *conf);
typedef uint64_t (*VbrnSrkCipherLenFunc)(uint32_t plainLen, uint32_t *cipherLen);
typedef uint64_t (*VbrnTimeTickFunc)(void);

/* Clean-up of stale temporaries: overwrites and removes the files that a
 * crash-safe replace of path left beside it (a process killed between
 * writing a temporary and renaming it over path). 0 when every one found
 * was overwritten and removed (also when there was none). Registered on
 * its own (VbrnRegFuncCleanTemp): the 41-slot table stays as hosts hand
 * it over. */
typedef int (*VbrnCleanTempFunc)(const char *path);

/* ---- callback tables (slot order is binding for hosts) ------------------ */

typedef struct VbrnMemCallbacks { /* slots 0-2 */
  VbrnMallocFunc alloc;
  VbrnFreeFunc release;
  VbrnMemCmpFunc memCmp;
} VbrnMemCallbacks;

typedef struct VbrnFileCallbacks { /* slots 3-13 */
  VbrnFopenFunc open;
  VbrnFcloseFunc close;
  VbrnFreadFunc read;
  VbrnFwriteFunc write;
  VbrnFflushFunc flush;
  VbrnFremoveFunc remove;
  VbrnFtellFunc tell;
  VbrnFseekFunc seek;
  VbrnFeofFunc eof;
  VbrnFerrnoFunc error;
  VbrnFexistFunc exists;
} VbrnFileCallbacks;

typedef struct VbrnLockCallbacks { /* slots 14-17 (thread), 18-21 (process) */
  VbrnLockCreateFunc create;
  VbrnLockDestroyFunc destroy;
  VbrnLockFunc lock;
  VbrnUnlockFunc unlock;
} VbrnLockCallbacks;
typedef VbrnLockCallbacks VbrnThreadLockCallbacks;
typedef VbrnLockCallbacks VbrnProcLockCallbacks;

typedef struct VbrnBasicRelyCallbacks { /* slots 22-24 */
  VbrnWriteLogFunc writeLog;
  VbrnNotifyFunc notify;
  VbrnDoEventsFunc doEvents;
} VbrnBasicRelyCallbacks;

typedef struct VbrnRngCallbacks { /* slots 25-27 */
  VbrnGetRandomNumFunc getRandomNum;
  VbrnGetEntropyFunc getEntropy;
  VbrnCleanupEntropyFunc cleanupEntropy;
} VbrnRngCallbacks;

typedef struct VbrnTimeCallbacks { /* slot 28 */
  VbrnGmTimeFunc gmTime;
} VbrnTimeCallbacks;

typedef struct VbrnHardwareCallbacks { /* slots 29-40 */
  VbrnHwGetExtraDataFunc getEncExtraData;
  VbrnHwGetExtraDataFunc getDecExtraData;
  VbrnHwGetPersistentDataLenFunc getPersistentDataLen;
  VbrnHwInitKeyMgrFunc initKeyMgr;
  VbrnHwNewRootKeyFunc newRootKey;
  VbrnHwLoadRootKeyFunc loadRootKey;
  VbrnHwGetCipherLenFunc getCipherLen;
  VbrnHwCryptFunc encrypt;
  VbrnHwCryptFunc decrypt;
  VbrnHwKeyFunc unloadKey;
  VbrnHwKeyFunc removeKey;
  VbrnHwUninitKeyMgrFunc uninitKeyMgr;
} VbrnHardwareCallbacks;

/* The registration record: 41 pointer slots. */
typedef struct VbrnCallbackTable {
  VbrnMemCallbacks mem;
  VbrnFileCallbacks file;
  VbrnThreadLockCallbacks threadLock;
  VbrnProcLockCallbacks procLock;
  VbrnBasicRelyCallbacks basic;
  VbrnRngCallbacks rng;
  VbrnTimeCallbacks time;
  VbrnHardwareCallbacks hw;
} VbrnCallbackTable;

typedef struct VbrnAdvanceCallbacks { /* 5 slots */
  VbrnGenCipherFunc genCipher;
  VbrnParseCipherFunc parseCipher;
  VbrnCipherConfFunc cipherConf;
  VbrnSrkCipherLenFunc srkCipherLen;
  VbrnTimeTickFunc timeTick;
} VbrnAdvanceCallbacks;

#ifdef __cplusplus
static_assert(sizeof(VbrnCallbackTable) == 41 * sizeof(void *), "41 callback slots");
static_assert(offsetof(VbrnCallbackTable, file) == 3 * sizeof(void *), "file slots at 3");
static_assert(offsetof(VbrnCallbackTable, threadLock) == 14 * sizeof(void *), "thread locks at 14");
static_assert(offsetof(VbrnCallbackTable, procLock) == 18 * sizeof(void *), "process lock at 18");
static_assert(offsetof(VbrnCallbackTable, basic) == 22 * sizeof(void *), "basic at 22");
static_assert(offsetof(VbrnCallbackTable, rng) == 25 * sizeof(void *), "random at 25");
static_assert(offsetof(VbrnCallbackTable, time) == 28 * sizeof(void *), "time at 28");
static_assert(offsetof(VbrnCallbackTable, hw) == 29 * sizeof(void *), "hardware at 29");
static_assert(sizeof(VbrnAdvanceCallbacks) == 5 * sizeof(void *), "5 advanced slots");
#endif

/* ---- the context -------------------------------------------------------- */

#define KZR_THREAD_LOCK_NUM 4u
#define KZR_PROC_LOCK_NUM 1u
/* Users of the lock ids. */
#define KZR_LOCK_RANDOM 2u    /* the component's own random generator */
#define KZR_LOCK_KSF_SWAP 3u  /* replacement of the in-memory key store */
#define KZR_PROC_LOCK_KSF 0u  /* the key-store files */

/* Operation classes of the slow-operation warnings. */
#define KZR_OP_KSF_WRITE 0u
#define KZR_OP_SYNC_IO 1u
#define KZR_OP_UNUSED 2u
#define KZR_OP_TA_COMMAND 3u
#define KZR_OP_CLASS_NUM 4u
#define KZR_OP_LIMIT_MAX 600u
#define KZR_OP_LIMIT_DEFAULT 5u

struct CacLibCtx;
typedef void (*CacLogFunc)(uint64_t handle, int level, const char *tag, const char *file,
                           int line, const char *msg);

struct KzrCaTeeParam;

/* The system record: role, root-key protection and key-store file names,
 * filled by initialisation (PriKzrSysInit) and cleared by finalisation. The
 * names are copies owned by the record. The remaining settings of the
 * record (state, enclave, key-store mode, soft-level and user-defined
 * storage root key, delete-on-failure, algorithms by name, extended names)
 * are context fields read by the parts that use them. */
typedef struct KzrSysState {
  const char *ksfName[2];     /* key-store file and its backup */
  const char *ksfBackupName;  /* the third backup */
  uint32_t enableThirdBackup;
  uint32_t role;              /* 0 agent, 1 master */
  uint32_t teeHaveHw;         /* a hardware key manager beside the trusted application */
  const struct KzrCaTeeParam *teeParam; /* the caller's trusted-application parameters */
  const void *hwParam;        /* hardware key-manager parameter and its length */
  uint32_t hwParamLen;
  uint8_t algConfig[40];      /* the initialisation's algorithm configuration */
} KzrSysState;

/* A root master key the context keeps while its store is open (see
 * KzrKeepRmk): the derivation inputs it came from and the key. The
 * materials and the key are held masked under a random pad of their own.
 * valid 0: none kept. */
typedef struct KzrKeptRmk {
  uint32_t valid;
  uint8_t kdfCode;
  uint32_t iter;
  uint32_t len;
  uint8_t salt[32];
  uint8_t materials[64]; /* material1 || material2, masked */
  uint8_t key[64];       /* masked */
  uint8_t pad[128];      /* the mask of materials and key */
} KzrKeptRmk;

/* The key-management context. One static instance (GetKzrCtx); the callback
 * slots come first, in the order of VbrnCallbackTable. Later parts of the
 * component add their fields at the end. */
typedef struct KzrCtx {
  VbrnCallbackTable cb;
  VbrnAdvanceCallbacks adv;
  uint32_t cbRegistered;
  void *threadLocks[KZR_THREAD_LOCK_NUM];
  void *procLocks[KZR_PROC_LOCK_NUM];
  uint32_t lockInited;
  uint32_t opTimeLimit[KZR_OP_CLASS_NUM];
  /* multi-instance mode: log through the instance's own callback */
  uint32_t multiFlag;
  CacLogFunc multiLogFunc;
  uint64_t multiUserHandle;
  /* the crypto adapter's library context */
  struct CacLibCtx *cacLibCtx;
  KzrSysState sys;
  /* crypto environment: enclave flag, hardware root key, fault code */
  uint32_t isEnclave;
  uint32_t haveHw;     /* the root key is protected by the hardware key manager */
  uint32_t faultCode;
  KzrAlgConfig algCfg;
  /* the trusted-application session */
  struct KzrCaTeeSession *teeSession;
  uint32_t teeOpen;
  /* the in-memory mask and the loaded hardware root keys */
  KzrMaskCode mask;
  struct VbrnArr *hardRkArr;
  /* root-key fields of the live key store, or null */
  KzrKsfImage *ksfImage;
  /* configuration and key store */
  struct KzrCfg *cfg;            /* live configuration, null before initialisation */
  KzrRootKeyCfg defaultRkCfg;    /* copied into every new configuration */
  uint32_t mkMaxCount;           /* master plus asymmetric keys of one store */
  uint32_t ksfMode;              /* 0 key-store files, 1 memory only */
  uint32_t softLevelRk;          /* version-3 keys under the storage root key */
  uint32_t userSrk;              /* enclave mode with a user-defined storage root key */
  uint32_t writeCacheSize;       /* key-store write cache, 0 writes directly */
  uint32_t algByName[4];         /* algorithms the initialisation gave by name */
  uint32_t algByNameSet;
  uint32_t state;                /* component state; 2 while running */
  struct KzrKsfMem *ksfMem;      /* the live key-store image, or null */
  /* extended copies of the key store (master, backup), or null */
  const char *extKsfName[2];
  uint32_t deleteKsfOnInitFailed; /* erase unreadable copies when start-up fails */
  /* master keys may travel in plain synchronisation records (0: refused) */
  uint32_t plainSyncAllowed;
  /* the host's clean-up of stale temporaries beside the key-store files,
   * or null (they are then left where they are) */
  VbrnCleanTempFunc cleanTemp;
  /* the live store's root master key, kept between its writes */
  KzrKeptRmk keptRmk;
} KzrCtx;

/* Component states (KzrCtx.state). */
#define KZR_STATE_FAILED 1u
#define KZR_STATE_RUNNING 2u
#define KZR_STATE_INITIALISING 3u

/* Puts the configuration and key-store defaults of a fresh context into ctx
 * (root-key validity 3650 days and 10000 iterations, 4096 keys, a 4096-byte
 * write cache). */
void KzrCtxSetKsfDefaults(KzrCtx *ctx);

KzrCtx *GetKzrCtx(void);

/* ---- registration ------------------------------------------------------- */

uint64_t VbrnRegFuncEx(const VbrnCallbackTable *table);
uint64_t VbrnRegFuncAdvance(const VbrnAdvanceCallbacks *table);
/* Registers (or, with null, clears) the clean-up of stale temporaries;
 * always 0. */
uint64_t VbrnRegFuncCleanTemp(VbrnCleanTempFunc fn);
uint64_t VbrnSetMemCallbacks(KzrCtx *ctx, const VbrnMemCallbacks *cb);
uint64_t VbrnSetFileCallbacks(KzrCtx *ctx, const VbrnFileCallbacks *cb);
uint64_t VbrnSetThreadLockCallbacks(KzrCtx *ctx, const VbrnThreadLockCallbacks *cb);
uint64_t VbrnSetProcLockCallbacks(KzrCtx *ctx, const VbrnProcLockCallbacks *cb);
uint64_t VbrnSetBasicRelyCallbacks(KzrCtx *ctx, const VbrnBasicRelyCallbacks *cb);
uint64_t VbrnSetRngCallbacks(KzrCtx *ctx, const VbrnRngCallbacks *cb);
uint64_t VbrnSetTimeCallbacks(KzrCtx *ctx, const VbrnTimeCallbacks *cb);
uint64_t VbrnSetHardwareCallbacks(KzrCtx *ctx, const VbrnHardwareCallbacks *cb);
uint64_t VbrnSetAdvanceCallbacks(KzrCtx *ctx, const VbrnAdvanceCallbacks *cb);
/* Number of itemSize-byte items over byteSize bytes of table that are all zero. */
uint32_t GetZeroItemCount(const void *table, uint32_t byteSize, uint32_t itemSize);

/* ---- wrappers ----------------------------------------------------------- */

void *VbrnMalloc(KzrCtx *ctx, size_t size);                       /* empty: null */
void VbrnFree(KzrCtx *ctx, void *ptr);                            /* empty: nothing */
int VbrnMemCmp(KzrCtx *ctx, const void *a, const void *b, size_t len); /* empty: -1 */

void *VbrnFopen(KzrCtx *ctx, const char *path, uint32_t mode);   /* empty: null */
int VbrnFclose(KzrCtx *ctx, void *fp);                            /* empty: -1 */
int VbrnFread(KzrCtx *ctx, void *buf, uint32_t size, void *fp);   /* empty: 0 */
int VbrnFwrite(KzrCtx *ctx, const void *buf, uint32_t size, void *fp); /* empty: 0 */
int VbrnFflush(KzrCtx *ctx, void *fp);          /* empty: -1; null handle: 0 */
int VbrnFremove(KzrCtx *ctx, const char *path);                   /* empty: -1 */
int64_t VbrnFtell(KzrCtx *ctx, void *fp);                         /* empty: -1 */
int VbrnFseek(KzrCtx *ctx, void *fp, int64_t offset, uint32_t origin); /* empty: -1 */
int VbrnFeof(KzrCtx *ctx, void *fp, int *isEof);  /* empty or null out: -1 */
int VbrnFerrno(KzrCtx *ctx, void *fp);                            /* empty: -1 */
/* 0 with *exists set; 1 when the slot is empty. */
int VbrnFileCheck(KzrCtx *ctx, const char *path, uint32_t *exists);
/* The clean-up of stale temporaries beside path: its result; 1 when none
 * is registered. */
int VbrnCleanTemp(KzrCtx *ctx, const char *path);

/* 0 on success, 1 on failure, empty slot or null slot pointer. */
int VbrnCreateThreadLock(KzrCtx *ctx, void **slot);
int VbrnCreateProcLock(KzrCtx *ctx, void **slot);
/* Destroy a non-null handle and clear the slot. */
void VbrnDestroyThreadLock(KzrCtx *ctx, void **slot);
void VbrnDestroyProcLock(KzrCtx *ctx, void **slot);
/* The callback's result; 0 when the slot is empty. */
int VbrnThreadLock(KzrCtx *ctx, void *lock);
int VbrnThreadUnlock(KzrCtx *ctx, void *lock);
int VbrnProcLock(KzrCtx *ctx, void *lock);
int VbrnProcUnlock(KzrCtx *ctx, void *lock);

void VbrnWriteLog(KzrCtx *ctx, int level, const char *tag, const char *file, int line,
                  const char *text);
void VbrnNotify(KzrCtx *ctx, uint32_t code, const void *data, uint32_t len);
void VbrnDoEvents(KzrCtx *ctx);

int VbrnGetRandomNumber(KzrCtx *ctx, uint8_t *buf, uint32_t len); /* empty: 0 */
int VbrnGetEntropy(KzrCtx *ctx, uint8_t **buf, uint32_t len);     /* empty: 0 */
void VbrnCleanupEntropy(KzrCtx *ctx, uint8_t *buf, uint32_t len); /* empty: nothing */
int VbrnIsRngSupplied(KzrCtx *ctx);

int VbrnGmTime(KzrCtx *ctx, const time_t *t, struct tm *out);     /* empty: 0 */

/* Hardware wrappers: 1 when the slot is empty. */
int VbrnHwGetEncExtraData(KzrCtx *ctx, uint8_t **buf, uint32_t *len);
int VbrnHwGetDecExtraData(KzrCtx *ctx, uint8_t **buf, uint32_t *len);
int VbrnHwGetPersistentDataLen(KzrCtx *ctx, uint32_t *len);
int VbrnHwInitKeyMgr(KzrCtx *ctx, const void *param, uint32_t paramLen);
int VbrnHwNewRootKey(KzrCtx *ctx, uint8_t *persistent, uint32_t *len, void **key);
int VbrnHwLoadRootkey(KzrCtx *ctx, const uint8_t *persistent, uint32_t len, void **key);
int VbrnHwGetCipherLen(KzrCtx *ctx, uint32_t plainLen, uint32_t *cipherLen);
int VbrnHwEncData(KzrCtx *ctx, void *key, const uint8_t *extra, uint32_t extraLen,
                  VbrnHwDataBlock *block);
int VbrnHwDecData(KzrCtx *ctx, void *key, const uint8_t *extra, uint32_t extraLen,
                  VbrnHwDataBlock *block);
int VbrnHwUnloadKey(KzrCtx *ctx, void *key);
int VbrnHwRemoveKey(KzrCtx *ctx, void *key);
int VbrnHwUninitKeyMgr(KzrCtx *ctx);
int VbrnKzrHwEncData(KzrCtx *ctx, void *key, const uint8_t *in, uint32_t inLen, uint8_t *out,
                     uint32_t *outLen);
int VbrnKzrHwDecData(KzrCtx *ctx, void *key, const uint8_t *in, uint32_t inLen, uint8_t *out,
                     uint32_t *outLen);

/* Advanced wrappers: 1 when the slot is empty; the time tick 0. */
uint64_t VbrnGenCipher(KzrCtx *ctx, VbrnBuff *out, const void *srkInfo);
uint64_t VbrnParseCipher(KzrCtx *ctx, const VbrnBuff *in, void *srkInfo);
uint64_t VbrnsetCipherConf(KzrCtx *ctx, void *conf);
uint64_t VbrnGetSrkCipherLen(KzrCtx *ctx, uint32_t plainLen, uint32_t *cipherLen);
uint64_t VbrnGetTimeTick(KzrCtx *ctx);

/* ---- lock table ---------------------------------------------------------- */

/* 0 on success, 1 on failure (then no lock is left and the flag stays 0). */
int VbrnInitializeLock(KzrCtx *ctx);
void VbrnFinalizeLock(KzrCtx *ctx);
uint32_t GetLockStatus(KzrCtx *ctx);
/* The lock callback's result; -1 for an id that does not exist or a lock
 * that was never created. */
int VbrnThreadLockById(KzrCtx *ctx, uint32_t id);
int VbrnThreadUnlockById(KzrCtx *ctx, uint32_t id);
int VbrnProcLockById(KzrCtx *ctx, uint32_t id);
int VbrnProcUnlockById(KzrCtx *ctx, uint32_t id);

/* ---- memory -------------------------------------------------------------- */

void *VbrnMemAlloc(KzrCtx *ctx, uint32_t size, const char *file, int line);
void *VbrnBuffClone(KzrCtx *ctx, const void *src, uint32_t len, const char *file, int line);
char *VbrnStringClone(KzrCtx *ctx, const char *str, const char *file, int line);
void VbrnMemFree(KzrCtx *ctx, void *ptr, const char *file, int line);
/* Clears len bytes with OPENSSL_cleanse (a plain memset before free may be
 * optimised away), then frees. */
void VbrnMemClearFree(KzrCtx *ctx, void *ptr, uint32_t len, const char *file, int line);
uint64_t CopyDest(KzrCtx *ctx, const void *src, uint32_t srcLen, void *dst, uint32_t *dstLen);

/* ---- logging (formatter in vbrn_util.h) --------------------------------- */

void VbrnLog(KzrCtx *ctx, const char *file, int line, int level, const char *fmt, ...)
    __attribute__((format(printf, 5, 6)));

#ifdef __cplusplus
}
#endif

/* Every line of the component passes an empty file name and its own line. */
#define KZR_LOG(ctx, level, ...) VbrnLog((ctx), "", __LINE__, (level), __VA_ARGS__)
#define KZR_LOG_ERR(ctx, ...) KZR_LOG((ctx), VBRN_LOG_ERROR, __VA_ARGS__)
#define KZR_LOG_PARAM_INVALID(ctx) \
  KZR_LOG((ctx), VBRN_LOG_ERROR, "%s - %d, parameter invalid.", __func__, __LINE__)
#define KZR_MEM_ALLOC(ctx, size) VbrnMemAlloc((ctx), (size), "", __LINE__)
#define KZR_MEM_FREE(ctx, ptr) VbrnMemFree((ctx), (ptr), "", __LINE__)
#define KZR_MEM_CLEAR_FREE(ctx, ptr, len) VbrnMemClearFree((ctx), (ptr), (len), "", __LINE__)

#endif /* KZR_CTX_H */
