// The crypto environment dispatch: each operation asks the context's
// enclave flag and takes the trusted-application path or the software path.
#include <string.h>

#include "cac_env.h"
#include "kzr_ctx.h"
#include "kzr_rk.h"
#include "kzr_tee.h"
#include "kzr_tee_migrate.h"

namespace {

// The component's own trusted-application procedures until a caller sets others.
KzrTeeStoreOps g_storeOps = KzrBuiltinTeeStoreOps();

// Typed as uint64_t, like the functions that return them, so both arms of the one-line conditional
// returns below agree with the result type.
constexpr uint64_t kOk = KZR_OK;
constexpr uint64_t kNoTa = KZR_ERR_CRYPTO_MODE;

// The single test behind each dispatch below. A null context counts as software mode, so the
// software branches that read ctx->cacLibCtx need a context that is not null.
bool Enclave(KzrCtx *ctx) { return PriKzrSysGetIsEnclave(ctx) == 1; }

// The pointer is read from the loaded key-store image at each call, so an image swapped in later
// is picked up by the next operation. Without an image the result is null, and that null is passed
// on to the trusted-application call.
const uint8_t *LivePrimitive(KzrCtx *ctx) {
  return ctx->ksfImage == nullptr ? nullptr
                                  : reinterpret_cast<const uint8_t *>(ctx->ksfImage->primitive);
}

// A store procedure of the trusted application that is not registered yet.
uint64_t Missing(KzrCtx *ctx, const char *name) {
  KZR_LOG_ERR(ctx, "%s is not available.", name);
  return KZR_ERR_TEE_FUNC_MISSING;
}

}  // namespace

