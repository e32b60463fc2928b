/*
 * Records shared by the parts of the key-management component.
 */
#ifndef KZR_TYPES_H
#define KZR_TYPES_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Log levels of the component's lines. */
#define VBRN_LOG_INFO 0
#define VBRN_LOG_WARN 1
#define VBRN_LOG_ERROR 2

/* A buffer descriptor: pointer and length. Lists of them are 16 bytes apart. */
typedef struct VbrnBuff {
  uint8_t *data;
  uint32_t len;
} VbrnBuff;

/* The component's 8-byte date-time. The year is in host order in memory and
 * big-endian wherever it is stored. Weekday 1 is Monday, 7 Sunday. */
typedef struct VbrnDateTime {
  uint16_t year;
  uint8_t month;
  uint8_t day;
  uint8_t hour;
  uint8_t minute;
  uint8_t second;
  uint8_t weekday;
} VbrnDateTime;

/* Master-key information that crosses the public interface, notifications,
 * files and messages (28 bytes; no key length, no hash). */
typedef struct KzrMkInfo {
  uint32_t domainId;
  uint32_t keyId;
  uint16_t keyType;
  uint8_t status;
  uint8_t reserved;
  VbrnDateTime createTime;
  VbrnDateTime expireTime;
} KzrMkInfo;

/* Cipher configuration handed out by the cipher-configuration callback:
 * eight u32 in host order. */
typedef struct VbrnCipherConf {
  uint32_t version;
  uint32_t pbkdfAlgId;
  uint32_t deriverKeyLen;
  uint32_t iter;
  uint32_t materialLen;
  uint32_t saltLen;
  uint32_t encAlgId;
  uint32_t ivLen;
} VbrnCipherConf;

#define SRK_PRIMITIVE_MATERIAL_MAX 256u
#define SRK_PRIMITIVE_SALT_MAX 128u
#define SRK_PRIMITIVE_IV_MAX 128u

/* Storage-root-key primitive record kept in enclave mode (952 bytes, u32 in
 * host order). Its serialised form holds the version and the material. */
typedef struct SrkPrimitive {
  uint32_t version;         /* 0 */
  uint32_t pbkdfAlgId;      /* 4 */
  uint32_t iter;            /* 8 */
  uint32_t deriverKeyLen;   /* 12 */
  uint8_t material[SRK_PRIMITIVE_MATERIAL_MAX]; /* 16 */
  uint32_t materialLen;     /* 272 */
  uint8_t salt[SRK_PRIMITIVE_SALT_MAX];         /* 276 */
  uint32_t saltLen;         /* 404 */
  uint32_t encAlgId;        /* 408 */
  uint8_t iv[SRK_PRIMITIVE_IV_MAX];             /* 412 */
  uint32_t ivLen;           /* 540 */
  uint8_t reserved[388];    /* 544 */
  uint32_t word932;         /* 932 */
  uint8_t tail[16];         /* 936 */
} SrkPrimitive;

/* Algorithm configuration kept in the context: symmetric cipher, key
 * derivation, HMAC and digest ids, work-key iterations and salt length. */
typedef struct KzrAlgConfig {
  uint32_t symAlg;
  uint32_t kdfAlg;
  uint32_t hmacAlg;
  uint32_t hashAlg;
  uint32_t workkeyIter;
  uint32_t saltLen;
} KzrAlgConfig;

/* The in-memory mask: A masks, B is the second random half, check = A ^ B. */
#define KZR_MASK_LEN 128u
typedef struct KzrMaskCode {
  uint8_t a[KZR_MASK_LEN];
  uint8_t b[KZR_MASK_LEN];
  uint8_t check[KZR_MASK_LEN];
} KzrMaskCode;

/* Hardware or trusted-application root key of a key store (40 bytes): what
 * the key-store file keeps after the root-key record. */
typedef struct KsfHardRk {
  uint32_t kind; /* 0 none, 1 hardware or trusted-application root key */
  uint8_t *persistent;
  uint32_t persistentLen;
  uint8_t *cipher;
  uint32_t cipherLen;
} KsfHardRk;

/* The root-key fields of a key-store image that the crypto environment
 * reads: the hardware root-key record, and in enclave mode the primitive
 * record and whether the image was read in enclave mode. */
typedef struct KzrKsfImage {
  KsfHardRk hardRk;
  SrkPrimitive *primitive;
  uint32_t enclaveRead;
} KzrKsfImage;

/* Root-key configuration: validity in days, iteration count of the root
 * master key derivation, 8 bytes kept unchanged. */
typedef struct KzrRootKeyCfg {
  uint32_t validity;
  uint32_t rmkIter;
  uint8_t reserved[8];
} KzrRootKeyCfg;

#ifdef __cplusplus
static_assert(sizeof(KzrRootKeyCfg) == 16, "root-key configuration is 16 bytes");
static_assert(sizeof(KsfHardRk) == 40, "hardware root-key record is 40 bytes");
static_assert(sizeof(VbrnBuff) == 16, "buffer descriptors are 16 bytes apart");
static_assert(sizeof(VbrnDateTime) == 8, "date-time is 8 bytes");
static_assert(sizeof(KzrMkInfo) == 28, "master-key information is 28 bytes");
static_assert(sizeof(VbrnCipherConf) == 32, "cipher configuration is 32 bytes");
static_assert(sizeof(SrkPrimitive) == 952, "primitive record is 952 bytes");
static_assert(offsetof(SrkPrimitive, materialLen) == 272, "materialLen offset");
static_assert(offsetof(SrkPrimitive, saltLen) == 404, "saltLen offset");
static_assert(offsetof(SrkPrimitive, ivLen) == 540, "ivLen offset");
static_assert(offsetof(SrkPrimitive, word932) == 932, "offset 932");
#endif

#ifdef __cplusplus
}
#endif

#endif /* KZR_TYPES_H */
