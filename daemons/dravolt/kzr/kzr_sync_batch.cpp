// The synchronisation key batch (master's transfer, agent's reception,
// merge, write and swap), the whole exchanges and their public operations.
#include "kzr_sync_batch.h"

#include <string.h>

#include <algorithm>
#include <vector>

#include <openssl/crypto.h>

#include "cac_adapter.h"
#include "cac_env.h"
#include "kzr_ctx.h"
#include "kzr_ksfsafe.h"
#include "kzr_ksm.h"
#include "kzr_mkf.h"
#include "kzr_rk.h"
#include "kzr_notify.h"
#include "kzr_sys.h"
#include "kzr_tee_sync.h"
#include "vbrn_util.h"

namespace {

constexpr uint32_t kTagLen = CAC_GCM_TAG_LEN;
// The wire size of the fixed head that starts an encrypted record. The master uses it as the
// offset of the cipher text inside the record and as the per-key share of the announced batch
// length.
constexpr uint32_t kEncHead = sizeof(KzrSyncEncMk);

// The pointer is borrowed from the array and stays owned by it. Callers treat null as an entry to
// pass over, so a gap in the array neither counts as a key nor stops a transfer.
const KzrMemMk *MkAt(const VbrnArr *arr, int32_t i) {
  return static_cast<const KzrMemMk *>(VbrnArrGetAt(arr, i));
}

uint8_t *Raw(void *p) { return static_cast<uint8_t *>(p); }

// In enclave mode keys travel only encrypted, through the trusted
// application's batch commands; a plain batch of its keys is refused before
// anything is exchanged, so that no peer is left in the middle of one.
uint64_t RefuseEnclavePlainBatch(KzrCtx *ctx, const char *side) {
  // Both batch entry points call this for plain mode before they create a digest or exchange a
  // byte. Outside enclave mode it lets the batch go on.
  if (ctx->isEnclave != 1) return KZR_OK;
  KZR_LOG_ERR(ctx, "%s: plain sync batch of keys in the trusted application not supported.", side);
  return KZR_ERR_NOT_SUPPORTED_MODE;
}

// The trusted application's record of the batch key: the share cipher,
// derivation, salt and iterations, and the share-key blob.
KzrCaEnvSkRec TeeSkRec(const KzrSyncShare *share, const uint8_t *salt, uint32_t saltLen,
                       uint32_t iter) {
  // The record is zeroed first, so fields that are not set below reach the trusted application as
  // zero rather than as stack contents.
  KzrCaEnvSkRec rec;
  memset(&rec, 0, sizeof(rec));
  rec.alg = share->cipherAlg;
  rec.word2 = share->kdfAlg;
  // A salt longer than the iv field is cut to the field's size, and ivLen reports what was really
  // copied, so the two always agree.
  memcpy(rec.iv, salt, saltLen < sizeof(rec.iv) ? saltLen : sizeof(rec.iv));
  rec.ivLen = saltLen < sizeof(rec.iv) ? saltLen : uint32_t{sizeof(rec.iv)};
  rec.word3 = iter;
  rec.keyLen = CacSymmKeyLen(share->cipherAlg);
  // The record only points at the share's secret and does not copy it. The share must therefore
  // outlive the record, and wiping the record later does not wipe the secret; that is left to
  // KzrSyncShareClear.
  rec.blob = const_cast<uint8_t *>(share->secret);
  rec.blobLen = share->secretLen;
  return rec;
}

// A key of domainId is sent when the list selects the domain and the domain
// is shared; a failed type lookup ends the transfer (failFmt takes the code).
uint64_t DomainIsSent(KzrCtx *ctx, uint32_t domainId, const KzrDomainList *domains,
                      const char *failFmt, bool *sent) {
  *sent = false;
  // The comparison answers 1 for a domain the list does not select. That is a normal outcome, so
  // the function returns success with *sent still false and the caller moves on to the next key.
  if (KzrCompareBatchDomain(domainId, domains) == 1) return KZR_OK;
  uint8_t type = 0;
  uint64_t ret = CfgGetDomainType(ctx, domainId, &type);
  if (ret != KZR_OK) {
    KZR_LOG_ERR(ctx, failFmt, (unsigned long)ret);
    return ret;
  }
  *sent = type == 0;
  return KZR_OK;
}

// Both the counting pass in MasterSendGetKeyCount and the sending loop decide through this
// function. Keep it that way: the count is announced before the first record, and the agent reads
// exactly that many records.
uint64_t IsSent(KzrCtx *ctx, const KzrMemMk *mk, const KzrDomainList *domains, bool *sent) {
  *sent = false;
  if (mk == nullptr) return KZR_OK;
  return DomainIsSent(ctx, mk->info.domainId, domains, "get sym mk count failed, ret %lu", sent);
}

// The counterpart of IsSent for orsel keys, with the same duty: counting and sending must reach
// the same answer for the same key.
uint64_t IsOrselSent(KzrCtx *ctx, const MemOrselKey *key, const KzrDomainList *domains,
                     bool *sent) {
  *sent = false;
  if (key == nullptr) return KZR_OK;
  return DomainIsSent(ctx, key->info.domainId, domains, "get asym mk count failed, ret %lu", sent);
}

const MemOrselKey *OrselAt(const VbrnArr *arr, int32_t i) {
  return static_cast<const MemOrselKey *>(VbrnArrGetAt(arr, i));
}

// The keys of the orsel set (tag 4) of an image, or null.
const VbrnArr *OrselKeysOf(const KzrKsfMem *image) {
  // A store without the set yields null, which the callers hand straight to VbrnArrGetCount and so
  // treat as a set of no keys.
  const OrselKsfMem *set = KzrGetOrselKsfMemByTag(image, KZR_ORSEL_ASYM_TAG);
  return set == nullptr ? nullptr : set->keys;
}

// The batch key of an encrypted batch: PBKDF2 over the shared secret.
struct BatchKey {
  // The destructor wipes the key on every return path, so functions that hold one need no cleanup
  // of their own. Pass it by reference: a copy would spread the key to a second place. In plain
  // and enclave mode it stays empty, because no key is derived here.
  uint32_t cipher = 0;
  uint8_t key[64] = {};
  uint32_t keyLen = 0;
  uint32_t ivLen = 0;
  ~BatchKey() { OPENSSL_cleanse(key, sizeof(key)); }
};

// Master and agent both derive through this function, so they reach the same key only when secret,
// derivation, salt and iteration count agree. The salt and count travel in the parameter block;
// the secret comes from the negotiation.
uint64_t KzrSyncInitEncParam(KzrCtx *ctx, const KzrSyncShare *share, const uint8_t *salt,
                             uint32_t saltLen, uint32_t iter, BatchKey *bk) {
  bk->cipher = share->cipherAlg;
  bk->keyLen = CacSymmKeyLen(share->cipherAlg);
  // A length of zero means the cipher is not usable, and a length above 64 would make the
  // derivation write past the key buffer. Both are refused before CacPbkdf2 runs.
  if (bk->keyLen == 0 || bk->keyLen > sizeof(bk->key)) {
    KZR_LOG_ERR(ctx, "CacSymmKeyLen for share key error: %u.", bk->keyLen);
    return KZR_ERR_PARAM;
  }
  bk->ivLen = CacSymmIvLen(share->cipherAlg);
  CacSaltParam sp = {salt, saltLen, static_cast<int32_t>(iter)};
  if (CacPbkdf2(ctx->cacLibCtx, share->kdfAlg, share->secret, share->secretLen, &sp, bk->keyLen,
                bk->key) != KZR_OK) {
    KZR_LOG_ERR(ctx, " CacEnvPbkdf2 derive key for share key failed.");
    return KZR_ERR_KDF;
  }
  return KZR_OK;
}

// ---- master ----------------------------------------------------------------------------------

// One encrypted record: a fresh IV, the plain key encrypted under the batch
// key (cipher text, then the tag of a GCM cipher; at most cipherCap bytes),
// the public key of an orsel key after it in plain, sent with its head in
// network order into the digest.
uint64_t MasterSendEncRecord(KzrCtx *ctx, void *md, void *param, KzrSyncSendFunc send,
                             const BatchKey &bk, const KzrOrselMkInfo &info, uint8_t keyClass,
                             const uint8_t *plain, uint32_t plainLen, const OrselKey *pub,
                             uint32_t cipherCap) {
  // The buffer is sized for the larger orsel record and serves master keys too. The layout is
  // head, cipher text, tag, public key, without gaps, so the agent finds each part from encLen and
  // pubLen alone.
  uint8_t rec[kEncHead + KZR_SYNC_ORSEL_SEND_MAX];
  uint8_t tag[kTagLen] = {};
  KzrSyncEncMk head = {};
  // The IV is written into the head for bk.ivLen bytes. MasterPrepareAndSyncKey has already
  // refused ciphers whose IV is longer than 16 bytes, and a new caller has to make the same check
  // first.
  head.ivLen = bk.ivLen;
  head.keyClass = keyClass;
  uint64_t ret = CacAdaptRandom(ctx, head.iv, bk.ivLen);
  if (ret != KZR_OK) {
    KZR_LOG_ERR(ctx, "sync CAC calculate random iv failed.");
    ret = KZR_ERR_RANDOM;
  }
  uint32_t tagLen = CacIsGcmAlg(bk.cipher) ? kTagLen : 0;
  // Room for the tag is taken off the capacity offered to the cipher, since the tag is appended
  // afterwards. With a capacity of 100 and a tag of 16, the cipher may write 84 bytes and the
  // whole encrypted part still fits in 100.
  uint32_t encLen = cipherCap - tagLen;
  if (ret == KZR_OK) {
    ret = CacEncryptWithTag(ctx, bk.cipher, bk.key, bk.keyLen, head.iv, bk.ivLen, plain, plainLen,
                            rec + kEncHead, &encLen, tag, tagLen);
    if (ret != KZR_OK) KZR_LOG_ERR(ctx, "CacEncrypt failed, ret = %lu.", (unsigned long)ret);
  }
  uint32_t pubLen = pub == nullptr || pub->data == nullptr ? 0 : pub->len;
  if (ret == KZR_OK) {
    // From here encLen covers cipher text and tag together, and this is the value sent in the
    // head. The agent subtracts the tag length again to find where the cipher text ends.
    memcpy(rec + kEncHead + encLen, tag, tagLen);
    encLen += tagLen;
    // The length check has to come after the tag is added and before the public key is copied
    // behind it, because it is what bounds that copy into rec.
    if (keyClass == KZR_SYNC_CLASS_ORSEL) ret = SyncCheckOrselSendLen(ctx, encLen, pubLen);
  }
  if (ret == KZR_OK) {
    if (pubLen != 0) memcpy(rec + kEncHead + encLen, pub->data, pubLen);
    head.info = info;
    head.encLen = encLen;
    head.pubLen = pubLen;
    // The lengths are put into network order only in the head. The size passed to the send below
    // uses the local encLen and pubLen, which stay in host order.
    CvtByteOrderForSyncEncMk(&head, VBRN_HOST_TO_NET);
    memcpy(rec, &head, kEncHead);
    ret = MasterSendSyncData(ctx, md, rec, kEncHead + encLen + pubLen, param, send);
  }
  OPENSSL_cleanse(rec, sizeof(rec));
  return ret;
}

// The key is stored protected and is unprotected into a stack buffer that is wiped on each way
// out. A null bk selects the plain record of fixed size; otherwise the key goes out as an
// encrypted record whose head and data vary in total length.
uint64_t MasterSendSingleMk(KzrCtx *ctx, void *md, const KzrMemMk *mk, void *param,
                            KzrSyncSendFunc send, const BatchKey *bk) {
  uint8_t plain[KZR_MK_KEY_MAX];
  uint32_t plainLen = sizeof(plain);
  uint64_t ret = CacEnvUnprotectData(ctx, mk->key, mk->keyLen, plain, &plainLen);
  if (ret != KZR_OK) {
    OPENSSL_cleanse(plain, sizeof(plain));
    return ret;
  }
  if (bk == nullptr) {
    KzrSyncMk rec = {};
    rec.info = mk->info;
    rec.keyLen = plainLen;
    memcpy(rec.key, plain, plainLen);
    CvtByteOrderForSyncMk(&rec, VBRN_HOST_TO_NET);
    ret = MasterSendSyncData(ctx, md, Raw(&rec), sizeof(rec), param, send);
    if (ret != KZR_OK) KZR_LOG_ERR(ctx, "MasterSendSinglePlainMK error , errno = %lu", (unsigned long)ret);
    OPENSSL_cleanse(&rec, sizeof(rec));
    OPENSSL_cleanse(plain, sizeof(plain));
    return ret;
  }
  KzrOrselMkInfo info;
  // Encrypted records carry one info layout for both key classes, so a master key's info is
  // widened to the orsel form here. CreateMemKeyFromPlainInfo turns it back on the agent's side.
  ret = CopyMkInfoSymToAsym(ctx, &mk->info, &info);
  if (ret == KZR_OK) {
    ret = MasterSendEncRecord(ctx, md, param, send, *bk, info, KZR_SYNC_CLASS_MK, plain, plainLen,
                              nullptr, KZR_SYNC_ENC_MK_MAX);
  }
  OPENSSL_cleanse(plain, sizeof(plain));
  if (ret != KZR_OK) KZR_LOG_ERR(ctx, "MasterSendSingleDHEncMK error , errno = %lu", (unsigned long)ret);
  return ret;
}

// One orsel key: its private half unmasked and encrypted, its public half
// after it in plain.
uint64_t MasterSendSingleDhEncAsymKey(KzrCtx *ctx, void *md, const MemOrselKey *key, void *param,
                                      KzrSyncSendFunc send, const BatchKey &bk) {
  // An orsel key may lack its private half. Then plainLen stays 0 and the record is still sent, so
  // that the public half arrives and the number of records matches the announced count.
  uint8_t plain[KZR_ORSEL_PRI_MAX];
  uint32_t plainLen = 0;
  uint64_t ret = KZR_OK;
  if (key->pair.pri.data != nullptr && key->pair.pri.len != 0) {
    plainLen = sizeof(plain);
    ret = UnprotectData(ctx, key->pair.pri.data, key->pair.pri.len, plain, &plainLen);
    if (ret != KZR_OK) KZR_LOG_ERR(ctx, "UnprotectData private key fail %lu", (unsigned long)ret);
  }
  if (ret == KZR_OK) {
    ret = MasterSendEncRecord(ctx, md, param, send, bk, key->info, KZR_SYNC_CLASS_ORSEL, plain,
                              plainLen, &key->pair.pub, KZR_SYNC_ORSEL_SEND_MAX);
    if (ret != KZR_OK) {
      KZR_LOG_ERR(ctx, "MasterSkEncryptKeyBeforeSend form asym failed, ret = %lu.", (unsigned long)ret);
    }
  }
  OPENSSL_cleanse(plain, sizeof(plain));
  if (ret != KZR_OK) KZR_LOG_ERR(ctx, "MasterSendSingleDhEncAsymKey failed, ret = %lu.", (unsigned long)ret);
  return ret;
}

// The orsel keys of the selected shared domains, in their set's order.
uint64_t MasterBatchSendAsymKeyInTurn(KzrCtx *ctx, void *md, const KzrKsfMem *image,
                                      const KzrDomainList *domains, void *param,
                                      KzrSyncSendFunc send, const BatchKey &bk) {
  // The loop stops at the first failure, whether from the domain lookup or the send. The agent has
  // been told a fixed number of records, so skipping a failed key and carrying on would leave the
  // two sides out of step.
  const VbrnArr *keys = OrselKeysOf(image);
  uint64_t ret = KZR_OK;
  for (int32_t i = 0; i < VbrnArrGetCount(keys) && ret == KZR_OK; i++) {
    const MemOrselKey *key = OrselAt(keys, i);
    bool sent = false;
    ret = IsOrselSent(ctx, key, domains, &sent);
    if (ret == KZR_OK && sent) ret = MasterSendSingleDhEncAsymKey(ctx, md, key, param, send, bk);
  }
  if (ret != KZR_OK) KZR_LOG_ERR(ctx, "MasterBatchSendAsymKeyInTurn error , errno = %lu", (unsigned long)ret);
  return ret;
}

// The stream is, in order: parameter header and block (encrypted mode only), batch header, master
// key records, then orsel key records. The digest trailer is added by MemMasterSendBatchMk.
// AgentRecvMk reads in exactly this order, so a change here needs the matching change there.
uint64_t MasterPrepareAndSyncKey(KzrCtx *ctx, void *md, const KzrDomainList *domains, void *param,
                                 KzrSyncSendFunc send, uint32_t mode, const KzrSyncShare *share,
                                 uint32_t withOrsel) {
  KzrKsfMem *image = ctx->ksfMem;
  uint32_t count = 0;
  // The count comes first because the parameter block and the batch header both announce it. It
  // holds for the later loops only while the store does not change, which is why the public
  // operations keep their locks for the whole exchange.
  uint64_t ret = MasterSendGetKeyCount(ctx, image, domains, &count, withOrsel);
  if (ret != KZR_OK) {
    KZR_LOG_ERR(ctx, "MasterSendGetKeyCount error: ret = %lu.", (unsigned long)ret);
    return ret;
  }
  BatchKey bk;
  KzrCaEnvSkRec sk = {};
  const bool enc = mode == KZR_SYNC_MODE_ENCRYPTED;
  if (enc) {
    KzrMkParamHeader ph = {};
    if (CacAdaptRandom(ctx, ph.salt, KZR_SYNC_SALT_LEN) != KZR_OK) {
      KZR_LOG_ERR(ctx, " CAC calculate random for share key failed.");
      return KZR_ERR_RANDOM;
    }
    if (CacSymmKeyLen(share->cipherAlg) == 0) {
      KZR_LOG_ERR(ctx, "CacSymmKeyLen for share key error: %u.", share->cipherAlg);
      return KZR_ERR_PARAM;
    }
    ph.domainCount = domains->count;
    ph.keyCount = count;
    ph.saltLen = KZR_SYNC_SALT_LEN;
    // The agent refuses a parameter block with any other iteration count, so this value and the
    // check in AgentSyncDecParam must be changed together.
    ph.iter = 1;
    uint8_t salt[KZR_SYNC_SALT_MAX];
    // The salt is copied before the header is converted to network order, so the local derivation
    // works on the salt as it was generated, whatever the conversion does to the block.
    memcpy(salt, ph.salt, sizeof(salt));
    CvtByteOrderForMkParamHeader(&ph, VBRN_HOST_TO_NET);
    ret = SyncSendHeaderWithHash(ctx, md, KZR_SYNC_MSG_PARAM, sizeof(ph), 0, param, send);
    if (ret == KZR_OK) ret = MasterSendSyncData(ctx, md, Raw(&ph), sizeof(ph), param, send);
    if (ret != KZR_OK) {
      KZR_LOG_ERR(ctx, "send Asymheader data failed %u", (unsigned)sizeof(ph));
      KZR_LOG_ERR(ctx, "MasterSyncKeyParamHeadInfo error: ret = %lu.", (unsigned long)ret);
      return ret;
    }
    // In enclave mode no batch key is derived here: the trusted application receives the
    // ingredients in sk instead. The IV length check below therefore applies only to the other
    // case, where bk.ivLen has been set.
    if (ctx->isEnclave == 1) {
      sk = TeeSkRec(share, salt, KZR_SYNC_SALT_LEN, 1);
    } else {
      ret = KzrSyncInitEncParam(ctx, share, salt, KZR_SYNC_SALT_LEN, 1, &bk);
    }
    if (ret == KZR_OK && ctx->isEnclave != 1 && bk.ivLen > 16) {
      KZR_LOG_ERR(ctx, "CacSymmIvLen for share key error: %u.", bk.ivLen);
      ret = KZR_ERR_PARAM;
    }
    if (ret != KZR_OK) return ret;
  }
  // Encrypted records vary in length, so only their heads are counted in the announced length. For
  // 3 encrypted keys the header says KZR_SYNC_BATCH_FIXED_LEN + 3 * kEncHead, whatever the size of
  // the data behind each head.
  uint32_t recLen = enc ? kEncHead : static_cast<uint32_t>(sizeof(KzrSyncMk));
  ret = SyncSendHeaderWithHash(ctx, md, KZR_SYNC_MSG_BATCH,
                               KZR_SYNC_BATCH_FIXED_LEN + count * recLen, image->shareUpdateNum,
                               param, send);
  if (ret != KZR_OK) {
    KZR_LOG_ERR(ctx, "Send Mk header error, errno = %lu", (unsigned long)ret);
    return ret;
  }
  // The enclave path sends master and orsel keys in one call and returns, so the loops below never
  // see keys of the trusted application. Only the record sk is wiped here; the secret it points to
  // still belongs to the share.
  if (enc && ctx->isEnclave == 1) {
    KzrTeeSyncSendArgs args = {md, image, domains, param, send, &sk, withOrsel};
    ret = CacEnvMasterSyncSendCaMk(ctx, &args);
    if (ret != KZR_OK) KZR_LOG_ERR(ctx, "CacEnvMasterSyncSendCaMk error , errno = %lu", (unsigned long)ret);
    OPENSSL_cleanse(&sk, sizeof(sk));
    return ret;
  }
  int32_t n = VbrnArrGetCount(image->mkArr);
  for (int32_t i = 0; i < n && ret == KZR_OK; i++) {
    const KzrMemMk *mk = MkAt(image->mkArr, i);
    bool sent = false;
    ret = IsSent(ctx, mk, domains, &sent);
    if (ret == KZR_OK && sent) ret = MasterSendSingleMk(ctx, md, mk, param, send, enc ? &bk : nullptr);
    if (ret != KZR_OK) KZR_LOG_ERR(ctx, "MasterSendSingleMk error , errno = %lu", (unsigned long)ret);
  }
  if (ret != KZR_OK) {
    KZR_LOG_ERR(ctx, "MasterBatchSendSymMkInTurn error , errno = %lu", (unsigned long)ret);
  } else if (withOrsel == 1) {
    // bk holds a derived key at this point, because MemMasterSendBatchMk passes withOrsel as 1
    // only for an encrypted batch. Calling this function with plain mode and withOrsel set would
    // encrypt under an empty key.
    ret = MasterBatchSendAsymKeyInTurn(ctx, md, image, domains, param, send, bk);
  }
  return ret;
}

// ---- agent ---------------------------------------------------------------------------------

uint64_t CheckRecvDomain(KzrCtx *ctx, uint32_t domainId, uint32_t isAsym, const char *missFmt,
                         const char *kindFmt) {
  // The domain id comes from the peer and is range-checked before it is used for a lookup.
  // KZR_ALL_DOMAINS passes this test although it is outside the range, but still needs a
  // successful type lookup below.
  if (domainId >= KZR_DOMAIN_MAX && domainId != KZR_ALL_DOMAINS) {
    KZR_LOG_ERR(ctx, missFmt, domainId);
    return KZR_ERR_DOMAIN_RANGE;
  }
  uint8_t type = 0;
  // An unknown domain and a local domain (type 1) give the same error. The agent thus accepts keys
  // only for domains that its own configuration shares, whatever the master selected.
  if (CfgGetDomainType(ctx, domainId, &type) != KZR_OK || type == 1) {
    KZR_LOG_ERR(ctx, missFmt, domainId);
    return KZR_ERR_DOMAIN_TYPE;
  }
  if (CheckDomainKeyType(ctx, domainId, isAsym) != KZR_OK) {
    KZR_LOG_ERR(ctx, kindFmt, domainId);
    return KZR_ERR_DOMAIN_TYPE;
  }
  return KZR_OK;
}

// A received master key in the new key store, protected as the live ones.
uint64_t AddRecvMk(KzrCtx *ctx, KzrKsfMem *recvImage, const KzrMkInfo &info, const uint8_t *plain,
                   uint32_t plainLen, const char *failFmt) {
  // This bound applies to plain and encrypted receptions alike and also refuses an empty key. It
  // is separate from the record's own limit, which the plain path checks before it passes rec.key
  // on.
  if (plainLen == 0 || plainLen > KZR_MK_CREATE_MAX) {
    KZR_LOG_ERR(ctx, "The plain key length is too long.");
    return KZR_ERR_KEY_LEN_CFG;
  }
  uint64_t ret = CreateMemMkFromInfoAndPlainKey(ctx, &info, plain, plainLen, recvImage);
  if (ret != KZR_OK) KZR_LOG_ERR(ctx, failFmt, (unsigned long)ret);
  return ret;
}

uint64_t AgentRecvSinglePlainMk(KzrCtx *ctx, void *md, KzrKsfMem *recvImage, void *param,
                                KzrSyncRecvFunc recv) {
  KzrSyncMk rec;
  // The raw record goes through AgentRecvSyncData, which also has the digest, so the conversion to
  // host order must come after it. The domain and length fields are meaningful only once
  // converted.
  uint64_t ret = AgentRecvSyncData(ctx, md, Raw(&rec), sizeof(rec), param, recv);
  if (ret == KZR_OK) {
    CvtByteOrderForSyncMk(&rec, VBRN_NET_TO_HOST);
    ret = CheckRecvDomain(ctx, rec.info.domainId, 0,
                          "Received mk domain miss or domain type is local domain: %u.",
                          "Received mk domain:%u, domain type is not sym.");
  }
  if (ret == KZR_OK) {
    // keyLen is the peer's word, so it is held against KZR_MK_KEY_MAX before anything reads that
    // many bytes from rec.key. The domain check has run by then, and a record that failed it skips
    // this step.
    ret = rec.keyLen > KZR_MK_KEY_MAX ? uint64_t{KZR_ERR_KEY_LEN_CFG}
                                      : AddRecvMk(ctx, recvImage, rec.info, rec.key, rec.keyLen,
                                                  "Create Mk from recived mk error %lu.");
    if (rec.keyLen > KZR_MK_KEY_MAX) KZR_LOG_ERR(ctx, "The plain key length is too long.");
  }
  OPENSSL_cleanse(&rec, sizeof(rec));
  if (ret != KZR_OK) KZR_LOG_ERR(ctx, "AgentRecvSinglePlainMK failed, ret = %lu.", (unsigned long)ret);
  return ret;
}

// The head must already be in host order. These bounds are what keep the later sum encLen + pubLen
// and the allocation made from it small, so they must run before either.
uint64_t SyncCheckEncKey(KzrCtx *ctx, const KzrSyncEncMk &h) {
  if (h.ivLen > KZR_SYNC_IV_MAX) {
    KZR_LOG_ERR(ctx, "SyncCheckEncKey iv len failed, ivLen: %u", h.ivLen);
    return KZR_ERR_SHARE_IV;
  }
  if (h.encLen > KZR_SYNC_ENC_DATA_MAX) {
    KZR_LOG_ERR(ctx, "SyncCheckEncKey pri len failed, priLen: %u", h.encLen);
    return KZR_ERR_SYNC_KEY_LONG;
  }
  if (h.pubLen > KZR_ORSEL_PUB_MAX) {
    KZR_LOG_ERR(ctx, "SyncCheckEncKey pub len failed, pubLen: %u", h.pubLen);
    return KZR_ERR_SYNC_KEY_LONG;
  }
  return KZR_OK;
}

// A decrypted key into the new key store: an orsel key (class 2) with the
// public key that follows the encrypted part of data, or a master key.
uint64_t CreateMemKeyFromPlainInfo(KzrCtx *ctx, const KzrKsfMem *cur, KzrKsfMem *recvImage,
                                   const KzrSyncEncMk &h, uint32_t *orselPrepared,
                                   const uint8_t *plain, uint32_t plainLen, const uint8_t *data) {
  KzrOrselMkInfo info = h.info;
  uint64_t ret = KZR_OK;
  if (h.keyClass == KZR_SYNC_CLASS_ORSEL) {
    // The receiving store gets its orsel sets only when the first orsel record arrives. A batch of
    // master keys alone leaves orselPrepared at 0 and the sets uncreated.
    ret = SyncPrepareRecvOrselSets(ctx, cur, recvImage, orselPrepared);
    if (ret != KZR_OK) return ret;
    // The public key is taken from the received data directly behind the encrypted part, in plain
    // as it was sent. pub and pri only point into the caller's buffers, which the caller wipes
    // after this call returns.
    KzrConstBuff pub = {data + h.encLen, h.pubLen};
    KzrConstBuff pri = {plain, plainLen};
    // The key counts against the store being built, as received master keys do.
    ret = CreateMemAysmFromPlainKeyEx(ctx, &info, &pub, &pri, recvImage, recvImage);
    if (ret != KZR_OK) KZR_LOG_ERR(ctx, "Create asym Mk from recived enc mk error %lu.", (unsigned long)ret);
    return ret;
  }
  KzrMkInfo mi = {};
  ret = CopyMkInfoAsymToSym(ctx, &info, &mi);
  if (ret != KZR_OK) {
    KZR_LOG_ERR(ctx, "copy mkinfo from asym to sym failed.");
    return ret;
  }
  return AddRecvMk(ctx, recvImage, mi, plain, plainLen, "Create Mk from recived enc mk error %lu.");
}

uint64_t AgentRecvSingleEncMk(KzrCtx *ctx, void *md, const KzrKsfMem *cur, KzrKsfMem *recvImage,
                              uint32_t *orselPrepared, void *param, KzrSyncRecvFunc recv,
                              const BatchKey &bk) {
  KzrSyncEncMk h;
  uint64_t ret = AgentRecvSyncData(ctx, md, Raw(&h), sizeof(h), param, recv);
  if (ret != KZR_OK) return ret;
  CvtByteOrderForSyncEncMk(&h, VBRN_NET_TO_HOST);
  // The checks run in a fixed order: lengths, record class, then domain. Only after all three is
  // memory allocated and the variable part read. A failure ends the batch, since the stream cannot
  // be picked up again in the middle of a record.
  if ((ret = SyncCheckEncKey(ctx, h)) != KZR_OK) return ret;
  if ((ret = SyncCheckRecordClass(ctx, &h)) != KZR_OK) return ret;
  ret = CheckRecvDomain(ctx, h.info.domainId, SyncRecordIsOrsel(&h),
                        "Received enc mk domain miss or domain type is local domain: %u.",
                        "Received enc mk domain:%u, domain type is not match with local.");
  if (ret != KZR_OK) return ret;
  uint32_t dataLen = h.encLen + h.pubLen;
  std::vector<uint8_t> data(dataLen);
  ret = AgentRecvSyncData(ctx, md, data.data(), dataLen, param, recv);
  if (ret != KZR_OK) {
    KZR_LOG_ERR(ctx, "Received mk key failed, buffLen:%u.", dataLen);
    return ret;
  }
  uint32_t tagLen = CacIsGcmAlg(bk.cipher) ? kTagLen : 0;
  // The whole capacity of the buffer is offered: an encrypted key may be as
  // long as the record admits.
  uint8_t plain[KZR_SYNC_ENC_DATA_MAX];
  uint32_t plainLen = sizeof(plain);
  // Without this test a record shorter than its tag would make the unsigned encLen - tagLen wrap
  // to a huge length. Such a record gets the same error as one that fails to decrypt.
  if (h.encLen < tagLen) {
    ret = KZR_ERR_SYNC_DATA;
  } else {
    // The tag is the last tagLen bytes of the encrypted part. If encLen is 48 and the tag 16
    // bytes, the cipher text is bytes 0 to 31, the tag 32 to 47, and a public key starts at byte
    // 48.
    ret = CacDecryptWithTag(ctx, bk.cipher, bk.key, bk.keyLen, h.iv, h.ivLen,
                            data.data() + h.encLen - tagLen, tagLen, data.data(),
                            h.encLen - tagLen, plain, &plainLen);
  }
  if (ret != KZR_OK) {
    // A record that does not decrypt under the batch key was changed on the
    // way (or the peers hold different secrets): bad synchronisation data.
    KZR_LOG_ERR(ctx, "AgentRecvSingleDhDecKey dec cipher error, ret = %lu.", (unsigned long)ret);
    ret = KZR_ERR_SYNC_DATA;
  } else {
    ret = CreateMemKeyFromPlainInfo(ctx, cur, recvImage, h, orselPrepared, plain, plainLen,
                                    data.data());
    if (ret != KZR_OK) KZR_LOG_ERR(ctx, "CreateMemKeyFromPlainInfo error: %lu.", (unsigned long)ret);
  }
  OPENSSL_cleanse(plain, sizeof(plain));
  OPENSSL_cleanse(data.data(), data.size());
  return ret;
}

uint64_t AgentSyncDecParam(KzrCtx *ctx, void *md, void *param, KzrSyncRecvFunc recv,
                           const KzrSyncShare *share, KzrMkParamHeader *ph) {
  uint64_t ret = KzrRecvInfoWithHeader(ctx, md, KZR_SYNC_MSG_PARAM, Raw(ph), sizeof(*ph), param,
                                       recv);
  if (ret != KZR_OK) {
    KZR_LOG_ERR(ctx, "KzrRecvInfoWithHeader for dec param failed, ret = %lu.", (unsigned long)ret);
    return ret;
  }
  // The digest must take the block as it came off the wire, so this stands before the conversion
  // to host order. The master likewise hashes the block in network order; hashing the converted
  // form would make the trailer check fail on hosts where the two orders differ.
  if (CacDigestUpdate(ctx->cacLibCtx, md, Raw(ph), sizeof(*ph)) != KZR_OK) {
    KZR_LOG_ERR(ctx, "CacDigestUpdate for dec param failed, ret = %lu.", (unsigned long)KZR_ERR_SYNC_DATA);
    return KZR_ERR_SYNC_DATA;
  }
  if (CacSymmKeyLen(share->cipherAlg) == 0) {
    KZR_LOG_ERR(ctx, "CacSymmKeyLen for agent share key error: %u.", share->cipherAlg);
    return KZR_ERR_PARAM;
  }
  CvtByteOrderForMkParamHeader(ph, VBRN_NET_TO_HOST);
  // All counts and lengths in the block are the peer's and are bounded before use: rmvDomainCount
  // sizes the vector below, keyCount is later handed to CheckAgentData, and saltLen says how much
  // of the salt the derivation reads.
  if (ph->domainCount > KZR_SYNC_DOMAIN_MAX) {
    KZR_LOG_ERR(ctx, "encSyncHeader->domainCount too much(%u)", ph->domainCount);
    return KZR_ERR_BATCH_DOMAINS;
  }
  if (ph->rmvDomainCount > KZR_SYNC_DOMAIN_MAX) {
    KZR_LOG_ERR(ctx, "encSyncHeader->rmvDomainCount too much(%u)", ph->rmvDomainCount);
    return KZR_ERR_BATCH_DOMAINS;
  }
  if (ph->keyCount > GetMkCountMax(ctx)) {
    KZR_LOG_ERR(ctx, "key count too much(%u)", ph->keyCount);
    return KZR_ERR_KEY_COUNT;
  }
  if (ph->saltLen > KZR_SYNC_SALT_MAX) {
    KZR_LOG_ERR(ctx, "saltLen too much(%u)", ph->saltLen);
    return KZR_ERR_SHARE_SALT;
  }
  if (ph->iter != 1) {
    KZR_LOG_ERR(ctx, "[SDP] encSyncHeader.iter with an unexpected iter %u.", ph->iter);
    return KZR_ERR_SHARE_ITER;
  }
  // The ids of removed domains are read and then dropped; no domain is removed because of them.
  // The read is still needed, because these bytes lie ahead of the batch header in the stream.
  // Three domains mean 12 bytes here.
  if (ph->rmvDomainCount != 0) {
    std::vector<uint32_t> ids(ph->rmvDomainCount);
    uint32_t len = ph->rmvDomainCount * 4u;
    ret = AgentRecvSyncData(ctx, md, Raw(ids.data()), len, param, recv);
    if (ret != KZR_OK) {
      KZR_LOG_ERR(ctx, "Received rmv domain info failed, buffLen:%u, ret = %lu.", len, (unsigned long)ret);
      KZR_LOG_ERR(ctx, "AgentRecvRmvDomainInfo failed, ret = %lu.", (unsigned long)ret);
    }
  }
  return ret;
}

// One domain of the received keys and the class of its keys.
struct RecvDomain {
  uint32_t domainId;
  uint32_t keyClass;
};

// The received keys' domains in increasing order of domain id: those of
// master keys with class 1, the others of orsel keys with class 2.
std::vector<RecvDomain> RecvDomains(KzrCtx *ctx, const KzrKsfMem *recvImage) {
  std::vector<uint32_t> mk, orsel;
  int32_t n = VbrnArrGetCount(recvImage->mkArr);
  for (int32_t i = 0; i < n; i++) {
    const KzrMemMk *m = MkAt(recvImage->mkArr, i);
    if (m != nullptr) mk.push_back(m->info.domainId);
  }
  const VbrnArr *keys = OrselKeysOf(recvImage);
  if (keys == nullptr) KZR_LOG(ctx, VBRN_LOG_INFO, "GetDoaminArrayFromAsymMKInfo recv mem has no asym.");
  for (int32_t i = 0; i < VbrnArrGetCount(keys); i++) {
    const MemOrselKey *k = OrselAt(keys, i);
    if (k != nullptr) orsel.push_back(k->info.domainId);
  }
  std::vector<RecvDomain> out;
  for (std::vector<uint32_t> *ids : {&mk, &orsel}) {
    // Sorting has to come before std::unique, which drops only neighbouring duplicates. It also
    // makes the master key ids fit for the binary search below.
    std::sort(ids->begin(), ids->end());
    ids->erase(std::unique(ids->begin(), ids->end()), ids->end());
  }
  for (uint32_t d : mk) out.push_back({d, KZR_SYNC_CLASS_MK});
  for (uint32_t d : orsel) {
    // A domain that holds both kinds is listed once, as a master key domain. Master keys in
    // domains 5, 2, 5 and orsel keys in 2 and 7 give 2 (class 1), 5 (class 1) and 7 (class 2).
    if (!std::binary_search(mk.begin(), mk.end(), d)) out.push_back({d, KZR_SYNC_CLASS_ORSEL});
  }
  std::sort(out.begin(), out.end(),
            [](const RecvDomain &a, const RecvDomain &b) { return a.domainId < b.domainId; });
  return out;
}

// The keys of one domain in an array of master keys or orsel keys.
template <class Key>
std::vector<const Key *> KeysOfDomain(const VbrnArr *arr, uint32_t domainId) {
  // The result keeps the array's order and points at its elements, so it is valid only as long as
  // the array is neither changed nor freed.
  std::vector<const Key *> out;
  for (int32_t i = 0; i < VbrnArrGetCount(arr); i++) {
    const Key *k = static_cast<const Key *>(VbrnArrGetAt(arr, i));
    if (k != nullptr && k->info.domainId == domainId) out.push_back(k);
  }
  return out;
}

// Key material in a store is kept protected, so equality is judged by the info and the stored hash
// and no key is unprotected for it.
bool SameKey(const KzrMemMk &a, const KzrMemMk &b) {
  return memcmp(&a.info, &b.info, sizeof(KzrMkInfo)) == 0 &&
         CRYPTO_memcmp(a.hash, b.hash, KZR_MK_HASH_LEN) == 0;
}

bool SameHalf(const OrselKey &a, const OrselKey &b) {
  return a.len == b.len && CRYPTO_memcmp(a.hash, b.hash, KZR_MK_HASH_LEN) == 0;
}

bool SameKey(const MemOrselKey &a, const MemOrselKey &b) {
  // Both halves have to match. SameHalf also compares the lengths, so a key that has gained or
  // lost its private half counts as changed.
  return memcmp(&a.info, &b.info, sizeof(KzrOrselMkInfo)) == 0 && SameHalf(a.pair.pub, b.pair.pub) &&
         SameHalf(a.pair.pri, b.pair.pri);
}

// Same keys (information and hashes) of one domain in both arrays.
template <class Key>
bool DomainKeysEqual(const VbrnArr *a, const VbrnArr *b, uint32_t domainId) {
  std::vector<const Key *> ka = KeysOfDomain<Key>(a, domainId), kb = KeysOfDomain<Key>(b, domainId);
  // The keys are compared place by place, so the same keys in another order count as different.
  // The cost of such a mismatch is one more write of the store, not a wrong result.
  if (ka.size() != kb.size()) return false;
  for (size_t i = 0; i < ka.size(); i++) {
    if (!SameKey(*ka[i], *kb[i])) return false;
  }
  return true;
}

uint64_t InitSyncInfo(KzrCtx *ctx, const std::vector<RecvDomain> &domains, KzrSyncInfo *info) {
  // The holder may be the caller's own, so its capacity is checked before any entry is written.
  // Three received domains with room for two fail with KZR_ERR_SYNC_HOLDER and leave the holder as
  // it was.
  if (domains.size() > info->capacity) {
    KZR_LOG_ERR(ctx, "domain count is not enough, recvDomainCount: %d, domainCount:%d",
                (int)domains.size(), (int)info->capacity);
    return KZR_ERR_SYNC_HOLDER;
  }
  for (size_t i = 0; i < domains.size(); i++) {
    // Each entry starts with result 0, meaning no change, and with its class set.
    // FillSyncResultInfo and NeedsRewrite both choose their comparison by that class, so this has
    // to run before them.
    info->entries[i] = KzrSyncDomainResult{domains[i].domainId, 0, domains[i].keyClass, {}};
  }
  info->count = static_cast<uint32_t>(domains.size());
  return KZR_OK;
}

uint64_t PrepareSyncInfo(KzrCtx *ctx, KzrSyncInfo **out, uint32_t count) {
  // A batch that brought no keys has no domains and ends here with an error when the agent has to
  // allocate the holder itself.
  if (count == 0) {
    KZR_LOG_ERR(ctx, "PrepareSyncInfo failed, opArray count is zero");
    return KZR_ERR_BATCH_DOMAINS;
  }
  KzrSyncInfo *info = static_cast<KzrSyncInfo *>(KZR_MEM_ALLOC(ctx, sizeof(KzrSyncInfo)));
  KzrSyncDomainResult *entries = static_cast<KzrSyncDomainResult *>(
      KZR_MEM_ALLOC(ctx, count * static_cast<uint32_t>(sizeof(KzrSyncDomainResult))));
  // Only one of the two allocations may have failed, so both pointers are handed to the free and
  // *out is left untouched.
  if (info == nullptr || entries == nullptr) {
    KZR_MEM_FREE(ctx, info);
    KZR_MEM_FREE(ctx, entries);
    return KZR_ERR_MALLOC;
  }
  memset(entries, 0, count * sizeof(KzrSyncDomainResult));
  *info = KzrSyncInfo{0, count, 0, entries};
  *out = info;
  return KZR_OK;
}

// The agent's next key store from the live one by receive mode, with the
// per-domain results of modes 2057 and 2058.
uint64_t BuildNextKsf(KzrCtx *ctx, uint32_t recvMode, const KzrKsfMem *cur, const KzrKsfMem *recvImage,
                      KzrSyncInfo *info, KzrSyncInfo **made, KzrKsfMem **next) {
  std::vector<RecvDomain> domains = RecvDomains(ctx, recvImage);
  uint64_t ret = KZR_OK;
  if (recvMode == KZR_SYNC_RECV_ALL) {
    ret = CloneKsfMem(ctx, cur, next);
    // Receiving everything replaces all master keys, so the clone's array is emptied and the merge
    // fills it from the received store. No per-domain results are made in this mode, and info and
    // made are not used.
    if (ret == KZR_OK) VbrnArrRemoveAll(ctx, (*next)->mkArr);
  } else {
    if (recvMode == KZR_SYNC_RECV_ONE) {
      uint32_t d = 0;
      // In this mode all received master keys must belong to a single domain. The id found in d is
      // not needed further, since the domain list above already has it.
      if ((ret = CheckMkArrayContainUniqueDomain(ctx, recvImage, &d)) != KZR_OK) {
        KZR_LOG_ERR(ctx, "Check mk belong to an domain error.");
        return ret;
      }
    } else if (domains.size() > KZR_SYNC_DOMAIN_MAX) {
      KZR_LOG_ERR(ctx, "The number of keys asym in batch exceed domain count, %u",
                  (unsigned)domains.size());
      return KZR_ERR_BATCH_DOMAINS;
    }
    KzrSyncInfo *target = info;
    // A caller without a holder gets one allocated through made, sized to the received domains.
    // made must not be null in that case; MemAgentRecvMkByDomain ensures this by refusing a batch
    // reception that has neither.
    if (target == nullptr) {
      if ((ret = PrepareSyncInfo(ctx, made, static_cast<uint32_t>(domains.size()))) != KZR_OK) {
        return ret;
      }
      target = *made;
    }
    if ((ret = InitSyncInfo(ctx, domains, target)) != KZR_OK) return ret;
    std::vector<KzrDomainEntry> entries(domains.size());
    for (size_t i = 0; i < domains.size(); i++) entries[i].domainId = domains[i].domainId;
    // The received domains are the filter of the clone: their live keys stay out, and
    // MergeAllKsfMem brings in the received ones. With live domains 1, 2 and 3 and keys received
    // for 2, domains 1 and 3 come from the live store and 2 from the master.
    KzrDomainFilter filter = {0, 0, static_cast<uint32_t>(entries.size()), entries.data()};
    ret = CloneKsfMemWithoutDomain(ctx, 1, 1, cur, next, &filter);
  }
  if (ret != KZR_OK) {
    KZR_LOG_ERR(ctx, "Clone Ksf mem recvMode %u failed %lu", recvMode, (unsigned long)ret);
  }
  return ret;
}

// The active orsel key of a domain, or null.
const MemOrselKey *ActiveOrsel(const VbrnArr *keys, uint32_t domainId) {
  for (int32_t i = 0; i < VbrnArrGetCount(keys); i++) {
    const MemOrselKey *k = OrselAt(keys, i);
    if (k != nullptr && k->info.domainId == domainId && k->info.status == 1) return k;
  }
  return nullptr;
}

// 1 when the received keys give the domain an active orsel key the agent
// did not hold: none active before, or an active one with other halves.
uint32_t CompareOrselWithStatus(const VbrnArr *recvKeys, const VbrnArr *curKeys,
                                uint32_t domainId) {
  const MemOrselKey *a = ActiveOrsel(recvKeys, domainId);
  if (a == nullptr) return 0;
  const MemOrselKey *b = ActiveOrsel(curKeys, domainId);
  // With a received active key and none active before, the answer is 1. If both sides have one, it
  // is 0 only when both halves agree. A domain for which no active key was received gives 0, even
  // if the agent holds one.
  if (b == nullptr) return 1;
  return SameHalf(a->pair.pub, b->pair.pub) && SameHalf(a->pair.pri, b->pair.pri) ? 0 : 1;
}

void FillSyncResultInfo(KzrCtx *ctx, const KzrKsfMem *recvImage, const KzrKsfMem *cur,
                        KzrSyncInfo *info, uint32_t withOrsel) {
  // The mark is set before the early returns below, so a result without orsel keys also counts as
  // filled. Orsel entries not reached then keep the 0 from InitSyncInfo.
  info->filled = 1;
  for (uint32_t i = 0; i < info->count; i++) {
    KzrSyncDomainResult &e = info->entries[i];
    if (e.keyClass != KZR_SYNC_CLASS_MK) continue;
    e.result = CompareMkArrayWithStatus(ctx, recvImage->mkArr, cur->mkArr, e.domainId);
  }
  if (withOrsel != 1) return;
  const VbrnArr *recvKeys = OrselKeysOf(recvImage);
  if (KzrGetOrselKsfMemByTag(recvImage, KZR_ORSEL_ASYM_TAG) == nullptr) {
    KZR_LOG(ctx, VBRN_LOG_INFO, "fill result recv mem has no asym.");
    return;
  }
  if (KzrGetOrselKsfMemByTag(cur, KZR_ORSEL_ASYM_TAG) == nullptr) {
    KZR_LOG(ctx, VBRN_LOG_INFO, "fill result origin mem has no asym.");
  }
  // Without a current set every active received key is new.
  const VbrnArr *curKeys = OrselKeysOf(cur);
  for (uint32_t i = 0; i < info->count; i++) {
    KzrSyncDomainResult &e = info->entries[i];
    if (e.keyClass == KZR_SYNC_CLASS_ORSEL) e.result = CompareOrselWithStatus(recvKeys, curKeys, e.domainId);
  }
}

bool NeedsRewrite(KzrCtx *ctx, uint32_t recvMode, const KzrKsfMem *recvImage, const KzrKsfMem *cur,
                  const KzrSyncInfo *info, uint32_t withOrsel) {
  // Receiving everything is always written. In the other modes only the domains listed in info are
  // compared, so InitSyncInfo must have filled it; the domains outside it were cloned from the
  // live store.
  if (recvMode == KZR_SYNC_RECV_ALL) return true;
  for (uint32_t i = 0; info != nullptr && i < info->count; i++) {
    if (info->entries[i].keyClass != KZR_SYNC_CLASS_MK) continue;
    if (!DomainKeysEqual<KzrMemMk>(recvImage->mkArr, cur->mkArr, info->entries[i].domainId)) {
      return true;
    }
  }
  KZR_LOG(ctx, VBRN_LOG_INFO, "Compare recv mk array is same with mk array in mem.");
  if (withOrsel != 1) return false;
  if (KzrGetOrselKsfMemByTag(recvImage, KZR_ORSEL_ASYM_TAG) == nullptr) {
    KZR_LOG(ctx, VBRN_LOG_INFO, "change ksf recv mem has no asym.");
    return false;
  }
  // Orsel keys arrived and the live store has no set for them, so the store has changed without
  // any comparison of keys.
  if (KzrGetOrselKsfMemByTag(cur, KZR_ORSEL_ASYM_TAG) == nullptr) {
    KZR_LOG(ctx, VBRN_LOG_INFO, "change ksf origin has no asym.");
    return true;
  }
  for (uint32_t i = 0; info != nullptr && i < info->count; i++) {
    if (info->entries[i].keyClass != KZR_SYNC_CLASS_ORSEL) continue;
    if (!DomainKeysEqual<MemOrselKey>(OrselKeysOf(recvImage), OrselKeysOf(cur),
                                      info->entries[i].domainId)) {
      return true;
    }
  }
  KZR_LOG(ctx, VBRN_LOG_INFO, "Compare recv mk array is same with asym mk array in mem.");
  return false;
}

// The reception works on two stores beside the live one: recvImage collects the received keys, and
// next is built from the live store and recvImage. ctx->ksfMem is replaced only in the last step,
// so an error on the way, even in the middle of a batch, leaves the agent with its old keys.
uint64_t AgentRecvMk(KzrCtx *ctx, void **mdp, uint32_t recvMode, KzrSyncInfo *info, void *param,
                     KzrSyncRecvFunc recv, uint32_t mode, const KzrSyncShare *share,
                     KzrSyncInfo **made) {
  KzrKsfMem *cur = ctx->ksfMem;
  void *md = *mdp;
  KzrMkParamHeader ph = {};
  const bool enc = mode == KZR_SYNC_MODE_ENCRYPTED;
  // An encrypted reception also takes orsel keys; a plain one master keys only.
  const uint32_t withOrsel = enc ? 1u : 0u;
  uint64_t ret = KZR_OK;
  if (enc && (ret = AgentSyncDecParam(ctx, md, param, recv, share, &ph)) != KZR_OK) {
    KZR_LOG_ERR(ctx, "agent sync dec param failed, ret = %lu.", (unsigned long)ret);
    return ret;
  }
  KzrKsfMem *recvImage = nullptr;
  KzrDomainEntry none = {KZR_ALL_DOMAINS, {}};
  KzrDomainFilter all = {0, 1, 1, &none};
  ret = CloneKsfMemWithoutDomain(ctx, 0, 1, cur, &recvImage, &all);
  // The receiving store gets a fresh, empty master key array, so that only keys from this batch
  // are later counted, compared and merged.
  if (ret == KZR_OK && (recvImage->mkArr = KzrNewMkArr(ctx, 1)) == nullptr) ret = KZR_ERR_MALLOC;
  KzrSyncMkHeader hdr;
  uint32_t count = 0;
  if (ret == KZR_OK) {
    // The count used by the loop below is the one CheckAgentData hands back, after it was given
    // the limit for this context and, for an encrypted batch, the key count from the parameter
    // block.
    ret = SyncRecvHeader(ctx, md, &hdr, param, recv) == KZR_OK
              ? CheckAgentData(ctx, &hdr, &count, enc ? 1 : 0, ph.keyCount, GetMkCountMax(ctx))
              : uint64_t{KZR_ERR_SYNC_DATA};
    if (ret != KZR_OK) KZR_LOG_ERR(ctx, "agent recv header and check failed, ret = %lu.", (unsigned long)ret);
  }
  BatchKey bk;
  KzrCaEnvSkRec sk = {};
  const bool tee = enc && ctx->isEnclave == 1;
  // The trusted application reads all records itself in this one call, which is why the record
  // loop below is skipped when tee is set. The digest trailer is still read here in both cases.
  if (ret == KZR_OK && tee) {
    sk = TeeSkRec(share, ph.salt, ph.saltLen, ph.iter);
    KzrTeeSyncRecvArgs args = {md, param, recv, recvImage, &sk, count, hdr.counter};
    ret = CacEnvAgentSyncRecvCaMk(ctx, &args);
    if (ret != KZR_OK) KZR_LOG_ERR(ctx, "CacEnvAgentSyncRecvCaMk failed, ret = %lu.", (unsigned long)ret);
    OPENSSL_cleanse(&sk, sizeof(sk));
  } else if (ret == KZR_OK && enc) {
    ret = KzrSyncInitEncParam(ctx, share, ph.salt, ph.saltLen, ph.iter, &bk);
    if (ret != KZR_OK) KZR_LOG_ERR(ctx, "agent recv init enc param failed, ret = %lu.", (unsigned long)ret);
  }
  uint32_t orselPrepared = 0;
  for (uint32_t i = 0; ret == KZR_OK && !tee && i < count; i++) {
    ret = enc ? AgentRecvSingleEncMk(ctx, md, cur, recvImage, &orselPrepared, param, recv, bk)
              : AgentRecvSinglePlainMk(ctx, md, recvImage, param, recv);
  }
  uint8_t trailer[KZR_SYNC_DIGEST_LEN] = {};
  if (ret == KZR_OK) {
    recvImage->shareUpdateNum = hdr.counter;
    // The trailer is checked before the received keys are merged or written. Moving the merge
    // ahead of it would let a batch that was altered on the way reach the key store file.
    ret = AgentRecvAndCheckHash(ctx, mdp, param, recv, trailer);
  }
  if (ret != KZR_OK) {
    KZR_LOG_ERR(ctx, "agent sync mk one by one failed, ret = %lu.", (unsigned long)ret);
    KZR_LOG_ERR(ctx, "AgentRecvMkAndCheckHash failed, ret = %lu.", (unsigned long)ret);
    FreeKsfSnapshot(ctx, recvImage);
    return ret;
  }
  KzrKsfMem *next = nullptr;
  ret = BuildNextKsf(ctx, recvMode, cur, recvImage, info, made, &next);
  // Later steps use one holder, whichever side provided it: the caller's own if given, otherwise
  // the one BuildNextKsf allocated. It is null only when everything is received without a holder.
  KzrSyncInfo *results = info != nullptr ? info : (made != nullptr ? *made : nullptr);
  if (ret == KZR_OK) {
    ret = MergeAllKsfMem(ctx, next, cur->mkArr, recvImage, recvMode, withOrsel);
    if (ret != KZR_OK) {
      KZR_LOG_ERR(ctx, "MergeAllKsfMem Merge Ksf mem recvMode %u failed %lu", recvMode, (unsigned long)ret);
    }
  }
  if (ret == KZR_OK) {
    // The counter is held both in the store and in its root-key record. Both are set before the
    // write, so that a written store carries the master's counter.
    next->shareUpdateNum = recvImage->shareUpdateNum;
    next->rk.shareUpdateNum = recvImage->shareUpdateNum;
    // The results compare against cur, so they must be taken before the swap at the end, while the
    // old keys are still the live ones.
    if (recvMode != KZR_SYNC_RECV_ALL && results != nullptr) {
      FillSyncResultInfo(ctx, recvImage, cur, results, withOrsel);
    }
    // When the received keys equal the held ones the file is left alone, but next still becomes
    // the live store below, and with it the new counter in memory.
    if (NeedsRewrite(ctx, recvMode, recvImage, cur, results, withOrsel)) {
      ret = WriteKsfSafety(ctx, 0, nullptr, next, "AgentAfterRecvMk");
      if (ret != KZR_OK) KZR_LOG_ERR(ctx, "WriteKsfSafety() = %lu", (unsigned long)ret);
    }
  }
  if (ret != KZR_OK) {
    FreeKsfSnapshot(ctx, next);
    FreeKsfSnapshot(ctx, recvImage);
    // Only a holder allocated here is released. One supplied by the caller may already have had
    // its count and entries written, so its contents mean something only after a successful
    // return.
    if (made != nullptr && *made != nullptr) {
      ReleaseRecvSyncInfo(ctx, *made);
      *made = nullptr;
    }
    return ret;
  }
  KZR_LOG(ctx, VBRN_LOG_INFO, "Get sync at %llx with counter %u",
          (unsigned long long)VbrnByteArrToBigInt(trailer, sizeof(trailer)), next->updateNum);
  FreeKsfSnapshot(ctx, recvImage);
  // The context takes over next here, which is why it is not freed on this path. The log line
  // above reads from it and has to stay before the hand-over.
  KsmSetKeystore(ctx, next);
  return KZR_OK;
}

}  // namespace

