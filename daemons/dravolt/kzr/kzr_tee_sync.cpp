/*
 * Moves selected keys from a master's store to an agent's store in encrypted batches. The sender
 * packs keys as records into one Buf, has KzrCaEnvSkEncryptMk encrypt the batch, and sends the
 * resulting records one by one, master keys before orsel keys. The receiver checks and collects
 * encrypted records, has KzrCaEnvSkDecryptMk open the batch, and adds each decrypted record to its
 * store. Both sides close a batch after KZR_TEE_BATCH_KEYS records and handle the remainder after
 * the loop. Record heads are in network order only while they travel; the batches exchanged with
 * the application hold them in host order.
 */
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
constexpr uint32_t kKindOrsel = KZR_SYNC_CLASS_ORSEL;
// The key bytes an orsel record of the application may carry.
constexpr uint32_t kOrselDataMax = KZR_TEE_RECV_RECORD_LEN - sizeof(KzrSyncEncMk);

const KzrMemMk *MkAt(const VbrnArr *arr, int32_t i) {
  return static_cast<const KzrMemMk *>(VbrnArrGetAt(arr, i));
}

const MemOrselKey *OrselAt(const VbrnArr *arr, int32_t i) {
  return static_cast<const MemOrselKey *>(VbrnArrGetAt(arr, i));
}

// Copies instead of casting, because the length fields lie at offsets such as 67 or 95 that are
// not aligned for a uint32_t. The value is taken in host order.
uint32_t Rd32(const uint8_t *p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}

// A zeroed buffer of the registered allocator, cleared and freed on scope exit.
struct Buf {
  // The context is kept because the destructor needs it for the release. Pass a Buf by pointer or
  // reference only: a copy would free data a second time.
  KzrCtx *ctx;
  uint8_t *data;
  uint32_t cap;
  // Bytes in use, counted from the start of data; it must not exceed cap, as the space checks
  // compute cap - len without a sign.
  uint32_t len = 0;
  // The allocation can fail, so whoever creates a Buf has to test data for null before using it.
  Buf(KzrCtx *c, uint32_t n) : ctx(c), data(static_cast<uint8_t *>(KZR_MEM_ALLOC(c, n))), cap(n) {
    if (data != nullptr) memset(data, 0, n);
  }
  ~Buf() {
    if (data != nullptr) KZR_MEM_CLEAR_FREE(ctx, data, cap);
  }
  // Empties the buffer for the next batch. Just the first len bytes are wiped, so writers have to
  // raise len for everything they store. The memory itself stays allocated.
  void Clear() {
    OPENSSL_cleanse(data, len);
    len = 0;
  }
};

// ---- master ----------------------------------------------------------------------------------

// Appends one plain batch record: key information, kind, the two lengths,
// then first and second.
uint64_t AppendPlainRecord(KzrCtx *ctx, const KzrOrselMkInfo &info, uint8_t kind,
                           const uint8_t *first, uint32_t firstLen, const uint8_t *second,
                           uint32_t secondLen, const char *shortText, Buf *batch) {
  // The sum is made in 64 bits so that two large lengths cannot wrap and pass the test. Nothing is
  // written unless the whole record fits, so a refused record leaves the batch as it was.
  if (uint64_t{KZR_TEE_PLAIN_HEAD} + firstLen + secondLen > batch->cap - batch->len) {
    KZR_LOG_ERR(ctx, "%s", shortText);
    return KZR_ERR_BUFF_SMALL;
  }
  uint8_t *p = batch->data + batch->len;
  memcpy(p, &info, kInfoLen);
  p[kInfoLen] = kind;
  // The lengths are copied bytewise in host order right behind the kind byte, so the head layout
  // does not depend on struct padding.
  memcpy(p + kInfoLen + 1, &firstLen, 4);
  memcpy(p + kInfoLen + 5, &secondLen, 4);
  // An empty part may come with a null pointer, as the second part of a master key does, and must
  // not reach memcpy.
  if (firstLen != 0) memcpy(p + KZR_TEE_PLAIN_HEAD, first, firstLen);
  if (secondLen != 0) memcpy(p + KZR_TEE_PLAIN_HEAD + firstLen, second, secondLen);
  batch->len += KZR_TEE_PLAIN_HEAD + firstLen + secondLen;
  return KZR_OK;
}

