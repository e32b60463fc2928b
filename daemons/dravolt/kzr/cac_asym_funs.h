// The process-wide table of libcrypto's asymmetric functions, filled by name
// at initialisation, and the wrappers every asymmetric operation calls them
// through. A wrapper whose slot is empty logs "<function> is NULL." and
// returns 0 (null, or nothing for the release functions), which each caller
// treats as the failure of that step.
#ifndef CAC_ASYM_FUNS_H
#define CAC_ASYM_FUNS_H

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/params.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <type_traits>

#include "cac_adapter.h"
#include "cac_asym.h"
#include "kzr_ctx.h"

// X(slot, function): the lookup order of the table. Slots 91 and 92 follow
// the historic 91: the clearing release and the secure constructor for
// private big numbers, so that no private scalar is left in freed memory.
#define CAC_ASYM_FUN_LIST(X)                                                                   \
  X(0, EVP_PKEY_CTX_new_id) X(1, EVP_PKEY_keygen) X(2, EVP_PKEY_keygen_init) X(3, BN_bn2bin)   \
  X(4, EVP_PKEY_new) X(5, EVP_PKEY_free) X(6, EVP_PKEY_CTX_free)                               \
  X(7, EVP_PKEY_get_raw_private_key) X(8, EVP_PKEY_get_raw_public_key)                        \
  X(9, EVP_PKEY_paramgen_init) X(10, EVP_PKEY_CTX_ctrl) X(11, EVP_PKEY_get0_EC_KEY)            \
  X(12, EC_POINT_get_affine_coordinates) X(13, EC_KEY_get0_group) X(14, EC_KEY_get0_public_key) \
  X(15, EC_KEY_get0_private_key) X(16, BN_free) X(17, EVP_PKEY_new_raw_private_key)            \
  X(18, EC_KEY_new_by_curve_name) X(19, EC_KEY_set_private_key) X(20, EVP_PKEY_set1_EC_KEY)    \
  X(21, EVP_PKEY_new_raw_public_key) X(22, ECDSA_SIG_new) X(23, ECDSA_SIG_set0)                \
  X(24, i2d_ECDSA_SIG) X(25, ECDSA_SIG_free) X(26, EVP_sha256) X(27, EVP_sha384)               \
  X(28, EVP_sha512) X(29, EVP_sm3) X(30, EVP_PKEY_CTX_new) X(31, BN_bin2bn) X(32, EC_KEY_free) \
  X(33, RSA_pkey_ctx_ctrl) X(34, EVP_PKEY_get0_RSA) X(35, BN_num_bits) X(36, RSA_get0_n)       \
  X(37, RSA_get0_e) X(38, RSA_get0_d) X(39, EVP_PKEY_paramgen) X(40, BN_new)                   \
  X(41, BN_bn2binpad) X(42, EVP_MD_CTX_new) X(43, EVP_MD_CTX_reset) X(44, EVP_DigestSignInit)  \
  X(45, EVP_DigestSign) X(46, EVP_MD_CTX_free) X(47, RSA_new) X(48, RSA_set0_key)              \
  X(49, RSA_free) X(50, EVP_PKEY_assign) X(51, EVP_DigestInit_ex) X(52, EVP_DigestUpdate)      \
  X(53, EVP_DigestFinal_ex) X(54, EVP_PKEY_sign_init) X(55, EVP_MD_meth_dup)                   \
  X(56, EVP_MD_meth_free) X(57, EVP_PKEY_sign) X(58, EVP_PKEY_set_alias_type)                  \
  X(59, EVP_DigestVerifyInit) X(60, EVP_DigestVerify) X(61, EVP_PKEY_verify_init)              \
  X(62, EVP_PKEY_verify) X(63, EC_KEY_set_public_key_affine_coordinates)                      \
  X(64, EVP_PKEY_encrypt_init) X(65, EVP_PKEY_encrypt) X(66, EVP_PKEY_decrypt_init)            \
  X(67, EVP_PKEY_decrypt) X(68, EVP_VerifyFinal) X(69, EVP_SignFinal) X(70, CRYPTO_free)       \
  X(71, ASN1_get_object) X(72, ASN1_item_d2i) X(73, ASN1_item_free) X(74, i2d_PublicKey)       \
  X(75, d2i_PublicKey) X(76, EVP_PKEY_CTX_set_ec_paramgen_curve_nid)                          \
  X(77, EVP_PKEY_get_bn_param) X(78, EVP_PKEY_CTX_set_signature_md)                           \
  X(79, EVP_PKEY_CTX_new_from_name) X(80, EVP_PKEY_fromdata_init) X(81, OSSL_PARAM_BLD_new)    \
  X(82, OSSL_PARAM_BLD_push_utf8_string) X(83, OSSL_PARAM_BLD_push_BN)                        \
  X(84, OSSL_PARAM_BLD_to_param) X(85, EVP_PKEY_fromdata) X(86, OSSL_PARAM_free)               \
  X(87, OSSL_PARAM_BLD_free) X(88, OSSL_PARAM_BLD_push_octet_string)                          \
  X(89, EVP_PKEY_CTX_set_rsa_oaep_md) X(90, EVP_PKEY_CTX_set_rsa_mgf1_md)                     \
  X(91, BN_clear_free) X(92, BN_secure_new)

