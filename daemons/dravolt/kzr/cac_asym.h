/*
 * The asymmetric half of the crypto adapter: key specs, algorithm ids, the
 * byte layouts in which keys travel (length-value lists, big-endian), the
 * length queries callers size their buffers with, and the lookup helpers.
 *
 * Buffer records are a pointer and a u32 length; for an output the length is
 * the capacity on entry and the bytes written on success.
 */
#ifndef CAC_ASYM_H
#define CAC_ASYM_H

#include <stdint.h>

#include "kzr_types.h"

#ifdef __cplusplus
extern "C" {
#endif

struct KzrCtx;

/* ---- key specs ---------------------------------------------------------- */

#define CAC_KEYSPEC_RSA2048 0u
#define CAC_KEYSPEC_RSA3072 1u
#define CAC_KEYSPEC_RSA4096 2u
#define CAC_KEYSPEC_P256 3u
#define CAC_KEYSPEC_P384 4u
#define CAC_KEYSPEC_P521 5u
#define CAC_KEYSPEC_ED25519 6u
#define CAC_KEYSPEC_SM2 7u
#define CAC_KEYSPEC_NUM 8u

/* ---- asymmetric algorithm ids ------------------------------------------- */

#define CAC_ALG_RSA_OAEP_SHA256 4097u
#define CAC_ALG_RSA_OAEP_SHA384 4098u
#define CAC_ALG_RSA_OAEP_SHA512 4099u
#define CAC_ALG_SM2_ENC 4100u
#define CAC_ALG_RSA_PSS_SHA256 5121u
#define CAC_ALG_RSA_PSS_SHA384 5122u
#define CAC_ALG_RSA_PSS_SHA512 5123u
#define CAC_ALG_RSA_PKCS1_SHA256 5124u
#define CAC_ALG_RSA_PKCS1_SHA384 5125u
#define CAC_ALG_RSA_PKCS1_SHA512 5126u
#define CAC_ALG_ECDSA_SHA256 5127u
#define CAC_ALG_ECDSA_SHA384 5128u
#define CAC_ALG_ECDSA_SHA512 5129u
#define CAC_ALG_ED25519 5130u
#define CAC_ALG_SM2_SM3 5131u
#define CAC_ALG_DH_X25519 6146u
#define CAC_ALG_DH_P256 6147u
#define CAC_ALG_DH_P384 6148u
#define CAC_ALG_DH_P521 6149u
#define CAC_ALG_DH_SM2 6150u

/* Curve identities of the library. */
#define CAC_NID_P256 415
#define CAC_NID_P384 715
#define CAC_NID_P521 716
#define CAC_NID_SM2 1172
#define CAC_NID_ED25519 1087
#define CAC_PKEY_RSA 6

/* RSA padding modes as the library numbers them. */
#define CAC_RSA_PAD_PKCS1 1u
#define CAC_RSA_PAD_OAEP 4u
#define CAC_RSA_PAD_PSS 6u

/* The one public exponent RSA keys of the component use (never stored). */
#define CAC_RSA_PUB_EXPONENT 65537u
/* Largest plain text of one SM2 encryption. */
#define CAC_SM2_MAX_PLAIN 1024u
/* SM2 cipher text: plain length plus this much. */
#define CAC_SM2_CIPHER_EXTRA 128u

/* One record of the RSA algorithm table. */
typedef struct CacRsaAlgInfo {
  uint32_t algId;
  uint32_t digest;     /* component hash id, 1028..1030 */
  uint32_t padding;    /* CAC_RSA_PAD_* */
  uint32_t oaepDigest;
  uint32_t mgf1Digest;
} CacRsaAlgInfo;

/* A read-only view into a buffer. */
typedef struct CacConstBuf {
  const uint8_t *data;
  uint32_t len;
} CacConstBuf;

/* Writable buffers are the component's VbrnBuff (kzr_types.h): len is the
 * capacity on entry, the length written on success. */

/* ---- length queries (938 for an unknown key spec, output untouched) ---- */

uint64_t CacGetAsymKeyPriLen(uint32_t keySpec, uint32_t *len);
uint64_t CacGetAsymKeyPubLen(uint32_t keySpec, uint32_t *len);
uint64_t CacGetAsymSignLen(uint32_t keySpec, uint32_t *len);
uint64_t CacAsymGetCipherLen(uint32_t keySpec, uint32_t plainLen, uint32_t *len);
/* Largest plain text of algId with keySpec; 0 means unsupported. */
uint32_t CacGetMaxAsymPlainLen(struct KzrCtx *ctx, uint32_t algId, uint16_t keySpec);
/* 938 unknown key spec; 152 when sign->len is below the signature maximum. */
uint64_t CheckAsymSignLen(struct KzrCtx *ctx, uint32_t keySpec, const VbrnBuff *sign);
/* Default signature algorithm of a key spec (the import check's), 0 if none. */
uint32_t CacGetDefaultSignAlg(uint32_t keySpec);

/* ---- lookup helpers ----------------------------------------------------- */

uint32_t GetRsaBits(uint32_t keySpec);
uint32_t GetCurveKeySize(int nid);
const char *GetEccKeyCurName(int nid);
/* Curve nid of an EC key spec (3, 4, 5, 7), else 0. */
int CacGetCurveNid(uint32_t keySpec);
int CacIsRsaKeySpec(uint32_t keySpec);
int CacIsEcKeySpec(uint32_t keySpec); /* P-256/384/521 and SM2 */
/* The RSA table's record of algId, or null. */
const CacRsaAlgInfo *CacGetRsaAlgInfo(uint32_t algId);

/* ---- key buffer builders and parser ------------------------------------- */

/* Points parts[0..count) at count consecutive LV items of buf (no copy);
 * trailing bytes are ignored. 151 when an item runs past the end. */
uint64_t CacUtilExtractConstBuf(struct KzrCtx *ctx, const CacConstBuf *buf, CacConstBuf *parts,
                                uint32_t count);
/* LV(x) LV(y). */
uint64_t CacUtilFillEcPub(struct KzrCtx *ctx, const CacConstBuf *x, const CacConstBuf *y,
                          VbrnBuff *out);
/* SM2: public buffer followed by LV(d); otherwise d alone. */
uint64_t CacUtilFillEcPri(struct KzrCtx *ctx, int isSm2, const CacConstBuf *d,
                          const CacConstBuf *pub, VbrnBuff *out);

/* ---- run-time binding ----------------------------------------------------- */

/* Resolves a libcrypto function by name in the process's global scope. Every
 * executable using the component links libcrypto itself, so its symbols are
 * there; tests install a lookup that hides a name. */
typedef void *(*CacSymbolLookup)(const char *name);
/* Installs lookup (null restores the dlsym of the global scope). */
void CacSetSymbolLookup(CacSymbolLookup lookup);

/* Key-agreement functions of one synchronisation context; 28..36 reserved.
 * Slot 49 follows the historic 49 slots: BN_secure_new, so that the private
 * scalar lives in memory cleared when it is freed (optional). */
#define CAC_DH_FUNS_NUM 50u
#define CAC_DH_FUNS_REQUIRED_END 49u
typedef struct DhFuns {
  void *slot[CAC_DH_FUNS_NUM];
} DhFuns;

/* Fills table; 114 when one of the nine required functions is missing (the
 * slots filled before the miss keep their values; the caller discards the
 * table). */
uint64_t CacAsymDhSymbolSupport(struct KzrCtx *ctx, DhFuns *table);

/* ---- key pairs and public-key encodings ---------------------------------- */

/* A fresh key pair of keySpec in the key buffers; 938 for a key spec above 7. */
uint64_t CacCreateAsymKeyPair(struct KzrCtx *ctx, uint32_t keySpec, VbrnBuff *pub, VbrnBuff *pri);
/* Public key buffer to its standard encoding (DER RSAPublicKey, uncompressed
 * point, raw Ed25519 bytes) and back. Decoding refuses an RSA key whose
 * exponent is not 65537 (958): the buffer cannot carry another exponent. */
uint64_t CacAsymPubI2d(struct KzrCtx *ctx, uint32_t keySpec, const CacConstBuf *pub,
                       VbrnBuff *out);
uint64_t CacAsymPubD2i(struct KzrCtx *ctx, uint32_t keySpec, const CacConstBuf *enc,
                       VbrnBuff *out);

/* ---- signatures and public-key encryption --------------------------------- */

/* sign->len must be at least CacGetAsymSignLen(keySpec). */
uint64_t CacAsymSign(struct KzrCtx *ctx, uint32_t keySpec, uint32_t algId, const CacConstBuf *pri,
                     const CacConstBuf *data, VbrnBuff *sign);
/* 0 when the signature is valid, 916 when it does not verify. */
uint64_t CacAsymVerify(struct KzrCtx *ctx, uint32_t keySpec, uint32_t algId,
                       const CacConstBuf *pub, const CacConstBuf *data, const CacConstBuf *sign);
/* RSA-OAEP (4097..4099) or SM2 (4100); 320 for another algId. */
uint64_t CacAsymEncrypt(struct KzrCtx *ctx, uint32_t algId, const CacConstBuf *pub,
                        const CacConstBuf *plain, VbrnBuff *cipher);
uint64_t CacAsymDecrypt(struct KzrCtx *ctx, uint32_t algId, const CacConstBuf *pri,
                        const CacConstBuf *cipher, VbrnBuff *plain);

/* ---- trusted-application layouts ------------------------------------------ */

/* r || s (2 * coordSize bytes) to a DER signature. der->data must be null on
 * entry; it receives memory of the library, released with CacOpensslFree. */
uint64_t CacConvertTeeSign2Ree(struct KzrCtx *ctx, const CacConstBuf *teeSign, uint32_t coordSize,
                               VbrnBuff *der);
/* DER SM2 cipher text to 04 x y C3 C2. */
uint64_t CacConvertReeCipher2Tee(struct KzrCtx *ctx, const CacConstBuf *der, VbrnBuff *out);
/* RSA public buffer to LV(n) LV(01 00 01). */
uint64_t CacUtilRsaPubFillE(struct KzrCtx *ctx, const CacConstBuf *pub, VbrnBuff *out);
void CacOpensslFree(struct KzrCtx *ctx, void *ptr);

/* ---- point layouts ---------------------------------------------------------- */

/* Key-agreement public layout: u32 keySize, x, y, each padded to keySize
 * (which may not exceed max). */
uint64_t ConvertPointToBuff(struct KzrCtx *ctx, uint32_t keySize, const CacConstBuf *x,
                            const CacConstBuf *y, uint32_t max, VbrnBuff *out);
/* Splits u32 xLen, x, y (the rest) into the two buffers (capacities in). */
uint64_t GetXYBuffFromPubKey(struct KzrCtx *ctx, const uint8_t *pub, uint32_t pubLen, VbrnBuff *x,
                             VbrnBuff *y);
/* Writes 04 x y at *pos of out and advances *pos. */
uint64_t ComposeTeeCipherHeader(struct KzrCtx *ctx, VbrnBuff *out, uint32_t *pos,
                                const CacConstBuf *x, const CacConstBuf *y);
/* Key-agreement public layout to the uncompressed point. */
uint64_t ConvertBuffToOctString(struct KzrCtx *ctx, const uint8_t *pub, uint32_t pubLen,
                                VbrnBuff *out);

/* ---- software key agreement ---------------------------------------------- */

/* Largest shared-secret capacity (the local derivation buffer). */
#define CAC_DH_SECRET_MAX 1000u
uint32_t CacCheckSupportDHAlg(uint32_t algId);
uint64_t CacCheckDhParam(const DhFuns *table);
uint64_t CacAsymGenKeypair(struct KzrCtx *ctx, const DhFuns *table, uint32_t algId, uint8_t *pri,
                           uint32_t *priLen, uint8_t *pub, uint32_t *pubLen);
uint64_t CacAsymShareKeyDerive(struct KzrCtx *ctx, const DhFuns *table, uint32_t algId,
                               const uint8_t *pri, uint32_t priLen, const uint8_t *peerPub,
                               uint32_t peerPubLen, uint8_t *secret, uint32_t *secretLen);

#ifdef __cplusplus
}
#endif

#endif /* CAC_ASYM_H */