// The plain batch record of one master key: its blob, no second part.
uint64_t CompressOneSendMkToBuff(KzrCtx *ctx, const KzrMemMk *mk, Buf *batch) {
  KzrOrselMkInfo info;
  // Master keys carry their own information layout in the store; converting it gives both kinds of
  // record the same head.
  uint64_t ret = CopyMkInfoSymToAsym(ctx, &mk->info, &info);
  if (ret != KZR_OK) {
    KZR_LOG_ERR(ctx, "compress to send key CopyMkInfoSymToAsym failed, ret = %lu.", ret);
    return ret;
  }
  return AppendPlainRecord(ctx, info, static_cast<uint8_t>(kKindMk), mk->key, mk->keyLen, nullptr,
                           0, "CompressOneSendMkToBuff key len not enough", batch);
}

// The plain batch record of one orsel key: its private-key blob, then its
// public key.
uint64_t CompressOneSendAsymToBuff(KzrCtx *ctx, const MemOrselKey *key, Buf *batch) {
  return AppendPlainRecord(ctx, key->info, static_cast<uint8_t>(kKindOrsel), key->pair.pri.data,
                           key->pair.pri.len, key->pair.pub.data, key->pair.pub.len,
                           "CompressOneSendMkToBuff key len not enough", batch);
}

// The application encrypts one plain batch (orsel keys with their set's
// store key); each encrypted record goes out with its head in network order.
uint64_t BatchSkEncryptAndSend(KzrCtx *ctx, const KzrTeeSyncSendArgs *a, const Buf &batch,
                               const VbrnBuff *storeKey) {
  // Holds the encrypted records of this batch alone and is cleared and released on every way out.
  Buf out(ctx, KZR_TEE_ENC_BATCH_LEN);
  if (out.data == nullptr) return KZR_ERR_MALLOC;
  VbrnBuff in = {batch.data, batch.len}, o = {out.data, out.cap};
  const uint8_t *prim = reinterpret_cast<const uint8_t *>(a->keyStore->img.primitive);
  uint64_t ret = KzrCaEnvSkEncryptMk(ctx, a->sk, prim, storeKey, &in, &o);
  if (ret != KZR_OK) {
    KZR_LOG_ERR(ctx, "KzrCaEnvSkEncryptMk error , errno = %lu", ret);
    return ret;
  }
  // The walk below trusts o.len as its limit, so it has to lie within the buffer first.
  if (o.len > out.cap) return KZR_ERR_BUFF_SMALL;
  for (uint32_t pos = 0; pos < o.len;) {
    uint32_t left = o.len - pos;
    if (left < kEncHead) {
      KZR_LOG_ERR(ctx, "out key len is short, outMkLen:%u, buffLen:%u.", kEncHead, left);
      return KZR_ERR_BUFF_SMALL;
    }
    // The two part lengths are read while the head is still in host order; after the conversion
    // below they would be byte-swapped.
    uint32_t first = Rd32(out.data + pos + 67), second = Rd32(out.data + pos + 71);
    // Two tests are needed because either addition can wrap: first = 0xFFFFFFFF with second = 1
    // would give 0, and a sum just under the 32-bit limit could still wrap once the head is added.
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
    // At least kEncHead, so the walk moves forward with each record. With first = 100 and second =
    // 50 the next record starts kEncHead + 150 bytes further on.
    uint32_t recLen = kEncHead + first + second;
    if (recLen > left) {
      KZR_LOG_ERR(ctx, "out key len is short, outMkLen:%u, buffLen:%u.", recLen, left);
      return KZR_ERR_BUFF_SMALL;
    }
    // The head is converted in an aligned copy and written back over the original, so that head
    // and key bytes can go out in one send.
    KzrSyncEncMk head;
    memcpy(&head, out.data + pos, kEncHead);
    CvtByteOrderForSyncEncMk(&head, VBRN_HOST_TO_NET);
    memcpy(out.data + pos, &head, kEncHead);
    // Records leave one at a time: when a send fails, those before it have already reached the
    // transport and are not taken back.
    ret = MasterSendSyncData(ctx, a->md, out.data + pos, recLen, a->param, a->send);
    if (ret != KZR_OK) {
      KZR_LOG_ERR(ctx, "MasterSendSkEncMk error , errno = %lu", ret);
      return ret;
    }
    pos += recLen;
  }
  return KZR_OK;
}