#define CAC_ASYM_FUNS_NUM 93u
/* The slots every libcrypto of the historic layout was asked for. */
#define CAC_ASYM_FUNS_HISTORIC 91u

struct AsymFuns {
  void *slot[CAC_ASYM_FUNS_NUM];
};

extern "C" {
// The process-wide table (all null until CacAsymSymbolSupport fills it).
AsymFuns *GetAsymFuns(void);
// Clears every slot; the wrappers then report their functions as missing.
void ResetAsymFuns(void);
// Fills every slot by name through the installed lookup; a missing name
// leaves its slot null and logs nothing.
void CacAsymSymbolSupport(AsymFuns *table);
}

void CacAsymLogMissing(KzrCtx *ctx, const char *name);

// Calls slot `slot` as a function of type F; see the file comment.
template <typename F, typename... A>
inline auto CacAsymCall(KzrCtx *ctx, unsigned slot, const char *name, A... a) {
  F f = reinterpret_cast<F>(__atomic_load_n(&GetAsymFuns()->slot[slot], __ATOMIC_ACQUIRE));
  using R = decltype(f(a...));
  if (f == nullptr) {
    CacAsymLogMissing(ctx, name);
    if constexpr (std::is_void_v<R>) {
      return;
    } else {
      return R{};
    }
  } else {
    return f(a...);
  }
}

