/*
 * Internals of the data-protection interface: the bounds-checked cursor
 * every reader of stored bytes goes through, the byte-order converters of
 * the headers, the header checks and length queries, salt areas and work
 * keys, and the Multi* operations behind the public functions.
 */
#ifndef SDP_INTERNAL_H
#define SDP_INTERNAL_H

#include <openssl/crypto.h>
#include <stdint.h>
#include <string.h>

#include "cac_adapter.h"
#include "cac_env.h"
#include "kzr_api.h"
#include "kzr_codes.h"
#include "kzr_ctx.h"
#include "sdp.h"

#define SDP_WK_MAX 164u
#define SDP_IV_MAX 16u
#define SDP_SALT_MAX 32u
#define SDP_CVT_TO_NET 0u
#define SDP_CVT_TO_HOST 1u

/* ---- cursor over stored bytes ----------------------------------------------------- */

/* A read position in a caller's bytes; every step checks what is left. */
typedef struct SdpCursor {
  const uint8_t *p;
  uint32_t len;
  uint32_t pos;
} SdpCursor;

static inline SdpCursor SdpCur(const uint8_t *p, uint32_t len) { return SdpCursor{p, len, 0}; }
static inline uint32_t SdpCurLeft(const SdpCursor *c) { return c->len - c->pos; }
/* Moves to an absolute offset; false beyond the end. */
bool SdpCurSeek(SdpCursor *c, uint32_t off);
bool SdpCurSkip(SdpCursor *c, uint32_t n);
/* Copies n bytes out; false (nothing copied) when fewer are left. */
bool SdpCurCopy(SdpCursor *c, void *dst, uint32_t n);
/* The address of the next n bytes, or null when fewer are left. */
const uint8_t *SdpCurTake(SdpCursor *c, uint32_t n);
bool SdpCurU8(SdpCursor *c, uint8_t *v);
bool SdpCurU32(SdpCursor *c, uint32_t *v); /* big-endian */
/* The big-endian u32 at off of bytes of len, false beyond the end. */
bool SdpPeekU32(const uint8_t *p, uint32_t len, uint32_t off, uint32_t *v);

/* ---- byte order -------------------------------------------------------------------- */

extern "C" {
void SdpCvtSdpCipherHeaderByteOrder(SdpCipherHeader *h, uint32_t dir);
void SdpCvtSdpCipherHeaderByteOrderEx(SdpCipherHeaderV2 *h, uint32_t dir);
void SdpCvtCipherHeaderV2ByteOrder(SdpCipherHeaderV2 *h, uint32_t dir);
void SdpCvtTailHmacHeaderByteOrder(SdpTailHmacHeader *h, uint32_t dir);
void SdpCvtHmacTextHeaderByteOrder(SdpHmacHeader *h, uint32_t dir);
void SdpCvtHmacTextHeaderByteOrderEx(SdpHmacHeaderV2 *h, uint32_t dir);
/* By the version, read in the order the header is in before the call. */
void SdpCvtHmacTextHeaderByteOrderAll(void *h, uint32_t dir);
void SdpCvtBodCipherHeaderExtLenByteOrderEx(SdpBodCipherHeader *h, uint32_t dir);
void SdpCvtDigestHeaderByteOrder(SdpDigestHeader *h, uint32_t dir);
void SdpCvtByteOrder4CipherFileHdr(SdpCipherFileHeader *h, uint32_t dir);
void SdpCvtByteOrderForSdpPwdHeader(SdpPwdHeader *h, uint32_t dir);
void SdpCvtByteOrderForSdpPwdHeaderEx(SdpPwdHeader *h, uint32_t dir);
}
uint32_t SdpCvt32(uint32_t v, uint32_t dir);

/* ---- algorithm properties and checks ----------------------------------------------- */

typedef struct SdpAlgProp {
  uint32_t kind;
  uint32_t keyLen;
  uint32_t ivLen;
  uint32_t macLen;
} SdpAlgProp;