// The log lines of one walk: a failed append, a failed full batch, a failed
// rest.
struct WalkTexts {
  // Each text is used as a format string with the 64-bit error code as its one argument.
  const char *prepare;
  const char *batch;
  const char *rest;
};

// Walks n keys in order; append(i, &sent) adds key i when it is selected. A
// batch closes after every 30 records it took, however sparse the
// selection, and the rest goes out after the walk.
template <typename Append>
uint64_t SendSelectedInBatches(KzrCtx *ctx, const KzrTeeSyncSendArgs *a, Buf *batch,
                               const VbrnBuff *storeKey, int32_t n, const WalkTexts &t,
                               Append append) {
  uint32_t inBatch = 0;
  for (int32_t i = 0; i < n; i++) {
    // Reset for each key, so a key that append leaves out does not count towards the batch.
    uint32_t sent = 0;
    uint64_t ret = append(i, &sent);
    if (ret != KZR_OK) {
      KZR_LOG_ERR(ctx, t.prepare, ret);
      return ret;
    }
    // The counter rises only for keys that were taken. With 100 keys of which 35 are selected, one
    // batch of 30 goes out during the walk and the other 5 after it.
    if (sent == 1 && ++inBatch == KZR_TEE_BATCH_KEYS) {
      ret = BatchSkEncryptAndSend(ctx, a, *batch, storeKey);
      if (ret != KZR_OK) {
        KZR_LOG_ERR(ctx, t.batch, ret);
        return ret;
      }
      // The records have been sent, so the buffer must be emptied before the next append, or they
      // would go out again.
      batch->Clear();
      inBatch = 0;
    }
  }
  // Skipped when nothing was selected or the last key just filled a batch, so an empty batch is
  // not handed to the application.
  if (inBatch != 0) {
    uint64_t ret = BatchSkEncryptAndSend(ctx, a, *batch, storeKey);
    if (ret != KZR_OK) {
      KZR_LOG_ERR(ctx, t.rest, ret);
      return ret;
    }
  }
  // Leaves the buffer empty for the next walk, which uses the same one for the orsel keys.
  batch->Clear();
  return KZR_OK;
}

// The master keys of the selection.
uint64_t SkEncryptAndSendSymMk(KzrCtx *ctx, const KzrTeeSyncSendArgs *a, Buf *batch) {
  static const WalkTexts kTexts = {"BatchSendSymMkPrepare error, errno = %lu",
                                   "BatchSkEncryptAndSend for batch error , errno = %lu",
                                   "BatchSkEncryptAndSend for rest error, errno = %lu"};
  const VbrnArr *arr = a->keyStore->mkArr;
  // Master keys need no store key, hence the null item.
  return SendSelectedInBatches(ctx, a, batch, nullptr, VbrnArrGetCount(arr), kTexts,
                               [&](int32_t i, uint32_t *sent) {
                                 const KzrMemMk *mk = MkAt(arr, i);
                                 uint64_t ret = SyncMkIsSent(ctx, mk, a->domains, sent);
                                 // The selection is decided first; a key outside the requested
                                 // domains is never packed.
                                 if (ret == KZR_OK && *sent == 1) {
                                   ret = CompressOneSendMkToBuff(ctx, mk, batch);
                                 }
                                 return ret;
                               });
}

// The orsel keys of the selection from the key set of tag 4, each batch
// with that set's store key.
uint64_t SkEncryptAndSendAsymKey(KzrCtx *ctx, const KzrTeeSyncSendArgs *a, Buf *batch) {
  const OrselKsfMem *set = KzrGetOrselKsfMemByTag(a->keyStore, KZR_ORSEL_ASYM_TAG);
  // A store without this key set has no orsel keys to send, which counts as success.
  if (set == nullptr) return KZR_OK;
  static const WalkTexts kTexts = {"SkPrepareForBatchSendAsymMk error, errno = %lu",
                                   "SkPrepareForBatchSendAsymMk for batch asym error , errno = %lu",
                                   "BatchSkEncryptAndSend for rest asym error, errno = %lu"};
  // Points at the set's own key bytes without copying them, so the set must not change until the
  // walk has ended.
  VbrnBuff storeKey = {set->key, set->keyLen};
  return SendSelectedInBatches(ctx, a, batch, &storeKey, VbrnArrGetCount(set->keys), kTexts,
                               [&](int32_t i, uint32_t *sent) {
                                 const MemOrselKey *k = OrselAt(set->keys, i);
                                 uint64_t ret = SyncOrselIsSent(ctx, k, a->domains, sent);
                                 if (ret == KZR_OK && *sent == 1) {
                                   ret = CompressOneSendAsymToBuff(ctx, k, batch);
                                 }
                                 return ret;
                               });
}

