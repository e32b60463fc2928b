/*
 * The data-protection interface: self-describing cipher texts, HMAC texts,
 * digests and protected passwords under the master keys of the
 * key-management component. Every function has C linkage, returns an
 * unsigned code of kzr_codes.h (0 success) and runs on the process-wide
 * key-management context. Output lengths are passed by pointer: the room on
 * entry, the written length on success; a failure leaves them unchanged.
 */
#ifndef SDP_H
#define SDP_H

#include <stdint.h>

#include "kzr_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Fixes the packed headers that stored products begin with and declares the calls that write and
   read them. One-shot calls take a whole buffer, while streams run init, update and final over a
   context kept in the caller's void pointer slot; an encrypting stream yields its header at init,
   the body from the updates and final, and the MAC or tag at final. Readers learn version and
   algorithms from the header, and the Expect forms also hold it to what the caller names. The
   names in the last section serve the version-1 layouts. KzrCtx stays opaque here, needed just for
   the forms that take a context. */
struct KzrCtx;

/* ---- stored layouts (big-endian u32 fields when stored) ------------------------ */

#define SDP_CIPHER_HEADER_LEN 60u
/* The 60-byte version-1 cipher header plus the 8 reserved bytes behind it in a streamed header: 60
   + 8 = 68 is where the HMAC header starts, and 68 + 44 gives the 112 of SDP_BOD_HEADER_V1_LEN. */
#define SDP_CIPHER_V1_AREA 68u
#define SDP_CIPHER_HEADER_V2_LEN 64u
#define SDP_TAIL_HMAC_HEADER_LEN 20u
#define SDP_HMAC_HEADER_LEN 44u
#define SDP_HMAC_HEADER_V2_LEN 70u
#define SDP_BOD_HEADER_V1_LEN 112u
#define SDP_BOD_HEADER_V2_LEN 158u
#define SDP_DIGEST_HEADER_LEN 16u
#define SDP_FILE_HEADER_LEN 84u
#define SDP_PWD_HEADER_V1_LEN 40u
#define SDP_PWD_HEADER_V2_LEN 60u
#define SDP_EXT_MAX 512u
/* Room for the longest SHA-2 result, the 64 bytes of SHA-512; the shorter ones fit as well. */
#define SDP_MAC_MAX 64u
/* 100000 is 0x0186A0, so it needs three bytes and fits the 3-byte iter field of SdpCipherHeaderV2;
   a limit above 16777215 would not. */
#define SDP_ITER_MAX 100000u

#pragma pack(push, 1)
/* Stored byte for byte: 6 x 4 + 16 + 16 + 4 = 60. A new, resized or moved field breaks texts
   already stored, and the length macros above have to agree with the structs. */
typedef struct SdpCipherHeader {
  uint32_t version;
  /* 1 when the product carries an HMAC. The version, this flag and the domain sit at the same
     offsets in both cipher headers, so they can be read before the layout is chosen. */
  uint32_t hmacFlag;
  uint32_t domain;
  /* At offset 12 here but at offset 16 in version 2, where keyId comes first: check the version
     before reading either field. */
  uint32_t cipherAlg;
  uint32_t keyId;
  uint32_t iter;
  uint8_t salt[16];
  uint8_t iv[16];
  uint32_t cipherLen;
} SdpCipherHeader;

/* 20 + 8 + 8 + 16 + 1 + 3 + 4 + 4 = 64 bytes. Unlike version 1 it has an extension length, so the
   header alone does not tell where the cipher bytes begin. */
typedef struct SdpCipherHeaderV2 {
  uint32_t version;
  uint32_t hmacFlag;
  uint32_t domain;
  uint32_t keyId;
  uint32_t cipherAlg;
  uint8_t mkHash[8];
  /* Half the size of the version-1 field: a 16-byte salt, as the bench configures, does not fit in
     here whole. */
  uint8_t salt[8];
  uint8_t iv[16];
  /* One byte, so a KDF id such as 0xC04 cannot be stored here as it is; SdpHmacHeaderV2 has a full
     32-bit kdfAlg instead. */
  uint8_t kdf;
  /* A 24-bit count kept as bytes: it cannot be read or byte-swapped as a u32 like its neighbours,
     and such an access would run into extLen. */
  uint8_t iter[3];
  uint32_t extLen;
  uint32_t cipherLen;
} SdpCipherHeaderV2;