extern "C" {

uint64_t SyncCheckSendDomainArray(KzrCtx *ctx, const KzrDomainList *domains) {
  uint32_t cfgCount = CfgGetDomainCount(ctx);
  if (domains == nullptr || domains->ids == nullptr || domains->count == 0 ||
      domains->count > cfgCount) {
    KZR_LOG_ERR(ctx, "Input domainIds count (%d) exceeds mem domain count (%d)",
                domains == nullptr ? 0 : (int)domains->count, (int)cfgCount);
    return KZR_ERR_BATCH_DOMAINS;
  }
  // KZR_ALL_DOMAINS is valid only on its own. A list of just that value passes here, while the
  // same value beside domain 3 reaches the loop below and fails with KZR_ERR_PARAM.
  if (domains->count == 1 && domains->ids[0] == KZR_ALL_DOMAINS) return KZR_OK;
  // The duplicate check sorts a copy, so the caller's list keeps its order. A list of 4, 7, 4
  // becomes 4, 4, 7, where the neighbouring pair is found.
  std::vector<uint32_t> seen(domains->ids, domains->ids + domains->count);
  std::sort(seen.begin(), seen.end());
  if (std::adjacent_find(seen.begin(), seen.end()) != seen.end()) {
    KZR_LOG_ERR(ctx,
                "VbrnArrAddOrderlyNotRepeat failed %lu, pls check if input array has duplicate items",
                (unsigned long)KZR_ERR_ARRAY_REPEAT);
    return KZR_ERR_ARRAY_REPEAT;
  }
  for (uint32_t i = 0; i < domains->count; i++) {
    uint64_t ret = domains->ids[i] == KZR_ALL_DOMAINS
                       ? uint64_t{KZR_ERR_PARAM}
                       : CheckDomainExitsAndNotLocalDomain(ctx, domains->ids[i]);
    if (ret != KZR_OK) {
      KZR_LOG_ERR(ctx, "Input domainId in array invalid, ret %lu", (unsigned long)ret);
      return ret;
    }
  }
  return KZR_OK;
}

// Checks the caller's result holder, not the received domains. A single-domain reception needs
// room for exactly one entry, a batch for 1 to KZR_SYNC_DOMAIN_MAX. An unknown receive mode is not
// caught here but in MemAgentRecvMkByDomain.
uint64_t SyncCheckRecvDomainArray(KzrCtx *ctx, uint32_t recvMode, const KzrSyncInfo *info) {
  if (recvMode == KZR_SYNC_RECV_ALL) return KZR_OK;
  if (info == nullptr || info->entries == nullptr) {
    KZR_LOG(ctx, VBRN_LOG_ERROR, "%s - %d, parameter invalid.", "SyncCheckRecvDomainArray", __LINE__);
    return KZR_ERR_PARAM;
  }
  if (recvMode == KZR_SYNC_RECV_BATCH) {
    if (info->capacity == 0) return KZR_ERR_PARAM;
    if (info->capacity > KZR_SYNC_DOMAIN_MAX) {
      KZR_LOG_ERR(ctx, "Input count (%d) exceeds max domain count 1024", (int)info->capacity);
      return KZR_ERR_BATCH_DOMAINS;
    }
    return KZR_OK;
  }
  if (recvMode == KZR_SYNC_RECV_ONE && info->capacity != 1) {
    KZR_LOG_ERR(ctx, "Input count (%d) exceeds mem domain count (1)", (int)info->capacity);
    return KZR_ERR_BATCH_DOMAINS;
  }
  return KZR_OK;
}

// On a failed domain lookup the function returns at once and *count holds a partial number, so it
// must be used only after KZR_OK.
uint64_t MasterSendGetKeyCount(KzrCtx *ctx, const KzrKsfMem *image, const KzrDomainList *domains,
                               uint32_t *count, uint32_t withOrsel) {
  *count = 0;
  int32_t n = VbrnArrGetCount(image->mkArr);
  for (int32_t i = 0; i < n; i++) {
    bool sent = false;
    uint64_t ret = IsSent(ctx, MkAt(image->mkArr, i), domains, &sent);
    if (ret != KZR_OK) return ret;
    if (sent) (*count)++;
  }
  const VbrnArr *keys = withOrsel == 1 ? OrselKeysOf(image) : nullptr;
  for (int32_t i = 0; i < VbrnArrGetCount(keys); i++) {
    bool sent = false;
    uint64_t ret = IsOrselSent(ctx, OrselAt(keys, i), domains, &sent);
    if (ret != KZR_OK) return ret;
    if (sent) (*count)++;
  }
  return KZR_OK;
}

uint64_t MemMasterSendBatchMk(KzrCtx *ctx, const KzrDomainList *domains, void *param,
                              KzrSyncSendFunc send, uint32_t mode, const KzrSyncShare *share,
                              uint32_t withOrsel) {
  // The caller must hold the key-store locks and have checked that store and configuration are
  // loaded, because ctx->ksfMem is used without a test. All refusals come before the first send,
  // so the peer sees either nothing or the start of a real batch.
  uint64_t ret = SyncCheckSendDomainArray(ctx, domains);
  if (ret != KZR_OK) return ret;
  if (ctx->ksfMem->rk.version == 1) {
    KZR_LOG_ERR(ctx, "[Master]sync must use from Ksf v2 %hu", ctx->ksfMem->rk.version);
    return KZR_ERR_KSF_V1;
  }
  // An encrypted batch needs a share, and any mode other than the two known ones is refused. A
  // share passed with plain mode is ignored.
  if (mode == KZR_SYNC_MODE_ENCRYPTED ? share == nullptr : mode != KZR_SYNC_MODE_PLAIN) {
    return KZR_ERR_PARAM;
  }
  if (mode == KZR_SYNC_MODE_PLAIN &&
      (ret = KzrSyncCheckPlainAllowed(ctx, "master", "plain batch")) != KZR_OK) {
    return ret;
  }
  if (mode == KZR_SYNC_MODE_PLAIN && (ret = RefuseEnclavePlainBatch(ctx, "master")) != KZR_OK) {
    return ret;
  }
  void *md = nullptr;
  if ((ret = CacDigestInit(ctx->cacLibCtx, &md, KZR_SYNC_HASH_DEFAULT)) != KZR_OK) return ret;
  // Orsel keys travel only in encrypted records.
  uint32_t orsel = mode == KZR_SYNC_MODE_ENCRYPTED && withOrsel == 1 ? 1u : 0u;
  ret = MasterPrepareAndSyncKey(ctx, md, domains, param, send, mode, share, orsel);
  uint8_t digest[64];
  uint32_t len = sizeof(digest);
  if (ret == KZR_OK) ret = CacDigestFinal(ctx->cacLibCtx, &md, digest, &len);
  // The trailer goes out with a null digest because the digest is already closed and cannot cover
  // itself. Just KZR_SYNC_DIGEST_LEN bytes of the result are sent, the length the agent reads.
  if (ret == KZR_OK) ret = MasterSendSyncData(ctx, nullptr, digest, KZR_SYNC_DIGEST_LEN, param, send);
  // A failure before or in the final step can leave the digest open, so it is released here when
  // md is still set.
  if (md != nullptr) CacDigestReleaseCtx(ctx->cacLibCtx, &md);
  if (ret != KZR_OK) {
    KZR_LOG_ERR(ctx, "MasterPrepareAndSyncKey error: ret = %lu.", (unsigned long)ret);
    return ret;
  }
  KZR_LOG(ctx, VBRN_LOG_INFO, "Set sync at %llx with counter %u",
          (unsigned long long)VbrnByteArrToBigInt(digest, len), ctx->ksfMem->updateNum);
  return KZR_OK;
}

uint64_t MemAgentRecvMkByDomain(KzrCtx *ctx, uint32_t recvMode, uint32_t hashAlg, KzrSyncInfo *info,
                                void *param, KzrSyncRecvFunc recv, uint32_t mode,
                                const KzrSyncShare *share, KzrSyncInfo **made) {
  // Clearing the output first lets the caller test or release it after any return, including the
  // parameter errors below.
  if (made != nullptr) *made = nullptr;
  if (recvMode != KZR_SYNC_RECV_ALL && recvMode != KZR_SYNC_RECV_ONE &&
      recvMode != KZR_SYNC_RECV_BATCH) {
    KZR_LOG_ERR(ctx, "After recv Mk param check error recvMode %u", recvMode);
    return KZR_ERR_PARAM;
  }
  if ((recvMode == KZR_SYNC_RECV_ONE && info == nullptr) ||
      (recvMode == KZR_SYNC_RECV_BATCH && info == nullptr && made == nullptr)) {
    return KZR_ERR_PARAM;
  }
  if (ctx->ksfMem->rk.version == 1) {
    KZR_LOG_ERR(ctx, "[Agent] sync must use from Ksf v2 %hu", ctx->ksfMem->rk.version);
    return KZR_ERR_KSF_V1;
  }
  if (mode == KZR_SYNC_MODE_ENCRYPTED ? share == nullptr : mode != KZR_SYNC_MODE_PLAIN) {
    return KZR_ERR_PARAM;
  }
  uint64_t ret = KZR_OK;
  if (mode == KZR_SYNC_MODE_PLAIN &&
      (ret = KzrSyncCheckPlainAllowed(ctx, "agent", "plain batch")) != KZR_OK) {
    return ret;
  }
  if (mode == KZR_SYNC_MODE_PLAIN && (ret = RefuseEnclavePlainBatch(ctx, "agent")) != KZR_OK) {
    return ret;
  }
  void *md = nullptr;
  // hashAlg must name the digest the master uses. MemMasterSendBatchMk always takes
  // KZR_SYNC_HASH_DEFAULT, so with another algorithm the reception runs to its end and then fails
  // at the trailer.
  if ((ret = CacDigestInit(ctx->cacLibCtx, &md, hashAlg)) != KZR_OK) {
    KZR_LOG_ERR(ctx, "recv mk digest init failed, ret = %lu.", (unsigned long)ret);
    return ret;
  }
  ret = AgentRecvMk(ctx, &md, recvMode, info, param, recv, mode, share, made);
  // The trailer check released the digest unless the reception failed before it.
  CacDigestReleaseCtx(ctx->cacLibCtx, &md);
  return ret;
}

// Meant for holders that PrepareSyncInfo allocated, where both the entries and the struct are heap
// blocks. A holder supplied by the application must not be passed here.
void ReleaseRecvSyncInfo(KzrCtx *ctx, KzrSyncInfo *info) {
  if (info == nullptr) return;
  KZR_MEM_FREE(ctx, info->entries);
  KZR_MEM_FREE(ctx, info);
}

// ---- whole exchanges -----------------------------------------------------------------------

uint64_t KzrMasterSyncSendKey(KzrCtx *ctx, KzrSyncCtx *syncCtx, const KzrDomainList *domains) {
  KzrSyncShare share;
  uint64_t ret = KzrMasterNegotiate(ctx, syncCtx, &share);
  if (ret != KZR_OK) return ret;
  // Flag A decides when it is 1; when it is 0, flag B decides. So A=1, B=0 and A=0, B=1 both
  // include orsel keys, and A=0, B=0 does not. MultiKzrSyncSendKey refuses values above 1 before
  // this point.
  const bool withAsym = syncCtx->ctrl.asymFlagA == 1 ||
                        (syncCtx->ctrl.asymFlagA == 0 && syncCtx->ctrl.asymFlagB == 1);
  // The negotiation may settle on plain records. That is not an error here, but
  // MemMasterSendBatchMk still asks KzrSyncCheckPlainAllowed and may refuse.
  if (share.plain == 1) {
    if (withAsym) KZR_LOG(ctx, VBRN_LOG_WARN, "orsel keys are not sent in plain records.");
    ret = MemMasterSendBatchMk(ctx, domains, syncCtx->sendParam, syncCtx->send,
                               KZR_SYNC_MODE_PLAIN, nullptr, 0);
    if (ret != KZR_OK) KZR_LOG_ERR(ctx, "without dh send batch mk failed %lu.", (unsigned long)ret);
    return ret;
  }
  KZR_LOG(ctx, VBRN_LOG_INFO, "master new process to send.");
  ret = MemMasterSendBatchMk(ctx, domains, syncCtx->sendParam, syncCtx->send,
                             KZR_SYNC_MODE_ENCRYPTED, &share, withAsym ? 1 : 0);
  KzrSyncShareClear(&share);
  if (ret != KZR_OK) {
    KZR_LOG_ERR(ctx, "send batch mk failed %lu.", (unsigned long)ret);
    KZR_LOG_ERR(ctx, "KzrMasterPrepareAndSendMk failed, ret = %lu.", (unsigned long)ret);
    return ret;
  }
  if (!withAsym) {
    // The host learns that the batch carried symmetric keys only.
    uint64_t value = KZR_SYNC_NOTIFY_VALUE;
    VbrnNotify(ctx, KZR_NOTIFY_SYNC_BATCH, &value, sizeof(value));
  }
  return KZR_OK;
}

uint64_t KzrAgentSyncRecvKey(KzrCtx *ctx, KzrSyncCtx *syncCtx) {
  KzrSyncShare share;
  uint64_t ret = KzrAgentNegotiate(ctx, syncCtx, &share);
  if (ret != KZR_OK) return ret;
  KzrSyncInfo *made = nullptr;
  if (share.plain == 1) {
    ret = MemAgentRecvMkByDomain(ctx, KZR_SYNC_RECV_BATCH, KZR_SYNC_HASH_DEFAULT, nullptr,
                                 syncCtx->recvParam, syncCtx->recv, KZR_SYNC_MODE_PLAIN, nullptr,
                                 &made);
    if (ret != KZR_OK) KZR_LOG_ERR(ctx, "agent recv mk old version failed %lu.", (unsigned long)ret);
  } else {
    ret = MemAgentRecvMkByDomain(ctx, KZR_SYNC_RECV_BATCH, KZR_SYNC_HASH_DEFAULT, nullptr,
                                 syncCtx->recvParam, syncCtx->recv, KZR_SYNC_MODE_ENCRYPTED,
                                 &share, &made);
    if (ret != KZR_OK) KZR_LOG_ERR(ctx, "agent recv mk failed %lu.", (unsigned long)ret);
  }
  KzrSyncShareClear(&share);
  // A failed reception leaves the result of an earlier successful one in syncCtx. The holder made
  // for the failed attempt has already been released by AgentRecvMk.
  if (ret != KZR_OK) return ret;
  // syncCtx owns its result, so the previous one is released before the new one takes its place.
  // Pointers to the old entries are no longer valid afterwards.
  ReleaseRecvSyncInfo(ctx, syncCtx->result);
  syncCtx->result = made;
  return KZR_OK;
}

uint64_t KzrAgentGetRecvResult(KzrCtx *ctx, const KzrSyncCtx *syncCtx, KzrSyncInfo *result) {
  uint64_t ret = SyncCheckRecvDomainArray(ctx, KZR_SYNC_RECV_BATCH, result);
  if (ret != KZR_OK) {
    KZR_LOG_ERR(ctx, "check domain array failed %lu.", (unsigned long)ret);
    return ret;
  }
  if (syncCtx->result == nullptr) {
    KZR_LOG_ERR(ctx, "parameter invalid.");
    return KZR_ERR_PARAM;
  }
  // Nothing is written when the caller's room is too small: with capacity 2 and 3 stored domains
  // the call fails and result stays unchanged. The stored result is kept, so the call can be
  // repeated with a larger holder.
  if (result->capacity < syncCtx->result->count) return KZR_ERR_SYNC_HOLDER;
  result->filled = syncCtx->result->filled;
  result->count = syncCtx->result->count;
  // The entries are copied into the caller's own array, so they stay valid when a later reception
  // replaces the stored result.
  memcpy(result->entries, syncCtx->result->entries,
         syncCtx->result->count * sizeof(KzrSyncDomainResult));
  return KZR_OK;
}

// ---- public operations -------------------------------------------------------------------------

uint64_t MultiKzrSyncSendKey(KzrCtx *ctx, KzrSyncCtx *syncCtx, const KzrSyncSendList *list) {
  uint64_t ret = KzrCheckKzrCtx(ctx);
  if (ret != KZR_OK) return ret;
  if (CanManageKzr(ctx) != 1) return KZR_ERR_NOT_USABLE;
  if ((ret = KzrCheckSyncCtx(ctx, syncCtx)) != KZR_OK) return ret;
  if (list == nullptr || list->entries == nullptr) {
    KZR_LOG_PARAM_INVALID(ctx);
    return KZR_ERR_PARAM;
  }
  // Both locks are held across the whole exchange, including the negotiation and the calls to the
  // application's send function. This keeps the announced key count true until the last record,
  // but a slow peer holds up other users of these locks.
  KzrThreadLock(ctx, 1, KZR_LOCK_MASK_0 | KZR_LOCK_MASK_1);
  ret = MemCheckKsfMemAndCfg(ctx);
  if (ret == KZR_OK && (syncCtx->ctrl.asymFlagA > 1 || syncCtx->ctrl.asymFlagB > 1)) {
    KZR_LOG_PARAM_INVALID(ctx);
    ret = KZR_ERR_PARAM;
  }
  uint32_t cfgCount = ret == KZR_OK ? CfgGetDomainCount(ctx) : 0;
  // The count is signed, and testing it against 1 first keeps a negative value from being
  // converted to unsigned. The vector below relies on this for its size.
  if (ret == KZR_OK && (list->count < 1 || static_cast<uint32_t>(list->count) > cfgCount)) {
    KZR_LOG_ERR(ctx, "Input send domain count (%d) exceeds mem domain count (%d)", list->count,
                (int)cfgCount);
    ret = KZR_ERR_BATCH_DOMAINS;
  }
  if (ret == KZR_OK) {
    std::vector<uint32_t> ids(static_cast<size_t>(list->count));
    for (size_t i = 0; i < ids.size(); i++) ids[i] = list->entries[i].domainId;
    // The list borrows the ids from the vector, which lives only to the end of this block; the
    // exchange is finished by then.
    KzrDomainList domains = {static_cast<uint32_t>(ids.size()), ids.data()};
    ret = KzrMasterSyncSendKey(ctx, syncCtx, &domains);
  }
  KzrThreadUnlock(ctx, 1, KZR_LOCK_MASK_0 | KZR_LOCK_MASK_1);
  if (ret != KZR_OK) KZR_LOG_ERR(ctx, "Sync master send key failed %lu", (unsigned long)ret);
  return ret;
}

uint64_t MultiKzrSyncRecvKey(KzrCtx *ctx, KzrSyncCtx *syncCtx) {
  uint64_t ret = KzrCheckKzrCtx(ctx);
  if (ret != KZR_OK) return ret;
  // Receiving replaces the local key store, and it is allowed only for role 0. Sending has a
  // different condition, CanManageKzr.
  if (ctx->sys.role != 0) {
    KZR_LOG_ERR(ctx, "role type error %u", ctx->sys.role);
    return KZR_ERR_ROLE_TYPE;
  }
  if ((ret = KzrCheckSyncCtx(ctx, syncCtx)) != KZR_OK) return ret;
  KzrThreadLock(ctx, 1, KZR_LOCK_MASK_0 | KZR_LOCK_MASK_1);
  ret = MemCheckKsfMemAndCfg(ctx);
  if (ret == KZR_OK) ret = KzrAgentSyncRecvKey(ctx, syncCtx);
  KzrThreadUnlock(ctx, 1, KZR_LOCK_MASK_0 | KZR_LOCK_MASK_1);
  if (ret != KZR_OK) KZR_LOG_ERR(ctx, "Sync agent recv key failed %lu", (unsigned long)ret);
  return ret;
}

uint64_t MultiKzrGetRecvResult(KzrCtx *ctx, KzrSyncCtx *syncCtx, KzrSyncInfo *result) {
  uint64_t ret = KzrCheckKzrCtx(ctx);
  if (ret != KZR_OK) return ret;
  if (ctx->sys.role != 0) return KZR_ERR_ROLE_TYPE;
  if (syncCtx == nullptr || result == nullptr || result->entries == nullptr) {
    KZR_LOG_PARAM_INVALID(ctx);
    return KZR_ERR_PARAM;
  }
  // The result exists only after a successful KzrSyncRecvKey on the same syncCtx. Without one,
  // KzrAgentGetRecvResult answers KZR_ERR_PARAM.
  return KzrAgentGetRecvResult(ctx, syncCtx, result);
}

uint64_t KzrSyncSendKey(KzrSyncCtx *syncCtx, const KzrSyncSendList *list) {
  return MultiKzrSyncSendKey(GetKzrCtx(), syncCtx, list);
}
uint64_t KzrSyncRecvKey(KzrSyncCtx *syncCtx) { return MultiKzrSyncRecvKey(GetKzrCtx(), syncCtx); }
uint64_t KzrGetRecvResult(KzrSyncCtx *syncCtx, KzrSyncInfo *result) {
  return MultiKzrGetRecvResult(GetKzrCtx(), syncCtx, result);
}

// Sends without a negotiation, so there is no share and the batch is always plain, with master
// keys only. The restrictions on plain batches in MemMasterSendBatchMk apply here too.
uint64_t MultiKzrMasterBatchSendMk(KzrCtx *ctx, const KzrBatchDomainList *list, void *param,
                                   KzrSyncSendFunc send) {
  uint64_t ret = KzrCheckKzrCtx(ctx);
  if (ret != KZR_OK) return ret;
  if (CanManageKzr(ctx) != 1) return KZR_ERR_NOT_USABLE;
  if (list == nullptr || list->ids == nullptr || param == nullptr || send == nullptr ||
      list->count < 1) {
    KZR_LOG_PARAM_INVALID(ctx);
    return KZR_ERR_PARAM;
  }
  KzrThreadLock(ctx, 1, KZR_LOCK_MASK_0 | KZR_LOCK_MASK_1);
  ret = MemCheckKsfMemAndCfg(ctx);
  if (ret == KZR_OK) ret = CacNotSupportUnderTee(ctx);
  // The conversion to unsigned relies on the check above that count is at least 1. The list still
  // points at the caller's ids, which must stay unchanged during the call.
  KzrDomainList domains = {static_cast<uint32_t>(list->count), list->ids};
  // The value for all domains names no single domain, so the check by domain is skipped for it.
  // For any other list the first unfit domain stops the operation before anything is sent.
  if (ret == KZR_OK && !(list->count == 1 && list->ids[0] == KZR_ALL_DOMAINS)) {
    for (int32_t i = 0; i < list->count && ret == KZR_OK; i++) {
      if ((ret = CfgCheckDomainHaveOtherKey(ctx, list->ids[i], 3)) != KZR_OK) {
        KZR_LOG_ERR(ctx, "send mk domain is not sym domain:%u", list->ids[i]);
      }
    }
  }
  if (ret == KZR_OK) ret = MemMasterSendBatchMk(ctx, &domains, param, send, KZR_SYNC_MODE_PLAIN, nullptr, 0);
  KzrThreadUnlock(ctx, 1, KZR_LOCK_MASK_0 | KZR_LOCK_MASK_1);
  return ret;
}

uint64_t MultiKzrAgentRecvMkEx(KzrCtx *ctx, void *param, KzrSyncRecvFunc recv, uint32_t recvMode,
                               KzrSyncInfo *info, uint32_t hashAlg) {
  uint64_t ret = KzrCheckKzrCtx(ctx);
  if (ret != KZR_OK) return ret;
  if (ctx->sys.role != 0) {
    KZR_LOG_ERR(ctx, "role type error %u", ctx->sys.role);
    return KZR_ERR_ROLE_TYPE;
  }
  if (param == nullptr || recv == nullptr) {
    KZR_LOG_PARAM_INVALID(ctx);
    return KZR_ERR_PARAM;
  }
  KzrThreadLock(ctx, 1, KZR_LOCK_MASK_0 | KZR_LOCK_MASK_1);
  ret = MemCheckKsfMemAndCfg(ctx);
  if (ret == KZR_OK) ret = CacNotSupportUnderTee(ctx);
  if (ret == KZR_OK) ret = SyncCheckRecvDomainArray(ctx, recvMode, info);
  if (ret == KZR_OK) {
    // No place for an allocated holder is passed, so the per-domain results go into the caller's
    // info. The check above has already required one for every mode except receiving everything.
    ret = MemAgentRecvMkByDomain(ctx, recvMode, hashAlg, info, param, recv, KZR_SYNC_MODE_PLAIN,
                                 nullptr, nullptr);
  }
  KzrThreadUnlock(ctx, 1, KZR_LOCK_MASK_0 | KZR_LOCK_MASK_1);
  return ret;
}

uint64_t KzrMasterBatchSendMk(const KzrBatchDomainList *list, void *param, KzrSyncSendFunc send) {
  return MultiKzrMasterBatchSendMk(GetKzrCtx(), list, param, send);
}
uint64_t KzrAgentRecvMkEx(void *param, KzrSyncRecvFunc recv, uint32_t recvMode, KzrSyncInfo *info,
                          uint32_t hashAlg) {
  return MultiKzrAgentRecvMkEx(GetKzrCtx(), param, recv, recvMode, info, hashAlg);
}

// Offers the master's selection rule outside this source with an integer flag, so that other
// senders pick the same keys as MasterSendGetKeyCount counted. After an error *sent is 0.
uint64_t SyncMkIsSent(KzrCtx *ctx, const KzrMemMk *mk, const KzrDomainList *domains,
                      uint32_t *sent) {
  bool is = false;
  uint64_t ret = IsSent(ctx, mk, domains, &is);
  *sent = is ? 1 : 0;
  return ret;
}

uint64_t SyncCheckRecvDomain(KzrCtx *ctx, uint32_t domainId, uint32_t isAsym, const char *missFmt,
                             const char *kindFmt) {
  return CheckRecvDomain(ctx, domainId, isAsym, missFmt, kindFmt);
}

// The head must not be null and must already be in host order; in network order the lengths would
// be compared with their bytes swapped on a little-endian host.
uint64_t SyncCheckEncKeyHead(KzrCtx *ctx, const KzrSyncEncMk *head) {
  return SyncCheckEncKey(ctx, *head);
}

uint64_t SyncOrselIsSent(KzrCtx *ctx, const MemOrselKey *key, const KzrDomainList *domains,
                         uint32_t *sent) {
  bool is = false;
  uint64_t ret = IsOrselSent(ctx, key, domains, &is);
  *sent = is ? 1 : 0;
  return ret;
}

uint64_t SyncPrepareRecvOrselSets(KzrCtx *ctx, const KzrKsfMem *cur, KzrKsfMem *recvImage,
                                  uint32_t *prepared) {
  // The flag lets callers ask before each orsel record while the sets are cloned just once per
  // reception. It is set only after success, and it must start at 0 for each new receiving store.
  if (*prepared == 1) return KZR_OK;
  uint64_t ret = CloneExtKsfMemOrCreate(ctx, cur, recvImage);
  if (ret != KZR_OK) {
    KZR_LOG_ERR(ctx, "ree recv mk clone orsel Ksf Mem failed");
    return ret;
  }
  *prepared = 1;
  return KZR_OK;
}

}  // extern "C"
