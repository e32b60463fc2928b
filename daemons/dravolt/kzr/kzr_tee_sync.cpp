#include "kzr_tee_sync.h"

#include <openssl/crypto.h>
#include <string.h>

#include "cac_env.h"
#include "kzr_ctx.h"
#include "kzr_sync_batch.h"
#include "vbrn_util.h"

namespace {

constexpr uint32_t kInfoLen = sizeof(KzrOrselMkInfo);
constexpr uint32_t kEncHead = sizeof(KzrSyncEncMk);
constexpr uint32_t kKindMk = KZR_SYNC_CLASS_MK;

const KzrMemMk *MkAt(const VbrnArr *arr, int32_t i) {
  return static_cast<const KzrMemMk *>(VbrnArrGetAt(arr, i));
}

uint32_t Rd32(const uint8_t *p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}

// A zeroed buffer of the registered allocator, cleared and freed on scope exit.
struct Buf {
  KzrCtx *ctx;
  uint8_t *data;
  uint32_t cap;
  uint32_t len = 0;
  Buf(KzrCtx *c, uint32_t n) : ctx(c), data(static_cast<uint8_t *>(KZR_MEM_ALLOC(c, n))), cap(n) {
    if (data != nullptr) memset(data, 0, n);
  }
  ~Buf() {
    if (data != nullptr) KZR_MEM_CLEAR_FREE(ctx, data, cap);
  }
  void Clear() {
    OPENSSL_cleanse(data, len);
    len = 0;
  }
};

// ---- master ----------------------------------------------------------------------------------

// Appends the plain batch record of one master key: key information, kind,
// the two lengths and the blob.
uint64_t CompressOneSendMkToBuff(KzrCtx *ctx, const KzrMemMk *mk, Buf *batch) {
  if (uint64_t{KZR_TEE_PLAIN_HEAD} + mk->keyLen > batch->cap - batch->len) {
    KZR_LOG_ERR(ctx, "CompressOneSendMkToBuff key len not enough");
    return KZR_ERR_BUFF_SMALL;
  }
  KzrOrselMkInfo info;
  uint64_t ret = CopyMkInfoSymToAsym(ctx, &mk->info, &info);
  if (ret != KZR_OK) {
    KZR_LOG_ERR(ctx, "compress to send key CopyMkInfoSymToAsym failed, ret = %lu.", ret);
    return ret;
  }
  uint8_t *p = batch->data + batch->len;
  memcpy(p, &info, kInfoLen);
  p[kInfoLen] = static_cast<uint8_t>(kKindMk);
  uint32_t first = mk->keyLen, second = 0;
  memcpy(p + kInfoLen + 1, &first, 4);
  memcpy(p + kInfoLen + 5, &second, 4);
  memcpy(p + KZR_TEE_PLAIN_HEAD, mk->key, mk->keyLen);
  batch->len += KZR_TEE_PLAIN_HEAD + mk->keyLen;
  return KZR_OK;
}

// The application encrypts one plain batch; each encrypted record goes out
// with its head in network order.
uint64_t BatchSkEncryptAndSend(KzrCtx *ctx, const KzrTeeSyncSendArgs *a, const Buf &batch) {
  Buf out(ctx, KZR_TEE_ENC_BATCH_LEN);
  if (out.data == nullptr) return KZR_ERR_MALLOC;
  VbrnBuff in = {batch.data, batch.len}, o = {out.data, out.cap};
  const uint8_t *prim = reinterpret_cast<const uint8_t *>(a->keyStore->img.primitive);
  uint64_t ret = KzrCaEnvSkEncryptMk(ctx, a->sk, prim, nullptr, &in, &o);
  if (ret != KZR_OK) {
    KZR_LOG_ERR(ctx, "KzrCaEnvSkEncryptMk error , errno = %lu", ret);
    return ret;
  }
  if (o.len > out.cap) return KZR_ERR_BUFF_SMALL;
  for (uint32_t pos = 0; pos < o.len;) {
    uint32_t left = o.len - pos;
    if (left < kEncHead) {
      KZR_LOG_ERR(ctx, "out key len is short, outMkLen:%u, buffLen:%u.", kEncHead, left);
      return KZR_ERR_BUFF_SMALL;
    }
    uint32_t first = Rd32(out.data + pos + 67), second = Rd32(out.data + pos + 71);
    if (first > UINT32_MAX - second) {
      KZR_LOG_ERR(ctx, "key len is over flow, priKeyLen:%u, pubKeyLen:%u.", first, second);
      KZR_LOG_ERR(ctx, "check over flow failed.");
      return KZR_ERR_RECORD_WRAP;
    }
    if (first + second > UINT32_MAX - kEncHead) {
      KZR_LOG_ERR(ctx, "key len with header is over flow, priKeyLen:%u, pubKeyLen:%u.", first,
                  second);
      KZR_LOG_ERR(ctx, "check over flow failed.");
      return KZR_ERR_RECORD_WRAP;
    }
    uint32_t recLen = kEncHead + first + second;
    if (recLen > left) {
      KZR_LOG_ERR(ctx, "out key len is short, outMkLen:%u, buffLen:%u.", recLen, left);
      return KZR_ERR_BUFF_SMALL;
    }
    KzrSyncEncMk head;
    memcpy(&head, out.data + pos, kEncHead);
    CvtByteOrderForSyncEncMk(&head, VBRN_HOST_TO_NET);
    memcpy(out.data + pos, &head, kEncHead);
    ret = MasterSendSyncData(ctx, a->md, out.data + pos, recLen, a->param, a->send);
    if (ret != KZR_OK) {
      KZR_LOG_ERR(ctx, "MasterSendSkEncMk error , errno = %lu", ret);
      return ret;
    }
    pos += recLen;
  }
  return KZR_OK;
}

// The master keys of the selection in batches of 30 appended records: a
// batch closes after every 30th record it takes, however sparse the
// selection, and the rest goes out after the walk.
uint64_t SkEncryptAndSendSymMk(KzrCtx *ctx, const KzrTeeSyncSendArgs *a, Buf *batch) {
  uint32_t inBatch = 0;
  int32_t n = VbrnArrGetCount(a->keyStore->mkArr);
  for (int32_t i = 0; i < n; i++) {
    const KzrMemMk *mk = MkAt(a->keyStore->mkArr, i);
    uint32_t sent = 0;
    uint64_t ret = SyncMkIsSent(ctx, mk, a->domains, &sent);
    if (ret == KZR_OK && sent == 1) ret = CompressOneSendMkToBuff(ctx, mk, batch);
    if (ret != KZR_OK) {
      KZR_LOG_ERR(ctx, "BatchSendSymMkPrepare error, errno = %lu", ret);
      return ret;
    }
    if (sent == 1 && ++inBatch == KZR_TEE_BATCH_KEYS) {
      ret = BatchSkEncryptAndSend(ctx, a, *batch);
      if (ret != KZR_OK) {
        KZR_LOG_ERR(ctx, "BatchSkEncryptAndSend for batch error , errno = %lu", ret);
        return ret;
      }
      batch->Clear();
      inBatch = 0;
    }
  }
  if (inBatch != 0) {
    uint64_t ret = BatchSkEncryptAndSend(ctx, a, *batch);
    if (ret != KZR_OK) {
      KZR_LOG_ERR(ctx, "BatchSkEncryptAndSend for rest error, errno = %lu", ret);
      return ret;
    }
  }
  batch->Clear();
  return KZR_OK;
}

// ---- agent ---------------------------------------------------------------------------------

// One decrypted master-key record into the key store: the blob under the
// agent's root key and the first 8 bytes of the plain key's hash.
uint64_t CreateSymMemMKInCipher(KzrCtx *ctx, KzrKsfMem *image, const uint8_t *rec,
                                uint32_t first) {
  if (first > KZR_MK_KEY_MAX) {
    KZR_LOG_ERR(ctx, "The sym key length is too long.");
    return KZR_ERR_KEY_LEN_CFG;
  }
  KzrMemMk mk;
  memset(&mk, 0, sizeof(mk));
  KzrOrselMkInfo info;
  memcpy(&info, rec, kInfoLen);
  uint64_t ret = CopyMkInfoAsymToSym(ctx, &info, &mk.info);
  if (ret != KZR_OK) {
    KZR_LOG_ERR(ctx, "copy mkinfo from asym to sym failed.");
    return ret;
  }
  memcpy(mk.hash, rec + kInfoLen + 1, KZR_MK_HASH_LEN);
  mk.keyLen = first;
  memcpy(mk.key, rec + KZR_TEE_DEC_HEAD, first);
  KzrMemMk *clone = static_cast<KzrMemMk *>(VbrnBuffClone(ctx, &mk, sizeof(mk), "", __LINE__));
  OPENSSL_cleanse(&mk, sizeof(mk));
  if (clone == nullptr) {
    KZR_LOG_ERR(ctx, "VBRN_CLONE_BUFF failed.");
    return KZR_ERR_CLONE;
  }
  ret = AddMkToArray(ctx, image, clone, 1);
  if (ret != KZR_OK) {
    KZR_LOG_ERR(ctx, "AddMkToArray failed, ret = %lu.", ret);
    KZR_MEM_CLEAR_FREE(ctx, clone, sizeof(*clone));
  }
  return ret;
}

uint64_t BatchSkDecryptAndSave(KzrCtx *ctx, const KzrTeeSyncRecvArgs *a, const Buf &coll) {
  if (coll.len == 0) return KZR_OK;
  Buf out(ctx, KZR_TEE_DEC_BATCH_LEN);
  if (out.data == nullptr) return KZR_ERR_MALLOC;
  VbrnBuff in = {coll.data, coll.len}, o = {out.data, out.cap};
  const uint8_t *prim = reinterpret_cast<const uint8_t *>(a->keyStore->img.primitive);
  uint64_t ret = KzrCaEnvSkDecryptMk(ctx, a->sk, prim, nullptr, &in, &o);
  if (ret != KZR_OK) {
    KZR_LOG_ERR(ctx, "KzrCaEnvSkDecryptMk failed, ret= %lu.", ret);
    // A record the batch key does not open, or one the application finds
    // malformed, was changed on the way; session faults keep their codes.
    bool badData = ret == TEEC_ERROR_SECURITY || ret == KZR_ERR_TA_BAD_PARAMS ||
                   ret == KZR_ERR_TA_BAD_FORMAT;
    return badData ? uint64_t{KZR_ERR_SYNC_DATA} : ret;
  }
  if (o.len > out.cap) return KZR_ERR_BUFF_SMALL;
  for (uint32_t pos = 0; pos < o.len;) {
    uint32_t left = o.len - pos;
    if (left < KZR_TEE_DEC_HEAD) {
      KZR_LOG_ERR(ctx, "out buff is not match, ret= %u.", unsigned{KZR_ERR_BUFF_SMALL});
      return KZR_ERR_BUFF_SMALL;
    }
    const uint8_t *rec = out.data + pos;
    uint32_t first = Rd32(rec + 95), second = Rd32(rec + 99);
    if (first > UINT32_MAX - second || first + second > UINT32_MAX - KZR_TEE_DEC_HEAD) {
      KZR_LOG_ERR(ctx, "AgentRecvAndCreateMemKeyInCipher check over flow failed.");
      return KZR_ERR_RECORD_WRAP;
    }
    uint32_t recLen = KZR_TEE_DEC_HEAD + first + second;
    if (recLen > left) {
      KZR_LOG_ERR(ctx, "out buff is not match, ret= %u.", unsigned{KZR_ERR_BUFF_SMALL});
      return KZR_ERR_BUFF_SMALL;
    }
    if (rec[kInfoLen] == kKindMk) {
      ret = CreateSymMemMKInCipher(ctx, a->keyStore, rec, first);
      if (ret != KZR_OK) KZR_LOG_ERR(ctx, "CreateSymMemMKInCipher failed, ret= %lu.", ret);
    } else {
      // Orsel keys do not travel in these batches.
      KZR_LOG_ERR(ctx, "Received enc mk class %u not supported.", unsigned{rec[kInfoLen]});
      ret = KZR_ERR_PARAM;
    }
    if (ret != KZR_OK) {
      KZR_LOG_ERR(ctx, "CreateMemKeyInCipher failed, ret= %lu.", ret);
      KZR_LOG_ERR(ctx, "AgentRecvAndCreateMemKeyInCipher failed, ret= %lu.", ret);
      return ret;
    }
    pos += recLen;
  }
  return KZR_OK;
}

// One encrypted record from the master, checked and appended to the
// collection as it came (head in host order).
uint64_t RecvOneEncRecord(KzrCtx *ctx, const KzrTeeSyncRecvArgs *a, Buf *rec, Buf *coll) {
  KzrSyncEncMk h;
  uint64_t ret = AgentRecvSyncData(ctx, a->md, reinterpret_cast<uint8_t *>(&h), kEncHead, a->param,
                                   a->recv);
  if (ret != KZR_OK) return ret;
  CvtByteOrderForSyncEncMk(&h, VBRN_NET_TO_HOST);
  if ((ret = SyncCheckEncKeyHead(ctx, &h)) != KZR_OK) return ret;
  if (h.keyClass != KZR_SYNC_CLASS_MK) {
    KZR_LOG_ERR(ctx, "Received enc mk class %u not supported.", unsigned{h.keyClass});
    return KZR_ERR_PARAM;
  }
  ret = SyncCheckRecvDomain(ctx, h.info.domainId, 0,
                            "Received tee enc mk domain miss or domain type is local domain: %u.",
                            "Received tee enc mk domain:%u, domain type is not match with local.");
  if (ret != KZR_OK) return ret;
  uint32_t dataLen = h.encLen + h.pubLen;
  if (kEncHead + dataLen > rec->cap) return KZR_ERR_SYNC_KEY_LONG;
  memcpy(rec->data, &h, kEncHead);
  ret = AgentRecvSyncData(ctx, a->md, rec->data + kEncHead, dataLen, a->param, a->recv);
  if (ret != KZR_OK) {
    KZR_LOG_ERR(ctx, "Received tee mk key failed, buffLen:%u.", dataLen);
    return ret;
  }
  uint32_t recLen = kEncHead + dataLen;
  if (recLen > coll->cap - coll->len) {
    KZR_LOG_ERR(ctx, "CompressOneRecvKeyToBuff key len not enough");
    return KZR_ERR_BUFF_SMALL;
  }
  memcpy(coll->data + coll->len, rec->data, recLen);
  coll->len += recLen;
  OPENSSL_cleanse(rec->data, recLen);
  return KZR_OK;
}

}  // namespace