uint64_t SdpGetAlgPropertyEx(KzrCtx *ctx, uint32_t alg, SdpAlgProp *prop);
bool CheckIsSymAlg(KzrCtx *ctx, uint32_t alg);
bool CheckIsHmcAlg(KzrCtx *ctx, uint32_t alg);
bool CheckIsDigestAlg(KzrCtx *ctx, uint32_t alg);
bool CheckIsAlgValid(KzrCtx *ctx, uint32_t cipherAlg, uint32_t hmacAlg);
bool CheckIsGcmAlgId(uint32_t alg);
bool CheckIsCbcAlgId(uint32_t alg);
/* kind 1 cipher, 2 HMAC, 3 digest, 4 KDF. */
void SdpGetConfigAlg(KzrCtx *ctx, uint32_t kind, uint32_t *alg);
bool SdpAlgConfigOn(KzrCtx *ctx);

/* ---- header checks and lengths ----------------------------------------------------- */

/* The algorithms a caller expects of a product it opens: the cipher and the
 * HMAC (0: none), the id 1 standing for the configured one. A null
 * expectation takes whatever the product names. */
typedef struct SdpExpect {
  uint32_t cipherAlg;
  uint32_t hmacAlg;
} SdpExpect;

/* 353 when a product's cipher, or its HMAC (0: none; null: not consulted),
 * is not the expected one. */
uint64_t SdpCheckExpect(KzrCtx *ctx, const SdpExpect *exp, uint32_t cipherAlg,
                        const uint32_t *hmacAlg);

uint64_t CheckSdpCipherHeader(KzrCtx *ctx, uint32_t expected, uint32_t version, uint32_t hmacFlag,
                              uint32_t cipherAlg, uint32_t iter);
uint64_t CheckSdpHmacHeader(KzrCtx *ctx, uint32_t expected, uint32_t version, uint32_t hmacAlg,
                            uint32_t iter);
uint64_t SdpCheckCipherHeaderV2(KzrCtx *ctx, const SdpCipherHeaderV2 *h);
uint64_t CheckSdpCipherHeaderForDec(KzrCtx *ctx, uint32_t domain, const SdpCipherHeader *h);
uint64_t SdpCheckDigestHeader(KzrCtx *ctx, SdpDigestHeader *out, const uint8_t *stored,
                              uint32_t len);

/* Header kinds of the salt operations. */
enum SdpHeaderKind {
  SDP_KIND_CIPHER = 1,
  SDP_KIND_TAIL_HMAC = 2,
  SDP_KIND_BOD_CIPHER = 3,
  SDP_KIND_BOD_HMAC = 4,
  SDP_KIND_HMAC_V2 = 5,
  SDP_KIND_PWD = 6,
};

uint64_t SdpCfgGetTlvLen(KzrCtx *ctx, uint32_t kind, uint32_t *entryLen, uint32_t enable);
uint32_t SdpGetRestSaltLen(KzrCtx *ctx, uint32_t fixedSize);
/* Fixed part plus the extension stored in a (big-endian) header. */
uint64_t SdpGetTotalLenFromHeader(KzrCtx *ctx, const uint8_t *stored, uint32_t len, uint32_t kind,
                                  uint32_t *total);
uint32_t GetHmacHeaderLen(KzrCtx *ctx, uint32_t version);
uint32_t GetVerifyHmacHeaderLen(uint32_t version);
uint64_t SdpGetEncBodCipherHeaderLenWithExtlen(KzrCtx *ctx, uint32_t cipherAlg, uint32_t hmacAlg,
                                               uint32_t *len);
uint64_t SdpGetHmacLenInternal(KzrCtx *ctx, uint32_t version, uint32_t *len);

/* ---- salt areas -------------------------------------------------------------------- */

typedef struct SdpTlvParseSpec {
  const uint8_t *tags;
  uint8_t **out;
  uint32_t *outLen; /* room in, value length out */
  uint8_t *found;
  uint32_t count;
} SdpTlvParseSpec;

/* header: host-order header bytes with room for its extension behind it. */
uint64_t FillSaltBuffer(KzrCtx *ctx, uint8_t *header, uint32_t headerLen, uint32_t kind,
                        const uint8_t *salt, uint32_t saltLen, uint32_t enable);
uint64_t ParseSdpTlv(KzrCtx *ctx, const uint8_t *area, uint32_t areaLen, SdpTlvParseSpec *spec);
/* header: host-order copy of fixed part and extension (len bytes). */
uint64_t ParseSaltHeader(KzrCtx *ctx, const uint8_t *header, uint32_t len, uint32_t kind,
                         uint8_t *salt, uint32_t *saltLen);

