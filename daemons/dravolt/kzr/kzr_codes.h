/*
 * Result codes of the key-management component: the one table.
 *
 * Every operation returns an unsigned code, 0 for success. A code means the
 * same wherever it is returned, and codes of lower layers (platform callbacks,
 * crypto adapter, trusted-application client, key store) pass through the
 * public operations unchanged. New codes are added here and nowhere else;
 * codes this component adds beyond the historic numbering start at 3001 so
 * that they never collide with a code of the component or the data-protection
 * layer (which uses 352..368 and 800..803; the asymmetric adapter 900..958).
 */
#ifndef KZR_CODES_H
#define KZR_CODES_H

#include <stdint.h>

/* X(name, value, meaning) */
#define KZR_RESULT_CODES(X)                                                              \
  X(KZR_OK, 0, "success")                                                                \
  X(KZR_ERR_TEE_FUNC_MISSING, 1, "a TEE client function could not be found")             \
  X(KZR_ERR_FILE_READ, 11, "a file could not be opened or read, or its length taken")    \
  X(KZR_ERR_KSF_SHORT_READ, 12, "short read from a key-store file")                      \
  X(KZR_ERR_FILE_WRITE, 13, "a file could not be written")                               \
  X(KZR_ERR_NOT_MKF, 15, "not a master-key export file, or a bad version, record length or count") \
  X(KZR_ERR_FILE_COPY, 16, "a file copy failed")                                         \
  X(KZR_ERR_FILE_FLUSH, 17, "a file flush failed")                                       \
  X(KZR_ERR_FILE_TOO_LONG, 18, "file too long to encrypt or decrypt")                    \
  X(KZR_ERR_MALLOC, 51, "memory allocation failed")                                      \
  X(KZR_ERR_MEMCPY, 52, "memory copy failed")                                            \
  X(KZR_ERR_CLONE, 53, "buffer clone failed")                                            \
  X(KZR_ERR_ARRAY, 55, "array insertion failed or array element missing")                \
  X(KZR_ERR_MEMSET, 56, "memory reset failed")                                           \
  X(KZR_ERR_ARRAY_REPEAT, 57, "element already present in an ordered list without repeats") \
  X(KZR_ERR_MEMMOVE, 58, "memory move failed")                                          \
  X(KZR_ERR_CRYPTO, 101, "crypto library or algorithm failure")                          \
  X(KZR_ERR_DIGEST, 102, "digest computation failed")                                    \
  X(KZR_ERR_DIGEST_MISMATCH, 103, "digest mismatch")                                     \
  X(KZR_ERR_HMAC, 105, "HMAC computation failed, or an export file's header HMAC does not match") \
  X(KZR_ERR_HMAC_MISMATCH, 106, "HMAC mismatch")                                         \
  X(KZR_ERR_RANDOM, 107, "random generation failed")                                     \
  X(KZR_ERR_KDF, 108, "key derivation failed")                                           \
  X(KZR_ERR_ENCRYPT, 109, "encryption failed")                                           \
  X(KZR_ERR_DECRYPT, 110, "decryption failed")                                           \
  X(KZR_ERR_DH_KEYGEN, 112, "software key-agreement key generation failed")         \
  X(KZR_ERR_DH_DERIVE, 113, "software key agreement failed or invalid parameter")       \
  X(KZR_ERR_DH_SYMBOL, 114, "a required key-agreement function of the crypto library is missing") \
  X(KZR_ERR_PARAM, 151, "invalid parameter")                                             \
  X(KZR_ERR_BUFF_SMALL, 152, "output buffer too small")                                  \
  X(KZR_ERR_INPUT_SHORT, 153, "input too short")                                         \
  X(KZR_ERR_NOT_USABLE, 155, "component not usable (not running, or master role needed)") \
  X(KZR_ERR_NOT_REGISTERED, 156, "platform callbacks not registered")                    \
  X(KZR_ERR_MULTI_FLAG, 157, "invalid multi-instance flag")                              \
  X(KZR_ERR_UTC_TIME, 201, "current UTC time not available")                             \
  X(KZR_ERR_DATE_DIFF, 202, "date difference could not be computed")                     \
  X(KZR_ERR_DEFAULT_CFG, 251, "default configuration could not be made")                 \
  X(KZR_ERR_KSF_VERSION, 253, "key-store version not 1 to 3")                            \
  X(KZR_ERR_RUNNING, 254, "initialisation requested while the component runs")           \
  X(KZR_ERR_KSF_FORMAT, 255, "not a key-store file, or a key-store format error")        \
  X(KZR_ERR_KSF_MK_VERSION, 256, "key-store version not supported for master-key records") \
  X(KZR_ERR_KSF_MK_READ, 257, "a master-key record could not be read")                   \
  X(KZR_ERR_KEY_LEN_CFG, 258, "configured key length too long")                          \
  X(KZR_ERR_MK_EXISTS_REG, 259, "master key already exists (registration)")              \
  X(KZR_ERR_DOMAIN_EXISTS, 260, "domain already exists")                                 \
  X(KZR_ERR_KEYTYPE_EXISTS, 261, "key type already exists")                              \
  X(KZR_ERR_MK_EXISTS_INS, 262, "master key already exists (insertion)")                 \
  X(KZR_ERR_DOMAIN_NOT_FOUND, 263, "domain not found")                                   \
  X(KZR_ERR_KEYTYPE_NOT_FOUND, 264, "key type not found")                                \
  X(KZR_ERR_DOMAIN_RANGE, 265, "too many domains, or domain id out of range")            \
  X(KZR_ERR_KEYTYPE_COUNT, 266, "too many key types in a domain")                        \
  X(KZR_ERR_KEY_COUNT, 267, "key count would exceed the maximum")                        \
  X(KZR_ERR_MK_NOT_FOUND, 268, "master key not found")                                   \
  X(KZR_ERR_NOT_RUNNING, 270, "component not running")                                   \
  X(KZR_ERR_DOMAIN_INNER, 271, "domain keys are generated by the component and cannot be registered") \
  X(KZR_ERR_MK_ACTIVE_REMOVE, 272, "active master key cannot be removed")                \
  X(KZR_ERR_DOMAIN_REGISTERED, 275, "key creation refused: the domain's keys are registered by the application") \
  X(KZR_ERR_KEY_ORIGIN, 276, "key origin of existing keys differs from the domain's")    \
  X(KZR_ERR_MULTI_DOMAIN, 277, "keys of more than one domain where one was expected")    \
  X(KZR_ERR_PRIVATE_DOMAIN, 278, "private domain id (1024 to 1056)")                     \
  X(KZR_ERR_ROLE_TYPE, 279, "role type error")                                           \
  X(KZR_ERR_HASH_LEN, 281, "hash length must be 8")                                      \
  X(KZR_ERR_NO_ACTIVE_MK, 282, "no active master key")                                   \
  X(KZR_ERR_KSF_MEM_MISSING, 283, "key-store memory missing")                            \
  X(KZR_ERR_CFG_MEM_MISSING, 284, "configuration memory missing")                        \
  X(KZR_ERR_KEY_ID_OVERFLOW, 285, "key id would overflow")                               \
  X(KZR_ERR_RK_MATERIAL, 286, "root-key material is not configured")                   \
  X(KZR_ERR_NO_KSF_COPY, 287, "no copy of the key store could be read")                  \
  X(KZR_ERR_V3_MK_LEN, 288, "version-3 master-key record length out of range")           \
  X(KZR_ERR_KSF_V1, 289, "operation not possible with a version-1 key store")            \
  X(KZR_ERR_HW_RK_NOT_LOADED, 290, "hardware root key not loaded")                       \
  X(KZR_ERR_SYNC_DATA, 291, "synchronisation data not sent or received, bad batch header, or digest mismatch") \
  X(KZR_ERR_DOMAIN_TYPE, 292, "domain type mismatch, or the domain is local")            \
  X(KZR_ERR_NO_MK_TO_REMOVE, 293, "no master key to remove")                             \
  X(KZR_ERR_IMPORT_COUNT, 294, "import would exceed the key count")                      \
  X(KZR_ERR_IMPORT_ACTION, 295, "unknown import action")                                 \
  X(KZR_ERR_EXPORT_PENDING, 296, "master key still to be activated cannot be exported")  \
  X(KZR_ERR_BATCH_DOMAINS, 297, "more batch entries than configured domains")            \
  X(KZR_ERR_SYNC_CNF_COUNT, 298, "synchronisation configuration count not sent or not received") \
  X(KZR_ERR_SYNC_CNF_MANY, 299, "more than 10 synchronisation configuration messages")   \
  X(KZR_ERR_SYNC_CNF_DATA, 301, "synchronisation configuration data not received")       \
  X(KZR_ERR_SYNC_HDR_SEND, 302, "synchronisation header not sent")                       \
  X(KZR_ERR_SYNC_HDR_RECV, 303, "synchronisation header not received")                   \
  X(KZR_ERR_SYNC_HDR_TYPE, 304, "synchronisation header type wrong")                     \
  X(KZR_ERR_SYNC_HDR_VERSION, 305, "synchronisation header version wrong")               \
  X(KZR_ERR_SYNC_HDR_LEN, 306, "synchronisation header length wrong")                    \
  X(KZR_ERR_SYNC_RESPONSE, 307, "synchronisation response value not received")           \
  X(KZR_ERR_ALG_CODE, 320, "algorithm not supported or invalid short code")              \
  X(KZR_ERR_NO_KSF_FILES, 321, "operation not available without key-store files")        \
  X(KZR_ERR_KSF_VERSIONS_DIFFER, 322, "the key-store files hold different format versions") \
  X(SDP_ERR_PWD_MISMATCH, 351, "password does not match its protected form") \
  X(SDP_ERR_ALG_KIND, 352, "algorithm of the wrong kind for the operation") \
  X(SDP_ERR_OUT_OF_BOUNDS, 353, "header flag, iteration rule, length or algorithm out of bounds") \
  X(SDP_ERR_VERSION, 354, "unexpected data-protection version") \
  X(KZR_ERR_SYMM_ALG, 355, "invalid symmetric algorithm")                                \
  X(SDP_ERR_DOMAIN, 356, "product marked with an unexpected domain") \
  X(SDP_ERR_HEADER_SHORT, 357, "buffer shorter than a fixed data-protection header") \
  X(KZR_ERR_RNG_INIT, 359, "random generator initialisation failed")                     \
  X(KZR_ERR_SHARE_ITER, 360, "share-key derivation iteration count not 1")               \
  X(SDP_ERR_CORRUPT, 361, "corrupt extension or length field in a header") \
  X(SDP_ERR_HEADER_KIND, 362, "unknown header kind") \
  X(SDP_ERR_CNF_OUTPUT, 363, "algorithm-configuration length query without output") \
  X(SDP_ERR_CNF_WRAP, 364, "algorithm-configuration length query overflows") \
  X(KZR_ERR_SHARE_SALT, 365, "share-key salt too long")                                  \
  X(KZR_ERR_SHARE_IV, 366, "share-key IV too long")                                      \
  X(SDP_ERR_GCM_ENC_LIMIT, 367, "encryption stream beyond the GCM limit") \
  X(SDP_ERR_GCM_DEC_LIMIT, 368, "decryption stream beyond the GCM limit") \
  X(KZR_ERR_SYNC_HOLDER, 550, "synchronisation result holder too small")                 \
  X(KZR_ERR_DH_NO_COMMON, 551, "no common key-agreement algorithm")                      \
  X(KZR_ERR_DH_UNSUPPORTED, 552, "key-agreement algorithm not supported")                \
  X(KZR_ERR_DH_NO_CIPHER, 553, "key-agreement algorithm without a share cipher")         \
  X(KZR_ERR_NEGO_PEER, 554, "peer does not take part in the negotiation")                \
  X(KZR_ERR_SYNC_MSG_TYPE, 555, "unexpected synchronisation message type")               \
  X(KZR_ERR_DH_FUNC_MISSING, 556, "a required key-agreement library function is missing") \
  X(KZR_ERR_SYNC_PAYLOAD, 557, "synchronisation payload not received after its header")  \
  X(KZR_ERR_SYNC_PLAIN_REFUSED, 559, "plain key transfer refused: plain synchronisation is not allowed") \
  X(KZR_ERR_MASK_INIT, 601, "mask initialisation failed")                                \
  X(KZR_ERR_TA_BAD_FORMAT, 702, "trusted application: bad format")                       \
  X(KZR_ERR_TA_BAD_PARAMS, 703, "bad trusted-execution parameters")                      \
  X(KZR_ERR_TA_SHORT_BUFFER, 704, "trusted application: short buffer")                   \
  X(KZR_ERR_TA_ACCESS_DENIED, 705, "trusted application: access denied")                 \
  X(KZR_ERR_NOT_SUPPORTED_MODE, 706, "operation not supported in this mode")             \
  X(KZR_ERR_TA_GENERIC, 707, "trusted application: generic error")                       \
  X(KZR_ERR_TA_NOT_FOUND, 708, "trusted application: item not found")                    \
  X(KZR_ERR_TA_CONFLICT, 709, "trusted application: access conflict")                    \
  X(KZR_ERR_TA_INPUT_BIG, 710, "trusted-application command input larger than 1 MiB")    \
  X(KZR_ERR_CRYPTO_MODE, 712, "operation not available in the current crypto mode")      \
  X(KZR_ERR_TEE_UNSUPPORTED, 713, "trusted execution not supported")                     \
  X(KZR_ERR_TA_RESULT13, 715, "trusted application: TEE result 13")                      \
  X(KZR_ERR_TEE_AND_HW, 716, "trusted execution and hardware root key requested together") \
  X(KZR_ERR_TA_UNREACHABLE, 717, "fault code: the trusted application could not be reached") \
  X(SDP_ERR_TLV, 800, "duplicate extension entry, leftover bytes or bad salt length") \
  X(KZR_ERR_TLV_LEN, 802, "TLV length mismatch in a trusted-application reply or a corrupt extension entry")          \
  X(SDP_ERR_TLV_FILL, 803, "written extension length differs from the configured one") \
  X(KZR_ERR_ASYM_CTX_NEW, 900, "asymmetric key context cannot be created") \
  X(KZR_ERR_ASYM_KEYGEN_INIT, 901, "asymmetric key generation set-up failed") \
  X(KZR_ERR_ASYM_KEYGEN, 902, "asymmetric key generation failed") \
  X(KZR_ERR_ASYM_RAW_KEY, 903, "raw key cannot be read") \
  X(KZR_ERR_ASYM_RSA_PARAM, 904, "RSA key size or padding cannot be set") \
  X(KZR_ERR_ASYM_PKEY_CTX, 906, "key operation context cannot be created") \
  X(KZR_ERR_ASYM_MD_PARAM, 907, "curve or OAEP digest cannot be set") \
  X(KZR_ERR_ASYM_KEY_MALLOC, 909, "key part buffer cannot be allocated, or an empty private scalar") \
  X(KZR_ERR_ASYM_BN2BIN, 910, "big number cannot be written as bytes") \
  X(KZR_ERR_ASYM_MD_CTX, 912, "digest context cannot be created") \
  X(KZR_ERR_ASYM_SIGN_INIT, 913, "signing digest set-up failed") \
  X(KZR_ERR_ASYM_DIGEST_UPDATE, 914, "signing digest update failed") \
  X(KZR_ERR_ASYM_SIGN, 915, "signing failed") \
  X(KZR_ERR_ASYM_VERIFY, 916, "signature does not verify") \
  X(KZR_ERR_ASYM_ALG_KEY, 917, "signature algorithm does not suit the key") \
  X(KZR_ERR_ASYM_BIN2BN, 918, "key bytes cannot be converted to a big number") \
  X(KZR_ERR_RSA_PUB_PARSE, 919, "key buffer cannot be parsed")                       \
  X(KZR_ERR_ASYM_PAD, 924, "signature padding cannot be set") \
  X(KZR_ERR_ASYM_SIGN_MD, 925, "signature digest cannot be set") \
  X(KZR_ERR_ASYM_ALG, 929, "algorithm not in the RSA algorithm table") \
  X(KZR_ERR_ASYM_DIGEST, 930, "digest of the data to sign cannot be computed") \
  X(KZR_ERR_ASYM_PKEY_SIGN_INIT, 931, "signing set-up failed") \
  X(KZR_ERR_ASYM_VERIFY_INIT, 932, "verification digest set-up failed") \
  X(KZR_ERR_ASYM_ENCRYPT_INIT, 934, "encryption set-up failed") \
  X(KZR_ERR_ASYM_ENCRYPT, 935, "encryption failed or cipher buffer too small") \
  X(KZR_ERR_ASYM_DECRYPT_INIT, 936, "decryption set-up failed") \
  X(KZR_ERR_ASYM_DECRYPT, 937, "decryption failed") \
  X(KZR_ERR_ASYM_KEY_SPEC, 938, "unknown asymmetric key spec")                           \
  X(KZR_ERR_ED25519_PRI, 939, "Ed25519 private key cannot be built") \
  X(KZR_ERR_ED25519_PUB, 940, "Ed25519 public key cannot be built") \
  X(KZR_ERR_ASYM_PKEY_VERIFY_INIT, 941, "verification set-up failed") \
  X(KZR_ERR_ASYM_I2D, 942, "public key cannot be encoded") \
  X(KZR_ERR_ASYM_D2I, 943, "public key encoding cannot be decoded") \
  X(KZR_ERR_SM2_CIPHER_PARSE, 946, "SM2 cipher text element malformed") \
  X(KZR_ERR_ASYM_COORD_LEN, 947, "coordinate longer than the curve's size") \
  X(KZR_ERR_ASYM_GET_PARAM, 948, "key parameter cannot be read") \
  X(KZR_ERR_ASYM_CTX_NAME, 949, "key context cannot be created by name") \
  X(KZR_ERR_ASYM_FROMDATA_INIT, 950, "key import set-up failed") \
  X(KZR_ERR_ASYM_BLD_NEW, 951, "parameter builder cannot be created") \
  X(KZR_ERR_ASYM_PUSH_GROUP, 952, "curve name cannot be pushed") \
  X(KZR_ERR_ASYM_PUSH_PUB, 953, "public point cannot be pushed") \
  X(KZR_ERR_ASYM_PUSH_BN, 954, "key number cannot be pushed") \
  X(KZR_ERR_ASYM_TO_PARAM, 955, "parameter list cannot be built") \
  X(KZR_ERR_ASYM_FROMDATA, 956, "key import failed") \
  X(KZR_ERR_ASYM_KEY_BYTES, 957, "key number cannot be written as bytes") \
  X(KZR_ERR_ASYM_RSA_EXPONENT, 958, "RSA public exponent other than 65537") \
  X(KZR_ERR_LV_LEN, 2000, "stored length above its limit")                              \
  X(KZR_ERR_EXT_KSF_EXISTS, 2001, "extended key store with that tag already exists")     \
  X(KZR_ERR_EXT_HEAD_TAG, 2002, "extended section header tag invalid")                  \
  X(KZR_ERR_EXT_KSF_MANY, 2003, "too many extended key stores")                          \
  X(KZR_ERR_EXT_KEY_TAG, 2004, "key record tag differs from its set")                   \
  X(KZR_ERR_ORSEL_EXISTS, 2005, "orsel key already exists")                              \
  X(KZR_ERR_DOMAIN_CLASS, 2006, "the domain holds keys of another class")                \
  X(KZR_ERR_ORSEL_NOT_FOUND, 2007, "orsel key not found")                                \
  X(KZR_ERR_NO_ASYM_SET, 2008, "asymmetric key set missing")                            \
  X(KZR_ERR_KEYTYPE_KIND, 2009, "the domain's key type is of the wrong kind")            \
  X(KZR_ERR_EXT_KSF_MISSING, 2010, "extended key store missing")                         \
  X(KZR_ERR_ASYM_IN_DOMAIN01, 2012, "asymmetric key type in domain 0 or 1")              \
  X(KZR_ERR_EXT_TAG, 2014, "wrong extension block tag")                                  \
  X(KZR_ERR_EXT_SUB_MANY, 2015, "too many extension sub-records")                        \
  X(KZR_ERR_RECORD_WRAP, 2016, "record length would wrap")                               \
  X(KZR_ERR_SYNC_KEY_LONG, 2018, "key or public key too long in a synchronisation record") \
  X(KZR_ERR_INIT_NO_RK_MATERIAL, 3001, "software key stores need a configured root-key material")