extern "C" {

// ---- parameter records --------------------------------------------------------

void CacInitRkParam(CacRkParam *param, uint8_t *record) {
  // The record is borrowed, and its length is fixed at 952 whatever the caller holds, so it must
  // point at a full-size root-key record.
  param->rk = record;
  param->rkLen = CAC_RK_PARAM_LEN;
}

// Leaves alg, hash and hashLen as they were. The software paths of CacEnvCreateMk and
// CacEnvRegisterMk refuse a null hash, so a record meant for them is filled with CacInitAllMkParam
// instead.
void CacInitMkParam(CacMkParam *param, uint8_t *key, uint32_t keyLen) {
  param->key = key;
  param->keyLen = keyLen;
}

void CacInitAllMkParam(CacMkParam *param, uint32_t alg, uint8_t *key, uint32_t keyLen,
                       uint8_t *hash, uint32_t hashLen) {
  param->alg = alg;
  param->key = key;
  param->keyLen = keyLen;
  param->hash = hash;
  param->hashLen = hashLen;
}

// Stores the pointers without copying, so out and salt must stay valid until CacEnvPbkdf2 has run
// on the record.
void CacInitWkParam(CacWkParam *param, uint32_t kdfAlg, uint8_t *out, uint32_t outLen,
                    const uint8_t *salt, uint32_t saltLen, uint32_t iter) {
  param->kdfAlg = kdfAlg;
  param->out = out;
  param->outLen = outLen;
  param->salt = salt;
  param->saltLen = saltLen;
  param->iter = iter;
}

void CacInitCryptOperParam(CacCryptOperParam *param, uint32_t alg, const uint8_t *data,
                           uint32_t dataLen, uint32_t flag) {
  param->alg = alg;
  param->data = data;
  param->dataLen = dataLen;
  param->flag = flag;
}

// ---- mode and configuration ------------------------------------------------------

uint32_t PriKzrSysGetIsEnclave(KzrCtx *ctx) { return ctx != nullptr && ctx->isEnclave == 1; }
// The value is stored as given, but the getter accepts exactly 1: after setting 2, the context
// still dispatches to software.
void PriKzrSysSetEnclave(KzrCtx *ctx, uint32_t isEnclave) { ctx->isEnclave = isEnclave; }
uint32_t PriKzrSysGetHaveHw(KzrCtx *ctx) { return ctx != nullptr && ctx->sys.teeHaveHw == 1; }

// Unlike the mode getters above, the configuration getters read through ctx without a null test,
// so they need a valid context.
uint32_t CfgGetSymAlg(KzrCtx *ctx) { return ctx->algCfg.symAlg; }
uint32_t CfgGetKdfAlg(KzrCtx *ctx) { return ctx->algCfg.kdfAlg; }
uint32_t CfgGetHmacAlg(KzrCtx *ctx) { return ctx->algCfg.hmacAlg; }
uint32_t CfgGetHashAlg(KzrCtx *ctx) { return ctx->algCfg.hashAlg; }
uint32_t CfgGetWorkkeyIter(KzrCtx *ctx) { return ctx->algCfg.workkeyIter; }
uint32_t CfgGetSaltLen(KzrCtx *ctx) { return ctx->algCfg.saltLen; }

// Accepts only symmetric ids with a known key length, and leaves *len untouched on error. For
// example, CAC_ALG_AES256_GCM gives 32, while an accepted id outside the three listed below gives
// 16.
uint64_t KzrGetRMKeyByteLen(uint32_t alg, uint32_t *len) {
  if (CacAlgIdToType(alg) != CAC_ALG_TYPE_SYMM || CacSymmKeyLen(alg) == 0) {
    KZR_LOG_ERR(GetKzrCtx(), "invalid alg = %u", alg);
    return KZR_ERR_SYMM_ALG;
  }
  if (len == nullptr) {
    KZR_LOG_ERR(GetKzrCtx(), "invalid parameter, RmkLen is null");
    return KZR_ERR_PARAM;
  }
  *len = (alg == CAC_ALG_AES256_CBC || alg == CAC_ALG_AES256_GCM || alg == 13) ? 32 : 16;
  return KZR_OK;
}

// ---- dispatch ----------------------------------------------------------------------

uint64_t CacEnvTeeInit(KzrCtx *ctx, const KzrCaTeeParam *teeParam) {
  return Enclave(ctx) ? KzrCaEnvTeeInit(ctx, teeParam) : kOk;
}

uint64_t CacEnvTeeUninit(KzrCtx *ctx) { return Enclave(ctx) ? KzrCaEnvTeeUninit(ctx) : kOk; }

// There is no software counterpart here, so software mode answers with the mode error rather than
// success, and primitive stays unwritten.
uint64_t CacEnvCreateRk(KzrCtx *ctx, uint8_t *primitive) {
  return Enclave(ctx) ? KzrCaEnvCreateRk(ctx, primitive) : kNoTa;
}

// In software mode the key is plain random bytes and the hash is its SHA-256; rk plays no part
// there and is used only by the trusted application.
uint64_t CacEnvCreateMk(KzrCtx *ctx, uint32_t keyLen, const CacRkParam *rk, CacMkParam *mk) {
  if (Enclave(ctx)) {
    return KzrCaEnvCreateMk(ctx, keyLen, rk, mk);
  }
  if (mk == nullptr || mk->key == nullptr || mk->hash == nullptr) {
    KZR_LOG_PARAM_INVALID(ctx);
    return KZR_ERR_PARAM;
  }
  // The key and the hash must fit the caller's buffers.
  if (keyLen > mk->keyLen || mk->hashLen < CacDigestSize(CAC_ALG_SHA256)) {
    KZR_LOG_ERR(ctx, "CacEnvCreateMk key len %u, buffer %u, hash buffer %u.", keyLen, mk->keyLen,
                mk->hashLen);
    return KZR_ERR_BUFF_SMALL;
  }
  // From here keyLen means the produced length, no longer the capacity. A 64-byte buffer asked for
  // a 32-byte key comes back with keyLen 32, so reusing the record for a 64-byte key needs the
  // capacity set again first.
  mk->keyLen = keyLen;
  if (CacAdaptRandom(ctx, mk->key, keyLen) != KZR_OK) {
    KZR_LOG_ERR(ctx, "CacAdaptRandom() fail.");
    return KZR_ERR_RANDOM;
  }
  // The hash is taken over the key just written, so it must follow the random fill. hashLen goes
  // in as the buffer size checked above.
  if (CacDigest(ctx->cacLibCtx, CAC_ALG_SHA256, mk->key, keyLen, mk->hash, &mk->hashLen) !=
      KZR_OK) {
    KZR_LOG_ERR(ctx, "CacDigest failed.");
    return KZR_ERR_DIGEST;
  }
  return KZR_OK;
}

uint64_t CacEnvRegisterMk(KzrCtx *ctx, uint32_t kind, const VbrnBuff *keyPart2,
                          const VbrnBuff *key, const CacRkParam *rk, CacMkParam *mk) {
  // Only the trusted application uses kind, keyPart2 and rk; the software path below works from
  // key and mk alone.
  if (Enclave(ctx)) {
    return KzrCaEnvRegisterMk(ctx, kind, keyPart2, key, rk, mk);
  }
  if (key == nullptr || mk == nullptr || mk->key == nullptr || mk->hash == nullptr) {
    KZR_LOG_PARAM_INVALID(ctx);
    return KZR_ERR_PARAM;
  }
  // Software mode takes keys of 1 to 112 bytes; 0 and 113 are both refused before anything is
  // copied.
  if (key->len == 0 || key->len > 112) {
    KZR_LOG_ERR(ctx, "The input key length  is too long.");
    return KZR_ERR_KEY_LEN_CFG;
  }
  // mk->keyLen enters as the buffer's capacity and is read next as the key length, so the digest
  // below relies on the copy having updated it.
  if (CopyDest(ctx, key->data, key->len, mk->key, &mk->keyLen) != KZR_OK) {
    KZR_LOG_ERR(ctx, "copy memory fail.");
    return KZR_ERR_MEMCPY;
  }
  uint64_t ret = CacDigest(ctx->cacLibCtx, CAC_ALG_SHA256, mk->key, mk->keyLen, mk->hash,
                           &mk->hashLen);
  // The adapter's own code goes to the log only; callers see the one digest error for every cause.
  if (ret != KZR_OK) {
    KZR_LOG_ERR(ctx, "CacDigest failed %lu.", (unsigned long)ret);
    return KZR_ERR_DIGEST;
  }
  return KZR_OK;
}

uint64_t CacEnvImpExpMk(KzrCtx *ctx, uint32_t alg, uint32_t mode, const VbrnBuff *rk,
                        const VbrnBuff *item7, const VbrnBuff *item3, VbrnBuff *out,
                        VbrnBuff *out2, uint32_t flag) {
  if (!Enclave(ctx)) return KZR_ERR_CRYPTO_MODE;
  // Filled by position, so the order must follow the fields of KzrCaImpExpReq. The two trailing
  // nulls are the slots that CacEnvUpdateKeyWithRkProtectKey fills with item13 and item17.
  KzrCaImpExpReq req = {alg, mode, rk, item7, item3, flag, nullptr, nullptr};
  return KzrCaImpExpMk(ctx, &req, out, out2);
}

uint64_t CacEnvUpdateKeyWithRkProtectKey(KzrCtx *ctx, uint32_t alg, const VbrnBuff *rk,
                                         const VbrnBuff *item13, const VbrnBuff *item17,
                                         const VbrnBuff *item7, const VbrnBuff *item3,
                                         VbrnBuff *out, VbrnBuff *out2) {
  if (!Enclave(ctx)) return KZR_ERR_CRYPTO_MODE;
  // Same request as CacEnvImpExpMk, but with the mode fixed to the asymmetric re-wrap, the flag
  // fixed to 0 and the two extra items supplied.
  KzrCaImpExpReq req = {alg, KZR_TA_MODE_REWRAP_ASYM, rk, item7, item3, 0, item13, item17};
  return KzrCaImpExpMk(ctx, &req, out, out2);
}

uint64_t CacUpdateSrk(KzrCtx *ctx, const uint8_t *primitive) {
  if (!Enclave(ctx)) return KZR_ERR_CRYPTO_MODE;
  // The cast is needed because VbrnBuff holds a non-const pointer. The length is not passed in, so
  // primitive must point at KZR_SRK_PRIMITIVE_LEN readable bytes.
  VbrnBuff rk = {const_cast<uint8_t *>(primitive), KZR_SRK_PRIMITIVE_LEN};
  return KzrCaUpdateSrk(ctx, &rk);
}

uint64_t CacBatchGetMkHash(KzrCtx *ctx, const uint8_t *primitive, const VbrnBuff *batch,
                           uint32_t value, VbrnBuff *out) {
  if (!Enclave(ctx)) return KZR_ERR_CRYPTO_MODE;
  VbrnBuff rk = {const_cast<uint8_t *>(primitive), KZR_SRK_PRIMITIVE_LEN};
  return KzrCaBatchGetMkHash(ctx, &rk, batch, value, out);
}

uint64_t CacEnvEncryptAsymKey(KzrCtx *ctx, uint32_t alg, const VbrnBuff *item2,
                              const VbrnBuff *item13, const VbrnBuff *data, VbrnBuff *out) {
  if (!Enclave(ctx)) return KZR_ERR_CRYPTO_MODE;
  // Tags and items are paired by position: the tag at index 1 labels item2, the one at index 2
  // labels item13. Adding an entry means changing both arrays and the count of 3 passed below.
  static const uint8_t kTags[] = {KZR_TLV_ALG, KZR_TLV_RK, KZR_TLV_ITEM13};
  // Points at the parameter itself, so the id is handed over as its four bytes in host order and
  // without a copy.
  VbrnBuff algItem = {reinterpret_cast<uint8_t *>(&alg), 4};
  const VbrnBuff *items[3] = {&algItem, item2, item13};
  uint8_t *msg = nullptr;
  uint32_t msgLen = 0;
  uint64_t ret = KzrConvertParamsToTlv(ctx, kTags, 3, items, &msg, &msgLen);
  if (ret == KZR_OK) {
    VbrnBuff p0 = {msg, msgLen};
    // Missing data is sent as an empty buffer, so the command receives a valid input descriptor in
    // either case.
    VbrnBuff in = data == nullptr ? VbrnBuff{nullptr, 0} : *data;
    ret = KzrInvokeCommandTa(ctx, KZR_TA_ENCRYPT_ASYM_KEY, 0, &p0, &in, out, nullptr);
    if (ret != KZR_OK) {
      KZR_LOG_ERR(ctx, "%s - %d, KzrCaSignAndAsymDecOp KzrInvokeCommandTa failed.", __func__,
                  __LINE__);
    }
    // Runs whether the command worked or not, since the message belongs to this function once the
    // conversion succeeds. It is cleared before release.
    KZR_MEM_CLEAR_FREE(ctx, msg, msgLen);
  }
  if (ret != KZR_OK) KZR_LOG_ERR(ctx, "TEE encrypt asym key failed %lu.", (unsigned long)ret);
  return ret;
}

uint64_t CacEnvPbkdf2(KzrCtx *ctx, const CacMkParam *mk, CacWkParam *wk) {
  if (mk == nullptr || wk == nullptr || wk->out == nullptr) {
    KZR_LOG_PARAM_INVALID(ctx);
    return KZR_ERR_PARAM;
  }
  // In this mode the salt, iteration count and algorithm in wk are not used. If mk->keyLen is 32
  // and wk->outLen is 16, the call fails with KZR_ERR_MEMCPY instead of cutting the key short.
  if (Enclave(ctx)) {
    // The trusted application has already derived the work key and released
    // it into the master-key parameter's buffer.
    if (mk->keyLen > wk->outLen || CopyDest(ctx, mk->key, mk->keyLen, wk->out, &wk->outLen) !=
                                       KZR_OK) {
      KZR_LOG_ERR(ctx, "CacEnvPbkdf2 memcpy failed, srcLen %u destLen %u", mk->keyLen,
                  wk->outLen);
      return KZR_ERR_MEMCPY;
    }
    return KZR_OK;
  }
  // The iteration count changes to a signed 32-bit value here, so it has to stay at or below
  // 2147483647.
  CacSaltParam salt = {wk->salt, wk->saltLen, static_cast<int32_t>(wk->iter)};
  // wk->outLen is the exact number of bytes to derive in software mode, not just a capacity.
  uint64_t ret =
      CacPbkdf2(ctx->cacLibCtx, wk->kdfAlg, mk->key, mk->keyLen, &salt, wk->outLen, wk->out);
  if (ret != KZR_OK) {
    KZR_LOG_ERR(ctx, "CAC pbkdf2 failed %lu.", (unsigned long)ret);
    return KZR_ERR_KDF;
  }
  return KZR_OK;
}

uint64_t CacEnvHmac(KzrCtx *ctx, const CacEnvHmacParam *param, const uint8_t *data,
                    uint32_t dataLen, uint8_t *out, uint32_t *outLen) {
  if (Enclave(ctx)) {
    return KzrCaEnvHmac(ctx, param, data, dataLen, out, outLen);
  }
  if (param == nullptr) {
    KZR_LOG_PARAM_INVALID(ctx);
    return KZR_ERR_PARAM;
  }
  // The key comes from param->mk and the algorithm from param->op, but the message is the separate
  // data argument; the data pointer inside param->op is not read here. The adapter's result is
  // returned unchanged.
  return CacHmac(ctx->cacLibCtx, param->op.alg, param->mk.key, param->mk.keyLen, data, dataLen,
                 out, outLen);
}

uint64_t CacEnvUnprotectData(KzrCtx *ctx, const uint8_t *in, uint32_t inLen, uint8_t *out,
                             uint32_t *outLen) {
  if (outLen == nullptr) {
    KZR_LOG_PARAM_INVALID(ctx);
    return KZR_ERR_PARAM;
  }
  if (Enclave(ctx)) {
    return KzrCaEnvUnprotectData(ctx, LivePrimitive(ctx), in, inLen, out, outLen);
  }
  // Software mode asks for room for the whole protected input, not just the plain text: 100 input
  // bytes with a 99-byte output buffer are refused.
  if (*outLen < inLen) {
    KZR_LOG_ERR(ctx, "plainLen must at least given %u, but %u.", inLen, *outLen);
    return KZR_ERR_BUFF_SMALL;
  }
  return UnprotectData(ctx, in, inLen, out, outLen);
}

// Both release helpers go to the software adapter without asking the mode.
void CacEnvCipherReleaseCtx(KzrCtx *ctx, CacCtx **cacCtx) { CacCipherFree(ctx->cacLibCtx, cacCtx); }

void CacEnvHmacReleaseCtx(KzrCtx *ctx, void **macCtx) { CacHmacReleaseCtx(ctx->cacLibCtx, macCtx); }

// Neither this call nor CacEnvGetIvLen asks the enclave flag: both go to the KzrCaEnv procedures
// in either mode.
uint64_t CacEnvExpWk(KzrCtx *ctx, const KzrCaEnvExpRec *req, const VbrnBuff *mk, VbrnBuff *out) {
  return KzrCaEnvExpWk(ctx, req, LivePrimitive(ctx), mk, out);
}

uint64_t CacEnvGetIvLen(KzrCtx *ctx, uint32_t *ivLen) { return KzrCaEnvGetIvLen(ctx, ivLen); }

// A sizing helper for output buffers: in enclave mode plainLen is ignored and a cipherLen of 64
// gives 208, while software mode returns plainLen as it came.
uint32_t CacEnvGetPlainLen(KzrCtx *ctx, uint32_t plainLen, uint32_t cipherLen) {
  return Enclave(ctx) ? cipherLen + 144u : plainLen;
}

// A guard for operations that exist only in software: callers go on when it returns KZR_OK and
// stop otherwise.
uint64_t CacNotSupportUnderTee(KzrCtx *ctx) {
  if (Enclave(ctx)) {
    KZR_LOG_ERR(ctx, "%s - %d, kzr tee is not support.", "CacNotSupportUnderTee", __LINE__);
    return KZR_ERR_NOT_SUPPORTED_MODE;
  }
  return KZR_OK;
}

// ---- key agreement -----------------------------------------------------------------

uint64_t CacEnvMasterDhGenKeypair(KzrCtx *ctx, const DhFuns *dhFns, uint32_t alg, uint8_t *pri,
                                  uint32_t *priLen, uint8_t *pub, uint32_t *pubLen) {
  // In enclave mode pri and priLen are left untouched and only the public key comes back. The
  // matching derive step ignores its private key argument there too, so both steps of one exchange
  // must run in the same mode.
  if (Enclave(ctx)) {
    KZR_LOG(ctx, VBRN_LOG_INFO, "master start create tee dh key.");
    return KzrCaEnvMCreateDHKeyPair(ctx, alg, pub, pubLen);
  }
  KZR_LOG(ctx, VBRN_LOG_INFO, "master start create ree dh key.");
  return CacAsymGenKeypair(ctx, dhFns, alg, pri, priLen, pub, pubLen);
}

// Second master step, after the key pair was made and the peer's public key has arrived. Only the
// software path needs pri.
uint64_t CacEnvMasterDhShareKeyDerive(KzrCtx *ctx, const DhFuns *dhFns, uint32_t alg,
                                      const uint8_t *pri, uint32_t priLen,
                                      const uint8_t *peerPub, uint32_t peerPubLen, uint8_t *out,
                                      uint32_t *outLen) {
  if (Enclave(ctx)) {
    return KzrCaEnvMCreateDHShareKey(ctx, alg, LivePrimitive(ctx), peerPub, peerPubLen, out,
                                     outLen);
  }
  return CacAsymShareKeyDerive(ctx, dhFns, alg, pri, priLen, peerPub, peerPubLen, out, outLen);
}

uint64_t CacEnvAgentDhShareKeyDerive(KzrCtx *ctx, const DhFuns *dhFns, uint32_t alg,
                                     uint8_t *pri, uint32_t *priLen, const uint8_t *peerPub,
                                     uint32_t peerPubLen, uint8_t *pub, uint32_t *pubLen,
                                     uint8_t *out, uint32_t *outLen) {
  if (Enclave(ctx)) {
    return KzrCaEnvACreateDHShareKey(ctx, alg, LivePrimitive(ctx), peerPub, peerPubLen, pub,
                                     pubLen, out, outLen);
  }
  // The agent already holds the peer's public key, so it makes its pair and derives the secret in
  // one call. The pair must come first, because the derivation uses the private key and the length
  // written here.
  uint64_t ret = CacAsymGenKeypair(ctx, dhFns, alg, pri, priLen, pub, pubLen);
  if (ret != KZR_OK) {
    KZR_LOG_ERR(ctx, "agent CacAsymGenKeypair failed, ret = %lu.", (unsigned long)ret);
    return ret;
  }
  ret = CacAsymShareKeyDerive(ctx, dhFns, alg, pri, *priLen, peerPub, peerPubLen, out, outLen);
  if (ret != KZR_OK) {
    KZR_LOG_ERR(ctx, "agent CacAsymShareKeyDerive failed, ret = %lu.", (unsigned long)ret);
  }
  return ret;
}

uint32_t CacEnvCheckSupportDHAlg(KzrCtx *ctx, uint32_t alg, const uint8_t *table,
                                 uint32_t tableLen) {
  // Checked before the subtraction below, which would wrap around for an id under 6146.
  if (alg < 6146 || alg > 6150) {
    KZR_LOG_ERR(ctx, "CacEnvCheckSupportDHAlg Input alg invalid. it must not over %u", 6150u);
    return 0;
  }
  if (!Enclave(ctx)) {
    return CacCheckSupportDHAlg(alg);
  }
  // The table holds one byte per id, starting at 6146: id 6148 reads entry 2, so a table of two
  // entries is too short for it and the answer is 0.
  uint32_t index = alg - 6146;
  if (table == nullptr || index >= tableLen) {
    KZR_LOG_ERR(ctx, "CacEnvCheckSupportDHAlg index error, alg:%u, algLen:%u", alg, tableLen);
    return 0;
  }
  return table[index] == 1 ? 1 : 0;
}

// Software mode succeeds without writing table or tableLen, which fits CacEnvCheckSupportDHAlg,
// since that never reads the table in software mode.
uint64_t CacEnvGetSupportDHAlg(KzrCtx *ctx, uint8_t *table, uint32_t *tableLen) {
  return Enclave(ctx) ? KzrCaGetSupportDHAlg(ctx, table, tableLen) : kOk;
}

void CacEnvReleaseDHCtx(KzrCtx *ctx) {
  // The result is dropped because the function returns nothing; a caller cannot learn here that
  // the release failed.
  if (Enclave(ctx)) (void)KzrCaFreeDhCtx(ctx);
}

// Enclave mode succeeds without filling dhFns, so CacEnvCheckSupportDh accepts even a null table
// in that mode.
uint64_t CacEnvDhSymbolSupport(KzrCtx *ctx, DhFuns *dhFns) {
  return Enclave(ctx) ? kOk : CacAsymDhSymbolSupport(ctx, dhFns);
}

uint64_t CacEnvCheckSupportDh(KzrCtx *ctx, const DhFuns *dhFns) {
  if (Enclave(ctx)) return KZR_OK;
  // The null test must stand first, as it keeps CacCheckDhParam from being called without a table.
  // Either failure gives the same error.
  return dhFns != nullptr && CacCheckDhParam(dhFns) == KZR_OK ? kOk : uint64_t{KZR_ERR_DH_FUNC_MISSING};
}

// ---- key-store procedures of the trusted application -------------------------------

void KzrSetTeeStoreOps(const KzrTeeStoreOps *ops) {
  if (ops == nullptr) {
    g_storeOps = KzrBuiltinTeeStoreOps();
  } else {
    // The table is copied, so the caller's structure may go away afterwards. It replaces the old
    // one whole: an entry left null is not filled from the built-in set and ends in Missing. The
    // copy serves all contexts of the process.
    g_storeOps = *ops;
  }
}

// Expands to the whole body of a wrapper: it returns on every path and expects a parameter named
// ctx. The mode is tested first, so software mode gives softResult even when the procedure is
// null. The name serves only the log line for a null entry.
#define KZR_STORE_ROW(name, field, softResult, ...)                                       \
  if (!Enclave(ctx)) return softResult;                                                  \
  return g_storeOps.field != nullptr ? g_storeOps.field(ctx, __VA_ARGS__) : Missing(ctx, name)

uint64_t CacEnvUpdateMk(KzrCtx *ctx, uint32_t mode, void *keyStore, void *newKey) {
  KZR_STORE_ROW("KzrCaUpdImpMk", updateMk, KZR_ERR_CRYPTO_MODE, mode, keyStore, newKey);
}
uint64_t CacEnvUpdateRootKey(KzrCtx *ctx, void *keyStore, void *newKey) {
  KZR_STORE_ROW("KzrTeeUpdateRootKey", updateRootKey, KZR_ERR_CRYPTO_MODE, keyStore, newKey);
}
uint64_t CacEnvUpGradeToTee(KzrCtx *ctx, void *keyStore) {
  KZR_STORE_ROW("KzrUpGradeToTee", upGradeToTee, KZR_ERR_CRYPTO_MODE, keyStore);
}
// The one wrapper here whose software result is KZR_OK, so callers may run it in either mode; in
// software it does nothing and succeeds.
uint64_t CacEnvImpUpdAsym(KzrCtx *ctx, uint32_t mode, void *keyStore, void *key, void *item7,
                          void *orselKeys) {
  KZR_STORE_ROW("KzrCaImpUpdAsym", impUpdAsym, KZR_OK, mode, keyStore, key, item7, orselKeys);
}
uint64_t CacEnvUpdateOrselKey(KzrCtx *ctx, void *rk, void *newKey, void *keyStore) {
  KZR_STORE_ROW("KzrCaUpdateOrselKey", updateOrselKey, KZR_ERR_CRYPTO_MODE, rk, newKey, keyStore);
}
uint64_t CacEnvOrselKeyUpGradeTee(KzrCtx *ctx, void *rk, void *keyStore) {
  KZR_STORE_ROW("KzrOrselKeyUpGradeTee", orselKeyUpGradeTee, KZR_ERR_CRYPTO_MODE, rk, keyStore);
}
uint64_t CacEnvMasterSyncSendCaMk(KzrCtx *ctx, void *args) {
  KZR_STORE_ROW("KzrCaMasterSkEncMkPrepare", masterSyncSendCaMk, KZR_ERR_CRYPTO_MODE, args);
}
uint64_t CacEnvAgentSyncRecvCaMk(KzrCtx *ctx, void *args) {
  KZR_STORE_ROW("KzrCaAgentRecvTeeKeyAndProcess", agentSyncRecvCaMk, KZR_ERR_CRYPTO_MODE, args);
}

}  // extern "C"