/* ---- work keys --------------------------------------------------------------------- */

/* A secret buffer cleared when it goes out of scope. */
template <uint32_t N>
struct SdpSecret {
  uint8_t b[N];
  uint32_t len = N;
  SdpSecret() { memset(b, 0, N); }
  ~SdpSecret() { OPENSSL_cleanse(b, N); }
  SdpSecret(const SdpSecret &) = delete;
  SdpSecret &operator=(const SdpSecret &) = delete;
};
typedef SdpSecret<SDP_WK_MAX> SdpWorkKey;

typedef struct SdpNewWk {
  uint32_t keyId;
  uint8_t mkHash[8];
  uint8_t salt[SDP_SALT_MAX];
  uint32_t saltLen;
  uint32_t iter;
  uint32_t kdfAlg;
} SdpNewWk;

/* Work key of a new product from the domain's active master key (version 1:
 * 16-byte salt, one iteration, PBKDF2-SHA256; else the configuration). */
uint64_t GetWorkKey(KzrCtx *ctx, uint32_t alg, uint32_t domain, uint32_t version, SdpNewWk *out,
                    uint8_t *iv, uint32_t ivLen, uint8_t *key, uint32_t keyLen);
/* Work key of a new product with the active key's id and hash (salt of the
 * configured length when cfgFlag is 1 and one is configured, else 8). */
uint64_t GetWorkKeyWithHash(KzrCtx *ctx, uint32_t alg, uint32_t domain, uint32_t cfgFlag,
                            SdpNewWk *out, uint8_t *key, uint32_t keyLen);
uint64_t GetWorkKeyByIDHash(KzrCtx *ctx, uint32_t alg, uint32_t domain, uint32_t keyId,
                            uint8_t kdfShortCode, const uint8_t *hash, uint32_t hashLen,
                            const uint8_t *salt, uint32_t saltLen, uint32_t iter, uint8_t *key,
                            uint32_t keyLen);
/* hash null: the key by domain and key id. */
uint64_t GetWorkKeyByIDEx(KzrCtx *ctx, uint32_t domain, uint32_t keyId, uint32_t alg,
                          const uint8_t *hash, uint32_t hashLen, const uint8_t *salt,
                          uint32_t saltLen, uint8_t *key, uint32_t keyLen, uint32_t iter,
                          uint8_t kdfShortCode);
/* Fills a random buffer through the component's source. */
uint64_t SdpRandom(KzrCtx *ctx, uint8_t *buf, uint32_t len, const char *failMsg);

/* Compares in constant time; 0 when equal. */
static inline int SdpSecureCmp(const void *a, const void *b, size_t n) {
  return CRYPTO_memcmp(a, b, n);
}

/* ---- operations -------------------------------------------------------------------- */

/* The header of a new version-1 cipher text (host order) and its key. */
uint64_t SdpFillCipherTextHeader(KzrCtx *ctx, uint32_t domain, uint32_t cipherAlg,
                                 uint32_t hmacFlag, SdpCipherHeader *h, SdpWorkKey *key,
                                 uint32_t *ivLen);
/* The SdpCipherHeaderV2 at buf (host order) with its salt entry of the
 * kind, and its key. */
uint64_t FillCipherTextHeaderEx(KzrCtx *ctx, uint32_t domain, uint32_t cipherAlg,
                                uint32_t hmacFlag, uint32_t kind, uint8_t *buf, uint32_t bufLen,
                                SdpWorkKey *key, uint32_t *ivLen);
uint64_t MultiSdpGetCipherDataLenV2(KzrCtx *ctx, uint32_t plainLen, uint32_t *cipherLen,
                                    uint32_t *headerLen, uint32_t extFlag);
uint64_t MultiSdpGetCipherDataLenWithHmacV2(KzrCtx *ctx, uint32_t plainLen, uint32_t *cipherLen);
uint64_t MultiSdpEncryptV2(KzrCtx *ctx, uint32_t cfgFlag, uint32_t domain, uint32_t cipherAlg,
                           const uint8_t *plain, uint32_t plainLen, uint8_t *cipher,
                           uint32_t *cipherLen);
