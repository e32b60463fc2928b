/*
 * The master-key export file: every master key of a set, each record
 * encrypted under a key derived from a password, with an HMAC over the
 * header and one over all records. The file carries both salts and
 * iteration counts, so the password alone opens it on any device.
 *
 * Layout (multi-byte header fields big-endian):
 *   0    32  format flag
 *   32   108 KzrMkfHeader
 *   140  32  HMAC of the header (version 2: as stored; version 1: in host order)
 *   172  count * recordLen  the encrypted KzrMkfMk records
 *   end-32  32  HMAC of all encrypted records in file order
 * Version 2 stores the records' multi-byte fields big-endian; version 1
 * keeps them in the writing host's order.
 */
#ifndef KZR_MKF_H
#define KZR_MKF_H

#include <stddef.h>
#include <stdint.h>

#include "kzr_ksf.h"
#include "kzr_types.h"
#include "vbrn_arr.h"

#ifdef __cplusplus
extern "C" {
#endif

struct KzrCtx;

#define MKF_FLAG_LEN 32u
#define MKF_HEADER_LEN 108u
#define MKF_HMAC_LEN 32u
#define MKF_HEADER_WITH_HMAC_LEN (MKF_HEADER_LEN + MKF_HMAC_LEN)
#define MKF_DATA_OFFSET (MKF_FLAG_LEN + MKF_HEADER_WITH_HMAC_LEN) /* 172 */
#define MKF_MK_LEN 176u
#define MKF_RECORD_LEN_MIN 176u
#define MKF_RECORD_LEN_MAX 352u
#define MKF_KEY_MAX 128u
#define MKF_SALT_LEN 16u
#define MKF_KEY_LEN 32u
/* Iteration counts above this are refused on export and import: a file
 * names its own counts, and a damaged or hostile file must not hold the
 * component in a key derivation for hours. */
#define MKF_ITER_MAX 10000000u
#define MKF_PWD_MAX 104857600u
#define MKF_CIPHER_ALG 7u    /* AES-256-CBC */
#define MKF_HMAC_ALG 0x804u  /* HMAC-SHA256 */
/* The event hook runs after every this many keys. */
#define MKF_EVENT_STEP 400u

/* The header in host order in memory. */
typedef struct KzrMkfHeader {
  uint16_t version;
  uint16_t version2; /* 2 when the version is 2, else 1 */
  uint32_t cipherAlg;
  uint32_t iter1;
  uint8_t salt1[MKF_SALT_LEN];
  uint8_t iv[16];
  uint8_t zero44[16];
  uint32_t hmacAlg;
  uint32_t iter2;
  uint8_t salt2[MKF_SALT_LEN];
  uint32_t recordLen;
  uint32_t count;
  uint8_t zero92[16];
} KzrMkfHeader;

typedef struct KzrMkfHeaderWithHmac {
  KzrMkfHeader hdr;
  uint8_t hmac[MKF_HMAC_LEN];
} KzrMkfHeaderWithHmac;

/* One master key before encryption. */
typedef struct KzrMkfMk {
  KzrMkInfo info;
  uint8_t random[16];
  uint32_t keyLen;
  uint8_t key[MKF_KEY_MAX];
} KzrMkfMk;

#ifdef __cplusplus
static_assert(sizeof(KzrMkfHeader) == MKF_HEADER_LEN, "export header is 108 bytes");
static_assert(offsetof(KzrMkfHeader, iter1) == 8, "first iteration count at 8");
static_assert(offsetof(KzrMkfHeader, salt1) == 12, "first salt at 12");
static_assert(offsetof(KzrMkfHeader, hmacAlg) == 60, "HMAC algorithm at 60");
static_assert(offsetof(KzrMkfHeader, iter2) == 64, "second iteration count at 64");
static_assert(offsetof(KzrMkfHeader, salt2) == 68, "second salt at 68");
static_assert(offsetof(KzrMkfHeader, recordLen) == 84, "record length at 84");
static_assert(offsetof(KzrMkfHeader, count) == 88, "record count at 88");
static_assert(sizeof(KzrMkfHeaderWithHmac) == MKF_HEADER_WITH_HMAC_LEN, "header with HMAC");
static_assert(sizeof(KzrMkfMk) == MKF_MK_LEN, "export record is 176 bytes");
static_assert(offsetof(KzrMkfMk, keyLen) == 44, "key length at 44");
#endif

const uint8_t *KzrGetMkfFlag(void);

/* Writes the master keys of mks (KzrMemMk elements, masked, in array order)
 * to a version-1 or version-2 export file at path. iter is the iteration
 * count of both key derivations (1..MKF_ITER_MAX). The file is written
 * through the host's write mode (kzr_host: a crash-safe replace) and
 * committed only by the final flush and close, so a failed export leaves
 * nothing at path and a file that was there before stays as it was.
 * 706 in enclave mode, 268 for an empty set. */
uint64_t MkfExportMks(struct KzrCtx *ctx, const VbrnArr *mks, uint16_t version, const char *path,
                      const uint8_t *pwd, uint32_t pwdLen, uint32_t iter);

/* Reads the export file at path and adds its master keys, masked, to into,
 * which must hold no master keys yet (its asymmetric keys count against the
 * key limit). Nothing is added unless the file's header and record HMACs
 * both check: on any failure into holds no master key. 706 in enclave mode;
 * 105 for a wrong password, before any record is read. */
uint64_t MkfImportMks(struct KzrCtx *ctx, const char *path, const uint8_t *pwd, uint32_t pwdLen,
                      KzrKsfMem *into);

/* Export of the live store's master keys. */
uint64_t MemExportMkFileEx(struct KzrCtx *ctx, uint16_t version, const char *path,
                           const uint8_t *pwd, uint32_t pwdLen, uint32_t iter);

/* Import that replaces every master key of the live store by those of the
 * file (asymmetric keys stay): a clone of the live store without master
 * keys takes the file's keys, is written to every key-store file
 * (WriteKsfSafety, with the share update number raised when role is 1,
 * master) and only then becomes the live store. On failure the live store
 * and its files are unchanged. */
uint64_t MemImportMkFileEx(struct KzrCtx *ctx, const char *path, const uint8_t *pwd,
                           uint32_t pwdLen, uint32_t role);

/* Adds a master key made from its information and plain key to image,
 * masking the key (outside enclave mode) and taking the first 8 bytes of its
 * SHA-256 digest as its hash. The key's domain, key id and the key limit are
 * checked by the insertion (262, 267); the key length by the registration
 * (258 above 112 bytes). */
uint64_t CreateMemMkFromInfoAndPlainKey(struct KzrCtx *ctx, const KzrMkInfo *info,
                                        const uint8_t *key, uint32_t keyLen, KzrKsfMem *image);

#ifdef __cplusplus
}
#endif

#endif /* KZR_MKF_H */
