// The client side of the key-management trusted application: the session,
// one builder per command (TLV request plus memory references), and the
// wrappers that map the crypto environment's parameter records onto them.
#include <string.h>

#include "cac_env.h"
#include "kzr_ctx.h"
#include "kzr_default.h"
#include "kzr_tee.h"

namespace {

using InitContextFn = TEEC_Result (*)(const char *, TEEC_Context *);
using FinalContextFn = void (*)(TEEC_Context *);
using OpenSessionFn = TEEC_Result (*)(TEEC_Context *, TEEC_Session *, const TEEC_UUID *,
                                      uint32_t, const void *, TEEC_Operation *, uint32_t *);
using CloseSessionFn = void (*)(TEEC_Session *);

template <typename Fn>
Fn Lookup(const char *name) {
  return reinterpret_cast<Fn>(VbrnGetDlsym(nullptr, name));
}

VbrnBuff U32Item(uint32_t *v) { return {reinterpret_cast<uint8_t *>(v), 4}; }

VbrnBuff RkItem(const uint8_t *rk) {
  return {const_cast<uint8_t *>(rk), rk == nullptr ? 0u : KZR_SRK_PRIMITIVE_LEN};
}

// Builds the request, sends it as parameter p0 of command id, and clears and
// frees the request on every path (requests can carry plain keys).
uint64_t Send(KzrCtx *ctx, uint32_t id, const uint8_t *tags, uint32_t count,
              const VbrnBuff *const *items, VbrnBuff *p1, VbrnBuff *p2, VbrnBuff *p3) {
  uint8_t *msg = nullptr;
  uint32_t msgLen = 0;
  uint64_t ret = KzrConvertParamsToTlv(ctx, tags, count, items, &msg, &msgLen);
  if (ret != KZR_OK) {
    return ret;
  }
  VbrnBuff p0 = {msg, msgLen};
  ret = KzrInvokeCommandTa(ctx, id, 0, &p0, p1, p2, p3);
  KZR_MEM_CLEAR_FREE(ctx, msg, msgLen);
  return ret;
}

void LogMkInvokeFailed(KzrCtx *ctx, const char *fn, int line) {
  KZR_LOG_ERR(ctx, "%s - %d, MkInvokeCommand failed.", fn, line);
}

}  // namespace