uint64_t DoSdpEncryptWithHmac(KzrCtx *ctx, uint32_t version, uint32_t domain, uint32_t cipherAlg,
                              uint32_t hmacAlg, const uint8_t *plain, uint32_t plainLen,
                              uint8_t *cipher, uint32_t *cipherLen);
uint64_t MultiSdpDecrypt(KzrCtx *ctx, uint32_t domain, const uint8_t *cipher, uint32_t cipherLen,
                         uint8_t *plain, uint32_t *plainLen, const SdpExpect *exp = nullptr);
uint64_t MultiSdpEncryptV1(KzrCtx *ctx, uint32_t domain, uint32_t cipherAlg, uint32_t hmacAlg,
                           const uint8_t *plain, uint32_t plainLen, uint8_t *cipher,
                           uint32_t *cipherLen);
uint64_t SdpGetCipherDataLenV1(KzrCtx *ctx, uint32_t plainLen, uint32_t *len);
uint64_t MultiSdpDecryptV1(KzrCtx *ctx, uint32_t domain, const uint8_t *cipher,
                           uint32_t cipherLen, uint8_t *plain, uint32_t *plainLen,
                           const SdpExpect *exp = nullptr);
uint64_t MultiSdpGetCipherHeaderV2(KzrCtx *ctx, const uint8_t *cipher, uint32_t cipherLen,
                                   SdpCipherHeaderV2 *out);
uint64_t MultiGetCipherHeaderV1(KzrCtx *ctx, const uint8_t *cipher, uint32_t cipherLen,
                                SdpCipherHeader *out);
uint64_t MultiKzrGetMkDetailByCipher(KzrCtx *ctx, const uint8_t *cipher, uint32_t cipherLen,
                                     KzrMkInfo *info);
uint64_t MultiGetMacLenForEncrypt(KzrCtx *ctx, uint32_t cipherAlg, uint32_t hmacAlg,
                                  uint32_t *macLen);

/* HMAC texts. */
typedef struct SdpHmacCtx {
  uint32_t version;
  void *mac;
  uint32_t attrLen;
  uint8_t header[SDP_HMAC_HEADER_V2_LEN + SDP_EXT_MAX];
} SdpHmacCtx;

uint64_t SdpHmacInternal(KzrCtx *ctx, uint32_t domain, uint32_t hmacAlg, const uint8_t *data,
                         uint32_t dataLen, uint32_t version, uint8_t *out, uint32_t *outLen);
uint64_t SdpGetHmacAlgAttrInternal(KzrCtx *ctx, uint32_t domain, uint32_t hmacAlg,
                                   uint32_t version, uint32_t kind, uint8_t *attr,
                                   uint32_t *attrLen);
uint64_t SdpVerifyHmacV1(KzrCtx *ctx, uint32_t domain, const uint8_t *data, uint32_t dataLen,
                         const uint8_t *text, uint32_t textLen);
uint64_t SdpVerifyHmacV2(KzrCtx *ctx, const uint8_t *data, uint32_t dataLen, const uint8_t *text,
                         uint32_t textLen);
uint64_t DoSdpVerifyHmacEx(KzrCtx *ctx, const SdpCipherHeaderV2 *cipherHeader,
                           const uint8_t *plain, uint32_t plainLen, const uint8_t *block,
                           uint32_t blockLen, const SdpExpect *exp = nullptr);
uint64_t MultiSdpHmacInitV2(KzrCtx *ctx, uint32_t domain, const uint8_t *attr, uint32_t attrLen,
                            SdpHmacCtx **out);
uint64_t SdpHmacInitV1(KzrCtx *ctx, uint32_t domain, const uint8_t *attr, uint32_t attrLen,
                       SdpHmacCtx **out);
uint64_t SdpHmacInitV2(KzrCtx *ctx, const uint8_t *attr, uint32_t attrLen, SdpHmacCtx **out);
uint64_t SdpHmacUpdateInternal(KzrCtx *ctx, SdpHmacCtx **hc, const uint8_t *data, uint32_t len);
uint64_t SdpHmacFinalInternal(KzrCtx *ctx, SdpHmacCtx **hc, uint8_t *out, uint32_t *outLen);
void SdpFreeHmacCtx(KzrCtx *ctx, SdpHmacCtx **hc);
uint64_t SdpGetMkDetailByHmacDataInternal(KzrCtx *ctx, const uint8_t *text, uint32_t textLen,
                                          uint32_t version, KzrMkInfo *info);

