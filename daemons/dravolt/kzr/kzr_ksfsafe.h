/*
 * The key store's file set (master, backup, optional third backup and
 * extended copies): start-up load with best-copy selection and repair, the
 * crash-safe write to every copy with roll-back, single-file generation,
 * secure erase and queries of the files.
 */
#ifndef KZR_KSFSAFE_H
#define KZR_KSFSAFE_H

#include <stdint.h>

#include "kzr_ksf.h"

#ifdef __cplusplus
extern "C" {
#endif

struct KzrCtx;

#define KZR_KSF_COPY_MAX 3u

/* 1 when both images hold the same file bytes (by their digests). */
uint32_t KsfSameFileContent(const KzrKsfMem *a, const KzrKsfMem *b);
/* 1 when the file exists and is longer than 0 bytes. */
uint32_t CheckKsfExistsNoneEmpty(struct KzrCtx *ctx, const char *fileName);
/* Reads slots[0..count) (2 or 3 empty images with file names set) and picks
 * the greatest update number (equal: a verified extended part wins); 287
 * when none reads. */
uint64_t KsfSelectBestCopy(struct KzrCtx *ctx, KzrKsfMem **slots, uint32_t count,
                           uint32_t *chosen, uint64_t *lastErr);
/* Copies the chosen file over every other slot's file that differs; 16 when
 * a copy failed (all are attempted). */
uint64_t KsfRecoverFromOkFile(struct KzrCtx *ctx, KzrKsfMem **slots, uint32_t count,
                              uint32_t chosen);
/* Start-up: loads the best copy (role 1 master, 0 agent) or creates a new
 * store, and installs it as the live image. */
uint64_t ReadKsfSafety(struct KzrCtx *ctx, uint32_t role);
/* Raises the update numbers and writes image to every copy; a failure
 * takes the numbers back. */
uint64_t WriteKsfSafety(struct KzrCtx *ctx, uint32_t shareChanged, const KzrKsfRk *srcRk,
                        KzrKsfMem *image, const char *caller);
uint64_t KsfWriteWithBackups(struct KzrCtx *ctx, uint32_t shareChanged, const KzrKsfRk *srcRk,
                             KzrKsfMem *image, uint32_t takeLock, const char *caller);
/* Writes one file from image, no copies, no counter change. */
uint64_t GenKsf(struct KzrCtx *ctx, KzrKsfMem *image, const char *fileName, const char *caller);
/* Check (rewrite 0) or repair (rewrite 1) the copies of the live store. */
uint64_t KsfCheckKeyStore(struct KzrCtx *ctx, uint32_t rewrite, uint64_t *rewriteResult,
                          KzrKsfMem *live);
/* 0, 1 when a deletion failed, 270 outside the running and initialising states. */
uint64_t SecureEraseKeystore(struct KzrCtx *ctx);
uint64_t GetKsfUpdateNumberFromKeystore(struct KzrCtx *ctx, const char *fileName, uint32_t *out);
uint64_t GetSharedMkUpdateNumberFromKsf(struct KzrCtx *ctx, const char *fileName, uint32_t *out);
uint64_t IsMemAndKsfCnfSame(struct KzrCtx *ctx, uint32_t *same);

/* ---- extended copies ------------------------------------------------------ */

/* 1 when the snapshots hold different file contents (KsfSameFileContent). */
uint32_t KsfSnapshotDiffers(struct KzrCtx *ctx, const KzrKsfMem *a, const KzrKsfMem *b);
/* Copies src to the extended master copy (0 without one); 16 and
 * notification 12 when the copy fails. */
uint64_t CopyExtKsfMaster(struct KzrCtx *ctx, const char *src);
/* Copies src to the extended backup copy when both copies are configured; a
 * failure is logged and notified only. */
void CopyExtKsfBackup(struct KzrCtx *ctx, const char *src);
/* Copies src over each non-null dst[i]; 16 when any copy failed. */
uint64_t KsfRecoverKsfFromOkFile(struct KzrCtx *ctx, const char *src, const char *const *dst,
                                 uint32_t count);
/* Reads each configured extended copy into ext[i] and overwrites it by the
 * good file when it does not read or differs; 16 on a failed copy. The last
 * read failure goes to *readErr. */
uint64_t KsfRecoverExtFile(struct KzrCtx *ctx, const KzrKsfMem *good, KzrKsfMem **ext,
                           uint32_t copies, uint32_t goodIndex, uint64_t *readErr);
/* ReadKsf with the snapshot marked as read in enclave mode for the read. */
uint64_t KzrReadKsfByStatus(struct KzrCtx *ctx, const char *path, const char *caller,
                            KzrKsfMem *snapshot);
/* In enclave mode prepares src's key sets for dst's root key. */
uint64_t KzrImportExtKsfFromTee(struct KzrCtx *ctx, KzrKsfMem *dst, KzrKsfMem *src);
/* At start-up: a store without key sets takes them from the first extended
 * copy that holds some and passes the checks; *imported becomes 1 then and
 * the store must be written. */
uint64_t KzrImportExtKsf(struct KzrCtx *ctx, KzrKsfMem *dst, uint32_t *imported);
/* The format version shared by names[0] and, when given, names[1] and
 * names[2]; 151 missing or empty, 255 not a key store, 289 bad version, 322
 * versions differ. */
uint64_t InternalGetKsfVersion(struct KzrCtx *ctx, const char *const *names, uint16_t *version);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#include <vector>

/* CopyExtKsfMaster and CopyExtKsfBackup from the bytes just written to the
 * master instead of its file. */
uint64_t CopyExtKsfMaster(struct KzrCtx *ctx, const std::vector<uint8_t> &bytes);
void CopyExtKsfBackup(struct KzrCtx *ctx, const std::vector<uint8_t> &bytes);
#endif

#endif /* KZR_KSFSAFE_H */