/* 4 + 8 + 4 + 4 = 20 bytes. It has an extension length and an HMAC length of its own, apart from
   those of the cipher header. */
typedef struct SdpTailHmacHeader {
  uint32_t hmacAlg;
  uint8_t salt[8];
  uint32_t extLen;
  uint32_t hmacLen;
} SdpTailHmacHeader;

typedef struct SdpHmacHeader {
  uint32_t version;
  uint32_t domain;
  uint32_t hmacAlg;
  uint32_t keyId;
  uint32_t iter;
  uint8_t salt[16];
  uint8_t reserved[8];
} SdpHmacHeader;

/* 24 + 16 + 8 + 4 + 18 = 70 bytes, which is not a multiple of four. Without the one-byte packing
   the compiler would round it up to 72 and the streamed header around it would grow from 158 to
   160. */
typedef struct SdpHmacHeaderV2 {
  uint32_t version;
  uint32_t domain;
  uint32_t hmacAlg;
  uint32_t keyId;
  uint32_t iter;
  uint32_t kdfAlg;
  uint8_t salt[16];
  uint8_t mkHash[8];
  uint32_t extLen;
  uint8_t reserved[18];
} SdpHmacHeaderV2;

/* Streamed header, version 1 (112 bytes) and version 2 (158 bytes). */
typedef struct SdpBodCipherHeaderV1 {
  /* The HMAC header follows at 60 + 8 = 68. */
  SdpCipherHeader cipher;
  uint8_t reserved[8];
  SdpHmacHeader hmac;
} SdpBodCipherHeaderV1;

typedef struct SdpBodCipherHeader {
  /* Offsets: cipher at 0, hmac at 64 + 8 = 72, extLen at 72 + 70 = 142, and the end at 158. */
  SdpCipherHeaderV2 cipher;
  uint8_t reserved1[8];
  SdpHmacHeaderV2 hmac;
  /* The third extension length in this header, beside cipher.extLen and hmac.extLen; take care
     which one a change means. */
  uint32_t extLen;
  uint8_t reserved2[12];
} SdpBodCipherHeader;

typedef struct SdpDigestHeader {
  uint32_t version;
  uint32_t alg;
  uint32_t hashLen;
  uint32_t extLen;
} SdpDigestHeader;

/* 32 + 3 x 4 + 3 x 8 + 16 = 84 bytes, which holds only while VbrnDateTime takes 8 bytes. */
typedef struct SdpCipherFileHeader {
  uint8_t flag[32];
  uint32_t version;
  uint32_t plainBlock;
  uint32_t cipherBlock;
  VbrnDateTime encTime;
  VbrnDateTime srcTime1;
  VbrnDateTime srcTime2;
  uint8_t reserved[16];
} SdpCipherFileHeader;

/* Protected-password header; version 1 stores its first 40 bytes. */
typedef struct SdpPwdHeader {
  uint32_t version;
  uint32_t alg;
  uint32_t iter;
  uint8_t salt[16];
  uint32_t keyLen;
  uint32_t extLen;
  /* Starts at offset 36, so the 40 bytes of version 1 include its first 4 bytes, and version 2
     stores the whole struct, 60 bytes. */
  uint8_t reserved[24];
} SdpPwdHeader;

/* Digest parameter record, passed with its size (20). */
typedef struct SdpDigestParam {
  /* The size of 20 is 4 + 8 + an 8-byte pointer. Packing puts algName at offset 12, so it is not
     aligned and its address should not be handed on as an ordinary pointer to a pointer. */
  uint32_t version;
  uint8_t unread[8];
  const char *algName;
} SdpDigestParam;
#pragma pack(pop)

/* ---- cipher texts ---------------------------------------------------------------- */

uint64_t SdpGetCipherDataLenEx(uint32_t plainLen, uint32_t *cipherLen);
uint64_t SdpGetCipherDataLenWithHmacEx(uint32_t plainLen, uint32_t *cipherLen);
/* alg: six u32 (digest, HMAC, cipher, iterations, KDF, salt length) or null. */
uint64_t SdpGetCipherDataLenExByAlgCnf(const uint32_t *algCnf, uint32_t plainLen,
                                       uint32_t *cipherLen);