extern "C" {

void KzrTeeSetTaPath(TEEC_Context *context, const char *path) { context->ta_path = path; }

// ---- session ----------------------------------------------------------------------

uint64_t KzrCaInitTee(KzrCtx *ctx, const KzrCaTeeParam *param) {
  if (ctx == nullptr || param == nullptr) {
    KZR_LOG(ctx, VBRN_LOG_ERROR, "%s - %d, parameter invalid.", "KzrCaInitTee", __LINE__);
    return KZR_ERR_PARAM;
  }
  KzrCaTeeSession *s =
      static_cast<KzrCaTeeSession *>(KZR_MEM_ALLOC(ctx, sizeof(KzrCaTeeSession)));
  if (s == nullptr) {
    KZR_LOG_ERR(ctx, "Allocate Memory(size=%u) fail.", (unsigned)sizeof(KzrCaTeeSession));
    return KZR_ERR_MALLOC;
  }
  memset(s, 0, sizeof(*s));
  s->uuid = param->uuid;
  InitContextFn initContext = Lookup<InitContextFn>("TEEC_InitializeContext");
  if (initContext == nullptr) {
    KZR_LOG_ERR(ctx, "dlsym TEEC_InitializeContext failed");
    KZR_MEM_FREE(ctx, s);
    return KZR_ERR_TEE_FUNC_MISSING;
  }
  TEEC_Result r = initContext(nullptr, &s->context);
  if (r != TEEC_SUCCESS) {
    KZR_LOG_ERR(ctx, "TEEC_InitializeContext %u", r);
    KZR_MEM_FREE(ctx, s);
    return KzrConvertGpToKzr(r);
  }
  KzrTeeSetTaPath(&s->context, param->taPath);
  FinalContextFn finalContext = Lookup<FinalContextFn>("TEEC_FinalizeContext");
  OpenSessionFn openSession = Lookup<OpenSessionFn>("TEEC_OpenSession");
  if (openSession == nullptr) {
    KZR_LOG_ERR(ctx, "Dlsym TEEC_OpenSession failed");
    if (finalContext != nullptr) finalContext(&s->context);
    KZR_MEM_FREE(ctx, s);
    return KZR_ERR_TEE_FUNC_MISSING;
  }
  TEEC_Operation op;
  memset(&op, 0, sizeof(op));
  op.started = 1;
  op.paramTypes =
      TEEC_PARAM_TYPES(TEEC_NONE, TEEC_NONE, TEEC_MEMREF_TEMP_INPUT, TEEC_MEMREF_TEMP_INPUT);
  uint32_t origin = 0;
  r = openSession(&s->context, &s->session, &s->uuid, TEEC_LOGIN_IDENTIFY, nullptr, &op, &origin);
  KzrSetFaultCode(ctx, 1, r);
  if (r != TEEC_SUCCESS) {
    KZR_LOG_ERR(ctx, "TEEC_OpenSession failed %x origin %u", r, origin);
    if (finalContext != nullptr) {
      finalContext(&s->context);
    } else {
      KZR_LOG_ERR(ctx, "dlsym TEEC_FinalizeContext failed");
    }
    KZR_MEM_FREE(ctx, s);
    return KzrConvertGpToKzr(r);
  }
  ctx->teeSession = s;
  ctx->teeOpen = 1;
  return KZR_OK;
}

uint64_t KzrCaFinalTee(KzrCtx *ctx) {
  if (ctx == nullptr || ctx->teeSession == nullptr) {
    KZR_LOG(ctx, VBRN_LOG_ERROR, "%s - %d, parameter invalid.", "KzrCaFinalTee", __LINE__);
    return KZR_ERR_PARAM;
  }
  if (ctx->teeOpen == 1) {
    CloseSessionFn closeSession = Lookup<CloseSessionFn>("TEEC_CloseSession");
    FinalContextFn finalContext = Lookup<FinalContextFn>("TEEC_FinalizeContext");
    if (closeSession == nullptr || finalContext == nullptr) {
      KZR_LOG_ERR(ctx, "Dlsym TEEC_CloseSession or TEEC_FinalizeContext failed");
      return KZR_ERR_TEE_FUNC_MISSING;
    }
    closeSession(&ctx->teeSession->session);
    finalContext(&ctx->teeSession->context);
  }
  KZR_MEM_CLEAR_FREE(ctx, ctx->teeSession, sizeof(KzrCaTeeSession));
  ctx->teeSession = nullptr;
  ctx->teeOpen = 0;
  return KZR_OK;
}

// ---- command builders ------------------------------------------------------------

uint64_t KzrCaCreateRk(KzrCtx *ctx, uint8_t *primitive, uint32_t len) {
  VbrnBuff p0 = {primitive, len};
  return KzrInvokeCommandTa(ctx, KZR_TA_CREATE_RK, 0, &p0, nullptr, nullptr, nullptr);
}

uint64_t KzrCaCreateMk(KzrCtx *ctx, uint32_t alg, uint32_t keyLen, const VbrnBuff *rk,
                       VbrnBuff *blob, VbrnBuff *hash) {
  static const uint8_t kTags[] = {KZR_TLV_ALG, KZR_TLV_KEY, KZR_TLV_RK};
  VbrnBuff algItem = U32Item(&alg);
  VbrnBuff lenItem = U32Item(&keyLen);
  const VbrnBuff *items[3] = {&algItem, &lenItem, rk};
  uint8_t work[KZR_TA_MK_BLOB_LEN];
  VbrnBuff out = {work, sizeof(work)};
  VbrnBuff h = hash == nullptr ? VbrnBuff{nullptr, 0} : *hash;
  uint64_t ret = Send(ctx, KZR_TA_CREATE_MK, kTags, 3, items, nullptr, &out, &h);
  if (ret != KZR_OK) {
    LogMkInvokeFailed(ctx, __func__, __LINE__);
  } else if (CopyDest(ctx, work, out.len, blob->data, &blob->len) != KZR_OK) {
    KZR_LOG_ERR(ctx, "%s - %d, memcpy failed.", __func__, __LINE__);
    ret = KZR_ERR_MEMCPY;
  } else if (hash != nullptr) {
    hash->len = h.len;
  }
  memset(work, 0, sizeof(work));
  return ret;
}

uint64_t KzrCaImpExpMk(KzrCtx *ctx, const KzrCaImpExpReq *req, VbrnBuff *out, VbrnBuff *out2) {
  static const uint8_t kTags[] = {KZR_TLV_ALG,  KZR_TLV_MODE, KZR_TLV_RK,     KZR_TLV_ITEM7,
                                  KZR_TLV_KEY,  KZR_TLV_FLAG, KZR_TLV_ITEM13, KZR_TLV_ITEM17};
  if (req == nullptr || out == nullptr || out->data == nullptr ||
      out->len > UINT32_MAX - KZR_TA_IMPEXP_EXTRA) {
    KZR_LOG_PARAM_INVALID(ctx);
    return KZR_ERR_PARAM;
  }
  uint32_t alg = req->alg, mode = req->mode, flag = req->flag;
  VbrnBuff algItem = U32Item(&alg);
  VbrnBuff modeItem = U32Item(&mode);
  VbrnBuff flagItem = U32Item(&flag);
  const VbrnBuff *items[8] = {&algItem, &modeItem, req->rk,     req->item7,
                              req->key, &flagItem, req->item13, req->item17};
  uint32_t workLen = out->len + KZR_TA_IMPEXP_EXTRA;
  uint8_t *work = static_cast<uint8_t *>(KZR_MEM_ALLOC(ctx, workLen));
  if (work == nullptr) {
    return KZR_ERR_MALLOC;
  }
  VbrnBuff w = {work, workLen};
  uint64_t ret = Send(ctx, KZR_TA_IMP_EXP_MK, kTags, 8, items, nullptr, &w, out2);
  if (ret != KZR_OK) {
    LogMkInvokeFailed(ctx, __func__, __LINE__);
  } else if (w.len > out->len) {
    KZR_LOG_ERR(ctx, "MkInvokeCommand failed. dest len %u, src len %u", out->len, w.len);
    ret = KZR_ERR_BUFF_SMALL;
  } else {
    memcpy(out->data, work, w.len);
    out->len = w.len;
  }
  KZR_MEM_CLEAR_FREE(ctx, work, workLen);
  return ret;
}

uint64_t KzrCaExpWk(KzrCtx *ctx, const uint32_t request[6], const VbrnBuff *rk,
                    const VbrnBuff *blob, const VbrnBuff *derivation, VbrnBuff *out) {
  static const uint8_t kTags[] = {KZR_TLV_REQUEST, KZR_TLV_RK, KZR_TLV_KEY, KZR_TLV_IV};
  uint32_t words[6];
  memcpy(words, request, sizeof(words));
  VbrnBuff reqItem = {reinterpret_cast<uint8_t *>(words), sizeof(words)};
  const VbrnBuff *items[4] = {&reqItem, rk, blob, derivation};
  uint64_t ret = Send(ctx, KZR_TA_EXP_WK, kTags, 4, items, nullptr, out, nullptr);
  if (ret != KZR_OK) {
    KZR_LOG_ERR(ctx, "%s - %d, KzrInvokeCommandTa failed.", __func__, __LINE__);
  }
  return ret;
}

uint64_t KzrCaHmac(KzrCtx *ctx, const uint32_t request[6], const VbrnBuff *rk,
                   const VbrnBuff *blob, const VbrnBuff *hash, const VbrnBuff *data,
                   VbrnBuff *mac) {
  static const uint8_t kTags[] = {KZR_TLV_REQUEST, KZR_TLV_RK, KZR_TLV_KEY, KZR_TLV_IV};
  uint32_t words[6];
  memcpy(words, request, sizeof(words));
  VbrnBuff reqItem = {reinterpret_cast<uint8_t *>(words), sizeof(words)};
  const VbrnBuff *items[4] = {&reqItem, rk, blob, hash};
  VbrnBuff in = data == nullptr ? VbrnBuff{nullptr, 0} : *data;
  uint64_t ret = Send(ctx, KZR_TA_HMAC, kTags, 4, items, &in, mac, nullptr);
  if (ret != KZR_OK) {
    KZR_LOG_ERR(ctx, "%s - %d, KzrCaHmac KzrInvokeCommandTa failed.", __func__, __LINE__);
  }
  return ret;
}

uint64_t KzrCaFreeCtx(KzrCtx *ctx, uint8_t **handle) {
  if (handle == nullptr || *handle == nullptr) {
    KZR_LOG_PARAM_INVALID(ctx);
    return KZR_ERR_PARAM;
  }
  VbrnBuff p0 = {*handle, 8};
  uint64_t ret = KzrInvokeCommandTa(ctx, KZR_TA_FREE_CTX, 0, &p0, nullptr, nullptr, nullptr);
  KZR_MEM_CLEAR_FREE(ctx, *handle, 8);
  *handle = nullptr;
  return ret;
}

uint64_t KzrCaFreeDhCtx(KzrCtx *ctx) {
  return KzrInvokeCommandTa(ctx, KZR_TA_FREE_DH_CTX, 0, nullptr, nullptr, nullptr, nullptr);
}

uint64_t KzrCaMCreateDHKeyPair(KzrCtx *ctx, uint32_t dhAlg, VbrnBuff *pub) {
  static const uint8_t kTags[] = {KZR_TLV_DH_ALG};
  VbrnBuff algItem = U32Item(&dhAlg);
  const VbrnBuff *items[1] = {&algItem};
  uint64_t ret = Send(ctx, KZR_TA_M_CREATE_DH_KEYPAIR, kTags, 1, items, nullptr, pub, nullptr);
  if (ret != KZR_OK) LogMkInvokeFailed(ctx, __func__, __LINE__);
  return ret;
}

static uint64_t DhShare(KzrCtx *ctx, uint32_t id, uint32_t dhAlg, const VbrnBuff *rk,
                        const VbrnBuff *peerPub, VbrnBuff *pub, VbrnBuff *share) {
  static const uint8_t kTags[] = {KZR_TLV_RK, KZR_TLV_ALG, KZR_TLV_DH_ALG};
  uint32_t symAlg = CfgGetSymAlg(ctx);
  VbrnBuff symItem = U32Item(&symAlg);
  VbrnBuff dhItem = U32Item(&dhAlg);
  const VbrnBuff *items[3] = {rk, &symItem, &dhItem};
  VbrnBuff peer = peerPub == nullptr ? VbrnBuff{nullptr, 0} : *peerPub;
  uint64_t ret = id == KZR_TA_A_CREATE_DH_SHAREKEY
                     ? Send(ctx, id, kTags, 3, items, &peer, pub, share)
                     : Send(ctx, id, kTags, 3, items, &peer, share, nullptr);
  if (ret != KZR_OK) LogMkInvokeFailed(ctx, __func__, __LINE__);
  return ret;
}

uint64_t KzrCaACreateDHShareKey(KzrCtx *ctx, uint32_t dhAlg, const VbrnBuff *rk,
                                const VbrnBuff *peerPub, VbrnBuff *pub, VbrnBuff *share) {
  return DhShare(ctx, KZR_TA_A_CREATE_DH_SHAREKEY, dhAlg, rk, peerPub, pub, share);
}

uint64_t KzrCaMCreateDHShareKey(KzrCtx *ctx, uint32_t dhAlg, const VbrnBuff *rk,
                                const VbrnBuff *peerPub, VbrnBuff *share) {
  return DhShare(ctx, KZR_TA_M_CREATE_DH_SHAREKEY, dhAlg, rk, peerPub, nullptr, share);
}

uint64_t KzrCaBatchGetMkHash(KzrCtx *ctx, const VbrnBuff *rk, const VbrnBuff *batch,
                             uint32_t value, VbrnBuff *out) {
  static const uint8_t kTags[] = {KZR_TLV_RK, KZR_TLV_KEY, KZR_TLV_ITEM7};
  VbrnBuff valueItem = U32Item(&value);
  const VbrnBuff *items[3] = {rk, batch, &valueItem};
  uint64_t ret = Send(ctx, KZR_TA_BATCH_GET_MK_HASH, kTags, 3, items, nullptr, out, nullptr);
  if (ret != KZR_OK) LogMkInvokeFailed(ctx, __func__, __LINE__);
  return ret;
}

uint64_t KzrCaGetSupportDHAlg(KzrCtx *ctx, uint8_t *table, uint32_t *tableLen) {
  if (table == nullptr || tableLen == nullptr) {
    KZR_LOG_PARAM_INVALID(ctx);
    return KZR_ERR_PARAM;
  }
  VbrnBuff out = {table, *tableLen};
  uint64_t ret = KzrInvokeCommandTa(ctx, KZR_TA_GET_SUPPORT_DH_ALG, 0, nullptr, nullptr, &out,
                                    nullptr);
  if (ret != KZR_OK) {
    KZR_LOG_ERR(ctx, "%s - %d, KzrCaGetSupportDHAlg failed, ret = %lu.", __func__, __LINE__,
                (unsigned long)ret);
    return ret;
  }
  *tableLen = out.len;
  return KZR_OK;
}

uint64_t KzrCaUpdateSrk(KzrCtx *ctx, const VbrnBuff *rk) {
  static const uint8_t kTags[] = {KZR_TLV_RK};
  const VbrnBuff *items[1] = {rk};
  uint8_t *msg = nullptr;
  uint32_t msgLen = 0;
  uint64_t ret = KzrConvertParamsToTlv(ctx, kTags, 1, items, &msg, &msgLen);
  if (ret != KZR_OK) {
    return ret;
  }
  VbrnBuff p0 = {msg, msgLen};
  ret = KzrInvokeCommandTa(ctx, KZR_TA_UPDATE_SRK, 0, &p0, nullptr, nullptr, nullptr);
  if (ret != KZR_OK) {
    KZR_LOG_ERR(ctx, "KzrCaUpdateSrk invoke command failed.");
  }
  KZR_MEM_CLEAR_FREE(ctx, msg, msgLen);
  return ret;
}

// ---- environment wrappers --------------------------------------------------------

uint64_t KzrCaEnvTeeInit(KzrCtx *ctx, const KzrCaTeeParam *param) {
  uint64_t ret = KzrCaInitTee(ctx, param);
  if (ret != KZR_OK) KZR_LOG_ERR(ctx, "TEE init failed %lu.", (unsigned long)ret);
  return ret;
}

uint64_t KzrCaEnvTeeUninit(KzrCtx *ctx) {
  uint64_t ret = KzrCaFinalTee(ctx);
  if (ret != KZR_OK) {
    KZR_LOG_ERR(ctx, "TEE destory failed %lu.", (unsigned long)ret);
    return ret;
  }
  PriKzrSysSetEnclave(ctx, 0);
  return KZR_OK;
}

uint64_t KzrCaEnvCreateRk(KzrCtx *ctx, uint8_t *primitive) {
  uint64_t ret = KzrCaCreateRk(ctx, primitive, KZR_SRK_PRIMITIVE_LEN);
  if (ret != KZR_OK) KZR_LOG_ERR(ctx, "TEE createRk failed %lu.", (unsigned long)ret);
  return ret;
}

uint64_t KzrCaEnvCreateMk(KzrCtx *ctx, uint32_t keyLen, const CacRkParam *rk, CacMkParam *mk) {
  if (rk == nullptr || mk == nullptr || mk->key == nullptr) {
    KZR_LOG_PARAM_INVALID(ctx);
    return KZR_ERR_PARAM;
  }
  VbrnBuff rkItem = {rk->rk, rk->rkLen};
  VbrnBuff key = {mk->key, mk->keyLen};
  VbrnBuff hash = {mk->hash, mk->hashLen};
  uint64_t ret = KzrCaCreateMk(ctx, mk->alg, keyLen, &rkItem, &key, mk->hash ? &hash : nullptr);
  if (ret != KZR_OK) {
    KZR_LOG_ERR(ctx, "TEE registeMk failed %lu.", (unsigned long)ret);
    return ret;
  }
  mk->keyLen = key.len;
  if (mk->hash != nullptr) mk->hashLen = hash.len;
  return KZR_OK;
}

uint64_t KzrCaEnvRegisterMk(KzrCtx *ctx, uint32_t kind, const VbrnBuff *keyPart2,
                            const VbrnBuff *key, const CacRkParam *rk, CacMkParam *mk) {
  if (key == nullptr || rk == nullptr || mk == nullptr || mk->key == nullptr) {
    KZR_LOG_PARAM_INVALID(ctx);
    return KZR_ERR_PARAM;
  }
  bool ok = kind == KZR_TA_MODE_REGISTER
                ? key->len >= 1 && key->len <= 232 && keyPart2 != nullptr && keyPart2->len >= 1 &&
                      keyPart2->len <= 136
                : key->len >= 1 && key->len <= 112;
  if (!ok) {
    KZR_LOG_ERR(ctx, "The input key length is too long.");
    KZR_LOG_ERR(ctx, "The input key length is too long.");
    return KZR_ERR_KEY_LEN_CFG;
  }
  VbrnBuff rkItem = {rk->rk, rk->rkLen};
  KzrCaImpExpReq req = {mk->alg, kind, &rkItem, kind == KZR_TA_MODE_REGISTER ? keyPart2 : nullptr,
                        key,     0,    nullptr, nullptr};
  VbrnBuff out = {mk->key, mk->keyLen};
  VbrnBuff hash = {mk->hash, mk->hashLen};
  uint64_t ret = KzrCaImpExpMk(ctx, &req, &out, mk->hash != nullptr ? &hash : nullptr);
  if (ret != KZR_OK) {
    KZR_LOG_ERR(ctx, "KzrCaImpExpMk fail %lu.", (unsigned long)ret);
    return ret;
  }
  mk->keyLen = out.len;
  if (mk->hash != nullptr) mk->hashLen = hash.len;
  return KZR_OK;
}

uint64_t KzrCaEnvUnprotectData(KzrCtx *ctx, const uint8_t *primitive, const uint8_t *in,
                               uint32_t inLen, uint8_t *out, uint32_t *outLen) {
  if (primitive == nullptr || outLen == nullptr) {
    KZR_LOG_PARAM_INVALID(ctx);
    return KZR_ERR_PARAM;
  }
  VbrnBuff rk = RkItem(primitive);
  VbrnBuff data = {const_cast<uint8_t *>(in), inLen};
  KzrCaImpExpReq req = {CfgGetSymAlg(ctx), KZR_TA_MODE_EXPORT, &rk, nullptr, &data, 0, nullptr,
                        nullptr};
  VbrnBuff o = {out, *outLen};
  uint64_t ret = KzrCaImpExpMk(ctx, &req, &o, nullptr);
  if (ret != KZR_OK) {
    KZR_LOG_ERR(ctx, "CacEnvImpExpMk fail. %lu", (unsigned long)ret);
    return ret;
  }
  *outLen = o.len;
  return KZR_OK;
}

uint64_t KzrCaEnvHmac(KzrCtx *ctx, const CacEnvHmacParam *p, const uint8_t *data,
                      uint32_t dataLen, uint8_t *out, uint32_t *outLen) {
  if (p == nullptr || outLen == nullptr) {
    KZR_LOG_PARAM_INVALID(ctx);
    return KZR_ERR_PARAM;
  }
  uint32_t request[6] = {p->op.alg, p->op.flag, p->mk.word, p->mk.keyLen, p->lead, p->mk.alg};
  VbrnBuff rk = {p->rk.rk, p->rk.rkLen};
  VbrnBuff blob = {p->blob, p->blobLen};
  VbrnBuff hash = {p->mk.hash, p->mk.hashLen};
  VbrnBuff in = {const_cast<uint8_t *>(data), dataLen};
  VbrnBuff mac = {out, *outLen};
  uint64_t ret = KzrCaHmac(ctx, request, &rk, &blob, &hash, &in, &mac);
  if (ret != KZR_OK) {
    KZR_LOG_ERR(ctx, "KzrCaHmac calculate hmac failed.");
    return ret;
  }
  *outLen = mac.len;
  return KZR_OK;
}

uint64_t KzrCaEnvExpWk(KzrCtx *ctx, const KzrCaEnvExpRec *req, const uint8_t *primitive,
                       const VbrnBuff *mk, VbrnBuff *out) {
  if (req == nullptr || primitive == nullptr || mk == nullptr || out == nullptr) {
    KZR_LOG_PARAM_INVALID(ctx);
    return KZR_ERR_PARAM;
  }
  uint32_t request[6] = {req->w1, 1, req->w2, req->w4, 0, req->w3};
  VbrnBuff rk = RkItem(primitive);
  VbrnBuff derivation = {req->derivation, req->derivationLen};
  uint64_t ret = KzrCaExpWk(ctx, request, &rk, mk, &derivation, out);
  if (ret != KZR_OK) KZR_LOG_ERR(ctx, "KzrCaExpWk failed, ret=%lu", (unsigned long)ret);
  return ret;
}

uint64_t KzrCaEnvMCreateDHKeyPair(KzrCtx *ctx, uint32_t dhAlg, uint8_t *pub, uint32_t *pubLen) {
  if (pub == nullptr || pubLen == nullptr) {
    KZR_LOG_PARAM_INVALID(ctx);
    return KZR_ERR_PARAM;
  }
  VbrnBuff p = {pub, *pubLen};
  uint64_t ret = KzrCaMCreateDHKeyPair(ctx, dhAlg, &p);
  if (ret != KZR_OK) {
    KZR_LOG_ERR(ctx, "KzrCaMCreateDHKeyPair fail. %lu", (unsigned long)ret);
    return ret;
  }
  *pubLen = p.len;
  return KZR_OK;
}

uint64_t KzrCaEnvACreateDHShareKey(KzrCtx *ctx, uint32_t dhAlg, const uint8_t *primitive,
                                   const uint8_t *peerPub, uint32_t peerPubLen, uint8_t *pub,
                                   uint32_t *pubLen, uint8_t *share, uint32_t *shareLen) {
  if (primitive == nullptr || pub == nullptr || pubLen == nullptr || share == nullptr ||
      shareLen == nullptr) {
    KZR_LOG_PARAM_INVALID(ctx);
    return KZR_ERR_PARAM;
  }
  VbrnBuff rk = RkItem(primitive);
  VbrnBuff peer = {const_cast<uint8_t *>(peerPub), peerPubLen};
  VbrnBuff p = {pub, *pubLen};
  VbrnBuff s = {share, *shareLen};
  uint64_t ret = KzrCaACreateDHShareKey(ctx, dhAlg, &rk, &peer, &p, &s);
  if (ret != KZR_OK) {
    KZR_LOG_ERR(ctx, "KzrCaACreateDHShareKey fail. %lu", (unsigned long)ret);
    return ret;
  }
  *pubLen = p.len;
  *shareLen = s.len;
  return KZR_OK;
}

uint64_t KzrCaEnvMCreateDHShareKey(KzrCtx *ctx, uint32_t dhAlg, const uint8_t *primitive,
                                   const uint8_t *peerPub, uint32_t peerPubLen, uint8_t *share,
                                   uint32_t *shareLen) {
  if (primitive == nullptr || share == nullptr || shareLen == nullptr) {
    KZR_LOG_PARAM_INVALID(ctx);
    return KZR_ERR_PARAM;
  }
  VbrnBuff rk = RkItem(primitive);
  VbrnBuff peer = {const_cast<uint8_t *>(peerPub), peerPubLen};
  VbrnBuff s = {share, *shareLen};
  uint64_t ret = KzrCaMCreateDHShareKey(ctx, dhAlg, &rk, &peer, &s);
  if (ret != KZR_OK) {
    KZR_LOG_ERR(ctx, "KzrCaMCreateDHShareKey fail. %lu", (unsigned long)ret);
    return ret;
  }
  *shareLen = s.len;
  return KZR_OK;
}

static uint64_t SkBatch(KzrCtx *ctx, uint32_t id, const KzrCaEnvSkRec *rec,
                       const uint8_t *primitive, const VbrnBuff *item13, const VbrnBuff *batch,
                       VbrnBuff *out) {
  if (rec == nullptr || primitive == nullptr || batch == nullptr || out == nullptr ||
      rec->ivLen > sizeof(rec->iv)) {
    KZR_LOG_PARAM_INVALID(ctx);
    return KZR_ERR_PARAM;
  }
  uint32_t words[6] = {rec->alg, 0, rec->word2, rec->keyLen, 0, rec->word3};
  uint32_t symAlg = CfgGetSymAlg(ctx);
  VbrnBuff reqItem = {reinterpret_cast<uint8_t *>(words), sizeof(words)};
  VbrnBuff algItem = U32Item(&symAlg);
  VbrnBuff rk = RkItem(primitive);
  VbrnBuff iv = {const_cast<uint8_t *>(rec->iv), rec->ivLen};
  VbrnBuff share = {rec->blob, rec->blobLen};
  VbrnBuff in = *batch;
  uint64_t ret;
  if (id == KZR_TA_SK_ENCRYPT_MK) {
    static const uint8_t kTags[] = {KZR_TLV_REQUEST, KZR_TLV_RK, KZR_TLV_IV, KZR_TLV_ITEM13};
    const VbrnBuff *items[4] = {&reqItem, &rk, &iv, item13};
    ret = Send(ctx, id, kTags, 4, items, &share, &in, out);
  } else {
    static const uint8_t kTags[] = {KZR_TLV_REQUEST, KZR_TLV_ALG, KZR_TLV_RK, KZR_TLV_IV,
                                    KZR_TLV_ITEM13};
    const VbrnBuff *items[5] = {&reqItem, &algItem, &rk, &iv, item13};
    ret = Send(ctx, id, kTags, 5, items, &share, &in, out);
  }
  if (ret != KZR_OK) {
    KZR_LOG_ERR(ctx, "%s - %d, KzrCaSkEncryptMk failed.",
                id == KZR_TA_SK_ENCRYPT_MK ? "KzrCaSkEncryptMk" : "KzrCaSkDecryptMk", __LINE__);
  }
  return ret;
}

uint64_t KzrCaEnvSkEncryptMk(KzrCtx *ctx, const KzrCaEnvSkRec *rec, const uint8_t *primitive,
                             const VbrnBuff *item13, const VbrnBuff *batch, VbrnBuff *out) {
  uint64_t ret = SkBatch(ctx, KZR_TA_SK_ENCRYPT_MK, rec, primitive, item13, batch, out);
  if (ret != KZR_OK) KZR_LOG_ERR(ctx, "KzrCaSkEncryptMk fail. %lu", (unsigned long)ret);
  return ret;
}

uint64_t KzrCaEnvSkDecryptMk(KzrCtx *ctx, const KzrCaEnvSkRec *rec, const uint8_t *primitive,
                             const VbrnBuff *item13, const VbrnBuff *batch, VbrnBuff *out) {
  uint64_t ret = SkBatch(ctx, KZR_TA_SK_DECRYPT_MK, rec, primitive, item13, batch, out);
  if (ret != KZR_OK) KZR_LOG_ERR(ctx, "KzrCaEnvSkDecryptMk fail. %lu", (unsigned long)ret);
  return ret;
}

uint64_t KzrCaEnvGetIvLen(KzrCtx *, uint32_t *ivLen) {
  if (ivLen == nullptr) return KZR_ERR_PARAM;
  *ivLen = 16;
  return KZR_OK;
}

}  // extern "C"