// ---- agent ---------------------------------------------------------------------------------

// One decrypted master-key record into the key store: the blob under the
// agent's root key and the first 8 bytes of the plain key's hash.
uint64_t CreateSymMemMKInCipher(KzrCtx *ctx, KzrKsfMem *image, const uint8_t *rec,
                                uint32_t first) {
  // Bounds the copy into the fixed mk.key array below.
  if (first > KZR_MK_KEY_MAX) {
    KZR_LOG_ERR(ctx, "The sym key length is too long.");
    return KZR_ERR_KEY_LEN_CFG;
  }
  // Assembled on the stack and cloned at the end, so the failures before that point have nothing
  // to release. Zeroing it first keeps the unused tail of the key array defined.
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
  // The clone now holds the contents, so the stack copy is wiped whether or not cloning succeeded.
  OPENSSL_cleanse(&mk, sizeof(mk));
  if (clone == nullptr) {
    KZR_LOG_ERR(ctx, "VBRN_CLONE_BUFF failed.");
    return KZR_ERR_CLONE;
  }
  ret = AddMkToArray(ctx, image, clone, 1);
  if (ret != KZR_OK) {
    KZR_LOG_ERR(ctx, "AddMkToArray failed, ret = %lu.", ret);
    // The array takes over the clone only when the call succeeds; after a failure it still belongs
    // to this function.
    KZR_MEM_CLEAR_FREE(ctx, clone, sizeof(*clone));
  }
  return ret;
}

// One decrypted orsel record into the key set of tag 4: the private key as
// the application wrapped it under the set's store key, the public key as
// sent, and the first 8 bytes of either hash.
uint64_t CreateAsymMemKeyInCipher(KzrCtx *ctx, KzrKsfMem *image, const uint8_t *rec,
                                  uint32_t first, uint32_t second) {
  // Added in 64 bits so that the sum itself cannot wrap below the limit.
  if (uint64_t{first} + second > kOrselDataMax) {
    KZR_LOG_ERR(ctx, "The asym key length is too long.");
    return KZR_ERR_KEY_LEN_CFG;
  }
  MemOrselKey *k = static_cast<MemOrselKey *>(KZR_MEM_ALLOC(ctx, sizeof(MemOrselKey)));
  if (k == nullptr) return KZR_ERR_MALLOC;
  memset(k, 0, sizeof(*k));
  memcpy(&k->info, rec, kInfoLen);
  KzrOrselMkInfo sent;
  memcpy(&sent, rec, kInfoLen);
  uint64_t ret = KZR_OK;
  // The source and the target hold the same record bytes at this point, so what matters is the
  // result: anything other than 1 refuses the record.
  if (VbrnDateTimeCopy(&sent.createTime, &k->info.createTime) != 1) {
    KZR_LOG_ERR(ctx, "VbrnDateTimeCopyfail.");
    ret = KZR_ERR_MEMCPY;
  } else if (VbrnDateTimeCopy(&sent.expireTime, &k->info.expireTime) != 1) {
    KZR_LOG_ERR(ctx, "VbrnDateTimeCopy fail.");
    ret = KZR_ERR_MEMCPY;
  }
  const uint8_t *data = rec + KZR_TEE_DEC_HEAD;
  // Both halves follow one scheme: a 32-byte hash field each in the head, and the key bytes back
  // to back behind it. With first = 121 and second = 91 the private part is data[0] to data[120]
  // and the public part data[121] to data[211].
  const struct {
    OrselKey *half;
    const uint8_t *hash;
    const uint8_t *bytes;
    uint32_t len;
    const char *failText;
  } halves[] = {{&k->pair.pri, rec + kInfoLen + 1, data, first, "copy private key data failed."},
                {&k->pair.pub, rec + kInfoLen + 33, data + first, second,
                 "copy public key data failed."}};
  for (const auto &h : halves) {
    if (ret != KZR_OK) break;
    memcpy(h.half->hash, h.hash, KZR_MK_HASH_LEN);
    // An empty half keeps its hash but has null data and length zero.
    if (h.len == 0) continue;
    h.half->data = static_cast<uint8_t *>(VbrnBuffClone(ctx, h.bytes, h.len, "", __LINE__));
    if (h.half->data == nullptr) {
      KZR_LOG_ERR(ctx, "%s", h.failText);
      ret = KZR_ERR_MALLOC;
    } else {
      // Set only once the bytes exist, so that FreeMemOrselKey never meets a length without data.
      h.half->len = h.len;
    }
  }
  OrselKsfMem *set = ret == KZR_OK ? KzrGetOrselKsfMemByTag(image, KZR_ORSEL_ASYM_TAG) : nullptr;
  if (ret == KZR_OK && set == nullptr) {
    KZR_LOG_ERR(ctx, "get orsel Ksf Mem failed");
    ret = KZR_ERR_EXT_KSF_MISSING;
  }
  if (ret == KZR_OK && (ret = AddOrselKeyToArray(ctx, image, set, k, 1)) != KZR_OK) {
    KZR_LOG_ERR(ctx, "create cipher add orsel key array failed.");
  }
  if (ret != KZR_OK) {
    // Every failure after the allocation of k ends up here. Until AddOrselKeyToArray succeeds the
    // key and its cloned halves belong to this function.
    FreeMemOrselKey(ctx, k, sizeof(*k));
    KZR_LOG_ERR(ctx, "CreateAsymMemKeyInCipher failed, ret= %lu.", ret);
  }
  return ret;
}