/* Digests. */
uint64_t MultiSdpDigest(KzrCtx *ctx, const SdpDigestParam *param, uint32_t paramSize,
                        const uint8_t *data, uint32_t dataLen, uint8_t *out, uint32_t *outLen);
uint64_t MultiSdpDigestVerify(KzrCtx *ctx, const uint8_t *data, uint32_t dataLen,
                              const uint8_t *digest, uint32_t digestLen);
uint64_t MultiSdpDigestInit(KzrCtx *ctx, void **handle, const SdpDigestParam *param,
                            uint32_t paramSize);
uint64_t MultiSdpDigestUpdate(KzrCtx *ctx, void **handle, const uint8_t *data, uint32_t len);
uint64_t MultiSdpDigestFinal(KzrCtx *ctx, void **handle, uint8_t *out, uint32_t *outLen);
void MultiSdpDigestFree(KzrCtx *ctx, void **handle);
uint64_t MultiSdpDigestVerifyInit(KzrCtx *ctx, void **handle, const uint8_t *digest,
                                  uint32_t digestLen);
uint64_t MultiSdpDigestVerifyUpdate(KzrCtx *ctx, void **handle, const uint8_t *data,
                                    uint32_t len);
uint64_t MultiSdpDigestVerifyFinal(KzrCtx *ctx, void **handle);
uint64_t MultiSdpGetDigestSize(KzrCtx *ctx, const SdpDigestParam *param, uint32_t paramSize,
                               uint32_t *size);

/* Passwords. */
uint64_t MultiSdpGetPwdCipherLen(KzrCtx *ctx, uint32_t keyLen, uint32_t *protectedLen);
uint64_t MultiSdpProtectPwdV1(KzrCtx *ctx, uint32_t alg, uint32_t iter, const uint8_t *pwd,
                              uint32_t pwdLen, uint8_t *out, uint32_t outLen);
uint64_t MultiSdpProtectPwdV2(KzrCtx *ctx, uint32_t alg, uint32_t iter, const uint8_t *pwd,
                              uint32_t pwdLen, uint8_t *out, uint32_t outLen);
uint64_t MultiSdpVerifyPwdV1(KzrCtx *ctx, const uint8_t *pwd, uint32_t pwdLen,
                             const uint8_t *prot, uint32_t protLen);
uint64_t MultiSdpVerifyPwdV2(KzrCtx *ctx, const uint8_t *pwd, uint32_t pwdLen,
                             const uint8_t *prot, uint32_t protLen);

/* Streams. The handle is the caller's slot of the stream context. */
void SdpFreeCipherCtx(KzrCtx *ctx, void **handle);
uint32_t SdpCipherCtxHmacFlag(const void *handle);
/* Test seam: presets the count of bytes a GCM stream has processed. */
void SdpStreamSetGcmCount(void *handle, uint64_t count);
uint64_t ConstructAttrFromBod(KzrCtx *ctx, uint32_t hostOrder, const uint8_t *hdr, uint32_t len,
                              uint8_t **attr, uint32_t *attrLen);
uint64_t MultiSdpEncryptInitV1(KzrCtx *ctx, uint32_t domain, uint32_t cipherAlg, uint32_t hmacAlg,
                               void **handle, uint8_t *hdr);
uint64_t MultiSdpEncryptInitV2(KzrCtx *ctx, uint32_t domain, uint32_t cipherAlg, uint32_t hmacAlg,
                               void **handle, uint8_t *hdr, uint32_t hdrLen);
/* version: 1 or 2, the version the caller's function serves. */
uint64_t MultiSdpEncryptUpdate(KzrCtx *ctx, uint32_t version, void **handle, const uint8_t *in,
                               uint32_t inLen, uint8_t *out, uint32_t *outLen);
uint64_t MultiSdpEncryptFinal(KzrCtx *ctx, uint32_t version, void **handle, uint8_t *out,
                              uint32_t *outLen, uint8_t *mac, uint32_t *macLen);
uint64_t MultiSdpDecryptInitV1(KzrCtx *ctx, uint32_t domain, void **handle, const uint8_t *hdr,
                               uint32_t hdrLen, const SdpExpect *exp = nullptr);
