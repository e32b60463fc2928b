/*
 * The trusted-application command channel and client: the session with the
 * key-management trusted application, the TLV requests, the numbered
 * commands with their parameter layouts, the mapping of TEE results to
 * component codes, and the wrappers that turn the crypto environment's
 * parameter records into commands.
 *
 * The TEE client library's functions are looked up by name in the global
 * symbol scope at each use, so the component loads and runs without it.
 */
#ifndef KZR_TEE_H
#define KZR_TEE_H

#include <stdint.h>

#include "kzr_types.h"
#include "tee_client_api.h"

#ifdef __cplusplus
extern "C" {
#endif

struct KzrCtx;
struct CacRkParam;
struct CacMkParam;
struct CacEnvHmacParam;

/* ---- command ids ------------------------------------------------------------ */

typedef enum KzrTaCommandId {
  KZR_TA_CREATE_RK = 1,
  KZR_TA_CREATE_MK = 2,
  KZR_TA_IMP_EXP_MK = 3,
  KZR_TA_EXP_WK = 4,
  KZR_TA_HMAC = 5,
  KZR_TA_FREE_CTX = 6,
  KZR_TA_FREE_DH_CTX = 7,
  KZR_TA_M_CREATE_DH_KEYPAIR = 10,
  KZR_TA_A_CREATE_DH_SHAREKEY = 11,
  KZR_TA_M_CREATE_DH_SHAREKEY = 12,
  KZR_TA_SK_ENCRYPT_MK = 13,
  KZR_TA_SK_DECRYPT_MK = 14,
  KZR_TA_BATCH_GET_MK_HASH = 15,
  KZR_TA_GET_SUPPORT_DH_ALG = 16,
  KZR_TA_UPDATE_SRK = 17,
  KZR_TA_ENCRYPT_ASYM_KEY = 18,
  KZR_TA_CREATE_ASYM_KEY = 19,
  KZR_TA_SIGN = 20,
  KZR_TA_ASYM_DECRYPT = 21,
  KZR_TA_EXPORT_ASYM_KEY = 22,
  KZR_TA_IMPORT_ASYM_KEY = 23,
  KZR_TA_CMD_MAX = 55
} KzrTaCommandId;

/* TLV tags. */
#define KZR_TLV_REQUEST 1u
#define KZR_TLV_RK 2u
#define KZR_TLV_KEY 3u
#define KZR_TLV_IV 4u
#define KZR_TLV_ALG 6u
#define KZR_TLV_ITEM7 7u
#define KZR_TLV_MODE 8u
#define KZR_TLV_DH_ALG 10u
#define KZR_TLV_FLAG 12u
#define KZR_TLV_ITEM13 13u
#define KZR_TLV_ASYM_KIND 14u
#define KZR_TLV_ASYM_VALUE 15u
#define KZR_TLV_ASYM_ITEM 16u
#define KZR_TLV_ITEM17 17u
#define KZR_TLV_EXCHANGE 18u

#define KZR_TA_INPUT_MAX 0x100000u
#define KZR_TA_INPUT_MAX_52 0x100010u
#define KZR_TA_HMAC_OUT_MAX 64u
#define KZR_TA_OUT_EXTRA 256u
#define KZR_SRK_PRIMITIVE_LEN 952u
#define KZR_TA_MK_BLOB_LEN 164u
#define KZR_TA_IMPEXP_EXTRA 32u
#define KZR_TA_EXCHANGE_LEN 202u

/* Modes of command 3. */
#define KZR_TA_MODE_IMPORT 0u
#define KZR_TA_MODE_REWRAP 3u
#define KZR_TA_MODE_EXPORT 4u
#define KZR_TA_MODE_REGISTER 5u
#define KZR_TA_MODE_IMPORT_ASYM 7u
#define KZR_TA_MODE_REWRAP_ASYM 9u

/* ---- session ---------------------------------------------------------------- */

/* Trusted-application parameter of the initialisation record (24 bytes). */
typedef struct KzrCaTeeParam {
  TEEC_UUID uuid;
  const char *taPath;
} KzrCaTeeParam;

typedef struct KzrCaTeeSession {
  TEEC_UUID uuid;
  TEEC_Context context;
  TEEC_Session session;
} KzrCaTeeSession;

/* Stores the TA file path in the TEE client context before the session opens. */
void KzrTeeSetTaPath(TEEC_Context *context, const char *path);

uint64_t KzrCaInitTee(struct KzrCtx *ctx, const KzrCaTeeParam *param);
uint64_t KzrCaFinalTee(struct KzrCtx *ctx);

/* ---- channel ---------------------------------------------------------------- */

uint32_t KzrConvertGpToKzr(uint32_t teeResult);
/* Kind 1: the context's fault code becomes 717 for results 3 and
 * 0xFFFFABAB and 0 for every other; other kinds change nothing. */
void KzrSetFaultCode(struct KzrCtx *ctx, uint32_t kind, uint32_t code);
uint32_t KzrReadFaultCode(struct KzrCtx *ctx);

/* Items are buffer pointers or null (an empty item). The message is from
 * the registered allocator; the caller clears and frees it. */
uint64_t KzrConvertParamsToTlv(struct KzrCtx *ctx, const uint8_t *tags, uint32_t count,
                               const VbrnBuff *const *items, uint8_t **out, uint32_t *outLen);
void KzrSetBuffArray(const VbrnBuff **array, uint32_t count, ...);
/* p0 to p3 are buffers or null as the command's layout says; output lengths
 * are capacities on entry and the reported sizes on success. */
uint64_t KzrInvokeCommandTa(struct KzrCtx *ctx, uint32_t commandId, uint32_t subType, VbrnBuff *p0,
                            VbrnBuff *p1, VbrnBuff *p2, VbrnBuff *p3);

/* ---- command builders ------------------------------------------------------ */

uint64_t KzrCaCreateRk(struct KzrCtx *ctx, uint8_t *primitive, uint32_t len);
uint64_t KzrCaCreateMk(struct KzrCtx *ctx, uint32_t alg, uint32_t keyLen, const VbrnBuff *rk,
                       VbrnBuff *blob, VbrnBuff *hash);
/* The ten descriptors of command 3, in tag order, then its outputs. */
typedef struct KzrCaImpExpReq {
  uint32_t alg;
  uint32_t mode;
  const VbrnBuff *rk;
  const VbrnBuff *item7;
  const VbrnBuff *key;
  uint32_t flag;
  const VbrnBuff *item13;
  const VbrnBuff *item17;
} KzrCaImpExpReq;
uint64_t KzrCaImpExpMk(struct KzrCtx *ctx, const KzrCaImpExpReq *req, VbrnBuff *out,
                       VbrnBuff *out2);
uint64_t KzrCaExpWk(struct KzrCtx *ctx, const uint32_t request[6], const VbrnBuff *rk,
                    const VbrnBuff *blob, const VbrnBuff *derivation, VbrnBuff *out);
uint64_t KzrCaHmac(struct KzrCtx *ctx, const uint32_t request[6], const VbrnBuff *rk,
                   const VbrnBuff *blob, const VbrnBuff *hash, const VbrnBuff *data,
                   VbrnBuff *mac);
uint64_t KzrCaFreeCtx(struct KzrCtx *ctx, uint8_t **handle);
uint64_t KzrCaFreeDhCtx(struct KzrCtx *ctx);
uint64_t KzrCaMCreateDHKeyPair(struct KzrCtx *ctx, uint32_t dhAlg, VbrnBuff *pub);
uint64_t KzrCaACreateDHShareKey(struct KzrCtx *ctx, uint32_t dhAlg, const VbrnBuff *rk,
                                const VbrnBuff *peerPub, VbrnBuff *pub, VbrnBuff *share);
uint64_t KzrCaMCreateDHShareKey(struct KzrCtx *ctx, uint32_t dhAlg, const VbrnBuff *rk,
                                const VbrnBuff *peerPub, VbrnBuff *share);
uint64_t KzrCaBatchGetMkHash(struct KzrCtx *ctx, const VbrnBuff *rk, const VbrnBuff *batch,
                             uint32_t value, VbrnBuff *out);
uint64_t KzrCaGetSupportDHAlg(struct KzrCtx *ctx, uint8_t *table, uint32_t *tableLen);
uint64_t KzrCaUpdateSrk(struct KzrCtx *ctx, const VbrnBuff *rk);

/* ---- environment wrappers -------------------------------------------------- */

/* Caller's record of a work-key export: the request words come from it. */
typedef struct KzrCaEnvExpRec {
  uint32_t w1;
  uint32_t w2;
  uint32_t w3;
  uint8_t *derivation;
  uint32_t derivationLen;
  uint32_t w4;
} KzrCaEnvExpRec;

uint64_t KzrCaEnvTeeInit(struct KzrCtx *ctx, const KzrCaTeeParam *param);
uint64_t KzrCaEnvTeeUninit(struct KzrCtx *ctx);
uint64_t KzrCaEnvCreateRk(struct KzrCtx *ctx, uint8_t *primitive);
uint64_t KzrCaEnvCreateMk(struct KzrCtx *ctx, uint32_t keyLen, const struct CacRkParam *rk,
                          struct CacMkParam *mk);
uint64_t KzrCaEnvRegisterMk(struct KzrCtx *ctx, uint32_t kind, const VbrnBuff *keyPart2,
                            const VbrnBuff *key, const struct CacRkParam *rk,
                            struct CacMkParam *mk);
uint64_t KzrCaEnvUnprotectData(struct KzrCtx *ctx, const uint8_t *primitive, const uint8_t *in,
                               uint32_t inLen, uint8_t *out, uint32_t *outLen);
uint64_t KzrCaEnvHmac(struct KzrCtx *ctx, const struct CacEnvHmacParam *param, const uint8_t *data,
                      uint32_t dataLen, uint8_t *out, uint32_t *outLen);
uint64_t KzrCaEnvExpWk(struct KzrCtx *ctx, const KzrCaEnvExpRec *req, const uint8_t *primitive,
                       const VbrnBuff *mk, VbrnBuff *out);
uint64_t KzrCaEnvMCreateDHKeyPair(struct KzrCtx *ctx, uint32_t dhAlg, uint8_t *pub,
                                  uint32_t *pubLen);
uint64_t KzrCaEnvACreateDHShareKey(struct KzrCtx *ctx, uint32_t dhAlg, const uint8_t *primitive,
                                   const uint8_t *peerPub, uint32_t peerPubLen, uint8_t *pub,
                                   uint32_t *pubLen, uint8_t *share, uint32_t *shareLen);
uint64_t KzrCaEnvMCreateDHShareKey(struct KzrCtx *ctx, uint32_t dhAlg, const uint8_t *primitive,
                                   const uint8_t *peerPub, uint32_t peerPubLen, uint8_t *share,
                                   uint32_t *shareLen);
uint64_t KzrCaEnvGetIvLen(struct KzrCtx *ctx, uint32_t *ivLen);

/* Session-key record of a synchronisation batch: the request words are
 * {alg, 0, word2 (key derivation), keyLen, 0, word3 (iterations)}, the IV
 * area is the batch key's salt and the blob the share key. */
typedef struct KzrCaEnvSkRec {
  uint32_t alg;
  uint32_t word2;
  uint8_t iv[32];
  uint32_t ivLen;
  uint32_t word3;
  uint32_t keyLen;
  uint8_t *blob;
  uint32_t blobLen;
} KzrCaEnvSkRec;
/* Plain batch records (39-byte heads) to encrypted records (75-byte heads). */
uint64_t KzrCaEnvSkEncryptMk(struct KzrCtx *ctx, const KzrCaEnvSkRec *rec,
                             const uint8_t *primitive, const VbrnBuff *item13,
                             const VbrnBuff *batch, VbrnBuff *out);
/* Encrypted records to decrypted records (103-byte heads, TA blobs). */
uint64_t KzrCaEnvSkDecryptMk(struct KzrCtx *ctx, const KzrCaEnvSkRec *rec,
                             const uint8_t *primitive, const VbrnBuff *item13,
                             const VbrnBuff *batch, VbrnBuff *out);

/* ---- asymmetric keys in the trusted application ------------------------------ */

/* Fields every asymmetric command carries: the u32 of tag 6, the key spec,
 * the u32 of tag 15, the key store's primitive record and the key set's
 * protect key (a blob, or empty). */
typedef struct KzrCaAsymReq {
  uint32_t alg;
  uint32_t keySpec;
  uint32_t value;
  const uint8_t *primitive;
  VbrnBuff protectKey;
} KzrCaAsymReq;

/* A key pair to import. With plain 1 the exchange record goes out zeroed and
 * the private key travels as it is; otherwise the exchange areas carry the
 * wrapped import material. */
typedef struct KzrAsymImport {
  uint32_t plain;
  VbrnBuff pub;
  VbrnBuff pri;
  uint8_t exchange[KZR_TA_EXCHANGE_LEN];
} KzrAsymImport;

/* Generates (imp null) or imports a key pair; the outputs receive the public
 * hash, public key, private hash and private-key blob. An RSA public key to
 * import is LV(n) LV(e). A plain pair must sign and verify a fixed message
 * before anything is sent; wrapped material cannot be used in the clear, so
 * the trusted application checks that pair after unwrapping it. */
uint64_t KzrCaEnvCreateAsymKey(struct KzrCtx *ctx, const KzrCaAsymReq *req,
                               const KzrAsymImport *imp, VbrnBuff *pubHash, VbrnBuff *pub,
                               VbrnBuff *priHash, VbrnBuff *pri);
/* DER signature for the EC specs and SM2; as the TA returns it otherwise. */
uint64_t KzrCaEnvSign(struct KzrCtx *ctx, const KzrCaAsymReq *req, const VbrnBuff *priBlob,
                      const VbrnBuff *data, VbrnBuff *sign);
/* SM2 cipher texts are taken in DER form. */
uint64_t KzrCaEnvAsymDecrypt(struct KzrCtx *ctx, const KzrCaAsymReq *req, const VbrnBuff *priBlob,
                             const VbrnBuff *cipher, VbrnBuff *plain);

/* Exports a private key as wrapped material under the request's protect key:
 * out->pub receives the public key (RSA: LV(n) LV(e) from the stored n, the
 * others as stored), out->pri the wrapped private key and out->exchange the
 * 202-byte exchange record; out->plain becomes 0. The result imports again
 * through KzrCaEnvCreateAsymKey. Capacities in, lengths out on success. */
uint64_t KzrCaEnvExportAsymPriKey(struct KzrCtx *ctx, const KzrCaAsymReq *req,
                                  const VbrnBuff *pub, const VbrnBuff *priBlob,
                                  KzrAsymImport *out);

#ifdef __cplusplus
}
#endif

#endif /* KZR_TEE_H */
