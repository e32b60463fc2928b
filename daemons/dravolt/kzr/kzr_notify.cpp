// Change notifications: copies of the changed records handed to the host's
// notify callback on the calling thread.
#include <string.h>

#include "helvast.h"
#include "kzr_ctx.h"
#include "kzr_notify.h"
#include "vbrn_arr.h"

extern "C" {

// Each notify function fills a fixed-size body on its own stack and hands its address and byte
// count to VbrnNotify, so the payload does not outlive the call. A null context or record is
// dropped silently. The array variants loop over the single-record ones, and the file-rewrite
// notice reads its names from the system record through the getters here.
const char *PriKzrSysGetKsf(KzrCtx *ctx, uint32_t index) {
  return ctx != nullptr && index < 2 ? ctx->sys.ksfName[index] : nullptr;
}

const char *PriKzrSysGetKsfBackupKsf(KzrCtx *ctx) {
  return ctx != nullptr ? ctx->sys.ksfBackupName : nullptr;
}

uint32_t PriKzrSysGetIsEnableThirdBackup(KzrCtx *ctx) {
  return ctx != nullptr && ctx->sys.enableThirdBackup == 1 ? 1 : 0;
}

void KzrNotifyMkChanged(KzrCtx *ctx, const KzrMkInfo *mkInfo, uint32_t kind) {
  if (ctx == nullptr || mkInfo == nullptr) {
    return;
  }
  KzrMkNotifyBody body;
  memset(&body, 0, sizeof(body));
  if (memcpy_s(&body.info, sizeof(body.info), mkInfo, sizeof(*mkInfo)) != EOK) {
    KZR_LOG_ERR(ctx, "copy memory fail.");
    return;
  }
  body.kind = kind;
  VbrnNotify(ctx, KZR_NOTIFY_MK_CHANGED, &body, sizeof(body));
}

void KzrNotifyMkArrayChanged(KzrCtx *ctx, const VbrnArr *mkInfos, uint32_t flag) {
  uint32_t kind = flag == 1 ? KZR_CHANGE_CREATED : KZR_CHANGE_BATCH;
  for (int32_t i = 0; i < VbrnArrGetCount(mkInfos); i++) {
    const KzrMkInfo *info = static_cast<const KzrMkInfo *>(VbrnArrGetAt(mkInfos, i));
    if (info != nullptr) {
      KzrNotifyMkChanged(ctx, info, kind);
    }
  }
}

void KzrNotifyRkExpire(KzrCtx *ctx, const void *rkAttributes, uint32_t daysLeft) {
  if (ctx == nullptr || rkAttributes == nullptr) {
    return;
  }
  // No zeroing is needed: 24 attribute bytes plus the 4-byte day count fill all 28 bytes of the
  // body.
  KzrRkNotifyBody body;
  memcpy(body.attributes, rkAttributes, sizeof(body.attributes));
  body.daysLeft = daysLeft;
  VbrnNotify(ctx, KZR_NOTIFY_RK_EXPIRE, &body, sizeof(body));
}

void KzrNotifyUpdateAfterWriteFile(KzrCtx *ctx) {
  if (ctx == nullptr) {
    return;
  }
  const char *names[2] = {PriKzrSysGetKsf(ctx, 0), PriKzrSysGetKsf(ctx, 1)};
  // The payload is the pointer array itself, two addresses and not the text, so the pair goes out
  // only when both names exist.
  if (names[0] != nullptr && names[1] != nullptr) {
    VbrnNotify(ctx, KZR_NOTIFY_KSF_REWRITTEN, names, sizeof(names));
  }
  const char *third = PriKzrSysGetKsfBackupKsf(ctx);
  // The third backup is reported independently of the pair above, and needs both the enable value
  // 1 and a name.
  if (PriKzrSysGetIsEnableThirdBackup(ctx) == 1 && third != nullptr) {
    VbrnNotify(ctx, KZR_NOTIFY_BACKUP3_REWRITTEN, &third, sizeof(third));
  }
}

void KzrNotifyAsymChanged(KzrCtx *ctx, const void *keyInfo, uint32_t kind) {
  if (ctx == nullptr || keyInfo == nullptr) {
    return;
  }
  KzrAsymNotifyBody body;
  // The two pad bytes between the 30-byte block and the kind are not assigned below; zeroing keeps
  // stale stack bytes out of the 36-byte payload.
  memset(&body, 0, sizeof(body));
  memcpy(body.info, keyInfo, sizeof(body.info));
  body.kind = kind;
  VbrnNotify(ctx, KZR_NOTIFY_ASYM_CHANGED, &body, sizeof(body));
}

void KzrNotifyAsymArrayChanged(KzrCtx *ctx, const VbrnArr *keyInfos, uint32_t flag) {
  uint32_t kind = flag == 1 ? KZR_CHANGE_CREATED : KZR_CHANGE_BATCH;
  for (int32_t i = 0; i < VbrnArrGetCount(keyInfos); i++) {
    const void *info = VbrnArrGetAt(keyInfos, i);
    if (info != nullptr) {
      KzrNotifyAsymChanged(ctx, info, kind);
    }
  }
}

}  // extern "C"