uint64_t SdpGetMacLenForEncryptEx(uint32_t cipherAlg, uint32_t hmacAlg, uint32_t *macLen);
/* Has no HMAC parameter: the bench and the fuzz target use it with GCM (id 9) and send CBC through
   the HMAC forms. Set *cipherLen to the room of the buffer before each call, as a success
   overwrites it with the written length. */
uint64_t SdpEncryptEx(uint32_t domain, uint32_t cipherAlg, const uint8_t *plain, uint32_t plainLen,
                      uint8_t *cipher, uint32_t *cipherLen);
uint64_t SdpEncryptWithoutCnf(uint32_t domain, uint32_t cipherAlg, const uint8_t *plain,
                              uint32_t plainLen, uint8_t *cipher, uint32_t *cipherLen);
uint64_t SdpEncryptWithHmacEx(uint32_t domain, uint32_t cipherAlg, uint32_t hmacAlg,
                              const uint8_t *plain, uint32_t plainLen, uint8_t *cipher,
                              uint32_t *cipherLen);
uint64_t SdpEncryptWithHmacV3(uint32_t domain, uint32_t cipherAlg, uint32_t hmacAlg,
                              const uint8_t *plain, uint32_t plainLen, uint8_t *cipher,
                              uint32_t *cipherLen);
/* Takes cipher and HMAC from the text's own header, so success means it opened under what that
   header names. The fuzz target demands that a failed call leave none of the original plain text
   in the output. */
uint64_t SdpDecryptEx(uint32_t domain, const uint8_t *cipher, uint32_t cipherLen, uint8_t *plain,
                      uint32_t *plainLen);
/* Opens only what was made with the expected algorithms: the cipher
 * cipherAlg and the HMAC hmacAlg (0: none), the id 1 standing for the
 * configured one. Any other cipher id, an HMAC block where none is expected,
 * none where one is, or another HMAC id is refused with 353 before any key
 * is derived. A caller that knows what it stored should open it this way:
 * the headers are not covered by the tag or the HMAC. */
uint64_t SdpDecryptExpectEx(uint32_t domain, uint32_t cipherAlg, uint32_t hmacAlg,
                            const uint8_t *cipher, uint32_t cipherLen, uint8_t *plain,
                            uint32_t *plainLen);
uint64_t SdpGetCipherHeaderEx(const uint8_t *cipher, uint32_t cipherLen, SdpCipherHeaderV2 *out);
uint64_t SdpGetMkDetailByCipher(const uint8_t *cipher, uint32_t cipherLen, KzrMkInfo *info);

/* ---- streams (handle: the caller's slot of the stream context) --------------------- */

typedef struct SdpEncryptInitParam {
  uint32_t domain;
  uint32_t cipherAlg;
  uint32_t hmacAlg;
} SdpEncryptInitParam;

/* A buffer whose length goes both ways, hence the pointer; SdpConstBuff below is its input
   counterpart with the length by value. */
typedef struct SdpBuff {
  uint8_t *data;
  uint32_t *len;
} SdpBuff;

/* Returns the length itself, not a code, and takes no algorithms; the V3 form takes them and
   reports through a pointer. */
uint32_t SdpEncGetBodHeaderLen(void);
uint64_t SdpEncGetBodHeaderLenV3(uint32_t cipherAlg, uint32_t hmacAlg, uint32_t *len);
uint64_t SdpDecGetBodHeaderLen(const uint8_t *header, uint32_t headerLen, uint32_t *len);
/* info: cipher algorithm, HMAC flag, HMAC algorithm. */
uint64_t SdpGetCipherInfoFromBodHeader(const uint8_t *header, uint32_t headerLen, uint32_t info[3]);
uint64_t SdpGetMkDetailByBodCipherHeaderEx(const uint8_t *header, uint32_t headerLen,
                                           KzrMkInfo *info);
/* header: 158 bytes of room. */
uint64_t SdpEncryptInitEx(uint32_t domain, uint32_t cipherAlg, uint32_t hmacAlg, void **handle,
                          uint8_t *header);