uint64_t MultiSdpDecryptInitV2(KzrCtx *ctx, uint32_t domain, void **handle, const uint8_t *hdr,
                               uint32_t hdrLen, const SdpExpect *exp = nullptr);
/* version 1 refuses a version-2 context; version 2 takes both. */
uint64_t MultiSdpDecryptUpdate(KzrCtx *ctx, uint32_t version, void **handle, const uint8_t *in,
                               uint32_t inLen, uint8_t *out, uint32_t *outLen);
uint64_t MultiSdpDecryptFinal(KzrCtx *ctx, uint32_t version, void **handle, const uint8_t *mac,
                              uint32_t macLen, uint8_t *out, uint32_t *outLen);
uint64_t DoCheckSdpVersion(KzrCtx *ctx, const uint8_t *hdr, uint32_t len, uint32_t *version);
uint64_t SdpEncGetBodCipherHeaderLenV3(KzrCtx *ctx, uint32_t cipherAlg, uint32_t hmacAlg,
                                       uint32_t *len);
uint64_t SdpGetCipherInfoFromBodHeaderInternal(KzrCtx *ctx, const uint8_t *hdr, uint32_t len,
                                               uint32_t info[3]);
uint64_t MultiSdpGetMkDetailByBodCipherHeader(KzrCtx *ctx, const uint8_t *hdr, uint32_t len,
                                              KzrMkInfo *info);

/* Encrypted files. */
typedef struct VbrnTlv {
  uint32_t tag;
  uint32_t len;
  const uint8_t *value;
} VbrnTlv;
bool VbrnReadTlv(KzrCtx *ctx, void *fp, uint8_t *buf, uint32_t room, VbrnTlv *rec,
                 uint32_t *error);
uint64_t VbrnWriteTlv(KzrCtx *ctx, void *fp, uint32_t tag, uint32_t len, const uint8_t *value);
uint64_t SdpSafeSubTwo(KzrCtx *ctx, uint32_t first, uint32_t second, uint32_t *remaining);
uint64_t GetCipherDataLen(KzrCtx *ctx, uint32_t version, uint32_t plainLen, uint32_t *len);
/* *opened: 1 once the destination was opened (a failure then removes it). */
uint64_t DoSdpFileEnc(KzrCtx *ctx, uint32_t version, uint32_t domain, uint32_t cipherAlg,
                      uint32_t hmacAlg, const char *src, const char *dst, SdpFileTimeCallback cb,
                      uint32_t *opened);
uint64_t MultiSdpFileDecryptV2(KzrCtx *ctx, uint32_t domain, const char *src, const char *dst,
                               SdpFileTimeCallback cb, const SdpExpect *exp = nullptr);
uint64_t MultiSdpFileDecryptV1(KzrCtx *ctx, uint32_t domain, const char *src, const char *dst,
                               SdpFileTimeCallback cb, const SdpExpect *exp = nullptr);
uint64_t ReadBodHeaderFromCipherFile(KzrCtx *ctx, const char *path, uint8_t *out);
uint64_t SdpFileHmacInternal(KzrCtx *ctx, uint32_t domain, const char *path, const uint8_t *attr1,
                             const uint8_t *attr2, uint32_t attr2Len, uint8_t *out,
                             uint32_t *outLen);
uint64_t SdpVerifyFileHmacInternal(KzrCtx *ctx, uint32_t domain, const char *path,
                                   const uint8_t *attr1, const uint8_t *attr2, uint32_t attr2Len,
                                   const uint8_t *mac, uint32_t macLen);
uint64_t MultiSdpVerifyFileHmacV2(KzrCtx *ctx, uint32_t domain, const char *path,
                                  const uint8_t *attr, uint32_t attrLen, const uint8_t *mac,
                                  uint32_t macLen);

#define SDP_LOG_ERR(ctx, ...) KZR_LOG_ERR((ctx), __VA_ARGS__)
#define SDP_ALLOC(ctx, n) VbrnMemAlloc((ctx), (n), "", __LINE__)
#define SDP_FREE(ctx, p) VbrnMemFree((ctx), (p), "", __LINE__)
#define SDP_CLEAR_FREE(ctx, p, n) VbrnMemClearFree((ctx), (p), (n), "", __LINE__)

#endif /* SDP_INTERNAL_H */
