/*
 * Change notifications sent to the host through the notify callback. The
 * records are copies in host byte order, never the component's own.
 */
#ifndef KZR_NOTIFY_H
#define KZR_NOTIFY_H

#include <stdint.h>

#include "kzr_types.h"

#ifdef __cplusplus
extern "C" {
#endif

struct KzrCtx;
struct VbrnArr;

/* Notification codes (payload length in bytes). */
#define KZR_NOTIFY_RK_EXPIRE 1u         /* 28: root-key attributes, u32 days left */
#define KZR_NOTIFY_MK_CHANGED 3u        /* 32: KzrMkInfo, u32 change kind */
#define KZR_NOTIFY_MK_GRACE_PASSED 4u   /* 32 */
#define KZR_NOTIFY_KSF_CORRUPT 5u       /* none */
#define KZR_NOTIFY_KSF_WRITE_FAILED 7u  /* 8 */
#define KZR_NOTIFY_KSF_REWRITTEN 10u    /* 16: addresses of the two file names */
#define KZR_NOTIFY_FILE_FAILED 12u      /* 8: address of the file name */
#define KZR_NOTIFY_NO_KSF 13u           /* none */
#define KZR_NOTIFY_BACKUP3_REWRITTEN 14u /* 8: address of its name */
#define KZR_NOTIFY_SYNC_BATCH 15u       /* 8: u64 558 */
#define KZR_NOTIFY_ASYM_CHANGED 16u     /* 36: key information, u32 change kind */

/* Change kinds of types 3 and 16. */
#define KZR_CHANGE_CREATED 0u
#define KZR_CHANGE_DEACTIVATED 1u
#define KZR_CHANGE_REMOVED 2u
#define KZR_CHANGE_BATCH 3u

#define KZR_RK_ATTR_LEN 24u
#define KZR_ASYM_INFO_LEN 30u

typedef struct KzrMkNotifyBody {
  KzrMkInfo info;
  uint32_t kind;
} KzrMkNotifyBody;

typedef struct KzrRkNotifyBody {
  uint8_t attributes[KZR_RK_ATTR_LEN];
  uint32_t daysLeft;
} KzrRkNotifyBody;

typedef struct KzrAsymNotifyBody {
  uint8_t info[KZR_ASYM_INFO_LEN];
  uint8_t pad[2];
  uint32_t kind;
} KzrAsymNotifyBody;

void KzrNotifyMkChanged(struct KzrCtx *ctx, const KzrMkInfo *mkInfo, uint32_t kind);
/* One type-3 notification per non-null element; kind 0 when flag is 1, else 3. */
void KzrNotifyMkArrayChanged(struct KzrCtx *ctx, const struct VbrnArr *mkInfos, uint32_t flag);
void KzrNotifyRkExpire(struct KzrCtx *ctx, const void *rkAttributes, uint32_t daysLeft);
void KzrNotifyUpdateAfterWriteFile(struct KzrCtx *ctx);
/* keyInfo points to the 30-byte information block of the key. */
void KzrNotifyAsymChanged(struct KzrCtx *ctx, const void *keyInfo, uint32_t kind);
void KzrNotifyAsymArrayChanged(struct KzrCtx *ctx, const struct VbrnArr *keyInfos, uint32_t flag);

/* The system record's file names (filled by initialisation). */
const char *PriKzrSysGetKsf(struct KzrCtx *ctx, uint32_t index);
const char *PriKzrSysGetKsfBackupKsf(struct KzrCtx *ctx);
uint32_t PriKzrSysGetIsEnableThirdBackup(struct KzrCtx *ctx);

#ifdef __cplusplus
static_assert(sizeof(KzrMkNotifyBody) == 32, "type-3 body is 32 bytes");
static_assert(sizeof(KzrRkNotifyBody) == 28, "type-1 body is 28 bytes");
static_assert(sizeof(KzrAsymNotifyBody) == 36, "type-16 body is 36 bytes");
#endif

#ifdef __cplusplus
}
#endif

#endif /* KZR_NOTIFY_H */