/* header.len: the room on entry, the header's length on success. */
uint64_t SdpEncryptInitV3(const SdpEncryptInitParam *param, void **handle, SdpBuff *header);
/* Append *outLen bytes, not inLen: CBC works in 16-byte blocks, so 300 bytes of plain text become
   304 with padding, part of them delivered by the final call. Reset *outLen to the room before
   each piece. */
uint64_t SdpEncryptUpdateEx(void **handle, const uint8_t *in, uint32_t inLen, uint8_t *out,
                            uint32_t *outLen);
/* Ends the stream, writing any remaining cipher bytes to out and the HMAC or GCM tag to mac. Store
   both, since decryption needs the mac at its own final call. */
uint64_t SdpEncryptFinalEx(void **handle, uint8_t *out, uint32_t *outLen, uint8_t *mac,
                           uint32_t *macLen);
uint64_t SdpDecryptInitEx(uint32_t domain, void **handle, const uint8_t *header,
                          uint32_t headerLen);
/* SdpDecryptInitEx with the expected algorithms of SdpDecryptExpectEx; for a
 * GCM stream, whose tag covers the data, hmacAlg is not consulted. */
uint64_t SdpDecryptInitExpectEx(uint32_t domain, uint32_t cipherAlg, uint32_t hmacAlg,
                                void **handle, const uint8_t *header, uint32_t headerLen);
/* Output handed out here has not been checked yet; hold it back until SdpDecryptFinalEx succeeds.
   The fuzz target expects a failing update to clear the handle, so no final call follows it. */
uint64_t SdpDecryptUpdateEx(void **handle, const uint8_t *in, uint32_t inLen, uint8_t *out,
                            uint32_t *outLen);
/* The mac comes before the output here, the reverse of SdpEncryptFinalEx. The fuzz target expects
   the handle to be null afterwards, on success and on failure. */
uint64_t SdpDecryptFinalEx(void **handle, const uint8_t *mac, uint32_t macLen, uint8_t *out,
                           uint32_t *outLen);

/* ---- encrypted files ------------------------------------------------------------------- */

/* Reports the two time stamps of a file (0: failure) or applies them. */
typedef int (*SdpFileTimeCallback)(const char *path, VbrnDateTime *first, VbrnDateTime *second);

/* cb may be null, as the bench and the fuzz target pass it. */
uint64_t SdpFileEncryptEx(uint32_t domain, uint32_t cipherAlg, uint32_t hmacAlg, const char *src,
                          const char *dst, SdpFileTimeCallback cb);
/* The fuzz target, which removes the destination first, demands that no destination file exist
   after a failure. */
uint64_t SdpFileDecryptEx(uint32_t domain, const char *src, const char *dst,
                          SdpFileTimeCallback cb);
/* SdpFileDecryptEx with the expected algorithms of SdpDecryptInitExpectEx. */
uint64_t SdpFileDecryptExpectEx(uint32_t domain, uint32_t cipherAlg, uint32_t hmacAlg,
                                const char *src, const char *dst, SdpFileTimeCallback cb);
uint64_t SdpFileHmacEx(uint32_t domain, const char *path, const uint8_t *attr, uint8_t *mac,
                       uint32_t *macLen);
typedef struct SdpConstBuff {
  const uint8_t *data;
  uint32_t len;
} SdpConstBuff;
uint64_t SdpFileHmacV3(uint32_t domain, const char *path, const SdpConstBuff *attr, uint8_t *mac,
                       uint32_t *macLen);
uint64_t SdpVerifyFileHmacEx(uint32_t domain, const char *path, const uint8_t *attr,
                             uint32_t attrLen, const uint8_t *mac, uint32_t macLen);

/* ---- HMAC texts -------------------------------------------------------------------- */