extern "C" {

uint64_t KzrCaMasterSkEncMkPrepare(KzrCtx *ctx, void *args) {
  const KzrTeeSyncSendArgs *a = static_cast<const KzrTeeSyncSendArgs *>(args);
  if (a == nullptr || a->keyStore == nullptr || a->domains == nullptr || a->sk == nullptr ||
      a->send == nullptr || a->keyStore->img.primitive == nullptr) {
    KZR_LOG_PARAM_INVALID(ctx);
    return KZR_ERR_PARAM;
  }
  if (a->withOrsel == 1) {
    KZR_LOG_ERR(ctx, "send orsel keys in sync batch not supported.");
    return KZR_ERR_PARAM;
  }
  Buf batch(ctx, KZR_TEE_PLAIN_BATCH_LEN);
  if (batch.data == nullptr) return KZR_ERR_MALLOC;
  uint64_t ret = SkEncryptAndSendSymMk(ctx, a, &batch);
  if (ret != KZR_OK) {
    KZR_LOG_ERR(ctx, "SkEncryptAndSendSymMk error, errno = %lu", ret);
    KZR_LOG_ERR(ctx, "SkEncryptAndSendByDomain error, errno = %lu", ret);
  }
  return ret;
}

uint64_t KzrCaAgentRecvTeeKeyAndProcess(KzrCtx *ctx, void *args) {
  KzrTeeSyncRecvArgs *a = static_cast<KzrTeeSyncRecvArgs *>(args);
  if (a == nullptr || a->keyStore == nullptr || a->sk == nullptr || a->recv == nullptr ||
      a->keyStore->img.primitive == nullptr) {
    KZR_LOG_PARAM_INVALID(ctx);
    return KZR_ERR_PARAM;
  }
  Buf coll(ctx, KZR_TEE_ENC_BATCH_LEN), rec(ctx, KZR_TEE_RECV_RECORD_LEN);
  if (coll.data == nullptr || rec.data == nullptr) {
    KZR_LOG_ERR(ctx, "RecvAndSkDecryptByDomain failed, ret= %lu.", uint64_t{KZR_ERR_MALLOC});
    return KZR_ERR_MALLOC;
  }
  uint64_t ret = KZR_OK;
  for (uint32_t i = 0; i < a->count && ret == KZR_OK; i++) {
    ret = RecvOneEncRecord(ctx, a, &rec, &coll);
    if (ret != KZR_OK) {
      KZR_LOG_ERR(ctx, "BatchRecvKeyPrepare failed, ret= %lu.", ret);
    } else if ((i + 1) % KZR_TEE_BATCH_KEYS == 0) {
      ret = BatchSkDecryptAndSave(ctx, a, coll);
      if (ret != KZR_OK) KZR_LOG_ERR(ctx, "BatchSkDecryptAndSave failed, ret= %lu.", ret);
      coll.Clear();
    }
  }
  if (ret == KZR_OK && coll.len != 0) {
    ret = BatchSkDecryptAndSave(ctx, a, coll);
    if (ret != KZR_OK) KZR_LOG_ERR(ctx, "BatchSkDecryptAndSave left failed, ret= %lu.", ret);
  }
  a->keyStore->shareUpdateNum = a->updateNumber;
  if (ret != KZR_OK) KZR_LOG_ERR(ctx, "RecvAndSkDecryptByDomain failed, ret= %lu.", ret);
  return ret;
}

}  // extern "C"