#define CAC_ASYM_WRAP(wrapper, slot, fn)                                  \
  template <typename... A>                                                \
  inline auto wrapper(KzrCtx *ctx, A... a) {                              \
    return CacAsymCall<decltype(&::fn)>(ctx, slot, #fn, a...);            \
  }

CAC_ASYM_WRAP(CacEvpPkeyCtxNewId, 0, EVP_PKEY_CTX_new_id)
CAC_ASYM_WRAP(CacEvpPkeyKeygen, 1, EVP_PKEY_keygen)
CAC_ASYM_WRAP(CacEvpPkeyKeygenInit, 2, EVP_PKEY_keygen_init)
CAC_ASYM_WRAP(CacBNbn2bin, 3, BN_bn2bin)
CAC_ASYM_WRAP(CacEvpPkeyNew, 4, EVP_PKEY_new)
CAC_ASYM_WRAP(CacEvpPkeyFree, 5, EVP_PKEY_free)
CAC_ASYM_WRAP(CacEvpPkeyCtxFree, 6, EVP_PKEY_CTX_free)
CAC_ASYM_WRAP(CacEvpPkeyGetRawPrivateKey, 7, EVP_PKEY_get_raw_private_key)
CAC_ASYM_WRAP(CacEvpPkeyGetRawPublicKey, 8, EVP_PKEY_get_raw_public_key)
CAC_ASYM_WRAP(CacEvpPkeyParamgenInit, 9, EVP_PKEY_paramgen_init)
CAC_ASYM_WRAP(CacEvpPkeyCtxCtrl, 10, EVP_PKEY_CTX_ctrl)
CAC_ASYM_WRAP(CacEcPointGetAffineCoordinates, 12, EC_POINT_get_affine_coordinates)
CAC_ASYM_WRAP(CacBNFree, 16, BN_free)
CAC_ASYM_WRAP(CacEvpPkeyNewRawPrivateKey, 17, EVP_PKEY_new_raw_private_key)
CAC_ASYM_WRAP(CacEvpPkeyNewRawPublickey, 21, EVP_PKEY_new_raw_public_key)
CAC_ASYM_WRAP(CacECDSASIGNew, 22, ECDSA_SIG_new)
CAC_ASYM_WRAP(CacECDSASIGSet0, 23, ECDSA_SIG_set0)
CAC_ASYM_WRAP(Caci2dECDSASIG, 24, i2d_ECDSA_SIG)
CAC_ASYM_WRAP(CacECDSASIGFree, 25, ECDSA_SIG_free)
CAC_ASYM_WRAP(CacEvpSha256, 26, EVP_sha256)
CAC_ASYM_WRAP(CacEvpSha384, 27, EVP_sha384)
CAC_ASYM_WRAP(CacEvpSha512, 28, EVP_sha512)
CAC_ASYM_WRAP(CacEvpSm3, 29, EVP_sm3)
CAC_ASYM_WRAP(CacEvpPkeyCtxNew, 30, EVP_PKEY_CTX_new)
CAC_ASYM_WRAP(CacBNbin2bn, 31, BN_bin2bn)
CAC_ASYM_WRAP(CacRSAPkeyCtxCtrl, 33, RSA_pkey_ctx_ctrl)
CAC_ASYM_WRAP(CacBNNumBits, 35, BN_num_bits)
CAC_ASYM_WRAP(CacBNNew, 40, BN_new)
CAC_ASYM_WRAP(CacBNBn2binpad, 41, BN_bn2binpad)
CAC_ASYM_WRAP(CacEvpMdCtxNew, 42, EVP_MD_CTX_new)
CAC_ASYM_WRAP(CacEvpMdCtxReset, 43, EVP_MD_CTX_reset)
CAC_ASYM_WRAP(CacEvpDigestSignInit, 44, EVP_DigestSignInit)
CAC_ASYM_WRAP(CacEvpDigestSign, 45, EVP_DigestSign)
CAC_ASYM_WRAP(CacEvpMdCtxFree, 46, EVP_MD_CTX_free)
CAC_ASYM_WRAP(CacEvpDigestInitEx, 51, EVP_DigestInit_ex)
CAC_ASYM_WRAP(CacEvpDigestUpdate, 52, EVP_DigestUpdate)
CAC_ASYM_WRAP(CacEvpDigestFinalEx, 53, EVP_DigestFinal_ex)
CAC_ASYM_WRAP(CacEvpPkeySignInit, 54, EVP_PKEY_sign_init)
CAC_ASYM_WRAP(CacEvpPkeySign, 57, EVP_PKEY_sign)
CAC_ASYM_WRAP(CacEvpDigestVerifyInit, 59, EVP_DigestVerifyInit)
CAC_ASYM_WRAP(CacEvpDigestVerify, 60, EVP_DigestVerify)
CAC_ASYM_WRAP(CacEvpPkeyVerifyInit, 61, EVP_PKEY_verify_init)
CAC_ASYM_WRAP(CacEvpPkeyVerify, 62, EVP_PKEY_verify)
CAC_ASYM_WRAP(CacEvpPkeyEncryptInit, 64, EVP_PKEY_encrypt_init)
CAC_ASYM_WRAP(CacEvpPkeyEncrypt, 65, EVP_PKEY_encrypt)
CAC_ASYM_WRAP(CacEvpPkeyDecryptInit, 66, EVP_PKEY_decrypt_init)
CAC_ASYM_WRAP(CacEvpPkeyDecrypt, 67, EVP_PKEY_decrypt)
CAC_ASYM_WRAP(CacEvpVerifyFinal, 68, EVP_VerifyFinal)
CAC_ASYM_WRAP(CacEvpSignFinal, 69, EVP_SignFinal)
CAC_ASYM_WRAP(CacCryptoFree, 70, CRYPTO_free)
CAC_ASYM_WRAP(CacAsn1GetObject, 71, ASN1_get_object)
CAC_ASYM_WRAP(Caci2dPublicKey, 74, i2d_PublicKey)
CAC_ASYM_WRAP(Cacd2iPublicKey, 75, d2i_PublicKey)
CAC_ASYM_WRAP(CacEvpPkeyCtxSetEcParamgenCurveNid, 76, EVP_PKEY_CTX_set_ec_paramgen_curve_nid)
CAC_ASYM_WRAP(CacEvpPkeyGetBnParam, 77, EVP_PKEY_get_bn_param)
CAC_ASYM_WRAP(CacEvpPkeyCtxSetSignatureMd, 78, EVP_PKEY_CTX_set_signature_md)
CAC_ASYM_WRAP(CacEvpPkeyCtxNewFromName, 79, EVP_PKEY_CTX_new_from_name)
CAC_ASYM_WRAP(CacEvpPkeyFromDataInit, 80, EVP_PKEY_fromdata_init)
CAC_ASYM_WRAP(CacOsslParamBldNew, 81, OSSL_PARAM_BLD_new)
CAC_ASYM_WRAP(CacOsslParamBldPushUtf8String, 82, OSSL_PARAM_BLD_push_utf8_string)
CAC_ASYM_WRAP(CacOsslParamBldPushBn, 83, OSSL_PARAM_BLD_push_BN)
CAC_ASYM_WRAP(CacOsslParamBldToParam, 84, OSSL_PARAM_BLD_to_param)
CAC_ASYM_WRAP(CacEvpPkeyFromData, 85, EVP_PKEY_fromdata)
CAC_ASYM_WRAP(CacOsslParamFree, 86, OSSL_PARAM_free)
CAC_ASYM_WRAP(CacOsslParamBldFree, 87, OSSL_PARAM_BLD_free)
CAC_ASYM_WRAP(CacOsslParamBldPushOctetString, 88, OSSL_PARAM_BLD_push_octet_string)
CAC_ASYM_WRAP(CacEvpPkeyCtxSetRsaOaepMd, 89, EVP_PKEY_CTX_set_rsa_oaep_md)
CAC_ASYM_WRAP(CacEvpPkeyCtxSetRsaMgf1Md, 90, EVP_PKEY_CTX_set_rsa_mgf1_md)
CAC_ASYM_WRAP(CacBNClearFree, 91, BN_clear_free)
CAC_ASYM_WRAP(CacBNSecureNew, 92, BN_secure_new)

#undef CAC_ASYM_WRAP

// (BN_num_bits + 7) / 8; 0 for a null number.
inline int CacBNNumBytes(KzrCtx *ctx, const BIGNUM *bn) {
  return bn == nullptr ? 0 : (CacBNNumBits(ctx, bn) + 7) / 8;
}
// A private big number from bytes, in memory that is cleared when freed
// (release it with CacBNClearFree); null on failure.
BIGNUM *CacPrivBin2Bn(KzrCtx *ctx, const uint8_t *data, uint32_t len);
// The digest of a component hash id (1028..1030), or null.
const EVP_MD *Convert2Md(KzrCtx *ctx, uint32_t digestId);
// The signing digest of an EC or SM2 key for algId, or null on a mismatch.
const EVP_MD *GetEcSignMd(KzrCtx *ctx, int nid, uint32_t algId);

inline const CacLibCtx *CacLib(KzrCtx *ctx) { return ctx != nullptr ? ctx->cacLibCtx : nullptr; }

#endif  // CAC_ASYM_FUNS_H