uint64_t SdpGetHmacAlgAttrEx(uint32_t domain, uint32_t hmacAlg, uint8_t *attr);
uint64_t SdpGetHmacAlgAttrV3(uint32_t domain, uint32_t hmacAlg, uint8_t *attr, uint32_t *attrLen);
uint64_t SdpGetHmacLenEx(uint32_t *len);
uint32_t SdpEncGetHamcHeaderLen(void);
uint64_t SdpEncGetHmacHeaderLenV3(uint32_t *len);
uint64_t SdpDecGetHmacHeaderLen(const uint8_t *header, uint32_t headerLen, uint32_t *len);
uint64_t SdpHmacEx(uint32_t domain, uint32_t hmacAlg, const uint8_t *data, uint32_t dataLen,
                   uint8_t *out, uint32_t *outLen);
uint64_t SdpVerifyHmacEx(uint32_t domain, const uint8_t *data, uint32_t dataLen,
                         const uint8_t *text, uint32_t textLen);
/* attr carries the HMAC header that selects algorithm and key, so no algorithm is passed. The fuzz
   target expects a null handle after a failed init and after the final call. */
uint64_t SdpHmacInitEx(uint32_t domain, const uint8_t *attr, uint32_t attrLen, void **handle);
uint64_t SdpHmacUpdateEx(void **handle, const uint8_t *data, uint32_t dataLen);
uint64_t SdpHmacFinalEx(void **handle, uint8_t *out, uint32_t *outLen);
uint64_t SdpGetMkDetailByHmacDataEx(const uint8_t *text, uint32_t textLen, KzrMkInfo *info);

/* ---- digests ----------------------------------------------------------------------- */

uint64_t SdpDigestInit(void **handle, const SdpDigestParam *param, uint32_t paramSize);
uint64_t SdpDigestUpdate(void **handle, const uint8_t *data, uint32_t dataLen);
uint64_t SdpDigestFinal(void **handle, uint8_t *out, uint32_t *outLen);
/* For a digest given up before its final call. The cipher and HMAC streams have no such call
   declared here, so they should be run to their final call. */
void SdpDigestFree(void **handle);
uint64_t SdpGetDigestSize(const SdpDigestParam *param, uint32_t paramSize, uint32_t *size);
/* The stored digest is given here and not at the final call; its header names the algorithm, so no
   SdpDigestParam is needed. */
uint64_t SdpDigestVerifyInit(void **handle, const uint8_t *digest, uint32_t digestLen);
uint64_t SdpDigestVerifyUpdate(void **handle, const uint8_t *data, uint32_t dataLen);
uint64_t SdpDigestVerifyFinal(void **handle);
void SdpDigestVerifyFree(void **handle);
uint64_t SdpDigest(const SdpDigestParam *param, uint32_t paramSize, const uint8_t *data,
                   uint32_t dataLen, uint8_t *out, uint32_t *outLen);
uint64_t SdpDigestVerify(const uint8_t *data, uint32_t dataLen, const uint8_t *digest,
                         uint32_t digestLen);

/* ---- protected passwords ----------------------------------------------------------- */

uint32_t SdpGetPwdCipherLenEx(uint32_t keyLen);
uint64_t SdpGetPwdCipherLenV3(uint32_t keyLen, uint32_t *protectedLen);
/* outLen is passed by value, unlike the in-out lengths elsewhere. The fuzz target gives 92 for
   this layout, a 60-byte header and 32 bytes of key, and 72 = 40 + 32 for version 1. No domain is
   passed. */
uint64_t SdpProtectPwdEx(uint32_t alg, uint32_t iter, const uint8_t *pwd, uint32_t pwdLen,
                         uint8_t *out, uint32_t outLen);
uint64_t SdpVerifyPwdEx(const uint8_t *pwd, uint32_t pwdLen, const uint8_t *prot,
                        uint32_t protLen);

/* ---- legacy (version-1 products) --------------------------------------------------- */

uint64_t SdpGetCipherDataLen(uint32_t plainLen, uint32_t *cipherLen);
uint64_t SdpEncrypt(uint32_t domain, uint32_t cipherAlg, uint32_t hmacAlg, const uint8_t *plain,
                    uint32_t plainLen, uint8_t *cipher, uint32_t *cipherLen);
uint64_t SdpDecrypt(uint32_t domain, const uint8_t *cipher, uint32_t cipherLen, uint8_t *plain,
                    uint32_t *plainLen);