// Opens one collected batch and stores its records in order. An empty collection succeeds without
// a call to the application. Records stored before a failing one stay in the key store, because
// nothing is undone here.
uint64_t BatchSkDecryptAndSave(KzrCtx *ctx, const KzrTeeSyncRecvArgs *a, const Buf &coll) {
  if (coll.len == 0) return KZR_OK;
  Buf out(ctx, KZR_TEE_DEC_BATCH_LEN);
  if (out.data == nullptr) return KZR_ERR_MALLOC;
  VbrnBuff in = {coll.data, coll.len}, o = {out.data, out.cap};
  const uint8_t *prim = reinterpret_cast<const uint8_t *>(a->keyStore->img.primitive);
  // Orsel records are wrapped under the store key of the receiving key set.
  const OrselKsfMem *set = KzrGetOrselKsfMemByTag(a->keyStore, KZR_ORSEL_ASYM_TAG);
  // Without such a key set the item is empty. RecvOneEncRecord creates the set before it collects
  // an orsel record, so this happens when the batch holds master keys only.
  VbrnBuff storeKey = {set == nullptr ? nullptr : set->key, set == nullptr ? 0u : set->keyLen};
  uint64_t ret = KzrCaEnvSkDecryptMk(ctx, a->sk, prim, &storeKey, &in, &o);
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
    // Both sums are tested before use, so recLen cannot wrap to a small value and pass the
    // comparison with left.
    if (first > UINT32_MAX - second || first + second > UINT32_MAX - KZR_TEE_DEC_HEAD) {
      KZR_LOG_ERR(ctx, "AgentRecvAndCreateMemKeyInCipher check over flow failed.");
      return KZR_ERR_RECORD_WRAP;
    }
    uint32_t recLen = KZR_TEE_DEC_HEAD + first + second;
    if (recLen > left) {
      KZR_LOG_ERR(ctx, "out buff is not match, ret= %u.", unsigned{KZR_ERR_BUFF_SMALL});
      return KZR_ERR_BUFF_SMALL;
    }
    // The kind byte follows the key information. For a master key just the first part is stored,
    // while the second length still counts towards recLen; any other kind takes the orsel path.
    if (rec[kInfoLen] == kKindMk) {
      ret = CreateSymMemMKInCipher(ctx, a->keyStore, rec, first);
      if (ret != KZR_OK) KZR_LOG_ERR(ctx, "CreateSymMemMKInCipher failed, ret= %lu.", ret);
    } else {
      ret = CreateAsymMemKeyInCipher(ctx, a->keyStore, rec, first, second);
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

// The key set of tag 4 that received orsel keys go into: the receiving
// image's own, or a shell of the live store's (its store key without keys),
// or a new one.
uint64_t BatchRecvAsymPrepare(KzrCtx *ctx, KzrKsfMem *image) {
  // Called for each orsel record, but only the first one that finds no set does any work.
  if (KzrGetOrselKsfMemByTag(image, KZR_ORSEL_ASYM_TAG) != nullptr) return KZR_OK;
  // The live store serves as the source when there is one and it is not the receiving image
  // itself; otherwise the image is its own source.
  const KzrKsfMem *live = ctx->ksfMem != nullptr && ctx->ksfMem != image ? ctx->ksfMem : image;
  uint64_t ret = CloneExtKsfMemOrCreate(ctx, live, image);
  if (ret != KZR_OK) {
    KZR_LOG_ERR(ctx, "recv mk clone orsel Ksf Mem failed");
    return ret;
  }
  // Looked up again, because the result of the clone call alone does not show that the set with
  // this tag is now present.
  return KzrGetOrselKsfMemByTag(image, KZR_ORSEL_ASYM_TAG) != nullptr
             ? uint64_t{KZR_OK}
             : uint64_t{KZR_ERR_EXT_KSF_MISSING};
}

// One encrypted record from the master, checked and appended to the
// collection as it came (head in host order).
uint64_t RecvOneEncRecord(KzrCtx *ctx, const KzrTeeSyncRecvArgs *a, Buf *rec, Buf *coll) {
  KzrSyncEncMk h;
  uint64_t ret = AgentRecvSyncData(ctx, a->md, reinterpret_cast<uint8_t *>(&h), kEncHead, a->param,
                                   a->recv);
  if (ret != KZR_OK) return ret;
  // Has to come before any check, as the checks and the lengths below use host order.
  CvtByteOrderForSyncEncMk(&h, VBRN_NET_TO_HOST);
  if ((ret = SyncCheckEncKeyHead(ctx, &h)) != KZR_OK) return ret;
  // Only the two known classes go on, so the class test below can treat everything that is not
  // orsel as a master key.
  if (h.keyClass != kKindMk && h.keyClass != kKindOrsel) {
    KZR_LOG_ERR(ctx, "Received enc mk class %u not supported.", unsigned{h.keyClass});
    return KZR_ERR_PARAM;
  }
  const uint32_t isAsym = h.keyClass == kKindOrsel ? 1 : 0;
  ret = SyncCheckRecvDomain(ctx, h.info.domainId, isAsym,
                            "Received tee enc mk domain miss or domain type is local domain: %u.",
                            "Received tee enc mk domain:%u, domain type is not match with local.");
  if (ret != KZR_OK) return ret;
  // Done after the domain check, so a refused record does not add a key set, and before the record
  // is collected, because decryption takes its store key from this set.
  if (isAsym == 1 && (ret = BatchRecvAsymPrepare(ctx, a->keyStore)) != KZR_OK) return ret;
  uint32_t dataLen = h.encLen + h.pubLen;
  // Head and body are placed together in rec, so the limit applies to both, and it is tested
  // before the body is read.
  if (kEncHead + dataLen > rec->cap) return KZR_ERR_SYNC_KEY_LONG;
  // The converted head is stored, not the received bytes, because the application gets the
  // collection with heads in host order.
  memcpy(rec->data, &h, kEncHead);
  ret = AgentRecvSyncData(ctx, a->md, rec->data + kEncHead, dataLen, a->param, a->recv);
  if (ret != KZR_OK) {
    KZR_LOG_ERR(ctx, "Received tee mk key failed, buffLen:%u.", dataLen);
    return ret;
  }
  uint32_t recLen = kEncHead + dataLen;
  // Compares with the space left after the records already collected in this batch.
  if (recLen > coll->cap - coll->len) {
    KZR_LOG_ERR(ctx, "CompressOneRecvKeyToBuff key len not enough");
    return KZR_ERR_BUFF_SMALL;
  }
  memcpy(coll->data + coll->len, rec->data, recLen);
  coll->len += recLen;
  // rec is reused for the next record, so this one is wiped as soon as the collection holds it. On
  // the failure paths the destructor of the buffer does the clearing.
  OPENSSL_cleanse(rec->data, recLen);
  return KZR_OK;
}

}  // namespace

extern "C" {

uint64_t KzrCaMasterSkEncMkPrepare(KzrCtx *ctx, void *args) {
  // The arguments come as a plain pointer to fit the operations table, so they must be a
  // KzrTeeSyncSendArgs.
  const KzrTeeSyncSendArgs *a = static_cast<const KzrTeeSyncSendArgs *>(args);
  if (a == nullptr || a->keyStore == nullptr || a->domains == nullptr || a->sk == nullptr ||
      a->send == nullptr || a->keyStore->img.primitive == nullptr) {
    KZR_LOG_PARAM_INVALID(ctx);
    return KZR_ERR_PARAM;
  }
  // One buffer serves both walks; SendSelectedInBatches leaves it empty on success, and the second
  // walk starts only then.
  Buf batch(ctx, KZR_TEE_PLAIN_BATCH_LEN);
  if (batch.data == nullptr) return KZR_ERR_MALLOC;
  uint64_t ret = SkEncryptAndSendSymMk(ctx, a, &batch);
  if (ret != KZR_OK) {
    KZR_LOG_ERR(ctx, "SkEncryptAndSendSymMk error, errno = %lu", ret);
  } else if (a->withOrsel == 1 && (ret = SkEncryptAndSendAsymKey(ctx, a, &batch)) != KZR_OK) {
    KZR_LOG_ERR(ctx, "SkEncryptAndSendAsymKey error, errno = %lu", ret);
  }
  if (ret != KZR_OK) KZR_LOG_ERR(ctx, "SkEncryptAndSendByDomain error, errno = %lu", ret);
  return ret;
}

uint64_t KzrCaAgentRecvTeeKeyAndProcess(KzrCtx *ctx, void *args) {
  KzrTeeSyncRecvArgs *a = static_cast<KzrTeeSyncRecvArgs *>(args);
  if (a == nullptr || a->keyStore == nullptr || a->sk == nullptr || a->recv == nullptr ||
      a->keyStore->img.primitive == nullptr) {
    KZR_LOG_PARAM_INVALID(ctx);
    return KZR_ERR_PARAM;
  }
  // coll grows over a whole batch while rec holds a single record; both are allocated once and
  // reused for the entire receive.
  Buf coll(ctx, KZR_TEE_ENC_BATCH_LEN), rec(ctx, KZR_TEE_RECV_RECORD_LEN);
  if (coll.data == nullptr || rec.data == nullptr) {
    KZR_LOG_ERR(ctx, "RecvAndSkDecryptByDomain failed, ret= %lu.", uint64_t{KZR_ERR_MALLOC});
    return KZR_ERR_MALLOC;
  }
  uint64_t ret = KZR_OK;
  // Expects exactly a->count records; a count of zero reads nothing and succeeds. The first
  // failure ends the loop, and the rest of the stream is left unread.
  for (uint32_t i = 0; i < a->count && ret == KZR_OK; i++) {
    ret = RecvOneEncRecord(ctx, a, &rec, &coll);
    if (ret != KZR_OK) {
      KZR_LOG_ERR(ctx, "BatchRecvKeyPrepare failed, ret= %lu.", ret);
    } else if ((i + 1) % KZR_TEE_BATCH_KEYS == 0) {
      ret = BatchSkDecryptAndSave(ctx, a, coll);
      if (ret != KZR_OK) KZR_LOG_ERR(ctx, "BatchSkDecryptAndSave failed, ret= %lu.", ret);
      // Emptied after a failure as well, so the same records cannot be opened twice.
      coll.Clear();
    }
  }
  // When the count is a multiple of the batch size the collection is already empty. After a
  // failure the records still waiting in it are dropped without being opened.
  if (ret == KZR_OK && coll.len != 0) {
    ret = BatchSkDecryptAndSave(ctx, a, coll);
    if (ret != KZR_OK) KZR_LOG_ERR(ctx, "BatchSkDecryptAndSave left failed, ret= %lu.", ret);
  }
  a->keyStore->shareUpdateNum = a->updateNumber;
  if (ret != KZR_OK) KZR_LOG_ERR(ctx, "RecvAndSkDecryptByDomain failed, ret= %lu.", ret);
  return ret;
}

}  // extern "C"