#ifdef __cplusplus
extern "C" {
#endif

/* The enumerators and the cases of KzrResultText both come from KZR_RESULT_CODES, so a row added
   to the table reaches the name, the number and the text together. A name used twice fails to
   compile here, and a number used twice fails there, because a switch cannot hold two equal case
   labels. Numbers are written out in each row, so moving a row changes no code, while editing a
   number changes what callers receive. */
enum KzrResultCode {
/* Turns one table row into one enumerator and drops the text: the row for KZR_ERR_PARAM becomes
   KZR_ERR_PARAM = 151 followed by a comma. The comma left after the last row is allowed in an
   enumerator list by C99 and C++11. The macro is undefined again after the enum, so the helper
   name does not leak into files that include this header. */
#define KZR_CODE_ENUM(name, value, text) name = value,
  /* The table calls the macro passed to it once per row, which is why a row must keep exactly
     three arguments. A comma inside a meaning is harmless because it sits within a string literal. */
  KZR_RESULT_CODES(KZR_CODE_ENUM)
#undef KZR_CODE_ENUM
};

/* The meaning of a code from the table, or null for a code not in it (codes
 * passed through from the trusted application keep the application's own
 * meaning). */
const char *KzrResultText(uint64_t code);

#ifdef __cplusplus
}
#endif

#endif /* KZR_CODES_H */