uint64_t SdpGetCipherHeaderV1(const uint8_t *cipher, uint32_t cipherLen, SdpCipherHeader *out);
uint64_t SdpGetMacLenForEncrypt(uint32_t cipherAlg, uint32_t hmacAlg, uint32_t *macLen);
/* header: 112 bytes. */
uint64_t SdpEncryptInit(uint32_t domain, uint32_t cipherAlg, uint32_t hmacAlg, void **handle,
                        uint8_t *header);
uint64_t SdpEncryptUpdate(void **handle, const uint8_t *in, uint32_t inLen, uint8_t *out,
                          uint32_t *outLen);
uint64_t SdpEncryptFinal(void **handle, uint8_t *out, uint32_t *outLen, uint8_t *mac,
                         uint32_t *macLen);
/* Takes no header length and so cannot check one: the caller must supply a complete header, 112
   bytes for version 1. SdpDecryptInitEx is the form for input of uncertain length. */
uint64_t SdpDecryptInit(uint32_t domain, void **handle, const uint8_t *header);
uint64_t SdpDecryptUpdate(void **handle, const uint8_t *in, uint32_t inLen, uint8_t *out,
                          uint32_t *outLen);
uint64_t SdpDecryptFinal(void **handle, const uint8_t *mac, uint32_t macLen, uint8_t *out,
                         uint32_t *outLen);
uint64_t SdpGetMkDetailByBodCipherHeader(const uint8_t *header, KzrMkInfo *info);
uint64_t SdpFileEncrypt(uint32_t domain, uint32_t cipherAlg, uint32_t hmacAlg, const char *src,
                        const char *dst, SdpFileTimeCallback cb);
uint64_t SdpFileDecrypt(uint32_t domain, const char *src, const char *dst, SdpFileTimeCallback cb);
/* No room is passed for header, so the buffer must already be large enough for a whole streamed
   header. */
uint64_t SdpGetBodCipherHeaderByCipherFile(const char *path, uint8_t *header);
uint64_t SdpGetMkDetailByCipherFile(const char *path, KzrMkInfo *info);
uint64_t SdpFileHmac(uint32_t domain, const char *path, const uint8_t *attr, uint8_t *mac,
                     uint32_t *macLen);
uint64_t SdpVerifyFileHmac(uint32_t domain, const char *path, const uint8_t *attr,
                           const uint8_t *mac, uint32_t macLen);
uint64_t SdpGetHmacLen(uint32_t *len);
uint64_t SdpGetHmacLenMul(struct KzrCtx *ctx, uint32_t *len);
uint64_t SdpGetHmacAlgAttr(uint32_t domain, uint32_t hmacAlg, uint8_t *attr);
uint64_t SdpHmac(uint32_t domain, uint32_t hmacAlg, const uint8_t *data, uint32_t dataLen,
                 uint8_t *out, uint32_t *outLen);
/* Works on the context given by the caller instead of the process-wide one. */
uint64_t SdpHmacMul(struct KzrCtx *ctx, uint32_t domain, uint32_t hmacAlg, const uint8_t *data,
                    uint32_t dataLen, uint8_t *out, uint32_t *outLen);
uint64_t SdpVerifyHmac(uint32_t domain, const uint8_t *data, uint32_t dataLen,
                       const uint8_t *text, uint32_t textLen);
/* As with SdpDecryptInit, no length goes with attr, so it must be a complete attribute. */
uint64_t SdpHmacInit(uint32_t domain, const uint8_t *attr, void **handle);
uint64_t SdpHmacUpdate(void **handle, const uint8_t *data, uint32_t dataLen);
uint64_t SdpHmacFinal(void **handle, uint8_t *out, uint32_t *outLen);
uint64_t SdpGetMkDetailByHmacData(const uint8_t *text, uint32_t textLen, KzrMkInfo *info);
uint32_t SdpGetPwdCipherLen(uint32_t keyLen);
uint64_t SdpProtectPwd(uint32_t alg, uint32_t iter, const uint8_t *pwd, uint32_t pwdLen,
                       uint8_t *out, uint32_t outLen);
uint64_t SdpVerifyPwd(const uint8_t *pwd, uint32_t pwdLen, const uint8_t *prot, uint32_t protLen);

#ifdef __cplusplus
}
#endif

#endif /* SDP_H */
